// The account commands without any server: the provider table, the checks made before a server
// is contacted, name and colour edits, and removal with the key-store entries that go with it.
// Every account row points at 127.0.0.1 port 1, so a command that wrongly reached for a server
// would answer with a connection failure instead of the expected sentence.

#include "accounts_fixture.hpp"
#include "api/commands/table.hpp"
#include "api/compose/compose.hpp"
#include "api/intelligence/intelligence.hpp"
#include "intel/intel.hpp"
#include "api/reading/reading.hpp"
#include "platform/json.hpp"
#include "store/detections.hpp"
#include "store/drafts.hpp"
#include "support/locked_secrets.hpp"

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

using namespace wh;
using namespace wh::api;
using core::ConnectionSecurity;

namespace {

// A key store that is not there, as on a desktop without a Secret Service.
class AbsentSecrets final : public store::SecretStore {
public:
    // Static, so a test can build the expected sentence from the same error the three operations
    // return, instead of repeating its words.
    static store::SecretStoreError outage() { return {"no Secret Service on the bus"}; }
    std::expected<void, store::SecretStoreError> set_secret(std::string_view,
                                                            std::string_view) override
    {
        return std::unexpected(outage());
    }
    // Answers with an error, not with an empty optional. An empty optional means the store was
    // read and holds nothing under the key, and the commands word the two outcomes differently.
    std::expected<std::optional<std::string>, store::SecretStoreError>
    get_secret(std::string_view) override
    {
        return std::unexpected(outage());
    }
    std::expected<void, store::SecretStoreError> delete_secret(std::string_view) override
    {
        return std::unexpected(outage());
    }
    std::string debug_text() const override { return "AbsentSecrets"; }
};

// The host isn't blank and the port isn't 0, so this endpoint passes the checks on name and port.
// A test that expects one of those refusals has to spoil the endpoint itself.
core::ServerEndpoint unreachable()
{
    return core::new_server_endpoint("127.0.0.1", 1, ConnectionSecurity::tls);
}

// An address of the account with an outgoing server of its own.
core::Identity relay_identity(std::string id, std::string account, std::string address)
{
    // Only the identity row is built here. The password for its server lives in the key store
    // under "identity:" followed by the id, and a test that needs one has to put it there itself.
    core::Identity relay;
    relay.id = std::move(id);
    relay.accountId = std::move(account);
    relay.name = "Relay";
    relay.address = std::move(address);
    relay.smtpOverride = unreachable();
    return relay;
}

// Everything here passes the checks on form, so a test changes one part and knows that this part
// caused the refusal. Passing an empty password gives the case where none was typed.
args::NewAccount new_account(std::string address, std::string password = "secret")
{
    args::NewAccount a;
    a.name = "Alice";
    a.address = std::move(address);
    a.password = std::move(password);
    a.imap = unreachable();
    a.smtp = unreachable();
    return a;
}

// The two ways of having no password differ: nullopt means none was sent, so the update looks for
// the stored one, while an empty string is a password field sent blank.
args::AccountServers servers(std::optional<std::string> password)
{
    args::AccountServers s;
    s.username = "alice";
    s.imap = unreachable();
    s.smtp = unreachable();
    s.password = std::move(password);
    return s;
}

class Accounts : public test::AccountsState {
protected:
    void SetUp() override
    {
        // GoogleTest calls only the most derived SetUp, so the base version has to be called by
        // hand, before start uses what it prepares. Tests that need a runtime of their own call
        // start a second time.
        AccountsState::SetUp();
        start(true);
    }

    // Turns success and failure into one string, so a test can compare in a single expectation. A
    // command that wrongly succeeds then shows up as "(added)" in the failure text instead of
    // ending in a read of an error that isn't there.
    std::string failure_of(args::NewAccount a)
    {
        auto outcome = run(accounts_add(*state, std::move(a)));
        return outcome ? "(added)" : outcome.error().message;
    }
    // Chosen by the argument type, so both commands read the same at the call. The update is taken
    // by value, which lets a test keep changing and resending its own copy.
    std::string failure_of(args::AccountUpdate a)
    {
        auto outcome = run(accounts_update(*state, std::move(a)));
        return outcome ? "(updated)" : outcome.error().message;
    }
};

} // namespace

