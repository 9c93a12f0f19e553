/*
 * Stores the user's own categories as JSON payloads in `userCategory` and their members as
 * comma-separated id lists in `message.userCategoryIDs`, and keeps the two in step. Functions that
 * take a `Connection` run inside whatever transaction the caller holds, while those that take a
 * `MailStore` open their own. Storing a category whose definition changed marks it `startsOver`; a
 * later pass picks up the marked ones, strips their members outside hand-filed threads, files
 * those messages again by rule and clears the mark. A sender can also be put into or out of a
 * category, which rewrites that sender's stored messages and remembers the built-in category
 * chosen for the address.
 */
#include "store/category_queries.hpp"

#include "core/records.hpp"
#include "core/stored_json.hpp"
#include "store/messages.hpp"
#include "store/rows.hpp"
#include "store/rule_queries.hpp"
#include "store/statements.hpp"

#include <algorithm>
#include <utility>

namespace wh::store {

namespace {

using platform::Connection;

// ",X," — the form in which membership of X is tested inside ",a,b,c,".
std::string membership_pattern(std::string_view category_id)
{
    // The commas at both ends keep an id from matching inside a longer one: "work" becomes
    // ",work,", which is not found in ",homework,".
    std::string pattern = ",";
    pattern += category_id;
    pattern += ',';
    return pattern;
}

// A message is in X when its list, wrapped in commas, holds ",X,"; X is taken out by
// replacing that piece with a single comma and trimming the wrapping commas again.
constexpr std::string_view in_category_sql = "instr(',' || message.userCategoryIDs || ',', ?1) > 0";
// Threads that hold a message the user filed into X by hand, unless they later took the
// thread out of X again.
constexpr std::string_view outside_hand_filed_threads_sql =
    "message.threadID NOT IN (\n"
    "    SELECT filed.threadID FROM correction JOIN message filed ON filed.id = "
    "correction.messageRowID\n"
    "    WHERE correction.field = 'category' AND correction.value = ?2\n"
    "    AND NOT EXISTS (SELECT 1 FROM categoryExclusion\n"
    "        WHERE categoryExclusion.threadID = filed.threadID\n"
    "        AND categoryExclusion.categoryID = ?2))";

// A missing definition and a blank one both come out as the empty string, so going from one to the
// other, or adding outer spaces, does not count as a change.
std::string trimmed_definition(const std::optional<std::string>& definition)
{
    return std::string(core::trim_white_space(definition.value_or("")));
}

// The order of the tests matters: a value in `sortBefore` means sorting is under way, whatever
// `unsorted` says. The definition is looked at last, and just to tell the two waiting states
// apart.
CategorySorting sorting_of(const core::StoredCategory& category)
{
    if (category.sortBefore)
        return CategorySorting::sorting;
    if (!category.unsorted)
        return CategorySorting::none;
    if (!category.definition || trimmed_definition(category.definition).empty())
        return CategorySorting::waiting;
    return CategorySorting::waitingByDescription;
}

// Every readable category payload, in the database's order.
StoreResult<std::vector<core::StoredCategory>> stored_categories(Connection& db)
{
    auto payloads = query_payloads(db, "SELECT payload FROM userCategory");
    if (!payloads)
        return std::unexpected(payloads.error());
    std::vector<core::StoredCategory> categories;
    for (const auto& payload : *payloads) {
        // A payload that cannot be read is passed over instead of failing the call, so one bad row
        // does not hide the other categories.
        if (auto category = core::read_stored_category_json(payload))
            categories.push_back(std::move(*category));
    }
    return categories;
}

} // namespace

// Here an unreadable payload is an error for the caller, unlike in the reads from the table below,
// which treat it as absent.
StoreResult<core::StoredCategory> parse_stored_category(std::string_view payload)
{
    auto category = core::read_stored_category_json(payload);
    if (!category)
        return std::unexpected(StoreError::json(category.error()));
    return std::move(*category);
}

// Gives an empty result for a missing row, a NULL payload and an unreadable payload alike; an
// error means that the query itself failed. `store_user_category` therefore treats an unreadable
// category as a new one and writes over it.
StoreResult<std::optional<core::StoredCategory>> user_category(Connection& db,
                                                               const std::string& id)
{
    auto payload = db.query_optional<std::optional<std::string>>(
        "SELECT payload FROM userCategory WHERE id = ?", id);
    if (!payload)
        return std::unexpected(StoreError(payload.error()));
    // The outer optional says whether the row exists, the inner one whether its payload is NULL;
    // both must be checked before the text is reached.
    if (!*payload || !**payload)
        return std::nullopt;
    auto category = core::read_stored_category_json(***payload);
    if (!category)
        return std::nullopt;
    return std::move(*category);
}

// The whole payload is replaced, so a caller must fill in every field it wants kept. On a conflict
// the row is updated in place, not deleted and inserted again.
StoreResult<void> upsert_user_category(Connection& db, const core::StoredCategory& category)
{
    return execute_statement(db,
                             "INSERT INTO userCategory (id, payload) VALUES (?, ?) ON CONFLICT(id) "
                             "DO UPDATE SET payload = excluded.payload",
                             category.id, core::write_json(category));
}

// The entry holds what the user edits but not how far sorting has come, so that progress has to be
// fetched from the stored category and merged in before the write.
StoreResult<void> store_user_category(Connection& db, const CategoryEntry& entry)
{
    core::StoredCategory category;
    category.id = entry.id;
    category.name = entry.name;
    category.symbol = entry.symbol;
    category.definition = entry.definition;
    auto stored = user_category(db, entry.id);
    if (!stored)
        return std::unexpected(stored.error());
    if (!*stored ||
        trimmed_definition((*stored)->definition) != trimmed_definition(entry.definition)) {
        // The progress fields stay at their defaults here, since progress made under another
        // definition says nothing about this one. The mark is what
        // `select_restarting_category_ids` looks for.
        category.startsOver = true;
    } else {
        // A new name or symbol alone keeps the progress. `startsOver` is copied too, or renaming a
        // category before its pending re-sort has run would cancel that re-sort.
        category.sortBefore = (*stored)->sortBefore;
        category.sorted = (*stored)->sorted;
        category.unsorted = (*stored)->unsorted;
        category.startsOver = (*stored)->startsOver;
    }
    return upsert_user_category(db, category);
}

// The stored progress is read and written back in one write transaction, so progress saved by
// another writer cannot slip in between and be overwritten.
StoreResult<void> update_user_category(const MailStore& store, const CategoryEntry& entry)
{
    return store.write_transaction(
        [&](Connection& db) { return store_user_category(db, entry); });
}

// The set makes the list sorted and free of duplicates, and no comma stands at either end: "b" and
// "a" give "a,b", an empty set gives "". The SQL here that wraps a list in commas and trims it
// again relies on this form.
std::string join_category_ids(const std::set<std::string>& ids)
{
    std::string joined;
    for (const auto& id : ids) {
        if (!joined.empty())
            joined += ',';
        joined += id;
    }
    return joined;
}

// Adds the category and never takes one away. Earlier messages are already written when a later
// one fails, so the caller should hold a transaction around the call.
StoreResult<void> set_message_category_ids(Connection& db, const std::string& category_id,
                                           std::span<const std::string> message_ids)
{
    for (const auto& id : message_ids) {
        auto stored =
            db.query_optional<std::string>("SELECT userCategoryIDs FROM message WHERE id = ?", id);
        if (!stored)
            return std::unexpected(StoreError(stored.error()));
        // An id without a message row is skipped, not treated as an error.
        if (!*stored)
            continue;
        const auto pieces = core::split_sorted_unique(**stored);
        std::set<std::string> ids(pieces.begin(), pieces.end());
        // The insertion reports false when the message already has the category, which saves a
        // needless write.
        if (!ids.insert(category_id).second)
            continue;
        if (auto written =
                execute_statement(db, "UPDATE message SET userCategoryIDs = ? WHERE id = ?",
                                  join_category_ids(ids), id);
            !written)
            return written;
    }
    return {};
}

// Takes the category from the messages that hold it, hand-filed threads aside, and gives it back
// to those of them that one of its rules matches. Messages that did not hold it before are not
// looked at.
StoreResult<void> resort_user_category(const MailStore& store, const std::string& category_id,
                                       std::optional<std::span<const core::MailRule>> rules)
{
    // Owns the rules when the caller passed none; `rules` then points into it, so it must live as
    // long as the span is used.
    std::vector<core::MailRule> read_rules;
    if (!rules) {
        auto stored = mail_rules(store);
        if (!stored)
            return std::unexpected(stored.error());
        read_rules = std::move(*stored);
        rules = std::span<const core::MailRule>(read_rules);
    }
    std::vector<core::MailRule> category_rules;
    std::size_t position = 0;
    while (auto rule = core::next_rule_for_category(*rules, position, category_id))
        category_rules.push_back(std::move(*rule));

    // Stripping, refiling and resetting the progress share one transaction, so readers never see
    // the category emptied but not yet refiled.
    return store.write_transaction([&](Connection& db) -> StoreResult<void> {
        const std::string pattern = membership_pattern(category_id);
        const std::string where =
            std::string(in_category_sql) + " AND " + std::string(outside_hand_filed_threads_sql);
        // The ids must be collected before the update below: it removes the very membership that
        // `where` tests, and afterwards these messages could no longer be found.
        auto held = query_column<std::string>(db, "SELECT message.id FROM message WHERE " + where,
                                              pattern, category_id);
        if (!held)
            return std::unexpected(held.error());
        // With X as the id, "a,X,b" is wrapped to ",a,X,b,", becomes ",a,b," and is trimmed to
        // "a,b"; a list of X alone shrinks to "," and then to "". Parameter ?1 is the id with its
        // commas, ?2 the bare id.
        if (auto taken = execute_statement(db,
                                           "UPDATE message SET userCategoryIDs = "
                                           "trim(replace(',' || userCategoryIDs || ',', ?1, ','), "
                                           "',')\n    WHERE " +
                                               where,
                                           pattern, category_id);
            !taken)
            return taken;

        // A chunk at a time: a category may hold most of the mail, and its rows are not kept.
        constexpr std::size_t chunk = 500;
        const std::span<const std::string> all(*held);
        // Without rules for the category the loop does not run, and the stripped messages stay out
        // of it. Otherwise 1,200 ids, for example, are handled as 500, 500 and 200.
        for (std::size_t start = 0; !category_rules.empty() && start < all.size();
             start += chunk) {
            const auto piece = all.subspan(start, std::min(chunk, all.size() - start));
            auto messages = messages_by_ids(db, piece);
            if (!messages)
                return std::unexpected(messages.error());
            std::vector<std::string> caught;
            for (const auto& message : *messages) {
                if (message_matches_any_rule(category_rules, message))
                    caught.push_back(message.id);
            }
            if (auto given = set_message_category_ids(db, category_id, caught); !given)
                return given;
        }

        auto category = user_category(db, category_id);
        if (!category)
            return std::unexpected(category.error());
        // A category without a readable row has no progress to reset; the changes to the messages
        // still stand.
        if (!*category)
            return {};
        (*category)->sortBefore = std::nullopt;
        (*category)->sorted = 0;
        (*category)->unsorted = true;
        (*category)->startsOver = false;
        // The category now counts as waiting in `sorting_of`. Its `startsOver` mark is cleared in
        // the same transaction as the refiling, so a re-sort cut short before the commit leaves
        // the mark for the next pass.
        return upsert_user_category(db, **category);
    });
}

StoreResult<std::vector<std::string>> select_restarting_category_ids(Connection& db)
{
    // `json_extract` raises an error on malformed JSON, which would fail the whole query; the CASE
    // turns such a payload into NULL, and its row drops out. A JSON true is extracted as 1.
    return query_column<std::string>(db,
                                     "SELECT id FROM userCategory WHERE json_extract(CASE WHEN "
                                     "json_valid(payload) THEN payload END, '$.startsOver') = 1");
}

StoreResult<void> resort_restarting_categories(const MailStore& store)
{
    auto ids =
        store.read_transaction([](Connection& db) { return select_restarting_category_ids(db); });
    if (!ids)
        return std::unexpected(ids.error());
    // Each category is re-sorted in a transaction of its own. If one fails, those before it are
    // done and unmarked, while it and the rest stay marked, so a later call carries on from there.
    for (const auto& id : *ids) {
        if (auto done = resort_user_category(store, id); !done)
            return done;
    }
    return {};
}

// The row and the memberships should go in one transaction, or messages could be left naming a
// category that no longer exists.
StoreResult<void> remove_user_category(Connection& db, const std::string& category_id)
{
    if (auto removed = execute_statement(db, "DELETE FROM userCategory WHERE id = ?", category_id);
        !removed)
        return removed;
    return execute_statement(
        db,
        "UPDATE message SET userCategoryIDs = trim(replace(',' || userCategoryIDs || ',', ?1, "
        "','), ',')\n    WHERE instr(',' || userCategoryIDs || ',', ?1) > 0",
        membership_pattern(category_id));
}

StoreResult<void> delete_user_category(const MailStore& store, const std::string& category_id)
{
    return store.write_transaction(
        [&](Connection& db) { return remove_user_category(db, category_id); });
}

StoreResult<std::vector<CategoryEntry>> select_user_categories(Connection& db)
{
    auto stored = stored_categories(db);
    if (!stored)
        return std::unexpected(stored.error());
    std::vector<CategoryEntry> entries;
    entries.reserve(stored->size());
    for (const auto& category : *stored)
        entries.push_back(core::user_category(category));
    return entries;
}

StoreResult<std::vector<CategoryEntry>> user_categories(const MailStore& store)
{
    auto entries =
        store.read_transaction([](Connection& db) { return select_user_categories(db); });
    if (!entries)
        return entries;
    // The lower-cased name is worked out once per entry, not at each comparison of the sort.
    std::vector<std::pair<std::string, CategoryEntry>> keyed;
    keyed.reserve(entries->size());
    for (auto& entry : *entries)
        keyed.emplace_back(core::to_lower_unicode(entry.name), std::move(entry));
    // Names that differ only in case have equal keys, and the stable sort leaves them in the order
    // the database gave.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<CategoryEntry> sorted;
    sorted.reserve(keyed.size());
    for (auto& [key, entry] : keyed)
        sorted.push_back(std::move(entry));
    return sorted;
}

StoreResult<std::map<std::string, CategorySorting>> read_user_categories(Connection& db)
{
    auto stored = stored_categories(db);
    if (!stored)
        return std::unexpected(stored.error());
    std::map<std::string, CategorySorting> states;
    for (const auto& category : *stored)
        states.insert_or_assign(category.id, sorting_of(category));
    return states;
}

StoreResult<SenderCategoryChange> set_sender_category(const MailStore& store,
                                                      std::string_view address,
                                                      const std::string& builtin_category_id,
                                                      const std::string& user_category_id, bool add,
                                                      core::Timestamp now)
{
    return store.write_transaction([&](Connection& db) {
        return change_sender_category(db, address, builtin_category_id, user_category_id, add,
                                      now);
    });
}

// The result describes the state before the change: the former override, if any, and each affected
// message with its old categories and decision source. Both are therefore read before anything is
// written.
StoreResult<SenderCategoryChange> change_sender_category(Connection& db, std::string_view address,
                                                         const std::string& builtin_category_id,
                                                         const std::string& user_category_id,
                                                         bool add, core::Timestamp now)
{
    SenderCategoryChange change;
    change.address = core::to_lower_unicode(address);
    auto previous = db.query_optional<std::string>(
        "SELECT categoryID FROM senderOverride WHERE address = ?", change.address);
    if (!previous)
        return std::unexpected(StoreError(previous.error()));
    change.previousOverride = std::move(*previous);

    // The address is lower-cased in full, as new mail is looked up by it, but SQLite's
    // lower() knows only the ASCII letters: addresses with other letters are compared here.
    auto rows = query_rows(
        db,
        "SELECT id, fromAddress, categoryID, userCategoryIDs, decisionSource FROM message "
        "WHERE lower(fromAddress) = ?1 OR length(CAST(fromAddress AS BLOB)) <> "
        "length(fromAddress)",
        [&](const platform::Statement& row) -> StoreResult<std::optional<SenderMessageRow>> {
            RowFields fields(row);
            std::string from;
            fields.take(from, "fromAddress");
            if (fields.error())
                return std::unexpected(*fields.error());
            // The query also lets through every address with a non-ASCII letter, whoever it
            // belongs to: "JOSÉ" has 4 characters but 5 bytes, so its two lengths differ. This
            // comparison drops the other senders; an empty result means "not this sender", not a
            // failure.
            if (core::to_lower_unicode(from) != change.address)
                return std::nullopt;
            SenderMessageRow out;
            fields.take(out.id, "id");
            fields.take(out.categoryID, "categoryID");
            fields.take(out.userCategoryIDs, "userCategoryIDs");
            fields.take(out.decisionSource, "decisionSource");
            if (fields.error())
                return std::unexpected(*fields.error());
            return out;
        },
        change.address);
    if (!rows)
        return std::unexpected(rows.error());
    for (auto& row : *rows)
        if (row)
            change.rows.push_back(std::move(*row));

    // The lists are rebuilt from the copies in `change.rows`, which stay untouched. Taking out a
    // category that a message does not have changes nothing in its list, but its built-in category
    // and decision source are written either way.
    for (const auto& row : change.rows) {
        const auto pieces = core::split_sorted_unique(row.userCategoryIDs);
        std::set<std::string> ids(pieces.begin(), pieces.end());
        if (add)
            ids.insert(user_category_id);
        else
            ids.erase(user_category_id);
        if (auto written = execute_statement(
                db,
                "UPDATE message SET categoryID = ?, decisionSource = 'correction', "
                "userCategoryIDs = ? WHERE id = ?",
                builtin_category_id, join_category_ids(ids), row.id);
            !written)
            return std::unexpected(written.error());
    }
    // The override is stored even when no message matched, and also when the user category is
    // being taken away, since it records the built-in category.
    if (auto remembered =
            execute_statement(db,
                              "INSERT OR REPLACE INTO senderOverride (address, "
                              "categoryID, updatedAt) VALUES (?, ?, ?)",
                              change.address, builtin_category_id, timestamp_to_millis(now));
        !remembered)
        return std::unexpected(remembered.error());
    return change;
}

} // namespace wh::store
