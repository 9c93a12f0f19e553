// Payment cards, IBANs, Aadhaar numbers, PANs, passwords and keys in the text the user wrote.
// Numbers are confirmed with their schemes' checksums, so order and phone numbers pass; each
// finding shows only a masked form of what it found.

#include "core/unicode.hpp"
#include "intel/compose/send_checks.hpp"
#include "platform/regex.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <fmt/format.h>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace wh::intel {

namespace {

using platform::Regex;
namespace unicode = core::unicode;

// is_digit asks this pattern about characters beyond ASCII, so that a digit means the same there
// as \d does in the number patterns below. It is built on the first call and then shared.
const Regex& digit_pattern()
{
    static const Regex pattern(R"(^\d$)");
    return pattern;
}

std::string utf8(char32_t cp)
{
    std::string out;
    unicode::append_utf8(out, cp);
    return out;
}

bool is_digit(char32_t cp)
{
    if (cp >= U'0' && cp <= U'9')
        return true;
    // The rest of ASCII is settled here, which leaves the slower pattern match to characters
    // beyond it.
    if (cp < 0x80)
        return false;
    return digit_pattern().is_match(utf8(cp));
}

// A decimal digit's value: its place in its block of ten.
int digit_value(char32_t cp)
{
    // Expects a digit. It walks back to the start of the unbroken run of digits: U+0663 leads back
    // to U+0660 and gives 3. The remainder is for blocks that touch, such as the mathematical
    // digits from U+1D7CE: U+1D7D8 is 10 places on and gives 0.
    char32_t first = cp;
    while (first > 0 && is_digit(first - 1))
        --first;
    return static_cast<int>((cp - first) % 10);
}

// A digit or hyphen right before a match means the match is the tail of something longer. The
// start of the text counts as a clean break, and just the one neighbouring character is looked at.
bool digit_or_hyphen_before(std::string_view text, std::size_t pos)
{
    if (pos == 0)
        return false;
    const auto before = unicode::decode_before(text, pos);
    return before.cp == U'-' || is_digit(before.cp);
}

// The counterpart for the end of a match: `pos` is the first byte after it, and the end of the
// text is a valid end.
bool digit_or_hyphen_at(std::string_view text, std::size_t pos)
{
    if (pos >= text.size())
        return false;
    const auto at = unicode::decode_at(text, pos);
    return at.cp == U'-' || is_digit(at.cp);
}

std::size_t char_length_at(std::string_view text, std::size_t pos)
{
    return unicode::decode_at(text, pos).len;
}

// The digit characters of a text (spaces, hyphens and anything else dropped).
std::vector<char32_t> digits_of(std::string_view text)
{
    std::vector<char32_t> out;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto decoded = unicode::decode_at(text, pos);
        if (is_digit(decoded.cp))
            out.push_back(decoded.cp);
        pos += decoded.len;
    }
    return out;
}

// The checksum and prefix functions subtract '0' or parse ASCII, so digits of other scripts are
// rewritten here before they get there.
std::string ascii_digits(const std::vector<char32_t>& digits)
{
    std::string out;
    for (const char32_t d : digits)
        out += static_cast<char>('0' + digit_value(d));
    return out;
}

// Counts characters, not bytes, so a mask never cuts through a UTF-8 sequence; a shorter text
// comes back whole.
std::string first_chars(std::string_view text, std::size_t n)
{
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < text.size(); ++i)
        pos += unicode::decode_at(text, pos).len;
    return std::string(text.substr(0, pos));
}

std::string last_chars(std::string_view text, std::size_t n)
{
    std::size_t pos = text.size();
    for (std::size_t i = 0; i < n && pos > 0; ++i)
        pos -= unicode::decode_before(text, pos).len;
    return std::string(text.substr(pos));
}

// Shows eight characters in all. The shortest text passed in, a match of the "xox" shape, has 15,
// so at least seven stay hidden.
std::string elided(std::string_view text)
{
    return first_chars(text, 4) + "…" + last_chars(text, 4);
}

