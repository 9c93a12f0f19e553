/*
 * Turns the text of a search box into a SearchQuery and prepares single words for the full-text
 * index. The text is split into tokens that remember whether they opened with a quote; a token
 * then becomes an excluded word, is tried as an operator, or ends up as a free word. Operators
 * write straight into the query being built, and those with dates or ages go through the two time
 * parsers, which work in the zone they are given. Parsing does not shorten its input, so a caller
 * that wants the length cap applies searched_text itself. Nothing here keeps state between calls.
 */
#include "core/search.hpp"

#include "core/records.hpp"
#include "platform/time.hpp"

#include <charconv>
#include <glib.h>
#include <limits>

namespace wh::core {

namespace {

using Millis = std::chrono::milliseconds;

// Length of the UTF-8 sequence at `i` and its code point; a malformed byte counts alone and is
// never white space.
std::size_t next_code_point(std::string_view text, std::size_t i, char32_t& out)
{
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = byte < 0x80           ? 1
                         : (byte >> 5) == 0x6  ? 2
                         : (byte >> 4) == 0xE  ? 3
                         : (byte >> 3) == 0x1E ? 4
                                               : 0;
    // The size check also keeps the loop below from reading past the end when a sequence is cut
    // off.
    if (length == 0 || i + length > text.size()) {
        out = 0xFFFD;
        return 1;
    }
    // The mask strips the length bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
    char32_t cp = length == 1 ? byte : byte & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        auto cont = static_cast<unsigned char>(text[i + k]);
        // Only the lead byte is consumed here, so the byte that broke the sequence is read again
        // as a start of its own; a quote or space there still counts.
        if ((cont & 0xC0) != 0x80) {
            out = 0xFFFD;
            return 1;
        }
        cp = (cp << 6) | (cont & 0x3F);
    }
    out = cp;
    return length;
}

// One piece of the input with its quotes removed. `quoted` means the quote came before any text,
// which makes the whole token literal.
struct Token {
    std::string text;
    bool quoted = false;
};

// Splits at white space outside quotes. Quotes may open in mid-token, so subject:"two words" is
// one token.
std::vector<Token> split_tokens(std::string_view text)
{
    std::vector<Token> tokens;
    Token current;
    bool in_quotes = false;
    auto finish = [&] {
        // White space just inside the quotes goes too, and a token left empty, such as "", is
        // dropped.
        auto trimmed = trim_white_space(current.text);
        if (!trimmed.empty())
            tokens.push_back({std::string(trimmed), current.quoted});
        current = Token{};
        in_quotes = false;
    };
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t length = next_code_point(text, i, cp);
        if (cp == U'"') {
            // "from:anna" in quotes is a literal word, while from:"anna b" has text before its
            // quote and stays an operator.
            if (!in_quotes && current.text.empty())
                current.quoted = true;
            in_quotes = !in_quotes;
        } else if (!in_quotes && is_white_space(cp)) {
            finish();
        } else {
            current.text.append(text.substr(i, length));
        }
        i += length;
    }
    // Ends the last token; a quote that was never closed runs to the end of the text.
    finish();
    return tokens;
}

// A decimal integer with an optional sign; nothing else, not empty, no overflow.
std::optional<std::int64_t> parse_signed(std::string_view text, bool allow_minus)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // Tested before multiplying, because signed overflow is undefined. The magnitude stays
        // within the int64 maximum, so the negation below cannot overflow either.
        if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10)
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

bool is_leap_year(std::int64_t year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// The month must be 1 to 12, as it indexes the table; check it before calling.
int days_in_month(std::int64_t year, std::int64_t month)
{
    static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && is_leap_year(year))
        return 29;
    return lengths[month - 1];
}

Timestamp from_millis(std::int64_t ms)
{
    return Timestamp(Millis(ms));
}

