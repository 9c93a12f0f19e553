// Today with the morning brief's state, the brief's settings and writing on request, the
// cloud receipt, and the insights commands, on a real application state.
#include "api/ai/today_commands.hpp"
#include "api/command_fixture.hpp"
#include "intel/ai/brief.hpp"
#include "intel/ai/transport.hpp"
#include "intel/intel.hpp"
#include "store/detections.hpp"
#include "store/ingest.hpp"
#include "store/insights.hpp"
#include "store/thread_lists.hpp"

#include <gtest/gtest.h>

namespace wh::api {
namespace {

using Json = nlohmann::json;

// British Summer Time applies on the May and June dates below, so local time runs an hour ahead of
// UTC: 10:00 on 1 May is 09:00 UTC.
const auto london = *platform::TimeZone::named("Europe/London");

// Reads the arguments as London wall-clock time and goes through milliseconds to a store
// timestamp. Both conversions are dereferenced unchecked, so pass only dates and times that exist.
core::Timestamp local(int y, int mo, int d, int h = 0, int mi = 0)
{
    return *platform::precise_from_ms(*london.to_instant({y, mo, d, h, mi, 0, 0}));
}

// Brings a timestamp to the unit of the JSON fields ending in Ms, cutting off anything finer than
// a millisecond.
std::int64_t ms(core::Timestamp at)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// Puts an Intel built on a test clock and a fixed zone into the application state, so that tests
// can work from two sides: they change rows or settings directly, then look at what the commands
// return through call(). The helpers put mail and detected items into the same store that the
// commands read.
class AiTodayCommands : public test::AppStateFolder {
protected:
    void SetUp() override
    {
        AppStateFolder::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked here before state and store are used.
        if (HasFatalFailure())
            return;
        intel::IntelParts parts;
        parts.dataFolder = state->data_folder;
        parts.store = store;
        parts.events = state->events;
        parts.transport = std::make_shared<intel::ai::HttpTransport>(runtime);
        // The same clock object goes into Intel and is read by the fixture, which fixes what
        // counts as today at 1 May 2026 whenever the tests run.
        parts.clock = clock;
        parts.zone = [] { return london; };
        ai = intel::Intel::make(std::move(parts));
        // The local server answered a moment ago, so no command checks it again.
        ai->with_state([&](intel::IntelState& s) {
            s.localAnswered = true;
            s.lastProbe = clock->steady_now();
        });
        // Commands and tests share this one object, so a setting changed through with_state is
        // seen by the next call().
        state->intel = ai;
    }

    // Ingests one message into the inbox of account "a" and returns its stored id, or an empty
    // string on failure. The Message-ID is built from the hint and the uid: mail(1, "m", ...)
    // becomes <m1@x>, which later mail names in references to join its thread. Without references,
    // a message starts a thread of its own.
    std::string mail(std::int64_t uid, std::string thread_hint, core::Timestamp date,
                     std::optional<std::vector<std::string>> references = {})
    {
        mime::MessageSummary s;
        s.messageID = "<" + thread_hint + std::to_string(uid) + "@x>";
        s.subject = "Plans";
        s.from = {"Anna", "anna@example.org"};
        s.to = {{"Me", "me@example.com"}};
        s.date = date;
        if (references) {
            s.references = *references;
            // The last reference is the direct parent, so a list that is given must not be empty.
            s.inReplyTo = references->back();
        }
        auto r = store->write_transaction(
            [&](platform::Connection& c)
                -> store::StoreResult<std::optional<store::IngestedMessage>> {
                return store::ingest_message(c, "a", "a/INBOX", uid, s);
            });
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value. The result has two layers, the transaction's outcome and an optional
        // message, and both must be there.
        EXPECT_TRUE(r && *r);
        return r && *r ? (*r)->id : std::string();
    }

    std::string thread_of(const std::string& message)
    {
        auto v = store->read_transaction([&](platform::Connection& c) {
            return store::from_sql(
                c.query_value<std::string>("SELECT threadID FROM message WHERE id = ?", message));
        });
        return v ? *v : std::string();
    }

