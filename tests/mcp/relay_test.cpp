// The socket side of the --mcp process: where it looks for the running copy, how lines are
// framed and bounded, and what the assistant is told for every answer the running copy gives
// or fails to give. A scripted fake copy listens on a socket in a private runtime folder.
#include "mcp/relay.hpp"
#include "mcp/wire.hpp"
#include "support/run_task.hpp"

#include <asio/local/connect_pair.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace wh::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
public:
    // Each old value is saved before the new one is set. An empty optional means "not set" in both
    // directions, so a variable that was missing before is removed again and not left behind as an
    // empty string.
    ScopedEnv(std::map<std::string, std::optional<std::string>> values)
    {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            set(name, value);
        }
    }
    ~ScopedEnv()
    {
        for (const auto& [name, value] : saved_)
            set(name, value);
    }

private:
    static void set(const std::string& name, const std::optional<std::string>& value)
    {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

fs::path make_temp_dir()
{
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable string. The
    // folder is created for its owner alone, and the caller has to remove it.
    std::string pattern = (fs::temp_directory_path() / "wh-mcp-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// A socket bound at `path`; listening unless `listen` is false (a stale socket file).
int bound_socket(const fs::path& path, bool listen = true)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path longer than sun_path is cut but stays terminated. bind() creates the socket file and
    // fails if one is there already, so tests remove the file before binding the same path again;
    // closing the descriptor does not remove it.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("bind failed");
    if (listen && ::listen(fd, 4) != 0)
        throw std::runtime_error("listen failed");
    return fd;
}

// A running copy that accepts one connection, reads the request line and then answers with
// `reply` (written as given), or stays silent until the relay hangs up.
class FakeCopy {
public:
    FakeCopy(const fs::path& path, std::optional<std::string> reply)
        : listener_(bound_socket(path)), thread_([this, reply = std::move(reply)] {
              // Fails when the destructor shuts the listener down before anyone has connected; the
              // thread then ends with an empty request.
              const int fd = ::accept(listener_, nullptr, nullptr);
              if (fd < 0)
                  return;
              char c;
              while (::read(fd, &c, 1) == 1 && c != '\n')
                  request_.push_back(c);
              if (reply) {
                  // write() may take only part of a long reply, so the loop goes on from where it
                  // stopped.
                  for (std::size_t done = 0; done < reply->size();) {
                      auto n = ::write(fd, reply->data() + done, reply->size() - done);
                      if (n <= 0)
                          break;
                      done += static_cast<std::size_t>(n);
                  }
              } else {
                  // Reading until the peer hangs up keeps the connection open, so the relay meets
                  // silence and not a closed socket.
                  while (::read(fd, &c, 1) == 1) {
                  }
              }
              ::close(fd);
          })
    {
    }
    ~FakeCopy()
    {
        ::shutdown(listener_, SHUT_RDWR);
        // The shutdown above wakes a thread still blocked in accept(), so join() does not hang on
        // a copy that nobody called. The descriptor is closed last because the thread uses it
        // until then.
        thread_.join();
        ::close(listener_);
    }
    // The request line the relay sent (valid once the relay has finished).
    const std::string& request() const { return request_; }

private:
    // Members are initialised in this order, and the thread uses the first two as soon as it runs,
    // so `thread_` must stay last.
    int listener_;
    std::string request_;
    std::thread thread_;
};

class McpRelay : public ::testing::Test {
protected:
    // XDG_RUNTIME_DIR must point at the private folder before the relay looks for its socket.
    // `env` is an optional because the folder's name is not known until here; it restores the old
    // value when the fixture is destroyed, after TearDown().
    void SetUp() override
    {
        runtime_dir = make_temp_dir();
        fs::create_directory(runtime_dir / "WrenHollow");
        fs::permissions(runtime_dir / "WrenHollow", fs::perms::owner_all);
        env.emplace(std::map<std::string, std::optional<std::string>>{
            {"XDG_RUNTIME_DIR", runtime_dir.string()}});
        // Below the 20 s that run_task gets, so a silent copy ends in an answer from the relay
        // before the task's own limit is reached.
        settings.read_timeout = 10s;
    }
    void TearDown() override { fs::remove_all(runtime_dir); }

    ToolOutput relay(const ToolCall& call)
    {
        return test::run_task(runtime, relay_to_running_copy(call, settings), 20s);
    }
    ToolOutput relay() { return relay(search); }

    fs::path socket_path() const { return runtime_dir / "WrenHollow/mcp.sock"; }

    fs::path runtime_dir;
    std::optional<ScopedEnv> env;
    RelaySettings settings;
    platform::Runtime runtime;
    ToolCall search{"search_mail", {{"query", "invoice"}}, 7, RequestMode::initialized, "claude"};
};

TEST_F(McpRelay, SendsOneRequestLineAndPassesTheAnswerOn)
{
    // Fills the reply line up to exactly the cap, line feed not counted: the JSON around the text
    // takes 27 bytes. The case with one more "x" in front is one byte too long.
    const std::string big_text(kRelayLineCap - std::string(R"({"isError":false,"text":""})").size(),
                               'x');
    struct Case {
        std::string name;
        std::string reply;
        ToolOutput expected;
    };
    // A good answer is one complete line with a text and a single failure flag, as an object or as
    // an array in that order. Extra members and bytes after the line feed are ignored. A missing
    // or repeated flag, text after the object and a missing line feed all end in the same
    // kNoAnswer failure.
    const std::vector<Case> cases = {
        {"extra member",
         R"({"text":"3 accounts","isError":false,"more":1})"
         "\n",
         {"3 accounts", false}},
        {"array form, failure kept",
         R"(["No such thread.",true])"
         "\n",
         {"No such thread.", true}},
        {"bytes after the line",
         R"({"isError":false,"text":"a"})"
         "\n{\"junk\n",
         {"a", false}},
        {"line of exactly the cap",
         R"({"isError":false,"text":")" + big_text + "\"}\n",
         {big_text, false}},
        {"line one byte over the cap",
         R"({"isError":false,"text":"x)" + big_text + "\"}\n",
         {std::string(kNoAnswer), true}},
        {"no isError",
         R"({"text":"hi"})"
         "\n",
         {std::string(kNoAnswer), true}},
        {"isError twice",
         R"({"text":"hi","isError":false,"isError":true})"
         "\n",
         {std::string(kNoAnswer), true}},
        {"text after the object",
         R"({"text":"hi","isError":false} x)"
         "\n",
         {std::string(kNoAnswer), true}},
        {"object without a line feed",
         R"({"text":"hi","isError":false})",
         {std::string(kNoAnswer), true}},
        {"closed without a word", "", {std::string(kNoAnswer), true}},
    };
    for (const auto& c : cases) {
        // A FakeCopy serves one connection, so each case needs its own, and the socket file must
        // go at the end of the round or the next bind() fails.
        FakeCopy copy(socket_path(), c.reply);
        EXPECT_EQ(relay(), c.expected) << c.name;
        EXPECT_EQ(copy.request(),
                  R"({"wire":1,"testOnly":false,"client":"claude","tool":"search_mail",)"
                  R"("arguments":{"query":"invoice"}})")
            << c.name;
        fs::remove(socket_path());
    }
}

