// Folder synchronisation against the real Dovecot test server.

#include "dovecot_sync_fixture.hpp"
#include "store/rule_queries.hpp"
#include "sync/folder_sync.hpp"
#include "sync/replay.hpp"

#include <gtest/gtest.h>

using namespace wh;
using namespace wh::sync;

namespace {

class FolderSync : public test::DovecotSync {
protected:
    std::int64_t stored(const std::string& folder)
    {
        return value<std::int64_t>("SELECT COUNT(*) FROM message WHERE folderID = ?",
                                   folder_id(folder));
    }
    bool body_loaded(const std::string& id)
    {
        return value<std::int64_t>("SELECT isBodyLoaded FROM message WHERE id = ?", id) == 1;
    }
};

TEST_F(FolderSync, InboxFirstDownloadThenNewMailWithBodies)
{
    connect_as();
    doveadm({"expunge", "-u", user, "mailbox", "INBOX", "all"});
    import_many("INBOX", 1000);
    const auto uids = server_uids("INBOX");
    ASSERT_EQ(uids.size(), 1000u);

    // The first run takes the newest 500 and marks where back-fill goes on.
    ASSERT_TRUE(sync_folder("INBOX"));
    EXPECT_EQ(stored("INBOX"), 500);
    auto inbox = row_of("INBOX");
    EXPECT_EQ(inbox.backfillBelowUID, uids[500]);
    EXPECT_TRUE(inbox.olderOnServer);
    EXPECT_EQ(inbox.highestUID, uids.back());
    EXPECT_TRUE(inbox.lastSyncedAt);
    EXPECT_EQ(*sync_store->uid_bounds(folder_id("INBOX")), (UidRange{uids[500], uids.back()}));
    EXPECT_TRUE(announcements().empty()); // never synchronised before: nothing is "new"
    EXPECT_EQ(session->count("fetch_body"), 0u);

    // Three arrive: stored, announced, and their bodies are there already.
    for (const auto* tag : {"new-1", "new-2", "new-3"})
        save("INBOX", tag);
    ASSERT_TRUE(sync_folder("INBOX"));
    EXPECT_EQ(stored("INBOX"), 503);
    auto first = announcements();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(first[0].size(), 3u);
    for (const auto& id : first[0])
        EXPECT_TRUE(body_loaded(id)) << id;
    EXPECT_EQ(session->count("fetch_body"), 3u);

    // Twelve more, one of them read elsewhere already: eleven announced, ten bodies fetched.
    for (int i = 0; i < 12; ++i)
        save("INBOX", "more-" + std::to_string(i));
    const auto last = server_uids("INBOX").back();
    doveadm(
        {"flags", "add", "-u", user, "\\Seen", "mailbox", "INBOX", "uid", std::to_string(last)});
    ASSERT_TRUE(sync_folder("INBOX"));
    EXPECT_EQ(stored("INBOX"), 515);
    auto second = announcements();
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[1].size(), 11u);
    EXPECT_EQ(std::count(second[1].begin(), second[1].end(), message_id("INBOX", last)), 0);
    EXPECT_EQ(session->count("fetch_body"), 13u);

    doveadm({"expunge", "-u", user, "mailbox", "INBOX", "all"});
}

