// Text-escaping benchmark: times escape_html and unescape_html, which every reply to and
// forward of a plain-text message goes through, on texts of 1 KB to 2 MB: ordinary mail prose
// (a few characters to escape), a quoted log full of "<" and ">" and the worst case, a text of
// nothing but "<". Each size runs cold (first call) and warm (median and 95th percentile of
// the following runs); a plain copy of the same text is the baseline of the same run. Both
// functions must stay linear: 2 MB of "<" in well under 100 ms. Markdown rendering (a draft
// written in Markdown, a model's answer made plain) is timed on the same sizes of prose and of
// a line of unfinished links, and must stay linear too: 2 MB of either in well under a second.
//
// usage: text_bench [runs]

#include "common/repeat.hpp"
#include "core/markdown.hpp"
#include "core/records.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <functional>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;
using wh::bench::repeat_to;

namespace {

struct Timing {
    double cold_ms = 0, median_ms = 0, p95_ms = 0;
};

Timing time_runs(int runs, const std::function<std::size_t()>& work)
{
    std::vector<double> times;
    volatile std::size_t sink = 0;
    Timing timing;
    for (int i = 0; i <= runs; ++i) {
        const auto start = Clock::now();
        sink = sink + work();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (i == 0)
            timing.cold_ms = ms;
        else
            times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    timing.median_ms = times[times.size() / 2];
    timing.p95_ms = times[std::min(times.size() - 1, times.size() * 95 / 100)];
    return timing;
}

std::string cell(const Timing& t)
{
    return fmt::format("{:.2f}/{:.2f}/{:.2f}", t.cold_ms, t.median_ms, t.p95_ms);
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
    const std::pair<const char*, std::string_view> kinds[] = {
        {"prose", "Thanks for the notes, see you at 10 & bring the \"draft\" please.\n"},
        {"log", "<error at=\"12:00\"> a > b && c < d </error>\n"},
        {"all <", "<"},
    };
    fmt::print("{:<7} {:>8} {:>22} {:>22} {:>22}\n", "text", "size", "copy ms cold/med/p95",
               "escape ms", "unescape ms");
    for (const auto& [kind, unit] : kinds) {
        for (const std::size_t size : {1u << 10, 64u << 10, 400u << 10, 2u << 20}) {
            const std::string text = repeat_to(unit, size);
            const std::string escaped = wh::core::escape_html(text);
            const auto copy = time_runs(runs, [&] { return std::string(text).size(); });
            const auto escape = time_runs(runs, [&] { return wh::core::escape_html(text).size(); });
            const auto unescape =
                time_runs(runs, [&] { return wh::core::unescape_html(escaped).size(); });
            fmt::print("{:<7} {:>8} {:>22} {:>22} {:>22}\n", kind, size, cell(copy), cell(escape),
                       cell(unescape));
        }
    }
    const std::pair<const char*, std::string_view> markdown_kinds[] = {
        {"prose", "Some *notes* on the **plan**, see [the page](https://example.org/p) and `x`.\n"},
        {"links", "[a](https://"},
    };
    fmt::print("\n{:<7} {:>8} {:>22} {:>22}\n", "text", "size", "markdown html ms",
               "markdown plain ms");
    for (const auto& [kind, unit] : markdown_kinds) {
        for (const std::size_t size : {1u << 10, 64u << 10, 400u << 10, 2u << 20}) {
            const std::string text = repeat_to(unit, size);
            const auto html =
                time_runs(runs, [&] { return wh::core::markdown_to_html(text).size(); });
            const auto plain =
                time_runs(runs, [&] { return wh::core::markdown_to_plain_text(text).size(); });
            fmt::print("{:<7} {:>8} {:>22} {:>22}\n", kind, size, cell(html), cell(plain));
        }
    }
    return 0;
}
