#pragma once
// Schema.org reservation and delivery data (JSON-LD in booking and shipping mail) turned into
// detected items: flights, train and bus journeys, stays, car rentals, event and restaurant
// bookings, parcels.

#include "intel/detect/detector.hpp"

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wh::intel {

struct SchemaDate {
    Timestamp instant{};
    std::optional<int> offset; // seconds east of UTC, when the text carried one
    bool isAllDay = false;
};

std::optional<DetectedItem> map_schema_object(const nlohmann::json& object,
                                              const DetectionMessage& message,
                                              const platform::TimeZone& zone);
std::optional<SchemaDate> parse_schema_date(const nlohmann::json* value,
                                            const platform::TimeZone& zone);
std::optional<std::string> json_text(const nlohmann::json* value);
std::optional<std::string> json_text_or_name(const nlohmann::json* value);
std::optional<std::string> time_zone_label(const SchemaDate& date);

// The objects that carry a "@type" in the JSON-LD blocks of an HTML body, in document order,
// at most `limit` in all. A block that is not JSON, larger than a quarter of a megabyte or
// nested deeper than 64 levels is skipped.
std::vector<nlohmann::json> json_ld_objects(std::string_view html, std::size_t limit);

} // namespace wh::intel
