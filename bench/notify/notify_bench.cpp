// New-mail notification planning benchmark: times the choice of notifications for one
// announcement of 1,000 to 200,000 new messages (a first look at a busy Inbox after a long
// time offline, or a flood), each in a conversation of its own from a sender of its own, and
// the same number spread over 50 conversations. The plan runs on the event pump, which also
// forwards every event to the interface, so it must stay near linear: 200,000 messages in
// well under a second. It also times loading the notices of that many new messages from a
// store, which reads only what a notification shows.
//
// usage: notify_bench [runs]

#include "app/services/new_mail.hpp"
#include "store/database.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace wh::app::services;

namespace {

std::vector<NewMailNotice> flood(std::size_t count, std::size_t threads)
{
    std::vector<NewMailNotice> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        NewMailNotice n;
        n.messageId = "INBOX#" + std::to_string(i);
        n.threadId = "thread-" + std::to_string(threads ? i % threads : i);
        n.senderName = "Sender " + std::to_string(i);
        n.senderAddress = "s" + std::to_string(i) + "@example.org";
        n.subject = "Offer " + std::to_string(i);
        n.snippet = "Snippet";
        n.dateSeconds = static_cast<std::int64_t>(1'700'000'000 + (i * 7919) % count);
        out.push_back(std::move(n));
    }
    return out;
}

// A store with `count` new Inbox messages, each with a body of a few kilobytes.
wh::store::MailStorePtr store_with(std::size_t count, std::vector<std::string>& ids)
{
    auto opened = wh::store::MailStore::open_in_memory();
    if (!opened)
        std::exit(1);
    auto store = *opened;
    auto added =
        store->write_transaction([&](wh::platform::Connection& db) -> wh::store::StoreResult<void> {
            auto done = db.execute_batch(R"SQL(
            INSERT INTO account (id, name, address, colorIndex, configuration, createdAt)
                VALUES ('a', 'A', 'me@x.org', 0, '{}', 0);
            INSERT INTO folder (id, accountID, name, role) VALUES ('a/INBOX', 'a', 'INBOX', 'inbox');
        )SQL");
            if (!done)
                return std::unexpected(wh::store::StoreError(done.error()));
            auto inserted = db.execute(
                "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
                "INSERT INTO message (id, accountID, folderID, uid, threadID, subject, fromName, "
                "fromAddress, \"to\", cc, date, isSeen, isFlagged, isAnswered, hasAttachments, "
                "categoryID, senderText, recipientsText, snippet, bodyText, isBodyLoaded) "
                "SELECT 'm' || i, 'a', 'a/INBOX', i + 1, 't' || i, 'Offer ' || i, 'Sender ' || i, "
                "'s' || i || '@example.org', '[{\"name\":\"Me\",\"address\":\"me@x.org\"}]', "
                "'[]', 1700000000000 + i, 0, 0, 0, 0, 'primary', '', '', 'Snippet', "
                "printf('%.3000c', 'x'), 1 FROM n",
                static_cast<std::int64_t>(count));
            if (!inserted)
                return std::unexpected(wh::store::StoreError(inserted.error()));
            return {};
        });
    if (!added)
        std::exit(1);
    ids.clear();
    for (std::size_t i = 0; i < count; ++i)
        ids.push_back("m" + std::to_string(i));
    return store;
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const auto labels = default_shell_labels();
    std::printf("%-10s %-14s %12s\n", "messages", "conversations", "median ms");
    for (const std::size_t count : {1'000u, 10'000u, 50'000u, 200'000u}) {
        for (const std::size_t threads : {std::size_t{0}, std::size_t{50}}) {
            const auto notices = flood(count, threads);
            std::vector<double> times;
            std::size_t planned = 0;
            for (int r = 0; r < runs; ++r) {
                auto copy = notices;
                const auto start = Clock::now();
                planned += plan_new_mail_notifications(std::move(copy), labels).size();
                times.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
            std::sort(times.begin(), times.end());
            std::printf("%-10zu %-14s %12.1f%s\n", count,
                        threads ? std::to_string(threads).c_str() : "each its own",
                        times[times.size() / 2], planned ? "" : " (nothing planned)");
        }
    }
    std::printf("\n%-10s %12s\n", "loaded", "median ms");
    for (const std::size_t count : {1'000u, 10'000u, 50'000u, 200'000u}) {
        std::vector<std::string> ids;
        const auto store = store_with(count, ids);
        std::vector<double> times;
        std::size_t loaded = 0;
        for (int r = 0; r < runs; ++r) {
            const auto start = Clock::now();
            loaded += load_new_mail_notices(*store, ids, {}).size();
            times.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        std::sort(times.begin(), times.end());
        std::printf("%-10zu %12.1f%s\n", count, times[times.size() / 2],
                    loaded == count * static_cast<std::size_t>(runs) ? "" : " (some missing)");
    }
    return 0;
}