TEST_F(Accounts, PresetsListOutlookOnlyWithMicrosoftSignIn)
{
    // The client id decides whether Outlook is listed, so it is set explicitly in both directions.
    // The counts of nine and ten then don't depend on what the state started with.
    state->microsoft.client_id.reset();
    auto nine = run(accounts_presets(*state));
    ASSERT_TRUE(nine);
    ASSERT_EQ(nine->size(), 9u);
    EXPECT_EQ(nine->front().name, "Gmail");
    EXPECT_EQ(nine->back().name, "Other IMAP account");
    for (const auto& row : *nine) {
        EXPECT_NE(row.provider, store::MailProvider::outlook);
        // The help link and its title come as a pair: a row has both or neither.
        EXPECT_EQ(row.passwordHelpUrl.has_value(), row.helpTitle.has_value()) << row.name;
    }

    state->microsoft.client_id = "client";
    auto ten = run(accounts_presets(*state));
    ASSERT_TRUE(ten);
    ASSERT_EQ(ten->size(), 10u);
    // Outlook is put in third place, not at the end, so rows are found by position only while the
    // client id stays set. Index 8 below is the last but one of ten.
    EXPECT_EQ((*ten)[2].provider, store::MailProvider::outlook);
    EXPECT_EQ((*ten)[2].domains.size(), 6u);
    const auto& proton = (*ten)[8];
    EXPECT_TRUE(proton.asksUsername);
    EXPECT_EQ(proton.imap,
              core::new_server_endpoint("127.0.0.1", 1143, ConnectionSecurity::startTls));

    // Through the command channel, which needs no store.
    const auto* row = find_command("accounts.presets");
    // Has to stop the test on failure, because the pointer is dereferenced just below.
    ASSERT_NE(row, nullptr);
    nlohmann::json no_arguments(nullptr);
    auto answer = run(row->run(*state, "accounts.presets", no_arguments));
    ASSERT_TRUE(answer) << answer.error().message;
    const auto json = nlohmann::json::parse(*answer);
    ASSERT_EQ(json.size(), 10u);
    EXPECT_EQ(json[0]["passwordHelp"],
              "Use an app password: turn on 2-Step Verification, then create one under Google "
              "Account \u203a Security \u203a App passwords.");
    // The key is absent from the row altogether, which is stricter than being present with the
    // value false.
    EXPECT_FALSE(json[0].contains("usesMicrosoft"));
}

TEST(AccountChecks, ServerEndpointsAndColourNames)
{
    // One field serves both outcomes: the host as it should come back after trimming, or the
    // sentence of the refusal.
    struct Case {
        std::string host;
        std::uint16_t port;
        std::optional<std::string> host_or_error;
    };
    // Blanks around a host are cut off, and blanks inside it are refused. Blank covers more than
    // ASCII: a host made of spaces and U+3000 counts as empty, and a no-break space within a name
    // is refused like a plain one. Port 0 is refused even when the host is good.
    const Case cases[] = {
        {"  imap.example.com \t", 993, "imap.example.com"},
        {"[::1]", 143, "[::1]"},
        {"", 993, std::string(server_name_sentence)},
        {" \u3000 ", 993, std::string(server_name_sentence)},
        {"imap example.com", 993, std::string(server_name_sentence)},
        {"imap\u00a0example.com", 993, std::string(server_name_sentence)},
        {"imap.example.com", 0, std::string(server_port_sentence)},
    };
    for (const auto& c : cases) {
        auto checked = validate_server_endpoint(
            core::new_server_endpoint(c.host, c.port, ConnectionSecurity::startTls));
        // For "  imap.example.com \t" the left side is the trimmed host; for port 0 it is the
        // error's message. A wrong outcome of either kind therefore prints the text that was
        // actually returned.
        EXPECT_EQ(checked ? checked->host : checked.error().message, c.host_or_error) << c.host;
        if (checked) {
            // Checking cleans the host only; the port and the security setting must come through
            // as they were given.
            EXPECT_EQ(checked->port, c.port);
            EXPECT_EQ(checked->security, ConnectionSecurity::startTls);
        }
    }

    // Letters, digits and hyphens of ASCII are accepted in either case, and a single hyphen is
    // enough. The refused list covers the empty name, a hex colour, a space, a letter outside
    // ASCII and an underscore.
    for (const char* good : {"blue", "Sea-Green-2", "-", "A"})
        EXPECT_TRUE(is_colour_name(good)) << good;
    for (const char* bad : {"", "#00ff00", "sea green", "gr\u00fcn", "a_b"})
        EXPECT_FALSE(is_colour_name(bad)) << bad;
}

