#include "reader/css.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/resource.h>

namespace {

using namespace wh::reader;

struct CssRun {
    std::string out;
    RenderState state;
};

CssRun run(std::string_view css, bool load = false)
{
    static const std::string prefix = "wh-img://localhost/?u=";
    static const InlinePictureMap map = {{"logo@x", "data:image/png;base64,AA=="}};
    CssRun r;
    PictureContext context{prefix, load, map};
    r.out = sanitize_css(r.state, context, css);
    return r;
}

TEST(StyleSanitiser, CopiesStyleThatLoadsNothing)
{
    for (const char* css :
         {"p { color: red }", "a:hover > b::before { content: \"x\" !important; }",
          "@media (max-width: 600px) { .x { width: 100% } }", "/* url(http://x.org/a.png) */ p{}",
          "/* open comment url(http://x.org/",
          "div { background: url(data:image/png;base64,AA==) }",
          "@keyframes k { from { opacity: 0 } }",
          // An escaped letter carries the name on: an unknown function, not a picture set.
          "p { background: x\\\xc3\xa9image-set('https://x.org/a' 1x) }",
          // The line break after a hex escape is the escape's: the string runs on to the end.
          "p { content: \"\\5\f\\75rl(https://x.org/a) }",
          // A ")" in a bracket closes nothing: the string stands in the bracket.
          "p { mask: src(([) 'https://x.org/a') }"}) {
        SCOPED_TRACE(css);
        auto r = run(css);
        // data: addresses are requoted; everything else is byte for byte.
        if (std::string_view(css).find("url(data") == std::string_view::npos) {
            EXPECT_EQ(r.out, css);
        }
        EXPECT_EQ(r.state.remote_picture_count, 0u);
    }
}

TEST(StyleSanitiser, RewritesEveryWayStyleCanFetch)
{
    struct Case {
        const char* in;
        const char* blocked;
        const char* allowed;
    };
    const Case cases[] = {
        {"@import url(http://x.org/a.css);p{}", " p{}", " p{}"},
        {"@import 'x.css'", " ", " "},
        {"@IMPORT \"a;b.css\" screen; p{}", "  p{}", "  p{}"},
        {"@\\69mport 'x.css';p{}", " p{}", " p{}"},
        {"p{background:url(http://x.org/a.png) no-repeat}", "p{background:none no-repeat}",
         "p{background:url(\"wh-img://localhost/?u=http%3A%2F%2Fx.org%2Fa.png\") no-repeat}"},
        {"p{background:URL( 'https://x.org/a' )}", "p{background:none}",
         "p{background:url(\"wh-img://localhost/?u=https%3A%2F%2Fx.org%2Fa\")}"},
        {"p{background:u\\72 l(https://x.org/a)}", "p{background:none}",
         "p{background:url(\"wh-img://localhost/?u=https%3A%2F%2Fx.org%2Fa\")}"},
        {"p{list-style:url(\"//x.org/b\")}", "p{list-style:none}",
         "p{list-style:url(\"wh-img://localhost/?u=https%3A%2F%2Fx.org%2Fb\")}"},
        {"p{background-image:image-set(\"https://x.org/a.png\" 1x, 'b.png' 2x)}",
         "p{background-image:image-set(none 1x, none 2x)}",
         "p{background-image:image-set(\"wh-img://localhost/?u=https%3A%2F%2Fx.org%2Fa.png\" 1x, "
         "none 2x)}"},
        {"p{background:-webkit-image-set(url(https://x.org/a) 1x)}",
         "p{background:-webkit-image-set(none 1x)}",
         "p{background:-webkit-image-set(url(\"wh-img://localhost/?u=https%3A%2F%2Fx.org%2Fa\") "
         "1x)}"},
        // A variable hands a set a string it reads as an address.
        {"p{--u:\"https://x.org/a\";background:image-set(var(--u) 1x)}",
         "p{--u:\"https://x.org/a\";background:image-set(none 1x)}",
         "p{--u:\"https://x.org/a\";background:image-set(none 1x)}"},
        {"p{background:-webkit-image-set(VAR(--n, \"https://x.org/a\") 1x, 'b' 2x)}",
         "p{background:-webkit-image-set(none 1x, none 2x)}",
         "p{background:-webkit-image-set(none 1x, none 2x)}"},
        {"p{color:var(--c, red)}", "p{color:var(--c, red)}", "p{color:var(--c, red)}"},
        // image() and src() take a bare string as the address, inside a picture set too.
        {"p{background:image(\"https://x.org/a\")}", "p{background:image(none)}",
         "p{background:image(\"wh-img://localhost/?u=https%3A%2F%2Fx.org%2Fa\")}"},
        {"p{b:image(ltr 'b.png', red)}", "p{b:image(ltr none, red)}",
         "p{b:image(ltr none, red)}"},
        {"p{b:image-set(Image('//x.org/a') 1x);c:src(\"https://x.org/a\")}",
         "p{b:image-set(Image(none) 1x);c:src(none)}",
         "p{b:image-set(Image(\"wh-img://localhost/?u=https%3A%2F%2Fx.org%2Fa\") 1x);"
         "c:src(\"wh-img://localhost/?u=https%3A%2F%2Fx.org%2Fa\")}"},
        {"p{b:src(var(--u))}", "p{b:src(none)}", "p{b:src(none)}"},
        {"@font-face{src:url(https://x.org/f.woff)} p{background:url(https://x.org/p)}",
         "@font-face{src:none} p{background:none}",
         "@font-face{src:none} "
         "p{background:url(\"wh-img://localhost/?u=https%3A%2F%2Fx.org%2Fp\")}"},
        {"p{behavior:url(x.htc);width:eXpression(alert((1)))}", "p{behavior:none;width:none}",
         "p{behavior:none;width:none}"},
        {"p{content:\"a\rb:url(https://x.org/a)}", "p{content:\"a\rb:none}",
         "p{content:\"a\rb:url(\"wh-img://localhost/?u=https%3A%2F%2Fx.org%2Fa\")}"},
        {"p{content:'a\f;background:url(https://x.org/a)}", "p{content:'a\f;background:none}",
         "p{content:'a\f;background:url(\"wh-img://localhost/?u=https%3A%2F%2Fx.org%2Fa\")}"},
        // Style reads a form feed or carriage return as a line break, which no backslash
        // escapes: the backslash stands alone and the address after it is live.
        {"p{background:\\\furl(https://x.org/a)}", "p{background:\\\fnone}",
         "p{background:\\\furl(\"wh-img://localhost/?u=https%3A%2F%2Fx.org%2Fa\")}"},
        {"p{background:x\\\rurl(https://x.org/a)}", "p{background:x\\\rnone}",
         "p{background:x\\\rurl(\"wh-img://localhost/?u=https%3A%2F%2Fx.org%2Fa\")}"},
        {"@import\\\furl(https://x.org/a.css);p{}", " p{}", " p{}"},
        // The white space after a hex escape is the escape's, a line break too.
        {"p{background:u\\72\r\nl(https://x.org/a)}", "p{background:none}",
         "p{background:url(\"wh-img://localhost/?u=https%3A%2F%2Fx.org%2Fa\")}"},
        {"p{content:\"\\61\n\";background:url(https://x.org/a);x:\"}",
         "p{content:\"\\61\n\";background:none;x:\"}",
         "p{content:\"\\61\n\";background:url(\"wh-img://localhost/?u=https%3A%2F%2Fx.org%2Fa\");"
         "x:\"}"},
        // A backslash before a carriage return and line feed carries a string on past both.
        {"p{content:\"a\\\r\nb\";background:url(https://x.org/a);x:\"}",
         "p{content:\"a\\\r\nb\";background:none;x:\"}",
         "p{content:\"a\\\r\nb\";background:url(\"wh-img://localhost/?u=https%3A%2F%2Fx.org%2Fa\");"
         "x:\"}"},
        {"p{background:url( \"cid:<Logo@X>\" )}",
         "p{background:url(\"data:image/png;base64,AA==\")}",
         "p{background:url(\"data:image/png;base64,AA==\")}"},
        {"p{background:url(data:x/y,\"</style><script>)}",
         "p{background:url(\"data:x/y,\\22 \\3c /style\\3e \\3c script\\3e \")}",
         "p{background:url(\"data:x/y,\\22 \\3c /style\\3e \\3c script\\3e \")}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(run(c.in, false).out, c.blocked);
        EXPECT_EQ(run(c.in, true).out, c.allowed);
    }
    auto counted = run("p{background:url(http://x.org/a.png)}");
    EXPECT_EQ(counted.state.remote_picture_count, 1u);
    EXPECT_EQ(counted.state.blocked_picture_count, 1u);
    EXPECT_EQ(run("@font-face{src:url(https://x.org/f)}").state.remote_picture_count, 0u);
}

// Style reads a function on to its ')' and a bracket on to its ']': a brace or bracket inside
// opens a block of its own and closes nothing, so what follows is still inside the picture set
// or the font rule.
TEST(StyleSanitiser, BracesInsideAFunctionCloseNothing)
{
    // Where pictures are allowed, "none" of a picture set's string is the proxied address.
    const std::string proxied = "\"wh-img://localhost/?u=https%3A%2F%2Fx.org%2Fa\"";
    const struct {
        std::string in;
        std::string blocked;
        std::string allowed;
    } cases[] = {
        {"@font-face{src:local(}) url(https://x.org/f.woff)}", "@font-face{src:local(}) none}",
         "@font-face{src:local(}) none}"},
        {"@font-face{src:local(]}) url(https://x.org/f.woff)} p{background:url(data:,a)}",
         "@font-face{src:local(]}) none} p{background:url(\"data:,a\")}",
         "@font-face{src:local(]}) none} p{background:url(\"data:,a\")}"},
        {"p{background:image-set({}\"https://x.org/a\" 1x)}",
         "p{background:image-set({}none 1x)}",
         "p{background:image-set({}" + proxied + " 1x)}"},
        {"p{background:image-set([\"https://x.org/a\"] 1x)}",
         "p{background:image-set([none] 1x)}",
         "p{background:image-set([" + proxied + "] 1x)}"},
        {"p{background:image-set([) \"https://x.org/a\" 1x])}",
         "p{background:image-set([) none 1x])}",
         "p{background:image-set([) " + proxied + " 1x])}"},
        {"p{b:image-set(x}q{c:var(--b)})}", "p{b:image-set(x}q{c:none})}",
         "p{b:image-set(x}q{c:none})}"},
        {"p{b:f(}) \"x\"}", "p{b:f(}) \"x\"}", "p{b:f(}) \"x\"}"},
        // A bracket holds what it brackets outside any function too.
        {"@font-face{x:[}];src:url(https://x.org/f.woff)}", "@font-face{x:[}];src:none}",
         "@font-face{x:[}];src:none}"},
        {"a[title=\"}\"]{color:red}", "a[title=\"}\"]{color:red}", "a[title=\"}\"]{color:red}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(run(c.in, false).out, c.blocked);
        EXPECT_EQ(run(c.in, true).out, c.allowed);
    }
}

// A variable names no picture the cleaning could judge, so inside a picture set it goes; the
// set is known to be open however deep it lies, and known to be closed once it closes.
TEST(StyleSanitiser, VariablesGoOnlyInsideAPictureSet)
{
    EXPECT_EQ(run("p{b:image-set(f(var(--a)) 1x) var(--b)}").out,
              "p{b:image-set(f(none) 1x) var(--b)}");
    EXPECT_EQ(run("p{b:-webkit-image-set(var(--a));c:var(--b)}").out,
              "p{b:-webkit-image-set(none);c:var(--b)}");
    EXPECT_EQ(run("p{b:image-set(x)}q{c:var(--b)}").out, "p{b:image-set(x)}q{c:var(--b)}");
    // Deep nesting under a set with a variable after another: looking through every open
    // function at each variable took minutes for this.
    std::string css = "p{x:";
    for (int i = 0; i < 300'000; ++i)
        css += "a(";
    css += "image-set(";
    std::string expected = css;
    for (int i = 0; i < 175'000; ++i) {
        css += "var(--x)";
        expected += "none";
    }
    auto r = run(css + "}");
    EXPECT_TRUE(r.out == expected + "}") << r.out.substr(r.out.size() - 40);
}

// Sanitises style opening three million parentheses with room for 48 MB more than is mapped;
// ends the process with 0 when the style came back whole.
[[noreturn]] void sanitize_open_parentheses_in_little_room()
{
    const std::string css = "p{a:" + std::string(3'000'000, '(') + "}";
    std::ifstream status("/proc/self/status");
    std::size_t mapped_kb = 0;
    for (std::string line; std::getline(status, line) && mapped_kb == 0;)
        if (line.starts_with("VmSize:"))
            mapped_kb = std::stoul(line.substr(7));
    rlimit room{};
    room.rlim_cur = room.rlim_max = static_cast<rlim_t>(mapped_kb + 48 * 1024) * 1024;
    if (mapped_kb == 0 || ::setrlimit(RLIMIT_AS, &room) != 0)
        std::_Exit(3);
    std::_Exit(run(css).out == css ? 0 : 4);
}

// Each open function costs the scan what it needs to know of it: a name each, style of a few
// megabytes of "(" took over a hundred megabytes.
TEST(StyleSanitiserDeathTest, OpenFunctionsTakeLittleMemory)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(sanitize_open_parentheses_in_little_room(), ::testing::ExitedWithCode(0), "");
}

TEST(StyleSanitiser, QuotesStringsSoTheyCannotCloseTheirContainer)
{
    EXPECT_EQ(quote_css_string("a\"b<c>d\\e\nf'"), "\"a\\22 b\\3c c\\3e d\\5c e\\a f'\"");
}

} // namespace
