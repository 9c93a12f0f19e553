// The AI commands the user starts, through the dispatcher, against a scripted model server on
// loopback: asking about mail over a real full-text index, streamed drafts with their events
// and stops, rewriting, and rules drafted from words.
#include "../intel/ai_fake_server.hpp"
#include "api/ai/ai_commands.hpp"
#include "api/intelligence/intelligence.hpp"
#include "api/state/services.hpp"
#include "api/views/writer.hpp"
#include "command_fixture.hpp"
#include "core/unicode.hpp"
#include "intel/ai/asking.hpp"
#include "intel/ai/insights.hpp"
#include "intel/ai/prompts_reading.hpp"
#include "intel/ai/prompts_writing.hpp"
#include "intel/ai/stream.hpp"
#include "intel/ai/transport.hpp"
#include "intel/intel.hpp"
#include "store/bodies.hpp"
#include "store/insights.hpp"
#include "store/secrets.hpp"
#include "support/peers.hpp"
#include "support/run_task.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <tuple>

namespace wh::api {
namespace {

using Json = nlohmann::json;
using test::AiFakeServer;

// Passed to connect_state as the current time, and message dates are written as offsets back from
// it, so the age and order of mail don't depend on when the tests run. For example, `now_ms -
// 86'400'000` is a message exactly one day old.
constexpr std::int64_t now_ms = 1'792'000'000'000; // October 2026

// One scripted HTTP response for the fake server. The body is passed as raw text rather than as
// JSON, so a script can also hold something a client can't parse, such as "down" with status 500.
Json reply(int status, std::string body)
{
    return {{"status", status}, {"body", std::move(body)}, {"headers", Json::array()}};
}
// Answers the model list request that choosing the local server sends. The server plays its script
// in order, so this has to be the first entry wherever use_local_server is called, or the probe
// would use up the reply meant for the first chat.
Json models_reply()
{
    return reply(200, R"({"data":[{"id":"llama"}]})");
}
// Wraps the model's words as a complete, unstreamed chat answer:
// {"choices":[{"message":{"content":...}}]}. Structured answers are passed as JSON text, so they
// are encoded twice and the client has to parse the content string again.
Json chat_reply(const std::string& content)
{
    return reply(200, Json{{"choices", {{{"message", {{"content", content}}}}}}}.dump());
}
// A streamed response: the pieces are sent one after another, each after its own delay. A delay
// between pieces keeps a generation running long enough for a test to look at it or stop it.
Json chunks(std::vector<std::pair<double, std::string>> pieces, int status = 200)
{
    // Starting from an array means that no pieces gives an empty list rather than null. Each pair
    // is added as [delay, text].
    Json list = Json::array();
    for (auto& [delay, text] : pieces)
        list.push_back({delay, text});
    return {{"status", status}, {"chunks", list}};
}
// One server-sent event holding a piece of streamed text. The blank line at the end closes the
// event. Line breaks inside the text are escaped by dump(), so the payload stays on its single
// data line even for text like "Subject: Lunch\n\n".
std::string delta(const std::string& text)
{
    return "data: " + Json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump() + "\n\n";
}

// Gives each test a database, connected accounts and the AI services, with requests sent over real
// HTTP to whichever scripted server the settings name. Tests act through call() and then check
// three things: the JSON that comes back, the requests the server recorded, and the draft events
// and counters left in the state.
class AiCommands : public test::CommandDatabase {
protected:
    // The base class is set up first, because the lines after it work on the database, runtime and
    // state it holds. Accounts are configured before the state is connected at the fixed time.
    void SetUp() override
    {
        CommandDatabase::SetUp();
        configure_accounts();
        connect_state(now_ms);
        state.test_mode.test_only = true;
        // The real HTTP transport is used instead of a stub, so the tests can check the exact
        // request bodies that arrive at the server.
        state.ai_transport = std::make_shared<intel::ai::HttpTransport>(runtime);
    }

    // Runs a command by name and returns its JSON. A refusal or failure comes back as an object
    // with an "error" key rather than as an exception, and a command with nothing to report
    // returns null, so tests can compare the result directly.
    Json call(const std::string& name, Json args = nullptr)
    {
        return test::call_command(runtime, state, name, std::move(args));
    }

    // Points the engine at the local server with model "llama" (one probe request).
    void use_local_server(const AiFakeServer& server, const std::string& instructions = "")
    {
        auto view = call("intelligence.setSettings", Json{{"engine", "localServer"},
                                                          {"serverAddress", server.url("/v1")},
                                                          {"model", "llama"},
                                                          {"writesSummaries", true},
                                                          {"suggestsReplies", true},
                                                          {"writingInstructions", instructions}});
        // A refused settings change has no engineAvailable key, so its presence is checked first
        // and the whole answer printed. A failed ASSERT here leaves only this helper, not the test
        // that called it.
        ASSERT_TRUE(view.contains("engineAvailable")) << view.dump();
        ASSERT_TRUE(view["engineAvailable"]);
    }

    // No local model server: only a connected cloud can write.
    void turn_engine_off()
    {
        // Summaries and suggested replies stay switched on, so the engine itself is the only thing
        // withdrawn. A test can therefore tell "nothing can write" apart from "the user doesn't
        // want this written".
        call("intelligence.setSettings", Json{{"engine", "off"},
                                              {"serverAddress", "http://127.0.0.1:9/v1"},
                                              {"model", ""},
                                              {"writesSummaries", true},
                                              {"suggestsReplies", true},
                                              {"writingInstructions", ""}});
    }

    // The engine object the commands share, so a test can read its userRequests count and its
    // drafts table directly. Comparing them with zero shows that a request was cleaned up.
    intel::Intel& intel() { return **shared_intel(state); }

    // A message filed in `folder` of acct-1 with its plain body stored; its id.
    std::string mail(const std::string& folder, std::int64_t uid, const std::string& subject,
                     const std::string& body, std::int64_t date_ms,
                     std::vector<std::string> references = {},
                     const std::string& account = "acct-1")
    {
        // The message ID is built from the subject and the uid, which is how tests write
        // references. "Lunch" with uid 1 becomes <Lunch1@x>, and "Flight AB123" with uid 1 becomes
        // <Flight AB1231@x>. Passing such an ID in `references` puts the new message in that
        // conversation, so changing this format would break the threading in several tests.
        auto filed = ingest(folder, uid,
                            summary("<" + subject + std::to_string(uid) + "@x>", subject, date_ms,
                                    std::move(references)),
                            account);
        EXPECT_TRUE(filed);
        // Filing the message stores its summary only. The body is saved in a second step, keyed by
        // the new message's id, and gives questions and summaries their text.
        mime::MessageBody stored;
        stored.plainText = body;
        EXPECT_TRUE(store::store_message_body(*db, filed->id, stored));
        return filed->id;
    }

