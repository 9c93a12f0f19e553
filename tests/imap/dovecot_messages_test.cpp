// Message operations against the real Dovecot test server.

#include "dovecot_harness.hpp"

#include <algorithm>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace wh;
using namespace wh::imap;
using test::count_of;
using test::Dovecot;

// Builds a mailbox whose UIDs run from 1 to 1000 and then from 5000 to 5002, so that sequence
// numbers and UIDs drift apart, and reads it through four different kinds of summary fetch.
TEST(DovecotMessages, NewestSummariesAndBackfillAcrossAUidGap)
{
    Dovecot dovecot;
    auto folder = dovecot.mailbox("Fill");
    auto session = dovecot.open();
    for (int i = 1; i <= 1000; ++i) {
        // The new mailbox numbers from 1, so UID and message number agree up to 1000. Even
        // messages are appended as seen, which the isSeen check on message 504 relies on.
        auto uid = dovecot.run(
            session->append_message(test::simple_message(i), folder, i % 2 == 0, false));
        ASSERT_TRUE(uid) << fmt_imap_error(uid.error());
        ASSERT_EQ(*uid, static_cast<std::uint32_t>(i));
    }
    // Lifts the next UID to 5000. The three messages saved afterwards get UIDs 5000, 5001 and
    // 5002, while their sequence numbers carry on with 1001.
    dovecot.doveadm({"mailbox", "update", "--min-next-uid", "5000", "-u", dovecot.user, folder});
    for (int i = 1001; i <= 1003; ++i) {
        dovecot.save(folder, test::simple_message(i));
    }

    auto status = dovecot.run(session->open_folder(folder));
    ASSERT_TRUE(status);
    ASSERT_EQ(status->exists, 1003u);
    // The first argument is a count, not a start: the newest 500 of 1003 messages begin at 1003 -
    // 500 + 1 = 504 and end with message 1003, whose UID is 5002.
    auto newest = dovecot.run(session->fetch_summaries_in_range(500, status->exists));
    ASSERT_TRUE(newest) << fmt_imap_error(newest.error());
    ASSERT_EQ(newest->size(), 500u);
    EXPECT_EQ(newest->front().uid, 504u);
    EXPECT_EQ(newest->front().subject, "message 504");
    EXPECT_TRUE(newest->front().isSeen);
    EXPECT_EQ(newest->front().from.address, "s504@wrenhollow.test");
    EXPECT_GT(newest->front().size.value_or(0), 0u);
    EXPECT_EQ(newest->back().uid, 5002u);
    EXPECT_EQ(newest->back().subject, "message 1003");

    // Back-fill below the gap: the sequence search walks windows up to UID 5000.
    auto older = dovecot.run(session->fetch_newest_summaries(5000, 10));
    ASSERT_TRUE(older) << fmt_imap_error(older.error());
    ASSERT_EQ(older->size(), 10u);
    // The mark itself is left out: UID 5000 exists but isn't returned. The ten messages below it
    // are 991 to 1000, listed in ascending order although the newest were asked for.
    EXPECT_EQ(older->front().uid, 991u);
    EXPECT_EQ(older->back().uid, 1000u);

    // Here the given UID is included, so 5001 and 5002 come back.
    auto fresh = dovecot.run(session->fetch_summaries_from(5001));
    ASSERT_TRUE(fresh);
    ASSERT_EQ(fresh->size(), 2u);
    EXPECT_EQ(fresh->front().uid, 5001u);

    // The repeated 7 yields one summary and 4000, inside the gap, yields none, which leaves 7 and
    // 5002.
    auto chosen = dovecot.run(session->fetch_summaries_for_uids({7, 5002, 7, 4000}));
    ASSERT_TRUE(chosen);
    ASSERT_EQ(chosen->size(), 2u);
    EXPECT_EQ(chosen->front().subject, "message 7");
}

