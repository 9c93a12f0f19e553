/*
 * Turns things found in mail, such as meetings, bookings and parcels, into stored JSON, into keys
 * that let two findings of the same thing meet, and into iCalendar text. A key from
 * detected_item_key becomes the id; calendar_event_details or calendar_entry_from_invite then
 * builds a CalendarEntry, and detected_item_to_ics writes it out. That last step takes the key
 * apart again to get the UID and the moved occurrence, so the key format is a contract between
 * both ends. The functions share no mutable state: the current time is passed in, though some of
 * them ask the platform for the local zone.
 */
#include "core/detected.hpp"

#include "core/flight_number.hpp"
#include "core/records_json_detail.hpp"
#include "core/stored_json_detail.hpp"
#include "core/unicode.hpp"

#include <array>
#include <chrono>

namespace wh::core {

namespace {

using json::InJson;
using json::ObjectReader;
using json::OutJson;

// Generated UIDs end in this name so that calendars see them as ours.
constexpr std::string_view uid_domain = "wrenhollow.app";

// The position of a name is the numeric value of its enumerator, since the lookups below cast
// between the two, so the order has to follow DetectedKind. The texts are stored in JSON and also
// open the keys of car rentals and reservations; renaming one makes stored items unreadable.
constexpr std::array<std::string_view, 8> kind_names = {
    "meeting", "task", "flight", "stay", "train", "carRental", "reservation", "delivery"};
// Same contract as kind_names: index 1, for instance, has to be the value of the enumerator for
// "outForDelivery".
constexpr std::array<std::string_view, 3> status_names = {"shipped", "outForDelivery", "delivered"};
constexpr std::array<std::string_view, 4> origin_names = {"invitation", "schemaOrg", "rules",
                                                          "model"};

// Compares exactly, including case, and returns the index of the match as the enum value. There is
// no fallback value: a text outside the list ends in json::fail, with `what` naming the field in
// the message.
template <class Enum, std::size_t N>
Enum parse_named(const std::array<std::string_view, N>& names, const InJson& value,
                 std::string_view what)
{
    const auto text = json::as_text(value, what);
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text)
            return static_cast<Enum>(i);
    json::fail(std::string(what) + ": \"" + text + "\" is not a known value");
}

// Adds elapsed seconds, not calendar days. 86,400 seconds after a local midnight is not midnight
// again on a day when the clocks change.
Timestamp plus_seconds(Timestamp instant, std::int64_t seconds)
{
    return instant + std::chrono::seconds(seconds);
}

// Treats an empty text like a missing one, so that an empty tracking number or confirmation cannot
// become the whole identity in a key.
bool supplied(const std::optional<std::string>& text)
{
    return text && !text->empty();
}

// The value already there wins. Unlike supplied(), this counts an empty string as a value, so it
// is not replaced.
template <class T> void fill(std::optional<T>& into, const std::optional<T>& from)
{
    if (!into)
        into = from;
}

// An absent place is written as an explicit null; the key stays in the travel object.
OutJson place_json(const std::optional<Place>& place)
{
    if (!place)
        return nullptr;
    OutJson out = OutJson::object();
    out["name"] = place->name;
    out["code"] = json::optional_value(place->code);
    return out;
}

std::optional<Place> read_place(const ObjectReader& parent, std::string_view key)
{
    if (!parent.has(key))
        return std::nullopt;
    const ObjectReader object(*parent.find(key), "place");
    return Place{object.text("name"), object.optional_text("code")};
}

OutJson travel_json(const Travel& travel)
{
    OutJson out = OutJson::object();
    out["number"] = json::optional_value(travel.number);
    out["carrier"] = json::optional_value(travel.carrier);
    out["from"] = place_json(travel.from);
    out["to"] = place_json(travel.to);
    out["confirmation"] = json::optional_value(travel.confirmation);
    out["seat"] = json::optional_value(travel.seat);
    return out;
}

Travel read_travel(const InJson& value)
{
    const ObjectReader object(value, "travel");
    Travel travel;
    travel.number = object.optional_text("number");
    travel.carrier = object.optional_text("carrier");
    travel.from = read_place(object, "from");
    travel.to = read_place(object, "to");
    travel.confirmation = object.optional_text("confirmation");
    travel.seat = object.optional_text("seat");
    return travel;
}

OutJson delivery_json(const Delivery& delivery)
{
    OutJson out = OutJson::object();
    out["carrier"] = json::optional_value(delivery.carrier);
    out["trackingNumber"] = json::optional_value(delivery.trackingNumber);
    out["trackingUrl"] = json::optional_value(delivery.trackingUrl);
    out["orderNumber"] = json::optional_value(delivery.orderNumber);
    out["status"] = std::string(delivery_status_name(delivery.status));
    out["item"] = json::optional_value(delivery.item);
    return out;
}

Delivery read_delivery(const InJson& value)
{
    const ObjectReader object(value, "delivery");
    Delivery delivery;
    delivery.carrier = object.optional_text("carrier");
    delivery.trackingNumber = object.optional_text("trackingNumber");
    delivery.trackingUrl = object.optional_text("trackingUrl");
    delivery.orderNumber = object.optional_text("orderNumber");
    // Without a stored status the delivery keeps the default that its type gives it; an unknown
    // status text fails the read.
    if (object.has("status"))
        delivery.status =
            parse_named<DeliveryStatus>(status_names, object.required("status"), "delivery status");
    delivery.item = object.optional_text("item");
    return delivery;
}

// Reads the members in the layout that serialize_detected_item writes, so a field added to one has
// to be added to the other. Kind and source go through required(), while fields read with has(),
// optional_ or _or calls may be missing from the payload.
DetectedItem read_item(const InJson& value)
{
    const ObjectReader object(value, "detected item");
    DetectedItem item;
    item.id = object.text("id");
    item.kind = parse_named<DetectedKind>(kind_names, object.required("kind"), "detected kind");
    item.title = object.text("title");
    item.start = object.optional_timestamp("start");
    item.end = object.optional_timestamp("end");
    item.isAllDay = object.boolean_or("isAllDay", false);
    item.timeZone = object.optional_text("timeZone");
    item.location = object.optional_text("location");
    item.videoLink = object.optional_text("videoLink");
    if (object.has("organizer"))
        item.organizer = json::read_contact(*object.find("organizer"));
    item.notes = object.optional_text("notes");
    item.recurrence = object.optional_text("recurrence");
    // Entries past max_excluded_starts are skipped without being parsed, so an overlong list keeps
    // its first dates and the item still loads.
    if (object.has("excludedStarts"))
        for (const auto& excluded : json::as_array(*object.find("excludedStarts"), "excludedStarts"))
            if (item.excludedStarts.size() < max_excluded_starts)
                item.excludedStarts.push_back(json::as_timestamp(excluded, "excludedStarts"));
    if (object.has("sequence"))
        item.sequence = json::as_int64(*object.find("sequence"), "sequence");
    item.sentFrom = object.optional_text("sentFrom");
    if (object.has("travel"))
        item.travel = read_travel(*object.find("travel"));
    if (object.has("delivery"))
        item.delivery = read_delivery(*object.find("delivery"));
    item.isCancelled = object.boolean_or("isCancelled", false);
    const ObjectReader source(object.required("source"), "detection source");
    item.source.accountId = source.text("accountId");
    item.source.messageId = source.text("messageId");
    item.source.threadId = source.text("threadId");
    item.source.sentAt = json::as_timestamp(source.required("sentAt"), "detection source sentAt");
    item.source.sender = source.text("sender");
    item.source.origin =
        parse_named<DetectionOrigin>(origin_names, source.required("origin"), "detection origin");
    return item;
}

// The zone named by GMT or UTC with an offset; none when the text is no such name.
std::optional<platform::TimeZone> offset_zone(std::string_view name)
{
    // The prefix is matched in capitals only. A bare "GMT" or "UTC" is handled before name[3] is
    // read, as that index needs a fourth character.
    if (name.size() < 3 || !(name.starts_with("GMT") || name.starts_with("UTC")))
        return std::nullopt;
    if (name.size() == 3)
        return platform::TimeZone::utc();
    const char sign = name[3];
    if (sign != '+' && sign != '-')
        return std::nullopt;
    // Collects the digits and passes over everything else, so "GMT+05:30" and "GMT+0530" both give
    // "0530".
    std::string digits;
    for (const char c : name.substr(4))
        if (c >= '0' && c <= '9')
            digits.push_back(c);
    if (digits.empty() || digits.size() > 4)
        return std::nullopt;
    // One or two digits are hours; with three or four, the last two are minutes. "GMT+530" gives 5
    // hours 30 minutes, or 19,800 seconds, and "UTC-0330" gives -12,600. The sign is applied to
    // the sum, so the minutes count in the same direction as the hours.
    int hours = 0;
    int minutes = 0;
    if (digits.size() <= 2) {
        hours = std::stoi(digits);
    } else {
        hours = std::stoi(digits.substr(0, digits.size() - 2));
        minutes = std::stoi(digits.substr(digits.size() - 2));
    }
    if (hours > 18 || minutes > 59)
        return std::nullopt;
    const int seconds = (hours * 3600 + minutes * 60) * (sign == '-' ? -1 : 1);
    return platform::TimeZone::fixed(seconds);
}

// Folds one content line so that no physical line exceeds 75 bytes, never inside a character.
std::string fold_line(std::string_view line)
{
    // Works on whole decoded characters, so a multi-byte one moves to the next line as a unit. A
    // continuation starts at a count of 1 because its leading space is part of the 75 bytes: 160
    // ASCII bytes become 75, then a space and 74, then a space and 11. The line break itself is
    // not counted.
    std::string out;
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < line.size()) {
        const auto length = unicode::decode_at(line, pos).len;
        if (count + length > 75) {
            out += "\r\n ";
            count = 1;
        }
        out.append(line.substr(pos, length));
        count += length;
        pos += length;
    }
    return out;
}

