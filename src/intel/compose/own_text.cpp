/*
 * Cuts a message body down to what its author typed. The body is reduced to plain text, its line
 * ends are unified, and it is split at blank lines into paragraphs. A main pass then reads these
 * line by line and stops for good at the first line that looks like the start of quoted or
 * automatic matter. If what it kept holds no letter or digit, a second pass starts again from the
 * untouched paragraphs with narrower tests, and may hand all of them back. Removing a known
 * signature by its words is a separate step that callers ask for themselves.
 */
#include "intel/compose/own_text.hpp"

#include "core/records.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "platform/regex.hpp"

#include <cstddef>
#include <initializer_list>
#include <span>

namespace wh::intel {

namespace {

using platform::Regex;

// The white space demanded before "class" keeps attributes such as "data-class" from matching, and
// the closing quote means a div with a further class does not match either. The name repeats
// `own_signature_class`, so the two must change together.
const Regex& signature_block_tag()
{
    static const Regex pattern(R"((?i)<div\b[^>]*?\sclass\s*=\s*"wrenhollow-signature")");
    return pattern;
}

// The verb and colon must end the line, so "Ann wrote:" matches and "Ann wrote: see below" does
// not. Callers trim the line first, or trailing blanks would defeat the `$`.
const Regex& attribution_pattern()
{
    static const Regex pattern(
        R"((?i)(wrote|schrieb|a écrit|escribió|escreveu|ha scritto|schreef|skrev)\s*:$)");
    return pattern;
}

const Regex& mobile_pattern()
{
    static const Regex pattern(
        R"((?i)^(Sent from my|Get Outlook for|Sent from Outlook for|Sent from Mail for Windows|Sent from Yahoo Mail|Von meinem)\b)");
    return pattern;
}

bool is_attribution(std::string_view line)
{
    return attribution_pattern().is_match(line);
}

// Mail programs write the separator and the header block of a quoted message in the writer's
// language; these are the English, German, French, Spanish and Portuguese ones.
bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> labels)
{
    for (const auto label : labels)
        if (text.starts_with(label))
            return true;
    return false;
}

bool is_message_separator(std::string_view line)
{
    const std::string lower = core::to_lower_unicode(line);
    for (const std::string_view separator :
         {"-----original message-----", "-----ursprüngliche nachricht-----",
          "-----message d'origine-----", "-----mensaje original-----",
          "-----mensagem original-----"})
        if (lower.find(separator) != std::string::npos)
            return true;
    return false;
}

// The length limit keeps a long sentence that merely opens with such words as the author's own
// text.
bool is_mobile_sign_off(std::string_view line)
{
    return mobile_pattern().is_match(line) && core::unicode::char_count(line) < 80;
}

bool is_underscore_rule(std::string_view line)
{
    return line.size() >= 10 && line.starts_with("__________");
}

// `following` is the rest of the paragraph; only its first three lines are read.
bool starts_header_block(std::string_view line, std::span<const std::string_view> following)
{
    // A "From:" line alone may be ordinary prose, so a sent or date label must follow soon after.
    // "From: Ann", "To: Bob", "Sent: Monday" is a header block, as the second following line has
    // the label. `line` must come trimmed; the following lines are trimmed here.
    if (!starts_with_any(core::to_lower_unicode(line), {"from:", "von:", "de:", "de :"}))
        return false;
    std::size_t seen = 0;
    for (const auto next : following) {
        if (seen++ == 3)
            break;
        const std::string lower = core::to_lower_unicode(core::trim_white_space(next));
        if (lower.size() > 4 &&
            starts_with_any(lower, {"sent:", "date:", "gesendet:", "datum:", "envoyé :",
                                    "envoyé:", "date :", "enviado:", "enviado el:", "enviada:",
                                    "enviada em:", "enviado em:", "fecha:", "data:"}))
            return true;
    }
    return false;
}

std::vector<std::string_view> split_lines(std::string_view paragraph)
{
    return core::unicode::split_view(paragraph, '\n');
}

bool has_letter_or_digit(std::string_view text)
{
    for (std::size_t pos = 0; pos < text.size();) {
        const auto decoded = core::unicode::decode_at(text, pos);
        if (core::unicode::is_alphanumeric(decoded.cp))
            return true;
        pos += decoded.len;
    }
    return false;
}

template <class Piece> std::string join(const std::vector<Piece>& parts, std::string_view separator)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += separator;
        out += parts[i];
    }
    return out;
}

