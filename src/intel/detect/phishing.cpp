#include "intel/detect/phishing.hpp"

#include "core/invite.hpp"
#include "core/mailto.hpp"
#include "core/records.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/url.hpp"
#include "intel/compose/look_alike.hpp"
#include "intel/compose/registrable.hpp"
#include "intel/detect/phishing_tables.hpp"
#include "platform/regex.hpp"
#include "reader/html_parse.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <glib.h>
#include <set>
#include <utility>

namespace wh::intel {

namespace {

namespace uc = core::unicode;
using core::to_lower_unicode;

constexpr std::size_t max_text_chars = 4000;
constexpr std::size_t max_links = 40;
// Only the start of a body is searched for links; longer bodies keep their links up top.
constexpr std::size_t max_html_bytes = std::size_t(1) << 20;
// Building the tree can cost the number of tags times the depth of unclosed elements, so the
// parse gets a fixed number of tags: a blob of slow markup after a link can then neither run
// into the parse's time limit nor take the link with it, however fast the machine is.
constexpr std::size_t max_html_tags = 8192;
// The characters of a link's text read for the host it names.
constexpr std::size_t max_link_text_chars = 2048;
constexpr int phishing_score = 3;

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases)
{
    return std::any_of(phrases.begin(), phrases.end(),
                       [&](std::string_view p) { return contains(text, p); });
}

// Written into a new text: replacing in place moves the rest of the text at every hit, which a
// sender of a few hundred thousand "rn" turns into minutes.
void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, pos)) {
        out.append(text, pos, at - pos);
        out += to;
        pos = at + from.size();
    }
    out.append(text, pos);
    text = std::move(out);
}

// Cyrillic or Greek letters that print as Latin ones spell the brand the reader sees.
std::string brand_form(std::string_view text)
{
    auto out = with_latin_homoglyphs(to_lower_unicode(text));
    replace_all(out, "rn", "m");
    replace_all(out, "vv", "w");
    std::replace(out.begin(), out.end(), '1', 'l');
    std::replace(out.begin(), out.end(), '0', 'o');
    return out;
}

std::string title_case(std::string_view text)
{
    std::string out;
    bool in_run = false;
    for (std::size_t i = 0; i < text.size();) {
        auto d = uc::decode_at(text, i);
        auto piece = text.substr(i, d.len);
        if (uc::is_alphanumeric(d.cp)) {
            out += in_run ? to_lower_unicode(piece) : core::to_upper_unicode(piece);
            in_run = true;
        } else {
            out += piece;
            in_run = false;
        }
        i += d.len;
    }
    return out;
}

// Brand names this long do not turn up inside ordinary words; shorter ones do ("ups" in
// "groups", "chase" in "purchase", "apple" in "pineapple").
constexpr std::size_t brand_name_found_inside_words = 6;

bool found_inside_words(std::string_view name)
{
    return uc::char_count(name) >= brand_name_found_inside_words;
}

// Whether `text` names the brand: as one of its words (runs of letters and digits), or, for a
// long name, inside one of them.
bool names_brand(std::string_view text, std::string_view name)
{
    const bool inside = found_inside_words(name);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t word = i;
        while (i < text.size()) {
            const auto d = uc::decode_at(text, i);
            if (!uc::is_alphanumeric(d.cp))
                break;
            i += d.len;
        }
        const auto run = text.substr(word, i - word);
        if (!run.empty() && (run == name || (inside && contains(run, name))))
            return true;
        if (i < text.size())
            i += uc::decode_at(text, i).len;
    }
    return false;
}

// Whether `text` holds the brand name followed by "-", the name beginning a word.
bool names_brand_before_hyphen(std::string_view text, std::string_view name)
{
    const std::string needle = std::string(name) + "-";
    for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1))
        if (found_inside_words(name) || at == 0 || text[at - 1] == '.' || text[at - 1] == '-')
            return true;
    return false;
}

std::string after_last_at(std::string_view address)
{
    auto at = address.rfind('@');
    return to_lower_unicode(at == std::string_view::npos ? address : address.substr(at + 1));
}

