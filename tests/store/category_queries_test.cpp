/*
 * Exercises user-defined mail categories in a file-backed database: how their payloads are stored
 * and parsed, how sorting state survives edits, and how category ids are added to and removed from
 * messages. A message holds its ids as one comma-separated text, while corrections and exclusions
 * live in tables of their own. The tests plant rows directly with SQL, call the store function,
 * then compare the raw column text, so ordering, duplicates and near-miss ids stay visible.
 * Re-sorting ties these together: it weighs mail rules, corrections and exclusions, then moves the
 * category's own state on to waiting.
 */
#include "file_mail_fixture.hpp"
#include "store/category_queries.hpp"
#include "store/rule_queries.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <tuple>

namespace wh::store {
namespace {

using core::StoredCategory;
using test::at_ms;

// Builds a rule with one condition, that the subject contains the word, and one action, filing
// under the category. A disabled rule lets a test show that such a rule protects nothing.
core::MailRule subject_rule(std::string id, std::string word, std::string category,
                            bool enabled = true)
{
    core::MailRule rule;
    rule.id = std::move(id);
    rule.name = "Rule " + rule.id;
    rule.isEnabled = enabled;
    rule.conditions = {{core::RuleField::subject, core::RuleMatch::contains, std::move(word)}};
    rule.actions = {core::action::Category{std::move(category)}};
    return rule;
}

// The name fills both the full and the short name. Without a definition the category has no
// description, which decides whether it later waits plainly or by description.
CategoryEntry entry(std::string id, std::string name, std::optional<std::string> definition = {})
{
    return {id, name, name, "tag", std::move(definition), false};
}

class Categories : public test::FileMailDatabase {
protected:
    // Gives nullopt both for a missing row and for a payload that cannot be read. A failed query
    // gives nullopt too, but also fails the test.
    std::optional<StoredCategory> stored(const std::string& id)
    {
        auto r =
            db->read_transaction([&](platform::Connection& c) { return user_category(c, id); });
        EXPECT_TRUE(r) << (r ? "" : r.error().sentence());
        return r ? *r : std::nullopt;
    }
    void put(const StoredCategory& category)
    {
        auto r = db->write_transaction(
            [&](platform::Connection& c) { return upsert_user_category(c, category); });
        ASSERT_TRUE(r) << r.error().sentence();
    }
    // Returns the column exactly as stored, so a test can tell a list that was rewritten in order
    // from one left untouched.
    std::string ids_of(const std::string& message)
    {
        return value<std::string>("SELECT userCategoryIDs FROM message WHERE id = ?", message);
    }
    // Writes the text past the store's own functions, which lets tests plant unsorted lists,
    // duplicates and empty items.
    void set_ids(const std::string& message, const std::string& ids)
    {
        sql("UPDATE message SET userCategoryIDs = ? WHERE id = ?", ids, message);
    }
    // Leaves the trace of the user filing a message by hand. Only the correction is written; the
    // message's id list must be set separately.
    void file_by_hand(const std::string& message, const std::string& category)
    {
        sql("INSERT INTO correction (messageRowID, address, field, value, createdAt) VALUES (?, "
            "'anna@example.org', 'category', ?, 0)",
            message, category);
    }
    // Exclusions are kept by thread, not by message, so one row covers whatever the thread holds.
    void exclude(const std::string& thread, const std::string& category)
    {
        sql("INSERT INTO categoryExclusion (threadID, categoryID, createdAt) VALUES (?, ?, 0)",
            thread, category);
    }
    std::map<std::string, CategorySorting> sorting()
    {
        auto r =
            db->read_transaction([](platform::Connection& c) { return read_user_categories(c); });
        EXPECT_TRUE(r) << (r ? "" : r.error().sentence());
        return r ? *r : std::map<std::string, CategorySorting>{};
    }
};

TEST_F(Categories, PayloadIsWrittenInKeyOrderAndReadWithDefaults)
{
    StoredCategory full{"c1", "Work", "briefcase", "Mail about work", 1.5, 7, true, true};
    put(full);
    // The whole text is compared, so a change in key order or number format fails here even if the
    // payload would still parse to the same values.
    EXPECT_EQ(value<std::string>("SELECT payload FROM userCategory WHERE id = 'c1'"),
              R"({"id":"c1","name":"Work","symbol":"briefcase","definition":"Mail about work",)"
              R"("sortBefore":1.5,"sorted":7,"unsorted":true,"startsOver":true})");
    EXPECT_EQ(stored("c1"), full);

    // Keys in another order, an explicit null and an unknown key are all accepted; the absent
    // counters and flags read as 0 and false.
    sql("INSERT INTO userCategory (id, payload) VALUES ('bare', ?)",
        std::string(R"({"symbol":"s","name":"N","id":"bare","sortBefore":null,"extra":1})"));
    EXPECT_EQ(stored("bare"),
              (StoredCategory{"bare", "N", "s", std::nullopt, std::nullopt, 0, false, false}));

    // Unreadable payloads are none for the single read and a Json error for the parser.
    sql("INSERT INTO userCategory (id, payload) VALUES ('broken', '{\"id\":\"broken\"}')");
    EXPECT_EQ(stored("broken"), std::nullopt);
    EXPECT_EQ(stored("missing"), std::nullopt);
    // In turn: required keys missing, no JSON at all, a number given as a string, and the same key
    // twice. The last is refused rather than letting one of the two ids win.
    for (const char* payload :
         {"{\"id\":\"b\"}", "not json", R"({"id":"x","name":"n","symbol":"s","sorted":"7"})",
          R"({"id":"x","id":"y","name":"n","symbol":"s"})"}) {
        auto parsed = parse_stored_category(payload);
        ASSERT_FALSE(parsed) << payload;
        EXPECT_EQ(parsed.error().kind, StoreErrorKind::Json) << payload;
    }
}

TEST_F(Categories, SavingKeepsSortingStateOnlyWhileTheDescriptionStaysTheSame)
{
    ASSERT_TRUE(update_user_category(*db, entry("c1", "Work")));
    // A new category has no definition or sortBefore, and those keys are left out instead of being
    // written as null. It begins with startsOver set, which marks it for a re-sort.
    EXPECT_EQ(value<std::string>("SELECT payload FROM userCategory WHERE id = 'c1'"),
              R"({"id":"c1","name":"Work","symbol":"tag","sorted":0,"unsorted":false,)"
              R"("startsOver":true})");

    // Sorting under way; a blank description counts as none, so the state is kept.
    put({"c1", "Work", "tag", std::nullopt, 2.5, 4, true, false});
    ASSERT_TRUE(update_user_category(*db, entry("c1", "Job", "   ")));
    // Blank text equals no description only for the comparison; the three spaces are still stored
    // as they were given.
    EXPECT_EQ(stored("c1"), (StoredCategory{"c1", "Job", "tag", "   ", 2.5, 4, true, false}));

    // Same description after trimming: still kept.
    put({"c1", "Job", "tag", " Invoices\n", 2.5, 4, true, false});
    ASSERT_TRUE(update_user_category(*db, entry("c1", "Job", "Invoices")));
    EXPECT_EQ(stored("c1"), (StoredCategory{"c1", "Job", "tag", "Invoices", 2.5, 4, true, false}));

    // A new description starts the category over.
    ASSERT_TRUE(update_user_category(*db, entry("c1", "Job", "Bills")));
    // Starting over drops the progress: sortBefore goes from 2.5 to none, sorted from 4 to 0, and
    // unsorted is cleared until the re-sort sets it again.
    EXPECT_EQ(stored("c1"),
              (StoredCategory{"c1", "Job", "tag", "Bills", std::nullopt, 0, false, true}));
}

TEST_F(Categories, ListsByLowerCasedNameAndReportsSortingState)
{
    // Each row isolates one input to the sorting state: the unsorted flag, a blank or real
    // description, and sortBefore. The names mix letter cases to test the list order at the same
    // time.
    put({"b", "beta", "s", std::nullopt, std::nullopt, 0, true, false});     // waiting
    put({"a", "Alpha", "s", "  \t", std::nullopt, 0, true, false});          // blank: waiting
    put({"z", "zulu", "s", "Receipts", std::nullopt, 0, true, false});       // by description
    put({"n", "alpha", "s", "Receipts", std::nullopt, 3, false, false});     // none
    put({"s", "Échos", "s", std::nullopt, 9.0, 0, false, true});             // sorting wins
    sql("INSERT INTO userCategory (id, payload) VALUES ('broken', 'nope')"); // skipped

    auto listed = user_categories(*db);
    ASSERT_TRUE(listed) << listed.error().sentence();
    std::vector<std::string> ids;
    for (const auto& category : *listed) {
        ids.push_back(category.id);
        EXPECT_FALSE(category.isBuiltIn);
        EXPECT_EQ(category.shortName, category.name);
    }
    // "alpha" and "Alpha" tie and keep the database's order; "échos" sorts after ASCII.
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "n", "b", "z", "s"}));
    EXPECT_EQ((*listed)[3].definition, "Receipts");

    // "n" has a description but nothing unsorted, so it reports none. "s" reports sorting because
    // sortBefore is set, even with startsOver on. The unreadable row has no entry at all.
    EXPECT_EQ(sorting(), (std::map<std::string, CategorySorting>{
                             {"a", CategorySorting::waiting},
                             {"b", CategorySorting::waiting},
                             {"n", CategorySorting::none},
                             {"s", CategorySorting::sorting},
                             {"z", CategorySorting::waitingByDescription},
                         }));
}

