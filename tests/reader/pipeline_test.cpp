#include "platform/regex.hpp"
#include "readback.hpp"
#include "reader/addresses.hpp"
#include "reader/plain.hpp"
#include "reader/rewrite.hpp"
#include "reader/sanitize.hpp"
#include "reader/structure.hpp"
#include "reader/urls.hpp"

#include <gtest/gtest.h>
#include <gumbo.h>
#include <random>
#include <set>
#include <span>

namespace {

using namespace wh::reader;
using wh::platform::Regex;
using wh::test::Readback;

std::string body_of(const RenderedBody& r)
{
    auto start = r.html.find("<body class=\"");
    EXPECT_NE(start, std::string::npos);
    start = r.html.find("\">", start) + 2;
    return r.html.substr(start, r.html.size() - start - 14);
}

std::size_t occurrences(std::string_view text, std::string_view what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::string times(std::string_view unit, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += unit;
    return out;
}

RenderedBody render(std::string_view html, bool load = false, const InlinePictureMap& map = {})
{
    ReaderOptions options;
    options.load_remote_images = load;
    return render_html_body(html, map, options);
}

// Markup that runs script, navigates, submits, or loads anything, in the spellings mail uses
// against filters.
const char* const hostile[] = {
    "<script>document.title='x'</script>",
    "<SCRIPT SRC=//evil.example/x.js></SCRIPT>",
    "<scr<script>ipt>alert(1)</script>",
    "<img src=x onerror=alert(1)>",
    "<img src=\"x\" ONERROR = \"alert(1)\">",
    "<body onload=alert(1)>hi</body>",
    "<div onmouseover=\"alert(1)\" style=\"width:100px\">x</div>",
    "<a href=\"javascript:alert(1)\">x</a>",
    "<a href=\"java&#x09;script:alert(1)\">x</a>",
    "<a href=\" JaVaScRiPt:alert(1)\">x</a>",
    "<a href=\"data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==\">x</a>",
    "<a href=\"vbscript:msgbox(1)\">x</a>",
    "<form action=\"https://evil.example/\"><input name=p><button formaction=x>Go</button></form>",
    "<svg onload=alert(1)><script>alert(1)</script></svg>",
    "<svg><animate attributeName=href to=javascript:alert(1) /><a><text>x</text></a></svg>",
    "<svg><set attributeName=onmouseover to=alert(1) /></svg>",
    "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>",
    "<meta http-equiv=\"refresh\" content=\"0;url=https://evil.example/\">",
    "<base href=\"https://evil.example/\"><a href=\"x\">x</a>",
    "<iframe srcdoc=\"<script>alert(1)</script>\"></iframe>",
    "<iframe src=\"https://evil.example/\"></iframe>",
    "<object data=\"https://evil.example/x.swf\"></object><embed src=\"https://evil.example/\">",
    "<link rel=stylesheet href=\"https://evil.example/x.css\">",
    "<style>@import url(https://evil.example/a.css);</style>",
    "<style>@import 'https://evil.example/a.css'</style>",
    "<style>body{background:url(https://evil.example/a.png)}</style>",
    "<style>p{background:u\\72 l(https://evil.example/a.png)}</style>",
    "<style>p{background-image:image-set('https://evil.example/a.png' 1x)}</style>",
    "<style>p{background-image:image('https://evil.example/a.png')}</style>",
    "<div style=\"mask-image:src(&quot;https://evil.example/a.png&quot;)\">x</div>",
    "<style>@font-face{font-family:x;src:url(https://evil.example/f.woff)}</style>",
    "<style>p{width:expression(alert(1))}</style>",
    // A comment the cleaning passes over must stay one when its style element is written out.
    "<style></*x{}p{background:url(https://evil.example/a.png)}</style>",
    "<div style=\"background:url('https://evil.example/a.png')\">x</div>",
    "<div style=\"background:url(&quot;https://evil.example/a.png&quot;)\">x</div>",
    "<div style=\"list-style:url(//evil.example/a.png)\">x</div>",
    "<table background=\"https://evil.example/a.png\"><tr><td>x</td></tr></table>",
    "<img src=\"https://evil.example/a.png\" width=200 height=50>",
    "<img src=\"//evil.example/a.png\">",
    "<img srcset=\"https://evil.example/a.png 1x\">",
    "<video poster=\"https://evil.example/a.png\"></video><audio src=x></audio>",
    "<picture><source srcset=\"https://evil.example/a.png\"><img></picture>",
    "<style></style><style>a{}</style</style><script>alert(1)</script>",
    "<style>p{color:red}</style><img src=x onerror=alert(1)>",
    "<div id=\"x\"><!--<img src=x onerror=alert(1)>--></div>",
    "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
    "<template><script>alert(1)</script></template>",
    "<textarea><script>alert(1)</script></textarea>",
    "<xmp><script>alert(1)</script></xmp>",
    "<plaintext><script>alert(1)</script>",
    "<a href=\"https://ok.example/\" onclick=\"alert(1)\">x</a>",
    "<p <script>alert(1)</script>>",
    "<div style=\"x:y\" \"onclick=alert(1)\">x</div>",
    "<img src=\"x\"/onerror=alert(1)>",
    "<<img src=x onerror=alert(1)//<",
    "<a href=\"https://x.example/\"\x00onclick=alert(1)>x</a>",
    "<div title=\"&lt;script&gt;\">&lt;script&gt;alert(1)&lt;/script&gt;</div>",
    "<applet code=x></applet><frameset><frame src=x></frameset>",
    "<select><option>x</option></select><canvas></canvas><map><area href=x></map>",
};

TEST(ReaderPipeline, NothingActiveOrLoadingSurvives)
{
    for (bool load : {false, true}) {
        for (const char* input : hostile) {
            SCOPED_TRACE(input);
            auto body = body_of(render(input, load));
            EXPECT_EQ(Readback(body).problems(), std::vector<std::string>{}) << body;
        }
    }
    // The read-back itself sees what it must refuse.
    EXPECT_EQ(Readback("<img src=x onerror=a><style>@import 'a'</style>").problems().size(), 3u);
    EXPECT_EQ(Readback("<p style=\"background:image-set(f('a') 1x, 'b' 2x)\">").problems().size(),
              1u);
    EXPECT_EQ(Readback("<p style=\"b:image('a');c:SRC('b')\">").problems().size(), 2u);
    // A ")" inside a bracket closes nothing: the string stands in the bracket, not the set.
    EXPECT_EQ(Readback("<style>{src(([)\"a\"</style><p style=\"b:image([)'a')\">").problems(),
              std::vector<std::string>{});
    EXPECT_EQ(Readback("<p style=\"b:image-set([] 'a')\">").problems().size(), 1u);
    // A hex escape takes the white space after it, a line break too, and the string runs on;
    // a backslash before a line break outside a string is no escape and ends a name.
    EXPECT_EQ(Readback("<style>\"\\5\f\\75rl(</style>").problems(), std::vector<std::string>{});
    EXPECT_EQ(Readback("<style>\"\\5\n\n\\75rl(</style><p style=\"b:x\\\nurl(a)\">")
                  .problems()
                  .size(),
              2u);
    // An escaped letter beyond ASCII is one character of the name it stands in: the name
    // runs on into an unknown function; after a space the picture set is a function of its own.
    EXPECT_EQ(Readback("<p style=\"b:x\\\xc3\xa9image-set('a' 1x)\">").problems(),
              std::vector<std::string>{});
    EXPECT_EQ(Readback("<p style=\"b:x\\\xc3\xa9 image-set('a' 1x)\">").problems().size(), 1u);
}

// Pieces of the hostile documents cut at random places and glued together, so that the
// parser meets them in states no hand-written case reaches.
TEST(ReaderPipeline, NothingSurvivesInRandomSplicesOfHostileMarkup)
{
    std::mt19937 random(20261214);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(hostile) - 1);
    for (int round = 0; round < 2000; ++round) {
        std::string mail;
        for (int n = 0; n < 4; ++n) {
            std::string_view piece = hostile[pick(random)];
            std::uniform_int_distribution<std::size_t> cut(0, piece.size());
            auto a = cut(random), b = cut(random);
            mail += piece.substr(std::min(a, b), std::max(a, b) - std::min(a, b));
        }
        SCOPED_TRACE(mail);
        auto body = body_of(render(mail, round % 2 == 1));
        EXPECT_EQ(Readback(body).problems(), std::vector<std::string>{}) << body;
    }
}

TEST(ReaderPipeline, KeepsTheMailsOwnLayoutAndText)
{
    auto r = render("<html><head><title>T</title><style>p{color:red}</style></head>"
                    "<body bgcolor=\"ffcc00\" style=\"margin:0\"><form><p align=center "
                    "class=\"x\">Hello &amp; <b>welcome</b></p></form><hr noshade>"
                    "<font color=red face=Arial>f</font></body></html>");
    // The body's colour makes it a designed card.
    EXPECT_EQ(body_of(r), "<div class=\"wrenhollow-designed\"><style>p{color:red}</style><div "
                          "style=\"background-color: #ffcc00; "
                          "margin:0\"><p align=\"center\" class=\"x\">Hello &amp; "
                          "<b>welcome</b></p><hr noshade=\"\"><font color=\"red\" "
                          "face=\"Arial\">f</font></div></div>");
    EXPECT_TRUE(r.designed);
    EXPECT_FALSE(r.folded);
}

TEST(ReaderPipeline, BodyBackgroundColour)
{
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"<body bgcolor=\"abc\">x</body>",
         "<div class=\"wrenhollow-designed\"><div style=\"background-color: #abc\">x</div></div>"},
        {"<body bgcolor=\" Navy \">x</body>", "<div style=\"background-color: Navy\">x</div>"},
        {"<body bgcolor=\"light blue\" style=\"a:b\">x</body>", "<div style=\"a:b\">x</div>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(body_of(render(c.in)), c.out);
    }
}

