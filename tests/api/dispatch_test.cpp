// The dispatcher and the page's entry: name matching, the command table, argument decoding in
// front of every body, the outcome as JSON text, and the refusals of wh_call itself.

#include "api/commands/entry.hpp"
#include "api/commands/run.hpp"
#include "api/commands/table.hpp"
#include "api/views/views.hpp"
#include "support/run_task.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace wh;
using namespace wh::api;

// The error object, as exact text, that a command gives once its arguments are decoded but its
// body finds nothing to work on in these bare states. It has no prefix, so each comparison puts
// "error " or "reject " in front of it.
const std::string not_ready_json =
    R"({"help":null,"message":"This part of WrenHollow isn't ready yet."})";

// The channel's vocabulary as the interface knows it.
const std::vector<std::string> every_command = {"sidebar.get",
                                                "threads.list",
                                                "thread.open",
                                                "message.body",
                                                "messages.setSeen",
                                                "messages.setFlagged",
                                                "messages.setPinned",
                                                "triage.move",
                                                "triage.undo",
                                                "triage.deleteForever",
                                                "triage.snooze",
                                                "folder.count",
                                                "folder.empty",
                                                "search.local",
                                                "search.server",
                                                "sync.refresh",
                                                "sync.folder",
                                                "sync.loadOlder",
                                                "link.open",
                                                "images.loadMessage",
                                                "images.alwaysForSender",
                                                "settings.remoteImages",
                                                "settings.setRemoteImages",
                                                "privacy.week",
                                                "attachment.open",
                                                "attachment.save",
                                                "attachment.saveAs",
                                                "attachment.showInFolder",
                                                "thread.print",
                                                "accounts.list",
                                                "accounts.presets",
                                                "accounts.add",
                                                "accounts.addMicrosoft",
                                                "accounts.signIn",
                                                "accounts.signInMicrosoft",
                                                "accounts.cancelMicrosoft",
                                                "accounts.settings",
                                                "accounts.update",
                                                "accounts.remove",
                                                "compose.start",
                                                "compose.open",
                                                "compose.save",
                                                "compose.attach",
                                                "compose.checks",
                                                "compose.quietChecks",
                                                "compose.send",
                                                "compose.undoSend",
                                                "compose.discard",
                                                "outbox.list",
                                                "outbox.retry",
                                                "identities.list",
                                                "identities.save",
                                                "identities.delete",
                                                "identities.setRelayPassword",
                                                "templates.list",
                                                "templates.save",
                                                "templates.delete",
                                                "contacts.search",
                                                "settings.compose",
                                                "settings.setCompose",
                                                "reminders.remindAgain",
                                                "triage.mute",
                                                "triage.block",
                                                "triage.undoSilence",
                                                "categories.list",
                                                "categories.editor",
                                                "categories.save",
                                                "categories.delete",
                                                "categories.set",
                                                "categories.remove",
                                                "categories.undoRemove",
                                                "categories.applyRules",
                                                "categories.skipSorting",
                                                "rules.list",
                                                "rules.save",
                                                "rules.preview",
                                                "rules.applyToInbox",
                                                "rules.fromSender",
                                                "senders.setBlocked",
                                                "senders.notifications",
                                                "senders.setNotifications",
                                                "senders.undoNotifications",
                                                "subscriptions.list",
                                                "subscriptions.forThread",
                                                "subscriptions.unsubscribe",
                                                "subscriptions.archiveAll",
                                                "waiting.stop",
                                                "waiting.restore",
                                                "settings.hygiene",
                                                "settings.setHygiene",
                                                "thread.detections",
                                                "phishing.markSafe",
                                                "invite.respond",
                                                "calendar.add",
                                                "detected.dismiss",
                                                "detected.restore",
                                                "intelligence.status",
                                                "intelligence.setSettings",
                                                "intelligence.testServer",
                                                "intelligence.serverModels",
                                                "intelligence.setLocale",
                                                "intelligence.receipt",
                                                "cloud.connect",
                                                "cloud.remove",
                                                "cloud.setAccess",
                                                "cloud.reloadModels",
                                                "cloud.test",
                                                "ai.insights",
                                                "ai.summarize",
                                                "ai.ask",
                                                "ai.draft",
                                                "ai.rewrite",
                                                "ai.cancelDraft",
                                                "today.get",
                                                "today.writeBrief",
                                                "settings.morningBrief",
                                                "settings.setMorningBrief",
                                                "rules.suggest",
                                                "assistants.get",
                                                "assistants.set",
                                                "assistants.mark",
                                                "app.info",
                                                "app.about",
                                                "app.listening",
                                                "desktop.get",
                                                "desktop.set",
                                                "desktop.setLabels",
                                                "desktop.makeDefaultMailApp",
                                                "desktop.quit",
                                                "updates.check",
                                                "updates.restart"};

