/*
 * Carries the page's requests to the backend and winds up when the event loop ends. A command goes
 * to the command layer on the runtime and its answer comes back through a callback; a picture
 * request becomes a detached coroutine that answers through its responder. Both return before the
 * answer exists, so whatever the later work needs is copied or moved into it.
 */
#include "app/command_bridge.hpp"

#include "api/assistants/assistants.hpp"
#include "api/privacy/remote_pictures.hpp"
#include "app/framework/internal.hpp"
#include "app/services/memory_trim.hpp"
#include "app/shell_context.hpp"
#include "platform/runtime.hpp"

#include <asio/awaitable.hpp>

namespace wh::app {

namespace {

// Fetches on the runtime; the responder hands the answer to the main thread.
asio::awaitable<void> answer_picture(platform::Runtime& runtime, std::string query,
                                     std::shared_ptr<api::AppState> state,
                                     framework::SchemeResponder responder)
{
    // The coroutine owns its query, state and responder by value; the runtime is a plain reference
    // and must outlive the fetch.
    auto reply = co_await api::fetch_remote_picture(runtime, std::move(state), std::move(query));
    framework::SchemeResponse response;
    response.status = reply.status;
    response.content_type = std::move(reply.content_type);
    response.headers = std::move(reply.headers);
    response.body = std::move(reply.body);
    responder.respond(std::move(response));
}

} // namespace

bool handle_invoke(ShellContext& context, framework::Invoke& invoke)
{
    if (invoke.command != bridge_command)
        return false;
    auto shell = context.shell();
    if (!shell) {
        // The text is encoded as JSON because the rejection carries JSON, as the answers below do.
        // The result is still true: false would mean the command is unknown.
        invoke.reply.reject(framework::detail::json_string(
            "The application's state isn't managed yet: the command can't run."));
        return true;
    }
    // The callback keeps its own copy of the reply, since `invoke` belongs to the caller and the
    // answer may come after this function has returned.
    auto reply = invoke.reply;
    api::wh_call(context.runtime, std::move(shell), std::move(invoke.message),
                 [reply, app = context.app](api::CallAnswer answer) {
                     if (answer.resolved)
                         reply.resolve(std::move(answer.json));
                     else
                         reply.reject(std::move(answer.json));
                     services::trim_when_idle(app);
                 });
    return true;
}

std::string picture_query(std::string_view uri)
{
    auto mark = uri.find('?');
    // "a?b?c" gives "b?c"; without a question mark the query is empty.
    return mark == std::string_view::npos ? std::string() : std::string(uri.substr(mark + 1));
}

void handle_image_request(ShellContext& context, framework::SchemeRequest request,
                          framework::SchemeResponder responder)
{
    context.runtime.detach(answer_picture(context.runtime, picture_query(request.uri),
                                          context.state(), std::move(responder)));
}

void keep_window_state(ShellContext& context)
{
    if (!context.window_state)
        return;
    // If the main window is already gone, the state is saved as it was last captured.
    if (auto main = context.app.window("main"))
        context.window_state->capture(*main);
    (void)context.window_state->save();
}

void on_run_event(ShellContext& context, framework::RunEvent event)
{
    if (event != framework::RunEvent::Exit)
        return;
    keep_window_state(context);
    if (auto state = context.state())
        api::stop_assistants_server(*state);
}

} // namespace wh::app
