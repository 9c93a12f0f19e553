#include "store/threads.hpp"

#include "core/text.hpp"
#include "platform/uuid.hpp"
#include "store/chunks.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <ranges>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace wh::store {

namespace {

using platform::Connection;
using platform::Statement;

// Appends values once each, keeping the order in which they were found.
class OrderedSet {
public:
    void add(std::string value)
    {
        if (seen_.insert(value).second)
            values_.push_back(std::move(value));
    }
    const std::vector<std::string>& values() const { return values_; }

private:
    std::unordered_set<std::string> seen_;
    std::vector<std::string> values_;
};

// The replies to messages not stored that filing one message reads at most.
constexpr std::size_t max_sibling_rows = 2'000;

std::optional<std::int64_t> later(std::optional<std::int64_t> a, std::optional<std::int64_t> b)
{
    if (!a)
        return b;
    if (!b)
        return a;
    return std::max(*a, *b);
}

} // namespace

std::vector<std::string_view> threading_references(const mime::MessageSummary& summary)
{
    const auto& all = summary.references;
    std::vector<std::string_view> kept;
    if (all.size() > max_threading_references + 1)
        kept.push_back(all.front());
    const std::size_t last = std::min(all.size(), max_threading_references + 1 - kept.size());
    for (std::size_t i = all.size() - last; i < all.size(); ++i)
        kept.push_back(all[i]);
    return kept;
}

