#include "intel/assistants/screening.hpp"

#include "core/records.hpp"
#include "core/unicode.hpp"
#include "intel/ai/failures.hpp"
#include "intel/compose/look_alike.hpp"
#include "intel/compose/registrable.hpp"
#include "intel/detect/phishing.hpp"
#include "intel/detect/phishing_tables.hpp"
#include "platform/html_parse.hpp"
#include "platform/regex.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <glib.h>
#include <span>
#include <vector>

namespace wh::intel {

namespace {

constexpr std::array<std::string_view, 15> scam_phrases{
    "winner",         "you have won",      "lottery",      "claim your prize",
    "bitcoin",        "crypto investment", "viagra",       "casino",
    "100% free",      "act now",           "risk-free",    "earn money fast",
    "work from home", "inheritance",       "wire transfer"};

constexpr std::array<std::string_view, 9> sign_in_link_phrases{
    "magic link",      "sign in link",   "sign-in link",     "login link",     "log in link",
    "link to sign in", "link to log in", "click to sign in", "click to log in"};

// As much of the text as an assistant may be shown of one message.
constexpr std::size_t examined_chars = 20'000;
constexpr int phishing_threshold = 3;

struct Patterns {
    // The pieces of the link expression
    // "(?is)<a\\b[^>]*?\\bhref\\s*=\\s*[\"']([^\"']+)[\"'][^>]*>(.*?)</a\\s*>", walked by
    // links_in_html.
    platform::Regex link_open{"(?i)<a\\b"};
    platform::Regex link_href{"(?i)\\bhref\\s*=\\s*[\"']"};
    platform::Regex link_close{"(?i)</a\\s*>"};
    platform::Regex tag{"(?s)<[^>]*>"};
    platform::Regex web_address{"(?i)\\bhttps?://\\S+"};
    platform::Regex sign_in_wording{
        "(?i)\\b(?:passcode|verification|verify|one-time|one time|otp|sign-in|sign in|signin|"
        "log in|login|log-in|2fa|two-factor|security code)s?\\b"};
    platform::Regex code_candidate{"\\b(?:\\d{3}[ -]\\d{3}|\\d{4,8}|[A-Z0-9]{6,8})\\b"};
    platform::Regex code_word_before{
        "(?i)\\b(?:codes?|otp|passcode|pin|password|one-time password)\\b[^\\n.!?]{0,35}$"};
    platform::Regex code_word_after{"(?i)^\\W{0,3}\\s*(?:is|as)\\s+(?:your|the)\\b[^\\n]{0,40}?\\b"
                                    "(?:code|otp|pin|passcode|password)\\b"};
    platform::Regex typing_verb_before{
        "(?i)\\b(?:enter|use|type|input|paste)\\s+(?:the\\s+|this\\s+)?$"};

