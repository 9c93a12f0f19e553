/*
 * Answers one HTTP request on a loopback connection and decides whether it is the redirect a
 * sign-in waits for. Bytes are gathered up to the blank line that ends the request head, the first
 * line is split into method and target, and the target's query is decoded into pairs to be
 * checked. A request that passes gets the page, and its undecoded query goes to the callback; one
 * that fails the check gets a 404. The callback runs after the connection is closed, so a receiver
 * that stops this task in response cannot cut the page short.
 */
#include "api/microsoft/loopback.hpp"

#include "core/unicode.hpp"
#include "platform/deadline.hpp"
#include "platform/runtime.hpp"

#include <algorithm>
#include <array>
#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace wh::api {

namespace {

constexpr std::size_t read_chunk = 2048;

// A percent sign without two hex digits after it is kept as it stands: "a%20b+c" becomes "a b c",
// while "%4" and "%zz" come out unchanged.
std::string form_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() &&
                   core::unicode::hex_digit_value(text[i + 1]) >= 0 &&
                   core::unicode::hex_digit_value(text[i + 2]) >= 0) {
            out += static_cast<char>(core::unicode::hex_digit_value(text[i + 1]) * 16 +
                                     core::unicode::hex_digit_value(text[i + 2]));
            // Skips the two digits; the loop's own step passes the percent sign.
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// The first two white-space separated words of the line.
std::pair<std::string_view, std::string_view> method_and_target(std::string_view line)
{
    // Words the line does not have stay empty. Both views point into the caller's line and must
    // not outlive it.
    std::string_view words[2];
    std::size_t pos = 0;
    for (auto& word : words) {
        while (pos < line.size() && is_space(line[pos]))
            ++pos;
        const auto start = pos;
        while (pos < line.size() && !is_space(line[pos]))
            ++pos;
        word = line.substr(start, pos - start);
    }
    return {words[0], words[1]};
}

} // namespace

// Order and repeated names are kept, and only the first "=" splits a piece: "a=1&&b&c=x=y" gives a
// with "1", b with an empty value, and c with "x=y".
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto piece = query.substr(0, amp);
        // The last piece needs its own case: npos + 1 wraps to 0, so substr would hand back the
        // same text and the loop would not end.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty())
            continue;
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos)
            pairs.emplace_back(form_decode(piece), std::string());
        else
            pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
    return pairs;
}

bool has_error_pair(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    for (const auto& pair : pairs) {
        if (pair.first == "error")
            return true;
    }
    return false;
}

bool same_secret(std::string_view a, std::string_view b)
{
    // Unequal lengths start the result at 1, so "ab" does not match "abc" although the bytes
    // compared below are equal.
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    const auto n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

std::string_view redirect_page()
{
    return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>WrenHollow"
           "</title><style>body{font:16px/1.5 system-ui,sans-serif;margin:0;display:grid;"
           "place-items:center;min-height:100vh;color:#1d1d1f;background:#f5f5f7}@media("
           "prefers-color-scheme:dark){body{color:#f5f5f7;background:#1d1d1f}}main{max-width:"
           "28em;padding:2em;text-align:center}h1{font-size:1.25em;margin:0 0 .5em}</style>"
           "</head><body><main><h1>You can close this window</h1><p>WrenHollow has Microsoft's "
           "answer. Go back to WrenHollow to finish signing in.</p></main></body></html>";
}

std::string redirect_ok_answer()
{
    const auto page = redirect_page();
    // The length is taken from the page itself, so the page can be edited without touching the
    // header. The policy allows inline styles because the page carries its own style element.
    return "HTTP/1.1 200 OK\r\n"
           "Content-Type: text/html; charset=utf-8\r\n"
           "Content-Length: " +
           std::to_string(page.size()) +
           "\r\n"
           "Cache-Control: no-store\r\n"
           "Referrer-Policy: no-referrer\r\n"
           "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n"
           "Connection: close\r\n"
           "\r\n" +
           std::string(page);
}

std::string_view redirect_not_found_answer()
{
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

asio::awaitable<void> serve_sign_in_redirect(asio::ip::tcp::socket connection,
                                             std::string expected_state,
                                             std::function<void(std::string)> deliver,
                                             RedirectLimits limits,
                                             std::shared_ptr<std::atomic<bool>> heard)
{
    try {
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + limits.head_time;
        // Both limits count from the start and not from the last read. With the default limits, a
        // connection that sends nothing ends after 2 seconds, and one that sends slowly has 10
        // seconds in all.
        const auto silent_deadline = std::min(deadline, start + limits.silent_time);
        std::string buffer;
        std::array<char, read_chunk> chunk{};
        for (;;) {
            auto read = co_await platform::before_deadline(
                [&](auto token) { return connection.async_read_some(asio::buffer(chunk), token); },
                buffer.empty() ? silent_deadline : deadline);
            if (read.timed_out || read.error || read.bytes == 0)
                co_return;
            // From here on Responders::make_room passes this connection over when it looks for one
            // to stop.
            if (heard)
                heard->store(true);
            // Checked before appending, so the buffer stays within the limit: 15000 bytes held and
            // 2048 read make 17048, over 16384, and the connection ends without an answer.
            if (buffer.size() + read.bytes > limits.head_bytes)
                co_return;
            buffer.append(chunk.data(), read.bytes);
            // Searches the whole buffer, because the blank line may be split between two reads.
            if (buffer.find("\r\n\r\n") != std::string::npos)
                break;
        }
        if (!core::unicode::is_valid_utf8(buffer))
            co_return;

        const std::string_view head = buffer;
        // The line still ends in "\r", which is_space takes as a separator, so it does not stick
        // to the last word.
        const auto [method, target] = method_and_target(head.substr(0, head.find('\n')));
        std::optional<std::string> query;
        if (const auto mark = target.find('?'); mark != std::string_view::npos) {
            const auto path = target.substr(0, mark);
            const auto text = target.substr(mark + 1);
            const auto pairs = form_pairs(text);
            bool state_matches = false;
            // An error pair stands in for a code, so a refusal by Microsoft also counts as a
            // redirect.
            bool code_or_error = has_error_pair(pairs);
            for (const auto& [name, value] : pairs) {
                if (name == "state" && same_secret(value, expected_state))
                    state_matches = true;
                // Microsoft may explain a refusal with a description alone; the sign-in shows
                // it instead of waiting out its five minutes.
                if (name == "code" || name == "error_description")
                    code_or_error = true;
            }
            if (method == "GET" && path == "/" && state_matches && code_or_error)
                query = std::string(text);
        }

        const std::string answer =
            query ? redirect_ok_answer() : std::string(redirect_not_found_answer());
        std::error_code ignored;
        // A failed write is ignored, so a browser that has gone by now does not lose the redirect:
        // the query is still delivered below.
        co_await asio::async_write(connection, asio::buffer(answer),
                                   asio::redirect_error(asio::use_awaitable, ignored));
        connection.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        connection.close(ignored);
        if (query && deliver)
            deliver(std::move(*query));
    } catch (const std::exception& error) {
        // An abort must reach the task that runs this; other exceptions end just this connection.
        if (platform::is_abort(error))
            throw;
    }
}

} // namespace wh::api
