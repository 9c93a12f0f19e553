#pragma once
// The accounts that sign in with a password: listing them, the provider table the new-account
// form starts from, adding, signing in again, editing and removing, each new sign-in tried
// against the servers before anything is stored.

#include "api/commands/args.hpp"
#include "api/state/app_state.hpp"
#include "api/views/views.hpp"
#include "store/account_rows.hpp"
#include "store/secrets.hpp"
#include "sync/api_error.hpp"

#include <asio/awaitable.hpp>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wh::api {

// The shape of a command body (the same as the command table's).
template <class Result> using AccountBody = asio::awaitable<std::expected<Result, sync::ApiError>>;

inline constexpr std::string_view enter_password_sentence = "Enter the password.";
inline constexpr std::string_view account_gone_sentence =
    "This account isn't in WrenHollow any more.";
inline constexpr std::string_view duplicate_account_sentence =
    "This account is already in WrenHollow.";
inline constexpr std::string_view whole_address_sentence =
    "Enter the whole email address, like name@example.com.";
inline constexpr std::string_view server_name_sentence =
    "Enter the server's name, like imap.example.com.";
inline constexpr std::string_view server_port_sentence = "Enter the server's port.";
inline constexpr std::string_view not_a_colour_sentence = "That isn't one of the colours.";
// The longest name an account is given; an edit keeps the first this many characters.
inline constexpr std::size_t max_account_name_chars = 100;
inline constexpr std::string_view long_account_name_sentence =
    "Keep the account's name to 100 characters or fewer.";

// One row of the built-in provider table: what the form is given, and whether the provider
// signs in through Microsoft (then it is offered only when that sign-in is set up).
struct ProviderPreset {
    views::ProviderPresetView view;
    bool uses_microsoft = false;
};

// The providers in the order the form lists them.
std::span<const ProviderPreset> provider_presets();

// One account as a command's result, idle when no sync state is given.
views::AccountView to_view(const store::StoredAccount& account,
                           std::optional<sync::AccountSyncState> state);
// The account row, or the sentence that it is gone or unreadable.
std::expected<store::StoredAccount, sync::ApiError> stored_account(const MailServices& mail,
                                                                   std::string_view id);

// A trimmed host without white space inside and a port other than 0, or the sentence.
std::expected<core::ServerEndpoint, sync::ApiError>
validate_server_endpoint(const core::ServerEndpoint& given);

// The answer when an account is gone but the key store would not delete its password or
// tokens: the user hears that an entry was left behind and what the key store said.
sync::ApiError secret_kept_error(const store::SecretStoreError& kept);
// The same when an account that was not added after all leaves its password or tokens behind.
sync::ApiError unadded_secret_kept_error(const store::SecretStoreError& kept);

// The key store's three operations as the account commands make them. The store may be a
// D-Bus service whose locked keyring waits for the user to unlock it, so each call runs on the
// blocking pool and the task thread stays free meanwhile.
asio::awaitable<std::expected<void, store::SecretStoreError>>
key_store_set(const MailServices& mail, std::string key, std::string value);
asio::awaitable<std::expected<std::optional<std::string>, store::SecretStoreError>>
key_store_get(const MailServices& mail, std::string key);
asio::awaitable<std::expected<void, store::SecretStoreError>>
key_store_delete(const MailServices& mail, std::string key);

// Password accounts that were left without a worker because the key store could not be read
// when they started (all of them, or the one named): the key store is asked again, and each
// whose password it now gives starts.
asio::awaitable<void> start_accounts_held_back_by_the_key_store(const MailServices& mail,
                                                                std::optional<std::string> id);

// ASCII letters, digits and "-", at least one.
bool is_colour_name(std::string_view text);

AccountBody<std::vector<views::AccountView>> accounts_list(AppState& state);
AccountBody<std::vector<views::ProviderPresetView>> accounts_presets(AppState& state);
AccountBody<views::AccountView> accounts_add(AppState& state, args::NewAccount args);
AccountBody<void> accounts_remove(AppState& state, args::IdArgs args);
AccountBody<views::AccountView> accounts_sign_in(AppState& state, args::SignInArgs args);
AccountBody<views::AccountSettingsView> accounts_settings(AppState& state, args::IdArgs args);
AccountBody<views::AccountView> accounts_update(AppState& state, args::AccountUpdate args);

} // namespace wh::api
