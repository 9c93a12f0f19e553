#include "mime/auth.hpp"

#include "core/records.hpp"
#include "core/stored_json_detail.hpp"
#include "core/unicode.hpp"

#include <vector>

namespace wh::mime {

namespace {

namespace unicode = core::unicode;

bool is_ascii_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The first token of a piece: leading white space skipped, up to the next white space.
std::string_view first_token(std::string_view piece)
{
    std::size_t start = 0;
    while (start < piece.size() && is_ascii_space(piece[start]))
        ++start;
    std::size_t end = start;
    while (end < piece.size() && !is_ascii_space(piece[end]))
        ++end;
    return piece.substr(start, end - start);
}

// The method of a result token that passes ("spf=pass", "dkim/1=pass"); none for any other.
std::optional<std::string_view> passed_method(std::string_view token)
{
    const std::size_t eq = token.find('=');
    if (eq == std::string_view::npos || token.substr(eq + 1) != "pass")
        return std::nullopt;
    const std::string_view method = token.substr(0, eq);
    return method.substr(0, method.find('/'));
}

// The text with every character inside a quoted string replaced by "_", byte for byte. Values
// may be quoted strings (a quoted local part of smtp.mailfrom, written by the receiving server
// as the sender gave it); what the sender wrote there must never read as a ";", a result or a
// key. Structure is found on this text and values are taken from the same places of the real one.
std::string mask_quoted_strings(std::string_view text)
{
    std::string masked(text);
    bool quoted = false;
    for (std::size_t i = 0; i < masked.size(); ++i) {
        if (!quoted) {
            quoted = masked[i] == '"';
        } else if (masked[i] == '"') {
            quoted = false;
        } else {
            if (masked[i] == '\\' && i + 1 < masked.size())
                masked[i++] = '_';
            masked[i] = '_';
        }
    }
    return masked;
}

// `value_after_key` found on the masked text and read from the real one.
std::optional<std::string> real_value_after_key(std::string_view masked, std::string_view real,
                                                std::string_view key)
{
    const std::size_t at = masked.find(key);
    if (at == std::string_view::npos)
        return std::nullopt;
    const auto value = value_after_key(masked.substr(at), key);
    if (!value)
        return std::nullopt;
    return std::string(real.substr(at + key.size(), value->size()));
}

std::optional<std::string> signed_by(std::string_view masked, std::string_view lowered)
{
    static constexpr std::string_view pass = "dkim=pass";
    for (std::size_t at = masked.find(pass); at != std::string_view::npos;
         at = masked.find(pass, at + 1)) {
        const std::size_t start = at + pass.size();
        const std::size_t semi = masked.find(';', start);
        const std::size_t length =
            semi == std::string_view::npos ? std::string_view::npos : semi - start;
        const std::string_view segment = masked.substr(start, length);
        const std::size_t d = segment.find("header.d=");
        const std::size_t i = segment.find("header.i=");
        if (d == std::string_view::npos && i == std::string_view::npos) {
            // A later "dkim=pass" before the same ";" has a part of this segment as its own:
            // going on after the ";" keeps a header of many of them linear.
            if (semi == std::string_view::npos)
                break;
            at = semi;
            continue;
        }
        const std::string_view key =
            (i != std::string_view::npos && (d == std::string_view::npos || i < d)) ? "header.i="
                                                                                    : "header.d=";
        if (auto value = real_value_after_key(segment, lowered.substr(start, length), key))
            return value;
        break;
    }
    return real_value_after_key(masked, lowered, "header.d=");
}

} // namespace

std::optional<std::string> dmarc_checked_domain(std::string_view value)
{
    return parse_authentication_results(value).dmarcDomain;
}

std::string strip_header_comments(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    std::size_t depth = 0;
    // A "(" inside a quoted string (a quoted local part of smtp.mailfrom, as the sender wrote
    // it) is text: read as a comment, it would swallow the rest of the header.
    bool quoted = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quoted) {
            out.push_back(c);
            if (c == '\\' && i + 1 < value.size())
                out.push_back(value[++i]);
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (depth == 0) {
            if (c == '(')
                depth = 1;
            else
                out.push_back(c);
            quoted = c == '"';
            continue;
        }
        if (c == '\\')
            ++i;
        else if (c == '(')
            ++depth;
        else if (c == ')')
            --depth;
    }
    return out;
}

