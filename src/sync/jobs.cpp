#include "sync/jobs.hpp"

#include "core/drafts.hpp"
#include "core/unicode.hpp"
#include "imap/messages.hpp"
#include "mime/summary.hpp"
#include "platform/time.hpp"
#include "sync/folder_sync.hpp"
#include "sync/replay.hpp"
#include "sync/worker.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <set>

namespace wh::sync {
namespace {

std::string_view created_folder_name(FolderRole role)
{
    return role == FolderRole::sent ? "Sent" : "Drafts";
}

// The Message-ID written in a message's header block.
std::optional<std::string> written_message_id(std::string_view message)
{
    const std::size_t blank = message.find("\r\n\r\n");
    const std::string_view header =
        blank == std::string_view::npos ? message : message.substr(0, blank + 2);
    return mime::summarize_message_headers(header, mime::FetchDetails{}, core::Timestamp{})
        .messageID;
}

// One download on the fetch session: a failure other than a sign-in refusal drops the
// session and tries once more on a new one. A server that answered that the message is not
// there has a sound connection and would say the same again: its answer stands.
template <class T, class Attempt>
asio::awaitable<SyncResult<T>> with_fetch_session(WorkerShared& shared, Attempt& attempt)
{
    auto slot = co_await shared.fetch_session.lock();
    SyncResult<T> result = std::unexpected(SyncError{});
    for (int round = 0; round < 2; ++round) {
        auto session = co_await connected_session(shared, *slot);
        if (!session) {
            result = std::unexpected(std::move(session.error()));
        } else {
            result = co_await attempt(**session);
            if (result)
                co_return result;
            if (result.error().kind == SyncError::Kind::Server &&
                imap::gone_from_server(result.error().server))
                co_return result;
        }
        co_await drop_session(*slot);
        if (result.error().is_sign_in_refused())
            break;
    }
    co_return result;
}

// Runs `work` (imap::MailServer& -> awaitable<bool>) on the worker session held in `slot`; when
// no session can be had or `work` fails, the session is dropped so the next use connects anew.
template <class Work>
asio::awaitable<bool> on_worker_session(WorkerShared& shared, SessionSlot& slot, Work work)
{
    bool done = false;
    if (auto session = co_await connected_session(shared, slot))
        done = co_await work(**session);
    if (!done)
        co_await drop_session(slot);
    co_return done;
}

asio::awaitable<SyncResult<std::optional<std::uint32_t>>>
append_attempt(WorkerShared& shared, SessionSlot& slot, FolderRole role, const std::string& message,
               bool seen, bool draft)
{
    auto session = co_await connected_session(shared, slot);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    auto& server = **session;
    auto rows = shared.store->list_folders(shared.account.id);
    if (!rows)
        co_return std::unexpected(SyncError::from_store(std::move(rows.error())));
    // The stored list may be older than the server's (the folder made by another program since
    // the last refresh): the server is asked before a folder is made.
    auto refresh = [&]() -> asio::awaitable<SyncResult<imap::FolderList>> {
        auto listed = co_await server.list_server_folders();
        if (!listed)
            co_return std::unexpected(SyncError::from_server(std::move(listed.error())));
        rows = shared.store->upsert_folders(shared.account.id, server_folders_from(*listed));
        if (!rows)
            co_return std::unexpected(SyncError::from_store(std::move(rows.error())));
        co_return std::move(*listed);
    };
    std::string folder_name;
    if (!first_folder_with_role(*rows, role)) {
        auto listed = co_await refresh();
        if (!listed)
            co_return std::unexpected(std::move(listed.error()));
        if (!first_folder_with_role(*rows, role)) {
            // Some servers keep every folder under the inbox ("INBOX.Drafts"); one that refuses
            // a folder at the top gets it there.
            folder_name = std::string(created_folder_name(role));
            auto created = co_await server.create_folder(folder_name);
            if (!created) {
                std::vector<std::string> names;
                for (const auto& folder : *listed)
                    names.push_back(folder.first);
                folder_name = inbox_child_name(names, created_folder_name(role));
                if (auto nested = co_await server.create_folder(folder_name); !nested)
                    co_return std::unexpected(SyncError::from_server(std::move(created.error())));
            }
            if (auto again = co_await refresh(); !again)
                co_return std::unexpected(std::move(again.error()));
        }
    }
    if (const auto* folder = first_folder_with_role(*rows, role))
        folder_name = folder->name;
    auto appended = co_await server.append_message(message, folder_name, seen, draft);
    if (!appended)
        co_return std::unexpected(SyncError::from_server(std::move(appended.error())));
    if (*appended)
        co_return *appended;
    // A server without UIDPLUS does not say where it put the message; its Message-ID, new for
    // every message built, finds it. Without the uid a draft's copy could never be replaced,
    // and every save would leave one more copy behind.
    const auto id = written_message_id(message);
    if (!id)
        co_return std::optional<std::uint32_t>{};
    std::vector<std::string> wanted(1, *id);
    // The message is stored either way: a search that fails leaves its uid unknown rather than
    // making the append look failed, which would store it again.
    auto found = co_await server.find_uids_by_message_id(std::move(wanted), folder_name);
    if (!found || found->empty())
        co_return std::optional<std::uint32_t>{};
    co_return std::ranges::max(*found);
}

asio::awaitable<SyncResult<std::uint32_t>> search_attempt(WorkerShared& shared, SessionSlot& slot,
                                                          const core::SearchQuery& query,
                                                          const std::string& search_text,
                                                          const std::vector<FolderRole>& roles,
                                                          std::uint32_t limit, bool& search_refused)
{
    auto& store = *shared.store;
    auto rows = store.list_folders(shared.account.id);
    if (!rows)
        co_return std::unexpected(SyncError::from_store(std::move(rows.error())));
    std::vector<StoredFolder> kept;
    for (const auto& row : *rows)
        if (std::ranges::find(roles, row.role) != roles.end())
            kept.push_back(row);
    auto session = co_await connected_session(shared, slot);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    auto& server = **session;

    std::uint32_t total = 0;
    std::map<std::string, bool> checked;
    for (const auto& folder : kept) {
        bool start_over = folder.highestUID == 0;
        if (!start_over) {
            // The uids found are the server's numbering now: a folder it has numbered anew is
            // synchronised first, or they would name the stored messages of the old numbering.
            auto valid = co_await uids_still_valid(server, folder, checked);
            if (!valid)
                co_return std::unexpected(SyncError::from_server(std::move(valid.error())));
            start_over = !*valid;
        }
        if (start_over)
            if (auto synced = co_await sync_one_folder(shared, server, folder); !synced)
                co_return std::unexpected(std::move(synced.error()));
        shared.status_reporter(AccountStatus::step(fmt::format("Searching {}", folder.name), true));
        auto found = co_await server.search_folder(query, folder.name, limit);
        if (!found) {
            search_refused = imap::refused_by_server(found.error());
            co_return std::unexpected(SyncError::from_server(std::move(found.error())));
        }
        // A hit above the newest stored uid is mail the folder's synchronisation has not
        // fetched yet. Storing it alone would mark the folder as fetched up to it, and the mail
        // that arrived before it would never be fetched: the folder catches up first.
        if (auto newest = store.folder_by_id(folder.id); !newest) {
            co_return std::unexpected(SyncError::from_store(std::move(newest.error())));
        } else if (*newest && std::ranges::any_of(*found, [&](std::uint32_t uid) {
                       return uid > (*newest)->highestUID;
                   })) {
            if (auto synced = co_await sync_one_folder(shared, server, **newest); !synced)
                co_return std::unexpected(std::move(synced.error()));
        }
        auto known = store.known_uids(folder.id, *found);
        if (!known)
            co_return std::unexpected(SyncError::from_store(std::move(known.error())));
        auto caught_up = store.folder_by_id(folder.id);
        if (!caught_up)
            co_return std::unexpected(SyncError::from_store(std::move(caught_up.error())));
        // A hit still above it is one the synchronisation did not take.
        const std::vector<std::uint32_t> missing =
            uids_to_store(*found, *known, *caught_up ? (*caught_up)->highestUID : 0);
        if (!missing.empty()) {
            if (auto opened = co_await server.open_folder(folder.name); !opened)
                co_return std::unexpected(SyncError::from_server(std::move(opened.error())));
            auto summaries = co_await server.fetch_summaries_for_uids(missing);
            if (!summaries)
                co_return std::unexpected(SyncError::from_server(std::move(summaries.error())));
            auto fresh = store.folder_by_id(folder.id);
            if (!fresh)
                co_return std::unexpected(SyncError::from_store(std::move(fresh.error())));
            const StoredFolder& target = *fresh ? **fresh : folder;
            if (auto ingested = store.ingest_headers(target, *summaries); !ingested)
                co_return std::unexpected(SyncError::from_store(std::move(ingested.error())));
        }
        const auto ids = message_ids_for_uids(folder.id, *found);
        if (auto recorded = store.record_server_search_hits(search_text, ids, wall_now(shared));
            !recorded)
            co_return std::unexpected(SyncError::from_store(std::move(recorded.error())));
        total += static_cast<std::uint32_t>(found->size());
    }
    co_return total;
}

} // namespace

asio::awaitable<void> fetch_message_body(SyncEngine& engine, std::vector<std::string> message_ids)
{
    auto& engine_store = *engine.shared()->store;
    std::vector<std::string> account_order;
    std::map<std::string, std::vector<SyncMessage>> groups;
    for (const auto& id : message_ids) {
        auto row = engine_store.message_row(id);
        if (!row || !*row)
            continue;
        auto& group = groups[(*row)->accountID];
        if (group.empty())
            account_order.push_back((*row)->accountID);
        group.push_back(std::move(**row));
    }

    for (const auto& account_id : account_order) {
        auto handle = engine.account_handle(account_id);
        if (!handle)
            continue;
        auto& shared = *handle->shared;
        auto rows = shared.store->list_folders(shared.account.id);
        if (!rows)
            continue;
        std::map<std::string, const StoredFolder*> folders;
        for (const auto& folder : *rows)
            folders.emplace(folder.id, &folder);
        std::map<std::string, bool> checked;
        bool changed = false;
        for (const auto& row : groups[account_id]) {
            auto found = folders.find(row.folderID);
            if (found == folders.end())
                continue;
            const StoredFolder& folder = *found->second;
            if (auto fresh = shared.store->message_row(row.id);
                fresh && *fresh && (*fresh)->isBodyLoaded)
                continue;
            const auto uid = server_uid(row.uid);
            if (!uid)
                continue;
            const std::string& message_id = row.id;
            // A body the store refuses is this message's trouble: the session is kept.
            bool stored = false;
            auto attempt = [&](imap::MailServer& server) -> asio::awaitable<SyncResult<void>> {
                // Another download (the same conversation opened again) may have stored the
                // body while this one waited for the download session.
                if (auto again = shared.store->message_row(message_id);
                    again && *again && (*again)->isBodyLoaded)
                    co_return SyncResult<void>{};
                // Once the server has numbered the folder anew, the uid fetches another
                // message's body; the message waits for the folder's synchronisation instead.
                auto valid = co_await uids_still_valid(server, folder, checked);
                if (!valid)
                    co_return std::unexpected(SyncError::from_server(std::move(valid.error())));
                if (!*valid)
                    co_return SyncResult<void>{};
                auto body = co_await server.fetch_body(*uid, folder.name);
                if (!body)
                    co_return std::unexpected(SyncError::from_server(std::move(body.error())));
                stored = shared.store->store_body(message_id, *body).has_value();
                co_return SyncResult<void>{};
            };
            auto fetched = co_await with_fetch_session<void>(shared, attempt);
            if (fetched && stored)
                changed = true;
            // The server would refuse the sign-in for every further message as well, and
            // servers lock out an account or an address after a run of refused sign-ins.
            if (!fetched && fetched.error().is_sign_in_refused())
                break;
        }
        if (changed)
            shared.mailbox_reporter();
    }
}

asio::awaitable<std::expected<std::string, ApiError>>
download_attachment(SyncEngine& engine, std::string message_id, std::string section)
{
    auto row = engine.shared()->store->message_row(message_id);
    if (!row)
        co_return std::unexpected(ApiError(fmt_sync_error(SyncError::from_store(row.error()))));
    if (!*row)
        co_return std::unexpected(ApiError(std::string(attachment_unavailable_sentence)));
    auto target = engine.account_handle_for_folder((*row)->folderID);
    if (!target)
        co_return std::unexpected(std::move(target.error()));
    const auto uid = server_uid((*row)->uid);
    if (!uid)
        co_return std::unexpected(ApiError(std::string(attachment_unavailable_sentence)));

    const std::string& folder_name = target->folder.name;
    // As for bodies: a uid the server has numbered anew would fetch another message's part.
    std::map<std::string, bool> checked;
    bool renumbered = false;
    auto attempt = [&](imap::MailServer& server) -> asio::awaitable<SyncResult<std::string>> {
        auto valid = co_await uids_still_valid(server, target->folder, checked);
        if (!valid)
            co_return std::unexpected(SyncError::from_server(std::move(valid.error())));
        renumbered = !*valid;
        if (renumbered)
            co_return std::string();
        auto bytes = co_await server.fetch_body_part(*uid, folder_name, section);
        if (!bytes)
            co_return std::unexpected(SyncError::from_server(std::move(bytes.error())));
        co_return std::move(*bytes);
    };
    auto result = co_await with_fetch_session<std::string>(*target->handle->shared, attempt);
    if (result && renumbered)
        co_return std::unexpected(ApiError(std::string(attachment_unavailable_sentence)));
    if (!result) {
        const auto& error = result.error();
        std::optional<std::string> help;
        if (error.kind == SyncError::Kind::Server)
            help = error.server.help;
        co_return std::unexpected(ApiError(fmt_sync_error(error), std::move(help)));
    }
    co_return std::move(*result);
}

asio::awaitable<std::optional<std::uint32_t>>
run_server_search(AccountHandlePtr handle, core::SearchQuery query, std::string search_text,
                  std::vector<FolderRole> roles, std::uint32_t limit)
{
    // File names and attachments are not asked of the server: a search of nothing else sends
    // no search, and so waits for no pass and needs neither a connection nor any folder checked.
    if (imap::search_keys(query, platform::TimeZone::utc()).empty())
        co_return std::uint32_t{0};
    auto& shared = *handle->shared;
    auto slot = co_await shared.worker_session.lock();
    bool search_refused = false;
    auto total =
        co_await search_attempt(shared, *slot, query, search_text, roles, limit, search_refused);
    if (!total) {
        co_await drop_session(*slot);
        // A server that turns down this one search (a text too long for it, a character set it
        // lacks) has nothing wrong with the account: only the search comes back empty-handed.
        shared.status_reporter(search_refused ? job_success_status(shared)
                                              : job_failure_status(total.error()));
        co_return std::nullopt;
    }
    shared.status_reporter(job_success_status(shared));
    shared.mailbox_reporter();
    co_return *total;
}

asio::awaitable<SyncResult<void>> check_folder_now(WorkerShared& shared, std::string folder_id)
{
    auto slot = co_await shared.worker_session.lock();
    auto folder = shared.store->folder_by_id(folder_id);
    if (!folder)
        co_return std::unexpected(SyncError::from_store(std::move(folder.error())));
    if (!*folder)
        co_return SyncResult<void>{};
    shared.status_reporter(AccountStatus::step(fmt::format("Checking {}", (*folder)->name), false));
    auto session = co_await connected_session(shared, *slot);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    auto synced = co_await sync_one_folder(shared, **session, **folder);
    if (!synced)
        co_await drop_session(*slot);
    co_return synced;
}

asio::awaitable<void> check_folder(SyncEngine& engine, std::string folder_id)
{
    auto target = engine.account_handle_for_folder(folder_id);
    if (!target)
        co_return;
    auto& shared = *target->handle->shared;
    {
        auto control = shared.control.lock();
        control->requested_folders.insert(folder_id);
    }
    auto result = co_await check_folder_now(shared, folder_id);
    // A refused sign-in is not tried again at once: repeated refusals can lock the account.
    if (!result && !result.error().is_sign_in_refused()) {
        co_await platform::sleep_for(shared.settings.first_retry_delay);
        result = co_await check_folder_now(shared, folder_id);
    }
    shared.status_reporter(result ? job_success_status(shared)
                                  : job_failure_status(result.error()));
    shared.mailbox_reporter();
}

asio::awaitable<void> push_pending_actions(SyncEngine& engine, std::string account_id)
{
    auto handle = engine.account_handle(account_id);
    if (!handle)
        co_return;
    auto& shared = *handle->shared;
    {
        auto slot = co_await shared.worker_session.lock();
        co_await on_worker_session(
            shared, *slot, [&](imap::MailServer& server) -> asio::awaitable<bool> {
                // Read and flag changes still waiting (their own push failed) go first: once
                // a message has moved they would be sent to the place it left.
                if (!co_await push_flag_changes(shared, server))
                    co_return false;
                auto destinations = co_await apply_pending_actions(shared, server);
                if (!destinations)
                    co_return false;
                for (const auto& folder : *destinations) {
                    if (!co_await sync_one_folder(shared, server, folder))
                        co_return false;
                }
                co_return true;
            });
    }
    shared.mailbox_reporter();
}

asio::awaitable<void> push_flag_changes_now(SyncEngine& engine, std::string account_id)
{
    auto handle = engine.account_handle(account_id);
    if (!handle)
        co_return;
    auto& shared = *handle->shared;
    auto slot = co_await shared.worker_session.lock();
    co_await on_worker_session(shared, *slot,
                               [&](imap::MailServer& server) -> asio::awaitable<bool> {
                                   co_return bool(co_await push_flag_changes(shared, server));
                               });
}

asio::awaitable<std::optional<std::uint32_t>> append_to_server_folder(AccountHandlePtr handle,
                                                                      FolderRole role,
                                                                      std::string message,
                                                                      bool seen, bool draft)
{
    auto& shared = *handle->shared;
    auto slot = co_await shared.worker_session.lock();
    auto appended = co_await append_attempt(shared, *slot, role, message, seen, draft);
    if (!appended) {
        co_await drop_session(*slot);
        co_return std::nullopt;
    }
    co_return *appended;
}

namespace {

// The account whose drafts folder could not be given the draft's copy, when so.
asio::awaitable<std::optional<std::string>> save_draft_once(SyncEngine& engine,
                                                            const std::string& draft_id)
{
    const auto& outbox = engine.outbox_store();
    const auto& build = engine.build_message();
    if (!outbox || !build)
        co_return std::nullopt;
    auto loaded = outbox->load_draft(draft_id);
    if (!loaded || !*loaded || (*loaded)->state != core::DraftState::editing)
        co_return std::nullopt;
    const core::Draft draft = std::move(**loaded);
    auto identities = outbox->sending_identities(draft.accountId);
    if (!identities)
        co_return std::nullopt;
    auto identity = sending_identity(*identities, draft);
    if (!identity)
        co_return std::nullopt;
    auto handle = engine.account_handle(draft.accountId);
    if (!handle)
        co_return draft.accountId;
    auto message = build(draft, *identity, true);
    if (!message)
        co_return std::nullopt;
    auto uid = co_await append_to_server_folder(handle, FolderRole::drafts, std::move(*message),
                                                true, true);
    if (!uid)
        co_return draft.accountId;

    const ServerCopy fresh{draft.accountId, *uid};
    auto recorded = outbox->set_server_draft_location(draft_id, draft.accountId, *uid);
    std::vector<ServerCopy> remove;
    if (recorded && recorded->recorded) {
        if (recorded->previous && *recorded->previous != fresh)
            remove.push_back(*recorded->previous);
        if (auto known = outbox->server_copies_of_draft(draft_id)) {
            for (const auto& copy : *known) {
                // Copies appended after this one belong to a newer save.
                if (copy.account_id == fresh.account_id && copy.uid >= fresh.uid)
                    continue;
                remove.push_back(copy);
            }
        }
    } else {
        // The draft was sent or discarded meanwhile: the copy just stored belongs to nobody.
        remove.push_back(fresh);
    }
    co_await delete_server_draft(engine, draft_id, std::move(remove));
    // The message the draft was opened from is replaced by the copy just recorded.
    if (recorded && recorded->recorded && draft.origin &&
        !(draft.origin->accountId == fresh.account_id && draft.origin->uid == fresh.uid))
        co_await remove_draft_origin(engine, *draft.origin);
    co_return std::nullopt;
}

} // namespace

asio::awaitable<void> save_draft_on_server(SyncEngine& engine, std::string draft_id)
{
    // Saves that come while a copy is being stored fold into one more run after it, which
    // reads the draft as it is then.
    if (!engine.begin_draft_copy(draft_id))
        co_return;
    bool again = true;
    while (again) {
        std::optional<std::string> owed;
        try {
            owed = co_await save_draft_once(engine, draft_id);
        } catch (...) {
            engine.end_draft_copy(draft_id, true);
            throw;
        }
        // Closed while its account was away, the draft would be in no drafts folder, and
        // nowhere to be opened again, until it is stored once more.
        engine.owe_draft_copy(draft_id, std::move(owed));
        again = engine.end_draft_copy(draft_id);
    }
}

void start_saving_draft_on_server(std::shared_ptr<SyncEngine> engine, std::string draft_id)
{
    auto& runtime = engine->runtime();
    runtime.detach(
        [](std::shared_ptr<SyncEngine> engine, std::string id) -> asio::awaitable<void> {
            co_await save_draft_on_server(*engine, std::move(id));
        }(std::move(engine), std::move(draft_id)));
}

asio::awaitable<std::vector<ServerCopy>> delete_server_draft(SyncEngine& engine,
                                                             std::string draft_id,
                                                             std::vector<ServerCopy> copies)
{
    const std::string prefix = core::draft_message_id_prefix(draft_id);
    std::map<std::string, std::set<std::uint32_t>> by_account;
    for (const auto& copy : copies)
        if (auto uid = server_uid(copy.uid))
            by_account[copy.account_id].insert(*uid);

    // What cannot go now (the account is offline) goes when the account is back.
    std::vector<ServerCopy> unmarked;
    const auto later = [&](const std::string& account_id, const std::set<std::uint32_t>& uids) {
        std::vector<ServerCopy> left;
        for (const auto uid : uids)
            left.push_back(ServerCopy{account_id, uid});
        const auto now = core::Timestamp(std::chrono::milliseconds(engine.shared()->clock->now_ms()));
        if (const auto& outbox = engine.outbox_store())
            if (auto marked = outbox->mark_server_copies_for_removal(draft_id, left, now))
                left = std::move(*marked);
        unmarked.insert(unmarked.end(), left.begin(), left.end());
    };

    for (const auto& [account_id, uid_set] : by_account) {
        auto handle = engine.account_handle(account_id);
        if (!handle) {
            later(account_id, uid_set);
            continue;
        }
        auto& shared = *handle->shared;
        {
            auto slot = co_await shared.worker_session.lock();
            auto rows = shared.store->list_folders(account_id);
            const StoredFolder* drafts =
                rows ? first_folder_with_role(*rows, FolderRole::drafts) : nullptr;
            bool done = false;
            if (drafts) {
                const std::vector<std::uint32_t> listed(uid_set.begin(), uid_set.end());
                done = co_await on_worker_session(
                    shared, *slot, [&](imap::MailServer& server) -> asio::awaitable<bool> {
                        // A uid is only a place: after the server renumbered the folder, or for
                        // a copy found in another drafts folder, it may name someone else's
                        // message. Only the copies that carry this draft's Message-ID go.
                        if (!co_await server.open_folder(drafts->name))
                            co_return false;
                        auto found = co_await server.fetch_summaries_for_uids(listed);
                        if (!found)
                            co_return false;
                        std::vector<std::uint32_t> uids;
                        for (const auto& summary : *found)
                            if (summary.messageID &&
                                core::to_lower_unicode(*summary.messageID).starts_with(prefix))
                                uids.push_back(summary.uid);
                        if (uids.empty())
                            co_return true;
                        if (!co_await server.remove_messages(uids, drafts->name))
                            co_return false;
                        co_return bool(
                            shared.store->delete_messages(message_ids_for_uids(drafts->id, uids)));
                    });
            }
            if (!done)
                later(account_id, uid_set);
        }
        shared.mailbox_reporter();
    }
    co_return unmarked;
}

asio::awaitable<void> remove_draft_origin(SyncEngine& engine, core::DraftOrigin origin)
{
    if (origin.uid == 0)
        co_return;
    // Offline: it goes when the account is back.
    const auto later = [&] {
        if (const auto& outbox = engine.outbox_store())
            (void)outbox->mark_draft_origin_for_removal(
                origin, core::Timestamp(std::chrono::milliseconds(engine.shared()->clock->now_ms())));
    };
    auto handle = engine.account_handle(origin.accountId);
    if (!handle) {
        later();
        co_return;
    }
    auto& shared = *handle->shared;
    {
        auto slot = co_await shared.worker_session.lock();
        auto rows = shared.store->list_folders(origin.accountId);
        if (!rows)
            co_return;
        const auto folder = std::ranges::find(*rows, origin.folderId, &StoredFolder::id);
        if (folder == rows->end())
            co_return;
        const bool done = co_await on_worker_session(
            shared, *slot, [&](imap::MailServer& server) -> asio::awaitable<bool> {
                auto status = co_await server.open_folder(folder->name);
                if (!status)
                    co_return false;
                // Renumbered since: the uid may name another message now. A server that
                // sends no UIDVALIDITY (0) said nothing about its uids.
                if (status->uid_validity != 0 && status->uid_validity != origin.uidValidity)
                    co_return true;
                const std::vector<std::uint32_t> uids(1, origin.uid);
                if (!co_await server.remove_messages(uids, folder->name))
                    co_return false;
                co_return bool(shared.store->delete_messages(message_ids_for_uids(folder->id, uids)));
            });
        if (!done)
            later();
    }
    shared.mailbox_reporter();
}

std::optional<core::Identity> sending_identity(const std::vector<core::Identity>& identities,
                                               const core::Draft& draft)
{
    if (draft.identityId) {
        auto named = std::ranges::find_if(
            identities, [&](const auto& identity) { return identity.id == *draft.identityId; });
        if (named != identities.end())
            return *named;
    }
    auto marked =
        std::ranges::find_if(identities, [](const auto& identity) { return identity.isDefault; });
    if (marked != identities.end())
        return *marked;
    if (identities.empty())
        return std::nullopt;
    return identities.front();
}

} // namespace wh::sync
