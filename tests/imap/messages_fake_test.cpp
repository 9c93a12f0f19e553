// Message operations on failure paths a real server does not produce, against a scripted
// server.

#include "fake_session.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tuple>

using namespace wh;
using namespace wh::imap;
using test::Fake;
using test::full_items;
using test::inbox_open;
using test::reduced_items;
using test::Script;
using test::signed_in;
using test::then;

namespace {

bool received(const Fake& fake, std::string_view line)
{
    for (const auto& sent : fake.server.received()) {
        if (sent == line) {
            return true;
        }
    }
    return false;
}

// A full answer for one message whose header holds only its subject.
std::string answer(int sequence, int uid, std::string_view subject)
{
    const auto header = fmt::format("Subject: {}\r\n\r\n", subject);
    return fmt::format("R:* {} FETCH (UID {} FLAGS () BODY[HEADER] {{{}}}\r\n{})\r\n", sequence,
                       uid, header.size(), header);
}

} // namespace

TEST(FakeSummaries, UnreadableBatchFallsBackPerMessage)
{
    const std::string garbled = "S:* 1 FETCH (UID 10 FLAGS (";
    Fake fake({
        then(inbox_open(), {"C:A5 FETCH 1:2 " + full_items, garbled}),
        then(inbox_open(), {"C:A5 FETCH 1:2 (UID FLAGS)", "S:* 1 FETCH (UID 10 FLAGS ())",
                            "S:* 2 FETCH (UID 11 FLAGS ())", "S:A5 OK",
                            "C:A6 UID FETCH 10 " + full_items, garbled}),
        then(inbox_open(), {"C:A5 UID FETCH 10 " + reduced_items, garbled}),
        then(inbox_open(), {"C:A5 UID FETCH 11 " + full_items,
                            "R:* 2 FETCH (UID 11 FLAGS (\\Seen) BODY[HEADER] {15}\r\nSubject: "
                            "Hi\r\n\r\n)\r\n",
                            "S:A5 OK", "HOLD"}),
    });
    ASSERT_TRUE(fake.run(fake.session->open_folder("INBOX")));
    auto summaries = fake.run(fake.session->fetch_summaries_in_range(500, 2));
    ASSERT_TRUE(summaries) << fmt_imap_error(summaries.error());
    ASSERT_EQ(summaries->size(), 2u);
    EXPECT_EQ((*summaries)[0].uid, 10u);
    EXPECT_EQ((*summaries)[0].subject, "(This message's details couldn't be read)");
    EXPECT_EQ((*summaries)[0].from.name, "Unknown sender");
    EXPECT_FALSE((*summaries)[0].isSeen);
    EXPECT_EQ((*summaries)[1].uid, 11u);
    EXPECT_EQ((*summaries)[1].subject, "Hi");
    EXPECT_TRUE((*summaries)[1].isSeen);
    EXPECT_TRUE(fake.server.mismatches().empty());
}

TEST(FakeSummaries, EdgesOfTheRequestedSets)
{
    // A set N:* always includes the last message, even below N.
    Fake from({then(inbox_open(), {"C:A5 UID FETCH 50:* " + full_items,
                                   "S:* 2 FETCH (UID 42 FLAGS ())", "S:A5 OK", "HOLD"})});
    ASSERT_TRUE(from.run(from.session->open_folder("INBOX")));
    auto newer = from.run(from.session->fetch_summaries_from(50));
    ASSERT_TRUE(newer);
    EXPECT_TRUE(newer->empty());

    // The first UID at or above the mark is message 1: nothing older to fetch.
    Fake older({then(inbox_open(), {"C:A5 UID FETCH 600:2599 (UID)", "S:* 1 FETCH (UID 700)",
                                    "S:A5 OK", "HOLD"})});
    ASSERT_TRUE(older.run(older.session->open_folder("INBOX")));
    auto none = older.run(older.session->fetch_newest_summaries(600, 10));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(older.server.mismatches().empty());

    // Nothing open: nothing is sent.
    Fake closed({then(signed_in(), {"HOLD"})});
    auto refused = closed.run(closed.session->fetch_flags_in_range(1, 5));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ImapError::retry_later("No folder is open on the mail server."));
}

TEST(FakeSummaries, FetchResponsesOutsideTheAskedRangeAreNotMessagesOfTheRange)
{
    // Message 77 lies outside 1:2: the server reports a flag change made elsewhere. Filed as a
    // summary it would be a message without headers whose UID stops the search for new mail.
    const std::string header = "Subject: Hi\r\n\r\n";
    const auto answer = [&](int sequence, int uid) {
        return fmt::format("R:* {} FETCH (UID {} FLAGS () BODY[HEADER] {{{}}}\r\n{})\r\n", sequence,
                           uid, header.size(), header);
    };
    Fake fake(
        {then(inbox_open(), {"C:A5 FETCH 1:2 " + full_items, answer(1, 10),
                             "S:* 77 FETCH (UID 4000000000 FLAGS (\\Seen))",
                             "S:* 0 FETCH (UID 12 FLAGS ())", answer(2, 11), "S:A5 OK", "HOLD"})});
    ASSERT_TRUE(fake.run(fake.session->open_folder("INBOX")));
    auto summaries = fake.run(fake.session->fetch_summaries_in_range(500, 2));
    ASSERT_TRUE(summaries) << fmt_imap_error(summaries.error());
    std::vector<std::uint32_t> uids;
    for (const auto& summary : *summaries) {
        uids.push_back(summary.uid);
        EXPECT_EQ(summary.subject, "Hi");
    }
    EXPECT_EQ(uids, (std::vector<std::uint32_t>{10, 11}));
    EXPECT_TRUE(fake.server.mismatches().empty());
}

