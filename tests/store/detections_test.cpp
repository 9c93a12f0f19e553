/*
 * Runs the detection store against a database and checks both what its functions return and what
 * they leave in the tables. Tests build items with the helpers below, store them per message
 * through save, then change rows with raw SQL where they need a state such as a dismissal or a
 * damaged payload. The order of saves matters throughout, since each case depends on what earlier
 * messages left behind: links, dismissals, revisions or an invitation holding a time. The last
 * tests cover neighbouring functions for calendar additions, phishing verdicts and the server that
 * checks incoming senders.
 */
#include "intel_fixture.hpp"
#include "store/detections.hpp"

#include <gtest/gtest.h>

namespace wh::store {
namespace {

using core::DetectedItem;
using core::DetectedKind;
using core::DetectionOrigin;
using test::at_ms;

// Times are in milliseconds, so 3'600'000 added to this is an hour later and 1 added is already a
// different start.
constexpr std::int64_t ten = 1'741'600'800'000; // 2025-03-10T10:00:00Z

// Every item gets the same source message, conversation, sender and sending time of 1000 unless
// the test changes them. The message in the source is independent of the message name given to
// save, and so is the account: an item for another account needs it in both calls.
DetectedItem meeting(std::string id, DetectionOrigin origin, std::int64_t start_ms,
                     std::string account = "acct-1")
{
    DetectedItem item;
    item.id = std::move(id);
    item.kind = DetectedKind::meeting;
    item.title = "Sync";
    item.start = at_ms(start_ms);
    item.source = {std::move(account), "<m>", "t1", at_ms(1000), "Ann", origin};
    return item;
}

// A task found by the rules, keyed by its title words, day and conversation.
DetectedItem task_item(std::string words, std::string day, std::string thread)
{
    // The id is put together before thread is moved from two lines down; swapping the two would
    // leave its last part unspecified. With "send the deck", a day and "t1" it reads task|send the
    // deck|day|t1, the exact form the SQL in the tests looks for.
    auto item = meeting("task|" + words + "|" + day + "|" + thread, DetectionOrigin::rules, ten);
    item.kind = DetectedKind::task;
    item.source.threadId = std::move(thread);
    return item;
}

// Gives the tests a short way to store one message's items and to look at the tables afterwards.
class Detections : public test::IntelDatabase {
protected:
    // Stores the complete result for one message: items it yielded before and that are absent now
    // lose their link to it. A failed assertion here leaves only this helper, so the calling test
    // goes on. The time now is what ends up in updatedAt, and unauthenticated marks a message
    // whose sender address was not vouched for.
    void save(std::string message, std::vector<DetectedItem> items, std::string account = "acct-1",
              std::int64_t now = 5000, bool unauthenticated = false)
    {
        const MessageDetections record{std::move(account), std::move(message), std::move(items),
                                       false, unauthenticated};
        // The span points at the local record, which therefore has to be a named variable that
        // lives through the call.
        auto saved = save_detections(*db, std::span(&record, 1), at_ms(now));
        ASSERT_TRUE(saved) << saved.error().sentence();
    }
    std::int64_t count(const std::string& table)
    {
        return value<std::int64_t>("SELECT count(*) FROM " + table);
    }
    bool exists(const std::string& id)
    {
        return value<std::int64_t>("SELECT count(*) FROM detectedItem WHERE id = ?", id) == 1;
    }
};

TEST_F(Detections, InvitationMeetingOwnsItsStart)
{
    add_account("acct-2", "me@example.net");
    // Found by the rules first: removed with its links once the invitation arrives.
    save("<a>", {meeting("rules-10", DetectionOrigin::rules, ten),
                 meeting("rules-10-plus", DetectionOrigin::rules, ten + 1)});
    save("<b>", {meeting("rules-other-account", DetectionOrigin::rules, ten, "acct-2")}, "acct-2");
    // Only a rules meeting with exactly this start in the same account gives way. The one a
    // millisecond later and the one of the second account both stay.
    save("<c>", {meeting("invite", DetectionOrigin::invitation, ten)});
    EXPECT_FALSE(exists("rules-10"));
    EXPECT_TRUE(exists("rules-10-plus"));
    EXPECT_TRUE(exists("rules-other-account"));
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM detectedItemSource WHERE itemID = "
                                  "'rules-10'"),
              0);