// The first `limit` characters a reader sees of a text: characters that show nothing are left
// out and a run of white space is one blank. Counted as stored, a mail could push its wording
// out of reach behind a few thousand zero-width spaces or line breaks.
std::string visible_start(std::string_view text, std::size_t limit)
{
    std::string out;
    std::size_t kept = 0;
    bool blank = false;
    for (std::size_t i = 0; i < text.size() && kept < limit;) {
        const auto d = uc::decode_at(text, i);
        if (core::is_white_space(d.cp)) {
            blank = true;
        } else if (g_unichar_type(static_cast<gunichar>(d.cp)) != G_UNICODE_FORMAT) {
            if (blank && !out.empty()) {
                out += ' ';
                ++kept;
            }
            blank = false;
            if (kept < limit) {
                out += text.substr(i, d.len);
                ++kept;
            }
        }
        i += d.len;
    }
    return out;
}

const platform::Regex& bare_host_pattern()
{
    // A top-level domain in other letters (".рф") is read in its ASCII spelling, "xn--p1ai".
    static const platform::Regex pattern("^[a-z0-9.-]+\\.(?:[a-z]{2,}|xn--[a-z0-9-]+)$");
    return pattern;
}

bool is_cjk_script(GUnicodeScript script)
{
    return script == G_UNICODE_SCRIPT_HAN || script == G_UNICODE_SCRIPT_HIRAGANA ||
           script == G_UNICODE_SCRIPT_KATAKANA || script == G_UNICODE_SCRIPT_HANGUL ||
           script == G_UNICODE_SCRIPT_BOPOMOFO;
}

// Characters that pass for the dot, hyphen or slash of an address.
bool is_look_alike_punctuation(char32_t cp)
{
    return (cp >= 0x2010 && cp <= 0x2015) || (cp >= 0x2024 && cp <= 0x2027) || cp == 0x2044 ||
           cp == 0x2212 || cp == 0x2215 || cp == 0x3002 || cp == 0xFF0E || cp == 0xFF0F ||
           cp == 0xFF61;
}

// Whether one label of a domain, in the letters it shows, is written to pass for another:
// Latin letters mixed with those of another alphabet ("pаypal" with a Cyrillic "а"), a label
// wholly in Cyrillic or Greek letters that all read as Latin ones ("аррӏе"), phonetic letters
// ("ɑ", "ɡ") or punctuation that passes for a dot or a hyphen. A name written in the letters of
// one language, accented Latin ones ("müller-bau") or Cyrillic ones ("яндекс") included, is
// how people write their own names.
bool label_passes_for_another(std::string_view label, bool own_script)
{
    // A label left in its ASCII spelling did not decode: no browser shows it as a name either.
    if (label.starts_with("xn--"))
        return true;
    std::set<GUnicodeScript> scripts;
    bool all_read_as_latin = true;
    for (std::size_t i = 0; i < label.size();) {
        const auto d = uc::decode_at(label, i);
        i += d.len;
        if (d.cp < 0x80) {
            if ((d.cp >= 'a' && d.cp <= 'z') || (d.cp >= 'A' && d.cp <= 'Z'))
                scripts.insert(G_UNICODE_SCRIPT_LATIN);
            continue;
        }
        if (is_look_alike_punctuation(d.cp) || (d.cp >= 0x250 && d.cp <= 0x2AF))
            return true;
        const auto script = g_unichar_get_script(static_cast<gunichar>(d.cp));
        if (script == G_UNICODE_SCRIPT_COMMON || script == G_UNICODE_SCRIPT_INHERITED)
            continue;
        scripts.insert(script);
        const std::string letter =
            with_latin_homoglyphs(std::string(label.substr(i - d.len, d.len)));
        if (static_cast<unsigned char>(letter[0]) >= 0x80)
            all_read_as_latin = false;
    }
    if (scripts.size() > 1)
        return !std::ranges::all_of(scripts, [](GUnicodeScript script) {
            return script == G_UNICODE_SCRIPT_LATIN || is_cjk_script(script);
        });
    return !own_script && scripts.size() == 1 && all_read_as_latin &&
           (scripts.contains(G_UNICODE_SCRIPT_CYRILLIC) ||
            scripts.contains(G_UNICODE_SCRIPT_GREEK));
}

} // namespace

