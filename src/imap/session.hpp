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
#include "imap/messages.hpp"
#include "imap/watch.hpp"
#include "platform/async_mutex.hpp"
#include "platform/runtime.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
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
    // True while `name` is the folder last opened and it is still selected on a live connection,
    // so operations on the opened folder need no new SELECT. Completes at once; call it only
    // while no operation of the session runs.
    virtual bool has_open(std::string_view name) const
    {
        (void)name;
        return false;
    }

    // Summaries of the folder last opened with `open_folder`.
    // The newest `count` of a folder holding `exists` messages.
    virtual asio::awaitable<std::expected<std::vector<MessageSummary>, ImapError>>
    fetch_summaries_in_range(std::uint32_t count, std::uint32_t exists) = 0;
    // Every message whose UID is at least `first_uid`.
    virtual asio::awaitable<std::expected<std::vector<MessageSummary>, ImapError>>
    fetch_summaries_from(std::uint32_t first_uid) = 0;
    // The newest `count` messages whose UID is below `below_uid`.
    virtual asio::awaitable<std::expected<std::vector<MessageSummary>, ImapError>>
    fetch_newest_summaries(std::uint32_t below_uid, std::uint32_t count) = 0;
    // The messages with these UIDs that still exist.
    virtual asio::awaitable<std::expected<std::vector<MessageSummary>, ImapError>>
    fetch_summaries_for_uids(std::vector<std::uint32_t> uids) = 0;

    // Flags of the opened folder's messages; a UID missing from the map is gone.
    virtual asio::awaitable<std::expected<FlagMap, ImapError>>
    fetch_flags_in_range(std::uint32_t first, std::uint32_t last) = 0;
    virtual asio::awaitable<std::expected<FlagMap, ImapError>>
    fetch_flags_for_uids(std::vector<std::uint32_t> uids) = 0;

    virtual asio::awaitable<std::expected<FetchedBody, ImapError>>
    fetch_body(std::uint32_t uid, std::string folder) = 0;
    // The part's bytes with the transfer encoding removed.
    virtual asio::awaitable<std::expected<std::string, ImapError>>
    fetch_body_part(std::uint32_t uid, std::string folder, std::string section) = 0;

    virtual asio::awaitable<std::expected<void, ImapError>>
    store_flag(std::optional<bool> seen, std::optional<bool> flagged,
               std::vector<std::uint32_t> uids, std::string folder) = 0;
    // Old UID → new UID, as far as the server reported them.
    virtual asio::awaitable<std::expected<std::map<std::uint32_t, std::uint32_t>, ImapError>>
    move_messages(std::vector<std::uint32_t> uids, std::string source, std::string destination) = 0;
    virtual asio::awaitable<std::expected<std::vector<std::uint32_t>, ImapError>>
    find_uids_by_message_id(std::vector<std::string> message_ids, std::string folder) = 0;
    virtual asio::awaitable<std::expected<void, ImapError>>
    remove_messages(std::vector<std::uint32_t> uids, std::string folder) = 0;

    virtual asio::awaitable<std::expected<void, ImapError>> create_folder(std::string name) = 0;
    virtual asio::awaitable<std::expected<void, ImapError>> rename_folder(std::string name,
                                                                          std::string new_name) = 0;
    virtual asio::awaitable<std::expected<void, ImapError>>
    delete_server_folder(std::string name) = 0;
    // The stored copy's UID when the server tells it.
    virtual asio::awaitable<std::expected<std::optional<std::uint32_t>, ImapError>>
    append_message(std::string message, std::string folder, bool seen, bool draft) = 0;

    // Matching UIDs, highest first, at most `limit`.
    virtual asio::awaitable<std::expected<std::vector<std::uint32_t>, ImapError>>
    search_folder(core::SearchQuery query, std::string folder, std::uint32_t limit) = 0;

    // Watches `folder` on this session's own connection, which the watch takes over; the
    // session connects again for its next operation. Starting a watch stops the previous one
    // of the same session.
    virtual asio::awaitable<std::expected<WatchReceiver, ImapError>>
    watch_folder(std::string folder) = 0;

    // Never fails. Also stops the session's watch.
    virtual asio::awaitable<void> logout() = 0;
};

