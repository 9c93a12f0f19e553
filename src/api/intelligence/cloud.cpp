// Connecting a cloud provider with the user's API key, testing it, reloading its model list,
// setting what the cloud may do, and disconnecting. The key is kept only in the key store.

#include "api/commands/run.hpp"
#include "api/intelligence/intelligence.hpp"
#include "core/records.hpp"
#include "core/unicode.hpp"
#include "intel/ai/generate.hpp"

#include <array>

namespace wh::api {

namespace {

// The daily limits cloud_set_access accepts. Another number, such as 75, leaves the limit already
// set in place.
constexpr std::array<std::uint32_t, 5> allowed_daily_limits = {50, 100, 200, 500, 1000};

std::string trimmed(std::string_view text)
{
    return std::string(core::trim_white_space(text));
}

// True when the text holds any white-space character, ASCII or not.
bool has_white_space(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto decoded = core::unicode::decode_at(text, i);
        if (core::is_white_space(decoded.cp))
            return true;
        // Steps by the decoded length rather than one byte, so a character of several bytes is
        // judged once, as a whole code point.
        i += decoded.len;
    }
    return false;
}

std::string key_refused_sentence(intel::CloudProvider provider)
{
    return std::string("That doesn't look like an API key: it has spaces or line breaks in it. "
                       "Copy it again from ") +
           intel::ai::provider_failure_name(provider) + ".";
}

// What a request with the stored key needs. The provider and keyGeneration are read together
// before the key is fetched, so a connect or disconnect that finishes during the fetch leaves this
// number behind the one in the state.
struct KeyedIntel {
    intel::IntelPtr intel;
    intel::CloudProvider provider;
    std::string key;
    std::uint64_t keyGeneration = 0;
};

// The shared object with the connected provider and its key; "Add a key first." when either
// is missing or the key store does not answer.
asio::awaitable<std::expected<KeyedIntel, ApiError>> intel_with_key(AppState& state)
{
    auto found = co_await shared_intel_from_task(state);
    if (!found)
        co_return std::unexpected(found.error());
    auto intel = *found;
    // Copies both values out in one with_state call, so they belong to the same moment and nothing
    // refers into the state across the co_await below.
    const auto [provider, generation] = intel->with_state([](const intel::IntelState& s) {
        return std::pair{s.cloud.provider, s.keyGeneration};
    });
    if (provider && intel->secrets) {
        auto key = co_await store::get_secret_off_task(intel->runtime, intel->secrets,
                                                       intel::ai_key_name(*provider));
        // Two checks: the outer one fails when the key store gave an error, the inner one when it
        // answered but holds no key for this provider.
        if (key && *key)
            co_return KeyedIntel{intel, *provider, std::move(**key), generation};
    }
    co_return std::unexpected(ApiError(std::string(add_key_first_sentence)));
}

// The shared ending of the commands that return the settings view. The pointer is taken by value,
// so the coroutine holds its own copy while the probe is suspended.
asio::awaitable<views::IntelligenceView> finish_with_view(intel::IntelPtr intel)
{
    co_await probe_local_server(intel, false);
    co_return intelligence_view(*intel);
}

// Forgets the failures counted so far, since they were met with a key that is being replaced or
// removed. It changes the state directly, so it is called from inside with_state.
void clear_back_off(intel::IntelState& s)
{
    s.cloudProblem.reset();
    s.pausedUntil.reset();
    s.cloudFailures = 0;
    s.cloudStopped = false;
}

} // namespace

