/*
 * Tests the detection and invite-reply queries against a real SQLite database. Each test writes
 * its rows through the fixture's helpers, runs one query inside a read transaction, and compares
 * row ids, titles or stored text with literal expectations. Result order counts as part of the
 * contract in most checks. Three queries take key lists of 501 or 600 entries, with the
 * interesting keys placed far apart, so that results must be joined across statements. Two tests
 * look at SQLite's plan instead of at results, to keep lookups from turning into full table scans.
 */
#include "intel_fixture.hpp"
#include "store/detection_queries.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <limits>

namespace wh::store {
namespace {

using core::FolderRole;
using test::at_ms;

// One day in the milliseconds that at_ms takes: 24 * 60 * 60 * 1000. Message dates are written as
// multiples of it, so 20 * day is newer than 19 * day.
constexpr std::int64_t day = 86'400'000;

// Shares one folder set-up and the wrappers that turn a query's result into plain ids. A failing
// query is reported here, so the tests can compare the returned lists directly.
class DetectionQueries : public test::IntelDatabase {
protected:
    // Adds a folder with role 'other' next to those of the base fixture. Messages put in "Work"
    // must then come back as FolderRole::other, which two tests rely on.
    void SetUp() override
    {
        // The base set-up must come first, because the insert below already uses the database and
        // the account 'acct-1'.
        IntelDatabase::SetUp();
        sql("INSERT INTO folder (id, accountID, name, role) VALUES ('acct-1/Work', 'acct-1', "
            "'Work', 'other')");
    }
    // Records that a message was examined by the given detector version. The source id is the
    // message id in angle brackets, or the bare row id when the message has no message id. Calling
    // it again for the same key replaces the earlier row rather than failing.
    void detected(const std::string& source_id, std::int64_t version, bool needs_model = false,
                  const std::string& account = "acct-1")
    {
        sql("INSERT OR REPLACE INTO detection (accountID, messageID, version, needsModel, "
            "detectedAt) VALUES (?, ?, ?, ?, 0)",
            account, source_id, version, needs_model);
    }
    // How SQLite means to run `statement`, one step per line.
    std::string query_plan(const std::string& statement)
    {
        // EXPLAIN QUERY PLAN only describes the statement and doesn't run it. That is why an
        // UPDATE can be passed inside a read transaction, and why its parameters can stay unbound.
        auto text = db->read_transaction([&](platform::Connection& c) -> StoreResult<std::string> {
            auto st = c.prepare("EXPLAIN QUERY PLAN " + statement);
            if (!st)
                return std::unexpected(StoreError(st.error()));
            std::string lines;
            while (st->step().value_or(false))
                lines += st->get<std::string>(3).value_or("?") + "\n";
            return lines;
        });
        EXPECT_TRUE(text) << text.error().sentence();
        // The fallback contains the word SCAN, so a caller asserting that no SCAN occurs doesn't
        // pass on a plan that was never obtained.
        return text.value_or("SCAN (no plan)");
    }
    // Runs a query that yields candidates and keeps only their row ids, in the order returned. On
    // an error it records a test failure and gives an empty list, so the test carries on.
    template <class Query> std::vector<std::string> ids_of(Query&& query)
    {
        auto r = db->read_transaction(query);
        EXPECT_TRUE(r) << (r ? "" : r.error().sentence());
        std::vector<std::string> ids;
        if (r) {
            for (const auto& candidate : *r)
                ids.push_back(candidate.message.id);
        }
        return ids;
    }
    // Asks for candidates dated from day 10 on that lack a detection of this version. row_limit
    // bounds the rows read and at_most the candidates returned, with exclusions applied between
    // the two.
    std::vector<std::string> needing(std::int64_t version, std::int64_t row_limit = 50,
                                     const std::set<std::string>& excluded = {},
                                     std::size_t at_most = 50)
    {
        return ids_of([&](platform::Connection& c) {
            return messages_needing_detection(c, at_ms(10 * day), version, row_limit, excluded,
                                              at_most);
        });
    }
};

TEST_F(DetectionQueries, CandidatesAreRecentExaminableMessagesNotYetDetected)
{
    // The dates fall by one day per message, so the expected lists below, newest first, match the
    // order of declaration.
    const auto inbox = add_message("INBOX", 1, "t1", 20 * day);
    const auto work = add_message("Work", 2, "t2", 19 * day);
    const auto archived = add_message("Archive", 3, "t3", 18 * day);
    const auto old_version = add_message("INBOX", 4, "t4", 17 * day);
    const auto current = add_message("INBOX", 5, "t5", 16 * day);
    const auto no_message_id = add_message("INBOX", 6, "t6", 15 * day);
    // Without a message id, the row id is the only thing a detection can be matched by.
    sql("UPDATE message SET messageID = NULL WHERE id = ?", no_message_id);
    // Never candidates.
    for (const char* folder : {"Trash", "Junk", "Sent", "Drafts"})
        add_message(folder, 10, "tx", 20 * day);
    const auto pending = add_message("INBOX", 11, "ty", 20 * day);
    sql("UPDATE message SET pendingAction = 'archive' WHERE id = ?", pending);
    const auto unloaded = add_message("INBOX", 12, "tz", 20 * day);
    sql("UPDATE message SET isBodyLoaded = 0 WHERE id = ?", unloaded);
    // Day 9 lies before the day 10 that needing() passes as its lower bound.
    add_message("INBOX", 13, "tw", 9 * day); // before `since`

    detected("<" + old_version + ">", 1);
    detected("<" + current + ">", 2);
    detected(no_message_id, 2); // found by its row id
    // The same message id under another account must not count, so the inbox message stays a
    // candidate.
    detected("<" + inbox + ">", 2, false, "acct-other");

    // Version 2 leaves out the two messages detected at 2, but keeps the one detected only at 1.
    // Asking for version 3 makes all the recorded detections outdated, so all six return.
    EXPECT_EQ(needing(2), (std::vector{inbox, work, archived, old_version}));
    EXPECT_EQ(needing(3),
              (std::vector{inbox, work, archived, old_version, current, no_message_id}));

    auto candidates = db->read_transaction([&](platform::Connection& c) {
        return messages_needing_detection(c, at_ms(10 * day), 2, 50, {}, 2);
    });
    ASSERT_TRUE(candidates);
    ASSERT_EQ(candidates->size(), 2u);
    // With a limit of two, the newest two come back: the inbox message and the one in Work, each
    // with the role of its own folder.
    EXPECT_EQ((*candidates)[0].folderRole, FolderRole::inbox);
    EXPECT_EQ((*candidates)[1].folderRole, FolderRole::other);
    EXPECT_EQ((*candidates)[0].message.bodyText, "");
}

TEST_F(DetectionQueries, LimitsCopiesAndExclusions)
{
    // Ten messages of one thread, dated from day 30 down to day 21, so ten[0] is the newest.
    // Sharing a thread doesn't merge them.
    std::vector<std::string> ten;
    for (int i = 0; i < 10; ++i)
        ten.push_back(add_message("INBOX", 100 + i, "t", (30 - i) * day));
    // The archive copy of the newest message is older and is left out as the same message.
    const auto copy = add_message("Archive", 200, "t", 11 * day);
    // Giving the copy the message id of ten[0] makes both rows one message. Its date, day 11, is
    // still inside the window, so only the duplicate rule can leave it out.
    sql("UPDATE message SET messageID = ? WHERE id = ?", "<" + ten[0] + ">", copy);

    EXPECT_EQ(needing(2, 50, {}, 3), (std::vector{ten[0], ten[1], ten[2]}));
    // Eleven rows match, yet ten candidates return, because the two copies count once.
    EXPECT_EQ(needing(2, 50).size(), 10u);
    // Exclusions apply after the row limit: the two newest are read and both dropped.
    EXPECT_TRUE(needing(2, 2, {ten[0], ten[1]}).empty());
    // The four newest rows are read and one is dropped, leaving three. The row limit is not topped
    // up with ten[4].
    EXPECT_EQ(needing(2, 4, {ten[1]}), (std::vector{ten[0], ten[2], ten[3]}));

    // The newer copy wins whichever folder it stands in.
    sql("UPDATE message SET date = ? WHERE id = ?", 40 * day, copy);
    // At day 40 the copy is the newest row, so it now stands for the message in place of ten[0],
    // although it lies in Archive.
    EXPECT_EQ(needing(2, 50, {}, 1), (std::vector{copy}));
}

// A message waits for the model only if its detection row says so. A finished detection, a message
// in Trash and one from day 5, before the day 10 bound, are all left out.
TEST_F(DetectionQueries, ModelCandidatesFollowTheirDetectionRows)
{
    const auto asks = add_message("INBOX", 1, "t1", 20 * day);
    const auto done = add_message("INBOX", 2, "t2", 19 * day);
    const auto binned = add_message("Trash", 3, "t3", 18 * day);
    const auto by_row_id = add_message("Archive", 4, "t4", 17 * day);
    const auto old = add_message("INBOX", 5, "t5", 5 * day);
    // Pairs with the detection stored under the bare row id below, so this message is found by
    // that route.
    sql("UPDATE message SET messageID = NULL WHERE id = ?", by_row_id);
    detected("<" + asks + ">", 2, true);
    detected("<" + done + ">", 2, false);
    detected("<" + binned + ">", 2, true);
    detected(by_row_id, 2, true);
    detected("<" + old + ">", 2, true);

    auto model = [&](std::int64_t limit, const std::set<std::string>& excluded, std::size_t n) {
        return ids_of([&](platform::Connection& c) {
            return messages_needing_model_detection(c, at_ms(10 * day), limit, excluded, n);
        });
    };
    EXPECT_EQ(model(50, {}, 4), (std::vector{asks, by_row_id}));
    // The one row read is the excluded one, so nothing is left, although by_row_id also qualifies.
    // The next check has room for both rows and returns it.
    EXPECT_EQ(model(1, {asks}, 4), std::vector<std::string>{});
    EXPECT_EQ(model(50, {asks}, 4), (std::vector{by_row_id}));
}

TEST_F(DetectionQueries, RowsWithFolderRolesKeepTheGivenOrder)
{
    // The dates 1000, 2000 and 3000 differ from the order asked for below (second, odd, first), so
    // sorting by date in either direction would fail the test.
    const auto first = add_message("INBOX", 1, "t1", 1000);
    const auto second = add_message("Work", 2, "t2", 2000);
    sql("INSERT INTO folder (id, accountID, name, role) VALUES ('acct-1/Odd', 'acct-1', 'Odd', "
        "'weird')");
    const auto odd = add_message("Odd", 3, "t3", 3000);

    // Enough unknown ids to need a second statement; an unknown role still gives the row.
    std::vector<std::string> ids(600, "acct-1/INBOX#999");
    ids[0] = second;
    ids[300] = odd;
    ids[599] = first;
    // The limit of 10 exceeds the three messages that exist. The 597 unknown ids are skipped
    // without an error or an empty row.
    auto rows = db->read_transaction(
        [&](platform::Connection& c) { return messages_with_folder_roles(c, ids, 10); });
    ASSERT_TRUE(rows) << rows.error().sentence();
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0].message.id, second);
    EXPECT_EQ((*rows)[0].folderRole, FolderRole::other);
    EXPECT_EQ((*rows)[1].message.id, odd);
    // The role 'weird' maps to no FolderRole, so the role is empty while the message itself is
    // kept.
    EXPECT_EQ((*rows)[1].folderRole, std::nullopt);
    EXPECT_EQ((*rows)[2].message.id, first);
    EXPECT_EQ((*rows)[2].folderRole, FolderRole::inbox);

