#include "store/ingest.hpp"

#include "core/records.hpp"
#include "core/records_json.hpp"
#include "store/carried_content.hpp"
#include "store/messages.hpp"
#include "store/rows.hpp"
#include "store/statements.hpp"
#include "store/threads.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <unordered_set>

namespace wh::store {

namespace {

constexpr std::array<std::string_view, 27> automated_names = {
    "noreply", "no-reply", "donotreply", "do-not-reply", "notifications", "notification", "alerts",
    "mailer",  "news",     "newsletter", "updates",      "info",          "marketing",    "hello",
    "team",    "support",  "billing",    "receipts",     "orders",        "deals",        "offers",
    "promo",   "sales",    "shop",       "store",        "editor",        "digest"};

// Networks and community sites whose mail is notifications.
constexpr std::array<std::string_view, 15> social_domains = {
    "facebookmail.com", "linkedin.com", "twitter.com",  "x.com",      "instagram.com",
    "pinterest.com",    "reddit.com",   "tiktok.com",   "quora.com",  "youtube.com",
    "tumblr.com",       "discord.com",  "nextdoor.com", "meetup.com", "snapchat.com"};

constexpr std::array<std::string_view, 18> promotion_phrases = {
    "% off",   "sale",         "discount",   "deal",          "offer",        "coupon",
    "promo",   "limited time", "shop now",   "free shipping", "black friday", "cyber monday",
    "buy now", "exclusive",    "save up to", "clearance",     "new arrivals", "flash sale"};

constexpr std::array<std::string_view, 15> transaction_phrases = {
    "receipt",           "invoice",      "order",
    "shipped",           "delivered",    "payment",
    "statement",         "your bill",    "subscription renewal",
    "verification code", "sign-in code", "password reset",
    "booking",           "reservation",  "tracking"};

constexpr std::array<std::string_view, 22> request_phrases = {
    "could you",      "can you",           "would you",         "please let me know",
    "let me know",    "what do you think", "are you available", "please confirm",
    "can we",         "could we",          "do you have",       "any thoughts",
    "your thoughts",  "please send",       "please review",     "would it be possible",
    "are you free",   "when can you",      "need your",         "i need you to",
    "please approve", "can i get"};

template <std::size_t N>
std::size_t count_contained(std::string_view text, const std::array<std::string_view, N>& phrases)
{
    return static_cast<std::size_t>(std::ranges::count_if(
        phrases, [&](std::string_view p) { return text.find(p) != std::string_view::npos; }));
}

std::string contact_text(const core::Contact& contact)
{
    return fmt::format("{} {}", contact.name, contact.address);
}

} // namespace

StoreResult<std::string> initial_category(platform::Connection& db, std::string_view sender_address,
                                          std::string_view subject, bool is_bulk,
                                          bool has_unsubscribe)
{
    const std::string address = core::to_lower_unicode(sender_address);
    auto overridden = db.query_optional<std::string>(
        "SELECT categoryID FROM senderOverride WHERE address = ?", address);
    if (!overridden)
        return std::unexpected(StoreError(std::move(overridden.error())));
    if (*overridden)
        return std::move(**overridden);

    const std::string subject_text = core::to_lower_unicode(subject);
    auto at_first = address.find('@');
    std::string_view local = std::string_view(address).substr(
        0, at_first == std::string::npos ? address.size() : at_first);
    auto at_last = address.rfind('@');
    std::string_view domain = at_last == std::string::npos
                                  ? std::string_view(address)
                                  : std::string_view(address).substr(at_last + 1);

    bool social = std::ranges::any_of(social_domains, [&](std::string_view d) {
        return domain == d || (domain.size() > d.size() && domain.ends_with(d) &&
                               domain[domain.size() - d.size() - 1] == '.');
    });
    if (social)
        return std::string("updates");
    const std::size_t promotions = count_contained(subject_text, promotion_phrases);
    if (is_bulk || has_unsubscribe)
        return std::string(promotions >= 1 ? "promotions" : "updates");
    if (count_contained(local, automated_names) > 0)
        return std::string(promotions >= 2 ? "promotions" : "updates");
    if (promotions >= 2)
        return std::string("promotions");
    if (count_contained(subject_text, transaction_phrases) > 0 &&
        count_contained(subject_text, request_phrases) == 0)
        return std::string("updates");
    return std::string("primary");
}

namespace {

StoreResult<void> insert_search_entry(platform::Connection& db, std::int64_t seq,
                                      std::string_view subject, std::string_view sender,
                                      std::string_view recipients, std::string_view attachments,
                                      const std::optional<std::string>& body_text = {},
                                      std::string_view attachment_text = {})
{
    auto indexed = db.execute("INSERT INTO messageSearch (rowid, subject, senderText, "
                              "recipientsText, attachmentNames, bodyText, attachmentText) "
                              "VALUES (?, ?, ?, ?, ?, ?, ?)",
                              seq, subject, sender, recipients, attachments, body_text,
                              attachment_text);
    if (!indexed)
        return std::unexpected(StoreError(std::move(indexed.error())));
    return {};
}

// The placeholders of one Message-ID (?2) of an account (?1) that the server's copy in folder
// ?3, from the lower-cased address ?4, replaces. One the user moved waits for the copy of its
// own folder, which takes the move. A copy outside the sent folders must come from the
// placeholder's sender: anyone the message went to knows its Message-ID, and a message of
// theirs carrying it would otherwise take the place of the one the user sent.
constexpr std::string_view replaced_placeholders =
    " FROM message INDEXED BY message_placeholder WHERE +accountID = ?1 AND messageID = ?2 AND "
    "uid < 0 AND COALESCE(pendingAction, '') NOT IN ('moved', 'restore') AND "
    "(folderID = ?3 OR (pendingAction IS NULL AND (unicode_lower(fromAddress) = ?4 OR "
    "EXISTS (SELECT 1 FROM folder WHERE id = ?3 AND role = 'sent'))))";

// What the user did to a local placeholder while it waited for the server's copy: read and
// flag marks not sent yet, and a move or deletion asked for. The move belongs to the copy in
// the placeholder's own folder only: mail sent to oneself also comes back into the Inbox, and
// trashing the sent message must not trash the one received.
struct LocalChanges {
    std::string id;
    bool hasPendingFlags = false;
    bool isSeen = false;
    bool isFlagged = false;
    std::optional<std::string> pendingAction;
    std::optional<std::int64_t> pendingSince;
};

// The changes of the placeholders the copy from `sender` in `folder_id` replaces, the one in
// `folder_id` first.
StoreResult<std::optional<LocalChanges>>
placeholder_changes(platform::Connection& db, std::string_view account_id,
                    std::string_view message_id, std::string_view folder_id,
                    std::string_view sender)
{
    static const std::string changes = fmt::format(
        "SELECT id, hasPendingFlags, isSeen, isFlagged, CASE WHEN folderID = ?3 THEN "
        "pendingAction END, CASE WHEN folderID = ?3 THEN pendingSince END{} AND "
        "(hasPendingFlags = 1 OR (folderID = ?3 AND pendingAction IS NOT NULL)) "
        "ORDER BY folderID = ?3 DESC, uid DESC",
        replaced_placeholders);
    return query_first_row(
        db, changes,
        [](const platform::Statement& row) -> platform::SqlResult<LocalChanges> {
            auto id = row.get<std::string>(0);
            auto pending = row.get<bool>(1);
            auto seen = row.get<bool>(2);
            auto flagged = row.get<bool>(3);
            auto action = row.get<std::optional<std::string>>(4);
            auto since = row.get<std::optional<std::int64_t>>(5);
            if (!id || !pending || !seen || !flagged || !action || !since)
                return std::unexpected(!id        ? id.error()
                                       : !pending ? pending.error()
                                       : !seen    ? seen.error()
                                       : !flagged ? flagged.error()
                                       : !action  ? action.error()
                                                  : since.error());
            return LocalChanges{std::move(*id), *pending, *seen, *flagged, std::move(*action),
                                *since};
        },
        account_id, message_id, folder_id, sender);
}

// Hands the placeholder's changes to the server's copy `id`, which is where they now belong;
// a move of the copy's own stays.
StoreResult<void> carry_local_changes(platform::Connection& db, const std::string& id,
                                      const LocalChanges& changes)
{
    auto carried = db.execute(
        "UPDATE message SET isSeen = CASE WHEN ?1 THEN ?2 ELSE isSeen END, "
        "isFlagged = CASE WHEN ?1 THEN ?3 ELSE isFlagged END, "
        "hasPendingFlags = MAX(hasPendingFlags, ?1), "
        "pendingSince = CASE WHEN pendingAction IS NULL AND ?4 IS NOT NULL THEN ?5 "
        "ELSE pendingSince END, pendingAction = COALESCE(pendingAction, ?4) WHERE id = ?6",
        changes.hasPendingFlags, changes.isSeen, changes.isFlagged, changes.pendingAction,
        changes.pendingSince, id);
    if (!carried)
        return std::unexpected(StoreError(std::move(carried.error())));
    // The move's undo names the placeholder: it leads to the copy now.
    if (changes.pendingAction) {
        auto renamed = db.execute(
            "INSERT OR REPLACE INTO messageRenamed (oldID, newID) VALUES (?, ?)", changes.id, id);
        if (!renamed)
            return std::unexpected(StoreError(std::move(renamed.error())));
    }
    return {};
}

} // namespace

StoreResult<void> PendingSearchEntries::write(platform::Connection& db)
{
    auto entries = std::move(entries_);
    entries_.clear();
    for (const auto& entry : entries)
        if (auto written = insert_search_entry(db, entry.seq, entry.subject, entry.sender,
                                               entry.recipients, entry.attachment_names,
                                               entry.body_text, entry.attachment_text);
            !written)
            return written;
    return {};
}

StoreResult<std::optional<IngestedMessage>>
ingest_message(platform::Connection& db, std::string_view account_id, std::string_view folder_id,
               std::int64_t uid, const mime::MessageSummary& summary, PendingSearchEntries* later)
{
    using Result = std::optional<IngestedMessage>;
    const std::string id = fmt::format("{}#{}", folder_id, uid);
    const bool has_message_id = summary.messageID && !summary.messageID->empty();

    // The server's copy replaces the local placeholders of the same message. The delete runs
    // only when there is one: a delete opens a statement journal, and with it the full-text
    // index writes out the terms it holds for the batch. The undo rows of a folder numbered
    // anew also live under local uids; they wait for the user or the worker, not for a copy.
    // A placeholder the user moved stays until the copy of its own folder comes: mail sent to
    // oneself often reaches the Inbox before the Sent folder has its copy.
    std::optional<LocalChanges> carried;
    std::optional<std::string> placeholder_content;
    if (uid >= 1 && has_message_id) {
        const std::string sender = core::to_lower_unicode(summary.from.address);
        static const std::string probe = fmt::format("SELECT 1{} LIMIT 1", replaced_placeholders);
        auto placeholder = db.query_optional<std::int64_t>(probe, account_id, *summary.messageID,
                                                           folder_id, sender);
        if (!placeholder)
            return std::unexpected(StoreError(std::move(placeholder.error())));
        if (*placeholder) {
            auto changes =
                placeholder_changes(db, account_id, *summary.messageID, folder_id, sender);
            if (!changes)
                return std::unexpected(changes.error());
            carried = std::move(*changes);
            // The copy takes over the body of the message as it was sent, with the categories
            // the user filed it in: the placeholder that holds them goes once it has.
            static const std::string with_content = fmt::format(
                "SELECT id{} AND (isBodyLoaded = 1 OR userCategoryIDs <> '') "
                "ORDER BY folderID = ?3 DESC, isBodyLoaded DESC, uid DESC LIMIT 1",
                replaced_placeholders);
            auto kept = db.query_optional<std::string>(with_content, account_id,
                                                       *summary.messageID, folder_id, sender);
            if (!kept)
                return std::unexpected(StoreError(std::move(kept.error())));
            placeholder_content = std::move(*kept);
            // The index's delete trigger must find every entry it removes.
            if (later)
                if (auto written = later->write(db); !written)
                    return std::unexpected(written.error());
            static const std::string remove =
                fmt::format("DELETE{} AND id IS NOT ?5", replaced_placeholders);
            auto removed = db.execute(remove, account_id, *summary.messageID, folder_id, sender,
                                      placeholder_content);
            if (!removed)
                return std::unexpected(StoreError(std::move(removed.error())));
        }
    }
    // Whatever comes of the filing, the placeholder kept for its content goes with the others.
    const auto drop_placeholder = [&]() -> StoreResult<void> {
        if (!placeholder_content)
            return {};
        if (auto removed = db.execute("DELETE FROM message WHERE id = ?", *placeholder_content);
            !removed)
            return std::unexpected(StoreError(std::move(removed.error())));
        return {};
    };

    auto existing = db.query_optional<std::int64_t>("SELECT 1 FROM message WHERE id = ?", id);
    if (!existing)
        return std::unexpected(StoreError(std::move(existing.error())));
    if (*existing) {
        // Local flag changes not yet sent to the server win over the server's flags.
        auto updated = db.execute(
            "UPDATE message SET isSeen = ?1, isFlagged = ?2, isAnswered = ?3 WHERE id = ?4 AND "
            "hasPendingFlags = 0 AND (isSeen IS NOT ?1 OR isFlagged IS NOT ?2 OR isAnswered IS "
            "NOT ?3)",
            summary.isSeen, summary.isFlagged, summary.isAnswered, id);
        if (!updated)
            return std::unexpected(StoreError(std::move(updated.error())));
        if (carried)
            if (auto kept = carry_local_changes(db, id, *carried); !kept)
                return std::unexpected(kept.error());
        if (auto dropped = drop_placeholder(); !dropped)
            return std::unexpected(dropped.error());
        return Result{};
    }

    auto thread = resolve_thread(db, account_id, summary);
    if (!thread)
        return std::unexpected(thread.error());

    const std::string sender_text = contact_text(summary.from);
    std::string recipients_text;
    for (const auto* list : {&summary.to, &summary.cc}) {
        for (const auto& contact : *list) {
            if (!recipients_text.empty())
                recipients_text += ' ';
            recipients_text += contact_text(contact);
        }
    }
    auto category = initial_category(db, summary.from.address, summary.subject, summary.isBulk,
                                     summary.unsubscribe.has_value());
    if (!category)
        return std::unexpected(category.error());

    std::optional<std::string> authentication, reply_to, unsubscribe;
    if (summary.authentication)
        authentication = mime::write_json(*summary.authentication);
    if (summary.replyTo)
        reply_to = core::write_json(*summary.replyTo);
    if (summary.unsubscribe)
        unsubscribe = core::write_json(*summary.unsubscribe);
    std::string reference_ids;
    for (const auto& reference : summary.references) {
        if (!reference_ids.empty())
            reference_ids += ' ';
        reference_ids += reference;
    }
    std::string attachment_names;
    for (const auto& name : summary.attachmentNames) {
        if (!attachment_names.empty())
            attachment_names += '\n';
        attachment_names += name;
    }
    std::optional<std::int64_t> size;
    if (summary.size)
        size = *summary.size;

    // A message moved here from a row that holds its body takes the body over, as the server's
    // copy of sent mail takes the placeholder's. What the full-text index holds of it is filed
    // with the row, so that its entry is written once.
    auto source = placeholder_content
                      ? StoreResult<std::optional<std::string>>(placeholder_content)
                      : content_source(db, account_id, folder_id, uid, id, summary);
    if (!source)
        return std::unexpected(source.error());
    IndexedTexts texts;
    if (*source) {
        auto read = indexed_texts(db, **source);
        if (!read)
            return std::unexpected(read.error());
        texts = std::move(*read);
        attachment_names = texts.attachmentNames;
    }

    auto inserted = db.execute(
        "INSERT INTO message (id, accountID, folderID, uid, messageID, inReplyTo, referenceIDs, "
        "threadID, subject, fromName, fromAddress, \"to\", cc, date, isSeen, isFlagged, "
        "isAnswered, hasAttachments, size, isBulk, authentication, categoryID, senderText, "
        "recipientsText, attachmentNames, replyTo, unsubscribe, listID, checkedBy, isAutoReply, "
        "bodyText, attachmentText) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, "
        "?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32)",
        id, account_id, folder_id, uid, summary.messageID, summary.inReplyTo, reference_ids,
        *thread, summary.subject, summary.from.name, summary.from.address,
        core::write_json(summary.to), core::write_json(summary.cc),
        timestamp_to_millis(summary.date), summary.isSeen, summary.isFlagged, summary.isAnswered,
        summary.hasAttachments, size, summary.isBulk, authentication, *category, sender_text,
        recipients_text, attachment_names, reply_to, unsubscribe, summary.listID, summary.checkedBy,
        summary.isAutoReply, texts.bodyText, texts.attachmentText);
    if (!inserted)
        return std::unexpected(StoreError(std::move(inserted.error())));
    const std::int64_t seq = db.last_insert_rowid();
    // The search entry holds exactly the row's own values (its body and attachment texts come
    // later, or came with the row from where it was moved), so that the index's delete and
    // update triggers find what they remove.
    if (later) {
        later->add(seq, summary.subject, sender_text, recipients_text, attachment_names,
                   std::move(texts.bodyText), std::move(texts.attachmentText));
    } else if (auto indexed =
                   insert_search_entry(db, seq, summary.subject, sender_text, recipients_text,
                                       attachment_names, texts.bodyText, texts.attachmentText);
               !indexed) {
        return std::unexpected(indexed.error());
    }
    if (*source)
        if (auto copied = copy_message_content(db, **source, id); !copied)
            return std::unexpected(copied.error());
    if (auto dropped = drop_placeholder(); !dropped)
        return std::unexpected(dropped.error());

    // What this message refers to lets later messages find its thread: the references that
    // place it in one, as they did when it was filed.
    std::vector<std::string> references;
    std::unordered_set<std::string> seen;
    auto add_reference = [&](std::string_view reference) {
        if (!reference.empty() && seen.emplace(reference).second)
            references.emplace_back(reference);
    };
    for (const auto reference : threading_references(summary))
        add_reference(reference);
    if (summary.inReplyTo)
        add_reference(*summary.inReplyTo);
    // A reply in a long discussion refers to dozens of messages: they go eight rows to a
    // statement, the rest one by one, so that two statements serve every count.
    std::size_t next = 0;
    for (; next + 8 <= references.size(); next += 8) {
        auto added = db.execute(
            "INSERT OR IGNORE INTO messageReference (messageRowID, referenceID) VALUES (?1, ?2), "
            "(?1, ?3), (?1, ?4), (?1, ?5), (?1, ?6), (?1, ?7), (?1, ?8), (?1, ?9)",
            id, references[next], references[next + 1], references[next + 2], references[next + 3],
            references[next + 4], references[next + 5], references[next + 6], references[next + 7]);
        if (!added)
            return std::unexpected(StoreError(std::move(added.error())));
    }
    for (; next < references.size(); ++next) {
        auto added = db.execute(
            "INSERT OR IGNORE INTO messageReference (messageRowID, referenceID) VALUES (?, ?)", id,
            references[next]);
        if (!added)
            return std::unexpected(StoreError(std::move(added.error())));
    }

    if (carried)
        if (auto kept = carry_local_changes(db, id, *carried); !kept)
            return std::unexpected(kept.error());

    IngestedMessage result;
    result.id = id;
    result.threadID = std::move(*thread);
    result.date = summary.date;
    result.uid = uid >= 0 && uid <= 0xFFFFFFFFLL ? static_cast<std::uint32_t>(uid) : 0;
    result.isSeen = carried && carried->hasPendingFlags ? carried->isSeen : summary.isSeen;
    return Result{std::move(result)};
}

} // namespace wh::store
