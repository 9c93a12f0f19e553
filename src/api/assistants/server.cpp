// The running copy's end of the assistants socket: opening and closing it with the switch,
// accepting only this user's copies of this program, one request per connection, the request
// window, and counting what assistants did.
#include "api/assistants/assistants.hpp"
#include "core/unicode.hpp"
#include "intel/ai/failures.hpp"
#include "mcp/wire.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"
#include "store/accounts.hpp"

#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace wh::api {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The window slides instead of starting anew each minute: answer_assistant_request keeps the
// arrival times of accepted requests and drops those that are 60 seconds old or older before it
// counts the rest.
constexpr auto rate_window = std::chrono::seconds(60);
// One allowance for all assistants together, because the queue of times holds no client name.
constexpr std::size_t requests_per_window = 120;
// Applied by clean_client_name after control and format characters are gone, so these use up none
// of the 40.
constexpr std::size_t client_name_chars = 40;
// Programs are hashed in pieces of this many bytes, so the memory needed doesn't grow with the
// size of the program file.
constexpr std::size_t hash_chunk = 1'048'576;

// Also the answer when the switch goes off while a tool is running; see the second check in
// answer_assistant_request.
constexpr std::string_view switched_off =
    "WrenHollow didn't answer. Check that Settings › Intelligence › Outside assistants is on.";
// Stands for three cases alike: no mail store, an account list that can't be read, and an empty
// one.
constexpr std::string_view no_account = "WrenHollow has no mail account to read yet.";

// ---- Same program

struct PeerKey {
    // The canonical path when it could be resolved, otherwise the path as the link gave it.
    std::filesystem::path path;
    std::uint64_t size = 0;
    // Seconds and nanoseconds of the last change. Left empty when the nanoseconds are outside 0 to
    // 999,999,999, and the key then rests on path and size.
    std::optional<std::pair<std::int64_t, std::uint32_t>> modified;

    // Compares the time of change as well, so a program replaced at the same path by another of
    // equal size is a new key and is compared again, unless both carry the same time.
    bool operator==(const PeerKey&) const = default;
};

struct PeerKeyHash {
    std::size_t operator()(const PeerKey& key) const
    {
        // Leaves the time of change out. That keeps the rule that equal keys hash alike; two
        // states of one file with equal size merely share a hash and are told apart by the
        // comparison.
        return std::hash<std::string>{}(key.path.native()) ^ (key.size * 1'000'003);
    }
};

// One program is compared by digest at a time, on one thread of the blocking pool; the other
// connections that need a digest look again for a verdict every so often, for a while.
constexpr auto digest_poll = std::chrono::milliseconds(20);
// With a look every 20 ms this allows for roughly 1,500 looks. A connection still waiting after
// that is refused, not queued further.
constexpr auto digest_patience = std::chrono::seconds(30);

// Shared by the accept loop, the connections and the work on the blocking pool, each holding it
// through a shared_ptr, so it outlives whichever of them ends first. A new one is made at each
// start of the listener, so verdicts don't carry over from one start to the next.
struct PeerCheck {
    // Filled before the accept loop is spawned and only read afterwards, which is why it needs no
    // lock. Adding a path while the listener runs would break that.
    std::vector<std::filesystem::path> own_paths;
    std::mutex verdicts_mutex;
    // Touched under verdicts_mutex, since connections and the blocking pool can reach it at the
    // same time.
    PeerVerdicts<PeerKey, PeerKeyHash> verdicts;
    // True while one connection holds the turn to compare. It is taken with exchange and given
    // back by the Done guard in same_program.
    std::atomic<bool> hashing{false};
};

// What the cheap look at a peer found: a verdict, or the program to compare by digest.
struct PeerLook {
    // Empty means undecided, and only then are both exe and key filled in for the digest
    // comparison. After an early verdict the key may still be blank.
    std::optional<bool> verdict;
    std::filesystem::path exe;
    PeerKey key;
};