// Mail that once stopped a sync or lost its details: a NUL in a quoted-printable body, a
// Japanese subject in several ISO-2022-JP words, a Message-ID with a comment, a date in 2300,
// a sign-in code whose lifetime is written in Arabic-Indic digits, a picture named twice.
// The run completes and every one of them is stored with its body.
TEST_F(FolderSync, OddMailIsStoredWithItsBody)
{
    connect_as();
    const auto folder = mailbox("Odd", core::FolderRole::inbox);
    ASSERT_TRUE(sync_folder(folder)); // the first run announces nothing
    const std::string pid = std::to_string(::getpid());
    const auto headers = [&](const std::string& tag, const std::string& more) {
        return "From: Sender <s@example.org>\r\nTo: alice@wrenhollow.test\r\nMessage-ID: <" + tag +
               "." + pid + "@wrenhollow.test>\r\n" + more;
    };
    const std::string messages[] = {
        headers("nul", "Subject: nul\r\nDate: Mon, 3 Mar 2025 10:00:00 +0000\r\n"
                       "Content-Type: text/plain; charset=utf-8\r\n"
                       "Content-Transfer-Encoding: quoted-printable\r\n\r\nbefore=00after\r\n"),
        headers("japanese", "Subject: =?ISO-2022-JP?B?GyRCRnxLXDhsJE4bKEI=?=\r\n "
                            "=?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?=\r\n"
                            "Date: Mon, 3 Mar 2025 10:00:00 +0000\r\n\r\nhello\r\n"),
        "From: Sender <s@example.org>\r\nSubject: comment\r\nMessage-ID: <comment." + pid +
            "@wrenhollow.test> (added by relay)\r\nDate: Mon, 3 Mar 2025 10:00:00 "
            "+0000\r\n\r\nhi\r\n",
        headers("far", "Subject: far\r\nDate: Sat, 1 Jan 2300 00:00:00 +0000\r\n\r\nlater\r\n"),
        headers("code", "Subject: Your sign-in code\r\nDate: Mon, 3 Mar 2025 10:00:00 +0000\r\n"
                        "Content-Type: text/plain; charset=utf-8\r\n\r\nYour code is 483920. It "
                        "expires in \xD9\xA1\xD9\xA0 minutes.\r\n"),
        headers("picture",
                "Subject: picture\r\nDate: Mon, 3 Mar 2025 10:00:00 +0000\r\n"
                "Content-Type: multipart/related; boundary=b\r\n\r\n--b\r\n"
                "Content-Type: text/html\r\n\r\n<img src=\"cid:second@x\">\r\n--b\r\n"
                "Content-Type: image/png\r\nContent-ID: <first@x>\r\nContent-ID: <second@x>\r\n"
                "Content-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n--b--\r\n"),
    };
    for (const auto& text : messages)
        doveadm({"save", "-u", user, "-m", folder}, text);

    ASSERT_TRUE(sync_folder(folder));
    const auto loaded = value<std::int64_t>(
        "SELECT COUNT(*) FROM message WHERE folderID = ? AND isBodyLoaded = 1", folder_id(folder));
    EXPECT_EQ(loaded, 6);
    const auto by_id = [&](const std::string& tag, const std::string& column) {
        return value<std::string>("SELECT " + column + " FROM message WHERE messageID = ?",
                                  "<" + tag + "." + pid + "@wrenhollow.test>");
    };
    EXPECT_NE(by_id("nul", "bodyText").find("before\uFFFDafter"), std::string::npos);
    EXPECT_EQ(by_id("japanese", "subject"), "\u65E5\u672C\u8A9E\u306E\u30C6\u30B9\u30C8");
    EXPECT_EQ(by_id("comment", "subject"), "comment");
    // A Date centuries past the arrival gives way to the server's arrival time (before 2100).
    EXPECT_EQ(by_id("far", "CAST(date < 4102444800000 AS TEXT)"), "1");
    EXPECT_EQ(by_id("code", "signInCode"), R"({"code":"483920","expiresAt":null})");
    // The picture's Content-ID here is the one the server's structure reports.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM attachment WHERE messageRowID = ?",
                                  value<std::string>("SELECT id FROM message WHERE messageID = ?",
                                                     "<picture." + pid + "@wrenhollow.test>")),
              1);
}

