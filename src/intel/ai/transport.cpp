#include "intel/ai/transport.hpp"

#include "core/test_only.hpp"
#include "core/unicode.hpp"
#include "platform/curl_common.hpp"
#include "platform/runtime.hpp"
#include "platform/tls.hpp"

#include <asio/ssl/context.hpp>
#include <atomic>
#include <curl/curl.h>
#include <mutex>
#include <openssl/ssl.h>

namespace wh::intel::ai {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = TransportFailure::Kind;

class HeaderLines {
public:
    bool add(const std::string& line) { return platform::curl_list_append(list_, line); }
    curl_slist* get() const { return list_.get(); }

private:
    platform::CurlList list_;
};

bool is_token_char(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (unsigned char c : name)
        if (!is_token_char(c))
            return false;
    return true;
}

bool valid_header_value(std::string_view value)
{
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    return true;
}

struct Target {
    std::string host; // lower case, without brackets
    long port = 0;
};

std::expected<Target, std::string> parse_target(std::string_view text)
{
    const std::string owned(text);
    auto read = platform::curl_url_parts(text);
    if (!read)
        return std::unexpected("the address " + owned + " cannot be read");
    if (const auto scheme = core::unicode::ascii_lower(read->scheme);
        scheme != "http" && scheme != "https")
        return std::unexpected("only http and https addresses can be used");
    Target target;
    target.host = core::unicode::ascii_lower(read->host);
    if (target.host.empty() || read->port == 0)
        return std::unexpected("the address " + owned + " has no host");
    target.port = read->port;
    return target;
}

// The state of one exchange, touched only by the thread running it.
struct Exchange {
    const HttpRequest* request = nullptr;
    const LineCallback* on_line = nullptr; // null: collect the whole body
    const std::atomic<bool>* cancel = nullptr;

    std::uint16_t status = 0;
    HeaderList headers;
    bool head_done = false;
    std::string body;    // the whole body, or the kept bytes of a streamed error reply
    std::string pending; // the unfinished line of a streamed 2xx body
    Clock::time_point started = Clock::now();
    Clock::time_point last_piece = started; // the head's end, then the body's latest piece

    bool timed_out = false;
    bool cancelled = false;
    bool stopped = false; // the line callback answered false
    bool error_body_full = false;
    std::optional<std::string> too_large;

    bool streaming_lines() const { return on_line != nullptr && status >= 200 && status < 300; }
};

bool deliver_line(Exchange& ex, std::string_view bytes)
{
    std::string text = core::unicode::make_valid_utf8(bytes);
    while (!text.empty() && text.back() == '\r')
        text.pop_back();
    if (ex.cancel->load())
        return false;
    return (*ex.on_line)(text);
}

size_t on_header(char* data, size_t size, size_t count, void* user)
{
    auto& ex = *static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        ex.headers.clear(); // only the block after any 1xx interim reply counts
        const auto space = line.find(' ');
        ex.status = 0;
        if (space != std::string_view::npos)
            ex.status = static_cast<std::uint16_t>(
                std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10));
    } else if (line.empty()) {
        // The wait for the first piece of the body starts once the whole head is in: a server
        // that answers late (loading its model, say) still has its full wait for the first
        // words.
        if (ex.status >= 200) {
            ex.head_done = true;
            ex.last_piece = Clock::now();
        }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        ex.headers.emplace_back(core::unicode::ascii_lower(line.substr(0, colon)),
                                core::unicode::make_valid_utf8(value));
    }
    return size * count;
}