StoreResult<std::string> resolve_thread(Connection& db, std::string_view account_id,
                                        const mime::MessageSummary& summary)
{
    std::optional<std::string> own_id;
    if (summary.messageID && !summary.messageID->empty())
        own_id = *summary.messageID;
    const std::string account(account_id);
    const platform::SqlValue account_value = account;
    OrderedSet candidates;
    auto collect_thread = [&](const Statement& row) -> StoreResult<void> {
        auto thread = row.get<std::string>(0);
        if (!thread)
            return std::unexpected(StoreError(thread.error()));
        candidates.add(std::move(*thread));
        return {};
    };

    // 1. Stored copies of this message and the messages it answers or refers to.
    std::unordered_set<std::string> stored;
    OrderedSet ids;
    if (own_id)
        ids.add(*own_id);
    if (summary.inReplyTo && !summary.inReplyTo->empty())
        ids.add(*summary.inReplyTo);
    const auto references = threading_references(summary);
    for (const auto reference : references) {
        if (!reference.empty())
            ids.add(std::string(reference));
    }
    // All stored copies of one message share a thread (each joined the others here when it was
    // filed), so the first copy found answers for the id: a mailer that gives all its mail one
    // Message-ID would otherwise have each new message read all the earlier ones.
    if (!ids.values().empty()) {
        auto r = query_in_chunks<std::string>(
            db, true,
            [](std::size_t n) {
                std::string values;
                for (std::size_t i = 0; i < n; ++i)
                    values += i == 0 ? "(?)" : ", (?)";
                return fmt::format("WITH wanted(id) AS (VALUES {}) SELECT (SELECT threadID "
                                   "FROM message WHERE messageID = wanted.id AND +accountID = "
                                   "?{} LIMIT 1), wanted.id FROM wanted",
                                   values, n + 1);
            },
            {}, ids.values(), std::span<const platform::SqlValue>(&account_value, 1),
            [&](const Statement& row) -> StoreResult<void> {
                auto thread = row.get<std::optional<std::string>>(0);
                if (!thread)
                    return std::unexpected(StoreError(thread.error()));
                if (!*thread)
                    return {};
                auto message_id = row.get<std::string>(1);
                if (!message_id)
                    return std::unexpected(StoreError(message_id.error()));
                stored.insert(std::move(*message_id));
                return collect_thread(row);
            });
        if (!r)
            return std::unexpected(r.error());
    }

    // 2. Replies that arrived before the message they answer. When a copy of the message is
    // stored already, its replies share that copy's thread: each found the copy in step 1, or
    // the copy took it in here.
    if (own_id && !stored.contains(*own_id)) {
        auto st =
            db.prepare_cached("SELECT DISTINCT message.threadID FROM messageReference "
                              "JOIN message ON message.id = messageReference.messageRowID "
                              "WHERE messageReference.referenceID = ? AND +message.accountID = ?");
        if (!st)
            return std::unexpected(StoreError(st.error()));
        if (auto b = st->bind_all(*own_id, account); !b)
            return std::unexpected(StoreError(b.error()));
        auto threads = st->collect([](const Statement& row) { return row.get<std::string>(0); });
        if (!threads)
            return std::unexpected(StoreError(threads.error()));
        for (auto& thread : *threads)
            candidates.add(std::move(thread));
    }

    // 3. Siblings: other replies to the same (perhaps unstored) message with the same subject.
    // Every message that refers to a stored message already shares its thread, found in step
    // 1: it joined that thread when it was filed, or the thread took it in through step 2 when
    // the message it refers to came later, and merges move whole threads. So only references
    // to messages not stored can bring in another thread. In a long discussion filed oldest
    // first that leaves nothing to look up, where the lookup read every earlier reply.
    // By the same reasoning all stored replies to one unstored message whose subjects agree
    // share a thread: each joined the others through this step when it was filed. So the
    // first of them found names that thread, and the rest are not read; a notification
    // service that refers every message of a long discussion to an id it never sends would
    // otherwise have each new message read all the earlier ones.
    OrderedSet siblings_of;
    auto add_sibling_ref = [&](std::string_view reference) {
        std::string text(reference);
        if (!text.empty() && (!own_id || text != *own_id) && !stored.contains(text))
            siblings_of.add(std::move(text));
    };
    for (const auto reference : references)
        add_sibling_ref(reference);
    if (summary.inReplyTo)
        add_sibling_ref(*summary.inReplyTo);
    if (!siblings_of.values().empty()) {
        const std::string key = core::strip_reply_prefixes(summary.subject);
        auto referring =
            db.prepare_cached("SELECT messageRowID FROM messageReference WHERE referenceID = ?");
        auto message = db.prepare_cached(
            "SELECT threadID, subject FROM message WHERE id = ? AND +accountID = ?");
        if (!referring)
            return std::unexpected(StoreError(referring.error()));
        if (!message)
            return std::unexpected(StoreError(message.error()));
        // Each referring message is read once, however many of the references it shares:
        // its thread when its subject agrees, none otherwise.
        std::unordered_map<std::string, std::optional<std::string>> read;
        auto thread_of =
            [&](const std::string& row_id) -> StoreResult<const std::optional<std::string>*> {
            if (auto known = read.find(row_id); known != read.end())
                return &known->second;
            if (auto b = message->bind_all(row_id, account); !b)
                return std::unexpected(StoreError(b.error()));
            std::optional<std::string> thread;
            auto more = message->step();
            if (!more)
                return std::unexpected(StoreError(more.error()));
            if (*more) {
                auto subject = message->get<std::string>(1);
                if (!subject)
                    return std::unexpected(StoreError(subject.error()));
                if (core::strip_reply_prefixes(*subject) == key) {
                    auto found = message->get<std::string>(0);
                    if (!found)
                        return std::unexpected(StoreError(found.error()));
                    thread = std::move(*found);
                }
            }
            message->reset();
            return &read.emplace(row_id, std::move(thread)).first->second;
        };
        // The references nearest the message (its In-Reply-To, the last References) are looked
        // at first, and the replies read for all of them together are bounded: a sender whose
        // every message repeats the same thousand unknown ids under a new subject made each new
        // message read every earlier one a thousand times over.
        std::size_t budget = max_sibling_rows;
        for (const auto& reference : std::views::reverse(siblings_of.values())) {
            if (budget == 0)
                break;
            if (auto b = referring->bind_all(reference); !b)
                return std::unexpected(StoreError(b.error()));
            for (; budget > 0; --budget) {
                auto more = referring->step();
                if (!more)
                    return std::unexpected(StoreError(more.error()));
                if (!*more)
                    break;
                auto row_id = referring->get<std::string>(0);
                if (!row_id)
                    return std::unexpected(StoreError(row_id.error()));
                auto thread = thread_of(*row_id);
                if (!thread)
                    return std::unexpected(thread.error());
                if (**thread) {
                    candidates.add(***thread);
                    break;
                }
            }
            referring->reset();
        }
    }

    const auto& found = candidates.values();
    if (found.empty()) {
        if (!own_id)
            return fmt::format("{}:{}", account_id,
                               platform::new_uuid_v4(platform::UuidLetters::Upper));
        // The id may be one a merge absorbed, when every message that joined the two threads
        // has gone since: it names this new thread now, not the one it was merged into.
        std::string fresh = fmt::format("{}:{}", account_id, *own_id);
        if (auto dropped = db.execute("DELETE FROM threadAlias WHERE threadID = ?", fresh);
            !dropped)
            return std::unexpected(StoreError(dropped.error()));
        return fresh;
    }
    if (found.size() == 1)
        return found.front();
    return merge_threads(db, found);
}

