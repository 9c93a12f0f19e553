// The detection pass, the Today content, calendar files and the detection commands, on a real
// application state with its database in a temporary folder.

#include "api/command_fixture.hpp"
#include "api/detect/calendar_files.hpp"
#include "api/detect/today.hpp"
#include "api/state/build_app_state.hpp"
#include "api/state/services.hpp"
#include "intel/detect/detector.hpp"
#include "intel/detect/model_detections.hpp"
#include "intel/detect/pass.hpp"
#include "store/accounts.hpp"
#include "store/bodies.hpp"
#include "store/detections.hpp"
#include "store/drafts.hpp"
#include "store/ingest.hpp"
#include "store/mail_fixture.hpp"
#include "store/store_fixture.hpp"
#include "support/run_task.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

using namespace wh;
using namespace wh::api;
using nlohmann::json;

namespace {

// London is one hour ahead of UTC in May and level with it in January. Several tests depend on
// this: 14:00 on 1 May is 13:00 UTC, while 14:00 on 2 January is 14:00 UTC.
const auto london = *platform::TimeZone::named("Europe/London");

// Turns a London wall-clock time into an instant, so local(2026, 5, 1, 14) is 13:00 UTC. Both
// conversions give an optional that is dereferenced unchecked, so pass only dates and times that
// exist.
core::Timestamp local(int y, int mo, int d, int h = 0, int mi = 0)
{
    return *platform::precise_from_ms(*london.to_instant({y, mo, d, h, mi, 0, 0}));
}

// The unit of the "Ms" fields in views and command results, and of the times the tests write to or
// compare in SQL.
std::int64_t ms(core::Timestamp at)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// A pattern the invitation tests alter by finding a piece of it and replacing a fixed number of
// bytes, such as 14 for "METHOD:REQUEST" or 41 for the ORGANIZER text up to the end of the
// address. When this text changes, those pieces and lengths have to change with it.
constexpr std::string_view invitation_ics =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:plan-1@example.org\r\n"
    "SUMMARY:Planning\r\nDTSTART:20260601T090000Z\r\nDTEND:20260601T100000Z\r\n"
    "ORGANIZER;CN=Anna:mailto:anna@example.org\r\n"
    "ATTENDEE;CN=Me;RSVP=TRUE:mailto:me@example.com\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// Holds the time at 1 May 2026, 10:00 in London, and gives the tests short ways to store mail and
// detected items for account "a" and to read single values back by SQL.
class DetectionCommands : public test::AppStateFolder {
protected:
    void SetUp() override
    {
        AppStateFolder::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, and control comes back
        // here. Without the check a state that was never built would be dereferenced.
        if (!HasFatalFailure())
            set_clock(*state, clock);
    }

    // Reads one integer, be it a count or a plain column such as isPhishing. A failed query is
    // reported with its text and gives -1, so the comparison in the caller fails too.
    std::int64_t count(const std::string& text)
    {
        auto n = store->read_transaction([&](platform::Connection& c) {
            return store::from_sql(c.query_value<std::int64_t>(text));
        });
        EXPECT_TRUE(n) << text;
        return n ? *n : -1;
    }

    std::string text(std::string_view query, const std::string& id)
    {
        auto v = store->read_transaction([&](platform::Connection& c) {
            return store::from_sql(c.query_value<std::string>(query, id));
        });
        return v ? *v : std::string("<none>");
    }

    // A message with its body loaded.
    std::string mail(const std::string& folder, std::int64_t uid, std::optional<std::string> id,
                     std::string subject, core::Timestamp date, std::string body,
                     std::string from = "anna@example.org")
    {
        mime::MessageSummary s;
        s.messageID = std::move(id);
        s.subject = std::move(subject);
        s.from = {"Anna", from};
        s.to = {{"Me", "me@example.com"}};
        s.date = date;
        // The result has two layers: an error when the transaction fails, and an empty optional
        // when ingesting gave no row. Either one fails the test and makes this helper return an
        // empty id.
        auto r = store->write_transaction(
            [&](platform::Connection& c)
                -> store::StoreResult<std::optional<store::IngestedMessage>> {
                return store::ingest_message(c, "a", "a/" + folder, uid, s);
            });
        EXPECT_TRUE(r && *r);
        auto row = r && *r ? (*r)->id : std::string();
        // Ingesting takes only the summary, so the body and its loaded flag are written to the row
        // afterwards.
        sql("UPDATE message SET isBodyLoaded = 1, bodyText = ? WHERE id = ?", body, row);
        return row;
    }

    // Builds an item with the source the tests share: account "a", message "<src@x>" and a thread
    // named after the item. The sending time is set to the start; tests in which the order of
    // mails matters set it themselves.
    core::DetectedItem item(std::string id, core::DetectedKind kind, std::string title,
                            core::Timestamp start, std::optional<core::Timestamp> end = {})
    {
        core::DetectedItem i;
        i.id = std::move(id);
        i.kind = kind;
        i.title = std::move(title);
        i.start = start;
        i.end = end;
        i.source.accountId = "a";
        i.source.messageId = "<src@x>";
        // Reads i.id, because the parameter was moved from above and no longer holds the id.
        i.source.threadId = "t-" + i.id;
        i.source.sentAt = start;
        return i;
    }

    // An item with travel details. The places are free text, and the trip test varies their
    // wording on purpose.
    core::DetectedItem journey(std::string id, core::DetectedKind kind, std::string from,
                               std::string to, core::Timestamp start, core::Timestamp end)
    {
        auto i = item(std::move(id), kind, "Flight", start, end);
        core::Travel travel;
        travel.from = core::Place{std::move(from), std::nullopt};
        travel.to = core::Place{std::move(to), std::nullopt};
        i.travel = travel;
        return i;
    }

    // Stores the items as findings of the one message "<src@x>", with nothing left for the model
    // to do. A failed ASSERT here ends only this helper; the test that called it goes on.
    void save(std::vector<core::DetectedItem> items)
    {
        store::MessageDetections d{"a", "<src@x>", std::move(items), false};
        ASSERT_TRUE(store::save_detections(*store, std::span(&d, 1), now));
    }

    // The clock below is built from this value. Members are initialised in the order they are
    // declared, so this one has to stay first.
    core::Timestamp now = local(2026, 5, 1, 10);
    std::shared_ptr<platform::TestClock> clock = std::make_shared<platform::TestClock>(ms(now));
};

} // namespace

// Of seven stored mails three are examined: the lunch mail once despite its copy, the one without
// a Message-ID, and the scam. The copy, the sent mail, the one 401 days old and the one waiting to
// be moved to the trash are passed over.
TEST_F(DetectionCommands, APassExaminesEveryCandidateOnceAndStoresVerdicts)
{
    const auto day = std::chrono::hours(24);
    mail("INBOX", 1, "<1@x>", "Lunch", now - day, "See you at noon.");
    mail("Projects", 2, "<1@x>", "Lunch", now - day, "See you at noon."); // a copy
    const auto no_id = mail("INBOX", 3, std::nullopt, "No id", now - 2 * day, "Hello.");
    // The sender's domain has the digit 1 where the letter l belongs, which is what the "imitates"
    // reason further down is about.
    const auto scam =
        mail("INBOX", 4, "<4@x>", "Receipt", now - 3 * day, "Thanks.", "service@paypa1.com");
    mail("Sent", 5, "<5@x>", "Sent", now - day, "Mine.");
    mail("INBOX", 6, "<6@x>", "Old", now - 401 * day, "Ancient.");
    mail("INBOX", 7, "<7@x>", "Pending", now - day, "Moving.");
    // The row stays in the inbox, but an action is already pending on it, and that takes it out of
    // the candidates.
    sql("UPDATE message SET pendingAction = 'trash' WHERE messageID = '<7@x>'");

    // The call gives back a pair: the list of messages to skip from now on, and the result of this
    // batch. An error in the batch doesn't hide the skip list.
    auto [skip, batch] = intel::detection_pass_batch(*store, {}, now, london);
    ASSERT_TRUE(batch) << store::format_store_error(batch.error());
    EXPECT_EQ(batch->examined, 3u);
    // A set, so the account appears once although three of its messages were examined.
    EXPECT_EQ(batch->changedAccounts, std::set<std::string>{"a"});
    EXPECT_TRUE(skip.empty());
    EXPECT_EQ(count("SELECT count(*) FROM detection WHERE version = " +
                    std::to_string(store::detection_version)),
              3);
    EXPECT_EQ(count("SELECT count(*) FROM detection WHERE messageID = '" + no_id + "'"), 1)
        << "a message without Message-ID is keyed by its row id";
    EXPECT_EQ(count("SELECT isPhishing FROM message WHERE id = '" + scam + "'"), 1);
    EXPECT_NE(text("SELECT phishingReasons FROM message WHERE id = ?", scam).find("imitates"),
              std::string::npos);

    // The rows stored by the first pass carry the current detection version, and that marks their
    // messages as done.
    auto again = intel::detection_pass_batch(*store, {}, now, london);
    ASSERT_TRUE(again.second);
    EXPECT_EQ(again.second->examined, 0u);

    // Marking the conversation safe keeps the next pass from flagging it again.
    const auto thread = text("SELECT threadID FROM message WHERE id = ?", scam);
    EXPECT_EQ(call("phishing.markSafe", {{"threadIds", {thread}}}), nullptr);
    // Without its row the message is a candidate again and is judged anew. Had the rows stayed,
    // the pass would have examined nothing, and the check below would say nothing about it.
    sql("DELETE FROM detection");
    ASSERT_TRUE(intel::detection_pass_batch(*store, {}, now, london).second);
    EXPECT_EQ(count("SELECT isPhishing FROM message WHERE id = '" + scam + "'"), 0);
    EXPECT_EQ(text("SELECT decisionSource FROM message WHERE id = ?", scam), "correction");
}

