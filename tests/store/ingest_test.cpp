/*
 * Checks what filing a message does to the database: the columns derived from its summary, the
 * flags taken from the server on a second filing, the first category and the full-text index. Much
 * of it concerns placeholders, local rows with a negative uid that stand for a sent message until
 * the server's copy arrives. Filing that copy removes the placeholder and hands over the changes
 * still waiting on it, so the tests vary folder, sender and order of arrival. Filing gives back
 * the stored message when it adds a row and nothing when the row exists. Most tests file through
 * the fixture, and the last one calls the store directly to group filings in one transaction.
 */
#include "mail_fixture.hpp"
#include "store/conversations.hpp"
#include "store/flags.hpp"
#include "store/ingest.hpp"

#include <gtest/gtest.h>

using namespace wh;
using wh::test::MailDatabase;

using Ingest = MailDatabase;

TEST_F(Ingest, WritesTheDerivedColumns)
{
    auto s = summary("<m@x>", "Hello", 0, {"<r1@x>", "<r2@x>"});
    // The last microsecond before a full second shows that the date is cut to milliseconds, not
    // rounded: it is stored as 1'700'000'000'999, where rounding would give 1'700'000'001'000.
    s.date =
        core::Timestamp(std::chrono::seconds(1'700'000'000) + std::chrono::microseconds(999'999));
    s.to = {{"Ann", "ann@example.org"}};
    s.cc = {{"", "bob@example.org"}};
    s.attachmentNames = {"a.pdf", "b.txt"};
    auto stored = ingest("INBOX", 4711, s);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->id, "acct-1/INBOX#4711");
    EXPECT_EQ(stored->uid, 4711u);
    EXPECT_EQ(value<std::int64_t>("SELECT date FROM message"), 1'700'000'000'999);
    // The two spaces come from Bob's empty name, which still takes its place between the
    // separators.
    EXPECT_EQ(value<std::string>("SELECT recipientsText FROM message"),
              "Ann ann@example.org  bob@example.org");
    EXPECT_EQ(value<std::string>("SELECT senderText FROM message"), "Anna anna@example.org");
    EXPECT_EQ(value<std::string>("SELECT referenceIDs FROM message"), "<r1@x> <r2@x>");
    EXPECT_EQ(value<std::string>("SELECT attachmentNames FROM message"), "a.pdf\nb.txt");
    EXPECT_EQ(value<std::string>("SELECT cc FROM message"),
              R"([{"name":"","address":"bob@example.org"}])");
    // Details the summary lacks are stored as NULL, unlike an empty recipient list, which becomes
    // an empty JSON array as checked below.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE authentication IS NULL AND "
                                  "replyTo IS NULL AND unsubscribe IS NULL"),
              1);
    // In-Reply-To equals the second reference: two reference rows.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM messageReference"), 2);
    // The full-text index finds it by sender name and recipient address.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM messageSearch WHERE messageSearch MATCH "
                                  "'senderText:anna AND recipientsText:bob'"),
              1);

    auto empty = summary("<e@x>", "No one");
    empty.to.clear();
    ingest("INBOX", 1, empty);
    EXPECT_EQ(value<std::string>("SELECT \"to\" FROM message WHERE id = 'acct-1/INBOX#1'"), "[]");
}

TEST_F(Ingest, StoredMessageOnlyFollowsServerFlagsWithoutPendingChanges)
{
    auto s = summary("<m@x>", "Flags");
    ASSERT_TRUE(ingest("INBOX", 1, s));
    s.isSeen = true;
    s.subject = "Changed";
    // The row exists already, so nothing is returned. The seen flag follows the server, while the
    // changed subject is ignored.
    EXPECT_FALSE(ingest("INBOX", 1, s));
    EXPECT_EQ(value<std::int64_t>("SELECT isSeen FROM message"), 1);
    EXPECT_EQ(value<std::string>("SELECT subject FROM message"), "Flags");

    // From here the row has flag changes the server has not received, so its older view must not
    // overwrite them.
    sql("UPDATE message SET hasPendingFlags = 1, isFlagged = 1");
    s.isSeen = false;
    EXPECT_FALSE(ingest("INBOX", 1, s));
    EXPECT_EQ(value<std::int64_t>("SELECT isSeen FROM message"), 1);
    EXPECT_EQ(value<std::int64_t>("SELECT isFlagged FROM message"), 1);
}