// Length picks the accepted prefixes: 13, 14 and 15 digits have their own, and 16 to 19 share one
// list. `d` must be ASCII digits, because std::stoi throws on a text that starts with none.
bool card_prefix_accepted(std::string_view d)
{
    const auto lead = [&](std::size_t n) { return std::stoi(std::string(d.substr(0, n))); };
    switch (d.size()) {
    case 13:
        return d.starts_with('4');
    case 14:
        return (lead(3) >= 300 && lead(3) <= 305) || d.starts_with("36") || d.starts_with("38");
    case 15:
        return d.starts_with("34") || d.starts_with("37");
    default:
        break;
    }
    if (d.size() < 16 || d.size() > 19)
        return false;
    // Ranges such as 2221 to 2720 are compared as numbers, since a few starts_with tests cannot
    // express them.
    return d.starts_with('4') || (lead(2) >= 51 && lead(2) <= 55) ||
           (lead(4) >= 2221 && lead(4) <= 2720) || d.starts_with("6011") ||
           (lead(3) >= 644 && lead(3) <= 649) || d.starts_with("65") ||
           (lead(4) >= 3528 && lead(4) <= 3589) || d.starts_with("62") || d.starts_with("60") ||
           d.starts_with("81") || d.starts_with("82") || d.starts_with("508");
}

// The Luhn sum: from the right, every second digit is doubled, less 9 when above 9. For 4111 1111
// 1111 1111 the plain digits add 8, seven doubled ones add 14 and the doubled 4 adds 8; the total
// of 30 ends in 0, so it passes.
bool luhn_valid(std::string_view d)
{
    int total = 0;
    bool twice = false;
    for (auto it = d.rbegin(); it != d.rend(); ++it) {
        int v = *it - '0';
        if (twice) {
            v *= 2;
            if (v > 9)
                v -= 9;
        }
        total += v;
        twice = !twice;
    }
    return total % 10 == 0;
}

// A card number found, with the stretch of the text it was written in.
struct Card {
    std::string digits;
    // Points into the searched text. aadhaar_numbers compares its position with that of its own
    // matches, so both must come from the same buffer, which has to outlive the card.
    std::string_view written;
};

// The card number among the prefixes of one run of digits, longest first: the first whose
// digits make a card.
std::optional<Card> card_among(const std::vector<std::string_view>& prefixes)
{
    for (const auto prefix : prefixes) {
        const auto digits = digits_of(prefix);
        if (digits.size() < 13 || digits.size() > 19)
            continue;
        // A single digit repeated throughout is turned away whatever its checksum. front() exists
        // because the length test has passed.
        bool varied = false;
        for (const char32_t d : digits)
            varied = varied || d != digits.front();
        const std::string plain = ascii_digits(digits);
        if (varied && card_prefix_accepted(plain) && luhn_valid(plain))
            return Card{plain, prefix};
    }
    return std::nullopt;
}