TEST(ReaderPipeline, PicturesAreBlockedProxiedInlinedOrRemovedAsTrackers)
{
    const char* html = "<p>x</p><img src=\"https://news.example.com/a.png\" width=\"120px\" "
                       "height=\"40\" alt=\"A\"><img src=\"https://a.b.mail.example.co.uk/o.gif\" "
                       "width=\"1\" height=\"1\"><img src=\"https://t.x.example.com/p.gif\" "
                       "style=\"display: none\"><img src=\"https://pixel.example.org/t\">"
                       "<img src=\"cid:<Logo@X>\"><img src=\"cid:gone@x\" width=20000>"
                       "<div background=\"https://x.org/bg.png\">y</div>";
    InlinePictureMap map{{"logo@x", "data:image/png;base64,AA=="}};

    auto blocked = render(html, false, map);
    auto body = body_of(blocked);
    EXPECT_NE(body.find("<img src=\"data:image/svg+xml,%3Csvg%20xmlns%3D%22http%3A%2F%2Fwww.w3."
                        "org%2F2000%2Fsvg%22%20width%3D%22120%22%20height%3D%2240%22%2F%3E\" "
                        "width=\"120px\" height=\"40\" alt=\"A\">"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("<img src=\"data:image/png;base64,AA==\">"), std::string::npos);
    EXPECT_NE(body.find("width%3D%2210000%22%20height%3D%220%22"), std::string::npos);
    EXPECT_NE(body.find("<div>y</div>"), std::string::npos);
    EXPECT_EQ(blocked.tracker_count, 3u);
    EXPECT_EQ(blocked.tracker_hosts,
              (std::vector<std::string>{"example.co.uk", "example.com", "example.org"}));
    EXPECT_EQ(blocked.remote_picture_count, 2u);
    EXPECT_EQ(blocked.blocked_picture_count, 2u);
    EXPECT_TRUE(blocked.has_remote_content);
    EXPECT_EQ(blocked.missing_content_ids, std::vector<std::string>{"gone@x"});

    auto loaded = render(html, true, map);
    body = body_of(loaded);
    EXPECT_NE(
        body.find("<img src=\"wh-img://localhost/?u=https%3A%2F%2Fnews.example.com%2Fa.png\""),
        std::string::npos);
    EXPECT_NE(body.find("<div background=\"wh-img://localhost/?u=https%3A%2F%2Fx.org%2Fbg.png\">"),
              std::string::npos);
    EXPECT_EQ(loaded.remote_picture_count, 2u);
    EXPECT_EQ(loaded.blocked_picture_count, 0u);
}

// Every reference to an inline picture writes the whole picture into the document again, so a
// short HTML body that names one large picture thousands of times must not make a document of
// gigabytes; small pictures used over and over, as spacers and icons are, still all show.
TEST(ReaderPipeline, RepeatedInlinePicturesStayWithinBounds)
{
    InlinePictureMap map;
    add_inline_image(map, "big@x", "image/png", std::string(2'000'000, 'p'));
    add_inline_image(map, "dot@x", "image/gif", "GIF89a");
    std::string html;
    for (int i = 0; i < 300; ++i)
        html += "<img src=\"cid:big@x\"><img src=\"cid:dot@x\">";
    html += "<p style=\"background: url(cid:big@x)\">x</p>";

    const auto r = render(html, false, map);
    const auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (auto at = r.html.find(needle); at != std::string::npos;
             at = r.html.find(needle, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count(map.at("dot@x")), 300u);
    EXPECT_GE(count(map.at("big@x")), 1u);
    EXPECT_LT(r.html.size(), 40'000'000u);
    EXPECT_TRUE(r.missing_content_ids.empty());
}

TEST(ReaderPipeline, LinksOpenOutsideWithoutTrackersOrScript)
{
    auto r = render("<a href=\" https://x.org/?utm_source=n&amp;id=1#t \" name=n>a</a>"
                    "<a href=\"#top\">b</a><a href=\"mailto:a@b.org\">c</a>"
                    "<a href=\"javascript:alert(1)\">d</a><a href=\"https:x.org\">e</a>"
                    "<a href=\"page.html\">f</a>");
    EXPECT_EQ(body_of(r),
              "<a href=\"https://x.org/?id=1#t\" name=\"n\" target=\"_blank\" rel=\"noopener "
              "noreferrer\" referrerpolicy=\"no-referrer\">a</a><a href=\"#top\">b</a><a "
              "href=\"mailto:a@b.org\" target=\"_blank\" rel=\"noopener noreferrer\" "
              "referrerpolicy=\"no-referrer\">c</a><a>d</a><a>e</a><a>f</a>");
    EXPECT_EQ(r.cleaned_link_count, 1u);
    EXPECT_EQ(r.removed_link_parameters, std::vector<std::string>{"utm_source"});

    auto text = render("<p>see www.example.com/x?gclid=1 and <a href=\"https://y.org/\">"
                       "www.other.com</a></p>");
    EXPECT_EQ(body_of(text),
              "<p>see <a href=\"https://www.example.com/x\" target=\"_blank\" rel=\"noopener "
              "noreferrer\" referrerpolicy=\"no-referrer\">www.example.com/x?gclid=1</a> and <a "
              "href=\"https://y.org/\" target=\"_blank\" rel=\"noopener noreferrer\" "
              "referrerpolicy=\"no-referrer\">www.other.com</a></p>");
    EXPECT_EQ(text.cleaned_link_count, 1u);
}

// A message of nothing but bare addresses would come out twenty times its size, each few
// letters an anchor of a hundred bytes; past the bound the addresses stay text, none lost.
TEST(ReaderPipeline, BareAddressesBecomeLinksOnlyUpToABound)
{
    std::string text;
    for (int i = 0; i < 30'000; ++i)
        text += "a" + std::to_string(i) + ".de ";
    const auto count = [](const std::string& html, std::string_view needle) {
        std::size_t n = 0;
        for (auto at = html.find(needle); at != std::string::npos; at = html.find(needle, at + 1))
            ++n;
        return n;
    };
    for (const auto& r : {render("<p>" + text + "</p>"), render_plain_body(text, {})}) {
        EXPECT_EQ(count(r.html, "<a href="), links_per_document);
        EXPECT_NE(r.html.find(">a9999.de</a> a10000.de a10001.de"), std::string::npos);
        EXPECT_NE(r.html.find("a29999.de"), std::string::npos);
        EXPECT_LT(r.html.size(), 2'000'000u);
    }
}

TEST(ReaderPipeline, MailCannotTakeTheReadersOwnIds)
{
    auto body = body_of(render("<input id=wrenhollow-fold><div id=\"WRENHOLLOW-FOLD\">a</div>"
                               "<div id=\"wrenhollow\">b</div><div id=\"x\">c</div>"));
    EXPECT_EQ(body, "<div>a</div><div id=\"wrenhollow\">b</div><div id=\"x\">c</div>");
}

TEST(ReaderPipeline, DesignedAndFoldedMailIsWrapped)
{
    ReaderOptions options;
    options.dark = true;
    auto r = render_html_body("<table width=\"600\"><tr><td>News</td></tr></table><div "
                              "class=\"gmail_signature\">Team</div>",
                              {}, options);
    EXPECT_TRUE(r.designed);
    EXPECT_TRUE(r.dark);
    EXPECT_TRUE(r.folded);
    EXPECT_NE(r.html.find("<body class=\"designed wrenhollow-dark\"><input type=\"checkbox\" "
                          "id=\"wrenhollow-fold\" class=\"wrenhollow-fold-toggle\"><div "
                          "class=\"wrenhollow-content\"><div class=\"wrenhollow-designed\">"
                          "<table width=\"600\">"),
              std::string::npos);

    auto empty = render("");
    EXPECT_TRUE(empty.html.ends_with("<body class=\"plain\"></body></html>"));
}

TEST(ReaderPipeline, DeepAndMalformedMarkupStaysBoundedAndReadable)
{
    std::string deep;
    for (int i = 0; i < 100'000; ++i)
        deep += "<div>";
    deep += "bottom text";
    auto r = render(deep);
    EXPECT_NE(r.html.find("bottom text"), std::string::npos);

    std::string formatting = "<p>start</p>";
    for (int i = 0; i < 2000; ++i)
        formatting += "<b id=\"b" + std::to_string(i) + "\">";
    for (int i = 0; i < 2000; ++i)
        formatting += "<p>p" + std::to_string(i) + "</p>";
    auto f = render(formatting);
    EXPECT_NE(f.html.find("p1999"), std::string::npos);
    EXPECT_LT(f.html.size(), 200'000u);

    // A long run of identical unclosed formatting tags is what old mail looks like: the
    // parser keeps three of them, so it is no reason to cut.
    std::string sloppy;
    for (int i = 0; i < 300; ++i)
        sloppy += "<font size=2><p>line " + std::to_string(i) + "</p>";
    EXPECT_FALSE(restructure_html(sloppy).cut);
    EXPECT_TRUE(restructure_html(formatting).cut);

    // One tag with endless attributes ("<table <table <table ..." is a table with thousands of
    // them) is where the cut falls; a tag with many but a sane number of them is kept.
    for (std::string_view unit : {"<table ", "</td <td "}) {
        SCOPED_TRACE(unit);
        std::string crowded = "<p>before</p>";
        while (crowded.size() < 100'000)
            crowded += unit;
        EXPECT_TRUE(restructure_html(crowded).cut);
    }
    std::string wide = "<p>before</p><td";
    for (int i = 0; i < 200; ++i)
        wide += " data-" + std::to_string(i) + "=x";
    EXPECT_FALSE(restructure_html(wide + ">cell</td>").cut);

    // Nesting the first pass cannot see through: end tags the parser ignores, tables in
    // cells, and markup hidden in raw text and comments the tokenizers may read differently.
    for (std::string_view unit : {"<div><table><td>", "<div></span>", "<b><i><u><s>",
                                  "<svg><style><div>", "<noscript><div>", "<!--><div>"}) {
        SCOPED_TRACE(unit);
        std::string bomb = "<p>before</p>";
        for (int i = 0; i < 40'000; ++i)
            bomb += unit;
        bomb += "after";
        auto b = render(bomb);
        EXPECT_TRUE(b.html.ends_with("</body></html>"));
        EXPECT_NE(b.html.find("before"), std::string::npos);
    }

    for (const char* broken : {"<", "<a", "<div class=\"", "<!--", "<style>p{", "</", "&#",
                               "<table><td><table><td>", "\xff\xfe<b>\xc3</b>",
                               // The parser's own assertion fails on this one.
                               "<table><svg><select><title><select><td>"}) {
        SCOPED_TRACE(broken);
        auto b = render(broken);
        EXPECT_TRUE(b.html.ends_with("</body></html>"));
    }
}

// Style text is read for tags a parser might see in it: a tag that never closes runs to the
// end, and reading one from every '<' took hours for 2 MB of "<br <br ..." and a gigabyte of
// memory for "<a<a<a...", whose every name ran to the end too.
TEST(ReaderPipeline, TagsThatNeverCloseInStyleTextAreReadOnce)
{
    for (std::string_view unit : {"<br ", "<a", "<b title='x' "}) {
        SCOPED_TRACE(unit);
        std::string html = "<p>before</p><style>";
        while (html.size() < 2'000'000)
            html += unit;
        html += "</style><p>after</p>";
        auto r = render(html);
        EXPECT_NE(r.html.find("before"), std::string::npos);
        // A run of "<br " is one tag with endless attributes, so the rest may be cut to text;
        // either way it stays readable.
        EXPECT_NE(r.html.find("after"), std::string::npos);
        EXPECT_TRUE(r.html.ends_with("</body></html>"));
    }
}

// A formatting element a block's end closes stays open for the parser, which re-opens it in
// later blocks, but only three alike at a time; counted all, they piled up, and every end tag of
// a formatting element went through the pile: about three minutes for this 4 MB.
TEST(ReaderPipeline, FormattingLeftOpenByBlocksIsCountedAsTheParserKeepsIt)
{
    std::string html = "<p>before</p>";
    for (int i = 0; i < 74'000; ++i)
        html += "<div><b></div>";
    for (int i = 0; i < 750'000; ++i)
        html += "</i>";
    html += "<p>after</p>";
    auto r = render(html);
    EXPECT_NE(r.html.find("before"), std::string::npos);
    EXPECT_NE(r.html.find("after"), std::string::npos);
    EXPECT_TRUE(r.html.ends_with("</body></html>"));
    // Alike elements past three still count once; distinct ones left open are cut off.
    std::string distinct = "<p>x</p>";
    for (int i = 0; i < 30; ++i)
        distinct += "<div><b class=\"c" + std::to_string(i) + "\"></div>";
    EXPECT_TRUE(restructure_html(distinct + "<p>after</p>").cut);
    std::string alike = "<p>x</p>";
    for (int i = 0; i < 30; ++i)
        alike += "<div><b class=\"c\"></div>";
    EXPECT_FALSE(restructure_html(alike + "<p>after</p>").cut);
}

// An end tag with nothing of its name open closes nothing; finding that out cost a look at
// every open element, about five seconds for 4 MB of "</div>" under 500 open elements.
TEST(ReaderPipeline, StrayEndTagsCostNothingEach)
{
    std::string html = "<p>before</p>";
    for (int i = 0; i < 500; ++i)
        html += i < 2 ? "<table>" : "<span>";
    for (std::string_view stray : {"</div>", "</em>", "</span>", "</td>", "</table>"})
        for (int i = 0; i < 20'000; ++i)
            html += stray;
    html += "after";
    auto r = restructure_html(html);
    EXPECT_FALSE(r.cut);
    // Each open element is closed at most once; those a table keeps open are not looked at.
    EXPECT_LE(r.end_tag_steps, 500u);
    EXPECT_NE(r.html.find("after"), std::string::npos);
    // Nor does the parser get the end tags that cannot close anything: one more than the
    // start tags of their name is all a run of them can use.
    const auto count = occurrences;
    EXPECT_EQ(count(r.html, "</div>"), 1u);
    EXPECT_EQ(count(r.html, "</span>"), 498u);
    EXPECT_EQ(count(r.html, "</td>"), 0u);
    EXPECT_EQ(count(r.html, "</table>"), 5u);
    EXPECT_LT(r.html.size(), 300'000u);

    // What goes changes nothing the parser builds.
    const std::pair<std::string, std::string> runs[] = {
        {"<div><section><div>a</div></div></div></div></div>b",
         "<div><section><div>a</div></div></div>b"},
        {"<div>a</div></div></div>b</div></div></div><div>c</div></div></div>",
         "<div>a</div>b</div><div>c</div>"},
        {"<svg><desc>x</desc></desc></desc><desc>y</svg>",
         "<svg><desc>x</desc><desc>y</svg>"},
        {"<table><colgroup></span></span></span><tr><td>x", "<table><colgroup></span><tr><td>x"},
        {"<h2>a</h1></h1></h1>b", "<h2>a</h1></h1>b"},
        {"<ul><li>a</li></li></li></ul>", "<ul><li>a</li></li></ul>"},
        {"<table><td>x</tr></tr></tr>y", "<table><td>x</tr></tr>y"},
        {"<table><td>x</table></table></table></table>y", "<table><td>x</table></table></table>y"},
        {"<p>a</p></p></p><b>b</b></b></b>", "<p>a</p></p></p><b>b</b>"},
        // Read as style text by the parser, in a "noscript" it reads as markup.
        {"<noscript><style></noscript></div></div></div>a{}</style>",
         "<noscript><style></noscript></div></div></div>a{}</style>"},
    };
    for (const auto& [given, kept] : runs) {
        EXPECT_EQ(restructure_html(given).html, kept) << given;
        EXPECT_EQ(render(given).html, render(kept).html) << given;
    }

    // Closing still goes up to the nearest element of the name, and no further than a table.
    const std::pair<const char*, bool> cases[] = {
        {"<span><div><span></div><div><div>", false},
        {"<span><table><div></span><div>", true},
        {"<table><div></table><div><div><div>", false},
        {"<div><div></div></div><div><div><div><div>", true},
    };
    for (const auto& [markup, cut] : cases)
        EXPECT_EQ(restructure_html(markup, MarkupLimits{.max_depth = 3}).cut, cut) << markup;
}

// Each given markup keeps what the first pass is expected to keep of it (all of its end tags
// where nothing is given), and reads the same as that.
void expect_kept_and_read_alike(std::span<const std::pair<std::string, std::string>> runs)
{
    for (const auto& [given, kept_or_all] : runs) {
        const auto& kept = kept_or_all.empty() ? given : kept_or_all;
        auto as_divs = restructure_html(given).html;
        if (kept_or_all.empty())
            EXPECT_EQ(occurrences(as_divs, "</"), occurrences(given, "</")) << given;
        else
            EXPECT_EQ(as_divs, kept) << given;
        EXPECT_EQ(render(given).html, render(kept).html) << given;
    }
}

// End tags of names nothing has made or left open close nothing wherever they stand, and a run
// of paragraph ends only adds empty paragraphs: mixed with other end tags or not, the parser
// must not get them all, each searching its open elements.
TEST(ReaderPipeline, StrayEndTagsOfAnyNameAndParagraphEndsCostNothingEach)
{
    const auto count = occurrences;
    const std::string html = "<p><b>before</b><i>!</i></p><div>x</div><h1>t</h1>" +
                             times("<span>", 500) +
                             times("</b></i></em></div></x-y></h1>", 20'000) +
                             times("</b></i></p>", 20'000) + times("</p>", 20'000) + "after";
    auto r = restructure_html(html);
    EXPECT_FALSE(r.cut);
    EXPECT_NE(r.html.find("after"), std::string::npos);
    // Of the one long run, its first end tag stays and three paragraph ends.
    EXPECT_EQ(count(r.html, "</"), 5u + 1u + 3u);
    EXPECT_LT(r.html.size(), 10'000u);

    // What goes changes nothing the parser builds, but for the empty paragraphs past the first
    // of a run; names the parser does not know are one name to it, and the body it gets as a
    // division.
    const std::pair<std::string, std::string> runs[] = {
        {"<div>a</em></i></div></div>b", "<div>a</em></div>b"},
        {"<b>a</b><div>c</i></b></div></div>d", "<b>a</b><div>c</i></div>d"},
        {"<span><div>a</span></span></span>b</div></div>c",
         "<span><div>a</span></span>b</div></div>c"},
        {"<h1>a</h1><h2>b</h1></h2></h2>c", ""},
        {"<div><section>a</div></section></section>b", ""},
        {"<b><div>a</b></b></b>c", ""},
        {"<div><b>a</div></b></b>c", ""},
        {"<p>a</p></p></p></p></p>b", "<p>a</p></p></p>b"},
        {"<svg><p>a</p></p></p></p>b", "<svg><p>a</p></p></p>b"},
        {"<x-a><span style=\"color: red\"><x-b>x</x-c></x-c>y", ""},
        {"<body><span><body>x</div></div>y", ""},
        {"<table><colgroup><template></template></em></em></em><col>",
         "<table><colgroup><template></template></em><col>"},
    };
    expect_kept_and_read_alike(runs);
}

// Alike end tags apart, as "</li></dd>" alternating: neither name closes more than the parser
// made of it, in a run mixed with others as in one of its own, and paragraph ends among them
// only add empty paragraphs. Each kept one searched the open
// elements, most of a second for 4 MB under 500 of them.
TEST(ReaderPipeline, AlternatingEndTagsCostNothingEach)
{
    const auto count = occurrences;
    const std::string html = "<ul><li>a<dl><dd>b</dd></dl></li></ul>" + times("<span>", 500) +
                             times("</li></dd>", 100'000) + times("</p></dt></li>", 100'000) +
                             "after";
    auto r = restructure_html(html);
    EXPECT_FALSE(r.cut);
    EXPECT_NE(r.html.find("after"), std::string::npos);
    EXPECT_EQ(count(r.html, "</li>"), 1u + 2u);
    EXPECT_EQ(count(r.html, "</dd>"), 1u + 2u);
    EXPECT_EQ(count(r.html, "</p>"), 3u);
    EXPECT_EQ(count(r.html, "</dt>"), 0u);

    // What goes changes nothing the parser builds; where names alternate and each closes an
    // element, all stay.
    const std::pair<std::string, std::string> runs[] = {
        {"<ul><li>a<dl><dd>b</li></dd></li></dd></li></dd>c",
         "<ul><li>a<dl><dd>b</li></dd></li></dd>c"},
        {"<li>a<dd>b<ul><li>c<dd>d</li></dd></li>e", ""},
        {"<dd>a<li>b<dd>c<li>d</li></dd></li></dd>e", ""},
        {"<ul><li>x<dl><dd>y<p>a</p></li></p></dd></p></li></p></dd></p>b",
         "<ul><li>x<dl><dd>y<p>a</p></li></p></dd></p></li></dd>b"},
        {"<p>a<button>b</p></p></p></button></p>c", ""},
        {"<table><tr><td>a</td></tr></td></tr></td></tr>b",
         "<table><tr><td>a</td></tr></td></tr></tr>b"},
    };
    expect_kept_and_read_alike(runs);
}

// The parser's memory is kept from one message to the next, dirty: every message must still
// come out exactly as it does the first time, including after a parse abandoned midway.
TEST(ReaderPipeline, ParserMemoryCarriesNothingFromOneMessageToTheNext)
{
    std::string table_text = "<table>loose text<tr><td>cell</td>more<td>x</td></tr></table>";
    for (int i = 0; i < 2000; ++i)
        table_text += "<p class=\"c" + std::to_string(i) + "\"><b>word " + std::to_string(i) +
                      "</b> <a href=\"https://example.com/" + std::to_string(i) + "\">link</a></p>";
    const auto first = render(table_text).html;

    std::string other;
    for (int i = 0; i < 5000; ++i)
        other += "<div title=\"" + std::string(i % 97, 'x') + "\"><table><td>" + std::to_string(i) +
                 "</td></table></div>";
    (void)render(other);
    EXPECT_EQ(render(table_text).html, first);

    std::string bomb;
    for (int i = 0; i < 40'000; ++i)
        bomb += "<div><table><td>";
    (void)render(bomb);
    EXPECT_EQ(render(table_text).html, first);

    // A parse the parser itself gives up on midway, with a failed assertion.
    (void)render(table_text + "<table><svg><select><title><select><td>");
    EXPECT_EQ(render(table_text).html, first);
}

TEST(ReaderPipeline, PicksTheHtmlBodyUnlessItIsBlank)
{
    InlinePictureMap none;
    auto html = render_message_body(std::string("<p>Hi</p>"), "plain", none, {});
    EXPECT_NE(html.html.find("<p>Hi</p>"), std::string::npos);
    auto plain = render_message_body(std::string(" \n "), "plain text", none, {});
    EXPECT_NE(plain.html.find("<p style=\"white-space: pre-wrap\">plain text</p>"),
              std::string::npos);

    wh::mime::MessageBody stored;
    stored.htmlText = "<p>logo <img src=\"cid:Logo@Example\"></p>";
    stored.attachments.push_back({.filename = "logo.png",
                                  .mimeType = "image/png",
                                  .contentId = "<logo@example>",
                                  .isInline = true,
                                  .data = std::string("abc"),
                                  .section = "2"});
    EXPECT_NE(render_stored_body(stored, {}).html.find("<img src=\"data:image/png;base64,YWJj\">"),
              std::string::npos);
}

TEST(ReaderPipeline, FallbackCleaningKeepsOnlyPlainTextMarkup)
{
    RenderState state;
    InlinePictureMap none;
    const std::string prefix = "wh-img://localhost/?u=";
    PictureContext pictures{prefix, false, none};
    auto cleaned = clean_html("<div class=x style=\"color:red\"><style>p{}</style><p "
                              "onclick=x>a <a href=\"https://x.org/?utm_source=1\">b</a> "
                              "www.example.com<img src=\"https://x.org/i.png\"></p><ul><li>c</li>"
                              "</ul><table><tr><td>d</td></tr></table><script>e</script></div>",
                              CleanMode::strict, state, pictures);
    EXPECT_EQ(cleaned, "<div><p>a b www.example.com</p><ul><li>c</li></ul>d</div>");
    EXPECT_EQ(state.remote_picture_count, 0u);
    EXPECT_EQ(state.cleaned_link_count, 0u);
}

TEST(BasicEntities, DecodesOnlyTheSixThatEscapedMarkupUses)
{
    EXPECT_EQ(decode_basic_entities("&amp;&quot;&lt;&gt;&nbsp;&#39;&#x41;&copy;&"),
              "&\"<>\xC2\xA0'&#x41;&copy;&");
}

} // namespace

// Mail from a Cocoa HTML writer, however the generator's name is written, is not taken for a
// design because of its paragraph colours.
TEST(Pipeline, CocoaWriterIsRecognisedInAnyCase)
{
    const std::string body = "<style>p.p1 {margin: 0; background-color: #ffffff}</style><p "
                             "class=\"p1\">Hello</p>";
    for (const char* generator : {"Cocoa HTML Writer", "cocoa html writer", "COCOA HTML WRITER"})
        EXPECT_FALSE(
            render("<meta name=\"Generator\" content=\"" + std::string(generator) + "\">" + body)
                .designed)
            << generator;
    EXPECT_TRUE(render("<meta name=\"Generator\" content=\"Cocoa HTML\">" + body).designed);
}
