#include "api/commands/entry.hpp"

#include "api/commands/table.hpp"
#include "platform/json.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

namespace wh::api {

namespace {

// The largest call the page may send; a message holding a whole attachment in Base64 fits.
constexpr std::size_t max_call_bytes = std::size_t{64} << 20;

// The memory a call may take once read. A value takes some tens of bytes whatever its text, so
// a call of tiny values ("[0,0,...]", "[[],[],...]") just under the size limit took over a
// gigabyte; ordinary arguments, even a long list of ids, stay well within this.
constexpr std::size_t max_call_memory(std::size_t bytes)
{
    return 4 * bytes + (std::size_t{64} << 20);
}

// The code of the \u escape at `at` of `text`, or -1 when there is none.
int escaped_unit(std::string_view text, std::size_t at)
{
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u')
        return -1;
    int code = 0;
    for (char c : text.substr(at + 2, 4)) {
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0)
            return -1;
        code = code * 16 + digit;
    }
    return code;
}

// The page writes half of a UTF-16 pair (a text cut in the middle of an emoji) as a lone \u
// escape, which UTF-8 cannot hold and the JSON reader refuses, and with it the whole call.
// Each one becomes \ufffd, U+FFFD, as the page's own UTF-8 encoder turns such a half: the escape
// keeps its length, so the text is mended in place. Backslashes occur only inside strings.
void replace_lone_surrogates(std::string& message)
{
    auto is_high = [](int code) { return code >= 0xD800 && code <= 0xDBFF; };
    auto is_low = [](int code) { return code >= 0xDC00 && code <= 0xDFFF; };
    for (auto at = message.find('\\'); at != std::string::npos;) {
        const int code = escaped_unit(message, at);
        std::size_t next = at + 2; // any other escape is a backslash and one character
        if (code >= 0) {
            next = at + 6;
            if (is_high(code) && is_low(escaped_unit(message, next)))
                next += 6;
            else if (is_high(code) || is_low(code))
                message.replace(at, 6, "\\ufffd");
        }
        at = message.find('\\', next);
    }
}

// Reads a call. A key repeated in one object keeps its last value, as the argument decoder
// expects; nesting is bounded like every other JSON the program reads.
std::expected<nlohmann::json, ApiError> read_call(std::string& message)
{
    if (message.size() > max_call_bytes)
        return std::unexpected(
            ApiError("The call to wh_call is larger than 64 MiB and was refused."));
    replace_lone_surrogates(message);
    auto call = platform::parse_json(message, platform::RepeatedKeys::keep_last,
                                     max_call_memory(message.size()));
    if (call)
        return std::move(*call);
    if (call.error().too_large)
        return std::unexpected(
            ApiError("The call to wh_call holds too many values for its size and was refused."));
    if (call.error().too_deep)
        return std::unexpected(ApiError("The call to wh_call nests deeper than " +
                                        std::to_string(platform::max_json_depth) +
                                        " levels and was refused."));
    return std::unexpected(ApiError("The call to wh_call couldn't be read as JSON."));
}

// Answers the page exactly once; an answer never given (the task was dropped before it could
// run) is given by the destructor.
class AnswerOnce {
public:
    explicit AnswerOnce(std::function<void(CallAnswer)> done) : done_(std::move(done)) {}
    AnswerOnce(AnswerOnce&& other) noexcept
        : done_(std::move(other.done_)), answered_(other.answered_.exchange(true))
    {
    }
    AnswerOnce(const AnswerOnce&) = delete;
    AnswerOnce& operator=(const AnswerOnce&) = delete;
    AnswerOnce& operator=(AnswerOnce&&) = delete;
    ~AnswerOnce()
    {
        answer(false, api_error_json(ApiError("The command stopped: the task was dropped.")));
    }