TEST_F(Ingest, ServerCopyReplacesLocalPlaceholders)
{
    add_account("acct-2", "other@example.com");
    auto placeholder = ingest("Sent", -1, summary("<sent@x>", "Hi"));
    ASSERT_TRUE(placeholder);
    // A local row reports uid 0 to callers, while the database keeps -1.
    EXPECT_EQ(placeholder->uid, 0u);
    ingest("Archive", -3, summary("<sent@x>", "Hi"));
    ingest("Sent", -1, summary("<sent@x>", "Hi"), "acct-2");
    // A copy without a real uid, or without a Message-ID, removes nothing.
    ingest("INBOX", 0, summary("<sent@x>", "Hi"));
    ingest("INBOX", 7, summary("", "Hi"));
    // The three are Sent#-1 and Archive#-3 of the first account and Sent#-1 of the second.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE uid < 0"), 3);

    // One server copy clears both placeholders of its account, even the one in Archive, and stays
    // in their thread. The other account's placeholder has the same Message-ID and must survive.
    auto server = ingest("Sent", 88, summary("<sent@x>", "Hi"));
    EXPECT_EQ(server->threadID, placeholder->threadID);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE uid < 0"), 1);
    EXPECT_EQ(value<std::string>("SELECT id FROM message WHERE uid < 0"), "acct-2/Sent#-1");
    // The largest 32-bit uid must come back whole, without turning negative or being cut.
    EXPECT_EQ(ingest("INBOX", 4'294'967'295, summary("<big@x>", "Hi"))->uid, 4'294'967'295u);
}

// The user flagged the sent message, or moved it to Trash, before the server's copy came: the
// copy takes over the marks and the move instead of dropping them with the placeholder.
TEST_F(Ingest, ServerCopyKeepsWhatTheUserDidToItsPlaceholder)
{
    struct Case {
        const char* changes; // applied to the placeholder
        const char* copyFolder;
        std::int64_t seen, flagged, pendingFlags;
        std::optional<std::string> action;
    };
    // Only waiting changes carry over. The third case sets a flag without marking it as pending,
    // so the copy keeps the server's unflagged state.
    const Case cases[] = {
        {"hasPendingFlags = 1, isSeen = 1, isFlagged = 1", "Sent", 1, 1, 1, std::nullopt},
        {"pendingAction = 'trash', pendingSince = 5", "Sent", 0, 0, 0, "trash"},
        {"isFlagged = 1", "Sent", 0, 0, 0, std::nullopt},
    };
    // The counter keeps the cases apart: case n uses placeholder -n, copy 100 + n and a Message-ID
    // of its own.
    int uid = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.changes);
        const std::string message_id = "<kept" + std::to_string(uid) + "@x>";
        ASSERT_TRUE(ingest("Sent", -uid, summary(message_id, "Hi")));
        sql(std::string("UPDATE message SET ") + c.changes + " WHERE uid = ?", -uid);
        auto copy = ingest(c.copyFolder, 100 + uid, summary(message_id, "Hi"));
        ASSERT_TRUE(copy);
        // The returned message must already show the flags taken over, not those the server sent.
        EXPECT_EQ(copy->isSeen, c.seen != 0);
        const std::string id = copy->id;
        EXPECT_EQ(value<std::int64_t>("SELECT isSeen FROM message WHERE id = ?", id), c.seen);
        EXPECT_EQ(value<std::int64_t>("SELECT isFlagged FROM message WHERE id = ?", id),
                  c.flagged);
        EXPECT_EQ(value<std::int64_t>("SELECT hasPendingFlags FROM message WHERE id = ?", id),
                  c.pendingFlags);
        EXPECT_EQ(value<std::optional<std::string>>(
                      "SELECT pendingAction FROM message WHERE id = ?", id),
                  c.action);
        // Whatever was carried over, the placeholder itself is gone once the copy is filed.
        EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE uid < 0"), 0);
        ++uid;
    }
    // Sent#102 is the copy of the second case, the one with the waiting move. It keeps the time of
    // the user's request, 5, rather than starting a new wait.
    EXPECT_EQ(value<std::int64_t>("SELECT pendingSince FROM message WHERE id = 'acct-1/Sent#102'"),
              5);
    // Undoing the move, whose rows named the placeholder, takes it back from the copy.
    const std::vector<std::string> undone{"acct-1/Sent#-2"};
    // The id is that of the deleted placeholder, yet the undo reaches the copy that replaced it.
    // The move had not been carried out, so it is simply cleared, with no way back to ask for.
    auto undo = store::undo_pending_actions(*db, undone, test::at_ms(10));
    ASSERT_TRUE(undo);
    EXPECT_EQ(undo->kept, 1u);
    EXPECT_EQ(value<std::optional<std::string>>(
                  "SELECT pendingAction FROM message WHERE id = 'acct-1/Sent#102'"),
              std::nullopt);
}

