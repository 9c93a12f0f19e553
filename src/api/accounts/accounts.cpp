// The account commands: list, presets, add, sign in again, settings, update and remove.

#include "api/accounts/accounts.hpp"

#include "api/commands/run.hpp"
#include "api/microsoft/tokens.hpp"
#include "api/state/command_helpers.hpp"
#include "core/test_only.hpp"
#include "core/unicode.hpp"
#include "platform/uuid.hpp"
#include "smtp/reply.hpp"
#include "smtp/sender.hpp"
#include "store/accounts.hpp"
#include "store/bodies.hpp"
#include "store/detections.hpp"
#include "sync/worker_state.hpp"

#include <chrono>
#include <mutex>

namespace wh::api {

namespace {

using sync::ApiError;
using Services = std::shared_ptr<const MailServices>;

ApiError failure(std::string_view sentence)
{
    return ApiError(std::string(sentence));
}

std::string trimmed(std::string_view text)
{
    return std::string(core::trim_white_space(text));
}

bool has_white_space(std::string_view text)
{
    for (std::size_t pos = 0; pos < text.size();) {
        const auto decoded = core::unicode::decode_at(text, pos);
        if (core::is_white_space(decoded.cp))
            return true;
        pos += decoded.len;
    }
    return false;
}

// The first `count` characters (not bytes) of the text.
std::string first_characters(std::string_view text, std::size_t count)
{
    std::size_t pos = 0;
    for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken)
        pos += core::unicode::decode_at(text, pos).len;
    return std::string(text.substr(0, pos));
}

std::optional<sync::AccountSyncState> state_of(const MailServices& mail, const std::string& id)
{
    if (!mail.engine)
        return std::nullopt;
    auto states = mail.engine->account_sync_states();
    if (auto found = states.find(id); found != states.end())
        return found->second;
    return std::nullopt;
}

std::expected<void, ApiError> host_allowed(const AppState& state, std::string_view host)
{
    auto allowed = core::check_test_server_host(state.test_mode.test_only,
                                                state.test_mode.allow_emulator_host, host);
    if (!allowed)
        return std::unexpected(ApiError(std::move(allowed.error().message)));
    return {};
}

// A server the user gave, checked as `validate_server_endpoint` does and against the
// test-only guard.
std::expected<core::ServerEndpoint, ApiError>
allowed_server_endpoint(const AppState& state, const core::ServerEndpoint& given)
{
    auto endpoint = validate_server_endpoint(given);
    if (!endpoint)
        return endpoint;
    if (auto allowed = host_allowed(state, endpoint->host); !allowed)
        return std::unexpected(std::move(allowed.error()));
    return endpoint;
}

// Connects and signs in to the incoming server with the password, then logs out. The failure
// is the IMAP error's own text.
asio::awaitable<std::expected<void, std::string>>
test_incoming(const MailServices& mail, const store::StoredAccount& account, std::string password)
{
    if (!mail.connector)
        co_return std::unexpected(std::string(not_ready_sentence));
    auto server = mail.connector->open_mail_server(sync::imap_account_of(account),
                                                   imap::Credential::password(std::move(password)));
    auto connected = co_await server->ensure_connected();
    co_await server->logout();
    if (!connected)
        co_return std::unexpected(imap::fmt_imap_error(connected.error()));
    co_return std::expected<void, std::string>{};
}

// The sign-in steps of a send with the new values, as the outbox would run them.
asio::awaitable<std::expected<void, std::string>>
test_outgoing(const AppState& state, const store::StoredAccount& account, std::string password)
{
    smtp::SmtpClient client{
        .endpoint = account.configuration.smtp,
        .user_name = account.configuration.username,
        .credential = imap::Credential::password(std::move(password)),
        .test_only = state.test_mode.test_only,
        .allow_emulator_host = state.test_mode.allow_emulator_host,
        .timeouts = {},
        .provider = account.configuration.provider,
    };
    auto checked = co_await smtp::smtp_sign_in_check(client);
    if (!checked)
        co_return std::unexpected(std::move(checked.error().message));
    co_return std::expected<void, std::string>{};
}

std::int64_t now_ms(const AppState& state)
{
    std::shared_ptr<const platform::Clock> clock;
    {
        std::lock_guard lock(state.clock_mutex);
        clock = state.clock;
    }
    return clock->now_ms();
}

// The mail services and the stored row of the account a command names.
struct ReadyAccount {
    Services mail;
    store::StoredAccount account;
};

std::expected<ReadyAccount, ApiError> ready_account(const AppState& state, std::string_view id)
{
    auto ready = ready_mail_services(state);
    if (!ready)
        return std::unexpected(std::move(ready.error()));
    auto account = stored_account(**ready, id);
    if (!account)
        return std::unexpected(std::move(account.error()));
    return ReadyAccount{std::move(*ready), std::move(*account)};
}

// After a worker start that followed a wait: whether the account was removed meanwhile, in which
// case the worker is stopped again. The removal stops the worker once more after taking the
// row, so a start that it missed is caught here.
asio::awaitable<bool> removed_meanwhile(const MailServices& mail, const std::string& id)
{
    auto row = store::get_account(*mail.store, id);
    if (!row || *row)
        co_return false;
    if (mail.engine)
        co_await mail.engine->stop_account(id);
    co_return true;
}

struct RemovedRows {
    std::vector<std::string> saved_paths;
    std::vector<std::string> identity_ids;
    // Messages of the account that were waiting in the Outbox.
    std::int64_t outbox_messages = 0;
};

} // namespace

