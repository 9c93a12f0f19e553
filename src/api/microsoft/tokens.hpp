#pragma once
// Microsoft's OAuth tokens: what the program keeps of them (in memory and in the key store),
// the token endpoint's answer, the request both the code exchange and renewal send, and the
// token source each Microsoft account's IMAP and SMTP sessions ask for an access token.
// Renewal happens only when a caller asks and the token in hand has under five minutes left;
// concurrent callers of one account wait for one renewal.

#include "api/microsoft/problems.hpp"
#include "api/state/app_state.hpp"
#include "core/guarded_http.hpp"
#include "imap/errors.hpp"
#include "imap/session.hpp"
#include "platform/async_mutex.hpp"
#include "platform/time.hpp"
#include "store/secrets.hpp"
#include "sync/api_error.hpp"

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wh::platform {
class Runtime;
}

namespace wh::api {

// The permissions asked for at sign-in and again at each renewal.
inline constexpr std::string_view microsoft_scope =
    "openid email offline_access https://outlook.office.com/IMAP.AccessAsUser.All "
    "https://outlook.office.com/SMTP.Send";

// A token this close to its end (or closer) is renewed before it is handed out.
inline constexpr std::chrono::seconds renew_margin{300};
// The lifetime assumed when the answer gives none that can be read.
inline constexpr std::int64_t default_token_lifetime_s = 3600;

inline constexpr std::string_view not_set_up_sentence =
    "Microsoft sign-in is not set up in this build.";
inline constexpr std::string_view stay_signed_in_sentence =
    "Microsoft didn't let WrenHollow stay signed in. Sign in again, and allow every permission "
    "it asks for.";
inline constexpr std::string_view renew_unreachable_sentence =
    "Couldn't reach Microsoft to renew the sign-in. WrenHollow will try again.";
inline constexpr std::string_view renew_unexpected_sentence =
    "Couldn't renew the Microsoft sign-in just now. WrenHollow will try again.";

struct OAuthTokens {
    std::string accessToken;
    std::string refreshToken;
    platform::PreciseTime expiresAt{};

    bool operator==(const OAuthTokens&) const = default;
};

// {"accessToken":…,"refreshToken":…,"expiresAt":"2026-03-29T01:30:00Z"}, keys in this order.
std::string oauth_tokens_json(const OAuthTokens& tokens);
// Keys in any order, other keys ignored; a missing or repeated key or an unreadable instant
// gives none.
std::optional<OAuthTokens> read_oauth_tokens_json(std::string_view json);

// What the token endpoint answers; any field may be missing.
struct TokenResponse {
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    // The raw JSON text of "expires_in", when present.
    std::optional<std::string> expires_in;
    std::optional<std::string> id_token;
    std::optional<std::string> error;
    std::optional<std::string> error_description;
    std::optional<std::vector<std::int64_t>> error_codes;
};

struct TokenAnswer {
    TokenResponse response;
    std::uint16_t status = 0;
};

// The answer body read as a token answer; none when it is not a JSON object of that shape.
std::optional<TokenResponse> read_token_response(std::string_view body);

// The lifetime "expires_in" gives, by the reading rules of the token endpoint's answers.
std::int64_t token_lifetime_seconds(const std::optional<std::string>& expires_in);

// What a Microsoft request needs: the sign-in settings, the test-only switches, and an HTTP
// client built on first use and shared by the copies of one client.
struct MicrosoftClient {
    MicrosoftConfig config;
    bool test_only = false;
    bool allow_emulator_host = false;
    platform::HttpResolver resolver;

    struct Slot {
        std::once_flag once;
        std::expected<core::GuardedClientPtr, std::string> client =
            std::unexpected(std::string("The HTTP client for Microsoft wasn't built."));
    };
    std::shared_ptr<Slot> slot = std::make_shared<Slot>();