TEST_F(Accounts, AddRefusesBadInputBeforeAnyServerIsAsked)
{
    // These two rows are what the duplicate cases below collide with. The second has an accent and
    // a sharp s, so that comparing addresses by ASCII case alone would not be enough.
    saved_account("alice@wrenhollow.test");
    saved_account("\u00e9mile.stra\u00dfe@wrenhollow.test", store::AuthMethod::password, 1);
    auto blank_username = new_account("bob@wrenhollow.test", "");
    struct Case {
        args::NewAccount account;
        std::string_view message;
    };
    // A blank server name would reach this machine, and nothing tries the outgoing server
    // before it is stored: both are refused with the sentence the settings sheet gives.
    auto with_server = [](std::string imap_host, std::string smtp_host, std::uint16_t smtp_port) {
        // Starts from an account that would pass, with an address not stored yet, so the refusal
        // can only come from the server parts put in here.
        auto a = new_account("bob@wrenhollow.test");
        a.imap.host = std::move(imap_host);
        a.smtp.host = std::move(smtp_host);
        a.smtp.port = smtp_port;
        return a;
    };
    auto named = [](std::string name) {
        auto a = new_account("bob@wrenhollow.test");
        a.name = std::move(name);
        return a;
    };
    auto repeated = [](std::string_view piece, int count) {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += piece;
        return text;
    };
    const Case cases[] = {
        {new_account("alice.wrenhollow.test"), whole_address_sentence},
        {new_account("   "), whole_address_sentence},
        // Addresses that mail could never be sent from.
        {new_account("Bob <bob@wrenhollow.test>"), whole_address_sentence},
        {new_account("bob @wrenhollow.test"), whole_address_sentence},
        {new_account("bob@wrenhollow.test\r\nBcc: eve@wrenhollow.test"), whole_address_sentence},
        {new_account("@wrenhollow.test"), whole_address_sentence},
        {new_account("bob@"), whole_address_sentence},
        {new_account("bob@wrenhollow.test", ""), enter_password_sentence},
        {new_account("  ALICE@WrenHollow.test "), duplicate_account_sentence},
        // Capitals outside ASCII, and an accent written as a separate mark, name the same
        // mailbox too.
        {new_account("\u00c9MILE.STRASSE@WRENHOLLOW.TEST"), duplicate_account_sentence},
        {new_account("E\u0301mile.Stra\u1e9ee@wrenhollow.test"), duplicate_account_sentence},
        {with_server("", "127.0.0.1", 1), server_name_sentence},
        {with_server("127.0.0.1", "  ", 1), server_name_sentence},
        {with_server("[]", "127.0.0.1", 1), server_name_sentence},
        {with_server("127.0.0.1", "smtp example.com", 1), server_name_sentence},
        {with_server("127.0.0.1", "127.0.0.1", 0), server_port_sentence},
        {named(std::string(101, 'n')), long_account_name_sentence},
        {named(repeated("\u00e9", 101)), long_account_name_sentence},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure_of(c.account), c.message)
            << c.account.address << " " << c.account.imap.host << " " << c.account.smtp.host;

    // A name of 100 characters (200 bytes here), blanks around it aside, is not too long.
    EXPECT_NE(failure_of(named("  " + repeated("\u00e9", 100) + "  ")), long_account_name_sentence);

    // Test-only copies refuse addresses and servers outside the test world.
    EXPECT_NE(failure_of(new_account("carol@example.com")), "(added)");
    // The address and the incoming server belong to the test world, so the outgoing server is the
    // only thing left to refuse. The message has to name that host, which shows the refusal was
    // about it.
    auto remote = new_account("carol@wrenhollow.test");
    remote.smtp.host = "smtp.example.com";
    const auto refused = failure_of(remote);
    EXPECT_NE(refused.find("smtp.example.com"), std::string::npos) << refused;

    // Without the accent it is another mailbox; the store's own check, made when the row is
    // written, agrees with the one made before the server test.
    EXPECT_NE(failure_of(new_account("emile.strasse@wrenhollow.test")),
              duplicate_account_sentence);
    // Written straight to the store, past the command and its checks. The outer result says that
    // the write ran, and the inner false says that no row was added because the address is taken.
    store::StoredAccount late;
    late.id = "late";
    late.address = "\u00c9mile.STRASSE@wrenhollow.test";
    auto inserted = store::insert_new_account(store(), late);
    ASSERT_TRUE(inserted);
    EXPECT_FALSE(*inserted);

    // Still the two rows saved at the start: neither the refused commands nor the direct insert
    // left anything behind.
    EXPECT_EQ(accounts().size(), 2u);
}

TEST_F(Accounts, UpdateOfNameAndColourTouchesNoServer)
{
    const auto row = saved_account("alice@wrenhollow.test");
    args::AccountUpdate update;
    update.id = row.id;
    // Between the blanks stand 140 + 10 = 150 characters. Trimming comes before the cut to 100, so
    // the result is 100 times x; cutting first would have spent two places on the leading blanks.
    update.name = "  " + std::string(140, 'x') +
                  "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9  ";
    update.color = " Sea-Green-2 ";
    auto updated = run(accounts_update(*state, update));
    ASSERT_TRUE(updated) << updated.error().message;
    EXPECT_EQ(updated->name, std::string(100, 'x'));
    EXPECT_EQ(updated->color, "Sea-Green-2");
    // The edit is announced once, and for this account alone.
    EXPECT_EQ(changed_accounts(), std::vector<std::string>{row.id});

    // A 150-character name counts characters, not bytes.
    update.name = std::string(95, 'y') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
    ASSERT_TRUE(run(accounts_update(*state, update)));
    EXPECT_EQ(accounts()[0].name, std::string(95, 'y') + "\u00e9\u00e9\u00e9\u00e9\u00e9");

    // A blank name keeps the old one; a blank or absent colour clears it.
    for (std::optional<std::string> colour :
         {std::optional<std::string>("   "), std::optional<std::string>()}) {
        update.name = "   ";
        // Name and colour treat a missing value differently: a name left blank means no change,
        // while the colour is replaced by whatever the update carries, including nothing.
        update.color = colour;
        ASSERT_TRUE(run(accounts_update(*state, update)));
        EXPECT_EQ(accounts()[0].name, std::string(95, 'y') + "\u00e9\u00e9\u00e9\u00e9\u00e9");
        EXPECT_EQ(accounts()[0].color, std::nullopt);
    }

    for (const char* bad : {"#336699", "sea green"}) {
        // The name is still blank from the loop above, which is no error in itself, so the colour
        // alone causes the refusal.
        update.color = bad;
        EXPECT_EQ(failure_of(update), not_a_colour_sentence) << bad;
    }
    // No update so far carried servers, so the stored login and endpoints must equal those saved
    // at the start.
    EXPECT_EQ(accounts()[0].configuration, row.configuration);

    // The bad colour from the loop is cleared as well, so that the missing account is the only
    // thing left to complain about.
    update.id = "no-such-account";
    update.color.reset();
    EXPECT_EQ(failure_of(update), account_gone_sentence);
}