// Under a top-level domain of a country that writes in Cyrillic or Greek, a name in those
// letters alone is its own.
bool domain_passes_for_another(std::string_view shown)
{
    static constexpr std::array<std::string_view, 14> own_script_tlds = {
        "ru", "su", "ua", "by", "kz", "kg", "tj", "uz", "mn", "bg", "mk", "rs", "gr", "cy"};
    auto labels = uc::split_view(shown, '.');
    std::erase(labels, std::string_view());
    const std::string_view tld = labels.empty() ? std::string_view() : labels.back();
    const bool own_script = std::ranges::any_of(tld, [](char c) { return (c & 0x80) != 0; }) ||
                            std::ranges::find(own_script_tlds, tld) != own_script_tlds.end();
    return std::ranges::any_of(labels, [&](std::string_view label) {
        return label_passes_for_another(label, own_script);
    });
}

namespace {

// The text in the order it shows: a right-to-left override prints what follows it, up to its
// pop or the end of the text, backwards, so "Pay\u202Elap" shows as "Paypal".
std::string in_shown_order(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto d = uc::decode_at(text, i);
        i += d.len;
        if (d.cp != 0x202E) {
            out += text.substr(i - d.len, d.len);
            continue;
        }
        std::vector<std::string_view> backwards;
        while (i < text.size()) {
            d = uc::decode_at(text, i);
            i += d.len;
            if (d.cp == 0x202C || d.cp == 0x2069)
                break;
            backwards.push_back(text.substr(i - d.len, d.len));
        }
        for (auto it = backwards.rbegin(); it != backwards.rend(); ++it)
            out += *it;
    }
    return out;
}

} // namespace

// Dropping what shows nothing lets "bank&shy;.com" compare as the "bank.com" the reader sees.
std::string without_invisible_characters(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto d = uc::decode_at(text, i);
        if (g_unichar_type(static_cast<gunichar>(d.cp)) != G_UNICODE_FORMAT)
            out += text.substr(i, d.len);
        i += d.len;
    }
    return out;
}

namespace {

// Text in compatibility forms read as the letters it shows: full-width letters are the
// plain ones, a full-width or ideographic full stop is a dot.
std::string compatibility_folded(std::string visible)
{
    if (std::all_of(visible.begin(), visible.end(), [](char c) { return (c & 0x80) == 0; }))
        return visible;
    if (gchar* folded = g_utf8_normalize(visible.data(), static_cast<gssize>(visible.size()),
                                         G_NORMALIZE_NFKC)) {
        visible = folded;
        g_free(folded);
    }
    std::string out;
    out.reserve(visible.size());
    for (std::size_t i = 0; i < visible.size();) {
        const auto d = uc::decode_at(visible, i);
        if (d.cp == U'\u3002' || d.cp == U'\uff61')
            out += '.';
        else
            out += visible.substr(i, d.len);
        i += d.len;
    }
    return out;
}

} // namespace

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Punctuation a shown address is set in, "(bank.com)" or "<https://bank.com/>": the reader
// sees the address inside it.
std::string_view without_enclosing_punctuation(std::string_view text)
{
    static constexpr std::string_view opening = "([{<\"'";
    static constexpr std::string_view closing = ")]}>\"',;:!?";
    for (bool changed = true; changed && !text.empty();) {
        changed = false;
        if (opening.find(text.front()) != std::string_view::npos) {
            text = core::trim_white_space(text.substr(1));
            changed = true;
        }
        if (!text.empty() && closing.find(text.back()) != std::string_view::npos) {
            text = core::trim_white_space(text.substr(0, text.size() - 1));
            changed = true;
        }
    }
    return text;
}

