/*
 * Runs commands for an IMAP session over a connection that is opened when a command needs it and
 * opened anew after a failure that made it unusable. The folder steps send their commands through
 * run_command, which calls ensure_connection first, while logout speaks to the client directly.
 * Two folder names are tracked side by side: selected_folder_ describes the current connection and
 * is cleared with it, while opened_folder_ outlives a lost connection. known_validity_ remembers a
 * folder's UIDVALIDITY between SELECTs, so that a folder renumbered in the meantime is noticed
 * before its old uids are used again.
 */
#include "imap/session.hpp"

// GCC 12 reports asio's recycled coroutine frames as freed by a mismatched operator delete
// when a frame's allocation and release are inlined into one function; asio allocates and
// releases them through the same pair, so the report is wrong (fixed in GCC 13).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "imap/connection.hpp"
#include "imap/session_frame.hpp"

namespace wh::imap {

namespace {

// Used where the settings leave a value unset: 30 seconds is then the limit logged for a command
// that got no answer, 600 seconds the one logged for a command that never completed.
constexpr std::chrono::milliseconds default_command_timeout{30'000};
constexpr std::chrono::milliseconds default_command_deadline{600'000};

// After these failures an answer may still be on its way or half read, and the next command could
// take it for its own. A refused command was answered in full, so its connection stays in use.
bool drops_connection(CommandFailure::Kind kind)
{
    return kind == CommandFailure::Kind::TimedOut || kind == CommandFailure::Kind::ConnectionLost ||
           kind == CommandFailure::Kind::Unreadable;
}

} // namespace

std::shared_ptr<MailServer> MailServerConnector::open_mail_server(const ImapAccount& account,
                                                                  Credential credential) const
{
    return std::make_shared<ImapSession>(account, std::move(credential), settings_);
}

// No connection is made here; that waits for ensure_connected or the first command.
ImapSession::ImapSession(const ImapAccount& account, Credential credential,
                         const ConnectorSettings& settings)
    : endpoint_(account.endpoint), user_name_(account.user_name), account_address_(account.address),
      credential_(std::move(credential)), provider_(account.provider),
      command_timeout_(settings.command_timeout.value_or(default_command_timeout)),
      command_deadline_(settings.command_deadline.value_or(default_command_deadline)),
      test_only_(settings.test_only), allow_emulator_host_(settings.allow_emulator_host),
      idle_renewal_(settings.idle_renewal.value_or(default_idle_renewal)),
      runtime_(settings.runtime)
{
}

ImapSession::~ImapSession() = default;

void ImapSession::log_activity(std::string_view name, std::optional<std::string> detail)
{
    activity_log_->add(name, std::move(detail));
}

// The figure logged is the configured limit, not a measured time.
void ImapSession::log_no_answer()
{
    log_activity("no answer in", format_timeout(command_timeout_));
}

std::string ImapSession::activity_log_text() const
{
    return activity_log_->text();
}

// Works without a connection too, so it may be called twice for the same failure. opened_folder_
// is left alone, yet has_open turns false because the selection is gone.
void ImapSession::drop_connection()
{
    if (connection_) {
        connection_->client.stream().close();
        connection_.reset();
    }
    selected_folder_.reset();
}

// An existing connection is returned without asking the server whether it is still alive; a dead
// one shows only when a command fails on it. Takes no lock itself.
asio::awaitable<std::expected<ImapCapabilities, ImapError>> ImapSession::ensure_connection()
{
    if (connection_) {
        co_return connection_->capabilities;
    }
    // has_connected_ is set only after a success, so repeated attempts before the first connection
    // are not logged as reconnecting.
    if (has_connected_) {
        log_activity("reconnecting");
    }
    auto made = co_await imap_connect();
    if (!made) {
        co_return std::unexpected(std::move(made.error()));
    }
    connection_ = std::move(*made);
    // A new connection starts with no folder selected, whatever the previous one had.
    selected_folder_.reset();
    reconnected_this_attempt_ = true;
    has_connected_ = true;
    co_return connection_->capabilities;
}

asio::awaitable<std::expected<CommandReply, CommandFailure>>
ImapSession::run_command(std::string name, std::string verb, std::vector<Arg> args,
                         bool allow_literal_plus, std::optional<std::size_t> max_literal,
                         std::function<std::optional<std::size_t>(Response&)> on_untagged)
{
    if (auto connected = co_await ensure_connection(); !connected) {
        co_return std::unexpected(CommandFailure::from_error(std::move(connected.error())));
    }
    // The log gets `name`, while the server is sent `verb`; the arguments are not logged here.
    log_activity(name);
    ++commands_sent_;
    // A task stopped in the middle of a command leaves the exchange half read: the connection
    // cannot be used for another command then.
    struct DropUnlessAnswered {
        ImapSession* session;
        bool answered = false;
        ~DropUnlessAnswered()
        {
            if (!answered) {
                session->drop_connection();
            }
        }
    } guard{this};
    last_pieces_written_ = 0;
    const auto usual_literal = connection_->client.max_literal();
    if (max_literal) {
        connection_->client.set_max_literal(*max_literal);
    }
    auto reply = co_await connection_->client.run(std::move(verb), std::move(args), {},
                                                  allow_literal_plus, std::move(on_untagged));
    // The raised limit is meant for this command alone. If the coroutine is destroyed during the
    // await this line is skipped, but then the guard drops the whole connection.
    connection_->client.set_max_literal(usual_literal);
    // Set for failed replies as well: from here on the kind of failure decides whether the
    // connection is dropped, not the guard.
    guard.answered = true;
    // Must be read before the failure handling below, which may destroy the client.
    last_pieces_written_ = connection_->client.pieces_written();
    std::optional<CommandFailure> failure;
    if (!reply) {
        failure = command_failure_from(reply.error());
        // Dropped here directly, whatever kind command_failure_from gave the failure.
        if (reply.error().kind == ClientFailure::Kind::overran) {
            log_activity("no completion in", format_timeout(command_deadline_));
            drop_connection();
        }
        if (failure->kind == CommandFailure::Kind::TimedOut) {
            log_no_answer();
        }
    } else if (connection_->client.server_ended()) {
        // Even a reply that arrived counts as lost when the server has ended the connection, so
        // the caller gets an error and the connection is dropped below.
        failure = CommandFailure::connection_lost();
    }
    if (failure) {
        if (drops_connection(failure->kind)) {
            drop_connection();
        }
        co_return std::unexpected(std::move(*failure));
    }
    co_return std::move(*reply);
}

asio::awaitable<std::expected<void, ImapError>> ImapSession::ensure_connected()
{
    auto guard = co_await state_.lock();
    if (connection_) {
        co_return std::expected<void, ImapError>{};
    }
    // Both are reset only when a connection has to be made; with one already open, the earlier
    // values stay.
    reconnected_this_attempt_ = false;
    commands_sent_ = 0;
    auto connected = co_await ensure_connection();
    if (!connected) {
        co_return std::unexpected(std::move(connected.error()));
    }
    co_return std::expected<void, ImapError>{};
}

asio::awaitable<void> ImapSession::logout()
{
    stop_watch_task();
    auto guard = co_await state_.lock();
    // The client is called directly because run_command would first open a connection just to log
    // out of it.
    if (auto connection = std::move(connection_)) {
        log_activity("LOGOUT");
        // The answer does not matter: the connection ends either way.
        (void)co_await connection->client.run("LOGOUT", args());
        connection->client.stream().close();
    }
    selected_folder_.reset();
    opened_folder_.reset();
}

asio::awaitable<std::expected<FolderList, ImapError>> ImapSession::list_server_folders()
{
    auto step = [this] { return list_remote_folders(); };
    co_return co_await operation<FolderList>(Rule::reading, false, step);
}

asio::awaitable<std::expected<FolderStatus, ImapError>> ImapSession::open_folder(std::string name)
{
    // The caller reads the status and sees a new numbering for itself.
    auto step = [this, &name] {
        // With the remembered value erased, select_folder takes the server's UIDVALIDITY as the
        // first one seen and does not refuse the folder.
        known_validity_.erase(name);
        return select_folder(name);
    };
    co_return co_await operation<FolderStatus>(Rule::reading, false, step);
}

// Both names must match: after a reconnect opened_folder_ may still hold the name although nothing
// is selected yet.
bool ImapSession::has_open(std::string_view name) const
{
    return connection_ && opened_folder_ == name && selected_folder_ == name;
}

asio::awaitable<std::expected<FolderList, CommandFailure>> ImapSession::list_remote_folders()
{
    auto capabilities = co_await ensure_connection();
    if (!capabilities) {
        co_return std::unexpected(CommandFailure::from_error(std::move(capabilities.error())));
    }
    auto plain = co_await run_command("LIST", "LIST", args(raw("\"\""), raw("*")));
    if (!plain) {
        co_return std::unexpected(std::move(plain.error()));
    }
    std::vector<RemoteFolder> folders;
    for (const auto& response : plain->untagged) {
        if (auto folder = remote_folder_from(response)) {
            folders.push_back(std::move(*folder));
        }
    }
    if (capabilities->special_use) {
        // A server that cannot list by special use still has its plain list.
        auto special = co_await run_command("LIST", "LIST",
                                            args(raw("(SPECIAL-USE)"), raw("\"\""), raw("\"*\"")));
        if (special) {
            std::vector<RemoteFolder> marked;
            for (const auto& response : special->untagged) {
                if (auto folder = remote_folder_from(response)) {
                    marked.push_back(std::move(*folder));
                }
            }
            merge_special_use(folders, std::move(marked));
        }
    }
    auto list = folder_list_from(folders);
    for (const auto& [name, role] : list) {
        // The first name found for a role stays. If two folders claim the same role, the earlier
        // one in the list wins, and a later listing does not replace it.
        role_map_.try_emplace(role, name);
    }
    co_return list;
}

asio::awaitable<std::expected<FolderStatus, CommandFailure>>
ImapSession::select_folder(std::string name)
{
    // Cleared before anything is sent, because a failed SELECT leaves no folder selected on the
    // server, not even the previous one.
    selected_folder_.reset();
    if (auto connected = co_await ensure_connection(); !connected) {
        co_return std::unexpected(CommandFailure::from_error(std::move(connected.error())));
    }
    auto reply = co_await run_command("SELECT", "SELECT", args(str(name)));
    if (!reply) {
        // Only a refusal speaks against the folder itself; after a lost connection or a timeout
        // opened_folder_ keeps its name.
        if (reply.error().kind == CommandFailure::Kind::Refused) {
            opened_folder_.reset();
        }
        co_return std::unexpected(std::move(reply.error()));
    }
    FolderStatus status;
    const auto read_only = [](const Response& response) {
        return response.is_status(Status::ok) && response.code &&
               response.code->name == "READ-ONLY";
    };
    // READ-ONLY is accepted from the tagged completion or from an untagged OK.
    const bool read_only_folder = read_only(reply->completion) ||
                                  std::any_of(reply->untagged.begin(), reply->untagged.end(),
                                              read_only);
    for (const auto& response : reply->untagged) {
        if (response.kind == Response::Kind::data && response.name == "EXISTS" && response.number) {
            status.exists = *response.number;
        }
        // Codes such as "[UIDVALIDITY 7]" have exactly one argument. One that is no number, or
        // does not fit 32 bits, leaves the field as it was.
        if (response.kind == Response::Kind::status && response.code &&
            response.code->args.size() == 1) {
            const auto value = response.code->args[0].number();
            if (response.code->name == "UIDVALIDITY" && value) {
                status.uid_validity = *value;
            } else if (response.code->name == "UIDNEXT" && value) {
                status.uid_next = *value;
            }
        }
    }
    // Zero is not a valid UIDVALIDITY, so without a usable value nothing is compared or
    // remembered.
    if (status.uid_validity != 0) {
        auto [known, first] = known_validity_.try_emplace(name, status.uid_validity);
        // With 7 remembered and 9 reported, 9 is stored and this call fails; the next SELECT
        // reporting 9 succeeds. selected_folder_ is still empty here, so ensure_selected will send
        // that SELECT rather than skip it.
        if (!first && known->second != status.uid_validity) {
            // Refused once: the callers look at the folder's numbering themselves before they
            // use its uids again, and a folder they do not look at must not stay closed.
            known->second = status.uid_validity;
            opened_folder_.reset();
            co_return std::unexpected(CommandFailure::from_error(
                ImapError::retry_later(std::string(renumbered_folder_sentence))));
        }
    }
    selected_folder_ = name;
    selected_read_only_ = read_only_folder;
    opened_folder_ = name;
    co_return status;
}

asio::awaitable<std::expected<void, CommandFailure>> ImapSession::ensure_selected(std::string name)
{
    // Sends nothing when the folder is already selected, so changes in its numbering are noticed
    // only on a real SELECT.
    if (connection_ && selected_folder_ == name) {
        co_return std::expected<void, CommandFailure>{};
    }
    auto selected = co_await select_folder(std::move(name));
    if (!selected) {
        co_return std::unexpected(std::move(selected.error()));
    }
    co_return std::expected<void, CommandFailure>{};
}

// An empty optional means the listing worked but no folder has the role. That absence is not
// remembered, so each further call for such a role lists the folders again.
asio::awaitable<std::expected<std::optional<std::string>, CommandFailure>>
ImapSession::folder_by_role(FolderRole role)
{
    if (auto known = role_map_.find(role); known != role_map_.end()) {
        co_return known->second;
    }
    if (auto listed = co_await list_remote_folders(); !listed) {
        co_return std::unexpected(std::move(listed.error()));
    }
    if (auto known = role_map_.find(role); known != role_map_.end()) {
        co_return known->second;
    }
    co_return std::nullopt;
}

} // namespace wh::imap
