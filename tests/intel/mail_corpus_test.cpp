/*
 * Feeds sample mails to detect_items_in_message and compares what comes back with hand-written
 * expectations. The first test walks a table in which one row holds a mail, the zone of its reader
 * and the items it should give, checked on kind, title, start, end and cancelled state. The second
 * test uses a small lambda that looks only at the start of the first item, to pin down when a zone
 * name reaches back over an earlier time. Both build their mail with the same message time, 09:00
 * in Berlin on 4 March 2026, so weekday names and "tomorrow" have fixed answers.
 */
#include "detect_support.hpp"
#include "intel/detect/detector.hpp"

#include <gtest/gtest.h>

using namespace wh::intel;
using wh::core::DetectedKind;
using wh::platform::TimeZone;

namespace {

// Turns a wall-clock time in a named zone into the Timestamp that the expectations compare. The
// year is fixed at 2026, and a call without hour and minute means midnight, which is how a stay
// with only dates is written. Daylight saving is part of the result: 3pm in New York on 5 March is
// 20:00 UTC, but 12:40 there on 12 March is 16:40 UTC, because the clocks change on 8 March.
Timestamp at(const char* zone, int mo, int d, int h = 0, int mi = 0)
{
    // The result of the zone lookup is dereferenced without a test, so a zone name has to be one
    // the lookup knows. Use region names such as "America/New_York" here; abbreviations such as ET
    // or MEZ belong in the mail text, where reading them is the detector's job.
    return fixtures::local(*TimeZone::named(zone), 2026, mo, d, h, mi);
}

} // namespace