// Has to equal the prefix that detected_item_key puts before a meeting's UID; a difference would
// make uid_value treat invitation keys as generated ones and give the event a new UID.
constexpr std::string_view invitation_prefix = "meeting|uid:";

// The occurrence an invitation's key names after its UID ("|" and the RECURRENCE-ID in UTC, as
// 20260317T083000Z): the one occurrence of a series that the invitation moves.
std::optional<Timestamp> occurrence_in_key(std::string_view id)
{
    // The 16 bytes are the stamp alone. The size check adds 2, for the "|" and at least one byte
    // of UID, which also keeps the index arithmetic below inside the string.
    constexpr std::size_t stamp = 16;
    if (!id.starts_with(invitation_prefix) || id.size() < invitation_prefix.size() + stamp + 2 ||
        id[id.size() - stamp - 1] != '|')
        return std::nullopt;
    // A "|" after an odd number of backslashes belongs to the UID.
    std::size_t backslashes = 0;
    // Walks left from the separator. It stops at the colon of the prefix at the latest, so it
    // cannot run off the front.
    while (id[id.size() - stamp - 2 - backslashes] == '\\')
        ++backslashes;
    // In `a\|` followed by a stamp the bar is escaped and the stamp is UID text. In `a\\|` the two
    // backslashes stand for one, and the bar does separate.
    if (backslashes % 2 == 1)
        return std::nullopt;
    const auto text = id.substr(id.size() - stamp);
    // Position 8 has to be "T", position 15 "Z" and the rest digits. This has to come before
    // number(), which subtracts '0' without looking at the character.
    for (std::size_t i = 0; i < stamp; ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (i == 8 ? text[i] != 'T' : i == 15 ? text[i] != 'Z' : !digit)
            return std::nullopt;
    }
    // Reads a fixed-width decimal field: for 20260317T083000Z, number(0, 4) is 2026 and number(9,
    // 2) is 8.
    const auto number = [&](std::size_t at, std::size_t length) {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i)
            value = value * 10 + (text[i] - '0');
        return value;
    };
    const auto ms = platform::TimeZone::utc().to_instant({number(0, 4), number(4, 2),
                                                          number(6, 2), number(9, 2),
                                                          number(11, 2), number(13, 2), 0});
    // When the fields convert to no instant, the key names no occurrence, and uid_value then keeps
    // the suffix as part of the UID.
    if (!ms)
        return std::nullopt;
    return Timestamp{std::chrono::milliseconds(*ms)};
}

