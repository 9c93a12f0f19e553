#pragma once

// HTTP(S) client over libcurl. Requests block the calling thread, so tasks run them on the
// runtime's blocking pool. Redirects are followed here, one hop at a time, so that a policy
// can decide on every hop; TLS verification (peer and host name) is always on, over the
// same roots as every other TLS connection of the program.

#include "platform/tls.hpp"

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wh::platform {

class Runtime;

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;
    std::string body;
    // When set, the final response's body is handed over piece by piece as it arrives (on
    // the thread running the request) instead of being collected in HttpResponse::body.
    // Returning false stops the transfer; the request then fails as `aborted`.
    std::function<bool(std::string_view)> on_body;
    // With on_body: called once with the final response's status and headers before its first
    // body piece, so the caller can refuse the body before any of it arrives. Returning false
    // stops the transfer as on_body does.
    std::function<bool(long status, const std::vector<HttpHeader>& headers)> on_head;
};

struct HttpResponse {
    long status = 0;
    std::vector<HttpHeader> headers; // of the final response, in the order received
    std::string body;                // empty when the request streamed it to on_body
    std::string url;                 // the address that gave this response

    // The first header of that name (ASCII case-insensitive), or nullptr.
    const std::string* header(std::string_view name) const;
};

// What a redirect policy is asked before a redirect is followed.
struct RedirectAttempt {
    std::string next_url;              // absolute
    std::vector<std::string> previous; // addresses requested so far, the first request's included
    long status = 0;                   // the redirect's status (301, 302, 303, 307, 308)
};

struct RedirectDecision {
    enum class Action { follow, stop, fail };
    Action action = Action::stop;
    std::string refusal; // for fail: the sentence the request fails with
    // For follow: the address to request next, as the policy read and judged it. Empty: the
    // redirect's address as the client read it, which a policy that judges hosts must not
    // rely on, since URL readers differ on hostile addresses.
    std::string url;

    static RedirectDecision follow(std::string url = {})
    {
        return {Action::follow, {}, std::move(url)};
    }
    // The redirect response itself becomes the answer of the request.
    static RedirectDecision stop() { return {Action::stop, {}, {}}; }
    static RedirectDecision fail(std::string sentence)
    {
        return {Action::fail, std::move(sentence), {}};
    }
};

using RedirectPolicy = std::function<RedirectDecision(const RedirectAttempt&)>;

// Resolves a host name to the addresses (textual IPv4 or IPv6) the client may connect to;
// the client then connects only to those. Not asked for IP literals.
using HttpResolver =
    std::function<std::expected<std::vector<std::string>, std::string>(const std::string& host)>;

// The most of a redirect's body the client keeps while its policy decides (the body is the
// answer only when the policy stops there). A longer one fails the request as `too_large`,
// whatever max_body_bytes allows.
inline constexpr std::size_t max_redirect_body_bytes = 1u << 20;

struct HttpSettings {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    // For the whole request, redirects and response body included.
    std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
    // Consulted on every redirect; without one, no redirect is followed and the redirect
    // response is the answer.
    RedirectPolicy redirect_policy;
    // Proxy settings of the environment (http_proxy ...) are used only when this is on.
    bool use_proxy = false;
    // A response body longer than this fails the request as `too_large`.
    std::optional<std::size_t> max_body_bytes;
    // Sent with every request (before the request's own headers), e.g. User-Agent.
    std::vector<HttpHeader> headers;
    HttpResolver resolver;
    // Roots to verify servers with; the shared client context when empty.
    TlsContextPtr tls;
};

enum class HttpErrorKind {
    refused,   // a redirect policy failed the request; message is its sentence
    timed_out, // connect or total time-out
    too_large, // body longer than max_body_bytes
    aborted,   // on_body returned false, or the request was cancelled
    resolve,   // the host name could not be resolved (or the resolver refused it)
    connect,   // no connection (refused, unreachable, proxy ...)
    tls,       // handshake or certificate verification failed
    invalid,   // the request itself is not acceptable (bad URL, scheme ...)
    transfer,  // anything else while sending or receiving
};

// The status with its standard reason phrase, e.g. "404 Not Found" (the number alone when the
// status has no registered phrase).
std::string http_status_text(long status);

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::transfer;
    std::string message;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
public:
    // Fails with the TLS set-up's text when no roots could be loaded.
    static std::expected<std::shared_ptr<HttpClient>, std::string> create(HttpSettings settings);

    // Runs one request to its end, following redirects as the policy decides. Blocks; run it
    // on the blocking pool. `cancel`, when given and set from another thread, stops the
    // transfer soon (the request fails as `aborted`).
    std::expected<HttpResponse, HttpError> perform(const HttpRequest& request,
                                                   const std::atomic<bool>* cancel = nullptr) const;

    // The same from a task: the transfer runs on the runtime's blocking pool, and stops
    // when the awaiting task is aborted. on_body is called on that pool's thread.
    asio::awaitable<std::expected<HttpResponse, HttpError>> request(Runtime& runtime,
                                                                    HttpRequest request) const;

    const HttpSettings& settings() const { return settings_; }

private:
    explicit HttpClient(HttpSettings settings) : settings_(std::move(settings)) {}

    HttpSettings settings_;
};

} // namespace wh::platform