// Mail as it arrives, read by a user in Berlin on Wednesday 4 March 2026: what lands in the
// calendar, and when. A message that should give nothing lists no item.
TEST(MailCorpus, ItemsAndTimesFromRealisticMail)
{
    // One expected calendar item. The rows fill it by position in nested braces, so the order of
    // the fields is part of the table's format: a field put in the middle would shift the values
    // in the rows, while one added at the end with a default leaves them valid.
    struct Item {
        // A mail that asks for something by a deadline is expected as a task, not a meeting: "send
        // the signed contract by 5pm PT on Friday" gives a task that starts at the deadline and
        // has no end.
        DetectedKind kind;
        // The whole title is compared, so its form matters. A flight number loses its space, "LH
        // 400" becoming "(LH400)"; a train keeps just the digits, "ICE 123" becoming "(123)"; a
        // meeting takes the first word of the sender's name, "Dana Miller" giving "Call with
        // Dana". A flight mail that names no route gives the number alone, as in "Flight AF1234".
        const char* title;
        // Written in the zone the time belongs to, which need not be the reader's. A departure
        // uses the zone of the departure airport, and a time with a zone name in the mail uses
        // that zone's region.
        Timestamp start;
        // Empty when the mail tells no arrival, and for a deadline. A meeting without a stated end
        // is expected to last one hour, so 10:00 gives 11:00, even in the row that speaks of "30
        // minutes from the start of lunch"; a written range such as 16:00-16:45 keeps its own end.
        // A flight's landing is given in the zone of its destination.
        std::optional<Timestamp> end;
        // Left out in rows whose item still stands. As it comes after the end, a row that sets it
        // has to write the end too, with std::nullopt where there is none. A cancelled item is
        // still listed with its usual title and times; an empty list would mean that nothing was
        // detected at all.
        bool cancelled = false;
    };
    // LH 400 leaving at 10:05, landing at 12:40 in New York; and moved to 11:30, landing 14:05.
    const Item on_time_flight{DetectedKind::flight, "Flight to New York (LH400)",
                              at("Europe/Berlin", 3, 12, 10, 5),
                              at("America/New_York", 3, 12, 12, 40)};
    // Has the same title as on_time_flight, so only the times tell the two apart. The rows that
    // expect it carry both the old and the new times, in one with the old line first and in
    // another with the old departure in brackets between the new times: "11:30 (was 10:05) 14:05".
    // A detector that took the first line, or read 10:05 as the landing, would fail on them.
    const Item moved_flight{DetectedKind::flight, "Flight to New York (LH400)",
                            at("Europe/Berlin", 3, 12, 11, 30),
                            at("America/New_York", 3, 12, 14, 5)};
    // One row of the table: a mail, how it was sent and what it should give. Rows are filled by
    // position, and the array takes its length from them, so a new row can be added anywhere
    // without changing a count.
    struct Case {
        // Added to each expectation's message. All rows run through the same few checks, so the
        // source line of a failure does not tell which mail caused it; keep the names distinct.
        const char* name;
        // The detector has to read the subject along with the body. In "a meeting called off in
        // its subject" the body only says that something came up, and in "a cancelled hotel
        // booking" it lists just the hotel and the dates, yet both rows expect a cancelled item.
        const char* subject;
        // Line breaks and quote marks are part of the input. In the reply rows the flight or the
        // request for a call stands in the quoted older mail, marked by "> ", by a line such as
        // "escreveu:" or by a block of header lines, and must give no item; only the new text
        // above it counts.
        const char* body;
        // The sender's display name, which can end up in a title. For meetings it supplies the
        // person, and in the row "a cancelled hotel booking, only in German" it is the one place
        // where the hotel is named, so changing it there would change the expected title.
        const char* from;
        // True in the sale newsletter alone, whose "Order by Friday" reads much like a deadline. A
        // new row for a mass mailing has to set it, since nothing derives it from the text.
        bool bulk;
        // Compared by position, so a row with more than one item has to list them in the order in
        // which the detector returns them. Empty braces mean that the mail must give nothing, as
        // with opening hours, minutes of a past meeting or a trial that runs out.
        std::vector<Item> items;
        // Decides where a time without a zone belongs: "Friday at 10:00" is 10:00 in this zone.
        // The two rows that set New York have times marked MEZ, to show that a written zone wins
        // over the reader's. On 6 March, 10:00 MEZ is 09:00 UTC; taken as New York time it would
        // be 15:00 UTC, six hours late.
        const char* reader = "Europe/Berlin"; // the user's zone
    } cases[] = {
        {"a call in the sender's zone", "Quick sync", "Can we have a call tomorrow at 3pm ET?",
         "Dana Miller", false,
         {{DetectedKind::meeting, "Call with Dana", at("America/New_York", 3, 5, 15),
           at("America/New_York", 3, 5, 16)}}},
        {"a call in the sender's zone, in brackets", "Quick sync",
         "Can we have a call tomorrow at 3pm (ET)?", "Dana Miller", false,
         {{DetectedKind::meeting, "Call with Dana", at("America/New_York", 3, 5, 15),
           at("America/New_York", 3, 5, 16)}}},
        {"a range whose zone follows its end", "Planning",
         "Our review is on Friday 16:00-16:45 UTC, the usual link.", "Dana Miller", false,
         {{DetectedKind::meeting, "Review with Dana", at("UTC", 3, 6, 16),
           at("UTC", 3, 6, 16, 45)}}},
        {"a zone given by its offset", "Interview",
         "Your interview is on 10 March at 10:00 (GMT+5:30).", "Priya Raman", false,
         {{DetectedKind::meeting, "Interview with Priya", at("Asia/Kolkata", 3, 10, 10),
           at("Asia/Kolkata", 3, 10, 11)}}},
        {"a deadline in the sender's zone", "Contract",
         "Could you send the signed contract by 5pm PT on Friday?", "Dana Miller", false,
         {{DetectedKind::task, "Send the signed contract", at("America/Los_Angeles", 3, 6, 17),
           std::nullopt}}},
        {"a meeting without a zone is local", "Termin",
         "Can we have a call on Friday at 10:00?", "Jonas Weber", false,
         {{DetectedKind::meeting, "Call with Jonas", at("Europe/Berlin", 3, 6, 10),
           at("Europe/Berlin", 3, 6, 11)}}},
        {"an order notice with the hours its shop takes calls", "Your order",
         "Your order is being prepared.\n\nQuestions? Call us Monday to Friday 9:00-17:00.",
         "ShopCo", false, {}},
        {"a support ticket with opening hours", "Your ticket 4711",
         "We got your request. Our team is available for a call Mon\u2013Fri, 8am-8pm ET.",
         "Support", false, {}},
        {"a meeting about figures from month to month", "Figures",
         "Our review of month to month figures is on Friday at 10:00.", "Dana Miller", false,
         {{DetectedKind::meeting, "Review with Dana", at("Europe/Berlin", 3, 6, 10),
           at("Europe/Berlin", 3, 6, 11)}}},
        {"a call moved from one weekday to another", "Re: Sync",
         "Could we move our call from Monday to Friday at 4pm?", "Dana Miller", false,
         {{DetectedKind::meeting, "Call with Dana", at("Europe/Berlin", 3, 6, 16),
           at("Europe/Berlin", 3, 6, 17)}}},
        {"a new departure time written beside the old one", "Schedule change",
         "Your flight LH 400 Frankfurt (FRA) \u2192 New York (JFK), 12 Mar, has a new "
         "departure time: 11:30 (previously 10:05).",
         "Lufthansa", false,
         {{DetectedKind::flight, "Flight to New York (LH400)", at("Europe/Berlin", 3, 12, 11, 30),
           std::nullopt}}},
        {"a changed flight line with the old departure in brackets", "Schedule change",
         "Your flight itinerary has changed.\n"
         "LH 400 Frankfurt (FRA) \u2192 New York (JFK) 12 Mar 11:30 (was 10:05) 14:05",
         "Lufthansa", false,
         {moved_flight}},
        {"a meeting moved to a new time beside the old one", "Re: Sync",
         "Our sync is moved to Friday at 4pm (previously 2pm).", "Dana Miller", false,
         {{DetectedKind::meeting, "Sync with Dana", at("Europe/Berlin", 3, 6, 16),
           at("Europe/Berlin", 3, 6, 17)}}},
        {"a German meeting in its zone, read in New York", "Abstimmung",
         "Das Meeting ist am 06.03.2026 um 10:00 Uhr MEZ.", "Jonas Weber", false,
         {{DetectedKind::meeting, "Meeting with Jonas", at("Europe/Berlin", 3, 6, 10),
           at("Europe/Berlin", 3, 6, 11)}},
         "America/New_York"},
        // A zone's winter or summer name stands for its region's clock all year round; a name
        // that two regions with different clocks use keeps its fixed offset.
        {"a summer call in CET", "Sync", "Can we have a call on 10 July at 10:00 CET?",
         "Jonas Weber", false,
         {{DetectedKind::meeting, "Call with Jonas", at("Europe/Berlin", 7, 10, 10),
           at("Europe/Berlin", 7, 10, 11)}}},
        {"a summer call in EST", "Sync", "Can we have a call on 10 July at 10:00 EST?",
         "Dana Miller", false,
         {{DetectedKind::meeting, "Call with Dana", at("America/New_York", 7, 10, 10),
           at("America/New_York", 7, 10, 11)}}},
        {"a winter call in PDT", "Sync", "Can we have a call on Friday at 3pm PDT?", "Dana Miller",
         false,
         {{DetectedKind::meeting, "Call with Dana", at("America/Los_Angeles", 3, 6, 15),
           at("America/Los_Angeles", 3, 6, 16)}}},
        {"a summer call in MST", "Sync", "Can we have a call on 10 July at 10:00 MST?",
         "Dana Miller", false,
         {{DetectedKind::meeting, "Call with Dana", at("America/Phoenix", 7, 10, 10),
           at("America/Phoenix", 7, 10, 11)}}},
        {"a German call at a full hour in summer time", "Abstimmung",
         "Das Meeting ist am 10.07. um 10 Uhr MEZ.", "Jonas Weber", false,
         {{DetectedKind::meeting, "Meeting with Jonas", at("Europe/Berlin", 7, 10, 10),
           at("Europe/Berlin", 7, 10, 11)}},
         "America/New_York"},
        {"a call moved, with the day of its agenda named after it", "Re: Sync",
         "Could we move our call to Friday at 4pm, and the agenda goes out on 5 March?",
         "Dana Miller", false,
         {{DetectedKind::meeting, "Call with Dana", at("Europe/Berlin", 3, 6, 16),
           at("Europe/Berlin", 3, 6, 17)}}},
        {"a trial running out", "Your trial",
         "Your demo account expires on Friday at 23:59. Upgrade to keep your data.",
         "SaaS Team", false, {}},
        {"a call for papers", "CFP",
         "The call for papers closes on 20 March at 23:59 AoE.", "Conference Chairs", false, {}},
        {"the minutes of a meeting", "Minutes",
         "Attached are the minutes of Monday's meeting at 10:00.", "Dana Miller", false, {}},
        {"notes from a call", "Notes",
         "Here are my notes from our call on Tuesday at 3pm.", "Dana Miller", false, {}},
        {"a call that takes some minutes", "Sync",
         "Can we have a call on Friday at 10:00 for 30 minutes from the start of lunch?",
         "Dana Miller", false,
         {{DetectedKind::meeting, "Call with Dana", at("Europe/Berlin", 3, 6, 10),
           at("Europe/Berlin", 3, 6, 11)}}},
        {"a review of a summary", "Review",
         "Can we meet for a review on Friday at 10:00 to go over the summary of the project?",
         "Dana Miller", false,
         {{DetectedKind::meeting, "Review with Dana", at("Europe/Berlin", 3, 6, 10),
           at("Europe/Berlin", 3, 6, 11)}}},
        {"a review deadline", "Reviews",
         "The review deadline is Friday at 17:00.", "Programme Committee", false, {}},
        {"a call about a deadline", "Deadline",
         "Can we have a call on Friday at 10:00 about the deadline?", "Dana Miller", false,
         {{DetectedKind::meeting, "Call with Dana", at("Europe/Berlin", 3, 6, 10),
           at("Europe/Berlin", 3, 6, 11)}}},
        {"a call before an offer runs out", "Offer",
         "Can we have a call on Friday at 10:00 before the offer expires?", "Dana Miller", false,
         {{DetectedKind::meeting, "Call with Dana", at("Europe/Berlin", 3, 6, 10),
           at("Europe/Berlin", 3, 6, 11)}}},
        {"a sale newsletter", "Spring sale: 50% off everything",
         "Sale ends 12/24. Order by Friday to get free shipping!\nPrices from $19.99.",
         "ShopCo", true, {}},
        {"a reply quoting a flight", "Re: Your flight",
         "Thanks, got it!\n\nOn Mon, 2 Mar 2026 at 09:00, Lufthansa <info@lh.com> wrote:\n"
         "> LH 400 Frankfurt (FRA) \u2192 New York (JFK) 12 Mar 10:05 12:40",
         "Anna Berg", false, {}},
        {"a schedule change, old times first", "Schedule change for your trip",
         "Your flight itinerary has changed.\n"
         "Previous: LH 400 Frankfurt (FRA) \u2192 New York (JFK) 12 Mar 10:05 12:40\n"
         "New: LH 400 Frankfurt (FRA) \u2192 New York (JFK) 12 Mar 11:30 14:05",
         "Lufthansa", false,
         {moved_flight}},
        {"a flight told in a sentence", "Your flight to New York",
         "Your flight LH 400 from Frankfurt (FRA) to New York (JFK) on 12 Mar departs at 10:05 "
         "and lands at 12:40.",
         "Lufthansa", false,
         {on_time_flight}},
        {"a flight told after a sentence with the word to", "Your flight",
         "We are pleased to confirm that your flight LH 400 Frankfurt (FRA) \u2192 New York (JFK) "
         "12 Mar 10:05 12:40 is booked.",
         "Lufthansa", false,
         {on_time_flight}},
        {"a flight told with the word to in the sentence before its route", "Your flight",
         "We are pleased to confirm your flight LH 400 from Frankfurt (FRA) to New York (JFK) on "
         "12 Mar, departing at 10:05 and landing at 12:40.",
         "Lufthansa", false,
         {on_time_flight}},
        {"a boarding pass", "Your boarding pass",
         "LH 400 Frankfurt (FRA) \u2192 New York (JFK) 12 Mar Boarding 09:20 Departure 10:05 "
         "Arrival 12:40",
         "Lufthansa", false,
         {on_time_flight}},
        {"a German schedule change", "Flugplan\u00e4nderung",
         "Ihre Flugzeiten haben sich ge\u00e4ndert. Your flight times have changed.\n"
         "Urspr\u00fcnglicher Flug: LH 400 Frankfurt (FRA) \u2192 New York (JFK) 12.03.2026 "
         "10:05 12:40\n"
         "Neuer Flug: LH 400 Frankfurt (FRA) \u2192 New York (JFK) 12.03.2026 11:30 14:05",
         "Lufthansa", false,
         {moved_flight}},
        {"a French schedule change, new times first", "Modification de votre vol",
         "Your flight itinerary has changed.\n"
         "Nouveau vol : AF 1234 Paris (CDG) \u2192 Berlin (BER) 12 Mar 08:15 10:00\n"
         "Vol initial : AF 1234 Paris (CDG) \u2192 Berlin (BER) 12 Mar 07:15 09:00",
         "Air France", false,
         {{DetectedKind::flight, "Flight to Berlin (AF1234)", at("Europe/Paris", 3, 12, 8, 15),
           at("Europe/Berlin", 3, 12, 10)}}},
        {"a German reply quoting a request for a call", "AW: Abstimmung",
         "Passt, danke!\n\n-----Urspr\u00fcngliche Nachricht-----\nVon: Dana Miller\n"
         "Gesendet: Montag, 2. M\u00e4rz 2026 09:00\nAn: Jonas Weber\n\n"
         "Can we have a call on Friday at 3pm?",
         "Jonas Weber", false, {}},
        {"a French reply quoting a request for a call", "RE: Point",
         "D'accord.\n\nDe : Dana Miller\nEnvoy\u00e9 : lundi 2 mars 2026 09:00\n"
         "\u00c0 : Claire\nObjet : Point\n\nCan we have a call on Friday at 3pm?",
         "Claire Martin", false, {}},
        {"a train leaving a station whose name begins like a label", "Your train tickets",
         "Your journey:\nAlte Oper \u2192 Frankfurt Flughafen 12.03.2026 10:05 10:30",
         "Deutsche Bahn", false,
         {{DetectedKind::train, "Train to Frankfurt Flughafen", at("Europe/Berlin", 3, 12, 10, 5),
           at("Europe/Berlin", 3, 12, 10, 30)}}},
        {"a Portuguese reply quoting a request for a call, without quote marks", "Re: Sync",
         "Obrigado!\n\nEm seg., 2 de mar. de 2026 \u00e0s 09:00, Dana Miller "
         "<dana@example.org> escreveu:\nCan we have a call on Friday at 3pm?",
         "Jo\u00e3o Silva", false, {}},
        {"a German hotel booking", "Buchungsbest\u00e4tigung: Hotel Adlon, Berlin",
         "Vielen Dank f\u00fcr Ihre Buchung.\nCheck-in: 12.03.2026 ab 15:00\n"
         "Check-out: 14.03.2026 bis 11:00",
         "Hotel Adlon", false,
         {{DetectedKind::stay, "Stay at Hotel Adlon", at("Europe/Berlin", 3, 12, 15),
           at("Europe/Berlin", 3, 14, 11)}}},
        {"a changed hotel booking", "Your reservation has been modified: Hotel Lumi\u00e8re, Lyon",
         "Your stay has new dates.\nPrevious check-in: 12 March 2026\n"
         "Previous check-out: 14 March 2026\nCheck-in: 19 March 2026\n"
         "Check-out: 21 March 2026",
         "Hotel Lumi\u00e8re", false,
         {{DetectedKind::stay, "Stay at Hotel Lumi\u00e8re", at("Europe/Berlin", 3, 19),
           at("Europe/Berlin", 3, 21)}}},
        {"a hotel booking told in a sentence", "Booking confirmation",
         "Your reservation at Hotel Adlon is confirmed for 2 nights.\n"
         "Check-in: 12.03.2026\nCheck-out: 14.03.2026",
         "Booking Service", false,
         {{DetectedKind::stay, "Stay at Hotel Adlon", at("Europe/Berlin", 3, 12),
           at("Europe/Berlin", 3, 14)}}},
        {"a Spanish hotel booking, day first", "Confirmaci\u00f3n de reserva: Hotel Sol, Madrid",
         "Gracias por su reserva.\nEntrada (check-in): 05/04/2026\n"
         "Salida (check-out): 07/04/2026",
         "Hotel Sol", false,
         {{DetectedKind::stay, "Stay at Hotel Sol", at("Europe/Berlin", 4, 5),
           at("Europe/Berlin", 4, 7)}}},
        // A notice that a trip or meeting is off gives the item as cancelled, so that it leaves
        // the calendar instead of showing something that will not happen.
        {"a cancelled flight", "Flight cancellation",
         "We regret to inform you that your flight has been cancelled.\n"
         "LH 400 Frankfurt (FRA) \u2192 New York (JFK) 12 Mar 10:05 12:40",
         "Lufthansa", false,
         {{DetectedKind::flight, "Flight to New York (LH400)", at("Europe/Berlin", 3, 12, 10, 5),
           at("America/New_York", 3, 12, 12, 40), true}}},
        {"a cancelled flight, in German", "Annullierung",
         "Ihr Flug wurde annulliert.\n"
         "LH 400 Frankfurt (FRA) \u2192 New York (JFK) 12.03.2026 10:05 12:40\nTerminal 1",
         "Lufthansa", false,
         {{DetectedKind::flight, "Flight to New York (LH400)", at("Europe/Berlin", 3, 12, 10, 5),
           at("America/New_York", 3, 12, 12, 40), true}}},
        {"a cancelled flight, in French", "Information voyage",
         "Votre vol a \u00e9t\u00e9 annul\u00e9.\n"
         "AF 1234 Paris (CDG) \u2192 Berlin (BER) 12/03/2026 08:15 10:00\nTerminal 2E",
         "Air France", false,
         {{DetectedKind::flight, "Flight to Berlin (AF1234)", at("Europe/Paris", 3, 12, 8, 15),
           at("Europe/Berlin", 3, 12, 10), true}}},
        {"a cancelled flight, in Spanish", "Informaci\u00f3n de su viaje",
         "Su vuelo ha sido cancelado.\n"
         "IB 3170 Madrid (MAD) \u2192 Berlin (BER) 12/03/2026 08:15 11:10\nTerminal 4",
         "Iberia", false,
         {{DetectedKind::flight, "Flight to Berlin (IB3170)", at("Europe/Madrid", 3, 12, 8, 15),
           at("Europe/Berlin", 3, 12, 11, 10), true}}},
        {"a cancelled flight, in Portuguese", "Informa\u00e7\u00e3o de viagem",
         "Seu voo foi cancelado.\nTP 540 Lisboa (LIS) \u2192 Berlin (BER) 12/03/2026 08:15 12:55\n"
         "Terminal 1",
         "TAP", false,
         {{DetectedKind::flight, "Flight to Berlin (TP540)", at("Europe/Lisbon", 3, 12, 8, 15),
           at("Europe/Berlin", 3, 12, 12, 55), true}}},
        {"a cancelled flight and the one it is replaced by", "Your flight was cancelled",
         "Your flight LH 400 on 12 Mar has been cancelled. We have rebooked you:\n"
         "LH 402 Frankfurt (FRA) \u2192 New York (JFK) 13 Mar 10:05 12:40",
         "Lufthansa", false,
         {{DetectedKind::flight, "Flight to New York (LH402)", at("Europe/Berlin", 3, 13, 10, 5),
           at("America/New_York", 3, 13, 12, 40)}}},
        {"a flight with a promise for cancelled flights", "Your flight to New York",
         "LH 400 Frankfurt (FRA) \u2192 New York (JFK) 12 Mar 10:05 12:40\n"
         "If your flight is cancelled, we will rebook you at no cost.",
         "Lufthansa", false,
         {on_time_flight}},
        {"a cancelled hotel booking", "Your booking has been cancelled",
         "Hotel Adlon, Berlin\nCheck-in: 12.03.2026\nCheck-out: 14.03.2026", "Hotel Adlon",
         false,
         {{DetectedKind::stay, "Stay at Hotel Adlon", at("Europe/Berlin", 3, 12),
           at("Europe/Berlin", 3, 14), true}}},
        {"a cancelled meeting", "Sync",
         "The meeting on Friday at 10:00 is cancelled.", "Dana Miller", false,
         {{DetectedKind::meeting, "Meeting with Dana", at("Europe/Berlin", 3, 6, 10),
           at("Europe/Berlin", 3, 6, 11), true}}},
        {"a cancelled meeting, in German", "Abstimmung",
         "Das Meeting am 06.03.2026 um 10:00 Uhr ist abgesagt.", "Jonas Weber", false,
         {{DetectedKind::meeting, "Meeting with Jonas", at("Europe/Berlin", 3, 6, 10),
           at("Europe/Berlin", 3, 6, 11), true}}},
        {"a meeting the sender has to cancel", "Friday",
         "Unfortunately I have to cancel our meeting on Friday at 10:00.", "Dana Miller", false,
         {{DetectedKind::meeting, "Meeting with Dana", at("Europe/Berlin", 3, 6, 10),
           at("Europe/Berlin", 3, 6, 11), true}}},
        {"a meeting called off in its subject", "Call cancelled",
         "Sorry, something came up for our call on Friday at 10:00.", "Dana Miller", false,
         {{DetectedKind::meeting, "Call with Dana", at("Europe/Berlin", 3, 6, 10),
           at("Europe/Berlin", 3, 6, 11), true}}},
        {"a cancelled train", "Your train",
         "Your train has been cancelled.\n"
         "ICE 123 Frankfurt Hbf \u2192 Berlin Hbf 12.03.2026 10:05 14:30",
         "Deutsche Bahn", false,
         {{DetectedKind::train, "Train to Berlin Hbf (123)", at("Europe/Berlin", 3, 12, 10, 5),
           at("Europe/Berlin", 3, 12, 14, 30), true}}},
        // Words about cancelling that do not say the item is off.
        {"a call called off for another day", "Re: Sync",
         "Our call on Monday is cancelled. Can we have a call on Friday at 10:00 instead?",
         "Dana Miller", false,
         {{DetectedKind::meeting, "Call with Dana", at("Europe/Berlin", 3, 6, 10),
           at("Europe/Berlin", 3, 6, 11)}}},
        {"a new hotel booking after a cancelled one", "Booking confirmation: Hotel Adlon",
         "Your previous booking has been cancelled as requested. Your new booking:\n"
         "Check-in: 12.03.2026\nCheck-out: 14.03.2026",
         "Hotel Adlon", false,
         {{DetectedKind::stay, "Stay at Hotel Adlon", at("Europe/Berlin", 3, 12),
           at("Europe/Berlin", 3, 14)}}},
        {"a hotel booking with free cancellation", "Booking confirmation: Hotel Adlon, Berlin",
         "Thank you for your booking.\nCheck-in: 12.03.2026\nCheck-out: 14.03.2026\n"
         "Free cancellation until 10 March. If you need to cancel, call us.",
         "Hotel Adlon", false,
         {{DetectedKind::stay, "Stay at Hotel Adlon", at("Europe/Berlin", 3, 12),
           at("Europe/Berlin", 3, 14)}}},
        {"a German hotel booking with free cancellation", "Buchungsbest\u00e4tigung: Hotel Adlon",
         "Vielen Dank f\u00fcr Ihre Buchung.\nCheck-in: 12.03.2026\nCheck-out: 14.03.2026\n"
         "Kostenlose Stornierung bis 10.03.2026. Falls Ihre Buchung storniert werden muss, "
         "rufen Sie uns an. F\u00fcr Ihre Buchung entf\u00e4llt die Servicegeb\u00fchr.",
         "Hotel Adlon", false,
         {{DetectedKind::stay, "Stay at Hotel Adlon", at("Europe/Berlin", 3, 12),
           at("Europe/Berlin", 3, 14)}}},
        {"a French hotel booking with free cancellation", "R\u00e9servation : Hotel Adlon",
         "Merci pour votre r\u00e9servation.\nCheck-in: 12.03.2026\nCheck-out: 14.03.2026\n"
         "Annulation gratuite jusqu'au 10/03/2026. Si votre r\u00e9servation est annul\u00e9e, "
         "vous serez rembours\u00e9.",
         "Hotel Adlon", false,
         {{DetectedKind::stay, "Stay at Hotel Adlon", at("Europe/Berlin", 3, 12),
           at("Europe/Berlin", 3, 14)}}},
        {"a Spanish hotel booking with free cancellation", "Reserva: Hotel Sol, Madrid",
         "Gracias por su reserva.\nEntrada (check-in): 05/04/2026\n"
         "Salida (check-out): 07/04/2026\nCancelaci\u00f3n gratuita hasta el 01/04/2026. "
         "Su reserva no ha sido cancelada.",
         "Hotel Sol", false,
         {{DetectedKind::stay, "Stay at Hotel Sol", at("Europe/Berlin", 4, 5),
           at("Europe/Berlin", 4, 7)}}},
        {"a Portuguese hotel booking with free cancellation", "Reserva: Hotel Sol, Lisboa",
         "Obrigado pela sua reserva.\nCheck-in: 05/04/2026\nCheck-out: 07/04/2026\n"
         "Cancelamento gr\u00e1tis at\u00e9 01/04/2026. Caso a reserva seja cancelada, "
         "devolvemos o valor.",
         "Hotel Sol", false,
         {{DetectedKind::stay, "Stay at Hotel Sol", at("Europe/Berlin", 4, 5),
           at("Europe/Berlin", 4, 7)}}},
        {"a hotel booking with the hotel's rule on unpaid bookings", "Booking confirmation",
         "Your booking at Hotel Adlon.\nCheck-in: 12.03.2026\nCheck-out: 14.03.2026\n"
         "We cancel unpaid bookings after 24 hours, and we will cancel no-shows.",
         "Hotel Adlon", false,
         {{DetectedKind::stay, "Stay at Hotel Adlon", at("Europe/Berlin", 3, 12),
           at("Europe/Berlin", 3, 14)}}},
        {"a hotel booking without the parking it had", "Booking confirmation: Hotel Adlon",
         "Your parking space was cancelled as asked; your stay is confirmed.\n"
         "Check-in: 12.03.2026\nCheck-out: 14.03.2026",
         "Hotel Adlon", false,
         {{DetectedKind::stay, "Stay at Hotel Adlon", at("Europe/Berlin", 3, 12),
           at("Europe/Berlin", 3, 14)}}},
        {"a call from a sender who can cancel anytime", "Sync",
         "Can we have a call on Friday at 10:00? My new plan lets me cancel anytime.",
         "Dana Miller", false,
         {{DetectedKind::meeting, "Call with Dana", at("Europe/Berlin", 3, 6, 10),
           at("Europe/Berlin", 3, 6, 11)}}},
        // Notices written only in German, French, Spanish or Portuguese: their own words for
        // the flight, train, stay or meeting, their own months and weekdays.
        {"a cancelled flight, only in German", "Annullierung Ihres Fluges",
         "Ihr Flug LH 400 von Frankfurt (FRA) nach New York (JFK) am Donnerstag, "
         "12. M\u00e4rz 2026 um 10:05 Uhr wurde annulliert.",
         "Lufthansa", false,
         {{DetectedKind::flight, "Flight to New York (LH400)", at("Europe/Berlin", 3, 12, 10, 5),
           std::nullopt, true}}},
        {"a cancelled train, only in German", "Ihre Reise",
         "Ihr Zug ICE 123 von Frankfurt Hbf nach Berlin Hbf am 12. M\u00e4rz um 10:05 Uhr "
         "f\u00e4llt aus.",
         "Deutsche Bahn", false,
         {{DetectedKind::train, "Train to Berlin Hbf (123)", at("Europe/Berlin", 3, 12, 10, 5),
           std::nullopt, true}}},
        {"a cancelled hotel booking, only in German", "Stornierung",
         "Ihre Buchung wurde storniert.\nAnreise: Donnerstag, 12. M\u00e4rz 2026\n"
         "Abreise: Samstag, 14. M\u00e4rz 2026",
         "Hotel Adlon", false,
         {{DetectedKind::stay, "Stay at Hotel Adlon", at("Europe/Berlin", 3, 12),
           at("Europe/Berlin", 3, 14), true}}},
        {"a German hotel booking that holds", "Ihre Buchung",
         "Vielen Dank f\u00fcr Ihre Buchung.\nAnreise: 12.03.2026\nAbreise: 14.03.2026\n"
         "Kostenlose Stornierung bis 10.03.2026.",
         "Hotel Adlon", false,
         {{DetectedKind::stay, "Stay at Hotel Adlon", at("Europe/Berlin", 3, 12),
           at("Europe/Berlin", 3, 14)}}},
        {"a cancelled appointment, only in German", "Unser Termin",
         "Unser Termin am Freitag, 6. M\u00e4rz um 10:00 Uhr f\u00e4llt leider aus.",
         "Jonas Weber", false,
         {{DetectedKind::meeting, "Termin with Jonas", at("Europe/Berlin", 3, 6, 10),
           at("Europe/Berlin", 3, 6, 11), true}}},
        {"a cancelled flight, only in French", "Information",
         "Votre vol AF 1234 du jeudi 12 mars 2026 \u00e0 08:15 a \u00e9t\u00e9 annul\u00e9.",
         "Air France", false,
         {{DetectedKind::flight, "Flight AF1234", at("Europe/Berlin", 3, 12, 8, 15),
           std::nullopt, true}}},
        {"a cancelled flight, only in Spanish", "Informaci\u00f3n",
         "Su vuelo IB 3170 del jueves, 12 de marzo de 2026 a las 08:15 ha sido cancelado.",
         "Iberia", false,
         {{DetectedKind::flight, "Flight IB3170", at("Europe/Berlin", 3, 12, 8, 15),
           std::nullopt, true}}},
        {"a cancelled flight, only in Portuguese", "Informa\u00e7\u00e3o",
         "O seu voo TP 540 de quinta-feira, 12 de mar\u00e7o de 2026 \u00e0s 08:15 foi "
         "cancelado.",
         "TAP", false,
         {{DetectedKind::flight, "Flight TP540", at("Europe/Berlin", 3, 12, 8, 15),
           std::nullopt, true}}},
        // Their false friends.
        {"an outing, not a flight", "Vereinsausflug",
         "Unser Ausflug startet am Samstag, 7. M\u00e4rz um 10:00 Uhr am Parkplatz P2, "
         "Bus AB 12.",
         "Verein", false, {}},
        {"a Dutch delivery slot", "Uw bestelling",
         "Bedankt voor uw bestelling AB 1234. Levering op 12/03/2026 tussen 10:00 en 12:00.",
         "Winkel", false, {}},
        {"an appointment that took place", "Danke",
         "Danke f\u00fcr den Termin gestern um 10:00.", "Jonas Weber", false, {}},
        {"a greeting and a morning hour", "Hallo",
         "Guten Morgen! Ich bin ab 10:00 im B\u00fcro, Termin-Anfragen bitte per Mail.",
         "Jonas Weber", false, {}},
    };
    // Rows do not depend on each other: each one builds its own message, and a failed check does
    // not end the test, so a single run shows all the rows that a change to the detector breaks.
    for (const auto& c : cases) {
        // The message time is the anchor for relative days: from Wednesday 4 March, "tomorrow" is
        // the 5th and "Friday" the 6th. It stays a Berlin time for the New York readers too; there
        // it is 03:00 on the same day, so the weekday does not shift. Changing it would move the
        // expected dates of every row that names a day this way.
        auto m = fixtures::message(c.subject, c.body, c.from, at("Europe/Berlin", 3, 4, 9));
        // The flag is set on the finished message and has to be in place before the detector runs,
        // which is why the message is not const.
        m.isBulk = c.bulk;
        // The reader's zone goes in as its own argument, apart from the message. The list is kept
        // by value, so it outlives the result object it is taken from.
        const auto items = detect_items_in_message(m, *TimeZone::named(c.reader)).items;
        // Catches missed and surplus items alike, such as an old flight reported next to the new
        // one. For a row with an empty list this is the whole test.
        EXPECT_EQ(items.size(), c.items.size()) << c.name;
        // EXPECT_EQ reports a mismatch but carries on, so the row has to be left here. Otherwise a
        // detector that found two items where one is listed would make the loop below read
        // c.items[1], past the end of the list.
        if (items.size() != c.items.size())
            continue;
        // Both lists have the same length at this point, so one index serves both. When both are
        // empty the loop does nothing.
        for (std::size_t i = 0; i < items.size(); ++i) {
            // The values are checked one by one and not as a whole, so a failure names the part
            // that is wrong, and the remaining parts of the same item are still compared.
            EXPECT_EQ(items[i].kind, c.items[i].kind) << c.name;
            EXPECT_EQ(items[i].title, c.items[i].title) << c.name;
            // This is where a zone name read as a fixed offset shows up. "10 July at 10:00 CET" is
            // expected at 10:00 on Berlin's summer clock, 08:00 UTC, while a fixed CET would give
            // 09:00 UTC. Likewise "Friday at 3pm PDT" is 15:00 on the Los Angeles winter clock,
            // 23:00 UTC and not 22:00.
            EXPECT_EQ(items[i].start, c.items[i].start) << c.name;
            // An empty optional equals only another empty one, so a row with std::nullopt also
            // fails if the detector makes up an end. In "a new departure time written beside the
            // old one" this keeps the previous 10:05 from passing as a landing time.
            EXPECT_EQ(items[i].end, c.items[i].end) << c.name;
            // Checked both ways. Rows with "Free cancellation until 10 March" or "If your flight
            // is cancelled" fail if the mere word marks the item as off, and the rows with real
            // notices fail if the mark is missing.
            EXPECT_EQ(items[i].isCancelled, c.items[i].cancelled) << c.name;
        }
    }
}

