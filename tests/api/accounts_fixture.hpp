#pragma once
// An application state over a real mail database for the account commands: bodies run on the
// state's own runtime, and the events the commands announce are collected.

#include "api/accounts/accounts.hpp"
#include "api/state/build_app_state.hpp"
#include "store/accounts.hpp"
#include "store/store_fixture.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>

namespace wh::test {

class AccountsState : public TempFolder {
protected:
    // A fresh state over the data folder (built again, it reads what the last one stored).
    // `test_only` picks the in-memory key store and the loopback-only rules. A state on another
    // runtime than the fixture's has to be reset before that runtime goes.
    void start(bool test_only, platform::Runtime* on = nullptr)
    {
        api::AppStateInputs in;
        in.test_mode.test_only = test_only;
        in.test_mode.throwaway_directory = root / "throwaway";
        in.data_folder = root / "data";
        in.download_folder = root / "downloads";
        in.connector = std::make_shared<imap::MailServerConnector>();
        in.runtime = on ? on : &runtime;
        state.reset();
        auto built = api::build_app_state(std::move(in));
        ASSERT_TRUE(built) << built.error().message;
        state = std::move(*built);
        events = std::make_unique<sync::AppEventReceiver>(state->events.subscribe());
    }

    void TearDown() override
    {
        state.reset();
        TempFolder::TearDown();
    }

    template <class T> T run(asio::awaitable<T> task)
    {
        return run_task(runtime, std::move(task), std::chrono::seconds(90));
    }

    store::MailStore& store() { return *state->mail->store; }
    store::SecretStore& secrets() { return *state->mail->secrets; }

    std::vector<store::StoredAccount> accounts()
    {
        auto all = store::all_accounts(store());
        EXPECT_TRUE(all);
        return all ? *all : std::vector<store::StoredAccount>{};
    }

    // The ids of the mailboxChanged events sent since the last call.
    std::vector<std::string> changed_accounts()
    {
        std::vector<std::string> ids;
        while (auto next = events->try_recv()) {
            if (!*next)
                continue;
            if (auto* changed = std::get_if<sync::app_event::MailboxChanged>(&**next))
                ids.push_back(changed->accountId);
        }
        return ids;
    }

    // An account row written straight to the store, as if added earlier.
    store::StoredAccount saved_account(const std::string& address,
                                       store::AuthMethod auth = store::AuthMethod::password,
                                       std::int64_t color_index = 0)
    {
        store::StoredAccount row;
        row.id = "acct-" + address;
        row.name = "Stored";
        row.address = address;
        row.colorIndex = color_index;
        row.color = "blue";
        row.configuration.provider = store::MailProvider::custom;
        row.configuration.username = address;
        row.configuration.imap =
            core::new_server_endpoint("127.0.0.1", 1, core::ConnectionSecurity::tls);
        row.configuration.smtp =
            core::new_server_endpoint("127.0.0.1", 1, core::ConnectionSecurity::tls);
        row.configuration.auth = auth;
        EXPECT_TRUE(store::save_account(store(), row));
        return row;
    }

    // The account's state a fresh start of the program would see.
    platform::Runtime runtime;
    std::shared_ptr<api::AppState> state;
    std::unique_ptr<sync::AppEventReceiver> events;
};

} // namespace wh::test
