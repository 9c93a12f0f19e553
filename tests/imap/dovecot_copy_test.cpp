// Moving messages on a Dovecot that does not announce MOVE: copy, mark deleted, expunge.

#include "dovecot_harness.hpp"

#include <gtest/gtest.h>

using namespace wh;
using namespace wh::imap;
using test::Dovecot;

// Moves two of three messages and reads both mailboxes back, then repeats the move with a list
// made mostly of UIDs that don't exist.
TEST(DovecotCopy, WithoutMoveTheMessagesAreCopiedThenExpungedAndTheUidsMapped)
{
    Dovecot dovecot("dovecot_nomove");
    auto source = dovecot.mailbox("Source");
    auto target = dovecot.mailbox("Target");
    // Takes UID 1 in the target, so source message 1 has to map to 2 and not to its own number.
    dovecot.save(target, test::simple_message(10));
    for (int i = 1; i <= 3; ++i) {
        dovecot.save(source, test::simple_message(i));
    }
    auto session = dovecot.open();

    // The UIDs are handed over out of order, yet the copies arrive in ascending source order: 1
    // becomes 2, and 3 becomes 3.
    auto moved = dovecot.run(session->move_messages({3, 1}, source, target));
    ASSERT_TRUE(moved) << fmt_imap_error(moved.error());
    EXPECT_EQ(*moved, (std::map<std::uint32_t, std::uint32_t>{{1, 2}, {3, 3}}));
    const auto log = test::log_names(session->activity_log_text());
    // The three names must follow each other directly: deleting before the copy could lose mail.
    EXPECT_NE(log.find("UID COPY, UID STORE, UID EXPUNGE"), std::string::npos) << log;
    EXPECT_EQ(log.find("UID MOVE"), std::string::npos) << log;

    auto left = dovecot.run(session->open_folder(source));
    ASSERT_TRUE(left);
    EXPECT_EQ(left->exists, 1u);
    auto remaining = dovecot.run(session->fetch_summaries_from(1));
    ASSERT_TRUE(remaining);
    ASSERT_EQ(remaining->size(), 1u);
    EXPECT_EQ(remaining->front().subject, "message 2");

    ASSERT_TRUE(dovecot.run(session->open_folder(target)));
    auto arrived = dovecot.run(session->fetch_summaries_for_uids({2, 3}));
    ASSERT_TRUE(arrived);
    ASSERT_EQ(arrived->size(), 2u);
    EXPECT_EQ(arrived->at(0).subject, "message 1");
    EXPECT_EQ(arrived->at(1).subject, "message 3");

    // Thousands of scattered UIDs, more than the server reads in one command.
    std::vector<std::uint32_t> scattered;
    // Even numbers from 2 to 23,998 make 11,999 UIDs with no two adjacent, so they can't be
    // shortened to ranges. Of these just UID 2 still exists, hence the single pair 2 to 4.
    for (std::uint32_t uid = 2; uid < 24'000; uid += 2) {
        scattered.push_back(uid);
    }
    auto rest = dovecot.run(session->move_messages(scattered, source, target));
    ASSERT_TRUE(rest) << fmt_imap_error(rest.error());
    EXPECT_EQ(*rest, (std::map<std::uint32_t, std::uint32_t>{{2, 4}}));
    auto emptied = dovecot.run(session->open_folder(source));
    ASSERT_TRUE(emptied);
    EXPECT_EQ(emptied->exists, 0u);
    dovecot.run(session->logout());
}
