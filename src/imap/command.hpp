#pragma once

// Writing IMAP commands: tags, arguments as atoms, quoted strings or literals.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace wh::imap {

// One argument of a command.
struct Arg {
    enum class Kind : std::uint8_t {
        raw,     // sent exactly as given (verbs, sets, item lists, pre-quoted text)
        string,  // quoted, or sent as a literal when it holds bytes a quoted string cannot
        literal, // always a literal (message bodies)
    };
    Kind kind = Kind::raw;
    std::string text;
};

inline Arg raw(std::string_view text)
{
    return {Arg::Kind::raw, std::string(text)};
}
inline Arg str(std::string_view text)
{
    return {Arg::Kind::string, std::string(text)};
}
inline Arg lit(std::string_view bytes)
{
    return {Arg::Kind::literal, std::string(bytes)};
}

// The argument list of a command. (Braced lists inside co_await expressions trip a GCC 12
// coroutine bug, so call sites build their lists with this.)
template <class... A> std::vector<Arg> args(A&&... a)
{
    std::vector<Arg> out;
    out.reserve(sizeof...(A));
    (out.push_back(std::forward<A>(a)), ...);
    return out;
}

// A command ready to write. With synchronising literals it is cut into pieces: after writing
// every piece but the last, the server's continuation request must be awaited.
struct Command {
    std::string tag;
    std::vector<std::string> pieces;
};

enum class CommandError : std::uint8_t {
    line_break, // a string argument holds a carriage return or a line feed
    nul,        // an argument holds a NUL byte
};

// Builds "tag verb args...\r\n". `literal_plus` uses non-synchronising literals, which the
// server announced with LITERAL+.
std::expected<Command, CommandError> build_command(std::string_view tag, std::string_view verb,
                                                   const std::vector<Arg>& args, bool literal_plus);

// Free text in quotes for commands that must always be sent: line breaks and NUL bytes become
// spaces, backslashes and double quotes are escaped.
std::string quote_imap_string(std::string_view text);
// The same free text as a string argument: line breaks and NUL bytes become spaces, and the
// command quotes it, or sends it as a literal when it holds bytes outside ASCII (a quoted string
// may carry only ASCII, and strict servers refuse the whole command otherwise).
Arg free_text(std::string_view text);

// Hands out "A1", "A2", ... for one connection.
class TagCounter {
public:
    std::string next() { return "A" + std::to_string(++count_); }

private:
    std::uint64_t count_ = 0;
};

} // namespace wh::imap
