#pragma once
// The texts the engine sends when it reads mail: thread insights, questions about mail and the
// morning brief, the reply-expectation check of a sent email, and calendar items in one email;
// each with the JSON schema of its answer.

#include "core/records.hpp"
#include "core/stored_json.hpp"
#include "intel/ai/conversation_text.hpp"
#include "intel/ai/prompts_writing.hpp"
#include "platform/time.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace wh::intel::ai {

inline constexpr std::string_view insights_schema_name = "thread_insights";
inline constexpr std::string_view answer_schema_name = "answer";
inline constexpr std::string_view reply_expectation_schema_name = "reply_expectation";
inline constexpr std::string_view detections_schema_name = "detections";

const nlohmann::json& insights_schema();
const nlohmann::json& answer_schema();
const nlohmann::json& reply_expectation_schema();
const nlohmann::json& detections_schema();

// `name` is the user's name as `writer_name` gives it for the conversation's account.
Prompt insights_prompt(std::string_view name, core::Timestamp now, const platform::TimeZone& zone,
                       std::string_view language, std::string_view writing_instructions,
                       const PromptConversation& conversation, DateStyle style);

// The system text of questions about mail and of the morning brief; the user text is
// `numbered_emails_message`.
std::string question_system_prompt(std::string_view language);

inline constexpr std::string_view morning_brief_question =
    "Write a short morning brief of the important mail since yesterday. One line for each thing "
    "that needs attention, most important first, at most five lines, each line ending with the "
    "number of its source like [1]. Leave out promotions and anything that needs nothing from "
    "me.";

// One sent email. `text` is the email's text with its courtesy offers already removed; it is
// cut to 2,000 characters here. An empty writer name falls back to the computer user's name.
Prompt reply_expectation_prompt(std::string_view writer_name,
                                const std::vector<core::Contact>& recipients,
                                std::string_view subject, std::string_view text);

// One email read for calendar items; `text` is cut to 6,000 characters here.
struct DetectionEmail {
    core::Timestamp date{};
    core::Contact sender;
    std::string subject;
    std::string text;
};
Prompt detections_prompt(core::Timestamp now, const platform::TimeZone& zone,
                         const DetectionEmail& email);

} // namespace wh::intel::ai