// Works in two passes: the first collects, for each run of digits, the places where a number could
// end; the second lets card_among pick one of them, so a run gives at most one card.
std::vector<Card> card_numbers(std::string_view text)
{
    static const Regex pattern(R"(\d(?:[ -]?\d){12,18})");
    // For each run, every prefix that ends where a number may end, longest first. A card
    // written with its expiry or security code after it ("4111 1111 1111 1111 09/27") is
    // the shorter one.
    std::vector<std::vector<std::string_view>> candidates;
    std::size_t from = 0;
    while (from <= text.size()) {
        const auto m = pattern.find(text, from);
        if (!m)
            break;
        const std::size_t start = m->start();
        if (digit_or_hyphen_before(text, start)) {
            // Moves on by one character rather than past the match, so a number that starts later
            // inside it is still found.
            from = start + char_length_at(text, start);
            continue;
        }
        // The byte end of each digit of the match.
        std::vector<std::size_t> ends;
        for (std::size_t pos = start; pos < m->end();) {
            const auto decoded = unicode::decode_at(text, pos);
            pos += decoded.len;
            if (is_digit(decoded.cp))
                ends.push_back(pos);
        }
        std::vector<std::string_view> prefixes;
        // "4111 1111 1111 1111 09/27" matches as far as "09", 18 digits. The prefixes of 18 and 16
        // digits are kept, as "/" and a space follow them; the one of 17 is followed by a digit
        // and dropped. The 18 digits have a Luhn sum of 39 and fail, the 16 have 30 and win.
        // Stopping at 13 also keeps the unsigned count from wrapping.
        for (std::size_t count = ends.size(); count >= 13; --count) {
            const std::size_t end = ends[count - 1];
            if (!digit_or_hyphen_at(text, end))
                prefixes.push_back(text.substr(start, end - start));
        }
        if (prefixes.empty()) {
            from = start + char_length_at(text, start);
            continue;
        }
        // Has to be read before `prefixes` is moved from on the next line.
        from = start + prefixes.front().size();
        candidates.push_back(std::move(prefixes));
    }
    std::vector<Card> items;
    for (const auto& prefixes : candidates)
        if (auto card = card_among(prefixes))
            items.push_back(std::move(*card));
    return items;
}

std::size_t iban_length(std::string_view country)
{
    static const std::map<std::string_view, std::size_t> lengths = {
        {"AD", 24}, {"AE", 23}, {"AT", 20}, {"BE", 16}, {"BG", 22}, {"CH", 21},
        {"CY", 28}, {"CZ", 24}, {"DE", 22}, {"DK", 18}, {"EE", 20}, {"ES", 24},
        {"FI", 18}, {"FR", 27}, {"GB", 22}, {"GR", 27}, {"HR", 21}, {"HU", 28},
        {"IE", 22}, {"IS", 26}, {"IT", 27}, {"LI", 21}, {"LT", 20}, {"LU", 20},
        {"LV", 21}, {"MC", 27}, {"MT", 31}, {"NL", 18}, {"NO", 15}, {"PL", 28},
        {"PT", 25}, {"RO", 24}, {"SA", 24}, {"SE", 24}, {"SI", 19}, {"SK", 24},
    };
    const auto found = lengths.find(country);
    // 0 means the country is not in the table; iban_at_start then tries the whole candidate as one
    // IBAN.
    return found == lengths.end() ? 0 : found->second;
}

// The first four characters go to the end, letters become 10 to 35 ("D" is 13), and the resulting
// number must leave 1 when divided by 97. The remainder is carried along character by character,
// as the full number would not fit an integer. Needs at least four characters, or substr throws;
// iban_at_start makes sure of 15.
bool mod97_valid(std::string_view iban)
{
    const std::string moved = std::string(iban.substr(4)) + std::string(iban.substr(0, 4));
    int remainder = 0;
    for (const char c : moved) {
        if (c >= '0' && c <= '9') {
            remainder = (remainder * 10 + (c - '0')) % 97;
        } else if (c >= 'A' && c <= 'Z') {
            const int v = c - 'A' + 10;
            remainder = (remainder * 100 + v) % 97;
        } else {
            return false;
        }
    }
    return remainder == 1;
}

