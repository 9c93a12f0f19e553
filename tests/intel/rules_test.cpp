/*
 * Feeds short mails in several languages through the text rules that find trips, stays, parcels,
 * bills, tasks and meetings, and compares the items that come out. Tests build a message, derive
 * its detection text and run the rules over both; others call the small parsing helpers directly.
 * They share one user time zone and one fixed send time, so words such as "tomorrow" or "Friday"
 * resolve to known dates in 2026. The tables set near misses beside accepted forms, and their
 * loops print the row's text or name on failure.
 */
#include "detect_support.hpp"
#include "intel/detect/rules.hpp"

#include <array>
#include <gtest/gtest.h>

using namespace wh::intel;
using wh::core::DetectedKind;
using wh::platform::TimeZone;

namespace {

// Berlin is at UTC+1 until 29 March 2026 and at UTC+2 after that, so moving a case across that
// date changes the instant it expects.
const TimeZone zone = *TimeZone::named("Europe/Berlin");

Timestamp local(int y, int mo, int d, int h = 0, int mi = 0)
{
    return fixtures::local(zone, y, mo, d, h, mi);
}

// The send time anchors relative dates: from Wednesday 4 March 2026, "tomorrow" is the 5th and
// "Friday" the 6th. The default sender shows up in results too, as "Anna" in meeting titles and as
// a flight's carrier, so changing either one breaks expectations in several tests.
DetectionMessage message(std::string subject, std::string body, std::string from_name = "Anna Berg")
{
    return fixtures::message(std::move(subject), std::move(body), std::move(from_name),
                             local(2026, 3, 4, 9)); // a Wednesday
}

// The text and the message must come from the same mail, as the rules read both. `zone` is the
// user's own, the fallback for times whose place is unknown.
std::vector<wh::core::DetectedItem> rules(const DetectionMessage& m)
{
    return run_text_rules(detection_text_of_message(m), m, zone);
}

} // namespace

TEST(TextTools, SentencesTimesTrimmingSubjectsAndReferences)
{
    EXPECT_EQ(split_sentences("Please call me. We meet at 3pm."),
              (std::vector<std::string>{"Please call me.", "We meet at 3pm."}));
    // A dot inside a number does not split, so an amount stays whole. In the next case the dot
    // after "10" does split, because a space and a new sentence follow, and a blank line ends a
    // sentence without adding an empty entry.
    EXPECT_EQ(split_sentences("Total 12.50 usd"), (std::vector<std::string>{"Total 12.50 usd"}));
    EXPECT_EQ(split_sentences("See you at 10. Then lunch\n\nbye"),
              (std::vector<std::string>{"See you at 10.", "Then lunch", "bye"}));

    // Hours run from 0 to 23, so "24:00" and "24h" give nothing, while "12am" becomes 0:00 and
    // "12:30 pm" stays 12:30. The dotted "10.30" counts with "Uhr" after it but not alone. An "h"
    // time is refused where the word before it makes it a duration ("within 12h", "dans 2h") or a
    // seat, and "Uhr" must be a whole word.
    struct TimeCase {
        const char* text;
        int hour, minute; // -1: none
    } times[] = {{"noon", 12, 0},       {"Noon", 12, 0},
                 {"7 PM", 19, 0},       {"25:10", -1, 0},
                 {"3pm", 15, 0},        {"12am", 0, 0},
                 {"12:30 pm", 12, 30},  {"24:00", -1, 0},
                 {"um 10 Uhr", 10, 0},  {"10.30 Uhr", 10, 30},
                 {"ab 9Uhr", 9, 0},     {"\u00e0 10h05", 10, 5},
                 {"14h", 14, 0},        {"\u00e0s 14H30", 14, 30},
                 {"24h", -1, 0},        {"10.30", -1, 0},
                 {"5 hours", -1, 0},    {"Uhrzeit 10", -1, 0},
                 {"10 Uhrzeit", -1, 0}, {"Seat 14H", -1, 0},
                 {"within 12h", -1, 0}, {"dans 2h", -1, 0},
                 {"em 12h", -1, 0},     {"de 9h", 9, 0}};
    for (const auto& c : times) {
        auto found = find_times_of_day(c.text);
        // A negative hour marks a row that must give no time; going on to the next row keeps
        // `found[0]` from being read on an empty result.
        if (c.hour < 0) {
            EXPECT_TRUE(found.empty()) << c.text;
            continue;
        }
        ASSERT_EQ(found.size(), 1u) << c.text;
        EXPECT_EQ(found[0].hour, c.hour) << c.text;
        EXPECT_EQ(found[0].minute, c.minute) << c.text;
    }

    // Curly quotes take several bytes in UTF-8, so trimming has to remove whole characters. The
    // dollar sign in the next case stays, as it belongs to the amount.
    EXPECT_EQ(trim_space_and_punctuation("\u201CSend the deck.\u201D"), "Send the deck");
    EXPECT_EQ(trim_space_and_punctuation("$5."), "$5");
    EXPECT_EQ(subject_without_prefixes("Re: Fwd: RE: Dinner"), "Dinner");
    EXPECT_EQ(first_word(""), "");
    EXPECT_EQ(first_word("  Anna Berg"), "Anna");

    EXPECT_EQ(find_booking_reference("Booking reference ABCDEF"), "ABCDEF");
    EXPECT_EQ(find_booking_reference("Booking reference ABCDE"), std::nullopt);
    // "NUMBER" has the shape of a six-letter reference but is an ordinary word, so the shape alone
    // is not enough. Grouped digits, as in the next case, keep their spaces.
    EXPECT_EQ(find_booking_reference("Confirmation: NUMBER"), std::nullopt);
    EXPECT_EQ(find_booking_reference("Booking reference 123 456 789"), "123 456 789");
}