    void answer(bool resolved, std::string json)
    {
        if (answered_.exchange(true) || !done_)
            return;
        try {
            done_(CallAnswer{resolved, std::move(json)});
        } catch (...) {
            // The page's side failed; nothing more can reach it.
        }
    }

private:
    std::function<void(CallAnswer)> done_;
    std::atomic<bool> answered_{false};
};

void smoke_check(const Shell& shell)
{
    std::fputs("[dev] smoke: the window reached the engine\n", stderr);
    std::fflush(stderr);
    if (shell.exit_application) {
        shell.exit_application(0);
        return;
    }
    std::quick_exit(0);
}

// Holds its own reference to the application state from spawn to end, so the state outlives
// every call in flight.
asio::awaitable<void> run_dispatch_task(std::shared_ptr<AppState> state,
                                        std::shared_ptr<const Shell> shell, std::string name,
                                        nlohmann::json args, AnswerOnce answer)
{
    CommandOutcome outcome;
    try {
        outcome = co_await dispatch_command(*state, name, std::move(args));
    } catch (const std::exception& e) {
        outcome = std::unexpected(ApiError(std::string("The command stopped: ") + e.what()));
    } catch (...) {
        outcome = std::unexpected(ApiError("The command stopped: an unknown failure."));
    }
    bool resolved = outcome.has_value();
    answer.answer(resolved, resolved ? std::move(*outcome) : api_error_json(outcome.error()));
    if (resolved && shell->smoke && name == "app.info")
        smoke_check(*shell);
}

// Reads the page's call and runs it, on the runtime: the call arrives on the main thread, and
// one holding a file's text in Base64 takes a good while to read.
asio::awaitable<void> run_call(std::shared_ptr<const Shell> shell, std::string message,
                               AnswerOnce answer)
{
    std::string name;
    nlohmann::json args;
    try {
        auto call = read_call(message);
        message = std::string();
        if (!call) {
            answer.answer(false, api_error_json(call.error()));
            co_return;
        }
        if (!call->is_object() || !call->contains("name")) {
            answer.answer(
                false, api_error_json(ApiError("The call to wh_call is missing the key `name`.")));
            co_return;
        }
        if (!(*call)["name"].is_string()) {
            answer.answer(false, api_error_json(ApiError(
                                     "The call to wh_call has a key `name` that isn't text.")));
            co_return;
        }
        if (!call->contains("args")) {
            answer.answer(
                false, api_error_json(ApiError("The call to wh_call is missing the key `args`.")));
            co_return;
        }
        name = (*call)["name"].get<std::string>();
        args = std::move((*call)["args"]);
    } catch (const std::exception& e) {
        answer.answer(false,
                      api_error_json(ApiError(std::string("The command stopped: ") + e.what())));
        co_return;
    }
    auto state = shell->state;
    co_await run_dispatch_task(std::move(state), std::move(shell), std::move(name),
                               std::move(args), std::move(answer));
}

} // namespace

std::string api_error_json(const ApiError& error)
{
    nlohmann::json object = {{"message", error.message}, {"help", nullptr}};
    if (error.help)
        object["help"] = *error.help;
    return platform::write_json_compact(object);
}

asio::awaitable<CommandOutcome> dispatch_command(AppState& state, std::string_view name,
                                                 nlohmann::json args)
{
    const CommandRow* command = find_command(name);
    if (!command)
        co_return std::unexpected(ApiError("No such command: " + std::string(name)));
    try {
        if (!command->run) {
            // The part of the program this command belongs to has not landed yet; its
            // arguments are still checked first, as for every command.
            if (auto error = command->argument_error(args))
                co_return std::unexpected(ApiError(std::string(command->name) + ": " + *error));
            co_return std::unexpected(ApiError(std::string(not_ready_sentence)));
        }
        co_return co_await command->run(state, command->name, args);
    } catch (const std::exception& e) {
        if (platform::is_abort(e))
            throw;
        co_return std::unexpected(ApiError(std::string("The command stopped: ") + e.what()));
    }
}

asio::awaitable<void> run_tray_refresh(std::shared_ptr<AppState> state)
{
    nlohmann::json args = {{"accountId", nullptr}};
    co_await dispatch_command(*state, "sync.refresh", std::move(args));
}

void wh_call(platform::Runtime& runtime, std::shared_ptr<const Shell> shell, std::string message,
             std::function<void(CallAnswer)> done)
{
    AnswerOnce answer(std::move(done));
    try {
        if (!shell || !shell->state) {
            answer.answer(false, api_error_json(ApiError(
                                     "The command wh_call can't run: the state `shell` isn't "
                                     "registered yet.")));
            return;
        }
        runtime.detach(run_call(std::move(shell), std::move(message), std::move(answer)));
    } catch (const std::exception& e) {
        answer.answer(false,
                      api_error_json(ApiError(std::string("The command stopped: ") + e.what())));
    }
}

} // namespace wh::api
