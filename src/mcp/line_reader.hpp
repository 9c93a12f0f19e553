#pragma once
// Reads standard input one line at a time, without ever holding more than the cap: a longer
// line is reported once and skipped up to its line feed, where reading picks up again.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace wh::mcp {

// The longest input line the `--mcp` process reads, without its line feed. The running copy
// takes request lines of at most this size, so a longer call could never be served anyway.
inline constexpr std::size_t kMaxInputLine = 1'000'000;

struct InputLine {
    std::string text; // without the line feed
    bool too_long = false;
};

class LineReader {
public:
    LineReader(int fd, std::size_t cap);

    // The next line; a last line without a line feed counts. None at the end of input or on a
    // read failure (a partly read line is dropped then).
    std::optional<InputLine> next();

private:
    int fd_;
    std::size_t cap_;
    std::unique_ptr<char[]> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::string line_;
    bool skipping_ = false;
    bool failed_ = false;
};

} // namespace wh::mcp
