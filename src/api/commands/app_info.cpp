/*
 * Implements two start-up commands over the shared AppState: app_info empties the one-time launch
 * slots under their mutexes into its answer, and app_listening raises a flag that stays set here.
 */
#include "api/commands/app_info.hpp"

#include "api/commands/run.hpp"
#include "api/state/build_app_state.hpp"

#include <mutex>
#include <utility>

namespace wh::api {

namespace {

std::optional<std::string> take(std::optional<std::string>& slot)
{
    // std::move alone would leave the slot engaged with a moved-from string, so a second call
    // would still return a value; exchange leaves it empty.
    return std::exchange(slot, std::nullopt);
}

} // namespace

BodyResult<views::AppInfoView> app_info(AppState& state)
{
    views::AppInfoView info;
    info.version = "1.0.0";
    info.platform = "linux";
    info.testOnly = state.test_mode.test_only;
    {
        // Always in this order: mailto, then share, then thread.
        std::lock_guard mailto_lock(state.launch_mailto_mutex);
        info.launchMailto = take(state.launch_mailto);
        {
            std::lock_guard share_lock(state.launch_share_mutex);
            info.launchShare = take(state.launch_share);
        }
        {
            std::lock_guard thread_lock(state.launch_thread_mutex);
            info.launchThread = take(state.launch_thread);
        }
    }
    info.setAsideDatabase = take_startup_notice(state);
    co_return info;
}

BodyResult<void> app_listening(AppState& state)
{
    state.page_listening.store(true);
    co_return std::expected<void, ApiError>{};
}

} // namespace wh::api

WH_COMMAND_BODY(app_info);
WH_COMMAND_BODY(app_listening);