TEST_F(FolderSync, FlagsVanishedMessagesAndUidValidity)
{
    settings.flag_check_interval = std::chrono::nanoseconds(0); // every run checks everything
    connect_as();
    const auto folder = mailbox("Flags", core::FolderRole::other);
    for (int i = 1; i <= 5; ++i)
        save(folder, "flag-" + std::to_string(i));
    ASSERT_TRUE(sync_folder(folder));
    ASSERT_EQ(stored(folder), 5);
    const auto uids = server_uids(folder);

    doveadm({"flags", "add", "-u", user, "\\Seen \\Flagged", "mailbox", folder, "uid",
             std::to_string(uids[1])});
    doveadm({"expunge", "-u", user, "mailbox", folder, "uid", std::to_string(uids[2])});
    doveadm({"expunge", "-u", user, "mailbox", folder, "uid", std::to_string(uids[3])});
    // The user archived the fourth locally; its row waits for the server.
    sql("UPDATE message SET pendingAction = 'archive', pendingSince = 1 WHERE id = ?",
        message_id(folder, uids[3]));
    ASSERT_TRUE(sync_folder(folder));
    EXPECT_EQ(value<std::int64_t>("SELECT isSeen * 10 + isFlagged FROM message WHERE id = ?",
                                  message_id(folder, uids[1])),
              11);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE id = ?",
                                  message_id(folder, uids[2])),
              0);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE id = ?",
                                  message_id(folder, uids[3])),
              1);

    // A new UIDVALIDITY starts the folder over from what the server holds; the user's waiting
    // changes stay with their messages. The first fetch takes only the newest message here, so
    // the archived one comes back through a search by its Message-ID.
    sql("UPDATE message SET isSeen = 0, isFlagged = 0, hasPendingFlags = 1 WHERE id = ?",
        message_id(folder, uids[1]));
    sql("UPDATE message SET pendingAction = 'trash', pendingSince = 2 WHERE id = ?",
        message_id(folder, uids[4]));
    settings.first_fetch_other = 1;
    run(session->logout());
    connect_as();
    doveadm({"mailbox", "update", "-u", user, "--uid-validity", "4242", folder});
    ASSERT_TRUE(sync_folder(folder));
    EXPECT_EQ(row_of(folder).uidValidity, 4242u);
    const auto pending = [&](const std::string& tag, const std::string& column) {
        return value<std::string>(
            "SELECT COALESCE(CAST(" + column +
                " AS TEXT), '-') FROM message WHERE folderID = ? AND "
                "messageID = ?",
            folder_id(folder), "<" + tag + "." + std::to_string(::getpid()) + "@wrenhollow.test>");
    };
    EXPECT_EQ(pending("flag-5", "pendingAction"), "trash");
    EXPECT_EQ(pending("flag-5", "pendingSince"), "2");
    EXPECT_EQ(pending("flag-2", "hasPendingFlags * 100 + isSeen * 10 + isFlagged"), "100");
    EXPECT_EQ(stored(folder), 2); // the newest, and the one found again by its Message-ID
}

// After the inbox is numbered anew, the mail it held comes back without being announced,
// also mail that carries no Message-ID; only what really arrived meanwhile is new.
TEST_F(FolderSync, RenumberedInboxAnnouncesOnlyMailThatIsNew)
{
    connect_as();
    const auto inbox = mailbox("Renumbered inbox", core::FolderRole::inbox);
    save(inbox, "had-id");
    for (const auto* subject : {"no id one", "no id two"})
        doveadm({"save", "-u", user, "-m", inbox},
                std::string("From: Old Script <cron@example.org>\r\nSubject: ") + subject +
                    "\r\nDate: Tue, 4 Mar 2025 08:00:00 +0000\r\n\r\nnightly report\r\n");
    ASSERT_TRUE(sync_folder(inbox));
    ASSERT_EQ(stored(inbox), 3);

    save(inbox, "arrived");
    run(session->logout());
    connect_as();
    doveadm({"mailbox", "update", "-u", user, "--uid-validity", "9191", inbox});
    ASSERT_TRUE(sync_folder(inbox));
    EXPECT_EQ(row_of(inbox).uidValidity, 9191u);
    EXPECT_EQ(stored(inbox), 4);
    const auto news = announcements();
    ASSERT_EQ(news.size(), 1u);
    ASSERT_EQ(news[0].size(), 1u);
    EXPECT_EQ(value<std::string>("SELECT subject FROM message WHERE id = ?", news[0][0]),
              "arrived");
}