views::AccountView to_view(const store::StoredAccount& account,
                           std::optional<sync::AccountSyncState> state)
{
    auto summary = account_view(account, std::move(state));
    return views::AccountView{
        .id = std::move(summary.id),
        .name = std::move(summary.name),
        .address = std::move(summary.address),
        .provider = summary.provider,
        .color = std::move(summary.color),
        .state = std::move(summary.state),
    };
}

std::expected<store::StoredAccount, ApiError> stored_account(const MailServices& mail,
                                                             std::string_view id)
{
    auto row = store::get_account(*mail.store, id);
    if (!row)
        return std::unexpected(database_read_error(row.error()));
    if (!*row)
        return std::unexpected(failure(account_gone_sentence));
    return std::move(**row);
}

std::expected<core::ServerEndpoint, ApiError>
validate_server_endpoint(const core::ServerEndpoint& given)
{
    const auto host = trimmed(given.host);
    // "[]" is as empty as "": the brackets of an address literal come off before it is looked up.
    if (host.empty() || host == "[]" || has_white_space(host))
        return std::unexpected(failure(server_name_sentence));
    if (given.port == 0)
        return std::unexpected(failure(server_port_sentence));
    return core::new_server_endpoint(host, given.port, given.security);
}

namespace {

platform::Runtime* runtime_of(const MailServices& mail)
{
    return mail.engine ? &mail.engine->runtime() : nullptr;
}

} // namespace

asio::awaitable<std::expected<void, store::SecretStoreError>>
key_store_set(const MailServices& mail, std::string key, std::string value)
{
    return store::set_secret_off_task(runtime_of(mail), mail.secrets, std::move(key),
                                      std::move(value));
}

asio::awaitable<std::expected<std::optional<std::string>, store::SecretStoreError>>
key_store_get(const MailServices& mail, std::string key)
{
    return store::get_secret_off_task(runtime_of(mail), mail.secrets, std::move(key));
}

asio::awaitable<std::expected<void, store::SecretStoreError>>
key_store_delete(const MailServices& mail, std::string key)
{
    return store::delete_secret_off_task(runtime_of(mail), mail.secrets, std::move(key));
}

asio::awaitable<void> start_accounts_held_back_by_the_key_store(const MailServices& mail,
                                                                std::optional<std::string> id)
{
    if (!mail.engine || !mail.store)
        co_return;
    const auto states = mail.engine->account_sync_states();
    // Counted before the rows are read: an update or sign-in that restarts an account while its
    // password is asked for below starts it with its own details, not these.
    const auto stops = mail.engine->stop_counts();
    auto accounts = store::all_accounts(*mail.store);
    if (!accounts)
        co_return;
    for (const auto& account : *accounts) {
        if ((id && account.id != *id) ||
            account.configuration.auth != store::AuthMethod::password ||
            mail.engine->account_handle(account.id))
            continue;
        // Only an account whose start failed: one that needs its password typed stays so.
        const auto found = states.find(account.id);
        if (found == states.end() || found->second.kind != sync::AccountSyncState::Kind::failed)
            continue;
        auto secret = co_await key_store_get(mail, account.id);
        if (secret && *secret)
            mail.engine->start_account(account, imap::Credential::password(std::move(**secret)),
                                       sync::SyncEngine::stops_of(stops, account.id));
    }
}

