#include "core/signin.hpp"

#include "core/records.hpp"
#include "core/stored_json_detail.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "platform/regex.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

namespace wh::core {

namespace {

using platform::Regex;

constexpr std::array<std::string_view, 17> sign_in_keywords = {
    "code",   "passcode", "verification", "verify",        "one-time", "one time",
    "otp",    "sign-in",  "sign in",      "signin",        "log in",   "login",
    "log-in", "2fa",      "two-factor",   "security code", "confirm"};
constexpr std::array<std::string_view, 8> promotion_words = {
    "promo code", "use code", "discount", "coupon", "% off", "sale", "offer", "voucher"};
constexpr std::array<std::string_view, 9> magic_link_phrases = {"sign in",
                                                                "log in",
                                                                "login",
                                                                "magic link",
                                                                "sign me in",
                                                                "log me in",
                                                                "verify your email",
                                                                "confirm your email",
                                                                "verify email"};

// The instants a stored time may take: years -9999 to 9999.
constexpr std::int64_t min_instant_ms =
    std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::sys_days{std::chrono::year{-9999} / 1 / 1}.time_since_epoch())
        .count();
constexpr std::int64_t max_instant_ms =
    std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::sys_days{std::chrono::year{10000} / 1 / 1}.time_since_epoch())
        .count() -
    1;

bool in_supported_range(std::int64_t ms)
{
    return ms >= min_instant_ms && ms <= max_instant_ms;
}

std::string keyword_pattern(std::span<const std::string_view> words)
{
    std::string pattern = "(?i)\\b(?:";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0)
            pattern += "|";
        pattern += platform::regex_escape(words[i]);
    }
    return pattern + ")s?\\b";
}

const Regex& keyword_re()
{
    static const Regex re(keyword_pattern(sign_in_keywords));
    return re;
}

const Regex& strong_keyword_re()
{
    static const Regex re(keyword_pattern(std::span(sign_in_keywords).subspan(1, 15)));
    return re;
}

const Regex& transaction_re()
{
    static const Regex re(
        R"re((?i)\b(?:debited|credited|txn|transactions?|spent|payment of|purchase|refund(?:ed)?)\b)re");
    return re;
}

const Regex& false_context_re()
{
    static const Regex re(
        "(?i)(?:\\b(?:ending(?:\\s+(?:in|with))?|ends\\s+(?:in|with)|cards?|a/c|acct|accounts?|ref|"
        "reference|txn|transaction|utr|rrn|order|invoice|amount|rs|inr|usd|balance|phone|mobile|"
        "tel|call|suite|ste|unit|floor|room|box)\\b|[$\u20AC\u00A3\u20B9#*]|x{2,})"
        "[\\s.:#()\\-]*(?:(?:no|number|num|id)\\b[\\s.:#\\-]*)?$");
    return re;
}

const Regex& street_after_re()
{
    static const Regex re(
        R"re(^\s+(?:[A-Za-z0-9.'\-]+\s+){0,3}(?:St|Street|Ave|Avenue|Rd|Road|Blvd|Boulevard|Dr|Drive|Ln|Lane|Way|Pkwy|Parkway|Ct|Court|Pl|Place|Hwy|Highway|Sq|Square|Floor|Fl)\b)re");
    return re;
}

const Regex& state_before_re()
{
    static const Regex re(R"re([A-Za-z,]\s+[A-Z]{2}\s+$)re");
    return re;
}

const Regex& lead_in_re()
{
    static const Regex re(R"re((?i)\b(?:codes?|otp|passcode|pin|password|one-time password)\b)re");
    return re;
}

const Regex& is_your_code_re()
{
    static const Regex re(
        R"re((?i)^\W{0,3}\s*(?:is|as)\s+(?:your|the)\b[^\n]{0,40}?\b(?:code|otp|pin|passcode|password)\b)re");
    return re;
}

const Regex& instruction_re()
{
    static const Regex re(R"re((?i)\b(?:enter|use|type|input|paste)\s+(?:the\s+|this\s+)?$)re");
    return re;
}

const Regex& previous_line_re()
{
    static const Regex re(R"re((?i)\b(?:code|otp|passcode)\W*$)re");
    return re;
}

