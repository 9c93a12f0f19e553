// Reply-rules benchmark: times what the reply classifier does with the body of one sent
// message before it is decided, the cut to the writer's own text and the phrase test, on
// bodies of 16 KB to 1 MB. Ordinary prose is the baseline; the hostile bodies are one long
// paragraph of short lines, long runs of spaces before a courtesy offer, and long words
// before a web address. Every kind must stay close to linear: 1 MB in well under a second.
//
// usage: reply_rules_bench

#include "common/repeat.hpp"
#include "intel/compose/own_text.hpp"
#include "intel/hygiene/reply_rules.hpp"

#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <string>

using Clock = std::chrono::steady_clock;
using wh::bench::repeat_to;

int main()
{
    const std::string spaces(3000, ' ');
    const std::string word(3000, 'x');
    const std::pair<const char*, std::string> kinds[] = {
        {"prose", "Thanks for the notes, I will book the room for Friday.\n\n"},
        {"lines", "a\n"},
        {"spaces", spaces + "let me know if anything "},
        {"words", word + " a://b "},
    };
    fmt::print("{:<7} {:>8} {:>12} {:>12}\n", "body", "size", "own text ms", "phrases ms");
    for (const auto& [kind, unit] : kinds) {
        for (const std::size_t size : {16u << 10, 64u << 10, 256u << 10, 1u << 20}) {
            const std::string body = repeat_to(unit, size);
            auto start = Clock::now();
            const std::string own = wh::intel::extract_own_text(std::nullopt, body);
            const double own_ms =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            start = Clock::now();
            const bool asks = wh::intel::asks_for_reply_by_phrases(own);
            const double phrase_ms =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            fmt::print("{:<7} {:>8} {:>12.1f} {:>12.1f}{}\n", kind, size, own_ms, phrase_ms,
                       asks ? " asks" : "");
            std::fflush(stdout);
        }
    }
    return 0;
}
