/*
 * Feeds texts to the JSON readers and writers and to the UTF-8 check, and compares the outcome
 * with fixed tables or with what nlohmann::json itself writes. The reading tests look at success,
 * at the error's message and at its too_deep and too_large flags. The writing tests pin exact
 * output for small values, and take the library's dump with the replace handler as the reference
 * for large or broken texts. The tests share no state, so they can run in any order.
 */
#include "platform/json.hpp"
#include "platform/utf8.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

using namespace wh::platform;

TEST(PlatformJsonRead, DuplicateKeysAndTrailingContentAreRefused)
{
    struct Case {
        // A std::string keeps its length, so the cases with a NUL inside reach the parser whole;
        // they need the s suffix, as a plain literal would end at the first NUL.
        std::string text;
        bool ok;
    };
    using namespace std::string_literals;
    // Keys are compared within one object only. In the sixth text "b" occurs in two sibling
    // objects, which is fine, but "c" comes back after an inner object has closed, so the outer
    // object's keys must still be remembered then.
    const Case cases[] = {
        {R"({"a":1,"b":2})", true},
        {" {\n \"a\" : [ 1 , {\"a\": 2} ] }\t", true}, // same key in different objects
        {R"([{"a":1},{"a":2}])", true},
        {R"({"a":1,"a":1})", false},
        {R"({"x":{"a":1,"b":{},"a":2}})", false},
        {R"({"a":{"b":1},"c":{"b":2},"c":3})", false},
        {R"({"a":1} x)", false},
        {R"({"a":1}{})", false},
        {R"({"a":1,})", false},
        {"", false},
        {"{\"a\":\"\xff\"}", false},
        // A raw NUL is never part of JSON; the rest of the text must not be dropped behind it.
        {"{\"a\":1}\0{\"a\":2}"s, false},
        {"{\"a\":1}\0"s, false},
        {"{\"a\":\"x\0y\"}"s, false},
        {"\0"s, false},
        {R"({"a":"x\u0000y"})", true},
    };
    for (const auto& c : cases) {
        auto plain = parse_json(c.text);
        auto ordered = parse_ordered_json(c.text);
        EXPECT_EQ(plain.has_value(), c.ok) << c.text;
        EXPECT_EQ(ordered.has_value(), c.ok) << c.text;
    }
    auto dup = parse_json(R"({"id":"1","id":"2"})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "the key \"id\" occurs twice in one object");
    // Nesting deep enough to overflow the stack later is refused up front.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Here 100,000 brackets are open at once. The ordered reader gets them below a key, so the
    // limit has to hold inside an object too.
    EXPECT_FALSE(parse_json(deep));
    EXPECT_FALSE(parse_ordered_json("{\"a\":" + deep + "}"));
    // A hundred levels still pass, so the limit lies between 100 and 100,000.
    EXPECT_TRUE(parse_json(std::string(100, '[') + std::string(100, ']')));
    // The flag tells a refusal for depth from a plain syntax error, such as the cut-off text in
    // the next check.
    EXPECT_TRUE(parse_json(deep, RepeatedKeys::keep_last).error().too_deep);
    EXPECT_FALSE(parse_json("{\"a\":", RepeatedKeys::keep_last).error().too_deep);
    // A reader that keeps the later of two repeated keys, at any depth.
    auto kept = parse_json(R"({"a":1,"b":[{"c":1,"c":2}],"a":3})", RepeatedKeys::keep_last);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->dump(), R"({"a":3,"b":[{"c":2}]})");

    auto broken = parse_json("{\"a\":");
    ASSERT_FALSE(broken);
    // The library's exception prefix is taken off the message, while its "parse error" wording
    // stays.
    EXPECT_EQ(broken.error().message.find("[json.exception"), std::string::npos);
    EXPECT_NE(broken.error().message.find("parse error"), std::string::npos);
}

