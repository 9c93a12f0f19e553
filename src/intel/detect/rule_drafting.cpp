#include "intel/detect/rule_drafting.hpp"

#include "core/records.hpp"
#include "core/unicode.hpp"
#include "platform/regex.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace wh::intel {

namespace {

struct ActionTrigger {
    std::string_view name;
    std::string_view pattern;
    bool target_counts; // also kept when the request names the target
};

// The words that ask for each action, in English and in the other languages of the interface
// (German, Spanish, French, Brazilian Portuguese): people describe rules in their own language.
constexpr std::array<ActionTrigger, 6> action_triggers = {{
    {"flag",
     "\\b(flag\\w*|star|starred|important\\w*|wichtig\\w*|markier\\w*|kennzeichn\\w*|"
     "stern\\w*|marca\\w*|marqu\\w*|destaca\\w*|destaque\\w*|estrella\\w*|estrela\\w*|"
     "étoile\\w*|drapeau\\w*|favori\\w*|sinaliz\\w*)\\b",
     false},
    {"move",
     "\\b(move|file|put|folder|verschieb\\w*|ordner\\w*|ablegen|einsortier\\w*|mov\\w*|"
     "muev\\w*|carpeta\\w*|déplac\\w*|dossier\\w*|rang\\w*|class\\w*|mettre|mets|pasta\\w*|"
     "coloc\\w*)\\b",
     true},
    {"trash",
     "\\b(trash|delete|bin|remove|get rid of|lösch\\w*|papierkorb\\w*|entfern\\w*|"
     "wegwerf\\w*|elimin\\w*|borr\\w*|papelera\\w*|suprim\\w*|supprim\\w*|effac\\w*|"
     "corbeille\\w*|exclu\\w*|apag\\w*|lixeira\\w*|lixo|remov\\w*|delet\\w*)\\b",
     false},
    {"archive", "\\barchiv|\\barquiv", false},
    {"markread", "\\b(read|gelesen|le[ií]d[oa]s?|lu|lue|lues|lus|lid[oa]s?)\\b", false},
    {"category",
     "\\b(category|categor|label|tag|kategor|etikett|schlagw|etiquet|catégor|étiquet|libellé|"
     "marcador)",
     true},
}};

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

constexpr std::string_view clause_ends = ",.;:!?\n";

// The part of the request's clause that comes before byte `start`.
std::string_view clause_before(std::string_view request, std::size_t start)
{
    const auto before_end = request.substr(0, start).find_last_of(clause_ends);
    const std::size_t clause_start = before_end == std::string_view::npos ? 0 : before_end + 1;
    return request.substr(clause_start, start - clause_start);
}

// Whether the trigger word at [start, end) of the request is negated within its clause: a
// negation up to two words before it ("don't delete", "never ever archive", "ne supprime pas",
// "não apague"), or a German "nicht" closing the clause after it ("lösche die Mails nicht").
bool negated_in_clause(std::string_view request, std::size_t start, std::size_t end)
{
    const auto clause_end = std::min(request.find_first_of(clause_ends, end), request.size());
    static const platform::Regex before(
        "(?:\\b(?:not|no|never|dont|nicht|nie|niemals|kein\\w*|nunca|jamais|ne|não|nao|nem)\\b|"
        "n[’']t\\b|\\bn[’'])(?:\\W+\\w+){0,2}\\W*$");
    static const platform::Regex after("^\\W*(?:\\w+\\W+){0,5}nicht\\b");
    return before.is_match(clause_before(request, start)) ||
           after.is_match(request.substr(end, clause_end - end));
}

enum class Asked { no, yes, refused };

// Whether the request asks for an action by its trigger words: refused when every one of them
// stands negated, as "don't delete mail from my boss" asks for no deletion at all.
Asked asked_by_words(std::string_view pattern, std::string_view request)
{
    const platform::Regex compiled(pattern);
    if (!compiled.ok())
        return Asked::no;
    bool negated = false;
    for (const auto& match : compiled.find_all(request)) {
        if (!negated_in_clause(request, match.start(), match.end()))
            return Asked::yes;
        negated = true;
    }
    return negated ? Asked::refused : Asked::no;
}

// A value made of nothing but "@" and "." tells no message from another: every address holds
// both, so a rule on it would act on all mail. Other signs ("$$$", "!!!") do tell mail apart.
bool tells_nothing_apart(std::string_view value)
{
    return std::ranges::all_of(value, [](char c) { return c == '@' || c == '.'; });
}

// The longest value a condition takes: more than any address or subject phrase a request names.
// A model that runs on would otherwise put megabytes into the rule offered, and into the rule
// saved from it.
constexpr std::size_t most_value_chars = 320;

// One letter or digit ("a", "e", "1") stands in nearly every name, address and subject: a rule
// on it would act on almost all mail.
bool single_letter_or_digit(std::string_view value)
{
    const auto first = core::unicode::decode_at(value, 0);
    return first.len == value.size() && core::unicode::is_alphanumeric(first.cp);
}

} // namespace

