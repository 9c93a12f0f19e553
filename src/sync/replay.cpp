#include "sync/replay.hpp"

// GCC 12 reports asio's recycled coroutine frames as freed by a mismatched operator delete
// when a frame's allocation and release are inlined into one function; asio allocates and
// releases them through the same pair, so the report is wrong (fixed in GCC 13).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "core/unicode.hpp"
#include "store/flags.hpp"
#include "sync/worker.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace wh::sync {

namespace {

using Kind = PendingAction::Kind;

// The rows of one source folder that wait for the same action.
struct ActionGroup {
    std::string folder_id;
    std::string action_text;
    PendingAction action;
    std::vector<SyncMessage> rows;
};

// What carrying out one group asks of the whole run.
struct GroupOutcome {
    bool wake = false;
    std::vector<std::string> received; // names of folders that received messages
};

const StoredFolder* folder_named(const std::vector<StoredFolder>& folders, std::string_view name)
{
    auto found = std::find_if(folders.begin(), folders.end(),
                              [&](const StoredFolder& folder) { return folder.name == name; });
    return found == folders.end() ? nullptr : &*found;
}

const StoredFolder* folder_with_id(const std::vector<StoredFolder>& folders, std::string_view id)
{
    auto found = std::find_if(folders.begin(), folders.end(),
                              [&](const StoredFolder& folder) { return folder.id == id; });
    return found == folders.end() ? nullptr : &*found;
}

const StoredFolder* folder_with_role(const std::vector<StoredFolder>& folders, FolderRole role)
{
    auto found = std::find_if(folders.begin(), folders.end(),
                              [&](const StoredFolder& folder) { return folder.role == role; });
    return found == folders.end() ? nullptr : &*found;
}

// The name of the folder an action moves messages to, when the account has that folder.
std::optional<std::string> existing_destination(const std::vector<StoredFolder>& folders,
                                                const PendingAction& action)
{
    const StoredFolder* target = nullptr;
    if (action.kind == Kind::folder)
        target = folder_with_id(folders, action.folder_id);
    else if (const auto role = role_destination(action.kind))
        target = folder_with_role(folders, role->role);
    return target ? std::optional<std::string>(target->name) : std::nullopt;
}

std::vector<ActionGroup> group_due_rows(std::vector<SyncMessage> rows,
                                        const std::vector<StoredFolder>& folders)
{
    std::vector<ActionGroup> groups;
    for (auto& row : rows) {
        if (!row.pendingAction)
            continue;
        auto action = parse_pending_action(*row.pendingAction);
        if (!action || !folder_with_id(folders, row.folderID))
            continue;
        auto group = std::find_if(groups.begin(), groups.end(), [&](const ActionGroup& g) {
            return g.folder_id == row.folderID && g.action_text == *row.pendingAction;
        });
        if (group == groups.end()) {
            ActionGroup fresh;
            fresh.folder_id = row.folderID;
            fresh.action_text = *row.pendingAction;
            fresh.action = std::move(*action);
            groups.push_back(std::move(fresh));
            group = std::prev(groups.end());
        }
        group->rows.push_back(std::move(row));
    }
    return groups;
}

// The ids of the group's rows whose action is still the group's: one the user changed since the
// rows were read keeps the new choice.
std::vector<std::string> ids_still_queued(SyncStore& store, const ActionGroup& group)
{
    std::vector<std::string> ids;
    for (const auto& row : group.rows) {
        const auto now = store.message_row(row.id);
        if (!now || (*now && (*now)->pendingAction == group.action_text))
            ids.push_back(row.id);
    }
    return ids;
}

SyncError from_store(StoreFailure failure)
{
    return SyncError::from_store(std::move(failure));
}

SyncError from_server(imap::ImapError error)
{
    return SyncError::from_server(std::move(error));
}

// Deletion for ever (and trash from a drafts folder).
asio::awaitable<SyncResult<GroupOutcome>>
remove_group(WorkerShared& shared, imap::MailServer& session, const StoredFolder& source,
             const ActionGroup& group, std::map<std::string, bool>& checked)
{
    auto uids = server_uids_of(group.rows);
    if (!uids.empty()) {
        auto valid = co_await uids_still_valid(session, source, checked);
        if (!valid)
            co_return std::unexpected(from_server(std::move(valid.error())));
        if (!*valid)
            co_return GroupOutcome{};
        auto removed = co_await session.remove_messages(uids, source.name);
        if (!removed)
            co_return std::unexpected(from_server(std::move(removed.error())));
    }
    if (auto deleted = shared.store->delete_messages(ids_of_rows(group.rows)); !deleted)
        co_return std::unexpected(from_store(std::move(deleted.error())));
    co_return GroupOutcome{};
}

// The uids in `place` of each of the Message-IDs the server finds there, ascending: one search
// for all of them, and one fetch of what it found tells which message is whose. With
// `newest_only` the oldest matches are left out when there are many more than were asked for:
// the copies a move just made are the newest there.
asio::awaitable<std::expected<std::map<std::string, std::vector<std::uint32_t>>, imap::ImapError>>
uids_by_message_id(imap::MailServer& session, const std::string& place,
                   std::vector<std::string> wanted, bool newest_only)
{
    std::map<std::string, std::vector<std::uint32_t>> found;
    if (wanted.empty())
        co_return found;
    const std::size_t asked = wanted.size();
    auto matches = co_await session.find_uids_by_message_id(std::move(wanted), place);
    if (!matches)
        co_return std::unexpected(std::move(matches.error()));
    std::sort(matches->begin(), matches->end());
    // A server answering with a flood of old duplicates costs no more fetching than the
    // messages asked for.
    if (const std::size_t keep = asked * 2 + 16; newest_only && matches->size() > keep)
        matches->erase(matches->begin(), matches->end() - static_cast<std::ptrdiff_t>(keep));
    if (matches->empty())
        co_return found;
    if (auto opened = co_await session.open_folder(place); !opened)
        co_return std::unexpected(std::move(opened.error()));
    auto summaries = co_await session.fetch_summaries_for_uids(std::move(*matches));
    if (!summaries)
        co_return std::unexpected(std::move(summaries.error()));
    for (const auto& summary : *summaries)
        if (summary.messageID)
            found[*summary.messageID].push_back(summary.uid);
    for (auto& [message_id, uids] : found)
        std::sort(uids.begin(), uids.end());
    co_return found;
}

// The newest uid found for the row's Message-ID, taken, so that a second copy of the message
// gets the next one.
std::optional<std::uint32_t> take_newest(std::map<std::string, std::vector<std::uint32_t>>& found,
                                         const SyncMessage& row)
{
    if (!row.messageID)
        return std::nullopt;
    auto at = found.find(*row.messageID);
    if (at == found.end() || at->second.empty())
        return std::nullopt;
    const auto uid = at->second.back();
    at->second.pop_back();
    return uid;
}

// Whether the row waits to go on (or be removed) from where the server put it: its first move
// was made, and the connection failed before the one the user asked for meanwhile.
bool held_elsewhere(const SyncMessage& row)
{
    return row.movedToFolder && row.pendingAction &&
           *row.pendingAction != store::pending_action::restore &&
           *row.pendingAction != store::pending_action::moved;
}

// Moving back what the user undid after the server had moved it.
asio::awaitable<SyncResult<GroupOutcome>>
restore_group(WorkerShared& shared, imap::MailServer& session, const StoredFolder& source,
              const ActionGroup& group, const std::vector<StoredFolder>& folders,
              std::map<std::string, bool>& checked)
{
    GroupOutcome outcome;
    // Rows by the folder the server put them in, in the order first seen.
    std::vector<std::pair<std::string, std::vector<const SyncMessage*>>> by_place;
    for (const auto& row : group.rows) {
        if (!row.movedToFolder)
            continue;
        auto place = std::find_if(by_place.begin(), by_place.end(), [&](const auto& entry) {
            return entry.first == *row.movedToFolder;
        });
        if (place == by_place.end()) {
            by_place.emplace_back(*row.movedToFolder, std::vector<const SyncMessage*>{});
            place = std::prev(by_place.end());
        }
        place->second.push_back(&row);
    }

    for (const auto& [place, rows] : by_place) {
        // A uid recorded before the server numbered the folder anew names another message
        // there now; the Message-ID still finds the right one.
        bool recorded_uids_hold = true;
        if (const auto* holder = folder_named(folders, place)) {
            auto valid = co_await uids_still_valid(session, *holder, checked);
            if (!valid)
                co_return std::unexpected(from_server(std::move(valid.error())));
            recorded_uids_hold = *valid;
        }
        // A recorded uid the folder no longer holds names a message deleted or moved on since;
        // moving it back would do nothing and the undone rows would go for nothing.
        std::set<std::uint32_t> held;
        if (recorded_uids_hold) {
            std::vector<std::uint32_t> recorded;
            for (const auto* row : rows)
                if (row->movedToUID)
                    recorded.push_back(*row->movedToUID);
            if (!recorded.empty()) {
                auto opened = co_await session.open_folder(place);
                if (!opened)
                    co_return std::unexpected(from_server(std::move(opened.error())));
                auto present = co_await session.fetch_flags_for_uids(std::move(recorded));
                if (!present)
                    co_return std::unexpected(from_server(std::move(present.error())));
                for (const auto& entry : *present)
                    held.insert(entry.first);
            }
        }
        // The rows whose uid there is not known are found by Message-ID; one found more than
        // once takes its lowest uid.
        std::vector<std::string> wanted;
        for (const auto* row : rows)
            if (!(recorded_uids_hold && row->movedToUID && held.contains(*row->movedToUID)) &&
                row->messageID && !row->messageID->empty())
                wanted.push_back(*row->messageID);
        auto found_by_message_id =
            co_await uids_by_message_id(session, place, std::move(wanted), false);
        if (!found_by_message_id)
            co_return std::unexpected(from_server(std::move(found_by_message_id.error())));
        // Each row takes a uid of its own, so that two copies of one message both come back.
        const auto recorded_uid = [&](const SyncMessage& row) {
            return recorded_uids_hold && row.movedToUID && held.contains(*row.movedToUID)
                       ? row.movedToUID
                       : std::optional<std::uint32_t>{};
        };
        std::set<std::uint32_t> taken;
        for (const auto* row : rows)
            if (const auto uid = recorded_uid(*row))
                taken.insert(*uid);
        std::vector<std::uint32_t> uids;
        std::vector<std::string> found_ids;
        std::vector<std::string> missing_ids;
        for (const auto* row : rows) {
            std::optional<std::uint32_t> uid = recorded_uid(*row);
            if (!uid && row->messageID)
                if (auto found = found_by_message_id->find(*row->messageID);
                    found != found_by_message_id->end())
                    for (const auto candidate : found->second)
                        if (taken.insert(candidate).second) {
                            uid = candidate;
                            break;
                        }
            if (uid) {
                uids.push_back(*uid);
                found_ids.push_back(row->id);
            } else {
                missing_ids.push_back(row->id);
            }
        }
        if (!uids.empty()) {
            auto moved = co_await session.move_messages(uids, place, source.name);
            if (!moved)
                co_return std::unexpected(from_server(std::move(moved.error())));
            // Stored under the old numbering, the folder's rows at these uids are other
            // messages; its next synchronisation starts it over.
            if (const auto* holder = folder_named(folders, place); holder && recorded_uids_hold) {
                auto copies = message_ids_for_uids(holder->id, uids);
                if (auto deleted = shared.store->delete_messages(copies); !deleted)
                    co_return std::unexpected(from_store(std::move(deleted.error())));
            }
            // The messages come back to the source through its next synchronisation. Each
            // row stays, hidden, as the record that the user put its copy there, so that the
            // rules (or a block or a mute) do not file the copy away again when it arrives.
            std::map<std::string, std::uint32_t> copies_back;
            for (std::size_t i = 0; i < uids.size(); ++i)
                if (auto back = moved->find(uids[i]); back != moved->end())
                    copies_back.emplace(found_ids[i], back->second);
            if (auto marked = shared.store->record_server_moves(found_ids, source.name,
                                                                copies_back, {});
                !marked)
                co_return std::unexpected(from_store(std::move(marked.error())));
            outcome.wake = true;
            outcome.received.push_back(source.name);
        }
        if (!missing_ids.empty()) {
            // The undo cannot be carried out: the row stands for the move again, the user hears
            // why, and the folder the message went to is checked so that it shows wherever the
            // server really keeps it.
            const std::map<std::string, std::uint32_t> no_uids;
            if (auto marked =
                    shared.store->record_server_moves(missing_ids, place, no_uids, {});
                !marked)
                co_return std::unexpected(from_store(std::move(marked.error())));
            {
                auto control = shared.control.lock();
                control->notices.push_back(
                    restore_not_found_text(missing_ids.size(), source.name, place));
            }
            outcome.wake = true;
            if (std::find(outcome.received.begin(), outcome.received.end(), place) ==
                outcome.received.end())
                outcome.received.push_back(place);
        }
    }
    co_return outcome;
}

std::optional<std::string> refusal_notice(const SyncError& error, const ActionGroup& group,
                                          const StoredFolder& source);
bool refused_for_now(const SyncError& error);

// A move to a role folder or a named folder; creates a missing role folder first.
asio::awaitable<SyncResult<GroupOutcome>>
move_group(WorkerShared& shared, imap::MailServer& session, const StoredFolder& source,
           const ActionGroup& group, std::vector<StoredFolder>& folders,
           std::map<std::string, bool>& checked)
{
    std::string destination;
    if (group.action.kind == Kind::folder) {
        const auto* target = folder_with_id(folders, group.action.folder_id);
        if (!target)
            co_return std::unexpected(
                from_server(imap::ImapError::retry_later(std::string(missing_folder_sentence))));
        destination = target->name;
    } else {
        const auto role = role_destination(group.action.kind);
        // Another program may have made the folder since the last listing: the server is asked
        // before one is made beside it.
        if (!folder_with_role(folders, role->role)) {
            auto listed = co_await session.list_server_folders();
            if (!listed)
                co_return std::unexpected(from_server(std::move(listed.error())));
            auto stored =
                shared.store->upsert_folders(shared.account.id, server_folders_from(*listed));
            if (!stored)
                co_return std::unexpected(from_store(std::move(stored.error())));
            folders = std::move(*stored);
        }
        if (const auto* target = folder_with_role(folders, role->role)) {
            destination = target->name;
        } else {
            destination = std::string(role->default_name);
            auto created = co_await session.create_folder(destination);
            // Some servers keep every folder under the inbox ("INBOX.Archive"); one that
            // refuses the folder at the top gets it there.
            if (!created && imap::refused_by_server(created.error())) {
                std::vector<std::string> names;
                for (const auto& folder : folders)
                    names.push_back(folder.name);
                auto nested = inbox_child_name(names, role->default_name);
                if (co_await session.create_folder(nested)) {
                    destination = std::move(nested);
                    created = std::expected<void, imap::ImapError>{};
                }
            }
            if (!created)
                co_return std::unexpected(from_server(std::move(created.error())));
            auto listed = server_folders_of(folders);
            listed.push_back(ServerFolder{destination, role->role});
            auto stored = shared.store->upsert_folders(shared.account.id, listed);
            if (!stored)
                co_return std::unexpected(from_store(std::move(stored.error())));
            folders = std::move(*stored);
        }
    }

    if (destination == source.name) {
        // A row waiting to go on from here is where the user wants it: its move is done.
        std::vector<std::string> ids;
        std::vector<std::string> arrived;
        std::map<std::string, std::uint32_t> uids;
        for (const auto& id : ids_still_queued(*shared.store, group)) {
            const auto row = std::find_if(group.rows.begin(), group.rows.end(),
                                          [&](const SyncMessage& r) { return r.id == id; });
            if (row == group.rows.end() || !held_elsewhere(*row)) {
                ids.push_back(id);
                continue;
            }
            arrived.push_back(id);
            if (const auto uid = server_uid(row->uid))
                uids.emplace(id, *uid);
        }
        if (auto undone = shared.store->undo_pending_moves(ids); !undone)
            co_return std::unexpected(from_store(std::move(undone.error())));
        if (auto marked = shared.store->record_server_moves(arrived, destination, uids, {});
            !marked)
            co_return std::unexpected(from_store(std::move(marked.error())));
        co_return GroupOutcome{};
    }
    auto valid = co_await uids_still_valid(session, source, checked);
    if (!valid)
        co_return std::unexpected(from_server(std::move(valid.error())));
    if (!*valid)
        co_return GroupOutcome{};
    auto moved =
        co_await session.move_messages(server_uids_of(group.rows), source.name, destination);
    if (!moved)
        co_return std::unexpected(from_server(std::move(moved.error())));
    std::map<std::string, std::uint32_t> new_uids;
    moved_uid_map(group.rows, *moved, new_uids);
    // The user may have filed some elsewhere while the server moved them: the last choice wins,
    // and they go on from where the server put them. Filed again into the folder the move
    // reached, they simply stay there. A row the user files again while the others are
    // recorded keeps that choice and is read once more; after a few rounds the move stands.
    const StoredFolder* place = folder_named(folders, destination);
    std::vector<SyncMessage> refiled;
    std::vector<SyncMessage> unnumbered; // filed elsewhere, without a new uid from the server
    GroupOutcome outcome;
    outcome.received.push_back(destination);
    constexpr int recording_rounds = 3;
    std::vector<std::string> unsettled = ids_of_rows(group.rows);
    for (int round = 1; !unsettled.empty(); ++round) {
        std::vector<std::string> settled;
        std::map<std::string, std::string> read_actions;
        for (const auto& id : unsettled) {
            auto now = shared.store->message_row(id);
            const auto read = now && *now ? (*now)->pendingAction : std::nullopt;
            std::optional<PendingAction> action;
            if (read && *read != group.action_text)
                action = parse_pending_action(*read);
            if (!place || !action || action->kind == Kind::restore ||
                existing_destination(folders, *action) == destination) {
                settled.push_back(id);
                read_actions.emplace(id, read.value_or(group.action_text));
                continue;
            }
            SyncMessage onward = std::move(**now);
            onward.folderID = place->id;
            if (const auto uid = new_uids.find(id); uid != new_uids.end()) {
                onward.uid = uid->second;
                refiled.push_back(std::move(onward));
            } else {
                unnumbered.push_back(std::move(onward));
            }
        }
        const bool last = round == recording_rounds;
        auto restored = shared.store->record_server_moves(
            settled, destination, new_uids,
            last ? std::map<std::string, std::string>{} : read_actions);
        if (!restored)
            co_return std::unexpected(from_store(std::move(restored.error())));
        outcome.wake = outcome.wake || *restored > 0;
        unsettled.clear();
        for (const auto& id : last ? std::vector<std::string>{} : settled) {
            const auto now = shared.store->message_row(id);
            const auto action = now && *now && (*now)->pendingAction
                                    ? parse_pending_action(*(*now)->pendingAction)
                                    : std::nullopt;
            if (action && action->kind != Kind::restore)
                unsettled.push_back(id);
        }
    }

    // A server without UIDPLUS does not say which uids the moved copies got: they are the
    // newest messages there with their Message-ID, the newest for the first row that asks (two
    // copies of one message take one each). One not found stays where the server put it.
    if (!unnumbered.empty()) {
        std::vector<std::string> wanted;
        for (const auto& row : unnumbered)
            if (row.messageID && !row.messageID->empty())
                wanted.push_back(*row.messageID);
        // A search the server refuses finds nothing. One that fails on the way (a lost
        // connection) leaves every move on for the next connection, from where the server put
        // the messages.
        auto found = co_await uids_by_message_id(session, destination, std::move(wanted), true);
        if (!found && !imap::refused_by_server(found.error())) {
            auto waiting = std::move(unnumbered);
            waiting.insert(waiting.end(), refiled.begin(), refiled.end());
            if (auto held = shared.store->hold_server_moves(waiting, destination, new_uids); !held)
                co_return std::unexpected(from_store(std::move(held.error())));
            co_return std::unexpected(from_server(std::move(found.error())));
        }
        std::vector<std::string> left;
        for (auto& row : unnumbered) {
            const std::optional<std::uint32_t> uid =
                found ? take_newest(*found, row) : std::nullopt;
            if (!uid) {
                left.push_back(row.id);
                continue;
            }
            row.uid = *uid;
            new_uids[row.id] = *uid;
            refiled.push_back(std::move(row));
        }
        if (!left.empty()) {
            if (auto kept = shared.store->record_server_moves(left, destination, new_uids, {});
                !kept)
                co_return std::unexpected(from_store(std::move(kept.error())));
            shared.control.lock()->notices.push_back(
                refile_not_done_text(left.size(), destination));
        }
    }
    if (refiled.empty())
        co_return outcome;

    // A copy: a folder made on the way may replace the list. The uids are the server's answer
    // of a moment ago.
    const StoredFolder from = *place;
    std::map<std::string, bool> fresh{{from.id, true}};
    const auto onward_groups = group_due_rows(std::move(refiled), folders);
    for (auto onward = onward_groups.begin(); onward != onward_groups.end(); ++onward) {
        SyncResult<GroupOutcome> next;
        if (onward->action.kind == Kind::purge)
            next = co_await remove_group(shared, session, from, *onward, fresh);
        else
            next = co_await move_group(shared, session, from, *onward, folders, fresh);
        if (next) {
            outcome.wake = outcome.wake || next->wake;
            outcome.received.insert(outcome.received.end(), next->received.begin(),
                                    next->received.end());
            continue;
        }
        auto notice = refusal_notice(next.error(), *onward, from);
        if (!notice || refused_for_now(next.error())) {
            // Not refused: the moves on wait, from where the server put the messages, for the
            // next pass; after a failure of the connection, also those not tried yet.
            const bool connection_failed = !notice;
            std::vector<SyncMessage> waiting;
            for (auto group = onward; group != onward_groups.end(); ++group) {
                waiting.insert(waiting.end(), group->rows.begin(), group->rows.end());
                if (!connection_failed)
                    break;
            }
            if (auto held = shared.store->hold_server_moves(waiting, destination, new_uids); !held)
                co_return std::unexpected(from_store(std::move(held.error())));
            if (connection_failed)
                co_return std::unexpected(std::move(next.error()));
            continue;
        }
        // Refused: left where the server put them, and recorded there; the first move stands.
        auto kept =
            shared.store->record_server_moves(ids_of_rows(onward->rows), destination, new_uids, {});
        if (!kept)
            co_return std::unexpected(from_store(std::move(kept.error())));
        shared.control.lock()->notices.push_back(std::move(*notice));
    }
    co_return outcome;
}

// A refusal the server itself calls passing (RFC 5530: a part of the server down, the mailbox
// in use elsewhere): undoing the user's change for it would lose the change, so it waits for
// the next pass, and the other changes go on.
bool refused_for_now(const SyncError& error)
{
    return error.kind == SyncError::Kind::Server && imap::refused_for_now(error.server);
}

// The notice for a refusal the user should hear about after the pass; none for failures
// that end the whole run.
std::optional<std::string> refusal_notice(const SyncError& error, const ActionGroup& group,
                                          const StoredFolder& source)
{
    if (error.kind != SyncError::Kind::Server)
        return std::nullopt;
    // Failing to reach the server (a restart, a lost connection, a sign-in that must wait) is
    // never a refusal: the change stays queued for the next pass.
    if (error.server.text != missing_folder_sentence && !imap::refused_by_server(error.server))
        return std::nullopt;
    switch (error.server.kind) {
    case imap::ImapError::Kind::RetryLater:
        // The server refused to open the folder the messages are in (gone, say): the user
        // hears what became of their change, with the server's words.
        if (error.server.text.starts_with(imap::refused_prefix))
            return server_action_failure_text(
                group.action, group.rows.size(), source.name, source.role == FolderRole::drafts,
                std::string_view(error.server.text).substr(imap::refused_prefix.size()));
        return error.server.text;
    case imap::ImapError::Kind::MoveRefused:
        return imap::fmt_imap_error(error.server);
    case imap::ImapError::Kind::ServerRefused:
        return server_action_failure_text(group.action, group.rows.size(), source.name,
                                          source.role == FolderRole::drafts, error.server.text);
    default:
        return std::nullopt;
    }
}

// Takes each row whose message the server moved (`movedToFolder`) as a row of the folder the
// server put it in, at its uid there. A uid the server told is used while the stored folder
// knows its numbering (a changed numbering is caught where the uid is used); else the newest
// message there with the row's Message-ID is the one, found with one search per folder, and
// the folder's stored uids are not asked about (it has none). A row whose folder the account
// no longer lists gets no folder id; the rows not found there are the answer.
asio::awaitable<SyncResult<std::vector<SyncMessage*>>>
place_moved_rows(imap::MailServer& session, const std::vector<StoredFolder>& folders,
                 std::vector<SyncMessage*> rows, std::map<std::string, bool>& checked)
{
    std::map<std::string, std::vector<SyncMessage*>> unnumbered; // by folder id
    for (auto* row : rows) {
        const auto* place = folder_named(folders, *row->movedToFolder);
        row->folderID = place ? place->id : std::string();
        if (!place)
            continue;
        if (row->movedToUID && place->uidValidity != 0)
            row->uid = *row->movedToUID;
        else
            unnumbered[place->id].push_back(row);
    }
    std::vector<SyncMessage*> not_found;
    for (auto& [id, waiting] : unnumbered) {
        const auto* place = folder_with_id(folders, id);
        std::vector<std::string> wanted;
        for (const auto* row : waiting)
            if (row->messageID && !row->messageID->empty())
                wanted.push_back(*row->messageID);
        auto found = co_await uids_by_message_id(session, place->name, std::move(wanted), true);
        if (!found && !imap::refused_by_server(found.error()))
            co_return std::unexpected(from_server(std::move(found.error())));
        if (found && place->uidValidity == 0)
            checked.emplace(place->id, true);
        for (auto* row : waiting) {
            if (const auto uid = found ? take_newest(*found, *row) : std::nullopt)
                row->uid = *uid;
            else
                not_found.push_back(row);
        }
    }
    co_return not_found;
}

// The due rows, those waiting to go on from where the server put them taken as rows of that
// folder. One not found there stays recorded there as moved, and the user hears of it. One
// whose place is gone from the server went with it: waiting, it would stay hidden for ever, so
// its row goes, and the user hears of it.
asio::awaitable<SyncResult<std::vector<SyncMessage>>>
from_where_held(WorkerShared& shared, imap::MailServer& session, std::vector<SyncMessage> rows,
                const std::vector<StoredFolder>& folders, std::map<std::string, bool>& checked)
{
    std::vector<SyncMessage*> held;
    for (auto& row : rows)
        if (held_elsewhere(row))
            held.push_back(&row);
    std::map<std::string, std::vector<std::string>> gone; // by the name of their place
    for (auto* row : held)
        if (!folder_named(folders, *row->movedToFolder))
            gone[*row->movedToFolder].push_back(row->id);
    auto not_found = co_await place_moved_rows(session, folders, std::move(held), checked);
    if (!not_found)
        co_return std::unexpected(std::move(not_found.error()));
    std::map<std::string, std::vector<std::string>> left; // by the name of their place
    for (auto* row : *not_found)
        left[*row->movedToFolder].push_back(std::exchange(row->id, std::string()));
    for (const auto& [place, ids] : left) {
        if (auto kept = shared.store->record_server_moves(ids, place, {}, {}); !kept)
            co_return std::unexpected(from_store(std::move(kept.error())));
        shared.control.lock()->notices.push_back(refile_not_done_text(ids.size(), place));
    }
    for (const auto& [place, ids] : gone) {
        if (auto deleted = shared.store->delete_messages(ids); !deleted)
            co_return std::unexpected(from_store(std::move(deleted.error())));
        shared.control.lock()->notices.push_back(refile_folder_gone_text(ids.size(), place));
    }
    std::erase_if(rows, [](const SyncMessage& row) { return row.id.empty(); });
    co_return rows;
}

} // namespace

