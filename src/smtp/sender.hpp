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

// Where the password of an identity with its own outgoing server is kept. It is read as a
// send begins, on the runtime's blocking pool (a locked keyring may wait for the user).
struct RelayPassword {
    platform::Runtime* runtime = nullptr;
    std::shared_ptr<store::SecretStore> secrets;
    std::string identity_id;
    std::string address;
};

// A transport over one configured client; it must outlive the sends it starts.
class SmtpTransport final : public MessageTransport {
public:
    // With `relay`, each send first reads the identity's password into the client; a key store
    // that can't be read ends the send at once, without connecting.
    explicit SmtpTransport(SmtpClient client, std::optional<RelayPassword> relay = std::nullopt)
        : client_(std::move(client)), relay_(std::move(relay))
    {
    }
    asio::awaitable<std::expected<void, core::MailFailure>>
    send_message(std::string_view message, std::string sender,
                 std::vector<std::string> recipients) override;
    const SmtpClient& client() const { return client_; }

private:
    SmtpClient client_;
    std::optional<RelayPassword> relay_;
};

// The application's sender. The key store holds the passwords of identities with their own
// outgoing server.
class SmtpSender final : public MailSender {
public:
    // The key store is asked on `runtime`'s blocking pool; without one, in place.
    SmtpSender(bool test_only, bool allow_emulator_host, std::optional<SmtpTimeouts> timeouts,
               std::shared_ptr<store::SecretStore> secrets, platform::Runtime* runtime = nullptr);

    std::unique_ptr<MessageTransport>
    smtp_client_for_account(const store::StoredAccount& account, const imap::Credential& credential,
                            const core::Identity& identity) const override;
    // The client that smtp_client_for_account wraps, with the identity's password read in
    // place (empty when the key store doesn't give it).
    SmtpClient client_for(const store::StoredAccount& account, const imap::Credential& credential,
                          const core::Identity& identity) const;

private:
    // The client without the identity's own password.
    SmtpClient make_client(const store::StoredAccount& account, const imap::Credential& credential,
                           const core::Identity& identity) const;

    bool test_only_;
    bool allow_emulator_host_;
    std::optional<SmtpTimeouts> timeouts_;
    std::shared_ptr<store::SecretStore> secrets_;
    platform::Runtime* runtime_;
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
