#pragma once
// The commands of accounts that sign in with Microsoft: adding one, signing one in again, and
// cancelling a sign-in that waits for the browser.

#include "api/accounts/accounts.hpp"
#include "api/microsoft/tokens.hpp"

namespace wh::api {

// Signs in to the account's mailbox over IMAP once with these tokens; answers the tokens the
// check ended with (renewed ones, should the connection have asked for that).
asio::awaitable<std::expected<OAuthTokens, sync::ApiError>>
check_microsoft_mailbox(AppState& state, const store::StoredAccount& account, OAuthTokens tokens);

AccountBody<views::AccountView> accounts_add_microsoft(AppState& state,
                                                       args::MicrosoftSignInArgs args);
AccountBody<views::AccountView> accounts_sign_in_microsoft(AppState& state, args::IdArgs args);
AccountBody<void> accounts_cancel_microsoft(AppState& state);

} // namespace wh::api
