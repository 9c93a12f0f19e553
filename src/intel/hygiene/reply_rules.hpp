#pragma once
// Whether a message the user sent expects an answer, judged without a model: the quick
// verdicts (automated recipients, automatic replies, short thanks, bulk conversations), the
// courtesy closings that read like requests but ask nothing, and the phrase test the
// classifier falls back on when no model may be asked.

#include "core/records.hpp"

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace wh::intel {

enum class ReplyPrejudgement : std::uint8_t {
    noOutsideRecipient = 0, // only the user's own addresses
    automaticReply = 1,     // a list mail, or an automatic reply by its subject
    acknowledgement = 2,    // a short thank-you or acknowledgement
    automatedRecipients = 3,
    bulkConversation = 4,
    undecided = 255, // needs a model (or the phrase test)
};

struct ReplyPrejudgeInput {
    std::string_view subject;
    std::string_view text;                      // the writer's own text
    std::span<const core::Contact> recipients;  // To then Cc
    const std::set<std::string>& own_addresses; // lower-cased
    bool list = false;
    bool bulk = false;
};

// Every verdict but `undecided` means no reply is expected.
ReplyPrejudgement prejudge_reply_expectation(const ReplyPrejudgeInput& input);

// The text without offers such as "let me know if you have any questions" and the rest of
// their clause, which ask the recipients nothing.
std::string strip_courtesy_offers(std::string_view text);

// The fallback without a model: a question mark outside web addresses, or a request phrase,
// in the text without its courtesy offers.
bool asks_for_reply_by_phrases(std::string_view own_text);

} // namespace wh::intel