// A host written in front of an "@" is the one the reader takes in first: the text
// "paypal.com@evil.example" shows paypal.com, whatever follows. A name such as "anna.smith"
// ends in no top-level domain and stays the start of an address.
std::optional<std::string> host_in_front_of_at(std::string_view authority)
{
    const std::size_t at = authority.find('@');
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string front(authority.substr(0, at));
    while (front.ends_with('.'))
        front.pop_back();
    if (!bare_host_pattern().is_match(front) || !ends_in_listed_suffix(front))
        return std::nullopt;
    return front;
}

} // namespace

std::optional<std::string> link_text_host(std::string_view link_text)
{
    // A host name has at most 253 characters, so only the start of a long text can name one.
    // Folding costs more than the length of the text: a link text of a few megabytes of
    // accented letters kept a check busy for hours.
    const std::string visible = without_invisible_characters(link_text);
    std::string_view start = core::trim_white_space(visible);
    std::size_t end = 0;
    for (std::size_t n = 0; n < max_link_text_chars && end < start.size(); ++n)
        end += uc::decode_at(start, end).len;
    start = start.substr(0, end);
    auto t = to_lower_unicode(
        compatibility_folded(std::string(without_enclosing_punctuation(start))));
    std::string host;
    if (t.starts_with("http")) {
        const std::size_t scheme_end = t.find("://");
        const auto authority = scheme_end == std::string::npos
                                   ? std::string_view()
                                   : std::string_view(t).substr(scheme_end + 3);
        auto h = host_in_front_of_at(authority.substr(0, authority.find_first_of("/?#")));
        if (!h)
            h = host_of_url(t);
        if (!h)
            return std::nullopt;
        host = *h;
    } else if (auto front = host_in_front_of_at(t.substr(0, t.find_first_of("/?#")))) {
        host = *front;
    } else {
        // What follows the host ("/path", "?query", "#part", ":443") is not part of it.
        host = t.substr(0, t.find_first_of("/?#"));
        // An e-mail address ("help@bank.com", "mailto:help@bank.com") shows its domain.
        if (const std::size_t at = host.rfind('@');
            at != std::string::npos && at > 0 &&
            std::none_of(host.begin(), host.begin() + static_cast<std::ptrdiff_t>(at), is_blank))
            host.erase(0, at + 1);
        if (auto colon = host.find(':'); colon != std::string::npos && colon + 1 < host.size() &&
                                         std::all_of(host.begin() + colon + 1, host.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; }))
            host.erase(colon);
    }
    // "bank.com." is the host "bank.com", written with its final dot or ending a sentence.
    while (host.ends_with('.'))
        host.pop_back();
    // A host shown in other letters is compared in the ASCII spelling the browser would use.
    if (std::any_of(host.begin(), host.end(), [](char c) { return (c & 0x80) != 0; })) {
        auto url = core::parse_url("http://" + host + "/");
        if (!url || url->host.empty())
            return std::nullopt;
        host = url->host;
    }
    const bool blank = std::any_of(host.begin(), host.end(), is_blank);
    if (!contains(host, ".") || blank || !bare_host_pattern().is_match(host))
        return std::nullopt;
    if (host.starts_with("www."))
        host.erase(0, 4);
    return host;
}

// The host a link takes the reader to. Web addresses are read the way the browser reads them
// (a backslash ends the host, tabs and line breaks vanish, escapes and IDNA apply), so the
// check sees the host the click reaches; anything else keeps the plain reading.
std::optional<std::string> link_target_host(std::string_view target)
{
    auto host = [&]() -> std::optional<std::string> {
        if (auto url = core::parse_url(target); url && url->is_special() && !url->host.empty())
            return url->host;
        return host_of_url(target);
    }();
    while (host && host->ends_with('.'))
        host->pop_back();
    if (host && host->empty())
        return std::nullopt;
    return host;
}

