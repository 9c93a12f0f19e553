#pragma once
// The pieces of the SMTP dialogue that need no connection: reading replies, what an EHLO
// reply offers, preparing message data, and the sentences for refused sign-ins.

#include "core/records.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wh::smtp {

struct SmtpReply {
    std::uint16_t code = 0;         // 0 when the last line does not start with a number
    std::vector<std::string> lines; // each without its first four characters and line end

    bool operator==(const SmtpReply&) const = default;
};

struct ParsedReply {
    SmtpReply reply;
    std::size_t used = 0; // bytes up to and including the last line's LF
};

// None while the reply is not complete.
std::optional<ParsedReply> parse_smtp_reply(std::string_view pending);

// How far a look for the end of a reply got in bytes that only grow between looks.
struct SmtpReplyScan {
    std::size_t line_start = 0; // the first line not yet known to be a continuation line
    std::size_t searched = 0;   // the bytes already searched for a line end
};
// Whether `pending` holds a complete reply, as parse_smtp_reply would find it. Each byte is
// looked at once over all the calls with the same scan, however small the pieces a reply
// arrives in.
bool smtp_reply_complete(std::string_view pending, SmtpReplyScan& scan);
// The code, a space, and the lines joined with single spaces.
std::string smtp_reply_text(const SmtpReply& reply);
// The same as a sentence may show it: a short line without control bytes.
std::string describe_smtp_reply(const SmtpReply& reply);

// Sorted, upper-cased names from "AUTH ..." and the old "AUTH=..." lines.
std::set<std::string> ehlo_auth_mechanisms(const std::vector<std::string>& lines);
bool ehlo_has_keyword(const std::vector<std::string>& lines, std::string_view keyword);
// The first non-zero "SIZE n" of the reply; none means no limit.
std::optional<std::uint64_t> ehlo_size_limit(const std::vector<std::string>& lines);

// The data after DATA: line ends made CRLF, leading dots doubled, the final ".".
std::string prepare_smtp_data(std::string_view message);

// Where the preparation of a message's data got to, for preparing it a piece at a time: a
// large message then goes out without a whole second copy of it.
struct SmtpDataCursor {
    std::size_t at = 0;      // the next byte of the message
    bool line_start = true;  // whether a line starts there
    bool done = false;       // the final "." is written
};
// Replaces `out` with the next piece of the data: the rest of the message, or as much of it as
// first reaches `piece` bytes.
void prepare_smtp_data_piece(std::string_view message, SmtpDataCursor& cursor, std::string& out,
                             std::size_t piece);
// The length of prepare_smtp_data(message).
std::size_t smtp_data_size(std::string_view message);

// Whether an envelope address can be handed to the server as it stands.
bool is_sendable_address(std::string_view address);

// "25 MB", "1.2 MB", "1 byte".
std::string format_byte_size(std::uint64_t count);

// "[::1]" gives "::1"; trimmed.
std::string host_without_brackets(std::string_view host);

core::MailFailure classify_smtp_sign_in_failure(std::string_view user_name,
                                                std::string_view server_text);

// `text` with every occurrence of each non-empty secret replaced by "…", so that a server that
// echoes what was sent to sign in never puts credentials on screen or in a log.
std::string without_secrets(std::string_view text, const std::vector<std::string>& secrets);

} // namespace wh::smtp