StoreResult<std::string> merge_threads(Connection& db, std::span<const std::string> candidates)
{
    if (candidates.empty())
        return std::unexpected(StoreError::invalid("merge of no threads"));

    // 1. The survivor: oldest earliest message, then the smallest id.
    std::optional<std::pair<std::int64_t, std::string>> best;
    auto survivor_query = query_in_chunks<std::string>(
        db, false,
        [](std::size_t n) {
            return fmt::format("SELECT threadID, MIN(date) FROM message WHERE threadID IN ({}) "
                               "GROUP BY threadID ORDER BY MIN(date), threadID LIMIT 1",
                               placeholders(n));
        },
        {}, candidates, {},
        [&](const Statement& row) -> StoreResult<void> {
            auto thread = row.get<std::string>(0);
            auto date = row.get<std::int64_t>(1);
            if (!thread)
                return std::unexpected(StoreError(thread.error()));
            if (!date)
                return std::unexpected(StoreError(date.error()));
            std::pair<std::int64_t, std::string> here{*date, std::move(*thread)};
            if (!best || here < *best)
                best = std::move(here);
            return {};
        });
    if (!survivor_query)
        return std::unexpected(survivor_query.error());
    const std::string survivor = best ? best->second : candidates.front();

    // 2. The states of all candidates, combined below.
    bool any_state = false;
    std::optional<std::int64_t> snoozed, resurfaced, pinned;
    bool muted = false;
    auto states = query_in_chunks<std::string>(
        db, false,
        [](std::size_t n) {
            return fmt::format("SELECT snoozedUntil, resurfacedAt, muted, pinnedAt FROM "
                               "threadState WHERE threadID IN ({})",
                               placeholders(n));
        },
        {}, candidates, {},
        [&](const Statement& row) -> StoreResult<void> {
            auto s = row.get<std::optional<std::int64_t>>(0);
            auto r = row.get<std::optional<std::int64_t>>(1);
            auto m = row.get<std::int64_t>(2);
            auto p = row.get<std::optional<std::int64_t>>(3);
            if (!s || !r || !m || !p) {
                return std::unexpected(StoreError(!s   ? s.error()
                                                  : !r ? r.error()
                                                  : !m ? m.error()
                                                       : p.error()));
            }
            any_state = true;
            snoozed = later(snoozed, *s);
            resurfaced = later(resurfaced, *r);
            pinned = later(pinned, *p);
            muted = muted || *m != 0;
            return {};
        });
    if (!states)
        return std::unexpected(states.error());

    // 3. Move the absorbed threads' messages, reply drafts and aliases.
    for (const auto& candidate : candidates) {
        if (candidate == survivor)
            continue;
        const char* statements[] = {
            "UPDATE message SET threadID = ? WHERE threadID = ?",
            "UPDATE draft SET payload = json_set(payload, '$.replyThreadId', ?1) "
            "WHERE json_extract(CASE WHEN json_valid(payload) THEN payload END, '$.replyThreadId') "
            "= ?2",
            nullptr,
            "UPDATE threadAlias SET canonicalID = ? WHERE canonicalID = ?",
        };
        for (const char* sql : statements) {
            StoreResult<std::int64_t> done =
                sql ? from_sql(db.execute(sql, survivor, candidate))
                    : from_sql(db.execute("INSERT OR REPLACE INTO threadAlias (threadID, "
                                          "canonicalID) VALUES (?, ?)",
                                          candidate, survivor));
            if (!done)
                return std::unexpected(done.error());
        }
    }

    // 4. One combined state for the survivor.
    if (any_state) {
        if (auto r = execute_in_chunks<std::string>(
                db, "DELETE FROM threadState WHERE threadID IN ({})", {}, candidates);
            !r)
            return std::unexpected(r.error());
        if (auto r = insert_thread_state(db, survivor, snoozed, resurfaced, muted, pinned); !r)
            return std::unexpected(r.error());
    }

    // 5. Insights are made anew for the merged conversation.
    if (auto r = execute_in_chunks<std::string>(
            db, "DELETE FROM threadInsights WHERE threadID IN ({})", {}, candidates);
        !r)
        return std::unexpected(r.error());
    return survivor;
}

StoreResult<std::string> current_thread(Connection& db, std::string_view thread_id)
{
    auto canonical = db.query_optional<std::string>(
        "SELECT canonicalID FROM threadAlias WHERE threadID = ?", thread_id);
    if (!canonical)
        return std::unexpected(StoreError(std::move(canonical.error())));
    return canonical->value_or(std::string(thread_id));
}

StoreResult<std::vector<std::string>> current_threads(Connection& db,
                                                      std::span<const std::string> thread_ids)
{
    OrderedSet out;
    for (const auto& given : thread_ids) {
        auto current = current_thread(db, given);
        if (!current)
            return std::unexpected(std::move(current.error()));
        out.add(std::move(*current));
    }
    return out.values();
}

StoreResult<void> insert_thread_state(Connection& db, std::string_view thread_id,
                                      std::optional<std::int64_t> snoozed_until,
                                      std::optional<std::int64_t> resurfaced_at, bool muted,
                                      std::optional<std::int64_t> pinned_at)
{
    auto done = db.execute("INSERT INTO threadState (threadID, snoozedUntil, resurfacedAt, "
                           "muted, pinnedAt) VALUES (?, ?, ?, ?, ?)",
                           thread_id, snoozed_until, resurfaced_at, muted, pinned_at);
    if (!done)
        return std::unexpected(StoreError(done.error()));
    return {};
}

} // namespace wh::store
