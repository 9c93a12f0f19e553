#include "store/carried_content.hpp"

#include "store/rows.hpp"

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
        "isBodyLoaded = 1 AND accountID || '/' || movedToFolder = ?2 AND "
        "COALESCE(messageID, '') = ?3 AND fromAddress = ?4 AND subject = ?5 AND "
        "(movedToUID = ?6 OR (movedToUID IS NULL AND ?3 <> '' AND date = ?7 AND size = ?8)) "
        "ORDER BY movedToUID IS NULL, pendingSince DESC, seq DESC LIMIT 1",
        account_id, folder_id, message_id, summary.from.address, summary.subject, uid, date, size);
    if (!moved)
        return std::unexpected(StoreError(std::move(moved.error())));
    if (*moved || message_id.empty() || !size)
        return std::move(*moved);

    auto copy = db.query_optional<std::string>(
        "SELECT id FROM message INDEXED BY message_bodyByMessageID WHERE messageID = ?1 AND "
        "date = ?2 AND isBodyLoaded = 1 AND accountID = ?3 AND id <> ?4 AND uid > 0 AND "
        "size = ?5 AND fromAddress = ?6 AND subject = ?7 ORDER BY seq DESC LIMIT 1",
        message_id, date, account_id, new_id, size, summary.from.address, summary.subject);
    if (!copy)
        return std::unexpected(StoreError(std::move(copy.error())));
    return std::move(*copy);
}

StoreResult<void> copy_message_content(platform::Connection& db, std::string_view from,
                                       std::string_view to)
{
    // The columns the body's storing writes, the text read from its attachments, and what
    // detection and the classifiers decided from it (they run once per message, keyed by its
    // Message-ID, and would not run again for the new row), with the user's answer to an
    // invitation it carries and the categories the user filed it in.
    static constexpr std::string_view columns =
        "bodyText, bodyHTML, isBodyLoaded, bodyIncomplete, snippet, hasAttachments, "
        "attachmentNames, attachmentText, signInCode, magicLink, calendarICS, categoryID, "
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

} // namespace wh::store
