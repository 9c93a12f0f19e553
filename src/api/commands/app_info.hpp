#pragma once
// "app.info": what the interface learns about this copy of the program once it starts.

#include "api/commands/table.hpp"
#include "api/views/views.hpp"

namespace wh::api {

// The version, the platform, the test-only flag, the launch values and the name of a damaged
// mail database put aside at start. Those last are taken out, so only the first call of a run
// receives them. Never fails.
BodyResult<views::AppInfoView> app_info(AppState& state);

// "app.listening": the page has put its event listener in place, so announcements that must
// not be lost (reply reminders) may go out from now on. Never fails.
BodyResult<void> app_listening(AppState& state);

} // namespace wh::api
