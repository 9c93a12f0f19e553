#pragma once
// The new-mail watcher: a second session of the account that waits on the inbox in IDLE and
// wakes the worker when the server reports changes, reconnecting with back-off.

#include "sync/worker_state.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace wh::sync {

// The task body; it ends after a sign-in refusal or when it is aborted.
asio::awaitable<void> watch_for_new_mail(std::shared_ptr<WorkerShared> shared,
                                         std::string folder_id, std::string folder_name);

// The wait before reconnect attempt `attempts` (1 for the first): the base doubled per
// attempt up to the sixth, never more than 1,800 s.
std::chrono::nanoseconds watch_retry_delay(std::chrono::nanoseconds base, std::uint32_t attempts);

} // namespace wh::sync
