// Categories, rules, muting, blocking, Notifications senders, unsubscribe and the reply
// classifier over a real database without servers: what the rows say afterwards and what the
// commands answer.

#include "api/command_fixture.hpp"
#include "api/hygiene/hygiene.hpp"
#include "api/hygiene/reply_classifier.hpp"
#include "api/triage/marking.hpp"
#include "core/categories.hpp"
#include "store/category_queries.hpp"
#include "store/rule_queries.hpp"
#include "support/run_task.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <set>
#include <thread>

using namespace wh;
using namespace wh::api;
namespace a = wh::api::args;

namespace {

// Runs the hygiene and triage commands directly as coroutines on one seeded database, then
// compares their answers and the raw rows. Mail is filed first, a command changes it, and where
// the command returns a token the test hands that token to the matching undo, often after
// something else has changed in between. Time stands still at this value, so message ages are
// plain offsets from it. The classifier is driven one pass at a time with no model or a scripted
// one, except in the last test, which runs the background task with a counting clock.
constexpr std::int64_t now = 1'700'000'000'000;
// In milliseconds. The 64-bit type matters for multiples: 31 days are 2,678,400,000 ms, more than
// a signed 32-bit integer holds.
constexpr std::int64_t day = 24LL * 60 * 60 * 1000;

class Hygiene : public test::CommandDatabase {
protected:
    void SetUp() override
    {
        // MailDatabase's SetUp is called by name, and the state is then connected with the fixed
        // time. The accounts are configured before the state is connected.
        test::MailDatabase::SetUp();
        configure_accounts();
        connect_state(now);
    }

    // Runs a command that must succeed and returns its value. A failure is reported with the
    // command's message but does not stop the test: the caller goes on with a default-constructed
    // T, which is why tests assert on sizes before they index.
    template <class T> T ok(BodyResult<T> body)
    {
        auto r = test::run_task(runtime, std::move(body));
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? std::move(*r) : T{};
    }
    // A result of void has no value to move out and no T{} to fall back on, so it needs an
    // overload of its own; as a non-template it is preferred over the one above.
    void ok(BodyResult<void> body)
    {
        auto r = test::run_task(runtime, std::move(body));
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
    }
    template <class T> std::string error_of(BodyResult<T> body)
    {
        auto r = test::run_task(runtime, std::move(body));
        // An unexpected success becomes a text no error sentence equals, so a comparison with the
        // expected sentence fails and shows what happened.
        return r ? std::string("(succeeded)") : r.error().message;
    }

    // Files one message from `from` and returns its id.
    std::string file(const std::string& folder, std::int64_t uid, const std::string& tag,
                     std::int64_t date, const std::string& from = "anna@example.org",
                     std::vector<std::string> refs = {})
    {
        // The tag ends up in both the Message-ID and the subject: tag "a1" gives "<a1@x>" and
        // "Plans a1". Later messages name "<a1@x>" in refs to join its conversation, and rules can
        // match on the subject.
        auto s = summary("<" + tag + "@x>", "Plans " + tag, date, std::move(refs));
        s.from = {"Sender " + from, from};
        EXPECT_TRUE(ingest(folder, uid, s));
        // The id is put together here in the store's form, such as "acct-1/INBOX#1", so a folder
        // and uid pair must not be used twice in a test.
        return "acct-1/" + folder + "#" + std::to_string(uid);
    }

