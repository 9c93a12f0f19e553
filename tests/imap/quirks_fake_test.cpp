// What widely used servers send that Dovecot does not: Gmail's labels and extensions,
// Exchange's sparse answers, Yahoo's literals and raw bytes, Cyrus's and Courier's news in the
// middle of a command. Each answer below is shaped after what those servers are documented to
// send.

#include "fake_session.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace wh;
using namespace wh::imap;
using test::Fake;
using test::full_items;
using test::inbox_open;
using test::Script;
using test::signed_in;
using test::then;

namespace {

// The sender is fixed and the subject varies, so a test can tell by the subject which header block
// a message was given. The empty line at the end closes the block; without it the header would run
// into whatever the answer sends next.
std::string header_of(std::string_view subject)
{
    return fmt::format("From: a@example.com\r\nSubject: {}\r\n\r\n", subject);
}

// literal("abc") gives "{3}\r\nabc". The count is of bytes, not characters, so it stays right when
// the text holds line breaks or 8-bit bytes. Nothing is added after the bytes: the caller writes
// the rest of the answer and its line end, which is why steps built with this use the raw "R:"
// form with their own "\r\n".
std::string literal(std::string_view bytes)
{
    return fmt::format("{{{}}}\r\n{}", bytes.size(), bytes);
}

// Keeps the order and any duplicate, so comparing the result with a plain list checks both the
// sequence the session returned and that no message came twice.
std::vector<std::uint32_t> uids_of(const std::vector<MessageSummary>& summaries)
{
    std::vector<std::uint32_t> uids;
    for (const auto& summary : summaries) {
        uids.push_back(summary.uid);
    }
    return uids;
}

} // namespace

