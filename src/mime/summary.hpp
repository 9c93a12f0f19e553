#pragma once
// The header summary of one fetched message: the record from which the store files it, and
// from which the sender line, threading, unsubscribe button, authentication badge and the
// bulk and auto-reply classification derive. Pure functions; they never fail.
#include "core/mailto.hpp"
#include "core/records.hpp"
#include "core/stored_json.hpp"
#include "mime/auth.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wh::mime {

struct MessageSummary {
    std::uint32_t uid = 0;
    std::optional<std::string> messageID; // always "<local@domain>"
    std::optional<std::string> inReplyTo;
    std::vector<std::string> references;
    std::string subject;
    core::Contact from;
    std::vector<core::Contact> to;
    std::vector<core::Contact> cc;
    std::optional<core::Contact> replyTo;
    core::Timestamp date{};
    std::optional<std::uint32_t> size;
    bool isSeen = false;
    bool isFlagged = false;
    bool isAnswered = false;
    bool hasAttachments = false;
    std::vector<std::string> attachmentNames;
    bool isBulk = false;
    std::optional<AuthenticationResult> authentication;
    std::optional<std::string> checkedBy;
    std::optional<core::UnsubscribeInfo> unsubscribe;
    std::optional<std::string> listID;
    bool isAutoReply = false;

    bool operator==(const MessageSummary&) const = default;
};

// What the IMAP client fetched beside the header block.
struct FetchDetails {
    std::uint32_t uid = 0;
    std::optional<core::Timestamp> internalDate;
    std::optional<std::uint32_t> size;
    bool isSeen = false;
    bool isFlagged = false;
    bool isAnswered = false;
    std::vector<std::string> attachmentNames;
    bool hasAttachments = false;
};

inline constexpr std::string_view no_subject = "(no subject)";
inline constexpr std::string_view unknown_sender = "Unknown sender";
// The most ids a summary keeps of a References header: the first, which names the message that
// began the discussion, and the latest. Mailers trim the header long before this; each id kept
// becomes a stored row and a lookup when the message is filed.
inline constexpr std::size_t max_references = 1000;

// How far a Date header may lie past the message's arrival (the server's internal date) and
// past the time of reading, for a sender's clock running ahead; a later Date gives the arrival.
inline constexpr std::chrono::hours max_date_lead{24};

// The most contacts a summary keeps of one address header (To, Cc): bulk mail can name tens
// of thousands, and each is stored with the message, searched and shown.
inline constexpr std::size_t max_header_contacts = 1000;
// The most bytes of one address header that are read for its contacts.
inline constexpr std::size_t max_address_value_bytes = 256 * 1024;

// `now` stands in for a missing internal date.
MessageSummary summarize_message_headers(std::string_view header_block, const FetchDetails& details,
                                         core::Timestamp now);
MessageSummary summarize_message_headers(std::string_view header_block,
                                         const FetchDetails& details);

MessageSummary placeholder_summary(std::uint32_t uid, std::string_view subject,
                                   const core::Contact& from, core::Timestamp date);

bool is_auto_reply_subject(std::string_view subject);

// The value with each run of neighbouring RFC 2047 encoded-words (white space between them
// only) rewritten as one UTF-8 encoded-word, for the parser to decode. The parser loses every
// word after one whose base64 ends in padding, and decodes a character split between two words
// as two halves; the charset labels that stand for a wider set are read as the wider set.
std::string join_encoded_words(std::string_view value);

// "<local@domain>", or none without a non-empty local part and domain.
std::optional<std::string> normalize_message_id(std::string_view text);

} // namespace wh::mime
