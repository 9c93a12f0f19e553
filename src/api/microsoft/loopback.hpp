#pragma once
// The tiny HTTP/1.1 responder behind the loopback address Microsoft sends the browser back to
// at the end of a sign-in: one request per connection, a page telling the user to return to
// WrenHollow for the real redirect (with the expected state and a code or an error), 404 for
// anything else, and the connection closed either way.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wh::api {

// A query read as application/x-www-form-urlencoded: "+" as a space, percent escapes decoded.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

bool has_error_pair(const std::vector<std::pair<std::string, std::string>>& pairs);

// Compares without stopping at the first difference, so the time taken tells nothing about
// how much of a guess was right.
bool same_secret(std::string_view a, std::string_view b);

// The page of a valid redirect and the two complete answers.
std::string_view redirect_page();
std::string redirect_ok_answer();
std::string_view redirect_not_found_answer();

struct RedirectLimits {
    std::chrono::steady_clock::duration head_time = std::chrono::seconds(10);
    // A browser sends its request as soon as it connects; a connection that stays silent this
    // long only holds a place.
    std::chrono::steady_clock::duration silent_time = std::chrono::seconds(2);
    std::size_t head_bytes = 16384;
};

// Serves one connection. `deliver` gets the query text as it stood after the "?" of a valid
// redirect; it is called at most once. `heard`, when given, is set once the connection has
// sent something.
asio::awaitable<void> serve_sign_in_redirect(asio::ip::tcp::socket connection,
                                             std::string expected_state,
                                             std::function<void(std::string)> deliver,
                                             RedirectLimits limits = {},
                                             std::shared_ptr<std::atomic<bool>> heard = nullptr);

} // namespace wh::api
