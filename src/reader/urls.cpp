/*
 * Turns plain message text into reader HTML with links, and decides which addresses count as
 * links. linkify_text drives the text path: find_link_candidates proposes byte ranges,
 * linkify_text turns some of them into addresses, strip_tracking_parameters shortens those, and
 * append_escaped writes both the anchors and the text between them. safe_link_target is the
 * stricter path for a link about to be opened, and runs the same stripping before clean_link
 * parses and re-encodes the result. The functions share no mutable state, only the two constant
 * name tables, so order matters inside each function but not between calls.
 */
#include "reader/urls.hpp"

#include "core/records.hpp"
#include "core/unicode.hpp"
#include "core/url.hpp"

#include <algorithm>
#include <array>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace wh::reader {

namespace {

using core::unicode::ascii_lower;
using core::unicode::decode_at;
using core::unicode::hex_digit_value;

bool is_ascii_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}
bool is_ascii_alnum(char c)
{
    return is_ascii_alpha(c) || is_ascii_digit(c);
}

// Names are compared whole and in lower case, so a new entry must be lower case. The array size
// must match the number of entries: a larger one would leave empty names at the end, and a
// parameter with an empty name would then count as tracking.
constexpr std::array<std::string_view, 19> tracking_names = {
    "fbclid",           "gclid",       "dclid",      "yclid",      "msclkid",
    "igshid",           "mc_cid",      "mc_eid",     "_hsenc",     "_hsmi",
    "mkt_tok",          "oly_anon_id", "oly_enc_id", "vero_id",    "vero_conv",
    "ck_subscriber_id", "s_cid",       "trk",        "trkcampaign"};

// Compared with the text after a host's last dot, in lower case. Here too the size must equal the
// number of entries, or an empty one would accept a host that ends in a dot.
constexpr std::array<std::string_view, 74> known_tlds = {
    "com",  "net",  "org",   "edu",   "gov",  "mil",  "int",    "info",  "biz",  "io",    "co",
    "ai",   "app",  "dev",   "me",    "tv",   "xyz",  "online", "site",  "shop", "store", "tech",
    "blog", "news", "email", "cloud", "page", "link", "live",   "media", "uk",   "de",    "fr",
    "es",   "it",   "nl",    "be",    "ch",   "at",   "se",     "no",    "dk",   "fi",    "ie",
    "pt",   "pl",   "cz",    "gr",    "hu",   "ro",   "ru",     "ua",    "tr",   "il",    "in",
    "jp",   "cn",   "hk",    "tw",    "kr",   "sg",   "my",     "au",    "nz",   "ca",    "us",
    "mx",   "br",   "ar",    "cl",    "za",   "ng",   "ke",     "eu"};

// Any ASCII or Unicode white space, or a control character.
bool has_space_or_control(std::string_view text)
{
    // Whole characters are decoded because continuation bytes can have the values 0x80 to 0x9f,
    // which would look like control characters if the bytes were tested singly.
    for (std::size_t i = 0; i < text.size();) {
        auto d = decode_at(text, i);
        if (d.cp < 0x20 || (d.cp >= 0x7f && d.cp < 0xa0) || core::is_white_space(d.cp))
            return true;
        i += d.len;
    }
    return false;
}

// "+" as a space and "%XX" escapes decoded, leniently (a broken escape stays as written).
std::string decode_query_name(std::string_view name)
{
    // Works on bytes, so an escaped multi-byte character comes back together from its separate
    // escapes. "utm%5Fid" becomes "utm_id", while "50%" and "%G1" stay as written.
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < name.size() && hex_digit_value(name[i + 1]) >= 0 &&
                   hex_digit_value(name[i + 2]) >= 0) {
            out +=
                static_cast<char>(hex_digit_value(name[i + 1]) * 16 + hex_digit_value(name[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The first byte at or after `from` that escaping may change ('"', '&', '<', '>', or 0xC2,
// which starts a no-break space), or the text's size. Mail is mostly prose, so the bytes are
// tested sixteen at a time where the machine allows.
std::size_t next_to_escape(std::string_view text, std::size_t from)
{
    const char* data = text.data();
    const std::size_t size = text.size();
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i amp = _mm_set1_epi8('&');
    const __m128i lt = _mm_set1_epi8('<');
    const __m128i gt = _mm_set1_epi8('>');
    const __m128i lead = _mm_set1_epi8('\xC2');
    // Whole blocks only, so a load never reads past the text: of 40 bytes, two blocks are tested
    // here and the last 8 by the loop below.
    for (; i + 16 <= size; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i hits = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, amp)),
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, lt), _mm_cmpeq_epi8(bytes, gt)),
                         _mm_cmpeq_epi8(bytes, lead)));
        // Bit n of the mask stands for byte n of the block, so the lowest set bit is the earliest
        // hit. A mask of 0b101000 gives i + 3.
        if (const int mask = _mm_movemask_epi8(hits))
            return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
#endif
    // Handles the tail, or the whole text where SSE2 is absent. It must test the same five bytes
    // as the block loop, or the result would depend on a character's position.
    for (; i < size; ++i) {
        const char c = data[i];
        if (c == '"' || c == '&' || c == '<' || c == '>' || c == '\xC2')
            return i;
    }
    return size;
}

