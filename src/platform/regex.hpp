#pragma once
// Regular expressions over PCRE2: Perl syntax, UTF-8 text, Unicode classes (\d \s \w \b follow
// Unicode), JIT-compiled when the machine allows it.
//
//   static const Regex keyword("(?i)\\b(?:code|otp)\\b");   // compiled once, shared by threads
//   if (auto m = keyword.find(text)) use(m->start(), m->end(), m->group(1));
//
// A pattern that fails to compile is kept as a regex that never matches (`ok()` and `error()`
// say why). Every search runs under a backtracking limit; a search that hits it counts as
// "no match", so a hostile text can slow nothing down for long. Offsets are byte offsets into
// the text; texts that are not valid UTF-8 are searched safely (invalid bytes never match).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wh::platform {

struct RegexOptions {
    bool case_insensitive = false; // as (?i) in front
    bool multiline = false;        // ^ and $ at every line, as (?m)
    // Backtracking budgets per search; the defaults leave ordinary patterns far below them.
    std::uint32_t match_limit = 5'000'000;
    std::uint32_t depth_limit = 10'000;
};

// One match: the whole match is group 0; a group that did not take part has no value.
class RegexMatch {
public:
    std::size_t start() const { return groups_[0]->first; }
    std::size_t end() const { return groups_[0]->second; }
    std::string_view text() const { return *group(0); }
    // Number of groups including group 0.
    std::size_t size() const { return groups_.size(); }
    bool matched(std::size_t index) const { return index < groups_.size() && groups_[index]; }
    std::optional<std::string_view> group(std::size_t index) const;
    // Byte range of a group that took part.
    std::optional<std::pair<std::size_t, std::size_t>> span(std::size_t index) const
    {
        return index < groups_.size() ? groups_[index] : std::nullopt;
    }

private:
    friend class Regex;
    std::string_view subject_;
    std::vector<std::optional<std::pair<std::size_t, std::size_t>>> groups_;
};

class Regex {
public:
    explicit Regex(std::string_view pattern, RegexOptions options = {});

    bool ok() const { return code_ != nullptr; }
    // Why the pattern did not compile ("missing closing parenthesis at offset 3"), or empty.
    const std::string& error() const { return error_; }
    // Capture groups in the pattern, not counting group 0.
    std::size_t group_count() const;

    bool is_match(std::string_view text) const { return find(text).has_value(); }
    // The first match that starts at or after byte `from`.
    std::optional<RegexMatch> find(std::string_view text, std::size_t from = 0) const;
    // Every non-overlapping match, left to right. An empty match right where the previous
    // match ended is skipped.
    std::vector<RegexMatch> find_all(std::string_view text) const;
    // Each match replaced by `replacement` taken literally ("$1" is not expanded).
    std::string replace_all(std::string_view text, std::string_view replacement) const;
    // Each match replaced by what `make` returns for it.
    std::string replace_all(std::string_view text,
                            const std::function<std::string(const RegexMatch&)>& make) const;

private:
    struct Code;
    std::shared_ptr<const Code> code_;
    std::string error_;
};

// `text` with every character that has a meaning in a pattern escaped, so that it matches
// itself literally when put inside a pattern.
std::string regex_escape(std::string_view text);

} // namespace wh::platform
