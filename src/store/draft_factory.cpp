#include "store/draft_factory.hpp"

#include "core/mailto.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "platform/clock.hpp"
#include "platform/regex.hpp"
#include "platform/uuid.hpp"
#include "store/accounts.hpp"
#include "store/bodies.hpp"
#include "store/quoted_html.hpp"
#include "store/rows.hpp"
#include "store/rule_queries.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace wh::store {

namespace {

constexpr std::array<std::string_view, 6> compose_kind_texts{"new",     "reply",     "replyAll",
                                                             "forward", "sendAgain", "followUp"};

// Anchored at the start of the text it is given: it is run on one tag at a time. The blanks after
// "=" are taken once and kept: a second "\s*" in front of a bare value shared them with the
// first, and a long run of them not followed by "cid:" was split every way before giving up.
// Every value begins with a quote or "c", never a blank, so the tags matched are the same.
const platform::Regex& cid_picture_pattern()
{
    static const platform::Regex pattern(
        "(?i)\\A<img\\b[^>]*?\\bsrc\\s*=\\s*+(?:\"\\s*cid:([^\"'\\s>]+)\"|'\\s*cid:([^\"'\\s>]+)'|"
        "cid:([^\"'\\s>]+))[^>]*>");
    return pattern;
}

// The pattern's first piece on its own, to tell whether a picture tag begins here.
const platform::Regex& picture_tag_start()
{
    static const platform::Regex pattern("(?i)\\A<img\\b");
    return pattern;
}

// Where the next "<img" begins, letters in any case.
std::size_t next_img(std::string_view html, std::size_t from)
{
    for (std::size_t at = html.find('<', from); at != std::string_view::npos;
         at = html.find('<', at + 1))
        if (core::unicode::iequals_ascii(html.substr(at + 1, 3), "img"))
            return at;
    return std::string_view::npos;
}

} // namespace

std::string_view compose_kind_text(ComposeKind kind)
{
    return compose_kind_texts.at(static_cast<std::size_t>(kind));
}

std::optional<ComposeKind> parse_compose_kind(std::string_view text)
{
    for (std::size_t i = 0; i < compose_kind_texts.size(); ++i)
        if (compose_kind_texts[i] == text)
            return static_cast<ComposeKind>(i);
    return std::nullopt;
}

std::string prefixed_subject(std::string_view prefix, std::string_view subject)
{
    if (core::to_lower_unicode(subject).starts_with(core::to_lower_unicode(prefix)))
        return std::string(subject);
    return std::string(prefix) + " " + std::string(subject);
}

std::string signature_block(const core::Identity& identity)
{
    const std::string_view signature = core::trim_white_space(identity.signatureHtml);
    if (signature.empty())
        return "<p><br></p>";
    return "<p><br></p><div class=\"wrenhollow-signature\">" + std::string(signature) + "</div>";
}

std::string quoted_body(const StoredMessage& message)
{
    if (message.bodyHTML)
        if (auto html = quotable_html(*message.bodyHTML))
            return std::move(*html);
    return core::text_paragraphs_to_html(
        core::split_into_paragraphs(message.bodyText.value_or("")));
}

std::string reply_quote_block(const StoredMessage& source, const platform::TimeZone& zone)
{
    const std::string name = core::escape_html(source.fromName);
    const std::string address = core::escape_html(source.fromAddress);
    const std::string when =
        zone.format(timestamp_to_millis(source.date), "%a, %-d %b %Y at %H:%M");
    return "<p data-wrenhollow-own=\"reply\" data-wrenhollow-from=\"" + name +
           "\" data-wrenhollow-when=\"" + when + "\">On " + when + ", " + name + " &lt;" + address +
           "&gt; wrote:</p><blockquote type=\"cite\">" + quoted_body(source) + "</blockquote>";
}

std::string forward_block(const StoredMessage& source, std::string_view subject,
                          const platform::TimeZone& zone)
{
    std::string to;
    for (const auto& contact : source.to) {
        if (!to.empty())
            to += ", ";
        to += core::escape_html(contact.name + " <" + contact.address + ">");
    }
    return "<p data-wrenhollow-own=\"forward\">---------- Forwarded message ----------<br>From: " +
           core::escape_html(source.fromName) + " &lt;" + core::escape_html(source.fromAddress) +
           "&gt;<br>Date: " + zone.format(timestamp_to_millis(source.date), "%-d %B %Y at %H:%M") +
           "<br>Subject: " + core::escape_html(subject) + "<br>To: " + to + "</p>" +
           quoted_body(source);
}

