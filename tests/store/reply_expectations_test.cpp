/*
 * Checks how sent mail is picked for the reply check, how the decisions are stored, and when a
 * waiting reply crosses a time window. The database tests file messages with sent(), which makes
 * them eligible, and then change single columns so that one condition at a time decides the
 * outcome. A last test covers the helper that shifts a time back by an hour.
 */
#include "mail_fixture.hpp"
#include "store/reply_expectations.hpp"

#include <gtest/gtest.h>

using namespace wh;
using namespace wh::store;
using wh::test::at_ms;
using wh::test::MailDatabase;

namespace {

constexpr std::int64_t day_ms = 86'400'000;

class ReplyExpectations : public MailDatabase {
protected:
    // Filing alone leaves the body unloaded, which makes a message ineligible, so the body is
    // filled in afterwards.
    void sent(std::int64_t uid, std::int64_t date)
    {
        ingest("Sent", uid, summary("<sent" + std::to_string(uid) + "@x>", "Q", date));
        sql("UPDATE message SET isBodyLoaded = 1, bodyText = 'Can you?' WHERE id = ?", id(uid));
    }
    static std::string id(std::int64_t uid) { return "acct-1/Sent#" + std::to_string(uid); }
    // Fixes the two waiting times at 3 and 30 days. A failed query is recorded and gives false.
    bool in_windows(std::int64_t a, std::int64_t b)
    {
        auto r = db->read_transaction([&](platform::Connection& c) {
            return any_waiting_reply_in_windows(c, at_ms(a), at_ms(b), std::chrono::days(3),
                                                std::chrono::days(30));
        });
        EXPECT_TRUE(r) << (r ? "" : r.error().sentence());
        return r && *r;
    }
};

} // namespace

TEST_F(ReplyExpectations, CandidatesSkipExcludedAndIneligible)
{
    // Dates run from 1,000 to 25,000, so message 1 sits exactly on the lower bound used below.
    for (std::int64_t uid = 1; uid <= 25; ++uid)
        sent(uid, uid * 1'000);
    // Ineligible: no body, pending action, already decided, too old, not in Sent.
    ingest("Sent", 30, summary("<nobody@x>", "Q", 90'000));
    // The ineligible messages, apart from the one that is too old, are newer than the 25 good
    // ones, so a slip would put them first in the result.
    sent(31, 91'000);
    sql("UPDATE message SET pendingAction = 'trash' WHERE id = ?", id(31));
    sent(32, 92'000);
    sql("UPDATE message SET expectsReply = 0 WHERE id = ?", id(32));
    sent(33, 10);
    ingest("INBOX", 1, summary("<in@x>", "Q", 95'000));
    sql("UPDATE message SET isBodyLoaded = 1, isBulk = 1 WHERE folderID = 'acct-1/INBOX'");
    // The bulk inbox message shares the conversation of sent message 24.
    sql("UPDATE message SET threadID = (SELECT threadID FROM message WHERE id = ?) WHERE "
        "folderID = 'acct-1/INBOX'",
        id(24));

    // Leaving out 25, 23 and 22 keeps 22 candidates, of which 20 are returned: 24 first, then 21
    // down to 3.
    auto r = sent_mail_awaiting_reply_check(*db, at_ms(1'000), {id(25), id(23), id(22)});
    ASSERT_TRUE(r) << r.error().sentence();
    ASSERT_EQ(r->size(), 20u);
    EXPECT_EQ((*r)[0].message.id, id(24));
    // The sent message isn't bulk itself; the flag comes from the inbox message in its
    // conversation.
    EXPECT_TRUE((*r)[0].bulk);
    EXPECT_EQ((*r)[0].message.bodyText, "Can you?");
    EXPECT_EQ((*r)[1].message.id, id(21));
    EXPECT_FALSE((*r)[1].bulk);
    EXPECT_EQ((*r)[19].message.id, id(3));
}

TEST_F(ReplyExpectations, DecisionsAreStoredTogether)
{
    sent(1, 1'000);
    sent(2, 2'000);
    ASSERT_TRUE(set_expects_reply(*db, std::vector<ReplyDecision>{}));
    // The unknown id in the middle must not fail the batch or stop the decision after it.
    ASSERT_TRUE(set_expects_reply(*db, std::vector<ReplyDecision>{{id(1), true, "model"},
                                                                  {"none#1", true, "x"},
                                                                  {id(2), false, "rules"}}));
    EXPECT_EQ(value<std::string>("SELECT group_concat(expectsReply || expectsReplySource, ' ') "
                                 "FROM (SELECT * FROM message ORDER BY id)"),
              "1model 0rules");
}

TEST_F(ReplyExpectations, WindowsAreOpenAtTheStart)
{
    // The interval is one second long. A message counts when its date plus 3 or 30 days falls
    // inside it.
    const std::int64_t a = 100 * day_ms, b = a + 1'000;
    sent(1, a - 3 * day_ms); // exactly A - D1: not counted
    sql("UPDATE message SET expectsReply = 1");
    EXPECT_FALSE(in_windows(a, b));
    sql("UPDATE message SET date = ?", b - 3 * day_ms); // exactly B - D1: counted
    EXPECT_TRUE(in_windows(a, b));
    sql("UPDATE message SET date = ?", b - 30 * day_ms); // leaving the window
    EXPECT_TRUE(in_windows(a, b));
    sql("UPDATE message SET repliedAt = 1");
    EXPECT_FALSE(in_windows(a, b));
    // Clearing the reply leaves expectsReply as the sole reason for the false result.
    sql("UPDATE message SET repliedAt = NULL, expectsReply = 0");
    EXPECT_FALSE(in_windows(a, b));
}

TEST(ReplyTimes, OneHourEarlierTruncatesToMilliseconds)
{
    using namespace std::chrono;
    // An hour less leaves 1,500 microseconds, which is cut to 1 millisecond and not rounded to 2.
    const core::Timestamp t1(hours(1) + microseconds(1'500));
    EXPECT_EQ(millis_one_hour_earlier(t1), 1);
    EXPECT_EQ(millis_one_hour_earlier(core::Timestamp(hours(2))), 3'600'000);
    // Less than an hour above the lowest 64-bit count, the subtraction would overflow, so the time
    // is expected back unshifted.
    const core::Timestamp lowest(microseconds(std::numeric_limits<std::int64_t>::min() + 5));
    EXPECT_EQ(millis_one_hour_earlier(lowest), timestamp_to_millis(lowest));
}