sync::ApiError secret_kept_error(const store::SecretStoreError& kept)
{
    return failure("The account is removed, but the system's password store wouldn't delete its "
                   "password, so it's still stored there. Delete the WrenHollow entries in the "
                   "password store yourself. It said: " +
                   kept.description);
}

sync::ApiError unadded_secret_kept_error(const store::SecretStoreError& kept)
{
    return failure("The account wasn't added, and the system's password store wouldn't delete the "
                   "password it was given for it, so it's still stored there. Delete the "
                   "WrenHollow entries in the password store yourself. It said: " +
                   kept.description);
}

bool is_colour_name(std::string_view text)
{
    if (text.empty())
        return false;
    for (const char c : text) {
        const bool allowed =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!allowed)
            return false;
    }
    return true;
}

AccountBody<std::vector<views::AccountView>> accounts_list(AppState& state)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    sync::AccountStates states;
    if ((*mail)->engine)
        states = (*mail)->engine->account_sync_states();
    auto accounts = store::all_accounts(*(*mail)->store);
    if (!accounts)
        co_return std::unexpected(database_read_error(accounts.error()));
    std::vector<views::AccountView> views;
    views.reserve(accounts->size());
    for (const auto& account : *accounts) {
        std::optional<sync::AccountSyncState> account_state;
        if (auto found = states.find(account.id); found != states.end())
            account_state = found->second;
        views.push_back(to_view(account, std::move(account_state)));
    }
    co_return views;
}

AccountBody<std::vector<views::ProviderPresetView>> accounts_presets(AppState& state)
{
    const bool microsoft_ready = state.microsoft.client_id.has_value();
    std::vector<views::ProviderPresetView> views;
    for (const auto& preset : provider_presets()) {
        if (!preset.uses_microsoft || microsoft_ready)
            views.push_back(preset.view);
    }
    co_return views;
}

AccountBody<views::AccountView> accounts_add(AppState& state, args::NewAccount args)
{
    auto ready = ready_mail_services(state);
    if (!ready)
        co_return std::unexpected(std::move(ready.error()));
    const Services mail = *ready;

    // Beyond the at sign, the address has to be one mail can be sent from: with a name, angle
    // brackets, spaces or line breaks in it the account would sync, and every send would fail.
    const auto address = trimmed(args.address);
    if (!smtp::is_sendable_address(address))
        co_return std::unexpected(failure(whole_address_sentence));
    if (args.password.empty())
        co_return std::unexpected(failure(enter_password_sentence));
    if (auto allowed = core::check_test_account_address(state.test_mode.test_only, address);
        !allowed)
        co_return std::unexpected(ApiError(std::move(allowed.error().message)));
    // A blank server name would resolve to this machine, and the outgoing server is not tried
    // before the account is stored: both servers are checked here as the settings sheet does.
    auto imap = allowed_server_endpoint(state, args.imap);
    if (!imap)
        co_return std::unexpected(std::move(imap.error()));
    auto smtp = allowed_server_endpoint(state, args.smtp);
    if (!smtp)
        co_return std::unexpected(std::move(smtp.error()));

    const auto name = trimmed(args.name);
    if (core::unicode::char_count(name) > max_account_name_chars)
        co_return std::unexpected(failure(long_account_name_sentence));

    auto existing = store::all_accounts(*mail->store);
    if (!existing)
        co_return std::unexpected(database_read_error(existing.error()));
    for (const auto& account : *existing) {
        if (store::same_account_address(account.address, address))
            co_return std::unexpected(failure(duplicate_account_sentence));
    }

    store::StoredAccount account;
    account.configuration.provider = args.provider;
    account.configuration.username =
        args.username && !core::trim_white_space(*args.username).empty() ? *args.username : address;
    account.configuration.imap = std::move(*imap);
    account.configuration.smtp = std::move(*smtp);
    account.configuration.auth = store::AuthMethod::password;
    account.id = platform::new_uuid_v4(platform::UuidLetters::Lower);
    account.name = name.empty() ? address : name;
    account.address = address;

    auto counted = store::all_accounts(*mail->store);
    if (!counted)
        co_return std::unexpected(database_read_error(counted.error()));
    account.colorIndex = static_cast<std::int64_t>(counted->size());
    account.createdAt = core::Timestamp(std::chrono::milliseconds(now_ms(state)));

    if (auto tested = co_await test_incoming(*mail, account, args.password); !tested)
        co_return std::unexpected(ApiError(std::move(tested.error())));

    if (auto stored = co_await key_store_set(*mail, account.id, args.password); !stored)
        co_return std::unexpected(ApiError(store::format_secret_store_error(stored.error())));
    // The same address may have been added while this one was being tried.
    auto saved = store::insert_new_account(*mail->store, account);
    if (!saved || !*saved)
        if (auto deleted = co_await key_store_delete(*mail, account.id); !deleted)
            co_return std::unexpected(unadded_secret_kept_error(deleted.error()));
    if (!saved)
        co_return std::unexpected(database_read_error(saved.error()));
    if (!*saved)
        co_return std::unexpected(failure(duplicate_account_sentence));
    if (mail->engine)
        mail->engine->start_account(account, imap::Credential::password(std::move(args.password)));
    co_return to_view(account, std::nullopt);
}

