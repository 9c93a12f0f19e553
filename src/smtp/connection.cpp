/*
 * Carries the SMTP dialogue over one stream, as coroutines that return a result or an SmtpError.
 * smtp_command is the usual round: smtp_write_all sends the line, then smtp_read_reply gathers
 * bytes in connection.pending until a reply is complete. Bytes beyond that reply stay in pending
 * for the next read, so replies must be read in the order of their commands. Time limits are kept
 * as deadlines and turned by remaining into a fresh stream limit before each read or write. String
 * views passed in must stay valid until the awaited call ends.
 */
#include "smtp/connection.hpp"

namespace wh::smtp {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// What is left of the time until `deadline`, rounded up so that a wait never ends early.
milliseconds remaining(Clock::time_point deadline)
{
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return milliseconds::zero();
    }
    // The cast drops fractions, so 0.4 ms would become zero, which callers read as expired. Adding
    // one gives 1 ms, and zero is left to mean that the deadline has passed.
    return duration_cast<milliseconds>(left) + milliseconds(1);
}

// Puts the stream's failure into the words of the dialogue: running out of time gets the caller's
// sentence, a closed stream the fixed one, and only an I/O error keeps its own text.
SmtpError from_stream_error(const imap::StreamError& error, std::string_view timeout_sentence)
{
    switch (error.kind) {
    case imap::StreamError::Kind::timed_out:
    case imap::StreamError::Kind::overran:
        return smtp_error_from_text(timeout_sentence);
    case imap::StreamError::Kind::closed:
        return smtp_error_from_text(server_closed_sentence);
    case imap::StreamError::Kind::io:
        break;
    }
    return smtp_error_from_text(error.text);
}

} // namespace

SmtpError smtp_error_from_text(std::string_view text)
{
    // Names the alternative by index, so a text error is always the variant's string, which is
    // what smtp_error_text tests for.
    return SmtpError(std::in_place_index<0>, std::string(text));
}

std::string smtp_error_text(const SmtpError& error)
{
    if (const auto* text = std::get_if<std::string>(&error)) {
        return *text;
    }
    return "the server answered " + describe_smtp_reply(std::get<SmtpReply>(error));
}

std::string smtp_address_literal(const asio::ip::address& address)
{
    if (address.is_v4()) {
        return "[" + address.to_v4().to_string() + "]";
    }
    auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
        return "[" + asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + "]";
    }
    // The zone of a link-local address means something on this computer only.
    v6.scope_id(0);
    return "[IPv6:" + v6.to_string() + "]";
}

std::string smtp_client_name(const SmtpConnection& connection)
{
    const auto local = connection.stream.local_address();
    // Without a known local address the loopback literal stands in, so the greeting still has a
    // well-formed name.
    return local ? smtp_address_literal(*local) : std::string("[127.0.0.1]");
}

asio::awaitable<std::expected<SmtpConnection, SmtpError>>
smtp_connect(std::string host, std::uint16_t port, Clock::time_point deadline)
{
    auto stream =
        co_await imap::ImapStream::connect(host_without_brackets(host), port, remaining(deadline));
    if (!stream) {
        co_return std::unexpected(smtp_error_from_text(stream.error()));
    }
    co_return SmtpConnection{std::move(*stream), {}};
}