// Works from the least lasting step to the most lasting: check the key's form, try it at the
// provider, store it, then change the settings. A failure in any of these steps returns before the
// settings are touched, so an earlier connection stays as it was.
BodyResult<views::IntelligenceView> cloud_connect(AppState& state, args::CloudKeyArgs request)
{
    auto found = co_await shared_intel_from_task(state);
    if (!found)
        co_return std::unexpected(found.error());
    auto intel = *found;
    if (request.key.empty() || has_white_space(request.key))
        co_return std::unexpected(ApiError(key_refused_sentence(request.provider)));

    // Fetching the model list doubles as the trial of the key: one the provider refuses ends here
    // and is never stored.
    auto api = intel::cloud_api_config(*intel, request.provider, request.key);
    auto models = co_await intel::ai::list_cloud_models(api);
    if (!models)
        co_return std::unexpected(ApiError(intel::ai::ai_error_text(models.error())));
    if (!intel->secrets)
        co_return std::unexpected(ApiError(std::string(not_ready_sentence)));
    if (auto stored = co_await store::set_secret_off_task(
            intel->runtime, intel->secrets, intel::ai_key_name(request.provider), request.key);
        !stored)
        co_return std::unexpected(ApiError(store::format_secret_store_error(stored.error())));

    // Read before the state is overwritten below, as it is the only record of which other key to
    // delete.
    const auto old = intel->with_state([](const intel::IntelState& s) { return s.cloud.provider; });
    // A key of another provider is no longer used; a failed delete leaves it behind silently.
    if (old && *old != request.provider)
        (void)co_await store::delete_secret_off_task(intel->runtime, intel->secrets,
                                                     intel::ai_key_name(*old));

    intel->with_state([&](intel::IntelState& s) {
        // Model choices, permissions and the limit belong to one provider, so changing provider
        // starts from defaults, while a new key for the same provider keeps them.
        if (s.cloud.provider != request.provider)
            s.cloud = intel::CloudSettings{};
        s.cloud.provider = request.provider;
        s.cloud.models = std::move(*models);
        clear_back_off(s);
        // Engines built earlier carry the lower number, which tells their key apart from this one.
        s.keyGeneration += 1;
        s.hasKey = true;
    });
    // Background work sent with the old key must not go on trying it.
    intel->abort_background_tasks();
    intel->save();
    intel->changed();
    co_return co_await finish_with_view(intel);
}

BodyResult<views::ServerTestView> cloud_test(AppState& state)
{
    auto keyed = co_await intel_with_key(state);
    if (!keyed)
        co_return std::unexpected(keyed.error());
    auto intel = keyed->intel;
    // The test runs on the model that summarizing would use; a different model set for other uses
    // is not tried by it.
    const auto model = intel->with_state([](const intel::IntelState& s) {
        return intel::cloud_model_for_use(s.cloud, intel::AiUse::summarize);
    });
    // No use: the test is not counted, while its outcome enters the back-off state like any
    // cloud request.
    intel::ai::CloudEngine cloud{
        intel::cloud_api_config(*intel, keyed->provider, std::move(keyed->key)), model, intel,
        std::nullopt, keyed->keyGeneration};
    const intel::ai::AiEngine engine{{}, intel::writing_context(*intel), std::move(cloud)};
    auto tested = co_await intel::ai::test_engine(engine);
    if (!tested)
        co_return std::unexpected(ApiError(intel::ai::ai_error_text(tested.error())));
    co_return views::ServerTestView{tested->model, tested->seconds};
}

// Replaces nothing but the model list. When the provider can't be reached or refuses, the old list
// stays, and the key generation and back-off are left alone in either case.
BodyResult<views::IntelligenceView> cloud_reload_models(AppState& state)
{
    auto keyed = co_await intel_with_key(state);
    if (!keyed)
        co_return std::unexpected(keyed.error());
    auto intel = keyed->intel;
    auto models = co_await intel::ai::list_cloud_models(
        intel::cloud_api_config(*intel, keyed->provider, std::move(keyed->key)));
    if (!models)
        co_return std::unexpected(ApiError(intel::ai::ai_error_text(models.error())));
    intel->with_state([&](intel::IntelState& s) { s.cloud.models = std::move(*models); });
    intel->save();
    co_return co_await finish_with_view(intel);
}