// Mail sent to oneself comes back into the Inbox: trashing the sent message must not trash the
// one received, and the move waits for the Sent folder's copy even when the Inbox copy comes
// first.
TEST_F(Ingest, MoveOfMailToOneselfWaitsForTheSentCopy)
{
    // Each order gets its own Message-ID and uid, because the rows of the first round are still in
    // the database during the second.
    for (const bool inbox_first : {true, false}) {
        SCOPED_TRACE(inbox_first);
        const std::string message_id = inbox_first ? "<self1@x>" : "<self2@x>";
        const std::int64_t uid = inbox_first ? 10 : 20;
        ASSERT_TRUE(ingest("Sent", -uid, summary(message_id, "Me")));
        sql("UPDATE message SET hasPendingFlags = 1, isFlagged = 1, pendingAction = 'trash', "
            "pendingSince = 5 WHERE uid = ?",
            -uid);
        const std::string sent_id = "acct-1/Sent#" + std::to_string(uid);
        const std::string inbox_id = "acct-1/INBOX#" + std::to_string(uid);
        for (int step = 0; step < 2; ++step) {
            // With inbox_first the Inbox copy is filed in step 0 and the Sent copy in step 1;
            // without it the two swap.
            if ((step == 0) == inbox_first)
                ASSERT_TRUE(ingest("INBOX", uid, summary(message_id, "Me")));
            else
                ASSERT_TRUE(ingest("Sent", uid, summary(message_id, "Me")));
        }
        // In both orders the move, its time and the flag end up on the Sent copy. Had the Inbox
        // copy taken the placeholder's place, the received message would be the one trashed.
        EXPECT_EQ(value<std::optional<std::string>>(
                      "SELECT pendingAction FROM message WHERE id = ?", sent_id),
                  "trash");
        EXPECT_EQ(value<std::int64_t>("SELECT pendingSince FROM message WHERE id = ?", sent_id),
                  5);
        EXPECT_EQ(value<std::optional<std::string>>(
                      "SELECT pendingAction FROM message WHERE id = ?", inbox_id),
                  std::nullopt);
        EXPECT_EQ(value<std::int64_t>("SELECT isFlagged FROM message WHERE id = ?", sent_id), 1);
        // The placeholder goes with the Sent copy at the latest, so none is left after both steps.
        EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE uid < 0"), 0);
    }
}

