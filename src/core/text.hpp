#pragma once
// Plain words out of mail: HTML to text, removal of links, picture placeholders and footers,
// the subject key of a reply, white-space collapsing and paragraph splitting. None of these
// fails; each takes a text and returns a new one.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wh::core {

// Readable plain text of an HTML document or fragment, made in one pass over its bytes.
std::string html_to_text(std::string_view html);

// Collapses blanks inside lines, trims lines, keeps at most one empty line between lines with
// text and trims the whole.
std::string tidy_text_lines(std::string_view text);

// Removes web addresses and "[image: ...]" / "[cid: ...]" placeholders. A text holding none
// of "http", "www.", "[image:", "[cid:" comes back byte for byte.
std::string strip_links_and_placeholders(std::string_view text);

// Cuts off a mail footer (unsubscribe notices, copyright lines and the postal address above).
std::string strip_footer_lines(std::string_view text);

// The lower-case subject key that matches a reply or forward to its thread.
std::string strip_reply_prefixes(std::string_view subject);

// The words of the text joined by single spaces.
std::string collapse_whitespace(std::string_view text);

// Paragraphs of a plain-text body: split at blank lines, trimmed, empty ones dropped.
std::vector<std::string> split_into_paragraphs(std::string_view text);

// One step over the pieces of a text between occurrences of a separator: the next piece
// trimmed of white space, skipping pieces that are empty after trimming; none when the text
// is used up. `rest` is advanced past the piece returned.
std::optional<std::string_view> next_nonblank_trimmed_line(std::string_view& rest,
                                                           std::string_view separator);

} // namespace wh::core
