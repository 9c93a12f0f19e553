/*
 * Runs made-up mails through the detector and checks the items that come out. Most tests build a
 * message with the shared fixture, set the HTML, calendar text, authentication or classification
 * under test, and pass it to detect_items_in_message with the user's zone. Others call one stage
 * directly: the mapping of structured data, the reading of dates, the removal of duplicates, the
 * plausibility check or the cut that leaves out quoted history. Expected times are built from
 * local wall-clock values, so a slip in zone handling shows as a different instant.
 */
#include "detect_support.hpp"
#include "intel/detect/dates.hpp"
#include "intel/detect/detector.hpp"
#include "intel/detect/schema.hpp"

#include <array>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>

using namespace wh::intel;
using wh::core::DetectedKind;
using wh::platform::TimeZone;

namespace {

using fixtures::local;

DetectionMessage message(const TimeZone&, std::string subject, std::string body,
                         std::string from_name, Timestamp date)
{
    return fixtures::message(std::move(subject), std::move(body), std::move(from_name), date);
}

wh::mime::AuthenticationResult dkim_pass()
{
    wh::mime::AuthenticationResult auth;
    auth.dkim = true;
    auth.signedBy = "example.org";
    return auth;
}

// The JSON goes into the script element exactly as given, without escaping, so a caller can also
// pass text whose quotes are written as HTML entities. The visible body is one word that yields no
// item, so whatever is found comes from the script.
std::string ld_html(const std::string& json)
{
    return "<html><head><script type=\"application/ld+json\">" + json +
           "</script></head><body>Thanks</body></html>";
}

} // namespace

// Realistic mails in two zones, each sent just before that zone's spring clock change; every
// item lands on or after the change, so a day counted as 24 hours would land an hour off.
TEST(Detector, RealisticMailsAroundClockChanges)
{
    struct Expect {
        DetectedKind kind;
        std::string title;
        std::array<int, 5> start; // local y, m, d, h, min
        // Without a value the item must have no end at all, as for a parcel or a task; an end
        // filled in by default would fail the comparison.
        std::optional<std::array<int, 5>> end;
        bool all_day;
        // Where the times are local, when not in the user's zone.
        const char* start_zone = nullptr;
        // Kept apart from the start's zone because a flight lands in another zone than it leaves.
        // A null pointer means the user's zone.
        const char* end_zone = nullptr;
    };
    struct Case {
        // The name only labels a failure. The other three strings become the message's subject,
        // its single paragraph and the sender's display name, which some titles are built from:
        // "City Power" gives "Pay City Power invoice".
        std::string name, subject, body, from;
        std::optional<std::string> html;
        std::vector<Expect> items;
    };
    for (const char* zone_name : {"Europe/Berlin", "America/New_York"}) {
        const auto zone = *TimeZone::named(zone_name);
        // The comparison goes through string_view because == on two const char pointers would
        // compare addresses, not characters.
        const bool europe = std::string_view(zone_name) == "Europe/Berlin";
        // Friday before the change: 27 March 2026 in Berlin, 6 March 2026 in New York.
        const int d = europe ? 27 : 6;
        // The clocks change on the Sunday: 27 + 2 gives 29 March in Berlin, 6 + 2 gives 8 March in
        // New York. Monday and Tuesday are then the 30th and 31st, or the 9th and 10th, so no date
        // leaves March.
        const int sunday = d + 2, monday = d + 3, tuesday = d + 4;
        const auto sent = local(zone, 2026, 3, d, 10);
        const std::string month = "March";
        auto day = [&](int n) { return std::to_string(n) + " " + month; };
        // ISO dates in the structured data need two digits: 8 becomes "08", while 29 stays as it
        // is. The mail texts use day() instead, which writes "8 March" without padding.
        auto two = [](int n) { return (n < 10 ? "0" : "") + std::to_string(n); };
        // The plain texts name a day and month, or only a weekday, and never a year, so the
        // expected 2026 has to follow from the date the mail was sent. "Monday" in a mail sent on
        // a Friday means three days later. The rental is the one case read from structured data;
        // its times carry no offset and count in the user's zone.
        std::vector<Case> cases = {
            {"flight",
             "Your e-ticket and itinerary",
             "Booking reference: QX7K2P\nBA 117 London (LHR) \u2192 New York (JFK) " + day(sunday) +
                 " 09:40 \u2013 12:35\nBaggage: 1 bag",
             "British Airways",
             std::nullopt,
             {{DetectedKind::flight,
               "Flight to New York (BA117)",
               {2026, 3, sunday, 9, 40},
               std::array<int, 5>{2026, 3, sunday, 12, 35},
               false,
               "Europe/London",
               "America/New_York"}}},
            {"train",
             "Your Eurostar tickets",
             "Eurostar 9014 London St Pancras \u2192 Paris Nord " + day(monday) +
                 " 07:01 10:20\nCoach 5, seat 61",
             "Eurostar",
             std::nullopt,
             {{DetectedKind::train,
               "Train to Paris Nord (9014)",
               {2026, 3, monday, 7, 1},
               std::array<int, 5>{2026, 3, monday, 10, 20},
               false}}},
            {"hotel",
             "Your booking: Hotel Lumi\u00e8re, Lyon",
             "Thank you for your reservation.\nCheck-in: " + day(sunday) +
                 " from 15:00\nCheck-out: " + day(tuesday) + " until 11:00\nConfirmation: HL88421",
             "Booking Desk",
             std::nullopt,
             {{DetectedKind::stay,
               "Stay at Hotel Lumi\u00e8re",
               {2026, 3, sunday, 15, 0},
               std::array<int, 5>{2026, 3, tuesday, 11, 0},
               false}}},
            {"rental",
             "Your car rental",
             "",
             "Rent-a-Car",
             ld_html(R"({"@context":"https://schema.org",
                "@type":"RentalCarReservation","reservationNumber":"RC-1",
                "reservationFor":{"@type":"Car","brand":{"name":"Skoda"}},
                "pickupTime":"2026-03-)" +
                     two(sunday) + R"(T08:00",
                "dropoffTime":"2026-03-)" +
                     two(tuesday) + R"(T08:00",
                "pickupLocation":{"name":"Airport desk"}})"),
             {{DetectedKind::carRental,
               "Car hire: Skoda",
               {2026, 3, sunday, 8, 0},
               std::array<int, 5>{2026, 3, tuesday, 8, 0},
               false}}},
            {"parcel",
             "Your order has shipped",
             "Good news! Your order \"Trail shoes\" has shipped with DHL.\nTracking number: "
             "JD014600006281230\nIt will arrive on Monday.",
             "Shop",
             std::nullopt,
             {{DetectedKind::delivery,
               "Trail shoes",
               {2026, 3, monday, 0, 0},
               std::nullopt,
               true}}},
            {"bill",
             "Your bill is ready",
             "Hello,\nyour invoice for March is attached. Payment due " + day(sunday) +
                 ": \u20ac42.10.\nRegards",
             "City Power",
             std::nullopt,
             {{DetectedKind::task,
               "Pay City Power invoice",
               {2026, 3, sunday, 0, 0},
               std::nullopt,
               true}}},
            {"task",
             "Re: Quarterly report",
             "Hi,\nCould you send the final figures by Monday at 9am? Thanks.",
             "Anna Berg",
             std::nullopt,
             {{DetectedKind::task,
               "Send the final figures",
               {2026, 3, monday, 9, 0},
               std::nullopt,
               false}}},
            {"meeting",
             "Planning",
             "Can we have a call on Monday at 10:00-10:45? https://meet.google.com/abc-defg-hij",
             "Anna Berg",
             std::nullopt,
             {{DetectedKind::meeting,
               "Call with Anna",
               {2026, 3, monday, 10, 0},
               std::array<int, 5>{2026, 3, monday, 10, 45},
               false}}},
        };
        for (const auto& c : cases) {
            auto m = message(zone, c.subject, c.body, c.from, sent);
            // Structured data is read only from an authenticated message, so the HTML and the
            // passing signature have to be set together.
            if (c.html) {
                m.bodyHTML = c.html;
                m.authentication = dkim_pass();
            }
            auto result = detect_items_in_message(m, zone);
            // This has to be an ASSERT: the loop below indexes result.items by the expected
            // positions and would read past the end if an item were missing.
            ASSERT_EQ(result.items.size(), c.items.size()) << zone_name << " " << c.name;
            // The rules found what there was, so the message is not passed on for a model to read.
            EXPECT_FALSE(result.needsModel);
            for (std::size_t i = 0; i < c.items.size(); ++i) {
                const auto& got = result.items[i];
                const auto& want = c.items[i];
                // Turns local fields into an instant, in the named zone if there is one. For the
                // flight on 8 March, 09:40 in London is 09:40 UTC, and 12:35 in New York, already
                // on summer time, is 16:35 UTC. On 29 March London has changed too, so the same
                // 09:40 is 08:40 UTC.
                auto at = [&](const std::array<int, 5>& a, const char* in = nullptr) {
                    return local(in ? *TimeZone::named(in) : zone, a[0], a[1], a[2], a[3], a[4]);
                };
                EXPECT_EQ(got.kind, want.kind) << zone_name << " " << c.name;
                EXPECT_EQ(got.title, want.title) << zone_name << " " << c.name;
                EXPECT_EQ(got.start, at(want.start, want.start_zone)) << zone_name << " " << c.name;
                // Both sides are optionals, so a missing end equals only a missing end.
                EXPECT_EQ(got.end,
                          want.end ? std::optional(at(*want.end, want.end_zone)) : std::nullopt)
                    << zone_name << " " << c.name;
                EXPECT_EQ(got.isAllDay, want.all_day) << zone_name << " " << c.name;
                EXPECT_FALSE(got.id.empty());
            }
        }
    }
}