// Must stay a subset of every_command. The two lists together split the vocabulary: names in here
// are sent {}, [] and null, and the remaining names are sent the number 5. A new command that
// takes nothing therefore needs an entry in both lists.
const std::set<std::string> commands_without_arguments = {"accounts.cancelMicrosoft",
                                                          "accounts.list",
                                                          "accounts.presets",
                                                          "app.about",
                                                          "app.info",
                                                          "app.listening",
                                                          "assistants.get",
                                                          "categories.list",
                                                          "cloud.reloadModels",
                                                          "cloud.remove",
                                                          "cloud.test",
                                                          "desktop.get",
                                                          "desktop.makeDefaultMailApp",
                                                          "desktop.quit",
                                                          "identities.list",
                                                          "intelligence.receipt",
                                                          "intelligence.status",
                                                          "outbox.list",
                                                          "privacy.week",
                                                          "rules.list",
                                                          "senders.notifications",
                                                          "settings.compose",
                                                          "settings.hygiene",
                                                          "settings.morningBrief",
                                                          "settings.remoteImages",
                                                          "sidebar.get",
                                                          "subscriptions.list",
                                                          "templates.list",
                                                          "updates.check",
                                                          "updates.restart"};

// Calls the dispatcher directly, with a name and parsed arguments, so nothing here depends on how
// wh_call reads its message or on which thread it answers. GoogleTest builds a new fixture for
// each test, so values that one test puts in the state can't reach the next.
class Dispatch : public ::testing::Test {
protected:
    // Declared before the state so that it is destroyed after it.
    platform::Runtime runtime{platform::RuntimeOptions{2, 1}};
    // Left as constructed, with no store opened. That is why a command that gets past decoding and
    // needs one ends in not_ready_json.
    AppState state;

    // The outcome as the page sees it: "ok " and the result, or "error " and the error object.
    std::string dispatch(const std::string& name, const std::string& args_json)
    {
        // The text must be valid JSON, because parse throws on anything else and the test then
        // fails before the dispatcher runs. The text "null" becomes a JSON null, which is what a
        // command without arguments expects.
        auto args = nlohmann::json::parse(args_json);
        auto outcome = test::run_task(runtime, dispatch_command(state, name, std::move(args)));
        // A successful outcome is already JSON text and is appended as it stands, so the tests
        // compare the exact spelling and key order of a result.
        return outcome ? "ok " + *outcome : "error " + api_error_json(outcome.error());
    }
    std::string error(const std::string& message)
    {
        // The expected text goes through the same api_error_json as the outcome, so a comparison
        // with this helper checks the message and the null help, not the way the object is
        // spelled. ApiErrorJson pins the spelling with literals.
        return "error " + api_error_json(ApiError(message));
    }
};

// Compares sorted vectors rather than sets: a row entered twice makes the table's vector longer
// than the expected one and fails, where a set would hide it. Missing and unexpected names fail in
// the same comparison.
TEST_F(Dispatch, TheTableHoldsEveryCommandOnce)
{
    std::vector<std::string> table;
    for (const auto& row : command_table())
        table.emplace_back(row.name);
    // A copy, because every_command is constant and keeps its own order. Sorting both sides makes
    // the order of the table's rows irrelevant here.
    auto expected = every_command;
    std::ranges::sort(table);
    std::ranges::sort(expected);
    EXPECT_EQ(table, expected);
    // Shows that the lookup reaches each name, not only that a row exists. It checks that some row
    // is found and leaves open which one.
    for (const auto& name : every_command)
        EXPECT_NE(find_command(name), nullptr) << name;
}

