// A message filed again in another folder (moved by this program or another, or moved back by
// an undo) keeps what was stored from its body, and never takes another message's.

#include "mail_fixture.hpp"
#include "store/bodies.hpp"
#include "store/ingest.hpp"

#include <gtest/gtest.h>

using namespace wh;
using wh::test::MailDatabase;

namespace {

class CarriedContent : public MailDatabase {
protected:
    static mime::MessageSummary sized(std::string message_id, std::string subject,
                                      std::optional<std::uint64_t> size = 1'200)
    {
        auto s = summary(std::move(message_id), std::move(subject));
        s.size = size;
        return s;
    }

    // Files the message in `folder` and stores a body whose text holds `word`, with a PDF and
    // an inline picture, a detection verdict, a vector and a server search hit.
    std::string with_body(const std::string& folder, std::int64_t uid,
                          const mime::MessageSummary& s, const std::string& word)
    {
        EXPECT_TRUE(ingest(folder, uid, s));
        const std::string id = "acct-1/" + folder + "#" + std::to_string(uid);
        mime::MessageBody body;
        body.plainText = "The " + word + " timetable is attached.";
        body.htmlText = "<p>The " + word + " timetable</p><img src=\"cid:logo\">";
        mime::AttachmentRecord logo;
        logo.filename = "logo.png";
        logo.mimeType = "image/png";
        logo.contentId = "logo";
        logo.isInline = true;
        logo.data = "PNG";
        logo.section = "2";
        mime::AttachmentRecord pdf;
        pdf.filename = "timetable.pdf";
        pdf.mimeType = "application/pdf";
        pdf.size = 5'000;
        pdf.section = "3";
        body.attachments = {logo, pdf};
        EXPECT_TRUE(store::store_message_body(*db, id, body));
        sql("UPDATE message SET isPhishing = 1, phishingReasons = '[\"lookalike\"]', "
            "decidedAt = 9, categoryID = 'updates', hasVector = 1, userCategoryIDs = 'travel' "
            "WHERE id = ?",
            id);
        sql("INSERT INTO messageVector (messageRowID, vector) VALUES (?, x'0102')", id);
        sql("INSERT INTO serverSearchHit (\"query\", messageRowID, foundAt) VALUES ('tt', ?, 4)",
            id);
        return id;
    }

    // Files through a batch, as synchronisation does, so that the search entries wait.
    void ingest_batch(const std::string& folder, std::int64_t uid, const mime::MessageSummary& s)
    {
        auto filed =
            db->write_transaction([&](platform::Connection& c) -> store::StoreResult<void> {
                store::PendingSearchEntries later;
                const auto other = summary("<other@x>", "Unrelated");
                const std::pair<std::int64_t, const mime::MessageSummary*> filed[] = {
                    {uid + 1000, &other}, {uid, &s}};
                for (const auto& [u, m] : filed) {
                    auto stored =
                        store::ingest_message(c, "acct-1", "acct-1/" + folder, u, *m, &later);
                    if (!stored)
                        return std::unexpected(stored.error());
                }
                return later.write(c);
            });
        ASSERT_TRUE(filed) << filed.error().sentence();
    }

    std::int64_t count(const std::string& text, const std::string& id)
    {
        return value<std::int64_t>(text, id);
    }

    // Rows the full-text index finds for `word`; the index must also agree with the rows.
    std::int64_t found(const std::string& word, const std::string& id)
    {
        sql("INSERT INTO messageSearch (messageSearch, rank) VALUES ('integrity-check', 1)");
        return value<std::int64_t>("SELECT COUNT(*) FROM messageSearch JOIN message ON "
                                   "message.seq = messageSearch.rowid WHERE messageSearch MATCH "
                                   "? AND message.id = ?",
                                   word, id);
    }
};

} // namespace

// The copy's row takes the body, search text, attachments, verdicts, vector and server search
// hits of the row the message came from, whether filed alone or in a batch.
TEST_F(CarriedContent, MovedCopyTakesOverWhatWasStoredFromTheBody)
{
    for (const bool batch : {false, true}) {
        SCOPED_TRACE(batch ? "batch" : "alone");
        const std::string word = batch ? "zeppelin" : "airship";
        const std::string message_id = "<" + word + "@x>";
        const std::int64_t uid = batch ? 2 : 1;
        const auto s = sized(message_id, "Timetable " + word);
        const std::string source = with_body("INBOX", uid, s, word);
        sql("UPDATE message SET pendingAction = 'moved', pendingSince = 5, movedToFolder = "
            "'Archive', movedToUID = ? WHERE id = ?",
            uid + 40, source);

        const std::string copy = "acct-1/Archive#" + std::to_string(uid + 40);
        if (batch)
            ingest_batch("Archive", uid + 40, s);
        else
            ASSERT_TRUE(ingest("Archive", uid + 40, s));

        EXPECT_EQ(found(word, copy), 1);
        EXPECT_EQ(found("attachmentNames:pdf", copy), 1); // the names from the body
        auto stored = store::message_by_id(*db, copy);
        ASSERT_TRUE(stored && *stored);
        EXPECT_TRUE((*stored)->isBodyLoaded);
        EXPECT_EQ((*stored)->bodyText, "The " + word + " timetable is attached.");
        EXPECT_TRUE((*stored)->hasAttachments);
        EXPECT_EQ((*stored)->attachmentNames, "timetable.pdf");
        EXPECT_TRUE((*stored)->isPhishing);
        EXPECT_EQ((*stored)->categoryID, "updates");
        EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE id = ? AND userCategoryIDs = 'travel'",
                        copy),
                  1);
        auto logo = store::attachment_by_id(*db, copy + "@0");
        ASSERT_TRUE(logo && *logo);
        EXPECT_TRUE((*logo)->isInline);
        EXPECT_EQ((*logo)->data, (platform::Blob{'P', 'N', 'G'}));
        auto pdf = store::attachment_by_id(*db, copy + "@1");
        ASSERT_TRUE(pdf && *pdf);
        EXPECT_EQ((*pdf)->section, "3");
        EXPECT_EQ(count("SELECT COUNT(*) FROM messageVector WHERE messageRowID = ?", copy), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM serverSearchHit WHERE messageRowID = ?", copy), 1);
        // The row of the move keeps its own until it goes.
        EXPECT_EQ(count("SELECT COUNT(*) FROM attachment WHERE messageRowID = ?", source), 2);
        sql("DELETE FROM message WHERE id = ?", source);
        EXPECT_EQ(found(word, copy), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM attachment WHERE messageRowID = ?", copy), 2);
    }
}

// Which row a filed message takes its body from: the move's by the uid the server gave, else
// the same message by Message-ID with the same date, size, sender and subject; never another
// message that shares a Message-ID or lies at a recorded uid.
TEST_F(CarriedContent, TakesTheBodyOnlyOfTheSameMessage)
{
    struct Case {
        const char* name;
        const char* moved;         // how the source row is marked; nullptr: left as it is
        mime::MessageSummary copy; // filed in Archive at uid 50
        bool carried;
    };
    const auto same = sized("<m@x>", "Timetable");
    auto other_size = same;
    other_size.size = 1'300;
    auto no_size = same;
    no_size.size.reset();
    auto other_date = same;
    other_date.date = test::at_ms(2'000);
    auto other_subject = same;
    other_subject.subject = "Re: Timetable";
    auto other_sender = same;
    other_sender.from.address = "mallory@example.org";
    const Case cases[] = {
        {"recorded uid", "movedToUID = 50", same, true},
        {"recorded uid, other Message-ID there", "movedToUID = 50", sized("<n@x>", "Timetable"),
         false},
        {"recorded uid, other subject there", "movedToUID = 50", other_subject, false},
        {"no uid recorded", "movedToUID = NULL", same, true},
        {"no uid recorded, other size", "movedToUID = NULL", other_size, false},
        {"no uid recorded, no size", "movedToUID = NULL", no_size, false},
        {"no uid recorded, other sender", "movedToUID = NULL", other_sender, false},
        {"moved to another folder, other size", "movedToUID = 50, movedToFolder = 'Trash'",
         other_size, false},
        {"moved by another program", nullptr, same, true},
        {"another program, other date", nullptr, other_date, false},
        {"another program, no size", nullptr, no_size, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sql("DELETE FROM message");
        const std::string source = with_body("INBOX", 1, same, "zeppelin");
        if (c.moved)
            sql(std::string("UPDATE message SET pendingAction = 'moved', pendingSince = 5, "
                            "movedToFolder = 'Archive', ") +
                    c.moved + " WHERE id = ?",
                source);
        ASSERT_TRUE(ingest("Archive", 50, c.copy));
        EXPECT_EQ(found("zeppelin", "acct-1/Archive#50"), c.carried ? 1 : 0);
        EXPECT_EQ(count("SELECT isBodyLoaded FROM message WHERE id = ?", "acct-1/Archive#50"),
                  c.carried ? 1 : 0);
        EXPECT_EQ(
            count("SELECT COUNT(*) FROM attachment WHERE messageRowID = ?", "acct-1/Archive#50"),
            c.carried ? 2 : 0);
    }
}

// Two messages of one Message-ID moved to one folder each take their own body back; a message
// without a Message-ID is found by the uid the server gave it.
TEST_F(CarriedContent, EachMovedMessageTakesItsOwnBody)
{
    auto first = sized("<same@x>", "First");
    auto second = sized("<same@x>", "Second");
    auto anonymous = sized("", "No id");
    const std::string a = with_body("INBOX", 1, first, "alpha");
    const std::string b = with_body("INBOX", 2, second, "bravo");
    const std::string c = with_body("INBOX", 3, anonymous, "charlie");
    for (auto [id, uid] : {std::pair{a, 11}, {b, 12}, {c, 13}})
        sql("UPDATE message SET pendingAction = 'moved', pendingSince = 5, movedToFolder = "
            "'Trash', movedToUID = ? WHERE id = ?",
            uid, id);
    ASSERT_TRUE(ingest("Trash", 12, second));
    ASSERT_TRUE(ingest("Trash", 11, first));
    ASSERT_TRUE(ingest("Trash", 13, anonymous));
    EXPECT_EQ(found("alpha", "acct-1/Trash#11"), 1);
    EXPECT_EQ(found("bravo", "acct-1/Trash#11"), 0);
    EXPECT_EQ(found("bravo", "acct-1/Trash#12"), 1);
    EXPECT_EQ(found("alpha", "acct-1/Trash#12"), 0);
    EXPECT_EQ(found("charlie", "acct-1/Trash#13"), 1);
}

// A message whose body was never fetched still hands on the categories the user filed it in,
// moved by this program or by another; it hands on no body it does not have.
TEST_F(CarriedContent, CategoriesGoAlongWithoutABody)
{
    for (const bool own_move : {true, false}) {
        SCOPED_TRACE(own_move ? "moved here" : "moved by another program");
        sql("DELETE FROM message");
        const auto s = sized("<bare@x>", "Itinerary");
        ASSERT_TRUE(ingest("INBOX", 1, s));
        sql("UPDATE message SET userCategoryIDs = 'travel' WHERE id = 'acct-1/INBOX#1'");
        if (own_move)
            sql("UPDATE message SET pendingAction = 'moved', pendingSince = 5, movedToFolder = "
                "'Archive', movedToUID = 50 WHERE id = 'acct-1/INBOX#1'");
        ASSERT_TRUE(ingest("Archive", 50, s));
        EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE id = ? AND userCategoryIDs = "
                        "'travel' AND isBodyLoaded = 0",
                        "acct-1/Archive#50"),
                  1);
    }
}

// The server's copy of sent mail takes over the body and categories of the local placeholder it
// replaces, also when the user filed the placeholder elsewhere before the copy came: the move
// then goes on with the body, which Sent would otherwise fetch again and elsewhere nothing would.
TEST_F(CarriedContent, ServerCopyOfSentMailTakesThePlaceholdersBody)
{
    for (const char* action : {"NULL", "'archive'"}) {
        SCOPED_TRACE(action);
        sql("DELETE FROM message");
        const auto s = sized("<sent@x>", "Timetable");
        const std::string placeholder = with_body("Sent", -1, s, "zeppelin");
        sql(std::string("UPDATE message SET pendingAction = ") + action +
                ", pendingSince = 5 WHERE id = ?",
            placeholder);
        ingest_batch("Sent", 7, s);
        const std::string copy = "acct-1/Sent#7";
        EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE id = ?", placeholder), 0);
        EXPECT_EQ(found("zeppelin", copy), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM attachment WHERE messageRowID = ?", copy), 2);
        EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE id = ? AND isBodyLoaded = 1 AND "
                        "userCategoryIDs = 'travel' AND pendingAction IS " +
                            std::string(action),
                        copy),
                  1);
    }
}
