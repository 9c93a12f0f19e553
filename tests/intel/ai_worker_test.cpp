// The AI worker against a scripted local model server: insights for waiting conversations,
// yielding to the user, failures worth another try, the morning brief's window; and the pure
// pieces it rests on (reply verdicts, cleaning of insights, the brief's file).
#include "../store/intel_fixture.hpp"
#include "ai_fake_server.hpp"
#include "core/unicode.hpp"
#include "intel/ai/brief.hpp"
#include "intel/ai/insights.hpp"
#include "intel/ai/verdicts.hpp"
#include "intel/ai/worker.hpp"
#include "store/detections.hpp"
#include "store/insights.hpp"
#include "support/run_task.hpp"
#include "support/wait_until.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace wh::intel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::AiFakeServer;
using namespace std::chrono_literals;

// 2026-03-02 00:00 in UTC+1.
constexpr std::int64_t day_start_ms = 1'772'406'000'000;

// Builds one step of the server's script. The answer is encoded twice: `answer.dump()` turns it
// into a string for the message's `content`, and the whole completion is dumped again as the HTTP
// body. A test can therefore pass the plain object it wants the model to have said.
Json chat_reply(const Json& answer, double delay = 0)
{
    // The brace levels matter: the innermost pair makes the `message` object, and the one-element
    // list around it makes `choices` an array. Dropping a level changes the JSON's shape without
    // failing to compile.
    Json content{{"choices", {{{"message", {{"role", "assistant"}, {"content", answer.dump()}}}}}}};
    Json reply{{"status", 200}, {"body", content.dump()}, {"headers", Json::array()}};
    // The key is left out when there is no delay, so an ordinary reply holds just status, body and
    // headers.
    if (delay > 0)
        reply["delay"] = delay;
    return reply;
}

// A reply for failing statuses. Its body is plain text rather than JSON, so nothing in it could be
// taken for a completion.
Json status_reply(int status)
{
    return {{"status", status}, {"body", "busy"}, {"headers", Json::array()}};
}

// "nothing" in `askOfMe` adds no bullet when the answer is cleaned, and two differing replies are
// given because fewer than two would be dropped. Tests compare `oneLine` with this text to tell
// freshly written insights from rows they stored themselves.
const Json insights_answer = {{"oneLine", "Anna asks about Friday"},
                              {"bullets", {"Meeting moved to Friday"}},
                              {"askOfMe", "nothing"},
                              {"replies", {"Friday works.", "Can we do Monday?"}}};

// Counts the model requests received so far by the end of their path, whatever prefix the address
// has. Requests to other paths are left out, so the expected numbers speak of generations alone.
std::size_t chats(const AiFakeServer& server)
{
    std::size_t n = 0;
    for (const auto& request : server.requests())
        if (request.target.ends_with("/chat/completions"))
            ++n;
    return n;
}

// Gives each test the store of its base class plus a runtime, a clock set by hand and an event
// channel. Tests script a server, add mail, call `make` and start the worker or run a single brief
// step. `waiting` must come before the worker starts if the first pass is to see the mail.
class AiWorker : public test::IntelDatabase {
protected:
    // Declared first and so destroyed last of these members, after the clock and the event channel
    // that work on it may use.
    platform::Runtime runtime;
    // Starts at 10:00 local time on the test day and moves only when a test calls `set_ms`. Real
    // sleeps in the tests don't advance it.
    std::shared_ptr<platform::TestClock> clock =
        std::make_shared<platform::TestClock>(day_start_ms + 10 * 3'600'000);
    // One hour ahead of UTC, matching `day_start_ms`. With another offset the minutes counted from
    // that constant would no longer be local times of day.
    platform::TimeZone zone = *platform::TimeZone::fixed(3600);
    sync::AppEventSender events = sync::make_app_event_channel();
    // Empty means that Intel gets no data folder. A test that wants files must set it before
    // calling `make`, which copies the value.
    std::optional<fs::path> folder;

    // GoogleTest runs this even when a fatal assertion ended the test early, so the temporary
    // folder doesn't outlive a failed test.
    void TearDown() override
    {
        if (folder)
            fs::remove_all(*folder);
    }

    // Each call builds a separate Intel over the same store, clock, folder and event channel.
    // Calling it twice therefore stands for a restart: state in memory is new, while rows and
    // files remain.
    IntelPtr make(const std::string& server_address)
    {
        IntelParts parts;
        parts.dataFolder = folder;
        parts.store = db;
        parts.events = events;
        parts.transport = std::make_shared<ai::HttpTransport>(runtime);
        parts.clock = clock;
        // The zone is copied into the callback, which therefore holds no reference to the fixture.
        parts.zone = [z = zone] { return z; };
        auto intel = Intel::make(std::move(parts));
        // The settings are put in place after construction and before the caller starts a worker,
        // so its first pass already sees this address and model.
        intel->with_state([&](IntelState& s) {
            s.settings.serverAddress = server_address;
            s.settings.model = "m";
            s.localAnswered = true;
        });
        return intel;
    }

    // An unread primary Inbox conversation from an hour ago whose phishing check found nothing.
    void waiting(const std::string& thread, std::int64_t uid)
    {
        // The uid is added as milliseconds, so a higher uid is a newer message: uid 2 lies 1 ms
        // after uid 1. Tests rely on this to know which conversation is asked about first.
        add_message("INBOX", uid, thread, clock->now_ms() - 3'600'000 + uid);
        sql("UPDATE message SET phishingReasons = '[]' WHERE threadID = ?", thread);
    }

