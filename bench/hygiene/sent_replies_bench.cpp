// Replies-to-sent-mail benchmark: times the look for answers that the waiting-on classifier
// makes in every pass, inside its write transaction, and that reply reminders make one by one.
// A busy correspondent is the hard case: many sent messages to the same person, and much mail
// from that person in the same thirty days, most of it answering nothing in particular. The
// time should grow with the mail, not with sent messages times received messages.
//
// usage: sent_replies_bench

#include "common/bench_store.hpp"
#include "store/ingest.hpp"
#include "store/sent_replies.hpp"

#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace wh;

namespace {

constexpr std::int64_t start_ms = 1'700'000'000'000;

core::Timestamp at_ms(std::int64_t ms)
{
    return core::Timestamp(std::chrono::milliseconds(ms));
}

// `received` messages from the boss over thirty days, one in ten answering a sent message.
bool fill(store::MailStore& db, std::size_t received, std::size_t sent)
{
    auto done = db.write_transaction([&](platform::Connection& c) -> store::StoreResult<void> {
        for (std::size_t i = 0; i < received; ++i) {
            mime::MessageSummary s;
            s.messageID = fmt::format("<in{}@boss.example>", i);
            s.subject = fmt::format("Re: Weekly topic {}", i % 300);
            s.from = {"Boss", "boss@boss.example"};
            s.to = {{"Me", "me@example.com"}};
            s.date = at_ms(start_ms + 1'000 + static_cast<std::int64_t>(i) * 600'000);
            if (i % 10 == 0)
                s.inReplyTo = fmt::format("<sent{}@example.com>", i % sent);
            auto r = store::ingest_message(c, "acct-1", "acct-1/INBOX",
                                           static_cast<std::int64_t>(i) + 1, s);
            if (!r)
                return std::unexpected(r.error());
        }
        return {};
    });
    if (!done)
        fmt::print(stderr, "filling failed: {}\n", done.error().sentence());
    return done.has_value();
}

} // namespace

int main()
{
    fmt::print("{:>8} {:>8} {:>10} {:>8}\n", "received", "sent", "look ms", "answered");
    for (const auto& [received, sent] : {std::pair<std::size_t, std::size_t>{1'000, 300},
                                        {2'000, 600},
                                        {4'000, 1'200},
                                        {8'000, 2'400}}) {
        const auto work = std::filesystem::temp_directory_path() / "wh-sent-replies-bench";
        std::filesystem::remove_all(work);
        std::filesystem::create_directories(work);
        auto store = bench::open_bench_store(work);
        if (!store || !fill(*store, received, sent))
            return 1;
        std::vector<store::SentMessageRef> refs;
        for (std::size_t i = 0; i < sent; ++i)
            refs.push_back({fmt::format("Question {}", i),
                            {"boss@boss.example", "ann@example.org", "bo@example.org"},
                            fmt::format("<sent{}@example.com>", i),
                            fmt::format("acct-1:<sent{}@example.com>", i),
                            at_ms(start_ms + static_cast<std::int64_t>(i))});
        const auto begin = Clock::now();
        auto found = store->read_transaction([&](platform::Connection& c) {
            return store::find_replies_to_sent(c, refs, {"me@example.com"});
        });
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        if (!found) {
            fmt::print(stderr, "look failed: {}\n", found.error().sentence());
            return 1;
        }
        std::size_t answered = 0;
        for (const auto& reply : *found)
            answered += reply.has_value() ? 1 : 0;
        fmt::print("{:>8} {:>8} {:>10.1f} {:>8}\n", received, sent, ms, answered);
        std::fflush(stdout);
        store.reset();
        std::filesystem::remove_all(work);
    }
    return 0;
}
