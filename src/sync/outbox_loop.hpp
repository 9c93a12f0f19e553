#pragma once
// The outbox loop: the one background task that sends mail. Each pass fails the sends an
// earlier run left unfinished, claims the drafts that are due, sends them one at a time, files
// the sent copies, records every outcome and announces it, then sleeps until the next send time
// or until it is woken.

#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "platform/wake_signal.hpp"
#include "smtp/sender.hpp"
#include "sync/engine.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wh::sync {

// Seconds to wait after the n-th failed attempt in a row (the last entry repeats).
inline constexpr std::array<std::int64_t, 6> send_retry_delays{30, 60, 120, 300, 600, 900};
std::chrono::seconds send_retry_delay(std::uint32_t failed_attempts);

// Seconds to wait after the n-th failed try to file a sent message's copy in Sent: doubling
// from a minute, at most six hours.
std::chrono::seconds filing_retry_delay(std::uint32_t failed_filings);
// How many failed tries a sent message's copy in Sent is given, about a week on that schedule:
// its row holds the whole message until then.
inline constexpr std::uint32_t most_failed_filings = 36;
// The notice for a sent message whose copy in Sent was given up.
std::string sent_copy_given_up_text(std::string_view subject, std::string_view sent_folder);

inline constexpr std::string_view interrupted_send_sentence =
    "WrenHollow quit before the server confirmed it. Check Sent before you send it again.";
inline constexpr std::string_view account_removed_sentence =
    "The account for this message is no longer set up.";
inline constexpr std::string_view account_not_signed_in_sentence =
    "The account for this message isn't signed in. WrenHollow will try again.";
inline constexpr std::string_view send_stopped_sentence =
    "Sending stopped unexpectedly. Check Sent before you send it again.";

struct OutboxTimings {
    // The longest sleep between passes, and the shortest when a draft is due or overdue.
    std::chrono::steady_clock::duration longest_wait = std::chrono::seconds(30);
    std::chrono::steady_clock::duration shortest_wait = std::chrono::milliseconds(500);
};

// Accounts that can send again since the last pass: their messages waiting for a retry go at
// once instead of after the rest of their delay.
struct ReadyAccounts {
    std::mutex mutex;
    std::set<std::string> ids;
};

// Outcomes the database refused to take: the drafts as they should be stored, still held in
// sending under this run's claim. Each pass stores them again until the database takes them.
struct UnrecordedOutcomes {
    std::mutex mutex;
    std::vector<core::Draft> drafts;
};

// What the loop works with; shared by the loop and the commands that wake it.
struct Outbox {
    std::shared_ptr<SyncEngine> engine;
    std::shared_ptr<const smtp::MailSender> sender;
    std::shared_ptr<const platform::Clock> clock = platform::system_clock();
    // Differs from one run of the program to the next; never 0.
    std::uint32_t claim_token = 1;
    OutboxTimings timings;
    // Ends the loop's current (or next) wait at once: give it after queueing a draft, undoing
    // a send or asking for a retry.
    std::shared_ptr<platform::WakeSignal> wake = std::make_shared<platform::WakeSignal>();
    std::shared_ptr<ReadyAccounts> ready_accounts = std::make_shared<ReadyAccounts>();
    std::shared_ptr<UnrecordedOutcomes> unrecorded = std::make_shared<UnrecordedOutcomes>();
    // Set once the first pass has looked for drafts an earlier run left without a server copy.
    std::shared_ptr<std::atomic<bool>> owed_copies_found = std::make_shared<std::atomic<bool>>();
};

// Has the engine tell the loop when an account signs in or is back from a failure: that
// account's waiting messages are tried in a pass that starts at once.
void wake_outbox_when_accounts_ready(const Outbox& outbox);

// The sleep before the next pass: until the earliest send time, within the timings' bounds;
// the longest when nothing is queued.
std::chrono::steady_clock::duration outbox_wait(std::optional<core::Timestamp> next_send,
                                                std::int64_t now_ms, const OutboxTimings& timings);

// A token for this run: a keyed hash of the start time and the process id.
std::uint32_t new_claim_token();

// One pass: interrupted sends, claim, send, announce. The engine's outbox store must be set.
asio::awaitable<void> run_outbox_pass(const Outbox& outbox);

// The loop; returns at once when the engine has no outbox store.
asio::awaitable<void> run_outbox(std::shared_ptr<Outbox> outbox);

// Starts the loop on the runtime; give the task handle's lifetime to the program.
platform::TaskHandle<void> start_outbox_loop(platform::Runtime& runtime,
                                             std::shared_ptr<Outbox> outbox);

} // namespace wh::sync
