// Handing work to the synchronisation engine (checking a folder, fetching older mail, searching
// the servers) and opening links from messages.

#include "api/commands/run.hpp"
#include "api/reading/reading.hpp"
#include "api/state/command_helpers.hpp"
#include "core/records.hpp"
#include "core/search.hpp"
#include "core/text.hpp"
#include "reader/urls.hpp"
#include "sync/jobs.hpp"
#include "sync/older_mail.hpp"

#include <algorithm>

namespace wh::api {

namespace {

// The most hits each folder's server search returns, whatever the caller asks for.
constexpr std::uint32_t server_search_limit = 100;

// False for a query that holds nothing but folder terms: those say where to look, not what to look
// for, so search_server then answers 0 without contacting a server.
bool asks_the_server(const core::SearchQuery& query)
{
    return !query.words.empty() || !query.excludedWords.empty() || !query.from.empty() ||
           !query.recipients.empty() || !query.subject.empty() || !query.files.empty() ||
           query.seen.has_value() || query.flagged;
}

} // namespace

std::vector<core::FolderRole> server_search_roles(const core::SearchQuery& query)
{
    using core::FolderRole;
    // Trash and junk are left out unless the query names them or asks for all folders.
    if (query.folders.empty())
        return {FolderRole::inbox, FolderRole::sent, FolderRole::archive};
    // One "all" among the folder terms outweighs the others, wherever it stands in the list.
    if (std::ranges::find(query.folders, core::SearchFolder::all) != query.folders.end())
        return {FolderRole::inbox, FolderRole::sent, FolderRole::archive, FolderRole::trash,
                FolderRole::junk};
    std::vector<FolderRole> roles;
    // A folder term without a role is skipped, so the list can come back empty even though the
    // query named folders.
    for (const auto folder : query.folders)
        if (auto role = core::search_folder_role(folder))
            roles.push_back(*role);
    return roles;
}

// Success means that the check was handed over, not that it has finished; without an engine
// nothing is started and the answer is the same.
BodyResult<void> sync_folder(AppState& state, args::IdArgs args)
{
    auto services = ready_mail_services(state);
    if (!services)
        co_return std::unexpected(services.error());
    if (auto engine = (*services)->engine) {
        // The engine and the folder id are parameters, not captures: parameters are kept in the
        // coroutine's own frame, while captures would be gone with the temporary lambda at the end
        // of this statement, with the check still running.
        engine->runtime().detach([](std::shared_ptr<sync::SyncEngine> engine,
                                    std::string folder_id) -> asio::awaitable<void> {
            try {
                co_await sync::check_folder(*engine, std::move(folder_id));
            } catch (const std::exception&) {
                // The worker reports a failed check as the account's status.
            }
        }(engine, std::move(args.id)));
    }
    co_return std::expected<void, sync::ApiError>{};
}

BodyResult<std::uint32_t> sync_load_older(AppState& state, args::FoldersArgs args)
{
    auto services = ready_mail_services(state);
    if (!services)
        co_return std::unexpected(services.error());
    const auto engine = (*services)->engine;
    // Summed in 64 bits, so that adding up many folders can't wrap before the total is narrowed to
    // the 32-bit answer.
    std::uint64_t stored = 0;
    if (!engine)
        co_return 0u;
    // One folder after the other: each job holds its worker's lock while it runs.
    for (const auto& folder_id : args.folderIds) {
        // A folder for which the engine finds no account adds nothing, and the remaining folders
        // are still fetched.
        auto target = engine->account_handle_for_folder(folder_id);
        if (!target)
            continue;
        // The job gets a reference to what the handle points to, so the handle stays in this local
        // until the await is over.
        auto handle = std::move(target->handle);
        stored += co_await sync::load_older_mail(*handle->shared, folder_id);
    }
    co_return views::saturated_count(stored);
}

// Zero and none differ in the answer: 0 when the query gives the servers nothing to search for,
// none when there is no engine or no account's search gave a count, otherwise the sum over the
// accounts.
BodyResult<std::optional<std::uint32_t>> search_server(AppState& state, args::SearchArgs args)
{
    auto services = ready_mail_services(state);
    if (!services)
        co_return std::unexpected(services.error());
    // The servers are asked what the local search reads of the text, and their hits are kept
    // under it.
    const std::string_view searched = core::searched_text(args.query);
    auto query = core::parse_search_query(searched);
    if (!asks_the_server(query))
        co_return std::optional<std::uint32_t>(0);
    const auto roles = server_search_roles(query);
    const auto text = core::collapse_whitespace(searched);
    const auto engine = (*services)->engine;
    if (!engine)
        co_return std::optional<std::uint32_t>{};

    // Every account's search is started before the first is joined, so a slow server doesn't hold
    // back the start of the others.
    std::vector<platform::TaskHandle<std::optional<std::uint32_t>>> searches;
    for (auto& handle : engine->all_account_handles())
        searches.push_back(engine->runtime().spawn(
            sync::run_server_search(std::move(handle), query, text, roles, server_search_limit)));

    // Stays empty until a search gives a count. Accounts answering 3, none and 0 add up to 3; none
    // and 0 give 0; none from all of them gives none.
    std::optional<std::uint64_t> total;
    for (const auto& search : searches) {
        auto found = co_await search.join();
        // The outer test is for the task's result, the inner one for its count; a search lacking
        // either is passed over and the other accounts' hits still count.
        if (found && *found)
            total = total.value_or(0) + **found;
    }
    if (!total)
        co_return std::optional<std::uint32_t>{};
    co_return std::optional<std::uint32_t>(views::saturated_count(*total));
}

BodyResult<void> link_open(AppState& state, args::LinkArgs args)
{
    const auto trimmed = core::trim_white_space(args.url);
    // The length test comes first, so that seven characters are there to compare. Only the link's
    // letters are lowered, as the literal is lower case already: "MAILTO:" matches too.
    const bool mailto =
        trimmed.size() >= 7 &&
        std::ranges::equal(trimmed.substr(0, 7), std::string_view("mailto:"),
                           [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; });
    if (mailto) {
        sync::broadcast_app_event(state.events,
                                  sync::app_event::ComposeMailto{std::string(trimmed)});
        co_return std::expected<void, sync::ApiError>{};
    }
    auto target = reader::safe_link_target(args.url);
    if (!target)
        co_return std::unexpected(sync::ApiError("That link can't be opened."));
    // Placed after the link check, so test-only mode still refuses a bad link but starts no
    // program for a good one.
    if (state.test_mode.test_only)
        co_return std::expected<void, sync::ApiError>{};
    // Copied out under the lock and called after its release, so a slow opener doesn't block
    // whoever needs the mutex.
    std::function<void(std::string)> opener;
    {
        std::lock_guard lock(state.link_opener_mutex);
        opener = state.link_opener;
    }
    if (!opener)
        co_return std::unexpected(sync::ApiError("Links can't be opened from here."));
    // Starting the desktop's opener may wait on the session bus: off the task threads.
    const auto mail = state.mail;
    // Without an engine there is no runtime to hand the call to, so the opener runs right here.
    if (!mail || !mail->engine) {
        opener(std::move(*target));
        co_return std::expected<void, sync::ApiError>{};
    }
    // The closure owns both the opener and the link, so it depends on nothing in this frame. The
    // opener returns nothing, so the command answers success once it has run.
    auto open = [opener = std::move(opener), link = std::move(*target)] { opener(link); };
    (void)co_await mail->engine->runtime().run_blocking(std::move(open));
    co_return std::expected<void, sync::ApiError>{};
}

} // namespace wh::api

WH_COMMAND_BODY(sync_folder);
WH_COMMAND_BODY(sync_load_older);
WH_COMMAND_BODY(search_server);
WH_COMMAND_BODY(link_open);