asio::awaitable<std::expected<SmtpReply, SmtpError>>
smtp_read_reply(SmtpConnection& connection, Clock::time_point deadline,
                std::string_view timeout_sentence, std::optional<std::uint16_t> expected_code)
{
    std::string scratch(16384, '\0');
    // Each received byte is looked at once until the reply is complete: parsing all pending
    // bytes after every read let a server that trickles a long reply cost minutes of processor.
    SmtpReplyScan scan;
    while (true) {
        std::optional<ParsedReply> parsed;
        // Looks at pending before reading, so a reply that arrived together with the previous one
        // is returned without touching the stream, even past the deadline.
        if (smtp_reply_complete(connection.pending, scan)) {
            parsed = parse_smtp_reply(connection.pending);
        }
        if (parsed) {
            // Removed before the code is checked, so an unexpected reply is consumed as well and
            // the next read starts at the reply after it.
            connection.pending.erase(0, parsed->used);
            if (expected_code && parsed->reply.code != *expected_code) {
                co_return std::unexpected(SmtpError(std::move(parsed->reply)));
            }
            co_return std::move(parsed->reply);
        }
        // Tested after parsing, so a complete reply is accepted whatever its size. Since a read
        // adds at most 16384 bytes, pending passes the limit by no more than that.
        if (connection.pending.size() > max_pending_reply_bytes) {
            co_return std::unexpected(
                smtp_error_from_text("The server sent a reply too long to read."));
        }
        const auto left = remaining(deadline);
        if (left == milliseconds::zero()) {
            co_return std::unexpected(smtp_error_from_text(timeout_sentence));
        }
        // Set anew for each read from the time left, so a server that sends a byte now and then
        // can't stretch the wait beyond the deadline.
        connection.stream.set_inactivity_limit(left);
        auto got = co_await connection.stream.read_some(scratch.data(), scratch.size());
        if (!got) {
            co_return std::unexpected(from_stream_error(got.error(), timeout_sentence));
        }
        // Zero bytes means the server ended the stream; whatever part of a reply is in pending
        // can't be completed.
        if (*got == 0) {
            co_return std::unexpected(smtp_error_from_text(server_closed_sentence));
        }
        connection.pending.append(scratch.data(), *got);
    }
}

asio::awaitable<std::expected<void, SmtpError>> smtp_write_all(SmtpConnection& connection,
                                                               std::string_view bytes,
                                                               Clock::duration duration,
                                                               std::string_view timeout_sentence)
{
    // The limit covers the whole write, not each piece of it.
    const auto deadline = Clock::now() + duration;
    // Pieces of at most 1 MiB let the limit be renewed from the time left as the write proceeds:
    // 2.5 MiB goes out in three writes. Empty input succeeds without writing.
    while (!bytes.empty()) {
        const auto left = remaining(deadline);
        if (left == milliseconds::zero()) {
            co_return std::unexpected(smtp_error_from_text(timeout_sentence));
        }
        connection.stream.set_inactivity_limit(left);
        const auto piece = bytes.substr(0, 1 << 20);
        auto written = co_await connection.stream.write_all(piece);
        if (!written) {
            const auto& error = written.error();
            if (error.kind == imap::StreamError::Kind::timed_out) {
                co_return std::unexpected(smtp_error_from_text(timeout_sentence));
            }
            co_return std::unexpected(smtp_error_from_text(error.text));
        }
        bytes.remove_prefix(piece.size());
    }
    co_return std::expected<void, SmtpError>{};
}

asio::awaitable<std::expected<SmtpReply, SmtpError>>
smtp_command(SmtpConnection& connection, std::string_view line, Clock::duration duration,
             std::string_view timeout_sentence, std::optional<std::uint16_t> expected_code)
{
    // Line and CRLF go out as one buffer, which lives in the coroutine while the write is awaited.
    // The caller passes the line without its ending.
    std::string bytes(line);
    bytes += "\r\n";
    if (auto written = co_await smtp_write_all(connection, bytes, duration, timeout_sentence);
        !written) {
        co_return std::unexpected(std::move(written.error()));
    }
    // The deadline is taken after the write has finished, so with a duration of 30 seconds a
    // command may last nearly 60.
    co_return co_await smtp_read_reply(connection, Clock::now() + duration, timeout_sentence,
                                       expected_code);
}

asio::awaitable<std::expected<void, SmtpError>> smtp_start_tls(SmtpConnection& connection,
                                                               std::string host,
                                                               Clock::time_point deadline,
                                                               std::string_view timeout_sentence)
{
    auto started = co_await connection.stream.start_tls(std::move(host), remaining(deadline));
    if (!started) {
        // This error arrives as text without a kind, so the time-out is recognised by its exact
        // wording. If the stream's wording changes, this comparison has to follow, or the caller's
        // sentence is no longer used.
        if (started.error() == "tls handshake response timeout") {
            co_return std::unexpected(smtp_error_from_text(timeout_sentence));
        }
        co_return std::unexpected(smtp_error_from_text(started.error()));
    }
    co_return std::expected<void, SmtpError>{};
}

asio::awaitable<void> smtp_quit(SmtpConnection& connection)
{
    // Replaces whatever limit the last step left, so an unresponsive server delays closing by
    // about two seconds at most.
    connection.stream.set_inactivity_limit(std::chrono::seconds(2));
    (void)co_await connection.stream.write_all("QUIT\r\n");
    connection.stream.close();
}

} // namespace wh::smtp
