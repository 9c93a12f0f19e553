#pragma once
// A message being written or waiting in the Outbox, with its attachments and its JSON form
// (the payload of a draft row). The store keeps attachment bytes apart from the JSON.

#include "core/records.hpp"
#include "core/stored_json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wh::core {

using Bytes = std::vector<std::uint8_t>;

enum class DraftState : std::uint8_t { editing, queued, sending, sent, failed };
enum class DraftFormat : std::uint8_t { rich, markdown };

std::string_view draft_state_text(DraftState state);
std::optional<DraftState> parse_draft_state(std::string_view text);
std::string_view draft_format_text(DraftFormat format);
std::optional<DraftFormat> parse_draft_format(std::string_view text);

struct DraftAttachment {
    std::string id;
    std::string filename;
    std::string mimeType;
    std::optional<Bytes> data; // never written to JSON
    std::optional<std::string> contentId;
    std::uint64_t size = 0;

    bool operator==(const DraftAttachment&) const = default;
};

// The message in a server drafts folder that a draft was opened from. It goes once the draft's
// own server copy or the sent message takes its place; its uid names it only while the folder
// keeps the same UIDVALIDITY.
struct DraftOrigin {
    std::string accountId;
    std::string folderId;
    std::uint32_t uidValidity = 0;
    std::uint32_t uid = 0;

    bool operator==(const DraftOrigin&) const = default;
};

// What a sent message's copy in Sent is built from again when the program stops after the
// server took the message and before that copy was stored.
struct SentMessage {
    std::string messageId;    // as written, angle brackets included
    std::int64_t date = 0;    // the Date header's instant, seconds since 1970
    bool filedInSent = false; // the copy is in the server's Sent folder
    std::uint32_t failedFilings = 0;
    std::int64_t lastFailedFiling = 0; // when the last try failed, seconds since 1970; 0: none

    bool operator==(const SentMessage&) const = default;
};

struct Draft {
    std::string id;
    std::string accountId;
    std::optional<std::string> identityId;
    std::vector<Contact> to;
    std::vector<Contact> cc;
    std::vector<Contact> bcc;
    std::string subject;
    DraftFormat format = DraftFormat::rich;
    std::string body;
    std::optional<std::string> markdownSource;
    std::optional<std::string> quotedHtml;
    std::vector<DraftAttachment> attachments;
    std::optional<std::string> inReplyTo;
    std::vector<std::string> references;
    std::optional<std::string> replyThreadId;
    DraftState state = DraftState::editing;
    std::optional<Timestamp> sendAt;
    std::optional<Timestamp> remindIfNoReplyBy;
    // How long after the message really goes out the reply reminder falls due: the gap between
    // queuing and remindIfNoReplyBy, kept so that a scheduled or retried send does not carry a
    // reminder time that has already passed.
    std::optional<std::int64_t> remindAfterMs;
    std::optional<std::int64_t> serverDraftUid;
    std::optional<std::string> serverDraftAccountId;
    std::optional<std::string> lastError;
    Timestamp updatedAt{};
    bool isPlainText = false;
    std::uint32_t sendAttempts = 0;
    std::optional<std::uint32_t> claimedBy;
    std::optional<Timestamp> claimedAt;
    std::optional<DraftOrigin> origin;
    std::optional<SentMessage> sentMessage;

    bool operator==(const Draft&) const = default;
};

// Every key in field order, absent values as null; attachment bytes are left out.
std::string write_json(const Draft& draft);
std::expected<Draft, JsonError> read_draft_json(std::string_view text);

// Account and UID of the draft's copy in a server drafts folder, if it has one.
std::optional<std::pair<std::string, std::int64_t>> draft_server_copy(const Draft& draft);

// "<" + lower-cased id + "."; every Message-ID made from the draft begins with it, which is
// how the draft's copies on the server are found again.
std::string draft_message_id_prefix(std::string_view draft_id);

// The body followed by the quoted earlier message.
std::string write_draft_html(const Draft& draft);

// What carrying an attachment of an answered or forwarded message needs to know of it.
struct CarriedSource {
    std::string_view filename;
    std::string_view mimeType;
    std::optional<std::string_view> contentId;
    bool isInline = false;
    const std::optional<Bytes>* data = nullptr; // null or empty optional: bytes not available
};

// The draft attachment made from a received one, or none when its bytes are not at hand.
// A non-inline picture keeps its content id only when the quoted HTML shows it
// (`referenced_content_ids` holds lower-cased ids).
std::optional<DraftAttachment>
carried_attachment(const CarriedSource& source,
                   const std::set<std::string>& referenced_content_ids);

// By extension when the file name has one, else by a MIME type of "image/...".
bool is_picture_attachment(std::string_view filename, std::string_view mime_type);

} // namespace wh::core
