// Message display speed: realistic HTML newsletters (1 KB to 2 MB), a 100,000-deep nesting
// document, a reply with quoted history and a plain-text mail through the reader, with the
// bare HTML parse and the text extraction of the same input as the baseline in the same run.
// Cold figures come from fresh processes (one rendering each, patterns and caches cold);
// warm figures repeat the rendering in one process. Peak memory is each cold process's.
//
//   build/bench/reader_bench [--runs N]
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "reader/folding.hpp"
#include "reader/plain.hpp"
#include "reader/rewrite.hpp"
#include "reader/sanitize.hpp"
#include "reader/structure.hpp"
#include "reader/text_runs.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <functional>
#include <gumbo.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A newsletter of the kind mail services send: nested layout tables, a style sheet with media
// queries, pictures with tracking pixels, links with campaign parameters, entities and a few
// languages, grown by repeating article blocks with varied text to the size asked for.
std::string newsletter(std::size_t size)
{
    // The seed is fixed, so each call, whatever the size, starts from the same random sequence and
    // a run can be compared with the next one.
    std::mt19937 random(7);
    // Words may hold UTF-8 bytes and entities but no double quote, because text() also fills an
    // alt="..." attribute, which a quote would end early. The literal for Stra\xC3\x9F is closed
    // before its "e" since a hex escape takes in all hex digits that follow, and e is one.
    const char* words[] = {"news",
                           "update",
                           "offer",
                           "Preis",
                           "caf\xC3\xA9",
                           "\xE6\x97\xA5\xE6\x9C\xAC",
                           "event",
                           "report",
                           "&amp;",
                           "week",
                           "member",
                           "r\xC3\xA9sum\xC3\xA9",
                           "garden",
                           "travel",
                           "2026",
                           "&nbsp;",
                           "Stra\xC3\x9F"
                           "e",
                           "team"};
    std::uniform_int_distribution<int> pick(0, std::size(words) - 1);
    // Gives n words, each followed by a space. All calls draw from the one generator, so adding or
    // removing a call changes the text of everything after it.
    auto text = [&](int n) {
        std::string t;
        for (int i = 0; i < n; ++i) {
            t += words[pick(random)];
            t += ' ';
        }
        return t;
    };
    // Kept as a plain literal outside fmt::format, which would read the braces of the style sheet
    // as replacement fields.
    std::string html =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Weekly</title><style>"
        "body{margin:0;background:#f4f4f4} .wrap{width:600px} td.col{padding:10px 20px}"
        "@media (max-width:600px){.wrap{width:100%!important}} .btn{background-color:#0a7;"
        "background-image:url(https://cdn.news.example.com/btn.png)}"
        "@font-face{font-family:Brand;src:url(https://cdn.news.example.com/brand.woff2)}"
        "</style></head><body bgcolor=\"f4f4f4\"><center><table class=\"wrap\" width=\"600\" "
        "cellpadding=\"0\" cellspacing=\"0\" border=\"0\" bgcolor=\"#ffffff\">";
    int block = 0;
    // Blocks are added whole, so the result can end somewhat past the size asked for; callers
    // report html.size() rather than the request. The 200 bytes leave room for the closing markup
    // added after the loop.
    while (html.size() + 200 < size) {
        ++block;
        // The block number {0} goes into the links and picture addresses, so no two articles share
        // one.
        html += fmt::format(
            "<tr><td class=\"col\" style=\"font-family:Brand,Arial;font-size:14px;color:#333\">"
            "<table width=\"100%\"><tr><td width=\"200\"><a href=\"https://news.example.com/a/"
            "{0}?utm_source=newsletter&amp;utm_medium=email&amp;id={0}\"><img "
            "src=\"https://cdn.news.example.com/p/{0}.jpg\" width=\"200\" height=\"120\" "
            "alt=\"{1}\" style=\"display:block;border:0\"></a></td><td valign=\"top\"><h2 "
            "style=\"margin:0 0 8px\">{2}</h2><p>{3}</p><p><a class=\"btn\" "
            "href=\"https://news.example.com/r/{0}?fbclid=x{0}\" style=\"padding:8px 16px;"
            "background:url('https://cdn.news.example.com/bg.png') repeat-x\">Read more "
            "&raquo;</a> or visit www.example.org/page{0} today</p></td></tr></table>"
            "<img src=\"https://list-manage.com/track/open.php?u={0}\" width=\"1\" "
            "height=\"1\"></td></tr>\n",
            block, text(3), text(6), text(60));
    }
    html += "</table><p style=\"font-size:11px\">Unsubscribe: <a "
            "href=\"https://news.example.com/u?mc_eid=1\">here</a></p></center></body></html>";
    return html;
}