TEST_F(Dispatch, NamesMatchExactlyAndFirst)
{
    struct Case {
        std::string name;
        std::string args;
    };
    // Near misses of real names: other case, a space on either side, a prefix ("thread", "ai.as"),
    // one letter too many. The explicit length 9 keeps the zero byte after the eight letters of
    // "app.info"; without it the string would end there and name a real command. The nested
    // arguments of "no.such" must not matter, since the name is refused first.
    const Case unknown[] = {
        {"App.info", "null"},
        {" app.info", "null"},
        {"app.info ", "null"},
        {"", "null"},
        {"thread", "null"},
        {"app.infos", "null"},
        {"ai.as", "null"},
        {std::string(200, 'x'), "null"},
        {"no.such", R"({"any":[1,2,{"x":null}]})"},
        {std::string("app.info\0", 9), "null"},
    };
    // The refusal repeats the name unaltered, with its spaces or zero byte, so a lookup that
    // trimmed or cut the name would show up in the message too.
    for (const auto& c : unknown)
        EXPECT_EQ(dispatch(c.name, c.args), error("No such command: " + c.name)) << c.name;
}

TEST_F(Dispatch, CommandsWithoutArgumentsAcceptOnlyNull)
{
    for (const auto& name : commands_without_arguments) {
        // An empty object or list is not taken as "no arguments". The refusal happens in decoding,
        // so even desktop.quit can be sent through these two lines without its body running.
        EXPECT_EQ(dispatch(name, "{}"), error(name + ": invalid type: map, expected unit"));
        EXPECT_EQ(dispatch(name, "[]"), error(name + ": invalid type: sequence, expected unit"));
        // These need no store: they answer from the program itself, its settings or the desktop.
        static const std::set<std::string> storeless{"app.info",
                                                     "app.listening",
                                                     "accounts.presets",
                                                     "app.about",
                                                     "desktop.get",
                                                     "desktop.quit",
                                                     "updates.check",
                                                     "updates.restart",
                                                     "desktop.makeDefaultMailApp",
                                                     "settings.compose",
                                                     "privacy.week",
                                                     "settings.remoteImages",
                                                     "assistants.get",
                                                     "accounts.cancelMicrosoft"};
        // The names in the set are left out of the null check because their bodies don't stop for
        // want of a store. The two refusals above still cover them. That leaves 16 of the 30
        // commands for the check below.
        if (!storeless.contains(name)) {
            EXPECT_EQ(dispatch(name, "null"), "error " + not_ready_json) << name;
        }
    }
}

// Sends a value of the wrong type to each command that takes arguments. The state has no store, so
// a body that ran first would answer with not_ready_json; a type error shows that decoding came
// before it.
TEST_F(Dispatch, ArgumentsAreDecodedBeforeAnyBody)
{
    for (const auto& name : every_command) {
        if (commands_without_arguments.contains(name))
            continue;
        auto outcome = dispatch(name, "5");
        // Only the start is compared, because the words after "expected " depend on the command's
        // argument type. For thread.open the outcome has to begin with error
        // {"help":null,"message":"thread.open: invalid type: integer `5`, expected and may then go
        // on freely.
        EXPECT_TRUE(outcome.starts_with(R"(error {"help":null,"message":")" + name +
                                        ": invalid type: integer `5`, expected "))
            << outcome;
    }
    // Here the type is right and a required field is absent, which gives a different message that
    // names the field.
    EXPECT_EQ(dispatch("thread.open", "{}"), error("thread.open: missing field `id`"));
    // Reaching the not-ready answer proves that these arguments were accepted: a question alone is
    // enough for ai.ask, and a null accountId is a valid value for sync.refresh, not a type error.
    EXPECT_EQ(dispatch("ai.ask", R"({"question":"When?"})"), "error " + not_ready_json);
    EXPECT_EQ(dispatch("sync.refresh", R"({"accountId":null})"), "error " + not_ready_json);
}