// Each skipped message is a copy of one that does yield an item, with a single property changed,
// so an empty result can only be due to that property.
TEST(Detector, SkippedMessagesAndTheModelHint)
{
    const auto zone = *TimeZone::named("Europe/Berlin");
    const auto sent = local(zone, 2026, 3, 4, 9);
    const std::string body = "Can we have a call tomorrow at 3pm?";
    auto base = message(zone, "Plans", body, "Anna", sent);
    // Proves that the unchanged message gives an item; without this the empty results below would
    // show nothing.
    ASSERT_EQ(detect_items_in_message(base, zone).items.size(), 1u);

    auto own = base;
    own.fromOwnAddress = true;
    EXPECT_TRUE(detect_items_in_message(own, zone).items.empty());
    for (auto role : {wh::core::FolderRole::sent, wh::core::FolderRole::drafts,
                      wh::core::FolderRole::trash, wh::core::FolderRole::junk}) {
        auto m = base;
        m.folderRole = role;
        auto r = detect_items_in_message(m, zone);
        EXPECT_TRUE(r.items.empty());
        // A message in one of these folders is left out altogether: it must not reach the model by
        // way of the hint either.
        EXPECT_FALSE(r.needsModel);
    }
    auto spam = base;
    // The classification is optional and has to be given a value before a flag in it can be set.
    spam.classification = DetectionClassification{};
    spam.classification->isSpam = true;
    EXPECT_TRUE(detect_items_in_message(spam, zone).items.empty());

    // The text speaks of parcels but gives no day or tracking number, so the rules produce nothing
    // and only the hint remains.
    auto parcels = message(zone, "Parcel news", "Your parcels are coming soon", "", sent);
    auto r = detect_items_in_message(parcels, zone);
    EXPECT_TRUE(r.items.empty());
    EXPECT_TRUE(r.needsModel);
    // The counterpart: also without an item, but with no word that hints at one. Finding nothing
    // is not by itself a reason to ask for the model.
    EXPECT_FALSE(
        detect_items_in_message(message(zone, "Hi", "Lunch soon?", "", sent), zone).needsModel);
    // Mail in the other languages the program speaks, which the rules do not read.
    struct Hint {
        const char* subject;
        const char* body;
        // The last two rows are everyday closing words in German and French. They keep the hint
        // from being raised by any foreign text, whatever it says.
        bool needsModel;
    } hints[] = {
        {"Ihre Sendung", "Ihr Paket kommt bald bei Ihnen an.", true},
        {"Reise", "Ihre Fl\u00fcge nach Rom sind best\u00e4tigt.", true},
        {"Rappel", "Votre rendez-vous chez le dentiste approche.", true},
        {"Pedido", "Su paquete est\u00e1 en camino.", true},
        {"Pedido", "A sua encomenda foi enviada.", true},
        {"Equipe", "A reuni\u00e3o fica para a pr\u00f3xima semana.", true},
        {"Hallo", "Bis bald, viele Gr\u00fc\u00dfe!", false},
        {"Salut", "On se voit bient\u00f4t.", false},
    };
    for (const auto& h : hints)
        EXPECT_EQ(
            detect_items_in_message(message(zone, h.subject, h.body, "", sent), zone).needsModel,
            h.needsModel)
            << h.body;
    // The same text gave no hint above, so the deadline flag of the classification is what raises
    // it here.
    auto flagged = message(zone, "Hi", "Lunch soon?", "", sent);
    flagged.classification = DetectionClassification{};
    flagged.classification->hasDeadline = true;
    EXPECT_TRUE(detect_items_in_message(flagged, zone).needsModel);
}

