/*
 * Keeps what detectors found in messages as `detectedItem` rows, and records calendar additions,
 * phishing verdicts and sender checks beside them. `save_detections` is the way in for new
 * findings: for each message `save_one` drops the old links, merges, refuses or skips each item,
 * links the rest again, removes items left without a source and marks the message as looked at.
 * The JSON payload is what readers turn back into an item; the columns next to it repeat the
 * fields that SQL filters and sorts by. Functions taking a `Connection` run on the caller's
 * transaction, while those taking a `MailStore` open their own.
 */
#include "store/detections.hpp"

#include "core/flight_number.hpp"
#include "core/unicode.hpp"
#include "platform/json.hpp"
#include "store/rows.hpp"
#include "store/statements.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

namespace wh::store {

namespace {

using platform::Connection;

std::int64_t millis(core::Timestamp instant)
{
    return timestamp_to_millis(instant);
}

// An absent instant stays absent instead of becoming a number, so that SQL can tell an item
// without a start or end from one that has it.
std::optional<std::int64_t> millis(const std::optional<core::Timestamp>& instant)
{
    if (!instant)
        return std::nullopt;
    return millis(*instant);
}

// `dismissedAt` is deliberately not among these columns: saving an item again leaves the user's
// dismissal as it was. `INSERT OR REPLACE` would not do here, since it deletes the old row and the
// dismissal with it.
constexpr std::string_view upsert_item_sql =
    "INSERT INTO detectedItem (id, kind, startsAt, endsAt, accountID, messageID, threadID, "
    "sourceDate, origin,\n"
    "cancelled, payload, updatedAt)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
    "ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, startsAt = excluded.startsAt, endsAt = "
    "excluded.endsAt,\n"
    "accountID = excluded.accountID, messageID = excluded.messageID, threadID = "
    "excluded.threadID,\n"
    "sourceDate = excluded.sourceDate, origin = excluded.origin, cancelled = excluded.cancelled,\n"
    "payload = excluded.payload, updatedAt = excluded.updatedAt";

// The item ids this message yielded when it was last saved. `save_one` must ask before it deletes
// the links, as the answer decides which dismissals carry over and which items are removed at the
// end.
StoreResult<std::vector<std::string>> linked_items(Connection& db, const MessageDetections& record)
{
    auto st = db.prepare_cached(
        "SELECT itemID FROM detectedItemSource WHERE accountID = ? AND messageID = ?");
    if (!st)
        return std::unexpected(StoreError(st.error()));
    if (auto bound = st->bind_all(record.accountID, record.messageID); !bound)
        return std::unexpected(StoreError(bound.error()));
    return from_sql(
        st->collect([](const platform::Statement& row) { return row.get<std::string>(0); }));
}

// An uncancelled invitation meeting owns its start: it removes meetings found otherwise at the
// same start, and keeps later ones out. Answers whether the item is to be skipped.
StoreResult<bool> apply_meeting_rule(Connection& db, const core::DetectedItem& item)
{
    // The rule compares exact start times, so a meeting without a start has nothing to compare. A
    // cancelled one claims no slot and is not kept out of one either.
    if (item.kind != core::DetectedKind::meeting || !item.start || item.isCancelled)
        return false;
    const auto starts_at = millis(*item.start);
    // The incoming invitation clears the slot before its own row is written. Other invitations at
    // the same start stay, since two separate events may begin together, and so do the meetings of
    // other accounts.
    if (item.source.origin == core::DetectionOrigin::invitation) {
        if (auto done = db.execute("DELETE FROM detectedItem WHERE kind = 'meeting' AND origin <> "
                                   "'invitation' AND accountID = ? AND startsAt = ?",
                                   item.source.accountId, starts_at);
            !done)
            return std::unexpected(StoreError(done.error()));
        return false;
    }
    // The reverse case: a meeting found in ordinary text gives way to an invitation already stored
    // at that start. With `cancelled = 0`, a called-off invitation no longer blocks the slot.
    auto found = db.query_optional<std::int64_t>(
        "SELECT 1 FROM detectedItem WHERE kind = 'meeting' AND origin = 'invitation' AND "
        "cancelled = 0\nAND accountID = ? AND startsAt = ?",
        item.source.accountId, starts_at);
    if (!found)
        return std::unexpected(StoreError(found.error()));
    return found->has_value();
}

// Empty when the item names no organiser, so two items that both lack one compare as equal in
// `is_foreign_invitation`, while one with an organiser and one without do not.
std::string_view organizer_address(const core::DetectedItem& item)
{
    return item.organizer ? core::trim_white_space(item.organizer->address) : std::string_view();
}

// An invitation's UID names an event of its organiser. Another sender who reuses it (one who
// was invited too knows it) must not cancel, move or rename that event, nor add to it: neither
// by naming another organiser, nor by naming the organiser in a message of their own. Updates
// come from the organiser, or from the address the event came from (a booking service that
// writes for the organiser). An older revision, arriving late, does not undo a newer one.
bool is_foreign_invitation(const core::DetectedItem& stored, const core::DetectedItem& item,
                           const MessageDetections& record)
{
    // The protection covers one invitation updating another. When either side was found some other
    // way, the item goes on to the ordinary merge.
    const auto invitation = core::DetectionOrigin::invitation;
    if (stored.source.origin != invitation || item.source.origin != invitation)
        return false;
    // The message the stored copy came from, read again (a forwarded invitation among them).
    if (stored.source.accountId == record.accountID &&
        stored.source.messageId == record.messageID)
        return false;
    // Anyone can write the organiser's address into From; where the receiving server checked
    // it and it failed, the message is not the organiser's.
    if (record.senderUnauthenticated)
        return true;
    // Both copies must name the same organiser, ignoring ASCII case and surrounding white space.
    // Adding, dropping or changing the organiser makes the new item foreign.
    const auto organizer = organizer_address(stored);
    if (!core::unicode::iequals_ascii(organizer, organizer_address(item)))
        return true;
    const auto address = [](const std::optional<std::string>& text) {
        return text ? core::trim_white_space(*text) : std::string_view();
    };
    // An event that names no organiser is still the one its first sender sent.
    const auto sender = address(item.sentFrom);
    // The sender has to match the organiser or the address the event first came from. The test
    // needs a known sender and at least one known address to compare with; when either is lacking,
    // only the sequence below decides.
    const auto origin = address(stored.sentFrom);
    if (!sender.empty() && (!organizer.empty() || !origin.empty()) &&
        !core::unicode::iequals_ascii(organizer, sender) &&
        !core::unicode::iequals_ascii(origin, sender))
        return true;
    // A missing sequence counts as 0. With 2 stored, an arriving 1 is refused, while an equal 2 or
    // a later 3 is let through to the merge.
    return item.sequence.value_or(0) < stored.sequence.value_or(0);
}

// The row to write for `item`, or none when the item is to be left out.
StoreResult<std::optional<core::DetectedItem>>
item_to_write(Connection& db, const core::DetectedItem& item, const MessageDetections& record)
{
    // Looks up the stored copy by id alone, so the same event found in another message, or in
    // another account, meets the row already there.
    auto stored =
        query_first_row(db, "SELECT payload FROM detectedItem WHERE id = ?", payload_text, item.id);
    if (!stored)
        return std::unexpected(std::move(stored.error()));
    if (!*stored)
        return item;
    // A stored payload that can't be read offers nothing to merge or to protect, so the new item
    // replaces it whole.
    auto previous = core::deserialize_detected_item(**stored);
    if (!previous)
        return item;
    if (is_foreign_invitation(*previous, item, record))
        return std::nullopt;
    // The copy from the later message wins; on a tie the one being saved does.
    auto merged = previous->source.sentAt > item.source.sentAt
                      ? core::merge_detected_items(*previous, item)
                      : core::merge_detected_items(item, *previous);
    // The address an event came from keeps its right to update it.
    if (previous->sentFrom)
        merged.sentFrom = previous->sentFrom;
    return merged;
}

// Tells an item about to be created from one that is already there. `save_one` needs the answer
// before the write, because afterwards the row exists in either case.
StoreResult<bool> item_exists(Connection& db, const std::string& id)
{
    auto found = db.query_optional<std::int64_t>("SELECT 1 FROM detectedItem WHERE id = ?", id);
    if (!found)
        return std::unexpected(StoreError(found.error()));
    return found->has_value();
}

// Columns and payload are filled from the same item, so that a filter on a column agrees with the
// item a reader gets from the payload. A change to one without the other would make queries select
// by outdated values.
StoreResult<void> write_item(Connection& db, const core::DetectedItem& item, std::int64_t now)
{
    auto st = db.prepare_cached(upsert_item_sql);
    if (!st)
        return std::unexpected(StoreError(st.error()));
    const auto& source = item.source;
    if (auto bound =
            st->bind_all(item.id, core::detected_kind_name(item.kind), millis(item.start),
                         millis(item.end), source.accountId, source.messageId, source.threadId,
                         millis(source.sentAt), core::detection_origin_name(source.origin),
                         item.isCancelled, core::serialize_detected_item(item), now);
        !bound)
        return std::unexpected(StoreError(bound.error()));
    return from_sql(st->run());
}

// The local day ("2025-03-10") or minute ("2025-03-10T09:30") a field of an id names, as
// minutes since 1970 read as UTC.
std::optional<std::chrono::minutes> key_time(std::string_view text)
{
    // The length is tested first, so the fixed positions 4 and 7 exist when they are read. The two
    // accepted lengths are the day form with 10 characters and the minute form with 16.
    if ((text.size() != 10 && text.size() != 16) || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    if (text.size() == 16 && (text[10] != 'T' || text[13] != ':'))
        return std::nullopt;
    // The skipped positions are the separators checked above. Every other character must be a
    // digit, which keeps `std::stoi` below from throwing on ordinary text in an id field.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (i != 4 && i != 7 && i != 10 && i != 13 && (text[i] < '0' || text[i] > '9'))
            return std::nullopt;
    const auto number = [&](std::size_t at, std::size_t n) {
        return static_cast<unsigned>(std::stoi(std::string(text.substr(at, n))));
    };
    const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(number(0, 4))),
                                          std::chrono::month(number(5, 2)),
                                          std::chrono::day(number(8, 2))};
    // Digits alone do not make a date: "2025-02-30" passes the checks above and is turned away
    // here.
    if (!ymd.ok())
        return std::nullopt;
    auto at = std::chrono::duration_cast<std::chrono::minutes>(
        std::chrono::sys_days(ymd).time_since_epoch());
    // For "2025-03-10T09:30" this adds 9 hours and 30 minutes, 570 minutes, to the midnight of
    // that day.
    if (text.size() == 16)
        at += std::chrono::hours(number(11, 2)) + std::chrono::minutes(number(14, 2));
    return at;
}

// The same item as an earlier one with its local day or minute moved by a time zone's reach:
// an id names the local date or time of the item's start, and the message read again in
// another time zone gives another one.
bool is_item_seen_from_another_zone(std::string_view new_id, std::string_view old_id)
{
    // Cuts an id at each bar, so "flight|LH400|2025-05-01" gives three fields. There is at least
    // one field even for an empty id, which makes `front()` below valid. The fields are views into
    // the id and must not outlive it.
    const auto split = [](std::string_view id) {
        std::vector<std::string_view> fields;
        for (std::size_t at = 0;;) {
            const auto bar = id.find('|', at);
            fields.push_back(id.substr(at, bar == std::string_view::npos ? bar : bar - at));
            if (bar == std::string_view::npos)
                return fields;
            at = bar + 1;
        }
    };
    const auto now = split(new_id), before = split(old_id);
    // Ids with another number of fields or another first field can't be the same item, whatever
    // their times say.
    if (now.size() != before.size() || now.front() != before.front())
        return false;
    // Holds the shift of the one field allowed to differ; a second difference makes the ids
    // unrelated. "2025-03-10T23:30" against "2025-03-11T08:30" gives 540 minutes and counts as the
    // same item, as do two neighbouring days at 24 hours, while days two apart give 48 hours and
    // do not. Equal ids leave it unset and so answer false.
    std::optional<std::chrono::minutes> moved;
    for (std::size_t i = 1; i < now.size(); ++i) {
        if (now[i] == before[i])
            continue;
        const auto a = key_time(now[i]), b = key_time(before[i]);
        // Both fields must be times of the same form: a day and a minute are not compared, as an
        // item that gained or lost its time of day has changed by more than its zone.
        if (moved || !a || !b || now[i].size() != before[i].size())
            return false;
        moved = *a > *b ? *a - *b : *b - *a;
    }
    // Zones lie at most 26 hours apart.
    return moved && *moved <= std::chrono::hours(26);
}

// A flight's id as this build writes its number: ids stored before wrote it as the mail did
// ("flight|LH0400|2025-05-01" is now "flight|LH400|2025-05-01").
std::string flight_id_with_canonical_number(const std::string& id)
{
    constexpr std::string_view prefix = "flight|";
    const auto bar = id.find('|', prefix.size());
    // An id that is no flight, or that has no bar after the number, comes back unchanged, so
    // callers may pass in any id.
    if (!id.starts_with(prefix) || bar == std::string::npos)
        return id;
    const auto number = std::string_view(id).substr(prefix.size(), bar - prefix.size());
    return std::string(prefix) + core::canonical_flight_number(number) + id.substr(bar);
}

// An item newly linked to the message that the message already yielded as a task under its
// former conversation, under a local day or time that another time zone gives, or as a flight
// under the number as written, takes over that item's dismissal, or the dismissed item would
// come back. Runs before the former item goes.
StoreResult<void> carry_dismissal(Connection& db, const core::DetectedItem& item,
                                  std::span<const std::string> previous,
                                  const std::set<std::string>& current)
{
    // Empty for an item that is no task or whose id has too few fields. The check for an empty key
    // matters: otherwise two ids without a key would compare as equal.
    const auto key = task_key_without_thread(item.id);
    const bool task = item.kind == core::DetectedKind::task && !key.empty();
    const bool flight = item.kind == core::DetectedKind::flight;
    for (const auto& old_id : previous) {
        if (old_id == item.id)
            continue;
        // Only the old id is brought to the present spelling; the new item's id is compared as it
        // stands.
        const auto compared = flight ? flight_id_with_canonical_number(old_id) : old_id;
        // A task with the same key but another conversation qualifies even if the message still
        // yields the old id. In the other two cases an old id that is still among the current
        // items is an item of its own, and its dismissal stays with it.
        if (!(task && task_key_without_thread(old_id) == key) &&
            (current.contains(old_id) ||
             (compared != item.id && !is_item_seen_from_another_zone(item.id, compared))))
            continue;
        // An old item that was not dismissed yields NULL here and changes nothing. When several
        // old ids qualify, the first dismissal copied stays, because of `dismissedAt IS NULL`.
        auto done = db.execute("UPDATE detectedItem SET dismissedAt = (SELECT dismissedAt FROM "
                               "detectedItem WHERE id = ?) WHERE id = ? AND dismissedAt IS NULL",
                               old_id, item.id);
        if (!done)
            return std::unexpected(StoreError(done.error()));
    }
    return {};
}

// Replaces everything known about one message. The order matters: old links are read before they
// are deleted, each item is written before a dismissal is copied onto it, and former items go
// last, since their rows are where the dismissals come from.
StoreResult<void> save_one(Connection& db, const MessageDetections& record, std::int64_t now)
{
    auto previous = linked_items(db, record);
    if (!previous)
        return std::unexpected(previous.error());
    // Links are dropped up front and rebuilt for the items that are written, so an item the
    // message no longer yields loses this source without being looked for.
    if (auto done =
            db.execute("DELETE FROM detectedItemSource WHERE accountID = ? AND messageID = ?",
                       record.accountID, record.messageID);
        !done)
        return std::unexpected(StoreError(done.error()));

    // Gathered before the loop, since `carry_dismissal` has to know all the ids of this message,
    // including those of items that come later in the list.
    std::set<std::string> current;
    for (const auto& item : record.items)
        current.insert(item.id);
    for (const auto& item : record.items) {
        // A refused item has no effect at all, on other meetings either.
        auto row = item_to_write(db, item, record);
        if (!row)
            return std::unexpected(row.error());
        if (!*row)
            continue;
        // Runs after the refusal check and before the write, because for an invitation it already
        // deletes other meetings.
        auto skip = apply_meeting_rule(db, item);
        if (!skip)
            return std::unexpected(skip.error());
        if (*skip)
            continue;
        // An id linked to this message before counts as existing without a query. It keeps its own
        // state, so a dismissal is looked for only when the row is new.
        const bool known = std::ranges::find(*previous, item.id) != previous->end();
        auto existed = known ? StoreResult<bool>(true) : item_exists(db, item.id);
        if (!existed)
            return std::unexpected(existed.error());
        if (auto written = write_item(db, **row, now); !written)
            return written;
        if (!*existed)
            if (auto carried = carry_dismissal(db, item, *previous, current); !carried)
                return carried;
        // `OR IGNORE` lets a record name the same item twice without failing on the second link.
        if (auto linked = db.execute("INSERT OR IGNORE INTO detectedItemSource (itemID, "
                                     "accountID, messageID) VALUES (?, ?, ?)",
                                     item.id, record.accountID, record.messageID);
            !linked)
            return std::unexpected(StoreError(linked.error()));
    }

    // Items this message used to yield and no longer does are removed, unless another message
    // still names them as found there. Ids in the current record are passed over, even refused
    // ones, whose row belongs to another sender's event.
    for (const auto& id : *previous) {
        if (current.contains(id))
            continue;
        if (auto done = db.execute("DELETE FROM detectedItem WHERE id = ? AND NOT EXISTS (SELECT "
                                   "1 FROM detectedItemSource WHERE itemID = ?)",
                                   id, id);
            !done)
            return std::unexpected(StoreError(done.error()));
    }

    // Written even when the message yielded no items, for this row is what says that it was looked
    // at, and by which version. Saving the message again replaces the row.
    if (auto done = db.execute("INSERT OR REPLACE INTO detection (accountID, messageID, version, "
                               "needsModel, detectedAt) VALUES (?, ?, ?, ?, ?)",
                               record.accountID, record.messageID, detection_version,
                               record.needsModel, now);
        !done)
        return std::unexpected(StoreError(done.error()));
    return {};
}

// Each fragment refers to `detectedItem` by its full name, because the subqueries bring in other
// tables. The two `endsAt` conditions and `startsBefore` hold one `?` each and the others none;
// `query_detected_items` relies on its callers to supply the values in that order.
std::string_view condition_sql(DetectedItemCondition condition)
{
    switch (condition) {
    case DetectedItemCondition::notCancelled:
        return "detectedItem.cancelled = 0";
    case DetectedItemCondition::notDismissed:
        return "detectedItem.dismissedAt IS NULL";
    // An item without an end is judged by its start. One with neither compares as NULL and is not
    // selected.
    case DetectedItemCondition::endsAtOrAfter:
        return "coalesce(detectedItem.endsAt, detectedItem.startsAt) >= ?";
    // A repeating meeting stays selected after its first occurrence has ended, since later ones
    // may still come; its recurrence must be a JSON string to count. The `CASE` keeps `json_type`
    // away from malformed JSON, for which SQLite raises an error that would end the whole query.
    case DetectedItemCondition::endsAtOrAfterOrRepeats:
        // A payload that is no JSON is left to the reader, which refuses it on its own.
        return "(coalesce(detectedItem.endsAt, detectedItem.startsAt) >= ? OR "
               "(detectedItem.kind = 'meeting' AND CASE WHEN json_valid(detectedItem.payload) "
               "THEN json_type(detectedItem.payload, '$.recurrence') END = 'text'))";
    case DetectedItemCondition::startsBefore:
        return "detectedItem.startsAt < ?";
    // An item passes when none of its messages is found in trash or junk, or when at least one
    // lies in a folder of another role. So one copy in the inbox outweighs another in the trash,
    // and an item whose messages are no longer stored at all remains. A source may name either the
    // `messageID` or the row id, hence the double join condition.
    case DetectedItemCondition::notOnlyInTrashOrJunk:
        return "(NOT EXISTS (SELECT 1 FROM detectedItemSource s JOIN message m ON m.accountID = "
               "s.accountID\n"
               "             AND (m.messageID = s.messageID OR m.id = s.messageID) JOIN folder f "
               "ON f.id = m.folderID\n"
               "             WHERE s.itemID = detectedItem.id AND f.role IN ('trash', 'junk')) "
               "OR EXISTS (SELECT 1 FROM detectedItemSource s JOIN message m ON m.accountID = "
               "s.accountID\n"
               "             AND (m.messageID = s.messageID OR m.id = s.messageID) JOIN folder f "
               "ON f.id = m.folderID\n"
               "             WHERE s.itemID = detectedItem.id AND f.role NOT IN ('trash', "
               "'junk')))";
    case DetectedItemCondition::ofExistingAccount:
        return "detectedItem.accountID IN (SELECT id FROM account)";
    }
    // Reached only by a value outside the enumeration; the condition then selects nothing instead
    // of everything.
    return "0";
}

} // namespace

