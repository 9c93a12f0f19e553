#include "reader/folding.hpp"

#include <gtest/gtest.h>

namespace {

using namespace wh::reader;

const std::string button = "<label for=\"wrenhollow-fold\" class=\"wrenhollow-fold-button\" "
                           "title=\"More &amp; less\" aria-label=\"More &amp; "
                           "less\">\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2</label>";

FoldResult fold(std::string_view html)
{
    return fold_html(html, "More & less");
}

TEST(HtmlFolding, FoldsTrailingQuotesAndSignatures)
{
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"<p>Thanks!</p><div class=\"gmail_quote\"><div>On Mon X wrote:</div><blockquote "
         "type=\"cite\">old</blockquote></div>",
         "<p>Thanks!</p>{B}<div class=\"wrenhollow-folded gmail_quote\"><div>On Mon X "
         "wrote:</div><blockquote type=\"cite\">old</blockquote></div>"},
        {"<p>Hi</p><br><hr id=\"divRplyFwdMsg\"><div>From: a</div><p>old</p>",
         "<p>Hi</p><br>{B}<hr class=\"wrenhollow-fold-rest\" id=\"divRplyFwdMsg\"><div>From: "
         "a</div><p>old</p>"},
        {"<p>Hi</p><div class=\"gmail_signature\">Anna</div><br><br /><div>Sent from my "
         "phone</div>",
         "<p>Hi</p>{B}<div class=\"wrenhollow-folded gmail_signature\">Anna</div><br "
         "class=\"wrenhollow-folded\"><br class=\"wrenhollow-folded\" /><div "
         "class=\"wrenhollow-folded\">Sent from my phone</div>"},
        {"<P>Hi</P><DIV CLASS='yahoo_quoted'><div>x</div></DIV>",
         "<P>Hi</P>{B}<DIV CLASS='wrenhollow-folded yahoo_quoted'><div>x</div></DIV>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = fold(c.in);
        std::string expected = c.out;
        expected.replace(expected.find("{B}"), 3, button);
        EXPECT_TRUE(r.folded);
        EXPECT_EQ(r.html, expected);
    }
}

TEST(HtmlFolding, LeavesMailWholeWhenFoldingWouldHideSomethingItShouldNot)
{
    const char* cases[] = {
        // new text after the quote
        "<p>Hi</p><div class=\"gmail_quote\">old</div><p>more news</p>",
        // the same, with a tag in the quote's style text that no closing tag answers
        "<p>Hi</p><div class=\"gmail_quote\"><style>.x{content:\"<div>\"}</style>old</div>"
        "<p>more news</p>",
        // nothing visible before the quote
        "<div>&nbsp;</div><div class=\"gmail_quote\">old</div>",
        // forwarded mail stays open, and so does anything before it
        "<p>Hi</p><div class=\"gmail_quote\">a</div><div class=\"gmail_quote\">---------- "
        "Forwarded MESSAGE ---------</div>",
        "<p>Hi</p><blockquote type=cite><b>Subject:</b> Fwd: plans</blockquote>",
        // a sign-off followed by more than 80 characters without a tag
        "<p>Hi</p><div>Sent from my phone and this line keeps going on and on well past the "
        "eighty characters allowed</div>",
        // no candidate at all
        "<p>Just a note.</p>",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        auto r = fold(c);
        EXPECT_FALSE(r.folded);
        EXPECT_EQ(r.html, c);
    }
}

TEST(HtmlFolding, NestedQuotesFoldOnce)
{
    auto r = fold("<p>Hi</p><div class=\"gmail_quote\">a<blockquote type=\"cite\">b<div "
                  "class=\"gmail_quote\">c</div></blockquote></div>");
    EXPECT_TRUE(r.folded);
    EXPECT_EQ(r.html.find("wrenhollow-folded"), r.html.rfind("wrenhollow-folded"));
}

TEST(HtmlFolding, StyleTextIsNoMarkup)
{
    // A quote's tag written in style text folds nothing and marks nothing there.
    auto r = fold("<p>hi</p><style>.a{} <div class=\"gmail_quote\"></style><p>more</p>");
    EXPECT_FALSE(r.folded);
    EXPECT_EQ(r.html.find("wrenhollow"), std::string::npos);

    // A line break written in style text after a quote is left as written; one after the
    // style is marked.
    r = fold("<p>hi</p><div class=\"gmail_quote\">q</div><style>a{b:image(<br</style><br>");
    EXPECT_TRUE(r.folded);
    EXPECT_NE(r.html.find("<style>a{b:image(<br</style><br class=\"wrenhollow-folded\">"),
              std::string::npos)
        << r.html;

    // Tags that never close there are not each searched to the end of the text.
    std::string open_tags = "<p>hi</p><div class=\"gmail_quote\">q</div><style>";
    while (open_tags.size() < 2'000'000)
        open_tags += "<div style='border-top:solid";
    EXPECT_TRUE(fold(open_tags + "</style>").folded);
}

TEST(DesignedMail, RecognisesLayoutNotWordProcessorColours)
{
    EXPECT_TRUE(is_designed("<table width=\"600\"><tr><td>x</td></tr></table>", false));
    EXPECT_TRUE(is_designed("<table bgcolor=\"#fff\">", false));
    EXPECT_TRUE(is_designed("<div style=\"width: 480px\">", false));
    EXPECT_TRUE(is_designed("<style>@media (max-width:600px){}</style>", false));
    EXPECT_FALSE(is_designed("<table width=\"300\"><p>hi</p>", false));
    // Mail as written, in capitals as often as not.
    EXPECT_TRUE(is_designed("<TABLE BGCOLOR=\"#FFF\">", false));
    EXPECT_TRUE(is_designed("<div style=\"WIDTH: 480PX\">", false));
    EXPECT_TRUE(is_designed("<style>@MEDIA (max-width:600px){}</style>", false));
    EXPECT_FALSE(is_designed("<p>mail me @ home, @medi</p>", false));
    const char* cocoa = "<style>p.p1 {margin: 0; background-color: #ffffff}</style><p "
                        "class=\"p1\">hi</p>";
    EXPECT_FALSE(is_designed(cocoa, true));
    EXPECT_TRUE(is_designed(cocoa, false));
    EXPECT_FALSE(is_designed("<style>P.P1 {BACKGROUND-COLOR: #FFFFFF}</style>", true));
    // Rules whose block never closes are no rules; a large run of them is read once.
    std::string open_rules = "<style>";
    while (open_rules.size() < 2'000'000)
        open_rules += "p.p1 {";
    EXPECT_FALSE(is_designed(open_rules + "</style>", true));
    EXPECT_TRUE(is_designed(open_rules + "background: #fff</style>", true));
}

TEST(VisibleText, IgnoresTagsStyleAndSpaceEntities)
{
    EXPECT_FALSE(has_visible_text("<style>p{}</style><br>&nbsp;&#8203; <title>t</title>"));
    EXPECT_TRUE(has_visible_text("<b>\xC3\xA9</b>"));
    EXPECT_TRUE(has_visible_text("7"));
}

} // namespace
