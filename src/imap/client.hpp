#pragma once

// The IMAP protocol client: tagged commands over an `ImapStream`, with literals, continuation
// exchanges and the untagged responses that arrive meanwhile.

#include "imap/command.hpp"
#include "imap/errors.hpp"
#include "imap/response.hpp"
#include "imap/stream.hpp"

#include <algorithm>
#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wh::imap {

// What a command ended with: the untagged responses that arrived while it ran (the mailbox's
// size reports folded into one EXISTS and one RECENT holding the latest size), and its tagged
// completion.
struct CommandReply {
    std::vector<Response> untagged;
    Response completion;
};

// The mailbox's size as the server reports it while a command runs: only the latest EXISTS
// and RECENT count, and an EXPUNGE lowers the size already reported. They fold into at most
// one kept EXISTS and one kept RECENT, so a flood of them keeps nothing more.
class MailboxSizeFold {
public:
    // True when the response was a size report and was taken in.
    bool take(std::vector<Response>& kept, const Response& response);
    // Kept responses looked at so far to find where a report folds in.
    std::size_t looked_at() const { return looked_at_; }

private:
    // Where the kept EXISTS and RECENT are; responses are only ever added after them.
    std::optional<std::size_t> exists_;
    std::optional<std::size_t> recent_;
    std::size_t looked_at_ = 0;
};

// Answers a continuation request during a command with the next line to send (without CRLF);
// used for SASL exchanges.
using ContinuationHandler = std::function<std::string(const Response&)>;
// Takes an untagged response of a running command as it arrives. None when it was not taken and
// is to be kept in the command's reply; else what the handler holds on to for it, in bytes,
// which counts towards the command's bound as a kept response would.
using UntaggedHandler = std::function<std::optional<std::size_t>(Response&)>;

class ImapClient {
public:
    explicit ImapClient(ImapStream stream, ResponseLimits limits = {});

    // Reads the next whole response.
    asio::awaitable<std::expected<Response, ClientFailure>> read_response();
    // The next response when it has already arrived whole, without waiting; none when more bytes
    // are needed.
    std::optional<std::expected<Response, ClientFailure>> buffered_response();

    // Sends a command and reads until its tagged completion. NO and BAD come back as a
    // `refused` failure; an OK comes back whole, even when the server ended the connection in
    // the same breath (see `server_ended`).
    asio::awaitable<std::expected<CommandReply, ClientFailure>>
    run(std::string verb, std::vector<Arg> args, ContinuationHandler on_continuation = {},
        bool allow_literal_plus = true, UntaggedHandler on_untagged = {});

    // For a command answered in stages (IDLE): sends `verb` alone and gives its tag; the caller
    // reads the responses with read_response.
    asio::awaitable<std::expected<std::string, ClientFailure>> send_command(std::string verb);
    // Sends one line as it stands, with CRLF added (DONE).
    asio::awaitable<std::expected<void, ClientFailure>> send_line(std::string line);
    // What a tagged completion means: the completion itself for OK, else a `refused` failure.
    static std::expected<Response, ClientFailure> completion_outcome(Response completion);

    // How many pieces of the last command went out: more than one means a synchronising
    // literal was written after the server's go-ahead.
    std::size_t pieces_written() const { return pieces_written_; }

    // The server said BYE or closed the stream.
    bool server_ended() const;

    // Capabilities announced so far (greeting code, CAPABILITY responses and codes); each new
    // announcement replaces the previous one.
    const std::vector<std::string>& announced() const { return announced_; }

    // The longest a command may run from its start to its completion, however the server paces
    // its bytes; none: only the stream's silence limit applies.
    void set_command_deadline(std::optional<std::chrono::milliseconds> deadline)
    {
        command_deadline_ = deadline;
    }

    // A point in time by which every exchange ends, whatever its own deadline (a connect is
    // held to one, however many exchanges it takes); none lifts it.
    void set_overall_deadline(std::optional<std::chrono::steady_clock::time_point> at)
    {
        overall_deadline_ = at;
        stream_.set_deadline(at);
    }

    // Holds the stream to the command deadline, when one is set, while it lives: however the
    // server paces its bytes, the exchange ends by then (or by the overall deadline, if sooner).
    class ExchangeDeadline {
    public:
        explicit ExchangeDeadline(ImapClient& client)
            : stream_(client.stream_), overall_(client.overall_deadline_)
        {
            auto at = overall_;
            if (client.command_deadline_) {
                const auto own = std::chrono::steady_clock::now() + *client.command_deadline_;
                at = at ? std::min(*at, own) : own;
            }
            stream_.set_deadline(at);
        }
        ~ExchangeDeadline() { stream_.set_deadline(overall_); }
        ExchangeDeadline(const ExchangeDeadline&) = delete;
        ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;

    private:
        ImapStream& stream_;
        std::optional<std::chrono::steady_clock::time_point> overall_;
    };

    // The largest literal a response may carry from now on.
    void set_max_literal(std::size_t size) { framer_.set_max_literal(size); }
    std::size_t max_literal() const { return framer_.limits().max_literal; }

    ImapStream& stream() { return stream_; }
    // Gives the stream back (after STARTTLS). Fails when the server has sent bytes that were
    // not yet read: they arrived before encryption and must not be trusted.
    std::expected<ImapStream, ClientFailure> take_stream();

private:
    ImapStream stream_;
    ResponseFramer framer_;
    TagCounter tags_;
    std::vector<std::string> announced_;
    std::vector<char> read_buffer_ = std::vector<char>(16384);
    bool bye_ = false;
    bool eof_ = false;
    std::size_t pieces_written_ = 0;
    std::optional<std::chrono::milliseconds> command_deadline_;
    std::optional<std::chrono::steady_clock::time_point> overall_deadline_;

    void note(const Response& response);
    asio::awaitable<std::expected<void, ClientFailure>> write(std::string_view bytes);
};

} // namespace wh::imap
