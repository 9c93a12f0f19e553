// Handing a draft to the Outbox with an undo delay or a send time, taking it back, discarding
// it, and the Outbox's list and retry. Sending itself is the outbox loop's.

#include "api/commands/run.hpp"
#include "api/compose/compose.hpp"
#include "api/compose/compose_support.hpp"
#include "api/state/command_helpers.hpp"
#include "api/state/services.hpp"
#include "api/triage/triage.hpp"
#include "core/unicode.hpp"
#include "smtp/message.hpp"
#include "store/drafts.hpp"
#include "sync/jobs.hpp"
#include "sync/outbox.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace wh::api {

namespace {

using platform::Connection;
using store::StoreError;
using store::StoreResult;

constexpr std::string_view already_queued = "This message is already in the Outbox.";
constexpr std::size_t named_wrong_addresses = 5;
constexpr std::size_t named_address_chars = 60;

std::uint32_t undo_delay_seconds(const AppState& state)
{
    return std::clamp<std::uint32_t>(state.compose.snapshot().undoSendSeconds, 5, 30);
}

} // namespace

BodyResult<views::SendResultView> compose_send(AppState& state, args::SendArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    const auto& store = *(*mail)->store;
    auto draft = merge_compose_draft(store, request.draft, request.removedAttachmentIds);
    if (!draft)
        co_return std::unexpected(database_read_error(draft.error()));
    if (draft->to.empty() && draft->cc.empty() && draft->bcc.empty())
        co_return std::unexpected(ApiError("Add at least one recipient."));
    // Named shortened, and only the first few: an address, and the list, can be any length.
    std::string joined;
    std::size_t wrong = 0;
    for (const auto* list : {&draft->to, &draft->cc, &draft->bcc})
        for (const auto& person : *list)
            if (!core::is_plausible_address(person.address) && ++wrong <= named_wrong_addresses)
                joined += (joined.empty() ? "" : ", ") +
                          core::unicode::shortened(person.address, named_address_chars);
    if (wrong > named_wrong_addresses)
        joined += fmt::format(" and {} more", wrong - named_wrong_addresses);
    if (wrong > 0)
        co_return std::unexpected(ApiError("Check these addresses: " + joined));
    // The headers never cut an address, so one too long for a line would only fail in the
    // Outbox; To and Cc are the lists written into the message.
    for (const auto* list : {&draft->to, &draft->cc})
        for (const auto& person : *list)
            if (!smtp::address_fits_a_line(person.address))
                co_return std::unexpected(
                    ApiError(smtp::address_too_long_sentence(person.address)));

    const std::int64_t now = current_clock(state)->now_ms();
    std::int64_t send_at = now + std::int64_t{undo_delay_seconds(state)} * 1000;
    if (request.sendAtMs && representable_ms(request.sendAtMs) && *request.sendAtMs > now)
        send_at = *request.sendAtMs;

    if (draft->state != core::DraftState::editing)
        co_return std::unexpected(ApiError(std::string(already_queued)));
    const auto queue = [&](core::Draft& queued) {
        queued.state = core::DraftState::queued;
        queued.sendAt = sync::timestamp_from_ms(send_at);
        // The reminder was chosen as a time from now; the gap is what the user meant, and it is
        // counted again from the moment the message really goes out.
        queued.remindAfterMs.reset();
        if (queued.remindIfNoReplyBy)
            queued.remindAfterMs =
                std::max<std::int64_t>(0, sync::timestamp_ms(*queued.remindIfNoReplyBy) - now);
        queued.lastError.reset();
        queued.sendAttempts = 0;
    };
    // Merged and queued as a save is: a file another window added meanwhile goes out with the
    // message instead of being dropped with it. A draft discarded meanwhile (in another window)
    // is said to be gone, not to be on its way.
    auto saved = edit_stored_draft(store, draft->id, [&](core::Draft& stored) {
        stored = merge_draft_view(std::move(stored), request.draft, request.removedAttachmentIds);
        queue(stored);
        *draft = stored;
    });
    if (!saved)
        co_return std::unexpected(database_read_error(saved.error()));
    if (*saved == DraftEdit::gone)
        co_return std::unexpected(ApiError(std::string(draft_gone_sentence)));
    if (*saved == DraftEdit::not_editing)
        co_return std::unexpected(ApiError(std::string(already_queued)));

    std::optional<args::UndoToken> archive;
    if (request.archiveThread && draft->replyThreadId) {
        args::MoveArgs move;
        move.threadIds = {*draft->replyThreadId};
        move.to = args::destination::Archive{};
        auto moved = co_await triage_move(state, std::move(move));
        if (moved)
            archive = std::move(*moved);
    }

    outbox_changed(state, **mail, true);
    co_return views::SendResultView{draft->id, send_at, request.sendAtMs.has_value(),
                                    std::move(archive)};
}