// Applies one operator token; false when the value does not fit the key.
bool apply_operator(SearchQuery& query, std::string_view key, std::string_view value, Timestamp now,
                    const platform::TimeZone& zone)
{
    // Text operators accept whatever value they get and add up when repeated, whereas is:read,
    // dates and ages overwrite what an earlier token set.
    auto push = [&](std::vector<std::string>& list) {
        list.emplace_back(value);
        return true;
    };
    if (key == "from")
        return push(query.from);
    if (key == "to" || key == "cc")
        return push(query.recipients);
    if (key == "subject")
        return push(query.subject);
    if (key == "file" || key == "filename")
        return push(query.files);
    if (key == "is") {
        auto lower = to_lower_unicode(value);
        if (lower == "unread" || lower == "read") {
            query.seen = lower == "read";
            return true;
        }
        if (lower == "flagged" || lower == "starred") {
            query.flagged = true;
            return true;
        }
        return false;
    }
    if (key == "in") {
        auto folder = parse_search_folder(to_lower_unicode(value));
        if (!folder)
            return false;
        query.folders.push_back(*folder);
        return true;
    }
    if (key == "has") {
        auto lower = to_lower_unicode(value);
        if (lower != "attachment" && lower != "attachments")
            return false;
        query.hasAttachment = true;
        return true;
    }
    if (key == "after" || key == "before") {
        auto date = parse_search_date(value, zone);
        if (!date)
            return false;
        (key == "after" ? query.after : query.before) = date;
        return true;
    }
    // Ages fill the same two bounds as after: and before:, so of "after:2024-03-01 newer_than:3d"
    // only the later token counts.
    if (key == "newer_than" || key == "older_than") {
        auto instant = parse_relative_age(to_lower_unicode(value), now, zone);
        if (!instant)
            return false;
        (key == "newer_than" ? query.after : query.before) = instant;
        return true;
    }
    // An unknown key leaves the query untouched, as does each refusal above, so the caller can
    // keep a token like 10:30 as a word.
    return false;
}

} // namespace

SearchQuery parse_search_query(std::string_view text)
{
    // The clock is read once, so that all ages in one query count back from the same instant.
    auto now = platform::system_now_precise();
    return parse_search_query(text, now, platform::TimeZone::local());
}

SearchQuery parse_search_query(std::string_view text, Timestamp now, const platform::TimeZone& zone)
{
    SearchQuery query;
    for (auto& token : split_tokens(text)) {
        std::string_view t = token.text;
        auto colon = t.find(':');
        // A lone "-" stays a word, and so does -from:anna: its colon sends it on as the unknown
        // key "-from". The token -"two words" excludes the phrase, since its quote does not come
        // first.
        if (!token.quoted && t.size() > 1 && t.front() == '-' && colon == std::string_view::npos) {
            query.excludedWords.emplace_back(t.substr(1));
            continue;
        }
        // Splitting at the first colon lets the value hold others: subject:re:plan looks for
        // "re:plan". The key is lower-cased, the value passed on as typed. "from:" with nothing
        // after it is a word.
        if (token.quoted || colon == std::string_view::npos || colon + 1 == t.size() ||
            !apply_operator(query, to_lower_unicode(t.substr(0, colon)), t.substr(colon + 1), now,
                            zone)) {
            query.words.push_back(std::move(token.text));
        }
    }
    return query;
}

std::optional<Timestamp> parse_search_date(std::string_view value, const platform::TimeZone& zone)
{
    std::int64_t parts[3] = {};
    std::size_t count = 0;
    std::size_t start = 0;
    // Runs one step past the end so that the last part is closed like the others. An empty part,
    // as in 2024--1, fails in parse_signed.
    for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i < value.size() && value[i] != '-' && value[i] != '/')
            continue;
        if (count == 3)
            return std::nullopt;
        auto number = parse_signed(value.substr(start, i - start), false);
        if (!number)
            return std::nullopt;
        parts[count++] = *number;
        start = i + 1;
    }
    if (count != 3)
        return std::nullopt;
    auto [year, month, day] = parts;
    // The month is checked before days_in_month uses it. 2024-2-29 passes, 2023-2-29 does not.
    if (year < 1000 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > days_in_month(year, month))
        return std::nullopt;
    return from_millis(zone.start_of_day(platform::CivilDate{
        static_cast<int>(year), static_cast<int>(month), static_cast<int>(day)}));
}