    bool code_patterns_ok() const
    {
        return web_address.ok() && sign_in_wording.ok() && code_candidate.ok() &&
               code_word_before.ok() && code_word_after.ok() && typing_verb_before.ok();
    }
};

const Patterns& patterns()
{
    static const Patterns compiled;
    return compiled;
}

bool contains_any(std::string_view text, std::span<const std::string_view> phrases)
{
    return std::any_of(phrases.begin(), phrases.end(),
                       [&](std::string_view phrase) { return text.find(phrase) != text.npos; });
}

std::string after_last_at(std::string_view address)
{
    const auto at = address.rfind('@');
    return at == std::string_view::npos ? std::string() : std::string(address.substr(at + 1));
}

// The links of the body: every match of the link expression, left to right, found in one pass.
// The expression run over the whole body backtracks from every "<a" to the end of the text when
// no "</a>" or ">" follows, so a body of many unclosed anchors kept a thread (and the screen
// cache) busy for minutes. The walk below gives the same matches:
// - an anchor's opening tag takes its first href (before the tag's first ">") that is followed
//   by "=", a quote, at least one character and a second quote; its tag ends at the first ">"
//   after that quote, and its text runs to the first "</a>" after that;
// - a later href of the same tag, or a later anchor, can only end its tag at or after that ">",
//   so when no "</a>" follows it, none follows them either, and the walk stops;
// - an anchor whose tag has no usable href before its first ">" shares that ">" with every
//   anchor that starts inside the tag, so the walk goes on after it.
} // namespace

std::vector<ScreenLink> links_in_html(std::string_view text)
{
    std::vector<ScreenLink> links;
    const auto& p = patterns();
    // The first href at or after `href_from`; the walk asks from ever later places, so each
    // stretch of the body is searched once.
    std::optional<std::size_t> href_from;
    std::optional<platform::RegexMatch> href;
    auto first_href = [&](std::size_t from) {
        if (!href_from || *href_from > from || (href && href->start() < from)) {
            href = p.link_href.find(text, from);
            href_from = from;
        }
        return href;
    };
    std::size_t at = 0;
    while (at < text.size()) {
        const auto open = p.link_open.find(text, at);
        if (!open)
            break;
        const std::size_t tag_end = text.find('>', open->end());
        std::optional<std::pair<std::size_t, std::size_t>> target; // byte range
        std::size_t opening_end = 0;
        for (auto candidate = first_href(open->end()); candidate && candidate->start() < tag_end;
             candidate = first_href(candidate->start() + 1)) {
            const std::size_t first = candidate->end();
            const std::size_t quote = text.find_first_of("\"'", first);
            if (quote == std::string_view::npos)
                return links;
            if (quote == first)
                continue;
            const std::size_t end = text.find('>', quote + 1);
            if (end == std::string_view::npos)
                return links;
            target = std::pair{first, quote};
            opening_end = end + 1;
            break;
        }
        if (!target) {
            if (tag_end == std::string_view::npos)
                break;
            at = tag_end + 1;
            continue;
        }
        const auto close = p.link_close.find(text, opening_end);
        if (!close)
            break;
        ScreenLink link;
        link.target = std::string(
            core::trim_white_space(text.substr(target->first, target->second - target->first)));
        const std::string inner =
            p.tag.replace_all(text.substr(opening_end, close->start() - opening_end), "");
        link.text = std::string(core::trim_white_space(inner));
        links.push_back(std::move(link));
        at = close->end();
    }
    return links;
}

namespace {

// Links read as the browser reads them: character references in a target or a text
// ("&sol;", "&period;", "&#47;", "&amp;") stand for the characters they name, so the host
// compared is the one a click reaches ("https://evil.example&sol;@bank.com/" goes to
// evil.example) and the one the reader sees ("bank&period;com"). The HTML parser knows every
// reference and the browser's rules for them; the links that hold one are handed to it as
// plain anchors, a bounded batch at a time, so that no body makes one parse too large.
constexpr std::size_t decode_batch_links = 256;
constexpr std::size_t decode_batch_bytes = std::size_t(256) << 10;

void append_text(const GumboNode& root, std::string& out)
{
    std::vector<const GumboNode*> stack{&root};
    while (!stack.empty()) {
        const GumboNode* node = stack.back();
        stack.pop_back();
        if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
            node->type == GUMBO_NODE_CDATA) {
            out += node->v.text.text;
            continue;
        }
        if (node->type != GUMBO_NODE_ELEMENT)
            continue;
        const GumboVector& kids = node->v.element.children;
        for (unsigned i = kids.length; i-- > 0;)
            stack.push_back(static_cast<const GumboNode*>(kids.data[i]));
    }
}

// The anchors of a parse, in document order.
std::vector<const GumboNode*> anchors_of(const GumboNode& document)
{
    std::vector<const GumboNode*> anchors;
    std::vector<const GumboNode*> stack{&document};
    while (!stack.empty()) {
        const GumboNode* node = stack.back();
        stack.pop_back();
        if (node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_A) {
            anchors.push_back(node);
            continue;
        }
        const GumboVector* kids = node->type == GUMBO_NODE_DOCUMENT ? &node->v.document.children
                                  : node->type == GUMBO_NODE_ELEMENT ? &node->v.element.children
                                                                     : nullptr;
        if (kids)
            for (unsigned i = kids->length; i-- > 0;)
                stack.push_back(static_cast<const GumboNode*>(kids->data[i]));
    }
    return anchors;
}

// One batch: each link becomes `<a href="target">text</a>`. A target holds no quote (the link
// expression stops at one); a text has lost its tags, and a "<" left in it is written as a
// reference so that it stays text.
void decode_batch(std::vector<ScreenLink*>& batch)
{
    std::string html;
    for (const auto* link : batch) {
        html += "<a href=\"";
        html += link->target;
        html += "\">";
        for (char c : link->text) {
            if (c == '<')
                html += "&lt;";
            else
                html += c;
        }
        html += "</a>";
    }
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    platform::HtmlParseBudget budget;
    budget.memory = std::size_t(64) << 20;
    budget.time = std::chrono::seconds(1);
    const auto parsed = platform::parse_html_within_budget(html, options, budget);
    if (!parsed)
        return;
    const auto anchors = anchors_of(*parsed->output().document);
    if (anchors.size() != batch.size())
        return;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const GumboAttribute* href =
            gumbo_get_attribute(&anchors[i]->v.element.attributes, "href");
        if (!href || !href->value)
            continue;
        std::string text;
        append_text(*anchors[i], text);
        batch[i]->target = std::string(core::trim_white_space(href->value));
        batch[i]->text = std::string(core::trim_white_space(text));
    }
}

