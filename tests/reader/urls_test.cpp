/*
 * Pins, mostly as exact strings, how the reader treats text and addresses taken from mail:
 * escaping, reading schemes, removing tracking parameters, making links, choosing picture sources
 * and wrapping the result in a document with its policy. Many tests walk a table of inputs, where
 * a null expected output stands for an empty optional. The tests share no state and can run in any
 * order. Within the picture test one RenderState gathers counts over successive calls, so there
 * the order matters.
 */
#include "reader/addresses.hpp"
#include "reader/document.hpp"
#include "reader/plain.hpp"
#include "reader/urls.hpp"

#include <gtest/gtest.h>

namespace {

using namespace wh::reader;

TEST(ReaderEscape, EscapesMarkupQuotesAndNonBreakingSpaceOnly)
{
    // In UTF-8 a no-break space is the byte pair C2 A0, and the two bytes together become one
    // entity. The apostrophe and the pair C3 A9 pass through untouched.
    EXPECT_EQ(escape_for_html("a\"b&c<d>e\xC2\xA0'f\xC3\xA9"),
              "a&quot;b&amp;c&lt;d&gt;e&nbsp;'f\xC3\xA9");

    // Long text is searched in blocks: every character to escape is found wherever it falls,
    // and a 0xC2 that starts another character, or ends the text, stays as it is.
    const std::pair<std::string, std::string> specials[] = {
        {"\"", "&quot;"},       {"&", "&amp;"},           {"<", "&lt;"},           {">", "&gt;"},
        {"\xC2\xA0", "&nbsp;"}, {"\xC2\xA9", "\xC2\xA9"}, {"\xC3\xA0", "\xC3\xA0"}};
    // The padding stays at 40 characters in all while the special one moves from offset 0 to 40,
    // so it is tried at the very start, at the very end and across any block edge between. With
    // blocks of 16 bytes, for instance, offset 15 would split a two-byte character.
    for (const auto& [raw, escaped] : specials)
        for (std::size_t at = 0; at <= 40; ++at) {
            SCOPED_TRACE(at);
            const std::string before(at, 'x'), after(40 - at, 'y');
            EXPECT_EQ(escape_for_html(before + raw + after), before + escaped + after);
        }
    // Here 0xC2 is the 32nd and last byte: there is no next byte to look at, and it must come out
    // unchanged.
    EXPECT_EQ(escape_for_html(std::string(31, 'x') + "\xC2"), std::string(31, 'x') + "\xC2");
    // The pair lies at offsets 15 and 16 with another character to escape right behind it, so the
    // search has to go on exactly after both bytes.
    EXPECT_EQ(escape_for_html(std::string(15, 'x') + "\xC2\xA0<"),
              std::string(15, 'x') + "&nbsp;&lt;");
}

TEST(UrlScheme, ReadsOnlyAValidSchemeBeforeTheFirstColon)
{
    // The scheme comes back in lower case. Only the first colon ends it, so the next input yields
    // nothing of its later ":2".
    EXPECT_EQ(url_scheme("MAILTO:a@b.org"), "mailto");
    EXPECT_EQ(url_scheme("web+app.x-y:1:2"), "web+app.x-y");
    // A leading digit, an empty name, a missing colon and a space inside the name each give an
    // empty optional.
    EXPECT_FALSE(url_scheme("1http://x"));
    EXPECT_FALSE(url_scheme(":x"));
    EXPECT_FALSE(url_scheme("no colon"));
    EXPECT_FALSE(url_scheme("a b:c"));
}

TEST(WebAddressShape, NeedsWwwOrAKnownTopLevelDomain)
{
    EXPECT_TRUE(looks_like_web_address("www.anything"));
    // Letter case does not matter, and a path or port is cut off before the ending is judged: in
    // the next line it is com, not com:8080.
    EXPECT_TRUE(looks_like_web_address("shop.Example.DE/path"));
    EXPECT_TRUE(looks_like_web_address("example.com:8080/x"));
    // These are the look-alikes of running text, a file name, a bare host and an abbreviation,
    // which must not turn into links.
    EXPECT_FALSE(looks_like_web_address("report.pdf"));
    EXPECT_FALSE(looks_like_web_address("localhost"));
    EXPECT_FALSE(looks_like_web_address("e.g."));
}

TEST(TrackingParameters, RemovesTrackingNamesAndKeepsTheRestAsWritten)
{
    struct Case {
        const char* in;
        const char* out; // nullptr: nothing removed
        std::vector<std::string> removed;
    };
    // Names are compared after percent-decoding and in lower case, so UTM%5FSOURCE is reported as
    // utm_source, while the value %20 that stays is not decoded. The empty parameter in "&&" goes
    // too. If no parameter is left, the question mark goes with them, and a question mark behind #
    // belongs to the fragment and is not read as a query.
    const Case cases[] = {
        {"https://x.org/p?utm_source=n&id=7#top", "https://x.org/p?id=7#top", {"utm_source"}},
        {"https://x.org/p?utm_medium=mail", "https://x.org/p", {"utm_medium"}},
        {"https://x.org/p?UTM%5FSOURCE=a&&b=%20", "https://x.org/p?b=%20", {"utm_source"}},
        {"https://x.org/p?fbclid=1&gclid=2&mc_eid=3&q",
         "https://x.org/p?q",
         {"fbclid", "gclid", "mc_eid"}},
        {"https://x.org/p?a=1&b=%2F#f?utm_source=x", nullptr, {}},
        {"https://x.org/p", nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto stripped = strip_tracking_parameters(c.in);
        // With nothing to remove the result is empty rather than an unchanged copy, so the checks
        // below, which read the value, must be skipped.
        if (!c.out) {
            EXPECT_FALSE(stripped);
            continue;
        }
        ASSERT_TRUE(stripped);
        EXPECT_EQ(stripped->address, c.out);
        EXPECT_EQ(stripped->removed, c.removed);
    }
}

TEST(LinkTargets, OpensOnlyWebMailAndPhoneAddressesInCanonicalForm)
{
    struct Case {
        const char* in;
        const char* out; // nullptr: refused
    };
    // The first row passes through each step: outer spaces go, the host becomes lower case, the
    // bar becomes %7C, utm_source is dropped and k=1 stays. The short IPv4 form 127.1 is written
    // out as 127.0.0.1. Refused are other schemes in whatever letter case, https without its
    // slashes, an empty host, and a space or tab inside the address.
    const Case cases[] = {
        {" https://Example.com/a|b?utm_source=x&k=1 ", "https://example.com/a%7Cb?k=1"},
        {"tel:+15551234", "tel:+15551234"},
        {"mailto:anna@example.com", "mailto:anna@example.com"},
        {"http://127.1/", "http://127.0.0.1/"},
        {"javascript:alert(1)", nullptr},
        {"JaVaScRiPt:alert(1)", nullptr},
        {"file:///etc/passwd", nullptr},
        {"https:example.com", nullptr},
        {"http://", nullptr},
        {"https://exa mple.com/", nullptr},
        {"https://example.com/\tx", nullptr},
        {"data:text/html,<script>", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto target = safe_link_target(c.in);
        // The message in the else branch reads *target, but gtest evaluates it only when the
        // expectation fails, and then target holds a value.
        if (c.out)
            EXPECT_EQ(target, c.out);
        else
            EXPECT_FALSE(target) << *target;
    }
    EXPECT_EQ(clean_link("https://x.org/a|b"), "https://x.org/a%7Cb");
    // The host turns into its punycode form and the path into percent-encoded UTF-8 bytes. The
    // literal is split because a hex escape swallows every hex digit after it, and the c of "cher"
    // is one.
    EXPECT_EQ(clean_link("https://b\xC3\xBC"
                         "cher.de/\xC3\xA9"),
              "https://xn--bcher-kva.de/%C3%A9");
    EXPECT_FALSE(clean_link("https://x.org/a b"));
    // E2 80 83 is U+2003, an em space: white space beyond ASCII refuses the address just as a
    // plain space does.
    EXPECT_FALSE(clean_link("https://x.org/a\xE2\x80\x83"
                            "b"));
}

TEST(Linkify, TurnsBareAddressesIntoSafeAnchors)
{
    auto linked = linkify_text("See www.example.com/a?utm_source=x, or mail anna@example.org.");
    ASSERT_EQ(linked.links.size(), 2u);
    EXPECT_EQ(linked.links[0].address, "https://www.example.com/a");
    EXPECT_EQ(linked.links[0].removed, std::vector<std::string>{"utm_source"});
    EXPECT_EQ(linked.links[1].address, "mailto:anna@example.org");
    EXPECT_EQ(linked.html,
              "See <a href=\"https://www.example.com/a\" target=\"_blank\" rel=\"noopener "
              "noreferrer\" referrerpolicy=\"no-referrer\">www.example.com/a?utm_source=x</a>, "
              "or mail <a href=\"mailto:anna@example.org\" target=\"_blank\" rel=\"noopener "
              "noreferrer\" referrerpolicy=\"no-referrer\">anna@example.org</a>.");

    struct Case {
        const char* text;
        std::vector<std::string> addresses;
    };
    // Addresses are listed in text order. A closing bracket stays only if its partner opens inside
    // the address: a_(b) keeps one and loses the one that pairs with the bracket before https. A
    // quote ends the address. In the row with b#1%41 the escape is not decoded; its percent sign
    // itself becomes %25.
    const Case cases[] = {
        {"no links <here> & there", {}},
        {"open report.pdf or v1.2 or e.g. this", {}},
        {"(https://x.org/a_(b)) end", {"https://x.org/a_(b)"}},
        {"shop.example.de:8080/p", {"https://shop.example.de:8080/p"}},
        {"javascript://x.org/%0aalert(1) ftp://x.org", {}},
        {"http://x.org/\"onmouseover=\"alert(1)", {"http://x.org/"}},
        {"mailto:bo@example.net", {"mailto:bo@example.net"}},
        {"mailto:bo@example.net?subject=Hi%20there.", {"mailto:bo@example.net?subject=Hi%20there"}},
        // A bare address is one recipient: nothing in it becomes a query or fragment.
        {"write to a?cc=x@y.org now", {"mailto:a%3Fcc=x@y.org"}},
        {"or b#1%41@y.org", {"mailto:b%231%2541@y.org"}},
        // Words end at white space beyond ASCII too.
        {"voir\xE3\x80\x80www.example.fr\xE3\x80\x80ou \xC3\xA9t\xC3\xA9: www.b.example",
         {"https://www.example.fr", "https://www.b.example"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto result = linkify_text(c.text);
        std::vector<std::string> addresses;
        for (const auto& l : result.links)
            addresses.push_back(l.address);
        EXPECT_EQ(addresses, c.addresses);
        // These two hold for each row: a quote from the text must not end the href and begin an
        // attribute, and angle brackets in the text must not come out as a tag.
        EXPECT_EQ(result.html.find("\"on"), std::string::npos);
        EXPECT_EQ(result.html.find("<here>"), std::string::npos);
    }
}

TEST(Linkify, TrimsALongRunOfClosingBracketsInOnePass)
{
    // Each trailing bracket used to be weighed by counting the whole word again: a word of a
    // million brackets took hours.
    const std::string brackets(1'000'000, ')');
    // In the first address one bracket opens, so exactly one of the closing brackets after it is
    // kept. The second address has no opening bracket of its own and keeps none.
    auto linked = linkify_text("(see x.org/a_(b)" + brackets + " and (y.org/c" + brackets);
    ASSERT_EQ(linked.links.size(), 2u);
    EXPECT_EQ(linked.links[0].address, "https://x.org/a_(b)");
    EXPECT_EQ(linked.links[1].address, "https://y.org/c");

    // This run is not part of an address, so the plain body must show it whole.
    auto plain = render_plain_body("a. " + brackets + "]]]}", {});
    EXPECT_NE(plain.html.find(brackets), std::string::npos);
}

TEST(PictureAddresses, ClassifyAndDecide)
{
    // An address that starts with two slashes takes https, and the space before it is dropped.
    EXPECT_EQ(classify_picture_address(" //cdn.example.com/a.png").address,
              "https://cdn.example.com/a.png");
    // A content id is percent-decoded and loses its angle brackets but keeps its letter case; case
    // is ignored only at the lookup in the map.
    EXPECT_EQ(classify_picture_address("cid:<Logo%40x>").kind, PictureKind::content_id);
    EXPECT_EQ(classify_picture_address("cid:<Logo%40x>").address, "Logo@x");
    EXPECT_EQ(classify_picture_address("javascript:x").kind, PictureKind::refused);
    EXPECT_EQ(classify_picture_address("images/a.png").kind, PictureKind::refused);
    EXPECT_EQ(classify_picture_address("#frag").kind, PictureKind::fragment);

    // Keys are stored trimmed, without brackets and in lower case. The type is trimmed and
    // lower-cased too, and "png" alone falls back to application/octet-stream. An id with nothing
    // between its brackets adds no entry, so three calls leave two.
    InlinePictureMap map;
    add_inline_image(map, " <Logo@X> ", "IMAGE/PNG ", "abc");
    add_inline_image(map, "odd", "png", "ab");
    add_inline_image(map, "<>", "image/png", "ignored");
    EXPECT_EQ(map.at("logo@x"), "data:image/png;base64,YWJj");
    EXPECT_EQ(map.at("odd"), "data:application/octet-stream;base64,YWI=");
    EXPECT_EQ(map.size(), 2u);

    const std::string prefix = "wh-img://localhost/?u=";
    // One state runs through the calls below, so its counts add up. Two remote addresses are
    // refused, yet only one raises the counts. Embedded pictures still resolve while remote ones
    // are blocked, and a missing id is recorded with the letter case it was written in.
    RenderState state;
    PictureContext blocked{prefix, false, map};
    EXPECT_FALSE(picture_source(state, blocked, "https://x.org/a.png", false));
    EXPECT_FALSE(picture_source(state, blocked, "https://x.org/font.woff", true));
    EXPECT_EQ(picture_source(state, blocked, "cid:<LOGO@x>", false), map.at("logo@x"));
    EXPECT_FALSE(picture_source(state, blocked, "cid:Missing@X", false));
    EXPECT_EQ(state.remote_picture_count, 1u);
    EXPECT_EQ(state.blocked_picture_count, 1u);
    EXPECT_EQ(state.missing_content_ids, std::set<std::string>{"Missing@X"});

    // With loading allowed, the address is percent-encoded whole, its own ? and & included, so it
    // stays a single value behind u=. The blocked count remains at 1 from before.
    PictureContext allowed{prefix, true, map};
    EXPECT_EQ(picture_source(state, allowed, "https://x.org/a b.png?s=1&t=2", false),
              "wh-img://localhost/?u=https%3A%2F%2Fx.org%2Fa%20b.png%3Fs%3D1%26t%3D2");
    EXPECT_EQ(state.blocked_picture_count, 1u);
}

TEST(ReaderPolicy, AllowsPicturesOnlyFromDataAndTheProxy)
{
    ReaderOptions options;
    // The lambda captures options by reference, so each call sees the changes made up to then.
    auto policy = [&] { return reader_security_policy(options); };
    EXPECT_EQ(policy(), "default-src 'none'; img-src data:; style-src 'unsafe-inline'; font-src "
                        "data:; base-uri 'none'; form-action 'none'");
    options.load_remote_images = true;
    EXPECT_NE(policy().find("img-src data: wh-img:;"), std::string::npos);
    options.image_proxy_prefix = "http://127.0.0.1:8080/img?u=";
    EXPECT_NE(policy().find("img-src data: http://127.0.0.1:8080;"), std::string::npos);
    // A space would start another source in the policy, so this prefix adds nothing and data:
    // stands alone. The prefix without // below ends the same way.
    options.image_proxy_prefix = "http://127.0.0.1 x/img?u=";
    EXPECT_NE(policy().find("img-src data:;"), std::string::npos);
    options.image_proxy_prefix = "http:127.0.0.1/";
    EXPECT_NE(policy().find("img-src data:;"), std::string::npos);
}

TEST(ReaderDocument, WrapsTheBodyInTheFixedHead)
{
    ReaderOptions options;
    // Each "</" becomes a CSS escape, so the added style cannot close its element early. The
    // opening script tag stays as it is, being mere text inside a style element.
    options.extra_style = ":root{--accent:red}</style><script>x</script>";
    auto doc = reader_document("", "plain", options);
    // The policy has to come before the style, since a policy in a meta element does not govern
    // what precedes it.
    EXPECT_TRUE(doc.starts_with("<!doctype html><html><head><meta charset=\"utf-8\">\n<meta "
                                "http-equiv=\"Content-Security-Policy\" content=\"default-src "
                                "'none'; img-src data:;"));
    EXPECT_NE(doc.find("<meta name=\"referrer\" content=\"no-referrer\">\n<meta "
                       "name=\"viewport\" content=\"width=device-width\">\n<style>:root{"
                       "--accent:red}\\3c /style><script>x\\3c /script>html, body"),
              std::string::npos);
    EXPECT_TRUE(doc.ends_with("</style></head>\n<body class=\"plain\"></body></html>"));
}

} // namespace
