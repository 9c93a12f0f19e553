// Detection speed: the rule-based detector over 10,000 generated messages (bookings, parcels,
// bills, requests, meetings, newsletters and plain conversation with quoted history, HTML
// bodies from 1 KB to 2 MB, some with JSON-LD), cold and warm, against a baseline that only
// derives each message's detection text; then hostile bodies, hostile senders scored for
// phishing, and hostile mail screened for assistants, at two sizes each, so that the ratio
// shows whether the cost grows linearly; last, hostile bodies prepared for storing (sign-in
// code and magic link).
//
//   build/bench/detect_bench [messages]

#include "common/bench_store.hpp"
#include "common/synthetic_mailbox.hpp"
#include "core/signin.hpp"
#include "core/text.hpp"
#include "intel/assistants/screening.hpp"
#include "intel/detect/dates.hpp"
#include "intel/detect/detector.hpp"
#include "intel/detect/pass.hpp"
#include "intel/detect/phishing.hpp"
#include "store/detections.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

using namespace wh;
using Clock = std::chrono::steady_clock;

namespace {

struct Stats {
    double total_s = 0;
    double median_us = 0;
    double p95_us = 0;
};

// Times each message on its own and the whole loop around them. The list must not be empty,
// because the median and the percentile are read from it by index.
Stats measure(const std::vector<intel::DetectionMessage>& messages,
              const std::function<void(const intel::DetectionMessage&)>& run)
{
    std::vector<double> each;
    // Reserved up front, so that growing the list does not fall into the measured total.
    each.reserve(messages.size());
    auto begin = Clock::now();
    for (const auto& m : messages) {
        auto t0 = Clock::now();
        run(m);
        each.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    Stats s;
    // Taken before the sort, so sorting is not counted. The total does include the clock reads and
    // the push_back of each round, so it is slightly more than the sum of the single times.
    s.total_s = std::chrono::duration<double>(Clock::now() - begin).count();
    std::sort(each.begin(), each.end());
    s.median_us = each[each.size() / 2];
    // Integer arithmetic: 10,000 messages give index 9,500. The index stays below the size for any
    // list that is not empty.
    s.p95_us = each[each.size() * 95 / 100];
    return s;
}

// `size` is a lower bound. Paragraphs are added until it is reached, so the result runs over by up
// to one paragraph and the closing tags. The filler draws from the engine behind `words`, so a
// change of size also changes the messages generated afterwards.
std::string html_of(const std::string& text, std::size_t size, bool with_json_ld,
                    bench::Vocabulary& words)
{
    std::string html = "<!doctype html><html><head><meta charset=\"utf-8\"><style>p{margin:0}"
                       "</style>";
    if (with_json_ld)
        html +=
            R"(<script type="application/ld+json">{"@context":"https://schema.org",)"
            R"("@type":"FlightReservation","reservationNumber":"QX7K2P","reservationFor":)"
            R"({"flightNumber":"117","airline":{"iataCode":"BA","name":"British Airways"},)"
            R"("departureTime":"2026-03-29T09:40:00+01:00","arrivalTime":"2026-03-29T12:35:00-04:00",)"
            R"("departureAirport":{"iataCode":"LHR","name":"London Heathrow"},)"
            R"("arrivalAirport":{"iataCode":"JFK","name":"New York JFK"}}}</script>)";
    html += "</head><body><table><tr><td><p>" + text + "</p>";
    while (html.size() < size)
        html += "<p style=\"color:#333\">" + words.phrase(30) + " <a href=\"https://ex.org/" +
                words.phrase(1) + "\">" + words.phrase(2) + "</a></p>\n";
    html += "</td></tr></table></body></html>";
    return html;
}

// Gives the same messages for the same count, because the seed is fixed and `words` draws from the
// same engine as the distributions below. The zone only decides which instant the base date stands
// for.
std::vector<intel::DetectionMessage> generate(std::size_t count, const platform::TimeZone& zone)
{
    std::mt19937_64 random(44);
    bench::Vocabulary words(random);
    const std::vector<std::string> kinds = {
        "Booking reference: QX7K2P\nBA 117 London (LHR) \u2192 New York (JFK) 29 March 09:40 "
        "\u2013 12:35\nBaggage: 1 bag",
        "Eurostar 9014 London St Pancras \u2192 Paris Nord 30 March 07:01 10:20\nCoach 5",
        "Thank you for your reservation at \"Hotel Lumi\u00e8re\".\nCheck-in: 29 March from "
        "15:00\nCheck-out: 31 March until 11:00",
        "Your order \"Trail shoes\" has shipped with DHL.\nTracking number: JD014600006281230\n"
        "It will arrive on Monday.",
        "Your invoice INV-2041 is attached. Payment due by 30 March: \u20ac42.10.",
        "Could you send the final figures by Monday at 9am? Thanks.",
        "Can we have a call on Monday at 10:00-10:45? https://meet.google.com/abc-defg-hij",
    };
    // `pick` serves two separate draws: which lead text a message gets (7 of the 20 values name a
    // kind, so about 35 percent) and whether its body may be large (1 value of 20).
    std::uniform_int_distribution<int> pick(0, 19), para(1, 8);
    std::uniform_real_distribution<double> size_exp(10.0, 21.0); // 1 KB .. 2 MB
    std::vector<intel::DetectionMessage> out;
    // Message dates reach back from here by at most 4,999 minutes, about three and a half days.
    // The dates written out in the lead texts, 29 to 31 March, therefore lie ahead of each
    // message.
    const auto base = *intel::timestamp_from_ms(*zone.to_instant({2026, 3, 27, 9, 0, 0, 0}));
    for (std::size_t i = 0; i < count; ++i) {
        intel::DetectionMessage m;
        m.accountId = "acc";
        m.messageKey = fmt::format("<{}@bench>", i);
        // Three consecutive messages share a thread: 0, 1 and 2 are in t0, and 3 starts t1.
        m.threadId = fmt::format("t{}", i / 3);
        m.fromName = words.phrase(1) + " " + words.phrase(1);
        m.fromAddress = "someone@example.org";
        m.date = base - std::chrono::minutes(static_cast<int>(i % 5000));
        int k = pick(random);
        // A value of 7 or more is past the end of `kinds` and gives plain conversation. The
        // subject below tests the same k, so subject and lead agree on whether there is something
        // to find.
        std::string lead = k < static_cast<int>(kinds.size()) ? kinds[static_cast<std::size_t>(k)]
                                                              : words.phrase(12) + ".";
        m.subject = k < static_cast<int>(kinds.size()) ? "Your booking: " + words.phrase(2)
                                                       : "Re: " + words.phrase(4);
        m.paragraphs.push_back("Hello,");
        m.paragraphs.push_back(lead);
        // One to eight filler paragraphs, each ending with a weekday, so that even plain
        // conversation has date words for the detector to weigh.
        for (int p = para(random); p > 0; --p)
            m.paragraphs.push_back(words.phrase(25) + ". " + words.phrase(15) + " on Friday.");
        m.paragraphs.push_back("On Tue, 3 Mar 2026 someone wrote:");
        m.paragraphs.push_back("> " + words.phrase(40));
        m.paragraphs.push_back("Unsubscribe from these mails\n\u00a9 2026 All rights reserved");
        // Drawing the exponent evenly makes each doubling of size equally likely. About 61 percent
        // of the draws exceed 20,000 bytes (2 to the power 14.3), and the cap below cuts these
        // down in 19 of 20 messages.
        auto size = static_cast<std::size_t>(std::pow(2.0, size_exp(random)));
        // Large bodies are rare in real mail: most stay under 20 KB.
        if (pick(random) != 0)
            size = std::min<std::size_t>(size, 20'000);
        const bool json_ld = i % 10 == 0;
        m.bodyHTML = html_of(lead, size, json_ld, words);
        // Every other message passed all three checks; the rest carry no authentication result at
        // all, which is different from a failed one.
        if (i % 2 == 0) {
            mime::AuthenticationResult auth;
            auth.dkim = auth.dmarc = auth.spf = true;
            m.authentication = auth;
        }
        m.isBulk = i % 7 == 0;
        out.push_back(std::move(m));
    }
    return out;
}

double seconds(const std::function<void()>& run)
{
    auto t0 = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs the detector once on an input of size n and once on 2n. The item count covers both runs,
// and printing it keeps the calls from being optimised away.
void hostile(const char* name, const std::function<intel::DetectionMessage(std::size_t)>& make,
             std::size_t n, const platform::TimeZone& zone)
{
    // Both inputs are built before the clock starts, so the cost of making them does not blur the
    // ratio. Times of 10 ms and 20 ms print 2.00; 10 ms and 40 ms print 4.00, the mark of
    // quadratic cost.
    auto small = make(n), large = make(2 * n);
    std::size_t found = 0;
    double a = seconds([&] { found += intel::detect_items_in_message(small, zone).items.size(); });
    double b = seconds([&] { found += intel::detect_items_in_message(large, zone).items.size(); });
    fmt::print("  {:<34} n={:<9} {:>9.2f} ms   2n {:>9.2f} ms   ratio {:.2f}   items {}\n", name, n,
               a * 1000, b * 1000, a > 0 ? b / a : 0.0, found);
}

// Screening for assistants, timed like `hostile`.
void hostile_screen(const char* name, const std::function<intel::ScreenInput(std::size_t)>& make,
                    std::size_t n)
{
    auto small = make(n), large = make(2 * n);
    std::size_t withheld = 0;
    double a = seconds([&] { withheld += intel::screen_message(small).withheld(); });
    double b = seconds([&] { withheld += intel::screen_message(large).withheld(); });
    fmt::print("  {:<34} n={:<9} {:>9.2f} ms   2n {:>9.2f} ms   ratio {:.2f}   withheld {}\n", name,
               n, a * 1000, b * 1000, a > 0 ? b / a : 0.0, withheld);
}

// The phishing score, timed like `hostile`.
void hostile_phishing(const char* name,
                      const std::function<store::StoredMessage(std::size_t)>& make,
                      const std::set<std::string>& known, std::size_t n)
{
    auto small = make(n), large = make(2 * n);
    std::size_t reasons = 0;
    double a = seconds(
        [&] { reasons += intel::phishing_reasons_for_message(small, {}, known)->reasons.size(); });
    double b = seconds(
        [&] { reasons += intel::phishing_reasons_for_message(large, {}, known)->reasons.size(); });
    fmt::print("  {:<34} n={:<9} {:>9.2f} ms   2n {:>9.2f} ms   ratio {:.2f}   reasons {}\n", name,
               n, a * 1000, b * 1000, a > 0 ? b / a : 0.0, reasons);
}

// The preparation of a downloaded body for storing, timed like `hostile`.
void hostile_body(const char* name, const std::function<core::FetchedBody(std::size_t)>& make,
                  const std::string& subject, std::size_t n)
{
    auto small = make(n), large = make(2 * n);
    std::size_t found = 0;
    // Counts a body at most once, even if it gives both a code and a link, so the printed number
    // is 0, 1 or 2 for the two sizes together.
    auto prepare = [&](const core::FetchedBody& body) {
        auto prepared = core::prepare_message_body(subject, 0, body);
        found += prepared && (prepared->signInCode || prepared->magicLink) ? 1 : 0;
    };
    double a = seconds([&] { prepare(small); });
    double b = seconds([&] { prepare(large); });
    fmt::print("  {:<34} n={:<9} {:>9.2f} ms   2n {:>9.2f} ms   ratio {:.2f}   found {}\n", name, n,
               a * 1000, b * 1000, a > 0 ? b / a : 0.0, found);
}

} // namespace

// The first start after the detection version changed, on a store of `rows` detected messages
// of which one in fifty gave a flight: the start-up clean-up that marks the others as read by
// the new version, against the same clean-up on every later start (the baseline); then how
// many messages wait to be read again, and what reading them costs at the measured rate,
// against reading every message again.
void version_change(std::size_t rows, double seconds_per_message)
{
    // The process ID keeps two runs at the same time apart, and anything an earlier process with
    // the same ID left behind is removed first.
    const auto folder = std::filesystem::temp_directory_path() /
                        fmt::format("detect_bench_version_{}", static_cast<long>(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    auto store = bench::open_bench_store(folder);
    if (!store)
        return;
    // A fixed time is used both for the stored rows and for the clean-up, so the age of the rows
    // does not depend on the day the benchmark runs.
    const auto now = *intel::timestamp_from_ms(1'780'000'000'000);
    const std::int64_t now_ms = intel::timestamp_ms(now);
    auto filled =
        store->write_transaction([&](platform::Connection& c) -> store::StoreResult<void> {
            for (std::size_t i = 0; i < rows; ++i) {
                const auto key = fmt::format("<m{}@bench>", i);
                // One below the current version, as if the previous version had read the message.
                if (auto r = c.execute("INSERT INTO detection (accountID, messageID, version, "
                                       "needsModel, detectedAt) VALUES ('acct-1', ?, ?, 0, ?)",
                                       key, store::detection_version - 1, now_ms);
                    !r)
                    return std::unexpected(store::StoreError(r.error()));
                // One message in ten gets an item, and one in five of those is a flight. With
                // 100,000 rows that makes 10,000 items: 2,000 flights and 8,000 tasks.
                if (i % 10 != 0)
                    continue;
                const bool flight = i % 50 == 0;
                // The row number at the end keeps the ids distinct, although the flights otherwise
                // share one prefix and the tasks another.
                const auto id = fmt::format("{}|{}", flight ? "flight|LH0" : "task|pay|", i);
                if (auto r =
                        c.execute("INSERT INTO detectedItem (id, kind, startsAt, accountID, "
                                  "messageID, threadID, sourceDate, origin, payload, updatedAt) "
                                  "VALUES (?, ?, ?, 'acct-1', ?, 't', ?, 'rules', '{}', ?)",
                                  id, flight ? "flight" : "task", now_ms, key, now_ms, now_ms);
                    !r)
                    return std::unexpected(store::StoreError(r.error()));
                // Links the item to the message it came from, under the same key as the detection
                // row above.
                if (auto r =
                        c.execute("INSERT INTO detectedItemSource (itemID, accountID, messageID) "
                                  "VALUES (?, 'acct-1', ?)",
                                  id, key);
                    !r)
                    return std::unexpected(store::StoreError(r.error()));
            }
            return {};
        });
    if (!filled) {
        fmt::print("  cannot fill the store: {}\n", filled.error().sentence());
        return;
    }
    // Each round sets the versions back, times the clean-up that meets old rows, then times it
    // again at once on the store it has just cleaned. The order matters: `later` is only a
    // baseline because `first` ran directly before it.
    std::vector<double> first, later;
    for (int round = 0; round < 5; ++round) {
        (void)store->write_transaction([&](platform::Connection& c) -> store::StoreResult<void> {
            // Only the version is set back. Whatever else a clean-up changed stays changed, so
            // rounds after the first do not start from a freshly filled store.
            if (auto r =
                    c.execute("UPDATE detection SET version = ?", store::detection_version - 1);
                !r)
                return std::unexpected(store::StoreError(r.error()));
            return {};
        });
        first.push_back(seconds([&] { (void)intel::prune_detection_data(*store, now); }));
        later.push_back(seconds([&] { (void)intel::prune_detection_data(*store, now); }));
    }
    // Counted after the last round, so it shows the rows that the clean-up itself left below the
    // current version.
    auto waiting = store->read_transaction([&](platform::Connection& c) {
        return store::from_sql(c.query_value<std::int64_t>(
            "SELECT count(*) FROM detection WHERE version < ?", store::detection_version));
    });
    // Sorted so that index 2 is the median and index 4 the maximum. Both indexes depend on there
    // being exactly five rounds and must change with them.
    std::sort(first.begin(), first.end());
    std::sort(later.begin(), later.end());
    fmt::print("  start-up clean-up, {} rows: first start median {:.1f} ms (max {:.1f}), later "
               "starts median {:.1f} ms (max {:.1f})\n",
               rows, first[2] * 1000, first[4] * 1000, later[2] * 1000, later[4] * 1000);
    // A failed count is printed as -1 messages, which a real count cannot be.
    const auto again = waiting ? static_cast<double>(*waiting) : -1.0;
    fmt::print("  read again: {:.0f} messages, about {:.2f} s of detection; every message: "
               "about {:.2f} s\n",
               again, again * seconds_per_message, static_cast<double>(rows) * seconds_per_message);
    // Lets go of the store before its files are deleted.
    store.reset();
    std::filesystem::remove_all(folder);
}

// Runs the speed comparison first, since the version change needs its warm rate, and then the
// hostile cases group by group. The optional argument sets how many messages are generated for the
// speed comparison; the hostile sizes are fixed.
int main(int argc, char** argv)
{
    std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10'000;
    const auto zone = *platform::TimeZone::named("Europe/Berlin");
    auto messages = generate(count, zone);
    std::size_t bytes = 0;
    for (const auto& m : messages)
        bytes += m.bodyHTML->size();
    fmt::print("detect_bench: {} messages, {:.1f} MB of HTML, zone {}\n", messages.size(),
               bytes / 1e6, zone.name());

    // Collects the baseline's line counts and is read by the return statement at the end, so the
    // compiler cannot drop the baseline's work.
    std::size_t sink = 0;
    auto baseline = measure(messages, [&](const intel::DetectionMessage& m) {
        sink += intel::detection_text_of_message(m).lines.size();
    });
    std::size_t items = 0;
    auto detect = [&](const intel::DetectionMessage& m) {
        items += intel::detect_items_in_message(m, zone).items.size();
    };
    auto cold = measure(messages, detect); // first use compiles every pattern
    // Reset between the runs, so the number printed below is that of the warm run alone and not
    // the sum of both.
    items = 0;
    auto warm = measure(messages, detect);
    // The rate comes from the total time, not from the median: 10,000 messages in 4 s are 2,500
    // msg/s, even if a few large bodies took most of it.
    auto line = [&](const char* name, const Stats& s) {
        fmt::print("  {:<28} {:>9.0f} msg/s   median {:>8.1f} us   p95 {:>8.1f} us\n", name,
                   messages.size() / s.total_s, s.median_us, s.p95_us);
    };
    line("baseline (detection text)", baseline);
    line("detect, cold", cold);
    line("detect, warm", warm);
    fmt::print("  items found per run: {}   warm/baseline time: {:.2f}   target: 2000 msg/s\n",
               items, warm.total_s / baseline.total_s);

    fmt::print("detection version change on a big store:\n");
    // Passes the warm average per message in seconds, from which the cost of reading messages
    // again is projected; nothing is detected again there.
    version_change(100'000, warm.total_s / static_cast<double>(messages.size()));

    fmt::print("hostile bodies (each size and its double; a ratio near 2 is linear):\n");
    // A fresh message for each call with a fixed date, so relative words such as "tomorrow" and
    // "next Friday" mean the same day in every run. Each case below adds only what it is about.
    auto base_message = [&] {
        intel::DetectionMessage m;
        m.subject = "x";
        m.date = *intel::timestamp_from_ms(*zone.to_instant({2026, 3, 4, 9, 0, 0, 0}));
        mime::AuthenticationResult auth;
        auth.dkim = true;
        m.authentication = auth;
        return m;
    };
    hostile(
        "deep JSON-LD brackets",
        [&](std::size_t n) {
            // All n brackets open before the first one closes, so the nesting is n deep: 50,000
            // levels, then 100,000. A parser that recursed for each level would need stack in
            // proportion.
            auto m = base_message();
            m.bodyHTML = "<script type=\"application/ld+json\">" + std::string(n, '[') +
                         std::string(n, ']') + "</script>";
            return m;
        },
        50'000, zone);
    hostile(
        "request words without a deadline",
        [&](std::size_t n) {
            auto m = base_message();
            // Each "please call " looks like the start of a request, but the only time stands at
            // the very end. A search that ran from each start to the end would take quadratic
            // time.
            std::string text;
            for (std::size_t i = 0; i < n; ++i)
                text += "please call ";
            m.paragraphs = {text + "tomorrow at 3pm"};
            return m;
        },
        20'000, zone);
    hostile(
        "long number in a bill",
        [&](std::size_t n) {
            auto m = base_message();
            m.subject = "Your invoice";
            // A single run of 50,000 digits after a due date. A pattern that tried again from
            // every digit and read the rest of the run each time would show a ratio near 4.
            m.paragraphs = {"Payment due by 30 March " + std::string(n, '7')};
            return m;
        },
        50'000, zone);
    hostile(
        "white space runs",
        [&](std::size_t n) {
            auto m = base_message();
            // Two runs of n characters each, one of spaces and one of tabs, so the first size is
            // already over 1 MB. The word before the spaces invites a pattern to cross the run and
            // fail only on the far side.
            m.paragraphs = {"Order" + std::string(n, ' ') + "Order number: 1234567 shipped " +
                            std::string(n, '\t') + "flight due"};
            return m;
        },
        512 * 1024, zone);
    hostile(
        "unclosed tags",
        [&](std::size_t n) {
            auto m = base_message();
            std::string html;
            // Each opening tag lacks its end tag, so looking for the end from every one of them
            // would read to the end of the body each time. At 36 bytes a piece the first size is
            // 720,000 bytes.
            for (std::size_t i = 0; i < n; ++i)
                html += "<script type='application/ld+json'>{";
            m.bodyHTML = html;
            return m;
        },
        20'000, zone);
    hostile(
        "route words after 'de' on one line",
        [&](std::size_t n) {
            auto m = base_message();
            m.subject = "Votre vol";
            // The line starts as a real flight would, and then each repetition adds another "de"
            // and another "a" from which a route could be read, with no line break to stop the
            // search.
            std::string line = "Vol AF 1234 12.03. 10h05 de Paris";
            for (std::size_t i = 0; i < n; ++i)
                line += " a Lyon de Nice";
            m.paragraphs = {line};
            return m;
        },
        20'000, zone);
    hostile(
        "dates in one text",
        [&](std::size_t n) {
            auto m = base_message();
            // Each repetition holds three dates in different forms (a named month, a numeric date
            // and a weekday), so 5,000 repetitions give 15,000 dates and the double gives 30,000.
            std::string text = "Please review by ";
            for (std::size_t i = 0; i < n; ++i)
                text += "Order date: 5 March, 6/3, next Friday ";
            m.paragraphs = {text};
            return m;
        },
        5'000, zone);

    fmt::print("hostile senders scored for phishing (each size and its double):\n");
    // Everything but the address is the same in each case, so differences in time come from the
    // sender's domain.
    auto from = [](std::string address) {
        store::StoredMessage m;
        m.id = "f#1";
        m.fromName = "Billing";
        m.fromAddress = std::move(address);
        m.subject = "Hello";
        m.bodyText = "Hello.";
        return m;
    };
    // A thousand correspondents, each at a domain of its own, so that comparing a sender with the
    // known domains cannot be shortened by merging equal ones.
    std::set<std::string> recipients;
    for (int i = 0; i < 1000; ++i)
        recipients.insert(fmt::format("p{}@partner{}.example", i, i));
    hostile_phishing(
        "letters read alike in a long domain",
        [&](std::size_t n) {
            // "rn" looks like "m" in many typefaces. Each repetition is one such pair, so 50,000
            // of them make a name of 100,000 letters that can be folded at every second place.
            std::string domain;
            for (std::size_t i = 0; i < n; ++i)
                domain += "rn";
            return from("a@" + domain + ".example");
        },
        {}, 50'000);
    hostile_phishing(
        "long domain in other letters",
        [&](std::size_t n) {
            // Two Cyrillic letters, the first of which looks like a Latin "a". Each takes two
            // bytes in UTF-8, so n = 50,000 makes 200,000 bytes.
            std::string domain;
            for (std::size_t i = 0; i < n; ++i)
                domain += "\u0430\u0431";
            return from("a@" + domain + ".example");
        },
        {}, 50'000);
    // The only phishing case with known recipients: one very long name is set against a thousand
    // short ones, so any work done per known domain counts a thousand times.
    hostile_phishing(
        "long domain, many known domains",
        [&](std::size_t n) { return from("a@" + std::string(n, 'w') + ".example"); }, recipients,
        50'000);

    fmt::print("hostile mail screened for assistants (each size and its double):\n");
    // The sender's domain matters here: "shop.example" is among the known domains. Cases that need
    // another subject, text or known domain change the returned input afterwards.
    auto screened = [](std::string from, std::string html) {
        intel::ScreenInput input;
        input.from_address = std::move(from);
        input.subject = "Hello";
        input.text = "Hello.";
        input.html = std::move(html);
        input.known_domains = {"northwind.example", "shop.example"};
        return input;
    };
    auto repeated = [](std::string_view piece, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i)
            out += piece;
        return out;
    };
    (void)intel::screen_message(screened("a@shop.example", "")); // compiles the patterns
    // The tags themselves are complete, but no "</a>" follows, so a search for the end of each
    // link would run through the whole rest of the body.
    hostile_screen(
        "anchors that are never closed",
        [&](std::size_t n) { return screened("a@shop.example", repeated("<a href=\"x\">", n)); },
        50'000);
    // Here the tags lack their ">", and the first one comes with the "</a>" at the very end, so
    // finding where a tag ends is what could cost a full scan from each start.
    hostile_screen(
        "anchor tags that never end",
        [&](std::size_t n) {
            return screened("a@shop.example", repeated("<a href=\"x\" ", n) + "</a>");
        },
        50'000);
    hostile_screen(
        "long sender and known domains",
        [&](std::size_t n) {
            // The sender's domain and the added known domain have equal length and differ in one
            // letter after n equal ones. A comparison cannot stop early, and one that filled a
            // table of all letter pairs would grow with the square of n.
            auto input = screened("a@" + std::string(n, 'w') + "b.example", "");
            input.known_domains.insert(std::string(n, 'w') + "c.example");
            return input;
        },
        100'000);
    // Only the text is cut to its first characters; the subject is screened whole, so one
    // line of it holds every number that could be a code.
    hostile_screen(
        "subject of numbers on one line",
        [&](std::size_t n) {
            auto input = screened("a@shop.example", "");
            input.subject = "Sign in " + repeated("ab 1234567 ", n);
            return input;
        },
        10'000);
    hostile_screen(
        "subject of numbers after spaces",
        [&](std::size_t n) {
            // Spaces and numbers take equal room, 8n characters each, so 80,000 and 80,000 at the
            // first size. Looking back from a number for the word before it may have to cross the
            // numbers and then all the spaces.
            auto input = screened("a@shop.example", "");
            input.subject = std::string(8 * n, ' ') + repeated(":1234567", n);
            input.text = "Sign in.";
            return input;
        },
        10'000);

    fmt::print("hostile bodies prepared for storing (each size and its double):\n");
    // HTML of a piece repeated between a start and an end.
    struct RepeatedHtml {
        const char* name;
        // The body is `start`, then n times `piece`, then `end`. In the last case below this gives
        // a single tag with n href attributes; in the others each piece opens a tag of its own.
        std::string start, piece, end;
    };
    for (const auto& html : std::vector<RepeatedHtml>{
             {"sign-in anchors never closed", "", "<a href=\"https://x.example/\">Sign in ", ""},
             {"sign-in addresses never closed", "", "<a href=\"https://x.example/ ", "</a>"},
             {"sign-in tags never closed", "", "<a class=x ", "</a>"},
             {"sign-in hrefs in one tag", "<a ", "href=\"https://x\" ", ">Sign in</a>"}})
        hostile_body(
            html.name,
            [&](std::size_t n) {
                // The first member is the plain text and the second the HTML; here only the HTML
                // is given, and the text cases below do the reverse.
                return core::FetchedBody{std::nullopt,
                                         html.start + repeated(html.piece, n) + html.end};
            },
            "Your sign-in link", 10'000);
    // Text bodies of many numbers on one line, each read against the words before it.
    for (const auto& [name, piece] : std::vector<std::pair<const char*, std::string>>{
             {"numbers after reference words", "ref 1234567 call 555 0100 "},
             {"numbers after instructions", "enter 1234567 "},
             {"numbers after state codes", "Springfield, IL 62704 "},
             {"numbers after separators", "id: - 1234567 - "},
             {"numbers after lead-in words cut off", "Code. a 1234567 "}})
        hostile_body(
            name,
            [&](std::size_t n) {
                // The longest piece has 26 characters, so 40,000 repetitions make a line of about
                // 1 MB, and the double about 2 MB.
                return core::FetchedBody{repeated(piece, n), std::nullopt};
            },
            "Your sign-in code", 40'000);
    // The comparison exists to read `sink`; a sum of line counts does not reach the largest
    // std::size_t in practice, so the exit code is 0.
    return sink == static_cast<std::size_t>(-1) ? 1 : 0;
}
