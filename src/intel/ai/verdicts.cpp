/*
 * Sorts an email the user sent by cheap checks: who receives it, how it is marked, then what its
 * text says. prejudge_reply_expectation runs them in that order and the first that applies
 * decides; undecided leaves the question to a model, whose JSON answer
 * read_reply_expectation_answer turns into a yes or no. Courtesy offers are not removed on the
 * way, so strip_courtesy_offers has to run on the text beforehand, or a closing "let me know"
 * counts as a request.
 */
#include "intel/ai/verdicts.hpp"

#include "core/unicode.hpp"
#include "mime/summary.hpp"
#include "platform/regex.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <nlohmann/json.hpp>

namespace wh::intel::ai {

namespace {

namespace uc = core::unicode;

// Matched anywhere in the part before the "@", so "noreply-billing" counts as well.
constexpr std::array<std::string_view, 6> automated_contains = {
    "noreply", "no-reply", "no_reply", "donotreply", "do-not-reply", "do_not_reply"};
// Matched only as the whole local part; as substrings these would also catch names such as
// "bouncer".
constexpr std::array<std::string_view, 6> automated_equals = {
    "mailer-daemon", "postmaster", "bounce", "bounces", "notifications", "notification"};

// Looked up as plain substrings of lower-case text, so entries must be lower case, and a repeated
// one changes nothing. The array size must equal the number of entries: a spare slot would be an
// empty string, which is found in every text.
constexpr std::array<std::string_view, 44> request_phrases = {
    "could you", "can you", "would you", "please let me know", "let me know", "what do you think",
    "are you available", "please confirm", "can we", "could we", "do you have", "any thoughts",
    "your thoughts", "please send", "please review", "would it be possible", "are you free",
    "when can you", "need your", "i need you to", "please approve", "can i get",
    // Second list.
    "please send", "please share", "please advise", "please reply", "please get back",
    "get back to me", "kindly", "let me know", "look forward to hearing",
    "looking forward to hearing", "looking forward to your", "awaiting your", "waiting for your",
    "will you", "are you able", "is it possible", "when can", "please provide", "please update",
    "please check", "send me", "can someone"};

// Matched between word boundaries, which keeps "ok" from matching in "book" and "ty" in "party".
constexpr std::array<std::string_view, 30> acknowledgement_words = {
    "thanks",   "thank you", "thx",           "ty",
    "cheers",   "great",     "perfect",       "sounds good",
    "got it",   "will do",   "noted",         "ok",
    "okay",     "awesome",   "appreciate it", "much appreciated",
    "all good", "received",  "see you",       "talk soon",
    "done",     "wonderful", "brilliant",     "cool",
    "nice",     "lovely",    "excellent",     "understood",
    "sure",     "agreed"};

constexpr std::array<std::string_view, 4> acknowledgement_emoji = {"\u2705", "\U0001F44D",
                                                                   "\U0001F64C", "\U0001F64F"};

// The order matters, since each phrase is removed before the next is tried. With "if you have any
// questions" first, "let me know if you have any questions" would shrink to "let me know", which
// reads as a request.
constexpr std::array<std::string_view, 12> courtesy_offers = {
    "let me know if you have any questions",
    "let me know if you have questions",
    "let me know if you need anything",
    "let me know if there's anything",
    "let me know if there is anything",
    "let me know if you need any",
    "let me know if anything",
    "feel free to reach out",
    "feel free to ask",
    "don't hesitate to",
    "do not hesitate to",
    "if you have any questions"};

template <std::size_t N>
std::vector<std::unique_ptr<platform::Regex>>
compile_phrases(const std::array<std::string_view, N>& phrases, std::string_view before,
                std::string_view after)
{
    std::vector<std::unique_ptr<platform::Regex>> out;
    for (auto phrase : phrases)
        out.push_back(std::make_unique<platform::Regex>(
            std::string(before) + platform::regex_escape(phrase) + std::string(after)));
    return out;
}

const std::vector<std::unique_ptr<platform::Regex>>& acknowledgement_patterns()
{
    static const auto patterns = compile_phrases(acknowledgement_words, "\\b", "\\b");
    return patterns;
}

const std::vector<std::unique_ptr<platform::Regex>>& courtesy_patterns()
{
    // The tail takes the rest of a word the phrase broke off in, then full stops and exclamation
    // marks. A question mark stays, so contains_question_mark can still find it.
    static const auto patterns = compile_phrases(courtesy_offers, "(?i)\\s*", "[^\\s.!?]*[.!]*");
    return patterns;
}

std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return out;
}

bool is_automated(std::string_view address)
{
    auto local = lower_ascii(address.substr(0, address.find('@')));
    // The tag is cut before both tables are searched: "bounce+42" becomes "bounce" and counts,
    // while "sam+noreply" becomes "sam" and does not.
    local = local.substr(0, local.find('+'));
    for (auto part : automated_contains)
        if (local.find(part) != std::string::npos)
            return true;
    return std::find(automated_equals.begin(), automated_equals.end(), local) !=
           automated_equals.end();
}

std::size_t word_count(std::string_view text)
{
    std::size_t words = 0;
    bool inside = false;
    for (std::size_t i = 0; i < text.size();) {
        auto d = uc::decode_at(text, i);
        // The straight apostrophe belongs to a word, so "don't" counts once; a typographic one
        // splits it in two.
        const bool part = d.cp == '\'' || uc::is_alphanumeric(d.cp);
        if (part && !inside)
            ++words;
        inside = part;
        i += d.len;
    }
    return words;
}

// Questions and requests are ruled out before thanks are looked for, so "Thanks, can you call?"
// stays undecided although it holds "thanks". "Thanks, see you Monday!" has four words and no
// request, and is an acknowledgement.
ReplyVerdict judge_text(std::string_view text)
{
    const auto lower = core::to_lower_unicode(text);
    const auto words = word_count(lower);
    if (words > 12 || contains_question_mark(lower))
        return ReplyVerdict::undecided;
    if (contains_request_phrase(lower))
        return ReplyVerdict::undecided;
    // An empty text or a lone emoji has no words and ends here. The emoji table below therefore
    // matters only for short texts with words, such as "Sent the file" followed by a thumbs-up.
    if (words == 0)
        return ReplyVerdict::acknowledgement;
    for (const auto& pattern : acknowledgement_patterns())
        if (pattern->is_match(lower))
            return ReplyVerdict::acknowledgement;
    for (auto emoji : acknowledgement_emoji)
        if (lower.find(emoji) != std::string::npos)
            return ReplyVerdict::acknowledgement;
    return ReplyVerdict::undecided;
}

} // namespace

