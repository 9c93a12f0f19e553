/*
 * Turns model replies into typed values and tidied plain text. json_object_in_reply cuts out and
 * parses the JSON, and the readers then check its fields: a required field of the wrong type makes
 * the whole answer none, not a partly filled one. An AnswerReading goes on to
 * finish_answer_citations, which holds its numbers against the emails offered, and
 * brief_lines_from_answer makes brief lines from that result. Written text takes other paths:
 * split_draft_subject hands what follows the subject to tidy_draft_body, while tidy_written_text
 * works line by line through tidy_written_line. The compiled regexes are the only state kept
 * between calls.
 */
#include "intel/ai/answers.hpp"

#include "core/markdown.hpp"
#include "core/records.hpp"
#include "core/unicode.hpp"
#include "intel/ai/failures.hpp"
#include "intel/ai/json_access.hpp"
#include "intel/detect/rules.hpp"
#include "platform/json.hpp"
#include "platform/regex.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>

namespace wh::intel::ai {
namespace {

using Json = nlohmann::json;
namespace uni = core::unicode;

// Compiled once per process, on first use.
const platform::Regex& citation_group()
{
    // Group 1 is the list without its brackets: "[2, 5]" gives "2, 5", which cited_numbers then
    // splits on the commas.
    static const platform::Regex re(R"(\[(\d+(?:\s*,\s*\d+)*)\])");
    return re;
}
const platform::Regex& citation_with_space()
{
    // The white space before the bracket belongs to the match, so taking the citation out of "Paid
    // [3]." leaves "Paid." with no gap before the full stop.
    static const platform::Regex re(R"(\s*\[\d+(?:\s*,\s*\d+)*\])");
    return re;
}
const platform::Regex& list_marker()
{
    // White space must follow the marker, so "-5 degrees" and "3.5 hours" keep their first
    // characters while "- Call" and "2) Call" lose theirs.
    static const platform::Regex re(R"(^(?:[•\-*+]|\d+[.)])\s+)");
    return re;
}
const platform::Regex& three_or_more_feeds()
{
    static const platform::Regex re("\n{3,}");
    return re;
}

const platform::Regex& heading_mark()
{
    // At least one white space character must follow the marks, so "#budget" is ordinary text and
    // no heading.
    static const platform::Regex re(R"(^\s{0,3}#{1,6}\s+)");
    return re;
}

// Compared with the size in bytes, so a line of 500 bytes or fewer is never handed to first_chars.
constexpr std::size_t most_brief_line_chars = 500;

std::string trimmed(std::string_view text)
{
    return std::string(core::trim_white_space(text));
}

// `from` must not be empty: the search would then find the same place again and the loop would not
// end. Hits are taken from left to right and the result is not searched again, so removing "**"
// from "***" leaves "*".
std::string replace_all(std::string_view text, std::string_view from, std::string_view to)
{
    std::string out;
    std::size_t at = 0;
    for (auto hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, at)) {
        out.append(text, at, hit - at);
        out += to;
        at = hit + from.size();
    }
    out.append(text, at);
    return out;
}

// Cuts out the first match wherever it lies. The patterns passed here start with "^", which is
// what limits the cut to a leading marker.
std::string remove_first(const platform::Regex& re, std::string_view text)
{
    auto match = re.find(text);
    if (!match)
        return std::string(text);
    std::string out(text.substr(0, match->start()));
    out.append(text.substr(match->end()));
    return out;
}

std::string collapse_feeds(std::string_view text)
{
    return three_or_more_feeds().replace_all(text, "\n\n");
}

std::size_t word_count(std::string_view text)
{
    std::size_t words = 0;
    for (auto piece : uni::split_view(text, ' '))
        if (!piece.empty())
            ++words;
    return words;
}

bool is_blank(std::string_view text)
{
    return core::trim_white_space(text).empty();
}

// Reads ASCII digits after an optional "+". Anything else, an empty piece or a number beyond 64
// bits gives none, never a wrapped value.
std::optional<std::uint64_t> read_unsigned(std::string_view piece)
{
    if (!piece.empty() && piece.front() == '+')
        piece.remove_prefix(1);
    if (piece.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, as the product itself could wrap. With value
        // 1844674407370955161 the digit 5 still fits and gives UINT64_MAX; for the digit 6 the
        // bound drops to 1844674407370955160 and the number is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Changes only a to z; a first letter outside ASCII stays as it is, since its bytes can't be
// shifted this way.
std::string upper_first(std::string_view text)
{
    std::string out(text);
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
        out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

std::vector<std::string> split_on_feed(std::string_view text)
{
    std::vector<std::string> lines;
    for (auto piece : uni::split_view(text, '\n'))
        lines.emplace_back(piece);
    return lines;
}

std::string join_lines(const std::vector<std::string>& lines)
{
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            out += '\n';
        out += lines[i];
    }
    return out;
}

// Puts the greeting in a paragraph of its own: "Hi Ann, thanks for the note" becomes "Hi
// Ann,\n\nThanks for the note". The text has to start with the greeting, so the caller trims it
// first.
std::string greeting_break(std::string text)
{
    static constexpr std::array<std::string_view, 7> greetings = {
        "Hi", "Hello", "Hey", "Dear", "Good morning", "Good afternoon", "Good evening"};
    for (auto greeting : greetings) {
        // A space or comma must follow, so "History" is not taken for "Hi", and a text that is
        // only the greeting is left alone.
        if (!text.starts_with(greeting) || text.size() == greeting.size() ||
            (text[greeting.size()] != ' ' && text[greeting.size()] != ','))
            continue;
        const auto comma = text.find(',');
        if (comma == std::string::npos)
            return text;
        // A first comma this far away probably belongs to a sentence. For "Hi" the part before the
        // comma may have 42 characters at most.
        if (uni::char_count(std::string_view(text).substr(0, comma)) > greeting.size() + 40)
            return text;
        std::string_view rest = std::string_view(text).substr(comma + 1);
        // Breaks already there are dropped before two are added, so running this on its own result
        // changes nothing more.
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n'))
            rest.remove_prefix(1);
        if (rest.empty())
            return text;
        return text.substr(0, comma + 1) + "\n\n" + upper_first(rest);
    }
    return text;
}

// Sets the closing words and the name after them apart: "See you then. Best, J." becomes "See you
// then.\n\nBest,\nJ.". The entries are tried in list order and the first that passes the checks
// below wins, even if another stands later in the text.
std::string sign_off_break(std::string text)
{
    static constexpr std::array<std::string_view, 15> sign_offs = {
        "Best regards", "Kind regards",   "Warm regards", "Regards",   "Best wishes",
        "Many thanks",  "Thanks so much", "Thank you",    "Thanks",    "Best",
        "Cheers",       "Sincerely",      "All the best", "Talk soon", "Speak soon"};
    for (auto sign_off : sign_offs) {
        const std::string marker = std::string(sign_off) + ",";
        // Searched from the end, because the same words can also open the mail. Only the last
        // place is tried for each entry.
        const auto at = text.rfind(marker);
        if (at == std::string::npos)
            continue;
        // The marker must start the text or follow a sentence end, a space or a line feed, so it
        // is not found inside a longer word.
        if (at > 0 && std::string_view(".!?\n ").find(text[at - 1]) == std::string_view::npos)
            continue;
        const std::string after = trimmed(std::string_view(text).substr(at + marker.size()));
        const std::size_t after_chars = uni::char_count(after);
        if (!after.empty() &&
            !(after_chars <= 40 && (after.find('.') == std::string::npos || after_chars < 4)))
            continue;
        const std::string before = trimmed(std::string_view(text).substr(0, at));
        std::string out = before;
        if (!before.empty())
            out += "\n\n";
        out += marker;
        if (!after.empty())
            out += "\n" + after;
        return out;
    }
    return text;
}

std::optional<std::vector<std::uint64_t>> read_sources(const Json& object)
{
    const auto it = object.find("sources");
    if (it == object.end() || it->is_null())
        return std::vector<std::uint64_t>{};
    if (!it->is_array())
        return std::nullopt;
    std::vector<std::uint64_t> sources;
    for (const auto& element : *it) {
        // nlohmann::json parses whole numbers from zero up as unsigned, so -1, 3.0 and "3" each
        // make the whole answer unreadable.
        if (!element.is_number_unsigned())
            return std::nullopt;
        sources.push_back(element.get<std::uint64_t>());
    }
    return sources;
}

// The lenient counterpart of read_string_field: a value of the wrong type reads as empty and does
// not fail the answer.
std::string string_or_empty(const Json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

std::optional<Json> json_object_in_reply(std::string_view reply)
{
    // Prose or a code fence around the object falls away. Nested objects stay whole, as the last
    // brace closes the outermost one, but a brace in the surrounding prose widens the span that
    // gets parsed.
    const auto open = reply.find('{');
    const auto close = reply.rfind('}');
    // In a text like "} {" the braces are in the wrong order, and the length computed below would
    // wrap round.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return std::nullopt;
    auto parsed = detail::read_reply_json(reply.substr(open, close - open + 1));
    if (!parsed)
        return std::nullopt;
    return std::move(*parsed);
}

// Keeps two cases apart: a missing or null field is an empty string, while a field of another type
// is none and fails the reader that asked.
std::optional<std::string> read_string_field(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::string();
    if (!it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::vector<std::string>> read_string_list(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::vector<std::string>{};
    if (!it->is_array())
        return std::nullopt;
    std::vector<std::string> items;
    for (const auto& element : *it) {
        // One element that is no string fails the whole list. A null list reads as empty, but a
        // null inside a list does not pass.
        auto text = read_string_element(element);
        if (!text)
            return std::nullopt;
        items.push_back(std::move(*text));
    }
    return items;
}

std::optional<std::string> read_string_element(const Json& value)
{
    if (!value.is_string())
        return std::nullopt;
    return value.get<std::string>();
}

std::optional<AnswerReading> read_answer(const Json& value)
{
    if (!value.is_object())
        return std::nullopt;
    AnswerReading reading;
    // A missing or null "answered" leaves the default, false, so an answer counts as given only
    // when the model says so.
    if (const auto it = value.find("answered"); it != value.end() && !it->is_null()) {
        if (!it->is_boolean())
            return std::nullopt;
        reading.answered = it->get<bool>();
    }
    auto sources = read_sources(value);
    auto answer = read_string_field(value, "answer");
    if (!sources || !answer)
        return std::nullopt;
    reading.sources = std::move(*sources);
    reading.answer = std::move(*answer);
    return reading;
}

std::optional<InsightsReading> read_insights(const Json& value)
{
    if (!value.is_object())
        return std::nullopt;
    auto one_line = read_string_field(value, "oneLine");
    auto ask_of_me = read_string_field(value, "askOfMe");
    auto bullets = read_string_list(value, "bullets");
    auto replies = read_string_list(value, "replies");
    if (!one_line || !ask_of_me || !bullets || !replies)
        return std::nullopt;
    // Filled by position, in the order the struct declares its members and not the order they were
    // read above. Moving a member in the struct means changing this line too.
    return InsightsReading{std::move(*one_line), std::move(*bullets), std::move(*ask_of_me),
                           std::move(*replies)};
}

// "conditions" and "actions" must be present as arrays, though they may be empty, and one bad
// element fails the rule. The remaining fields are optional and fall back to defaults.
std::optional<RuleReading> read_rule_answer(const Json& value)
{
    if (!value.is_object())
        return std::nullopt;
    const auto conditions = value.find("conditions");
    const auto actions = value.find("actions");
    if (conditions == value.end() || !conditions->is_array() || actions == value.end() ||
        !actions->is_array())
        return std::nullopt;
    RuleReading reading;
    for (const auto& element : *conditions) {
        if (!element.is_object())
            return std::nullopt;
        RuleCondition condition;
        // Each key is paired with the member it fills. All three must be strings in every
        // condition; an empty string passes, and its meaning is not checked here.
        for (auto [key, slot] :
             {std::pair{"field", &condition.field}, std::pair{"match", &condition.match},
              std::pair{"value", &condition.value}}) {
            const auto it = element.find(key);
            if (it == element.end() || !it->is_string())
                return std::nullopt;
            *slot = it->get<std::string>();
        }
        reading.conditions.push_back(std::move(condition));
    }
    for (const auto& element : *actions) {
        auto text = read_string_element(element);
        if (!text)
            return std::nullopt;
        reading.actions.push_back(std::move(*text));
    }
    reading.name = string_or_empty(value, "name");
    reading.target = string_or_empty(value, "target");
    reading.unsupported = string_or_empty(value, "unsupported");
    const auto match_all = value.find("matchAll");
    // Only an explicit false turns this off. Missing, null or a value such as "no" leaves it true.
    reading.matchAll =
        !(match_all != value.end() && match_all->is_boolean() && !match_all->get<bool>());
    return reading;
}

// Numbers come in reading order with repeats kept: "[2, 5] and [2]" gives 2, 5, 2. One too large
// for 64 bits is skipped and the others in its group still count. Whether an email has that number
// is for the caller to check.
std::vector<std::uint64_t> cited_numbers(std::string_view text)
{
    std::vector<std::uint64_t> numbers;
    for (const auto& match : citation_group().find_all(text))
        for (auto piece : uni::split_view(*match.group(1), ','))
            if (auto number = read_unsigned(core::trim_white_space(piece)))
                numbers.push_back(*number);
    return numbers;
}

// Citations in the text take precedence over the model's separate source list, which is used only
// when the text names no offered email. With emails 1 to 3, "[2][9][2]" gives the citation 2. The
// text itself is not changed, so "[9]" stays in it.
FinishedAnswer finish_answer_citations(const AnswerReading& reading,
                                       const std::vector<NumberedEmail>& emails)
{
    std::set<std::uint64_t> valid;
    for (const auto& email : emails)
        valid.insert(email.number);
    std::vector<std::uint64_t> cited;
    std::set<std::uint64_t> seen;
    for (auto number : cited_numbers(reading.answer))
        if (seen.insert(number).second && valid.contains(number))
            cited.push_back(number);
    FinishedAnswer finished{reading.answer, cited, reading.answered};
    if (cited.empty()) {
        // Each email once, however often the model names it: the list is never longer than
        // the emails offered.
        finished.citations.clear();
        seen.clear();
        for (auto number : reading.sources)
            if (valid.contains(number) && seen.insert(number).second)
                finished.citations.push_back(number);
        // An answer that names no source at all counts as not answered, whatever the model
        // claimed.
        if (reading.sources.empty())
            finished.answered = false;
    }
    return finished;
}

// Works from the citations in each line, not from answer.citations: a line that cites no offered
// email is dropped, as it would have no thread to open. An answer whose emails appear only in the
// source list therefore gives no lines.
std::vector<BriefLine> brief_lines_from_answer(const FinishedAnswer& answer,
                                               const std::vector<NumberedEmail>& emails)
{
    std::vector<BriefLine> lines;
    if (!answer.answered)
        return lines;
    std::unordered_map<std::uint64_t, std::string> threads;
    for (const auto& email : emails)
        threads.emplace(email.number, email.threadId);
    for (auto line : split_lines(answer.answer)) {
        BriefLine brief;
        for (auto number : cited_numbers(line)) {
            // Two emails of one conversation share a thread, so "[1, 2]" can add a single id. Ids
            // keep the order of first mention.
            const auto it = threads.find(number);
            if (it != threads.end() && std::find(brief.threadIds.begin(), brief.threadIds.end(),
                                                 it->second) == brief.threadIds.end())
                brief.threadIds.push_back(it->second);
        }
        // The numbers were read above, so the citations can go now. Bold marks go before the list
        // marker, because in "**1.** Pay rent" the marker starts the line only once the asterisks
        // are gone.
        std::string text = citation_with_space().replace_all(line, "");
        text = replace_all(replace_all(text, "**", ""), "__", "");
        text = trimmed(remove_first(list_marker(), trimmed(text)));
        // A line of a brief is a sentence; one that runs on is cut, as it goes into a file, a
        // desktop notification and the Today view.
        if (text.size() > most_brief_line_chars)
            text = trimmed(first_chars(text, most_brief_line_chars));
        if (text.empty() || brief.threadIds.empty())
            continue;
        brief.text = std::move(text);
        lines.push_back(std::move(brief));
        // Counts the lines kept, so dropped ones don't use up a place.
        if (lines.size() == 5)
            break;
    }
    return lines;
}

// Only the first line, after an opening code fence, is looked at for a subject. "Subject: Lunch"
// followed by more lines gives "Lunch" and the tidied rest; without the label the whole text is
// the body.
DraftParts split_draft_subject(std::string_view input)
{
    std::string text = trimmed(input);
    if (text.starts_with("```")) {
        const auto feed = text.find('\n');
        // With no line feed there is only the fence line so far, which holds neither subject nor
        // body.
        text = feed == std::string::npos ? std::string() : trimmed(text.substr(feed + 1));
    }
    const auto feed = text.find('\n');
    const std::string first = feed == std::string::npos ? text : text.substr(0, feed);
    const std::string plain = trimmed(core::markdown_to_plain_text(first));
    const std::string lower = core::to_lower_unicode(plain);
    if (lower.starts_with("subject:")) {
        std::size_t at = 0;
        // The label is recognised in the lower-cased copy but skipped in `plain`, eight code
        // points on, so the subject keeps its capitals.
        for (int n = 0; n < 8 && at < plain.size(); ++n)
            at += uni::decode_at(plain, at).len;
        return {trimmed(std::string_view(plain).substr(at)),
                feed == std::string::npos ? std::string() : tidy_draft_body(text.substr(feed + 1))};
    }
    if (feed == std::string::npos) {
        std::string_view start = lower;
        while (!start.empty() &&
               (start.front() == '*' || start.front() == '_' || start.front() == '#'))
            start.remove_prefix(1);
        // A text that is no more than the start of the label, such as "Sub" or "**Subj", gives two
        // empty parts, so it does not show up as body text.
        if (!start.empty() && start.size() <= 8 && std::string_view("subject:").starts_with(start))
            return {};
    }
    return {std::string(), tidy_draft_body(text)};
}

std::string tidy_draft_body(std::string_view input)
{
    std::string text = trimmed(input);
    if (text.ends_with("```"))
        text = trimmed(std::string_view(text).substr(0, text.size() - 3));
    text = trimmed(replace_all(text, "\r\n", "\n"));
    // Past this point the text has at least one line, which lines.front() below relies on.
    if (text.empty())
        return text;

    static const platform::Regex leading_bullet(R"(^\s*(?:[-*•])\s+)");
    {
        auto lines = split_on_feed(text);
        const auto match = leading_bullet.find(lines.front());
        // A lone bullet before the first line is taken off, but a real list, with an item on a
        // later line, keeps all its markers. The match's end can be used on `text` because the
        // first line starts at its offset 0.
        if (match && std::none_of(lines.begin() + 1, lines.end(),
                                  [](const std::string& l) { return is_list_item_line(l); }))
            text = text.substr(match->end());
    }
    text = sign_off_break(greeting_break(std::move(text)));

    // Split afresh, as the greeting and sign-off steps may have added lines.
    auto lines = split_on_feed(text);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out.push_back(lines[i]);
        if (i + 1 == lines.size())
            break;
        const std::string& line = lines[i];
        const std::string& next = lines[i + 1];
        const bool ends_sentence =
            !line.empty() && std::string_view(".!?").find(line.back()) != std::string_view::npos;
        const bool next_starts_text =
            !next.empty() && !core::is_white_space(uni::decode_at(next, 0).cp);
        // A line that ends a sentence and is followed directly by text gets an empty line after
        // it, so "Done.\nNext" becomes two paragraphs. List items stay together, and so does
        // "Best,\nAnn", since a comma ends no sentence.
        if (ends_sentence && next_starts_text && !is_list_item_line(line) &&
            !is_list_item_line(next))
            out.emplace_back();
    }
    return collapse_feeds(join_lines(out));
}

// Narrower than list_marker for numbers: "1. " counts as an item and "1) " does not.
bool is_list_item_line(std::string_view line)
{
    static const platform::Regex item(R"(^(?:[-*+•] |\p{N}+\. ))");
    // Trailing white space is trimmed first, so "- " alone is no item.
    const auto text = core::trim_blanks_keep_line_breaks(line);
    return item.is_match(text);
}

std::optional<std::string> unwrap_bold_line(std::string_view line)
{
    const std::string_view text = core::trim_white_space(line);
    // Four characters or fewer can hold nothing between two markers, and the subtraction below
    // needs at least four bytes.
    if (uni::char_count(text) <= 4)
        return std::nullopt;
    for (std::string_view marker : {std::string_view("**"), std::string_view("__")}) {
        if (!text.starts_with(marker) || !text.ends_with(marker))
            continue;
        const auto inner = text.substr(2, text.size() - 4);
        // A marker inside means separate bold parts, as in "**Now** or **later**", where removing
        // the outer pair would leave unbalanced marks.
        if (inner.find(marker) != std::string_view::npos || is_blank(inner))
            continue;
        return std::string(inner);
    }
    return std::nullopt;
}

// Strips the heading mark before the bold marks, so "## **Next steps**" ends as "Next steps". Bold
// stays when the line is longer than eight words or when its inner text is exactly one of
// `remembered`.
std::string tidy_written_line(std::string_view line, const std::vector<std::string>& remembered)
{
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    std::string out = remove_first(heading_mark(), line);
    if (auto inner = unwrap_bold_line(out);
        inner && std::find(remembered.begin(), remembered.end(), *inner) == remembered.end() &&
        word_count(*inner) <= 8)
        out = std::move(*inner);
    return out;
}

std::string tidy_written_text(std::string_view text, std::optional<std::string_view> earlier)
{
    static const platform::Regex last_bullet(R"(^\s*[-*•]\s+)");
    static const platform::Regex list_line(R"(^\s*([-*•]|\d+[.)])\s+)");
    std::vector<std::string> remembered;
    // Headings, and a bullet on the last line, that the writer wrote themselves are kept: only
    // those the model adds are taken off.
    bool own_headings = false;
    bool own_last_bullet = false;
    if (earlier)
        for (auto line : split_lines(*earlier)) {
            if (auto inner = unwrap_bold_line(line))
                remembered.push_back(std::move(*inner));
            own_headings = own_headings || heading_mark().is_match(line);
            // Overwritten at each line that isn't blank, so after the loop it tells about the last
            // such line only.
            if (!is_blank(line))
                own_last_bullet = last_bullet.is_match(line);
        }
    auto lines = split_on_feed(replace_all(text, "\r\n", "\n"));
    for (auto& line : lines) {
        // One heading in the earlier text is enough to keep all headings in the new one; they lose
        // only trailing blanks and skip the bold step.
        if (own_headings && heading_mark().is_match(line)) {
            const auto end = line.find_last_not_of(" \t");
            line.erase(end == std::string::npos ? 0 : end + 1);
            continue;
        }
        line = tidy_written_line(line, remembered);
    }

    // Indexes of the lines that aren't blank, so that empty lines between the last line and the
    // one before it don't hide a list.
    std::vector<std::size_t> filled;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (!is_blank(lines[i]))
            filled.push_back(i);
    if (!filled.empty()) {
        std::string& last = lines[filled.back()];
        const auto match = last_bullet.find(last);
        const bool after_list =
            filled.size() >= 2 && list_line.is_match(lines[filled[filled.size() - 2]]);
        // Takes the bullet off a short closing line that continues no list: "Thanks for the
        // help.\n- Ann" ends with "Ann". More than four words, a list item just before, or a
        // bullet on the writer's own last line keeps it.
        if (match && !after_list && !own_last_bullet &&
            word_count(std::string_view(last).substr(match->end())) <= 4)
            last = last.substr(match->end());
    }
    std::string out = collapse_feeds(join_lines(lines));
    // Only line feeds at the front are dropped; indentation of the first line and feeds at the end
    // remain.
    const auto start = out.find_first_not_of('\n');
    return start == std::string::npos ? std::string() : out.substr(start);
}

std::vector<std::string> clean_list_items(const std::vector<std::string>& items)
{
    static const platform::Regex breaks(R"(\s*\n\s*)");
    std::vector<std::string> out;
    for (const auto& item : items) {
        // Each item has to end up on one line, so a break and the white space around it become one
        // space before the list marker is looked for.
        std::string one_line = trimmed(breaks.replace_all(core::markdown_to_plain_text(item), " "));
        std::string text = remove_first(list_marker(), one_line);
        if (!text.empty())
            out.push_back(std::move(text));
    }
    return out;
}

// Compares items without regard to case or to punctuation at either end, and keeps the first
// spelling: of "Call Ann." and "call Ann" only "Call Ann." remains. Items that are nothing but
// punctuation are dropped.
std::vector<std::string> unique_items(const std::vector<std::string>& items)
{
    std::set<std::string> seen;
    std::vector<std::string> out;
    for (const auto& item : items) {
        std::string text = trimmed(item);
        std::string_view key = text;
        std::string lower = core::to_lower_unicode(key);
        std::string_view k = lower;
        // Moves by whole code points from both ends, as a punctuation mark can take several bytes
        // in UTF-8. Punctuation inside the item still counts as a difference.
        while (!k.empty() && is_punctuation_char(uni::decode_at(k, 0).cp))
            k.remove_prefix(uni::decode_at(k, 0).len);
        while (!k.empty() && is_punctuation_char(uni::decode_before(k, k.size()).cp))
            k.remove_suffix(uni::decode_before(k, k.size()).len);
        if (k.empty() || !seen.insert(std::string(k)).second)
            continue;
        out.push_back(std::move(text));
    }
    return out;
}

} // namespace wh::intel::ai
