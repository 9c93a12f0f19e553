// Model-answer cleaning benchmark: times the cleaning of a thread insights answer whose model
// listed far more bullets than the three it was asked for (a small local model that loops
// writes "Item 1", "Item 2", ... until its reply is megabytes long), at 1,000 to 200,000
// bullets. The cleaning must stay linear in the answer: 200,000 bullets in well under a
// second.
//
// usage: ai_answers_bench [insights|drafts]

#include "intel/ai/answers.hpp"
#include "intel/ai/insights.hpp"
#include "intel/ai/stream.hpp"

#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv)
{
    const std::string only = argc > 1 ? argv[1] : "";
    fmt::print("{:>9} {:>12} {:>8}\n", "bullets", "clean ms", "kept");
    for (const std::size_t count : {1'000u, 10'000u, 50'000u, 200'000u}) {
        if (only == "drafts")
            break;
        wh::intel::ai::InsightsReading answer;
        answer.oneLine = "A conversation";
        for (std::size_t i = 0; i < count; ++i)
            answer.bullets.push_back(fmt::format("Item {}", i));
        const auto start = Clock::now();
        const auto clean = wh::intel::clean_insights_answer(answer, false);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        fmt::print("{:>9} {:>12.1f} {:>8}\n", count, ms, clean.bullets.size());
        std::fflush(stdout);
    }

    // A streamed draft shows the whole text again after every piece: split into subject and
    // body and tidied, as the composer's updates do. Pieces of a few bytes, as models stream
    // them, up to the longest draft a stream may grow to.
    fmt::print("\n{:>9} {:>9} {:>12}\n", "piece", "draft", "stream ms");
    for (const std::size_t piece : {4u, 16u}) {
        if (only == "insights")
            break;
        for (const std::size_t size :
             {std::size_t{16} << 10, std::size_t{64} << 10, wh::intel::ai::max_draft_bytes}) {
            const std::string unit = "Thanks for the note. I will book the room for Friday.\n";
            std::string text;
            std::size_t sink = 0;
            const auto start = Clock::now();
            for (std::size_t at = 0; at < size; at += piece) {
                for (std::size_t i = at; i < at + piece; ++i)
                    text.push_back(unit[i % unit.size()]);
                const auto parts = wh::intel::ai::split_draft_subject(text);
                sink += wh::intel::ai::tidy_written_text(parts.body, std::nullopt).size();
            }
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            fmt::print("{:>9} {:>9} {:>12.1f}{}\n", piece, size, ms, sink == 0 ? " ?" : "");
            std::fflush(stdout);
        }
    }
    return 0;
}
