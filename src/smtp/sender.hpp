#pragma once
// Sending through an outgoing server: the client set up for one account or identity, the one
// send it serves, and the application's sender that makes such clients for the outbox.

#include "core/records.hpp"
#include "imap/session.hpp"
#include "smtp/connection.hpp"
#include "store/account_rows.hpp"
#include "store/secrets.hpp"

#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wh::smtp {

struct SmtpTimeouts {
    std::chrono::milliseconds connect = std::chrono::seconds(30);
    std::chrono::milliseconds greeting = std::chrono::seconds(30); // also EHLO and STARTTLS
    std::chrono::milliseconds command = std::chrono::seconds(60);
    std::chrono::milliseconds data = std::chrono::seconds(600);
    std::chrono::milliseconds reply_after_data = std::chrono::seconds(120);

    bool operator==(const SmtpTimeouts&) const = default;
};

struct SmtpClient {
    core::ServerEndpoint endpoint;
    std::string user_name;
    imap::Credential credential;
    bool test_only = false;
    bool allow_emulator_host = false;
    SmtpTimeouts timeouts;
    store::MailProvider provider = store::MailProvider::custom;
};

// Sends one message; nothing happens until the send is awaited, and dropping an unfinished
// send ends its connection. The message's bytes are read where they are (a message with its
// attachments is large): they must outlive the send.
class MessageTransport {
public:
    virtual ~MessageTransport() = default;
    virtual asio::awaitable<std::expected<void, core::MailFailure>>
    send_message(std::string_view message, std::string sender,
                 std::vector<std::string> recipients) = 0;
};

// Makes the transport for one account and the identity a message is sent as.
class MailSender {
public:
    virtual ~MailSender() = default;
    virtual std::unique_ptr<MessageTransport>
    smtp_client_for_account(const store::StoredAccount& account, const imap::Credential& credential,
                            const core::Identity& identity) const = 0;
};

// A transport over one configured client; it must outlive the sends it starts.
class SmtpTransport final : public MessageTransport {
public:
    // With `set_up_failure`, every send ends with it at once, without connecting.
    explicit SmtpTransport(SmtpClient client,
                           std::optional<core::MailFailure> set_up_failure = std::nullopt)
        : client_(std::move(client)), set_up_failure_(std::move(set_up_failure))
    {
    }
    asio::awaitable<std::expected<void, core::MailFailure>>
    send_message(std::string_view message, std::string sender,
                 std::vector<std::string> recipients) override;
    const SmtpClient& client() const { return client_; }

private:
    SmtpClient client_;
    std::optional<core::MailFailure> set_up_failure_;
};

// The application's sender. The key store holds the passwords of identities with their own
// outgoing server.
class SmtpSender final : public MailSender {
public:
    SmtpSender(bool test_only, bool allow_emulator_host, std::optional<SmtpTimeouts> timeouts,
               std::shared_ptr<store::SecretStore> secrets);

    std::unique_ptr<MessageTransport>
    smtp_client_for_account(const store::StoredAccount& account, const imap::Credential& credential,
                            const core::Identity& identity) const override;
    // The client that smtp_client_for_account wraps.
    SmtpClient client_for(const store::StoredAccount& account, const imap::Credential& credential,
                          const core::Identity& identity) const;

private:
    // The client; `unreadable` is set when the key store failed to give the identity's
    // password (which then stays empty).
    SmtpClient make_client(const store::StoredAccount& account, const imap::Credential& credential,
                           const core::Identity& identity,
                           std::optional<core::MailFailure>& unreadable) const;

    bool test_only_;
    bool allow_emulator_host_;
    std::optional<SmtpTimeouts> timeouts_;
    std::shared_ptr<store::SecretStore> secrets_;
};

// One send over one new connection: greeting, EHLO, STARTTLS when asked for, sign-in, size
// check, MAIL FROM, RCPT TO, DATA and QUIT. The client and the message must outlive the send.
asio::awaitable<std::expected<void, core::MailFailure>>
smtp_send_session(const SmtpClient& client, std::string_view message, std::string sender,
                  std::vector<std::string> recipients);

// The connection and sign-in steps of a send with the client's password, then QUIT; nothing
// is sent. A server that names no sign-in mechanism passes only on a loopback address.
asio::awaitable<std::expected<void, core::MailFailure>>
smtp_sign_in_check(const SmtpClient& client);

inline constexpr std::string_view no_sign_in_offered_sentence =
    "The server doesn't offer sign-in, so WrenHollow can't send your mail through it. Check the "
    "server name and port.";

// "Couldn't reach the outgoing server. " and advice for the error, kind temporary.
core::MailFailure outgoing_server_unreachable(const SmtpClient& client, const SmtpError& error);

// Sent instead of credentials over an unencrypted connection to another machine.
inline constexpr std::string_view plaintext_sign_in_sentence =
    "WrenHollow won't send your password or sign-in token over an unencrypted connection. Choose "
    "SSL/TLS or STARTTLS as the Security setting of the outgoing server.";

} // namespace wh::smtp