std::vector<ScreenLink> links_as_read(std::vector<ScreenLink> links)
{
    std::vector<ScreenLink*> batch;
    std::size_t bytes = 0;
    for (auto& link : links) {
        if (link.target.find('&') == std::string::npos && link.text.find('&') == std::string::npos)
            continue;
        // A link too large for one batch goes alone: a parse that passes its budget leaves its
        // batch unread, and no link may take others down with it.
        const std::size_t size = link.target.size() + link.text.size();
        if (!batch.empty() &&
            (batch.size() == decode_batch_links || bytes + size > decode_batch_bytes)) {
            decode_batch(batch);
            batch.clear();
            bytes = 0;
        }
        batch.push_back(&link);
        bytes += size;
    }
    if (!batch.empty())
        decode_batch(batch);
    return links;
}

int brand_points(std::string_view sender_domain, std::string_view sender_label,
                 std::string_view display_lower, bool is_bulk)
{
    int points = 0;
    const std::string domain_skeleton = skeleton(sender_domain);
    const BrandLabel label(sender_label);
    for (const auto& brand : phishing_brands) {
        const bool official =
            std::any_of(brand.domains.begin(), brand.domains.end(), [&](std::string_view domain) {
                if (domain.empty())
                    return false;
                return sender_domain == domain ||
                       (sender_domain.size() > domain.size() && sender_domain.ends_with(domain) &&
                        sender_domain[sender_domain.size() - domain.size() - 1] == '.');
            });
        if (official)
            continue;
        if (imitates_brand(label, brand.name)) {
            points += 3;
            continue;
        }
        const std::string with_hyphen = std::string(brand.name) + "-";
        if (sender_label.find(brand.name) != std::string_view::npos ||
            domain_skeleton.find(with_hyphen) != std::string::npos ||
            (display_lower.find(brand.name) != std::string_view::npos && !is_bulk))
            points += 2;
    }
    return points;
}

struct Prepared {
    std::string hn; // subject, line feed, examined text
    std::string ln; // hn lower-cased
    std::string hs; // subject, space, examined text, lower-cased
    const std::vector<ScreenLink>* given_links = nullptr; // the input's, when it brings them
    std::vector<ScreenLink> read_links;                   // else read here from its body

    const std::vector<ScreenLink>& links() const { return given_links ? *given_links : read_links; }
};

Prepared prepare(const ScreenInput& input)
{
    Prepared prepared;
    // Read as it shows: a code written "48\u200B29\u200B13", or with a zero-width non-joiner
    // between its digits to stop phones linking it, reads as 482913 to the user and to an
    // assistant alike, and the wording around it likewise.
    const std::string subject = without_invisible_characters(input.subject);
    const std::string examined =
        ai::first_chars(without_invisible_characters(input.text), examined_chars);
    prepared.hn = subject + "\n" + examined;
    prepared.ln = core::to_lower_unicode(prepared.hn);
    prepared.hs = core::to_lower_unicode(subject + " " + examined);
    if (input.html_links)
        prepared.given_links = &*input.html_links;
    else if (input.html)
        prepared.read_links = screen_links(*input.html);
    return prepared;
}