TEST_F(Categories, AddingToMessagesOnlyAddsAndHonoursExclusions)
{
    const auto messy = add_message("INBOX", 1, "t1", 1000);
    const auto holding = add_message("INBOX", 2, "t2", 1000);
    const auto excluded = add_message("INBOX", 3, "t3", 1000);
    set_ids(messy, "b,a,,a");
    set_ids(holding, "zz,cat"); // already holds it: left as stored, not normalised
    exclude("t3", "cat");

    // The second id belongs to no message. It must be passed over without failing the transaction,
    // so the messages after it are still handled.
    const std::vector<std::string> ids{messy, "acct-1/INBOX#404", holding, excluded};
    auto r = db->write_transaction(
        [&](platform::Connection& c) { return set_message_category_ids(c, "cat", ids); });
    ASSERT_TRUE(r) << r.error().sentence();
    // Adding rewrites the list: "b,a,,a" loses its empty item and the repeated "a", gains "cat"
    // and comes out sorted.
    EXPECT_EQ(ids_of(messy), "a,b,cat");
    EXPECT_EQ(ids_of(holding), "zz,cat");
    EXPECT_EQ(ids_of(excluded), "");

    // Ids sort by byte value and are case-sensitive, so "B" comes before "a" and is not merged
    // with "b".
    EXPECT_EQ(join_category_ids({"b", "B", "a"}), "B,a,b");
    EXPECT_EQ(join_category_ids({}), "");
}