// No match holds a ">" before its last byte, so each tag is searched on its own, from its "<img"
// to the next ">": searched whole, the text was read to its end again from every "<img" that no
// ">" follows. When a tag that begins at a "<img" does not match, no "<img" further inside it
// does either, since the pattern's "[^>]*?" could have taken the stretch between them.
std::vector<CidPicture> find_cid_pictures(std::string_view html)
{
    std::vector<CidPicture> pictures;
    if (core::to_lower_unicode(html).find("cid:") == std::string::npos)
        return pictures;
    // The ">" found for one "<img" closes every "<img" before it too: looked for again from each,
    // a stretch of tags that don't begin a picture was read to that ">" once per tag.
    std::size_t close = 0;
    for (std::size_t start = next_img(html, 0); start != std::string_view::npos;) {
        if (close <= start)
            close = html.find('>', start);
        if (close == std::string_view::npos)
            break;
        const std::string_view tag = html.substr(start, close + 1 - start);
        if (!picture_tag_start().is_match(tag)) {
            start = next_img(html, start + 1);
            continue;
        }
        if (const auto match = cid_picture_pattern().find(tag)) {
            std::string_view value;
            for (std::size_t group = 1; group <= 3; ++group)
                if (match->matched(group)) {
                    value = *match->group(group);
                    break;
                }
            pictures.push_back({start, start + match->end(),
                                core::to_lower_unicode(core::percent_decode_or_keep(value))});
        }
        start = next_img(html, close + 1);
    }
    return pictures;
}

std::string remove_unmatched_cid_images(std::string_view html,
                                        const std::set<std::string>& content_ids)
{
    // The text between the pictures that go is copied once, in order: erasing each picture
    // from a copy moved all the text after it, again for every picture.
    std::string out;
    out.reserve(html.size());
    std::size_t copied = 0;
    for (const auto& picture : find_cid_pictures(html)) {
        if (content_ids.contains(picture.contentId))
            continue;
        out.append(html.substr(copied, picture.start - copied));
        copied = picture.end;
    }
    out.append(html.substr(copied));
    return out;
}

StoreResult<std::optional<core::DraftOrigin>>
server_draft_copy_in_drafts_folder(const MailStore& store, std::string_view message_id,
                                   std::string_view account_id)
{
    using Result = std::optional<core::DraftOrigin>;
    return store.read_transaction([&](platform::Connection& db) -> StoreResult<Result> {
        auto st = db.prepare_cached(
            "SELECT message.uid, message.accountID, message.folderID, folder.uidValidity\n"
            "FROM message JOIN folder ON folder.id = message.folderID\n"
            "WHERE folder.role = 'drafts' AND message.messageID = ? AND message.accountID = ?\n"
            "AND message.uid > 0\n"
            "ORDER BY message.uid DESC LIMIT 1");
        if (!st)
            return std::unexpected(StoreError(st.error()));
        if (auto bound = st->bind_all(message_id, account_id); !bound)
            return std::unexpected(StoreError(bound.error()));
        auto row = st->step();
        if (!row)
            return std::unexpected(StoreError(row.error()));
        if (!*row)
            return Result{};
        auto uid = st->get<std::int64_t>(0);
        auto account = st->get<std::string>(1);
        auto folder = st->get<std::string>(2);
        auto validity = st->get<std::int64_t>(3);
        if (!uid)
            return std::unexpected(StoreError(uid.error()));
        if (!account)
            return std::unexpected(StoreError(account.error()));
        if (!folder)
            return std::unexpected(StoreError(folder.error()));
        if (!validity)
            return std::unexpected(StoreError(validity.error()));
        return Result{core::DraftOrigin{std::move(*account), std::move(*folder),
                                        static_cast<std::uint32_t>(*validity),
                                        static_cast<std::uint32_t>(*uid)}};
    });
}

namespace {

std::set<std::string> lowered_content_ids(const std::vector<core::DraftAttachment>& attachments)
{
    std::set<std::string> ids;
    for (const auto& attachment : attachments)
        if (attachment.contentId)
            ids.insert(core::to_lower_unicode(*attachment.contentId));
    return ids;
}

std::vector<core::Contact> without_addresses(const std::vector<core::Contact>& contacts,
                                             const std::set<std::string>& excluded)
{
    std::vector<core::Contact> kept;
    for (const auto& contact : contacts)
        if (!excluded.contains(core::to_lower_unicode(contact.address)))
            kept.push_back(contact);
    return kept;
}

// An attachment whose server gave no size is read from its saved copy up to the largest body
// part the program downloads.
constexpr std::uint64_t largest_saved_copy = std::uint64_t(256) << 20;

// The saved copy of an attachment: a regular file (never a pipe or a device, which could hold the
// read forever) no larger than the attachment, whose size the server gave as it is sent, encoded,
// so that a copy never exceeds it; read whole, and none when it changes size meanwhile.
std::optional<platform::Blob> read_saved_copy(const std::string& path, std::int64_t size)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    std::optional<platform::Blob> bytes;
    struct stat status {};
    const std::uint64_t limit = size > 0 ? static_cast<std::uint64_t>(size) : largest_saved_copy;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<std::uint64_t>(status.st_size) <= limit) {
        platform::Blob read(static_cast<std::size_t>(status.st_size) + 1);
        std::size_t filled = 0;
        while (filled < read.size()) {
            const ssize_t n = ::read(fd, read.data() + filled, read.size() - filled);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            filled += static_cast<std::size_t>(n);
        }
        // One byte more than the file held is asked for, so a file that grew is seen too.
        if (filled == static_cast<std::size_t>(status.st_size)) {
            read.resize(filled);
            bytes = std::move(read);
        }
    }
    ::close(fd);
    return bytes;
}