// Everyone the message went to knows its Message-ID: a message of theirs carrying it must not
// take the place of the one the user sent. The server's copies do: the one in Sent whatever
// sender the server wrote into it, and mail sent to oneself in any folder.
TEST_F(Ingest, OnlyTheSendersOwnCopiesReplaceAPlaceholder)
{
    auto sent = summary("<sent@x>", "Offer");
    // The mixed case matters further down, where a copy with the address in small letters must
    // still count as from the same sender.
    sent.from = {"Me", "Me@Example.com"};
    auto placeholder = ingest("Sent", -1, sent);
    ASSERT_TRUE(placeholder);
    sql("UPDATE message SET hasPendingFlags = 1, isFlagged = 1 WHERE uid = -1");

    // The fixture's default sender is someone else, so this message shares only the Message-ID.
    // The placeholder stays and its flag does not pass to uid 5.
    ASSERT_TRUE(ingest("INBOX", 5, summary("<sent@x>", "Offer, changed")));
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE uid < 0"), 1);
    EXPECT_EQ(value<std::int64_t>("SELECT isFlagged FROM message WHERE uid = 5"), 0);
    // The conversation must go on showing the user's own message, not the stranger's text under
    // the same Message-ID.
    auto shown = store::load_conversation(*db, placeholder->threadID);
    ASSERT_TRUE(shown && *shown);
    ASSERT_EQ((*shown)->messages.size(), 1u);
    EXPECT_EQ((*shown)->messages.front().message.id, "acct-1/Sent#-1");

    auto to_myself = sent;
    to_myself.from.address = "me@example.com";
    // Sender and Message-ID both match, so a copy outside Sent may replace the placeholder too,
    // and the waiting flag moves to uid 6.
    ASSERT_TRUE(ingest("INBOX", 6, to_myself));
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE uid < 0"), 0);
    EXPECT_EQ(value<std::int64_t>("SELECT isFlagged FROM message WHERE uid = 6"), 1);

    // The server wrote another sender into its copy, in the Sent folder or in another one.
    sql("INSERT INTO folder (id, accountID, name, role) VALUES ('acct-1/Sent Items', 'acct-1', "
        "'Sent Items', 'sent')");
    // The second folder differs from the placeholder's own and shares only its role of sent, so
    // the copy must be accepted by role rather than by folder id. The placeholder is filed anew
    // each round because the first round's copy removed it.
    for (const char* folder : {"Sent", "Sent Items"}) {
        SCOPED_TRACE(folder);
        auto rewritten = summary("<sent2@x>", "Offer");
        ASSERT_TRUE(ingest("Sent", -2, rewritten));
        rewritten.from = {"Relay", "relay@example.net"};
        ASSERT_TRUE(ingest(folder, 7, rewritten));
        EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE uid < 0"), 0);
    }
}

TEST_F(Ingest, InitialCategories)
{
    sql("INSERT INTO senderOverride (address, categoryID, updatedAt) VALUES "
        "('vip@shop.example', 'cat-vip', 0)");
    struct Case {
        std::string address;
        std::string subject;
        bool bulk;
        bool unsubscribe;
        std::string expected;
    };
    const Case cases[] = {
        {"VIP@shop.example", "Flash sale: 20% off", true, false, "cat-vip"},
        {"list@news.example", "Weekly digest", true, false, "updates"},
        {"list@news.example", "Flash sale: 20% off", false, true, "promotions"},
        {"noreply@shop.example", "Your order shipped", false, false, "updates"},
        {"noreply@shop.example", "Sale ends today, 30% off", false, false, "promotions"},
        {"anna@example.org", "Your invoice, could you check it?", false, false, "primary"},
        {"anna@example.org", "Your invoice for March", false, false, "updates"},
        {"anna@example.org", "Exclusive deal inside", false, false, "promotions"},
        {"anna@example.org", "Dinner on Friday", false, false, "primary"},
        {"friend@mail.linkedin.com", "Dinner on Friday", false, false, "updates"},
        {"friend@notlinkedin.com", "Dinner on Friday", false, false, "primary"},
        {"hello-world@example.org", "Dinner on Friday", false, false, "updates"},
    };
    for (const auto& c : cases) {
        // The choice needs a connection because the sender overrides are read from the database.
        auto category = db->read_transaction([&](platform::Connection& conn) {
            return store::initial_category(conn, c.address, c.subject, c.bulk, c.unsubscribe);
        });
        ASSERT_TRUE(category);
        EXPECT_EQ(*category, c.expected) << c.address << " / " << c.subject;
    }
}