std::chrono::seconds copy_search_delay(std::uint32_t failed_searches)
{
    constexpr std::int64_t longest = 16 * 60;
    const std::uint32_t doublings = std::min<std::uint32_t>(failed_searches, 11);
    const std::int64_t delay = std::int64_t{60} << (doublings > 0 ? doublings - 1 : 0);
    return std::chrono::seconds(std::min(delay, longest));
}

asio::awaitable<std::expected<bool, imap::ImapError>>
uids_still_valid(imap::MailServer& session, const StoredFolder& folder,
                 std::map<std::string, bool>& checked)
{
    if (auto known = checked.find(folder.id); known != checked.end())
        co_return known->second;
    auto status = co_await session.open_folder(folder.name);
    if (!status)
        co_return std::unexpected(std::move(status.error()));
    const bool valid = !numbered_anew(*status, folder);
    checked.emplace(folder.id, valid);
    co_return valid;
}

bool uids_handed_out_again(const imap::FolderStatus& status, const StoredFolder& folder)
{
    return folder.highestUID != 0 && status.uid_next != 0 && status.uid_next <= folder.highestUID;
}

bool numbered_anew(const imap::FolderStatus& status, const StoredFolder& folder)
{
    // Without UIDVALIDITY (0) the server said nothing about its UIDs: starting over would throw
    // away the user's changes that still wait for the server.
    return (status.uid_validity != 0 && status.uid_validity != folder.uidValidity) ||
           uids_handed_out_again(status, folder);
}

