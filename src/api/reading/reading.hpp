#pragma once
// The commands that show mail: the sidebar, thread lists, one folder's local count, an opened
// conversation and the local search.

#include "api/commands/table.hpp"
#include "api/views/views.hpp"
#include "core/search.hpp"

#include <optional>
#include <vector>

namespace wh::api {

// Opening a conversation asks ahead for at most this many of its missing bodies, the newest;
// the others come one by one as the reader shows them.
inline constexpr std::size_t bodies_fetched_on_open = 50;

BodyResult<views::SidebarView> sidebar_get(AppState& state);
BodyResult<std::vector<views::ThreadRowView>> threads_list(AppState& state, args::ListArgs args);
BodyResult<views::FolderCountView> folder_count(AppState& state, args::IdArgs args);
BodyResult<views::ThreadView> thread_open(AppState& state, args::IdArgs args);
BodyResult<std::vector<views::ThreadRowView>> search_local(AppState& state, args::SearchArgs args);
BodyResult<views::MessageBodyView> message_body(AppState& state, args::BodyArgs args);
BodyResult<void> sync_refresh(AppState& state, args::AccountArgs args);
BodyResult<void> sync_folder(AppState& state, args::IdArgs args);
BodyResult<std::uint32_t> sync_load_older(AppState& state, args::FoldersArgs args);
BodyResult<std::optional<std::uint32_t>> search_server(AppState& state, args::SearchArgs args);
BodyResult<void> link_open(AppState& state, args::LinkArgs args);

// The folder roles a server search looks in for the query's folder terms.
std::vector<core::FolderRole> server_search_roles(const core::SearchQuery& query);

} // namespace wh::api