// A re-sort takes the category off mail that nothing justifies any more. A message keeps it if an
// enabled rule for that category matches, or if its thread was filed by hand and not excluded
// since.
TEST_F(Categories, ResortKeepsHandFiledThreadsAndWhatTheRulesCatch)
{
    const auto caught =
        add_message("INBOX", 1, "t1", 1000, "anna@example.org", "acct-1", "Invoice 12");
    const auto lost = add_message("INBOX", 2, "t2", 1000);
    const auto hand_filed = add_message("INBOX", 3, "t3", 1000);
    const auto same_thread = add_message("Archive", 4, "t3", 2000);
    const auto taken_out = add_message("INBOX", 5, "t5", 1000);
    // Its subject matches the rule as well as the first message's does, but it does not hold the
    // category. Only that difference decides the outcome.
    const auto never_held =
        add_message("INBOX", 6, "t6", 1000, "anna@example.org", "acct-1", "Invoice 13");
    // Both ids contain "cat" as part of a longer one, which a plain substring search would wrongly
    // hit.
    const auto longer_id = add_message("INBOX", 7, "t7", 1000);
    set_ids(caught, "zz,cat,aa");
    set_ids(lost, "cat,other");
    set_ids(hand_filed, "cat");
    set_ids(same_thread, "cat");
    set_ids(taken_out, "cat");
    set_ids(longer_id, "cats,xcat");
    file_by_hand(same_thread, "cat"); // protects the whole thread t3
    file_by_hand(taken_out, "cat");
    exclude("t5", "cat"); // filed by hand, then taken out again: no longer protected
    put({"cat", "Cat", "s", std::nullopt, 1.0, 5, false, true});

    // Only r1 can keep mail in "cat": r2 is disabled and r3 files under another category. The word
    // "invoice" has to match "Invoice 12" regardless of letter case.
    const std::vector rules{subject_rule("r1", "invoice", "cat"),
                            subject_rule("r2", "hello", "cat", false), // disabled
                            subject_rule("r3", "hello", "dog")};
    ASSERT_TRUE(resort_user_category(*db, "cat", std::span<const core::MailRule>(rules)));

    // The category stays, but the list "zz,cat,aa" is written back in sorted order.
    EXPECT_EQ(ids_of(caught), "aa,cat,zz");
    EXPECT_EQ(ids_of(lost), "other");
    EXPECT_EQ(ids_of(hand_filed), "cat");
    EXPECT_EQ(ids_of(same_thread), "cat");
    EXPECT_EQ(ids_of(taken_out), "");
    EXPECT_EQ(ids_of(never_held), ""); // a re-sort never adds
    EXPECT_EQ(ids_of(longer_id), "cats,xcat");
    // The re-sort ends the restart: startsOver and the old progress (1.0 and 5) are cleared, and
    // unsorted is set so that the category now waits to be sorted.
    EXPECT_EQ(stored("cat"),
              (StoredCategory{"cat", "Cat", "s", std::nullopt, std::nullopt, 0, true, false}));

    // With every rule of the category gone (the stored list is read), only the hand-filed
    // thread keeps it.
    ASSERT_TRUE(save_mail_rules(*db, std::vector{subject_rule("r3", "hello", "dog")}));
    // Without a rules argument the saved rules are used. Only the "dog" rule is left, so the
    // invoice message loses the category it kept a moment ago.
    ASSERT_TRUE(resort_user_category(*db, "cat"));
    EXPECT_EQ(ids_of(caught), "aa,zz");
    EXPECT_EQ(ids_of(hand_filed), "cat");
    EXPECT_EQ(ids_of(same_thread), "cat");
}

