#include "sync/outbox_loop.hpp"

#include "core/text.hpp"
#include "smtp/message.hpp"
#include "sync/jobs.hpp"
#include "sync/worker.hpp"
#include "sync/worker_state.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <functional>
#include <limits>
#include <random>
#include <unistd.h>
#include <variant>
#include <vector>

namespace wh::sync {
namespace {

// The longest undo delay a send can be given: a draft stored to go no later than this after
// it was queued was never scheduled by the user for a time of day.
constexpr std::chrono::milliseconds longest_short_wait{30'000};

struct SentNotice {
    sync_event::Sent sent;
    std::string account_id;
};
using Outcome = std::variant<SentNotice, sync_event::SendWaiting, sync_event::SendFailed>;

void announce(const SyncEngine& engine, SyncEvent event)
{
    const auto& callback = engine.shared()->on_event;
    if (callback)
        callback(std::move(event));
}

// When the reply reminder of a message sent at sent_at falls due: the gap chosen when it was
// queued, counted from the real sending time; a draft queued without a gap keeps its time.
core::Timestamp reminder_due(const core::Draft& draft, core::Timestamp sent_at)
{
    if (!draft.remindAfterMs)
        return *draft.remindIfNoReplyBy;
    constexpr std::int64_t longest = std::int64_t{3650} * 86'400'000; // ten years
    const std::int64_t gap = std::clamp<std::int64_t>(*draft.remindAfterMs, 0, longest);
    return sent_at + std::chrono::milliseconds(gap);
}

// Providers that file what their outgoing server sends in Sent themselves.
bool files_sent_mail_itself(store::MailProvider provider)
{
    using enum store::MailProvider;
    switch (provider) {
    case gmail:
    case yahoo:
    case outlook:
    case fastmail:
    case aol:
    case proton:
        return true;
    default:
        return false;
    }
}

mime::MessageSummary sent_summary(const core::Draft& draft, const core::Identity& identity,
                                  const smtp::OutgoingMessage& message, core::Timestamp sent_at)
{
    mime::MessageSummary summary;
    summary.messageID = message.message_id;
    summary.from = core::new_contact(identity.name, identity.address);
    summary.to = draft.to;
    summary.cc = draft.cc;
    summary.subject = draft.subject;
    summary.date = sent_at;
    summary.inReplyTo = draft.inReplyTo;
    summary.references = draft.references;
    if (message.text.size() <= std::numeric_limits<std::uint32_t>::max())
        summary.size = static_cast<std::uint32_t>(message.text.size());
    summary.isSeen = true;
    for (const auto& attachment : draft.attachments)
        if (!attachment.contentId)
            summary.attachmentNames.push_back(attachment.filename);
    summary.hasAttachments = !summary.attachmentNames.empty();
    return summary;
}

// Whether the account's Sent folder on the server holds a message with this Message-ID; none
// when the server could not be asked.
asio::awaitable<std::optional<bool>> in_server_sent(const AccountHandlePtr& handle,
                                                    std::string message_id)
{
    auto& shared = *handle->shared;
    auto slot = co_await shared.worker_session.lock();
    auto rows = shared.store->list_folders(shared.account.id);
    if (!rows)
        co_return std::nullopt;
    // No Sent folder known yet: the append finds or makes one, and nothing was filed there.
    const StoredFolder* sent = first_folder_with_role(*rows, FolderRole::sent);
    if (!sent)
        co_return false;
    auto session = co_await connected_session(shared, *slot);
    if (!session)
        co_return std::nullopt;
    std::vector<std::string> wanted(1, std::move(message_id));
    auto found = co_await (*session)->find_uids_by_message_id(std::move(wanted), sent->name);
    if (!found) {
        co_await drop_session(*slot);
        co_return std::nullopt;
    }
    co_return !found->empty();
}

class OutboxPass {
public:
    explicit OutboxPass(const Outbox& outbox)
        : outbox_(outbox), engine_(*outbox.engine), store_(*engine_.outbox_store())
    {
    }

    asio::awaitable<void> run()
    {
        const core::Timestamp now = timestamp_from_ms(outbox_.clock->now_ms());
        const auto pass_started = outbox_.clock->steady_now();
        std::set<std::string> ready;
        {
            std::lock_guard lock(outbox_.ready_accounts->mutex);
            ready.swap(outbox_.ready_accounts->ids);
        }
        // What an earlier run owed: a draft closed while its account was away is in no drafts
        // folder until its copy is stored.
        if (!outbox_.owed_copies_found->exchange(true))
            if (auto owed = store_.drafts_without_server_copy())
                for (auto& [draft_id, account_id] : *owed)
                    engine_.owe_draft_copy(draft_id, std::move(account_id));
        for (const auto& account_id : ready) {
            (void)store_.reschedule_queued_drafts(now, account_id);
            for (auto& draft_id : engine_.take_owed_draft_copies(account_id))
                start_saving_draft_on_server(outbox_.engine, std::move(draft_id));
        }
        // No retry is ever timed further ahead than the longest delay: one that is was timed
        // by a clock since set back, and would wait until the clock caught up again.
        (void)store_.reschedule_queued_drafts(
            now + std::chrono::seconds(send_retry_delays.back()), std::nullopt);
        // Nor does the undo delay outlast itself when the clock is set back.
        (void)store_.reschedule_short_waits(now, longest_short_wait);
        const bool recorded_late = record_earlier_outcomes();
        co_await finish_sends_left_sent(ready);
        std::vector<Outcome> notices;
        if (auto failed = store_.fail_interrupted_sends(now, outbox_.claim_token,
                                                        interrupted_send_sentence)) {
            for (const auto& draft : *failed)
                notices.emplace_back(
                    sync_event::SendFailed{draft.id, std::string(interrupted_send_sentence)});
        }
        auto claimed = store_.claim_due_drafts(now, outbox_.claim_token);
        if (claimed && !claimed->empty())
            announce(engine_, sync_event::OutboxChanged{});
        if (claimed) {
            for (auto& draft : *claimed)
                notices.push_back(co_await send_guarded(std::move(draft), now, pass_started));
        }
        for (auto& notice : notices) {
            if (auto* sent = std::get_if<SentNotice>(&notice)) {
                announce(engine_, sent->sent);
                announce(engine_, sync_event::MailboxChanged{sent->account_id});
            } else if (auto* waiting = std::get_if<sync_event::SendWaiting>(&notice)) {
                announce(engine_, std::move(*waiting));
            } else {
                announce(engine_, std::get<sync_event::SendFailed>(std::move(notice)));
            }
        }
        if (!notices.empty() || recorded_late)
            announce(engine_, sync_event::OutboxChanged{});
    }

private:
    const Outbox& outbox_;
    SyncEngine& engine_;
    OutboxStore& store_;

    // Stores the outcomes an earlier pass could not: a draft left in sending under this run's
    // claim would be neither retried nor shown as failed until the program restarts. True when
    // at least one was stored now.
    bool record_earlier_outcomes()
    {
        std::vector<core::Draft> waiting;
        {
            std::lock_guard lock(outbox_.unrecorded->mutex);
            waiting.swap(outbox_.unrecorded->drafts);
        }
        bool recorded = false;
        for (auto& draft : waiting)
            recorded = keep_outcome(std::move(draft)) || recorded;
        return recorded;
    }

    // Stores the outcome of a send: a sent draft leaves the outbox, any other is saved if it
    // is still in sending. One the database refuses waits for the next pass. False when
    // nothing was stored.
    bool keep_outcome(core::Draft draft)
    {
        if (draft.state == core::DraftState::sent) {
            if (store_.delete_draft(draft.id))
                return true;
        } else if (auto saved = store_.save_draft_if_state(draft, core::DraftState::sending)) {
            return *saved;
        }
        std::lock_guard lock(outbox_.unrecorded->mutex);
        outbox_.unrecorded->drafts.push_back(std::move(draft));
        return false;
    }

    // The copies of a sent draft in drafts folders, and the message it was opened from. False
    // when a copy could not go now and only the draft's row knows of it (it was never
    // downloaded): the row has to stay for a later pass to remove it.
    asio::awaitable<bool> remove_server_copies(const core::Draft& draft)
    {
        std::vector<ServerCopy> copies;
        if (auto recorded = core::draft_server_copy(draft))
            copies.push_back(ServerCopy{recorded->first, recorded->second});
        if (auto found = store_.server_copies_of_draft(draft.id))
            copies.insert(copies.end(), found->begin(), found->end());
        const auto left = co_await delete_server_draft(engine_, draft.id, std::move(copies));
        if (draft.origin)
            co_await remove_draft_origin(engine_, *draft.origin);
        co_return left.empty();
    }

    // Appends the sent message to the server's Sent folder and notes in its row that it is
    // there, or that this try failed. False when it could not be appended.
    asio::awaitable<bool> file_in_sent(core::Draft& draft, const AccountHandlePtr& handle,
                                       std::string text)
    {
        const bool appended = (co_await append_to_server_folder(handle, FolderRole::sent,
                                                                std::move(text), true, false))
                                  .has_value();
        note_filing(draft, appended);
        co_return appended;
    }

    // Notes in the sent draft's row that its copy is in Sent, or that one more try failed.
    void note_filing(core::Draft& draft, bool filed)
    {
        if (!draft.sentMessage)
            return;
        if (filed) {
            draft.sentMessage->filedInSent = true;
        } else {
            draft.sentMessage->failedFilings += 1;
            draft.sentMessage->lastFailedFiling = now_seconds();
        }
        (void)store_.save_draft_if_state(draft, core::DraftState::sent);
    }

    std::int64_t now_seconds() const
    {
        const std::int64_t ms = outbox_.clock->now_ms();
        return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    }

    // Whether the wait after the last failed try to file the copy is not over. A try dated
    // ahead of the clock (set back since) waits no longer.
    bool filing_waits(const core::SentMessage& sent) const
    {
        if (sent.failedFilings == 0)
            return false;
        const std::int64_t since = now_seconds() - sent.lastFailedFiling;
        return since >= 0 && since < filing_retry_delay(sent.failedFilings).count();
    }

    // The copy in Sent of a message whose program stopped before it was stored, or that Sent
    // did not take, built again with the Message-ID and Date that went out. False while it
    // should wait for a later pass: another run may still store it, the account is not signed
    // in yet, or its last try failed not long ago. A passing failure never loses the copy:
    // it is tried on a growing schedule, and given up, with a notice for the user, only after
    // about a week of failed tries. An account back from a failure (`ready`) is tried at once.
    asio::awaitable<bool> file_left_copy(const core::Draft& left, bool ready)
    {
        if (!left.sentMessage || left.sentMessage->filedInSent)
            co_return true;
        if (!ready && filing_waits(*left.sentMessage))
            co_return false;
        // A run still going may be storing it itself; one that stopped has let go in time.
        if (claimed_by_another_run(left, timestamp_from_ms(outbox_.clock->now_ms()),
                                   outbox_.claim_token))
            co_return false;
        auto handle = engine_.account_handle(left.accountId);
        if (!handle)
            co_return false;
        auto identities = store_.sending_identities(left.accountId);
        if (!identities)
            co_return false;
        auto identity = sending_identity(*identities, left);
        if (!identity)
            co_return true;
        if (!identity->smtpOverride &&
            files_sent_mail_itself(handle->shared->account.configuration.provider))
            co_return true;
        auto stored = store_.load_draft(left.id);
        if (!stored)
            co_return false;
        if (!*stored || (*stored)->state != core::DraftState::sent || !(*stored)->sentMessage)
            co_return true;
        core::Draft draft = std::move(**stored);
        auto message = smtp::build_outgoing_message(draft, *identity, false);
        for (auto& attachment : draft.attachments)
            attachment.data.reset();
        // A run that stopped between the append and the write noting it left the copy there
        // already; appended again, Sent would show the message twice. A server that cannot be
        // asked now is asked at a later pass.
        const auto already = co_await in_server_sent(handle, draft.sentMessage->messageId);
        if (already && *already) {
            note_filing(draft, true);
            co_return true;
        }
        if (!already)
            note_filing(draft, false);
        else if (co_await file_in_sent(draft, handle, std::move(message.text)))
            co_return true;
        if (draft.sentMessage->failedFilings < most_failed_filings)
            co_return false;
        auto& shared = *handle->shared;
        std::string sent_folder = "Sent";
        if (auto folders = shared.store->list_folders(left.accountId); folders)
            if (const auto* sent = first_folder_with_role(*folders, FolderRole::sent))
                sent_folder = sent->name;
        shared.control.lock()->notices.push_back(
            sent_copy_given_up_text(draft.subject, sent_folder));
        wake_worker(shared, false, false, false);
        co_return true;
    }

    // A sent message is recorded as sent before anything else. When the program stopped
    // before the rest, its copy in the drafts folder would stay there looking unsent, to be
    // sent again from there, and its row would stay for ever: both go now. So does the row a
    // discarded draft leaves for a copy that could not be removed then.
    asio::awaitable<void> finish_sends_left_sent(const std::set<std::string>& ready)
    {
        auto left = store_.drafts_left_sent();
        if (!left)
            co_return;
        for (const auto& draft : *left) {
            try {
                if (!co_await file_left_copy(draft, ready.contains(draft.accountId)))
                    continue;
                if (!co_await remove_server_copies(draft))
                    continue;
            } catch (const std::exception& error) {
                if (platform::is_abort(error))
                    throw;
            }
            (void)store_.delete_draft(draft.id);
        }
    }

    // A draft whose send throws is failed for the user to decide on, since it may have gone:
    // left in sending with this run's claim, it could be neither sent, retried nor deleted
    // until the program restarts, and the drafts after it would not be tried at all.
    asio::awaitable<Outcome> send_guarded(core::Draft draft, core::Timestamp pass_time,
                                          std::chrono::steady_clock::time_point pass_started)
    {
        const std::string id = draft.id;
        const std::string account_id = draft.accountId;
        try {
            co_return co_await send_one(std::move(draft), pass_time, pass_started);
        } catch (const std::exception& error) {
            if (platform::is_abort(error))
                throw;
        }
        const core::Timestamp now =
            pass_time + std::chrono::duration_cast<core::Timestamp::duration>(
                            outbox_.clock->steady_now() - pass_started);
        auto stored = store_.load_draft(id);
        if (stored && *stored && (*stored)->state == core::DraftState::sending) {
            auto kept = std::move(**stored);
            for (auto& attachment : kept.attachments)
                attachment.data.reset();
            co_return record_failure(std::move(kept),
                                     core::new_mail_failure(send_stopped_sentence,
                                                            core::MailFailureKind::Unconfirmed),
                                     now);
        }
        // Marked sent: only the steps after the send were cut short. The row stays as it is,
        // so that the next pass removes its copies from drafts folders before it goes, as
        // after a quit: gone now, those copies would stay there looking unsent.
        if (stored && *stored && (*stored)->state == core::DraftState::sent)
            co_return SentNotice{sync_event::Sent{id, {}}, account_id};
        co_return sync_event::SendFailed{id, std::string(send_stopped_sentence)};
    }

    asio::awaitable<Outcome> send_one(core::Draft draft, core::Timestamp pass_time,
                                      std::chrono::steady_clock::time_point pass_started)
    {
        // Measured from the start of the pass, whose time `pass_time` is: the drafts before
        // this one may have taken minutes, and a time counted from this draft's own start
        // would date its sent copy too early and put its retry in the past, to be tried again
        // at once instead of after its delay.
        auto current_time = [&] {
            return pass_time + std::chrono::duration_cast<core::Timestamp::duration>(
                                   outbox_.clock->steady_now() - pass_started);
        };
        auto handle = engine_.account_handle(draft.accountId);
        // A removed account takes its drafts with it, so the account is still there and only
        // not signed in: no saved password, a keyring still locked at start-up, or a sign-in
        // being redone. The message waits for it instead of failing for good.
        if (!handle)
            co_return record_failure(std::move(draft),
                                     core::new_mail_failure(account_not_signed_in_sentence,
                                                            core::MailFailureKind::RetryLater),
                                     current_time());
        const store::StoredAccount& account = handle->shared->account;
        auto identities = store_.sending_identities(account.id);
        if (!identities)
            co_return record_failure(
                std::move(draft),
                core::new_mail_failure("The mail database couldn't be updated: " +
                                           identities.error(),
                                       core::MailFailureKind::Refused),
                current_time());
        auto identity = sending_identity(*identities, draft);
        if (!identity)
            co_return record_failure(
                std::move(draft),
                core::new_mail_failure("No sending address is set up for " + account.address,
                                       core::MailFailureKind::Refused),
                current_time());
        // The bytes of one message's attachments at a time: a pass may claim many drafts.
        auto stored = store_.load_draft(draft.id);
        if (!stored)
            co_return record_failure(
                std::move(draft),
                core::new_mail_failure("The mail database couldn't be read: " + stored.error(),
                                       core::MailFailureKind::RetryLater),
                current_time());
        // Only the removal of its account takes a draft away while it is being sent.
        if (!*stored)
            co_return record_failure(
                std::move(draft),
                core::new_mail_failure(account_removed_sentence, core::MailFailureKind::Refused),
                current_time());
        draft.attachments = std::move((*stored)->attachments);
        auto message = smtp::build_outgoing_message(draft, *identity, false);
        // The message holds the attachments now, encoded; their bytes stay stored with the
        // draft and need not be held a second time through the send.
        for (auto& attachment : draft.attachments)
            attachment.data.reset();
        if (message.refusal)
            co_return record_failure(
                std::move(draft),
                core::new_mail_failure(*message.refusal, core::MailFailureKind::Refused),
                current_time());
        auto transport =
            outbox_.sender->smtp_client_for_account(account, handle->shared->credential, *identity);
        auto sent =
            co_await transport->send_message(message.text, identity->address, message.recipients);
        if (!sent)
            co_return record_failure(std::move(draft), std::move(sent.error()), current_time());
        co_return co_await after_sent(std::move(draft), *identity, message, handle, current_time());
    }

    asio::awaitable<Outcome> after_sent(core::Draft draft, const core::Identity& identity,
                                        const smtp::OutgoingMessage& message,
                                        const AccountHandlePtr& handle, core::Timestamp sent_at)
    {
        // Recorded first: whatever happens to the steps below, the message is never sent twice.
        // With what rebuilds its copy in Sent, should the program stop before that is stored.
        draft.state = core::DraftState::sent;
        draft.lastError.reset();
        draft.sentMessage = core::SentMessage{message.message_id, message.date};
        const auto recorded = store_.save_draft_if_state(draft, core::DraftState::sending);

        mime::MessageBody content;
        const std::string html = core::write_draft_html(draft);
        content.plainText = core::html_to_text(html);
        content.htmlText = html;
        (void)store_.add_local_sent_copy(draft.accountId,
                                         sent_summary(draft, identity, message, sent_at), content);
        // Stored before anything is awaited: the program may quit while the server copies
        // wait for the account's session, and these would then never be made.
        if (draft.replyThreadId)
            (void)store_.mark_thread_answered(*draft.replyThreadId);
        // The user counts on the reminder: one that wasn't stored is said, with the sent message.
        std::string reminder_failure;
        // A draft whose row is gone went with its account, removed while the message was on
        // its way: there is no account left to remind, and nothing failed.
        bool account_removed = false;
        if (recorded && !*recorded) {
            const auto left = store_.load_draft(draft.id);
            account_removed = left && !*left;
        }
        if (draft.remindIfNoReplyBy && !account_removed) {
            if (auto added = store_.add_reply_reminder(message.message_id, draft.accountId,
                                                       draft.subject, sent_at,
                                                       reminder_due(draft, sent_at));
                !added)
                reminder_failure = "Sent, but the reminder if nobody replies couldn't be set: " +
                                   added.error();
        }

        const auto& account = handle->shared->account;
        bool filed = true;
        if (identity.smtpOverride || !files_sent_mail_itself(account.configuration.provider))
            filed = co_await file_in_sent(draft, handle, message.text);

        const bool copies_gone = co_await remove_server_copies(draft);

        const std::string id = draft.id;
        const std::string account_id = draft.accountId;
        // A copy the server's Sent folder did not take is tried again at the next passes, as
        // one left by a quit, while the row recorded as sent stays; gone now, it would be lost.
        // So is a copy in the drafts folder that could not be removed and that only the row
        // records.
        if ((filed && copies_gone) || !recorded || !*recorded)
            keep_outcome(std::move(draft));
        wake_worker(*handle->shared, true, false, false);
        co_return SentNotice{sync_event::Sent{id, std::move(reminder_failure)}, account_id};
    }

    Outcome record_failure(core::Draft draft, core::MailFailure failure, core::Timestamp now)
    {
        draft.lastError = failure.message;
        draft.claimedBy.reset();
        draft.claimedAt.reset();
        Outcome outcome;
        if (failure.kind == core::MailFailureKind::RetryLater) {
            draft.sendAttempts += 1;
            draft.state = core::DraftState::queued;
            draft.sendAt = now + send_retry_delay(draft.sendAttempts);
            outcome = sync_event::SendWaiting{draft.id, failure.message, draft.sendAttempts == 2};
        } else {
            // Refused, or handed over without the server's confirmation: sending it again
            // could deliver it twice, so the user decides.
            draft.state = core::DraftState::failed;
            outcome = sync_event::SendFailed{draft.id, failure.message};
        }
        keep_outcome(std::move(draft));
        return outcome;
    }
};

asio::awaitable<void> wait_for_next_pass(const Outbox& outbox)
{
    std::optional<core::Timestamp> next_send;
    if (auto next = outbox.engine->outbox_store()->next_send_time(); next)
        next_send = *next;
    (void)co_await outbox.wake->wait_for(
        outbox_wait(next_send, outbox.clock->now_ms(), outbox.timings));
}

} // namespace

std::chrono::steady_clock::duration outbox_wait(std::optional<core::Timestamp> next_send,
                                                std::int64_t now_ms, const OutboxTimings& timings)
{
    using std::chrono::milliseconds;
    if (!next_send)
        return timings.longest_wait;
    // Compared in milliseconds: a send time centuries ahead, turned into the steady clock's
    // nanoseconds, would overflow and wrap to a short (or negative) wait, and the loop would
    // then run a pass every half second until that day.
    const auto until = milliseconds(timestamp_ms(*next_send) - now_ms);
    if (until >= std::chrono::duration_cast<milliseconds>(timings.longest_wait))
        return timings.longest_wait;
    if (until <= std::chrono::duration_cast<milliseconds>(timings.shortest_wait))
        return timings.shortest_wait;
    return until;
}

std::chrono::seconds filing_retry_delay(std::uint32_t failed_filings)
{
    constexpr std::int64_t longest = 6 * 3600;
    const std::uint32_t doublings = std::min<std::uint32_t>(failed_filings, 16);
    const std::int64_t delay = std::int64_t{60} << (doublings > 0 ? doublings - 1 : 0);
    return std::chrono::seconds(std::min(delay, longest));
}

std::string sent_copy_given_up_text(std::string_view subject, std::string_view sent_folder)
{
    return fmt::format("The message “{}” was sent, but its copy couldn't be saved in {} on the "
                       "server.",
                       subject, sent_folder);
}

std::chrono::seconds send_retry_delay(std::uint32_t failed_attempts)
{
    const std::size_t index = std::min<std::size_t>(std::max<std::uint32_t>(failed_attempts, 1) - 1,
                                                    send_retry_delays.size() - 1);
    return std::chrono::seconds(send_retry_delays[index]);
}

std::uint32_t new_claim_token()
{
    std::random_device random;
    const std::uint64_t key = (std::uint64_t(random()) << 32) | random();
    const auto started = std::chrono::system_clock::now().time_since_epoch().count();
    std::uint64_t hash = key ^ 0x9e3779b97f4a7c15ull;
    for (std::uint64_t part : {std::uint64_t(started), std::uint64_t(::getpid())}) {
        hash ^= part + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2);
        hash *= 0xff51afd7ed558ccdull;
        hash ^= hash >> 33;
    }
    const auto token = static_cast<std::uint32_t>(hash ^ (hash >> 32));
    return token < 2 ? 1 : token;
}

void wake_outbox_when_accounts_ready(const Outbox& outbox)
{
    if (!outbox.engine)
        return;
    auto& shared = *outbox.engine->shared();
    std::lock_guard lock(shared.status_mutex);
    // Only the list and the signal: the engine must not keep alive the outbox that keeps it.
    shared.status_book.on_account_ready = [ready = outbox.ready_accounts,
                                           wake = outbox.wake](const std::string& id) {
        {
            std::lock_guard lock(ready->mutex);
            ready->ids.insert(id);
        }
        wake->wake();
    };
}

asio::awaitable<void> run_outbox_pass(const Outbox& outbox)
{
    co_await OutboxPass(outbox).run();
}

asio::awaitable<void> run_outbox(std::shared_ptr<Outbox> outbox)
{
    if (!outbox || !outbox->engine || !outbox->engine->outbox_store() || !outbox->sender)
        co_return;
    for (;;) {
        // The loop is the only sender: a pass that throws is given up, never the loop.
        try {
            co_await run_outbox_pass(*outbox);
        } catch (const std::exception& error) {
            if (platform::is_abort(error))
                throw;
        }
        bool waited = true;
        try {
            co_await wait_for_next_pass(*outbox);
        } catch (const std::exception& error) {
            if (platform::is_abort(error))
                throw;
            waited = false;
        }
        if (!waited)
            co_await platform::sleep_for(outbox->timings.longest_wait);
    }
}

platform::TaskHandle<void> start_outbox_loop(platform::Runtime& runtime,
                                             std::shared_ptr<Outbox> outbox)
{
    return runtime.spawn(run_outbox(std::move(outbox)));
}

} // namespace wh::sync