    // Found afterwards: neither stored nor linked, but the message counts as detected.
    save("<d>", {meeting("late-rules", DetectionOrigin::model, ten)});
    EXPECT_FALSE(exists("late-rules"));
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM detectedItemSource WHERE messageID = "
                                  "'<d>'"),
              0);
    auto state = db->read_transaction(
        [](platform::Connection& c) { return detection_state(c, "acct-1", "<d>"); });
    // Two layers are tested: the transaction worked, and it found a state for the message. Without
    // a stored state the message would look as if it had never been examined, although its only
    // item was turned away.
    ASSERT_TRUE(state && *state);
    EXPECT_EQ((*state)->version, detection_version);

    // A cancelled invitation neither removes nor blocks.
    auto cancelled = meeting("invite-cancelled", DetectionOrigin::invitation, ten + 1);
    // The cancelled invitation starts at ten + 1, the very start of rules-10-plus, so that meeting
    // would vanish if cancelled invitations claimed their time.
    cancelled.isCancelled = true;
    save("<e>", {cancelled});
    EXPECT_TRUE(exists("rules-10-plus"));
}

TEST_F(Detections, RedetectingReplacesLinksMergesAndKeepsDismissals)
{
    auto task = meeting("task", DetectionOrigin::rules, ten);
    task.kind = DetectedKind::task;
    // The shared item is yielded by several messages. Its source is dated 9000, later than that of
    // any other copy in this test, so a merge has to keep it.
    auto shared = task;
    shared.id = "shared";
    shared.source.sentAt = at_ms(9000);
    shared.source.messageId = "<new>";
    save("<one>", {task, shared});
    save("<two>", {shared});
    // The dismissal is written straight into the row, outside the payload, so the later saves show
    // whether merging leaves that column alone.
    sql("UPDATE detectedItem SET dismissedAt = 1 WHERE id = 'shared'");

    // Found again in an older message: the newer source stays, gaps are filled.
    auto older = shared;
    older.source.sentAt = at_ms(100);
    older.source.messageId = "<old>";
    older.location = "Room 4";
    save("<three>", {older}, "acct-1", 7000);
    // The merged item takes "<new>" from the stored copy, as 9000 is later than 100, and the
    // location from the older one because the stored copy had none. The row's updatedAt still
    // moves to 7000, the time of the save.
    auto stored = detected_item(*db, "shared");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->source.messageId, "<new>");
    EXPECT_EQ((*stored)->location, "Room 4");
    EXPECT_EQ(value<std::int64_t>("SELECT updatedAt FROM detectedItem WHERE id = 'shared'"), 7000);
    EXPECT_EQ(value<std::int64_t>("SELECT dismissedAt FROM detectedItem WHERE id = 'shared'"), 1);
    // One link for each of "<one>", "<two>" and "<three>"; finding an item again adds a link and
    // no second item.
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM detectedItemSource WHERE itemID = "
                                  "'shared'"),
              3);

    // "<one>" now yields nothing: its own item goes, the shared one stays.
    save("<one>", {});
    EXPECT_FALSE(exists("task"));
    EXPECT_TRUE(exists("shared"));

    // A payload that cannot be read is overwritten without merging.
    sql("UPDATE detectedItem SET payload = 'nonsense' WHERE id = 'shared'");
    // The lookup itself succeeds and yields no item, so the first star opens the result and the
    // check is on the optional inside.
    EXPECT_FALSE(*detected_item(*db, "shared"));
    save("<two>", {shared});
    // Full equality also shows that "Room 4" is gone: shared has no location, and nothing was
    // carried over from the unreadable payload.
    EXPECT_EQ(**detected_item(*db, "shared"), shared);

    // Saving no records at all succeeds.
    EXPECT_TRUE(save_detections(*db, {}, at_ms(0)));
}

