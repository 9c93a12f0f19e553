/*
 * Checks the unread counts of the mail views against a small seeded database. Most tests seed mail
 * through the fixture, pass a list of filters to `counts`, and look each filter up in the map that
 * comes back. The first test compares the counts with the length of the lists that `page` returns,
 * and the second marks some of the same mail as read and expects fixed numbers. The last two seed
 * their own mail to cover repeated, empty and numerous filters. `fill` has to run before any
 * filter from `every_filter` can find mail.
 */
#include "store/unread_counts.hpp"
#include "thread_lists_fixture.hpp"

#include <algorithm>
#include <gtest/gtest.h>

using namespace wh;
using namespace wh::store;
using wh::test::day_ms;
using Kind = wh::store::ThreadFilterKind;

namespace {

class UnreadCounts : public wh::test::ThreadListDatabase {
protected:
    // A failed query fails the test with its error text and then gives an empty map, so the caller
    // still has a value to work on.
    ThreadCounts counts(const std::vector<ThreadFilter>& filters)
    {
        auto r = unread_counts(*db, filters);
        EXPECT_TRUE(r) << (r ? "" : r.error().sentence());
        return r ? *r : ThreadCounts{};
    }

    // A mailbox touching every view: replies, pins, snoozes, categories, pending moves.
    void fill()
    {
        const auto now = now_ms();
        sql("INSERT INTO folder (id, accountID, name, role) VALUES ('acct-1/Projects', 'acct-1', "
            "'Projects', 'other')");
        // The last argument names the message being answered, which puts both in one thread: "a",
        // "a2" and "a3" are three messages but one entry in a list.
        mail("INBOX", 1, "a", now - 10 * day_ms);
        mail("INBOX", 2, "a2", now - 9 * day_ms, "a");
        mail("Sent", 1, "a3", now - 8 * day_ms, "a");
        mail("INBOX", 3, "b", now - 7 * day_ms);
        mail("Archive", 1, "b2", now - 6 * day_ms, "b");
        // `mail` returns the value that is stored as `threadID` in `threadState` below, so it is
        // kept for the two threads that need a row there.
        const auto snoozed = mail("INBOX", 4, "c", now - 5 * day_ms);
        const auto pinned = mail("INBOX", 5, "d", now - 20 * day_ms);
        mail("Drafts", 1, "d2", now - 4 * day_ms, "d");
        mail("Sent", 2, "e", now - 5 * day_ms);
        mail("Trash", 1, "f", now - 3 * day_ms);
        mail("Junk", 1, "g", now - 3 * day_ms);
        mail("Projects", 1, "h", now - 2 * day_ms);
        mail("Projects", 2, "h2", now - 1 * day_ms, "h");
        mail("INBOX", 6, "i", now - 1 * day_ms);
        mail("INBOX", 7, "moving", now);
        // Although unread in INBOX, "moving" is left out of the inbox counts expected below, while
        // "b2", marked 'restore', is still expected in the Archive folder's count.
        sql("UPDATE message SET pendingAction = 'inbox' WHERE id = 'acct-1/INBOX#7'");
        sql("UPDATE message SET pendingAction = 'restore' WHERE id = 'acct-1/Archive#1'");
        sql("UPDATE message SET needsReply = 1 WHERE id IN ('acct-1/INBOX#1', 'acct-1/INBOX#3', "
            "'acct-1/INBOX#6')");
        sql("UPDATE message SET expectsReply = 1 WHERE id = 'acct-1/Sent#2'");
        sql("UPDATE message SET isFlagged = 1 WHERE id IN ('acct-1/INBOX#3', 'acct-1/Junk#1', "
            "'acct-1/Projects#1')");
        sql("UPDATE message SET categoryID = 'promotions' WHERE id IN ('acct-1/INBOX#4', "
            "'acct-1/INBOX#6')");
        sql("UPDATE message SET userCategoryIDs = 'work' WHERE id IN ('acct-1/INBOX#3', "
            "'acct-1/INBOX#5')");
        // A snooze time of 1 ms after the epoch is long past, yet "c" is still expected among the
        // snoozed: a set value is enough, whatever the clock says.
        sql("INSERT INTO threadState (threadID, snoozedUntil, pinnedAt) VALUES (?, 1, NULL), "
            "(?, NULL, 1)",
            snoozed, pinned);
    }