// Each case signs in, answers LIST with one server's lines and compares the whole folder list, so
// a folder too many fails as surely as a wrong role. Roles come from the attributes when the
// server sends them and otherwise from the folder's name.
TEST(ServerQuirks, FolderListsOfCommonServersGiveTheirRoles)
{
    struct Case {
        // Printed when a case fails, so it says both which server is meant and what is odd about
        // its answer.
        const char* server;
        // Announced during the sign-in. The loop below also searches it for SPECIAL-USE to decide
        // whether the script expects a second LIST.
        std::string capabilities;
        std::vector<std::string> plain;       // answer to LIST "" *
        std::vector<std::string> special_use; // answer to LIST (SPECIAL-USE), when offered
        // Folders marked \Noselect are absent here although the server lists them: "[Gmail]" and
        // "Public Folders" appear in the answers and not in the result. The entries stand in byte
        // order of their names, so "Work & Play" comes before "[Gmail]/Bin", and "INBOX.Trash"
        // before "INBOX.spam".
        FolderList expected;
    };
    // Some outcomes worth knowing before changing the role rules: \All gives archive, while
    // \Important and \Flagged give other. "Deleted Items" is trash by its name alone, but its
    // child "Deleted Items/Old" is other, so a role isn't inherited. "Inbox" keeps the server's
    // spelling and is still the inbox. "Bulk Mail" is junk through its attribute. The byte \xe9
    // isn't valid UTF-8 by itself, yet the name comes back unchanged.
    const std::vector<Case> cases = {
        {"Gmail: labels under a parent that can't be opened, special use only on request",
         "IMAP4rev1 X-GM-EXT-1 SPECIAL-USE IDLE UIDPLUS MOVE",
         {"S:* LIST (\\HasNoChildren) \"/\" \"INBOX\"",
          "S:* LIST (\\HasChildren \\Noselect) \"/\" \"[Gmail]\"",
          "S:* LIST (\\HasNoChildren) \"/\" \"[Gmail]/All Mail\"",
          "S:* LIST (\\HasNoChildren) \"/\" \"[Gmail]/Important\"",
          "S:* LIST (\\HasNoChildren) \"/\" \"[Gmail]/Sent Mail\"",
          "S:* LIST (\\HasNoChildren) \"/\" \"[Gmail]/Spam\"",
          "S:* LIST (\\HasNoChildren) \"/\" \"[Gmail]/Starred\"",
          "S:* LIST (\\HasNoChildren) \"/\" \"[Gmail]/Bin\"",
          "S:* LIST (\\HasNoChildren) \"/\" \"Work & Play\""},
         {"S:* LIST (\\All \\HasNoChildren) \"/\" \"[Gmail]/All Mail\"",
          "S:* LIST (\\HasNoChildren \\Important) \"/\" \"[Gmail]/Important\"",
          "S:* LIST (\\HasNoChildren \\Sent) \"/\" \"[Gmail]/Sent Mail\"",
          "S:* LIST (\\HasNoChildren \\Junk) \"/\" \"[Gmail]/Spam\"",
          "S:* LIST (\\Flagged \\HasNoChildren) \"/\" \"[Gmail]/Starred\"",
          "S:* LIST (\\HasNoChildren \\Trash) \"/\" \"[Gmail]/Bin\""},
         {{"INBOX", FolderRole::inbox},
          {"Work & Play", FolderRole::other},
          {"[Gmail]/All Mail", FolderRole::archive},
          {"[Gmail]/Bin", FolderRole::trash},
          {"[Gmail]/Important", FolderRole::other},
          {"[Gmail]/Sent Mail", FolderRole::sent},
          {"[Gmail]/Spam", FolderRole::junk},
          {"[Gmail]/Starred", FolderRole::other}}},
        {"Exchange: the inbox as an atom in its own spelling, marked folders, no special use",
         "IMAP4 IMAP4rev1 AUTH=PLAIN SASL-IR UIDPLUS ID UNSELECT CHILDREN IDLE NAMESPACE",
         {"S:* LIST (\\Marked \\HasNoChildren) \"/\" Inbox",
          "S:* LIST (\\HasChildren) \"/\" \"Deleted Items\"",
          "S:* LIST (\\HasNoChildren) \"/\" \"Deleted Items/Old\"",
          "S:* LIST (\\Marked \\HasNoChildren) \"/\" \"Junk Email\"",
          "S:* LIST (\\HasNoChildren) \"/\" \"Sent Items\"",
          "S:* LIST (\\HasNoChildren \\Drafts) \"/\" Drafts",
          "S:* LIST (\\Noselect \\HasChildren) \"/\" \"Public Folders\""},
         {},
         {{"Deleted Items", FolderRole::trash},
          {"Deleted Items/Old", FolderRole::other},
          {"Drafts", FolderRole::drafts},
          {"Inbox", FolderRole::inbox},
          {"Junk Email", FolderRole::junk},
          {"Sent Items", FolderRole::sent}}},
        {"Yahoo: names as literals, one in raw 8-bit bytes, no delimiter for a flat folder",
         "IMAP4rev1 ID MOVE NAMESPACE XYMHIGHESTMODSEQ UIDPLUS LITERAL+ CHILDREN",
         {"R:* LIST (\\HasNoChildren) \"/\" " + literal("Inbox") + "\r\n",
          "R:* LIST (\\HasNoChildren \\Junk) \"/\" " + literal("Bulk Mail") + "\r\n",
          "S:* LIST (\\HasNoChildren) NIL \"Caf\xe9\"",
          "S:* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent\""},
         {},
         {{"Bulk Mail", FolderRole::junk},
          {"Caf\xe9", FolderRole::other},
          {"Inbox", FolderRole::inbox},
          {"Sent", FolderRole::sent}}},
        {"Courier: everything under INBOX with a dot",
         "IMAP4rev1 UIDPLUS CHILDREN NAMESPACE THREAD=ORDEREDSUBJECT SORT QUOTA IDLE",
         {"S:* LIST (\\Unmarked \\HasChildren) \".\" \"INBOX\"",
          "S:* LIST (\\HasNoChildren) \".\" \"INBOX.Sent\"",
          "S:* LIST (\\HasNoChildren) \".\" \"INBOX.Trash\"",
          "S:* LIST (\\HasNoChildren) \".\" \"INBOX.spam\""},
         {},
         {{"INBOX", FolderRole::inbox},
          {"INBOX.Sent", FolderRole::sent},
          {"INBOX.Trash", FolderRole::trash},
          {"INBOX.spam", FolderRole::junk}}},
    };
    for (const auto& c : cases) {
        // The sign-in uses the tags A1 to A3 (LOGIN, CAPABILITY, NOOP), so the first command of
        // the operation is A4. A command added to the sign-in would shift each tag written in
        // these scripts.
        Script script = then(signed_in(c.capabilities), {"C:A4 LIST \"\" *"});
        script.insert(script.end(), c.plain.begin(), c.plain.end());
        script.push_back("S:A4 OK LIST completed");
        // The second LIST is scripted just for a server that offers the extension. For the others
        // the script goes straight to HOLD, so a client that asked anyway would send a line that
        // has no step.
        if (c.capabilities.find("SPECIAL-USE") != std::string::npos) {
            script.push_back("C:A5 LIST (SPECIAL-USE) \"\" \"*\"");
            script.insert(script.end(), c.special_use.begin(), c.special_use.end());
            script.push_back("S:A5 OK Success");
        }
        // Keeps the connection open after the last answer. With CLOSE here the final OK would
        // arrive together with the end of the stream, which the session treats as a lost
        // connection.
        script.push_back("HOLD");
        Fake fake({script});
        auto listed = fake.run(fake.session->list_server_folders());
        // The list is dereferenced below, so a failed operation has to end the test here; the
        // later cases then don't run.
        ASSERT_TRUE(listed) << c.server << ": " << fmt_imap_error(listed.error());
        EXPECT_EQ(*listed, c.expected) << c.server;
        EXPECT_TRUE(fake.server.mismatches().empty()) << c.server;
    }
}

