/*
 * Finds where an SMTP reply ends in a growing buffer and parses it, reads what EHLO lines offer,
 * and turns a message into the data sent after DATA. The completeness check and the parser cut
 * lines with the same helper, so they agree on which line is the last. The whole, piecewise and
 * counted forms of the data all run one routine, whose cursor carries position and line state
 * between calls. The rest checks addresses and words sizes, hosts and sign-in failures for people
 * to read.
 */
#include "smtp/reply.hpp"

#include "core/unicode.hpp"
#include "imap/errors.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace wh::smtp {

namespace {

// The decimal number of `text` with an optional leading "+", when it fits 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text)
{
    // "+250" gives 250, while "" and "+" alone give none; a second sign fails the digit check.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, as unsigned overflow would wrap unnoticed. With value at
        // 1844674407370955161 a next digit of 5 still fits and gives UINT64_MAX; a 6 is turned
        // down.
        if (value > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

// The byte position after the first `count` characters of `text` (or its end).
std::size_t after_characters(std::string_view text, std::size_t count)
{
    std::size_t at = 0;
    // The size test lets a text with fewer characters stop at its end instead of decoding beyond
    // it.
    for (std::size_t i = 0; i < count && at < text.size(); ++i) {
        at += core::unicode::decode_at(text, at).len;
    }
    return at;
}

struct ReplyLine {
    std::string text;       // without its line end, as valid UTF-8
    std::size_t text_start; // the byte after its first four characters
    bool more;              // another line of the same reply follows
};

// `raw` is a line up to its LF (excluded).
ReplyLine read_reply_line(std::string_view raw)
{
    if (raw.ends_with('\r')) {
        raw.remove_suffix(1);
    }
    // Repaired before positions are taken, so the offsets index line.text and must not be used on
    // `raw`, whose length may differ.
    ReplyLine line{core::unicode::make_valid_utf8(raw), 0, false};
    const auto fourth_start = after_characters(line.text, 3);
    line.text_start = after_characters(line.text, 4);
    // "250-SIZE" has "-" as its fourth character and continues; "250 OK" does not. A line of three
    // characters or fewer yields an empty piece here and so ends the reply.
    line.more =
        std::string_view(line.text).substr(fourth_start, line.text_start - fourth_start) == "-";
    return line;
}

} // namespace

bool smtp_reply_complete(std::string_view pending, SmtpReplyScan& scan)
{
    while (true) {
        // An unfinished line leaves `searched` ahead of `line_start`. After "250-a\r\n250 " they
        // are 11 and 7: the next look for a line end starts at 11, but the line is then cut from
        // 7.
        const auto lf = pending.find('\n', std::max(scan.line_start, scan.searched));
        if (lf == std::string_view::npos) {
            scan.searched = pending.size();
            return false;
        }
        // On success the scan stays at the last line, so a repeated call answers the same. Once
        // the reply's bytes are dropped, the next reply needs a fresh scan.
        if (!read_reply_line(pending.substr(scan.line_start, lf - scan.line_start)).more) {
            return true;
        }
        scan.line_start = scan.searched = lf + 1;
    }
}

std::optional<ParsedReply> parse_smtp_reply(std::string_view pending)
{
    ParsedReply parsed;
    std::size_t start = 0;
    while (true) {
        const auto lf = pending.find('\n', start);
        if (lf == std::string_view::npos) {
            return std::nullopt;
        }
        const auto read = read_reply_line(pending.substr(start, lf - start));
        const auto& line = read.text;
        // A line shorter than four characters adds an empty string, so there is one entry for each
        // line received.
        parsed.reply.lines.push_back(line.substr(read.text_start));
        start = lf + 1;
        if (read.more) {
            continue;
        }
        // The code comes from the last line alone; codes on continuation lines are not compared
        // with it. The length test keeps a line such as "25" from being read as code 25.
        const auto code_end = after_characters(line, 3);
        if (core::unicode::char_count(line) >= 3) {
            if (auto code = parse_decimal(std::string_view(line).substr(0, code_end));
                code && *code <= UINT16_MAX) {
                parsed.reply.code = static_cast<std::uint16_t>(*code);
            }
        }
        // `start` is already past the last LF, so bytes of a following reply stay out of the
        // count.
        parsed.used = start;
        return parsed;
    }
}

std::string describe_smtp_reply(const SmtpReply& reply)
{
    return imap::shown_server_words(smtp_reply_text(reply));
}

std::string smtp_reply_text(const SmtpReply& reply)
{
    std::string text = std::to_string(reply.code);
    text += ' ';
    for (std::size_t i = 0; i < reply.lines.size(); ++i) {
        if (i > 0) {
            text += ' ';
        }
        text += reply.lines[i];
    }
    return text;
}

std::set<std::string> ehlo_auth_mechanisms(const std::vector<std::string>& lines)
{
    std::set<std::string> names;
    for (const auto& line : lines) {
        auto upper = line;
        for (auto& c : upper) {
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
        // The fifth character must be a separator, so "AUTHX" and a bare "AUTH" are skipped. "AUTH
        // PLAIN" and "AUTH=PLAIN LOGIN" together give LOGIN and PLAIN once each.
        if (upper.size() < 5 || !upper.starts_with("AUTH") ||
            (upper[4] != ' ' && upper[4] != '=')) {
            continue;
        }
        for (auto name : core::unicode::split_view(std::string_view(upper).substr(5), ' ')) {
            if (!name.empty()) {
                names.emplace(name);
            }
        }
    }
    return names;
}

bool ehlo_has_keyword(const std::vector<std::string>& lines, std::string_view keyword)
{
    for (const auto& line : lines) {
        // Without a space, find gives npos and the whole line is the word. Parameters are ignored:
        // "SIZE 1000" has the keyword SIZE.
        const auto word = std::string_view(line).substr(0, line.find(' '));
        if (word.size() == keyword.size() && core::unicode::iequals_ascii(word, keyword)) {
            return true;
        }
    }
    return false;
}

std::optional<std::uint64_t> ehlo_size_limit(const std::vector<std::string>& lines)
{
    for (const auto& line : lines) {
        const auto pieces = core::unicode::split_view(line, ' ');
        // "SIZE" alone and "SIZE 1 2" don't count as a limit, and neither does a number that
        // parse_decimal refuses; the search goes on with the next line.
        if (pieces.size() != 2 || pieces[0].empty() || pieces[1].empty() ||
            !core::unicode::iequals_ascii(pieces[0], "SIZE")) {
            continue;
        }
        if (auto limit = parse_decimal(pieces[1]); limit && *limit != 0) {
            return limit;
        }
    }
    return std::nullopt;
}

void prepare_smtp_data_piece(std::string_view message, SmtpDataCursor& cursor, std::string& out,
                             std::size_t piece)
{
    out.clear();
    std::size_t i = cursor.at;
    bool line_start = cursor.line_start;
    // `piece` must be at least 1, or a non-empty message never advances. The size is tested before
    // each step, and a step adds up to two bytes, so the loop can end one byte over; the ending
    // below adds up to five more.
    for (; i < message.size() && out.size() < piece; ++i) {
        const char c = message[i];
        if (c == '\r' || c == '\n') {
            // A lone CR or LF is a line end too: a bare CR left in place could make
            // "\r.\r\n" end the data early on a server that reads it as a line end.
            if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') {
                // CRLF is consumed as a pair, so it yields one line end and no piece stops between
                // its two bytes.
                ++i;
            }
            out += "\r\n";
            line_start = true;
            continue;
        }
        // The receiver removes one leading dot from a line, so "." goes out as ".." and can't pass
        // for the end of the data. The cursor carries `line_start`, so this holds for a dot that
        // opens a new piece too.
        if (line_start && c == '.') {
            out += '.';
        }
        out += c;
        line_start = false;
    }
    cursor.at = i;
    cursor.line_start = line_start;
    // Once done, further calls leave `out` empty instead of writing a second ending.
    if (i < message.size() || cursor.done) {
        return;
    }
    // The final dot needs a line of its own: "a" and "a\r\n" both end as "a\r\n.\r\n", and an
    // empty message is just ".\r\n".
    if (!message.empty() && !line_start) {
        out += "\r\n";
        cursor.line_start = true;
    }
    out += ".\r\n";
    cursor.done = true;
}

std::string prepare_smtp_data(std::string_view message)
{
    std::string data;
    data.reserve(message.size() + message.size() / 64 + 5);
    SmtpDataCursor cursor;
    prepare_smtp_data_piece(message, cursor, data, SIZE_MAX);
    return data;
}

std::size_t smtp_data_size(std::string_view message)
{
    // Counted as prepared, in pieces that stay in the processor's cache.
    std::string piece;
    // The spare 8 bytes cover the most a piece can run over its limit, which is 6.
    piece.reserve(64 * 1024 + 8);
    std::size_t size = 0;
    SmtpDataCursor cursor;
    while (!cursor.done) {
        prepare_smtp_data_piece(message, cursor, piece, 64 * 1024);
        size += piece.size();
    }
    return size;
}

bool is_sendable_address(std::string_view address)
{
    const auto at = address.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) {
        return false;
    }
    // Unsigned matters: as signed values, bytes from 0x80 up would be negative and fail the first
    // test. Such non-ASCII bytes pass.
    for (unsigned char c : address) {
        if (c <= 0x20 || c == '<' || c == '>' || c == 0x7F) {
            return false;
        }
    }
    return true;
}

std::string format_byte_size(std::uint64_t count)
{
    if (count == 1) {
        return "1 byte";
    }
    if (count < 1000) {
        return fmt::format("{} bytes", count);
    }
    struct Unit {
        std::uint64_t size;
        int decimals;
        std::string_view name;
    };
    static constexpr Unit units[] = {
        {1'000, 0, "KB"}, {1'000'000, 1, "MB"}, {1'000'000'000, 2, "GB"}};
    std::size_t index = count >= 1'000'000'000 ? 2 : count >= 1'000'000 ? 1 : 0;
    std::uint64_t scale = 1;
    std::uint64_t scaled = 0;
    while (true) {
        const auto& unit = units[index];
        scale = unit.decimals == 0 ? 1 : unit.decimals == 1 ? 10 : 100;
        // Half away from zero, in whole units, tenths or hundredths of the unit.
        const auto step = unit.size / scale;
        scaled = count / step + (count % step >= step - step / 2 ? 1 : 0);
        // Rounding can reach the next unit: 999,999 rounds to 1000 KB, so it is worked out again
        // in MB and shows as "1 MB". GB is the last unit, so larger counts stay there, as in "5000
        // GB".
        if (scaled >= 1000 * scale && index + 1 < std::size(units)) {
            ++index;
            continue;
        }
        break;
    }
    const auto whole = static_cast<std::uint64_t>(scaled / scale);
    // Padded to the unit's decimals so that 1,050,000,000 keeps its zero: scaled is 105, the
    // fraction "05", the result "1.05 GB". Trailing zeros then go, so 1.50 shows as "1.5".
    auto fraction =
        fmt::format("{:0{}}", static_cast<std::uint64_t>(scaled % scale), units[index].decimals);
    while (!fraction.empty() && fraction.back() == '0') {
        fraction.pop_back();
    }
    if (units[index].decimals == 0 || fraction.empty()) {
        return fmt::format("{} {}", whole, units[index].name);
    }
    return fmt::format("{}.{} {}", whole, fraction, units[index].name);
}

std::string host_without_brackets(std::string_view host)
{
    auto trimmed = core::trim_white_space(host);
    if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') {
        trimmed = trimmed.substr(1, trimmed.size() - 2);
    }
    return std::string(trimmed);
}