AccountBody<void> accounts_remove(AppState& state, args::IdArgs args)
{
    auto ready = ready_mail_services(state);
    if (!ready)
        co_return std::unexpected(std::move(ready.error()));
    const Services mail = *ready;

    // Marked first, so that a start which read the account earlier (the start-up's, a
    // sign-in's) cannot bring its worker back once it is stopped.
    if (mail->engine) {
        mail->engine->retire_account(args.id);
        co_await mail->engine->stop_account(args.id);
    }

    const auto& id = args.id;
    auto removed = mail->store->write_transaction(
        [&id](platform::Connection& db) -> store::StoreResult<RemovedRows> {
            RemovedRows rows;
            auto paths =
                store::saved_attachment_paths(db, store::SavedAttachmentScope::Account, id);
            if (!paths)
                return std::unexpected(std::move(paths.error()));
            rows.saved_paths = std::move(*paths);
            auto st = db.prepare_cached("SELECT id FROM identity WHERE accountID = ?");
            if (!st)
                return std::unexpected(store::StoreError(st.error()));
            if (auto bound = st->bind_all(id); !bound)
                return std::unexpected(store::StoreError(bound.error()));
            auto ids =
                st->collect([](const platform::Statement& row) { return row.get<std::string>(0); });
            if (!ids)
                return std::unexpected(store::StoreError(ids.error()));
            rows.identity_ids = std::move(*ids);
            auto waiting = db.query_value<std::int64_t>(
                "SELECT COUNT(*) FROM draft WHERE accountID = ? AND state IN ('queued', "
                "'sending', 'failed')",
                id);
            if (!waiting)
                return std::unexpected(store::StoreError(waiting.error()));
            rows.outbox_messages = *waiting;
            // Snoozes, mutes and pins name conversations, not the account: they go while its
            // messages still tell which conversations were its.
            if (auto forgotten = store::delete_account_conversation_rows(db, id); !forgotten)
                return std::unexpected(std::move(forgotten.error()));
            if (auto deleted = db.execute("DELETE FROM account WHERE id = ?", id); !deleted)
                return std::unexpected(store::StoreError(deleted.error()));
            // Dates, trips and deliveries found in its mail name the account without a
            // foreign key: they go in the same step, not at some later start.
            if (auto forgotten = store::delete_account_detections(db, id); !forgotten)
                return std::unexpected(std::move(forgotten.error()));
            return rows;
        });
    if (!removed) {
        // The account stays, stopped, until the next sign-in or start of the program.
        if (mail->engine)
            mail->engine->reinstate_account(id);
        co_return std::unexpected(database_read_error(removed.error()));
    }

    // Retired before its key-store entry goes, so that a renewal still running cannot write
    // the entry back.
    release_microsoft_token_source(state, id);
    store::remove_saved_attachment_files(*mail->store, removed->saved_paths);
    // A secret the key store kept (locked, or gone from the bus) would outlive its account
    // unseen: the user hears of it.
    std::optional<store::SecretStoreError> kept;
    if (auto deleted = co_await key_store_delete(*mail, id); !deleted)
        kept = std::move(deleted.error());
    // Identities with their own outgoing server keep its password under their own key.
    for (const auto& identity : removed->identity_ids) {
        auto deleted = co_await key_store_delete(*mail, store::identity_secret_key(identity));
        if (!deleted && !kept)
            kept = std::move(deleted.error());
    }
    // A sign-in or edit that was trying the servers meanwhile may have started the worker again
    // before the row went; it finds the row gone only afterwards.
    if (mail->engine)
        co_await mail->engine->stop_account(id);

    sync::broadcast_app_event(state.events, sync::app_event::MailboxChanged{id});
    // The Outbox on screen would otherwise go on listing the messages that went with it.
    if (removed->outbox_messages > 0)
        sync::broadcast_app_event(state.events, sync::app_event::OutboxChanged{});
    if (kept)
        co_return std::unexpected(secret_kept_error(*kept));
    co_return std::expected<void, ApiError>{};
}

