/*
 * Fetches one remote picture for a message shown in the web view and answers with its bytes, or
 * with a bare default reply when it may not load. `fetch_remote_picture` wraps
 * `load_remote_picture`, which reads the address and session token from the query, charges the
 * token's picture count, waits for a load permit, checks the address and starts the request.
 * Callbacks judge the head and charge each body piece to the token's byte budget, leaving their
 * findings in a shared `Transfer`. Once the request ends, the coroutine reads that record and
 * tests the bytes themselves. Session counters are touched only under `picture_sessions_mutex`.
 */
#include "api/privacy/remote_pictures.hpp"

#include "core/guarded_http.hpp"
#include "core/mailto.hpp"
#include "core/unicode.hpp"
#include "platform/async_semaphore.hpp"
#include "platform/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace wh::api {

namespace {

constexpr std::string_view too_many_pictures = "This message has too many pictures to load.";
constexpr std::string_view too_large_picture = "The picture is too large.";
constexpr std::string_view too_large_message = "This message's pictures are too large to load.";
constexpr std::string_view not_a_picture = "That address isn't a picture.";

// One semaphore for the whole process, built on the first call, so `picture_loads_at_once` bounds
// the loads of all messages together and not of each one.
platform::AsyncSemaphore& picture_loads()
{
    static platform::AsyncSemaphore loads(picture_loads_at_once);
    return loads;
}

std::string status_sentence(long status)
{
    return "The picture's server answered " + platform::http_status_text(status) + ".";
}

// The media type of a Content-Type value, or none when it does not name a picture.
std::optional<std::string> picture_media_type(const std::string* value)
{
    if (!value)
        return std::nullopt;
    // Tab and 0x20 to 0x7E pass; a value holding other control bytes or non-ASCII ones is refused
    // whole, so none of them reaches the reply's content type.
    const bool printable = std::ranges::all_of(
        *value, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
    if (!printable)
        return std::nullopt;
    std::string_view type(*value);
    // Parameters are cut off at the first semicolon; without one, `find` gives npos and the whole
    // value stays. " Image/PNG; q=1" ends up as "image/png".
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t'))
        type.remove_prefix(1);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.remove_suffix(1);
    std::string lower(type);
    // Lower-cases ASCII letters by hand, so the result doesn't depend on the process locale.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    if (lower.size() < 6 || !lower.starts_with("image/"))
        return std::nullopt;
    return lower;
}

// Whether the first bytes are those of a picture format a web view shows. A server may call
// anything image/png; the bytes decide.
bool looks_like_picture(std::string_view bytes)
{
    auto starts = [&](std::string_view magic) { return bytes.starts_with(magic); };
    // Signatures that contain zero bytes carry an explicit length, because a plain literal would
    // end at its first zero and, being empty, match everything.
    if (starts("\x89PNG\r\n\x1a\n") || starts("\xff\xd8\xff") || starts("GIF87a") ||
        starts("GIF89a") || starts("BM") || starts(std::string_view("\0\0\1\0", 4)) ||
        starts(std::string_view("\0\0\2\0", 4)))
        return true;
    // Bytes 4 to 7 of a RIFF file hold its size, so they are skipped and the format name is
    // compared at offset 8.
    if (bytes.size() >= 12 && starts("RIFF") && bytes.substr(8, 4) == "WEBP")
        return true;
    // ISO media (AVIF, HEIF): a "ftyp" box at offset 4.
    if (bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp")
        return true;
    // JPEG XL, bare or in its container.
    if (starts("\xff\x0a") || starts(std::string_view("\0\0\0\x0cJXL ", 8)))
        return true;
    // SVG is text: an XML declaration or an <svg> element near the start.
    std::string_view head = bytes.substr(0, 1024);
    while (!head.empty() && (head.front() == ' ' || head.front() == '\t' || head.front() == '\r' ||
                             head.front() == '\n'))
        head.remove_prefix(1);
    if (head.starts_with("\xef\xbb\xbf"))
        head.remove_prefix(3);
    return head.starts_with("<?xml") || head.starts_with("<svg") || head.starts_with("<!--") ||
           head.starts_with("<!DOCTYPE svg");
}

// What the body callbacks learn while the transfer runs on the blocking pool.
struct Transfer {
    // Guards the fields below, which the callbacks write and the coroutine reads once the request
    // is over.
    std::mutex mutex;
    // The sentence a callback refused the answer with; it takes precedence over the request's own
    // error.
    std::optional<std::string> failure;
    // Set once a head is accepted, so it also tells the body callback whether the bytes count.
    std::optional<std::string> media_type;
    std::string bytes;
};

// Counts a body piece against the token's budget; the failure sentence when it may not load.
std::optional<std::string_view> spend(AppState& state, const std::string& token,
                                      std::size_t already, std::size_t n)
{
    // The limit for one picture needs no session, so it is tested before the lock is taken.
    // `already` is what this transfer has kept so far.
    if (already + n > picture_byte_limit)
        return too_large_picture;
    std::lock_guard lock(state.picture_sessions_mutex);
    // Looked up again for each piece, since the session may have gone while the transfer ran; the
    // load then fails as an unknown address would.
    auto entry = state.picture_sessions.find(token);
    if (entry == state.picture_sessions.end())
        return core::not_a_picture_address;
    // A token's allowance grows with `budgets`: at 2 it may take twice `token_byte_limit`. The sum
    // is tested before it is stored, so a refused piece isn't charged, while pieces already taken
    // stay charged even if the picture fails later.
    if (entry->second.bytes + n > token_byte_limit * entry->second.budgets)
        return too_large_message;
    entry->second.bytes += n;
    return std::nullopt;
}

} // namespace

// Walks the pieces between ampersands and returns the first one for `key` that decodes to valid
// UTF-8; one that doesn't is passed over and the search goes on. For "u=a%20b&m=7", 'u' gives "a
// b" and 'm' gives "7".
std::optional<std::string> picture_query_value(std::string_view query, char key)
{
    while (true) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (piece.size() >= 2 && piece[0] == key && piece[1] == '=') {
            auto decoded = core::percent_decode(piece.substr(2));
            if (decoded && core::unicode::is_valid_utf8(*decoded))
                return decoded;
        }
        if (amp == std::string_view::npos)
            return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

asio::awaitable<std::expected<Picture, std::string>>
load_remote_picture(platform::Runtime& runtime, std::shared_ptr<AppState> state, std::string query)
{
    using Failure = std::unexpected<std::string>;
    const auto address = picture_query_value(query, 'u');
    const auto token = picture_query_value(query, 'm');
    if (!address || !token || token->empty())
        co_return Failure(std::string(core::not_a_picture_address));
    {
        // The lock lives in its own block so that it is released before the coroutine suspends
        // below; held across the wait, it would block other loads and the byte counting in
        // `spend`.
        std::lock_guard lock(state->picture_sessions_mutex);
        auto entry = state->picture_sessions.find(*token);
        if (entry == state->picture_sessions.end())
            co_return Failure(std::string(core::not_a_picture_address));
        // Multiplied in 64 bits, so a large `budgets` doesn't wrap a narrower product.
        if (entry->second.pictures >= std::uint64_t{token_picture_limit} * entry->second.budgets)
            co_return Failure(std::string(too_many_pictures));
        // Counted before the wait for a permit, so requests still queued use up the allowance too.
        // A load that fails later doesn't give its count back.
        entry->second.pictures += 1;
    }

    // Kept in a local until the coroutine ends, so the permit covers the whole transfer and the
    // checks after it.
    auto permit = co_await picture_loads().acquire();

    const auto url = core::parse_url(*address);
    if (!url)
        co_return Failure(std::string(core::not_a_picture_address));
    const bool test_only = state->test_mode.test_only;
    const bool emulator = state->test_mode.allow_emulator_host;
    // Runs before a client is built or a request sent, so a refused address causes no traffic from
    // here.
    if (auto checked = core::check_picture_url(*url, test_only, emulator,
                                               core::address_mode(test_only, emulator));
        !checked)
        co_return Failure(std::move(checked.error()));
    auto resolver = state->address_resolver ? state->address_resolver : core::system_resolver();
    auto client = core::picture_http_client(test_only, emulator, std::move(resolver));
    if (!client)
        co_return Failure(std::move(client.error()));

    // Shared with both callbacks by copy, so the record stays alive for them even if this
    // coroutine is destroyed first.
    auto transfer = std::make_shared<Transfer>();
    platform::HttpRequest request;
    request.url = url->href();
    // Status and type are judged before the body, so a refused answer spends no budget.
    request.on_head = [transfer](long status, const std::vector<platform::HttpHeader>& headers) {
        std::lock_guard lock(transfer->mutex);
        if (status < 200 || status > 299) {
            transfer->failure = status_sentence(status);
            return false;
        }
        // Filled with the headers just to use the response type's own lookup by name.
        platform::HttpResponse head;
        head.headers = headers;
        transfer->media_type = picture_media_type(head.header("Content-Type"));
        if (!transfer->media_type) {
            transfer->failure = std::string(not_a_picture);
            return false;
        }
        return true;
    };
    // Holds the state and a copy of the token itself, for the same reason: neither may hang on the
    // coroutine's frame.
    request.on_body = [transfer, state, token = *token](std::string_view piece) {
        std::lock_guard lock(transfer->mutex);
        // Only an accepted answer's body counts (a stopped redirect's body arrives unjudged;
        // its status fails it below).
        if (!transfer->media_type)
            return true;
        // `spend` takes the sessions mutex while the transfer's is held. Code that needs both must
        // lock them in this order, or two threads could deadlock.
        if (auto refused = spend(*state, token, transfer->bytes.size(), piece.size())) {
            transfer->failure = std::string(*refused);
            return false;
        }
        transfer->bytes.append(piece);
        return true;
    };
    auto response = co_await (*client)->request(runtime, std::move(request));

    std::lock_guard lock(transfer->mutex);
    // Asked before the response, because a callback that stops the transfer can make the request
    // itself fail, and the callback's sentence names the real cause.
    if (transfer->failure)
        co_return Failure(std::move(*transfer->failure));
    if (!response)
        co_return Failure(std::move(response.error().message));
    // Catches answers the head callback never judged, such as a stopped redirect.
    if (response->status < 200 || response->status > 299)
        co_return Failure(status_sentence(response->status));
    if (!transfer->media_type) {
        // An empty body never reached the head check.
        transfer->media_type = picture_media_type(response->header("Content-Type"));
        if (!transfer->media_type)
            co_return Failure(std::string(not_a_picture));
    }
    // Empty bytes match no signature, so an answer without a body ends here even when its type was
    // accepted.
    if (!looks_like_picture(transfer->bytes))
        co_return Failure(std::string(not_a_picture));
    co_return Picture{std::move(*transfer->media_type), std::move(transfer->bytes)};
}

asio::awaitable<PictureReply>
fetch_remote_picture(platform::Runtime& runtime, std::shared_ptr<AppState> state, std::string query)
{
    // Goes back unchanged whenever no picture was loaded; the failure sentence from
    // `load_remote_picture` is dropped, so the web view isn't told why.
    PictureReply reply;
    if (!state)
        co_return reply;
    try {
        auto picture = co_await load_remote_picture(runtime, std::move(state), std::move(query));
        if (picture) {
            reply.status = 200;
            reply.content_type = picture->media_type;
            // The web view takes the bytes for the checked type only, never for what they
            // might look like.
            reply.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
            reply.body = std::move(picture->bytes);
        }
    } catch (const std::exception& error) {
        // An abort must go on to whoever stopped the task; other standard exceptions end in the
        // default reply.
        if (platform::is_abort(error))
            throw;
    }
    co_return reply;
}

} // namespace wh::api
