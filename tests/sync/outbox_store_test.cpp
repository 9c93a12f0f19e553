// The outbox's database operations: claiming, interrupted sends, rescheduling, conditional saves
// and deletes, local sent copies, answered threads and reply reminders.

#include "platform/time.hpp"
#include "store/drafts.hpp"
#include "store/mail_fixture.hpp"
#include "sync/outbox.hpp"

#include <gtest/gtest.h>

namespace wh::sync {
namespace {

using core::DraftState;
using test::at_ms;

// Runs the outbox store against the mail fixture's database. A draft row keeps its state and times
// in columns and again in a JSON payload, so the tests write through the store and then check both
// sides: the loaded draft and the raw column. Times are small fixed millisecond values handed to
// each call, so no result hangs on the real clock.
class OutboxStoreTest : public test::MailDatabase {
protected:
    void SetUp() override
    {
        // The base fixture's part comes first, since the store is built on its db.
        MailDatabase::SetUp();
        outbox = make_outbox_store(db);
    }

    // Returns the draft as built here, not as read back, so a test can change that copy and upsert
    // it again under the same id. With no send_at the draft has no send time at all, which is not
    // the same as time 0.
    core::Draft put(const std::string& id, DraftState state, std::optional<std::int64_t> send_at,
                    std::uint32_t attempts = 0)
    {
        core::Draft draft;
        draft.id = id;
        draft.accountId = "acct-1";
        draft.subject = "subject " + id;
        draft.to = {{"Bo", "bo@example.org"}};
        draft.state = state;
        if (send_at)
            draft.sendAt = at_ms(*send_at);
        draft.sendAttempts = attempts;
        auto saved = outbox->upsert_draft(draft);
        // A non-fatal check, because the ASSERT macros return without a value and so can't be used
        // in a function that returns one.
        EXPECT_TRUE(saved) << (saved ? "" : saved.error());
        return draft;
    }

    // A failed load and a missing row both count as a test failure here. The empty draft returned
    // then only keeps the caller from reading through an empty result.
    core::Draft stored(const std::string& id)
    {
        auto loaded = outbox->load_draft(id);
        EXPECT_TRUE(loaded && *loaded) << id;
        return loaded && *loaded ? **loaded : core::Draft{};
    }

    // Reads the column past the store, so a write that changed the payload but not the column, or
    // the other way round, shows up against stored().
    std::string state_column(const std::string& id)
    {
        return value<std::string>("SELECT state FROM draft WHERE id = ?", id);
    }

