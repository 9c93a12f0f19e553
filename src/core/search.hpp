#pragma once
// The search box's language: free words mixed with operators ("from:anna is:unread
// after:2024-03-01"). Parsing never fails; a token that is not a well-formed operator stays a
// free word, so a mistyped operator still finds mail containing the typed text.

#include "core/folder_role.hpp"
#include "core/stored_json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wh::platform {
class TimeZone;
}

namespace wh::core {

// The folder words of "in:".
enum class SearchFolder : std::uint8_t { inbox, sent, archive, drafts, trash, junk, all };

// Every list keeps the input order, duplicates included.
struct SearchQuery {
    std::vector<std::string> words;         // free words, as typed, quotes removed
    std::vector<std::string> excludedWords; // "-word": the text after the minus
    std::vector<std::string> from;
    std::vector<std::string> recipients; // "to:" and "cc:"
    std::vector<std::string> subject;
    std::vector<std::string> files; // "file:" and "filename:"
    std::vector<SearchFolder> folders;
    std::optional<bool> seen; // "is:read" true, "is:unread" false
    bool flagged = false;
    bool hasAttachment = false;
    std::optional<Timestamp> after;  // mail dated at or after this
    std::optional<Timestamp> before; // mail dated before this

    bool operator==(const SearchQuery&) const = default;
};

// Reads the current instant and the system's local zone (UTC when it cannot be determined).
SearchQuery parse_search_query(std::string_view text);
// The same with the clock and zone given.
SearchQuery parse_search_query(std::string_view text, Timestamp now,
                               const platform::TimeZone& zone);

// "2024-03-01", "2024/3/1": the start of that day in the zone.
std::optional<Timestamp> parse_search_date(std::string_view value, const platform::TimeZone& zone);
// "3d", "2w", "6m", "1y" (already lower-cased): that long before now, by calendar arithmetic.
std::optional<Timestamp> parse_relative_age(std::string_view value, Timestamp now,
                                            const platform::TimeZone& zone);
// The word must already be lower case.
std::optional<SearchFolder> parse_search_folder(std::string_view word);
// none for `all`.
std::optional<FolderRole> search_folder_role(SearchFolder folder);

// The start of a search box's text that searches read, locally and on the servers: at most
// `search_text_cap` bytes, cut at the last white space within them so that no word is cut
// short, else between two characters. A page pasted into the box is searched by its start.
inline constexpr std::size_t search_text_cap = 1'000;
std::string_view searched_text(std::string_view text);

// One word as a quoted FTS5 prefix term: budget gives "budget"*; inner quotes are doubled, so
// no character of the word acts as FTS5 syntax.
std::string fts_prefix_term(std::string_view word);
// Whether the word holds a character the full-text index keeps in its tokens (a letter, a digit
// or a private-use character); the term of a word of punctuation, symbols or emoji alone
// matches nothing.
bool fts_term_can_match(std::string_view word);

} // namespace wh::core
