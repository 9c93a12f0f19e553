#pragma once
// Carrying one tool call to the running WrenHollow over its socket and turning its answer, or
// the reason there is none, into the tool result the assistant sees. The relay never produces
// a JSON-RPC error: every way the running copy is out of reach is a result with "isError".

#include "mcp/rpc.hpp"
#include "mcp/wire.hpp"

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace wh::mcp {

inline constexpr std::string_view kNotReachable =
    "WrenHollow didn't answer. Check that it's open and that Settings › Intelligence › Outside "
    "assistants is on. WrenHollow doesn't start by itself for an assistant.";
inline constexpr std::string_view kNoTestCopy =
    "You're in a coding agent, so WrenHollow connects only to a test copy, and none is running. "
    "Your real mail can't be reached from here.";
inline constexpr std::string_view kNoAnswer =
    "WrenHollow didn't answer this request. This command has to come from the same app as the "
    "WrenHollow that's open, so check that the path in the assistant's settings is that app.";
inline constexpr std::string_view kTooLarge =
    "This request is longer than the 1,000,000 bytes WrenHollow reads at once, so it wasn't "
    "sent. Send less in one request.";

// Relays waiting for the running copy at once; each may hold a request of up to 1,000,000 bytes,
// so a client that sends calls faster than they are answered is told to wait instead.
inline constexpr std::size_t kMaxCallsInFlight = 16;
inline constexpr std::string_view kTooManyCalls =
    "WrenHollow is already working on 16 requests from this assistant, so this one wasn't "
    "sent. Wait for an answer and try again.";

// Where calls go and how long each step may take; fixed when the process starts.
struct RelaySettings {
    bool coding_agent = false;
    std::optional<std::uint32_t> test_copy; // from --test-app-pid
    std::chrono::milliseconds write_timeout = kRelayTimeout;
    std::chrono::milliseconds read_timeout = kRelayTimeout;
};

// The socket a call goes to, and the text for "nothing is there".
struct SocketChoice {
    std::filesystem::path path;
    std::string_view missing_text;
};

// Chooses the running copy's socket, or the answer when no copy can be chosen.
std::variant<SocketChoice, ToolOutput> choose_socket(const RelaySettings& settings);

// Sends the call to the running copy and waits for its one reply line.
asio::awaitable<ToolOutput> relay_to_running_copy(const ToolCall& call,
                                                  const RelaySettings& settings);

// The "tools/call" result for an output; per-request calls get the extra members.
nlohmann::json tool_result(const ToolOutput& output, RequestMode mode,
                           const ServerContext& context);

} // namespace wh::mcp