bool contains_question_mark(std::string_view text)
{
    static constexpr std::array<std::string_view, 6> marks = {
        "?", "\uFF1F", "\uFE56", "\u061F", "\u055E", "\u1367"};
    return std::any_of(marks.begin(), marks.end(),
                       [&](std::string_view mark) { return text.find(mark) != text.npos; });
}

ReplyVerdict prejudge_reply_expectation(const ReplyExpectationInput& input)
{
    std::vector<const core::Contact*> outside;
    // Own addresses are stored in lower case, so the recipient's is lowered before the lookup. An
    // empty recipient list also ends as onlyOwnAddresses.
    for (const auto& recipient : input.recipients)
        if (!input.ownAddresses.contains(core::to_lower_unicode(recipient.address)))
            outside.push_back(&recipient);
    if (outside.empty())
        return ReplyVerdict::onlyOwnAddresses;
    if (input.listMark || mime::is_auto_reply_subject(input.subject))
        return ReplyVerdict::automaticReply;
    // The first recipient who is not automated settles the verdict for the whole email; the loop
    // runs to its end only when all outside recipients are automated, and then bulkMark plays no
    // part.
    for (const auto* recipient : outside) {
        if (is_automated(recipient->address))
            continue;
        if (input.bulkMark)
            return ReplyVerdict::bulk;
        return judge_text(input.text);
    }
    return ReplyVerdict::automatedRecipients;
}

bool contains_request_phrase(std::string_view lower)
{
    return std::ranges::any_of(request_phrases,
                               [&](std::string_view p) { return lower.find(p) != lower.npos; });
}

std::string strip_courtesy_offers(std::string_view text)
{
    std::string out(text);
    for (const auto& pattern : courtesy_patterns())
        out = pattern->replace_all(out, "");
    return out;
}

std::optional<bool> read_reply_expectation_answer(const nlohmann::json& value)
{
    if (!value.is_object())
        return std::nullopt;
    auto asks = value.find("asksQuestion");
    auto requests = value.find("requestsSomething");
    // Both fields must be present and boolean: a lone "asksQuestion": false gives none, not a no.
    if (asks == value.end() || !asks->is_boolean() || requests == value.end() ||
        !requests->is_boolean())
        return std::nullopt;
    return asks->get<bool>() || requests->get<bool>();
}

} // namespace wh::intel::ai
