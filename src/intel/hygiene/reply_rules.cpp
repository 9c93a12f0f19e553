#include "intel/hygiene/reply_rules.hpp"

#include "core/unicode.hpp"
#include "mime/summary.hpp"
#include "platform/regex.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace wh::intel {

namespace {

constexpr std::array<std::string_view, 6> automated_parts_containing{
    "noreply", "no-reply", "no_reply", "donotreply", "do-not-reply", "do_not_reply"};
constexpr std::array<std::string_view, 6> automated_parts_equal{
    "mailer-daemon", "postmaster", "bounce", "bounces", "notifications", "notification"};

// Phrases that ask the recipients for something.
constexpr std::array<std::string_view, 42> request_phrases{
    "could you",
    "can you",
    "would you",
    "please let me know",
    "let me know",
    "what do you think",
    "are you available",
    "please confirm",
    "can we",
    "could we",
    "do you have",
    "any thoughts",
    "your thoughts",
    "please send",
    "please review",
    "would it be possible",
    "are you free",
    "when can you",
    "need your",
    "i need you to",
    "please approve",
    "can i get",
    "please share",
    "please advise",
    "please reply",
    "please get back",
    "get back to me",
    "kindly",
    "look forward to hearing",
    "looking forward to hearing",
    "looking forward to your",
    "awaiting your",
    "waiting for your",
    "will you",
    "are you able",
    "is it possible",
    "when can",
    "please provide",
    "please update",
    "please check",
    "send me",
    "can someone",
};

constexpr std::array<std::string_view, 30> acknowledgement_words{
    "thanks",   "thank you", "thx",           "ty",
    "cheers",   "great",     "perfect",       "sounds good",
    "got it",   "will do",   "noted",         "ok",
    "okay",     "awesome",   "appreciate it", "much appreciated",
    "all good", "received",  "see you",       "talk soon",
    "done",     "wonderful", "brilliant",     "cool",
    "nice",     "lovely",    "excellent",     "understood",
    "sure",     "agreed",
};

constexpr std::array<char32_t, 4> acknowledgement_emoji{0x2705, 0x1F44D, 0x1F64C, 0x1F64F};

constexpr std::array<std::string_view, 12> courtesy_offers{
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
    "if you have any questions",
};

bool is_automated(std::string_view address)
{
    auto local = core::unicode::ascii_lower(address.substr(0, address.find('@')));
    local = local.substr(0, local.find('+'));
    return std::ranges::any_of(automated_parts_containing,
                               [&](std::string_view p) { return local.find(p) != local.npos; }) ||
           std::ranges::any_of(automated_parts_equal,
                               [&](std::string_view p) { return local == p; });
}

bool is_word_char(char32_t cp)
{
    return cp == '\'' || (cp < 0x80 ? ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
                                       (cp >= '0' && cp <= '9'))
                                    : core::unicode::is_alphanumeric(cp));
}

std::size_t word_count(std::string_view text)
{
    std::size_t words = 0;
    bool inside = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto d = core::unicode::decode_at(text, pos);
        const bool word = is_word_char(d.cp);
        if (word && !inside)
            ++words;
        inside = word;
        pos += d.len;
    }
    return words;
}

bool contains_request_phrase(std::string_view lower)
{
    return std::ranges::any_of(request_phrases,
                               [&](std::string_view p) { return lower.find(p) != lower.npos; });
}

const std::vector<std::unique_ptr<platform::Regex>>& acknowledgement_patterns()
{
    static const auto patterns = [] {
        std::vector<std::unique_ptr<platform::Regex>> list;
        for (auto word : acknowledgement_words)
            list.push_back(
                std::make_unique<platform::Regex>("\\b" + platform::regex_escape(word) + "\\b"));
        return list;
    }();
    return patterns;
}

bool has_acknowledgement_emoji(std::string_view text)
{
    for (std::size_t pos = 0; pos < text.size();) {
        const auto d = core::unicode::decode_at(text, pos);
        if (std::ranges::find(acknowledgement_emoji, d.cp) != acknowledgement_emoji.end())
            return true;
        pos += d.len;
    }
    return false;
}

} // namespace

ReplyPrejudgement prejudge_reply_expectation(const ReplyPrejudgeInput& input)
{
    std::vector<const core::Contact*> outside;
    for (const auto& r : input.recipients)
        if (!input.own_addresses.contains(core::to_lower_unicode(r.address)))
            outside.push_back(&r);
    if (outside.empty())
        return ReplyPrejudgement::noOutsideRecipient;
    if (input.list || mime::is_auto_reply_subject(input.subject))
        return ReplyPrejudgement::automaticReply;
    if (std::ranges::all_of(outside,
                            [](const core::Contact* c) { return is_automated(c->address); }))
        return ReplyPrejudgement::automatedRecipients;
    if (input.bulk)
        return ReplyPrejudgement::bulkConversation;
    const std::string lower = core::to_lower_unicode(input.text);
    const std::size_t words = word_count(lower);
    if (words > 12 || lower.find('?') != lower.npos || contains_request_phrase(lower))
        return ReplyPrejudgement::undecided;
    if (words == 0)
        return ReplyPrejudgement::acknowledgement;
    const bool acknowledged =
        std::ranges::any_of(acknowledgement_patterns(),
                            [&](const auto& pattern) { return pattern->is_match(lower); }) ||
        has_acknowledgement_emoji(lower);
    return acknowledged ? ReplyPrejudgement::acknowledgement : ReplyPrejudgement::undecided;
}

std::string strip_courtesy_offers(std::string_view text)
{
    static const auto patterns = [] {
        std::vector<std::unique_ptr<platform::Regex>> list;
        for (auto offer : courtesy_offers)
            list.push_back(std::make_unique<platform::Regex>(
                "(?i)\\s*" + platform::regex_escape(offer) + "[^\\s.!?]*[.!]*"));
        return list;
    }();
    std::string out(text);
    for (const auto& pattern : patterns)
        out = pattern->replace_all(out, "");
    return out;
}

bool asks_for_reply_by_phrases(std::string_view own_text)
{
    static const platform::Regex web_address("\\S+://\\S+|www\\.\\S+");
    const std::string text =
        web_address.replace_all(core::to_lower_unicode(strip_courtesy_offers(own_text)), " ");
    return text.find('?') != text.npos || contains_request_phrase(text);
}

} // namespace wh::intel
