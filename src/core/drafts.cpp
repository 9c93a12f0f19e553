/*
 * Turns a draft into its stored JSON text and back, and holds the small rules about drafts: the
 * words for states and formats, the server copy, the Message-ID prefix and what a carried
 * attachment keeps. write_json and read_draft name the same keys separately, so a key renamed in
 * one has to be renamed in the other. Reading ends at the first value that does not fit, by way of
 * json::fail, and the code after such a call relies on it not returning. Attachment bytes travel
 * in neither direction: an attachment read back has its size but no data.
 */
#include "core/drafts.hpp"

#include "core/records_json_detail.hpp"
#include "core/unicode.hpp"
#include "platform/uuid.hpp"

#include <array>
#include <limits>

namespace wh::core {

namespace {

// Indexed by the enumerator's value, so the order has to follow DraftState: queued is 1 and gives
// "queued". The words stand in stored drafts; with one of them changed, rows that hold the old
// word no longer read.
constexpr std::array<std::string_view, 5> state_texts{"editing", "queued", "sending", "sent",
                                                      "failed"};
constexpr std::array<std::string_view, 2> format_texts{"rich", "markdown"};

// Lower case and without the dot, because is_picture_attachment compares them with the lower-cased
// text after the last dot.
constexpr std::array<std::string_view, 15> picture_extensions{
    "png", "jpg",  "jpe",  "jp2",  "gif",  "bmp",  "tif",  "svg",
    "ico", "jpeg", "tiff", "heic", "heif", "webp", "avif",
};

// Reads a whole number from 0 to `max`, so that callers can narrow the result with a cast that
// loses nothing. With a `max` of 4294967295, 4294967296 is out of range, -1 fails as negative, and
// 1.5, "3" or null fails as not a whole number.
std::uint64_t as_unsigned(const json::InJson& value, std::string_view what, std::uint64_t max)
{
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > max)
            json::fail(std::string(what) + ": number out of range");
        return number;
    }
    // This test also holds for unsigned numbers, so it tells a negative one only because the
    // branch above has already dealt with those.
    if (value.is_number_integer())
        json::fail(std::string(what) + ": expected a number that is not negative");
    json::fail(std::string(what) + ": expected a whole number");
}

// The size comes from the field and not from the bytes, so an attachment whose `data` is not
// loaded still keeps its size.
json::OutJson attachment_value(const DraftAttachment& attachment)
{
    json::OutJson out = json::OutJson::object();
    out["id"] = attachment.id;
    out["filename"] = attachment.filename;
    out["mimeType"] = attachment.mimeType;
    out["size"] = attachment.size;
    out["contentId"] = json::optional_value(attachment.contentId);
    return out;
}

DraftAttachment read_attachment(const json::InJson& value)
{
    const json::ObjectReader object(value, "draft attachment");
    DraftAttachment out;
    out.id = object.text("id");
    out.filename = object.text("filename");
    out.mimeType = object.text("mimeType");
    // A missing size leaves 0, but a size that is present has to be a number.
    if (const auto* size = object.find("size"))
        out.size =
            as_unsigned(*size, "draft attachment: size", std::numeric_limits<std::uint64_t>::max());
    out.contentId = object.optional_text("contentId");
    return out;
}