TEST_F(Categories, ResortOfAnUnreadableCategoryStillSortsItsMail)
{
    const auto held = add_message("INBOX", 1, "t1", 1000);
    set_ids(held, "cat");
    sql("INSERT INTO userCategory (id, payload) VALUES ('cat', 'damaged')");
    // An empty span means no rules at all, unlike leaving the argument out, which reads the stored
    // list.
    ASSERT_TRUE(resort_user_category(*db, "cat", std::span<const core::MailRule>()));
    EXPECT_EQ(ids_of(held), "");
    // The state cannot be updated inside a payload that does not parse, so the text stays as it
    // was while the mail is still re-sorted.
    EXPECT_EQ(value<std::string>("SELECT payload FROM userCategory WHERE id = 'cat'"), "damaged");
}

TEST_F(Categories, RestartingCategoriesAreResortedOnce)
{
    const auto held = add_message("INBOX", 1, "t1", 1000);
    set_ids(held, "new,old");
    put({"old", "Old", "s", std::nullopt, std::nullopt, 0, false, false});
    // Saving a category that has no row yet sets startsOver, which puts it among those to re-sort.
    // "old" already exists and is saved with the same missing description, so its cleared flag
    // stays.
    ASSERT_TRUE(update_user_category(*db, entry("new", "New")));
    ASSERT_TRUE(update_user_category(*db, entry("old", "Old"))); // unchanged: not restarting

    auto restarting = db->read_transaction(
        [](platform::Connection& c) { return select_restarting_category_ids(c); });
    ASSERT_TRUE(restarting);
    EXPECT_EQ(*restarting, (std::vector<std::string>{"new"}));

    ASSERT_TRUE(resort_restarting_categories(*db));
    // No rule or correction supports "new", so the re-sort removes it; "old" is not restarting and
    // is left on the message.
    EXPECT_EQ(ids_of(held), "old");
    EXPECT_EQ(sorting()["new"], CategorySorting::waiting);
    EXPECT_EQ(sorting()["old"], CategorySorting::none);
    restarting = db->read_transaction(
        [](platform::Connection& c) { return select_restarting_category_ids(c); });
    ASSERT_TRUE(restarting);
    // The re-sort cleared the flag, so running it again would find nothing to do and would not
    // undo filing done since.
    EXPECT_TRUE(restarting->empty());
}

TEST_F(Categories, DeletingRemovesOnlyTheExactId)
{
    put({"ab", "AB", "s", std::nullopt, std::nullopt, 0, false, false});
    put({"abc", "ABC", "s", std::nullopt, std::nullopt, 0, false, false});
    // Each pair is the stored list and what must remain after "ab" is deleted: alone, first,
    // absent, in the middle, and only inside longer ids. No stray comma may be left, so "x,ab,y"
    // becomes "x,y".
    const std::vector<std::pair<std::string, std::string>> cases{
        {"ab", ""}, {"ab,abc", "abc"}, {"abc", "abc"}, {"x,ab,y", "x,y"}, {"xab,abx", "xab,abx"}};
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ids.push_back(
            add_message("INBOX", static_cast<std::int64_t>(i + 1), "t" + std::to_string(i), 1000));
        set_ids(ids.back(), cases[i].first);
    }
    exclude("t9", "ab");
    exclude("t9", "abc");

    ASSERT_TRUE(delete_user_category(*db, "ab"));
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(ids_of(ids[i]), cases[i].second) << cases[i].first;
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM userCategory WHERE id = 'ab'"), 0);
    // The deleted category's exclusions go with it, while those of "abc" in the same thread stay.
    EXPECT_EQ(value<std::string>("SELECT group_concat(categoryID) FROM categoryExclusion"), "abc");
    EXPECT_TRUE(stored("abc"));
}