// The kind selects how linkify_text builds the address: an email gets "mailto:" put before it,
// while web also covers a written-out "mailto:" link, which already has its scheme.
enum class CandidateKind { web, email };
// A half-open range [start, end) of byte offsets into the searched text, not into the HTML made
// from it.
struct Candidate {
    std::size_t start;
    std::size_t end;
    CandidateKind kind;
};

// Takes an unsigned char so that bytes of non-ASCII characters compare as 0x80 and above; as a
// signed char they would be negative and fail the test.
bool is_email_local_char(unsigned char c)
{
    if (c >= 0x80 || is_ascii_alnum(static_cast<char>(c)))
        return true;
    return std::string_view(".!#$%&'*+/=?^_`{|}~-").find(static_cast<char>(c)) !=
           std::string_view::npos;
}

bool is_domain_char(unsigned char c)
{
    return c >= 0x80 || is_ascii_alnum(static_cast<char>(c)) || c == '-' || c == '.';
}

bool is_plausible_email(std::string_view token)
{
    auto at = token.find('@');
    if (at == 0 || at == std::string_view::npos ||
        token.find('@', at + 1) != std::string_view::npos)
        return false;
    auto local = token.substr(0, at);
    auto domain = token.substr(at + 1);
    if (domain.empty() || domain.find('.') == std::string_view::npos || domain.front() == '.' ||
        domain.back() == '.' || domain.front() == '-' ||
        domain.find("..") != std::string_view::npos)
        return false;
    return std::all_of(local.begin(), local.end(), [](char c) { return is_email_local_char(c); }) &&
           std::all_of(domain.begin(), domain.end(), [](char c) { return is_domain_char(c); });
}

// The address of a mailto: link, before any "?subject=..." that follows it.
std::string_view recipient_of_mailto(std::string_view token)
{
    // Skips the 7 characters of "mailto:". The caller must have found that scheme first, since a
    // shorter token would make substr throw.
    auto recipient = token.substr(7);
    return recipient.substr(0, recipient.find('?'));
}

// Ends a candidate early at trailing punctuation and at closing brackets without a partner.
// The brackets are counted once and the counts follow the end as it moves back, so a word of
// a million closing brackets is read once, not once per bracket.
std::size_t trim_candidate_end(std::string_view text, std::size_t start, std::size_t end)
{
    constexpr std::string_view brackets = "()[]{}";
    // count[k] belongs to brackets[k]. Openers sit at even positions and their closers one place
    // later, so k % 2 == 1 means a closer and k - 1 is its partner.
    std::array<std::size_t, 6> count{};
    for (std::size_t i = start; i < end; ++i)
        if (auto k = brackets.find(text[i]); k != std::string_view::npos)
            ++count[k];
    while (end > start) {
        char c = text[end - 1];
        if (c == '.' || c == ',' || c == ':' || c == ';' || c == '!' || c == '?' || c == '\'' ||
            c == '"' || c == '*') {
            --end;
            continue;
        }
        auto k = brackets.find(c);
        // A closer goes only while closers outnumber openers. In "a.de/x_(y))" the counts are 1
        // and 2, so one ')' is dropped; then they are equal and the other stays as part of the
        // address.
        if (k != std::string_view::npos && k % 2 == 1 && count[k - 1] < count[k]) {
            --count[k];
            --end;
            continue;
        }
        break;
    }
    return end;
}