// Saves one nested message with two text versions and two attachments, then checks the attachment
// names, how little is fetched for the body, the bytes of a single part and the errors for a
// missing part and a missing message.
TEST(DovecotMessages, BodiesFetchOnlyTheTextAndPartsComeBackWhole)
{
    Dovecot dovecot;
    auto folder = dovecot.mailbox("Bodies");
    std::string payload;
    for (int i = 0; i < 3000; ++i) {
        // 7 and 256 share no factor, so the first 256 steps already produce each byte value once,
        // zero bytes and line breaks included. A fetch that treated the part as text would change
        // it.
        payload.push_back(static_cast<char>((i * 7) % 256));
    }
    // GLib allocates the result, so it is copied into a string before g_free releases it.
    gchar* encoded =
        g_base64_encode(reinterpret_cast<const guchar*>(payload.data()), payload.size());
    std::string base64 = encoded;
    g_free(encoded);
    std::string wrapped;
    // MIME limits encoded lines to 76 characters. The 3000 bytes become 4000 characters: 52 full
    // lines and a last one of 48.
    for (std::size_t at = 0; at < base64.size(); at += 76) {
        wrapped += base64.substr(at, 76) + "\r\n";
    }
    // IMAP numbers the parts by position: 1 is the inner container with the texts 1.1 and 1.2, 2
    // is the binary attachment, 3 the small text attachment. The later fetch of "2" depends on
    // this order.
    dovecot.save(
        folder, "From: a@wrenhollow.test\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
                "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
                "--outer\r\nContent-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
                "--inner\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nplain words\r\n"
                "--inner\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>html words</p>\r\n"
                "--inner--\r\n"
                "--outer\r\nContent-Type: application/octet-stream\r\n"
                "Content-Transfer-Encoding: base64\r\n"
                "Content-Disposition: attachment; filename*=utf-8''%E2%82%AC%20rates.bin\r\n\r\n" +
                    wrapped +
                    "--outer\r\nContent-Type: text/plain; name=\"=?UTF-8?B?w6TDtsO8LnR4dA==?=\"\r\n"
                    "Content-Disposition: attachment\r\n\r\nsecond\r\n"
                    "--outer--\r\n");
    auto session = dovecot.open();
    ASSERT_TRUE(dovecot.run(session->open_folder(folder)));
    auto summaries = dovecot.run(session->fetch_summaries_from(1));
    ASSERT_TRUE(summaries);
    ASSERT_EQ(summaries->size(), 1u);
    // The two names are written in different ways, one as a percent-encoded filename* and one as
    // an encoded word in the name parameter of Content-Type. Both must come out as plain UTF-8, in
    // part order.
    EXPECT_EQ(summaries->front().attachmentNames,
              (std::vector<std::string>{"\xE2\x82\xAC rates.bin", "\xC3\xA4\xC3\xB6\xC3\xBC.txt"}));

    // The log keeps growing through the session, so the earlier text is kept and its count
    // subtracted. That leaves the commands fetch_body sent.
    const auto before = session->activity_log_text();
    auto body = dovecot.run(session->fetch_body(1, folder));
    ASSERT_TRUE(body) << fmt_imap_error(body.error());
    EXPECT_NE(body->plainText.value_or("").find("plain words"), std::string::npos);
    EXPECT_NE(body->htmlText.value_or("").find("html words"), std::string::npos);
    // The structure, then one FETCH for the text sections; the attachment stays on the server.
    EXPECT_EQ(count_of(session->activity_log_text(), "UID FETCH") - count_of(before, "UID FETCH"),
              2u);

    // The part travels as base64 and must come back decoded, equal to the payload byte for byte.
    auto part = dovecot.run(session->fetch_body_part(1, folder, "2"));
    ASSERT_TRUE(part) << fmt_imap_error(part.error());
    EXPECT_EQ(*part, payload);
    // The message has no ninth part. That has to be an error with its own sentence, not an empty
    // attachment.
    auto missing = dovecot.run(session->fetch_body_part(1, folder, "9"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "The attachment is no longer on the server.");
    // The mailbox holds one message, so UID 77 finds nothing. The sentence speaks of the message
    // here, not of the attachment.
    auto gone = dovecot.run(session->fetch_body(77, folder));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text, "The message is no longer on the server.");
}

