#pragma once
// The composer's commands: drafts (start, open, save, attach), the checks before sending,
// sending with an undo delay, the Outbox, identities, templates, contact suggestions, the
// compose settings and reply reminders moved to later.

#include "api/commands/args.hpp"
#include "api/commands/table.hpp"
#include "api/views/views.hpp"
#include "core/drafts.hpp"
#include "store/database.hpp"
#include "store/errors.hpp"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace wh::api {

// The composer's own limit for one attached file; larger files are refused with a sentence.
inline constexpr std::uint64_t max_attachment_bytes = 25'000'000;

// The stored draft as the composer edits it.
args::ComposeDraft compose_draft_view(const core::Draft& draft);
// The stored draft (or a new one with the view's id) with the view's editable fields, without
// attachment bytes. With `removed`, stored attachments the view does not list stay unless named
// there; without it the view's list is the whole list.
store::StoreResult<core::Draft>
merge_compose_draft(const store::MailStore& store, const args::ComposeDraft& view,
                    const std::optional<std::vector<std::string>>& removed = std::nullopt);

// The same on a stored draft already read (none: a new one with the view's id).
core::Draft merge_draft_view(std::optional<core::Draft> stored, const args::ComposeDraft& view,
                             const std::optional<std::vector<std::string>>& removed);

// What became of a stored draft changed in place: written, no longer being edited (queued or
// sent), or gone (discarded, perhaps in another window).
enum class DraftEdit { written, not_editing, gone };
inline constexpr std::string_view draft_gone_sentence = "This draft isn't here any more.";
// Reads the draft, lets `change` edit it, and writes it back, in one write transaction: changes
// made at the same moment (another window, several files dropped at once) each see the others.
// A draft in none of `states` is left as it is (not_editing).
store::StoreResult<DraftEdit>
edit_stored_draft(const store::MailStore& store, std::string_view id,
                  const std::function<void(core::Draft&)>& change,
                  std::initializer_list<core::DraftState> states = {core::DraftState::editing});

BodyResult<args::ComposeDraft> compose_start(AppState& state, args::ComposeStartArgs request);
BodyResult<args::ComposeDraft> compose_open(AppState& state, args::IdArgs request);
BodyResult<void> compose_save(AppState& state, args::SaveDraftArgs request);
BodyResult<args::DraftAttachmentView> compose_attach(AppState& state, args::AttachArgs request);

BodyResult<std::vector<args::SendIssueView>> compose_checks(AppState& state,
                                                            args::CheckDraftArgs draft);
BodyResult<void> compose_quiet_checks(AppState& state, args::QuietChecksArgs request);

BodyResult<views::SendResultView> compose_send(AppState& state, args::SendArgs request);
BodyResult<std::optional<args::ComposeDraft>> compose_undo_send(AppState& state,
                                                                args::IdArgs request);
BodyResult<void> compose_discard(AppState& state, args::IdArgs request);
BodyResult<std::vector<views::OutboxItemView>> outbox_list(AppState& state);
BodyResult<void> outbox_retry(AppState& state, args::IdArgs request);

BodyResult<std::vector<args::IdentityView>> identities_list(AppState& state);
BodyResult<void> identities_save(AppState& state, args::IdentityView view);
BodyResult<void> identities_delete(AppState& state, args::IdArgs request);
BodyResult<void> identities_set_relay_password(AppState& state, args::RelayPasswordArgs request);
BodyResult<std::vector<args::TemplateView>> templates_list(AppState& state);
BodyResult<void> templates_save(AppState& state, args::TemplateView view);
BodyResult<void> templates_delete(AppState& state, args::IdArgs request);
BodyResult<std::vector<args::Person>> contacts_search(AppState& state,
                                                      args::ContactSearchArgs request);
BodyResult<args::ComposeSettings> settings_compose(AppState& state);
BodyResult<void> settings_set_compose(AppState& state, args::ComposeSettings settings);
BodyResult<void> reminders_remind_again(AppState& state, args::RemindAgainArgs request);

} // namespace wh::api
