#include "core/mailto.hpp"

#include "core/records.hpp"
#include "core/stored_json_detail.hpp"
#include "core/unicode.hpp"

#include <algorithm>

namespace wh::core {

namespace {

struct QueryPiece {
    std::string_view name;
    std::string_view value;
};

// Hands each "&"-separated piece of the query to `visit` in order, until it answers false.
template <class Visit> void for_each_query_piece(std::string_view query, Visit visit)
{
    unicode::for_each_split(query, '&', [&](std::string_view piece) {
        const std::size_t eq = piece.find('=');
        return visit(eq == std::string_view::npos
                         ? QueryPiece{piece, {}}
                         : QueryPiece{piece.substr(0, eq), piece.substr(eq + 1)});
    });
}

void append_contacts(std::vector<Contact>& to, std::vector<Contact> more)
{
    to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

} // namespace

std::optional<std::string> percent_decode(std::string_view text)
{
    if (text.find('%') == std::string_view::npos)
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size())
            return std::nullopt;
        const int hi = unicode::hex_digit_value(text[i + 1]);
        const int lo = unicode::hex_digit_value(text[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    if (!unicode::is_valid_utf8(out))
        return std::nullopt;
    return out;
}

std::string percent_decode_or_keep(std::string_view text)
{
    if (auto decoded = percent_decode(text))
        return std::move(*decoded);
    return std::string(text);
}

namespace {

// A decoded address holding a control character ("%0D%0ABcc: ...") could add a header to the
// mail written to it; no real address has one.
bool has_control_character(std::string_view text)
{
    return std::ranges::any_of(text, [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f;
    });
}

// The longest address a mail server takes (the path of RFC 5321 holds 256 bytes with its
// angle brackets), and the longest subject or body of an unsubscribe mail.
constexpr std::size_t longest_unsubscribe_address = 254;
constexpr std::size_t longest_unsubscribe_text = 2'000;

bool has_line_break_or_nul(std::string_view text)
{
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

} // namespace

std::vector<Contact> parse_mailto_recipients(std::string_view decoded)
{
    std::vector<Contact> contacts;
    for (std::string_view piece : unicode::split_view(decoded, ',')) {
        piece = trim_white_space(piece);
        if (piece.find('@') != std::string_view::npos && !has_control_character(piece))
            contacts.push_back(new_contact(piece, piece));
    }
    return contacts;
}

std::optional<MailtoLink> parse_mailto_link(std::string_view link)
{
    const std::string_view trimmed = trim_white_space(link);
    if (!unicode::istarts_with_ascii(trimmed, "mailto:"))
        return std::nullopt;
    const std::string_view rest = trimmed.substr(7);
    const std::size_t question = rest.find('?');
    MailtoLink result;
    result.to = parse_mailto_recipients(percent_decode_or_keep(rest.substr(0, question)));
    if (question == std::string_view::npos)
        return result;
    for_each_query_piece(rest.substr(question + 1), [&](const QueryPiece& piece) {
        const std::string name = unicode::ascii_lower(piece.name);
        std::string value = percent_decode_or_keep(piece.value);
        if (name == "to")
            append_contacts(result.to, parse_mailto_recipients(value));
        else if (name == "cc")
            append_contacts(result.cc, parse_mailto_recipients(value));
        else if (name == "bcc")
            append_contacts(result.bcc, parse_mailto_recipients(value));
        else if (name == "subject")
            result.subject = std::move(value);
        else if (name == "body")
            result.body = std::move(value);
        else if (name == "in-reply-to")
            result.inReplyTo = std::move(value);
        return true;
    });
    return result;
}

namespace {

bool is_ascii_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// One comma-separated piece of the header as its target. A bracketed address is the text
// inside its brackets: a remark after them is not part of it, nor is white space that a relay
// folded into it. A piece without brackets loses white space and stray brackets at its ends.
std::string list_unsubscribe_target(std::string_view piece)
{
    piece = trim_white_space(piece);
    if (piece.starts_with('<')) {
        std::string_view inside = piece;
        while (!inside.empty() && (inside.front() == '<' || is_ascii_blank(inside.front())))
            inside.remove_prefix(1);
        inside = inside.substr(0, inside.find('>'));
        std::string target;
        for (char c : inside)
            if (!is_ascii_blank(c))
                target.push_back(c);
        return target;
    }
    // White space and angle brackets in any mix at both ends.
    while (true) {
        const std::string_view before = piece;
        piece = trim_white_space(piece);
        while (!piece.empty() && (piece.front() == '<' || piece.front() == '>'))
            piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == '<' || piece.back() == '>'))
            piece.remove_suffix(1);
        if (piece == before)
            break;
    }
    return std::string(piece);
}

} // namespace

void for_each_list_unsubscribe_target(std::string_view header_value,
                                      const std::function<bool(std::string_view)>& visit)
{
    // The targets are separated by commas; a comma inside angle brackets belongs to its address,
    // unless the next target's bracket follows it (the previous bracket was never closed).
    bool inside = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= header_value.size(); ++i) {
        if (i < header_value.size()) {
            const char c = header_value[i];
            if (c == '<' && !inside)
                inside = true;
            else if (c == '>')
                inside = false;
            if (c != ',')
                continue;
            if (inside) {
                std::size_t next = i + 1;
                while (next < header_value.size() && is_ascii_blank(header_value[next]))
                    ++next;
                if (next == header_value.size() || header_value[next] != '<')
                    continue;
                inside = false;
            }
        }
        const std::string target = list_unsubscribe_target(header_value.substr(start, i - start));
        start = i + 1;
        if (!target.empty() && !visit(target))
            return;
    }
}

std::vector<std::string> split_list_unsubscribe(std::string_view header_value)
{
    std::vector<std::string> targets;
    for_each_list_unsubscribe_target(header_value, [&](std::string_view target) {
        targets.emplace_back(target);
        return true;
    });
    return targets;
}

std::optional<std::string> mailto_query_value(std::string_view query, std::string_view name)
{
    std::optional<std::string> value;
    for_each_query_piece(query, [&](const QueryPiece& piece) {
        if (unicode::iequals_ascii(piece.name, name))
            value = percent_decode_or_keep(piece.value);
        return !value;
    });
    return value;
}

UnsubscribeMethod parse_unsubscribe_mailto(const UnsubscribeInfo& info)
{
    UnsubscribeMethod method;
    if (info.oneClick && info.https) {
        method.kind = UnsubscribeMethod::Kind::OneClick;
        method.url = *info.https;
        return method;
    }
    const bool is_mailto = info.mailto && unicode::istarts_with_ascii(*info.mailto, "mailto:");
    const std::string_view rest = is_mailto ? std::string_view(*info.mailto).substr(7) : "";
    const std::size_t question = rest.find('?');
    std::string address = percent_decode_or_keep(rest.substr(0, question));
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
    const auto subject =
        question == std::string_view::npos ? std::nullopt : mailto_query_value(query, "subject");
    const auto body =
        question == std::string_view::npos ? std::nullopt : mailto_query_value(query, "body");
    // Only a mail that can be sent is offered: one plausible address (not a list of them, nor
    // one carrying a control character or a ">" into the mail's header and the server's RCPT
    // command, nor one longer than a mail server takes) and a subject without a line break.
    // The list writes the subject and body the user sends in their own name, unseen: a list's
    // command is a word or two, and a longer text is not sent for it. Otherwise the list's
    // page, when it has one, is the way out, rather than a mail that would be refused when the
    // user asks for it.
    const bool sendable =
        is_mailto && !has_control_character(address) && is_plausible_address(address) &&
        address.size() <= longest_unsubscribe_address &&
        (!subject ||
         (!has_line_break_or_nul(*subject) && subject->size() <= longest_unsubscribe_text)) &&
        (!body || body->size() <= longest_unsubscribe_text);
    if (sendable) {
        method.kind = UnsubscribeMethod::Kind::Mail;
        method.mail.address = std::move(address);
        method.mail.subject = subject.value_or("unsubscribe");
        method.mail.body = body.value_or("unsubscribe");
        return method;
    }
    if (info.https) {
        method.kind = UnsubscribeMethod::Kind::WebPage;
        method.url = *info.https;
        return method;
    }
    return method;
}

std::string write_json(const UnsubscribeInfo& info)
{
    json::OutJson out;
    out["https"] = json::optional_value(info.https);
    out["mailto"] = json::optional_value(info.mailto);
    out["oneClick"] = info.oneClick;
    return json::dump_compact(out);
}

std::expected<UnsubscribeInfo, JsonError> read_unsubscribe_info_json(std::string_view text)
{
    return json::read_payload(text, [](const json::InJson& value) {
        const json::ObjectReader reader(value, "unsubscribe");
        return UnsubscribeInfo{reader.optional_text("https"), reader.optional_text("mailto"),
                               reader.boolean("oneClick")};
    });
}

} // namespace wh::core
