#pragma once
// The content of the Today view: short sections (conversations that need a reply or wait on
// someone, today's meetings, the coming week's deadlines, parcels due soon) and the user's
// trips, each a group of flights, journeys, stays and bookings that belong together. Reads
// the store only.

#include "api/views/views.hpp"
#include "core/detected.hpp"
#include "platform/time.hpp"
#include "store/database.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace wh::api {

struct TodayOverview {
    std::vector<views::TodaySectionView> sections;
    std::vector<views::TripView> trips;
};

views::DetectedItemView detected_item_view(const core::DetectedItem& item,
                                           const std::string& message_id,
                                           std::optional<core::Timestamp> added_at);

// The item as lists show it at `now`: a repeating meeting as its next occurrence from today on
// that no later invitation moved or cancelled (nothing once the series is over), any other item
// as it is.
std::optional<core::DetectedItem> item_as_listed(const store::MailStore& store,
                                                 const core::DetectedItem& item,
                                                 core::Timestamp now,
                                                 const platform::TimeZone& zone);

// `focus_bound` stretches the windows so that a chosen item is included. Fails with the
// database sentence; nothing partial is returned.
std::expected<TodayOverview, std::string>
upcoming_items_and_trips(const store::MailStore& store, core::Timestamp now,
                         std::optional<core::Timestamp> focus_bound,
                         const platform::TimeZone& zone);

// The words of a trip title: the first flight or train's destination, else the first stay's
// city, else the first item's title.
std::string trip_title(const std::vector<core::DetectedItem>& items);
// The city of a location: "Hotel Adlon, Berlin" gives "Berlin".
std::optional<std::string> location_city(const std::optional<std::string>& location);

} // namespace wh::api