    // Builds a detection whose source is account "a" and message <src@x>; the tests save it under
    // that same pair. Its thread id, "t-" and the item's id, belongs to no mail ingested here.
    core::DetectedItem item(std::string id, core::DetectedKind kind, core::Timestamp start,
                            core::Timestamp end)
    {
        core::DetectedItem i;
        i.id = std::move(id);
        i.kind = kind;
        i.title = "Item " + i.id;
        i.start = start;
        i.end = end;
        i.source.accountId = "a";
        i.source.messageId = "<src@x>";
        i.source.threadId = "t-" + i.id;
        i.source.sentAt = start;
        return i;
    }

    // Must stay above clock, whose initializer reads it: members are initialized in the order they
    // are declared.
    core::Timestamp now = local(2026, 5, 1, 10);
    std::shared_ptr<platform::TestClock> clock = std::make_shared<platform::TestClock>(ms(now));
    intel::IntelPtr ai;
};

TEST_F(AiTodayCommands, TodayCombinesDetectionSectionsWithTheBriefState)
{
    using K = core::DetectedKind;
    // Fifty days after the fixture's today, too far ahead for the plain Today view but still found
    // when it is the focused item.
    auto far = item("far", K::flight, local(2026, 6, 20, 8), local(2026, 6, 20, 10));
    far.travel = core::Travel{};
    far.travel->from = core::Place{"Oslo", std::nullopt};
    far.travel->to = core::Place{"Rome", std::nullopt};
    std::vector<core::DetectedItem> items = {
        item("standup", K::meeting, local(2026, 5, 1, 15), local(2026, 5, 1, 16)), far};
    store::MessageDetections saved{"a", "<src@x>", items, false};
    ASSERT_TRUE(store::save_detections(*store, std::span(&saved, 1), now));

    auto today = call("today.get", Json{{"focusItemId", nullptr}});
    ASSERT_FALSE(today.contains("error")) << today.dump();
    // Only the meeting makes a section; the flight saved along with it appears neither here nor
    // among the trips.
    ASSERT_EQ(today["sections"].size(), 1u);
    EXPECT_EQ(today["sections"][0]["kind"], "meetings");
    EXPECT_EQ(today["sections"][0]["items"][0]["id"], "standup");
    EXPECT_TRUE(today["trips"].empty());
    EXPECT_EQ(today["summary"], Json({{"state", "notWritten"}}));
    EXPECT_EQ(today["builtAtMs"], ms(now));

    // The opened item reaches further ahead; a removed one is as if none were given.
    EXPECT_EQ(call("today.get", Json{{"focusItemId", "far"}})["trips"].size(), 1u);
    EXPECT_TRUE(call("today.get", Json{{"focusItemId", "gone"}})["trips"].empty());

    // The brief's line has to cite a thread that is really in the store, since lines citing only
    // unknown threads are left out when Today is read.
    const auto thread = thread_of(mail(1, "p", now - std::chrono::hours(1)));
    // The day must be the local date of now for the brief to count as today's. The 77 is just a
    // recognizable time, expected back unchanged as writtenAtMs.
    intel::write_morning_brief(*ai, {"2026-05-01", {{"Pay the invoice", {thread}}}, 77, "en"});
    auto ready = call("today.get", Json::object())["summary"];
    EXPECT_EQ(ready["state"], "ready");
    EXPECT_EQ(ready["lines"][0]["text"], "Pay the invoice");
    EXPECT_EQ(ready["writtenAtMs"], 77);
    // This brief was stored without a writer, and the reply may either omit the field or give
    // null.
    EXPECT_TRUE(!ready.contains("writer") || ready["writer"].is_null());

    // With the engine off, even the brief that was ready a moment ago is withheld, and the summary
    // holds nothing but its state.
    ai->with_state([](intel::IntelState& s) { s.settings.engineOff = true; });
    EXPECT_EQ(call("today.get", Json::object())["summary"], Json({{"state", "unavailable"}}));
}

TEST_F(AiTodayCommands, TodayLeavesOutWhatMailNoLongerHereLeftBehind)
{
    store::MessageDetections saved{
        "a",
        "<src@x>",
        {item("standup", core::DetectedKind::meeting, local(2026, 5, 1, 15),
              local(2026, 5, 1, 16))},
        false};
    ASSERT_TRUE(store::save_detections(*store, std::span(&saved, 1), now));
    const auto invoice = mail(1, "p", now - std::chrono::hours(2));
    const auto invoice_thread = thread_of(invoice);
    const auto visit_thread = thread_of(mail(2, "q", now - std::chrono::hours(1)));
    // One line rests on the invoice alone, one on both threads and one on a thread that doesn't
    // exist, so each loses its support at a different point below.
    const std::vector<intel::ai::BriefLine> written = {
        {"Pay the invoice", {invoice_thread}},
        {"Answer Anna about the visit", {visit_thread, invoice_thread}},
        {"Confirm the booking", {"nowhere"}}};
    intel::write_morning_brief(*ai, {"2026-05-01", written, 77, "en"});
    // Asks again on each use, so every check sees the store as it is at that moment.
    auto lines = [&] { return call("today.get", Json::object())["summary"]["lines"]; };
    auto shown = lines();
    // The booking line is already missing, as "nowhere" matches no thread.
    ASSERT_EQ(shown.size(), 2u) << shown.dump();
    EXPECT_EQ(shown[0]["text"], "Pay the invoice");
    EXPECT_EQ(shown[1]["threadIds"], Json({visit_thread, invoice_thread}));

    // Its mail deleted, a line goes; a line that cites it and other mail stays without it.
    sql("DELETE FROM message WHERE id = ?", invoice);
    shown = lines();
    ASSERT_EQ(shown.size(), 1u) << shown.dump();
    EXPECT_EQ(shown[0]["text"], "Answer Anna about the visit");
    EXPECT_EQ(shown[0]["threadIds"], Json({visit_thread}));
    // Moved to Trash or Spam, its mail is gone from the brief as well, and back when restored.
    test::execute_sql(*store, "INSERT INTO folder (id, accountID, name, role) VALUES "
                              "('a/Spam', 'a', 'Spam', 'junk')");
    for (const char* folder : {"a/Trash", "a/Spam"}) {
        sql("UPDATE message SET folderID = ? WHERE threadID = ?", folder, visit_thread);
        EXPECT_TRUE(lines().empty()) << folder;
    }
    // Nothing writes the brief again in between, so the line's return shows that lines are
    // filtered when read and not removed from what is stored.
    sql("UPDATE message SET folderID = 'a/INBOX' WHERE threadID = ?", visit_thread);
    ASSERT_EQ(lines().size(), 1u);

    // The account removed, nothing found in or written about its mail is shown, here or by the
    // worker.
    EXPECT_EQ(call("today.get", Json::object())["sections"].size(), 1u);
    sql("DELETE FROM account WHERE id = 'a'");
    auto today = call("today.get", Json::object());
    EXPECT_TRUE(today["sections"].empty()) << today.dump();
    // An emptied brief still counts as written: the state stays ready and doesn't fall back to
    // notWritten.
    EXPECT_EQ(today["summary"]["state"], "ready");
    EXPECT_TRUE(today["summary"]["lines"].empty()) << today.dump();
    auto kept = intel::read_morning_brief(*ai, now);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->lines.empty());
}

TEST_F(AiTodayCommands, WriteBriefStoresAnEmptyBriefWhenNothingQualifies)
{
    // Yesterday's brief does not count for today.
    intel::write_morning_brief(*ai, {"2026-04-30", {{"Old", {}}}, 1, "en"});
    // The only stored brief is for 30 April, so even without force a new one is written. There is
    // no mail to write about, and the result is an empty brief that still carries a writer and a
    // time.
    auto written = call("today.writeBrief", Json{{"force", false}});
    EXPECT_EQ(written["state"], "ready");
    EXPECT_TRUE(written["lines"].empty());
    EXPECT_EQ(written["writer"], "modelServer");
    EXPECT_EQ(written["writtenAtMs"], ms(now));
    auto kept = intel::read_morning_brief(*ai, now);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->day, "2026-05-01");