namespace {

// The value of a query parameter of an address, decoded; none without it.
std::optional<std::string> query_value(const core::Url& url, std::string_view name)
{
    if (!url.query)
        return std::nullopt;
    for (auto piece : uc::split_view(*url.query, '&')) {
        const auto eq = piece.find('=');
        if (eq != std::string_view::npos && piece.substr(0, eq) == name)
            return core::percent_decode(piece.substr(eq + 1));
    }
    return std::nullopt;
}

// The address a mail filter's link-checking redirect leads on to, when it writes it into its
// own address: Microsoft's Safe Links, Proofpoint's URL Defense and Google's redirect. Filters
// wrap every link of the mail they pass on, so comparing the filter's host with the host a
// link shows would flag every wrapped link of a colleague's mail.
std::optional<std::string> wrapped_target(std::string_view target)
{
    const auto url = core::parse_url(target);
    if (!url || !url->is_special())
        return std::nullopt;
    std::optional<std::string> inner;
    if (url->host.ends_with(".safelinks.protection.outlook.com"))
        inner = query_value(*url, "url");
    else if ((url->host == "www.google.com" || url->host == "google.com") && url->path == "/url")
        inner = query_value(*url, "q");
    else if (url->host == "urldefense.com" && url->path.starts_with("/v3/__")) {
        // "/v3/__" + the address + "__;" + the filter's own data.
        const std::string_view rest = std::string_view(url->path).substr(6);
        if (const auto end = rest.find("__"); end != std::string_view::npos)
            inner = std::string(rest.substr(0, end));
    }
    if (!inner || inner->find("://") == std::string::npos)
        return std::nullopt;
    return inner;
}

// The host an address puts in front of its real host as a user name
// ("https://paypal.com@evil.example/"): what the reader takes in when the link is pointed at.
std::optional<std::string> host_shown_in_target(std::string_view target)
{
    const auto url = core::parse_url(target);
    if (!url || !url->is_special() || url->username.empty())
        return std::nullopt;
    return host_in_front_of_at(to_lower_unicode(core::percent_decode_or_keep(url->username)) + "@");
}

// A link's text as link_text_host reads it, kept only as far as it reads it: with white space
// collapsed, characters that show nothing dropped, no leading white space, and no more than
// one character past what is read for the host. Kept whole, anchors nested through table cells
// each held the rest of the message, tens of megabytes for one of a megabyte.
class LinkText {
public:
    bool full() const { return chars_ > max_link_text_chars; }

    void add(std::string_view text)
    {
        for (std::size_t i = 0; i < text.size() && !full();) {
            const auto d = uc::decode_at(text, i);
            if (core::is_white_space(d.cp)) {
                in_word_ = false;
            } else {
                if (!in_word_ && !out_.empty())
                    push(" ");
                in_word_ = true;
                if (g_unichar_type(static_cast<gunichar>(d.cp)) != G_UNICODE_FORMAT)
                    push(text.substr(i, d.len));
            }
            i += d.len;
        }
    }

    std::string take() { return std::move(out_); }

private:
    void push(std::string_view character)
    {
        out_ += character;
        ++chars_;
    }

    std::string out_;
    std::size_t chars_ = 0;
    bool in_word_ = false;
};

// The text inside a node, however deep it is wrapped: walked with an explicit stack, as the
// reader shows text at any depth.
std::string link_text(const GumboNode& root)
{
    LinkText text;
    std::vector<std::pair<const GumboNode*, unsigned>> stack{{&root, 0}};
    while (!stack.empty() && !text.full()) {
        auto& [node, next] = stack.back();
        if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
            node->type == GUMBO_NODE_CDATA) {
            text.add(node->v.text.text);
            stack.pop_back();
            continue;
        }
        if (node->type != GUMBO_NODE_ELEMENT || next >= node->v.element.children.length) {
            stack.pop_back();
            continue;
        }
        const auto* kid = static_cast<const GumboNode*>(node->v.element.children.data[next++]);
        stack.emplace_back(kid, 0);
    }
    return text.take();
}