TEST(FakeSummaries, AFlagChangeAnnouncedDuringAFetchIsNoMessageOfItsOwn)
{
    // The server may tell of a flag change at any time, here of messages 10 (before their
    // answer) and 11 (after it). Taken as a summary, such news is a message without headers,
    // and it could be filed in the message's place for good.
    const std::string header = "Subject: Hi\r\n\r\n";
    const auto answer = [&](int sequence, int uid) {
        return fmt::format("R:* {} FETCH (UID {} FLAGS () BODY[HEADER] {{{}}}\r\n{})\r\n", sequence,
                           uid, header.size(), header);
    };
    const auto news = [](int sequence, int uid) {
        return fmt::format("S:* {} FETCH (UID {} FLAGS (\\Seen))", sequence, uid);
    };
    Fake range({then(inbox_open(), {"C:A5 UID FETCH 10:* " + full_items, news(1, 10),
                                    answer(1, 10), answer(2, 11), news(2, 11), "S:A5 OK",
                                    "HOLD"})});
    // The same news in the answer of a message asked for on its own.
    Fake single({then(inbox_open(), {"C:A5 UID FETCH 10 " + full_items, news(1, 10),
                                      answer(1, 10), "S:A5 OK", "HOLD"})});
    for (auto* fake : {&range, &single}) {
        ASSERT_TRUE(fake->run(fake->session->open_folder("INBOX")));
        auto summaries = fake == &range ? fake->run(fake->session->fetch_summaries_from(10))
                                        : fake->run(fake->session->fetch_summaries_for_uids({10}));
        ASSERT_TRUE(summaries) << fmt_imap_error(summaries.error());
        std::vector<std::uint32_t> uids;
        for (const auto& summary : *summaries) {
            uids.push_back(summary.uid);
            EXPECT_EQ(summary.subject, "Hi");
        }
        const std::vector<std::uint32_t> wanted =
            fake == &range ? std::vector<std::uint32_t>{10, 11} : std::vector<std::uint32_t>{10};
        EXPECT_EQ(uids, wanted);
        EXPECT_TRUE(fake->server.mismatches().empty());
    }
}

TEST(FakeSummaries, EachMessageGivesOneSummaryHoweverOftenTheServerAnswersForIt)
{
    // Message 1 is answered twice, and a second UID claims its place; a range of two messages
    // gives two summaries, the first answers standing.
    Fake batch({then(inbox_open(), {"C:A5 FETCH 1:2 " + full_items, answer(1, 10, "One"),
                                    answer(1, 10, "Again"), answer(1, 99, "Other"),
                                    answer(2, 11, "Two"), "S:A5 OK", "HOLD"})});
    ASSERT_TRUE(batch.run(batch.session->open_folder("INBOX")));
    auto summaries = batch.run(batch.session->fetch_summaries_in_range(500, 2));
    ASSERT_TRUE(summaries) << fmt_imap_error(summaries.error());
    std::vector<std::pair<std::uint32_t, std::string>> got;
    for (const auto& summary : *summaries) {
        got.emplace_back(summary.uid, summary.subject);
    }
    EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::string>>{{10, "One"}, {11, "Two"}}));

    // The one-by-one fetch after an unreadable batch asks for each listed message once.
    Fake fallback({
        then(inbox_open(), {"C:A5 FETCH 1:2 " + full_items, "S:* 1 FETCH (UID 10 FLAGS ("}),
        then(inbox_open(),
             {"C:A5 FETCH 1:2 (UID FLAGS)", "S:* 1 FETCH (UID 10 FLAGS ())",
              "S:* 1 FETCH (UID 10 FLAGS ())", "S:* 1 FETCH (UID 12 FLAGS ())",
              "S:* 2 FETCH (UID 11 FLAGS ())", "S:* 2 FETCH (UID 11 FLAGS ())", "S:A5 OK",
              "C:A6 UID FETCH 10 " + full_items, answer(1, 10, "One"), "S:A6 OK",
              "C:A7 UID FETCH 11 " + full_items, answer(2, 11, "Two"), "S:A7 OK", "HOLD"}),
    });
    ASSERT_TRUE(fallback.run(fallback.session->open_folder("INBOX")));
    summaries = fallback.run(fallback.session->fetch_summaries_in_range(500, 2));
    ASSERT_TRUE(summaries) << fmt_imap_error(summaries.error());
    got.clear();
    for (const auto& summary : *summaries) {
        got.emplace_back(summary.uid, summary.subject);
    }
    EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::string>>{{10, "One"}, {11, "Two"}}));
    EXPECT_TRUE(fallback.server.mismatches().empty());
}