int score(const ScreenInput& input, const Prepared& prepared)
{
    int points = 0;
    const std::string sender_domain = core::to_lower_unicode(after_last_at(input.from_address));
    const std::string sender_base = registrable_domain(sender_domain);
    const std::string sender_label(first_label(sender_base));
    const std::string sender_suffix = sender_base.substr(sender_label.size());

    std::set<std::string> known_bases;
    for (const auto& domain : input.known_domains)
        known_bases.insert(registrable_domain(domain));
    if (!sender_base.empty() && !known_bases.empty() && !known_bases.contains(sender_base)) {
        const std::string sender_shape = look_alike_form(sender_base);
        for (const auto& known : known_bases) {
            const std::string known_label(first_label(known));
            const std::string known_suffix = known.substr(known_label.size());
            if (look_alike_form(known) == sender_shape ||
                (known_suffix == sender_suffix && core::unicode::char_count(known_label) >= 5 &&
                 one_edit_apart(sender_label, known_label))) {
                points += 3;
                break;
            }
        }
    }

    // Only letters that pass for others count: a company writing its name in its own
    // language's letters, spelled in ASCII as "xn--", is not imitating anyone.
    if (domain_passes_for_another(unicode_spelling(sender_domain)))
        points += 3;

    points += brand_points(sender_domain, sender_label, core::to_lower_unicode(input.from_name),
                           input.is_bulk);

    if (input.authentication && !input.authentication->dmarc &&
        !(input.authentication->spf && input.authentication->dkim))
        points += 2;

    for (const auto& link : prepared.links()) {
        // Read as the phishing check reads them: "www.bank.com." and "bank.com:443" name
        // bank.com, and full-width letters are the plain ones.
        const auto named = link_text_host(link.text);
        const auto target = link_target_host(link.target);
        if (named && target &&
            !same_link_party(registrable_domain(*named), registrable_domain(*target))) {
            points += 2;
            break;
        }
    }

    if (contains_any(prepared.hs, pressure_phrases) && !prepared.links().empty())
        points += contains_any(prepared.hs, urgency_phrases) ? 2 : 1;
    return points;
}

bool blank_after_trim(std::string_view text)
{
    auto strip = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' ||
               (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
               (c >= '{' && c <= '~');
    };
    std::size_t start = 0;
    std::size_t end = text.size();
    while (start < end && strip(text[start]))
        ++start;
    while (end > start && strip(text[end - 1]))
        --end;
    // Unicode white space at either end (a no-break space, say) counts as blank as well.
    return core::trim_white_space(text.substr(start, end - start)).empty();
}

// The place `count` characters before byte `end`.
std::size_t chars_before(std::string_view text, std::size_t end, std::size_t count)
{
    while (end > 0 && count-- > 0)
        end -= core::unicode::decode_before(text, end).len;
    return end;
}

// Every character the expressions' \s may match: white space, and the Mongolian vowel
// separator that the expressions still count as a horizontal space.
bool expression_space(char32_t c)
{
    return core::is_white_space(c) || c == 0x180E;
}

std::size_t skip_back(std::string_view text, std::size_t end, std::size_t most, bool space)
{
    while (end > 0 && most-- > 0) {
        const auto last = core::unicode::decode_before(text, end);
        if (expression_space(last.cp) != space)
            break;
        end -= last.len;
    }
    return end;
}

// The code-word-before and typing-verb expressions end at the end of the text in front of a
// candidate, so a match starts within a few characters of it (for the typing verb, before the
// white space and the "the" or "this" that end the text). The searches start there, with the
// characters before still seen by \b: a line of many numbers is then read once, not once per
// number.
bool code_word_before(std::string_view before)
{
    // A code word of at most 17 characters and 35 characters after it.
    return patterns()
        .code_word_before.find(before, chars_before(before, before.size(), 64))
        .has_value();
}

bool typing_verb_before(std::string_view before)
{
    const std::size_t unlimited = std::string_view::npos;
    std::size_t at = skip_back(before, before.size(), unlimited, true);
    at = skip_back(before, at, 4, false); // "the" or "this"
    at = skip_back(before, at, unlimited, true);
    return patterns().typing_verb_before.find(before, chars_before(before, at, 8)).has_value();
}

// The decimal value of each character, -1 for one that is no digit. The expressions' \d takes
// the digits of every script, so a code written in Arabic-Indic or full-width digits is a
// candidate like one in ASCII digits, and its digits count as digits here too.
std::vector<int> digit_values(std::string_view text)
{
    std::vector<int> values;
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = core::unicode::decode_at(text, at);
        values.push_back(g_unichar_digit_value(static_cast<gunichar>(decoded.cp)));
        at += decoded.len;
    }
    return values;
}