TEST(PlatformJsonRead, AMemoryBudgetCountsEveryKindOfValue)
{
    // Each text takes a few hundred bytes once read: refused within 100, read within a megabyte.
    for (
        const char* text :
        {"[0,0,0,0]", "[[],[],[]]", "[{},{}]", R"({"a":1,"b":2})", R"(["x","y"])",
         "[null,true,1.5]",
         R"("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")"}) {
        // The longest text is 82 bytes with its quotes, so the refusal within 100 has to come from
        // what the values take once read, not from the length of the input.
        auto refused = parse_json(text, RepeatedKeys::keep_last, 100);
        ASSERT_FALSE(refused) << text;
        EXPECT_TRUE(refused.error().too_large) << text;
        EXPECT_FALSE(refused.error().too_deep) << text;
        EXPECT_TRUE(parse_json(text, RepeatedKeys::keep_last, 1 << 20)) << text;
    }
    // The budget is ample here and the text is cut off, so the failure must not be put down to
    // size.
    EXPECT_FALSE(parse_json("[0,", RepeatedKeys::keep_last, 1 << 20).error().too_large);
}

TEST(PlatformJsonWrite, CompactKeepsKeyOrderAndEscapesOnlyWhatJsonRequires)
{
    // The ordered type keeps keys as inserted; plain nlohmann::json would sort them and the
    // expected text would not match.
    nlohmann::ordered_json record;
    record["id"] = "x";
    record["name"] = "Ünïcödé \"quoted\" \\ \n\x01 <b>";
    record["subject"] = "";
    record["updatedAt"] = nullptr;
    record["port"] = 993;
    record["ratio"] = 0.1;
    // JSON has no infinity, so the expected text has null here.
    record["inf"] = std::numeric_limits<double>::infinity();
    record["list"] = {1, 2};
    EXPECT_EQ(write_json_compact(record),
              "{\"id\":\"x\",\"name\":\"Ünïcödé \\\"quoted\\\" \\\\ \\n\\u0001 <b>\","
              "\"subject\":\"\",\"updatedAt\":null,\"port\":993,\"ratio\":0.1,\"inf\":null,"
              "\"list\":[1,2]}");

    // Reading back an ordered value keeps the order it was written in.
    auto back = parse_ordered_json(R"({"z":1,"a":2})");
    EXPECT_EQ(write_json_compact(*back), R"({"z":1,"a":2})");
}

TEST(PlatformJsonWrite, PrettyUsesTwoSpaces)
{
    nlohmann::ordered_json settings;
    settings["keepRunning"] = true;
    settings["list"] = {1};
    EXPECT_EQ(write_json_pretty(settings),
              "{\n  \"keepRunning\": true,\n  \"list\": [\n    1\n  ]\n}");
    // An empty object stays on one line. This value is a plain json, so the writer has to take
    // both types.
    EXPECT_EQ(write_json_pretty(nlohmann::json::object()), "{}");
}

TEST(PlatformJsonWrite, InvalidUtf8IsReplacedNotFatal)
{
    // In turn: a byte that UTF-8 never uses, a lead byte cut off by the end, an encoded surrogate,
    // and a continuation byte without a lead.
    const std::string bad[] = {"\xff", "ab\xc3", "\xed\xa0\x80", "ok\x80ok"};
    for (const auto& text : bad) {
        nlohmann::json v = {{"t", text}};
        std::string out;
        // The library's dump throws on invalid UTF-8 unless told otherwise.
        ASSERT_NO_THROW(out = write_json_compact(v)) << text;
        // These three bytes are U+FFFD, the replacement character.
        EXPECT_NE(out.find("\xef\xbf\xbd"), std::string::npos) << text;
        EXPECT_TRUE(parse_json(out).has_value()) << out;
        ASSERT_NO_THROW(write_json_pretty(v));
    }
}