    // Shrinks the worker's waits so that several passes fit into a short test. The longest is 200
    // ms, which the 300 and 400 ms sleeps in the tests exceed; raising it means raising those
    // sleeps, or a repeated request could go unnoticed.
    static AiWorkerSettings fast()
    {
        AiWorkerSettings settings;
        settings.item_pause = 5ms;
        settings.work_pause = 5ms;
        settings.idle_wait = 200ms;
        settings.settle = 5ms;
        settings.retry_pause = 5ms;
        return settings;
    }

    // A failed read and a missing row both give nullopt. A row whose payload can't be parsed is
    // still returned, with `readable` false, so having a value doesn't by itself mean that the
    // insights are usable.
    std::optional<store::ThreadInsights> insights_of(const std::string& thread)
    {
        auto read = store::thread_insights(*db, thread);
        return read && *read ? std::optional(**read) : std::nullopt;
    }
};

TEST_F(AiWorker, WritesInsightsForWaitingConversationsOnce)
{
    // The plan holds one reply for two conversations: the fake server goes on giving its last
    // reply once the plan is used up.
    AiFakeServer server(Json::array({chat_reply(insights_answer)}));
    waiting("t1", 1);
    waiting("t2", 2);
    // This message is newer than the other two and would be asked about first if it counted. Once
    // both older ones have insights, its missing row shows that it was passed over, not that it
    // was still to come.
    add_message("INBOX", 3, "seen", clock->now_ms() - 60'000);
    sql("UPDATE message SET phishingReasons = '[]', isSeen = 1 WHERE threadID = 'seen'");
    auto intel = make(server.url("/v1"));
    // Subscribed before the worker starts, so that no announcement is sent before there is a
    // receiver.
    auto changes = events.subscribe();

    auto worker = start_ai_worker(runtime, intel, fast());
    ASSERT_TRUE(test::wait_until([&] { return insights_of("t1") && insights_of("t2"); }));
    auto row = *insights_of("t1");
    EXPECT_EQ(row.insights.oneLine, "Anna asks about Friday");
    EXPECT_EQ(row.insights.writer, "modelServer");
    EXPECT_EQ(row.insights.replies.size(), 2u);
    EXPECT_FALSE(insights_of("seen"));

    // New mail starts another pass, which finds nothing left to write.
    sync::broadcast_app_event(events, sync::app_event::NewMail{"acct-1", {}});
    // Long enough for the pass started by the event and for one more after the 200 ms idle wait. A
    // conversation asked about twice would raise the count above two.
    std::this_thread::sleep_for(400ms);
    worker.abort();
    EXPECT_EQ(chats(server), 2u);
    std::size_t announced = 0;
    // Drains what has arrived. An entry may carry no event, hence the check of `*event` before
    // looking inside, and the channel also holds the NewMail sent above, hence the filter by type.
    while (auto event = changes.try_recv())
        if (*event && std::holds_alternative<sync::app_event::InsightsChanged>(**event))
            ++announced;
    EXPECT_EQ(announced, 2u);
}

TEST_F(AiWorker, InsightsOfAnotherLanguageAreWrittenAgain)
{
    AiFakeServer server(Json::array({chat_reply(insights_answer)}));
    waiting("t1", 1);
    waiting("t2", 2);
    const auto now = core::Timestamp(std::chrono::milliseconds(clock->now_ms()));
    // The basis names account, mailbox and uid of the conversation's newest message, so this row
    // is up to date in all but its language. That leaves the language as the one reason to write
    // it again.
    ASSERT_TRUE(store::save_thread_insights(*db, "t1", "acct-1/INBOX#1",
                                            {"Alt", {}, {}, "de", "modelServer"}, now));
    ASSERT_TRUE(store::save_thread_insights(*db, "t2", "acct-1/INBOX#2",
                                            {"Kept", {}, {}, std::nullopt, "modelServer"}, now));
    // Insights about the newest message that can no longer be read are written again too.
    waiting("t3", 3);
    ASSERT_TRUE(store::save_thread_insights(*db, "t3", "acct-1/INBOX#3",
                                            {"Lost", {}, {}, "en", "modelServer"}, now));
    // The row is saved properly first and spoiled afterwards. Its basis and language still match,
    // so only the unreadable payload can cause a new request.
    sql("UPDATE threadInsights SET payload = 'not json' WHERE threadID = 't3'");
    auto intel = make(server.url("/v1"));
    auto worker = start_ai_worker(runtime, intel, fast());
    // The rows exist from the start, so waiting for a value would succeed at once. The wait looks
    // for what only a rewrite changes: the language of t1 and the readability of t3.
    ASSERT_TRUE(test::wait_until([&] {
        auto row = insights_of("t1");
        auto lost = insights_of("t3");
        return row && row->insights.language == "en" && lost && lost->readable;
    }));
    worker.abort();
    EXPECT_EQ(insights_of("t1")->insights.oneLine, "Anna asks about Friday");
    EXPECT_EQ(insights_of("t3")->insights.oneLine, "Anna asks about Friday");
    EXPECT_EQ(insights_of("t2")->insights.oneLine, "Kept") << "no language counts as English";
    // One request for t1 and one for t3; t2 cost none.
    EXPECT_EQ(chats(server), 2u);
}

TEST_F(AiWorker, InsightsOfMailThatIsGoneAreDropped)
{
    AiFakeServer server(Json::array({chat_reply(insights_answer)}));
    waiting("t1", 1);
    add_account("acct-2", "me@example.net");
    add_message("INBOX", 1, "acct-2:t", clock->now_ms() - 60'000, "bob@example.org", "acct-2");
    const auto now = core::Timestamp(std::chrono::milliseconds(clock->now_ms()));
    const store::StoredInsights written{"Bob's contract", {}, {}, "en", "modelServer"};
    // Neither conversation will have mail when the worker runs: the first never had a message, and
    // the second loses its account below.
    for (const auto* thread : {"acct-1:deleted", "acct-2:t"})
        ASSERT_TRUE(store::save_thread_insights(*db, thread, "basis", written, now));
    sql("DELETE FROM account WHERE id = 'acct-2'");

    auto intel = make(server.url("/v1"));
    auto worker = start_ai_worker(runtime, intel, fast());
    // Only t1 gives the model work, so its insights mark the point where the pass has done its
    // job. The count below relies on the stale rows being dropped no later than that, since the
    // worker is aborted right after.
    ASSERT_TRUE(test::wait_until([&] { return insights_of("t1").has_value(); }));
    worker.abort();
    // The remaining row is the one just written for t1.
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM threadInsights"), 1);
}

TEST_F(AiWorker, UserRequestAbortsTheWorkerAndPausesItUntilItEnds)
{
    // The delay keeps the request open long enough for the user's request to begin while it is
    // still running.
    AiFakeServer server(Json::array({chat_reply(insights_answer, 1.5)}));
    waiting("t1", 1);
    auto intel = make(server.url("/v1"));
    auto worker = start_ai_worker(runtime, intel, fast());
    // The request must have reached the server before the user's begins. Otherwise the test would
    // show only that a paused worker starts nothing, not that a running request is aborted.
    ASSERT_TRUE(test::wait_until([&] { return chats(server) == 1; }));

    begin_user_generation(*intel);
    // Outlasts the 1.5 s delay, so a reply that had not been aborted would have arrived and been
    // stored by now.
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(insights_of("t1")) << "the aborted request must not be stored";
    EXPECT_EQ(chats(server), 1u) << "nothing new starts while the user's request runs";

    // Ends what `begin_user_generation` started; the two must be paired, or the worker stays
    // paused. The conversation was left unsettled, so it is asked about again, which makes two
    // requests in all.
    end_user_generation(*intel);
    EXPECT_TRUE(test::wait_until([&] { return insights_of("t1").has_value(); }));
    worker.abort();
    EXPECT_EQ(chats(server), 2u);
}

TEST_F(AiWorker, FailuresThatMayPassLeaveTheConversationForALaterPass)
{
    struct Case {
        const char* name;
        Json plan;
        bool retried;
    };
    // In the first two cases one failure and one answer make two requests. In the last, each of
    // the three answer forms gets the same reply, a JSON string where an object is wanted, which
    // makes three.
    const std::vector<Case> cases = {
        {"server error", Json::array({status_reply(503), chat_reply(insights_answer)}), true},
        {"rate limited", Json::array({status_reply(429), chat_reply(insights_answer)}), true},
        // Three answer forms, none readable: settled with empty insights, not asked again.
        {"unreadable", Json::array({chat_reply("not json")}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database, so rows of the previous case must go; leftover insights
        // would satisfy the wait before the worker had done anything.
        sql("DELETE FROM threadInsights");
        sql("DELETE FROM message");
        AiFakeServer server(c.plan);
        waiting("t1", 1);
        auto intel = make(server.url("/v1"));
        auto worker = start_ai_worker(runtime, intel, fast());
        ASSERT_TRUE(test::wait_until([&] { return insights_of("t1").has_value(); }));
        // Gives the worker time for further passes after the row appears. A settled conversation
        // that was asked about again would push the count past two or three.
        std::this_thread::sleep_for(300ms);
        worker.abort();
        auto row = *insights_of("t1");
        if (c.retried) {
            EXPECT_EQ(row.insights.writer, "modelServer");
            EXPECT_EQ(chats(server), 2u);
        } else {
            // A row without a writer or content is what marks the conversation as settled, so
            // later passes leave it alone.
            EXPECT_EQ(row.insights.writer, std::nullopt);
            EXPECT_TRUE(row.insights.bullets.empty());
            EXPECT_EQ(chats(server), 3u);
        }
    }
}

TEST_F(AiWorker, AnItemWhoseRequestFailedRestsWhileMailKeepsChanging)
{
    // The first request fails, every later one would be answered; mail changes keep starting
    // passes. The failed item must wait its pause, while other work goes on.
    const Json answered = insights_answer;
    struct Case {
        const char* name;
        bool detection;
    };
    for (const auto& c : {Case{"insights", false}, Case{"detection", true}}) {
        SCOPED_TRACE(c.name);
        sql("DELETE FROM threadInsights");
        sql("DELETE FROM message");
        sql("DELETE FROM detection");
        // Only the first request fails. An item retried too early would therefore succeed and show
        // up both in the count and in its row.
        AiFakeServer server(
            Json::array({status_reply(503),
                         chat_reply(c.detection ? Json{{"items", Json::array()}} : answered)}));
        std::string detected;
        // The message isn't passed through `waiting`, so no insights request joins the one for
        // detection, and the expected count stays at one.
        if (c.detection) {
            detected = add_message("INBOX", 1, "t1", clock->now_ms() - 60'000, "anna@example.org",
                                   "acct-1", "Budget", "Team meeting about the budget");
            sql("UPDATE message SET isMeeting = 1 WHERE id = ?", detected);
            // The last value sets `needsModel`: the message still has to be put to the model, with
            // no items found so far.
            store::MessageDetections row{"acct-1", "<" + detected + ">", {}, true};
            ASSERT_TRUE(store::save_detections(*db, std::span(&row, 1),
                                               core::Timestamp(std::chrono::milliseconds(0))));
        } else {
            waiting("t1", 1);
            waiting("t2", 2); // newest, asked first
        }
        auto intel = make(server.url("/v1"));
        auto settings = fast();
        // Far longer than the test runs, so any second request for the failed item means that its
        // pause was not kept.
        settings.retry_pause = 10min;
        auto worker = start_ai_worker(runtime, intel, settings);
        // Insights for t1 show that the failure of t2, which was asked first, didn't hold up the
        // rest of the pass. The detection case has no second item to wait for.
        if (!c.detection)
            ASSERT_TRUE(test::wait_until([&] { return insights_of("t1").has_value(); }));
        // Twenty events 50 ms apart keep waking the worker for about a second, a small part of the
        // ten-minute pause.
        for (int i = 0; i < 20; ++i) {
            sync::broadcast_app_event(events, sync::app_event::NewMail{"acct-1", {}});
            std::this_thread::sleep_for(50ms);
        }
        worker.abort();
        // For insights, the failed request for t2 and the answered one for t1; for detection, the
        // single failed request.
        EXPECT_EQ(chats(server), c.detection ? 1u : 2u);
        // A failure that may pass must leave the flag set, or the message would never be put to
        // the model later.
        if (c.detection)
            EXPECT_EQ(value<std::int64_t>("SELECT needsModel FROM detection WHERE messageID = ?",
                                          "<" + detected + ">"),
                      1);
        else
            EXPECT_FALSE(insights_of("t2")) << "the failed conversation waits its pause";
    }
}

TEST_F(AiWorker, StoppedServerLeavesConversationsToBeRetried)
{
    // Held by pointer so that the server can be destroyed in the middle of the test, while its
    // long delay keeps the reply outstanding.
    auto first = std::make_unique<AiFakeServer>(Json::array({chat_reply(insights_answer, 5)}));
    waiting("t1", 1);
    waiting("t2", 2);
    auto intel = make(first->url("/v1"));
    auto worker = start_ai_worker(runtime, intel, fast());
    ASSERT_TRUE(test::wait_until([&] { return chats(*first) == 1; }));
    first.reset(); // the server goes away mid-request
    // With a 5 ms retry pause this leaves time for many attempts against an address where nobody
    // answers. None may settle a conversation with empty insights, since that would stop it from
    // being retried.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(insights_of("t1"));
    EXPECT_FALSE(insights_of("t2"));

    AiFakeServer second(Json::array({chat_reply(insights_answer)}));
    // The address is changed in the state of the running Intel. The same worker must pick it up on
    // a later pass, without being started again.
    intel->with_state([&](IntelState& s) { s.settings.serverAddress = second.url("/v1"); });
    EXPECT_TRUE(test::wait_until([&] { return insights_of("t1") && insights_of("t2"); }));
    worker.abort();
    // A writer is present, so the row holds a real answer and not the empty insights that settle
    // an unreadable one.
    EXPECT_EQ(insights_of("t1")->insights.writer, "modelServer");
}

TEST_F(AiWorker, ModelDetectionsSettleTheMessageOrWaitForALaterPass)
{
    struct Case {
        const char* name;
        Json plan;
        bool retried;
    };
    // An answer with no items is still an answer and settles the message. After the 502 the
    // message stays open, so a second request follows.
    const std::vector<Case> cases = {
        {"answered", Json::array({chat_reply(Json{{"items", Json::array()}})}), false},
        {"server error",
         Json::array({status_reply(502), chat_reply(Json{{"items", Json::array()}})}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sql("DELETE FROM message");
        sql("DELETE FROM detection");
        AiFakeServer server(c.plan);
        const auto id = add_message("INBOX", 1, "t1", clock->now_ms() - 60'000, "anna@example.org",
                                    "acct-1", "Budget", "Team meeting about the budget");
        sql("UPDATE message SET isMeeting = 1 WHERE id = ?", id);
        // Without this row, saved with `needsModel` set, there would be nothing for the worker to
        // ask about and nothing for the query below to read.
        store::MessageDetections waiting_row{"acct-1", "<" + id + ">", {}, true};
        ASSERT_TRUE(store::save_detections(*db, std::span(&waiting_row, 1),
                                           core::Timestamp(std::chrono::milliseconds(0))));
        auto needs_model = [&] {
            return value<std::int64_t>("SELECT needsModel FROM detection WHERE messageID = ?",
                                       "<" + id + ">");
        };
        auto intel = make(server.url("/v1"));
        auto changes = events.subscribe();
        auto worker = start_ai_worker(runtime, intel, fast());
        ASSERT_TRUE(test::wait_until([&] { return needs_model() == 0; }));
        // The announcement follows the write that settles the message.
        bool announced = false;
        // Polled, because the flag can be seen before the event arrives. `announced` lives outside
        // the lambda: each poll consumes the events it reads, so a match must be remembered
        // between polls.
        EXPECT_TRUE(test::wait_until([&] {
            while (auto event = changes.try_recv())
                announced |=
                    *event && std::holds_alternative<sync::app_event::MailboxChanged>(**event);
            return announced;
        }));
        worker.abort();
        EXPECT_EQ(chats(server), c.retried ? 2u : 1u);
    }
}

TEST_F(AiWorker, ModelItemsAreStoredAsOneLinePlainText)
{
    // Each kind of clutter appears here: bold and italic marks, line breaks inside a value, and
    // spaces at the ends or after a break. "Berlin\n  Hbf" must come out with a single space.
    const Json item = {{"kind", "**Train**"},         {"title", "Train to the\nbudget meeting"},
                       {"start", "3 March"},          {"origin", "Berlin\n  Hbf"},
                       {"destination", "**Munich**"}, {"carrier", "Deutsche\nBahn "},
                       {"confirmation", " *QX7Z42* "}};
    AiFakeServer server(Json::array({chat_reply(Json{{"items", Json::array({item})}})}));
    const auto id = add_message("INBOX", 1, "t1", clock->now_ms() - 60'000, "anna@example.org",
                                "acct-1", "Budget",
                                "I take the train to the budget meeting in Munich on 3 March, "
                                "booking QX7Z42.");
    sql("UPDATE message SET isMeeting = 1 WHERE id = ?", id);
    store::MessageDetections waiting_row{"acct-1", "<" + id + ">", {}, true};
    ASSERT_TRUE(store::save_detections(*db, std::span(&waiting_row, 1),
                                       core::Timestamp(std::chrono::milliseconds(0))));
    auto intel = make(server.url("/v1"));
    auto worker = start_ai_worker(runtime, intel, fast());
    ASSERT_TRUE(test::wait_until([&] {
        return value<std::int64_t>("SELECT needsModel FROM detection WHERE messageID = ?",
                                   "<" + id + ">") == 0;
    }));
    worker.abort();
    ASSERT_EQ(chats(server), 1u);
    auto payload = value<std::string>("SELECT payload FROM detectedItem");
    auto stored = core::deserialize_detected_item(payload);
    // Checks the item and its travel part first, as the lines below look inside both. The raw
    // payload is printed if either is missing.
    ASSERT_TRUE(stored && stored->travel) << payload;
    // The kind is recognised although the model wrote it with a capital letter and bold marks.
    EXPECT_EQ(stored->kind, core::DetectedKind::train);
    EXPECT_EQ(stored->title, "Train to the budget meeting");
    EXPECT_EQ(stored->travel->from->name, "Berlin Hbf");
    EXPECT_EQ(stored->travel->to->name, "Munich");
    EXPECT_EQ(stored->travel->carrier, "Deutsche Bahn");
    EXPECT_EQ(stored->travel->confirmation, "QX7Z42");
}

// ---- The morning brief's window.

TEST_F(AiWorker, MorningBriefIsPostedOnceInsideItsWindow)
{
    // The process id keeps test processes running side by side out of each other's folder. It has
    // to be set before `make`, or nothing would be saved there.
    folder = fs::temp_directory_path() / ("wh-brief-" + std::to_string(::getpid()));
    fs::create_directories(*folder);
    auto intel = make("http://127.0.0.1:1/v1");
    intel->with_state([](IntelState& s) {
        s.briefEnabled = true;
        // Minute 480 of the local day is 08:00.
        s.briefMinute = 480;
        s.settings.engineOff = true; // no engine: the notice still goes out, without a line
    });
    AiWorkerSettings settings;
    settings.brief_counts = [](core::Timestamp, const platform::TimeZone&) {
        sync::BriefCounts counts;
        counts.meetings = 2;
        counts.trips = 1;
        return std::optional(counts);
    };
    auto receiver = events.subscribe();
    // Sets the clock and runs one brief step to its end. The result says whether that step posted
    // the notice.
    auto step_at = [&](std::int64_t ms) {
        clock->set_ms(ms);
        return test::run_task(runtime, morning_brief_step(intel, settings));
    };
    constexpr std::int64_t minute = 60'000;
    // 07:59 is a minute too early, 08:00 is the first minute inside the window, and 08:20 is still
    // inside it but the day's brief has already gone out.
    EXPECT_FALSE(step_at(day_start_ms + 479 * minute));
    EXPECT_TRUE(step_at(day_start_ms + 480 * minute));
    EXPECT_FALSE(step_at(day_start_ms + 500 * minute)) << "once a day";
    const std::int64_t next_day = day_start_ms + 1440 * minute;
    // This is 11:00:01 on 3 March, one second past the window of 08:00 to 11:00. The recorded day
    // is still 2 March, so the window alone holds the notice back.
    EXPECT_FALSE(step_at(next_day + 480 * minute + 180 * minute + 1000)) << "past three hours";
    intel->with_state([](IntelState& s) { s.briefMinute = 1380; });
    // The time is now 00:30 on 4 March. A three-hour window opened at 23:00 the evening before
    // would still be running, but the step counts from the current day's 23:00, so a window
    // doesn't carry over midnight.
    EXPECT_FALSE(step_at(next_day + 1440 * minute + 30 * minute)) << "23:00 is still ahead";

    // The five steps must have left exactly one event. It is read here, and the last `try_recv`
    // finds the channel empty.
    auto event = receiver.try_recv();
    ASSERT_TRUE(event && *event);
    auto* brief = std::get_if<sync::app_event::MorningBrief>(&**event);
    ASSERT_TRUE(brief);
    EXPECT_EQ(brief->day, "2026-03-02");
    EXPECT_EQ(brief->written, std::nullopt);
    EXPECT_EQ(brief->counts.meetings, 2u);
    EXPECT_EQ(brief->counts.trips, 1u);
    EXPECT_FALSE(receiver.try_recv());

    std::ifstream saved(*folder / "intelligence.json");
    std::stringstream text;
    text << saved.rdbuf();
    // The posted day is written to the preferences file, so that a restart on the same day can
    // know the notice has gone out.
    EXPECT_EQ(read_intel_prefs(text.str()).briefPosted, "2026-03-02");
}

TEST_F(AiWorker, MorningBriefNoticeCarriesTheFirstLineOfTheWrittenBrief)
{
    auto intel = make("http://127.0.0.1:1/v1");
    intel->with_state([](IntelState& s) { s.briefEnabled = true; });
    AiWorkerSettings settings;
    int written = 0;
    // Stands in for the engine, so the address given to `make` is never needed. `run_task` drives
    // the coroutine to its end, which makes `written` final when it is checked.
    settings.write_brief = [&](core::Timestamp,
                               platform::TimeZone) -> asio::awaitable<std::optional<BriefSummary>> {
        ++written;
        co_return BriefSummary{"2026-03-02", {{"Pay the invoice", {"t1"}}}, 0, "en"};
    };
    auto receiver = events.subscribe();
    // `briefMinute` is left at its default here, and 08:01 has to lie in the window that follows
    // it. Moving the default past that time would make this step post nothing.
    clock->set_ms(day_start_ms + 481 * 60'000);
    EXPECT_TRUE(test::run_task(runtime, morning_brief_step(intel, settings)));
    EXPECT_EQ(written, 1);
    auto event = receiver.try_recv();
    ASSERT_TRUE(event && *event);
    EXPECT_EQ(std::get<sync::app_event::MorningBrief>(**event).written, "Pay the invoice");
}

TEST_F(AiWorker, BriefWrittenInItsWindowNamesItsConversations)
{
    // The [1] in the text and the entry in `sources` both point at the first message given to the
    // model. The list mark and the reference must be gone from the notice, while the reference
    // becomes the conversation id "bill".
    const Json answer = {{"answered", true}, {"answer", "- Pay the invoice [1]"}, {"sources", {1}}};
    AiFakeServer server(Json::array({chat_reply(answer)}));
    // Set before the mail is added, because the message's time is taken from the clock: it arrives
    // at 07:00 for a brief written at 08:00.
    clock->set_ms(day_start_ms + 8 * 3'600'000);
    add_message("INBOX", 1, "bill", clock->now_ms() - 3'600'000, "anna@example.org", "acct-1",
                "Invoice", "Please pay the invoice by Friday.");
    auto intel = make(server.url("/v1"));
    intel->with_state([](IntelState& s) { s.briefEnabled = true; });
    AiWorkerSettings settings;
    settings.write_brief = [intel](core::Timestamp now, platform::TimeZone zone) {
        return write_brief_now(intel, now, std::move(zone));
    };
    auto receiver = events.subscribe();
    EXPECT_TRUE(test::run_task(runtime, morning_brief_step(intel, settings)));

    auto event = receiver.try_recv();
    ASSERT_TRUE(event && *event);
    EXPECT_EQ(std::get<sync::app_event::MorningBrief>(**event).written, "Pay the invoice");
    // No folder was set, so this brief comes from Intel's own memory and not from a file.
    auto kept =
        read_morning_brief(*intel, core::Timestamp(std::chrono::milliseconds(clock->now_ms())));
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->lines.size(), 1u);
    EXPECT_EQ(kept->lines[0].threadIds, std::vector<std::string>{"bill"});
    EXPECT_EQ(chats(server), 1u);
    // Written as a request of the user's kind: the count is back to zero and the worker is woken.
    EXPECT_EQ(intel->userRequests.load(), 0u);
    // A wait of zero succeeds only if the wake signal is already there, so this doesn't depend on
    // timing.
    EXPECT_TRUE(test::run_task(runtime, intel->wake.wait_for(0ms)));
}

TEST(PassedOverSet, ForgetsTheOldestIdPastItsCap)
{
    PassedOver set(3);
    // The second "b" must not take up a place. With a cap of three, "d" then pushes out just "a";
    // if the repeat had been stored as a new entry, "a" and "b" would both be gone.
    for (auto id : {"a", "b", "c", "b", "d"})
        set.add(id);
    EXPECT_EQ(set.size(), 3u);
    EXPECT_FALSE(set.contains("a"));
    EXPECT_TRUE(set.contains("b") && set.contains("c") && set.contains("d"));
}

// ---- The brief's file.

TEST(MorningBriefFile, WritesCompactJsonAndReadsOnlyWholeBriefs)
{
    BriefSummary summary{"2026-03-02", {{"Pay the invoice", {"t1", "t2"}}}, 1234, "de"};
    // The exact text is compared, so the order of the keys and the lack of spaces are part of what
    // is checked, not just the values.
    EXPECT_EQ(brief_summary_text(summary),
              R"({"day":"2026-03-02","lines":[{"text":"Pay the invoice","threadIds":["t1","t2"]}],)"
              R"("writtenAt":1234,"language":"de"})");
    auto back = read_brief_summary_text(brief_summary_text(summary));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->lines.at(0).threadIds.size(), 2u);
    EXPECT_EQ(back->language, "de");

    struct Case {
        const char* text;
        bool valid;
    };
    // A missing or null `language` and unknown keys are accepted. A missing field elsewhere, a
    // wrong type or text after the closing brace rejects the whole brief, so a damaged file is
    // never read in part.
    const std::vector<Case> cases = {
        {R"({"day":"d","lines":[],"writtenAt":1})", true},
        {R"({"day":"d","lines":[],"writtenAt":1,"language":null,"other":3})", true},
        {R"({"day":"d","lines":[{"text":"x"}],"writtenAt":1})", false},
        {R"({"day":"d","lines":[],"writtenAt":"1"})", false},
        {R"({"day":"d","lines":[]})", false},
        {R"({"day":"d","lines":[],"writtenAt":1} x)", false},
        {R"({"day":"d","lines":[],"writtenAt":1,"language":5})", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_brief_summary_text(c.text).has_value(), c.valid) << c.text;
}

TEST_F(AiWorker, StoredBriefCountsOnlyForItsDayAndLanguage)
{
    // The name differs from the other folder test's, so the two don't meet even within one
    // process.
    folder = fs::temp_directory_path() / ("wh-brief-file-" + std::to_string(::getpid()));
    fs::create_directories(*folder);
    auto intel = make("http://127.0.0.1:1/v1");
    const auto now = core::Timestamp(std::chrono::milliseconds(clock->now_ms()));
    write_morning_brief(*intel, {"2026-03-02", {}, 1, std::nullopt});
    // `struct` is needed because `stat` is also the name of a function, which would hide the type.
    struct stat info {};
    ASSERT_EQ(::stat((*folder / "morning-brief.json").c_str(), &info), 0);
    // The mask removes the file type bits. What remains must be read and write for the owner
    // alone, as the brief quotes from the user's mail.
    EXPECT_EQ(info.st_mode & 0777, 0600);
    EXPECT_TRUE(read_morning_brief(*intel, now)) << "no language reads as English";

    // A fresh start reads the file; another language or another day hides it.
    auto again = make("http://127.0.0.1:1/v1");
    EXPECT_TRUE(read_morning_brief(*again, now));
    again->with_state([](IntelState& s) { s.language = "de"; });
    EXPECT_FALSE(read_morning_brief(*again, now));
    // The language is set back first, so that only the date, 24 hours later, can hide the brief in
    // the next check.
    again->with_state([](IntelState& s) { s.language = "en"; });
    EXPECT_FALSE(read_morning_brief(*again, now + std::chrono::hours(24)));

    // A pipe in the file's place is not waited on.
    fs::remove(*folder / "morning-brief.json");
    // Opening a pipe for reading normally blocks until someone opens it for writing, which would
    // hang here. A new Intel is used below because one that has read the brief before could answer
    // from memory.
    ASSERT_EQ(::mkfifo((*folder / "morning-brief.json").c_str(), 0600), 0);
    EXPECT_FALSE(read_morning_brief(*make("http://127.0.0.1:1/v1"), now));
}

// ---- Cleaning the model's insights.

TEST(InsightsAnswer, IsCleanedForShowing)
{
    struct Case {
        const char* name;
        ai::InsightsReading answer;
        bool fromMe;
        std::vector<std::string> bullets;
        std::vector<std::string> replies;
    };
    // "Yes" and "yes!" count as the same reply, and the one left over is no choice, so none is
    // shown. Outer quotes are removed only when they enclose the whole reply: "a" or "b" keeps its
    // own. When bullets overlap, a fuller later one takes the earlier one's place, but a shorter
    // later one is not removed.
    const std::vector<Case> cases = {
        {"quoted replies unwrapped",
         {"", {}, "nothing", {"\"Sure, Friday\"", "\u201CNo thanks\u201D", "\"a\" or \"b\""}},
         false,
         {},
         {"Sure, Friday", "No thanks", "\"a\" or \"b\""}},
        {"one reply, or two alike, give none", {"", {}, "", {"Yes", "yes!"}}, false, {}, {}},
        {"own newest message has no replies", {"", {}, "", {"Yes", "No"}}, true, {}, {}},
        {"ask of me is one more bullet",
         {"", {"- Invoice due", "2. Call Bob"}, "Send the report", {}},
         false,
         {"Invoice due", "Call Bob", "Send the report"},
         {}},
        {"fourth bullet falls away",
         {"", {"One", "Two", "Three"}, "Four", {}},
         false,
         {"One", "Two", "Three"},
         {}},
        {"a fuller bullet replaces the earlier one",
         {"", {"Invoice due Friday", "Invoice due Friday at 10", "Call Bob"}, "", {}},
         false,
         {"Invoice due Friday at 10", "Call Bob"},
         {}},
        {"a shorter later bullet stays",
         {"", {"Invoice due Friday at 10", "Invoice due Friday"}, "", {}},
         false,
         {"Invoice due Friday at 10", "Invoice due Friday"},
         {}},
    };
    for (const auto& c : cases) {
        auto clean = clean_insights_answer(c.answer, c.fromMe);
        EXPECT_EQ(clean.bullets, c.bullets) << c.name;
        EXPECT_EQ(clean.replies, c.replies) << c.name;
    }
    auto line = clean_insights_answer({"**Anna**\n  asks", {}, "", {}}, false);
    EXPECT_EQ(line.oneLine, "Anna asks");

    // Long bullets are compared word by word as well.
    std::string facts;
    // Makes 388,890 bytes of distinct words. The two bullets built from them differ only in the
    // final word, so the fuller one is found only by a comparison that reaches the end.
    for (int i = 0; i < 40'000; ++i)
        facts += "fact" + std::to_string(i) + " ";
    auto long_bullets = clean_insights_answer({"", {facts, facts + "more"}, "", {}}, false);
    ASSERT_EQ(long_bullets.bullets.size(), 1u);
    EXPECT_TRUE(long_bullets.bullets[0].starts_with("fact0 fact1 "));

    // A model that runs on: every text is cut to a line's length, at a character's edge.
    std::string endless;
    // Each word with its space is 8 bytes, because ü and ß take two each, which gives 160,000
    // bytes. The prefixes "Invoice " and "Reply " differ in length, so a cut by bytes would meet
    // the two-byte letters at different places.
    for (int i = 0; i < 20'000; ++i)
        endless += "Grüße ";
    auto cut = clean_insights_answer(
        {endless, {"Invoice " + endless}, "Reply " + endless, {endless, "No"}}, false);
    ASSERT_TRUE(cut.oneLine);
    ASSERT_EQ(cut.bullets.size(), 2u);
    ASSERT_EQ(cut.replies.size(), 2u);
    // The second reply, "No", is left out, since it is too short for the lower bound below.
    const auto texts = {*cut.oneLine, cut.bullets[0], cut.bullets[1], cut.replies[0]};
    for (const auto& text : texts) {
        EXPECT_LE(text.size(), 1000u);
        // The lower bound shows that the text was shortened, not dropped or cut down to a few
        // words.
        EXPECT_GE(text.size(), 400u);
        // Text that is already valid comes back unchanged, so a letter split by the cut would make
        // the two sides differ.
        EXPECT_EQ(core::unicode::make_valid_utf8(text), text);
    }

    CleanInsights full{"Line", {"Fact"}, {"Yes", "No"}};
    // The first flag drops the line and the bullets, and the second decides about the replies. In
    // the next call the third flag keeps the line even though the first is still false.
    auto worker = filter_insights_by_settings(full, false, true, false);
    EXPECT_EQ(worker.oneLine, std::nullopt);
    EXPECT_TRUE(worker.bullets.empty());
    EXPECT_EQ(worker.replies.size(), 2u);
    auto asked = filter_insights_by_settings(full, false, false, true);
    EXPECT_EQ(asked.oneLine, "Line");
    EXPECT_TRUE(asked.replies.empty());
}

// The result decides between leaving an item for a later pass and settling it for good. Busy or
// unreachable models may recover, while a refused request or an unreadable reply would most likely
// fail the same way again.
TEST(ModelFailures, OnlyPassingOnesAreTriedAgain)
{
    using ai::AiError;
    EXPECT_TRUE(is_retryable_model_failure(AiError::cloud_failed({})));
    EXPECT_TRUE(is_retryable_model_failure(AiError::refused("busy", 503)));
    // This error and the unexpected local reply below are both built by `message` and carry no
    // status, so the text is what tells them apart. Changing the wording in one place would change
    // the verdict.
    EXPECT_TRUE(is_retryable_model_failure(
        AiError::message("The model server took too long to answer. A smaller model may help.")));
    EXPECT_FALSE(is_retryable_model_failure(AiError::refused("bad request", 400)));
    EXPECT_FALSE(is_retryable_model_failure(AiError::message(ai::local_reply_unexpected)));
    EXPECT_FALSE(is_retryable_model_failure(AiError::answer("Claude's reply couldn't be read.")));
}

// ---- Reply expectation verdicts.

TEST(ReplyVerdicts, RulesSettleWhatNeedsNoModel)
{
    using V = ai::ReplyVerdict;
    const std::set<std::string> own = {"me@example.com"};
    const core::Contact person{"Bo", "bo@example.org"};
    struct Case {
        const char* name;
        std::vector<core::Contact> to;
        std::string subject;
        std::string text;
        bool bulk;
        V verdict;
    };
    // The cases also fix which rule wins. An automatic subject or a bulk conversation settles the
    // matter even if the text asks something, and one real person among automated recipients is
    // enough to go on to the text. There, short thanks count as an acknowledgement, but a question
    // mark in any script, a request phrase or a longer text leaves the verdict to the model.
    const std::vector<Case> cases = {
        {"only own addresses",
         {{"Me", "ME@example.com"}},
         "Re: x",
         "Can you?",
         false,
         V::onlyOwnAddresses},
        {"automatic reply", {person}, "Automatic reply: away", "x", false, V::automaticReply},
        {"out of office asking",
         {person},
         "Out of office: back Monday",
         "Can you help?",
         false,
         V::automaticReply},
        {"noreply after plus",
         {{"", "NoReply+billing@shop.example"}},
         "x",
         "Can you?",
         false,
         V::automatedRecipients},
        {"person beside notifications",
         {{"", "notifications@x.example"}, person},
         "x",
         "Thanks!",
         false,
         V::acknowledgement},
        {"person beside notifications asks",
         {{"", "notifications@x.example"}, person},
         "x",
         "Can you help?",
         false,
         V::undecided},
        {"bulk conversation", {person}, "x", "Can you send it?", true, V::bulk},
        {"thanks", {person}, "x", "Thanks!", false, V::acknowledgement},
        {"question mark", {person}, "x", "Thanks, can you send the file?", false, V::undecided},
        {"full-width question mark", {person}, "x", "Thanks! \u660E\u65E5\u3067\u3059\u304B\uFF1F",
         false, V::undecided},
        {"Arabic question mark", {person}, "x", "Thanks, \u0647\u0644 \u0648\u0635\u0644\u061F",
         false, V::undecided},
        {"request phrase", {person}, "x", "Great, please review the draft", false, V::undecided},
        {"long thanks",
         {person},
         "x",
         "thanks so much for all of the help you gave us on this big project",
         false,
         V::undecided},
        {"emoji only", {person}, "x", "\U0001F44D", false, V::acknowledgement},
        {"received with emoji", {person}, "x", "Received \U0001F44D", false, V::acknowledgement},
        {"ok only as a word", {person}, "x", "token attached", false, V::undecided},
    };
    for (const auto& c : cases) {
        ai::ReplyExpectationInput input{c.subject, c.text, c.to, own, false, c.bulk};
        EXPECT_EQ(ai::prejudge_reply_expectation(input), c.verdict) << c.name;
    }

    // Only a closing offer of help is taken off, so that it isn't mistaken for a request. "let me
    // know what you think" does ask for an answer and stays. In the last case the offer goes
    // together with its "!!", while "Done!" keeps its own mark.
    EXPECT_EQ(ai::strip_courtesy_offers("Here it is. Let me know if you have any questions."),
              "Here it is.");
    EXPECT_EQ(ai::strip_courtesy_offers("let me know what you think"),
              "let me know what you think");
    EXPECT_EQ(ai::strip_courtesy_offers("Done! Feel free to reach out!!"), "Done!");

    // Either flag is enough to expect a reply, but both must be present. With `asksQuestion` true
    // and the other missing, the result is nullopt rather than true, so an incomplete answer isn't
    // taken for a verdict.
    EXPECT_EQ(ai::read_reply_expectation_answer(
                  Json{{"asksQuestion", false}, {"requestsSomething", true}}),
              true);
    EXPECT_EQ(ai::read_reply_expectation_answer(
                  Json{{"asksQuestion", false}, {"requestsSomething", false}}),
              false);
    EXPECT_EQ(ai::read_reply_expectation_answer(Json{{"asksQuestion", true}}), std::nullopt);
    EXPECT_EQ(ai::read_reply_expectation_answer(Json::array()), std::nullopt);
}

} // namespace
} // namespace wh::intel