TEST_F(Accounts, UpdateOfServersRefusesBeforeAnyServerIsAsked)
{
    const auto microsoft = saved_account("ms@wrenhollow.test", store::AuthMethod::microsoftOAuth);
    const auto plain = saved_account("alice@wrenhollow.test");

    args::AccountUpdate update;
    update.id = microsoft.id;
    update.name = "Work";
    update.color = "red";
    // Name and colour of a Microsoft account may be edited. The same update is then sent again
    // with servers added, so the servers alone turn success into refusal.
    ASSERT_TRUE(run(accounts_update(*state, update)));
    update.servers = servers("secret");
    EXPECT_EQ(failure_of(update), "This account signs in with Microsoft: use Sign In Again.");

    update.id = plain.id;
    // Saving the row put no secret in the key store, so looking there finds nothing. The answer is
    // the same sentence as for a password sent blank.
    update.servers = servers(std::nullopt);
    EXPECT_EQ(failure_of(update), enter_password_sentence);
    update.servers = servers("");
    EXPECT_EQ(failure_of(update), enter_password_sentence);
    update.servers = servers("secret");
    update.servers->imap.host = "imap server";
    EXPECT_EQ(failure_of(update), server_name_sentence);
    // Builds the servers afresh, because the bad host set just before would otherwise be reported
    // instead of the port.
    update.servers = servers("secret");
    update.servers->smtp.port = 0;
    EXPECT_EQ(failure_of(update), server_port_sentence);

    // A key store that cannot be read is reported as such, not as a missing password.
    auto without_store = std::make_shared<MailServices>(*state->mail);
    without_store->secrets = std::make_shared<AbsentSecrets>();
    state->mail = without_store;
    // The password must be absent here, since that is what makes the command read the key store.
    // Fresh servers also undo the port 0 from above.
    update.servers = servers(std::nullopt);
    EXPECT_EQ(failure_of(update), AbsentSecrets::outage().sentence());

    // Compares the whole row. Each refused update also carried the name "Work" and the colour
    // "red", so one that was applied in part before the refusal would show here.
    EXPECT_EQ(store::get_account(store(), plain.id).value(), plain);
}

TEST_F(Accounts, SettingsAndSignInOfStoredAccounts)
{
    const auto microsoft = saved_account("ms@wrenhollow.test", store::AuthMethod::microsoftOAuth);
    const auto plain = saved_account("alice@wrenhollow.test");

    auto settings = run(accounts_settings(*state, args::IdArgs{plain.id}));
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->username, plain.configuration.username);
    EXPECT_EQ(settings->smtp, plain.configuration.smtp);
    EXPECT_EQ(settings->color, "blue");
    EXPECT_FALSE(settings->signsInWithMicrosoft);
    auto ms_settings = run(accounts_settings(*state, args::IdArgs{microsoft.id}));
    ASSERT_TRUE(ms_settings);
    EXPECT_TRUE(ms_settings->signsInWithMicrosoft);
    EXPECT_EQ(run(accounts_settings(*state, args::IdArgs{"gone"})).error().message,
              account_gone_sentence);

    struct Case {
        std::string id;
        std::string password;
        std::string_view message;
    };
    // One reason for refusal in each row: an unknown id with a good password, an account of the
    // wrong kind with a good password, and the right kind of account with a blank one.
    const Case cases[] = {
        {"gone", "secret", account_gone_sentence},
        {microsoft.id, "secret", "This account signs in with Microsoft, not with a password."},
        {plain.id, "", enter_password_sentence},
    };
    for (const auto& c : cases) {
        auto outcome = run(accounts_sign_in(*state, args::SignInArgs{c.id, c.password}));
        ASSERT_FALSE(outcome) << c.id;
        EXPECT_EQ(outcome.error().message, c.message) << c.id;
    }
    // A refused sign-in must not leave a password behind in the key store.
    EXPECT_EQ(secrets().get_secret(plain.id).value(), std::nullopt);
}

