#include "api/commands/run.hpp"
#include "api/hygiene/hygiene.hpp"
#include "api/hygiene/support.hpp"
#include "api/state/command_helpers.hpp"
#include "api/triage/notify.hpp"
#include "api/triage/triage.hpp"
#include "core/categories.hpp"
#include "core/stored_json.hpp"
#include "core/unicode.hpp"
#include "store/accounts.hpp"
#include "store/category_queries.hpp"
#include "store/conversations.hpp"
#include "store/flags.hpp"
#include "store/rule_queries.hpp"
#include "store/threads.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace wh::api {

namespace {

using platform::Connection;
using store::StoreError;
using store::StoreResult;

constexpr std::string_view mute_kind = "mute";
constexpr std::string_view block_kind = "block";

StoreError sql_error(platform::SqliteError error)
{
    return StoreError(std::move(error));
}

// The conversations the ids name now, each once, in the order given: the conversations a
// list shown before a merge names are moved as the conversations they are part of.
StoreResult<std::vector<std::string>> current_threads(const store::MailStore& db,
                                                      std::span<const std::string> threads)
{
    return db.read_transaction(
        [&](Connection& c) { return store::current_threads(c, threads); });
}

// Mutes the threads and answers the ones that were not muted before, once each, in the order
// given; only those are unmuted again by an undo. An id of a conversation that has been merged
// into another since the list was shown mutes the conversation it is part of now.
StoreResult<std::vector<std::string>> mute_threads(const store::MailStore& db,
                                                   std::span<const std::string> threads)
{
    return db.write_transaction([&](Connection& c) -> StoreResult<std::vector<std::string>> {
        std::vector<std::string> newly;
        std::set<std::string> seen;
        for (const auto& given : threads) {
            auto current = store::current_thread(c, given);
            if (!current)
                return std::unexpected(std::move(current.error()));
            const std::string& thread = *current;
            auto muted = c.query_optional<std::int64_t>(
                "SELECT muted FROM threadState WHERE threadID = ?", thread);
            if (!muted)
                return std::unexpected(sql_error(std::move(muted.error())));
            if (auto r = c.execute("INSERT INTO threadState (threadID, muted) VALUES (?, 1) ON "
                                   "CONFLICT(threadID) DO UPDATE SET muted = excluded.muted",
                                   thread);
                !r)
                return std::unexpected(sql_error(std::move(r.error())));
            if ((!*muted || **muted == 0) && seen.insert(thread).second)
                newly.push_back(thread);
        }
        return newly;
    });
}

// Unmutes the threads a mute changed. A thread may have been merged into another since; its
// mute went with it, so the conversation it is part of now is the one unmuted.
StoreResult<void> unmute_threads(const store::MailStore& db, std::span<const std::string> threads)
{
    return db.write_transaction([&](Connection& c) -> StoreResult<void> {
        for (const auto& thread : threads) {
            auto current = store::current_thread(c, thread);
            if (!current)
                return std::unexpected(std::move(current.error()));
            if (auto r = c.execute("INSERT INTO threadState (threadID, muted) VALUES (?, 0) ON "
                                   "CONFLICT(threadID) DO UPDATE SET muted = excluded.muted",
                                   *current);
                !r)
                return std::unexpected(sql_error(std::move(r.error())));
        }
        return {};
    });
}

// Blocks the addresses and answers the ones that were not blocked before; an address blocked
// earlier keeps its first time.
StoreResult<std::vector<std::string>> block_addresses(const store::MailStore& db,
                                                      const std::set<std::string>& addresses,
                                                      std::int64_t now)
{
    return db.write_transaction([&](Connection& c) -> StoreResult<std::vector<std::string>> {
        std::vector<std::string> newly;
        for (const auto& address : addresses) {
            auto added =
                c.execute("INSERT OR IGNORE INTO blockedSender (address, createdAt) VALUES (?, ?)",
                          address, now);
            if (!added)
                return std::unexpected(sql_error(std::move(added.error())));
            if (*added > 0)
                newly.push_back(address);
        }
        return newly;
    });
}

// The Notifications category among the user's own: the one with id "notifications", else the
// first not built in whose name is "Notifications" in any letter case.
std::optional<store::CategoryEntry>
find_notifications_category(std::span<const store::CategoryEntry> categories)
{
    for (const auto& c : categories)
        if (c.id == "notifications")
            return c;
    for (const auto& c : categories)
        if (!c.isBuiltIn && core::unicode::iequals_ascii(c.name, "Notifications"))
            return c;
    return std::nullopt;
}

// The conversation's other party with its address lower-cased, or none.
StoreResult<std::optional<core::Contact>> conversation_sender(const store::MailStore& db,
                                                              const std::string& thread_id,
                                                              const std::set<std::string>& own)
{
    // Its sender is all that is needed: the bodies of a long conversation are not read.
    auto conversation =
        store::load_conversation(db, thread_id, store::ConversationDetail::messages);
    if (!conversation)
        return std::unexpected(std::move(conversation.error()));
    if (!*conversation)
        return std::nullopt;
    auto sender = hygiene::correspondent(**conversation, own);
    if (sender)
        sender->address = core::to_lower_unicode(sender->address);
    return sender;
}

// The stored rules and the Notifications category, read on the caller's transaction.
StoreResult<std::pair<std::vector<core::MailRule>, std::optional<store::CategoryEntry>>>
rules_and_notifications(Connection& c)
{
    auto rules = store::select_mail_rules(c);
    if (!rules)
        return std::unexpected(std::move(rules.error()));
    auto categories = store::select_user_categories(c);
    if (!categories)
        return std::unexpected(std::move(categories.error()));
    return std::pair{std::move(*rules), find_notifications_category(*categories)};
}

// What routing a sender's mail changed: the rules before, whether the Notifications category
// was made for it, and the sender's mail and override as they were.
struct SenderRouting {
    std::vector<core::MailRule> rules;
    bool made = false;
    store::SenderCategoryChange change;
};

// Files the sender's mail into Notifications (or takes it out) and makes or drops the sender's
// rule, in one transaction: rules saved and categories deleted meanwhile are seen, so the
// rule list written back neither loses the rules saved since it was read nor files into a
// category that is gone. None, with nothing changed, when turning it off finds no
// Notifications category.
StoreResult<std::optional<SenderRouting>> route_sender(const store::MailStore& db,
                                                       const core::Contact& who, bool on,
                                                       std::int64_t now_ms)
{
    return db.write_transaction([&](Connection& c) -> StoreResult<std::optional<SenderRouting>> {
        SenderRouting routing;
        auto read = rules_and_notifications(c);
        if (!read)
            return std::unexpected(std::move(read.error()));
        auto& [rules, category] = *read;
        if (!category) {
            if (!on)
                return std::nullopt;
            category = core::notifications_category();
            if (auto r = store::store_user_category(c, *category); !r)
                return std::unexpected(std::move(r.error()));
            routing.made = true;
        }
        const core::Timestamp now{std::chrono::milliseconds(now_ms)};
        auto change = store::change_sender_category(c, who.address, on ? "updates" : "primary",
                                                    category->id, on, now);
        if (!change)
            return std::unexpected(std::move(change.error()));
        routing.change = std::move(*change);

        std::vector<core::MailRule> next;
        for (const auto& rule : rules)
            if (core::sender_of_category_rule(rule, category->id) != who.address)
                next.push_back(rule);
        if (on) {
            auto rule = core::new_notifications_rule(who, category->id);
            rule.id = hygiene::new_hygiene_id();
            next.push_back(std::move(rule));
        }
        if (auto saved = store::replace_mail_rules(c, next); !saved)
            return std::unexpected(std::move(saved.error()));
        routing.rules = std::move(rules);
        return routing;
    });
}

// Puts the sender's mail, override and rules back as the token keeps them, in one transaction
// so that a category deleted meanwhile is seen. False, with nothing changed, when the
// Notifications category is gone and the undo would bring back a rule or mail filed into it.
StoreResult<bool> undo_sender_routing(const store::MailStore& db,
                                      const args::NotificationSenderToken& token,
                                      std::int64_t now)
{
    return db.write_transaction([&](Connection& c) -> StoreResult<bool> {
        // Only this sender's rules change: the one the command added goes, the ones it
        // replaced come back at their places; rules saved since stay.
        auto read = rules_and_notifications(c);
        if (!read)
            return std::unexpected(std::move(read.error()));
        auto& [rules, category] = *read;
        const std::string category_id = category ? category->id : std::string("notifications");
        auto is_sender_rule = [&](const core::MailRule& rule) {
            return core::sender_of_category_rule(rule, category_id) == token.address;
        };
        std::erase_if(rules, is_sender_rule);
        bool brings_back = false;
        for (std::size_t i = 0; i < token.rules.size(); ++i) {
            if (!is_sender_rule(token.rules[i]))
                continue;
            const auto at = std::min(i, rules.size());
            rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(at), token.rules[i]);
            brings_back = true;
        }
        for (const auto& row : token.rows) {
            const auto ids = core::split_sorted_unique(row.userCategoryIDs);
            brings_back = brings_back || std::ranges::find(ids, category_id) != ids.end();
        }
        if (!category && brings_back)
            return false;

        for (const auto& row : token.rows)
            if (auto r = c.execute("UPDATE message SET categoryID = ?, userCategoryIDs = ?, "
                                   "decisionSource = ? WHERE id = ?",
                                   row.categoryID, row.userCategoryIDs, row.decisionSource, row.id);
                !r)
                return std::unexpected(sql_error(std::move(r.error())));
        auto r = token.previousOverride
                     ? c.execute("INSERT OR REPLACE INTO senderOverride (address, categoryID, "
                                 "updatedAt) VALUES (?, ?, ?)",
                                 token.address, *token.previousOverride, now)
                     : c.execute("DELETE FROM senderOverride WHERE address = ?", token.address);
        if (!r)
            return std::unexpected(sql_error(std::move(r.error())));
        if (auto saved = store::replace_mail_rules(c, rules); !saved)
            return std::unexpected(std::move(saved.error()));
        // The category made for this sender stays while another sender's rule, saved since,
        // still files into it: deleting it would leave that rule tagging mail for a category
        // nobody sees.
        const bool still_fed = std::ranges::any_of(rules, [](const core::MailRule& rule) {
            return core::actions_include_category(rule.actions, "notifications");
        });
        if (token.madeCategory && !still_fed)
            if (auto deleted = store::remove_user_category(c, "notifications"); !deleted)
                return std::unexpected(std::move(deleted.error()));
        return true;
    });
}

} // namespace

