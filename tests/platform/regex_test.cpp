/*
 * Runs the Regex wrapper over UTF-8 text and checks matching, captures, replacement and use from
 * several threads. A pattern that does not compile still gives an object, so the tests ask ok()
 * and error() before they trust a result. Searches that give up at a limit look the same as
 * searches that find nothing. Positions are counted in bytes, so an accented letter moves the
 * later ones by two.
 */
#include "platform/regex.hpp"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using wh::platform::Regex;
using wh::platform::regex_escape;
using wh::platform::RegexOptions;

TEST(PlatformRegex, UnicodeClassesAndCase)
{
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    };
    // A hex escape takes in every hex digit that follows it, so the literals are split after \x9f:
    // an "e" directly behind it would become part of the escape.
    const Case cases[] = {
        {"^\\d+$", "\xd9\xa3\xd9\xa4", true}, // Arabic-Indic digits
        {"^\\w+$",
         "Stra\xc3\x9f"
         "e",
         true},                                              // ß is a word character
        {"^\\w+$", "\xe6\x97\xa5\xe6\x9c\xac", true},        // CJK letters
        {"^\\s$", "\xc2\xa0", true},                         // no-break space
        {"\\bk\xc3\xb6ln\\b", "in k\xc3\xb6ln heute", true}, // boundary next to a non-ASCII letter
        {"\\bln\\b", "k\xc3\xb6ln", false},                  // ö is not a boundary
        {"(?i)stra\xc3\x9f"
         "e",
         "STRA\xc3\x9f"
         "E",
         true},
        {"(?i)\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89", true}, // caseless beyond ASCII
        {"(?i)a(?-i:B)", "AB", true},
        {"(?i)a(?-i:B)", "Ab", false},
        {"^\\d$", "x", false},
        {"\\Aab\\z", "ab\n", false},
        {"ab$", "ab\n", true}, // $ allows one final line break
    };
    for (const auto& c : cases) {
        Regex re(c.pattern);
        // A broken pattern matches nothing, so rows that expect false would pass for the wrong
        // reason without this check.
        ASSERT_TRUE(re.ok()) << c.pattern << ": " << re.error();
        EXPECT_EQ(re.is_match(c.text), c.matches) << c.pattern << " on " << c.text;
    }

    Regex caseless("stra\xc3\x9f"
                   "e",
                   RegexOptions{.case_insensitive = true});
    EXPECT_TRUE(caseless.is_match("STRA\xc3\x9f"
                                  "E"));
    Regex lines("^b$", RegexOptions{.multiline = true});
    EXPECT_TRUE(lines.is_match("a\nb\nc"));
    // Without multiline, ^ and $ hold only at the ends of the whole text, so the middle line is
    // not found.
    EXPECT_FALSE(Regex("^b$").is_match("a\nb\nc"));
}

TEST(PlatformRegex, BadPatternNeverMatches)
{
    for (const char* pattern : {"(", "[a-", "a{2,1}", "\\"}) {
        Regex re(pattern);
        EXPECT_FALSE(re.ok()) << pattern;
        EXPECT_FALSE(re.error().empty()) << pattern;
        EXPECT_FALSE(re.is_match("(")) << pattern;
        EXPECT_TRUE(re.find_all("((((").empty()) << pattern;
        // With no match there is nothing to replace, so the text comes back as it was.
        EXPECT_EQ(re.replace_all("((", "x"), "((") << pattern;
    }
}

TEST(PlatformRegex, LimitsCountAsNoMatch)
{
    // Exponential backtracking would take minutes without the limit.
    Regex catastrophic("(a+)+$");
    // $ cannot hold before the final b, and 30 letters can be divided among the groups in 2^29
    // ways, all of them failing.
    std::string text(30, 'a');
    text += "b";
    EXPECT_FALSE(catastrophic.is_match(text));
    EXPECT_TRUE(catastrophic.is_match("aaaa"));

    // A pattern that does match, but only after more backtracking than the budget allows.
    std::string hard = std::string(18, 'a') + "b";
    RegexOptions tight;
    tight.match_limit = 1000;
    EXPECT_TRUE(Regex("(a|aa)+b").is_match(hard));
    // The first branch has to fail before the second is tried. 18 letters split into ones and twos
    // in 4181 ways, so a budget of 1000 runs out while the first branch is still failing.
    EXPECT_FALSE(Regex("(a|aa)+c|(a|aa)+b", tight).is_match(hard));
}

