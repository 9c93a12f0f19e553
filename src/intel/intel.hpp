#pragma once
// The one shared AI engine object: the AI settings kept in "intelligence.json", the user's
// consent for the cloud, the usage tally, the back-off after cloud failures, and what is learnt
// at run time. One mutex guards the state; it is held only to copy or change fields, never
// across a file write, a key-store call or a model request.

#include "core/test_only.hpp"
#include "intel/ai/answers.hpp"
#include "intel/ai/cloud_client.hpp"
#include "intel/ai/draft_table.hpp"
#include "intel/ai/engine.hpp"
#include "platform/clock.hpp"
#include "platform/time.hpp"
#include "platform/wake_signal.hpp"
#include "store/database.hpp"
#include "store/secrets.hpp"
#include "sync/events.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wh::intel {

using ai::AiUse;
using ai::CloudModel;
using ai::CloudProvider;
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

inline constexpr std::string_view intelligence_file_name = "intelligence.json";
inline constexpr std::string_view default_server_address = "http://127.0.0.1:11434/v1";
inline constexpr std::uint32_t default_daily_limit = 200;

bool is_user_started(AiUse use);
std::optional<AiUse> ai_use_from_name(std::string_view name);
std::optional<CloudProvider> cloud_provider_from_name(std::string_view name);
inline constexpr std::array<AiUse, 9> all_ai_uses = {
    AiUse::summarize, AiUse::draft,     AiUse::rewrite,   AiUse::ask,         AiUse::writeRule,
    AiUse::summaries, AiUse::detection, AiUse::waitingOn, AiUse::morningBrief};

// The local model server.
struct IntelligenceSettings {
    std::string serverAddress{default_server_address};
    std::string model;
    std::string writingInstructions;
    bool engineOff = false;
    bool writesSummaries = true;
    bool suggestsReplies = true;

    bool operator==(const IntelligenceSettings&) const = default;
};

// What the cloud may do. `allowed` holds only uses the user starts, `onItsOwnSince` only
// uses the program runs on its own.
struct CloudSettings {
    std::string model;
    std::string modelOnItsOwn;
    std::vector<CloudModel> models;
    std::set<AiUse> allowed = {AiUse::summarize, AiUse::draft, AiUse::rewrite, AiUse::ask,
                               AiUse::writeRule};
    std::map<AiUse, Instant> onItsOwnSince;
    std::set<AiUse> agreed;
    std::set<std::string> excludedAccounts;
    std::uint32_t dailyLimit = default_daily_limit;
    std::optional<CloudProvider> provider;

    bool operator==(const CloudSettings&) const = default;
};

// Local date key -> "provider.use" -> count; the last seven local days.
using CloudTallyDays = std::map<std::string, std::map<std::string, std::uint32_t>>;

// Everything "intelligence.json" keeps.
struct IntelPrefs {
    IntelligenceSettings ai;
    CloudSettings cloud;
    CloudTallyDays tally;
    bool briefEnabled = false;
    std::uint32_t briefMinute = 480;
    std::optional<std::string> briefPosted;

    bool operator==(const IntelPrefs&) const = default;
};

// The file's settings; a damaged or foreign file gives the defaults of the whole record.
IntelPrefs read_intel_prefs(std::string_view text);
std::string intel_prefs_text(const IntelPrefs& prefs);

// 0 (US style) to 3 (Australian) from a locale name such as "en_AU.UTF-8".
std::uint8_t locale_region_class(std::string_view locale);

// The computer user's full name from /etc/passwd, worked out once per process.
std::optional<std::string> computer_user_full_name();
// The same from a passwd text, for the user named.
std::optional<std::string> full_name_from_passwd(std::string_view passwd, std::string_view user);

// The morning brief of one local day, as "morning-brief.json" keeps it.
struct BriefSummary {
    std::string day; // local date key, "2026-03-01"
    std::vector<ai::BriefLine> lines;
    std::int64_t writtenAt = 0; // ms since 1970
    std::optional<std::string> language;
};

