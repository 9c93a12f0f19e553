#include "api/state/build_app_state.hpp"

#include "api/assistants/assistants.hpp"
#include "api/state/command_helpers.hpp"
#include "core/guarded_http.hpp"
#include "intel/ai/transport.hpp"
#include "platform/time.hpp"
#include "smtp/message.hpp"
#include "smtp/sender.hpp"
#include "sync/engine_events.hpp"
#include "sync/outbox.hpp"
#include "sync/outbox_loop.hpp"
#include "sync/sync_store.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <fmt/format.h>
#include <netdb.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <system_error>
#include <utility>

namespace wh::api {

namespace fs = std::filesystem;

namespace {

// The build's Microsoft application identifier; empty in builds without one.
#ifdef WH_MICROSOFT_CLIENT_ID
constexpr std::string_view built_client_id = WH_MICROSOFT_CLIENT_ID;
#else
constexpr std::string_view built_client_id = "";
#endif

// What rendered message bodies put before a remote picture's address.
constexpr std::string_view picture_proxy_prefix = "wh-img://localhost/?u=";

sync::ApiError database_error(const std::string& text)
{
    return sync::ApiError(std::string(database_read_prefix) + text);
}

bool exists_at(const fs::path& path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

asio::awaitable<void> load_zone_database(platform::Runtime& runtime)
{
    (void)co_await runtime.run_blocking([] {
        (void)platform::TimeZone::local();
        return true;
    });
}

} // namespace

bool is_damaged_database(const store::StoreError& error)
{
    const int code = error.sqlite_primary_code();
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

fs::path set_aside_database_path(const fs::path& folder, const std::string& stamp)
{
    auto free = [&](const fs::path& candidate) {
        return !exists_at(candidate) && !exists_at(candidate.string() + "-wal");
    };
    fs::path candidate = folder / fmt::format("mail-unopened-{}.sqlite", stamp);
    for (unsigned n = 2; !free(candidate); ++n)
        candidate = folder / fmt::format("mail-unopened-{}-{}.sqlite", stamp, n);
    return candidate;
}

std::expected<DatabaseRecovery, sync::ApiError> recover_damaged_database(const fs::path& folder,
                                                                         std::int64_t now_ms)
{
    const std::string stamp = platform::TimeZone::local().format(now_ms, "%Y%m%dT%H%M%S");
    const fs::path set_aside = set_aside_database_path(folder, stamp);
    const fs::path database = folder / store::database_file_name;
    constexpr std::array<const char*, 3> suffixes = {"", "-wal", "-shm"};
    std::array<bool, 3> moved{};
    for (std::size_t i = 0; i < suffixes.size(); ++i) {
        const fs::path from = database.string() + suffixes[i];
        if (!exists_at(from))
            continue;
        std::error_code error;
        fs::rename(from, set_aside.string() + suffixes[i], error);
        if (error)
            return std::unexpected(
                database_error("A file beside the mail database failed: " + error.message()));
        moved[i] = true;
    }
    auto fresh = store::open_mail_store(folder);
    if (!fresh) {
        // Left in place, the half-made file would open at the next start as an empty database
        // and the user's accounts and drafts would never be copied out of the old one. The old
        // files go back instead, so the next start sets them aside again. What the failed open
        // made holds nothing: it fails before the schema is committed. The database file goes
        // back first, since a log put back beside the fresh file would be replayed into it.
        for (std::size_t i = 0; i < suffixes.size(); ++i) {
            const fs::path there = database.string() + suffixes[i];
            std::error_code error;
            if (moved[i])
                fs::rename(set_aside.string() + suffixes[i], there, error);
            else
                fs::remove(there, error);
            if (error)
                break;
        }
        return std::unexpected(database_read_error(fresh.error()));
    }
    // A set-aside file that cannot even be opened read-only leaves the fresh store empty.
    (void)store::salvage_rows(**fresh, set_aside);
    return DatabaseRecovery{std::move(*fresh), set_aside};
}

MicrosoftConfig default_microsoft_config()
{
    MicrosoftConfig config;
    if (auto id = core::trim_white_space(built_client_id); !id.empty())
        config.client_id = std::string(id);
    config.authority = "https://login.microsoftonline.com/common/oauth2/v2.0";
    config.imap =
        core::new_server_endpoint("outlook.office365.com", 993, core::ConnectionSecurity::tls);
    config.smtp =
        core::new_server_endpoint("smtp.office365.com", 587, core::ConnectionSecurity::startTls);
    return config;
}

platform::HttpResolver system_address_resolver()
{
    return core::system_resolver();
}

std::optional<std::string> take_startup_notice(AppState& state)
{
    std::lock_guard lock(state.startup_notice_mutex);
    return std::exchange(state.startup_notice, std::nullopt);
}

std::expected<std::shared_ptr<AppState>, sync::ApiError> build_app_state(AppStateInputs inputs)
{
    if (!inputs.runtime)
        return std::unexpected(sync::ApiError("WrenHollow couldn't start its background tasks."));
    auto state = std::make_shared<AppState>();
    state->test_mode = inputs.test_mode;
    state->data_folder = inputs.data_folder;

    // The mail database.
    store::MailStorePtr mail_store;
    if (!inputs.data_folder) {
        auto opened = store::MailStore::open_in_memory();
        if (!opened)
            return std::unexpected(database_read_error(opened.error()));
        mail_store = std::move(*opened);
    } else {
        if (auto made = core::ensure_private_dir(*inputs.data_folder); !made)
            return std::unexpected(sync::ApiError(made.error().message));
        auto opened = store::open_mail_store(*inputs.data_folder);
        if (opened) {
            mail_store = std::move(*opened);
        } else if (is_damaged_database(opened.error())) {
            auto recovered = recover_damaged_database(*inputs.data_folder, state->clock->now_ms());
            if (!recovered)
                return std::unexpected(std::move(recovered.error()));
            mail_store = std::move(recovered->store);
            state->startup_notice = recovered->set_aside.filename().string();
        } else {
            return std::unexpected(database_read_error(opened.error()));
        }
    }

    // The key store, the engine and its store interfaces.
    auto services = std::make_shared<MailServices>();
    services->sync_settings = inputs.sync_settings;
    services->picture_proxy_prefix = std::string(picture_proxy_prefix);
    services->store = mail_store;
    services->secrets = store::new_secret_store(inputs.test_mode.test_only);
    services->connector =
        inputs.connector ? inputs.connector : std::make_shared<imap::MailServerConnector>();
    services->engine = std::make_shared<sync::SyncEngine>(
        *inputs.runtime, inputs.sync_settings,
        std::make_shared<sync::SqliteSyncStore>(mail_store, state->clock), services->connector,
        sync::on_event_callback(state->events), sync::make_outbox_store(mail_store),
        sync::BuildOutgoingMessage(smtp::build_outgoing_message_text), state->clock);
    // The outbox's sending loop is started with the other background loops; commands that
    // queue, undo or retry a send wake it.
    services->outbox = std::make_shared<sync::Outbox>();
    services->outbox->engine = services->engine;
    services->outbox->sender = std::make_shared<smtp::SmtpSender>(
        inputs.test_mode.test_only, inputs.test_mode.allow_emulator_host, std::nullopt,
        services->secrets, inputs.runtime);
    services->outbox->clock = state->clock;
    services->outbox->claim_token = sync::new_claim_token();
    sync::wake_outbox_when_accounts_ready(*services->outbox);
    state->mail = std::move(services);

    state->download_folder = inputs.test_mode.test_only
                                 ? inputs.test_mode.throwaway_directory / "Downloads"
                                 : inputs.download_folder;
    state->address_resolver = system_address_resolver();
    state->ai_transport = std::make_shared<intel::ai::HttpTransport>(*inputs.runtime);

    // The settings files; none is created here.
    const auto& folder = inputs.data_folder;
    state->compose.load(settings_file_path(folder, compose_file_name));
    state->desktop->load(settings_file_path(folder, desktop_file_name));
    state->assistants.load(settings_file_path(folder, assistants_file_name));
    state->reader.load(settings_file_path(folder, reader_file_name));
    state->privacy.load(settings_file_path(folder, privacy_file_name));

    state->microsoft = default_microsoft_config();
    set_assistants_self(state);

    // The zone database is read whole the first time a local time is needed, a walk through
    // several hundred files; reading it now keeps that off the first message opened.
    inputs.runtime->detach(load_zone_database(*inputs.runtime));
    return state;
}

} // namespace wh::api