// The IBAN a candidate starts with and the bytes of the candidate it takes, if it is one.
std::optional<std::pair<std::string, std::size_t>> iban_at_start(std::string_view candidate)
{
    std::string compact;
    std::vector<std::size_t> ends; // the byte end of each character kept
    for (std::size_t pos = 0; pos < candidate.size();) {
        const auto decoded = unicode::decode_at(candidate, pos);
        pos += decoded.len;
        if (!core::is_white_space(decoded.cp)) {
            // `pos` is already past the character, hence the step back by its length.
            compact.append(candidate.substr(pos - decoded.len, decoded.len));
            ends.push_back(pos);
        }
    }
    std::size_t length = iban_length(compact.substr(0, 2));
    if (length == 0)
        length = compact.size();
    // A candidate longer than its country's length is fine and is cut below; a shorter one is
    // rejected.
    if (compact.size() < length || length < 15 || length > 34 || ends.size() < length)
        return std::nullopt;
    std::string iban = compact.substr(0, length);
    if (!mod97_valid(iban))
        return std::nullopt;
    // The byte count includes the spaces inside: "DE89 3704 0044 0532 0130 00" keeps 22 characters
    // and takes 27 bytes. The caller goes on from there.
    return std::pair{std::move(iban), ends[length - 1]};
}

std::vector<std::string> ibans(std::string_view text)
{
    static const Regex pattern(R"(\b[A-Z]{2}\d{2}(?: ?[A-Z0-9]){11,30}\b)");
    std::vector<std::string> items;
    // A candidate that is no IBAN is looked at again from its next character, and an IBAN
    // ends where its country's length does: a reference written just before the number
    // ("RE2024 DE89 ...") or a second IBAN just after it must not swallow it.
    std::size_t from = 0;
    while (from < text.size()) {
        const auto m = pattern.find(text, from);
        if (!m)
            break;
        if (auto iban = iban_at_start(m->text())) {
            items.push_back(std::move(iban->first));
            // An IBAN takes at least 15 bytes, so the search moves forward here too.
            from = m->start() + iban->second;
        } else {
            from = m->start() + char_length_at(text, m->start());
        }
    }
    return items;
}

bool verhoeff_valid(std::string_view digits)
{
    static constexpr int d[10][10] = {
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 0, 6, 7, 8, 9, 5},
        {2, 3, 4, 0, 1, 7, 8, 9, 5, 6}, {3, 4, 0, 1, 2, 8, 9, 5, 6, 7},
        {4, 0, 1, 2, 3, 9, 5, 6, 7, 8}, {5, 9, 8, 7, 6, 0, 4, 3, 2, 1},
        {6, 5, 9, 8, 7, 1, 0, 4, 3, 2}, {7, 6, 5, 9, 8, 2, 1, 0, 4, 3},
        {8, 7, 6, 5, 9, 3, 2, 1, 0, 4}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}};
    static constexpr int p[8][10] = {
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 5, 7, 6, 2, 8, 3, 0, 9, 4},
        {5, 8, 0, 3, 7, 9, 6, 1, 4, 2}, {8, 9, 1, 6, 0, 4, 3, 5, 2, 7},
        {9, 4, 5, 3, 1, 2, 6, 8, 7, 0}, {4, 2, 8, 6, 5, 7, 3, 9, 0, 1},
        {2, 7, 9, 3, 8, 0, 6, 4, 1, 5}, {7, 0, 4, 6, 9, 1, 3, 2, 8, 5}};
    // Verhoeff's check, from the right: p changes a digit according to its place, repeating after
    // eight places, and d joins it to the value so far. For 2363 the value goes 3, 1, 4, 0, and 0
    // means valid. The input must be ASCII digits, as they are used as table indexes.
    int c = 0;
    std::size_t i = 0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it, ++i)
        c = d[c][p[i % 8][*it - '0']];
    return c == 0;
}

// Matches of `pattern` that are neither preceded nor followed by a digit or a hyphen (the
// keyword pattern only checks what follows).
std::vector<std::string_view> bounded_matches(std::string_view text, const Regex& pattern,
                                              bool check_before)
{
    std::vector<std::string_view> out;
    std::size_t from = 0;
    while (from <= text.size()) {
        const auto m = pattern.find(text, from);
        if (!m)
            break;
        // At the end of the text there is no character to measure, so 1 is added; `from` then
        // passes the end and the loop stops.
        const std::size_t next =
            m->start() + (m->start() < text.size() ? char_length_at(text, m->start()) : 1);
        // With `check_before`, a digit or hyphen on either side rejects the match. Without it,
        // just a digit after the match does, so a hyphen may follow a number introduced by its
        // keyword.
        const bool fenced = (!check_before || !digit_or_hyphen_before(text, m->start())) &&
                            (check_before ? !digit_or_hyphen_at(text, m->end())
                                          : !(m->end() < text.size() &&
                                              is_digit(unicode::decode_at(text, m->end()).cp)));
        if (!fenced) {
            from = next;
            continue;
        }
        out.push_back(text.substr(m->start(), m->end() - m->start()));
        // The larger of the two, so that even an empty match would move the search on.
        from = std::max(m->end(), next);
    }
    return out;
}

