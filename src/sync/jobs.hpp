#pragma once
// Jobs that commands run on an account's server session at once, instead of waiting for the
// worker's next pass: bodies, attachments, server search, checking a folder, pushing local
// changes, and keeping a draft's copy in the server's drafts folder.

#include "core/records.hpp"
#include "core/search.hpp"
#include "sync/api_error.hpp"
#include "sync/engine.hpp"
#include "sync/outbox.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace wh::sync {

// Downloads the bodies not stored yet of these messages; failures are dropped.
asio::awaitable<void> fetch_message_body(SyncEngine& engine, std::vector<std::string> message_ids);

// The bytes of one part of a stored message.
asio::awaitable<std::expected<std::string, ApiError>>
download_attachment(SyncEngine& engine, std::string message_id, std::string section);

// Searches the account's folders of these roles on the server, downloads found messages that
// are not stored yet and records them as hits of `search_text`. None when the search failed
// (the account's status then shows why).
asio::awaitable<std::optional<std::uint32_t>>
run_server_search(AccountHandlePtr handle, core::SearchQuery query, std::string search_text,
                  std::vector<FolderRole> roles, std::uint32_t limit);

// Synchronises one folder now (retrying once) and remembers it for the worker's full passes.
asio::awaitable<void> check_folder(SyncEngine& engine, std::string folder_id);
asio::awaitable<SyncResult<void>> check_folder_now(WorkerShared& shared, std::string folder_id);

// Carries the account's queued mailbox actions or flag changes to the server now.
asio::awaitable<void> push_pending_actions(SyncEngine& engine, std::string account_id);
asio::awaitable<void> push_flag_changes_now(SyncEngine& engine, std::string account_id);

// Appends a message to the account's folder of `role` (drafts or sent), creating the folder
// when the server has none. The stored copy's uid when the server reports it.
asio::awaitable<std::optional<std::uint32_t>> append_to_server_folder(AccountHandlePtr handle,
                                                                      FolderRole role,
                                                                      std::string message,
                                                                      bool seen, bool draft);

// Stores the draft's newest version in the server's drafts folder and removes older copies.
// A copy that can't be stored (the account is not signed in, or its server can't be reached)
// is owed to the account until it is back (`take_owed_draft_copies`).
asio::awaitable<void> save_draft_on_server(SyncEngine& engine, std::string draft_id);
// The same as a task of its own, beside the caller.
void start_saving_draft_on_server(std::shared_ptr<SyncEngine> engine, std::string draft_id);

// Removes these copies of the draft from the accounts' drafts folders, on the server and in
// the store. A listed message whose Message-ID is not one of the draft's is left in place.
// Returns the copies that could not go now and that no stored message marks for later (not
// downloaded yet): whoever holds them has to try again.
asio::awaitable<std::vector<ServerCopy>> delete_server_draft(SyncEngine& engine,
                                                             std::string draft_id,
                                                             std::vector<ServerCopy> copies);

// Removes the message a draft was opened from out of its server drafts folder, on the server and
// in the store; only while the folder still has the UIDVALIDITY recorded with it.
asio::awaitable<void> remove_draft_origin(SyncEngine& engine, core::DraftOrigin origin);

// The identity the draft names, else the default one, else the first.
std::optional<core::Identity> sending_identity(const std::vector<core::Identity>& identities,
                                               const core::Draft& draft);

inline constexpr std::string_view attachment_unavailable_sentence =
    "This attachment can't be downloaded.";

} // namespace wh::sync