// The request describes the whole access, not a change to it: a use left out of `allowed` or
// `onItsOwn` is switched off. Everything is applied in one with_state call, so the settings are
// not seen half changed.
BodyResult<views::IntelligenceView> cloud_set_access(AppState& state, args::CloudAccessArgs access)
{
    auto found = co_await shared_intel_from_task(state);
    if (!found)
        co_return std::unexpected(found.error());
    auto intel = *found;
    // Read once, so uses switched on together share the same start time.
    const auto now = intel->now();
    intel->with_state([&](intel::IntelState& s) {
        auto& cloud = s.cloud;
        cloud.model = trimmed(access.model);
        cloud.modelOnItsOwn = trimmed(access.modelOnItsOwn);
        cloud.allowed.clear();
        // Uses that the user doesn't start are dropped without an error, so they can't be allowed
        // through this list.
        for (auto use : access.allowed)
            if (intel::is_user_started(use))
                cloud.allowed.insert(use);
        // Goes through the known uses rather than the requested ones. That way a use missing from
        // the request is switched off, and a listed one that doesn't run on its own has no effect.
        for (auto use :
             intel::on_its_own_uses({intel::all_ai_uses.begin(), intel::all_ai_uses.end()})) {
            const bool on = std::find(access.onItsOwn.begin(), access.onItsOwn.end(), use) !=
                            access.onItsOwn.end();
            // A use that is already on keeps its first start time. Switched on at 1000 and saved
            // again at 5000, it still says 1000; switched off and then on at 9000, it says 9000.
            if (on && !cloud.onItsOwnSince.contains(use)) {
                cloud.onItsOwnSince[use] = now;
                cloud.agreed.insert(use);
            } else if (!on) {
                // Only the start time goes. The use stays in `agreed`, which therefore also holds
                // uses that were on earlier.
                cloud.onItsOwnSince.erase(use);
            }
        }
        cloud.excludedAccounts = {access.excludedAccounts.begin(), access.excludedAccounts.end()};
        if (std::find(allowed_daily_limits.begin(), allowed_daily_limits.end(),
                      access.dailyLimit) != allowed_daily_limits.end())
            cloud.dailyLimit = access.dailyLimit;
    });
    // A background request sent under the old access must not go on (a cloud generation tries
    // more than once) or be stored.
    intel->abort_background_tasks();
    intel->save();
    // Comes after the state is written, so whatever wakes up finds the new access.
    intel->wake.wake();
    intel->changed();
    co_return co_await finish_with_view(intel);
}

// Clears the settings before deleting the key, so a command that starts while the delete is
// awaited finds no provider and is told to add a key first.
BodyResult<views::IntelligenceView> cloud_remove(AppState& state)
{
    auto found = co_await shared_intel_from_task(state);
    if (!found)
        co_return std::unexpected(found.error());
    auto intel = *found;
    // Hands back the provider it clears, because the name of the key to delete is derived from it.
    const auto old = intel->with_state([](intel::IntelState& s) {
        auto provider = s.cloud.provider;
        s.cloud = intel::CloudSettings{};
        clear_back_off(s);
        s.keyGeneration += 1;
        s.hasKey = false;
        return provider;
    });
    intel->abort_background_tasks();
    // Held back instead of returned at once, so that a failed delete doesn't skip saving and
    // announcing the cleared settings.
    std::optional<std::string> key_problem;
    if (old && intel->secrets)
        if (auto deleted = co_await store::delete_secret_off_task(intel->runtime, intel->secrets,
                                                                  intel::ai_key_name(*old));
            !deleted)
            key_problem = store::format_secret_store_error(deleted.error());
    intel->save();
    intel->changed();
    // The settings are cleared either way; a key the store kept is the user's to know about.
    if (key_problem)
        co_return std::unexpected(ApiError(*key_problem));
    co_return co_await finish_with_view(intel);
}

} // namespace wh::api

WH_COMMAND_BODY(cloud_connect);
WH_COMMAND_BODY(cloud_test);
WH_COMMAND_BODY(cloud_reload_models);
WH_COMMAND_BODY(cloud_set_access);
WH_COMMAND_BODY(cloud_remove);
