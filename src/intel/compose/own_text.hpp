#pragma once
// The text an author wrote themselves, cut out of a message body: without the quoted
// history of the conversation, forwarded messages, signatures and "sent from my phone" lines.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wh::intel {

// The class of the div that holds the signature this program writes into its own drafts.
inline constexpr std::string_view own_signature_class = "wrenhollow-signature";

// The author's own text of a body given as HTML, plain text or both: paragraphs separated by
// one blank line. The HTML is used when it holds this program's signature block (up to the
// block) or when there is no plain text.
std::string extract_own_text(const std::optional<std::string>& html,
                             const std::optional<std::string>& plain);

// The own text without the signature that ends it, when it ends with the signature's words
// (white space between them and letter case aside): in plain text and Markdown the signature
// is written into the text, with no block around it.
std::string without_signature_text(std::string_view own_text, std::string_view signature_text);

// The paragraphs that come before the quoted history.
std::vector<std::string> strip_quoted_history(const std::vector<std::string>& paragraphs);

} // namespace wh::intel
