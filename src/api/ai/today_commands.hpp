#pragma once
// The Today view with the state of the morning brief, the brief's settings and writing on
// request, and the receipt of what went to the cloud in the last seven days.

#include "api/commands/args.hpp"
#include "api/commands/table.hpp"
#include "api/views/views.hpp"
#include "intel/intel.hpp"
#include "sync/events.hpp"

#include <optional>

namespace wh::api {

// The six counts the brief's notice carries, from the Today sections at `now`; none when the
// store cannot be read.
std::optional<sync::BriefCounts> brief_counts(const store::MailStore& store, core::Timestamp now,
                                              const platform::TimeZone& zone);

// The receipt from the tally and the settings, for the day of `now` in `zone`.
views::IntelligenceReceiptView receipt_view(const intel::IntelState& state, core::Timestamp now,
                                            const platform::TimeZone& zone);

BodyResult<views::TodayView> today_get(AppState& state, args::TodayArgs args);
BodyResult<views::IntelligenceReceiptView> intelligence_receipt(AppState& state);
BodyResult<args::MorningBriefSettings> settings_morning_brief(AppState& state);
BodyResult<void> settings_set_morning_brief(AppState& state, args::MorningBriefSettings settings);
BodyResult<views::MorningBriefView> today_write_brief(AppState& state, args::BriefArgs args);

} // namespace wh::api