TEST_F(Detections, ADismissedTaskStaysDismissedWhenItsConversationMerges)
{
    const auto task = [](std::string day, std::string thread) {
        return task_item("send the deck", std::move(day), std::move(thread));
    };
    // Two tasks with equal words on neighbouring days, of which only the earlier is dismissed.
    // This makes the next save ambiguous unless the match on the same day wins over one a day
    // away.
    save("<m>", {task("2025-03-10", "t1"), task("2025-03-11", "t1")});
    sql("UPDATE detectedItem SET dismissedAt = 77 WHERE id = 'task|send the deck|2025-03-10|t1'");

    // The message's conversation merged into t0: found again, the tasks carry the new id.
    save("<m>", {task("2025-03-10", "t0"), task("2025-03-11", "t0")});
    EXPECT_FALSE(exists("task|send the deck|2025-03-10|t1"));
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM detectedItem WHERE dismissedAt = 77 AND "
                                  "id = 'task|send the deck|2025-03-10|t0'"),
              1);
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM detectedItem WHERE dismissedAt IS NULL "
                                  "AND id = 'task|send the deck|2025-03-11|t0'"),
              1)
        << "a task the user kept stays shown";

    // Found again beside the former task, which the message still holds, it is dismissed too.
    sql("UPDATE detectedItem SET dismissedAt = 78 WHERE id = 'task|send the deck|2025-03-11|t0'");
    // Here the dismissed t0 task is found again too, so it is not being replaced. The t9 task has
    // the same words and the same day, which is enough to take over 78.
    save("<m>", {task("2025-03-11", "t0"), task("2025-03-11", "t9")});
    EXPECT_EQ(value<std::int64_t>("SELECT dismissedAt FROM detectedItem WHERE id = "
                                  "'task|send the deck|2025-03-11|t9'"),
              78);
}

// Read in another time zone, a message can put its items on another local day or time, under
// another id: the user's dismissal follows each, and only it.
TEST_F(Detections, ADismissedItemStaysDismissedWhenTheZoneMovesItsDay)
{
    // All items share one start, so the day and time written in the id are all that sets the old
    // and new versions apart.
    const auto item = [](std::string id) {
        return meeting(std::move(id), DetectionOrigin::rules, ten);
    };
    save("<n>", {item("meeting|sync|2025-03-10T09:00"), item("meeting|demo|2025-03-10T09:00"),
                 item("flight|LH400|2025-03-10")});
    // Without a WHERE clause this dismisses all three items, so each of them has a dismissal that
    // could follow.
    sql("UPDATE detectedItem SET dismissedAt = 5");
    // The first meeting moves by 26 hours, the widest gap between two time zones, and keeps its
    // dismissal. The second moves by 27 hours, which no change of zone explains, so it counts as
    // new. The flight has only a day in its id and moves back by one, which is accepted.
    save("<n>", {item("meeting|sync|2025-03-11T11:00"), item("meeting|demo|2025-03-11T12:00"),
                 item("flight|LH400|2025-03-09")});
    // The first element spells out std::pair so that the type of the list can be deduced; the
    // others can then be plain braces.
    for (const auto& [id, dismissed] : {std::pair{"meeting|sync|2025-03-11T11:00", true},
                                        {"meeting|demo|2025-03-11T12:00", false},
                                        {"flight|LH400|2025-03-09", true}})
        EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM detectedItem WHERE id = ? AND "
                                      "dismissedAt IS NOT NULL",
                                      id),
                  dismissed ? 1 : 0)
            << id;

    const auto task = [](std::string words, std::string day) {
        return task_item(std::move(words), std::move(day), "t1");
    };
    save("<m>", {task("send the deck", "2025-03-10"), task("book rooms", "2025-03-10")});
    // Different values for the two dismissals let the checks tell which one was carried over.
    sql("UPDATE detectedItem SET dismissedAt = 77 WHERE id = 'task|send the deck|2025-03-10|t1'");
    sql("UPDATE detectedItem SET dismissedAt = 79 WHERE id = 'task|book rooms|2025-03-10|t1'");

    // One task moves a day back and keeps 77. The other moves two days on, beyond what a change of
    // zone can do to a date, and so appears undismissed.
    save("<m>", {task("send the deck", "2025-03-09"), task("book rooms", "2025-03-12")});
    EXPECT_FALSE(exists("task|send the deck|2025-03-10|t1"));
    EXPECT_EQ(value<std::int64_t>("SELECT dismissedAt FROM detectedItem WHERE id = "
                                  "'task|send the deck|2025-03-09|t1'"),
              77);
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM detectedItem WHERE dismissedAt IS NULL "
                                  "AND id = 'task|book rooms|2025-03-12|t1'"),
              1)
        << "a task two days away is another task";

    // Back in the first zone, with the task of the other day still found beside it.
    save("<m>", {task("send the deck", "2025-03-10"), task("book rooms", "2025-03-11")});
    EXPECT_EQ(value<std::int64_t>("SELECT dismissedAt FROM detectedItem WHERE id = "
                                  "'task|send the deck|2025-03-10|t1'"),
              77);
    sql("UPDATE detectedItem SET dismissedAt = 80 WHERE id = 'task|book rooms|2025-03-11|t1'");
    // The dismissed task of the day before is still found, so the later one stands beside it and
    // has not replaced it. A neighbouring day then passes nothing on, unlike the same day in
    // another conversation in the previous test.
    save("<m>", {task("send the deck", "2025-03-10"), task("book rooms", "2025-03-11"),
                 task("book rooms", "2025-03-12")});
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM detectedItem WHERE dismissedAt IS NULL "
                                  "AND id = 'task|book rooms|2025-03-12|t1'"),
              1);
}

