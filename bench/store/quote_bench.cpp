// Quoting a message in a reply or forward: the pictures its HTML shows by content id and the HTML
// written out again for the quote, on mail of growing size: an ordinary newsletter, and hostile
// HTML of picture tags that no ">" closes; and the removal of the pictures a forward does not
// carry. Prints the milliseconds for each size and the ratio between the two largest; a ratio near
// 2 for doubled sizes is linear, near 4 quadratic.

#include "store/draft_factory.hpp"
#include "store/quoted_html.hpp"

#include <chrono>
#include <fmt/format.h>
#include <functional>
#include <string>
#include <vector>

using namespace wh;

namespace {

using Clock = std::chrono::steady_clock;

std::string repeated(std::string_view piece, std::size_t count)
{
    std::string text;
    text.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        text += piece;
    return text;
}

double milliseconds(const std::function<std::size_t()>& work)
{
    volatile std::size_t sink = 0;
    const auto start = Clock::now();
    sink = sink + work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void row(const char* name, std::string_view piece,
         const std::function<std::size_t(const std::string&)>& work)
{
    std::vector<double> times;
    std::string line = fmt::format("{:<34}", name);
    for (std::size_t count : {12'500u, 25'000u, 50'000u, 100'000u}) {
        const std::string html = "cid:" + repeated(piece, count);
        times.push_back(milliseconds([&] { return work(html); }));
        line += fmt::format(" {:>6.0f} KB {:>8.1f} ms", html.size() / 1024.0, times.back());
    }
    fmt::print("{}   ratio {:.1f}\n", line, times[3] / std::max(times[2], 0.001));
}

} // namespace

int main()
{
    const auto pictures = [](const std::string& html) {
        return store::find_cid_pictures(html).size();
    };
    const auto quote = [](const std::string& html) {
        return store::quotable_html(html).value_or("").size();
    };
    const std::string_view newsletter =
        "<table><tr><td class=\"cell\"><a href=\"https://example.com/a?b=c&amp;d\">Offer</a> "
        "<img src=\"cid:logo@example.com\" alt=\"\"></td></tr></table>";
    row("pictures, newsletter", newsletter, pictures);
    row("pictures, tags without \">\"", "<img src=cid:x ", pictures);
    row("pictures, one tag of many <img", "<img a ",
        [&](const std::string& html) { return pictures(html + ">"); });
    row("pictures, one tag of many <imgx", "<imgx ",
        [&](const std::string& html) { return pictures(html + ">"); });
    row("pictures, blanks after src=", " ",
        [&](const std::string& html) { return pictures("<img src=" + html + "x>"); });
    row("quote, newsletter", newsletter, quote);
    row("pictures removed, none carried", "<p><img src=cid:x></p>", [](const std::string& html) {
        return store::remove_unmatched_cid_images(html, {}).size();
    });
}
