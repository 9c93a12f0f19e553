#pragma once
// Fetching older mail of one folder on the user's request, outside the worker's passes.

#include "sync/worker_state.hpp"

#include <cstdint>
#include <string>

namespace wh::sync {

// Fetches one batch of the folder's messages older than the oldest stored one, stores them and
// answers how many arrived. 0 when the server holds nothing older, and on failure, which is
// reported as the account's failed status.
asio::awaitable<std::uint32_t> load_older_mail(WorkerShared& shared, std::string folder_id);

} // namespace wh::sync
