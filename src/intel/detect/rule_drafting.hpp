#pragma once
// Cleaning a mail rule that a model drafted from the user's words, so that the draft keeps
// only what the request really says: the actions the request asks for and the conditions a
// rule can check.

#include "core/rules.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wh::intel {

// One condition as the model proposed it.
struct ProposedCondition {
    std::string field;
    std::string match;
    std::string value;

    bool operator==(const ProposedCondition&) const = default;
};

// What a rule cannot check, and the words that ask for it: the age of mail, attachments,
// replying or forwarding. People describe rules in their own language, so the words are those
// of English and of the interface's other languages (German, French, Spanish, Brazilian
// Portuguese); words that mean something else in one of them ("nach", "desde", "tag", "hier",
// "mes") are left out. `what` is the English wording the interface translates.
struct UnsupportedAspect {
    std::string_view pattern;
    std::string_view what;
};
inline constexpr std::array<UnsupportedAspect, 3> unsupported_aspects = {{
    {"\\b(older|newer|before|after|since|days?|weeks?|months?|years?|yesterday|today|"
     "älter\\w*|jünger als|neuer als|seit|tage|tagen|wochen?|monate?n?|jahre?n?|gestern|heute|"
     "plus anciens?|plus anciennes?|plus vieux|plus vieilles?|plus récent\\w*|avant|après|"
     "depuis|jours?|semaines?|mois|années?|aujourd[’']hui|"
     "antigu\\w*|antig[oa]s?|más recientes?|mais recentes?|antes|después|depois|días?|dias?|"
     "semanas?|meses|mês|años?|anos?|ayer|ontem|hoy|hoje)\\b",
     "how old the mail is"},
    {"\\battach|\\bpdfs?\\b|\\banh[aä]ng|\\bangehängt|\\bpièces? jointes?|\\badjunt|\\banex",
     "attachments"},
    {"\\b(reply|replies|respond|forward|antwort|beantwort|weiterleit|weitergeleitet|répon|"
     "transfér|respuesta|reenv[ií]|resposta|encaminh|reencaminh)",
     "replying or forwarding"},
}};

// Compiles `pattern` on every call; a pattern that does not compile matches nothing.
bool regex_matches_text(std::string_view pattern, std::string_view text);

// Advances `position` past the next proposed action name the request supports and returns it
// as proposed; none when no supported name is left. `request_lower` is lower-cased.
std::optional<std::string> first_action_named_in_request(const std::vector<std::string>& names,
                                                         std::size_t& position,
                                                         std::string_view request_lower,
                                                         std::string_view target);

// Whether the request names `value` only as an exception ("everything except mail from my
// boss"): a rule on it would do the opposite of what was asked.
bool excepted_in_request(std::string_view value, std::string_view request_lower);

// Advances `position` past the next usable condition and returns a copy of it, adding its
// lower-cased value to `taken`; none when none is left.
std::optional<ProposedCondition>
next_usable_condition(const std::vector<ProposedCondition>& proposed, std::size_t& position,
                      std::vector<std::string>& taken, std::string_view request_lower,
                      std::string_view unsupported_note);

std::optional<core::RuleCondition> rule_condition_from_model(const ProposedCondition& proposed);

// "Inbox" for INBOX in any case, else the last non-empty component of the path.
std::string folder_display_name(std::string_view path);

} // namespace wh::intel