// Names split into numbered pieces, written in any order, come back whole through the server's
// body structure and through the parts of the fetched message.
TEST(DovecotMessages, NamesSplitIntoPiecesComeBackWhole)
{
    Dovecot dovecot;
    auto folder = dovecot.mailbox("Pieces");
    // In the first name, piece 1 stands before piece 0, and the three bytes of one character are
    // divided between them: E2 82 ends piece 0 and AC opens piece 1. The pieces must be put in
    // order and joined before the charset is applied. The second name uses plain pieces, "a" and
    // "b.pdf", giving "ab.pdf".
    dovecot.save(folder,
                 "From: a@wrenhollow.test\r\nSubject: pieces\r\nMIME-Version: 1.0\r\n"
                 "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                 "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nwords\r\n"
                 "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment;\r\n"
                 " filename*1*=%AC%20rates.pdf; filename*0*=utf-8''%E2%82\r\n\r\nx\r\n"
                 "--b\r\nContent-Type: application/pdf; name*1=\"b.pdf\"; name*0=\"a\"\r\n"
                 "Content-Disposition: attachment\r\n\r\ny\r\n"
                 "--b--\r\n");
    auto session = dovecot.open();
    ASSERT_TRUE(dovecot.run(session->open_folder(folder)));
    auto summaries = dovecot.run(session->fetch_summaries_from(1));
    ASSERT_TRUE(summaries);
    ASSERT_EQ(summaries->size(), 1u);
    const std::vector<std::string> names = {"\xE2\x82\xAC rates.pdf", "ab.pdf"};
    EXPECT_EQ(summaries->front().attachmentNames, names);
    auto body = dovecot.run(session->fetch_body(1, folder));
    ASSERT_TRUE(body) << fmt_imap_error(body.error());
    std::vector<std::string> stored;
    for (const auto& attachment : body->attachments)
        stored.push_back(attachment.filename);
    // Summaries and bodies must agree on the names and on their order.
    EXPECT_EQ(stored, names);
}

// A container that names no boundary is one text: the server's structure shows an empty
// text part in its place, so its content is read from the whole message.
TEST(DovecotMessages, ContainerWithoutBoundaryShowsItsText)
{
    Dovecot dovecot;
    auto folder = dovecot.mailbox("No boundary");
    // In the first message the outermost container lacks the boundary; in the second it is a
    // container nested inside a well-formed one.
    dovecot.save(folder, "From: a@wrenhollow.test\r\nSubject: whole\r\nMIME-Version: 1.0\r\n"
                         "Content-Type: multipart/mixed\r\n\r\nhello there\r\n");
    dovecot.save(folder, "From: a@wrenhollow.test\r\nSubject: inner\r\nMIME-Version: 1.0\r\n"
                         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
                         "Content-Type: multipart/related\r\n\r\ninner text\r\n--b--\r\n");
    auto session = dovecot.open();
    ASSERT_TRUE(dovecot.run(session->open_folder(folder)));
    // The first text keeps its final line break, turned from CRLF into a single newline. In the
    // second, the line break before "--b--" belongs to the boundary by the MIME rules, so the text
    // ends without one.
    const std::pair<std::uint32_t, std::string> expected[] = {{1, "hello there\n"},
                                                              {2, "inner text"}};
    for (const auto& [uid, text] : expected) {
        auto body = dovecot.run(session->fetch_body(uid, folder));
        ASSERT_TRUE(body) << fmt_imap_error(body.error());
        EXPECT_EQ(body->plainText, text) << uid;
        EXPECT_TRUE(body->attachments.empty()) << uid;
    }
}

