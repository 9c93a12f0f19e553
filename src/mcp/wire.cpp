/*
 * Carries single JSON lines over a local socket and works out where that socket lives.
 * write_wire_request and parse_tool_output convert the records to and from text, while
 * write_wire_line and read_wire_line frame them with a line feed under one deadline per line. The
 * path functions read the environment on each call, so two processes meet only if theirs lead to
 * the same folder. Test sockets carry a process id in their names, which running_test_copies reads
 * back from the folder listing.
 */
#include "mcp/wire.hpp"

#include "platform/deadline.hpp"
#include "platform/json.hpp"

#include <asio/buffer.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wh::mcp {

namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::string_view kTestPrefix = "WrenHollowTestOnly-mcp-";
constexpr std::string_view kTestSuffix = ".sock";

// Keeps an unset variable (nullopt) apart from one that is set but empty (an empty string).
std::optional<std::string> env(const char* name)
{
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

std::filesystem::path temp_user_dir()
{
    auto tmp = env("TMPDIR");
    std::filesystem::path base = tmp ? *tmp : "/tmp";
    // The user id keeps users who share a temporary folder apart: with TMPDIR unset, user 1000
    // gets /tmp/WrenHollow-1000.
    return base / ("WrenHollow-" + std::to_string(::getuid()));
}

} // namespace

asio::awaitable<std::expected<void, WireFailure>>
write_wire_line(UnixSocket& socket, std::string_view message, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // This copy lives in the coroutine's frame, so the bytes stay valid while the write is
    // suspended.
    std::string buffer;
    buffer.reserve(message.size() + 1);
    buffer.append(message);
    // The message must hold no line feed of its own, since read_wire_line stops at the first one.
    buffer.push_back('\n');
    auto [ec, n, timed_out] = co_await platform::before_deadline(
        [&](auto token) { return asio::async_write(socket, asio::buffer(buffer), token); },
        deadline);
    // Tested before the error code, so a timeout is reported as one whatever the code says.
    if (timed_out)
        co_return std::unexpected(WireFailure::timed_out);
    if (ec || n != buffer.size())
        co_return std::unexpected(WireFailure::write_failed);
    co_return std::expected<void, WireFailure>{};
}

asio::awaitable<std::expected<std::string, WireFailure>>
read_wire_line(UnixSocket& socket, std::size_t cap, std::chrono::milliseconds timeout)
{
    // Set once for the whole line, not for each read, so a peer that sends a byte at a time cannot
    // stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    auto chunk = std::make_unique<char[]>(kChunk);
    for (;;) {
        auto [ec, n, timed_out] = co_await platform::before_deadline(
            [&](auto token) {
                return socket.async_read_some(asio::buffer(chunk.get(), kChunk), token);
            },
            deadline);
        if (timed_out)
            co_return std::unexpected(WireFailure::timed_out);
        // A partial line already collected is dropped here, because only a line feed completes a
        // message.
        if (ec == asio::error::eof || (!ec && n == 0))
            co_return std::unexpected(WireFailure::ended);
        if (ec)
            co_return std::unexpected(WireFailure::read_failed);
        std::string_view got(chunk.get(), n);
        const auto feed = got.find('\n');
        // Without a feed, substr(0, npos) takes the whole chunk. For "ab\ncd" it takes "ab", and
        // "cd" is discarded.
        line.append(got.substr(0, feed));
        // Checked before the feed is acted on, so the cap holds for finished lines too: with a cap
        // of 1,000,000, that many bytes pass and one more fails.
        if (line.size() > cap)
            co_return std::unexpected(WireFailure::too_long);
        if (feed != std::string_view::npos)
            co_return line;
    }
}

std::string write_wire_request(bool test_only, std::string_view client, std::string_view tool,
                               const nlohmann::json& arguments)
{
    // ordered_json keeps the order of insertion; plain json would sort the names.
    nlohmann::ordered_json request;
    request["wire"] = kWireVersion;
    request["testOnly"] = test_only;
    request["client"] = std::string(client);
    request["tool"] = std::string(tool);
    // Anything but an object, such as null, is sent as {}.
    request["arguments"] = arguments.is_object() ? arguments : nlohmann::json::object();
    return platform::write_json_compact(request);
}