const Regex& expiry_re()
{
    static const Regex re(
        R"re((?:expire[sd]?|valid)(?: in| for)? ([0-9]{1,3}) ?(minutes?|mins?|hours?|hrs?))re");
    return re;
}

bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_ascii_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool contains(std::string_view text, std::string_view word)
{
    return text.find(word) != std::string_view::npos;
}

// The last `limit` bytes of a text, cut at a character boundary.
std::string_view last_bytes(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    return text.substr(unicode::boundary_at_or_after(text, text.size() - limit));
}

// A pattern that must end where the text ends, `[bounded head][tail characters]$`, matches in
// the text if and only if it matches in what `end_window` keeps: the longest run of tail
// characters at the end and `head_bytes` before it (more than the head can take, so that a
// word boundary before the head still sees the character before it). A text of many numbers
// on one line is then read once, not once for each number.
template <typename InTail>
std::string_view end_window(std::string_view text, InTail in_tail, std::size_t head_bytes)
{
    std::size_t start = text.size();
    while (start > 0 && in_tail(static_cast<unsigned char>(text[start - 1])))
        --start;
    return last_bytes(text, text.size() - start + head_bytes);
}

// Bytes that may stand in white space under Unicode rules: ASCII white space and any byte of a
// longer character.
bool may_be_space(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r') || c >= 0x80;
}

bool in_letters(unsigned char c, std::string_view lowered)
{
    return lowered.find(static_cast<char>(c | 0x20)) != std::string_view::npos &&
           is_ascii_letter(static_cast<char>(c));
}

// The longest head of the patterns below is one of their words, at most 12 characters.
constexpr std::size_t end_window_head = 64;

bool false_context_before(std::string_view before)
{
    // After its word or sign the pattern takes only separators, "in", "with", "no", "number",
    // "num" and "id".
    return false_context_re().is_match(end_window(
        before,
        [](unsigned char c) {
            return may_be_space(c) ||
                   std::string_view(".:#()-").find(static_cast<char>(c)) !=
                       std::string_view::npos ||
                   in_letters(c, "inwthoumberd");
        },
        end_window_head));
}

bool state_before(std::string_view before)
{
    return state_before_re().is_match(end_window(
        before, [](unsigned char c) { return may_be_space(c) || (c >= 'A' && c <= 'Z'); },
        end_window_head));
}

bool instruction_before(std::string_view before)
{
    return instruction_re().is_match(end_window(
        before, [](unsigned char c) { return may_be_space(c) || in_letters(c, "thesi"); },
        end_window_head));
}

bool is_code_punctuation(char32_t cp)
{
    static constexpr std::string_view ascii = "!\"#%&'()*,-./:;?@[\\]_{}";
    if (cp < 0x80)
        return ascii.find(static_cast<char>(cp)) != std::string_view::npos;
    return cp == 0xA1 || cp == 0xA7 || cp == 0xAB || cp == 0xB6 || cp == 0xB7 || cp == 0xBB ||
           cp == 0xBF || (cp >= 0x2010 && cp <= 0x2027) || (cp >= 0x2030 && cp <= 0x205E) ||
           (cp >= 0x3001 && cp <= 0x3003) || (cp >= 0x3008 && cp <= 0x3011);
}

template <typename Pred> bool all_chars(std::string_view text, Pred pred)
{
    for (std::size_t pos = 0; pos < text.size();) {
        const auto d = unicode::decode_at(text, pos);
        if (!pred(d.cp))
            return false;
        pos += d.len;
    }
    return true;
}

// The nearest line above `line` that is not blank.
std::optional<std::string_view> previous_nonblank_line(const CodeSearchContext& context,
                                                       std::size_t line)
{
    while (line > 0) {
        --line;
        const CodeLine& l = context.lines[line];
        if (l.firstNonBlank < l.end)
            return context.text.substr(l.start, l.end - l.start);
    }
    return std::nullopt;
}

