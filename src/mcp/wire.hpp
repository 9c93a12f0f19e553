#pragma once
// The line protocol between an assistant's `--mcp` process and the running WrenHollow: where
// the socket lives, how one message is framed, the request and reply records, and the limits
// of each end. A connection carries one request line and one reply line.

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace wh::mcp {

using UnixSocket = asio::local::stream_protocol::socket;

// Limits of the `--mcp` process (the relay) and of the running copy (the socket server).
inline constexpr std::size_t kRelayLineCap = 8'000'000;
inline constexpr std::size_t kServerLineCap = 1'000'000;
inline constexpr std::chrono::milliseconds kRelayTimeout = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kServerTimeout = std::chrono::seconds(5);

// The version of the line protocol written into every request.
inline constexpr std::int64_t kWireVersion = 1;

// Why a line could not be written or read. The callers choose the words for the user.
enum class WireFailure { write_failed, read_failed, ended, too_long, timed_out };

// Sends `message` and a line feed; the whole write must finish within `timeout`.
asio::awaitable<std::expected<void, WireFailure>>
write_wire_line(UnixSocket& socket, std::string_view message, std::chrono::milliseconds timeout);

// Reads one line (without its line feed) of at most `cap` bytes within `timeout`. Bytes after
// the first line feed are ignored; end of stream before a line feed is a failure.
asio::awaitable<std::expected<std::string, WireFailure>>
read_wire_line(UnixSocket& socket, std::size_t cap, std::chrono::milliseconds timeout);

// One request line from the `--mcp` process to the running copy, as JSON text with its members
// in this order: "wire", "testOnly", "client", "tool", "arguments".
std::string write_wire_request(bool test_only, std::string_view client, std::string_view tool,
                               const nlohmann::json& arguments);

// The running copy's reply.
struct ToolOutput {
    std::string text;
    bool is_error = false;

    bool operator==(const ToolOutput&) const = default;
};

// Reads a reply line: an object with a string "text" and a boolean "isError" (each exactly
// once, other members ignored), or a two-element array [text, flag]; nothing may follow.
std::optional<ToolOutput> parse_tool_output(std::string_view line);

// Why the running copy could not open its socket.
struct SocketSetupError {
    enum class Kind { path_too_long, folder, socket };
    Kind kind = Kind::socket;
    std::string detail; // the system's description of the failure

    std::string text() const;
};

// The per-user runtime folder: XDG_RUNTIME_DIR when it is absolute and names a folder.
std::optional<std::filesystem::path> runtime_dir();
// The socket of the user's own copy.
std::filesystem::path assistants_socket_path();
// The folder that holds the sockets of test-only copies, and the socket of one of them.
std::filesystem::path test_socket_dir();
std::filesystem::path test_socket_path(std::uint32_t process_id);

// The process ids of the test-only copies whose sockets are in the test folder and whose
// processes exist, in the order the folder lists them; the folder's own failure to open is an
// error.
std::expected<std::vector<std::uint32_t>, std::error_code> running_test_copies();

// Reads a test socket's file name: "WrenHollowTestOnly-mcp-<id>.sock" with a decimal id
// (optional "+") that is at least 1 as a signed 32-bit number.
std::optional<std::uint32_t> test_copy_id(std::string_view file_name);

// Reads a decimal unsigned 32-bit number with an optional leading "+".
std::optional<std::uint32_t> parse_process_id(std::string_view text);

} // namespace wh::mcp
