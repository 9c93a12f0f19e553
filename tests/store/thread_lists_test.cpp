#include "store/thread_lists.hpp"
#include "store/unread_counts.hpp"
#include "thread_lists_fixture.hpp"

#include <algorithm>
#include <gtest/gtest.h>

using namespace wh;
using namespace wh::store;
using wh::test::at_ms;
using wh::test::day_ms;
using Kind = wh::store::ThreadFilterKind;
using Strings = std::vector<std::string>;

namespace {

class ThreadLists : public wh::test::ThreadListDatabase {
protected:
    // Files `count` messages of the thread of "<long@x>" (one thread per account), the i-th
    // dated `date(i)`, in the folder named `folder` of account `account(i)`, with uid 100 + i.
    template <class DateOf, class AccountOf>
    void file_long_thread(int count, const std::string& folder, DateOf date, AccountOf account)
    {
        auto done = db->write_transaction([&](platform::Connection& c) -> StoreResult<void> {
            for (int i = 0; i < count; ++i) {
                std::vector<std::string> refs;
                if (i > 0)
                    refs.push_back("<long@x>");
                auto s = summary(i == 0 ? "<long@x>" : "<long" + std::to_string(i) + "@x>", "Long",
                                 date(i), refs);
                const std::string owner = account(i);
                auto r = ingest_message(c, owner, owner + "/" + folder, 100 + i, s);
                if (!r)
                    return std::unexpected(r.error());
            }
            return {};
        });
        ASSERT_TRUE(done) << done.error().sentence();
    }
};

} // namespace

TEST(ThreadFilterCondition, ValuesAndEmptyCases)
{
    const auto now = at_ms(40 * day_ms);
    auto waiting =
        thread_filter_condition(ThreadFilter::fixed(Kind::waitingOn), std::nullopt, 3, now);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->values, (std::vector<platform::SqlValue>{std::int64_t{37 * day_ms},
                                                                std::int64_t{10 * day_ms}}));
    // Subtracting past the range of times gives the earliest representable time.
    auto far = thread_filter_condition(ThreadFilter::fixed(Kind::waitingOn), std::nullopt,
                                       std::int64_t{1} << 50, now);
    ASSERT_TRUE(far);
    EXPECT_EQ(far->values[0], platform::SqlValue(timestamp_to_millis(core::Timestamp::min())));

    const Strings accounts{"b", "a", "b"};
    auto scoped = thread_filter_condition(ThreadFilter::category("work"), accounts, 3, now);
    ASSERT_TRUE(scoped);
    EXPECT_TRUE(scoped->sql.ends_with(" AND message.accountID IN (?, ?)")) << scoped->sql;
    EXPECT_EQ(scoped->values,
              (std::vector<platform::SqlValue>{std::string("work"), std::string(",work,"),
                                               std::string("a"), std::string("b")}));

    const Strings none;
    EXPECT_FALSE(thread_filter_condition(ThreadFilter::fixed(Kind::inbox), none, 3, now));
    for (const char* empty : {"", "  \t ", "\"\""})
        EXPECT_FALSE(thread_filter_condition(ThreadFilter::search(empty), std::nullopt, 3, now))
            << empty;
}