BodyResult<std::optional<args::ComposeDraft>> compose_undo_send(AppState& state,
                                                                args::IdArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    const auto& store = *(*mail)->store;
    auto taken = store.write_transaction([&](Connection& c) -> StoreResult<bool> {
        // A record that can't be read is no draft to give back: taking it out of the Outbox
        // anyway would leave it where no window can open it.
        auto draft = store::select_draft(c, request.id);
        if (!draft)
            return std::unexpected(std::move(draft.error()));
        if (!*draft)
            return false;
        auto changed = c.execute("UPDATE draft SET state = 'editing', sendAt = NULL WHERE id = ? "
                                 "AND state IN ('queued', 'failed')",
                                 request.id);
        if (!changed)
            return std::unexpected(StoreError(std::move(changed.error())));
        if (*changed != 1)
            return false;
        (*draft)->state = core::DraftState::editing;
        (*draft)->sendAt.reset();
        if (auto r = c.execute("UPDATE draft SET payload = ? WHERE id = ?",
                               core::write_json(**draft), request.id);
            !r)
            return std::unexpected(StoreError(std::move(r.error())));
        return true;
    });
    if (!taken)
        co_return std::unexpected(database_read_error(taken.error()));
    if (!*taken)
        co_return std::optional<args::ComposeDraft>{};
    outbox_changed(state, **mail, true);
    auto draft = store::load_draft_without_bytes(store, request.id);
    if (!draft)
        co_return std::unexpected(database_read_error(draft.error()));
    if (!*draft)
        co_return std::optional<args::ComposeDraft>{};
    co_return compose_draft_view(**draft);
}

BodyResult<void> compose_discard(AppState& state, args::IdArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    const auto& engine = (*mail)->engine;
    std::shared_ptr<sync::OutboxStore> outbox = engine ? engine->outbox_store() : nullptr;
    if (outbox) {
        auto deleted = outbox->delete_draft_unless_sending(request.id);
        if (!deleted)
            co_return std::unexpected(
                ApiError(std::string(database_read_prefix) + deleted.error()));
        if (deleted->deleted) {
            std::vector<sync::ServerCopy> copies;
            if (deleted->location)
                copies.push_back(*deleted->location);
            if (auto found = outbox->server_copies_of_draft(request.id))
                for (const auto& copy : *found)
                    copies.push_back(copy);
            if (!copies.empty()) {
                auto left =
                    co_await sync::delete_server_draft(*engine, request.id, std::move(copies));
                // A copy never downloaded that could not go now was known only to the row just
                // deleted: a row of a finished draft keeps it until the Outbox removes it.
                if (!left.empty()) {
                    core::Draft finished;
                    finished.id = request.id;
                    finished.accountId = left.front().account_id;
                    finished.state = core::DraftState::sent;
                    finished.serverDraftUid = left.front().uid;
                    finished.serverDraftAccountId = left.front().account_id;
                    (void)outbox->upsert_draft(finished);
                }
            }
            outbox_changed(state, **mail, false);
            co_return std::expected<void, ApiError>{};
        }
    }
    auto draft = store::load_draft_without_bytes(*(*mail)->store, request.id);
    if (!draft)
        co_return std::unexpected(database_read_error(draft.error()));
    if (*draft)
        co_return std::unexpected(
            ApiError("This message is being sent. If it doesn't go, you can delete it then."));
    outbox_changed(state, **mail, false);
    co_return std::expected<void, ApiError>{};
}

BodyResult<std::vector<views::OutboxItemView>> outbox_list(AppState& state)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    auto drafts = store::outbox_drafts(*(*mail)->store);
    if (!drafts)
        co_return std::unexpected(database_read_error(drafts.error()));
    std::vector<views::OutboxItemView> items;
    for (auto& draft : *drafts) {
        views::OutboxItemView item;
        item.draftId = draft.id;
        item.accountId = draft.accountId;
        item.subject = draft.subject;
        for (const auto* list : {&draft.to, &draft.cc, &draft.bcc})
            item.to.insert(item.to.end(), list->begin(), list->end());
        item.state = draft.state;
        if (draft.sendAt)
            item.sendAtMs = sync::timestamp_ms(*draft.sendAt);
        item.lastError = draft.lastError;
        item.sendAttempts = draft.sendAttempts;
        items.push_back(std::move(item));
    }
    co_return items;
}

BodyResult<void> outbox_retry(AppState& state, args::IdArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    const std::int64_t now = current_clock(state)->now_ms();
    // Read and written in one transaction: another window that took the message back, changed
    // it and sent it again meanwhile must not get the older words written over its own.
    auto retried = edit_stored_draft(
        *(*mail)->store, request.id,
        [&](core::Draft& draft) {
            draft.state = core::DraftState::queued;
            draft.sendAt = sync::timestamp_from_ms(now);
            draft.lastError.reset();
        },
        {core::DraftState::queued, core::DraftState::failed});
    if (!retried)
        co_return std::unexpected(database_read_error(retried.error()));
    if (*retried == DraftEdit::gone)
        co_return std::unexpected(ApiError("This message isn't in the Outbox any more."));
    if (*retried == DraftEdit::written)
        outbox_changed(state, **mail, true);
    co_return std::expected<void, ApiError>{};
}

WH_COMMAND_BODY(compose_send);
WH_COMMAND_BODY(compose_undo_send);
WH_COMMAND_BODY(compose_discard);
WH_COMMAND_BODY(outbox_list);
WH_COMMAND_BODY(outbox_retry);

} // namespace wh::api