TEST(TextTools, PossessiveWhiteSpaceDoesNotHideALaterOrderNumber)
{
    // The first "Order" is followed by 120 spaces, a line feed and another "Order", not by a
    // number. A pattern that takes white space without giving any back must abandon this start and
    // still try the later one.
    auto m = message("Your order has shipped", "Order" + std::string(120, ' ') +
                                                   "\nOrder number: 1234567. It will arrive on "
                                                   "Friday.");
    auto items = rules(m);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].delivery->orderNumber, "1234567");
}

// Booked times are local at the airports; the user here lives in Berlin.
TEST(TravelRules, FlightTimesAreLocalAtTheirAirports)
{
    auto at = [](const char* name, int mo, int d, int h, int mi) {
        return fixtures::local(*TimeZone::named(name), 2026, mo, d, h, mi);
    };
    // Start and end are instants, so they compare across zones. In the first case New York has
    // been on summer time since 8 March, at UTC-4, and London is still at UTC+0: 09:40 and 12:35
    // are 09:40 and 16:35 UTC. Across the date line, 19:30 in Auckland is 07:30 UTC and 10:50 in
    // Los Angeles is 17:50 UTC on the same day, so the arrival is later although its clock reads
    // earlier.
    struct Case {
        const char* line;
        Timestamp start;
        Timestamp end;
    } cases[] = {
        {"BA 117 London (LHR) \u2192 New York (JFK) 12 Mar 09:40 \u2013 12:35",
         at("Europe/London", 3, 12, 9, 40), at("America/New_York", 3, 12, 12, 35)},
        // Overnight: lands the next day at its own airport.
        {"SQ 322 Singapore (SIN) \u2192 London (LHR) 8 June 23:35 06:25",
         at("Asia/Singapore", 6, 8, 23, 35), at("Europe/London", 6, 9, 6, 25)},
        // Westward across the date line in local times: lands "before" it leaves.
        {"NZ 2 Auckland (AKL) \u2192 Los Angeles (LAX) 10 May 19:30 10:50",
         at("Pacific/Auckland", 5, 10, 19, 30), at("America/Los_Angeles", 5, 10, 10, 50)},
        // From the Americas across the date line: lands two dates after it leaves.
        {"QF 12 Los Angeles (LAX) \u2192 Sydney (SYD) 10 May 22:30 06:10",
         at("America/Los_Angeles", 5, 10, 22, 30), at("Australia/Sydney", 5, 12, 6, 10)},
        // An airport not known here keeps the user's zone.
        {"XY 5 Smalltown (QQQ) \u2192 Lisbon (LIS) 3 Apr 07:00 09:10",
         at("Europe/Berlin", 4, 3, 7, 0), at("Europe/Lisbon", 4, 3, 9, 10)},
        // A zone written beside a time says where that time is, whatever the airport; "EST"
        // after New York's clocks went forward is still New York's clock.
        {"UA 960 Newark (EWR) \u2192 Frankfurt (FRA) 12 Mar 18:00 EST 08:15 CET",
         at("America/New_York", 3, 12, 18, 0), at("UTC", 3, 13, 7, 15)},
        {"XY 5 Smalltown \u2192 Bigtown 3 Apr 07:00 +0100 09:10 -03:00", at("UTC", 4, 3, 6, 0),
         at("UTC", 4, 3, 12, 10)},
        {"XY 6 on 3 Apr 07:00 (GMT+5:30) 09:10 UTC", at("UTC", 4, 3, 1, 30),
         at("UTC", 4, 3, 9, 10)},
        // A hyphen between two times makes a range, and "+1" marks the next day: no zones.
        {"TP 579 Frankfurt (FRA) \u2192 Lisbon (LIS) 16 Mar 06:00-08:15",
         at("Europe/Berlin", 3, 16, 6, 0), at("Europe/Lisbon", 3, 16, 8, 15)},
        {"SQ 322 Singapore (SIN) \u2192 London (LHR) 8 June 23:35 \u2013 06:25+1",
         at("Asia/Singapore", 6, 8, 23, 35), at("Europe/London", 6, 9, 6, 25)},
        {"XY 5 Smalltown \u2192 Bigtown 3 Apr 07:00+01:00 09:10", at("UTC", 4, 3, 6, 0),
         at("Europe/Berlin", 4, 3, 9, 10)},
        // Words after a time are no zone.
        {"XY 7 Smalltown \u2192 Bigtown 3 Apr 07:00 ESTONIA 09:10 met by our driver",
         at("Europe/Berlin", 4, 3, 7, 0), at("Europe/Berlin", 4, 3, 9, 10)},
    };
    for (const auto& c : cases) {
        // The subject supplies the word "flight" for the whole table, so a row's line needs only a
        // flight number, a date and times; one row has no route at all.
        auto flights = rules(message("Your flight itinerary", c.line));
        ASSERT_EQ(flights.size(), 1u) << c.line;
        EXPECT_EQ(flights[0].start, c.start) << c.line;
        EXPECT_EQ(flights[0].end, c.end) << c.line;
    }
}

