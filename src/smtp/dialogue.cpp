// The SMTP dialogue of one send, from the address check to QUIT.

#include "core/test_only.hpp"
#include "platform/runtime.hpp"
#include "smtp/message.hpp"
#include "smtp/sender.hpp"
#include "store/connection_advice.hpp"

#include <fmt/format.h>

namespace wh::smtp {

namespace {

using core::MailFailure;
using core::MailFailureKind;

constexpr std::string_view no_answer_sentence = "The server didn't answer in time.";
constexpr std::string_view data_timeout_sentence = "The server stopped taking the message.";
constexpr std::size_t data_piece_bytes = 1 << 20;
constexpr std::string_view unconfirmed_sentence =
    "The connection dropped before the server confirmed the message. Check Sent before you send "
    "it again.";

MailFailure failure(std::string message, MailFailureKind kind)
{
    return core::new_mail_failure(message, kind);
}

MailFailure dropped(const SmtpError& error)
{
    return failure("The connection to the outgoing server dropped: " + smtp_error_text(error),
                   MailFailureKind::RetryLater);
}

MailFailureKind kind_of_refusal(std::uint16_t code)
{
    return code >= 500 && code <= 599 ? MailFailureKind::Refused : MailFailureKind::RetryLater;
}

// A failure of MAIL FROM, DATA or the final reply.
MailFailure message_step_failure(const SmtpError& error, bool handed_over)
{
    const auto* reply = std::get_if<SmtpReply>(&error);
    // Once the message is handed over, only a 4xx or 5xx reply says it was not taken. Any
    // other answer may stand for an accepted message, and sending it again on a schedule
    // could deliver it again at every attempt.
    if (reply && handed_over && (reply->code < 400 || reply->code > 599)) {
        return failure("The outgoing server's answer to the message couldn't be read, so it "
                       "may have been sent. Check Sent before you send it again.",
                       MailFailureKind::Unconfirmed);
    }
    if (reply) {
        return failure("The outgoing server refused the message: " + describe_smtp_reply(*reply),
                       kind_of_refusal(reply->code));
    }
    if (handed_over) {
        return failure(std::string(unconfirmed_sentence), MailFailureKind::Unconfirmed);
    }
    return dropped(error);
}

// A 452 to RCPT is the server's limit on recipients per message (RFC 5321, 4.5.3.1.10) unless
// its enhanced status code says otherwise, such as 4.2.2 for one full mailbox.
bool is_recipient_limit(const SmtpReply& reply)
{
    if (reply.code != 452) {
        return false;
    }
    const std::string_view text = reply.lines.empty() ? std::string_view{} : reply.lines.back();
    const bool enhanced = text.size() >= 5 && text[0] >= '2' && text[0] <= '5' && text[1] == '.';
    return !enhanced || text.starts_with("4.5.3");
}

bool has_high_byte(std::string_view text)
{
    for (unsigned char c : text) {
        if (c >= 128) {
            return true;
        }
    }
    return false;
}

// The session's steps after the address check, over one connection.
class Dialogue {
public:
    Dialogue(const SmtpClient& client, std::string_view message, std::string_view sender,
             const std::vector<std::string>& recipients)
        : client_(client), message_(message), sender_(sender), recipients_(recipients)
    {
    }

    asio::awaitable<std::expected<void, MailFailure>> run()
    {
        std::string token;
        if (const auto* source =
                std::get_if<std::shared_ptr<imap::TokenSource>>(&client_.credential.secret)) {
            auto fresh = co_await (*source)->access_token();
            if (!fresh) {
                co_return std::unexpected(renewal_failure(fresh.error()));
            }
            token = std::move(*fresh);
        }

        auto opened = co_await open();
        if (!opened) {
            co_return std::unexpected(opening_failure(opened.error()));
        }
        auto& connection = *opened;

        if (auto signed_in = co_await sign_in(connection, token); !signed_in) {
            co_return std::unexpected(std::move(signed_in.error()));
        }
        auto sent = co_await transfer(connection);
        co_await smtp_quit(connection);
        co_return sent;
    }

