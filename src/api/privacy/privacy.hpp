#pragma once
// Whether remote pictures in mail load (for one message, for a sender, for all mail) and the
// privacy tally of the last seven days.

#include "api/commands/table.hpp"
#include "api/views/views.hpp"

namespace wh::api {

BodyResult<void> images_always_for_sender(AppState& state, args::IdArgs args);
BodyResult<void> images_load_message(AppState& state, args::IdArgs args);
BodyResult<void> settings_set_remote_images(AppState& state, args::RemoteImagesSettings args);
BodyResult<args::RemoteImagesSettings> settings_remote_images(AppState& state);
BodyResult<views::PrivacyWeekView> privacy_week(AppState& state);

// The most message keys whose pictures the user asked for that are remembered.
inline constexpr std::size_t remembered_picture_messages = 2000;

} // namespace wh::api
