/*
 * Covers the way from a stored mail rule to its effect on messages: saving and loading the list,
 * previewing what a rule catches in the inbox, and applying the actions of several rules at once.
 * Rules are built with subject_rule(), messages come from the fixture, and apply() runs the
 * actions at a fixed time so that the times they write can be predicted. Its count covers changed
 * messages only, which most of the tables check beside the columns. Folders and categories named
 * by an action must exist first, or that action has no effect.
 */
#include "mail_fixture.hpp"
#include "store/rule_queries.hpp"

#include <gtest/gtest.h>

using namespace wh;
using namespace wh::store;
using wh::test::at_ms;
using wh::test::MailDatabase;

namespace {

constexpr std::int64_t hour_ms = 3'600'000;

// Builds a rule with a single condition, that the subject contains the word. The name is made from
// rule.id because the argument has been moved away by then.
core::MailRule subject_rule(std::string id, std::string word, std::vector<core::StoredAction> a)
{
    core::MailRule rule;
    rule.id = std::move(id);
    rule.name = "Rule " + rule.id;
    rule.conditions = {{core::RuleField::subject, core::RuleMatch::contains, std::move(word)}};
    rule.actions = std::move(a);
    return rule;
}

class RuleQueries : public MailDatabase {
protected:
    // Returns the number of messages changed, or -1 on failure, which no real count can equal.
    std::int64_t apply(const std::vector<core::MailRule>& rules,
                       const std::vector<std::string>& ids, std::int64_t now_ms = 10 * hour_ms)
    {
        auto r = db->write_transaction([&](platform::Connection& c) {
            return apply_rule_actions(c, rules, ids, at_ms(now_ms));
        });
        EXPECT_TRUE(r) << (r ? "" : r.error().sentence());
        return r ? *r : -1;
    }
    // A failed read is recorded and gives an empty list, so an expectation of emptiness can't pass
    // unnoticed on an error.
    std::vector<core::MailRule> stored()
    {
        auto r = mail_rules(*db);
        EXPECT_TRUE(r) << (r ? "" : r.error().sentence());
        return r ? *r : std::vector<core::MailRule>{};
    }
    // The payload needs more than the id: one holding nothing else counts as unreadable in a test
    // below. The id is joined into the JSON unescaped, so it must not contain quotes.
    void add_category(const std::string& id)
    {
        sql("INSERT INTO userCategory (id, payload) VALUES (?, ?)", id,
            R"({"id":")" + id + R"(","name":"C","symbol":"tag"})");
    }
    // Reads into an optional because NULL, meaning no action is waiting, is an ordinary answer
    // here and not an error.
    std::optional<std::string> pending(const std::string& id)
    {
        return value<std::optional<std::string>>("SELECT pendingAction FROM message WHERE id = ?",
                                                 id);
    }
};

} // namespace

TEST_F(RuleQueries, SaveWritesPayloadAndOrderAndReplacesTheList)
{
    // The ids zz, aa and mm are out of alphabetical order on purpose of the check: a list sorted
    // by id would come back differently from the one saved.
    auto with_account = subject_rule("zz", "Invoice", {core::action::Move{"F1"}});
    with_account.accountID = "acct-1";
    with_account.matchAll = false;
    auto plain =
        subject_rule("aa", "News", {core::action::Archive{}, core::action::Category{"c1"}});
    plain.isEnabled = false;
    auto third = subject_rule("mm", "x", {core::action::Trash{}});
    ASSERT_TRUE(save_mail_rules(*db, std::vector{with_account, plain, third}));

    // The exact text is compared, which fixes key names and key order. The second payload shows
    // that a rule without an account has no accountID key at all.
    EXPECT_EQ(value<std::string>("SELECT payload FROM mailRule WHERE id = 'zz'"),
              R"({"id":"zz","name":"Rule zz","isEnabled":true,"accountID":"acct-1",)"
              R"("conditions":[{"field":"subject","match":"contains","value":"Invoice"}],)"
              R"("matchAll":false,"actions":[{"move":{"folderID":"F1"}}]})");
    EXPECT_EQ(value<std::string>("SELECT payload FROM mailRule WHERE id = 'aa'"),
              R"({"id":"aa","name":"Rule aa","isEnabled":false,)"
              R"("conditions":[{"field":"subject","match":"contains","value":"News"}],)"
              R"("matchAll":true,"actions":[{"archive":{}},{"category":{"_0":"c1"}}]})");
    // The sort order is the place in the saved list, counted from 0.
    EXPECT_EQ(value<std::string>("SELECT group_concat(id || sortOrder, ' ') FROM "
                                 "(SELECT * FROM mailRule ORDER BY sortOrder)"),
              "zz0 aa1 mm2");
    EXPECT_EQ(stored(), (std::vector{with_account, plain, third}));

    // A duplicate id fails the whole save and keeps the old list.
    EXPECT_FALSE(save_mail_rules(*db, std::vector{third, third}));
    // The three old rules surviving shows that clearing the list and writing the new one succeed
    // or fail together.
    EXPECT_EQ(stored().size(), 3u);

    ASSERT_TRUE(save_mail_rules(*db, std::vector<core::MailRule>{}));
    EXPECT_TRUE(stored().empty());
}