// Bytes of attachments kept as files beside the database, for those not held in the row.
// Copies the user saved elsewhere are never read: they may have been edited since.
void load_attachment_files(const MailStore& store, std::vector<StoredAttachment>& attachments)
{
    const auto directory = store.attachments_directory();
    if (!directory)
        return;
    for (auto& attachment : attachments)
        if (!attachment.data)
            attachment.data = read_saved_copy(
                attachment_copy_path(*directory, attachment.id, attachment.filename).string(),
                attachment.size);
}

void carry_attachments(core::Draft& draft, const ConversationMessage& source)
{
    std::set<std::string> referenced;
    if (source.message.bodyHTML)
        for (const auto& picture : find_cid_pictures(*source.message.bodyHTML))
            referenced.insert(picture.contentId);
    for (const auto& attachment : source.attachments) {
        std::optional<std::string_view> content_id;
        if (attachment.contentID)
            content_id = *attachment.contentID;
        const core::CarriedSource carried{attachment.filename, attachment.mimeType, content_id,
                                          attachment.isInline, &attachment.data};
        if (auto made = core::carried_attachment(carried, referenced))
            draft.attachments.push_back(std::move(*made));
    }
}

void add_reply_headers(core::Draft& draft, const Conversation& conversation,
                       const ConversationMessage& source, const core::Identity& identity,
                       const platform::TimeZone& zone)
{
    const StoredMessage& message = source.message;
    draft.subject = prefixed_subject("Re:", conversation.subject);
    draft.inReplyTo = message.messageID;
    std::size_t start = 0;
    const std::string_view references = message.referenceIDs;
    while (start < references.size()) {
        const std::size_t space = references.find(' ', start);
        const std::size_t end = space == std::string_view::npos ? references.size() : space;
        if (end > start)
            draft.references.emplace_back(references.substr(start, end - start));
        start = end + 1;
    }
    if (message.messageID && std::find(draft.references.begin(), draft.references.end(),
                                       *message.messageID) == draft.references.end())
        draft.references.push_back(*message.messageID);
    draft.replyThreadId = conversation.threadId;
    draft.body = signature_block(identity);
    draft.quotedHtml = reply_quote_block(message, zone);
}

} // namespace

const ConversationMessage* choose_source_message(const std::vector<ConversationMessage>& messages,
                                                 const std::optional<std::string>& message_id)
{
    if (messages.empty())
        return nullptr;
    if (message_id)
        for (const auto& entry : messages)
            if (entry.message.id == *message_id)
                return &entry;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        if (!it->isFromMe)
            return &*it;
    return &messages.back();
}

