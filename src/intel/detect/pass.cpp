/*
 * Turns stored mail into phishing verdicts and detected items, one batch at a time, and keeps that
 * data tidy. The task at the end prunes once and then loops: detection_pass_batch picks
 * candidates, run_detection_pass examines them and writes the results, and the task announces the
 * accounts that changed before it asks for the next batch. When no batch follows, it waits for an
 * event or a timeout, and outbox events update invitation replies on the way. Between rounds the
 * task carries only the skip list; everything else is read from the store again.
 * check_thread_phishing runs the same phishing check on one conversation, without the item
 * detector.
 */
#include "intel/detect/pass.hpp"

#include "core/records.hpp"
#include "core/unicode.hpp"
#include "intel/detect/detector.hpp"
#include "intel/detect/phishing.hpp"
#include "store/accounts.hpp"
#include "store/detections.hpp"
#include "store/screening.hpp"
#include "store/sender_checks.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <limits>
#include <map>
#include <optional>
#include <variant>
#include <vector>

namespace wh::intel {

namespace {

// The SQL below binds times as whole milliseconds since the epoch. Any finer part is cut off.
std::int64_t to_ms(core::Timestamp at)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// Paragraphs of a plain-text body: the runs of lines between blank lines.
std::vector<std::string> body_paragraphs(const std::optional<std::string>& body)
{
    std::vector<std::string> paragraphs;
    if (!body)
        return paragraphs;
    std::string text;
    text.reserve(body->size());
    // Only the "\r" of a "\r\n" pair is dropped, so "a\r\nb" becomes "a\nb" while a "\r" standing
    // alone stays in the text.
    for (std::size_t i = 0; i < body->size(); ++i)
        if (!((*body)[i] == '\r' && i + 1 < body->size() && (*body)[i + 1] == '\n'))
            text += (*body)[i];
    std::string current;
    for (auto line : core::unicode::split_view(text, '\n')) {
        // A line of nothing but white space counts as blank, and several in a row add no empty
        // paragraph: "a\nb\n\n \nc" gives "a\nb" and "c".
        if (core::trim_white_space(line).empty()) {
            if (!current.empty())
                paragraphs.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is emptied before the next
            // paragraph is gathered in it.
            current.clear();
            continue;
        }
        if (!current.empty())
            current += '\n';
        current += line;
    }
    // The last paragraph usually has no blank line after it to close it.
    if (!current.empty())
        paragraphs.push_back(std::move(current));
    return paragraphs;
}

void announce_accounts(const sync::AppEventSender& events, const std::set<std::string>& accounts)
{
    for (const auto& account : accounts)
        sync::broadcast_app_event(events, sync::app_event::MailboxChanged{account});
}

// The sender check each account's mail is usually checked by, read once per account.
class SenderChecks {
public:
    explicit SenderChecks(const store::MailStore& store) : store_(store) {}

