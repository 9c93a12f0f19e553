/*
 * Turns an absolute URL into normalised, percent-encoded parts and joins them again. parse_url
 * cleans the input, reads the scheme, cuts off fragment and query, and then splits the rest into
 * user information, host, port and path. parse_host picks between IPv6, IPv4, domain and opaque
 * hosts, while parse_path resolves dot segments. Whether the scheme is special changes separators,
 * host rules and encoding, so it is settled before those steps. A refusal at any depth travels up
 * as an empty optional, never as a half-filled Url. href joins the stored parts without encoding
 * them, so they must already be encoded.
 */
#include "core/url.hpp"

#include "core/unicode.hpp"

#include <cstdlib>
#include <idn2.h>
#include <vector>

namespace wh::core {

namespace {

using unicode::hex_digit_value;

// Compared byte for byte, so a scheme must be lower case before it is looked up; parse_url sees to
// that.
constexpr std::string_view special_schemes[] = {"ftp", "file", "http", "https", "ws", "wss"};

bool is_special_scheme(std::string_view scheme)
{
    for (auto s : special_schemes)
        if (s == scheme)
            return true;
    return false;
}

bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// Says whether a byte must be written as %XX in a given part of the URL. The sets build on each
// other: userinfo includes path, and path includes query. '%' is in none of them, so escapes
// already in the input are not encoded twice.
bool in_set(unsigned char c, EncodeSet set)
{
    if (c < 0x20 || c > 0x7e)
        return true;
    switch (set) {
    case EncodeSet::c0:
        return false;
    case EncodeSet::fragment:
        return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
        return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
        return in_set(c, EncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' ||
               c == '}';
    case EncodeSet::userinfo:
        return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' ||
               c == '@' || c == '[' || c == '\\' || c == ']' || c == '|';
    }
    return true;
}

// Works on bytes, so "é" becomes "%C3%A9". It appends to `out` and leaves what is already there.
void append_encoded(std::string& out, std::string_view text, EncodeSet set)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if (in_set(c, set)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

std::string percent_decode_bytes(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' without two hex digits after it stays as it is: "%41" becomes "A", while "%4" and
        // "%zz" are unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_digit_value(text[i + 1]);
            int lo = hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// --- IPv4 ------------------------------------------------------------------------------------

std::optional<std::uint64_t> parse_ipv4_number(std::string_view part)
{
    // An empty part is refused, yet a bare "0x" counts as 0 because the prefix has been taken off
    // by then. A leading 0 means octal, so "010" is 8 and "08" is refused, while a lone "0" is
    // decimal.
    if (part.empty())
        return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    if (part.empty())
        return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        int d = hex_digit_value(c);
        if (d < 0 || d >= radix)
            return std::nullopt;
        // The cap keeps a long run of digits from wrapping round to a small number. It lies above
        // every limit parse_ipv4 checks, so a capped part is still refused there.
        value = value * radix + d;
        if (value > 0xffffffffffULL)
            value = 0xffffffffffULL; // saturate: already out of range
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view text)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return parts;
}

// Decides by the last label alone whether the host has to be an IPv4 address; one trailing dot is
// ignored. "a.5" therefore counts as a number and is then refused by parse_ipv4, instead of
// passing as a domain.
bool ends_in_a_number(std::string_view host)
{
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last)
            digits = digits && is_digit(c);
        if (digits)
            return true;
    }
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
           parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host)
{
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = parse_ipv4_number(p);
        if (!n)
            return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return std::nullopt;
    std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit)
        return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

// --- IPv6 ------------------------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in)
{
    // `piece` is the next slot to fill and `compress` the slot just after the "::", or -1 when
    // there was none. Slots start at zero, so skipped ones need no writing.
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    // Reads past the end give '\0', which is neither a digit, a colon nor a dot, so the lookahead
    // below needs no bounds checks of its own.
    auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
    if (at(p) == ':') {
        if (at(p + 1) != ':')
            return std::nullopt;
        p += 2;
        // Moving on by one slot makes "::" stand for at least one zero piece.
        compress = ++piece;
    }
    while (p < in.size()) {
        if (piece == 8)
            return std::nullopt;
        if (at(p) == ':') {
            // A second "::" would leave open how many zeros each one stands for.
            if (compress != -1)
                return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && hex_digit_value(at(p)) >= 0) {
            value = value * 16 + hex_digit_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0)
                return std::nullopt;
            // The digits just read as hex belong to a dotted IPv4 tail, so the parser goes back
            // and reads them again as decimal.
            p -= length;
            // The IPv4 tail takes two slots, so it can start at slot 6 at the latest.
            if (piece > 6)
                return std::nullopt;
            int numbers_seen = 0;
            while (p < in.size()) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (!is_digit(at(p)))
                    return std::nullopt;
                while (is_digit(at(p))) {
                    int n = at(p) - '0';
                    // -1 means no digit has been read yet. A number that starts with 0 may have no
                    // further digit, so "0" passes and "01" is refused.
                    if (ipv4_piece == -1)
                        ipv4_piece = n;
                    else if (ipv4_piece == 0)
                        return std::nullopt;
                    else
                        ipv4_piece = ipv4_piece * 10 + n;
                    if (ipv4_piece > 255)
                        return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece;
            }
            if (numbers_seen != 4)
                return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon at the end is refused. In "1::" the second colon is still ahead here,
            // so it passes and is handled at the top of the loop.
            if (p >= in.size())
                return std::nullopt;
        } else if (p < in.size()) {
            // This also catches a fifth hex digit, as in "12345", because the digit loop stops
            // after four.
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress != -1) {
        // The pieces read after "::" move to the end of the address, last one first. For "::1" the
        // 1 sits in slot 1 with compress 1 and piece 2, so one swap takes it to slot 7 and leaves
        // zeros before it.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

// Writes lower-case hex without leading zeros, in brackets, with the longest run of zeros
// shortened to "::".
std::string serialise_ipv6(const std::array<std::uint16_t, 8>& a)
{
    int best = -1, best_len = 1;
    // Starting at length 1 means a lone zero piece is written as "0". Of two equally long runs the
    // first wins, because a later one must be strictly longer.
    for (int i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[j] == 0)
            ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0)
            continue;
        ignore0 = false;
        if (i == best) {
            // Inside the address the piece before has already written one colon, so one more
            // completes the "::"; at the start both are needed.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string piece;
        unsigned v = a[i];
        do {
            piece.insert(piece.begin(), hex[v & 15]);
            v >>= 4;
        } while (v != 0);
        out += piece;
        if (i != 7)
            out += ':';
    }
    out += ']';
    return out;
}

// --- Hosts -----------------------------------------------------------------------------------

bool is_forbidden_host_char(unsigned char c)
{
    switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return false;
    }
}

// '%' is refused because parse_host checks after decoding: one that is still there was a broken or
// doubly encoded escape.
bool is_forbidden_domain_char(unsigned char c)
{
    return is_forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7f;
}

// Gives the lower-case ASCII form of a domain name, or nothing when it is not valid UTF-8 or
// libidn2 refuses it both ways. It does not look for forbidden characters; parse_host does that on
// the result.
std::optional<std::string> domain_to_ascii(std::string_view domain)
{
    bool ascii = true;
    for (unsigned char c : domain)
        ascii = ascii && c < 0x80;
    std::string lowered;
    lowered.reserve(domain.size());
    for (char c : domain)
        lowered += lower(c);
    // Plain ASCII names skip libidn2 and its label rules. A name containing "xn--" still goes
    // through it, so encoded labels are checked.
    if (ascii && lowered.find("xn--") == std::string::npos)
        return lowered;
    if (!unicode::is_valid_utf8(domain))
        return std::nullopt;
    char* out = nullptr;
    std::string input(domain);
    int rc = idn2_to_ascii_8z(input.c_str(), &out, IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) {
        // Labels IDNA2008 refuses but browsers take (symbols, some scripts) fall back to
        // the transitional mapping, as the URL rules' UTS 46 processing allows.
        rc = idn2_to_ascii_8z(input.c_str(), &out, IDN2_TRANSITIONAL);
    }
    if (rc != IDN2_OK || out == nullptr)
        return std::nullopt;
    std::string result(out);
    // libidn2 allocated the buffer, so its own function frees it, after the copy has been made.
    idn2_free(out);
    for (auto& c : result)
        c = lower(c);
    return result;
}

struct Host {
    UrlHostKind kind = UrlHostKind::empty;
    std::string text;
    std::array<std::uint8_t, 4> v4{};
    std::array<std::uint16_t, 8> v6{};
};

// Brackets mean IPv6 under any scheme. Otherwise a host of a non-special scheme stays opaque,
// without decoding or lower-casing, while one of a special scheme becomes an IPv4 address or a
// domain.
std::optional<Host> parse_host(std::string_view input, bool special)
{
    Host host;
    if (!input.empty() && input.front() == '[') {
        // A lone "[" is refused here too, as its last byte is not ']', so the length minus 2 below
        // cannot wrap.
        if (input.back() != ']')
            return std::nullopt;
        auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
        if (!v6)
            return std::nullopt;
        host.kind = UrlHostKind::ipv6;
        host.v6 = *v6;
        host.text = serialise_ipv6(*v6);
        return host;
    }
    if (!special) {
        for (unsigned char c : input)
            if (is_forbidden_host_char(c))
                return std::nullopt;
        host.kind = input.empty() ? UrlHostKind::empty : UrlHostKind::opaque;
        append_encoded(host.text, input, EncodeSet::c0);
        return host;
    }
    // Decoding comes before the checks, so an escaped separator cannot slip into a domain: "a%2Fb"
    // becomes "a/b" and is refused, while "ex%41mple" becomes "example".
    auto decoded = percent_decode_bytes(input);
    auto ascii = domain_to_ascii(decoded);
    if (!ascii || ascii->empty())
        return std::nullopt;
    for (unsigned char c : *ascii)
        if (is_forbidden_domain_char(c))
            return std::nullopt;
    if (ends_in_a_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4)
            return std::nullopt;
        host.kind = UrlHostKind::ipv4;
        for (int i = 0; i < 4; ++i)
            host.v4[i] = static_cast<std::uint8_t>(*v4 >> (24 - 8 * i));
        host.text = std::to_string(host.v4[0]) + "." + std::to_string(host.v4[1]) + "." +
                    std::to_string(host.v4[2]) + "." + std::to_string(host.v4[3]);
        return host;
    }
    host.kind = UrlHostKind::domain;
    host.text = std::move(*ascii);
    return host;
}

// --- Paths -----------------------------------------------------------------------------------

bool is_single_dot(std::string_view s)
{
    return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && lower(s[2]) == 'e');
}