StoreResult<core::Draft> new_reply_or_forward_draft(const MailStore& store, ComposeKind kind,
                                                    const std::optional<std::string>& thread_id,
                                                    std::optional<std::string> message_id,
                                                    const core::Identity& identity)
{
    auto own = own_addresses(store);
    if (!own)
        return std::unexpected(own.error());

    // A reply quotes one message: the other bodies of a long conversation are not read. What
    // is passed on whole (a forward, a message sent again) also carries its attachments' bytes.
    const bool carries = kind == ComposeKind::forward || kind == ComposeKind::sendAgain;
    std::optional<Conversation> conversation;
    if (thread_id) {
        auto loaded = load_conversation(store, *thread_id,
                                        carries ? ConversationDetail::bodies
                                                : ConversationDetail::messages);
        if (!loaded)
            return std::unexpected(loaded.error());
        conversation = std::move(*loaded);
    }
    if (conversation && !message_id &&
        (kind == ComposeKind::sendAgain || kind == ComposeKind::followUp)) {
        for (auto it = conversation->messages.rbegin(); it != conversation->messages.rend(); ++it)
            if (it->isFromMe || own->contains(core::to_lower_unicode(it->message.fromAddress))) {
                message_id = it->message.id;
                break;
            }
    }
    if (conversation && !carries) {
        auto& messages = conversation->messages;
        if (const auto* chosen = choose_source_message(messages, message_id)) {
            auto& entry = messages[static_cast<std::size_t>(chosen - messages.data())];
            const std::span<const std::string> id(&entry.message.id, 1);
            auto full = store.read_transaction(
                [&](platform::Connection& db) { return messages_by_ids(db, id, true); });
            if (!full)
                return std::unexpected(full.error());
            if (!full->empty())
                entry.message = std::move(full->front());
        }
    }
    if (conversation && (kind == ComposeKind::forward || kind == ComposeKind::sendAgain)) {
        auto& messages = conversation->messages;
        if (const auto* chosen = choose_source_message(messages, message_id))
            load_attachment_files(
                store, messages[static_cast<std::size_t>(chosen - messages.data())].attachments);
    }
    const platform::TimeZone zone = platform::TimeZone::local();

    core::Draft draft;
    draft.id = platform::new_uuid_v4(platform::UuidLetters::Upper);
    draft.accountId = identity.accountId;
    draft.identityId = identity.id;
    draft.updatedAt =
        core::Timestamp(std::chrono::milliseconds(platform::system_clock()->now_ms()));
    std::set<std::string> filter = *own;
    filter.insert(core::to_lower_unicode(identity.address));

    const ConversationMessage* source =
        conversation ? choose_source_message(conversation->messages, message_id) : nullptr;
    if (!source || kind == ComposeKind::newMessage) {
        draft.body = signature_block(identity);
        return draft;
    }
    const StoredMessage& message = source->message;
    const std::string& subject = conversation->subject;

    switch (kind) {
    case ComposeKind::newMessage:
        break;
    case ComposeKind::reply:
    case ComposeKind::replyAll:
        if (source->isFromMe) {
            if (!message.to.empty())
                draft.to.push_back(message.to.front());
        } else {
            draft.to.push_back(
                message.replyTo.value_or(core::Contact{message.fromName, message.fromAddress}));
        }
        // Mail often names one person in both To and Cc, or twice in one: each is asked once.
        if (kind == ComposeKind::replyAll) {
            std::unordered_set<std::string> asked;
            for (const auto& contact : draft.to)
                asked.insert(core::unicode::ascii_lower(contact.address));
            for (const auto* list : {&message.to, &message.cc})
                for (const auto& contact : *list)
                    if (!filter.contains(core::to_lower_unicode(contact.address)) &&
                        asked.insert(core::unicode::ascii_lower(contact.address)).second)
                        draft.cc.push_back(contact);
        }
        add_reply_headers(draft, *conversation, *source, identity, zone);
        break;
    case ComposeKind::followUp:
        draft.to = without_addresses(message.to, filter);
        draft.cc = without_addresses(message.cc, filter);
        add_reply_headers(draft, *conversation, *source, identity, zone);
        break;
    case ComposeKind::forward:
        draft.subject = prefixed_subject("Fwd:", subject);
        draft.body = signature_block(identity);
        carry_attachments(draft, *source);
        draft.quotedHtml = remove_unmatched_cid_images(forward_block(message, subject, zone),
                                                       lowered_content_ids(draft.attachments));
        break;
    case ComposeKind::sendAgain:
        draft.to = message.to;
        draft.cc = message.cc;
        draft.subject = subject;
        if (source->folderRole == FolderRole::drafts && message.uid > 0) {
            draft.serverDraftUid = message.uid;
            draft.serverDraftAccountId = message.accountID;
            auto validity = store.read_transaction(
                [&](platform::Connection& db) -> StoreResult<std::optional<std::int64_t>> {
                    auto value = db.query_optional<std::int64_t>(
                        "SELECT uidValidity FROM folder WHERE id = ?", message.folderID);
                    if (!value)
                        return std::unexpected(StoreError(value.error()));
                    return *value;
                });
            if (!validity)
                return std::unexpected(validity.error());
            if (*validity)
                draft.origin = core::DraftOrigin{message.accountID, message.folderID,
                                                 static_cast<std::uint32_t>(**validity),
                                                 static_cast<std::uint32_t>(message.uid)};
        }
        carry_attachments(draft, *source);
        draft.body = remove_unmatched_cid_images(quoted_body(message),
                                                 lowered_content_ids(draft.attachments));
        if (!draft.serverDraftUid && source->isDraft && message.messageID) {
            auto copy =
                server_draft_copy_in_drafts_folder(store, *message.messageID, message.accountID);
            if (!copy)
                return std::unexpected(copy.error());
            if (*copy) {
                draft.serverDraftUid = (*copy)->uid;
                draft.serverDraftAccountId = (*copy)->accountId;
                draft.origin = std::move(**copy);
            }
        }
        break;
    }
    return draft;
}

} // namespace wh::store