// The message carries three sources at once: a flight in its text, structured data in its HTML and
// a calendar part. Only the calendar's meeting may come out. The later steps replace the calendar
// text alone and run the same message again.
TEST(Detector, InvitationWinsAndCarriesZoneLinkAndCancellation)
{
    const auto zone = *TimeZone::named("Europe/Berlin");
    const auto sent = local(zone, 2026, 3, 4, 9);
    // The description is folded in the middle of the link: in iCalendar a line break followed by a
    // blank continues the line. The backslash before the comma is an escape. The second argument
    // may hold further property lines, joined by CRLF, as the steps below use it for STATUS,
    // SEQUENCE and DTEND.
    auto ics = [](std::string method, std::string dtstart) {
        return "BEGIN:VCALENDAR\r\nMETHOD:" + method +
               "\r\nBEGIN:VEVENT\r\nUID:abc@x\r\nSUMMARY:Design review\r\n" + dtstart +
               "\r\nLOCATION:Room 4\r\nDESCRIPTION:Join: "
               "https://teams.microsoft.com/l/meetup-join/\r\n "
               "19%3ameeting\\, or dial in\r\nORGANIZER;CN=Anna:mailto:anna@x.org\r\nEND:VEVENT\r\n"
               "END:VCALENDAR\r\n";
    };
    auto m = message(zone, "Invitation", "Flight BA 117 London \u2192 Paris 5 March 10:00 12:00",
                     "Anna", sent);
    // The zone name is in quotes, which a parameter value may have; they must not end up in the
    // item's zone.
    m.calendarText = ics("REQUEST", "DTSTART;TZID=\"Europe/Paris\":20260305T100000");
    m.bodyHTML = ld_html(R"({"@type":"FlightReservation"})");
    // The signature passes, so the structured data is not left out merely for want of
    // authentication.
    m.authentication = dkim_pass();
    auto r = detect_items_in_message(m, zone);
    ASSERT_EQ(r.items.size(), 1u);
    const auto& item = r.items[0];
    EXPECT_EQ(item.kind, DetectedKind::meeting);
    EXPECT_EQ(item.title, "Design review");
    EXPECT_EQ(item.timeZone, "Europe/Paris");
    // The event has no DTEND, so the meeting is taken to last an hour.
    EXPECT_EQ(*item.end - *item.start, std::chrono::hours(1));
    // The two halves of the folded link are joined without the blank, and the link stops at the
    // escaped comma.
    EXPECT_EQ(item.videoLink, "https://teams.microsoft.com/l/meetup-join/19%3ameeting");
    EXPECT_EQ(item.source.origin, wh::core::DetectionOrigin::invitation);
    EXPECT_FALSE(item.isCancelled);

    // The method is in lower case and must still count as a cancellation. A start that is only a
    // date makes a whole day, here 24 hours since no clock changes on 6 March, and such an item
    // names no zone.
    m.calendarText = ics("cancel", "DTSTART;VALUE=DATE:20260306");
    r = detect_items_in_message(m, zone);
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_TRUE(r.items[0].isCancelled);
    EXPECT_EQ(*r.items[0].end - *r.items[0].start, std::chrono::hours(24));
    EXPECT_FALSE(r.items[0].timeZone);

    // An organiser may call a meeting off in an update that keeps the method of a request.
    m.calendarText = ics("REQUEST", "DTSTART:20260305T100000Z\r\nSTATUS: cancelled");
    // The status value is in lower case with a blank before it, and is still recognised.
    r = detect_items_in_message(m, zone);
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_TRUE(r.items[0].isCancelled);

    // The revision and the sender travel with the item, so that a late older revision, or
    // someone else's copy, cannot change the event.
    m.calendarText = ics("REQUEST", "DTSTART:20260305T100000Z\r\nSEQUENCE:3");
    r = detect_items_in_message(m, zone);
    ASSERT_EQ(r.items.size(), 1u);
    // The item goes through its stored form and back, so the checks below also fail if a field is
    // detected but not written or not read.
    const auto read_back =
        wh::core::deserialize_detected_item(wh::core::serialize_detected_item(r.items[0]));
    ASSERT_TRUE(read_back);
    EXPECT_EQ(read_back->sequence, 3);
    // This is the From address of the mail, not the organiser's address in the calendar text,
    // which is at x.org.
    EXPECT_EQ(read_back->sentFrom, "anna@example.org");

    // The end is an hour before the start. It is ignored and the usual hour takes its place, so
    // the length is plus one hour, not minus one.
    m.calendarText = ics("REQUEST", "DTSTART:20260305T100000Z\r\nDTEND:20260305T090000Z");
    r = detect_items_in_message(m, zone);
    ASSERT_EQ(r.items.size(), 1u) << "an end before the start is no reason to drop the meeting";
    EXPECT_EQ(*r.items[0].end - *r.items[0].start, std::chrono::hours(1));

    // No such zone exists. The meeting is kept all the same, but the unknown name is not passed on
    // with it.
    m.calendarText = ics("REQUEST", "DTSTART;TZID=Mars/Olympus:20260305T100000");
    r = detect_items_in_message(m, zone);
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_FALSE(r.items[0].timeZone);

    // A weekly meeting in a zone the calendar defines for itself, on the user's clock: the item
    // names the user's zone, so that its calendar file keeps the meeting's local time.
    m.calendarText =
        "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VTIMEZONE\r\nTZID:W. Europe Standard "
        "Time\r\nBEGIN:STANDARD\r\nDTSTART:16010101T030000\r\nTZOFFSETFROM:+0200\r\n"
        "TZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\nEND:STANDARD\r\n"
        "BEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:+0100\r\n"
        "TZOFFSETTO:+0200\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\n"
        "END:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:w@x\r\nSUMMARY:Standup\r\n"
        "DTSTART;TZID=W. Europe Standard Time:20260310T090000\r\nRRULE:FREQ=WEEKLY\r\n"
        "END:VEVENT\r\nEND:VCALENDAR\r\n";
    r = detect_items_in_message(m, zone);
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.items[0].timeZone, "Europe/Berlin");
    // The zone in the calendar is at +0100 until the last Sunday of March, so 09:00 on 10 March is
    // 08:00 UTC, which is also 09:00 in Berlin.
    EXPECT_EQ(*r.items[0].start, local(zone, 2026, 3, 10, 9));

    // A whole day is the user's day, whatever zone its start names: read in a zone behind the
    // user's, its day would be shown and written as the day before.
    m.calendarText = ics("REQUEST", "DTSTART;TZID=America/New_York;VALUE=DATE:20260306");
    r = detect_items_in_message(m, zone);
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_TRUE(r.items[0].isAllDay);
    // Midnight in Berlin, which is 23:00 UTC on 5 March. Midnight in New York would be 05:00 UTC
    // on 6 March, a different instant.
    EXPECT_EQ(*r.items[0].start, local(zone, 2026, 3, 6, 0));
    EXPECT_FALSE(r.items[0].timeZone);
}