// Answers the digest as raw bytes, not as hex, which is enough for comparing two of them. A file
// that can't be opened or read gives nullopt, while an empty file gives the digest of no bytes.
std::optional<std::string> sha256_of(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    // The unique_ptr frees the context on each of the early returns below.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    std::vector<char> chunk(hash_chunk);
    // The last read usually comes up short and sets the end and fail flags, yet gcount still tells
    // how many bytes arrived. They are hashed before the loop condition is tested again, so the
    // tail of the file isn't lost.
    while (file) {
        file.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const auto got = file.gcount();
        if (got > 0 &&
            EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(got)) != 1)
            return std::nullopt;
    }
    // The loop ends on a read error as well as at the end of the file. Without this test a
    // half-read program would get a digest like a complete one.
    if (file.bad())
        return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// The peer's program path and file data, without reading the file: one of our own paths or a
// program already compared gives the verdict at once.
PeerLook look_at_peer(PeerCheck& check, pid_t pid)
{
    PeerLook look;
    // The link is kept as the path to open later: the kernel resolves it to the file the process
    // is running, even when another file has since taken its name.
    look.exe = "/proc/" + std::to_string(pid) + "/exe";
    std::error_code error;
    // A link that can't be read, as when the process has ended, means refusal: without a program
    // there is nothing to compare.
    auto read = program_path_from(look.exe);
    if (!read) {
        look.verdict = false;
        return look;
    }
    auto target = std::move(*read);
    // The own paths were made canonical in the same way, so symbolic links on either side don't
    // hide a match. If this fails, the path stays as read.
    if (auto canonical = std::filesystem::canonical(target, error); !error)
        target = canonical;
    for (const auto& own : check.own_paths)
        if (own == target) {
            look.verdict = true;
            return look;
        }

    struct stat info {};
    // Goes through the link and not through target, so size and time describe the running file and
    // not whatever now lies at its path.
    if (::stat(look.exe.c_str(), &info) != 0) {
        look.verdict = false;
        return look;
    }
    look.key = PeerKey{target, static_cast<std::uint64_t>(info.st_size), std::nullopt};
    if (info.st_mtim.tv_nsec >= 0 && info.st_mtim.tv_nsec < 1'000'000'000)
        look.key.modified = std::pair{static_cast<std::int64_t>(info.st_mtim.tv_sec),
                                      static_cast<std::uint32_t>(info.st_mtim.tv_nsec)};
    std::lock_guard lock(check.verdicts_mutex);
    if (auto known = check.verdicts.find(look.key))
        look.verdict = *known;
    return look;
}

// Compares the peer's program with ours by digest and remembers the verdict. Reads whole
// programs, so it runs on the blocking pool.
bool same_program_by_digest(PeerCheck& check, const PeerLook& look)
{
    // Stays false when no own path has the peer's size, when a file can't be read, and when the
    // digests differ.
    bool accepted = false;
    for (const auto& own : check.own_paths) {
        struct stat own_info {};
        // A file of another size can't be the same program, so this spares reading both of them in
        // full.
        if (::stat(own.c_str(), &own_info) != 0 ||
            static_cast<std::uint64_t>(own_info.st_size) != look.key.size)
            continue;
        auto own_digest = sha256_of(own);
        // Read through the link in /proc, so the bytes are those of the running program.
        auto peer_digest = sha256_of(look.exe);
        if (own_digest && peer_digest && *own_digest == *peer_digest) {
            accepted = true;
            break;
        }
    }
    // Taken only now, after the slow reading, so that connections looking for a verdict aren't
    // held up by the hashing.
    std::lock_guard lock(check.verdicts_mutex);
    check.verdicts.remember(PeerKey(look.key), accepted);
    return accepted;
}

// Decides in three steps: the cheap look, then the wait for the turn to compare, then the digest
// on the blocking pool. With the flag, at most one comparison per PeerCheck is started from here
// at a time, so many connections at once can't fill the pool with hashing.
asio::awaitable<bool> same_program(platform::Runtime& runtime, std::shared_ptr<PeerCheck> check,
                                   pid_t pid)
{
    auto look = look_at_peer(*check, pid);
    if (look.verdict)
        co_return *look.verdict;
    const auto give_up = Clock::now() + digest_patience;
    // exchange answers the earlier value: true means another connection has the turn, false means
    // this one has just taken it. Giving up inside the loop leaves the flag alone, because it
    // belongs to the other connection.
    while (check->hashing.exchange(true)) {
        if (Clock::now() >= give_up)
            co_return false;
        co_await platform::sleep_for(digest_poll);
        // Locked after the sleep and released at the end of each round. The mutex must not be held
        // across a co_await, where the coroutine may resume on another thread.
        std::lock_guard lock(check->verdicts_mutex);
        if (auto known = check->verdicts.find(look.key))
            co_return *known;
    }
    // Gives the turn back on each way out from here, including an exception thrown through the
    // co_await. A flag left set would make later unknown programs wait out digest_patience and be
    // refused.
    struct Done {
        std::atomic<bool>& hashing;
        ~Done() { hashing.store(false); }
    } done{check->hashing};
    {
        // Another connection may have compared this program while we waited.
        std::lock_guard lock(check->verdicts_mutex);
        if (auto known = check->verdicts.find(look.key))
            co_return *known;
    }
    auto shared_look = std::make_shared<const PeerLook>(std::move(look));
    // Captures shared pointers and not references, so check and look stay alive for the blocking
    // thread even if this coroutine is destroyed first.
    auto compare = [check, shared_look] { return same_program_by_digest(*check, *shared_look); };
    auto verdict = co_await runtime.run_blocking(std::move(compare));
    // No result from the blocking pool counts as a refusal.
    co_return verdict && *verdict;
}

// ---- One connection

struct WireRequest {
    // Read as any integer; the comparison with kWireVersion comes later, so that a peer of another
    // version gets a sentence and not just a closed connection.
    std::int64_t wire = 0;
    bool test_only = false;
    std::string client;
    std::string tool;
    // May be any JSON value here. The tool runner treats anything but an object as an object
    // without members.
    Json arguments;
};

// All five members must be present, and all but arguments are checked for their type; further
// members are ignored. A line that fails gives nullopt, and the connection closes without a reply.
std::optional<WireRequest> parse_wire_request(std::string_view line)
{
    // The shared reader bounds the nesting: copying and freeing a value recurse once per level,
    // so a request line of a few hundred thousand brackets would overflow a worker's stack.
    auto read = platform::parse_json(line);
    if (!read || !read->is_object())
        return std::nullopt;
    const Json& parsed = *read;
    auto wire = parsed.find("wire");
    auto test_only = parsed.find("testOnly");
    auto client = parsed.find("client");
    auto tool = parsed.find("tool");
    auto arguments = parsed.find("arguments");
    if (wire == parsed.end() || !wire->is_number_integer() || test_only == parsed.end() ||
        !test_only->is_boolean() || client == parsed.end() || !client->is_string() ||
        tool == parsed.end() || !tool->is_string() || arguments == parsed.end())
        return std::nullopt;
    return WireRequest{wire->get<std::int64_t>(), test_only->get<bool>(),
                       client->get<std::string>(), tool->get<std::string>(), *arguments};
}

using Handler = std::function<asio::awaitable<std::pair<std::string, bool>>(WireRequest)>;

asio::awaitable<void> serve_assistant_connection(mcp::UnixSocket socket,
                                                 platform::Runtime& runtime,
                                                 std::shared_ptr<PeerCheck> check,
                                                 std::shared_ptr<Handler> handler, bool test_only)
{
    // The steps go from cheap and outermost inward: the kernel's word on user and process, then
    // the program, and only then the first byte of the request. Each co_return before the reply
    // simply closes the socket as it goes out of scope.
    try {
        struct ucred credentials {};
        socklen_t length = sizeof credentials;
        // The kernel supplies these credentials, so they don't depend on anything the peer sends.
        // The process id must be positive because it is used to build the path in /proc.
        if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) !=
                0 ||
            credentials.uid != ::getuid() || credentials.pid <= 0)
            co_return;
        if (!co_await same_program(runtime, check, credentials.pid))
            co_return;
        auto line = co_await mcp::read_wire_line(socket, mcp::kServerLineCap, mcp::kServerTimeout);
        if (!line)
            co_return;
        auto request = parse_wire_request(*line);
        if (!request)
            co_return;
        std::pair<std::string, bool> reply;
        // Version first, then test or real, then the handler. The first two refusals run no tool
        // and don't count towards the request window.
        if (request->wire != mcp::kWireVersion)
            reply = {"This command and the WrenHollow that's open are different versions. "
                     "Restart the assistant, or update WrenHollow.",
                     true};
        else if (request->test_only != test_only)
            reply = {"A test copy of WrenHollow and the real app don't talk to each other.", true};
        else
            reply = co_await (*handler)(std::move(*request));
        Json out = Json::object();
        out["isError"] = reply.second;
        out["text"] = reply.first;
        (void)co_await mcp::write_wire_line(socket, platform::write_json_compact(out),
                                            mcp::kServerTimeout);
    } catch (const std::exception& error) {
        // An abort has to go on to the runtime, or the task would look as if it had finished
        // normally. Other failures end this connection alone.
        if (platform::is_abort(error))
            throw;
    }
}

