// List-row benchmark: times thread_row_view, which every "threads.list" and "search.local"
// answer runs once per conversation, on a conversation whose mail was addressed to 1,000 to
// 64,000 people (a To header of a few megabytes, as bulk mail can carry). The row merges the
// participants by address; the time per thousand participants must stay flat as they grow.
//
// usage: rows_bench [runs]

#include "api/reading/thread_rows.hpp"
#include "common/spread.hpp"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>

using wh::bench::median_ms;

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    fmt::print("{:>12} {:>10} {:>16}\n", "participants", "median ms", "ms per thousand");
    for (const std::size_t count : {1000u, 4000u, 16000u, 64000u}) {
        wh::store::Conversation summary;
        summary.threadId = "t";
        summary.from = {"Sender", "sender@example.org"};
        summary.participants.reserve(count);
        for (std::size_t i = 0; i < count; ++i)
            summary.participants.push_back(
                {fmt::format("Person {}", i), fmt::format("person{:06}@example.org", i)});
        const double ms =
            median_ms(runs, [&] { return wh::api::thread_row_view(summary).participants.size(); });
        fmt::print("{:>12} {:>10.2f} {:>16.3f}\n", count, ms,
                   ms / (static_cast<double>(count) / 1000));
    }
    return 0;
}