    // A limit of zero is a valid request that succeeds with no rows.
    auto none = db->read_transaction(
        [&](platform::Connection& c) { return messages_with_folder_roles(c, ids, 0); });
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(DetectionQueries, DetectedItemsOfMessages)
{
    // Stores one item, with its id doubling as the title so results can be compared by name. When
    // readable is false the payload is a lone opening brace, which cannot be parsed as JSON.
    auto item = [&](const std::string& id, std::optional<std::int64_t> start, bool cancelled,
                    std::optional<std::int64_t> dismissed, bool readable = true) {
        core::DetectedItem detected;
        detected.id = id;
        detected.kind = core::DetectedKind::task;
        detected.title = id;
        if (start)
            detected.start = at_ms(*start);
        detected.isCancelled = cancelled;
        sql("INSERT INTO detectedItem (id, kind, startsAt, accountID, messageID, threadID, "
            "sourceDate, origin, cancelled, payload, updatedAt, dismissedAt) VALUES (?, 'task', "
            "?, 'acct-1', '<m1>', 't', 0, 'rules', ?, ?, 0, ?)",
            id, start, cancelled,
            readable ? core::serialize_detected_item(detected) : std::string("{"), dismissed);
    };
    // Ties an item to a message. The lookup follows these links rather than the item's own
    // messageID column, which is why "late" can also appear under m2.
    auto link = [&](const std::string& id, const std::string& message,
                    const std::string& account = "acct-1") {
        sql("INSERT INTO detectedItemSource (itemID, accountID, messageID) VALUES (?, ?, ?)", id,
            account, message);
    };
    item("late", 5000, false, std::nullopt);
    item("undated", std::nullopt, false, std::nullopt);
    item("cancelled", 1000, true, std::nullopt);
    item("dismissed", 1000, false, 7);
    item("unreadable", 1000, false, std::nullopt, false);
    for (const char* id : {"late", "undated", "cancelled", "dismissed", "unreadable"})
        link(id, "<m1>");
    link("late", "<m2>");
    // A link from an account that isn't asked for must not add an entry.
    link("late", "<m1>", "acct-2");

    // "<m1>" asked twice, in two statements.
    std::vector<std::string> keys(501, "<none>");
    keys[0] = "<m1>";
    keys[1] = "<m2>";
    keys[500] = "<m1>";
    // The repeated key at index 500 must not list the items of m1 twice.
    auto found = db->read_transaction(
        [&](platform::Connection& c) { return detected_items_for_messages(c, keys, {"acct-1"}); });
    ASSERT_TRUE(found) << found.error().sentence();
    std::map<MessageSourceKey, std::vector<std::string>> titles;
    for (const auto& [key, items] : *found) {
        for (const auto& i : items)
            titles[key].push_back(i.title);
    }
    // The undated item comes before the dated one. The cancelled, dismissed and unreadable items
    // are dropped, and the broken payload doesn't fail the whole call.
    EXPECT_EQ(titles, (std::map<MessageSourceKey, std::vector<std::string>>{
                          {{"acct-1", "<m1>"}, {"undated", "late"}},
                          {{"acct-1", "<m2>"}, {"late"}},
                      }));

    // An empty account list means no account, not every account.
    auto no_accounts = db->read_transaction(
        [&](platform::Connection& c) { return detected_items_for_messages(c, keys, {}); });
    ASSERT_TRUE(no_accounts);
    EXPECT_TRUE(no_accounts->empty());
}

// Opening a conversation asks for the items of its few messages: the lookup must go straight
// to them, not read every detected item of every mail and test it against the list.
TEST_F(DetectionQueries, DetectedItemsOfMessagesAreLookedUpNotScanned)
{
    // Adds items numbered from `from` up to but not including `to`, each linked to its own
    // message. The ranges 0 to 3 and 3 to 200 therefore never reuse an id.
    auto add = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            const std::string id = "item-" + std::to_string(i);
            const std::string message = "<m" + std::to_string(i) + ">";
            sql("INSERT INTO detectedItem (id, kind, startsAt, accountID, messageID, threadID, "
                "sourceDate, origin, payload, updatedAt) "
                "VALUES (?, 'task', ?, 'acct-1', ?, 't', 0, 'rules', '{}', 0)",
                id, std::int64_t(i), message);
            sql("INSERT INTO detectedItemSource (itemID, accountID, messageID) "
                "VALUES (?, 'acct-1', ?)",
                id, message);
        }
    };
    // The plan is made anew on each call, so it reflects the statistics present at that moment.
    // The 2 asks for the statement text for two keys.
    auto plan = [&] { return query_plan(detected_items_statement(2)); };
    // No planner statistics yet, then statistics gathered while few items were stored (they
    // are gathered once the mail reaches a count, and again only when it has grown a lot).
    add(0, 3);
    EXPECT_EQ(plan().find("SCAN"), std::string::npos) << plan();
    sql("ANALYZE");
    // These 197 items come after ANALYZE, so the planner still believes the tables hold three
    // rows, a size at which a scan can look cheap.
    add(3, 200);
    EXPECT_EQ(plan().find("SCAN"), std::string::npos) << plan();
}