TEST_F(Accounts, RemoveTakesTheAccountAndItsSecretsAndKeepsOthersNumbered)
{
    // Three accounts numbered 0, 1 and 2, with the middle one to be removed. That is the position
    // where a renumbering of the later accounts would show.
    const auto first = saved_account("first@wrenhollow.test", store::AuthMethod::password, 0);
    const auto second = saved_account("second@wrenhollow.test", store::AuthMethod::password, 1);
    const auto third = saved_account("third@wrenhollow.test", store::AuthMethod::password, 2);
    core::Identity relay;
    relay.id = "relay-identity";
    relay.accountId = second.id;
    relay.name = "Second";
    relay.address = "second@wrenhollow.test";
    relay.smtpOverride = unreachable();
    ASSERT_TRUE(store::save_identity(store(), relay));
    // An account's secret is stored under its id, an identity's under "identity:" and its id. Each
    // value repeats its key, so a secret that survives can be told from one stored under the wrong
    // key.
    for (const auto& key : {second.id, first.id, "identity:" + relay.id})
        ASSERT_TRUE(secrets().set_secret(key, "pw-" + key));
    // A queued draft is one waiting in the Outbox. It has to go with its account, and its removal
    // has to be announced.
    core::Draft waiting;
    waiting.id = "waiting";
    waiting.accountId = second.id;
    waiting.state = core::DraftState::queued;
    ASSERT_TRUE(store::upsert_draft(store(), waiting));
    // Whether the Outbox was announced as changed since the last look.
    auto outbox_changed = [&] {
        // Reads on until no event is left, even once the wanted one was seen, so each call empties
        // the queue and the next call starts clean. The inner test for a value comes before the
        // second dereference and guards it.
        bool seen = false;
        while (auto next = events->try_recv())
            seen =
                seen || (*next && std::holds_alternative<sync::app_event::OutboxChanged>(**next));
        return seen;
    };
    // Called for its side effect: it throws away events from the preparations above, so that a
    // later true can only stem from what follows.
    outbox_changed();
    // What detection found: an item of each account, and one found in both accounts' mail
    // (the later copy, the removed account's, owns it).
    const auto detections = [&](const std::string& account, std::vector<std::string> ids) {
        // Both accounts use the same message id, as when one message was delivered to both. The
        // account id is what tells the two records apart.
        store::MessageDetections found{account, "<trip@wrenhollow.test>", {}, false};
        for (auto& id : ids) {
            core::DetectedItem item;
            item.id = std::move(id);
            item.kind = core::DetectedKind::flight;
            item.title = "Trip";
            item.source.accountId = account;
            item.source.messageId = found.messageID;
            found.items.push_back(std::move(item));
        }
        return found;
    };
    const std::vector<store::MessageDetections> found{
        detections(first.id, {"shared-item", "first-item"}),
        detections(second.id, {"second-item", "shared-item"})};
    ASSERT_TRUE(store::save_detections(store(), found, core::Timestamp{}));
    // A query that fails gives -1, which matches neither the 0 nor the 1 expected below, so a
    // broken query can't pass as an empty table.
    const auto count = [&](const char* sql, const std::string& id) {
        auto counted = store().read_transaction(
            [&](platform::Connection& db) -> store::StoreResult<std::int64_t> {
                auto value = db.query_value<std::int64_t>(sql, id);
                if (!value)
                    return std::unexpected(store::StoreError(value.error()));
                return *value;
            });
        return counted ? *counted : -1;
    };
    const std::vector<const char*> by_account{
        "SELECT COUNT(*) FROM detectedItem WHERE accountID = ?",
        "SELECT COUNT(*) FROM detectedItemSource WHERE accountID = ?",
        "SELECT COUNT(*) FROM detection WHERE accountID = ?"};

    auto removed = run(accounts_remove(*state, args::IdArgs{second.id}));
    ASSERT_TRUE(removed) << removed.error().message;
    for (const auto* sql : by_account) {
        EXPECT_EQ(count(sql, second.id), 0) << sql;
        // In detectedItem the one row left is first-item, looked up by name below. The shared item
        // belonged to the removed account and went with it; it isn't handed over to the first
        // account, although that account's mail had it too.
        EXPECT_EQ(count(sql, first.id), 1) << sql;
    }
    EXPECT_TRUE(store::detected_item(store(), "first-item").value());
    EXPECT_TRUE(outbox_changed()) << "its waiting message went with it";
    EXPECT_EQ(store::load_draft(store(), "waiting").value(), std::nullopt);
    EXPECT_EQ(secrets().get_secret(second.id).value(), std::nullopt);
    EXPECT_EQ(secrets().get_secret("identity:" + relay.id).value(), std::nullopt);
    EXPECT_EQ(secrets().get_secret(first.id).value(), "pw-" + first.id);
    EXPECT_EQ(store::get_identity(store(), relay.id).value(), std::nullopt);
    const auto left = accounts();
    ASSERT_EQ(left.size(), 2u);
    // The third account moves up to position 1 in the list but keeps colour index 2, so its colour
    // doesn't change when another account goes.
    EXPECT_EQ(left[1].id, third.id);
    EXPECT_EQ(left[1].colorIndex, 2);

    // An id that names nothing still succeeds and is announced.
    changed_accounts();
    // Removal can be repeated: a missing row is not an error. The announcements were emptied just
    // before, so the list expected next holds this id alone.
    EXPECT_TRUE(run(accounts_remove(*state, args::IdArgs{"nothing-here"})));
    EXPECT_EQ(changed_accounts(), std::vector<std::string>{"nothing-here"});

    auto listed = run(accounts_list(*state));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].id, first.id);
    EXPECT_EQ((*listed)[0].state, sync::AccountSyncState::idle());
}

