#include "reader/html_parse.hpp"

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace wh::reader {

namespace {

// Gumbo's memory, counted and linked so that an abandoned parse can free all of it.
struct alignas(std::max_align_t) Block {
    Block* prev;
    Block* next;
    std::size_t size;
};

} // namespace

struct ParsedHtml::Budget {
    Block head{&head, &head, 0};
    std::size_t live = 0;
    std::size_t limit = 0;
    std::uint32_t calls = 0;
    std::chrono::steady_clock::time_point deadline;
    std::jmp_buf abandon;

    void free_all()
    {
        for (Block* b = head.next; b != &head;) {
            Block* next = b->next;
            std::free(b);
            b = next;
        }
        head.prev = head.next = &head;
        live = 0;
    }
};

namespace {

using Budget = ParsedHtml::Budget;

void* budget_allocate(void* userdata, std::size_t size)
{
    auto* budget = static_cast<Budget*>(userdata);
    bool late =
        (++budget->calls & 1023) == 0 && std::chrono::steady_clock::now() > budget->deadline;
    auto* block = budget->live + size > budget->limit || late
                      ? nullptr
                      : static_cast<Block*>(std::malloc(sizeof(Block) + size));
    if (!block)
        std::longjmp(budget->abandon, 1);
    // Gumbo reads some of its records before writing them (text in a table is one case); zeroed
    // memory keeps the tree the same from one parse of a document to the next.
    std::memset(block + 1, 0, size);
    block->size = size;
    block->prev = budget->head.prev;
    block->next = &budget->head;
    budget->head.prev->next = block;
    budget->head.prev = block;
    budget->live += size;
    return block + 1;
}

void budget_deallocate(void* userdata, void* pointer)
{
    if (!pointer)
        return;
    auto* budget = static_cast<Budget*>(userdata);
    Block* block = static_cast<Block*>(pointer) - 1;
    block->prev->next = block->next;
    block->next->prev = block->prev;
    budget->live -= block->size;
    std::free(block);
}

// Nothing here but trivially destructible values, so abandoning the parse from inside the
// allocator skips no destructor.
GumboOutput* parse_abandonable(const GumboOptions* options, const char* data, std::size_t size,
                               Budget* budget)
{
    if (setjmp(budget->abandon) != 0) {
        budget->free_all();
        return nullptr;
    }
    return gumbo_parse_with_options(options, data, size);
}

} // namespace

// Every block of the tree came from the budget, which frees them all at once without walking
// the tree.
ParsedHtml::~ParsedHtml()
{
    if (budget_)
        budget_->free_all();
}

std::unique_ptr<ParsedHtml> parse_html_within_budget(std::string_view html, GumboOptions options,
                                                     HtmlParseBudget limits)
{
    std::unique_ptr<ParsedHtml> parsed(new ParsedHtml());
    parsed->budget_ = std::make_unique<Budget>();
    parsed->budget_->limit = limits.memory;
    parsed->budget_->deadline = std::chrono::steady_clock::now() + limits.time;
    options.allocator = budget_allocate;
    options.deallocator = budget_deallocate;
    options.userdata = parsed->budget_.get();
    parsed->options_ = options;
    parsed->output_ =
        parse_abandonable(&parsed->options_, html.data(), html.size(), parsed->budget_.get());
    if (!parsed->output_)
        return nullptr;
    return parsed;
}

} // namespace wh::reader
