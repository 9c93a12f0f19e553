/*
 * Carries out the commands that list, edit, save, delete, assign, remove and sort mail categories.
 * Commands obtain the mail services first and turn store failures into database sentences; those
 * that write also announce a change to all accounts once the writing is done. Two kinds of
 * category run through the code: the three built-in ids, which fill a message's single category
 * column, and user categories, which are kept as a comma-separated list on the message. Work that
 * must hold together runs in one write transaction, and a category found missing there leaves
 * through a flag rather than an error, so the command can answer with its own sentence. Removal
 * hands back a token of exactly what it changed, and undo works from that token alone.
 */
#include "core/categories.hpp"

#include "api/commands/run.hpp"
#include "api/hygiene/hygiene.hpp"
#include "api/hygiene/support.hpp"
#include "api/state/command_helpers.hpp"
#include "api/triage/notify.hpp"
#include "core/unicode.hpp"
#include "store/accounts.hpp"
#include "store/category_queries.hpp"
#include "store/rule_queries.hpp"
#include "store/threads.hpp"
#include "store/unread_counts.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace wh::api {

namespace {

using platform::Connection;
using platform::Statement;
using store::StoreError;
using store::StoreResult;

// Counted in characters, not bytes. The cut comes before trimming in categories_save, so leading
// blanks use up part of it.
constexpr std::size_t definition_limit = 300;

// Lets the statements run directly here fail with the same error type as the store functions, so
// both can share one transaction result.
StoreError sql_error(platform::SqliteError error)
{
    return StoreError(std::move(error));
}

// The comparison is exact. An id outside these three is looked up among the user categories, so a
// built-in id missing here would be reported as gone unless a user category happened to carry it.
bool is_builtin_category(std::string_view id)
{
    return id == "primary" || id == "updates" || id == "promotions";
}

// One hit is enough, so the search cursor is local and dropped. categories_apply_rules keeps its
// cursor instead, to walk through all the matches.
bool has_enabled_rule_for(std::span<const core::MailRule> rules, std::string_view category_id)
{
    std::size_t position = 0;
    return core::next_rule_for_category(rules, position, category_id).has_value();
}

// Every category, built-in ones first, with its unread count and what its tab shows about
// sorting.
StoreResult<std::vector<views::CategoryView>> list_categories(const store::MailStore& db)
{
    // Built-in entries come first and the user's own are appended; the loop below keeps this order
    // in the result.
    auto entries = core::default_categories();
    auto own = store::user_categories(db);
    if (!own)
        return std::unexpected(std::move(own.error()));
    entries.insert(entries.end(), own->begin(), own->end());

    // One filter per category lets a single call count them all. The same filter is the key when
    // the count is looked up again below.
    std::vector<store::ThreadFilter> filters;
    filters.reserve(entries.size());
    for (const auto& entry : entries)
        filters.push_back(store::ThreadFilter::category(entry.id));
    auto counts = store::unread_counts(db, filters);
    if (!counts)
        return std::unexpected(std::move(counts.error()));
    // This read is separate from those of the categories, counts and rules, so a category may be
    // absent from the map. The lookup below then treats it as not waiting.
    auto sorting =
        db.read_transaction([](Connection& c) { return store::read_user_categories(c); });
    if (!sorting)
        return std::unexpected(std::move(sorting.error()));
    auto rules = store::mail_rules(db);
    if (!rules)
        return std::unexpected(std::move(rules.error()));

    std::vector<views::CategoryView> list;
    list.reserve(entries.size());
    for (auto& entry : entries) {
        const auto count = counts->find(store::ThreadFilter::category(entry.id));
        // Stays None for built-in categories and for user categories that are not waiting. A
        // waiting category that no rule files into also shows None, since categories_apply_rules
        // would have no rule to gather mail with.
        views::CategorySortingView shown = views::sorting::None{};
        if (!entry.isBuiltIn) {
            const auto state = sorting->find(entry.id);
            const bool waiting = state != sorting->end() &&
                                 (state->second == store::CategorySorting::waiting ||
                                  state->second == store::CategorySorting::waitingByDescription);
            if (waiting && has_enabled_rule_for(*rules, entry.id))
                shown = views::sorting::Waiting{false};
        }
        // The entry's strings are moved out here, so the lookups that need its id have to come
        // before this step. A category without a count shows 0 unread.
        list.push_back({
            .id = std::move(entry.id),
            .name = std::move(entry.name),
            .shortName = std::move(entry.shortName),
            .definition = std::move(entry.definition),
            .isBuiltIn = entry.isBuiltIn,
            .symbol = std::move(entry.symbol),
            .unread = hygiene::saturating_u32(count == counts->end() ? 0 : count->second),
            .sorting = std::move(shown),
        });
    }
    return list;
}

// At most `limit` characters of the text, cut on a character boundary.
std::string_view first_characters(std::string_view text, std::size_t limit)
{
    // The offset advances by the byte length of each decoded character while n counts characters.
    // With a limit of 2, "añb" in UTF-8 moves the offset to 1 and then 3, giving "añ". The result
    // is a view into the text and must not outlive it.
    std::size_t pos = 0;
    for (std::size_t n = 0; n < limit && pos < text.size(); ++n)
        pos += core::unicode::decode_at(text, pos).len;
    return text.substr(0, pos);
}

// Absent text and text of nothing but white space both give nullopt, so an empty definition has a
// single form and two definitions can be compared without regard to blanks at their ends.
std::optional<std::string> trimmed_definition(std::optional<std::string_view> text)
{
    if (!text)
        return std::nullopt;
    auto kept = core::trim_white_space(*text);
    if (kept.empty())
        return std::nullopt;
    return std::string(kept);
}

// The category's own rule replaced, added or removed after an edit of its filing condition.
std::vector<core::MailRule> rules_with_own_rule(const std::vector<core::MailRule>& rules,
                                                const std::optional<core::MailRule>& own,
                                                const core::RuleCondition& condition,
                                                const std::string& category_id,
                                                const std::string& category_name)
{
    // Works on a copy: write_category compares the result with the original list to learn whether
    // the rules changed.
    auto list = rules;
    const std::string name = "File into " + category_name;
    // An empty value means the category has no filing condition of its own. An existing own rule
    // is dropped, and without one the list comes back equal to the original.
    if (condition.value.empty()) {
        if (own)
            std::erase_if(list, [&](const core::MailRule& r) { return r.id == own->id; });
        return list;
    }
    if (!own) {
        // The rule files into the category by id, so the id must have been settled before this
        // call, for a new category too. The rule goes to the end of the list, behind the existing
        // ones.
        auto rule = core::new_mail_rule(name, {condition}, {core::action::Category{category_id}});
        rule.id = hygiene::new_hygiene_id();
        list.push_back(std::move(rule));
        return list;
    }
    // The same single condition leaves the copy untouched, name included. Renaming a category
    // therefore does not count as a change of rules and causes no resorting by itself.
    if (own->conditions.size() == 1 && core::conditions_equal(own->conditions, {&condition, 1}))
        return list;
    for (auto& rule : list)
        if (rule.id == own->id) {
            // Only the name and the conditions are replaced. The rule keeps its id, its place in
            // the list and its actions, so further actions added to it survive the edit.
            rule.name = name;
            rule.conditions = {condition};
        }
    return list;
}

// What storing a category from its editor found and left to do.
struct WrittenCategory {
    bool gone = false;   // the category to change is not there (any more)
    bool resort = false; // its rules or its description changed
    std::vector<core::MailRule> others; // the rules filing into it besides its own
};

// Stores the category with its own rule; a new category gets its id here. The rules and the
// category are read and written in one transaction: a delete of the category running
// meanwhile would otherwise be undone by the save, which brought the category back or left its
// own rule filing into a category that is gone.
StoreResult<WrittenCategory> write_category(const store::MailStore& db,
                                            const std::optional<std::string>& id,
                                            store::CategoryEntry& category,
                                            const core::RuleCondition& condition)
{
    // Fills in the caller's category as well as returning the outcome: categories_save uses the id
    // set here once the transaction is over.
    return db.write_transaction([&](Connection& c) -> StoreResult<WrittenCategory> {
        WrittenCategory written;
        auto rules = store::select_mail_rules(c);
        if (!rules)
            return std::unexpected(std::move(rules.error()));
        std::optional<core::StoredCategory> existing;
        if (id && !id->empty()) {
            // A built-in id gets an empty result without a query and so ends as gone below, which
            // keeps the editor from storing a user category under a built-in id.
            auto stored = is_builtin_category(*id)
                              ? StoreResult<std::optional<core::StoredCategory>>{}
                              : store::user_category(c, *id);
            if (!stored)
                return std::unexpected(std::move(stored.error()));
            // The assignment inside the condition is intended. It returns before the first write,
            // so the transaction changes nothing when the category is missing.
            if ((written.gone = !*stored))
                return written;
            existing = std::move(**stored);
        }
        // An existing category keeps its id, since messages and rules refer to it. A missing or
        // empty requested id means a new category.
        category.id = existing ? existing->id : hygiene::new_hygiene_id();
        const auto own_rule = existing ? core::find_category_rule(category.id, *rules)
                                       : std::optional<core::MailRule>{};
        const auto new_rules =
            rules_with_own_rule(*rules, own_rule, condition, category.id, category.name);
        const bool rules_changed = new_rules != *rules;
        // The stored definition is trimmed just as categories_save trimmed the new one, so blanks
        // alone do not count as a change: a stored "Invoices " against a new "Invoices" is equal.
        // An absent definition compares as empty text.
        const bool definition_changed =
            existing && trimmed_definition(existing->definition.value_or("")).value_or("") !=
                            category.definition.value_or("");
        // A new category never asks for resorting here, even when it brings its first rule,
        // because nothing existed before to compare with.
        written.resort = existing && (definition_changed || rules_changed);
        for (const auto& rule : new_rules) {
            if (!core::actions_include_category(rule.actions, category.id))
                continue;
            // The previous own rule is left out only when the rules changed. With own rule A and
            // another rule B filing into the category, a new condition for A gives {B}, while a
            // new description alone gives {A, B}. A first own rule added to an existing category
            // is listed too, as there was no previous one.
            if (rules_changed && own_rule && rule.id == own_rule->id)
                continue;
            written.others.push_back(rule);
        }
        // Rules are rewritten only when they differ. A failure here or in storing the category
        // returns an error from the transaction, so neither is kept without the other.
        if (rules_changed)
            if (auto saved = store::replace_mail_rules(c, new_rules); !saved)
                return std::unexpected(std::move(saved.error()));
        if (auto stored = store::store_user_category(c, category); !stored)
            return std::unexpected(std::move(stored.error()));
        return written;
    });
}

// Whether `id` names a user category that is gone (deleted in another window, say): filing
// mail into it would leave the mail with an id no category answers to. Built-in ids are never
// gone.
StoreResult<bool> is_gone_user_category(Connection& c, const std::string& id)
{
    // Built-in ids are answered without touching the database. The check has to run inside the
    // transaction that then files the mail; made earlier, it could be outdated by a delete in
    // between.
    if (is_builtin_category(id))
        return false;
    auto category = store::user_category(c, id);
    if (!category)
        return std::unexpected(std::move(category.error()));
    return !category->has_value();
}

// One message of a conversation: its id, its sender's address as stored, and its user
// categories when the statement reads them as a third column.
struct ThreadRow {
    std::string id;
    std::string from;
    std::string categories;
};

// The rows of `sql`, whose one parameter is the conversation id.
StoreResult<std::vector<ThreadRow>> thread_rows(Connection& c, const std::string& thread_id,
                                                std::string_view sql)
{
    auto st = c.prepare_cached(sql);
    if (!st)
        return std::unexpected(sql_error(std::move(st.error())));
    if (auto bound = st->bind(1, thread_id); !bound)
        return std::unexpected(sql_error(std::move(bound.error())));
    // The statement's own column count decides whether categories are read, so two-column queries
    // leave that field empty instead of asking for a column they do not have.
    const bool with_categories = st->column_count() > 2;
    auto rows = st->collect([&](const Statement& row) -> platform::SqlResult<ThreadRow> {
        auto id = row.get<std::string>(0);
        auto from = row.get<std::string>(1);
        auto categories =
            with_categories ? row.get<std::string>(2) : platform::SqlResult<std::string>{};
        // All three columns must be readable. The first that failed, from left to right, supplies
        // the error, and collecting ends without a partial list.
        if (!id || !from || !categories)
            return std::unexpected(!id ? id.error() : !from ? from.error() : categories.error());
        return ThreadRow{std::move(*id), std::move(*from), std::move(*categories)};
    });
    if (!rows)
        return std::unexpected(sql_error(std::move(rows.error())));
    return std::move(*rows);
}

} // namespace