// A server under load, or with a broken message, may answer without the header. Filed as it
// is, the message would read "(no subject)" from "Unknown sender" for good: its header is asked
// for once more, and a message still without one is a stand-in, asked for again by a later
// pass, that keeps the flags and the received time the answers told.
TEST(FakeSummaries, AMessageAnsweredWithoutItsHeaderIsAskedForAgain)
{
    const std::string headerless =
        "S:* 2 FETCH (UID 11 FLAGS (\\Seen \\Flagged) INTERNALDATE \"01-Mar-2024 10:00:00 +0000\" "
        "RFC822.SIZE 300)";
    const std::string header = "Subject: Two\r\n\r\n";
    // The header comes back the second time, but without the flags the first answer gave.
    Fake second(
        {then(inbox_open(), {"C:A5 UID FETCH 10:* " + full_items, answer(1, 10, "One"), headerless,
                             "S:A5 OK", "C:A6 UID FETCH 11 " + reduced_items,
                             fmt::format("R:* 2 FETCH (UID 11 BODY[HEADER] {{{}}}\r\n{})\r\n",
                                         header.size(), header),
                             "S:A6 OK", "HOLD"})});
    ASSERT_TRUE(second.run(second.session->open_folder("INBOX")));
    auto summaries = second.run(second.session->fetch_summaries_from(10));
    ASSERT_TRUE(summaries) << fmt_imap_error(summaries.error());
    ASSERT_EQ(summaries->size(), 2u);
    EXPECT_EQ((*summaries)[0].subject, "One");
    EXPECT_EQ((*summaries)[1].uid, 11u);
    EXPECT_EQ((*summaries)[1].subject, "Two");
    EXPECT_TRUE((*summaries)[1].isSeen);
    EXPECT_TRUE((*summaries)[1].isFlagged);
    EXPECT_TRUE(second.server.mismatches().empty());

    // Still no header: a stand-in with what is known, and nothing more is sent.
    Fake never({then(inbox_open(), {"C:A5 UID FETCH 10:* " + full_items, answer(1, 10, "One"),
                                    headerless, "S:A5 OK", "C:A6 UID FETCH 11 " + reduced_items,
                                    headerless, "S:A6 OK", "HOLD"})});
    ASSERT_TRUE(never.run(never.session->open_folder("INBOX")));
    summaries = never.run(never.session->fetch_summaries_from(10));
    ASSERT_TRUE(summaries) << fmt_imap_error(summaries.error());
    ASSERT_EQ(summaries->size(), 2u);
    const auto& stand_in = (*summaries)[1];
    EXPECT_EQ(stand_in.uid, 11u);
    EXPECT_TRUE(is_unreadable_summary(stand_in));
    EXPECT_TRUE(stand_in.isSeen);
    EXPECT_TRUE(stand_in.isFlagged);
    EXPECT_EQ(stand_in.date, core::Timestamp(std::chrono::seconds(1709287200)));
    EXPECT_TRUE(never.server.mismatches().empty());

    // Answered one by one after an unreadable batch, the same.
    Fake single({
        then(inbox_open(), {"C:A5 FETCH 1:1 " + full_items, "S:* 1 FETCH (UID 11 FLAGS ("}),
        then(inbox_open(),
             {"C:A5 FETCH 1:1 (UID FLAGS)", "S:* 1 FETCH (UID 11 FLAGS (\\Seen))", "S:A5 OK",
              "C:A6 UID FETCH 11 " + full_items, "S:* 1 FETCH (UID 11 FLAGS (\\Seen))", "S:A6 OK",
              "C:A7 UID FETCH 11 " + reduced_items,
              "S:* 1 FETCH (UID 11 FLAGS (\\Seen) BODY[HEADER] NIL)", "S:A7 OK", "HOLD"}),
    });
    ASSERT_TRUE(single.run(single.session->open_folder("INBOX")));
    summaries = single.run(single.session->fetch_summaries_in_range(1, 1));
    ASSERT_TRUE(summaries) << fmt_imap_error(summaries.error());
    ASSERT_EQ(summaries->size(), 1u);
    EXPECT_TRUE(is_unreadable_summary((*summaries)[0]));
    EXPECT_TRUE((*summaries)[0].isSeen);
    EXPECT_TRUE(single.server.mismatches().empty());
}

// An answer without FLAGS says nothing of whether the message was read: taken as unread, it
// would be announced as new mail. Its flags are asked for; flags still unknown count as read
// until the flag check reads them.
TEST(FakeSummaries, AMessageAnsweredWithoutItsFlagsHasThemAskedFor)
{
    const auto no_flags = [](int sequence, int uid) {
        const std::string header = "Subject: Hi\r\n\r\n";
        return fmt::format("R:* {} FETCH (UID {} BODY[HEADER] {{{}}}\r\n{})\r\n", sequence, uid,
                           header.size(), header);
    };
    // Message 12's flags came as news in the same answer; 10 and 11 are asked for, and the
    // server names 11 once more without them.
    Fake fake(
        {then(inbox_open(), {"C:A5 UID FETCH 10:* " + full_items, no_flags(1, 10), no_flags(2, 11),
                             "S:* 3 FETCH (UID 12 FLAGS (\\Flagged))", no_flags(3, 12), "S:A5 OK",
                             "C:A6 UID FETCH 10:11 (UID FLAGS)", "S:* 1 FETCH (UID 10 FLAGS ())",
                             "S:* 2 FETCH (UID 11)", "S:A6 OK", "HOLD"})});
    ASSERT_TRUE(fake.run(fake.session->open_folder("INBOX")));
    auto summaries = fake.run(fake.session->fetch_summaries_from(10));
    ASSERT_TRUE(summaries) << fmt_imap_error(summaries.error());
    std::vector<std::tuple<std::uint32_t, bool, bool>> got;
    for (const auto& summary : *summaries) {
        EXPECT_EQ(summary.subject, "Hi");
        got.emplace_back(summary.uid, summary.isSeen, summary.isFlagged);
    }
    EXPECT_EQ(got, (std::vector<std::tuple<std::uint32_t, bool, bool>>{
                       {10, false, false}, {11, true, false}, {12, false, true}}));
    EXPECT_TRUE(fake.server.mismatches().empty());
}

// A message expunged while a fetch by sequence numbers is answered moves the messages after it
// down one number: the message that then answers under a number already answered is a message
// of its own, and is not left out (the next synchronisation asks only above the highest UID
// stored and the back-fill only below the lowest, so it would never be fetched).
TEST(FakeSummaries, MessagesRenumberedByAnExpungeDuringTheFetchAreKept)
{
    using Got = std::vector<std::pair<std::uint32_t, std::string>>;
    const std::vector<std::pair<std::vector<std::string>, Got>> cases = {
        // The first message goes after its answer; the other two answer one number lower.
        {{answer(1, 10, "One"), "S:* 1 EXPUNGE", answer(1, 11, "Two"), answer(2, 12, "Three")},
         {{10, "One"}, {11, "Two"}, {12, "Three"}}},
        // A message answered before the expunge and again under its new number counts once.
        {{answer(2, 11, "Two"), "S:* 1 EXPUNGE", answer(1, 11, "Again"), answer(2, 12, "Three")},
         {{11, "Two"}, {12, "Three"}}},
        // The last message goes: no number past the new end is taken.
        {{answer(1, 10, "One"), "S:* 3 EXPUNGE", answer(2, 11, "Two"), answer(3, 99, "Other")},
         {{10, "One"}, {11, "Two"}}},
    };
    for (const auto& [answers, wanted] : cases) {
        auto script = then(inbox_open(), {"C:A5 FETCH 1:3 " + full_items});
        script.insert(script.end(), answers.begin(), answers.end());
        Fake fake({then(script, {"S:A5 OK", "HOLD"})});
        ASSERT_TRUE(fake.run(fake.session->open_folder("INBOX")));
        auto summaries = fake.run(fake.session->fetch_summaries_in_range(500, 3));
        ASSERT_TRUE(summaries) << fmt_imap_error(summaries.error());
        Got got;
        for (const auto& summary : *summaries) {
            got.emplace_back(summary.uid, summary.subject);
        }
        std::ranges::sort(got);
        EXPECT_EQ(got, wanted) << answers[1];
    }
}