// Opens depth elements and closes none, which leaves the closing to the parser. At 5 bytes per
// tag, a depth of 100,000 gives 500,000 bytes plus 33 of text, within the space reserved.
std::string deep_document(int depth)
{
    std::string html;
    html.reserve(depth * 5 + 64);
    for (int i = 0; i < depth; ++i)
        html += "<div>";
    html += "the bottom of a very deep message";
    return html;
}

std::string reply_thread()
{
    std::string html = "<div dir=\"ltr\">Sounds good, see you then.</div><br>";
    // No quote is closed until the second loop, so each message lies inside the one before it: 12
    // levels of a div and a blockquote, 24 open elements at the deepest point.
    for (int i = 0; i < 12; ++i)
        html += fmt::format("<div class=\"gmail_quote\"><div dir=\"ltr\">On day {0}, person {0} "
                            "wrote:</div><blockquote class=\"gmail_quote\" style=\"margin:0 0 0 "
                            ".8ex;border-left:1px #ccc solid\">Earlier message number {0} with "
                            "a link https://example.com/x?utm_campaign={0}<br>",
                            i);
    for (int i = 0; i < 12; ++i)
        html += "</blockquote></div>";
    return html;
}

// Quoted history at its worst: 2 MB of quotes nested 200 deep (400 elements, within what the
// parser is given), again and again.
std::string quote_storm(std::size_t size)
{
    std::string html = "<p>Top reply</p>";
    // Each round closes all it opened, so depth stays at 400 while length grows. A round is 200 x
    // (50 + 19) + 4 = 13,804 bytes; for 2,000,000 bytes that takes 145 rounds and gives 2,001,596.
    while (html.size() < size) {
        for (int i = 0; i < 200; ++i)
            html += "<div class=\"gmail_quote\">q<blockquote type=\"cite\">";
        for (int i = 0; i < 200; ++i)
            html += "</blockquote></div>";
        html += "<br>";
    }
    return html;
}

// Addresses stand without a scheme and paragraphs are parted by blank lines, so links have to be
// found in the text. The ending is an attribution line with "> " quotes, the plain-text form of
// quoted history.
std::string plain_mail()
{
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += fmt::format("Paragraph {} talks about www.example.com/p{}?utm_source=x and "
                            "mail@example.org.\n\n",
                            i, i);
    text += "On Monday, Anna wrote:\n> quoted\n> more quoted\n";
    return text;
}

using Work = std::function<void()>;

// Filled differently by its two makers: cold() sets ms and peak_kb and leaves cpu_ms empty, while
// warm() sets ms and cpu_ms and leaves peak_kb at 0. Read only the fields the maker filled.
struct Sample {
    std::vector<double> ms;
    std::vector<double> cpu_ms; // this thread's processor time: what a busy machine adds drops out
    long peak_kb = 0;
};

// Meaningful only as the difference of two readings on the same thread; work handed to other
// threads is not counted.
double thread_cpu_ms()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    std::size_t index = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
    return v[index];
}

double time_once(const Work& work)
{
    auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One rendering per fresh process: nothing compiled or cached yet.
Sample cold(const Work& work, int runs)
{
    Sample sample;
    for (int i = 0; i < runs; ++i) {
        int fds[2];
        if (pipe(fds) != 0)
            std::abort();
        // The child starts as a copy of this process, so it can use the input that work refers to
        // without building it again, and the fork itself stays outside the timing.
        pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            double ms = time_once(work);
            if (write(fds[1], &ms, sizeof ms) != sizeof ms)
                _exit(1);
            // Leaves with _exit, not exit, so that output still buffered from the parent is not
            // flushed a second time by the child.
            _exit(0);
        }
        // Must come before the read: while the parent holds a write end, a child that dies without
        // writing would leave the read waiting forever. With it closed, the read returns 0.
        close(fds[1]);
        double ms = 0;
        // A child that aborted sends nothing and its run is left out, so ms can hold fewer entries
        // than runs.
        if (read(fds[0], &ms, sizeof ms) == sizeof ms)
            sample.ms.push_back(ms);
        close(fds[0]);
        int status = 0;
        rusage usage{};
        // Reaps the child and yields the usage of that process alone, so one run's peak is not
        // mixed with another's.
        wait4(child, &status, 0, &usage);
        sample.peak_kb = std::max(sample.peak_kb, usage.ru_maxrss);
    }
    return sample;
}