// A server put back from a backup keeps its UIDVALIDITY but hands out uids the store already
// holds: the stored messages above its next uid go, and the mail at the reused uids arrives.
TEST_F(FolderSync, MailAtUidsTheServerHandsOutAgainArrives)
{
    connect_as();
    const auto folder = mailbox("Restored", core::FolderRole::other);
    save(folder, "kept");
    ASSERT_TRUE(sync_folder(folder));
    const auto kept = server_uids(folder).back();
    // As if the store had seen three later messages that the backup no longer holds.
    sql("UPDATE folder SET highestUID = ? WHERE id = ?", std::int64_t{kept} + 3, folder_id(folder));

    save(folder, "after-restore");
    ASSERT_TRUE(sync_folder(folder));
    EXPECT_EQ(stored(folder), 2);
    EXPECT_EQ(row_of(folder).highestUID, kept + 1);
    ASSERT_TRUE(sync_folder(folder)); // settled: nothing is forgotten again
    EXPECT_EQ(stored(folder), 2);
}

// A flag answer that leaves out a message still on the server (an append or expunge under way,
// a reply cut short) must not cost the user that message.
class OmitsOnce : public test::FakeMailServer {
public:
    using FakeMailServer::FakeMailServer;
    std::optional<std::uint32_t> omit;

    asio::awaitable<std::expected<imap::FlagMap, imap::ImapError>>
    fetch_flags_in_range(std::uint32_t first, std::uint32_t last) override
    {
        record("fetch_flags_in_range");
        auto flags = co_await inner->fetch_flags_in_range(first, last);
        if (flags && omit)
            flags->erase(*std::exchange(omit, std::nullopt));
        co_return flags;
    }
};

TEST_F(FolderSync, MessageLeftOutOfOneFlagAnswerStays)
{
    settings.flag_check_interval = std::chrono::nanoseconds(0);
    connect_as();
    const auto folder = mailbox("Short", core::FolderRole::other);
    for (int i = 1; i <= 3; ++i)
        save(folder, "short-" + std::to_string(i));
    ASSERT_TRUE(sync_folder(folder));
    const auto uids = server_uids(folder);
    ASSERT_EQ(stored(folder), 3);

    auto omitting = std::make_shared<OmitsOnce>(session->inner);
    session = omitting;
    omitting->omit = uids[1];
    ASSERT_TRUE(sync_folder(folder));
    EXPECT_EQ(stored(folder), 3);

    // Gone for real: both answers leave it out.
    doveadm({"expunge", "-u", user, "mailbox", folder, "uid", std::to_string(uids[0])});
    omitting->omit = uids[2];
    ASSERT_TRUE(sync_folder(folder));
    EXPECT_EQ(stored(folder), 2);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE id = ?",
                                  message_id(folder, uids[0])),
              0);
}

TEST_F(FolderSync, RuleOnNewInboxMailMovesItOnTheServerInTheSameRun)
{
    settings.action_grace = std::chrono::nanoseconds(0);
    connect_as();
    const auto inbox = mailbox("Ruled", core::FolderRole::inbox);
    const auto target = mailbox("Boss", core::FolderRole::other);
    save(inbox, "before");
    ASSERT_TRUE(sync_folder(inbox));

    core::MailRule rule;
    rule.id = "rule-boss";
    rule.name = "Boss mail";
    rule.conditions = {{core::RuleField::from, core::RuleMatch::contains, "boss@example.org"}};
    rule.actions = {core::action::Move{folder_id(target)}};
    ASSERT_TRUE(store::save_mail_rules(*db, std::vector{rule}));
    save(inbox, "from-boss", "boss@example.org");
    save(inbox, "other");
    ASSERT_TRUE(sync_folder(inbox));

    EXPECT_EQ(server_uids(inbox).size(), 2u);
    EXPECT_EQ(server_uids(target).size(), 1u);
    EXPECT_EQ(value<std::string>("SELECT pendingAction FROM message WHERE subject = 'from-boss'"),
              "moved");
    EXPECT_EQ(value<std::string>("SELECT movedToFolder FROM message WHERE subject = 'from-boss'"),
              target);
}