    std::string categories_of(const std::string& id)
    {
        // An empty string means no category of the user's. Comparing the whole column with one id
        // also proves that no second id stands beside it.
        return value<std::string>("SELECT userCategoryIDs FROM message WHERE id = ?", id);
    }
    std::int64_t count(std::string_view sql_text) { return value<std::int64_t>(sql_text); }
};

TEST_F(Hygiene, UndoingABlockOrAMuteKeepsWhatWasThereBefore)
{
    // The capitals are deliberate: the block below must store and report the address in lower
    // case.
    const auto anna = file("INBOX", 1, "a1", now - day, "Anna@Example.org");
    const auto bob = file("INBOX", 2, "b1", now - day, "bob@example.org");
    const auto anna_thread = thread_of(anna), bob_thread = thread_of(bob);

    // Bob was blocked and his conversation muted before.
    ok(senders_set_blocked(state, {{"BOB@example.org"}, true}));
    ok(triage_mute(state, {{bob_thread}, std::nullopt}));

    // "gone" names no conversation. It is passed over, and the two real ones are still handled.
    auto block = ok(triage_block(state, {{anna_thread, bob_thread, "gone"}, std::nullopt}));
    // Bob was blocked already, so the token leaves him out. Were it to list whoever was asked for,
    // the undo would lift his earlier block too.
    EXPECT_EQ(block.addresses, std::vector<std::string>{"anna@example.org"});
    EXPECT_EQ(count("SELECT count(*) FROM blockedSender"), 2);
    ok(triage_undo_silence(state, block));
    EXPECT_EQ(value<std::string>("SELECT group_concat(address) FROM blockedSender"),
              "bob@example.org");

    // Both conversations are asked for, but the token names just the one whose state changed, so
    // Bob's earlier mute outlives the undo.
    auto mute = ok(triage_mute(state, {{anna_thread, bob_thread}, std::nullopt}));
    EXPECT_EQ(mute.threadIds, std::vector<std::string>{anna_thread});
    ok(triage_undo_silence(state, mute));
    EXPECT_EQ(value<std::int64_t>("SELECT muted FROM threadState WHERE threadID = ?", bob_thread),
              1);
    // Anna's threadState row is still there after the undo, with the flag set back to 0.
    EXPECT_EQ(value<std::int64_t>("SELECT muted FROM threadState WHERE threadID = ?", anna_thread),
              0);
    // The undone moves had not reached the server yet: nothing is left waiting.
    EXPECT_EQ(
        value<std::optional<std::string>>("SELECT pendingAction FROM message WHERE id = ?", anna),
        std::nullopt);
}

// The muted conversation joined an older one before the undo: the conversation it is part of
// now is the one unmuted.
TEST_F(Hygiene, MutingBlockingAndUndoingFollowAConversationIntoItsMerge)
{
    // The two messages start as separate conversations, and the mute is set while they still are.
    // Its token therefore dates from before the merge.
    const auto older = file("INBOX", 1, "o1", now - 3 * day, "bob@example.org");
    const auto muted = file("INBOX", 2, "m1", now - 2 * day);
    auto mute = ok(triage_mute(state, {{thread_of(muted)}, std::nullopt}));
    // Refers to both earlier messages, which joins their conversations into one. The older
    // message's conversation gives the merged one its id.
    file("INBOX", 3, "j1", now - day, "anna@example.org", {"<o1@x>", "<m1@x>"});
    const auto merged = thread_of(older);
    ASSERT_EQ(thread_of(muted), merged);
    // The mute was set on the newer conversation and has to carry over to the merged one;
    // otherwise the undo below would have nothing to show.
    ASSERT_EQ(value<std::int64_t>("SELECT muted FROM threadState WHERE threadID = ?", merged), 1);

    ok(triage_undo_silence(state, mute));
    EXPECT_EQ(value<std::int64_t>("SELECT muted FROM threadState WHERE threadID = ?", merged), 0);

    // A list shown before the merge still names the absorbed conversation.
    const std::string absorbed =
        value<std::string>("SELECT threadID FROM threadAlias WHERE canonicalID = ?", merged);
    auto again = ok(triage_mute(state, {{absorbed}, std::nullopt}));
    // The answer names the conversation as it is now, not the id that was passed in, so a later
    // undo starts from a current id.
    EXPECT_EQ(again.threadIds, std::vector<std::string>{merged});
    EXPECT_EQ(value<std::int64_t>("SELECT muted FROM threadState WHERE threadID = ?", merged), 1);
    // Three rows move: the older message, the muted one and the one that joined them.
    EXPECT_EQ(again.moved.rowIds.size(), 3u);
    // Puts the three messages back, so that the block below has the same three to move.
    ok(triage_undo_silence(state, again));

    auto block = ok(triage_block(state, {{absorbed}, std::nullopt}));
    // The conversation holds mail from Bob as well, but the token names Anna alone, who sent its
    // two newest messages.
    EXPECT_EQ(block.addresses, std::vector<std::string>{"anna@example.org"});
    EXPECT_EQ(block.moved.rowIds.size(), 3u);
}

// Filing into a category and taking a conversation out of one from a list shown before a merge
// reach the conversation the absorbed id is part of now.
TEST_F(Hygiene, FilingFollowsAConversationIntoItsMerge)
{
    const auto older = file("INBOX", 1, "o1", now - 3 * day, "bob@example.org");
    const auto absorbed_message = file("INBOX", 2, "m1", now - 2 * day);
    const std::string absorbed = thread_of(absorbed_message);
    const auto joining = file("INBOX", 3, "j1", now - day, "anna@example.org", {"<o1@x>", "<m1@x>"});
    const auto merged = thread_of(older);
    // Guards the test itself: if the ids were equal, filing under the old id would prove nothing
    // about following the merge.
    ASSERT_NE(absorbed, merged);
    // No message here comes from "carol", so the category's own rule catches none of them and what
    // is filed below was filed by hand.
    auto saved = ok(
        categories_save(state, {std::nullopt, "Friends", "", "", core::RuleField::from, "carol"}));

    ok(categories_set(state, {{absorbed}, saved.id}));
    // The joining message arrived after the absorbed id was read, so finding it filed shows that
    // the whole merged conversation was reached.
    EXPECT_EQ(categories_of(joining), saved.id);
    auto removal = ok(categories_remove(state, {{absorbed}, saved.id}));
    EXPECT_EQ(removal.messageIds.size(), 3u);
    // The token names the merged id, although the command was given the absorbed one.
    EXPECT_EQ(removal.threadIds, std::vector<std::string>{merged});
    EXPECT_EQ(categories_of(joining), "");
    EXPECT_EQ(categories_of(older), "");
}

TEST_F(Hygiene, BlockingOwnMailBlocksNobody)
{
    // Sent from the account's own address but lying in the Inbox, as mail to oneself does.
    const auto mine = file("INBOX", 1, "m1", now - day, "me@example.com");
    auto token = ok(triage_block(state, {{thread_of(mine)}, std::nullopt}));
    EXPECT_TRUE(token.addresses.empty());
    // The conversation is still moved away; it is just the block on the sender that is left out.
    EXPECT_EQ(token.moved.count, 1u);
    EXPECT_EQ(count("SELECT count(*) FROM blockedSender"), 0);
}

TEST_F(Hygiene, ResortingACategoryKeepsHandFiledConversations)
{
    const auto from_anna = file("INBOX", 1, "a1", now - 2 * day, "anna@example.org");
    const auto from_bob = file("INBOX", 2, "b1", now - day, "bob@example.org");
    // A save without an id makes a new category, and with it a rule named after the category that
    // files into it. Here that rule looks for "anna" in the sender.
    auto saved = ok(
        categories_save(state, {std::nullopt, "Friends", "", "", core::RuleField::from, "anna"}));
    ASSERT_FALSE(saved.id.empty());
    // The save passed blank texts, and the category comes back with "tag" as its symbol.
    EXPECT_EQ(saved.symbol, "tag");
    ok(categories_apply_rules(state, {saved.id}));
    EXPECT_EQ(categories_of(from_anna), saved.id);

    // Bob's address does not match "anna", so this filing can come from the user's hand alone. The
    // re-sort below has to tell it apart from Anna's, which a rule made.
    ok(categories_set(state, {{thread_of(from_bob)}, saved.id}));
    EXPECT_EQ(categories_of(from_bob), saved.id);

    // A new condition re-sorts: Bob's hand-filed conversation stays, Anna's waits for the
    // rules to be applied again.
    ok(categories_save(state, {saved.id, "Friends", "", "", core::RuleField::from, "carol"}));
    EXPECT_EQ(categories_of(from_bob), saved.id);
    EXPECT_EQ(categories_of(from_anna), "");
    auto rules = ok(rules_list(state));
    // Saving again with the id replaces the category's rule instead of adding a second one.
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].conditions[0].value, "carol");
    EXPECT_EQ(rules[0].name, "File into Friends");

    // Removing by hand and undoing puts exactly that back.
    auto removal = ok(categories_remove(state, {{thread_of(from_bob)}, saved.id}));
    EXPECT_EQ(removal.messageIds, std::vector<std::string>{from_bob});
    // Taking a conversation out by hand also records an exclusion for it. The token carries that
    // thread id so that the undo can drop the exclusion again.
    EXPECT_EQ(removal.excludedThreadIds, std::vector<std::string>{thread_of(from_bob)});
    ok(categories_undo_remove(state, removal));
    EXPECT_EQ(categories_of(from_bob), saved.id);
    // An exclusion left behind would contradict the filing just restored, and the same goes for a
    // leftover "notCategory" correction.
    EXPECT_EQ(count("SELECT count(*) FROM categoryExclusion"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM correction WHERE field = 'notCategory'"), 0);

    // A name of two spaces counts as no name.
    EXPECT_EQ(
        error_of(categories_save(state, {std::nullopt, "  ", "", "", core::RuleField::from, ""})),
        category_name_sentence);
    // "primary" is a built-in category. The editor handles the user's own, so it answers as it
    // does for one that is gone.
    EXPECT_EQ(error_of(categories_editor(state, {"primary"})), category_gone_sentence);
}

TEST_F(Hygiene, ApplyingACategorysRulesCountsEachCaughtMessageOnce)
{
    const auto anna = file("INBOX", 1, "a1", now - 3 * day, "anna@example.org");
    const auto bob = file("INBOX", 2, "b1", now - 2 * day, "bob@example.org");
    const auto carol = file("INBOX", 3, "c1", now - day, "carol@example.org");
    auto saved = ok(
        categories_save(state, {std::nullopt, "Friends", "", "", core::RuleField::from, "anna"}));
    auto rules = ok(rules_list(state));
    // Makes a rule with one condition that files into the category saved above; the last argument
    // says whether the rule is switched on.
    auto rule = [&](std::string name, core::RuleField field, std::string value, bool enabled) {
        auto made = core::new_mail_rule(
            std::move(name),
            {core::new_rule_condition(field, core::RuleMatch::contains, std::move(value))},
            {core::action::Category{saved.id}});
        made.isEnabled = enabled;
        return made;
    };
    // Catches the same message as the category's own rule. Its lower-case text also has to match
    // the subject "Plans a1".
    rules.push_back(rule("Anna again", core::RuleField::subject, "plans a1", true));
    rules.push_back(rule("Bob", core::RuleField::from, "bob", true));
    rules.push_back(rule("Carol, switched off", core::RuleField::from, "carol", false));
    // The list was read first and is sent back with its additions, so the rule that came with the
    // category stays in it.
    ok(rules_save(state, {rules}));

    // Two rules catch Anna's message and one catches Bob's: three matches but two messages.
    // Carol's rule is switched off and adds nothing.
    EXPECT_EQ(ok(categories_apply_rules(state, {saved.id})), 2u);
    EXPECT_EQ(categories_of(anna), saved.id);
    EXPECT_EQ(categories_of(bob), saved.id);
    EXPECT_EQ(categories_of(carol), "");
}

TEST_F(Hygiene, FilingIntoABuiltInCategoryOverridesTheOtherPartyNotTheUser)
{
    const auto received = file("INBOX", 1, "r1", now - 2 * day, "anna@example.org");
    // The user's own answer refers to Anna's message and so belongs to the same conversation,
    // which now has two senders.
    file("Sent", 1, "s1", now - day, "me@example.com", {"<r1@x>"});
    ok(categories_set(state, {{thread_of(received)}, "updates"}));
    // An override for the user's own address would send their later mail to "updates" as well, so
    // Anna's is the sole one stored.
    EXPECT_EQ(value<std::string>("SELECT group_concat(address) FROM senderOverride"),
              "anna@example.org");
    // Both messages change category, the user's answer included; just the lasting override is
    // limited to Anna.
    EXPECT_EQ(count("SELECT count(*) FROM message WHERE categoryID = 'updates'"), 2);
}

TEST_F(Hygiene, FilingBySenderHoldsForLaterMailFromAnAddressWithCapitalUmlauts)
{
    // Lower-casing has to reach beyond ASCII. SQLite's built-in lower() leaves "Ä" as it is, and
    // the stored address would then not match the next spelling.
    const auto first = file("INBOX", 1, "r1", now - 2 * day, "Ärzte@Praxis.de");
    ok(categories_set(state, {{thread_of(first)}, "updates"}));
    EXPECT_EQ(value<std::string>("SELECT group_concat(address) FROM senderOverride"),
              "ärzte@praxis.de");
    // Same address, other capitals, filed after the override was made: its category has to come
    // from the override, as nothing files it by hand.
    const auto later = file("INBOX", 2, "r2", now - day, "ÄRZTE@praxis.de");
    EXPECT_EQ(value<std::string>("SELECT categoryID FROM message WHERE id = ?", later), "updates");
}

TEST_F(Hygiene, FilingIntoACategoryThatIsGoneIsRefused)
{
    const auto message = file("INBOX", 1, "a1", now - day);
    const auto thread = thread_of(message);
    auto saved =
        ok(categories_save(state, {std::nullopt, "Bills", "", "", core::RuleField::from, ""}));
    // Run before the category is deleted, simply to get a token of the right form; the loop below
    // then edits it to name a category that is gone.
    auto removal = ok(categories_remove(state, {{thread}, saved.id}));
    ok(categories_set(state, {{thread}, saved.id}));
    ok(categories_delete(state, {saved.id}));
    // Counted after the successful calls, so that the comparison at the end shows whether a
    // refused one left a correction behind.
    const auto corrections = count("SELECT count(*) FROM correction");

    // Deleted in another window, or a name that never was: the mail would carry an id that
    // no category answers to, and the command would report a filing nobody can see.
    for (const std::string gone : {saved.id, std::string("no-such-category")}) {
        EXPECT_EQ(error_of(categories_set(state, {{thread}, gone})), category_gone_sentence);
        EXPECT_EQ(error_of(categories_remove(state, {{thread}, gone})), category_gone_sentence);
        removal.categoryId = gone;
        // With a message named in the token, the undo would have something to file if it did not
        // check the category first.
        removal.messageIds = {message};
        EXPECT_EQ(error_of(categories_undo_remove(state, removal)), category_gone_sentence);
    }
    EXPECT_EQ(categories_of(message), "");
    // The three refusals for each id come before anything is written: no filing, no correction, no
    // exclusion.
    EXPECT_EQ(count("SELECT count(*) FROM correction"), corrections);
    EXPECT_EQ(count("SELECT count(*) FROM categoryExclusion"), 0);

    // Deleted while its rules were being applied: the rule read before still files into it.
    auto bills = ok(categories_save(
        state, {std::nullopt, "Bills", "", "", core::RuleField::from, "anna@example.org"}));
    // Removes the row behind the commands' back, so the rule made by the save stays behind and
    // still matches Anna's message. categories_delete would have taken the rule along.
    sql("DELETE FROM userCategory WHERE id = ?", bills.id);
    EXPECT_EQ(error_of(categories_apply_rules(state, {bills.id})), category_gone_sentence);
    EXPECT_EQ(categories_of(message), "");
}

TEST_F(Hygiene, DeletingACategoryStripsItFromRules)
{
    // The rule that comes with this category does nothing but file into it, so the delete must
    // remove that rule entirely.
    auto saved = ok(categories_save(
        state, {std::nullopt, "Bills", "", "", core::RuleField::subject, "invoice"}));
    // Has another action besides the filing, so it must live on with that action alone.
    auto both = core::new_mail_rule(
        "Both", {core::new_rule_condition(core::RuleField::from, core::RuleMatch::contains, "x")},
        {core::action::Archive{}, core::action::Category{saved.id}});
    auto rules = ok(rules_list(state));
    rules.push_back(both);
    ok(rules_save(state, {rules}));
    ok(categories_delete(state, {saved.id}));
    rules = ok(rules_list(state));
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].name, "Both");
    EXPECT_EQ(rules[0].actions, std::vector<core::StoredAction>{core::action::Archive{}});
}