AccountBody<views::AccountView> accounts_sign_in(AppState& state, args::SignInArgs args)
{
    auto ready = ready_account(state, args.id);
    if (!ready)
        co_return std::unexpected(std::move(ready.error()));
    const Services mail = ready->mail;
    const auto* account = &ready->account;
    if (account->configuration.auth == store::AuthMethod::microsoftOAuth)
        co_return std::unexpected(
            failure("This account signs in with Microsoft, not with a password."));
    if (args.password.empty())
        co_return std::unexpected(failure(enter_password_sentence));

    if (auto tested = co_await test_incoming(*mail, *account, args.password); !tested)
        co_return std::unexpected(ApiError(std::move(tested.error())));
    if (auto stored = co_await key_store_set(*mail, account->id, args.password); !stored)
        co_return std::unexpected(ApiError(store::format_secret_store_error(stored.error())));
    // Restarted, and shown, as the account is now: servers or a name edited while the password
    // was tried stay as edited.
    auto current = stored_account(*mail, account->id);
    if (current)
        account = &*current;
    if (mail->engine) {
        co_await mail->engine->stop_account(account->id);
        mail->engine->start_account(*account, imap::Credential::password(std::move(args.password)));
    }
    if (co_await removed_meanwhile(*mail, account->id)) {
        if (auto deleted = co_await key_store_delete(*mail, account->id); !deleted)
            co_return std::unexpected(secret_kept_error(deleted.error()));
        co_return std::unexpected(failure(account_gone_sentence));
    }
    co_return to_view(*account, std::nullopt);
}

AccountBody<views::AccountSettingsView> accounts_settings(AppState& state, args::IdArgs args)
{
    auto ready = ready_account(state, args.id);
    if (!ready)
        co_return std::unexpected(std::move(ready.error()));
    const auto* account = &ready->account;
    views::AccountSettingsView view;
    view.id = account->id;
    view.name = account->name;
    view.address = account->address;
    view.provider = account->configuration.provider;
    view.color = account->color;
    view.signsInWithMicrosoft = account->configuration.auth == store::AuthMethod::microsoftOAuth;
    view.username = account->configuration.username;
    view.imap = account->configuration.imap;
    view.smtp = account->configuration.smtp;
    co_return view;
}

