#pragma once

// Reading what an IMAP server sends: framing the byte stream into whole responses (literals
// included, whatever way the bytes were split on the wire) and parsing one response into
// values.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wh::imap {

// One token of a response. Atoms keep their text as sent (numbers are atoms too); quoted strings
// and literals both become `string` with the escapes removed.
struct Value {
    enum class Kind : std::uint8_t { atom, string, nil, list };

    Kind kind = Kind::atom;
    std::string text;
    std::vector<Value> items;

    bool is_atom() const { return kind == Kind::atom; }
    bool is_string() const { return kind == Kind::string; }
    bool is_nil() const { return kind == Kind::nil; }
    bool is_list() const { return kind == Kind::list; }
    // An atom or a string: anything that carries text.
    bool is_text() const { return kind == Kind::atom || kind == Kind::string; }
    // The atom compared without regard to ASCII case.
    bool is_atom(std::string_view name) const;
    std::optional<std::uint32_t> number() const;
};

enum class Status : std::uint8_t { ok, no, bad, bye, preauth };

// "[NAME args]" of a status response. The name is upper-cased; `raw` is everything between the
// brackets after the name, for codes whose arguments do not tokenise.
struct ResponseCode {
    std::string name;
    std::vector<Value> args;
    std::string raw;
};

struct Response {
    enum class Kind : std::uint8_t {
        continuation, // "+ text"
        tagged,       // "A1 OK text"
        status,       // "* OK text", "* BYE text", ...
        data,         // "* 5 EXISTS", "* CAPABILITY ...", "* LIST ..."
    };

    Kind kind = Kind::data;
    std::string tag;
    Status status = Status::ok;
    std::optional<ResponseCode> code;
    std::string text;
    // Data responses: "* 5 FETCH (...)" has number 5 and name "FETCH"; "* LIST ..." has no
    // number. The name is upper-cased; the values are the tokens after it.
    std::optional<std::uint32_t> number;
    std::string name;
    std::vector<Value> values;

    bool is_status(Status s) const
    {
        return (kind == Kind::tagged || kind == Kind::status) && status == s;
    }
};

struct ResponseLimits {
    // One literal: room for any header or summary; body fetches raise it (see
    // `body_literal_limit`).
    std::size_t max_literal = 64u << 20;
    // One response: its literals and the rest of its lines.
    std::size_t max_response = 80u << 20;
    std::size_t max_depth = 256;
    // What the responses kept for one command may cost in memory, all together; parsing stops
    // as soon as a single response costs more.
    std::size_t max_kept = 256u << 20;
};

// The literal limit while a message body or an attachment is fetched.
inline constexpr std::size_t body_literal_limit = 256u << 20;

// Why a response could not be read. Every such failure makes the reply unreadable.
struct ParseError {
    std::string text;
};

// Splits incoming bytes into whole responses. Feed it whatever arrived; it keeps partial lines
// and partial literals until the rest comes.
class ResponseFramer {
public:
    explicit ResponseFramer(ResponseLimits limits = {}) : limits_(limits) {}

    void feed(std::string_view bytes);
    // The next whole response (its bytes without the final line break), none when more input is
    // needed, or an error when the response breaks a limit. The bytes stay in the framer's
    // buffer: the view is valid until the next call of `feed` or `next`.
    std::expected<std::optional<std::string_view>, ParseError> next();
    // Bytes received but not yet handed out as a response.
    std::size_t buffered() const { return buffer_.size() - start_; }
    const ResponseLimits& limits() const { return limits_; }
    // Changes the literal limit; the room a response has beside its literals stays as it was.
    void set_max_literal(std::size_t size)
    {
        limits_.max_response = limits_.max_response - limits_.max_literal + size;
        limits_.max_literal = size;
    }

private:
    ResponseLimits limits_;
    std::string buffer_;
    std::size_t start_ = 0;   // start of the response being framed
    std::size_t scan_ = 0;    // where to look for the next line break
    std::size_t segment_ = 0; // start of the line piece after the last literal
    std::size_t literal_ = 0; // literal bytes still to skip before scanning again
    bool failed_ = false;
};

std::expected<Response, ParseError> parse_response(std::string_view bytes,
                                                   const ResponseLimits& limits = {});

const char* status_name(Status status);

// What a parsed response costs in memory, roughly: its own size and that of its texts and
// values.
std::size_t footprint(const Response& response);

} // namespace wh::imap