// One long run in which later steps build on earlier ones: flags, searches, Message-ID lookups,
// then moves and removals that leave a single message, and last the folder commands. Moving a step
// changes which UIDs the following ones find.
TEST(DovecotMessages, FlagsSearchAndChanges)
{
    Dovecot dovecot;
    auto folder = dovecot.mailbox("Changes");
    auto target = dovecot.mailbox("Target");
    for (int i = 1; i <= 4; ++i) {
        dovecot.save(folder, test::simple_message(i));
    }
    // Becomes UID 5. It contains neither "body" nor "message" and has no Message-ID, which keeps
    // it out of the word searches and lookups below.
    dovecot.save(folder,
                 "From: ivan@wrenhollow.test\r\nSubject: privet\r\nContent-Type: text/plain; "
                 "charset=utf-8\r\n\r\n\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 "
                 "\xD0\xBC\xD0\xB8\xD1\x80\r\n");
    test::doveadm(
        {"flags", "add", "-u", dovecot.user, "\\Seen \\Flagged", "mailbox", folder, "uid", "2"});
    // Leaves a hole in the numbering: from here on the mailbox holds UIDs 1, 2, 4 and 5.
    dovecot.doveadm({"expunge", "-u", dovecot.user, "mailbox", folder, "uid", "3"});

    auto session = dovecot.open();
    ASSERT_TRUE(dovecot.run(session->open_folder(folder)));
    auto flags = dovecot.run(session->fetch_flags_in_range(1, 5));
    ASSERT_TRUE(flags) << fmt_imap_error(flags.error());
    EXPECT_EQ(flags->size(), 4u);
    EXPECT_FALSE(flags->contains(3)); // expunged
    // Seen and flagged as doveadm set them. The map is keyed by UID, so the hole at 3 doesn't
    // shift this entry.
    EXPECT_EQ(flags->at(2), (ServerFlags{true, true, false}));

    auto search = [&](std::string text) {
        auto found =
            dovecot.run(session->search_folder(core::parse_search_query(text), folder, 10));
        // ASSERT macros can't be used in a function that returns a value, so a failed search is
        // recorded here and the caller gets an empty list.
        EXPECT_TRUE(found) << text;
        return found.value_or(std::vector<std::uint32_t>{});
    };
    // Results come newest first. UID 3 is expunged and UID 5 lacks the word.
    EXPECT_EQ(search("body"), (std::vector<std::uint32_t>{4, 2, 1}));
    EXPECT_EQ(search("from:s4@wrenhollow.test"), (std::vector<std::uint32_t>{4}));
    // UID 2 was marked seen above, so it is the one missing here.
    EXPECT_EQ(search("is:unread"), (std::vector<std::uint32_t>{5, 4, 1}));
    // The date lets all four messages through; the word then drops UID 5.
    EXPECT_EQ(search("after:2000-01-01 message"), (std::vector<std::uint32_t>{4, 2, 1}));
    // These bytes are the second word in the body of UID 5, so the search text must reach the
    // server as UTF-8.
    EXPECT_EQ(search("\xD0\xBC\xD0\xB8\xD1\x80"), (std::vector<std::uint32_t>{5}));
    // Ages reaching back before the year 1000, or before the year 1, still make a search the
    // server takes.
    EXPECT_EQ(search("newer_than:1500y message"), (std::vector<std::uint32_t>{4, 2, 1}));
    EXPECT_EQ(search("newer_than:10000y message"), (std::vector<std::uint32_t>{4, 2, 1}));
    // No message is that old. The empty list must come from a search that succeeded, which the
    // check inside the lambda makes sure of.
    EXPECT_EQ(search("older_than:10000y message"), (std::vector<std::uint32_t>{}));

    ASSERT_TRUE(dovecot.run(session->store_flag(true, std::nullopt, {1, 4}, folder)));
    auto after_store = dovecot.run(session->fetch_flags_for_uids({1, 3, 4}));
    ASSERT_TRUE(after_store);
    // UID 3 was asked for too but no longer exists, so it is left out of the map without failing
    // the call.
    EXPECT_EQ(after_store->size(), 2u);
    EXPECT_TRUE(after_store->at(1).seen);

    auto found = dovecot.run(session->find_uids_by_message_id(
        {"<m4." + std::to_string(::getpid()) + "@wrenhollow.test>",
         "<m4." + std::to_string(::getpid()) + "@wrenhollow.test>"},
        folder));
    ASSERT_TRUE(found);
    // The same Message-ID given twice still yields its UID once.
    EXPECT_EQ(*found, (std::vector<std::uint32_t>{4}));
    // Many Message-IDs at once, repeated ones, unknown ones, one that needs quoting and one
    // outside ASCII among them, take a few searches and give the same answer.
    std::vector<std::string> many = {"<odd \"quoted\\ id\r\n@wrenhollow.test>",
                                     "<\xC3\xA9t\xC3\xA9@wrenhollow.test>"};
    // i % 40 runs through m0 to m39 almost three times. With the two unusual ones above, that
    // makes 121 entries, 42 of them distinct. Of the numbered ones just m1, m2 and m4 are in the
    // folder, as m3 was expunged.
    for (int i = 0; i < 119; ++i) {
        many.push_back("<m" + std::to_string(i % 40) + "." + std::to_string(::getpid()) +
                       "@wrenhollow.test>");
    }
    // A second session starts its own log, so the searches made earlier don't enter the count.
    auto counted = dovecot.open();
    ASSERT_TRUE(dovecot.run(counted->open_folder(folder)));
    auto found_many = dovecot.run(counted->find_uids_by_message_id(many, folder));
    ASSERT_TRUE(found_many) << fmt_imap_error(found_many.error());
    EXPECT_EQ(*found_many, (std::vector<std::uint32_t>{1, 2, 4}));
    EXPECT_EQ(test::count_of(counted->activity_log_text(), "UID SEARCH"), 3u);
    dovecot.run(counted->logout());

    // Thousands of scattered UIDs besides the messages, more than the server reads in one
    // command.
    std::vector<std::uint32_t> to_move = {1, 2};
    std::vector<std::uint32_t> to_remove = {4};
    // No message has a UID of 6 or more. Odd ones go to the move list and even ones to the removal
    // list, so neighbours can't be merged into ranges. UID 5 is in neither list and must survive
    // both calls.
    for (std::uint32_t uid = 6; uid < 24'000; ++uid) {
        (uid % 2 ? to_move : to_remove).push_back(uid);
    }
    auto moved = dovecot.run(session->move_messages(to_move, folder, target));
    ASSERT_TRUE(moved) << fmt_imap_error(moved.error());
    // The thousands of unknown UIDs add no entries. The target was empty, so its numbering starts
    // at 1.
    EXPECT_EQ(*moved, (std::map<std::uint32_t, std::uint32_t>{{1, 1}, {2, 2}}));
    auto removed = dovecot.run(session->remove_messages(to_remove, folder));
    ASSERT_TRUE(removed) << fmt_imap_error(removed.error());
    ASSERT_TRUE(dovecot.run(session->open_folder(folder)));
    auto left = dovecot.run(session->fetch_flags_in_range(1, 10));
    ASSERT_TRUE(left);
    EXPECT_EQ(left->size(), 1u); // only the Cyrillic message stays

    // The process id keeps the names apart from those of other runs. These folders aren't entered
    // in dovecot.created, so the test deletes the renamed one itself.
    const auto created = "Made " + std::to_string(::getpid());
    const auto renamed = "Renamed " + std::to_string(::getpid());
    ASSERT_TRUE(dovecot.run(session->create_folder(created)));
    EXPECT_FALSE(dovecot.run(session->create_folder(created))); // exists already
    ASSERT_TRUE(dovecot.run(session->rename_folder(created, renamed)));
    ASSERT_TRUE(dovecot.run(session->delete_server_folder(renamed)));
    // A line break would end the IMAP command in the middle of the name, so the name is turned
    // down with a sentence of its own.
    auto bad = dovecot.run(session->create_folder("a\r\nb"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "That name can't be sent to the mail server.");
    dovecot.run(session->logout());
}

// The back-fill skips a SELECT only while the session can vouch that its folder is still the
// one selected.
TEST(DovecotMessages, AnOpenedFolderStaysOpenUntilAnotherIsSelectedOrTheSessionEnds)
{
    Dovecot dovecot;
    auto first = dovecot.mailbox("First");
    auto second = dovecot.mailbox("Second");
    dovecot.save(first, test::simple_message(1));
    dovecot.save(second, test::simple_message(2));
    auto session = dovecot.open();
    // Opening a session selects no folder yet.
    EXPECT_FALSE(session->has_open(first));

    ASSERT_TRUE(dovecot.run(session->open_folder(first)));
    EXPECT_TRUE(session->has_open(first));
    EXPECT_FALSE(session->has_open(second));
    // Operations on the opened folder keep it selected.
    ASSERT_TRUE(dovecot.run(session->fetch_newest_summaries(5, 10)));
    EXPECT_TRUE(session->has_open(first));

    // A body from another folder selects that one instead.
    ASSERT_TRUE(dovecot.run(session->fetch_body(1, second)));
    EXPECT_FALSE(session->has_open(first));

    // A refused SELECT leaves nothing open.
    ASSERT_TRUE(dovecot.run(session->open_folder(first)));
    // In IMAP a failed SELECT also deselects the folder that was open before, so the session has
    // to forget the first one even though the refused name was another.
    EXPECT_FALSE(dovecot.run(session->open_folder("No such folder")));
    EXPECT_FALSE(session->has_open(first));

    // Selected again so that the logout has an open folder to clear.
    ASSERT_TRUE(dovecot.run(session->open_folder(first)));
    dovecot.run(session->logout());
    EXPECT_FALSE(session->has_open(first));
}

// When every message of the folder lies below the back-fill mark (the newer ones were deleted
// on the server), the newest of them are the older mail still to fetch.
TEST(DovecotMessages, BackFillBelowAMarkAboveEveryMessageFetchesTheNewestOfThem)
{
    Dovecot dovecot;
    auto folder = dovecot.mailbox("Below");
    for (int i = 1; i <= 3; ++i) {
        dovecot.save(folder, test::simple_message(i));
    }
    auto session = dovecot.open();
    ASSERT_TRUE(dovecot.run(session->open_folder(folder)));
    // The mark 100 lies far above the highest UID, 3. The limit of two keeps the newest, so UID 1
    // is dropped and 2 and 3 come back in ascending order.
    auto older = dovecot.run(session->fetch_newest_summaries(100, 2));
    ASSERT_TRUE(older) << fmt_imap_error(older.error());
    std::vector<std::uint32_t> uids;
    for (const auto& summary : *older) {
        uids.push_back(summary.uid);
    }
    EXPECT_EQ(uids, (std::vector<std::uint32_t>{2, 3}));
    dovecot.run(session->logout());
}

TEST(DovecotMessages, AFolderNameOrKeywordOpeningABracketIsRead)
{
    // Dovecot sends such a name, and such a keyword, as an atom without quotes: "a[b" and no
    // closing bracket.
    Dovecot dovecot;
    // Made without mailbox(), which adds a space and a suffix: a name with a space has to be
    // quoted, and the unquoted form is the one wanted here.
    const auto name = "Plans[2026" + std::to_string(::getpid());
    test::create_mailbox(dovecot.user, name, dovecot.instance);
    // Entered by hand so that the destructor removes this mailbox too.
    dovecot.created.push_back(name);
    dovecot.save(name, test::simple_message(1));
    // A single argument holding two flags, a system one and the keyword with the open bracket.
    // With no UID given, it applies to the whole mailbox.
    dovecot.doveadm({"flags", "add", "-u", dovecot.user, "\\Seen Draft[1", "mailbox", name});
    auto session = dovecot.open();
    auto folders = dovecot.run(session->list_server_folders());
    ASSERT_TRUE(folders) << fmt_imap_error(folders.error());
    // The user has other folders as well, so the name is looked for among them instead of
    // comparing the whole list.
    EXPECT_TRUE(std::ranges::any_of(*folders, [&](const auto& f) { return f.first == name; }));
    auto status = dovecot.run(session->open_folder(name));
    ASSERT_TRUE(status) << fmt_imap_error(status.error());
    EXPECT_EQ(status->exists, 1u);
    auto flags = dovecot.run(session->fetch_flags_in_range(1, 10));
    ASSERT_TRUE(flags) << fmt_imap_error(flags.error());
    ASSERT_EQ(flags->size(), 1u);
    // Reading must get past the bracket in the keyword and still report the seen flag sent with
    // it.
    EXPECT_TRUE(flags->begin()->second.seen);
}
