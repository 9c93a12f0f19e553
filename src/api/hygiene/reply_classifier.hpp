#pragma once
// The background task that keeps the Waiting-on list current: it decides for the user's
// recently sent mail whether the recipients are expected to answer, records the replies that
// came in, and tells the interface when the list changed, also when a message merely grew old
// enough to enter or leave it.
//
// Decisions are made by a model where one may be asked (`ReplyExpectationModel`, provided by
// the AI engine) and otherwise by fixed rules. A decision, once stored, is never made again,
// so the user's own choice always stands.

#include "core/records.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "store/database.hpp"
#include "store/reply_expectations.hpp"
#include "sync/events.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace wh::api {

// One sent message the quick rules could not settle, as the model is asked about it.
struct ReplyModelQuestion {
    const store::ReplyCheckCandidate& candidate;
    std::string_view own_text;                 // the writer's own text, courtesy offers kept
    std::span<const core::Contact> recipients; // To then Cc
    core::Timestamp now{};
};

enum class ReplyModelVerdict : std::uint8_t {
    expectsReply,
    noReply,
    // No model may be used for this message now, it refused, or its answer was unreadable: the
    // rules decide.
    leaveToRules,
    // The cloud model is paused or stopped for now: the message stays undecided this pass.
    deferred,
    // The engine could not serve the request for now: the message stays undecided and the
    // model is not asked again this pass; the mail it would have been asked about waits too.
    deferredForPass,
};

// The AI engine's side of the classifier. It chooses the engine for the waitingOn use, honours
// the cloud's consent, pauses and exclusions, asks with the reply-expectation prompt and
// schema, and reads the answer. Called one message at a time, never concurrently.
class ReplyExpectationModel {
public:
    virtual ~ReplyExpectationModel() = default;
    virtual asio::awaitable<ReplyModelVerdict> judge(ReplyModelQuestion question) = 0;
};

struct ReplyClassifierSettings {
    std::chrono::steady_clock::duration idle_wait = std::chrono::seconds(60);
    std::chrono::steady_clock::duration trigger_wait = std::chrono::seconds(2);
    std::shared_ptr<const platform::Clock> clock = platform::system_clock();
    // None when the program has no AI engine: the rules decide everything.
    std::shared_ptr<ReplyExpectationModel> model;
};

// What the task keeps between passes.
struct ReplyClassifierMemory {
    core::Timestamp last_pass{};
    // Messages whose decision could not be saved; not tried again while the task runs.
    std::set<std::string> skipped;
};

// One pass at `now`; announces "mailboxChanged" for every account when something changed.
// Failures end the step that met them; nothing escapes.
asio::awaitable<void> run_reply_classifier_pass(platform::Runtime& runtime,
                                                store::MailStorePtr store,
                                                const sync::AppEventSender& events,
                                                ReplyExpectationModel* model,
                                                ReplyClassifierMemory& memory, core::Timestamp now);

// Subscribes to the event channel now and runs until the channel closes.
platform::TaskHandle<void> start_reply_expectation_task(platform::Runtime& runtime,
                                                        store::MailStorePtr store,
                                                        sync::AppEventSender events,
                                                        ReplyClassifierSettings settings = {});

} // namespace wh::api
