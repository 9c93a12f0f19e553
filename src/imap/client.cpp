/*
 * Runs IMAP commands over a stream and turns what comes back into replies or ClientFailure values.
 * Bytes go from the stream into the framer, which yields whole responses to be parsed; note()
 * picks out BYE and capabilities before the caller sees them. run() builds on this loop, writing
 * the pieces of a command as the server asks for them and collecting untagged responses until the
 * tagged completion. The framer, the announced capabilities and the end-of-connection flags are
 * shared by all calls, so exchanges must follow one another, not overlap.
 */
#include "imap/client.hpp"

// GCC 12 reports asio's recycled coroutine frames as freed by a mismatched operator delete
// when a frame's allocation and release are inlined into one function; asio allocates and
// releases them through the same pair, so the report is wrong (fixed in GCC 13).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "imap/capabilities.hpp"

#include <algorithm>

namespace wh::imap {

namespace {

ClientFailure failure_of(const StreamError& error)
{
    switch (error.kind) {
    case StreamError::Kind::timed_out:
        return {ClientFailure::Kind::timed_out, error.text, {}, false};
    case StreamError::Kind::closed:
        return {ClientFailure::Kind::connection_lost, error.text, {}, false};
    case StreamError::Kind::io:
        return {ClientFailure::Kind::io, error.text, {}, false};
    case StreamError::Kind::overran:
        return {ClientFailure::Kind::overran, error.text, {}, false};
    }
    // Reached only by a value outside the enumerators, which counts as an I/O failure.
    return {ClientFailure::Kind::io, error.text, {}, false};
}

void collect_capabilities(const std::vector<Value>& values, std::vector<std::string>& out)
{
    // A new announcement replaces the old one, so a capability missing from it is no longer in
    // force.
    out.clear();
    for (const auto& value : values) {
        if (value.is_atom()) {
            out.push_back(value.text);
        }
    }
}

} // namespace

// Folds a size report into the entry already kept, found by its stored index. The same kept vector
// must be passed on each call and may only grow at its end, or the indices would point at other
// responses. For example, EXISTS 12, EXPUNGE 3 and EXISTS 15 leave one EXISTS holding 15; without
// the last it would hold 11.
bool MailboxSizeFold::take(std::vector<Response>& kept, const Response& response)
{
    if (response.kind != Response::Kind::data || !response.number) {
        return false;
    }
    const bool size_report = response.name == "EXISTS" || response.name == "RECENT";
    if (!size_report && response.name != "EXPUNGE") {
        return false;
    }
    // An EXPUNGE shares the EXISTS slot because it lowers the message count, not the RECENT one.
    auto& held = response.name == "RECENT" ? recent_ : exists_;
    if (held) {
        ++looked_at_;
    }
    if (size_report) {
        if (!held) {
            held = kept.size();
            kept.push_back(response);
        } else {
            kept[*held].number = response.number;
        }
    } else if (held && kept[*held].number && *kept[*held].number > 0) {
        // With no EXISTS kept yet there is nothing to lower, and the EXPUNGE is still taken in.
        // The check against zero keeps surplus EXPUNGEs from taking the count below it.
        kept[*held].number = *kept[*held].number - 1;
    }
    return true;
}

ImapClient::ImapClient(ImapStream stream, ResponseLimits limits)
    : stream_(std::move(stream)), framer_(limits)
{
}

void ImapClient::note(const Response& response)
{
    // Once set, this stays set for the life of the client.
    if (response.is_status(Status::bye)) {
        bye_ = true;
    }
    if (response.kind == Response::Kind::data && response.name == "CAPABILITY") {
        collect_capabilities(response.values, announced_);
    } else if (response.code && response.code->name == "CAPABILITY") {
        collect_capabilities(response.code->args, announced_);
    }
}

// The outer optional tells "not yet complete" from a result; the inner expected carries either the
// response or an unreadable failure from framing or parsing.
std::optional<std::expected<Response, ClientFailure>> ImapClient::buffered_response()
{
    auto framed = framer_.next();
    if (!framed) {
        return std::unexpected(
            ClientFailure{ClientFailure::Kind::unreadable, framed.error().text, {}, false});
    }
    if (!*framed) {
        return std::nullopt;
    }
    auto parsed = parse_response(**framed, framer_.limits());
    if (!parsed) {
        return std::unexpected(
            ClientFailure{ClientFailure::Kind::unreadable, parsed.error().text, {}, false});
    }
    note(*parsed);
    return std::move(*parsed);
}

asio::awaitable<std::expected<Response, ClientFailure>> ImapClient::read_response()
{
    while (true) {
        // Buffered responses come before the eof_ check, so those that arrived whole ahead of a
        // close are still delivered. One read may bring several responses, and this loop hands
        // them out one per call.
        if (auto ready = buffered_response()) {
            co_return std::move(*ready);
        }
        if (eof_) {
            co_return std::unexpected(
                ClientFailure{ClientFailure::Kind::connection_lost, "connection lost", {}, false});
        }
        auto got = co_await stream_.read_some(read_buffer_.data(), read_buffer_.size());
        if (!got) {
            // Only a close is remembered. After a timeout or another error, a later call reads
            // from the stream again.
            if (got.error().kind == StreamError::Kind::closed) {
                eof_ = true;
            }
            co_return std::unexpected(failure_of(got.error()));
        }
        framer_.feed(std::string_view(read_buffer_.data(), *got));
    }
}

asio::awaitable<std::expected<void, ClientFailure>> ImapClient::write(std::string_view bytes)
{
    auto written = co_await stream_.write_all(bytes);
    if (!written) {
        if (written.error().kind == StreamError::Kind::closed) {
            eof_ = true;
        }
        co_return std::unexpected(failure_of(written.error()));
    }
    co_return std::expected<void, ClientFailure>{};
}

asio::awaitable<std::expected<CommandReply, ClientFailure>>
ImapClient::run(std::string verb, std::vector<Arg> args, ContinuationHandler on_continuation,
                bool allow_literal_plus, UntaggedHandler on_untagged)
{
    // Reset before building, so a command refused for its arguments reports zero pieces.
    pieces_written_ = 0;
    const bool literal_plus = allow_literal_plus && announces(announced_, "LITERAL+");
    auto command = build_command(tags_.next(), verb, args, literal_plus);
    if (!command) {
        co_return std::unexpected(ClientFailure{ClientFailure::Kind::cannot_send,
                                                command.error() == CommandError::nul
                                                    ? "argument holds a NUL byte"
                                                    : "argument holds a line break",
                                                {},
                                                false});
    }
    // Must live until the coroutine ends: its destructor puts the overall deadline back on every
    // way out.
    const ExchangeDeadline deadline(*this);
    CommandReply reply;
    MailboxSizeFold sizes;
    std::size_t kept = 0;
    std::size_t piece = 0;
    // Counted before the write, since a write that fails may still have sent part of the piece.
    pieces_written_ = 1;
    if (auto sent = co_await write(command->pieces[piece++]); !sent) {
        co_return std::unexpected(sent.error());
    }
    while (true) {
        auto response = co_await read_response();
        if (!response) {
            co_return std::unexpected(response.error());
        }
        switch (response->kind) {
        case Response::Kind::continuation:
            // Pieces still waiting go first; only when all are out does a continuation request go
            // to the handler. A command with one synchronising literal has two pieces, so its
            // first request releases piece 1 and sets the count to 2.
            if (piece < command->pieces.size()) {
                pieces_written_ = piece + 1;
                if (auto sent = co_await write(command->pieces[piece++]); !sent) {
                    co_return std::unexpected(sent.error());
                }
            } else {
                // A SASL exchange expects a line; without a handler the empty line ends it.
                std::string line = on_continuation ? on_continuation(*response) : std::string();
                line += "\r\n";
                if (auto sent = co_await write(line); !sent) {
                    co_return std::unexpected(sent.error());
                }
            }
            break;
        case Response::Kind::tagged:
            // Commands run one at a time, so a foreign tag means the exchange is out of step and
            // its result can't be attributed.
            if (response->tag != command->tag) {
                co_return std::unexpected(ClientFailure{ClientFailure::Kind::unreadable,
                                                        "completion of an unknown command",
                                                        {},
                                                        false});
            }
            if (auto outcome = completion_outcome(std::move(*response)); !outcome) {
                co_return std::unexpected(std::move(outcome.error()));
            } else {
                reply.completion = std::move(*outcome);
            }
            co_return reply;
        case Response::Kind::status:
        case Response::Kind::data:
            // Size reports skip the byte count below, as they never take up more than two kept
            // entries.
            if (sizes.take(reply.untagged, *response)) {
                // An expunge also renumbers the messages after it, which the command's own
                // reader may follow.
                if (on_untagged && response->name == "EXPUNGE") {
                    (void)on_untagged(*response);
                }
                break;
            }
            std::optional<std::size_t> taken;
            if (on_untagged) {
                taken = on_untagged(*response);
            }
            // The footprint has to be measured before the response is moved into the reply. The
            // sum covers the whole command, including what the handler says it holds.
            kept += taken ? *taken : footprint(*response);
            if (kept > framer_.limits().max_kept) {
                co_return std::unexpected(ClientFailure{ClientFailure::Kind::unreadable,
                                                        "too many responses to one command",
                                                        {},
                                                        false});
            }
            if (!taken) {
                reply.untagged.push_back(std::move(*response));
            }
            break;
        }
    }
}

std::expected<Response, ClientFailure> ImapClient::completion_outcome(Response completion)
{
    if (completion.status == Status::ok) {
        return completion;
    }
    ClientFailure refused{ClientFailure::Kind::refused, {}, {}, false};
    // Tells BAD from the other refusals, which share the same failure kind.
    refused.bad = completion.status == Status::bad;
    if (completion.code) {
        refused.refusal.code = completion.code->name;
    }
    if (!completion.text.empty()) {
        refused.refusal.text = completion.text;
    }
    return std::unexpected(std::move(refused));
}

// Returns as soon as the line is written and sets no command deadline; a caller that wants one
// holds an ExchangeDeadline itself.
asio::awaitable<std::expected<std::string, ClientFailure>>
ImapClient::send_command(std::string verb)
{
    pieces_written_ = 0;
    auto command = build_command(tags_.next(), verb, {}, false);
    if (!command) {
        co_return std::unexpected(
            ClientFailure{ClientFailure::Kind::cannot_send, "verb holds a line break", {}, false});
    }
    pieces_written_ = 1;
    // Without arguments there are no literals, so the first piece is the whole command.
    if (auto sent = co_await write(command->pieces.front()); !sent) {
        co_return std::unexpected(sent.error());
    }
    co_return command->tag;
}

asio::awaitable<std::expected<void, ClientFailure>> ImapClient::send_line(std::string line)
{
    // A line break inside would reach the server as a second line.
    if (line.find_first_of("\r\n") != std::string::npos) {
        co_return std::unexpected(ClientFailure{
            ClientFailure::Kind::cannot_send, "argument holds a line break", {}, false});
    }
    line += "\r\n";
    co_return co_await write(line);
}

bool ImapClient::server_ended() const
{
    // A closed peer counts only when nothing is buffered, because the remaining bytes may still
    // hold responses to read.
    return bye_ || eof_ || (framer_.buffered() == 0 && stream_.peer_has_closed());
}

std::expected<ImapStream, ClientFailure> ImapClient::take_stream()
{
    if (framer_.buffered() != 0) {
        return std::unexpected(ClientFailure{
            ClientFailure::Kind::io, "the server sent data before encryption began", {}, false});
    }
    // After success the client holds a moved-from stream and can't run further commands; on
    // failure it keeps its stream.
    return std::move(stream_);
}

} // namespace wh::imap