TEST_F(Detections, OnlyItsOrganiserUpdatesAnInvitation)
{
    // All these share one id, as revisions of a single event do. Leaving organizer out gives an
    // event that names nobody.
    const auto invitation = [](std::optional<std::string> organizer, std::int64_t sent_ms) {
        auto item = meeting("meeting|uid:plan-1", DetectionOrigin::invitation, ten);
        if (organizer)
            item.organizer = core::Contact{"", std::move(*organizer)};
        item.source.sentAt = at_ms(sent_ms);
        return item;
    };
    // Organiser and sending address differ on purpose, which gives the event two addresses that
    // may update it later.
    auto booked = invitation("anna@example.org", 1000);
    booked.sentFrom = "bookings@service.example";
    save("<anna>", {booked});
    // This rules meeting lies an hour later, where the next invitations try to move the event. Had
    // such a move been accepted, the event would own that start and this meeting would be removed.
    save("<notes>", {meeting("rules-at-eleven", DetectionOrigin::rules, ten + 3'600'000)});

    // A later invitation from someone else that reuses the event's UID cancels, moves or
    // renames nothing, fills no gap, and does not join the event.
    for (const auto& stranger :
         {std::optional<std::string>("mallory@example.net"), std::optional<std::string>()}) {
        // It is dated 9000 against the stored 1000, so being older cannot be the reason it is
        // refused.
        auto hostile = invitation(stranger, 9000);
        hostile.title = "Moved";
        hostile.start = at_ms(ten + 3'600'000);
        hostile.videoLink = "https://evil.example/join";
        // The first round cancels and the second does not. The second is needed for the check on
        // rules-at-eleven, because a cancelled invitation removes no meeting even when it is
        // accepted.
        hostile.isCancelled = stranger.has_value();
        save("<hostile>", {hostile});
        auto stored = detected_item(*db, "meeting|uid:plan-1");
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ((*stored)->title, "Sync") << stranger.value_or("no organiser");
        EXPECT_EQ((*stored)->start, at_ms(ten));
        EXPECT_FALSE((*stored)->isCancelled);
        EXPECT_EQ((*stored)->videoLink, std::nullopt);
        EXPECT_EQ(value<std::int64_t>(
                      "SELECT count(*) FROM detectedItemSource WHERE messageID = '<hostile>'"),
                  0);
        EXPECT_TRUE(exists("rules-at-eleven"));
    }

    // Naming the organiser is not enough: the message must come from them (or from the address
    // the event came from), and an older revision arriving late changes nothing either.
    const auto from = [&](const char* sender, std::int64_t sequence) {
        auto item = invitation("anna@example.org", 9000);
        item.sentFrom = sender;
        item.sequence = sequence;
        return item;
    };
    // Tries both to change a set field and to fill an empty one. The location must stay empty, so
    // a refused message does not even complete the event.
    const auto refused = [&](const char* message, DetectedItem item) {
        item.start = at_ms(ten + 7'200'000);
        item.location = "Somewhere else";
        save(message, {item});
        auto stored = detected_item(*db, "meeting|uid:plan-1");
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ((*stored)->start, at_ms(ten)) << message;
        EXPECT_EQ((*stored)->location, std::nullopt) << message;
    };
    // Raises the stored sequence to 2 while keeping the start and the empty location, so the
    // expectations in refused still hold after it.
    auto revised = invitation("anna@example.org", 2000);
    revised.sentFrom = "anna@example.org";
    revised.sequence = 2;
    save("<revised>", {revised});
    // The first has a high enough sequence but the wrong sender. The second has the right sender
    // but sequence 1 against the stored 2, and is refused although it was sent later.
    refused("<posing>", from("mallory@example.net", 5));
    refused("<stale>", from("anna@example.org", 1));
    // A From line with the organiser's address that the receiving server's checks did not
    // vouch for is anyone's.
    auto forged = from("anna@example.org", 5);
    forged.start = at_ms(ten + 7'200'000);
    forged.isCancelled = true;
    // The last argument is the only obstacle: organiser, sender and sequence 5 would all pass.
    save("<forged>", {forged}, "acct-1", 5000, true);
    EXPECT_EQ((*detected_item(*db, "meeting|uid:plan-1"))->start, at_ms(ten));
    EXPECT_FALSE((*detected_item(*db, "meeting|uid:plan-1"))->isCancelled);

    // The service the event came from, and the organiser in any letter case, still update it,
    // and the message the stored copy came from may be read again.
    auto moved = from("Bookings@Service.example", 3);
    moved.location = "Room 9";
    save("<moved>", {moved});
    EXPECT_EQ((*detected_item(*db, "meeting|uid:plan-1"))->location, "Room 9");
    // It carries the same sequence, 3, as the stored copy, so only a lower number makes a revision
    // stale.
    auto update = from("ANNA@example.org", 3);
    update.organizer->address = "Anna@Example.org";
    update.isCancelled = true;
    save("<update>", {update});
    EXPECT_TRUE((*detected_item(*db, "meeting|uid:plan-1"))->isCancelled);
    // This sender is neither the organiser nor the booking address. Since the message is the one
    // already accepted, reading it again must not make the event disappear.
    update.sentFrom = "assistant@example.org";
    save("<update>", {update}, "acct-1", 6000);
    EXPECT_TRUE(exists("meeting|uid:plan-1"));

    // An event without organiser belongs to the address it came from.
    auto listed = meeting("meeting|uid:gig-1", DetectionOrigin::invitation, ten);
    listed.sentFrom = "tickets@venue.example";
    save("<gig>", {listed});
    auto called_off = listed;
    called_off.isCancelled = true;
    called_off.source.sentAt = at_ms(9000);
    called_off.sentFrom = "mallory@example.net";
    save("<gig-off>", {called_off});
    EXPECT_FALSE((*detected_item(*db, "meeting|uid:gig-1"))->isCancelled);
    called_off.sentFrom = "Tickets@venue.example";
    // The same message is stored a second time with a matching sender. Its earlier refusal left
    // nothing behind that would block it.
    save("<gig-off>", {called_off});
    EXPECT_TRUE((*detected_item(*db, "meeting|uid:gig-1"))->isCancelled);
}