// Whether the line ends the author's text in the main pass. The lines after it are handed on as
// a view: copying them, for every line, made a long paragraph cost its length squared.
bool ends_own_text(const std::vector<std::string_view>& lines, std::size_t index)
{
    // Trimming lets indented marks count, and also the usual signature separator "-- " with its
    // trailing space, which is compared as "--".
    const std::string_view line = core::trim_white_space(lines[index]);
    return is_attribution(line) || is_message_separator(line) ||
           starts_header_block(line, std::span(lines).subspan(index + 1)) ||
           is_underscore_rule(line) || is_mobile_sign_off(line) || line == "--" ||
           line.starts_with('>');
}

// Drops paragraphs from the end while they are blank, all quotes, an attribution with nothing but
// quotes under it, or a lone mobile sign-off. With "***", "Ann wrote:" over "thanks", and "> hi",
// the main pass keeps only "***"; here "> hi" goes and the other two stay, since "thanks" is not a
// quote.
std::vector<std::string> fallback(const std::vector<std::string>& paragraphs)
{
    std::size_t kept = paragraphs.size();
    while (kept > 0) {
        std::vector<std::string_view> lines;
        for (const auto line : split_lines(paragraphs[kept - 1])) {
            const auto trimmed = core::trim_white_space(line);
            if (!trimmed.empty())
                lines.push_back(trimmed);
        }
        bool all_quotes = true;
        for (const auto line : lines)
            all_quotes = all_quotes && line.starts_with('>');
        bool attribution_then_quotes = !lines.empty() && is_attribution(lines.front());
        for (std::size_t i = 1; i < lines.size() && attribution_then_quotes; ++i)
            attribution_then_quotes = lines[i].starts_with('>');
        const bool drop = lines.empty() || all_quotes || attribution_then_quotes ||
                          (lines.size() == 1 && is_mobile_sign_off(lines.front()));
        if (!drop)
            break;
        --kept;
    }

    std::size_t cut = kept;
    if (kept == 0 || kept == 1) {
        cut = kept;
    } else {
        // Only the first line with text in each paragraph is tested, and the first paragraph is
        // left out, so a mark at the very top cannot cut everything away.
        for (std::size_t i = 1; i < kept; ++i) {
            std::vector<std::string_view> lines;
            for (const auto line : split_lines(paragraphs[i])) {
                const auto trimmed = core::trim_white_space(line);
                if (!trimmed.empty())
                    lines.push_back(trimmed);
            }
            if (lines.empty())
                continue;
            if (lines.front() == "--" || is_message_separator(lines.front()) ||
                starts_header_block(lines.front(), std::span(lines).subspan(1))) {
                cut = i;
                break;
            }
        }
    }

    bool forwarded = false;
    for (const auto& paragraph : paragraphs) {
        const std::string lower = core::to_lower_unicode(paragraph);
        forwarded = forwarded || lower.find("forwarded message") != std::string::npos;
    }
    bool has_text = false;
    for (std::size_t i = 0; i < cut; ++i)
        has_text = has_text || has_letter_or_digit(paragraphs[i]);
    // The cut counts only if it removes something, leaves a letter or digit and the message is no
    // forward, whose passed-on text may be all it has. Otherwise every paragraph is returned,
    // quotes included.
    if (cut < paragraphs.size() && has_text && !forwarded)
        return {paragraphs.begin(), paragraphs.begin() + static_cast<std::ptrdiff_t>(cut)};
    return paragraphs;
}

} // namespace

