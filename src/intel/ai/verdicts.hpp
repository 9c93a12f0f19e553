#pragma once
// Whether the recipients of an email the user sent are expected to answer it. The rules settle
// most mail without a model (automated addresses, automatic replies, short thanks); the rest
// is left to the model, whose structured answer is read here too.

#include "core/records.hpp"

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wh::intel::ai {

struct ReplyExpectationInput {
    std::string subject;
    std::string text;                      // the email's own text
    std::vector<core::Contact> recipients; // To, then Cc
    std::set<std::string> ownAddresses;    // lower case
    bool listMark = false;
    bool bulkMark = false;
};

// Why no reply is expected, or that the model must judge.
enum class ReplyVerdict : std::uint8_t {
    onlyOwnAddresses = 0,
    automaticReply = 1,
    acknowledgement = 2,
    automatedRecipients = 3,
    bulk = 4,
    undecided = 255,
};

ReplyVerdict prejudge_reply_expectation(const ReplyExpectationInput& input);

// The text without closing courtesy offers ("let me know if you have any questions."), which
// would otherwise read as requests.
std::string strip_courtesy_offers(std::string_view text);

// Whether a lower-case text contains one of the phrases that ask the recipients for something.
bool contains_request_phrase(std::string_view lower);

// Whether the text holds a question mark of one of the common scripts: the Latin "?", its
// full-width (East Asian) and small forms, and the Arabic, Armenian and Ethiopic marks.
bool contains_question_mark(std::string_view text);

// True when the email expects a reply; none when the answer is not of the expected shape.
std::optional<bool> read_reply_expectation_answer(const nlohmann::json& value);

} // namespace wh::intel::ai
