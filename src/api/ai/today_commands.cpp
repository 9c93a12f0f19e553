/*
 * Answers the Today page, the counts for a brief and the receipt of cloud use, and reads, changes
 * and writes what concerns the morning brief. The page and the counts come from the same query for
 * upcoming items and trips. Each command first fetches the shared intel object, and the two that
 * depend on a model being available also probe the local server. Where a time is needed it is read
 * once from that object and passed down, so all parts of one answer agree on the moment. Settings
 * live in the intel state and are reached through `with_state`.
 */
#include "api/ai/today_commands.hpp"

#include "api/ai/summaries.hpp"
#include "api/commands/run.hpp"
#include "api/detect/today.hpp"
#include "api/intelligence/intelligence.hpp"
#include "api/state/command_helpers.hpp"
#include "intel/ai/brief.hpp"
#include "intel/detect/dates.hpp"
#include "store/detections.hpp"

#include <algorithm>
#include <limits>

namespace wh::api {

namespace {

using intel::AiUse;
using std::chrono::seconds;

constexpr seconds focus_reach{86'400};

core::Timestamp timestamp_of(intel::Instant at)
{
    return core::Timestamp(
        std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()));
}

std::int64_t ms_of(core::Timestamp at)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// Larger values become 4,294,967,295 instead of wrapping round to a small count.
std::uint32_t clamp_u32(std::uint64_t n)
{
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

std::vector<views::BriefLine> view_lines(const std::vector<intel::ai::BriefLine>& lines)
{
    std::vector<views::BriefLine> out;
    for (const auto& line : lines)
        out.push_back({line.text, line.threadIds});
    return out;
}

// The writer is known for a brief written during the same request; callers pass none for one that
// was read back.
views::MorningBriefView ready_view(const intel::BriefSummary& summary,
                                   std::optional<views::ModelWriter> writer)
{
    return views::brief::Ready{view_lines(summary.lines), writer, summary.writtenAt};
}

// The focus instant for the overview, one day after the item's start. There is none for an item
// without a start, nor for a start so late that adding the day would overflow. Comparing with the
// maximum minus a day tests this without overflowing itself.
std::optional<core::Timestamp> focus_end(const core::DetectedItem& item)
{
    if (!item.start)
        return std::nullopt;
    if (*item.start > core::Timestamp::max() - focus_reach)
        return std::nullopt;
    return *item.start + focus_reach;
}

} // namespace

// None when the overview can't be read, so a failure is not mistaken for a day with nothing in it.
std::optional<sync::BriefCounts> brief_counts(const store::MailStore& store, core::Timestamp now,
                                              const platform::TimeZone& zone)
{
    auto overview = upcoming_items_and_trips(store, now, std::nullopt, zone);
    if (!overview)
        return std::nullopt;
    sync::BriefCounts counts;
    // In the order of the section kinds.
    constexpr std::uint32_t sync::BriefCounts::*by_kind[] = {
        &sync::BriefCounts::needsReply, &sync::BriefCounts::waitingOn, &sync::BriefCounts::meetings,
        &sync::BriefCounts::deadlines, &sync::BriefCounts::parcels};
    // The kind's numeric value picks the field, so value 2 sets `meetings`. A kind added to the
    // enum needs its slot in the table at the same position, or this would read past the end or
    // fill the wrong count.
    for (const auto& section : overview->sections)
        counts.*by_kind[static_cast<std::size_t>(section.kind)] = section.total;
    counts.trips = clamp_u32(overview->trips.size());
    return counts;
}

// Builds one row for each cloud provider that is connected or has counted uses, then one for the
// uses that run under the on-its-own setting. It reads the state without locking, so the caller
// must hold the lock.
views::IntelligenceReceiptView receipt_view(const intel::IntelState& state, core::Timestamp now,
                                            const platform::TimeZone& zone)
{
    intel::CloudUseTally tally;
    for (const auto& [day, entries] : state.tally)
        for (const auto& [key, count] : entries)
            tally[day][key] = count;
    // Counts several uses together, matching them by name, and narrows to one provider when one is
    // given.
    auto sum = [&](std::initializer_list<AiUse> uses,
                   std::optional<intel::CloudProvider> provider) {
        std::vector<std::string> names;
        for (auto use : uses)
            names.emplace_back(intel::ai::ai_use_name(use));
        std::optional<std::string> provider_name;
        if (provider)
            provider_name = intel::ai::cloud_provider_name(*provider);
        return clamp_u32(intel::count_cloud_uses_last_week(tally, names, provider_name, now, zone));
    };

    views::IntelligenceReceiptView view;
    const auto connected = state.cloud.provider;
    for (auto provider : {intel::CloudProvider::anthropic, intel::CloudProvider::openAI}) {
        views::ReceiptRowView row;
        row.provider = provider;
        // The total covers the same five uses that are split up below, with drafts and rewrites
        // sharing one figure. A use added here needs a place in the split too, or the parts no
        // longer add up to the total.
        row.count =
            sum({AiUse::summarize, AiUse::draft, AiUse::rewrite, AiUse::ask, AiUse::writeRule},
                provider);
        // A provider that is no longer connected but has 3 counted uses keeps its row; with 0 it
        // is left out. The connected one is shown even at 0.
        if (connected != provider && row.count == 0)
            continue;
        row.summaries = sum({AiUse::summarize}, provider);
        row.drafts = sum({AiUse::draft, AiUse::rewrite}, provider);
        row.questions = sum({AiUse::ask}, provider);
        row.rules = sum({AiUse::writeRule}, provider);
        view.rows.push_back(row);
    }
    views::ReceiptRowView own;
    // These four uses are counted without naming a provider, and each has its own figure below.
    // The row appears when a provider is connected or something was counted.
    own.count = sum({AiUse::summaries, AiUse::detection, AiUse::waitingOn, AiUse::morningBrief},
                    std::nullopt);
    if (connected || own.count > 0) {
        own.summaries = sum({AiUse::summaries}, std::nullopt);
        own.read = sum({AiUse::detection}, std::nullopt);
        own.sent = sum({AiUse::waitingOn}, std::nullopt);
        own.briefs = sum({AiUse::morningBrief}, std::nullopt);
        view.rows.push_back(own);
    }
    view.isOnItsOwnOn = !state.cloud.onItsOwnSince.empty();
    return view;
}

BodyResult<views::TodayView> today_get(AppState& state, args::TodayArgs args)
{
    auto found = co_await probed_intel(state);
    if (!found)
        co_return std::unexpected(found.error());
    auto intel = *found;
    const auto now = timestamp_of(intel->now());
    const auto zone = intel->zone();

    std::optional<core::Timestamp> focus;
    // An item that no longer exists is not an error: the page is then built without a focus. Only
    // a failed read ends the command.
    if (args.focusItemId) {
        auto item = store::detected_item(*intel->store, *args.focusItemId);
        if (!item)
            co_return std::unexpected(database_read_error(item.error()));
        if (*item)
            focus = focus_end(**item);
    }
    auto overview = upcoming_items_and_trips(*intel->store, now, focus, zone);
    if (!overview)
        co_return std::unexpected(ApiError(std::move(overview.error())));

    views::TodayView view;
    view.sections = std::move(overview->sections);
    view.trips = std::move(overview->trips);
    // Availability is tested first, so a brief that is already stored is not shown while no model
    // may be used for it.
    if (!intel::ai_available_for_use(*intel, AiUse::morningBrief))
        view.summary = views::brief::Unavailable{};
    else if (auto brief = intel::read_morning_brief(*intel, now))
        view.summary = ready_view(*brief, std::nullopt);
    else
        view.summary = views::brief::NotWritten{};
    view.builtAtMs = ms_of(now);
    co_return view;
}

BodyResult<views::IntelligenceReceiptView> intelligence_receipt(AppState& state)
{
    auto found = co_await shared_intel_from_task(state);
    if (!found)
        co_return std::unexpected(found.error());
    auto intel = *found;
    const auto now = timestamp_of(intel->now());
    const auto zone = intel->zone();
    // Under the lock, so a request counted meanwhile is wholly in or wholly out.
    co_return intel->with_state(
        [&](const intel::IntelState& s) { return receipt_view(s, now, zone); });
}

BodyResult<args::MorningBriefSettings> settings_morning_brief(AppState& state)
{
    auto found = co_await shared_intel_from_task(state);
    if (!found)
        co_return std::unexpected(found.error());
    co_return (*found)->with_state([](const intel::IntelState& s) {
        return args::MorningBriefSettings{s.briefEnabled, s.briefMinute};
    });
}

// Changes both values in one locked step, so a reader using `with_state` can't see the new minute
// with the old switch.
BodyResult<void> settings_set_morning_brief(AppState& state, args::MorningBriefSettings settings)
{
    auto found = co_await shared_intel_from_task(state);
    if (!found)
        co_return std::unexpected(found.error());
    auto intel = *found;
    intel->with_state([&](intel::IntelState& s) {
        // Minutes run from 0 to 1439, which is 23:59; a larger value such as 2000 becomes 1439
        // instead of being refused.
        s.briefMinute = std::min<std::uint32_t>(settings.minute, 1439);
        s.briefEnabled = settings.enabled;
    });
    intel->save();
    // Woken last, so whoever waits on this finds the new settings already in the state.
    intel->wake.wake();
    co_return std::expected<void, ApiError>{};
}

BodyResult<views::MorningBriefView> today_write_brief(AppState& state, args::BriefArgs args)
{
    auto found = co_await probed_intel(state);
    if (!found)
        co_return std::unexpected(found.error());
    auto intel = *found;
    const auto now = timestamp_of(intel->now());
    if (!intel::ai_available_for_use(*intel, AiUse::morningBrief))
        co_return views::MorningBriefView{views::brief::Unavailable{}};
    // Unless forced, a brief that can already be read is returned and no model is asked.
    if (!args.force)
        if (auto brief = intel::read_morning_brief(*intel, now))
            co_return ready_view(*brief, std::nullopt);
    // Determined before the wait, so a settings change while the brief is being written doesn't
    // alter the writer named in the answer.
    const auto writer = writer_for_use(*intel, AiUse::morningBrief);
    auto written = co_await intel::write_brief_now(intel, now, intel->zone());
    // No brief is reported as a failed state inside a successful answer, not as a command error.
    if (!written)
        co_return views::MorningBriefView{views::brief::Failed{}};
    co_return ready_view(*written, writer);
}

} // namespace wh::api

WH_COMMAND_BODY(today_get);
WH_COMMAND_BODY(intelligence_receipt);
WH_COMMAND_BODY(settings_morning_brief);
WH_COMMAND_BODY(settings_set_morning_brief);
WH_COMMAND_BODY(today_write_brief);
