#pragma once
// One SMTP connection: the byte stream (TCP, or TLS over it) and the received bytes not yet
// read as a reply, with the deadline-bound reads and writes the dialogue is made of.

#include "imap/stream.hpp"
#include "smtp/reply.hpp"

#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace wh::smtp {

using Clock = std::chrono::steady_clock;

// The failure of one step: a sentence (a fixed one, the caller's time-out sentence or the
// system's words), or a reply other than the one expected.
using SmtpError = std::variant<std::string, SmtpReply>;

SmtpError smtp_error_from_text(std::string_view text);
// The sentence of a text error, or "the server answered " and the reply.
std::string smtp_error_text(const SmtpError& error);

inline constexpr std::string_view server_closed_sentence = "The server closed the connection.";

// A reply still incomplete after this many bytes ends the read: a server may not make us
// hold unbounded text.
inline constexpr std::size_t max_pending_reply_bytes = 1 << 20;

struct SmtpConnection {
    imap::ImapStream stream;
    std::string pending; // received bytes after the last complete reply
};

// How this computer names itself in EHLO and HELO: the address literal of its own end of the
// connection ("[192.0.2.5]", "[IPv6:2001:db8::5]"), which tells the server nothing it doesn't
// already see, and which servers that check the name against the connection accept.
std::string smtp_address_literal(const asio::ip::address& address);
std::string smtp_client_name(const SmtpConnection& connection);

// Connects to (host without brackets, port) before `deadline`.
asio::awaitable<std::expected<SmtpConnection, SmtpError>>
smtp_connect(std::string host, std::uint16_t port, Clock::time_point deadline);

asio::awaitable<std::expected<SmtpReply, SmtpError>>
smtp_read_reply(SmtpConnection& connection, Clock::time_point deadline,
                std::string_view timeout_sentence, std::optional<std::uint16_t> expected_code);

asio::awaitable<std::expected<void, SmtpError>> smtp_write_all(SmtpConnection& connection,
                                                               std::string_view bytes,
                                                               Clock::duration duration,
                                                               std::string_view timeout_sentence);

// Writes `line` and CRLF, then reads the reply; each half gets `duration`.
asio::awaitable<std::expected<SmtpReply, SmtpError>>
smtp_command(SmtpConnection& connection, std::string_view line, Clock::duration duration,
             std::string_view timeout_sentence, std::optional<std::uint16_t> expected_code);

asio::awaitable<std::expected<void, SmtpError>> smtp_start_tls(SmtpConnection& connection,
                                                               std::string host,
                                                               Clock::time_point deadline,
                                                               std::string_view timeout_sentence);

// Says goodbye without waiting for the answer, and closes; failures are ignored.
asio::awaitable<void> smtp_quit(SmtpConnection& connection);

} // namespace wh::smtp
