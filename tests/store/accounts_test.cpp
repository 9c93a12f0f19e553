/*
 * Checks accounts, sending identities, sent-to look-ups, templates and blocked senders against a
 * real mail database. The first cases share a fixture with one account: they fill it, call the
 * store and compare the answer with the rows left behind. Asking for sending identities is more
 * than a read, since it can create a first identity or replace a placeholder name from sent mail.
 * The last two cases therefore open a store in a temporary folder and use it from two threads, so
 * that those writes meet another caller's work.
 */
#include "core/records_json.hpp"
#include "mail_fixture.hpp"
#include "store/accounts.hpp"
#include "store/statements.hpp"
#include "store_fixture.hpp"

#include <gtest/gtest.h>
#include <future>
#include <thread>

using namespace wh;
using core::Identity;

namespace {

// Kept as JSON text because it is bound straight into the configuration column, both by SetUp and
// by the cases that insert an account with plain SQL.
const std::string configuration = store::write_json(
    store::AccountConfiguration{store::MailProvider::custom,
                                "me",
                                {"imap.example.com", 993, core::ConnectionSecurity::tls},
                                {"smtp.example.com", 465, core::ConnectionSecurity::tls},
                                store::AuthMethod::password});

class Accounts : public test::MailDatabase {
protected:
    void SetUp() override
    {
        // The base set-up goes first because the UPDATE works on the account row it leaves behind.
        // Having no WHERE, it reaches the accounts present now but not those a case adds later.
        test::MailDatabase::SetUp();
        sql("UPDATE account SET configuration = ?", configuration);
    }
    // The uid also becomes part of the message id, so calls within one case need different uids to
    // stand for different messages.
    void sent_by(const std::string& name, std::int64_t date, std::int64_t uid,
                 const std::string& address = "me@example.com")
    {
        auto s = summary("<s" + std::to_string(uid) + "@example.com>", "Sent", date);
        s.from = {name, address};
        s.to = {{"Bob", "bob@example.org"}};
        ingest("Sent", uid, s);
    }
    // A failure is reported with its sentence and then turned into an empty list, so an empty
    // result alone does not tell failure from "no identities".
    std::vector<Identity> identities(const std::string& account = "acct-1")
    {
        auto list = store::sending_identities(*db, account);
        EXPECT_TRUE(list) << list.error().sentence();
        return list ? *list : std::vector<Identity>{};
    }
    // Only builds the value; a case must pass it to save_identity to get a row. The account is the
    // one identities() asks for by default.
    Identity identity(const std::string& id, const std::string& address, bool is_default,
                      const std::string& name = "Me")
    {
        Identity i;
        i.id = id;
        i.accountId = "acct-1";
        i.name = name;
        i.address = address;
        i.isDefault = is_default;
        return i;
    }
};

} // namespace

TEST_F(Accounts, FirstIdentityIsMadeOnceAndNamedAfterSentMail)
{
    // The message dated 4'000 comes from another address and the one dated 3'000 has no real name,
    // which leaves 2'000 as the newest usable one: "New Name".
    sent_by("Old Name", 1'000, 1);
    sent_by("me@example.com", 3'000, 2); // a name that is the address does not count
    sent_by("New Name", 2'000, 3);
    sent_by("Other", 4'000, 4, "other@example.com");

    const auto first = identities();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].name, "New Name");
    EXPECT_EQ(first[0].address, "me@example.com");
    EXPECT_TRUE(first[0].isDefault);
    // A UUID in text form is 32 hex digits and 4 hyphens, 36 characters in all.
    EXPECT_EQ(first[0].id.size(), 36u);
    EXPECT_EQ(first[0].id.find_first_of("abcdef"), std::string::npos) << "upper-case UUID";

    // The second call has to find the stored identity, id included, instead of making another.
    EXPECT_EQ(identities(), first);
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM identity"), 1);

    // An unknown account is no error: the list is empty, and the unchanged count shows that no
    // identity was made for it.
    EXPECT_TRUE(identities("no-such-account").empty());
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM identity"), 1);
}

TEST_F(Accounts, PlaceholderNamesAreRefreshedFromSentMail)
{
    // With an identity already saved, the call has nothing to create, so any change of name comes
    // from the refresh alone.
    auto saved = store::save_identity(*db, identity("I1", "me@example.com", true, "Mobile User"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(identities()[0].name, "Mobile User") << "no sent mail to learn from";

    sent_by("Maria Ruiz", 1'000, 1);
    EXPECT_EQ(identities()[0].name, "Maria Ruiz");
    // Read back by id, because the new name must reach the row and not just the returned list.
    auto stored = store::get_identity(*db, "I1");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->name, "Maria Ruiz");
}

TEST_F(Accounts, OneDefaultAndSortedByAddress)
{
    for (const auto& i :
         {identity("I1", "me@example.com", true), identity("I2", "me@example.co", false),
          identity("I3", "alias@example.com", false)})
        ASSERT_TRUE(store::save_identity(*db, i));
    auto list = identities();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, "I1");
    EXPECT_EQ(list[1].id, "I3");
    EXPECT_EQ(list[2].id, "I2") << "a shorter address that begins a longer one comes first";

    // Saving an identity as the default takes the mark from the previous one, I1, so exactly one
    // default remains.
    ASSERT_TRUE(store::save_identity(*db, identity("I3", "alias@example.com", true)));
    list = identities();
    EXPECT_EQ(list[0].id, "I3");
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](auto& i) { return i.isDefault; }), 1);

    // An unreadable payload counts as no identity rather than as an error: the look-up succeeds
    // with nothing, and the list shrinks from three to two.
    sql("UPDATE identity SET payload = 'not json' WHERE id = 'I2'");
    auto broken = store::get_identity(*db, "I2");
    ASSERT_TRUE(broken);
    EXPECT_FALSE(*broken);
    EXPECT_EQ(identities().size(), 2u);
}