// Whether the receiving server's checks vouched for the From address, which decides whether the
// message may change an event someone else's message created.
TEST(Detector, SenderAuthenticationOfAnInvitation)
{
    const auto zone = *TimeZone::named("Europe/Berlin");
    auto m = message(zone, "Updated: Sync", "", "Anna", local(zone, 2026, 3, 4, 9));
    m.calendarText = "BEGIN:VCALENDAR\r\nMETHOD:CANCEL\r\nBEGIN:VEVENT\r\nUID:u@x\r\n"
                     "DTSTART:20260305T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    struct Case {
        const char* name;
        // No value means that no check was reported, which differs from a result in which nothing
        // passed: the first is not held against the sender, the second is.
        std::optional<wh::mime::AuthenticationResult> auth;
        bool unauthenticated;
    };
    wh::mime::AuthenticationResult none;
    auto dmarc = none;
    dmarc.dmarc = true;
    // For SPF the domain to compare is the one in mailedBy. A subdomain of the From domain, as
    // bounces.example.org is of example.org, counts as the sender's own.
    auto spf_own = none;
    spf_own.spf = true;
    spf_own.mailedBy = "bounces.example.org";
    // SPF still passes here, but for a domain that has nothing to do with the From address. A pass
    // alone is not enough; the same holds for the DKIM signature below.
    auto spf_other = spf_own;
    spf_other.mailedBy = "evil.example.net";
    auto dkim_other = dkim_pass();
    dkim_other.signedBy = "evil.example.net";
    const Case cases[] = {
        {"not checked", std::nullopt, false},
        {"nothing passed", none, true},
        {"DMARC", dmarc, false},
        {"DKIM of the sender", dkim_pass(), false},
        {"SPF of the sender", spf_own, false},
        {"SPF of another domain", spf_other, true},
        {"DKIM of another domain", dkim_other, true},
    };
    for (const auto& c : cases) {
        m.authentication = c.auth;
        const auto r = detect_items_in_message(m, zone);
        // The cancellation is detected in every case. Authentication changes the flag on the
        // result, not whether there is an item.
        ASSERT_EQ(r.items.size(), 1u) << c.name;
        EXPECT_EQ(r.senderUnauthenticated, c.unauthenticated) << c.name;
    }
}

// A changed or cancelled occurrence of a weekly meeting is an item of its own: it shares the
// series' UID, and keyed by the UID alone it would move or cancel every week of the series.
TEST(Detector, ChangedOccurrenceKeepsTheSeries)
{
    const auto zone = *TimeZone::named("Europe/Berlin");
    const auto sent = local(zone, 2026, 3, 4, 9);
    // The extra lines are put directly before END:VEVENT, so they have to end with their own CRLF;
    // otherwise the event's end would be glued to the last property.
    auto ics = [](std::string method, std::string extra) {
        return "BEGIN:VCALENDAR\r\nMETHOD:" + method +
               "\r\nBEGIN:VEVENT\r\nUID:weekly@x\r\nSUMMARY:Standup\r\n"
               "DTSTART;TZID=Europe/Berlin:20260310T093000\r\n" +
               extra + "END:VEVENT\r\nEND:VCALENDAR\r\n";
    };
    auto m = message(zone, "Standup", "", "Anna", sent);
    // Writes the calendar text into the shared message, so after each call the message holds the
    // last variant. An ASSERT cannot be used in a lambda that returns a value, so an empty result
    // is recorded as a failure and returned as an empty string instead of being indexed.
    auto id_of = [&](std::string method, std::string extra) {
        m.calendarText = ics(method, extra);
        auto r = detect_items_in_message(m, zone);
        EXPECT_EQ(r.items.size(), 1u) << extra;
        return r.items.empty() ? std::string() : r.items[0].id;
    };
    const auto series = id_of("REQUEST", "RRULE:FREQ=WEEKLY\r\n");
    const auto moved = id_of("REQUEST", "RECURRENCE-ID;TZID=Europe/Berlin:20260317T093000\r\n");
    // Berlin is at +0100 on 17 March, so 09:30 there is 08:30 UTC: the same occurrence as above,
    // written another way. It must get the same id, or an update from another calendar program
    // would make a second item.
    const auto moved_utc = id_of("REQUEST", "RECURRENCE-ID:20260317T083000Z\r\n");
    // One week later than the moved occurrence, so its id must differ both from that one and from
    // the series.
    const auto cancelled = id_of("CANCEL", "RECURRENCE-ID:20260324T083000Z\r\n");
    // The series keeps the plain form of the id: the kind, a bar and the UID, with nothing about
    // an occurrence.
    EXPECT_EQ(series, "meeting|uid:weekly@x");
    m.calendarText = ics("REQUEST", "RRULE:FREQ=WEEKLY\r\n");
    // The rule is handed on without its property name, RRULE.
    EXPECT_EQ(detect_items_in_message(m, zone).items.at(0).recurrence, "FREQ=WEEKLY");
    EXPECT_NE(moved, series);
    EXPECT_EQ(moved, moved_utc);
    EXPECT_NE(cancelled, series);
    EXPECT_NE(cancelled, moved);

    // Added to the calendar, the occurrence is the same entry as its detected item.
    m.calendarText = ics("REQUEST", "RECURRENCE-ID:20260317T083000Z\r\n");
    auto invite = wh::core::parse_invitation_in_zone(*m.calendarText, zone);
    ASSERT_TRUE(invite);
    // The calendar and the detector work out this id by separate calls; if they disagreed, the
    // occurrence added to the calendar could not be matched to its item.
    EXPECT_EQ(wh::core::calendar_entry_from_invite(*invite, std::nullopt).id, moved);
}

// Someone added to a weekly meeting that began months ago still gets it, as long as the series
// has meetings to come; a series that has plainly ended stays out.
TEST(Detector, SeriesBegunLongAgoIsKeptWhileItRuns)
{
    const auto zone = *TimeZone::named("Europe/Berlin");
    auto m = message(zone, "Standup", "", "Anna", local(zone, 2026, 3, 4, 9));
    // The series starts on 1 September 2025 and the mail is sent on 4 March 2026. Five weekly
    // meetings end on 29 September, and three at two-month steps end in January, so both are over.
    // The second yearly one falls in September 2026 and a hundred weekly ones run into 2027. An
    // UNTIL of 5 March still leaves a day. The last rule multiplies to about 10^18 weeks, which
    // must not overflow into an end in the past.
    const struct {
        const char* rule;
        bool kept;
    } cases[] = {
        {"", false},
        {"RRULE:FREQ=WEEKLY\r\n", true},
        {"RRULE:FREQ=WEEKLY;BYDAY=MO\r\n", true},
        {"RRULE:FREQ=WEEKLY;UNTIL=20261201T000000Z\r\n", true},
        {"RRULE:FREQ=WEEKLY;UNTIL=20260305\r\n", true},
        {"RRULE:FREQ=WEEKLY;UNTIL=20251201T000000Z\r\n", false},
        {"RRULE:FREQ=WEEKLY;COUNT=100\r\n", true},
        {"RRULE:FREQ=WEEKLY;COUNT=5\r\n", false},
        {"RRULE:FREQ=MONTHLY;INTERVAL=2;COUNT=3\r\n", false},
        {"RRULE:FREQ=YEARLY;COUNT=2\r\n", true},
        {"RRULE:FREQ=WEEKLY;COUNT=999999999;INTERVAL=999999999\r\n", true},
    };
    for (const auto& c : cases) {
        // The first literal is made a std::string because two character pointers cannot be added.
        // An empty rule leaves a single meeting six months back, which is dropped.
        m.calendarText = std::string("BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\n"
                                     "UID:weekly@x\r\nSUMMARY:Standup\r\n"
                                     "DTSTART;TZID=Europe/Berlin:20250901T093000\r\n") +
                         c.rule + "END:VEVENT\r\nEND:VCALENDAR\r\n";
        EXPECT_EQ(detect_items_in_message(m, zone).items.size(), c.kept ? 1u : 0u) << c.rule;
    }
}