// The launch values are handed over by the first app.info and cleared from the state, so a page
// that asks again doesn't act on the same mailto link or thread twice. The platform, the version
// and the test flag are not used up and appear in both answers.
TEST_F(Dispatch, AppInfoHandsOutTheLaunchValuesOnce)
{
    // Each value set here comes back under another key: launch_mailto as launchMailto,
    // launch_thread as launchThread and startup_notice as setAsideDatabase. Nothing is set for
    // launchShare, so it is null from the start.
    state.test_mode.test_only = true;
    state.launch_mailto = "mailto:ann@example.com";
    state.launch_thread = "t1";
    state.startup_notice = "mail-unopened-1700000000000.sqlite";
    EXPECT_EQ(dispatch("app.info", "null"),
              R"(ok {"launchMailto":"mailto:ann@example.com","launchShare":null,)"
              R"("launchThread":"t1","platform":"linux",)"
              R"("setAsideDatabase":"mail-unopened-1700000000000.sqlite","testOnly":true,)"
              R"("version":"1.0.0"})");
    // Same call, same state: the three values set above are now null while testOnly is still true.
    // Both literals contain the version, so a change of version has to be made in each.
    EXPECT_EQ(dispatch("app.info", "null"),
              R"(ok {"launchMailto":null,"launchShare":null,"launchThread":null,)"
              R"("platform":"linux","setAsideDatabase":null,"testOnly":true,"version":"1.0.0"})");
}

// Bodies of the shapes a wired row may have.
BodyResult<void> refuses_with_help(AppState&, args::IdArgs)
{
    // Carries a help address as well as a message, to show that run_command passes a body's error
    // on whole and doesn't put the command's name in front, as it does for decoding errors.
    co_return std::unexpected(ApiError("Sign-in was refused.", "https://help.example/signin"));
}
// A body that succeeds without a value. The page still needs valid JSON, so the outcome is written
// as null.
BodyResult<void> returns_nothing(AppState&, args::IdArgs)
{
    // Success has to be returned as an explicit value. The coroutine's promise takes values, as
    // the error return above shows, and C++ doesn't let one promise type also accept a plain
    // co_return without a value.
    co_return std::expected<void, ApiError>{};
}
// Takes only the state, so its row accepts no arguments but null. Its empty optional is a success
// with nothing to show and must not be confused with an error.
BodyResult<std::optional<views::InsightsView>> returns_no_view(AppState&)
{
    co_return std::nullopt;
}
// Returns the decoded argument as the result, so one call shows both directions: what decoding
// fills in and how the same type is written out again.
BodyResult<args::UndoToken> echoes_token(AppState&, args::UndoToken token)
{
    co_return token;
}

