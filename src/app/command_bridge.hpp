#pragma once
// The hooks through which the page reaches the backend: its one command, the picture scheme,
// and the end of the event loop.

#include "app/framework/application.hpp"

#include <string>
#include <string_view>

namespace wh::app {

struct ShellContext;

// The one command the page may invoke.
inline constexpr std::string_view bridge_command = "wh_call";

// Takes "wh_call" (compared as bytes) onto the runtime and answers true at once; any other
// name answers false and the layer rejects it.
bool handle_invoke(ShellContext& context, framework::Invoke& invoke);
// The query of a picture address: the text after the first "?", still percent-escaped.
std::string picture_query(std::string_view uri);
// Answers a "wh-img" request later, from the runtime.
void handle_image_request(ShellContext& context, framework::SchemeRequest request,
                          framework::SchemeResponder responder);
// Records the main window's geometry and writes the window-state file (main thread).
void keep_window_state(ShellContext& context);
// At the end of the event loop: the window's geometry is kept and the assistants' socket
// closed.
void on_run_event(ShellContext& context, framework::RunEvent event);

} // namespace wh::app