BodyResult<std::vector<views::CategoryView>> categories_list(AppState& state)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    auto list = list_categories(*(*mail)->store);
    if (!list)
        co_return std::unexpected(database_read_error(list.error()));
    co_return std::move(*list);
}

BodyResult<views::CategoryEditorView> categories_editor(AppState& state,
                                                        args::CategoryEditorArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    const auto& db = *(*mail)->store;
    auto rules = store::mail_rules(db);
    if (!rules)
        co_return std::unexpected(database_read_error(rules.error()));
    views::CategoryEditorView editor;
    // An empty id counts as no id, as it does in write_category. A new category gets the editor's
    // default values.
    const bool is_new = !request.id || request.id->empty();
    if (is_new)
        co_return editor;

    auto list = list_categories(db);
    if (!list)
        co_return std::unexpected(database_read_error(list.error()));
    // Built-in categories are passed over, so asking to edit one gives the same answer as a
    // category that was deleted.
    auto entry = std::ranges::find_if(
        *list, [&](const views::CategoryView& c) { return c.id == *request.id && !c.isBuiltIn; });
    if (entry == list->end())
        co_return std::unexpected(ApiError(std::string(category_gone_sentence)));
    const auto own = core::find_category_rule(request.id, *rules);
    // The editor has one field and one value, so only the first condition is shown. Calling
    // front() relies on the own rule holding at least one condition.
    if (own) {
        editor.field = own->conditions.front().field;
        editor.value = own->conditions.front().value;
    }
    std::int64_t others = 0;
    std::size_t position = 0;
    // The own rule is already shown as the editor's condition, so it is kept out of the count. The
    // cursor carries the search on past each hit, which is what ends the loop.
    const std::optional<std::string> except = own ? std::optional(own->id) : std::nullopt;
    while (core::next_rule_filing_into_category(*rules, position, *request.id, except))
        ++others;
    editor.otherRules = hygiene::saturating_u32(others);
    editor.category = std::move(*entry);
    co_return editor;
}