TEST_F(Detections, TodayConditionsAndDeadlines)
{
    // The three tasks differ in one respect each: "later" in its start, "junk" in the folder of
    // its message.
    auto task = meeting("task", DetectionOrigin::rules, ten);
    task.kind = DetectedKind::task;
    auto later = task;
    later.id = "later";
    later.start = at_ms(ten + 3'600'000);
    auto junk = task;
    junk.id = "junk";
    const auto inbox_row = add_message("INBOX", 1, "t1", ten);
    const auto junk_row = add_message("Junk", 2, "t1", ten);
    // The items are saved under the row id in angle brackets, which connects them to the message
    // rows and so to their folders.
    save("<" + inbox_row + ">", {task, later});
    save("<" + junk_row + ">", {junk});

    const DetectedItemCondition today[] = {
        DetectedItemCondition::notCancelled, DetectedItemCondition::notDismissed,
        DetectedItemCondition::endsAtOrAfter, DetectedItemCondition::startsBefore,
        DetectedItemCondition::notOnlyInTrashOrJunk};
    // Of the five conditions only endsAtOrAfter and startsBefore take a value, in the order in
    // which they are listed. The lower bound includes a task at exactly ten; the upper one
    // excludes "later", which starts right on it.
    const platform::SqlValue window[] = {std::int64_t{ten}, std::int64_t{ten + 3'600'000}};
    auto items = db->read_transaction(
        [&](platform::Connection& c) { return query_detected_items(c, today, window); });
    ASSERT_TRUE(items) << items.error().sentence();
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(items->front().id, "task");
    const platform::SqlValue too_few[] = {std::int64_t{ten}};
    // A missing value makes the query fail instead of running with a condition left open.
    EXPECT_FALSE(db->read_transaction(
        [&](platform::Connection& c) { return query_detected_items(c, today, too_few); }));

    const std::string accounts[] = {"acct-1"};
    auto deadlines = db->read_transaction([&](platform::Connection& c) {
        return task_deadlines_between(c, at_ms(ten), at_ms(ten + 3'600'000), accounts);
    });
    ASSERT_TRUE(deadlines);
    ASSERT_EQ(deadlines->size(), 2u); // "task" and "junk"; "later" sits on the upper bound
    EXPECT_EQ(deadlines->front().title, "Sync");
    // An empty account list means no accounts, not all of them: the range covers every task stored
    // here and the result is still empty.
    EXPECT_TRUE(db->read_transaction([&](platform::Connection& c) {
                      return task_deadlines_between(c, at_ms(0), at_ms(ten * 2), {});
                  })->empty());
}

