#pragma once
// The start-up services: once the main window exists, one task brings the backend to life in a
// fixed order (development test accounts, every stored account with its credential, the
// background loops, the waiting-on days, the assistants) and then becomes the event pump.
//
// The application state grows with the mail services; until its fields exist, what this task
// needs is handed to it here, and setup fills these inputs from the state.

#include "api/state/app_state.hpp"
#include "app/framework/application.hpp"
#include "app/services/event_pump.hpp"
#include "core/test_only.hpp"
#include "imap/session.hpp"
#include "platform/runtime.hpp"
#include "store/accounts.hpp"
#include "store/database.hpp"
#include "store/secrets.hpp"
#include "sync/engine.hpp"
#include "sync/events.hpp"

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wh::app::services {

// Spawns one background loop on the runtime. Empty while that loop does not exist yet.
using LoopStarter = std::function<void()>;

// One flag per background loop; a loop starts only when its flag was clear, so each runs at
// most once per process. Held by the application state.
// The process-wide flags come from process_loop_flags().
struct LoopFlags {
    std::atomic<bool> outbox{false};
    std::atomic<bool> detection{false};
    std::atomic<bool> reply_reminders{false};
    std::atomic<bool> reply_classifier{false};
    std::atomic<bool> ai_worker{false};
};

std::shared_ptr<LoopFlags> process_loop_flags();

// The starters of the background loops of later areas.
struct BackgroundLoops {
    LoopStarter outbox;           // the outbox's sending loop
    LoopStarter detection;        // detection maintenance
    LoopStarter reply_reminders;  // reminders for sent mail without a reply
    LoopStarter reply_classifier; // the classifier of expected replies
    // The AI worker; answers false when no AI engine can be made (then it is not started).
    std::function<bool()> ai_worker;
};

// The token source of a Microsoft account (shared by later sign-ins of the same account), or
// null when this copy has no Microsoft sign-in.
using MicrosoftTokens =
    std::function<std::shared_ptr<imap::TokenSource>(const store::StoredAccount& account)>;

inline constexpr std::string_view microsoft_unavailable_sentence =
    "Signing in with Microsoft isn't available in this copy of WrenHollow yet.";
// Followed by the key store's own words.
inline constexpr std::string_view key_store_unread_prefix =
    "The system's password store couldn't be read, so this account can't sign in. Unlock it "
    "and open WrenHollow again. It said: ";
inline constexpr std::string_view dev_account_refused_sentence =
    "--dev-imap-account works only in a test build in test-only mode.";
inline constexpr std::string_view not_ready_sentence = "This part of WrenHollow isn't ready yet.";
// The password Dovecot's development user has; only local test servers ever see it.
inline constexpr std::string_view dev_test_password = "wrenpass";

struct StartupInputs {
    core::TestOnlySettings test_mode;
    // Addresses of the development test accounts; empty in ordinary use.
    std::vector<std::string> dev_accounts;
    std::uint16_t dev_imap_port = 3143;
    std::uint16_t dev_smtp_port = 3025;
    // Every argument of the program (its own path first).
    std::vector<std::string> arguments;

    // Null while the mail database is not ready.
    store::MailStorePtr store;
    std::shared_ptr<sync::SyncEngine> engine;
    std::shared_ptr<store::SecretStore> secrets;
    MicrosoftTokens microsoft_tokens;
    sync::AppEventSender events{sync::app_event_capacity};
    std::shared_ptr<const platform::Clock> clock = platform::system_clock();

    std::shared_ptr<LoopFlags> flags = process_loop_flags();
    BackgroundLoops loops;
    // Switches the assistants on (development switch "--dev-assistants") and opens their
    // socket when they are on; empty while the assistants do not exist yet.
    std::function<void(bool switch_on)> start_assistants;

    PumpHooks pump;
    // Runs the pump as a task of its own from the first moment, so that events are forwarded
    // while the start's steps wait; without it the task becomes the pump after them.
    platform::Runtime* runtime = nullptr;
    // One sentence per line on standard error.
    std::function<void(std::string_view line)> print_error;
};

// Copies of the desktop settings and the shell's texts, each taken under its own mutex.
api::DesktopSettings desktop_settings_snapshot(const api::AppState& state);
ShellLabels shell_labels_snapshot(const api::AppState& state);

// What the application state gives the start-up services: its store, engine, secrets and
// event channel, and an event pump that forwards to `app`, wakes the unread count and posts
// notifications whose clicks call `show_main_window` (which must only post to the main
// thread). Setup adds the development values and the starters of the loops that exist.
StartupInputs startup_inputs_from_state(const framework::AppHandle& app,
                                        std::shared_ptr<api::AppState> state,
                                        std::shared_ptr<platform::WakeSignal> unread_wake,
                                        notify::ShowMainWindow show_main_window);

// The task body: spawned once, never awaited; ends when the event channel closes.
asio::awaitable<void> run_startup_services(StartupInputs inputs);

// Spawns run_startup_services on the runtime and lets it run.
void start_startup_services(platform::Runtime& runtime, StartupInputs inputs);

// The waiting-on days of "hygiene.json", clamped to 1..14; none when the file is missing,
// unreadable or malformed, or the key is absent or null.
std::optional<std::int64_t> read_waiting_on_days(const std::filesystem::path& file);
// "hygiene.json" beside the mail database; none for an in-memory database.
std::optional<std::filesystem::path> hygiene_file_path(const store::MailStore& store);

// The steps, each callable alone.
void start_dev_test_accounts(const StartupInputs& inputs);
// False when the accounts could not be read (then the loops are not started).
bool start_stored_accounts(const StartupInputs& inputs);
void start_outbox_loop(const StartupInputs& inputs);
void start_detection_task(const StartupInputs& inputs);
void start_reply_reminder_loop(const StartupInputs& inputs);
void apply_waiting_on_days(const StartupInputs& inputs);
void start_reply_classifier(const StartupInputs& inputs);
void start_ai_worker(const StartupInputs& inputs);
void start_assistants(const StartupInputs& inputs);

} // namespace wh::app::services