bool finds_code(const Prepared& prepared)
{
    const auto& p = patterns();
    const bool sign_in_mail = p.sign_in_wording.is_match(prepared.ln);
    const std::string scanned = p.web_address.replace_all(prepared.hn, " ");
    const std::string_view text(scanned);
    // The candidate's line, found from the previous one's: candidates come left to right.
    std::size_t searched_to = 0;
    std::size_t line_start = 0;
    std::size_t line_end = 0;
    std::size_t line_text = std::string_view::npos; // the line's first non-blank character
    for (const auto& match : p.code_candidate.find_all(scanned)) {
        const auto digits = digit_values(match.text());
        if (std::none_of(digits.begin(), digits.end(), [](int value) { return value >= 0; }))
            continue;
        if (digits.size() == 4 &&
            std::all_of(digits.begin(), digits.end(), [](int value) { return value >= 0; })) {
            const int year = digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3];
            if (year >= 1900 && year <= 2100)
                continue;
        }
        const auto feed = text.substr(searched_to, match.start() - searched_to).rfind('\n');
        if (feed != std::string_view::npos) {
            line_start = searched_to + feed + 1;
            line_text = std::string_view::npos;
        }
        searched_to = match.start();
        if (line_end < match.end())
            line_end = std::min(text.find('\n', match.end()), text.size());
        const std::string_view before = text.substr(line_start, match.start() - line_start);
        const std::string_view after = text.substr(match.end(), line_end - match.end());
        if (code_word_before(before) || p.code_word_after.is_match(after))
            return true;
        if (!sign_in_mail)
            continue;
        if (line_text == std::string_view::npos) {
            const auto line = text.substr(line_start, line_end - line_start);
            line_text =
                line_start + line.size() - core::unicode::trim_white_space_start(line).size();
        }
        if (line_text < match.start()) {
            if (typing_verb_before(before))
                return true;
        } else if (blank_after_trim(after)) {
            return true;
        }
    }
    return false;
}

} // namespace

std::vector<ScreenLink> screen_links(std::string_view html)
{
    auto links = links_as_read(links_in_html(html));
    // The anchors as the browser builds them as well: a target written without quotes, or an
    // opening tag with a ">" inside another attribute's value, is followed on a click like any
    // other, though the expression passes it over.
    for (auto& link : phishing_links_of_html(html))
        links.push_back({std::move(link.target), std::move(link.text)});
    return links;
}

std::string skeleton(std::string_view text)
{
    // "rn" and "vv" share no letter, so one pass gives what two successive replacements give.
    const std::string lower = core::to_lower_unicode(text);
    std::string out;
    out.reserve(lower.size());
    for (std::size_t at = 0; at < lower.size(); ++at) {
        const std::string_view pair = std::string_view(lower).substr(at, 2);
        if (pair == "rn" || pair == "vv") {
            out += pair == "rn" ? 'm' : 'w';
            ++at;
        } else if (lower[at] == '1') {
            out += 'l';
        } else if (lower[at] == '0') {
            out += 'o';
        } else {
            out += lower[at];
        }
    }
    return out;
}

int phishing_score(const ScreenInput& input)
{
    return score(input, prepare(input));
}

ScreenVerdict screen_message(const ScreenInput& input)
{
    const Prepared prepared = prepare(input);
    ScreenVerdict verdict;
    verdict.phishing = score(input, prepared) >= phishing_threshold;
    std::size_t scams = 0;
    for (const auto phrase : scam_phrases)
        scams += prepared.ln.find(phrase) != std::string::npos ? 1 : 0;
    verdict.suspicious = verdict.phishing || scams >= 2;
    const auto& p = patterns();
    if (!p.code_patterns_ok()) {
        verdict.sign_in_secret = true;
    } else if (finds_code(prepared)) {
        verdict.sign_in_secret = true;
    } else {
        const bool linked = !prepared.links().empty() || p.web_address.is_match(prepared.hn);
        verdict.sign_in_secret = linked && contains_any(prepared.ln, sign_in_link_phrases);
    }
    return verdict;
}

} // namespace wh::intel
