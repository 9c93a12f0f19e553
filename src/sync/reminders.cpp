/*
 * Finds reply reminders that have come due and announces the ones whose sent message is still
 * unanswered. A pass has two stages: one write transaction reads the due rows, checks each against
 * the stored mail and marks the settled ones as fired, then the surviving announcements are
 * broadcast after the commit. Because the mark is stored first, a reminder is announced at most
 * once, and an error inside the transaction leaves the whole batch for the next pass. The loop
 * runs passes at a fixed interval, but only while somebody is listening, since a broadcast without
 * a receiver would use up the reminder for nothing.
 */
#include "sync/reminders.hpp"

#include "store/accounts.hpp"
#include "store/conversations.hpp"
#include "store/drafts.hpp"
#include "store/sent_replies.hpp"
#include "sync/outbox.hpp"

#include <optional>
#include <string>
#include <vector>

namespace wh::sync {
namespace {

// One unfired row of replyReminder. It carries its own subject and send time in milliseconds, so a
// reminder can still be checked and announced when its message is not in the store.
struct DueReminder {
    std::string message_id;
    std::string account_id;
    std::string subject;
    std::int64_t sent_at_ms = 0;
    bool automatic = false;
};

struct Announcement {
    DueReminder reminder;
    // Empty when the message is not stored or has no thread; the announcement then goes out
    // without a recipient.
    std::optional<std::string> thread_id;
    std::string subject;
};

// Collects the whole list before returning, so the caller can mark rows as fired without a SELECT
// on the same table still being stepped through. Any read error discards the rows gathered so far.
store::StoreResult<std::vector<DueReminder>> due_reminders(platform::Connection& db,
                                                           std::int64_t now_ms)
{
    // The bound is inclusive: with now_ms at 5000, a reminder due at 5000 is taken and one due at
    // 5001 waits. Ordering by messageID as well keeps the order stable among reminders due at the
    // same moment.
    auto st = db.prepare_cached("SELECT messageID, accountID, subject, sentAt, automatic FROM "
                                "replyReminder\n"
                                "WHERE fired = 0 AND dueAt <= ? ORDER BY dueAt, messageID");
    if (!st)
        return std::unexpected(store::StoreError(st.error()));
    if (auto bound = st->bind_all(now_ms); !bound)
        return std::unexpected(store::StoreError(bound.error()));
    std::vector<DueReminder> due;
    for (;;) {
        auto row = st->step();
        if (!row)
            return std::unexpected(store::StoreError(row.error()));
        if (!*row)
            return due;
        DueReminder reminder;
        auto message_id = st->get<std::string>(0);
        auto account_id = st->get<std::string>(1);
        auto subject = st->get<std::string>(2);
        auto sent_at = st->get<std::int64_t>(3);
        auto automatic = st->get<bool>(4);
        // All five reads are checked before any is dereferenced; the error passed on is that of
        // the first column that failed.
        if (!message_id || !account_id || !subject || !sent_at || !automatic)
            return std::unexpected(store::StoreError((!message_id   ? message_id.error()
                                                      : !account_id ? account_id.error()
                                                      : !subject    ? subject.error()
                                                      : !sent_at    ? sent_at.error()
                                                                    : automatic.error())));
        due.push_back(DueReminder{std::move(*message_id), std::move(*account_id),
                                  std::move(*subject), *sent_at, *automatic});
    }
}

// An empty optional means the message is not stored, which is a normal outcome and not an error.
store::StoreResult<std::optional<store::SentMessageRef>> sent_message(platform::Connection& db,
                                                                      const DueReminder& reminder)
{
    // The row is handed to read_awaiting_reply_row, so this column list must stay in step with
    // what that function reads. Message ID and account can match copies in several folders; LIMIT
    // 1 takes one of them.
    auto st = db.prepare_cached("SELECT id, messageID, threadID, subject, date, \"to\", cc FROM "
                                "message WHERE messageID = ? AND accountID = ? LIMIT 1");
    if (!st)
        return std::unexpected(store::StoreError(st.error()));
    if (auto bound = st->bind_all(reminder.message_id, reminder.account_id); !bound)
        return std::unexpected(store::StoreError(bound.error()));
    auto row = st->step();
    if (!row)
        return std::unexpected(store::StoreError(row.error()));
    if (!*row)
        return std::optional<store::SentMessageRef>{};
    auto read = store::read_awaiting_reply_row(*st);
    if (!read)
        return std::unexpected(read.error());
    return std::optional<store::SentMessageRef>{std::move(read->second)};
}

// Whether an automatic reminder's message still waits for an answer.
store::StoreResult<bool> still_awaits_reply(platform::Connection& db, const DueReminder& reminder)
{
    // Any later message in the thread outside drafts ends the wait unless it is an automatic
    // reply, and that includes the user's own. With a message sent at 10:00, an out-of-office
    // reply at 10:01 changes nothing, but a follow-up the user sends at 11:00 makes this false.
    auto waits = db.query_value<bool>(
        "SELECT EXISTS(SELECT 1 FROM message JOIN folder ON folder.id = message.folderID\n"
        "WHERE message.messageID = ? AND message.accountID = ? AND folder.role = 'sent' AND "
        "message.expectsReply = 1\n"
        "AND message.repliedAt IS NULL\n"
        "AND NOT EXISTS (SELECT 1 FROM message later JOIN folder laterFolder ON laterFolder.id = "
        "later.folderID\n"
        "WHERE later.threadID = message.threadID AND later.date > message.date AND "
        "later.isAutoReply = 0\n"
        "AND laterFolder.role <> 'drafts'))",
        reminder.message_id, reminder.account_id);
    if (!waits)
        return std::unexpected(store::StoreError(waits.error()));
    return *waits;
}

// The pass's database work: every due reminder not held back by a snooze is fired here; the
// unanswered ones are returned to be announced once the transaction is committed.
store::StoreResult<std::vector<Announcement>> settle_due_reminders(platform::Connection& db,
                                                                   std::int64_t now_ms)
{
    auto due = due_reminders(db, now_ms);
    if (!due)
        return std::unexpected(due.error());
    auto own = store::select_own_addresses(db);
    if (!own)
        return std::unexpected(own.error());
    std::vector<Announcement> announce;
    for (auto& reminder : *due) {
        auto message = sent_message(db, reminder);
        if (!message)
            return std::unexpected(message.error());
        // Only automatic reminders can be held back by a snooze or dropped by the stored reply
        // flags. The others, and automatic ones whose message is not stored, go straight to the
        // reply search below.
        if (reminder.automatic && *message) {
            auto snoozed = db.query_optional<bool>(
                "SELECT snoozedUntil IS NOT NULL FROM threadState WHERE threadID = ?",
                (*message)->threadID.value_or(std::string()));
            if (!snoozed)
                return std::unexpected(store::StoreError(snoozed.error()));
            // No threadState row counts as not snoozed. A snoozed reminder is skipped without
            // being marked, so it stays due and is looked at again in every pass until
            // snoozedUntil is cleared; the time in that column is not compared with now_ms.
            if (snoozed->value_or(false))
                continue;
            auto waits = still_awaits_reply(db, reminder);
            if (!waits)
                return std::unexpected(waits.error());
            // Marked as fired without an announcement, otherwise this settled reminder would be
            // selected again in every pass.
            if (!*waits) {
                if (auto fired = store::mark_reply_reminder_fired(db, reminder.message_id); !fired)
                    return std::unexpected(fired.error());
                continue;
            }
        }
        store::SentMessageRef ref;
        if (*message) {
            ref = **message;
        } else {
            // Without a stored message, the reply search has only the reminder's own ID, subject
            // and send time to go by.
            ref.messageID = reminder.message_id;
            ref.subject = reminder.subject;
            ref.date = timestamp_from_ms(reminder.sent_at_ms);
        }
        // One message is passed in, so only the front entry matters below; a value there means a
        // reply was found.
        auto replies = store::find_replies_to_sent(db, {ref}, *own);
        if (!replies)
            return std::unexpected(replies.error());
        // Fired in this transaction whether answered or not: a reminder marked fired only after
        // its announcement would be announced again at every pass while the mark can't be
        // written.
        if (auto fired = store::mark_reply_reminder_fired(db, reminder.message_id); !fired)
            return std::unexpected(fired.error());
        if (!replies->empty() && replies->front().has_value())
            continue;
        std::optional<std::string> thread =
            *message ? (*message)->threadID : std::optional<std::string>{};
        // Copied before the reminder is moved into the announcement on the next lines.
        std::string subject = reminder.subject;
        announce.push_back(
            Announcement{std::move(reminder), std::move(thread), std::move(subject)});
    }
    return announce;
}

// The first To contact of the newest message of the thread that the user sent.
store::StoreResult<std::optional<core::Contact>> recipient_of(const store::MailStore& store,
                                                              const std::string& thread_id)
{
    auto conversation = store::load_conversation(store, thread_id);
    if (!conversation)
        return std::unexpected(conversation.error());
    if (!*conversation)
        return std::optional<core::Contact>{};
    const store::ConversationMessage* newest = nullptr;
    // On equal dates the later entry in the conversation wins, because the comparison is >=.
    for (const auto& entry : (*conversation)->messages)
        if (entry.isFromMe && (!newest || entry.message.date >= newest->message.date))
            newest = &entry;
    if (!newest || newest->message.to.empty())
        return std::optional<core::Contact>{};
    return std::optional<core::Contact>{newest->message.to.front()};
}

} // namespace

void run_reply_reminder_pass(const AppEventSender& events, const store::MailStore& store,
                             const platform::Clock& clock)
{
    // Read once, so the whole pass judges every reminder against the same moment.
    const std::int64_t now_ms = clock.now_ms();
    auto announce = store.write_transaction(
        [&](platform::Connection& db) { return settle_due_reminders(db, now_ms); });
    // A failed pass changes nothing; the next one tries again.
    if (!announce)
        return;
    // The marks are already committed here, so nothing that goes wrong while looking up a
    // recipient can undo them.
    for (auto& item : *announce) {
        std::optional<core::Contact> recipient;
        // A conversation that can't be read costs the reminder only its recipient: stopping
        // here would hold back this reminder and every later one, pass after pass.
        if (item.thread_id)
            if (auto found = recipient_of(store, *item.thread_id))
                recipient = std::move(*found);
        broadcast_app_event(events,
                            app_event::ReplyReminder{item.thread_id, item.reminder.message_id,
                                                     item.reminder.account_id, item.subject,
                                                     std::move(recipient), item.reminder.sent_at_ms,
                                                     item.reminder.automatic});
    }
}

// The parameters are taken by value because the coroutine outlives the call that starts it; its
// frame keeps the copies that the lambda below refers to.
asio::awaitable<void> reply_reminder_loop(AppEventSender events, store::MailStorePtr store,
                                          std::shared_ptr<const platform::Clock> clock,
                                          ReminderTimings timings, ReminderListenerCheck listening)
{
    // The extra check is optional: when none was given, having at least one receiver is enough.
    const auto heard = [&] { return events.receiver_count() > 0 && (!listening || listening()); };
    for (;;) {
        // Checked again before each pass, so reminders that come due while nobody listens stay
        // unfired and are announced once a listener is back.
        while (!heard())
            co_await platform::sleep_for(timings.listener_poll);
        run_reply_reminder_pass(events, *store, *clock);
        co_await platform::sleep_for(timings.pass_interval);
    }
}

platform::TaskHandle<void>
start_reply_reminder_loop(platform::Runtime& runtime, AppEventSender events,
                          store::MailStorePtr store, std::shared_ptr<const platform::Clock> clock,
                          ReminderTimings timings, ReminderListenerCheck listening)
{
    // The loop has no return of its own, so the task keeps running until it is ended from outside
    // or an exception leaves it.
    return runtime.spawn(reply_reminder_loop(std::move(events), std::move(store), std::move(clock),
                                             timings, std::move(listening)));
}

} // namespace wh::sync