TEST_F(Ingest, SearchEntryHoldsTheRowsOwnValuesThroughLaterChanges)
{
    auto s = summary("<m@x>", "Quarterly figures", 0, {"<r@x>"});
    s.cc = {{"Bo Berg", "bo@example.org"}};
    s.attachmentNames = {"figures.xlsx", "notes.txt"};
    ASSERT_TRUE(ingest("INBOX", 1, s));
    ASSERT_TRUE(ingest("INBOX", 2, summary("<n@x>", "Lunch")));
    // Compares every entry with the row it was made from, so that the delete and update
    // triggers of the index remove exactly what filing added.
    auto index_matches_rows = [&] {
        // FTS5 makes this command fail when index and rows differ. The rank of 1 extends the check
        // to the content table, where otherwise only the index's own structure would be examined.
        sql("INSERT INTO messageSearch (messageSearch, rank) VALUES ('integrity-check', 1)");
    };
    index_matches_rows();
    auto hits = [&](const std::string& query) {
        return value<std::int64_t>(
            "SELECT COUNT(*) FROM messageSearch WHERE messageSearch MATCH '" + query + "'");
    };
    // Each term is tied to its column, so a value indexed under the wrong one would not be found.
    EXPECT_EQ(hits("attachmentNames:xlsx AND recipientsText:berg AND subject:quarterly"), 1);

    // Changes one column that was indexed at filing and one that was still empty. The old
    // subject's words must leave the index and the new words and body must enter it.
    sql("UPDATE message SET subject = 'Annual figures', bodyText = 'see the sheet' "
        "WHERE id = 'acct-1/INBOX#1'");
    index_matches_rows();
    EXPECT_EQ(hits("quarterly"), 0);
    EXPECT_EQ(hits("annual AND sheet"), 1);
    // The deletion must take the words of this row along and leave the entry of the other one
    // intact.
    sql("DELETE FROM message WHERE id = 'acct-1/INBOX#2'");
    index_matches_rows();
    EXPECT_EQ(hits("lunch"), 0);
}

TEST_F(Ingest, SearchEntriesWrittenAtTheEndOfABatchMatchTheirRows)
{
    // A batch as synchronisation files it: the entries wait until the batch is filed. The
    // server's copy of a local placeholder in the same batch deletes the placeholder, whose
    // entry the index must already hold for its delete trigger to remove it.
    auto filed = db->write_transaction([&](platform::Connection& c) -> store::StoreResult<void> {
        store::PendingSearchEntries later;
        // Uid 9 is the server's copy of placeholder -1. When its turn comes, the placeholder's
        // entry is still waiting in the list, so it has to reach the index before the row is
        // deleted. Uid 5 between them is unrelated and must come through untouched.
        for (auto [uid, id, subject] :
             {std::tuple{-1, "<p@x>", "Weekend plans"}, std::tuple{5, "<a@x>", "Garden party"},
              std::tuple{9, "<p@x>", "Weekend plans"}}) {
            auto stored = store::ingest_message(c, "acct-1", "acct-1/Sent", uid,
                                                summary(id, subject), &later);
            if (!stored)
                return std::unexpected(stored.error());
        }
        // Entries are still waiting after the last filing, so without the write below those
        // messages would be stored but not found by a search.
        EXPECT_FALSE(later.empty());
        // Written inside the same transaction, so rows and entries are committed together.
        return later.write(c);
    });
    ASSERT_TRUE(filed) << filed.error().sentence();
    sql("INSERT INTO messageSearch (messageSearch, rank) VALUES ('integrity-check', 1)");
    auto hits = [&](const std::string& query) {
        return value<std::int64_t>(
            "SELECT COUNT(*) FROM messageSearch WHERE messageSearch MATCH '" + query + "'");
    };
    // One hit means that only uid 9 answers: the placeholder's entry went with its row, and the
    // copy's entry was added once.
    EXPECT_EQ(hits("weekend"), 1);
    EXPECT_EQ(hits("garden AND senderText:anna"), 1);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message"), 2);
}
