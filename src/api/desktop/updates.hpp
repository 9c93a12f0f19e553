#pragma once
// Update passes: where updates come from, the updater's state as the interface sees it, one
// pass (check, then download when something newer is offered) and the background schedule.

#include "api/state/app_state.hpp"
#include "api/state/desktop_host.hpp"

#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wh::api {

// The feed of this copy, or why it has none. A test-only copy of a test build may use the
// feed and key named by --dev-update-feed and --dev-update-key; an ordinary copy uses the
// built-in address with the configured key.
std::expected<UpdateFeed, sync::BlockedReason>
resolve_update_feed(const core::TestOnlySettings& mode, bool test_build,
                    std::span<const std::string> arguments, std::string_view configured_key,
                    std::string_view builtin_url);

sync::UpdateStatus update_status_snapshot(const AppState& state);
// Stores the status, then tells the interface.
void set_update_status(AppState& state, const sync::UpdateStatus& status);

// Moves a ready update on to installing and tells the interface, as one step: of two restart
// requests only the first gets the update. None when no update is ready.
std::optional<sync::UpdateStatus> begin_update_install(AppState& state);

// One pass; a pass already running makes this answer the current status at once.
asio::awaitable<sync::UpdateStatus> run_update_check(AppState& state);

struct UpdateScheduleTimes {
    std::chrono::milliseconds first_wait{std::chrono::seconds(15)};
    std::chrono::milliseconds between_passes{std::chrono::hours(1)};
};
// Whether a later pass of the schedule checks, given the last successful check.
bool update_check_due(std::optional<std::int64_t> last_check_ms, std::int64_t now_ms);
// Never ends by itself.
asio::awaitable<void> run_update_schedule(std::shared_ptr<AppState> state,
                                          UpdateScheduleTimes times = {});

std::shared_ptr<DesktopHost> desktop_host_of(const AppState& state);

} // namespace wh::api
