#include "app/lifecycle.hpp"

#include "app/shell_context.hpp"
#include "app/start_up.hpp"

#include <thread>

namespace wh::app {

void broadcast_app_event(const ShellContext& context, sync::AppEvent event)
{
    if (auto state = context.state())
        sync::broadcast_app_event(state->events, std::move(event));
}

void on_second_instance(ShellContext& context, const std::vector<std::string>& arguments)
{
    auto mailto = find_mailto_argument(arguments);
    // A hidden start (open at sign-in) leaves the running copy alone.
    if (!mailto && has_hidden_switch(arguments))
        return;
    show_main_window(context);
    if (mailto)
        broadcast_app_event(context, sync::app_event::ComposeMailto{*mailto});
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
    broadcast_app_event(context, sync::app_event::QuitRequested{});
    try {
        std::thread([app = context.app] {
            std::this_thread::sleep_for(quit_grace);
            app.exit(0);
        }).detach();
    } catch (const std::system_error&) {
        // No thread could be started (the process's limits are reached): the interface, which
        // saves the drafts and then ends the program, is the only way out. Ending the program
        // here would lose the drafts it is saving.
    }
}

} // namespace wh::app
