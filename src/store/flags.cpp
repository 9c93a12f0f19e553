#include "store/flags.hpp"

#include "store/chunks.hpp"
#include "store/message_list.hpp"

#include <fmt/format.h>
#include <set>

namespace wh::store {

std::string moved_copy_sql(std::string_view row)
{
    // A finished move without a destination is a row kept only for a copy elsewhere to take
    // its content from: the server no longer holds the message there.
    return fmt::format("(SELECT copy.id FROM message AS copy WHERE copy.folderID = {0}.accountID "
                       "|| '/' || {0}.movedToFolder AND (copy.uid = {0}.movedToUID OR "
                       "({0}.movedToUID IS NULL AND copy.messageID = {0}.messageID)) AND "
                       "(copy.pendingAction IS NOT 'moved' OR copy.movedToFolder IS NOT NULL) "
                       "ORDER BY copy.uid LIMIT 1)",
                       row);
}

using platform::Connection;
using platform::Statement;

StoreResult<std::vector<StoredMessage>>
select_due_pending_actions(Connection& db, std::string_view account_id, core::Timestamp cutoff)
{
    static const std::string sql =
        "SELECT " + cached_message_column_list(false) +
        "\nFROM message WHERE accountID = ? AND (uid > 0 OR pendingAction = 'restore' OR "
        "movedToFolder IS NOT NULL)"
        "\nAND pendingAction IS NOT NULL"
        "\nAND pendingAction != ? AND (pendingAction IN ('purge', 'restore') OR pendingSince <= ?)"
        "\nORDER BY pendingSince, seq";
    auto st = db.prepare_cached(sql);
    if (!st)
        return std::unexpected(StoreError(st.error()));
    if (auto b = st->bind_all(account_id, pending_action::moved, timestamp_to_millis(cutoff)); !b)
        return std::unexpected(StoreError(b.error()));
    return read_message_rows(*st);
}

StoreResult<UndoneActions> undo_pending_actions(const MailStore& store,
                                                std::span<const std::string> message_ids,
                                                core::Timestamp now)
{
    if (message_ids.empty())
        return UndoneActions{};
    return store.write_transaction([&](Connection& db) -> StoreResult<UndoneActions> {
        // A row moved to a local id since (its folder was numbered anew) is found by its old
        // one, unless the message now there has a change of its own to undo.
        std::vector<std::string> current;
        current.reserve(message_ids.size());
        for (const auto& id : message_ids) {
            auto now_named = db.query_value<std::string>(
                "SELECT COALESCE((SELECT newID FROM messageRenamed WHERE oldID = ?1 AND NOT "
                "EXISTS (SELECT 1 FROM message WHERE id = ?1 AND pendingAction IS NOT NULL)), ?1)",
                id);
            if (!now_named)
                return std::unexpected(StoreError(now_named.error()));
            current.push_back(std::move(*now_named));
        }
        const std::span<const std::string> ids = current;
        struct Row {
            std::string id;
            std::string account;
            std::optional<std::string> action;
            bool home = false; // moved back into its own folder by an undo already
            // For a finished move, the row of the message where the server put it, when stored,
            // and the change waiting on that row.
            std::optional<std::string> copy;
            std::optional<std::string> copy_action;
            bool copy_moved_on = false; // the server moved the copy on, elsewhere than back
            // A waiting move on from where the server put the message (`movedToFolder`).
            bool held = false;
        };
        std::set<std::string> restoring;
        std::size_t kept = 0;
        for (std::size_t start = 0; start < ids.size(); start += max_in_list) {
            auto chunk =
                ids.subspan(start, std::min(max_in_list, ids.size() - start));
            std::vector<Row> rows;
            auto found = query_in_chunks<std::string>(
                db, false,
                [](std::size_t n) {
                    static const std::string sql = fmt::format(
                        "SELECT m.id, m.accountID, m.pendingAction, m.movedToFolder IS "
                        "(SELECT name FROM folder WHERE folder.id = m.folderID), c.id, "
                        "c.pendingAction, c.pendingAction = 'moved' AND c.movedToFolder IS NOT "
                        "(SELECT name FROM folder WHERE folder.id = c.folderID), "
                        "m.movedToFolder IS NOT NULL FROM message AS m LEFT JOIN message AS c "
                        "ON m.pendingAction = 'moved' AND c.id = {} WHERE m.id IN ({{}})",
                        moved_copy_sql("m"));
                    return chunk_sql(sql, n);
                },
                {}, chunk, {},
                [&](const Statement& row) -> StoreResult<void> {
                    auto id = row.get<std::string>(0);
                    auto account = row.get<std::string>(1);
                    auto action = row.get<std::optional<std::string>>(2);
                    auto home = row.get<bool>(3);
                    auto copy = row.get<std::optional<std::string>>(4);
                    auto copy_action = row.get<std::optional<std::string>>(5);
                    auto moved_on = row.get<std::optional<bool>>(6);
                    auto held = row.get<bool>(7);
                    if (!id || !account || !action || !home) {
                        return std::unexpected(StoreError(!id        ? id.error()
                                                          : !account ? account.error()
                                                          : !action  ? action.error()
                                                                     : home.error()));
                    }
                    if (!copy || !copy_action || !moved_on || !held)
                        return std::unexpected(StoreError(!copy          ? copy.error()
                                                          : !copy_action ? copy_action.error()
                                                          : !moved_on    ? moved_on.error()
                                                                         : held.error()));
                    rows.push_back({std::move(*id), std::move(*account), std::move(*action), *home,
                                    std::move(*copy), std::move(*copy_action),
                                    moved_on->value_or(false), *held});
                    return {};
                });
            if (!found)
                return std::unexpected(found.error());
            // The rows are changed once the chunk's select has finished with its statement.
            for (const auto& row : rows) {
                // Its move was undone already: the message is back where it came from.
                if (row.home && row.action == pending_action::moved)
                    continue;
                // The user moved the message on from where the server put it, and the server
                // has done so: that move is its own to undo.
                if (row.action == pending_action::moved && row.copy_moved_on)
                    continue;
                ++kept;
                // A row undone already waits for the worker to move it back from where the
                // server put it; clearing that would leave the message there for good.
                if (!row.action || *row.action == pending_action::restore)
                    continue;
                StoreResult<std::int64_t> done{0};
                // A move on from where the server put the message: clearing it would show the
                // message where the server no longer holds it; it goes back from there.
                if (*row.action == pending_action::moved || row.held) {
                    // A change still waiting on the message where the server put it would take
                    // the same message somewhere else: the move back is what the user asked
                    // for last.
                    if (row.copy && row.copy_action &&
                        *row.copy_action != pending_action::restore &&
                        *row.copy_action != pending_action::moved) {
                        auto called_off = from_sql(
                            db.execute("UPDATE message SET pendingAction = NULL, pendingSince = "
                                       "NULL WHERE id = ?",
                                       *row.copy));
                        if (!called_off)
                            return std::unexpected(called_off.error());
                    }
                    done = from_sql(db.execute("UPDATE message SET pendingAction = 'restore', "
                                               "pendingSince = ? WHERE id = ?",
                                               timestamp_to_millis(now), row.id));
                    restoring.insert(row.account);
                } else {
                    done = from_sql(db.execute("UPDATE message SET pendingAction = NULL, "
                                               "pendingSince = NULL WHERE id = ?",
                                               row.id));
                }
                if (!done)
                    return std::unexpected(done.error());
            }
        }
        return UndoneActions{std::vector<std::string>(restoring.begin(), restoring.end()), kept};
    });
}

StoreResult<std::optional<FolderRole>> thread_folder_role(Connection& db,
                                                          std::string_view thread_id)
{
    auto role = db.query_optional<std::string>(
        "SELECT folder.role FROM message JOIN folder ON folder.id = message.folderID"
        "\nWHERE message.threadID = ? AND folder.role NOT IN ('sent', 'drafts')"
        "\nAND (message.pendingAction IS NULL OR message.pendingAction = 'restore')"
        "\nORDER BY message.date DESC LIMIT 1",
        thread_id);
    if (!role)
        return std::unexpected(StoreError(role.error()));
    if (!*role)
        return std::optional<FolderRole>{};
    auto parsed = parse_folder_role(**role);
    if (!parsed)
        return std::unexpected(parsed.error());
    return std::optional<FolderRole>{*parsed};
}

StoreResult<void> set_thread_muted(const MailStore& store, bool muted,
                                   std::span<const std::string> thread_ids)
{
    return store.write_transaction([&](Connection& db) -> StoreResult<void> {
        for (const auto& thread : thread_ids) {
            auto done = db.execute("INSERT INTO threadState (threadID, muted) VALUES (?, ?)"
                                   "\nON CONFLICT(threadID) DO UPDATE SET muted = excluded.muted",
                                   thread, muted);
            if (!done)
                return std::unexpected(StoreError(done.error()));
        }
        return {};
    });
}

StoreResult<bool> wake_due_snoozes(const MailStore& store, core::Timestamp now)
{
    const std::int64_t at = timestamp_to_millis(now);
    return store.write_transaction([&](Connection& db) -> StoreResult<bool> {
        auto woken = from_sql(db.execute("UPDATE threadState SET snoozedUntil = NULL, "
                                         "resurfacedAt = ? WHERE snoozedUntil <= ?",
                                         at, at));
        if (!woken)
            return std::unexpected(woken.error());
        return *woken > 0;
    });
}

} // namespace wh::store