TEST_F(Dispatch, AWiredBodyRunsBetweenDecodingAndWriting)
{
    // Runs a wrapped body without the table or the name lookup. The name "x.test" is no real
    // command; it is passed in only so that decoding errors have a prefix to check. The parameter
    // is auto so that one helper serves wrappers around bodies of different shapes.
    auto run = [&](auto command, const std::string& args_json) {
        auto args = nlohmann::json::parse(args_json);
        auto outcome = test::run_task(runtime, command(state, "x.test", args));
        return outcome ? "ok " + *outcome : "error " + api_error_json(outcome.error());
    };
    EXPECT_EQ(run(run_command<&refuses_with_help>, R"({"id":"a"})"),
              R"(error {"help":"https://help.example/signin","message":"Sign-in was refused."})");
    // The same body with a missing id. Had the body run, the message would be "Sign-in was
    // refused.", so the field error proves that decoding stopped the call.
    EXPECT_EQ(run(run_command<&refuses_with_help>, "{}"), error("x.test: missing field `id`"));
    // Arguments may also come as a list, matched by position: "a" fills the id, the first field.
    EXPECT_EQ(run(run_command<&returns_nothing>, R"(["a"])"), "ok null");
    EXPECT_EQ(run(run_command<&returns_no_view>, "null"), "ok null");
    EXPECT_EQ(run(run_command<&returns_no_view>, "[]"),
              error("x.test: invalid type: sequence, expected unit"));
    // The input leaves out folderName and kind and gives its keys in another order. Decoding fills
    // the gaps with null and an empty text, and writing puts the keys in alphabetical order.
    EXPECT_EQ(
        run(run_command<&echoes_token>, R"({"description":"Moved.","rowIds":["r1"],"count":1})"),
        R"(ok {"count":1,"description":"Moved.","folderName":null,"kind":"","rowIds":["r1"]})");
}

TEST(ApiErrorJson, CarriesTheHelpAddressWhenThereIsOne)
{
    // Written out as a literal because the fixtures build their expected errors with
    // api_error_json itself; a change in its spelling would go unnoticed there.
    EXPECT_EQ(api_error_json(ApiError("Sign-in was refused.", "https://help.example/signin")),
              R"({"help":"https://help.example/signin","message":"Sign-in was refused."})");
    // Without an address the help key stays and holds null, so the page can read the same two keys
    // from either error.
    EXPECT_EQ(api_error_json(ApiError("Plain.")), R"({"help":null,"message":"Plain."})");
}

// Goes through wh_call with the raw message text, so it covers what Dispatch leaves out: reading
// the message, the refusals before any command, the thread that answers and the smoke check.
class WhCall : public ::testing::Test {
protected:
    platform::Runtime runtime{platform::RuntimeOptions{2, 1}};
    std::shared_ptr<Shell> shell = std::make_shared<Shell>();
    // Atomic because the request to exit may come from a runtime thread while the test reads the
    // count.
    std::atomic<int> exits{0};
    // Calls answered on the thread that made them (the main thread, in the program).
    std::atomic<int> answered_by_caller{0};

    WhCall()
    {
        // wh_call refuses to run a command while the shell has no state, so it is put in place
        // before the first call.
        shell->state = std::make_shared<AppState>();
        // Counts only exits with status 0. An exit with another status leaves the count as it was,
        // and the smoke check's test then fails.
        shell->exit_application = [this](int status) {
            if (status == 0)
                ++exits;
        };
    }

    // Turns the callback into a plain return value: the callback fulfils a promise, and this
    // thread waits on its future. The prefix tells which of the page's two outcomes it was.
    std::string call(const std::string& message)
    {
        std::promise<CallAnswer> answer;
        auto future = answer.get_future();
        // A promise can be fulfilled only once and throws the second time, so this count lets the
        // first answer through and ignores later ones.
        std::atomic<int> answers{0};
        const auto caller = std::this_thread::get_id();
        wh_call(runtime, shell, message, [&](CallAnswer a) {
            // Counted before the promise is fulfilled. By the time call returns with an answer,
            // the count already includes it, and a test can check it at once.
            if (std::this_thread::get_id() == caller)
                ++answered_by_caller;
            if (answers++ == 0)
                answer.set_value(std::move(a));
        });
        // A call that is never answered gives a text that matches no expected outcome, so the test
        // fails instead of hanging.
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return "no answer";
        auto a = future.get();
        return (a.resolved ? "resolve " : "reject ") + a.json;
    }
    static std::string rejected(const std::string& message)
    {
        return "reject " + api_error_json(ApiError(message));
    }
};

TEST_F(WhCall, ResolvesWithTheResultAndRejectsWithTheErrorObject)
{
    EXPECT_TRUE(
        call(R"({"name":"app.info","args":null})").starts_with(R"(resolve {"launchMailto":null,)"));
    // The dispatcher's error text comes through wh_call unchanged; only the prefix differs from
    // the Dispatch tests.
    EXPECT_EQ(call(R"({"name":"app.info","args":{}})"),
              rejected("app.info: invalid type: map, expected unit"));
    EXPECT_EQ(call(R"({"name":"nope","args":null})"), rejected("No such command: nope"));
    // A repeated key keeps its last value: the id is text, so the call gets past decoding.
    EXPECT_EQ(call(R"({"name":"thread.open","args":{"id":5,"id":"t1"}})"),
              "reject " + not_ready_json);
    // The first call was a successful app.info, but the shell's smoke flag is not set, so nothing
    // may have asked for the program to end.
    EXPECT_EQ(exits, 0);
}

TEST_F(WhCall, RefusesCallsItCannotRead)
{
    EXPECT_EQ(call(R"({"args":null})"), rejected("The call to wh_call is missing the key `name`."));
    EXPECT_EQ(call(R"({"name":5,"args":null})"),
              rejected("The call to wh_call has a key `name` that isn't text."));
    // A missing key is not the same as a null one: a command without arguments still has to be
    // sent args as null.
    EXPECT_EQ(call(R"({"name":"app.info"})"),
              rejected("The call to wh_call is missing the key `args`."));
    EXPECT_EQ(call("{"), rejected("The call to wh_call couldn't be read as JSON."));
    // The 600 brackets are closed again, so the text is well-formed JSON and only its depth, above
    // 512, can be the cause of the refusal.
    std::string deep =
        R"({"name":"thread.open","args":)" + std::string(600, '[') + std::string(600, ']') + "}";
    EXPECT_EQ(call(deep),
              rejected("The call to wh_call nests deeper than 512 levels and was refused."));
    // 64 << 20 is 67,108,864 letters, exactly 64 MiB, so the few characters of JSON around them
    // push the message over the limit.
    std::string huge = R"({"name":"compose.attach","args":")" + std::string(64 << 20, 'A') + "\"}";
    EXPECT_EQ(call(huge), rejected("The call to wh_call is larger than 64 MiB and was refused."));

    // Calls of tiny values, far under the size limit, that would take many times their size
    // once read; a long list of ordinary ids still gets past reading to the command.
    auto list = [](std::string_view item, std::size_t count) {
        // Puts commas between the items and none after the last: list("0", 3) gives
        // {"name":"app.info","args":[0,0,0]}.
        std::string text = R"({"name":"app.info","args":[)";
        for (std::size_t i = 0; i < count; ++i)
            text.append(item).append(i + 1 < count ? "," : "");
        return text + "]}";
    };
    // Four shapes of the same problem: numbers, empty lists, empty objects and object keys. The
    // first is 4,194,304 zeros with their commas, about 8 MiB, so the size limit can't be what
    // refuses it.
    for (const std::string& hostile : {list("0", 4 << 20), list("[]", 3 << 20),
                                       list("{}", 3 << 20), R"({"name":"app.info","args":{)" + [] {
                                           // The keys have to differ, because a repeated key keeps
                                           // only its last value and the object would shrink to
                                           // one entry. The final "end" key follows the last comma
                                           // and keeps the text valid JSON.
                                           std::string keys;
                                           for (int i = 0; i < (1 << 20); ++i)
                                               keys += "\"" + std::to_string(i) + "\":0,";
                                           return keys;
                                       }() + R"("end":0}})"})
        EXPECT_EQ(call(hostile), rejected("The call to wh_call holds too many values for its "
                                          "size and was refused."))
            << hostile.size();
    // 200,000 ids of 11 characters each, commas included, make about 2.2 MB. The answer is a type
    // error from app.info, which shows that the list was read and got as far as the command.
    EXPECT_EQ(call(list("\"t1234567\"", 200000)),
              rejected("app.info: invalid type: sequence, expected unit"));

    // Comes last because each later call in this test would be refused as well. The shell itself
    // is still there; only its state is gone, and even a valid app.info can't run.
    shell->state.reset();
    EXPECT_EQ(call(R"({"name":"app.info","args":null})"),
              rejected("The command wh_call can't run: the state `shell` isn't registered yet."));
}

// The page's calls arrive on the main thread; reading one (a file's text in Base64 runs to tens
// of megabytes) and every refusal of it happen on the runtime.
TEST_F(WhCall, ReadsTheCallOffTheCallersThread)
{
    // One call that succeeds and four that fail for different reasons: broken JSON, a missing
    // name, too large, too deep. Each refusal has to come from the runtime too, so a quick check
    // done on the caller's thread before handing over would fail here.
    const std::string calls[] = {
        R"({"name":"app.info","args":null})",
        "{",
        R"({"args":null})",
        R"({"name":"compose.attach","args":")" + std::string(64 << 20, 'A') + "\"}",
        R"({"name":"app.info","args":)" + std::string(600, '[') + std::string(600, ']') + "}",
    };
    for (const auto& message : calls) {
        // Without this line a call that was never answered would leave the count at zero and pass
        // the next check.
        EXPECT_NE(call(message), "no answer");
        // The label is cut to 40 characters because one of the messages is over 64 MiB long.
        EXPECT_EQ(answered_by_caller, 0) << message.substr(0, 40);
        // Reset so that one call answered on the wrong thread isn't reported again for the calls
        // after it.
        answered_by_caller = 0;
    }
}

