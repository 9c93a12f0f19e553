// Header-reading benchmark: times parse_authentication_results and parse_date_header, which
// every fetched summary goes through, on values of 64 KB to 8 MB (a header literal may hold up
// to 64 MB): an ordinary header repeated, and the worst cases, an Authentication-Results value
// of nothing but "dkim=pass" without a ";" and a Date value of nothing but zone names. The
// time per megabyte must stay flat as the value grows: both readers are linear.
//
// usage: headers_bench [runs]

#include "common/repeat.hpp"
#include "mime/auth.hpp"
#include "mime/date.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <functional>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;
using wh::bench::repeat_to;

namespace {

double median_ms(int runs, const std::function<std::size_t()>& work)
{
    std::vector<double> times;
    volatile std::size_t sink = 0;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        sink = sink + work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::pair<const char*, std::string_view> auth_kinds[] = {
        {"auth usual", "mx.example; spf=pass smtp.mailfrom=a@b.example; dkim=pass "
                       "header.d=b.example header.s=s1; dmarc=pass header.from=b.example; "},
        {"auth worst", " dkim=pass"},
    };
    const std::pair<const char*, std::string_view> date_kinds[] = {
        {"date usual", "Fri, 1 Mar 2024 12:00:00 +0200 (CEST) "},
        {"date worst", "CEST "},
    };
    fmt::print("{:<11} {:>8} {:>10} {:>10}\n", "value", "size", "median ms", "ms per MB");
    for (const std::size_t size : {64u << 10, 1u << 20, 8u << 20}) {
        const double mb = static_cast<double>(size) / (1u << 20);
        for (const auto& [kind, unit] : auth_kinds) {
            const std::string value = "mx" + repeat_to(unit, size);
            const double ms = median_ms(runs, [&] {
                return wh::mime::parse_authentication_results(value).checkedBy.size();
            });
            fmt::print("{:<11} {:>8} {:>10.2f} {:>10.2f}\n", kind, size, ms, ms / mb);
        }
        for (const auto& [kind, unit] : date_kinds) {
            const std::string value = repeat_to(unit, size);
            const double ms = median_ms(
                runs, [&] { return wh::mime::parse_date_header(value).has_value() ? 1u : 0u; });
            fmt::print("{:<11} {:>8} {:>10.2f} {:>10.2f}\n", kind, size, ms, ms / mb);
        }
    }
    return 0;
}
