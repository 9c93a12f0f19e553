/*
 * Decides which sent messages expect a reply, and notes when that reply arrived. A background task
 * runs one pass at once, then sleeps until mail events or an idle deadline call for the next. A
 * pass first checks for snoozes and messages that came due, then asks the optional model, and then
 * lets the phrase rules decide what is left before it looks for replies. Database work runs as
 * jobs on the blocking pool, which get copies of the skip list and hand them back, so the memory
 * kept between passes is changed only by the coroutine. Listeners are told only when a pass
 * changed something.
 */
#include "api/hygiene/reply_classifier.hpp"

#include "intel/ai/verdicts.hpp"
#include "intel/compose/own_text.hpp"
#include "intel/hygiene/reply_rules.hpp"
#include "platform/time.hpp"
#include "store/accounts.hpp"
#include "store/flags.hpp"
#include "store/sent_replies.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <utility>
#include <variant>

namespace wh::api {

namespace {

using platform::Connection;
using store::StoreError;
using store::StoreResult;

// 30 days, or 2,592,000 seconds. Choosing candidates, recording replies and checking for aged
// messages share this value, so they agree on when a sent message is too old to matter.
constexpr std::chrono::seconds decision_window{30L * 24 * 60 * 60};

core::Timestamp window_start(core::Timestamp now)
{
    return core::Timestamp{
        std::chrono::milliseconds(store::millis_earlier_or_same(now, decision_window))};
}

std::vector<core::Contact> recipients_of(const store::StoredMessage& message)
{
    // An address that is in both lists appears twice in the result, To entries first.
    std::vector<core::Contact> all = message.to;
    all.insert(all.end(), message.cc.begin(), message.cc.end());
    return all;
}

// The rules' decision for one candidate.
bool rules_expect_reply(const store::ReplyCheckCandidate& candidate,
                        const std::set<std::string>& own)
{
    const auto& m = candidate.message;
    const auto text = intel::extract_own_text(m.bodyHTML, m.bodyText);
    const auto recipients = recipients_of(m);
    const intel::ai::ReplyExpectationInput input{m.subject, text,  recipients,
                                                 own,       false, candidate.bulk};
    // Any verdict other than undecided ends in false here, so the phrase check sees only the
    // messages that the prejudgement left open.
    if (intel::ai::prejudge_reply_expectation(input) != intel::ai::ReplyVerdict::undecided)
        return false;
    return intel::asks_for_reply_by_phrases(text);
}

// Saves the batch; a failed save puts its messages on the skip list. True when a saved
// decision expects a reply.
bool save_decisions(const store::MailStore& db, const std::vector<store::ReplyDecision>& decisions,
                    std::set<std::string>& skipped)
{
    // An empty batch returns before the store is opened for writing.
    if (decisions.empty())
        return false;
    // Without the skip list, messages that can't be saved would come back as candidates on each
    // later pass and take the place of others.
    if (!store::set_expects_reply(db, decisions)) {
        for (const auto& d : decisions)
            skipped.insert(d.messageID);
        return false;
    }
    // Decisions against a reply are saved too but don't count as a change, so a batch made up only
    // of those causes no announcement.
    return std::ranges::any_of(decisions, &store::ReplyDecision::expectsReply);
}

// Carries the skip list back to the caller, because the batch works on its own copy in a pool job.
struct RulesBatch {
    std::set<std::string> skipped;
    bool changed = false;
};

RulesBatch rules_batch(const store::MailStore& db, std::set<std::string> skipped,
                       const std::set<std::string>& deferred, core::Timestamp now)
{
    RulesBatch out{std::move(skipped), false};
    // Mail left for the model stays in the batch's window, so that the rules do not reach past
    // it into older mail the model has not seen yet.
    auto candidates =
        store::sent_mail_awaiting_reply_check(db, window_start(now), out.skipped, deferred);
    // A failed read is treated like an empty one: the skip list goes back unchanged and the next
    // pass tries again.
    if (!candidates || candidates->empty())
        return out;
    // If the user's own addresses can't be read, the rules still decide, with an empty set.
    auto own = store::own_addresses(db);
    const std::set<std::string> own_set = own ? std::move(*own) : std::set<std::string>{};
    std::vector<store::ReplyDecision> decisions;
    for (const auto& candidate : *candidates)
        decisions.push_back(
            {candidate.message.id, rules_expect_reply(candidate, own_set), "rules"});
    out.changed = save_decisions(db, decisions, out.skipped);
    return out;
}

// Records the date of each reply to sent mail that waits for one.
bool record_replies(const store::MailStore& db, core::Timestamp now)
{
    // The search for waiting messages and the updates share one write transaction, so no other
    // writer can change the rows in between.
    auto recorded = db.write_transaction([&](Connection& c) -> StoreResult<bool> {
        // Rows with a repliedAt are left out, so a recorded date isn't overwritten by later
        // passes. The date limit is inclusive.
        auto st = c.prepare_cached(
            "SELECT message.id, message.messageID, message.threadID, message.subject, "
            "message.date, message.\"to\", message.cc FROM message JOIN folder ON folder.id = "
            "message.folderID WHERE message.expectsReply = 1 AND message.repliedAt IS NULL AND "
            "folder.role = 'sent' AND message.date >= ?");
        if (!st)
            return std::unexpected(StoreError(st.error()));
        if (auto bound = st->bind_all(store::millis_earlier_or_same(now, decision_window)); !bound)
            return std::unexpected(StoreError(bound.error()));
        // The two vectors run in parallel: ids[i] is the row to update for sent[i], and the
        // replies found below are matched by the same index. Anything that adds to one must add to
        // the other.
        std::vector<std::string> ids;
        std::vector<store::SentMessageRef> sent;
        while (true) {
            auto more = st->step();
            if (!more)
                return std::unexpected(StoreError(more.error()));
            if (!*more)
                break;
            auto row = store::read_awaiting_reply_row(*st);
            if (!row)
                return std::unexpected(std::move(row.error()));
            ids.push_back(std::move(row->first));
            sent.push_back(std::move(row->second));
        }
        // Nothing is waiting, so the address lookup and the reply search are skipped.
        if (sent.empty())
            return false;
        auto own = store::select_own_addresses(c);
        if (!own)
            return std::unexpected(std::move(own.error()));
        auto replies = store::find_replies_to_sent(c, sent, *own);
        if (!replies)
            return std::unexpected(std::move(replies.error()));
        bool any = false;
        for (std::size_t i = 0; i < replies->size() && i < ids.size(); ++i) {
            const auto& reply = (*replies)[i];
            // No reply found yet. The row keeps its empty repliedAt and is searched for again on
            // the next pass while it is inside the window.
            if (!reply)
                continue;
            // Dates are stored as whole milliseconds since the epoch, so a reply 1.5 seconds after
            // it would be written as 1500.
            const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
                                reply->date.time_since_epoch())
                                .count();
            if (auto r = c.execute("UPDATE message SET repliedAt = ? WHERE id = ?", at, ids[i]); !r)
                return std::unexpected(StoreError(r.error()));
            any = true;
        }
        return any;
    });
    // A failed transaction reads as no change. The error isn't passed on, and the next pass
    // repeats the search.
    return recorded && *recorded;
}

// Whether a waiting message crossed the Waiting-on age or the decision window since the last
// pass.
bool aged_into_view(const store::MailStore& db, core::Timestamp previous, core::Timestamp now)
{
    // A negative setting counts as 0 days. A setting of 3 gives a waiting age of 259,200 seconds.
    const auto days = std::max<std::int64_t>(db.waiting_on_days(), 0);
    const std::chrono::seconds waiting_age{days * 24 * 60 * 60};
    auto crossed = db.read_transaction([&](Connection& c) {
        return store::any_waiting_reply_in_windows(c, previous, now, waiting_age, decision_window);
    });
    return crossed && *crossed;
}

// Sends one event for each account, whichever account the change belongs to, because the passes
// don't track that. If the accounts can't be read, nothing is sent.
void announce(const store::MailStore& db, const sync::AppEventSender& events)
{
    auto accounts = store::all_accounts(db);
    if (!accounts)
        return;
    for (const auto& account : *accounts)
        sync::broadcast_app_event(events, sync::app_event::MailboxChanged{account.id});
}

// Holds the ids the model still has to answer, which the rules must leave alone in this pass.
struct ModelBatch {
    std::set<std::string> deferred;
    bool changed = false;
};

// Reads candidates in one pool job, questions the model on the coroutine, and saves in a second
// job, so no database call blocks the coroutine's thread. The runtime, model and memory are held
// by reference and must outlive the coroutine.
asio::awaitable<ModelBatch> model_batch(platform::Runtime& runtime, store::MailStorePtr store,
                                        ReplyExpectationModel& model, ReplyClassifierMemory& memory,
                                        core::Timestamp now)
{
    ModelBatch out;
    struct Read {
        std::vector<store::ReplyCheckCandidate> candidates;
        std::set<std::string> own;
    };
    // Jobs for the blocking pool are named before they are awaited: this compiler may destroy
    // a temporary of a co_await expression too early.
    auto read_job = [store, skipped = memory.skipped, now]() -> std::optional<Read> {
        // No deferred set is passed here, so mail the model put off in an earlier pass is offered
        // to it again.
        auto candidates = store::sent_mail_awaiting_reply_check(*store, window_start(now), skipped);
        if (!candidates)
            return std::nullopt;
        Read r{std::move(*candidates), {}};
        if (!r.candidates.empty())
            if (auto own = store::own_addresses(*store))
                r.own = std::move(*own);
        return r;
    };
    auto read = co_await runtime.run_blocking(std::move(read_job));
    // The outer check covers a job that gave no result, the inner one a failed read. Either way
    // nothing is deferred, and the rules run next without the model's answers.
    if (!read || !*read)
        co_return out;
    std::vector<store::ReplyDecision> decisions;
    // Once the engine could not serve a request, the model is not asked again this pass; the
    // mail it would have been asked about waits for the next pass with the rest, rather than
    // being decided by the rules for good because of a moment's failure.
    bool model_waits = false;
    for (const auto& candidate : (*read)->candidates) {
        const auto& m = candidate.message;
        const auto text = intel::extract_own_text(m.bodyHTML, m.bodyText);
        const auto recipients = recipients_of(m);
        const intel::ai::ReplyExpectationInput input{m.subject,    text,  recipients,
                                                     (*read)->own, false, candidate.bulk};
        // Clear cases aren't recorded or deferred here. They reach rules_batch later in the same
        // pass, where the same prejudgement saves them as expecting no reply. This check comes
        // before the model_waits test, so clear cases are settled even when the model is out of
        // reach.
        if (intel::ai::prejudge_reply_expectation(input) != intel::ai::ReplyVerdict::undecided)
            continue;
        if (model_waits) {
            out.deferred.insert(m.id);
            continue;
        }
        ReplyModelQuestion question{candidate, text, recipients, now};
        const auto answer = co_await model.judge(question);
        // Only a plain yes or no becomes a decision. A verdict that none of these branches handles
        // leaves the message undecided and not deferred, so the rules take it. With five open
        // messages and deferredForPass on the second, the first keeps its answer and the other
        // four wait.
        if (answer == ReplyModelVerdict::expectsReply || answer == ReplyModelVerdict::noReply)
            decisions.push_back({m.id, answer == ReplyModelVerdict::expectsReply, "model"});
        else if (answer == ReplyModelVerdict::deferred)
            out.deferred.insert(m.id);
        else if (answer == ReplyModelVerdict::deferredForPass) {
            out.deferred.insert(m.id);
            model_waits = true;
        }
    }
    // The lambda is mutable because a failed save adds ids to its copy of the skip list.
    auto save_job = [store, decisions = std::move(decisions), skipped = memory.skipped]() mutable {
        const bool changed = save_decisions(*store, decisions, skipped);
        return std::pair{changed, std::move(skipped)};
    };
    auto saved = co_await runtime.run_blocking(std::move(save_job));
    // If the job gave no result, the old skip list stays in force.
    if (saved) {
        out.changed = saved->first;
        memory.skipped = std::move(saved->second);
    }
    co_return out;
}

// The task's own announcements are MailboxChanged events and so count as triggers too.
bool is_trigger(const sync::AppEvent& event)
{
    return std::holds_alternative<sync::app_event::MailboxChanged>(event) ||
           std::holds_alternative<sync::app_event::NewMail>(event) ||
           std::holds_alternative<sync::app_event::Sent>(event);
}

enum class Wake : std::uint8_t { pass, closed };

core::Timestamp clock_time(const platform::Clock& clock)
{
    return core::Timestamp{std::chrono::milliseconds(clock.now_ms())};
}

// Returns when a pass is due or the event channel has closed. Events that aren't triggers are
// dropped without ending the wait.
asio::awaitable<Wake> wait_for_pass(sync::AppEventReceiver& receiver,
                                    const ReplyClassifierSettings& settings)
{
    using namespace asio::experimental::awaitable_operators;
    // The deadline is set once, so a stream of unrelated events can't push the idle pass back:
    // with an idle wait of 60 seconds, an ignored event after 20 leaves 40. The steady clock keeps
    // changes to the system time out of it.
    const auto deadline = std::chrono::steady_clock::now() + settings.idle_wait;
    while (true) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            co_return Wake::pass;
        // Whichever finishes first wins and the other is cancelled. Index 0 is the received event,
        // index 1 the timer.
        auto first = co_await (receiver.recv() || platform::sleep_for(left));
        if (first.index() == 1)
            co_return Wake::pass;
        auto& received = std::get<0>(first);
        // A receive error other than closed falls through to the short wait below and leads to a
        // pass, just as a trigger does.
        if (!received) {
            if (received.error().kind == platform::RecvError::Kind::closed)
                co_return Wake::closed;
        } else if (!is_trigger(*received)) {
            continue;
        }
        // Lets a burst of events gather into one pass. This wait isn't cut short by the idle
        // deadline.
        co_await platform::sleep_for(settings.trigger_wait);
        // The pass about to run sees every change announced so far: the events queued until
        // now, such as the one "mailboxChanged" per account that the previous pass sent, ask
        // for no pass of their own.
        while (auto queued = receiver.try_recv())
            if (!*queued && queued->error().kind == platform::RecvError::Kind::closed)
                break;
        // A channel found closed while the queue is emptied still gets this one pass.
        co_return Wake::pass;
    }
}

