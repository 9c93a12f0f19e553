// The Microsoft account commands: accounts.addMicrosoft, accounts.signInMicrosoft and
// accounts.cancelMicrosoft.

#include "api/microsoft/commands.hpp"

#include "api/commands/run.hpp"
#include "api/microsoft/oauth.hpp"
#include "api/state/command_helpers.hpp"
#include "core/records.hpp"
#include "core/test_only.hpp"
#include "core/unicode.hpp"
#include "imap/errors.hpp"
#include "platform/runtime.hpp"
#include "platform/uuid.hpp"
#include "smtp/reply.hpp"
#include "store/accounts.hpp"
#include "sync/worker_state.hpp"

#include <chrono>
#include <mutex>

namespace wh::api {

namespace {

using sync::ApiError;

inline constexpr std::string_view no_address_sentence =
    "Microsoft didn't share the account's address. Type it above and try again.";
inline constexpr std::string_view password_account_sentence =
    "This account signs in with a password, not with Microsoft.";

// The pointer is copied under the lock, so the caller can go on using its clock after the lock is
// released, even if the state is given another one.
std::shared_ptr<const platform::Clock> state_clock(const AppState& state)
{
    std::lock_guard lock(state.clock_mutex);
    return state.clock;
}

std::string lowered_address(std::string_view address)
{
    return core::to_lower_unicode(core::trim_white_space(address));
}

} // namespace

asio::awaitable<std::expected<OAuthTokens, ApiError>>
check_microsoft_mailbox(AppState& state, const store::StoredAccount& account, OAuthTokens tokens)
{
    // Signs in to the mailbox over IMAP with the new tokens and hands them back only if that
    // works. Both the add and the sign-in command call this before they store anything.
    auto ready = ready_mail_services(state);
    if (!ready)
        co_return std::unexpected(std::move(ready.error()));
    const auto mail = *ready;
    if (!mail->engine || !mail->connector)
        co_return std::unexpected(ApiError(std::string(not_ready_sentence)));
    // Nothing of this check reaches the key store: the tokens are kept only if it passes.
    auto source = std::make_shared<MicrosoftTokenSource>(
        mail->engine->runtime(), new_microsoft_client(state), std::nullopt, nullptr,
        state_clock(state), std::move(tokens));
    auto server = mail->connector->open_mail_server(sync::imap_account_of(account),
                                                    imap::Credential::token_source(source));
    // The log-out comes before the result is looked at, so it runs on success and on failure
    // alike. Its own result is ignored, as the connection result alone decides the check.
    auto connected = co_await server->ensure_connected();
    (void)co_await server->logout();
    if (!connected)
        co_return std::unexpected(api_error_from_imap_error(connected.error()));
    // The tokens were moved into the source, so they are read back from it. The caller then stores
    // what the source holds after connecting, not the set it passed in.
    auto held = co_await source->cached_tokens();
    if (!held)
        co_return std::unexpected(ApiError(std::string(not_ready_sentence)));
    co_return std::move(*held);
}

AccountBody<views::AccountView> accounts_add_microsoft(AppState& state,
                                                       args::MicrosoftSignInArgs args)
{
    // Steps that can refuse the account come first and storing comes last: name, sign-in, address,
    // duplicates, mailbox check, key store, database, engine. Up to the key store write, a failure
    // can return at once because nothing has been kept; from there on, leaving early may mean
    // taking the stored tokens out again.
    auto ready = ready_mail_services(state);
    if (!ready)
        co_return std::unexpected(std::move(ready.error()));
    const auto mail = *ready;
    // Checked before the sign-in, so the user doesn't go through it only to have the name turned
    // down.
    if (core::unicode::char_count(core::trim_white_space(args.name)) > max_account_name_chars)
        co_return std::unexpected(ApiError(std::string(long_account_name_sentence)));

    // A missing address and one of only spaces both leave this empty, and the sign-in then starts
    // without an address.
    std::optional<std::string> typed;
    if (args.address) {
        if (auto trimmed = core::trim_white_space(*args.address); !trimmed.empty())
            typed = std::string(trimmed);
    }
    auto signed_in = co_await run_microsoft_sign_in(state, typed);
    if (!signed_in)
        co_return std::unexpected(std::move(signed_in.error()));

    // The address reported by the sign-in wins over the typed one, which is used only when none
    // was reported. With neither, the empty string goes on to the check below.
    const auto given = signed_in->address ? signed_in->address : typed;
    const auto address = given ? lowered_address(*given) : std::string();
    // As for any account, the address has to be one mail can be sent from: with a space, angle
    // brackets or a control character in it every send would fail, and it would go into the
    // sign-in the mailbox check sends.
    if (!smtp::is_sendable_address(address))
        co_return std::unexpected(ApiError(std::string(no_address_sentence)));
    if (auto allowed = core::check_test_account_address(state.test_mode.test_only, address);
        !allowed)
        co_return std::unexpected(test_only_refusal_error(allowed.error()));

    auto existing = store::all_accounts(*mail->store);
    if (!existing)
        co_return std::unexpected(database_read_error(existing.error()));
    // This early look spares a mailbox check for an address already present. It doesn't settle the
    // matter, as another add can finish in the meantime; the insert further down decides.
    for (const auto& other : *existing) {
        if (store::same_account_address(other.address, address))
            co_return std::unexpected(ApiError(std::string(duplicate_account_sentence)));
    }

    store::StoredAccount account;
    account.id = platform::new_uuid_v4(platform::UuidLetters::Lower);
    const auto name = core::trim_white_space(args.name);
    // An account without a name is shown under its address.
    account.name = name.empty() ? address : std::string(name);
    account.address = address;
    // The index is the number of accounts already stored: the first account gets 0, and one added
    // beside two others gets 2.
    account.colorIndex = static_cast<std::int64_t>(existing->size());
    account.createdAt = core::Timestamp(std::chrono::milliseconds(state_clock(state)->now_ms()));
    account.configuration = store::AccountConfiguration{
        .provider = store::MailProvider::outlook,
        .username = address,
        .imap = state.microsoft.imap,
        .smtp = state.microsoft.smtp,
        .auth = store::AuthMethod::microsoftOAuth,
    };

    auto tokens = co_await check_microsoft_mailbox(state, account, std::move(signed_in->tokens));
    if (!tokens)
        co_return std::unexpected(std::move(tokens.error()));
    // The tokens are written before the database row, so a failed write here leaves no account
    // that lacks its tokens.
    auto stored = co_await key_store_set(*mail, account.id, oauth_tokens_json(*tokens));
    if (!stored)
        co_return std::unexpected(ApiError(store::format_secret_store_error(stored.error())));
    // The same address may have been added while the mailbox was being tried.
    auto saved = store::insert_new_account(*mail->store, account);
    // Both a database error and a refused duplicate leave tokens without an account, so the entry
    // is deleted first. If that fails too, its error is returned in place of the original one,
    // because the user has to know that a secret was left behind.
    if (!saved || !*saved)
        if (auto deleted = co_await key_store_delete(*mail, account.id); !deleted)
            co_return std::unexpected(unadded_secret_kept_error(deleted.error()));
    if (!saved)
        co_return std::unexpected(database_read_error(saved.error()));
    if (!*saved)
        co_return std::unexpected(ApiError(std::string(duplicate_account_sentence)));
    // The source must be registered before the engine starts, since the account's connections get
    // their credential from it.
    auto source = register_microsoft_token_source(state, account.id, std::move(*tokens));
    if (!source)
        co_return std::unexpected(std::move(source.error()));
    mail->engine->start_account(account, imap::Credential::token_source(*source));
    // The account may have been removed after the insert, before the engine started it. Only a
    // successful read that finds no row counts as removed; a failed read leaves the account
    // running.
    if (auto row = store::get_account(*mail->store, account.id); row && !*row) {
        release_microsoft_token_source(state, account.id);
        auto deleted = co_await key_store_delete(*mail, account.id);
        // The result of the delete is looked at only after the engine has stopped, so a key store
        // failure can't leave the removed account running.
        co_await mail->engine->stop_account(account.id);
        if (!deleted)
            co_return std::unexpected(secret_kept_error(deleted.error()));
        co_return std::unexpected(ApiError(std::string(account_gone_sentence)));
    }
    sync::broadcast_app_event(state.events, sync::app_event::MailboxChanged{account.id});
    co_return to_view(account, std::nullopt);
}

AccountBody<views::AccountView> accounts_sign_in_microsoft(AppState& state, args::IdArgs args)
{
    auto ready = ready_mail_services(state);
    if (!ready)
        co_return std::unexpected(std::move(ready.error()));
    const auto mail = *ready;
    auto account = stored_account(*mail, args.id);
    if (!account)
        co_return std::unexpected(std::move(account.error()));
    // An account that uses a password is turned away before the sign-in starts, as Microsoft
    // tokens would be of no use to it.
    if (account->configuration.auth != store::AuthMethod::microsoftOAuth)
        co_return std::unexpected(ApiError(std::string(password_account_sentence)));

    // Unlike when adding, the address is already known and is passed to the sign-in. The answer is
    // still compared below, because the user may pick another account there.
    auto signed_in = co_await run_microsoft_sign_in(state, account->address);
    if (!signed_in)
        co_return std::unexpected(std::move(signed_in.error()));
    // When the sign-in reports no address, the stored one stands in and the comparison passes; the
    // mailbox check then has to show whether the tokens fit. Both sides are lowered, so a
    // difference in case alone isn't a mismatch.
    const auto who = lowered_address(signed_in->address.value_or(account->address));
    if (who != core::to_lower_unicode(account->address))
        co_return std::unexpected(ApiError("That signed in as " + imap::shown_server_words(who) +
                                           ", not " + account->address + ". Sign in with " +
                                           account->address + "."));

    // Until this check passes nothing has been stored, so a failed attempt leaves the account's
    // earlier tokens in place.
    auto tokens = co_await check_microsoft_mailbox(state, *account, std::move(signed_in->tokens));
    if (!tokens)
        co_return std::unexpected(std::move(tokens.error()));
    // The account may have been removed while the user signed in.
    auto current = stored_account(*mail, args.id);
    if (!current)
        co_return std::unexpected(std::move(current.error()));
    auto source = co_await store_signed_in_tokens(state, current->id, std::move(*tokens));
    if (!source)
        co_return std::unexpected(std::move(source.error()));
    // The running account is stopped first and then started with the new source, so that it
    // doesn't carry on with its former credential.
    co_await mail->engine->stop_account(current->id);
    mail->engine->start_account(*current, imap::Credential::token_source(*source));
    // A removal that ran between the look-up above and the key-store write deleted the entry
    // before it was written: the tokens would outlive their account.
    if (auto row = store::get_account(*mail->store, current->id); row && !*row) {
        release_microsoft_token_source(state, current->id);
        auto deleted = co_await key_store_delete(*mail, current->id);
        // As when adding, the engine is stopped before a failed delete is reported.
        co_await mail->engine->stop_account(current->id);
        if (!deleted)
            co_return std::unexpected(secret_kept_error(deleted.error()));
        co_return std::unexpected(ApiError(std::string(account_gone_sentence)));
    }
    co_return to_view(*current, std::nullopt);
}

AccountBody<void> accounts_cancel_microsoft(AppState& state)
{
    // The answer is success in every case, so the caller needn't know whether a sign-in was still
    // under way.
    cancel_microsoft_sign_in(state);
    co_return std::expected<void, ApiError>{};
}

} // namespace wh::api

WH_COMMAND_BODY(accounts_add_microsoft);
WH_COMMAND_BODY(accounts_sign_in_microsoft);
WH_COMMAND_BODY(accounts_cancel_microsoft);