// Messages UID 10 to 14 at numbers 1 to 5; the newest below UID 14 are asked for. A message
// expunged after the position was probed leaves the window one message short: a short batch
// tells the back-fill that nothing older is left, and the rest of the folder's history would
// never come.
TEST(FakeSummaries, AMessageExpungedAfterThePositionProbeDoesNotCutTheBatchShort)
{
    using Lines = std::vector<std::string>;
    const std::vector<std::pair<Lines, std::vector<std::uint32_t>>> cases = {
        // The expunge of UID 11 is reported with the probe: the window 3:4 now ends at UID 14.
        {{"C:A5 UID FETCH 14:2013 (UID)", "S:* 5 FETCH (UID 14)", "S:* 2 EXPUNGE", "S:A5 OK",
          "C:A6 FETCH 3:4 " + full_items, answer(3, 13, "Thirteen"), answer(4, 14, "Fourteen"),
          "S:A6 OK", "C:A7 UID FETCH 13:2012 (UID)", "S:* 3 FETCH (UID 13)", "S:A7 OK",
          "C:A8 FETCH 2:2 " + full_items, answer(2, 12, "Twelve"), "S:A8 OK"},
         {12, 13}},
        // UID 12 goes while the window is fetched: only UID 13 is left in it.
        {{"C:A5 UID FETCH 14:2013 (UID)", "S:* 5 FETCH (UID 14)", "S:A5 OK",
          "C:A6 FETCH 3:4 " + full_items, "S:* 3 EXPUNGE", answer(3, 13, "Thirteen"),
          "S:A6 OK", "C:A7 UID FETCH 13:2012 (UID)", "S:* 3 FETCH (UID 13)", "S:A7 OK",
          "C:A8 FETCH 2:2 " + full_items, answer(2, 11, "Eleven"), "S:A8 OK"},
         {11, 13}},
        // One asked for: the window holds only the message at UID 14, which is not older.
        {{"C:A5 UID FETCH 14:2013 (UID)", "S:* 5 FETCH (UID 14)", "S:* 2 EXPUNGE", "S:A5 OK",
          "C:A6 FETCH 4:4 " + full_items, answer(4, 14, "Fourteen"), "S:A6 OK",
          "C:A7 UID FETCH 14:2013 (UID)", "S:* 4 FETCH (UID 14)", "S:A7 OK",
          "C:A8 FETCH 3:3 " + full_items, answer(3, 13, "Thirteen"), "S:A8 OK"},
         {13}},
    };
    for (const auto& [lines, wanted] : cases) {
        auto script = inbox_open();
        script.insert(script.end(), lines.begin(), lines.end());
        script.push_back("HOLD");
        Fake fake({script});
        ASSERT_TRUE(fake.run(fake.session->open_folder("INBOX")));
        const auto count = static_cast<std::uint32_t>(wanted.size());
        auto older = fake.run(fake.session->fetch_newest_summaries(14, count));
        ASSERT_TRUE(older) << fmt_imap_error(older.error());
        std::vector<std::uint32_t> uids;
        for (const auto& summary : *older) {
            uids.push_back(summary.uid);
        }
        std::ranges::sort(uids);
        EXPECT_EQ(uids, wanted) << lines[5];
        EXPECT_TRUE(fake.server.mismatches().empty()) << fake.server.mismatches().front();
    }
}

// The INBOX open, then the walk for the place of UID 600 through the empty windows of a server
// claiming UID 4294967295 as its newest, up to the search that ends it. `tag` is the search's.
Script walked_to_the_search(int& tag, std::uint64_t& lo)
{
    auto script = inbox_open();
    tag = 5;
    lo = 600;
    for (int window = 0; window < 16; ++window, lo += 2000) {
        script.push_back(fmt::format("C:A{} UID FETCH {}:{} (UID)", tag, lo, lo + 1999));
        script.push_back(fmt::format("S:A{} OK", tag++));
        script.push_back(fmt::format("C:A{} UID FETCH 4294967295:* (UID)", tag));
        script.push_back("S:* 9 FETCH (UID 4294967295)");
        script.push_back(fmt::format("S:A{} OK", tag++));
    }
    return script;
}

TEST(FakeSummaries, AClaimedHighestUidDoesNotDriveAnEndlessWindowWalk)
{
    // The server says its newest UID is 4294967295 while its messages sit far below: after a
    // few empty windows the rest is found by one search.
    int tag = 0;
    std::uint64_t lo = 0;
    auto script = walked_to_the_search(tag, lo);
    script.push_back(fmt::format("C:A{} UID SEARCH UID {}:4294967295", tag, lo));
    script.push_back("S:* SEARCH 4294967295 4000000000");
    script.push_back(fmt::format("S:A{} OK", tag++));
    script.push_back(fmt::format("C:A{} UID FETCH 4000000000 (UID)", tag));
    script.push_back("S:* 4 FETCH (UID 4000000000)");
    script.push_back(fmt::format("S:A{} OK", tag++));
    script.push_back(fmt::format("C:A{} FETCH 1:3 {}", tag, full_items));
    script.push_back(answer(3, 500, "Old"));
    script.push_back(fmt::format("S:A{} OK", tag++));
    script.push_back("HOLD");
    Fake fake({script});
    ASSERT_TRUE(fake.run(fake.session->open_folder("INBOX")));
    auto older = fake.run(fake.session->fetch_newest_summaries(600, 10));
    ASSERT_TRUE(older) << fmt_imap_error(older.error());
    ASSERT_EQ(older->size(), 1u);
    EXPECT_EQ((*older)[0].uid, 500u);
    EXPECT_TRUE(fake.server.mismatches().empty()) << fake.server.mismatches().front();
}