// Everything but the runtime is taken by value, so the coroutine owns it for as long as it runs.
// The clock in the settings must be set, while the model may be null, which leaves all decisions
// to the rules.
asio::awaitable<void> reply_expectation_task(platform::Runtime& runtime, store::MailStorePtr store,
                                             sync::AppEventSender events,
                                             sync::AppEventReceiver receiver,
                                             ReplyClassifierSettings settings)
{
    // Lives as long as the task, so messages skipped after a failed save are tried again once a
    // new task starts.
    ReplyClassifierMemory memory;
    // Starting from the present means the first pass doesn't report messages that aged before the
    // task began.
    memory.last_pass = clock_time(*settings.clock);
    while (true) {
        // The first pass runs before any waiting, which picks up mail sent while no task was
        // running.
        co_await run_reply_classifier_pass(runtime, store, events, settings.model.get(), memory,
                                           clock_time(*settings.clock));
        if (co_await wait_for_pass(receiver, settings) == Wake::closed)
            co_return;
    }
}

} // namespace

asio::awaitable<void> run_reply_classifier_pass(platform::Runtime& runtime,
                                                store::MailStorePtr store,
                                                const sync::AppEventSender& events,
                                                ReplyExpectationModel* model,
                                                ReplyClassifierMemory& memory, core::Timestamp now)
{
    // The old time must be read before it is replaced. Consecutive passes then cover adjoining
    // spans, from previous to now, and one crossing isn't looked for in both.
    const auto previous = memory.last_pass;
    memory.last_pass = now;
    auto age_job = [store, previous, now] {
        // Snoozes that came due, also while the program was closed, end here as well.
        auto woken = store::wake_due_snoozes(*store, now);
        // Computed before the return so that it runs whether or not a snooze was woken.
        const bool aged = aged_into_view(*store, previous, now);
        return aged || (woken && *woken);
    };
    auto aged = co_await runtime.run_blocking(std::move(age_job));
    bool changed = false;
    std::set<std::string> deferred;
    if (model) {
        auto batch = co_await model_batch(runtime, store, *model, memory, now);
        deferred = std::move(batch.deferred);
        changed = batch.changed;
    }
    // This job must follow the model's batch, or the rules would decide mail meant for the model.
    // Inside it, replies are recorded after the rules have saved, so a message just marked as
    // expecting a reply can have its answer found in the same pass.
    auto rules_job = [store, skipped = memory.skipped, deferred = std::move(deferred),
                      now]() mutable {
        auto batch = rules_batch(*store, std::move(skipped), deferred, now);
        const bool replied = record_replies(*store, now);
        return std::pair{std::move(batch), replied};
    };
    auto rest = co_await runtime.run_blocking(std::move(rules_job));
    if (rest) {
        memory.skipped = std::move(rest->first.skipped);
        changed = changed || rest->first.changed || rest->second;
    }
    // Announcing only after a change also lets the task settle: its own events wake it for one
    // more pass, and if that finds nothing new, it sends none.
    if (changed || (aged && *aged)) {
        auto announce_job = [store, events] { announce(*store, events); };
        (void)co_await runtime.run_blocking(std::move(announce_job));
    }
}

platform::TaskHandle<void> start_reply_expectation_task(platform::Runtime& runtime,
                                                        store::MailStorePtr store,
                                                        sync::AppEventSender events,
                                                        ReplyClassifierSettings settings)
{
    // Subscribing before the task is spawned means events sent while it is starting are queued for
    // it. It also has to come before events is moved from below.
    auto receiver = events.subscribe();
    return runtime.spawn(reply_expectation_task(runtime, std::move(store), std::move(events),
                                                std::move(receiver), std::move(settings)));
}

} // namespace wh::api
