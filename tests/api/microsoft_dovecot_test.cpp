// A Microsoft account end to end against Dovecot and the SMTP peer, which both ask the loopback
// authority about every XOAUTH2 token: adding the account, its sync, a send, a refused mailbox,
// and signing in again. One test, since the authority peer and its plan are shared.

#include "accounts_fixture.hpp"
#include "api/microsoft/commands.hpp"
#include "api/microsoft/oauth.hpp"
#include "microsoft_authority.hpp"
#include "smtp/sender.hpp"
#include "store/folder_state.hpp"
#include "support/peers.hpp"

#include <atomic>
#include <future>
#include <thread>

namespace wh::test {
namespace {

using namespace std::chrono_literals;

// The key store in front of another, which reads and deletes go to unchanged.
class InFrontOf : public store::SecretStore {
public:
    explicit InFrontOf(std::shared_ptr<store::SecretStore> inner) : inner_(std::move(inner)) {}
    std::expected<std::optional<std::string>, store::SecretStoreError>
    get_secret(std::string_view key) override
    {
        return inner_->get_secret(key);
    }
    std::expected<void, store::SecretStoreError> delete_secret(std::string_view key) override
    {
        return inner_->delete_secret(key);
    }
    std::string debug_text() const override { return "InFrontOf"; }

protected:
    std::shared_ptr<store::SecretStore> inner_;
};

// A key store in front of which the account's removal lands just before a write: the row and
// the entry go as the removal takes them, then the write goes through.
class RemovedOnWrite final : public InFrontOf {
public:
    RemovedOnWrite(std::shared_ptr<store::SecretStore> inner, store::MailStorePtr store,
                   std::string id)
        : InFrontOf(std::move(inner)), store_(std::move(store)), id_(std::move(id))
    {
    }
    std::expected<void, store::SecretStoreError> set_secret(std::string_view key,
                                                            std::string_view value) override
    {
        if (key == id_) {
            EXPECT_TRUE(store_->write_transaction(
                [&](platform::Connection& db) -> store::StoreResult<void> {
                    if (auto deleted = db.execute("DELETE FROM account WHERE id = ?", id_);
                        !deleted)
                        return std::unexpected(store::StoreError(deleted.error()));
                    return {};
                }));
            EXPECT_TRUE(inner_->delete_secret(key));
        }
        return inner_->set_secret(key, value);
    }

private:
    store::MailStorePtr store_;
    std::string id_;
};

// A key store whose first write (a renewal of the old sign-in) waits for the second (the new
// sign-in's tokens), lands right after it, and lets the second return once the renewal is over.
class RenewalLandsLate final : public InFrontOf {
public:
    using InFrontOf::InFrontOf;
    std::expected<void, store::SecretStoreError> set_secret(std::string_view key,
                                                            std::string_view value) override
    {
        const int write = writes_++;
        if (write == 0) {
            renewal_writing.set_value();
            new_tokens_stored.get_future().wait();
        }
        auto written = inner_->set_secret(key, value);
        if (write == 1) {
            new_tokens_stored.set_value();
            renewal_over.get_future().wait();
        }
        return written;
    }

    std::promise<void> renewal_writing;
    std::promise<void> renewal_over;

private:
    std::atomic<int> writes_{0};
    std::promise<void> new_tokens_stored;
};

asio::awaitable<void> renew_then_say_so(std::shared_ptr<api::MicrosoftTokenSource> source,
                                        RenewalLandsLate& secrets)
{
    EXPECT_TRUE(co_await source->access_token());
    secrets.renewal_over.set_value();
}

class MicrosoftDovecot : public AccountsState {
protected:
    void SetUp() override
    {
        AccountsState::SetUp();
        start(true);
        const auto imap = peer("dovecot_oauth");
        state->microsoft.client_id = "wh-test-client";
        state->microsoft.authority = authority.authority();
        state->microsoft.imap = core::new_server_endpoint(
            "127.0.0.1", static_cast<std::uint16_t>(std::stoi(imap.get("IMAPS_PORT"))),
            core::ConnectionSecurity::tls);
        state->microsoft.smtp =
            core::new_server_endpoint("127.0.0.1", 1, core::ConnectionSecurity::startTls);
    }

    std::optional<api::OAuthTokens> stored_tokens(const std::string& id)
    {
        auto value = secrets().get_secret(id);
        if (!value || !*value)
            return std::nullopt;
        return api::read_oauth_tokens_json(**value);
    }