// The place found by search names a message expunged before its fetch: without a place the
// batch came back empty, and an empty batch ends the folder's history with older mail left.
TEST(FakeSummaries, AMessageExpungedAfterTheSearchForThePlaceDoesNotEndTheHistory)
{
    // {0} is the search's tag, {1} to {3} the tags after it, {4} the items of a full fetch, {5}
    // and {6} the answers for UID 500 as message 7 and 8.
    const std::vector<std::vector<std::string>> cases = {
        // UID 4000000000 goes: the next one found, 4294967295, gives the place.
        {"S:* SEARCH 4294967295 4000000000", "S:A{0} OK", "C:A{1} UID FETCH 4000000000 (UID)",
         "S:* 4 EXPUNGE", "S:A{1} OK", "C:A{2} UID FETCH 4294967295 (UID)",
         "S:* 8 FETCH (UID 4294967295)", "S:A{2} OK", "C:A{3} FETCH 1:7 {4}", "{5}", "S:A{3} OK"},
        // The only one found goes: every message left lies below, the place is past the last.
        {"S:* SEARCH 4294967295", "S:A{0} OK", "C:A{1} UID FETCH 4294967295 (UID)", "S:* 9 EXPUNGE",
         "S:A{1} OK", "C:A{2} UID FETCH 4294967295:* (UID)", "S:* 8 FETCH (UID 500)", "S:A{2} OK",
         "C:A{3} FETCH 1:8 {4}", "{6}", "S:A{3} OK"},
    };
    for (const auto& lines : cases) {
        int tag = 0;
        std::uint64_t lo = 0;
        auto script = walked_to_the_search(tag, lo);
        script.push_back(fmt::format("C:A{} UID SEARCH UID {}:4294967295", tag, lo));
        for (const auto& line : lines)
            script.push_back(fmt::format(fmt::runtime(line), tag, tag + 1, tag + 2, tag + 3,
                                         full_items, answer(7, 500, "Old"), answer(8, 500, "Old")));
        script.push_back("HOLD");
        Fake fake({script});
        ASSERT_TRUE(fake.run(fake.session->open_folder("INBOX")));
        auto older = fake.run(fake.session->fetch_newest_summaries(600, 10));
        ASSERT_TRUE(older) << fmt_imap_error(older.error());
        ASSERT_EQ(older->size(), 1u) << lines.front();
        EXPECT_EQ((*older)[0].uid, 500u);
        EXPECT_TRUE(fake.server.mismatches().empty()) << fake.server.mismatches().front();
    }
}

TEST(FakeFlags, TheFlagsOfAVeryLargeFolderComeBackWhole)
{
    // Half a million stored messages (a real server's answer, too long to stage on one): the
    // flags are read as they arrive instead of keeping every response until the end.
    const std::uint32_t count = 500'000;
    std::string flood;
    for (std::uint32_t uid = 1; uid <= count; ++uid) {
        flood += fmt::format("* {} FETCH (UID {} FLAGS ({}$NotJunk))\r\n", uid, uid,
                             uid % 2 == 0 ? "\\Seen " : "");
    }
    Fake fake({then(inbox_open(), {fmt::format("C:A5 UID FETCH 1:{} (UID FLAGS)", count),
                                   "R:" + flood, "S:A5 OK", "HOLD"})});
    ASSERT_TRUE(fake.run(fake.session->open_folder("INBOX")));
    auto flags = fake.run(fake.session->fetch_flags_in_range(1, count));
    ASSERT_TRUE(flags) << fmt_imap_error(flags.error());
    ASSERT_EQ(flags->size(), count);
    EXPECT_FALSE(flags->at(1).seen);
    EXPECT_TRUE(flags->at(count).seen);
    EXPECT_TRUE(fake.server.mismatches().empty());
}

TEST(FakeFlags, AnAnswerWithoutFlagsLeavesThemUnknown)
{
    // Message 1's flags come first and a MODSEQ-only answer for it follows; message 2 is named
    // without flags at all, message 3 with a FLAGS that is not a list.
    Fake fake({then(inbox_open(),
                    {"C:A5 UID FETCH 1:3 (UID FLAGS)", "S:* 1 FETCH (UID 1 FLAGS (\\Seen))",
                     "S:* 1 FETCH (UID 1 MODSEQ (12))", "S:* 2 FETCH (UID 2)",
                     "S:* 3 FETCH (UID 3 FLAGS NIL)", "S:A5 OK", "HOLD"})});
    ASSERT_TRUE(fake.run(fake.session->open_folder("INBOX")));
    auto flags = fake.run(fake.session->fetch_flags_in_range(1, 3));
    ASSERT_TRUE(flags) << fmt_imap_error(flags.error());
    ASSERT_EQ(flags->size(), 3u);
    EXPECT_EQ(flags->at(1), (ServerFlags{true, false, false, true}));
    EXPECT_FALSE(flags->at(2).known);
    EXPECT_FALSE(flags->at(3).known);
    EXPECT_TRUE(fake.server.mismatches().empty());
}

TEST(FakeBodies, UnreadableStructureFetchesTheWholeMessage)
{
    const std::string message = "From: a@example.com\r\nSubject: s\r\n\r\nhello there\r\n";
    Fake fake({then(signed_in(),
                    {"C:A4 SELECT \"INBOX\"", "S:A4 OK", "C:A5 UID FETCH 5 (UID BODYSTRUCTURE)",
                     "S:* 1 FETCH (UID 5 BODYSTRUCTURE (\"text\"))", "S:A5 OK",
                     "C:A6 UID FETCH 5 (UID BODY.PEEK[])",
                     "R:* 1 FETCH (UID 5 BODY[] {" + std::to_string(message.size()) + "}\r\n" +
                         message + ")\r\n",
                     "S:A6 OK", "HOLD"})});
    auto body = fake.run(fake.session->fetch_body(5, "INBOX"));
    ASSERT_TRUE(body) << fmt_imap_error(body.error());
    ASSERT_TRUE(body->plainText);
    EXPECT_NE(body->plainText->find("hello there"), std::string::npos);
    EXPECT_TRUE(fake.server.mismatches().empty());
}

