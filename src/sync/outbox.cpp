/*
 * Keeps the local record of outgoing drafts in SQLite, from claiming a due draft to filing its
 * sent copy. A draft's state stands twice, in a column that the queries filter on and in a JSON
 * payload that holds the whole draft, so most changes here write both. A run claims queued drafts
 * under its token, and sends that an earlier run left unfinished are failed later by looking at
 * that claim. Other methods remember which server copies a draft has and mark them for removal.
 * Store errors are turned into sentences before they reach the caller.
 */
#include "sync/outbox.hpp"

#include "core/drafts.hpp"
#include "core/unicode.hpp"
#include "store/accounts.hpp"
#include "store/bodies.hpp"
#include "store/drafts.hpp"
#include "store/flags.hpp"
#include "store/ingest.hpp"
#include "store/threads.hpp"

#include <chrono>
#include <functional>

namespace wh::sync {

// The database columns hold these whole milliseconds, and the comparisons in SQL work on them too.
// Anything finer is cut off, not rounded.
std::int64_t timestamp_ms(core::Timestamp time)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// The way back from a stored column value; exact, since whole milliseconds went in.
core::Timestamp timestamp_from_ms(std::int64_t ms)
{
    return core::Timestamp(std::chrono::milliseconds(ms));
}

// True while a claim with a different token is less than `claim_window` away from now, in either
// direction. The second comparison covers a claim dated ahead of now, as after the clock was set
// back: a little ahead still counts, far ahead does not. With a window of 10 minutes, claims 9
// minutes old or 9 minutes ahead hold, and one exactly 10 minutes old has lapsed. A draft lacking
// the token or the time counts as unclaimed.
bool claimed_by_another_run(const core::Draft& draft, core::Timestamp now, std::uint32_t token)
{
    return draft.claimedBy && *draft.claimedBy != token && draft.claimedAt &&
           now - *draft.claimedAt < claim_window && *draft.claimedAt - now < claim_window;
}

namespace {

template <class T> std::expected<T, std::string> with_sentence(store::StoreResult<T> result)
{
    if (!result)
        return std::unexpected(store::format_store_error(result.error()));
    // A void result has no value to move out, so the branch must be chosen at compile time for the
    // template to compile with both kinds.
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

// The server copy a draft's row names, or none when there is no row or no uid was recorded. A copy
// recorded without an account of its own is taken to lie in the draft's account.
std::optional<ServerCopy> copy_at(const std::optional<store::ServerDraftLocation>& location)
{
    if (!location || !location->serverDraftUid)
        return std::nullopt;
    return ServerCopy{location->serverDraftAccountId.value_or(location->accountId),
                      *location->serverDraftUid};
}

// Runs `each(statement)` for every row of a prepared, bound query.
template <class Each>
store::StoreResult<void> for_each_row(platform::Connection& db, std::string_view sql,
                                      const auto& bind, Each&& each)
{
    // The first error ends the walk, whether it comes from preparing, binding, stepping or `each`;
    // rows handled before it stay handled, so callers drop their partial lists on error.
    auto st = db.prepare_cached(sql);
    if (!st)
        return std::unexpected(store::StoreError(st.error()));
    if (auto bound = bind(*st); !bound)
        return std::unexpected(store::StoreError(bound.error()));
    for (;;) {
        auto row = st->step();
        if (!row)
            return std::unexpected(store::StoreError(row.error()));
        // Two layers: the outer result tells whether the step failed, the inner value whether
        // there is a row. A false inner value is the normal end.
        if (!*row)
            return {};
        if (auto handled = each(*st); !handled)
            return std::unexpected(handled.error());
    }
}

// Reads all rows into memory before returning, so callers can update the draft table without
// changing the state column under a query still walking it. A payload that is NULL or can't be
// read as text becomes an empty optional, and the caller decides what that means: rescheduling
// skips such a draft, while the methods for interrupted and sent drafts still handle it.
store::StoreResult<std::vector<std::pair<std::string, std::optional<std::string>>>>
ids_and_payloads(platform::Connection& db, std::string_view sql, const auto& bind)
{
    std::vector<std::pair<std::string, std::optional<std::string>>> rows;
    auto read = for_each_row(
        db, sql, bind, [&](const platform::Statement& row) -> store::StoreResult<void> {
            auto id = row.get<std::string>(0);
            if (!id)
                return std::unexpected(store::StoreError(id.error()));
            auto payload = row.get<std::optional<std::string>>(1);
            // A payload of another storage class cannot be read either.
            rows.emplace_back(std::move(*id), payload ? std::move(*payload) : std::nullopt);
            return {};
        });
    if (!read)
        return std::unexpected(read.error());
    return rows;
}

// Gives each readable draft of `rows` the send time `retime` picks for it (none: it keeps its
// own), while it is still queued; the count moved.
store::StoreResult<std::size_t>
retime_queued_drafts(platform::Connection& db,
                     const std::vector<std::pair<std::string, std::optional<std::string>>>& rows,
                     const std::function<std::optional<core::Timestamp>(core::Draft&)>& retime)
{
    std::size_t moved = 0;
    for (const auto& [id, payload] : rows) {
        if (!payload)
            continue;
        auto draft = core::read_draft_json(*payload);
        if (!draft)
            continue;
        // The callback gets the draft by reference and may change more than the time.
        // `reschedule_short_waits` sets `updatedAt` this way, and the statement below writes it to
        // the column and the payload alike.
        const auto when = retime(*draft);
        if (!when)
            continue;
        draft->sendAt = *when;
        // Column and payload must carry the same send time: the column decides when the draft is
        // due, the payload is what gets read back as the draft. The state test leaves a draft
        // alone that is no longer queued, and it then adds nothing to the count.
        auto changed = db.execute("UPDATE draft SET sendAt = ?, updatedAt = ?, payload = ? "
                                  "WHERE id = ? AND state = 'queued'",
                                  timestamp_ms(*when), timestamp_ms(draft->updatedAt),
                                  store::draft_payload_json(*draft), id);
        if (!changed)
            return std::unexpected(store::StoreError(changed.error()));
        moved += static_cast<std::size_t>(*changed);
    }
    return moved;
}

// Holds nothing but the store handle. Claims, retry times and copy locations live in the database,
// which is how another run can see them. Methods that read first and then write do both in one
// write transaction, so that the decision still fits the row when it is written.
class SqliteOutboxStore final : public OutboxStore {
public:
    explicit SqliteOutboxStore(store::MailStorePtr store) : store_(std::move(store)) {}

    // Takes the queued drafts whose time has come, oldest send time first, and hands them over as
    // this run's own. With `now` at 5000, drafts due at 4000 and 5000 are claimed in that order,
    // and one due at 5001 waits. A queued row without a send time is not picked, because a
    // comparison with NULL is not true in SQL.
    std::expected<std::vector<core::Draft>, std::string>
    claim_due_drafts(core::Timestamp now, std::uint32_t token) override
    {
        const std::int64_t now_ms = timestamp_ms(now);
        return with_sentence(store_->write_transaction([&](platform::Connection& db)
                                                           -> store::StoreResult<
                                                               std::vector<core::Draft>> {
            // Collected first, so the query has ended before the loop changes the state it selects
            // on.
            std::vector<std::string> ids;
            auto listed = for_each_row(
                db,
                "SELECT id FROM draft WHERE state = 'queued' AND sendAt <= ? ORDER BY sendAt, id",
                [&](platform::Statement& st) { return st.bind_all(now_ms); },
                [&](const platform::Statement& row) -> store::StoreResult<void> {
                    auto id = row.get<std::string>(0);
                    if (!id)
                        return std::unexpected(store::StoreError(id.error()));
                    ids.push_back(std::move(*id));
                    return {};
                });
            if (!listed)
                return std::unexpected(listed.error());
            std::vector<core::Draft> claimed;
            for (const auto& id : ids) {
                // The state is tested again in the update itself, so the number of changed rows
                // tells whether the claim succeeded. Anything but 1 means the draft is not ours to
                // send.
                auto changed = db.execute(
                    "UPDATE draft SET state = 'sending' WHERE id = ? AND state = 'queued'", id);
                if (!changed)
                    return std::unexpected(store::StoreError(changed.error()));
                if (*changed != 1)
                    continue;
                auto draft = store::select_draft(db, id);
                if (!draft)
                    return std::unexpected(draft.error());
                if (!*draft)
                    continue;
                core::Draft& found = **draft;
                // The statement above changed just the column. The payload needs the state too,
                // and the token and time that `fail_interrupted_sends` later judges the claim by.
                found.state = core::DraftState::sending;
                found.claimedBy = token;
                found.claimedAt = now;
                if (auto written = db.execute("UPDATE draft SET payload = ? WHERE id = ?",
                                              store::draft_payload_json(found), id);
                    !written)
                    return std::unexpected(store::StoreError(written.error()));
                claimed.push_back(std::move(found));
            }
            return claimed;
        }));
    }

    // Fails the drafts still in sending that no live run is working on, and returns them so the
    // caller can report them. Left alone are those claimed with this token and those another run
    // claimed within the window. A draft in sending with no claim at all is failed, since nobody
    // can be shown to hold it.
    std::expected<std::vector<core::Draft>, std::string>
    fail_interrupted_sends(core::Timestamp now, std::uint32_t token,
                           std::string_view sentence) override
    {
        return with_sentence(store_->write_transaction(
            [&](platform::Connection& db) -> store::StoreResult<std::vector<core::Draft>> {
                auto rows = ids_and_payloads(
                    db, "SELECT id, payload FROM draft WHERE state = 'sending' ORDER BY sendAt, id",
                    [](platform::Statement&) -> platform::SqlResult<void> { return {}; });
                if (!rows)
                    return std::unexpected(rows.error());
                std::vector<core::Draft> failed;
                for (auto& [id, payload] : *rows) {
                    std::optional<core::Draft> draft;
                    if (payload)
                        if (auto read = core::read_draft_json(*payload))
                            draft = std::move(*read);
                    if (!draft) {
                        // Nobody can finish a send whose record cannot be read; without this
                        // it would stay in sending for ever.
                        auto changed = db.execute(
                            "UPDATE draft SET state = 'failed' WHERE id = ? AND state = 'sending'",
                            id);
                        if (!changed)
                            return std::unexpected(store::StoreError(changed.error()));
                        if (*changed == 1) {
                            // With no readable draft to return, the caller gets one holding just
                            // the id, state and error. The unreadable payload stays in the row as
                            // it was; the column alone carries the failure.
                            core::Draft unreadable;
                            unreadable.id = id;
                            unreadable.state = core::DraftState::failed;
                            unreadable.lastError = std::string(sentence);
                            failed.push_back(std::move(unreadable));
                        }
                        continue;
                    }
                    // Both tests are needed: `claimed_by_another_run` answers false for our own
                    // token, so without the first one this run would fail the very drafts it is
                    // sending.
                    if (draft->claimedBy == token || claimed_by_another_run(*draft, now, token))
                        continue;
                    draft->state = core::DraftState::failed;
                    draft->lastError = std::string(sentence);
                    // The claim ends with the send, so the failed draft no longer names a run as
                    // its holder.
                    draft->claimedBy.reset();
                    draft->claimedAt.reset();
                    auto changed =
                        db.execute("UPDATE draft SET state = 'failed', payload = ? WHERE "
                                   "id = ? AND state = 'sending'",
                                   store::draft_payload_json(*draft), id);
                    if (!changed)
                        return std::unexpected(store::StoreError(changed.error()));
                    // Reported only if the row really changed from sending to failed.
                    if (*changed == 1)
                        failed.push_back(std::move(*draft));
                }
                return failed;
            }));
    }

    // Lists drafts whose row still stands in the sent state; nothing is deleted here. Unlike
    // rescheduling, an unreadable payload doesn't drop the row from the list: the result is then a
    // default draft with the row's id. The id comes from the column in either case, so the caller
    // can address the row whatever the payload says.
    std::expected<std::vector<core::Draft>, std::string> drafts_left_sent() override
    {
        return with_sentence(store_->read_transaction(
            [&](platform::Connection& db) -> store::StoreResult<std::vector<core::Draft>> {
                auto rows = ids_and_payloads(
                    db, "SELECT id, payload FROM draft WHERE state = 'sent' ORDER BY id",
                    [](platform::Statement&) -> platform::SqlResult<void> { return {}; });
                if (!rows)
                    return std::unexpected(rows.error());
                std::vector<core::Draft> drafts;
                for (auto& [id, payload] : *rows) {
                    core::Draft draft;
                    if (payload)
                        if (auto read = core::read_draft_json(*payload))
                            draft = std::move(*read);
                    // Its row goes all the same; what its payload named cannot be found.
                    draft.id = id;
                    drafts.push_back(std::move(draft));
                }
                return drafts;
            }));
    }

    std::expected<std::vector<std::pair<std::string, std::string>>, std::string>
    drafts_without_server_copy() override
    {
        using Row = std::pair<std::string, std::string>;
        return with_sentence(store_->read_transaction(
            [&](platform::Connection& db) -> store::StoreResult<std::vector<Row>> {
                std::vector<Row> rows;
                // SQLite's json_extract raises an error on malformed JSON, and a single bad row
                // would then fail the whole query. The CASE turns such a payload into NULL, whose
                // extract is NULL as well, so a draft with an unreadable payload is listed as
                // having no server copy.
                auto read = for_each_row(
                    db,
                    "SELECT id, accountID FROM draft WHERE state = 'editing' AND json_extract("
                    "CASE WHEN json_valid(payload) THEN payload END, '$.serverDraftUid') IS NULL "
                    "ORDER BY id",
                    [](platform::Statement&) -> platform::SqlResult<void> { return {}; },
                    [&](const platform::Statement& row) -> store::StoreResult<void> {
                        auto id = row.get<std::string>(0);
                        auto account = row.get<std::string>(1);
                        if (!id || !account)
                            return std::unexpected(
                                store::StoreError(!id ? id.error() : account.error()));
                        rows.emplace_back(std::move(*id), std::move(*account));
                        return {};
                    });
                if (!read)
                    return std::unexpected(read.error());
                return rows;
            }));
    }

    // The earliest time among queued drafts, or none when nothing is waiting. It can lie in the
    // past if a draft is overdue, so a caller computing a delay from it must allow for a negative
    // one.
    std::expected<std::optional<core::Timestamp>, std::string> next_send_time() override
    {
        auto earliest = store_->read_transaction(
            [&](platform::Connection& db) -> store::StoreResult<std::optional<std::int64_t>> {
                // MIN over no rows still gives one row, holding NULL. That is why the value is
                // read as an optional and an empty queue is not an error.
                auto value = db.query_value<std::optional<std::int64_t>>(
                    "SELECT MIN(sendAt) FROM draft WHERE state = 'queued'");
                if (!value)
                    return std::unexpected(store::StoreError(value.error()));
                return *value;
            });
        if (!earliest)
            return std::unexpected(store::format_store_error(earliest.error()));
        if (!*earliest)
            return std::optional<core::Timestamp>{};
        return std::optional<core::Timestamp>{timestamp_from_ms(**earliest)};
    }

    // Brings retries forward to `when`, for one account or, without an account id, for all. The
    // query takes only drafts due later than `when`, so none is delayed. With `when` at 10000, a
    // draft tried twice and due at 60000 moves to 10000, while one due at 9000 keeps its time.
    std::expected<std::size_t, std::string>
    reschedule_queued_drafts(core::Timestamp when,
                             std::optional<std::string_view> account_id) override
    {
        const std::int64_t when_ms = timestamp_ms(when);
        return with_sentence(store_->write_transaction(
            [&](platform::Connection& db) -> store::StoreResult<std::size_t> {
                auto rows =
                    account_id
                        ? ids_and_payloads(db,
                                           "SELECT id, payload FROM draft WHERE state = 'queued' "
                                           "AND sendAt > ? AND accountID = ?",
                                           [&](platform::Statement& st) {
                                               return st.bind_all(when_ms, *account_id);
                                           })
                        : ids_and_payloads(
                              db,
                              "SELECT id, payload FROM draft WHERE state = 'queued' AND sendAt > ?",
                              [&](platform::Statement& st) { return st.bind_all(when_ms); });
                if (!rows)
                    return std::unexpected(rows.error());
                return retime_queued_drafts(
                    db, *rows, [&](core::Draft& draft) -> std::optional<core::Timestamp> {
                        // A draft not tried yet waits for the time it was queued for, not for a
                        // retry, so it must not go out early.
                        if (draft.sendAttempts == 0)
                            return std::nullopt;
                        return when;
                    });
            }));
    }

    // Repairs short waits that the clock has stretched, as when it was set back after the draft
    // was queued. A draft qualifies if it was queued to wait at most `longest` but is now due
    // further ahead than that. Say `longest` is 30000, now is 1000000, and a draft was updated at
    // 2000000 and due at 2010000: its wait was 10000, yet 1010000 remain. It gets the send time
    // 1010000 and the update time 1000000. Longer waits, such as a send planned for tomorrow,
    // don't match.
    std::expected<std::size_t, std::string>
    reschedule_short_waits(core::Timestamp now, std::chrono::milliseconds longest) override
    {
        const std::int64_t now_ms = timestamp_ms(now);
        const std::int64_t longest_ms = longest.count();
        return with_sentence(store_->write_transaction(
            [&](platform::Connection& db) -> store::StoreResult<std::size_t> {
                auto rows = ids_and_payloads(
                    db,
                    "SELECT id, payload FROM draft WHERE state = 'queued' AND sendAt > ? "
                    "AND sendAt - updatedAt BETWEEN 0 AND ?",
                    [&](platform::Statement& st) {
                        return st.bind_all(now_ms + longest_ms, longest_ms);
                    });
                if (!rows)
                    return std::unexpected(rows.error());
                return retime_queued_drafts(
                    db, *rows, [&](core::Draft& draft) -> std::optional<core::Timestamp> {
                        if (!draft.sendAt)
                            return std::nullopt;
                        // Measured again from the payload, because the query looked at the columns
                        // and the two may differ. The payload's own wait is the one carried over,
                        // so it has to pass the same limits.
                        const std::int64_t wait =
                            timestamp_ms(*draft.sendAt) - timestamp_ms(draft.updatedAt);
                        if (wait < 0 || wait > longest_ms)
                            return std::nullopt;
                        // Stored as waiting from now, so that a later pass sees the same wait.
                        draft.updatedAt = now;
                        return timestamp_from_ms(now_ms + wait);
                    });
            }));
    }

    std::expected<void, std::string> upsert_draft(const core::Draft& draft) override
    {
        return with_sentence(store::upsert_draft(*store_, draft));
    }

    std::expected<bool, std::string> save_draft_if_state(const core::Draft& draft,
                                                         core::DraftState expected) override
    {
        return with_sentence(store::save_draft_if_state(*store_, draft, expected));
    }

    // Deletes the local row and returns the server copy it named, which is not touched here:
    // removing it is left to the caller.
    std::expected<std::optional<ServerCopy>, std::string>
    delete_draft(std::string_view draft_id) override
    {
        return with_sentence(store_->write_transaction(
            [&](platform::Connection& db) -> store::StoreResult<std::optional<ServerCopy>> {
                // Read before the delete, because the location is stored in the row that is about
                // to go.
                auto location = store::server_draft_location(db, draft_id);
                if (!location)
                    return std::unexpected(location.error());
                if (auto gone = db.execute("DELETE FROM draft WHERE id = ?", draft_id); !gone)
                    return std::unexpected(store::StoreError(gone.error()));
                return copy_at(*location);
            }));
    }

    // Like `delete_draft`, but refuses while the draft is being sent. State test and delete share
    // one write transaction, so `claim_due_drafts` can't take the draft between them.
    std::expected<DeletedDraft, std::string>
    delete_draft_unless_sending(std::string_view draft_id) override
    {
        return with_sentence(store_->write_transaction(
            [&](platform::Connection& db) -> store::StoreResult<DeletedDraft> {
                auto state = db.query_optional<std::string>("SELECT state FROM draft WHERE id = ?",
                                                            draft_id);
                if (!state)
                    return std::unexpected(store::StoreError(state.error()));
                // Refusal is a default result, not an error. A draft with no row at all passes
                // this test and is answered as deleted, so deleting twice does no harm.
                if (*state && **state == core::draft_state_text(core::DraftState::sending))
                    return DeletedDraft{};
                auto location = store::server_draft_location(db, draft_id);
                if (!location)
                    return std::unexpected(location.error());
                if (auto gone = db.execute("DELETE FROM draft WHERE id = ?", draft_id); !gone)
                    return std::unexpected(store::StoreError(gone.error()));
                return DeletedDraft{true, copy_at(*location)};
            }));
    }

    // Files a sent message in the account's sent folder without the server; of several such
    // folders, the first by name is taken. If the account has no sent folder, nothing is filed and
    // the call still succeeds.
    std::expected<void, std::string> add_local_sent_copy(std::string_view account_id,
                                                         const mime::MessageSummary& summary,
                                                         const mime::MessageBody& content) override
    {
        auto filed = store_->write_transaction(
            [&](platform::Connection& db) -> store::StoreResult<std::optional<std::string>> {
                auto folder = db.query_optional<std::string>(
                    "SELECT id FROM folder WHERE accountID = ? AND role = 'sent' ORDER BY name "
                    "LIMIT 1",
                    account_id);
                if (!folder)
                    return std::unexpected(store::StoreError(folder.error()));
                if (!*folder)
                    return std::optional<std::string>{};
                auto lowest = db.query_value<std::optional<std::int64_t>>(
                    "SELECT MIN(uid) FROM message WHERE folderID = ? AND uid < 0", **folder);
                if (!lowest)
                    return std::unexpected(store::StoreError(lowest.error()));
                // Local messages get negative uids, which can't collide with the positive ones an
                // IMAP server assigns. Each new one goes below the lowest so far: the first is -1,
                // and after -1, -2 and -3 comes -4.
                const std::int64_t uid = *lowest ? **lowest - 1 : -1;
                auto stored = store::ingest_message(db, account_id, **folder, uid, summary);
                if (!stored)
                    return std::unexpected(stored.error());
                if (!*stored)
                    return std::optional<std::string>{};
                return std::optional<std::string>{(*stored)->id};
            });
        if (!filed)
            return std::unexpected(store::format_store_error(filed.error()));
        if (!*filed)
            return {};
        // The body is stored by a separate call once the summary's transaction is done, since it
        // needs the new message's id. An error here is returned, but the summary stays filed.
        return with_sentence(store::store_message_body(*store_, **filed, content));
    }

    std::expected<void, std::string> mark_thread_answered(std::string_view thread_id) override
    {
        return with_sentence(
            store_->write_transaction([&](platform::Connection& db) -> store::StoreResult<void> {
                // The draft was read before sending: its conversation may have been merged
                // into another since.
                auto current = store::current_thread(db, thread_id);
                if (!current)
                    return std::unexpected(current.error());
                // Marks the newest message of the conversation that lies outside the sent and
                // drafts folders, so the user's own mail isn't flagged as answered. If there is
                // none, the inner query gives NULL, no id equals it, and the call succeeds without
                // changing anything.
                auto marked = db.execute(
                    "UPDATE message SET isAnswered = 1\n"
                    "WHERE id = (SELECT message.id FROM message JOIN folder ON folder.id = "
                    "message.folderID\n"
                    "WHERE message.threadID = ? AND folder.role NOT IN ('sent', 'drafts')\n"
                    "ORDER BY message.date DESC LIMIT 1)",
                    *current);
                if (!marked)
                    return std::unexpected(store::StoreError(marked.error()));
                return {};
            }));
    }

    std::expected<void, std::string> add_reply_reminder(std::string_view message_id,
                                                        std::string_view account_id,
                                                        std::string_view subject,
                                                        core::Timestamp sent_at,
                                                        core::Timestamp due_at) override
    {
        return with_sentence(
            store_->write_transaction([&](platform::Connection& db) -> store::StoreResult<void> {
                // OR REPLACE lets a new reminder take the place of one it clashes with on a unique
                // key instead of failing. The new row starts with `fired` at 0, so a replaced
                // reminder that had gone off counts as pending again.
                auto added = db.execute(
                    "INSERT OR REPLACE INTO replyReminder (messageID, accountID, subject, sentAt, "
                    "dueAt, fired)\nVALUES (?, ?, ?, ?, ?, 0)",
                    message_id, account_id, subject, timestamp_ms(sent_at), timestamp_ms(due_at));
                if (!added)
                    return std::unexpected(store::StoreError(added.error()));
                return {};
            }));
    }

    std::expected<std::optional<core::Draft>, std::string>
    load_draft(std::string_view draft_id) override
    {
        auto draft = store::load_draft(*store_, draft_id);
        if (!draft)
            return std::unexpected(store::format_store_error(draft.error()));
        return std::move(*draft);
    }

    // Records where the draft's newest server copy lies and returns the one recorded before, so
    // the caller can remove it. If uid 7 was recorded and 9 comes in, the payload then names 9 and
    // the answer carries 7 as `previous`.
    std::expected<ServerDraftRecord, std::string>
    set_server_draft_location(std::string_view draft_id, std::string_view account_id,
                              std::uint32_t uid) override
    {
        auto result = store_->write_transaction(
            [&](platform::Connection& db) -> store::StoreResult<ServerDraftRecord> {
                ServerDraftRecord record;
                auto state = db.query_optional<std::string>("SELECT state FROM draft WHERE id = ?",
                                                            draft_id);
                if (!state)
                    return std::unexpected(store::StoreError(state.error()));
                // The draft may have been queued, sent or deleted while its copy was uploading.
                // Its row is then left as it is and the record goes back with its defaults,
                // without `recorded` being set, so the caller can tell that the new copy has no
                // draft pointing to it.
                if (!*state || **state != core::draft_state_text(core::DraftState::editing))
                    return record;
                // Must be read before the update below, which overwrites it.
                auto before = store::server_draft_location(db, draft_id);
                if (!before)
                    return std::unexpected(before.error());
                if (*before && (*before)->serverDraftUid)
                    record.previous =
                        ServerCopy{(*before)->serverDraftAccountId.value_or((*before)->accountId),
                                   *(*before)->serverDraftUid};
                // Saving a draft keeps a stored copy on purpose; only this job moves it.
                if (auto written = db.execute(
                        "UPDATE draft SET payload = json_set(payload, '$.serverDraftUid', ?, "
                        "'$.serverDraftAccountId', ?) WHERE id = ?",
                        static_cast<std::int64_t>(uid), account_id, draft_id);
                    !written)
                    return std::unexpected(store::StoreError(written.error()));
                record.recorded = true;
                return record;
            });
        if (!result)
            return std::unexpected(store::format_store_error(result.error()));
        return std::move(*result);
    }

    std::expected<std::vector<ServerCopy>, std::string>
    server_copies_of_draft(std::string_view draft_id) override
    {
        const std::string prefix = core::draft_message_id_prefix(draft_id);
        // SQLite's substr counts characters in text, not bytes, so the length must be counted the
        // same way. A prefix with one two-byte character would otherwise be compared one character
        // too long and match nothing.
        const auto length = static_cast<std::int64_t>(core::unicode::char_count(prefix));
        auto pairs = store_->read_transaction([&](platform::Connection& db) {
            return store::server_copies_of_draft(db, length, prefix);
        });
        if (!pairs)
            return std::unexpected(store::format_store_error(pairs.error()));
        std::vector<ServerCopy> copies;
        copies.reserve(pairs->size());
        for (auto& [account, copy_uid] : *pairs)
            copies.push_back(ServerCopy{std::move(account), copy_uid});
        return copies;
    }

    // Marks the stored messages behind these copies for purging and returns the copies for which
    // no message was found, so the caller can try them again. Copies in an account that no longer
    // exists are neither marked nor returned.
    std::expected<std::vector<ServerCopy>, std::string>
    mark_server_copies_for_removal(std::string_view draft_id, const std::vector<ServerCopy>& copies,
                                   core::Timestamp now) override
    {
        const std::string prefix = core::draft_message_id_prefix(draft_id);
        const auto length = static_cast<std::int64_t>(core::unicode::char_count(prefix));
        std::vector<ServerCopy> unmarked;
        auto marked = store_->write_transaction([&](platform::Connection& db)
                                                    -> store::StoreResult<void> {
            // The list lives outside the lambda, so if the transaction body were run again,
            // entries from the earlier run would appear twice without this.
            unmarked.clear();
            for (const auto& copy : copies) {
                // Its account's rows went with the account, and no pass will reach its server
                // again: kept as left over, it would hold the sent draft's row for ever.
                auto known = db.query_value<bool>(
                    "SELECT EXISTS(SELECT 1 FROM account WHERE id = ?)", copy.account_id);
                if (!known)
                    return std::unexpected(store::StoreError(known.error()));
                if (!*known)
                    continue;
                // A uid is unique only within one folder, so account and uid don't identify the
                // draft. The folder must also be a drafts folder and the Message-ID must start
                // with the draft's prefix, or another message with the same number would be
                // purged. The Message-ID is lowered before comparing, so the prefix has to be in
                // lower case itself. The test for a positive uid leaves out local messages, which
                // the server doesn't know.
                if (auto written = db.execute(
                        "UPDATE message SET pendingAction = ?, pendingSince = ? WHERE accountID = ? "
                        "AND uid = ? AND uid > 0 AND substr(lower(messageID), 1, ?) = ? AND "
                        "folderID IN (SELECT id FROM folder WHERE accountID = ? AND role = "
                        "'drafts')",
                        store::pending_action::purge, timestamp_ms(now), copy.account_id, copy.uid,
                        length, prefix, copy.account_id);
                    !written)
                    return std::unexpected(store::StoreError(written.error()));
                else if (*written == 0)
                    unmarked.push_back(copy);
            }
            return {};
        });
        if (!marked)
            return std::unexpected(store::format_store_error(marked.error()));
        return unmarked;
    }

    // Marks the message a draft was opened from, provided its folder still has the UIDVALIDITY
    // noted then. If the origin is uid 12 under 100 and the folder now has 101, uid 12 may be a
    // different message, so no row matches. That counts as success, and the caller isn't told
    // whether anything was marked.
    std::expected<void, std::string> mark_draft_origin_for_removal(const core::DraftOrigin& origin,
                                                                   core::Timestamp now) override
    {
        auto marked = store_->write_transaction([&](platform::Connection& db)
                                                    -> store::StoreResult<void> {
            if (auto written = db.execute(
                    "UPDATE message SET pendingAction = ?, pendingSince = ? WHERE folderID = ? AND "
                    "uid = ? AND uid > 0 AND accountID = ? AND folderID IN (SELECT id FROM folder "
                    "WHERE id = ? AND uidValidity = ?)",
                    store::pending_action::purge, timestamp_ms(now), origin.folderId,
                    static_cast<std::int64_t>(origin.uid), origin.accountId, origin.folderId,
                    static_cast<std::int64_t>(origin.uidValidity));
                !written)
                return std::unexpected(store::StoreError(written.error()));
            return {};
        });
        if (!marked)
            return std::unexpected(store::format_store_error(marked.error()));
        return {};
    }

    std::expected<std::vector<core::Identity>, std::string>
    sending_identities(std::string_view account_id) override
    {
        auto identities = store::sending_identities(*store_, account_id);
        if (!identities)
            return std::unexpected(store::format_store_error(identities.error()));
        return std::move(*identities);
    }

private:
    store::MailStorePtr store_;
};

} // namespace

// The class sits in an unnamed namespace, so code elsewhere gets at it just through this function
// and the `OutboxStore` interface.
std::shared_ptr<OutboxStore> make_outbox_store(store::MailStorePtr store)
{
    return std::make_shared<SqliteOutboxStore>(std::move(store));
}

} // namespace wh::sync