// A missing format, state, list or counter leaves the default from Draft: rich, editing, empty or
// 0. `updatedAt` has no such fallback and must be there.
Draft read_draft(const json::InJson& value)
{
    const json::ObjectReader object(value, "draft");
    Draft out;
    out.id = object.text("id");
    out.accountId = object.text("accountId");
    out.identityId = object.optional_text("identityId");
    if (const auto* list = object.find("to"))
        out.to = json::read_contact_list(*list);
    if (const auto* list = object.find("cc"))
        out.cc = json::read_contact_list(*list);
    if (const auto* list = object.find("bcc"))
        out.bcc = json::read_contact_list(*list);
    out.subject = object.text_or_empty("subject");
    if (object.find("format")) {
        const std::string text = json::as_text(*object.find("format"), "draft: format");
        const auto format = parse_draft_format(text);
        // An unknown word ends the whole read instead of falling back to rich, so a draft is not
        // taken for a format it does not have.
        if (!format)
            json::fail("draft: unknown format \"" + text + "\"");
        out.format = *format;
    }
    out.body = object.text_or_empty("body");
    out.markdownSource = object.optional_text("markdownSource");
    out.quotedHtml = object.optional_text("quotedHtml");
    if (const auto* list = object.find("attachments"))
        for (const auto& item : json::as_array(*list, "draft: attachments"))
            out.attachments.push_back(read_attachment(item));
    out.inReplyTo = object.optional_text("inReplyTo");
    if (const auto* list = object.find("references"))
        for (const auto& item : json::as_array(*list, "draft: references"))
            out.references.push_back(json::as_text(item, "draft: references"));
    out.replyThreadId = object.optional_text("replyThreadId");
    if (object.find("state")) {
        const std::string text = json::as_text(*object.find("state"), "draft: state");
        const auto state = parse_draft_state(text);
        if (!state)
            json::fail("draft: unknown state \"" + text + "\"");
        out.state = *state;
    }
    out.sendAt = object.optional_timestamp("sendAt");
    out.remindIfNoReplyBy = object.optional_timestamp("remindIfNoReplyBy");
    if (object.has("remindAfterMs"))
        out.remindAfterMs = json::as_int64(*object.find("remindAfterMs"), "draft: remindAfterMs");
    // write_json stores null here for a draft without a server copy, so null has to count as
    // absent and must not get as far as as_int64.
    if (object.has("serverDraftUid"))
        out.serverDraftUid =
            json::as_int64(*object.find("serverDraftUid"), "draft: serverDraftUid");
    out.serverDraftAccountId = object.optional_text("serverDraftAccountId");
    out.lastError = object.optional_text("lastError");
    out.updatedAt = json::as_timestamp(object.required("updatedAt"), "draft: updatedAt");
    out.isPlainText = object.boolean_or("isPlainText", false);
    if (const auto* attempts = object.find("sendAttempts"))
        out.sendAttempts = static_cast<std::uint32_t>(as_unsigned(
            *attempts, "draft: sendAttempts", std::numeric_limits<std::uint32_t>::max()));
    if (object.has("claimedBy"))
        out.claimedBy =
            static_cast<std::uint32_t>(as_unsigned(*object.find("claimedBy"), "draft: claimedBy",
                                                   std::numeric_limits<std::uint32_t>::max()));
    out.claimedAt = object.optional_timestamp("claimedAt");
    // Missing and null both mean no origin. Once the object is there, both numbers are required
    // and must fit in 32 bits, the width IMAP gives them.
    if (const auto* origin = object.find("origin"); origin && !origin->is_null()) {
        const json::ObjectReader fields(*origin, "draft origin");
        DraftOrigin read;
        read.accountId = fields.text("accountId");
        read.folderId = fields.text("folderId");
        constexpr auto most = std::numeric_limits<std::uint32_t>::max();
        read.uidValidity = static_cast<std::uint32_t>(
            as_unsigned(fields.required("uidValidity"), "draft origin: uidValidity", most));
        read.uid = static_cast<std::uint32_t>(
            as_unsigned(fields.required("uid"), "draft origin: uid", most));
        out.origin = std::move(read);
    }
    // Message id and date are needed to build the copy again. The filing fields may be missing and
    // then read as false, 0 and 0: not filed, and no failed try so far.
    if (const auto* sent = object.find("sentMessage"); sent && !sent->is_null()) {
        const json::ObjectReader fields(*sent, "draft sentMessage");
        SentMessage read;
        read.messageId = fields.text("messageId");
        read.date = json::as_int64(fields.required("date"), "draft sentMessage: date");
        read.filedInSent = fields.boolean_or("filedInSent", false);
        if (const auto* failed = fields.find("failedFilings"))
            read.failedFilings = static_cast<std::uint32_t>(
                as_unsigned(*failed, "draft sentMessage: failedFilings",
                            std::numeric_limits<std::uint32_t>::max()));
        if (const auto* last = fields.find("lastFailedFiling"))
            read.lastFailedFiling = json::as_int64(*last, "draft sentMessage: lastFailedFiling");
        out.sentMessage = std::move(read);
    }
    return out;
}

} // namespace

