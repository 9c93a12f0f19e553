// Building the application state on real temporary folders: the private folder and files, the
// settings read at start, and the set-aside and salvage of a damaged mail database.

#include "api/state/build_app_state.hpp"
#include "api/state/services.hpp"
#include "platform/sqlite.hpp"
#include "store/schema.hpp"
#include "store/store_fixture.hpp"
#include "support/run_task.hpp"
#include "sync/outbox_loop.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <regex>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace wh;
using namespace wh::api;
namespace fs = std::filesystem;
using platform::Connection;
using platform::OpenFlags;

namespace {

// Builds the application state, or runs the database recovery, on real folders and then checks
// what ended up on disk and in memory. The fixture's helpers turn a folder into start-up inputs,
// build from them, and look at the result from outside through file names, modes, bytes and
// separate database connections. Tests that need a damaged or foreign file prepare it first and
// close their own connection before start-up sees it. The runtime is a member of the fixture and
// is passed by address, so it outlives the states that test bodies hold as locals.
class BuildState : public test::TempFolder {
protected:
    // With no data folder the state is built in memory. The test-only flag, on unless a caller
    // turns it off, is what moves downloads under the throwaway folder and selects the in-memory
    // secrets.
    AppStateInputs inputs(std::optional<fs::path> data_folder, bool test_only = true)
    {
        AppStateInputs in;
        in.test_mode.test_only = test_only;
        in.test_mode.throwaway_directory = root / "throwaway";
        in.data_folder = std::move(data_folder);
        in.download_folder = root / "My Downloads";
        in.runtime = &runtime;
        return in;
    }

    // A failed build is recorded without ending the test and comes back as null, so callers assert
    // on the pointer before they use it.
    std::shared_ptr<AppState> build(const fs::path& folder)
    {
        auto state = build_app_state(inputs(folder));
        EXPECT_TRUE(state) << (state ? "" : state.error().message);
        return state ? *state : nullptr;
    }

    // Opening creates a missing file, so a wrong path shows up later as a missing table, not here.
    static Connection open_file(const fs::path& file)
    {
        auto db = Connection::open(file.string(), OpenFlags::ReadWrite | OpenFlags::Create);
        EXPECT_TRUE(db);
        return std::move(*db);
    }

    // A failed query gives -1, which keeps it apart from a true count of 0. Each call opens its
    // own connection, so it sees what is in the file and not what the state holds in memory.
    static std::int64_t count(const fs::path& file, const std::string& sql)
    {
        Connection db = open_file(file);
        auto value = db.query_value<std::int64_t>(sql);
        EXPECT_TRUE(value) << sql;
        return value.value_or(-1);
    }

    static std::vector<std::string> names_in(const fs::path& folder)
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        // The order of a directory listing is unspecified; sorting lets tests compare with fixed
        // lists.
        std::sort(names.begin(), names.end());
        return names;
    }

    platform::Runtime runtime;
};

// This has to match a whole name, so neither a journal file ending in "-wal" nor a numbered name
// ending in "-2.sqlite" counts as a match.
const std::regex set_aside_name(R"(mail-unopened-\d{8}T\d{6}\.sqlite)");

} // namespace