// A server may tell of a flag change of the very message asked for before its answer: that news
// is neither the message's structure nor its bytes (the body used to come back as gone).
TEST(FakeBodies, FlagNewsBeforeTheAnswerIsNotTheAnswer)
{
    const std::string message = "From: a@example.com\r\nSubject: s\r\n\r\nhello there\r\n";
    const std::string body_answer = "R:* 1 FETCH (UID 5 BODY[] {" +
                                    std::to_string(message.size()) + "}\r\n" + message + ")\r\n";
    const std::string news = "S:* 1 FETCH (UID 5 FLAGS (\\Seen))";
    Fake fake({then(signed_in(),
                    {"C:A4 SELECT \"INBOX\"", "S:A4 OK", "C:A5 UID FETCH 5 (UID BODYSTRUCTURE)",
                     news, "S:* 1 FETCH (UID 5 BODYSTRUCTURE (\"text\"))", "S:A5 OK",
                     "C:A6 UID FETCH 5 (UID BODY.PEEK[])", news, body_answer, "S:A6 OK",
                     "C:A7 UID FETCH 5 (UID BODYSTRUCTURE)", news,
                     "S:* 1 FETCH (UID 5 BODYSTRUCTURE (\"text\" \"plain\" (\"charset\" "
                     "\"us-ascii\") NIL NIL \"7bit\" 13 1 NIL NIL NIL NIL))",
                     "S:A7 OK", "C:A8 UID FETCH 5 (UID BODY.PEEK[1])",
                     "R:* 1 FETCH (UID 5 BODY[1] {13}\r\nhello there\r\n)\r\n", "S:A8 OK",
                     "HOLD"})});
    auto body = fake.run(fake.session->fetch_body(5, "INBOX"));
    ASSERT_TRUE(body) << fmt_imap_error(body.error());
    ASSERT_TRUE(body->plainText);
    EXPECT_NE(body->plainText->find("hello there"), std::string::npos);
    auto part = fake.run(fake.session->fetch_body_part(5, "INBOX", "1"));
    ASSERT_TRUE(part) << fmt_imap_error(part.error());
    EXPECT_EQ(*part, "hello there\r\n");
    EXPECT_TRUE(fake.server.mismatches().empty());
}

TEST(FakeChanges, MoveNeedsMoveOrUidplus)
{
    Fake fake({then(signed_in("IMAP4rev1"), {"HOLD"})});
    auto moved = fake.run(fake.session->move_messages({1, 2}, "INBOX", "Archive"));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), ImapError::move_refused());
    EXPECT_EQ(fake.log(), "LOGIN, CAPABILITY, NOOP"); // refused before any SELECT
}

// COPYUID codes may pair any UIDs; only the messages moved get their new UIDs. A few dozen
// short codes for 100,000 messages nobody moved each used to fill the map with millions of
// pairs, and a longer flood with any number.
TEST(FakeChanges, OnlyTheMovedMessagesTakeNewUidsFromCopyUid)
{
    std::string flood;
    for (std::uint32_t k = 1; k <= 40; ++k) {
        flood += fmt::format("* OK [COPYUID 9 {}:{} 1:100000] moved\r\n", k * 100'000 + 1,
                             (k + 1) * 100'000);
    }
    Fake fake({then(signed_in("IMAP4rev1 MOVE UIDPLUS"),
                    {"C:A4 SELECT \"INBOX\"", "S:A4 OK", "C:A5 UID MOVE 1:3 \"Archive\"",
                     "S:* OK [COPYUID 9 1:3 7:9] moved", "R:" + flood,
                     "S:* OK [COPYUID 9 2:5 20:23] moved", "S:A5 OK done", "HOLD"})});
    auto moved = fake.run(fake.session->move_messages({1, 2, 3}, "INBOX", "Archive"));
    ASSERT_TRUE(moved) << fmt_imap_error(moved.error());
    EXPECT_EQ(*moved, (std::map<std::uint32_t, std::uint32_t>{{1, 7}, {2, 20}, {3, 21}}));
    EXPECT_TRUE(fake.server.mismatches().empty());
}

TEST(FakeChanges, RetryDependsOnHowManyCommandsWentOut)
{
    // The move itself was under way when the connection dropped: never repeated.
    Fake move({then(signed_in("IMAP4rev1 MOVE UIDPLUS"),
                    {"C:A4 SELECT \"INBOX\"", "S:A4 OK", "C:A5 UID MOVE 1:2 \"Archive\"", "CLOSE"}),
               signed_in()});
    ASSERT_TRUE(move.run(move.session->ensure_connected()));
    auto moved = move.run(move.session->move_messages({2, 1}, "INBOX", "Archive"));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), ImapError::sentence("Lost the connection to the mail server."));
    EXPECT_EQ(move.server.accepted(), 1);

    // Setting flags again does no harm: repeated whatever had been sent.
    Fake store(
        {then(signed_in(),
              {"C:A4 SELECT \"INBOX\"", "S:A4 OK", "C:A5 UID STORE 3 +FLAGS.SILENT (\\Seen)",
               "S:A5 OK", "C:A6 UID STORE 3 -FLAGS.SILENT (\\Flagged)", "CLOSE"}),
         then(signed_in(),
              {"C:A4 SELECT \"INBOX\"", "S:A4 OK", "C:A5 UID STORE 3 +FLAGS.SILENT (\\Seen)",
               "S:A5 OK", "C:A6 UID STORE 3 -FLAGS.SILENT (\\Flagged)", "S:A6 OK", "HOLD"})});
    ASSERT_TRUE(store.run(store.session->ensure_connected()));
    auto stored = store.run(store.session->store_flag(true, false, {3}, "INBOX"));
    EXPECT_TRUE(stored) << fmt_imap_error(stored.error());
    EXPECT_TRUE(store.server.mismatches().empty());
}

