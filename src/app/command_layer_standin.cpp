// Answers "app.info" the way the command layer will, and every other name with an ApiError,
// until the real command layer replaces this file.

#include "app/command_layer_standin.hpp"

#include "platform/runtime.hpp"
#include "wh_build_config.hpp"

#include <nlohmann/json.hpp>

namespace wh::api {

namespace {

using json = nlohmann::ordered_json;

// Gives errors the same two keys each time, with `help` always null here; the ordered JSON type
// keeps them in this order.
std::string api_error(const std::string& message)
{
    return json{{"message", message}, {"help", nullptr}}.dump();
}

// Empties the slot under its lock, so a value is handed out once. The reset is needed because a
// moved-from optional still counts as holding a value.
std::optional<std::string> take(std::mutex& mutex, std::optional<std::string>& slot)
{
    std::lock_guard lock(mutex);
    auto value = std::move(slot);
    slot.reset();
    return value;
}

CallAnswer answer_call(const Shell& shell, const std::string& message)
{
    // With exceptions turned off, broken JSON yields a discarded value, which fails the object
    // test below instead of throwing.
    json call = json::parse(message, nullptr, false);
    if (!call.is_object() || !call.contains("name") || !call["name"].is_string())
        return {false, api_error("The call couldn't be read: it needs a command name.")};
    auto name = call["name"].get<std::string>();
    // Missing arguments and an explicit null are treated alike.
    json args = call.contains("args") ? call["args"] : json(nullptr);
    if (name == "app.info") {
        if (!args.is_null())
            return {false, api_error("The command app.info takes no arguments.")};
        AppState& state = *shell.state;
        auto text = [](const std::optional<std::string>& v) {
            return v ? json(*v) : json(nullptr);
        };
        // Reading app.info uses up the three launch values: a second call gets null for each
        // unless they have been set again.
        json info{{"version", "1.0.0"},
                  {"platform", "linux"},
                  {"testOnly", state.test_mode.test_only},
                  {"launchMailto", text(take(state.launch_mailto_mutex, state.launch_mailto))},
                  {"launchShare", text(take(state.launch_share_mutex, state.launch_share))},
                  {"launchThread", text(take(state.launch_thread_mutex, state.launch_thread))}};
        return {true, info.dump()};
    }
    return {false, api_error("There is no command named " + name + ".")};
}

asio::awaitable<void> run_call(std::shared_ptr<const Shell> shell, std::string message,
                               std::function<void(CallAnswer)> done)
{
    // The parameters are held by value in the coroutine, so the shell and message live until
    // `done` returns. A failed call also reaches `done`, with `resolved` false.
    done(answer_call(*shell, message));
    co_return;
}

} // namespace

void wh_call(platform::Runtime& runtime, std::shared_ptr<const Shell> shell, std::string message,
             std::function<void(CallAnswer)> done)
{
    runtime.detach(run_call(std::move(shell), std::move(message), std::move(done)));
}

} // namespace wh::api