std::string inbox_child_name(std::span<const std::string> folder_names, std::string_view leaf)
{
    const bool slash = std::ranges::any_of(folder_names, [](const std::string& name) {
        return name.size() > 6 && core::unicode::ascii_lower(name.substr(0, 6)) == "inbox/";
    });
    return std::string(slash ? "INBOX/" : "INBOX.") + std::string(leaf);
}

std::optional<RoleDestination> role_destination(PendingAction::Kind kind)
{
    switch (kind) {
    case Kind::archive:
        return RoleDestination{FolderRole::archive, "Archive"};
    case Kind::trash:
        return RoleDestination{FolderRole::trash, "Trash"};
    case Kind::inbox:
        return RoleDestination{FolderRole::inbox, "INBOX"};
    case Kind::junk:
        return RoleDestination{FolderRole::junk, "Junk"};
    case Kind::folder:
    case Kind::purge:
    case Kind::restore:
        break;
    }
    return std::nullopt;
}

asio::awaitable<SyncResult<void>> push_flag_changes(WorkerShared& shared, imap::MailServer& session)
{
    auto changes = shared.store->pending_flag_changes(shared.account.id);
    if (!changes)
        co_return std::unexpected(from_store(std::move(changes.error())));
    if (changes->empty()) {
        shared.control.lock()->copy_searches.clear();
        co_return SyncResult<void>{};
    }
    auto folders = shared.store->list_folders(shared.account.id);
    if (!folders)
        co_return std::unexpected(from_store(std::move(folders.error())));

    // The rows by the folder the server holds their messages in. A message the server moved
    // (also one whose move back or on still waits) is marked where it is now: marked in its old
    // folder the change would reach nothing, and the copy that comes back or arrives would show
    // the server's old marks. One not found where the server put it keeps its marks waiting,
    // and is looked for again only after a wait that grows with each look that failed: pushes
    // come several times a pass, and its row may wait an hour before it goes.
    std::vector<SyncMessage> marked;
    marked.reserve(changes->size());
    for (auto& change : *changes)
        marked.push_back(std::move(change.message));
    std::vector<SyncMessage*> moved;
    const auto now = monotonic_now(shared);
    {
        auto control = shared.control.lock();
        auto& searches = control->copy_searches;
        std::set<std::string> waiting;
        for (const auto& row : marked)
            if (row.movedToFolder)
                waiting.insert(row.id);
        std::erase_if(searches, [&](const auto& entry) { return !waiting.contains(entry.first); });
        for (auto& row : marked) {
            if (!row.movedToFolder)
                continue;
            if (const auto search = searches.find(row.id);
                search != searches.end() && now < search->second.next)
                row.folderID.clear();
            else
                moved.push_back(&row);
        }
    }
    std::map<std::string, bool> checked;
    auto not_found = co_await place_moved_rows(session, *folders, moved, checked);
    if (!not_found)
        co_return std::unexpected(std::move(not_found.error()));
    {
        const std::set<const SyncMessage*> missing(not_found->begin(), not_found->end());
        auto control = shared.control.lock();
        for (const auto* row : moved)
            if (!missing.contains(row))
                control->copy_searches.erase(row->id);
        for (auto* row : *not_found) {
            auto& search = control->copy_searches[row->id];
            search.failed += 1;
            search.next = now + copy_search_delay(search.failed);
            row->folderID.clear();
        }
    }
    std::map<std::string, std::vector<SyncMessage>> by_folder;
    for (auto& row : marked)
        if (!row.folderID.empty())
            by_folder[row.folderID].push_back(std::move(row));

    for (auto& [folder_id, rows] : by_folder) {
        const auto* folder = folder_with_id(*folders, folder_id);
        if (!folder)
            continue;
        // A folder the server refuses (gone, or not writable) keeps its changes for a later
        // pass; it must not hold back the other folders and the rest of the pass.
        auto valid = co_await uids_still_valid(session, *folder, checked);
        if (!valid && imap::refused_by_server(valid.error()))
            continue;
        if (!valid)
            co_return std::unexpected(from_server(std::move(valid.error())));
        if (!*valid)
            continue;
        const std::string& folder_name = folder->name;
        const auto on_server = rows_on_server(rows);
        struct Change {
            std::optional<bool> seen;
            std::optional<bool> flagged;
            bool (*keep)(const SyncMessage&);
        };
        const Change order[] = {{true, std::nullopt, is_seen_row},
                                {false, std::nullopt, is_unseen_row},
                                {std::nullopt, true, is_flagged_row},
                                {std::nullopt, false, is_unflagged_row}};
        bool refused = false;
        for (const auto& change : order) {
            auto uids = uids_where(on_server, change.keep);
            if (uids.empty())
                continue;
            auto stored = co_await session.store_flag(change.seen, change.flagged, std::move(uids),
                                                      folder_name);
            // A folder the server keeps read-only never takes them: sent again at every pass
            // they would only wait for ever. They are given up, the user told, and the next
            // flag check shows the server's marks again.
            if (!stored && imap::refused_as_read_only(stored.error())) {
                auto control = shared.control.lock();
                control->notices.push_back(
                    read_only_flags_text(rows.size(), folder_name, stored.error().text));
                break;
            }
            if (!stored && imap::refused_by_server(stored.error())) {
                refused = true;
                break;
            }
            if (!stored)
                co_return std::unexpected(from_server(std::move(stored.error())));
        }
        if (refused)
            continue;
        if (auto cleared = shared.store->clear_pending_flags(rows); !cleared)
            co_return std::unexpected(from_store(std::move(cleared.error())));
    }

    auto control = shared.control.lock();
    control->last_push_at = monotonic_now(shared);
    co_return SyncResult<void>{};
}