TEST(TravelRules, FlightTrainAndStayLines)
{
    // The pair {0, 6} marks "BA 117" at the start of the line, which must not end up in the
    // departure place. The line names no year, so a reference date is passed in.
    auto leg =
        parse_travel_leg("BA 117 London (LHR) \u2192 New York (JFK) 12 Mar 09:40 \u2013 12:35",
                         local(2026, 3, 4), zone, std::pair<std::size_t, std::size_t>{0, 6});
    ASSERT_TRUE(leg);
    EXPECT_EQ(leg->from, (wh::core::Place{"London", "LHR"}));
    EXPECT_EQ(leg->to, (wh::core::Place{"New York", "JFK"}));

    EXPECT_EQ(parse_place("London Heathrow (LHR)"), (wh::core::Place{"London Heathrow", "LHR"}));
    // The label before the colon is dropped, and a bare code serves as both name and code.
    EXPECT_EQ(parse_place("Departure: JFK"), (wh::core::Place{"JFK", "JFK"}));
    // The last three inputs are refused: a time of day, a run of 41 letters and a text without a
    // single letter.
    EXPECT_EQ(parse_place("12:40"), std::nullopt);
    EXPECT_EQ(parse_place(std::string(41, 'a')), std::nullopt);
    EXPECT_EQ(parse_place("123-45 ::"), std::nullopt);

    // Overnight, excluded airline codes, no route.
    auto flights =
        rules(message("Your flight itinerary", "Q3 results at 10:00 on 5 May\n"
                                               "LH 400 Frankfurt \u2192 Oslo 8 June 22:10 06:05\n"
                                               "AM 12 June 10:00\n"
                                               "EW 21 on 14 June 08:00 10:00"));
    // Two of the four lines are flights. "Q3 results" and "AM 12 June" begin like a two-character
    // airline code and carry a date and a time, yet must give nothing.
    ASSERT_EQ(flights.size(), 2u);
    EXPECT_EQ(flights[0].title, "Flight to Oslo (LH400)");
    // 22:10 to 06:05 would run backwards on one date, so the arrival moves to 9 June.
    EXPECT_EQ(flights[0].end, local(2026, 6, 9, 6, 5));
    // The line holds an airline code but no airline name, so the sender's name becomes the
    // carrier; the first train below takes its carrier from its own line.
    EXPECT_EQ(flights[0].travel->carrier, "Anna Berg");
    EXPECT_EQ(flights[1].title, "Flight EW21");
    EXPECT_FALSE(flights[1].travel->to);

    // The second line has a route but no train number, so its title has no brackets. The third has
    // a place, a date and a time but no route, and gives nothing.
    auto trains =
        rules(message("Your tickets", "Eurostar 9014 London \u2192 Paris 3 Apr 07:01 10:20\n"
                                      "Paris \u2192 Lyon 5 Apr 09:00\n"
                                      "Lyon 6 Apr 11:00"));
    ASSERT_EQ(trains.size(), 2u);
    EXPECT_EQ(trains[0].title, "Train to Paris (9014)");
    EXPECT_EQ(trains[0].travel->carrier, "Eurostar");
    EXPECT_EQ(trains[1].title, "Train to Lyon");

    // Hotel and town both come from the subject, split at the comma. The "from 15:00" gives the
    // check-in a time, and so the stay is not all-day.
    auto stay = rules(message("Your booking: Hotel Lumi\u00e8re, Paris",
                              "Check-in: 5 May from 15:00\nCheck-out: 8 May"));
    ASSERT_EQ(stay.size(), 1u);
    EXPECT_EQ(stay[0].title, "Stay at Hotel Lumi\u00e8re");
    EXPECT_EQ(stay[0].location, "Paris");
    EXPECT_EQ(stay[0].start, local(2026, 5, 5, 15));
    EXPECT_FALSE(stay[0].isAllDay);

    // Here the subject names no hotel, so the sender's name gives the title and the subject
    // becomes the location. Without a check-out line the end is counted: three nights from 5 May
    // end on 8 May.
    auto nights = rules(
        message("Booking confirmed", "Check-in: 5 May\nYou stay 3 nights.", "Hotel Lumi\u00e8re"));
    ASSERT_EQ(nights.size(), 1u);
    EXPECT_EQ(nights[0].title, "Stay at Hotel Lumi\u00e8re");
    EXPECT_EQ(nights[0].location, "Booking confirmed");
    EXPECT_TRUE(nights[0].isAllDay);
    EXPECT_EQ(nights[0].end, local(2026, 5, 8));

    EXPECT_TRUE(rules(message("Hotel", "Check-in: 5 May\nCheck-out: 5 May")).empty());
}