TEST_F(ThreadLists, InboxPlacesPinnedAndResurfacedThreads)
{
    const auto old = mail("INBOX", 1, "old", 1'000);
    const auto mid = mail("INBOX", 2, "mid", 2'000);
    const auto busy = mail("INBOX", 3, "busy", 3'000);
    mail("INBOX", 4, "busy2", 4'000, "busy"); // many messages, listed once at the newest
    mail("INBOX", 5, "busy3", 5'000, "busy");
    const auto back = mail("INBOX", 6, "back", 500);
    const auto late = mail("INBOX", 7, "late", 6'000);
    const auto pin1 = mail("INBOX", 8, "pin1", 100);
    const auto pin2 = mail("INBOX", 9, "pin2", 200);
    const auto trashed = mail("Trash", 1, "trashed", 9'000);
    const auto snoozed = mail("INBOX", 10, "snoozed", 9'500);
    const auto moving = mail("INBOX", 11, "moving", 9'600);
    const auto restoring = mail("INBOX", 12, "restoring", 700);

    sql("UPDATE message SET pendingAction = 'archive' WHERE threadID = ?", moving);
    sql("UPDATE message SET pendingAction = 'restore' WHERE threadID = ?", restoring);
    sql("INSERT INTO threadState (threadID, snoozedUntil, resurfacedAt, pinnedAt) VALUES "
        "(?, NULL, NULL, 1), (?, NULL, NULL, 99999), (?, NULL, 5500, NULL), "
        "(?, NULL, 500, NULL), (?, NULL, NULL, 5), (?, 99999, NULL, NULL)",
        pin1, pin2, back, old, trashed, snoozed);

    // Pinned first by their newest mail (the pin time orders nothing); "back" counts from its
    // resurfacing, "old" from its own newer mail; the pinned thread that only lives in Trash is
    // not in the inbox, and mail waiting for a move is hidden unless it is being restored.
    EXPECT_EQ(page(Kind::inbox), (Strings{pin2, pin1, late, back, busy, mid, old, restoring}));
    EXPECT_EQ(page(Kind::inbox, 4), (Strings{pin2, pin1, late, back}));
    // Pinned threads are never cut, even past the page size.
    EXPECT_EQ(page(Kind::inbox, 1), (Strings{pin2, pin1}));
    EXPECT_TRUE(page(Kind::inbox, 0).empty());

    EXPECT_EQ(page(Kind::snoozed), (Strings{snoozed}));
    EXPECT_EQ(page(Kind::trash), (Strings{trashed}));

    auto first = list_threads(*db, ThreadFilter::fixed(Kind::inbox), std::nullopt, 3);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 3u);
    EXPECT_EQ((*first)[2].messageCount, 1u);
    EXPECT_TRUE((*first)[2].messages.empty());
}

TEST_F(ThreadLists, ResurfacedAndMainThreadsMergeOnEqualKeys)
{
    const auto plain = mail("INBOX", 1, "plain", 3'000);
    const auto back = mail("INBOX", 2, "back", 1'000);
    sql("INSERT INTO threadState (threadID, resurfacedAt) VALUES (?, 3000)", back);
    EXPECT_EQ(page(Kind::inbox), (Strings{back, plain}));
    EXPECT_EQ(page(Kind::archive), Strings{});
}

TEST_F(ThreadLists, DateWalkContinuesPastItsFirstBatches)
{
    // A thread of 700 messages fills the first batches (256, then 512 rows) on its own; every
    // message of "long" and the first of "tied" share one date, so only the keyset on
    // (date, seq) reaches "tied" and the older threads behind it.
    const auto tied = mail("INBOX", 1, "tied", 50'000);
    const auto older = mail("INBOX", 2, "older", 10'000);
    const auto oldest = mail("INBOX", 3, "oldest", 9'000);
    const auto archived = mail("Archive", 1, "archived", 60'000);
    file_long_thread(
        700, "INBOX", [](int) { return 50'000; }, [](int) { return "acct-1"; });
    const std::string long_thread = "acct-1:<long@x>";

    EXPECT_EQ(page(Kind::inbox, 4), (Strings{long_thread, tied, older, oldest}));
    EXPECT_EQ(page(ThreadFilter::folder("acct-1/INBOX"), 2), (Strings{long_thread, tied}));
    EXPECT_EQ(page(ThreadFilter::account_inbox("acct-1"), 10),
              (Strings{long_thread, tied, older, oldest}));
    // The grouped views see the same order.
    EXPECT_EQ(found("in:anywhere", 10), (Strings{archived, long_thread, tied, older, oldest}));
}

TEST_F(ThreadLists, GroupedViews)
{
    const auto now = now_ms();
    // Needs a reply: inbox, marked, unanswered, with no later sent message in the thread.
    const auto ask = mail("INBOX", 1, "ask", now - 5 * day_ms);
    const auto asked_answered = mail("INBOX", 2, "ask2", now - 5 * day_ms);
    mail("Sent", 1, "ask2-reply", now - 4 * day_ms, "ask2");
    const auto answered_flag = mail("INBOX", 3, "ask3", now - 5 * day_ms);
    sql("UPDATE message SET needsReply = 1 WHERE folderID = 'acct-1/INBOX'");
    sql("UPDATE message SET isAnswered = 1 WHERE threadID = ?", answered_flag);
    EXPECT_EQ(page(Kind::needsReply), (Strings{ask}));

    // Waiting on: sent mail expecting a reply, between the waiting days (3) and 30 days old,
    // with no later message that is neither an automatic reply nor a draft.
    db->set_waiting_on_days(3);
    const auto waiting = mail("Sent", 10, "w-ok", now - 5 * day_ms);
    const auto auto_reply = mail("Sent", 11, "w-auto", now - 6 * day_ms);
    mail("INBOX", 20, "w-auto-r", now - 5 * day_ms, "w-auto");
    mail("Drafts", 1, "w-auto-d", now - 5 * day_ms, "w-auto");
    sql("UPDATE message SET isAutoReply = 1 WHERE id = 'acct-1/INBOX#20'");
    mail("Sent", 12, "w-young", now - 2 * day_ms);
    mail("Sent", 13, "w-old", now - 31 * day_ms);
    mail("Sent", 14, "w-answered", now - 7 * day_ms);
    mail("INBOX", 21, "w-answer", now - 6 * day_ms, "w-answered");
    mail("Sent", 15, "w-mine", now - 8 * day_ms);
    mail("Sent", 16, "w-mine2", now - 7 * day_ms, "w-mine"); // the user wrote again
    sql("UPDATE message SET expectsReply = 1 WHERE folderID = 'acct-1/Sent' AND uid BETWEEN 10 AND "
        "15");
    EXPECT_EQ(page(Kind::waitingOn), (Strings{waiting, auto_reply}));

    sql("UPDATE message SET isFlagged = 1 WHERE id IN ('acct-1/INBOX#1', 'acct-1/Sent#10')");
    const auto flagged_trash = mail("Trash", 1, "f-trash", now);
    sql("UPDATE message SET isFlagged = 1 WHERE threadID = ?", flagged_trash);
    EXPECT_EQ(page(Kind::flagged), (Strings{ask, waiting})); // equal dates: by thread id
    EXPECT_EQ(page(Kind::drafts), (Strings{auto_reply}));
    EXPECT_EQ(page(Kind::junk), Strings{});
    EXPECT_EQ(page(Kind::sent, 2).size(), 2u);
    (void)asked_answered;
}

TEST_F(ThreadLists, GroupedViewsCutEqualDatesByThreadId)
{
    // Filed in thread id order, all with one newest date, plus an older thread: the newest
    // filed comes first when mail is read, yet a page that ends inside the equal dates still
    // takes the lowest thread ids.
    const auto a = mail("Sent", 1, "a", 70'000);
    const auto b = mail("Sent", 2, "b", 70'000);
    const auto c = mail("Sent", 3, "c", 70'000);
    const auto older = mail("Sent", 4, "older", 60'000);
    sql("UPDATE message SET isFlagged = 1");
    Strings tied{a, b, c};
    std::ranges::sort(tied);
    for (auto kind : {Kind::sent, Kind::flagged}) {
        EXPECT_EQ(page(kind, 1), (Strings{tied[0]}));
        EXPECT_EQ(page(kind, 2), (Strings{tied[0], tied[1]}));
        EXPECT_EQ(page(kind, 4), (Strings{tied[0], tied[1], tied[2], older}));
    }
    EXPECT_EQ(found("in:sent", 2), (Strings{tied[0], tied[1]}));
}

TEST_F(ThreadLists, SentFoldersOfSeveralAccountsMergeByDate)
{
    add_account("acct-2", "me@second.example");
    const auto a = mail("Sent", 1, "a", 90'000);
    const auto b = mail("Sent", 1, "b", 80'000, "", "acct-2");
    const auto c = mail("Sent", 2, "c", 70'000);
    const auto d = mail("Sent", 2, "d", 60'000, "", "acct-2");
    EXPECT_EQ(page(Kind::sent, 4), (Strings{a, b, c, d}));
    EXPECT_EQ(page(Kind::sent, 2), (Strings{a, b}));
    const Strings second{"acct-2"};
    EXPECT_EQ(page(ThreadFilter::fixed(Kind::sent), 10, second), (Strings{b, d}));

    // 300 newer messages, every other one in each folder (a thread per account), fill the
    // first batch (256 rows) on their own: the next batch goes on in both folders after its
    // last row.
    file_long_thread(
        300, "Sent", [](int i) { return 100'000 + i; },
        [](int i) { return i % 2 == 0 ? "acct-1" : "acct-2"; });
    EXPECT_EQ(page(Kind::sent, 4), (Strings{"acct-2:<long1@x>", "acct-1:<long@x>", a, b}));
}

TEST_F(ThreadLists, CategoriesAndAccounts)
{
    add_account("acct-2", "me@second.example");
    const auto promo = mail("INBOX", 1, "promo", 1'000);
    const auto tagged = mail("INBOX", 2, "tagged", 2'000);
    const auto other = mail("INBOX", 1, "other", 3'000, "", "acct-2");
    const auto archived = mail("Archive", 1, "archived-promo", 4'000);
    sql("UPDATE message SET categoryID = 'promotions' WHERE threadID IN (?, ?)", promo, archived);
    sql("UPDATE message SET categoryID = 'primary', userCategoryIDs = 'travel,work' WHERE "
        "threadID = ?",
        tagged);
    sql("UPDATE message SET categoryID = 'primary', userCategoryIDs = 'workshop' WHERE "
        "threadID = ?",
        other);

    EXPECT_EQ(page(ThreadFilter::category("promotions")), (Strings{promo}));
    EXPECT_EQ(page(ThreadFilter::category("work")), (Strings{tagged}));
    // An empty category id finds the mail without user categories (",," is in ",,").
    EXPECT_EQ(page(ThreadFilter::category("")), (Strings{promo}));
    EXPECT_EQ(page(ThreadFilter::account_inbox("acct-2")), (Strings{other}));

    const Strings second{"acct-2", "acct-2"};
    const Strings none;
    EXPECT_EQ(page(ThreadFilter::fixed(Kind::inbox), 10, second), (Strings{other}));
    EXPECT_EQ(page(ThreadFilter::fixed(Kind::inbox), 10, none), Strings{});
    auto scoped = search_threads(*db, "about", second, 10);
    ASSERT_TRUE(scoped);
    EXPECT_EQ(ids(*scoped), (Strings{other}));
}

TEST_F(ThreadLists, SearchLanguage)
{
    const auto budget = mail("INBOX", 1, "budget", 1'000);
    const auto draft = mail("INBOX", 2, "draftplan", 2'000);
    const auto sent = mail("Sent", 1, "sentnote", 3'000);
    const auto binned = mail("Trash", 1, "binned", 4'000);
    const auto spam = mail("Junk", 1, "spammy", 5'000);
    sql("UPDATE message SET subject = 'Budget review for March' WHERE threadID = ?", budget);
    sql("UPDATE message SET subject = 'Draft budget plan', isSeen = 1, hasAttachments = 1, "
        "attachmentNames = 'plan.xlsx' WHERE threadID = ?",
        draft);
    sql("UPDATE message SET subject = 'Budget sent to Carl', senderText = 'Me me@example.com', "
        "isFlagged = 1 WHERE threadID = ?",
        sent);
    sql("UPDATE message SET subject = 'Old budget' WHERE threadID = ?", binned);
    sql("UPDATE message SET subject = 'Win a budget cruise' WHERE threadID = ?", spam);
    sql("UPDATE message SET senderText = 'Anna anna@example.org' WHERE folderID != "
        "'acct-1/Sent'");
    sql("UPDATE message SET recipientsText = 'Carl carl@example.net' WHERE threadID = ?", sent);

    struct Case {
        std::string query;
        Strings expected;
    };
    auto repeated = [](std::string_view text, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i)
            out += text;
        return out;
    };
    const Case cases[] = {
        {"budg", {sent, draft, budget}}, // prefix, Trash and Junk left out
        // A pasted page is searched by its first 64 words within its first 1,000 bytes; a
        // word across that mark is left out whole, a long word is cut between characters.
        {repeated("budget ", 64) + "nothinglikethis", {sent, draft, budget}},
        {"budget " + repeated("x", 1'200), {sent, draft, budget}},
        // What is left out of a long text is free words, never a term that narrows it.
        {repeated("budget ", 64) + "-draft", {sent, budget}},
        {repeated("budget ", 64) + "from:anna subject:plan", {draft}},
        {"budget " + repeated("review ", 150'000), {budget}}, // a megabyte
        {repeated("\u00e9", 600), {}},
        {"budget -draft", {sent, budget}},
        {"budget -draft -carl", {budget}}, // either excluded word removes a message
        {"budget -dra", {sent, budget}},   // an excluded word is a prefix too
        {"from:anna budget", {draft, budget}},
        {"to:carl", {sent}},
        {"subject:plan", {draft}},
        {"filename:plan", {draft}},
        {"has:attachment", {draft}},
        {"is:unread budget", {sent, budget}},
        {"is:read budget", {draft}},
        {"is:starred", {sent}},
        {"in:trash budget", {binned}},
        {"in:spam", {spam}},
        {"in:inbox in:sent budget", {sent, draft, budget}},
        {"in:anywhere", {spam, binned, sent, draft, budget}},
        {"\"budget review\"", {budget}},
        {"budget after:1969-12-31 before:1970-01-03", {sent, draft, budget}},
        {"nothinglikethis", {}},
        {" \t ", {}},
        // Words the index holds no token of narrow nothing, and alone find nothing.
        {"budget & review", {budget}},
        {"budget - plan \u2013 \U0001F4B0", {draft}},
        {"from:anna subject:! budget", {draft, budget}},
        {"& \U0001F4B0", {}},
        {"-& -\U0001F4B0", {sent, draft, budget}}, // excluding them removes nothing
    };
    for (const auto& c : cases)
        EXPECT_EQ(found(c.query), c.expected) << c.query.substr(0, 80);

    // Words found in much of the mail are searched by walking mail by date: 2,100 newer
    // messages with the same words, waiting to be archived and so in no view, change nothing.
    auto filed = db->write_transaction([&](platform::Connection& c) -> StoreResult<void> {
        for (int i = 0; i < 2100; ++i) {
            auto s = summary("<filler" + std::to_string(i) + "@x>", "Budget plan carl draft",
                             100'000 + i, {});
            if (auto r = ingest_message(c, "acct-1", "acct-1/INBOX", 1000 + i, s); !r)
                return std::unexpected(r.error());
        }
        return {};
    });
    ASSERT_TRUE(filed) << filed.error().sentence();
    sql("UPDATE message SET pendingAction = 'archive' WHERE subject = 'Budget plan carl draft'");
    for (const auto& c : cases)
        EXPECT_EQ(found(c.query), c.expected) << "among many hits: " << c.query.substr(0, 80);
    // The server's hits still count on that walk, also for mail without the words.
    const auto remote = mail("INBOX", 3, "remote", 6'000);
    sql("INSERT INTO serverSearchHit (\"query\", messageRowID, foundAt) VALUES ('budget "
        "-draft', 'acct-1/INBOX#3', 0)");
    EXPECT_EQ(found("budget -draft"), (Strings{remote, sent, budget}));
    EXPECT_EQ(found("budget -draft", 2), (Strings{remote, sent}));

    sql("UPDATE message SET pendingAction = 'trash' WHERE threadID = ?", sent);
    EXPECT_EQ(found("in:anywhere"), (Strings{remote, spam, binned, draft, budget}));
}

TEST_F(ThreadLists, ServerSearchHitsCountUnderTheirText)
{
    const auto remote = mail("INBOX", 1, "remote", 1'000);
    const auto elsewhere = mail("INBOX", 2, "elsewhere", 2'000);
    sql("INSERT INTO serverSearchHit (\"query\", messageRowID, foundAt) VALUES "
        "('quarterly report', 'acct-1/INBOX#1', 0), ('other words', 'acct-1/INBOX#2', 0)");
    EXPECT_EQ(found("  quarterly \t report "), (Strings{remote}));
    EXPECT_EQ(found("quarterly"), Strings{});
    (void)elsewhere;
}

// The server searches only the words: what it cannot test (attachments, file names) and what
// may have changed here since (read, flagged, date, folder) is still asked of its hits.
TEST_F(ThreadLists, ServerSearchHitsStillMeetTheOtherTerms)
{
    const auto attached = mail("INBOX", 1, "attached", 1'000);
    const auto bare = mail("INBOX", 2, "bare", 2'000);
    sql("UPDATE message SET hasAttachments = 1, attachmentNames = 'plan.pdf', isSeen = 1 WHERE "
        "threadID = ?",
        attached);
    struct Case {
        std::string query;
        Strings expected;
    };
    const Case cases[] = {
        {"budget has:attachment", {attached}}, {"budget filename:plan", {attached}},
        {"budget is:unread", {bare}},          {"budget is:read", {attached}},
        {"budget before:1960-01-01", {}},      {"budget in:sent", {}},
        {"budget", {bare, attached}},
    };
    for (const auto& c : cases)
        sql("INSERT INTO serverSearchHit (\"query\", messageRowID, foundAt) VALUES (?, "
            "'acct-1/INBOX#1', 0), (?, 'acct-1/INBOX#2', 0)",
            c.query, c.query);
    for (const auto& c : cases)
        EXPECT_EQ(found(c.query), c.expected) << c.query.substr(0, 80);

    // The same among many hits of the words, where mail is walked by date.
    auto filed = db->write_transaction([&](platform::Connection& c) -> StoreResult<void> {
        for (int i = 0; i < 2100; ++i) {
            auto s = summary("<filler" + std::to_string(i) + "@x>", "Budget plan", 100'000 + i, {});
            if (auto r = ingest_message(c, "acct-1", "acct-1/INBOX", 1000 + i, s); !r)
                return std::unexpected(r.error());
        }
        return {};
    });
    ASSERT_TRUE(filed) << filed.error().sentence();
    sql("UPDATE message SET pendingAction = 'archive' WHERE subject = 'Budget plan'");
    for (const auto& c : cases)
        EXPECT_EQ(found(c.query), c.expected) << "among many hits: " << c.query.substr(0, 80);
}

// Words the index keeps no token of cannot be found here: a search asking only for such words
// finds just what the server found for them, never all mail its other terms allow.
TEST_F(ThreadLists, WordsTheIndexCannotHoldFindOnlyTheServersHits)
{
    const auto party = mail("INBOX", 1, "party", 1'000);
    const auto other = mail("INBOX", 2, "other", 2'000);
    sql("INSERT INTO serverSearchHit (\"query\", messageRowID, foundAt) VALUES ('\U0001F389', "
        "'acct-1/INBOX#1', 0), ('is:unread \U0001F389', 'acct-1/INBOX#1', 0)");
    EXPECT_EQ(found("\U0001F389"), Strings{party});
    EXPECT_EQ(found("is:unread \U0001F389"), Strings{party});
    EXPECT_EQ(found("in:inbox &"), Strings{});
    EXPECT_EQ(found("in:inbox & -other"), Strings{});
    EXPECT_EQ(found("in:inbox"), (Strings{other, party}));
}

// The in-memory store reads on its one writer connection under one lock: a page and the
// counts must each run in a single transaction, never one nested in another.
class InMemoryStore : public wh::test::MailDatabase {};

TEST_F(InMemoryStore, PagesAndCountsRunOnTheWriter)
{
    ingest("INBOX", 1, summary("<a@x>", "Budget", 1'000));
    sql("INSERT INTO threadState (threadID, pinnedAt) VALUES ('acct-1:<a@x>', 1)");
    auto listed = list_threads(*db, ThreadFilter::fixed(Kind::inbox), std::nullopt, 10);
    ASSERT_TRUE(listed) << listed.error().sentence();
    EXPECT_EQ(listed->size(), 1u);
    auto searched = search_threads(*db, "budg", std::nullopt, 10);
    ASSERT_TRUE(searched) << searched.error().sentence();
    EXPECT_EQ(searched->size(), 1u);
    // A NUL typed into the search box is no reason for the database to refuse the search.
    searched = search_threads(*db, std::string_view("bu\0dg", 5), std::nullopt, 10);
    ASSERT_TRUE(searched) << searched.error().sentence();
    EXPECT_EQ(searched->size(), 1u);
    const std::vector<ThreadFilter> filters{ThreadFilter::fixed(Kind::inbox)};
    auto counted = unread_counts(*db, filters);
    ASSERT_TRUE(counted) << counted.error().sentence();
    EXPECT_EQ(counted->at(filters[0]), 1);
}
