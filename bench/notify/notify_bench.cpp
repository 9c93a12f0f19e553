// New-mail notification planning benchmark: times the choice of notifications for one
// announcement of 1,000 to 200,000 new messages (a first look at a busy Inbox after a long
// time offline, or a flood), each in a conversation of its own from a sender of its own, and
// the same number spread over 50 conversations. The plan runs on the event pump, which also
// forwards every event to the interface, so it must stay near linear: 200,000 messages in
// well under a second.
//
// usage: notify_bench [runs]

#include "app/services/new_mail.hpp"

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
    return 0;
}