BodyResult<args::SilenceToken> triage_mute(AppState& state, args::SilenceArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    auto newly = mute_threads(*(*mail)->store, request.threadIds);
    if (!newly)
        co_return std::unexpected(database_read_error(newly.error()));
    auto threads = current_threads(*(*mail)->store, request.threadIds);
    if (!threads)
        co_return std::unexpected(database_read_error(threads.error()));
    // Arguments of an awaited body are built first: temporaries inside a co_await expression
    // are not kept alive reliably by this compiler.
    args::MoveArgs move{std::move(*threads), std::nullopt, args::destination::Archive{}};
    auto moved = co_await triage_move(state, std::move(move));
    if (!moved)
        co_return std::unexpected(std::move(moved.error()));
    co_return args::SilenceToken{std::string(mute_kind), std::move(*newly), {}, std::move(*moved)};
}

BodyResult<args::SilenceToken> triage_block(AppState& state, args::SilenceArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    const auto& db = *(*mail)->store;
    auto own = store::own_addresses(db);
    if (!own)
        co_return std::unexpected(database_read_error(own.error()));
    std::set<std::string> addresses;
    for (const auto& thread : request.threadIds) {
        auto sender = conversation_sender(db, thread, *own);
        if (!sender)
            co_return std::unexpected(database_read_error(sender.error()));
        if (*sender && !(*sender)->address.empty() && !own->contains((*sender)->address))
            addresses.insert(std::move((*sender)->address));
    }
    auto newly = block_addresses(db, addresses, state_now_ms(state));
    if (!newly)
        co_return std::unexpected(database_read_error(newly.error()));
    auto threads = current_threads(db, request.threadIds);
    if (!threads)
        co_return std::unexpected(database_read_error(threads.error()));
    args::MoveArgs move{std::move(*threads), std::nullopt, args::destination::Trash{}};
    auto moved = co_await triage_move(state, std::move(move));
    if (!moved)
        co_return std::unexpected(std::move(moved.error()));
    co_return args::SilenceToken{std::string(block_kind), std::move(request.threadIds),
                                 std::move(*newly), std::move(*moved)};
}