// Only the first 40 anchors count, also when some of them have no target.
void collect_links(const GumboNode& root, std::vector<PhishingLink>& links)
{
    std::size_t anchors = 0;
    // Walked with an explicit stack: mail can nest deeper than the call stack allows.
    std::vector<std::pair<const GumboNode*, unsigned>> stack{{&root, 0}};
    while (!stack.empty() && anchors < max_links) {
        auto& [node, next] = stack.back();
        if (next == 0 && node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_A) {
            ++anchors;
            const GumboAttribute* href = gumbo_get_attribute(&node->v.element.attributes, "href");
            if (href && href->value && *href->value)
                links.push_back({link_text(*node), href->value});
        }
        if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT) {
            stack.pop_back();
            continue;
        }
        const GumboVector& kids = node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children
                                                                    : node->v.element.children;
        if (next >= kids.length) {
            stack.pop_back();
            continue;
        }
        const auto* kid = static_cast<const GumboNode*>(kids.data[next++]);
        stack.emplace_back(kid, 0);
    }
}

} // namespace

std::string_view phishing_reason_code(PhishingReason reason)
{
    static constexpr std::array<std::string_view, 9> codes = {
        "known", "idn", "imitates", "not-brand", "name", "auth", "link", "pressure", "model"};
    return codes[static_cast<std::size_t>(reason)];
}

std::string encode_phishing_reason(PhishingReason reason, std::span<const std::string> parameters)
{
    std::string out = "~";
    out += phishing_reason_code(reason);
    for (const auto& parameter : parameters) {
        out += '\x1f';
        for (char c : parameter)
            if (c != '\x1f')
                out += c;
    }
    return out;
}

std::optional<std::string> host_of_url(std::string_view address)
{
    auto text = core::trim_white_space(address);
    auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos)
        return std::nullopt;
    auto rest = text.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos)
        rest = rest.substr(at + 1);
    if (rest.starts_with('['))
        rest = rest.substr(1, rest.find(']') == std::string_view::npos ? std::string_view::npos
                                                                       : rest.find(']') - 1);
    else
        rest = rest.substr(0, rest.find(':'));
    auto host = to_lower_unicode(rest);
    if (host.empty())
        return std::nullopt;
    return host;
}

BrandLabel::BrandLabel(std::string_view label) : text(label), form(brand_form(label))
{
    for (auto part : uc::split_view(text, '-'))
        if (!part.empty())
            parts.push_back({part, brand_form(part), look_alike_form(part)});
}

namespace {

// Whether `longer` is `shorter` with one of its letters doubled ("gooogle", "paypall").
bool one_letter_doubled(std::string_view longer, std::string_view shorter)
{
    if (longer.size() != shorter.size() + 1)
        return false;
    std::size_t at = 0;
    while (at < shorter.size() && longer[at] == shorter[at])
        ++at;
    return longer.substr(at + 1) == shorter.substr(at) &&
           ((at > 0 && longer[at - 1] == longer[at]) ||
            (at + 1 < longer.size() && longer[at + 1] == longer[at]));
}

// Names this short are too close to ordinary words and abbreviations to be matched one letter
// off.
constexpr std::size_t brand_name_read_one_letter_off = 5;

bool is_country_code(std::string_view label)
{
    return label.size() == 2 &&
           std::ranges::all_of(label, [](char c) { return c >= 'a' && c <= 'z'; });
}

const PhishingBrand* brand_of_domain(std::string_view domain)
{
    for (const auto& brand : phishing_brands)
        if (std::ranges::find(brand.domains, domain) != brand.domains.end())
            return &brand;
    return nullptr;
}

} // namespace

bool imitates_brand(const BrandLabel& label, std::string_view name)
{
    if (label.form == name)
        return label.text != name;
    const bool long_name = uc::char_count(name) >= brand_name_read_one_letter_off;
    if (long_name && one_edit_apart(label.form, name))
        return true;
    if (label.parts.size() < 2)
        return false;
    const std::string name_look_alike = look_alike_form(name);
    return std::ranges::any_of(label.parts, [&](const BrandLabel::Part& part) {
        if (part.form == name)
            return part.text != name;
        return long_name &&
               (part.look_alike == name_look_alike || one_letter_doubled(part.form, name) ||
                one_letter_doubled(name, part.form));
    });
}

