/*
 * Checks how plain mail text becomes a reading page: which paragraphs stay visible and which fold
 * away as history, how addresses turn into links while markup is escaped, and that huge inputs
 * stay small. Each test renders a text and cuts the page down to its body. The folding test then
 * reduces that body to a short list of paragraph marks, so that each case can state its whole
 * result in a few words.
 */
#include "reader/plain.hpp"

#include <gtest/gtest.h>

namespace {

using namespace wh::reader;

std::string body_of(const RenderedBody& r)
{
    auto start = r.html.find("<body class=\"plain\">");
    EXPECT_NE(start, std::string::npos);
    // Fixed lengths: 20 is the opening body tag searched for above, 14 the closing body and html
    // tags (7 + 7), which must end the page with nothing after them.
    start += 20;
    return r.html.substr(start, r.html.size() - start - 14);
}

// Paragraphs as "v:" (visible) or "f:" (folded) followed by the first letters of their text.
std::vector<std::string> shape(const RenderedBody& r)
{
    std::vector<std::string> out;
    auto body = body_of(r);
    std::size_t pos = 0;
    while ((pos = body.find("<p", pos)) != std::string::npos) {
        // 28 is the length of the compared prefix with its closing quote, so a new class name
        // needs a new count.
        bool folded = body.compare(pos, 28, "<p class=\"wrenhollow-folded\"") == 0;
        auto text = body.find('>', pos) + 1;
        // Six bytes of escaped HTML, cut at the next tag: "Thanks!" gives "Thanks", and "> a"
        // gives "&gt; a", as the escape alone takes four.
        auto shown = body.substr(text, 6);
        out.push_back((folded ? "f:" : "v:") + shown.substr(0, shown.find('<')));
        pos = text;
    }
    return out;
}

TEST(PlainText, FoldsTheTrailingHistoryOnly)
{
    struct Case {
        const char* text;
        std::vector<std::string> paragraphs;
        bool folded;
    };
    const Case cases[] = {
        {"Hello Bo,\r\n\r\nThanks!\r\n\r\nOn Mon, Anna wrote:\r\n> old\r\n> text",
         {"v:Hello ", "v:Thanks", "f:On Mon"},
         true},
        {"> a\n> b\n\n> c", {"v:&gt; a", "v:&gt; c"}, false},
        {"Thanks\n\n-- \nAnna\n+1 555", {"v:Thanks", "f:-- "}, true},
        {"Thanks\n\nSent from my phone", {"v:Thanks", "f:Sent f"}, true},
        {"Thanks\n\nSent from my phone which has a very long signature line that goes on and "
         "on past 79",
         {"v:Thanks", "v:Sent f"},
         false},
        {"Note\n\n> ---------- Forwarded message ---------\n> From: x",
         {"v:Note", "v:&gt; -"},
         false},
        {"Yes.\n\nFrom: Anna\nSent: Monday\nTo: Bo\n\nEarlier text, not quoted\n\n> q",
         {"v:Yes.", "f:From: ", "f:Earlie", "f:&gt; q"},
         true},
        {"> earlier\n\nMy reply", {"v:&gt; e", "v:My rep"}, false},
        {"", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = render_plain_body(c.text, ReaderOptions{});
        EXPECT_EQ(shape(r), c.paragraphs);
        EXPECT_EQ(r.folded, c.folded);
        auto body = body_of(r);
        if (c.folded) {
            EXPECT_TRUE(body.starts_with("<input type=\"checkbox\" id=\"wrenhollow-fold\""));
            EXPECT_NE(body.find("class=\"wrenhollow-fold-button\""), std::string::npos);
        } else {
            // This needle also begins the button's and the folded paragraphs' class names, so none
            // of them may appear either.
            EXPECT_EQ(body.find("wrenhollow-fold"), std::string::npos);
        }
    }
}

TEST(PlainText, LinksAddressesAndEscapesEverythingElse)
{
    auto r = render_plain_body("Go to www.example.com?utm_source=a\n<script>x</script> "
                               "mail@example.org\n\nhttps://x.org/?fbclid=1&utm_medium=m",
                               ReaderOptions{});
    auto body = body_of(r);
    EXPECT_NE(body.find("<a href=\"https://www.example.com\" target=\"_blank\""),
              std::string::npos);
    EXPECT_NE(body.find("<br>&lt;script&gt;x&lt;/script&gt; <a href=\"mailto:mail@example.org\""),
              std::string::npos);
    EXPECT_EQ(body.find("<script"), std::string::npos);
    // Both web addresses lose parameters; the mail address is not counted. The names are expected
    // in sorted order, not in the order of the text.
    EXPECT_EQ(r.cleaned_link_count, 2u);
    EXPECT_EQ(r.removed_link_parameters,
              (std::vector<std::string>{"fbclid", "utm_medium", "utm_source"}));
    EXPECT_FALSE(r.has_remote_content);
    EXPECT_FALSE(r.designed);
}

// Text of one-letter paragraphs and empty lines is read whole, without a page element for each
// of its millions of paragraphs and line breaks.
TEST(PlainText, EndlessShortParagraphsAndLinesStayFewElements)
{
    std::string text;
    for (int i = 0; i < 200'000; ++i)
        text += "q\n\n";
    for (int i = 0; i < 200'000; ++i)
        text += "z\n";
    text += "end";
    const auto html = body_of(render_plain_body(text, {}));
    const auto count = [&](std::string_view needle) {
        std::size_t n = 0;
        for (auto at = html.find(needle); at != std::string::npos; at = html.find(needle, at + 1))
            ++n;
        return n;
    };
    EXPECT_LE(count("<p "), 20'000u);
    EXPECT_LE(count("<br>"), 150'000u);
    // Fewer elements must not mean lost text, so the letters are counted exactly. This relies on
    // the body's markup holding no q or z.
    EXPECT_EQ(count("q"), 200'000u);
    EXPECT_EQ(count("z"), 200'000u);
    EXPECT_TRUE(html.ends_with("z\nend</p>"));
    // The input is 200,000 * 3 + 200,000 * 2 + 3 = 1,000,003 bytes, so markup may add about one
    // and a half times that.
    EXPECT_LT(html.size(), 2'500'000u);
}

} // namespace