BodyResult<void> triage_undo_silence(AppState& state, args::SilenceToken token)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    args::UndoToken moved = std::move(token.moved);
    auto undone = co_await triage_undo(state, std::move(moved));
    // Mail the engine has finished with stays where it went; the sender is let back in anyway.
    if (!undone && undone.error().message != undo_too_late_sentence)
        co_return std::unexpected(std::move(undone.error()));
    const auto& db = *(*mail)->store;
    if (token.kind == block_kind) {
        const core::Timestamp now{std::chrono::milliseconds(state_now_ms(state))};
        if (auto r = store::set_senders_blocked(db, token.addresses, false, now); !r)
            co_return std::unexpected(database_read_error(r.error()));
    } else if (token.kind == mute_kind) {
        if (auto r = unmute_threads(db, token.threadIds); !r)
            co_return std::unexpected(database_read_error(r.error()));
    }
    co_return std::expected<void, ApiError>{};
}

BodyResult<void> senders_set_blocked(AppState& state, args::BlockArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    const core::Timestamp now{std::chrono::milliseconds(state_now_ms(state))};
    if (request.blocked) {
        // Kept without the white space around them, or they would never match. (Unblocking
        // takes the addresses as given, so that one stored before can still be taken out.)
        for (auto& address : request.addresses)
            address = std::string(core::trim_white_space(address));
        // A blank address names no sender; blocked, it would send every message that came
        // without a sender address to the trash. The user's own addresses are never blocked
        // either (anyone can write them into a From line), or their own mail would go too.
        auto own = store::own_addresses(*(*mail)->store);
        if (!own)
            co_return std::unexpected(database_read_error(own.error()));
        std::erase_if(request.addresses, [&](const std::string& a) {
            return a.empty() || own->contains(core::to_lower_unicode(a));
        });
    }
    if (auto r =
            store::set_senders_blocked(*(*mail)->store, request.addresses, request.blocked, now);
        !r)
        co_return std::unexpected(database_read_error(r.error()));
    co_return std::expected<void, ApiError>{};
}

