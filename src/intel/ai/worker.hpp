#pragma once
// The AI worker: the one background task that does model work nobody asked for. Each pass it
// checks the local model server, writes insights for a few recent unread conversations, asks
// the model about messages the rule-based detector could not settle, and posts the morning
// brief once a day inside its window. It yields to the user: while a request the user started
// runs it starts nothing, and such a request aborts the model tasks it has in flight.

#include "intel/ai/detections.hpp"
#include "intel/ai/insights.hpp"
#include "intel/intel.hpp"
#include "platform/runtime.hpp"
#include "sync/events.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace wh::intel {

// Conversation and message ids the worker will not offer to a model again during this run.
// Bounded: past the cap the oldest id is forgotten, so that id may be tried once more.
class PassedOver {
public:
    explicit PassedOver(std::size_t cap) : cap_(cap) {}
    void add(const std::string& id);
    bool contains(const std::string& id) const { return ids_.contains(id); }
    std::size_t size() const { return ids_.size(); }
    const std::set<std::string>& ids() const { return ids_; }

private:
    std::size_t cap_;
    std::set<std::string> ids_;
    std::deque<std::string> order_;
};

// Items whose model request failed in a way worth another try, each resting until its time.
class RetryLater {
public:
    using Clock = std::chrono::steady_clock;
    RetryLater(Clock::duration pause, std::size_t cap) : pause_(pause), cap_(cap) {}
    // One more failure of `id`: it rests for the pause, doubled for every earlier failure.
    void failed(const std::string& id, Clock::time_point now);
    void settled(const std::string& id) { items_.erase(id); }
    // The ids resting at `now`.
    std::set<std::string> resting_ids(Clock::time_point now) const;

private:
    struct Item {
        unsigned failures = 0;
        Clock::time_point until;
    };
    Clock::duration pause_;
    std::size_t cap_;
    std::map<std::string, Item> items_;
};

struct AiWorkerSettings {
    std::chrono::steady_clock::duration item_pause = std::chrono::seconds(2);
    std::chrono::steady_clock::duration work_pause = std::chrono::milliseconds(500);
    std::chrono::steady_clock::duration idle_wait = std::chrono::seconds(60);
    std::chrono::steady_clock::duration settle = std::chrono::seconds(2);
    std::size_t passed_over_cap = 2000;
    // After a model request for a conversation or message fails in a way worth another try,
    // that item waits this long before it is offered again, twice as long after each further
    // failure (at most 64 times as long), so a server that keeps failing is not asked again
    // and again.
    std::chrono::steady_clock::duration retry_pause = std::chrono::seconds(60);
    // The local server check (at most once a minute); nothing when empty.
    std::function<asio::awaitable<void>()> probe;
    // The six counts of the brief's notice; none when they cannot be read.
    std::function<std::optional<sync::BriefCounts>(core::Timestamp now,
                                                   const platform::TimeZone& zone)>
        brief_counts;
    // Writes today's brief with a model; none when nothing was written.
    std::function<asio::awaitable<std::optional<BriefSummary>>(core::Timestamp now,
                                                               platform::TimeZone zone)>
        write_brief;
};

// Runs passes until the event channel closes. `events` must be subscribed before the first
// pass so nothing announced meanwhile is lost.
asio::awaitable<void> ai_worker_task(platform::Runtime& runtime, IntelPtr intel,
                                     sync::AppEventReceiver events, AiWorkerSettings settings);

// Subscribes to the channel now and spawns the task.
platform::TaskHandle<void> start_ai_worker(platform::Runtime& runtime, IntelPtr intel,
                                           AiWorkerSettings settings);

// The brief step of a pass on its own: posts the day's "morningBrief" once, inside the three
// hours after the chosen minute. True when it posted.
asio::awaitable<bool> morning_brief_step(IntelPtr intel, const AiWorkerSettings& settings);

} // namespace wh::intel