    // The connection and sign-in of a send, then QUIT. A server that offers no sign-in is
    // taken only on this machine: elsewhere the account's mail could not be sent as the user.
    asio::awaitable<std::expected<void, MailFailure>> check()
    {
        auto opened = co_await open();
        if (!opened) {
            co_return std::unexpected(opening_failure(opened.error()));
        }
        auto& connection = *opened;
        if (ehlo_auth_mechanisms(ehlo_lines_).empty() &&
            !core::is_loopback_host(client_.endpoint.host)) {
            co_await smtp_quit(connection);
            co_return std::unexpected(
                failure(std::string(no_sign_in_offered_sentence), MailFailureKind::Refused));
        }
        if (auto signed_in = co_await sign_in(connection, {}); !signed_in) {
            co_return std::unexpected(std::move(signed_in.error()));
        }
        co_await smtp_quit(connection);
        co_return std::expected<void, MailFailure>{};
    }

    // What became of a session that stopped on an exception: once the whole message was
    // written, trying it again could deliver it twice, and once the server took it, it went.
    std::expected<void, MailFailure> outcome_of_exception(std::string_view what) const
    {
        if (confirmed_) {
            return {};
        }
        if (handed_over_) {
            return std::unexpected(
                failure(std::string(unconfirmed_sentence), MailFailureKind::Unconfirmed));
        }
        return std::unexpected(dropped(smtp_error_from_text(what)));
    }

    bool confirmed() const { return confirmed_; }

private:
    static MailFailure renewal_failure(const imap::ImapError& error)
    {
        if (error.kind == imap::ImapError::Kind::RetryLater || error.text.empty()) {
            return failure("Couldn't reach Microsoft to renew the sign-in. WrenHollow will try "
                           "again.",
                           MailFailureKind::RetryLater);
        }
        return MailFailure{error.text, error.help, MailFailureKind::Refused};
    }

    // Most failures to open the connection pass (a network down, a server restarting), but a
    // server that turns this computer away with a 5xx at its greeting or EHLO, or one whose
    // certificate this computer doesn't trust, will do the same at every later attempt: the
    // user has to hear of it instead of the message waiting for ever.
    MailFailure opening_failure(const SmtpError& error) const
    {
        if (refusal_) {
            return *refusal_;
        }
        // A busy or closing server (421 and the other 4xx replies) was reached all the same: it
        // says so in its own words, and the message waits for a later attempt.
        if (const auto* reply = std::get_if<SmtpReply>(&error);
            reply && reply->code >= 400 && reply->code <= 599) {
            return failure("The outgoing server turned this computer away: " +
                               describe_smtp_reply(*reply),
                           reply->code >= 500 ? MailFailureKind::Refused
                                              : MailFailureKind::RetryLater);
        }
        // No SMTP reply code at all: an incoming server, or something else, at that port.
        if (const auto* reply = std::get_if<SmtpReply>(&error);
            reply && (reply->code < 200 || reply->code > 599)) {
            return failure(fmt::format("{} doesn't answer as an outgoing mail server. Check the "
                                       "server name and the port.",
                                       where()),
                           MailFailureKind::Refused);
        }
        // Whatever answered at the SSL/TLS port isn't speaking TLS: a server that expects
        // STARTTLS or plain text, or another kind of server.
        if (const auto* text = std::get_if<std::string>(&error);
            text && client_.endpoint.security == core::ConnectionSecurity::tls &&
            text->starts_with("tls handshake: ") &&
            text->find("wrong version number") != std::string::npos) {
            return failure(fmt::format("{} didn't answer with a secure connection (SSL/TLS). "
                                       "Choose STARTTLS as the Security setting, or the port "
                                       "your provider lists for SSL/TLS.",
                                       where()),
                           MailFailureKind::Refused);
        }
        if (const auto* text = std::get_if<std::string>(&error);
            text && text->starts_with("tls handshake: ") &&
            text->find("certificate") != std::string::npos) {
            return failure(
                store::explain_connection_error(*text, client_.endpoint, client_.provider, true),
                MailFailureKind::Refused);
        }
        return outgoing_server_unreachable(client_, error);
    }

