#include "app/lifecycle.hpp"

#include "app/shell_context.hpp"
#include "app/start_up.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

namespace wh::app {

void broadcast_app_event(const ShellContext& context, std::string event_json)
{
    context.app.emit("wh://event", std::move(event_json));
}

void on_second_instance(ShellContext& context, const std::vector<std::string>& arguments)
{
    auto mailto = find_mailto_argument(arguments);
    // A hidden start (open at sign-in) leaves the running copy alone.
    if (!mailto && has_hidden_switch(arguments))
        return;
    show_main_window(context);
    if (mailto && context.state())
        broadcast_app_event(
            context, nlohmann::ordered_json{{"kind", "composeMailto"}, {"url", *mailto}}.dump(
                         -1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void show_main_window(const ShellContext& context)
{
    auto main = context.app.window("main");
    if (!main)
        return;
    main->show();
    main->unminimize();
    main->focus();
}

void request_quit(const ShellContext& context)
{
    if (!context.state()) {
        context.app.exit(0);
        return;
    }
    broadcast_app_event(context, R"({"kind":"quitRequested"})");
    try {
        std::thread([app = context.app] {
            std::this_thread::sleep_for(quit_grace);
            app.exit(0);
        }).detach();
    } catch (const std::system_error&) {
        std::abort();
    }
}

} // namespace wh::app
