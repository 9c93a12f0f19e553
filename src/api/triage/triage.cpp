#include "api/triage/triage.hpp"

#include "api/commands/run.hpp"
#include "api/state/command_helpers.hpp"
#include "api/triage/notify.hpp"
#include "store/accounts.hpp"
#include "store/bodies.hpp"
#include "store/chunks.hpp"
#include "store/flags.hpp"
#include "store/folder_state.hpp"
#include "store/threads.hpp"
#include "sync/engine.hpp"
#include "sync/replay.hpp"
#include "sync/sync_error.hpp"
#include "sync/worker.hpp"
#include "sync/worker_state.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <set>
#include <utility>
#include <variant>

namespace wh::api {

namespace {

using platform::Connection;
using platform::SqlValue;
using platform::Statement;
using store::StoreError;
using store::StoreResult;

namespace d = args::destination;

// What a destination writes and how its notice reads.
struct MoveTarget {
    std::string pending_action;
    std::optional<std::string_view> role; // none: compared by folder id
    std::string folder_id;
    std::string_view kind;
    std::string_view one;
    std::string_view many; // "{}" stands for the number
};

MoveTarget move_target(const args::Destination& to)
{
    return std::visit(
        [](const auto& dest) -> MoveTarget {
            using T = std::decay_t<decltype(dest)>;
            if constexpr (std::is_same_v<T, d::Archive>)
                return {"archive",
                        "archive",
                        {},
                        "archive",
                        "Archived 1 conversation",
                        "Archived {} conversations"};
            else if constexpr (std::is_same_v<T, d::Trash>)
                return {"trash",
                        "trash",
                        {},
                        "trash",
                        "Moved 1 conversation to Trash",
                        "Moved {} conversations to Trash"};
            else if constexpr (std::is_same_v<T, d::Inbox>)
                return {"inbox",
                        "inbox",
                        {},
                        "inbox",
                        "Moved 1 conversation to Inbox",
                        "Moved {} conversations to Inbox"};
            else if constexpr (std::is_same_v<T, d::Junk>)
                return {"junk",
                        "junk",
                        {},
                        "junk",
                        "Moved 1 conversation to Junk",
                        "Moved {} conversations to Junk"};
            else
                return {std::string(store::pending_action::folder_prefix) + dest.id,
                        std::nullopt,
                        dest.id,
                        "folder",
                        "Moved 1 conversation",
                        "Moved {} conversations"};
        },
        to);
}

std::uint32_t saturating_count(std::size_t n)
{
    return static_cast<std::uint32_t>(
        std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

std::string described(std::string_view one, std::string_view many, std::uint32_t count)
{
    return count == 1 ? std::string(one) : fmt::format(fmt::runtime(many), count);
}

// Which of a conversation's messages a move takes: those with no change waiting, and those the
// user took back after the server had moved them, with the folder the server holds them in
// ("restore" rows); followed by the condition of the view it is made from.
std::string move_rows_sql()
{
    return fmt::format("SELECT message.id, message.folderID, folder.role, "
                       "message.pendingAction IS NOT NULL, moved.id, moved.role, {} FROM message "
                       "JOIN folder ON folder.id = message.folderID "
                       "LEFT JOIN folder AS moved ON message.pendingAction IS NOT NULL AND "
                       "moved.id = message.accountID || '/' || message.movedToFolder "
                       "WHERE message.threadID IN ({{}}) AND (message.pendingAction IS NULL OR "
                       "message.pendingAction = 'restore') AND ",
                       store::moved_copy_sql("message"));
}
constexpr std::string_view move_rows_order = " ORDER BY message.date, message.rowid";
constexpr std::string_view drafts_condition = "folder.role = 'drafts'";
constexpr std::string_view sent_condition = "folder.role = 'sent'";
constexpr std::string_view other_condition = "folder.role NOT IN ('sent', 'drafts')";

// The role of the view the user moves from, when it picks sent mail or drafts.
StoreResult<std::optional<store::FolderRole>> source_role(const store::MailStore& db,
                                                          const std::optional<args::Mailbox>& from)
{
    if (!from)
        return std::nullopt;
    if (std::holds_alternative<args::mailbox::Sent>(*from))
        return store::FolderRole::sent;
    if (std::holds_alternative<args::mailbox::Drafts>(*from))
        return store::FolderRole::drafts;
    if (const auto* folder = std::get_if<args::mailbox::Folder>(&*from)) {
        auto row = store::get_folder(db, folder->id);
        if (!row)
            return std::unexpected(std::move(row.error()));
        if (!*row)
            return std::nullopt;
        return (*row)->role;
    }
    return std::nullopt;
}

// The account of a message id: the text before the first "/".
std::string account_of_message(std::string_view message_id)
{
    return std::string(message_id.substr(0, message_id.find('/')));
}

// Marks the moves of the conversations `given` names, and counts those conversations. A list
// shown before a merge names conversations that are now part of others: the move takes the
// conversations they are part of, looked up in the same transaction, so that a merge made
// meanwhile cannot leave the move looking for the absorbed id.
StoreResult<std::vector<std::string>> mark_moves(const store::MailStore& db,
                                                 std::span<const std::string> given,
                                                 std::string_view sql, const MoveTarget& target,
                                                 const std::optional<std::string>& folder_account,
                                                 std::int64_t now, bool& crosses_accounts,
                                                 std::size_t& conversations)
{
    return db.write_transaction([&](Connection& c) -> StoreResult<std::vector<std::string>> {
        auto current = store::current_threads(c, given);
        if (!current)
            return std::unexpected(std::move(current.error()));
        conversations = current->size();
        const std::span<const std::string> thread_ids = *current;
        struct Row {
            std::string id, folder, role;
            bool restoring = false;
            // Where the server holds a message being moved back: folder id and role, and the
            // row of the message there when it is stored.
            std::optional<std::string> moved_folder, moved_role, copy;
        };
        std::vector<Row> rows;
        auto read = store::query_in_chunks<std::string>(
            c, false, [&](std::size_t n) { return store::chunk_sql(sql, n); }, {}, thread_ids, {},
            [&](const Statement& st) -> StoreResult<void> {
                auto id = st.get<std::string>(0);
                auto folder = st.get<std::string>(1);
                auto role = st.get<std::string>(2);
                auto restoring = st.get<bool>(3);
                auto moved_folder = st.get<std::optional<std::string>>(4);
                auto moved_role = st.get<std::optional<std::string>>(5);
                auto copy = st.get<std::optional<std::string>>(6);
                if (!id || !folder || !role || !restoring || !moved_folder || !moved_role ||
                    !copy)
                    return std::unexpected(StoreError(!id             ? id.error()
                                                      : !folder       ? folder.error()
                                                      : !role         ? role.error()
                                                      : !restoring    ? restoring.error()
                                                      : !moved_folder ? moved_folder.error()
                                                      : !moved_role   ? moved_role.error()
                                                                      : copy.error()));
                rows.push_back({std::move(*id), std::move(*folder), std::move(*role), *restoring,
                                std::move(*moved_folder), std::move(*moved_role),
                                std::move(*copy)});
                return {};
            });
        if (!read)
            return std::unexpected(std::move(read.error()));
        std::vector<std::string> marked;
        // A server moves mail only between the folders of one account: such a move is refused
        // whole, before anything is marked.
        if (folder_account)
            for (const auto& row : rows)
                if (row.folder != target.folder_id && account_of_message(row.id) != *folder_account) {
                    crosses_accounts = true;
                    return marked;
                }
        // Whether the move takes the row away from the folder it is shown in.
        const auto goes_from = [&](const Row& row) {
            return !(target.role ? row.role == *target.role : row.folder == target.folder_id);
        };
        const auto goes = [&](const Row& row) { return !row.restoring && goes_from(row); };
        std::set<std::string> going;
        for (const auto& row : rows)
            if (goes(row))
                going.insert(row.id);
        for (auto& row : rows) {
            if (row.restoring) {
                // Moved again to where the server holds it: the move back is called off, and
                // undoing this move asks for it again. Anywhere else, its copy where the server
                // holds it is the row that moves on, so the move back is called off as well:
                // carried out first, it would take the message back and drop that move. While
                // that copy is not stored yet, the row itself takes the move and goes on from
                // where the server holds the message; moved to where it is shown, it simply
                // goes back.
                const bool held_there =
                    row.moved_folder && (target.role ? row.moved_role == *target.role
                                                     : *row.moved_folder == target.folder_id);
                const bool copy_goes = row.copy && going.contains(*row.copy);
                const bool moves_on =
                    !held_there && !row.copy && row.moved_folder && goes_from(row);
                if (!held_there && !copy_goes && !moves_on)
                    continue;
                auto kept = c.execute("UPDATE message SET pendingAction = ?, pendingSince = ? "
                                      "WHERE id = ? AND pendingAction = 'restore'",
                                      moves_on ? target.pending_action
                                               : std::string(store::pending_action::moved),
                                      now, row.id);
                if (!kept)
                    return std::unexpected(StoreError(std::move(kept.error())));
                marked.push_back(std::move(row.id));
                continue;
            }
            if (!goes(row))
                continue;
            auto set = c.execute("UPDATE message SET pendingAction = ?, pendingSince = ? "
                                 "WHERE id = ?",
                                 target.pending_action, now, row.id);
            if (!set)
                return std::unexpected(StoreError(std::move(set.error())));
            marked.push_back(std::move(row.id));
        }
        return marked;
    });
}

ApiError sync_failure(const sync::SyncError& error)
{
    return ApiError(sync::fmt_sync_error(error));
}

} // namespace

BodyResult<args::UndoToken> triage_move(AppState& state, args::MoveArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    const auto& db = *(*mail)->store;

    auto from_role = source_role(db, request.from);
    if (!from_role)
        co_return std::unexpected(database_read_error(from_role.error()));

    const MoveTarget target = move_target(request.to);
    // The destination's name is read before anything is marked, so that a move whose rows are
    // committed always answers with its undo token.
    std::optional<std::string> folder_name;
    std::optional<std::string> folder_account;
    if (!target.role) {
        auto folder = store::get_folder(db, target.folder_id);
        if (!folder)
            co_return std::unexpected(database_read_error(folder.error()));
        // Mail marked for a folder that is gone would wait, hidden, for a move that can never
        // happen.
        if (!*folder)
            co_return std::unexpected(ApiError(std::string(folder_gone_sentence)));
        folder_name = (*folder)->name;
        folder_account = (*folder)->accountID;
    }

    const std::string_view condition = *from_role == store::FolderRole::drafts ? drafts_condition
                                       : *from_role == store::FolderRole::sent ? sent_condition
                                                                               : other_condition;
    const std::string sql =
        move_rows_sql().append(condition).append(move_rows_order);
    bool crosses_accounts = false;
    std::size_t conversations = request.threadIds.size();
    auto marked = mark_moves(db, request.threadIds, sql, target, folder_account,
                             state_now_ms(state), crosses_accounts, conversations);
    if (!marked)
        co_return std::unexpected(database_read_error(marked.error()));
    if (crosses_accounts)
        co_return std::unexpected(ApiError(std::string(other_account_folder_sentence)));

    // The accounts whose messages were marked are the ones with moves to carry out.
    std::set<std::string> accounts;
    for (const auto& id : *marked)
        accounts.insert(account_of_message(id));
    const auto grace = (*mail)->engine ? (*mail)->engine->shared()->settings.action_grace
                                       : (*mail)->sync_settings.action_grace;
    push_pending_actions_in_background(**mail, {accounts.begin(), accounts.end()},
                                       grace + move_push_margin);
    notify_all_accounts_changed(state);

    const std::uint32_t count = saturating_count(conversations);
    co_return args::UndoToken{
        .rowIds = std::move(*marked),
        .description = described(target.one, target.many, count),
        .kind = std::string(target.kind),
        .count = count,
        .folderName = std::move(folder_name),
    };
}

BodyResult<void> triage_undo(AppState& state, args::UndoToken token)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    const core::Timestamp now{std::chrono::milliseconds(state_now_ms(state))};
    auto undone = store::undo_pending_actions(*(*mail)->store, token.rowIds, now);
    if (!undone)
        co_return std::unexpected(database_read_error(undone.error()));
    if (!token.rowIds.empty() && undone->kept == 0)
        co_return std::unexpected(ApiError(std::string(undo_too_late_sentence)));

    std::set<std::string> accounts;
    for (const auto& id : token.rowIds)
        accounts.insert(account_of_message(id));
    push_pending_actions_in_background(**mail, {accounts.begin(), accounts.end()});
    notify_all_accounts_changed(state);
    co_return std::expected<void, ApiError>{};
}

BodyResult<args::UndoToken> triage_delete_forever(AppState& state, args::ThreadsArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    const std::int64_t now = state_now_ms(state);
    std::size_t conversations = request.threadIds.size();
    auto accounts =
        (*mail)->store->write_transaction([&](Connection& c) -> StoreResult<std::set<std::string>> {
            // A list shown before a merge names conversations that are now part of others.
            auto current = store::current_threads(c, request.threadIds);
            if (!current)
                return std::unexpected(std::move(current.error()));
            conversations = current->size();
            const std::span<const std::string> threads = *current;
            std::vector<std::pair<std::string, std::string>> rows;
            auto read = store::query_in_chunks<std::string>(
                c, false,
                [](std::size_t n) {
                    return store::chunk_sql(
                        "SELECT message.id, message.accountID FROM message "
                        "JOIN folder ON folder.id = message.folderID "
                        "WHERE message.threadID IN ({}) AND folder.role = 'trash' "
                        "AND message.pendingAction IS NULL",
                        n);
                },
                {}, threads, {},
                [&](const Statement& st) -> StoreResult<void> {
                    auto id = st.get<std::string>(0);
                    auto account = st.get<std::string>(1);
                    if (!id || !account)
                        return std::unexpected(StoreError(!id ? id.error() : account.error()));
                    rows.emplace_back(std::move(*id), std::move(*account));
                    return {};
                });
            if (!read)
                return std::unexpected(std::move(read.error()));
            std::set<std::string> touched;
            for (const auto& [id, account] : rows) {
                auto set = c.execute("UPDATE message SET pendingAction = 'purge', "
                                     "pendingSince = ? WHERE id = ?",
                                     now, id);
                if (!set)
                    return std::unexpected(StoreError(std::move(set.error())));
                // A move back waiting to take this very message out of Trash is called off:
                // carried out first, it would bring back what the user deleted for ever.
                auto called_off = c.execute(
                    "UPDATE message SET pendingAction = 'moved', pendingSince = ?1 "
                    "WHERE pendingAction = 'restore' AND accountID = ?2 AND movedToFolder = "
                    "(SELECT folder.name FROM message JOIN folder ON folder.id = "
                    "message.folderID WHERE message.id = ?3) AND (movedToUID = (SELECT uid "
                    "FROM message WHERE id = ?3) OR (movedToUID IS NULL AND messageID = "
                    "(SELECT messageID FROM message WHERE id = ?3)))",
                    now, account, id);
                if (!called_off)
                    return std::unexpected(StoreError(std::move(called_off.error())));
                touched.insert(account);
            }
            return touched;
        });
    if (!accounts)
        co_return std::unexpected(database_read_error(accounts.error()));

    push_pending_actions_in_background(**mail, {accounts->begin(), accounts->end()});
    notify_all_accounts_changed(state);
    const std::uint32_t count = saturating_count(conversations);
    co_return args::UndoToken{
        .rowIds = {},
        .description =
            described("Deleted 1 conversation forever", "Deleted {} conversations forever", count),
        .kind = "deleteForever",
        .count = count,
        .folderName = std::nullopt,
    };
}

namespace {

// Steps run on the account's worker session with its lock held. The count of server messages
// removed.
asio::awaitable<std::expected<std::uint32_t, ApiError>>
empty_on_server(const store::MailStore& db, sync::WorkerShared& shared, sync::SessionSlot& slot,
                const store::StoredFolder& folder, std::uint32_t through,
                std::optional<std::uint32_t> asked)
{
    auto session = co_await sync::connected_session(shared, slot);
    if (!session)
        co_return std::unexpected(sync_failure(session.error()));
    auto& server = **session;

    auto server_failure = [&](imap::ImapError error) -> asio::awaitable<ApiError> {
        co_await sync::drop_session(slot);
        co_return sync_failure(sync::SyncError::from_server(std::move(error)));
    };

    auto opened = co_await server.open_folder(folder.name);
    if (!opened)
        co_return std::unexpected(co_await server_failure(std::move(opened.error())));
    // UIDs name other messages once the server has replaced the folder, or hands out again
    // numbers it gave before; deleting by the old numbers could remove mail the user has never
    // seen.
    if ((folder.uidValidity != 0 && opened->uid_validity != folder.uidValidity) ||
        sync::uids_handed_out_again(*opened, folder))
        co_return std::unexpected(ApiError(std::string(folder_replaced_sentence)));

    auto listed = co_await server.fetch_flags_in_range(1, through);
    if (!listed)
        co_return std::unexpected(co_await server_failure(std::move(listed.error())));
    // Only the mail the user was asked about: what is stored here and waits for nothing. Mail
    // on the server that was never downloaded, and a message on its way back out of this folder
    // through an undo, stay.
    auto known = db.read_transaction([&](Connection& c) {
        return store::select_uids_to_empty(c, folder.id, through);
    });
    if (!known)
        co_return std::unexpected(database_read_error(known.error()));
    // The question counted what was stored then; mail synchronised in since has higher UIDs,
    // which `through` leaves out even when a counted message has left the folder meanwhile.
    if (asked && known->size() > *asked)
        known->resize(*asked);
    std::vector<std::uint32_t> remove;
    for (const auto uid : *known)
        if (listed->contains(uid))
            remove.push_back(uid);

    if (!remove.empty()) {
        auto removed = co_await server.remove_messages(remove, folder.name);
        if (!removed)
            co_return std::unexpected(co_await server_failure(std::move(removed.error())));
    }
    // The rows of messages the server no longer had go too.
    auto deleted = db.write_transaction(
        [&](Connection& c) { return store::delete_emptied(c, folder.id, *known); });
    if (!deleted)
        co_return std::unexpected(database_read_error(deleted.error()));
    co_return saturating_count(remove.size());
}

} // namespace

BodyResult<std::uint32_t> folder_empty(AppState& state, args::EmptyArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    auto folder = store::get_folder(*(*mail)->store, request.id);
    if (!folder)
        co_return std::unexpected(database_read_error(folder.error()));
    if (!*folder)
        co_return std::unexpected(ApiError(std::string(folder_gone_sentence)));
    if (!(*mail)->engine)
        co_return std::unexpected(ApiError(std::string(sync::account_not_connected_sentence)));
    auto target = (*mail)->engine->account_handle_for_folder(request.id);
    if (!target)
        co_return std::unexpected(std::move(target.error()));
    if ((*folder)->role != store::FolderRole::trash && (*folder)->role != store::FolderRole::junk)
        co_return std::unexpected(ApiError(std::string(cannot_empty_sentence)));
    // What the question counted is named by UIDs, which say nothing once the folder has been
    // renumbered since (and synchronised again): they would name mail the user was never asked
    // about. An answer that does not say under which numbering it counted is not taken either.
    if ((request.count || request.throughUid) && request.uidValidity != (*folder)->uidValidity)
        co_return std::unexpected(ApiError(std::string(folder_renumbered_sentence)));

    std::expected<std::uint32_t, ApiError> removed = 0u;
    {
        auto& shared = *target->handle->shared;
        auto slot = co_await shared.worker_session.lock();
        // Up to the newest message the user was asked about, when the interface names it.
        const auto through = std::min((*folder)->highestUID,
                                      request.throughUid.value_or((*folder)->highestUID));
        if (through > 0 && request.count.value_or(1) > 0)
            removed = co_await empty_on_server(*(*mail)->store, shared, *slot, **folder, through,
                                               request.count);
    }
    if (!removed)
        co_return std::unexpected(std::move(removed.error()));
    notify_all_accounts_changed(state);
    co_return *removed;
}

} // namespace wh::api

WH_COMMAND_BODY(triage_move);
WH_COMMAND_BODY(triage_undo);
WH_COMMAND_BODY(triage_delete_forever);
WH_COMMAND_BODY(folder_empty);