TEST(PlatformRegex, FindCapturesAndByteOffsets)
{
    Regex re("(\\w+)@(\\w+)(\\.org)?");
    std::string text = "\xc3\xa9 bob@host and amy@site.org";
    auto m = re.find(text);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->start(), 3u); // after the two bytes of é and a space
    EXPECT_EQ(m->text(), "bob@host");
    EXPECT_EQ(m->group(1), "bob");
    EXPECT_FALSE(m->matched(3));
    // A group that took no part gives nullopt, which differs from a group that matched an empty
    // text.
    EXPECT_EQ(m->group(3), std::nullopt);
    // The size counts the whole match and all three groups, including the unmatched one.
    EXPECT_EQ(m->size(), 4u);

    auto all = re.find_all(text);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].group(3), ".org");
    // A span is a start and an end offset: "site" covers bytes 20 to 24 of 28, and the last four
    // are ".org".
    EXPECT_EQ(all[1].span(2),
              (std::pair<std::size_t, std::size_t>{text.find("site"), text.size() - 4}));
    // The search resumes at byte 11, just behind "bob@host". An offset past the end, as below,
    // gives no match.
    auto later = re.find(text, m->end());
    ASSERT_TRUE(later);
    EXPECT_EQ(later->group(1), "amy");
    EXPECT_FALSE(re.find(text, text.size() + 1));
}

TEST(PlatformRegex, FindAllAndReplaceAll)
{
    struct Case {
        const char* pattern;
        const char* text;
        const char* replacement;
        const char* expected;
    };
    // In the last row the empty branch matches before b, then each a is replaced. The empty match
    // at the end touches the last a and is dropped, which leaves "-b---".
    const Case cases[] = {
        {"\\s*\\n\\s*", "a \n b\n\nc", " ", "a b c"},
        {"x*", "abc", "-", "-a-b-c-"},         // empty matches between characters
        {"x*", "\xc3\xa9", "-", "-\xc3\xa9-"}, // never inside a character
        {"b", "abcb", "$1", "a$1c$1"},         // replacement is literal
        {"z", "abc", "-", "abc"},
        {"a|", "baaa", "-", "-b---"}, // no empty match right after a match
    };
    for (const auto& c : cases) {
        Regex re(c.pattern);
        EXPECT_EQ(re.replace_all(c.text, c.replacement), c.expected)
            << c.pattern << " on " << c.text;
    }

    Regex digits("\\d+");
    EXPECT_EQ(digits.replace_all("a12b345",
                                 [](const auto& m) { return std::string(m.text().size(), '#'); }),
              "a##b###");

    // A text with broken UTF-8 is searched, not refused.
    std::string broken = "ok\xff"
                         "12";
    auto found = digits.find(broken);
    ASSERT_TRUE(found);
    // The invalid byte counts as one, so the digits begin at offset 3.
    EXPECT_EQ(found->start(), 3u);
}

TEST(PlatformRegex, EscapedTextMatchesItself)
{
    for (std::string literal :
         {"a.b", "(1+1)*2?", "[x]{2}", "c:\\path", "^$|", "one-time password"}) {
        Regex re("^" + regex_escape(literal) + "$");
        ASSERT_TRUE(re.ok()) << literal;
        EXPECT_TRUE(re.is_match(literal)) << literal;
    }
    // An unescaped "a.b" would also match itself and pass the loop above. Only a different text
    // shows that the dot has become literal.
    EXPECT_FALSE(Regex(regex_escape("a.b")).is_match("axb"));
}

TEST(PlatformRegex, SharedAcrossThreads)
{
    static const Regex re("(?i)\\b(code|otp)\\b:?\\s*(\\d{4,8})");
    std::vector<std::thread> threads;
    // Each thread writes its own slot and the slots are read after the joins, so no lock is
    // needed.
    std::vector<int> found(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // At the same i each thread has a different number, so a match mixed up between
                // threads gives the wrong group. The values stay at six digits, within the
                // pattern's four to eight.
                std::string text = "Your OTP: " + std::to_string(100000 + i + t);
                auto m = re.find(text);
                if (m && m->group(2) == std::to_string(100000 + i + t))
                    ++found[t];
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int n : found)
        EXPECT_EQ(n, 2000);
}
