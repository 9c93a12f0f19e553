/*
 * Runs the background AI work in passes: a few thread insights, a few model detections, then the
 * morning brief if it is due. ai_worker_task repeats passes after a short pause while they store
 * something, and otherwise waits for mail changes, a wake-up or the idle time. Each step reads its
 * candidates on the blocking pool and handles them one by one, giving way as soon as a user
 * request is under way. PassedOver and RetryLater carry memory between passes, so that items with
 * nothing to store or a recent failure don't take the places of others.
 */
#include "intel/ai/worker.hpp"

#include "intel/ai/brief.hpp"
#include "intel/detect/dates.hpp"
#include "store/accounts.hpp"
#include "store/insights.hpp"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <limits>

namespace wh::intel {

namespace {

using std::chrono::seconds;

constexpr std::size_t insights_per_pass = 3;
constexpr std::size_t detections_per_pass = 4;
// Two days for insights, thirty days for detections, and three hours in which a late brief may
// still go out.
constexpr seconds insights_window{172'800};
constexpr seconds detections_window{2'592'000};
constexpr seconds brief_window{10'800};

core::Timestamp timestamp_of(Instant at)
{
    return core::Timestamp(
        std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()));
}

// The candidate query's row limit: what was passed over plus what a pass keeps, saturating.
std::int64_t row_limit(std::size_t passed_over, std::size_t keep)
{
    // Comparing against most - keep avoids the overflow that adding first could cause. With 10 ids
    // to skip and 3 to keep the limit is 13, so 3 usable rows remain even if the skipped ids fill
    // the first 10.
    constexpr auto most = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
    return passed_over > most - keep ? std::numeric_limits<std::int64_t>::max()
                                     : static_cast<std::int64_t>(passed_over + keep);
}

// Asked again before each item, because a user request can begin during the pauses and model calls
// of a pass; an item already started is not interrupted by it.
bool may_work(Intel& intel, AiUse use)
{
    return intel.userRequests.load() == 0 && background_ai_allowed(intel, use);
}

// Drops insights written in another interface language, so they are written again.
void drop_other_language_insights(const store::MailStore& store, const std::string& language)
{
    const auto condition = store::InsightsCondition::otherLanguage;
    // A read comes first so that the usual case, with nothing to drop, takes no write transaction.
    // Errors are ignored here; the next insights query tries again.
    auto found = store.read_transaction([&](platform::Connection& db) {
        return store::has_thread_insights(db, condition, language);
    });
    if (!found || !*found)
        return;
    const std::string statement =
        "DELETE FROM threadInsights WHERE " + std::string(store::insights_condition_sql(condition));
    (void)store.write_transaction(
        [&](platform::Connection& db) -> store::StoreResult<std::int64_t> {
            return store::from_sql(db.execute(statement, std::string("en"), language));
        });
}

class Worker {
public:
    Worker(platform::Runtime& runtime, IntelPtr intel, AiWorkerSettings settings)
        : runtime_(runtime), intel_(std::move(intel)), settings_(std::move(settings)),
          passed_over_(settings_.passed_over_cap),
          retry_later_(settings_.retry_pause, settings_.passed_over_cap)
    {
    }

    // One pass; true when it stored something.
    asio::awaitable<bool> pass()
    {
        work_done_ = false;
        if (settings_.probe)
            co_await settings_.probe();
        if (may_work(*intel_, AiUse::summaries))
            co_await insights_step();
        if (may_work(*intel_, AiUse::detection))
            co_await detections_step();
        // Not held back by may_work, and its result is left out of work_done_: a posted brief
        // alone does not bring on another pass at once.
        co_await morning_brief_step(intel_, settings_);
        co_return work_done_;
    }

private:
    asio::awaitable<void> insights_step()
    {
        const auto language = intel_->with_state([](const IntelState& s) { return s.language; });
        const auto since = timestamp_of(intel_->now()) - insights_window;
        const auto resting = retry_later_.resting_ids(std::chrono::steady_clock::now());
        // An id in both sets is counted twice, which only makes the limit larger than needed.
        const auto limit = row_limit(passed_over_.size() + resting.size(), insights_per_pass);
        auto store = intel_->store;
        // The job gets copies rather than the worker itself, as it runs on another thread. It
        // deletes before it queries, so that threads whose insights were just dropped can be
        // candidates in the same pass.
        auto query = [store, language, since, limit] {
            drop_other_language_insights(*store, language);
            (void)store::drop_insights_without_messages(*store);
            return store->read_transaction([&](platform::Connection& db) {
                return store::insight_candidate_threads(db, since, limit);
            });
        };
        auto read = co_await runtime_.run_blocking(std::move(query));
        if (!read || !*read)
            co_return;
        std::vector<std::string> kept;
        // The query knows nothing of the skipped ids, so they are filtered out here; the detection
        // query takes them as an argument instead.
        for (const auto& id : **read)
            if (!passed_over_.contains(id) && !resting.contains(id) &&
                kept.size() < insights_per_pass)
                kept.push_back(id);
        for (const auto& id : kept) {
            if (!may_work(*intel_, AiUse::summaries))
                co_return;
            std::optional<ai::AiError> model_failure;
            auto outcome =
                co_await write_thread_insights(&runtime_, intel_, id, false, true, &model_failure);
            // Only a failure reported by the model earns a rest. A failure without one leaves the
            // record untouched, so the thread can come up again in the next pass.
            if (outcome == InsightsOutcome::failed && model_failure)
                retry_later_.failed(id, std::chrono::steady_clock::now());
            else if (outcome != InsightsOutcome::failed)
                retry_later_.settled(id);
            if (outcome == InsightsOutcome::written)
                work_done_ = true;
            else if (outcome == InsightsOutcome::passedOver)
                passed_over_.add(id);
            co_await platform::sleep_for(settings_.item_pause);
        }
    }

    asio::awaitable<void> detections_step()
    {
        const auto since = timestamp_of(intel_->now()) - detections_window;
        // A copy, so merging the resting ids in does not add them to passed_over_. Its size must
        // be read for the limit before the lambda moves it away.
        auto skip = passed_over_.ids();
        skip.merge(retry_later_.resting_ids(std::chrono::steady_clock::now()));
        const auto limit = row_limit(skip.size(), detections_per_pass);
        auto store = intel_->store;
        struct Read {
            store::StoreResult<std::vector<store::DetectionCandidate>> candidates;
            std::map<std::string, std::string> addresses;
        };
        auto query = [store, since, limit, skip = std::move(skip)] {
            Read read{store->read_transaction([&](platform::Connection& db) {
                          return store::messages_needing_model_detection(db, since, limit, skip,
                                                                         detections_per_pass);
                      }),
                      {}};
            // If the accounts cannot be read, the map stays empty and detection still goes ahead.
            if (auto accounts = store::all_accounts(*store))
                for (const auto& account : *accounts)
                    read.addresses[account.id] = account.address;
            return read;
        };
        auto read = co_await runtime_.run_blocking(std::move(query));
        if (!read || !read->candidates)
            co_return;
        for (auto& candidate : *read->candidates) {
            if (!may_work(*intel_, AiUse::detection))
                co_return;
            // Copied first, because the candidate is moved into the call and its id is needed
            // afterwards.
            const auto id = candidate.message.id;
            auto outcome =
                co_await detect_with_model(runtime_, intel_, std::move(candidate), read->addresses);
            // A failure ends the whole step, unlike in insights_step, where the next thread is
            // still tried. An aborted attempt says nothing about the message, so it earns no rest.
            if (outcome.kind == DetectOutcome::Kind::failed) {
                if (!outcome.aborted)
                    retry_later_.failed(id, std::chrono::steady_clock::now());
                co_return;
            }
            retry_later_.settled(id);
            if (outcome.kind == DetectOutcome::Kind::saved)
                work_done_ = true;
            else
                passed_over_.add(id);
            // A candidate settled without asking the model and without a save costs no pause.
            if (outcome.kind == DetectOutcome::Kind::saved || outcome.askedModel)
                co_await platform::sleep_for(settings_.item_pause);
        }
    }

    platform::Runtime& runtime_;
    IntelPtr intel_;
    // Must stay declared before passed_over_ and retry_later_, whose constructors read it; members
    // are initialised in declaration order.
    AiWorkerSettings settings_;
    // Holds thread ids and message ids together, as retry_later_ does, so both kinds share one
    // cap. Nothing here is stored, and a restarted worker tries the items again.
    PassedOver passed_over_;
    RetryLater retry_later_;
    bool work_done_ = false;
};

enum class WaitEnd : std::uint8_t { next, closed };

// Until the idle time runs out, a wake-up, mail changes or lost events; other events are
// dropped without restarting the timer.
asio::awaitable<WaitEnd> wait_for_work(Intel& intel, sync::AppEventReceiver& events,
                                       std::chrono::steady_clock::duration idle)
{
    using namespace asio::experimental::awaitable_operators;
    // Fixed once, so a stream of unrelated events cannot postpone the end of the wait; each round
    // waits only for the time left, never less than zero.
    const auto deadline = std::chrono::steady_clock::now() + idle;
    while (true) {
        const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                                   std::chrono::steady_clock::duration::zero());
        auto first = co_await (events.recv() || intel.wake.wait_for(left));
        // Index 1 is the wake-up side of the race, which also ends when the time runs out.
        if (first.index() == 1)
            co_return WaitEnd::next;
        auto& received = std::get<0>(first);
        if (!received)
            co_return received.error().kind == platform::RecvError::Kind::closed ? WaitEnd::closed
                                                                                 : WaitEnd::next;
        if (std::holds_alternative<sync::app_event::MailboxChanged>(*received) ||
            std::holds_alternative<sync::app_event::NewMail>(*received))
            co_return WaitEnd::next;
    }
}

} // namespace

// Keeps ids_ and order_ holding the same ids and drops the oldest beyond the cap: with a cap of 2,
// adding a, b and c leaves b and c. Adding a known id does not renew its age, and a cap of 0
// remembers nothing.
void PassedOver::add(const std::string& id)
{
    if (cap_ == 0 || !ids_.insert(id).second)
        return;
    order_.push_back(id);
    if (order_.size() > cap_) {
        ids_.erase(order_.front());
        order_.pop_front();
    }
}

void RetryLater::failed(const std::string& id, Clock::time_point now)
{
    if (cap_ == 0)
        return;
    // Forget the ids whose rest is over before the list grows past its cap.
    if (items_.size() >= cap_ && !items_.contains(id))
        std::erase_if(items_, [&](const auto& entry) { return entry.second.until <= now; });
    // If all are still resting, the one closest to its end gives way. It loses its failure count
    // too, so its next failure starts again with a single pause.
    if (items_.size() >= cap_ && !items_.contains(id))
        items_.erase(
            std::min_element(items_.begin(), items_.end(), [](const auto& a, const auto& b) {
                return a.second.until < b.second.until;
            }));
    auto& item = items_[id];
    // The rest doubles with each failure up to the seventh: with a pause of 1 minute, the third
    // gives 4 minutes and the seventh and later ones 64. The cap also bounds the shift below.
    item.failures = std::min(item.failures + 1, 7u);
    item.until = now + pause_ * (1u << (item.failures - 1));
}

// An entry whose rest is over is left out but not erased, so its count still lengthens the next
// rest until settled or an eviction removes it. The end of a rest wakes nobody; the id is simply
// free in the next pass.
std::set<std::string> RetryLater::resting_ids(Clock::time_point now) const
{
    std::set<std::string> ids;
    for (const auto& [id, item] : items_)
        if (now < item.until)
            ids.insert(id);
    return ids;
}

// The settings are held by reference across a co_await, so the caller must keep them alive until
// this finishes. True means the event was sent, even if no text could be written for it.
asio::awaitable<bool> morning_brief_step(IntelPtr intel, const AiWorkerSettings& settings)
{
    const auto now = timestamp_of(intel->now());
    const auto zone = intel->zone();
    const auto today = local_date_key(now, zone);
    struct Prefs {
        bool enabled;
        std::uint32_t minute;
        std::optional<std::string> posted;
    };
    const auto prefs = intel->with_state([](const IntelState& s) {
        return Prefs{s.briefEnabled, s.briefMinute, s.briefPosted};
    });
    if (!prefs.enabled || prefs.posted == today)
        co_return false;
    // Both ends count: minute 420 of a day starting at 00:00 allows 07:00 to 10:00. Later than
    // that the day is skipped without being marked.
    const auto target = add_days_in_zone(now, 0, zone) + std::chrono::minutes(prefs.minute);
    if (now < target || now > target + brief_window)
        co_return false;
    // Marked before writing, so a failed brief is not tried again the same day.
    intel->with_state([&](IntelState& s) { s.briefPosted = today; });
    // Saved before the slow writing below, so the mark does not depend on how that ends.
    intel->save();

    sync::BriefCounts counts;
    if (settings.brief_counts)
        if (auto read = settings.brief_counts(now, zone))
            counts = *read;
    // A brief already there is reused, and the model is asked only when there is none.
    auto summary = read_morning_brief(*intel, now);
    if (!summary && ai_available_for_use(*intel, AiUse::morningBrief) && settings.write_brief)
        summary = co_await settings.write_brief(now, zone);
    std::optional<std::string> written;
    if (summary && !summary->lines.empty())
        written = summary->lines.front().text;
    // Sent even without a text; counts that could not be read keep their defaults.
    sync::broadcast_app_event(intel->events, sync::app_event::MorningBrief{today, written, counts});
    co_return true;
}

asio::awaitable<void> ai_worker_task(platform::Runtime& runtime, IntelPtr intel,
                                     sync::AppEventReceiver events, AiWorkerSettings settings)
{
    // Copies are passed, since the loop below still uses intel and settings.
    Worker worker(runtime, intel, settings);
    while (true) {
        bool worked = false;
        try {
            worked = co_await worker.pass();
        } catch (const std::exception& error) {
            // A fault in one pass must not end the worker; an abort of the worker itself must.
            if (platform::is_abort(error))
                throw;
        }
        // After a caught fault worked is still false, so the worker waits instead of repeating the
        // failing pass at once.
        if (worked) {
            co_await platform::sleep_for(settings.work_pause);
            continue;
        }
        if (co_await wait_for_work(*intel, events, settings.idle_wait) == WaitEnd::closed)
            co_return;
        // Lets changes that follow closely on the first arrive before the next pass reads the
        // store.
        co_await platform::sleep_for(settings.settle);
    }
}

platform::TaskHandle<void> start_ai_worker(platform::Runtime& runtime, IntelPtr intel,
                                           AiWorkerSettings settings)
{
    // Subscribed before the task is spawned, so the subscription exists by the time this returns,
    // and before intel is moved away.
    auto events = intel->events.subscribe();
    return runtime.spawn(
        ai_worker_task(runtime, std::move(intel), std::move(events), std::move(settings)));
}

} // namespace wh::intel
