#pragma once
// The texts the engine sends when it writes: the writer of new emails and replies, the editor
// that rewrites a draft and the rule writer, with the pieces every prompt shares (language
// line, writing-style line, the long "today" date, string members of schemas).

#include "core/stored_json.hpp"
#include "intel/ai/conversation_text.hpp"
#include "platform/time.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wh::intel::ai {

// A request's two texts; `schemaName` and `schema` are set for a JSON answer.
struct Prompt {
    std::string system;
    std::string user;
    std::string schemaName;
    nlohmann::json schema;
};

enum class RewriteStyle : std::uint8_t { shorter, friendlier, moreFormal, fixGrammar };

std::optional<RewriteStyle> rewrite_style_from_name(std::string_view name);
const char* rewrite_instruction(RewriteStyle style);

// The English name of a language code's language; none for English and unknown codes.
std::optional<std::string> language_name(std::string_view code);
// "\nWrite <what> in <language>.", or "" when the code has no name.
std::string language_line(std::string_view what, std::string_view code);
// The user's own description of how they write, quoted (first 500 characters); "" when blank.
std::string writing_style_line(std::string_view instructions, std::string_view who,
                               std::string_view what);
// English names of a local date's weekday ("Friday") and of a month 1-12 ("October").
std::string_view english_weekday_name(const platform::LocalDateTime& local);
std::string_view english_month_name(int month);
// "Friday, 23 October 2026".
std::string long_day_text(core::Timestamp instant, const platform::TimeZone& zone);
nlohmann::json string_property(std::string_view description);

inline constexpr std::string_view json_only_suffix =
    "\n\nReply with JSON only, matching this JSON schema:\n";
// The system text with the schema written after it, for answers that carry no schema setting.
std::string schema_system_text(std::string_view system, const nlohmann::json& schema);

// The writer: the name, a sign-off flag, the user's writing instructions, what to write and,
// for a reply, the conversation so far.
struct WriterRequest {
    std::string writer;
    bool signsOff = false;
    std::string writingInstructions;
    std::string instruction;
    std::optional<PromptConversation> conversation;
};
// The first word of the writer's name, or the whole name when it has no word.
std::string sign_off_name(std::string_view writer);
Prompt writer_prompt(const WriterRequest& request, const platform::TimeZone& zone, DateStyle style);

// The editor's system text; the draft itself is the user text, unchanged.
std::string editor_system_text(RewriteStyle style, std::string_view writing_instructions);

// The rule writer, its user text and the "mail_rule" schema.
inline constexpr std::string_view rule_schema_name = "mail_rule";
std::string rule_writer_system_text(std::string_view language);
std::string rule_writer_user_text(const std::vector<std::string>& folders,
                                  const std::vector<std::string>& categories,
                                  std::string_view request);
const nlohmann::json& rule_schema();

} // namespace wh::intel::ai
