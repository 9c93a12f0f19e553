#pragma once
// The interactive Microsoft sign-in: the authorization-code flow with PKCE through the user's
// browser and a loopback redirect, and the cancelling of a sign-in that waits for the browser.

#include "api/microsoft/tokens.hpp"
#include "api/state/app_state.hpp"
#include "imap/errors.hpp"
#include "sync/api_error.hpp"

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace wh::api {

inline constexpr std::string_view no_random_sentence =
    "Couldn't start the Microsoft sign-in: no random numbers.";
inline constexpr std::string_view listener_prefix =
    "WrenHollow couldn't get ready for Microsoft's answer: ";
inline constexpr std::string_view bad_address_sentence =
    "Couldn't build the Microsoft sign-in address.";
inline constexpr std::string_view no_browser_sentence =
    "WrenHollow couldn't open Microsoft's sign-in page in the browser.";
inline constexpr std::string_view accept_failed_prefix =
    "WrenHollow stopped waiting for Microsoft's answer: ";
inline constexpr std::string_view timed_out_sentence =
    "The browser didn't come back from Microsoft's sign-in within 5 minutes. Try again.";
inline constexpr std::string_view cancelled_sentence =
    "Sign-in was cancelled. If Microsoft said your organisation's admin has to approve "
    "WrenHollow, Learn More has what to send them.";
inline constexpr std::string_view failed_prefix = "Microsoft sign-in failed: ";
inline constexpr std::string_view unexpected_redirect_sentence =
    "Microsoft sign-in returned an unexpected response.";
inline constexpr std::string_view exchange_unreachable_sentence =
    "Couldn't reach Microsoft to finish signing in. Check the connection and try again.";
inline constexpr std::string_view exchange_unexpected_sentence =
    "Microsoft's sign-in service didn't answer properly. Try again in a moment.";

struct SignInResult {
    OAuthTokens tokens;
    std::optional<std::string> address; // read from the id token
};

struct SignInTimings {
    // How long the browser has to come back.
    std::chrono::steady_clock::duration wait = std::chrono::seconds(300);
};

asio::awaitable<std::expected<SignInResult, sync::ApiError>>
run_microsoft_sign_in(AppState& state, std::optional<std::string> login_hint,
                      SignInTimings timings = {});

// Stops the sign-in that waits for the browser, if any.
void cancel_microsoft_sign_in(AppState& state);
// Forgets the waiting sign-in if it is still the one with this number.
void clear_pending_microsoft_sign_in(AppState& state, std::uint64_t number);

// n random bytes in unpadded base64url.
std::expected<std::string, sync::ApiError> random_url_token(std::size_t n);
// SHA-256 of the verifier's text in unpadded base64url.
std::string code_challenge(std::string_view verifier);
std::string base64url(std::string_view bytes);

// The address the id token names ("email", else "preferred_username"); its signature is not
// checked, it only supplies the address.
std::optional<std::string> id_token_address(std::string_view id_token);

// The authorize page's address with its parameters, or none when the authority is no address.
std::optional<std::string> authorize_address(std::string_view authority, std::string_view client_id,
                                             std::string_view redirect_uri,
                                             std::string_view challenge, std::string_view state,
                                             const std::optional<std::string>& login_hint);

// A sign-in refusal, a try-again-later failure or a test-only refusal keeps its message and
// help; anything else becomes its sentence alone.
sync::ApiError api_error_from_imap_error(const imap::ImapError& error);
sync::ApiError test_only_refusal_error(const core::TestOnlyRefusal& refusal);

} // namespace wh::api