// Stores the category and its rule in one transaction, resorts mail afterwards where needed, and
// then reads the list again, so the answer carries the unread count and sorting state as they
// stand after the save.
BodyResult<views::CategoryView> categories_save(AppState& state, args::CategorySaveArgs request)
{
    // A blank name is refused before the store is touched.
    if (core::trim_white_space(request.name).empty())
        co_return std::unexpected(ApiError(std::string(category_name_sentence)));
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    const auto& db = *(*mail)->store;

    store::CategoryEntry category;
    category.name = std::string(core::trim_blanks_keep_line_breaks(request.name));
    category.shortName = category.name;
    category.symbol = request.symbol.empty() ? std::string("tag") : request.symbol;
    // Cut first, then trimmed: if the 300th character is a space, the stored text ends at the
    // 299th. The other order could leave a blank at the end.
    category.definition =
        trimmed_definition(first_characters(request.definition, definition_limit));
    // Only sender and subject can be chosen for a category's own rule; a request with some other
    // field is taken as sender.
    const auto field = request.field == core::RuleField::subject ? core::RuleField::subject
                                                                 : core::RuleField::from;
    const auto condition = core::new_rule_condition(
        field, core::RuleMatch::contains, core::trim_blanks_keep_line_breaks(request.value));

    // The id passed in may be empty. From here on category.id is the one to use, as write_category
    // has set it for new and existing categories alike.
    auto written = write_category(db, request.id, category, condition);
    if (!written)
        co_return std::unexpected(database_read_error(written.error()));
    if (written->gone)
        co_return std::unexpected(ApiError(std::string(category_gone_sentence)));
    if (written->resort)
        if (auto sorted = store::resort_user_category(
                db, category.id, std::span<const core::MailRule>(written->others));
            !sorted)
            co_return std::unexpected(database_read_error(sorted.error()));
    // Runs on each save that gets this far, including those of new categories, for which resort is
    // false.
    if (auto restarted = store::resort_restarting_categories(db); !restarted)
        co_return std::unexpected(database_read_error(restarted.error()));
    notify_all_accounts_changed(state);

    auto list = list_categories(db);
    if (!list)
        co_return std::unexpected(database_read_error(list.error()));
    // Writing and listing are separate steps, so the category may have been deleted in between. It
    // is then reported as gone rather than answered with stale data.
    auto saved = std::ranges::find(*list, category.id, &views::CategoryView::id);
    if (saved == list->end())
        co_return std::unexpected(ApiError(std::string(category_gone_sentence)));
    co_return std::move(*saved);
}

