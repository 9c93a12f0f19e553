/*
 * Stores the ordered list of mail rules and runs rules over stored messages. Matching happens in
 * C++ on rows read from the database, not in SQL. The inbox queries share one walk over the inbox
 * and differ in what they keep of each match. Applying actions starts from message ids instead:
 * rows are loaded in chunks, the actions of the matching rules are gathered per message, and their
 * combined result is written back as flags, categories and at most one queued move. Functions
 * taking a Connection work inside the caller's transaction, those taking a MailStore open their
 * own.
 */
#include "store/rule_queries.hpp"

#include "store/category_queries.hpp"
#include "store/chunks.hpp"
#include "store/reply_expectations.hpp"
#include "store/statements.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <variant>

namespace wh::store {

namespace {

// As many messages as one query of `messages_by_ids` reads.
constexpr std::size_t rule_action_chunk = 500;

// Joins several lambdas into one visitor for std::visit. The using declaration brings their call
// operators into one overload set; without it a call would be ambiguous between the bases. An
// action type that no lambda accepts fails to compile.
template <class... Ts> struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Spelled out for compilers without deduction from aggregate initialisation (clang 16).
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

// Drops the number of changed rows: an UPDATE or DELETE that touches no row counts as success.
StoreResult<void> run_update(platform::Connection& db, std::string_view sql, const auto&... args)
{
    auto changed = db.execute(sql, args...);
    if (!changed)
        return std::unexpected(StoreError(std::move(changed.error())));
    return {};
}

// Whether a folder that exists belongs to another account than `account`: a move there
// cannot be carried out for that account's mail.
StoreResult<bool> folder_of_account(platform::Connection& db, const std::string& folder,
                                    const std::string& account)
{
    auto owner = query_first_row(
        db, "SELECT accountID FROM folder WHERE id = ?",
        [](const platform::Statement& row) -> StoreResult<std::string> {
            auto id = row.get<std::string>(0);
            if (!id)
                return std::unexpected(StoreError(id.error()));
            return std::move(*id);
        },
        folder);
    if (!owner)
        return std::unexpected(owner.error());
    // True when the folder exists and has this very account as its owner; a missing folder and one
    // of another account both give false.
    return owner->has_value() && **owner == account;
}

} // namespace

// Asks the database once per id and then answers from `known`, which keeps negative answers as
// well. A failed look-up returns before anything is put in the map, so an error is not remembered
// as an answer.
StoreResult<bool> category_is_stored(platform::Connection& db, const std::string& id,
                                     std::map<std::string, bool>& known)
{
    if (auto found = known.find(id); found != known.end())
        return found->second;
    // A row whose payload does not read is no category: no list shows it.
    auto stored = user_category(db, id);
    if (!stored)
        return std::unexpected(std::move(stored.error()));
    return known.emplace(id, stored->has_value()).first->second;
}

// Deletes every stored rule before inserting the new ones, so it has to run inside a transaction:
// outside one, a failing insert would leave a shortened list. Two rules with the same id fail on
// the table's primary key, and an empty span just clears the list.
StoreResult<void> replace_mail_rules(platform::Connection& db,
                                     std::span<const core::MailRule> rules)
{
    if (auto cleared = run_update(db, "DELETE FROM mailRule"); !cleared)
        return cleared;
    auto insert = db.prepare("INSERT INTO mailRule (id, sortOrder, payload) VALUES (?, ?, ?)");
    if (!insert)
        return std::unexpected(StoreError(std::move(insert.error())));
    std::int64_t position = 0;
    for (const auto& rule : rules) {
        // The one prepared statement serves all rules. SQLite refuses new bindings on a statement
        // that has been stepped and not reset, so the reset comes first.
        insert->reset();
        insert->clear_bindings();
        // The position comes from the span, not from the rule: three rules are stored with
        // sortOrder 0, 1 and 2, which is the order select_mail_rules reads them back in.
        if (auto b = insert->bind_all(rule.id, position++, core::write_json(rule)); !b)
            return std::unexpected(StoreError(std::move(b.error())));
        if (auto r = insert->run(); !r)
            return std::unexpected(StoreError(std::move(r.error())));
    }
    return {};
}

StoreResult<void> save_mail_rules(const MailStore& store, std::span<const core::MailRule> rules)
{
    return store.write_transaction(
        [&](platform::Connection& db) { return replace_mail_rules(db, rules); });
}

StoreResult<std::vector<core::MailRule>> select_mail_rules(platform::Connection& db)
{
    auto payloads = query_payloads(db, "SELECT payload FROM mailRule ORDER BY sortOrder");
    if (!payloads)
        return std::unexpected(payloads.error());
    std::vector<core::MailRule> rules;
    for (const auto& payload : *payloads) {
        if (auto rule = core::read_mail_rule_json(payload))
            rules.push_back(std::move(*rule));
    }
    return rules;
}

StoreResult<std::vector<core::MailRule>> mail_rules(const MailStore& store)
{
    return store.read_transaction([](platform::Connection& db) { return select_mail_rules(db); });
}

StoreResult<std::vector<RuleMatchRow>> select_inbox_messages(platform::Connection& db,
                                                             const core::MailRule& rule)
{
    return select_inbox_messages(db, std::span<const core::MailRule>(&rule, 1));
}

namespace {

// Hands each inbox message the rules catch to `visit`, newest first, one row at a time.
template <class Visit>
StoreResult<void> visit_inbox_matches(platform::Connection& db,
                                      std::span<const core::MailRule> rules, Visit&& visit)
{
    // The message bodies are left out of the columns, so rules are matched here on a row without
    // them. The join is there for the folder's role, and mail with a queued move is passed over
    // because it is already on its way out of the inbox.
    const std::string sql = "SELECT " + cached_message_column_list(false) +
                            " FROM message JOIN folder ON folder.id = message.folderID\n"
                            "         WHERE folder.role = 'inbox' AND message.pendingAction IS "
                            "NULL ORDER BY message.date DESC";
    auto st = db.prepare_cached(sql);
    if (!st)
        return std::unexpected(StoreError(std::move(st.error())));
    // Declared outside the loop so that what read_message_row keeps in it about the columns
    // carries over from one row to the next.
    std::optional<MessageColumns> columns;
    for (;;) {
        auto more = st->step();
        if (!more)
            return std::unexpected(StoreError(std::move(more.error())));
        if (!*more)
            return {};
        auto message = read_message_row(*st, columns);
        if (!message)
            return std::unexpected(message.error());
        // A message caught by several rules is visited once. The visitor gets it by mutable
        // reference and may move its strings out, since the row is dropped at the end of the turn.
        if (message_matches_any_rule(rules, *message))
            visit(*message);
    }
}

// Moves the strings out of `message`, which must not be used for its texts afterwards. The name is
// tested before either sender field is moved; with an empty name the address takes its place.
RuleMatchRow match_row(StoredMessage& message)
{
    return {std::move(message.id),
            message.fromName.empty() ? std::move(message.fromAddress) : std::move(message.fromName),
            std::move(message.subject), message.date};
}

} // namespace

StoreResult<std::vector<RuleMatchRow>> select_inbox_messages(platform::Connection& db,
                                                             std::span<const core::MailRule> rules)
{
    std::vector<RuleMatchRow> rows;
    auto done = visit_inbox_matches(
        db, rules, [&](StoredMessage& message) { rows.push_back(match_row(message)); });
    if (!done)
        return std::unexpected(std::move(done.error()));
    return rows;
}

StoreResult<InboxMatchPreview> inbox_match_preview(const MailStore& store,
                                                   const core::MailRule& rule, std::size_t keep)
{
    return store.read_transaction([&](platform::Connection& db) -> StoreResult<InboxMatchPreview> {
        InboxMatchPreview preview;
        auto done = visit_inbox_matches(db, std::span(&rule, 1), [&](StoredMessage& message) {
            // Every match is counted but only the first `keep` are copied into rows: with 5
            // matches and a `keep` of 2, `first` holds the 2 newest and `total` is 5. A `keep` of
            // 0 just counts.
            if (preview.first.size() < keep)
                preview.first.push_back(match_row(message));
            ++preview.total;
        });
        if (!done)
            return std::unexpected(std::move(done.error()));
        return preview;
    });
}

StoreResult<std::vector<std::string>> inbox_message_ids(const MailStore& store,
                                                        std::span<const core::MailRule> rules)
{
    return store.read_transaction(
        [&](platform::Connection& db) -> StoreResult<std::vector<std::string>> {
            // Keeps the id alone and lets the rest of each row go, so a large inbox costs one
            // string per match.
            std::vector<std::string> ids;
            auto done = visit_inbox_matches(
                db, rules, [&](StoredMessage& message) { ids.push_back(std::move(message.id)); });
            if (!done)
                return std::unexpected(std::move(done.error()));
            return ids;
        });
}

StoreResult<std::vector<RuleMatchRow>> inbox_messages(const MailStore& store,
                                                      const core::MailRule& rule)
{
    return inbox_messages(store, std::span<const core::MailRule>(&rule, 1));
}

StoreResult<std::vector<RuleMatchRow>> inbox_messages(const MailStore& store,
                                                      std::span<const core::MailRule> rules)
{
    return store.read_transaction(
        [&](platform::Connection& db) { return select_inbox_messages(db, rules); });
}

// The query has no ORDER BY, so rows come in the order SQLite finds them, which need not be the
// order of `ids`. Callers that care about order have to sort or look up by id.
StoreResult<std::vector<StoredMessage>>
messages_by_ids(platform::Connection& db, std::span<const std::string> ids, bool with_bodies)
{
    std::vector<StoredMessage> messages;
    if (ids.empty())
        return messages;
    const std::string& columns = cached_message_column_list(with_bodies);
    std::optional<MessageColumns> located;
    auto done = query_in_chunks<std::string>(
        db, true,
        [&](std::size_t n) {
            return "SELECT " + columns + " FROM message WHERE id IN (" + placeholders(n) + ")";
        },
        {}, ids, {},
        [&](const platform::Statement& row) -> StoreResult<void> {
            auto message = read_message_row(row, located);
            if (!message)
                return std::unexpected(message.error());
            messages.push_back(std::move(*message));
            return {};
        });
    if (!done)
        return std::unexpected(done.error());
    return messages;
}

namespace {

// Runs the actions of the rules that catch `message`; whether it was changed.
StoreResult<bool> apply_actions_to(platform::Connection& db,
                                   std::span<const core::MailRule* const> enabled,
                                   const StoredMessage& message, std::int64_t queued_at,
                                   std::map<std::string, bool>& stored_categories)
{
    // A second action would overwrite the move already queued in pendingAction, so such a message
    // is skipped whole, flags and categories included.
    if (message.pendingAction)
        return false;
    const core::Contact sender{message.fromName, message.fromAddress};
    const core::RuleCandidates candidates(rule_view(message, sender));
    // All matching rules are judged against the message as it was read, before any action is
    // written. One rule's action therefore cannot make another rule start or stop matching. The
    // list keeps rule order first, then the order within each rule.
    std::vector<const core::StoredAction*> actions;
    for (const auto* rule : enabled) {
        if (!core::rule_matches_message(*rule, candidates))
            continue;
        for (const auto& a : rule->actions)
            actions.push_back(&a);
    }
    if (actions.empty())
        return false;
    // Set by flag and category actions; moves are tracked by `destination` instead. Either one
    // makes the message count as changed.
    bool applied = false;

    // Starts from the categories the message already has, so rules add to them and never take one
    // away. Writing the list back can still fire the schema's categoryExclusion_kept trigger,
    // which removes ids excluded for the conversation.
    const auto stored = core::split_sorted_unique(message.userCategoryIDs);
    std::set<std::string> categories(stored.begin(), stored.end());
    // One move at most survives. Trash replaces whatever was chosen and cannot be replaced; a
    // folder replaces Archive or an earlier folder; Archive counts only when nothing was chosen
    // yet. So Archive, Move to F, Archive ends as "folder:F", and Move to F, Trash, Move to G ends
    // as "trash".
    std::optional<std::string> destination;
    for (const auto* a : actions) {
        StoreResult<void> step = std::visit(
            Overloaded{
                [&](const core::action::Archive&) -> StoreResult<void> {
                    if (!destination)
                        destination = "archive";
                    return {};
                },
                [&](const core::action::Trash&) -> StoreResult<void> {
                    destination = "trash";
                    return {};
                },
                [&](const core::action::MarkRead&) {
                    // Counted even when the message was already seen. hasPendingFlags is set in
                    // the same statement, since it is what tells the synchronisation that the
                    // flags still have to reach the server.
                    applied = true;
                    return run_update(db,
                                      "UPDATE message SET isSeen = 1, hasPendingFlags = 1 "
                                      "WHERE id = ?",
                                      message.id);
                },
                [&](const core::action::Flag&) {
                    applied = true;
                    return run_update(db,
                                      "UPDATE message SET isFlagged = 1, hasPendingFlags "
                                      "= 1 WHERE id = ?",
                                      message.id);
                },
                [&](const core::action::Move& move) -> StoreResult<void> {
                    // Mail already in the folder stays: a move there would only take it out
                    // of sight until the server hands it back under a new number.
                    if (destination == "trash" || move.folderID == message.folderID)
                        return {};
                    // A rule for every account may name a folder of one of them, and a
                    // folder may have been removed since the rule was made: such mail
                    // stays where it is rather than fail to move again and again.
                    auto here = folder_of_account(db, move.folderID, message.accountID);
                    if (!here)
                        return std::unexpected(here.error());
                    // When the folder does not qualify, a destination chosen by an earlier action
                    // stays in force.
                    if (*here)
                        destination = "folder:" + move.folderID;
                    return {};
                },
                [&](const core::action::Category& category) -> StoreResult<void> {
                    if (category.categoryID.empty())
                        return {};
                    // A rule kept from before its category was deleted must not tag mail
                    // with an id that no category shows.
                    auto stored =
                        category_is_stored(db, category.categoryID, stored_categories);
                    if (!stored)
                        return std::unexpected(stored.error());
                    // The message counts as changed even when it already had this category.
                    if (*stored) {
                        categories.insert(category.categoryID);
                        applied = true;
                    }
                    return {};
                },
            },
            *a);
        if (!step)
            return std::unexpected(step.error());
    }
    // A message whose only action had nowhere to go is left as it was and not counted.
    if (!applied && !destination)
        return false;
    // Written for every counted message, so the stored list also ends up normalised.
    if (auto r = run_update(db, "UPDATE message SET userCategoryIDs = ? WHERE id = ?",
                            join_category_ids(categories), message.id);
        !r)
        return std::unexpected(r.error());
    // Written after all actions were weighed, so the row gets the final destination and not the
    // steps that led to it.
    if (destination) {
        if (auto r = run_update(
                db, "UPDATE message SET pendingAction = ?, pendingSince = ? WHERE id = ?",
                *destination, queued_at, message.id);
            !r)
            return std::unexpected(r.error());
    }
    return true;
}

} // namespace

// Several updates may already have been made when an error returns, and nothing is undone here:
// the caller has to roll its transaction back. Disabled rules are dropped first, and without an
// enabled rule or an id the database is not touched.
StoreResult<std::int64_t> apply_rule_actions(platform::Connection& db,
                                             std::span<const core::MailRule> rules,
                                             std::span<const std::string> ids, core::Timestamp now)
{
    std::vector<const core::MailRule*> enabled;
    for (const auto& rule : rules) {
        if (rule.isEnabled)
            enabled.push_back(&rule);
    }
    if (enabled.empty() || ids.empty())
        return 0;
    // Worked out once, so every move queued by this call carries the same time.
    const std::int64_t queued_at = millis_one_hour_earlier(now);

    // Shared by all chunks, so each category is looked up once for the whole run.
    std::map<std::string, bool> stored_categories;
    std::int64_t count = 0;
    // A chunk at a time: running over a whole Inbox must not hold all of its rows at once.
    for (std::size_t start = 0; start < ids.size(); start += rule_action_chunk) {
        // The last chunk takes what is left: 1200 ids are read as 500, 500 and 200.
        const auto chunk = ids.subspan(start, std::min(rule_action_chunk, ids.size() - start));
        auto messages = messages_by_ids(db, chunk);
        if (!messages)
            return std::unexpected(messages.error());
        for (const auto& message : *messages) {
            auto changed = apply_actions_to(db, enabled, message, queued_at, stored_categories);
            if (!changed)
                return std::unexpected(changed.error());
            if (*changed)
                ++count;
        }
    }
    return count;
}

} // namespace wh::store