// The editor saves a category while another window deletes it: whichever reaches the database
// first, the delete stands and no rule is left filing into the category.
TEST_F(Hygiene, SavingACategoryWhileItIsDeletedNeverBringsItBack)
{
    // Which of the two commands gets to the database first depends on thread timing, so one round
    // proves little; a hundred give both orders a chance.
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        const auto made = ok(categories_save(
            state, {std::nullopt, "Bills", "", "", core::RuleField::from, "shop"}));
        // Matches neither allowed outcome, so it would show up if the thread never stored a
        // result.
        std::string saved = "(not run)";
        std::thread editor([&] {
            a::CategorySaveArgs edit{made.id, "Bills", "", "", core::RuleField::from, "store"};
            auto r = test::run_task(runtime, categories_save(state, std::move(edit)));
            saved = r ? std::string("(succeeded)") : r.error().message;
        });
        // The delete runs on this thread while the editor saves. It must succeed in either order.
        ok(categories_delete(state, {made.id}));
        // The join has to come before the next line: the other thread writes `saved`, and nothing
        // else orders that write before the read.
        editor.join();
        // Two outcomes are right. If the save came first it succeeded and was then deleted; if the
        // delete came first, the save is told that the category is gone.
        if (saved != "(succeeded)")
            EXPECT_EQ(saved, category_gone_sentence);
        EXPECT_EQ(count("SELECT count(*) FROM userCategory"), 0);
        EXPECT_EQ(count("SELECT count(*) FROM mailRule"), 0);
        // Stops at the first bad round, so that one fault is not reported up to a hundred times.
        if (HasFailure())
            break;
    }
}

TEST_F(Hygiene, ACategoryDeleteThatFailsLeavesItsRulesAsTheyWere)
{
    auto saved = ok(categories_save(
        state, {std::nullopt, "Bills", "", "", core::RuleField::subject, "invoice"}));
    // The whole list is kept for comparison, so a rule that lost just one action would be noticed
    // too.
    const auto before = ok(rules_list(state));
    ASSERT_EQ(before.size(), 1u);
    // The category cannot go: the rules that file into it must not be stripped either.
    sql("CREATE TRIGGER keep_categories BEFORE DELETE ON userCategory "
        "BEGIN SELECT RAISE(ABORT, 'kept'); END");
    // The trigger makes the database raise the error, so the test asks merely for a failure and
    // not for a particular sentence.
    EXPECT_NE(error_of(categories_delete(state, {saved.id})), "(succeeded)");
    // Stripping the rules and deleting the category have to stand or fall together; otherwise a
    // category would remain whose rule was lost.
    EXPECT_EQ(ok(rules_list(state)), before);
    EXPECT_EQ(count("SELECT count(*) FROM userCategory"), 1);
}

