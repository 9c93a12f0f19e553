// Fuzzes the IMAP response framer and parser: any bytes, split anywhere, must either give
// parsed responses or a clean "unreadable", never a crash, a hang or unbounded memory.
// fuzz-libs: wh_imap

#include "imap/response.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    // The first byte chooses how the rest is cut into reads.
    const std::size_t chunk = 1 + data[0] % 64;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    wh::imap::ResponseLimits limits;
    limits.max_literal = 1 << 16;
    limits.max_response = 1 << 17;
    wh::imap::ResponseFramer framer(limits);
    for (std::size_t at = 0; at < input.size(); at += chunk) {
        framer.feed(input.substr(at, chunk));
        while (true) {
            auto next = framer.next();
            if (!next || !*next) {
                break;
            }
            (void)wh::imap::parse_response(**next, limits);
        }
    }
    // The whole input parsed as one response must not misbehave either.
    (void)wh::imap::parse_response(input, limits);
    return 0;
}