TEST_F(McpRelay, ARequestTheCopyWouldRefuseForItsLengthIsNotSent)
{
    const std::string head =
        R"({"wire":1,"testOnly":false,"client":"claude","tool":"save_draft","arguments":{"body":")";
    // The 3 is the length of the closing `"}}`, so the first case makes a request of exactly
    // kServerLineCap bytes and the second is one over. The third is 5 over, the length of "short",
    // with the filler moved into the client's name: the limit holds for the whole line, not just
    // the arguments.
    const std::string filler(kServerLineCap - head.size() - 3, 'x');
    struct Case {
        std::string body;
        std::string client;
        ToolOutput expected;
    };
    const Case cases[] = {
        {filler, "claude", {"saved", false}},
        {filler + "x", "claude", {std::string(kTooLarge), true}},
        {"short", "claude" + filler, {std::string(kTooLarge), true}},
    };
    for (const auto& c : cases) {
        FakeCopy copy(socket_path(), R"({"isError":false,"text":"saved"})"
                                     "\n");
        ToolCall call{"save_draft", {{"body", c.body}}, 8, RequestMode::initialized, c.client};
        EXPECT_EQ(relay(call), c.expected) << c.body.size() << " " << c.client.size();
        // A refused call must not reach the copy. For the accepted one the size excludes the line
        // feed, which FakeCopy does not store.
        if (c.expected.is_error)
            EXPECT_TRUE(copy.request().empty()) << "sent anyway";
        else
            EXPECT_EQ(copy.request().size(), kServerLineCap);
        fs::remove(socket_path());
    }
}