// Filing a sender covers every account and folder, records an override for the address, and
// returns the earlier state of each changed message. The second half takes the user category off
// again.
TEST_F(Categories, SenderCategoryFilesEveryMessageOfTheSender)
{
    add_account("acct-2", "me@example.net");
    const auto first = add_message("INBOX", 1, "t1", 1000, "Anna@Example.org");
    const auto second = add_message("Archive", 2, "t2", 2000, "anna@example.org", "acct-2");
    const auto other = add_message("INBOX", 3, "t3", 3000, "bob@example.org");
    set_ids(first, "zz,aa");
    // Gives one message an earlier decision source, so the returned rows can show both a recorded
    // source and none.
    sql("UPDATE message SET decisionSource = 'model' WHERE id = ?", second);

    auto added =
        set_sender_category(*db, "ANNA@example.ORG", "updates", "notes", true, at_ms(5'000));
    ASSERT_TRUE(added) << added.error().sentence();
    EXPECT_EQ(added->address, "anna@example.org");
    EXPECT_EQ(added->previousOverride, std::nullopt);
    // The rows are sorted by id before comparing, so the test does not depend on the order they
    // are returned in.
    auto rows = added->rows;
    std::ranges::sort(rows, {}, &SenderMessageRow::id);
    // These are the values from before the change, including the unsorted "zz,aa", although the
    // messages themselves have been updated by now.
    EXPECT_EQ(rows, (std::vector<SenderMessageRow>{{first, "primary", "zz,aa", std::nullopt},
                                                   {second, "primary", "", "model"}}));
    for (const auto& [id, ids] : {std::pair{first, "aa,notes,zz"}, {second, "notes"}}) {
        EXPECT_EQ(ids_of(id), ids);
        EXPECT_EQ(value<std::string>("SELECT categoryID || '/' || decisionSource FROM message "
                                     "WHERE id = ?",
                                     id),
                  "updates/correction");
    }
    EXPECT_EQ(value<std::string>("SELECT categoryID FROM message WHERE id = ?", other), "primary");
    EXPECT_EQ(value<std::string>("SELECT categoryID || '@' || updatedAt FROM senderOverride "
                                 "WHERE address = 'anna@example.org'"),
              "updates@5000");

    auto removed =
        set_sender_category(*db, "anna@example.org", "primary", "notes", false, at_ms(6'000));
    ASSERT_TRUE(removed) << removed.error().sentence();
    // The override from the first call is reported back, so a caller can see what the address was
    // set to before.
    EXPECT_EQ(removed->previousOverride, "updates");
    EXPECT_EQ(ids_of(first), "aa,zz");
    EXPECT_EQ(ids_of(second), "");
    // The second call replaces the address's override instead of adding another, and setting
    // "primary" does not delete the row.
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM senderOverride"), 1);
}

TEST_F(Categories, SenderCategoryMatchesTheSenderInAnyLetterCase)
{
    // Mail for the sender is filed under the fully lower-cased address, so the sender's
    // messages are those whose address lower-cases to it, not only in its ASCII letters.
    const auto upper = add_message("INBOX", 1, "t1", 1000, "ÄRZTE@Praxis.de");
    const auto lower = add_message("INBOX", 2, "t2", 2000, "ärzte@praxis.de");
    // Differs by the missing umlaut, not by letter case, so it is another sender and must stay
    // unchanged.
    const auto other = add_message("INBOX", 3, "t3", 3000, "arzte@praxis.de");

    auto added =
        set_sender_category(*db, "Ärzte@Praxis.DE", "updates", "notes", true, at_ms(5'000));
    ASSERT_TRUE(added) << added.error().sentence();
    EXPECT_EQ(added->address, "ärzte@praxis.de");
    // SQLite's built-in lower() folds only ASCII letters by default and would leave "Ä" as it is,
    // so finding both rows shows that the match goes beyond it.
    EXPECT_EQ(added->rows.size(), 2u);
    for (const auto& [id, category, ids] : {std::tuple{upper, "updates", "notes"},
                                            {lower, "updates", "notes"},
                                            {other, "primary", ""}}) {
        EXPECT_EQ(value<std::string>("SELECT categoryID FROM message WHERE id = ?", id), category)
            << id;
        EXPECT_EQ(ids_of(id), ids) << id;
    }
}

} // namespace
} // namespace wh::store