// Gives an invitation back the UID its sender chose, so that calendars match it with the event
// they already hold. For other keys it builds a UID from the key alone, which makes a second
// export of the same item yield the same UID.
std::string uid_value(std::string_view id)
{
    if (id.starts_with(invitation_prefix)) {
        // The suffix, 16 bytes of stamp and one "|", comes off before the escapes are undone.
        // Afterwards a bar belonging to the UID could not be told from the separator.
        auto rest = id.substr(invitation_prefix.size());
        if (occurrence_in_key(id))
            rest.remove_suffix(17);
        // Undoes the escapes of the key: "\\" and "\|" stand for one character; any other
        // backslash is the UID's own (keys stored before the escapes read as they were).
        std::string uid;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            const bool escape = rest[i] == '\\' && i + 1 < rest.size() &&
                                (rest[i + 1] == '\\' || rest[i + 1] == '|');
            if (escape)
                ++i;
            uid += rest[i];
        }
        return uid;
    }
    std::string out;
    // Replaces each character outside the plain ASCII set with one "-", however many bytes it has:
    // "task|pay rent|2026-03-17|t1" becomes "task-pay-rent-2026-03-17-t1" before the domain is
    // added.
    std::size_t pos = 0;
    while (pos < id.size()) {
        const auto decoded = unicode::decode_at(id, pos);
        const char32_t c = decoded.cp;
        const bool kept =
            decoded.len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                 (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.');
        if (kept)
            out.push_back(static_cast<char>(c));
        else
            out.push_back('-');
        pos += decoded.len;
    }
    out += "@";
    out += uid_domain;
    return out;
}

} // namespace

// Indexes the table with the enum value and no range check, so a new enumerator needs its name in
// kind_names first.
std::string_view detected_kind_name(DetectedKind kind)
{
    return kind_names[static_cast<std::size_t>(kind)];
}

// The lenient counterpart of parse_named: an unknown text gives none instead of a failed read.
std::optional<DetectedKind> parse_detected_kind(std::string_view text)
{
    for (std::size_t i = 0; i < kind_names.size(); ++i)
        if (kind_names[i] == text)
            return static_cast<DetectedKind>(i);
    return std::nullopt;
}

