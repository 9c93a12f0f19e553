/*
 * Cuts a descriptor's byte stream into lines with bounded memory. next() uses up the bytes between
 * start_ and end_ before it reads another chunk; both persist between calls, so one chunk can
 * serve many lines, while line_ gathers a line that spans chunks.
 */
#include "mcp/line_reader.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace wh::mcp {

namespace {
constexpr std::size_t kChunk = 64 * 1024;
}

LineReader::LineReader(int fd, std::size_t cap)
    : fd_(fd), cap_(cap), buffer_(std::make_unique<char[]>(kChunk))
{
}

std::optional<InputLine> LineReader::next()
{
    if (failed_)
        return std::nullopt;
    for (;;) {
        while (start_ < end_) {
            const char* from = buffer_.get() + start_;
            const auto* feed = static_cast<const char*>(std::memchr(from, '\n', end_ - start_));
            const std::size_t count = feed ? static_cast<std::size_t>(feed - from) : end_ - start_;
            start_ += count + (feed ? 1 : 0);
            if (skipping_) {
                skipping_ = !feed;
                continue;
            }
            // Testing before the append keeps line_ within the cap. With a cap of 10, 8 held bytes
            // and 3 new ones make 11 and the line is refused; 8 and 2 pass.
            if (line_.size() + count > cap_) {
                line_.clear();
                skipping_ = !feed;
                return InputLine{{}, true};
            }
            line_.append(from, count);
            if (feed) {
                InputLine line{std::move(line_), false};
                // A moved-from string has an unspecified value, so it is emptied for the next
                // line.
                line_.clear();
                return line;
            }
        }
        const auto got = ::read(fd_, buffer_.get(), kChunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            failed_ = true;
            if (got == 0 && !line_.empty() && !skipping_) {
                InputLine line{std::move(line_), false};
                line_.clear();
                return line;
            }
            return std::nullopt;
        }
        start_ = 0;
        end_ = static_cast<std::size_t>(got);
    }
}

} // namespace wh::mcp