// One UID FETCH is answered with three messages and several unrelated lines in between. The result
// has to hold exactly the three messages, matched by UID, whatever the order of the items inside
// each answer.
TEST(ServerQuirks, OddFetchAnswersStillGiveEachMessageOnce)
{
    const auto h1 = header_of("one");
    const auto h2 = header_of("two");
    const auto h3 = header_of("three");
    // Gmail's own items around the asked ones, the UID last; Exchange's structure with NIL where
    // strings belong, and an answer that leaves out the size and the date; messages out of UID
    // order; a Cyrus server's expunge, flag list and flag news without a UID in between.
    const std::string gmail =
        "R:* 1 FETCH (X-GM-THRID 1700000000000000001 X-GM-MSGID 1700000000000000002 "
        "X-GM-LABELS (\\Inbox \\Important \"Work & Play\") FLAGS (\\Seen) "
        "INTERNALDATE \"01-Mar-2024 10:00:00 +0000\" RFC822.SIZE 120 "
        "BODYSTRUCTURE (\"text\" \"plain\" (\"charset\" \"UTF-8\") NIL NIL \"7bit\" 4 1 NIL NIL "
        "NIL NIL) BODY[HEADER] " +
        literal(h1) + " UID 30)\r\n";
    // The second part, a PDF with the disposition "attachment", is what makes hasAttachments true
    // for this message. The NILs stand where a parser might expect a string or a parameter list.
    const std::string exchange =
        "R:* 3 FETCH (UID 12 FLAGS () BODYSTRUCTURE ((\"text\" \"plain\" NIL NIL NIL \"7bit\" 4 "
        "1 NIL NIL NIL NIL)(\"application\" \"pdf\" (\"name\" \"report.pdf\") NIL NIL \"base64\" "
        "100 NIL (\"attachment\" (\"filename\" \"report.pdf\")) NIL NIL) \"mixed\" (\"boundary\" "
        "\"b1\") NIL NIL NIL) BODY[HEADER] " +
        literal(h3) + ")\r\n";
    // Gives neither structure, size nor date: the UID, flags and header are enough for a summary.
    const std::string plain_two =
        "R:* 2 FETCH (UID 20 FLAGS () BODY[HEADER] " + literal(h2) + ")\r\n";
    // The "1 FETCH" with flags and no UID must not become a fourth summary, and the EXPUNGE, FLAGS
    // and EXISTS lines must not end the answer early. Sequence numbers can't identify messages
    // here, as they come in the order 1, 3, 2 with an expunge between them; the UIDs 30, 12 and 20
    // do.
    Fake fake({then(inbox_open(), {"C:A5 UID FETCH 10:* " + full_items, gmail, "S:* 2 EXPUNGE",
                                   "S:* FLAGS (\\Seen \\Answered $Label1)",
                                   "S:* 1 FETCH (FLAGS (\\Seen \\Flagged))", exchange, plain_two,
                                   "S:* 4 EXISTS", "S:A5 OK FETCH completed.", "HOLD"})});
    ASSERT_TRUE(fake.run(fake.session->open_folder("INBOX")));
    auto summaries = fake.run(fake.session->fetch_summaries_from(10));
    ASSERT_TRUE(summaries) << fmt_imap_error(summaries.error());
    // The summaries keep the order in which the server sent them and aren't sorted by UID. This
    // check also guards the indexing below, which needs three entries.
    ASSERT_EQ(uids_of(*summaries), (std::vector<std::uint32_t>{30, 12, 20}));
    EXPECT_EQ((*summaries)[0].subject, "one");
    // Both the message's own answer and the later flags-only line carry \Seen, so this holds
    // whichever of them was used.
    EXPECT_TRUE((*summaries)[0].isSeen);
    EXPECT_EQ((*summaries)[1].subject, "three");
    EXPECT_TRUE((*summaries)[1].hasAttachments);
    EXPECT_EQ((*summaries)[2].subject, "two");
    EXPECT_TRUE(fake.server.mismatches().empty());
}