    std::string where() const
    {
        return fmt::format("{}:{}", client_.endpoint.host, client_.endpoint.port);
    }

    Clock::duration greeting() const { return client_.timeouts.greeting; }
    Clock::duration command() const { return client_.timeouts.command; }

    // EHLO; its lines replace those of an earlier one.
    asio::awaitable<std::expected<void, SmtpError>> ehlo(SmtpConnection& connection)
    {
        const auto name = smtp_client_name(connection);
        auto hello =
            co_await smtp_command(connection, "EHLO " + name, greeting(), "ehlo timeout", 250);
        if (!hello) {
            // A server that doesn't know EHLO still takes HELO, and then offers no extensions.
            const auto* reply = std::get_if<SmtpReply>(&hello.error());
            if (!reply || (reply->code != 500 && reply->code != 502)) {
                co_return std::unexpected(std::move(hello.error()));
            }
            hello =
                co_await smtp_command(connection, "HELO " + name, greeting(), "ehlo timeout", 250);
            if (!hello) {
                co_return std::unexpected(std::move(hello.error()));
            }
            hello->lines.clear();
        }
        ehlo_lines_ = std::move(hello->lines);
        co_return std::expected<void, SmtpError>{};
    }

    // Connection, TLS, greeting, EHLO and STARTTLS.
    asio::awaitable<std::expected<SmtpConnection, SmtpError>> open()
    {
        const auto& endpoint = client_.endpoint;
        const auto deadline = Clock::now() + client_.timeouts.connect;
        auto connected = co_await smtp_connect(endpoint.host, endpoint.port, deadline);
        if (!connected) {
            co_return std::unexpected(std::move(connected.error()));
        }
        auto& connection = *connected;
        if (endpoint.security == core::ConnectionSecurity::tls) {
            if (auto secured = co_await smtp_start_tls(connection, endpoint.host, deadline,
                                                       "tls handshake response timeout");
                !secured) {
                co_return std::unexpected(std::move(secured.error()));
            }
        }
        if (auto greeted = co_await smtp_read_reply(connection, deadline, "greeting timeout", 220);
            !greeted) {
            co_return std::unexpected(std::move(greeted.error()));
        }
        if (auto hello = co_await ehlo(connection); !hello) {
            co_return std::unexpected(std::move(hello.error()));
        }
        if (endpoint.security == core::ConnectionSecurity::startTls) {
            // Never a fallback to plain text: whoever sits on the path can strip the offer, and
            // the server (or that one) would do the same at every later attempt.
            if (!ehlo_has_keyword(ehlo_lines_, "STARTTLS")) {
                refusal_ = failure(fmt::format("{} doesn't offer a secure connection (STARTTLS), "
                                               "so WrenHollow won't send through it. Check the "
                                               "Security setting and the port your provider lists.",
                                               where()),
                                   MailFailureKind::Refused);
                co_return std::unexpected(
                    smtp_error_from_text("tls: the server doesn't offer STARTTLS"));
            }
            auto go_ahead =
                co_await smtp_command(connection, "STARTTLS", greeting(), "starttls timeout", 220);
            if (!go_ahead) {
                if (const auto* reply = std::get_if<SmtpReply>(&go_ahead.error())) {
                    if (reply->code >= 500 && reply->code <= 599) {
                        refusal_ = failure("The outgoing server refused to start a secure "
                                           "connection (STARTTLS). It said: " +
                                               describe_smtp_reply(*reply),
                                           MailFailureKind::Refused);
                    }
                    co_return std::unexpected(smtp_error_from_text("tls: STARTTLS not accepted"));
                }
                co_return std::unexpected(std::move(go_ahead.error()));
            }
            // Bytes that came with the go-ahead were sent before encryption: anyone on the
            // path could have put them there.
            if (!connection.pending.empty()) {
                co_return std::unexpected(
                    smtp_error_from_text("tls: the server sent more after its STARTTLS go-ahead"));
            }
            if (auto secured = co_await smtp_start_tls(
                    connection, endpoint.host, Clock::now() + greeting(), "starttls timeout");
                !secured) {
                co_return std::unexpected(std::move(secured.error()));
            }
            if (auto again = co_await ehlo(connection); !again) {
                co_return std::unexpected(std::move(again.error()));
            }
        }
        co_return std::move(connection);
    }