bool same_link_party(std::string_view shown_domain, std::string_view real_domain)
{
    if (shown_domain == real_domain)
        return true;
    const PhishingBrand* brand = brand_of_domain(real_domain);
    if (!brand)
        return false;
    if (std::ranges::find(brand->domains, shown_domain) != brand->domains.end())
        return true;
    const auto last_dot = shown_domain.rfind('.');
    return first_label(shown_domain) == brand->name && last_dot != std::string_view::npos &&
           is_country_code(shown_domain.substr(last_dot + 1));
}

mime::AuthenticationResult aligned_with_sender(const mime::AuthenticationResult& authentication,
                                               std::string_view from_address)
{
    const std::string domain = registrable_domain(after_last_at(from_address));
    auto aligned = [&](const std::optional<std::string>& checked) {
        return checked && !domain.empty() && registrable_domain(*checked) == domain;
    };
    mime::AuthenticationResult out = authentication;
    out.spf = authentication.spf && aligned(authentication.mailedBy);
    out.dkim = authentication.dkim && aligned(authentication.signedBy);
    return out;
}

std::vector<PhishingLink> phishing_links_of_html(std::string_view html)
{
    std::vector<PhishingLink> links;
    if (html.size() > max_html_bytes)
        html = html.substr(0, max_html_bytes);
    std::size_t tags = 0;
    for (auto at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
        if (++tags > max_html_tags) {
            html = html.substr(0, at);
            break;
        }
    }
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    reader::HtmlParseBudget budget;
    budget.memory = std::size_t(96) << 20;
    budget.time = std::chrono::seconds(1);
    auto parsed = reader::parse_html_within_budget(html, options, budget);
    if (parsed)
        collect_links(*parsed->output().document, links);
    return links;
}