std::optional<ToolOutput> parse_tool_output(std::string_view line)
{
    // The shared reader refuses a member that occurs twice and anything after the value.
    auto parsed = platform::parse_json(line);
    if (!parsed)
        return std::nullopt;
    const auto& value = *parsed;
    if (value.is_array()) {
        // The array form is positional, as in ["Saved", false]. Types are checked first because
        // get would throw on a mismatch.
        if (value.size() != 2 || !value[0].is_string() || !value[1].is_boolean())
            return std::nullopt;
        return ToolOutput{value[0].get<std::string>(), value[1].get<bool>()};
    }
    if (!value.is_object())
        return std::nullopt;
    auto text = value.find("text");
    auto flag = value.find("isError");
    if (text == value.end() || flag == value.end() || !text->is_string() || !flag->is_boolean())
        return std::nullopt;
    return ToolOutput{text->get<std::string>(), flag->get<bool>()};
}

std::string SocketSetupError::text() const
{
    switch (kind) {
    case Kind::path_too_long:
        return "the socket's path is too long";
    case Kind::folder:
        return "its folder: " + detail;
    case Kind::socket:
        break;
    }
    return "the socket: " + detail;
}

std::optional<std::filesystem::path> runtime_dir()
{
    auto value = env("XDG_RUNTIME_DIR");
    // A relative value would depend on each process's working directory, so it counts as unset.
    if (!value || value->empty() || value->front() != '/')
        return std::nullopt;
    struct stat info {};
    if (::stat(value->c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return std::nullopt;
    return std::filesystem::path(*value);
}

std::filesystem::path assistants_socket_path()
{
    if (auto runtime = runtime_dir())
        return *runtime / "WrenHollow/mcp.sock";
    std::filesystem::path base;
    auto data = env("XDG_DATA_HOME");
    auto home = env("HOME");
    // An empty or relative XDG_DATA_HOME falls through to HOME: /home/ana gives
    // /home/ana/.local/share as the base.
    if (data && !data->empty() && data->front() == '/')
        base = *data;
    else if (home)
        base = std::filesystem::path(*home) / ".local/share";
    else
        base = temp_user_dir() / ".local/share";
    return base / "app.wrenhollow.WrenHollow/Assistants/mcp.sock";
}

std::filesystem::path test_socket_dir()
{
    if (auto runtime = runtime_dir())
        return *runtime;
    return temp_user_dir();
}

// Process 4321 gives "WrenHollowTestOnly-mcp-4321.sock". test_copy_id takes such names apart, so
// the two must change together.
std::filesystem::path test_socket_path(std::uint32_t process_id)
{
    return test_socket_dir() /
           (std::string(kTestPrefix) + std::to_string(process_id) + std::string(kTestSuffix));
}

std::optional<std::uint32_t> parse_process_id(std::string_view text)
{
    // from_chars accepts no plus sign, so one is removed first; a lone "+" is then refused as
    // empty.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // from_chars stops at the first non-digit, so "12a" is caught by the end check, and 4294967296
    // by the error code.
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<std::uint32_t> test_copy_id(std::string_view name)
{
    // The shortest name is 23 + 1 + 5 = 29 characters, which leaves at least one for the id.
    if (name.size() < kTestPrefix.size() + 1 + kTestSuffix.size() ||
        !name.starts_with(kTestPrefix) || !name.ends_with(kTestSuffix))
        return std::nullopt;
    name.remove_prefix(kTestPrefix.size());
    name.remove_suffix(kTestSuffix.size());
    auto id = parse_process_id(name);
    // A process id is a positive signed 32-bit number.
    if (!id || static_cast<std::int32_t>(*id) < 1)
        return std::nullopt;
    return id;
}

std::expected<std::vector<std::uint32_t>, std::error_code> running_test_copies()
{
    const auto folder = test_socket_dir();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    // errno is read straight after opendir, before another call can overwrite it.
    if (!dir)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    std::vector<std::uint32_t> ids;
    while (const dirent* entry = ::readdir(dir.get())) {
        auto id = test_copy_id(entry->d_name);
        if (!id)
            continue;
        // Signal 0 delivers nothing and only tests whether the process can be signalled; one this
        // user may not signal is left out too. To kill, 0 or a negative number means a group of
        // processes, which is why test_copy_id must refuse them.
        if (::kill(static_cast<pid_t>(*id), 0) == 0)
            ids.push_back(*id);
    }
    return ids;
}

} // namespace wh::mcp