asio::awaitable<void> assistants_accept_loop(asio::local::stream_protocol::acceptor acceptor,
                                             platform::Runtime& runtime,
                                             std::shared_ptr<PeerCheck> check,
                                             std::shared_ptr<Handler> handler, bool test_only)
{
    for (;;) {
        std::error_code error;
        // Waits only for readiness and leaves the accepting to accept4 below, which can set the
        // descriptor's flags in the same call.
        co_await acceptor.async_wait(asio::socket_base::wait_read,
                                     asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            // The acceptor was cancelled or closed, so the loop ends. Other errors are tried again
            // after a pause.
            if (error == asio::error::operation_aborted)
                co_return;
            co_await platform::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // Accepted close-on-exec at once, so that a restart of the program never inherits it.
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // These four mean that the connection is gone or the call was interrupted, so waiting
            // again at once is right. Others, such as having no free descriptors, leave the
            // listener readable, and without the pause the loop would spin.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                errno != ECONNABORTED)
                co_await platform::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        mcp::UnixSocket socket(runtime.executor());
        socket.assign(asio::local::stream_protocol(), fd, error);
        // Until assign succeeds the descriptor belongs to this loop and must be closed here;
        // afterwards the socket closes it.
        if (error) {
            ::close(fd);
            continue;
        }
        // Detached, so a slow connection doesn't delay the next accept. Aborting the accept loop
        // doesn't by itself end these tasks, and therefore each request checks the switch again.
        runtime.detach(
            serve_assistant_connection(std::move(socket), runtime, check, handler, test_only));
    }
}

// True when nothing is at the path, or a socket is.
bool socket_path_replaceable(const std::filesystem::path& path)
{
    // lstat looks at the entry itself, so a symbolic link counts as something in the way even when
    // it points to a socket. Failures other than a missing entry answer false.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return errno == ENOENT;
    return S_ISSOCK(info.st_mode);
}

std::string start_problem_text(const mcp::SocketSetupError& error)
{
    return "WrenHollow couldn't open its connection for assistants (" + error.text() +
           "). Restarting WrenHollow may help.";
}

// Null until mail and its engine exist; start_assistants_server then leaves without listening, and
// a later call can try again.
platform::Runtime* runtime_of(const AppState& state)
{
    return state.mail && state.mail->engine ? &state.mail->engine->runtime() : nullptr;
}

// Binds the listener at the path; the error names what went wrong.
std::expected<asio::local::stream_protocol::acceptor, mcp::SocketSetupError>
open_listener(platform::Runtime& runtime, const std::filesystem::path& path, bool test_only)
{
    using Kind = mcp::SocketSetupError::Kind;
    // The order matters: the folder is made, checked and narrowed before a socket is placed in it,
    // and the old socket is removed before bind, which fails on a path that exists.
    const auto folder = path.parent_path();
    if (folder.empty())
        return std::unexpected(mcp::SocketSetupError{Kind::folder, "none"});
    std::error_code error;
    // A test copy takes an existing folder as it is and doesn't change its mode. The check of its
    // owner below applies all the same.
    const bool unchanged = test_only && std::filesystem::is_directory(folder, error);
    if (!unchanged) {
        std::filesystem::create_directories(folder, error);
        if (error)
            return std::unexpected(mcp::SocketSetupError{Kind::folder, error.message()});
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        return std::unexpected(mcp::SocketSetupError{
            Kind::folder, std::error_code(errno, std::generic_category()).message()});
    // Because of lstat above, a symbolic link in place of the folder is refused too, even if it
    // leads to a folder of this user.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return std::unexpected(
            mcp::SocketSetupError{Kind::folder, "it isn't a folder of this user's"});
    if (!unchanged && ::chmod(folder.c_str(), 0700) != 0)
        return std::unexpected(mcp::SocketSetupError{
            Kind::folder, std::error_code(errno, std::generic_category()).message()});
    if (!socket_path_replaceable(path))
        return std::unexpected(
            mcp::SocketSetupError{Kind::socket, "something that isn't a socket is in the way"});
    // The result isn't looked at here: error is set afresh below, and an entry that couldn't be
    // removed makes bind fail.
    std::filesystem::remove(path, error);

    asio::local::stream_protocol::acceptor acceptor(runtime.executor());
    asio::local::stream_protocol::endpoint endpoint;
    // The endpoint throws when the path is longer than a local socket address can hold, so this
    // becomes its own kind of error.
    try {
        endpoint = asio::local::stream_protocol::endpoint(path.string());
    } catch (const std::exception&) {
        return std::unexpected(mcp::SocketSetupError{Kind::path_too_long, {}});
    }
    // Opened close-on-exec, so that a restart of the program never inherits the listener.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        error = std::error_code(errno, std::generic_category());
    else if (acceptor.assign(endpoint.protocol(), fd, error); error)
        ::close(fd);
    // From here each step runs only if the one before it went well, so error keeps the first
    // failure. The acceptor owns the descriptor by now and closes it on return.
    if (!error)
        acceptor.non_blocking(true, error);
    if (!error)
        acceptor.bind(endpoint, error);
    if (!error)
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        if (error == std::errc::invalid_argument || error == asio::error::name_too_long)
            return std::unexpected(mcp::SocketSetupError{Kind::path_too_long, {}});
        return std::unexpected(mcp::SocketSetupError{Kind::socket, error.message()});
    }
    // bind creates the socket file with a mode that depends on the umask, so it is narrowed to its
    // owner here. If that fails, the entry is removed again and no listener is handed out.
    if (::chmod(path.c_str(), 0600) != 0) {
        const auto failure = std::error_code(errno, std::generic_category()).message();
        std::filesystem::remove(path, error);
        return std::unexpected(mcp::SocketSetupError{Kind::socket, failure});
    }
    return acceptor;
}

