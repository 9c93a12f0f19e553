#pragma once
// One-time sign-in codes and one-click sign-in links in received mail, and the preparation
// of a downloaded body (its text, snippet, code and link) before the store files it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wh::core {

struct SignInCode {
    std::string code;                      // exactly as written in the mail
    std::optional<std::int64_t> expiresAt; // milliseconds since 1970, when the mail names one

    bool operator==(const SignInCode&) const = default;
};

// {"code":"483920","expiresAt":null}
std::string write_sign_in_code_json(const SignInCode& code);
// From an object or a [code, expiresAt] array; any other shape gives none.
std::optional<SignInCode> read_sign_in_code_json(std::string_view json);
// The stored codes of a conversation's messages, oldest first: the newest readable one.
std::optional<SignInCode> latest_sign_in_code(std::span<const std::optional<std::string>> codes);

struct FetchedBody {
    std::optional<std::string> text;
    std::optional<std::string> html;
};

struct PreparedBody {
    std::string bodyText;
    std::string snippet;
    std::optional<std::string> signInCode; // the SignInCode JSON
    std::optional<std::string> magicLink;

    bool operator==(const PreparedBody&) const = default;
};

// Why a body could not be prepared; the store turns it into its own error.
struct BodyPreparationError {
    enum class Kind { Date, Json };
    Kind kind = Kind::Date;
    std::string detail; // for Date: "date {ms}: {why}"

    bool operator==(const BodyPreparationError&) const = default;
};

std::expected<PreparedBody, BodyPreparationError>
prepare_message_body(std::string_view subject, std::int64_t date_ms, const FetchedBody& body);

// An https link of an anchor, as the expression
// (?i)<a\b[^>]*href\s*=\s*"(https://[^"]+)"[^>]*>([\s\S]*?)</a>
// finds them from left to right (its two groups), in one pass over the HTML: a pattern engine
// reads the rest of the HTML again from every tag left open.
struct HttpsAnchor {
    std::string_view address;
    std::string_view text;

    bool operator==(const HttpsAnchor&) const = default;
};
std::vector<HttpsAnchor> https_anchors(std::string_view html);

// A code candidate: byte range in the searched text.
struct CodeCandidate {
    std::size_t start = 0;
    std::size_t end = 0;
};

struct CodeLine {
    std::size_t start = 0;
    std::size_t end = 0;           // position of the line's terminator (or the text's end)
    std::size_t firstNonBlank = 0; // the line's end when the line is blank
};

struct CodeSearchContext {
    std::string_view text;
    std::vector<CodeLine> lines;
    bool strong = false;      // a strong sign-in keyword is in the message
    bool transaction = false; // transaction words are in the message
    // Where each lead-in word ("code", "PIN", ...) of `text` ends, found on first use: a text of
    // many numbers is searched for them once, not once for each number.
    mutable std::optional<std::vector<std::size_t>> leadInEnds;
};

struct RankedCandidate {
    CodeCandidate candidate;
    int rank = 0; // 0 strongest
};

// Lines end at every line feed and every carriage return.
std::vector<CodeLine> index_code_lines(std::string_view text);
// The rank of an accepted candidate, or none when it is rejected.
std::optional<int> score_sign_in_code(const CodeCandidate& candidate,
                                      const CodeSearchContext& context);
std::optional<RankedCandidate> first_sign_in_code(std::span<const CodeCandidate> candidates,
                                                  const CodeSearchContext& context);
std::optional<RankedCandidate> best_sign_in_code(std::span<const CodeCandidate> remaining,
                                                 const CodeSearchContext& context,
                                                 std::optional<RankedCandidate> best);
bool has_code_lead_in(std::string_view text);
// `has_code_lead_in` of the text from `line_start` (a line's start) up to `at`, the lead-in
// words looked up among those of the whole text.
bool has_code_lead_in_before(const CodeSearchContext& context, std::size_t line_start,
                             std::size_t at);
std::size_t count_digits_at(std::string_view text, std::size_t position);
bool digit_group_continues(std::string_view text, std::size_t position);

} // namespace wh::core