TEST_F(Hygiene, ARuleFilingIntoACategoryThatIsGoneIsRefused)
{
    const auto message = file("INBOX", 1, "a1", now - day, "shop@example.org");
    auto saved =
        ok(categories_save(state, {std::nullopt, "Bills", "", "", core::RuleField::from, ""}));
    const auto condition =
        core::new_rule_condition(core::RuleField::from, core::RuleMatch::contains, "shop");
    // Valid and saved beforehand. It shows later that a refused save leaves the stored list as it
    // was.
    auto kept = core::new_mail_rule("Kept", {condition}, {core::action::Flag{}});
    ok(rules_save(state, {{kept}}));
    // The rules pane still shows its list from before the category went (or was sent an id
    // that never was one): saving must not store mail filing nobody can see.
    ok(categories_delete(state, {saved.id}));
    // The row exists, but its payload holds nothing beyond an id. A category that cannot be read
    // counts as gone, so checking for the row alone would not do.
    sql(R"(INSERT INTO userCategory (id, payload) VALUES ('unreadable', '{"id":"unreadable"}'))");
    for (const std::string& gone :
         {saved.id, std::string("no-such-category"), std::string("unreadable")}) {
        SCOPED_TRACE(gone);
        // MarkRead stands before the filing on purpose: if actions ran one by one until the bad
        // one, the message would already be marked read.
        auto stale = core::new_mail_rule("Shop bills", {condition},
                                         {core::action::MarkRead{}, core::action::Category{gone}});
        // One bad rule refuses the whole save, though the other rule in it is fine. The message
        // names the rule at fault.
        EXPECT_EQ(error_of(rules_save(state, {{kept, stale}})),
                  "The rule “Shop bills” files mail into a category that isn't here any more.");
        EXPECT_EQ(error_of(rules_apply_to_inbox(state, stale)),
                  "The rule “Shop bills” files mail into a category that isn't here any more.");
    }
    const auto rules = ok(rules_list(state));
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].name, "Kept");
    EXPECT_EQ(categories_of(message), "");
    // Neither flag is touched, so the category was checked before the first action ran.
    EXPECT_EQ(count("SELECT count(*) FROM message WHERE isSeen = 1 OR hasPendingFlags = 1"), 0);
}

TEST_F(Hygiene, MailWithoutASenderAddressHasNoSenderToRouteOrBlock)
{
    // Mail that came without a From address: routing "its sender" must not take in every
    // other message without one, now and later.
    const auto first = file("INBOX", 1, "n1", now - day, "");
    // Has an empty sender address as well. A rule or override made for the empty address would
    // match this message too.
    file("INBOX", 2, "n2", now - day, "");
    // With no address to route, the command answers as it does for a missing conversation and
    // stores no rule, override or correction.
    EXPECT_EQ(error_of(senders_set_notifications(state, {thread_of(first), true})),
              conversation_gone_sentence);
    EXPECT_EQ(count("SELECT count(*) FROM senderOverride"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM mailRule"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM message WHERE decisionSource = 'correction'"), 0);

    // Nor is there an address to block (a subscription without a From address offers one).
    ok(senders_set_blocked(state, {{"", " \t"}, true}));
    EXPECT_EQ(count("SELECT count(*) FROM blockedSender"), 0);
}

TEST_F(Hygiene, BlockingByAddressKeepsItTrimmedAndNeverBlocksTheUser)
{
    // The user's own address comes once in capitals and once with spaces around it; both have to
    // be recognised after trimming and ignoring case.
    ok(senders_set_blocked(state,
                           {{" News@List.example\t", "ME@example.com", " me@example.com "}, true}));
    EXPECT_EQ(value<std::string>("SELECT group_concat(address, ' ') FROM blockedSender"),
              "news@list.example");
    ok(senders_set_blocked(state, {{"news@list.example"}, false}));
    EXPECT_EQ(count("SELECT count(*) FROM blockedSender"), 0);
}

TEST_F(Hygiene, UndoingNotificationsTouchesOnlyThatSendersRules)
{
    const auto anna = file("INBOX", 1, "a1", now - day, "Anna@Example.org");
    auto token = ok(senders_set_notifications(state, {thread_of(anna), true}));
    // Tells the undo that this command created the Notifications category and that it may have to
    // go again.
    EXPECT_TRUE(token.madeCategory);
    EXPECT_EQ(token.address, "anna@example.org");
    EXPECT_EQ(ok(senders_notifications(state)), std::vector<std::string>{"anna@example.org"});
    // Mail that was already there is filed as well, not just what comes later.
    EXPECT_EQ(categories_of(anna), "notifications");

    // A rule saved in between survives the undo.
    auto rules = ok(rules_list(state));
    rules.push_back(core::new_mail_rule(
        "Later",
        {core::new_rule_condition(core::RuleField::subject, core::RuleMatch::contains, "x")},
        {core::action::Flag{}}));
    ok(rules_save(state, {rules}));

    // Works from the token and not from a saved copy of the rule list; putting back an old copy
    // would lose the rule added in between.
    ok(senders_undo_notifications(state, token));
    rules = ok(rules_list(state));
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].name, "Later");
    EXPECT_EQ(categories_of(anna), "");
    EXPECT_EQ(count("SELECT count(*) FROM senderOverride"), 0);
    // The category goes too, since the token says it was made for this sender and nobody else is
    // routed into it.
    EXPECT_EQ(count("SELECT count(*) FROM userCategory"), 0);
    // Turning the routing off for a sender who is not routed is an error with a sentence of its
    // own, not a silent success.
    EXPECT_EQ(error_of(senders_set_notifications(state, {thread_of(anna), false})),
              not_notifying_sentence);
}

TEST_F(Hygiene, UndoingTheFirstNotificationsSenderKeepsTheCategoryALaterOneUses)
{
    const auto anna = file("INBOX", 1, "a1", now - day, "anna@example.org");
    const auto bob = file("INBOX", 2, "b1", now - day, "bob@example.org");
    auto first = ok(senders_set_notifications(state, {thread_of(anna), true}));
    // The token of the first sender claims the category, so the undo below is tempted to remove it
    // while Bob still depends on it.
    ASSERT_TRUE(first.madeCategory);
    ok(senders_set_notifications(state, {thread_of(bob), true}));

    // Bob's routing was chosen after Anna's and is not what the undo takes back.
    ok(senders_undo_notifications(state, first));
    EXPECT_EQ(ok(senders_notifications(state)), std::vector<std::string>{"bob@example.org"});
    // madeCategory alone is not enough to delete the category: the undo also has to respect that
    // another sender uses it by now.
    EXPECT_EQ(count("SELECT count(*) FROM userCategory WHERE id = 'notifications'"), 1);
    EXPECT_EQ(categories_of(bob), "notifications");
    EXPECT_EQ(categories_of(anna), "");
}

// Routing a sender to Notifications while the rules pane saves the rules, or another window
// deletes the category: the rules saved are kept, and nothing files into a deleted category.
TEST_F(Hygiene, RoutingASenderWhileRulesOrCategoriesChangeLosesNeither)
{
    // One message serves all rounds; its filing is cleared at the start of each.
    const auto anna = file("INBOX", 1, "a1", now - day, "anna@example.org");
    const auto later = core::new_mail_rule(
        "Later",
        {core::new_rule_condition(core::RuleField::subject, core::RuleMatch::contains, "x")},
        {core::action::Flag{}});
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        // The tables are emptied directly, so that a round starts alike however the one before
        // ended.
        sql("DELETE FROM mailRule");
        sql("DELETE FROM userCategory");
        sql("UPDATE message SET userCategoryIDs = ''");
        // Begins with the sender already routed, so the category exists when the other thread
        // comes to delete it.
        ok(senders_set_notifications(state, {thread_of(anna), true}));
        // Plays the other window: it first saves a list that does not contain the routing rule,
        // then deletes the category. Both must succeed whatever the routing does meanwhile.
        std::thread pane([&] {
            auto saved = test::run_task(runtime, rules_save(state, {{later}}));
            EXPECT_TRUE(saved);
            auto deleted = test::run_task(runtime, categories_delete(state, {"notifications"}));
            EXPECT_TRUE(deleted);
        });
        // The result is kept rather than passed through ok(), because the checks below allow for
        // the routing being refused.
        const auto routed = test::run_task(runtime, senders_set_notifications(
                                                        state, {thread_of(anna), true}));
        pane.join();
        const auto rules = ok(rules_list(state));
        // The routing command also changes the rules. Writing back a list it had read before the
        // other thread's save would drop "Later".
        EXPECT_TRUE(std::ranges::any_of(rules, [](const auto& r) { return r.name == "Later"; }));
        // If the category ended up deleted, the routing rule and the filing have to be gone with
        // it, leaving "Later" by itself. If the routing came last, the category is there again and
        // this does not apply.
        if (count("SELECT count(*) FROM userCategory") == 0) {
            EXPECT_EQ(rules.size(), 1u);
            EXPECT_EQ(categories_of(anna), "");
        }
        // The token names the one rule that belongs to this routing, not the others that happen to
        // be stored.
        if (routed)
            EXPECT_EQ(routed->rules.size(), 1u);
        if (HasFailure())
            break;
    }
}

