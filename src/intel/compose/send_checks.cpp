/*
 * Runs the enabled checks over one outgoing message and gathers what they find into one list.
 * run_send_checks is the entry point: the checks append to one shared vector in a fixed order, and
 * a finding is dropped at the end when its recipients have all silenced that check. Addresses are
 * lower-cased before they are compared, and domains are reduced to the organisation they belong
 * to, so subdomains and "xn--" spellings meet under one key. The recipient check relies on the
 * tables make_known_recipients builds and stays silent when they are empty.
 */
#include "intel/compose/send_checks.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "intel/compose/look_alike.hpp"
#include "intel/compose/registrable.hpp"
#include "platform/regex.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <limits>
#include <optional>

namespace wh::intel {

namespace {

using platform::Regex;
namespace unicode = core::unicode;

// Everything before the first "@", or the whole text when there is none, as substr takes npos to
// mean the rest. The result points into `address`, which has to outlive it.
std::string_view local_part(std::string_view address)
{
    return address.substr(0, address.find('@'));
}

// Large public web-mail providers: a first message to someone there says nothing about an
// organisation.
constexpr std::array<std::string_view, 34> free_mail_domains = {
    "gmail.com",    "googlemail.com", "outlook.com", "hotmail.com", "hotmail.co.uk", "hotmail.fr",
    "live.com",     "msn.com",        "yahoo.com",   "yahoo.co.uk", "yahoo.fr",      "yahoo.co.in",
    "ymail.com",    "rocketmail.com", "aol.com",     "icloud.com",  "me.com",        "mac.com",
    "proton.me",    "protonmail.com", "pm.me",       "gmx.de",      "gmx.net",       "gmx.com",
    "web.de",       "t-online.de",    "mail.ru",     "yandex.ru",   "yandex.com",    "zoho.com",
    "fastmail.com", "tutanota.com",   "mail.com",    "qq.com",
};

// Compares whole names, so the caller passes a domain already reduced and lower-cased:
// "mail.yahoo.com" is not in the table, "yahoo.com" is.
bool is_free_mail(std::string_view registrable)
{
    return std::ranges::find(free_mail_domains, registrable) != free_mail_domains.end();
}

// The organisation a domain belongs to, compared in the letters its name is written in: a
// name spelled in ASCII ("xn--exmple-4nf.com") is the look-alike it stands for.
std::string organisation_of(std::string_view domain)
{
    // Own, known and recipient domains are all turned into keys here, so that lookups compare like
    // with like. A key made by registrable_domain alone would keep an "xn--" spelling and miss.
    return registrable_domain(unicode_spelling(domain));
}

// Several addresses at one organisation become one entry; an address without a domain adds
// nothing.
std::set<std::string> own_domains(const SendCheckInput& input)
{
    std::set<std::string> domains;
    for (const auto& address : input.ownAddresses)
        if (auto domain = address_domain(address); !domain.empty())
            domains.insert(organisation_of(domain));
    return domains;
}

// The known addresses under one registrable domain, ascending, that domain's look-alike form
// and the number of characters of its first label.
struct KnownOrganisation {
    // Kept with the entry because each new recipient may be compared with each organisation.
    std::string form;
    std::vector<std::string> addresses;
    // Characters rather than UTF-8 bytes, so that a letter outside ASCII counts as one in the
    // length comparison.
    std::size_t label_chars = 0;
};

// The known organisations by registrable domain, worked out once for a look over a message:
// for each recipient again, a reply to a long list took seconds for a user who writes to
// many organisations.
std::map<std::string, KnownOrganisation> known_organisations(const KnownRecipients& known)
{
    std::map<std::string, KnownOrganisation> out;
    for (const auto& [domain, addresses] : known.byDomain) {
        // Domains such as "example.com" and "mail.example.com" arrive separately and share one
        // entry here, so addresses are appended, not assigned.
        auto& organisation = out[organisation_of(domain)];
        organisation.addresses.insert(organisation.addresses.end(), addresses.begin(),
                                      addresses.end());
    }
    for (auto& [registrable, organisation] : out) {
        organisation.form = look_alike_form(registrable);
        organisation.label_chars = unicode::char_count(first_label(registrable));
        // Lists joined from several subdomains are not in order as a whole. The order decides
        // which address a finding shows when several would do.
        std::ranges::sort(organisation.addresses);
    }
    return out;
}

// Gives a new recipient at most one finding, trying the cases in turn: a look-alike domain, a
// look-alike mailbox at a known domain, then a new person at a known organisation. The `continue`
// after a finding keeps the later cases from adding a second.
void check_recipients(const SendCheckInput& input, std::vector<SendIssue>& out)
{
    if (input.known.counts.empty())
        return;
    const auto own = own_domains(input);
    const auto organisations = known_organisations(input.known);

    for (const auto& r : all_recipients(input)) {
        // Being in the map is enough to be known, even with a total of 0. Both sides are
        // lower-cased, here by all_recipients and there by make_known_recipients.
        if (input.known.counts.contains(r))
            continue;
        const std::string d = address_domain(r);
        if (d.empty())
            continue;
        const std::string_view l = local_part(r);
        const std::string g = organisation_of(d);
        // Findings name the recipient's domain as it is written.
        const std::string g_shown = registrable_domain(d);

        // A look-alike of an organisation the user writes to.
        if (!g.empty() && !organisations.empty() && !organisations.contains(g)) {
            const std::string g_form = look_alike_form(g);
            const std::size_t g_label_chars = unicode::char_count(first_label(g));
            const std::string* match = nullptr;
            const std::vector<std::string>* addresses = nullptr;
            for (const auto& [k, organisation] : organisations) {
                // First labels more than one character apart in length are never one edit
                // apart: only the look-alike forms can still match.
                const bool near = organisation.label_chars + 1 >= g_label_chars &&
                                  g_label_chars + 1 >= organisation.label_chars;
                // Adding 1 to either side avoids an unsigned subtraction that could wrap. For
                // labels of 7 and 8 characters both tests hold and the pair is near; for 7 and 9,
                // 8 >= 9 fails and just the forms are compared.
                if (near ? imitates_domain(g, g_form, k, organisation.form)
                         : organisation.form == g_form) {
                    // Both pointers lead into `organisations`, which stays unchanged while they
                    // are used. The map runs in ascending order, so the first matching name in
                    // that order is the one shown.
                    match = &k;
                    addresses = &organisation.addresses;
                    break;
                }
            }
            if (match) {
                std::string shown = "an address you write to";
                for (const auto& a : *addresses)
                    if (a.starts_with(std::string(l) + "@")) {
                        shown = a;
                        break;
                    }
                out.push_back({SendCheck::recipients,
                               fmt::format("{} looks like {}", r, shown),
                               fmt::format("{} looks like {}, where you've written before. "
                                           "Check it's the right address.",
                                           g_shown, *match),
                               {r}});
                continue;
            }
        }

        // A look-alike mailbox at a domain the user writes to.
        // The mailbox name is read once, not once per known address: it comes from the
        // message being answered and may be long.
        const auto at = input.known.byDomain.find(d);
        // The lookup above uses the full domain, not the organisation. Names under four characters
        // are left out on both sides, as one edit there easily separates two ordinary names, such
        // as "jon" and "jan".
        if (at != input.known.byDomain.end() && unicode::char_count(l) >= 4) {
            const std::string l_form = look_alike_form(l);
            const std::string* match = nullptr;
            for (const auto& a : at->second) {
                const std::string_view m = local_part(a);
                if (m == l || unicode::char_count(m) < 4)
                    continue;
                if (one_edit_apart(l, m) || look_alike_form(m) == l_form) {
                    match = &a;
                    break;
                }
            }
            if (match) {
                out.push_back({SendCheck::recipients,
                               fmt::format("{} looks like {}", r, *match),
                               fmt::format("You've written to {}, never to {}. Check it's the "
                                           "right person.",
                                           *match, r),
                               {r}});
                continue;
            }
        }

        // A first message to someone new at an organisation the user writes to.
        const auto organisation = organisations.find(g);
        if (!is_free_mail(g) && !own.contains(g) && organisation != organisations.end()) {
            // A copy, because the sort below reorders it and the map entry serves later recipients
            // too.
            auto addresses = organisation->second.addresses;
            // 64 bits wide, since a single count may already be the 32-bit maximum.
            std::uint64_t sum = 0;
            for (const auto& a : addresses)
                if (const auto c = input.known.counts.find(a); c != input.known.counts.end())
                    sum += c->second;
            // "Usually" needs more than one message: one address written to twice is enough, and
            // so are two addresses written to once each.
            if (sum > 1) {
                std::string shown;
                if (addresses.size() == 1) {
                    shown = addresses.front();
                } else {
                    auto count_of = [&](const std::string& a) {
                        const auto c = input.known.counts.find(a);
                        return c == input.known.counts.end() ? 0u : c->second;
                    };
                    // Most written to first. The sort is stable, so equal counts stay in ascending
                    // order: with a=2, b=5 and c=5 the text names b and c.
                    std::ranges::stable_sort(addresses, [&](const auto& x, const auto& y) {
                        return count_of(x) > count_of(y);
                    });
                    // There are at least two addresses here: a sum above 1 rules out an empty
                    // list, and a list of one took the other branch.
                    shown = fmt::format("{} and {}", addresses[0], addresses[1]);
                }
                out.push_back({SendCheck::recipients,
                               fmt::format("First message to {}", r),
                               fmt::format("At {} you usually write to {}.", g_shown, shown),
                               {r}});
            }
        }
    }
}

// Can add two separate findings, one for the number of people and one for outsiders. The second
// needs the people of the message being answered and is left out without them.
void check_reply_all(const SendCheckInput& input, std::vector<SendIssue>& out)
{
    if (!input.isReply)
        return;
    const auto everyone = all_recipients(input);
    // The limit itself still passes: with the default of 10, ten recipients raise nothing and
    // eleven do. Own addresses and repeats are not counted.
    if (everyone.size() > input.prefs.replyAllLimit)
        out.push_back({SendCheck::replyAll, fmt::format("Replying to {} people", everyone.size()),
                       "Everyone on To, Cc and Bcc gets this reply.", everyone});
    if (input.answered.empty())
        return;
    // Whoever shares an organisation with the user or with someone in the answered message is no
    // outsider, even if that person is new to the conversation.
    auto organisations = own_domains(input);
    for (const auto& person : input.answered)
        if (auto domain = address_domain(person.address); !domain.empty())
            organisations.insert(organisation_of(domain));
    std::vector<std::string> outsiders;
    for (const auto& r : everyone) {
        const auto domain = address_domain(r);
        // A recipient without a domain cannot be placed in an organisation and is not reported.
        if (!domain.empty() && !organisations.contains(organisation_of(domain)))
            outsiders.push_back(r);
    }
    if (outsiders.empty())
        return;
    const std::size_t o = outsiders.size();
    std::string names;
    for (std::size_t i = 0; i < std::min<std::size_t>(o, 3); ++i) {
        if (i > 0)
            names += ", ";
        names += outsiders[i];
    }
    // Three names are written out: five outsiders give three names " and 2 more". The finding
    // still carries the full list, which the quiet map is checked against.
    if (o > 3)
        names += fmt::format(" and {} more", o - 3);
    out.push_back({SendCheck::replyAll, "Adds people from outside the conversation",
                   fmt::format("{} {} on the message you're answering.", names,
                               o == 1 ? "wasn't" : "weren't"),
                   std::move(outsiders)});
}

// The start of the window of at most `units` UTF-16 code units that ends at `end`.
std::size_t utf16_window_start(std::string_view text, std::size_t end, std::size_t units)
{
    // `end` must lie between two characters. Going back a whole character at a time keeps the
    // start off the middle of a UTF-8 sequence.
    std::size_t start = end;
    std::size_t used = 0;
    while (start > 0) {
        const auto decoded = unicode::decode_before(text, start);
        // A character above U+FFFF is a surrogate pair in UTF-16. If one unit is left and such a
        // character comes next, the window ends one unit short.
        const std::size_t cost = decoded.cp > 0xFFFF ? 2 : 1;
        if (used + cost > units)
            break;
        used += cost;
        start -= decoded.len;
    }
    return start;
}

// Reports the first attachment word that is neither inside a web address nor negated, then
// returns, so there is at most one finding.
void check_attachment(const SendCheckInput& input, std::vector<SendIssue>& out)
{
    if (input.attachmentCount != 0)
        return;
    static const Regex words(
        R"((?i)\b(attached|attachments?|attaching|enclosed|pfa|anbei|im anhang|angehängt|beigefügt|ci-jointe?s?|pièces? jointes?|adjunt[oa]s?|allegat[oaie]|in allegato|bijgevoegd|als bijlage|in de bijlage|bifogade?|bifogat|bilagan?)\b)");
    // "haven’t" as typed with a typographic apostrophe, or pasted or rewritten with one, says
    // the same as "haven't".
    static const Regex negation(
        R"((?i)\b(no|not|without|nothing|never|don['’]t|didn['’]t|haven['’]t|isn['’]t|won['’]t|kein|keine|nicht|ohne|pas|sans|sin|senza|geen|niet|zonder|ingen|inte|utan)\b[^.!?\n]{0,24}$)");
    // A word inside a web address ("https://x.example/attached-file") says nothing is attached.
    static const Regex address(R"((?i)\b(?:[a-z][a-z0-9+.-]*://|www\.)\S+)");
    // A reply's subject is left out because it normally repeats the answered one. The newline
    // keeps a negation in the subject from reaching into the text, since the negation pattern does
    // not cross line ends.
    const std::string text = input.isReply ? input.ownText : input.subject + "\n" + input.ownText;
    const auto addresses = address.find_all(text);
    auto next_address = addresses.begin();
    for (const auto& match : words.find_all(text)) {
        // Both lists are in text order, so one forward pass serves all words: addresses that end
        // before the word are dropped, and the next one covers it if it starts no later.
        while (next_address != addresses.end() && next_address->end() <= match.start())
            ++next_address;
        if (next_address != addresses.end() && next_address->start() <= match.start())
            continue;
        const std::size_t start = utf16_window_start(text, match.start(), 40);
        const std::string_view window = std::string_view(text).substr(start, match.start() - start);
        if (negation.is_match(window))
            continue;
        out.push_back(
            {SendCheck::attachment, "Nothing is attached",
             fmt::format("The message says “{}”, but there's no attachment.", match.text()),
             primary_recipients(input)});
        return;
    }
}

void check_unfinished(const SendCheckInput& input, std::vector<SendIssue>& out)
{
    // Prefixes and white space go first, so a subject made of nothing else counts as missing.
    if (core::trim_white_space(core::strip_reply_prefixes(input.subject)).empty())
        out.push_back({SendCheck::unfinished, "No subject",
                       "Add a few words saying what it's about.", primary_recipients(input)});

    static const Regex variable(R"(\{\{?\s*[A-Za-z_][A-Za-z0-9_ .-]{0,30}\s*\}\}?)");
    static const Regex bracket(R"(\[[A-Za-z][A-Za-z0-9 ._/-]{1,30}\])");
    static const Regex crosses(R"(\bX{3,}\b)");
    // The placeholders in the order found; the set answers "seen before?" for a text that
    // holds thousands of them.
    std::vector<std::string> found;
    std::set<std::string, std::less<>> seen;
    // Filled pattern by pattern, so the three shown at the end are variables before brackets
    // before runs of X, whatever their order in the text.
    auto add = [&](std::string_view text) {
        if (seen.emplace(text).second)
            found.emplace_back(text);
    };
    for (const auto& m : variable.find_all(input.ownText))
        add(m.text());
    // A bracket directly followed by "(" is the text of a Markdown link. The size test comes
    // first, so that a bracket closing the text does not lead to a read past its end.
    for (const auto& m : bracket.find_all(input.ownText))
        if (m.end() >= input.ownText.size() || input.ownText[m.end()] != '(')
            add(m.text());
    for (const auto& m : crosses.find_all(input.ownText))
        add(m.text());
    if (!input.isReply) {
        for (const auto& m : variable.find_all(input.subject))
            add(m.text());
        for (const auto& m : crosses.find_all(input.subject))
            add(m.text());
    }
    if (found.empty())
        return;
    std::string list;
    for (std::size_t i = 0; i < std::min<std::size_t>(found.size(), 3); ++i) {
        if (i > 0)
            list += ", ";
        list += fmt::format("“{}”", found[i]);
    }
    out.push_back(
        {SendCheck::unfinished, "Something left to fill in",
         fmt::format("{} {} still in the message.", list, found.size() == 1 ? "is" : "are"),
         primary_recipients(input)});
}

// The distinct lower-cased words of two or more characters, split at whatever is not alphanumeric:
// "Don't" gives just "don", as "t" is too short.
std::set<std::string> word_set(std::string_view text)
{
    std::set<std::string> words;
    const std::string lower = core::to_lower_unicode(text);
    std::string word;
    std::size_t length = 0;
    auto flush = [&] {
        if (length >= 2)
            words.insert(word);
        word.clear();
        length = 0;
    };
    for (std::size_t pos = 0; pos < lower.size();) {
        const auto decoded = unicode::decode_at(lower, pos);
        if (unicode::is_alphanumeric(decoded.cp)) {
            word.append(lower, pos, decoded.len);
            // Counts characters, while word.size() would count bytes and let a lone "é" pass as
            // two.
            ++length;
        } else {
            flush();
        }
        pos += decoded.len;
    }
    // A word that runs to the end of the text has no separator after it to store it.
    flush();
    return words;
}

// The shared words as a part of all distinct words of both sets, at least 0.8; order and repeats
// do not matter. Two sets of 9 sharing 8 give 8/10 and match; two of 5 sharing 4 give 4/6 and do
// not. Empty sets are turned away first, which also keeps the divisor above zero.
bool says_the_same(const std::set<std::string>& a, const std::set<std::string>& b)
{
    if (a.empty() || b.empty())
        return false;
    std::size_t both = 0;
    for (const auto& w : a)
        both += b.contains(w) ? 1 : 0;
    const std::size_t either = a.size() + b.size() - both;
    return static_cast<double>(both) / static_cast<double>(either) >= 0.8;
}

void check_duplicate(const SendCheckInput& input, std::vector<SendIssue>& out)
{
    if (!input.isReply)
        return;
    const auto own = word_set(input.ownText);
    // Very short replies recur naturally: "Thanks a lot" leaves two words, "thanks" and "lot", and
    // is not compared.
    if (own.size() < 3)
        return;
    bool any = false;
    bool waiting = false;
    // Goes on after a match, because a later one may still be in the Outbox and that decides which
    // finding is given.
    for (const auto& earlier : input.earlier)
        if (says_the_same(own, word_set(earlier.text))) {
            any = true;
            waiting = waiting || earlier.inOutbox;
        }
    if (!any)
        return;
    if (waiting)
        out.push_back({SendCheck::duplicate, "This reply is already in the Outbox",
                       "A reply saying the same is waiting to send. Sending this one too sends "
                       "it twice.",
                       primary_recipients(input)});
    else
        out.push_back({SendCheck::duplicate, "You've sent this already",
                       "You sent a reply saying the same to this conversation in the last day.",
                       primary_recipients(input)});
}

// One recipient who has not silenced the check keeps the finding for everyone, and a finding
// without recipients cannot be silenced.
bool silenced(const SendIssue& issue, const SendCheckPrefs& prefs)
{
    if (issue.recipients.empty())
        return false;
    for (const auto& address : issue.recipients) {
        const auto entry = prefs.quiet.find(core::to_lower_unicode(address));
        if (entry == prefs.quiet.end() || !entry->second.contains(issue.check))
            return false;
    }
    return true;
}

} // namespace

std::string address_domain(std::string_view address)
{
    const auto at = address.rfind('@');
    // npos is tested first, as npos + 1 wraps to 0. The second test covers a text that ends in
    // "@".
    if (at == std::string_view::npos || at + 1 >= address.size())
        return {};
    return core::to_lower_unicode(address.substr(at + 1));
}

KnownRecipients make_known_recipients(const std::map<std::string, std::int64_t>& counts)
{
    KnownRecipients known;
    constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
    for (const auto& [address, count] : counts) {
        const std::string lower = core::to_lower_unicode(address);
        auto& total = known.counts[lower];
        const std::uint64_t added = static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0));
        // Negative counts add 0 and the total stops at the 32-bit maximum. Capping the addend
        // first keeps the 64-bit sum from overflowing.
        total = static_cast<std::uint32_t>(std::min(most, total + std::min(added, most)));
    }
    // The map runs in ascending order, which is what leaves each list in byDomain sorted without a
    // sort.
    for (const auto& [address, _] : known.counts) {
        // Empty pieces after the last "@" give no domain.
        const auto domain = address_domain(address);
        if (!domain.empty())
            known.byDomain[domain].push_back(address);
    }
    return known;
}