// A zone written after the second of two times places the first too only when the two make a
// range.
TEST(MailCorpus, ZoneOfARangeEnd)
{
    // The reader's zone for both mails below, and the zone that a time falls back to when no zone
    // name applies to it. The lambda captures it by reference, which holds as both live to the end
    // of the test.
    const auto berlin = *TimeZone::named("Europe/Berlin");
    // Gives the start of the first item found for a mail with this body; subject, sender and
    // message time stay the same, so the wording alone makes the difference. With no item it
    // returns an empty optional, which fails the comparison instead of reading the front of an
    // empty list. Neither the number of items nor their ends are checked here.
    auto start_of = [&](const char* body) {
        auto m = fixtures::message("Sync", body, "Dana Miller", at("Europe/Berlin", 3, 4, 9));
        const auto items = detect_items_in_message(m, berlin).items;
        return items.empty() ? std::optional<Timestamp>() : items.front().start;
    };
    // "from 3pm to 4pm" is a range, so ET covers both ends and the start is 15:00 in New York,
    // 20:00 UTC. Were the zone tied to the 4pm only, the start would fall back to Berlin, 14:00
    // UTC, six hours too early.
    EXPECT_EQ(start_of("Can we have a call on Friday from 3pm to 4pm ET?"),
              at("America/New_York", 3, 6, 15));
    // Here the two times are alternatives, so UTC belongs to 17:00 alone and the first time stays
    // with the reader: 10:00 in Berlin is 09:00 UTC. Carrying the zone back as in a range would
    // give 10:00 UTC, an hour too late.
    EXPECT_EQ(start_of("Can we have a call on Friday at 10:00, or else at 17:00 UTC?"),
              at("Europe/Berlin", 3, 6, 10));
}
