/*
 * Obtains, renews and keeps the OAuth tokens of Microsoft accounts. request_tokens posts a form to
 * the token endpoint, read_token_response parses the answer, and tokens_from_response makes tokens
 * or a classified error of it. A MicrosoftTokenSource serves one account's access token from
 * memory, then from the key store, then by renewal, under one lock. The functions at the end keep
 * one source per account in AppState's map, guarded by microsoft_tokens_mutex. A source that is
 * replaced or removed must be retired, or a late renewal could overwrite what the key store should
 * hold.
 */
#include "api/microsoft/tokens.hpp"

#include "api/accounts/accounts.hpp"
#include "api/state/command_helpers.hpp"
#include "core/records.hpp"
#include "core/test_only.hpp"
#include "core/url.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

namespace wh::api {

namespace {

using imap::ImapError;

// Answers of the token endpoint are small; a longer one is not a token answer.
constexpr std::size_t max_answer_bytes = 256 * 1024;

// Microsoft's access tokens live an hour or so, a day at the very most. A longer lifetime in an
// answer is not believed: the token would count as fresh long after it stopped working, and
// nothing would renew it, not even a restart, since it is stored with that lifetime.
constexpr std::int64_t max_token_lifetime_s = 24 * 60 * 60;

// Absent and null both count as not given. A value of another type clears ok, which is never set
// back to true, so one flag can gather the result of several calls.
std::optional<std::string> text_field(const nlohmann::json& object, const char* name, bool& ok)
{
    auto found = object.find(name);
    if (found == object.end() || found->is_null())
        return std::nullopt;
    if (!found->is_string()) {
        ok = false;
        return std::nullopt;
    }
    return found->get<std::string>();
}

// The instant range the stored form can write: years 1 to 9999.
platform::PreciseTime clamp_instant(long double micros)
{
    using namespace std::chrono;
    constexpr std::int64_t lowest = -62135596800LL * 1'000'000;            // 0001-01-01
    constexpr std::int64_t highest = 253402300799LL * 1'000'000 + 999'999; // 9999-12-31
    // Compared while still floating point: converting an out-of-range value to int64 would be
    // undefined behaviour, so the cast below sees only values within the two bounds.
    if (micros < static_cast<long double>(lowest))
        return platform::PreciseTime(microseconds(lowest));
    if (micros > static_cast<long double>(highest))
        return platform::PreciseTime(microseconds(highest));
    return platform::PreciseTime(microseconds(static_cast<std::int64_t>(micros)));
}

} // namespace

// Writes the form that read_oauth_tokens_json reads back, so the three key names must stay the
// same in both. It is the text kept as the account's key store entry.
std::string oauth_tokens_json(const OAuthTokens& tokens)
{
    nlohmann::ordered_json value;
    value["accessToken"] = tokens.accessToken;
    value["refreshToken"] = tokens.refreshToken;
    value["expiresAt"] = platform::format_utc_timestamp(tokens.expiresAt);
    return platform::write_json_compact(value);
}

// All or nothing: a missing field, a value that isn't a string or an unreadable timestamp gives
// nullopt, which access_token treats like an entry that isn't there.
std::optional<OAuthTokens> read_oauth_tokens_json(std::string_view json)
{
    auto parsed = platform::parse_json(json);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const auto& object = *parsed;
    auto access = object.find("accessToken");
    auto refresh = object.find("refreshToken");
    auto expires = object.find("expiresAt");
    if (access == object.end() || refresh == object.end() || expires == object.end() ||
        !access->is_string() || !refresh->is_string() || !expires->is_string())
        return std::nullopt;
    auto instant = platform::parse_utc_timestamp(expires->get<std::string>());
    if (!instant)
        return std::nullopt;
    return OAuthTokens{access->get<std::string>(), refresh->get<std::string>(), *instant};
}

std::optional<TokenResponse> read_token_response(std::string_view body)
{
    auto parsed = platform::parse_json(body);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const auto& object = *parsed;
    bool ok = true;
    TokenResponse response;
    response.access_token = text_field(object, "access_token", ok);
    response.refresh_token = text_field(object, "refresh_token", ok);
    response.id_token = text_field(object, "id_token", ok);
    response.error = text_field(object, "error", ok);
    response.error_description = text_field(object, "error_description", ok);
    // Kept as JSON text whatever its type: the number 3599 stays 3599, the string keeps its
    // quotes. token_lifetime_seconds parses it later, so an odd lifetime doesn't spoil an
    // otherwise usable answer.
    if (auto found = object.find("expires_in"); found != object.end())
        response.expires_in = platform::write_json_compact(*found);
    if (auto found = object.find("error_codes"); found != object.end() && !found->is_null()) {
        if (!found->is_array())
            return std::nullopt;
        std::vector<std::int64_t> codes;
        for (const auto& code : *found) {
            // The library's is_number_integer is also true for unsigned numbers, so these are
            // excluded here and range-checked below. A fraction, a string or a number above the
            // int64 maximum makes the whole answer unreadable.
            if (code.is_number_integer() && !code.is_number_unsigned())
                codes.push_back(code.get<std::int64_t>());
            else if (code.is_number_unsigned() &&
                     code.get<std::uint64_t>() <=
                         static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                codes.push_back(static_cast<std::int64_t>(code.get<std::uint64_t>()));
            else
                return std::nullopt;
        }
        response.error_codes = std::move(codes);
    }
    if (!ok)
        return std::nullopt;
    return response;
}

// Both 3599 and "3599" give 3599, while 3599.5, null, true or unparsable text give the default.
// Negative and very large lifetimes pass through; tokens_from_response applies the upper limit.
std::int64_t token_lifetime_seconds(const std::optional<std::string>& expires_in)
{
    if (!expires_in)
        return default_token_lifetime_s;
    auto parsed = platform::parse_json(*expires_in);
    if (!parsed)
        return default_token_lifetime_s;
    if (parsed->is_number_integer() && !parsed->is_number_unsigned())
        return parsed->get<std::int64_t>();
    if (parsed->is_number_unsigned()) {
        const auto value = parsed->get<std::uint64_t>();
        return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? static_cast<std::int64_t>(value)
                   : default_token_lifetime_s;
    }
    if (!parsed->is_string())
        return default_token_lifetime_s;
    const auto whole = parsed->get<std::string>();
    return core::parse_signed(core::trim_white_space(whole)).value_or(default_token_lifetime_s);
}

core::AddressGuard MicrosoftClient::guard() const
{
    core::AddressGuard guard;
    guard.test_only = test_only;
    guard.allow_emulator_host = allow_emulator_host;
    return guard;
}

MicrosoftClient new_microsoft_client(const AppState& state)
{
    MicrosoftClient client;
    client.config = state.microsoft;
    client.test_only = state.test_mode.test_only;
    client.allow_emulator_host = state.test_mode.allow_emulator_host;
    client.resolver = state.address_resolver;
    return client;
}

std::expected<core::GuardedClientPtr, std::string> microsoft_http_client(const MicrosoftClient& c)
{
    // The first call builds the client from its guard and resolver, and concurrent calls wait for
    // it. The outcome is kept in the slot even when it is an error text, so later calls with that
    // slot return the same error without another attempt.
    std::call_once(c.slot->once,
                   [&c] { c.slot->client = core::token_http_client(c.guard(), c.resolver); });
    return c.slot->client;
}

std::string url_host(std::string_view address)
{
    // An address that doesn't parse, or has no host, gives an empty string, and
    // check_authority_host then passes that on to the host check.
    auto url = core::parse_url(address);
    if (!url || url->host_kind == core::UrlHostKind::none)
        return {};
    return url->host;
}

std::expected<void, core::TestOnlyRefusal> check_authority_host(const MicrosoftClient& client)
{
    return core::check_test_server_host(client.test_only, client.allow_emulator_host,
                                        url_host(client.config.authority));
}

// Sorts by name, so the body doesn't depend on the order in which callers add pairs; the stable
// sort keeps pairs of equal name in their given order.
std::string form_body(std::vector<std::pair<std::string, std::string>> pairs)
{
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    auto encode = [](std::string& out, std::string_view text) {
        constexpr char hex[] = "0123456789ABCDEF";
        // The bytes are taken as unsigned, since a negative char would index outside hex. A space
        // becomes %20, not a plus sign, and byte 0xE9 becomes %E9 (14 is 'E', 9 is '9').
        for (const unsigned char c : text) {
            const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                               (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                               c == '~';
            if (plain) {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 0x0F];
            }
        }
    };
    std::string body;
    for (const auto& [name, value] : pairs) {
        if (!body.empty())
            body += '&';
        encode(body, name);
        body += '=';
        encode(body, value);
    }
    return body;
}

// Nothing is sent until the client id, the authority's host and the HTTP client have passed their
// checks. Both sentences are views that are read after the request has been awaited, so the text
// behind them must outlive the coroutine.
asio::awaitable<std::expected<TokenAnswer, ImapError>>
request_tokens(platform::Runtime& runtime, MicrosoftClient client,
               std::vector<std::pair<std::string, std::string>> pairs,
               std::string_view unreachable_sentence, std::string_view unexpected_sentence)
{
    if (!client.config.client_id)
        co_return std::unexpected(ImapError::retry_later(std::string(not_set_up_sentence)));
    if (auto allowed = check_authority_host(client); !allowed)
        co_return std::unexpected(ImapError::test_only_refused(allowed.error().message));
    auto http = microsoft_http_client(client);
    if (!http)
        co_return std::unexpected(ImapError::sentence(http.error()));

    pairs.emplace_back("client_id", *client.config.client_id);
    platform::HttpRequest request;
    request.method = "POST";
    request.url = client.config.authority + "/token";
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = form_body(std::move(pairs));
    // Shared between this coroutine and the handler that moves away with the request, so the
    // buffer lives as long as either needs it.
    auto body = std::make_shared<std::string>();
    request.on_body = [body](std::string_view piece) {
        // Checked before appending, so the buffer never exceeds the limit: exactly 262144 bytes
        // are accepted, and a piece that would pass that is refused whole.
        if (body->size() + piece.size() > max_answer_bytes)
            return false;
        body->append(piece);
        return true;
    };
    auto answer = co_await (*http)->request(runtime, std::move(request));
    if (!answer)
        co_return std::unexpected(ImapError::retry_later(std::string(unreachable_sentence)));
    // The HTTP status isn't judged here. A refusal with a readable JSON body goes on as a normal
    // answer, and tokens_from_response reads the error and status from it.
    auto response = read_token_response(*body);
    if (!response)
        co_return std::unexpected(ImapError::retry_later(std::string(unexpected_sentence)));
    // A plain narrowing would wrap, turning 65965 into 429 and so into a try-again-later answer.
    // Values that don't fit become 0, which matches no status test.
    const auto status = answer->status >= 0 && answer->status <= 0xFFFF
                            ? static_cast<std::uint16_t>(answer->status)
                            : std::uint16_t{0};
    co_return TokenAnswer{std::move(*response), status};
}

// Gives a full pair of tokens or an error that tells waiting from signing in again. An access
// token decides first: when one is present, the error fields aren't looked at. Without one, an
// answer that names no error is taken as a passing failure.
std::expected<OAuthTokens, ImapError>
tokens_from_response(const TokenAnswer& answer, const std::optional<std::string>& previous_refresh,
                     std::string_view unexpected_sentence, platform::PreciseTime now)
{
    const auto& response = answer.response;
    // An empty token is no token: it would pass as fresh for its whole lifetime while every
    // sign-in with it failed, and an empty refresh token would replace the one that works.
    const auto given = [](const std::optional<std::string>& token) {
        return token && !token->empty() ? token : std::nullopt;
    };
    const auto access = given(response.access_token);
    if (!access) {
        const auto retry = ImapError::retry_later(std::string(unexpected_sentence));
        if (!response.error)
            return std::unexpected(retry);
        const auto& error = *response.error;
        // Tested before the codes, because a busy or failing service says nothing about the
        // sign-in. Falling through would end in a refusal and ask the user to sign in again for no
        // reason.
        if (error == "temporarily_unavailable" || error == "server_error" || answer.status >= 500 ||
            answer.status == 429)
            return std::unexpected(retry);
        std::vector<std::uint64_t> codes;
        // The code list wins over the description even when it is empty. Negative codes are
        // skipped, since the cast would turn them into huge unsigned numbers.
        if (response.error_codes) {
            for (const auto code : *response.error_codes) {
                if (code >= 0)
                    codes.push_back(static_cast<std::uint64_t>(code));
            }
        } else if (response.error_description) {
            codes = aadsts_codes(*response.error_description);
        }
        // Having no previous refresh token is what marks the sign-in as interactive. Code 65001
        // therefore gives adminApproval without one and expired with one. When neither the codes
        // nor the error name is known, the problem is expired.
        const auto problem =
            classify_sign_in_problem(codes, response.error, !previous_refresh.has_value())
                .value_or(SignInProblem::expired);
        auto api = sign_in_problem_error(problem);
        return std::unexpected(
            ImapError::sign_in_refused(std::move(api.message), std::move(api.help)));
    }
    // An answer may leave out the refresh token, and then the previous one goes on being used.
    // With neither, the access token couldn't be renewed once it ran out, so the sign-in is
    // refused.
    auto refresh = given(response.refresh_token);
    if (!refresh)
        refresh = given(previous_refresh);
    if (!refresh)
        return std::unexpected(ImapError::sign_in_refused(std::string(stay_signed_in_sentence)));
    // A lifetime of 172800 s is cut to 86400, while 3600 stays. A negative one isn't raised: it
    // gives an instant in the past, so the next use renews.
    const auto lifetime =
        std::min(token_lifetime_seconds(response.expires_in), max_token_lifetime_s);
    // Computed in floating point because a lifetime near the int64 minimum, times a million, would
    // overflow an integer. clamp_instant then brings the result into the storable range.
    const long double micros = static_cast<long double>(now.time_since_epoch().count()) +
                               static_cast<long double>(lifetime) * 1'000'000.0L;
    return OAuthTokens{*access, std::move(*refresh), clamp_instant(micros)};
}

// Without a key or a key store the tokens live in memory only. Without a cache the first
// access_token call has to find them in the key store.
MicrosoftTokenSource::MicrosoftTokenSource(platform::Runtime& runtime, MicrosoftClient client,
                                           std::optional<std::string> key,
                                           std::shared_ptr<store::SecretStore> secrets,
                                           std::shared_ptr<const platform::Clock> clock,
                                           std::optional<OAuthTokens> cache)
    : runtime_(runtime), client_(std::move(client)), key_(std::move(key)),
      secrets_(std::move(secrets)), clock_(std::move(clock)), cache_(std::move(cache))
{
}

// Takes the same lock as access_token, so it waits for a running renewal and returns its result.
// It neither reads the key store nor renews, and the tokens may be stale or absent.
asio::awaitable<std::optional<OAuthTokens>> MicrosoftTokenSource::cached_tokens()
{
    auto cache = co_await cache_.lock();
    co_return *cache;
}

asio::awaitable<std::expected<std::string, ImapError>> MicrosoftTokenSource::access_token()
{
    // Held across the renewal, so that concurrent callers wait for it and then find its tokens.
    auto cache = co_await cache_.lock();
    auto now = [this] {
        // Read anew at each use, since key store and network waits pass in between. The lifetime
        // of renewed tokens is thus counted from when their answer arrived.
        return platform::PreciseTime(std::chrono::milliseconds(clock_->now_ms()));
    };
    auto fresh = [&now](const OAuthTokens& tokens) {
        // Tokens with exactly renew_margin left still count as fresh; with less, they are renewed
        // ahead of their expiry.
        return tokens.expiresAt - now() >= renew_margin;
    };
    if (*cache && fresh(**cache))
        co_return (*cache)->accessToken;

    if (key_ && secrets_) {
        // The key store may be a D-Bus service: asked from the blocking pool.
        auto read = [secrets = secrets_, key = *key_] { return secrets->get_secret(key); };
        auto stored = co_await runtime_.run_blocking(std::move(read));
        // A key store that cannot be read (locked, its service gone) says nothing about the
        // sign-in: with nothing in hand, that is a wait for the store, not a signed-out account.
        if (!*cache && (!stored || !*stored))
            co_return std::unexpected(ImapError::retry_later(
                stored ? stored->error().sentence()
                       : store::SecretStoreError{"it did not answer"}.sentence()));
        // Three layers: the job gave a result, the store could be read, and it holds an entry for
        // the key. If one fails while older tokens are in the cache, these are renewed instead.
        if (stored && *stored && **stored) {
            auto tokens = read_oauth_tokens_json(***stored);
            // Stored tokens replace the cached ones only when they expire later, because a failed
            // write can leave the entry behind memory. Even when no longer fresh they are taken,
            // for their refresh token.
            if (tokens && (!*cache || tokens->expiresAt > (*cache)->expiresAt)) {
                *cache = std::move(*tokens);
                if (fresh(**cache))
                    co_return (*cache)->accessToken;
            }
        }
    }
    // Here the store was readable but had no usable entry, or this source has none, so there is no
    // refresh token to renew with.
    if (!*cache) {
        auto expired = sign_in_problem_error(SignInProblem::expired);
        co_return std::unexpected(ImapError::sign_in_refused(std::move(expired.message)));
    }

    const auto previous = (*cache)->refreshToken;
    std::vector<std::pair<std::string, std::string>> pairs{
        {"grant_type", "refresh_token"},
        {"refresh_token", previous},
        {"scope", std::string(microsoft_scope)},
    };
    auto answer = co_await request_tokens(runtime_, client_, std::move(pairs),
                                          renew_unreachable_sentence, renew_unexpected_sentence);
    // The cache is left as it was on this and the next failure, so a later call can try again with
    // the same refresh token.
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    auto tokens = tokens_from_response(*answer, previous, renew_unexpected_sentence, now());
    if (!tokens)
        co_return std::unexpected(std::move(tokens.error()));
    // Still under the cache lock, so callers waiting for it can't start a renewal with the old
    // refresh token before the new tokens are in place.
    co_await store_renewed(*tokens);
    *cache = std::move(*tokens);
    co_return (*cache)->accessToken;
}

asio::awaitable<void> MicrosoftTokenSource::store_renewed(const OAuthTokens& tokens)
{
    // A source already retired doesn't write at all. Retirement during the write is handled inside
    // the job, by a second look at the flag.
    if (!key_ || !secrets_ || retirement_->retired.load())
        co_return;
    // Written and, when need be, put right in one job: a worker stopped for a removal or a new
    // sign-in stops this task while the job runs, and the job then finishes on its own.
    auto write = [secrets = secrets_, key = *key_, json = oauth_tokens_json(tokens),
                  retirement = retirement_] {
        // A failed write is let go: the new tokens still serve from memory.
        (void)secrets->set_secret(key, json);
        // Retired while the write ran: the write may have landed after whoever retired the
        // source removed the entry or stored the account's new tokens, so put back what they
        // left.
        if (!retirement->retired.load())
            return;
        std::optional<std::string> entry;
        {
            // Only the copy is made under the lock; the key store call follows outside it, so
            // retire never has to wait for the store.
            std::lock_guard lock(retirement->entry_mutex);
            entry = retirement->entry;
        }
        (void)(entry ? secrets->set_secret(key, *entry) : secrets->delete_secret(key));
    };
    (void)co_await runtime_.run_blocking(std::move(write));
}

// The argument is what the key store should hold from now on: the account's new tokens as JSON, or
// nullopt when the entry should be gone. The entry is set before the flag, so a write that sees
// the flag also finds the matching entry.
void MicrosoftTokenSource::retire(std::optional<std::string> entry)
{
    {
        std::lock_guard lock(retirement_->entry_mutex);
        retirement_->entry = std::move(entry);
    }
    retirement_->retired.store(true);
}

void MicrosoftTokenSource::reinstate()
{
    // The entry stays: a renewal that saw the source retired may still be about to put it back,
    // and those are tokens of a sign-in that worked.
    retirement_->retired.store(false);
}

// Retires the current source, writes the new tokens to the key store and only then registers a new
// source. A failed write thus leaves the account with the source it had.
asio::awaitable<std::expected<std::shared_ptr<MicrosoftTokenSource>, sync::ApiError>>
store_signed_in_tokens(AppState& state, std::string account_id, OAuthTokens tokens)
{
    auto ready = ready_mail_services(state);
    if (!ready)
        co_return std::unexpected(std::move(ready.error()));
    const auto mail = *ready;
    if (!mail->engine)
        co_return std::unexpected(sync::ApiError(std::string(not_ready_sentence)));
    const auto entry = oauth_tokens_json(tokens);
    std::shared_ptr<MicrosoftTokenSource> previous;
    {
        // Held for the lookup only, not across the wait for the key store below. The map may
        // change meanwhile, which is why the failure path looks the account up again.
        std::lock_guard lock(state.microsoft_tokens_mutex);
        if (auto found = state.microsoft_tokens.find(account_id);
            found != state.microsoft_tokens.end())
            previous = found->second;
    }
    // Must come before the write: otherwise a renewal of the old sign-in could finish after it and
    // replace the new tokens with older ones. Given the new entry, a late write restores that
    // instead.
    if (previous)
        previous->retire(entry);
    if (auto stored = co_await key_store_set(*mail, account_id, entry); !stored) {
        // The old sign-in goes on serving the account, its renewals stored again. Only while it
        // is still the account's: a removal retires it for good.
        if (previous) {
            std::lock_guard lock(state.microsoft_tokens_mutex);
            if (auto found = state.microsoft_tokens.find(account_id);
                found != state.microsoft_tokens.end() && found->second == previous)
                previous->reinstate();
        }
        co_return std::unexpected(
            sync::ApiError(store::format_secret_store_error(stored.error())));
    }
    // Retires the previous source a second time with an equal entry, which changes nothing, and
    // also retires another source that took its place during the write.
    co_return register_microsoft_token_source(state, account_id, std::move(tokens));
}

// Puts a source holding these tokens in the account's place, whether or not one was there. It
// writes nothing to the key store itself.
std::expected<std::shared_ptr<MicrosoftTokenSource>, sync::ApiError>
register_microsoft_token_source(AppState& state, const std::string& account_id, OAuthTokens tokens)
{
    auto ready = ready_mail_services(state);
    if (!ready)
        return std::unexpected(std::move(ready.error()));
    const auto& mail = *ready;
    if (!mail->engine)
        return std::unexpected(sync::ApiError(std::string(not_ready_sentence)));
    std::shared_ptr<const platform::Clock> clock;
    {
        std::lock_guard lock(state.clock_mutex);
        clock = state.clock;
    }
    // Made before the tokens are moved into the new source, which would leave nothing to write for
    // the replaced one.
    auto entry = oauth_tokens_json(tokens);
    auto source =
        std::make_shared<MicrosoftTokenSource>(mail->engine->runtime(), new_microsoft_client(state),
                                               account_id, mail->secrets, clock, std::move(tokens));
    std::shared_ptr<MicrosoftTokenSource> replaced;
    {
        std::lock_guard lock(state.microsoft_tokens_mutex);
        auto& slot = state.microsoft_tokens[account_id];
        replaced = std::exchange(slot, source);
    }
    if (replaced)
        replaced->retire(std::move(entry));
    return source;
}

// Gives the account's source, creating one on first use that has no tokens yet and reads the key
// store when first asked. Returns nullptr when the mail services or the engine aren't ready, or
// the account is retired.
std::shared_ptr<MicrosoftTokenSource> microsoft_token_source_for(AppState& state,
                                                                 const std::string& account_id)
{
    auto ready = ready_mail_services(state);
    if (!ready || !(*ready)->engine)
        return nullptr;
    std::shared_ptr<const platform::Clock> clock;
    {
        std::lock_guard lock(state.clock_mutex);
        clock = state.clock;
    }
    auto made = std::make_shared<MicrosoftTokenSource>((*ready)->engine->runtime(),
                                                       new_microsoft_client(state), account_id,
                                                       (*ready)->secrets, clock, std::nullopt);
    std::lock_guard lock(state.microsoft_tokens_mutex);
    // A removal marks the account before it releases the source under this lock: a source
    // made for it afterwards would outlive the account.
    if ((*ready)->engine->is_retired(account_id))
        return nullptr;
    // Keeps a source that is already there and drops the one just made, so concurrent callers
    // share one source, and with it the lock that stops them from renewing twice.
    auto [slot, inserted] = state.microsoft_tokens.try_emplace(account_id, made);
    return slot->second;
}

void release_microsoft_token_source(AppState& state, const std::string& account_id)
{
    std::shared_ptr<MicrosoftTokenSource> released;
    {
        std::lock_guard lock(state.microsoft_tokens_mutex);
        if (auto found = state.microsoft_tokens.find(account_id);
            found != state.microsoft_tokens.end()) {
            // Moved out so that it is retired after the map's lock is released. Callers still
            // holding the source can go on using it, but it no longer stores its renewals.
            released = std::move(found->second);
            state.microsoft_tokens.erase(found);
        }
    }
    if (released)
        released->retire();
}

} // namespace wh::api