// Bookings written in French, Spanish, Portuguese or German: their routes, their times of day
// and the lines that give a stay's first and last day.
TEST(TravelRules, RoutesTimesAndStaysInOtherLanguages)
{
    // `start` and `end` follow the order of local()'s parameters. Numeric dates are day first:
    // "12.03. 14h" is 12 March at 14:00, and its "12.03." must not be read as a time.
    struct Case {
        const char* name;
        const char* subject;
        const char* body;
        DetectedKind kind;
        const char* title; // nullptr: no item
        // Null makes no claim about the departure place; it does not say that the place must be
        // missing. An empty `end` likewise leaves the item's end unchecked.
        const char* from = nullptr;
        std::array<int, 5> start{};
        std::optional<std::array<int, 5>> end;
    } cases[] = {
        {"a French flight line",
         "Votre vol",
         "Vol AF 1234 de Paris \u00e0 Berlin le 12 mars 10h05",
         DetectedKind::flight,
         "Flight to Berlin (AF1234)",
         "Paris",
         {2026, 3, 12, 10, 5}},
        {"a Spanish flight line",
         "Su vuelo",
         "Vuelo IB 3170 de Madrid a Lisboa, 12 de marzo, 07:15 - 07:30",
         DetectedKind::flight,
         "Flight to Lisboa (IB3170)",
         "Madrid",
         {2026, 3, 12, 7, 15},
         std::array<int, 5>{2026, 3, 12, 7, 30}},
        {"a Portuguese flight line",
         "O seu voo",
         "Voo TP 1014 de Lisboa para Porto 12.03. 14h",
         DetectedKind::flight,
         "Flight to Porto (TP1014)",
         "Lisboa",
         {2026, 3, 12, 14, 0}},
        {"a French line from a place elided",
         "Votre vol",
         "Vol KL 1227 d'Amsterdam \u00e0 Paris le 12 mars 9h30",
         DetectedKind::flight,
         "Flight to Paris (KL1227)",
         "Amsterdam",
         {2026, 3, 12, 9, 30}},
        {"a German flight line in full hours",
         "Ihr Flug",
         "Flug LH 400 von Frankfurt nach New York am 12.03. um 10 Uhr",
         DetectedKind::flight,
         "Flight to New York (LH400)",
         "Frankfurt",
         {2026, 3, 12, 10, 0}},
        // "a" or "para" without "de" before is no route: "a" is also an English word.
        {"an English line with the word a",
         "Your flight",
         "Flight LH 400 is a direct flight 12 Mar 10:05",
         DetectedKind::flight,
         "Flight LH400",
         nullptr,
         {2026, 3, 12, 10, 5}},
        {"a French hotel",
         "Votre r\u00e9servation : H\u00f4tel du Nord",
         "Arriv\u00e9e : 12 mars 2026 \u00e0 15h\nD\u00e9part : 14 mars 2026",
         DetectedKind::stay,
         "Stay at H\u00f4tel du Nord",
         nullptr,
         {2026, 3, 12, 15, 0},
         std::array<int, 5>{2026, 3, 14, 0, 0}},
        {"a Spanish hotel",
         "Su reserva: Hotel Sol",
         "Entrada: 12 de marzo de 2026\nSalida: 15 de marzo de 2026",
         DetectedKind::stay,
         "Stay at Hotel Sol",
         nullptr,
         {2026, 3, 12, 0, 0},
         std::array<int, 5>{2026, 3, 15, 0, 0}},
        {"a Portuguese hotel with its nights",
         "A sua reserva: Hotel Mar",
         "Chegada: 12 de mar\u00e7o\nEstadia de 2 noites.",
         DetectedKind::stay,
         "Stay at Hotel Mar",
         nullptr,
         {2026, 3, 12, 0, 0},
         std::array<int, 5>{2026, 3, 14, 0, 0}},
        {"a German hotel with yearless dates",
         "Ihre Buchung: Hotel Adler",
         "Anreise: 12.03.\nAbreise: 14.03.",
         DetectedKind::stay,
         "Stay at Hotel Adler",
         nullptr,
         {2026, 3, 12, 0, 0},
         std::array<int, 5>{2026, 3, 14, 0, 0}},
        // The word after "a" or "à" that gives a time is no place.
        {"a Spanish line with its time after the word a",
         "Su vuelo",
         "Vuelo IB 3170 de Madrid a las 07:15, 12 de marzo",
         DetectedKind::flight,
         "Flight IB3170",
         nullptr,
         {2026, 3, 12, 7, 15}},
        {"a French line with its time after the word \u00e0",
         "Votre vol",
         "Vol AF 1234 le 12 mars de Paris \u00e0 10h05, arriv\u00e9e Berlin",
         DetectedKind::flight,
         "Flight AF1234",
         nullptr,
         {2026, 3, 12, 10, 5}},
        // A flight's departure and arrival on one day are no stay.
        {"a French flight's departure and arrival lines", "Votre r\u00e9servation",
         "D\u00e9part : 12 mars 10:05\nArriv\u00e9e : 12 mars 12:40", DetectedKind::stay, nullptr},
    };
    for (const auto& c : cases) {
        auto items = rules(message(c.subject, c.body));
        // Other kinds are dropped before counting, so a row speaks for its own kind alone. In the
        // last row that means "no stay"; whatever else those lines may give is not tested.
        std::erase_if(items, [&](const auto& item) { return item.kind != c.kind; });
        if (!c.title) {
            EXPECT_TRUE(items.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(items.size(), 1u) << c.name;
        const auto& item = items[0];
        EXPECT_EQ(item.title, c.title) << c.name;
        const auto& [y, mo, d, h, mi] = c.start;
        EXPECT_EQ(item.start, local(y, mo, d, h, mi)) << c.name;
        if (c.end) {
            const auto& [ey, emo, ed, eh, emi] = *c.end;
            EXPECT_EQ(item.end, local(ey, emo, ed, eh, emi)) << c.name;
        }
        if (c.from) {
            ASSERT_TRUE(item.travel && item.travel->from) << c.name;
            EXPECT_EQ(item.travel->from->name, c.from) << c.name;
        }
    }
}

TEST(ParcelAndBillRules, StatusTrackingAndGuards)
{
    // With an empty sender name the title falls back to "a sender". No day is named, so the item
    // starts at the mail's send time, 09:00 on 4 March.
    auto out_for_delivery = rules(message("Out for delivery",
                                          "Your parcel is out for delivery. Tracking number: "
                                          "AB12345678CD",
                                          ""));
    ASSERT_EQ(out_for_delivery.size(), 1u);
    EXPECT_EQ(out_for_delivery[0].delivery->status, wh::core::DeliveryStatus::outForDelivery);
    EXPECT_EQ(out_for_delivery[0].start, local(2026, 3, 4, 9));
    EXPECT_EQ(out_for_delivery[0].title, "Parcel from a sender");

    // A parcel that has merely shipped gives nothing here, since no arrival day is known; "out for
    // delivery" above ties it to the day of the mail.
    EXPECT_TRUE(rules(message("Shipped", "Your parcel has shipped. Tracking number: AB12345678CD"))
                    .empty());
    EXPECT_EQ(find_tracking_number("tracking number: AB12345CDE"), std::nullopt);
    EXPECT_EQ(find_tracking_number("ups 1ZABCDEFGHIJKLMNOP"), "1ZABCDEFGHIJKLMNOP");
    EXPECT_EQ(find_parcel_carrier("via Amazon Logistics and Amazon"), "Amazon Logistics");

    auto shipped = rules(message("Order", "Your order has shipped. It will arrive on Friday. "
                                          "Order number 12345678"));
    ASSERT_EQ(shipped.size(), 1u);
    EXPECT_EQ(shipped[0].start, local(2026, 3, 6));

    // "On its way", a carrier and "Arriving Friday" are all present, but the subject is about
    // money, so no parcel may come of it.
    EXPECT_TRUE(
        rules(message("Your payout is on its way", "DHL ships nothing. Arriving Friday.")).empty());

    // Two due dates with two amounts stand on one line, and the first pair is used: 30 June and
    // 120 euros.
    auto bill =
        rules(message("Invoice INV-2041", "Thanks for your custom.\nPayment due by 30 June: "
                                          "\u20ac120.00. Also due 2 July: \u20ac5.00"));
    ASSERT_EQ(bill.size(), 1u);
    EXPECT_EQ(bill[0].kind, DetectedKind::task);
    EXPECT_EQ(bill[0].title, "Pay invoice INV-2041");
    EXPECT_EQ(bill[0].start, local(2026, 6, 30));
    EXPECT_TRUE(bill[0].isAllDay);
    // The note is the amount, a line feed and the sentence that named the date. That sentence ends
    // at the dot after "120.00", where a space follows, not at the dot inside the amount.
    EXPECT_EQ(bill[0].notes, "\u20ac120.00\nPayment due by 30 June: \u20ac120.00.");

    // A long statement is not copied into the note.
    auto statement = rules(message("Your bill", "Payment due by 30 June: \u20ac120.00 " +
                                                    std::string(200'000, 'x') + "\n" +
                                                    std::string(200'000, 'y')));
    // The x's follow the amount without a sentence end, so the sentence itself is huge and has to
    // be cut, not just the mail around it. The bound of 1200 is in bytes.
    ASSERT_EQ(statement.size(), 1u);
    EXPECT_TRUE(statement[0].notes->starts_with("\u20ac120.00\nPayment due by 30 June"));
    EXPECT_LE(statement[0].notes->size(), 1200u);
}

TEST(TaskAndMeetingRules, RequestsAndMeetings)
{
    // "5pm tomorrow" is 5 March 17:00, and a move "from 2pm to Friday at 4pm" takes the new time,
    // 16:00 on the 6th. Nothing comes of a past meeting, of a standup with a day but no hour, of
    // "let me know", or of the request that runs to twelve words.
    struct Case {
        const char* body;
        const char* from;
        const char* title; // "" for nothing
        bool all_day;
        Timestamp start;
    } cases[] = {
        {"Could you send the deck by Friday?", "Anna Berg", "Send the deck", true,
         local(2026, 3, 6)},
        {"Please review by 5pm tomorrow", "Anna Berg", "Review: Plans", false,
         local(2026, 3, 5, 17)},
        {"Can you call me by Friday", "Anna Berg", "Call Anna: Plans", true, local(2026, 3, 6)},
        {"Please let me know by Monday", "Anna Berg", "", true, {}},
        {"Please do one two three four five six seven eight nine ten eleven by Monday",
         "Anna Berg",
         "",
         true,
         {}},
        {"Can we have a call tomorrow at 3pm?", "Anna Berg", "Call with Anna", false,
         local(2026, 3, 5, 15)},
        {"Can we have a call tomorrow at 3pm?", "", "Call", false, local(2026, 3, 5, 15)},
        {"Our 1:1 on Thursday 10:00-10:30", "Anna Berg", "1:1 with Anna", false,
         local(2026, 3, 5, 10)},
        {"The review was on Monday at 2pm", "Anna Berg", "", false, {}},
        {"Let's move our sync from 2pm to Friday at 4pm", "Anna Berg", "Sync with Anna", false,
         local(2026, 3, 6, 16)},
        {"Our STANDUP is on Friday.", "Anna Berg", "", false, {}},
        // A stray byte that is no UTF-8 late in the sentence keeps neither out.
        {"Could you send the deck by Friday, merci \xe9", "Anna Berg", "Send the deck", true,
         local(2026, 3, 6)},
        {"Please join the call by 3pm on Friday, merci \xe9", "Anna Berg", "Join the call",
         false, local(2026, 3, 6, 15)},
    };
    for (const auto& c : cases) {
        // The subject supplies the topic without its "Re:", so a bare "review" becomes "Review:
        // Plans". The "me" in "call me" turns into the sender's first name.
        auto items = rules(message("Re: Plans", c.body, c.from));
        if (!*c.title) {
            EXPECT_TRUE(items.empty()) << c.body;
            continue;
        }
        ASSERT_EQ(items.size(), 1u) << c.body;
        EXPECT_EQ(items[0].title, c.title) << c.body;
        EXPECT_EQ(items[0].isAllDay, c.all_day) << c.body;
        EXPECT_EQ(items[0].start, c.start) << c.body;
    }
    // The table has no field for an end, so the second time of the range is checked here.
    auto one_to_one = rules(message("x", "Our 1:1 on Thursday 10:00-10:30"));
    EXPECT_EQ(one_to_one[0].end, local(2026, 3, 5, 10, 30));

    // A call with a day and a time would fit a meeting as well, but exactly one item may come out,
    // and the request to join makes it a task.
    auto join = rules(message("x", "Please join the call by 3pm on Friday. Zoom: "
                                   "https://us02web.zoom.us/j/123456 (or phone)."));
    ASSERT_EQ(join.size(), 1u);
    EXPECT_EQ(join[0].kind, DetectedKind::task);

    auto link = rules(message("x", "Sync on Friday at 10:00 (https://us02web.zoom.us/j/123456)."));
    ASSERT_EQ(link.size(), 1u);
    // The closing bracket and the full stop belong to the sentence, not to the link.
    EXPECT_EQ(link[0].videoLink, "https://us02web.zoom.us/j/123456");
}

TEST(TextRules, GatesForPromotionsBulkAndReceipts)
{
    // Holds one flight, one request and one meeting, so the item count shows which rules took
    // part: three without a gate, one when tasks and meetings are shut out.
    const std::string body = "Flight LH 400 Frankfurt \u2192 Oslo 8 June 22:10 23:55\n"
                             "Could you send the deck by Friday?\n"
                             "Can we have a call tomorrow at 3pm?";
    auto promotional = message("Offers", body);
    promotional.classification = DetectionClassification{"promotions"};
    auto items = rules(promotional);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].kind, DetectedKind::flight);
    // A promotional mail's trip, hotel booking and parcel are the user's own; only its tasks,
    // bills and meetings are left out.
    auto booked =
        message("Invoice INV-7", body + "\nHotel check-in: 5 May\nCheck-out: 8 May\n"
                                        "Your parcel is out for delivery. Tracking number: "
                                        "AB12345678CD\nPayment due by 30 June: 5 EUR");
    booked.classification = DetectionClassification{"promotions"};
    std::vector<DetectedKind> kinds;
    for (const auto& item : rules(booked))
        kinds.push_back(item.kind);
    // Comparing the whole vector fixes the order as well as the set. The request, the call and the
    // bill are absent although the mail contains the text for each.
    EXPECT_EQ(kinds,
              (std::vector{DetectedKind::flight, DetectedKind::stay, DetectedKind::delivery}));

    auto bulk = message("News", body);
    bulk.isBulk = true;
    EXPECT_EQ(rules(bulk).size(), 1u);

    // Both sentences are worded as in `body`, so it is the receipt's subject that silences them.
    auto receipt = rules(message("Thanks for your order", "Could you send the deck by Friday?\n"
                                                          "Can we have a call tomorrow at 3pm?"));
    EXPECT_TRUE(receipt.empty());

    auto normal = rules(message("Plans", body));
    // The counterpart to the gated mails: the same body under an ordinary subject gives all three,
    // in this order.
    ASSERT_EQ(normal.size(), 3u);
    EXPECT_EQ(normal[1].kind, DetectedKind::task);
    EXPECT_EQ(normal[2].kind, DetectedKind::meeting);
}
