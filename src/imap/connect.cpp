// Making a session's connection: TCP, TLS or STARTTLS, greeting, sign-in, capabilities.

#include "core/test_only.hpp"
#include "imap/connection.hpp"
#include "imap/session.hpp"
#include "imap/text_case.hpp"
#include "store/connection_advice.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace wh::imap {

namespace {

std::string base64(std::string_view bytes)
{
    // Four characters for each group of three bytes, with the last group rounded up: 4 bytes give
    // 4 * (6 / 3) = 8. The encoder also writes a NUL after them, which lands on the string's own
    // terminator, so it needs no extra room.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// The SASL XOAUTH2 initial response, Base64-encoded.
std::string xoauth2_response(std::string_view user, std::string_view token)
{
    // The literal is split after the first \x01 because a hex escape takes in as many hex digits
    // as follow it: joined up, the "a" of "auth" would become part of the escape.
    return base64(fmt::format("user={}\x01"
                              "auth=Bearer {}\x01\x01",
                              user, token));
}

// The response codes with which a server blames the credentials or the account itself.
bool names_the_users_credentials(const std::optional<std::string>& response_code)
{
    if (!response_code) {
        return false;
    }
    // Codes are compared whole, without brackets and in upper case, since a server may send them
    // in either case. A refusal without a code blames nobody and has already given false.
    const auto code = ascii_upper(*response_code);
    return code == "AUTHENTICATIONFAILED" || code == "AUTHORIZATIONFAILED" || code == "EXPIRED" ||
           code == "PRIVACYREQUIRED";
}

constexpr std::string_view plaintext_sign_in_sentence =
    "WrenHollow won't send your password or sign-in token over an unencrypted connection. Choose "
    "SSL/TLS or STARTTLS as the Security setting of this account's incoming server.";

constexpr std::string_view login_disabled_sentence =
    "The server doesn't accept a password on an unencrypted connection. Choose SSL/TLS or STARTTLS "
    "as the Security setting of this account's incoming server.";

} // namespace

ImapError ImapSession::connection_failure(std::string_view text) const
{
    return ImapError::retry_later(
        store::explain_connection_error(text, endpoint_, provider_, false));
}

asio::awaitable<std::expected<std::unique_ptr<Connection>, ImapError>> ImapSession::imap_connect()
{
    // The two test-only guards and the plain-text check run before a connection is opened, so a
    // refused server or account causes no traffic.
    if (auto allowed =
            core::check_test_server_host(test_only_, allow_emulator_host_, endpoint_.host);
        !allowed) {
        co_return std::unexpected(ImapError::test_only_refused(allowed.error().message));
    }
    if (auto allowed = core::check_test_account_address(test_only_, account_address_); !allowed) {
        co_return std::unexpected(ImapError::test_only_refused(allowed.error().message));
    }
    // Signing in sends a secret, so an unencrypted connection is allowed only to this machine.
    if (endpoint_.security == core::ConnectionSecurity::none &&
        !core::is_loopback_host(endpoint_.host)) {
        co_return std::unexpected(
            ImapError::sign_in_refused(std::string(plaintext_sign_in_sentence)));
    }

    // However the server paces its bytes, the whole connect ends by one deadline: greeting,
    // STARTTLS, sign-in and capabilities, over both attempts.
    const auto deadline = std::chrono::steady_clock::now() + command_deadline_;
    // The second round runs only when the first was signed in and then lost the server. A
    // connection or an ImapError ends the loop at once, so a rejected password isn't tried in
    // another round.
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            // Both rounds share one deadline: with 60 seconds in all and 45 spent, 15 are left for
            // the second. With none left, the error after the loop is returned instead of opening
            // a connection that would run out at once.
            if (std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            log_activity("signing in again");
        }
        auto result = co_await connect_attempt(deadline);
        if (auto* connection = std::get_if<std::unique_ptr<Connection>>(&result)) {
            co_return std::move(*connection);
        }
        if (auto* error = std::get_if<ImapError>(&result)) {
            co_return std::unexpected(std::move(*error));
        }
    }
    co_return std::unexpected(
        classify_sign_in_failure({SignInFailure::Kind::AcceptedThenSilent, {}}, provider_));
}

