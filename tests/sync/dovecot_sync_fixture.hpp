/*
 * Builds a worker state and a live session for one test user, then lets a test change the same
 * account through doveadm and synchronise it. `connect_as` comes first, because it sets the user,
 * the shared state and the session that the other helpers rely on. `mailbox` creates a folder on
 * the server and its row in the store, `sync_folder` runs the synchronisation over both, and the
 * test compares the server's UIDs and flags with what was stored or announced. Teardown logs out
 * and removes the mailboxes it created.
 */
#pragma once
// Synchronisation against the real Dovecot test server: the account's worker state over a mail
// database file, sessions to the server, and doveadm helpers to change the server behind the
// client's back.

#include "fake_mail_server.hpp"
#include "support/peers.hpp"
#include "support/run_task.hpp"
#include "sync/folder_sync.hpp"
#include "sync/replay.hpp"
#include "sync/worker_state.hpp"
#include "sync_fixture.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace wh::test {

// The instance this area's suites use, so that they own its INBOX and role folders.
inline constexpr const char* sync_peer = "sync_dovecot";

class DovecotSync : public SyncDatabase {
protected:
    // Signs in as the first test user, or the second with `second_user`.
    void connect_as(bool second_user = false)
    {
        // The flag picks the name here and the password below, and the two must belong to the same
        // user.
        user = peer.get(second_user ? "USER2" : "USER");
        store::StoredAccount row;
        row.id = account;
        row.name = "Test";
        row.address = user;
        row.configuration.provider = store::MailProvider::custom;
        row.configuration.username = user;
        row.configuration.imap = {peer.get("HOST"), peer.port("IMAPS_PORT"),
                                  core::ConnectionSecurity::tls};
        shared = std::make_shared<sync::WorkerShared>(
            row, settings,
            imap::Credential::password(peer.get(second_user ? "PASSWORD2" : "PASSWORD")),
            sync_store, std::make_shared<imap::MailServerConnector>(),
            [this](sync::AccountStatus status) {
                // The callbacks may run on the runtime's threads, so both lists are filled under
                // the mutex.
                std::lock_guard lock(mutex);
                statuses.push_back(std::move(status));
            },
            [this](std::vector<std::string> ids) {
                std::lock_guard lock(mutex);
                announced.push_back(std::move(ids));
            },
            [] {});
        // The session talks to the real server: `FakeMailServer` is built around what the
        // connector opens for this account.
        session = std::make_shared<FakeMailServer>(
            shared->connector->open_mail_server(sync::imap_account_of(row), shared->credential));
    }

    void TearDown() override
    {
        // A test that never connected has no session to log out.
        if (session)
            run(session->logout());
        for (const auto& name : created) {
            // Each deletion fails on its own, so a mailbox the test already removed neither stops
            // the others nor fails the test.
            try {
                doveadm({"mailbox", "delete", "-u", user, "-r", "-s", name});
            } catch (...) {
            }
        }
        SyncDatabase::TearDown();
    }

    // Blocks the test thread. A failed task, or one still running after 60 seconds, comes out as
    // an exception.
    template <class T> T run(asio::awaitable<T> task)
    {
        return run_task(runtime, std::move(task), std::chrono::seconds(60));
    }

    std::string doveadm(std::vector<std::string> args, std::string_view input = {})
    {
        // The qualifier is needed, since the member hides the free function of the same name.
        // Every call goes to this suite's own instance.
        return test::doveadm(args, input, sync_peer);
    }

    // A server mailbox of this test alone, removed at the end, with its store row.
    std::string mailbox(const std::string& name, core::FolderRole role)
    {
        // The suffix is the same throughout the process, so two mailboxes of one test need
        // different names. Callers must use the returned full name from here on.
        const auto full = name + " " + test::unique_suffix();
        test::create_mailbox(user, full, sync_peer);
        // Noted only after the create succeeded, so teardown deletes just what was made.
        created.push_back(full);
        // The row's id is derived from the full name, which is how `row_of` finds it again.
        sql("INSERT INTO folder (id, accountID, name, role) VALUES (?, ?, ?, ?)", folder_id(full),
            account, full, core::folder_role_text(role));
        return full;
    }

    static std::string message(const std::string& tag, const std::string& from = "s@example.org")
    {
        // The tag becomes the subject and, with the process id, the start of the Message-ID: tag
        // "a" in process 42 gives "a.42" before the @ sign. Saving one tag twice therefore gives
        // two messages with the same Message-ID.
        return "From: Sender <" + from + ">\r\nTo: alice@wrenhollow.test\r\nSubject: " + tag +
               "\r\nMessage-ID: <" + tag + "." + std::to_string(::getpid()) +
               "@wrenhollow.test>\r\nDate: Mon, 3 Mar 2025 10:00:00 +0000\r\n\r\nbody of " + tag +
               "\r\n";
    }

