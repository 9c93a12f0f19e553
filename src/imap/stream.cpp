/*
 * Carries the bytes of an IMAP session over TCP and, once upgraded, over TLS on the same socket.
 * connect makes a plain stream, start_tls moves its socket into a TLS stream, and reads and writes
 * then use whichever of the two is set. Each transfer first asks wait_limit how long it may wait,
 * then with_limit races the asio operation against that time. Reads try first to take bytes that
 * are already there, so a timer is needed only for a real wait. The limit and the deadline are
 * shared state in Impl, read afresh at the start of each wait.
 */
#include "imap/stream.hpp"

#include "platform/close_on_exec.hpp"
#include "platform/deadline.hpp"
#include "platform/tls.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <sys/socket.h>

namespace wh::imap {

using asio::ip::tcp;

// Outside start_tls exactly one of `plain` and `tls` is set, and the code picks the stream by
// testing `tls`. socket() relies on this: with neither set it would dereference an empty optional.
struct ImapStream::Impl {
    explicit Impl(tcp::socket s) : plain(std::move(s)) {}

    std::optional<tcp::socket> plain;
    std::optional<asio::ssl::stream<tcp::socket>> tls;
    platform::TlsContextPtr context; // kept alive as long as the TLS stream
    std::optional<std::chrono::milliseconds> limit;
    // A fixed point that successive waits share; unlike `limit`, progress does not renew it.
    std::optional<std::chrono::steady_clock::time_point> deadline;

    // How long the next wait may last: the silence limit, shortened to what is left before the
    // deadline. `by_deadline` tells that the deadline decides; none left: zero.
    std::optional<std::chrono::milliseconds> wait_limit(bool& by_deadline) const
    {
        by_deadline = false;
        if (!deadline) {
            return limit;
        }
        // Rounded up, so that 0.4 ms left counts as 1 ms; zero is what the callers read as a
        // deadline already past.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        // With a limit of 30 s and 12 s left, the wait is 12 s and the deadline decides; with 50 s
        // left it is 30 s and the limit decides. A tie goes to the deadline.
        if (!limit || left <= *limit) {
            by_deadline = true;
            return std::max(left, std::chrono::milliseconds(0));
        }
        return limit;
    }

    tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
    const tcp::socket& socket() const { return tls ? tls->next_layer() : *plain; }

    // Reads what has already arrived without waiting: the bytes, none when a wait is needed.
    // A reply of many megabytes then costs one read call per piece instead of a suspension, a
    // timer and a hand-over between threads each. After a run of such reads the stream waits
    // once anyway, so a server that never pauses still lets other work on the thread run.
    std::optional<std::expected<std::size_t, std::error_code>>
    read_ready(asio::mutable_buffer buffer)
    {
        // After 64 immediate reads in a row the 65th call leaves the socket alone and returns
        // none, which sends read_some into a real wait.
        if (ready_reads >= max_ready_reads) {
            ready_reads = 0;
            return std::nullopt;
        }
        std::error_code ec;
        // In blocking mode the read below would hold the whole thread until bytes came. The mode
        // stays on, so later calls skip this; if it cannot be set, the caller waits asynchronously
        // instead.
        if (!socket().non_blocking()) {
            socket().non_blocking(true, ec);
            if (ec) {
                return std::nullopt;
            }
        }
        // Over TLS, part of a record also ends in would_block; the bytes received so far stay
        // inside the TLS stream for the next read.
        const std::size_t n = tls ? tls->read_some(buffer, ec) : plain->read_some(buffer, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ready_reads = 0;
            return std::nullopt;
        }
        // A real failure, end of stream included, goes back inside the optional, so the caller
        // reports it rather than waiting.
        if (ec) {
            return std::unexpected(ec);
        }
        ++ready_reads;
        return n;
    }

    static constexpr int max_ready_reads = 64;
    int ready_reads = 0;
};

namespace {

// Runs `op` racing a timer of `limit`; with no limit the operation waits as long as it takes.
// Returns the operation's error code and byte count, or timed_out.
template <class Op>
asio::awaitable<std::pair<std::error_code, std::size_t>>
with_limit(Op op, std::optional<std::chrono::milliseconds> limit, bool& timed_out)
{
    timed_out = false;
    if (!limit) {
        // as_tuple delivers the error code as a value; plain use_awaitable would throw it.
        auto [ec, n] = co_await std::move(op)(asio::experimental::as_tuple(asio::use_awaitable));
        co_return std::pair{ec, n};
    }
    // The limit becomes a point in time here, so each call gets its full length again.
    auto result = co_await platform::before_deadline(std::move(op),
                                                     std::chrono::steady_clock::now() + *limit);
    timed_out = result.timed_out;
    co_return std::pair{result.error, result.bytes};
}

const StreamError overran{StreamError::Kind::overran, "the exchange ran past its deadline"};

// A peer can end the stream in several ways: an orderly end, TLS cut off without its closing
// message, a reset, or a write to a connection already gone. All four count as closed; other
// errors are io.
StreamError error_from(const std::error_code& ec)
{
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
        ec == asio::error::connection_reset || ec == asio::error::broken_pipe) {
        return {StreamError::Kind::closed, ec.message()};
    }
    return {StreamError::Kind::io, ec.message()};
}

} // namespace

