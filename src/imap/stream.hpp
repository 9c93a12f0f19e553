#pragma once

// The byte stream under an IMAP connection: TCP, or TLS over it, with an inactivity limit on
// every read and write.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wh::imap {

struct StreamError {
    enum class Kind : std::uint8_t {
        timed_out, // no progress within the inactivity limit
        closed,    // the peer ended the stream
        io,        // any other failure; `text` holds the system's words
        overran,   // the exchange's overall deadline passed
    };
    Kind kind = Kind::io;
    std::string text;
};

class ImapStream {
public:
    ~ImapStream();
    ImapStream(ImapStream&&) noexcept;
    ImapStream& operator=(ImapStream&&) noexcept;

    // Resolves and connects within `timeout`. Failures: "connect timed out", or the system's
    // text of the error.
    static asio::awaitable<std::expected<ImapStream, std::string>>
    connect(std::string host, std::uint16_t port, std::chrono::milliseconds timeout);

    // Runs the TLS handshake over this (plain) stream within `timeout`, verifying the peer and
    // the host name. Failures: "tls setup: ...", "dns: not a host name", "tls: already secure",
    // "tls handshake response timeout", "tls handshake: ...".
    asio::awaitable<std::expected<void, std::string>> start_tls(std::string host,
                                                                std::chrono::milliseconds timeout);

    asio::awaitable<std::expected<std::size_t, StreamError>> read_some(char* data,
                                                                       std::size_t size);
    asio::awaitable<std::expected<void, StreamError>> write_all(std::string_view bytes);

    // Replaces the inactivity limit; none waits without limit. A wait that starts afterwards
    // uses the new limit.
    void set_inactivity_limit(std::optional<std::chrono::milliseconds> limit);
    // A point in time after which every read and write fails as `overran`, however lively the
    // peer; none lifts it. A server that trickles a byte just before each silence limit is
    // stopped by it.
    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);
    bool is_tls() const;
    // This end's address of the connection; none once it is closed.
    std::optional<asio::ip::address> local_address() const;
    // True when the peer has already ended the stream, found without waiting.
    bool peer_has_closed() const;
    void close();

private:
    struct Impl;
    explicit ImapStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace wh::imap