// Returns the id up to and including its third bar, so "task|a|b|c" gives "task|a|b|", and the
// same task in another conversation gives the same key. The result is empty for other kinds and
// for ids with fewer bars, and is a view into `id`.
std::string_view task_key_without_thread(std::string_view id)
{
    if (!id.starts_with("task|"))
        return {};
    std::size_t at = 0;
    for (int bars = 0; bars < 3; ++bars) {
        at = id.find('|', at);
        if (at == std::string_view::npos)
            return {};
        ++at;
    }
    return id.substr(0, at);
}

// All records share one transaction and one time stamp. The first failure ends the loop and is
// what the transaction returns. An empty list opens no transaction at all.
StoreResult<void> save_detections(const MailStore& store, std::span<const MessageDetections> list,
                                  core::Timestamp now)
{
    if (list.empty())
        return {};
    const auto now_ms = millis(now);
    return store.write_transaction([&](Connection& db) -> StoreResult<void> {
        for (const auto& record : list)
            if (auto saved = save_one(db, record, now_ms); !saved)
                return saved;
        return {};
    });
}

// An unknown id and a stored payload that can't be read both come back as no item; an error means
// that the database read itself failed.
StoreResult<std::optional<core::DetectedItem>> detected_item(const MailStore& store,
                                                             const std::string& id)
{
    return store.read_transaction(
        [&](Connection& db) -> StoreResult<std::optional<core::DetectedItem>> {
            auto payload = query_first_row(db, "SELECT payload FROM detectedItem WHERE id = ?",
                                           payload_text, id);
            if (!payload)
                return std::unexpected(std::move(payload.error()));
            if (!*payload)
                return std::nullopt;
            auto item = core::deserialize_detected_item(**payload);
            if (!item)
                return std::nullopt;
            return std::move(*item);
        });
}