ImapStream::ImapStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because unique_ptr needs the complete Impl to delete it. A moved-from stream
// holds no Impl and may only be destroyed or assigned to.
ImapStream::~ImapStream() = default;
ImapStream::ImapStream(ImapStream&&) noexcept = default;
ImapStream& ImapStream::operator=(ImapStream&&) noexcept = default;

// One timer covers the name lookup and all connection attempts together, so a slow first address
// uses up time meant for the later ones. The inner coroutine hands its outcome back through
// `failure`.
asio::awaitable<std::expected<ImapStream, std::string>>
ImapStream::connect(std::string host, std::uint16_t port, std::chrono::milliseconds timeout)
{
    auto executor = co_await asio::this_coro::executor;
    // An IP literal may come in brackets; the resolver wants it bare.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        // "[::1]" becomes "::1".
        host = host.substr(1, host.size() - 2);
    }
    tcp::resolver resolver(executor);
    tcp::socket socket(executor);
    asio::steady_timer timer(executor, timeout);
    bool timed_out = false;
    std::error_code failure;

    auto resolve_and_connect = [&]() -> asio::awaitable<void> {
        auto [rec, endpoints] = co_await resolver.async_resolve(
            host, std::to_string(port), asio::experimental::as_tuple(asio::use_awaitable));
        if (rec) {
            failure = rec;
            co_return;
        }
        // Each address in turn, on a socket opened closed on exec.
        failure = asio::error::host_not_found;
        // With no addresses the error set above stands; otherwise each attempt overwrites it, so
        // the caller hears about the last address tried.
        for (const auto& entry : endpoints) {
            const auto endpoint = entry.endpoint();
            std::error_code ignored;
            // Drops the socket of a failed attempt, since one that is still open cannot be opened
            // again for the next address.
            socket.close(ignored);
            platform::open_closed_on_exec(socket, endpoint.protocol(), failure);
            if (failure)
                continue;
            // async_connect opens a socket only when none is open, so it keeps the one opened
            // above.
            auto [cec] = co_await socket.async_connect(
                endpoint, asio::experimental::as_tuple(asio::use_awaitable));
            failure = cec;
            if (!failure)
                break;
        }
    };
    // When one side finishes, the group cancels the other and waits for it to end as well. The
    // coroutine therefore never outlives the locals it refers to.
    auto [order, ex, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, resolve_and_connect(), asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    // order[0] is the index of the side that finished first: 0 the connection, 1 the timer. After
    // a time-out `ex` and `failure` may only reflect the cancellation, so neither is looked at.
    if (order[0] == 1) {
        timed_out = true;
    } else if (ex) {
        std::rethrow_exception(ex);
    }
    if (timed_out) {
        co_return std::unexpected(std::string("connect timed out"));
    }
    if (failure) {
        co_return std::unexpected(failure.message());
    }
    std::error_code ignored;
    // Sends short command lines at once instead of holding them back to be merged. The connection
    // works without the option, so a failure is ignored.
    socket.set_option(tcp::no_delay(true), ignored);
    co_return ImapStream(std::make_unique<Impl>(std::move(socket)));
}

asio::awaitable<std::expected<void, std::string>>
ImapStream::start_tls(std::string host, std::chrono::milliseconds timeout)
{
    if (impl_->tls) {
        co_return std::unexpected(std::string("tls: already secure"));
    }
    auto context = platform::shared_tls_client_context();
    if (!context) {
        co_return std::unexpected("tls setup: " + context.error());
    }
    auto name = platform::tls_server_name(host);
    if (!name) {
        co_return std::unexpected(name.error());
    }
    impl_->context = *context;
    // There is no way back from here: `tls` stays set even when a later step fails, and another
    // call then answers "already secure". The checks that can fail without touching the stream
    // therefore come first.
    impl_->tls.emplace(std::move(*impl_->plain), **context);
    impl_->plain.reset();
    if (auto prepared = platform::prepare_tls_stream(*impl_->tls, host); !prepared) {
        co_return std::unexpected("tls setup: " + prepared.error());
    }
    bool timed_out = false;
    // The form that takes bytes already received (none here) completes with an error and a
    // byte count, as with_limit wants, and takes the token itself: a handler wrapped in a
    // lambda would lose the timer's cancellation, and a peer that never answers would hold
    // the handshake forever.
    auto [ec, n] = co_await with_limit(
        [this](auto token) {
            return impl_->tls->async_handshake(asio::ssl::stream_base::client, asio::const_buffer(),
                                               std::move(token));
        },
        timeout, timed_out);
    (void)n;
    if (timed_out) {
        co_return std::unexpected(std::string("tls handshake response timeout"));
    }
    if (ec) {
        co_return std::unexpected("tls handshake: " +
                                  platform::describe_tls_failure(impl_->tls->native_handle(), ec));
    }
    co_return std::expected<void, std::string>{};
}

