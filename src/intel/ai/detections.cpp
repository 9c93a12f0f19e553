/*
 * Gets the detected items of one message with a model's help and stores them. detect_with_model
 * finds an engine that may see the message, builds the detector's input and runs detections_task
 * as a background task of its own. That task repeats the rule-based detection and asks the model
 * only when the rules call for it; the rules' items stand when no model is needed or when it fails
 * for good. Once the items are stored, two events announce the changed mailbox and insights.
 */
#include "intel/ai/detections.hpp"

#include "core/unicode.hpp"
#include "intel/ai/generate.hpp"
#include "intel/ai/insights.hpp"
#include "intel/ai/prompts_reading.hpp"
#include "intel/detect/detector.hpp"
#include "intel/detect/model_detections.hpp"
#include "intel/detect/pass.hpp"
#include "store/sender_checks.hpp"

namespace wh::intel {

namespace {

Instant instant_of(core::Timestamp at)
{
    return Instant(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()));
}

// The cast rounds toward zero, so digits below a microsecond are lost: 1999 ns becomes 1 µs.
core::Timestamp timestamp_of(Instant at)
{
    return core::Timestamp(
        std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()));
}

// The items to store, or none when the model failed in a way worth another try.
struct DetectionsTaskResult {
    // An empty list isn't the same as none: it goes on to be stored as the result, while none
    // makes the outcome `failed`.
    std::optional<std::vector<core::DetectedItem>> items;
};

asio::awaitable<DetectionsTaskResult> detections_task(ai::AiEngine engine, DetectionMessage message,
                                                      core::Timestamp now, platform::TimeZone zone)
{
    auto rules = detect_items_in_message(message, zone);
    if (!rules.needsModel)
        co_return DetectionsTaskResult{std::move(rules.items)};
    auto context = model_detection_context(message, zone);
    ai::DetectionEmail email{message.date,
                             {message.fromName, message.fromAddress},
                             context.text.subject,
                             context.text.text};
    auto prompt = ai::detections_prompt(now, zone, email);
    ai::JsonReader<std::vector<ModelDetectionItem>> reader = [](const nlohmann::json& value) {
        return read_detection_answer_items(value);
    };
    auto answer = co_await ai::generate_json(engine, std::move(prompt.system),
                                             std::move(prompt.user), std::move(prompt.schemaName),
                                             std::move(prompt.schema), std::move(reader));
    if (!answer) {
        if (is_retryable_model_failure(answer.error()))
            co_return DetectionsTaskResult{};
        // Another try wouldn't help, so the message is settled with what the rules found.
        co_return DetectionsTaskResult{std::move(rules.items)};
    }
    for (auto& proposed : *answer)
        proposed = one_line_model_item(std::move(proposed));
    // Works from the inside out: items are first accepted against the context the model was shown,
    // then freed of duplicates, then tested for plausibility against the whole message.
    auto accepted = drop_implausible_items(
        dedupe_detected_items(accept_model_detections(context, *answer)), message, zone);
    co_return DetectionsTaskResult{std::move(accepted)};
}

} // namespace

asio::awaitable<DetectOutcome> detect_with_model(platform::Runtime& runtime, IntelPtr intel,
                                                 store::DetectionCandidate candidate,
                                                 std::map<std::string, std::string> own_addresses)
{
    // Refers to the coroutine's own copy of the candidate, so it stays valid across each co_await.
    const auto& stored = candidate.message;
    auto engine = co_await cloud_engine_for_use_off_task(intel, AiUse::detection, stored.accountID,
                                                         instant_of(stored.date));
    if (engine)
        engine = engine_for_thread(*intel, std::move(*engine), stored.threadID);
    if (!engine)
        co_return DetectOutcome{DetectOutcome::Kind::passedOver, false};
    // A local server is used here only while summaries or suggested replies are switched on; a
    // cloud engine isn't held to these two settings at this point.
    if (std::holds_alternative<ai::LocalServer>(engine->engine)) {
        const bool wanted = intel->with_state([](const IntelState& s) {
            return s.settings.writesSummaries || s.settings.suggestsReplies;
        });
        if (!wanted)
            co_return DetectOutcome{DetectOutcome::Kind::passedOver, false};
    }

    auto own = own_addresses.find(stored.accountID);
    const std::string address = own == own_addresses.end() ? std::string() : own->second;
    std::optional<mime::AuthenticationResult> evidence;
    // When the history can't be read, detection goes on without evidence.
    if (auto read = store::sender_check_history(*intel->store, stored))
        evidence = std::move(*read);
    auto message = detection_input(candidate, evidence, stored.isPhishing, address);
    // The test for an empty address matters: an account missing from the map would otherwise match
    // a message with no sender address and count it as the user's own.
    message.fromOwnAddress =
        !address.empty() && core::unicode::iequals_ascii(stored.fromAddress, address);

    // Taken once, so the prompt and the stored items share the same time however long the model
    // takes.
    const auto now = timestamp_of(intel->now());
    auto slot = intel->reserve_background_task();
    auto task = runtime.spawn(detections_task(*engine, message, now, intel->zone()));
    // Lets the holder of the slot abort the task. An aborted task gives an empty `joined`, which
    // is reported below as `aborted`.
    slot->attach([task] { task.abort(); }, [task] { return task.finished(); });
    auto joined = co_await task.join();
    if (!joined || !joined->items)
        co_return DetectOutcome{DetectOutcome::Kind::failed, true, !joined};

    if (!store_model_detections(*intel->store, message, *joined->items, now))
        co_return DetectOutcome{DetectOutcome::Kind::passedOver, true};
    sync::broadcast_app_event(intel->events, sync::app_event::MailboxChanged{stored.accountID});
    sync::broadcast_app_event(intel->events, sync::app_event::InsightsChanged{{stored.threadID}});
    co_return DetectOutcome{DetectOutcome::Kind::saved, true};
}

} // namespace wh::intel
