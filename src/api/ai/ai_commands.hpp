#pragma once
// The AI commands the user starts: asking about mail, drafting and rewriting in the composer,
// and drafting a mail rule from words.

#include "api/commands/args.hpp"
#include "api/commands/table.hpp"
#include "api/views/views.hpp"
#include "intel/ai/answers.hpp"
#include "intel/intel.hpp"
#include "store/folders.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace wh::api {

inline constexpr std::string_view no_writer_sentence =
    "Writing needs a model server on this computer, or a cloud model you've allowed (Settings "
    "› Intelligence).";
inline constexpr std::string_view empty_rule_request_sentence = "Say what the rule should do.";

using intel::UserGeneration;

views::ModelWriter writer_of_engine(const intel::ai::AiEngine& engine);

BodyResult<views::AskAnswerView> ai_ask(AppState& state, args::AskArgs ask);
BodyResult<void> ai_draft(AppState& state, args::AiDraftArgs draft);
BodyResult<void> ai_cancel_draft(AppState& state, args::RequestArgs request);
BodyResult<std::string> ai_rewrite(AppState& state, args::RewriteArgs rewrite);
BodyResult<views::RuleSuggestionView> rules_suggest(AppState& state, args::RuleSuggestArgs request);

// A folder the rule writer may move mail to, with the name the model sees.
struct OfferedFolder {
    std::string id;
    std::string accountId;
    std::string name;        // full folder name
    std::string displayName; // as offered to the model
};

// The most of a name the model writes (the rule's, or the folder or category it files into)
// that the rule editor is given: far more than any name, far less than a model may write.
inline constexpr std::size_t rule_name_chars = 200;

// Keeps of the model's proposal only what the request names, the folders and categories
// that exist; the rest becomes problems. `request` is the user's trimmed text.
views::RuleSuggestionView check_rule_answer(const intel::ai::RuleReading& answer,
                                            std::string_view request,
                                            const std::vector<OfferedFolder>& folders,
                                            const std::vector<core::MailCategory>& categories);

} // namespace wh::api
