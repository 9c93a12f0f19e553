/*
 * Takes a tool call through socket choice, checks, connection and a one-line exchange, and reduces
 * each outcome to a ToolOutput. choose_socket pairs the path with the text to show if nobody
 * listens there; check_socket_file then vets the file before connecting, and peer_is_this_user
 * vets the process behind it before the request is written. Failures leave the coroutine early
 * with an error output, so the parsed reply is returned at its very end.
 */
#include "mcp/relay.hpp"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wh::mcp {

namespace {

using nlohmann::json;

ToolOutput failure(std::string_view text)
{
    return ToolOutput{std::string(text), true};
}

std::string several_copies_text(const std::vector<std::uint32_t>& ids)
{
    std::string text = "Several test copies of WrenHollow are running (";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += std::to_string(ids[i]);
    }
    return text + "). Start this command with --test-app-pid and one of those.";
}

enum class Trust { ours, missing, foreign };

// The socket must be ours, in a folder only we can change, so that nobody else can put a
// listener where we look; the peer's credentials are checked again after connecting.
Trust check_socket_file(const std::filesystem::path& path)
{
    // lstat doesn't follow a symbolic link, so a link placed at this path fails the socket test
    // below even if it leads to a real socket.
    struct stat file {};
    if (::lstat(path.c_str(), &file) != 0)
        return errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG ? Trust::missing
                                                                            : Trust::foreign;
    if (!S_ISSOCK(file.st_mode) || file.st_uid != ::getuid())
        return Trust::foreign;
    struct stat folder {};
    // Whoever can write to the folder could swap the socket file. Mode 0755 passes; 0775 fails
    // because the group write bit is set.
    if (::lstat(path.parent_path().c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
        folder.st_uid != ::getuid() || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Trust::foreign;
    return Trust::ours;
}

// The kernel supplies these credentials, so the result doesn't rest on anything the peer sends.
// The socket must already be connected; a failed query counts as a different user.
bool peer_is_this_user(UnixSocket& socket)
{
    struct ucred credentials {};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials)
        return false;
    return credentials.uid == ::getuid();
}

} // namespace

std::variant<SocketChoice, ToolOutput> choose_socket(const RelaySettings& settings)
{
    if (!settings.coding_agent)
        return SocketChoice{assistants_socket_path(), kNotReachable};
    // The given id isn't compared with the running copies here; if it has no socket, the later
    // file check answers with kNoTestCopy.
    if (settings.test_copy)
        return SocketChoice{test_socket_path(*settings.test_copy), kNoTestCopy};
    auto copies = running_test_copies();
    if (!copies)
        return failure(kNoTestCopy);
    auto ids = std::move(*copies);
    // std::unique removes only neighbouring duplicates, so the sort has to come first: 7, 3, 7
    // becomes 3, 7 and counts as two copies.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.empty())
        return failure(kNoTestCopy);
    if (ids.size() > 1)
        return failure(several_copies_text(ids));
    return SocketChoice{test_socket_path(ids.front()), kNoTestCopy};
}

// Both parameters are references and settings is read again after the coroutine has suspended, so
// the caller must keep them alive until it finishes.
asio::awaitable<ToolOutput> relay_to_running_copy(const ToolCall& call,
                                                  const RelaySettings& settings)
{
    auto choice = choose_socket(settings);
    if (auto* answer = std::get_if<ToolOutput>(&choice))
        co_return *answer;
    const auto target = std::get<SocketChoice>(choice);

    switch (check_socket_file(target.path)) {
    case Trust::missing:
        co_return failure(target.missing_text);
    case Trust::foreign:
        co_return failure(kNotReachable);
    case Trust::ours:
        break;
    }

    const auto request =
        write_wire_request(settings.coding_agent, call.client_name, call.tool, call.arguments);
    // The running copy refuses a longer line without a word; say why here instead.
    if (request.size() > kServerLineCap)
        co_return failure(kTooLarge);

    auto executor = co_await asio::this_coro::executor;
    UnixSocket socket(executor);
    asio::local::stream_protocol::endpoint endpoint;
    try {
        endpoint = asio::local::stream_protocol::endpoint(target.path.string());
    } catch (const std::system_error&) {
        co_return failure(target.missing_text); // the path is too long for a socket address
    }
    std::error_code open_error;
    socket.open(asio::local::stream_protocol(), open_error);
    if (open_error)
        co_return failure(kNotReachable);
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    // as_tuple delivers the error as a value instead of an exception, which lets the code below
    // tell an absent listener from other failures.
    auto [connect_error] =
        co_await socket.async_connect(endpoint, asio::experimental::as_tuple(asio::use_awaitable));
    if (connect_error) {
        // A socket file can outlast its process, and then connecting is refused; it can also
        // vanish after the check above. Both mean that nothing is there.
        if (connect_error == asio::error::connection_refused ||
            connect_error == std::errc::no_such_file_or_directory ||
            connect_error == std::errc::filename_too_long)
            co_return failure(target.missing_text);
        co_return failure(kNotReachable);
    }
    if (!peer_is_this_user(socket))
        co_return failure(kNotReachable);

    auto written = co_await write_wire_line(socket, request, settings.write_timeout);
    if (!written)
        co_return failure(kNoAnswer);
    auto line = co_await read_wire_line(socket, kRelayLineCap, settings.read_timeout);
    std::error_code ignored;
    // The exchange is one line each way, so the connection ends before parsing. The error_code
    // overload keeps a failed close from throwing and losing the reply.
    socket.close(ignored);
    if (!line)
        co_return failure(kNoAnswer);
    auto output = parse_tool_output(*line);
    if (!output)
        co_return failure(kNoAnswer);
    co_return std::move(*output);
}

json tool_result(const ToolOutput& output, RequestMode mode, const ServerContext& context)
{
    // The text "ok" without an error becomes
    // {"content":[{"type":"text","text":"ok"}],"isError":false}.
    json result = {{"content", json::array({{{"type", "text"}, {"text", output.text}}})},
                   {"isError", output.is_error}};
    if (mode == RequestMode::per_request)
        result = decorate_result(std::move(result), context, false);
    return result;
}

} // namespace wh::mcp
