/*
 * Serves the status, settings, server test, model list and locale commands of the AI engine, all
 * working on one shared object held in the app state. Each command gets that object from
 * shared_intel_from_task, reads or changes its state in short with_state calls, and awaits network
 * and key store work between those calls, not inside them. A probe's answer is written back only
 * while the engine choice and address it started from still hold. Changing the server clears the
 * previous answer before a new probe runs, so the old server's answer isn't taken for the new
 * one's.
 */
#include "api/intelligence/intelligence.hpp"

#include "api/commands/run.hpp"
#include "core/records.hpp"
#include "intel/ai/generate.hpp"
#include "intel/ai/local_server.hpp"

#include <cstdlib>
#include <utility>

namespace wh::api {

namespace {

std::string trimmed(std::string_view text)
{
    return std::string(core::trim_white_space(text));
}

// The view shows the server's address without its "user:password@"; an address sent back as
// shown means the stored one, credentials and all.
std::string address_as_stored(intel::Intel& intel, std::string_view typed)
{
    // With u:p@host stored, typing host returns u:p@host, while typing other returns other.
    // Trimming comes first, so stray spaces around the shown address don't stop it from matching.
    auto address = trimmed(typed);
    auto stored = intel.with_state([](const intel::IntelState& s) {
        return s.settings.serverAddress;
    });
    if (address != stored && address == intel::ai::address_without_user_info(stored))
        return stored;
    return address;
}

// Puts the password of the server's address in the key store, or takes one no longer used out
// of it; true when the key store holds the address's password, so that the file is written
// without it. Without a key store the address is kept whole, as given.
asio::awaitable<std::expected<bool, ApiError>> keep_server_password(intel::Intel& intel,
                                                                    const std::string& address)
{
    // The address is held by reference across the awaits below, so the caller has to keep it alive
    // until this task ends; intelligence_set_settings passes a member of its own local.
    const auto password = intel::ai::split_server_password(address).password;
    // The pair is copied out in one call, so the old address and its flag belong together. They
    // still describe the settings before the save, because the caller replaces them only after
    // this returns.
    const auto [old_address, kept] = intel.with_state([](const intel::IntelState& s) {
        return std::pair{s.settings.serverAddress, s.serverPasswordKept};
    });
    if (!intel.secrets)
        co_return false;
    // The same key serves whatever address is set, so the entry belongs to the current server and
    // not to one address among several.
    std::string key(intel::server_password_key);
    if (password) {
        // Saving other settings with an unchanged address and a password already kept leaves the
        // key store alone.
        if (kept && old_address == address)
            co_return true;
        auto stored = co_await store::set_secret_off_task(intel.runtime, intel.secrets,
                                                          std::move(key), *password);
        // A failed write ends the whole save: intelligence_set_settings returns this error before
        // it changes the state or the file.
        if (!stored)
            co_return std::unexpected(ApiError(store::format_secret_store_error(stored.error())));
        co_return true;
    }
    // A failed delete leaves the unused password behind silently.
    if (kept)
        (void)co_await store::delete_secret_off_task(intel.runtime, intel.secrets,
                                                     std::move(key));
    co_return false;
}

std::optional<std::string> locale_from_environment()
{
    // The first variable that is set and not empty wins, in the order POSIX gives them. With
    // LC_ALL empty and LC_TIME set to de_DE.UTF-8, the result is de_DE.UTF-8 and LANG isn't looked
    // at. The value is copied because the environment owns the text getenv points to.
    for (const char* name : {"LC_ALL", "LC_TIME", "LANG"})
        if (const char* value = std::getenv(name); value && *value)
            return std::string(value);
    return std::nullopt;
}

views::ModelWriter writer_of(intel::CloudProvider provider)
{
    // Every provider other than anthropic is shown as openAI, so a new provider needs its own case
    // here.
    return provider == intel::CloudProvider::anthropic ? views::ModelWriter::anthropic
                                                       : views::ModelWriter::openAI;
}

std::vector<intel::AiUse> use_list(const auto& uses)
{
    return {uses.begin(), uses.end()};
}

} // namespace

std::expected<intel::IntelPtr, ApiError> shared_intel(AppState& state)
{
    {
        std::lock_guard slot(state.intel_mutex);
        if (state.intel)
            return state.intel;
    }
    // Failing here leaves the slot empty, so a later call, made once the mail services exist,
    // tries again.
    if (!state.mail)
        return std::unexpected(ApiError(std::string(not_ready_sentence)));
    intel::IntelParts parts;
    parts.testOnly = state.test_mode;
    parts.dataFolder = state.data_folder;
    parts.store = state.mail->store;
    parts.secrets = state.mail->secrets;
    // Without a mail engine the runtime pointer keeps its default, and the object is made all the
    // same.
    if (state.mail->engine)
        parts.runtime = &state.mail->engine->runtime();
    parts.events = state.events;
    parts.transport = state.ai_transport;
    {
        // The clock and the overrides are each copied under their own mutex, and each lock is
        // released at the end of its block. No two of these locks are held at once, nor is either
        // held while the object is made.
        std::lock_guard lock(state.clock_mutex);
        parts.clock = state.clock;
    }
    {
        std::lock_guard lock(state.ai_overrides_mutex);
        parts.devServer = state.ai_overrides.local_server;
        parts.devModel = state.ai_overrides.model;
        parts.devCloudServer = state.ai_overrides.cloud_server;
    }
    parts.locale = locale_from_environment();
    // Made without the slot lock: making it reads the file and asks the key store over D-Bus.
    // When two first uses race, the first one stored is the one everybody keeps.
    auto made = intel::Intel::make(std::move(parts));
    std::lock_guard slot(state.intel_mutex);
    if (!state.intel)
        state.intel = std::move(made);
    return state.intel;
}

asio::awaitable<std::expected<intel::IntelPtr, ApiError>> shared_intel_from_task(AppState& state)
{
    {
        std::lock_guard slot(state.intel_mutex);
        if (state.intel)
            co_return state.intel;
    }
    const auto mail = state.mail;
    // Without an engine there is no runtime to hand blocking work to, so the object is made, or
    // the not-ready error returned, right on this task.
    if (!mail || !mail->engine)
        co_return shared_intel(state);
    auto make = [&state] { return shared_intel(state); };
    auto made = co_await mail->engine->runtime().run_blocking(std::move(make));
    if (!made)
        co_return std::unexpected(ApiError(made.error().message));
    co_return std::move(*made);
}

asio::awaitable<void> probe_local_server(intel::IntelPtr intel, bool force)
{
    struct Copy {
        bool engineOff;
        std::string address;
        std::string model;
        std::optional<std::chrono::steady_clock::time_point> lastProbe;
    };
    // The settings are copied so that the state isn't held during the network request. The copy
    // also serves as the reference that the result is checked against afterwards.
    const auto copy = intel->with_state([](const intel::IntelState& s) {
        return Copy{s.settings.engineOff, s.settings.serverAddress, s.settings.model, s.lastProbe};
    });
    if (copy.engineOff)
        co_return;
    // The age is cut to whole seconds: a probe 59.9 seconds old counts as 59 and is still fresh,
    // while one exactly 60 seconds old is repeated. With no earlier probe, or after a settings
    // change has reset lastProbe, the request goes out at once.
    if (!force && copy.lastProbe &&
        std::chrono::duration_cast<std::chrono::seconds>(intel->clock->steady_now() -
                                                         *copy.lastProbe)
                .count() < 60)
        co_return;

    // An address that is refused, a failed request and an empty model list all count as no answer,
    // since a server without models can't write anything.
    bool answered = false;
    if (auto server =
            intel::ai::check_local_server_address(copy.address, copy.model, intel->transport)) {
        auto models = co_await intel::ai::list_local_models(*server);
        answered = models && !models->empty();
    }

    const auto now = intel->clock->steady_now();
    const auto changed = intel->with_state([&](intel::IntelState& s) -> std::optional<bool> {
        // The settings may have changed during the request. An answer from the former address is
        // then dropped, and lastProbe stays as it is, so the new address isn't held back by this
        // probe.
        if (s.settings.engineOff != copy.engineOff || s.settings.serverAddress != copy.address)
            return std::nullopt;
        const bool before = s.localAnswered;
        s.localAnswered = answered;
        // The time is kept even when the answer is the same as before; otherwise an unchanged
        // server would be asked again on each status call.
        s.lastProbe = now;
        if (before == answered)
            return std::nullopt;
        return answered;
    });
    // An empty result means there is nothing to announce; a value is the new answer. Both
    // directions call changed(), but only a server that has begun to answer wakes the worker.
    if (!changed)
        co_return;
    intel->changed();
    if (*changed)
        intel->wake.wake();
}

std::optional<views::ModelWriter> writer_for_use(intel::Intel& intel, intel::AiUse use)
{
    if (intel::cloud_use_allowed(intel, use)) {
        const auto provider =
            intel.with_state([](const intel::IntelState& s) { return s.cloud.provider; });
        // The provider is read in a second step after the permission check and may be unset by
        // then, in which case the local server is considered instead.
        if (provider)
            return writer_of(*provider);
    }
    if (intel::local_server_available(intel))
        return views::ModelWriter::modelServer;
    return std::nullopt;
}

views::IntelligenceView intelligence_view(intel::Intel& intel)
{
    views::IntelligenceView view;
    view.engineAvailable = intel::local_server_available(intel);
    // The writers are worked out before the with_state call below, because writer_for_use enters
    // with_state itself.
    for (auto use : intel::all_ai_uses)
        view.uses.push_back({use, writer_for_use(intel, use)});
    intel.with_state([&](const intel::IntelState& s) {
        const auto& ai = s.settings;
        view.settings = {ai.engineOff ? args::EngineChoice::off : args::EngineChoice::localServer,
                         intel::ai::address_without_user_info(ai.serverAddress),
                         ai.model,
                         ai.writesSummaries,
                         ai.suggestsReplies,
                         ai.writingInstructions};
        auto& cloud = view.cloud;
        cloud.provider = s.cloud.provider;
        cloud.hasKey = s.hasKey;
        cloud.model = s.cloud.model;
        cloud.modelOnItsOwn = s.cloud.modelOnItsOwn;
        // Without a provider there is no default to look up, and both default fields keep their
        // initial values.
        if (s.cloud.provider) {
            cloud.defaultModel = intel::default_cloud_model(*s.cloud.provider, true);
            cloud.defaultModelOnItsOwn = intel::default_cloud_model(*s.cloud.provider, false);
        }
        for (const auto& m : s.cloud.models)
            cloud.models.push_back({m.id, m.name});
        cloud.allowed = use_list(s.cloud.allowed);
        // The view lists only the uses; the start time stored with each one stays here.
        for (const auto& [use, since] : s.cloud.onItsOwnSince)
            cloud.onItsOwn.push_back(use);
        cloud.agreed = use_list(s.cloud.agreed);
        cloud.excludedAccounts = {s.cloud.excludedAccounts.begin(), s.cloud.excludedAccounts.end()};
        cloud.dailyLimit = s.cloud.dailyLimit;
        cloud.problem = s.cloudProblem;
    });
    view.presets = {{"Ollama", std::string(intel::ai::ollama_address)},
                    {"LM Studio", std::string(intel::ai::lm_studio_address)}};
    return view;
}

BodyResult<views::IntelligenceView> intelligence_status(AppState& state)
{
    auto intel = co_await shared_intel_from_task(state);
    if (!intel)
        co_return std::unexpected(intel.error());
    // Unforced, so repeated status calls within a minute reuse the last answer.
    co_await probe_local_server(*intel, false);
    co_return intelligence_view(**intel);
}

BodyResult<views::IntelligenceView> intelligence_set_settings(AppState& state,
                                                              args::IntelligenceSettings settings)
{
    auto found = co_await shared_intel_from_task(state);
    if (!found)
        co_return std::unexpected(found.error());
    auto intel = *found;
    intel::IntelligenceSettings next;
    next.engineOff = settings.engine == args::EngineChoice::off;
    next.serverAddress = address_as_stored(*intel, settings.serverAddress);
    next.model = trimmed(settings.model);
    next.writingInstructions = intel::ai::first_chars(settings.writingInstructions, 500);
    next.writesSummaries = settings.writesSummaries;
    next.suggestsReplies = settings.suggestsReplies;
    // This runs before the state is touched, because it compares the new address with the old one
    // and because a key store failure must leave the current settings in force.
    auto password_kept = co_await keep_server_password(*intel, next.serverAddress);
    if (!password_kept)
        co_return std::unexpected(std::move(password_kept.error()));
    const bool server_changed = intel->with_state([&](intel::IntelState& s) {
        const auto& old = s.settings;
        // Only the engine choice, address and model count as a server change. Editing the writing
        // instructions or the two switches keeps the known answer and its probe time.
        const bool changed = old.engineOff != next.engineOff ||
                             old.serverAddress != next.serverAddress || old.model != next.model;
        s.settings = next;
        s.serverPasswordKept = *password_kept;
        if (changed) {
            s.localAnswered = false;
            s.lastProbe.reset();
        }
        return changed;
    });
    // Work the worker started under the old settings must not finish under the new ones.
    intel->abort_background_tasks();
    intel->save();
    // The forced probe runs before the worker is woken, so the worker starts with a fresh answer
    // for the new server.
    if (server_changed)
        co_await probe_local_server(intel, true);
    intel->wake.wake();
    intel->changed();
    // After a server change this usually returns at once, as the forced probe has just set
    // lastProbe. When only other settings changed, it refreshes an answer older than a minute
    // before the view is built.
    co_await probe_local_server(intel, false);
    co_return intelligence_view(*intel);
}

BodyResult<views::ServerTestView> intelligence_test_server(AppState& state,
                                                           args::IntelligenceSettings settings)
{
    auto found = co_await shared_intel_from_task(state);
    if (!found)
        co_return std::unexpected(found.error());
    auto intel = *found;
    // The settings under test are used straight from the request and are not stored, so a server
    // can be tried before it is saved.
    auto server = intel::ai::check_local_server_address(
        address_as_stored(*intel, settings.serverAddress), trimmed(settings.model),
        intel->transport);
    if (!server)
        co_return std::unexpected(ApiError(server.error()));
    const intel::ai::AiEngine engine{{}, intel::writing_context(*intel), std::move(*server)};
    auto tested = co_await intel::ai::test_engine(engine);
    if (!tested)
        co_return std::unexpected(ApiError(intel::ai::ai_error_text(tested.error())));
    // This probes the saved server, not the one just tested. When they are the same, the view
    // learns at once that it answers.
    co_await probe_local_server(intel, true);
    co_return views::ServerTestView{tested->model, tested->seconds};
}

BodyResult<std::vector<std::string>> intelligence_server_models(AppState& state,
                                                                args::ServerArgs request)
{
    auto intel = co_await shared_intel_from_task(state);
    if (!intel)
        co_return std::unexpected(intel.error());
    auto server = intel::ai::check_local_server_address(address_as_stored(**intel, request.address),
                                                        "", (*intel)->transport);
    if (!server)
        co_return std::unexpected(ApiError(server.error()));
    auto models = co_await intel::ai::list_local_models(*server);
    if (!models)
        co_return std::unexpected(ApiError(intel::ai::ai_error_text(models.error())));
    co_return std::move(*models);
}

BodyResult<void> intelligence_set_locale(AppState& state, args::IntelligenceLocale locale)
{
    auto intel = co_await shared_intel_from_task(state);
    if (!intel)
        co_return std::unexpected(intel.error());
    // A blank language falls back to English, so the state doesn't hold an empty one.
    const std::string language = trimmed(locale.language).empty() ? "en" : locale.language;
    const auto style = intel::locale_region_class(locale.locale);
    // The date style is updated on every call, but only a different language is reported as a
    // change and wakes the worker.
    const bool changed = (*intel)->with_state([&](intel::IntelState& s) {
        const bool different = s.language != language;
        s.language = language;
        s.dateStyle = style;
        return different;
    });
    // The AI worker keeps insights only in the current language.
    if (changed)
        (*intel)->wake.wake();
    co_return std::expected<void, ApiError>{};
}

} // namespace wh::api

WH_COMMAND_BODY(intelligence_status);
WH_COMMAND_BODY(intelligence_set_settings);
WH_COMMAND_BODY(intelligence_test_server);
WH_COMMAND_BODY(intelligence_server_models);
WH_COMMAND_BODY(intelligence_set_locale);