AccountBody<views::AccountView> accounts_update(AppState& state, args::AccountUpdate args)
{
    auto ready = ready_account(state, args.id);
    if (!ready)
        co_return std::unexpected(std::move(ready.error()));
    const Services mail = ready->mail;
    store::StoredAccount account = ready->account;

    // Only what the sheet changes is written: the row is read again when the edit is stored, so
    // a rename saved while the servers below were tried is not undone.
    store::AccountEdit edit;
    if (auto name = first_characters(trimmed(args.name), max_account_name_chars); !name.empty())
        edit.name = account.name = std::move(name);
    account.color.reset();
    if (args.color) {
        if (auto colour = trimmed(*args.color); !colour.empty()) {
            if (!is_colour_name(colour))
                co_return std::unexpected(failure(not_a_colour_sentence));
            account.color = std::move(colour);
        }
    }
    edit.color = account.color;

    std::optional<std::string> password;
    std::optional<std::string> previous;
    const bool new_password =
        args.servers && args.servers->password && !args.servers->password->empty();
    if (args.servers) {
        auto& servers = *args.servers;
        if (account.configuration.auth == store::AuthMethod::microsoftOAuth)
            co_return std::unexpected(
                failure("This account signs in with Microsoft: use Sign In Again."));
        auto imap = allowed_server_endpoint(state, servers.imap);
        if (!imap)
            co_return std::unexpected(std::move(imap.error()));
        auto smtp = allowed_server_endpoint(state, servers.smtp);
        if (!smtp)
            co_return std::unexpected(std::move(smtp.error()));

        // What the key store holds now: the password to test when none is given, and the one
        // to put back should the row not be written.
        auto held = co_await key_store_get(*mail, account.id);
        if (!held)
            co_return std::unexpected(ApiError(store::format_secret_store_error(held.error())));
        previous = std::move(*held);
        if (new_password)
            password = *servers.password;
        else if (previous)
            password = *previous;
        else
            co_return std::unexpected(failure(enter_password_sentence));

        const auto username = trimmed(servers.username);
        account.configuration = store::AccountConfiguration{
            .provider = account.configuration.provider,
            .username = username.empty() ? account.address : username,
            .imap = std::move(*imap),
            .smtp = std::move(*smtp),
            .auth = store::AuthMethod::password,
        };
        edit.configuration = account.configuration;

        if (auto tested = co_await test_incoming(*mail, account, *password); !tested)
            co_return std::unexpected(ApiError("The incoming server: " + tested.error()));
        if (auto tested = co_await test_outgoing(state, account, *password); !tested)
            co_return std::unexpected(ApiError("The outgoing server: " + tested.error()));

        if (new_password) {
            if (auto written = co_await key_store_set(*mail, account.id, *password); !written)
                co_return std::unexpected(
                    ApiError(store::format_secret_store_error(written.error())));
        }
    }

    auto saved = store::edit_account(*mail->store, account.id, edit);
    if (!saved) {
        // The old servers stay, so the old password has to stay with them.
        if (new_password) {
            if (previous)
                (void)co_await key_store_set(*mail, account.id, *previous);
            else
                (void)co_await key_store_delete(*mail, account.id);
        }
        co_return std::unexpected(database_read_error(saved.error()));
    }
    if (!*saved) {
        // Removed while the servers were tried: its password goes with it.
        if (new_password)
            if (auto deleted = co_await key_store_delete(*mail, account.id); !deleted)
                co_return std::unexpected(secret_kept_error(deleted.error()));
        co_return std::unexpected(failure(account_gone_sentence));
    }
    account = std::move(**saved);

    if (password && mail->engine) {
        co_await mail->engine->stop_account(account.id);
        mail->engine->start_account(account, imap::Credential::password(std::move(*password)));
        if (co_await removed_meanwhile(*mail, account.id))
            co_return std::unexpected(failure(account_gone_sentence));
    }
    auto account_state = state_of(*mail, account.id);
    sync::broadcast_app_event(state.events, sync::app_event::MailboxChanged{account.id});
    co_return to_view(account, std::move(account_state));
}

} // namespace wh::api

WH_COMMAND_BODY(accounts_list);
WH_COMMAND_BODY(accounts_presets);
WH_COMMAND_BODY(accounts_add);
WH_COMMAND_BODY(accounts_remove);
WH_COMMAND_BODY(accounts_sign_in);
WH_COMMAND_BODY(accounts_settings);
WH_COMMAND_BODY(accounts_update);