// Two kinds of failure with opposite effects: a batch that can't be stored is put on the skip
// list, so it isn't tried again and again, while a query that fails before any message is known
// leaves the list as it was.
TEST_F(DetectionCommands, AFailedSaveSkipsItsBatchAndAFailedQuerySkipsNothing)
{
    const auto first = mail("INBOX", 1, "<1@x>", "One", now - std::chrono::hours(1), "One.");
    // Reading still works and inserting a detection fails, so the pass gets as far as knowing its
    // messages and then can't save them.
    sql("CREATE TRIGGER refuse BEFORE INSERT ON detection BEGIN SELECT RAISE(FAIL, 'refused'); "
        "END");
    auto [skip, failed] = intel::detection_pass_batch(*store, {}, now, london);
    EXPECT_FALSE(failed);
    // The list holds row ids, as mail() returns them, not Message-IDs.
    EXPECT_EQ(skip, intel::DetectionSkipList{first});
    sql("DROP TRIGGER refuse");
    // The skipped message waits for the next start; newer mail is examined meanwhile.
    mail("INBOX", 2, "<2@x>", "Two", now - std::chrono::hours(2), "Two.");
    // The first message still has no detection row, so nothing but the skip list keeps it out. The
    // one message examined, and the one row counted below, belong to the second mail.
    auto next = intel::detection_pass_batch(*store, skip, now, london);
    ASSERT_TRUE(next.second);
    EXPECT_EQ(next.second->examined, 1u);
    EXPECT_EQ(count("SELECT count(*) FROM detection"), 1);

    // With the table gone under that name, the query for candidates itself fails. The skip list
    // handed in comes back as it was.
    sql("ALTER TABLE detection RENAME TO detectionGone");
    auto broken = intel::detection_pass_batch(*store, skip, now, london);
    EXPECT_FALSE(broken.second);
    EXPECT_EQ(broken.first, skip) << "a failed candidate query has nothing to skip";
    sql("ALTER TABLE detectionGone RENAME TO detection");
}

// The rules ran first and left the message marked as needing the model. Storing the model's items
// adds what is new, keeps what is already held under the same id, and clears that mark.
TEST_F(DetectionCommands, ModelItemsJoinWhatTheMessageHolds)
{
    store::MessageDetections rules{
        "a", "<src@x>", {item("rule", core::DetectedKind::task, "Pay", now)}, true};
    ASSERT_TRUE(store::save_detections(*store, std::span(&rules, 1), now));
    intel::DetectionMessage message;
    message.accountId = "a";
    message.messageKey = "<src@x>";
    ASSERT_TRUE(
        intel::store_model_detections(*store, message,
                                      {item("rule", core::DetectedKind::task, "Changed", now),
                                       item("model", core::DetectedKind::meeting, "Review", now)},
                                      now));
    // "rule" was held before and "model" is new, so the message has two items, not three. The
    // model's title "Changed" for the first is dropped.
    EXPECT_EQ(count("SELECT count(*) FROM detectedItem"), 2);
    EXPECT_EQ(store::detected_item(*store, "rule")->value().title, "Pay") << "earlier wins";
    EXPECT_EQ(count("SELECT needsModel FROM detection WHERE messageID = '<src@x>'"), 0);

    // Once the conversation merged into another, the model's copy of a task the message
    // already holds carries the surviving conversation's id: it is the same task.
    auto held = item("task|pay|2026-05-01|t1", core::DetectedKind::task, "Pay", now);
    // The two ids differ only in their last part, t1 before the merge and t0 after it. Comparing
    // whole ids would store the task twice.
    store::MessageDetections before{"a", "<merged@x>", {held}, true};
    ASSERT_TRUE(store::save_detections(*store, std::span(&before, 1), now));
    message.messageKey = "<merged@x>";
    message.threadId = "t0";
    ASSERT_TRUE(intel::store_model_detections(
        *store, message, {item("task|pay|2026-05-01|t0", core::DetectedKind::task, "Pay", now)},
        now));
    EXPECT_EQ(count("SELECT count(*) FROM detectedItem WHERE id LIKE 'task|pay|%'"), 1);
}

// A flight the model read from one mail and a later notice that calls it off are one item,
// and it stays off in whichever order the two are stored: the model runs late, after the rules
// have read the newer mail.
TEST_F(DetectionCommands, ALaterCancellationCancelsTheModelsFlight)
{
    // Makes the message as the detector sees it, with no row in the store behind it. Each key gets
    // a thread of its own, so the two mails can only be joined through the flight itself.
    auto message = [&](std::string key, std::string body, core::Timestamp sent) {
        intel::DetectionMessage m;
        m.accountId = "a";
        m.messageKey = std::move(key);
        m.threadId = "t-" + m.messageKey;
        m.subject = "Your flight";
        m.fromName = "Lufthansa";
        m.fromAddress = "news@lufthansa.example";
        m.paragraphs = {std::move(body)};
        m.date = sent;
        return m;
    };
    const auto booked = message("<booked@x>", "Your flight LH 400 leaves on 12 May at 10:05.",
                                local(2026, 4, 20, 9));
    const auto called_off =
        message("<off@x>",
                "We regret that your flight has been cancelled.\n"
                "LH 400 Frankfurt (FRA) \u2192 New York (JFK) 12 May 10:05 12:40",
                local(2026, 4, 25, 9));
    intel::ModelDetectionItem proposed;
    proposed.kind = "flight";
    proposed.title = "Flight LH 400";
    proposed.start = "Tue 12 May 2026 10:05";
    proposed.number = "LH 400";
    // The model's proposal is plain text; accepting it reads the date and the number in the
    // context of the booking mail and gives an item with an id.
    const auto model_items =
        intel::accept_model_detections(intel::model_detection_context(booked, london), {proposed});
    ASSERT_EQ(model_items.size(), 1u);
    ASSERT_FALSE(model_items[0].isCancelled);
    const auto rule_items = intel::detect_items_in_message(called_off, london).items;
    ASSERT_EQ(rule_items.size(), 1u);
    ASSERT_TRUE(rule_items[0].isCancelled);
    // The rest of the test needs this: the rules and the model have to arrive at the same id for
    // LH 400 on 12 May, or the store would see two different flights.
    ASSERT_EQ(rule_items[0].id, model_items[0].id);

    // In the first round the booking is stored before the notice, in the second after it. An
    // implementation where the last one stored wins would pass the first round and fail the
    // second.
    for (const bool model_first : {true, false}) {
        // Both tables are emptied, so the second round doesn't find the flight already cancelled
        // by the first.
        sql("DELETE FROM detectedItem");
        sql("DELETE FROM detection");
        store::MessageDetections notice{"a", "<off@x>", rule_items, false};
        if (!model_first)
            ASSERT_TRUE(store::save_detections(*store, std::span(&notice, 1), now));
        ASSERT_TRUE(intel::store_model_detections(*store, booked, model_items, now));
        if (model_first)
            ASSERT_TRUE(store::save_detections(*store, std::span(&notice, 1), now));
        EXPECT_EQ(count("SELECT count(*) FROM detectedItem"), 1) << model_first;
        auto stored = store::detected_item(*store, model_items[0].id);
        ASSERT_TRUE(stored && *stored) << model_first;
        EXPECT_TRUE((*stored)->isCancelled) << model_first;
        // The count helper reads the column of the single row here, so 1 means true. It checks the
        // column as well as the flag in the item read back above.
        EXPECT_EQ(count("SELECT cancelled FROM detectedItem"), 1) << model_first;
    }
}

// A model's meeting is called off by a later notice that names it in other words: the notice
// is about the meeting at its start from the same organiser, or in the same conversation.
TEST_F(DetectionCommands, ANoticeCancelsTheModelsMeetingAtItsTimeFromItsOrganiser)
{
    const auto friday = local(2026, 5, 8, 10);
    // Both the held meetings and the notice are made with this. It sets the sending time two days
    // back, which suits the held ones; the notice is given a later time below.
    auto meeting = [&](std::string id, std::string title, std::string organizer, std::string thread,
                       core::Timestamp start) {
        auto m = item(std::move(id), core::DetectedKind::meeting, std::move(title), start,
                      start + std::chrono::hours(1));
        m.organizer = core::Contact{"", std::move(organizer)};
        m.source.threadId = std::move(thread);
        m.source.origin = core::DetectionOrigin::model;
        m.source.sentAt = now - std::chrono::hours(48);
        return m;
    };
    // The cases take one condition away at a time. The first sender is written in other letter
    // case and still counts as the organiser; the fourth starts at 11:00 while the meeting is at
    // 10:00; in the last, two meetings fit equally well, so neither is cancelled.
    struct Case {
        const char* name;
        const char* sender;
        const char* thread;
        core::Timestamp start;
        bool second_meeting; // another meeting of that organiser at the same time
        bool cancels;
    } cases[] = {
        {"the organiser, in another conversation", "Anna@Example.org", "t-notice", friday, false,
         true},
        {"someone else, in the same conversation", "bob@example.org", "t-sync", friday, false,
         true},
        {"someone else, elsewhere", "bob@example.org", "t-notice", friday, false, false},
        {"the organiser, at another time", "anna@example.org", "t-notice",
         friday + std::chrono::hours(1), false, false},
        {"the organiser of two meetings at that time", "anna@example.org", "t-notice", friday, true,
         false},
    };
    for (const auto& c : cases) {
        // Every case starts with an empty table, as the meeting may have been cancelled by the
        // case before.
        sql("DELETE FROM detectedItem");
        std::vector<core::DetectedItem> held{meeting("meeting|project sync|2026-05-08T10:00",
                                                     "Project sync", "anna@example.org", "t-sync",
                                                     friday)};
        if (c.second_meeting)
            held.push_back(meeting("meeting|budget|2026-05-08T10:00", "Budget", "anna@example.org",
                                   "t-budget", friday));
        save(held);
        auto notice = meeting("meeting|sync is off|x", "Sync is off", c.sender, c.thread, c.start);
        notice.isCancelled = true;
        // Sent 48 hours after the held meetings, so it counts as the newer word on them.
        notice.source.sentAt = now;
        intel::DetectionMessage message;
        message.accountId = "a";
        message.messageKey = "<notice@x>";
        message.threadId = c.thread;
        // The thread is given both here in the message and in the item, and the two agree.
        ASSERT_TRUE(intel::store_model_detections(*store, message, {notice}, now)) << c.name;
        auto stored = store::detected_item(*store, "meeting|project sync|2026-05-08T10:00");
        ASSERT_TRUE(stored && *stored) << c.name;
        EXPECT_EQ((*stored)->isCancelled, c.cancels) << c.name;
        EXPECT_EQ((*stored)->title, "Project sync") << c.name;
        // A notice that found its meeting is used up by it and leaves no item of its own. One that
        // found none is kept under its own id, so the cancellation isn't lost.
        EXPECT_EQ(count("SELECT count(*) FROM detectedItem WHERE id = 'meeting|sync is off|x'"),
                  c.cancels ? 0 : 1)
            << c.name;
    }
}

