#pragma once
// A second launch, showing the main window, and quitting.

#include <chrono>
#include <string>
#include <vector>

namespace wh::app {

struct ShellContext;

// How long the interface has to save its drafts before the program ends anyway.
inline constexpr std::chrono::seconds quit_grace{3};

void on_second_instance(ShellContext& context, const std::vector<std::string>& arguments);
void show_main_window(const ShellContext& context);
void request_quit(const ShellContext& context);

} // namespace wh::app