std::vector<CodeCandidate> digit_candidates(std::string_view text)
{
    static constexpr std::string_view blocked_before = "*,-./:";
    std::vector<CodeCandidate> candidates;
    for (std::size_t i = 0; i < text.size();) {
        if (!is_ascii_digit(text[i])) {
            ++i;
            continue;
        }
        const std::size_t run = count_digits_at(text, i);
        const std::size_t end = i + run;
        const bool skip = i > 0 && (is_ascii_letter(text[i - 1]) || is_ascii_digit(text[i - 1]) ||
                                    blocked_before.find(text[i - 1]) != std::string_view::npos);
        if (!skip) {
            if (run == 3) {
                if (end < text.size() && (text[end] == '-' || text[end] == ' ') &&
                    count_digits_at(text, end + 1) == 3 && !digit_group_continues(text, end + 4))
                    candidates.push_back({i, end + 4});
            } else if (run >= 4 && run <= 8 && !digit_group_continues(text, end)) {
                const bool year = run == 4 && std::stoi(std::string(text.substr(i, 4))) >= 1900 &&
                                  std::stoi(std::string(text.substr(i, 4))) <= 2100;
                if (!year)
                    candidates.push_back({i, end});
            }
        }
        i = end;
    }
    return candidates;
}

std::vector<CodeCandidate> letter_digit_candidates(std::string_view text)
{
    std::vector<CodeCandidate> candidates;
    for (std::size_t i = 0; i < text.size();) {
        if (!is_ascii_letter(text[i]) && !is_ascii_digit(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        bool digit = false;
        bool upper = false;
        bool lower = false;
        while (end < text.size() && (is_ascii_letter(text[end]) || is_ascii_digit(text[end]))) {
            digit = digit || is_ascii_digit(text[end]);
            upper = upper || (text[end] >= 'A' && text[end] <= 'Z');
            lower = lower || (text[end] >= 'a' && text[end] <= 'z');
            ++end;
        }
        const std::size_t len = end - i;
        if (len >= 6 && len <= 8 && digit && upper && !lower)
            candidates.push_back({i, end});
        i = end;
    }
    return candidates;
}

std::optional<RankedCandidate> choose(std::span<const CodeCandidate> candidates,
                                      const CodeSearchContext& context)
{
    const auto first = first_sign_in_code(candidates, context);
    if (!first)
        return std::nullopt;
    std::size_t next = 0;
    while (candidates[next].start != first->candidate.start)
        ++next;
    return best_sign_in_code(candidates.subspan(next + 1), context, first);
}

// The line a reply puts above the mail it quotes ("On 3 May 2025, Ann wrote:"), or the
// separator some mail programs write there instead.
const Regex& reply_header_re()
{
    static const Regex re(
        R"((?i)^(?:on\s.{1,200}\swrote:$|-{2,}\s*original message\s*-{2,}$))");
    return re;
}

bool is_reply_header(std::string_view line)
{
    constexpr std::size_t longest = 400;
    const bool may_be = unicode::iequals_ascii(line.substr(0, 3), "on ") || line.starts_with("--");
    return may_be && line.size() <= longest && reply_header_re().is_match(line);
}

// The block of headers some mail programs (Outlook among them) write above the mail they quote
// instead of an "On ... wrote:" line: "From:", then "Sent:" or "Date:", "To:" and "Cc:", up to
// "Subject:". `rest` is the text after the "From:" line.
bool starts_quoted_headers(std::string_view line, std::string_view rest)
{
    if (!unicode::iequals_ascii(line.substr(0, 5), "from:"))
        return false;
    constexpr int most_lines = 6;
    bool dated = false;
    for (int n = 0; n < most_lines && !rest.empty(); ++n) {
        const auto end = rest.find('\n');
        const auto next = trim_white_space(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const auto names = [&](std::string_view header) {
            return unicode::iequals_ascii(next.substr(0, header.size()), header);
        };
        if (names("sent:") || names("date:"))
            dated = true;
        else if (names("subject:"))
            return dated;
        else if (!names("to:") && !names("cc:"))
            return false;
    }
    return false;
}

// The writer's own words in a reply: the lines above the quoted mail, without lines quoted
// with ">". A code in the quoted mail belongs to the old message. Empty when nothing is left.
std::string fresh_reply_text(std::string_view text)
{
    std::string fresh;
    std::string_view rest = text;
    bool any = false;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto raw = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const auto line = trim_white_space(raw);
        if (line.starts_with('>'))
            continue;
        if (is_reply_header(line) || starts_quoted_headers(line, rest))
            break;
        // A header that the sender's program wrapped onto a second line.
        if (!rest.empty() && unicode::iequals_ascii(line.substr(0, 3), "on ")) {
            const auto next = trim_white_space(rest.substr(0, rest.find('\n')));
            if (is_reply_header(std::string(line) + " " + std::string(next)))
                break;
        }
        any = any || !line.empty();
        fresh.append(raw);
        fresh.push_back('\n');
    }
    return any ? fresh : std::string();
}

// The HTML without the mail a reply quotes: blockquote elements marked as a citation
// (type="cite", or the "gmail_quote" class), with whatever they hold.
std::string without_cited_blocks(std::string_view html)
{
    const std::string lower = unicode::ascii_lower(html);
    constexpr std::string_view open = "<blockquote";
    constexpr std::string_view close = "</blockquote";
    std::string out;
    std::size_t copied = 0;
    std::size_t at = lower.find(open);
    while (at != std::string::npos) {
        const auto tag_end = lower.find('>', at);
        if (tag_end == std::string::npos)
            break;
        const std::string_view tag = std::string_view(lower).substr(at, tag_end - at);
        const bool cited = tag.find("cite") != std::string_view::npos ||
                           tag.find("gmail_quote") != std::string_view::npos;
        if (!cited) {
            at = lower.find(open, tag_end);
            continue;
        }
        // The end tag that closes this element, past the ones of elements inside it; each
        // search goes on from where the last one ended, so nesting costs no second pass.
        std::size_t depth = 1;
        std::size_t next_open = lower.find(open, tag_end);
        std::size_t next_close = lower.find(close, tag_end);
        while (next_close != std::string::npos) {
            if (next_open < next_close) {
                ++depth;
                next_open = lower.find(open, next_open + open.size());
            } else if (--depth == 0) {
                break;
            } else {
                next_close = lower.find(close, next_close + close.size());
            }
        }
        std::size_t pos = lower.size();
        if (next_close != std::string::npos)
            if (const auto gt = lower.find('>', next_close); gt != std::string::npos)
                pos = gt + 1;
        out.append(html.substr(copied, at - copied));
        out.push_back(' ');
        copied = pos;
        at = lower.find(open, pos);
    }
    out.append(html.substr(std::min(copied, html.size())));
    return out;
}

// Of a reply in HTML, the part the writer wrote: none when the HTML cites no mail, or when the
// citation is all there is.
std::optional<std::string> uncited_html(const std::optional<std::string>& html)
{
    if (!html)
        return std::nullopt;
    auto uncited = without_cited_blocks(*html);
    if (uncited.size() == html->size() || trim_white_space(html_to_text(uncited)).empty())
        return std::nullopt;
    return uncited;
}

// The body text searched for a code: of a reply, only the writer's own words when it has any.
std::string code_search_text(const std::string& body_text, const FetchedBody& body,
                             const std::optional<std::string>& own_html)
{
    const auto text = !body.text && own_html ? html_to_text(*own_html) : body_text;
    auto fresh = fresh_reply_text(text);
    return fresh.empty() ? body_text : fresh;
}

std::optional<SignInCode> find_code(std::string_view searched, const std::string& lowered,
                                    std::int64_t date_ms)
{
    if (!keyword_re().is_match(lowered))
        return std::nullopt;
    CodeSearchContext context;
    context.strong = strong_keyword_re().is_match(lowered);
    if (!context.strong)
        for (auto word : promotion_words)
            if (contains(lowered, word))
                return std::nullopt;
    const std::string code_text = strip_links_and_placeholders(searched);
    context.transaction = transaction_re().is_match(lowered);
    context.text = code_text;
    context.lines = index_code_lines(code_text);

    auto chosen = choose(digit_candidates(code_text), context);
    if (!chosen)
        chosen = choose(letter_digit_candidates(code_text), context);
    if (!chosen)
        return std::nullopt;
    SignInCode code;
    code.code =
        code_text.substr(chosen->candidate.start, chosen->candidate.end - chosen->candidate.start);
    if (auto match = expiry_re().find(lowered)) {
        // ASCII digits only (the pattern says so), read by value.
        std::int64_t number = 0;
        const std::string_view digits = *match->group(1);
        for (const char digit : digits)
            number = number * 10 + (digit - '0');
        const std::int64_t unit = match->group(2)->front() == 'h' ? 3600 : 60;
        const std::int64_t expires = date_ms + number * unit * 1000;
        if (in_supported_range(expires))
            code.expiresAt = expires;
    }
    return code;
}

// Whether `text` holds `lowered` at `at`, in any ASCII letter case.
bool ascii_at(std::string_view text, std::size_t at, std::string_view lowered)
{
    return at <= text.size() && unicode::istarts_with_ascii(text.substr(at), lowered);
}

// The end of a run of white space that starts at `at`.
std::size_t skip_white_space(std::string_view text, std::size_t at)
{
    return text.size() - unicode::trim_white_space_start(text.substr(at)).size();
}

// Whether a word ends right before `at`, a word character being a letter, a digit or "_".
bool word_ends_at(std::string_view text, std::size_t at)
{
    if (at >= text.size())
        return true;
    const auto cp = unicode::decode_at(text, at).cp;
    return !(cp == '_' || unicode::is_alphanumeric(cp));
}

// An href attribute whose value is an https address, with what follows it up to its anchor's
// "</a>".
struct HrefEnd {
    std::size_t at = 0; // where "href" starts
    HttpsAnchor anchor;
    std::size_t end = 0; // after the "</a>"
};

} // namespace

std::vector<HttpsAnchor> https_anchors(std::string_view html)
{
    // Each search below is asked for positions that only grow, so it remembers its last answer
    // and the whole HTML is read a fixed number of times, however many tags are left open.
    auto next_of = [&](std::string_view needle) {
        return unicode::cached(
            [html, needle](std::size_t from) { return html.find(needle, from); });
    };
    auto next_close = unicode::cached([html](std::size_t from) {
        for (std::size_t at = html.find("</", from); at != std::string_view::npos;
             at = html.find("</", at + 1))
            if (ascii_at(html, at + 2, "a>"))
                return at;
        return std::string_view::npos;
    });
    auto quote = next_of("\"");
    auto tag_end = next_of(">");

    // Every href with an https address that has a tag end and a "</a>" after it; what follows
    // an href does not depend on where its anchor starts.
    std::vector<HrefEnd> hrefs;
    for (std::size_t h = 0; h + 4 <= html.size(); ++h) {
        if ((html[h] | 0x20) != 'h' || !ascii_at(html, h, "href"))
            continue;
        std::size_t at = skip_white_space(html, h + 4);
        if (at >= html.size() || html[at] != '=')
            continue;
        at = skip_white_space(html, at + 1);
        if (at >= html.size() || html[at] != '"' || !ascii_at(html, at + 1, "https://"))
            continue;
        const std::size_t address = at + 1;
        const std::size_t closing = quote.find(address + 8);
        if (closing == std::string_view::npos || closing == address + 8)
            continue;
        const std::size_t end_of_tag = tag_end.find(closing + 1);
        if (end_of_tag == std::string_view::npos)
            continue;
        const std::size_t close = next_close.find(end_of_tag + 1);
        if (close == std::string_view::npos)
            continue;
        hrefs.push_back({h,
                         {html.substr(address, closing - address),
                          html.substr(end_of_tag + 1, close - end_of_tag - 1)},
                         close + 4});
        h = address;
    }

    // Anchors from left to right, each after the one before it: "<a" and a word's end, its
    // attributes up to the first ">", and of the hrefs among them the last (as a greedy
    // reading of the attributes backs off to it).
    std::vector<HttpsAnchor> anchors;
    auto anchor_tag_end = next_of(">");
    for (std::size_t p = html.find('<'); p != std::string_view::npos; p = html.find('<', p + 1)) {
        if (!ascii_at(html, p + 1, "a") || !word_ends_at(html, p + 2))
            continue;
        const std::size_t limit = anchor_tag_end.find(p + 2);
        if (limit == std::string_view::npos)
            break;
        auto after =
            std::lower_bound(hrefs.begin(), hrefs.end(), limit,
                             [](const HrefEnd& href, std::size_t at) { return href.at < at; });
        if (after == hrefs.begin() || std::prev(after)->at < p + 2)
            continue;
        const auto& chosen = *std::prev(after);
        anchors.push_back(chosen.anchor);
        p = chosen.end - 1;
    }
    return anchors;
}

namespace {

std::optional<std::string> find_magic_link(std::string_view subject,
                                           const std::optional<std::string>& html)
{
    if (!html)
        return std::nullopt;
    const std::string lowered_subject = to_lower_unicode(subject);
    bool subject_ok = contains(lowered_subject, "link");
    for (auto phrase : magic_link_phrases)
        subject_ok = subject_ok || contains(lowered_subject, phrase);
    if (!subject_ok)
        return std::nullopt;
    for (const auto& anchor : https_anchors(*html)) {
        std::string address(anchor.address);
        for (std::size_t at = address.find("&amp;"); at != std::string::npos;
             at = address.find("&amp;", at + 1))
            address.replace(at, 5, "&");
        const std::string text = to_lower_unicode(html_to_text(anchor.text));
        bool phrase_ok = false;
        for (auto phrase : magic_link_phrases)
            phrase_ok = phrase_ok || contains(text, phrase);
        const bool has_space = !all_chars(address, [](char32_t cp) { return !is_white_space(cp); });
        if (phrase_ok && !has_space)
            return address;
    }
    return std::nullopt;
}

bool is_line_break(char32_t cp)
{
    return cp == 0x0A || cp == 0x0B || cp == 0x0C || cp == 0x0D || cp == 0x85 || cp == 0x2028 ||
           cp == 0x2029;
}

std::string make_snippet(std::string_view body_text)
{
    constexpr std::size_t min_sentence_chars = 21;
    constexpr std::size_t max_snippet_chars = 200;
    std::optional<std::string> chosen;
    std::optional<std::string> fallback;
    for (const auto& paragraph : split_into_paragraphs(body_text)) {
        const std::string stripped = strip_links_and_placeholders(paragraph);
        const std::string_view trimmed = trim_white_space(stripped);
        if (all_chars(trimmed, [](char32_t cp) { return !unicode::is_alphanumeric(cp); }))
            continue;
        if (unicode::char_count(trimmed) >= min_sentence_chars && trimmed.back() != ',') {
            chosen = std::string(trimmed);
            break;
        }
        if (!fallback)
            fallback = std::string(trimmed);
    }
    if (!chosen)
        chosen = std::move(fallback);
    if (!chosen)
        return {};
    std::string joined;
    std::string_view text = *chosen;
    std::size_t piece_start = 0;
    const auto flush = [&](std::size_t piece_end) {
        if (piece_end > piece_start) {
            if (!joined.empty())
                joined.push_back(' ');
            joined.append(text.substr(piece_start, piece_end - piece_start));
        }
    };
    for (std::size_t pos = 0; pos < text.size();) {
        const auto d = unicode::decode_at(text, pos);
        if (is_line_break(d.cp)) {
            flush(pos);
            piece_start = pos + d.len;
        }
        pos += d.len;
    }
    flush(text.size());
    if (unicode::char_count(joined) <= max_snippet_chars)
        return joined;
    std::size_t pos = 0;
    for (std::size_t n = 0; n < max_snippet_chars; ++n)
        pos += unicode::decode_at(joined, pos).len;
    return joined.substr(0, pos) + "\u2026";
}

} // namespace

std::vector<CodeLine> index_code_lines(std::string_view text)
{
    std::vector<CodeLine> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '\n' && text[i] != '\r')
            continue;
        CodeLine line{start, i, i};
        for (std::size_t pos = start; pos < i;) {
            const auto d = unicode::decode_at(text, pos);
            if (!is_white_space(d.cp)) {
                line.firstNonBlank = pos;
                break;
            }
            pos += d.len;
        }
        lines.push_back(line);
        start = i + 1;
    }
    return lines;
}