struct IntelState {
    std::optional<Instant> pausedUntil;
    IntelligenceSettings settings;
    CloudSettings cloud;
    std::string language = "en";
    std::optional<std::string> devCloudServer;
    std::optional<std::string> cloudProblem;
    std::optional<std::string> briefPosted;
    std::optional<std::chrono::steady_clock::time_point> lastProbe;
    std::uint32_t briefMinute = 480;
    bool briefEnabled = false;
    CloudTallyDays tally;
    std::uint32_t cloudFailures = 0;
    // Bumped whenever the key is replaced or removed: generations made with an earlier key
    // report nothing.
    std::uint64_t keyGeneration = 0;
    // Cloud generations sent so far, and how many had been sent when the last failure was
    // recorded: only a success sent after it ends the back-off.
    std::uint64_t cloudRequests = 0;
    std::uint64_t requestsAtFailure = 0;
    bool localAnswered = false;
    // The key store holds the password of `settings.serverAddress`, which the file is written
    // without.
    bool serverPasswordKept = false;
    bool hasKey = false;
    bool cloudStopped = false;
    std::uint8_t dateStyle = 0;
    std::optional<BriefSummary> lastBrief;
};

// What making the object needs; the clock and the zone are injectable for tests.
struct IntelParts {
    core::TestOnlySettings testOnly;
    std::optional<std::filesystem::path> dataFolder;
    store::MailStorePtr store;
    std::shared_ptr<store::SecretStore> secrets;
    // Where the key store is asked from a task: its blocking pool. None asks in place.
    platform::Runtime* runtime = nullptr;
    sync::AppEventSender events{sync::make_app_event_channel()};
    ai::TransportPtr transport;
    std::shared_ptr<const platform::Clock> clock = platform::system_clock();
    std::function<platform::TimeZone()> zone = [] { return platform::TimeZone::local(); };
    // Development switches, honoured only as the test-only flags allow.
    std::optional<std::string> devServer;
    std::optional<std::string> devModel;
    std::optional<std::string> devCloudServer;
    // LC_ALL, LC_TIME or LANG, whichever is first set and not empty.
    std::optional<std::string> locale;
};

// The name of the key-store entry that holds a provider's API key.
std::string ai_key_name(CloudProvider provider);
// The key-store entry that holds the password of the model server's address: the settings
// file keeps the address with its user name alone.
inline constexpr std::string_view server_password_key = "ai-server-password";

class Intel final : public ai::CloudUsageHooks, public std::enable_shared_from_this<Intel> {
public:
    // Reads "intelligence.json" and asks the key store whether the provider's key is there.
    static std::shared_ptr<Intel> make(IntelParts parts);

    const core::TestOnlySettings testOnly;
    const std::optional<std::filesystem::path> dataFolder;
    const store::MailStorePtr store;
    const std::shared_ptr<store::SecretStore> secrets;
    platform::Runtime* const runtime;
    const sync::AppEventSender events;
    const ai::TransportPtr transport;
    const std::shared_ptr<const platform::Clock> clock;
    const std::function<platform::TimeZone()> zone;

    // Runs `f` on the state under the lock and returns what it returns.
    template <class F> auto with_state(F&& f)
    {
        std::lock_guard lock(mutex_);
        return f(state_);
    }

    Instant now() const;

    // Writes "intelligence.json" whole from the current state; failures are dropped.
    void save();
    void changed() const;

    std::atomic<std::uint32_t> userRequests{0};
    platform::WakeSignal wake;
    // The streamed drafts the user started.
    ai::DraftTable drafts;

    // Runs the phishing check on a conversation's messages and stores the results; false when
    // nothing could be checked. Set when the object is made with a store; without one a
    // conversation that waits for the check stays away from the cloud.
    std::function<bool(const std::string& thread_id)> check_thread_phishing;

    // The AI worker's model tasks, aborted when the user starts a request: each is given as
    // the call that aborts it (the runtime's abort handle of the task) and, when known, the
    // test that it has ended. Ended tasks are let go as new ones come, so the list stays as
    // short as the work in flight even when the user never starts a request.
    void add_background_task(std::function<void()> abort, std::function<bool()> ended = {});
    // A place in that list taken before the task starts: the task is attached to it once it
    // runs, and an abort that came in between stops it as it is attached.
    class BackgroundSlot {
    public:
        void attach(std::function<void()> abort, std::function<bool()> ended);

    private:
        friend class Intel;
        void abort();
        bool ended();

        std::mutex mutex_;
        bool aborted_ = false;
        std::function<void()> abort_;
        std::function<bool()> ended_;
    };
    std::shared_ptr<BackgroundSlot> reserve_background_task();
    void abort_background_tasks();
    std::size_t background_task_count();