// What is kept per conversation names the conversation, not its account: the removal takes
// the rows of the account's conversations, also of one whose messages have all gone, and
// leaves the other account's.
TEST_F(Accounts, RemoveTakesTheStateOfItsConversationsOnly)
{
    const auto kept = saved_account("kept@wrenhollow.test");
    const auto gone = saved_account("gone@wrenhollow.test");
    // Each statement takes the conversation as its only parameter. The alias uses it twice: its
    // threadID ends in "-merged" and its canonicalID is the conversation itself, which is why the
    // count further down matches by prefix and not by equality.
    const std::vector<const char*> per_conversation{
        "INSERT INTO threadState (threadID, snoozedUntil, muted, pinnedAt) VALUES (?, 5, 1, 7)",
        "INSERT INTO threadInsights (threadID, basisMessageID, payload, createdAt) "
        "VALUES (?, 'm', '{}', 0)",
        "INSERT INTO categoryExclusion (threadID, categoryID, createdAt) VALUES (?, 'c', 0)",
        "INSERT INTO threadAlias (threadID, canonicalID) VALUES (?1 || '-merged', ?1)"};
    // Files one conversation in a single transaction: folder, message, search entry, then the four
    // kinds of state. Each step runs only if the one before it worked, so the first error is kept
    // and returned. The order matters, as the search entry is copied from the message row.
    const auto file = [&](const store::StoredAccount& account, const std::string& thread) {
        return store().write_transaction([&](platform::Connection& db) -> store::StoreResult<void> {
            auto done = db.execute("INSERT OR IGNORE INTO folder (id, accountID, name, role) "
                                   "VALUES (?1 || '/INBOX', ?1, 'INBOX', 'inbox')",
                                   account.id);
            if (done)
                done = db.execute(
                    "INSERT INTO message (id, accountID, folderID, uid, threadID, subject, "
                    "fromName, fromAddress, \"to\", cc, date, isSeen, isFlagged, isAnswered, "
                    "hasAttachments, categoryID, senderText, recipientsText) VALUES (?2, ?1, "
                    "?1 || '/INBOX', 1, ?2, 's', '', 'a@wrenhollow.test', '[]', '[]', 0, 0, 0, "
                    "0, 0, 'primary', '', '')",
                    account.id, thread);
            // Filed as synchronisation files it: indexed for search by hand.
            if (done)
                done = db.execute("INSERT INTO messageSearch (rowid, subject, senderText, "
                                  "recipientsText, bodyText, attachmentNames, attachmentText) "
                                  "SELECT seq, subject, senderText, recipientsText, bodyText, "
                                  "attachmentNames, attachmentText FROM message WHERE id = ?",
                                  thread);
            for (const auto* sql : per_conversation)
                if (done)
                    done = db.execute(sql, thread);
            if (!done)
                return std::unexpected(store::StoreError(done.error()));
            return {};
        });
    };
    // A conversation id is the account's id, a colon and a message id in angle brackets. The state
    // rows inserted here hold no account of their own, so for the conversation without messages
    // below this prefix is the only tie to its account.
    const auto kept_thread = kept.id + ":<kept@wrenhollow.test>";
    ASSERT_TRUE(file(kept, kept_thread));
    ASSERT_TRUE(file(gone, gone.id + ":<gone@wrenhollow.test>"));
    // A conversation of the account whose messages went earlier keeps its snooze until now.
    ASSERT_TRUE(store().write_transaction([&](platform::Connection& db) {
        return store::from_sql(db.execute("INSERT INTO threadState (threadID, muted) VALUES (?, 1)",
                                          gone.id + ":<expunged@wrenhollow.test>"));
    }));

    auto removed = run(accounts_remove(*state, args::IdArgs{gone.id}));
    ASSERT_TRUE(removed) << removed.error().message;
    // Before the removal threadState held three rows and the other tables two each. One row under
    // the kept conversation together with one row in all proves that the survivor is the right
    // one.
    for (const auto* table : {"threadState", "threadInsights", "categoryExclusion", "threadAlias"}) {
        auto rows = store().read_transaction([&](platform::Connection& db) {
            // A table name can't be a bound parameter, so it is joined into the statement; it
            // comes from the fixed list above. The conversation id is bound.
            return store::from_sql(db.query_value<std::int64_t>(
                std::string("SELECT COUNT(*) FROM ") + table + " WHERE threadID LIKE ? || '%'",
                kept_thread));
        });
        auto all = store().read_transaction([&](platform::Connection& db) {
            return store::from_sql(
                db.query_value<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + table));
        });
        EXPECT_EQ(rows.value_or(-1), 1) << table;
        EXPECT_EQ(all.value_or(-1), 1) << table;
    }
}