// at() throws std::out_of_range for a value outside the enum, such as one forced in by a cast. The
// returned view points at static text and does not expire.
std::string_view draft_state_text(DraftState state)
{
    return state_texts.at(static_cast<std::size_t>(state));
}

// Matches the exact word: "sent" stands at index 3 and gives DraftState::sent, while "Sent" gives
// none. The cast back is right only while the table keeps the enum's order.
std::optional<DraftState> parse_draft_state(std::string_view text)
{
    for (std::size_t i = 0; i < state_texts.size(); ++i)
        if (state_texts[i] == text)
            return static_cast<DraftState>(i);
    return std::nullopt;
}

std::string_view draft_format_text(DraftFormat format)
{
    return format_texts.at(static_cast<std::size_t>(format));
}

std::optional<DraftFormat> parse_draft_format(std::string_view text)
{
    for (std::size_t i = 0; i < format_texts.size(); ++i)
        if (format_texts[i] == text)
            return static_cast<DraftFormat>(i);
    return std::nullopt;
}

// Most optional fields keep their key when unset; `remindAfterMs`, `origin` and `sentMessage` are
// left out altogether, and read_draft takes a missing key for each of them as unset.
std::string write_json(const Draft& draft)
{
    using json::OutJson;
    OutJson out = OutJson::object();
    out["id"] = draft.id;
    out["accountId"] = draft.accountId;
    out["identityId"] = json::optional_value(draft.identityId);
    out["to"] = json::to_json_value(draft.to);
    out["cc"] = json::to_json_value(draft.cc);
    out["bcc"] = json::to_json_value(draft.bcc);
    out["subject"] = draft.subject;
    out["format"] = draft_format_text(draft.format);
    out["body"] = draft.body;
    out["markdownSource"] = json::optional_value(draft.markdownSource);
    out["quotedHtml"] = json::optional_value(draft.quotedHtml);
    // Made an array before the loop, so that a draft without attachments gives [] and not null,
    // which read_draft could not walk as an array.
    OutJson attachments = OutJson::array();
    for (const auto& attachment : draft.attachments)
        attachments.push_back(attachment_value(attachment));
    out["attachments"] = std::move(attachments);
    out["inReplyTo"] = json::optional_value(draft.inReplyTo);
    OutJson references = OutJson::array();
    for (const auto& reference : draft.references)
        references.push_back(reference);
    out["references"] = std::move(references);
    out["replyThreadId"] = json::optional_value(draft.replyThreadId);
    out["state"] = draft_state_text(draft.state);
    out["sendAt"] = json::timestamp_value(draft.sendAt);
    out["remindIfNoReplyBy"] = json::timestamp_value(draft.remindIfNoReplyBy);
    if (draft.remindAfterMs)
        out["remindAfterMs"] = *draft.remindAfterMs;
    out["serverDraftUid"] = json::optional_value(draft.serverDraftUid);
    out["serverDraftAccountId"] = json::optional_value(draft.serverDraftAccountId);
    out["lastError"] = json::optional_value(draft.lastError);
    out["updatedAt"] = json::timestamp_value(draft.updatedAt);
    out["isPlainText"] = draft.isPlainText;
    out["sendAttempts"] = draft.sendAttempts;
    out["claimedBy"] = json::optional_value(draft.claimedBy);
    out["claimedAt"] = json::timestamp_value(draft.claimedAt);
    if (draft.origin) {
        OutJson origin = OutJson::object();
        origin["accountId"] = draft.origin->accountId;
        origin["folderId"] = draft.origin->folderId;
        origin["uidValidity"] = draft.origin->uidValidity;
        origin["uid"] = draft.origin->uid;
        out["origin"] = std::move(origin);
    }
    if (draft.sentMessage) {
        OutJson sent = OutJson::object();
        sent["messageId"] = draft.sentMessage->messageId;
        sent["date"] = draft.sentMessage->date;
        sent["filedInSent"] = draft.sentMessage->filedInSent;
        sent["failedFilings"] = draft.sentMessage->failedFilings;
        sent["lastFailedFiling"] = draft.sentMessage->lastFailedFiling;
        out["sentMessage"] = std::move(sent);
    }
    return json::dump_compact(out);
}