std::size_t count_digits_at(std::string_view text, std::size_t position)
{
    std::size_t n = 0;
    while (position + n < text.size() && is_ascii_digit(text[position + n]))
        ++n;
    return n;
}

bool digit_group_continues(std::string_view text, std::size_t position)
{
    static constexpr std::string_view joiners = ",-./:";
    return position + 1 < text.size() && joiners.find(text[position]) != std::string_view::npos &&
           is_ascii_digit(text[position + 1]);
}

namespace {

// At most this many characters stand between a lead-in word and its code.
constexpr std::size_t max_lead_in_gap_chars = 35;
// The bytes those characters can take.
constexpr std::size_t max_lead_in_gap_bytes = max_lead_in_gap_chars * 4;

// Whether the text between a lead-in word and a code still ties them: short, on one line, and
// with no sentence ending in between.
bool lead_in_gap_holds(std::string_view gap)
{
    if (gap.size() > max_lead_in_gap_bytes * 2 ||
        unicode::char_count(gap) > max_lead_in_gap_chars || contains(gap, "\n"))
        return false;
    for (std::size_t i = 0; i < gap.size(); ++i) {
        if (gap[i] != '.' && gap[i] != '!' && gap[i] != '?')
            continue;
        if (i + 1 == gap.size() || is_white_space(unicode::decode_at(gap, i + 1).cp))
            return false;
    }
    return true;
}

} // namespace