    ai->with_state([](intel::IntelState& s) { s.settings.engineOff = true; });
    // Force asks for a fresh brief but doesn't override the engine being off.
    EXPECT_EQ(call("today.writeBrief", Json{{"force", true}}), Json({{"state", "unavailable"}}));
}

TEST_F(AiTodayCommands, BriefOffersTheOneLineSummaryOnlyWhileItSpeaksOfTheNewestMail)
{
    const auto first = mail(1, "m", now - std::chrono::hours(2));
    const auto thread = thread_of(first);
    store::StoredInsights stored{"Lunch on Friday is on", {}, {}, std::nullopt, std::nullopt};
    // The insights are tied to the message they were written from, which is how a later message
    // can make them out of date.
    ASSERT_TRUE(store::save_thread_insights(*store, thread, first, stored, now));
    // Takes the inbox list through brief_thread_records anew each time. A failed listing is
    // reported and gives no records.
    auto records = [&] {
        auto inbox = store::list_threads(
            *store, store::ThreadFilter::fixed(store::ThreadFilterKind::inbox), std::nullopt, 200);
        EXPECT_TRUE(inbox);
        return intel::brief_thread_records(inbox ? *inbox : std::vector<store::Conversation>{},
                                           *ai);
    };
    auto before = records();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].oneLine, "Lunch on Friday is on");

    // A draft of the user's answer changes nothing the line says.
    mime::MessageSummary draft;
    draft.messageID = "<draft@x>";
    draft.subject = "Re: Plans";
    draft.from = {"Me", "me@example.com"};
    // 08:30, between the first mail at 08:00 and the next at 09:00, so by date alone the draft is
    // the newest message in the thread at this point.
    draft.date = now - std::chrono::minutes(90);
    draft.inReplyTo = "<m1@x>";
    draft.references = {"<m1@x>"};
    test::execute_sql(*store, "INSERT INTO folder (id, accountID, name, role) "
                              "VALUES ('a/Drafts', 'a', 'Drafts', 'drafts')");
    auto drafted = store->write_transaction([&](platform::Connection& c) {
        return store::ingest_message(c, "a", "a/Drafts", 1, draft);
    });
    ASSERT_TRUE(drafted && *drafted);
    // The checks that follow mean something only if the draft really joined the conversation.
    ASSERT_EQ(thread_of((*drafted)->id), thread);
    EXPECT_EQ(records()[0].oneLine, "Lunch on Friday is on");
    // Nor does the brief ever read the draft's words in place of the mail's.
    sql("UPDATE message SET snippet = 'Lunch at one?' WHERE id = ?", first);
    sql("UPDATE message SET snippet = 'I would rather not' WHERE id = ?", (*drafted)->id);
    EXPECT_EQ(records()[0].snippet, "Lunch at one?");

    // A newer message (lunch called off, say) makes the stored line stale.
    mail(2, "m", now - std::chrono::hours(1), std::vector<std::string>{"<m1@x>"});
    auto after = records();
    // Still one record, as the new mail joined the thread; the conversation stays in the brief's
    // input and only its stored line is dropped.
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].oneLine, std::nullopt);
}