// Escaped dots count as dots, in either letter case and in any mix, so "%2E." also goes up one
// level.
bool is_double_dot(std::string_view s)
{
    auto lowered = unicode::ascii_lower(s);
    return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

bool is_windows_drive_letter(std::string_view s, bool normalised_only)
{
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalised_only && s[1] == '|'));
}

// Parses a hierarchical path (the part before '?' or '#'), segment by segment.
std::string parse_path(std::string_view input, bool special, bool file)
{
    std::vector<std::string> segments;
    auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
    std::size_t p = 0;
    if (!input.empty() && is_sep(input[0]))
        p = 1;
    for (;;) {
        std::size_t end = p;
        while (end < input.size() && !is_sep(input[end]))
            ++end;
        auto segment = input.substr(p, end - p);
        bool last = end >= input.size();
        if (is_double_dot(segment)) {
            // Going up at the root does nothing, and a file path never loses its drive: "/C:/.."
            // gives "/C:/".
            if (!segments.empty() &&
                !(file && segments.size() == 1 && is_windows_drive_letter(segments[0], true)))
                segments.pop_back();
            // A closing dot segment names a directory, so an empty segment keeps the trailing
            // slash: "/a/b/.." becomes "/a/" and "/a/." does too.
            if (last)
                segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last)
                segments.emplace_back();
        } else {
            std::string encoded;
            append_encoded(encoded, segment, EncodeSet::path);
            // The path set encodes neither ':' nor '|', so a drive letter is still two bytes long
            // here. Only the first segment of a file path can be one; "C|" is stored as "C:".
            if (file && segments.empty() && is_windows_drive_letter(encoded, false))
                encoded[1] = ':';
            segments.push_back(std::move(encoded));
        }
        if (last)
            break;
        p = end + 1;
    }
    // At least one segment is present by now, so the result starts with '/'; an empty input gives
    // "/".
    std::string out;
    for (auto& s : segments) {
        out += '/';
        out += s;
    }
    return out;
}

} // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