bool has_code_lead_in(std::string_view text)
{
    const std::string_view tail = last_bytes(text, 256);
    for (const auto& match : lead_in_re().find_all(tail))
        if (lead_in_gap_holds(tail.substr(match.end())))
            return true;
    return false;
}

bool has_code_lead_in_before(const CodeSearchContext& context, std::size_t line_start,
                             std::size_t at)
{
    if (!context.leadInEnds) {
        std::vector<std::size_t> ends;
        for (const auto& match : lead_in_re().find_all(context.text))
            ends.push_back(match.end());
        context.leadInEnds = std::move(ends);
    }
    // The gap of an earlier word holds the gap of a later one, so only the last word before
    // `at` can lead in, and only when it ends within the longest gap.
    const std::size_t earliest =
        std::max(line_start, at > max_lead_in_gap_bytes ? at - max_lead_in_gap_bytes : 0);
    const auto& ends = *context.leadInEnds;
    const auto after = std::upper_bound(ends.begin(), ends.end(), at);
    if (after != ends.begin() && *std::prev(after) >= earliest &&
        lead_in_gap_holds(context.text.substr(*std::prev(after), at - *std::prev(after))))
        return true;
    // A word right against the candidate ("codeſ123456") counts as it does where the text
    // before the candidate is searched alone: there the candidate cannot hide the word's end.
    const std::string_view close = last_bytes(context.text.substr(line_start, at - line_start), 40);
    for (const auto& match : lead_in_re().find_all(close))
        if (match.end() == close.size())
            return true;
    return false;
}

