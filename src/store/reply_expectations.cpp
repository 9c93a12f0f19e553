/*
 * Picks out sent mail whose `expectsReply` is still NULL, stores the answers decided for it, and
 * tells whether mail still waiting for a reply has just reached one of two ages. The
 * `expectsReply` column links the steps: a stored 0 or 1 takes a message out of the candidate
 * query, and a 1 without `repliedAt` makes it count in the age test. Times are compared as
 * milliseconds, as the `date` column is.
 */
#include "store/reply_expectations.hpp"

#include "store/rule_queries.hpp"

#include <algorithm>
#include <limits>
#include <map>

namespace wh::store {

// Checks the range before subtracting, since signed overflow is undefined; when the result would
// not fit, the time comes back unshifted. A negative amount moves the time later, so it is checked
// against the maximum instead.
std::int64_t millis_earlier_or_same(core::Timestamp time, std::chrono::seconds amount)
{
    using Ticks = core::Timestamp::duration;
    const auto since = time.time_since_epoch().count();
    const auto step = std::chrono::duration_cast<Ticks>(amount).count();
    const bool fits = step >= 0 ? since >= std::numeric_limits<Ticks::rep>::min() + step
                                : since <= std::numeric_limits<Ticks::rep>::max() + step;
    if (!fits)
        return timestamp_to_millis(time);
    return timestamp_to_millis(time - Ticks(step));
}

std::int64_t millis_one_hour_earlier(core::Timestamp time)
{
    return millis_earlier_or_same(time, std::chrono::hours(1));
}

StoreResult<std::vector<ReplyCheckCandidate>>
sent_mail_awaiting_reply_check(const MailStore& store, core::Timestamp since,
                               const std::set<std::string>& skip,
                               const std::set<std::string>& held)
{
    return store.read_transaction(
        [&](platform::Connection& db) -> StoreResult<std::vector<ReplyCheckCandidate>> {
            // Skipped rows use up the SQL limit but no place in the batch, so the limit grows by
            // their number: for a batch of 20 and 3 skipped ids, 23 rows still leave 20 others.
            const std::uint64_t wanted = reply_check_batch + skip.size();
            const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            const std::int64_t limit = static_cast<std::int64_t>(std::min(wanted, max));
            // The bulk test covers the whole thread, the message itself included, so one bulk
            // message marks every candidate in that thread.
            auto st = db.prepare_cached(
                "SELECT message.id, EXISTS(SELECT 1 FROM message other WHERE other.threadID = "
                "message.threadID AND other.isBulk = 1) AS bulk FROM message JOIN folder ON "
                "folder.id = message.folderID WHERE folder.role = 'sent' AND message.expectsReply "
                "IS NULL AND message.isBodyLoaded = 1 AND message.pendingAction IS NULL AND "
                "message.date >= ? ORDER BY message.date DESC LIMIT ?");
            if (!st)
                return std::unexpected(StoreError(std::move(st.error())));
            if (auto b = st->bind_all(timestamp_to_millis(since), limit); !b)
                return std::unexpected(StoreError(std::move(b.error())));
            std::vector<std::string> kept;
            std::map<std::string, bool> bulk_of;
            std::size_t places = 0;
            while (places < reply_check_batch) {
                auto more = st->step();
                if (!more)
                    return std::unexpected(StoreError(std::move(more.error())));
                if (!*more)
                    break;
                auto id = st->get<std::string>(0);
                auto bulk = st->get<bool>(1);
                if (!id || !bulk)
                    return std::unexpected(StoreError(!id ? id.error() : bulk.error()));
                if (skip.contains(*id))
                    continue;
                // A held message takes a place without being returned, so the result may be
                // shorter than a batch, or empty, while older mail waits. An id in both sets
                // counts as skipped and takes none.
                ++places;
                if (held.contains(*id))
                    continue;
                bulk_of[*id] = *bulk;
                kept.push_back(std::move(*id));
            }
            std::vector<ReplyCheckCandidate> candidates;
            if (kept.empty())
                return candidates;
            auto loaded = messages_by_ids(db, kept, true);
            if (!loaded)
                return std::unexpected(loaded.error());
            for (auto& message : *loaded) {
                const bool bulk = bulk_of[message.id];
                candidates.push_back({std::move(message), bulk});
            }
            // Puts the newest first again, whatever order the messages were loaded in.
            std::stable_sort(
                candidates.begin(), candidates.end(),
                [](const auto& a, const auto& b) { return a.message.date > b.message.date; });
            return candidates;
        });
}

StoreResult<void> set_expects_reply(const MailStore& store,
                                    std::span<const ReplyDecision> decisions)
{
    if (decisions.empty())
        return {};
    return store.write_transaction([&](platform::Connection& db) -> StoreResult<void> {
        auto st =
            db.prepare("UPDATE message SET expectsReply = ?, expectsReplySource = ? WHERE id = ?");
        if (!st)
            return std::unexpected(StoreError(std::move(st.error())));
        // The one statement is reused, so it is reset before new values are bound. An id that
        // matches no row changes nothing and is no error; for a repeated id the last decision
        // stays.
        for (const auto& decision : decisions) {
            st->reset();
            st->clear_bindings();
            if (auto b = st->bind_all(std::int64_t{decision.expectsReply ? 1 : 0}, decision.source,
                                      decision.messageID);
                !b)
                return std::unexpected(StoreError(std::move(b.error())));
            if (auto r = st->run(); !r)
                return std::unexpected(StoreError(std::move(r.error())));
        }
        return {};
    });
}

// Each window excludes its start and includes its end, so calls that pass the last `now` as
// `previous` see a message once per age. With 10:00, 10:05 and an age of 24 hours, it covers dates
// after 10:00 and up to 10:05 the day before. INDEXED BY makes SQLite refuse the query if that
// index is gone.
StoreResult<bool> any_waiting_reply_in_windows(platform::Connection& db, core::Timestamp previous,
                                               core::Timestamp now, std::chrono::seconds first_age,
                                               std::chrono::seconds second_age)
{
    return from_sql(db.query_value<bool>(
        "SELECT EXISTS(SELECT 1 FROM message INDEXED BY message_expectsReply WHERE expectsReply "
        "= 1 AND repliedAt IS NULL AND ((date > ? AND date <= ?) OR (date > ? AND date <= ?)))",
        millis_earlier_or_same(previous, first_age), millis_earlier_or_same(now, first_age),
        millis_earlier_or_same(previous, second_age), millis_earlier_or_same(now, second_age)));
}

} // namespace wh::store
