#pragma once
// The application state: built once at start-up and shared by every command body, background
// task and the shell. Each value that can change has its own mutex, held only while the value
// is copied out or replaced (a settings value also while its file is written).

#include "api/state/settings_slot.hpp"
#include "api/state/shell_labels.hpp"
#include "core/records.hpp"
#include "core/test_only.hpp"
#include "imap/session.hpp"
#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "store/database.hpp"
#include "store/secrets.hpp"
#include "sync/engine.hpp"
#include "sync/events.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wh::intel {
class Intel;
namespace ai {
class HttpTransport;
}
} // namespace wh::intel

namespace wh::sync {
struct Outbox;
}

namespace wh::api {

class PendingMicrosoftSignIn;
class MicrosoftTokenSource;

// The shell's desktop services (api/state/desktop_host.hpp), installed after the state is built.
class DesktopHost;

// The assistants' socket server, request window and screening verdicts (api/assistants).
struct AssistantsRuntime;
std::shared_ptr<AssistantsRuntime> make_assistants_runtime();

// Where Microsoft accounts sign in and which servers they use.
struct MicrosoftConfig {
    std::optional<std::string> client_id;
    std::string authority; // base address of the sign-in service's endpoints
    core::ServerEndpoint imap;
    core::ServerEndpoint smtp;

    bool operator==(const MicrosoftConfig&) const = default;
};

// The store and everything that reaches mail through it.
struct MailServices {
    sync::SyncSettings sync_settings;
    // The beginning of the addresses through which rendered bodies load remote pictures.
    std::string picture_proxy_prefix;
    store::MailStorePtr store;
    std::shared_ptr<sync::SyncEngine> engine;
    std::shared_ptr<store::SecretStore> secrets;
    std::shared_ptr<const imap::MailServerConnector> connector;
    // Sends what the outbox holds: the engine, the SMTP sender and the loop's wake signal.
    std::shared_ptr<sync::Outbox> outbox;
};

// The desktop's file actions for attachments, installed by the shell; each may be absent.
struct AttachmentActions {
    // Asks where to save, suggesting the name: the chosen path, none when the user cancels,
    // or the failure's text.
    std::function<std::expected<std::optional<std::filesystem::path>, std::string>(std::string)>
        save_dialog;
    // Opens a file with the desktop's default application.
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> open_file;
    // Shows a file in the desktop's file manager.
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> reveal_file;
};

// One shared file: where its copy lies, its name and MIME type.
struct SharedFile {
    std::string path;
    std::string name;
    std::string mimeType;
};

// Content shared into the program from another one, waiting for a composer to take it.
struct SharedContent {
    std::string subject;
    std::string text;
    std::vector<SharedFile> files;
};

// One picture-loading session handed to a rendered body.
struct PictureSession {
    // When the token was handed out, on the monotonic clock (a change of the wall clock must
    // neither end a token early nor keep it alive).
    std::chrono::steady_clock::time_point issued{};
    std::uint32_t pictures = 0;
    std::uint64_t bytes = 0;
    // How many messages' picture budgets the token carries (a printed conversation's token
    // carries one for each message whose pictures load).
    std::uint32_t budgets = 1;
};

// Development values the AI engine reads when it is made.
struct AiDevOverrides {
    std::optional<std::string> local_server;
    std::optional<std::string> model;
    std::optional<std::string> cloud_server;
};

struct AppState {
    // How this copy runs: test-only mode, its throw-away folder, development switches.
    core::TestOnlySettings test_mode;

    // ---- Fixed once the shell's setup step is over.

    // None only for a store that lives in memory.
    std::optional<std::filesystem::path> data_folder;
    // The shell may point the authority elsewhere in a development run, during setup.
    MicrosoftConfig microsoft;
    // Empty only in a state built by hand; commands then answer that this part isn't ready.
    std::shared_ptr<const MailServices> mail;
    sync::AppEventSender events{sync::make_app_event_channel()};
    // Set once the page has said that its event listener is in place ("app.listening"):
    // events sent before that reach nobody on the page.
    std::atomic<bool> page_listening{false};
    // Where saved attachments go.
    std::filesystem::path download_folder;
    // Resolves host names for the program's HTTP requests.
    platform::HttpResolver address_resolver;

