// Today benchmark: the Today overview over a window that holds many travel items, as one
// booking mail with thousands of flight lines leaves behind, and over many repeating meetings
// begun decades ago that end after a count of days; the storing of a message's model
// detections when it holds as many items; the check of a model's booking code against a
// long mail; and the items of one conversation's messages among those of many messages. Each at a
// size and its double, so that the ratio shows whether the work grows linearly.
//
// usage: today_bench [items]

#include "api/detect/today.hpp"
#include "common/bench_store.hpp"
#include "intel/detect/model_detections.hpp"
#include "store/detection_queries.hpp"
#include "store/detections.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <vector>

using namespace wh;
namespace fs = std::filesystem;

namespace {

// `n` flights on one day, each between two places no other flight names.
bool fill(const store::MailStore& store, std::size_t n, core::Timestamp start)
{
    std::vector<core::DetectedItem> items;
    for (std::size_t i = 0; i < n; ++i) {
        core::DetectedItem item;
        item.id = fmt::format("flight-{}", i);
        item.kind = core::DetectedKind::flight;
        item.title = "Flight";
        item.start = start;
        item.end = start + std::chrono::hours(2);
        item.source.accountId = "acct-1";
        item.source.messageId = "<many@flights>";
        item.source.threadId = "thread";
        item.source.sentAt = start;
        core::Travel travel;
        travel.from = core::Place{fmt::format("Town{}", i), std::nullopt};
        travel.to = core::Place{fmt::format("City{}", i), std::nullopt};
        item.travel = travel;
        items.push_back(std::move(item));
    }
    store::MessageDetections detections{"acct-1", "<many@flights>", std::move(items), false};
    auto saved = store::save_detections(store, std::span(&detections, 1), start);
    if (!saved)
        fmt::print(stderr, "saving failed: {}\n", saved.error().sentence());
    return saved.has_value();
}

// `n` daily meetings begun 90 years before `now`, each ending after one occurrence fewer than
// the days since, so that each one's count must be gone through.
bool fill_series(const store::MailStore& store, std::size_t n, core::Timestamp now)
{
    std::vector<core::DetectedItem> items;
    const auto first = now - std::chrono::hours(24 * 365 * 90) + std::chrono::hours(4);
    for (std::size_t i = 0; i < n; ++i) {
        core::DetectedItem item;
        item.id = fmt::format("series-{}", i);
        item.kind = core::DetectedKind::meeting;
        item.title = "Standup";
        item.start = first;
        item.end = first + std::chrono::minutes(15);
        item.recurrence = fmt::format("FREQ=DAILY;COUNT={}", 365 * 90 - 30);
        item.source.accountId = "acct-1";
        item.source.messageId = "<many@series>";
        item.source.threadId = "thread";
        item.source.sentAt = first;
        items.push_back(std::move(item));
    }
    store::MessageDetections detections{"acct-1", "<many@series>", std::move(items), false};
    auto saved = store::save_detections(store, std::span(&detections, 1), now);
    if (!saved)
        fmt::print(stderr, "saving failed: {}\n", saved.error().sentence());
    return saved.has_value();
}

double elapsed_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void print_line(std::string_view what, std::size_t n, const double (&seconds)[2])
{
    fmt::print("  {:<34} n={:<9} {:>9.2f} ms   2n {:>9.2f} ms   ratio {:.2f}\n", what, n,
               seconds[0] * 1000, seconds[1] * 1000,
               seconds[0] > 0 ? seconds[1] / seconds[0] : 0.0);
}

// `n` distinct tasks stored as one message's detections, as when the model fails and the
// message keeps what its text rules found.
bool store_many(const store::MailStore& store, std::size_t n, core::Timestamp now, double& seconds)
{
    intel::DetectionMessage message;
    message.accountId = "acct-1";
    message.messageKey = "<many@tasks>";
    message.threadId = "thread";
    message.date = now;
    std::vector<core::DetectedItem> items;
    for (std::size_t i = 0; i < n; ++i) {
        core::DetectedItem item;
        item.id = fmt::format("task-with-a-key-as-long-as-real-ones-{:08}", i);
        item.kind = core::DetectedKind::task;
        item.title = "Pay";
        item.start = now;
        item.source.accountId = message.accountId;
        item.source.messageId = message.messageKey;
        item.source.threadId = message.threadId;
        item.source.sentAt = now;
        items.push_back(std::move(item));
    }
    auto t0 = std::chrono::steady_clock::now();
    auto saved = intel::store_model_detections(store, message, items, now);
    seconds = elapsed_since(t0);
    if (!saved)
        fmt::print(stderr, "saving failed: {}\n", saved.error().sentence());
    return saved.has_value();
}

// A model's flight whose number is a long run of one letter ending in another, checked
// against a mail that holds a longer run of that letter.
double check_long_code(std::size_t n, const platform::TimeZone& zone, core::Timestamp now)
{
    intel::DetectionMessage message;
    message.accountId = "acct-1";
    message.messageKey = "<long@code>";
    message.threadId = "thread";
    message.subject = "Flight to Lisbon on 3 May";
    message.paragraphs = {"Your flight to Lisbon leaves on 3 May. Booking " + std::string(n, 'A')};
    message.date = now;
    auto context = intel::model_detection_context(message, zone);
    intel::ModelDetectionItem item;
    item.kind = "flight";
    item.title = "Flight to Lisbon";
    item.start = "3 May";
    item.number = std::string(n / 4, 'A') + "B";
    auto t0 = std::chrono::steady_clock::now();
    (void)intel::accept_model_detection(context, item);
    return elapsed_since(t0);
}

// `n` messages with one task each, then the items of 20 of them, as a conversation asks.
bool items_of_a_conversation(const store::MailStore& store, std::size_t n, core::Timestamp now,
                             double& seconds)
{
    std::vector<store::MessageDetections> detections;
    for (std::size_t i = 0; i < n; ++i) {
        core::DetectedItem item;
        item.id = fmt::format("task-{}", i);
        item.kind = core::DetectedKind::task;
        item.title = "Pay";
        item.start = now + std::chrono::minutes(i);
        item.source.accountId = "acct-1";
        item.source.messageId = fmt::format("<task-{}@mail>", i);
        item.source.threadId = "thread";
        item.source.sentAt = now;
        detections.push_back({"acct-1", item.source.messageId, {std::move(item)}, false});
    }
    if (auto saved = store::save_detections(store, detections, now); !saved) {
        fmt::print(stderr, "saving failed: {}\n", saved.error().sentence());
        return false;
    }
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; i += n / 20)
        keys.push_back(fmt::format("<task-{}@mail>", i));
    auto t0 = std::chrono::steady_clock::now();
    auto found = store.read_transaction([&](platform::Connection& db) {
        return store::detected_items_for_messages(db, keys, {"acct-1"});
    });
    seconds = elapsed_since(t0);
    if (!found)
        fmt::print(stderr, "lookup failed: {}\n", found.error().sentence());
    return found.has_value();
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5'000;
    const auto zone = *platform::TimeZone::named("Europe/Berlin");
    const auto now = core::Timestamp(std::chrono::milliseconds(*zone.to_instant({2026, 5, 1, 10})));
    const fs::path work = fs::temp_directory_path() / "wh-today-bench";
    double seconds[2] = {};
    std::size_t trips[2] = {};
    for (int round = 0; round < 2; ++round) {
        fs::remove_all(work);
        fs::create_directories(work);
        auto store = bench::open_bench_store(work);
        if (!store || !fill(*store, n << round, now + std::chrono::hours(24 * 3)))
            return 1;
        auto t0 = std::chrono::steady_clock::now();
        auto today = api::upcoming_items_and_trips(*store, now, std::nullopt, zone);
        seconds[round] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!today) {
            fmt::print(stderr, "today failed: {}\n", today.error());
            return 1;
        }
        trips[round] = today->trips.size();
    }
    fmt::print("today_bench: travel items in the window, each size and its double\n");
    fmt::print("  {:<34} n={:<9} {:>9.2f} ms   2n {:>9.2f} ms   ratio {:.2f}   trips {} / {}\n",
               "distinct flights on one day", n, seconds[0] * 1000, seconds[1] * 1000,
               seconds[0] > 0 ? seconds[1] / seconds[0] : 0.0, trips[0], trips[1]);

    double series[2] = {};
    for (int round = 0; round < 2; ++round) {
        fs::remove_all(work);
        fs::create_directories(work);
        auto store = bench::open_bench_store(work);
        if (!store || !fill_series(*store, (n / 10) << round, now))
            return 1;
        auto t0 = std::chrono::steady_clock::now();
        auto today = api::upcoming_items_and_trips(*store, now, std::nullopt, zone);
        series[round] = elapsed_since(t0);
        if (!today) {
            fmt::print(stderr, "today failed: {}\n", today.error());
            return 1;
        }
    }
    print_line("old counted repeating meetings", n / 10, series);

    double stored[2] = {};
    for (int round = 0; round < 2; ++round) {
        fs::remove_all(work);
        fs::create_directories(work);
        auto store = bench::open_bench_store(work);
        if (!store || !store_many(*store, (n * 4) << round, now, stored[round]))
            return 1;
    }
    fs::remove_all(work);
    print_line("model detections of one message", n * 4, stored);
    double checked[2] = {};
    for (int round = 0; round < 2; ++round)
        checked[round] = check_long_code((n * 100) << round, zone, now);
    print_line("model code checked in a long mail", n * 100, checked);
    double looked_up[2] = {};
    for (int round = 0; round < 2; ++round) {
        fs::remove_all(work);
        fs::create_directories(work);
        auto store = bench::open_bench_store(work);
        if (!store || !items_of_a_conversation(*store, (n * 4) << round, now, looked_up[round]))
            return 1;
    }
    fs::remove_all(work);
    print_line("items of 20 messages among many", n * 4, looked_up);
    return 0;
}
