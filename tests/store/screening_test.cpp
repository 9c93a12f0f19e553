/*
 * Checks how threads are screened before further use: each thread id gets one verdict for a given
 * condition, limited to a set of allowed accounts. The tests fill a database through the fixture,
 * adjust columns with plain SQL, and compare the verdicts with the queries that hand out the
 * messages to work on.
 */
#include "intel_fixture.hpp"
#include "store/screening.hpp"

#include <gtest/gtest.h>

namespace wh::store {
namespace {

class Screening : public test::IntelDatabase {
protected:
    // A failed call is recorded as a test failure and becomes an empty map, so a later at() throws
    // instead of reading a missing result. By default only acct-1 is allowed.
    std::map<std::string, ThreadScreenVerdict> screen(std::vector<std::string> ids,
                                                      ScreenCondition condition,
                                                      std::set<std::string> allowed = {"acct-1"})
    {
        auto verdicts = screen_threads(*db, ids, allowed, condition);
        EXPECT_TRUE(verdicts) << verdicts.error().sentence();
        return verdicts ? *verdicts : std::map<std::string, ThreadScreenVerdict>{};
    }
};

TEST_F(Screening, VerdictPerThread)
{
    add_account("acct-2", "me@example.net");
    add_message("INBOX", 1, "clear", 1);
    // Under the undecided condition, a set decidedAt makes the thread clear; the thread
    // "undecided" lacks it and so meets the condition.
    sql("UPDATE message SET decidedAt = 5 WHERE threadID = 'clear'");
    add_message("INBOX", 2, "undecided", 1);
    add_message("Junk", 3, "junk", 1);
    const auto restoring = add_message("Archive", 4, "restoring", 1);
    // A pending action does not withhold a thread by itself: a pending restore leaves it clear,
    // while the pending trash below withholds it.
    sql("UPDATE message SET pendingAction = 'restore', decidedAt = 5 WHERE id = ?", restoring);
    const auto moving = add_message("INBOX", 5, "moving", 1);
    sql("UPDATE message SET pendingAction = 'trash' WHERE id = ?", moving);
    const auto code = add_message("INBOX", 6, "code", 1);
    sql("UPDATE message SET signInCode = '{}' WHERE id = ?", code);
    // INBOX with UID 1 is already taken in acct-1; the same pair may occur again in another
    // account.
    add_message("INBOX", 1, "foreign", 1, "anna@example.org", "acct-2");
    // One thread whose messages lie in two accounts, one of them not allowed.
    add_message("INBOX", 7, "mixed", 1);
    add_message("INBOX", 2, "mixed", 1, "anna@example.org", "acct-2");

    // Ten ids go in and eight verdicts come out: the repeated id gives one entry, and "nothing",
    // which has no messages, gets no entry at all.
    const auto verdicts = screen({"clear", "undecided", "undecided", "junk", "restoring", "moving",
                                  "code", "foreign", "mixed", "nothing"},
                                 ScreenCondition::undecided);
    const std::map<std::string, ThreadScreenVerdict> expected = {
        {"clear", ThreadScreenVerdict::clear},
        {"undecided", ThreadScreenVerdict::conditionMet},
        {"junk", ThreadScreenVerdict::withheld},
        {"restoring", ThreadScreenVerdict::clear},
        {"moving", ThreadScreenVerdict::withheld},
        {"code", ThreadScreenVerdict::withheld},
        {"foreign", ThreadScreenVerdict::withheld},
        {"mixed", ThreadScreenVerdict::withheld},
    };
    EXPECT_EQ(verdicts, expected);
    // An empty id list is a success with no verdicts, since the helper would report an error.
    EXPECT_TRUE(screen({}, ScreenCondition::undecided).empty());
}

TEST_F(Screening, PhishingCheckQueue)
{
    const auto loaded = add_message("INBOX", 1, "t", 2);
    const auto unloaded = add_message("INBOX", 2, "t", 1);
    sql("UPDATE message SET isBodyLoaded = 0 WHERE id = ?", unloaded);
    EXPECT_EQ(screen({"t"}, ScreenCondition::uncheckedForPhishing).at("t"),
              ThreadScreenVerdict::conditionMet);

    auto waiting = db->read_transaction(
        [](platform::Connection& c) { return thread_messages_with_bodies(c, "t"); });
    ASSERT_TRUE(waiting) << waiting.error().sentence();
    // The thread meets the condition, yet only the copy with a loaded body is handed out for
    // checking.
    ASSERT_EQ(waiting->size(), 1u);
    EXPECT_EQ(waiting->front().id, loaded);

    // An empty list of reasons counts as a finished check, unlike a column without a value.
    sql("UPDATE message SET phishingReasons = '[]' WHERE id = ?", loaded);
    // The unloaded copy still counts as unchecked while no copy of it has a result.
    EXPECT_EQ(screen({"t"}, ScreenCondition::uncheckedForPhishing).at("t"),
              ThreadScreenVerdict::conditionMet);
    sql("UPDATE message SET phishingReasons = '[]' WHERE id = ?", unloaded);
    EXPECT_EQ(screen({"t"}, ScreenCondition::uncheckedForPhishing).at("t"),
              ThreadScreenVerdict::clear);

    auto undecided = db->read_transaction(
        [](platform::Connection& c) { return thread_undecided_messages(c, "t"); });
    ASSERT_TRUE(undecided);
    ASSERT_EQ(undecided->size(), 2u);
    // The dates are 1 and 2, so the oldest comes first although it was added second.
    EXPECT_EQ(undecided->front().id, unloaded); // by date
}

} // namespace
} // namespace wh::store