    core::AddressGuard guard() const;
};

MicrosoftClient new_microsoft_client(const AppState& state);
std::expected<core::GuardedClientPtr, std::string> microsoft_http_client(const MicrosoftClient& c);

// The host of an address; empty when it does not parse or has none.
std::string url_host(std::string_view address);
// The test-only guard's verdict on the authority's host (every host passes outside test-only
// mode).
std::expected<void, core::TestOnlyRefusal> check_authority_host(const MicrosoftClient& client);

// Pairs sorted by name, each part percent-encoded (only A-Z a-z 0-9 - . _ ~ stay), joined by "&".
std::string form_body(std::vector<std::pair<std::string, std::string>> pairs);

// POSTs the pairs (with the client identifier added) to the token endpoint.
asio::awaitable<std::expected<TokenAnswer, imap::ImapError>>
request_tokens(platform::Runtime& runtime, MicrosoftClient client,
               std::vector<std::pair<std::string, std::string>> pairs,
               std::string_view unreachable_sentence, std::string_view unexpected_sentence);

// The tokens an answer grants, or why it grants none. With a previous refresh token the answer
// is a renewal: it may leave the refresh token out, and it is not an interactive sign-in.
std::expected<OAuthTokens, imap::ImapError>
tokens_from_response(const TokenAnswer& answer, const std::optional<std::string>& previous_refresh,
                     std::string_view unexpected_sentence, platform::PreciseTime now);

// One Microsoft account's tokens, shared by its sync worker, its watcher and its sends.
class MicrosoftTokenSource final : public imap::TokenSource {
public:
    MicrosoftTokenSource(platform::Runtime& runtime, MicrosoftClient client,
                         std::optional<std::string> key,
                         std::shared_ptr<store::SecretStore> secrets,
                         std::shared_ptr<const platform::Clock> clock,
                         std::optional<OAuthTokens> cache);

    asio::awaitable<std::expected<std::string, imap::ImapError>> access_token() override;

    // The tokens in hand (waits for a renewal that runs).
    asio::awaitable<std::optional<OAuthTokens>> cached_tokens();

    // The account was removed (no entry) or signed in anew (`entry`, its new stored tokens): a
    // renewal still running keeps its tokens to itself and leaves the key store holding that.
    void retire(std::optional<std::string> entry = std::nullopt);
    // Takes back `retire` for a source that stays in service after all, because what was to
    // replace it could not be stored.
    void reinstate();

private:
    asio::awaitable<void> store_renewed(const OAuthTokens& tokens);

    platform::Runtime& runtime_;
    MicrosoftClient client_;
    std::optional<std::string> key_;
    std::shared_ptr<store::SecretStore> secrets_;
    std::shared_ptr<const platform::Clock> clock_;
    platform::AsyncGuarded<std::optional<OAuthTokens>> cache_;
    // Whether the source is retired, and what the key store is to hold then. Shared with the
    // key-store write of a renewal, which may go on after the renewal's task was stopped.
    struct Retirement {
        std::atomic<bool> retired{false};
        std::mutex entry_mutex;
        std::optional<std::string> entry;
    };
    std::shared_ptr<Retirement> retirement_ = std::make_shared<Retirement>();
};

// The account's credential after an interactive sign-in; replaces (and retires) the source the
// account had.
std::expected<std::shared_ptr<MicrosoftTokenSource>, sync::ApiError>
register_microsoft_token_source(AppState& state, const std::string& account_id, OAuthTokens tokens);

// Stores the tokens of a new interactive sign-in under the account and makes them its
// credential. The account's current source stops writing to the key store before they are
// stored, so that a renewal of the old sign-in still under way cannot land on top of them.
asio::awaitable<std::expected<std::shared_ptr<MicrosoftTokenSource>, sync::ApiError>>
store_signed_in_tokens(AppState& state, std::string account_id, OAuthTokens tokens);

// The source of a stored account at start-up: the registered one, or a new one that loads its
// tokens from the key store on first use. Null when the mail services are not ready or the
// account is being removed.
std::shared_ptr<MicrosoftTokenSource> microsoft_token_source_for(AppState& state,
                                                                 const std::string& account_id);

// Takes the account's source out of the state and retires it.
void release_microsoft_token_source(AppState& state, const std::string& account_id);

} // namespace wh::api