    asio::awaitable<std::expected<void, MailFailure>> sign_in(SmtpConnection& connection,
                                                              const std::string& token)
    {
        const auto mechanisms = ehlo_auth_mechanisms(ehlo_lines_);
        if (mechanisms.empty()) {
            co_return std::expected<void, MailFailure>{};
        }
        // Credentials never cross the network in the clear; this machine is the exception.
        if (client_.endpoint.security == core::ConnectionSecurity::none &&
            !core::is_loopback_host(client_.endpoint.host)) {
            co_await smtp_quit(connection);
            co_return std::unexpected(
                failure(std::string(plaintext_sign_in_sentence), MailFailureKind::Refused));
        }
        const auto& user = client_.user_name;
        std::expected<SmtpReply, SmtpError> outcome;
        // What went out to sign in: kept out of anything the server says back.
        std::vector<std::string> sent;
        if (std::holds_alternative<std::shared_ptr<imap::TokenSource>>(client_.credential.secret)) {
            const auto response = base64_encode(fmt::format("user={}\x01"
                                                            "auth=Bearer {}\x01\x01",
                                                            user, token));
            sent = {response, token};
            outcome = co_await smtp_command(connection, "AUTH XOAUTH2 " + response, command(),
                                            no_answer_sentence, std::nullopt);
            if (outcome && outcome->code == 334) {
                // The server's error challenge: an empty line ends the exchange and brings the
                // final answer.
                auto challenge = std::move(*outcome);
                auto answer = co_await smtp_command(connection, "", command(), no_answer_sentence,
                                                    std::nullopt);
                if (!answer) {
                    outcome = std::unexpected(std::move(answer.error()));
                } else {
                    outcome = std::unexpected(
                        SmtpError(answer->code >= 400 ? std::move(*answer) : std::move(challenge)));
                }
            } else if (outcome && outcome->code != 235) {
                outcome = std::unexpected(SmtpError(std::move(*outcome)));
            }
        } else {
            const auto& password = std::get<std::string>(client_.credential.secret);
            if (mechanisms.contains("PLAIN")) {
                const auto plain = base64_encode(std::string(1, '\0') + user + '\0' + password);
                sent = {plain, password};
                outcome = co_await smtp_command(connection, "AUTH PLAIN " + plain, command(),
                                                no_answer_sentence, 235);
            } else {
                sent = {base64_encode(password), base64_encode(user), password};
                outcome = co_await smtp_command(connection, "AUTH LOGIN", command(),
                                                no_answer_sentence, 334);
                if (outcome) {
                    outcome = co_await smtp_command(connection, base64_encode(user), command(),
                                                    no_answer_sentence, 334);
                }
                if (outcome) {
                    outcome = co_await smtp_command(connection, base64_encode(password), command(),
                                                    no_answer_sentence, 235);
                }
            }
        }
        if (outcome) {
            co_return std::expected<void, MailFailure>{};
        }
        connection.stream.close();
        if (const auto* reply = std::get_if<SmtpReply>(&outcome.error())) {
            auto refused =
                classify_smtp_sign_in_failure(user, without_secrets(smtp_reply_text(*reply), sent));
            // A 4xx answer is the server's "not now" (too many sign-ins at once, its password
            // service unreachable): the same sign-in may pass later, so the message waits
            // instead of failing for good.
            if (reply->code >= 400 && reply->code <= 499) {
                refused.kind = MailFailureKind::RetryLater;
            }
            co_return std::unexpected(std::move(refused));
        }
        co_return std::unexpected(dropped(outcome.error()));
    }