// Web and e-mail addresses in plain text, with their byte offsets.
std::vector<Candidate> find_link_candidates(std::string_view text)
{
    std::vector<Candidate> found;
    // The ASCII part of this test is repeated in separator_at for speed, so a change to the set of
    // separators has to be made in both.
    auto is_separator = [](char32_t cp) {
        return cp <= 0x20 || cp == '<' || cp == '>' || cp == '"' || cp == 0x7f ||
               core::is_white_space(cp);
    };
    // The length of the separator at `at`, or 0 where a token goes on; ASCII, nearly all of
    // it, without decoding.
    auto separator_at = [&](std::size_t at) -> std::size_t {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80)
            return c <= 0x20 || c == '<' || c == '>' || c == '"' || c == 0x7f ? 1 : 0;
        auto d = decode_at(text, at);
        return is_separator(d.cp) ? d.len : 0;
    };
    auto token_length_at = [&](std::size_t at) -> std::size_t {
        const auto c = static_cast<unsigned char>(text[at]);
        return c < 0x80 ? 1 : decode_at(text, at).len;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        if (auto length = separator_at(i)) {
            i += length;
            continue;
        }
        std::size_t start = i;
        // Steps by whole characters, so that neither end of a token falls inside a multi-byte one.
        while (i < text.size() && separator_at(i) == 0)
            i += token_length_at(i);
        std::size_t end = i;
        auto opens = [](char c) {
            return c == '(' || c == '[' || c == '{' || c == '\'' || c == '`' || c == '*';
        };
        // Opening marks go before the brackets are counted. In "(example.com)" the '(' is then
        // outside the range, which leaves the ')' without a partner and lets trim_candidate_end
        // remove it.
        while (start < end && opens(text[start]))
            ++start;
        end = trim_candidate_end(text, start, end);
        if (start >= end)
            continue;
        auto token = text.substr(start, end - start);
        // Every kind of address below holds one of these; most words hold none.
        if (std::none_of(token.begin(), token.end(),
                         [](char c) { return c == '.' || c == '@' || c == ':'; }))
            continue;
        auto scheme = url_scheme(token);
        if (scheme && token.size() > scheme->size() + 3 &&
            token.substr(scheme->size(), 3) == "://") {
            found.push_back({start, end, CandidateKind::web});
        } else if (scheme == "mailto" && is_plausible_email(recipient_of_mailto(token))) {
            found.push_back({start, end, CandidateKind::web});
        } else if (token.find('@') != std::string_view::npos) {
            // An address may follow other text in the token ("mail:anna@example.com").
            auto at = token.find('@');
            std::size_t local_start = at;
            while (local_start > 0 && is_email_local_char(token[local_start - 1]))
                --local_start;
            while (local_start < at && token[local_start] == '.')
                ++local_start;
            auto email = token.substr(local_start);
            if (is_plausible_email(email))
                found.push_back({start + local_start, end, CandidateKind::email});
        } else if (token.find('.') != std::string_view::npos && is_ascii_alnum(token[0])) {
            // Deliberately loose: "notes.txt" gets this far too, and linkify_text drops it because
            // "txt" is not among the known endings.
            found.push_back({start, end, CandidateKind::web});
        }
    }
    return found;
}

// The address goes into a quoted attribute and the text into element content. Both pass through
// append_escaped, because a raw '"' or '<' from the message would end the attribute or open a tag.
void append_anchor(std::string& out, std::string_view address, std::string_view text)
{
    out += "<a href=\"";
    append_escaped(out, address);
    out += "\" target=\"_blank\" rel=\"noopener noreferrer\" referrerpolicy=\"no-referrer\">";
    append_escaped(out, text);
    out += "</a>";
}

} // namespace

ReaderOptions default_reader_options()
{
    return {};
}

void append_escaped(std::string& out, std::string_view text)
{
    // Unchanged characters are copied in runs, not singly. For "a<b" the hit at 1 writes "a" and
    // "&lt;" and sets plain to 2, and the last append writes "b".
    std::size_t plain = 0; // start of the characters not yet written
    for (std::size_t i = next_to_escape(text, 0); i < text.size();
         i = next_to_escape(text, i + 1)) {
        const char* entity = nullptr;
        std::size_t length = 1;
        switch (text[i]) {
        case '"':
            entity = "&quot;";
            break;
        case '&':
            entity = "&amp;";
            break;
        case '<':
            entity = "&lt;";
            break;
        case '>':
            entity = "&gt;";
            break;
        default: // 0xC2, the lead byte of a no-break space
            if (i + 1 < text.size() && text[i + 1] == '\xA0') {
                entity = "&nbsp;";
                length = 2;
            }
            break;
        }
        if (!entity)
            continue;
        out.append(text, plain, i - plain);
        out += entity;
        // Moves onto the last byte replaced, so that plain and the next search begin after it. For
        // a no-break space that skips the A0 byte as well.
        i += length - 1;
        plain = i + 1;
    }
    out.append(text, plain);
}