// `cards` are the card numbers found in `text`: the first twelve digits of a card written in
// groups of four ("4012 8888 8888 1881") are no Aadhaar number of their own.
std::vector<std::string> aadhaar_numbers(std::string_view text, const std::vector<Card>& cards)
{
    static const Regex grouped(R"([2-9]\d{3}[ -]\d{4}[ -]\d{4})");
    static const Regex keyword(R"((?i)\b(?:aadhaa?r|uid)\b\D{0,20}([2-9]\d{11}))");
    // Compares addresses in memory, not contents. This works because the cards and the candidates
    // are views into the same `text`.
    const auto in_card = [&](std::string_view candidate) {
        return std::ranges::any_of(cards, [&](const Card& card) {
            return candidate.data() >= card.written.data() &&
                   candidate.data() + candidate.size() <= card.written.data() + card.written.size();
        });
    };
    // The grouped pattern needs separators between the fours and the keyword pattern needs twelve
    // digits in a row, so one written number does not enter twice.
    std::vector<std::string_view> candidates;
    for (const auto candidate : bounded_matches(text, grouped, true))
        if (!in_card(candidate))
            candidates.push_back(candidate);
    for (const auto candidate : bounded_matches(text, keyword, false))
        candidates.push_back(candidate);
    std::vector<std::string> items;
    for (const auto candidate : candidates) {
        // A keyword candidate still includes the keyword and what stands between it and the
        // number; keeping the digits alone removes both.
        const auto digits = digits_of(candidate);
        if (digits.size() != 12)
            continue;
        const std::string plain = ascii_digits(digits);
        if (verhoeff_valid(plain))
            items.push_back(plain);
    }
    return items;
}

std::vector<std::string> pans(std::string_view text)
{
    // No checksum is tested for these: the word boundaries, the fixed layout and the limited set
    // of fourth letters are the whole test.
    static const Regex pattern(R"(\b[A-Z]{3}[ABCFGHLJPT][A-Z]\d{4}[A-Z]\b)");
    std::vector<std::string> items;
    for (const auto& m : pattern.find_all(text))
        items.emplace_back(m.text());
    return items;
}

bool counts_as_password(std::string_view value)
{
    // A value opening with a bracket or brace is taken for a placeholder such as "[password]". The
    // length is tested again although the pattern asks for six characters, because trimming may
    // have shortened the value.
    if (unicode::char_count(value) < 6 || value.starts_with('[') || value.starts_with('{'))
        return false;
    std::set<char32_t> distinct;
    bool digit = false, other = false, lower = false, upper_after_first = false;
    bool first = true;
    for (std::size_t pos = 0; pos < value.size();) {
        const auto decoded = unicode::decode_at(value, pos);
        const char32_t cp = decoded.cp;
        distinct.insert(cp);
        if (is_digit(cp))
            digit = true;
        else if (!unicode::is_alphanumeric(cp))
            other = true;
        const std::string one(value.substr(pos, decoded.len));
        const std::string low = core::to_lower_unicode(one);
        if (unicode::is_alphabetic(cp)) {
            // A letter that lower-casing leaves alone counts as lower case, which includes letters
            // of scripts without case.
            if (low == one)
                lower = true;
            else if (!first)
                upper_after_first = true;
        }
        first = false;
        pos += decoded.len;
    }
    // Keeps ordinary words out: "Tomorrow" fails, since a capital in first place does not count,
    // while "toMorrow" and "summer24" pass. "aaaaa1" has a digit but just two distinct characters
    // and fails.
    return distinct.size() >= 3 && (digit || other || (lower && upper_after_first));
}