std::string_view delivery_status_name(DeliveryStatus status)
{
    return status_names[static_cast<std::size_t>(status)];
}

std::string_view detection_origin_name(DetectionOrigin origin)
{
    return origin_names[static_cast<std::size_t>(origin)];
}

// Most missing optionals are written as null. The excluded starts, the sequence and sentFrom are
// left out altogether when unset, and read_item checks has() before it reads the first two.
std::string serialize_detected_item(const DetectedItem& item)
{
    OutJson out = OutJson::object();
    out["id"] = item.id;
    out["kind"] = std::string(detected_kind_name(item.kind));
    out["title"] = item.title;
    out["start"] = json::timestamp_value(item.start);
    out["end"] = json::timestamp_value(item.end);
    out["isAllDay"] = item.isAllDay;
    out["timeZone"] = json::optional_value(item.timeZone);
    out["location"] = json::optional_value(item.location);
    out["videoLink"] = json::optional_value(item.videoLink);
    out["organizer"] = item.organizer ? json::to_json_value(*item.organizer) : OutJson(nullptr);
    out["notes"] = json::optional_value(item.notes);
    out["travel"] = item.travel ? travel_json(*item.travel) : OutJson(nullptr);
    out["delivery"] = item.delivery ? delivery_json(*item.delivery) : OutJson(nullptr);
    out["isCancelled"] = item.isCancelled;
    out["recurrence"] = json::optional_value(item.recurrence);
    // No key is written for an empty list; read_item then leaves its list empty, so both sides
    // agree.
    if (!item.excludedStarts.empty()) {
        OutJson excluded = OutJson::array();
        for (const auto& start : item.excludedStarts)
            excluded.push_back(json::timestamp_value(start));
        out["excludedStarts"] = std::move(excluded);
    }
    if (item.sequence)
        out["sequence"] = *item.sequence;
    if (item.sentFrom)
        out["sentFrom"] = *item.sentFrom;
    OutJson source = OutJson::object();
    source["accountId"] = item.source.accountId;
    source["messageId"] = item.source.messageId;
    source["threadId"] = item.source.threadId;
    source["sentAt"] = json::timestamp_value(item.source.sentAt);
    source["sender"] = item.source.sender;
    source["origin"] = std::string(detection_origin_name(item.source.origin));
    out["source"] = std::move(source);
    return json::dump_compact(out);
}

std::expected<DetectedItem, JsonError> deserialize_detected_item(std::string_view text)
{
    return json::read_payload(text, [](const InJson& value) { return read_item(value); });
}

// Makes titles comparable whatever their case, punctuation and spacing: "Team-Lunch,  Friday!"
// becomes "team lunch friday". A text without letters or digits becomes empty.
std::string normalize_words(std::string_view text)
{
    const std::string lowered = to_lower_unicode(text);
    std::string out;
    bool in_run = false;
    std::size_t pos = 0;
    while (pos < lowered.size()) {
        const auto decoded = unicode::decode_at(lowered, pos);
        if (unicode::is_alphanumeric(decoded.cp)) {
            // The space is added when the next word begins, not when the last one ends, so the
            // result never starts or ends with one.
            if (!in_run && !out.empty())
                out.push_back(' ');
            out.append(lowered, pos, decoded.len);
            in_run = true;
        } else {
            in_run = false;
        }
        pos += decoded.len;
    }
    return out;
}

// Drops the separators altogether, where normalize_words keeps one space, because codes are often
// written in groups: "ab-12 3" and "AB123" give the same result.
std::string normalize_reference_code(std::string_view text)
{
    const std::string raised = to_upper_unicode(text);
    std::string out;
    std::size_t pos = 0;
    while (pos < raised.size()) {
        const auto decoded = unicode::decode_at(raised, pos);
        if (unicode::is_alphanumeric(decoded.cp))
            out.append(raised, pos, decoded.len);
        pos += decoded.len;
    }
    return out;
}

// Removes leading zeros from the numeric part: "BA 0117" becomes "BA117". Anything not shaped like
// two airline characters followed by digits comes back merely normalised.
std::string canonical_flight_number(std::string_view number)
{
    auto code = normalize_reference_code(number);
    // The search starts at index 2 because an airline code may itself hold a digit, as in "U2
    // 0123". A result other than 2 means that the third character is no digit.
    const auto digits = code.find_first_of("0123456789", 2);
    const auto is_letter = [](char c) { return c >= 'A' && c <= 'Z'; };
    if (code.size() < 3 || digits != 2 || !(is_letter(code[0]) || is_letter(code[1])) ||
        code.find_first_not_of("0123456789", 2) != std::string::npos)
        return code;
    // With nothing but zeros after the airline code there is no first significant digit, and the
    // code stays as it is rather than losing its number.
    const auto first = code.find_first_not_of('0', 2);
    if (first == std::string::npos)
        return code;
    return code.erase(2, first - 2);
}

