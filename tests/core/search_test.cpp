/*
 * Checks how a typed search text becomes a SearchQuery, and the helpers for ages, folder words and
 * full-text terms. The local parse helper passes a fixed moment and the Berlin zone, so date
 * results do not depend on the machine's clock or settings. Text that is no valid operator must
 * stay in the query as a plain word, and many rows check just that. One test instead sets TZ for
 * the process, to cover the overload that finds the zone by itself.
 */
#include "core/search.hpp"
#include "platform/time.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace wh::core;
using wh::platform::TimeZone;

namespace {

// Takes known good literals only, since the parse result is dereferenced at once.
Timestamp utc(std::string_view text)
{
    return *wh::platform::parse_utc_timestamp(text);
}

TimeZone berlin()
{
    return *TimeZone::named("Europe/Berlin");
}

// 2024-03-31T10:15:00Z, a Sunday: the clocks in Berlin went forward that night.
const Timestamp now = utc("2024-03-31T10:15:00Z");

SearchQuery parse(std::string_view text)
{
    return parse_search_query(text, now, berlin());
}

} // namespace

TEST(SearchQuery, EmptyTextGivesEmptyQuery)
{
    // The last text is a no-break space followed by an ideographic space, written as UTF-8 bytes.
    for (auto text : {"", "  \t\n", "\xC2\xA0\xE3\x80\x80"}) {
        EXPECT_EQ(parse(text), SearchQuery{}) << text;
    }
}

TEST(SearchQuery, TokensAndOperators)
{
    struct Case {
        std::string_view text;
        std::vector<std::string> words;
        std::vector<std::string> excluded;
    };
    // An unknown operator, an empty value or an impossible date leaves the whole token as a word.
    // Quotes around a token switch its operator off, and an open quote runs to the end of the
    // text. A leading minus excludes a word or phrase, but a lone "-" and "-from:anna" stay words.
    // The text "a\xC2\xA0" is split from "b" because the hex escape would otherwise take the b as
    // a further digit.
    const Case cases[] = {
        {"hello world", {"hello", "world"}, {}},
        {"is:important in:work has:pdf after:yesterday foo:bar",
         {"is:important", "in:work", "has:pdf", "after:yesterday", "foo:bar"},
         {}},
        {"\"is:unread\"", {"is:unread"}, {}},
        {"-spam - -from:anna", {"-", "-from:anna"}, {"spam"}},
        {"-\"big deal\"", {}, {"big deal"}},
        {"from: subject:", {"from:", "subject:"}, {}},
        {"hello \"big deal", {"hello", "big deal"}, {}},
        {"a\xC2\xA0"
         "b",
         {"a", "b"},
         {}},
        {"subject:\"weekly report\"", {}, {}},
        {"\"  padded  \" \"\"", {"padded"}, {}},
        {"newer_than:0d newer_than:10001d newer_than:3h older_than:-2d",
         {"newer_than:0d", "newer_than:10001d", "newer_than:3h", "older_than:-2d"},
         {}},
        {"after:2023-02-29 after:999-01-01 after:2024-13-01 after:2024-01 after:2024--01-05 "
         "before:2024-04-31 after:2024-1-2-3 after:2024-01-x",
         {"after:2023-02-29", "after:999-01-01", "after:2024-13-01", "after:2024-01",
          "after:2024--01-05", "before:2024-04-31", "after:2024-1-2-3", "after:2024-01-x"},
         {}},
        {"in:draft in:Drafts", {"in:draft"}, {}},
    };
    for (const auto& c : cases) {
        auto q = parse(c.text);
        EXPECT_EQ(q.words, c.words) << c.text;
        EXPECT_EQ(q.excludedWords, c.excluded) << c.text;
    }
}

TEST(SearchQuery, OperatorValuesFillTheirFields)
{
    // Operator names and fixed words ignore case, while free values such as "Anna" and "B.DOC"
    // keep theirs. The to and cc values share one list, as do file and filename.
    auto q = parse("From:Anna to:bob@example.com cc:Carol subject:\"weekly report\" file:a.pdf "
                   "filename:B.DOC in:all in:sent IN:Spam is:unread is:read is:STARRED "
                   "has:Attachments");
    EXPECT_TRUE(q.words.empty());
    EXPECT_EQ(q.from, std::vector<std::string>{"Anna"});
    EXPECT_EQ(q.recipients, (std::vector<std::string>{"bob@example.com", "Carol"}));
    EXPECT_EQ(q.subject, std::vector<std::string>{"weekly report"});
    EXPECT_EQ(q.files, (std::vector<std::string>{"a.pdf", "B.DOC"}));
    // Folders add up in the order typed, and "spam" is another word for junk.
    EXPECT_EQ(q.folders, (std::vector<SearchFolder>{SearchFolder::all, SearchFolder::sent,
                                                    SearchFolder::junk}));
    // A single value, so the later is:read replaces the earlier is:unread.
    EXPECT_EQ(q.seen, true);
    EXPECT_TRUE(q.flagged);
    EXPECT_TRUE(q.hasAttachment);

    // The token keeps everything after the first colon.
    EXPECT_EQ(parse("subject:re:plans").subject, std::vector<std::string>{"re:plans"});
}