BodyResult<args::NotificationSenderToken>
senders_set_notifications(AppState& state, args::NotificationSenderArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    const auto& db = *(*mail)->store;
    auto own = store::own_addresses(db);
    if (!own)
        co_return std::unexpected(database_read_error(own.error()));
    auto sender = conversation_sender(db, request.threadId, *own);
    if (!sender)
        co_return std::unexpected(database_read_error(sender.error()));
    // Mail that came without a sender address has no sender to route: taking the empty address
    // as one would move every other message without one, and all such mail to come.
    if (!*sender || core::trim_white_space((*sender)->address).empty())
        co_return std::unexpected(ApiError(std::string(conversation_gone_sentence)));
    const core::Contact who = std::move(**sender);

    auto routed = route_sender(db, who, request.on, state_now_ms(state));
    if (!routed)
        co_return std::unexpected(database_read_error(routed.error()));
    if (!*routed)
        co_return std::unexpected(ApiError(std::string(not_notifying_sentence)));
    notify_all_accounts_changed(state);

    const bool named = !core::trim_white_space(who.name).empty();
    co_return args::NotificationSenderToken{
        .name = named ? who.name : who.address,
        .on = request.on,
        .rules = std::move((*routed)->rules),
        .madeCategory = (*routed)->made,
        .address = who.address,
        .previousOverride = std::move((*routed)->change.previousOverride),
        .rows = std::move((*routed)->change.rows),
    };
}

BodyResult<void> senders_undo_notifications(AppState& state, args::NotificationSenderToken token)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    auto undone = undo_sender_routing(*(*mail)->store, token, state_now_ms(state));
    if (!undone)
        co_return std::unexpected(database_read_error(undone.error()));
    if (!*undone)
        co_return std::unexpected(ApiError(std::string(category_gone_sentence)));
    notify_all_accounts_changed(state);
    co_return std::expected<void, ApiError>{};
}

BodyResult<std::vector<std::string>> senders_notifications(AppState& state)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    const auto& db = *(*mail)->store;
    auto categories = store::user_categories(db);
    if (!categories)
        co_return std::unexpected(database_read_error(categories.error()));
    auto rules = store::mail_rules(db);
    if (!rules)
        co_return std::unexpected(database_read_error(rules.error()));
    const auto category = find_notifications_category(*categories);
    if (!category)
        co_return std::vector<std::string>{};
    std::set<std::string> senders;
    for (const auto& rule : *rules)
        if (auto sender = core::sender_of_category_rule(rule, category->id))
            senders.insert(std::move(*sender));
    co_return std::vector<std::string>(senders.begin(), senders.end());
}

} // namespace wh::api

WH_COMMAND_BODY(triage_mute);
WH_COMMAND_BODY(triage_block);
WH_COMMAND_BODY(triage_undo_silence);
WH_COMMAND_BODY(senders_set_blocked);
WH_COMMAND_BODY(senders_set_notifications);
WH_COMMAND_BODY(senders_undo_notifications);
WH_COMMAND_BODY(senders_notifications);