    // Size check, envelope, data and the final reply. QUIT follows, whatever happens.
    asio::awaitable<std::expected<void, MailFailure>> transfer(SmtpConnection& connection)
    {
        const auto data_size = smtp_data_size(message_);
        if (const auto limit = ehlo_size_limit(ehlo_lines_); limit && data_size > *limit) {
            co_return std::unexpected(failure(
                fmt::format("This message is {} once its attachments are encoded for sending, "
                            "and the outgoing server takes up to {}. Remove an attachment, or "
                            "share a link to the file instead.",
                            format_byte_size(data_size), format_byte_size(*limit)),
                MailFailureKind::Refused));
        }

        std::string mail_from = "MAIL FROM:<" + std::string(sender_) + ">";
        if (has_high_byte(message_) && ehlo_has_keyword(ehlo_lines_, "8BITMIME")) {
            mail_from += " BODY=8BITMIME";
        }
        bool international = has_high_byte(sender_);
        for (const auto& recipient : recipients_) {
            international = international || has_high_byte(recipient);
        }
        if (international && ehlo_has_keyword(ehlo_lines_, "SMTPUTF8")) {
            mail_from += " SMTPUTF8";
        }
        if (auto accepted =
                co_await smtp_command(connection, mail_from, command(), no_answer_sentence, 250);
            !accepted) {
            co_return std::unexpected(message_step_failure(accepted.error(), false));
        }

        std::size_t accepted = 0;
        for (const auto& recipient : recipients_) {
            auto reply = co_await smtp_command(connection, "RCPT TO:<" + recipient + ">", command(),
                                               no_answer_sentence, std::nullopt);
            if (!reply) {
                co_return std::unexpected(dropped(reply.error()));
            }
            if (reply->code == 250 || reply->code == 251) {
                ++accepted;
                continue;
            }
            (void)co_await smtp_command(connection, "RSET", command(), no_answer_sentence,
                                        std::nullopt);
            // A 452 once some recipients were taken is the server's limit on recipients per
            // message: the same message would meet it again at every retry.
            if (accepted > 0 && is_recipient_limit(*reply)) {
                co_return std::unexpected(failure(
                    fmt::format("The outgoing server takes only {} of this message's {} recipients "
                                "at once. Send it to fewer people at a time. It said: {}",
                                accepted, recipients_.size(), describe_smtp_reply(*reply)),
                    MailFailureKind::Refused));
            }
            co_return std::unexpected(failure("The outgoing server refused " + recipient + ": " +
                                                  describe_smtp_reply(*reply),
                                              kind_of_refusal(reply->code)));
        }

        if (auto go_ahead =
                co_await smtp_command(connection, "DATA", command(), no_answer_sentence, 354);
            !go_ahead) {
            co_return std::unexpected(message_step_failure(go_ahead.error(), false));
        }
        // A reply that came with the go-ahead was written before the server saw the message:
        // read after it, it would pass for the server's confirmation of a message it may
        // never take. The message does not go out on such a server's word.
        if (!connection.pending.empty()) {
            auto early = co_await smtp_read_reply(connection, Clock::now() + command(),
                                                  no_answer_sentence, std::nullopt);
            co_return std::unexpected(message_step_failure(
                early ? SmtpError(std::move(*early)) : std::move(early.error()), false));
        }
        if (auto written = co_await write_data(connection); !written) {
            co_return std::unexpected(message_step_failure(
                co_await refusal_before_close(connection, written.error()), false));
        }
        handed_over_ = true;
        auto confirmed = co_await smtp_read_reply(
            connection, Clock::now() + client_.timeouts.reply_after_data, no_answer_sentence, 250);
        if (!confirmed) {
            co_return std::unexpected(message_step_failure(confirmed.error(), true));
        }
        confirmed_ = true;
        co_return std::expected<void, MailFailure>{};
    }

    // The message's data, prepared and written a piece at a time within the data duration: a
    // large message is not held a second time, whole, as prepared.
    asio::awaitable<std::expected<void, SmtpError>> write_data(SmtpConnection& connection)
    {
        const auto deadline = Clock::now() + client_.timeouts.data;
        SmtpDataCursor cursor;
        std::string piece;
        piece.reserve(data_piece_bytes + 8);
        while (!cursor.done) {
            prepare_smtp_data_piece(message_, cursor, piece, data_piece_bytes);
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                co_return std::unexpected(smtp_error_from_text(data_timeout_sentence));
            }
            if (auto written =
                    co_await smtp_write_all(connection, piece, left, data_timeout_sentence);
                !written) {
                co_return written;
            }
        }
        co_return std::expected<void, SmtpError>{};
    }

