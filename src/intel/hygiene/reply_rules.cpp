/*
 * Decides from wording whether a message asks for an answer, after stripping courtesy offers and
 * blanking web addresses, whose question marks would otherwise count as questions.
 */
#include "intel/hygiene/reply_rules.hpp"

#include "core/unicode.hpp"
#include "intel/ai/verdicts.hpp"
#include "platform/regex.hpp"

#include <string>

namespace wh::intel {

bool asks_for_reply_by_phrases(std::string_view own_text)
{
    static const platform::Regex web_address("\\S+://\\S+|www\\.\\S+");
    const std::string text =
        web_address.replace_all(core::to_lower_unicode(ai::strip_courtesy_offers(own_text)), " ");
    return ai::contains_question_mark(text) || ai::contains_request_phrase(text);
}

} // namespace wh::intel
