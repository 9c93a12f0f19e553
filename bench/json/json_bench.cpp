// JSON reading benchmark: times the program's reader (repeated keys refused, as for stored and
// received JSON, and kept last, as for the page's calls) against the library's plain reader on
// arrays of small objects, numbers and strings from 30 KB to 12 MB: a page's call, a model
// server's list or an assistant's request can be any of them. Both modes must stay within a
// small factor of the plain reader at every size; a reader that does more than linear work
// per element shows up as a ratio growing with the size.
//
// usage: json_bench [runs]

#include "common/spread.hpp"
#include "platform/json.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

using wh::bench::median_ms;

namespace {

// A call of the page whose arguments are an array of `count` copies of `element`.
std::string call_with(std::string_view element, std::size_t count)
{
    std::string text = R"({"name":"rules.save","args":{"rules":[)";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            text += ',';
        text += element;
    }
    return text + "]}}";
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::pair<const char*, std::string_view> kinds[] = {
        {"{}", "{}"},
        {"object", R"({"id":"r1","on":true})"},
        {"number", "1"},
        {"string", R"("t1")"},
    };
    fmt::print("{:<7} {:>9} {:>10} {:>12} {:>12} {:>8}\n", "element", "bytes", "plain ms",
               "refuse ms", "keep ms", "ratio");
    for (const auto& [kind, element] : kinds) {
        for (const std::size_t count : {10'000u, 40'000u, 160'000u, 640'000u, 2'560'000u}) {
            const std::string text = call_with(element, count);
            if (text.size() > (std::size_t{12} << 20))
                continue;
            const double plain =
                median_ms(runs, [&] { return nlohmann::json::parse(text).size(); });
            const double refuse =
                median_ms(runs, [&] { return wh::platform::parse_json(text)->size(); });
            const double keep = median_ms(runs, [&] {
                return wh::platform::parse_json(text, wh::platform::RepeatedKeys::keep_last)
                    ->size();
            });
            fmt::print("{:<7} {:>9} {:>10.1f} {:>12.1f} {:>12.1f} {:>8.1f}\n", kind, text.size(),
                       plain, refuse, keep, std::max(refuse, keep) / std::max(plain, 0.001));
        }
    }
    return 0;
}