// Joins the conditions with AND in the order given. `values` must hold one entry for each
// condition that contains a `?`, in the same order, since they are bound by position.
StoreResult<std::vector<core::DetectedItem>>
query_detected_items(Connection& db, std::span<const DetectedItemCondition> conditions,
                     std::span<const platform::SqlValue> values)
{
    std::string sql = "SELECT payload FROM detectedItem WHERE ";
    // Without conditions the clause becomes `WHERE 1`, which selects every row.
    if (conditions.empty())
        sql += "1";
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        if (i > 0)
            sql += " AND ";
        sql += condition_sql(conditions[i]);
    }
    // SQLite sorts NULL first, so items without a start come before the dated ones.
    sql += " ORDER BY startsAt";
    auto st = db.prepare_cached(sql);
    if (!st)
        return std::unexpected(StoreError(st.error()));
    if (auto bound = st->bind_values(values); !bound)
        return std::unexpected(StoreError(bound.error()));
    std::vector<core::DetectedItem> items;
    for (;;) {
        auto more = st->step();
        if (!more)
            return std::unexpected(StoreError(more.error()));
        if (!*more)
            return items;
        // A row whose payload is not text reads as no item, as one that is no JSON does.
        auto payload = payload_text(*st);
        if (!payload)
            return std::unexpected(StoreError(payload.error()));
        // A payload that doesn't parse is left out, so one damaged row does not hide the others.
        if (auto item = core::deserialize_detected_item(*payload))
            items.push_back(std::move(*item));
    }
}

