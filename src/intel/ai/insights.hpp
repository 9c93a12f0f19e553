#pragma once
// Thread insights: a one-line summary, up to three key facts and up to three short replies for
// one conversation, written by a model and kept in the threadInsights table. The worker writes
// them unasked for recent unread mail; "ai.summarize" writes them for the conversation the
// user opened.

#include "intel/ai/answers.hpp"
#include "intel/intel.hpp"
#include "platform/runtime.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wh::intel {

// written: a row was stored. passedOver: nothing to do, nobody may write them, or storing
// failed. failed: the model task failed in a way worth another try, or was aborted.
enum class InsightsOutcome : std::uint8_t { written, passedOver, failed };

struct CleanInsights {
    std::optional<std::string> oneLine;
    std::vector<std::string> bullets;
    std::vector<std::string> replies;
};

// The model's answer made fit to show: one-line texts, list markers gone, the question for
// the user as a last bullet, quoted replies unwrapped, near-duplicate bullets merged, at most
// three of each. No replies when the newest message is the user's own.
CleanInsights clean_insights_answer(const ai::InsightsReading& answer, bool newest_from_me);

// Removes what the settings do not want: replies without suggestsReplies; the line and the
// bullets when summaries are off and the user did not ask.
CleanInsights filter_insights_by_settings(CleanInsights insights, bool writes_summaries,
                                          bool suggests_replies, bool force);

// A failure that may go away by itself: the cloud provider's failures, and a local model
// server that is not running, too slow, or failing on its side (5xx). The conversation or
// message is then tried again later instead of being settled without the model.
bool is_retryable_model_failure(const ai::AiError& error);

// With a runtime the model request runs as a task of its own (the worker's can be aborted by
// the user); without one it runs on the caller's task. When the user asked (force) and the
// model failed, nothing is stored, so the insights shown before stay, and `model_failure`
// (when given) receives the failure.
asio::awaitable<InsightsOutcome>
write_thread_insights(platform::Runtime* runtime, IntelPtr intel, std::string thread_id, bool force,
                      bool from_worker, std::optional<ai::AiError>* model_failure = nullptr);

} // namespace wh::intel