size_t on_data(char* data, size_t size, size_t count, void* user)
{
    auto& ex = *static_cast<Exchange*>(user);
    const std::string_view piece(data, size * count);
    ex.last_piece = Clock::now();
    if (ex.on_line == nullptr) {
        if (ex.body.size() + piece.size() > max_reply_bytes) {
            ex.too_large = "The reply is larger than 16 MiB.";
            return CURL_WRITEFUNC_ERROR;
        }
        ex.body.append(piece);
        return piece.size();
    }
    if (!ex.streaming_lines()) {
        ex.body.append(piece.substr(0, streamed_error_body_bytes - ex.body.size()));
        if (ex.body.size() >= streamed_error_body_bytes) {
            ex.error_body_full = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return piece.size();
    }
    ex.pending.append(piece);
    std::size_t start = 0;
    for (auto feed = ex.pending.find('\n'); feed != std::string::npos;
         feed = ex.pending.find('\n', start)) {
        const std::string_view line(ex.pending.data() + start, feed - start);
        start = feed + 1;
        if (!deliver_line(ex, line)) {
            ex.stopped = true;
            return CURL_WRITEFUNC_ERROR;
        }
    }
    ex.pending.erase(0, start);
    if (ex.pending.size() > max_line_bytes) {
        ex.too_large = "A line of the reply is longer than 1 MiB.";
        return CURL_WRITEFUNC_ERROR;
    }
    return piece.size();
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto& ex = *static_cast<Exchange*>(user);
    if (ex.cancel->load()) {
        ex.cancelled = true;
        return 1;
    }
    // A streamed exchange waits up to the timeout for its head and for each piece of the body,
    // so a slow model writing steadily is not cut off; a server dripping header lines, or a
    // piece of the body just inside each wait, still cannot hold it open without end.
    if (ex.on_line == nullptr)
        return 0;
    const auto now = Clock::now();
    const auto timeout = ex.request->timeout;
    if (now - ex.last_piece > timeout || now - ex.started > streamed_exchange_timeouts * timeout) {
        ex.timed_out = true;
        return 1;
    }
    return 0;
}

TransportFailure classify(CURLcode code, const char* detail)
{
    std::string text =
        detail != nullptr && *detail != '\0' ? detail : platform::curl_api()->easy_strerror(code);
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return {Kind::TimedOut, {}};
    // Connection stage and transfer stage: nobody (or nobody sane) is answering.
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
        return {Kind::NotAnswering, std::move(text)};
    default:
        return {Kind::Other, std::move(text)};
    }
}

