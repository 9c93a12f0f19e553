#pragma once
// The backend side of one "wh-img" request: the picture's address is checked against the
// rendering's picture budget, fetched with the guarded picture client, checked to be a
// picture of acceptable size, and answered with its bytes or an empty 404.

#include "api/state/app_state.hpp"

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wh::platform {
class Runtime;
}

namespace wh::api {

// The limits of picture loading.
inline constexpr std::size_t picture_loads_at_once = 6;
inline constexpr std::uint64_t picture_byte_limit = 10'485'760;
inline constexpr std::uint64_t token_byte_limit = 41'943'040;
inline constexpr std::uint32_t token_picture_limit = 150;

struct Picture {
    std::string media_type; // lower-case, without parameters
    std::string bytes;
};

// What the web view receives: 200 with the picture, or 404 with nothing at all.
struct PictureReply {
    int status = 404;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    bool operator==(const PictureReply&) const = default;
};

// The first value of the key in a query ("k=value" pieces between "&"), percent-decoded and
// valid UTF-8; none when no piece gives one.
std::optional<std::string> picture_query_value(std::string_view query, char key);

// Loads the picture the query names, or answers why not (a sentence that never reaches the
// user).
asio::awaitable<std::expected<Picture, std::string>>
load_remote_picture(platform::Runtime& runtime, std::shared_ptr<AppState> state, std::string query);

// The reply for one request; 404 without a state.
asio::awaitable<PictureReply> fetch_remote_picture(platform::Runtime& runtime,
                                                   std::shared_ptr<AppState> state,
                                                   std::string query);

} // namespace wh::api
