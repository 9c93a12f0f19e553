/*
 * Checks when a message's stored authentication verdicts may be used: the service that checked the
 * message is compared with the one expected from the account's stored mail. The fixture builds
 * that history in the database, while the message under test is made in memory and passed in. The
 * single call and the reader for many messages must agree.
 */
#include "intel_fixture.hpp"
#include "store/sender_checks.hpp"

#include <gtest/gtest.h>

namespace wh::store {
namespace {

class SenderCheckHistory : public test::IntelDatabase {
protected:
    // Ten received messages checked by one service, from ten senders at ten domains.
    void checked_mail(const std::string& checker)
    {
        for (int i = 0; i < 10; ++i) {
            const auto id =
                add_message("INBOX", 100 + i, "t", 1000 + i,
                            "s" + std::to_string(i) + "@d" + std::to_string(i) + ".example");
            sql("UPDATE message SET checkedBy = ? WHERE id = ?", checker, id);
        }
    }
    static StoredMessage message(std::optional<std::string> checked_by)
    {
        StoredMessage m;
        m.id = "acct-1/INBOX#1";
        m.accountID = "acct-1";
        m.checkedBy = std::move(checked_by);
        m.authentication = mime::AuthenticationResult{true, true, true, "d.example", "d.example"};
        return m;
    }
};

TEST_F(SenderCheckHistory, StoredVerdictsCountOnlyForTheExpectedChecker)
{
    checked_mail("mx.example");
    const auto pass = message(std::nullopt).authentication;
    // The reader for many messages answers the same.
    SenderCheckReader reader(*db);
    // The expected checker is mx.example, from the ten stored messages. Another name or "-" loses
    // the verdicts, while a message without a checker keeps them.
    for (const auto& [checked_by, expected] : std::vector<
             std::pair<std::optional<std::string>, std::optional<mime::AuthenticationResult>>>{
             {"mx.example", pass},
             {"other.example", std::nullopt},
             {"-", std::nullopt},
             {std::nullopt, pass}}) {
        auto history = sender_check_history(*db, message(checked_by));
        ASSERT_TRUE(history) << history.error().sentence();
        EXPECT_EQ(*history, expected) << checked_by.value_or("(none)");
        auto read = reader.trusted(message(checked_by));
        ASSERT_TRUE(read) << read.error().sentence();
        EXPECT_EQ(*read, expected) << checked_by.value_or("(none)");
    }

    auto no_stored = message("mx.example");
    // A matching checker cannot stand in for verdicts: without any stored, the answer is empty but
    // still a success.
    no_stored.authentication.reset();
    auto history = sender_check_history(*db, no_stored);
    ASSERT_TRUE(history);
    EXPECT_EQ(*history, std::nullopt);
}

TEST_F(SenderCheckHistory, WithoutAnExpectedCheckerNoCheckedMessageCounts)
{
    // checked_mail is not called here, so the message names a checker while the account's mail
    // offers none to compare it with.
    auto history = sender_check_history(*db, message("mx.example"));
    ASSERT_TRUE(history) << history.error().sentence();
    EXPECT_EQ(*history, std::nullopt);
}

TEST_F(SenderCheckHistory, UncheckedMessageKeepsItsVerdictsWithoutReading)
{
    // The account's mail can no longer be read, yet nothing needs reading.
    sql("DROP TABLE message");
    auto history = sender_check_history(*db, message(std::nullopt));
    ASSERT_TRUE(history) << history.error().sentence();
    EXPECT_EQ(*history, message(std::nullopt).authentication);

    // The same call with a checker does need the dropped table, and it reports an error rather
    // than an empty answer. This proves that the success above came without reading.
    auto failed = sender_check_history(*db, message("mx.example"));
    EXPECT_FALSE(failed);
}

} // namespace
} // namespace wh::store