    // ---- Behind their own mutexes.

    mutable std::mutex labels_mutex;
    ShellLabels labels = default_shell_labels();

    mutable std::mutex clock_mutex;
    std::shared_ptr<const platform::Clock> clock = platform::system_clock();

    SettingsSlot<ComposePrefs> compose;
    // Shared so that the shell can hold the desktop settings on their own.
    std::shared_ptr<SettingsSlot<DesktopState>> desktop =
        std::make_shared<SettingsSlot<DesktopState>>();
    SettingsSlot<AssistantsState> assistants;
    SettingsSlot<RemoteImagesPrefs> reader;
    SettingsSlot<PrivacyTally> privacy;

    mutable std::mutex picture_sessions_mutex;
    std::map<std::string, PictureSession> picture_sessions;

    // Values the interface asks for once at launch (a mailto: link from the command line, a
    // shared file, a conversation to open). Taken in this order when more than one is needed.
    mutable std::mutex launch_mailto_mutex;
    std::optional<std::string> launch_mailto;
    mutable std::mutex launch_share_mutex;
    std::optional<std::string> launch_share;
    mutable std::mutex launch_thread_mutex;
    std::optional<std::string> launch_thread;

    // Content shared into the program, by share id; "compose.start" takes an entry out (so a
    // share id serves once). Its files are copies in the share staging folder.
    mutable std::mutex shared_content_mutex;
    std::map<std::string, SharedContent> shared_content;
    // How model requests travel; made with the state (a test may put its own here).
    std::shared_ptr<intel::ai::HttpTransport> ai_transport;

    // Filled on first use by the AI engine.
    mutable std::mutex intel_mutex;
    std::shared_ptr<intel::Intel> intel;
    mutable std::mutex ai_overrides_mutex;
    AiDevOverrides ai_overrides;

    // The self-updater's last state (none until the first change), and whether an update pass
    // runs now: a second pass never waits for the first, it answers the current state.
    mutable std::mutex update_status_mutex;
    std::optional<sync::UpdateStatus> update_status;
    std::atomic<bool> update_pass_running{false};

    // Installed by the shell after construction.
    mutable std::mutex desktop_host_mutex;
    std::shared_ptr<DesktopHost> desktop_host;
    // Opens an address with the desktop's default opener (only links that pass the link check).
    mutable std::mutex link_opener_mutex;
    std::function<void(std::string)> link_opener;
    // Hands a file of ours (a calendar file) to the desktop's opener, as an argument vector
    // that is never read by a shell.
    mutable std::mutex file_opener_mutex;
    // False when the opening program could not be started.
    std::function<bool(std::vector<std::string>)> file_opener;
    mutable std::mutex attachment_actions_mutex;
    AttachmentActions attachment_actions;

    // Microsoft sign-in: the interactive sign-in that waits for its answer, the counter of
    // sign-ins, and each Microsoft account's token source.
    mutable std::mutex microsoft_sign_in_mutex;
    std::shared_ptr<PendingMicrosoftSignIn> microsoft_sign_in;
    std::atomic<std::uint64_t> microsoft_sign_in_counter{0};
    mutable std::mutex microsoft_tokens_mutex;
    std::map<std::string, std::shared_ptr<MicrosoftTokenSource>> microsoft_tokens;

    // What start-up has to tell the user once: the file name a damaged mail database was set
    // aside under, until the first "app.info" takes it.
    mutable std::mutex startup_notice_mutex;
    std::optional<std::string> startup_notice;

    // Each of its values has its own mutex.
    std::shared_ptr<AssistantsRuntime> assistants_runtime = make_assistants_runtime();
};

} // namespace wh::api
