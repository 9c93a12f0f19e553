/*
 * Exercises items detected in mail, such as tasks, meetings, trips and parcels, from their
 * identity key to the calendar file written for them. Key parts become a stable key, two items can
 * be merged, and an item survives a trip through JSON. Either an item or a parsed invitation
 * becomes a calendar entry, and that entry becomes iCalendar text. The entry's id links the
 * stages: the file's UID, and the occurrence a moved meeting replaces, are read back out of it.
 * Expected values depend on the zone in use, so tests fix a zone or allow for the system's.
 */
#include "core/detected.hpp"

#include <gtest/gtest.h>

namespace wh::core {
namespace {

Timestamp at(const char* text)
{
    // The result is dereferenced unchecked, so the text must be a valid UTC timestamp.
    return *platform::parse_utc_timestamp(text);
}

// The key table is rendered in this zone, which is two hours ahead of UTC on its May dates, so a
// key that used UTC would show.
const platform::TimeZone berlin = *platform::TimeZone::named("Europe/Berlin");

DetectedItem item_of(DetectedKind kind, std::string title)
{
    DetectedItem item;
    item.id = "key";
    item.kind = kind;
    item.title = std::move(title);
    // Items built here share one source, so a test about which source survives must change a field
    // itself.
    item.source = {"acc",
                   "m1",
                   "t1",
                   at("2025-03-01T10:00:00Z"),
                   "Ann <ann@example.com>",
                   DetectionOrigin::rules};
    return item;
}

DetectedKeyParts kp(DetectedKind kind, std::optional<Timestamp> start, std::string title,
                    std::string thread, std::optional<std::string> uid = std::nullopt,
                    std::optional<Travel> travel = std::nullopt,
                    std::optional<Delivery> delivery = std::nullopt)
{
    DetectedKeyParts parts;
    parts.kind = kind;
    parts.start = start;
    parts.title = std::move(title);
    parts.threadId = std::move(thread);
    parts.uid = std::move(uid);
    parts.travel = std::move(travel);
    parts.delivery = std::move(delivery);
    return parts;
}

Delivery parcel_of(std::optional<std::string> carrier, std::optional<std::string> tracking,
                   std::optional<std::string> order)
{
    Delivery delivery;
    delivery.carrier = std::move(carrier);
    delivery.trackingNumber = std::move(tracking);
    delivery.orderNumber = std::move(order);
    return delivery;
}

TEST(DetectedItemKey, Table)
{
    // Starts from an empty Travel and lets the callback set what the row needs; the other fields
    // stay unset, which the key treats differently from empty in the flight rows.
    const auto travel_with = [](auto&& set) {
        Travel travel;
        set(travel);
        return std::optional<Travel>(travel);
    };
    // A key opens with the kind and then prefers a firm identifier: the tracking number for a
    // parcel, the UID for a meeting, the confirmation code for a stay or car rental. Carrier and
    // order number, route, title or thread stand in when that is missing. Tasks carry the thread,
    // so the same title and day in t1 and t2 remain two tasks.
    struct Case {
        // Starts are rendered in the zone passed in: 05:05 UTC on 1 May reads 07:05 in Berlin.
        // Tasks and flights keep the day, while trains, meetings and reservations keep the minute
        // as well. A missing start becomes a dash.
        DetectedKeyParts parts;
        // Codes lose spaces and punctuation and turn upper case, so "ab-12" and "AB 12" give one
        // stay, even with starts weeks apart. A missing flight number falls back to the title, but
        // an empty one leaves its part blank. For a parcel's tracking number and a meeting's UID,
        // empty counts as missing.
        const char* key;
    } cases[] = {
        {kp(DetectedKind::task, at("2025-03-10T09:00:00Z"), "Pay rent!", "t1"),
         "task|pay rent|2025-03-10|t1"},
        {kp(DetectedKind::task, at("2025-03-10T09:00:00Z"), "Pay rent!", "t2"),
         "task|pay rent|2025-03-10|t2"},
        {kp(DetectedKind::flight, at("2025-05-01T06:00:00Z"), "Lufthansa", "t", std::nullopt,
            travel_with([](Travel& t) { t.number = "lh 400"; })),
         "flight|LH400|2025-05-01"},
        {kp(DetectedKind::flight, at("2025-05-01T06:00:00Z"), "lh-401", "t"),
         "flight|LH401|2025-05-01"},
        {kp(DetectedKind::flight, at("2025-05-01T06:00:00Z"), "lh-401", "t", std::nullopt,
            travel_with([](Travel& t) { t.number = ""; })),
         "flight||2025-05-01"},
        {kp(DetectedKind::stay, at("2025-05-01T06:00:00Z"), "Hotel", "t", std::nullopt,
            travel_with([](Travel& t) { t.confirmation = "ab-12"; })),
         "stay|AB12"},
        {kp(DetectedKind::stay, at("2025-06-09T06:00:00Z"), "Hotel", "t", std::nullopt,
            travel_with([](Travel& t) { t.confirmation = "AB 12"; })),
         "stay|AB12"},
        {kp(DetectedKind::train, at("2025-05-01T05:05:00Z"), "Train", "t", std::nullopt,
            travel_with([](Travel& t) {
                // Without a train number the route identifies the trip. It uses the place names in
                // lower case, and the code PNO does not enter the key.
                t.from = Place{"Köln Hbf", std::nullopt};
                t.to = Place{"Paris Nord", "PNO"};
            })),
         "train|köln hbf>paris nord|2025-05-01T07:05"},
        {kp(DetectedKind::train, at("2025-05-01T05:05:00Z"), "Train", "t", std::nullopt,
            travel_with([](Travel& t) { t.number = "ice 14"; })),
         "train|ICE14|2025-05-01T07:05"},
        {kp(DetectedKind::train, std::nullopt, "Train", "t"), "train|>|-"},
        {kp(DetectedKind::meeting, std::nullopt, "Standup", "t"), "meeting|standup|-"},
        {kp(DetectedKind::meeting, at("2025-05-01T05:05:00Z"), "Team  Sync — Q3!", "t", "U-1@x"),
         "meeting|uid:U-1@x"},
        {kp(DetectedKind::meeting, at("2025-05-01T05:05:00Z"), "Team  Sync — Q3!", "t", ""),
         "meeting|team sync q3|2025-05-01T07:05"},
        {kp(DetectedKind::reservation, at("2025-05-01T17:30:00Z"), "Table at Noma", "t"),
         "reservation|table at noma|2025-05-01T19:30"},
        {kp(DetectedKind::carRental, at("2025-05-01T17:30:00Z"), "Car", "t", std::nullopt,
            travel_with([](Travel& t) { t.confirmation = "x-9"; })),
         "carRental|X9"},
        {kp(DetectedKind::delivery, std::nullopt, "Parcel", "t9", std::nullopt, std::nullopt,
            parcel_of("UPS", "1z 999", "o-1")),
         "delivery|1Z999"},
        {kp(DetectedKind::delivery, std::nullopt, "Parcel", "t9", std::nullopt, std::nullopt,
            parcel_of("Royal Mail", std::nullopt, "o-1")),
         "delivery|royal mail|O1"},
        {kp(DetectedKind::delivery, std::nullopt, "Parcel", "t9", std::nullopt, std::nullopt,
            parcel_of(std::nullopt, "", "o-1")),
         "delivery||O1"},
        {kp(DetectedKind::delivery, std::nullopt, "Blue Kettle", "T/9"),
         "delivery|T/9|blue kettle"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detected_item_key(c.parts, berlin), c.key);
}

TEST(DetectedItemMerge, FillsGapsFromTheOther)
{
    auto kept = item_of(DetectedKind::delivery, "Your order");
    kept.start = at("2025-03-10T09:00:00Z");
    // The values are positional: carrier, tracking number, tracking URL, order number, status,
    // item. Several neighbours share a type, so reordering the struct would shift them without a
    // compile error.
    kept.delivery =
        Delivery{std::nullopt, "1Z", std::nullopt, std::nullopt, DeliveryStatus::outForDelivery,
                 std::nullopt};
    auto other = item_of(DetectedKind::delivery, "Blue kettle");
    other.start = at("2025-03-11T09:00:00Z");
    other.end = at("2025-03-11T10:00:00Z");
    other.notes = "leave at door";
    // Makes the two sources differ, so that the check on the source below can tell which one was
    // kept.
    other.source.messageId = "m2";
    other.delivery =
        Delivery{"UPS", "2Z", "https://t", "o-1", DeliveryStatus::delivered, "Blue kettle"};

    // The first argument wins wherever it has a value: its start, source, tracking number "1Z" and
    // status stay, and its gaps are filled from the second. The title is the exception here. It
    // comes from the second item, whose delivery names an item while the first one's does not.
    const auto merged = merge_detected_items(kept, other);
    EXPECT_EQ(merged.title, "Blue kettle");
    EXPECT_EQ(merged.start, kept.start);
    EXPECT_EQ(merged.end, other.end);
    EXPECT_EQ(merged.notes, "leave at door");
    EXPECT_EQ(merged.source, kept.source);
    EXPECT_EQ(merged.delivery, (Delivery{"UPS", "1Z", "https://t", "o-1",
                                         DeliveryStatus::outForDelivery, "Blue kettle"}));

    // A kept item without delivery takes the other's title but never its delivery.
    auto plain = item_of(DetectedKind::task, "Call back");
    const auto no_delivery = merge_detected_items(plain, other);
    EXPECT_EQ(no_delivery.title, "Blue kettle");
    EXPECT_FALSE(no_delivery.delivery);

    // Travel: whole when the kept item has none, field by field otherwise.
    auto flight = item_of(DetectedKind::flight, "LH400");
    // Positional again: number, carrier, from, to, confirmation, seat.
    flight.travel =
        Travel{"LH400", std::nullopt, Place{"Berlin", "BER"}, std::nullopt, std::nullopt, "12A"};
    auto other_flight = item_of(DetectedKind::flight, "LH400");
    other_flight.travel =
        Travel{"LH 400", "Lufthansa", Place{"Tegel", "TXL"}, Place{"Lisbon", "LIS"}, "ABC", "14C"};
    other_flight.location = "Terminal 1";
    const auto merged_flight = merge_detected_items(flight, other_flight);
    // Number, departure and seat disagree between the two and stay as the first item has them;
    // carrier, destination and confirmation were unset and come from the second.
    EXPECT_EQ(merged_flight.travel, (Travel{"LH400", "Lufthansa", Place{"Berlin", "BER"},
                                            Place{"Lisbon", "LIS"}, "ABC", "12A"}));
    EXPECT_EQ(merged_flight.location, "Terminal 1");
    EXPECT_EQ(merge_detected_items(item_of(DetectedKind::flight, "x"), other_flight).travel,
              other_flight.travel);
}

TEST(DetectedItemDetails, LinesInOrder)
{
    auto flight = item_of(DetectedKind::flight, "LH400");
    flight.location = "Terminal 1";
    flight.travel = Travel{
        "LH400", std::nullopt, Place{"Berlin", "BER"}, Place{"Lisbon", "LIS"}, std::nullopt, "12A"};
    // The route and the seat each give a line. The location "Terminal 1" gives none for this
    // flight, although the same field does produce a line for the parcel below.
    EXPECT_EQ(travel_details_text(flight),
              (std::vector<std::string>{"Berlin (BER) → Lisbon (LIS)", "Seat 12A"}));

    auto meeting = item_of(DetectedKind::meeting, "Sync");
    meeting.videoLink = "https://meet";
    meeting.notes = "";
    // Empty notes still yield an empty line, whereas unset notes, as on the parcel, yield none.
    EXPECT_EQ(travel_details_text(meeting), (std::vector<std::string>{"", "Video call"}));

    auto parcel = item_of(DetectedKind::delivery, "Parcel");
    parcel.location = "Locker";
    parcel.delivery = parcel_of("UPS", "1Z", std::nullopt);
    EXPECT_EQ(travel_details_text(parcel),
              (std::vector<std::string>{"Locker", "UPS", "Tracking 1Z"}));

    // The same lines by what they tell, with no English word in them; a value that reads like
    // a label stays a value.
    parcel.delivery->carrier = "Tracking Express";
    EXPECT_EQ(travel_detail_lines(parcel),
              (std::vector<DetailLine>{
                  {"location", "Locker"}, {"carrier", "Tracking Express"}, {"tracking", "1Z"}}));
    EXPECT_EQ(travel_detail_lines(flight),
              (std::vector<DetailLine>{{"route", "Berlin (BER) → Lisbon (LIS)"}, {"seat", "12A"}}));
    // The video call carries an empty value because its kind says everything; the link itself is
    // not part of the line.
    EXPECT_EQ(travel_detail_lines(meeting),
              (std::vector<DetailLine>{{"notes", ""}, {"videoCall", ""}}));

    // A code equal to the name is not repeated in parentheses.
    EXPECT_EQ(place_text({"Köln", "Köln"}), "Köln");
    EXPECT_EQ(place_text({"Köln", std::nullopt}), "Köln");
    // A run of characters that are neither letters nor digits becomes one space, and none is left
    // at the end, so spacing and punctuation cannot make two titles differ.
    EXPECT_EQ(normalize_words("Team  Sync — Q3!"), "team sync q3");
    // Letters are the Unicode Alphabetic characters: vowel signs and circled letters count,
    // a combining accent and the virama do not.
    EXPECT_EQ(normalize_words("\u0928\u092E\u0938\u094D\u0924\u0947"),
              "\u0928\u092E\u0938 \u0924\u0947");
    EXPECT_EQ(normalize_words("\u0915\u093F\u0924\u093E\u092C"), "\u0915\u093F\u0924\u093E\u092C");
    EXPECT_EQ(normalize_words("\u24B6bc \u2166"),
              "\u24B6bc \u2166"); // kept; GLib leaves their case
    // The text is not composed first: "e" followed by a combining accent loses the accent to a
    // space, while the precomposed U+00E9 stays a letter. The two spellings therefore normalize
    // differently.
    EXPECT_EQ(normalize_words("e\u0301t\u00E9"), "e t\u00E9");
    EXPECT_EQ(normalize_reference_code("ab-12 3"), "AB123");
}

TEST(DetectedItemJson, WritesEveryKeyAndReadsLeniently)
{
    auto item = item_of(DetectedKind::delivery, "Kettle");
    // The fraction checks that sub-second precision survives both writing and reading.
    item.start = at("2025-03-10T09:00:00.5Z");
    item.organizer = Contact{"Shop", "shop@example.com"};
    // A present but empty Travel is written as an object full of nulls, which keeps it distinct
    // from an item without travel and lets the round trip compare equal.
    item.travel = Travel{};
    item.travel->from = Place{"A", std::nullopt};
    item.delivery = Delivery{};
    const auto text = serialize_detected_item(item);
    // The text is compared whole, so key order matters, and unset fields appear as null. The list
    // of excluded starts is different: while empty, it gets no key.
    EXPECT_EQ(text,
              R"({"id":"key","kind":"delivery","title":"Kettle","start":"2025-03-10T09:00:00.5Z",)"
              R"("end":null,"isAllDay":false,"timeZone":null,"location":null,"videoLink":null,)"
              R"("organizer":{"name":"Shop","address":"shop@example.com"},"notes":null,)"
              R"("travel":{"number":null,"carrier":null,"from":{"name":"A","code":null},)"
              R"("to":null,"confirmation":null,"seat":null},"delivery":{"carrier":null,)"
              R"("trackingNumber":null,"trackingUrl":null,"orderNumber":null,"status":"shipped",)"
              R"("item":null},"isCancelled":false,"recurrence":null,"source":{"accountId":"acc","messageId":"m1",)"
              R"("threadId":"t1","sentAt":"2025-03-01T10:00:00Z","sender":"Ann <ann@example.com>",)"
              R"("origin":"rules"}})");
    EXPECT_EQ(deserialize_detected_item(text), item);

    // A complete source shared by the rows below, so that a row using it is rejected for its own
    // defect and not for a missing source.
    const std::string source =
        R"("source":{"accountId":"a","messageId":"m","threadId":"t","sentAt":"2025-03-01T10:00:00Z","sender":"s","origin":"model"})";
    // The unknown key "extra" is ignored, and the absent optional fields take their defaults.
    const auto minimal = deserialize_detected_item(
        R"({"id":"i","kind":"task","title":"T","extra":1,)" + source + "}");
    ASSERT_TRUE(minimal);
    EXPECT_FALSE(minimal->isAllDay);
    EXPECT_FALSE(minimal->start);
    // A delivery that gives no status is read as shipped. An unknown status such as "lost" is an
    // error instead, as the rows below show.
    const auto shipped = deserialize_detected_item(
        R"({"id":"i","kind":"delivery","title":"T","delivery":{"item":"x"},)" + source + "}");
    ASSERT_TRUE(shipped);
    EXPECT_EQ(shipped->delivery->status, DeliveryStatus::shipped);

    // In order: an unknown kind, no source, a place without a name, an unknown status, and a
    // source lacking most of its fields. One bad part rejects the whole item; it is not dropped to
    // save the rest.
    for (const std::string& bad : std::vector<std::string>{
             R"({"id":"i","kind":"concert","title":"T",)" + source + "}",
             R"({"id":"i","kind":"task","title":"T"})",
             R"({"id":"i","kind":"task","title":"T","travel":{"from":{"code":"X"}},)" + source +
                 "}",
             R"({"id":"i","kind":"delivery","title":"T","delivery":{"status":"lost"},)" + source +
                 "}",
             R"({"id":"i","kind":"task","title":"T","source":{"accountId":"a"}})",
         })
        EXPECT_FALSE(deserialize_detected_item(bad)) << bad;
}

TEST(CalendarEntries, PublishTextIsByteExact)
{
    auto task = item_of(DetectedKind::task, "Pay rent; now, please");
    // This key holds no "uid:" part, so the file's UID is made from it: bars and spaces turn into
    // dashes and a domain is appended.
    task.id = "task|pay rent|2025-03-10|t1";
    task.start = at("2025-03-10T09:00:00Z");
    // The CRLF must end up as a single escaped \n in the description, since a raw line break would
    // start a new calendar property.
    task.notes = "line one\r\nline two";
    // The "#" has to be percent-encoded in the link, or it would begin a URL fragment and cut the
    // thread id short.
    task.source.threadId = "INBOX#42";
    const auto entry = calendar_event_details(task, at("2025-03-01T00:00:00Z"));
    EXPECT_TRUE(entry.isReminder);
    EXPECT_EQ(entry.fromLine, "From Ann <ann@example.com>");
    // A task is a reminder, so it has a start and no DTEND. The second argument supplies DTSTAMP,
    // which keeps the output the same from run to run.
    EXPECT_EQ(detected_item_to_ics(entry, at("2025-03-01T14:30:00Z")),
              "BEGIN:VCALENDAR\r\n"
              "VERSION:2.0\r\n"
              "PRODID:-//WrenHollow//Mail//EN\r\n"
              "CALSCALE:GREGORIAN\r\n"
              "METHOD:PUBLISH\r\n"
              "BEGIN:VEVENT\r\n"
              "UID:task-pay-rent-2025-03-10-t1@wrenhollow.app\r\n"
              "DTSTAMP:20250301T143000Z\r\n"
              "DTSTART:20250310T090000Z\r\n"
              "SUMMARY:Pay rent\\; now\\, please\r\n"
              "DESCRIPTION:line one\\nline two\\nFrom Ann <ann@example.com>\r\n"
              "URL:wrenhollow://thread?id=INBOX%2342\r\n"
              "END:VEVENT\r\n"
              "END:VCALENDAR\r\n");
}

TEST(CalendarEntries, StartAndEndLines)
{
    const auto now = at("2025-03-01T00:00:00Z");
    // Cuts out everything from DTSTART up to SUMMARY, so an unexpected extra line between them
    // fails the comparison too. Both names must occur in the text.
    const auto lines_of = [&](const CalendarEntry& entry) {
        const auto text = detected_item_to_ics(entry, now);
        const auto from = text.find("DTSTART");
        return text.substr(from, text.find("SUMMARY") - from);
    };

    auto parcel = item_of(DetectedKind::delivery, "Parcel");
    parcel.start = at("2025-03-10T09:00:00Z");
    parcel.end = at("2025-03-10T12:00:00Z");
    parcel.delivery = Delivery{};
    parcel.delivery->item = "Blue kettle";
    const auto parcel_entry = calendar_event_details(parcel, now);
    // The title is built from the delivery's item rather than from "Parcel". The end at noon is
    // dropped: an arrival is written as a point in time.
    EXPECT_EQ(parcel_entry.title, "Blue kettle arrives");
    EXPECT_EQ(lines_of(parcel_entry), "DTSTART:20250310T090000Z\r\n");

    auto meeting = item_of(DetectedKind::meeting, "Sync");
    meeting.start = at("2025-03-10T09:00:00Z");
    // A meeting without an end is given one hour, 09:00 to 10:00.
    EXPECT_EQ(lines_of(calendar_event_details(meeting, now)),
              "DTSTART:20250310T090000Z\r\nDTEND:20250310T100000Z\r\n");
    // An end equal to the start is kept as a zero-length event and written without DTEND, so it
    // does not get the default hour.
    meeting.end = meeting.start;
    EXPECT_EQ(lines_of(calendar_event_details(meeting, now)), "DTSTART:20250310T090000Z\r\n");
    meeting.start.reset();
    // An item without a start takes the time passed as the second argument.
    EXPECT_EQ(calendar_event_details(meeting, now).start, now);

    auto day = item_of(DetectedKind::stay, "Hotel");
    day.isAllDay = true;
    // At 18:30 UTC on 9 March it is exactly midnight on the 10th at +05:30, 03:30 on the 10th in
    // Tokyo and 15:00 on the 9th at -03:30. The item's zone therefore decides which date is
    // written.
    day.start = at("2025-03-09T18:30:00Z");
    // DTEND of an all-day event is exclusive, so a single day starting on the 10th ends on the
    // 11th.
    struct Zone {
        const char* name;
        const char* lines;
    } zones[] = {
        {"GMT+0530", "DTSTART;VALUE=DATE:20250310\r\nDTEND;VALUE=DATE:20250311\r\n"},
        {"UTC-03:30", "DTSTART;VALUE=DATE:20250309\r\nDTEND;VALUE=DATE:20250310\r\n"},
        {"UTC", "DTSTART;VALUE=DATE:20250309\r\nDTEND;VALUE=DATE:20250310\r\n"},
        {"Asia/Tokyo", "DTSTART;VALUE=DATE:20250310\r\nDTEND;VALUE=DATE:20250311\r\n"},
    };
    for (const auto& zone : zones) {
        day.timeZone = zone.name;
        EXPECT_EQ(lines_of(calendar_event_details(day, now)), zone.lines) << zone.name;
    }
    day.end = at("2025-03-12T10:00:00Z");
    day.timeZone = "UTC";
    // The end's own date is taken as the exclusive end, so the 12th is not itself part of the
    // stay.
    EXPECT_EQ(lines_of(calendar_event_details(day, now)),
              "DTSTART;VALUE=DATE:20250309\r\nDTEND;VALUE=DATE:20250312\r\n");
    // An end before the start (an invitation that says so) never makes an event that ends
    // before it begins, which calendars refuse: it ends the next day.
    day.end = at("2025-03-01T10:00:00Z");
    EXPECT_EQ(lines_of(calendar_event_details(day, now)),
              "DTSTART;VALUE=DATE:20250309\r\nDTEND;VALUE=DATE:20250310\r\n");

    // The day the clocks go back lasts 25 hours; the event still ends on the next day, not on
    // the day it starts. The day they go forward lasts 23 and ends on the next day too.
    day.end.reset();
    day.timeZone = "Europe/London";
    // This is midnight in London on 26 October, still on summer time. Adding 24 hours would give
    // 23:00 on the same date, so the end has to be found by calendar day.
    day.start = at("2025-10-25T23:00:00Z");
    EXPECT_EQ(lines_of(calendar_event_details(day, now)),
              "DTSTART;VALUE=DATE:20251026\r\nDTEND;VALUE=DATE:20251027\r\n");
    day.start = at("2025-03-30T00:00:00Z");
    EXPECT_EQ(lines_of(calendar_event_details(day, now)),
              "DTSTART;VALUE=DATE:20250330\r\nDTEND;VALUE=DATE:20250331\r\n");

    const auto system = platform::TimeZone::local();
    // A missing sign, too many digits, an hour out of range, a sign with no digits and an unknown
    // region name each fall back to the system's zone rather than to UTC.
    for (const char* unknown : {"Mars/Olympus", "GMT 5", "GMT+12345", "UTC+19", "GMT+"})
        EXPECT_EQ(calendar_zone(std::string(unknown)), system) << unknown;
    // The offset is in seconds, and plus means east of UTC, the opposite of the sign in zone names
    // such as Etc/GMT+5.
    EXPECT_EQ(calendar_zone(std::string("GMT+5")), *platform::TimeZone::fixed(5 * 3600));
}

TEST(CalendarEntries, FoldingNeverSplitsACharacter)
{
    auto item = item_of(DetectedKind::meeting, std::string(100, 'a'));
    item.start = at("2025-03-10T09:00:00Z");
    const auto text =
        detected_item_to_ics(calendar_event_details(item, item.source.sentAt), item.source.sentAt);
    // A line may hold 75 bytes: "SUMMARY:" takes 8, which leaves 67 of the 100 letters. The other
    // 33 follow on a line that opens with the folding space.
    EXPECT_NE(
        text.find("SUMMARY:" + std::string(67, 'a') + "\r\n " + std::string(33, 'a') + "\r\n"),
        std::string::npos);

    std::string title;
    // "ü" takes two bytes and "€" three, so byte limits fall inside characters. A continuation
    // line has room for 74 bytes after its space: one "€" and 14 pairs make 73, and the next "ü"
    // no longer fits.
    for (int i = 0; i < 60; ++i)
        title += "ü€";
    item.title = title;
    const auto wide =
        detected_item_to_ics(calendar_event_details(item, item.source.sentAt), item.source.sentAt);
    std::string rejoined;
    std::size_t pos = 0;
    // Undoes the folding: a line that opens with a space is joined to the previous one without it,
    // and other lines start anew. The text must end in CRLF, because without one find returns npos
    // and the position wraps round to 1.
    while (pos < wide.size()) {
        const auto end = wide.find("\r\n", pos);
        const auto line = wide.substr(pos, end - pos);
        EXPECT_LE(line.size(), 75u);
        rejoined += line.starts_with(' ') ? line.substr(1) : "\n" + line;
        pos = end + 2;
    }
    // Finding the whole title after rejoining shows that no byte was lost or added at a fold.
    EXPECT_NE(rejoined.find("\nSUMMARY:" + title + "\n"), std::string::npos);
}

TEST(CalendarEntries, FromInvitation)
{
    CalendarInvite invite;
    invite.uid = "u-1@host";
    invite.summary = "Plan";
    invite.start = at("2025-03-10T09:00:00Z");
    invite.organizer = CalendarAddress{"Bo", "bo@example.com"};
    auto entry = calendar_entry_from_invite(invite, std::string("t.1"));
    // The UID alone identifies the meeting, so neither title nor start enters the id.
    EXPECT_EQ(entry.id, "meeting|uid:u-1@host");
    EXPECT_EQ(entry.end, at("2025-03-10T10:00:00Z"));
    // The description names the organizer with the address, while the short line after it gives
    // the name alone.
    EXPECT_EQ(entry.description, "Invitation from Bo <bo@example.com>");
    EXPECT_EQ(entry.fromLine, "Invitation from Bo");
    // Even the dot is percent-encoded, although a URL would allow it as it stands.
    EXPECT_EQ(entry.url, "wrenhollow://thread?id=t%2E1");
    // A UID from an invitation goes into the file as sent, with no domain added, so a calendar
    // recognizes it as the same event.
    EXPECT_NE(detected_item_to_ics(entry, invite.start).find("\r\nUID:u-1@host\r\n"),
              std::string::npos);

    invite.isAllDay = true;
    invite.organizer.reset();
    entry = calendar_entry_from_invite(invite, std::nullopt);
    // An all-day invitation without an end lasts 24 hours from its start instead of one.
    EXPECT_EQ(entry.end, at("2025-03-11T09:00:00Z"));
    EXPECT_EQ(entry.fromLine, "Invitation");
    EXPECT_TRUE(entry.description.empty());
    EXPECT_FALSE(entry.url);

    // An end before the start (a slip in the sender's calendar) says nothing about the length:
    // the entry lasts as long as one without an end, as the same meeting detected does.
    invite.end = at("2025-03-10T08:00:00Z");
    for (const bool all_day : {false, true}) {
        invite.isAllDay = all_day;
        entry = calendar_entry_from_invite(invite, std::nullopt);
        EXPECT_EQ(entry.end, at(all_day ? "2025-03-11T09:00:00Z" : "2025-03-10T10:00:00Z"));
    }
    // The entry left over from the loop is the all-day one. Its DTEND date depends on the system's
    // zone, so the last digit of the day is left open.
    EXPECT_NE(detected_item_to_ics(entry, invite.start).find("\r\nDTEND;VALUE=DATE:2025031"),
              std::string::npos);
    invite.isAllDay = false;
    EXPECT_NE(detected_item_to_ics(calendar_entry_from_invite(invite, std::nullopt), invite.start)
                  .find("\r\nDTEND:20250310T100000Z\r\n"),
              std::string::npos);
    invite.end.reset();
    invite.isAllDay = true;
    // Non-ASCII text is escaped byte by byte in UTF-8, so one "é" becomes two escapes.
    EXPECT_EQ(thread_link("é"), "wrenhollow://thread?id=%C3%A9");

    // An empty UID names no event: the entry is keyed as the same meeting found in the text
    // would be, and its file gets a UID of its own instead of an empty one.
    invite.uid.clear();
    invite.isAllDay = false;
    entry = calendar_entry_from_invite(invite, std::nullopt);
    // The kind is left at its default, which has to be meeting for this key to equal the
    // invitation's.
    DetectedKeyParts parts;
    parts.start = invite.start;
    parts.title = "Plan";
    parts.uid = "";
    // The invitation's id is rendered in the system's zone, so the expected key must use that zone
    // as well.
    EXPECT_EQ(entry.id, detected_item_key(parts, platform::TimeZone::local()));
    EXPECT_TRUE(entry.id.starts_with("meeting|plan|2025-03-1")) << entry.id;
    const auto ics = detected_item_to_ics(entry, invite.start);
    EXPECT_EQ(ics.find("\r\nUID:\r\n"), std::string::npos);
    EXPECT_NE(ics.find("\r\nUID:meeting-plan-2025-03-1"), std::string::npos) << ics;
}

// A weekly invitation goes into the calendar as the weekly series, at its own wall-clock time;
// the first week alone would be one wrong event standing for all of them.
TEST(CalendarEntries, RepeatingInvitationStaysRepeating)
{
    // The rule text goes in just before END:VEVENT, so it must be empty or bring its own closing
    // CRLF.
    auto ics = [](std::string rule) {
        return "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:w@x\r\n"
               "SUMMARY:Standup\r\nDTSTART;TZID=Europe/Berlin:20260302T093000\r\n"
               "DTEND;TZID=Europe/Berlin:20260302T094500\r\n" +
               rule + "END:VEVENT\r\nEND:VCALENDAR\r\n";
    };
    const auto zone = *platform::TimeZone::named("Europe/Berlin");
    auto invite = parse_invitation_in_zone(
        ics("RRULE:FREQ=WEEKLY;BYDAY=MO\r\nEXDATE:20260309T083000Z\r\n"), zone);
    ASSERT_TRUE(invite);
    EXPECT_EQ(invite->recurrence, "FREQ=WEEKLY;BYDAY=MO");
    auto text = detected_item_to_ics(calendar_entry_from_invite(*invite, std::nullopt),
                                     invite->start);
    // The excluded start came in as 08:30 UTC and goes out as 09:30 Berlin time, in the same form
    // as DTSTART, so that it names the occurrence of 9 March on the series' own clock.
    EXPECT_NE(text.find("\r\nDTSTART;TZID=Europe/Berlin:20260302T093000\r\n"
                        "DTEND;TZID=Europe/Berlin:20260302T094500\r\n"
                        "RRULE:FREQ=WEEKLY;BYDAY=MO\r\n"
                        "EXDATE;TZID=Europe/Berlin:20260309T093000\r\n"),
              std::string::npos)
        << text;

    // A detected item keeps the rule through storage and into its calendar file.
    auto item = item_of(DetectedKind::meeting, "Standup");
    item.start = invite->start;
    item.end = invite->end;
    // The item's own zone supplies the TZID here. Without a named zone the series could not be
    // tied to Berlin's wall clock.
    item.timeZone = "Europe/Berlin";
    item.recurrence = invite->recurrence;
    item.excludedStarts = invite->excludedStarts;
    const auto stored = deserialize_detected_item(serialize_detected_item(item));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->recurrence, "FREQ=WEEKLY;BYDAY=MO");
    EXPECT_EQ(stored->excludedStarts, invite->excludedStarts);
    text = detected_item_to_ics(calendar_event_details(*stored, invite->start), invite->start);
    EXPECT_NE(text.find("\r\nRRULE:FREQ=WEEKLY;BYDAY=MO\r\n"
                        "EXDATE;TZID=Europe/Berlin:20260309T093000\r\n"),
              std::string::npos)
        << text;

    // A rule that could carry anything else into the file still marks the event as repeating,
    // but is not copied.
    for (const std::string rule :
         {std::string("RRULE:FREQ=DAILY\\nBEGIN:VALARM\r\n"), std::string("RRULE:\"FREQ=DAILY\"\r\n"),
          "RRULE:" + std::string(600, 'A') + "\r\n"}) {
        invite = parse_invitation_in_zone(ics(rule), zone);
        ASSERT_TRUE(invite);
        // The empty string and the unset value mean different things: empty says the event repeats
        // but its rule was withheld, unset says it does not repeat. The rejected rules hold an
        // escaped line break, quotes, or 600 characters.
        EXPECT_EQ(invite->recurrence, "") << rule;
        text = detected_item_to_ics(calendar_entry_from_invite(*invite, std::nullopt),
                                    invite->start);
        EXPECT_EQ(text.find("RRULE"), std::string::npos) << text;
    }
    invite = parse_invitation_in_zone(ics(""), zone);
    ASSERT_TRUE(invite);
    EXPECT_FALSE(invite->recurrence);
}

// A moved occurrence of a series goes into the calendar under the series' own UID with the
// occurrence it replaces, so that a calendar holding the series moves that one meeting instead of
// keeping it at its old time next to a stranger event.
TEST(CalendarEntries, AMovedOccurrenceKeepsTheSeriesUid)
{
    // Dates are read and written in the system's zone.
    const auto zone = platform::TimeZone::local();
    // Builds the file twice, from the invitation's entry and from a detected item that receives
    // the entry's id, so that both routes can be compared.
    auto text_of = [&](std::string_view start, std::string_view occurrence) {
        const auto invite = parse_invitation_in_zone(
            "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:w;1@x\r\n"
            "SUMMARY:Standup\r\n" + std::string(start) + std::string(occurrence) +
                "END:VEVENT\r\nEND:VCALENDAR\r\n",
            zone);
        EXPECT_TRUE(invite);
        const auto entry = calendar_entry_from_invite(*invite, std::nullopt);
        auto item = item_of(DetectedKind::meeting, "Standup");
        // The item has no field set for the UID or the replaced occurrence; the id is what carries
        // both into its file.
        item.id = entry.id;
        item.start = invite->start;
        item.isAllDay = invite->isAllDay;
        const auto from_item = detected_item_to_ics(calendar_event_details(item, invite->start),
                                                    invite->start);
        const auto text = detected_item_to_ics(entry, invite->start);
        // Requires the lines from UID up to SUMMARY to be identical. From SUMMARY on, the item's
        // own text is put on both sides, because its description and link come from the item's
        // source.
        EXPECT_EQ(from_item.substr(from_item.find("\r\nUID")),
                  text.substr(0, text.find("\r\nSUMMARY")).substr(text.find("\r\nUID")) +
                      from_item.substr(from_item.find("\r\nSUMMARY")));
        return text;
    };
    auto text = text_of("DTSTART;TZID=Europe/Berlin:20260317T103000\r\n",
                        "RECURRENCE-ID;TZID=Europe/Berlin:20260317T093000\r\n");
    // The semicolon in the UID is escaped as iCalendar text, here and in the all-day case below.
    EXPECT_NE(text.find("\r\nUID:w\\;1@x\r\nDTSTAMP:"), std::string::npos) << text;
    // The replaced occurrence is the old time: 09:30 in Berlin on 17 March, one hour ahead of UTC,
    // hence 08:30 UTC.
    EXPECT_NE(text.find("\r\nRECURRENCE-ID:20260317T083000Z\r\n"), std::string::npos) << text;
    text = text_of("DTSTART;VALUE=DATE:20260318\r\n", "RECURRENCE-ID;VALUE=DATE:20260317\r\n");
    EXPECT_NE(text.find("\r\nUID:w\\;1@x\r\nDTSTAMP:"), std::string::npos) << text;
    // For an all-day meeting the occurrence is written as a date, matching the form of DTSTART.
    EXPECT_NE(text.find("\r\nRECURRENCE-ID;VALUE=DATE:20260317\r\n"), std::string::npos) << text;
    // The series itself names no occurrence.
    text = text_of("DTSTART;TZID=Europe/Berlin:20260317T103000\r\n", "");
    EXPECT_EQ(text.find("RECURRENCE-ID"), std::string::npos) << text;
}

// A UID that itself ends in "|" and a time, or holds "|" or backslashes, names the whole event:
// its key must not read as one occurrence of a series, and the calendar file carries the UID
// unchanged. Keys of plain UIDs stay as they always were.
TEST(CalendarEntries, UidThatLooksLikeAnOccurrenceKey)
{
    struct Case {
        std::string uid;
        std::string key;
    };
    // In a key, a bar inside the UID gets a backslash before it, and backslashes directly before a
    // bar or at the very end are doubled. Two backslashes and a bar thus become five backslashes
    // and a bar. A backslash elsewhere, as in the row with the semicolon, stays single. Doubling
    // at the end keeps a following separator from reading as an escaped bar.
    const Case cases[] = {
        {"abc|20260317T083000Z", "meeting|uid:abc\\|20260317T083000Z"},
        {"a|b", "meeting|uid:a\\|b"},
        {"a\\", "meeting|uid:a\\\\"},
        {"a\\\\|b", "meeting|uid:a\\\\\\\\\\|b"},
        {"w\\;1@x", "meeting|uid:w\\;1@x"},
        {"plain@example.com", "meeting|uid:plain@example.com"},
    };
    for (const auto& c : cases) {
        // Each UID is tried as a whole event and as a moved occurrence. The start is on the 18th
        // and the replaced occurrence on the 17th, so the key's suffix shows which of the two was
        // used.
        for (const bool moved : {false, true}) {
            const std::string ics =
                "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:" + c.uid +
                "\r\nSUMMARY:Standup\r\nDTSTART:20260318T083000Z\r\n" +
                (moved ? "RECURRENCE-ID:20260317T083000Z\r\n" : "") + "END:VEVENT\r\n";
            const auto invite = parse_invitation_in_zone(ics, platform::TimeZone::utc());
            ASSERT_TRUE(invite);
            const auto entry = calendar_entry_from_invite(*invite, std::nullopt);
            EXPECT_EQ(entry.id, c.key + (moved ? "|20260317T083000Z" : "")) << c.uid;
            const auto text = detected_item_to_ics(entry, invite->start);
            EXPECT_NE(text.find("\r\nUID:" + escape_ical_text(c.uid) + "\r\n"),
                      std::string::npos)
                << text;
            // A UID whose own text ends in a bar and a time must not produce this line; a real
            // moved occurrence must.
            EXPECT_EQ(text.find("RECURRENCE-ID") != std::string::npos, moved) << text;
        }
    }
    // A key stored before, with the UID written as it came, still reads the same.
    CalendarEntry stored;
    // Here the lone backslash precedes a semicolon, not a bar, so it belongs to the UID, and the
    // bar before the time still separates the occurrence.
    stored.id = "meeting|uid:w\\;1@x|20260317T083000Z";
    stored.start = at("2026-03-18T08:30:00Z");
    stored.end = at("2026-03-18T09:30:00Z");
    const auto text = detected_item_to_ics(stored, stored.start);
    // On writing, the backslash and the semicolon are each escaped, which turns the single
    // backslash of the key into three in the file.
    EXPECT_NE(text.find("\r\nUID:w\\\\\\;1@x\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nRECURRENCE-ID:20260317T083000Z\r\n"), std::string::npos) << text;
}

// Reads the invitation in `user_zone`, expects its start at 08:00 UTC on 10 March 2026 and the
// zone it names, and finds `lines` in its calendar file.
void expect_series_at_eight_utc(const std::string& ics, const platform::TimeZone& user_zone,
                                const std::optional<std::string>& zone, const std::string& lines)
{
    const auto invite = parse_invitation_in_zone(ics, user_zone);
    // A fatal assertion needs a function returning void and leaves just this helper, so the
    // calling loop goes on to its next case.
    ASSERT_TRUE(invite);
    EXPECT_EQ(invite->start, at("2026-03-10T08:00:00Z"));
    EXPECT_EQ(invite->startZone, zone);
    const auto text =
        detected_item_to_ics(calendar_entry_from_invite(*invite, std::nullopt), invite->start);
    EXPECT_NE(text.find(lines), std::string::npos) << text;
}

// Outlook and Exchange define their zones in the calendar under names of their own. A series in
// such a zone must keep its local time in the calendar file: written in UTC, it would move by an
// hour at every clock change.
TEST(CalendarEntries, RepeatingInvitationInAZoneTheCalendarDefines)
{
    // On 10 March 2026 the definition is still on standard time, since daylight time begins on the
    // last Sunday, the 29th. 09:00 at +01:00 is therefore 08:00 UTC.
    const std::string ics =
        "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VTIMEZONE\r\n"
        "TZID:W. Europe Standard Time\r\nBEGIN:STANDARD\r\nDTSTART:16010101T030000\r\n"
        "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\n"
        "END:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:+0100\r\n"
        "TZOFFSETTO:+0200\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\n"
        "END:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:w@x\r\nSUMMARY:Standup\r\n"
        "DTSTART;TZID=W. Europe Standard Time:20260310T090000\r\n"
        "DTEND;TZID=W. Europe Standard Time:20260310T093000\r\nRRULE:FREQ=WEEKLY;BYDAY=TU\r\n"
        "EXDATE;TZID=W. Europe Standard Time:20260317T090000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    struct Case {
        const char* user_zone;
        // An unset zone means that no name was found and the times go out in UTC. London changes
        // its clocks on the same Sundays as the definition but runs an hour behind it, so it does
        // not match either.
        std::optional<std::string> zone;
        std::string lines;
    } cases[] = {
        // The user's zone keeps the same clock as the definition: it names the zone.
        {"Europe/Paris", "Europe/Paris",
         "\r\nDTSTART;TZID=Europe/Paris:20260310T090000\r\n"
         "DTEND;TZID=Europe/Paris:20260310T093000\r\nRRULE:FREQ=WEEKLY;BYDAY=TU\r\n"
         "EXDATE;TZID=Europe/Paris:20260317T090000\r\n"},
        // Clocks that change on other days name nothing; the times stay exact in UTC.
        {"America/New_York", std::nullopt,
         "\r\nDTSTART:20260310T080000Z\r\nDTEND:20260310T083000Z\r\n"
         "RRULE:FREQ=WEEKLY;BYDAY=TU\r\nEXDATE:20260317T080000Z\r\n"},
        {"Europe/London", std::nullopt, "\r\nDTSTART:20260310T080000Z\r\n"},
    };
    for (const auto& c : cases) {
        // Names the user's zone in a failure message, since the assertions sit in a helper shared
        // by the rows.
        SCOPED_TRACE(c.user_zone);
        expect_series_at_eight_utc(ics, *platform::TimeZone::named(c.user_zone), c.zone, c.lines);
    }
}

// A series whose times name no zone the reader knows (a floating time, or a zone name neither
// the system nor the calendar defines) is read on the user's clock, and so it stays on that clock
// in the calendar file: written in UTC it would move by an hour at every clock change.
TEST(CalendarEntries, RepeatingInvitationReadOnTheUsersClock)
{
    // The zone parameter is pasted directly after the property name, so it must be empty or begin
    // with a semicolon.
    auto ics = [](std::string_view zone_parameter, std::string_view rule) {
        return "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:w@x\r\n"
               "SUMMARY:Standup\r\nDTSTART" +
               std::string(zone_parameter) + ":20260310T090000\r\nDTEND" +
               std::string(zone_parameter) + ":20260310T093000\r\n" + std::string(rule) +
               "END:VEVENT\r\nEND:VCALENDAR\r\n";
    };
    // Paris is at +01:00 on 10 March, so 09:00 on the user's clock is the 08:00 UTC that the
    // helper expects.
    const auto paris = *platform::TimeZone::named("Europe/Paris");
    const std::string weekly = "RRULE:FREQ=WEEKLY;BYDAY=TU\r\n";
    struct Case {
        // The row with a zone name carries no definition for it in the calendar, so the time is
        // read exactly like a floating one.
        std::string text;
        std::optional<std::string> zone;
        const char* lines;
    } cases[] = {
        {ics("", weekly), "Europe/Paris",
         "\r\nDTSTART;TZID=Europe/Paris:20260310T090000\r\n"
         "DTEND;TZID=Europe/Paris:20260310T093000\r\nRRULE:FREQ=WEEKLY;BYDAY=TU\r\n"},
        {ics(";TZID=Romance Standard Time", weekly), "Europe/Paris",
         "\r\nDTSTART;TZID=Europe/Paris:20260310T090000\r\n"},
        // A single event, or one at a fixed UTC time, is exact in UTC.
        {ics("", ""), std::nullopt, "\r\nDTSTART:20260310T080000Z\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        expect_series_at_eight_utc(c.text, paris, c.zone, c.lines);
    }
    // Even a bare event without the surrounding calendar is read.
    const auto utc_series = parse_invitation_in_zone(
        "BEGIN:VEVENT\r\nDTSTART:20260310T080000Z\r\n" + weekly + "END:VEVENT\r\n", paris);
    ASSERT_TRUE(utc_series);
    // The trailing Z fixes the series in UTC, so the user's Paris zone must not be attached to it:
    // that would make it shift with Paris clock changes.
    EXPECT_FALSE(utc_series->startZone);
}

} // namespace
} // namespace wh::core