// What the session hands back when the connection broke off while it fetched a message, for
// the messages `broken` names, as many times as `breaks` says.
class BreaksOff : public test::FakeMailServer {
public:
    using FakeMailServer::FakeMailServer;
    std::set<std::uint32_t> broken;
    int breaks = 0;
    bool refuse_again = false; // the server says NO when they are asked for again

    using Summaries = std::expected<std::vector<mime::MessageSummary>, imap::ImapError>;
    Summaries stand_in(Summaries fetched)
    {
        if (fetched && breaks > 0) {
            --breaks;
            for (auto& summary : *fetched)
                if (broken.contains(summary.uid))
                    summary = imap::unreadable_message_summary(summary.uid);
        }
        return fetched;
    }
    asio::awaitable<Summaries> fetch_summaries_from(std::uint32_t first) override
    {
        record("fetch_summaries_from");
        co_return stand_in(co_await inner->fetch_summaries_from(first));
    }
    asio::awaitable<Summaries> fetch_summaries_for_uids(std::vector<std::uint32_t> uids) override
    {
        record("fetch_summaries_for_uids");
        if (refuse_again)
            co_return std::unexpected(imap::ImapError::server_refused("[SERVERBUG] No."));
        co_return stand_in(co_await inner->fetch_summaries_for_uids(std::move(uids)));
    }
};

// A message whose fetch broke off is stored as a stand-in at first, and filed for real once
// the server gives it: at once when it can, else with the next full check.
TEST_F(FolderSync, MessageWhoseFetchBrokeOffIsFetchedAgain)
{
    connect_as();
    const auto folder = mailbox("Broken off", core::FolderRole::other);
    save(folder, "first");
    ASSERT_TRUE(sync_folder(folder));
    for (const auto* tag : {"cut-1", "whole", "cut-2"})
        save(folder, tag);
    const auto uids = server_uids(folder);
    const auto subject_at = [&](std::uint32_t uid) {
        return value<std::string>("SELECT subject FROM message WHERE id = ?",
                                  message_id(folder, uid));
    };

    auto breaking = std::make_shared<BreaksOff>(session->inner);
    session = breaking;
    breaking->broken = {uids[1], uids[3]};
    breaking->breaks = 1;
    ASSERT_TRUE(sync_folder(folder));
    EXPECT_EQ(breaking->count("fetch_summaries_for_uids"), 1u);
    for (auto [uid, subject] : std::vector<std::pair<std::uint32_t, std::string>>{
             {uids[1], "cut-1"}, {uids[2], "whole"}, {uids[3], "cut-2"}})
        EXPECT_EQ(subject_at(uid), subject);

    // Broken off again when asked again: kept as a stand-in until the next full check.
    save(folder, "cut-3");
    const auto third = server_uids(folder).back();
    breaking->broken = {third};
    breaking->breaks = 2;
    ASSERT_TRUE(sync_folder(folder));
    EXPECT_EQ(subject_at(third), imap::unreadable_subject);
    ASSERT_TRUE(sync_folder(folder)); // a quick check leaves it
    EXPECT_EQ(subject_at(third), imap::unreadable_subject);
    // A server that refuses them for now holds back nothing else.
    breaking->refuse_again = true;
    shared->control.lock()->flag_checks.clear();
    ASSERT_TRUE(sync_folder(folder));
    EXPECT_EQ(subject_at(third), imap::unreadable_subject);
    breaking->refuse_again = false;
    shared->control.lock()->flag_checks.clear();
    ASSERT_TRUE(sync_folder(folder));
    EXPECT_EQ(subject_at(third), "cut-3");
    EXPECT_EQ(stored(folder), 5);
}

} // namespace

namespace {

// Loses the connection once, when the folder's first download begins.
class DropsFirstDownload : public test::FakeMailServer {
public:
    using FakeMailServer::FakeMailServer;
    bool drop = true;