TransportResult exchange(const HttpRequest& request, const LineCallback* on_line,
                         const std::atomic<bool>& cancel)
{
    const platform::CurlApi* api = platform::curl_api();
    if (api == nullptr)
        return std::unexpected(TransportFailure{Kind::Other, platform::curl_unavailable()});
    auto tls = platform::shared_tls_client_context();
    if (!tls)
        return std::unexpected(TransportFailure{Kind::Other, tls.error()});
    auto target = parse_target(request.url);
    if (!target)
        return std::unexpected(TransportFailure{Kind::Other, target.error()});
    if (request.direct && !is_loopback_host(target->host))
        return std::unexpected(TransportFailure{
            Kind::Other, "only a server on this computer can be reached directly"});

    HeaderLines headers;
    HeaderLines pins;
    bool ok = true;
    if (request.body)
        ok = headers.add("content-type: application/json");
    for (const auto& [name, value] : request.headers) {
        if (!valid_header_name(name) || !valid_header_value(value))
            return std::unexpected(
                TransportFailure{Kind::Other, "the header " + name + " is not a valid header"});
        // "Name;" is how libcurl sends a header whose value is empty.
        ok = ok && headers.add(value.empty() ? name + ";" : name + ": " + value);
    }
    // A large body is sent at once, without waiting for an interim reply.
    ok = ok && headers.add("Expect:");
    if (request.direct && target->host == "localhost")
        ok = ok && pins.add("localhost:" + std::to_string(target->port) + ":127.0.0.1,[::1]");
    if (!ok)
        return std::unexpected(TransportFailure{Kind::Other, "out of memory"});

    platform::CurlEasy easy(api->easy_init());
    if (!easy)
        return std::unexpected(TransportFailure{Kind::Other, "cannot start a request"});
    CURL* c = easy.get();
    char errors[CURL_ERROR_SIZE] = {};
    Exchange ex;
    ex.request = &request;
    ex.on_line = on_line;
    ex.cancel = &cancel;

    platform::curl_set_common_options(c, request.url, errors, tls->get());
    api->easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
    // A proxy's answer to the tunnel request is not the server's reply: without this, a proxy
    // refusing the tunnel with 403 would stand as the server's status of a streamed exchange.
    api->easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (request.direct) {
        api->easy_setopt(c, CURLOPT_PROXY, "");
        api->easy_setopt(c, CURLOPT_NOPROXY, "*");
        if (pins.get() != nullptr)
            api->easy_setopt(c, CURLOPT_RESOLVE, pins.get());
    }
    if (on_line == nullptr)
        api->easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    else
        api->easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
    api->easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    platform::curl_set_callbacks(c, on_header, on_data, on_progress, &ex);
    if (request.method == "POST") {
        static const std::string none;
        const std::string& body = request.body ? *request.body : none;
        api->easy_setopt(c, CURLOPT_POST, 1L);
        api->easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        api->easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else if (request.body) {
        api->easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
        api->easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
        api->easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body->size()));
    }

    const CURLcode code = api->easy_perform(c);
    HttpReply reply;
    reply.status = ex.status;
    reply.headers = std::move(ex.headers);
    const bool error_reply = on_line != nullptr && ex.head_done && !ex.streaming_lines();
    if (code == CURLE_OK || ex.stopped || ex.error_body_full ||
        (error_reply && !ex.cancelled && !ex.too_large)) {
        if (on_line == nullptr || error_reply)
            reply.body = std::move(ex.body);
        else if (!ex.stopped && !ex.pending.empty() && !cancel.load())
            (void)deliver_line(ex, ex.pending);
        return reply;
    }
    if (ex.too_large)
        return std::unexpected(TransportFailure{Kind::Other, *ex.too_large});
    if (ex.cancelled)
        return std::unexpected(TransportFailure{Kind::Other, "the request was stopped"});
    if (ex.timed_out)
        return std::unexpected(TransportFailure{Kind::TimedOut, {}});
    return std::unexpected(classify(code, errors));
}

asio::awaitable<TransportResult> run_exchange(platform::Runtime& runtime, HttpRequest request,
                                              std::optional<LineCallback> on_line)
{
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // However this task ends (an abort included), the transfer stops and hands out no more
    // lines, though it runs on the blocking pool until it notices.
    struct CancelOnExit {
        std::shared_ptr<std::atomic<bool>> flag;
        ~CancelOnExit() { flag->store(true); }
    } guard{cancel};
    auto shared_request = std::make_shared<HttpRequest>(std::move(request));
    auto shared_callback = on_line ? std::make_shared<LineCallback>(std::move(*on_line)) : nullptr;
    auto job = [shared_request, shared_callback, cancel] {
        return exchange(*shared_request, shared_callback.get(), *cancel);
    };
    auto result = co_await runtime.run_blocking(job);
    if (!result)
        co_return std::unexpected(TransportFailure{Kind::Other, result.error().message});
    co_return std::move(*result);
}

} // namespace

asio::awaitable<TransportResult> HttpTransport::send_request(HttpRequest request)
{
    return run_exchange(runtime_, std::move(request), std::nullopt);
}

asio::awaitable<TransportResult> HttpTransport::send_streaming_request(HttpRequest request,
                                                                       LineCallback on_line)
{
    return run_exchange(runtime_, std::move(request), std::move(on_line));
}

std::string join_url(std::string_view base, std::string_view path)
{
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    std::string out(base);
    out += '/';
    out += path;
    return out;
}

std::optional<std::string> url_host(std::string_view url)
{
    auto target = parse_target(url);
    if (!target)
        return std::nullopt;
    return std::move(target->host);
}

bool is_loopback_host(std::string_view host)
{
    // The same rule as every other connection of the program, so that the decision to skip
    // the proxy agrees with the checks of the mail and update connections.
    return core::is_loopback_host(host);
}

} // namespace wh::intel::ai