    // A server that refuses the message while it is still coming (too large, not allowed)
    // answers and closes, and the write then fails: its answer, when it reached us, says
    // what happened, where the failed write alone would only say the connection dropped.
    static asio::awaitable<SmtpError> refusal_before_close(SmtpConnection& connection,
                                                           SmtpError error)
    {
        const auto* text = std::get_if<std::string>(&error);
        if (!text || *text == data_timeout_sentence) {
            co_return error;
        }
        auto reply = co_await smtp_read_reply(connection, Clock::now() + std::chrono::seconds(2),
                                              no_answer_sentence, std::nullopt);
        if (reply && reply->code >= 400 && reply->code <= 599) {
            co_return SmtpError(std::move(*reply));
        }
        co_return error;
    }

    const SmtpClient& client_;
    std::string_view message_;
    std::string_view sender_;
    const std::vector<std::string>& recipients_;
    std::vector<std::string> ehlo_lines_;
    // Set when the opening failed in a way that will not pass by trying again.
    std::optional<MailFailure> refusal_;
    bool handed_over_ = false;
    bool confirmed_ = false;
};

} // namespace

core::MailFailure outgoing_server_unreachable(const SmtpClient& client, const SmtpError& error)
{
    // A reply picks the advice by its code alone: the words after the code are the server's own
    // choice, and "certificate" or "refused" there would send the user after the wrong fault.
    const auto* reply = std::get_if<SmtpReply>(&error);
    auto advice = store::explain_connection_error(
        reply ? fmt::format("the server answered {}", reply->code) : smtp_error_text(error),
        client.endpoint, client.provider, true);
    // Advice that says it couldn't reach the server already: one sentence names it.
    constexpr std::string_view couldnt_reach = "Couldn't reach ";
    if (advice.starts_with(couldnt_reach))
        return failure("Couldn't reach the outgoing server at " +
                           advice.substr(couldnt_reach.size()),
                       MailFailureKind::RetryLater);
    return failure("Couldn't reach the outgoing server. " + advice, MailFailureKind::RetryLater);
}

asio::awaitable<std::expected<void, core::MailFailure>>
smtp_send_session(const SmtpClient& client, std::string_view message, std::string sender,
                  std::vector<std::string> recipients)
{
    std::vector<std::string_view> addresses{sender};
    addresses.insert(addresses.end(), recipients.begin(), recipients.end());
    for (auto address : addresses) {
        if (!is_sendable_address(address)) {
            co_return std::unexpected(failure(
                fmt::format("\u201c{}\u201d isn't an address mail can be sent to.", address),
                MailFailureKind::Refused));
        }
    }
    if (auto allowed = core::check_test_server_host(client.test_only, client.allow_emulator_host,
                                                    client.endpoint.host);
        !allowed) {
        co_return std::unexpected(failure(allowed.error().message, MailFailureKind::Refused));
    }
    Dialogue dialogue(client, message, sender, recipients);
    try {
        co_return co_await dialogue.run();
    } catch (const std::exception& error) {
        // A stop that comes once the server took the message (while QUIT is said) leaves the
        // message sent: the caller records it before it waits for anything else.
        if (platform::is_abort(error) && !dialogue.confirmed()) {
            throw;
        }
        co_return dialogue.outcome_of_exception(error.what());
    }
}