BodyResult<void> categories_delete(AppState& state, args::IdArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    // One transaction: a crash or a failure half-way must not leave the rules stripped while
    // the category stays, nor the category gone while rules still file into it.
    auto deleted = (*mail)->store->write_transaction([&](Connection& c) -> StoreResult<void> {
        auto rules = store::select_mail_rules(c);
        if (!rules)
            return std::unexpected(std::move(rules.error()));
        std::vector<core::MailRule> kept;
        for (auto& rule : *rules) {
            // Only the actions that file into this category are removed. A rule that files into it
            // and also does something else stays with the rest.
            std::erase_if(rule.actions, [&](const core::StoredAction& action) {
                const auto* category = std::get_if<core::action::Category>(&action);
                return category && category->categoryID == request.id;
            });
            // A rule left without actions would do nothing, so it is dropped. The kept rules stay
            // in their order.
            if (!rule.actions.empty())
                kept.push_back(std::move(rule));
        }
        if (auto saved = store::replace_mail_rules(c, kept); !saved)
            return saved;
        return store::remove_user_category(c, request.id);
    });
    if (!deleted)
        co_return std::unexpected(database_read_error(deleted.error()));
    notify_all_accounts_changed(state);
    co_return std::expected<void, ApiError>{};
}

// Files whole conversations into one category. A built-in category replaces the messages' current
// one and is remembered for the sender; a user category is added beside those the messages already
// have. All conversations share one transaction, so a failure in one undoes the others.
BodyResult<void> categories_set(AppState& state, args::CategoryThreadsArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    const std::int64_t now = state_now_ms(state);
    const bool builtin = is_builtin_category(request.categoryId);
    const auto& category = request.categoryId;
    bool gone = false;
    auto written = (*mail)->store->write_transaction([&](Connection& c) -> StoreResult<void> {
        auto missing = is_gone_user_category(c, category);
        if (!missing)
            return std::unexpected(std::move(missing.error()));
        // An empty success ends the transaction without a write; the flag, declared outside,
        // carries the reason to the check after it.
        if ((gone = *missing))
            return {};
        auto own = store::select_own_addresses(c);
        if (!own)
            return std::unexpected(std::move(own.error()));
        // A list shown before a merge names conversations that are part of others now.
        auto threads = store::current_threads(c, request.threadIds);
        if (!threads)
            return std::unexpected(std::move(threads.error()));
        for (const auto& thread : *threads) {
            // Messages with a pending action do not take part in choosing the newest message and
            // the sender, and a conversation made up only of such messages is skipped. Newest
            // first matters: front() and the search for the other party both depend on it.
            auto rows = thread_rows(c, thread,
                                    "SELECT id, fromAddress FROM message WHERE threadID = ? AND "
                                    "pendingAction IS NULL ORDER BY date DESC");
            if (!rows)
                return std::unexpected(std::move(rows.error()));
            if (rows->empty())
                continue;
            const auto& newest = rows->front();
            // The override follows the other party, never one of the user's own addresses.
            const auto other = std::ranges::find_if(*rows, [&](const ThreadRow& r) {
                // The stored address is lower-cased before the lookup because case may differ from
                // the own address. If the user's reply is newest and a shop's message comes next,
                // the shop's address is taken.
                return !own->contains(core::to_lower_unicode(r.from));
            });
            // Lower-cased in full, as new mail looks its sender's override up.
            const std::string address =
                core::to_lower_unicode(other != rows->end() ? other->from : newest.from);
            if (builtin) {
                // Covers all messages of the conversation, including those with a pending action
                // that the query above left out.
                if (auto r = c.execute("UPDATE message SET categoryID = ?, decisionSource = "
                                       "'correction' WHERE threadID = ?",
                                       category, thread);
                    !r)
                    return std::unexpected(sql_error(std::move(r.error())));
                // When all the messages read are from the user's own addresses, no override is
                // stored; it would otherwise sort mail by the user's own address.
                if (other != rows->end())
                    if (auto r = c.execute("INSERT OR REPLACE INTO senderOverride (address, "
                                           "categoryID, updatedAt) VALUES (?, ?, ?)",
                                           address, category, now);
                        !r)
                        return std::unexpected(sql_error(std::move(r.error())));
            } else {
                // An exclusion left by an earlier removal contradicts this choice, so it is lifted
                // in the same transaction that adds the category.
                if (auto r = c.execute("DELETE FROM categoryExclusion WHERE threadID = ? AND "
                                       "categoryID = ?",
                                       thread, category);
                    !r)
                    return std::unexpected(sql_error(std::move(r.error())));
                // Read again without the pending-action filter, so that each message of the
                // conversation gets the category, matching the reach of the built-in update.
                auto all = thread_rows(c, thread,
                                       "SELECT id, fromAddress FROM message WHERE threadID = ?");
                if (!all)
                    return std::unexpected(std::move(all.error()));
                std::vector<std::string> ids;
                for (auto& row : *all)
                    ids.push_back(std::move(row.id));
                if (auto r = store::set_message_category_ids(c, category, ids); !r)
                    return std::unexpected(std::move(r.error()));
            }
            // One correction per conversation, tied to its newest message without a pending
            // action. The address may come from an older message, when the newest is the user's
            // own.
            if (auto r = c.execute("INSERT INTO correction (messageRowID, address, field, value, "
                                   "createdAt) VALUES (?, ?, 'category', ?, ?)",
                                   newest.id, address, category, now);
                !r)
                return std::unexpected(sql_error(std::move(r.error())));
        }
        return {};
    });
    if (!written)
        co_return std::unexpected(database_read_error(written.error()));
    if (gone)
        co_return std::unexpected(ApiError(std::string(category_gone_sentence)));
    notify_all_accounts_changed(state);
    co_return std::expected<void, ApiError>{};
}