    // CloudUsageHooks.
    ai::CloudRequestMark record_cloud_use(std::uint64_t key, std::optional<AiUse> use,
                                          CloudProvider provider) override;
    void record_cloud_success(const ai::CloudRequestMark& request) override;
    void record_cloud_failure(const ai::AiError& error,
                              const ai::CloudRequestMark& request) override;
    // The same for a generation with the current key, sent now.
    void record_cloud_use(AiUse use, CloudProvider provider);
    void record_cloud_success();
    void record_cloud_failure(const ai::AiError& error);
    ai::CloudRequestMark current_cloud_request();

private:
    explicit Intel(IntelParts&& parts);

    std::mutex mutex_;
    IntelState state_;
    // Serialises writes of the file; the snapshot is taken inside it so the newest state is
    // always the last one written.
    std::mutex save_mutex_;
    struct BackgroundTask {
        std::function<void()> abort;
        std::function<bool()> ended;
    };
    std::mutex tasks_mutex_;
    std::vector<BackgroundTask> background_;
};

using IntelPtr = std::shared_ptr<Intel>;

// ---- The cloud use policy.

bool cloud_use_permitted_by_settings(const CloudSettings& cloud, AiUse use,
                                     const std::optional<std::string>& account,
                                     const std::optional<Instant>& message_time);
bool cloud_use_allowed(Intel& intel, AiUse use, const std::optional<std::string>& account = {},
                       const std::optional<Instant>& message_time = {});
bool local_server_available(Intel& intel);
bool ai_available_for_use(Intel& intel, AiUse use);
bool background_ai_allowed(Intel& intel, AiUse use);
// The pause after the n-th failure in a row (n counted with this one); none for a refused key.
std::optional<std::chrono::nanoseconds> cloud_failure_delay(const ai::CloudFailure& failure,
                                                            std::uint32_t n);
std::uint64_t add_matching_tally_count(const std::vector<AiUse>& uses,
                                       const std::optional<CloudProvider>& provider,
                                       std::uint64_t sum, std::string_view key,
                                       std::uint32_t count);
std::vector<AiUse> user_started_uses(const std::vector<AiUse>& uses);
std::vector<AiUse> on_its_own_uses(const std::vector<AiUse>& uses);
std::vector<std::string> accounts_open_to_cloud(const std::set<std::string>& accounts,
                                                const CloudSettings& cloud);

// ---- The engine for a use.

std::string default_cloud_model(CloudProvider provider, bool user_started);
std::string cloud_model_for_use(const CloudSettings& cloud, AiUse use);
ai::CloudApi cloud_api_config(Intel& intel, CloudProvider provider, std::string key);
ai::WritingContext writing_context(Intel& intel);
std::optional<ai::AiEngine> local_server_engine(Intel& intel);
// Asks the key store for the cloud key, so it is called off the task threads.
std::optional<ai::AiEngine> cloud_engine_for_use(Intel& intel, AiUse use,
                                                 const std::optional<std::string>& account = {},
                                                 const std::optional<Instant>& message_time = {});
// The same from a task: a locked keyring waiting for the user holds no task thread.
asio::awaitable<std::optional<ai::AiEngine>>
cloud_engine_for_use_off_task(IntelPtr intel, AiUse use, std::optional<std::string> account = {},
                              std::optional<Instant> message_time = {});

enum class ThreadCloudVerdict : std::uint8_t { clear, blocked, needsCheck };
std::map<std::string, ThreadCloudVerdict>
thread_cloud_verdicts(Intel& intel, const std::vector<std::string>& thread_ids);
// A cloud engine only for a conversation that may go to the cloud; a local engine unchanged.
std::optional<ai::AiEngine> engine_for_thread(Intel& intel, ai::AiEngine engine,
                                              const std::string& thread_id);

void begin_user_generation(Intel& intel);
void end_user_generation(Intel& intel);

// A running user-started generation: counted from construction, ended exactly once when the
// last owner goes away (a moved-from mark ends nothing), also when its task is aborted. While
// any runs, the AI worker starts no model work of its own.
class UserGeneration {
public:
    explicit UserGeneration(IntelPtr intel) : intel_(std::move(intel))
    {
        begin_user_generation(*intel_);
    }
    UserGeneration(UserGeneration&& other) noexcept : intel_(std::move(other.intel_)) {}
    UserGeneration& operator=(UserGeneration&&) = delete;
    UserGeneration(const UserGeneration&) = delete;
    UserGeneration& operator=(const UserGeneration&) = delete;
    ~UserGeneration()
    {
        if (intel_)
            end_user_generation(*intel_);
    }

private:
    IntelPtr intel_;
};

} // namespace wh::intel
