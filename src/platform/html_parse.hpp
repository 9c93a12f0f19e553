#pragma once
// Parsing HTML with gumbo inside a memory and time budget. The parser's cost grows with nesting
// in ways no count of tags predicts exactly (a table in a cell in a division, again and again,
// takes gigabytes), so a parse that passes its budget is abandoned and everything it holds
// freed.

#include <chrono>
#include <cstddef>
#include <gumbo.h>
#include <memory>
#include <string_view>

namespace wh::platform {

struct HtmlParseBudget {
    std::size_t memory = std::size_t(64) << 20;
    std::chrono::steady_clock::duration time = std::chrono::seconds(3);
};

// A finished parse; its nodes live as long as this object.
class ParsedHtml {
public:
    ~ParsedHtml();
    ParsedHtml(const ParsedHtml&) = delete;
    ParsedHtml& operator=(const ParsedHtml&) = delete;

    const GumboOutput& output() const { return *output_; }

    struct Budget;

private:
    friend std::unique_ptr<ParsedHtml> parse_html_within_budget(std::string_view, GumboOptions,
                                                                HtmlParseBudget);
    ParsedHtml() = default;
    std::unique_ptr<Budget> budget_;
    GumboOptions options_{};
    GumboOutput* output_ = nullptr;
};

// `options` may set anything but the allocator; null when the parse passed its budget.
std::unique_ptr<ParsedHtml> parse_html_within_budget(std::string_view html, GumboOptions options,
                                                     HtmlParseBudget budget);

// Parses keep their memory for the next parse (fresh pages cost a fault each on first touch);
// this hands it back, for when the program has gone idle.
void release_kept_parse_memory();

} // namespace wh::platform