struct ConnectorSettings {
    bool test_only = false;
    bool allow_emulator_host = false;
    // Unset: every session waits 30 s for the server.
    std::optional<std::chrono::milliseconds> command_timeout;
    // The longest one command may run, however the server paces its bytes; unset: 10 minutes.
    std::optional<std::chrono::milliseconds> command_deadline;
    // How long a watch's IDLE may stay quiet before it is renewed; unset: 285 s.
    std::optional<std::chrono::milliseconds> idle_renewal;
    // Where watch tasks run, so that the runtime stops them when it shuts down. Unset: on the
    // executor of the task that started the watch.
    platform::Runtime* runtime = nullptr;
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
    bool has_open(std::string_view name) const override;
    asio::awaitable<std::expected<std::vector<MessageSummary>, ImapError>>
    fetch_summaries_in_range(std::uint32_t count, std::uint32_t exists) override;
    asio::awaitable<std::expected<std::vector<MessageSummary>, ImapError>>
    fetch_summaries_from(std::uint32_t first_uid) override;
    asio::awaitable<std::expected<std::vector<MessageSummary>, ImapError>>
    fetch_newest_summaries(std::uint32_t below_uid, std::uint32_t count) override;
    asio::awaitable<std::expected<std::vector<MessageSummary>, ImapError>>
    fetch_summaries_for_uids(std::vector<std::uint32_t> uids) override;
    asio::awaitable<std::expected<FlagMap, ImapError>>
    fetch_flags_in_range(std::uint32_t first, std::uint32_t last) override;
    asio::awaitable<std::expected<FlagMap, ImapError>>
    fetch_flags_for_uids(std::vector<std::uint32_t> uids) override;
    asio::awaitable<std::expected<FetchedBody, ImapError>> fetch_body(std::uint32_t uid,
                                                                      std::string folder) override;
    asio::awaitable<std::expected<std::string, ImapError>>
    fetch_body_part(std::uint32_t uid, std::string folder, std::string section) override;
    asio::awaitable<std::expected<void, ImapError>> store_flag(std::optional<bool> seen,
                                                               std::optional<bool> flagged,
                                                               std::vector<std::uint32_t> uids,
                                                               std::string folder) override;
    asio::awaitable<std::expected<std::map<std::uint32_t, std::uint32_t>, ImapError>>
    move_messages(std::vector<std::uint32_t> uids, std::string source,
                  std::string destination) override;
    asio::awaitable<std::expected<std::vector<std::uint32_t>, ImapError>>
    find_uids_by_message_id(std::vector<std::string> message_ids, std::string folder) override;
    asio::awaitable<std::expected<void, ImapError>> remove_messages(std::vector<std::uint32_t> uids,
                                                                    std::string folder) override;
    asio::awaitable<std::expected<void, ImapError>> create_folder(std::string name) override;
    asio::awaitable<std::expected<void, ImapError>> rename_folder(std::string name,
                                                                  std::string new_name) override;
    asio::awaitable<std::expected<void, ImapError>> delete_server_folder(std::string name) override;
    asio::awaitable<std::expected<std::optional<std::uint32_t>, ImapError>>
    append_message(std::string message, std::string folder, bool seen, bool draft) override;
    asio::awaitable<std::expected<std::vector<std::uint32_t>, ImapError>>
    search_folder(core::SearchQuery query, std::string folder, std::uint32_t limit) override;
    asio::awaitable<std::expected<WatchReceiver, ImapError>>
    watch_folder(std::string folder) override;
    asio::awaitable<void> logout() override;

    // The zone search dates are written in; the system's own unless a test sets another.
    void set_search_zone(std::shared_ptr<const platform::TimeZone> zone) { search_zone_ = zone; }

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
    std::chrono::milliseconds command_deadline_;
    bool test_only_;
    bool allow_emulator_host_;

