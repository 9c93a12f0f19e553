#pragma once

// The mail-server interface the synchronisation engine drives, and its IMAP implementation:
// one session per account connection, holding at most one live connection at a time.

#include "core/records.hpp"
#include "imap/account_kinds.hpp"
#include "imap/activity_log.hpp"
#include "imap/capabilities.hpp"
#include "imap/command.hpp"
#include "imap/errors.hpp"
#include "imap/folders.hpp"
#include "platform/async_mutex.hpp"

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace wh::imap {

// What a session copies out of the account it serves.
struct ImapAccount {
    std::string id;
    std::string address;
    std::string user_name;
    core::ServerEndpoint endpoint;
    MailProvider provider = MailProvider::custom;
};

// Yields the current OAuth access token, renewing it first when it is close to expiry.
class TokenSource {
public:
    virtual ~TokenSource() = default;
    virtual asio::awaitable<std::expected<std::string, ImapError>> access_token() = 0;
};

// How a session signs in: a password (copied into the session) or a shared token source.
struct Credential {
    std::variant<std::string, std::shared_ptr<TokenSource>> secret;

    static Credential password(std::string password) { return {std::move(password)}; }
    static Credential token_source(std::shared_ptr<TokenSource> source)
    {
        return {std::move(source)};
    }
};

// What an account connection offers the synchronisation engine. Every operation but
// `activity_log_text` is asynchronous; failures are `ImapError` values.
class MailServer {
public:
    virtual ~MailServer() = default;

    virtual asio::awaitable<std::expected<void, ImapError>> ensure_connected() = 0;
    // Completes at once, even while another operation runs.
    virtual std::string activity_log_text() const = 0;
    virtual asio::awaitable<std::expected<FolderList, ImapError>> list_server_folders() = 0;
    virtual asio::awaitable<std::expected<FolderStatus, ImapError>>
    open_folder(std::string name) = 0;
    // Never fails.
    virtual asio::awaitable<void> logout() = 0;
};

struct ConnectorSettings {
    bool test_only = false;
    bool allow_emulator_host = false;
    // Unset: every session waits 30 s for the server.
    std::optional<std::chrono::milliseconds> command_timeout;
};

class MailServerConnector {
public:
    explicit MailServerConnector(ConnectorSettings settings = {}) : settings_(settings) {}

    // A new, unconnected session for the account.
    std::shared_ptr<MailServer> open_mail_server(const ImapAccount& account,
                                                 Credential credential) const;

private:
    ConnectorSettings settings_;
};

struct Connection;
struct CommandReply;

class ImapSession final : public MailServer {
public:
    ImapSession(const ImapAccount& account, Credential credential,
                const ConnectorSettings& settings);
    ~ImapSession() override;

    asio::awaitable<std::expected<void, ImapError>> ensure_connected() override;
    std::string activity_log_text() const override;
    asio::awaitable<std::expected<FolderList, ImapError>> list_server_folders() override;
    asio::awaitable<std::expected<FolderStatus, ImapError>> open_folder(std::string name) override;
    asio::awaitable<void> logout() override;

    std::chrono::milliseconds command_timeout() const { return command_timeout_; }
    const std::shared_ptr<ActivityLog>& activity_log() const { return activity_log_; }

private:
    // Connection settings, fixed at creation.
    core::ServerEndpoint endpoint_;
    std::string user_name_;
    std::string account_address_;
    Credential credential_;
    MailProvider provider_;
    std::chrono::milliseconds command_timeout_;
    bool test_only_;
    bool allow_emulator_host_;

    std::shared_ptr<ActivityLog> activity_log_ = std::make_shared<ActivityLog>();

    // Held for a whole operation, across every network wait.
    platform::AsyncMutex state_;
    // Behind `state_`:
    std::unique_ptr<Connection> connection_;
    std::optional<std::string> selected_folder_;
    std::optional<std::string> opened_folder_;
    std::map<FolderRole, std::string> role_map_;
    bool reconnected_this_attempt_ = false;
    bool has_connected_ = false;

    std::atomic<std::uint32_t> commands_sent_{0};

    enum class Rule { reading, change };
    template <class T, class Step>
    // `step` lives in the caller's frame, which outlasts the operation.
    asio::awaitable<std::expected<T, ImapError>> operation(Rule rule, bool is_change, Step& step);

    asio::awaitable<std::expected<ImapCapabilities, ImapError>> ensure_connection();
    asio::awaitable<std::expected<std::unique_ptr<Connection>, ImapError>> imap_connect();
    // One sign-in attempt: a connection, an error that ends the connect, or (monostate) "try
    // again" after the server accepted the credentials and then failed.
    using AttemptResult = std::variant<std::unique_ptr<Connection>, ImapError, std::monostate>;
    asio::awaitable<AttemptResult> connect_attempt();
    asio::awaitable<std::expected<CommandReply, CommandFailure>>
    run_command(std::string name, std::string verb, std::vector<Arg> args);
    void drop_connection();

    asio::awaitable<std::expected<FolderList, CommandFailure>> list_remote_folders();
    asio::awaitable<std::expected<FolderStatus, CommandFailure>> select_folder(std::string name);
    asio::awaitable<std::expected<void, CommandFailure>> ensure_selected(std::string name);
    asio::awaitable<std::expected<std::optional<std::string>, CommandFailure>>
    folder_by_role(FolderRole role);

    void log_activity(std::string_view name, std::optional<std::string> detail = std::nullopt);
    void log_no_answer();
    ImapError connection_failure(std::string_view text) const;
};

} // namespace wh::imap
