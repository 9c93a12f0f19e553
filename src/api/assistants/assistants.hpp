#pragma once
// Outside assistants in the running copy: the state behind the socket server (its slot, the
// last start problem, the request window, the screening verdicts), the accounts assistants may
// see, what a conversation looks like to them and whether they may see it, and the tools' runs.

#include "api/state/app_state.hpp"
#include "core/records.hpp"
#include "core/stored_json.hpp"
#include "platform/runtime.hpp"
#include "store/conversations.hpp"

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace wh::api {

// The open socket: its path and the accept task. Closing aborts the task and removes the
// socket file when nothing else has taken its place.
class AssistantsServer {
public:
    AssistantsServer(std::filesystem::path path, platform::TaskHandle<void> accept_task);
    AssistantsServer(const AssistantsServer&) = delete;
    AssistantsServer& operator=(const AssistantsServer&) = delete;
    ~AssistantsServer();

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    platform::TaskHandle<void> accept_task_;
};

struct AssistantsRuntime {
    // Set once after the state is shared; no server starts before.
    mutable std::mutex self_mutex;
    std::weak_ptr<AppState> self;

    mutable std::mutex server_mutex;
    std::unique_ptr<AssistantsServer> server;

    mutable std::mutex start_problem_mutex;
    std::optional<std::string> start_problem;

    // Other copies of this program that count as the same program, beside the running one.
    mutable std::mutex further_paths_mutex;
    std::vector<std::filesystem::path> further_paths;

    // Accepted requests of the last minute, oldest first, shared by every connection.
    mutable std::mutex request_times_mutex;
    std::deque<std::chrono::steady_clock::time_point> request_times;

    // Message (its id, Message-ID and date) → withheld, for the messages screened so far; not
    // screened again while they are remembered. Over months of searches this would reach every
    // message of the mailbox, so once `screen_cache_capacity` are remembered they are all
    // forgotten and screened anew as they come (tests lower the capacity).
    mutable std::mutex screen_cache_mutex;
    std::unordered_map<std::string, bool> screen_cache;
    std::size_t screen_cache_capacity = 100'000;

    // The domains the user has written to, as the vetting last read them, and when. Reading
    // them goes through the recipient lists of thousands of sent messages, far too much for
    // every request; a reading serves for `known_domains_fresh_for` (tests shorten it).
    mutable std::mutex known_domains_mutex;
    std::optional<std::chrono::steady_clock::time_point> known_domains_read;
    std::set<std::string> known_domains;
    std::chrono::milliseconds known_domains_fresh_for{60'000};
};

AssistantsRuntime& assistants_runtime(const AppState& state);
// Remembers the shared state, so that the server can hand connections a weak reference.
void set_assistants_self(const std::shared_ptr<AppState>& state);

// ---- Accounts and draft marks

// Every stored account not excluded by the user, sorted; empty when the store is not ready.
std::set<std::string> accounts_open_to_assistants(const AppState& state);

// Stores the mark (replacing an earlier one of the draft) and forgets marks saved 90 days or
// more before it.
void record_draft_mark(AppState& state, const std::string& draft_id, DraftMark mark);
// The distinct instants at which drafts were saved in the hour before `now` (or after it).
std::size_t drafts_saved_in_hour_before(const AssistantsState& assistants, core::Timestamp now);
// Records the mark only while fewer than `per_hour` drafts were saved in the hour before its
// instant, checked and stored under one lock so that drafts saved at once can't all pass;
// answers whether it was recorded.
bool record_draft_mark_within(AppState& state, const std::string& draft_id, DraftMark mark,
                              std::size_t per_hour);
// Takes back the mark of a draft that was never stored, so that it no longer counts.
void forget_draft_mark(AppState& state, const std::string& draft_id);

// ---- Vetting and digests

enum class ConversationVerdict { shown, withheld, checking };
using VerdictMap = std::map<std::string, ConversationVerdict>;

// The newest messages of a conversation, drafts not counted, that a tool shows; the older ones
// are counted as left out.
inline constexpr std::size_t shown_message_limit = 20;

// How much of a message's subject and names an answer shows: the first names of each list, each
// cut short.
inline constexpr std::size_t subject_chars = 500;
inline constexpr std::size_t name_chars = 200;
inline constexpr std::size_t address_chars = 320;
inline constexpr std::size_t snippet_chars = 200;
inline constexpr std::size_t file_name_chars = 255;
inline constexpr std::size_t contacts_per_list = 100;
inline constexpr std::size_t files_per_message = 100;

struct MessageDigest {
    std::string fromName;
    std::string fromAddress;
    std::vector<core::Contact> to;
    std::vector<core::Contact> cc;
    std::string text; // empty for a draft and below the newest shown_message_limit messages
    std::string snippet;
    std::vector<std::string> attachmentNames;
    core::Timestamp date{};
    bool isFromMe = false;
    bool isDraft = false;
};

struct ConversationDigest {
    std::optional<core::Timestamp> waitingSince;
    std::string threadId;
    std::string accountId;
    std::string subject;
    std::vector<MessageDigest> messages;
    core::Timestamp latestDate{};
    bool unread = false;
    bool hasAttachments = false;
};

// Decides which threads an assistant may see; missing bodies are downloaded for at most
// `download_time` when it is given. Never fails: problems leave threads out or at checking.
asio::awaitable<VerdictMap>
vet_conversations(const AppState& state, std::vector<std::string> thread_ids,
                  std::optional<std::chrono::milliseconds> download_time);

// The domains the user has written to, lower-cased, for the screening; read from the store at
// most once in `known_domains_fresh_for`. A failed read gives none and is not kept.
std::set<std::string> known_domains_for_vetting(const AppState& state);

ConversationDigest digest_conversation(const store::Conversation& conversation);
// The text handed to the screening.
std::string message_text(const store::StoredMessage& message);

// ---- The tools' runs

// A tool run's failure: its sentence, or none for "WrenHollow couldn't do that.".
struct ToolFailure {
    std::optional<std::string> sentence;
};
template <class T> using ToolResult = std::expected<T, ToolFailure>;

struct AccountEntry {
    std::string id;
    std::string name;
    std::string address;
};

struct DeadlineEntry {
    std::optional<core::Timestamp> due;
    std::string title;
    std::string when;
    std::string threadId;
};

struct TodayRow {
    std::string title;
    std::string detail;
    std::string threadId;
};
struct TodaySection {
    std::string title;
    std::vector<TodayRow> rows;
    std::uint64_t total = 0;
};
struct TodayTripItem {
    std::string title;
    std::string when;
    std::string threadId;
};
struct TodayTrip {
    std::string title;
    std::string dates;
    std::vector<TodayTripItem> items;
};
struct TodayOverview {
    std::vector<TodaySection> sections;
    std::vector<TodayTrip> trips;
    std::vector<std::string> summary;
};

// The addresses one draft of an assistant may go to, "to" and "cc" together.
inline constexpr std::size_t draft_recipient_limit = 50;
// The most characters of an assistant's own key or recipient that a refusal repeats: longer
// ones are cut and end with "…".
inline constexpr std::size_t quoted_input_chars = 200;

struct DraftRequest {
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::string subject;
    std::string body;
    std::optional<std::string> replyThreadId;
    std::optional<std::string> accountId;
};

struct SavedDraft {
    std::string address;
    bool inDrafts = false;
};

struct SearchOutcome {
    std::vector<ConversationDigest> conversations;
    std::size_t stillChecking = 0;
};

// What one connection may do with the mail; holds only the application state.
class AssistantHost {
public:
    explicit AssistantHost(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

    std::vector<AccountEntry> list_accounts() const;
    asio::awaitable<ToolResult<SearchOutcome>>
    search_mail(std::string query, std::optional<std::string> account_id, std::uint64_t limit);
    asio::awaitable<ToolResult<ConversationDigest>> read_conversation(std::string thread_id);
    asio::awaitable<ToolResult<TodayOverview>> get_today();
    asio::awaitable<ToolResult<std::vector<ConversationDigest>>>
    list_waiting_on(std::uint64_t limit);
    asio::awaitable<ToolResult<std::vector<DeadlineEntry>>> list_deadlines(std::uint64_t days);
    asio::awaitable<ToolResult<SavedDraft>> save_draft(DraftRequest request, std::string client);

    // The time limits of the downloads, of the wait for a draft's server copy and of that
    // copy's retries; tests shorten them. The downloads and the copy's wait together stay well
    // under the minute the relay waits for an answer.
    std::chrono::milliseconds read_download_time{25'000};
    std::chrono::milliseconds search_download_time{8'000};
    std::chrono::milliseconds server_copy_wait{15'000};
    std::chrono::milliseconds copy_retry_pause{60'000};

private:
    std::shared_ptr<AppState> state_;
};

// The set of accounts to search, or the sentence for an account assistants can't see.
ToolResult<std::set<std::string>> account_scope(const AppState& state,
                                                const std::optional<std::string>& account_id);

// Recipient entries as contacts; a sentence for the first entry that is not addresses.
std::expected<std::vector<core::Contact>, std::string>
parse_recipients(const std::vector<std::string>& entries);

// Whether a search text uses the folder operator "in:".
bool mentions_in_filter(std::string_view query);

// Checks the arguments, runs the tool and writes its answer text.
asio::awaitable<ToolResult<std::string>> run_tool(std::string_view tool,
                                                  const nlohmann::json& arguments,
                                                  AssistantHost& host, std::string client);

// The answer wrapped in the envelope that marks mail text as data from email.
std::string wrap_untrusted_mail(std::string_view summary, const nlohmann::json& value);
// A conversation as "read_conversation" answers it: the newest 20 messages that are not
// drafts, sharing `max_chars` characters of text newest first.
nlohmann::json conversation_json(const ConversationDigest& digest, std::uint64_t max_chars);
// An instant in the system zone: "2026-03-01T09:05:00+01:00", or "…Z" at offset zero.
std::string time_text(core::Timestamp instant);

// ---- The socket server

// Opens the socket when assistants are on and none is open; closes it when they are off.
void start_assistants_server(AppState& state);
void stop_assistants_server(AppState& state);
std::optional<std::string> assistants_start_problem(const AppState& state);
// Why assistants can't be served now, or none.
std::optional<std::string> assistants_unavailable_reason(const AppState& state);

// One request, as the socket server answers it.
asio::awaitable<std::pair<std::string, bool>>
answer_assistant_request(std::weak_ptr<AppState> weak_state, std::string client, std::string tool,
                         nlohmann::json arguments);

// The assistant's name as it is counted: controls and format characters removed, trimmed,
// at most 40 characters; "An assistant" when nothing is left.
std::string clean_client_name(std::string_view client);

// The program a process runs, read from its "/proc/<pid>/exe" link; none when the link cannot
// be read. When the program's file was replaced while it ran, as an update does, the link
// names the old file with " (deleted)" after it: the path the program was started from is
// then answered, as that is where the program is found now.
std::optional<std::filesystem::path> program_path_from(const std::filesystem::path& link);

// The same-program verdicts of the programs that connected, so that a program is hashed once.
// Any local process can connect, and each rebuilt or copied program is a key of its own: when
// `capacity` verdicts are held, they are all forgotten before the next is kept.
template <typename Key, typename Hash> class PeerVerdicts {
public:
    explicit PeerVerdicts(std::size_t capacity = 64) : capacity_(capacity) {}

    std::optional<bool> find(const Key& key) const
    {
        if (auto known = verdicts_.find(key); known != verdicts_.end())
            return known->second;
        return std::nullopt;
    }
    void remember(Key key, bool verdict)
    {
        if (verdicts_.size() >= capacity_ && !verdicts_.contains(key))
            verdicts_.clear();
        verdicts_.insert_or_assign(std::move(key), verdict);
    }
    std::size_t size() const { return verdicts_.size(); }

private:
    std::size_t capacity_;
    std::unordered_map<Key, bool, Hash> verdicts_;
};

} // namespace wh::api