TEST_F(BuildState, FreshFolderIsPrivateAndStartsWithDefaults)
{
    const fs::path folder = root / "deep" / "data";
    // Neither "deep" nor "data" exists yet, so start-up has to create the parent as well. The
    // state stays alive during the listing below, which is why SQLite's -shm and -wal files are
    // expected beside the open database.
    auto state = build(folder);
    ASSERT_TRUE(state);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "mail.sqlite"), 0600u);
    // Reading the settings creates none of their files.
    EXPECT_EQ(names_in(folder),
              (std::vector<std::string>{"mail.sqlite", "mail.sqlite-shm", "mail.sqlite-wal"}));
    EXPECT_EQ(state->compose.snapshot(), ComposePrefs{});
    EXPECT_EQ(state->desktop->snapshot(), DesktopState{});
    EXPECT_EQ(state->compose.path(), folder / "compose.json");
    EXPECT_EQ(hygiene_file_path(*state), folder / "hygiene.json");
    EXPECT_EQ(take_startup_notice(*state), std::nullopt);

    ASSERT_TRUE(state->mail);
    // The debug text tells which key store was chosen without storing anything in it.
    EXPECT_EQ(state->mail->secrets->debug_text(), "MemorySecrets");
    EXPECT_EQ(state->mail->picture_proxy_prefix, "wh-img://localhost/?u=");
    // The inputs asked for "My Downloads"; test-only mode overrides that.
    EXPECT_EQ(state->download_folder, root / "throwaway" / "Downloads");
    EXPECT_EQ(state->labels, default_shell_labels());
    // The comparison starts at "/common", so the host before it is not checked. If that part were
    // missing, substr would throw and the test would fail.
    EXPECT_EQ(state->microsoft.authority.substr(state->microsoft.authority.find("/common")),
              "/common/oauth2/v2.0");
    EXPECT_EQ(state->microsoft.imap.port, 993);
    EXPECT_EQ(state->microsoft.smtp.security, core::ConnectionSecurity::startTls);

    // An existing folder with loose bits is tightened; a normal run keeps the shell's download
    // folder and uses the system key store.
    const fs::path loose = root / "loose";
    // The mode of a new folder depends on the process umask, so 0755 is set explicitly before
    // start-up has to narrow it to 0700.
    fs::create_directory(loose);
    ::chmod(loose.c_str(), 0755);
    // This calls build_app_state directly because the fixture's build helper leaves test-only mode
    // on.
    auto normal = build_app_state(inputs(loose, false));
    ASSERT_TRUE(normal);
    EXPECT_EQ(mode_of(loose), 0700u);
    EXPECT_EQ((*normal)->download_folder, root / "My Downloads");
    EXPECT_EQ((*normal)->mail->secrets->debug_text(), "SystemSecrets");
}

TEST_F(BuildState, WithoutADataFolderEverythingLivesInMemory)
{
    auto state = build_app_state(inputs(std::nullopt));
    ASSERT_TRUE(state);
    EXPECT_FALSE((*state)->mail->store->path());
    EXPECT_EQ(hygiene_file_path(**state), std::nullopt);
    // An update succeeds without a file behind it: the change is kept in memory.
    ASSERT_TRUE((*state)->compose.update([](ComposePrefs& prefs) { prefs.undoSendSeconds = 3; }));
    // An empty root also shows that the throwaway folder, though named in the inputs, was not
    // created.
    EXPECT_EQ(names_in(root), std::vector<std::string>{});
}

TEST_F(BuildState, SettingsFilesAreReadAtStart)
{
    fs::create_directory(root / "data");
    std::ofstream(root / "data" / "compose.json") << R"({"undoSendSeconds": 5})";
    std::ofstream(root / "data" / "reader.json") << R"({"remoteImages": "always"})";
    std::ofstream(root / "data" / "privacy.json") << R"({"days":{},"seen":{"ab":"2025-03-14"}})";
    std::ofstream(root / "data" / "assistants.json") << R"({"settings": {"isOn": true}})";
    // A key given twice: the whole file is invalid and gives the defaults.
    std::ofstream(root / "data" / "desktop.json")
        << R"({"toldStillRunning": true, "toldStillRunning": true})";

    auto state = build(root / "data");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->compose.snapshot().undoSendSeconds, 5u);
    EXPECT_EQ(remote_images_prefs_snapshot(*state).policy, RemoteImagesPolicy::always);
    EXPECT_EQ(state->privacy.snapshot().seen.at("ab"), "2025-03-14");
    EXPECT_TRUE(state->assistants.snapshot().settings.isOn);
    // Both copies of the repeated key say true and the default is false, so this would fail if the
    // reader took either copy.
    EXPECT_EQ(state->desktop->snapshot(), DesktopState{});

    // hygiene.json is left to the start-up task, which clamps what it names.
    EXPECT_EQ(waiting_on_days_from_file(hygiene_file_path(*state)), std::nullopt);
    std::ofstream(root / "data" / "hygiene.json") << R"({"waitingOnDays": 30})";
    // The file is read at the time of the call: it gave nothing before it was written, and now 30
    // comes back as 14, the upper limit.
    EXPECT_EQ(waiting_on_days_from_file(hygiene_file_path(*state)), 14);
}