    // Gives 22 filters, all different. They must stay so, because equal filters share one entry in
    // the result and the size check in the first test would fail.
    static std::vector<ThreadFilter> every_filter()
    {
        std::vector<ThreadFilter> filters;
        for (auto kind :
             {Kind::inbox, Kind::needsReply, Kind::waitingOn, Kind::snoozed, Kind::flagged,
              Kind::drafts, Kind::sent, Kind::archive, Kind::junk, Kind::trash})
            filters.push_back(ThreadFilter::fixed(kind));
        for (const char* folder :
             {"INBOX", "Sent", "Archive", "Drafts", "Trash", "Junk", "Projects"})
            filters.push_back(ThreadFilter::folder(std::string("acct-1/") + folder));
        // The two categories are stored in different columns: "promotions" in `categoryID`, "work"
        // in `userCategoryIDs`.
        filters.push_back(ThreadFilter::category("promotions"));
        filters.push_back(ThreadFilter::category("work"));
        filters.push_back(ThreadFilter::account_inbox("acct-1"));
        filters.push_back(ThreadFilter::search("about"));
        filters.push_back(ThreadFilter::search("in:anywhere"));
        return filters;
    }
};

// Tells which filters must count zero even when their list holds unread mail. View and folder can
// differ: the sent and drafts views are counted but the Sent and Drafts folders are not, while for
// Archive it is the folder that counts and the view that does not.
bool never_counted(const ThreadFilter& f)
{
    static const std::vector<std::string> uncounted{"acct-1/Sent", "acct-1/Drafts", "acct-1/Trash",
                                                    "acct-1/Junk"};
    return f.kind == Kind::archive || f.kind == Kind::junk || f.kind == Kind::trash ||
           (f.kind == Kind::folder && std::ranges::count(uncounted, f.value) > 0);
}

} // namespace

TEST_F(UnreadCounts, WithAllMailUnreadEveryCountIsItsListsLength)
{
    fill();
    const auto filters = every_filter();
    const auto got = counts(filters);
    ASSERT_EQ(got.size(), filters.size());
    for (const auto& filter : filters) {
        // The limit of 1000 is far above the 15 messages `fill` stores, so the page is the whole
        // list and its size can stand for the thread count.
        const auto listed = static_cast<std::int64_t>(page(filter, 1000).size());
        EXPECT_EQ(got.at(filter), never_counted(filter) ? 0 : listed)
            << static_cast<int>(filter.kind) << " " << filter.value;
        if (!never_counted(filter)) {
            // Without this, a filter that matched nothing would pass as 0 equal to 0.
            EXPECT_GT(listed, 0) << static_cast<int>(filter.kind) << " " << filter.value;
        }
    }
}

TEST_F(UnreadCounts, ReadMailCountsOnlyInTheTotalViews)
{
    fill();
    // Thread "a": both inbox messages read, its sent reply unread. Thread "b": the flagged
    // inbox message read. Thread "i": the one needing a reply read, a later unread inbox
    // message of the same thread that needs none.
    sql("UPDATE message SET isSeen = 1 WHERE id IN ('acct-1/INBOX#1', 'acct-1/INBOX#2', "
        "'acct-1/INBOX#3', 'acct-1/INBOX#6', 'acct-1/Projects#1', 'acct-1/Projects#2')");
    // Added after the update so that it stays unread, under the first uid that `fill` left free in
    // INBOX. It has neither the reply mark nor the category of "i", so an unread message must
    // itself match the view to be counted there.
    mail("INBOX", 8, "i2", now_ms(), "i");

    const auto got = counts(every_filter());
    auto count = [&](const ThreadFilter& f) { return got.at(f); };
    // Left unread in the inbox: "d" (pinned) and "i" (its new message); "c" is snoozed.
    EXPECT_EQ(count(ThreadFilter::fixed(Kind::inbox)), 2);
    EXPECT_EQ(count(ThreadFilter::account_inbox("acct-1")), 2);
    EXPECT_EQ(count(ThreadFilter::fixed(Kind::needsReply)), 0);
    EXPECT_EQ(count(ThreadFilter::category("promotions")), 0); // "i" read, "c" snoozed
    EXPECT_EQ(count(ThreadFilter::category("work")), 1);       // "d"
    EXPECT_EQ(count(ThreadFilter::folder("acct-1/Projects")), 0);
    EXPECT_EQ(count(ThreadFilter::folder("acct-1/Archive")), 1); // being restored
    // The total views count read mail too.
    EXPECT_EQ(count(ThreadFilter::fixed(Kind::flagged)), 2); // "b", "h"; not the junk one
    EXPECT_EQ(count(ThreadFilter::fixed(Kind::snoozed)), 1);
    EXPECT_EQ(count(ThreadFilter::fixed(Kind::drafts)), 1);
    // "a" through its sent reply and "e".
    EXPECT_EQ(count(ThreadFilter::fixed(Kind::sent)), 2);
    EXPECT_EQ(count(ThreadFilter::fixed(Kind::waitingOn)), 1);
    // A search counts unread matching mail only, outside Trash and Junk.
    EXPECT_EQ(count(ThreadFilter::search("about")), 6); // a (sent), b, c, d, e, i
}