// Takes a category off conversations and returns what categories_undo_remove needs. The token
// lists only real changes, so undoing does not add the category to messages that never had it.
BodyResult<args::CategoryRemovalToken> categories_remove(AppState& state,
                                                         args::CategoryThreadsArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    const std::int64_t now = state_now_ms(state);
    const auto& category = request.categoryId;
    bool gone = false;
    auto token = (*mail)->store->write_transaction(
        [&](Connection& c) -> StoreResult<args::CategoryRemovalToken> {
            // Deleted in another window: nothing carries it, and exclusions and corrections
            // for it would only report a removal that never took place.
            auto missing = is_gone_user_category(c, category);
            if (!missing)
                return std::unexpected(std::move(missing.error()));
            if ((gone = *missing))
                return args::CategoryRemovalToken{};
            auto threads = store::current_threads(c, request.threadIds);
            if (!threads)
                return std::unexpected(std::move(threads.error()));
            // Holds the current conversation ids rather than the requested ones, which may have
            // been merged into others. The three lists start empty and are filled as changes
            // happen.
            args::CategoryRemovalToken token{category, *threads, {}, {}, {}};
            for (const auto& thread : *threads) {
                auto read = thread_rows(c, thread,
                                        "SELECT id, fromAddress, userCategoryIDs FROM message "
                                        "WHERE threadID = ? ORDER BY date DESC");
                if (!read)
                    return std::unexpected(std::move(read.error()));
                const auto& rows = *read;
                if (rows.empty())
                    continue;
                for (const auto& row : rows) {
                    // The stored list is split at commas, and empty pieces and duplicates fall
                    // away. Removing "b" from "b,,a,b" leaves only "a".
                    std::set<std::string> ids;
                    for (auto piece : core::unicode::split_view(row.categories, ','))
                        if (!piece.empty())
                            ids.emplace(piece);
                    // A message without the category is neither rewritten nor listed in the token.
                    if (ids.erase(category) == 0)
                        continue;
                    if (auto r = c.execute("UPDATE message SET userCategoryIDs = ? WHERE id = ?",
                                           store::join_category_ids(ids), row.id);
                        !r)
                        return std::unexpected(sql_error(std::move(r.error())));
                    token.messageIds.push_back(row.id);
                }
                auto excluded = c.execute("INSERT OR IGNORE INTO categoryExclusion (threadID, "
                                          "categoryID, createdAt) VALUES (?, ?, ?)",
                                          thread, category, now);
                if (!excluded)
                    return std::unexpected(sql_error(std::move(excluded.error())));
                // An exclusion that was there before inserts no row and is not recorded, so undo
                // leaves it standing.
                if (*excluded > 0)
                    token.excludedThreadIds.push_back(thread);
                if (auto r = c.execute("INSERT INTO correction (messageRowID, address, field, "
                                       "value, createdAt) VALUES (?, ?, 'notCategory', ?, ?)",
                                       rows.front().id, core::to_lower_unicode(rows.front().from),
                                       category, now);
                    !r)
                    return std::unexpected(sql_error(std::move(r.error())));
                // Must directly follow the insert above: another insert on this connection would
                // change the row id, and undo would delete the wrong correction.
                token.correctionIds.push_back(c.last_insert_rowid());
            }
            return token;
        });
    if (!token)
        co_return std::unexpected(database_read_error(token.error()));
    if (gone)
        co_return std::unexpected(ApiError(std::string(category_gone_sentence)));
    notify_all_accounts_changed(state);
    co_return std::move(*token);
}

