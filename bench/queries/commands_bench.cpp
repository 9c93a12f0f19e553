// Commands benchmark: the answers the interface asks for, through the command layer, over a big
// mailbox: the shared synthetic corpus (100,000 messages by default) spread over 5,000 senders
// and a thousand extra folders, with one conversation of 500 messages. Each command is timed
// warm, with the size of its answer, beside the same command over a mailbox a tenth as big in
// the same run, so that an answer whose time or size grows with the mailbox shows as a ratio.
//
// usage: commands_bench [messages] [runs] [keep] [only]
// With "keep", both databases stay in the temporary folder afterwards, for a look at plans;
// with `only`, just the commands whose names hold that text run (for profiling one of them).

#include "api/commands/entry.hpp"
#include "common/app_commands.hpp"
#include "common/synthetic_mailbox.hpp"
#include "core/mailto.hpp"
#include "store/accounts.hpp"
#include "store/database.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

using namespace wh;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Files the corpus and spreads it: 5,000 senders, 1,000 more folders holding a share of the
// mail, a 500-message conversation among a dozen people, unsubscribe data on a fifth of the
// mail.
std::string build(const fs::path& work, std::size_t count)
{
    // The folder is emptied first because a run with "keep", or one that exited early, leaves its
    // database behind, and the account and folders inserted below must not meet those of an
    // earlier mailbox.
    fs::remove_all(work);
    fs::create_directories(work);
    std::vector<std::string> long_threads;
    auto corpus = bench::generate(count, long_threads);
    // The handle lives in this function alone, so it is released on return, before main opens the
    // same folder again through the command layer.
    auto opened = store::MailStore::open(work);
    if (!opened) {
        fmt::print(stderr, "opening the database failed\n");
        std::exit(1);
    }
    auto& db = **opened;
    std::string sql =
        "INSERT INTO folder (id, accountID, name, role) VALUES ('acct-1/INBOX', 'acct-1', "
        "'INBOX', 'inbox'), ('acct-1/Sent', 'acct-1', 'Sent', 'sent'), ('acct-1/Archive', "
        "'acct-1', 'Archive', 'archive'), ('acct-1/Trash', 'acct-1', 'Trash', 'trash');";
    // Creates F0 to F999, the range that `seq % 1000` can give when the mail is spread below, so
    // no message can be moved to a folder without a row.
    for (int i = 0; i < 1000; ++i)
        sql += fmt::format("INSERT INTO folder (id, accountID, name, role) VALUES "
                           "('acct-1/F{0}', 'acct-1', 'F{0}', 'other');",
                           i);
    // The account is saved before the folders, whose rows name it in accountID.
    store::StoredAccount account;
    account.id = "acct-1";
    account.name = "Me";
    account.address = "me@example.com";
    if (!store::save_account(db, account)) {
        fmt::print(stderr, "saving the account failed\n");
        std::exit(1);
    }
    auto setup = db.write_transaction([&](platform::Connection& c) -> store::StoreResult<void> {
        if (auto r = c.execute_batch(sql); !r)
            return std::unexpected(store::StoreError(r.error()));
        return {};
    });
    // Carries the first failure forward: the corpus is filed when the folders went in, otherwise
    // the setup's own error is passed on, so the one check below covers both steps.
    auto filed = setup ? bench::ingest_corpus(db, corpus) : setup;
    if (!filed) {
        fmt::print(stderr, "filing failed: {}\n", filed.error().sentence());
        std::exit(1);
    }
    // The conversation that is grown to its full length below and that main opens by this id.
    // front() needs the generator to have reported at least one long conversation.
    const std::string thread = long_threads.front();
    // The reshaping runs in one transaction, stopping at the first statement that fails. Shares
    // are picked by arithmetic on seq rather than by chance, so the same corpus is spread the same
    // way each time.
    auto spread = db.write_transaction([&](platform::Connection& c) -> store::StoreResult<void> {
        const std::string statements[] = {
            "UPDATE message SET fromAddress = 'sender' || (seq % 5000) || '@host' || (seq % 5000 "
            "% 97) || '.example', fromName = 'Sender ' || (seq % 5000) WHERE folderID = "
            "'acct-1/INBOX'",
            "UPDATE message SET folderID = 'acct-1/F' || (seq % 1000) WHERE folderID = "
            "'acct-1/INBOX' AND seq % 5 = 2",
            "UPDATE message SET folderID = 'acct-1/Archive' WHERE folderID = 'acct-1/INBOX' AND "
            "seq % 5 = 3",
            "UPDATE message SET isSeen = (seq % 7 <> 0), isFlagged = (seq % 40 = 0), "
            "size = 1000 + (seq * 7919) % 5000000",
            fmt::format("UPDATE message SET unsubscribe = '{}', listID = 'list' || (seq % 300) || "
                        "'.example' WHERE seq % 5 = 0",
                        core::write_json(core::UnsubscribeInfo{"https://lists.example/u",
                                                               std::nullopt, true})),
            fmt::format("UPDATE message SET threadID = '{}' WHERE seq IN (SELECT seq FROM message "
                        "WHERE threadID <> '{}' ORDER BY seq DESC LIMIT 450)",
                        thread, thread),
            // A long conversation is a discussion among a dozen people.
            fmt::format("UPDATE message SET fromAddress = 'participant' || (seq % 12) || "
                        "'@team.example' WHERE threadID = '{}' AND folderID <> 'acct-1/Sent'",
                        thread),
            fmt::format("UPDATE message SET bodyText = 'Shall we meet on Tuesday at 10?', "
                        "isBodyLoaded = 1 WHERE threadID = '{}'",
                        thread),
            // The planner's statistics as a mailbox synchronised this way would have them.
            "ANALYZE",
        };
        for (const auto& s : statements)
            if (auto r = c.execute_batch(s); !r)
                return std::unexpected(store::StoreError(r.error()));
        return {};
    });
    if (!spread) {
        fmt::print(stderr, "spreading failed: {}\n", spread.error().sentence());
        std::exit(1);
    }
    return thread;
}

