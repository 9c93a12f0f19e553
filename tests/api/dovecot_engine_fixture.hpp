/*
 * Gives each test its own Dovecot user, store and sync engine, with helpers that read both sides
 * of a sync. The constructor saves the account first, then hands the store and the engine to the
 * application state, so commands and engine work on the same data. on_server shows what the server
 * holds, while count and thread_of query the store. Polling with eventually bridges the delay of
 * background work.
 */
#pragma once
// A fresh Dovecot user with its account in a temporary store and a running sync engine behind
// an application state, as the mailbox commands meet them; and what the server holds.

#include "api/commands/table.hpp"
#include "api/state/app_state.hpp"
#include "support/run_task.hpp"
#include "sync/engine_support.hpp"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace wh::test {

// Message-IDs in a server folder, as doveadm reports them, in UID order.
inline std::vector<std::string> on_server(const DovecotUser& user, const std::string& folder)
{
    const auto out = doveadm({"fetch", "-u", user.name, "hdr.message-id", "mailbox", folder});
    std::vector<std::string> ids;
    std::size_t at = 0;
    // The copy keeps both angle brackets: with '<' at 5 and '>' at 9 it takes 5 characters. Output
    // without '<' gives an empty list.
    while ((at = out.find('<', at)) != std::string::npos) {
        const auto end = out.find('>', at);
        ids.push_back(out.substr(at, end - at + 1));
        at = end;
    }
    return ids;
}

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last check catches a condition that came true during the final sleep, and makes a zero
    // timeout still test once.
    return done();
}

class EngineOnDovecot : public ::testing::Test {
protected:
    EngineOnDovecot()
        : peer(test::peer("dovecot")), user(fresh_dovecot_user(peer)),
          account(dovecot_account(peer, user)),
          sync_store(std::make_shared<sync::SqliteSyncStore>(store.mail)),
          engine(std::make_shared<sync::SyncEngine>(runtime, quick_settings(), sync_store,
                                                    std::make_shared<imap::MailServerConnector>(),
                                                    log.callback()))
    {
        // A throw here skips the destructor, so stop_account never runs for an account that wasn't
        // saved.
        if (auto saved = store::save_account(*store.mail, account); !saved)
            throw std::runtime_error(saved.error().sentence());
        auto mail = std::make_shared<api::MailServices>();
        mail->store = store.mail;
        mail->engine = engine;
        mail->sync_settings = quick_settings();
        state.mail = mail;
    }

    // Members are destroyed after this body, so the runtime and store still exist while the
    // account stops.
    ~EngineOnDovecot() override { run_task(runtime, engine->stop_account(account.id)); }

    std::int64_t count(const std::string& sql, const std::string& arg = {})
    {
        auto v = store.mail->read_transaction(
            [&](platform::Connection& c) -> store::StoreResult<std::int64_t> {
                return store::from_sql(arg.empty() ? c.query_value<std::int64_t>(sql)
                                                   : c.query_value<std::int64_t>(sql, arg));
            });
        // A failed read gives -1, which can't be mistaken for a count of zero.
        return v ? *v : -1;
    }
    std::string thread_of(const std::string& message_id)
    {
        auto v = store.mail->read_transaction(
            [&](platform::Connection& c) -> store::StoreResult<std::string> {
                return store::from_sql(c.query_value<std::string>(
                    "SELECT threadID FROM message WHERE messageID = ?", message_id));
            });
        return v ? *v : std::string();
    }

    template <class T> std::expected<T, sync::ApiError> call(api::BodyResult<T> body)
    {
        return run_task(runtime, std::move(body));
    }

    // Members are built in this order: the account needs peer and user, and the engine needs log,
    // sync_store and runtime.
    EventLog log;
    TempStore store;
    PeerInfo peer;
    DovecotUser user;
    store::StoredAccount account;
    sync::SyncStorePtr sync_store;
    platform::Runtime runtime;
    std::shared_ptr<sync::SyncEngine> engine;
    api::AppState state;
};

} // namespace wh::test