    using Summaries = std::expected<std::vector<mime::MessageSummary>, imap::ImapError>;
    asio::awaitable<Summaries> fetch_summaries_in_range(std::uint32_t count,
                                                        std::uint32_t exists) override
    {
        record("fetch_summaries_in_range");
        if (std::exchange(drop, false))
            co_return std::unexpected(
                imap::ImapError::sentence("Lost the connection to the mail server."));
        co_return co_await inner->fetch_summaries_in_range(count, exists);
    }
};

// The connection lost right after the inbox was found numbered anew: the next run still puts
// the user's waiting changes back on their messages and announces none of the old mail.
TEST_F(FolderSync, ChangesOutliveARunCutShortAfterTheFolderWasNumberedAnew)
{
    connect_as();
    const auto inbox = mailbox("Cut short", core::FolderRole::inbox);
    for (const auto* tag : {"to-trash", "read-here"})
        save(inbox, tag);
    ASSERT_TRUE(sync_folder(inbox));
    const auto by_tag = [&](const std::string& tag) {
        return value<std::string>(
            "SELECT COALESCE(pendingAction, '-') || hasPendingFlags || isSeen FROM message "
            "WHERE folderID = ? AND messageID = ?",
            folder_id(inbox), "<" + tag + "." + std::to_string(::getpid()) + "@wrenhollow.test>");
    };
    // The second time the program starts again between the two runs: the changes used to be
    // kept in the worker's memory alone, and went with it.
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "restarted" : "running on");
        const auto uids = server_uids(inbox);
        queue(message_id(inbox, uids[0]), "trash");
        sql("UPDATE message SET isSeen = 1, hasPendingFlags = 1 WHERE id = ?",
            message_id(inbox, uids[1]));

        run(session->logout());
        connect_as();
        doveadm({"mailbox", "update", "-u", user, "--uid-validity", restart ? "5151" : "5150",
                 inbox});
        auto dropping = std::make_shared<DropsFirstDownload>(session->inner);
        session = dropping;
        EXPECT_FALSE(sync_folder(inbox));
        if (restart)
            *shared->control.lock() = sync::WorkerControl{};
        ASSERT_TRUE(sync_folder(inbox));
        EXPECT_EQ(dropping->count("fetch_summaries_in_range"), 2u);

        EXPECT_EQ(by_tag("to-trash"), "trash00");
        EXPECT_EQ(by_tag("read-here"), "-11");
        EXPECT_TRUE(announcements().empty());
        // Settled, ready for the next round.
        sql("UPDATE message SET pendingAction = NULL, pendingSince = NULL, isSeen = 0, "
            "hasPendingFlags = 0 WHERE folderID = ?",
            folder_id(inbox));
    }
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM renumberedChange"), 0);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM renumberedMail"), 0);
}

// Loses the connection once, when the folder's flags are checked.
class DropsFlagCheck : public test::FakeMailServer {
public:
    using FakeMailServer::FakeMailServer;
    bool drop = true;

    asio::awaitable<std::expected<imap::FlagMap, imap::ImapError>>
    fetch_flags_in_range(std::uint32_t first, std::uint32_t last) override
    {
        record("fetch_flags_in_range");
        if (std::exchange(drop, false))
            co_return std::unexpected(
                imap::ImapError::sentence("Lost the connection to the mail server."));
        co_return co_await inner->fetch_flags_in_range(first, last);
    }
};

// A run cut short after it put the waiting changes back: once they reached the server, the
// program started again must not put them back a second time over what the server says now.
TEST_F(FolderSync, ChangesPutBackBeforeARunWasCutShortAreNotPutBackAgain)
{
    connect_as();
    const auto folder = mailbox("Put back", core::FolderRole::other);
    save(folder, "read-here");
    ASSERT_TRUE(sync_folder(folder));
    const auto uid = server_uids(folder)[0];
    sql("UPDATE message SET isSeen = 1, hasPendingFlags = 1 WHERE id = ?",
        message_id(folder, uid));

    run(session->logout());
    connect_as();
    doveadm({"mailbox", "update", "-u", user, "--uid-validity", "7171", folder});
    session = std::make_shared<DropsFlagCheck>(session->inner);
    EXPECT_FALSE(sync_folder(folder));
    ASSERT_TRUE(run(push_flag_changes(*shared, *session)));
    ASSERT_NE(server_flags(folder, uid).find("\\Seen"), std::string::npos);
    // Read again elsewhere, then the program starts again.
    doveadm({"flags", "remove", "-u", user, "\\Seen", "mailbox", folder, "all"});
    *shared->control.lock() = sync::WorkerControl{};
    ASSERT_TRUE(sync_folder(folder));

    EXPECT_EQ(value<std::string>("SELECT hasPendingFlags || isSeen FROM message WHERE id = ?",
                                 message_id(folder, uid)),
              "00");
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM renumberedChange"), 0);
}

