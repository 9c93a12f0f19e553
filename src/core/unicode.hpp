#pragma once
// Small UTF-8 helpers for the byte-level text passes (the white-space set, trimming and
// lower-casing are in core/records.hpp).
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wh::core::unicode {

struct Decoded {
    char32_t cp;     // U+FFFD for an invalid sequence
    std::size_t len; // bytes consumed, at least 1
};

// Decodes the character that starts at byte `pos` (which must be inside `text`).
Decoded decode_at(std::string_view text, std::size_t pos);
// The character that ends right before byte `end` (which must be above 0).
Decoded decode_before(std::string_view text, std::size_t end);
void append_utf8(std::string& out, char32_t cp);

// Unicode alphabetic or numeric.
bool is_alphanumeric(char32_t cp);
bool is_alphabetic(char32_t cp);

std::string_view trim_white_space_start(std::string_view text);

std::string ascii_lower(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);
bool istarts_with_ascii(std::string_view text, std::string_view prefix);

// Number of characters (not bytes).
std::size_t char_count(std::string_view text);
// Position of the character boundary at or after `pos`.
std::size_t boundary_at_or_after(std::string_view text, std::size_t pos);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string make_valid_utf8(std::string_view bytes);
// `text` as valid UTF-8 of at most `max_chars` characters (at least 1): a longer text keeps its
// first `max_chars` - 1 and ends with "…".
std::string shortened(std::string_view text, std::size_t max_chars);
bool is_valid_utf8(std::string_view bytes);

// The pieces between occurrences of `sep` (an empty text gives one empty piece).
std::vector<std::string_view> split_view(std::string_view text, char sep);
// The same pieces handed to `visit` one at a time, in order, until it answers false; they are
// never gathered, so a text of megabytes of separators costs no memory.
template <class Visit> void for_each_split(std::string_view text, char sep, Visit visit)
{
    while (true) {
        const std::size_t at = text.find(sep);
        if (!visit(text.substr(0, at)) || at == std::string_view::npos)
            return;
        text.remove_prefix(at + 1);
    }
}
// The value of an ASCII hexadecimal digit, or -1.
int hex_digit_value(char c);

// Remembers the last answer of a forward search, so that a document full of unclosed
// markup ("<<<<", "<style><style>...") costs one pass instead of one pass per character.
template <typename Search> class CachedSearch {
public:
    explicit CachedSearch(Search search) : search_(std::move(search)) {}

    // The first match at or after `from`.
    std::size_t find(std::size_t from)
    {
        if (!(valid_ && from >= known_from_ && from <= result_)) {
            result_ = search_(from);
            known_from_ = from;
            valid_ = true;
        }
        return result_;
    }

private:
    Search search_;
    bool valid_ = false;
    std::size_t known_from_ = 0;
    std::size_t result_ = std::string_view::npos;
};

template <typename Search> CachedSearch<Search> cached(Search search)
{
    return CachedSearch<Search>(std::move(search));
}

} // namespace wh::core::unicode
