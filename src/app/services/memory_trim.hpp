#pragma once
// Gives memory that the command layer freed back to the system once the interface is idle.

#include "app/framework/application.hpp"

namespace wh::app::services {

// Called after each command's answer: a second after the last one, the allocator's free
// memory is returned to the system. Until then it stays with the program (the first call sets
// that up), so a burst of commands reuses its pages instead of faulting them in afresh.
void trim_when_idle(const framework::AppHandle& app);

// The allocator settings behind that: freed memory is kept rather than returned at once.
void keep_freed_memory_until_idle();

} // namespace wh::app::services