asio::awaitable<SyncResult<std::vector<StoredFolder>>>
apply_pending_actions(WorkerShared& shared, imap::MailServer& session)
{
    auto& store = *shared.store;
    const auto& account = shared.account.id;
    const auto now = wall_now(shared);
    // The settings count nanoseconds; instants are kept to the microsecond.
    const auto before = [&](std::chrono::nanoseconds span) {
        return std::chrono::floor<core::Timestamp::duration>(now - span);
    };
    if (auto purged = store.purge_stale_pending(account, before(shared.settings.action_expiry));
        !purged)
        co_return std::unexpected(from_store(std::move(purged.error())));
    auto due = store.due_pending_actions(account, before(shared.settings.action_grace));
    if (!due)
        co_return std::unexpected(from_store(std::move(due.error())));
    if (due->empty())
        co_return std::vector<StoredFolder>{};
    auto listed = store.list_folders(account);
    if (!listed)
        co_return std::unexpected(from_store(std::move(listed.error())));
    std::vector<StoredFolder> folders = std::move(*listed);

    bool wake = false;
    std::vector<std::string> received;
    std::map<std::string, bool> checked;
    auto rehomed = co_await from_where_held(shared, session, std::move(*due), folders, checked);
    if (!rehomed)
        co_return std::unexpected(std::move(rehomed.error()));
    const auto groups = group_due_rows(std::move(*rehomed), folders);
    for (const auto& group : groups) {
        // A copy: creating a destination folder may replace the folder list.
        const StoredFolder source = *folder_with_id(folders, group.folder_id);
        SyncResult<GroupOutcome> outcome;
        const bool removes =
            group.action.kind == Kind::purge ||
            (group.action.kind == Kind::trash && source.role == FolderRole::drafts);
        if (removes)
            outcome = co_await remove_group(shared, session, source, group, checked);
        else if (group.action.kind == Kind::restore)
            outcome = co_await restore_group(shared, session, source, group, folders, checked);
        else
            outcome = co_await move_group(shared, session, source, group, folders, checked);

        if (outcome) {
            wake = wake || outcome->wake;
            for (auto& name : outcome->received)
                if (std::find(received.begin(), received.end(), name) == received.end())
                    received.push_back(std::move(name));
            continue;
        }
        if (refused_for_now(outcome.error()))
            continue;
        auto notice = refusal_notice(outcome.error(), group, source);
        if (!notice)
            co_return std::unexpected(std::move(outcome.error()));
        // A refused restore leaves the messages where the server put them; they show up there
        // through synchronisation.
        auto settled = group.action.kind == Kind::restore
                           ? store.delete_messages(ids_of_rows(group.rows))
                           : store.undo_pending_moves(ids_still_queued(store, group));
        if (!settled)
            co_return std::unexpected(from_store(std::move(settled.error())));
        auto control = shared.control.lock();
        control->notices.push_back(std::move(*notice));
    }

    {
        auto control = shared.control.lock();
        control->last_push_at = monotonic_now(shared);
    }
    if (wake)
        wake_worker(shared, false, false, false);

    std::vector<StoredFolder> destinations;
    for (const auto& name : received)
        if (const auto* folder = folder_named(folders, name))
            destinations.push_back(*folder);
    co_return destinations;
}

} // namespace wh::sync
