// Composition benchmark: builds realistic drafts (HTML bodies with quoted history from 1 KB
// to 2 MB, non-ASCII text, inline pictures and attachments) into outgoing messages and their
// SMTP data, and, in the same run, the same content with GMime's own writer as the baseline.
// The baseline does less: it writes the HTML as both alternatives (no plain-text rendering)
// and prepares no SMTP data. Prints cold (first) and warm medians and p95 per size and the
// ratio to the baseline.
//
// usage: smtp_compose_bench [rounds]

#include "mime/parser.hpp"
#include "smtp/message.hpp"
#include "smtp/reply.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <gmime/gmime.h>
#include <random>
#include <string>
#include <vector>

using namespace wh;
using Clock = std::chrono::steady_clock;

namespace {

// Adds whole paragraphs until the text reaches `target`, so the result overshoots by less than one
// paragraph; a target of 0 gives an empty string. Each paragraph takes 40 draws from `random`.
std::string paragraph_html(std::mt19937_64& random, std::size_t target)
{
    const char* words[] = {"budget",  "meeting", "Grüße",  "café",   "review", "launch",
                           "invoice", "naïve",   "report", "update", "plan",   "日本語"};
    std::string html;
    while (html.size() < target) {
        html += "<p style=\"margin:0 0 8px\">";
        for (int i = 0; i < 40; ++i) {
            // The 12 must equal the number of entries in `words`: a larger value would index past
            // the array, a smaller one would leave the last words unused.
            html += words[random() % 12];
            // A comma follows the words at i = 8, 17, 26 and 35; the others get a plain space.
            html += (i % 9 == 8) ? ", " : " ";
        }
        html += "<a href=\"https://example.org/x\">link</a></p>\n";
    }
    return html;
}

// Keeps the low eight bits of one generator draw per byte, so `size` also decides how far the
// shared generator moves on for whatever is built next.
std::string binary(std::mt19937_64& random, std::size_t size)
{
    std::string bytes(size, '\0');
    for (auto& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

// Always fills `data`, which gmime_baseline dereferences without checking. Without a `content_id`
// the HTML has nothing to refer to the attachment by.
core::DraftAttachment attachment(std::string name, std::string type, const std::string& bytes,
                                 std::optional<std::string> content_id = std::nullopt)
{
    core::DraftAttachment a;
    a.filename = std::move(name);
    a.mimeType = std::move(type);
    a.data = core::Bytes(bytes.begin(), bytes.end());
    a.contentId = std::move(content_id);
    return a;
}

// Splits `size` into quarters: for 100,000 bytes, about 25,000 each go to the body and the quoted
// history and 50,000 to attachments. At 1,000 each HTML target is 250, which a single paragraph
// already exceeds, and no attachments are added.
core::Draft make_draft(std::mt19937_64& random, std::size_t size)
{
    core::Draft draft;
    draft.id = "bench";
    draft.subject = "Re: Quarterly plan – Grüße aus Köln";
    for (int i = 0; i < 6; ++i) {
        draft.to.push_back({fmt::format("Person {}", i), fmt::format("p{}@example.org", i)});
    }
    // Half the size is the body and its quoted history; the rest attachments.
    draft.body = paragraph_html(random, size / 4);
    draft.quotedHtml = "<blockquote>" + paragraph_html(random, size / 4) + "</blockquote>";
    draft.references = {"<a@example.org>", "<b@example.org>"};
    draft.inReplyTo = "<b@example.org>";
    if (size >= 10'000) {
        // The `cid:logo` reference must equal the content id given to the picture just below, or
        // the body would point at no attachment.
        draft.body += "<img src=\"cid:logo\">";
        draft.attachments.push_back(
            attachment("logo.png", "image/png", binary(random, size / 8), "logo"));
        // Takes what the picture left of the attachment half: for 100,000 that is 50,000 - 12,500
        // = 37,500 bytes.
        draft.attachments.push_back(
            attachment("Übersicht Q3.pdf", "application/pdf", binary(random, size / 2 - size / 8)));
    }
    return draft;
}

// Builds a mixed part holding the alternatives and then the attachments. Every object is released
// here once its container has taken its own reference, so freeing the message at the end frees the
// whole tree.
std::string gmime_baseline(const core::Draft& draft)
{
    auto* message = g_mime_message_new(TRUE);
    g_mime_message_set_subject(message, draft.subject.c_str(), "utf-8");
    auto* alternative = g_mime_multipart_new_with_subtype("alternative");
    // Runs inside the timed call, so turning the draft into HTML counts towards the baseline too.
    const auto html = core::write_draft_html(draft);
    for (const auto& [subtype, text] :
         {std::pair<const char*, const std::string*>{"plain", &html}, {"html", &html}}) {
        auto* part = g_mime_text_part_new_with_subtype(subtype);
        g_mime_text_part_set_text(part, text->c_str());
        g_mime_part_set_content_encoding(GMIME_PART(part), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
        g_mime_multipart_add(alternative, GMIME_OBJECT(part));
        g_object_unref(part);
    }
    auto* mixed = g_mime_multipart_new_with_subtype("mixed");
    g_mime_multipart_add(mixed, GMIME_OBJECT(alternative));
    g_object_unref(alternative);
    for (const auto& a : draft.attachments) {
        // The draft's own MIME type and content id are not carried over; the inline picture is
        // written as an ordinary octet-stream part.
        auto* part = g_mime_part_new_with_type("application", "octet-stream");
        auto* stream = g_mime_stream_mem_new_with_buffer(
            reinterpret_cast<const char*>(a.data->data()), a.data->size());
        // The default encoding here marks the stream as raw bytes; the base64 set on the part
        // below is what the writer applies on output.
        auto* wrapper = g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
        g_mime_part_set_content(part, wrapper);
        g_mime_part_set_filename(part, a.filename.c_str());
        g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
        g_mime_multipart_add(mixed, GMIME_OBJECT(part));
        g_object_unref(wrapper);
        g_object_unref(stream);
        g_object_unref(part);
    }
    g_mime_message_set_mime_part(message, GMIME_OBJECT(mixed));
    g_object_unref(mixed);
    char* text = g_mime_object_to_string(GMIME_OBJECT(message), nullptr);
    // GMime hands over an allocated C string, so it is copied before g_free releases it.
    std::string out(text);
    g_free(text);
    g_object_unref(message);
    return out;
}

struct Stats {
    double cold_ms = 0;
    double median_ms = 0;
    double p95_ms = 0;
};

// Needs at least two rounds, because the first is kept apart as the cold time and the warm figures
// index into the rest.
template <class F> Stats measure(int rounds, F&& run)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        run();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    Stats stats;
    stats.cold_ms = times.front();
    std::vector<double> warm(times.begin() + 1, times.end());
    std::sort(warm.begin(), warm.end());
    stats.median_ms = warm[warm.size() / 2];
    // With 41 rounds there are 40 warm times: the median is index 20 and p95 is index 40 * 95 /
    // 100 = 38, the second largest.
    stats.p95_ms = warm[std::min(warm.size() - 1, warm.size() * 95 / 100)];
    return stats;
}

} // namespace

int main(int argc, char** argv)
{
    // Text that is not a number becomes 0 and is raised to 3, which keeps measure's need for warm
    // rounds satisfied.
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 41;
    // Runs before any timing, so its work stays out of the first cold figure.
    mime::ensure_gmime();
    // The fixed seed gives the same drafts on every run. All sizes share the generator, so adding
    // or reordering sizes changes the content of the later ones.
    std::mt19937_64 random(25);
    core::Identity identity;
    identity.name = "Anna Berg";
    identity.address = "anna@example.org";

    fmt::print("{:>9} {:>10} | {:>28} | {:>28} | {:>6}\n", "size", "message", "compose+data ms",
               "GMime baseline ms", "ratio");
    fmt::print("{:>9} {:>10} | {:>8} {:>9} {:>9} | {:>8} {:>9} {:>9} | {:>6}\n", "", "bytes",
               "cold", "median", "p95", "cold", "median", "p95", "median");
    for (std::size_t size : {1'000u, 10'000u, 100'000u, 500'000u, 2'000'000u}) {
        const auto draft = make_draft(random, size);
        std::size_t message_bytes = 0;
        // Cold means the first round at this size; the smaller sizes have already run in the same
        // process.
        const auto ours = measure(rounds, [&] {
            const auto message = smtp::build_outgoing_message(draft, identity, false);
            const auto data = smtp::prepare_smtp_data(message.text);
            message_bytes = data.size();
        });
        std::size_t baseline_bytes = 0;
        const auto baseline =
            measure(rounds, [&] { baseline_bytes = gmime_baseline(draft).size(); });
        // The bytes column is the size of the prepared SMTP data. A ratio of 1.50 means composing
        // took half as long again as the baseline; below 1 it was quicker.
        fmt::print("{:>9} {:>10} | {:>8.3f} {:>9.3f} {:>9.3f} | {:>8.3f} {:>9.3f} {:>9.3f} | "
                   "{:>6.2f}\n",
                   size, message_bytes, ours.cold_ms, ours.median_ms, ours.p95_ms, baseline.cold_ms,
                   baseline.median_ms, baseline.p95_ms, ours.median_ms / baseline.median_ms);
        (void)baseline_bytes;
    }
    return 0;
}