TEST_F(Accounts, RemoveSaysSoWhenTheKeyStoreKeepsTheSecret)
{
    // A key store that answers but won't delete, as a locked keyring does.
    class KeepingSecrets final : public store::SecretStore {
    public:
        std::expected<void, store::SecretStoreError> set_secret(std::string_view key,
                                                                std::string_view value) override
        {
            return kept.set_secret(key, value);
        }
        std::expected<std::optional<std::string>, store::SecretStoreError>
        get_secret(std::string_view key) override
        {
            return kept.get_secret(key);
        }
        std::expected<void, store::SecretStoreError> delete_secret(std::string_view key) override
        {
            // Refuses this one key and passes the rest on, so each round has exactly one deletion
            // that fails.
            if (key == refused_key)
                return std::unexpected(store::SecretStoreError{"the collection is locked"});
            return kept.delete_secret(key);
        }
        std::string debug_text() const override { return "KeepingSecrets"; }
        store::MemorySecrets kept;
        std::string refused_key;
    };
    // Written out beforehand because the relay and the list of refused keys need the id before the
    // row exists. The loop checks that saving the account really yields this id.
    const std::string id = "acct-kept@wrenhollow.test";
    const auto relay = relay_identity("kept-relay", id, "kept@wrenhollow.test");
    const std::string sentence =
        "The account is removed, but the system's password store wouldn't delete its password, "
        "so it's still stored there. Delete the WrenHollow entries in the password store "
        "yourself. It said: the collection is locked";
    // Either the account's own secret or its relay password.
    for (const std::string refused : {id, "identity:" + relay.id}) {
        // Each round gets a new key store and saves the account and its relay again, because the
        // round before removed both.
        auto keeping = std::make_shared<KeepingSecrets>();
        keeping->refused_key = refused;
        ASSERT_TRUE(keeping->set_secret(id, "pw"));
        ASSERT_TRUE(keeping->set_secret("identity:" + relay.id, "relay pw"));
        auto services = std::make_shared<MailServices>(*state->mail);
        services->secrets = keeping;
        state->mail = services;
        ASSERT_EQ(saved_account("kept@wrenhollow.test").id, id);
        ASSERT_TRUE(store::save_identity(store(), relay)) << refused;

        auto removed = run(accounts_remove(*state, args::IdArgs{id}));
        // The command reports an error although the account is gone, as the check on the list
        // below shows. A caller must not read this failure as a sign that nothing was removed.
        ASSERT_FALSE(removed) << refused;
        EXPECT_EQ(removed.error().message, sentence) << refused;
        EXPECT_TRUE(accounts().empty()) << refused;
    }
}

// While a command waits for the password store to be unlocked, other commands still run: the
// wait holds no task thread, even when there is only one.
TEST_F(Accounts, APasswordStoreWaitingToBeUnlockedHoldsNoTaskThread)
{
    using namespace std::chrono_literals;
    // With a single task thread, a command that blocked it while waiting would keep every other
    // task from running, which is what the check below would catch.
    platform::Runtime one(platform::RuntimeOptions{.task_threads = 1});
    start(true, &one);
    const auto id = saved_account("locked@wrenhollow.test").id;
    const auto update = [&] {
        args::AccountUpdate change;
        change.id = id;
        change.name = "Locked";
        change.servers = servers(std::nullopt);
        return accounts_update(*state, std::move(change));
    };
    // Swapped in only after the account was saved, so the command under test is the one that meets
    // the lock.
    auto locked = std::make_shared<test::LockedSecrets>();
    auto services = std::make_shared<MailServices>(*state->mail);
    services->secrets = locked;
    state->mail = services;

    // Editing the servers without a new password reads the stored one.
    auto edited = one.spawn(update());
    // The command is spawned first, so that it is the one waiting while other tasks are tried. The
    // join comes after this check, once the store can answer.
    EXPECT_TRUE(test::other_tasks_run_while_locked(one, *locked));
    auto outcome = test::run_task(one, edited.join());
    // Two results are nested: the outer one says that the task ran to its end, the inner one is
    // the command's own answer.
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    // Once unlocked, the store has no password for this account. The sentence for a missing
    // password, and not one about the key store, shows that the read was completed.
    EXPECT_EQ(outcome->error().message, "Enter the password.");
    EXPECT_TRUE(test::run_task(one, accounts_remove(*state, args::IdArgs{id})));
    // The state belongs to the fixture and would outlive this test's runtime, which is destroyed
    // when the body ends. It has to be released first.
    state.reset();
}

// Saving and deleting the password of an address's own outgoing server wait for the password
// store the same way.
TEST_F(Accounts, RelayPasswordsWaitingForTheStoreHoldNoTaskThread)
{
    platform::Runtime one(platform::RuntimeOptions{.task_threads = 1});
    start(true, &one);
    const auto id = saved_account("relay@wrenhollow.test").id;
    const auto relay = relay_identity("waiting-relay", id, "other@wrenhollow.test");
    ASSERT_TRUE(store::save_identity(store(), relay));
    // Saving comes before deleting because both rounds use the one identity row saved above, and
    // the second round takes it away.
    for (const bool deleting : {false, true}) {
        auto locked = std::make_shared<test::LockedSecrets>();
        // Writes to the memory behind the lock, so the preparation itself doesn't wait. Both
        // rounds start from "old", which makes the change to "new" and the deletion visible.
        ASSERT_TRUE(locked->memory.set_secret("identity:" + relay.id, "old"));
        auto services = std::make_shared<MailServices>(*state->mail);
        services->secrets = locked;
        state->mail = services;
        auto command = deleting ? one.spawn(identities_delete(*state, args::IdArgs{relay.id}))
                                : one.spawn(identities_set_relay_password(
                                      *state, args::RelayPasswordArgs{relay.id, "new"}));
        EXPECT_TRUE(test::other_tasks_run_while_locked(one, *locked)) << deleting;
        auto outcome = test::run_task(one, command.join());
        ASSERT_TRUE(outcome && *outcome) << deleting;
        const auto kept = locked->memory.get_secret("identity:" + relay.id);
        EXPECT_EQ(kept.value(), deleting ? std::nullopt : std::optional<std::string>("new"));
    }
    state.reset();
}