std::expected<Draft, JsonError> read_draft_json(std::string_view text)
{
    return json::read_payload(text, read_draft);
}

// The uid alone decides whether there is a copy. With uid 41, accountId "a1" and no
// serverDraftAccountId the result is {"a1", 41}; when the copy lies in another account,
// serverDraftAccountId has to say so, or the uid is paired with the wrong one.
std::optional<std::pair<std::string, std::int64_t>> draft_server_copy(const Draft& draft)
{
    if (!draft.serverDraftUid)
        return std::nullopt;
    return std::pair{draft.serverDraftAccountId.value_or(draft.accountId), *draft.serverDraftUid};
}

// The closing dot keeps one id from matching a longer one: "AB-1" gives "<ab-1.", which "<ab-12."
// does not begin with.
std::string draft_message_id_prefix(std::string_view draft_id)
{
    return "<" + to_lower_unicode(draft_id) + ".";
}

// Both parts are joined as they stand, with nothing put between them or escaped. A markdown draft
// also gives its `body` here, not its `markdownSource`.
std::string write_draft_html(const Draft& draft)
{
    return draft.body + draft.quotedHtml.value_or("");
}

// An extension decides alone: "plan.PNG" is a picture even as application/octet-stream, and
// "notes.txt" is none even as image/png. The MIME type counts only for a name without a dot or
// with nothing after its last one, such as "scan" or "scan.".
bool is_picture_attachment(std::string_view filename, std::string_view mime_type)
{
    const std::size_t dot = filename.rfind('.');
    if (dot != std::string_view::npos && dot + 1 < filename.size()) {
        const std::string extension = unicode::ascii_lower(filename.substr(dot + 1));
        for (const auto picture : picture_extensions)
            if (extension == picture)
                return true;
        return false;
    }
    return to_lower_unicode(mime_type).starts_with("image/");
}

std::optional<DraftAttachment>
carried_attachment(const CarriedSource& source, const std::set<std::string>& referenced_content_ids)
{
    // An attachment of zero bytes has a value and is carried with size 0; only bytes that are not
    // available end here.
    if (source.data == nullptr || !source.data->has_value())
        return std::nullopt;
    DraftAttachment out;
    // The copy gets an id of its own, so it is not mixed up with the received attachment. The
    // bytes and texts are copied too, so `source` need only last for this call.
    out.id = platform::new_uuid_v4(platform::UuidLetters::Upper);
    out.filename = std::string(source.filename);
    out.mimeType = std::string(source.mimeType);
    out.data = **source.data;
    out.size = out.data->size();
    // An inline part keeps its content id whether or not the quoted HTML refers to it.
    if (source.isInline) {
        if (source.contentId)
            out.contentId = std::string(*source.contentId);
    } else if (source.contentId && is_picture_attachment(source.filename, source.mimeType) &&
               referenced_content_ids.contains(to_lower_unicode(*source.contentId))) {
        // The lookup uses the lower-cased id, but the id is stored in its own letters: "Logo@x" is
        // found as "logo@x" and kept as "Logo@x". A PDF with a content id loses it.
        out.contentId = std::string(*source.contentId);
    }
    return out;
}

} // namespace wh::core