// A missing start gives "-", which keeps the date's place in a key filled. The zone matters: one
// instant can fall on different days in two zones and so yield different keys.
std::string format_item_start(const std::optional<Timestamp>& start, const platform::TimeZone& zone,
                              std::string_view pattern)
{
    if (!start)
        return "-";
    return zone.format(floor_to_millis(*start), pattern);
}

// Builds the identity of an item from the strongest evidence its kind offers, falling back to
// title and time. Any change to a prefix, separator or normalisation gives the same finding a
// different key, so it no longer matches ids stored earlier.
std::string detected_item_key(const DetectedKeyParts& parts, const platform::TimeZone& zone)
{
    // Kinds keyed by day keep their key when the time shifts within that day; those keyed by
    // minute, such as trains, get a new one.
    const std::string day = format_item_start(parts.start, zone, "%Y-%m-%d");
    const std::string minute = format_item_start(parts.start, zone, "%Y-%m-%dT%H:%M");
    const auto& travel = parts.travel;
    const auto& delivery = parts.delivery;
    const auto words = [](std::string_view text) { return normalize_words(text); };
    const auto code = [](std::string_view text) { return normalize_reference_code(text); };
    const bool has_confirmation = travel && supplied(travel->confirmation);
    switch (parts.kind) {
    case DetectedKind::meeting:
        // The UID goes in unchanged, with its escapes and any occurrence suffix, since uid_value
        // and occurrence_in_key read them back later. No time is added, so a meeting that is moved
        // keeps its key.
        if (supplied(parts.uid))
            return "meeting|uid:" + *parts.uid;
        return "meeting|" + words(parts.title) + "|" + minute;
    case DetectedKind::task:
        // The thread is part of the key, so equally titled tasks due on one day in two
        // conversations stay apart.
        return "task|" + words(parts.title) + "|" + day + "|" + parts.threadId;
    case DetectedKind::flight:
        if (travel && travel->number)
            return "flight|" + code(*travel->number) + "|" + day;
        return "flight|" + code(parts.title) + "|" + day;
    case DetectedKind::stay:
        // A confirmation code identifies the stay without title or date, so a later mail with
        // changed dates still meets the first one.
        if (has_confirmation)
            return "stay|" + code(*travel->confirmation);
        return "stay|" + words(parts.title) + "|" + day;
    case DetectedKind::train: {
        if (travel && supplied(travel->number))
            return "train|" + code(*travel->number) + "|" + minute;
        // Without a train number the route stands in, as in
        // "train|berlin>hamburg|2026-03-17T08:30". An unknown end is left empty, but the ">"
        // stays, so origin and destination cannot swap roles.
        const std::string from = travel && travel->from ? words(travel->from->name) : "";
        const std::string to = travel && travel->to ? words(travel->to->name) : "";
        return "train|" + from + ">" + to + "|" + minute;
    }
    case DetectedKind::carRental:
    case DetectedKind::reservation: {
        const std::string kind(detected_kind_name(parts.kind));
        if (has_confirmation)
            return kind + "|" + code(*travel->confirmation);
        return kind + "|" + words(parts.title) + "|" + minute;
    }
    case DetectedKind::delivery:
        if (delivery && supplied(delivery->trackingNumber))
            return "delivery|" + code(*delivery->trackingNumber);
        // An order number is unique only within its shop or carrier at best, so the carrier goes
        // with it; a tracking number above stands alone.
        if (delivery && supplied(delivery->orderNumber))
            return "delivery|" + words(delivery->carrier.value_or("")) + "|" +
                   code(*delivery->orderNumber);
        return "delivery|" + parts.threadId + "|" + words(parts.title);
    }
    // Reached only by a value outside the enumerators handled above.
    return {};
}

// Starts from a copy of `kept` and lets `other` fill gaps. Id, kind, start and source stay those
// of `kept`, so the order of the arguments decides which identity survives.
DetectedItem merge_detected_items(const DetectedItem& kept, const DetectedItem& other)
{
    DetectedItem result = kept;
    fill(result.end, other.end);
    fill(result.timeZone, other.timeZone);
    fill(result.location, other.location);
    fill(result.videoLink, other.videoLink);
    fill(result.organizer, other.organizer);
    fill(result.notes, other.notes);
    // Travel is taken over whole when `kept` has none; otherwise it is completed field by field,
    // so a seat from one mail can join a flight number from another.
    if (!result.travel) {
        result.travel = other.travel;
    } else if (other.travel) {
        auto& travel = *result.travel;
        fill(travel.number, other.travel->number);
        fill(travel.carrier, other.travel->carrier);
        fill(travel.from, other.travel->from);
        fill(travel.to, other.travel->to);
        fill(travel.confirmation, other.travel->confirmation);
        fill(travel.seat, other.travel->seat);
    }
    // The one case in which a value already present gives way: when only `other` names the
    // delivered item, its title replaces the kept one. The test looks at `kept`, not at the result
    // being changed.
    const bool kept_lacks_item = !kept.delivery || !kept.delivery->item;
    if (kept_lacks_item && other.delivery && other.delivery->item) {
        result.title = other.title;
        if (result.delivery)
            result.delivery->item = other.delivery->item;
    }
    if (result.delivery && other.delivery) {
        auto& delivery = *result.delivery;
        fill(delivery.carrier, other.delivery->carrier);
        fill(delivery.trackingNumber, other.delivery->trackingNumber);
        fill(delivery.trackingUrl, other.delivery->trackingUrl);
        fill(delivery.orderNumber, other.delivery->orderNumber);
    }
    return result;
}

