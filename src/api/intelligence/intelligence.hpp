#pragma once
// The AI engine's settings and status commands, and the cloud commands: the local model
// server's settings and test, the interface language, and connecting, testing and limiting a
// cloud provider. API keys live only in the system key store.

#include "api/commands/args.hpp"
#include "api/commands/table.hpp"
#include "api/views/views.hpp"
#include "intel/intel.hpp"

#include <expected>
#include <string>
#include <vector>

namespace wh::api {

inline constexpr std::string_view add_key_first_sentence = "Add a key first.";

// The state's shared AI engine object, made on first use from "intelligence.json". Fails with
// the not-ready sentence before start-up has made the mail services.
std::expected<intel::IntelPtr, ApiError> shared_intel(AppState& state);
// The same from a task. Making the object asks the key store whether the provider's key is
// there, which may wait for a locked keyring: it is then made on the blocking pool.
asio::awaitable<std::expected<intel::IntelPtr, ApiError>> shared_intel_from_task(AppState& state);

// Refreshes whether the local model server answers (at most once a minute unless forced).
asio::awaitable<void> probe_local_server(intel::IntelPtr intel, bool force);

// Who would write for the use now: the connected provider when the cloud may serve it, else
// the local model server when it answered, else none.
std::optional<views::ModelWriter> writer_for_use(intel::Intel& intel, intel::AiUse use);
views::IntelligenceView intelligence_view(intel::Intel& intel);

BodyResult<views::IntelligenceView> intelligence_status(AppState& state);
BodyResult<views::IntelligenceView> intelligence_set_settings(AppState& state,
                                                              args::IntelligenceSettings settings);
BodyResult<views::ServerTestView> intelligence_test_server(AppState& state,
                                                           args::IntelligenceSettings settings);
BodyResult<std::vector<std::string>> intelligence_server_models(AppState& state,
                                                                args::ServerArgs server);
BodyResult<void> intelligence_set_locale(AppState& state, args::IntelligenceLocale locale);

BodyResult<views::IntelligenceView> cloud_connect(AppState& state, args::CloudKeyArgs request);
BodyResult<views::ServerTestView> cloud_test(AppState& state);
BodyResult<views::IntelligenceView> cloud_reload_models(AppState& state);
BodyResult<views::IntelligenceView> cloud_set_access(AppState& state, args::CloudAccessArgs access);
BodyResult<views::IntelligenceView> cloud_remove(AppState& state);

} // namespace wh::api