std::optional<int> score_sign_in_code(const CodeCandidate& candidate,
                                      const CodeSearchContext& context)
{
    // The first line that ends at or after the candidate's start holds it.
    const auto holder =
        std::lower_bound(context.lines.begin(), context.lines.end(), candidate.start,
                         [](const CodeLine& line, std::size_t pos) { return line.end < pos; });
    const std::size_t line_index = holder == context.lines.end()
                                       ? context.lines.size() - 1
                                       : static_cast<std::size_t>(holder - context.lines.begin());
    const CodeLine& line = context.lines[line_index];
    const std::string_view before =
        last_bytes(context.text.substr(line.start, candidate.start - line.start), 1024);
    const std::string_view after =
        context.text.substr(candidate.end, line.end > candidate.end ? line.end - candidate.end : 0);
    if (before.size() >= 2 && (before.back() == '-' || before.back() == ' ') &&
        is_ascii_digit(before[before.size() - 2]))
        return std::nullopt;
    if (false_context_before(before))
        return std::nullopt;
    if (street_after_re().is_match(after))
        return std::nullopt;
    if (candidate.end - candidate.start == 5 && state_before(before))
        return std::nullopt;
    if (has_code_lead_in_before(context, line.start, candidate.start))
        return 0;
    if (is_your_code_re().is_match(after))
        return 0;
    if (context.transaction)
        return std::nullopt;
    if (instruction_before(before))
        return 1;
    const bool alone_before = all_chars(before, [](char32_t cp) { return is_white_space(cp); });
    const bool alone_after =
        all_chars(after, [](char32_t cp) { return is_white_space(cp) || is_code_punctuation(cp); });
    if (!alone_before || !alone_after)
        return std::nullopt;
    if (context.strong)
        return 2;
    const auto above = previous_nonblank_line(context, line_index);
    if (above && (has_code_lead_in(*above) || previous_line_re().is_match(*above)))
        return 2;
    return std::nullopt;
}

