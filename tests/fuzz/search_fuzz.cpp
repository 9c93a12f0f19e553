// fuzz-libs: wh_imap
// The search box's language and what it becomes: the full-text query the local database
// runs and the search keys sent to the server. Whatever is typed, the database must accept
// the query it is given (a typed quote, star or column name never becomes query syntax).
#include "core/search.hpp"
#include "imap/messages.hpp"
#include "platform/time.hpp"
#include "store/database.hpp"
#include "store/thread_lists.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

using namespace wh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const auto store = [] {
        auto opened = store::MailStore::open_in_memory();
        if (!opened)
            std::abort();
        return *opened;
    }();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto zone = platform::TimeZone::fixed(5 * 3600 + 1800).value();
    const auto now = core::Timestamp(std::chrono::milliseconds(1'711'963'800'000));
    const auto query = core::parse_search_query(text, now, zone);
    (void)imap::search_criteria(query, zone);
    for (const auto& word : query.words)
        (void)core::fts_prefix_term(word);

    auto page = store::search_threads(*store, text, std::nullopt, 5);
    if (!page) {
        std::fprintf(stderr, "search refused: %s\n", page.error().sentence().c_str());
        std::abort();
    }
    return 0;
}