BodyResult<void> categories_undo_remove(AppState& state, args::CategoryRemovalToken token)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    bool gone = false;
    auto written = (*mail)->store->write_transaction([&](Connection& c) -> StoreResult<void> {
        auto missing = is_gone_user_category(c, token.categoryId);
        if (!missing)
            return std::unexpected(std::move(missing.error()));
        if ((gone = *missing))
            return {};
        // Only exclusions created by the removal are listed in the token; older ones for the same
        // category stay.
        for (const auto& thread : token.excludedThreadIds)
            if (auto r = c.execute("DELETE FROM categoryExclusion WHERE threadID = ? AND "
                                   "categoryID = ?",
                                   thread, token.categoryId);
                !r)
                return std::unexpected(sql_error(std::move(r.error())));
        for (const auto id : token.correctionIds)
            if (auto r = c.execute("DELETE FROM correction WHERE id = ?", id); !r)
                return std::unexpected(sql_error(std::move(r.error())));
        // Gives the category back only to the messages that lost it, not to the whole
        // conversation.
        return store::set_message_category_ids(c, token.categoryId, token.messageIds);
    });
    if (!written)
        co_return std::unexpected(database_read_error(written.error()));
    if (gone)
        co_return std::unexpected(ApiError(std::string(category_gone_sentence)));
    notify_all_accounts_changed(state);
    co_return std::expected<void, ApiError>{};
}