asio::awaitable<std::expected<void, core::MailFailure>> smtp_sign_in_check(const SmtpClient& client)
{
    if (!std::holds_alternative<std::string>(client.credential.secret)) {
        co_return std::unexpected(
            failure("The outgoing server check needs a password.", MailFailureKind::Refused));
    }
    if (auto allowed = core::check_test_server_host(client.test_only, client.allow_emulator_host,
                                                    client.endpoint.host);
        !allowed) {
        co_return std::unexpected(failure(allowed.error().message, MailFailureKind::Refused));
    }
    try {
        const std::vector<std::string> no_recipients;
        Dialogue dialogue(client, {}, {}, no_recipients);
        co_return co_await dialogue.check();
    } catch (const std::exception& error) {
        if (platform::is_abort(error)) {
            throw;
        }
        co_return std::unexpected(dropped(smtp_error_from_text(error.what())));
    }
}

namespace {

// The identity's password as the key store answered. A key store that can't be read (still
// locked, not answering) is no missing password: signing in with an empty one would fail the
// message for good as a rejected sign-in, and count against the account at the server.
std::expected<std::string, MailFailure>
relay_password_from(std::expected<std::optional<std::string>, store::SecretStoreError> stored,
                    std::string_view address)
{
    if (!stored)
        return std::unexpected(failure(fmt::format("The password for sending as {} couldn't be "
                                                   "read. {}",
                                                   address, stored.error().sentence()),
                                       MailFailureKind::RetryLater));
    return stored->value_or(std::string());
}

} // namespace

asio::awaitable<std::expected<void, core::MailFailure>>
SmtpTransport::send_message(std::string_view message, std::string sender,
                            std::vector<std::string> recipients)
{
    if (!relay_)
        co_return co_await smtp_send_session(client_, message, std::move(sender),
                                             std::move(recipients));
    const auto key = store::identity_secret_key(relay_->identity_id);
    auto stored = co_await store::get_secret_off_task(relay_->runtime, relay_->secrets, key);
    auto password = relay_password_from(std::move(stored), relay_->address);
    if (!password)
        co_return std::unexpected(std::move(password.error()));
    SmtpClient client = client_;
    client.credential = imap::Credential::password(std::move(*password));
    co_return co_await smtp_send_session(client, message, std::move(sender),
                                         std::move(recipients));
}

SmtpSender::SmtpSender(bool test_only, bool allow_emulator_host,
                       std::optional<SmtpTimeouts> timeouts,
                       std::shared_ptr<store::SecretStore> secrets, platform::Runtime* runtime)
    : test_only_(test_only), allow_emulator_host_(allow_emulator_host), timeouts_(timeouts),
      secrets_(std::move(secrets)), runtime_(runtime)
{
}

SmtpClient SmtpSender::client_for(const store::StoredAccount& account,
                                  const imap::Credential& credential,
                                  const core::Identity& identity) const
{
    auto client = make_client(account, credential, identity);
    if (identity.smtpOverride && secrets_)
        if (auto password = relay_password_from(
                secrets_->get_secret(store::identity_secret_key(identity.id)), identity.address))
            client.credential = imap::Credential::password(std::move(*password));
    return client;
}

SmtpClient SmtpSender::make_client(const store::StoredAccount& account,
                                   const imap::Credential& credential,
                                   const core::Identity& identity) const
{
    SmtpClient client;
    if (!identity.smtpOverride) {
        client.endpoint = account.configuration.smtp;
        client.user_name = account.configuration.username;
        client.credential = credential;
        client.provider = account.configuration.provider;
    } else {
        client.endpoint = *identity.smtpOverride;
        client.user_name = identity.smtpUsername.value_or(identity.address);
        client.credential = imap::Credential::password(std::string());
        client.provider = store::MailProvider::custom;
    }
    client.test_only = test_only_;
    client.allow_emulator_host = allow_emulator_host_;
    client.timeouts = timeouts_.value_or(SmtpTimeouts{});
    return client;
}

std::unique_ptr<MessageTransport>
SmtpSender::smtp_client_for_account(const store::StoredAccount& account,
                                    const imap::Credential& credential,
                                    const core::Identity& identity) const
{
    auto client = make_client(account, credential, identity);
    std::optional<RelayPassword> relay;
    if (identity.smtpOverride && secrets_)
        relay = RelayPassword{runtime_, secrets_, identity.id, identity.address};
    return std::make_unique<SmtpTransport>(std::move(client), std::move(relay));
}

} // namespace wh::smtp