std::optional<store::PhishingVerdict>
phishing_reasons_for_message(const store::StoredMessage& message,
                             const std::optional<mime::AuthenticationResult>& authentication,
                             const std::set<std::string>& known_recipients)
{
    if (message.decisionSource == "correction" && message.phishingReasons)
        return std::nullopt;

    const std::string text =
        visible_start(message.bodyText ? *message.bodyText : message.snippet, max_text_chars);
    std::vector<PhishingLink> links;
    if (message.bodyHTML)
        links = phishing_links_of_html(*message.bodyHTML);

    const std::string sender = after_last_at(message.fromAddress);
    const std::string domain = registrable_domain(sender);
    // The user's domains and the brands are compared with the letters the reader sees: a
    // domain spelled in ASCII ("xn--pypal-4ve.com") shows as "pаypal.com".
    const std::string shown_sender = unicode_spelling(sender);
    const std::string shown_domain = unicode_spelling(domain);
    const std::string label(first_label(shown_domain));
    const std::string display_name = with_latin_homoglyphs(to_lower_unicode(
        compatibility_folded(without_invisible_characters(in_shown_order(message.fromName)))));
    std::set<std::string> known_domains;
    for (const auto& recipient : known_recipients)
        known_domains.insert(unicode_spelling(registrable_domain(after_last_at(recipient))));
    known_domains.erase("");

    store::PhishingVerdict verdict;
    verdict.id = message.id;
    int score = 0;
    auto add = [&](PhishingReason reason, std::vector<std::string> parameters, int points) {
        verdict.reasons.push_back(encode_phishing_reason(reason, parameters));
        score += points;
    };

    // A domain one letter away from one the user writes to.
    if (!domain.empty() && !known_domains.empty() && !known_domains.contains(shown_domain)) {
        const std::string domain_form = look_alike_form(shown_domain);
        for (const auto& known : known_domains) {
            if (imitates_domain(shown_domain, domain_form, known)) {
                verdict.reasons.push_back(
                    encode_phishing_reason(PhishingReason::known, std::vector{domain, known}));
                score = 3;
                verdict.impersonating = title_case(first_label(known));
                break;
            }
        }
    }

    // A domain in look-alike letters arrives spelled in ASCII ("xn--") or, in mail written with
    // international addresses, in the letters themselves. Only letters that pass for others
    // count: a company writing its name with its own accents is not imitating anyone.
    if (domain_passes_for_another(shown_sender))
        add(PhishingReason::idn, {sender}, 3);

    // The brand forms are the same for every brand: worked out once, not twenty times.
    const BrandLabel brand_label(label);
    const std::string sender_form = brand_form(shown_sender);
    // The labels in front of the registrable domain: "paypal" in "paypal.com.example.net".
    std::vector<std::string> subdomain_forms;
    {
        std::vector<std::string_view> labels;
        for (auto piece : uc::split_view(shown_sender, '.'))
            if (!piece.empty())
                labels.push_back(piece);
        const std::size_t own_labels =
            shown_domain.empty() ? 0 : 1 + std::ranges::count(shown_domain, '.');
        for (std::size_t i = 0; i + own_labels < labels.size(); ++i)
            subdomain_forms.push_back(brand_form(labels[i]));
    }
    // People at a domain the user writes to sign with their own names, some of which are a
    // brand's ("Chase Lee").
    const bool correspondent = known_domains.contains(shown_domain);
    for (const auto& brand : phishing_brands) {
        bool own = std::any_of(brand.domains.begin(), brand.domains.end(), [&](std::string_view d) {
            return !d.empty() && (sender == d || sender.ends_with("." + std::string(d)));
        });
        if (own)
            continue;
        std::string name(brand.name);
        std::string display(brand.display);
        bool found = false;
        if (imitates_brand(brand_label, name)) {
            add(PhishingReason::imitates, {sender, display}, 3);
            found = true;
        } else if (names_brand(label, name) || names_brand_before_hyphen(sender_form, name) ||
                   std::ranges::find(subdomain_forms, name) != subdomain_forms.end()) {
            add(PhishingReason::notBrand, {sender, display}, 2);
            found = true;
        } else if (names_brand(display_name, name) && !message.isBulk && !correspondent) {
            add(PhishingReason::name, {message.fromName, sender}, 2);
            found = true;
        }
        if (found && !verdict.impersonating)
            verdict.impersonating = display;
    }

    if (authentication) {
        const auto aligned = aligned_with_sender(*authentication, message.fromAddress);
        if (!aligned.dmarc && !(aligned.spf && aligned.dkim))
            add(PhishingReason::auth, {}, 2);
    }

    // A sender that proved its domain (DMARC) and shows that domain on a link sends the reader
    // through its own mailing service's click counter ("app.shop.example" by way of
    // "ct.sendgrid.net"); it shows no one else's name.
    const bool proven_sender = authentication && authentication->dmarc && !domain.empty();
    for (const auto& link : links) {
        auto shown = link_text_host(link.text);
        if (!shown)
            shown = host_shown_in_target(link.target);
        const auto wrapped = wrapped_target(link.target);
        auto real = link_target_host(wrapped ? *wrapped : link.target);
        if (!shown || !real)
            continue;
        const std::string shown_domain_of_link = registrable_domain(*shown);
        if (!same_link_party(shown_domain_of_link, registrable_domain(*real)) &&
            !(proven_sender && shown_domain_of_link == domain)) {
            add(PhishingReason::link, {*shown, *real}, 2);
            break;
        }
    }

    // Every run of white space as one blank: a plain-text body wrapped at its line length
    // splits a phrase such as "verify your account" across two lines as often as not.
    auto wording = core::collapse_whitespace(
        to_lower_unicode(without_invisible_characters(message.subject + " " + text)));
    if (!links.empty() && contains_any(wording, pressure_phrases)) {
        if (contains_any(wording, urgency_phrases))
            add(PhishingReason::pressure, {}, 2);
        else
            score += 1;
    }

    verdict.isPhishing = score >= phishing_score;
    return verdict;
}

} // namespace wh::intel