    void save(const std::string& folder, const std::string& tag,
              const std::string& from = "s@example.org")
    {
        doveadm({"save", "-u", user, "-m", folder}, message(tag, from));
    }

    // Many messages at once, through an mbox file the server's own user can read.
    void import_many(const std::string& folder, int count)
    {
        const auto dir = root / "import";
        std::filesystem::create_directories(dir);
        std::ostringstream mbox;
        for (int i = 0; i < count; ++i) {
            // Numbering starts at 0 in each call, so a second batch in the same process repeats
            // the Message-IDs of the first.
            const auto tag = "bulk" + std::to_string(i);
            // In an mbox file a line starting with "From " opens each message and a blank line
            // ends it, so the order of these parts matters.
            mbox << "From sender@example.org Mon Mar  3 10:00:00 2025\n"
                 << "From: Sender <s@example.org>\nSubject: " << tag << "\nMessage-ID: <" << tag
                 << "." << ::getpid() << "@wrenhollow.test>\nDate: Mon, 3 Mar 2025 10:00:00 "
                 << "+0000\n\nbody of " << tag << "\n\n";
        }
        // The temporary stream closes at the end of this statement, so the file is complete before
        // doveadm reads it. The modes are set afterwards with chmod because the process's umask
        // would cut them at creation.
        std::ofstream(dir / "mail") << mbox.str();
        ::chmod(root.c_str(), 0777);
        ::chmod(dir.c_str(), 0777);
        ::chmod((dir / "mail").c_str(), 0666);
        // The batch lands in INBOX first. For another folder the move below takes everything in
        // INBOX, including mail that was there before.
        doveadm({"import", "-u", user, "mbox:" + dir.string() + ":INBOX=" + (dir / "mail").string(),
                 "", "mailbox", "INBOX", "all"});
        // import writes into the same-named mailbox; move the batch where it belongs.
        if (folder != "INBOX")
            doveadm({"move", "-u", user, folder, "mailbox", "INBOX", "all"});
    }

    std::vector<std::uint32_t> server_uids(const std::string& folder)
    {
        std::istringstream lines(doveadm({"search", "-u", user, "mailbox", folder, "all"}));
        std::vector<std::uint32_t> uids;
        std::string guid;
        std::uint32_t uid = 0;
        // Each line holds a mailbox GUID and a UID. Reading stops at the end of the output, so an
        // empty mailbox gives an empty list.
        while (lines >> guid >> uid)
            uids.push_back(uid);
        return uids;
    }

    std::string server_flags(const std::string& folder, std::uint32_t uid)
    {
        // Returns doveadm's text unparsed, for tests to search for a flag.
        return doveadm(
            {"fetch", "-u", user, "flags", "mailbox", folder, "uid", std::to_string(uid)});
    }

    store::StoredFolder row_of(const std::string& name)
    {
        auto row = sync_store->folder_by_id(folder_id(name));
        // Fails on a read error as well as on a missing row. The test continues after the failure,
        // so an empty row is returned instead of dereferencing nothing.
        EXPECT_TRUE(row && *row) << name;
        return row && *row ? **row : store::StoredFolder{};
    }

    sync::SyncResult<void> sync_folder(const std::string& name)
    {
        // The row is read again for each run, so a second run starts from what the store holds
        // after the first. The result is handed back unchecked.
        return run(sync::sync_one_folder(*shared, *session, row_of(name)));
    }

    std::vector<std::vector<std::string>> announcements()
    {
        // Copies under the lock, so the test can inspect the list while callbacks go on adding to
        // it.
        std::lock_guard lock(mutex);
        return announced;
    }

    // Read when the fixture is constructed, so a peer that is not running fails the test before
    // its body starts.
    PeerInfo peer = test::peer(sync_peer);
    std::string user;
    sync::SyncSettings settings;
    // Declared before the shared state and the session so that it is destroyed after them.
    platform::Runtime runtime;
    std::shared_ptr<sync::WorkerShared> shared;
    std::shared_ptr<FakeMailServer> session;
    std::vector<std::string> created;
    std::mutex mutex;
    std::vector<sync::AccountStatus> statuses;
    std::vector<std::vector<std::string>> announced;
};

} // namespace wh::test