    std::shared_ptr<ActivityLog> activity_log_ = std::make_shared<ActivityLog>();

    // Held for a whole operation, across every network wait.
    platform::AsyncMutex state_;
    // Behind `state_`:
    std::unique_ptr<Connection> connection_;
    std::optional<std::string> selected_folder_;
    // The server opened `selected_folder_` read-only (READ-ONLY on its SELECT).
    bool selected_read_only_ = false;
    std::optional<std::string> opened_folder_;
    // Each folder's UIDVALIDITY as this session last reported or met it. A select that meets
    // another one outside `open_folder` (after a reconnection, or before a change) fails: the
    // caller's uids belong to the old numbering and would name other messages.
    std::map<std::string, std::uint32_t> known_validity_;
    std::map<FolderRole, std::string> role_map_;
    bool reconnected_this_attempt_ = false;
    bool has_connected_ = false;
    // Pieces of the last command that went out (see ImapClient::pieces_written).
    std::size_t last_pieces_written_ = 0;

    std::atomic<std::uint32_t> commands_sent_{0};

    // Watch settings, fixed at creation.
    std::chrono::milliseconds idle_renewal_;
    platform::Runtime* runtime_;
    // The running watch task, if any, as the way to stop it. Behind its own short lock, never
    // held across a wait.
    std::mutex watch_mutex_;
    std::function<void()> watch_task_;
    std::shared_ptr<const platform::TimeZone> search_zone_;

    enum class Rule { reading, change };
    template <class T, class Step>
    // `step` lives in the caller's frame, which outlasts the operation.
    asio::awaitable<std::expected<T, ImapError>> operation(Rule rule, bool is_change, Step& step);

    asio::awaitable<std::expected<ImapCapabilities, ImapError>> ensure_connection();
    asio::awaitable<std::expected<std::unique_ptr<Connection>, ImapError>> imap_connect();
    // One sign-in attempt: a connection, an error that ends the connect, or (monostate) "try
    // again" after the server accepted the credentials and then failed.
    using AttemptResult = std::variant<std::unique_ptr<Connection>, ImapError, std::monostate>;
    asio::awaitable<AttemptResult>
    connect_attempt(std::chrono::steady_clock::time_point deadline);
    asio::awaitable<std::expected<CommandReply, CommandFailure>>
    run_command(std::string name, std::string verb, std::vector<Arg> args,
                bool allow_literal_plus = true, std::optional<std::size_t> max_literal = {},
                std::function<std::optional<std::size_t>(Response&)> on_untagged = {});
    void drop_connection();
    // Stops the watch this session started, if one runs; its receiver sees the channel close
    // without an error.
    void stop_watch_task();
    void start_watch_task(asio::any_io_executor executor, std::unique_ptr<Connection> connection,
                          WatchSender sender);

    asio::awaitable<std::expected<FolderList, CommandFailure>> list_remote_folders();
    asio::awaitable<std::expected<FolderStatus, CommandFailure>> select_folder(std::string name);
    asio::awaitable<std::expected<void, CommandFailure>> ensure_selected(std::string name);
    asio::awaitable<std::expected<std::optional<std::string>, CommandFailure>>
    folder_by_role(FolderRole role);