TEST_F(McpRelay, GivesUpOnASilentCopyAfterTheReadTimeout)
{
    settings.read_timeout = 200ms;
    FakeCopy copy(socket_path(), std::nullopt);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(relay(), (ToolOutput{std::string(kNoAnswer), true}));
    // The bound is generous for a slow machine, yet equal to the fixture's usual timeout, so a
    // relay that ignored the 200 ms would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(McpRelay, AMissingStaleOrForeignSocketIsNotReachable)
{
    const ToolOutput not_reachable{std::string(kNotReachable), true};
    EXPECT_EQ(relay(), not_reachable) << "no socket file";

    ::close(bound_socket(socket_path(), false));
    // Closing a bound socket leaves its file behind, and connecting to that file is refused.
    EXPECT_EQ(relay(), not_reachable) << "nobody listening";
    fs::remove(socket_path());

    if (::getuid() != 0)
        GTEST_SKIP() << "handing a socket to another user needs root";
    {
        // Something listens, but the socket file is another user's.
        FakeCopy copy(socket_path(), R"({"text":"mail","isError":false})"
                                     "\n");
        // Root can normally connect whatever the file's mode, so a lack of permission does not
        // explain the refusal; the file's owner does.
        ASSERT_EQ(::chown(socket_path().c_str(), 65534, 65534), 0);
        EXPECT_EQ(relay(), not_reachable) << "socket of another user";
        fs::remove(socket_path());
    }
    {
        // The file is ours, but the process listening on it runs as another user.
        const int listener = bound_socket(socket_path(), false);
        int ready[2], done[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(done), 0);
        // The socket is bound before the fork, so its file stays ours. The child must change user
        // before listen(), because Linux shows a connecting client the credentials the listener
        // had at that call. It inherits the descriptor despite SOCK_CLOEXEC, which acts on exec
        // only, and leaves through _exit() to skip the test program's exit handlers.
        const pid_t child = ::fork();
        if (child == 0) {
            char c;
            if (::setuid(65534) != 0 || ::listen(listener, 4) != 0)
                ::_exit(1);
            const bool told = ::write(ready[1], "l", 1) == 1;
            const bool released = ::read(done[0], &c, 1) == 1;
            ::_exit(told && released ? 0 : 1);
        }
        char c;
        // Waits until the child is listening. Otherwise the connection could be refused for lack
        // of a listener, which gives the same answer and would hide a missing check of the user.
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        EXPECT_EQ(relay(), not_reachable) << "listener of another user";
        EXPECT_EQ(::write(done[1], "x", 1), 1);
        ::waitpid(child, nullptr, 0);
        for (int fd : {ready[0], ready[1], done[0], done[1]})
            ::close(fd);
        ::close(listener);
    }
}

TEST_F(McpRelay, InACodingAgentOnlyATestCopyIsUsed)
{
    settings.coding_agent = true;
    const ToolOutput no_test_copy{std::string(kNoTestCopy), true};
    // The user's copy is there but never used.
    FakeCopy users_copy(socket_path(), R"({"text":"real mail","isError":false})"
                                       "\n");
    // `users_copy` answers a single connection and still has it to give in the last check of this
    // test, which shows that no call in between used it up.
    EXPECT_EQ(relay(), no_test_copy);

    // A leftover socket of a process that has ended does not count.
    const std::uint32_t mine = static_cast<std::uint32_t>(::getpid());
    const std::uint32_t parent = static_cast<std::uint32_t>(::getppid());
    ::close(bound_socket(test_socket_path(2147483000), false));
    EXPECT_EQ(relay(), no_test_copy);

    {
        FakeCopy copy(test_socket_path(mine), R"({"text":"test mail","isError":false})"
                                              "\n");
        EXPECT_EQ(relay(), (ToolOutput{"test mail", false}));
        EXPECT_EQ(nlohmann::json::parse(copy.request())["testOnly"], true);
    }
    fs::remove(test_socket_path(mine));

    // Two running copies: the assistant is told both ids in ascending order.
    ::close(bound_socket(test_socket_path(mine), false));
    ::close(bound_socket(test_socket_path(parent), false));
    // Process ids can wrap round, so the parent's is not sure to be the lower one. Neither socket
    // has a listener: copies are counted without one having to answer.
    const auto low = std::min(mine, parent), high = std::max(mine, parent);
    EXPECT_EQ(relay(), (ToolOutput{"Several test copies of WrenHollow are running (" +
                                       std::to_string(low) + ", " + std::to_string(high) +
                                       "). Start this command with --test-app-pid and one of "
                                       "those.",
                                   true}));

    // A chosen id goes straight to that copy's socket, whatever else runs.
    fs::remove(test_socket_path(mine));
    {
        FakeCopy copy(test_socket_path(mine), R"({"text":"chosen","isError":false})"
                                              "\n");
        // The parent's socket file is still in the folder, so without a chosen id this call would
        // report several copies again.
        settings.test_copy = mine;
        EXPECT_EQ(relay(), (ToolOutput{"chosen", false}));
    }
    // A chosen id without a socket gives the same answer as no test copy at all.
    settings.test_copy = 4242;
    EXPECT_EQ(relay(), no_test_copy);

    // Outside a coding agent a chosen id is ignored.
    settings.coding_agent = false;
    EXPECT_EQ(relay(), (ToolOutput{"real mail", false}));
}

TEST(McpSocketPaths, FollowTheEnvironment)
{
    const auto temp = make_temp_dir();
    const auto uid = std::to_string(::getuid());
    struct Case {
        std::string name;
        std::map<std::string, std::optional<std::string>> env;
        std::string socket;
        std::string test_dir;
    };
    const std::string t = temp.string();
    // The socket goes under XDG_RUNTIME_DIR if that is absolute and exists, then under an absolute
    // XDG_DATA_HOME, then under HOME, and last into a temporary folder named after the user id.
    // Test copies skip the data folders and go straight from the first choice to the temporary
    // folder.
    const std::vector<Case> cases = {
        {"runtime folder",
         {{"XDG_RUNTIME_DIR", t}, {"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}},
         t + "/WrenHollow/mcp.sock",
         t},
        {"relative runtime folder",
         {{"XDG_RUNTIME_DIR", "run"}, {"XDG_DATA_HOME", "/data"}, {"TMPDIR", t}},
         "/data/app.wrenhollow.WrenHollow/Assistants/mcp.sock",
         t + "/WrenHollow-" + uid},
        {"missing runtime folder, relative data folder",
         {{"XDG_RUNTIME_DIR", t + "/gone"}, {"XDG_DATA_HOME", "data"}, {"HOME", "/home/u"}},
         "/home/u/.local/share/app.wrenhollow.WrenHollow/Assistants/mcp.sock",
         "/tmp/WrenHollow-" + uid},
        {"nothing set",
         {{"XDG_RUNTIME_DIR", ""},
          {"XDG_DATA_HOME", std::nullopt},
          {"HOME", std::nullopt},
          {"TMPDIR", t}},
         t + "/WrenHollow-" + uid + "/.local/share/app.wrenhollow.WrenHollow/Assistants/mcp.sock",
         t + "/WrenHollow-" + uid},
    };
    // A copy, because the next line adds to it: TMPDIR is unset unless the row gives it, so the
    // caller's own setting cannot disturb the "/tmp" expected in the third row.
    for (auto c : cases) {
        c.env.try_emplace("TMPDIR", std::nullopt);
        ScopedEnv env(c.env);
        EXPECT_EQ(assistants_socket_path().string(), c.socket) << c.name;
        EXPECT_EQ(test_socket_dir().string(), c.test_dir) << c.name;
    }
    {
        ScopedEnv env({{"XDG_RUNTIME_DIR", t}});
        EXPECT_EQ(test_socket_path(42).string(), t + "/WrenHollowTestOnly-mcp-42.sock");
    }
    fs::remove_all(temp);
}

TEST(McpSocketPaths, TestCopyNamesAndProcessIds)
{
    // Ids from 1 to 2147483647 are valid. 4294967296 would turn into 0 if cut to 32 bits, so it
    // must be refused before any narrowing. In "mcp--5" the first hyphen ends the prefix and the
    // second is a minus sign.
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> names = {
        {"WrenHollowTestOnly-mcp-42.sock", 42},
        {"WrenHollowTestOnly-mcp-+42.sock", 42},
        {"WrenHollowTestOnly-mcp-2147483647.sock", 2147483647},
        {"WrenHollowTestOnly-mcp-2147483648.sock", std::nullopt},
        {"WrenHollowTestOnly-mcp-4294967296.sock", std::nullopt},
        {"WrenHollowTestOnly-mcp-0.sock", std::nullopt},
        {"WrenHollowTestOnly-mcp--5.sock", std::nullopt},
        {"WrenHollowTestOnly-mcp-abc.sock", std::nullopt},
        {"WrenHollowTestOnly-mcp-.sock", std::nullopt},
        {"WrenHollowTestOnly-mcp-42.socket", std::nullopt},
        {"mcp.sock", std::nullopt},
    };
    for (const auto& [name, id] : names)
        EXPECT_EQ(test_copy_id(name), id) << name;

    // This parser goes up to 4294967295, further than the file names do. The whole text must be a
    // number, though a leading plus is accepted.
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> ids = {
        {"4242", 4242},
        {"+12", 12},
        {"-3", std::nullopt},
        {"12a", std::nullopt},
        {"", std::nullopt},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt}};
    for (const auto& [text, id] : ids)
        EXPECT_EQ(parse_process_id(text), id) << text;
}

// Framing over a connected pair of sockets, with a small cap.
class McpWireLines : public ::testing::Test {
protected:
    // Everything is sent before the read starts, so `sent` must fit into the socket's buffer.
    // Bytes written before the close can still be read; the reader meets the end after them.
    std::expected<std::string, WireFailure> read_after(std::string sent, std::size_t cap,
                                                       bool close_after = true)
    {
        UnixSocket ours(runtime.executor()), theirs(runtime.executor());
        asio::local::connect_pair(ours, theirs);
        asio::write(theirs, asio::buffer(sent));
        if (close_after)
            theirs.close();
        // Only the open connection is meant to run out of time.
        const auto timeout = close_after ? std::chrono::milliseconds(10s) : 300ms;
        // The socket comes in as a parameter, not a capture, since a coroutine keeps its
        // parameters in its own frame but not the lambda's captures. The reference stays valid
        // because run_task waits for the result.
        auto read = [](UnixSocket& s, std::size_t limit, std::chrono::milliseconds time)
            -> asio::awaitable<std::expected<std::string, WireFailure>> {
            co_return co_await read_wire_line(s, limit, time);
        };
        return test::run_task(runtime, read(ours, cap, timeout), 20s);
    }
    platform::Runtime runtime;
};

TEST_F(McpWireLines, ReadingStopsAtTheFirstLineFeedWithinTheCap)
{
    // The cap does not count the line feed: with a cap of 10, ten characters pass and eleven fail.
    // Later lines do not count either, as "first" shows with 13 bytes sent.
    EXPECT_EQ(read_after("0123456789\n", 10), "0123456789");
    EXPECT_EQ(read_after("0123456789A\n", 10), std::unexpected(WireFailure::too_long));
    EXPECT_EQ(read_after("first\nsecond\n", 10), "first");
    // Complete JSON is still no line: without a line feed the closed connection is reported
    // instead.
    EXPECT_EQ(read_after("{\"a\":1}", 10), std::unexpected(WireFailure::ended));
    EXPECT_EQ(read_after("", 10), std::unexpected(WireFailure::ended));
    EXPECT_EQ(read_after("partial", 10, false), std::unexpected(WireFailure::timed_out));
}

TEST_F(McpWireLines, WritingAddsOneLineFeed)
{
    UnixSocket ours(runtime.executor()), theirs(runtime.executor());
    asio::local::connect_pair(ours, theirs);
    auto write = [](UnixSocket& s) -> asio::awaitable<std::expected<void, WireFailure>> {
        co_return co_await write_wire_line(s, R"({"a":1})", 1s);
    };
    ASSERT_TRUE(test::run_task(runtime, write(ours), 10s));
    // Twice the 8 bytes expected, so a second line feed arriving with them would show up in the
    // comparison.
    std::string got(16, '\0');
    got.resize(theirs.read_some(asio::buffer(got)));
    EXPECT_EQ(got, "{\"a\":1}\n");

    // A peer that reads nothing: the write gives up when the time is over.
    auto flood = [](UnixSocket& s) -> asio::awaitable<std::expected<void, WireFailure>> {
        // 16 MiB is far more than the socket buffers normally hold, so with nobody reading the
        // write has to stall.
        co_return co_await write_wire_line(s, std::string(16 * 1024 * 1024, 'x'), 200ms);
    };
    EXPECT_EQ(test::run_task(runtime, flood(ours), 10s), std::unexpected(WireFailure::timed_out));
}

TEST(McpWireRecords, SetupErrorTexts)
{
    // A path that is too long has a fixed text; the other two kinds name what failed and add the
    // given reason after a colon.
    EXPECT_EQ((SocketSetupError{SocketSetupError::Kind::path_too_long, ""}).text(),
              "the socket's path is too long");
    EXPECT_EQ((SocketSetupError{SocketSetupError::Kind::folder, "Permission denied"}).text(),
              "its folder: Permission denied");
    EXPECT_EQ((SocketSetupError{SocketSetupError::Kind::socket, "Address in use"}).text(),
              "the socket: Address in use");
}

} // namespace
} // namespace wh::mcp