// The cloud's API key waits for the password store the same way, whether the engine for a use
// reads it or a command deletes it.
TEST_F(Accounts, AiKeysWaitingForTheStoreHoldNoTaskThread)
{
    platform::Runtime one(platform::RuntimeOptions{.task_threads = 1});
    start(true, &one);
    auto locked = std::make_shared<test::LockedSecrets>();
    auto services = std::make_shared<MailServices>(*state->mail);
    services->secrets = locked;
    state->mail = services;
    auto made = shared_intel(*state);
    ASSERT_TRUE(made);
    const auto intel = *made;
    const auto key = intel::ai_key_name(intel::CloudProvider::anthropic);
    ASSERT_TRUE(locked->memory.set_secret(key, "sk-1"));
    // Sets provider and key flag by hand, in line with the key just put in memory, so that the
    // engine request below is the first to need the locked store.
    intel->with_state([](intel::IntelState& s) {
        s.cloud.provider = intel::CloudProvider::anthropic;
        s.hasKey = true;
    });

    auto chosen = one.spawn(intel::cloud_engine_for_use_off_task(intel, intel::AiUse::ask));
    EXPECT_TRUE(test::other_tasks_run_while_locked(one, *locked));
    auto engine = test::run_task(one, chosen.join());
    ASSERT_TRUE(engine && *engine);
    // Getting a cloud engine shows that the key was read once the store had been unlocked.
    EXPECT_TRUE(std::holds_alternative<intel::ai::CloudEngine>((*engine)->engine));

    // The store was opened during the check above, so it has to be locked again before the next
    // command can be seen waiting.
    locked->lock();
    auto removed = one.spawn(cloud_remove(*state));
    EXPECT_TRUE(test::other_tasks_run_while_locked(one, *locked));
    auto outcome = test::run_task(one, removed.join());
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(locked->memory.get_secret(key).value(), std::nullopt);

    // Made again from its saved settings, the object asks whether the provider's key is there.
    intel->with_state(
        [](intel::IntelState& s) { s.cloud.provider = intel::CloudProvider::anthropic; });
    // Has to come before the slot is emptied: the object made next takes its provider from the
    // saved settings, and without a provider there would be no key to ask about.
    intel->save();
    {
        // The mutex guards the slot, and the block releases it before the status command is
        // spawned. The old object lives on through the local pointer; emptying the slot is what
        // forces a new one to be made.
        std::lock_guard slot(state->intel_mutex);
        state->intel.reset();
    }
    locked->lock();
    auto status = one.spawn(intelligence_status(*state));
    EXPECT_TRUE(test::other_tasks_run_while_locked(one, *locked));
    EXPECT_TRUE(test::run_task(one, status.join()));
    state.reset();
}

// An account whose password the key store wouldn't give at start shows a sync problem; once
// the store answers, trying again starts it.
TEST_F(Accounts, TryingAgainStartsAnAccountTheKeyStoreHeldBack)
{
    const auto held = saved_account("held@wrenhollow.test");
    const auto typed = saved_account("typed@wrenhollow.test", store::AuthMethod::password, 1);
    auto& engine = *state->mail->engine;
    // Puts the account by hand into the state that a failed read of the key store leaves: a
    // problem shown and no running handle, as checked below.
    sync::set_account_status(engine.shared(), held.id,
                             sync::AccountStatus::failed("The password store couldn't be read."));
    // Started without a password, this account waits for one to be typed. Both accounts then get a
    // secret in the key store, so only the way they were held back tells them apart.
    engine.start_account(typed, std::nullopt);
    for (const auto& id : {held.id, typed.id})
        ASSERT_TRUE(secrets().set_secret(id, "pw"));
    ASSERT_FALSE(engine.account_handle(held.id));

    // No account is named in the arguments, so the refresh isn't aimed at either of the two and
    // has to tell them apart itself.
    ASSERT_TRUE(run(sync_refresh(*state, args::AccountArgs{})));
    EXPECT_TRUE(engine.account_handle(held.id));
    EXPECT_FALSE(engine.account_handle(typed.id)) << "one that needs its password typed stays so";
}

TEST(AccountCommands, AnswerNotReadyWithoutAStore)
{
    // A bare state without the fixture, so no store was ever opened. Listing and removing must
    // answer with a sentence instead of reaching for it.
    AppState state;
    platform::Runtime runtime;
    auto listed = test::run_task(runtime, accounts_list(state));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message, not_ready_sentence);
    auto removed = test::run_task(runtime, accounts_remove(state, args::IdArgs{"x"}));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message, not_ready_sentence);
    // The provider table needs no store, so this command works even now.
    EXPECT_TRUE(test::run_task(runtime, accounts_presets(state)));
}
