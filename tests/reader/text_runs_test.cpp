// Text runs handed to the parser as stand-ins must build exactly the tree, and so exactly the
// cleaned output, that reading them character by character builds.
#include "reader/rewrite.hpp"
#include "reader/text_runs.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <gumbo.h>
#include <random>
#include <string>

namespace {

using namespace wh::reader;

// Every node of the parse, with the stand-ins put back wherever text can sit.
void dump(const GumboNode& node, const std::vector<std::string_view>& runs, std::string& out)
{
    // Quotes show where each text begins and ends, so two neighbouring text nodes do not dump like
    // one merged node. With an empty list of runs, as for the plain parse, there is nothing to put
    // back.
    auto put = [&](std::string_view text) {
        out += '"';
        restore_text_runs(text, runs, out);
        out += '"';
    };
    switch (node.type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
    case GUMBO_NODE_COMMENT:
        // The node type is part of the dump, so a run that turns a whitespace node into a text
        // node, or the other way round, shows as a difference even when the characters agree.
        out += "(" + std::to_string(node.type);
        put(node.v.text.text);
        out += ")";
        return;
    // The walk starts at the output's root element and goes down through children, so a document
    // node adds nothing; the case completes the switch over the node types.
    case GUMBO_NODE_DOCUMENT:
        return;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: {
        // A template node keeps its data in the same element member as an ordinary element, so
        // both cases share this code.
        const auto& e = node.v.element;
        // The namespace tells apart elements that share a tag number, such as a title in HTML and
        // one inside an SVG picture.
        out += "<" + std::to_string(e.tag) + ":" + std::to_string(e.tag_namespace);
        // All unknown elements share one tag number, so without the name two different ones would
        // dump alike.
        if (e.tag == GUMBO_TAG_UNKNOWN) {
            // A copy, because the next call narrows the piece in place from the whole tag to its
            // name. The piece points into the parsed input, which must therefore outlive the dump.
            GumboStringPiece name = e.original_tag;
            gumbo_tag_from_original_text(&name);
            // The name as the writer reads it; it can run into the attributes.
            restore_text_runs(std::string_view(name.data, name.length), runs, out);
        }
        // Attributes are written in the parser's order, so a changed order, a lost attribute or a
        // different choice between duplicates makes the dumps differ.
        for (unsigned i = 0; i < e.attributes.length; ++i) {
            const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
            out += ' ';
            out += a->name;
            out += '=';
            put(a->value);
        }
        out += '>';
        for (unsigned i = 0; i < e.children.length; ++i)
            dump(*static_cast<const GumboNode*>(e.children.data[i]), runs, out);
        // The end mark records the depth: a child inside its parent gives two end marks in a row,
        // while siblings each close before the next opens.
        out += "</>";
        return;
    }
    }
}

// Memory comes back zeroed, so a field the parser leaves unset reads the same in every parse. The
// first parameter is the parser's user data, which is not needed here.
void* zeroed(void*, std::size_t size)
{
    return std::calloc(1, size);
}

// Partner of the allocator above: what calloc hands out has to go back through free, so the two
// are set together.
void release(void*, void* pointer)
{
    std::free(pointer);
}

std::string tree(std::string_view html, const std::vector<std::string_view>& runs)
{
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = zeroed;
    options.deallocator = release;
    // The input is read as the content of a body element, so a bare cell or row tag outside a
    // table is dropped by the parser in both parses alike.
    options.fragment_context = GUMBO_TAG_BODY;
    // Keeps the parser from recording errors, which broken markup would produce in number and
    // which the dump does not look at.
    options.max_errors = 0;
    GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
    std::string out;
    // The nodes and their strings belong to the output, so the dump has to be finished before the
    // output is destroyed; the returned string is a copy of its own.
    dump(*output->root, runs, out);
    gumbo_destroy_output(&options, output);
    return out;
}

// The same tree and the same cleaned output both ways.
void expect_same(std::string_view html)
{
    // Names the input in each failure below. The copy into a string keeps the full length, and
    // printing it through the test library makes control characters and broken bytes visible.
    SCOPED_TRACE(testing::Message() << "input: " << testing::PrintToString(std::string(html)));
    auto stood_in = stand_in_text_runs(html);
    // Without runs there is nothing to put back, so only the cleaned output is compared below.
    if (!stood_in.runs.empty()) {
        EXPECT_EQ(tree(stood_in.html, stood_in.runs), tree(html, {}));
    }
    const std::string prefix = "wh-img://localhost/?u=";
    InlinePictureMap none;
    PictureContext pictures{prefix, false, none};
    for (auto mode : {CleanMode::full, CleanMode::strict}) {
        // Fresh states for each mode, so that counts from the full pass do not carry over into the
        // strict one.
        RenderState fast, slow;
        EXPECT_EQ(clean_html(html, mode, fast, pictures, TextRuns::stood_in),
                  clean_html(html, mode, slow, pictures, TextRuns::as_read));
        // The link count and parameter names are collected beside the returned text, so equal
        // output alone would not prove them equal.
        EXPECT_EQ(fast.cleaned_link_count, slow.cleaned_link_count);
        EXPECT_EQ(fast.removed_link_parameters, slow.removed_link_parameters);
    }
}

// Markup where a scan that lost track of the tokenizer would put a stand-in inside a tag, a
// comment or a raw-text element, or merge text the tree builder keeps apart.
const char* const tricky[] = {
    "<!-->a bc def<b>bold text</b>",
    "<!--->x yz <b>bold text</b>",
    "<!-- a --!>after the comment <i>it</i>",
    "<!-- a -- >still comment --> out of it now",
    "<!--x--!-->text after <b>b</b>",
    "<!--><a title=\"-->\">link text here</a>",
    "<?php echo 'hi there' ?>text here <b>x</b>",
    "</ x y>text here</p>more text",
    "</>abc def",
    "<!DOCTYPE html PUBLIC \"a>b\">text words here",
    "<![endif]-->text words <!--[if mso]><table><![endif]-->",
    "<a title=\"x>y\" href=foo>link text</a> after",
    "<a b='x\"y'c>text in it</a>",
    "<div a=b/>text text<div/ >more text</div>",
    "<p a = \"q\" / >paragraph text</p><p/x>next one</p>",
    "<a href=x\"y>text more</a>",
    "<a\nhref\n=\n'x'\n>text more</a>",
    "<style>p{color:red}</style >text after style",
    "<title>the title text</title>body text here",
    "<textarea>abc &amp; def</textarea>after the area",
    "<textarea>\nfirst line</textarea>",
    "<xmp><b>bold?</b> not</xmp>after xmp",
    "<iframe>inside frame text</iframe>after it",
    "<noembed><p>inside text</p></noembed>after it",
    "<noframes><p>inside text</p></noframes>after it",
    "<script>var a = \"</scr\" + \"ipt>\";</script>tail text here",
    "<script><!-- document.write(\"<script></script>\") --></script>after script",
    "<style>a</stylex>b</style>c d e f",
    "<STYLE>a b c</Style>after upper case",
    "AT&amp;T rocks the house",
    "&copy2024 text here &notit; there",
    "&#x41;BC def &#65;bc &#128512; smile",
    "&#xF0001; private use text",
    "&#983041; private use text",
    "<svg><style><!-- </style> --></svg>text after svg",
    "<math><mi>x y z</mi></math>text after math",
    "<select><style>a b c</style><option>one two three</select>after",
    "<noscript><p>text here</p></noscript>after",
    "<plaintext>a <b> c d e",
    "<template><style>x y z</style>a b c d</template>after",
    "<table>foo bar<tr><td>cell text</td></tr>baz qux</table>",
    "<table> <tr> x y </tr></table>",
    "<table><colgroup> words here<col></table>",
    "<b>one<p>two three</b>four five</p>",
    "<b><b><b><b>text text</b></b> more text",
    "<p><font color=red><font color=red><font color=red><font color=red>deep text</p>",
    "<pre>\nfirst line\nsecond line</pre>",
    "<pre>first line\nsecond line</pre>",
    "<listing>\nfirst line</listing>",
    "line one\r\nline two\rline three",
    "caf\xC3\xA9 na\xC3\xAFve \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 smile",
    "ab\xE2\x82"
    "cd efgh \xE2\x82\xC3\xA9t\xC3\xA9 words",
    "\xEF\xBB\xBF"
    "bom start text",
    "\xC2\x85xyz abc \xEF\xB7\x90"
    "abc def \xEF\xBF\xBE"
    "ghi",
    std::string("abc\0def ghi\0", 12).c_str(),
    "\xF3\xB0\x80\x80 abc def",
    "visit www.example.com/page?utm_source=x today, or mail a@example.org please",
    "<a href=\"https://e.com/?utm_source=n\">click here now</a> and www.x.com/y?fbclid=1",
    "<a href=\"https://e.com\">one<a href=\"https://f.com\">two three</a>",
    "text\x0Bwith\x01control chars\x7F here",
    "<p>a\fb\tc d</p>",
    "<img src=\"https://x.org/a.png\" alt=\"an image here\">caption text",
    "<input type=hidden value=x><table><input type=hidden>words<tr><td>cell</table>",
    "<frameset><frame>text here</frameset>",
    "<body bgcolor=red>inner body text</body>after the body",
    "<isindex prompt=\"search this\">text",
    "<image src=x>text <br/>more text<br></br>end",
    "unterminated <a href=\"x",
    "unterminated <!-- comment text",
    "unterminated <style>p{}",
    "a <b",
    "<",
    "<b class=\"abcd\"><b class=\"abcd\"><b class='abcd'><b class=\"abcd\"><p>text here</p>",
    "<b class=\"abcd\"><b class=\"abce\"><b class=\"abcd\"><b class=\"abcd\"><p>text</p>",
    "<a title=\"first one\" title=\"second one\" TITLE='third one'>text</a>",
    "<table><input type=\"hiddenx\"><input type=\"hidden\">text</table>",
    "&amp;&nbsp;&lt;b&gt; &quot;quoted&quot; &#39;single&#39; &amp &AMP; &ampx &amp;x",
    "<a href=\"https://e.com/?a=1&amp;b=2\">one</a><a href=\"https://e.com/?a=1&b=2\">two</a>",
    "<b title=\"x&amp;y z\"><b title=\"x&y z\"><b title=\"x&amp;y z\"><b title=\"x&y z\">t</b>",
    "<table>&nbsp;&nbsp;<tr><td>x</td></tr>&amp;&amp; words</table>",
    "<pre>&nbsp;\nline</pre><p>&lt;script&gt;alert(1)&lt;/script&gt;</p>",
    "<p style=\"a:b\"x style=\"c:d; e:f\">text</p><p style=\"a&amp;b\rc\">x</p>",
};

TEST(TextRuns, TrickyMarkupBuildsTheSameTree)
{
    // No early stop here: the checks do not abort, so one run reports each entry that fails.
    for (const char* html : tricky)
        expect_same(html);
    // Passed as a string with its length, 24 bytes, because a plain C string would end at the zero
    // byte after "abc" and the rest would go untested.
    expect_same(std::string("abc\0def ghi <b>x y z</b>", 24));
}

// Random documents from pieces of the same kinds of markup.
TEST(TextRuns, RandomDocumentsBuildTheSameTree)
{
    // Whole tags are mixed with halves and lone signs, so that joining them opens and closes
    // things by chance: "<div ", "a=b" and ">" make one tag, while " title=\"" swallows what
    // follows up to the next double quote.
    const std::vector<std::string> pieces = {
        "<p>",
        "</p>",
        "<b>",
        "</b>",
        "<table>",
        "<tr>",
        "<td>",
        "</table>",
        "<a href=\"https://x.org/?utm_source=a\">",
        "</a>",
        "<!--",
        "-->",
        "--!>",
        "<!",
        ">",
        "<",
        "</",
        "\"",
        "'",
        "=",
        "<style>",
        "</style>",
        "<title>",
        "</title>",
        "<script>",
        "</script>",
        "&amp;",
        "&",
        "&#",
        "x",
        " ",
        "\n",
        "\r",
        "\t",
        "some words",
        "more text",
        "caf\xC3\xA9",
        "\xE2\x82",
        "<div ",
        "a=b",
        "<pre>",
        "<li>",
        "<ul>",
        "<font color=red>",
        "<i>",
        "</i>",
        "www.example.com/x?fbclid=2 ",
        "<img src=x width=1>",
        "<br>",
        "<!DOCTYPE html>",
        "/",
        "<textarea>",
        "</textarea>",
        "<?",
        "]]>",
        "&nbsp;",
        "<b class=\"abcd\">",
        "<b class='abcd'>",
        "<a class=\"one two\" title=\"x &amp; y\">",
        "<input type=\"hidden\">",
        "<td style=\"color:red; width:10px\">",
        " title=\"",
        " href='https://x.org/p?q=1' ",
        "<font face=\"Arial Black\">",
        "<STYLE>",
        "</Style>",
        "<B CLASS=\"abcd\">",
        "<A HREF='https://x.org/q'>",
        "<TextArea>",
        "&lt;",
        "&quot;",
        "&#39;",
        " title=\"a&amp;b c\"",
        "-",
    };
    // The fixed seed repeats the same sequence on each run, so a failure can be reproduced with
    // the same standard library. Adding or moving a piece changes the documents drawn.
    std::mt19937 random(20261214);
    // Both bounds are inclusive, hence the size less one.
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(1, 40);
    for (int i = 0; i < 3000; ++i) {
        std::string html;
        for (int n = length(random); n > 0; --n)
            html += pieces[pick(random)];
        expect_same(html);
        // Stops at the first document that fails, which the trace has already printed, instead of
        // repeating one fault over thousands of inputs.
        if (HasFailure())
            return;
    }
}

TEST(TextRuns, ProseBecomesOneStandInPerRun)
{
    auto stood_in = stand_in_text_runs("<p>Hello there, world. &copy; goodbye &amp; now</p>");
    // An assertion that ends the test, since the next lines index both runs.
    ASSERT_EQ(stood_in.runs.size(), 2u);
    EXPECT_EQ(stood_in.runs[0], "Hello there, world.");
    EXPECT_EQ(stood_in.runs[1], "goodbye & now"); // as the parser decodes it
    // The input is 51 bytes long, so the bound shows that the prose really left the text given to
    // the parser.
    EXPECT_LT(stood_in.html.size(), 30u);
    // What the scan cannot follow goes to the parser as it is.
    for (const char* html : {"<svg>a b c</svg>", "<select>a b c</select>", "&#xF0000; text here",
                             "\xF3\xB0\x80\x80 text here", "<svg><![CDATA[a b c]]></svg>"})
        EXPECT_TRUE(stand_in_text_runs(html).runs.empty()) << html;
}

} // namespace