TEST_F(Accounts, HasSentToMatchesWholeAddressesOnly)
{
    // Addresses holding "_", "%", quotes and a space are used because a pattern match or a split
    // at spaces would mistake them for others.
    auto s = summary("<w1@example.com>", "Hi", 1'000);
    s.from = {"Me", "me@example.com"};
    s.to = {{"Joanna", "Joanna@X.com"}, {"", "a_b@x.com"}};
    s.cc = {{"Team", "team%lead@x.com"}, {"", "\"odd one\"@x.com"}};
    ingest("Sent", 1, s);
    auto received = summary("<r1@example.com>", "Hi", 2'000);
    received.to = {{"", "stranger@x.com"}};
    ingest("INBOX", 1, received);

    const struct {
        const char* address;
        bool known;
    } cases[] = {
        {"joanna@x.com", true},      {"JOANNA@x.com", true},
        {"anna@x.com", false},       {"a_b@x.com", true},
        {"axb@x.com", false},        {"team%lead@x.com", true},
        {"%@x.com", false},          {"team_lead@x.com", false},
        {"stranger@x.com", false},   {"%", false},
        {"\"odd one\"@x.com", true}, {"odd one@x.com", false},
        {"one@x.com", false},        {"x.com", false},
        {"joanna", false},
    };
    for (const auto& c : cases) {
        auto known = store::has_sent_to_address(*db, c.address);
        ASSERT_TRUE(known) << known.error().sentence();
        EXPECT_EQ(*known, c.known) << c.address;
    }
}

TEST_F(Accounts, AccountsTemplatesOwnAddressesAndBlockedSenders)
{
    store::StoredAccount account;
    account.id = "b";
    account.name = "Home";
    account.address = "Home@Example.net";
    account.color = "#ff0000";
    account.configuration.provider = store::MailProvider::fastmail;
    account.configuration.imap = {"imap.example.net", 993, core::ConnectionSecurity::tls};
    ASSERT_TRUE(store::save_account(*db, account));
    // The same account is saved under a second id, after "b", so the order expected below cannot
    // be the order of insertion.
    account.id = "a";
    ASSERT_TRUE(store::save_account(*db, account));
    auto all = store::all_accounts(*db);
    ASSERT_TRUE(all) << all.error().sentence();
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0].id, "a") << "same creation time: by id";
    EXPECT_EQ((*all)[1].id, "acct-1");
    EXPECT_EQ((*all)[2].id, "b");
    auto got = store::get_account(*db, "a");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, account);

    // The two saved accounts share one address, which appears once. The alias comes from an
    // identity, and all are given in lower case.
    ASSERT_TRUE(store::save_identity(*db, identity("I1", "Alias@Example.com", false)));
    auto own = store::own_addresses(*db);
    ASSERT_TRUE(own);
    EXPECT_EQ(*own,
              (std::set<std::string>{"alias@example.com", "home@example.net", "me@example.com"}));

    // A template that cannot be read is left out without failing the whole list.
    sql("INSERT INTO mailTemplate (id, payload) VALUES ('broken', 'nope')");
    auto templates =
        db->read_transaction([](platform::Connection& c) { return store::list_templates(c); });
    ASSERT_TRUE(templates);
    EXPECT_FALSE(templates->empty());
    for (const auto& t : *templates)
        EXPECT_NE(t.id, "broken");

    // Blocking an address again, in other letter case, keeps the one row and its first time,
    // 1'000. Unblocking ignores case as well.
    ASSERT_TRUE(store::set_senders_blocked(*db, {"Spam@X.com"}, true, test::at_ms(1'000)));
    ASSERT_TRUE(store::set_senders_blocked(*db, {"spam@x.com"}, true, test::at_ms(2'000)));
    EXPECT_EQ(
        value<std::int64_t>("SELECT createdAt FROM blockedSender WHERE address = 'spam@x.com'"),
        1'000);
    ASSERT_TRUE(store::set_senders_blocked(*db, {"SPAM@x.COM"}, false, test::at_ms(3'000)));
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM blockedSender"), 0);
}

class AccountsOnFile : public test::TempFolder {};

TEST_F(AccountsOnFile, ConcurrentCallersMakeOneDefaultIdentity)
{
    auto opened = store::MailStore::open(root);
    ASSERT_TRUE(opened) << opened.error().sentence();
    auto db = *opened;
    ASSERT_TRUE(db->write_transaction([](platform::Connection& c) -> store::StoreResult<void> {
        return store::execute_statement(c,
                                        "INSERT INTO account (id, name, address, colorIndex, "
                                        "configuration, createdAt) VALUES ('a', 'A', "
                                        "'me@example.com', 0, ?, 0)",
                                        configuration);
    }));
    // Each round starts with no identity, so both threads may find none and want to create one.
    // Repeating it gives the calls more chances to overlap.
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(db->write_transaction([](platform::Connection& c) -> store::StoreResult<void> {
            return store::execute_statement(c, "DELETE FROM identity");
        }));
        // Each thread writes its own element and the lists are read after both joins, so no lock
        // is needed.
        std::vector<Identity> seen[2];
        std::thread first([&] {
            seen[0] = store::sending_identities(*db, "a").value_or(std::vector<Identity>{});
        });
        std::thread second([&] {
            seen[1] = store::sending_identities(*db, "a").value_or(std::vector<Identity>{});
        });
        first.join();
        second.join();
        auto count = db->read_transaction([](platform::Connection& c) {
            return store::from_sql(c.query_value<std::int64_t>("SELECT count(*) FROM identity"));
        });
        ASSERT_TRUE(count);
        EXPECT_EQ(*count, 1) << "round " << round;
        // A failed call would have left an empty list, which this check and the comparison after
        // it turn into a test failure.
        ASSERT_EQ(seen[0].size(), 1u);
        EXPECT_EQ(seen[0], seen[1]);
    }
}

// The user picks another default while the name of a "Mobile User" identity is being looked
// up in sent mail: the new name goes in, and the default stays the user's choice.
TEST_F(AccountsOnFile, ANameRefreshKeepsTheDefaultChosenMeanwhile)
{
    auto opened = store::MailStore::open(root);
    ASSERT_TRUE(opened) << opened.error().sentence();
    auto db = *opened;
    Identity mobile;
    mobile.id = "A";
    mobile.accountId = "a";
    mobile.name = "Mobile User";
    mobile.address = "me@example.com";
    mobile.isDefault = true;
    Identity other = mobile;
    other.id = "B";
    other.name = "Work";
    other.address = "work@example.com";
    other.isDefault = false;
    ASSERT_TRUE(db->write_transaction([&](platform::Connection& c) -> store::StoreResult<void> {
        if (auto r = store::execute_statement(c,
                                              "INSERT INTO account (id, name, address, colorIndex, "
                                              "configuration, createdAt) VALUES ('a', 'A', "
                                              "'me@example.com', 0, ?, 0)",
                                              configuration);
            !r)
            return r;
        if (auto r = store::execute_statement(
                c, "INSERT INTO folder (id, accountID, name, role) VALUES ('a/Sent', 'a', 'Sent', "
                   "'sent')");
            !r)
            return r;
        // The refresh takes its new name from this message: its sender has the address of the
        // "Mobile User" identity.
        mime::MessageSummary sent;
        sent.messageID = "<s1@example.com>";
        sent.from = {"Maria Ruiz", "me@example.com"};
        sent.to = {{"Bob", "bob@example.org"}};
        if (auto r = store::ingest_message(c, "a", "a/Sent", 1, sent); !r)
            return std::unexpected(r.error());
        return {};
    }));
    ASSERT_TRUE(store::save_identity(*db, mobile));
    ASSERT_TRUE(store::save_identity(*db, other));

    // The choice is being written while the look-up reads.
    std::promise<void> begun;
    // Both rows are written with plain SQL in one transaction, so that it can be held open after
    // the updates and the two changes appear together.
    std::thread chooser([&] {
        (void)db->write_transaction([&](platform::Connection& c) -> store::StoreResult<void> {
            auto chosen = other;
            chosen.isDefault = true;
            auto dropped = mobile;
            dropped.isDefault = false;
            for (const auto* identity : {&chosen, &dropped})
                if (auto r = store::execute_statement(c,
                                                      "UPDATE identity SET payload = ? WHERE id = ?",
                                                      core::write_json(*identity), identity->id);
                    !r)
                    return r;
            // Signalled after the updates but before the commit; the sleep then keeps the
            // transaction open while the main thread starts its look-up.
            begun.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return {};
        });
    });
    begun.get_future().wait();
    // What is read before the commit still has A as the default. Writing that whole identity back
    // with its new name would undo the choice, so just the name may change.
    auto refreshed = store::sending_identities(*db, "a");
    // Joined before the next assertion, since leaving the test with a running thread object would
    // end the program.
    chooser.join();
    ASSERT_TRUE(refreshed) << refreshed.error().sentence();
    // The stored rows decide: A has the new name but is no longer the default, and B is the
    // default with its name untouched.
    for (const auto* id : {"A", "B"}) {
        auto stored = store::get_identity(*db, id);
        ASSERT_TRUE(stored && *stored) << id;
        EXPECT_EQ((*stored)->isDefault, std::string(id) == "B") << id;
        EXPECT_EQ((*stored)->name, std::string(id) == "A" ? "Maria Ruiz" : "Work") << id;
    }
}
