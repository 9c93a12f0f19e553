/*
 * Answers the interface's reading commands: the sidebar, conversation lists, local search, an
 * opened conversation, the count asked before emptying a folder, and a request to synchronise.
 * Each command first obtains the mail services and returns their error if they are not ready, then
 * reads the store and turns the stored records into view objects. The sync engine may be absent;
 * the stored mail is still shown then. Opening a conversation and refreshing also set the engine
 * to work, without waiting for the mail to arrive.
 */
#include "api/reading/reading.hpp"

#include "api/accounts/accounts.hpp"
#include "api/commands/run.hpp"
#include "api/reading/thread_rows.hpp"
#include "api/state/command_helpers.hpp"
#include "store/accounts.hpp"
#include "store/folder_state.hpp"
#include "store/sender_checks.hpp"
#include "store/thread_lists.hpp"
#include "store/unread_counts.hpp"
#include "sync/jobs.hpp"
#include "sync/worker_state.hpp"

#include <algorithm>
#include <array>

namespace wh::api {

namespace {

using store::ThreadFilter;
using store::ThreadFilterKind;

// Page sizes for a request that names no limit; a limit that is given is passed on as it stands.
constexpr std::size_t default_page = 500;
constexpr std::size_t default_search_page = 200;

std::uint32_t count_of(const store::ThreadCounts& counts, const ThreadFilter& key)
{
    // A filter missing from the result has nothing to count and reads as zero.
    const auto found = counts.find(key);
    return found == counts.end() ? 0 : views::saturated_count(found->second);
}

ThreadFilter filter_of(const args::Mailbox& mailbox)
{
    namespace m = args::mailbox;
    // The last branch takes whatever is not named above as a category. A new kind of mailbox that
    // has an id would therefore compile and be listed as a category unless it gets its own branch;
    // one without an id would fail to compile.
    return std::visit(
        [](const auto& choice) -> ThreadFilter {
            using T = std::decay_t<decltype(choice)>;
            if constexpr (std::is_same_v<T, m::Inbox>)
                return ThreadFilter::fixed(ThreadFilterKind::inbox);
            else if constexpr (std::is_same_v<T, m::Flagged>)
                return ThreadFilter::fixed(ThreadFilterKind::flagged);
            else if constexpr (std::is_same_v<T, m::Snoozed>)
                return ThreadFilter::fixed(ThreadFilterKind::snoozed);
            else if constexpr (std::is_same_v<T, m::Sent>)
                return ThreadFilter::fixed(ThreadFilterKind::sent);
            else if constexpr (std::is_same_v<T, m::Drafts>)
                return ThreadFilter::fixed(ThreadFilterKind::drafts);
            else if constexpr (std::is_same_v<T, m::Archive>)
                return ThreadFilter::fixed(ThreadFilterKind::archive);
            else if constexpr (std::is_same_v<T, m::Junk>)
                return ThreadFilter::fixed(ThreadFilterKind::junk);
            else if constexpr (std::is_same_v<T, m::Trash>)
                return ThreadFilter::fixed(ThreadFilterKind::trash);
            else if constexpr (std::is_same_v<T, m::WaitingOn>)
                return ThreadFilter::fixed(ThreadFilterKind::waitingOn);
            else if constexpr (std::is_same_v<T, m::Folder>)
                return ThreadFilter::folder(choice.id);
            else
                return ThreadFilter::category(choice.id);
        },
        mailbox);
}

std::vector<views::ThreadRowView> rows_of(const std::vector<store::Conversation>& page)
{
    std::vector<views::ThreadRowView> rows;
    rows.reserve(page.size());
    for (const auto& summary : page)
        rows.push_back(thread_row_view(summary));
    return rows;
}

// A negative stored size is raised to zero before the cast, because -1 would otherwise turn into
// 18446744073709551615.
views::AttachmentView attachment_view(const store::StoredAttachment& attachment)
{
    return {attachment.id, attachment.filename, attachment.mimeType,
            static_cast<std::uint64_t>(std::max<std::int64_t>(attachment.size, 0)), false};
}

// `authentication`: the message's sender checks as far as they can be trusted.
views::MessageView message_view(const store::ConversationMessage& entry,
                                std::optional<mime::AuthenticationResult> authentication)
{
    const auto& row = entry.message;
    views::MessageView view;
    view.id = row.id;
    view.accountId = row.accountID;
    view.folderId = row.folderID;
    view.folderRole = entry.folderRole;
    view.subject = row.subject;
    view.from = core::Contact{row.fromName, row.fromAddress};
    view.to = row.to;
    view.cc = row.cc;
    view.replyTo = row.replyTo;
    view.dateMs = instant_ms(row.date);
    view.isSeen = row.isSeen;
    view.isFlagged = row.isFlagged;
    view.snippet = row.snippet;
    // The body itself is not put in the view; this tells the interface whether it is already
    // stored or still has to arrive.
    view.bodyLoaded = row.isBodyLoaded;
    // Inline attachments are left out of the list, as they are parts of the body and not files the
    // sender attached separately.
    for (const auto& attachment : entry.attachments)
        if (!attachment.isInline)
            view.attachments.push_back(attachment_view(attachment));
    view.authentication = std::move(authentication);
    view.isBulk = row.isBulk;
    // The web address is preferred, with the mail address as the fallback when there is no https
    // one.
    if (row.unsubscribe)
        view.unsubscribeUrl =
            row.unsubscribe->https ? row.unsubscribe->https : row.unsubscribe->mailto;
    view.isFromMe = entry.isFromMe;
    view.isDraft = entry.isDraft;
    return view;
}

} // namespace

BodyResult<views::SidebarView> sidebar_get(AppState& state)
{
    auto services = ready_mail_services(state);
    if (!services)
        co_return std::unexpected(services.error());
    const auto& store = (*services)->store;
    // Without an engine the map is empty, and the accounts are then shown without a sync state.
    const auto states =
        (*services)->engine ? (*services)->engine->account_sync_states() : sync::AccountStates{};

    auto accounts = store::all_accounts(*store);
    if (!accounts)
        co_return std::unexpected(database_read_error(accounts.error()));
    // Folders are gathered before counting because each one adds its own filter to the count. One
    // failed read ends the command, so a sidebar with some folders missing is never returned.
    std::vector<store::StoredFolder> folders;
    for (const auto& account : *accounts) {
        auto own = store::account_folders(*store, account.id);
        if (!own)
            co_return std::unexpected(database_read_error(own.error()));
        folders.insert(folders.end(), own->begin(), own->end());
    }

    // The first five places are read back by position when the view is filled, so their order must
    // match the indexes 0 to 4 used there. The folders come behind them and are looked up by id
    // instead.
    std::vector<ThreadFilter> keys = {ThreadFilter::fixed(ThreadFilterKind::inbox),
                                      ThreadFilter::fixed(ThreadFilterKind::flagged),
                                      ThreadFilter::fixed(ThreadFilterKind::snoozed),
                                      ThreadFilter::fixed(ThreadFilterKind::drafts),
                                      ThreadFilter::fixed(ThreadFilterKind::waitingOn)};
    for (const auto& folder : folders)
        keys.push_back(ThreadFilter::folder(folder.id));
    // A single call counts for the fixed mailboxes and the folders together.
    auto counts = store::unread_counts(*store, keys);
    if (!counts)
        co_return std::unexpected(database_read_error(counts.error()));

    views::SidebarView view;
    for (const auto& account : *accounts) {
        // An account the engine does not report is passed on with no state, which is not an error.
        const auto found = states.find(account.id);
        auto summary = account_view(
            account, found == states.end() ? std::nullopt
                                           : std::optional<sync::AccountSyncState>(found->second));
        view.accounts.push_back({summary.id, summary.name, summary.address, summary.provider,
                                 summary.color, summary.state});
    }
    for (const auto& folder : folders)
        view.folders.push_back({folder.id, folder.accountID, folder.name, folder.role,
                                count_of(*counts, ThreadFilter::folder(folder.id)),
                                folder.olderOnServer});
    // These indexes follow the order in which the filter list was started above.
    view.inboxUnread = count_of(*counts, keys[0]);
    view.flagged = count_of(*counts, keys[1]);
    view.snoozed = count_of(*counts, keys[2]);
    view.drafts = count_of(*counts, keys[3]);
    view.waitingOn = count_of(*counts, keys[4]);
    co_return view;
}

BodyResult<std::vector<views::ThreadRowView>> threads_list(AppState& state, args::ListArgs args)
{
    auto services = ready_mail_services(state);
    if (!services)
        co_return std::unexpected(services.error());
    const std::size_t limit = args.limit ? *args.limit : default_page;
    // The mailbox choice becomes a store filter here; the rows keep the order in which the store
    // returns the conversations.
    auto page =
        store::list_threads(*(*services)->store, filter_of(args.mailbox), std::nullopt, limit);
    if (!page)
        co_return std::unexpected(database_read_error(page.error()));
    co_return rows_of(*page);
}

BodyResult<views::FolderCountView> folder_count(AppState& state, args::IdArgs args)
{
    auto services = ready_mail_services(state);
    if (!services)
        co_return std::unexpected(services.error());
    // The count is what the interface asks before emptying the folder: the messages emptying
    // removes, not those that wait to leave it or that the user has asked back from it.
    const auto& db = *(*services)->store;
    auto folder = store::get_folder(db, args.id);
    if (!folder)
        co_return std::unexpected(database_read_error(folder.error()));
    // An unknown folder is answered with a default view and not with an error.
    if (!*folder)
        co_return views::FolderCountView{};
    // The selection is bounded by the highest UID in the folder record read just before. If it
    // yields 4, 7 and 9, the answer is a count of 3 through UID 9. The UID validity goes along
    // because IMAP UIDs identify messages only under the same validity value.
    auto uids = db.read_transaction([&](platform::Connection& c) {
        return store::select_uids_to_empty(c, (*folder)->id, (*folder)->highestUID);
    });
    if (!uids)
        co_return std::unexpected(database_read_error(uids.error()));
    // Ascending: the last is the newest message counted.
    co_return views::FolderCountView{.count = views::saturated_count(uids->size()),
                                     .throughUid = uids->empty() ? 0u : uids->back(),
                                     .uidValidity = (*folder)->uidValidity};
}

BodyResult<views::ThreadView> thread_open(AppState& state, args::IdArgs args)
{
    auto services = ready_mail_services(state);
    if (!services)
        co_return std::unexpected(services.error());
    // The view shows no bodies: they come one by one through "message.body".
    auto loaded =
        store::load_conversation(*(*services)->store, args.id, store::ConversationDetail::messages);
    if (!loaded)
        co_return std::unexpected(database_read_error(loaded.error()));
    if (!*loaded)
        co_return std::unexpected(sync::ApiError("This conversation isn't here any more."));
    const auto& conversation = **loaded;

    // Bodies not on this computer yet are fetched in the background; their arrival is
    // announced by the engine. Only the newest few: a conversation grown to thousands of
    // messages would otherwise send the account's worker to download them all, again at every
    // refresh of the open conversation.
    std::vector<std::string> missing;
    // Walks back from the newest message. The limit applies to the missing bodies and not to the
    // messages passed, so stored ones in between do not use it up. Messages without a positive uid
    // are left out.
    for (auto entry = conversation.messages.rbegin();
         entry != conversation.messages.rend() && missing.size() < bodies_fetched_on_open; ++entry)
        if (!entry->message.isBodyLoaded && entry->message.uid > 0)
            missing.push_back(entry->message.id);
    // Puts the ids back into conversation order. With a limit of two and messages 3, 4 and 5
    // missing, the loop collects 5 and 4, and 4 and 5 are asked for.
    std::ranges::reverse(missing);
    if (!missing.empty() && (*services)->engine) {
        auto engine = (*services)->engine;
        // The engine and the ids are handed over as parameters and not as captures. The lambda
        // object is gone at the end of this statement, while parameters live in the coroutine's
        // own frame; the shared pointer there also keeps the engine alive until the download ends.
        engine->runtime().detach([](std::shared_ptr<sync::SyncEngine> engine,
                                    std::vector<std::string> ids) -> asio::awaitable<void> {
            try {
                co_await sync::fetch_message_body(*engine, std::move(ids));
            } catch (const std::exception&) {
                // A failed download leaves the body to the next opening.
            }
        }(engine, std::move(missing)));
    }

    // Built from the copy read before the download was started, so messages still being fetched
    // are reported as not loaded.
    views::ThreadView view;
    view.id = conversation.threadId;
    view.subject = conversation.subject;
    // Checks another server wrote into the message, or the sender itself, are not shown as
    // the account's own: a forged pass would vouch for the sender. One that cannot be read
    // shows none.
    store::SenderCheckReader sender_checks(*(*services)->store);
    // One reader serves the whole loop, and a failed check costs a message its authentication
    // result but does not stop the conversation from opening.
    for (const auto& entry : conversation.messages) {
        auto checks = sender_checks.trusted(entry.message);
        view.messages.push_back(message_view(entry, checks ? *checks : std::nullopt));
    }
    co_return view;
}

BodyResult<std::vector<views::ThreadRowView>> search_local(AppState& state, args::SearchArgs args)
{
    auto services = ready_mail_services(state);
    if (!services)
        co_return std::unexpected(services.error());
    const std::size_t limit = args.limit ? *args.limit : default_search_page;
    // Searches the local store alone, so mail that has not been stored on this computer is not
    // found.
    auto page = store::search_threads(*(*services)->store, args.query, std::nullopt, limit);
    if (!page)
        co_return std::unexpected(database_read_error(page.error()));
    co_return rows_of(*page);
}

BodyResult<void> sync_refresh(AppState& state, args::AccountArgs args)
{
    auto services = ready_mail_services(state);
    if (!services)
        co_return std::unexpected(services.error());
    const auto& engine = (*services)->engine;
    // With no engine there is nothing to wake, and the request counts as done.
    if (!engine)
        co_return std::expected<void, sync::ApiError>{};
    // An account whose password the key store would not give at start tries it again: the
    // user may have unlocked it since.
    co_await start_accounts_held_back_by_the_key_store(**services, args.accountId);
    // A worker that is not running (not connected, or no such account) is passed over.
    std::vector<sync::AccountHandlePtr> handles;
    // Handles are gathered after the held-back accounts have been tried again, so that a worker
    // started just now can be among them. Doing it earlier would miss that worker.
    if (args.accountId) {
        if (auto handle = engine->account_handle(*args.accountId))
            handles.push_back(std::move(handle));
    } else {
        handles = engine->all_account_handles();
    }
    // Waking is a signal and not a wait: the command returns while the workers still have their
    // round to do, so success here does not mean that new mail has arrived.
    for (const auto& handle : handles)
        sync::wake_worker(*handle->shared, true, true, true);
    co_return std::expected<void, sync::ApiError>{};
}

} // namespace wh::api

WH_COMMAND_BODY(sidebar_get);
WH_COMMAND_BODY(threads_list);
WH_COMMAND_BODY(folder_count);
WH_COMMAND_BODY(thread_open);
WH_COMMAND_BODY(search_local);
WH_COMMAND_BODY(sync_refresh);
