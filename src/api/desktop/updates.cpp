/*
 * Decides whether this copy may look for updates, runs one check-and-download pass at a time and
 * repeats it on a schedule. The current status lives in AppState behind a mutex, and changes to it
 * are broadcast. A pass moves it from checking through downloading to ready, or ends in upToDate
 * or failed; further passes leave a ready status alone until an install begins. The schedule works
 * out when a pass is due from the time of the last check that got an answer.
 */
#include "api/desktop/updates.hpp"

#include "api/desktop/updater.hpp"
#include "core/text.hpp"
#include "platform/runtime.hpp"

#include <algorithm>

namespace wh::api {

namespace {

using Status = sync::UpdateStatus;
using Kind = sync::UpdateStatus::Kind;

// Six hours: 6 * 60 * 60 * 1000 milliseconds.
constexpr std::int64_t check_interval_ms = 21'600'000;
// update_check_due takes a stored time outside these two bounds as no check at all; the bounds
// themselves still count.
constexpr std::int64_t earliest_ms = -377'705'023'201'000;
constexpr std::int64_t latest_ms = 253'402'207'200'000;

// Matches whole arguments, so --name=value isn't found, and a name standing last has no value. The
// next argument is taken as it is, even when it is another option.
std::optional<std::string> value_after(std::span<const std::string> arguments,
                                       std::string_view name)
{
    auto it = std::ranges::find(arguments, name);
    if (it == arguments.end() || std::next(it) == arguments.end())
        return std::nullopt;
    return *std::next(it);
}

Status with_kind(Kind kind)
{
    Status s;
    s.kind = kind;
    return s;
}

// Releases the pass lock however the pass ends.
struct PassLock {
    std::atomic<bool>& flag;
    ~PassLock() { flag.store(false); }
};

} // namespace

// Returns a shared copy taken under the mutex, so the host stays alive through a caller's awaits
// even if the state's pointer is replaced.
std::shared_ptr<DesktopHost> desktop_host_of(const AppState& state)
{
    std::lock_guard lock(state.desktop_host_mutex);
    return state.desktop_host;
}

std::expected<UpdateFeed, sync::BlockedReason>
resolve_update_feed(const core::TestOnlySettings& mode, bool test_build,
                    std::span<const std::string> arguments, std::string_view configured_key,
                    std::string_view builtin_url)
{
    // Test-only mode never falls back to the built-in address: without both options, a key that
    // isn't blank and an accepted address, the feed is blocked.
    if (mode.test_only) {
        if (!test_build)
            return std::unexpected(sync::BlockedReason::testOnly);
        auto feed = value_after(arguments, "--dev-update-feed");
        auto key = value_after(arguments, "--dev-update-key");
        if (!feed || !key)
            return std::unexpected(sync::BlockedReason::testOnly);
        std::string trimmed(core::trim_white_space(*key));
        if (trimmed.empty() ||
            !validate_update_feed_url(true, mode.allow_emulator_host, *feed, test_build))
            return std::unexpected(sync::BlockedReason::testOnly);
        return UpdateFeed{*feed, trimmed};
    }
    std::string key(core::trim_white_space(configured_key));
    if (key.empty() || key.find("WRENHOLLOW-UPDATER-KEY-PLACEHOLDER") != std::string::npos)
        return std::unexpected(sync::BlockedReason::notConfigured);
    return UpdateFeed{std::string(builtin_url), key};
}

Status update_status_snapshot(const AppState& state)
{
    {
        std::lock_guard lock(state.update_status_mutex);
        if (state.update_status)
            return *state.update_status;
    }
    // With nothing stored yet the answer is worked out from the host: notHere without one, the
    // feed's own reason when it is blocked, idle otherwise. It isn't stored, so a host set later
    // changes it.
    Status status = with_kind(Kind::unavailable);
    status.reason = sync::BlockedReason::notHere;
    if (auto host = desktop_host_of(state)) {
        auto feed = host->update_feed();
        if (feed)
            return with_kind(Kind::idle);
        status.reason = feed.error();
    }
    return status;
}

void set_update_status(AppState& state, const Status& status)
{
    {
        std::lock_guard lock(state.update_status_mutex);
        state.update_status = status;
    }
    // Sent after the lock is released, so a listener that reads the status doesn't run into this
    // thread's own lock.
    sync::broadcast_app_event(state.events, sync::app_event::UpdateChanged{status});
}

std::optional<Status> begin_update_install(AppState& state)
{
    Status installing = with_kind(Kind::installing);
    {
        // The test for ready and the change to installing share one lock, so of two calls at once
        // only one gets a status. Reading first and then calling set_update_status would leave a
        // gap between the two.
        std::lock_guard lock(state.update_status_mutex);
        if (!state.update_status || state.update_status->kind != Kind::ready)
            return std::nullopt;
        installing.version = state.update_status->version;
        state.update_status = installing;
    }
    sync::broadcast_app_event(state.events, sync::app_event::UpdateChanged{installing});
    return installing;
}

asio::awaitable<Status> run_update_check(AppState& state)
{
    auto host = desktop_host_of(state);
    if (!host)
        co_return update_status_snapshot(state);
    if (auto feed = host->update_feed(); !feed) {
        Status s = with_kind(Kind::unavailable);
        s.reason = feed.error();
        co_return s;
    }
    bool expected = false;
    // Only the caller that turns the flag from false to true runs a pass; another gets the current
    // status at once. PassLock is made after this, or a refused caller would clear the running
    // pass's flag.
    if (!state.update_pass_running.compare_exchange_strong(expected, true))
        co_return update_status_snapshot(state);
    PassLock pass{state.update_pass_running};

    Status current = update_status_snapshot(state);
    // A new check could replace the offer that the downloaded package belongs to, so a ready
    // update is kept.
    if (current.kind == Kind::ready || current.kind == Kind::installing)
        co_return current;
    set_update_status(state, with_kind(Kind::checking));

    // A step that throws, or is stopped when the program shuts down, still ends the pass with a
    // status of its own: a "checking" or "downloading" left behind would never change again.
    auto stopped = [&](sync::UpdateStep step, const std::exception& error) {
        Status s = with_kind(Kind::failed);
        s.step = step;
        s.detail = platform::is_abort(error) ? "The update check was stopped."
                                             : "The update check stopped unexpectedly.";
        try {
            set_update_status(state, s);
        } catch (const std::exception&) {
            // Nobody is told; the next pass starts afresh.
        }
        return s;
    };

    Status final_status;
    std::expected<std::optional<FoundUpdate>, std::string> checked;
    try {
        checked = co_await host->check_for_update();
    } catch (const std::exception& error) {
        const auto s = stopped(sync::UpdateStep::check, error);
        // An abort goes on to the caller once the status is set; other exceptions end here as a
        // failed status.
        if (platform::is_abort(error))
            throw;
        co_return s;
    }
    if (!checked) {
        final_status = with_kind(Kind::failed);
        final_status.step = sync::UpdateStep::check;
        final_status.detail = checked.error();
    } else {
        // The time is stored only when the check got an answer, so a failed one leaves the next as
        // due as before.
        std::int64_t now = 0;
        {
            std::lock_guard lock(state.clock_mutex);
            now = state.clock->now_ms();
        }
        (void)state.desktop->update([&](DesktopState& d) { d.lastUpdateCheckMs = now; });
        if (!*checked) {
            final_status = with_kind(Kind::upToDate);
        } else {
            const FoundUpdate& found = **checked;
            Status downloading = with_kind(Kind::downloading);
            downloading.version = found.version;
            set_update_status(state, downloading);
            std::expected<void, UpdateFailure> downloaded;
            try {
                downloaded = co_await host->download_update();
            } catch (const std::exception& error) {
                const auto s = stopped(sync::UpdateStep::download, error);
                if (platform::is_abort(error))
                    throw;
                co_return s;
            }
            if (downloaded) {
                final_status = with_kind(Kind::ready);
                final_status.version = found.version;
                final_status.notes = found.notes;
            } else {
                final_status = with_kind(Kind::failed);
                final_status.step = downloaded.error().step;
                final_status.detail = downloaded.error().detail;
            }
        }
    }
    // Set while PassLock still holds the flag, so the next pass starts from this final status.
    set_update_status(state, final_status);
    co_return final_status;
}

bool update_check_due(std::optional<std::int64_t> last_check_ms, std::int64_t now_ms)
{
    if (!last_check_ms || *last_check_ms < earliest_ms || *last_check_ms > latest_ms)
        return true;
    std::int64_t since = 0;
    // A difference too large for 64 bits becomes the nearest limit and keeps its sign.
    if (__builtin_sub_overflow(now_ms, *last_check_ms, &since))
        since = now_ms > *last_check_ms ? INT64_MAX : INT64_MIN;
    // After a check at 0 the next is due at 21,600,000 and not at 21,599,999. A last check later
    // than now, as after the clock is set back, gives a negative difference and isn't due.
    return since >= check_interval_ms;
}

asio::awaitable<void> run_update_schedule(std::shared_ptr<AppState> state,
                                          UpdateScheduleTimes times)
{
    co_await platform::sleep_for(times.first_wait);
    bool first = true;
    for (;;) {
        // A pass that fails in a way nobody planned for is over; the schedule goes on, or no
        // copy would look for updates again until it is restarted.
        try {
            auto host = desktop_host_of(*state);
            if (host && host->update_feed()) {
                const DesktopState desktop = state->desktop->snapshot();
                std::int64_t now = 0;
                {
                    std::lock_guard lock(state->clock_mutex);
                    now = state->clock->now_ms();
                }
                // The first pass ignores the stored time, so a fresh start looks for updates even
                // shortly after the last check; the user's setting still applies.
                if (desktop.settings.checkForUpdates &&
                    (first || update_check_due(desktop.lastUpdateCheckMs, now)))
                    (void)co_await run_update_check(*state);
            }
        } catch (const std::exception& error) {
            if (platform::is_abort(error))
                throw;
        }
        // Cleared even when the first pass was skipped, so a setting turned on later follows the
        // usual interval.
        first = false;
        co_await platform::sleep_for(times.between_passes);
    }
}

} // namespace wh::api