bool Url::is_special() const
{
    return is_special_scheme(scheme);
}

// Gives 0 when no port is stored and the scheme has no default, as with "file".
std::uint16_t Url::port_or_default() const
{
    if (port)
        return *port;
    return default_port(scheme).value_or(0);
}

std::string Url::href() const
{
    std::string out = scheme + ":";
    if (host_kind != UrlHostKind::none) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty())
                out += ":" + password;
            out += '@';
        }
        out += host;
        if (port)
            out += ":" + std::to_string(*port);
    } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
        // Without a host, a path that begins with "//" would be read back as an authority. A Url
        // with scheme "a" and path "//b" is therefore written "a:/.//b", and parsing that drops
        // the dot segment again.
        out += "/.";
    }
    out += path;
    if (query)
        out += "?" + *query;
    if (fragment)
        out += "#" + *fragment;
    return out;
}

// Accepts absolute URLs only; a relative reference has no scheme and gives nothing.
std::optional<Url> parse_url(std::string_view raw)
{
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20)
        raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20)
        raw.remove_suffix(1);
    std::string input;
    input.reserve(raw.size());
    // Tabs and line breaks are dropped wherever they stand, so a URL wrapped over two lines is
    // joined. The views below all point into this cleaned copy.
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r')
            input += c;
    std::string_view in = input;

    Url url;
    if (in.empty() || !is_alpha(in[0]))
        return std::nullopt;
    std::size_t colon = 1;
    while (colon < in.size() && (is_alpha(in[colon]) || is_digit(in[colon]) || in[colon] == '+' ||
                                 in[colon] == '-' || in[colon] == '.'))
        ++colon;
    if (colon >= in.size() || in[colon] != ':')
        return std::nullopt;
    url.scheme = unicode::ascii_lower(in.substr(0, colon));
    std::string_view rest = in.substr(colon + 1);

    // Fragment and query come off the end first; they never hold the other parts.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        // The fragment is cut first because it may contain '?': in "a:b#c?d" the fragment is "c?d"
        // and there is no query. A bare '#' gives an empty fragment that is present, so href
        // writes the '#' again.
        url.fragment.emplace();
        append_encoded(*url.fragment, rest.substr(hash + 1), EncodeSet::fragment);
        rest = rest.substr(0, hash);
    }
    const bool special = url.is_special();
    const bool file = url.scheme == "file";
    std::optional<std::string_view> raw_query;
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        raw_query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };

    bool has_authority = false;
    if (special && !file) {
        while (!rest.empty() && is_sep(rest.front()))
            rest.remove_prefix(1);
        has_authority = true;
    } else if (rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1])) {
        rest.remove_prefix(2);
        has_authority = true;
    }

    if (has_authority) {
        std::size_t end = 0;
        while (end < rest.size() && !is_sep(rest[end]))
            ++end;
        std::string_view authority = rest.substr(0, end);
        rest = rest.substr(end);
        // The last '@' ends the user information; earlier ones belong to it and are encoded, so
        // "u@v@h" gives the user name "u%40v" and the host "h".
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            if (file)
                return std::nullopt;
            auto userinfo = authority.substr(0, at);
            authority = authority.substr(at + 1);
            auto c = userinfo.find(':');
            append_encoded(url.username, userinfo.substr(0, c), EncodeSet::userinfo);
            if (c != std::string_view::npos)
                append_encoded(url.password, userinfo.substr(c + 1), EncodeSet::userinfo);
            if (authority.empty())
                return std::nullopt;
        }
        // The port begins at the last ':' outside square brackets.
        std::size_t port_colon = std::string_view::npos;
        bool in_brackets = false;
        for (std::size_t i = 0; i < authority.size(); ++i) {
            if (authority[i] == '[')
                in_brackets = true;
            else if (authority[i] == ']')
                in_brackets = false;
            else if (authority[i] == ':' && !in_brackets) {
                // The search stops at the first colon outside brackets. A further colon then falls
                // among the port digits and is refused, as in "h:1:2"; the colons of "[::1]" are
                // passed over.
                port_colon = i;
                break;
            }
        }
        std::string_view host_text = authority.substr(0, port_colon);
        if (port_colon != std::string_view::npos) {
            if (file)
                return std::nullopt;
            auto digits = authority.substr(port_colon + 1);
            // A colon with nothing after it is accepted and means no port.
            if (!digits.empty()) {
                std::uint32_t value = 0;
                for (char c : digits) {
                    if (!is_digit(c))
                        return std::nullopt;
                    value = value * 10 + (c - '0');
                    // Checked after each digit, so the value stays far below the 32-bit limit
                    // however many digits follow.
                    if (value > 65535)
                        return std::nullopt;
                }
                if (default_port(url.scheme) != value)
                    url.port = static_cast<std::uint16_t>(value);
            }
            if (host_text.empty())
                return std::nullopt;
        }
        if (host_text.empty()) {
            if (special && !file)
                return std::nullopt;
            url.host_kind = UrlHostKind::empty;
        } else {
            auto host = parse_host(host_text, special);
            if (!host)
                return std::nullopt;
            url.host_kind = host->kind;
            url.host = std::move(host->text);
            url.ipv4 = host->v4;
            url.ipv6 = host->v6;
            // For files "localhost" means the same as no host. The host is already lower-cased, so
            // any spelling of it matches.
            if (file && url.host == "localhost") {
                url.host.clear();
                url.host_kind = UrlHostKind::empty;
            }
        }
        if (special || !rest.empty())
            url.path = parse_path(rest, special, file);
    } else if (file) {
        url.host_kind = UrlHostKind::empty;
        url.path = parse_path(rest, true, true);
    } else if (!rest.empty() && rest[0] == '/') {
        url.path = parse_path(rest, false, false);
    } else {
        // Whatever has neither an authority nor a leading slash, such as "mailto:a@b", is kept as
        // one opaque text: no segments are split and no dots are resolved.
        url.opaque_path = true;
        append_encoded(url.path, rest, EncodeSet::c0);
    }

    if (raw_query) {
        url.query.emplace();
        // Special schemes also encode the apostrophe in the query. A bare '?' leaves an empty
        // query that is present, which href writes out again.
        append_encoded(*url.query, *raw_query,
                       special ? EncodeSet::special_query : EncodeSet::query);
    }
    return url;
}

} // namespace wh::core