std::string day_key(const platform::TimeZone& zone, std::int64_t ms)
{
    return zone.format(ms, "%Y-%m-%d");
}

// Names counted on one day. An assistant that gives a new name with every request would grow
// the tally (and the file written after each request) without end; later names of such a day
// count under the name of an assistant that gave none, so the totals stay right.
constexpr std::size_t clients_per_day = 32;
constexpr std::string_view unnamed_client = "An assistant";

// The end of one request in the tally: when it came and, for a counted tool that succeeded, one
// more use; written to the file once.
void record_request(AppState& state, std::string_view tool, bool succeeded,
                    const std::string& client, core::Timestamp when)
{
    const auto zone = platform::TimeZone::local();
    const std::int64_t when_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    (void)state.assistants.update([&](AssistantsState& assistants) {
        // Set for each finished request, failed or uncounted ones included, since it says when an
        // assistant last came and not what it achieved.
        assistants.tally.lastConnected = when;
        // Points to the member to raise. It stays null for tools that aren't counted, such as
        // list_accounts or an unknown name.
        std::uint32_t AssistantCounts::*counter = nullptr;
        if (tool == "read_conversation")
            counter = &AssistantCounts::conversations;
        else if (tool == "search_mail" || tool == "get_today" || tool == "list_waiting_on" ||
                 tool == "list_deadlines")
            counter = &AssistantCounts::lookups;
        else if (tool == "save_draft")
            counter = &AssistantCounts::drafts;
        if (!succeeded || !counter)
            return;
        auto& days = assistants.tally.days;
        auto& clients = days[day_key(zone, when_ms)];
        // A name already present keeps its own count even on a full day. With 32 names, a new one
        // goes to the shared entry, which may itself become the 33rd.
        const bool known = clients.contains(client);
        auto& counts =
            clients[known || clients.size() < clients_per_day ? client
                                                              : std::string(unnamed_client)];
        counts.*counter += 1;
        // Keeps seven days: for a request on 2025-03-10 the oldest kept key is 2025-03-04. Keys
        // are year, month, day with leading zeros, so comparing them as text compares the dates.
        const std::string oldest = day_key(zone, zone.add_days(when_ms, -6));
        std::erase_if(days, [&](const auto& entry) { return entry.first < oldest; });
    });
}

} // namespace