    std::shared_ptr<OutboxStore> outbox;
};

TEST_F(OutboxStoreTest, ClaimsDueDraftsInSendTimeThenIdOrderAndMarksThemSending)
{
    // Inserted with "b" before "a" so that insertion order can't pass for id order in their tie at
    // 5,000. "later" is due one millisecond after the claim; "editing" and "failed" are long due
    // by time and are kept out by their state alone.
    put("b", DraftState::queued, 5'000);
    put("a", DraftState::queued, 5'000);
    put("early", DraftState::queued, 1'000);
    put("later", DraftState::queued, 5'001);
    put("editing", DraftState::editing, 1'000);
    put("failed", DraftState::failed, 1'000);

    // A send time equal to the claim time counts as due, which is what brings in "a" and "b".
    auto claimed = outbox->claim_due_drafts(at_ms(5'000), 77);
    ASSERT_TRUE(claimed) << claimed.error();
    std::vector<std::string> ids;
    for (const auto& draft : *claimed)
        ids.push_back(draft.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"early", "a", "b"}));

    for (const auto& id : ids) {
        EXPECT_EQ(state_column(id), "sending");
        const auto draft = stored(id);
        EXPECT_EQ(draft.state, DraftState::sending);
        EXPECT_EQ(draft.claimedBy, 77u);
        // The claim time is the time passed in. Together with the token it lets a later run judge
        // whether the claim still holds.
        EXPECT_EQ(draft.claimedAt, at_ms(5'000));
    }
    EXPECT_EQ(state_column("later"), "queued");
    // A second claim finds nothing new: what is sending is never claimed twice.
    auto again = outbox->claim_due_drafts(at_ms(9'000), 78);
    // By 9,000 "later" (5,001) has come due, so one result is right; the three drafts claimed by
    // 77 would make it four.
    ASSERT_TRUE(again);
    ASSERT_EQ(again->size(), 1u);
    EXPECT_EQ(again->front().id, "later");

    auto next = outbox->next_send_time();
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, std::nullopt) << "sending, failed and editing drafts have no send time";
}

// However many drafts fall due at once, a claim never holds all their attachments in memory:
// the bytes are read for one draft at a time when it is sent.
TEST_F(OutboxStoreTest, AClaimLeavesAttachmentBytesInTheDatabase)
{
    auto draft = put("big", DraftState::queued, 1'000);
    draft.attachments = {{"att-1", "a.bin", "application/octet-stream", core::Bytes(1'000'000, 7),
                          std::nullopt, 1'000'000}};
    // Replaces the row that put() wrote, as the id is the same.
    ASSERT_TRUE(outbox->upsert_draft(draft));

    auto claimed = outbox->claim_due_drafts(at_ms(5'000), 77);
    ASSERT_TRUE(claimed);
    ASSERT_EQ(claimed->size(), 1u);
    ASSERT_EQ(claimed->front().attachments.size(), 1u);
    EXPECT_EQ(claimed->front().attachments[0].filename, "a.bin");
    // The name comes with the claim but the bytes don't: an empty optional means they were not
    // loaded, not that the file is empty.
    EXPECT_EQ(claimed->front().attachments[0].data, std::nullopt);
    // A full load still returns every byte, so the claim left the stored attachment whole.
    EXPECT_EQ(stored("big").attachments[0].data, core::Bytes(1'000'000, 7));
}

TEST_F(OutboxStoreTest, FailsOnlySendsNoRunHoldsAnyMore)
{
    // Large enough that the oldest claim, 5,000,000 ms back, still falls at a positive time.
    constexpr std::int64_t now = 10'000'000;
    struct Case {
        const char* id;
        std::optional<std::uint32_t> claimed_by;
        // A negative value puts the claim ahead of now: -1,199,000 gives a claimedAt of 11,199,000
        // against a now of 10,000,000.
        std::optional<std::int64_t> claimed_ms_ago;
        // The run asking has token 5, and its own claim holds however old it is. Another run's
        // claim holds for less than 1,200 s either side of now, so 1,199 s is kept and exactly
        // 1,200 s fails. A claim lacking its token or its time holds nothing.
        bool failed;
    } cases[] = {
        {"own-claim-old", 5, 5'000'000, false},
        {"other-1199s", 9, 1'199'000, false},
        {"other-1200s", 9, 1'200'000, true},
        {"no-claim", std::nullopt, std::nullopt, true},
        {"claim-without-time", 9, std::nullopt, true},
        // The clock went back after another run claimed it (a wrong clock set right, a
        // machine that keeps local time in its hardware clock): a claim from a little ahead
        // still holds, one from hours ahead would hold the draft in sending for those hours.
        {"other-1199s-ahead", 9, -1'199'000, false},
        {"other-3h-ahead", 9, -3 * 3'600'000, true},
    };
    for (const auto& c : cases) {
        auto draft = put(c.id, DraftState::sending, 1'000);
        draft.claimedBy = c.claimed_by;
        if (c.claimed_ms_ago)
            draft.claimedAt = at_ms(now - *c.claimed_ms_ago);
        ASSERT_TRUE(outbox->upsert_draft(draft));
    }
    // A record nobody can read can never be finished either.
    put("unreadable", DraftState::sending, 1'000);
    // Only the payload is broken; the state column still says sending, so the row can be found
    // without parsing it.
    sql("UPDATE draft SET payload = '{broken' WHERE id = 'unreadable'");

    auto failed = outbox->fail_interrupted_sends(at_ms(now), 5, "quit before confirming");
    ASSERT_TRUE(failed) << failed.error();
    std::set<std::string> failed_ids;
    for (const auto& draft : *failed) {
        failed_ids.insert(draft.id);
        EXPECT_EQ(draft.lastError, "quit before confirming");
    }
    EXPECT_TRUE(failed_ids.contains("unreadable"));
    EXPECT_EQ(state_column("unreadable"), "failed");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(failed_ids.contains(c.id), c.failed);
        const auto draft = stored(c.id);
        EXPECT_EQ(state_column(c.id), c.failed ? "failed" : "sending");
        EXPECT_EQ(draft.state, c.failed ? DraftState::failed : DraftState::sending);
        // A failed draft must lose its claim as well, or it would still look held by the dead run.
        if (c.failed) {
            EXPECT_EQ(draft.lastError, "quit before confirming");
            EXPECT_EQ(draft.claimedBy, std::nullopt);
            EXPECT_EQ(draft.claimedAt, std::nullopt);
        }
    }
}

TEST_F(OutboxStoreTest, ReschedulesOnlyDraftsWaitingForARetry)
{
    // Only "retrying" has both a past attempt and a send time after 1,000. "tomorrow" was never
    // tried, so its time is the user's choice, and "due" is already past 100, so moving it to
    // 1,000 would delay it.
    put("retrying", DraftState::queued, 900'000, 3);
    put("tomorrow", DraftState::queued, 86'400'000, 0);
    put("due", DraftState::queued, 100, 2);

    auto moved = outbox->reschedule_queued_drafts(at_ms(1'000), std::nullopt);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(*moved, 1u);
    EXPECT_EQ(stored("retrying").sendAt, at_ms(1'000));
    EXPECT_EQ(value<std::int64_t>("SELECT sendAt FROM draft WHERE id = 'retrying'"), 1'000);
    EXPECT_EQ(stored("tomorrow").sendAt, at_ms(86'400'000));
    EXPECT_EQ(stored("due").sendAt, at_ms(100));
    auto next = outbox->next_send_time();
    ASSERT_TRUE(next && *next);
    // The earliest queued time wins: 100 from "due", ahead of the moved draft's 1,000.
    EXPECT_EQ(**next, at_ms(100));
}

// Queued with the undo delay (or a retry asked for), then the clock was set back an hour: the
// wait is the delay from now, not the hour. A send time the user chose keeps its time of day.
TEST_F(OutboxStoreTest, ShortWaitsOutlastNoClockSetBack)
{
    constexpr std::int64_t queued_at = 10'000'000;
    constexpr std::int64_t set_back = queued_at - 3'600'000;
    struct Case {
        std::string id;
        std::int64_t send_at;
        std::int64_t expected;
    };
    // The limit of 30 s is inclusive. With the clock back at 6,400,000, "undo delay" goes from
    // 10,010,000 to 6,410,000, while "scheduled", at 31 s, is one second over and stays at
    // 10,031,000.
    const std::vector<Case> cases = {
        {"undo delay", queued_at + 10'000, set_back + 10'000},
        {"longest undo delay", queued_at + 30'000, set_back + 30'000},
        {"retry asked for", queued_at, set_back},
        {"scheduled", queued_at + 31'000, queued_at + 31'000},
        {"tomorrow", queued_at + 86'400'000, queued_at + 86'400'000},
    };
    for (const auto& c : cases) {
        put(c.id, DraftState::queued, c.send_at);
        // Fixes the time each row was last written, in the column and in the payload, so that the
        // wait is known: sendAt less updatedAt, 10,000 ms for "undo delay".
        sql("UPDATE draft SET updatedAt = ?, payload = json_set(payload, '$.updatedAt', ?) "
            "WHERE id = ?",
            queued_at, platform::format_utc_timestamp(queued_at), c.id);
    }
    // Before the clock went back, nothing moves.
    auto moved = outbox->reschedule_short_waits(at_ms(queued_at), std::chrono::seconds(30));
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(*moved, 0u);

    moved = outbox->reschedule_short_waits(at_ms(set_back), std::chrono::seconds(30));
    ASSERT_TRUE(moved) << moved.error();
    // The waits of 10 s, 30 s and 0 s moved; the two longer ones did not.
    EXPECT_EQ(*moved, 3u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(stored(c.id).sendAt, at_ms(c.expected));
        EXPECT_EQ(value<std::int64_t>("SELECT sendAt FROM draft WHERE id = ?", c.id), c.expected);
    }
    // Stored as waiting from the new time: a second pass leaves them be.
    moved = outbox->reschedule_short_waits(at_ms(set_back + 1'000), std::chrono::seconds(30));
    ASSERT_TRUE(moved);
    // One second on, "undo delay" has 9 s left. Moving it again would start its 10 s afresh at
    // each pass, and it would not come due.
    EXPECT_EQ(*moved, 0u);
}

TEST_F(OutboxStoreTest, ConditionalSavesAndDeletesRespectTheStoredState)
{
    auto sending = put("d1", DraftState::sending, 1'000);
    sending.state = DraftState::sent;
    auto saved = outbox->save_draft_if_state(sending, DraftState::queued);
    ASSERT_TRUE(saved);
    // False inside a successful result means the stored state was not the expected one and nothing
    // was written; it is not a database error.
    EXPECT_FALSE(*saved);
    EXPECT_EQ(state_column("d1"), "sending");

    auto kept = outbox->delete_draft_unless_sending("d1");
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->deleted);
    EXPECT_EQ(state_column("d1"), "sending");

    // The user deleted it meanwhile: the outcome of the send must not bring it back.
    sql("UPDATE draft SET payload = json_set(payload, '$.serverDraftUid', 42) WHERE id = 'd1'");
    auto location = outbox->delete_draft("d1");
    ASSERT_TRUE(location) << location.error();
    // The plain delete removes a draft even while it is sending, and hands back where its server
    // copy lies, read from the payload before the row is gone.
    EXPECT_EQ(*location, (ServerCopy{"acct-1", 42}));
    auto recreated = outbox->save_draft_if_state(sending, DraftState::sending);
    ASSERT_TRUE(recreated);
    EXPECT_FALSE(*recreated);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM draft"), 0);

    put("d2", DraftState::failed, std::nullopt);
    auto removed = outbox->delete_draft_unless_sending("d2");
    ASSERT_TRUE(removed);
    EXPECT_TRUE(removed->deleted);
    // This draft has no server uid, so there is no copy to report.
    EXPECT_EQ(removed->location, std::nullopt);
}

TEST_F(OutboxStoreTest, LocalSentCopyTakesTheNextFreeNegativeUid)
{
    // With -1 and -2 taken in the folder, the next free uid is -3.
    ingest("Sent", -1, summary("<p1@example.com>", "one"));
    ingest("Sent", -2, summary("<p2@example.com>", "two"));
    auto copy = summary("<new@example.com>", "sent now", 7'000);
    mime::MessageBody body;
    body.plainText = "Hello";
    body.htmlText = "<p>Hello</p>";
    auto added = outbox->add_local_sent_copy("acct-1", copy, body);
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(value<std::int64_t>("SELECT uid FROM message WHERE messageID = '<new@example.com>'"),
              -3);
    EXPECT_EQ(value<std::string>("SELECT folderID FROM message WHERE messageID = "
                                 "'<new@example.com>'"),
              "acct-1/Sent");

    add_account("acct-2", "two@example.com");
    // An account with no Sent folder has nowhere to put the copy. The call must still succeed and
    // add no row, which the unchanged count shows.
    sql("DELETE FROM folder WHERE accountID = 'acct-2' AND role = 'sent'");
    const auto before = value<std::int64_t>("SELECT COUNT(*) FROM message");
    ASSERT_TRUE(outbox->add_local_sent_copy("acct-2", summary("<other@example.com>", "x"), body));
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message"), before);
}

TEST_F(OutboxStoreTest, MarksOnlyTheNewestReceivedMessageOfTheThreadAnswered)
{
    auto first = ingest("INBOX", 1, summary("<t1@example.org>", "topic", 1'000));
    ASSERT_TRUE(first);
    auto second =
        ingest("INBOX", 2, summary("<t2@example.org>", "Re: topic", 2'000, {"<t1@example.org>"}));
    auto mine = ingest(
        "Sent", 3,
        summary("<t3@example.com>", "Re: topic", 3'000, {"<t1@example.org>", "<t2@example.org>"}));
    ASSERT_TRUE(second && mine);
    // The check on the answered flag means something only if all three messages share one thread.
    ASSERT_EQ(thread_of(second->id), first->threadID);
    ASSERT_EQ(thread_of(mine->id), first->threadID);

    ASSERT_TRUE(outbox->mark_thread_answered(first->threadID));
    // The message in Sent is newer (3,000) but is the user's own, so the mark goes to the one
    // received at 2,000.
    EXPECT_EQ(value<std::int64_t>("SELECT isAnswered FROM message WHERE id = ?", second->id), 1);
    EXPECT_EQ(value<std::int64_t>("SELECT isAnswered FROM message WHERE id = ?", first->id), 0);
    EXPECT_EQ(value<std::int64_t>("SELECT isAnswered FROM message WHERE id = ?", mine->id), 0);
}

TEST_F(OutboxStoreTest, MarksTheConversationAReplyDraftsThreadWasMergedIntoAnswered)
{
    auto older = ingest("INBOX", 1, summary("<m1@example.org>", "plans", 1'000));
    auto newer = ingest("INBOX", 2, summary("<m2@example.org>", "Re: plans", 5'000));
    ASSERT_TRUE(older && newer);
    // A matching subject alone does not join them, as neither refers to the other.
    ASSERT_NE(newer->threadID, older->threadID);
    // Arrives while the reply to the newer one is being sent, and joins the two.
    auto joining = ingest("Sent", 3,
                          summary("<m3@example.com>", "Re: plans", 3'000,
                                  {"<m1@example.org>", "<m2@example.org>"}));
    ASSERT_TRUE(joining);
    ASSERT_EQ(thread_of(newer->id), older->threadID);

    // newer still holds the thread id it got when it was stored, which the merge has since
    // replaced. The call has to follow that old id to the surviving thread, as a draft begun
    // before the merge would carry it.
    ASSERT_TRUE(outbox->mark_thread_answered(newer->threadID));
    EXPECT_EQ(value<std::int64_t>("SELECT isAnswered FROM message WHERE id = ?", newer->id), 1);
    EXPECT_EQ(value<std::int64_t>("SELECT isAnswered FROM message WHERE id = ?", older->id), 0);
}

TEST_F(OutboxStoreTest, ReplyReminderForTheSameMessageReplacesTheOldOneUnfired)
{
    ASSERT_TRUE(outbox->add_reply_reminder("<m@x>", "acct-1", "old", at_ms(1'000), at_ms(2'000)));
    // Sets both flags on the old reminder so that the replacement has to clear them; a fired flag
    // left at 1 would mark the new one as done.
    sql("UPDATE replyReminder SET fired = 1, automatic = 1");
    ASSERT_TRUE(outbox->add_reply_reminder("<m@x>", "acct-1", "new", at_ms(3'000), at_ms(4'000)));
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM replyReminder"), 1);
    EXPECT_EQ(value<std::int64_t>("SELECT fired + automatic FROM replyReminder"), 0);
    EXPECT_EQ(value<std::int64_t>("SELECT dueAt FROM replyReminder"), 4'000);
    EXPECT_EQ(value<std::string>("SELECT subject FROM replyReminder"), "new");
}

TEST_F(OutboxStoreTest, ServerCopiesAreFoundByTheLowerCasedDraftId)
{
    ingest("Drafts", 12, summary("<abc-def.1@wrenhollow>", "draft copy"));
    // Matches the draft id just as well, so only its folder keeps it out of the result.
    ingest("INBOX", 13, summary("<abc-def.2@wrenhollow>", "not a drafts folder"));
    auto copies = outbox->server_copies_of_draft("ABC-DEF");
    ASSERT_TRUE(copies) << copies.error();
    EXPECT_EQ(*copies, (std::vector<ServerCopy>{{"acct-1", 12}}));
}

} // namespace
} // namespace wh::sync