std::optional<std::string> value_after_key(std::string_view text, std::string_view key)
{
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos)
        return std::nullopt;
    const std::size_t start = at + key.size();
    std::size_t end = start;
    while (end < text.size()) {
        const auto d = core::unicode::decode_at(text, end);
        if (d.cp == U';' || core::is_white_space(d.cp))
            break;
        end += d.len;
    }
    if (end == start)
        return std::nullopt;
    return std::string(text.substr(start, end - start));
}

std::optional<std::string> domain_of_value(std::string_view value)
{
    std::string_view v = value;
    if (!v.empty() && v.back() == '@')
        v.remove_suffix(1);
    const std::size_t at = v.rfind('@');
    std::string_view domain = at == std::string_view::npos ? v : v.substr(at + 1);
    static constexpr std::string_view trim_set = "\"'();,. ";
    while (!domain.empty() && trim_set.find(domain.front()) != std::string_view::npos)
        domain.remove_prefix(1);
    while (!domain.empty() && trim_set.find(domain.back()) != std::string_view::npos)
        domain.remove_suffix(1);
    if (domain.find('.') == std::string_view::npos)
        return std::nullopt;
    return core::unicode::ascii_lower(domain);
}

ParsedAuthentication parse_authentication_results(std::string_view value)
{
    const std::string stripped = strip_header_comments(value);
    const std::string lowered = core::to_lower_unicode(stripped);
    const std::string masked = mask_quoted_strings(lowered);
    ParsedAuthentication parsed;
    bool dmarc_domain_read = false;
    for (std::string_view piece : unicode::split_view(masked, ';')) {
        const auto method = passed_method(first_token(piece));
        if (!method)
            continue;
        if (method == "spf") {
            parsed.result.spf = true;
        } else if (method == "dkim") {
            parsed.result.dkim = true;
        } else if (method == "dmarc") {
            parsed.result.dmarc = true;
            // The domain that the first passing result naming one says it checked.
            const std::size_t at = static_cast<std::size_t>(piece.data() - masked.data());
            const std::string_view original = std::string_view(lowered).substr(at, piece.size());
            if (!dmarc_domain_read)
                if (auto checked = real_value_after_key(piece, original, "header.from=")) {
                    parsed.dmarcDomain = domain_of_value(*checked);
                    dmarc_domain_read = true;
                }
        }
    }
    if (auto from = real_value_after_key(masked, lowered, "smtp.mailfrom="))
        parsed.result.mailedBy = domain_of_value(*from);
    if (auto signer = signed_by(masked, lowered))
        parsed.result.signedBy = domain_of_value(*signer);
    const std::string_view head = first_token(unicode::split_view(stripped, ';').front());
    if (head.find('=') == std::string_view::npos)
        parsed.checkedBy = core::to_lower_unicode(head);
    return parsed;
}

std::string write_json(const AuthenticationResult& result)
{
    core::json::OutJson out;
    out["spf"] = result.spf;
    out["dkim"] = result.dkim;
    out["dmarc"] = result.dmarc;
    out["mailedBy"] = core::json::optional_value(result.mailedBy);
    out["signedBy"] = core::json::optional_value(result.signedBy);
    return core::json::dump_compact(out);
}

std::expected<AuthenticationResult, core::JsonError>
read_authentication_result_json(std::string_view text)
{
    return core::json::read_payload(text, [](const core::json::InJson& value) {
        const core::json::ObjectReader reader(value, "authentication");
        return AuthenticationResult{reader.boolean("spf"), reader.boolean("dkim"),
                                    reader.boolean("dmarc"), reader.optional_text("mailedBy"),
                                    reader.optional_text("signedBy")};
    });
}

} // namespace wh::mime
