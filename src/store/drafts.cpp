/*
 * Stores each draft as a row whose JSON payload holds the draft and whose columns repeat its
 * account, state and times for SQL to use, with attachment bytes in a table of their own. A save
 * stamps a copy of the draft, serialises it before the transaction opens, then writes the row and
 * brings the attachment rows into line with the draft's list. A load parses the payload and, when
 * bytes are wanted, fills them in within the same read transaction. Functions that take a
 * connection open no transaction themselves, so callers can combine them.
 */
#include "store/drafts.hpp"

#include "platform/clock.hpp"
#include "store/rows.hpp"
#include "store/statements.hpp"

#include <map>
#include <set>

namespace wh::store {

namespace {

// A stored server copy wins over the payload's own: only the sending side moves it.
constexpr std::string_view upsert_sql =
    "INSERT INTO draft (id, accountID, state, sendAt, updatedAt, payload) VALUES (?, ?, ?, ?, ?, "
    "?)\n"
    "ON CONFLICT(id) DO UPDATE SET accountID = excluded.accountID, state = excluded.state,\n"
    "sendAt = excluded.sendAt, updatedAt = excluded.updatedAt,\n"
    "payload = CASE WHEN json_extract(CASE WHEN json_valid(draft.payload) THEN draft.payload END, "
    "'$.serverDraftUid') IS NULL THEN "
    "excluded.payload\n"
    "ELSE json_set(excluded.payload,\n"
    "'$.serverDraftUid', json_extract(draft.payload, '$.serverDraftUid'),\n"
    "'$.serverDraftAccountId', json_extract(draft.payload, '$.serverDraftAccountId'))\n"
    "END";

// An absent time stays absent instead of becoming 0, so the column holds NULL, which SQLite sorts
// ahead of every number in the Outbox order.
std::optional<std::int64_t> optional_millis(const std::optional<core::Timestamp>& instant)
{
    if (!instant)
        return std::nullopt;
    return timestamp_to_millis(*instant);
}

} // namespace

std::string draft_payload_json(const core::Draft& draft)
{
    return core::write_json(draft);
}

// Works on its own copy: after a save the caller's draft still has its old `updatedAt` and sizes.
core::Draft stamp_draft_for_storage(core::Draft draft)
{
    draft.updatedAt =
        core::Timestamp(std::chrono::milliseconds(platform::system_clock()->now_ms()));
    // An attachment without bytes, or with empty ones, keeps its recorded size. One loaded without
    // bytes and recorded as 5000 stays 5000, while one holding 1200 bytes is set to 1200.
    for (auto& attachment : draft.attachments)
        if (attachment.data && !attachment.data->empty())
            attachment.size = attachment.data->size();
    return draft;
}

// Needs the caller's write transaction, because the row, the conversation id and the attachment
// bytes are written by separate statements and a failure can come between them. `payload` must be
// made from this same `draft`: the columns are taken from the one and the JSON from the other, and
// nothing here compares them.
StoreResult<void> write_draft_row(platform::Connection& db, const core::Draft& draft,
                                  std::string_view payload)
{
    // If the stored payload has server uid 42 and the new one has 17 or none, 42 and the account
    // stored with it are kept. A stored payload that isn't valid JSON counts as having no uid, so
    // the new payload then goes in whole.
    if (auto written = db.execute(
            upsert_sql, draft.id, draft.accountId, core::draft_state_text(draft.state),
            optional_millis(draft.sendAt), timestamp_to_millis(draft.updatedAt), payload);
        !written)
        return std::unexpected(StoreError(written.error()));
    // A reply draft kept open, or sent, while its conversation was merged into another would
    // otherwise write back the id the merge retired.
    if (draft.replyThreadId)
        if (auto followed = db.execute(
                "UPDATE draft SET payload = json_set(payload, '$.replyThreadId', "
                "(SELECT canonicalID FROM threadAlias WHERE threadID = ?2))\n"
                "WHERE id = ?1 AND EXISTS (SELECT 1 FROM threadAlias WHERE threadID = ?2)",
                draft.id, *draft.replyThreadId);
            !followed)
            return std::unexpected(StoreError(followed.error()));

    auto listed = db.prepare_cached("SELECT id FROM draftAttachment WHERE draftID = ?");
    if (!listed)
        return std::unexpected(StoreError(listed.error()));
    if (auto bound = listed->bind_all(draft.id); !bound)
        return std::unexpected(StoreError(bound.error()));
    // The ids are gathered in full before the loops below change the table they come from.
    auto ids =
        listed->collect([](const platform::Statement& row) { return row.get<std::string>(0); });
    if (!ids)
        return std::unexpected(StoreError(ids.error()));
    const std::set<std::string> stored(ids->begin(), ids->end());

    std::set<std::string> listed_ids;
    for (const auto& attachment : draft.attachments)
        listed_ids.insert(attachment.id);
    // With a and b stored and b and c listed, a is deleted, b is left alone and c is inserted if
    // it has bytes. The test is on the id, not on the bytes, so a draft loaded without bytes can
    // be saved without losing them.
    for (const auto& id : stored)
        if (!listed_ids.contains(id))
            if (auto removed = db.execute(
                    "DELETE FROM draftAttachment WHERE draftID = ? AND id = ?", draft.id, id);
                !removed)
                return std::unexpected(StoreError(removed.error()));

    for (const auto& attachment : draft.attachments) {
        // Bytes already stored under an id are neither compared nor replaced, so changed content
        // needs a new attachment id.
        if (stored.contains(attachment.id) || !attachment.data || attachment.data->empty())
            continue;
        // Read in place: a file near the size limit is not copied once more on its way in.
        if (auto inserted =
                db.execute("INSERT INTO draftAttachment (draftID, id, data) VALUES (?, ?, ?)",
                           draft.id, attachment.id, platform::BorrowedBlob{*attachment.data});
            !inserted)
            return std::unexpected(StoreError(inserted.error()));
    }
    return {};
}

StoreResult<void> upsert_draft(const MailStore& store, const core::Draft& draft)
{
    const core::Draft stamped = stamp_draft_for_storage(draft);
    const std::string payload = draft_payload_json(stamped);
    return store.write_transaction([&](platform::Connection& db) -> StoreResult<void> {
        return write_draft_row(db, stamped, payload);
    });
}

// `expected` is compared with the state in the stored row, not with `draft.state`, which may
// differ: that is how a draft changes state. Of two callers that both expect queued and write
// sending, the second finds sending and gets false.
StoreResult<bool> save_draft_if_state(const MailStore& store, const core::Draft& draft,
                                      core::DraftState expected)
{
    const core::Draft stamped = stamp_draft_for_storage(draft);
    const std::string payload = draft_payload_json(stamped);
    return store.write_transaction([&](platform::Connection& db) -> StoreResult<bool> {
        auto state =
            db.query_optional<std::string>("SELECT state FROM draft WHERE id = ?", stamped.id);
        if (!state)
            return std::unexpected(StoreError(state.error()));
        // A missing row also ends here, so this function never creates a draft; `upsert_draft`
        // does.
        if (!*state || **state != core::draft_state_text(expected))
            return false;
        if (auto written = write_draft_row(db, stamped, payload); !written)
            return std::unexpected(written.error());
        return true;
    });
}

StoreResult<std::optional<core::Draft>> select_draft(platform::Connection& db, std::string_view id)
{
    auto payload = query_first_row(db, "SELECT payload FROM draft WHERE id = ?", payload_text, id);
    if (!payload)
        return std::unexpected(std::move(payload.error()));
    if (!*payload)
        return std::optional<core::Draft>{};
    // A payload that fails to parse gives the same empty result as a missing row; only SQL
    // failures are returned as errors.
    auto draft = core::read_draft_json(**payload);
    if (!draft)
        return std::optional<core::Draft>{};
    return std::optional<core::Draft>{std::move(*draft)};
}

// Fills in only attachments that have no bytes yet. One with no stored row stays without bytes,
// and that is not an error.
StoreResult<core::Draft> select_draft_attachment_data(platform::Connection& db, core::Draft draft)
{
    bool missing = false;
    for (const auto& attachment : draft.attachments)
        missing = missing || !attachment.data;
    // With nothing to fill in, the blobs are not read from the database at all.
    if (!missing)
        return draft;
    auto rows = query_rows(
        db, "SELECT id, data FROM draftAttachment WHERE draftID = ?",
        [](const platform::Statement& row)
            -> platform::SqlResult<std::pair<std::string, platform::Blob>> {
            auto id = row.get<std::string>(0);
            if (!id)
                return std::unexpected(id.error());
            auto data = row.get<platform::Blob>(1);
            if (!data)
                return std::unexpected(data.error());
            return std::pair{std::move(*id), std::move(*data)};
        },
        draft.id);
    if (!rows)
        return std::unexpected(rows.error());
    std::map<std::string, platform::Blob> bytes;
    for (auto& [id, data] : *rows)
        bytes.emplace(std::move(id), std::move(data));
    for (auto& attachment : draft.attachments) {
        if (attachment.data)
            continue;
        if (auto found = bytes.find(attachment.id); found != bytes.end()) {
            attachment.data = std::move(found->second);
            // The bytes were moved out, so the entry goes too; a second attachment with the same
            // id then finds nothing instead of a moved-from value.
            bytes.erase(found);
        }
    }
    return draft;
}

StoreResult<std::optional<core::Draft>> load_draft_without_bytes(const MailStore& store,
                                                                 std::string_view id)
{
    return store.read_transaction(
        [&](platform::Connection& db) -> StoreResult<std::optional<core::Draft>> {
            return select_draft(db, id);
        });
}

StoreResult<std::optional<core::Draft>> load_draft(const MailStore& store, std::string_view id)
{
    // Both selects run in one read transaction, so the bytes belong to the same saved version as
    // the payload.
    return store.read_transaction(
        [&](platform::Connection& db) -> StoreResult<std::optional<core::Draft>> {
            auto draft = select_draft(db, id);
            if (!draft || !*draft)
                return draft;
            auto filled = select_draft_attachment_data(db, std::move(**draft));
            if (!filled)
                return std::unexpected(filled.error());
            return std::optional<core::Draft>{std::move(*filled)};
        });
}

StoreResult<std::vector<core::Draft>> outbox_drafts(const MailStore& store)
{
    return store.read_transaction(
        [](platform::Connection& db) -> StoreResult<std::vector<core::Draft>> {
            // The id settles the order of drafts with equal send times. The state names must match
            // what `core::draft_state_text` writes to the column.
            auto payloads = query_payloads(
                db, "SELECT payload FROM draft WHERE state IN ('queued', 'sending', 'failed') "
                    "ORDER BY sendAt, id");
            if (!payloads)
                return std::unexpected(payloads.error());
            std::vector<core::Draft> drafts;
            // A payload that can't be parsed is skipped, so one bad row doesn't hide the rest of
            // the Outbox.
            for (const auto& payload : *payloads)
                if (auto draft = core::read_draft_json(payload))
                    drafts.push_back(std::move(*draft));
            return drafts;
        });
}

StoreResult<std::optional<ServerDraftLocation>> server_draft_location(platform::Connection& db,
                                                                      std::string_view id)
{
    // `json_extract` fails on malformed JSON, so the CASE hands it NULL instead. A row with an
    // unreadable payload therefore still yields its account, with no uid, where `select_draft`
    // would report no draft.
    auto st = db.prepare_cached("SELECT accountID, json_extract(CASE WHEN json_valid(payload) "
                                "THEN payload END, '$.serverDraftUid'), json_extract(CASE WHEN "
                                "json_valid(payload) THEN payload END, '$.serverDraftAccountId')\n"
                                "FROM draft WHERE id = ?");
    if (!st)
        return std::unexpected(StoreError(st.error()));
    if (auto bound = st->bind_all(id); !bound)
        return std::unexpected(StoreError(bound.error()));
    auto row = st->step();
    if (!row)
        return std::unexpected(StoreError(row.error()));
    if (!*row)
        return std::optional<ServerDraftLocation>{};
    ServerDraftLocation location;
    auto account = st->get<std::string>(0);
    auto uid = st->get<std::optional<std::int64_t>>(1);
    auto server_account = st->get<std::optional<std::string>>(2);
    if (!account)
        return std::unexpected(StoreError(account.error()));
    if (!uid)
        return std::unexpected(StoreError(uid.error()));
    if (!server_account)
        return std::unexpected(StoreError(server_account.error()));
    location.accountId = std::move(*account);
    location.serverDraftUid = *uid;
    location.serverDraftAccountId = std::move(*server_account);
    return std::optional<ServerDraftLocation>{std::move(location)};
}

StoreResult<std::vector<std::pair<std::string, std::int64_t>>>
server_copies_of_draft(platform::Connection& db, std::int64_t prefix_length,
                       std::string_view prefix)
{
    // Comparing with `substr` keeps letter case significant and gives % and _ in the prefix no
    // special meaning, as LIKE would. It counts characters, not bytes: "abc-" with length 4
    // matches "abc-1", but with length 3 it matches nothing.
    auto st = db.prepare_cached(
        "SELECT message.accountID, message.uid FROM message JOIN folder ON folder.id = "
        "message.folderID\n"
        "WHERE folder.role = 'drafts' AND message.uid > 0 AND substr(message.messageID, 1, ?) = ?\n"
        "ORDER BY message.accountID, message.uid");
    if (!st)
        return std::unexpected(StoreError(st.error()));
    if (auto bound = st->bind_all(prefix_length, prefix); !bound)
        return std::unexpected(StoreError(bound.error()));
    return from_sql(st->collect([](const platform::Statement& row)
                                    -> platform::SqlResult<std::pair<std::string, std::int64_t>> {
        auto account = row.get<std::string>(0);
        if (!account)
            return std::unexpected(account.error());
        auto uid = row.get<std::int64_t>(1);
        if (!uid)
            return std::unexpected(uid.error());
        return std::pair{std::move(*account), *uid};
    }));
}

// The reminder's row stays and only its flag changes, so repeating the call does no harm.
StoreResult<void> mark_reply_reminder_fired(platform::Connection& db, std::string_view message_id)
{
    return execute_statement(db, "UPDATE replyReminder SET fired = 1 WHERE messageID = ?",
                             message_id);
}

} // namespace wh::store