// The code is left out when it equals the name, which would otherwise read like "LHR (LHR)".
std::string place_text(const Place& place)
{
    if (!place.code || *place.code == place.name)
        return place.name;
    return place.name + " (" + *place.code + ")";
}

// Produces labelled lines in display order. The kind strings are matched literally by
// travel_details_text, so a kind renamed here silently loses its prefix there.
std::vector<DetailLine> travel_detail_lines(const DetectedItem& item)
{
    std::vector<DetailLine> lines;
    if (const auto& travel = item.travel) {
        // A route needs both ends; with only one of them known no route line appears.
        if (travel->from && travel->to)
            lines.push_back({"route", place_text(*travel->from) + " → " + place_text(*travel->to)});
        if (travel->seat)
            lines.push_back({"seat", *travel->seat});
        if (travel->confirmation)
            lines.push_back({"reference", *travel->confirmation});
    }
    // For flights and trains the location is left out, as the route already tells the places.
    if (item.location && item.kind != DetectedKind::flight && item.kind != DetectedKind::train)
        lines.push_back({"location", *item.location});
    if (const auto& delivery = item.delivery) {
        if (delivery->carrier)
            lines.push_back({"carrier", *delivery->carrier});
        if (delivery->trackingNumber)
            lines.push_back({"tracking", *delivery->trackingNumber});
    }
    if (item.notes)
        lines.push_back({"notes", *item.notes});
    // Carries a kind without a value: it only says that the meeting is by video, and only when no
    // location says where it is. The link itself is added by calendar_event_details.
    if (!item.location && item.videoLink)
        lines.push_back({"videoCall", {}});
    return lines;
}

std::vector<std::string> travel_details_text(const DetectedItem& item)
{
    std::vector<std::string> lines;
    // The list is a temporary that the loop keeps alive, which is why its values can be moved out.
    // Kinds without a branch of their own, such as the route or the notes, appear as their bare
    // value.
    for (auto& line : travel_detail_lines(item)) {
        if (line.kind == "seat")
            lines.push_back("Seat " + line.value);
        else if (line.kind == "reference")
            lines.push_back("Ref " + line.value);
        else if (line.kind == "tracking")
            lines.push_back("Tracking " + line.value);
        else if (line.kind == "videoCall")
            lines.emplace_back("Video call");
        else
            lines.push_back(std::move(line.value));
    }
    return lines;
}

CalendarEntry calendar_entry_from_invite(const CalendarInvite& invite,
                                         const std::optional<std::string>& thread_id)
{
    CalendarEntry entry;
    // The key the same event has as a detected meeting; an empty UID names no event, so such an
    // invitation is keyed by its title and start, as the detector keys it.
    DetectedKeyParts parts;
    // Sets no kind, so the key relies on the default in DetectedKeyParts being a meeting. The
    // local zone passed below matters only for the fallback key, as a key with a UID contains no
    // time.
    parts.start = invite.start;
    parts.title = invite.summary;
    parts.uid = invitation_event_identity(invite);
    entry.id = detected_item_key(parts, platform::TimeZone::local());
    entry.title = invite.summary;
    entry.location = invite.location.value_or("");
    if (invite.organizer) {
        entry.description =
            "Invitation from " + invite.organizer->name + " <" + invite.organizer->address + ">";
        entry.fromLine = "Invitation from " + invite.organizer->name;
    } else {
        entry.fromLine = "Invitation";
    }
    // The end that follows may equal the start; only an earlier one is replaced, by 86,400 seconds
    // for an all-day event and 3,600 otherwise.
    entry.start = invite.start;
    // An end before the start (a slip in the sender's calendar) says nothing about the length:
    // the entry then lasts as long as one without an end, as the detected meeting does.
    entry.end = invite.end && !(*invite.end < invite.start)
                    ? *invite.end
                    : plus_seconds(invite.start, invite.isAllDay ? 86400 : 3600);
    if (thread_id)
        entry.url = thread_link(*thread_id);
    entry.isAllDay = invite.isAllDay;
    entry.recurrence = invite.recurrence;
    entry.excludedStarts = invite.excludedStarts;
    // An all-day entry gets no zone, so calendar_zone later picks the local one to turn its
    // instants into dates.
    if (!invite.isAllDay)
        entry.timeZone = invite.startZone;
    return entry;
}

