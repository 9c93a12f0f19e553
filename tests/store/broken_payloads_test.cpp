// A stored JSON payload that is not JSON at all (a row cut short, say) is passed over like
// one of the wrong shape: the queries that look inside payloads go on with the other rows.

#include "mail_fixture.hpp"
#include "store/accounts.hpp"
#include "store/category_queries.hpp"
#include "store/conversations.hpp"
#include "store/correspondents.hpp"
#include "store/drafts.hpp"
#include "store/rule_queries.hpp"
#include "store/sender_checks.hpp"

#include <gtest/gtest.h>

using namespace wh;
using namespace wh::store;
using wh::test::MailDatabase;

namespace {

class BrokenPayloads : public MailDatabase,
                       public ::testing::WithParamInterface<std::string_view> {};

template <class T> std::string failure(const StoreResult<T>& result)
{
    return result ? "" : result.error().sentence();
}

} // namespace

TEST_P(BrokenPayloads, AreSkippedAndTheRestReads)
{
    const std::string broken(GetParam());
    auto first = summary("<a@x>", "One", 1'000);
    first.from = {"Me", "me@example.com"};
    first.to = {{"Bob", "bob@example.org"}};
    ingest("Sent", 1, first);
    ingest("INBOX", 2, summary("<b@x>", "Two", 2'000));
    sql("INSERT INTO identity (id, accountID, payload) VALUES ('i1', 'acct-1', ?)", broken);
    sql("INSERT INTO identity (id, accountID, payload) VALUES ('i2', 'acct-1', ?)",
        std::string(R"({"address":"Other@Example.com"})"));
    sql("INSERT INTO draft (id, accountID, state, updatedAt, payload) VALUES "
        "('d1', 'acct-1', 'draft', 0, ?)",
        broken);
    sql("INSERT INTO threadInsights (threadID, basisMessageID, payload, createdAt) VALUES "
        "(?, 'x', ?, 0)",
        thread_of("acct-1/Sent#1"), broken);
    sql("INSERT INTO userCategory (id, payload) VALUES ('c1', ?)", broken);

    // The conversation and its list row, with the user's own addresses.
    auto loaded = load_conversation(*db, thread_of("acct-1/Sent#1"));
    ASSERT_TRUE(loaded) << failure(loaded);
    EXPECT_TRUE(*loaded);
    auto own =
        db->read_transaction([](platform::Connection& c) { return select_own_addresses(c); });
    ASSERT_TRUE(own) << failure(own);
    EXPECT_EQ(*own, (std::set<std::string>{"me@example.com", "other@example.com"}));
    auto known = known_recipients(*db);
    ASSERT_TRUE(known) << failure(known);
    EXPECT_EQ(known->count("bob@example.org"), 1u);
    auto checked = known_recipients_for_checks(*db);
    EXPECT_TRUE(checked) << failure(checked);
    auto suggested = db->read_transaction(
        [](platform::Connection& c) { return suggest_contacts(c, "%bob%", 5); });
    ASSERT_TRUE(suggested) << failure(suggested);
    EXPECT_EQ(suggested->size(), 1u);
    auto restarting = db->read_transaction(
        [](platform::Connection& c) { return select_restarting_category_ids(c); });
    ASSERT_TRUE(restarting) << failure(restarting);
    EXPECT_TRUE(restarting->empty());

    // A message that joins the two threads is still filed.
    ingest("INBOX", 3, summary("<c@x>", "Re: One", 3'000, {"<a@x>", "<b@x>"}));
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(DISTINCT threadID) FROM message"), 1);

    // Saving over the broken draft replaces it.
    core::Draft draft;
    draft.id = "d1";
    draft.accountId = "acct-1";
    auto saved = upsert_draft(*db, draft);
    EXPECT_TRUE(saved) << failure(saved);
}

INSTANTIATE_TEST_SUITE_P(Texts, BrokenPayloads,
                         ::testing::Values(R"({"address":)", "not json", ""));

// Bytes that are not UTF-8 text, or not text at all, are as unreadable as broken JSON: the
// lists leave such a row out and still load the others.
TEST_F(MailDatabase, PayloadsThatAreNotTextAreLeftOutOfLists)
{
    auto counts = [&] {
        auto rules = mail_rules(*db);
        auto categories = user_categories(*db);
        auto outbox = outbox_drafts(*db);
        auto templates =
            db->read_transaction([](platform::Connection& c) { return list_templates(c); });
        EXPECT_TRUE(rules) << failure(rules);
        EXPECT_TRUE(categories) << failure(categories);
        EXPECT_TRUE(outbox) << failure(outbox);
        EXPECT_TRUE(templates) << failure(templates);
        return std::vector<std::size_t>{
            rules ? rules->size() : 99, categories ? categories->size() : 99,
            outbox ? outbox->size() : 99, templates ? templates->size() : 99};
    };
    const auto before = counts();
    for (const char* bytes : {"x'7b7d'", "CAST(x'7b226e223a22ff227d' AS TEXT)"}) {
        const std::string value(bytes);
        const std::string id = value.substr(0, 4);
        sql("INSERT INTO mailRule (id, sortOrder, payload) VALUES (?, 0, " + value + ")", id);
        sql("INSERT INTO userCategory (id, payload) VALUES (?, " + value + ")", id);
        sql("INSERT INTO mailTemplate (id, payload) VALUES (?, " + value + ")", id);
        sql("INSERT INTO draft (id, accountID, state, updatedAt, payload) VALUES "
            "(?, 'acct-1', 'queued', 0, " +
                value + ")",
            id);
    }
    EXPECT_EQ(counts(), before);
}

// Looked up by id, such an identity is one that is not there, and it can be saved over,
// instead of failing every look-up.
TEST_F(MailDatabase, IdentityPayloadThatIsNotTextReadsAsMissing)
{
    for (const char* bytes : {"x'7b7d'", "CAST(x'7b226964223a22ff227d' AS TEXT)"}) {
        SCOPED_TRACE(bytes);
        sql("DELETE FROM identity");
        sql(std::string("INSERT INTO identity (id, accountID, payload) VALUES ('i1', 'acct-1', ") +
            bytes + ")");
        auto found = get_identity(*db, "i1");
        ASSERT_TRUE(found) << failure(found);
        EXPECT_FALSE(*found);
        auto removal = delete_removable_identity(*db, "i1");
        ASSERT_TRUE(removal) << failure(removal);
        EXPECT_EQ(*removal, IdentityRemoval::absent);
        core::Identity identity;
        identity.id = "i1";
        identity.accountId = "acct-1";
        identity.address = "me@example.com";
        auto saved = save_identity(*db, identity);
        ASSERT_TRUE(saved) << failure(saved);
        auto repaired = get_identity(*db, "i1");
        ASSERT_TRUE(repaired && *repaired) << failure(repaired);
        EXPECT_EQ((*repaired)->address, "me@example.com");
    }
}
