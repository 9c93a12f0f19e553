// Category rules benchmark: gathering the inbox mail that a category's rules catch, as applying
// a category's rules does, for a category fed by one rule per sender (as the Notifications
// category is) at a number of senders and its double. Each rule's own pass over the inbox is
// timed beside the one pass for all rules, so the ratio shows how both grow.
//
// usage: category_rules_bench [messages] [senders]

#include "common/bench_store.hpp"
#include "common/synthetic_mailbox.hpp"
#include "store/rule_queries.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using namespace wh;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One "from equals" rule per sender of the corpus, up to `count`, all filing into one category.
std::vector<core::MailRule> sender_rules(const std::vector<bench::Generated>& corpus,
                                         std::size_t count)
{
    std::vector<core::MailRule> rules;
    std::set<std::string> seen;
    for (const auto& g : corpus) {
        if (rules.size() == count)
            break;
        if (!seen.insert(g.summary.from.address).second)
            continue;
        rules.push_back(core::new_mail_rule(
            g.summary.from.name + " as notifications",
            {core::new_rule_condition(core::RuleField::from, core::RuleMatch::equals,
                                      g.summary.from.address)},
            {core::action::Category{"notifications"}}));
    }
    return rules;
}

struct Timing {
    double each_rule_ms = 0;
    double one_pass_ms = 0;
    std::size_t caught = 0;
};

bool time_gathering(const store::MailStore& db, const std::vector<core::MailRule>& rules,
                    Timing& timing)
{
    auto t0 = Clock::now();
    std::set<std::string> each;
    for (const auto& rule : rules) {
        auto rows = store::inbox_messages(db, rule);
        if (!rows) {
            fmt::print(stderr, "reading the inbox failed: {}\n", rows.error().sentence());
            return false;
        }
        for (const auto& row : *rows)
            each.insert(row.id);
    }
    timing.each_rule_ms = ms_since(t0);

    t0 = Clock::now();
    auto rows = store::inbox_messages(db, std::span<const core::MailRule>(rules));
    timing.one_pass_ms = ms_since(t0);
    if (!rows) {
        fmt::print(stderr, "reading the inbox failed: {}\n", rows.error().sentence());
        return false;
    }
    timing.caught = rows->size();
    if (timing.caught != each.size()) {
        fmt::print(stderr, "the passes disagree: {} against {} messages\n", timing.caught,
                   each.size());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t messages = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20'000;
    const std::size_t senders = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 250;
    const fs::path work = fs::temp_directory_path() / "wh-category-rules-bench";
    fs::remove_all(work);
    fs::create_directories(work);
    std::vector<std::string> long_threads;
    const auto corpus = bench::generate(messages, long_threads);
    auto db = bench::open_bench_store(work);
    if (!db)
        return 1;
    if (auto filed = bench::ingest_corpus(*db, corpus); !filed) {
        fmt::print(stderr, "filing the mailbox failed: {}\n", filed.error().sentence());
        return 1;
    }

    fmt::print("category_rules_bench: {} messages, one rule per sender, senders and their "
               "double\n",
               messages);
    Timing timings[2];
    for (int round = 0; round < 2; ++round) {
        if (!time_gathering(*db, sender_rules(corpus, senders << round), timings[round]))
            return 1;
    }
    for (auto [name, a, b] :
         {std::tuple{"each rule's own pass over the inbox", timings[0].each_rule_ms,
                     timings[1].each_rule_ms},
          std::tuple{"one pass for all rules", timings[0].one_pass_ms, timings[1].one_pass_ms}})
        fmt::print("  {:<38} n={:<6} {:>10.1f} ms   2n {:>10.1f} ms   ratio {:.2f}\n", name,
                   senders, a, b, a > 0 ? b / a : 0.0);
    fmt::print("  messages caught: {} / {}\n", timings[0].caught, timings[1].caught);
    db.reset();
    fs::remove_all(work);
    return 0;
}
