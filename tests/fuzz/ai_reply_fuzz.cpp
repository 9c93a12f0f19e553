// fuzz-libs: wh_intel
// Streamed reply lines and whole model answers as servers and models send them. Each input is
// read three ways: split at line feeds through the three stream readers, as a whole reply
// body of either provider, and as answer text through the JSON readers and the tidiers.
#include "intel/ai/answers.hpp"
#include "intel/ai/cloud_client.hpp"
#include "intel/ai/stream.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace wh::intel::ai;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string text;
    PieceSink sink = [&](std::string_view piece) {
        text.append(piece);
        (void)split_draft_subject(text);
    };
    std::optional<AiError> openai_failure;
    std::optional<AiError> anthropic_failure;
    bool local_on = true, openai_on = true, anthropic_on = true;
    std::size_t start = 0;
    while (start <= input.size()) {
        auto end = input.find('\n', start);
        if (end == std::string_view::npos)
            end = input.size();
        const auto line = input.substr(start, end - start);
        (void)openai_stream_delta(line);
        local_on = local_on && local_stream_line(line, sink);
        openai_on =
            openai_on && cloud_stream_line(CloudProvider::openAI, line, sink, openai_failure);
        anthropic_on = anthropic_on &&
                       cloud_stream_line(CloudProvider::anthropic, line, sink, anthropic_failure);
        start = end + 1;
    }

    (void)read_openai_reply(input);
    (void)read_anthropic_reply(input);
    if (auto object = json_object_in_reply(input)) {
        (void)read_insights(*object);
        (void)read_rule_answer(*object);
        if (auto reading = read_answer(*object)) {
            const std::vector<NumberedEmail> emails = {{1, "a"}, {2, "b"}, {3, "a"}};
            auto finished = finish_answer_citations(*reading, emails);
            (void)brief_lines_from_answer(finished, emails);
        }
    }
    const auto half = input.substr(0, input.size() / 2);
    (void)tidy_written_text(input, half);
    (void)tidy_draft_body(input);
    (void)clean_list_items({std::string(input)});
    (void)unique_items({std::string(half), std::string(input)});
    (void)cited_numbers(input);
    return 0;
}
