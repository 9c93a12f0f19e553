/*
 * Checks how mailing mail is grouped into subscriptions: by List-Id plus sender domain when there
 * is a List-Id, otherwise by the lower-cased sender address. The fixture files messages through
 * the inherited ingest, and the tests read them back through the grouped list, the lookup by key
 * and the inbox threads of a key. Some tests change pendingAction or subscriptionState by SQL in
 * between, so the queries must follow the stored rows as they are now.
 */
#include "mail_fixture.hpp"
#include "store/subscription_queries.hpp"

#include <algorithm>
#include <gtest/gtest.h>

using namespace wh;
using namespace wh::store;
using wh::test::at_ms;
using wh::test::MailDatabase;

namespace {

class SubscriptionQueries : public MailDatabase {
protected:
    void mailing(const std::string& folder, std::int64_t uid, std::string from,
                 std::optional<std::string> list_id, std::int64_t date,
                 std::string https = "https://u.example/1")
    {
        // The Message-ID comes from folder and uid, so a pair must not be reused within a test.
        // The uid also goes into the sender name, which shows which message a group took its name
        // from.
        auto s = summary("<s" + folder + std::to_string(uid) + "@x>", "Issue", date);
        s.from = {"News " + std::to_string(uid), std::move(from)};
        s.listID = std::move(list_id);
        s.unsubscribe = core::UnsubscribeInfo{std::move(https), std::nullopt, true};
        ingest(folder, uid, s);
    }
    std::vector<SubscriptionSummary> listed()
    {
        auto r =
            db->read_transaction([](platform::Connection& c) { return list_subscriptions(c); });
        // A failed read is recorded here and then yields an empty list, so a test that expects no
        // rows still fails.
        EXPECT_TRUE(r) << (r ? "" : r.error().sentence());
        return r ? *r : std::vector<SubscriptionSummary>{};
    }
    std::vector<std::string> inbox_threads(const std::string& key)
    {
        auto r = db->read_transaction(
            [&](platform::Connection& c) { return inbox_threads_for_subscription(c, key); });
        EXPECT_TRUE(r);
        auto ids = r ? *r : std::vector<std::string>{};
        // Sorted so that the query's own order doesn't matter; expected lists must therefore be in
        // ascending thread id order.
        std::sort(ids.begin(), ids.end());
        return ids;
    }
};

} // namespace

