/*
 * Checks how message bodies and attachments are stored, read back, listed and cleaned up. Most
 * cases ingest a message, store a body for it and then look at the attachment rows and at the
 * message columns derived from them. The central rule is that a picture is inline only if the HTML
 * refers to its content id; whatever is not inline is listed as an attachment. The last two cases
 * deal with the copies saved on disk: which folders may be removed, and how a mail's file name
 * becomes a usable path.
 */
#include "core/records.hpp"
#include "core/unicode.hpp"
#include "mail_fixture.hpp"
#include "store/bodies.hpp"
#include "store_fixture.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <random>

using namespace wh;
using namespace wh::store;
using wh::test::MailDatabase;

namespace {

// Any content id, even an empty one, marks the record as inline. That is just the mail's claim:
// the store decides anew from the HTML, and the cases rely on the two differing.
mime::AttachmentRecord record(std::string name, std::string type,
                              std::optional<std::string> cid = {},
                              std::optional<std::string> data = {})
{
    mime::AttachmentRecord r;
    r.filename = std::move(name);
    r.mimeType = std::move(type);
    r.size = 10;
    r.contentId = std::move(cid);
    r.isInline = r.contentId.has_value();
    r.data = std::move(data);
    r.section = "2";
    return r;
}

} // namespace

using Bodies = MailDatabase;

TEST_F(Bodies, AttachmentRowsAndMessageColumns)
{
    ingest("INBOX", 1, summary("<m@x>", "Hello"));
    // The id is made of account, folder and uid. An attachment's id adds "@" and its position in
    // the body's list, counted from 0.
    const std::string id = "acct-1/INBOX#1";
    mime::MessageBody body;
    body.plainText = "The quarterly budget is attached.";
    body.htmlText = "<p>Budget</p><img src=\"CID:logo\">";
    // One picture the HTML names in other letter case, one file without a content id, and one
    // picture whose id the HTML never mentions.
    body.attachments = {record("logo.png", "image/png", "Logo", "PNG"),
                        record("report.pdf", "application/pdf"),
                        record("unused.png", "image/png", "other", "PNG")};
    // The column holds a signed 64-bit number, so this size must come back as the largest signed
    // value instead of wrapping to a negative one.
    body.attachments[1].size = std::numeric_limits<std::uint64_t>::max();
    ASSERT_TRUE(store_message_body(*db, id, body));

    auto first = attachment_by_id(*db, id + "@0");
    ASSERT_TRUE(first && *first);
    EXPECT_TRUE((*first)->isInline);
    EXPECT_EQ((*first)->data, (platform::Blob{'P', 'N', 'G'}));
    auto second = *attachment_by_id(*db, id + "@1");
    EXPECT_FALSE(second->isInline);
    EXPECT_FALSE(second->data);
    EXPECT_EQ(second->size, std::numeric_limits<std::int64_t>::max());
    // The record claimed to be inline, but no "cid:other" is in the HTML.
    EXPECT_FALSE((*attachment_by_id(*db, id + "@2"))->isInline);

    auto message = message_by_id(*db, id);
    ASSERT_TRUE(message && *message);
    EXPECT_TRUE((*message)->isBodyLoaded);
    EXPECT_TRUE((*message)->hasAttachments);
    // Names of the attachments that are not inline, one per line in body order; logo.png is
    // missing because the HTML shows it.
    EXPECT_EQ((*message)->attachmentNames, "report.pdf\nunused.png");
    EXPECT_EQ((*message)->bodyHTML, body.htmlText);
    EXPECT_FALSE((*message)->bodyIncomplete);
    EXPECT_FALSE((*message)->snippet.empty());
    // Full-text search finds it by a word of the body.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM messageSearch WHERE messageSearch MATCH "
                                  "'\"quarter\"*'"),
              1);

    // Stored again: the rows are replaced and a saved path forgotten.
    ASSERT_TRUE(set_attachment_local_path(*db, id + "@1", "/tmp/report.pdf"));
    EXPECT_EQ((*attachment_by_id(*db, id + "@1"))->localPath, "/tmp/report.pdf");
    // The new body has neither text nor usable HTML, though its text part is said to have a size,
    // so it is marked incomplete. With no HTML to refer to it, the logo is no longer inline.
    body.attachments = {record("logo.png", "image/png", "Logo", "PNG")};
    body.plainText.reset();
    body.htmlText = "  ";
    body.textPartHasSize = true;
    ASSERT_TRUE(store_message_body(*db, id, body));
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM attachment"), 1);
    EXPECT_FALSE((*attachment_by_id(*db, id + "@0"))->isInline);
    EXPECT_EQ(value<std::int64_t>("SELECT bodyIncomplete FROM message"), 1);

    // Only inline pictures: no attachments to show.
    body.htmlText = "<img src=\"cid:logo\">";
    ASSERT_TRUE(store_message_body(*db, id, body));
    EXPECT_EQ(value<std::int64_t>("SELECT hasAttachments FROM message"), 0);
    EXPECT_EQ(value<std::string>("SELECT attachmentNames FROM message"), "");

    // A message deleted meanwhile.
    EXPECT_TRUE(store_message_body(*db, "acct-1/INBOX#404", body));
    EXPECT_FALSE(*message_by_id(*db, "acct-1/INBOX#404"));
}