std::optional<RankedCandidate> first_sign_in_code(std::span<const CodeCandidate> candidates,
                                                  const CodeSearchContext& context)
{
    for (const auto& candidate : candidates)
        if (auto rank = score_sign_in_code(candidate, context))
            return RankedCandidate{candidate, *rank};
    return std::nullopt;
}

std::optional<RankedCandidate> best_sign_in_code(std::span<const CodeCandidate> remaining,
                                                 const CodeSearchContext& context,
                                                 std::optional<RankedCandidate> best)
{
    for (const auto& candidate : remaining) {
        if (best && best->rank == 0)
            break;
        const auto rank = score_sign_in_code(candidate, context);
        if (rank && (!best || *rank < best->rank))
            best = RankedCandidate{candidate, *rank};
    }
    return best;
}

std::string write_sign_in_code_json(const SignInCode& code)
{
    json::OutJson out;
    out["code"] = code.code;
    out["expiresAt"] = json::optional_value(code.expiresAt);
    return json::dump_compact(out);
}

std::optional<SignInCode> read_sign_in_code_json(std::string_view text)
{
    const auto read = [](const json::InJson& value) -> std::optional<SignInCode> {
        const json::InJson* code = nullptr;
        const json::InJson* expires = nullptr;
        if (value.is_object()) {
            const auto c = value.find("code");
            const auto e = value.find("expiresAt");
            code = c != value.end() ? &*c : nullptr;
            expires = e != value.end() ? &*e : nullptr;
        } else if (value.is_array() && !value.empty()) {
            code = &value[0];
            expires = value.size() > 1 ? &value[1] : nullptr;
        }
        if (code == nullptr || !code->is_string())
            return std::nullopt;
        SignInCode result{code->get<std::string>(), std::nullopt};
        if (expires != nullptr && !expires->is_null()) {
            if (!expires->is_number_integer())
                return std::nullopt;
            const std::int64_t ms =
                expires->is_number_unsigned()
                    ? (expires->get<std::uint64_t>() > static_cast<std::uint64_t>(max_instant_ms)
                           ? std::numeric_limits<std::int64_t>::max()
                           : expires->get<std::int64_t>())
                    : expires->get<std::int64_t>();
            if (in_supported_range(ms))
                result.expiresAt = ms;
        }
        return result;
    };
    auto result = json::read_payload(text, read);
    if (!result)
        return std::nullopt;
    return *result;
}