// Texts are written into a buffer sized ahead; they stay what the library writes, also where
// escapes make them far longer than the estimate.
TEST(PlatformJsonWrite, SizedAheadWritesWhatTheLibraryWrites)
{
    const std::string quotes(300'000, '"');
    std::string controls(100'000, '\x01');
    std::string html = "<p class=\"x\">Caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x93\xAC</p>\n";
    // The 32-byte line doubles until it reaches 1,048,576 bytes. Whole copies are appended, so no
    // UTF-8 sequence is split.
    while (html.size() < 600'000)
        html += html;
    const std::vector<nlohmann::json> values = {
        nullptr,
        true,
        -12,
        1.5,
        "",
        "broken \xC3 UTF-8 \xFF",
        nlohmann::json::array(),
        nlohmann::json::object(),
        nlohmann::json::parse(R"({"a":[1,{"b":null,"c":"\t"}],"d":{}})"),
        {{"html", html}, {"count", 3}, {"list", {"x", "y"}}},
        {{"quotes", quotes}},
        {{"controls", controls}, {"keys \"quoted\"", 1}},
        nlohmann::json::binary({1, 2, 3}),
    };
    for (const auto& value : values)
        EXPECT_EQ(write_json_compact(value),
                  value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
            << value.type_name();
}

// Texts are escaped a run at a time; every byte that needs care, at every place within a run,
// comes out as the library writes it, valid or broken UTF-8 alike.
TEST(PlatformJsonWrite, TextsWriteAsTheLibraryWritesThemAtEveryOffset)
{
    const std::vector<std::string> pieces = {
        "\"", "\\", "\x01", "\x1f", "\n", "\t", "\x7f", "\xC3\xA9", "\xE2\x80\x94",
        "\xF0\x9F\x93\xAC", "\xF4\x8F\xBF\xBF",
        // broken: a lone continuation, overlong forms, a surrogate, above U+10FFFF, cut short
        "\x80", "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF0\x9F\x93",
        "\xC3"};
    for (const auto& piece : pieces) {
        // Each piece starts at offsets 0 to 16. With nothing after it, a cut-short sequence meets
        // the end of the text; otherwise it meets a letter.
        for (std::size_t before = 0; before < 17; ++before) {
            for (std::size_t after : {std::size_t{0}, std::size_t{3}, std::size_t{9}}) {
                const std::string text = std::string(before, 'a') + piece + std::string(after, 'b');
                // The text serves as key, as value and as list element, so each of these places is
                // compared.
                const nlohmann::json value = {{text, text}, {"list", {text, 1}}};
                EXPECT_EQ(write_json_compact(value),
                          value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
                    << "piece of " << piece.size() << " bytes after " << before;
                EXPECT_EQ(write_json_text(text),
                          nlohmann::json(text).dump(-1, ' ', false,
                                                    nlohmann::json::error_handler_t::replace));
            }
        }
    }
}

TEST(PlatformUtf8, FindsAFaultWhereverItFallsInLongText)
{
    const std::pair<std::string, bool> sequences[] = {{"\xC3\xA9", true},
                                                      {"\xE2\x82\xAC", true},
                                                      {"\xF0\x9F\x98\x80", true},
                                                      {"\x80", false},
                                                      {"\xC3", false},
                                                      {"\xC0\xAF", false},
                                                      {"\xED\xA0\x80", false},
                                                      {"\xF4\x90\x80\x80", false},
                                                      {"\xE2\x82", false}};
    for (const auto& [sequence, valid] : sequences)
        for (std::size_t at = 0; at <= 40; ++at) {
            SCOPED_TRACE(::testing::Message() << "byte " << at << " of " << sequence.size());
            // The filler adds up to 40 letters: at 0 the sequence opens the text, at 40 it closes
            // it.
            const std::string text = std::string(at, 'a') + sequence + std::string(40 - at, 'b');
            EXPECT_EQ(wh::platform::is_well_formed_utf8(text), valid);
        }
    // The lone lead byte is the very last one, just past 33 plain letters.
    EXPECT_FALSE(wh::platform::is_well_formed_utf8(std::string(33, 'a') + "\xC3"));
}