// A server that refuses to search by Message-ID: for every id, or for a search naming this one.
class RefusesSearch : public test::FakeMailServer {
public:
    using FakeMailServer::FakeMailServer;
    std::string refused_id;

    asio::awaitable<std::expected<std::vector<std::uint32_t>, imap::ImapError>>
    find_uids_by_message_id(std::vector<std::string> ids, std::string folder) override
    {
        record("find_uids_by_message_id");
        if (refused_id.empty() || std::ranges::find(ids, refused_id) != ids.end())
            co_return std::unexpected(imap::ImapError::server_refused("[CANNOT] Bad search"));
        co_return co_await inner->find_uids_by_message_id(std::move(ids), std::move(folder));
    }
};

// A change whose message the server won't search for does not hold the folder back at every
// run after it was numbered anew.
TEST_F(FolderSync, ARefusedSearchForWaitingChangesDoesNotHoldTheFolderBack)
{
    connect_as();
    const auto folder = mailbox("Refuses search", core::FolderRole::other);
    for (const auto* tag : {"older", "newest"})
        save(folder, tag);
    ASSERT_TRUE(sync_folder(folder));
    queue(message_id(folder, server_uids(folder)[0]), "trash");

    // Only the newest comes back at first; the older one is searched for.
    settings.first_fetch_other = 1;
    run(session->logout());
    connect_as();
    doveadm({"mailbox", "update", "-u", user, "--uid-validity", "6161", folder});
    auto refusing = std::make_shared<RefusesSearch>(session->inner);
    session = refusing;
    ASSERT_TRUE(sync_folder(folder));
    ASSERT_TRUE(sync_folder(folder));
    EXPECT_EQ(refusing->count("find_uids_by_message_id"), 1u);
    EXPECT_EQ(stored(folder), 1);
}

// A search refused for one Message-ID costs only that message its waiting change: the others
// are still found and get theirs back.
TEST_F(FolderSync, ASearchRefusedForOneWaitingChangeKeepsTheOthers)
{
    connect_as();
    const auto folder = mailbox("Refuses one", core::FolderRole::other);
    for (const auto* tag : {"searchable", "odd", "newest"})
        save(folder, tag);
    ASSERT_TRUE(sync_folder(folder));
    const auto uids = server_uids(folder);
    queue(message_id(folder, uids[0]), "trash");
    queue(message_id(folder, uids[1]), "trash");

    settings.first_fetch_other = 1;
    run(session->logout());
    connect_as();
    doveadm({"mailbox", "update", "-u", user, "--uid-validity", "6262", folder});
    auto refusing = std::make_shared<RefusesSearch>(session->inner);
    const auto pid = std::to_string(::getpid());
    refusing->refused_id = "<odd." + pid + "@wrenhollow.test>";
    session = refusing;
    ASSERT_TRUE(sync_folder(folder));
    EXPECT_EQ(value<std::string>("SELECT COALESCE(pendingAction, '-') FROM message WHERE "
                                 "folderID = ? AND messageID = ?",
                                 folder_id(folder), "<searchable." + pid + "@wrenhollow.test>"),
              "trash");
}