namespace {

// The words of a text, separated by white space, with where each begins.
std::vector<std::pair<std::size_t, std::string_view>> words_of(std::string_view text)
{
    std::vector<std::pair<std::size_t, std::string_view>> words;
    std::size_t start = std::string_view::npos;
    // The loop runs one step past the end and reads a made-up space there, which closes a word
    // that reaches the end of the text.
    for (std::size_t pos = 0; pos <= text.size();) {
        const auto decoded = pos < text.size() ? core::unicode::decode_at(text, pos)
                                               : core::unicode::Decoded{U' ', 1};
        if (core::is_white_space(decoded.cp)) {
            if (start != std::string_view::npos)
                words.emplace_back(start, text.substr(start, pos - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = pos;
        }
        pos += decoded.len;
    }
    return words;
}

} // namespace

std::string without_signature_text(std::string_view own_text, std::string_view signature_text)
{
    const auto wanted = words_of(signature_text);
    const auto words = words_of(own_text);
    if (wanted.empty() || words.size() < wanted.size())
        return std::string(own_text);
    // Lines the signature up with the last words. For "Bye Ann Lee" and "ann lee", `first` is 1
    // and that word begins at byte 4, so "Bye " is kept and trimmed to "Bye". One differing word
    // returns the text unchanged.
    const std::size_t first = words.size() - wanted.size();
    for (std::size_t i = 0; i < wanted.size(); ++i)
        if (core::to_lower_unicode(words[first + i].second) !=
            core::to_lower_unicode(wanted[i].second))
            return std::string(own_text);
    return std::string(core::trim_white_space(own_text.substr(0, words[first].first)));
}

std::vector<std::string> strip_quoted_history(const std::vector<std::string>& paragraphs)
{
    std::vector<std::string> result;
    bool stopped = false;
    for (std::size_t p = 0; p < paragraphs.size() && !stopped; ++p) {
        const auto lines = split_lines(paragraphs[p]);
        std::vector<std::string_view> taken;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // The very first line is kept whatever it looks like, so a body that opens with a
            // quote or a mark does not end before it begins.
            const bool first_of_text = p == 0 && i == 0;
            if (!first_of_text && ends_own_text(lines, i)) {
                stopped = true;
                break;
            }
            taken.push_back(lines[i]);
        }
        // A paragraph stopped midway keeps the lines above the stop; one stopped at its first line
        // adds nothing.
        if (!taken.empty() || !stopped)
            result.push_back(join(taken, "\n"));
    }
    for (const auto& paragraph : result)
        if (has_letter_or_digit(paragraph))
            return result;
    return fallback(paragraphs);
}

std::string extract_own_text(const std::optional<std::string>& html,
                             const std::optional<std::string>& plain)
{
    std::string text = plain.value_or(std::string());
    // This program's signature block makes the HTML win even over a plain text, because the tag
    // shows exactly where the signature starts. Without the tag, HTML serves only when the plain
    // text is unset or empty.
    if (html) {
        if (const auto tag = signature_block_tag().find(*html))
            text = core::html_to_text(std::string_view(*html).substr(0, tag->start()));
        else if (text.empty())
            text = core::html_to_text(*html);
    }
    std::string unified;
    unified.reserve(text.size());
    // Drops "\r" only before "\n", so that "\r\n\r\n" becomes the "\n\n" searched for below; a
    // lone "\r" stays.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        unified += text[i];
    }
    std::vector<std::string> paragraphs;
    std::string_view rest = unified;
    while (true) {
        const std::size_t cut = rest.find("\n\n");
        // After the last blank line `cut` is npos and substr takes all that remains. Extra
        // newlines only give blank pieces or leading white space, which trimming and the empty
        // check remove.
        const std::string_view piece = core::trim_white_space(rest.substr(0, cut));
        if (!piece.empty())
            paragraphs.emplace_back(piece);
        if (cut == std::string_view::npos)
            break;
        rest.remove_prefix(cut + 2);
    }
    return join(strip_quoted_history(paragraphs), "\n\n");
}

} // namespace wh::intel