TEST_F(DetectionQueries, CalendarAdditionsByKey)
{
    std::vector<std::string> keys;
    // Yields k0 to k500. The matches k3 and k500 sit near the two ends, and "other" is stored but
    // not asked for, so it must be missing from the result.
    for (int i = 0; i < 501; ++i)
        keys.push_back("k" + std::to_string(i));
    for (const auto& [key, at] : {std::pair{"k3", 1000}, {"k500", 2000}, {"other", 3000}})
        sql("INSERT INTO addedToCalendar (\"key\", destination, title, startsAt, addedAt) VALUES "
            "(?, 'calendar', 'T', 0, ?)",
            std::string(key), at);
    auto added = db->read_transaction(
        [&](platform::Connection& c) { return calendar_additions_for_keys(c, keys); });
    ASSERT_TRUE(added) << added.error().sentence();
    EXPECT_EQ(*added,
              (std::map<std::string, core::Timestamp>{{"k3", at_ms(1000)}, {"k500", at_ms(2000)}}));

    // One stored time that cannot be turned into a date fails the whole call, even though k500 is
    // still readable. The error sentence must mention the date.
    sql("UPDATE addedToCalendar SET addedAt = ? WHERE \"key\" = 'k3'",
        std::numeric_limits<std::int64_t>::max());
    added = db->read_transaction(
        [&](platform::Connection& c) { return calendar_additions_for_keys(c, keys); });
    ASSERT_FALSE(added);
    EXPECT_NE(added.error().sentence().find("date"), std::string::npos) << added.error().sentence();
}