    // Takes events off the queue until `finished_count` final draft events have arrived, and
    // returns the drafts in the order they came. After 20 seconds it returns whatever it has, so
    // callers must check the size or the finished flags. Events of other kinds are taken off the
    // queue and dropped.
    std::vector<sync::app_event::AiDraft> drafts_until_finished(std::size_t finished_count)
    {
        std::vector<sync::app_event::AiDraft> seen;
        std::size_t finished = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (finished < finished_count && std::chrono::steady_clock::now() < deadline) {
            auto event = events->try_recv();
            // The result has two layers, and either may be empty when there is nothing to read.
            // Both cases wait briefly and try again, and the deadline ends the loop.
            if (!event || !*event) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            if (auto* draft = std::get_if<sync::app_event::AiDraft>(&**event)) {
                seen.push_back(*draft);
                // The flag counts as 0 or 1, so updates leave the total alone and a final event
                // raises it by one.
                finished += draft->finished;
            }
        }
        return seen;
    }

    // Waits until no user generation runs and no draft is in the table.
    bool settled(const std::string& request_id)
    {
        // Polls because the final event can reach the test before the generation has cleared its
        // own records. Both conditions are needed: the count covers the user's requests as a
        // whole, while the drafts table is checked for this one id. False means that it did not
        // settle within 20 seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (intel().userRequests == 0 && intel().drafts.running(request_id) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Picks out the requests that ask a model to write, in the order received, and leaves out the
    // model list probes. Both path endings are needed: "chat/completions" is the local server's,
    // "messages" the cloud provider's.
    static std::vector<test::RecordedRequest> chats(const AiFakeServer& server)
    {
        std::vector<test::RecordedRequest> found;
        for (auto& request : server.requests())
            if (request.target.ends_with("chat/completions") ||
                request.target.ends_with("messages"))
                found.push_back(request);
        return found;
    }

    // The worker's insights for the conversation on a thread of its own, returned once the
    // model has been asked; `outcome` is set when the thread ends.
    std::thread background_insights(const AiFakeServer& server, const std::string& thread,
                                    std::optional<intel::InsightsOutcome>& outcome)
    {
        // The engine is copied on the calling thread, and the lambda holds its own copies of it
        // and of the thread id. `outcome` is held by reference, so it must outlive the worker, and
        // the caller has to join before reading it.
        auto ai = *shared_intel(state);
        std::thread worker([this, ai, thread, &outcome] {
            outcome = test::run_task(
                runtime, intel::write_thread_insights(&runtime, ai, thread, false, true));
        });
        // Returning once the chat request is recorded lets the caller change something while a
        // delayed answer is still on its way. The wait ends on any earlier chat too, so this needs
        // a server that has had none. On a timeout the thread is returned anyway, and the caller's
        // count of chats shows the failure.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (chats(server).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return worker;
    }
};

// Four messages mention flights, yet two sources are expected: the first two share a conversation,
// the sign-in message is the second source, and the one in Junk is left out.
TEST_F(AiCommands, AskOffersOneEmailPerThreadAndReadsTheCitedAnswer)
{
    const auto flight = mail("INBOX", 1, "Flight AB123",
                             "Your flight AB123 leaves at 9:40.\n\n"
                             "Gate opens at 9:00.",
                             now_ms - 86'400'000);
    // Two more results of the same thread count once.
    mail("INBOX", 2, "Re: Flight AB123", "Flight moved? No, flight is on time.", now_ms - 3'600'000,
         {"<Flight AB1231@x>"});
    // Nothing marks this message as holding a code, and the question goes to a local server, so it
    // counts as an ordinary source here. The cloud test below has the opposite outcome for the
    // same text.
    mail("INBOX", 3, "Sign in", "Your flight app sign-in code is 482913", now_ms - 7'200'000);
    // The newest message of all, with the searched word in both subject and body, so its absence
    // from the sources comes from its folder and not from poor ranking.
    mail("Junk", 4, "Cheap flight", "Flight deals!", now_ms - 60'000);
    // The model cites sources 1 and 9, but only two emails are offered to it. The 9 points at
    // nothing and has to be dropped, which leaves [1] as the citations.
    AiFakeServer server(Json::array(
        {models_reply(),
         chat_reply(R"({"answered":true,"answer":"It leaves at 9:40 [1].","sources":[1,9]})")}));
    use_local_server(server);

    // Spaces around the question are trimmed before it reaches the prompt, but its capitals are
    // kept. The search ignores case, so "FLIGHT" still finds "flight".
    auto view = call("ai.ask", Json{{"question", "  When does my FLIGHT leave?  "}});
    ASSERT_EQ(view["answer"]["state"], "written") << view.dump();
    EXPECT_EQ(view["answer"]["text"], "It leaves at 9:40 [1].");
    EXPECT_EQ(view["answer"]["citations"], Json::parse("[1]"));
    EXPECT_EQ(view["answer"]["isAnswered"], true);
    EXPECT_EQ(view["answer"]["writer"], "modelServer");
    // The local server may read the thread with the sign-in code; Junk is never searched.
    ASSERT_EQ(view["sources"].size(), 2u) << view.dump();
    EXPECT_EQ(view["sources"][0]["index"], 1);
    EXPECT_EQ(view["sources"][1]["index"], 2);
    // The subjects are compared as a set, because the test doesn't fix which conversation ranks
    // first, only that the indexes run 1, 2.
    std::set<std::string> subjects = {view["sources"][0]["subject"], view["sources"][1]["subject"]};
    EXPECT_TRUE(subjects.contains("Sign in"));
    EXPECT_FALSE(subjects.contains("Cheap flight"));

    // The request carries the question prompt and the numbered emails, as sent.
    const auto sent = chats(server);
    ASSERT_EQ(sent.size(), 1u);
    // The first message in the request is the system prompt with the answer schema added, and the
    // second is the user text with the emails and the question.
    const auto body = Json::parse(sent[0].body);
    const std::string system = body["messages"][0]["content"];
    EXPECT_EQ(system, intel::ai::schema_system_text(intel::ai::question_system_prompt("en"),
                                                    intel::ai::answer_schema()));
    EXPECT_EQ(body["response_format"]["json_schema"]["name"], "answer");
    const std::string user = body["messages"][1]["content"];
    EXPECT_TRUE(user.starts_with("Emails:\n[1] ")) << user;
    EXPECT_TRUE(user.ends_with("\n\nQuestion: When does my FLIGHT leave?")) << user;
    // The stored body has a blank line between its two sentences. In the prompt it is down to a
    // single line break, which spends less of the prompt on empty lines.
    EXPECT_NE(user.find("Your flight AB123 leaves at 9:40.\nGate opens at 9:00."),
              std::string::npos)
        << user;
    (void)flight;
}

TEST_F(AiCommands, AskNeverSendsScreenedOrExcludedMailToTheCloud)
{
    test::use_keyring_peer();
    auto secrets = store::new_secret_store(false);
    (void)secrets->delete_secret("ai-key.anthropic");
    (void)secrets->delete_secret("ai-key.openAI");
    // The services are copied and the copy put in the state, so the secret store can be replaced
    // without changing the object other holders share. This has to happen before cloud.connect,
    // which stores the key.
    auto mail_services = std::make_shared<MailServices>(*state.mail);
    mail_services->secrets = secrets;
    state.mail = mail_services;
    add_account("acct-2", "me@example.net");
    // SetUp configured the accounts before acct-2 existed, so they are configured again to take it
    // in.
    configure_accounts();

    mail("INBOX", 1, "Flight AB123", "Your flight AB123 leaves at 9:40.", now_ms - 86'400'000);
    const auto code =
        mail("INBOX", 2, "Sign in", "Your flight app sign-in code is 482913", now_ms - 7'200'000);
    // The code is written to the column directly, so this test of what is sent doesn't hang on
    // whether filing the message finds the code by itself.
    sql("UPDATE message SET signInCode = '{\"code\":\"482913\"}' WHERE id = ?", code);
    mail("INBOX", 3, "Work trip", "Flight booked for the work trip, seat 12C", now_ms - 60'000, {},
         "acct-2");

    const std::string answer = R"({"answered":true,"answer":"At 9:40 [1].","sources":[1]})";
    // The script for the cloud begins with a model list, which connecting asks for, followed by
    // one answer in that provider's form: a list of typed content blocks and a stop reason. A
    // second question sent to it would find no reply left.
    AiFakeServer cloud(Json::array({
        reply(200, R"({"data":[{"id":"claude-a","display_name":"Claude A"}]})"),
        reply(200,
              Json{{"content", {{{"type", "text"}, {"text", answer}}}}, {"stop_reason", "end_turn"}}
                  .dump()),
    }));
    // The address has to be in place before the first command that starts the AI engine, since it
    // is read at that point.
    state.ai_overrides.cloud_server = cloud.url();
    turn_engine_off();
    ASSERT_EQ(call("cloud.connect",
                   Json{{"provider", "anthropic"}, {"key", "sk-1"}})["cloud"]["provider"],
              "anthropic");
    // Asking is allowed, nothing may run on its own, and acct-2 is excluded. The exclusion is what
    // keeps the work trip message back, as its text has nothing else special about it.
    call("cloud.setAccess", Json{{"model", ""},
                                 {"modelOnItsOwn", ""},
                                 {"allowed", {"ask"}},
                                 {"onItsOwn", Json::array()},
                                 {"excludedAccounts", {"acct-2"}},
                                 {"dailyLimit", 200}});

    // All three messages contain "flight". The sign-in message is screened and the trip belongs to
    // the excluded account, so one source is left.
    auto view = call("ai.ask", Json{{"question", "flight"}});
    ASSERT_EQ(view["answer"]["state"], "written") << view.dump();
    EXPECT_EQ(view["answer"]["writer"], "anthropic");
    ASSERT_EQ(view["sources"].size(), 1u) << view.dump();
    EXPECT_EQ(view["sources"][0]["subject"], "Flight AB123");
    const auto sent = chats(cloud);
    ASSERT_EQ(sent.size(), 1u);
    // The raw request body is searched instead of the parsed messages, so the code or the seat
    // number would be found wherever in the request it stood.
    EXPECT_EQ(sent[0].body.find("482913"), std::string::npos);
    EXPECT_EQ(sent[0].body.find("12C"), std::string::npos);
    EXPECT_NE(sent[0].body.find("AB123"), std::string::npos);

    // Nothing found for the cloud names the provider it would have asked.
    auto none = call("ai.ask", Json{{"question", "sign-in code"}});
    // These words match the screened message alone. The answer is "nothingFound", with no hint
    // that something was held back, and the count of chats stays at one because no request is sent
    // without sources.
    EXPECT_EQ(none["answer"], Json::parse(R"({"state":"nothingFound","cloud":"anthropic"})"));
    EXPECT_TRUE(none["sources"].empty());
    EXPECT_EQ(chats(cloud).size(), 1u);
    (void)secrets->delete_secret("ai-key.anthropic");
}

// Separates two outcomes that need no model: "unavailable" when mail was found but nothing can
// write, and "nothingFound" when the search has nothing to show.
TEST_F(AiCommands, AskAnswersWithoutAModelOnlyWhatItCan)
{
    mail("INBOX", 1, "Invoice", "The invoice for May", now_ms - 1000);
    // Nothing the engine can use: the sources still come back.
    turn_engine_off();
    auto unavailable = call("ai.ask", Json{{"question", "invoice?"}});
    EXPECT_EQ(unavailable["answer"], Json::parse(R"({"state":"unavailable"})"));
    EXPECT_EQ(unavailable["sources"].size(), 1u);
    EXPECT_EQ(unavailable["sources"][0]["dateMs"], now_ms - 1000);

    // None of these questions leaves a word worth searching for: one is filler words, one is
    // blank, and one asks about "the email" in general. They must not fall back to listing the
    // invoice.
    for (const char* question : {"Is it?", "   ", "what was the email about?"}) {
        auto none = call("ai.ask", Json{{"question", question}});
        EXPECT_EQ(none["answer"]["state"], "nothingFound") << question;
        // Reading a missing key from this JSON gives null, so this checks that no cloud provider
        // is named when none is connected.
        EXPECT_TRUE(none["answer"]["cloud"].is_null()) << question;
        EXPECT_TRUE(none["sources"].empty()) << question;
    }
}

// An answer longer than the limit is cut so that the kept text and the end mark together come to
// exactly the limit, counted in characters and not in bytes.
TEST_F(AiCommands, AskKeepsABoundedAnswerWithAnEndMark)
{
    mail("INBOX", 1, "Invoice", "The invoice for May", now_ms - 1000);
    namespace uni = core::unicode;
    const std::size_t limit = intel::ai::asked_answer_char_limit;
    // Each row: the answer the model writes, the characters kept and whether it is cut.
    const std::string runaway = "Due in May [1]. " + std::string(1 << 20, 'x');
    const std::string wide = std::string(limit - 2, 'y') + "\u00e9\u00e9\u00e9";
    // Exactly at the limit, so it must come back whole and without an end mark. This guards
    // against an off-by-one in the comparison.
    const std::string whole = std::string(limit, 'z');
    for (const auto& [text, kept, cut] :
         {std::tuple{runaway, limit, true}, std::tuple{wide, limit, true},
          std::tuple{whole, limit, false}}) {
        // Each row gets a server of its own with a probe reply and one answer, and the settings
        // are pointed at the new address before asking.
        AiFakeServer server(Json::array(
            {models_reply(),
             chat_reply(Json{{"answered", true}, {"answer", text}, {"sources", {1}}}.dump())}));
        use_local_server(server);
        auto view = call("ai.ask", Json{{"question", "invoice"}});
        // Only the start of the view is printed on failure, because a broken limit could put a
        // megabyte into the test log.
        ASSERT_EQ(view["answer"]["state"], "written") << view.dump().substr(0, 300);
        const std::string shown = view["answer"]["text"];
        EXPECT_EQ(uni::char_count(shown), kept);
        EXPECT_EQ(shown.ends_with("\u2026"), cut);
        // The first eight bytes are plain ASCII in each row, so taking them by byte can't split a
        // character.
        EXPECT_TRUE(shown.starts_with(text.substr(0, 8)));
        // Repairing the text changes nothing when it is already valid UTF-8, so this fails if the
        // cut left half a character behind.
        EXPECT_EQ(uni::make_valid_utf8(shown), shown);
        EXPECT_EQ(view["answer"]["citations"], Json::parse("[1]"));
    }
}

// Checks two separate limits: how many words of the question are searched for, and how many
// characters of it are sent to the model.
TEST_F(AiCommands, AskReadsOnlyTheStartOfAPastedPage)
{
    mail("INBOX", 1, "Invoice", "The invoice for May", now_ms - 1000);
    turn_engine_off();
    // Each row: how many other words come before "invoice", and whether the invoice is found.
    for (const auto& [before, found] :
         {std::pair{63, true}, std::pair{64, false}, std::pair{20'000, false}}) {
        std::string question;
        for (int i = 0; i < before; ++i)
            question += "word" + std::to_string(i) + " ";
        question += "invoice?";
        auto view = call("ai.ask", Json{{"question", question}});
        // With the engine off, "unavailable" means that the search did find the mail, so the state
        // shows the word limit without needing a model.
        EXPECT_EQ(view["answer"]["state"], found ? "unavailable" : "nothingFound") << before;
        EXPECT_EQ(view["sources"].size(), found ? 1u : 0u) << before;
    }

    // The model reads the start of a pasted page, not all of it.
    AiFakeServer server(Json::array(
        {models_reply(), chat_reply(R"({"answered":true,"answer":"In May [1].","sources":[1]})")}));
    use_local_server(server);
    // The opening sentence and its space take 25 characters, so the 2000 that are sent are that
    // sentence followed by 1975 of the x's. The search still works because "invoice" is among the
    // first words.
    const std::string page = "When is the invoice due? " + std::string(1 << 20, 'x');
    auto view = call("ai.ask", Json{{"question", page}});
    ASSERT_EQ(view["answer"]["state"], "written") << view.dump();
    const auto sent = chats(server);
    ASSERT_EQ(sent.size(), 1u);
    const std::string user = Json::parse(sent[0].body)["messages"][1]["content"];
    EXPECT_TRUE(user.ends_with("\n\nQuestion: " + page.substr(0, 2000))) << user.size();
}

TEST_F(AiCommands, AskFailureKeepsTheSourcesAndEndsTheUserRequest)
{
    mail("INBOX", 1, "Invoice", "The invoice for May", now_ms - 1000);
    AiFakeServer server(Json::array({models_reply(), reply(500, "down")}));
    use_local_server(server);
    // The model list loads, so the engine counts as available, and then the question itself gets a
    // server error. That is "failed" with a reason, as opposed to "unavailable", and the sources
    // already found are still shown.
    auto view = call("ai.ask", Json{{"question", "invoice"}});
    EXPECT_EQ(view["answer"]["state"], "failed");
    EXPECT_FALSE(view["answer"]["reason"].get<std::string>().empty());
    EXPECT_EQ(view["sources"].size(), 1u);
    // The count goes up while a user's request runs, and must come down on the failure path too. A
    // count left above zero would look like a request that never ends.
    EXPECT_EQ(intel().userRequests, 0u);
}

TEST_F(AiCommands, DraftStreamsUpdatesThenOneFinalEvent)
{
    const auto first = mail("INBOX", 1, "Lunch", "Lunch on Thursday?", now_ms - 3'600'000);
    // The conversation's id is looked up from the message row, since filing a message returns only
    // the message's own id.
    const auto thread = value<std::string>("SELECT threadID FROM message WHERE id = ?", first);
    // The subject line and the blank line after it arrive in the first piece. They must end up in
    // the event's subject and not in its body. The last entry is the marker that ends an
    // OpenAI-style stream.
    AiFakeServer server(Json::array({
        models_reply(),
        chunks({{0, delta("Subject: Lunch\n\n")},
                {0.05, delta("Hi Bob,\n\nFriday")},
                {0.05, delta(" works.")},
                {0, "data: [DONE]\n\n"}}),
    }));
    use_local_server(server, "Short.");

    // A blank writer name is passed on purpose. The expected prompt further down uses the computer
    // user's full name, so spaces alone must count as no name given.
    auto started = call("ai.draft", Json{{"requestId", "r1"},
                                         {"instruction", "Say Friday works"},
                                         {"threadId", thread},
                                         {"writer", "  "},
                                         {"signsOff", true}});
    // The command returns null as soon as the draft has started. The text, and any later failure,
    // arrive as events.
    EXPECT_TRUE(started.is_null()) << started.dump();
    const auto seen = drafts_until_finished(1);
    // At least one update and the final event. The exact number isn't checked, because pieces that
    // arrive close together may be reported in one update.
    ASSERT_GE(seen.size(), 2u);
    // Writing `i + 1 < size` leaves out the final event without subtracting from an unsigned size,
    // which would wrap around if the list were empty.
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
        EXPECT_EQ(seen[i].requestId, "r1");
        EXPECT_FALSE(seen[i].finished);
        EXPECT_EQ(seen[i].subject, "Lunch");
    }
    // The final event repeats the whole text joined from the pieces, not just the last one, and
    // carries no error.
    EXPECT_EQ(seen.back(), (sync::app_event::AiDraft{"r1", "Lunch", "Hi Bob,\n\nFriday works.",
                                                     true, std::nullopt}));
    EXPECT_TRUE(settled("r1"));

    // The reply prompt carries the conversation and the writer's own instructions.
    const auto sent = chats(server);
    ASSERT_EQ(sent.size(), 1u);
    const auto body = Json::parse(sent[0].body);
    EXPECT_EQ(body["stream"], true);
    const std::string user = body["messages"][1]["content"];
    EXPECT_TRUE(user.starts_with("The conversation so far:\nSubject: Lunch\n\nNEWEST — From: Anna"))
        << user;
    EXPECT_TRUE(user.ends_with("'s reply. What it should say: Say Friday works")) << user;
    const std::string system = body["messages"][0]["content"];
    // Falls back to an empty name when the system has none for the user, so the comparison also
    // holds on a machine without a full name set.
    intel::ai::WriterRequest expected{
        *intel::computer_user_full_name().or_else([] { return std::optional<std::string>(""); }),
        true, "Short.", "Say Friday works", std::nullopt};
    // Only the system half of the prompt is compared here. The conversation and the instruction
    // are in the user half, checked above.
    EXPECT_EQ(system, intel::ai::writer_prompt(expected, platform::TimeZone::utc(), 0).system);
}

TEST_F(AiCommands, DraftFailuresEndWithOneErrorEvent)
{
    AiFakeServer server(Json::array({models_reply(), reply(500, "down")}));
    // The probe succeeds, so the draft starts and then fails on the server error. The failure
    // therefore has to arrive as an event, not as the command's return value.
    use_local_server(server);
    // An unknown conversation is a new email.
    call("ai.draft", Json{{"requestId", "r2"},
                          {"instruction", "Hello"},
                          {"threadId", "no-such-thread"},
                          {"writer", "Ann"},
                          {"signsOff", false}});
    const auto seen = drafts_until_finished(1);
    // Exactly one event: no empty update goes out before the failure, and the subject and body
    // stay empty so that nothing half-written reaches the composer.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].requestId, "r2");
    EXPECT_TRUE(seen[0].finished);
    EXPECT_EQ(seen[0].subject, "");
    EXPECT_EQ(seen[0].body, "");
    ASSERT_TRUE(seen[0].error);
    EXPECT_FALSE(seen[0].error->empty());
    EXPECT_TRUE(settled("r2"));
    // The prompt is the one for a new email, with no conversation in it. The unknown thread id is
    // neither an error nor mentioned to the model.
    EXPECT_EQ(Json::parse(chats(server)[0].body)["messages"][1]["content"],
              "Write this email: Hello");

    // Without any engine nothing starts and nothing is counted.
    turn_engine_off();
    auto refused = call("ai.draft", Json{{"requestId", "r3"},
                                         {"instruction", "Hello"},
                                         {"writer", "Ann"},
                                         {"signsOff", false}});
    // With no writer at all, the command itself returns the error and no event follows. The two
    // zeros below show that the check comes before anything is counted or put in the drafts table.
    EXPECT_EQ(refused["error"], std::string(no_writer_sentence));
    EXPECT_EQ(intel().userRequests, 0u);
    EXPECT_EQ(intel().drafts.running("r3"), 0u);
}

// The count of user requests must rise and fall once per draft, whatever ends it: finishing, being
// stopped, being stopped twice, or sharing an id with another draft.
TEST_F(AiCommands, StopsAndRepeatedIdsLeaveTheCountAtZero)
{
    const std::string slow_piece = delta("Subject: Slow\n\nStill");
    // The short delay before each end marker keeps the two quick drafts running while the test
    // reads the count. The long delay of the third outlasts the waits below, so only the stop can
    // end that one.
    AiFakeServer server(Json::array({
        models_reply(),
        // Two quick drafts under one id, then one that never ends by itself.
        chunks({{0, delta("Subject: A\n\nOne.")}, {0.2, "data: [DONE]\n\n"}}),
        chunks({{0, delta("Subject: B\n\nTwo.")}, {0.2, "data: [DONE]\n\n"}}),
        chunks({{0, slow_piece}, {30, "data: [DONE]\n\n"}}),
    }));
    use_local_server(server);
    const Json twice = {
        {"requestId", "dup"}, {"instruction", "x"}, {"writer", "Ann"}, {"signsOff", false}};
    call("ai.draft", twice);
    call("ai.draft", twice);
    // Read straight after the two calls with no waiting, so ai.draft must have counted its request
    // by the time it returns. The shared id still counts as two.
    EXPECT_EQ(intel().userRequests, 2u);
    // Each of the two drafts sends a final event of its own, so neither replaces nor silences the
    // other.
    const auto both = drafts_until_finished(2);
    EXPECT_EQ(std::count_if(both.begin(), both.end(), [](auto& e) { return e.finished; }), 2);
    EXPECT_TRUE(settled("dup"));
    // A stop after the final event changes nothing.
    EXPECT_TRUE(call("ai.cancelDraft", Json{{"requestId", "dup"}}).is_null());
    // Stopping an id that was never started is accepted quietly. It must not lower the count,
    // which would then go below zero or hide another request.
    EXPECT_TRUE(call("ai.cancelDraft", Json{{"requestId", "never"}}).is_null());
    EXPECT_EQ(intel().userRequests, 0u);

    // A stop while the model is still writing: no final event, the count returns to zero.
    call("ai.draft",
         Json{{"requestId", "slow"}, {"instruction", "x"}, {"writer", "Ann"}, {"signsOff", false}});
    // Waits for the first update before stopping, so the stop is sure to reach a generation that
    // is already reading from the model and not one still starting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool updated = false;
    while (!updated && std::chrono::steady_clock::now() < deadline) {
        auto event = events->try_recv();
        if (event && *event)
            updated = std::holds_alternative<sync::app_event::AiDraft>(**event);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(updated);
    call("ai.cancelDraft", Json{{"requestId", "slow"}});
    call("ai.cancelDraft", Json{{"requestId", "slow"}}); // twice: still one end
    EXPECT_TRUE(settled("slow"));
    // Leaves a moment for a late event to arrive before the queue is emptied. Without the pause, a
    // final event sent just after the stop could be missed and the test would pass wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    while (auto event = events->try_recv()) {
        if (event && *event)
            EXPECT_FALSE(std::holds_alternative<sync::app_event::AiDraft>(**event));
    }
}

TEST_F(AiCommands, RewriteSendsTheEditorPromptAndTrimsTheReply)
{
    // After the probe, one reply for each of the four rewrites: padded text, normal text, nothing
    // but white space, and two megabytes that stand for a model that doesn't stop.
    AiFakeServer server(Json::array({models_reply(), chat_reply("\n\n  Their going home.  \n\n"),
                                     chat_reply("Thanks, see you soon!\n"), chat_reply(" \n\n "),
                                     chat_reply(std::string(2u << 20, 'a'))}));
    use_local_server(server, "Warm and brief.");
    // Blank lines and spaces around the reply are removed and the text inside is left as it is, so
    // the result can replace the selection directly.
    EXPECT_EQ(call("ai.rewrite", Json{{"text", "Their going home"}, {"style", "fixGrammar"}}),
              "Their going home.");
    EXPECT_EQ(call("ai.rewrite", Json{{"text", "thx cu"}, {"style", "friendlier"}}),
              "Thanks, see you soon!");
    // A blank answer is a failure, never an empty draft.
    EXPECT_EQ(call("ai.rewrite", Json{{"text", "See you at 3."}, {"style", "shorter"}}),
              Json({{"error", "The model server's reply couldn't be read."}}));
    // A model that writes on and on is stopped, not handed whole to the composer.
    const auto endless = call("ai.rewrite", Json{{"text", "See you at 3."}, {"style", "shorter"}});
    // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print the whole value on
    // failure, up to two megabytes of it. The size is printed instead.
    EXPECT_TRUE(endless == Json({{"error", std::string(intel::ai::draft_too_long)}}))
        << endless.dump().size() << " bytes";
    const auto sent = chats(server);
    ASSERT_EQ(sent.size(), 4u);
    // The writing instructions set above are left out of the grammar prompt: "Warm and brief."
    // would invite changes of tone where only corrections were asked for. The friendlier style
    // below does get them.
    EXPECT_EQ(Json::parse(sent[0].body)["messages"][0]["content"],
              intel::ai::editor_system_text(intel::ai::RewriteStyle::fixGrammar, ""));
    EXPECT_EQ(
        Json::parse(sent[1].body)["messages"][0]["content"],
        intel::ai::editor_system_text(intel::ai::RewriteStyle::friendlier, "Warm and brief."));
    EXPECT_EQ(Json::parse(sent[1].body)["messages"][1]["content"], "thx cu");
    EXPECT_EQ(intel().userRequests, 0u);
}

// Asking again with `force` must not cost the user the summary they had. The old one is replaced
// only by a new one that could be read.
TEST_F(AiCommands, SummarizeAgainThatFailsKeepsTheSummaryAndSaysWhy)
{
    const auto first = mail("INBOX", 1, "Lunch", "Lunch on Thursday?", now_ms - 3'600'000);
    const auto thread = value<std::string>("SELECT threadID FROM message WHERE id = ?", first);
    const store::StoredInsights kept{
        "Anna asks about lunch.", {"Thursday"}, {}, "en", "modelServer"};
    const auto written_at = core::Timestamp(std::chrono::milliseconds(now_ms));
    const struct {
        const char* what;
        Json answer;
        // Null where only the presence of an error is checked and its wording is left open.
        const char* sentence;
    } cases[] = {
        {"an answer that isn't the insights", chat_reply("Sorry, no."),
         "The model's reply wasn't in the expected form. Try again, or another model."},
        {"a server failing on its side", reply(500, "down"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Saved again for each case, against the newest message of the conversation, so a case
        // starts from the same stored summary whatever the one before did.
        ASSERT_TRUE(store::save_thread_insights(*db, thread, first, kept, written_at));
        // The bad answer is scripted three times, so a repeated attempt gets the same failure and
        // not an exhausted script.
        AiFakeServer server(Json::array({models_reply(), c.answer, c.answer, c.answer}));
        use_local_server(server);
        const auto answered = call("ai.summarize", Json{{"threadId", thread}, {"force", true}});
        ASSERT_TRUE(answered.contains("error")) << answered.dump();
        if (c.sentence != nullptr) {
            EXPECT_EQ(answered["error"], c.sentence);
        }
        // Read back through the command the reader uses, so this covers what the user would see
        // after the failure, not just the stored row.
        EXPECT_EQ(call("ai.insights", Json{{"id", thread}})["oneLine"], "Anna asks about lunch.");
        EXPECT_EQ(intel().userRequests, 0u);
    }
}

TEST_F(AiCommands, SummaryAskedUnderAMergedAwayIdBelongsToTheConversation)
{
    const auto first = mail("INBOX", 1, "Lunch", "Lunch on Thursday?", now_ms - 3'600'000);
    const auto thread = value<std::string>("SELECT threadID FROM message WHERE id = ?", first);
    // The id a merge absorbed, as a reader opened before the merge still holds it.
    sql("INSERT INTO threadAlias (threadID, canonicalID) VALUES ('acct-1:<absorbed@x>', ?)",
        thread);
    AiFakeServer server(Json::array(
        {models_reply(),
         chat_reply(
             R"({"oneLine":"Lunch on Thursday","bullets":[],"askOfMe":"nothing","replies":[]})")}));
    use_local_server(server);

    const auto written =
        call("ai.summarize", Json{{"threadId", "acct-1:<absorbed@x>"}, {"force", true}});
    EXPECT_EQ(written["oneLine"], "Lunch on Thursday") << written.dump();
    // The answer goes back under the id that was asked for, since the open reader matches on it,
    // while the row is stored under the conversation's current id.
    EXPECT_EQ(written["threadId"], "acct-1:<absorbed@x>");
    // Two layers: the outer one says whether the read worked, the inner one whether there is a
    // row. They are checked separately so that a database error isn't taken for a missing summary.
    auto stored = store::thread_insights(*db, thread);
    ASSERT_TRUE(stored);
    ASSERT_TRUE(*stored) << "kept with the conversation the id now names";
    EXPECT_EQ(call("ai.insights", Json{{"id", thread}})["oneLine"], "Lunch on Thursday");
    // A single row proves that no second copy was kept under the absorbed id, where it would go
    // stale unseen.
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM threadInsights"), 1);
}

// A summary is only worth keeping if the conversation it was written from is still the same when
// the answer arrives. Here the newest message doesn't change, so comparing that alone would miss
// the difference.
TEST_F(AiCommands, SummaryOfAConversationThatAMergeGrewWhileWritingIsNotKept)
{
    const std::int64_t hour = 3'600'000;
    // The dates matter: lunch three hours ago, its reply now, the budget two hours ago, and the
    // joining message one hour ago. The reply stays the newest before and after the merge.
    const auto first = mail("INBOX", 1, "Lunch", "Lunch on Thursday?", now_ms - 3 * hour);
    mail("INBOX", 2, "Lunch", "Thursday works.", now_ms, {"<Lunch1@x>"});
    const auto thread = value<std::string>("SELECT threadID FROM message WHERE id = ?", first);
    const auto other = mail("INBOX", 3, "Budget", "The budget is due.", now_ms - 2 * hour);
    ASSERT_NE(value<std::string>("SELECT threadID FROM message WHERE id = ?", other), thread);

    auto answer = chat_reply(
        R"({"oneLine":"Lunch on Thursday","bullets":[],"askOfMe":"nothing","replies":[]})");
    // Holds the answer back long enough for the joining message to be filed while the model is
    // still writing.
    answer["delay"] = 1.5;
    AiFakeServer server(Json::array({models_reply(), answer}));
    use_local_server(server);
    std::optional<intel::InsightsOutcome> outcome;
    std::thread worker = background_insights(server, thread, outcome);
    // While the model writes, older mail joins the budget conversation to this one; the
    // newest message stays the same.
    mail("INBOX", 4, "Lunch", "Also the budget.", now_ms - hour, {"<Lunch1@x>", "<Budget3@x>"});
    ASSERT_EQ(value<std::string>("SELECT threadID FROM message WHERE id = ?", other), thread);
    worker.join();

    EXPECT_EQ(chats(server).size(), 1u);
    // This also holds if the outcome was never set, since an empty optional differs from any
    // value. The stored row is therefore checked as well.
    EXPECT_NE(outcome, intel::InsightsOutcome::written);
    auto stored = store::thread_insights(*db, thread);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(*stored) << "insights on part of the conversation would pass for current";
}

// Permission is needed when the summary is stored, not just when it is asked for. Both ways of
// withdrawing it are tried while the answer is on its way.
TEST_F(AiCommands, WithdrawnConsentStopsTheBackgroundSummaryInFlight)
{
    test::use_keyring_peer();
    auto secrets = store::new_secret_store(false);
    auto mail_services = std::make_shared<MailServices>(*state.mail);
    mail_services->secrets = secrets;
    state.mail = mail_services;
    const std::string insights =
        R"({"oneLine":"Lunch on Thursday","bullets":[],"askOfMe":"nothing","replies":[]})";
    // Takes the answer by value, so the delay is set on a copy and the reply passed in is
    // unchanged.
    auto slow = [](Json answer) {
        answer["delay"] = 1.5;
        return answer;
    };
    const Json cloud_answer = reply(200, Json{{"content", {{{"type", "text"}, {"text", insights}}}},
                                              {"stop_reason", "end_turn"}}
                                             .dump());
    // Summaries are allowed both on request and on their own. The background worker depends on the
    // second list, which is the one emptied later.
    const Json access = {{"model", ""},
                         {"modelOnItsOwn", ""},
                         {"allowed", {"summarize"}},
                         {"onItsOwn", {"summaries"}},
                         {"excludedAccounts", Json::array()},
                         {"dailyLimit", 200}};
    struct Case {
        const char* what;
        bool cloud;
    };
    // The cloud first: the address of the scripted provider is read when the AI engine starts.
    for (const auto& c : {Case{"the cloud no longer allowed on its own", true},
                          Case{"the model server turned off", false}}) {
        SCOPED_TRACE(c.what);
        // The rows and the stored key are cleared before each case, so nothing left by the first
        // can make the second look stored or connected.
        sql("DELETE FROM threadInsights");
        (void)secrets->delete_secret("ai-key.anthropic");
        const auto id = mail("INBOX", c.cloud ? 2 : 1, "Lunch", "Lunch on Thursday?", now_ms);
        const auto thread = value<std::string>("SELECT threadID FROM message WHERE id = ?", id);
        // Held in an optional because the two branches build it from different scripts, yet it has
        // to live until the worker has been joined.
        std::optional<AiFakeServer> server;
        if (c.cloud) {
            server.emplace(
                Json::array({reply(200, R"({"data":[{"id":"claude-a"}]})"), slow(cloud_answer)}));
            state.ai_overrides.cloud_server = server->url();
            turn_engine_off();
            ASSERT_EQ(call("cloud.connect",
                           Json{{"provider", "anthropic"}, {"key", "sk-1"}})["cloud"]["provider"],
                      "anthropic");
            call("cloud.setAccess", access);
        } else {
            server.emplace(Json::array({models_reply(), slow(chat_reply(insights))}));
            use_local_server(*server);
        }

        // The worker's request for the conversation is under way when the user withdraws.
        std::optional<intel::InsightsOutcome> outcome;
        std::thread worker = background_insights(*server, thread, outcome);
        if (c.cloud) {
            // Only the "on its own" list is emptied. Summaries the user asks for remain allowed,
            // so this shows that the background permission is checked separately.
            auto withdrawn = access;
            withdrawn["onItsOwn"] = Json::array();
            call("cloud.setAccess", withdrawn);
        } else {
            turn_engine_off();
        }
        worker.join();

        // One request in total: once permission is withdrawn, the worker doesn't try again.
        EXPECT_EQ(chats(*server).size(), 1u);
        EXPECT_NE(outcome, intel::InsightsOutcome::written);
        auto stored = store::thread_insights(*db, thread);
        ASSERT_TRUE(stored);
        EXPECT_FALSE(*stored) << "nothing the user no longer allows is stored";
        if (c.cloud)
            call("cloud.remove");
    }
}

TEST_F(AiCommands, RulesSuggestOffersFoldersAndChecksTheAnswer)
{
    // The folder is nested as "Shop/Receipts", but the prompt offers it by its last part,
    // "Receipts", and the model's lower-case "receipts" still has to find it.
    sql("INSERT INTO folder (id, accountID, name, role) VALUES ('acct-1/Shop/Receipts', "
        "'acct-1', 'Shop/Receipts', 'other')");
    AiFakeServer server(Json::array(
        {models_reply(),
         chat_reply(R"({"name":" Shop receipts ","conditions":[{"field":"from","match":"ends with",
           "value":"shop.example"},{"field":"from","match":"contains","value":"shop.example news"}],
           "matchAll":true,"actions":["move","archive"],"target":"receipts","unsupported":""})")}));
    use_local_server(server);
    // A request of spaces is refused before the model is asked, which is why one chat is counted
    // at the end and not two.
    EXPECT_EQ(call("rules.suggest", Json{{"text", "  "}})["error"],
              std::string(empty_rule_request_sentence));

    auto view =
        call("rules.suggest",
             Json{{"text", "Put receipts from shop.example in Receipts older than a week"}});
    ASSERT_TRUE(view["rule"].is_object()) << view.dump();
    EXPECT_EQ(view["rule"]["name"], "Shop receipts");
    EXPECT_EQ(view["rule"]["accountId"], "acct-1");
    // Two conditions were proposed. "shop.example" is in the request and stays, while
    // "shop.example news" isn't there and goes.
    EXPECT_EQ(view["rule"]["conditions"].size(), 1u);
    EXPECT_EQ(view["rule"]["actions"].size(), 1u) << view.dump(); // archive is not asked for
    // The model left "unsupported" empty. The problem comes from the words "older than a week" in
    // the request itself, so a limit the model overlooks is still reported.
    EXPECT_EQ(view["problems"],
              Json::parse(R"([{"kind":"unsupported","what":"how old the mail is"}])"));
    const auto sent = chats(server);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Json::parse(sent[0].body)["messages"][0]["content"],
              intel::ai::schema_system_text(intel::ai::rule_writer_system_text("en"),
                                            intel::ai::rule_schema()));
    EXPECT_EQ(Json::parse(sent[0].body)["response_format"]["json_schema"]["name"], "mail_rule");
    EXPECT_EQ(Json::parse(sent[0].body)["messages"][1]["content"],
              "Folders: Junk, Receipts\nCategories: none\n\nRequest: Put receipts from "
              "shop.example in Receipts older than a week");
    EXPECT_EQ(intel().userRequests, 0u);
}

// ---- Checking a proposed rule against the request, without a model.

intel::ai::RuleReading proposal(std::vector<intel::ai::RuleCondition> conditions,
                                std::vector<std::string> actions, std::string target = "",
                                std::string unsupported = "")
{
    // The name and the match-all flag are the same for each case, so the table shows only the
    // parts that vary.
    return {"Rule", std::move(conditions), std::move(actions),
            true,   std::move(target),     std::move(unsupported)};
}

// Each row pairs a request with the answer a model might give, and the check trusts the request
// over the answer. In the "repeats" row, four actions (archive twice, move twice) come down to 2,
// and two conditions to 1, because "uber.com rides" isn't in the request. A limit that rules can't
// express is reported beside the rule and doesn't prevent it.
TEST(RuleAnswerCheck, KeepsWhatTheRequestNamesAndReportsTheRest)
{
    // Each folder has its id, its account, its full path and its last part. The two belong to
    // different accounts, so a match on "Travel" also decides the rule's account.
    const std::vector<OfferedFolder> folders = {
        {"b/Receipts", "b", "Receipts", "Receipts"},
        {"c/Old/Travel", "c", "Old/Travel", "Travel"},
    };
    const std::vector<core::MailCategory> categories = {{"cat-1", "Family", "", "", {}, false}};
    const intel::ai::RuleCondition uber{"from", "ends with", "uber.com"};
    struct Case {
        const char* name;
        const char* request;
        intel::ai::RuleReading answer;
        bool rule;
        const char* problems;
        // Stays at zero in the rows that expect no rule, where it isn't read.
        std::size_t actions = 0;
    } cases[] = {
        {"tidy only", "tidy mail from uber.com", proposal({uber}, {"archive"}), false,
         R"([{"kind":"noAction"}])"},
        {"nothing survives", "tidy up", proposal({{"from", "is", "  "}}, {"archive"}), false,
         R"([{"kind":"noCondition"},{"kind":"noAction"}])"},
        {"missing folder", "move uber.com receipts to Taxes", proposal({uber}, {"move"}, "Taxes"),
         false, R"([{"kind":"noFolderNamed","name":"Taxes"}])"},
        {"no folder named", "move uber.com mail", proposal({uber}, {"move"}), false,
         R"([{"kind":"noFolder"}])"},
        {"a repeated move to a missing folder is one problem", "move uber.com receipts to Taxes",
         proposal({uber}, {"move", "Move", "move"}, "Taxes"), false,
         R"([{"kind":"noFolderNamed","name":"Taxes"}])"},
        {"missing category", "label uber.com as Work", proposal({uber}, {"category"}, "Work"),
         false, R"([{"kind":"noCategoryNamed","name":"Work"}])"},
        {"attachments", "archive uber.com mail with attachments", proposal({uber}, {"archive"}),
         true, R"([{"kind":"unsupported","what":"attachments"}])", 1},
        {"age and replies", "archive uber.com mail older than a week and reply to it",
         proposal({uber}, {"archive"}), true,
         R"([{"kind":"unsupported","what":"how old the mail is, replying or forwarding"}])", 1},
        // Limits asked for in the interface's other languages are spotted as well.
        {"age in German", "archiviere Mails von uber.com, die älter als eine Woche sind",
         proposal({uber}, {"archive"}), true,
         R"([{"kind":"unsupported","what":"how old the mail is"}])", 1},
        {"attachments in French", "archiver les messages de uber.com avec des pièces jointes",
         proposal({uber}, {"archive"}), true,
         R"([{"kind":"unsupported","what":"attachments"}])", 1},
        {"attachments and replies in Spanish",
         "archivar correos de uber.com con adjuntos y reenviarlos", proposal({uber}, {"archive"}),
         true, R"([{"kind":"unsupported","what":"attachments, replying or forwarding"}])", 1},
        {"age and replies in Portuguese",
         "arquivar e-mails de uber.com de ontem e encaminhar para a equipe",
         proposal({uber}, {"archive"}), true,
         R"([{"kind":"unsupported","what":"how old the mail is, replying or forwarding"}])", 1},
        {"a move in German is no limit", "verschiebe Mails von uber.com nach Travel",
         proposal({uber}, {"move"}, "Travel"), true, "[]", 1},
        {"my mail in French is no limit", "archiver mes messages de uber.com",
         proposal({uber}, {"archive"}), true, "[]", 1},
        // A condition that speaks of a limit in another language goes.
        {"condition on age in German", "archiviere Mails von uber.com",
         proposal({uber, {"subject", "contains", "älter als 30 Tage"}}, {"archive"}), true, "[]",
         1},
        // The condition the model itself found a rule cannot check goes.
        {"model note in request", "archive uber.com mail on weekends",
         proposal({uber, {"subject", "contains", "weekends"}}, {"archive"}, "", "on weekends"),
         true, R"([{"kind":"unsupported","what":"on weekends"}])", 1},
        // A condition that names the folder it files into stays.
        {"condition named like the folder", "move mail with receipts in the subject to Receipts",
         proposal({{"subject", "contains", "receipts"}}, {"move"}, "Receipts"), true, "[]", 1},
        {"repeats", "archive and move uber.com mail to travel, and archive it",
         proposal({uber, {"from", "contains", "uber.com rides"}},
                  {"archive", "archive", "move", "move"}, "TRAVEL"),
         true, "[]", 2},
        {"category", "tag uber.com mail family", proposal({uber}, {"category", "flag"}, "family"),
         true, "[]", 1},
        // The request says not to: no rule that trashes.
        {"negated", "don't delete mail from my boss",
         proposal({{"from", "contains", "boss"}}, {"trash"}), false, R"([{"kind":"noAction"}])"},
        {"one letter", "archive mail from a", proposal({{"from", "contains", "a"}}, {"archive"}),
         false, R"([{"kind":"noCondition"}])"},
        // Asked to spare a sender: a rule on that sender would trash exactly the mail to keep.
        {"exception", "delete newsletters except those from uber.com",
         proposal({{"subject", "contains", "newsletter"}, uber}, {"trash"}), false,
         R"([{"kind":"noCondition"}])"},
        {"exception in German", "lösche alle Mails außer von uber.com", proposal({uber}, {"trash"}),
         false, R"([{"kind":"noCondition"}])"},
        {"named twice, once as the sender", "archive uber.com mail except uber.com receipts",
         proposal({uber}, {"archive"}), true, "[]", 1},
    };
    for (const auto& c : cases) {
        const auto view = check_rule_answer(c.answer, c.request, folders, categories);
        EXPECT_EQ(view.rule.has_value(), c.rule) << c.name;
        // Problems are compared as the JSON the interface receives, so their order and the joined
        // text, such as "attachments, replying or forwarding", are part of what is checked.
        EXPECT_EQ(Json(bridge::write_value(view))["problems"], Json::parse(c.problems)) << c.name;
        if (view.rule) {
            EXPECT_EQ(view.rule->actions.size(), c.actions) << c.name;
            // One condition is right for each row that gives a rule, including those whose answer
            // proposes two. There the extra one speaks of age, copies the model's own note, or
            // uses words the request doesn't have.
            EXPECT_EQ(view.rule->conditions.size(), 1u) << c.name;
        }
    }
    // A move to a folder of another account, named in another case, picks that account.
    const auto moved = check_rule_answer(proposal({uber}, {"move"}, "TRAVEL"),
                                         "file uber.com trips under travel", folders, categories);
    ASSERT_TRUE(moved.rule);
    EXPECT_EQ(moved.rule->accountID, "c");
    EXPECT_EQ(moved.rule->actions[0], core::StoredAction(core::action::Move{"c/Old/Travel"}));
    // 36 characters is the length of a UUID in text form: 32 hexadecimal digits and 4 hyphens. The
    // next line requires it in lower case.
    EXPECT_EQ(moved.rule->id.size(), 36u);
    EXPECT_EQ(moved.rule->id, core::to_lower_unicode(moved.rule->id));
}

// A model that writes a rule name, or a folder name, of megabytes gives the rule editor a name
// of a sensible length, not all of it.
TEST(RuleAnswerCheck, KeepsTheModelsNamesToASensibleLength)
{
    const intel::ai::RuleCondition uber{"from", "ends with", "uber.com"};
    auto long_name = proposal({uber}, {"archive"});
    long_name.name = std::string(1u << 20, 'n');
    const auto named = check_rule_answer(long_name, "archive uber.com mail", {}, {});
    ASSERT_TRUE(named.rule);
    // The name is plain ASCII, so its size in bytes equals its length in characters and can be
    // compared with the limit directly.
    EXPECT_EQ(named.rule->name.size(), rule_name_chars);

    // No folders are offered, so the target can't be found and its name goes into the problem.
    // That is a second way for a huge text to reach the editor, and it needs the same limit.
    const auto missing = check_rule_answer(proposal({uber}, {"move"}, std::string(1u << 20, 't')),
                                           "move uber.com mail", {}, {});
    const auto problems = Json(bridge::write_value(missing))["problems"];
    ASSERT_EQ(problems.size(), 1u) << problems.dump().size();
    // Exactly the first rule_name_chars letters, with no end mark, unlike a shortened answer to a
    // question.
    EXPECT_EQ(problems[0]["name"], std::string(rule_name_chars, 't'));
}

} // namespace
} // namespace wh::api
