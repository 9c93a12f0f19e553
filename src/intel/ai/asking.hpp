#pragma once
// Answering a question in words from a handful of numbered emails: the words a question is
// searched by, the email as the model reads it, and the one answering step that questions and
// the morning brief share.

#include "intel/ai/answers.hpp"
#include "intel/ai/engine.hpp"
#include "store/messages.hpp"

#include <asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace wh::intel::ai {

inline constexpr std::size_t asked_email_text_limit = 900;
// The characters of an answer to a question that are kept and shown, its end mark included: a
// model that does not stop writing can send megabytes.
inline constexpr std::size_t asked_answer_char_limit = 4000;

// The words of more than two characters that are not stop words, in order, repeats kept.
// Words are runs of letters and digits; stop words are compared exactly (case matters).
std::vector<std::string> question_keywords(std::string_view text);

// A stored message offered to a question under `number`: its body text (or snippet) with
// blank lines closed up, its attachment text, cut to 900 characters.
NumberedEmail asked_email(const store::StoredMessage& message, std::uint64_t number);

// The answer cut to `asked_answer_char_limit` characters, ending in "…" when cut.
std::string bounded_answer(std::string answer);

// The model's answer from the numbered emails, its citations settled against them.
asio::awaitable<std::expected<FinishedAnswer, AiError>>
ask_generate(const AiEngine& engine, std::string question, std::vector<NumberedEmail> emails);

} // namespace wh::intel::ai
