// Conversation rows and sign-in codes as every thread list shows them.

#include "api/reading/thread_rows.hpp"

#include <gtest/gtest.h>
#include <limits>

using namespace wh;
using namespace wh::api;

// Checks the plain conversion from stored conversation data to the views a list receives, without
// a database or dispatcher. A code must keep its raw text and expiry whether or not its display
// form is split, and a row is built both straight from a summary and by lookup in a table keyed by
// thread id.
TEST(SignInCodeView, SplitsOnlySixAsciiDigits)
{
    struct Case {
        std::string code, display;
    };
    const std::vector<Case> cases = {
        {"123456", "123 456"},
        {"12345a", "12345a"},
        {"12345", "12345"},
        {"1234567", "1234567"},
        // Six Arabic-Indic digits are not ASCII digits.
        {"\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6",
         "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6"},
    };
    for (const auto& c : cases) {
        const auto view = sign_in_code_view({c.code, 1'700'000'000'000});
        EXPECT_EQ(view.display, c.display) << c.code;
        EXPECT_EQ(view.code, c.code);
        EXPECT_EQ(view.expiresAtMs, 1'700'000'000'000);
    }
}

TEST(ThreadRowView, MergesParticipantsByAsciiCaseAndSaturatesCounts)
{
    store::Conversation summary;
    summary.threadId = "t1";
    summary.from = {"Anna", "ANNA@example.org"};
    // The first entry folds into the sender, whose spelling is kept. The other two differ only in
    // the bytes 0x89 and 0xA9, outside ASCII, so they stay apart: sender plus two makes three.
    summary.participants = {{"anna", "anna@example.org"},
                            {"Éva", "\xC3\x89va@example.org"},
                            {"éva", "\xC3\xA9va@example.org"}};
    // 2^33 lies beyond a 32-bit count, and plain narrowing would leave 0, so the row has to clamp.
    summary.messageCount = std::size_t{1} << 33;
    summary.unreadCount = 2;
    summary.date = core::Timestamp(std::chrono::microseconds(-1));
    summary.pinnedAt = core::Timestamp(std::chrono::microseconds(5));
    summary.signInCode = core::SignInCode{"654321", std::nullopt};

    const auto row = thread_row_view(summary);
    ASSERT_EQ(row.participants.size(), 3u);
    EXPECT_EQ(row.participants[0].address, "ANNA@example.org");
    EXPECT_EQ(row.messageCount, std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(row.unreadCount, 2u);
    EXPECT_EQ(row.dateMs, -1) << "instants before 1970 round toward the past";
    EXPECT_TRUE(row.isPinned);
    ASSERT_TRUE(row.signInCode);
    EXPECT_EQ(row.signInCode->display, "654 321");

    ThreadRowTable table;
    table["t1"] = summary;
    summary.subject = "Newer";
    // Assigning under the same key replaces the summary; ids are matched by exact case, so "T1"
    // finds nothing.
    table["t1"] = summary;
    ASSERT_TRUE(thread_row_view_by_id(table, "t1"));
    EXPECT_EQ(thread_row_view_by_id(table, "t1")->subject, "Newer");
    EXPECT_FALSE(thread_row_view_by_id(table, "T1"));
}
