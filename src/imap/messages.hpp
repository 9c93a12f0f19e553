#pragma once

// What the message operations read out of FETCH and SEARCH answers: flags, the body structure
// walk, file names, received times, and the search criteria sent to the server.

#include "core/search.hpp"
#include "imap/command.hpp"
#include "imap/response.hpp"
#include "mime/parts.hpp"
#include "mime/summary.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wh::platform {
class TimeZone;
}

namespace wh::imap {

// One leaf part of a message as the server describes it.
using BodyPart = mime::MessagePartInfo;
// The readable body of a message.
using FetchedBody = mime::MessageBody;
using MessageSummary = mime::MessageSummary;

struct ServerFlags {
    bool seen = false;
    bool flagged = false;
    bool answered = false;
    // False when the answer named the message without its FLAGS (a FETCH that only carries
    // a MODSEQ, or a server that left them out): it is there, its flags are not known.
    bool known = true;

    bool operator==(const ServerFlags&) const = default;
};

using FlagMap = std::map<std::uint32_t, ServerFlags>;

// \Seen, \Flagged and \Answered of a FLAGS list; every other flag is ignored.
ServerFlags summarize_flags(const Value& flags);

// The most leaf parts one structure yields; a server cannot make us list more.
inline constexpr std::size_t max_body_parts = 1000;
// Multiparts nested deeper than this contribute nothing.
inline constexpr int max_structure_depth = 50;

// The leaf parts of a BODYSTRUCTURE, numbered by IMAP section; none when the structure
// cannot be read.
std::optional<std::vector<BodyPart>> walk_body_structure(const Value& structure);

// "utf-8''%E2%82%AC%20rates.pdf" → "€ rates.pdf".
std::string decode_rfc2231_value(std::string_view value);

// "17-Jul-1996 02:44:25 -0700" as an instant; none when unreadable or outside the years
// −9999 to 9999.
std::optional<core::Timestamp> parse_internal_date(std::string_view text);

// What one FETCH response carries.
struct FetchedMessage {
    std::optional<core::Timestamp> internal_date;
    std::string header;
    std::optional<std::vector<BodyPart>> parts;
    std::optional<std::uint32_t> size;
    std::uint32_t uid = 0;
    std::uint32_t sequence = 0;
    ServerFlags flags;
    bool has_structure = false; // BODYSTRUCTURE came back (readable or not)
    bool has_header = false;    // BODY[HEADER] came back as text (empty or not), not NIL
};

// None for a response that is not a FETCH or carries no UID.
std::optional<FetchedMessage> fetched_message_from(const Response& response);
// The same, for a response that is not read again: its header bytes move into the message.
std::optional<FetchedMessage> take_fetched_message(Response& response);

// The bytes of BODY[<section>] (no HEADER, TEXT or MIME suffix) in a FETCH response.
std::optional<std::string> body_section_bytes(const Response& response, std::string_view section);
// The same, for a response that is not read again: the bytes move out of it, so a whole
// message of hundreds of megabytes is not held twice.
std::optional<std::string> take_body_section_bytes(Response& response, std::string_view section);

MessageSummary summary_from_fetch(const FetchedMessage& message);
MessageSummary unreadable_message_summary(std::uint32_t uid);
inline constexpr std::string_view unreadable_subject = "(This message's details couldn't be read)";
// The same stand-in for a message answered without its header, with what the answer did tell:
// its flags, when they came, and its received time. It is asked for again like any stand-in.
MessageSummary incomplete_message_summary(const FetchedMessage& message);
// Whether the summary is the stand-in `unreadable_message_summary` makes.
bool is_unreadable_summary(const MessageSummary& summary);

// Search keys in the order the server receives them, each as its command arguments.
std::vector<std::vector<Arg>> search_keys(const core::SearchQuery& query,
                                          const platform::TimeZone& zone);
// The same keys as text, free text in quotes.
std::vector<std::string> search_criteria(const core::SearchQuery& query,
                                         const platform::TimeZone& zone);
// "5-Mar-2025": the local calendar date of an instant.
std::string imap_search_date(core::Timestamp instant, const platform::TimeZone& zone);

// The UIDs of the SEARCH responses among `untagged`.
std::vector<std::uint32_t> search_uids(const std::vector<Response>& untagged);

// Pairs of the COPYUID code of an OK response, added to `map`; with `moved`, only the pairs of
// those UIDs. Gives how many UIDs the code's sets held.
std::size_t collect_copyuid(const Response& response, std::map<std::uint32_t, std::uint32_t>& map,
                            const std::set<std::uint32_t>* moved = nullptr);
// The first UID of an APPENDUID code.
std::optional<std::uint32_t> appended_uid(const Response& completion);

} // namespace wh::imap
