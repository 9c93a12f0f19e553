// Storing the body of a message with many inline pictures: the pictures an HTML body refers to
// are found in one pass, so the time grows with the sizes of the HTML and of the pictures' ids,
// not with their product. Prints the seconds for growing sizes and the ratio between the two
// largest; a ratio near 2 for doubled sizes is linear, near 4 quadratic.

#include "common/bench_store.hpp"
#include "mime/parts.hpp"
#include "store/bodies.hpp"
#include "store/database.hpp"
#include "store/ingest.hpp"

#include <chrono>
#include <filesystem>
#include <fmt/format.h>

using namespace wh;

namespace {

using Clock = std::chrono::steady_clock;

// The message whose body is stored again and again.
bool add_message(const store::MailStore& store)
{
    auto added = store.write_transaction([](platform::Connection& c) -> store::StoreResult<void> {
        mime::MessageSummary summary;
        summary.messageID = "<pictures@example.org>";
        summary.subject = "Pictures";
        summary.from = {"Anna", "anna@example.org"};
        auto ingested = store::ingest_message(c, "acct-1", "acct-1/INBOX", 1, summary);
        if (!ingested)
            return std::unexpected(ingested.error());
        return {};
    });
    if (!added)
        fmt::print(stderr, "setup failed: {}\n", added.error().sentence());
    return added.has_value();
}

// `pictures` inline pictures and an HTML body of about `html_bytes` that names none of them.
double store_seconds(const store::MailStore& store, std::size_t pictures, std::size_t html_bytes)
{
    mime::MessageBody body;
    std::string html;
    while (html.size() < html_bytes)
        html += "<p class=c>cccc cid: cccc</p>";
    body.htmlText = std::move(html);
    for (std::size_t i = 0; i < pictures; ++i) {
        mime::AttachmentRecord record;
        record.filename = "picture.png";
        record.mimeType = "image/png";
        record.size = 3;
        record.contentId = fmt::format("picture{}@example.org", i);
        record.isInline = true;
        record.data = "PNG";
        record.section = fmt::format("{}", i + 2);
        body.attachments.push_back(std::move(record));
    }
    const auto started = Clock::now();
    if (auto stored = store::store_message_body(store, "acct-1/INBOX#1", body); !stored)
        fmt::print(stderr, "storing failed: {}\n", stored.error().sentence());
    return std::chrono::duration<double>(Clock::now() - started).count();
}

} // namespace

int main()
{
    const auto work = std::filesystem::temp_directory_path() / "wh-bodies-bench";
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    auto store = bench::open_bench_store(work);
    if (!store || !add_message(*store))
        return 1;
    double previous = 0;
    double last = 0;
    for (std::size_t scale : {1, 2, 4, 8}) {
        const std::size_t pictures = 2'500 * scale;
        const std::size_t html_bytes = 125'000 * scale;
        previous = last;
        last = store_seconds(*store, pictures, html_bytes);
        fmt::print("{} pictures, {} KB of HTML: {:.3f} s\n", pictures, html_bytes / 1000, last);
    }
    if (previous > 0)
        fmt::print("doubling both sizes multiplied the time by {:.2f}\n", last / previous);
    store.reset();
    std::filesystem::remove_all(work);
    return 0;
}
