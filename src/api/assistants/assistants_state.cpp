/*
 * Keeps the marks of drafts saved for assistants and decides which accounts assistants may see.
 * Marks live in the stored assistants state and change only inside its update callbacks; the
 * hourly limit is counted from those same marks, so taking one back frees its place. The runtime
 * object is separate and reached through the application state, which must already hold one.
 */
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
    // Weak, because the state itself holds this runtime: a strong pointer would be a cycle that
    // keeps both alive.
    runtime.self = state;
}

std::set<std::string> accounts_open_to_assistants(const AppState& state)
{
    if (!state.mail || !state.mail->store)
        return {};
    auto accounts = store::all_accounts(*state.mail->store);
    // A failed read opens no account, rather than ones whose exclusion was not checked.
    if (!accounts)
        return {};
    const auto excluded = state.assistants.snapshot().settings.excludedAccounts;
    std::set<std::string> open;
    for (const auto& account : *accounts)
        if (!excluded.contains(account.id))
            open.insert(account.id);
    return open;
}

namespace {

// Stores the mark and forgets the marks saved 90 days or more before it.
void store_draft_mark(AssistantsState& assistants, const std::string& draft_id, DraftMark mark)
{
    constexpr auto kept_for = std::chrono::seconds(7'776'000);
    // Copied first, since the mark is moved from before the sweep needs its time.
    const auto saved_at = mark.savedAt;
    auto& marks = assistants.marks.marks;
    marks[draft_id] = std::move(mark);
    // Age is measured from the new mark, not the clock: the new mark has age zero and stays, as do
    // marks with later times.
    std::erase_if(marks,
                  [&](const auto& entry) { return saved_at - entry.second.savedAt >= kept_for; });
}

} // namespace

void record_draft_mark(AppState& state, const std::string& draft_id, DraftMark mark)
{
    // A failed write keeps the mark in memory; the next save writes it.
    (void)state.assistants.update([&](AssistantsState& assistants) {
        store_draft_mark(assistants, draft_id, std::move(mark));
    });
}

std::size_t drafts_saved_in_hour_before(const AssistantsState& assistants, core::Timestamp now)
{
    std::set<core::Timestamp> recent;
    // A mark exactly one hour old no longer counts: at 10:00, one from 09:00 is out and one from
    // 09:01 is in.
    for (const auto& [id, mark] : assistants.marks.marks)
        if (now - mark.savedAt < std::chrono::hours(1))
            recent.insert(mark.savedAt);
    return recent.size();
}

bool record_draft_mark_within(AppState& state, const std::string& draft_id, DraftMark mark,
                              std::size_t per_hour)
{
    bool recorded = false;
    (void)state.assistants.update_if([&](AssistantsState& assistants) {
        // With a limit of 10, nine counted instants let this mark in and ten refuse it, leaving
        // the marks untouched.
        if (drafts_saved_in_hour_before(assistants, mark.savedAt) >= per_hour)
            return false;
        store_draft_mark(assistants, draft_id, std::move(mark));
        recorded = true;
        return true;
    });
    return recorded;
}

void forget_draft_mark(AppState& state, const std::string& draft_id)
{
    (void)state.assistants.update_if(
        [&](AssistantsState& assistants) { return assistants.marks.marks.erase(draft_id) > 0; });
}

} // namespace wh::api
