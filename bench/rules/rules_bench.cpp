// Rule-matching benchmark: times testing a list of rules against one message, the work that
// new mail and "rules.applyToInbox" do for every message, while the writer is held. The
// message has up to 50,000 recipients (a mass mailing with everyone in To, about 1.2 MB of
// header) and the rules look at the recipients and never match, so every rule reads every
// recipient. Each text of the message must be lower-cased once, not once per rule: 200 rules
// against 50,000 recipients in well under a second.
//
// usage: rules_bench [runs]

#include "core/rules.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace wh::core;

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const Contact sender{"Sender", "sender@example.org"};
    fmt::print("{:>10} {:>6} {:>12}\n", "recipients", "rules", "median ms");
    for (const std::size_t recipients : {100u, 5'000u, 50'000u}) {
        std::vector<Contact> to;
        to.reserve(recipients);
        for (std::size_t i = 0; i < recipients; ++i)
            to.push_back({fmt::format("Person Nümber {}", i), fmt::format("P{}@Example.ORG", i)});
        const RuleMessageView view{"acc", sender, to, {}, "Subject", std::nullopt};
        for (const std::size_t count : {10u, 200u, 2'000u}) {
            std::vector<MailRule> rules;
            for (std::size_t i = 0; i < count; ++i)
                rules.push_back(new_mail_rule(
                    "r",
                    {new_rule_condition(RuleField::to,
                                        i % 2 ? RuleMatch::equals : RuleMatch::endsWith,
                                        fmt::format("nobody{}@nowhere.example", i))},
                    {action::Archive{}}));
            std::vector<double> times;
            for (int run = 0; run < runs; ++run) {
                const auto start = Clock::now();
                const RuleCandidates candidates(view);
                std::size_t matched = 0;
                for (const auto& rule : rules)
                    matched += rule_matches_message(rule, candidates);
                times.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count() +
                    double(matched));
            }
            std::sort(times.begin(), times.end());
            fmt::print("{:>10} {:>6} {:>12.1f}\n", recipients, count, times[times.size() / 2]);
        }
    }
    return 0;
}