TEST(FakeChanges, CopyPathExpungesOnlyTheMovedMessages)
{
    Fake fake({then(signed_in("IMAP4rev1 UIDPLUS"),
                    {"C:A4 SELECT \"INBOX\"", "S:A4 OK", "C:A5 UID COPY 4:5 \"Archive\"",
                     "S:A5 OK [COPYUID 7 4:5 20:21] copied",
                     "C:A6 UID STORE 4:5 +FLAGS.SILENT (\\Deleted)", "S:A6 OK",
                     "C:A7 UID EXPUNGE 4:5", "S:A7 OK", "HOLD"})});
    auto moved = fake.run(fake.session->move_messages({4, 5}, "INBOX", "Archive"));
    ASSERT_TRUE(moved) << fmt_imap_error(moved.error());
    EXPECT_EQ(*moved, (std::map<std::uint32_t, std::uint32_t>{{4, 20}, {5, 21}}));
    EXPECT_TRUE(fake.server.mismatches().empty());
}

TEST(FakeChanges, RemovalThroughTheTrashExpungesOnlyTheCopiesOfTheRemovedMessages)
{
    // The server's COPYUID also names messages 3 and 5, which were not removed: their copies
    // in the trash (100 and 102) are other messages there and must stay.
    Fake fake({then(signed_in("IMAP4rev1 UIDPLUS X-GM-EXT-1"),
                    {"C:A4 LIST", "S:* LIST (\\HasNoChildren) \"/\" INBOX",
                     "S:* LIST (\\Trash) \"/\" \"[Gmail]/Trash\"",
                     "S:* LIST (\\Drafts) \"/\" \"[Gmail]/Drafts\"", "S:A4 OK",
                     "C:A5 SELECT \"INBOX\"", "S:A5 OK", "C:A6 UID MOVE 4 \"[Gmail]/Trash\"",
                     "S:A6 OK [COPYUID 9 3:5 100:102] moved", "C:A7 SELECT \"[Gmail]/Trash\"",
                     "S:A7 OK", "C:A8 UID STORE 101 +FLAGS.SILENT (\\Deleted)", "S:A8 OK",
                     "C:A9 UID EXPUNGE 101", "S:A9 OK", "HOLD"})});
    auto removed = fake.run(fake.session->remove_messages({4}, "INBOX"));
    EXPECT_TRUE(removed) << fmt_imap_error(removed.error());
    EXPECT_TRUE(fake.server.mismatches().empty()) << fake.server.mismatches().front();
}

TEST(FakeChanges, NoUidCommandReachesAFolderNumberedAnewMeanwhile)
{
    const auto renumbered = ImapError::retry_later(std::string(renumbered_folder_sentence));
    const auto sent_by_uid = [](const Fake& fake) {
        return std::ranges::count_if(fake.server.received(), [](const std::string& line) {
            return line.find(" UID ") != std::string::npos;
        });
    };
    // A removal selects the folder afresh: under the new numbering uid 4 is another message,
    // which would be deleted for good. Opening the folder then takes the new numbering.
    {
        Fake fake({then(signed_in("IMAP4rev1 UIDPLUS"),
                        {"C:A4 SELECT \"INBOX\"", "S:* OK [UIDVALIDITY 7] v", "S:A4 OK",
                         "C:A5 SELECT \"INBOX\"", "S:* OK [UIDVALIDITY 8] v", "S:A5 OK",
                         "C:A6 SELECT \"INBOX\"", "S:* OK [UIDVALIDITY 8] v", "S:A6 OK",
                         "HOLD"})});
        ASSERT_TRUE(fake.run(fake.session->open_folder("INBOX")));
        auto removed = fake.run(fake.session->remove_messages({4}, "INBOX"));
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error(), renumbered);
        EXPECT_FALSE(refused_by_server(removed.error())); // the change stays queued
        EXPECT_EQ(sent_by_uid(fake), 0);
        auto reopened = fake.run(fake.session->open_folder("INBOX"));
        ASSERT_TRUE(reopened) << fmt_imap_error(reopened.error());
        EXPECT_EQ(reopened->uid_validity, 8u);
    }
    // A flag change whose connection drops selects again on the next one, and finds the folder
    // numbered anew there.
    {
        Fake fake({then(signed_in(), {"C:A4 SELECT \"INBOX\"", "S:* OK [UIDVALIDITY 7] v",
                                      "S:A4 OK", "C:A5 UID STORE 3 +FLAGS.SILENT (\\Seen)",
                                      "CLOSE"}),
                   then(signed_in(), {"C:A4 SELECT \"INBOX\"", "S:* OK [UIDVALIDITY 9] v",
                                      "S:A4 OK", "C:A5 SELECT \"INBOX\"",
                                      "S:* OK [UIDVALIDITY 9] v", "S:A5 OK",
                                      "C:A6 UID STORE 3 +FLAGS.SILENT (\\Seen)", "S:A6 OK",
                                      "HOLD"})});
        ASSERT_TRUE(fake.run(fake.session->open_folder("INBOX")));
        auto stored = fake.run(fake.session->store_flag(true, std::nullopt, {3}, "INBOX"));
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error(), renumbered);
        EXPECT_EQ(sent_by_uid(fake), 1);
        EXPECT_EQ(fake.server.accepted(), 2);
        // Refused once: a caller that has looked at the folder again goes ahead.
        auto again = fake.run(fake.session->store_flag(true, std::nullopt, {3}, "INBOX"));
        EXPECT_TRUE(again) << fmt_imap_error(again.error());
        EXPECT_TRUE(fake.server.mismatches().empty());
    }
}

TEST(FakeSearch, HitsAreDistinctUidsFromOne)
{
    // UID 0 names no message, and a UID listed twice is one hit: neither may reach the
    // fetch of the hits or their count.
    Fake fake(
        {then(signed_in(), {"C:A4 SELECT \"INBOX\"", "S:A4 OK", "C:A5 UID SEARCH TEXT \"offer\"",
                            "S:* SEARCH 0 5 7 5", "S:A5 OK", "HOLD"})});
    core::SearchQuery query;
    query.words = {"offer"};
    auto hits = fake.run(fake.session->search_folder(query, "INBOX", 10));
    ASSERT_TRUE(hits) << fmt_imap_error(hits.error());
    EXPECT_EQ(*hits, (std::vector<std::uint32_t>{7, 5}));
    EXPECT_TRUE(fake.server.mismatches().empty());
}