std::optional<SignInCode> latest_sign_in_code(std::span<const std::optional<std::string>> codes)
{
    for (auto it = codes.rbegin(); it != codes.rend(); ++it)
        if (*it)
            if (auto code = read_sign_in_code_json(**it))
                return code;
    return std::nullopt;
}

std::expected<PreparedBody, BodyPreparationError>
prepare_message_body(std::string_view subject, std::int64_t date_ms, const FetchedBody& body)
{
    PreparedBody prepared;
    if (body.text)
        prepared.bodyText = *body.text;
    else if (body.html)
        prepared.bodyText = html_to_text(*body.html);
    if (!in_supported_range(date_ms))
        return std::unexpected(BodyPreparationError{BodyPreparationError::Kind::Date,
                                                    "date " + std::to_string(date_ms) +
                                                        ": outside the years -9999 to 9999"});
    prepared.snippet = make_snippet(prepared.bodyText);
    // The code and the link are extras: a body whose extras cannot be worked out is still
    // kept, without them. Those of a mail that a reply quotes are the old mail's.
    try {
        const auto own_html = uncited_html(body.html);
        std::string searched(subject);
        searched.push_back('\n');
        searched += strip_footer_lines(code_search_text(prepared.bodyText, body, own_html));
        const std::string lowered = to_lower_unicode(searched);
        if (auto code = find_code(searched, lowered, date_ms))
            prepared.signInCode = write_sign_in_code_json(*code);
        prepared.magicLink = find_magic_link(subject, own_html ? own_html : body.html);
    } catch (const std::exception&) {
        prepared.signInCode.reset();
        prepared.magicLink.reset();
    }
    return prepared;
}

} // namespace wh::core
