// Folder synchronisation against the real Dovecot test server.

#include "dovecot_sync_fixture.hpp"
#include "store/rule_queries.hpp"
#include "sync/folder_sync.hpp"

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

    // A new UIDVALIDITY starts the folder over from what the server holds.
    doveadm({"mailbox", "update", "-u", user, "--uid-validity", "4242", folder});
    ASSERT_TRUE(sync_folder(folder));
    EXPECT_EQ(row_of(folder).uidValidity, 4242u);
    EXPECT_EQ(stored(folder), 3);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE folderID = ? AND "
                                  "pendingAction IS NOT NULL",
                                  folder_id(folder)),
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

} // namespace