TEST_F(Hygiene, UndoingNotificationsIntoACategoryDeletedSinceIsRefused)
{
    const auto anna = file("INBOX", 1, "a1", now - day, "anna@example.org");
    ok(senders_set_notifications(state, {thread_of(anna), true}));
    // The undo of this token would turn the routing on again, which needs the category that the
    // next line deletes.
    auto off = ok(senders_set_notifications(state, {thread_of(anna), false}));
    ok(categories_delete(state, {"notifications"}));

    // Turning Anna's routing back on would file her mail into a category nobody sees.
    EXPECT_EQ(error_of(senders_undo_notifications(state, off)), category_gone_sentence);
    EXPECT_EQ(count("SELECT count(*) FROM mailRule"), 0);
    EXPECT_EQ(categories_of(anna), "");
    // Turning the routing off left an override to "primary" for Anna. The refused undo must not
    // change it.
    EXPECT_EQ(value<std::string>("SELECT categoryID FROM senderOverride"), "primary");
    EXPECT_EQ(ok(senders_notifications(state)), std::vector<std::string>{});
}

TEST_F(Hygiene, RulesKeepTheirOrderAndPreviewWithoutChangingMail)
{
    // 25 messages are more than the 20 a preview lists, so its total and its list come out
    // different.
    for (int i = 1; i <= 25; ++i)
        file("INBOX", i, "n" + std::to_string(i), now - i * 1000, "news@list.example");
    auto rule =
        core::new_mail_rule("",
                            {core::new_rule_condition(core::RuleField::from,
                                                      core::RuleMatch::endsWith, "@list.example")},
                            {core::action::Archive{}});
    // A blank id stands for a new rule: the save replaces it with a generated one of 36
    // characters, the length of a UUID in text form. A blank account likewise becomes no account.
    rule.id = "  ";
    rule.accountID = "";
    rule.isEnabled = false;
    ok(rules_save(state, {{rule}}));
    auto stored = ok(rules_list(state));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id.size(), 36u);
    EXPECT_FALSE(stored[0].accountID);

    // A preview works for a switched-off rule, so that the user can try it out before enabling it.
    // Applying the same rule does nothing, as the 0 below shows.
    auto preview = ok(rules_preview(state, {rule, std::nullopt}));
    EXPECT_EQ(preview.total, 25u);
    EXPECT_EQ(preview.messages.size(), 20u);
    EXPECT_EQ(ok(rules_apply_to_inbox(state, rule)), 0u);
    rule.isEnabled = true;
    // Follows the preview, and that it finds all 25 shows that the preview moved none of them.
    EXPECT_EQ(ok(rules_apply_to_inbox(state, rule)), 25u);
    EXPECT_EQ(count("SELECT count(*) FROM message WHERE pendingAction = 'archive'"), 25);
    EXPECT_EQ(ok(rules_preview(state, {rule, 0u})).total, 0u);
}

TEST_F(Hygiene, ARuleFromASenderIsNamedAfterItsNameOrElseItsAddress)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Anna Berg", "Mail from Anna Berg"},
        {"", "Mail from news@list.example"},
        {"  ", "Mail from news@list.example"},
    };
    std::int64_t uid = 0;
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        ++uid;
        const auto id =
            file("INBOX", uid, "s" + std::to_string(uid), now - day, "news@list.example");
        // file() gives a message a sender name made from its address, so the name under test is
        // written over it.
        sql("UPDATE message SET fromName = ? WHERE id = ?", name, id);
        const auto rule = ok(rules_from_sender(state, {thread_of(id)}));
        EXPECT_EQ(rule.name, expected);
        ASSERT_EQ(rule.conditions.size(), 1u);
        // The name serves just the title. The condition matches the address in all three cases.
        EXPECT_EQ(rule.conditions[0].value, "news@list.example");
    }
    // Without an address there is nothing for the rule to match, and the user is told so.
    const auto nameless = file("INBOX", ++uid, "s", now - day, "news@list.example");
    // A name alone is not enough, and an address of one space counts as none.
    sql("UPDATE message SET fromName = 'Shop', fromAddress = ' ' WHERE id = ?", nameless);
    EXPECT_EQ(error_of(rules_from_sender(state, {thread_of(nameless)})),
              no_sender_address_sentence);
}

