/*
 * Sets up one account so that commands and the background outbox loop work on the same store,
 * engine and outbox. A test runs start first, which saves the account, starts the engine, fills
 * the state and spawns the loop last. From then on call sends commands through dispatch_command
 * and hands back JSON, while the loop runs as a task of the same runtime.
 */
#pragma once
// An account on the Dovecot peer with its sync engine and the real outbox loop sending through
// the SMTP peer, behind an application state; commands are called as the interface calls them.

#include "api/commands/entry.hpp"
#include "api/state/services.hpp"
#include "smtp/message.hpp"
#include "store/accounts.hpp"
#include "store/secrets.hpp"
#include "support/peer_sender.hpp"
#include "support/peers.hpp"
#include "support/run_task.hpp"
#include "sync/engine_support.hpp"
#include "sync/outbox.hpp"
#include "sync/outbox_loop.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace wh::test {

class OutboxOnPeers : public ::testing::Test {
protected:
    // With `keyring`, the state keeps its secrets in the keyring peer.
    void start(bool keyring)
    {
        using namespace std::chrono_literals;
        // Comes before SystemSecrets is built further down, so the keyring peer is already in
        // place by then.
        if (keyring)
            use_keyring_peer();
        // A failed ASSERT leaves start but not the test that called it; engine, outbox and loop
        // are then still null.
        ASSERT_TRUE(store::save_account(*data->mail, account));
        engine = std::make_shared<sync::SyncEngine>(
            runtime, quick_settings(), std::make_shared<sync::SqliteSyncStore>(data->mail),
            std::make_shared<imap::MailServerConnector>(), log.callback(),
            sync::make_outbox_store(data->mail),
            sync::BuildOutgoingMessage(smtp::build_outgoing_message_text));
        engine->start_account(account, imap::Credential::password(user.password));
        outbox = std::make_shared<sync::Outbox>();
        outbox->engine = engine;
        outbox->sender = std::make_shared<PeerSender>();
        outbox->claim_token = sync::new_claim_token();
        outbox->timings = {200ms, 20ms};
        auto mail = std::make_shared<api::MailServices>();
        mail->store = data->mail;
        mail->engine = engine;
        mail->outbox = outbox;
        if (keyring)
            mail->secrets = std::make_shared<store::SystemSecrets>();
        state.mail = mail;
        loop =
            std::make_unique<platform::TaskHandle<void>>(sync::start_outbox_loop(runtime, outbox));
    }
    void TearDown() override
    {
        if (loop)
            loop->abort();
    }

    // A failed command becomes an object with its message under "error", so tests compare success
    // and failure alike as JSON.
    nlohmann::json call(std::string_view name, nlohmann::json args = nullptr)
    {
        auto outcome = run_task(runtime, api::dispatch_command(state, name, std::move(args)));
        if (!outcome)
            return nlohmann::json{{"error", outcome.error().message}};
        return nlohmann::json::parse(*outcome);
    }

    EventLog log;
    std::shared_ptr<TempStore> data = std::make_shared<TempStore>();
    // Members are built top to bottom and destroyed in reverse: user needs dovecot, account needs
    // both, and runtime outlives the loop handle.
    PeerInfo dovecot = peer("dovecot");
    DovecotUser user = fresh_dovecot_user(dovecot);
    store::StoredAccount account = dovecot_account(dovecot, user);
    platform::Runtime runtime;
    std::shared_ptr<sync::SyncEngine> engine;
    std::shared_ptr<sync::Outbox> outbox;
    api::AppState state;
    std::unique_ptr<platform::TaskHandle<void>> loop;
};

} // namespace wh::test