CalendarEntry calendar_event_details(const DetectedItem& item, Timestamp now)
{
    CalendarEntry entry;
    entry.id = item.id;
    // An item without a start is placed at `now`, as an entry cannot go without one.
    entry.start = item.start.value_or(now);
    // Tasks and deliveries are points in time: their end equals their start, and the reminder flag
    // keeps detected_item_to_ics from writing a DTEND.
    if (item.kind == DetectedKind::task || item.kind == DetectedKind::delivery) {
        entry.end = entry.start;
        entry.isReminder = true;
    } else if (item.end) {
        entry.end = *item.end;
    } else {
        // An all-day item without an end gets its own start as the end. detected_item_to_ics
        // recognises the equal dates and writes the following day as DTEND.
        entry.end = item.isAllDay ? entry.start : plus_seconds(entry.start, 3600);
    }
    if (item.kind == DetectedKind::delivery && item.delivery && item.delivery->item)
        entry.title = *item.delivery->item + " arrives";
    else
        entry.title = item.title;
    auto lines = travel_details_text(item);
    if (item.videoLink)
        lines.push_back(*item.videoLink);
    lines.push_back("From " + item.source.sender);
    // Joins the lines with a line feed between them and none after the last; escape_ical_text
    // later turns each into the two characters "\n".
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            entry.description += '\n';
        entry.description += lines[i];
    }
    if (item.location)
        entry.location = *item.location;
    else if (item.travel && item.travel->from)
        entry.location = place_text(*item.travel->from);
    entry.fromLine = "From " + item.source.sender;
    entry.url = thread_link(item.source.threadId);
    entry.timeZone = item.timeZone;
    entry.isAllDay = item.isAllDay;
    entry.recurrence = item.recurrence;
    entry.excludedStarts = item.excludedStarts;
    return entry;
}

// Tries the platform's zone names first and the GMT or UTC offset forms second. A missing or
// unknown name falls back to the local zone, so the caller always gets a zone but cannot tell
// which case applied.
platform::TimeZone calendar_zone(const std::optional<std::string>& name)
{
    if (!name)
        return platform::TimeZone::local();
    if (auto named = platform::TimeZone::named(*name))
        return *named;
    if (auto offset = offset_zone(*name))
        return *offset;
    return platform::TimeZone::local();
}

// Semicolons and commas separate values in iCalendar and a raw line break ends the property, so
// all are escaped, as is the backslash itself. This has to run before fold_line, whose inserted
// breaks must stay real ones.
std::string escape_ical_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\')
            out += "\\\\";
        else if (c == ';')
            out += "\\;";
        else if (c == ',')
            out += "\\,";
        else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            // A CR LF pair counts as one break; skipping the LF keeps it from giving a second
            // "\n".
            out += "\\n";
            ++i;
        } else if (c == '\n' || c == '\r')
            out += "\\n";
        else
            out.push_back(c);
    }
    return out;
}

