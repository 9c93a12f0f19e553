/*
 * Compiles patterns with PCRE2 and runs limited searches over UTF-8 text. The constructor gathers
 * the compiled pattern and its match context in a Code object and stores it in code_ only once it
 * is complete; copies of a Regex then share it unchanged. find performs the actual search,
 * find_all calls it repeatedly, and both forms of replace_all rest on find_all. A match holds a
 * view of the searched text, so that text must outlive it.
 */
#include "platform/regex.hpp"

// Must be defined before pcre2.h is included. With 8-bit code units, PCRE2's offsets are byte
// offsets and fit string_view directly.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace wh::platform {

// Owns both PCRE2 objects. The free functions accept null, so an object whose context was never
// created is still released properly.
struct Regex::Code {
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;
    bool jit = false;

    ~Code()
    {
        pcre2_match_context_free(context);
        pcre2_code_free(code);
    }
};

namespace {

// Moves to the start of the next UTF-8 character by skipping continuation bytes (10xxxxxx). For
// "é", bytes C3 A9, position 0 gives 2, not 1. Callers make sure that `at` is below the text's
// size.
std::size_t next_char(std::string_view text, std::size_t at)
{
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        ++at;
    return at;
}

} // namespace

Regex::Regex(std::string_view pattern, RegexOptions options)
{
    // PCRE2_MATCH_INVALID_UTF relaxes only the searched text; a pattern that is itself invalid
    // UTF-8 fails to compile.
    std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (options.case_insensitive)
        flags |= PCRE2_CASELESS;
    if (options.multiline)
        flags |= PCRE2_MULTILINE;

    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     flags, &error_code, &error_offset, nullptr);
    // Returning here leaves code_ empty, which is what ok() tests and what makes every later find
    // give no match.
    if (!code) {
        PCRE2_UCHAR buffer[256];
        pcre2_get_error_message(error_code, buffer, sizeof buffer);
        error_ = std::string(reinterpret_cast<const char*>(buffer)) + " at offset " +
                 std::to_string(error_offset);
        return;
    }
    auto compiled = std::make_shared<Code>();
    compiled->code = code;
    // JIT is an optimisation only: where it is unavailable the interpreter runs the same search.
    compiled->jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
    compiled->context = pcre2_match_context_create(nullptr);
    // `compiled` is dropped on this return and frees the pattern with it.
    if (!compiled->context) {
        error_ = "out of memory";
        return;
    }
    // The match limit also binds JIT code, while the depth limit applies only to the interpreter.
    pcre2_set_match_limit(compiled->context, options.match_limit);
    pcre2_set_depth_limit(compiled->context, options.depth_limit);
    code_ = std::move(compiled);
}

std::size_t Regex::group_count() const
{
    if (!code_)
        return 0;
    std::uint32_t count = 0;
    pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &count);
    return count;
}

std::optional<std::string_view> RegexMatch::group(std::size_t index) const
{
    if (!matched(index))
        return std::nullopt;
    auto [start, end] = *groups_[index];
    return subject_.substr(start, end - start);
}

std::optional<RegexMatch> Regex::find(std::string_view text, std::size_t from) const
{
    // `from` may equal the size, so that a pattern such as "$" can still match at the very end.
    if (!code_ || from > text.size())
        return std::nullopt;
    // Match data per call keeps a shared pattern safe to use from many threads at once.
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_->code, nullptr), &pcre2_match_data_free);
    if (!data)
        return std::nullopt;
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    int rc = pcre2_match(code_->code, subject, text.size(), from, 0, data.get(), code_->context);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        // The JIT's small stack ran out on a deep pattern: the interpreter, which works on the
        // heap under the depth limit, decides instead.
        rc = pcre2_match(code_->code, subject, text.size(), from, PCRE2_NO_JIT, data.get(),
                         code_->context);
    }
    // Anything but a match (no match, a limit hit, an error) is no match.
    if (rc < 0)
        return std::nullopt;

    RegexMatch match;
    match.subject_ = text;
    std::uint32_t pairs = pcre2_get_ovector_count(data.get());
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    std::size_t groups = group_count() + 1;
    // Group 0 always gets an entry, which start() and end() dereference without a check. Two
    // captures give three entries.
    match.groups_.resize(groups);
    // The vector holds start and end side by side, so group 1 is at positions 2 and 3. Groups that
    // took no part stay without a value.
    for (std::size_t i = 0; i < groups && i < pairs; ++i) {
        if (ovector[2 * i] != PCRE2_UNSET)
            match.groups_[i] =
                std::pair<std::size_t, std::size_t>(ovector[2 * i], ovector[2 * i + 1]);
    }
    // \K can put the start after the end; such a match is reported as empty at its end.
    if (match.groups_[0]->first > match.groups_[0]->second)
        match.groups_[0]->first = match.groups_[0]->second;
    return match;
}

// With the pattern a* on "baac" the matches are 0-0, 1-3 and 4-4. The search from 3 finds an empty
// match exactly where "aa" ended, so it is skipped and the search goes on from 4.
std::vector<RegexMatch> Regex::find_all(std::string_view text) const
{
    std::vector<RegexMatch> matches;
    std::size_t from = 0;
    std::optional<std::size_t> last_end;
    while (from <= text.size()) {
        auto m = find(text, from);
        if (!m)
            break;
        std::size_t start = m->start(), end = m->end();
        if (start == end && last_end && start == *last_end) {
            if (start >= text.size())
                break;
            from = next_char(text, start);
            continue;
        }
        matches.push_back(std::move(*m));
        last_end = end;
        // After an empty match the search has to move on by a whole character, or it would find
        // the same match forever.
        if (start == end) {
            if (end >= text.size())
                break;
            from = next_char(text, end);
        } else {
            from = end;
        }
    }
    return matches;
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const
{
    return replace_all(text, [&](const RegexMatch&) { return std::string(replacement); });
}

std::string Regex::replace_all(std::string_view text,
                               const std::function<std::string(const RegexMatch&)>& make) const
{
    std::string out;
    out.reserve(text.size());
    // Marks how far the text has been copied. Replacing \d+ in "a1b22c" with "#" appends "a", "#",
    // "b", "#" and finally the tail "c"; without a match the tail is the whole text.
    std::size_t copied = 0;
    for (const auto& m : find_all(text)) {
        out.append(text.substr(copied, m.start() - copied));
        out.append(make(m));
        copied = m.end();
    }
    out.append(text.substr(copied));
    return out;
}

std::string regex_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // A backslash before any ASCII punctuation makes it literal in PCRE2, so escaping '-' and
        // '#' does no harm where they have no meaning. Bytes of multi-byte characters pass through
        // unchanged.
        switch (c) {
        case '\\':
        case '^':
        case '$':
        case '.':
        case '|':
        case '?':
        case '*':
        case '+':
        case '(':
        case ')':
        case '[':
        case ']':
        case '{':
        case '}':
        case '-':
        case '#':
            out.push_back('\\');
            out.push_back(c);
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

} // namespace wh::platform