// What one command cost on one mailbox; main puts two of these side by side in a printed line.
struct Timed {
    // Milliseconds, from the measured rounds alone.
    double median = 0;
    // Length of the answer of the last round, before main divides it down to KB.
    std::size_t bytes = 0;
};

// Sends the same command again and again on one open state and takes the middle time. `runs` must
// be at least 1, as the median is read from the times collected. A failed command ends the whole
// program, since a fast error would otherwise pass for a fast answer.
Timed time_command(platform::Runtime& runtime, api::AppState& state, std::string_view name,
                   const nlohmann::json& args, int runs)
{
    std::vector<double> times;
    std::size_t bytes = 0;
    // Round -1 is the warm-up: with 5 runs the command is sent six times and five times are kept.
    for (int i = -1; i < runs; ++i) {
        const auto started = Clock::now();
        auto answer = bench::run(runtime, api::dispatch_command(state, name, args));
        // Taken straight after the answer arrives, so the error check and the dump below are not
        // part of the time.
        const double ms =
            std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        if (!answer) {
            fmt::print(stderr, "{} failed: {}\n", name, answer.error().message);
            std::exit(1);
        }
        bytes = answer->size();
        // Setting WH_BENCH_DUMP to a command's name prints the first 3,000 bytes of its answer, in
        // the warm-up round alone. It is compared with the command, not the row's name, so rows
        // sharing a command each print theirs.
        if (const char* dump = std::getenv("WH_BENCH_DUMP"); dump && name == dump && i < 0)
            fmt::print(stderr, "{}\n", answer->substr(0, 3000));
        if (i >= 0)
            times.push_back(ms);
    }
    std::ranges::sort(times);
    // With an even number of runs this is the upper of the two middle times: for 4 runs, the third
    // smallest.
    return {times[times.size() / 2], bytes};
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 100'000;
    const int runs = argc > 2 ? std::stoi(argv[2]) : 5;
    // The arguments go by position, so to give `only` without keeping the databases, put another
    // word in the third place.
    const bool keep = argc > 3 && std::string_view(argv[3]) == "keep";
    const std::string only = argc > 4 ? argv[4] : "";
    // Fixed names that build() empties, so two runs at the same time would delete each other's
    // databases.
    const fs::path small_work = fs::temp_directory_path() / "wh-commands-bench-small";
    const fs::path big_work = fs::temp_directory_path() / "wh-commands-bench";
    const std::string small_thread = build(small_work, count / 10);
    const std::string big_thread = build(big_work, count);

    // Declared before the two states that are opened with it, so that it outlives them.
    platform::Runtime runtime;
    auto small = bench::open_state(small_work, runtime);
    auto big = bench::open_state(big_work, runtime);
    using J = nlohmann::json;
    // One line of the result table. The two argument sets differ where they hold ids, because a
    // conversation of one mailbox need not exist in the other.
    struct Row {
        std::string name;
        std::string command;
        J small_args;
        J big_args;
    };
    const J inbox = {{"mailbox", {{"kind", "inbox"}}}, {"limit", 2000}};
    // For commands whose arguments name nothing particular to one mailbox; both sides get the same
    // copy.
    auto both = [](std::string name, std::string command, J args) {
        return Row{std::move(name), std::move(command), args, args};
    };
    // The ids of the inbox's first 2,000 conversations, for the actions on a whole selection.
    auto first_page = [&](api::AppState& state) {
        auto answer = bench::run(runtime, api::dispatch_command(state, "threads.list", inbox));
        J ids = J::array();
        if (answer)
            for (const auto& row : J::parse(*answer))
                ids.push_back(row["id"]);
        return ids;
    };
    // Read once, before any timing, so the selections below keep naming the same conversations in
    // each round, even after rows have changed the mailbox.
    const J small_page = first_page(*small), big_page = first_page(*big);
    // Adds each mailbox's own page of ids to the shared arguments as threadIds, so that both sides
    // act on their own conversations.
    auto selection = [&](std::string name, std::string command, J args) {
        J small_args = args, big_args = std::move(args);
        small_args["threadIds"] = small_page;
        big_args["threadIds"] = big_page;
        return Row{std::move(name), std::move(command), std::move(small_args),
                   std::move(big_args)};
    };
    // A message of the long conversation, and one of a conversation of its own.
    auto message_of = [&](api::AppState& state, const std::string& thread) {
        // Opens the conversation and takes the id of its first message; a conversation that cannot
        // be opened gives a null id.
        auto answer = bench::run(runtime, api::dispatch_command(state, "thread.open",
                                                                {{"id", thread}}));
        return answer ? J::parse(*answer)["messages"][0]["id"] : J();
    };
    auto body_of = [](const J& id) {
        return J{{"id", id}, {"loadImages", false}, {"dark", false}};
    };
    const J small_long_message = message_of(*small, small_thread),
            big_long_message = message_of(*big, big_thread);
    // The last conversation of the page stands for a short one.
    const J small_lone_message = message_of(*small, small_page.back().get<std::string>()),
            big_lone_message = message_of(*big, big_page.back().get<std::string>());
    // The rows run from top to bottom on the same two states, so their order is part of the test:
    // a settings row changes what the rows after it see, and the print row is timed on both sides
    // of "pictures: ask". A filter that leaves out the settings row also leaves out its effect.
    // For the rows at the end that change mail, the warm-up round makes the change and the
    // measured rounds repeat it on mail already in that state.
    const std::vector<Row> rows{
        Row{"body of a message of the long one", "message.body", body_of(small_long_message),
            body_of(big_long_message)},
        Row{"body of a message of a short one", "message.body", body_of(small_lone_message),
            body_of(big_lone_message)},
        both("sidebar", "sidebar.get", nullptr),
        both("inbox list, 2000", "threads.list", inbox),
        both("folder list, 2000", "threads.list",
             {{"mailbox", {{"kind", "folder"}, {"id", "acct-1/F7"}}}, {"limit", 2000}}),
        both("archive list, 2000", "threads.list",
             {{"mailbox", {{"kind", "archive"}}}, {"limit", 2000}}),
        both("flagged list, 2000", "threads.list",
             {{"mailbox", {{"kind", "flagged"}}}, {"limit", 2000}}),
        Row{"open the long conversation", "thread.open", {{"id", small_thread}},
            {{"id", big_thread}}},
        Row{"detections of the long conversation", "thread.detections", {{"id", small_thread}},
            {{"id", big_thread}}},
        Row{"print the long conversation", "thread.print", {{"threadId", small_thread}},
            {{"threadId", big_thread}}},
        Row{"subscription of the long conversation", "subscriptions.forThread",
            {{"id", small_thread}}, {{"id", big_thread}}},
        Row{"insights of the long conversation", "ai.insights", {{"id", small_thread}},
            {{"id", big_thread}}},
        both("pictures: ask", "settings.setRemoteImages", {{"load", "ask"}}),
        Row{"print the long conversation, pictures ask", "thread.print",
            {{"threadId", small_thread}}, {{"threadId", big_thread}}},
        both("pictures: trusted", "settings.setRemoteImages", {{"load", "trusted"}}),
        both("folder count", "folder.count", {{"id", "acct-1/F7"}}),
        both("search common word, 2000", "search.local", {{"query", "ka"}, {"limit", 2000}}),
        both("palette search, 5", "search.local", {{"query", "ka"}, {"limit", 5}}),
        both("search from: is:unread", "search.local",
             {{"query", "from:sender1 is:unread"}, {"limit", 2000}}),
        both("search in:anywhere has:attachment", "search.local",
             {{"query", "in:anywhere has:attachment"}, {"limit", 2000}}),
        both("search to:person", "search.local", {{"query", "to:person"}, {"limit", 2000}}),
        both("search subject:ka", "search.local", {{"query", "subject:ka"}, {"limit", 2000}}),
        both("search file:report", "search.local", {{"query", "file:report"}, {"limit", 2000}}),
        both("search from:sender", "search.local", {{"query", "from:sender"}, {"limit", 2000}}),
        both("search is:flagged before:2021-01-01", "search.local",
             {{"query", "is:flagged before:2021-01-01"}, {"limit", 2000}}),
        both("search ka -lo in:anywhere", "search.local",
             {{"query", "ka -lo in:anywhere"}, {"limit", 2000}}),
        both("search zzzz (no hits)", "search.local", {{"query", "zzzz"}, {"limit", 2000}}),
        both("palette 'k', 5", "search.local", {{"query", "k"}, {"limit", 5}}),
        both("palette 'ka lo mi', 5", "search.local", {{"query", "ka lo mi"}, {"limit", 5}}),
        both("palette 'is:unread', 5", "search.local", {{"query", "is:unread"}, {"limit", 5}}),
        both("palette 'zz', 5", "search.local", {{"query", "zz"}, {"limit", 5}}),
        both("palette '\"ka\"', 5", "search.local", {{"query", "\"ka\""}, {"limit", 5}}),
        both("palette 'Sender', 5", "search.local", {{"query", "Sender"}, {"limit", 5}}),
        both("palette from:sender, 5", "search.local",
             {{"query", "from:sender"}, {"limit", 5}}),
        both("search larger:1M", "search.local", {{"query", "larger:1M"}, {"limit", 2000}}),
        both("today", "today.get", J::object()),
        both("subscriptions", "subscriptions.list", nullptr),
        both("notification senders", "senders.notifications", nullptr),
        both("contacts 'sen'", "contacts.search", {{"text", "sen"}, {"limit", 6}}),
        both("contacts 'person1'", "contacts.search", {{"text", "person1"}, {"limit", 6}}),
        both("categories", "categories.list", nullptr),
        both("privacy week", "privacy.week", nullptr),
        both("outbox", "outbox.list", nullptr),
        both("accounts", "accounts.list", nullptr),
        // Last: these change the mailbox the rows above read.
        selection("mark 2000 conversations read", "messages.setSeen", {{"seen", true}}),
        selection("mark 2000 conversations unread", "messages.setSeen", {{"seen", false}}),
        selection("flag 2000 conversations", "messages.setFlagged", {{"flagged", true}}),
        selection("unflag 2000 conversations", "messages.setFlagged", {{"flagged", false}}),
        selection("unpin 2000 conversations", "messages.setPinned", {{"pinned", false}}),
        selection("file 2000 conversations under updates", "categories.set",
                  {{"categoryId", "updates"}}),
        selection("mute 2000 conversations", "triage.mute", J::object()),
        selection("stop waiting on 2000 conversations", "waiting.stop", J::object()),
    };
    fmt::print("{:<44} {:>10} {:>10} {:>10} {:>10} {:>7}\n", "command", "small ms", "small KB",
               "big ms", "big KB", "ratio");
    for (const auto& row : rows) {
        // An empty `only` is found in every name, so without the argument nothing is skipped.
        if (row.name.find(only) == std::string::npos)
            continue;
        const auto s = time_command(runtime, *small, row.command, row.small_args, runs);
        const auto b = time_command(runtime, *big, row.command, row.big_args, runs);
        // The big mailbox holds ten times the messages, so a ratio near 1 means the time does not
        // depend on its size and one near 10 that it grows in step. KB are whole: an answer of 900
        // bytes shows as 0.
        fmt::print("{:<44} {:>10.2f} {:>10} {:>10.2f} {:>10} {:>7.1f}\n", row.name, s.median,
                   s.bytes / 1024, b.median, b.bytes / 1024,
                   s.median > 0 ? b.median / s.median : 0.0);
    }
    // The states are let go before the folders are removed, because some platforms, Windows among
    // them, refuse to delete a file that is still open.
    small.reset();
    big.reset();
    if (!keep) {
        fs::remove_all(small_work);
        fs::remove_all(big_work);
    }
    return 0;
}
