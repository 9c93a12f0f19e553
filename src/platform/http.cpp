/*
 * Fetches http and https addresses with libcurl, following redirects itself so that a policy can
 * judge them. perform loops over hops: it parses the address, run_hop makes one exchange on a
 * fresh handle, and the libcurl callbacks record headers, body and reasons for stopping in a Hop.
 * A held redirect response goes to the policy, which refuses it, follows it or lets it through as
 * the answer. One deadline and one cancel flag cover the whole chain, resolver lookups included.
 * request wraps the blocking perform as a coroutine.
 */
#include "platform/http.hpp"

#include "platform/curl_common.hpp"
#include "platform/runtime.hpp"

#include <algorithm>
#include <asio/ssl/context.hpp>
#include <condition_variable>
#include <curl/curl.h>
#include <mutex>
#include <openssl/ssl.h>
#include <system_error>
#include <thread>

namespace wh::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Folds ASCII letters only ('A' is 65, plus 32 gives 'a', 97), whatever the locale; other bytes
// must match exactly. The size test comes first because std::equal reads as many bytes of `b` as
// `a` has.
bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
}

using Easy = CurlEasy;
using List = CurlList;

bool append(List& list, const std::string& line)
{
    return curl_list_append(list, line);
}

struct UrlParts {
    std::string scheme;
    std::string host; // IPv6 literals without brackets
    long port = 0;
};

// Refuses, before a connection is tried, unreadable text, another scheme, an empty host or port 0.
// A default port passes, so an https address without one yields 443.
std::expected<UrlParts, HttpError> parse_url(const std::string& text)
{
    auto read = curl_url_parts(text);
    if (!read) {
        return std::unexpected(HttpError{HttpErrorKind::invalid, "not a web address: " + text});
    }
    UrlParts parts{read->scheme, read->host, read->port};
    if (parts.scheme != "http" && parts.scheme != "https") {
        return std::unexpected(
            HttpError{HttpErrorKind::invalid, "only http and https addresses can be fetched"});
    }
    if (parts.host.empty() || parts.port == 0) {
        return std::unexpected(HttpError{HttpErrorKind::invalid, "not a web address: " + text});
    }
    return parts;
}

bool is_ip_literal(const std::string& host)
{
    auto name = tls_server_name(host);
    return name && name->is_ip;
}

// Other 3xx statuses, such as 304, pass as ordinary responses.
bool is_redirect_status(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state of one hop (one request/response exchange).
struct Hop {
    const HttpSettings* settings = nullptr;
    const HttpRequest* request = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    bool redirects_possible = false;

    long status = 0;
    std::vector<HttpHeader> headers;
    // A response the policy may be asked to follow is kept aside rather than streamed, so
    // that a followed redirect's body never reaches the caller.
    bool hold_body = false;
    std::string body;
    std::size_t received = 0;
    // libcurl reports a stop by a callback only as a general error, so these flags keep the reason
    // for error_from.
    bool too_large = false;
    bool redirect_too_large = false;
    bool stopped_by_caller = false;
    bool cancelled = false;
    bool head_given = false;
};

// libcurl passes one complete line at a time, without a terminating null: a status line opens a
// block, a blank line closes it.
size_t on_header(char* data, size_t size, size_t count, void* user)
{
    auto* hop = static_cast<Hop*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.starts_with("HTTP/")) {
        // A new header block: after 1xx interim responses only the last block counts.
        hop->headers.clear();
        // "HTTP/1.1 404 Not Found" has its first space at 8, so the three characters from 9 give
        // 404; in "HTTP/2 200" they start at 7. The copy gives strtol its terminating null.
        auto space = line.find(' ');
        hop->status =
            space == std::string_view::npos
                ? 0
                : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
    } else if (line.empty()) {
        // Decided at the end of the block, when the status is known and no body byte has arrived.
        // The next block overwrites an interim block's answer.
        hop->hold_body = hop->redirects_possible && is_redirect_status(hop->status);
    } else if ((line.front() == ' ' || line.front() == '\t') && !hop->headers.empty()) {
        // A folded continuation of the previous header (a blank one adds nothing).
        if (auto start = line.find_first_not_of(" \t"); start != std::string_view::npos) {
            hop->headers.back().value += " ";
            hop->headers.back().value += line.substr(start);
        }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
            value.remove_suffix(1);
        }
        hop->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return size * count;
}

