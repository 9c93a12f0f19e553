#pragma once
// The desktop commands: the settings page's program and system cards, the About dialog, the
// update controls, the tray's texts in the interface's language and quitting.

#include "api/commands/table.hpp"
#include "api/views/views.hpp"

#include <string_view>
#include <vector>

namespace wh::api {

BodyResult<views::DesktopView> desktop_get(AppState& state);
BodyResult<views::DesktopView> desktop_set(AppState& state, args::DesktopSettingsChange change);
BodyResult<void> desktop_set_labels(AppState& state, args::ShellLabels labels);
BodyResult<views::DesktopView> desktop_make_default_mail_app(AppState& state);
BodyResult<void> desktop_quit(AppState& state);
BodyResult<views::UpdateStatus> updates_check(AppState& state);
BodyResult<void> updates_restart(AppState& state);
BodyResult<views::AboutView> app_about(AppState& state);

// The package and licence rows of a notices document's tables.
std::vector<views::NoticeView> read_notices(std::string_view document);
// The notices document built into the program.
std::string_view notices_document();

} // namespace wh::api