    // The message's authentication when it can be trusted.
    store::StoreResult<std::optional<mime::AuthenticationResult>>
    trusted(const store::StoredMessage& m)
    {
        // Messages of one account share a single read. A failed read leaves no entry, so the next
        // message of that account tries again.
        auto checker = usual_.find(m.accountID);
        if (checker == usual_.end()) {
            auto read = store::recent_sender_checks(store_, m.accountID);
            if (!read)
                return std::unexpected(read.error());
            checker = usual_.emplace(m.accountID, *read).first;
        }
        return store::match_sender_check(m.authentication, m.checkedBy, checker->second);
    }

private:
    // Held by reference, so the store must outlive this object. Each pass makes its own instance,
    // which is why the remembered checks never need refreshing.
    const store::MailStore& store_;
    std::map<std::string, std::optional<std::string>> usual_;
};

} // namespace

DetectionMessage detection_input(const store::DetectionCandidate& candidate,
                                 const std::optional<mime::AuthenticationResult>& authentication,
                                 bool is_phishing, const std::string& own_address)
{
    const auto& m = candidate.message;
    DetectionMessage input;
    input.accountId = m.accountID;
    // The key is the message's own ID where it has one, otherwise the row id. The skip list always
    // uses the row id, so the two must not be mixed up.
    input.messageKey = m.messageID.value_or(m.id);
    input.threadId = m.threadID;
    input.subject = m.subject;
    input.fromName = m.fromName;
    input.fromAddress = m.fromAddress;
    input.paragraphs = body_paragraphs(m.bodyText);
    input.bodyHTML = m.bodyHTML;
    input.calendarText = m.calendarICS;
    DetectionClassification classification;
    classification.categoryId = m.categoryID;
    classification.isMeeting = m.isMeeting;
    // Taken from the caller and not from the stored row: the verdict has just been worked out and
    // is not written until the whole batch is done.
    classification.isPhishing = is_phishing;
    classification.isSpam = m.isSpam;
    classification.isColdOutreach = m.isColdOutreach;
    classification.hasDeadline = m.hasDeadline;
    input.classification = std::move(classification);
    input.authentication = authentication;
    input.date = m.date;
    // Upper and lower case are ignored for ASCII letters only.
    input.fromOwnAddress = core::unicode::iequals_ascii(m.fromAddress, own_address);
    input.isBulk = m.isBulk;
    input.folderRole = candidate.folderRole;
    return input;
}

store::StoreResult<std::set<std::string>>
run_detection_pass(const store::MailStore& store,
                   std::span<const store::DetectionCandidate> messages, core::Timestamp now,
                   const platform::TimeZone& zone)
{
    // Recipients and account addresses are read once for the whole batch, so every message in it
    // is judged against the same lists.
    auto known = store::known_recipients_for_checks(store);
    if (!known)
        return std::unexpected(known.error());
    auto accounts = store::all_accounts(store);
    if (!accounts)
        return std::unexpected(accounts.error());
    std::map<std::string, std::string> own_address;
    for (const auto& account : *accounts)
        own_address[account.id] = account.address;

    SenderChecks checks(store);
    std::set<std::string> changed;
    // Results are gathered here and written only after the loop. An error or exception while
    // examining any message therefore leaves nothing of the batch in the store.
    std::vector<store::PhishingVerdict> verdicts;
    std::vector<store::MessageDetections> detections;
    for (const auto& candidate : messages) {
        const auto& m = candidate.message;
        auto checked = checks.trusted(m);
        if (!checked)
            return std::unexpected(checked.error());
        const auto& trusted = *checked;

        // The stored flag stands when the check gives no verdict, as it does for a corrected
        // message that already has reasons. Nothing is then written for that message, and the
        // detector sees the flag as stored.
        bool is_phishing = m.isPhishing;
        if (auto verdict = phishing_reasons_for_message(m, trusted, *known)) {
            // Only a flag that flips marks the account as changed; new reasons under the same flag
            // do not.
            if (verdict->isPhishing != m.isPhishing)
                changed.insert(m.accountID);
            is_phishing = verdict->isPhishing;
            verdicts.push_back(std::move(*verdict));
        }

        // An account missing from the list gives an empty own address.
        auto own = own_address.find(m.accountID);
        auto input = detection_input(candidate, trusted, is_phishing,
                                     own == own_address.end() ? std::string() : own->second);
        auto result = detect_items_in_message(input, zone);
        // Has to be tested before the items are moved out below. Any item found marks the account,
        // without comparing it with what is already stored.
        if (!result.items.empty())
            changed.insert(m.accountID);
        // Added for a message without items too, because this entry is what takes it out of the
        // queue.
        detections.push_back(
            {m.accountID, input.messageKey, std::move(result.items), result.needsModel,
             result.senderUnauthenticated});
    }

    // The two writes are separate. If this one fails no detections are saved; if the second fails
    // the verdicts stay, but the batch still counts as failed and its messages go on the skip
    // list.
    if (auto written = store::set_phishing_verdict(store, verdicts); !written)
        return std::unexpected(written.error());
    if (auto saved = store::save_detections(store, detections, now); !saved)
        return std::unexpected(saved.error());
    return changed;
}

bool check_thread_phishing(const store::MailStore& store, const sync::AppEventSender& events,
                           const std::string& thread_id)
{
    auto messages = store.read_transaction([&](platform::Connection& db) {
        return store::thread_messages_with_bodies(db, thread_id);
    });
    // A failed read gives false as well, just like a conversation with nothing to check.
    if (!messages || messages->empty())
        return false;
    auto known = store::known_recipients_for_checks(store);
    if (!known)
        return true;
    SenderChecks checks(store);
    std::set<std::string> changed;
    std::vector<store::PhishingVerdict> verdicts;
    for (const auto& m : *messages) {
        auto trusted = checks.trusted(m);
        // Returning here drops the verdicts gathered so far, as nothing is written before the loop
        // ends.
        if (!trusted)
            return true;
        if (auto verdict = phishing_reasons_for_message(m, *trusted, *known)) {
            if (verdict->isPhishing != m.isPhishing)
                changed.insert(m.accountID);
            verdicts.push_back(std::move(*verdict));
        }
    }
    // Stored before anything is announced, so that whoever reads the mailbox on hearing the event
    // finds the new flags.
    if (!store::set_phishing_verdict(store, verdicts))
        return true;
    announce_accounts(events, changed);
    return true;
}

std::pair<DetectionSkipList, store::StoreResult<DetectionBatch>>
detection_pass_batch(const store::MailStore& store, DetectionSkipList skip, core::Timestamp now,
                     const platform::TimeZone& zone)
{
    // The window is 34,560,000 seconds, which is 400 days.
    const auto since = now - detection_candidate_window;
    const auto skipped = static_cast<std::int64_t>(skip.size());
    // The limit grows with the skip list so that skipped messages at the front cannot crowd out
    // the rest: with 120 skipped ids it is 170, which leaves room for a full 50. The comparison
    // subtracts from the maximum because adding first could overflow a signed integer, which is
    // undefined.
    const std::int64_t limit =
        skipped > std::numeric_limits<std::int64_t>::max() - std::int64_t(detection_batch_size)
            ? std::numeric_limits<std::int64_t>::max()
            : std::int64_t(detection_batch_size) + skipped;
    auto candidates = store.read_transaction([&](platform::Connection& db) {
        return store::messages_needing_detection(db, since, store::detection_version, limit, skip,
                                                 detection_batch_size);
    });
    // The skip list goes back unchanged. Its unchanged size is how the task tells a failed query
    // from a failed batch.
    if (!candidates)
        return {std::move(skip), std::unexpected(candidates.error())};
    DetectionBatch batch;
    // An examined count of zero tells the task that nothing is waiting.
    if (candidates->empty())
        return {std::move(skip), batch};
    // A message the detectors cannot get through must not hold up every message after it: an
    // exception skips its batch as a failed save does, instead of ending the pass with the
    // same batch first in line for the next one.
    store::StoreResult<std::set<std::string>> changed;
    try {
        changed = run_detection_pass(store, *candidates, now, zone);
    } catch (const std::exception& error) {
        changed = std::unexpected(store::StoreError::invalid(error.what()));
    } catch (...) {
        changed = std::unexpected(store::StoreError::invalid("detection failed"));
    }
    if (!changed) {
        // The error does not say which message caused it, so the whole batch is passed over.
        for (const auto& candidate : *candidates)
            skip.insert(candidate.message.id);
        return {std::move(skip), std::unexpected(changed.error())};
    }
    batch.examined = candidates->size();
    batch.changedAccounts = std::move(*changed);
    return {std::move(skip), std::move(batch)};
}

store::StoreResult<void> prune_detection_data(const store::MailStore& store, core::Timestamp now)
{
    // A repeating meeting is stored with its first date: it goes once its series has ended.
    static constexpr std::string_view repeats =
        "(kind = 'meeting' AND CASE WHEN json_valid(payload) THEN json_type(payload, "
        "'$.recurrence') END = 'text')";
    // 7,776,000 seconds, or 90 days, before now.
    const auto cutoff = now - detected_item_lifetime;
    return store.write_transaction([&](platform::Connection& db) -> store::StoreResult<void> {
        // The date that counts is the end, or the start if there is no end, or the source's date
        // if there is neither. An item that ended 100 days ago goes even if its mail is newer. The
        // CASE inside `repeats` keeps json_type away from malformed text, on which it would raise
        // an error and fail the statement.
        auto items = db.execute("DELETE FROM detectedItem WHERE (coalesce(endsAt, startsAt, "
                                "sourceDate) < ? AND NOT " +
                                    std::string(repeats) +
                                    ") OR accountID NOT IN (SELECT id FROM account)",
                                to_ms(cutoff));
        if (!items)
            return std::unexpected(store::StoreError(items.error()));
        // SQL can only tell that a series began long ago. Whether it still runs depends on its
        // recurrence rule, so these rows are handed to the code below.
        auto series = db.prepare("SELECT id, payload FROM detectedItem WHERE coalesce(endsAt, "
                                 "startsAt, sourceDate) < ? AND " +
                                 std::string(repeats));
        if (!series)
            return std::unexpected(store::StoreError(series.error()));
        if (auto bound = series->bind_all(to_ms(cutoff)); !bound)
            return std::unexpected(store::StoreError(bound.error()));
        // Collects the ids to delete. Each row has to yield a value, so an empty string stands for
        // a series to keep. A weekly meeting that began 200 days ago and still goes on reaches the
        // cutoff and yields the empty string; one that ended 100 days ago yields its id. A row
        // without a start yields its id too.
        auto found = series->collect(
            [&](const platform::Statement& row) -> platform::SqlResult<std::string> {
                auto id = row.get<std::string>(0);
                if (!id)
                    return id;
                auto payload = row.get<std::string>(1);
                if (!payload)
                    return std::unexpected(payload.error());
                auto item = core::deserialize_detected_item(*payload);
                // An unreadable row, or a series that ended, is kept no longer than any item.
                if (item && item->start &&
                    series_reaches(item->recurrence, *item->start, cutoff))
                    return std::string();
                return id;
            });
        if (!found)
            return std::unexpected(store::StoreError(found.error()));
        // Deleting starts only after the query has been read to its end, so no row disappears from
        // under a running select.
        for (const auto& id : *found)
            if (!id.empty())
                if (auto gone = db.execute("DELETE FROM detectedItem WHERE id = ?", id); !gone)
                    return std::unexpected(store::StoreError(gone.error()));
        // The window is the one detection_pass_batch uses for candidates. A shorter one here would
        // remove the mark from messages that can still be picked, and they would be examined
        // again.
        auto rows = db.execute(
            "DELETE FROM detection WHERE detectedAt < ? OR accountID NOT IN (SELECT id FROM "
            "account)",
            to_ms(now - detection_candidate_window));
        if (!rows)
            return std::unexpected(store::StoreError(rows.error()));
        // The last version changed only how flights are keyed. A message it would read the same
        // way is marked as read by it, so that only the messages that gave a flight are read
        // again, once, instead of all mail of the last year (and the model asked again about
        // each one it has already read).
        auto settled = db.execute(
            "UPDATE detection SET version = ? WHERE version = ? AND NOT EXISTS (SELECT 1 FROM "
            "detectedItemSource JOIN detectedItem ON detectedItem.id = detectedItemSource.itemID\n"
            "    WHERE detectedItemSource.accountID = detection.accountID AND "
            "detectedItemSource.messageID = detection.messageID\n"
            "    AND detectedItem.kind = 'flight' AND detectedItem.origin IN ('rules', "
            "'schemaOrg'))",
            store::detection_version, store::detection_version - 1);
        if (!settled)
            return std::unexpected(store::StoreError(settled.error()));
        return {};
    });
}

void requeue_invite_replies(const store::MailStore& store, const sync::AppEventSender& events)
{
    // Select and update share one transaction and the same condition, so the accounts announced
    // are those whose rows were changed.
    auto accounts = store.write_transaction(
        [&](platform::Connection& db) -> store::StoreResult<std::set<std::string>> {
            auto select = db.prepare_cached(
                "SELECT DISTINCT accountID FROM message WHERE inviteReplyStatus = 'failed'\n"
                "AND inviteReplyDraftID IN (SELECT id FROM draft WHERE state IN ('queued', "
                "'sending'))");
            if (!select)
                return std::unexpected(store::StoreError(select.error()));
            auto rows = select->collect(
                [](const platform::Statement& row) { return row.get<std::string>(0); });
            if (!rows)
                return std::unexpected(store::StoreError(rows.error()));
            std::set<std::string> found(rows->begin(), rows->end());
            // With no failed reply to put back, the update is not run and no account is announced.
            if (found.empty())
                return found;
            auto updated = db.execute(
                "UPDATE message SET inviteReplyStatus = 'sending' WHERE inviteReplyStatus = "
                "'failed'\n"
                "AND inviteReplyDraftID IN (SELECT id FROM draft WHERE state IN ('queued', "
                "'sending'))");
            if (!updated)
                return std::unexpected(store::StoreError(updated.error()));
            return found;
        });
    if (accounts)
        announce_accounts(events, *accounts);
}

void set_invite_reply_status_for_draft(const store::MailStore& store,
                                       const sync::AppEventSender& events,
                                       InviteReplyOutcome outcome, const std::string& draft_id)
{
    std::string_view status = outcome == InviteReplyOutcome::sent ? "sent" : "failed";
    // The result is the number of rows changed.
    auto changed =
        store.write_transaction([&](platform::Connection& db) -> store::StoreResult<std::int64_t> {
            return store::from_sql(
                db.execute("UPDATE message SET inviteReplyStatus = ? WHERE inviteReplyDraftID = ?",
                           status, draft_id));
        });
    // Zero rows means that the draft belongs to no invitation reply, so nobody is told.
    if (!changed || *changed == 0)
        return;
    // Read after the status has been written. If this fails the new status stays stored and only
    // the announcement is left out.
    auto accounts = store.read_transaction([&](platform::Connection& db) {
        return store::accounts_of_invite_reply_draft(db, draft_id);
    });
    if (accounts)
        announce_accounts(events, std::set<std::string>(accounts->begin(), accounts->end()));
}

namespace {

core::Timestamp clock_now(const platform::Clock& clock)
{
    return core::Timestamp(std::chrono::milliseconds(clock.now_ms()));
}

// What woke the waiting task.
enum class Wake : std::uint8_t { pass, closed };

// Three kinds of event touch invitation replies. Any other kind does nothing here but still ends
// the wait, so a pass follows every event.
Wake handle_event(const store::MailStore& store, const sync::AppEventSender& events,
                  const sync::AppEvent& event)
{
    if (std::holds_alternative<sync::app_event::OutboxChanged>(event))
        requeue_invite_replies(store, events);
    else if (const auto* sent = std::get_if<sync::app_event::Sent>(&event))
        set_invite_reply_status_for_draft(store, events, InviteReplyOutcome::sent, sent->draftId);
    else if (const auto* failed = std::get_if<sync::app_event::SendFailed>(&event))
        set_invite_reply_status_for_draft(store, events, InviteReplyOutcome::failed,
                                          failed->draftId);
    return Wake::pass;
}

// The reference parameters refer to the caller's coroutine frame. That holds because the caller
// awaits this at once; it must not be spawned on its own.
asio::awaitable<Wake> wait_for_work(const store::MailStore& store,
                                    const sync::AppEventSender& events,
                                    sync::AppEventReceiver& receiver,
                                    std::chrono::steady_clock::duration idle)
{
    using namespace asio::experimental::awaitable_operators;
    // Whichever finishes first wins and the other is cancelled; index 1 is the timer. The timeout
    // lets waiting messages be found even when no event announced them.
    auto first = co_await (receiver.recv() || platform::sleep_for(idle));
    if (first.index() == 1)
        co_return Wake::pass;
    auto& received = std::get<0>(first);
    if (received)
        co_return handle_event(store, events, *received);
    // Only a closed channel ends the task. After any other receive error a pass is enough, since
    // it finds its work in the store and not in the event.
    co_return received.error().kind == platform::RecvError::Kind::closed ? Wake::closed
                                                                         : Wake::pass;
}

} // namespace

asio::awaitable<void> detection_maintenance_task(platform::Runtime& runtime,
                                                 store::MailStorePtr store,
                                                 sync::AppEventSender events,
                                                 sync::AppEventReceiver receiver,
                                                 DetectionTaskSettings settings)
{
    // Awaited before the first pass, because pruning also marks messages that need no second
    // reading; a pass running earlier would pick them up. The closure holds its own store pointer
    // while it runs on the blocking side. A failed prune is ignored and does not keep the passes
    // from starting.
    auto prune = [store, now = clock_now(*settings.clock)] {
        (void)prune_detection_data(*store, now);
    };
    (void)co_await runtime.run_blocking(std::move(prune));
    // Lives in this coroutine only, which is why skipped messages get another chance after a
    // restart.
    DetectionSkipList skip;
    while (true) {
        auto now = clock_now(*settings.clock);
        // Read afresh each round, so a changed system time zone applies from the next batch on.
        auto zone = platform::TimeZone::local();
        // The job works on a copy of the skip list. If it returns no outcome, the list held here
        // is still intact.
        auto job = [store, skip, now, zone]() mutable {
            return detection_pass_batch(*store, std::move(skip), now, zone);
        };
        const auto skipped_before = skip.size();
        auto outcome = co_await runtime.run_blocking(std::move(job));
        bool again = false;
        // Without an outcome `again` stays false and the task waits before it tries again.
        if (outcome) {
            skip = std::move(outcome->first);
            const auto& batch = outcome->second;
            if (batch && batch->examined > 0) {
                if (settings.wake_ai)
                    settings.wake_ai();
                announce_accounts(events, batch->changedAccounts);
                again = true;
            } else if (!batch) {
                // A failed save put its messages on the skip list, so the next batch moves on;
                // a failed candidate query has nothing to skip and waits like an idle pass.
                again = skip.size() > skipped_before;
            }
        }
        // The loop cannot spin on failures: another round follows a failed batch only if the skip
        // list grew. Events are read only when no batch follows, so reply updates wait until the
        // backlog has been worked through.
        if (again)
            continue;
        if (co_await wait_for_work(*store, events, receiver, settings.idle_wake) == Wake::closed)
            co_return;
    }
}

platform::TaskHandle<void> start_detection_task(platform::Runtime& runtime,
                                                store::MailStorePtr store,
                                                sync::AppEventSender events,
                                                DetectionTaskSettings settings)
{
    // Has to come before `events` is moved below. Events sent while the task is still pruning are
    // then already addressed to this receiver.
    auto receiver = events.subscribe();
    // The task keeps a reference to the runtime but owns the store pointer, sender, receiver and
    // settings, so the runtime must outlive it.
    return runtime.spawn(detection_maintenance_task(runtime, std::move(store), std::move(events),
                                                    std::move(receiver), std::move(settings)));
}

} // namespace wh::intel