TEST_F(AiTodayCommands, MorningBriefSettingsHaveDefaultsAndAClampedMinute)
{
    // The minute counts from midnight: 480 is 08:00, and 2000 is cut to 1439, which is 23:59, the
    // last minute of a day.
    EXPECT_EQ(call("settings.morningBrief"), Json({{"enabled", false}, {"minute", 480}}));
    EXPECT_TRUE(
        call("settings.setMorningBrief", Json{{"enabled", true}, {"minute", 2000}}).is_null());
    EXPECT_EQ(call("settings.morningBrief"), Json({{"enabled", true}, {"minute", 1439}}));
    // A missing minute is an error and isn't filled in from the default or the stored value.
    EXPECT_TRUE(call("settings.setMorningBrief", Json{{"enabled", true}}).contains("error"));
}

TEST_F(AiTodayCommands, ReceiptCountsTheLastSevenLocalDays)
{
    EXPECT_EQ(call("intelligence.receipt"),
              Json({{"rows", Json::array()}, {"isOnItsOwnOn", false}}));

    // A state of its own, apart from the fixture's, so the tallies and the connected provider are
    // exactly those set here.
    intel::IntelState s;
    s.cloud.provider = intel::CloudProvider::openAI;
    s.tally["2026-05-01"] = {{"anthropic.draft", 3}, {"anthropic.rewrite", 2}};
    // 25 April is the seventh day counting 1 May as the first, so it is the oldest one included.
    // The nines on 24 April would show up in any total that reached a day too far.
    s.tally["2026-04-25"] = {{"anthropic.ask", 1}, {"openAI.detection", 4}};
    s.tally["2026-04-24"] = {{"anthropic.ask", 9}, {"openAI.morningBrief", 9}};
    // The entry's presence is enough to turn isOnItsOwnOn on, even with a default time.
    s.cloud.onItsOwnSince[intel::AiUse::detection] = intel::Instant{};
    auto view = receipt_view(s, now, london);
    ASSERT_EQ(view.rows.size(), 3u);
    EXPECT_EQ(view.rows[0].provider, intel::CloudProvider::anthropic);
    // 3 drafts and 2 rewrites on 1 May plus 1 question on 25 April make 6; drafts and rewrites are
    // counted together as 5.
    EXPECT_EQ(view.rows[0].count, 6u);
    EXPECT_EQ(view.rows[0].drafts, 5u);
    EXPECT_EQ(view.rows[0].questions, 1u) << "the seventh day before today is not counted";
    EXPECT_EQ(view.rows[1].provider, intel::CloudProvider::openAI);
    EXPECT_EQ(view.rows[1].count, 0u) << "shown because it is connected";
    // What runs on its own is gathered in a last row without a provider. The 4 detections land
    // there and not under openAI, whose own count stays 0.
    EXPECT_EQ(view.rows[2].provider, std::nullopt);
    EXPECT_EQ(view.rows[2].count, 4u);
    EXPECT_EQ(view.rows[2].read, 4u);
    EXPECT_EQ(view.rows[2].briefs, 0u);
    EXPECT_TRUE(view.isOnItsOwnOn);
}

