/*
 * Checks which recipient domains count as known to the user, and when a message's verdicts match
 * the expected checker. Mail is ingested into folders, and the domains are then gathered from Sent
 * messages whose sender is one of the user's own addresses, taken from accounts and identities.
 */
#include "mail_fixture.hpp"
#include "store/sender_checks.hpp"

#include <gtest/gtest.h>

using namespace wh;
using namespace wh::store;
using wh::test::MailDatabase;

namespace {

class SenderChecks : public MailDatabase {
protected:
    std::set<std::string> domains()
    {
        auto r = known_recipients_for_checks(*db);
        EXPECT_TRUE(r) << (r ? "" : r.error().sentence());
        return r ? *r : std::set<std::string>{};
    }
};

} // namespace

TEST_F(SenderChecks, RecipientDomainsOfOwnMail)
{
    auto mine = summary("<1@x>", "Hi", 1'000);
    mine.from = {"Me", "ME@Example.com"}; // own address in other letter case
    mine.to = {{"Bob", "bob@Partner.EXAMPLE"}, {"Odd", "odd@a@b.example"}, {"Local", "nobody"}};
    mine.cc = {{"Carol", "carol@partner.example"}};
    ingest("Sent", 1, mine);
    auto alias = summary("<2@x>", "Hi", 2'000);
    alias.from = {"Me", "alias@example.net"};
    alias.to = {{"Dan", "dan@ÉCOLE.example"}};
    ingest("Sent", 2, alias);
    ingest("INBOX", 3, summary("<3@x>", "From Anna", 3'000)); // not own: adds nothing

    EXPECT_EQ(domains(), (std::set<std::string>{"a@b.example", "partner.example"}));

    // Until this row exists, the second message has an unknown sender and is left out. The
    // identity's address differs from the From line in letter case and still matches.
    sql("INSERT INTO identity (id, accountID, payload) VALUES ('i', 'acct-1', "
        "'{\"address\":\"Alias@Example.net\"}')");
    // Folding reaches beyond ASCII: "ÉCOLE.example" is returned as "école.example".
    EXPECT_EQ(domains(),
              (std::set<std::string>{"a@b.example", "partner.example", "école.example"}));
}

// Anyone can put the user's own address in a From line: only mail the user really sent, the
// copies in Sent, tells where the user writes to.
TEST_F(SenderChecks, MailThatOnlyClaimsToBeOwnIsNotCounted)
{
    auto sent = summary("<1@x>", "Hi", 1'000);
    sent.from = {"Me", "me@example.com"};
    sent.to = {{"Bob", "bob@partner.example"}};
    ingest("Sent", 1, sent);
    int uid = 2;
    // The forged mail uses the misspelt domain partnre.example, so counting a message from any of
    // these five folders would add a second entry to the set.
    for (const char* folder : {"INBOX", "Archive", "Junk", "Trash", "Drafts"}) {
        auto forged = summary("<forged" + std::to_string(uid) + "@x>", "Hi", 2'000 + uid);
        forged.from = {"Me", "me@example.com"};
        forged.to = {{"Bob", "bob@partnre.example"}};
        ingest(folder, uid++, forged);
    }
    EXPECT_EQ(domains(), (std::set<std::string>{"partner.example"}));
}

// More own addresses than SQLite takes variables in one statement.
TEST_F(SenderChecks, ThousandsOfOwnAddresses)
{
    auto mine = summary("<1@x>", "Hi", 1'000);
    // This address is the last but one of the 40000 added below, so a list cut short at a variable
    // limit would miss it.
    mine.from = {"Me", "me39999@example.com"};
    mine.to = {{"Bob", "bob@partner.example"}};
    ingest("Sent", 1, mine);
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
        "INSERT INTO identity (id, accountID, payload) SELECT 'bulk' || i, 'acct-1', "
        "json_object('address', 'me' || i || '@example.com') FROM n");
    EXPECT_EQ(domains(), (std::set<std::string>{"partner.example"}));
}

TEST_F(SenderChecks, NoOwnAddressGivesNothing)
{
    // Without an account there is no own address to look for; the result is an empty set, not an
    // error.
    sql("DELETE FROM account");
    EXPECT_TRUE(domains().empty());
}

TEST(SenderCheckMatch, UsesVerdictsOnlyForTheExpectedChecker)
{
    mime::AuthenticationResult pass;
    const std::optional<std::string> none;
    EXPECT_EQ(match_sender_check(pass, none, none), pass);
    EXPECT_EQ(match_sender_check(pass, "mx.example", "mx.example"), pass);
    EXPECT_EQ(match_sender_check(pass, "mx.example", "other.example"), std::nullopt);
    // Named checkers must be equal on both sides: a message checked by mx.example loses its
    // verdicts when no checker is expected.
    EXPECT_EQ(match_sender_check(pass, "mx.example", none), std::nullopt);
    // "-" does not count as a checker's name, so even two equal dashes give no match.
    EXPECT_EQ(match_sender_check(pass, "-", "-"), std::nullopt);
}