// Collects a piece of the body in `body` (held, or no on_body given) or streams it to the caller.
// Limits are checked first, so a piece that crosses one is not delivered: with a limit of 100
// bytes and two pieces of 60, the second is dropped at 120.
size_t on_data(char* data, size_t size, size_t count, void* user)
{
    auto* hop = static_cast<Hop*>(user);
    std::size_t n = size * count;
    hop->received += n;
    if (hop->settings->max_body_bytes && hop->received > *hop->settings->max_body_bytes) {
        hop->too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    std::string_view piece(data, n);
    // Held bytes sit in memory, so they have a limit of their own even when max_body_bytes is
    // unset.
    if (hop->hold_body && hop->body.size() + n > max_redirect_body_bytes) {
        hop->redirect_too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (hop->hold_body || !hop->request->on_body) {
        hop->body.append(piece);
        return n;
    }
    bool go_on = true;
    // on_head runs once, just before the first streamed piece; if it refuses, on_body is not
    // called for that piece.
    if (!hop->head_given && hop->request->on_head) {
        hop->head_given = true;
        go_on = hop->request->on_head(hop->status, hop->headers);
    }
    if (!go_on || !hop->request->on_body(piece)) {
        hop->stopped_by_caller = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

// A nonzero result makes libcurl abandon the transfer. It calls this regularly even while no data
// moves, so a cancel also ends a stalled request.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* hop = static_cast<Hop*>(user);
    if (hop->cancel != nullptr && hop->cancel->load()) {
        hop->cancelled = true;
        return 1;
    }
    return 0;
}

// Reasons recorded by the callbacks come before libcurl's code, which for them says only that a
// callback stopped the transfer.
HttpError error_from(CURLcode code, const char* detail, const Hop& hop,
                     const HttpSettings& settings)
{
    if (hop.redirect_too_large) {
        return {HttpErrorKind::too_large, "the redirect's body is larger than " +
                                              std::to_string(max_redirect_body_bytes) + " bytes"};
    }
    // The code covers a declared length over the limit. Reading max_body_bytes is valid either
    // way, as both cases arise only when it is set.
    if (hop.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        return {HttpErrorKind::too_large, "the response is larger than " +
                                              std::to_string(*settings.max_body_bytes) + " bytes"};
    }
    if (hop.stopped_by_caller || hop.cancelled) {
        return {HttpErrorKind::aborted, "the request was stopped"};
    }
    std::string text =
        detail != nullptr && *detail != '\0' ? detail : curl_api()->easy_strerror(code);
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return {HttpErrorKind::timed_out, text};
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return {HttpErrorKind::resolve, text};
    case CURLE_COULDNT_CONNECT:
        return {HttpErrorKind::connect, text};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
        return {HttpErrorKind::tls, text};
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return {HttpErrorKind::invalid, text};
    default:
        return {HttpErrorKind::transfer, text};
    }
}

// Asks the resolver on a thread of its own, so that the request's time-out and its cancel also
// bound the name lookup (the system's lookup obeys neither). A lookup that outlives the request
// finishes on its own and is dropped.
std::expected<std::vector<std::string>, HttpError> resolve_within(const HttpResolver& resolver,
                                                                  const std::string& host,
                                                                  Clock::time_point deadline,
                                                                  const std::atomic<bool>* cancel)
{
    using Answer = std::expected<std::vector<std::string>, std::string>;
    // Shared by both threads through a shared_ptr, so a lookup that finishes after the request has
    // gone still has somewhere to write. The thread gets its own copies of resolver and host for
    // the same reason.
    struct Lookup {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Answer> answer;
    };
    auto lookup = std::make_shared<Lookup>();
    auto run = [lookup, resolver, host] {
        Answer answer;
        try {
            answer = resolver(host);
        } catch (const std::exception& error) {
            answer = std::unexpected(std::string(error.what()));
        }
        std::lock_guard lock(lookup->mutex);
        lookup->answer = std::move(answer);
        lookup->done.notify_all();
    };
    try {
        std::thread(run).detach();
    } catch (const std::system_error&) {
        return std::unexpected(HttpError{HttpErrorKind::resolve, "no thread to look the name up"});
    }
    std::unique_lock lock(lookup->mutex);
    // An answer already there wins over a cancel or the deadline, and a spurious wake-up only
    // leads to another check.
    while (!lookup->answer) {
        if (cancel != nullptr && cancel->load()) {
            return std::unexpected(HttpError{HttpErrorKind::aborted, "the request was stopped"});
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return std::unexpected(HttpError{HttpErrorKind::timed_out, "the request timed out"});
        }
        // The waits are short because setting `cancel` notifies nobody: with 120 ms left it waits
        // up to 50, 50 and 20 ms.
        lookup->done.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
    }
    if (!*lookup->answer) {
        return std::unexpected(HttpError{HttpErrorKind::resolve, lookup->answer->error()});
    }
    return std::move(**lookup->answer);
}

// What the current hop sends. perform rewrites it between hops, so the caller's request stays as
// given; `body` is not owned and points to that request's body or to a static empty string.
struct HopRequest {
    std::string method;
    std::string url;
    std::vector<HttpHeader> headers;
    const std::string* body = nullptr;
};

// Makes one exchange within what is left of the deadline. The body stays in `hop` or has gone to
// the caller, and a redirect's address goes to `redirect_url`, left empty if there is none; the
// response returned carries only status, headers and address.
std::expected<HttpResponse, HttpError> run_hop(const HttpSettings& settings,
                                               const HttpRequest& request, const HopRequest& hr,
                                               const UrlParts& target, Clock::time_point deadline,
                                               const std::atomic<bool>* cancel, Hop& hop,
                                               std::string& redirect_url)
{
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A time-out of 0 means no limit to libcurl, so a spent deadline must end here.
    if (remaining.count() <= 0) {
        return std::unexpected(HttpError{HttpErrorKind::timed_out, "the request timed out"});
    }
    const CurlApi* api = curl_api();
    if (api == nullptr) {
        return std::unexpected(HttpError{HttpErrorKind::transfer, curl_unavailable()});
    }
    Easy easy(api->easy_init());
    if (!easy) {
        return std::unexpected(HttpError{HttpErrorKind::transfer, "cannot start a request"});
    }
    CURL* c = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    // libcurl does not copy these lists, so they must live until easy_perform returns.
    List headers;
    List resolve;

    // The resolver's addresses are used for connecting, while TLS and the Host header keep the
    // name. A literal needs no lookup.
    if (settings.resolver && !is_ip_literal(target.host)) {
        auto addresses = resolve_within(settings.resolver, target.host, deadline, cancel);
        if (!addresses) {
            return std::unexpected(std::move(addresses.error()));
        }
        if (addresses->empty()) {
            return std::unexpected(
                HttpError{HttpErrorKind::resolve, "no address for " + target.host});
        }
        // For host h, port 443 and the addresses A (IPv4) and B (IPv6) the entry reads
        // h:443:A,[B]; the brackets keep B's colons apart from the separators.
        std::string entry = target.host + ":" + std::to_string(target.port) + ":";
        for (std::size_t i = 0; i < addresses->size(); ++i) {
            const std::string& a = (*addresses)[i];
            entry += (i > 0 ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
        }
        if (!append(resolve, entry)) {
            return std::unexpected(HttpError{HttpErrorKind::transfer, "out of memory"});
        }
        api->easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
        // What the lookup took is gone from the request's time.
        remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0) {
            return std::unexpected(HttpError{HttpErrorKind::timed_out, "the request timed out"});
        }
    }
    for (const auto& h : hr.headers) {
        // "Name;" is libcurl's way to send a header with an empty value.
        if (!append(headers, h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
            return std::unexpected(HttpError{HttpErrorKind::transfer, "out of memory"});
        }
    }

    auto tls = settings.tls;
    curl_set_common_options(c, hr.url, errbuf, tls.get());
    if (!settings.use_proxy) {
        api->easy_setopt(c, CURLOPT_PROXY, "");
    }
    // With a connect limit of 10 s and 4 s left, connecting gets 4 s.
    api->easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(settings.connect_timeout, remaining).count()));
    api->easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    if (settings.max_body_bytes) {
        // Refuses a declared length over the limit before the body is read; on_data catches bodies
        // whose length is not announced.
        api->easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(*settings.max_body_bytes));
    }
    api->easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_set_callbacks(c, on_header, on_data, on_progress, &hop);

    // NOBODY also tells libcurl to expect no body; merely renaming the method to HEAD would leave
    // it waiting for one.
    if (hr.method == "HEAD") {
        api->easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (hr.method != "GET" || !hr.body->empty()) {
        // POSTFIELDS below implies POST, so the other methods need their name set. A DELETE
        // without a body skips POSTFIELDS and differs from a GET only in its name.
        if (hr.method != "POST") {
            api->easy_setopt(c, CURLOPT_CUSTOMREQUEST, hr.method.c_str());
        }
        if (!hr.body->empty() || hr.method == "POST" || hr.method == "PUT" ||
            hr.method == "PATCH") {
            // libcurl does not copy the body, so it must outlive the transfer; the size is given
            // because it may contain null bytes. An empty POST, PUT or PATCH still announces a
            // length of 0.
            api->easy_setopt(c, CURLOPT_POSTFIELDS, hr.body->data());
            api->easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(hr.body->size()));
        }
    }

    hop.settings = &settings;
    hop.request = &request;
    hop.cancel = cancel;
    CURLcode code = api->easy_perform(c);
    if (code != CURLE_OK) {
        return std::unexpected(error_from(code, errbuf, hop, settings));
    }
    long status = 0;
    api->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    char* next = nullptr;
    if (api->easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next != nullptr) {
        // The address is absolute, resolved against the current one, and belongs to the handle, so
        // it is copied before the handle goes.
        redirect_url = next;
    }
    HttpResponse response;
    response.status = status;
    response.headers = std::move(hop.headers);
    response.url = hr.url;
    return response;
}

} // namespace