TEST_F(BuildState, DamagedDatabasesAreSetAsideAndStartedAfresh)
{
    // A text file, and a real database cut short beside its journal files.
    fs::create_directory(root / "text");
    std::ofstream(root / "text" / "mail.sqlite") << "These are not the bytes of a database.\n";

    {
        // The inner scope closes the store before its file is cut, so no open connection can write
        // to it afterwards.
        auto real = store::open_mail_store(root / "cut");
        ASSERT_TRUE(real);
    }
    const fs::path cut = root / "cut" / "mail.sqlite";
    // The file must be larger than the 4096 bytes it is cut to; on a smaller file resize_file
    // would add zeros instead of removing pages.
    ASSERT_GT(fs::file_size(cut), 8192u);
    fs::resize_file(cut, 4096);
    std::ofstream(root / "cut" / "mail.sqlite-wal") << "wal";
    std::ofstream(root / "cut" / "mail.sqlite-shm") << "shm";

    for (const char* name : {"text", "cut"}) {
        // Names the folder in failure output, since both cases run through the same checks.
        SCOPED_TRACE(name);
        const fs::path folder = root / name;
        auto state = build(folder);
        ASSERT_TRUE(state);

        std::vector<std::string> aside;
        for (const auto& file : names_in(folder))
            if (std::regex_match(file, set_aside_name))
                aside.push_back(file);
        // Exactly one database was set aside. This ends the test on failure because aside[0] is
        // read below.
        ASSERT_EQ(aside.size(), 1u);
        if (std::string(name) == "text") {
            EXPECT_EQ(bytes_of(folder / aside[0]), "These are not the bytes of a database.\n");
        } else {
            // Its journal files go with it.
            EXPECT_TRUE(fs::exists(folder / (aside[0] + "-wal")));
            EXPECT_TRUE(fs::exists(folder / (aside[0] + "-shm")));
        }

        // The fresh database works and holds the starter templates.
        EXPECT_EQ(count(folder / "mail.sqlite", "SELECT COUNT(*) FROM mailTemplate"),
                  static_cast<std::int64_t>(store::starter_templates().size()));

        // The user is told once, by the set-aside file's name.
        EXPECT_EQ(take_startup_notice(*state), aside[0]);
        // Taking the notice clears it, so a second call has nothing to give.
        EXPECT_EQ(take_startup_notice(*state), std::nullopt);
    }
}

TEST_F(BuildState, SalvageCopiesTheUsersRowsAndSkipsRowsThatNoLongerFit)
{
    const fs::path folder = root / "data";
    {
        // Opening and closing a store leaves a file with the full schema, which the raw SQL below
        // can then fill.
        auto old = store::open_mail_store(folder);
        ASSERT_TRUE(old);
    }
    {
        Connection db = open_file(folder / "mail.sqlite");
        // Foreign keys are switched off so that i2 can be stored without its account. i3 is
        // inserted after it, so a copy that stopped at the first refused row would lose i3 and be
        // noticed.
        ASSERT_TRUE(db.execute_batch(R"SQL(
            PRAGMA foreign_keys = 0;
            INSERT INTO account (id, name, address, colorIndex, configuration, createdAt)
                VALUES ('a1', 'Work', 'me@x.org', 1, '{}', 5);
            INSERT INTO identity (id, accountID, payload) VALUES ('i1', 'a1', '{}');
            -- Its account was lost: the copy refuses it by its foreign key.
            INSERT INTO identity (id, accountID, payload) VALUES ('i2', 'gone', '{}');
            INSERT INTO identity (id, accountID, payload) VALUES ('i3', 'a1', '{}');
            DELETE FROM mailTemplate;
            INSERT INTO mailTemplate (id, payload) VALUES ('mine', '{"id":"mine","name":"n","subject":"","bodyHtml":"b"}');
            INSERT INTO folder (id, accountID, name, role) VALUES ('a1/INBOX', 'a1', 'INBOX', 'inbox');
        )SQL"));
    }

    // The time is passed in and not read from a clock, but the check below pins just the shape of
    // the file name, not its digits.
    auto recovered = recover_damaged_database(folder, 1'741'944'605'000);
    ASSERT_TRUE(recovered) << recovered.error().message;
    EXPECT_TRUE(std::regex_match(recovered->set_aside.filename().string(), set_aside_name));
    const fs::path fresh = folder / "mail.sqlite";
    EXPECT_EQ(count(fresh, "SELECT COUNT(*) FROM account WHERE id = 'a1'"), 1);
    // Of i1, i2 and i3, the two whose account exists arrive.
    EXPECT_EQ(count(fresh, "SELECT COUNT(*) FROM identity"), 2);
    EXPECT_EQ(count(fresh, "SELECT COUNT(*) FROM identity WHERE id = 'i2'"), 0);
    // One template means that the user's own is there and that the starter templates of a fresh
    // database were not added to it.
    EXPECT_EQ(count(fresh, "SELECT COUNT(*) FROM mailTemplate"), 1);
    EXPECT_EQ(count(fresh, "SELECT COUNT(*) FROM folder"), 0); // mail is fetched again
    // The set-aside file itself is left as it was found.
    EXPECT_EQ(count(recovered->set_aside, "SELECT COUNT(*) FROM identity"), 3);
}

TEST_F(BuildState, ARecoveryThatCannotMakeTheFreshFileLeavesTheOldOneToTryAgain)
{
    const fs::path folder = root / "data";
    {
        auto old = store::open_mail_store(folder);
        ASSERT_TRUE(old);
    }
    // The temporary connection closes at the end of this statement. SQLite then folds the journal
    // into the main file, so the bytes read next include the new row.
    ASSERT_TRUE(open_file(folder / "mail.sqlite")
                    .execute("INSERT INTO account (id, name, address, colorIndex, configuration, "
                             "createdAt) VALUES ('a1', 'Work', 'me@x.org', 1, '{}', 5)"));
    const std::string before = bytes_of(folder / "mail.sqlite");

    // A disk with no room for a new file: the set-aside succeeds, the fresh database does not.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child runs the recovery because a file size limit applies to a whole process and would
    // otherwise hamper later tests. Ignoring SIGXFSZ turns a write past the limit into an ordinary
    // error; by default the signal would kill the child.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Both the soft and the hard limit are 16,384 bytes. Files that are already larger keep
        // their content, but no write can go beyond that offset.
        const rlimit room{16 * 1024, 16 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &room);
        // The parent can't see assertions made in the child, so the result travels as exit status
        // 0 or 1. Leaving through _exit also skips destructors and the test framework's own
        // ending, so the child does not tear down what the parent still uses.
        auto recovered = recover_damaged_database(folder, 1'741'944'605'000);
        ::_exit(!recovered && recovered.error().message.starts_with(
                                  "The mail database couldn't be read: ")
                    ? 0
                    : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status has a meaning only after a normal exit, so WIFEXITED is tested first; a
    // child killed by a signal fails here too.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The old file is back where the next start looks, and nothing else is left behind.
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"mail.sqlite"});
    EXPECT_TRUE(bytes_of(folder / "mail.sqlite") == before); // too long to print
    // So once there is room the user's rows are there again.
    auto state = build(folder);
    ASSERT_TRUE(state);
    // The row comes back through an ordinary start, without any repair step by the test.
    EXPECT_EQ(count(folder / "mail.sqlite", "SELECT COUNT(*) FROM account WHERE id = 'a1'"), 1);
}