std::string escape_for_html(std::string_view text)
{
    std::string out;
    // Room for an eighth more than the input, 900 bytes for 800, to spare most texts a
    // reallocation; a text with more entities still grows the string.
    out.reserve(text.size() + text.size() / 8);
    append_escaped(out, text);
    return out;
}

std::optional<std::string> url_scheme(std::string_view text)
{
    // Judges the form only, so a host with a port passes too: "example.com:8080" yields
    // "example.com". Callers have to allow for that, as linkify_text does.
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(text[0]))
        return std::nullopt;
    for (std::size_t i = 1; i < colon; ++i) {
        char c = text[i];
        if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    }
    return ascii_lower(text.substr(0, colon));
}

bool looks_like_web_address(std::string_view text)
{
    // Cuts at the path, query, fragment or port, so dots after the host don't count:
    // "readme/file.com" has the host "readme" and is refused.
    auto host = ascii_lower(text.substr(0, text.find_first_of("/?#:")));
    if (host.starts_with("www."))
        return true;
    auto dot = host.rfind('.');
    if (dot == std::string::npos)
        return false;
    auto last = std::string_view(host).substr(dot + 1);
    return std::find(known_tlds.begin(), known_tlds.end(), last) != known_tlds.end();
}

bool is_tracking_parameter(std::string_view name)
{
    // The comparison is case-sensitive, so callers lower the name first. Any name beginning with
    // "utm_" matches, without needing a table entry.
    return name.starts_with("utm_") ||
           std::find(tracking_names.begin(), tracking_names.end(), name) != tracking_names.end();
}

std::optional<StrippedLink> strip_tracking_parameters(std::string_view address)
{
    std::string_view fragment;
    // The fragment is set aside first, so a '?' inside it is not taken for the start of a query.
    // It is put back unchanged at the end.
    if (auto hash = address.find('#'); hash != std::string_view::npos) {
        fragment = address.substr(hash);
        address = address.substr(0, hash);
    }
    auto q = address.find('?');
    if (q == std::string_view::npos)
        return std::nullopt;
    StrippedLink result;
    std::vector<std::string_view> kept;
    for (auto piece : core::unicode::split_view(address.substr(q + 1), '&')) {
        if (piece.empty())
            continue;
        // Only the name is decoded and lowered, and only for the comparison: "UTM%5Fsource=x" is
        // recognised, while pieces that are kept go back exactly as written.
        auto name = ascii_lower(decode_query_name(piece.substr(0, piece.find('='))));
        if (is_tracking_parameter(name))
            result.removed.push_back(std::move(name));
        else
            kept.push_back(piece);
    }
    if (result.removed.empty())
        return std::nullopt;
    result.address = std::string(address.substr(0, q));
    for (std::size_t i = 0; i < kept.size(); ++i) {
        result.address += i == 0 ? '?' : '&';
        result.address += kept[i];
    }
    result.address += fragment;
    return result;
}