TEST(FakeSearch, TextOutsideAsciiGoesAsALiteral)
{
    // A quoted string may carry only ASCII: strict servers refuse the whole command otherwise.
    // Without LITERAL+ the client waits for the go-ahead before the text.
    Fake fake({then(signed_in(),
                    {"C:A4 SELECT \"INBOX\"", "S:A4 OK", "C:A5 UID SEARCH CHARSET UTF-8 TEXT {6}",
                     "S:+ go", "C:\xD0\xBC\xD0\xB8\xD1\x80 FROM \"anna\"", "S:* SEARCH 3",
                     "S:A5 OK", "HOLD"})});
    core::SearchQuery query;
    query.words = {"\xD0\xBC\xD0\xB8\xD1\x80"};
    query.from = {"anna"};
    auto hits = fake.run(fake.session->search_folder(query, "INBOX", 10));
    ASSERT_TRUE(hits) << fmt_imap_error(hits.error());
    EXPECT_EQ(*hits, (std::vector<std::uint32_t>{3}));
    EXPECT_TRUE(fake.server.mismatches().empty()) << fake.server.mismatches().front();
}

TEST(FakeSearch, MessageIdsOutsideAsciiGoAsLiterals)
{
    // A Message-ID in UTF-8 is a literal under the UTF-8 charset; one that is not UTF-8 at all
    // is left out rather than sent as bytes the server may refuse the whole search for.
    Fake fake({then(signed_in(),
                    {"C:A4 SELECT \"INBOX\"", "S:A4 OK",
                     "C:A5 UID SEARCH CHARSET UTF-8 OR HEADER Message-ID \"<plain@x>\" HEADER "
                     "Message-ID {9}",
                     "S:+ go", "C:<\xC3\xA9t\xC3\xA9@x>", "S:* SEARCH 7 2", "S:A5 OK",
                     "C:A6 UID SEARCH HEADER Message-ID \"<only@x>\"", "S:* SEARCH 3", "S:A6 OK",
                     "HOLD"})});
    auto found = fake.run(fake.session->find_uids_by_message_id(
        {"<plain@x>", "<\xC3\xA9t\xC3\xA9@x>", "<bad\xFF@x>"}, "INBOX"));
    ASSERT_TRUE(found) << fmt_imap_error(found.error());
    EXPECT_EQ(*found, (std::vector<std::uint32_t>{2, 7}));
    auto ascii = fake.run(fake.session->find_uids_by_message_id({"<only@x>"}, "INBOX"));
    ASSERT_TRUE(ascii) << fmt_imap_error(ascii.error());
    EXPECT_EQ(*ascii, (std::vector<std::uint32_t>{3}));
    EXPECT_TRUE(fake.server.mismatches().empty()) << fake.server.mismatches().front();
}

TEST(FakeAppend, RefusalAndLostConnections)
{
    // Refused before the go-ahead: the message is never written.
    Fake refused({then(signed_in(), {"C:A4 APPEND \"Sent\" (\\Seen) {5}",
                                     "S:A4 NO [TRYCREATE] no such folder", "HOLD"})});
    auto no = refused.run(refused.session->append_message("hello", "Sent", true, false));
    ASSERT_FALSE(no);
    EXPECT_EQ(no.error(), ImapError::server_refused("[TRYCREATE] no such folder"));
    EXPECT_FALSE(received(refused, "hello"));

    // Lost after the message went out: the server may hold it already, so no second copy.
    Fake written({then(signed_in("IMAP4rev1 LITERAL+"),
                       {"C:A4 APPEND \"Sent\" {5}", "S:+ go", "C:hello", "CLOSE"}),
                  signed_in()});
    ASSERT_TRUE(written.run(written.session->ensure_connected()));
    auto lost = written.run(written.session->append_message("hello", "Sent", false, false));
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error(), ImapError::sentence("Lost the connection to the mail server."));
    EXPECT_EQ(written.server.accepted(), 1);

    // Lost before the go-ahead: repeated, and the UID comes from APPENDUID.
    Fake retried({then(signed_in(), {"C:A4 APPEND \"Drafts\" (\\Seen \\Draft) {5}", "CLOSE"}),
                  then(signed_in(), {"C:A4 APPEND \"Drafts\" (\\Seen \\Draft) {5}", "S:+ go",
                                     "C:hello", "S:A4 OK [APPENDUID 38505 3955] stored", "HOLD"})});
    ASSERT_TRUE(retried.run(retried.session->ensure_connected()));
    auto uid = retried.run(retried.session->append_message("hello", "Drafts", true, true));
    ASSERT_TRUE(uid) << fmt_imap_error(uid.error());
    EXPECT_EQ(*uid, 3955u);
    EXPECT_TRUE(retried.server.mismatches().empty());
}

TEST(FakeFolders, ACreateRepeatedAfterALostAnswerTakesTheFolderItMade)
{
    // The answer to CREATE was lost: the server made the folder, so the repeat finds it there.
    // Taken for a refusal, the caller would make a second folder of that kind beside it.
    Fake lost({then(signed_in(), {"C:A4 CREATE \"Archive\"", "CLOSE"}),
               then(signed_in(), {"C:A4 CREATE \"Archive\"",
                                  "S:A4 NO [ALREADYEXISTS] Mailbox already exists", "HOLD"})});
    ASSERT_TRUE(lost.run(lost.session->ensure_connected()));
    auto created = lost.run(lost.session->create_folder("Archive"));
    EXPECT_TRUE(created) << fmt_imap_error(created.error());
    EXPECT_TRUE(lost.server.mismatches().empty());

    // Asked once, the folder was there before: still the server's refusal.
    Fake there({then(signed_in(), {"C:A4 CREATE \"Archive\"",
                                   "S:A4 NO [ALREADYEXISTS] Mailbox already exists", "HOLD"})});
    auto refused = there.run(there.session->create_folder("Archive"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              ImapError::server_refused("[ALREADYEXISTS] Mailbox already exists"));
}