// The three deletes run on the caller's connection, which has to provide the transaction if they
// are to take effect together. `addedToCalendar` is not touched, so the record of what was added
// to the calendar outlives the account.
StoreResult<void> delete_account_detections(Connection& db, const std::string& account_id)
{
    // Items of the account go with their sources; an item another account's mail found too
    // only loses the sources in this account's messages.
    for (const char* sql : {"DELETE FROM detectedItem WHERE accountID = ?",
                            "DELETE FROM detectedItemSource WHERE accountID = ?",
                            "DELETE FROM detection WHERE accountID = ?"}) {
        if (auto done = db.execute(sql, account_id); !done)
            return std::unexpected(StoreError(done.error()));
    }
    return {};
}

// No value means that there is no record of a detector having looked at this message.
// `message_key` must be formed the same way as the `messageID` given to `save_detections`, or the
// row is not found.
StoreResult<std::optional<DetectionState>>
detection_state(Connection& db, const std::string& account_id, const std::string& message_key)
{
    return query_first_row(
        db, "SELECT version, needsModel FROM detection WHERE accountID = ? AND messageID = ?",
        [](const platform::Statement& row) -> StoreResult<DetectionState> {
            auto version = row.get<std::int64_t>(0);
            auto needs_model = row.get<std::int64_t>(1);
            if (!version)
                return std::unexpected(StoreError(version.error()));
            if (!needs_model)
                return std::unexpected(StoreError(needs_model.error()));
            return DetectionState{*version, *needs_model != 0};
        },
        account_id, message_key);
}