TEST(SearchQuery, DatesAreLocalMidnightAndLaterOnesWin)
{
    // Slashes, one-digit months and days, and a leading plus are accepted too. Of the two before:
    // dates the second counts.
    auto q = parse("after:2024-02-29 before:2024/3/1 before:+2024-07-01");
    EXPECT_EQ(q.after, utc("2024-02-28T23:00:00Z"));  // CET
    EXPECT_EQ(q.before, utc("2024-06-30T22:00:00Z")); // CEST
    EXPECT_TRUE(q.words.empty());

    // Far dates keep their value instead of wrapping round to another century.
    auto far = parse("after:1000-01-01 before:9999-12-31");
    EXPECT_EQ(far.before, utc("9999-12-30T23:00:00Z"));
    // Berlin's local mean time runs 53 minutes 28 seconds ahead of UTC, so midnight there is
    // 23:06:32 UTC on the day before.
    EXPECT_EQ(far.after, utc("0999-12-31T23:06:32Z")); // local mean time
    EXPECT_LT(*far.after, *far.before);
}

TEST(SearchQuery, RelativeAges)
{
    struct Case {
        std::string_view value;
        std::optional<std::string_view> expected;
    };
    // Ages go back by local calendar: now is 12:15 in Berlin, and the results keep that time of
    // day under the offset in force on the target date. So "1d" is only 23 hours here. The limit
    // of 10000 days is on the number written, since "400y" reaches much further back, and a number
    // too big for 64 bits must be refused, not wrapped.
    const Case cases[] = {
        {"1d", "2024-03-30T11:15:00Z"}, // one day back across the change keeps 12:15 local
        {"2w", "2024-03-17T11:15:00Z"},
        {"1m", "2024-02-29T11:15:00Z"}, // 31 March back a month is the last day of February
        {"+1y", "2023-03-31T10:15:00Z"},
        {"10000d", "1996-11-13T11:15:00Z"},
        {"400y", "1624-03-31T11:21:32Z"}, // before 1677, and in Berlin's local mean time
        {"0d", std::nullopt},
        {"10001d", std::nullopt},
        {"-1d", std::nullopt},
        {"d", std::nullopt},
        {"3h", std::nullopt},
        {"", std::nullopt},
        {"99999999999999999999d", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_relative_age(c.value, now, berlin());
        if (c.expected) {
            EXPECT_EQ(got, utc(*c.expected)) << c.value;
        } else {
            EXPECT_FALSE(got) << c.value;
        }
    }
    // "Newer than" sets the lower bound and "older than" the upper one. The unit may be a capital
    // letter.
    EXPECT_EQ(parse("newer_than:2W older_than:1d").after, utc("2024-03-17T11:15:00Z"));
    EXPECT_EQ(parse("older_than:1d").before, utc("2024-03-30T11:15:00Z"));
}

TEST(SearchQuery, UsesTheSystemZoneFromTZ)
{
    const char* old = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer from getenv. Afterwards the pointer
    // only tells whether TZ was set at all.
    std::string saved = old ? old : "";
    setenv("TZ", "America/New_York", 1);
    auto q = parse_search_query("after:2024-01-15");
    // TZ belongs to the whole process, so it is put back before the check and later tests see the
    // old value.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    // New York is five hours behind UTC in January, so its midnight is 05:00 UTC.
    EXPECT_EQ(q.after, utc("2024-01-15T05:00:00Z"));
}

TEST(SearchFolders, WordsAndRoles)
{
    struct Case {
        std::string_view word;
        std::optional<SearchFolder> folder;
        std::optional<FolderRole> role;
    };
    // Words must be in lower case here, so "Inbox" is refused; the query parser accepts "IN:Spam"
    // all the same. "all" and "anywhere" are valid but name no single folder, hence no role.
    const Case cases[] = {
        {"inbox", SearchFolder::inbox, FolderRole::inbox},
        {"sent", SearchFolder::sent, FolderRole::sent},
        {"archive", SearchFolder::archive, FolderRole::archive},
        {"drafts", SearchFolder::drafts, FolderRole::drafts},
        {"trash", SearchFolder::trash, FolderRole::trash},
        {"junk", SearchFolder::junk, FolderRole::junk},
        {"spam", SearchFolder::junk, FolderRole::junk},
        {"all", SearchFolder::all, std::nullopt},
        {"anywhere", SearchFolder::all, std::nullopt},
        {"draft", std::nullopt, std::nullopt},
        {"Inbox", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto folder = parse_search_folder(c.word);
        EXPECT_EQ(folder, c.folder) << c.word;
        if (folder) {
            EXPECT_EQ(search_folder_role(*folder), c.role) << c.word;
        }
    }
}

TEST(SearchFts, PrefixTermQuotesEverything)
{
    // The star after the closing quote asks for a prefix match. Inside the quotes OR and "*" are
    // plain text, and a quote in the input is doubled so that it cannot end the phrase.
    EXPECT_EQ(fts_prefix_term("budget"), "\"budget\"*");
    EXPECT_EQ(fts_prefix_term("say \"hi\""), "\"say \"\"hi\"\"\"*");
    EXPECT_EQ(fts_prefix_term("a OR b*"), "\"a OR b*\"*");
    // The explicit length of 7 carries the NUL into the call; it is dropped and the letters around
    // it join up.
    EXPECT_EQ(fts_prefix_term(std::string_view("bud\0get", 7)), "\"budget\"*");
}