// "Reset your password: https://…" names a page, not a password.
bool is_web_address(std::string_view value)
{
    return value.find("://") != std::string_view::npos ||
           (value.size() >= 4 && unicode::iequals_ascii(value.substr(0, 4), "www."));
}

// Quotes in the typographic forms of the languages the app is written in count as quotes:
// "“sunshine”" or "„Sonnenschein“" is judged as the word inside them.
std::string_view trim_password_value(std::string_view value)
{
    static constexpr std::array<std::string_view, 15> marks = {
        ".",      ",",      ";",      "!",      "?",      "\"",     "'",     "\u201D",
        "\u2019", ")",      "\u201C", "\u2018", "\u201E", "\u00AB", "\u00BB"};
    bool changed = true;
    // One pass may not be enough, as the marks are tried in a fixed order: hunter2." loses the
    // quote in the first pass and the full stop in the second. The result can be empty.
    while (changed && !value.empty()) {
        changed = false;
        for (const auto mark : marks) {
            if (value.starts_with(mark)) {
                value.remove_prefix(mark.size());
                changed = true;
            }
            if (value.ends_with(mark)) {
                value.remove_suffix(mark.size());
                changed = true;
            }
        }
    }
    return value;
}

// Gathers items from the most specific signs to the least: known key shapes, a private key header,
// a value after a password word, then long random-looking tokens. The order matters, since
// sensitive_findings shows the first item and merely counts the others.
std::vector<std::string> passwords_and_keys(std::string_view text)
{
    static const std::array<Regex, 8> shapes = {
        Regex(R"(\bsk-(?:(?:proj|ant|live)-)?[A-Za-z0-9_-]{20,})"),
        Regex(R"(\b(?:sk|rk)_live_[A-Za-z0-9]{16,})"),
        Regex(R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)"),
        Regex(R"(\bgh[pousr]_[A-Za-z0-9]{30,})"),
        Regex(R"(\bgithub_pat_[A-Za-z0-9_]{22,})"),
        Regex(R"(\bxox[abprs]-[A-Za-z0-9-]{10,})"),
        Regex(R"(\bAIza[A-Za-z0-9_-]{35}\b)"),
        Regex(R"(\bglpat-[A-Za-z0-9_-]{20,})"),
    };
    static const Regex private_key(
        R"(-----BEGIN (?:(?:RSA|EC|OPENSSH|DSA|PGP|ENCRYPTED) )?PRIVATE KEY)");
    static const Regex password(
        R"((?i)\b(?:password|passwd|pwd|passcode|passwort|kennwort|mot de passe|contraseña|wachtwoord|lösenord)\b\s*(?:is|:|=|ist|est|es)\s*:?\s*(\S{6,}))");
    static const Regex web_address(R"(\S+://\S+|www\.\S+)");
    static const Regex long_token(R"([A-Za-z0-9_\-+/=]{32,})");

    std::vector<std::string> items;
    for (const auto& shape : shapes)
        for (const auto& m : shape.find_all(text))
            items.push_back(elided(m.text()));
    // One item however many headers there are, with a fixed text, so nothing of the key is shown.
    if (private_key.is_match(text))
        items.emplace_back("A private key");
    for (const auto& m : password.find_all(text))
        if (const auto value = trim_password_value(*m.group(1));
            !is_web_address(value) && counts_as_password(value))
            items.emplace_back("A password (••••••)");

    // The last four characters of every item so far: a token that ends like one of them is
    // that item again. Every item is longer than four characters.
    std::set<std::string> item_ends;
    for (const auto& item : items)
        item_ends.insert(last_chars(item, 4));
    // Links often hold long random parts that are no secrets. A space takes their place so that
    // the text on either side does not join into one token.
    const std::string without_links = web_address.replace_all(text, " ");
    for (const auto& m : long_token.find_all(without_links)) {
        const std::string_view token = m.text();
        if (item_ends.contains(last_chars(token, 4)))
            continue;
        std::string bare;
        // Without its hyphens a UUID is pure hexadecimal and is passed over below, as a plain hash
        // is.
        for (const char c : token)
            if (c != '-')
                bare += c;
        bool all_hex = true, upper = false, lower = false, digit = false;
        std::map<char, std::size_t> frequency;
        for (const char c : bare) {
            all_hex = all_hex && std::isxdigit(static_cast<unsigned char>(c));
            upper = upper || (c >= 'A' && c <= 'Z');
            lower = lower || (c >= 'a' && c <= 'z');
            digit = digit || (c >= '0' && c <= '9');
            ++frequency[c];
        }
        // A token made of hyphens alone leaves `bare` empty and `all_hex` true, so it stops here
        // and the division below has no zero divisor.
        if (all_hex || !(upper && lower && digit))
            continue;
        double entropy = 0;
        for (const auto& [_, count] : frequency) {
            const double p = static_cast<double>(count) / static_cast<double>(bare.size());
            entropy -= p * std::log2(p);
        }
        // Shannon entropy in bits per character. Sixteen different characters used equally often
        // give exactly 4.0, which is not enough; 32 different ones give 5.0.
        if (entropy > 4.0) {
            items.push_back(elided(token));
            // Added at once, so the same token further on in the text is not counted again.
            item_ends.insert(last_chars(token, 4));
        }
    }
    return items;
}

} // namespace