core::MailFailure classify_smtp_sign_in_failure(std::string_view user_name,
                                                std::string_view server_text)
{
    const auto text = core::trim_white_space(server_text);
    // Only the matching uses lower case; the sentence below quotes the server's own spelling.
    const auto lower = core::to_lower_unicode(text);
    const auto guide = fmt::format("{}/guides/outlook", imap::guide_base_address);
    if (lower.find("smtpclientauthentication is disabled") != std::string::npos ||
        lower.find("smtp_auth_disabled") != std::string::npos) {
        return {"Your organisation has turned off sending from mail apps (SMTP AUTH) for this "
                "account. Mail can be read; sending needs its IT admin to turn SMTP AUTH on.",
                guide + "#smtp-auth-turned-off", core::MailFailureKind::Refused};
    }
    if (lower.find("security defaults") != std::string::npos ||
        lower.find("did not meet the criteria") != std::string::npos) {
        return {"Your organisation's sign-in rules don't allow this sign-in (conditional access "
                "or security defaults). Its IT admin can say what's needed.",
                guide + "#conditional-access", core::MailFailureKind::Refused};
    }
    auto message = fmt::format("The outgoing server rejected the sign-in for {}.", user_name);
    if (!text.empty()) {
        message += fmt::format(" It said: {}", imap::shown_server_words(text));
    }
    return core::new_mail_failure(message, core::MailFailureKind::Refused);
}

std::string without_secrets(std::string_view text, const std::vector<std::string>& secrets)
{
    std::string shown(text);
    for (const auto& secret : secrets) {
        // An empty secret would be found at `from` again and again, and the loop below would never
        // end.
        if (secret.empty())
            continue;
        std::string kept;
        std::size_t from = 0;
        for (auto at = shown.find(secret); at != std::string::npos;
             at = shown.find(secret, from)) {
            // Built in a second string with the search resuming after each match, so an inserted
            // ellipsis is not searched for the same secret.
            kept.append(shown, from, at - from);
            kept += "\u2026";
            from = at + secret.size();
        }
        kept.append(shown, from);
        shown = std::move(kept);
    }
    return shown;
}

} // namespace wh::smtp