// Returns the first match, or null when the header is absent; a header with an empty value gives a
// pointer to an empty string. The pointer leads into `headers` and is valid only while they stay
// unchanged.
const std::string* HttpResponse::header(std::string_view name) const
{
    for (const auto& h : headers) {
        if (iequals(h.name, name)) {
            return &h.value;
        }
    }
    return nullptr;
}

// Settles libcurl and the TLS context up front, so a client that exists has both. Settings without
// a context get the shared one.
std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpSettings settings)
{
    if (curl_api() == nullptr) {
        return std::unexpected(curl_unavailable());
    }
    if (!settings.tls) {
        auto shared = shared_tls_client_context();
        if (!shared) {
            return std::unexpected(shared.error());
        }
        settings.tls = *shared;
    }
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(settings)));
}

// Follows redirects until the policy stops, an exchange fails or the deadline passes. Hops are not
// counted here; a policy can limit them by the length of `previous`.
std::expected<HttpResponse, HttpError> HttpClient::perform(const HttpRequest& request,
                                                           const std::atomic<bool>* cancel) const
{
    const auto deadline = Clock::now() + settings_.total_timeout;
    HopRequest hr{request.method.empty() ? "GET" : request.method, request.url, settings_.headers,
                  &request.body};
    // Client headers come first, then the request's own; a name in both stays in the list twice.
    hr.headers.insert(hr.headers.end(), request.headers.begin(), request.headers.end());
    static const std::string no_body;
    std::vector<std::string> previous;

    for (;;) {
        auto target = parse_url(hr.url);
        if (!target) {
            return std::unexpected(target.error());
        }
        // Includes the current address, so at the first redirect the policy sees one entry.
        previous.push_back(hr.url);
        Hop hop;
        hop.redirects_possible = static_cast<bool>(settings_.redirect_policy);
        std::string next_url;
        auto response = run_hop(settings_, request, hr, *target, deadline, cancel, hop, next_url);
        if (!response) {
            return response;
        }
        // A redirect status without a Location gives no address and is returned like any other
        // response.
        bool redirect = hop.hold_body && !next_url.empty();
        if (redirect) {
            RedirectDecision decision =
                settings_.redirect_policy(RedirectAttempt{next_url, previous, response->status});
            if (decision.action == RedirectDecision::Action::fail) {
                return std::unexpected(HttpError{HttpErrorKind::refused, decision.refusal});
            }
            // An action other than fail or follow falls through, and the redirect response itself
            // becomes the result.
            if (decision.action == RedirectDecision::Action::follow) {
                if (!decision.url.empty())
                    next_url = std::move(decision.url);
                auto next_target = parse_url(next_url);
                if (!next_target) {
                    return std::unexpected(next_target.error());
                }
                // 303, and 301/302 after a POST, turn into a GET without a body, as browsers do.
                long s = response->status;
                // A POST answered with 302 goes on as GET, while a PUT answered with 302 and a
                // POST answered with 307 keep method and body.
                if ((s == 303 && hr.method != "HEAD") ||
                    ((s == 301 || s == 302) && hr.method == "POST")) {
                    hr.method = "GET";
                    hr.body = &no_body;
                    std::erase_if(hr.headers, [](const HttpHeader& h) {
                        return iequals(h.name, "Content-Type") || iequals(h.name, "Content-Length");
                    });
                }
                // Credentials meant for one site are not handed to another.
                if (next_target->host != target->host || next_target->port != target->port ||
                    next_target->scheme != target->scheme) {
                    // The list carries over to later hops, so these headers stay off even if the
                    // chain returns to the first site. Ports compare with defaults filled in: a
                    // written 443 equals an https address without one.
                    std::erase_if(hr.headers, [](const HttpHeader& h) {
                        return iequals(h.name, "Authorization") || iequals(h.name, "Cookie");
                    });
                }
                hr.url = next_url;
                continue;
            }
        }
        if (hop.hold_body && request.on_body && !hop.body.empty()) {
            // The caller gets the held body in one piece, now that the redirect is known not to be
            // followed.
            if (!request.on_body(hop.body)) {
                return std::unexpected(
                    HttpError{HttpErrorKind::aborted, "the request was stopped"});
            }
        } else if (!request.on_body) {
            response->body = std::move(hop.body);
        }
        return response;
    }
}

