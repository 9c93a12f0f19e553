/*
 * Judges one sent message in two stages. A job on the blocking pool first reads the store and the
 * engine's state, and either settles the verdict or picks an engine and the text to send. The
 * coroutine then asks that engine and turns its answer or error into a verdict. Nothing is
 * remembered between messages, and a failure other than an abort becomes a verdict instead of
 * reaching the caller.
 */
#include "api/hygiene/reply_model.hpp"

#include "intel/ai/generate.hpp"
#include "intel/ai/insights.hpp"
#include "intel/ai/prompts_reading.hpp"
#include "intel/ai/verdicts.hpp"
#include "store/accounts.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace wh::api {

namespace {

using intel::AiUse;

intel::Instant instant_of(core::Timestamp at)
{
    return intel::Instant(
        std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()));
}

// What the engine's side decided before any request: a verdict, or the engine to ask and the
// text to send it.
struct Preparation {
    // Either this is set and the engine is empty, or the other way round. The asking side
    // dereferences the engine without a test of its own, so a new return in the preparation must
    // keep to this.
    std::optional<ReplyModelVerdict> verdict;
    std::optional<intel::ai::AiEngine> engine;
    std::string text;
};

// What the engine's side needs of one sent message, copied so that the blocking job owns it.
struct SentMessage {
    std::string subject;
    std::string accountID;
    std::string threadID;
    core::Timestamp date{};
    bool bulk = false;
    std::string text;
    std::vector<core::Contact> recipients;
};

// The cloud in play for this mail but stopped or paused for now: the message waits for it
// rather than going to the rules.
bool cloud_held_back(intel::Intel& intel, const SentMessage& message)
{
    const auto now = intel.now();
    const auto at = instant_of(message.date);
    return intel.with_state([&](const intel::IntelState& s) {
        // Without a key, or where the settings keep the cloud from this account or a message of
        // this date, a pause has no bearing: waiting for its end would not bring the cloud into
        // play.
        if (!s.hasKey || !intel::cloud_use_permitted_by_settings(s.cloud, AiUse::waitingOn,
                                                                 message.accountID, at))
            return false;
        // The comparison is strict: a pause until 12:00 no longer holds the message back at 12:00
        // exactly.
        return s.cloudStopped || (s.pausedUntil && *s.pausedUntil > now);
    });
}

// Runs on the blocking pool: reads the store and may ask the key store for the cloud key.
Preparation prepare(intel::Intel& intel, const SentMessage& m)
{
    // A failed read does not end the job; the rules' check below then runs with no address known
    // as the user's own.
    auto own = store::own_addresses(*intel.store);
    const std::set<std::string> own_set = own ? std::move(*own) : std::set<std::string>{};
    const intel::ai::ReplyExpectationInput input{m.subject, m.text, m.recipients,
                                                 own_set,   false,  m.bulk};
    // What the rules can settle alone costs no request. They see the full text here; courtesy
    // offers are taken out only for the model, at the end.
    if (intel::ai::prejudge_reply_expectation(input) != intel::ai::ReplyVerdict::undecided)
        return {ReplyModelVerdict::leaveToRules, std::nullopt, {}};
    // Must come before the availability test. That one hands the message to the rules, whose
    // decision is then stored for good, while a deferred message can still reach the cloud in a
    // later pass. With a local server available there is no reason to wait.
    if (!intel::local_server_available(intel) && cloud_held_back(intel, m))
        return {ReplyModelVerdict::deferred, std::nullopt, {}};
    // A count above zero in userRequests also sends the message to the rules; it is not deferred.
    if (!intel::ai_available_for_use(intel, AiUse::waitingOn) || intel.userRequests.load() > 0)
        return {ReplyModelVerdict::leaveToRules, std::nullopt, {}};
    auto engine =
        intel::cloud_engine_for_use(intel, AiUse::waitingOn, m.accountID, instant_of(m.date));
    if (engine)
        engine = intel::engine_for_thread(intel, std::move(*engine), m.threadID);
    // Tested after both steps, so having no engine for the account or for the thread ends the same
    // way.
    if (!engine)
        return {ReplyModelVerdict::leaveToRules, std::nullopt, {}};
    return {std::nullopt, std::move(engine), intel::ai::strip_courtesy_offers(m.text)};
}

class AiReplyModel final : public ReplyExpectationModel {
public:
    AiReplyModel(platform::Runtime& runtime, intel::IntelPtr intel)
        : runtime_(runtime), intel_(std::move(intel))
    {
    }

    // The question holds references and views, not copies, and they are read again after the
    // blocking job has finished. The caller must keep the candidate, text and recipients alive
    // until this coroutine completes.
    asio::awaitable<ReplyModelVerdict> judge(ReplyModelQuestion question) override
    {
        try {
            co_return co_await ask(question);
        } catch (const std::exception& error) {
            // An abort has to reach the caller; turned into a verdict, it would let the rules
            // store a decision for work that was being stopped.
            if (platform::is_abort(error))
                throw;
        } catch (...) {
        }
        co_return ReplyModelVerdict::leaveToRules;
    }

private:
    asio::awaitable<ReplyModelVerdict> ask(const ReplyModelQuestion& question)
    {
        const auto& stored = question.candidate.message;
        SentMessage sent{stored.subject,
                         stored.accountID,
                         stored.threadID,
                         stored.date,
                         question.candidate.bulk,
                         std::string(question.own_text),
                         {question.recipients.begin(), question.recipients.end()}};
        // The job shares ownership of the engine state and owns the message, so it borrows nothing
        // from this coroutine's frame.
        auto job = [intel = intel_, sent = std::move(sent)] { return prepare(*intel, sent); };
        auto prepared = co_await runtime_.run_blocking(std::move(job));
        if (!prepared)
            co_return ReplyModelVerdict::leaveToRules;
        if (prepared->verdict)
            co_return *prepared->verdict;
        // Copied afresh from the question, because the first copy was moved into the job.
        const std::vector<core::Contact> recipients(question.recipients.begin(),
                                                    question.recipients.end());
        auto prompt = intel::ai::reply_expectation_prompt(stored.fromName, recipients,
                                                          stored.subject, prepared->text);
        intel::ai::JsonReader<bool> reader = [](const nlohmann::json& value) {
            return intel::ai::read_reply_expectation_answer(value);
        };
        auto answer = co_await intel::ai::generate_json(
            *prepared->engine, std::move(prompt.system), std::move(prompt.user),
            std::move(prompt.schemaName), std::move(prompt.schema), std::move(reader));
        // Two tests in one: the outer asks whether an answer came at all, the inner what it says.
        // An answer holding false is noReply, not a failure.
        if (answer)
            co_return *answer ? ReplyModelVerdict::expectsReply : ReplyModelVerdict::noReply;
        // A failure that may pass stops the asking for the whole pass; any other concerns this
        // message alone, so the rules take it.
        if (intel::is_retryable_model_failure(answer.error()))
            co_return ReplyModelVerdict::deferredForPass;
        co_return ReplyModelVerdict::leaveToRules;
    }

    // Held by reference: the runtime must outlive the model.
    platform::Runtime& runtime_;
    intel::IntelPtr intel_;
};

} // namespace

std::shared_ptr<ReplyExpectationModel> make_ai_reply_model(platform::Runtime& runtime,
                                                           intel::IntelPtr intel)
{
    return std::make_shared<AiReplyModel>(runtime, std::move(intel));
}

} // namespace wh::api