AssistantsServer::AssistantsServer(std::filesystem::path path,
                                   platform::TaskHandle<void> accept_task)
    : path_(std::move(path)), accept_task_(std::move(accept_task))
{
}

AssistantsServer::~AssistantsServer()
{
    // The loop is stopped before the path is removed. An entry that has since become something
    // other than a socket is left in place.
    accept_task_.abort();
    if (socket_path_replaceable(path_)) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
}

std::string clean_client_name(std::string_view client)
{
    // Control characters, line breaks among them, and invisible or direction-changing characters,
    // which could make a shown name read differently from what it holds.
    auto removed = [](char32_t c) {
        return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x600 && c <= 0x605) ||
               c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x180E ||
               (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
               (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF ||
               (c >= 0xFFF9 && c <= 0xFFFB);
    };
    std::string kept;
    // decoded.len moves to the next character, so it has to be at least 1 for the loop to end.
    for (std::size_t at = 0; at < client.size();) {
        const auto decoded = core::unicode::decode_at(client, at);
        if (!removed(decoded.cp))
            core::unicode::append_utf8(kept, decoded.cp);
        at += decoded.len;
    }
    // Trimmed after the removal, since white space next to an invisible character comes to the
    // edge only once that is gone. A name with nothing left shares the entry of unnamed
    // assistants.
    const std::string_view trimmed = core::trim_white_space(kept);
    if (trimmed.empty())
        return std::string(unnamed_client);
    return intel::ai::first_chars(trimmed, client_name_chars);
}

std::optional<std::filesystem::path> program_path_from(const std::filesystem::path& link)
{
    constexpr std::string_view replaced = " (deleted)";
    std::error_code error;
    auto target = std::filesystem::read_symlink(link, error);
    if (error)
        return std::nullopt;
    const std::string& text = target.native();
    // Linux adds this ending when the program file was removed or replaced while running.
    // "/opt/app (deleted)" becomes "/opt/app", unless a file really has the longer name. An update
    // during a run therefore doesn't change the path that is compared.
    if (text.ends_with(replaced) && !std::filesystem::exists(target, error))
        return std::filesystem::path(text.substr(0, text.size() - replaced.size()));
    return target;
}

std::optional<std::string> assistants_start_problem(const AppState& state)
{
    auto& runtime = assistants_runtime(state);
    std::lock_guard lock(runtime.start_problem_mutex);
    return runtime.start_problem;
}

void stop_assistants_server(AppState& state)
{
    auto& runtime = assistants_runtime(state);
    std::lock_guard lock(runtime.server_mutex);
    // The destructor runs while server_mutex is held, so a start on another thread can't bind
    // before the old path is removed; otherwise the old server could delete the new socket.
    runtime.server.reset();
}

void start_assistants_server(AppState& state)
{
    auto& runtime = assistants_runtime(state);
    // Also the way to apply a switch that was turned off: it stops a running server and clears the
    // earlier problem. stop_assistants_server takes server_mutex itself, so this has to come
    // before the lock below.
    if (!state.assistants.snapshot().settings.isOn) {
        stop_assistants_server(state);
        std::lock_guard problem(runtime.start_problem_mutex);
        runtime.start_problem.reset();
        return;
    }
    // Held to the end, so two starts can't both bind. A server that is already there makes the
    // call do nothing. Where locks nest, server_mutex comes first and the others inside it.
    std::lock_guard slot(runtime.server_mutex);
    if (runtime.server)
        return;
    std::weak_ptr<AppState> self;
    {
        std::lock_guard lock(runtime.self_mutex);
        self = runtime.self;
    }
    platform::Runtime* tasks = runtime_of(state);
    if (!tasks || self.expired())
        return;

    // Holds a weak pointer, so the listener doesn't keep the application state alive. The lambda
    // only passes on a coroutine whose parameters are taken by value, so nothing in it refers back
    // to the lambda.
    auto handler = std::make_shared<Handler>([self](WireRequest request) {
        return answer_assistant_request(self, std::move(request.client), std::move(request.tool),
                                        std::move(request.arguments));
    });
    const bool test_only = state.test_mode.test_only;
    const auto path = test_only ? mcp::test_socket_path(static_cast<std::uint32_t>(::getpid()))
                                : mcp::assistants_socket_path();

    auto check = std::make_shared<PeerCheck>();
    std::error_code error;
    if (auto own = program_path_from("/proc/self/exe"))
        check->own_paths.push_back(*own);
    {
        std::lock_guard lock(runtime.further_paths_mutex);
        // Further programs to accept as this one, copied now; paths added later take effect at the
        // next start of the listener.
        check->own_paths.insert(check->own_paths.end(), runtime.further_paths.begin(),
                                runtime.further_paths.end());
    }
    for (auto& own : check->own_paths)
        if (auto canonical = std::filesystem::canonical(own, error); !error)
            own = canonical;

    auto listener = open_listener(*tasks, path, test_only);
    std::lock_guard problem(runtime.start_problem_mutex);
    if (!listener) {
        // Kept for assistants_start_problem to report. No server is stored, so the next call tries
        // to listen again.
        runtime.start_problem = start_problem_text(listener.error());
        return;
    }
    auto task = tasks->spawn(
        assistants_accept_loop(std::move(*listener), *tasks, check, handler, test_only));
    runtime.server = std::make_unique<AssistantsServer>(path, std::move(task));
    runtime.start_problem.reset();
}

std::optional<std::string> assistants_unavailable_reason(const AppState& state)
{
    // The switch comes before the accounts, so a switched-off copy doesn't reveal whether an
    // account exists.
    if (!state.assistants.snapshot().settings.isOn)
        return std::string(switched_off);
    if (!state.mail || !state.mail->store)
        return std::string(no_account);
    auto accounts = store::all_accounts(*state.mail->store);
    if (!accounts || accounts->empty())
        return std::string(no_account);
    return std::nullopt;
}

asio::awaitable<std::pair<std::string, bool>>
answer_assistant_request(std::weak_ptr<AppState> weak_state, std::string client, std::string tool,
                         nlohmann::json arguments)
{
    // The strong pointer lives in the coroutine, so the state stays alive until the tool has
    // finished.
    auto state = weak_state.lock();
    if (!state)
        co_return std::pair<std::string, bool>{"WrenHollow is closing.", true};
    if (auto reason = assistants_unavailable_reason(*state))
        co_return std::pair<std::string, bool>{std::move(*reason), true};

    auto& runtime = assistants_runtime(*state);
    {
        // The inner scope releases the mutex before the tool is awaited. With 120 times queued,
        // another request is refused until the first is 60 seconds old; refused ones aren't queued
        // and don't lengthen the wait.
        const auto now = Clock::now();
        std::lock_guard lock(runtime.request_times_mutex);
        auto& times = runtime.request_times;
        while (!times.empty() && now - times.front() >= rate_window)
            times.pop_front();
        if (times.size() >= requests_per_window)
            co_return std::pair<std::string, bool>{
                fmt::format("That's too many requests: WrenHollow takes {} a minute. Wait a "
                            "moment, then try again.",
                            requests_per_window),
                true};
        times.push_back(now);
    }

    const std::string name = clean_client_name(client);
    // Taken before the tool runs and used for the tally as well, so a request that runs past
    // midnight counts on the day it came.
    const auto now = platform::system_now_precise();
    // Shown at once; the file is written once, with the request's count, when the tool is done.
    (void)state->assistants.update_if([&](AssistantsState& assistants) {
        assistants.tally.lastConnected = now;
        return false;
    });

    AssistantHost host(state);
    // A failure without a sentence, which becomes the general "couldn't do that" below. An
    // exception from the tool ends the same way, so its text doesn't reach the assistant.
    ToolResult<std::string> result = std::unexpected(ToolFailure{});
    try {
        result = co_await run_tool(tool, arguments, host, name);
    } catch (const std::exception& error) {
        if (platform::is_abort(error))
            throw;
        result = std::unexpected(ToolFailure{});
    }
    // Checked again because the switch or the accounts may have changed during the run, and the
    // finished answer is then withheld. save_draft is left out: its draft may already be stored,
    // and a refusal would hide that from the assistant.
    if (tool != "save_draft")
        if (auto reason = assistants_unavailable_reason(*state)) {
            record_request(*state, tool, false, name, now);
            co_return std::pair<std::string, bool>{std::move(*reason), true};
        }
    record_request(*state, tool, result.has_value(), name, now);
    if (!result)
        co_return std::pair<std::string, bool>{
            result.error().sentence.value_or("WrenHollow couldn't do that."), true};
    co_return std::pair<std::string, bool>{std::move(*result), false};
}

} // namespace wh::api