    bool has_inbox(const std::string& id)
    {
        for (int i = 0; i < 300; ++i) {
            auto folders = store::account_folders(store(), id);
            if (folders) {
                for (const auto& folder : *folders)
                    if (folder.name == "INBOX")
                        return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    MsAuthority authority{peer("ms_authority").get("DIR"),
                          std::stoi(peer("ms_authority").get("PORT"))};
};

TEST_F(MicrosoftDovecot, AnAccountSignsInSyncsSendsAndSignsInAgainWithXoauth2)
{
    // A mailbox Dovecot does not know: refused at the check, nothing kept.
    authority.set_plan({{"email", "nobody@wrenhollow.test"}});
    auto refused = run(api::accounts_add_microsoft(*state, {"", std::nullopt}));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(accounts().empty());
    {
        std::lock_guard lock(state->microsoft_tokens_mutex);
        EXPECT_TRUE(state->microsoft_tokens.empty());
    }

    // Tokens that live under five minutes are renewed by the check itself, so the key store
    // gets the renewed ones.
    authority.set_plan({{"email", "Alice@WrenHollow.test"}, {"expires_in", 200}});
    const auto before = authority.requests_to("/token").size();
    auto added = run(api::accounts_add_microsoft(*state, {"  ", std::nullopt}));
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(added->address, "alice@wrenhollow.test");
    EXPECT_EQ(added->name, "alice@wrenhollow.test");
    EXPECT_EQ(added->provider, store::MailProvider::outlook);
    auto rows = accounts();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].configuration.auth, store::AuthMethod::microsoftOAuth);
    auto grants = authority.requests_to("/token");
    ASSERT_GE(grants.size(), before + 2);
    EXPECT_TRUE(std::string(grants[before]["body"]).find("grant_type=authorization_code") !=
                std::string::npos);
    EXPECT_TRUE(std::string(grants[before + 1]["body"]).find("grant_type=refresh_token") !=
                std::string::npos);
    const auto first = stored_tokens(added->id);
    ASSERT_TRUE(first);
    EXPECT_TRUE(
        secrets().get_secret(added->id)->value_or("").starts_with("{\"accessToken\":\"access-"));
    EXPECT_EQ(changed_accounts(), std::vector<std::string>{added->id});

    // The worker signs in with the shared source and syncs the folders.
    EXPECT_TRUE(has_inbox(added->id));

    // A send with the account's shared source: its short-lived token is renewed first.
    std::shared_ptr<api::MicrosoftTokenSource> source;
    {
        std::lock_guard lock(state->microsoft_tokens_mutex);
        source = state->microsoft_tokens.at(added->id);
    }
    const auto smtp = peer("smtp_oauth");
    const smtp::SmtpClient client{
        .endpoint = core::new_server_endpoint(
            "127.0.0.1", static_cast<std::uint16_t>(std::stoi(smtp.get("SMTP_PORT"))),
            core::ConnectionSecurity::startTls),
        .user_name = added->address,
        .credential = imap::Credential::token_source(source),
        .test_only = true,
        .allow_emulator_host = false,
        .timeouts = {},
        .provider = store::MailProvider::outlook,
    };
    const auto recipient = "bob+" + unique_suffix() + "@wrenhollow.test";
    const auto grants_before_send = authority.requests_to("/token").size();
    auto sent = run(
        smtp::smtp_send_session(client, "Subject: Hello\r\n\r\nSent with a Microsoft token.\r\n",
                                added->address, {recipient}));
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_GT(authority.requests_to("/token").size(), grants_before_send);
    bool captured = false;
    for (const auto& mail : captured_mail("smtp_oauth")) {
        if (!mail.rcpt_tos.empty() && mail.rcpt_tos[0] == recipient) {
            captured = true;
            EXPECT_EQ(mail.auth_user, "alice@wrenhollow.test");
            EXPECT_TRUE(mail.tls);
        }
    }
    EXPECT_TRUE(captured);

    // Signing in again replaces the stored tokens and the source.
    authority.set_plan({{"email", "alice@wrenhollow.test"}});
    std::shared_ptr<api::MicrosoftTokenSource> old_source;
    {
        std::lock_guard lock(state->microsoft_tokens_mutex);
        old_source = state->microsoft_tokens.at(added->id);
    }
    auto again = run(api::accounts_sign_in_microsoft(*state, {added->id}));
    ASSERT_TRUE(again) << again.error().message;
    const auto second = stored_tokens(added->id);
    ASSERT_TRUE(second);
    EXPECT_NE(second->accessToken, first->accessToken);
    {
        std::lock_guard lock(state->microsoft_tokens_mutex);
        EXPECT_NE(state->microsoft_tokens.at(added->id), old_source);
    }

    // The old sign-in renews just as the new one stores its tokens, and its write lands last:
    // the new tokens stay stored.
    {
        const auto held = stored_tokens(added->id);
        ASSERT_TRUE(held);
        const api::OAuthTokens spent{held->accessToken, held->refreshToken, {}};
        ASSERT_TRUE(secrets().set_secret(added->id, api::oauth_tokens_json(spent)));
        const auto original = state->mail;
        auto services = std::make_shared<api::MailServices>(*original);
        auto late = std::make_shared<RenewalLandsLate>(original->secrets);
        services->secrets = late;
        state->mail = services;
        auto old = api::register_microsoft_token_source(*state, added->id, spent);
        ASSERT_TRUE(old);
        auto renewal = runtime.spawn(renew_then_say_so(*old, *late));
        late->renewal_writing.get_future().wait();
        auto anew = run(api::accounts_sign_in_microsoft(*state, {added->id}));
        ASSERT_TRUE(anew) << anew.error().message;
        run(renewal.join());
        state->mail = original;
        std::shared_ptr<api::MicrosoftTokenSource> current;
        {
            std::lock_guard lock(state->microsoft_tokens_mutex);
            current = state->microsoft_tokens.at(added->id);
        }
        EXPECT_EQ(stored_tokens(added->id), run(current->cached_tokens()));
    }

    // The account is removed while the new tokens are on their way to the key store: none of
    // them stays behind, and the sign-in says the account is gone.
    auto services = std::make_shared<api::MailServices>(*state->mail);
    services->secrets =
        std::make_shared<RemovedOnWrite>(state->mail->secrets, state->mail->store, added->id);
    state->mail = services;
    auto gone = run(api::accounts_sign_in_microsoft(*state, {added->id}));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, api::account_gone_sentence);
    auto left = secrets().get_secret(added->id);
    ASSERT_TRUE(left);
    EXPECT_FALSE(*left);
    std::lock_guard lock(state->microsoft_tokens_mutex);
    EXPECT_FALSE(state->microsoft_tokens.contains(added->id));
}

} // namespace
} // namespace wh::test