Sample warm(const Work& work, int runs)
{
    Sample sample;
    // One run that is not recorded, so first-use costs stay out of the figures.
    work();
    for (int i = 0; i < runs; ++i) {
        // The processor readings enclose the timed call, so ms and cpu_ms at the same index belong
        // to the same run.
        double cpu = thread_cpu_ms();
        sample.ms.push_back(time_once(work));
        sample.cpu_ms.push_back(thread_cpu_ms() - cpu);
    }
    return sample;
}

// Expects c from cold() and w from warm(), since it takes the peak from one and processor time
// from the other. Throughput uses the warm median: 2,000,000 bytes in 40 ms is 2 / 0.04 = 50 MB/s.
void report(const char* name, std::size_t bytes, const Sample& c, const Sample& w)
{
    fmt::print("{:<34} {:>9} B  cold median {:8.2f} ms p95 {:8.2f} ms  warm median {:8.2f} ms "
               "p95 {:8.2f} ms (cpu {:7.2f} ms)  peak {:4} MB  {:6.1f} MB/s warm\n",
               name, bytes, percentile(c.ms, 0.5), percentile(c.ms, 0.95), percentile(w.ms, 0.5),
               percentile(w.ms, 0.95), percentile(w.cpu_ms, 0.5), c.peak_kb / 1024,
               bytes / 1e6 / (percentile(w.ms, 0.5) / 1000));
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 15;
    // Stopping one short of the end keeps argv[i + 1] valid, so a last "--runs" without a value is
    // ignored. Values under 3, and text that atoi reads as 0, become 3.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::max(3, std::atoi(argv[i + 1]));

    const wh::reader::InlinePictureMap pictures;
    const wh::reader::ReaderOptions options;
    // The returned closure keeps a reference to html, so callers must pass a named string that
    // outlives it, never a temporary. An empty result aborts: in cold() that ends only the child,
    // in warm() the whole benchmark.
    auto render = [&](const std::string& html) {
        return [&html, &pictures, &options] {
            auto r = wh::reader::render_html_body(html, pictures, options);
            if (r.html.empty())
                std::abort();
        };
    };
    auto parse_only = [](const std::string& html) {
        return [&html] {
            // Parses the input as the content of a body and records no parse errors. Freeing the
            // tree with the same options is part of the time measured.
            GumboOptions o = kGumboDefaultOptions;
            o.fragment_context = GUMBO_TAG_BODY;
            o.max_errors = 0;
            GumboOutput* out = gumbo_parse_with_options(&o, html.data(), html.size());
            gumbo_destroy_output(&o, out);
        };
    };
    auto text_only = [](const std::string& html) {
        return [&html] {
            if (wh::core::html_to_text(html).empty())
                std::abort();
        };
    };

    fmt::print("reader pipeline, {} runs each (cold: one rendering per fresh process)\n", runs);
    for (std::size_t size : {1'000u, 50'000u, 500'000u, 2'000'000u}) {
        const std::string html = newsletter(size);
        auto label = fmt::format("newsletter {} KB", size / 1000);
        report(label.c_str(), html.size(), cold(render(html), runs), warm(render(html), runs));
        if (size == 2'000'000u) {
            // Where the time goes, stage by stage (warm medians).
            const auto structured = wh::reader::restructure_html(html).html;
            std::string cleaned;
            // State and context are made anew on each call, so repeated runs do not build on one
            // another. The result is assigned to cleaned, which the designed-mail and folding
            // stages read, so clean must run before them.
            auto clean = [&] {
                wh::reader::RenderState state;
                wh::reader::PictureContext context{options.image_proxy_prefix, false, pictures};
                cleaned =
                    wh::reader::clean_html(structured, wh::reader::CleanMode::full, state, context);
            };
            clean();
            auto stage = [&](const char* name, const Work& work) {
                auto sample = warm(work, runs);
                fmt::print("  stage {:<27} warm median {:8.2f} ms (cpu {:7.2f} ms)\n", name,
                           percentile(sample.ms, 0.5), percentile(sample.cpu_ms, 0.5));
            };
            stage("first pass (structure)", [&] { (void)wh::reader::restructure_html(html); });
            stage("text stand-ins (in the above)",
                  [&] { (void)wh::reader::stand_in_text_runs(structured); });
            stage("parse, clean and rewrite", clean);
            stage("designed-mail test", [&] { (void)wh::reader::is_designed(cleaned, false); });
            stage("folding", [&] { (void)wh::reader::fold_html(cleaned, "More"); });
            // Both baselines take the original html, the same input as the full rendering above,
            // so the rows compare directly.
            report("  baseline: gumbo parse alone", html.size(), cold(parse_only(html), runs),
                   warm(parse_only(html), runs));
            report("  baseline: html_to_text", html.size(), cold(text_only(html), runs),
                   warm(text_only(html), runs));
        }
    }
    const std::string deep = deep_document(100'000);
    report("100,000-deep nesting", deep.size(), cold(render(deep), runs), warm(render(deep), runs));
    // Nesting built to defeat the first pass's count: the parser's own budget bounds these.
    for (std::string_view unit : {"<div><table><td>", "<div></span>", "<svg><style><div>"}) {
        std::string bomb;
        for (int i = 0; i < 40'000; ++i)
            bomb += unit;
        auto label = fmt::format("40,000 x {}", unit);
        // Three runs whatever --runs says. With three values the p95 is simply the largest.
        report(label.c_str(), bomb.size(), cold(render(bomb), 3), warm(render(bomb), 3));
    }
    // One tag that never closes, with endless attributes: the parser compares each new
    // attribute with all before it.
    for (std::string_view unit : {"<table ", "<svg><style><br "}) {
        std::string crowded(unit);
        // Only the part from the last '<' is repeated, so "<svg><style>" is opened once and each
        // further "<br " falls inside the tag that is still open.
        while (crowded.size() < 2'000'000)
            crowded += unit.substr(unit.rfind('<'));
        auto label = fmt::format("2 MB of {}...", unit);
        report(label.c_str(), crowded.size(), cold(render(crowded), 3), warm(render(crowded), 3));
    }
    // End tags with nothing of their name open, under as many open elements as are let through.
    for (std::string_view unit :
         {"</div>", "</td>", "</table>", "</b>", "</p>", "</b></i>", "</em></div>"}) {
        std::string stray;
        for (int i = 0; i < 500; ++i)
            stray += "<span>";
        while (stray.size() < 4'000'000)
            stray += unit;
        auto label = fmt::format("4 MB of stray {} under 500", unit);
        report(label.c_str(), stray.size(), cold(render(stray), 3), warm(render(stray), 3));
        // Times the first pass on the same input, to show how much of the row above it accounts
        // for.
        report("  first pass alone", stray.size(),
               cold([&] { (void)wh::reader::restructure_html(stray); }, 3),
               warm([&] { (void)wh::reader::restructure_html(stray); }, 3));
    }
    // End tags of two names taking turns, after one list item and one definition were made.
    {
        std::string stray = "<ul><li>a<dl><dd>b</dd></dl></li></ul>";
        for (int i = 0; i < 500; ++i)
            stray += "<span>";
        // The list item and the definition are closed before the 500 spans open, so none of the
        // nearly 400,000 pairs of end tags finds its element open.
        while (stray.size() < 4'000'000)
            stray += "</li></dd>";
        report("4 MB of alternating </li></dd> under 500", stray.size(), cold(render(stray), 3),
               warm(render(stray), 3));
    }
    const std::string storm = quote_storm(2'000'000);
    report("2 MB of deeply nested quotes", storm.size(), cold(render(storm), runs),
           warm(render(storm), runs));
    const std::string thread = reply_thread();
    report("reply with 12 nested quotes", thread.size(), cold(render(thread), runs),
           warm(render(thread), runs));
    const std::string plain = plain_mail();
    auto plain_work = [&] {
        if (wh::reader::render_plain_body(plain, options).html.empty())
            std::abort();
    };
    report("plain text with links", plain.size(), cold(plain_work, runs), warm(plain_work, runs));
    return 0;
}
