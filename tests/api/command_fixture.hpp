#pragma once
// What the command tests share: calling a command as the interface does, a database whose
// accounts the program can list behind an application state, and a real application state
// built in a temporary folder.

#include "api/commands/entry.hpp"
#include "api/state/build_app_state.hpp"
#include "api/state/services.hpp"
#include "platform/clock.hpp"
#include "store/accounts.hpp"
#include "store/mail_fixture.hpp"
#include "store/store_fixture.hpp"
#include "support/run_task.hpp"

#include <algorithm>
#include <filesystem>
#include <sqlite3.h>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wh::test {

// The command's JSON result, or its error sentence as {"error": sentence}.
inline nlohmann::json call_command(platform::Runtime& runtime, api::AppState& state,
                                   std::string_view name, nlohmann::json args = nullptr)
{
    auto outcome = run_task(runtime, api::dispatch_command(state, name, std::move(args)));
    if (!outcome)
        return nlohmann::json{{"error", outcome.error().message}};
    return nlohmann::json::parse(*outcome);
}

// An application state built as the program builds it, with its folders under `root` (in
// test-only mode unless asked otherwise); none (and a failure) when it can't be built.
inline std::shared_ptr<api::AppState> build_test_app_state(const std::filesystem::path& root,
                                                           platform::Runtime& runtime,
                                                           bool test_only = true)
{
    api::AppStateInputs in;
    in.test_mode.test_only = test_only;
    in.test_mode.throwaway_directory = root / "throwaway";
    in.data_folder = root / "data";
    in.download_folder = root / "downloads";
    in.runtime = &runtime;
    auto built = api::build_app_state(std::move(in));
    if (!built) {
        ADD_FAILURE() << built.error().message;
        return nullptr;
    }
    return *built;
}

// Runs one statement in its own write transaction; a failure fails the test.
template <class... Args>
void execute_sql(const store::MailStore& store, std::string_view text, const Args&... args)
{
    auto done = store.write_transaction([&](platform::Connection& c) -> store::StoreResult<void> {
        auto r = c.execute(text, args...);
        if (!r)
            return std::unexpected(store::StoreError(r.error()));
        return {};
    });
    ASSERT_TRUE(done) << text;
}

// Account "a" (Home, me@example.com) with a folder "a/<name>" for each name and role.
inline void add_home_account(const store::MailStore& store,
                             std::initializer_list<std::pair<const char*, const char*>> folders)
{
    store::StoredAccount account;
    account.id = "a";
    account.name = "Home";
    account.address = "me@example.com";
    ASSERT_TRUE(store::save_account(store, account));
    for (auto [name, role] : folders)
        execute_sql(store, "INSERT INTO folder (id, accountID, name, role) VALUES (?, 'a', ?, ?)",
                    std::string("a/") + name, std::string(name), std::string(role));
}

// A mail database behind an application state, as the commands meet it.
class CommandDatabase : public MailDatabase {
protected:
    // Gives every account row the configuration the program saves, so that it can be listed.
    void configure_accounts()
    {
        auto scratch = store::MailStore::open_in_memory();
        ASSERT_TRUE(scratch);
        store::StoredAccount saved;
        saved.id = "x";
        saved.name = "x";
        saved.address = "x@example.com";
        ASSERT_TRUE(store::save_account(**scratch, saved));
        const auto configuration = (*scratch)->read_transaction(
            [](platform::Connection& c) -> store::StoreResult<std::string> {
                return store::from_sql(
                    c.query_value<std::string>("SELECT configuration FROM account"));
            });
        ASSERT_TRUE(configuration);
        sql("UPDATE account SET configuration = ?", *configuration);
    }

    // Puts the database behind `state` with the clock stopped at `now_ms`, and starts
    // listening to what the commands announce.
    void connect_state(std::int64_t now_ms)
    {
        auto mail = std::make_shared<api::MailServices>();
        mail->store = db;
        state.mail = mail;
        api::set_clock(state, std::make_shared<platform::TestClock>(now_ms));
        events = std::make_unique<sync::AppEventReceiver>(state.events.subscribe());
    }

    platform::Runtime runtime;
    api::AppState state;
    std::unique_ptr<sync::AppEventReceiver> events;
};

// A built application state with account "a" (me@example.com) and its folders INBOX, Sent,
// Trash and Projects.
class AppStateFolder : public TempFolder {
protected:
    void SetUp() override
    {
        TempFolder::SetUp();
        state = build_test_app_state(root, runtime);
        ASSERT_TRUE(state);
        store = state->mail->store;
        add_home_account(
            *store,
            {{"INBOX", "inbox"}, {"Sent", "sent"}, {"Trash", "trash"}, {"Projects", "other"}});
    }

    template <class... Args> void sql(std::string_view text, const Args&... args)
    {
        execute_sql(*store, text, args...);
    }

    nlohmann::json call(std::string_view name, nlohmann::json args = nullptr)
    {
        return call_command(runtime, *state, name, std::move(args));
    }

    platform::Runtime runtime;
    std::shared_ptr<api::AppState> state;
    store::MailStorePtr store;
};

// The statements an in-memory database runs while the log lives (such a store reads on its
// writer, whose statements are traced; a connection has one trace, so one log at a time).
class StatementLog {
public:
    explicit StatementLog(const store::MailStore& db)
    {
        auto done = db.read_transaction([&](platform::Connection& c) -> store::StoreResult<void> {
            handle_ = c.handle();
            return {};
        });
        EXPECT_TRUE(done);
        sqlite3_trace_v2(handle_, SQLITE_TRACE_STMT, &StatementLog::seen, this);
    }
    ~StatementLog() { sqlite3_trace_v2(handle_, 0, nullptr, nullptr); }
    StatementLog(const StatementLog&) = delete;
    StatementLog& operator=(const StatementLog&) = delete;

    // How many of them hold `needle` in their text.
    int count(std::string_view needle) const
    {
        return static_cast<int>(std::ranges::count_if(texts_, [&](const std::string& text) {
            return text.find(needle) != std::string::npos;
        }));
    }

private:
    static int seen(unsigned, void* self, void* statement, void*)
    {
        const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        static_cast<StatementLog*>(self)->texts_.emplace_back(text ? text : "");
        return 0;
    }
    sqlite3* handle_ = nullptr;
    std::vector<std::string> texts_;
};

} // namespace wh::test