// These words are stored by `record_calendar_addition` and searched for by
// `calendar_additions_matching`. Changing one would cut the search off from the rows already
// written.
std::string_view calendar_destination(const core::CalendarEntry& entry)
{
    return entry.isReminder ? "reminders" : "calendar";
}

// Looks for an earlier addition in two steps: first by the entry's own id, then, as the id may
// have changed, by destination, start and title. `byKey` tells the caller which of the two
// matched.
StoreResult<std::optional<CalendarAdditionMatch>>
calendar_additions_matching(Connection& db, const core::CalendarEntry& entry,
                            const platform::TimeZone& zone)
{
    using Match = std::optional<CalendarAdditionMatch>;
    auto read_row = [](const platform::Statement& row) -> StoreResult<CalendarAdditionMatch> {
        auto title = from_sql(row.get<std::string>(0));
        auto added = from_sql(row.get<std::int64_t>(1));
        if (!title)
            return std::unexpected(title.error());
        if (!added)
            return std::unexpected(added.error());
        auto added_at = millis_to_timestamp(*added);
        if (!added_at)
            return std::unexpected(added_at.error());
        return CalendarAdditionMatch{std::move(*title), *added_at, false};
    };

    // `key` is a keyword in SQLite, hence the quotes around the column name.
    auto by_key = db.prepare_cached("SELECT title, addedAt FROM addedToCalendar WHERE \"key\" = ?");
    if (!by_key)
        return std::unexpected(StoreError(by_key.error()));
    if (auto bound = by_key->bind_all(entry.id); !bound)
        return std::unexpected(StoreError(bound.error()));
    auto found = by_key->step();
    if (!found)
        return std::unexpected(StoreError(found.error()));
    if (*found) {
        auto match = read_row(*by_key);
        if (!match)
            return std::unexpected(match.error());
        match->byKey = true;
        return Match(std::move(*match));
    }

    // Saturating arithmetic: a window edge beyond the representable range is clamped to it.
    const auto start_ms = millis(entry.start);
    // A sum can overflow only in the direction of `delta`, so the sign of `delta` picks the limit
    // to return.
    const auto clamp_add = [](std::int64_t value, std::int64_t delta) {
        std::int64_t out = 0;
        if (__builtin_add_overflow(value, delta, &out))
            return delta < 0 ? std::numeric_limits<std::int64_t>::min()
                             : std::numeric_limits<std::int64_t>::max();
        return out;
    };
    std::int64_t from = 0;
    std::int64_t to = 0;
    // An all-day entry matches additions that start within 24 hours (86,400,000 ms) from the
    // beginning of its day in `zone`, so a different time within that day does not matter.
    if (entry.isAllDay) {
        from = zone.start_of_day(core::floor_to_millis(entry.start));
        to = clamp_add(from, 86'400'000);
    } else {
        // With the end excluded, a start of 09:30:00.000 matches additions from 09:29:01.000 to
        // 09:30:59.999, less than a minute to either side.
        from = clamp_add(start_ms, -59'000);
        to = clamp_add(start_ms, 60'000);
    }
    auto window = db.prepare_cached("SELECT title, addedAt FROM addedToCalendar WHERE destination "
                                    "= ? AND startsAt >= ? AND startsAt < ?");
    if (!window)
        return std::unexpected(StoreError(window.error()));
    if (auto bound = window->bind_all(calendar_destination(entry), from, to); !bound)
        return std::unexpected(StoreError(bound.error()));
    // Titles are compared in normalised form on both sides. That can't be done in the SQL, so the
    // window narrows the rows and the loop checks each title until one fits.
    const std::string wanted = core::normalize_words(entry.title);
    for (;;) {
        auto more = window->step();
        if (!more)
            return std::unexpected(StoreError(more.error()));
        if (!*more)
            return Match{};
        auto match = read_row(*window);
        if (!match)
            return std::unexpected(match.error());
        if (core::normalize_words(match->title) == wanted)
            return Match(std::move(*match));
    }
}

// Open tasks of the given accounts that start at or after `from` and before `to`, so adjoining
// ranges do not report a deadline twice.
StoreResult<std::vector<TaskDeadline>>
task_deadlines_between(Connection& db, core::Timestamp from, core::Timestamp to,
                       std::span<const std::string> account_ids)
{
    std::vector<TaskDeadline> deadlines;
    // No accounts means no deadlines, not the deadlines of every account.
    if (account_ids.empty())
        return deadlines;
    // Title and all-day flag exist only in the payload. The `CASE` turns malformed JSON into NULL,
    // as `json_extract` would otherwise fail the query; such a task is still listed, with an empty
    // title and as not all-day.
    std::string sql = "SELECT coalesce(json_extract(CASE WHEN json_valid(payload) THEN payload "
                      "END, '$.title'), ''), startsAt,\n"
                      "coalesce(json_extract(CASE WHEN json_valid(payload) THEN payload END, "
                      "'$.isAllDay'), 0), threadID\n"
                      "FROM detectedItem\n"
                      "WHERE kind = 'task' AND cancelled = 0 AND dismissedAt IS NULL AND startsAt "
                      "IS NOT NULL\n"
                      "AND startsAt >= ? AND startsAt < ? AND accountID IN (";
    sql += placeholders(account_ids.size());
    sql += ")\nORDER BY startsAt";
    auto st = db.prepare_cached(sql);
    if (!st)
        return std::unexpected(StoreError(st.error()));
    // Positions follow the text of the statement: `from` is 1, `to` is 2 and the accounts start at
    // 3. The number of placeholders comes from the same span, so the two agree.
    int index = 0;
    for (const platform::SqlValue& value :
         {platform::SqlValue(millis(from)), platform::SqlValue(millis(to))})
        if (auto bound = st->bind(++index, value); !bound)
            return std::unexpected(StoreError(bound.error()));
    for (const auto& id : account_ids)
        if (auto bound = st->bind(++index, id); !bound)
            return std::unexpected(StoreError(bound.error()));
    for (;;) {
        auto more = st->step();
        if (!more)
            return std::unexpected(StoreError(more.error()));
        if (!*more)
            return deadlines;
        auto title = from_sql(st->get<std::string>(0));
        auto starts = from_sql(st->get<std::int64_t>(1));
        auto all_day = from_sql(st->get<std::int64_t>(2));
        auto thread = from_sql(st->get<std::string>(3));
        if (!title || !starts || !all_day || !thread)
            return std::unexpected(!title     ? title.error()
                                   : !starts  ? starts.error()
                                   : !all_day ? all_day.error()
                                              : thread.error());
        auto starts_at = millis_to_timestamp(*starts);
        if (!starts_at)
            return std::unexpected(starts_at.error());
        deadlines.push_back({std::move(*title), *starts_at, *all_day != 0, std::move(*thread)});
    }
}

// Adding the same entry again replaces its row, so `addedAt` holds the latest time. The id stored
// as key is what `calendar_additions_matching` tries first, and title, start and destination serve
// its second search.
StoreResult<void> record_calendar_addition(const MailStore& store, const core::CalendarEntry& entry,
                                           core::Timestamp now)
{
    return store.write_transaction([&](Connection& db) -> StoreResult<void> {
        auto done = db.execute("INSERT OR REPLACE INTO addedToCalendar (\"key\", destination, "
                               "title, startsAt, calendarItemID, addedAt)\n"
                               "VALUES (?, ?, ?, ?, ?, ?)",
                               entry.id, calendar_destination(entry), entry.title,
                               millis(entry.start), nullptr, millis(now));
        if (!done)
            return std::unexpected(StoreError(done.error()));
        return {};
    });
}

// Writes the verdicts in one transaction; an id without a message updates no row and is not an
// error.
StoreResult<void> set_phishing_verdict(const MailStore& store,
                                       std::span<const PhishingVerdict> verdicts)
{
    if (verdicts.empty())
        return {};
    return store.write_transaction([&](Connection& db) -> StoreResult<void> {
        for (const auto& verdict : verdicts) {
            const auto reasons = platform::write_json_compact(nlohmann::json(verdict.reasons));
            // The impersonated name is kept only with a positive verdict. Otherwise NULL is
            // written, which also clears a name left by an earlier one.
            std::optional<std::string> impersonating;
            if (verdict.isPhishing)
                impersonating = verdict.impersonating;
            // A message whose decision the user's correction settled keeps its verdict once it has
            // reasons; without them it is still filled in. `coalesce` is needed because comparing
            // a NULL `decisionSource` with `<>` gives NULL, which would leave out every message
            // that has no source yet.
            auto done = db.execute(
                "UPDATE message SET isPhishing = ?, phishingReasons = ?, phishingImpersonating = "
                "?\nWHERE id = ? AND (coalesce(decisionSource, '') <> 'correction' OR "
                "phishingReasons IS NULL)",
                verdict.isPhishing, reasons, impersonating, verdict.id);
            if (!done)
                return std::unexpected(StoreError(done.error()));
        }
        return {};
    });
}

// Finds the `checkedBy` value that clearly dominates the account's latest received mail, at most
// 200 messages. It answers none unless there are enough messages, enough different sender domains
// and a large enough share, so a few odd messages can't decide the result.
StoreResult<std::optional<std::string>> recent_sender_checks(const MailStore& store,
                                                             const std::string& account_id)
{
    return store.read_transaction([&](Connection& db) -> StoreResult<std::optional<std::string>> {
        auto address =
            db.query_optional<std::string>("SELECT address FROM account WHERE id = ?", account_id);
        if (!address)
            return std::unexpected(StoreError(address.error()));
        // SQLite's lower() folds ASCII only, so the bound address is folded the same way.
        const std::string own = core::unicode::ascii_lower(address->value_or(""));
        // The account's own address and the sent and drafts folders are left out, so that what the
        // user wrote does not count as received mail.
        auto st = db.prepare_cached(
            "SELECT message.checkedBy, message.fromAddress FROM message JOIN folder ON folder.id "
            "= message.folderID\n"
            "WHERE message.accountID = ? AND message.checkedBy IS NOT NULL AND "
            "lower(message.fromAddress) <> ?\n"
            "AND folder.role NOT IN ('sent', 'drafts')\n"
            "ORDER BY message.date DESC LIMIT 200");
        if (!st)
            return std::unexpected(StoreError(st.error()));
        if (auto bound = st->bind_all(account_id, own); !bound)
            return std::unexpected(StoreError(bound.error()));
        // Counts the messages of one `checkedBy` value and the distinct domains of their senders.
        struct Tally {
            std::size_t rows = 0;
            std::set<std::string> domains;
        };
        std::map<std::string, Tally> by_checker;
        std::size_t total = 0;
        for (;;) {
            auto more = st->step();
            if (!more)
                return std::unexpected(StoreError(more.error()));
            if (!*more)
                break;
            auto checker = st->get<std::string>(0);
            auto from = st->get<std::string>(1);
            if (!checker)
                return std::unexpected(StoreError(checker.error()));
            if (!from)
                return std::unexpected(StoreError(from.error()));
            // Counted before the "-" rows are passed over: they belong to no checker but do
            // enlarge the total, which lowers every checker's share.
            ++total;
            if (*checker == "-")
                continue;
            // The domain is what follows the last `@`, in lower case so that spelling does not
            // make two of one. Addresses without an `@` all count as one empty domain.
            const auto at = from->rfind('@');
            auto& tally = by_checker[*checker];
            ++tally.rows;
            tally.domains.insert(at == std::string::npos
                                     ? std::string()
                                     : core::to_lower_unicode(from->substr(at + 1)));
        }
        // With fewer than ten messages, or with nothing but "-" rows, there is too little to judge
        // by. This also ensures that `begin()` below points to an entry.
        if (total < 10 || by_checker.empty())
            return std::nullopt;
        // Most rows wins; between equal counts the value that sorts last.
        auto leading = by_checker.begin();
        for (auto it = by_checker.begin(); it != by_checker.end(); ++it)
            if (it->second.rows >= leading->second.rows)
                leading = it;
        // The leader needs senders from at least three domains and four fifths of all counted
        // messages, tested in whole numbers. Of 50 messages, 40 suffice (200 against 200), while
        // 39 do not (195 against 200).
        if (leading->second.domains.size() < 3 || leading->second.rows * 5 < total * 4)
            return std::nullopt;
        return leading->first;
    });
}

} // namespace wh::store
