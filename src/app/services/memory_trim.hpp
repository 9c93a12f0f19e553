#pragma once
// Gives memory that the command layer freed back to the system once the interface is idle.

#include "app/framework/application.hpp"

#include <functional>

namespace wh::app::services {

// Called after each command's answer: a second after the last one, the allocator's free
// memory is returned to the system. Until then it stays with the program (the first call sets
// that up), so a burst of commands reuses its pages instead of faulting them in afresh.
void trim_when_idle(const framework::AppHandle& app);

// Hands the allocator's free memory back to the system now; any thread.
void trim_now();

// Runs `fn` once, on the main thread, the first time the interface goes idle after start (a
// second after the last command of its first burst): work that can wait until the window is
// up starts there. Call on the main thread.
void on_first_idle(std::function<void()> fn);

} // namespace wh::app::services
