/*
 * Reads structured booking and shipping data out of mail HTML and turns it into detected items.
 * json_ld_objects cuts the JSON-LD script blocks out of the body, checks size and nesting before
 * parsing, and gathers the typed objects. map_schema_object takes one such object, picks a branch
 * by its type name, and fills an item whose id is computed last, from the finished fields. Lookups
 * go through member and json_text, which pass absence along as null or nullopt, so a branch tests
 * just the values it cannot do without. Times go through parse_schema_date, which needs a zone for
 * text that carries no offset.
 */
#include "intel/detect/schema.hpp"

#include "core/records.hpp"
#include "core/unicode.hpp"
#include "intel/detect/airports.hpp"
#include "intel/detect/dates.hpp"
#include "intel/detect/rules.hpp"

#include <cstdlib>
#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace wh::intel {
namespace {

using core::DetectedKind;
using core::Place;
using nlohmann::json;
using platform::TimeZone;

constexpr std::size_t max_block_bytes = 256 * 1024;
constexpr int max_block_depth = 64;

// Accepts null and non-objects, so lookups can be chained without a check at each step, as seat_of
// does. The pointer aims into the object's own storage and lives no longer than it. A key holding
// JSON null gives a non-null pointer, which json_text later turns into nullopt.
const json* member(const json* object, std::string_view key)
{
    if (!object || !object->is_object())
        return nullptr;
    auto it = object->find(std::string(key));
    return it == object->end() ? nullptr : &*it;
}

// Order of the keys is order of preference, and presence alone decides: a key whose value turns
// out unreadable still wins over the later ones.
const json* first_present(const json& object, std::initializer_list<std::string_view> keys)
{
    for (auto key : keys)
        if (auto* value = member(&object, key))
            return value;
    return nullptr;
}

// An object without a name takes its code as the name, so a returned place has a name in every
// case. A bare string gives a place without a code, and then no airport time zone can be looked up
// for it.
std::optional<Place> airport_place(const json* value)
{
    if (!value)
        return std::nullopt;
    if (value->is_object()) {
        auto code = json_text(member(value, "iataCode"));
        auto name = json_text(member(value, "name"));
        if (!name)
            name = code;
        if (!name)
            return std::nullopt;
        return Place{*name, code};
    }
    auto name = json_text(value);
    if (!name)
        return std::nullopt;
    return Place{*name, std::nullopt};
}

// Plain text is used as it stands. An address object is joined from the parts that are there, so a
// street and a country without a town give "1 High Street, GB" with no empty gap.
std::optional<std::string> address_text(const json* value)
{
    if (auto text = json_text(value))
        return text;
    if (!value || !value->is_object())
        return std::nullopt;
    std::string joined;
    for (auto key : {"streetAddress", "addressLocality", "addressCountry"}) {
        if (auto part = json_text_or_name(member(value, key))) {
            if (!joined.empty())
                joined += ", ";
            joined += *part;
        }
    }
    if (joined.empty())
        return std::nullopt;
    return joined;
}

// The digits of a fixed-width number, ASCII only.
std::optional<int> digits(std::string_view text)
{
    // There is no overflow check, so callers must keep the text short; nine digits, at most
    // 999,999,999, still fit a 32-bit int. Signs and spaces are refused, and leading zeros are
    // harmless: "08" gives 8.
    int value = 0;
    if (text.empty())
        return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::optional<platform::CivilDate> iso_date(std::string_view text)
{
    // The exact length and the two dashes are checked first, which makes the fixed substr
    // positions below valid.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    auto y = digits(text.substr(0, 4)), m = digits(text.substr(5, 2)),
         d = digits(text.substr(8, 2));
    if (!y || !m || !d || !is_valid_date(*y, *m, *d))
        return std::nullopt;
    return platform::CivilDate{*y, *m, *d};
}

// Date, "T" or a space, hours and minutes, optional seconds and fraction; read as UTC.
std::optional<std::int64_t> iso_date_time_ms(std::string_view text)
{
    // Sixteen characters is the length of "2024-05-01T10:30", so every fixed index up to the
    // minutes is in range after this check.
    if (text.size() < 16)
        return std::nullopt;
    auto day = iso_date(text.substr(0, 10));
    if (!day || (text[10] != 'T' && text[10] != ' ') || text[13] != ':')
        return std::nullopt;
    auto hour = digits(text.substr(11, 2)), minute = digits(text.substr(14, 2));
    if (!hour || !minute || *hour > 23 || *minute > 59)
        return std::nullopt;
    int second = 0, millis = 0;
    std::string_view rest = text.substr(16);
    if (!rest.empty()) {
        // Whatever follows the minutes must begin with a colon and two digits; a fraction without
        // seconds is refused.
        if (rest.size() < 3 || rest[0] != ':')
            return std::nullopt;
        auto s = digits(rest.substr(1, 2));
        if (!s || *s > 60)
            return std::nullopt;
        // A leap second, written as 60, is accepted and folded into 59 so that the time stays
        // within its minute.
        second = std::min(*s, 59);
        rest = rest.substr(3);
        if (!rest.empty()) {
            if (rest[0] != '.' && rest[0] != ',')
                return std::nullopt;
            auto fraction = rest.substr(1);
            // The cap of nine digits keeps the value that digits builds within an int.
            if (fraction.empty() || fraction.size() > 9 || !digits(fraction))
                return std::nullopt;
            // Cut or padded to three digits, the fraction reads directly as milliseconds: ".5"
            // becomes "500", and ".123456" becomes "123", truncated and not rounded.
            std::string three(fraction.substr(0, 3));
            three.resize(3, '0');
            millis = *digits(three);
        }
    }
    auto days =
        date::sys_days(date::year(day->year) / date::month(static_cast<unsigned>(day->month)) /
                       date::day(static_cast<unsigned>(day->day)));
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(days.time_since_epoch()).count();
    // The long long factor keeps the product out of int range trouble. For 10:30:15 the inner sum
    // is 37,815 seconds, which adds 37,815,000 ms to the start of the day.
    return ms + ((*hour * 60 + *minute) * 60 + second) * 1000LL + millis;
}

std::string type_name(const json& object)
{
    const json* type = member(&object, "@type");
    if (!type)
        return {};
    // Of several types the first one counts. An empty array stays an array and fails the string
    // check below, giving an empty name that matches no branch.
    if (type->is_array() && !type->empty())
        type = &(*type)[0];
    if (!type->is_string())
        return {};
    const auto& text = type->get_ref<const std::string&>();
    // A type written as a full address keeps just the part after its last slash, so it compares
    // equal to the short form "FlightReservation".
    auto slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

std::optional<std::string> confirmation_of(const json& object)
{
    if (auto number = json_text(member(&object, "reservationNumber")))
        return number;
    return json_text(member(&object, "confirmationNumber"));
}

std::optional<std::string> seat_of(const json& object)
{
    // Each inner lookup may yield null; member and json_text both accept that, so a booking
    // without a seat ends as nullopt.
    return json_text(
        member(member(member(&object, "reservedTicket"), "ticketedSeat"), "seatNumber"));
}

bool starts_with_letter(std::string_view text)
{
    if (text.empty())
        return false;
    auto d = core::unicode::decode_at(text, 0);
    if (d.cp < 0x80)
        return (d.cp >= 'a' && d.cp <= 'z') || (d.cp >= 'A' && d.cp <= 'Z');
    // U+00AA is the first letter beyond ASCII, so the lower code points are ruled out before the
    // table lookup.
    return d.cp >= 0xAA && core::unicode::is_alphabetic(d.cp);
}

// Nesting depth of a JSON text, counted outside strings; stops as soon as it passes `limit`.
bool nesting_within(std::string_view text, int limit)
{
    // Brackets inside strings are skipped, and the escape flag keeps an escaped quote from ending
    // the string early. The limit is inclusive: with 64, the 64th open level passes and the 65th
    // returns false. Whether brackets pair up is left to the parser.
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

std::size_t find_ascii_nocase(std::string_view text, std::string_view needle, std::size_t from)
{
    if (needle.empty() || text.size() < needle.size())
        return std::string_view::npos;
    // A start position past the end never enters the loop and gives npos. The result is an index
    // into the whole text, not relative to `from`.
    for (std::size_t i = from; i + needle.size() <= text.size(); ++i)
        if (core::unicode::iequals_ascii(text.substr(i, needle.size()), needle))
            return i;
    return std::string_view::npos;
}

const platform::Regex& json_ld_type_pattern()
{
    // Compiled once, on first use. The closing quote must follow "json" directly, so an unquoted
    // value or one with parameters after it does not match.
    static const platform::Regex re(R"((?i)type\s*+=\s*+["']application/ld\+json["'])");
    return re;
}

// Walks with its own stack instead of recursion, entering arrays and "@graph" but no other
// members. `out` may already hold objects from earlier blocks, and `limit` counts those too.
void collect_typed_objects(const json& root, std::vector<json>& out, std::size_t limit)
{
    struct Step {
        const json* value;
        bool collect; // take the object itself (its graph is already done)
    };
    std::vector<Step> stack{{&root, false}};
    while (!stack.empty() && out.size() < limit) {
        Step step = stack.back();
        stack.pop_back();
        const json& value = *step.value;
        if (step.collect) {
            // Stores a copy, because the parsed root is destroyed once the caller moves on to its
            // next block.
            out.push_back(value);
            continue;
        }
        if (value.is_object()) {
            // The object goes on the stack before its graph, so the graph is popped and finished
            // first: an object A whose graph holds B and C comes out as B, C, A.
            if (value.contains("@type"))
                stack.push_back({&value, true});
            if (auto* graph = member(&value, "@graph"))
                stack.push_back({graph, false});
        } else if (value.is_array()) {
            // Pushed in reverse because the stack hands back the last entry first; this way the
            // elements are taken in their written order.
            for (auto it = value.rbegin(); it != value.rend(); ++it)
                stack.push_back({&*it, false});
        }
    }
}

} // namespace

// Numbers become their JSON spelling, so a flight number given as 123 reads the same as "123".
// Blank strings, null, arrays and objects give nullopt, which means a returned text is never
// empty; parse_schema_date relies on that.
std::optional<std::string> json_text(const json* value)
{
    if (!value)
        return std::nullopt;
    if (value->is_string()) {
        auto trimmed = core::trim_white_space(value->get_ref<const std::string&>());
        if (trimmed.empty())
            return std::nullopt;
        return std::string(trimmed);
    }
    if (value->is_boolean())
        return value->get<bool>() ? "1" : "0";
    if (value->is_number_integer() || value->is_number_unsigned() || value->is_number_float())
        return value->dump();
    return std::nullopt;
}

// Covers fields that senders write either as plain text or as an object with a "name"; text wins,
// and the name must itself be a scalar.
std::optional<std::string> json_text_or_name(const json* value)
{
    if (auto text = json_text(value))
        return text;
    if (value && value->is_object())
        return json_text(member(value, "name"));
    return std::nullopt;
}

std::optional<std::string> time_zone_label(const SchemaDate& date)
{
    if (!date.offset)
        return std::nullopt;
    if (*date.offset == 0)
        return "GMT";
    // Hours and minutes are taken from the magnitude and the sign is written apart, since dividing
    // a negative offset would put a minus into both parts. 19800 gives "GMT+0530" and -12600 gives
    // "GMT-0330".
    int magnitude = std::abs(*date.offset);
    return fmt::format("GMT{}{:02}{:02}", *date.offset < 0 ? "-" : "+", magnitude / 3600,
                       magnitude % 3600 / 60);
}

// Tries a bare date, then a trailing "Z", then a numeric offset, then a local date and time. The
// first form that applies decides: if it fails to parse, no later one is tried. `zone` matters
// just for the bare date and the local time.
std::optional<SchemaDate> parse_schema_date(const json* value, const TimeZone& zone)
{
    auto text = json_text(value);
    if (!text)
        return std::nullopt;
    std::string_view t(*text);
    if (t.size() == 10) {
        auto day = iso_date(t);
        if (!day || day->year < 1678 || day->year > 2261)
            return std::nullopt;
        // A bare date means the start of that day in the given zone, and is marked all-day without
        // an offset.
        auto at = timestamp_from_ms(zone.start_of_day(*day));
        if (!at)
            return std::nullopt;
        return SchemaDate{*at, std::nullopt, true};
    }
    // Calling back() needs a non-empty text, which json_text guarantees.
    if (t.back() == 'Z') {
        auto ms = iso_date_time_ms(t.substr(0, t.size() - 1));
        if (!ms)
            return std::nullopt;
        auto at = timestamp_from_ms(*ms);
        if (!at)
            return std::nullopt;
        return SchemaDate{*at, 0, false};
    }
    if (auto m = offset_pattern().find(t)) {
        std::string digits_only;
        for (char c : m->text())
            if (c >= '0' && c <= '9')
                digits_only += c;
        // The pattern's digits are Unicode digits; an offset written in other scripts is no
        // offset this reader knows.
        if (digits_only.size() != 4)
            return std::nullopt;
        // "+05:30" leaves "0530" here: 5 hours and 30 minutes, 19800 seconds. The sign is applied
        // further down, after the range check on the magnitude.
        int hours = (digits_only[0] - '0') * 10 + (digits_only[1] - '0');
        int minutes = std::atoi(digits_only.substr(2).c_str());
        int offset = hours * 3600 + minutes * 60;
        if (minutes > 59 || offset >= 26 * 3600)
            return std::nullopt;
        if (m->text().front() == '-')
            offset = -offset;
        auto ms = iso_date_time_ms(t.substr(0, m->start()));
        if (!ms)
            return std::nullopt;
        // The part before the offset was read as if it were UTC, so an offset east of UTC is
        // subtracted: 10:00+05:30 is 04:30 UTC.
        auto at = timestamp_from_ms(*ms - offset * 1000LL);
        if (!at)
            return std::nullopt;
        return SchemaDate{*at, offset, false};
    }
    if (auto m = local_date_time_pattern().find(t)) {
        auto y = digits(*m->group(1)), mo = digits(*m->group(2)), d = digits(*m->group(3));
        auto h = digits(*m->group(4)), mi = digits(*m->group(5));
        // Missing seconds count as 0. Seconds that digits cannot read become 99, which the range
        // check below then refuses.
        int s = m->matched(6) ? digits(*m->group(6)).value_or(99) : 0;
        if (!y || !mo || !d || !h || !mi || !is_valid_date(*y, *mo, *d) || *h > 23 || *mi > 59 ||
            s > 59)
            return std::nullopt;
        auto placed = zone.to_instant({*y, *mo, *d, *h, *mi, s, 0});
        if (!placed)
            return std::nullopt;
        auto at = timestamp_from_ms(*placed);
        if (!at)
            return std::nullopt;
        return SchemaDate{*at, std::nullopt, false};
    }
    return std::nullopt;
}

// Gives nullopt for an unknown type and whenever a branch lacks a value it requires, so no
// half-filled item gets out.
std::optional<DetectedItem> map_schema_object(const json& obj, const DetectionMessage& message,
                                              const TimeZone& zone)
{
    if (!obj.is_object())
        return std::nullopt;
    const std::string type = type_name(obj);
    // Standing in for a missing or non-object "reservationFor", this lets `rf` be a plain
    // reference whose lookups simply find nothing. It is static so that the reference stays valid.
    static const json empty_object = json::object();
    const json* rf_member = member(&obj, "reservationFor");
    const json& rf = rf_member && rf_member->is_object() ? *rf_member : empty_object;

    DetectedItem item;
    item.source = detection_source(message, core::DetectionOrigin::schemaOrg);
    // The zone used for the item's id. Just the flight branch changes it, when the departure time
    // was written with an offset.
    TimeZone key_zone = zone;
    // A missing or unreadable end leaves the item open-ended instead of rejecting it. The label
    // comes from the start alone, even if the end carries another offset.
    auto set_times = [&](const SchemaDate& start, const json* end_value,
                         std::optional<TimeZone> end_zone = std::nullopt) {
        item.start = start.instant;
        if (auto end = parse_schema_date(end_value, end_zone.value_or(zone)))
            item.end = end->instant;
        item.timeZone = time_zone_label(start);
    };

    if (type == "FlightReservation") {
        auto written = json_text(member(&rf, "flightNumber"));
        if (!written)
            return std::nullopt;
        std::string number;
        // A number that starts with a letter is taken to include its airline code and only loses
        // its spaces: "XY 123" becomes "XY123". Otherwise the airline's code, if given, is put in
        // front of "123" for the same result.
        if (starts_with_letter(*written)) {
            for (char c : *written)
                if (c != ' ')
                    number += c;
        } else {
            const json* airline = member(&rf, "airline");
            number = json_text(member(airline, "iataCode")).value_or("") + *written;
        }
        auto to = airport_place(member(&rf, "arrivalAirport"));
        auto from = airport_place(member(&rf, "departureAirport"));
        // A time written without an offset is local at its airport.
        auto airport_zone = [&](const std::optional<Place>& place) {
            // Any gap in the chain, be it no place, no code or no known zone, falls through to the
            // caller's zone.
            if (place && place->code)
                if (auto name = airport_time_zone(*place->code))
                    if (auto known = TimeZone::named(*name))
                        return *known;
            return zone;
        };
        auto start = parse_schema_date(member(&rf, "departureTime"), airport_zone(from));
        if (!start)
            return std::nullopt;
        item.kind = DetectedKind::flight;
        // The arrival is read in the arrival airport's zone, not the departure's; with one zone
        // for both, the flight's length would be off by their difference.
        set_times(*start, member(&rf, "arrivalTime"), airport_zone(to));
        auto carrier = json_text_or_name(member(&rf, "airline"));
        if (!carrier)
            carrier = json_text_or_name(member(&rf, "provider"));
        item.title = to ? fmt::format("Flight to {} ({})", to->name, number)
                        : fmt::format("Flight {}", number);
        item.travel = core::Travel{number, carrier, from, to, confirmation_of(obj), seat_of(obj)};
        if (start->offset) {
            if (auto fixed = TimeZone::fixed(*start->offset))
                key_zone = *fixed;
        }
    } else if (type == "TrainReservation" || type == "BusReservation") {
        auto start = parse_schema_date(member(&rf, "departureTime"), zone);
        if (!start)
            return std::nullopt;
        // Bus journeys share this kind and branch; the paired station and stop keys below are what
        // tells them apart.
        item.kind = DetectedKind::train;
        set_times(*start, member(&rf, "arrivalTime"));
        auto arrival = json_text_or_name(first_present(rf, {"arrivalStation", "arrivalBusStop"}));
        auto departure =
            json_text_or_name(first_present(rf, {"departureStation", "departureBusStop"}));
        auto number = json_text(member(&rf, "trainNumber"));
        if (!number)
            number = json_text(member(&rf, "busNumber"));
        auto carrier = json_text_or_name(member(&rf, "provider"));
        if (!carrier)
            carrier = json_text(member(&rf, "trainName"));
        item.title = fmt::format("Train to {}{}", arrival.value_or(""),
                                 number ? fmt::format(" ({})", *number) : "");
        std::optional<Place> from, to;
        if (departure)
            from = Place{*departure, std::nullopt};
        if (arrival)
            to = Place{*arrival, std::nullopt};
        item.travel = core::Travel{number, carrier, from, to, confirmation_of(obj), seat_of(obj)};
    } else if (type == "LodgingReservation") {
        // Check-in and check-out times are preferred over bare dates. Both ends are required here,
        // which is why this branch sets them itself instead of using set_times.
        auto start = parse_schema_date(first_present(obj, {"checkinTime", "checkinDate"}), zone);
        if (!start)
            return std::nullopt;
        auto end = parse_schema_date(first_present(obj, {"checkoutTime", "checkoutDate"}), zone);
        if (!end)
            return std::nullopt;
        item.kind = DetectedKind::stay;
        item.start = start->instant;
        item.end = end->instant;
        item.timeZone = time_zone_label(*start);
        item.title =
            fmt::format("Stay at {}", json_text(member(&rf, "name")).value_or(message.fromName));
        item.location = address_text(member(&rf, "address"));
        // Decided by the check-in alone; a check-out with a clock time does not change it.
        item.isAllDay = start->isAllDay;
        core::Travel travel;
        travel.confirmation = confirmation_of(obj);
        item.travel = travel;
    } else if (type == "RentalCarReservation") {
        auto start = parse_schema_date(member(&obj, "pickupTime"), zone);
        if (!start)
            return std::nullopt;
        item.kind = DetectedKind::carRental;
        set_times(*start, member(&obj, "dropoffTime"));
        auto company = json_text(member(&rf, "name"));
        if (!company)
            company = json_text_or_name(member(&rf, "brand"));
        if (!company)
            company = json_text_or_name(member(&obj, "provider"));
        item.title = fmt::format("Car hire: {}", company.value_or(message.fromName));
        auto carrier = json_text_or_name(member(&obj, "provider"));
        if (!carrier)
            carrier = json_text_or_name(member(&rf, "rentalCompany"));
        // The pickup point may be plain text, an object with a name, or an object with just an
        // address, tried in that order.
        const json* pickup = member(&obj, "pickupLocation");
        item.location = json_text_or_name(pickup);
        if (!item.location && pickup && pickup->is_object())
            item.location = address_text(member(pickup, "address"));
        core::Travel travel;
        travel.carrier = carrier;
        travel.confirmation = confirmation_of(obj);
        item.travel = travel;
    } else if (type == "EventReservation" || type == "FoodEstablishmentReservation") {
        // The booking's own start comes before the event's, since a table or a slot can begin at
        // another time than the thing it is for.
        const json* start_value = member(&obj, "startTime");
        if (!start_value)
            start_value = member(&rf, "startDate");
        auto start = parse_schema_date(start_value, zone);
        if (!start)
            return std::nullopt;
        auto name = json_text(member(&rf, "name"));
        if (!name)
            return std::nullopt;
        const json* end_value = member(&obj, "endTime");
        if (!end_value)
            end_value = member(&rf, "endDate");
        item.kind = DetectedKind::reservation;
        // set_times puts a date-only end at the start of that day, and the next step moves it: an
        // end of 3 June becomes the start of 4 June.
        set_times(*start, end_value);
        // An event's end date is the last day it lasts, all of it: it ends when the next day
        // begins.
        if (auto end = parse_schema_date(end_value, zone); end && end->isAllDay)
            item.end = add_days_in_zone(end->instant, 1, zone);
        item.title = *name;
        // Without a location object the booked thing is itself the place, as with a restaurant.
        // Its name then equals the title, so the comparison below skips it and the address is
        // used.
        const json* loc = member(&rf, "location");
        const json& place = loc && loc->is_object() ? *loc : rf;
        auto place_name = json_text_or_name(member(&place, "name"));
        if (place_name && *place_name != item.title)
            item.location = place_name;
        else
            item.location = address_text(member(&place, "address"));
        item.isAllDay = start->isAllDay;
        core::Travel travel;
        travel.confirmation = confirmation_of(obj);
        item.travel = travel;
    } else if (type == "ParcelDelivery") {
        // Lower-casing lets one search match both the schema value "OutForDelivery" and free
        // wording. A missing or unrecognised status counts as shipped.
        std::string status_text =
            core::to_lower_unicode(json_text(member(&obj, "deliveryStatus")).value_or(""));
        core::DeliveryStatus status = core::DeliveryStatus::shipped;
        if (status_text.find("delivered") != std::string::npos)
            status = core::DeliveryStatus::delivered;
        else if (status_text.find("outfordelivery") != std::string::npos ||
                 status_text.find("out for delivery") != std::string::npos)
            status = core::DeliveryStatus::outForDelivery;
        // The end of the expected window is preferred over its beginning.
        auto expected = parse_schema_date(
            first_present(obj, {"expectedArrivalUntil", "expectedArrivalFrom"}), zone);
        // A shipped parcel without a date has no day to show and is dropped. One that is delivered
        // or out for delivery falls back to the day of the message.
        if (!expected && status == core::DeliveryStatus::shipped)
            return std::nullopt;
        auto day = local_day_start(expected ? expected->instant : message.date, zone);
        if (!day)
            return std::nullopt;
        auto start = timestamp_from_ms(day->instant_ms);
        if (!start)
            return std::nullopt;
        item.kind = DetectedKind::delivery;
        item.start = start;
        item.isAllDay = true;
        core::Delivery delivery;
        delivery.carrier = json_text_or_name(member(&obj, "carrier"));
        if (!delivery.carrier)
            delivery.carrier = json_text_or_name(member(&obj, "provider"));
        delivery.trackingNumber = json_text(member(&obj, "trackingNumber"));
        delivery.trackingUrl = json_text(member(&obj, "trackingUrl"));
        const json* order = member(&obj, "partOfOrder");
        if (order && order->is_object())
            delivery.orderNumber = json_text(member(order, "orderNumber"));
        const json* shipped = member(&obj, "itemShipped");
        if (shipped && shipped->is_object())
            delivery.item = json_text(member(shipped, "name"));
        else if (order && order->is_object())
            delivery.item = json_text(member(order, "name"));
        delivery.status = status;
        item.delivery = delivery;
        if (delivery.item)
            item.title = *delivery.item;
        else
            item.title =
                fmt::format("Parcel from {}",
                            json_text_or_name(member(&obj, "provider")).value_or(message.fromName));
    } else {
        return std::nullopt;
    }
    // A booking called off says so in its status: the item then cancels the booking it names,
    // which would otherwise stay in the user's trips.
    if (item.kind != DetectedKind::delivery)
        if (auto status = json_text(member(&obj, "reservationStatus"))) {
            // The last part after a slash must match exactly, so the short form and the full
            // address both work; without a slash the whole status is compared.
            const auto slash = status->rfind('/');
            item.isCancelled = std::string_view(*status).substr(
                                   slash == std::string::npos ? 0 : slash + 1) ==
                               "ReservationCancelled";
        }
    // Must stay after the branches and the cancellation check, since the id is derived from the
    // filled item.
    item.id = key_of_item(item, message.threadId, key_zone);
    return item;
}

// Scans forward with `pos`, which is moved past a tag or block before any `continue`, so a skipped
// block cannot be visited twice and the loop ends.
std::vector<json> json_ld_objects(std::string_view html, std::size_t limit)
{
    std::vector<json> out;
    std::size_t pos = 0;
    while (out.size() < limit) {
        std::size_t open = find_ascii_nocase(html, "<script", pos);
        if (open == std::string_view::npos)
            break;
        std::size_t tag_end = html.find('>', open);
        if (tag_end == std::string_view::npos)
            break; // no later tag can close either
        std::string_view tag = html.substr(open, tag_end - open);
        pos = tag_end + 1;
        if (!json_ld_type_pattern().is_match(tag))
            continue;
        std::size_t close = find_ascii_nocase(html, "</script>", pos);
        if (close == std::string_view::npos)
            break;
        std::string_view body = html.substr(pos, close - pos);
        // 9 is the length of "</script>".
        pos = close + 9;
        if (body.size() > max_block_bytes)
            continue;
        std::string text;
        text.reserve(body.size());
        for (std::size_t i = 0; i < body.size();) {
            // Some mail writes the quotes inside the script as entities, which would not parse. No
            // other entity is decoded.
            if (body.compare(i, 6, "&quot;") == 0) {
                text += '"';
                i += 6;
            } else {
                text += body[i++];
            }
        }
        // A recursive parser and a recursive destructor must never see deep nesting.
        if (!nesting_within(text, max_block_depth))
            continue;
        // With exceptions turned off, bad JSON comes back as a discarded value, and the scan goes
        // on to the next block.
        json value = json::parse(text, nullptr, false);
        if (value.is_discarded())
            continue;
        collect_typed_objects(value, out, limit);
    }
    return out;
}

} // namespace wh::intel