// A picture is inline when the HTML holds "cid:" and its content id, ignoring case, anywhere:
// checked here against that very definition for pictures whose ids overlap, nest and repeat.
TEST_F(Bodies, InlinePicturesAreTheOnesTheHtmlRefersTo)
{
    ingest("INBOX", 1, summary("<m@x>", "Hello"));
    const std::string id = "acct-1/INBOX#1";
    // The fixed seed and the plain remainder below give the same texts on every run, so a failing
    // round can be repeated.
    std::mt19937 random(7);
    const auto text_of = [&](std::size_t pieces, std::vector<std::string_view> from) {
        std::string text;
        for (std::size_t i = 0; i < pieces; ++i)
            text += from[random() % from.size()];
        return text;
    };
    int inline_rows = 0;
    int other_rows = 0;
    for (int round = 0; round < 41; ++round) {
        mime::MessageBody body;
        // The pieces are parts of "cid:" and of the ids, so references start inside one another.
        // The ending is the accented id in mixed case, which matches only if letters beyond ASCII
        // are lowered too.
        body.htmlText = text_of(150, {"a", "b", "C", "i", "d", ":", "cid:", "CID:a", "ciD:bA"}) +
                        "CID:\xC3\x89t\xC3\xA9";
        body.attachments.push_back(record("accent.png", "image/png", "\xC3\xA9T\xC3\xA9", "P"));
        for (int n = 0; n < 30; ++n)
            body.attachments.push_back(record(
                "p.png", "image/png", text_of(1 + random() % 4, {"a", "B", "c", "id:"}), "P"));
        // Round 0 swaps the random body for a fixed one. Of its pictures just "a" and the long id
        // ending in 2 are inline: "bcid:az" fails at its last letter, and the ids ending in 1 and
        // 3 differ from the HTML only there.
        if (round == 0) {
            // "cid:a" only ends inside a longer id that is not there; ids of 600 KB each are
            // looked for in turns.
            const std::string long_id(600'000, 'L');
            body.htmlText = "<img src=cid:bcid:a><img src=cid:" + long_id + "2>";
            body.attachments = {record("a.png", "image/png", "a", "P"),
                                record("b.png", "image/png", "bcid:az", "P"),
                                record("l1.png", "image/png", long_id + "1", "P"),
                                record("l2.png", "image/png", long_id + "2", "P"),
                                record("l3.png", "image/png", long_id + "3", "P")};
        }
        body.attachments.push_back(record("none.png", "image/png", std::nullopt, "P"));
        // Each round stores over the same message and replaces its rows, so the ids checked below
        // belong to this round.
        ASSERT_TRUE(store_message_body(*db, id, body));
        // The expected answer comes from the plainest search possible, one find per picture, so it
        // shares no shortcut with the code under test.
        const auto html = core::to_lower_unicode(*body.htmlText);
        for (std::size_t n = 0; n < body.attachments.size(); ++n) {
            const auto& cid = body.attachments[n].contentId;
            const bool expected =
                cid && html.find("cid:" + core::to_lower_unicode(*cid)) != std::string::npos;
            auto row = attachment_by_id(*db, id + "@" + std::to_string(n));
            ASSERT_TRUE(row && *row);
            EXPECT_EQ((*row)->isInline, expected) << "round " << round << ", row " << n;
            ++(expected ? inline_rows : other_rows);
        }
        EXPECT_TRUE((*attachment_by_id(*db, id + "@0"))->isInline) << round;
    }
    // Both kinds were met often enough to tell.
    EXPECT_GT(inline_rows, 200);
    // Round 0 has 6 rows and the other 40 have 32 each, 1'286 together. Without these floors, a
    // generator giving nearly all of one kind would prove little.
    EXPECT_GT(other_rows, 200);
}

// A picture whose content id is empty is named by no "cid:" address, so it stays in the list of
// attachments rather than vanishing as an inline picture nothing shows.
TEST_F(Bodies, PictureWithAnEmptyContentIdIsListed)
{
    ingest("INBOX", 1, summary("<m@x>", "Hello"));
    const std::string id = "acct-1/INBOX#1";
    mime::MessageBody body;
    body.htmlText = "<p>Hi</p><img src=\"cid:logo\">";
    // "cid:" followed by an empty id is found in any HTML with a "cid:" address, as here. The id "
    // <> " is just as empty once its brackets and spaces are dropped.
    body.attachments = {record("logo.png", "image/png", "logo", "PNG"),
                        record("hidden.png", "image/png", "", "PNG"),
                        record("bracketed.png", "image/png", " <> ", "PNG")};
    ASSERT_TRUE(store_message_body(*db, id, body));
    EXPECT_TRUE((*attachment_by_id(*db, id + "@0"))->isInline);
    EXPECT_FALSE((*attachment_by_id(*db, id + "@1"))->isInline);
    EXPECT_FALSE((*attachment_by_id(*db, id + "@2"))->isInline);
    EXPECT_EQ(value<std::string>("SELECT attachmentNames FROM message"),
              "hidden.png\nbracketed.png");
}

TEST_F(Bodies, BodiesReadWholeWhateverTheirSizeAndRefusedWhenBroken)
{
    ingest("INBOX", 1, summary("<m@x>", "Hello"));
    const std::string id = "acct-1/INBOX#1";
    // A long run of one-byte letters with a three-byte euro sign near its end: a read that stops
    // early or damages the last characters shows up.
    std::string page_spanning = "<p>" + std::string(300'000, 'x') + "\xe2\x82\xac</p>";
    struct Case {
        const char* what;
        std::optional<std::string> text, html;
    };
    // A missing body and an empty one are different values, and each must come back as it was
    // stored.
    const Case cases[] = {
        {"long HTML, no text", std::nullopt, page_spanning},
        {"both empty", std::string(), std::string()},
        {"text only", std::string("caf\xc3\xa9"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Written with plain SQL, so that the columns hold exactly these values whatever
        // store_message_body would make of them.
        sql("UPDATE message SET bodyText = ?, bodyHTML = ?, isBodyLoaded = 1 WHERE id = ?", c.text,
            c.html, id);
        auto message = message_by_id(*db, id);
        ASSERT_TRUE(message && *message) << (message ? "" : message.error().sentence());
        EXPECT_EQ((*message)->bodyText, c.text);
        EXPECT_EQ((*message)->bodyHTML, c.html);
        EXPECT_EQ((*message)->subject, "Hello");
    }
    // Bytes that are not text, stored as text or as a blob, fail the read with a sentence.
    for (const char* broken : {"CAST(x'3cff3e' AS TEXT)", "x'3c703e'"}) {
        SCOPED_TRACE(broken);
        // The expression is joined into the statement because a bound value would be stored as the
        // text of the expression.
        sql(std::string("UPDATE message SET bodyHTML = ") + broken + " WHERE id = ?", id);
        auto message = message_by_id(*db, id);
        ASSERT_FALSE(message);
        EXPECT_FALSE(message.error().sentence().empty());
    }
}

TEST_F(Bodies, ListsAcrossThreadsAndMissingBodies)
{
    add_account("acct-2", "x@example.com");
    ingest("INBOX", 1, summary("<a@x>", "a", 1'000));
    ingest("Archive", 2, summary("<b@x>", "b", 3'000));
    ingest("Sent", 3, summary("<c@x>", "c", 2'000));
    ingest("INBOX", 4, summary("<d@x>", "d", 4'000), "acct-2");
    mime::MessageBody body;
    body.plainText = "x";
    ASSERT_TRUE(store_message_body(*db, "acct-1/INBOX#1", body));

    const FolderRole roles[] = {FolderRole::inbox, FolderRole::archive, FolderRole::sent};
    auto missing = db->read_transaction([&](platform::Connection& c) {
        return select_messages_missing_bodies(c, "acct-1", roles, 0, 10);
    });
    ASSERT_TRUE(missing);
    // Message a has its body and d belongs to the other account. That leaves b and c, with the
    // later date, 3'000, first.
    ASSERT_EQ(missing->size(), 2u);
    EXPECT_EQ((*missing)[0].id, "acct-1/Archive#2");
    EXPECT_EQ((*missing)[1].id, "acct-1/Sent#3");

    std::vector<std::string> threads = {"acct-2:<d@x>", "acct-1:<a@x>", "acct-1:<b@x>",
                                        "acct-1:<c@x>"};
    // 600 unknown ids bring the list to 604; they must add nothing to the answers and cause no
    // failure, however long the list.
    for (int i = 0; i < 600; ++i)
        threads.push_back("none" + std::to_string(i));
    // Three of the threads belong to acct-1, yet it is named once, and it comes first although the
    // list began with acct-2.
    EXPECT_EQ(*accounts_of_threads(*db, threads), (std::vector<std::string>{"acct-1", "acct-2"}));
    EXPECT_EQ(*unloaded_messages_in_threads(*db, threads),
              (std::vector<std::string>{"acct-2/INBOX#4", "acct-1/Archive#2", "acct-1/Sent#3"}));
    EXPECT_TRUE(unloaded_messages_in_threads(*db, {})->empty());
}

using SavedCopies = wh::test::TempFolder;

TEST_F(SavedCopies, OnlyFoldersInsideTheAttachmentsFolderGo)
{
    auto store = MailStore::open(root / "data");
    ASSERT_TRUE(store) << store.error().sentence();
    const auto attachments = root / "data" / "Attachments";
    std::filesystem::create_directories(attachments / "copy-1");
    std::filesystem::create_directories(root / "mine");
    for (const auto& file :
         {attachments / "copy-1" / "a.pdf", attachments / "direct.pdf", root / "mine" / "b.pdf"})
        std::ofstream(file) << "x";
    // A copy is removed together with its folder, so copy-1 goes. For direct.pdf that folder would
    // be Attachments itself, with everything in it, so it stays. The third path lies outside, and
    // the fourth does not exist and must not stop the call.
    const std::vector<std::string> paths = {
        (attachments / "copy-1" / "a.pdf").string(), (attachments / "direct.pdf").string(),
        (root / "mine" / "b.pdf").string(), (attachments / "gone" / "c.pdf").string()};
    remove_saved_attachment_files(**store, paths);
    EXPECT_FALSE(std::filesystem::exists(attachments / "copy-1"));
    EXPECT_TRUE(std::filesystem::exists(attachments / "direct.pdf"));
    EXPECT_TRUE(std::filesystem::exists(root / "mine" / "b.pdf"));
}

// The program's own copy of an attachment keeps a name that fits a file system and stays
// readable text when its path is recorded, whatever the mail called it.
TEST(AttachmentCopyPath, NamesStayInsideTheirFolderAsWholeCharacters)
{
    const std::filesystem::path directory = "/data/attachments";
    std::string japanese; // 100 characters of three bytes each
    for (int i = 0; i < 100; ++i)
        japanese += "\xE8\xB3\x87";
    // Slashes become "_" and leading dots go; a name of nothing but dots becomes "Attachment".
    // Names are cut to at most 200 bytes at a character boundary: 66 three-byte characters make
    // 198, as a 67th would reach 201, and one two-byte letter with 198 single ones makes exactly
    // 200.
    const struct {
        std::string id, name, file;
    } cases[] = {
        {"a/INBOX#1@0", "report.pdf", "report.pdf"},
        {"../x", "../../etc/passwd", "_.._etc_passwd"},
        {"a", "...", "Attachment"},
        {"a", japanese + ".txt", japanese.substr(0, 198)},
        {"a", "\xC3\xA9" + std::string(199, 'e') + "\xC3\xA9", "\xC3\xA9" + std::string(198, 'e')},
    };
    for (const auto& c : cases) {
        const auto path = attachment_copy_path(directory, c.id, c.name);
        // Exactly one folder lies between the directory and the file, even for the id "../x",
        // which must not lead upwards.
        EXPECT_EQ(path.parent_path().parent_path(), directory) << c.name;
        EXPECT_EQ(path.filename().string(), c.file) << c.name;
        EXPECT_TRUE(core::unicode::is_valid_utf8(path.string())) << c.name;
    }
}