// A page text may hold half of a UTF-16 pair (a text cut in the middle of an emoji); the
// page's JSON writes it as a lone \u escape. The text is read with U+FFFD in its place.
TEST_F(WhCall, ReadsABrokenUtf16PairAsTheReplacementCharacter)
{
    // The first text is JSON source as the page would send it, the second the UTF-8 bytes it must
    // be read as.
    struct Case {
        std::string sent, read;
    };
    // Raw strings keep the backslashes for the JSON reader. A high half is replaced alone, so the
    // A after it survives; of two high halves the second still pairs with the low one. An escaped
    // backslash before ud83d makes it ordinary text, while a third backslash starts a real escape
    // again. The literals before "b" and "A" are split because a hex escape would swallow those
    // letters as digits.
    const Case cases[] = {
        {R"(a\ud83d)", "a\xEF\xBF\xBD"},
        {R"(\ude00b)", "\xEF\xBF\xBD" "b"},
        {R"(\uD83D\u0041)", "\xEF\xBF\xBD" "A"},
        {R"(\ud83d\ud83d\ude00)", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
        {R"(\\ud83d)", R"(\ud83d)"},
        {R"(\\\ud83d)", "\\\xEF\xBF\xBD"},
    };
    // The text travels as the command's name because the refusal of an unknown name repeats it,
    // which makes visible how it was read.
    for (const auto& c : cases)
        EXPECT_EQ(call(R"({"name":")" + c.sent + R"(","args":null})"),
                  rejected("No such command: " + c.read))
            << c.sent;
    // Anything else that is not JSON is still refused.
    EXPECT_EQ(call(R"({"name":"\ud83","args":null})"),
              rejected("The call to wh_call couldn't be read as JSON."));
}

// With the smoke flag set, a successful app.info asks the program to end with status 0. A failed
// app.info or another command must not do so, or the check could pass for a program that doesn't
// work.
TEST_F(WhCall, SmokeCheckEndsTheProgramOnlyAfterASuccessfulAppInfo)
{
    shell->smoke = true;
    // Both calls fail, the first in decoding and the second for want of a store. Their answers
    // don't matter here, only that neither leads to an exit.
    call(R"({"name":"app.info","args":{}})");
    call(R"({"name":"sidebar.get","args":null})");
    EXPECT_EQ(exits, 0);
    EXPECT_TRUE(call(R"({"name":"app.info","args":null})").starts_with("resolve "));
    // The end is asked for right after the answer went out.
    for (int i = 0; i < 200 && exits == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The answer can arrive before the exit is asked for, so the loop above gives it up to 200
    // waits of 10 ms, about two seconds. The count must then be exactly one.
    EXPECT_EQ(exits, 1);
}

TEST(TrayRefresh, DropsTheOutcome)
{
    platform::Runtime runtime{platform::RuntimeOptions{2, 1}};
    // There is no result to compare, so the test only requires that nothing is thrown out of the
    // task, even with a state that has just been created. The task gets the state as a shared
    // pointer, and the test keeps no copy of its own.
    EXPECT_NO_THROW(test::run_task(runtime, run_tray_refresh(std::make_shared<AppState>())));
}

} // namespace