TEST_F(BuildState, SetAsideNamesCountUpWhileTaken)
{
    const std::string stamp = "20250314T093005";
    EXPECT_EQ(set_aside_database_path(root, stamp), root / "mail-unopened-20250314T093005.sqlite");
    // The database name itself is free here, but a lone journal file already blocks it: a database
    // moved to that name would find itself beside a journal that isn't its own.
    std::ofstream(root / "mail-unopened-20250314T093005.sqlite-wal") << "";
    EXPECT_EQ(set_aside_database_path(root, stamp),
              root / "mail-unopened-20250314T093005-2.sqlite");
    // Now the name ending in -2 is taken as well, so the count moves on to 3.
    std::ofstream(root / "mail-unopened-20250314T093005-2.sqlite") << "";
    EXPECT_EQ(set_aside_database_path(root, stamp),
              root / "mail-unopened-20250314T093005-3.sqlite");
}

TEST_F(BuildState, RefusalsEndStartUpWithTheirSentence)
{
    // A database from a newer version is refused and left byte for byte as it was.
    fs::create_directory(root / "newer");
    {
        Connection db = open_file(root / "newer" / "mail.sqlite");
        // A user_version of 2 is what makes this otherwise sound database count as newer.
        ASSERT_TRUE(db.execute_batch("CREATE TABLE future (x); PRAGMA user_version = 2;"));
    }
    const std::string before = bytes_of(root / "newer" / "mail.sqlite");
    auto newer = build_app_state(inputs(root / "newer"));
    ASSERT_FALSE(newer);
    EXPECT_EQ(newer.error().message,
              "The mail database couldn't be read: A newer version of WrenHollow has used this "
              "mail database.");
    EXPECT_EQ(bytes_of(root / "newer" / "mail.sqlite"), before);
    // Unlike a damaged file, a newer one is not set aside, and the refused attempt leaves no
    // journal files either.
    EXPECT_EQ(names_in(root / "newer"), std::vector<std::string>{"mail.sqlite"});

    // A data folder that cannot be a folder.
    std::ofstream(root / "file") << "x";
    // The path exists but is a regular file, so the failure comes from the folder and must not be
    // blamed on the mail database.
    auto not_folder = build_app_state(inputs(root / "file"));
    ASSERT_FALSE(not_folder);
    EXPECT_FALSE(not_folder.error().message.starts_with("The mail database"))
        << not_folder.error().message;
}

