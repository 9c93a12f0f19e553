/*
 * Answers the interface's requests about assistants from the state held in AppState. Reading and
 * saving the settings both end in assistants_view, which builds its answer from one snapshot, so a
 * save is answered with the state as it stands afterwards. Saving stores the settings first and
 * then calls start_assistants_server, and reports a failed write only after that. Asking for a
 * draft's mark goes through mark_view, before and after a possible copy from the message the draft
 * came from.
 */
#include "api/assistants/commands.hpp"

#include "api/assistants/assistants.hpp"
#include "api/commands/run.hpp"
#include "api/state/command_helpers.hpp"
#include "api/state/services.hpp"
#include "core/unicode.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"
#include "store/bodies.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace wh::api {

namespace {

views::AssistantsView assistants_view(AppState& state)
{
    const auto snapshot = state.assistants.snapshot();
    const auto zone = platform::TimeZone::local();
    const std::int64_t now = current_clock(state)->now_ms();
    // Six days back plus today makes seven calendar days: on 2024-05-10 the first is 2024-05-04.
    // Zero-padded dates sort as text in date order, which is what lets lower_bound find the start
    // of the week.
    const std::string first_day = zone.format(zone.add_days(now, -6), "%Y-%m-%d");

    std::map<std::string, views::AssistantWeekRowView> by_client;
    for (auto day = snapshot.tally.days.lower_bound(first_day); day != snapshot.tally.days.end();
         ++day) {
        for (const auto& [client, counts] : day->second) {
            auto& row = by_client[client];
            row.client = client;
            row.conversations += counts.conversations;
            row.lookups += counts.lookups;
            row.drafts += counts.drafts;
        }
    }
    auto sum = [](const views::AssistantWeekRowView& row) {
        // Widened to 64 bits before adding, so that the sum can't wrap in a narrower counter type.
        return std::uint64_t{row.conversations} + row.lookups + row.drafts;
    };
    views::AssistantsView view;
    for (auto& [client, row] : by_client)
        if (sum(row) > 0)
            view.week.push_back(std::move(row));
    // The rows come out of the map in client order, and the stable sort keeps that order between
    // clients with equal sums.
    std::stable_sort(view.week.begin(), view.week.end(),
                     [&](const auto& a, const auto& b) { return sum(a) > sum(b); });
    // Drafts count for the sorting but not as reads: 3 conversations, 2 lookups and 1 draft sort
    // as 6 and add 5 here.
    for (const auto& row : view.week)
        view.totalReads += row.conversations + row.lookups;

    view.supported = true;
    view.isOn = snapshot.settings.isOn;
    view.excludedAccounts.assign(snapshot.settings.excludedAccounts.begin(),
                                 snapshot.settings.excludedAccounts.end());
    view.startProblem = assistants_start_problem(state);
    const auto program = program_path_from("/proc/self/exe");
    // A Linux path may hold any bytes, while JSON text must be valid UTF-8.
    view.snippet = assistants_snippet(program ? core::unicode::make_valid_utf8(program->string())
                                              : std::string("/usr/bin/wrenhollow"));
    if (snapshot.tally.lastConnected)
        view.lastConnectedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   snapshot.tally.lastConnected->time_since_epoch())
                                   .count();
    return view;
}

std::optional<views::AssistantMarkView> mark_view(const AppState& state, const std::string& id)
{
    // Copied out of the snapshot, so that `found` points into a map that is still alive when it is
    // read.
    const auto marks = state.assistants.snapshot().marks.marks;
    auto found = marks.find(id);
    if (found == marks.end())
        return std::nullopt;
    return views::AssistantMarkView{found->second.client, found->second.neverWrittenTo};
}

} // namespace

std::string assistants_snippet(std::string_view program_path)
{
    // The JSON writer adds the surrounding quotes and escapes the path, so the text below must not
    // quote it again.
    const std::string command = platform::write_json_compact(nlohmann::json(program_path));
    return "{\n  \"mcpServers\": {\n    \"wrenhollow\": {\n      \"command\": " + command +
           ",\n      \"args\": [\"--mcp\"]\n    }\n  }\n}";
}

BodyResult<views::AssistantsView> assistants_get(AppState& state)
{
    co_return assistants_view(state);
}

BodyResult<views::AssistantsView> assistants_set(AppState& state,
                                                 args::AssistantsSettingsArgs arguments)
{
    auto saved = state.assistants.update([&](AssistantsState& assistants) {
        assistants.settings.isOn = arguments.isOn;
        assistants.settings.excludedAccounts = std::set<std::string>(
            arguments.excludedAccounts.begin(), arguments.excludedAccounts.end());
    });
    // The switch takes effect at once either way; a consent that could not be written would
    // come back as it was at the next start, so the user is told.
    start_assistants_server(state);
    if (!saved)
        co_return std::unexpected(sync::ApiError(std::move(saved.error().message)));
    co_return assistants_view(state);
}

BodyResult<std::optional<views::AssistantMarkView>>
assistants_mark(AppState& state, args::AssistantMarkArgs arguments)
{
    // A mark the draft already has is kept. When the message is not found or has no messageID,
    // nothing is copied and the answer is empty.
    if (arguments.fromMessageId && !mark_view(state, arguments.draftId)) {
        if (!state.mail || !state.mail->store)
            co_return std::unexpected(sync::ApiError(std::string(not_ready_sentence)));
        auto message = store::message_by_id(*state.mail->store, *arguments.fromMessageId);
        if (message && *message && (*message)->messageID)
            copy_draft_mark(state.assistants, *(*message)->messageID, arguments.draftId);
    }
    co_return mark_view(state, arguments.draftId);
}

} // namespace wh::api

WH_COMMAND_BODY(assistants_get);
WH_COMMAND_BODY(assistants_set);
WH_COMMAND_BODY(assistants_mark);