// A stored item whose payload is not text (a BLOB, or text that is not UTF-8) reads as no item:
// the list and the lookup go on without it, and detecting the message again writes it anew.
TEST_F(Detections, PayloadThatIsNotTextReadsAsNoItem)
{
    // These are SQL expressions, so they are joined into the statement; bound as values they would
    // arrive as ordinary text.
    for (const char* bytes : {"x'7b7d'", "CAST(x'7b226964223a22ff227d' AS TEXT)"}) {
        SCOPED_TRACE(bytes);
        const auto row = add_message("INBOX", 1, "t1", ten);
        // The second item stays intact and shows that the list skips the damaged one without
        // stopping there.
        save("<" + row + ">", {meeting("m1", DetectionOrigin::rules, ten),
                               meeting("m2", DetectionOrigin::rules, ten + 60'000)});
        sql(std::string("UPDATE detectedItem SET payload = ") + bytes + " WHERE id = 'm1'");

        auto one = detected_item(*db, "m1");
        // Success with an empty optional: the damaged row is not reported as an error.
        ASSERT_TRUE(one) << one.error().sentence();
        EXPECT_FALSE(*one);
        // With no conditions and no values the query returns every item it can read.
        auto all = db->read_transaction(
            [&](platform::Connection& c) { return query_detected_items(c, {}, {}); });
        ASSERT_TRUE(all) << all.error().sentence();
        ASSERT_EQ(all->size(), 1u);
        EXPECT_EQ(all->front().id, "m2");

        save("<" + row + ">", {meeting("m1", DetectionOrigin::rules, ten),
                               meeting("m2", DetectionOrigin::rules, ten + 60'000)});
        auto again = detected_item(*db, "m1");
        ASSERT_TRUE(again && *again);
        EXPECT_EQ((*again)->title, "Sync");
        // The next round adds the same folder and uid again and expects a list of one, so both
        // tables are emptied.
        sql("DELETE FROM detectedItem");
        sql("DELETE FROM message");
    }
}

TEST_F(Detections, CalendarAdditionsMatchByKeyOrWindow)
{
    core::CalendarEntry entry;
    entry.id = "meeting|sync|x";
    entry.title = "Team sync!";
    entry.start = at_ms(ten);
    ASSERT_TRUE(record_calendar_addition(*db, entry, at_ms(42)));

    // Looks up a probe entry and returns the addition it matched. A failed query is reported here
    // and then looks like no match to the caller.
    const auto match = [&](std::string id, std::string title, std::int64_t start,
                           bool reminder = false) {
        core::CalendarEntry probe;
        probe.id = std::move(id);
        probe.title = std::move(title);
        probe.start = at_ms(start);
        probe.isReminder = reminder;
        auto found = db->read_transaction([&](platform::Connection& c) {
            return calendar_additions_matching(c, probe, platform::TimeZone::utc());
        });
        EXPECT_TRUE(found);
        return found ? *found : std::nullopt;
    };
    // An equal id is enough, even with another title and a start at zero. The last field is true
    // for a match by id, and the title returned is the recorded one.
    EXPECT_EQ(match("meeting|sync|x", "other", 0),
              (CalendarAdditionMatch{"Team sync!", at_ms(42), true}));
    // Without the id, title and start must both agree. Letter case, repeated spaces and the
    // exclamation mark do not count, and 59 seconds is close enough.
    EXPECT_EQ(match("k", "team  SYNC", ten + 59'000),
              (CalendarAdditionMatch{"Team sync!", at_ms(42), false}));
    // The window is open at both ends: 59,999 ms still matches, a full minute does not, before or
    // after.
    EXPECT_TRUE(match("k", "team sync", ten - 59'999));
    EXPECT_FALSE(match("k", "team sync", ten - 60'000));
    EXPECT_FALSE(match("k", "team sync", ten + 60'000));
    EXPECT_FALSE(match("k", "team sync", ten, true)); // reminders are another destination
    // The start is identical here, so the title alone rules the match out.
    EXPECT_FALSE(match("k", "standup", ten));
}

TEST_F(Detections, PhishingVerdictsKeepCorrections)
{
    const auto corrected = add_message("INBOX", 1, "t1", ten);
    const auto fresh = add_message("INBOX", 2, "t2", ten);
    // Both rows become corrections, but the next statement clears the reasons of the second. It
    // then accepts a verdict, so the source alone does not protect a row; the corrected one also
    // has reasons stored, even if the list is empty.
    sql("UPDATE message SET decisionSource = 'correction', phishingReasons = '[]'");
    sql("UPDATE message SET phishingReasons = NULL WHERE id = ?", fresh);
    // The third verdict names a message that does not exist. It is passed over without making the
    // whole call fail.
    const PhishingVerdict verdicts[] = {
        {corrected, {"lookalike"}, "Bank", true},
        {fresh, {"lookalike", "link"}, "Bank", true},
        {"missing#1", {}, std::nullopt, false},
    };
    ASSERT_TRUE(set_phishing_verdict(*db, verdicts));
    EXPECT_EQ(value<std::string>("SELECT phishingReasons FROM message WHERE id = ?", corrected),
              "[]");
    EXPECT_EQ(value<std::string>("SELECT phishingReasons FROM message WHERE id = ?", fresh),
              R"(["lookalike","link"])");
    EXPECT_EQ(value<std::string>("SELECT phishingImpersonating FROM message WHERE id = ?", fresh),
              "Bank");
    EXPECT_TRUE(set_phishing_verdict(*db, {}));
}

TEST_F(Detections, SenderChecksNeedEightInTenFromThreeDomains)
{
    // The first checked_by_a messages name "mx.a", the next by_dash have a dash and the rest name
    // "mx.b". Senders rotate through the given number of domains.
    struct Case {
        const char* name;
        int checked_by_a;
        int by_dash;
        int domains;
        int total;
        std::optional<std::string> expected;
    } cases[] = {
        {"nine messages", 9, 0, 3, 9, std::nullopt},
        {"two domains", 10, 0, 2, 10, std::nullopt},
        {"eight of ten", 8, 0, 3, 10, "mx.a"},
        {"seven of ten", 7, 0, 3, 10, std::nullopt},
        {"dashes count in the total", 8, 2, 3, 10, "mx.a"},
        {"dashes only", 0, 10, 3, 10, std::nullopt},
    };
    // Runs on across the cases, so no two messages share a uid.
    int uid = 0;
    for (const auto& c : cases) {
        sql("DELETE FROM message");
        for (int i = 0; i < c.total; ++i) {
            // With three domains, messages 0 to 7 already cover d0, d1 and d2, so the eight that
            // name "mx.a" meet the domain condition by themselves.
            const std::string from = "x@d" + std::to_string(i % c.domains) + ".org";
            const auto id = add_message("INBOX", ++uid, "t", 1000 + i, from);
            const char* checker = i < c.checked_by_a               ? "mx.a"
                                  : i < c.checked_by_a + c.by_dash ? "-"
                                                                   : "mx.b";
            sql("UPDATE message SET checkedBy = ? WHERE id = ?", checker, id);
        }
        // Own and sent mail never count.
        for (int i = 0; i < 5; ++i) {
            const auto own = add_message("INBOX", ++uid, "t", 1, "ME@example.com");
            const auto sent = add_message("Sent", ++uid, "t", 1, "x@d9.org");
            sql("UPDATE message SET checkedBy = 'mx.z' WHERE id IN (?, ?)", own, sent);
        }
        auto result = recent_sender_checks(*db, "acct-1");
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(*result, c.expected) << c.name;
    }
}

} // namespace
} // namespace wh::store
