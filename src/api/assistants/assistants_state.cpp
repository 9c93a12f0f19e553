#include "api/assistants/assistants.hpp"
#include "store/accounts.hpp"

#include <chrono>

namespace wh::api {

std::shared_ptr<AssistantsRuntime> make_assistants_runtime()
{
    return std::make_shared<AssistantsRuntime>();
}

AssistantsRuntime& assistants_runtime(const AppState& state)
{
    return *state.assistants_runtime;
}

void set_assistants_self(const std::shared_ptr<AppState>& state)
{
    auto& runtime = assistants_runtime(*state);
    std::lock_guard lock(runtime.self_mutex);
    runtime.self = state;
}

std::set<std::string> accounts_open_to_assistants(const AppState& state)
{
    if (!state.mail || !state.mail->store)
        return {};
    auto accounts = store::all_accounts(*state.mail->store);
    if (!accounts)
        return {};
    const auto excluded = state.assistants.snapshot().settings.excludedAccounts;
    std::set<std::string> open;
    for (const auto& account : *accounts)
        if (!excluded.contains(account.id))
            open.insert(account.id);
    return open;
}

void record_draft_mark(AppState& state, const std::string& draft_id, DraftMark mark)
{
    constexpr auto kept_for = std::chrono::seconds(7'776'000);
    // A failed write keeps the mark in memory; the next save writes it.
    (void)state.assistants.update([&](AssistantsState& assistants) {
        const auto saved_at = mark.savedAt;
        auto& marks = assistants.marks.marks;
        marks[draft_id] = std::move(mark);
        std::erase_if(
            marks, [&](const auto& entry) { return saved_at - entry.second.savedAt >= kept_for; });
    });
}

} // namespace wh::api
