#pragma once
// Gives memory that the command layer freed back to the system once the interface is idle.

#include "app/framework/application.hpp"

namespace wh::app::services {

// Called after each command's answer: a second after the last one, the allocator's free
// memory is returned to the system.
void trim_when_idle(const framework::AppHandle& app);

} // namespace wh::app::services