TEST_F(UnreadCounts, FiltersAreCountedOnceAndEmptyOnesCountZero)
{
    mail("INBOX", 1, "a", 1'000);
    mail("INBOX", 2, "a2", 2'000, "a"); // two unread messages of one thread count once
    mail("Sent", 1, "s", 3'000);
    // Six filters but five expected entries, as the inbox is asked for twice. The blank search and
    // the unknown folder must come back as zero, not be missing or fail the call.
    const std::vector<ThreadFilter> filters{
        ThreadFilter::fixed(Kind::inbox),    ThreadFilter::fixed(Kind::inbox),
        ThreadFilter::search("   "),         ThreadFilter::folder("acct-1/Nowhere"),
        ThreadFilter::folder("acct-1/Sent"), ThreadFilter::fixed(Kind::trash)};
    const auto got = counts(filters);
    EXPECT_EQ(got, (ThreadCounts{{ThreadFilter::fixed(Kind::inbox), 1},
                                 {ThreadFilter::search("   "), 0},
                                 {ThreadFilter::folder("acct-1/Nowhere"), 0},
                                 {ThreadFilter::folder("acct-1/Sent"), 0},
                                 {ThreadFilter::fixed(Kind::trash), 0}}));
    // `counts` also returns an empty map after an error, but its own check has then already failed
    // the test.
    EXPECT_TRUE(counts({}).empty());

    auto uncounted = db->read_transaction([](platform::Connection& c) -> StoreResult<bool> {
        auto sent = folder_has_uncounted_role(c, ThreadFilter::folder("acct-1/Sent"));
        auto inbox = folder_has_uncounted_role(c, ThreadFilter::folder("acct-1/INBOX"));
        auto view = folder_has_uncounted_role(c, ThreadFilter::fixed(Kind::sent));
        // A failed lookup becomes an error of the transaction, which keeps it apart from a wrong
        // answer: the first fails the ASSERT below, the second the EXPECT.
        if (!sent || !inbox || !view)
            return std::unexpected(StoreError::invalid("role lookup failed"));
        // The sent view answers no although the Sent folder answers yes: the question concerns
        // folder filters only.
        return *sent && !*inbox && !*view;
    });
    ASSERT_TRUE(uncounted);
    EXPECT_TRUE(*uncounted);
}

TEST_F(UnreadCounts, ManyFoldersAcrossSeveralStatements)
{
    // 120 folders, counted together: each count must land on its own folder.
    std::vector<ThreadFilter> filters;
    // Runs on across the folders, so each message gets its own name and date and starts its own
    // thread.
    std::int64_t uid = 0;
    for (int i = 0; i < 120; ++i) {
        const std::string name = "F" + std::to_string(i);
        sql("INSERT INTO folder (id, accountID, name, role) VALUES (?, 'acct-1', ?, 'other')",
            "acct-1/" + name, name);
        // Folders F0 to F4 get 0, 1, 2, 3 and 0 messages. Neighbours always differ, so counts
        // shifted by one folder would show.
        for (int n = 0; n < i % 4; ++n) {
            ++uid;
            mail(name, uid, "m" + std::to_string(uid), 1'000 + uid);
        }
        filters.push_back(ThreadFilter::folder("acct-1/" + name));
    }
    const auto got = counts(filters);
    ASSERT_EQ(got.size(), 120u);
    for (int i = 0; i < 120; ++i)
        EXPECT_EQ(got.at(filters[i]), i % 4) << filters[i].value;
}