// Runs the searches and turns each kind that has items into one finding, in the order of the
// table. The findings carry the given recipients, which the caller later checks against the quiet
// map.
std::vector<SendIssue> sensitive_findings(std::string_view own_text,
                                          const std::vector<std::string>& recipients)
{
    struct Kind {
        std::string_view title;
        std::vector<std::string> items;
        // A plain function pointer, so the masks below cannot capture anything. The password mask
        // returns its item unchanged because passwords_and_keys has already hidden the value.
        std::string (*mask)(const std::string&);
    };
    // Found before the table is built, because the Aadhaar search needs the cards. Their digits
    // are copied, so moving that copy into the table leaves `cards` whole for that search.
    const auto cards = card_numbers(own_text);
    std::vector<std::string> card_digits;
    for (const auto& card : cards)
        card_digits.push_back(card.digits);
    const Kind kinds[] = {
        {"A card number", std::move(card_digits),
         [](const std::string& d) { return "•••• " + last_chars(d, 4); }},
        {"A bank account number (IBAN)", ibans(own_text),
         [](const std::string& i) { return first_chars(i, 4) + " •••• " + last_chars(i, 2); }},
        {"An Aadhaar number", aadhaar_numbers(own_text, cards),
         [](const std::string& d) { return "•••• •••• " + last_chars(d, 4); }},
        {"A PAN", pans(own_text), [](const std::string& p) { return "•••••" + last_chars(p, 5); }},
        {"A password or key", passwords_and_keys(own_text),
         [](const std::string& item) { return item; }},
    };
    std::vector<SendIssue> out;
    for (const auto& kind : kinds) {
        if (kind.items.empty())
            continue;
        // Just the first item is shown, masked; three items give the first " and 2 more".
        const std::string suffix = kind.items.size() == 1
                                       ? std::string()
                                       : fmt::format(" and {} more", kind.items.size() - 1);
        out.push_back({SendCheck::sensitive, std::string(kind.title),
                       fmt::format("{}{} is in the message. Anyone it's forwarded to can read it.",
                                   kind.mask(kind.items.front()), suffix),
                       recipients});
    }
    return out;
}

} // namespace wh::intel
