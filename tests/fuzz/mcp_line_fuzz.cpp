// fuzz-libs: wh_mcp
// JSON-RPC lines as an assistant sends them to `wrenhollow --mcp`, and reply lines from the
// running copy. Each input is split at line feeds and read in order on one protocol state, so
// the handshake and per-request modes are both reached.
#include "mcp/rpc.hpp"
#include "mcp/wire.hpp"
#include "platform/json.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    wh::mcp::ServerContext context;
    wh::mcp::ProtocolState state;
    std::size_t start = 0;
    while (start <= input.size()) {
        auto end = input.find('\n', start);
        if (end == std::string_view::npos)
            end = input.size();
        const auto line = input.substr(start, end - start);
        auto outcome = wh::mcp::handle_line(line, state, context);
        for (const auto& message : outcome.messages)
            (void)wh::platform::write_json_compact(message);
        (void)wh::mcp::parse_tool_output(line);
        start = end + 1;
    }
    return 0;
}