TEST_F(SubscriptionQueries, KeysGroupAndTotalsCount)
{
    // Four mailings make three groups. An empty List-Id counts as none, so the first two share the
    // address key despite their different case, while List.One and list.one stay apart because the
    // case of a List-Id is kept.
    mailing("INBOX", 1, "Deals@Shop.example", std::nullopt, 1'000);
    mailing("INBOX", 2, "deals@shop.example", "", 3'000, "https://u.example/latest");
    mailing("INBOX", 3, "a@list.example", "List.One", 2'000);
    mailing("INBOX", 4, "b@list.example", "list.one", 2'000);
    ingest("INBOX", 5, summary("<plain@x>", "No unsubscribe", 9'000));

    auto rows = listed();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].subscriptionKey, "deals@shop.example");
    EXPECT_EQ(rows[0].total, 2);
    EXPECT_EQ(rows[0].last, at_ms(3'000));
    // The group shows its newest message's sender and targets.
    EXPECT_EQ(rows[0].fromName, "News 2");
    ASSERT_TRUE(rows[0].unsubscribe);
    EXPECT_EQ(rows[0].unsubscribe->https, "https://u.example/latest");
    EXPECT_FALSE(rows[0].unsubscribedAt);

    sql("INSERT INTO subscriptionState (\"key\", unsubscribedAt, method) VALUES "
        "('List.One list.example', 7000, 'https')");
    rows = listed();
    auto one = std::find_if(rows.begin(), rows.end(), [](const auto& s) {
        return s.subscriptionKey == "List.One list.example";
    });
    ASSERT_NE(one, rows.end());
    EXPECT_EQ(one->unsubscribedAt, at_ms(7'000));
    EXPECT_EQ(one->total, 1);
}

TEST_F(SubscriptionQueries, PendingMailIsNotListedButFoundByKey)
{
    mailing("INBOX", 1, "promo@shop.example", std::nullopt, 1'000);
    mailing("INBOX", 2, "promo@shop.example", std::nullopt, 2'000);
    // Even mail being restored to its folder counts as pending here, so neither message adds to a
    // total.
    sql("UPDATE message SET pendingAction = 'restore'");
    EXPECT_TRUE(listed().empty());

    auto found = subscription_by_key(*db, "promo@shop.example");
    ASSERT_TRUE(found);
    // The outer result tells whether the query ran, the inner one whether the key has any mail.
    ASSERT_TRUE(*found);
    // Pending mail is left out of the total but still supplies the newest date and sender name.
    EXPECT_EQ((*found)->total, 0);
    EXPECT_EQ((*found)->last, at_ms(2'000));
    EXPECT_EQ((*found)->fromName, "News 2");

    auto none = subscription_by_key(*db, "nobody@shop.example");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(SubscriptionQueries, ThreadKeyAndInboxThreads)
{
    mailing("INBOX", 1, "a@list.example", "dev.list", 1'000);
    mailing("INBOX", 2, "b@list.example", "dev.list", 2'000);
    mailing("Archive", 3, "c@list.example", "dev.list", 3'000);
    mailing("INBOX", 4, "d@list.example", "dev.list", 4'000);
    sql("UPDATE message SET pendingAction = 'archive' WHERE id = 'acct-1/INBOX#4'");
    ingest("INBOX", 5, summary("<plain@x>", "Plain", 5'000));

    // Of the four mailings with this key, the third is in Archive and the fourth is waiting to
    // leave the inbox, which leaves two threads.
    EXPECT_EQ(inbox_threads("dev.list list.example"),
              (std::vector{thread_of("acct-1/INBOX#1"), thread_of("acct-1/INBOX#2")}));
    EXPECT_TRUE(inbox_threads("other").empty());

    const std::string listed_thread = thread_of("acct-1/INBOX#2");
    const std::string plain_thread = thread_of("acct-1/INBOX#5");
    auto key = db->read_transaction(
        [&](platform::Connection& c) { return thread_subscription_key(c, listed_thread); });
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, "dev.list list.example");
    auto no_key = db->read_transaction(
        [&](platform::Connection& c) { return thread_subscription_key(c, plain_thread); });
    ASSERT_TRUE(no_key);
    EXPECT_FALSE(*no_key);
}

// A List-Id copied by another domain is a subscription of its own: its newer mail never takes
// over the real list's unsubscribe targets, total or conversations.
TEST_F(SubscriptionQueries, CopiedListIdFromAnotherDomainStaysApart)
{
    mailing("INBOX", 1, "news@bank.example", "<news.bank.example>", 1'000,
            "https://bank.example/leave");
    // The domain is compared without regard to case, so this joins the first message's group.
    mailing("INBOX", 2, "news@Bank.Example", "<news.bank.example>", 2'000,
            "https://bank.example/leave");
    mailing("INBOX", 3, "news@bank-secure.example", "<news.bank.example>", 9'000,
            "https://bank-secure.example/steal");

    auto real = subscription_by_key(*db, "<news.bank.example> bank.example");
    ASSERT_TRUE(real);
    ASSERT_TRUE(*real);
    EXPECT_EQ((*real)->total, 2);
    ASSERT_TRUE((*real)->unsubscribe);
    EXPECT_EQ((*real)->unsubscribe->https, "https://bank.example/leave");
    EXPECT_EQ(inbox_threads("<news.bank.example> bank.example"),
              (std::vector{thread_of("acct-1/INBOX#1"), thread_of("acct-1/INBOX#2")}));

    auto rows = listed();
    ASSERT_EQ(rows.size(), 2u);
    // The copy has the newest mail, at 9000 against 2000, yet comes second: the list is not
    // ordered by date alone.
    EXPECT_EQ(rows[1].subscriptionKey, "<news.bank.example> bank-secure.example");
    EXPECT_EQ(rows[1].total, 1);
}