// Makes one attempt, from the TCP connection to a NOOP answered after sign-in. The result is the
// finished connection, an ImapError that ends the whole connect, or the alternative at index 2, by
// which imap_connect knows that the sign-in was accepted but the server then failed to carry on.
asio::awaitable<ImapSession::AttemptResult>
ImapSession::connect_attempt(std::chrono::steady_clock::time_point deadline)
{
    auto stream = co_await ImapStream::connect(endpoint_.host, endpoint_.port, command_timeout_);
    if (!stream) {
        co_return connection_failure(stream.error());
    }
    stream->set_inactivity_limit(command_timeout_);
    if (endpoint_.security == core::ConnectionSecurity::tls) {
        if (auto secured = co_await stream->start_tls(endpoint_.host, command_timeout_); !secured) {
            co_return connection_failure(secured.error());
        }
    }
    auto connection = std::make_unique<Connection>(Connection{ImapClient(std::move(*stream)), {}});
    // Points into the heap-allocated Connection, so it stays valid when the STARTTLS branch
    // assigns a new client in the same place.
    auto* client = &connection->client;
    client->set_command_deadline(command_deadline_);
    client->set_overall_deadline(deadline);

    auto greeting = co_await client->read_response();
    if (!greeting) {
        switch (greeting.error().kind) {
        case ClientFailure::Kind::connection_lost:
            co_return connection_failure("the server closed the connection");
        case ClientFailure::Kind::timed_out:
            co_return connection_failure("greeting timeout");
        case ClientFailure::Kind::unreadable:
            co_return connection_failure("tls: the server's greeting isn't IMAP in the clear");
        default:
            co_return connection_failure(client_failure_text(greeting.error()));
        }
    }
    if (greeting->is_status(Status::bye)) {
        co_return connection_failure("the server closed the connection");
    }

    if (endpoint_.security == core::ConnectionSecurity::startTls) {
        // Never a fallback to plain text, and no point in asking again: a server that doesn't
        // offer STARTTLS (or someone on the path who strips it) answers the same way every time.
        const auto no_starttls = [this] {
            return ImapError::sign_in_refused(fmt::format(
                "{}:{} refused to start a secure connection (STARTTLS), so WrenHollow won't "
                "sign in to it. Check the Security setting and the port your provider lists.",
                endpoint_.host, endpoint_.port));
        };
        // A greeting that lists its capabilities without STARTTLS has already answered.
        if (!client->announced().empty() && !announces(client->announced(), "STARTTLS")) {
            co_return no_starttls();
        }
        log_activity("STARTTLS");
        auto started = co_await client->run("STARTTLS", args());
        if (!started) {
            // Only a NO or BAD means that the server won't encrypt, which the user has to settle
            // in the settings. A timeout or a lost connection may pass, so it stays retryable.
            switch (started.error().kind) {
            case ClientFailure::Kind::refused:
                co_return no_starttls();
            case ClientFailure::Kind::timed_out:
                co_return connection_failure("starttls timeout");
            default:
                co_return connection_failure(client_failure_text(started.error()));
            }
        }
        auto plain = client->take_stream();
        if (!plain) {
            co_return connection_failure("tls: " + plain.error().text);
        }
        if (auto secured = co_await plain->start_tls(endpoint_.host, command_timeout_); !secured) {
            co_return connection_failure(secured.error());
        }
        // Everything learned before encryption is forgotten with the old client.
        connection->client = ImapClient(std::move(*plain));
        // The limits given to the old client went with it. The overall deadline is the same point
        // in time as before, so STARTTLS doesn't buy the attempt extra time.
        client->set_command_deadline(command_deadline_);
        client->set_overall_deadline(deadline);
    }

    // A default-built expected counts as success, so each path below has to assign it or return
    // before it's checked.
    std::expected<CommandReply, ClientFailure> signed_in;
    // A server that says BYE while refusing the sign-in is going away (shutting down, or
    // failing inside); its NO then says nothing about the password, unless the BYE itself
    // blames the credentials.
    bool said_bye = false;
    // Watches the untagged responses during sign-in. A BYE without a code, or with one such as
    // UNAVAILABLE, sets the flag; a BYE with AUTHENTICATIONFAILED leaves it alone. The flag isn't
    // cleared between the two forms of AUTHENTICATE.
    const UntaggedHandler note_bye = [&](Response& response) -> std::optional<std::size_t> {
        if (response.is_status(Status::bye) &&
            !names_the_users_credentials(
                response.code ? std::optional<std::string>(response.code->name) : std::nullopt)) {
            said_bye = true;
        }
        return std::nullopt;
    };
    if (const auto* password = std::get_if<std::string>(&credential_.secret)) {
        // LOGINDISABLED counts only on an unencrypted stream; under TLS the LOGIN is tried even if
        // the word is listed.
        if (!client->stream().is_tls() && announces(client->announced(), "LOGINDISABLED")) {
            co_return ImapError::sign_in_refused(std::string(login_disabled_sentence));
        }
        log_activity("LOGIN");
        signed_in = co_await client->run("LOGIN", args(str(user_name_), str(*password)), {}, true,
                                         note_bye);
    } else {
        auto& source = std::get<std::shared_ptr<TokenSource>>(credential_.secret);
        auto token = co_await source->access_token();
        // The token source's own error goes back unchanged, and it ends the connect without a
        // second round.
        if (!token) {
            co_return std::move(token.error());
        }
        const auto encoded = xoauth2_response(user_name_, *token);
        log_activity("AUTHENTICATE");
        signed_in = co_await client->run("AUTHENTICATE", args(raw("XOAUTH2"), raw(encoded)), {},
                                         true, note_bye);
        // Only BAD leads to the second form: it says the command wasn't understood, while NO is a
        // verdict on the token, and sending it again would change nothing.
        if (!signed_in && signed_in.error().kind == ClientFailure::Kind::refused &&
            signed_in.error().bad) {
            // Servers without the initial-response form want the token after a "+".
            log_activity("AUTHENTICATE");
            bool sent_token = false;
            signed_in = co_await client->run(
                "AUTHENTICATE", args(raw("XOAUTH2")),
                [&](const Response&) {
                    // After a bad token an XOAUTH2 server sends another "+" with the details of
                    // the error and waits; the empty answer lets it finish with its tagged NO.
                    if (sent_token) {
                        return std::string();
                    }
                    sent_token = true;
                    return encoded;
                },
                true, note_bye);
        }
    }
    if (!signed_in) {
        switch (signed_in.error().kind) {
        case ClientFailure::Kind::refused:
            // A BYE without a code followed by a NO with AUTHENTICATIONFAILED is still a
            // rejection; the same BYE followed by a bare NO counts as a lost connection, to be
            // tried later.
            if (said_bye && !names_the_users_credentials(signed_in.error().refusal.code)) {
                co_return classify_sign_in_failure({SignInFailure::Kind::Lost, {}}, provider_);
            }
            co_return classify_sign_in_failure(
                {SignInFailure::Kind::Rejected, refusal_text(signed_in.error().refusal)},
                provider_);
        case ClientFailure::Kind::timed_out:
            log_no_answer();
            co_return classify_sign_in_failure({SignInFailure::Kind::NoAnswer, {}}, provider_);
        default:
            co_return classify_sign_in_failure({SignInFailure::Kind::Lost, {}}, provider_);
        }
    }

    // Asked after sign-in because servers may offer a different set once the user is known.
    log_activity("CAPABILITY");
    auto capabilities = co_await client->run("CAPABILITY", args());
    if (capabilities) {
        // Even an OK doesn't count if the server has ended the session; index 2 sends imap_connect
        // into its second round.
        if (client->server_ended()) {
            co_return AttemptResult{std::in_place_index<2>};
        }
        connection->capabilities = capabilities_from(client->announced());
    } else if (capabilities.error().kind != ClientFailure::Kind::refused) {
        if (capabilities.error().kind == ClientFailure::Kind::timed_out) {
            log_no_answer();
        }
        co_return AttemptResult{std::in_place_index<2>};
    }

    // NOOP asks for nothing; it's a check that the server still answers after sign-in. A refusal
    // passes, because a NO or BAD is an answer too.
    log_activity("NOOP");
    auto noop = co_await client->run("NOOP", args());
    if (!noop && noop.error().kind != ClientFailure::Kind::refused) {
        if (noop.error().kind == ClientFailure::Kind::timed_out) {
            log_no_answer();
        }
        co_return AttemptResult{std::in_place_index<2>};
    }
    if (client->server_ended()) {
        co_return AttemptResult{std::in_place_index<2>};
    }
    // From here on each command has its own deadline.
    client->set_overall_deadline(std::nullopt);
    co_return std::move(connection);
}

} // namespace wh::imap
