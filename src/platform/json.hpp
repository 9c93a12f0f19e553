#pragma once
// JSON reading and writing with the rules our stored and exchanged JSON needs, over
// nlohmann-json. Only the forward declarations are pulled in here; a .cpp that builds or reads
// values includes <nlohmann/json.hpp> itself.
//
// Reading: one JSON text, white space allowed anywhere, nothing but white space after it, and
// a key that occurs twice in one object is refused unless the caller keeps the last one.
// Writing: compact (no white space) or pretty (two-space indent); object keys come out in the
// value's own order, so build records as `nlohmann::ordered_json` to fix their key order.
// Only the characters JSON requires are escaped; bytes that are not valid UTF-8 are written as
// U+FFFD instead of failing.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace wh::platform {

struct JsonError {
    // The reader's description, e.g. "syntax error while parsing value ... at line 1, column 7"
    // or "the key \"id\" occurs twice in one object".
    std::string message;
    // The text nests deeper than max_json_depth.
    bool too_deep = false;
    // The value read would take more memory than the reader was given.
    bool too_large = false;
};

// The deepest nesting any JSON we read may have: writing and freeing a value recurse once per
// level, so deeper hostile input would overflow the stack.
inline constexpr int max_json_depth = 512;

template <class T> using JsonResult = std::expected<T, JsonError>;

// What a reader does with a key that occurs twice in one object.
enum class RepeatedKeys {
    refuse,    // the text is refused
    keep_last, // the later value stands, as a JavaScript reader has it
};

JsonResult<nlohmann::json> parse_json(std::string_view text,
                                      RepeatedKeys repeated = RepeatedKeys::refuse);
// Same, refusing a text whose value would take more than about `max_memory` bytes. A value
// read takes tens of bytes however short its text, so a text of tiny values ("[0,0,...]",
// "[[],[],...]") takes many times its own size; the reader counts as it goes and stops there.
JsonResult<nlohmann::json> parse_json(std::string_view text, RepeatedKeys repeated,
                                      std::size_t max_memory);
// Same, keeping each object's keys in the order they were read.
JsonResult<nlohmann::ordered_json> parse_ordered_json(std::string_view text);

// `text` as one JSON string, quotes included, escaped as the writers below escape texts (a
// broken UTF-8 sequence becomes U+FFFD).
std::string write_json_text(std::string_view text);
std::string write_json_compact(const nlohmann::ordered_json& value);
std::string write_json_compact(const nlohmann::json& value);
std::string write_json_pretty(const nlohmann::ordered_json& value);
std::string write_json_pretty(const nlohmann::json& value);

} // namespace wh::platform
