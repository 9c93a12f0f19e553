#pragma once

// How IMAP failures reach callers: one `ImapError` per failed operation, each readable as a
// sentence; and the internal kinds a single command can end with.

#include "imap/account_kinds.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wh::imap {

// Where the guide pages that help addresses point to live.
inline constexpr std::string_view guide_base_address = "https://wrenhollow.app";

struct ImapError {
    enum class Kind : std::uint8_t {
        SignInRefused,   // the account needs the user's action
        RetryLater,      // a later attempt may succeed
        MoveRefused,     // neither MOVE nor UIDPLUS: moving would risk other messages
        ServerRefused,   // a change answered NO or BAD
        Sentence,        // a complete sentence
        TestOnlyRefused, // the test-only guard refused the server or the account
    };

    Kind kind = Kind::Sentence;
    // The message of SignInRefused, RetryLater and TestOnlyRefused; the server's words of
    // ServerRefused; the sentence of Sentence.
    std::string text;
    std::optional<std::string> help;
    // ServerRefused: the server had opened the folder read-only before it refused the change.
    bool folder_read_only = false;

    static ImapError sign_in_refused(std::string message, std::optional<std::string> help = {});
    static ImapError retry_later(std::string message, std::optional<std::string> help = {});
    static ImapError move_refused();
    static ImapError server_refused(std::string text);
    static ImapError sentence(std::string text);
    static ImapError test_only_refused(std::string message, std::optional<std::string> help = {});

    bool operator==(const ImapError&) const = default;
};

std::string fmt_imap_error(const ImapError& error);

// How a refusal of the server begins when shown.
inline constexpr std::string_view refused_prefix = "The server refused: ";

// Whether the server itself turned the request down (a NO or BAD, a name it can never take, a
// move it cannot make safely), as opposed to a failure to reach or keep the server. Only such a
// refusal settles a queued change; anything else leaves it for a later attempt.
bool refused_by_server(const ImapError& error);
// A refusal the server itself calls passing (RFC 5530: a part of the server down, the mailbox
// in use elsewhere, too many requests of late): the same request may well succeed later.
bool refused_for_now(const ImapError& error);
// A change the server refused because it keeps the folder read-only (its [READ-ONLY] code, on
// the refusal or on the folder's opening): asking again will not change its mind.
bool refused_as_read_only(const ImapError& error);

// The server's answer that the message, or the part asked for, is not there (any more). The
// connection is sound and another attempt gets the same answer.
inline constexpr std::string_view message_gone_sentence = "The message is no longer on the server.";
inline constexpr std::string_view attachment_gone_sentence =
    "The attachment is no longer on the server.";
bool gone_from_server(const ImapError& error);
ImapError imap_error_from_text(std::string_view sentence);

struct SignInMessage {
    std::string message;
    std::optional<std::string> help;
};
SignInMessage sign_in_failure_text(std::string_view sentence);

// A NO or BAD as the protocol client reports it: the response code's name (as sent) and the
// server's text, either possibly absent.
struct Refusal {
    std::optional<std::string> code;
    std::optional<std::string> text;
};

// "[CODE] text", or the text alone; trimmed, control bytes as spaces, and at most a few hundred
// bytes (a longer text is cut and ends in an ellipsis).
std::string refusal_text(const Refusal& refusal);
// A server's own words as a sentence may show them: control bytes become spaces, and a text
// longer than a short line is cut at a character boundary and ends in an ellipsis.
std::string shown_server_words(std::string_view text);

// What the protocol client reports when a command does not end in OK.
struct ClientFailure {
    enum class Kind : std::uint8_t {
        unreadable,      // a reply that does not parse
        io,              // a read or write failed (text: the system's words)
        timed_out,       // the inactivity limit ran out
        refused,         // tagged NO or BAD
        connection_lost, // the server ended the stream
        overran,         // the command's overall deadline passed
        cannot_send,     // an argument cannot be sent (line break or NUL)
        other,
    };
    Kind kind = Kind::other;
    std::string text;
    Refusal refusal;
    bool bad = false; // the refusal was BAD rather than NO
};

// The client's own words for a failure: "io: ...", "no response: ...", "connection lost", ...
std::string client_failure_text(const ClientFailure& failure);

struct CommandFailure {
    enum class Kind : std::uint8_t { Error, Refused, TimedOut, ConnectionLost, Unreadable };
    Kind kind = Kind::ConnectionLost;
    ImapError error;  // Error
    std::string text; // Refused: the rebuilt refusal

    static CommandFailure from_error(ImapError error);
    static CommandFailure refused(std::string text);
    static CommandFailure timed_out() { return {Kind::TimedOut, {}, {}}; }
    static CommandFailure connection_lost() { return {Kind::ConnectionLost, {}, {}}; }
    static CommandFailure unreadable() { return {Kind::Unreadable, {}, {}}; }
};

CommandFailure command_failure_from(const ClientFailure& failure);
ImapError to_imap_error(const CommandFailure& failure, bool is_change);

struct SignInFailure {
    enum class Kind : std::uint8_t { Rejected, AcceptedThenSilent, NoAnswer, Lost };
    Kind kind = Kind::Lost;
    std::string text; // Rejected: the rebuilt refusal
};

ImapError classify_sign_in_failure(const SignInFailure& failure, MailProvider provider);

std::string_view provider_display_name(MailProvider provider);

// A folder numbered its messages anew while its uids were in use: nothing is read or changed
// by them until the folder is read again.
inline constexpr std::string_view renumbered_folder_sentence =
    "The mail server numbered this folder's messages anew. WrenHollow reads the folder again "
    "before it changes anything there.";
inline constexpr std::string_view lost_connection_sentence =
    "Lost the connection to the mail server.";

// The sentence for a name that holds a line break or a NUL.
inline constexpr std::string_view unsendable_name_sentence =
    "That name can't be sent to the mail server.";

} // namespace wh::imap