// The messages answered by one reply draft are found whenever the outbox changes or a send
// ends; they are a handful among all mail and must not be looked for row by row.
TEST_F(DetectionQueries, MessagesOfAnInviteReplyDraftAreLookedUpNotScanned)
{
    for (const char* statement :
         {"SELECT DISTINCT accountID FROM message WHERE inviteReplyDraftID = ?",
          "UPDATE message SET inviteReplyStatus = 'sent' WHERE inviteReplyDraftID = ?",
          "SELECT DISTINCT accountID FROM message WHERE inviteReplyStatus = 'failed'\n"
          "AND inviteReplyDraftID IN (SELECT id FROM draft WHERE state IN ('queued', "
          "'sending'))"}) {
        SCOPED_TRACE(statement);
        const auto plan = query_plan(statement);
        // Only a scan of message is refused. The third statement may read the draft table in
        // whatever way the planner picks.
        EXPECT_EQ(plan.find("SCAN message"), std::string::npos) << plan;
    }
}

TEST_F(DetectionQueries, InviteResponsesAndTheirReplyDrafts)
{
    add_account("acct-2", "me@example.net");
    const auto a = add_message("INBOX", 1, "t1", 1000);
    const auto b = add_message("INBOX", 2, "t2", 1000);
    const auto c = add_message("INBOX", 1, "t3", 1000, "anna@example.org", "acct-2");

    // Three messages in two accounts share one draft, so the account query below has to name
    // acct-1 once, although two of its messages match.
    ASSERT_TRUE(set_invite_response(*db, a, core::InviteAnswer::accepted,
                                    InviteReplyStatus::sending, "draft-1"));
    ASSERT_TRUE(set_invite_response(*db, b, core::InviteAnswer::tentative,
                                    InviteReplyStatus::sending, "draft-1"));
    ASSERT_TRUE(set_invite_response(*db, c, core::InviteAnswer::declined,
                                    InviteReplyStatus::sending, "draft-1"));
    // A message id that matches no row is not an error: the call succeeds and changes nothing.
    ASSERT_TRUE(set_invite_response(*db, "acct-1/INBOX#404", core::InviteAnswer::accepted,
                                    InviteReplyStatus::sent, std::nullopt));
    auto accounts = db->read_transaction(
        [](platform::Connection& conn) { return accounts_of_invite_reply_draft(conn, "draft-1"); });
    ASSERT_TRUE(accounts);
    // Sorted so that the comparison doesn't depend on the order in which the query returns the
    // accounts.
    std::ranges::sort(*accounts);
    EXPECT_EQ(*accounts, (std::vector<std::string>{"acct-1", "acct-2"}));

    // Passing no draft id clears the stored one, so the message no longer belongs to the draft.
    ASSERT_TRUE(set_invite_response(*db, a, core::InviteAnswer::declined,
                                    InviteReplyStatus::notRequested, std::nullopt));
    // In SQL, joining text with NULL gives NULL, so coalesce is needed to see the cleared draft id
    // in the combined string.
    EXPECT_EQ(value<std::string>("SELECT inviteResponse || '/' || inviteReplyStatus || '/' || "
                                 "coalesce(inviteReplyDraftID, 'NULL') FROM message WHERE id = ?",
                                 a),
              "DECLINED/notRequested/NULL");
    // Changing the first message must leave the other two alone, though they shared its draft. The
    // inner ORDER BY puts the acct-1 row before the acct-2 row.
    EXPECT_EQ(value<std::string>("SELECT group_concat(inviteResponse) FROM (SELECT "
                                 "inviteResponse FROM message WHERE id IN (?, ?) ORDER BY id)",
                                 b, c),
              "TENTATIVE,DECLINED");
    // The column must hold exactly the text that invite_reply_status_text gives, and a later
    // status replaces the earlier one.
    for (auto status : {InviteReplyStatus::sent, InviteReplyStatus::failed}) {
        ASSERT_TRUE(set_invite_response(*db, b, core::InviteAnswer::accepted, status, "d"));
        EXPECT_EQ(value<std::string>("SELECT inviteReplyStatus FROM message WHERE id = ?", b),
                  invite_reply_status_text(status));
    }
}

} // namespace
} // namespace wh::store