TEST_F(BuildState, EngineNoticesReachTheEventChannel)
{
    auto state = build(root / "data");
    ASSERT_TRUE(state);
    // Subscribed before the event is raised, so the receiver is in place to catch it.
    auto receiver = state->events.subscribe();
    sync::sync_event::States states;
    states.states = {{"a", sync::AccountSyncState::idle()},
                     {"b", sync::AccountSyncState::syncing("Checking Inbox")},
                     {"c", sync::AccountSyncState::failed("No.")}};
    // Calls the engine's event callback directly, so the test needs no sync run and no server.
    state->mail->engine->shared()->on_event(states);
    auto event = test::run_task(runtime, receiver.recv());
    ASSERT_TRUE(event);
    // get_if gives null when the event is of another kind, which the next check turns into a clear
    // failure.
    auto* accounts = std::get_if<sync::app_event::Accounts>(&*event);
    ASSERT_NE(accounts, nullptr);
    EXPECT_EQ(accounts->states.size(), 3u);
}

TEST_F(BuildState, AnAccountBackFromAFailureWakesTheOutbox)
{
    auto state = build(root / "data");
    ASSERT_TRUE(state);
    const auto& engine = state->mail->engine->shared();
    // The order matters: the account must first be failed, so that the idle status that follows
    // counts as a return.
    sync::set_account_status(engine, "a", sync::AccountStatus::failed("No."));
    sync::set_account_status(engine, "a", sync::AccountStatus::idle());
    // A wait of zero seconds can succeed only when the wake is already pending, so the signal has
    // to be kept even though nobody was waiting when it came.
    EXPECT_TRUE(
        test::run_task(runtime, state->mail->outbox->wake->wait_for(std::chrono::seconds(0))));
}

TEST_F(BuildState, NewMailNoticesSkipMessagesThatAreGone)
{
    auto state = build_app_state(inputs(std::nullopt));
    ASSERT_TRUE(state);
    const auto& store = (*state)->mail->store;
    auto added = store->write_transaction([](Connection& db) -> store::StoreResult<void> {
        if (auto done = db.execute_batch(R"SQL(
            INSERT INTO account (id, name, address, colorIndex, configuration, createdAt)
                VALUES ('a', 'A', 'me@x.org', 0, '{}', 0);
            INSERT INTO folder (id, accountID, name, role) VALUES ('a/INBOX', 'a', 'INBOX', 'inbox');
        )SQL");
            !done)
            return std::unexpected(store::StoreError(done.error()));
        // Only m1 and m3 are stored; m2 is left out so that the notices below name a message that
        // no longer exists.
        for (const auto& [id, uid, from, seen] :
             {std::tuple{"m1", 1, "Me@X.org", 1}, std::tuple{"m3", 3, "ann@y.org", 0}}) {
            if (auto done = db.execute(
                    "INSERT INTO message (id, accountID, folderID, uid, threadID, subject, "
                    "fromName, fromAddress, \"to\", cc, date, isSeen, isFlagged, isAnswered, "
                    "hasAttachments, categoryID, senderText, recipientsText, snippet) VALUES (?, "
                    "'a', 'a/INBOX', ?, 't', 'Hi', 'N', ?, '[]', '[]', 0, ?, 0, 0, 0, "
                    "'updates', '', '', 'Preview')",
                    id, uid, from, seen);
                !done)
                return std::unexpected(store::StoreError(done.error()));
        }
        return {};
    });
    ASSERT_TRUE(added) << added.error().sentence();

    NewMailNotices notices({"m1", "m2", "m3"}, store, {"me@x.org"});
    auto first = notices.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, "m1");
    EXPECT_TRUE(first->fromOwnAddress);
    EXPECT_TRUE(first->isSeen);
    EXPECT_EQ(first->snippet, "Preview");
    EXPECT_EQ(first->categoryID, "updates");
    auto second = notices.next();
    ASSERT_TRUE(second);
    // The missing m2 is passed over within one call; it does not produce an empty result, which a
    // caller would take for the end.
    EXPECT_EQ(second->id, "m3");
    EXPECT_FALSE(second->fromOwnAddress);
    EXPECT_FALSE(notices.next());
}
