#include "platform/html_parse.hpp"

#include "platform/memory.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <vector>

namespace wh::platform {

namespace {

// Gumbo makes hundreds of thousands of small allocations for a large message and frees them
// all together at the end, so they come from a few large areas of our own instead of from
// malloc: handing one out is moving a cursor, and the whole tree goes back in a few steps.
// A block freed during the parse is kept for the next request of its size class.
//
// Areas are kept for the next parse, up to a limit: fresh memory costs a page fault per page
// on first touch, which for a large message cost more than the parse itself.
constexpr std::size_t kAlign = alignof(void*);
constexpr std::size_t kFirstArea = std::size_t(64) << 10;
constexpr std::size_t kLargestArea = std::size_t(4) << 20;
constexpr std::size_t kKeptAreas = std::size_t(24) << 20;
// A fresh area's pages are asked for this many bytes at a time, ahead of their first use.
constexpr std::size_t kPrefaultStretch = std::size_t(512) << 10;
// Sizes up to this are kept in classes of kAlign bytes; larger ones in powers of two.
constexpr std::size_t kSmallLimit = 1024;
constexpr std::size_t kSmallClasses = kSmallLimit / kAlign;
constexpr std::size_t kClasses = kSmallClasses + 65;

static_assert(alignof(GumboNode) <= kAlign && alignof(GumboAttribute) <= kAlign);

// In front of every block: what was asked for, which the budget counts and which gives the
// block's size class.
struct Header {
    std::size_t asked;
};

struct FreeBlock {
    FreeBlock* next;
};

struct Area {
    Area* next;
    std::size_t size;
};

constexpr std::size_t kAreaHeader = (sizeof(Area) + kAlign - 1) / kAlign * kAlign;

std::size_t capacity_for(std::size_t size)
{
    const std::size_t rounded = std::max(kAlign, (size + kAlign - 1) / kAlign * kAlign);
    return rounded <= kSmallLimit ? rounded : std::bit_ceil(rounded);
}

std::size_t class_of(std::size_t capacity)
{
    if (capacity <= kSmallLimit)
        return capacity / kAlign - 1;
    return kSmallClasses + static_cast<std::size_t>(std::bit_width(capacity - 1));
}

// Areas of finished parses, shared by every thread.
struct KeptAreas {
    std::mutex mutex;
    std::vector<Area*> areas;
    std::size_t bytes = 0;

    Area* take(std::size_t size)
    {
        std::lock_guard lock(mutex);
        for (auto it = areas.begin(); it != areas.end(); ++it)
            if ((*it)->size == size) {
                Area* area = *it;
                areas.erase(it);
                bytes -= size;
                return area;
            }
        return nullptr;
    }

    void release()
    {
        std::vector<Area*> gone;
        {
            std::lock_guard lock(mutex);
            gone.swap(areas);
            bytes = 0;
        }
        for (Area* area : gone)
            munmap(area, area->size);
    }

    // False when the area is not wanted; the caller unmaps it.
    bool keep(Area* area)
    {
        std::lock_guard lock(mutex);
        if (!std::has_single_bit(area->size) || area->size > kLargestArea ||
            bytes + area->size > kKeptAreas)
            return false;
        areas.push_back(area);
        bytes += area->size;
        return true;
    }
};

KeptAreas& kept_areas()
{
    static auto* kept = new KeptAreas; // never destroyed: parses may run during exit
    return *kept;
}

} // namespace

struct ParsedHtml::Budget {
    Area* areas = nullptr;
    char* cursor = nullptr;
    char* end = nullptr;
    // How far the current area's pages are known to be there: a fresh area's are asked for a
    // stretch at a time ahead of the cursor, a kept area's are there already.
    char* prefaulted = nullptr;
    std::size_t next_area = kFirstArea;
    std::array<FreeBlock*, kClasses> free_blocks{};
    std::size_t live = 0;
    std::size_t limit = 0;
    std::size_t held = 0;
    std::uint32_t calls = 0;
    std::chrono::steady_clock::time_point deadline;
    sigjmp_buf abandon;

    bool add_area(std::size_t at_least)
    {
        std::size_t size = next_area;
        if (at_least + kAreaHeader > size)
            size = (at_least + kAreaHeader + 4095) / 4096 * 4096;
        // Held memory stays within twice the budget, whatever the mix of sizes.
        if (held + size > limit * 2 + kLargestArea)
            return false;
        void* memory = kept_areas().take(size);
        const bool fresh = !memory;
        if (fresh) {
            memory =
                mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (memory == MAP_FAILED)
                return false;
            prefer_huge_pages(memory, size);
        }
        auto* area = static_cast<Area*>(memory);
        area->next = areas;
        area->size = size;
        areas = area;
        held += size;
        cursor = static_cast<char*>(memory) + kAreaHeader;
        end = static_cast<char*>(memory) + size;
        prefaulted = fresh ? static_cast<char*>(memory) : end;
        if (size == next_area)
            next_area = std::min(kLargestArea, next_area * 2);
        return true;
    }

