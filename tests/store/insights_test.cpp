/*
 * Exercises saving and reading a thread's insights, the choice of threads that need new ones, and
 * the ranked message search. Rows go in through the save call or the fixture's row writer, are
 * often bent with raw SQL into damaged or ineligible states, and are read back through the query
 * under test. Message ids follow the pattern account/folder#uid, so tests can spell them out by
 * hand. The candidate test feeds its result back into the single-thread read, which ties the SQL
 * that picks threads to the code that decodes payloads.
 */
#include "intel_fixture.hpp"
#include "store/insights.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <span>

namespace wh::store {
namespace {

using test::at_ms;

class Insights : public test::IntelDatabase {};

TEST_F(Insights, SaveReadAndReplace)
{
    StoredInsights bare;
    bare.bullets = {"a"};
    // Unset fields get no key, while the empty reply list is still written as [].
    EXPECT_EQ(write_json(bare), R"({"bullets":["a"],"replies":[]})");
    ASSERT_TRUE(save_thread_insights(*db, "t1", "m1", bare, at_ms(1000)));
    // The outer value tells whether the look-up worked, the inner one whether the thread has
    // insights, so both are checked before the double dereference.
    auto read = thread_insights(*db, "t1");
    ASSERT_TRUE(read && *read);
    // The JSON form above names no language, yet the value read back says "en".
    EXPECT_EQ((*read)->insights.language, "en");
    EXPECT_EQ((*read)->insights.bullets, bare.bullets);
    EXPECT_EQ((*read)->createdAt, at_ms(1000));

    StoredInsights full{"One line", {"b"}, {"Thanks!"}, "de", "local"};
    // A second save for the same thread replaces the first, basis message and time included.
    ASSERT_TRUE(save_thread_insights(*db, "t1", "m2", full, at_ms(2000)));
    read = thread_insights(*db, "t1");
    EXPECT_EQ((*read)->insights, full);
    EXPECT_EQ((*read)->basisMessageID, "m2");
    EXPECT_TRUE((*read)->readable);
    // A thread without insights is a successful look-up with nothing in it, not an error.
    EXPECT_FALSE(*thread_insights(*db, "none"));

    // The second text is well-formed apart from its repeated key, and that alone makes it
    // unreadable. The row is still found and carries default insights, with readable telling it
    // apart from insights that are really empty.
    for (const char* broken : {"not json", R"({"bullets":[],"bullets":["x"]})"}) {
        sql("UPDATE threadInsights SET payload = ?", broken);
        read = thread_insights(*db, "t1");
        ASSERT_TRUE(read && *read) << broken;
        EXPECT_EQ((*read)->insights, (StoredInsights{std::nullopt, {}, {}, "en", std::nullopt}));
        EXPECT_FALSE((*read)->readable) << broken;
    }
    // Bytes that are not text are as unreadable, not a failure of the look-up.
    sql("UPDATE threadInsights SET payload = x'7b7d'");
    read = thread_insights(*db, "t1");
    // The message must choose between two cases, because the check also fails when the look-up
    // works but finds no row, and then there is no error to ask for.
    ASSERT_TRUE(read && *read) << (read ? "" : read.error().sentence());
    EXPECT_FALSE((*read)->readable);
    // Unlike a damaged payload, a time out of range fails the whole look-up.
    sql("UPDATE threadInsights SET createdAt = ?", std::numeric_limits<std::int64_t>::max());
    EXPECT_FALSE(thread_insights(*db, "t1"));
}

TEST_F(Insights, LanguageCondition)
{
    // A failed query is recorded and then read as false, so the false expectations below can't
    // pass unnoticed on an error.
    const auto other_than = [&](const std::string& language) {
        auto found = db->read_transaction([&](platform::Connection& c) {
            return has_thread_insights(c, InsightsCondition::otherLanguage, language);
        });
        EXPECT_TRUE(found);
        return found && *found;
    };
    ASSERT_TRUE(save_thread_insights(*db, "t1", "m", StoredInsights{}, at_ms(1)));
    EXPECT_TRUE(other_than("de")); // no language counts as English
    EXPECT_FALSE(other_than("en"));
    StoredInsights german;
    german.language = "de";
    ASSERT_TRUE(save_thread_insights(*db, "t1", "m", german, at_ms(1)));
    // Were the earlier row still there beside the German one, this would be true, so it also shows
    // that the save replaced it.
    EXPECT_FALSE(other_than("de"));
}

TEST_F(Insights, CandidateThreads)
{
    // The date doubles as the uid, so a message dated 46 gets the id acct-1/INBOX#46, which the
    // saves below cite as their basis.
    const auto candidate = [&](const std::string& thread, std::int64_t date,
                               const std::string& tweak) {
        const auto id = add_message("INBOX", date, thread, date);
        sql("UPDATE message SET phishingReasons = '[]' WHERE id = ?", id);
        // Runs after the line that fills phishingReasons, so a tweak can undo it, as "unchecked"
        // does by setting it back to NULL.
        if (!tweak.empty())
            sql("UPDATE message SET " + tweak + " WHERE id = ?", id);
    };
    candidate("old", 10, "");
    candidate("newest", 30, "");
    candidate("middle", 20, "");
    // From here the dates are later than that of "newest", so a thread that slipped past its
    // filter would show up ahead of it.
    candidate("unchecked", 40, "phishingReasons = NULL");
    candidate("bulk", 41, "isBulk = 1");
    candidate("updates", 42, "categoryID = 'updates'");
    candidate("moving", 43, "pendingAction = 'archive'");
    candidate("seen", 44, "isSeen = 1");
    candidate("stale", 45, "");
    // The basis "x" is no message in this database. The expected list leaves this thread out,
    // unlike "answered", whose basis is a real but older message.
    ASSERT_TRUE(save_thread_insights(*db, "stale", "x", StoredInsights{}, at_ms(1)));
    // Insights written about the newest message count; a message come since makes them old.
    candidate("current", 46, "");
    ASSERT_TRUE(
        save_thread_insights(*db, "current", "acct-1/INBOX#46", StoredInsights{}, at_ms(1)));
    candidate("answered", 25, "");
    candidate("answered", 47, "");
    ASSERT_TRUE(
        save_thread_insights(*db, "answered", "acct-1/INBOX#25", StoredInsights{}, at_ms(1)));

    // Insights about the newest message that can't be read are written again.
    std::int64_t date = 48;
    for (const char* broken :
         {"not json", "[1]", "null", R"({"oneLine":"a","oneLine":"b"})", R"({"bullets":"x"})"}) {
        const std::string thread = std::string("broken ") + broken;
        candidate(thread, date, "");
        // The date goes up only after the message is added, so the basis is the message just
        // written. The five threads get dates 48 to 52 and come back in reverse order.
        ASSERT_TRUE(save_thread_insights(*db, thread, "acct-1/INBOX#" + std::to_string(date++),
                                         StoredInsights{}, at_ms(1)));
        sql("UPDATE threadInsights SET payload = ? WHERE threadID = ?", broken, thread);
    }

    // The bound of 15 drops "old", dated 10. Eight threads remain, so the limit of 10 cuts
    // nothing.
    auto threads = db->read_transaction(
        [](platform::Connection& c) { return insight_candidate_threads(c, at_ms(15), 10); });
    ASSERT_TRUE(threads) << threads.error().sentence();
    EXPECT_EQ(*threads,
              (std::vector<std::string>{R"(broken {"bullets":"x"})",
                                        R"(broken {"oneLine":"a","oneLine":"b"})", "broken null",
                                        "broken [1]", "broken not json", "answered", "newest",
                                        "middle"}));
    // The summary step reads every one of them as unreadable, so both sides agree.
    for (const auto& thread : std::span(*threads).first(5)) {
        auto stored = thread_insights(*db, thread);
        ASSERT_TRUE(stored);
        ASSERT_TRUE(*stored) << thread;
        EXPECT_FALSE((*stored)->readable) << thread;
    }
}

TEST_F(Insights, RankedSearchQuotesEveryWord)
{
    add_message("INBOX", 1, "a", 1, "x@a.org", "acct-1", "Budget review", "budget budget budget");
    add_message("INBOX", 2, "b", 2, "x@a.org", "acct-1", "Lunch", "a budget note");
    add_message("INBOX", 3, "c", 3, "x@a.org", "acct-1", "Holiday plans", "");
    // This message and the next match "budg" too, but one lies in Trash and the other is on its
    // way there, so neither may be returned.
    add_message("Trash", 4, "d", 4, "x@a.org", "acct-1", "Budget in trash", "");
    const auto moving = add_message("INBOX", 5, "e", 5, "x@a.org", "acct-1", "Budget moving", "");
    sql("UPDATE message SET pendingAction = 'trash' WHERE id = ?", moving);

    const auto search = [&](std::vector<std::string> words) {
        auto found = db->read_transaction(
            [&](platform::Connection& c) { return search_messages_ranked(c, words, 30); });
        EXPECT_TRUE(found) << found.error().sentence();
        std::vector<std::string> threads;
        for (const auto& message : found.value_or(std::vector<StoredMessage>{}))
            threads.push_back(message.threadID);
        return threads;
    };
    // The words are alternatives: "c" matches just the second. "budg" finds "budget" from its
    // beginning alone.
    auto either = search({"budg", "holiday"});
    // The message with the most matches of a word ranks above the one with a single match.
    EXPECT_LT(std::find(either.begin(), either.end(), "a"),
              std::find(either.begin(), either.end(), "b"));
    // The place of "c" in the ranking is left open, so the full set is compared in sorted order.
    std::sort(either.begin(), either.end());
    EXPECT_EQ(either, (std::vector<std::string>{"a", "b", "c"}));
    // Query syntax inside a word is only text.
    EXPECT_TRUE(search({"budget\" OR subject:lunch OR \"x"}).empty());
    // The bracket is never closed. The search helper also reports a failed query, so an empty
    // result counts only if the text was accepted as a plain word.
    EXPECT_TRUE(search({"NEAR(budget"}).empty());
}

} // namespace
} // namespace wh::store
