#include "mail_fixture.hpp"
#include "store/bodies.hpp"
#include "store/conversations.hpp"

#include <gtest/gtest.h>

using namespace wh;
using namespace wh::store;
using wh::test::at_ms;
using wh::test::MailDatabase;

namespace {

constexpr std::int64_t day_ms = 86'400'000;

class Conversations : public MailDatabase {
protected:
    std::optional<Conversation> load(const std::string& id)
    {
        auto c = load_conversation(*db, id);
        EXPECT_TRUE(c) << (c ? "" : c.error().sentence());
        return c ? *c : std::nullopt;
    }
    std::vector<Conversation> load_many(const std::vector<std::string>& ids, bool bodies,
                                        core::Timestamp now = at_ms(0))
    {
        auto r = db->read_transaction(
            [&](platform::Connection& c) { return load_conversations(c, ids, bodies, 3, now); });
        EXPECT_TRUE(r) << (r ? "" : r.error().sentence());
        return r ? *r : std::vector<Conversation>{};
    }
};

} // namespace

// Names kept in other charsets by earlier versions read as UTF-8 in views and for saving;
// valid names are left as they are.
TEST_F(Conversations, StoredNamesInOtherCharsetsReadAsUtf8)
{
    ingest("INBOX", 1, summary("<a@x>", "Files", 1'000));
    // "caf\xE9.pdf" in Latin-1 beside a valid name, waiting and downloaded.
    sql("UPDATE message SET hasAttachments = 1, attachmentNames = "
        "CAST(x'636166e92e7064660a72c3a9732e747874' AS TEXT)");
    sql("INSERT INTO attachment (id, messageRowID, filename, mimeType, size, isInline) VALUES "
        "('x', 'acct-1/INBOX#1', CAST(x'636166e92e706466' AS TEXT), 'application/pdf', 1, 0), "
        "('y', 'acct-1/INBOX#1', 'r\u00E9s.txt', 'text/plain', 1, 0)");
    auto c = load("acct-1:<a@x>");
    ASSERT_TRUE(c);
    ASSERT_EQ(c->messages.size(), 1u);
    EXPECT_EQ(c->messages[0].message.attachmentNames, "caf\uFFFD.pdf\nr\u00E9s.txt");
    std::vector<std::string> names;
    for (const auto& attachment : c->messages[0].attachments)
        names.push_back(attachment.filename);
    EXPECT_EQ(names, (std::vector<std::string>{"caf\uFFFD.pdf", "r\u00E9s.txt", "caf\uFFFD.pdf",
                                               "r\u00E9s.txt"}));
    auto saved = attachment_by_id(*db, "x");
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ((*saved)->filename, "caf\uFFFD.pdf");
}

TEST_F(Conversations, SummaryOverDistinctMessages)
{
    auto first = summary("<a@x>", "Plans", 1'000);
    first.to = {{"Me", "me@example.com"}, {"Bob", "bob@example.org"}};
    ingest("INBOX", 1, first);
    ingest("Archive", 1, first); // the same message copied to a second folder
    auto reply = summary("<b@x>", "Re: Plans", 2'000, {"<a@x>"});
    reply.from = {"Me", "ME@example.com"};
    reply.to = {{"Anna", "anna@example.org"}};
    ingest("Sent", 1, reply);
    sql("UPDATE message SET userCategoryIDs = 'b' WHERE uid = 1 AND folderID = 'acct-1/INBOX'");
    sql("UPDATE message SET userCategoryIDs = 'a,,', isSeen = 1, categoryID = '' WHERE "
        "folderID = 'acct-1/Sent'");
    sql("UPDATE message SET hasAttachments = 1, attachmentNames = 'a.pdf\nb.txt' WHERE "
        "folderID = 'acct-1/INBOX'");
    sql("INSERT INTO attachment (id, messageRowID, filename, mimeType, size, isInline) VALUES "
        "('x', 'acct-1/INBOX#1', 'stored.txt', 'text/plain', 1, 0)");
    sql("INSERT INTO threadInsights (threadID, basisMessageID, payload, createdAt) VALUES "
        "('acct-1:<a@x>', 'm', '{\"oneLine\":\"About plans\"}', 0)");

    auto c = load("acct-1:<a@x>");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->messageCount, 2u);
    EXPECT_EQ(c->unreadCount, 1u);
    EXPECT_EQ(c->subject, "Plans");
    EXPECT_EQ(c->latestMessageId, "acct-1/Sent#1");
    EXPECT_EQ(c->date, at_ms(2'000));
    EXPECT_EQ(c->from, (core::Contact{"Anna", "anna@example.org"}));
    EXPECT_EQ(c->categoryId, "primary");
    EXPECT_EQ(c->participants, (std::vector<core::Contact>{{"Anna", "anna@example.org"},
                                                           {"Me", "me@example.com"},
                                                           {"Bob", "bob@example.org"},
                                                           {"Me", "ME@example.com"}}));
    EXPECT_EQ(c->folderRoles,
              (std::vector<FolderRole>{FolderRole::inbox, FolderRole::archive, FolderRole::sent}));
    EXPECT_EQ(c->userCategoryIds, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(c->summary, "About plans");
    ASSERT_EQ(c->messages.size(), 2u);
    EXPECT_EQ(c->messages[0].message.id, "acct-1/INBOX#1");
    EXPECT_FALSE(c->messages[0].isFromMe);
    EXPECT_TRUE(c->messages[1].isFromMe);
    const auto& attachments = c->messages[0].attachments;
    ASSERT_EQ(attachments.size(), 3u);
    EXPECT_EQ(attachments[0].filename, "stored.txt");
    EXPECT_EQ(attachments[2].id, "acct-1/INBOX#1@pending1");

    // Phishing hides the insights line; an empty line counts as none.
    sql("UPDATE message SET isPhishing = 1 WHERE folderID = 'acct-1/INBOX'");
    EXPECT_FALSE(load("acct-1:<a@x>")->summary);
    sql("UPDATE message SET isPhishing = 0");
    sql("UPDATE threadInsights SET payload = '{\"oneLine\":\"\"}'");
    EXPECT_FALSE(load("acct-1:<a@x>")->summary);
}

// A message addressed to a thousand people lists only the first of them beside its sender;
// the senders of the later messages still follow, and the message keeps its whole To line.
TEST_F(Conversations, ParticipantsTakeABoundedNumberOfRecipients)
{
    auto bulk = summary("<a@x>", "To all", 1'000);
    bulk.to.clear();
    for (int i = 0; i < 1'000; ++i)
        bulk.to.push_back({"", "r" + std::to_string(i) + "@example.org"});
    ingest("INBOX", 1, bulk);
    auto reply = summary("<b@x>", "Re: To all", 2'000, {"<a@x>"});
    reply.from = {"Zoe", "zoe@example.net"};
    reply.to = {{"Yan", "yan@example.net"}};
    ingest("INBOX", 2, reply);
    for (bool bodies : {true, false}) {
        const auto c = load_many({"acct-1:<a@x>"}, bodies);
        ASSERT_EQ(c.size(), 1u);
        const auto& people = c[0].participants;
        ASSERT_EQ(people.size(), max_listed_recipients + 1);
        EXPECT_EQ(people[0].address, bulk.from.address);
        EXPECT_EQ(people[max_listed_recipients - 1].address, "r48@example.org");
        EXPECT_EQ(people.back(), (core::Contact{"Zoe", "zoe@example.net"}));
    }
    EXPECT_EQ(load("acct-1:<a@x>")->messages.at(0).message.to.size(), 1'000u);
}

// Mail made up with the Message-ID of a message received earlier, dated before it, does not
// stand in for that message; the copy stored first does.
TEST_F(Conversations, AForgedCopyOfAMessageDoesNotReplaceIt)
{
    auto real = summary("<invoice@x>", "Invoice", 5'000);
    ingest("INBOX", 1, real);
    auto forged = real;
    forged.from = {"Anna", "billing@elsewhere.example"};
    forged.date = at_ms(1'000);
    ingest("INBOX", 2, forged);
    ingest("Archive", 9, real); // a true copy, stored later

    const std::string thread = thread_of("acct-1/INBOX#1");
    ASSERT_EQ(thread_of("acct-1/INBOX#2"), thread);
    auto c = load(thread);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->messageCount, 1u);
    ASSERT_EQ(c->messages.size(), 1u);
    EXPECT_EQ(c->messages[0].message.id, "acct-1/INBOX#1");
    EXPECT_EQ(c->from.address, "anna@example.org");
    const auto listed = load_many({thread}, false);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].from.address, "anna@example.org");
}

// Everyone the user wrote to knows the Message-ID of the message sent, and the Inbox is read
// before the Sent folder: a message of theirs carrying it, stored first, does not stand in for
// the user's own, whether the Sent copy came from another device or replaced the local one.
TEST_F(Conversations, TheSentCopyStandsForTheUsersMessage)
{
    for (const bool sent_here : {false, true}) {
        SCOPED_TRACE(sent_here);
        const std::string message_id = sent_here ? "<mine2@x>" : "<mine1@x>";
        auto mine = summary(message_id, "Offer", 5'000);
        mine.from = {"Me", "me@example.com"};
        if (sent_here)
            ingest("Sent", -1, mine);
        auto theirs = mine;
        theirs.from = {"Mallory", "mallory@example.net"};
        theirs.date = at_ms(1'000);
        ingest("INBOX", sent_here ? 2 : 1, theirs);
        const std::int64_t sent_uid = sent_here ? 8 : 7;
        ingest("Sent", sent_uid, mine);

        const std::string sent_id = "acct-1/Sent#" + std::to_string(sent_uid);
        const std::string thread = thread_of(sent_id);
        auto c = load(thread);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->messageCount, 1u);
        ASSERT_EQ(c->messages.size(), 1u);
        EXPECT_EQ(c->messages[0].message.id, sent_id);
        EXPECT_TRUE(c->messages[0].isFromMe);
        const auto listed = load_many({thread}, false);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].latestMessageId, sent_id);
    }
    // Mail the user sent to themselves: the Inbox copy, stored first, stands for it unread.
    auto note = summary("<note@x>", "Remember", 5'000);
    note.from = {"Me", "Me@example.com"};
    ingest("INBOX", 3, note);
    note.isSeen = true;
    ingest("Sent", 9, note);
    auto c = load(thread_of("acct-1/Sent#9"));
    ASSERT_TRUE(c);
    ASSERT_EQ(c->messages.size(), 1u);
    EXPECT_EQ(c->messages[0].message.id, "acct-1/INBOX#3");
    EXPECT_EQ(c->unreadCount, 1u);
}

// A message the user sent to a list they read comes back into the Inbox unread; the copy in
// Sent stands for both, but the conversation still has unread mail: the Inbox counts it, and
// the list must show it unread so that opening it marks it read. A flag on one copy likewise.
TEST_F(Conversations, ACopyKeepsItsMessageUnreadAndFlagged)
{
    auto own = summary("<post@x>", "To the list", 3'000);
    own.from = {"Me", "me@example.com"};
    ingest("Sent", 1, own);
    ingest("INBOX", 1, own);
    sql("UPDATE message SET isSeen = 1 WHERE folderID = 'acct-1/Sent'");
    const std::string thread = thread_of("acct-1/Sent#1");
    ASSERT_EQ(thread_of("acct-1/INBOX#1"), thread);

    auto opened = load(thread);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->messageCount, 1u);
    EXPECT_EQ(opened->unreadCount, 1u);
    EXPECT_TRUE(opened->hasUnread);
    const auto listed = load_many({thread}, false);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].unreadCount, 1u);

    sql("UPDATE message SET isSeen = 1");
    EXPECT_EQ(load(thread)->unreadCount, 0u);

    // The same for a flag set on the Inbox copy: the Flagged view lists the conversation.
    EXPECT_FALSE(load(thread)->isFlagged);
    sql("UPDATE message SET isFlagged = 1 WHERE folderID = 'acct-1/INBOX'");
    EXPECT_TRUE(load(thread)->isFlagged);
    EXPECT_TRUE(load_many({thread}, false).at(0).isFlagged);
}

TEST_F(Conversations, AliasesPendingMovesAndDrafts)
{
    ingest("INBOX", 1, summary("<a@x>", "Old", 1'000));
    ingest("INBOX", 2, summary("<b@x>", "New", 5'000));
    ingest("INBOX", 3, summary("<c@x>", "Both", 9'000, {"<b@x>", "<a@x>"}));
    auto merged = load("acct-1:<b@x>");
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->threadId, "acct-1:<a@x>");
    EXPECT_EQ(merged->messageCount, 3u);

    // A draft copy of a message marks both copies as drafts.
    ingest("Drafts", 1, summary("<c@x>", "Both", 8'000));
    auto with_draft = load("acct-1:<a@x>");
    EXPECT_TRUE(with_draft->hasDraft);
    EXPECT_TRUE(with_draft->messages.back().isDraft);
    EXPECT_FALSE(with_draft->messages.front().isDraft);

    sql("UPDATE message SET pendingAction = 'archive'");
    EXPECT_FALSE(load("acct-1:<a@x>"));
    sql("UPDATE message SET pendingAction = 'restore' WHERE uid = 2");
    EXPECT_EQ(load("acct-1:<a@x>")->messageCount, 1u);
    EXPECT_FALSE(load("acct-1:unknown"));
}

TEST_F(Conversations, ManyThreadsLoadLikeOneByOne)
{
    std::vector<std::string> ids;
    for (int i = 0; i < 501; ++i) {
        const std::string id = "<m" + std::to_string(i) + "@x>";
        // Dates run against the order of the threads, so the chunks interleave.
        ingest("INBOX", 2 * i + 1, summary(id, "Thread " + std::to_string(i), 1'000'000 - i));
        ingest("Archive", 2 * i + 2,
               summary("<r" + std::to_string(i) + "@x>", "Re: x", 2'000'000 + i, {id}));
        ids.push_back("acct-1:" + id);
    }
    ids.push_back("acct-1:missing");
    sql("INSERT INTO threadState (threadID, muted, pinnedAt) VALUES ('acct-1:<m500@x>', 1, 42)");
    auto all = load_many(ids, false);
    ASSERT_EQ(all.size(), 501u);
    for (std::size_t i = 0; i < all.size(); i += 50) {
        auto one = load_many({ids[i]}, false);
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(all[i], one[0]) << ids[i];
    }
    EXPECT_EQ(all.back(), load_many({ids[500]}, false).front());
    EXPECT_TRUE(all.back().isMuted);
    EXPECT_EQ(all.back().pinnedAt, at_ms(42));
    EXPECT_TRUE(all.front().messages.empty());
}

// Thread ids go to SQLite as one JSON array, or as placeholders when one holds a character JSON
// escapes: both ways, and with an id asked for twice, a list loads as its threads one by one.
TEST_F(Conversations, OddAndRepeatedIdsLoadLikeOneByOne)
{
    const std::vector<std::string> message_ids = {"<plain@x>", "<q\"uote@x>", "<back\\slash@x>",
                                                  "<tab\there@x>", "<caf\xc3\xa9@x>"};
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < message_ids.size(); ++i) {
        ingest("INBOX", static_cast<std::int64_t>(i) + 1,
               summary(message_ids[i], "Subject " + std::to_string(i), 1'000 + i));
        ids.push_back("acct-1:" + message_ids[i]);
        sql("INSERT INTO threadState (threadID, muted) VALUES (?, 1)", ids.back());
        sql("INSERT INTO threadInsights (threadID, basisMessageID, payload, createdAt) VALUES (?, "
            "'m', ?, 0)",
            ids.back(), "{\"oneLine\":\"Line " + std::to_string(i) + "\"}");
    }
    for (std::size_t odd = 0; odd < ids.size(); ++odd) {
        const std::vector<std::string> asked = {ids[0], ids[odd], ids[0]};
        auto all = load_many(asked, false);
        ASSERT_EQ(all.size(), 3u) << ids[odd];
        for (std::size_t i = 0; i < asked.size(); ++i) {
            auto one = load_many({asked[i]}, false);
            ASSERT_EQ(one.size(), 1u) << asked[i];
            EXPECT_EQ(all[i], one[0]) << asked[i];
            EXPECT_EQ(one[0].threadId, asked[i]);
            EXPECT_TRUE(one[0].isMuted) << asked[i];
            EXPECT_TRUE(one[0].summary) << asked[i];
        }
    }
}

// A list reads only the columns its rows show, into views: whatever the rows hold, a list's
// conversations are those of a full load without their messages, and a row that fails one
// fails the other the same way.
TEST_F(Conversations, ListRowsReadLikeFullLoads)
{
    auto first = summary("<a@x>", "Plans", 1'000);
    first.to = {{"Me", "me@example.com"}, {"Bob", "bob@example.org"}};
    ingest("INBOX", 1, first);
    auto reply = summary("<b@x>", "Re: Plans", 2'000, {"<a@x>"});
    reply.from = {"Me", "ME@example.com"};
    ingest("Sent", 1, reply);
    ingest("INBOX", 2, summary("<c@x>", "Other", 3'000));
    const std::vector<std::string> ids = {"acct-1:<a@x>", "acct-1:<c@x>"};
    struct Case {
        std::string update;
        bool fails = false;
    };
    const Case cases[] = {
        {"subject = subject"},
        {"subject = 'Caf\xc3\xa9', fromName = 'Jos\xc3\xa9', snippet = '\xe2\x82\xac 5'"},
        {"\"to\" = '[{\"name\":\"A \\\"Q\\\"\",\"address\":\"a@x\"}]'"},
        {"\"to\" = '[ {\"name\": \"B\", \"address\": \"b@x\"} ]'"},
        {"\"to\" = '[{\"name\":\"Zo\xc3\xab\",\"address\":\"Z\xc3\xb6@x\"}]'"},
        {"fromAddress = '\xc3\x84me@example.com'"},
        {"signInCode = CASE WHEN uid = 1 THEN '{\"code\":\"1234\",\"expiresAt\":null}' END"},
        {"userCategoryIDs = 'work,,home', categoryID = ''"},
        {"expectsReply = 1, repliedAt = NULL"},
        {"\"to\" = ''", true},
        {"signInCode = '[1, 2] x'", true},
        {"subject = CAST(X'C328' AS TEXT)", true},
        {"fromName = X'41'", true},
    };
    for (const auto& c : cases) {
        sql("UPDATE message SET " + c.update + " WHERE folderID <> 'acct-1/INBOX' OR uid = 1");
        auto read = [&](ConversationDetail detail) {
            return db->read_transaction([&](platform::Connection& conn) {
                return load_conversations(conn, ids, detail, 3, at_ms(4 * day_ms));
            });
        };
        auto listed = read(ConversationDetail::rows);
        auto full = read(ConversationDetail::bodies);
        if (c.fails) {
            ASSERT_FALSE(listed) << c.update;
            ASSERT_FALSE(full) << c.update;
            EXPECT_EQ(listed.error().sentence(), full.error().sentence()) << c.update;
        } else {
            ASSERT_TRUE(listed) << c.update << ": " << listed.error().sentence();
            ASSERT_TRUE(full) << c.update << ": " << full.error().sentence();
            for (auto& conversation : *full)
                conversation.messages.clear();
            EXPECT_EQ(*listed, *full) << c.update;
        }
        sql("UPDATE message SET \"to\" = '[]', signInCode = NULL, subject = 'S', fromName = 'F'");
    }
}

TEST_F(Conversations, WaitingForAReply)
{
    const core::Timestamp now = at_ms(100 * day_ms);
    auto sent = [&](int uid, std::int64_t date, bool expects) {
        auto s = summary("<s" + std::to_string(uid) + "@x>", "Question", date);
        s.from = {"Me", "me@example.com"};
        s.references = {"<root@x>"};
        ingest("Sent", uid, s);
        if (expects)
            sql("UPDATE message SET expectsReply = 1 WHERE id = ?",
                "acct-1/Sent#" + std::to_string(uid));
    };
    ingest("INBOX", 1, summary("<root@x>", "Question", 50 * day_ms));
    const std::string thread = "acct-1:<root@x>";
    auto waiting = [&] { return load_many({thread}, false, now).front().waitingSince; };

    sent(1, 98 * day_ms, true); // two days ago: not yet
    EXPECT_EQ(waiting(), std::nullopt);
    sql("UPDATE message SET date = ? WHERE id = 'acct-1/Sent#1'", 96 * day_ms);
    EXPECT_EQ(waiting(), at_ms(96 * day_ms));
    sql("UPDATE message SET date = ? WHERE id = 'acct-1/Sent#1'", 69 * day_ms);
    EXPECT_EQ(waiting(), std::nullopt);

    // Two reply-expecting sent messages in a row, with a received copy of the first between.
    sql("UPDATE message SET date = ? WHERE id = 'acct-1/Sent#1'", 90 * day_ms);
    auto copy = summary("<s1@x>", "Question", 91 * day_ms);
    copy.references = {"<root@x>"};
    ingest("INBOX", 2, copy);
    sent(3, 95 * day_ms, true);
    EXPECT_EQ(waiting(), at_ms(90 * day_ms));

    // A reply from someone else ends the walk; a later answered flag ends the wait.
    auto answer = summary("<ans@x>", "Re: Question", 92 * day_ms, {"<s1@x>"});
    ingest("INBOX", 3, answer);
    EXPECT_EQ(waiting(), at_ms(95 * day_ms));
    sql("UPDATE message SET repliedAt = 1 WHERE id = 'acct-1/Sent#3'");
    EXPECT_EQ(waiting(), std::nullopt);
    sql("UPDATE message SET repliedAt = NULL WHERE id = 'acct-1/Sent#3'");
    sql("INSERT INTO threadState (threadID, snoozedUntil) VALUES (?, 1)", thread);
    EXPECT_EQ(waiting(), std::nullopt);
}