TEST_F(AiTodayCommands, InsightsAreCurrentForTheNewestMessageAndLanguage)
{
    const auto first = mail(1, "m", now - std::chrono::hours(2));
    const auto thread = thread_of(first);
    EXPECT_TRUE(call("ai.insights", Json{{"id", thread}}).is_null());

    // The language is left unset here, and the last field is the writer that the view gives back.
    store::StoredInsights stored{"Anna asks", {"Friday"}, {"Yes", "No"}, std::nullopt, "openAI"};
    ASSERT_TRUE(store::save_thread_insights(*store, thread, first, stored, now));
    auto view = call("ai.insights", Json{{"id", thread}});
    EXPECT_EQ(view["oneLine"], "Anna asks");
    EXPECT_EQ(view["writer"], "openAI");
    EXPECT_EQ(view["suggestedReplies"].size(), 2u);
    EXPECT_EQ(view["isCurrent"], true) << "no stored language counts as English";

    ai->with_state([](intel::IntelState& s) { s.language = "de"; });
    EXPECT_EQ(call("ai.insights", Json{{"id", thread}})["isCurrent"], false);
    // Back to English, so that each later isCurrent check can fail for its own reason only.
    ai->with_state([](intel::IntelState& s) { s.language = "en"; });

    // Insights whose stored data can't be read show nothing and are due to be written again.
    test::execute_sql(*store, "UPDATE threadInsights SET payload = 'not json'");
    EXPECT_EQ(call("ai.insights", Json{{"id", thread}})["isCurrent"], false);
    ASSERT_TRUE(store::save_thread_insights(*store, thread, first, stored, now));

    mail(2, "m", now - std::chrono::hours(1), std::vector<std::string>{"<m1@x>"});
    EXPECT_EQ(call("ai.insights", Json{{"id", thread}})["isCurrent"], false)
        << "a newer incoming message";

    // Asked for with force but no model may write: the sentence; unforced: what is stored.
    ai->with_state([](intel::IntelState& s) { s.settings.engineOff = true; });
    EXPECT_EQ(call("ai.summarize", Json{{"threadId", thread}, {"force", true}})["error"],
              "Writing needs a model server on this computer, or a cloud model you've allowed "
              "(Settings › Intelligence).");
    // Without force the stored insights come back although a newer message has made them out of
    // date and no model may write.
    EXPECT_EQ(call("ai.summarize", Json{{"threadId", thread}, {"force", false}})["oneLine"],
              "Anna asks");
}

} // namespace
} // namespace wh::api
