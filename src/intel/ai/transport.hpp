#pragma once
// The one way the AI engine talks HTTP: to the local model server and to the cloud providers.
// The transport sends, waits and reads; it never judges a status (a 3xx, 4xx or 5xx reply is a
// successful exchange) and never follows a redirect. Its callers turn replies and failures
// into sentences.
//
// Requests marked `direct` ignore the environment's proxy settings and may only name this
// computer: "localhost", an IPv4 127/8 address, or IPv6 ::1 or ::ffff:127.x as the sending URL
// parser reads it. The connection is pinned to that address, so mail text never leaves the machine through
// a name lookup.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wh::platform {
class Runtime;
}

namespace wh::intel::ai {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Reply bodies and streamed lines beyond these sizes fail the exchange (`Other`): a model
// answer never comes near them, and a hostile server cannot make us hold more.
inline constexpr std::size_t max_reply_bytes = 16u << 20;
inline constexpr std::size_t max_line_bytes = 1u << 20;
// What a streamed exchange keeps of a reply outside 200-299.
inline constexpr std::size_t streamed_error_body_bytes = 4096;
// A streamed exchange waits up to its request's timeout for the reply head and for each piece
// of the body; however steadily the pieces come, it ends after this many timeouts in all.
inline constexpr int streamed_exchange_timeouts = 4;

struct HttpRequest {
    std::string url;
    HeaderList headers;              // sent in this order, after the content type
    std::optional<std::string> body; // JSON text; also sends "content-type: application/json"
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    std::string method = "GET"; // "POST" posts; anything else is a GET
    bool direct = false;        // no proxy, loopback hosts only
};

struct HttpReply {
    std::uint16_t status = 0;
    HeaderList headers; // names in lower case, values with invalid UTF-8 replaced
    std::string body;   // streamed: empty after a 2xx reply, else at most 4,096 bytes
};

struct TransportFailure {
    enum class Kind : std::uint8_t { NotAnswering, TimedOut, Other };
    Kind kind = Kind::Other;
    std::string text; // the HTTP client's description; empty for TimedOut

    bool operator==(const TransportFailure&) const = default;
};

using TransportResult = std::expected<HttpReply, TransportFailure>;

// Called with each line of a streamed 2xx body (line feed and trailing carriage returns
// removed, invalid UTF-8 replaced); answers false to stop reading. It runs on the blocking
// pool while the awaiting task waits, one line at a time and in order, and must own what it
// uses: after the awaiting task is aborted, no further line is handed to it.
using LineCallback = std::function<bool(std::string_view)>;

class HttpTransport {
public:
    explicit HttpTransport(platform::Runtime& runtime) : runtime_(runtime) {}
    virtual ~HttpTransport() = default;
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    virtual std::string describe() const { return "HttpTransport"; }
    // The runtime the requests and the AI engine's own tasks run on.
    platform::Runtime& runtime() const { return runtime_; }

    // One exchange, the whole body read; `timeout` bounds all of it.
    virtual asio::awaitable<TransportResult> send_request(HttpRequest request);
    // One exchange whose 2xx body goes to `on_line` line by line; `timeout` bounds all of it,
    // the lines already handed out staying handed out.
    virtual asio::awaitable<TransportResult> send_streaming_request(HttpRequest request,
                                                                    LineCallback on_line);

private:
    platform::Runtime& runtime_;
};

using TransportPtr = std::shared_ptr<HttpTransport>;

// base without its trailing "/"s, one "/", path without its leading "/"s.
std::string join_url(std::string_view base, std::string_view path);

// The host of an absolute http(s) address as the sending parser reads it: lower case,
// without brackets. None when the address does not parse or has another scheme.
std::optional<std::string> url_host(std::string_view url);
// "localhost", an address in 127.0.0.0/8, ::1 or an IPv4-mapped ::ffff:127.x address.
bool is_loopback_host(std::string_view host);

} // namespace wh::intel::ai
