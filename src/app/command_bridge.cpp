#include "app/command_bridge.hpp"

#include "app/framework/internal.hpp"
#include "app/shell_context.hpp"
#include "platform/runtime.hpp"

#include <asio/awaitable.hpp>

namespace wh::app {

namespace {

// The picture fetcher arrives with remote pictures; until then every request is answered as
// not found, with an empty body, as it is before setup.
asio::awaitable<void> fetch_remote_picture(std::string, std::shared_ptr<api::AppState>,
                                           framework::SchemeResponder responder)
{
    framework::SchemeResponse response;
    response.status = 404;
    responder.respond(std::move(response));
    co_return;
}

// The assistants' server arrives with MCP mode; until then there is no socket to close.
void stop_assistants_server(api::AppState&) {}

} // namespace

bool handle_invoke(ShellContext& context, framework::Invoke& invoke)
{
    if (invoke.command != bridge_command)
        return false;
    auto shell = context.shell();
    if (!shell) {
        invoke.reply.reject(framework::detail::json_string(
            "The application's state isn't managed yet: the command can't run."));
        return true;
    }
    auto reply = invoke.reply;
    api::wh_call(context.runtime, std::move(shell), std::move(invoke.message),
                 [reply](api::CallAnswer answer) {
                     if (answer.resolved)
                         reply.resolve(std::move(answer.json));
                     else
                         reply.reject(std::move(answer.json));
                 });
    return true;
}

std::string picture_query(std::string_view uri)
{
    auto mark = uri.find('?');
    return mark == std::string_view::npos ? std::string() : std::string(uri.substr(mark + 1));
}

void handle_image_request(ShellContext& context, framework::SchemeRequest request,
                          framework::SchemeResponder responder)
{
    context.runtime.detach(
        fetch_remote_picture(picture_query(request.uri), context.state(), std::move(responder)));
}

void on_run_event(ShellContext& context, framework::RunEvent event)
{
    if (event != framework::RunEvent::Exit)
        return;
    if (context.window_state) {
        if (auto main = context.app.window("main"))
            context.window_state->capture(*main);
        (void)context.window_state->save();
    }
    if (auto state = context.state())
        stop_assistants_server(*state);
}

} // namespace wh::app