std::vector<std::string> all_recipients(const SendCheckInput& input)
{
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto* list : {&input.to, &input.cc, &input.bcc})
        for (const auto& person : *list) {
            std::string lower = core::to_lower_unicode(person.address);
            // Own addresses are compared in lower case, so `ownAddresses` has to hold them that
            // way. A repeated address keeps its first place in the order To, Cc, Bcc.
            if (input.ownAddresses.contains(lower) || !seen.insert(lower).second)
                continue;
            out.push_back(std::move(lower));
        }
    return out;
}

std::vector<std::string> primary_recipients(const SendCheckInput& input)
{
    std::vector<std::string> out;
    for (const auto& person : input.to) {
        std::string lower = core::to_lower_unicode(person.address);
        if (!input.ownAddresses.contains(lower))
            out.push_back(std::move(lower));
    }
    // With To empty or naming just the user, the finding falls back on Cc and Bcc; without
    // recipients the quiet map could not apply to it.
    return out.empty() ? all_recipients(input) : out;
}

// The order of the calls is the order of the findings. A check that is off does not run, while the
// quiet map waits until the end because it needs the recipients each finding names.
std::vector<SendIssue> run_send_checks(const SendCheckInput& input)
{
    std::vector<SendIssue> found;
    const auto on = [&](SendCheck check) { return !input.prefs.off.contains(check); };
    if (on(SendCheck::recipients))
        check_recipients(input, found);
    if (on(SendCheck::replyAll))
        check_reply_all(input, found);
    if (on(SendCheck::attachment))
        check_attachment(input, found);
    if (on(SendCheck::sensitive))
        for (auto& issue : sensitive_findings(input.ownText, primary_recipients(input)))
            found.push_back(std::move(issue));
    if (on(SendCheck::unfinished))
        check_unfinished(input, found);
    if (on(SendCheck::duplicate))
        check_duplicate(input, found);
    std::vector<SendIssue> shown;
    for (auto& issue : found)
        if (!silenced(issue, input.prefs))
            shown.push_back(std::move(issue));
    return shown;
}

} // namespace wh::intel
