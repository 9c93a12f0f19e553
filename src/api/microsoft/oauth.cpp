/*
 * Runs a sign-in with an authorization code and PKCE: it listens on a loopback port, sends the
 * browser to Microsoft's authorize address, waits for the redirect and exchanges its code for
 * tokens. Accept loops start a responder for each connection, and responders hand a valid query to
 * the shared SignInWait, which wakes run_microsoft_sign_in. The application state keeps one
 * pending sign-in at a time, through which a cancel or a newer sign-in ends the wait. The
 * listeners must be open before the address is built, since it contains their port, and they are
 * closed before the code is exchanged.
 */
#include "api/microsoft/oauth.hpp"

#include "api/microsoft/loopback.hpp"
#include "api/microsoft/problems.hpp"
#include "api/state/command_helpers.hpp"
#include "core/test_only.hpp"
#include "core/url.hpp"
#include "imap/errors.hpp"
#include "mime/parts.hpp"
#include "platform/async_semaphore.hpp"
#include "platform/close_on_exec.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "platform/wake_signal.hpp"

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <random>
#include <vector>

namespace wh::api {

namespace {

using asio::ip::tcp;
using sync::ApiError;

// Each attempt takes a new port, for the case that the port IPv4 received is already taken on
// IPv6.
constexpr int listen_attempts = 8;
// Connections served at once. A browser opens a few; any program on this computer can open
// more, and each held one is a file of this process. When all are taken, a newcomer takes the
// place of the oldest connection that has said nothing yet; when every one has spoken,
// accepting waits for one to end, and the connections behind it wait their turn in the
// listener's queue. A request under way, the browser's among them, is never pushed out.
constexpr std::size_t max_responders = 16;

// What the waiting sign-in hears from its responders and from a cancel.
struct SignInWait {
    // Guards the four fields below it. Responders, accept loops and cancels write them, and the
    // waiting sign-in reads them.
    std::mutex mutex;
    bool cancelled = false;
    // Set by the sign-in once it has settled on an outcome; deliveries and accept failures after
    // that are dropped.
    bool closed = false;
    std::optional<std::string> query;
    std::optional<std::string> accept_failure;
    platform::WakeSignal wake;

    void cancel()
    {
        {
            std::lock_guard lock(mutex);
            cancelled = true;
        }
        // Called after the lock is released, so the woken sign-in does not run straight into a
        // held mutex.
        wake.wake();
    }

    // Only the first redirect counts, and none once the sign-in stopped listening.
    void deliver(std::string text)
    {
        {
            std::lock_guard lock(mutex);
            if (closed || query)
                return;
            query = std::move(text);
        }
        wake.wake();
    }

    // The IPv4 and IPv6 loops may both fail; the first text is the one kept.
    void accept_failed(std::string text)
    {
        {
            std::lock_guard lock(mutex);
            if (closed || accept_failure)
                return;
            accept_failure = std::move(text);
        }
        wake.wake();
    }
};

// The responders of one sign-in, stopped together when it stops waiting.
struct Responders {
    struct Held {
        platform::TaskHandle<void> task;
        std::shared_ptr<std::atomic<bool>> heard; // the connection has sent something
    };

    std::mutex mutex;
    // Oldest first, because add appends at the end; make_room relies on that order.
    std::vector<Held> tasks;
    platform::AsyncSemaphore slots{max_responders};

    void add(platform::TaskHandle<void> task, std::shared_ptr<std::atomic<bool>> heard)
    {
        std::lock_guard lock(mutex);
        // Finished responders are dropped at every add, so the list does not grow with each
        // connection served.
        std::erase_if(tasks, [](const auto& held) { return held.task.finished(); });
        tasks.push_back(Held{std::move(task), std::move(heard)});
    }

    // With every slot taken, stops the oldest responder whose connection has sent nothing.
    void make_room()
    {
        // Moved out of the list under the lock and aborted after it is released.
        std::optional<platform::TaskHandle<void>> silent;
        {
            std::lock_guard lock(mutex);
            std::erase_if(tasks, [](const auto& held) { return held.task.finished(); });
            if (slots.available() > 0)
                return;
            const auto found = std::find_if(tasks.begin(), tasks.end(),
                                            [](const auto& held) { return !held.heard->load(); });
            // Every responder has spoken, so none is stopped, and accept_loop waits in acquire
            // until one ends.
            if (found == tasks.end())
                return;
            silent = std::move(found->task);
            tasks.erase(found);
        }
        silent->abort();
    }

