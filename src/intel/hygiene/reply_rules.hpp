#pragma once
// The phrase test the reply classifier falls back on when no model may be asked about a sent
// message that the quick verdicts left open.

#include <string_view>

namespace wh::intel {

// A question mark outside web addresses, or a request phrase, in the text without its
// courtesy offers.
bool asks_for_reply_by_phrases(std::string_view own_text);

} // namespace wh::intel
