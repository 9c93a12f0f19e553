#pragma once
// Building the application state at start-up: the private data folder, the mail database
// (set aside and started afresh when SQLite reports it damaged, with the user's own rows
// copied over), the key store, the sync engine, the event channel and the settings files.

#include "api/state/app_state.hpp"
#include "core/test_only.hpp"
#include "imap/session.hpp"
#include "platform/runtime.hpp"
#include "store/database.hpp"
#include "sync/api_error.hpp"
#include "sync/worker_state.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace wh::api {

struct AppStateInputs {
    core::TestOnlySettings test_mode;
    // None only for a store that lives in memory (tests).
    std::optional<std::filesystem::path> data_folder;
    std::filesystem::path download_folder;
    std::shared_ptr<const imap::MailServerConnector> connector;
    sync::SyncSettings sync_settings;
    // Runs the engine's workers; must outlive the state.
    platform::Runtime* runtime = nullptr;
};

// Runs once, on the main thread, during the shell's setup step; touches no network. A failure
// is the sentence that ends start-up.
std::expected<std::shared_ptr<AppState>, sync::ApiError> build_app_state(AppStateInputs inputs);

// Takes the name a damaged mail database was set aside under at start-up, once; the
// interface tells the user in its own language.
std::optional<std::string> take_startup_notice(AppState& state);

// ---- The recovery of a database SQLite refuses as damaged.

// A free name in `folder` for the set-aside file: "mail-unopened-{stamp}.sqlite", else
// "mail-unopened-{stamp}-{n}.sqlite" for n = 2, 3, ...; a name counts as taken when it or the
// name followed by "-wal" exists.
std::filesystem::path set_aside_database_path(const std::filesystem::path& folder,
                                              const std::string& stamp);

struct DatabaseRecovery {
    store::MailStorePtr store;
    std::filesystem::path set_aside; // where the damaged mail.sqlite went
};

// Moves mail.sqlite (and its "-wal" and "-shm" files) aside under the name for the local time
// `now_ms`, creates a fresh database and copies the user's own rows out of the old file.
std::expected<DatabaseRecovery, sync::ApiError>
recover_damaged_database(const std::filesystem::path& folder, std::int64_t now_ms);

// True for SQLite's "database disk image is malformed" and "file is not a database".
bool is_damaged_database(const store::StoreError& error);

// The sign-in service and servers of Microsoft accounts.
MicrosoftConfig default_microsoft_config();

// Resolves host names with the system's resolver.
platform::HttpResolver system_address_resolver();

} // namespace wh::api