    void abort_all()
    {
        // The list is emptied under the lock and the tasks are aborted outside it. A second call
        // finds nothing left to stop, so both run_microsoft_sign_in and StopListening may call
        // this.
        std::vector<Held> taken;
        {
            std::lock_guard lock(mutex);
            taken.swap(tasks);
        }
        for (const auto& held : taken)
            held.task.abort();
    }
};

// A slot of the responders, given back when the responder ends; the responders outlive it.
struct ResponderSlot {
    // Must stay above permit: members are destroyed in reverse order, so the permit goes back to
    // the semaphore while its owner still exists.
    std::shared_ptr<Responders> owner;
    platform::AsyncSemaphore::Permit permit;
};

// The slot is held, and so taken from others, for as long as the connection is served.
asio::awaitable<void> serve_in_slot([[maybe_unused]] ResponderSlot slot,
                                    tcp::socket connection, std::string expected_state,
                                    std::function<void(std::string)> deliver,
                                    std::shared_ptr<std::atomic<bool>> heard)
{
    co_await serve_sign_in_redirect(std::move(connection), std::move(expected_state),
                                    std::move(deliver), RedirectLimits{}, std::move(heard));
}

// Owns its acceptor, so the port closes when this task ends. An accept error ends the loop and is
// reported to the waiting sign-in.
asio::awaitable<void> accept_loop(platform::Runtime& runtime, tcp::acceptor acceptor,
                                  std::shared_ptr<SignInWait> wait, std::string expected_state,
                                  std::shared_ptr<Responders> responders)
{
    for (;;) {
        std::error_code error;
        auto connection =
            co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            wait->accept_failed(error.message());
            co_return;
        }
        platform::keep_from_exec(connection.native_handle());
        std::error_code unknown;
        // Bytes may have arrived before a responder reads them. Counting them as heard keeps
        // make_room from pushing out a request that is already here.
        auto heard = std::make_shared<std::atomic<bool>>(connection.available(unknown) > 0);
        // Must come before acquire. With 16 silent connections holding the slots, acquire alone
        // would wait until one of them ran out of time.
        responders->make_room();
        auto permit = co_await responders->slots.acquire();
        ResponderSlot slot{responders, std::move(permit)};
        // Shares ownership of the wait, so a responder that finishes late still has something to
        // deliver to; closed then makes it drop the text.
        auto deliver = [wait](std::string query) { wait->deliver(std::move(query)); };
        // The responder and its entry in the list share one heard flag: the first sets it, and
        // make_room reads it through the second.
        responders->add(runtime.spawn(serve_in_slot(std::move(slot), std::move(connection),
                                                    expected_state, std::move(deliver), heard)),
                        heard);
    }
}

// Both acceptors use the same port number, as the redirect address has room for just one. v6 is
// empty where IPv6 could not be opened.
struct Listeners {
    tcp::acceptor v4;
    std::optional<tcp::acceptor> v6;
    std::uint16_t port = 0;
};

std::expected<Listeners, ApiError> open_listeners(const asio::any_io_executor& executor)
{
    for (int attempt = 0; attempt < listen_attempts; ++attempt) {
        std::error_code error;
        tcp::acceptor v4(executor);
        platform::open_closed_on_exec(v4, tcp::v4(), error);
        // Port 0 lets the system choose a free port, which is read back below and then asked for
        // on IPv6.
        if (!error)
            v4.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), error);
        if (!error)
            v4.listen(asio::socket_base::max_listen_connections, error);
        if (error)
            return std::unexpected(ApiError(std::string(listener_prefix) + error.message()));
        const auto port = v4.local_endpoint(error).port();
        if (error)
            return std::unexpected(ApiError(std::string(listener_prefix) + error.message()));

        std::error_code v6_error;
        tcp::acceptor v6(executor);
        platform::open_closed_on_exec(v6, tcp::v6(), v6_error);
        if (!v6_error)
            v6.set_option(asio::ip::v6_only(true), v6_error);
        if (!v6_error)
            v6.bind(tcp::endpoint(asio::ip::address_v6::loopback(), port), v6_error);
        if (!v6_error)
            v6.listen(asio::socket_base::max_listen_connections, v6_error);
        // Another socket holds this port on ::1, and a browser trying that address first would
        // reach it instead. Both acceptors are dropped and the next round starts with a new port;
        // other IPv6 errors leave IPv4 alone in service.
        if (v6_error == asio::error::address_in_use)
            continue;
        Listeners listeners{std::move(v4), std::nullopt, port};
        // Without IPv6 on the loopback interface the IPv4 listener serves alone.
        if (!v6_error)
            listeners.v6.emplace(std::move(v6));
        return listeners;
    }
    return std::unexpected(ApiError(std::string(listener_prefix) + "no free port"));
}