    void prefault_ahead()
    {
        const auto stretch = std::min<std::size_t>(kPrefaultStretch, end - prefaulted);
        prefault(prefaulted, stretch);
        prefaulted += stretch;
    }

    void free_all()
    {
        for (Area* area = areas; area;) {
            Area* next = area->next;
            if (!kept_areas().keep(area))
                munmap(area, area->size);
            area = next;
        }
        areas = nullptr;
        cursor = end = nullptr;
        free_blocks.fill(nullptr);
        live = held = 0;
    }
};

namespace {

using Budget = ParsedHtml::Budget;

void* budget_allocate(void* userdata, std::size_t size)
{
    auto* budget = static_cast<Budget*>(userdata);
    bool late =
        (++budget->calls & 1023) == 0 && std::chrono::steady_clock::now() > budget->deadline;
    if (budget->live + size > budget->limit || late)
        siglongjmp(budget->abandon, 1);
    const std::size_t capacity = capacity_for(size);
    auto& reused = budget->free_blocks[class_of(capacity)];
    Header* header;
    if (reused) {
        header = reinterpret_cast<Header*>(reused) - 1;
        reused = reused->next;
    } else {
        const std::size_t whole = sizeof(Header) + capacity;
        if (static_cast<std::size_t>(budget->end - budget->cursor) < whole &&
            !budget->add_area(whole))
            siglongjmp(budget->abandon, 1);
        header = reinterpret_cast<Header*>(budget->cursor);
        budget->cursor += whole;
        if (budget->cursor > budget->prefaulted)
            budget->prefault_ahead();
    }
    // Gumbo reads some of its records before writing them (text in a table is one case); zeroed
    // memory keeps the tree the same from one parse of a document to the next.
    std::memset(header + 1, 0, size);
    header->asked = size;
    budget->live += size;
    return header + 1;
}

void budget_deallocate(void* userdata, void* pointer)
{
    if (!pointer)
        return;
    auto* budget = static_cast<Budget*>(userdata);
    Header* header = static_cast<Header*>(pointer) - 1;
    budget->live -= header->asked;
    auto* block = static_cast<FreeBlock*>(pointer);
    auto& list = budget->free_blocks[class_of(capacity_for(header->asked))];
    block->next = list;
    list = block;
}

// The system's gumbo stops the whole program with a failed assertion on some markup that mail
// can carry (a select opened again in a title, in foreign content, in a table), and this parse
// runs for every message shown, screened for phishing or quoted. Such a parse is abandoned as
// one over its budget: while a thread parses, the SIGABRT of the failed assertion jumps back
// out of the parser on that thread. Everywhere else the signal goes where it went before.
thread_local Budget* parsing = nullptr;
struct sigaction previous_abort_action {};

extern "C" void on_abort_signal(int signal, siginfo_t* info, void* context)
{
    if (Budget* budget = parsing) {
        parsing = nullptr;
        siglongjmp(budget->abandon, 2);
    }
    // Not a parse: returning lets abort() end the program as it always does.
    if ((previous_abort_action.sa_flags & SA_SIGINFO) != 0 &&
        previous_abort_action.sa_sigaction != nullptr)
        previous_abort_action.sa_sigaction(signal, info, context);
    else if (previous_abort_action.sa_handler != SIG_DFL &&
             previous_abort_action.sa_handler != SIG_IGN)
        previous_abort_action.sa_handler(signal);
}

void catch_parser_aborts()
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action {};
        action.sa_sigaction = on_abort_signal;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGABRT, &action, &previous_abort_action);
    });
}

// Nothing here but trivially destructible values, so abandoning the parse from inside the
// allocator or the parser skips no destructor.
GumboOutput* parse_abandonable(const GumboOptions* options, const char* data, std::size_t size,
                               Budget* budget)
{
    catch_parser_aborts();
    if (sigsetjmp(budget->abandon, 1) != 0) {
        parsing = nullptr;
        budget->free_all();
        return nullptr;
    }
    parsing = budget;
    GumboOutput* output = gumbo_parse_with_options(options, data, size);
    parsing = nullptr;
    return output;
}

} // namespace

// Every block of the tree came from the budget's areas, which go back at once without walking
// the tree.
ParsedHtml::~ParsedHtml()
{
    if (budget_)
        budget_->free_all();
}

void release_kept_parse_memory()
{
    kept_areas().release();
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

} // namespace wh::platform