TEST_F(RuleQueries, DamagedPayloadIsSkipped)
{
    ASSERT_TRUE(
        save_mail_rules(*db, std::vector{subject_rule("a", "x", {}), subject_rule("b", "y", {})}));
    // The damaged row shares sort order 1 with rule "b", and reading must step over it and still
    // return both good rules.
    sql("INSERT INTO mailRule (id, sortOrder, payload) VALUES ('bad', 1, '{not json')");
    auto rules = stored();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].id, "a");
    EXPECT_EQ(rules[1].id, "b");
}

TEST_F(RuleQueries, InboxMessagesNewestFirstAndOnlyWhatTheRuleCatches)
{
    ingest("INBOX", 1, summary("<1@x>", "Invoice March", 1'000));
    auto nameless = summary("<2@x>", "Invoice April", 3'000);
    // With no display name, the row shows the address instead.
    nameless.from = {"", "billing@shop.example"};
    ingest("INBOX", 2, nameless);
    ingest("INBOX", 3, summary("<3@x>", "Invoice queued", 4'000));
    // Messages 3, 4 and 5 are newer than the two expected, so each would come first if its filter
    // failed: an action waiting, a folder other than the inbox, a subject that doesn't match.
    sql("UPDATE message SET pendingAction = 'archive' WHERE uid = 3");
    ingest("Archive", 4, summary("<4@x>", "Invoice old", 5'000));
    ingest("INBOX", 5, summary("<5@x>", "Holiday", 6'000));

    auto rule = subject_rule("r", "Invoice", {core::action::Archive{}});
    auto rows = inbox_messages(*db, rule);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0], (RuleMatchRow{"acct-1/INBOX#2", "billing@shop.example", "Invoice April",
                                        at_ms(3'000)}));
    EXPECT_EQ((*rows)[1].from, "Anna");

    rule.isEnabled = false;
    EXPECT_TRUE(inbox_messages(*db, rule)->empty());
    // A rule without conditions catches nothing, rather than the whole inbox.
    auto no_conditions = subject_rule("n", "", {core::action::Archive{}});
    no_conditions.conditions.clear();
    EXPECT_TRUE(inbox_messages(*db, no_conditions)->empty());
}

TEST_F(RuleQueries, DestinationFollowsTheActionTable)
{
    using namespace core::action;
    struct Case {
        const char* name;
        std::vector<core::StoredAction> actions;
        std::optional<std::string> expected;
    };
    // Trash wins wherever it stands, a move beats archiving in either order, and of two moves the
    // last one counts. A flag changes the message but gives it no destination.
    const std::vector<Case> cases = {
        {"move then trash", {Move{"F"}, Trash{}}, "trash"},
        {"trash then move", {Trash{}, Move{"F"}}, "trash"},
        {"archive then move", {Archive{}, Move{"F"}}, "folder:F"},
        {"move then archive", {Move{"F"}, Archive{}}, "folder:F"},
        {"two moves", {Move{"F"}, Move{"G"}}, "folder:G"},
        {"archive alone", {Archive{}}, "archive"},
        {"flag alone", {Flag{}}, std::nullopt},
    };
    // Both folders must exist in the message's own account, or the moves would be dropped.
    for (const char* folder : {"F", "G"})
        sql(std::string("INSERT INTO folder (id, accountID, name, role) VALUES ('") + folder +
            "', 'acct-1', '" + folder + "', 'other')");
    std::int64_t uid = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new message, because one that already has an action waiting is left
        // alone by later rules.
        ++uid;
        ingest("INBOX", uid, summary("<" + std::to_string(uid) + "@x>", "Report", 1'000));
        const std::string id = "acct-1/INBOX#" + std::to_string(uid);
        EXPECT_EQ(apply({subject_rule("r", "Report", c.actions)}, {id}, 10 * hour_ms), 1);
        EXPECT_EQ(pending(id), c.expected);
        if (c.expected) {
            // The stored time is one hour before the moment of applying: 10 hours gives 9.
            EXPECT_EQ(value<std::int64_t>("SELECT pendingSince FROM message WHERE id = ?", id),
                      9 * hour_ms);
        }
    }
}

TEST_F(RuleQueries, MoveToAFolderElsewhereOrGoneLeavesThatMailInPlace)
{
    using namespace core::action;
    add_account("acct-2", "me@example.net");
    sql("INSERT INTO folder (id, accountID, name, role) VALUES ('acct-1/Bills', 'acct-1', "
        "'Bills', 'other')");
    ingest("INBOX", 1, summary("<1@x>", "Bill", 1'000));
    ingest("INBOX", 2, summary("<2@x>", "Bill", 1'000), "acct-2");
    struct Case {
        const char* name;
        std::vector<core::StoredAction> actions;
        // The expected action for the acct-1 message, then for the acct-2 message under the same
        // rule.
        std::optional<std::string> own, other;
        std::int64_t changed; // mail left as it was is not counted
    };
    // A move counts only if the target exists in the message's own account and isn't where it
    // already lies. Otherwise the remaining actions decide: with archive then move, the acct-1
    // message goes to Bills while the acct-2 message falls back to archive, so both count as
    // changed.
    const std::vector<Case> cases = {
        {"move alone", {Move{"acct-1/Bills"}}, "folder:acct-1/Bills", std::nullopt, 1},
        {"archive then move",
         {Archive{}, Move{"acct-1/Bills"}},
         "folder:acct-1/Bills",
         "archive",
         2},
        {"folder gone", {Move{"acct-1/Gone"}}, std::nullopt, std::nullopt, 0},
        {"folder gone, then flag", {Move{"acct-1/Gone"}, Flag{}}, std::nullopt, std::nullopt, 2},
        {"archive, then folder gone", {Archive{}, Move{"acct-1/Gone"}}, "archive", "archive", 2},
        {"into the folder it is in", {Move{"acct-1/INBOX"}}, std::nullopt, std::nullopt, 0},
        {"into the folder it is in, then flag",
         {Move{"acct-1/INBOX"}, Flag{}},
         std::nullopt,
         std::nullopt,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The waiting action must be cleared, or the next case would skip both messages. The flag
        // isn't cleared, so the last case flags mail flagged three cases earlier and still expects
        // a count of 2.
        sql("UPDATE message SET pendingAction = NULL, pendingSince = NULL, isSeen = 0");
        EXPECT_EQ(apply({subject_rule("r", "Bill", c.actions)}, {"acct-1/INBOX#1", "acct-2/INBOX#2"}),
                  c.changed);
        EXPECT_EQ(pending("acct-1/INBOX#1"), c.own);
        EXPECT_EQ(pending("acct-2/INBOX#2"), c.other);
    }
}

TEST_F(RuleQueries, ACategoryThatIsGoneTagsNothing)
{
    using namespace core::action;
    add_category("kept");
    // Left by a damaged write: no list shows it, so no rule may file into it either.
    sql(R"(INSERT INTO userCategory (id, payload) VALUES ('unreadable', '{"id":"unreadable"}'))");
    ingest("INBOX", 1, summary("<1@x>", "Bill", 1'000));
    struct Case {
        const char* name;
        std::vector<core::StoredAction> actions;
        std::string categories;
        std::int64_t changed; // mail left as it was is not counted
    };
    // A missing category is dropped on its own; the actions beside it still run and make the
    // message count as changed.
    const std::vector<Case> cases = {
        {"gone alone", {Category{"gone"}}, "", 0},
        {"gone, then one that is there", {Category{"gone"}, Category{"kept"}}, "kept", 1},
        {"gone, then flag", {Category{"gone"}, Flag{}}, "", 1},
        {"unreadable", {Category{"unreadable"}}, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the tag set by an earlier case, so "unreadable" is checked against an empty list
        // and not against "kept".
        sql("UPDATE message SET userCategoryIDs = ''");
        EXPECT_EQ(apply({subject_rule("r", "Bill", c.actions)}, {"acct-1/INBOX#1"}), c.changed);
        EXPECT_EQ(value<std::string>("SELECT userCategoryIDs FROM message"), c.categories);
    }
}

TEST_F(RuleQueries, ActionsOfEveryMatchingRuleCombine)
{
    using namespace core::action;
    add_category("a");
    add_category("c");
    ingest("INBOX", 1, summary("<1@x>", "Weekly report", 1'000));
    ingest("INBOX", 2, summary("<2@x>", "Weekly report", 1'000));
    // The stored list is unsorted, with a gap and a repeat. Adding "c" from the first rule and "a"
    // from the second must give a,b,c. No category "b" exists, yet the tag stays: existing tags
    // aren't checked against the list.
    sql("UPDATE message SET isSeen = 1, userCategoryIDs = 'b,a,,a' WHERE uid = 1");
    // This message matches the rules too, but its waiting action shields it, down to the old time
    // of 5.
    sql("UPDATE message SET pendingAction = 'trash', pendingSince = 5 WHERE uid = 2");
    std::vector<core::MailRule> rules = {
        subject_rule("r1", "Weekly", {MarkRead{}, Category{"c"}}),
        subject_rule("r2", "report", {Flag{}, Category{"a"}, Trash{}}),
        subject_rule("r3", "nothing", {Archive{}}),
    };
    // The condition is made to match, so that being disabled is the only thing keeping this rule
    // out.
    rules[2].conditions[0].value = "Weekly"; // matches but is disabled
    rules[2].isEnabled = false;

    // One of the three ids counts: the second message has an action waiting and the third id
    // doesn't exist.
    EXPECT_EQ(apply(rules, {"acct-1/INBOX#1", "acct-1/INBOX#2", "nobody#1"}), 1);
    EXPECT_EQ(value<std::string>("SELECT isSeen || isFlagged || hasPendingFlags || ' ' || "
                                 "userCategoryIDs || ' ' || pendingAction FROM message WHERE uid "
                                 "= 1 AND folderID = 'acct-1/INBOX'"),
              "111 a,b,c trash");
    // A message with a pending action keeps every column.
    EXPECT_EQ(value<std::string>("SELECT isFlagged || pendingAction || pendingSince FROM message "
                                 "WHERE id = 'acct-1/INBOX#2'"),
              "0trash5");

    // Disabled rules only: nothing counted, nothing read.
    EXPECT_EQ(apply({rules[2]}, {"acct-1/INBOX#1"}), 0);
}

TEST_F(RuleQueries, FlagOnlyStillNormalisesCategories)
{
    ingest("INBOX", 1, summary("<1@x>", "Hello", 1'000));
    sql("UPDATE message SET userCategoryIDs = 'b,a,,a'");
    EXPECT_EQ(apply({subject_rule("r", "Hello", {core::action::Flag{}})}, {"acct-1/INBOX#1"}), 1);
    // The rule names no category, yet the list is still rewritten sorted, without the gap and the
    // repeat.
    EXPECT_EQ(value<std::string>("SELECT userCategoryIDs FROM message"), "a,b");
}

TEST_F(RuleQueries, ExcludedCategoryIsNotPutBack)
{
    auto first = ingest("INBOX", 1, summary("<1@x>", "Promo", 1'000));
    ASSERT_TRUE(first);
    // The category must exist, or the tag would be missing for that reason and the exclusion would
    // prove nothing.
    add_category("deals");
    // The exclusion is stored for the thread, not the message, so the thread id is looked up
    // first.
    sql("INSERT INTO categoryExclusion (threadID, categoryID, createdAt) VALUES (?, 'deals', 0)",
        thread_of("acct-1/INBOX#1"));
    apply({subject_rule("r", "Promo", {core::action::Category{"deals"}})}, {"acct-1/INBOX#1"});
    EXPECT_EQ(value<std::string>("SELECT userCategoryIDs FROM message"), "");
}

TEST_F(RuleQueries, MessagesByIdsCrossesChunks)
{
    for (std::int64_t uid = 1; uid <= 3; ++uid)
        ingest("INBOX", uid, summary("<" + std::to_string(uid) + "@x>", "S", 1'000));
    // The three real ids stand at the start, the middle and the end of 1,201, so a look-up that
    // works in chunks must join the results of several. The unknown ids between them are passed
    // over without an error.
    std::vector<std::string> ids(1'201, "missing");
    ids[0] = "acct-1/INBOX#1";
    ids[600] = "acct-1/INBOX#2";
    ids[1'200] = "acct-1/INBOX#3";
    auto r = db->read_transaction([&](platform::Connection& c) { return messages_by_ids(c, ids); });
    ASSERT_TRUE(r) << r.error().sentence();
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[2].id, "acct-1/INBOX#3");
    EXPECT_FALSE((*r)[0].bodyText);
}
