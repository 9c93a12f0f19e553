// Sync errors and their sentences, the row helpers, and the shared worker state.

#include "fake_mail_server.hpp"
#include "support/run_task.hpp"
#include "sync/sync_error.hpp"
#include "sync/worker_state.hpp"

#include <gtest/gtest.h>

using namespace wh;
using namespace wh::sync;
using imap::ImapError;

namespace {

// Every case passes one error through both formatters. They agree except on an empty server text,
// where the display text stays empty while the sentence falls back to reconnect_sentence, so a
// person reading the status still gets something.
TEST(SyncErrors, DisplayTextAndStatusSentence)
{
    struct Case {
        SyncError error;
        std::string display;
        std::string sentence;
    };
    // This is both an expected result and, further down, an input. As an input it arrives with
    // read access yet keeps its "couldn't be updated" opening, so the opening already in the text
    // wins over the access kind.
    const std::string wrapped = "The mail database couldn't be updated: disk I/O error";
    const Case cases[] = {
        // The store's own opening gives way to the one saying what was being done.
        {SyncError::from_store({StoreAccess::write, "The mail database failed: disk I/O error"}),
         wrapped, wrapped},
        {SyncError::from_store({StoreAccess::read, "The mail database failed: locked"}),
         "The mail database couldn't be read: locked",
         "The mail database couldn't be read: locked"},
        {SyncError::from_store(
             {StoreAccess::read, "A value in the mail database couldn't be read: bad JSON"}),
         "The mail database couldn't be read: A value in the mail database couldn't be read: bad "
         "JSON",
         "The mail database couldn't be read: A value in the mail database couldn't be read: bad "
         "JSON"},
        // A text that already carries an opening is not wrapped a second time.
        {SyncError::from_store({StoreAccess::read, wrapped}), wrapped, wrapped},
        {SyncError::from_server(ImapError::sentence("")), "", std::string(reconnect_sentence)},
        {SyncError::from_server(ImapError::sentence("The server took too long to answer.")),
         "The server took too long to answer.", "The server took too long to answer."},
        {SyncError::from_server(ImapError::sign_in_refused("The password was not accepted.")),
         fmt_imap_error(ImapError::sign_in_refused("The password was not accepted.")),
         fmt_imap_error(ImapError::sign_in_refused("The password was not accepted."))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fmt_sync_error(c.error), c.display);
        EXPECT_EQ(sync_error_sentence(c.error), c.sentence);
    }
}

// The wording depends on the action kind, the count and the deleting flag together, so each case
// pins one combination.
TEST(SyncErrors, RefusedActionSentences)
{
    using K = PendingAction::Kind;
    struct Case {
        PendingAction action;
        // Only a count of 1 takes the singular "message" and "it's"; 0 reads as "0 messages" and
        // "they're".
        std::size_t count;
        // This matters for trash: true gives the "wouldn't delete" wording, false gives "wouldn't
        // move ... out of". Purge says delete even when it is false, while restore and archive
        // keep their move wording even when it is true.
        bool deleting;
        std::string expected;
    };
    const Case cases[] = {
        {{K::purge, {}},
         3,
         false,
         "The server wouldn't delete 3 messages in Work, so they're still there. It said: No."},
        {{K::purge, {}},
         1,
         false,
         "The server wouldn't delete 1 message in Work, so it's still there. It said: No."},
        {{K::trash, {}},
         1,
         true,
         "The server wouldn't delete 1 message in Work, so it's still there. It said: No."},
        {{K::trash, {}},
         2,
         false,
         "The server wouldn't move 2 messages out of Work, so they're back where they were. It "
         "said: No."},
        {{K::restore, {}},
         1,
         false,
         "The server wouldn't move 1 message back to Work, so it's still where it was moved to. "
         "It said: No."},
        {{K::restore, {}},
         4,
         true,
         "The server wouldn't move 4 messages back to Work, so they're still where they were "
         "moved to. It said: No."},
        {{K::archive, {}},
         0,
         true,
         "The server wouldn't move 0 messages out of Work, so they're back where they were. It "
         "said: No."},
        {{K::folder, "a/b"},
         1,
         false,
         "The server wouldn't move 1 message out of Work, so it's back where it was. It said: "
         "No."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(server_action_failure_text(c.action, c.count, "Work", c.deleting, "No."),
                  c.expected);
}

TEST(SyncErrors, PendingActionTexts)
{
    using K = PendingAction::Kind;
    // Matching is exact and case-sensitive, so "Archive" gives nullopt. For a folder, everything
    // after the first colon becomes the target, slash included, and a bare "folder:" still parses,
    // with an empty target.
    const std::pair<std::string, std::optional<PendingAction>> cases[] = {
        {"archive", PendingAction{K::archive, {}}},
        {"trash", PendingAction{K::trash, {}}},
        {"inbox", PendingAction{K::inbox, {}}},
        {"junk", PendingAction{K::junk, {}}},
        {"purge", PendingAction{K::purge, {}}},
        {"restore", PendingAction{K::restore, {}}},
        {"folder:acct/Work", PendingAction{K::folder, "acct/Work"}},
        {"folder:", PendingAction{K::folder, ""}},
        {"moved", std::nullopt},
        {"Archive", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parse_pending_action(text), expected) << text;
}

// The id and uid are set independently, with no check that they agree, which lets a test pair an
// id such as "f#big" with a uid that doesn't fit in 32 bits.
SyncMessage row(std::string id, std::int64_t uid, bool seen = false, bool flagged = false)
{
    SyncMessage m;
    m.id = std::move(id);
    m.uid = uid;
    m.isSeen = seen;
    m.isFlagged = flagged;
    return m;
}

TEST(SyncErrors, RowHelpersKeepOrderAndSkipPlaceholders)
{
    // Besides two ordinary rows, the list holds uids of -1 and 0, and 5,000,000,000, which is
    // above the 32-bit limit of 4,294,967,295. Only 9 and 3 come out as server uids, in row order,
    // while ids_of_rows keeps all five ids.
    const std::vector rows = {row("f#9", 9, true), row("f#-1", -1, true), row("f#0", 0),
                              row("f#3", 3, false, true), row("f#big", 5'000'000'000)};
    EXPECT_EQ(server_uids_of(rows), (std::vector<std::uint32_t>{9, 3}));
    EXPECT_EQ(ids_of_rows(rows).size(), 5u);
    const auto on_server = rows_on_server(rows);
    // One more row than there were uids above. That third row shows up in neither the seen nor the
    // unseen list below, so uids_where drops unusable uids itself, even from rows that passed this
    // filter.
    ASSERT_EQ(on_server.size(), 3u);
    EXPECT_EQ(uids_where(on_server, is_seen_row), (std::vector<std::uint32_t>{9}));
    EXPECT_EQ(uids_where(on_server, is_unseen_row), (std::vector<std::uint32_t>{3}));
    EXPECT_EQ(uids_where(on_server, is_flagged_row), (std::vector<std::uint32_t>{3}));
    EXPECT_EQ(uids_where(on_server, is_unflagged_row), (std::vector<std::uint32_t>{9}));

    // The old value 1 is there to be overwritten: row 9 moved to 109, so "f#9" becomes 109. Uid 4
    // has no row and row 3 has no new uid, so neither adds an entry.
    std::map<std::string, std::uint32_t> by_id = {{"f#9", 1}};
    moved_uid_map(rows, {{9, 109}, {4, 104}}, by_id);
    EXPECT_EQ(by_id, (std::map<std::string, std::uint32_t>{{"f#9", 109}}));
    // With no moves, the entry from the earlier call stays, so one map can gather results over
    // several calls.
    moved_uid_map(rows, {}, by_id);
    EXPECT_EQ(by_id.size(), 1u);

    std::vector<mime::MessageSummary> summaries(3);
    summaries[0].uid = 4;
    summaries[1].uid = 5;
    summaries[1].isSeen = true;
    summaries[2].uid = 6;
    // Ids are built as the folder id, "#" and the uid. Uid 5 is seen and so left out.
    const auto unseen = unseen_summary_ids("a/INBOX", summaries);
    EXPECT_EQ(unseen, (std::set<std::string>{"a/INBOX#4", "a/INBOX#6"}));
    // The result follows the order of this list, not the sorted order of the set: 6 comes before
    // 4.
    const std::vector<std::string> fresh = {"a/INBOX#6", "a/INBOX#5", "a/INBOX#4"};
    EXPECT_EQ(keep_ids_in_set(fresh, unseen), (std::vector<std::string>{"a/INBOX#6", "a/INBOX#4"}));
    const std::vector<std::uint32_t> uids = {7, 2};
    EXPECT_EQ(message_ids_for_uids("a/Sent", uids),
              (std::vector<std::string>{"a/Sent#7", "a/Sent#2"}));

    std::vector<StoredFolder> folders(2);
    folders[0].id = "a/X";
    folders[0].name = "X";
    folders[0].role = FolderRole::archive;
    folders[1].id = "a/Y";
    // No role is set here, so the folder keeps the default one, which the server folder check
    // below expects to be inbox.
    folders[1].name = "Y";
    // The folder list wins over the stored rows: "a/X" changes from "old" to "X", "a/Y" is added,
    // and "a/Z", known only from the rows, is kept.
    auto names = folder_names_from_rows({{"a/X", "old"}, {"a/Z", "Z"}}, folders);
    EXPECT_EQ(names, (FolderNames{{"a/X", "X"}, {"a/Y", "Y"}, {"a/Z", "Z"}}));
    EXPECT_EQ(server_folders_of(folders),
              (std::vector<ServerFolder>{{"X", FolderRole::archive}, {"Y", FolderRole::inbox}}));
    // "Q" matches no folder and is ignored rather than added.
    EXPECT_EQ(keep_listed_folders(folders, {"Y", "Q"}).size(), 1u);
    EXPECT_EQ(named_uid("X", 4), (std::pair<std::string, std::uint32_t>{"X", 4}));
}

// Gives each test a new in-memory store and a new shared state, with reported statuses collected
// for checking. The connector is not the fake server, so a test that needs a session has to fill
// the slot itself.
class WorkerState : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto opened = store::MailStore::open_in_memory();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a
        // null store or shared state.
        ASSERT_TRUE(opened);
        db = *opened;
        store::StoredAccount account;
        account.id = "acct-1";
        // The worker's store wraps the same db the tests hold, so a change made directly through
        // db is what the worker reads next.
        shared = std::make_shared<WorkerShared>(
            account, SyncSettings{}, imap::Credential::password("secret"),
            std::make_shared<SqliteSyncStore>(db), std::make_shared<imap::MailServerConnector>(),
            [this](AccountStatus status) { reported.push_back(std::move(status)); },
            [](std::vector<std::string>) {}, [] {});
    }

    // Members are destroyed in reverse order, so the runtime outlives the store and the shared
    // state.
    platform::Runtime runtime;
    store::MailStorePtr db;
    std::shared_ptr<WorkerShared> shared;
    std::vector<AccountStatus> reported;
};

TEST_F(WorkerState, WakeRequestsMergeAndStartNowEndsTheSettleWait)
{
    wake_worker(*shared, false, false, false);
    EXPECT_EQ(shared->control.lock()->wake_request, (WakeRequest{false, false, false}));
    wake_worker(*shared, true, false, false);
    // Flags merge by OR with the pending request: the first flag from the call before and the
    // third from this one give {true, false, true}.
    wake_worker(*shared, false, false, true);
    EXPECT_EQ(shared->control.lock()->wake_request, (WakeRequest{true, false, true}));
    // The wakes came before this wait, yet it succeeds, so a signal sent while nobody is waiting
    // is remembered.
    EXPECT_TRUE(test::run_task(runtime, shared->wake_notify.wait_for(std::chrono::seconds(1))));

    auto waiter = std::make_shared<platform::WakeSignal>();
    // The lock is held only for this statement, which leaves it free for wake_worker to take next.
    shared->control.lock()->waiter = waiter;
    wake_worker(*shared, false, false, false);
    // A wake without the second flag leaves the waiter unsignalled, so this short wait is meant to
    // run out.
    EXPECT_FALSE(test::run_task(runtime, waiter->wait_for(std::chrono::milliseconds(20))));
    EXPECT_TRUE(shared->control.lock()->waiter);
    wake_worker(*shared, false, true, false);
    EXPECT_TRUE(test::run_task(runtime, waiter->wait_for(std::chrono::seconds(1))));
    // Starting now signals the waiter and also clears it from the shared state.
    EXPECT_FALSE(shared->control.lock()->waiter);
    // Nothing has taken the request in between, so the second flag joins the two set earlier.
    EXPECT_EQ(shared->control.lock()->wake_request, (WakeRequest{true, true, true}));
}

TEST_F(WorkerState, StepsShowAtOnceOnlyWhenThePassSaysSo)
{
    set_step(*shared, "Checking for new mail");
    // The flag is read at each set_step call: the step already reported keeps false, and only the
    // next one carries true.
    shared->control.lock()->show_steps_now = true;
    set_step(*shared, "Downloading 2 messages");
    EXPECT_EQ(reported, (std::vector{AccountStatus::step("Checking for new mail", false),
                                     AccountStatus::step("Downloading 2 messages", true)}));
}

TEST_F(WorkerState, ConnectedSessionReusesTheSlotOrReportsTheStoredRefusal)
{
    auto fake = std::make_shared<test::FakeMailServer>();
    SessionSlot slot = fake;
    auto reused = test::run_task(runtime, connected_session(*shared, slot));
    ASSERT_TRUE(reused);
    // The caller gets the very server object in the slot, not a new session.
    EXPECT_EQ(reused->get(), fake.get());
    EXPECT_TRUE(fake->call_names().empty()); // not even ensure_connected

    // With an empty slot, the stored refusal comes back as a server error carrying both its text
    // and its link, and the slot stays empty.
    shared->control.lock()->sign_in_failure = SignInFailure{"Sign in again.", "https://help"};
    SessionSlot empty;
    auto refused = test::run_task(runtime, connected_session(*shared, empty));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              SyncError::from_server(ImapError::sign_in_refused("Sign in again.", "https://help")));
    EXPECT_FALSE(empty);
}

TEST_F(WorkerState, FolderNamesOfAnUnreadableStoreAreEmpty)
{
    ASSERT_TRUE(db->write_transaction([](platform::Connection& c) -> store::StoreResult<void> {
        return store::from_sql(c.execute_batch("INSERT INTO account (id, name, address, "
                                               "colorIndex, configuration, createdAt) VALUES "
                                               "('acct-1', 'a', 'a@b.c', 0, '{}', 0);"
                                               "INSERT INTO folder (id, accountID, name, role) "
                                               "VALUES ('acct-1/INBOX', 'acct-1', 'INBOX', "
                                               "'inbox')"));
    }));
    // This first lookup shows the row is readable, so the empty result at the end can only come
    // from the failed read.
    EXPECT_EQ(folder_names_by_id(*shared), (FolderNames{{"acct-1/INBOX", "INBOX"}}));
    // Renaming the table makes a later query on folder fail while the database itself stays open.
    // folder_names_by_id turns that failure into an empty map, so its callers can't tell it from
    // an account without folders.
    ASSERT_TRUE(db->write_transaction([](platform::Connection& c) -> store::StoreResult<void> {
        return store::from_sql(c.execute_batch("ALTER TABLE folder RENAME TO folder_gone"));
    }));
    EXPECT_TRUE(folder_names_by_id(*shared).empty());
}

} // namespace
