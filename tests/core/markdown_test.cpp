/*
 * Checks markdown_to_html and markdown_to_plain_text by comparing their output with exact expected
 * strings. Most of the dialect sits in tables of Case pairs that a loop feeds through one of the
 * two functions, printing the source of a row that fails. Separate tests cover what the tables
 * cannot show well: which characters end a link address, how a very long line of broken links
 * behaves, and where quote nesting stops. The tests share no state, so their order does not
 * matter.
 */
#include "core/markdown.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace wh::core;

// The second field holds whatever the function under test should return: HTML in the first table,
// plain text in the last one.
struct Case {
    std::string markdown;
    std::string html;
};

TEST(MarkdownToHtml, RendersTheDialect)
{
    // The rows also fix where blocks begin and end. The markers "-", "*", "+" and the bullet share
    // one list, but going from "- a" to "1. b" closes the ul and opens an ol. The written numbers
    // 3 and 7 leave no trace in the HTML. A fence without its closing line runs to the end of the
    // text, and the word after the opening fence is dropped.
    const std::vector<Case> cases = {
        {"Hello\nworld", "<p>Hello<br>world</p>"},
        {"a\n\nb", "<p>a</p><p>b</p>"},
        {"## Plan", "<h2>Plan</h2>"},
        {"#Plan", "<p>#Plan</p>"},
        {"####### x", "<p>####### x</p>"},
        {"3. c\n7. d", "<ol><li>c</li><li>d</li></ol>"},
        {"- a\n1. b", "<ul><li>a</li></ul><ol><li>b</li></ol>"},
        {"* a\n+ b\n\u2022 c", "<ul><li>a</li><li>b</li><li>c</li></ul>"},
        {"text\n- item\nmore", "<p>text</p><ul><li>item</li></ul><p>more</p>"},
        {"> a\n> > b", "<blockquote><p>a</p><blockquote><p>b</p></blockquote></blockquote>"},
        {"```\n<b>x</b>\n```", "<pre><code>&lt;b&gt;x&lt;/b&gt;</code></pre>"},
        {"```js\n  keep  \n\nall", "<pre><code>  keep  \n\nall</code></pre>"},
        {"`**x**`", "<p><code>**x**</code></p>"},
        {"``not code`", "<p>`<code>not code</code></p>"},
        {"[site](https://example.com)", "<p><a href=\"https://example.com\">site</a></p>"},
        {"[a](https://a.b) and [c](https://c.d)",
         "<p><a href=\"https://a.b\">a</a> and <a href=\"https://c.d\">c</a></p>"},
        {"[[x](https://a.b)", "<p><a href=\"https://a.b\">[x</a></p>"},
        // A code span in the address would put markup inside the attribute.
        {"[a](https://x.org/`b`)", "<p>[a](https://x.org/<code>b</code>)</p>"},
        {"[`b`](https://x.org)", "<p><a href=\"https://x.org\"><code>b</code></a></p>"},
        {"[mail](mailto:a@b.c)", "<p><a href=\"mailto:a@b.c\">mail</a></p>"},
        {"[site](ftp://example.com)", "<p>[site](ftp://example.com)</p>"},
        {"[site](https://)", "<p>[site](https://)</p>"},
        {"[site](https://a b)", "<p>[site](https://a b)</p>"},
        {"[](https://example.com)", "<p>[](https://example.com)</p>"},
        {"[x](javascript:alert(1))", "<p>[x](javascript:alert(1))</p>"},
        {"**bold** and *em* and _em_",
         "<p><strong>bold</strong> and <em>em</em> and <em>em</em></p>"},
        {"snake_case_name and 2*3*4", "<p>snake_case_name and 2*3*4</p>"},
        {"<script>alert(1)</script>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
        // Markers pair neither across a link nor across the bold or italic text before them.
        {"*a [b*](https://x.com) c", "<p>*a <a href=\"https://x.com\">b*</a> c</p>"},
        {"**a [b**](https://x.com)", "<p>**a <a href=\"https://x.com\">b**</a></p>"},
        {"[a *b* **c** `d`](https://x.com)",
         "<p><a href=\"https://x.com\">a <em>b</em> <strong>c</strong> <code>d</code></a></p>"},
        {"*see [a](https://x.com)*", "<p><em>see <a href=\"https://x.com\">a</a></em></p>"},
        {"_a **b_ c**", "<p>_a <strong>b_ c</strong></p>"},
        {"_a *b_ c*", "<p>_a <em>b_ c</em></p>"},
        {"a ***word*** b", "<p>a <em><strong>word</strong></em> b</p>"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(markdown_to_html(c.markdown), c.html) << c.markdown;
}

// An em tag inside the href value would break the link, so the underscores of the address have to
// arrive unchanged.
TEST(MarkdownToHtml, EmphasisNeverEntersLinkAddresses)
{
    EXPECT_EQ(markdown_to_html("[a](https://x.org/_p_/)"),
              "<p><a href=\"https://x.org/_p_/\">a</a></p>");
}

TEST(MarkdownToHtml, LinkAddressesEndAtAnyWhiteSpace)
{
    // A no-break or ideographic space ends an address as a plain space does: the address is no
    // link then, as the composer's preview shows it.
    for (const std::string space : {" ", "\t", "\u00A0", "\u0085", "\u2007", "\u3000"}) {
        // The space stands between "x.org" and "y", so trimming the ends of the address could not
        // make this a link.
        const std::string source = "[a](https://x.org" + space + "y)";
        EXPECT_EQ(markdown_to_html(source), "<p>[a](https://x.org" + space + "y)</p>") << source;
    }
    // Characters that are not white space stay part of the address.
    EXPECT_EQ(markdown_to_html("[a](https://x.org/\u00E9\u200B)"),
              "<p><a href=\"https://x.org/\u00E9\u200B\">a</a></p>");
}

TEST(MarkdownToHtml, ReadsALineOfUnfinishedLinksInOnePass)
{
    // Each "[" of an unfinished link used to search the rest of the line again for a code span
    // in its address: a line of two million of them took minutes.
    std::string line;
    // Twelve bytes a round make a line of 24 million bytes. No time is measured here: a search
    // that starts again at each bracket shows up as a test that hardly ends.
    for (int i = 0; i < 2'000'000; ++i)
        line += "[a](https://";
    // The complete link and code span at the end prove that the failed openings before them do not
    // stop later markup from being read.
    const std::string html = markdown_to_html(line + " [b](https://x.org) `c`");
    EXPECT_TRUE(html.ends_with("<a href=\"https://x.org\">b</a> <code>c</code></p>"));
    // Here the code span lies inside an unfinished address, so it loses its backticks while the
    // brackets around it stay as text.
    EXPECT_EQ(markdown_to_plain_text("[a](https://" + line + "`c`)"), "[a](https://" + line + "c)");
}

TEST(MarkdownToHtml, DeepQuotesStopNesting)
{
    // Of the 40 marks, 32 open quotes and the other 8 stay as escaped text in the innermost
    // paragraph.
    const std::string deep(40, '>');
    const std::string html = markdown_to_html(deep + " x");
    std::size_t opened = 0;
    for (std::size_t at = html.find("<blockquote>"); at != std::string::npos;
         at = html.find("<blockquote>", at + 1))
        ++opened;
    EXPECT_EQ(opened, 32u);
    EXPECT_NE(html.find("<blockquote><p>&gt;&gt;&gt;&gt;&gt;&gt;&gt;&gt; x</p></blockquote>"),
              std::string::npos);
}

TEST(MarkdownToPlainText, DropsMarksAndKeepsText)
{
    // List numbers are counted afresh, so 3 and 7 become 1 and 2. Blocks are parted by a blank
    // line, quote depth leaves no mark, and "&" and "<" come out unescaped because the result is
    // not HTML.
    const std::vector<Case> cases = {
        {"3. c\n7. d", "1. c\n2. d"},
        {"# Title\n\n**Bold** [link](https://x.org) `a<b`", "Title\n\nBold link a<b"},
        {"- one\n- two", "\u2022 one\n\u2022 two"},
        {"> quoted\n> > deeper", "quoted\n\ndeeper"},
        {"```\n**raw**\n```", "**raw**"},
        {"Tom & Jerry", "Tom & Jerry"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(markdown_to_plain_text(c.markdown), c.html) << c.markdown;
}

} // namespace