// Flights stored before their ids were written the way they are now ("LH0400", the user's
// day) are read once more, so that two mails of one flight give one item, and a dismissed one
// stays dismissed. Messages without such a flight are not read again, nor shown to the model
// again.
TEST_F(DetectionCommands, FlightsStoredUnderOldIdsAreReadOnceMore)
{
    // One hour between mails gives them a clear order. The first three name a flight in their
    // text; the last two have none for the rules to find.
    const auto hour = std::chrono::hours(1);
    mail("INBOX", 1, "<a@x>", "Your flight", now - hour,
         "Your flight LH 0400 Frankfurt (FRA) \u2192 New York (JFK) 12 May 10:05 12:40");
    mail("INBOX", 2, "<b@x>", "Your flight", now - 2 * hour,
         "Your flight UA 0901 Frankfurt (FRA) \u2192 San Francisco (SFO) 12 May 11:30 14:10");
    mail("INBOX", 3, "<c@x>", "Reminder", now - 3 * hour,
         "Your flight UA 901 Frankfurt (FRA) \u2192 San Francisco (SFO) 12 May 11:30 14:10");
    mail("INBOX", 4, "<d@x>", "Trip", now - 4 * hour, "Nice flight, thanks.");
    mail("INBOX", 5, "<e@x>", "Lunch", now - 5 * hour, "See you at noon.");
    // The stored item is given by its id and its origin. The origin decides below whether the
    // message is read again: rules and schemaOrg are, model isn't.
    auto flight = [&](std::string id, core::DetectionOrigin origin) {
        auto f = item(std::move(id), core::DetectedKind::flight, "Flight", local(2026, 5, 12, 9));
        f.source.origin = origin;
        return f;
    };
    auto held = [&](std::string key, std::vector<core::DetectedItem> items, bool needs_model) {
        store::MessageDetections d{"a", std::move(key), std::move(items), needs_model};
        ASSERT_TRUE(store::save_detections(*store, std::span(&d, 1), now));
    };
    // The stored state before the change: LH0400 where the id is now LH400, and one flight under
    // two ids, UA0901 and UA901. The item from the model and the message without items are there
    // to show what isn't touched.
    held("<a@x>", {flight("flight|LH0400|2026-05-12", core::DetectionOrigin::rules)}, false);
    held("<b@x>", {flight("flight|UA0901|2026-05-12", core::DetectionOrigin::rules)}, false);
    held("<c@x>", {flight("flight|UA901|2026-05-12", core::DetectionOrigin::schemaOrg)}, false);
    held("<d@x>", {flight("flight|XY1|2026-05-12", core::DetectionOrigin::model)}, false);
    held("<e@x>", {}, false);
    sql("UPDATE detectedItem SET dismissedAt = 1 WHERE id = 'flight|LH0400|2026-05-12'");
    // Makes all five rows look as if an earlier version had written them. Left like this, the next
    // pass would read all five again.
    sql("UPDATE detection SET version = " + std::to_string(store::detection_version - 1));

    // Pruning sorts the outdated rows: those of messages without a flight to be read again are
    // brought up to the current version, and the other three stay behind for the pass.
    ASSERT_TRUE(intel::prune_detection_data(*store, now));
    EXPECT_EQ(text("SELECT group_concat(messageID, ' ') FROM (SELECT messageID FROM detection "
                   "WHERE version < ? ORDER BY messageID)",
                   std::to_string(store::detection_version)),
              "<a@x> <b@x> <c@x>");

    auto [skip, batch] = intel::detection_pass_batch(*store, {}, now, london);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->examined, 3u);
    // Each id is joined with 1 when it is dismissed and 0 when it isn't. LH0400 became LH400 and
    // kept its dismissal, and the two UA ids became one. The condition on "-" excludes nothing; it
    // is there to use the one parameter that text() binds.
    EXPECT_EQ(text("SELECT group_concat(id, ' ') FROM (SELECT id || ':' || (dismissedAt IS NOT "
                   "NULL) AS id FROM detectedItem WHERE kind = 'flight' AND id <> ? ORDER BY 1)",
                   "-"),
              "flight|LH400|2026-05-12:1 flight|UA901|2026-05-12:0 flight|XY1|2026-05-12:0");
    // All five were stored as done by the model, and reading three of them again doesn't ask for
    // it a second time.
    EXPECT_EQ(count("SELECT count(*) FROM detection WHERE needsModel = 1"), 0);
    EXPECT_EQ(intel::detection_pass_batch(*store, {}, now, london).second->examined, 0u);
}

