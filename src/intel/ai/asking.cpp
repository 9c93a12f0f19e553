/*
 * Turns a question and stored messages into a model request, and the reply into an answer with
 * checked citations. question_keywords picks the search words from a text, and asked_email makes
 * each message into a numbered, length-limited email. ask_generate puts those emails into the
 * prompt and later checks the reply's citations against the same list, so each email in one
 * question needs its own number.
 */
#include "intel/ai/asking.hpp"

#include "core/unicode.hpp"
#include "intel/ai/conversation_text.hpp"
#include "intel/ai/generate.hpp"
#include "intel/ai/prompts_reading.hpp"

#include <array>

namespace wh::intel::ai {
namespace {

// keep_word compares exactly, so only these lower-case forms are dropped.
constexpr std::array<std::string_view, 32> stop_words = {
    "what", "when", "where", "which", "who",   "whom", "does", "did",  "the",   "and", "for",
    "from", "with", "about", "that",  "this",  "have", "has",  "was",  "were",  "are", "you",
    "your", "my",   "me",    "any",   "there", "how",  "much", "many", "email", "mail"};

void keep_word(std::vector<std::string>& words, std::string_view word)
{
    // Counts characters and not bytes, so "né" is too short although it takes three bytes.
    if (core::unicode::char_count(word) <= 2)
        return;
    for (auto stop : stop_words)
        if (word == stop)
            return;
    words.emplace_back(word);
}

} // namespace

// Splits at every character that isn't alphanumeric: "did ann's invoice arrive" gives "ann",
// "invoice" and "arrive", as "did" is a stop word and "s" is too short. Order and repeats are
// kept.
std::vector<std::string> question_keywords(std::string_view text)
{
    const std::string valid = core::unicode::make_valid_utf8(text);
    std::vector<std::string> words;
    std::size_t start = 0;
    std::size_t at = 0;
    while (at < valid.size()) {
        const auto decoded = core::unicode::decode_at(valid, at);
        if (!core::unicode::is_alphanumeric(decoded.cp)) {
            if (at > start)
                keep_word(words, std::string_view(valid).substr(start, at - start));
            start = at + decoded.len;
        }
        at += decoded.len;
    }
    // A word that runs to the end has no separator after it to trigger the step in the loop.
    if (valid.size() > start)
        keep_word(words, std::string_view(valid).substr(start));
    return words;
}

NumberedEmail asked_email(const store::StoredMessage& message, std::uint64_t number)
{
    // The snippet stands in only when there is no body; a body that is present but empty is still
    // used.
    const std::string& source = message.bodyText ? *message.bodyText : message.snippet;
    std::string text;
    for (std::size_t at = 0; at < source.size();) {
        // Feeds are halved in pairs, so two become one and four become two.
        if (source.compare(at, 2, "\n\n") == 0) {
            text += '\n';
            at += 2;
        } else {
            text += source[at++];
        }
    }
    // Lines of the mail that read as the labels around it are quoted before the email's own
    // attachment line is added.
    text = email_prompt_body(text);
    if (!message.attachmentText.empty())
        text += "\nAttachment: " + email_prompt_body(message.attachmentText);
    // The limit applies after the attachment line is added, so in a long mail the attachment text
    // is cut first.
    return {number,
            message.threadID,
            message.subject,
            message.fromName,
            first_chars(text, asked_email_text_limit),
            message.date};
}

std::string bounded_answer(std::string answer)
{
    return core::unicode::shortened(answer, asked_answer_char_limit);
}

// The question and emails are taken by value so that they outlive the suspension; `engine` is a
// reference and must stay alive until the coroutine ends.
asio::awaitable<std::expected<FinishedAnswer, AiError>>
ask_generate(const AiEngine& engine, std::string question, std::vector<NumberedEmail> emails)
{
    std::string system = question_system_prompt(engine.context.language);
    std::string user = numbered_emails_message(question, emails, zone_named(engine.context.zone),
                                               engine.context.dateStyle);
    JsonReader<AnswerReading> reader = [](const nlohmann::json& value) {
        return read_answer(value);
    };
    auto reading = co_await generate_json<AnswerReading>(engine, std::move(system), std::move(user),
                                                         std::string(answer_schema_name),
                                                         answer_schema(), std::move(reader));
    if (!reading)
        co_return std::unexpected(std::move(reading.error()));
    co_return finish_answer_citations(*reading, emails);
}

} // namespace wh::intel::ai
