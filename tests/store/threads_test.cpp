#include "mail_fixture.hpp"
#include "store/conversations.hpp"
#include "store/ingest.hpp"
#include "store/threads.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace wh;
using wh::test::MailDatabase;

using Threads = MailDatabase;

namespace {

// SQLite's virtual-machine steps spent filing `s` in the Inbox under `uid`.
std::int64_t steps_to_file(const store::MailStore& db, std::int64_t uid,
                           const mime::MessageSummary& s)
{
    std::int64_t steps = 0;
    auto filed = db.write_transaction([&](platform::Connection& c) {
        sqlite3_progress_handler(
            c.handle(), 1,
            [](void* counter) {
                ++*static_cast<std::int64_t*>(counter);
                return 0;
            },
            &steps);
        auto r = store::ingest_message(c, "acct-1", "acct-1/INBOX", uid, s);
        sqlite3_progress_handler(c.handle(), 0, nullptr, nullptr);
        return r;
    });
    EXPECT_TRUE(filed && *filed);
    return steps;
}

} // namespace

TEST_F(Threads, SharedReferencesAndCopiesJoinOneThread)
{
    auto first = ingest("INBOX", 1, summary("<a@x>", "Plans"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->threadID, "acct-1:<a@x>");
    // The same message in another folder, and a reply citing it.
    EXPECT_EQ(ingest("Archive", 1, summary("<a@x>", "Plans"))->threadID, "acct-1:<a@x>");
    EXPECT_EQ(ingest("INBOX", 2, summary("<b@x>", "Re: Plans", 2'000, {"<a@x>"}))->threadID,
              "acct-1:<a@x>");
    // Two messages sharing only a References id that is not stored itself.
    auto c = ingest("INBOX", 3, summary("<c@x>", "Lunch", 3'000, {"<gone@x>", "<root@x>"}));
    auto d = ingest("INBOX", 4, summary("<d@x>", "Lunch", 4'000, {"<gone@x>"}));
    EXPECT_EQ(c->threadID, d->threadID);
    // Threads never span accounts.
    add_account("acct-2", "other@example.com");
    EXPECT_EQ(
        ingest("INBOX", 1, summary("<b2@x>", "Re: Plans", 5'000, {"<a@x>"}), "acct-2")->threadID,
        "acct-2:<b2@x>");
}

TEST_F(Threads, ReplyStoredBeforeItsParentPullsTheParentIn)
{
    auto reply = ingest("INBOX", 5, summary("<r@x>", "Re: Trip", 2'000, {"<p@x>"}));
    auto parent = ingest("INBOX", 6, summary("<p@x>", "Trip", 1'000));
    EXPECT_EQ(parent->threadID, reply->threadID);
    EXPECT_EQ(reply->threadID, "acct-1:<r@x>");
}

TEST_F(Threads, SiblingRepliesJoinOnlyWithTheSameSubject)
{
    auto first = ingest("INBOX", 1, summary("<s1@x>", "Re: Plans", 1'000, {"<unstored@x>"}));
    auto second = ingest("INBOX", 2, summary("<s2@x>", "RE: plans", 2'000, {"<unstored@x>"}));
    auto other = ingest("INBOX", 3, summary("<s3@x>", "Re: Other", 3'000, {"<unstored@x>"}));
    EXPECT_EQ(second->threadID, first->threadID);
    EXPECT_NE(other->threadID, first->threadID);
    // The replies on the first subject are passed over to find the one on the other.
    auto another = ingest("INBOX", 4, summary("<s4@x>", "Fwd: other", 4'000, {"<unstored@x>"}));
    EXPECT_EQ(another->threadID, other->threadID);
}

TEST_F(Threads, MessageWithoutIdsStartsARandomThread)
{
    auto a = ingest("INBOX", 1, summary("", "Hello"));
    auto b = ingest("INBOX", 2, summary("", "Hello"));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->threadID, b->threadID);
    EXPECT_TRUE(a->threadID.starts_with("acct-1:"));
    std::string uuid = a->threadID.substr(7);
    EXPECT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid, [&] {
        std::string upper = uuid;
        for (auto& ch : upper)
            ch = char(std::toupper(static_cast<unsigned char>(ch)));
        return upper;
    }());
}

TEST_F(Threads, MergeKeepsTheOlderThreadAndCarriesItsDependants)
{
    ingest("INBOX", 1, summary("<old@x>", "Old", 1'000));
    ingest("INBOX", 2, summary("<new@x>", "New", 5'000));
    const std::string older = "acct-1:<old@x>";
    const std::string newer = "acct-1:<new@x>";
    sql("INSERT INTO threadAlias (threadID, canonicalID) VALUES ('acct-1:<ancient>', ?)", newer);
    sql("INSERT INTO threadState (threadID, snoozedUntil, muted) VALUES (?, 5000, 0)", newer);
    sql("INSERT INTO threadState (threadID, snoozedUntil, muted, pinnedAt) VALUES (?, NULL, 1, 7)",
        older);
    sql("INSERT INTO threadInsights (threadID, basisMessageID, payload, createdAt) "
        "VALUES (?, 'm', '{}', 0)",
        older);
    sql("INSERT INTO draft (id, accountID, state, updatedAt, payload) VALUES ('d1', 'acct-1', "
        "'editing', 0, ?)",
        R"({"id":"d1","replyThreadId":"acct-1:<new@x>","subject":"keep"})");

    // A message referring to both threads shows they are one conversation.
    auto joined = ingest("INBOX", 3, summary("<j@x>", "Both", 9'000, {"<new@x>", "<old@x>"}));
    EXPECT_EQ(joined->threadID, older);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE threadID = ?", older), 3);
    EXPECT_EQ(value<std::string>("SELECT canonicalID FROM threadAlias WHERE threadID = ?", newer),
              older);
    EXPECT_EQ(value<std::string>("SELECT canonicalID FROM threadAlias WHERE threadID = "
                                 "'acct-1:<ancient>'"),
              older);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM threadState"), 1);
    EXPECT_EQ(value<std::int64_t>("SELECT snoozedUntil FROM threadState WHERE threadID = ?", older),
              5000);
    EXPECT_EQ(value<std::int64_t>("SELECT muted FROM threadState WHERE threadID = ?", older), 1);
    EXPECT_EQ(value<std::int64_t>("SELECT pinnedAt FROM threadState WHERE threadID = ?", older), 7);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM threadInsights"), 0);
    EXPECT_EQ(value<std::string>("SELECT payload FROM draft WHERE id = 'd1'"),
              R"({"id":"d1","replyThreadId":"acct-1:<old@x>","subject":"keep"})");
}

TEST_F(Threads, MergeWithoutStatesWritesNone)
{
    ingest("INBOX", 1, summary("<a@x>", "A", 1'000));
    ingest("INBOX", 2, summary("<b@x>", "B", 1'000));
    ingest("INBOX", 3, summary("<c@x>", "C", 2'000, {"<b@x>", "<a@x>"}));
    // Equal earliest dates: the smaller id survives.
    EXPECT_EQ(thread_of("acct-1/INBOX#2"), "acct-1:<a@x>");
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM threadState"), 0);
}

TEST_F(Threads, ThousandsOfReferencesIngest)
{
    ingest("INBOX", 1, summary("<ref-4999@x>", "Long", 1'000));
    std::vector<std::string> references;
    for (int i = 0; i < 5'003; ++i)
        references.push_back("<ref-" + std::to_string(i) + "@x>");
    references.push_back("<ref-17@x>");
    auto long_one = ingest("INBOX", 2, summary("<long@x>", "Re: Long", 2'000, references));
    ASSERT_TRUE(long_one);
    EXPECT_EQ(long_one->threadID, "acct-1:<ref-4999@x>");
    // Kept for threading: the first, and the last twenty (the In-Reply-To among them).
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM messageReference WHERE messageRowID = ?",
                                  long_one->id),
              21);
    // A sibling that shares only one of those references and the subject.
    auto sibling = ingest("INBOX", 3, summary("<sib@x>", "Long", 3'000, {"<ref-0@x>"}));
    EXPECT_EQ(sibling->threadID, long_one->threadID);
}

// A message citing the ids of forty conversations the user holds joins only the one it cites
// first and those it cites last; the others stay as they were, whether they were stored before
// it or arrive after it. A long discussion, each reply
// citing every earlier message, stays whole, and so does a late reply that cites the one
// stored message of its discussion first and only unknown ids after it.
TEST_F(Threads, CitingManyConversationsMergesOnlyTheNearest)
{
    const auto id = [](const std::string& stem, int i) {
        return "<" + stem + std::to_string(i) + "@x>";
    };
    std::vector<std::string> cited;
    for (int i = 0; i < 40; ++i) {
        cited.push_back(id("t", i));
        ingest("INBOX", i + 1, summary(cited.back(), "Topic " + std::to_string(i), 1'000 + i));
    }
    auto citing = ingest("INBOX", 100, summary("<all@x>", "Everything", 5'000, cited));
    ASSERT_TRUE(citing);
    EXPECT_EQ(citing->threadID, "acct-1:<t0@x>");
    EXPECT_EQ(thread_of("acct-1/INBOX#21"), "acct-1:<t0@x>");
    EXPECT_EQ(thread_of("acct-1/INBOX#2"), "acct-1:<t1@x>");
    EXPECT_EQ(thread_of("acct-1/INBOX#20"), "acct-1:<t19@x>");
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(DISTINCT threadID) FROM message"), 20);
    // The same when the cited messages arrive after the message citing them.
    std::vector<std::string> unseen;
    for (int i = 0; i < 40; ++i)
        unseen.push_back(id("later", i));
    auto early = ingest("INBOX", 400, summary("<early@x>", "Again", 30'000, unseen));
    ASSERT_TRUE(early);
    for (int i = 0; i < 40; ++i)
        ingest("INBOX", 401 + i, summary(unseen[i], "Later " + std::to_string(i), 31'000 + i));
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE threadID = ?",
                                  early->threadID),
              22);

    std::vector<std::string> chain{id("c", 0)};
    ingest("INBOX", 200, summary(chain[0], "Chain", 10'000));
    for (int i = 1; i < 40; ++i) {
        auto reply = ingest("INBOX", 200 + i, summary(id("c", i), "Re: Chain", 10'000 + i, chain));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->threadID, "acct-1:<c0@x>") << i;
        chain.push_back(id("c", i));
    }
    std::vector<std::string> unknown{id("c", 0)};
    for (int i = 1; i < 40; ++i)
        unknown.push_back(id("unknown", i));
    EXPECT_EQ(ingest("INBOX", 300, summary("<late@x>", "Re: Chain", 20'000, unknown))->threadID,
              "acct-1:<c0@x>");
}

TEST_F(Threads, UnstoredReferenceStillJoinsSiblingsBesideAStoredOne)
{
    auto sibling = ingest("INBOX", 1, summary("<s@x>", "Re: Budget", 1'000, {"<gone@x>"}));
    auto stored = ingest("INBOX", 2, summary("<a@x>", "Other", 2'000));
    // Cites a stored message and an unstored one that the sibling answers too.
    auto reply = ingest("INBOX", 3, summary("<m@x>", "Re: Budget", 3'000, {"<a@x>", "<gone@x>"}));
    ASSERT_TRUE(sibling && stored && reply);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(DISTINCT threadID) FROM message"), 1);
}

TEST_F(Threads, MessageFiledAgainUnderAnAbsorbedIdIsItsOwnConversation)
{
    ingest("INBOX", 1, summary("<old@x>", "Old", 1'000));
    ingest("INBOX", 2, summary("<m@x>", "Mine", 5'000));
    ingest("INBOX", 3, summary("<z@x>", "Both", 9'000, {"<m@x>", "<old@x>"}));
    ASSERT_EQ(thread_of("acct-1/INBOX#2"), "acct-1:<old@x>");
    // The reply that joined them is deleted, and the message moves to another folder on the
    // server: its old copy goes before the new one is filed, which finds nothing to join.
    sql("DELETE FROM message WHERE id IN ('acct-1/INBOX#2', 'acct-1/INBOX#3')");
    auto again = ingest("Archive", 7, summary("<m@x>", "Mine", 5'000));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->threadID, "acct-1:<m@x>");

    // Opening it shows this message, not the conversation its id was once merged into.
    auto opened = store::load_conversation(*db, again->threadID);
    ASSERT_TRUE(opened && *opened);
    EXPECT_EQ((*opened)->threadId, again->threadID);
    EXPECT_EQ((*opened)->subject, "Mine");
    EXPECT_EQ((*opened)->messageCount, 1u);
    // The older conversation still opens by its own id.
    auto old = store::load_conversation(*db, "acct-1:<old@x>");
    ASSERT_TRUE(old && *old);
    EXPECT_EQ((*old)->subject, "Old");
}

// A sender whose every message cites the same unknown ids under a new subject: filing one more
// costs about what filing the fiftieth did, not a read of every earlier one for each id. A
// reply whose own parent is not stored still finds its sibling behind all those ids.
TEST_F(Threads, FilingDoesNotReadEveryEarlierReplyToTheSameUnknownIds)
{
    std::vector<std::string> unknown;
    for (int i = 0; i < 50; ++i)
        unknown.push_back("<unknown-" + std::to_string(i) + "@x>");
    auto flood = [&](std::int64_t uid) {
        return summary("<flood-" + std::to_string(uid) + "@x>", "Build " + std::to_string(uid),
                       uid, unknown);
    };
    ASSERT_TRUE(ingest("INBOX", 1, summary("<sibling@x>", "Re: Plans", 1, {"<parent@x>"})));
    for (std::int64_t uid = 2; uid < 50; ++uid)
        ASSERT_TRUE(ingest("INBOX", uid, flood(uid)));
    const std::int64_t early = steps_to_file(*db, 50, flood(50));
    for (std::int64_t uid = 51; uid < 400; ++uid)
        ASSERT_TRUE(ingest("INBOX", uid, flood(uid)));
    EXPECT_LT(steps_to_file(*db, 400, flood(400)), 3 * early);

    auto references = unknown;
    references.push_back("<parent@x>");
    auto reply = ingest("INBOX", 401, summary("<reply@x>", "Plans", 500, references));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->threadID, thread_of("acct-1/INBOX#1"));
}

// A mailer that gives all its mail one Message-ID, each message citing it too: filing one more
// copy costs what filing the second did, not a read of every copy and reply stored before.
TEST_F(Threads, FilingACopyDoesNotReadEveryEarlierCopy)
{
    const auto copy = summary("<same@x>", "Alert", 1'000, {"<same@x>"});
    ASSERT_TRUE(ingest("INBOX", 1, copy));
    const std::int64_t second = steps_to_file(*db, 2, copy);
    for (std::int64_t uid = 3; uid <= 400; ++uid)
        ASSERT_TRUE(ingest("INBOX", uid, copy));
    EXPECT_LT(steps_to_file(*db, 401, copy), 2 * second);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(DISTINCT threadID) FROM message"), 1);
}