// Mail that leaves a folder on the server keeps what was stored of it when it comes back:
// moved by another program, whichever of the two folders is checked first, or numbered anew.
// The body, what a search finds in it and the user's categories go along, also the categories
// of a message whose body was never fetched; nothing stays in sight where the message was.
class CarriedOnTheServer : public FolderSync {
protected:
    // An inbox whose first run is over, then two messages that arrive with their bodies; the
    // second loses its body and is filed in a category of the user's.
    std::string inbox_with_two(const std::string& name)
    {
        const auto inbox = mailbox(name, core::FolderRole::inbox);
        EXPECT_TRUE(sync_folder(inbox));
        save(inbox, "zeppelin");
        save(inbox, "dirigible");
        EXPECT_TRUE(sync_folder(inbox));
        EXPECT_TRUE(body_loaded(row("zeppelin")));
        sql("UPDATE message SET isBodyLoaded = 0, bodyText = NULL, bodyHTML = NULL, "
            "userCategoryIDs = 'travel' WHERE id = ?",
            row("dirigible"));
        return inbox;
    }

    std::string row(const std::string& tag, const std::string& where = "pendingAction IS NULL")
    {
        return value<std::string>("SELECT COALESCE(MAX(id), '') FROM message WHERE messageID = ? "
                                  "AND " + where,
                                  "<" + tag + "." + std::to_string(::getpid()) +
                                      "@wrenhollow.test>");
    }

    // The rows of `folder` in sight, and those that carry each message's stored content.
    void expect_carried(const std::string& folder, std::int64_t in_sight)
    {
        EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE folderID = ? AND "
                                      "(pendingAction IS NULL OR pendingAction = 'restore')",
                                      folder_id(folder)),
                  in_sight);
        const auto copy = row("zeppelin");
        EXPECT_TRUE(copy.starts_with(folder_id(folder) + "#")) << copy;
        EXPECT_TRUE(body_loaded(copy));
        EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM messageSearch JOIN message ON "
                                      "message.seq = messageSearch.rowid WHERE messageSearch "
                                      "MATCH 'bodyText:zeppelin' AND message.id = ?",
                                      copy),
                  1);
        EXPECT_EQ(value<std::string>("SELECT userCategoryIDs FROM message WHERE id = ?",
                                     row("dirigible")),
                  "travel");
    }
};

TEST_F(CarriedOnTheServer, MessagesMovedByAnotherProgramKeepWhatWasStored)
{
    connect_as();
    for (const bool old_first : {true, false}) {
        SCOPED_TRACE(old_first ? "old folder checked first" : "new folder checked first");
        const auto inbox = inbox_with_two(old_first ? "Left inbox" : "Left inbox too");
        const auto archive = mailbox(old_first ? "Kept" : "Kept too", core::FolderRole::other);
        ASSERT_TRUE(sync_folder(archive));
        doveadm({"move", "-u", user, archive, "mailbox", inbox, "all"});
        for (const auto& folder : old_first ? std::vector{inbox, archive}
                                            : std::vector{archive, inbox})
            ASSERT_TRUE(sync_folder(folder));
        expect_carried(archive, 2);
        EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE folderID = ? AND "
                                      "(pendingAction IS NULL OR pendingAction = 'restore')",
                                      folder_id(inbox)),
                  0);
        // What was kept for the copy goes with the finished moves.
        ASSERT_TRUE(sync_store->purge_stale_pending(
            account, core::Timestamp{std::chrono::milliseconds(clock->now_ms() + 1)}));
        EXPECT_EQ(stored(inbox), 0);
        EXPECT_TRUE(body_loaded(row("zeppelin")));
    }
}

TEST_F(CarriedOnTheServer, AFolderNumberedAnewKeepsWhatWasStored)
{
    connect_as();
    const auto folder = inbox_with_two("Renumbered with bodies");
    // Its mail is not fetched again here: what it has, it has from before.
    sql("UPDATE folder SET role = 'other' WHERE id = ?", folder_id(folder));
    run(session->logout());
    connect_as();
    doveadm({"mailbox", "update", "-u", user, "--uid-validity", "7373", folder});
    ASSERT_TRUE(sync_folder(folder));
    EXPECT_EQ(row_of(folder).uidValidity, 7373u);
    expect_carried(folder, 2);
    EXPECT_EQ(session->count("fetch_body"), 0u);
}

} // namespace
