#pragma once
// The commands through which the interface works with detections: a conversation's detections,
// dismissing and restoring items, marking mail safe after a phishing warning, adding to the
// calendar and answering invitations.

#include "api/commands/args.hpp"
#include "api/commands/table.hpp"
#include "api/views/views.hpp"

namespace wh::api {

BodyResult<void> detected_dismiss(AppState& state, args::IdArgs args);
BodyResult<void> detected_restore(AppState& state, args::IdArgs args);
BodyResult<void> phishing_mark_safe(AppState& state, args::ThreadsArgs args);
BodyResult<views::CalendarFileView> calendar_add(AppState& state, args::CalendarAddArgs args);
BodyResult<views::InviteReplyView> invite_respond(AppState& state, args::RespondArgs args);
BodyResult<views::ThreadDetectionsView> thread_detections(AppState& state, args::IdArgs args);

} // namespace wh::api