// May deliver fewer bytes than `size`; the end of the stream arrives as a `closed` error. `data`
// must stay valid until the coroutine completes.
asio::awaitable<std::expected<std::size_t, StreamError>> ImapStream::read_some(char* data,
                                                                               std::size_t size)
{
    bool timed_out = false;
    bool by_deadline = false;
    const auto limit = impl_->wait_limit(by_deadline);
    // Checked before the ready read, so a server that always has bytes waiting is still stopped.
    // by_deadline implies that `limit` holds a value.
    if (by_deadline && *limit == std::chrono::milliseconds(0)) {
        co_return std::unexpected(overran);
    }
    auto buffer = asio::buffer(data, size);
    // An empty outer optional means a wait is needed; otherwise it holds the error or the byte
    // count.
    if (auto ready = impl_->read_ready(buffer)) {
        if (!*ready) {
            co_return std::unexpected(error_from(ready->error()));
        }
        co_return **ready;
    }
    auto [ec, n] = co_await with_limit(
        [this, buffer](auto token) {
            if (impl_->tls) {
                return impl_->tls->async_read_some(buffer, std::move(token));
            }
            return impl_->plain->async_read_some(buffer, std::move(token));
        },
        limit, timed_out);
    if (timed_out) {
        co_return std::unexpected(
            by_deadline ? overran : StreamError{StreamError::Kind::timed_out, "no answer in time"});
    }
    if (ec) {
        co_return std::unexpected(error_from(ec));
    }
    co_return n;
}

// One write may take only part of the bytes, so this loops and gives each round a new silence
// limit, while the deadline runs on across them. After an error some bytes may already be sent,
// and how many is not told. The text behind `bytes` must outlive the coroutine.
asio::awaitable<std::expected<void, StreamError>> ImapStream::write_all(std::string_view bytes)
{
    while (!bytes.empty()) {
        bool timed_out = false;
        bool by_deadline = false;
        const auto limit = impl_->wait_limit(by_deadline);
        if (by_deadline && *limit == std::chrono::milliseconds(0)) {
            co_return std::unexpected(overran);
        }
        auto buffer = asio::buffer(bytes.data(), bytes.size());
        auto [ec, n] = co_await with_limit(
            [this, buffer](auto token) {
                if (impl_->tls) {
                    return impl_->tls->async_write_some(buffer, std::move(token));
                }
                return impl_->plain->async_write_some(buffer, std::move(token));
            },
            limit, timed_out);
        if (timed_out) {
            co_return std::unexpected(
                by_deadline ? overran
                            : StreamError{StreamError::Kind::timed_out, "no answer in time"});
        }
        if (ec) {
            co_return std::unexpected(error_from(ec));
        }
        // If a round sends 4,096 of 10,000 bytes, the next starts with the remaining 5,904.
        bytes.remove_prefix(n);
    }
    co_return std::expected<void, StreamError>{};
}

void ImapStream::set_inactivity_limit(std::optional<std::chrono::milliseconds> limit)
{
    impl_->limit = limit;
}

// A wait already under way keeps the time it worked out at its start.
void ImapStream::set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline)
{
    impl_->deadline = deadline;
}

bool ImapStream::is_tls() const
{
    return impl_->tls.has_value();
}

std::optional<asio::ip::address> ImapStream::local_address() const
{
    std::error_code ec;
    const auto local = impl_->socket().local_endpoint(ec);
    if (ec) {
        return std::nullopt;
    }
    return local.address();
}

bool ImapStream::peer_has_closed() const
{
    auto& socket = const_cast<tcp::socket&>(impl_->socket());
    if (!socket.is_open()) {
        return true;
    }
    char byte = 0;
    // Peeking leaves the byte in place for the next read. Zero means the peer ended the stream and
    // nothing is left unread; waiting bytes give 1, and an idle connection or an error gives -1,
    // both answered with false.
    const auto got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0;
}

// Ends the TCP connection directly, without a TLS closing message. Errors are ignored, so closing
// twice does no harm.
void ImapStream::close()
{
    std::error_code ignored;
    impl_->socket().shutdown(tcp::socket::shutdown_both, ignored);
    impl_->socket().close(ignored);
}

} // namespace wh::imap
