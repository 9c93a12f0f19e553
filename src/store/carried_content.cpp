#include "store/carried_content.hpp"

#include "store/chunks.hpp"
#include "store/rows.hpp"
#include "store/statements.hpp"

#include <array>
#include <fmt/format.h>

namespace wh::store {

StoreResult<std::optional<std::string>>
content_source(platform::Connection& db, std::string_view account_id, std::string_view folder_id,
               std::int64_t uid, std::string_view new_id, const mime::MessageSummary& summary)
{
    if (uid < 1)
        return std::optional<std::string>{};
    const std::string message_id = summary.messageID.value_or(std::string());
    const std::int64_t date = timestamp_to_millis(summary.date);
    std::optional<std::int64_t> size;
    if (summary.size)
        size = *summary.size;

    // The account's finished moves are few (they are dropped an hour after the server made
    // them), and the pending-action index leads straight to them.
    auto moved = db.query_optional<std::string>(
        "SELECT id FROM message WHERE accountID = ?1 AND pendingAction = 'moved' AND "
        "(isBodyLoaded = 1 OR userCategoryIDs <> '') AND "
        "accountID || '/' || movedToFolder = ?2 AND "
        "COALESCE(messageID, '') = ?3 AND fromAddress = ?4 AND subject = ?5 AND "
        "(movedToUID = ?6 OR (movedToUID IS NULL AND ?3 <> '' AND date = ?7 AND size = ?8)) "
        "ORDER BY movedToUID IS NULL, pendingSince DESC, seq DESC LIMIT 1",
        account_id, folder_id, message_id, summary.from.address, summary.subject, uid, date, size);
    if (!moved)
        return std::unexpected(StoreError(std::move(moved.error())));
    if (*moved || message_id.empty() || !size)
        return std::move(*moved);

    // A server row, or one kept after the server let it go from its folder (a finished move's
    // row, or one `keep_for_moved_copies` kept); never a local placeholder. A copy without a
    // body still holds the categories the user filed it in: messages of one date are few, where
    // one Message-ID may stand on every message of a careless mailer.
    static constexpr std::string_view common =
        "accountID = ?3 AND id <> ?4 AND (uid > 0 OR pendingAction = 'moved') AND size = ?5 "
        "AND fromAddress = ?6 AND subject = ?7 ORDER BY seq DESC LIMIT 1";
    static const std::string with_body = fmt::format(
        "SELECT id FROM message INDEXED BY message_bodyByMessageID WHERE messageID = ?1 AND "
        "date = ?2 AND isBodyLoaded = 1 AND {}",
        common);
    static const std::string filed = fmt::format(
        "SELECT id FROM message INDEXED BY message_date WHERE date = ?2 AND "
        "userCategoryIDs <> '' AND isBodyLoaded = 0 AND messageID = ?1 AND {}",
        common);
    for (const auto* sql : {&with_body, &filed}) {
        auto copy = db.query_optional<std::string>(*sql, message_id, date, account_id, new_id,
                                                   size, summary.from.address, summary.subject);
        if (!copy)
            return std::unexpected(StoreError(std::move(copy.error())));
        if (*copy)
            return std::move(*copy);
    }
    return std::optional<std::string>{};
}

StoreResult<IndexedTexts> indexed_texts(platform::Connection& db, std::string_view id)
{
    auto row = query_first_row(
        db, "SELECT bodyText, attachmentNames, attachmentText FROM message WHERE id = ?",
        [](const platform::Statement& st) -> platform::SqlResult<IndexedTexts> {
            auto body = st.get<std::optional<std::string>>(0);
            auto names = st.get<std::string>(1);
            auto text = st.get<std::string>(2);
            if (!body || !names || !text)
                return std::unexpected(!body ? body.error() : !names ? names.error() : text.error());
            return IndexedTexts{std::move(*body), std::move(*names), std::move(*text)};
        },
        id);
    if (!row)
        return std::unexpected(row.error());
    return row->value_or(IndexedTexts{});
}

StoreResult<void> copy_message_content(platform::Connection& db, std::string_view from,
                                       std::string_view to)
{
    // The columns the body's storing writes (the indexed texts aside), and what detection and the classifiers decided from it (they run once per message, keyed by its
    // Message-ID, and would not run again for the new row), with the user's answer to an
    // invitation it carries and the categories the user filed it in.
    static constexpr std::string_view columns =
        "bodyHTML, isBodyLoaded, bodyIncomplete, snippet, hasAttachments, "
        "signInCode, magicLink, calendarICS, categoryID, "
        "needsReply, urgency, isPhishing, phishingReasons, phishingImpersonating, isSpam, "
        "isColdOutreach, hasDeadline, isMeeting, decisionSource, decidedAt, expectsReply, "
        "expectsReplySource, inviteResponse, inviteReplyDraftID, inviteReplyStatus, hasVector, "
        "userCategoryIDs";
    static const std::string update = "UPDATE message SET (" + std::string(columns) +
                                      ") = (SELECT " + std::string(columns) +
                                      " FROM message WHERE id = ?1) WHERE id = ?2";
    if (auto copied = db.execute(update, from, to); !copied)
        return std::unexpected(StoreError(std::move(copied.error())));
    // Attachments are named after their message, as storing the body names them.
    if (auto copied = db.execute(
            "INSERT OR REPLACE INTO attachment (id, messageRowID, filename, mimeType, size, "
            "contentID, isInline, data, section, ocrText, ocrDone) SELECT ?2 || substr(id, "
            "length(?1) + 1), ?2, filename, mimeType, size, contentID, isInline, data, section, "
            "ocrText, ocrDone FROM attachment WHERE messageRowID = ?1 AND "
            "substr(id, 1, length(?1) + 1) = ?1 || '@'",
            from, to);
        !copied)
        return std::unexpected(StoreError(std::move(copied.error())));
    if (auto copied = db.execute("INSERT OR REPLACE INTO messageVector (messageRowID, vector) "
                                 "SELECT ?2, vector FROM messageVector WHERE messageRowID = ?1",
                                 from, to);
        !copied)
        return std::unexpected(StoreError(std::move(copied.error())));
    // What the server's search found in the message is found in it wherever it lies.
    if (auto copied = db.execute("INSERT OR IGNORE INTO serverSearchHit (\"query\", "
                                 "messageRowID, foundAt) SELECT \"query\", ?2, foundAt FROM "
                                 "serverSearchHit WHERE messageRowID = ?1",
                                 from, to);
        !copied)
        return std::unexpected(StoreError(std::move(copied.error())));
    return {};
}

StoreResult<void> move_to_local_uids(platform::Connection& db, std::string_view folder_id,
                                     std::span<const std::string> ids, bool record_renames)
{
    // The tables whose rows hang on a message by its id.
    static constexpr std::array<std::string_view, 5> children = {
        "messageReference", "attachment", "messageVector", "serverSearchHit", "correction"};
    if (ids.empty())
        return {};
    auto lowest = db.query_value<std::optional<std::int64_t>>(
        "SELECT MIN(uid) FROM message WHERE folderID = ? AND uid < 0", folder_id);
    if (!lowest)
        return std::unexpected(StoreError(lowest.error()));
    std::int64_t next = *lowest ? **lowest - 1 : -1;
    // The rows hanging on a message follow it within this transaction.
    if (auto deferred = db.execute("PRAGMA defer_foreign_keys = 1"); !deferred)
        return std::unexpected(StoreError(deferred.error()));
    for (const auto& old_id : ids) {
        const std::string new_id = fmt::format("{}#{}", folder_id, next);
        auto moved = db.execute("UPDATE message SET id = ?, uid = ? WHERE id = ?", new_id, next,
                                old_id);
        if (!moved)
            return std::unexpected(StoreError(moved.error()));
        for (auto table : children) {
            auto followed =
                db.execute(fmt::format("UPDATE {} SET messageRowID = ? WHERE messageRowID = ?",
                                       table),
                           new_id, old_id);
            if (!followed)
                return std::unexpected(StoreError(followed.error()));
        }
        // Attachments are named after their message; the server's message at the old uid
        // will name its own the same way.
        auto renamed = db.execute(
            "UPDATE attachment SET id = ?1 || substr(id, length(?2) + 1) WHERE messageRowID = ?1 "
            "AND substr(id, 1, length(?2)) = ?2",
            new_id, old_id);
        if (!renamed)
            return std::unexpected(StoreError(renamed.error()));
        if (record_renames) {
            auto recorded = db.execute(
                "INSERT OR REPLACE INTO messageRenamed (oldID, newID) VALUES (?, ?)", old_id,
                new_id);
            if (!recorded)
                return std::unexpected(StoreError(recorded.error()));
        }
        --next;
    }
    return {};
}

StoreResult<std::size_t> keep_for_moved_copies(platform::Connection& db,
                                               std::string_view folder_id,
                                               std::span<const std::int64_t> uids,
                                               std::int64_t now_ms)
{
    // Rows waiting for a change of the user's are the user's to settle, and undo rows stand
    // for messages the server holds elsewhere already; a folder numbered anew keeps those
    // apart before it comes here. A copy seen in its new folder first has taken what the row
    // held already, so nothing is kept for it.
    static constexpr std::string_view worth_keeping =
        "SELECT id FROM message WHERE folderID = ? AND uid > 0 AND "
        "COALESCE(messageID, '') <> '' AND size IS NOT NULL AND "
        "(isBodyLoaded = 1 OR userCategoryIDs <> '') AND "
        "(pendingAction IS NULL OR (pendingAction NOT IN ('moved', 'restore') AND "
        "movedToFolder IS NULL)) AND NOT EXISTS (SELECT 1 FROM message AS copy WHERE "
        "copy.messageID = message.messageID AND copy.accountID = message.accountID AND "
        "copy.size = message.size AND copy.folderID <> message.folderID AND copy.uid > 0 AND "
        "copy.pendingAction IS NULL AND copy.isBodyLoaded >= message.isBodyLoaded AND "
        "copy.userCategoryIDs = message.userCategoryIDs)";
    std::vector<std::string> ids;
    const platform::SqlValue folder{std::string(folder_id)};
    const auto collect = [&](const platform::Statement& row) -> StoreResult<void> {
        auto id = row.get<std::string>(0);
        if (!id)
            return std::unexpected(StoreError(id.error()));
        ids.push_back(std::move(*id));
        return {};
    };
    if (uids.empty()) {
        auto all = query_column<std::string>(db, worth_keeping, folder_id);
        if (!all)
            return std::unexpected(all.error());
        ids = std::move(*all);
    } else {
        static const std::string in_uids = std::string(worth_keeping) + " AND uid IN ({})";
        auto listed = query_in_chunks<std::int64_t>(
            db, true, [](std::size_t n) { return chunk_sql(in_uids, n); },
            std::span(&folder, 1), uids, {}, collect);
        if (!listed)
            return std::unexpected(listed.error());
    }
    if (ids.empty())
        return std::size_t{0};
    // Nothing waits on a kept row any more: no change goes to the server from it, the rules
    // and the announcement of new mail pass it by.
    for (const auto* sql :
         {"DELETE FROM newMailWaiting WHERE messageRowID IN ({})",
          "UPDATE message SET pendingAction = 'moved', pendingSince = ?, movedToFolder = NULL, "
          "movedToUID = NULL, hasPendingFlags = 0 WHERE id IN ({})"}) {
        const bool stamped = std::string_view(sql).starts_with("UPDATE");
        const platform::SqlValue stamp{now_ms};
        auto done = execute_in_chunks<std::string>(
            db, sql, stamped ? std::span(&stamp, 1) : std::span<const platform::SqlValue>(),
            std::span<const std::string>(ids));
        if (!done)
            return std::unexpected(done.error());
    }
    // No undo the user started leads here: the message left the folder on the server.
    if (auto moved = move_to_local_uids(db, folder_id, ids, false); !moved)
        return std::unexpected(moved.error());
    return ids.size();
}

} // namespace wh::store