std::optional<Timestamp> parse_relative_age(std::string_view value, Timestamp now,
                                            const platform::TimeZone& zone)
{
    // back() needs at least one character.
    if (value.empty())
        return std::nullopt;
    char unit = value.back();
    auto amount = parse_signed(value.substr(0, value.size() - 1), true);
    // Refuses zero and negative ages, and the upper limit keeps the products below small: 10000y
    // is 120000 months, well within an int.
    if (!amount || *amount < 1 || *amount > 10000)
        return std::nullopt;
    // The zone works in milliseconds; the finer part of now is carried over unchanged.
    auto now_ms = std::chrono::floor<Millis>(now);
    // Because now was floored, not truncated, this remainder is never negative, even for instants
    // before 1970.
    auto rest = now - now_ms;
    std::int64_t ms = now_ms.time_since_epoch().count();
    int n = static_cast<int>(*amount);
    std::int64_t result = 0;
    switch (unit) {
    case 'd':
        result = zone.add_days(ms, -n);
        break;
    case 'w':
        result = zone.add_days(ms, -7 * n);
        break;
    case 'm':
        result = zone.add_months(ms, -n);
        break;
    case 'y':
        result = zone.add_months(ms, -12 * n);
        break;
    // Also reached when the unit is missing: "10" reads as amount 1 with unit '0'.
    default:
        return std::nullopt;
    }
    return from_millis(result) + rest;
}

std::optional<SearchFolder> parse_search_folder(std::string_view word)
{
    if (word == "inbox")
        return SearchFolder::inbox;
    if (word == "sent")
        return SearchFolder::sent;
    if (word == "archive")
        return SearchFolder::archive;
    if (word == "drafts")
        return SearchFolder::drafts;
    if (word == "trash")
        return SearchFolder::trash;
    if (word == "junk" || word == "spam")
        return SearchFolder::junk;
    if (word == "all" || word == "anywhere")
        return SearchFolder::all;
    return std::nullopt;
}

std::optional<FolderRole> search_folder_role(SearchFolder folder)
{
    switch (folder) {
    case SearchFolder::inbox:
        return FolderRole::inbox;
    case SearchFolder::sent:
        return FolderRole::sent;
    case SearchFolder::archive:
        return FolderRole::archive;
    case SearchFolder::drafts:
        return FolderRole::drafts;
    case SearchFolder::trash:
        return FolderRole::trash;
    case SearchFolder::junk:
        return FolderRole::junk;
    case SearchFolder::all:
        break;
    }
    return std::nullopt;
}

std::string_view searched_text(std::string_view text)
{
    if (text.size() <= search_text_cap)
        return text;
    std::size_t end = search_text_cap;
    // The search includes the byte at the cap itself, so a word that ends exactly there is kept
    // whole. A space at position 0 is ignored, as cutting there would leave nothing.
    if (auto space = text.find_last_of(" \t\r\n", end);
        space != std::string_view::npos && space > 0)
        end = space;
    // Matters only when no space was found. If a two-byte character fills bytes 999 and 1000, the
    // cut moves back to 999 and drops it whole.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

std::string fts_prefix_term(std::string_view word)
{
    std::string term = "\"";
    for (char c : word) {
        // No stored text holds a NUL, and the database refuses one in a query.
        if (c == '\0')
            continue;
        term.push_back(c);
        // The word a"b becomes "a""b"*; the star must stand outside the closing quote to mean a
        // prefix.
        if (c == '"')
            term.push_back('"');
    }
    term += "\"*";
    return term;
}

bool fts_term_can_match(std::string_view word)
{
    for (std::size_t i = 0; i < word.size();) {
        char32_t cp = 0;
        // next_code_point returns at least 1, so the loop ends on malformed input too; such a byte
        // reads as U+FFFD, a symbol, and does not count.
        i += next_code_point(word, i, cp);
        // One character of these kinds is enough: "r&d" passes, "--" does not.
        switch (g_unichar_type(static_cast<gunichar>(cp))) {
        case G_UNICODE_UPPERCASE_LETTER:
        case G_UNICODE_LOWERCASE_LETTER:
        case G_UNICODE_TITLECASE_LETTER:
        case G_UNICODE_MODIFIER_LETTER:
        case G_UNICODE_OTHER_LETTER:
        case G_UNICODE_DECIMAL_NUMBER:
        case G_UNICODE_LETTER_NUMBER:
        case G_UNICODE_OTHER_NUMBER:
        case G_UNICODE_PRIVATE_USE:
            return true;
        default:
            break;
        }
    }
    return false;
}

} // namespace wh::core