// Stands in for the browser in test-only mode: one request to the authorize page, following
// its redirects to loopback addresses, which brings the answer to the listener.
asio::awaitable<void> open_sign_in_page_in_test_mode(platform::Runtime& runtime,
                                                     std::string address, core::AddressGuard guard,
                                                     platform::HttpResolver resolver)
{
    auto client = core::sign_in_http_client(guard, std::move(resolver));
    if (!client)
        co_return;
    auto url = core::parse_url(address);
    // For an address that fails these checks no request is made, and the sign-in goes on waiting
    // until its time limit or a cancel.
    if (!url || url->host.empty() ||
        !core::check_test_server_host(guard.test_only, guard.allow_emulator_host, url->host))
        co_return;
    platform::HttpRequest request;
    request.url = std::move(address);
    (void)co_await (*client)->request(runtime, std::move(request));
}

// application/x-www-form-urlencoded as the URL Standard writes it: a space is "+".
void append_form_text(std::string& out, std::string_view text)
{
    constexpr char hex[] = "0123456789ABCDEF";
    // Unsigned, because a byte above 127 read as a negative char would give a negative index into
    // hex. As an example, "a b@c" is written "a+b%40c".
    for (const unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
}

// The first of repeated names wins. The flag tells a missing name from an empty value: "error="
// sets it to true and answers an empty string.
std::string first_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                        std::string_view name, bool& present)
{
    for (const auto& [key, value] : pairs) {
        if (key == name) {
            present = true;
            return value;
        }
    }
    present = false;
    return {};
}

platform::PreciseTime state_now(const AppState& state)
{
    // The copy keeps the clock alive if the state gets another one meanwhile, and lets the time be
    // read without holding the lock.
    std::shared_ptr<const platform::Clock> clock;
    {
        std::lock_guard lock(state.clock_mutex);
        clock = state.clock;
    }
    return platform::PreciseTime(std::chrono::milliseconds(clock->now_ms()));
}

enum class WaitOutcome { query, cancelled, timed_out, accept_failed };

// Stops the listeners and responders of a sign-in however it ends, an abort of its task
// included, and forgets it as the waiting one.
struct StopListening {
    AppState& state;
    std::uint64_t number;
    std::shared_ptr<Responders> responders;
    std::vector<platform::TaskHandle<void>> acceptors;

    ~StopListening()
    {
        // A destructor cannot await, so this asks the tasks to stop without joining them. On the
        // ordinary path run_microsoft_sign_in has already stopped and joined them.
        responders->abort_all();
        for (const auto& acceptor : acceptors)
            acceptor.abort();
        clear_pending_microsoft_sign_in(state, number);
    }
};

} // namespace

// The sign-in that waits for the browser, as the application state keeps it.
class PendingMicrosoftSignIn {
public:
    PendingMicrosoftSignIn(std::uint64_t number, std::shared_ptr<SignInWait> wait)
        : number_(number), wait_(std::move(wait))
    {
    }
    std::uint64_t number() const { return number_; }
    void cancel() const { wait_->cancel(); }

private:
    // Tells this sign-in from a newer one, so that clear_pending_microsoft_sign_in removes just
    // its own entry.
    std::uint64_t number_;
    std::shared_ptr<SignInWait> wait_;
};

// Writes no "=" padding. The byte 0xFF gives "_w": its upper six bits are 63, and the two left
// over, moved up by four, are 48.
std::string base64url(std::string_view bytes)
{
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const unsigned char c : bytes) {
        // At most 5 bits are left from earlier bytes, so 13 are in use at once; the bits shifted
        // out at the top have long been written.
        bits = (bits << 8) | c;
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += alphabet[(bits >> count) & 0x3F];
        }
    }
    // Two or four bits can be left over; they are filled up with zeros on the right to make a last
    // character.
    if (count > 0)
        out += alphabet[(bits << (6 - count)) & 0x3F];
    return out;
}

// n counts random bytes, not characters: 16 bytes are 128 bits and give 22 characters. Zero gives
// an empty string without asking for randomness.
std::expected<std::string, ApiError> random_url_token(std::size_t n)
{
    std::string bytes(n, '\0');
    if (n > 0 &&
        RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1)
        return std::unexpected(ApiError(std::string(no_random_sentence)));
    return base64url(bytes);
}