TEST(Detector, StructuredDataNeedsAuthenticationAndKeepsTwentyObjects)
{
    const auto zone = *TimeZone::named("Europe/Berlin");
    const auto sent = local(zone, 2026, 3, 4, 9);
    // The quotes are written as HTML entities, so the script's text has to be decoded before it is
    // valid JSON. Twenty-five objects are five more than are kept.
    std::string parcels = "[";
    for (int i = 0; i < 25; ++i) {
        if (i)
            parcels += ",";
        parcels +=
            "{&quot;@type&quot;:&quot;ParcelDelivery&quot;,&quot;trackingNumber&quot;:&quot;T" +
            std::to_string(i) +
            "&quot;,&quot;deliveryStatus&quot;:&quot;https://schema.org/OrderDelivered&quot;}";
    }
    parcels += "]";
    // The text holds a meeting of its own. It shows which source was used: one item means the text
    // was read, twenty mean the structured data was.
    auto m = message(zone, "Delivered", "Can we have a call tomorrow at 3pm?", "Shop", sent);
    m.bodyHTML = ld_html(parcels);

    auto unauthenticated = detect_items_in_message(m, zone);
    ASSERT_EQ(unauthenticated.items.size(), 1u);
    EXPECT_EQ(unauthenticated.items[0].kind, DetectedKind::meeting);

    // A signature or verdict that does not vouch for the From domain gives no trust.
    struct Trust {
        bool dkim, dmarc;
        // A subdomain of the From domain and a leading @ are accepted. The name
        // example.org.evil.net only begins with the right letters, so a plain prefix test would
        // wrongly accept it. A matching domain without a passed check counts for nothing, while a
        // DMARC pass needs no signing domain.
        std::optional<std::string> signed_by;
        bool trusted;
    } trusts[] = {
        {true, false, "mail.example.org", true},
        {true, false, "@example.org", true},
        {false, true, std::nullopt, true},
        {true, false, "bulk-sender.net", false},
        {true, false, "example.org.evil.net", false},
        {true, false, std::nullopt, false},
        {false, false, "example.org", false},
    };
    for (const auto& t : trusts) {
        wh::mime::AuthenticationResult auth;
        auth.dkim = t.dkim;
        auth.dmarc = t.dmarc;
        auth.signedBy = t.signed_by;
        m.authentication = auth;
        EXPECT_EQ(detect_items_in_message(m, zone).items.size(), t.trusted ? 20u : 1u)
            << t.signed_by.value_or("-");
    }

    m.authentication = dkim_pass();
    auto r = detect_items_in_message(m, zone);
    ASSERT_EQ(r.items.size(), 20u);
    EXPECT_EQ(r.items[0].delivery->status, wh::core::DeliveryStatus::delivered);
    // The object says that the parcel was delivered but not when, so the day of the mail is used,
    // from local midnight rather than from 09:00.
    EXPECT_EQ(r.items[0].start, local(zone, 2026, 3, 4));
    // The object names no goods, so the title falls back to the sender's display name.
    EXPECT_EQ(r.items[0].title, "Parcel from Shop");
    // The twentieth item is T19: the first twenty objects are kept in their order, and T20 to T24
    // are left out.
    EXPECT_EQ(r.items[19].delivery->trackingNumber, "T19");
}

