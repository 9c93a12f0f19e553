/*
 * Picks the messages that still need detection, reads back detected items and calendar additions,
 * and stores the user's answers to invites. Both selection queries yield only row ids, which pass
 * through `load_candidates` to `messages_with_folder_roles`, where the messages are loaded and
 * copies of one message are merged. Detection results belong to an account plus a source id, not
 * to a message row, so the SQL and the C++ must derive that id alike. The reads run on a
 * connection the caller supplies. `set_invite_response` and `replace_invite_response` open their
 * own write transaction, so they must not be called from inside another one: the writer mutex is
 * not recursive.
 */
#include "store/detection_queries.hpp"

#include "store/chunks.hpp"
#include "store/folders.hpp"
#include "store/rows.hpp"
#include "store/statements.hpp"

#include <unordered_map>

namespace wh::store {

namespace {

using platform::Connection;

// The C++ counterpart of `coalesce(message.messageID, message.id)` in the queries below. If the
// two differed, copies would be merged under another key than the one detections are looked up by.
// The returned reference points into `message` and must not outlive it.
const std::string& source_id(const StoredMessage& message)
{
    return message.messageID ? *message.messageID : message.id;
}

// Reads the candidate ids of one detection query, drops the excluded ones keeping the order,
// and loads the rest.
template <class... Args>
StoreResult<std::vector<DetectionCandidate>>
load_candidates(Connection& db, std::string_view sql, const std::set<std::string>& excluded,
                std::size_t at_most, const Args&... args)
{
    // The query's LIMIT has already been applied here, before exclusions and merging. With a row
    // limit of 100 and 30 of those ids excluded, at most 70 candidates remain, even if older
    // messages would qualify.
    auto ids = query_column<std::string>(db, sql, args...);
    if (!ids)
        return std::unexpected(ids.error());
    // Exclusion goes by row id, so another copy of an excluded message, with a row id of its own,
    // stays a candidate.
    std::erase_if(*ids, [&](const std::string& id) { return excluded.contains(id); });
    return messages_with_folder_roles(db, *ids, at_most);
}

} // namespace

std::string_view invite_reply_status_text(InviteReplyStatus status)
{
    switch (status) {
    case InviteReplyStatus::sending:
        return "sending";
    case InviteReplyStatus::sent:
        return "sent";
    case InviteReplyStatus::failed:
        return "failed";
    case InviteReplyStatus::notRequested:
        return "notRequested";
    }
    // Reached only for a value outside the enumerators; the switch has no default, so compilers
    // can warn when a new enumerator is not handled.
    return "failed";
}

std::string_view stored_invite_answer_text(core::InviteAnswer answer)
{
    switch (answer) {
    case core::InviteAnswer::accepted:
        return "ACCEPTED";
    case core::InviteAnswer::tentative:
        return "TENTATIVE";
    case core::InviteAnswer::declined:
        return "DECLINED";
    }
    return "DECLINED";
}

// A detection counts as done only if its version is at least `detector_version`: with 5 passed in,
// a message last examined by version 4 is selected again, one examined by version 5 is not. A
// folder whose role is NULL fails the IN test, so its messages are left out. INDEXED BY makes the
// statement fail if that index is missing or unusable, so the index and the WHERE clause must
// change together.
StoreResult<std::vector<DetectionCandidate>>
messages_needing_detection(Connection& db, core::Timestamp since, std::int64_t detector_version,
                           std::int64_t row_limit, const std::set<std::string>& excluded,
                           std::size_t at_most)
{
    // The partial index keeps the scan on messages whose body is loaded, newest first.
    return load_candidates(
        db,
        "SELECT message.id FROM message INDEXED BY message_bodyLoaded JOIN folder ON folder.id = "
        "message.folderID\n"
        "    WHERE message.isBodyLoaded = 1 AND message.date >= ? AND message.pendingAction IS "
        "NULL\n"
        "    AND folder.role IN ('inbox', 'archive', 'other')\n"
        "    AND NOT EXISTS (SELECT 1 FROM detection WHERE detection.accountID = "
        "message.accountID\n"
        "    AND detection.messageID = coalesce(message.messageID, message.id) AND "
        "detection.version >= ?)\n"
        "    ORDER BY message.date DESC LIMIT ?",
        excluded, at_most, timestamp_to_millis(since), detector_version, row_limit);
}

// Starts from the detections flagged `needsModel`, whatever their version. One such row can match
// several copies of a message, and each copy uses up part of `row_limit` before they are merged.
StoreResult<std::vector<DetectionCandidate>>
messages_needing_model_detection(Connection& db, core::Timestamp since, std::int64_t row_limit,
                                 const std::set<std::string>& excluded, std::size_t at_most)
{
    return load_candidates(db,
                           "SELECT message.id FROM detection\n"
                           "    JOIN message ON message.accountID = detection.accountID\n"
                           "    AND coalesce(message.messageID, message.id) = detection.messageID\n"
                           "    JOIN folder ON folder.id = message.folderID\n"
                           "    WHERE detection.needsModel = 1 AND message.date >= ? AND "
                           "message.pendingAction IS NULL\n"
                           "    AND folder.role IN ('inbox', 'archive', 'other')\n"
                           "    ORDER BY message.date DESC LIMIT ?",
                           excluded, at_most, timestamp_to_millis(since), row_limit);
}

// Works in two passes, because rows of an IN query come back in no promised order: the first loads
// the rows into a map by id, the second walks `ids` to restore the caller's order. Ids without a
// message or folder row are skipped silently.
StoreResult<std::vector<DetectionCandidate>>
messages_with_folder_roles(Connection& db, std::span<const std::string> ids, std::size_t at_most)
{
    std::vector<DetectionCandidate> result;
    // The zero test is needed: the loop below compares the size only after adding an entry, so a
    // limit of 0 would never match and everything would be returned.
    if (at_most == 0 || ids.empty())
        return result;
    const std::string& columns = cached_message_column_list(true);
    std::unordered_map<std::string, DetectionCandidate> by_id;
    std::optional<MessageColumns> located;
    // Looked up on the first row and reused for the rest; this holds across chunks because only
    // the number of placeholders differs between their statements.
    std::optional<int> role_column;
    auto read = query_in_chunks<std::string>(
        db, true,
        [&](std::size_t n) {
            return "SELECT " + columns +
                   ", folder.role AS folderRole FROM message JOIN folder ON folder.id = "
                   "message.folderID\n    WHERE message.id IN (" +
                   placeholders(n) + ")";
        },
        {}, ids, {},
        [&](const platform::Statement& row) -> StoreResult<void> {
            if (!role_column) {
                auto index = RowReader(row).index("folderRole");
                if (!index)
                    return std::unexpected(index.error());
                role_column = *index;
            }
            auto message = read_message_row(row, located);
            if (!message)
                return std::unexpected(message.error());
            auto role_text = from_sql(row.get<std::optional<std::string>>(*role_column));
            if (!role_text)
                return std::unexpected(role_text.error());
            DetectionCandidate candidate{std::move(*message), std::nullopt};
            // A NULL or unrecognised role leaves `folderRole` unset, and the message is still
            // kept.
            if (*role_text) {
                if (auto role = parse_folder_role(**role_text))
                    candidate.folderRole = *role;
            }
            // Copied out first, since the candidate holding the id is moved in the next call.
            std::string id = candidate.message.id;
            by_id.insert_or_assign(std::move(id), std::move(candidate));
            return {};
        });
    if (!read)
        return std::unexpected(read.error());

    // Several copies of one message (inbox and archive, say): the first in the given order,
    // the newest, is the one examined.
    std::set<MessageSourceKey> seen;
    for (const auto& id : ids) {
        auto found = by_id.find(id);
        if (found == by_id.end())
            continue;
        const auto& message = found->second.message;
        // The account is part of the key, so the same message in two accounts gives two
        // candidates. For ids a, b, c where a and b are copies within one account, a limit of 2
        // returns a and c.
        if (!seen.emplace(message.accountID, source_id(message)).second)
            continue;
        result.push_back(std::move(found->second));
        // Erasing the moved-from entry means an id repeated in `ids` finds nothing the second
        // time.
        by_id.erase(found);
        if (result.size() == at_most)
            break;
    }
    return result;
}

// The few messages' sources first, through their own index, whatever the planner's statistics
// say: read from the items' side, every detected item there is was tested against the list.
std::string detected_items_statement(std::size_t n)
{
    return "SELECT s.accountID, s.messageID, i.payload FROM detectedItemSource s INDEXED BY "
           "detectedItemSource_messageID CROSS JOIN detectedItem i ON i.id = s.itemID\n    WHERE "
           "s.messageID IN (" +
           placeholders(n) + ") AND i.cancelled = 0 AND i.dismissedAt IS NULL ORDER BY i.startsAt";
}

// Messages without a readable, active item have no entry in the map. Each source id falls into a
// single chunk, so the query's ordering by `startsAt` also holds within each message's list.
StoreResult<std::map<MessageSourceKey, std::vector<core::DetectedItem>>>
detected_items_for_messages(Connection& db, std::span<const std::string> source_ids,
                            const std::set<std::string>& account_ids)
{
    std::map<MessageSourceKey, std::vector<core::DetectedItem>> items;
    if (account_ids.empty())
        return items;
    // A source id asked twice in different chunks would list its items twice.
    const std::set<std::string> unique(source_ids.begin(), source_ids.end());
    const std::vector<std::string> wanted(unique.begin(), unique.end());
    auto read = query_in_chunks<std::string>(
        db, true, detected_items_statement, {}, std::span<const std::string>(wanted), {},
        [&](const platform::Statement& row) -> StoreResult<void> {
            auto account = from_sql(row.get<std::string>(0));
            if (!account)
                return std::unexpected(account.error());
            // The query matches on the message id alone, which several accounts can share, so rows
            // of accounts not asked for are dropped here.
            if (!account_ids.contains(*account))
                return {};
            auto message = from_sql(row.get<std::string>(1));
            auto payload = from_sql(row.get<std::string>(2));
            if (!message)
                return std::unexpected(message.error());
            if (!payload)
                return std::unexpected(payload.error());
            auto item = core::deserialize_detected_item(*payload);
            if (!item)
                return {}; // one unreadable item never hides the others
            items[{std::move(*account), std::move(*message)}].push_back(std::move(*item));
            return {};
        });
    if (!read)
        return std::unexpected(read.error());
    return items;
}

// Keys that were never added are absent from the map. Unlike an unreadable detected item above, a
// stored time that cannot be converted fails the whole call.
StoreResult<std::map<std::string, core::Timestamp>>
calendar_additions_for_keys(Connection& db, std::span<const std::string> keys)
{
    std::map<std::string, core::Timestamp> added;
    auto read = query_in_chunks<std::string>(
        db, true,
        [](std::size_t n) {
            return "SELECT \"key\", addedAt FROM addedToCalendar WHERE \"key\" IN (" +
                   placeholders(n) + ")";
        },
        {}, keys, {},
        [&](const platform::Statement& row) -> StoreResult<void> {
            auto key = from_sql(row.get<std::string>(0));
            auto at = from_sql(row.get<std::int64_t>(1));
            if (!key)
                return std::unexpected(key.error());
            if (!at)
                return std::unexpected(at.error());
            auto instant = millis_to_timestamp(*at);
            if (!instant)
                return std::unexpected(instant.error());
            added.insert_or_assign(std::move(*key), *instant);
            return {};
        });
    if (!read)
        return std::unexpected(read.error());
    return added;
}

namespace {

StoreResult<void> write_invite_response(Connection& db, const std::string& message_id,
                                        core::InviteAnswer answer, InviteReplyStatus status,
                                        const std::optional<std::string>& reply_draft_id)
{
    return execute_statement(db,
                             "UPDATE message SET inviteResponse = ?, inviteReplyStatus = ?, "
                             "inviteReplyDraftID = ? WHERE id = ?",
                             stored_invite_answer_text(answer), invite_reply_status_text(status),
                             reply_draft_id, message_id);
}

} // namespace

// Leaves a reply draft linked by an earlier answer in place; `replace_invite_response` is the
// variant that removes it.
StoreResult<void> set_invite_response(const MailStore& store, const std::string& message_id,
                                      core::InviteAnswer answer, InviteReplyStatus status,
                                      const std::optional<std::string>& reply_draft_id)
{
    return store.write_transaction([&](Connection& db) {
        return write_invite_response(db, message_id, answer, status, reply_draft_id);
    });
}

// Returns true only if the earlier answer's reply draft was deleted. False is still a successful
// result, so the new answer is committed either way, while an error undoes both the update and the
// deletion.
StoreResult<bool> replace_invite_response(const MailStore& store, const std::string& message_id,
                                          core::InviteAnswer answer, InviteReplyStatus status,
                                          const std::optional<std::string>& reply_draft_id)
{
    return store.write_transaction([&](Connection& db) -> StoreResult<bool> {
        // Must run before the update, which overwrites the link to the earlier draft.
        auto earlier = query_column<std::optional<std::string>>(
            db, "SELECT inviteReplyDraftID FROM message WHERE id = ?", message_id);
        if (!earlier)
            return std::unexpected(earlier.error());
        if (auto written = write_invite_response(db, message_id, answer, status, reply_draft_id);
            !written)
            return std::unexpected(written.error());
        // Nothing to delete if the message does not exist, had no draft, or keeps the same one.
        // Going from draft d1 to d2 continues to the deletion of d1; going from d1 to d1 stops
        // here, or the draft just linked would be lost.
        if (earlier->empty() || !earlier->front() || earlier->front() == reply_draft_id)
            return false;
        // The state test keeps a draft that is neither queued nor failed, and the result is then
        // false.
        if (auto gone = execute_statement(
                db, "DELETE FROM draft WHERE id = ? AND state IN ('queued', 'failed')",
                *earlier->front());
            !gone)
            return std::unexpected(gone.error());
        // Must directly follow the DELETE, because a later writing statement would replace the
        // count.
        return db.changes() > 0;
    });
}

// Several messages can name the same draft, so DISTINCT lists each account once; the result is
// empty if none does.
StoreResult<std::vector<std::string>> accounts_of_invite_reply_draft(Connection& db,
                                                                     const std::string& draft_id)
{
    return query_column<std::string>(
        db, "SELECT DISTINCT accountID FROM message WHERE inviteReplyDraftID = ?", draft_id);
}

} // namespace wh::store