bool excepted_in_request(std::string_view value, std::string_view request_lower)
{
    static const platform::Regex exception(
        "\\b(?:except|excluding|other than|apart from|but not|not from|unless|außer|ausser|"
        "ausgenommen|nicht von|sauf|hormis|excepté|excepto|salvo|exceto|a não ser)\\b"
        "(?:\\W+\\w+){0,3}\\W*$");
    const auto needle = core::to_lower_unicode(core::trim_white_space(value));
    if (needle.empty())
        return false;
    bool excepted = false;
    for (auto at = request_lower.find(needle); at != std::string_view::npos;
         at = request_lower.find(needle, at + needle.size())) {
        if (!exception.is_match(clause_before(request_lower, at)))
            return false;
        excepted = true;
    }
    return excepted;
}

bool regex_matches_text(std::string_view pattern, std::string_view text)
{
    platform::Regex compiled(pattern);
    return compiled.ok() && compiled.is_match(text);
}

std::optional<std::string> first_action_named_in_request(const std::vector<std::string>& names,
                                                         std::size_t& position,
                                                         std::string_view request_lower,
                                                         std::string_view target)
{
    const auto target_lower = core::to_lower_unicode(target);
    while (position < names.size()) {
        const auto& name = names[position++];
        const auto lower = core::to_lower_unicode(name);
        for (const auto& trigger : action_triggers) {
            if (lower != trigger.name)
                continue;
            bool named = trigger.target_counts && !target_lower.empty() &&
                         contains(request_lower, target_lower);
            const Asked asked = asked_by_words(trigger.pattern, request_lower);
            if (asked == Asked::yes || (asked == Asked::no && named))
                return name;
        }
    }
    return std::nullopt;
}

std::optional<ProposedCondition>
next_usable_condition(const std::vector<ProposedCondition>& proposed, std::size_t& position,
                      std::vector<std::string>& taken, std::string_view request_lower,
                      std::string_view unsupported_note)
{
    const auto note = core::to_lower_unicode(unsupported_note);
    while (position < proposed.size()) {
        const auto& condition = proposed[position++];
        auto value = core::to_lower_unicode(core::trim_white_space(condition.value));
        if (value.empty() || tells_nothing_apart(value) || single_letter_or_digit(value) ||
            core::unicode::char_count(value) > most_value_chars)
            continue;
        bool repeat = false;
        for (const auto& earlier : taken)
            repeat = repeat || contains(value, earlier) || contains(earlier, value);
        if (repeat)
            continue;
        if (!note.empty() && contains(request_lower, note) && contains(note, value))
            continue;
        bool unsupported = false;
        for (const auto& aspect : unsupported_aspects)
            unsupported = unsupported || regex_matches_text(aspect.pattern, value);
        if (unsupported)
            continue;
        taken.push_back(std::move(value));
        return condition;
    }
    return std::nullopt;
}

std::optional<core::RuleCondition> rule_condition_from_model(const ProposedCondition& proposed)
{
    auto value = core::trim_white_space(proposed.value);
    auto field_text = core::to_lower_unicode(proposed.field);
    std::optional<core::RuleField> field;
    if (field_text == "from" || field_text == "sender")
        field = core::RuleField::from;
    else if (field_text == "to" || field_text == "cc")
        field = core::RuleField::to;
    else if (field_text == "subject")
        field = core::RuleField::subject;
    else if (field_text == "list" || field_text == "listid" || field_text == "mailing list")
        field = core::RuleField::listID;
    if (!field || value.empty())
        return std::nullopt;
    auto match_text = core::to_lower_unicode(proposed.match);
    auto match = core::RuleMatch::contains;
    if (match_text == "is" || match_text == "equals")
        match = core::RuleMatch::equals;
    else if (match_text == "endswith" || match_text == "ends with")
        match = core::RuleMatch::endsWith;
    return core::new_rule_condition(*field, match, value);
}

std::string folder_display_name(std::string_view path)
{
    if (core::unicode::iequals_ascii(path, "INBOX"))
        return "Inbox";
    auto parts = core::unicode::split_view(path, '/');
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        if (!it->empty())
            return std::string(*it);
    return std::string(path);
}

} // namespace wh::intel