std::string thread_link(std::string_view thread_id)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "wrenhollow://thread?id=";
    for (const char ch : thread_id) {
        // The unsigned copy matters for bytes above 127: a negative char would give a negative
        // index into the hex table.
        const auto c = static_cast<unsigned char>(ch);
        // Everything but ASCII letters and digits is encoded byte by byte, even characters a URL
        // may hold as they are: "a-1" becomes "a%2D1".
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

std::string ical_date_in_zone(Timestamp instant, const platform::TimeZone& zone)
{
    return zone.format(floor_to_millis(instant), "%Y%m%d");
}

namespace {

// The date of the calendar day after the instant's local day. Counting 86,400 seconds on lands
// on the same day when the clocks go back, and an all-day event must end on a later day.
std::string ical_next_date_in_zone(Timestamp instant, const platform::TimeZone& zone)
{
    namespace chrono = std::chrono;
    // Steps on the calendar date rather than on the instant. Going through sys_days carries over
    // month and year ends, so 31 December 2026 gives 1 January 2027.
    const auto local = zone.to_local(floor_to_millis(instant));
    const chrono::year_month_day next{
        chrono::sys_days{chrono::year{local.year} /
                         chrono::month{static_cast<unsigned>(local.month)} /
                         chrono::day{static_cast<unsigned>(local.day)}} +
        chrono::days{1}};
    // Noon of that day: a time every zone has on every day.
    const auto noon = zone.to_instant(
        {static_cast<int>(next.year()), static_cast<int>(static_cast<unsigned>(next.month())),
         static_cast<int>(static_cast<unsigned>(next.day())), 12, 0, 0, 0});
    // If noon cannot be converted, counting a day of seconds on is the remaining approximation.
    if (!noon)
        return ical_date_in_zone(plus_seconds(instant, 86400), zone);
    return ical_date_in_zone(Timestamp{chrono::milliseconds(*noon)}, zone);
}

} // namespace

// Writes one event as a complete calendar. The start takes one of three forms: local time with a
// zone for repeating events, UTC for other timed ones, and a bare date for all-day ones. The end,
// the excluded dates and the moved occurrence depend on the same flags.
std::string detected_item_to_ics(const CalendarEntry& entry, Timestamp now)
{
    const platform::TimeZone zone = calendar_zone(entry.timeZone);
    std::vector<std::string> lines = {"BEGIN:VCALENDAR",
                                      "VERSION:2.0",
                                      std::string(ical_product_id),
                                      "CALSCALE:GREGORIAN",
                                      "METHOD:PUBLISH",
                                      "BEGIN:VEVENT",
                                      "UID:" + escape_ical_text(uid_value(entry.id)),
                                      "DTSTAMP:" + ical_utc_timestamp(now)};
    // A repeating event keeps its wall-clock time in its own zone: counted in UTC, its weekly
    // occurrences would move by an hour at every clock change, or onto another weekday.
    const auto named_zone = entry.timeZone ? platform::TimeZone::named(*entry.timeZone)
                                           : std::optional<platform::TimeZone>();
    // Dereferences both the zone name and the zone, so it may be called only where named_zone is
    // set, which implies the name. The result begins with the parameter, as in
    // ";TZID=Europe/Berlin:20260317T083000".
    const auto local = [&](Timestamp instant) {
        return ";TZID=" + *entry.timeZone + ":" +
               named_zone->format(floor_to_millis(instant), "%Y%m%dT%H%M%S");
    };
    if (!entry.isAllDay && entry.recurrence && named_zone) {
        lines.push_back("DTSTART" + local(entry.start));
        // An end equal to or before the start is left out, and the event then has a start only.
        if (!entry.isReminder && entry.end > entry.start)
            lines.push_back("DTEND" + local(entry.end));
    } else if (!entry.isAllDay) {
        lines.push_back("DTSTART:" + ical_utc_timestamp(entry.start));
        if (!entry.isReminder && entry.end > entry.start)
            lines.push_back("DTEND:" + ical_utc_timestamp(entry.end));
    } else {
        // DTEND is exclusive in iCalendar: an event filling 17 March alone runs from 20260317 to
        // 20260318. Equal dates therefore move the end to the next day.
        const auto start_date = ical_date_in_zone(entry.start, zone);
        lines.push_back("DTSTART;VALUE=DATE:" + start_date);
        if (!entry.isReminder) {
            auto end_date = ical_date_in_zone(entry.end, zone);
            // An end before the start would make an event calendars refuse.
            if (end_date == start_date || entry.end < entry.start)
                end_date = ical_next_date_in_zone(entry.start, zone);
            lines.push_back("DTEND;VALUE=DATE:" + end_date);
        }
    }
    // uid_value has taken the occurrence off the UID, so the event shares the UID of its series;
    // this line tells calendars which single occurrence it replaces.
    if (const auto occurrence = occurrence_in_key(entry.id)) {
        if (entry.isAllDay)
            lines.push_back("RECURRENCE-ID;VALUE=DATE:" + ical_date_in_zone(*occurrence, zone));
        else
            lines.push_back("RECURRENCE-ID:" + ical_utc_timestamp(*occurrence));
    }
    if (entry.recurrence && !entry.recurrence->empty()) {
        lines.push_back("RRULE:" + *entry.recurrence);
        // The dates left out, written as the start is.
        for (const auto& excluded : entry.excludedStarts) {
            // The tests lead to the same form as for DTSTART, because this branch already requires
            // a recurrence. Calendars match an excluded date with an occurrence by value, so a
            // different form could leave the occurrence in place.
            if (entry.isAllDay)
                lines.push_back("EXDATE;VALUE=DATE:" + ical_date_in_zone(excluded, zone));
            else if (named_zone)
                lines.push_back("EXDATE" + local(excluded));
            else
                lines.push_back("EXDATE:" + ical_utc_timestamp(excluded));
        }
    }
    lines.push_back("SUMMARY:" + escape_ical_text(entry.title));
    if (!entry.location.empty())
        lines.push_back("LOCATION:" + escape_ical_text(entry.location));
    if (!entry.description.empty())
        lines.push_back("DESCRIPTION:" + escape_ical_text(entry.description));
    if (entry.url)
        lines.push_back("URL:" + *entry.url);
    lines.emplace_back("END:VEVENT");
    lines.emplace_back("END:VCALENDAR");
    std::string out;
    // Folding comes last, on finished lines, so that the byte count includes property names and
    // escapes. Each line, the final one too, ends in CR LF as iCalendar requires.
    for (const auto& line : lines) {
        out += fold_line(line);
        out += "\r\n";
    }
    return out;
}

} // namespace wh::core
