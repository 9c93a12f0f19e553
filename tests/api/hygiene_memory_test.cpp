// What a rule's preview, its run over the Inbox and what is made from a conversation may hold in
// memory: a large Inbox is read one message at a time, never kept whole, and a conversation's
// bodies are not read when only its sender is needed. Every allocation of the process is counted.

#include "api/command_fixture.hpp"
#include "api/hygiene/hygiene.hpp"
#include "core/categories.hpp"
#include "store/category_queries.hpp"
#include "store/rule_queries.hpp"
#include "support/allocations/counted_allocations.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>

using namespace wh;
using namespace wh::api;
using wh::test::mib;
using wh::test::PeakMeasure;

namespace {

constexpr std::int64_t now = 1'700'000'000'000;
constexpr int inbox_size = 6'000;

class RulesOverALargeInbox : public test::CommandDatabase {
protected:
    void SetUp() override
    {
        test::MailDatabase::SetUp();
        configure_accounts();
        connect_state(now);
        // One filed message, copied: each copy carries a 4,000-character subject, so that
        // holding the whole Inbox at once costs over 20 MB.
        auto s = summary("<m@x>", "Invoice " + std::string(4'000, 'x'), now - 1'000);
        s.from = {"News", "news@list.example"};
        ASSERT_TRUE(ingest("INBOX", 1, s));
        sql("WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < ?)\n"
            "INSERT INTO message (id, accountID, folderID, uid, threadID, subject, fromName,\n"
            "  fromAddress, \"to\", cc, date, isSeen, isFlagged, isAnswered, hasAttachments,\n"
            "  categoryID, senderText, recipientsText)\n"
            "SELECT 'acct-1/INBOX#' || i, accountID, folderID, i, 't' || i, subject, fromName,\n"
            "  fromAddress, \"to\", cc, date - i, 0, 0, 0, 0, categoryID, senderText,\n"
            "  recipientsText FROM message, n WHERE message.uid = 1",
            inbox_size);
    }

    template <class T> T ok(BodyResult<T> body)
    {
        auto r = test::run_task(runtime, std::move(body));
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? std::move(*r) : T{};
    }

    static core::MailRule news_rule(core::StoredAction action)
    {
        return core::new_mail_rule(
            "News",
            {core::new_rule_condition(core::RuleField::from, core::RuleMatch::endsWith,
                                      "@list.example")},
            {std::move(action)});
    }
};

TEST_F(RulesOverALargeInbox, PreviewAndApplyingReadTheInboxInPieces)
{
    const auto rule = news_rule(core::action::Flag{});
    {
        test::PeakMeasure measure;
        auto preview = ok(rules_preview(state, {rule, std::nullopt}));
        EXPECT_EQ(preview.total, static_cast<std::uint32_t>(inbox_size));
        ASSERT_EQ(preview.messages.size(), 20u);
        EXPECT_EQ(preview.messages[0].id, "acct-1/INBOX#1");
        EXPECT_EQ(preview.messages[19].id, "acct-1/INBOX#20");
        EXPECT_LT(measure.growth(), 8 * mib);
    }
    {
        test::PeakMeasure measure;
        EXPECT_EQ(ok(rules_apply_to_inbox(state, rule)), static_cast<std::uint32_t>(inbox_size));
        EXPECT_LT(measure.growth(), 8 * mib);
    }
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM message WHERE isFlagged = 1 AND "
                                  "hasPendingFlags = 1"),
              inbox_size);
}

TEST_F(RulesOverALargeInbox, ACategorysRulesReadTheInboxInPieces)
{
    sql("INSERT INTO userCategory (id, payload) VALUES ('c1', ?)",
        std::string(R"({"id":"c1","name":"News","symbol":"tag"})"));
    ASSERT_TRUE(store::save_mail_rules(*db, std::vector{news_rule(core::action::Category{"c1"})}));
    PeakMeasure measure;
    EXPECT_EQ(ok(categories_apply_rules(state, {"c1"})), static_cast<std::uint32_t>(inbox_size));
    EXPECT_LT(measure.growth(), 8 * mib);
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM message WHERE userCategoryIDs = 'c1'"),
              inbox_size);

    // Sorting the category's mail anew after its rules changed reads it in pieces too.
    PeakMeasure again;
    ASSERT_TRUE(store::resort_user_category(*db, "c1"));
    EXPECT_LT(again.growth(), 8 * mib);
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM message WHERE userCategoryIDs = 'c1'"),
              inbox_size);
}

// A rule or a Notifications route made from a conversation needs its sender, not its bodies.
TEST_F(RulesOverALargeInbox, WhatIsMadeFromAConversationDoesNotReadItsBodies)
{
    // 120 messages of 200 KB each in one conversation.
    std::string text;
    while (text.size() < 200'000)
        text += "See you at noon by the lake.\n";
    sql("UPDATE message SET threadID = 'long', bodyText = ?, isBodyLoaded = 1 WHERE uid <= 120",
        text);
    {
        PeakMeasure measure;
        const auto rule = ok(rules_from_sender(state, {"long"}));
        ASSERT_EQ(rule.conditions.size(), 1u);
        EXPECT_EQ(rule.conditions[0].value, "news@list.example");
        EXPECT_LT(measure.growth(), 8 * mib);
    }
    {
        PeakMeasure measure;
        EXPECT_EQ(ok(senders_set_notifications(state, {"long", true})).address,
                  "news@list.example");
        EXPECT_LT(measure.growth(), 8 * mib);
    }
}

} // namespace