// One item on each side of the limit of 90 days: 91 days old goes, 89 days old stays. For a
// repeating meeting the last occurrence counts, not the first date.
TEST_F(DetectionCommands, PruningDropsOldItemsAndRemovedAccounts)
{
    const auto long_ago = now - std::chrono::hours(24 * 200);
    // A weekly meeting that began long ago still repeats; one whose last week lies far back
    // does not.
    auto weekly = item("weekly", core::DetectedKind::meeting, "Sync", long_ago,
                       long_ago + std::chrono::hours(1));
    weekly.recurrence = "FREQ=WEEKLY";
    auto ended = weekly;
    ended.id = "ended";
    // Ten weeks from 200 days ago end nine weeks, or 63 days, after the start. The last occurrence
    // is then 137 days back, beyond the limit.
    ended.recurrence = "FREQ=WEEKLY;COUNT=10";
    save({item("old", core::DetectedKind::task, "Old", now - std::chrono::hours(24 * 91)),
          item("recent", core::DetectedKind::task, "Recent", now - std::chrono::hours(24 * 89)),
          weekly, ended});
    ASSERT_TRUE(intel::prune_detection_data(*store, now));
    EXPECT_EQ(count("SELECT count(*) FROM detectedItem"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM detectedItem WHERE id IN ('recent', 'weekly')"), 2);
    // The items that were young enough to stay now have no account, and that alone is reason to
    // drop them together with the detection rows.
    sql("DELETE FROM account");
    ASSERT_TRUE(intel::prune_detection_data(*store, now));
    EXPECT_EQ(count("SELECT count(*) FROM detectedItem"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM detection"), 0);
}

// One set of items fills all the lists, with something just inside and just outside each limit.
// The time is 10:00 on Friday 1 May 2026.
TEST_F(DetectionCommands, TodayListsSectionsAndTrips)
{
    using K = core::DetectedKind;
    std::vector<core::DetectedItem> items;
    // Starts run backwards from 17:00 for m0 to 11:00 for m6, so a list in the order of storing
    // would fail the check for the earliest first. Seven is one more than the section shows.
    for (int i = 0; i < 7; ++i)
        items.push_back(item("m" + std::to_string(i), K::meeting, "Meeting",
                             local(2026, 5, 1, 17 - i), local(2026, 5, 1, 18)));
    items.push_back(item("ended", K::meeting, "Ended", local(2026, 5, 1, 8), local(2026, 5, 1, 9)));
    items.push_back(item("tomorrow", K::meeting, "Tomorrow", local(2026, 5, 2, 9)));
    // A task due exactly now is still due; the next one, a minute earlier, is past and left out.
    items.push_back(item("due-now", K::task, "Now", now));
    items.push_back(item("due-past", K::task, "Past", now - std::chrono::minutes(1)));
    // The deadlines cover today and the six days after it: 23:59 on 7 May is in, and midnight at
    // the start of 8 May is out.
    items.push_back(item("due-late", K::task, "Late", local(2026, 5, 7, 23, 59)));
    items.push_back(item("due-week", K::task, "Week", local(2026, 5, 8, 0, 0)));
    // A bill due today is stored at the day's 00:00 and stays due until the day ends.
    auto due_today = item("due-today", K::task, "Bill", local(2026, 5, 1));
    due_today.isAllDay = true;
    auto due_yesterday = item("due-yesterday", K::task, "Bill", local(2026, 4, 30));
    due_yesterday.isAllDay = true;
    items.push_back(due_today);
    items.push_back(due_yesterday);
    // Found in two conversations that merged since: one task.
    for (auto [thread, hour] : {std::pair{"gone", 12}, {"kept", 13}, {"other", 14}}) {
        // The ids differ in the thread at their end, and the times keep the order apart: "gone" at
        // 12:00, "kept" at 13:00, "other" at 14:00. The alias stored below makes the first two one
        // task.
        items.push_back(item(std::string("task|late|2026-05-06|t-") + thread, K::task, "Late",
                             local(2026, 5, 6, hour)));
        items.back().source.threadId = std::string("t-") + thread;
    }
    // Expected two days ago and not marked as delivered, so it is still listed. The next one is
    // marked as delivered and isn't, although its date is tomorrow.
    auto parcel = item("parcel", K::delivery, "Parcel", local(2026, 4, 29));
    parcel.delivery = core::Delivery{};
    items.push_back(parcel);
    auto delivered = item("delivered", K::delivery, "Delivered", local(2026, 5, 2));
    delivered.delivery = core::Delivery{};
    delivered.delivery->status = core::DeliveryStatus::delivered;
    items.push_back(delivered);
    // The city is written differently in each item: with "Airport", without it, as "Hotel X,
    // Paris" and as "Paris CDG". The items from "out" to "back" still have to form one trip.
    items.push_back(journey("out", K::flight, "London Heathrow", "Paris Charles de Gaulle Airport",
                            local(2026, 5, 10, 8), local(2026, 5, 10, 10)));
    auto hotel = item("hotel", K::stay, "Hotel", local(2026, 5, 10, 15), local(2026, 5, 14, 11));
    hotel.location = "Hotel X, Paris";
    items.push_back(hotel);
    items.push_back(journey("back", K::flight, "Paris Charles de Gaulle", "London Heathrow",
                            local(2026, 5, 14, 18), local(2026, 5, 14, 19)));
    items.push_back(journey("again", K::flight, "London Heathrow", "Paris CDG",
                            local(2026, 5, 15, 8), local(2026, 5, 15, 10)));
    items.push_back(
        journey("far", K::flight, "Oslo", "Rome", local(2026, 6, 10, 8), local(2026, 6, 10, 10)));
    save(items);
    sql("INSERT INTO threadAlias (threadID, canonicalID) VALUES ('t-gone', 't-kept')");

    auto today = upcoming_items_and_trips(*store, now, std::nullopt, london);
    ASSERT_TRUE(today) << today.error();
    // A section is present only if it has items, so the fixed indexes used below hold because all
    // three are filled: meetings, deadlines, deliveries.
    ASSERT_EQ(today->sections.size(), 3u);
    const auto& meetings = today->sections[0];
    EXPECT_EQ(meetings.kind, views::TodaySectionKind::meetings);
    // The total counts all seven meetings of today, while the list stops at six. The one that
    // ended at 09:00 and the one tomorrow are in neither.
    EXPECT_EQ(meetings.total, 7u);
    ASSERT_EQ(meetings.items.size(), 6u);
    EXPECT_EQ(meetings.items[0].id, "m6") << "earliest first";
    // Thread ids are a list of their own, matched to the items by position.
    EXPECT_EQ(meetings.itemThreadIds[0], "t-m6");
    std::vector<std::string> deadlines;
    for (const auto& i : today->sections[1].items)
        deadlines.push_back(i.id);
    // Ordered by due time: today at 00:00, today at 10:00, 6 May at 12:00 and at 14:00, 7 May at
    // 23:59. Of the merged pair the earlier one is kept, under the id it was stored with.
    EXPECT_EQ(deadlines, (std::vector<std::string>{"due-today", "due-now",
                                                   "task|late|2026-05-06|t-gone",
                                                   "task|late|2026-05-06|t-other", "due-late"}));
    ASSERT_EQ(today->sections[2].items.size(), 1u);
    EXPECT_EQ(today->sections[2].items[0].id, "parcel");

    ASSERT_EQ(today->trips.size(), 2u);
    // The title comes from the destination with "Airport" taken off.
    EXPECT_EQ(today->trips[0].title, "Paris Charles de Gaulle");
    ASSERT_EQ(today->trips[0].items.size(), 3u);
    EXPECT_EQ(today->trips[0].items[2].id, "back");
    // The trip runs from the departure of the first flight to the arrival of the last, 10 May
    // 08:00 to 14 May 19:00; the hotel lies in between.
    EXPECT_EQ(today->trips[0].startMs, ms(local(2026, 5, 10, 8)));
    EXPECT_EQ(today->trips[0].endMs, ms(local(2026, 5, 14, 19)));
    EXPECT_EQ(today->trips[1].id, "again") << "the return flight closed the first trip";

    // A trip 40 days ahead shows only when the focus reaches it.
    auto focused = upcoming_items_and_trips(*store, now, local(2026, 6, 11), london);
    // The two trips of May are still there, and the flight of 10 June joins them.
    ASSERT_TRUE(focused);
    EXPECT_EQ(focused->trips.size(), 3u);

    // Dismissed items leave the lists until they are restored.
    EXPECT_EQ(call("detected.dismiss", {{"id", "parcel"}}), nullptr);
    // The parcel was the only delivery left, so its whole section goes away instead of staying
    // empty.
    EXPECT_EQ(upcoming_items_and_trips(*store, now, std::nullopt, london)->sections.size(), 2u);
    EXPECT_EQ(call("detected.restore", {{"id", "parcel"}}), nullptr);
    EXPECT_EQ(upcoming_items_and_trips(*store, now, std::nullopt, london)->sections.size(), 3u);
    // An unknown id isn't an error: dismissing what is already gone gives the same null result as
    // a real dismissal.
    EXPECT_EQ(call("detected.dismiss", {{"id", "nothing"}}), nullptr);
}

// A repeating meeting is stored with its first date and still shows on each later day it
// repeats on; a series that has ended, or that skips today, does not.
TEST_F(DetectionCommands, TodayListsTheOccurrenceOfARepeatingMeeting)
{
    using K = core::DetectedKind;
    // One series per row, with a rule and the start Today should show. The excluded starts default
    // to none, so a row may end after the expected start.
    struct Case {
        std::string id;
        core::Timestamp first;
        std::string rule;
        std::optional<core::Timestamp> shown; // the start listed today, if any
        std::vector<core::Timestamp> excluded = {};
    };
    // Today is Friday 1 May 2026, 10:00 in London.
    const std::vector<Case> cases = {
        {"weekly", local(2026, 1, 2, 14), "FREQ=WEEKLY", local(2026, 5, 1, 14)},
        {"other-days", local(2026, 1, 5, 14), "FREQ=WEEKLY;BYDAY=MO,WE", std::nullopt},
        {"weekdays", local(2026, 1, 5, 14), "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR",
         local(2026, 5, 1, 14)},
        {"fortnight-off", local(2026, 4, 24, 14), "FREQ=WEEKLY;INTERVAL=2", std::nullopt},
        {"fortnight-on", local(2026, 4, 17, 14), "FREQ=WEEKLY;INTERVAL=2", local(2026, 5, 1, 14)},
        {"counted-out", local(2026, 4, 1, 14), "FREQ=DAILY;COUNT=30", std::nullopt},
        {"counted-in", local(2026, 4, 1, 14), "FREQ=DAILY;COUNT=31", local(2026, 5, 1, 14)},
        {"until-day", local(2026, 4, 1, 14), "FREQ=DAILY;UNTIL=20260430", std::nullopt},
        {"until-time", local(2026, 4, 1, 14), "FREQ=DAILY;UNTIL=20260501T130000Z",
         local(2026, 5, 1, 14)},
        {"monthly", local(2025, 12, 1, 14), "FREQ=MONTHLY", local(2026, 5, 1, 14)},
        {"yearly", local(2019, 5, 1, 14), "FREQ=YEARLY", local(2026, 5, 1, 14)},
        {"over", local(2026, 4, 24, 8), "FREQ=WEEKLY", std::nullopt},
        {"unread-rule", local(2026, 1, 2, 14), "FREQ=MONTHLY;BYDAY=1FR", std::nullopt},
        // A rule that is not worked out still shows its first date.
        {"first-only", local(2026, 5, 1, 14), "FREQ=DAILY;UNTIL=soon", local(2026, 5, 1, 14)},
        {"first-of-odd", local(2026, 5, 1, 15), "FREQ=MONTHLY;BYDAY=1FR", local(2026, 5, 1, 15)},
        {"long-ago", local(1931, 5, 1, 14), "FREQ=DAILY;COUNT=999999999", local(2026, 5, 1, 14)},
        {"starts-later", local(2026, 5, 8, 14), "FREQ=WEEKLY", std::nullopt},
        // A series begun more than a century ago still meets, and its count still ends it.
        {"century-weekly", local(1900, 1, 5, 14), "FREQ=WEEKLY", local(2026, 5, 1, 14)},
        {"century-weekdays", local(1900, 1, 1, 14), "FREQ=WEEKLY;BYDAY=MO,FR",
         local(2026, 5, 1, 14)},
        {"century-quarterly", local(1910, 2, 1, 14), "FREQ=MONTHLY;INTERVAL=3",
         local(2026, 5, 1, 14)},
        {"century-quarterly-off", local(1910, 3, 1, 14), "FREQ=MONTHLY;INTERVAL=3", std::nullopt},
        {"century-yearly-in", local(1899, 5, 1, 14), "FREQ=YEARLY;COUNT=128",
         local(2026, 5, 1, 14)},
        {"century-yearly-out", local(1899, 5, 1, 14), "FREQ=YEARLY;COUNT=127", std::nullopt},
        {"century-counted-in", local(1900, 1, 5, 14), "FREQ=DAILY;INTERVAL=7;COUNT=6592",
         local(2026, 5, 1, 14)},
        {"century-counted-out", local(1900, 1, 5, 14), "FREQ=WEEKLY;COUNT=6591", std::nullopt},
        {"century-monthly-counted", local(1900, 1, 1, 14), "FREQ=MONTHLY;COUNT=1517",
         local(2026, 5, 1, 14)},
        // Dates the series leaves out do not show, and still count toward its count.
        {"left-out", local(2026, 1, 2, 14), "FREQ=WEEKLY", std::nullopt,
         {local(2026, 4, 24, 14), local(2026, 5, 1, 14)}},
        {"left-out-other", local(2026, 1, 2, 14), "FREQ=WEEKLY", local(2026, 5, 1, 14),
         {local(2026, 4, 24, 14), local(2026, 5, 8, 14)}},
        {"left-out-counted", local(2026, 4, 1, 14), "FREQ=DAILY;COUNT=30", std::nullopt,
         {local(2026, 4, 10, 14)}},
    };
    // One at a time: the section lists six meetings at most.
    for (const auto& c : cases) {
        // Each meeting lasts an hour. That decides the "over" case: its occurrence today ran from
        // 08:00 to 09:00 and has ended by 10:00, while the others that fall on today start at
        // 14:00 or 15:00.
        auto meeting = item(c.id, K::meeting, "Standup", c.first, c.first + std::chrono::hours(1));
        meeting.recurrence = c.rule;
        meeting.excludedStarts = c.excluded;
        // The counts sit right at their limits. Daily from 1 April, 1 May is the 31st date, so
        // COUNT=31 shows it and COUNT=30 doesn't. Yearly from 1899, 2026 is the 128th. Weekly from
        // 5 January 1900, 1 May 2026 comes 6591 weeks later and is the 6592nd. An UNTIL of 13:00
        // UTC is 14:00 in London and still includes that occurrence.
        save({meeting});
        auto today = upcoming_items_and_trips(*store, now, std::nullopt, london);
        ASSERT_TRUE(today) << today.error();
        // Gathers every start listed under this id instead of stopping at the first, so an
        // occurrence shown twice fails as well.
        std::vector<std::int64_t> starts;
        for (const auto& section : today->sections)
            if (section.kind == views::TodaySectionKind::meetings)
                for (const auto& view : section.items)
                    if (view.id == c.id && view.startMs)
                        starts.push_back(*view.startMs);
        if (c.shown)
            EXPECT_EQ(starts, std::vector<std::int64_t>{ms(*c.shown)}) << c.id;
        else
            EXPECT_TRUE(starts.empty()) << c.id;
        // Takes the meeting off the list before the next case is stored. Otherwise the earlier
        // ones would fill the six places and push out the one being checked.
        EXPECT_EQ(call("detected.dismiss", {{"id", c.id}}), nullptr) << c.id;
    }
}

// An invitation that moves one occurrence of a series, or cancels it, takes that occurrence's
// place: neither Today nor the conversation shows it a second time at its old hour.
TEST_F(DetectionCommands, AnOccurrenceAnotherInvitationReplacedIsLeftOut)
{
    using K = core::DetectedKind;
    // The Message-ID is the one item() gives as source. That is how the conversation of this mail
    // comes to hold the items saved below.
    const auto id = mail("INBOX", 1, "<src@x>", "Review", now - std::chrono::hours(1), "Moved.");
    const auto thread = text("SELECT threadID FROM message WHERE id = ?", id);
    // Today is Friday 1 May 2026; the series meets on Fridays at 14:00 London time (13:00 UTC).
    auto moved_series = item("meeting|uid:moved", K::meeting, "Review", local(2026, 1, 2, 14),
                             local(2026, 1, 2, 15));
    moved_series.recurrence = "FREQ=WEEKLY";
    // The id of a replaced occurrence is the id of its series followed by the old start in UTC:
    // 14:00 in London on 1 May is 20260501T130000Z. The item itself carries the new time, 16:00.
    auto moved = item("meeting|uid:moved|20260501T130000Z", K::meeting, "Review",
                      local(2026, 5, 1, 16), local(2026, 5, 1, 17));
    auto cancelled_series =
        item("meeting|uid:off", K::meeting, "Sync", local(2026, 1, 2, 14), local(2026, 1, 2, 15));
    cancelled_series.recurrence = "FREQ=WEEKLY";
    auto cancelled = item("meeting|uid:off|20260501T130000Z", K::meeting, "Sync",
                          local(2026, 5, 1, 14), local(2026, 5, 1, 15));
    cancelled.isCancelled = true;
    // Both series begin in winter and are looked at in summer. The zone keeps them at 14:00 on the
    // London clock; counted in UTC from January they would come out at 15:00 in May.
    moved_series.timeZone = cancelled_series.timeZone = "Europe/London";
    save({moved_series, moved, cancelled_series, cancelled});

    auto today = upcoming_items_and_trips(*store, now, std::nullopt, london);
    ASSERT_TRUE(today) << today.error();
    std::vector<std::pair<std::string, std::int64_t>> listed;
    for (const auto& section : today->sections)
        if (section.kind == views::TodaySectionKind::meetings)
            for (const auto& view : section.items)
                listed.emplace_back(view.id, view.startMs.value_or(0));
    // One entry in all. The moved series doesn't also show at 14:00, and the other series shows
    // nothing, since its occurrence today is the cancelled one.
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::int64_t>>{
                          {"meeting|uid:moved|20260501T130000Z", ms(local(2026, 5, 1, 16))}}));

    // The conversation lists each series at its next occurrence left as it was: next Friday.
    const auto detections = call("thread.detections", {{"id", thread}});
    ASSERT_FALSE(detections.contains("error")) << detections;
    std::map<std::string, std::int64_t> in_conversation;
    for (const auto& view : detections["items"])
        in_conversation[view["id"].get<std::string>()] = view["startMs"].get<std::int64_t>();
    // The cancelled occurrence isn't listed itself, yet it still holds its place: its series goes
    // on to 8 May and not to today at 14:00.
    EXPECT_EQ(in_conversation,
              (std::map<std::string, std::int64_t>{
                  {"meeting|uid:moved", ms(local(2026, 5, 8, 14))},
                  {"meeting|uid:moved|20260501T130000Z", ms(local(2026, 5, 1, 16))},
                  {"meeting|uid:off", ms(local(2026, 5, 8, 14))}}));
}

// The conversation lists a repeating meeting at its next date, as Today does, not at its first.
TEST_F(DetectionCommands, ConversationListsARepeatingMeetingAtItsNextDate)
{
    using K = core::DetectedKind;
    // Stored under the Message-ID that item() uses as source, so that asking for this conversation
    // finds the items.
    const auto id = mail("INBOX", 1, "<src@x>", "Standup", now - std::chrono::hours(1), "Weekly.");
    const auto thread = text("SELECT threadID FROM message WHERE id = ?", id);
    // Today is Friday 1 May 2026, 10:00 in London.
    auto today = item("today", K::meeting, "A", local(2026, 1, 2, 14), local(2026, 1, 2, 15));
    today.recurrence = "FREQ=WEEKLY";
    // Mondays at 09:00. The next would be 4 May, which is left out, so the search has to go on to
    // 11 May.
    auto skipped = item("skipped", K::meeting, "B", local(2026, 1, 5, 9), local(2026, 1, 5, 10));
    skipped.recurrence = "FREQ=WEEKLY";
    skipped.excludedStarts = {local(2026, 5, 4, 9)};
    // Its last Monday came before 1 March, so there is no next date and the conversation doesn't
    // list it at all.
    auto over = item("over", K::meeting, "C", local(2026, 1, 5, 9), local(2026, 1, 5, 10));
    over.recurrence = "FREQ=WEEKLY;UNTIL=20260301";
    // Begins a month from now. The next date of a series that hasn't begun is its first.
    auto later = item("later", K::meeting, "D", local(2026, 6, 1, 9), local(2026, 6, 1, 10));
    later.recurrence = "FREQ=DAILY";
    auto once = item("once", K::meeting, "E", local(2026, 5, 2, 9));
    // Every second Friday since 5 January 1900. 1 May 2026 is 6591 weeks later, an odd number and
    // so an off week; the next date is 8 May.
    auto ancient = item("ancient", K::meeting, "F", local(1900, 1, 5, 14), local(1900, 1, 5, 15));
    ancient.recurrence = "FREQ=WEEKLY;INTERVAL=2";
    // The items that repeat get a zone, so their hour stays the same from winter to summer. "once"
    // has no rule and needs none.
    for (auto* series : {&today, &skipped, &over, &later, &ancient})
        series->timeZone = "Europe/London";
    save({today, skipped, over, later, once, ancient});

    const auto detections = call("thread.detections", {{"id", thread}});
    ASSERT_FALSE(detections.contains("error")) << detections;
    std::map<std::string, std::int64_t> listed;
    for (const auto& view : detections["items"])
        listed[view["id"].get<std::string>()] = view["startMs"].get<std::int64_t>();
    EXPECT_EQ(listed,
              (std::map<std::string, std::int64_t>{{"today", ms(local(2026, 5, 1, 14))},
                                                   {"skipped", ms(local(2026, 5, 11, 9))},
                                                   {"later", ms(local(2026, 6, 1, 9))},
                                                   {"once", ms(local(2026, 5, 2, 9))},
                                                   {"ancient", ms(local(2026, 5, 8, 14))}}));
}

// No alias is stored here, unlike in the Today test. The two ids agree in everything but the
// thread at the end, and within one conversation that is enough to make them the same task.
TEST_F(DetectionCommands, ConversationListsATaskOfMergedConversationsOnce)
{
    using K = core::DetectedKind;
    const auto id = mail("INBOX", 1, "<src@x>", "Invoice", now - std::chrono::hours(1), "Pay.");
    const auto thread = text("SELECT threadID FROM message WHERE id = ?", id);
    // Found in each conversation before they merged: the same task under two ids.
    save({item("task|pay|2026-05-02|" + thread, K::task, "Pay", local(2026, 5, 2)),
          item("task|pay|2026-05-02|a:<absorbed@x>", K::task, "Pay", local(2026, 5, 2)),
          item("task|pay|2026-05-03|" + thread, K::task, "Pay", local(2026, 5, 3))});
    const auto detections = call("thread.detections", {{"id", thread}});
    ASSERT_FALSE(detections.contains("error")) << detections;
    std::vector<std::string> listed;
    for (const auto& view : detections["items"])
        listed.push_back(view["id"].get<std::string>());
    // The copy that carries this conversation's own id is the one listed. The task of 3 May has
    // the same title and another date, so it stays a task of its own.
    EXPECT_EQ(listed, (std::vector<std::string>{"task|pay|2026-05-02|" + thread,
                                                "task|pay|2026-05-03|" + thread}));
}

// The names come from the titles of mail, which may hold anything, so separators, length and blank
// titles are each tried. The files are private to the user: 0700 for the folder and 0600 for each
// file.
TEST_F(DetectionCommands, CalendarFilesAreNamedSafelyAndWrittenWhole)
{
    const auto folder = root / "cal";
    ASSERT_TRUE(ensure_calendar_folder(folder));
    EXPECT_EQ(mode_of(folder), 0700u);
    // Writes a real file each time and gives back its name, so later calls meet the files of
    // earlier ones.
    auto name = [&](std::string title) {
        auto path = write_calendar_file(folder, title, "BEGIN:VCALENDAR\r\n");
        EXPECT_TRUE(path) << title;
        EXPECT_EQ(mode_of(*path), 0600u);
        return path ? path->filename().string() : std::string();
    };
    EXPECT_EQ(name("Trip a/b\\c"), "Trip a-b-c.ics");
    // A title is cut to 60 characters, not counting the ending.
    EXPECT_EQ(name(std::string(100, 'x')), std::string(60, 'x') + ".ics");
    EXPECT_EQ(name(""), "event.ics");
    // Dots and spaces alone leave no usable name, so this falls back to "event" like the empty
    // title above. That name is taken by now, hence the "(2)"; the earlier file isn't overwritten.
    EXPECT_EQ(name("  ..  "), "event (2).ics");
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++files;
    // One file for each of the four calls. Anything more would be left over from writing.
    EXPECT_EQ(files, 4u) << "no temporary file is left behind";
    // A plain file stands where the folder should be. It is reported as an error and not replaced.
    std::ofstream(root / "plain") << "x";
    EXPECT_EQ(ensure_calendar_folder(root / "plain").error(),
              (root / "plain").string() + " isn't a folder");

    EXPECT_EQ(calendar_file_url("/tmp/My Trip.ics"), "file:///tmp/My%20Trip.ics");
    // A path with a drive letter gets a slash in front and its backslashes turned, so the letter
    // doesn't end up in the host part of the URL.
    EXPECT_EQ(calendar_file_url("C:\\cal\\x.ics"), "file:///C:/cal/x.ics");
    // At most one placeholder is filled. The numbered form goes first even when it stands later in
    // the text, so "%@ %1$@" gives "%@ A"; a text without a placeholder comes back unchanged.
    EXPECT_EQ(fill_text_placeholder("Accepted: %@", "Planning"), "Accepted: Planning");
    EXPECT_EQ(fill_text_placeholder("%1$@ and %1$@", "A"), "A and %1$@");
    EXPECT_EQ(fill_text_placeholder("%@ %1$@", "A"), "%@ A");
    EXPECT_EQ(fill_text_placeholder("none", "A"), "none");
}

// Goes through the places in order of preference by changing one variable at a time, so the steps
// depend on what the earlier ones have set.
TEST_F(DetectionCommands, CalendarFolderFollowsTheEnvironment)
{
    state->test_mode.test_only = false;
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("XDG_CACHE_HOME", "relative", 1);
    ::setenv("HOME", "/home/u", 1);
    // With no runtime folder the cache folder is used. A relative XDG_CACHE_HOME is passed over,
    // which leaves ".cache" under HOME.
    EXPECT_EQ(calendar_folder(*state), "/home/u/.cache/app.wrenhollow.WrenHollow/Calendar");
    ::setenv("XDG_RUNTIME_DIR", "/run/user/1", 1);
    ::setenv("FLATPAK_ID", "bad/id", 1);
    // The runtime folder goes before the cache. An id with a slash in it isn't used as part of the
    // path, so the result is the same as without Flatpak.
    EXPECT_EQ(calendar_folder(*state), "/run/user/1/app.wrenhollow.WrenHollow/Calendar");
    ::setenv("FLATPAK_ID", "app.wrenhollow.WrenHollow", 1);
    // With a valid id the folder lies below "app/" and the id, the part of the runtime folder that
    // a Flatpak sandbox shares with the host.
    EXPECT_EQ(calendar_folder(*state), "/run/user/1/app/app.wrenhollow.WrenHollow/Calendar");
    ::unsetenv("FLATPAK_ID");
    state->test_mode.test_only = true;
    // A test copy stays inside its own data folder whatever the environment says; the variables
    // set above are still in place here.
    EXPECT_EQ(calendar_folder(*state), root / "data" / "Calendar");
}

// Adds the same item three times: as a test copy, as an ordinary copy whose opener works, and with
// an opener that fails. The clock moves on each time, so the record of each attempt can be told
// apart by its time.
TEST_F(DetectionCommands, CalendarAddWritesOpensAndRecords)
{
    save({item("meet", core::DetectedKind::meeting, "Review", local(2026, 5, 3, 14),
               local(2026, 5, 3, 15))});
    // Even when nothing is opened in a test copy, the file is written and the addition recorded;
    // the second call reports this time as the previous one.
    auto first = call("calendar.add", {{"itemId", "meet"}});
    ASSERT_FALSE(first.contains("error")) << first;
    EXPECT_EQ(first["opened"], false) << "test copies never open files";
    EXPECT_EQ(first["previouslyAddedMs"], nullptr);
    EXPECT_EQ(first["addedAtMs"], ms(now));
    const std::string path = first["path"];
    EXPECT_EQ(std::filesystem::path(path).parent_path(), root / "data" / "Calendar");
    std::ifstream in(path);
    std::string ics((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(ics.find("SUMMARY:Review"), std::string::npos);

    // An ordinary copy hands the file to the opener as an argument vector.
    state->test_mode.test_only = false;
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    std::vector<std::vector<std::string>> opened;
    {
        std::lock_guard lock(state->file_opener_mutex);
        state->file_opener = [&](std::vector<std::string> argv) {
            opened.push_back(argv);
            return true;
        };
    }
    clock->set_ms(ms(now) + 60'000);
    auto second = call("calendar.add", {{"itemId", "meet"}, {"messageId", nullptr}});
    ASSERT_FALSE(second.contains("error")) << second;
    EXPECT_EQ(second["opened"], true);
    // A minute has passed on the clock, so this can only be the time of the first addition and not
    // the current one.
    EXPECT_EQ(second["previouslyAddedMs"], ms(now));
    ASSERT_EQ(opened.size(), 1u);
    // Program and file URL are two separate arguments, so no shell takes the URL apart.
    EXPECT_EQ(opened[0], (std::vector<std::string>{
                             "xdg-open", calendar_file_url(second["path"].get<std::string>())}));
    EXPECT_EQ(mode_of(second["path"].get<std::string>()), 0600u);

    // An opener that cannot be started (no xdg-open on this desktop) puts nothing into the
    // calendar, and the addition is neither reported nor recorded.
    {
        std::lock_guard lock(state->file_opener_mutex);
        state->file_opener = [](std::vector<std::string>) { return false; };
    }
    clock->set_ms(ms(now) + 120'000);
    EXPECT_EQ(call("calendar.add", {{"itemId", "meet"}, {"messageId", nullptr}}),
              json({{"error", "Files can't be opened from here."}}));
    // Looks for a record at exactly the time of the failed attempt. The two earlier additions have
    // other times and don't count.
    EXPECT_EQ(count("SELECT count(*) FROM addedToCalendar WHERE addedAt = " +
                    std::to_string(ms(now) + 120'000)),
              0);

    // Three refusals, each with its own text: no id given at all, an item that doesn't exist, and
    // a message that doesn't exist.
    EXPECT_EQ(call("calendar.add", json::object()), json({{"error", "Nothing to add."}}));
    EXPECT_EQ(call("calendar.add", {{"itemId", "gone"}}),
              json({{"error", "This isn't here any more."}}));
    EXPECT_EQ(call("calendar.add", {{"messageId", "a/INBOX#99"}}),
              json({{"error", "This message isn't here any more."}}));
}

// A meeting counts as called off by its method, CANCEL, or by its status, CANCELLED, in any letter
// case. The view then asks for no reply and says that it is a cancellation.
TEST_F(DetectionCommands, ACalledOffMeetingAsksForNoAnswer)
{
    // Puts in the given method, and a STATUS line inside the event unless the status is empty. The
    // 14 is the length of "METHOD:REQUEST".
    const auto with = [](std::string_view method, std::string_view status) {
        std::string ics(invitation_ics);
        ics.replace(ics.find("METHOD:REQUEST"), 14, "METHOD:" + std::string(method));
        if (!status.empty())
            ics.insert(ics.find("END:VEVENT"), "STATUS:" + std::string(status) + "\r\n");
        return ics;
    };
    // Makes the user the organiser, with the address in other letter case than the account has it.
    // The 23 is the length of the text replaced.
    const auto own = [](std::string ics) {
        ics.replace(ics.find("mailto:anna@example.org"), 23, "mailto:ME@example.com");
        return ics;
    };
    const struct {
        std::string ics;
        bool expects_reply;
        bool cancellation;
    } cases[] = {
        {with("REQUEST", ""), true, false},
        {with("REQUEST", "CONFIRMED"), true, false},
        {with("REQUEST", "CANCELLED"), false, true},
        {with("request", "cancelled"), false, true},
        {with("CANCEL", ""), false, true},
        // The user's own event asks nothing of them, as answering it is refused.
        {own(with("REQUEST", "")), false, false},
    };
    std::uint32_t uid = 1;
    for (const auto& c : cases) {
        // The uid, the Message-ID and the subject change with every case, so each mail gets a
        // conversation of its own and exactly one invitation is listed in it.
        const auto id = mail("INBOX", uid, "<called-off-" + std::to_string(uid) + "@x>",
                             "Meeting " + std::to_string(uid), now - std::chrono::hours(1), "Hi.");
        ++uid;
        sql("UPDATE message SET calendarICS = ? WHERE id = ?", c.ics, id);
        const auto thread = text("SELECT threadID FROM message WHERE id = ?", id);
        auto detections = call("thread.detections", {{"id", thread}});
        ASSERT_EQ(detections["invitations"].size(), 1u) << detections;
        EXPECT_EQ(detections["invitations"][0]["expectsReply"], c.expects_reply) << c.ics;
        EXPECT_EQ(detections["invitations"][0]["isCancellation"], c.cancellation) << c.ics;
    }
}

TEST_F(DetectionCommands, OnlyAnInvitationToTheUserIsAnswered)
{
    // A cancellation, an attendee's own answer and the user's own event hold nothing to answer:
    // no answer is stored and no reply goes out.
    const auto id = mail("INBOX", 1, "<inv@x>", "Invitation: Planning", now - std::chrono::hours(1),
                         "Please join.");
    // The piece to replace has to occur in the text: when find doesn't find it, replace throws
    // std::out_of_range and the case fails loudly instead of testing an unchanged invitation.
    const auto with = [](std::string_view from, std::string_view to) {
        std::string ics(invitation_ics);
        ics.replace(ics.find(from), from.size(), to);
        return ics;
    };
    const std::string called_off = "This invitation was called off, so there's nothing to answer.";
    const std::string an_answer =
        "This message answers an invitation; there's nothing in it to answer.";
    const struct {
        std::string ics;
        std::string refusal;
    } cases[] = {
        {with("METHOD:REQUEST", "METHOD:CANCEL"), called_off},
        {with("METHOD:REQUEST", "METHOD:cancel"), called_off},
        {with("END:VEVENT", "STATUS:CANCELLED\r\nEND:VEVENT"), called_off},
        {with("METHOD:REQUEST", "METHOD:REPLY"), an_answer},
        {with("METHOD:REQUEST", "METHOD:Counter"), an_answer},
        {with("mailto:anna@example.org", "mailto:ME@example.com"),
         "You organised this event, so there's nobody to answer."},
    };
    // All cases use the same message and overwrite its calendar. That makes the checks at the end
    // cover all twelve calls: a draft or an answer stored by any one of them would be seen.
    for (const auto& c : cases) {
        sql("UPDATE message SET calendarICS = ? WHERE id = ?", c.ics, id);
        for (const auto* answer : {"accepted", "declined"})
            EXPECT_EQ(call("invite.respond", {{"messageId", id}, {"answer", answer}}),
                      json({{"error", c.refusal}}))
                << c.ics;
    }
    EXPECT_EQ(count("SELECT count(*) FROM draft"), 0);
    EXPECT_EQ(text("SELECT coalesce(inviteResponse, 'none') FROM message WHERE id = ?", id),
              "none");
}

// Follows one invitation from the list to the answer, then through the states of its reply:
// "sending" once queued, "failed" or back to "sending" as the outbox reports, and "notRequested"
// when no reply is wanted.
TEST_F(DetectionCommands, InvitationsAreListedAndAnswered)
{
    const auto id = mail("INBOX", 1, "<inv@x>", "Invitation: Planning", now - std::chrono::hours(1),
                         "Please join.");
    sql("UPDATE message SET calendarICS = ? WHERE id = ?", std::string(invitation_ics), id);
    const auto thread = text("SELECT threadID FROM message WHERE id = ?", id);

    auto detections = call("thread.detections", {{"id", thread}});
    ASSERT_FALSE(detections.contains("error")) << detections;
    EXPECT_EQ(detections["threadId"], thread);
    ASSERT_EQ(detections["invitations"].size(), 1u);
    const auto& invitation = detections["invitations"][0];
    EXPECT_EQ(invitation["summary"], "Planning");
    EXPECT_EQ(invitation["expectsReply"], true);
    EXPECT_EQ(invitation["organizer"]["address"], "anna@example.org");
    // The mail holds a meeting, but it is shown as an invitation and so kept out of the plain
    // items.
    EXPECT_EQ(detections["items"], json::array()) << "the invitation is not listed twice";
    // No detection pass ran in this test, so the row can only come from the command itself.
    EXPECT_EQ(count("SELECT count(*) FROM detection WHERE version = " +
                    std::to_string(store::detection_version)),
              1)
        << "showing the conversation brought it up to date";
    EXPECT_EQ(call("thread.detections", {{"id", "nope"}}),
              json({{"error", "This conversation isn't here any more."}}));

    auto answered = call("invite.respond", {{"messageId", id}, {"answer", "accepted"}});
    ASSERT_FALSE(answered.contains("error")) << answered;
    EXPECT_EQ(answered["told"], true);
    // The name comes from the CN of the organiser, not from the address.
    EXPECT_EQ(answered["organizer"], "Anna");
    const std::string draft_id = answered["draftId"];
    auto draft = store::load_draft(*store, draft_id);
    ASSERT_TRUE(draft && *draft);
    // The command only queues the reply. Sending it is up to the outbox, which isn't running here,
    // so the draft can be looked at in peace.
    EXPECT_EQ((*draft)->state, core::DraftState::queued);
    EXPECT_EQ((*draft)->subject, "Accepted: Planning");
    ASSERT_EQ((*draft)->attachments.size(), 1u);
    EXPECT_EQ((*draft)->attachments[0].filename, "reply.ics");
    EXPECT_EQ((*draft)->attachments[0].mimeType, "text/calendar; method=REPLY; charset=utf-8");
    EXPECT_EQ(text("SELECT inviteReplyStatus FROM message WHERE id = ?", id), "sending");
    // Stored in capitals, as iCalendar writes it, while the command takes and the view gives back
    // the word in small letters.
    EXPECT_EQ(text("SELECT inviteResponse FROM message WHERE id = ?", id), "ACCEPTED");

    // The outbox's outcome follows the reply; other drafts change nothing.
    intel::set_invite_reply_status_for_draft(*store, state->events,
                                             intel::InviteReplyOutcome::failed, draft_id);
    EXPECT_EQ(text("SELECT inviteReplyStatus FROM message WHERE id = ?", id), "failed");
    // A failed reply goes back to waiting, and the message has to say so again, or it would show a
    // failure while the reply is on its way.
    intel::requeue_invite_replies(*store, state->events);
    EXPECT_EQ(text("SELECT inviteReplyStatus FROM message WHERE id = ?", id), "sending");
    intel::set_invite_reply_status_for_draft(*store, state->events, intel::InviteReplyOutcome::sent,
                                             "other-draft");
    // The outcome is matched by the id of the draft. Without that, the sending of any other mail
    // would mark this reply as sent.
    EXPECT_EQ(text("SELECT inviteReplyStatus FROM message WHERE id = ?", id), "sending");

    // An attendee asked not to answer is answered silently.
    std::string silent(invitation_ics);
    silent.replace(silent.find("RSVP=TRUE"), 9, "RSVP=FALSE");
    sql("UPDATE message SET calendarICS = ? WHERE id = ?", silent, id);
    // The subject given here has no effect, since no reply is written.
    auto quiet = call("invite.respond",
                      {{"messageId", id}, {"answer", "declined"}, {"subject", "Nein: %@"}});
    EXPECT_EQ(quiet, json({{"draftId", nullptr}, {"organizer", nullptr}, {"told", false}}));
    EXPECT_EQ(text("SELECT inviteReplyStatus FROM message WHERE id = ?", id), "notRequested");
    // The answer is kept and shown although nobody was told about it.
    EXPECT_EQ(call("thread.detections", {{"id", thread}})["invitations"][0]["response"],
              "declined");
}

// The organiser's address becomes the recipient of a mail. An entry that holds two addresses, with
// the comma escaped or not, or that isn't a mailto address, is refused as a whole; no part of it
// is used.
TEST_F(DetectionCommands, AReplyGoesOnlyToAnOrganiserWithOneMailAddress)
{
    const auto id = mail("INBOX", 1, "<inv@x>", "Invitation: Planning", now - std::chrono::hours(1),
                         "Please join.");
    for (const std::string organizer :
         {"ORGANIZER;CN=Anna:mailto:anna@example.org\\, eve@example.net",
          "ORGANIZER;CN=Anna:mailto:anna@example.org,eve@example.net",
          "ORGANIZER;CN=Anna:sip:anna@example.org;transport=tcp x",
          "ORGANIZER;CN=Anna:urn:uuid:0b3f1c1e-5a41-4c9e-9d7a-6c1e1d8c2f10"}) {
        std::string ics(invitation_ics);
        // The 41 is the length of the text replaced. Each round starts from a new copy of the
        // pattern, so it is always found.
        ics.replace(ics.find("ORGANIZER;CN=Anna:mailto:anna@example.org"), 41, organizer);
        sql("UPDATE message SET calendarICS = ? WHERE id = ?", ics, id);
        EXPECT_EQ(call("invite.respond", {{"messageId", id}, {"answer", "accepted"}}),
                  json({{"error", "This invitation has no organiser to reply to."}}))
            << organizer;
    }
    // A refused answer leaves nothing behind that the outbox could send.
    EXPECT_EQ(count("SELECT count(*) FROM draft"), 0);
}

// Uses É, a letter outside ASCII. Lowering only A to Z would leave "É" and "é" different and miss
// the attendee, so the comparison has to know all letters.
TEST_F(DetectionCommands, AnAttendeeAskedNotToAnswerIsKnownInAnyLetterCase)
{
    // The invitation lower-cases the attendee's address with all its letters; the answering
    // address must be compared the same way.
    sql("UPDATE account SET address = ?", std::string("ÉVA@example.com"));
    std::string ics(invitation_ics);
    // 31 is the length of the text replaced. The attendee now has the account's address and
    // RSVP=FALSE, and the quiet result below shows that the two were matched.
    ics.replace(ics.find("RSVP=TRUE:mailto:me@example.com"), 31,
                "RSVP=FALSE:mailto:ÉVA@example.com");
    const auto id = mail("INBOX", 1, "<inv@x>", "Invitation: Planning", now - std::chrono::hours(1),
                         "Please join.");
    sql("UPDATE message SET calendarICS = ? WHERE id = ?", ics, id);
    EXPECT_EQ(call("invite.respond", {{"messageId", id}, {"answer", "accepted"}}),
              json({{"draftId", nullptr}, {"organizer", nullptr}, {"told", false}}));
    EXPECT_EQ(count("SELECT count(*) FROM draft"), 0);

    // The same goes for the identity that answers: another one would answer for someone the
    // organiser never invited, and the attendee's answer would never arrive.
    const auto account = text("SELECT accountID FROM message WHERE id = ?", id);
    // A second identity of the same account, in small letters, while the invitation below names it
    // with capitals. The account's own address isn't invited there, so falling back to it would
    // show in the draft.
    core::Identity eva;
    eva.id = "eva";
    eva.accountId = account;
    eva.name = "Éva";
    eva.address = "éva@example.org";
    ASSERT_TRUE(store::save_identity(*store, eva));
    // 34 counts bytes, not letters: É takes two in UTF-8, so the text has 33 characters.
    ics.replace(ics.find("RSVP=FALSE:mailto:ÉVA@example.com"), 34,
                "RSVP=TRUE:mailto:ÉVA@example.org");
    sql("UPDATE message SET calendarICS = ? WHERE id = ?", ics, id);
    const auto answered = call("invite.respond", {{"messageId", id}, {"answer", "accepted"}});
    ASSERT_TRUE(answered.value("told", false)) << answered;
    const auto draft = store::load_draft(*store, answered.value("draftId", std::string()));
    ASSERT_TRUE(draft && *draft);
    EXPECT_EQ((*draft)->identityId, "eva");
}

// Follows a chain of answers to one invitation. The message names the reply that belongs to its
// current answer, and each new answer removes that one unless it is already being sent.
TEST_F(DetectionCommands, AChangedAnswerWithdrawsTheReplyNotYetSent)
{
    const auto id = mail("INBOX", 1, "<inv@x>", "Invitation: Planning", now - std::chrono::hours(1),
                         "Please join.");
    sql("UPDATE message SET calendarICS = ? WHERE id = ?", std::string(invitation_ics), id);
    // Gives the id of the reply draft, or an empty string when no reply was written.
    auto answer = [&](std::string text) {
        auto answered = call("invite.respond", {{"messageId", id}, {"answer", text}});
        EXPECT_FALSE(answered.contains("error")) << answered;
        return answered.value("draftId", std::string());
    };
    auto exists = [&](const std::string& draft) {
        auto loaded = store::load_draft(*store, draft);
        return loaded && *loaded;
    };

    // A reply still waiting in the outbox (due, waiting for a retry, or given up on) would
    // reach the organiser after the newer answer and overrule it.
    const auto first = answer("accepted");
    // Moved ten minutes ahead, as a reply that waits for its next try. The second answer has to
    // withdraw it although it isn't due yet.
    sql("UPDATE draft SET sendAt = ? WHERE id = ?", ms(now) + 600'000, first);
    const auto second = answer("declined");
    EXPECT_FALSE(exists(first));
    // A reply given up on is withdrawn too, since it could still be sent later by a retry.
    sql("UPDATE draft SET state = 'failed' WHERE id = ?", second);
    auto third = answer("tentative");
    EXPECT_FALSE(exists(second));
    EXPECT_EQ(text("SELECT inviteReplyDraftID FROM message WHERE id = ?", id), third);

    // An answer given while another was being stored withdraws the reply the message names by
    // then, not the one it named when this answer began.
    const auto before = store::message_by_id(*store, id);
    ASSERT_TRUE(before && *before);
    const auto meanwhile = answer("accepted");
    const auto invite = core::parse_invitation(std::string(invitation_ics));
    ASSERT_TRUE(invite);
    // Called directly and not through the command, which would load the message afresh and never
    // see the outdated copy.
    const auto late = answer_invitation(*state, **before, *invite, core::InviteAnswer::declined,
                                        std::nullopt, std::nullopt);
    ASSERT_TRUE(late) << late.error().message;
    EXPECT_FALSE(exists(meanwhile)) << "it would go out after the later answer's reply";
    // From here on "third" is the reply of this late answer; the one first stored under that name
    // is gone.
    third = late->draftId.value_or("");
    EXPECT_EQ(text("SELECT inviteReplyDraftID FROM message WHERE id = ?", id), third);

    // One the outbox is already sending cannot be taken back.
    sql("UPDATE draft SET state = 'sending' WHERE id = ?", third);
    const auto fourth = answer("accepted");
    EXPECT_TRUE(exists(third));
    EXPECT_TRUE(exists(fourth));
    // Two drafts are left, the one being sent and the new one, each with one calendar file. More
    // would mean that a withdrawn draft had left its attachment behind.
    EXPECT_EQ(count("SELECT count(*) FROM draftAttachment"), 2) << "attachments go with them";

    // A reply that cannot be saved leaves the answer and the reply before it as they were.
    sql("UPDATE draft SET state = 'queued' WHERE id = ?", fourth);
    // The old reply goes and the new one comes in a single answer. When the insert fails, the
    // removal and the new response have to be undone with it, or the organiser would get no answer
    // at all.
    sql("CREATE TRIGGER no_more_drafts BEFORE INSERT ON draft BEGIN SELECT RAISE(ABORT, 'disk "
        "full'); END");
    auto refused = call("invite.respond", {{"messageId", id}, {"answer", "declined"}});
    EXPECT_TRUE(refused.contains("error")) << refused;
    EXPECT_TRUE(exists(fourth));
    EXPECT_EQ(text("SELECT inviteReplyDraftID FROM message WHERE id = ?", id), fourth);
    EXPECT_EQ(text("SELECT inviteResponse FROM message WHERE id = ?", id), "ACCEPTED");

    // A later answer the organiser wants no reply to withdraws the unsent one all the same.
    sql("DROP TRIGGER no_more_drafts");
    std::string silent(invitation_ics);
    silent.replace(silent.find("RSVP=TRUE"), 9, "RSVP=FALSE");
    sql("UPDATE message SET calendarICS = ? WHERE id = ?", silent, id);
    EXPECT_EQ(call("invite.respond", {{"messageId", id}, {"answer", "declined"}}),
              json({{"draftId", nullptr}, {"organizer", nullptr}, {"told", false}}));
    EXPECT_FALSE(exists(fourth));
    EXPECT_TRUE(exists(third)) << "the one being sent stays";
    // With no reply wanted and the old one withdrawn, the message must name no draft. Otherwise it
    // would point at one that no longer exists.
    EXPECT_EQ(count("SELECT count(*) FROM message WHERE inviteReplyDraftID IS NULL AND id = '" +
                    id + "'"),
              1);
}

// Runs the real background task and watches it through the store. It has to work at once when it
// starts, then rest until an event arrives, without looking at the store in between.
TEST_F(DetectionCommands, TheBackgroundTaskPassesBackToBackThenWaitsForEvents)
{
    mail("INBOX", 1, "<1@x>", "Lunch", now - std::chrono::hours(2), "See you.");
    intel::DetectionTaskSettings settings;
    settings.clock = clock;
    // Far longer than the test runs, so waking by time can't be what finds the second mail; the
    // event has to do it.
    settings.idle_wake = std::chrono::hours(1);
    // Atomic because the task may count on another thread while the test reads.
    std::atomic<int> woken = 0;
    settings.wake_ai = [&] { ++woken; };
    auto events = sync::make_app_event_channel();
    auto task = intel::start_detection_task(runtime, store, events, settings);
    // Waits up to 200 times 25 ms, 5 seconds, for the count to be reached, then reads it once
    // more, so a failure shows the number really found.
    auto wait_for_rows = [&](std::int64_t n) {
        for (int i = 0; i < 200 && count("SELECT count(*) FROM detection") != n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return count("SELECT count(*) FROM detection");
    };
    EXPECT_EQ(wait_for_rows(1), 1);
    // The batch that found work is followed at once by one that finds none; then it waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Stored without any event, so the task has no way to know of it yet. The pause after it gives
    // a task that polls the time to show itself.
    mail("INBOX", 2, "<2@x>", "Dinner", now - std::chrono::hours(1), "See you.");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(count("SELECT count(*) FROM detection"), 1) << "idle until woken";
    sync::broadcast_app_event(events, sync::app_event::NewMail{"a", {}});
    EXPECT_EQ(wait_for_rows(2), 2);
    // Waited for separately, because the row may be visible before the callback has run.
    for (int i = 0; i < 200 && woken < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // Exactly two: the batches that found nothing don't wake the worker, or the number would be
    // higher.
    EXPECT_EQ(woken, 2) << "the AI worker is woken once per batch that examined mail";
    // The callback refers to a local variable of this test, so the task must not go on past its
    // end. The checks above are EXPECTs and don't leave early, so this line is reached even when
    // one fails.
    task.abort();
}