// Runs perform through run_blocking and awaits it. The job shares ownership of the client, the
// cancel flag and the request, so they stay valid for it even if this frame is destroyed first.
asio::awaitable<std::expected<HttpResponse, HttpError>>
HttpClient::request(Runtime& runtime, HttpRequest request) const
{
    auto self = shared_from_this();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // Set when this frame goes away for any reason; after an abort that stops the transfer,
    // which otherwise runs on until its own time-out.
    struct CancelOnExit {
        std::shared_ptr<std::atomic<bool>> flag;
        ~CancelOnExit() { flag->store(true); }
    } guard{cancel};
    // Held through a shared_ptr rather than moved into the job: g++ 12 destroys a value
    // moved into a lambda's init-capture inside a coroutine twice.
    auto shared_request = std::make_shared<HttpRequest>(std::move(request));
    auto job = [self, cancel, shared_request] {
        return self->perform(*shared_request, cancel.get());
    };
    auto result = co_await runtime.run_blocking(job);
    // The outer error comes from run_blocking; the inner result is perform's own, error or
    // response.
    if (!result) {
        co_return std::unexpected(HttpError{HttpErrorKind::transfer, result.error().message});
    }
    co_return std::move(*result);
}

namespace {

// The views point to string literals and stay valid. Statuses not listed, the 2xx ones among them,
// give an empty phrase.
std::string_view reason_phrase(long status)
{
    switch (status) {
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 418:
        return "I'm a teapot";
    case 421:
        return "Misdirected Request";
    case 422:
        return "Unprocessable Entity";
    case 423:
        return "Locked";
    case 424:
        return "Failed Dependency";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 451:
        return "Unavailable For Legal Reasons";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    case 506:
        return "Variant Also Negotiates";
    case 507:
        return "Insufficient Storage";
    case 508:
        return "Loop Detected";
    case 510:
        return "Not Extended";
    case 511:
        return "Network Authentication Required";
    default:
        return "";
    }
}

} // namespace

// 404 gives "404 Not Found"; 200 and 599, which have no phrase here, give just the number.
std::string http_status_text(long status)
{
    std::string text = std::to_string(status);
    if (const auto phrase = reason_phrase(status); !phrase.empty())
        text += " " + std::string(phrase);
    return text;
}

} // namespace wh::platform