    // Message operations.
    enum class Items { full, reduced, uid_flags, uid_only };
    struct FetchTarget {
        enum class Form { sequence_range, uids_from, uid_list } form = Form::uid_list;
        std::uint32_t first = 0;
        std::uint32_t last = 0;
        std::vector<std::uint32_t> uids;
    };
    template <class T> using Attempt = asio::awaitable<std::expected<T, CommandFailure>>;
    Attempt<void> reopen_current_folder();
    // The messages of a FETCH, in the order they came. With `take`, each message is handed to
    // it as soon as its response has arrived instead of being returned.
    Attempt<std::vector<FetchedMessage>> run_fetch(const FetchTarget& target, Items items,
                                                   std::function<void(FetchedMessage)> take = {});
    Attempt<std::vector<MessageSummary>> fetch_summaries(const FetchTarget& target);
    // What the answers of a summary fetch left out: messages answered without their header,
    // the UIDs of summaries made without their flags, and the flags any answer told of.
    struct LeftOut {
        std::map<std::uint32_t, FetchedMessage> headerless;
        std::set<std::uint32_t> flagless;
        std::map<std::uint32_t, ServerFlags> told;
    };
    // Asks once more for what was left out and adds to `out` the summaries it completes. A
    // message still without its header becomes a stand-in that is asked for again later; one
    // still without flags counts as read, so that it is not announced as new mail before the
    // flag check reads its real flags.
    Attempt<void> complete_summaries(std::vector<MessageSummary>& out, LeftOut left_out);
    // The sequence number of the first message whose UID is at least `uid`: windows of 2,000
    // UIDs from `uid` upwards, and after `max_empty_windows` empty ones a search for the rest.
    static constexpr int max_empty_windows = 16;
    // How often the back-fill's window, or a place found by search, is asked for again when
    // messages went meanwhile.
    static constexpr int max_short_window_rounds = 4;
    Attempt<std::optional<std::uint32_t>> lowest_sequence_at_or_above(std::uint32_t uid);
    // The last message's UID and, when every message lies below `uid`, the place just past it.
    struct LastMessage {
        std::optional<std::uint32_t> highest;
        std::optional<std::uint32_t> place;
    };
    Attempt<LastMessage> place_past_the_last(std::uint32_t uid);
    // The same, learned from a search of every UID in the folder.
    Attempt<LastMessage> place_past_the_last_by_search(std::uint32_t uid);
    // The sequence number of the lowest UID from `lo` up that is at least `uid`, by search.
    Attempt<std::optional<std::uint32_t>> sequence_of_lowest_uid_from(std::uint32_t lo,
                                                                      std::uint32_t uid);
    Attempt<FlagMap> fetch_flags(std::string set);
    // Runs `step` per chunk of `uids` with the single retry each chunk is allowed.
    template <class T, class Chunk>
    asio::awaitable<std::expected<std::vector<T>, ImapError>>
    chunked(std::vector<std::uint32_t> uids, std::size_t size, Chunk& chunk);
    struct Structure {
        enum class Kind { parts, none } kind = Kind::none;
        std::vector<BodyPart> parts;
    };
    // Selects `folder` and reads the message's structure; a message no longer there fails
    // with `gone_sentence`.
    Attempt<Structure> fetch_body_structure(const std::string& folder, std::uint32_t uid,
                                            std::string_view gone_sentence);
    Attempt<std::string> fetch_whole_message(const std::string& folder, std::uint32_t uid);
    Attempt<mime::SectionBytes> fetch_sections(std::uint32_t uid,
                                               const std::vector<std::string>& sections);
    Attempt<void> delete_and_expunge(std::string set);
    // The same for a list of any size, a set piece at a time (`uid_set_pieces`).
    Attempt<void> delete_and_expunge_all(std::span<const std::uint32_t> uids);
    // Sends "UID MOVE" or "UID COPY" of the set to the quoted target, adding the COPYUID pairs
    // of the answers for the `moved` UIDs to `map`.
    Attempt<void> copy_or_move(const std::string& verb, const std::string& set,
                               const std::string& target, const std::set<std::uint32_t>& moved,
                               std::map<std::uint32_t, std::uint32_t>& map);
    Attempt<std::optional<std::uint32_t>>
    append_attempt(const std::string& message, const std::string& folder, bool seen, bool draft);
    Attempt<void> leave_folder(const std::string& name);
    Attempt<void> folder_command(std::string verb, std::vector<std::string> names);

    void log_activity(std::string_view name, std::optional<std::string> detail = std::nullopt);
    void log_no_answer();
    ImapError connection_failure(std::string_view text) const;
};

} // namespace wh::imap