// A server that fails inside ("* BYE System error") in the middle of an answer: the messages
// it gave before are not taken as the whole answer; the operation is asked again on a new
// connection, and each message comes once.
TEST(ServerQuirks, AByeInTheMiddleOfAnAnswerAsksAgainOnANewConnection)
{
    const auto h1 = header_of("one");
    const auto h2 = header_of("two");
    const std::string one = "R:* 1 FETCH (UID 10 FLAGS () BODY[HEADER] " + literal(h1) + ")\r\n";
    const std::string two = "R:* 2 FETCH (UID 11 FLAGS () BODY[HEADER] " + literal(h2) + ")\r\n";
    // Tags start again at A1 on the new connection, so the repeated fetch is A5 in both scripts.
    // The second script begins with inbox_open() because the folder has to be selected again
    // before a UID FETCH means anything. Message 10 is sent on both connections: had the first,
    // partial answer been kept, the result would be 10, 10, 11.
    Fake fake({then(inbox_open(),
                    {"C:A5 UID FETCH 10:* " + full_items, one, "S:* BYE System error", "CLOSE"}),
               then(inbox_open(),
                    {"C:A5 UID FETCH 10:* " + full_items, one, two, "S:A5 OK Success", "HOLD"})});
    // Opening the folder first means that the fetch starts on a connection that already exists,
    // which is the condition for asking again after a loss.
    ASSERT_TRUE(fake.run(fake.session->open_folder("INBOX")));
    auto summaries = fake.run(fake.session->fetch_summaries_from(10));
    ASSERT_TRUE(summaries) << fmt_imap_error(summaries.error());
    EXPECT_EQ(uids_of(*summaries), (std::vector<std::uint32_t>{10, 11}));
    EXPECT_EQ(fake.server.accepted(), 2);
    EXPECT_TRUE(fake.server.mismatches().empty());
}

// Exchange refuses a set ending in "*" in a folder that holds no message: older mail in a
// folder emptied elsewhere is asked for without an error, and there is none. A refusal of
// another kind, in a folder that still holds messages, stays a failure.
TEST(ServerQuirks, OlderMailOfAFolderThatRefusesStarSetsWhenEmpty)
{
    const std::string invalid = "S:A6 NO The specified message set is invalid.";
    // The session first asks for the 2000 UIDs from the mark upwards (600 to 2599) and gets
    // nothing. It then asks for the last message with the highest 32-bit UID and "*", a set that
    // matches the last message whatever its UID. When that is refused, UID SEARCH ALL settles
    // whether the folder is empty; here it lists nothing.
    Fake empty(
        {then(inbox_open(), {"C:A5 UID FETCH 600:2599 (UID)", "S:A5 OK FETCH completed.",
                             "C:A6 UID FETCH 4294967295:* (UID)", invalid, "C:A7 UID SEARCH ALL",
                             "S:* SEARCH", "S:A7 OK SEARCH completed.", "HOLD"})});
    ASSERT_TRUE(empty.run(empty.session->open_folder("INBOX")));
    auto none = empty.run(empty.session->fetch_newest_summaries(600, 10));
    ASSERT_TRUE(none) << fmt_imap_error(none.error());
    // An empty folder is a success with no summaries, not an error.
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(empty.server.mismatches().empty());

    // Messages 3 and 5 remain, both below the mark: the newest below it are fetched.
    const auto h = header_of("old");
    // A "C:" step may give just the beginning of the client's line, as A6 does here. The search
    // finds two messages, fewer than the ten wanted, so the fetch by sequence number covers 1:2.
    // The search answers "5 3" out of order, which must not matter.
    Fake holding({then(inbox_open(),
                       {"C:A5 UID FETCH 600:2599 (UID)", "S:A5 OK", "C:A6 UID FETCH 4294967295:*",
                        "S:A6 NO [THROTTLED] Try later", "C:A7 UID SEARCH ALL", "S:* SEARCH 5 3",
                        "S:A7 OK", "C:A8 FETCH 1:2 " + full_items,
                        "R:* 1 FETCH (UID 3 FLAGS () BODY[HEADER] " + literal(h) + ")\r\n",
                        "R:* 2 FETCH (UID 5 FLAGS () BODY[HEADER] " + literal(h) + ")\r\n",
                        "S:A8 OK", "HOLD"})});
    ASSERT_TRUE(holding.run(holding.session->open_folder("INBOX")));
    auto older = holding.run(holding.session->fetch_newest_summaries(600, 10));
    ASSERT_TRUE(older) << fmt_imap_error(older.error());
    EXPECT_EQ(uids_of(*older), (std::vector<std::uint32_t>{3, 5}));
    EXPECT_TRUE(holding.server.mismatches().empty());

    // The search is refused too, so nothing shows that the folder is empty. The operation has to
    // report the refusal rather than return an empty list, which would look like a folder with no
    // older mail.
    Fake refusing(
        {then(inbox_open(), {"C:A5 UID FETCH 600:2599 (UID)", "S:A5 OK",
                             "C:A6 UID FETCH 4294967295:*", "S:A6 NO [THROTTLED] later",
                             "C:A7 UID SEARCH ALL", "S:A7 NO [THROTTLED] later", "HOLD"})});
    ASSERT_TRUE(refusing.run(refusing.session->open_folder("INBOX")));
    auto refused = refusing.run(refusing.session->fetch_newest_summaries(600, 10));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused_by_server(refused.error())) << fmt_imap_error(refused.error());
}
