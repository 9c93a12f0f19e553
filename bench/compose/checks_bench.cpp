// The look over a message before it leaves, on hostile drafts: each case at a size and its
// double, so that the ratio shows whether the cost grows linearly (near 2) or faster (near 4).
// A reply-all to a message with a huge recipient list, a pasted document, a body of one long
// paragraph, a host of many labels.
//
//   build/bench/checks_bench [part of a case's name]

#include "common/repeat.hpp"
#include "intel/compose/own_text.hpp"
#include "intel/compose/registrable.hpp"
#include "intel/compose/send_checks.hpp"

#include <chrono>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <string>

using namespace wh;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(const std::function<void()>& run)
{
    auto t0 = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Only the cases whose name holds this text run.
std::string only;

void hostile(const char* name, const std::function<std::size_t(std::size_t)>& run, std::size_t n)
{
    if (std::string_view(name).find(only) == std::string_view::npos)
        return;
    std::size_t found = 0;
    double a = seconds([&] { found += run(n); });
    double b = seconds([&] { found += run(2 * n); });
    fmt::print("  {:<36} n={:<8} {:>9.2f} ms   2n {:>9.2f} ms   ratio {:.2f}   found {}\n", name, n,
               a * 1000, b * 1000, a > 0 ? b / a : 0.0, found);
}

intel::SendCheckInput draft(std::string text)
{
    intel::SendCheckInput input;
    input.subject = "Notes";
    input.ownText = std::move(text);
    input.to = {core::new_contact("Ann", "ann@northwind.example")};
    input.ownAddresses = {"me@home.example"};
    return input;
}

std::size_t checked(const intel::SendCheckInput& input)
{
    return intel::run_send_checks(input).size();
}

} // namespace

int main(int argc, char** argv)
{
    only = argc > 1 ? argv[1] : "";
    (void)checked(draft("warm up [Name] pwd: x1y2z3 4111 1111 1111 1111"));
    (void)intel::extract_own_text(std::nullopt, std::string("warm up"));
    fmt::print("checks_bench: hostile drafts (each size and its double; a ratio near 2 is "
               "linear)\n");

    hostile(
        "own text: one paragraph of lines",
        [](std::size_t n) {
            return intel::extract_own_text(std::nullopt, bench::repeat_to("a line\n", 8 * n))
                .size();
        },
        60'000);
    hostile(
        "distinct placeholders",
        [](std::size_t n) {
            std::string text;
            for (std::size_t i = 0; i < n; ++i)
                text += fmt::format("[Name{}] ", i);
            return checked(draft(std::move(text)));
        },
        20'000);
    hostile(
        "key-shaped tokens",
        [](std::size_t n) {
            std::string text;
            for (std::size_t i = 0; i < n; ++i) {
                std::string tail; // a different last four letters for each key
                for (std::size_t k = i; tail.size() < 4; k /= 26)
                    tail += static_cast<char>('a' + k % 26);
                text += "sk-Ab3dEf6hIj9kLm2nOpQr5sTu8vWx" + tail + " ";
            }
            return checked(draft(std::move(text)));
        },
        10'000);
    hostile(
        "reply to everyone on a long To list",
        [](std::size_t n) {
            auto input = draft("Thanks, see you there.");
            input.isReply = true;
            input.to.clear();
            for (std::size_t i = 0; i < n; ++i)
                input.to.push_back(core::new_contact("", fmt::format("p{}@list.example", i)));
            input.answered = input.to;
            std::map<std::string, std::int64_t> known;
            for (std::size_t i = 0; i < 2'000; ++i)
                known[fmt::format("someone@partner{}.example", i)] = 2;
            input.known = intel::make_known_recipients(known);
            return checked(input);
        },
        2'000);
    hostile(
        "long mailbox at a known domain",
        [](std::size_t n) {
            auto input = draft("Hello.");
            input.to = {core::new_contact("", std::string(n, 'b') + "@northwind.example")};
            input.known =
                intel::make_known_recipients({{std::string(n, 'a') + "@northwind.example", 2}});
            return checked(input);
        },
        20'000);
    hostile(
        "host of many labels",
        [](std::size_t n) {
            return intel::registrable_domain(bench::repeat_to("a.", 2 * n) + "example").size();
        },
        20'000);
    return 0;
}