// The S256 challenge of PKCE: the hash is taken over the verifier's text as it is sent, not over
// the bytes it was made from. The 32 bytes of the digest give 43 characters.
std::string code_challenge(std::string_view verifier)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Without a digest there is no challenge to send, so the program stops here rather than go on
    // with an unfilled buffer.
    if (EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        std::abort();
    return base64url(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Reads the claims from the second of the token's parts, which are separated by dots. A token that
// cannot be split, decoded or parsed as a JSON object answers nothing, as does one without a
// fitting claim.
std::optional<std::string> id_token_address(std::string_view id_token)
{
    const auto first = id_token.find('.');
    if (first == std::string_view::npos)
        return std::nullopt;
    auto middle = id_token.substr(first + 1);
    middle = middle.substr(0, middle.find('.'));
    // Padding is cut off first, so padded and unpadded text are decoded alike.
    while (!middle.empty() && middle.back() == '=')
        middle.remove_suffix(1);
    auto bytes = mime::decode_base64url(middle);
    if (!bytes)
        return std::nullopt;
    auto claims = platform::parse_json(*bytes);
    if (!claims || !claims->is_object())
        return std::nullopt;
    // The user name may be a telephone number or a name of no set form, and an address claim
    // may be empty: only a value with an "@" names the mailbox.
    for (const char* name : {"email", "preferred_username"}) {
        // "email" is tried first; when it is missing, not a string or has no "@", the loop goes on
        // to "preferred_username".
        auto found = claims->find(name);
        if (found != claims->end() && found->is_string() &&
            found->get_ref<const std::string&>().find('@') != std::string::npos)
            return found->get<std::string>();
    }
    return std::nullopt;
}

std::optional<std::string> authorize_address(std::string_view authority, std::string_view client_id,
                                             std::string_view redirect_uri,
                                             std::string_view challenge, std::string_view state,
                                             const std::optional<std::string>& login_hint)
{
    auto url = core::parse_url(std::string(authority) + "/authorize");
    if (!url)
        return std::nullopt;
    // The "query" mode matters because a fragment is not sent to a server, so the loopback
    // responder could not see it. Microsoft returns state unchanged for comparison, and the
    // challenge ties the code to the verifier sent in the exchange.
    std::vector<std::pair<std::string_view, std::string_view>> pairs{
        {"client_id", client_id},          {"response_type", "code"},
        {"redirect_uri", redirect_uri},    {"response_mode", "query"},
        {"scope", microsoft_scope},        {"code_challenge", challenge},
        {"code_challenge_method", "S256"}, {"state", state},
        {"prompt", "select_account"},
    };
    // A hint of nothing but white space counts as none, and the parameter is left out.
    const auto hint = login_hint ? core::trim_white_space(*login_hint) : std::string_view{};
    if (!hint.empty())
        pairs.emplace_back("login_hint", hint);
    url->fragment.reset();
    std::string query = url->query.value_or("");
    for (const auto& [name, value] : pairs) {
        if (!query.empty())
            query += '&';
        append_form_text(query, name);
        query += '=';
        append_form_text(query, value);
    }
    url->query = std::move(query);
    return url->href();
}

ApiError api_error_from_imap_error(const imap::ImapError& error)
{
    using Kind = imap::ImapError::Kind;
    // These kinds pass on their own text and help; the others are formatted into one text without
    // help.
    if (error.kind == Kind::SignInRefused || error.kind == Kind::RetryLater ||
        error.kind == Kind::TestOnlyRefused)
        return ApiError(error.text, error.help);
    return ApiError(imap::fmt_imap_error(error));
}

ApiError test_only_refusal_error(const core::TestOnlyRefusal& refusal)
{
    return ApiError(refusal.message);
}

void clear_pending_microsoft_sign_in(AppState& state, std::uint64_t number)
{
    // Declared before the lock so that it is destroyed after it: the pending sign-in is let go
    // when the mutex is free again.
    std::shared_ptr<PendingMicrosoftSignIn> dropped;
    std::lock_guard lock(state.microsoft_sign_in_mutex);
    // A newer sign-in may have taken the place: when number 4 ends after 5 has registered, 5
    // stays.
    if (state.microsoft_sign_in && state.microsoft_sign_in->number() == number)
        dropped = std::exchange(state.microsoft_sign_in, nullptr);
}

void cancel_microsoft_sign_in(AppState& state)
{
    // Taken out under the state's mutex and cancelled after its release, so that mutex and the one
    // inside SignInWait are not held together.
    std::shared_ptr<PendingMicrosoftSignIn> taken;
    {
        std::lock_guard lock(state.microsoft_sign_in_mutex);
        taken = std::exchange(state.microsoft_sign_in, nullptr);
    }
    if (taken)
        taken->cancel();
}

// A refusal up to and including the building of the address leaves an older waiting sign-in
// undisturbed, because registering comes after those checks.
asio::awaitable<std::expected<SignInResult, ApiError>>
run_microsoft_sign_in(AppState& state, std::optional<std::string> login_hint, SignInTimings timings)
{
    const auto client = new_microsoft_client(state);
    if (!client.config.client_id)
        co_return std::unexpected(ApiError(std::string(not_set_up_sentence)));
    if (auto allowed = check_authority_host(client); !allowed)
        co_return std::unexpected(test_only_refusal_error(allowed.error()));
    auto ready = ready_mail_services(state);
    if (!ready)
        co_return std::unexpected(std::move(ready.error()));
    if (!(*ready)->engine)
        co_return std::unexpected(ApiError(std::string(not_ready_sentence)));
    auto& runtime = (*ready)->engine->runtime();

    // The ports listen from here on, so a browser that answers before the accept loops start waits
    // in the listener's queue.
    auto listeners = open_listeners(runtime.executor());
    if (!listeners)
        co_return std::unexpected(std::move(listeners.error()));
    // The same text goes into the authorize address and the token request, where OAuth requires
    // the two to agree.
    const auto redirect_uri = "http://localhost:" + std::to_string(listeners->port);

    // 48 bytes give 64 characters, within the 43 to 128 that PKCE allows for a verifier.
    auto verifier = random_url_token(48);
    if (!verifier)
        co_return std::unexpected(std::move(verifier.error()));
    auto expected_state = random_url_token(16);
    if (!expected_state)
        co_return std::unexpected(std::move(expected_state.error()));
    auto address =
        authorize_address(client.config.authority, *client.config.client_id, redirect_uri,
                          code_challenge(*verifier), *expected_state, login_hint);
    if (!address)
        co_return std::unexpected(ApiError(std::string(bad_address_sentence)));

    // Registering drops an older sign-in that still waits: it ends as cancelled.
    const auto number = state.microsoft_sign_in_counter.fetch_add(1);
    auto wait = std::make_shared<SignInWait>();
    auto pending = std::make_shared<PendingMicrosoftSignIn>(number, wait);
    std::shared_ptr<PendingMicrosoftSignIn> older;
    {
        std::lock_guard lock(state.microsoft_sign_in_mutex);
        // A single exchange registers this sign-in and takes the older one, so of two that start
        // together, the later to get the lock cancels the other.
        older = std::exchange(state.microsoft_sign_in, pending);
    }
    if (older)
        older->cancel();

    if (client.test_only) {
        // Nothing waits for this task: its result reaches the sign-in through the listener, as a
        // browser's would.
        runtime.detach(
            open_sign_in_page_in_test_mode(runtime, *address, client.guard(), client.resolver));
    } else {
        std::function<void(std::string)> opener;
        {
            std::lock_guard lock(state.link_opener_mutex);
            opener = state.link_opener;
        }
        if (!opener) {
            // StopListening does not exist yet at this point, so the registration has to be undone
            // by hand.
            clear_pending_microsoft_sign_in(state, number);
            co_return std::unexpected(ApiError(std::string(no_browser_sentence)));
        }
        opener(*address);
    }

    auto responders = std::make_shared<Responders>();
    // Created before the first accept loop is spawned, so a later exit, by abort or exception,
    // stops whatever has been added to its list.
    StopListening stop{state, number, responders, {}};
    auto& acceptors = stop.acceptors;
    acceptors.push_back(runtime.spawn(
        accept_loop(runtime, std::move(listeners->v4), wait, *expected_state, responders)));
    if (listeners->v6)
        acceptors.push_back(runtime.spawn(
            accept_loop(runtime, std::move(*listeners->v6), wait, *expected_state, responders)));

    // A fixed end point: wakes that bring no outcome do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + timings.wait;
    WaitOutcome outcome = WaitOutcome::timed_out;
    std::string query;
    std::string accept_failure;
    for (;;) {
        {
            // The fields are read before each wait, so a redirect that came before the first one
            // is seen. A cancel goes before a redirect, and a redirect before an accept failure.
            std::lock_guard lock(wait->mutex);
            if (wait->cancelled) {
                outcome = WaitOutcome::cancelled;
            } else if (wait->query) {
                outcome = WaitOutcome::query;
                query = *wait->query;
            } else if (wait->accept_failure) {
                outcome = WaitOutcome::accept_failed;
                accept_failure = *wait->accept_failure;
            }
            if (wait->cancelled || wait->query || wait->accept_failure) {
                // Set under the same lock that read the outcome, so no later delivery can come
                // between the two.
                wait->closed = true;
                break;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            std::lock_guard lock(wait->mutex);
            wait->closed = true;
            outcome = WaitOutcome::timed_out;
            break;
        }
        (void)co_await wait->wake.wait_for(deadline - now);
    }

    // Stop listening: responders still at work are dropped, and both ports are closed before
    // the sign-in goes on.
    responders->abort_all();
    for (const auto& acceptor : acceptors)
        acceptor.abort();
    // Joining matters because each loop owns its acceptor: once the loops have ended, their ports
    // are closed.
    for (const auto& acceptor : acceptors)
        (void)co_await acceptor.join();
    // From here on a cancel or a newer sign-in finds nothing to stop, and the exchange below runs
    // on regardless.
    clear_pending_microsoft_sign_in(state, number);

    switch (outcome) {
    case WaitOutcome::timed_out:
        co_return std::unexpected(ApiError(std::string(timed_out_sentence)));
    case WaitOutcome::cancelled:
        co_return std::unexpected(ApiError(std::string(cancelled_sentence),
                                           sign_in_help_link(SignInProblem::adminApproval)));
    case WaitOutcome::accept_failed:
        co_return std::unexpected(ApiError(std::string(accept_failed_prefix) + accept_failure));
    case WaitOutcome::query:
        break;
    }

    const auto pairs = form_pairs(query);
    bool has_error = false;
    bool has_description = false;
    const auto error = first_value(pairs, "error", has_error);
    const auto description = first_value(pairs, "error_description", has_description);
    // A description without an error name is a refusal too, as serve_sign_in_redirect lets such a
    // redirect through.
    if (has_error || has_description) {
        const auto codes =
            has_description ? aadsts_codes(description) : std::vector<std::uint64_t>{};
        const auto problem = classify_sign_in_problem(
            codes, has_error ? std::optional<std::string>(error) : std::nullopt, true);
        // A recognised problem has its own error; otherwise the description is shown, or the error
        // name when there is no description.
        if (problem)
            co_return std::unexpected(sign_in_problem_error(*problem));
        // Words from outside, shown as a server's are: on one line, and cut short.
        co_return std::unexpected(ApiError(
            std::string(failed_prefix) +
            imap::shown_server_words(has_description ? description : error)));
    }
    bool has_state = false;
    bool has_code = false;
    const auto returned_state = first_value(pairs, "state", has_state);
    const auto code = first_value(pairs, "code", has_code);
    // The query was parsed anew from its text, so state is compared again on the very values used
    // here, and a missing code ends the sign-in before any token request.
    if (!has_state || !has_code || !same_secret(returned_state, *expected_state))
        co_return std::unexpected(ApiError(std::string(unexpected_redirect_sentence)));

    // The verifier leaves this process for the first time here; the server hashes it and compares
    // the result with the challenge it received earlier.
    std::vector<std::pair<std::string, std::string>> form{
        {"grant_type", "authorization_code"},
        {"code", code},
        {"redirect_uri", redirect_uri},
        {"code_verifier", *verifier},
    };
    auto answer =
        co_await request_tokens(runtime, client, std::move(form), exchange_unreachable_sentence,
                                exchange_unexpected_sentence);
    if (!answer)
        co_return std::unexpected(api_error_from_imap_error(answer.error()));
    auto tokens =
        tokens_from_response(*answer, std::nullopt, exchange_unexpected_sentence, state_now(state));
    if (!tokens)
        co_return std::unexpected(api_error_from_imap_error(tokens.error()));
    // Stays empty when there is no ID token or it names no mailbox; the sign-in succeeds all the
    // same.
    std::optional<std::string> signed_in;
    if (answer->response.id_token)
        signed_in = id_token_address(*answer->response.id_token);
    co_return SignInResult{std::move(*tokens), std::move(signed_in)};
}

} // namespace wh::api
