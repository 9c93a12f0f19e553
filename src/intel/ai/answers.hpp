#pragma once
// Reading what a model returns: the JSON object inside a reply, strict readers for each
// structured answer, citations, the morning brief's lines, the subject of a written email, and
// the tidying of written text. Deterministic, plain text in and out; nothing here calls a model.

#include "core/stored_json.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wh::intel::ai {

// An email offered to the model under a number (the thread it belongs to names brief lines).
struct NumberedEmail {
    std::uint64_t number = 0;
    std::string threadId;
    std::string subject;
    std::string from; // as the prompt shows it
    std::string text; // what the model reads of it
    core::Timestamp date{};
};

struct AnswerReading {
    bool answered = false;
    std::string answer;
    std::vector<std::uint64_t> sources;
};

struct FinishedAnswer {
    std::string answer;
    std::vector<std::uint64_t> citations;
    bool answered = false;
};

struct InsightsReading {
    std::string oneLine;
    std::vector<std::string> bullets;
    std::string askOfMe;
    std::vector<std::string> replies;
};

struct RuleCondition {
    std::string field;
    std::string match;
    std::string value;
};

struct RuleReading {
    std::string name;
    std::vector<RuleCondition> conditions;
    std::vector<std::string> actions;
    bool matchAll = true;
    std::string target;
    std::string unsupported;
};

struct BriefLine {
    std::string text;
    std::vector<std::string> threadIds;
};

struct DraftParts {
    std::string subject;
    std::string body;
    bool operator==(const DraftParts&) const = default;
};

// The JSON object between the first "{" and the last "}" of a reply.
std::optional<nlohmann::json> json_object_in_reply(std::string_view reply);

// Readers: none means the answer is unreadable.
std::optional<std::string> read_string_field(const nlohmann::json& object, const char* key);
std::optional<std::vector<std::string>> read_string_list(const nlohmann::json& object,
                                                         const char* key);
std::optional<std::string> read_string_element(const nlohmann::json& value);
std::optional<AnswerReading> read_answer(const nlohmann::json& value);
std::optional<InsightsReading> read_insights(const nlohmann::json& value);
std::optional<RuleReading> read_rule_answer(const nlohmann::json& value);

std::vector<std::uint64_t> cited_numbers(std::string_view text);
FinishedAnswer finish_answer_citations(const AnswerReading& reading,
                                       const std::vector<NumberedEmail>& emails);
std::vector<BriefLine> brief_lines_from_answer(const FinishedAnswer& answer,
                                               const std::vector<NumberedEmail>& emails);

DraftParts split_draft_subject(std::string_view text);
std::string tidy_draft_body(std::string_view text);
std::string tidy_written_text(std::string_view text, std::optional<std::string_view> earlier);
std::string tidy_written_line(std::string_view line, const std::vector<std::string>& remembered);
std::optional<std::string> unwrap_bold_line(std::string_view line);
std::vector<std::string> clean_list_items(const std::vector<std::string>& items);
std::vector<std::string> unique_items(const std::vector<std::string>& items);
bool is_list_item_line(std::string_view line);

} // namespace wh::intel::ai
