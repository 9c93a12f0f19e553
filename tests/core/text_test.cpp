#include "core/text.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace wh::core;

struct Case {
    std::string input;
    std::string expected;
};

TEST(HtmlToText, ConvertsMarkupAndReferences)
{
    const std::vector<Case> cases = {
        {"<p>Hello&nbsp;<b>world</b></p><p>Next</p>", "Hello world\n\nNext"},
        {"a<br>b", "a\nb"},
        {"a<br/>b<BR class=x>c", "a\nb\nc"},
        {"<td>1</td><td>2</td>", "1 2"},
        {"<style>p{}</style>Text", "Text"},
        {"<STYLE>p{}</STYLE>Text", "Text"},
        {"<style>a</style>x<style>b</style>y<title>t</title>z", "x y z"},
        {"<style>a<style>b</style>c", "c"},
        {"<script>x</script >y", "x y"},
        {"<title>T</title", "T</title"},
        {"<p>a</p >b", "a b"},
        {"AT&T", "AT&T"},
        {"&unknown;", "&unknown;"},
        {"&#8212;|&#x2014;", "\u2014|\u2014"},
        {"&#X2014;", "&#X2014;"},
        {"&#12a;x", "x"},
        {"&#xD800;&#x110000;z", "z"},
        {"a&#0;b&#x0;c", "a\uFFFDb\uFFFDc"},
        {"&AMP; &lt;&GT; &quot;&apos;", "& <> \"'"},
        {"a&zwnj;b&hellip;&ldquo;q&rdquo;", "ab\u2026\u201Cq\u201D"},
        {"1 < 2 and 3 > 2", "1 2"},
        {"x < y", "x < y"},
        {"a<!-- hidden <b> -->b", "a b"},
        {"a<!-- open", "a<!-- open"},
        {"<!DOCTYPE html><html><head><meta x></head><body>Hi</body></html>", "Hi"},
        {"<div>  lots \t of\u00A0\u00A0 space </div>", "lots of space"},
        {"<p>a</p><p></p><p></p><p>b</p>", "a\n\nb"},
        // A block starts a line; a tag that merely carries a block's name does not.
        {"Ann wrote:<blockquote type=cite>old</blockquote>new", "Ann wrote:\nold\n\nnew"},
        {"Hi<div>there<P class=x>you</p></div>", "Hi\nthere\nyou"},
        {"a<li>b<h2>c", "a\nb\nc"},
        {"a<pre>b<divx>c", "a b c"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(html_to_text(c.input), c.expected) << c.input;
}

TEST(TidyTextLines, KeepsOneEmptyLineAndCarriageReturns)
{
    EXPECT_EQ(tidy_text_lines("  a  \n\n\n\n  b\t\tc  \n"), "a\n\nb c");
    EXPECT_EQ(tidy_text_lines("a\r\nb"), "a\r\nb");
    EXPECT_EQ(tidy_text_lines("\u3000x\u3000"), "x");
}

TEST(StripLinksAndPlaceholders, RemovesAddressesAndPlaceholders)
{
    EXPECT_EQ(strip_links_and_placeholders("See https://example.com/a?b=c. Thanks"),
              "See . Thanks");
    EXPECT_EQ(strip_links_and_placeholders("[image: Logo]\nHello <www.example.org>"), "Hello");
    EXPECT_EQ(strip_links_and_placeholders("[CID: 123] x"), "x");
    // Without a trigger word the text is returned untouched, not even tidied.
    const std::string untouched = "  two  spaces \n\n\n\n";
    EXPECT_EQ(strip_links_and_placeholders(untouched), untouched);
}

TEST(StripFooterLines, CutsFooterAndAddressBlock)
{
    EXPECT_EQ(strip_footer_lines("a\nb\nUnsubscribe"), "a\nb\nUnsubscribe");
    const std::string mail = "Hi\nline 2\nline 3\nline 4\nline 5\nExample Corp\n12 Main Street\n"
                             "Unsubscribe\nmore\nend";
    EXPECT_EQ(strip_footer_lines(mail), "Hi\nline 2\nline 3\nline 4\nline 5");
    // Without an address line the name line above the footer stays.
    EXPECT_EQ(strip_footer_lines("a\nb\nc\nd\nSigned, Anna\n\u00A9 2024 Corp"),
              "a\nb\nc\nd\nSigned, Anna");
    // A footer word only in the first half is not a footer.
    EXPECT_EQ(strip_footer_lines("unsubscribe here\nb\nc\nd\ne\nf"),
              "unsubscribe here\nb\nc\nd\ne\nf");
    // The climb never passes the middle line.
    EXPECT_EQ(strip_footer_lines("a\nb\n1 High Street\n2 Low Road\nPO Box 5\nAll rights reserved"),
              "a\nb\n1 High Street");
}

TEST(StripReplyPrefixes, GivesTheSubjectKey)
{
    const std::vector<Case> cases = {
        {"RE: Fwd: Re[3]: Budget", "budget"},
        {"budget", "budget"},
        {"Re - Budget", "re - budget"},
        {"  AW: SV :  WG: Antw: Plan  ", "plan"},
        {"Re[x]: a", "re[x]: a"},
        {"Fw:Réunion ÉTÉ", "réunion été"},
        {"Reply: a", "reply: a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(strip_reply_prefixes(c.input), c.expected) << c.input;
}

TEST(CollapseWhitespace, JoinsWordsWithSingleSpaces)
{
    EXPECT_EQ(collapse_whitespace(" a\t\nb\u00A0\u2003c  "), "a b c");
    EXPECT_EQ(collapse_whitespace(" \n "), "");
}

TEST(SplitIntoParagraphs, SplitsAtBlankLines)
{
    EXPECT_EQ(split_into_paragraphs("a\r\n\r\nb\n\n\n\nc  \n"),
              (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(split_into_paragraphs("one\ntwo\n\n\nthree"),
              (std::vector<std::string>{"one\ntwo", "three"}));
    EXPECT_TRUE(split_into_paragraphs("").empty());
    EXPECT_TRUE(split_into_paragraphs("\n\n").empty());
}

TEST(NextNonblankTrimmedLine, SkipsBlankPieces)
{
    std::string_view rest = "  a \n\n \nb\n";
    std::vector<std::string> pieces;
    while (auto piece = next_nonblank_trimmed_line(rest, "\n"))
        pieces.emplace_back(*piece);
    EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(next_nonblank_trimmed_line(rest, "\n"));
}

} // namespace