namespace {

// Ends the category's waiting state; an id that names no category changes nothing.
StoreResult<void> stop_waiting(Connection& c, const std::string& id)
{
    auto category = store::user_category(c, id);
    if (!category)
        return std::unexpected(std::move(category.error()));
    if (!*category)
        return {};
    (*category)->unsorted = false;
    // The whole entry is written back, not just the flag. Reading and writing must therefore share
    // the caller's transaction, or an edit saved in between would be overwritten.
    return store::upsert_user_category(c, **category);
}

} // namespace

// Files the inbox mail matched by the category's rules into it and ends its waiting state.
// Matching happens before the write transaction, which keeps the inbox scan out of it; the check
// for a deleted category is made inside.
BodyResult<std::uint32_t> categories_apply_rules(AppState& state, args::IdArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    const auto& db = *(*mail)->store;
    auto rules = store::mail_rules(db);
    if (!rules)
        co_return std::unexpected(database_read_error(rules.error()));
    std::vector<core::MailRule> kept;
    std::size_t position = 0;
    while (auto rule = core::next_rule_for_category(*rules, position, request.id))
        kept.push_back(std::move(*rule));
    // One pass over the inbox for all of them: a category that holds the rules of hundreds of
    // senders would otherwise read the whole inbox once per sender.
    std::vector<std::string> gathered;
    // Without a rule the inbox is not read and nothing is gathered, yet the transaction still ends
    // the waiting state and the command answers 0.
    if (!kept.empty()) {
        auto matches = store::inbox_message_ids(db, std::span<const core::MailRule>(kept));
        if (!matches)
            co_return std::unexpected(database_read_error(matches.error()));
        gathered = std::move(*matches);
    }
    // Deleted since the rules were read (or rules left behind by an older deletion): the mail
    // would carry an id that no category answers to.
    bool gone = false;
    auto written = db.write_transaction([&](Connection& c) -> StoreResult<void> {
        auto missing = is_gone_user_category(c, request.id);
        if (!missing)
            return std::unexpected(std::move(missing.error()));
        if ((gone = *missing))
            return {};
        // Mail is filed before the waiting state ends, and both belong to one transaction, so a
        // failure cannot leave the category marked as sorted without its mail.
        if (auto r = store::set_message_category_ids(c, request.id, gathered); !r)
            return r;
        return stop_waiting(c, request.id);
    });
    if (!written)
        co_return std::unexpected(database_read_error(written.error()));
    if (gone)
        co_return std::unexpected(ApiError(std::string(category_gone_sentence)));
    notify_all_accounts_changed(state);
    // Counts the messages gathered by the rules, not the rows the update changed.
    co_return hygiene::saturating_u32(static_cast<std::int64_t>(gathered.size()));
}

// Ends the waiting state without filing any mail. Unlike the commands that assign mail, it accepts
// an id that names no category and succeeds without a change.
BodyResult<void> categories_skip_sorting(AppState& state, args::IdArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    auto written = (*mail)->store->write_transaction(
        [&](Connection& c) -> StoreResult<void> { return stop_waiting(c, request.id); });
    if (!written)
        co_return std::unexpected(database_read_error(written.error()));
    notify_all_accounts_changed(state);
    co_return std::expected<void, ApiError>{};
}

} // namespace wh::api

// The names here match the command bodies above one for one, so renaming a body means changing its
// line too.
WH_COMMAND_BODY(categories_list);
WH_COMMAND_BODY(categories_editor);
WH_COMMAND_BODY(categories_save);
WH_COMMAND_BODY(categories_delete);
WH_COMMAND_BODY(categories_set);
WH_COMMAND_BODY(categories_remove);
WH_COMMAND_BODY(categories_undo_remove);
WH_COMMAND_BODY(categories_apply_rules);
WH_COMMAND_BODY(categories_skip_sorting);