TEST_F(Hygiene, UnsubscribeMailWithHeaderBreaksOrAnUnusableAddressIsRefused)
{
    struct Case {
        std::string mailto;
        bool queued;
    };
    // Such a mail is never offered (the list shows no way out), and none is queued.
    const Case cases[] = {
        {"mailto:leave@list.example?subject=unsubscribe%20me", true},
        {"mailto:leave@list.example?subject=x%0D%0ABcc:%20victim@example.org", false},
        {"mailto:leave@list.example%0ABcc:victim@example.org", false},
        {"mailto:leave@list.example,other@example.org", false},
        {"mailto:leave@list.example?subject=a%00b", false},
        // What would reach the outgoing server's RCPT command past the address itself.
        {"mailto:leave@list.example%3E%20NOTIFY=SUCCESS%20ORCPT=rfc822;x@evil.example", false},
        {"mailto:leave@list.example>", false},
        {"mailto:leave%20me@list.example", false},
        {"mailto:leave@list@evil.example", false},
        {"mailto:@list.example", false},
    };
    int uid = 0;
    for (const auto& c : cases) {
        ++uid;
        // A sender of its own makes each case a subscription of its own, so an earlier case cannot
        // lend its way out to a later one.
        const std::string sender = "list" + std::to_string(uid) + "@list.example";
        auto s = summary("<l" + std::to_string(uid) + "@x>", "News", now - day);
        s.from = {"List", sender};
        s.unsubscribe = core::UnsubscribeInfo{std::nullopt, c.mailto, false};
        ASSERT_TRUE(ingest("INBOX", uid, s));
        auto outcome =
            test::run_task(runtime, subscriptions_unsubscribe(state, {sender, "", false}));
        EXPECT_EQ(outcome.has_value(), c.queued) << c.mailto;
        if (!outcome)
            EXPECT_EQ(outcome.error().message, no_way_out_sentence) << c.mailto;
    }
    // One draft and one state row in total, both from the first case. A refused case must not mark
    // its subscription as left either.
    EXPECT_EQ(count("SELECT count(*) FROM draft"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM subscriptionState"), 1);
}

TEST_F(Hygiene, UnsubscribeMailGoesFromTheAddressTheListWritesTo)
{
    // The account's own address first, then another of the user's addresses on it.
    const auto own = store::sending_identities(*db, "acct-1");
    // The last case expects the account's own identity, and front() names it for certain just
    // while it is the single one.
    ASSERT_TRUE(own && own->size() == 1);
    core::Identity alias;
    alias.id = "alias-identity";
    alias.accountId = "acct-1";
    alias.name = "Me";
    alias.address = "alias@example.com";
    ASSERT_TRUE(store::save_identity(*db, alias));
    struct Case {
        std::vector<core::Contact> to;
        std::vector<core::Contact> cc;
        std::string identity;
    };
    // The alias is found in To despite its capitals, and in Cc when To names the list. When
    // neither holds an address of the user's, the account's own identity is used.
    const Case cases[] = {
        {{{"Me", "ALIAS@example.com"}}, {}, "alias-identity"},
        {{{"List", "news@list.example"}}, {{"Me", "alias@example.com"}}, "alias-identity"},
        // Written to the list's own address: the account's default address asks.
        {{{"List", "news@list.example"}}, {}, own->front().id},
    };
    int uid = 0;
    for (const auto& c : cases) {
        ++uid;
        const std::string sender = "list" + std::to_string(uid) + "@list.example";
        auto s = summary("<u" + std::to_string(uid) + "@x>", "News", now - day);
        s.from = {"List", sender};
        s.to = c.to;
        s.cc = c.cc;
        s.unsubscribe = core::UnsubscribeInfo{std::nullopt, "mailto:leave@list.example", false};
        ASSERT_TRUE(ingest("INBOX", uid, s));
        ok(subscriptions_unsubscribe(state, {sender, "", false}));
        // The drafts of earlier cases are still stored, so the newest row is the one this case
        // made.
        const auto used = value<std::string>(
            "SELECT json_extract(payload, '$.identityId') FROM draft ORDER BY rowid DESC LIMIT 1");
        EXPECT_EQ(used, c.identity) << uid;
    }
}

// The user agrees to the way out the list showed them. Mail that came in since, naming another
// address or site, does not turn that agreement into a request to somebody else.
TEST_F(Hygiene, UnsubscribeGoesOnlyTheWayTheUserWasShown)
{
    const std::string sender = "news@list.example";
    auto file_news = [&](int uid, std::string mailto) {
        // A higher uid is newer: uid 1 is nine days old and uid 2 eight. The second message
        // therefore decides what the list offers by then.
        auto s = summary("<n" + std::to_string(uid) + "@x>", "News", now - (10 - uid) * day);
        s.from = {"List", sender};
        s.unsubscribe = core::UnsubscribeInfo{std::nullopt, std::move(mailto), false};
        ASSERT_TRUE(ingest("INBOX", uid, s));
    };
    file_news(1, "mailto:leave@list.example");
    // This is what the user saw and agreed to, read before the second message arrives.
    auto shown = ok(subscriptions_list(state));
    ASSERT_EQ(shown.size(), 1u);
    ASSERT_EQ(shown[0].target, "leave@list.example");
    file_news(2, "mailto:collect@elsewhere.example");

    // Carries the method and target the user was shown. The command compares them with what the
    // mail offers now.
    const auto agreed = [&](std::optional<std::string> method, std::optional<std::string> target) {
        return a::UnsubscribeArgs{sender, "", false, std::move(method), std::move(target)};
    };
    // The old target no longer matches the newest mail. Neither the old address nor the new one
    // gets a request.
    EXPECT_EQ(error_of(subscriptions_unsubscribe(state, agreed("email", "leave@list.example"))),
              unsubscribe_changed_sentence);
    // Here the target is current but the method is not: both have to match.
    EXPECT_EQ(error_of(subscriptions_unsubscribe(state, agreed("page", "collect@elsewhere.example"))),
              unsubscribe_changed_sentence);
    EXPECT_EQ(count("SELECT count(*) FROM draft"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM subscriptionState"), 0);

    // Agreeing to what the list offers now goes through, so the refusals above were about the
    // mismatch and did not close the subscription for good.
    ok(subscriptions_unsubscribe(state, agreed("email", "collect@elsewhere.example")));
    EXPECT_EQ(value<std::string>("SELECT json_extract(payload, '$.to[0].address') FROM draft"),
              "collect@elsewhere.example");
}

TEST_F(Hygiene, ClassifierRulesDecideSentMailWithoutAModel)
{
    struct Case {
        std::string body;
        std::int64_t age;
        // No value means that the message must stay undecided.
        std::optional<std::int64_t> expects;
    };
    // The request in the second case has no question mark and still counts. In the third the one
    // "?" sits inside a link, and in the fourth the offer to answer questions is mere courtesy, so
    // both are 0. The last is plainly a question but 31 days old, and is left alone.
    const Case cases[] = {
        {"Thanks, that works for me.", day, 0},
        {"Could you send me the figures by Friday", day, 1},
        {"Here are the notes from today's meeting, with the numbers we discussed and the plan "
         "for next week: https://example.org/notes?id=4",
         day, 0},
        {"Let me know if you have any questions. Here is the report we finished today for the "
         "whole team to read.",
         day, 0},
        {"Are we still on for lunch?", 31 * day, std::nullopt},
    };
    int uid = 0;
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        ++uid;
        auto s = summary("<s" + std::to_string(uid) + "@x>", "Hello", now - c.age);
        s.from = {"Me", "me@example.com"};
        s.to = {{"Anna", "anna@example.org"}};
        auto filed = ingest("Sent", uid, s);
        ASSERT_TRUE(filed);
        // The body is written directly, with the flag that marks it as loaded, since there is no
        // server to fetch it from.
        sql("UPDATE message SET bodyText = ?, isBodyLoaded = 1 WHERE id = ?", c.body, filed->id);
        ids.push_back(filed->id);
    }
    ReplyClassifierMemory memory;
    memory.last_pass = test::at_ms(now);
    // With nullptr for the model, the rules are the one source of a verdict.
    test::run_task(runtime, run_reply_classifier_pass(runtime, db, state.events, nullptr, memory,
                                                      test::at_ms(now)));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(value<std::optional<std::int64_t>>(
                      "SELECT expectsReply FROM message WHERE id = ?", ids[i]),
                  cases[i].expects)
            << cases[i].body;
    }
    // Four of the five: the old message has no source either, so it was passed over rather than
    // judged and left without an answer.
    EXPECT_EQ(count("SELECT count(*) FROM message WHERE expectsReplySource = 'rules'"), 4);
}

TEST_F(Hygiene, SnoozedConversationsComeBackWhenTheirTimeHasCome)
{
    struct Case {
        std::string tag;
        std::int64_t until;
        bool back;
    };
    // "due" and "later" pin the boundary: a time equal to now has come, one millisecond more has
    // not. The last two are far-off times that must neither fail nor wrap around in the
    // comparison.
    const Case cases[] = {
        {"past", now - 3 * day, true}, // came due while the program was closed
        {"due", now, true},
        {"later", now + 1, false},
        {"last", 253'402'207'200'000, false},
        {"first", -377'705'023'201'000, true},
    };
    std::vector<std::string> threads;
    int uid = 0;
    for (const auto& c : cases) {
        threads.push_back(thread_of(file("INBOX", ++uid, c.tag, now - day)));
        ok(triage_snooze(state, {{threads.back()}, c.until}));
    }
    auto inbox = [&] {
        std::set<std::string> ids;
        // Asks through the command the Inbox view would use, so that it sees what the user sees
        // and not just what the rows say.
        for (const auto& row :
             test::call_command(runtime, state, "threads.list", {{"mailbox", {{"kind", "inbox"}}}}))
            ids.insert(row["id"].get<std::string>());
        return ids;
    };
    // Even the conversations already due stay hidden: they come back when a pass runs, not when
    // the list is read.
    EXPECT_TRUE(inbox().empty());
    // Empties the channel, so that an event found at the end must come from the pass and not from
    // the snoozing.
    while (events->try_recv()) {
    }

    ReplyClassifierMemory memory;
    memory.last_pass = test::at_ms(now);
    // The classifier's pass also wakes snoozed conversations, and it does so without a model.
    test::run_task(runtime, run_reply_classifier_pass(runtime, db, state.events, nullptr, memory,
                                                      test::at_ms(now)));
    const auto shown = inbox();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(shown.contains(threads[i]), cases[i].back) << cases[i].tag;
        // The time stored is that of the pass, not the time that had been set: "past" was due
        // three days ago and still gets now.
        EXPECT_EQ(value<std::optional<std::int64_t>>(
                      "SELECT resurfacedAt FROM threadState WHERE threadID = ?", threads[i]),
                  cases[i].back ? std::optional(now) : std::nullopt)
            << cases[i].tag;
    }
    EXPECT_TRUE(events->try_recv()) << "the woken conversations are announced";
}

// Answers in the order asked and remembers which messages it was asked about.
class ScriptedModel : public ReplyExpectationModel {
public:
    explicit ScriptedModel(std::vector<ReplyModelVerdict> answers) : answers_(std::move(answers)) {}
    asio::awaitable<ReplyModelVerdict> judge(ReplyModelQuestion question) override
    {
        asked.push_back(question.candidate.message.id);
        // The question has been recorded by this point, so its answer is at size minus one. Past
        // the end of the script the rules decide: with one answer, the second question finds a
        // size of 2 and gets leaveToRules.
        co_return asked.size() <= answers_.size() ? answers_[asked.size() - 1]
                                                  : ReplyModelVerdict::leaveToRules;
    }
    // Plain and unguarded, so tests read it after run_task has returned and the pass is over.
    std::vector<std::string> asked;

private:
    std::vector<ReplyModelVerdict> answers_;
};

TEST_F(Hygiene, ClassifierTakesTheModelsVerdictAndKeepsDeferredMailUndecided)
{
    std::vector<std::string> ids; // newest first
    for (int i = 1; i <= 3; ++i) {
        // A minute further back for each message, so `ids` runs from newest to oldest.
        auto s = summary("<q" + std::to_string(i) + "@x>", "Question", now - i * 60'000);
        s.from = {"Me", "me@example.com"};
        s.to = {{"Anna", "anna@example.org"}};
        auto filed = ingest("Sent", i, s);
        ASSERT_TRUE(filed);
        sql("UPDATE message SET bodyText = 'Shall we meet on Friday?', isBodyLoaded = 1 WHERE id "
            "= ?",
            filed->id);
        ids.push_back(filed->id);
    }
    // One verdict of each kind, matched to the messages by the order in which they are asked
    // about.
    ScriptedModel model(
        {ReplyModelVerdict::noReply, ReplyModelVerdict::deferred, ReplyModelVerdict::leaveToRules});
    ReplyClassifierMemory memory;
    memory.last_pass = test::at_ms(now);
    test::run_task(runtime, run_reply_classifier_pass(runtime, db, state.events, &model, memory,
                                                      test::at_ms(now)));
    // Pins the order, newest first, which the scripted answers and the three checks below rely on.
    EXPECT_EQ(model.asked, ids);
    auto decided = [&](const std::string& id) {
        return value<std::optional<std::string>>(
            "SELECT expectsReply || ':' || expectsReplySource FROM message WHERE id = ?", id);
    };
    EXPECT_EQ(decided(ids[0]), "0:model");
    // A deferred verdict must not fall back to the rules, which would have said 1 to the same
    // text, as the next line shows.
    EXPECT_EQ(decided(ids[1]), std::nullopt);
    EXPECT_EQ(decided(ids[2]), "1:rules");
}

// While the model waits (a paused cloud), the mail it holds back keeps the rules from reaching
// the older mail behind it; mail the model would not judge is still decided by the rules.
TEST_F(Hygiene, ClassifierLeavesABacklogUndecidedWhileTheModelWaits)
{
    std::vector<std::string> ids; // newest first
    // 25 messages are more than the 20 the model is asked about in one pass, so five are left
    // behind that limit.
    for (int i = 1; i <= 25; ++i) {
        auto s = summary("<b" + std::to_string(i) + "@x>", "Question", now - i * 60'000);
        s.from = {"Me", "me@example.com"};
        s.to = {{"Anna", "anna@example.org"}};
        auto filed = ingest("Sent", i, s);
        ASSERT_TRUE(filed);
        sql("UPDATE message SET bodyText = 'Shall we meet on Friday?', isBodyLoaded = 1 WHERE id "
            "= ?",
            filed->id);
        ids.push_back(filed->id);
    }
    std::vector<ReplyModelVerdict> answers(19, ReplyModelVerdict::deferred);
    // The twentieth and last answer of the script, so it goes to ids[19].
    answers.push_back(ReplyModelVerdict::leaveToRules);
    ScriptedModel model(answers);
    ReplyClassifierMemory memory;
    memory.last_pass = test::at_ms(now);
    test::run_task(runtime, run_reply_classifier_pass(runtime, db, state.events, &model, memory,
                                                      test::at_ms(now)));
    // The five older messages are neither asked about nor given to the rules. Had the model been
    // asked about a 21st, the used-up script would have answered leaveToRules and the count below
    // would be higher.
    EXPECT_EQ(model.asked.size(), 20u);
    EXPECT_EQ(count("SELECT count(*) FROM message WHERE expectsReply IS NOT NULL"), 1);
    EXPECT_EQ(value<std::optional<std::string>>("SELECT expectsReplySource FROM message WHERE id = ?",
                                                ids[19]),
              "rules");

    // An engine that cannot serve for now is asked once; the mail it would have been asked
    // about waits with the rest, and a short thank-you the rules settle alone is still settled.
    sql("UPDATE message SET expectsReply = NULL, expectsReplySource = NULL");
    sql("UPDATE message SET bodyText = 'Thanks!' WHERE id = ?", ids[5]);
    // Where `deferred` holds back one message, this verdict ends the asking for the rest of the
    // pass.
    ScriptedModel failing({ReplyModelVerdict::deferredForPass});
    test::run_task(runtime, run_reply_classifier_pass(runtime, db, state.events, &failing, memory,
                                                      test::at_ms(now)));
    // ids[5] is decided without appearing here, so the quick rules are tried even after the model
    // has given up.
    EXPECT_EQ(failing.asked, std::vector<std::string>{ids[0]});
    EXPECT_EQ(count("SELECT count(*) FROM message WHERE expectsReply IS NOT NULL"), 1);
    // Verdict and source are joined without a colon, so "0rules" reads as 0, decided by the rules.
    EXPECT_EQ(value<std::optional<std::string>>("SELECT expectsReply || expectsReplySource FROM "
                                                "message WHERE id = ?",
                                                ids[5]),
              "0rules");
}

TEST_F(Hygiene, SubscriptionsGroupByListAndArchiveTheirInboxMail)
{
    struct Mail {
        std::string from;
        std::optional<std::string> list;
        std::string folder;
    };
    // The first two share a List-ID but have different senders, and one of them lies in the Trash.
    // The third has no List-ID and is known by its address alone.
    const Mail mails[] = {
        {"a@news.example", "<weekly.news.example>", "INBOX"},
        {"b@news.example", "<weekly.news.example>", "Trash"},
        {"Promo@Shop.example", std::nullopt, "INBOX"},
    };
    int uid = 0;
    std::string first;
    for (const auto& m : mails) {
        ++uid;
        auto s = summary("<u" + std::to_string(uid) + "@x>", "Offer " + std::to_string(uid),
                         now - uid * day);
        s.from = {"Sender", m.from};
        s.listID = m.list;
        s.unsubscribe = core::UnsubscribeInfo{"https://unsubscribe.example/x", std::nullopt, false};
        auto filed = ingest(m.folder, uid, s);
        ASSERT_TRUE(filed);
        if (first.empty())
            first = filed->threadID;
    }
    auto list = ok(subscriptions_list(state));
    ASSERT_EQ(list.size(), 2u);
    // With a List-ID, the key is that id plus the sender's domain, which is how a@ and b@ fall
    // into one group. Without one it is the address in lower case.
    EXPECT_EQ(list[0].key, "<weekly.news.example> news.example");
    // The message in the Trash counts here, while archiving below takes just the one in the Inbox.
    // The two numbers are meant to differ.
    EXPECT_EQ(list[0].messageCount, 2u);
    // There is an https address, but one-click is not offered, so the user has to open the page.
    EXPECT_EQ(list[0].method, views::SubscriptionMethod::page);
    EXPECT_EQ(list[0].accountAddress, "me@example.com");
    EXPECT_EQ(list[1].key, "promo@shop.example");

    auto of_thread = ok(subscriptions_for_thread(state, {first}));
    ASSERT_TRUE(of_thread);
    EXPECT_EQ(of_thread->key, "<weekly.news.example> news.example");
    auto archived = ok(subscriptions_archive_all(state, {"<weekly.news.example> news.example"}));
    ASSERT_TRUE(archived);
    EXPECT_EQ(archived->count, 1u);
    // With nothing left in the Inbox the answer is empty instead of a token with a count of 0, so
    // there is nothing to undo.
    EXPECT_FALSE(ok(subscriptions_archive_all(state, {"<weekly.news.example> news.example"})));
}

// The list chooses where its unsubscribe request goes, and may name any address or site: the
// view names it, so that the user sees it before agreeing.
TEST_F(Hygiene, SubscriptionsNameWhereTheRequestGoes)
{
    struct Case {
        std::optional<std::string> https, mailto;
        bool oneClick;
        views::SubscriptionMethod method;
        std::optional<std::string> target;
    };
    // The target is a host in lower case with its port, or a mail address with "%40" decoded and
    // the subject cut off. Mail is chosen over a page that needs opening, and a non-ASCII host is
    // shown in its "xn--" form. A mailto field holding a web address gives no way out. The third
    // literal is split because "c" is a hex digit and would otherwise be read as part of the
    // escape.
    const Case cases[] = {
        {"https://Lists.Example:8443/u?id=1", std::nullopt, true,
         views::SubscriptionMethod::oneClick, "lists.example:8443"},
        {"https://lists.example/u", "mailto:leave%40other.example?subject=stop", false,
         views::SubscriptionMethod::email, "leave@other.example"},
        {"https://b\xc3\xbc"
         "cher.example/page",
         std::nullopt, false, views::SubscriptionMethod::page, "xn--bcher-kva.example"},
        {std::nullopt, "http://not.mail.example", false, views::SubscriptionMethod::none,
         std::nullopt},
    };
    int uid = 0;
    for (const auto& c : cases) {
        ++uid;
        auto s = summary("<t" + std::to_string(uid) + "@x>", "News", now - uid * day);
        s.from = {"Sender", "sender" + std::to_string(uid) + "@news.example"};
        s.unsubscribe = core::UnsubscribeInfo{c.https, c.mailto, c.oneClick};
        ASSERT_TRUE(ingest("INBOX", uid, s));
    }
    auto list = ok(subscriptions_list(state));
    ASSERT_EQ(list.size(), std::size(cases));
    for (const auto& view : list) {
        const auto& c = cases[std::stoi(view.address.substr(6)) - 1];
        EXPECT_EQ(view.method, c.method) << view.address;
        EXPECT_EQ(view.target, c.target) << view.address;
    }
}

// A mailbox holds thousands of lists and a few accounts: the list reads each account once,
// not once per subscription.
TEST_F(Hygiene, SubscriptionsReadEachAccountOnce)
{
    add_account("acct-2", "other@example.com");
    // Configured again because the second account was added after SetUp had done it.
    configure_accounts();
    constexpr int lists = 40;
    for (int i = 0; i < lists; ++i) {
        auto s = summary("<many" + std::to_string(i) + "@x>", "News", now - i * day);
        s.from = {"Sender", "list" + std::to_string(i) + "@news.example"};
        s.unsubscribe = core::UnsubscribeInfo{"https://unsubscribe.example/x", std::nullopt, true};
        // Subscriptions alternate between the accounts, 20 each, so remembering just the last
        // account read would still cost 40 reads.
        if (i % 2 == 0)
            ASSERT_TRUE(ingest("INBOX", i + 1, s));
        else
            ASSERT_TRUE(ingest("INBOX", i + 1, s, "acct-2"));
    }
    // Created after the mail is stored, so the log holds what the listing runs and not the
    // inserts.
    test::StatementLog statements(*db);
    auto list = ok(subscriptions_list(state));
    ASSERT_EQ(list.size(), static_cast<std::size_t>(lists));
    for (const auto& view : list)
        EXPECT_EQ(view.accountAddress,
                  view.accountId == "acct-2" ? "other@example.com" : "me@example.com")
            << view.key;
    // At most one statement per account. A lookup for each of the 40 subscriptions would come to
    // 40.
    EXPECT_LE(statements.count("FROM account"), 2);
}

TEST_F(Hygiene, AnEmptyDatabaseListsTheBuiltInCategories)
{
    auto list = ok(categories_list(state));
    // The built-in categories are not rows of userCategory, so they are there before anything has
    // been saved.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, "primary");
    EXPECT_EQ(list[2].shortName, "Promos");
    for (const auto& c : list) {
        EXPECT_TRUE(c.isBuiltIn);
        EXPECT_EQ(c.unread, 0u);
        EXPECT_TRUE(std::holds_alternative<views::sorting::None>(c.sorting));
    }
}

} // namespace

namespace {

// Counts the readings of the time; the classifier reads it once at start and once a pass.
class CountingClock final : public platform::Clock {
public:
    std::int64_t now_ms() const override
    {
        // The interface makes this method const, hence the mutable counter. It is atomic because
        // the test reads it while the task is running.
        ++readings;
        return now;
    }
    std::chrono::steady_clock::time_point steady_now() const override
    {
        // Not counted, so waits measured on the steady clock do not look like passes.
        return std::chrono::steady_clock::now();
    }
    mutable std::atomic<int> readings{0};
};

} // namespace

TEST_F(Hygiene, ClassifierRunsOnePassForABurstOfChanges)
{
    // Copies the account three times under the numbers 2, 3 and 4, which gives the four accounts
    // the announcements below go out for.
    sql("INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) SELECT "
        "'acct-' || n, name, 'me' || n || '@example.com', colorIndex, configuration, createdAt "
        "FROM account, (SELECT 2 AS n UNION ALL SELECT 3 UNION ALL SELECT 4) WHERE id = "
        "'acct-1'");
    auto s = summary("<ask@x>", "Lunch", now - day);
    s.from = {"Me", "me@example.com"};
    s.to = {{"Anna", "anna@example.org"}};
    auto filed = ingest("Sent", 1, s);
    ASSERT_TRUE(filed);
    sql("UPDATE message SET bodyText = 'Lunch on Friday?', isBodyLoaded = 1 WHERE id = ?",
        filed->id);

    auto clock = std::make_shared<CountingClock>();
    ReplyClassifierSettings settings;
    // An hour is far longer than the test, so no pass comes from idling and each one after the
    // first has to be set off by an event.
    settings.idle_wait = std::chrono::hours(1);
    // The short wait after a trigger lets the events of a burst gather, so that one pass answers
    // them together.
    settings.trigger_wait = std::chrono::milliseconds(20);
    settings.clock = clock;
    auto task = start_reply_expectation_task(runtime, db, state.events, settings);
    // The first pass decides the message and announces it for each of the four accounts; the
    // task hears those four events and looks once more.
    auto settled = [&](int expected) {
        // Waits up to ten seconds for the expected number of readings, then half a second more:
        // the first wait allows for a slow machine, the second gives a surplus pass time to show
        // up.
        for (int i = 0; i < 1000 && clock->readings.load() < expected; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return clock->readings.load();
    };
    // One reading at the start and one for each of two passes. Were each announcement to set off a
    // pass of its own, there would be more.
    EXPECT_EQ(settled(3), 3);
    EXPECT_EQ(count("SELECT count(*) FROM message WHERE expectsReply = 1"), 1);

    // Four events in quick succession must add a single reading, from 3 to 4.
    for (int i = 0; i < 4; ++i)
        sync::broadcast_app_event(state.events, sync::app_event::NewMail{});
    EXPECT_EQ(settled(4), 4);
    // The task would otherwise go on waiting for its next event or for the hour to pass while the
    // fixture is taken down.
    task.abort();
}