std::optional<std::string> clean_link(std::string_view link)
{
    link = core::trim_white_space(link);
    // White space at the ends was trimmed above and is forgiven; inside the link it refuses the
    // link before the parser can drop or encode it.
    if (has_space_or_control(link))
        return std::nullopt;
    auto url = core::parse_url(link);
    if (!url)
        return std::nullopt;
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Escapes what the parser's output may still hold raw. '%' is not in the set, so existing
    // escapes are not encoded twice, and '[' and ']' stay because an IPv6 host needs them.
    for (unsigned char c : url->href()) {
        if (c >= 0x80 ||
            std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (has_space_or_control(out))
        return std::nullopt;
    return out;
}

std::optional<std::string> safe_link_target(std::string_view link)
{
    link = core::trim_white_space(link);
    auto scheme = url_scheme(link);
    if (!scheme)
        return std::nullopt;
    // The "//" is required in the link as written, so "http:example.com" is refused here even if a
    // parser would repair it.
    bool web = (*scheme == "http" || *scheme == "https") &&
               link.substr(scheme->size() + 1).starts_with("//");
    if (!web && *scheme != "tel" && *scheme != "mailto")
        return std::nullopt;
    auto stripped = strip_tracking_parameters(link);
    // The stripped address is only viewed here, so stripped has to outlive the call. Without a
    // tracking parameter the trimmed link itself is used.
    auto cleaned = clean_link(stripped ? std::string_view(stripped->address) : link);
    if (!cleaned)
        return std::nullopt;
    // Parses the cleaned text again, so that the scheme and host tests below apply to the very
    // string returned, not to the one passed in.
    auto url = core::parse_url(*cleaned);
    if (!url)
        return std::nullopt;
    if (url->scheme == "tel" || url->scheme == "mailto")
        return cleaned;
    if ((url->scheme == "http" || url->scheme == "https") && !url->host.empty())
        return cleaned;
    return std::nullopt;
}

bool may_hold_address(std::string_view text)
{
    return text.find('.') != std::string_view::npos || text.find('@') != std::string_view::npos;
}

LinkifiedText linkify_text(std::string_view text, std::size_t most_links)
{
    LinkifiedText result;
    // The shortcut gives the same HTML as the full path would with no links, without building a
    // list of candidates.
    if (most_links == 0 || !may_hold_address(text)) {
        result.html = escape_for_html(text);
        return result;
    }
    // End of the text already written out. Candidates come in ascending order without overlap, so
    // each round writes the gap before its link and then the link.
    std::size_t written = 0;
    for (const auto& c : find_link_candidates(text)) {
        // Later candidates are left to the final append, which escapes them as ordinary text.
        if (result.links.size() == most_links)
            break;
        auto token = text.substr(c.start, c.end - c.start);
        std::optional<std::string> address;
        if (c.kind == CandidateKind::email) {
            // The whole text is the address: "?", "#" and "%" are legal in its local part
            // but would start a query ("a?cc=x@y.org" adding a Cc) or a fragment in the link.
            address = "mailto:";
            for (char ch : token) {
                if (ch == '?')
                    *address += "%3F";
                else if (ch == '#')
                    *address += "%23";
                else if (ch == '%')
                    *address += "%25";
                else
                    *address += ch;
            }
        } else if (auto scheme = url_scheme(token); !scheme) {
            if (looks_like_web_address(token))
                address = "https://" + std::string(token);
        } else if (*scheme == "mailto" || ((*scheme == "http" || *scheme == "https") &&
                                           token.find("://") != std::string_view::npos)) {
            address = std::string(token);
        } else if (token.find("://") == std::string_view::npos && looks_like_web_address(token)) {
            address = "https://" + std::string(token);
        }
        if (!address)
            continue;
        FoundLink link{std::move(*address), {}, c.start, c.end};
        // For an e-mail address this finds no query, since its '?' was escaped above. The visible
        // text keeps the address as the sender wrote it; only the target is shortened.
        if (auto stripped = strip_tracking_parameters(link.address)) {
            link.address = std::move(stripped->address);
            link.removed = std::move(stripped->removed);
        }
        append_escaped(result.html, text.substr(written, c.start - written));
        append_anchor(result.html, link.address, token);
        written = c.end;
        result.links.push_back(std::move(link));
    }
    append_escaped(result.html, text.substr(written));
    return result;
}

std::string proxy_address(std::string_view prefix, std::string_view remote)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out(prefix);
    for (unsigned char c : remote) {
        if (is_ascii_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string reader_security_policy(const ReaderOptions& options)
{
    // The fallback when remote pictures are off or the prefix can't be used: only pictures
    // embedded in the document load.
    std::string sources = "data:";
    if (options.load_remote_images) {
        const auto& prefix = options.image_proxy_prefix;
        if (auto scheme = url_scheme(prefix)) {
            auto after = std::string_view(prefix).substr(scheme->size() + 1);
            if (*scheme == "http" || *scheme == "https") {
                if (after.starts_with("//")) {
                    auto host = after.substr(2, after.substr(2).find_first_of("/?#"));
                    // The host is copied into the policy text, where a space or ';' would begin a
                    // new source or directive. A prefix with any other character, such as '@',
                    // leaves "data:" alone.
                    bool ok = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
                        return is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '[' ||
                               c == ']';
                    });
                    if (ok)
                        sources = "data: " + *scheme + "://" + std::string(host);
                }
            } else {
                // Other schemes are allowed by name alone: the default prefix gives "data:
                // wh-img:".
                sources = "data: " + *scheme + ":";
            }
        }
    }
    return "default-src 'none'; img-src " + sources +
           "; style-src 'unsafe-inline'; font-src data:; base-uri 'none'; form-action 'none'";
}

} // namespace wh::reader