TEST(StructuredData, MappingOfTypesDatesAndNumbers)
{
    const auto zone = *TimeZone::named("Europe/Berlin");
    auto m = message(zone, "x", "", "", local(zone, 2026, 3, 4, 9));
    // Calls the mapping directly, without HTML or the authentication check, so a missing result
    // means that the object itself was turned down. The message supplies what the object lacks,
    // such as the sender's name.
    auto map = [&](const char* text) {
        return map_schema_object(nlohmann::json::parse(text), m, zone);
    };
    // The type comes as a list with one entry, and the flight number without its airline. The
    // airline's code is put in front, giving BA123, while the carrier field takes the full name.
    auto flight = map(R"({"@type":["FlightReservation"],"reservationFor":{"flightNumber":"123",
        "airline":{"iataCode":"BA","name":"British Airways"},"departureTime":"2026-03-12T10:30:00+05:30",
        "arrivalAirport":{"iataCode":"LHR"}}})");
    ASSERT_TRUE(flight);
    EXPECT_EQ(flight->title, "Flight to LHR (BA123)");
    // 10:30 at an offset of five and a half hours is 05:00 UTC.
    EXPECT_EQ(flight->start,
              *timestamp_from_ms(*TimeZone::utc().to_instant({2026, 3, 12, 5, 0, 0, 0})));
    // An offset does not tell which place is meant, so the item gets a fixed-offset zone and not a
    // named one.
    EXPECT_EQ(flight->timeZone, "GMT+0530");
    EXPECT_EQ(flight->travel->carrier, "British Airways");

    // Times without an offset are local at their airports.
    auto local_times = map(R"({"@type":"FlightReservation","reservationFor":{"flightNumber":"BA117",
        "departureAirport":{"iataCode":"LHR"},"departureTime":"2026-03-12T09:40:00",
        "arrivalAirport":{"iataCode":"JFK"},"arrivalTime":"2026-03-12T12:35:00"}})");
    ASSERT_TRUE(local_times);
    EXPECT_EQ(local_times->start, local(*TimeZone::named("Europe/London"), 2026, 3, 12, 9, 40));
    EXPECT_EQ(local_times->end, local(*TimeZone::named("America/New_York"), 2026, 3, 12, 12, 35));

    // The type is a full URL with http. The flight number is the boolean true, which is read as 1;
    // a value of an unexpected JSON type must not make the mapping throw.
    auto url_type = map(R"({"@type":"http://schema.org/FlightReservation","reservationFor":
        {"flightNumber":true,"departureTime":"2026-03-12T10:30:00Z"}})");
    ASSERT_TRUE(url_type);
    EXPECT_EQ(url_type->title, "Flight 1");
    EXPECT_EQ(url_type->timeZone, "GMT");
    // The general type does not say what was reserved, so there is nothing to map it to.
    EXPECT_FALSE(map(R"({"@type":"Reservation"})"));

    auto train = map(R"({"@type":"TrainReservation","reservationFor":{"trainNumber":"ICE 5",
        "departureTime":"2026-03-12T10:30"}})");
    ASSERT_TRUE(train);
    EXPECT_EQ(train->title, "Train to  (ICE 5)");
    // The time has neither an offset nor an airport to take a zone from, so it is read on the
    // user's clock and the item names no zone.
    EXPECT_EQ(train->start, local(zone, 2026, 3, 12, 10, 30));
    EXPECT_FALSE(train->timeZone);

    auto stay = map(R"({"@type":"LodgingReservation","checkinDate":"2026-03-12",
        "checkoutDate":"2026-03-14","reservationFor":{"name":"Inn"}})");
    ASSERT_TRUE(stay);
    // Check-in and check-out are bare dates, so the stay is made of whole days and begins at local
    // midnight.
    EXPECT_TRUE(stay->isAllDay);
    EXPECT_EQ(stay->start, local(zone, 2026, 3, 12));
    // A stay without a check-out has no length and is not accepted.
    EXPECT_FALSE(map(R"({"@type":"LodgingReservation","checkinDate":"2026-03-12"})"));
    // A check-in time that is present but unreadable is not replaced by the valid check-in date
    // beside it; the whole object is turned down.
    EXPECT_FALSE(
        map(R"({"@type":"LodgingReservation","checkinTime":"soon","checkinDate":"2026-03-12",
        "checkoutDate":"2026-03-14"})"));

    // A booking called off says so in its status.
    for (const auto& [status, cancelled] :
         {std::pair{"http://schema.org/ReservationCancelled", true},
          {"ReservationCancelled", true},
          {"https://schema.org/ReservationConfirmed", false}}) {
        auto called_off = map((R"({"@type":"LodgingReservation","checkinDate":"2026-03-12",
            "checkoutDate":"2026-03-14","reservationNumber":"HX-1","reservationStatus":")" +
                               std::string(status) + R"("})")
                                  .c_str());
        ASSERT_TRUE(called_off);
        EXPECT_EQ(called_off->isCancelled, cancelled) << status;
        // The hyphen in HX-1 is dropped from the id. A cancelled and a confirmed copy of the
        // booking get the same id, which is what lets the cancellation find the stay it belongs
        // to.
        EXPECT_EQ(called_off->id, "stay|HX1");
    }

    auto event = map(R"({"@type":"EventReservation","reservationFor":{"name":"Concert",
        "startDate":"2026-03-12T20:00","location":{"name":"Concert","address":"Main St 1"}}})");
    ASSERT_TRUE(event);
    // The place has the same name as the event, so repeating it would tell the reader nothing and
    // only the address is kept.
    EXPECT_EQ(event->location, "Main St 1");

    // An end given as a bare date is the last day, taken whole: a festival from the 12th to
    // the 14th ends when the 15th begins, as calendars count an all-day end. A dinner whose
    // end date is its own day is no longer an end before its start.
    auto festival = map(R"({"@type":"EventReservation","reservationFor":{"name":"Fest",
        "startDate":"2026-03-12","endDate":"2026-03-14"}})");
    ASSERT_TRUE(festival);
    EXPECT_TRUE(festival->isAllDay);
    EXPECT_EQ(festival->end, local(zone, 2026, 3, 15));
    auto evening = map(R"({"@type":"FoodEstablishmentReservation","reservationFor":{"name":"Bar",
        "startDate":"2026-03-12T20:00","endDate":"2026-03-12"}})");
    ASSERT_TRUE(evening);
    // The end date is the day of the dinner itself, so it runs to the midnight after it: from
    // 20:00 to 24:00 on the 12th.
    EXPECT_EQ(evening->end, local(zone, 2026, 3, 13));

    // A parcel on its way without any date gives no item. Only a delivered one, as in the test
    // before, may take the day of the mail.
    EXPECT_FALSE(
        map(R"({"@type":"ParcelDelivery","deliveryStatus":"https://schema.org/OrderInTransit"})"));
    auto parcel =
        map(R"({"@type":"ParcelDelivery","expectedArrivalUntil":"2026-03-12T23:30:00Z"})");
    ASSERT_TRUE(parcel);
    // 23:30 UTC is 00:30 in Berlin on the next day, so the parcel belongs to the 13th. Cutting the
    // date off the text would give the 12th.
    EXPECT_EQ(parcel->start, local(zone, 2026, 3, 13));
    EXPECT_EQ(parcel->title, "Parcel from ");

    // A fraction of a second is accepted with an offset but not without one. Offsets may leave out
    // the colon, but 26 hours, 75 minutes and 60 minutes are out of range, and 30 February is not
    // rolled over into March. A blank may stand in place of the T.
    struct DateCase {
        const char* text;
        bool ok;
    } dates[] = {{"2026-03-12T10:30:00.000", false},
                 {"2026-03-12T10:30:00+26:00", false},
                 {"2026-03-12T10:30:00+05:75", false},
                 {"2026-03-12T10:30:00-0460", false},
                 {"2026-03-12T10:30:00+0545", true},
                 {"2026-02-30", false},
                 {"2026-03-12T10:30:00.5Z", true},
                 {"2026-03-12 10:30", true},
                 // Offsets in digits other than ASCII are not read, nor partly read.
                 {"2026-03-12T10:30:00+\u0660\u0665:\u0663\u0660", false},
                 {"2026-03-12T10:30:00-0\u066530", false}};
    for (const auto& c : dates) {
        nlohmann::json value = c.text;
        EXPECT_EQ(parse_schema_date(&value, zone).has_value(), c.ok) << c.text;
    }
}

TEST(Detector, DedupeAndPlausibility)
{
    const auto zone = *TimeZone::named("Europe/Berlin");
    const auto sent = local(zone, 2026, 3, 4, 9);
    auto m = message(zone, "x", "", "", sent);
    // Sets only the fields the two functions under test look at, so each row below differs in just
    // its kind and times.
    auto item = [&](DetectedKind kind, Timestamp start, std::optional<Timestamp> end,
                    std::string id = "") {
        wh::core::DetectedItem i;
        i.kind = kind;
        i.title = "T";
        i.start = start;
        i.end = end;
        i.id = id;
        return i;
    };
    auto a = item(DetectedKind::meeting, sent, std::nullopt, "k");
    auto b = a;
    b.title = "second";
    auto c = a;
    c.title = "cancelled";
    c.isCancelled = true;
    auto d = item(DetectedKind::task, sent, std::nullopt, "other");
    // Three of the four items share the id "k". One is left of them, in the place of the first,
    // and it is the cancelled one although it came last: a cancellation must not be hidden by an
    // earlier copy.
    auto deduped = dedupe_detected_items({a, d, b, c});
    ASSERT_EQ(deduped.size(), 2u);
    EXPECT_EQ(deduped[0].title, "cancelled");
    EXPECT_EQ(deduped[1].id, "other");

    using K = DetectedKind;
    auto day = [&](int month, int dd, int h = 0) { return local(zone, 2026, month, dd, h); };
    // The rows lie on both sides of each limit. A flight of 21 hours is dropped and one of 20 is
    // kept; a meeting of 13 hours is too long. A stay needs an end and at least one night, and 61
    // nights are too many while 19 are fine.
    struct Case {
        wh::core::DetectedItem item;
        // The later rows test the distance from the mail, sent on 4 March at 09:00. A delivery on
        // 3 May is 60 days off and kept, one on 5 May is not. A meeting 400 days ahead is kept.
        // One exactly 24 hours before the mail is kept, one 34 hours before is dropped. A task
        // that ends before it starts is dropped as well.
        bool kept;
    } cases[] = {
        {item(K::flight, day(3, 10, 1), day(3, 10, 22)), false},
        {item(K::flight, day(3, 10, 1), day(3, 10, 21)), true},
        {item(K::meeting, day(3, 10, 9), day(3, 10, 22)), false},
        {item(K::stay, day(3, 10, 15), day(3, 10, 23)), false},
        {item(K::stay, day(3, 10, 15), day(5, 10, 11)), false},
        {item(K::stay, day(3, 10, 15), std::nullopt), false},
        {item(K::stay, day(3, 10, 15), day(3, 29, 11)), true},
        {item(K::delivery, day(5, 3), std::nullopt), true},
        {item(K::delivery, day(5, 5), std::nullopt), false},
        {item(K::meeting, local(zone, 2027, 4, 8, 9), std::nullopt), true},
        {item(K::meeting, day(3, 3, 9), std::nullopt), true},
        {item(K::meeting, day(3, 2, 23), std::nullopt), false},
        {item(K::task, day(3, 10), day(3, 1)), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(drop_implausible_items({c.item}, m, zone).size(), c.kept ? 1u : 0u)
            << wh::core::detected_kind_name(c.item.kind) << " "
            << wh::core::format_timestamp(*c.item.start);

    auto allday = item(K::meeting, day(3, 10), day(3, 11));
    // The length is 24 hours, more than the 13 that were too long for a timed meeting above, so
    // the limit must leave all-day items alone.
    allday.isAllDay = true;
    EXPECT_EQ(drop_implausible_items({allday}, m, zone).size(), 1u);
    // The times an invitation gives stand, however long: a two-day off-site is not all-day.
    auto offsite = item(K::meeting, day(3, 10, 9), day(3, 11, 17));
    // This meeting lasts 32 hours; its origin is what exempts it from the limit on length.
    offsite.source.origin = wh::core::DetectionOrigin::invitation;
    EXPECT_EQ(drop_implausible_items({offsite}, m, zone).size(), 1u);
    auto promo = m;
    promo.classification = DetectionClassification{"promotions"};
    EXPECT_TRUE(
        drop_implausible_items({item(K::task, day(3, 10), std::nullopt)}, promo, zone).empty());
}

// Hostile bodies finish and find nothing harmful; the figures live in bench/detect.
TEST(Detector, HostileInputDoesNotCrash)
{
    const auto zone = *TimeZone::named("Europe/Berlin");
    const auto sent = local(zone, 2026, 3, 4, 9);
    // About a million blanks stand before the one word that matters. A pattern that starts over at
    // every blank would take time that grows with the square of the length.
    auto m = message(zone, "x", std::string(1 << 20, ' ') + "flight", "", sent);
    m.authentication = dkim_pass();
    // The brackets are balanced, so this is valid JSON nested 200,000 levels deep; a parser that
    // recurses once per level could run out of stack. The signature set above makes sure the JSON
    // is reached at all.
    m.bodyHTML = ld_html(std::string(200'000, '[') + std::string(200'000, ']'));
    EXPECT_TRUE(detect_items_in_message(m, zone).items.empty());

    // Here the script element is never closed and neither are its braces, after a long run of
    // characters that could each begin a tag.
    m.bodyHTML = std::string(100'000, '<') + "<script type='application/ld+json'>" +
                 std::string(50'000, '{');
    EXPECT_TRUE(detect_items_in_message(m, zone).items.empty());

    // Many request words and no deadline word: a meeting, no task.
    std::string requests;
    for (int i = 0; i < 20'000; ++i)
        requests += "please call ";
    auto asked =
        detect_items_in_message(message(zone, "x", requests + "tomorrow at 3pm", "", sent), zone);
    ASSERT_EQ(asked.items.size(), 1u);
    EXPECT_EQ(asked.items[0].kind, DetectedKind::meeting);

    // Each date follows the words "Order date:", which say when something was ordered, so none of
    // the 10,000 may be returned.
    std::string many;
    for (int i = 0; i < 10'000; ++i)
        many += "Order date: 5 March ";
    EXPECT_TRUE(find_dates_in_text(many, sent, zone).empty());
}

TEST(Detector, AMessageYieldsAtMostItsFirstItems)
{
    // A long mail of requests, each with its own deadline, or of flights: one item per sentence
    // or line would swamp the lists, so only the first ones count.
    const auto zone = *TimeZone::named("Europe/Berlin");
    const auto sent = local(zone, 2026, 3, 4, 9);
    const struct {
        // The rows hold different lambdas, and std::function gives them one type to be stored
        // under. The running number makes every line a separate request or flight, so the limit is
        // what shortens the list and not the removal of duplicates.
        std::function<std::string(int)> line;
        std::string first_title;
    } cases[] = {
        {[](int i) { return "Could you send report " + std::to_string(i) + " by Friday? "; },
         "Send report 0"},
        {[](int i) {
             return "BA " + std::to_string(100 + i) +
                    " London (LHR) \u2192 New York (JFK) 8 March 09:40 \u2013 12:35\n";
         },
         "Flight to New York (BA100)"},
    };
    for (const auto& c : cases) {
        std::string body = "Booking reference: QX7K2P\n";
        for (int i = 0; i < 2'000; ++i)
            body += c.line(i);
        const auto found = detect_items_in_message(
            message(zone, "Your e-ticket and itinerary", body, "Anna", sent), zone);
        // The limit comes from the detector's own constant, so the test follows if it changes. The
        // title check then shows that the items kept are the first in the text.
        ASSERT_EQ(found.items.size(), max_items_per_message) << c.first_title;
        EXPECT_EQ(found.items[0].title, c.first_title);
    }
}

TEST(Detector, DetectionTextKeepsOnlyTheSendersOwnWords)
{
    const auto zone = *TimeZone::named("Europe/Berlin");
    auto m = message(zone, "Parcel Plans", "", "Anna", local(zone, 2026, 3, 4, 9));
    m.paragraphs = {"Hi Bo,\r\n  see below.  ", "Thanks",
                    "On Tue, 3 Mar 2026, Bo wrote:", "> Sync on Friday at 10:00"};
    auto text = detection_text_of_message(m);
    // The text ends before the attribution line. Paragraphs are joined by a blank line and
    // otherwise left as written, with their inner line breaks and trailing blanks.
    EXPECT_EQ(text.text, "Hi Bo,\r\n  see below.  \n\nThanks");
    // The lines, unlike the text, are trimmed and have neither carriage returns nor the blank line
    // between the paragraphs.
    EXPECT_EQ(text.lines, (std::vector<std::string>{"Hi Bo,", "see below.", "Thanks"}));
    // The lower-case form also has the subject in front of it, so a word found only in the subject
    // can still be matched.
    EXPECT_EQ(text.lower, "parcel plans\nhi bo,\r\n  see below.  \n\nthanks");
    // The quoted meeting is not the sender's; the capital-P "Parcel" still hints at the model.
    auto r = detect_items_in_message(m, zone);
    EXPECT_TRUE(r.items.empty());
    EXPECT_TRUE(r.needsModel);
}

// A reply quotes the earlier mail right under its attribution or header lines, without a blank
// line between them: the call proposed in the quoted mail is not this sender's.
TEST(Detector, QuotedHistoryInTheSameParagraphIsNotRead)
{
    const auto zone = *TimeZone::named("Europe/Berlin");
    const std::string asked = "Can we have a call on Friday at 10:00?";
    // The first two bodies mark the quoted line with ">", the other three do not, so leaving out
    // marked lines would not be enough: everything after the attribution, the header lines or the
    // separator has to go. In the second, fourth and fifth bodies the sender's own words are in
    // the same paragraph, and these must survive.
    const std::vector<std::vector<std::string>> bodies = {
        {"Sounds good, thanks.", "On Tue, 3 Mar 2026, Bo <bo@example.org> wrote:\n> " + asked},
        {"Sounds good, thanks.\nOn Tue, 3 Mar 2026, Bo wrote:\n> " + asked},
        {"Sounds good, thanks.",
         "From: Bo Lind <bo@example.org>\nSent: Tuesday, 3 March 2026 10:00\nSubject: Plans\n" +
             asked},
        {"Sounds good, thanks.\n________________________________\nFrom: Bo\n" + asked},
        {"Sounds good, thanks.\n-----Original Message-----\n" + asked},
    };
    for (const auto& body : bodies) {
        auto m = message(zone, "Re: Plans", "", "Anna", local(zone, 2026, 3, 4, 9));
        m.paragraphs = body;
        EXPECT_EQ(detection_text_of_message(m).text, "Sounds good, thanks.") << body.back();
        EXPECT_TRUE(detect_items_in_message(m, zone).items.empty()) << body.back();
    }
}

// One flight is one item, whichever mail of the trip names it and however: the booking's
// structured data, its text, a reminder that writes the number with or without a space or with
// the airline's leading zero. A user far from the airport must not see the flight twice.
TEST(Detector, OneFlightIsOneItemWhateverNamesIt)
{
    // The times carry their offsets: 20:30 at -07:00 is 03:30 UTC on 13 March. The text mails
    // below give only 20:30, which has to be read in San Francisco's zone to reach the same
    // instant.
    const auto html = ld_html(R"({"@type": "FlightReservation", "reservationNumber": "ABC123",
        "reservationFor": {"@type": "Flight", "flightNumber": "901",
          "airline": {"@type": "Airline", "name": "United", "iataCode": "UA"},
          "departureAirport": {"@type": "Airport", "name": "San Francisco", "iataCode": "SFO"},
          "arrivalAirport": {"@type": "Airport", "name": "Frankfurt", "iataCode": "FRA"},
          "departureTime": "2026-03-12T20:30:00-07:00",
          "arrivalTime": "2026-03-13T16:45:00+01:00"}})");
    const struct {
        const char* name;
        const char* body;
        bool structured;
    } mails[] = {
        {"structured data", "Thanks for booking.", true},
        {"text",
         "Your flight itinerary\nUA 901 San Francisco (SFO) \u2192 Frankfurt (FRA) "
         "12 Mar 20:30 16:45",
         false},
        {"text without the space",
         "Your flight itinerary\nUA901 San Francisco (SFO) \u2192 "
         "Frankfurt (FRA) 12 Mar 20:30 16:45",
         false},
        {"text with a leading zero",
         "Your flight itinerary\nUA 0901 San Francisco (SFO) \u2192 "
         "Frankfurt (FRA) 12 Mar 20:30 16:45",
         false},
    };
    for (const char* reader : {"Europe/Berlin", "America/Los_Angeles", "Asia/Tokyo"}) {
        const auto zone = *TimeZone::named(reader);
        // A new set for each reader: the ids of the four mails must agree with one another for
        // that reader, and are not compared between readers.
        std::set<std::string> ids;
        for (const auto& mail : mails) {
            // The mail is sent at the same instant for every reader, so only the user's zone
            // varies.
            auto m = message(zone, "Your trip", mail.body, "United",
                             local(*TimeZone::named("Europe/Berlin"), 2026, 3, 4, 9));
            if (mail.structured) {
                m.bodyHTML = html;
                m.authentication = dkim_pass();
            }
            const auto items = detect_items_in_message(m, zone).items;
            ASSERT_EQ(items.size(), 1u) << reader << " " << mail.name;
            EXPECT_EQ(items[0].kind, DetectedKind::flight) << reader << " " << mail.name;
            EXPECT_EQ(items[0].start,
                      local(*TimeZone::named("America/Los_Angeles"), 2026, 3, 12, 20, 30))
                << reader << " " << mail.name;
            ids.insert(items[0].id);
        }
        // With more than one id, the first and the last in the set's order show two that differ.
        // The set cannot be empty here, since each mail either added an id or ended the test.
        EXPECT_EQ(ids.size(), 1u) << reader << ": " << *ids.begin() << " / " << *ids.rbegin();
    }
    // Only the zeros after an airline's two characters go; a number without an airline keeps
    // its own.
    const std::pair<const char*, const char*> numbers[] = {
        {"lh 0400", "LH400"}, {"4U0123", "4U123"},    {"LH0", "LH0"},
        {"1005", "1005"},     {"DLH0400", "DLH0400"}, {"LH 040A", "LH040A"}};
    for (const auto& [written, canonical] : numbers)
        EXPECT_EQ(canonical_flight_number(written), canonical) << written;
}
