/*
 * Serves the commands on mail rules: listing and saving them, previewing one against the inbox,
 * applying one to it, and drafting one from a conversation's sender. Each starts by obtaining the
 * mail services and returns store failures as an ApiError. The two that write check for a missing
 * category inside their transaction, and tell the interface or start the push only once it has
 * succeeded. A drafted rule is only returned, so it takes a separate save to keep it.
 */
#include "api/commands/run.hpp"
#include "api/hygiene/hygiene.hpp"
#include "api/hygiene/support.hpp"
#include "api/state/command_helpers.hpp"
#include "api/triage/notify.hpp"
#include "store/accounts.hpp"
#include "store/conversations.hpp"
#include "store/rule_queries.hpp"

#include <algorithm>
#include <utility>

namespace wh::api {

namespace {

using store::StoreResult;

// Used only when the request names no limit. A limit that is given goes to the store unchanged,
// even zero.
constexpr std::uint32_t default_preview_limit = 20;

// A failed read gives an empty list instead of an error. The caller's changes are already written
// by then, so it can still answer with its count.
std::vector<std::string> account_ids(const store::MailStore& db)
{
    std::vector<std::string> ids;
    if (auto accounts = store::all_accounts(db))
        for (const auto& account : *accounts)
            ids.push_back(account.id);
    return ids;
}

} // namespace

// A failed read is reported, never shown as an empty list: saving replaces the stored rules as a
// whole, so an empty list sent back would wipe them.
BodyResult<std::vector<args::RuleView>> rules_list(AppState& state)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    auto rules = store::mail_rules(*(*mail)->store);
    if (!rules)
        co_return std::unexpected(database_read_error(rules.error()));
    co_return std::move(*rules);
}

// The request must carry the complete list, not just the edited rule, because what is stored is
// replaced by it.
BodyResult<void> rules_save(AppState& state, args::RulesArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    std::vector<core::MailRule> rules;
    rules.reserve(request.rules.size());
    for (auto& rule : request.rules)
        rules.push_back(hygiene::stored_rule(std::move(rule)));
    // Judged on the transaction that writes, so a category deleted meanwhile counts as gone.
    const core::MailRule* orphan = nullptr;
    const auto& db = *(*mail)->store;
    auto saved = db.write_transaction([&](platform::Connection& c) -> StoreResult<void> {
        auto missing = hygiene::rule_filing_into_missing_category(c, rules);
        if (!missing)
            return std::unexpected(std::move(missing.error()));
        // The assignment is intended. Returning without an error, before anything is written,
        // keeps a refused rule apart from a database failure; the pointer carries the refusal out
        // of the transaction. It points at a rule instead of copying it, so the list must stay
        // untouched until the sentence below is built.
        if ((orphan = *missing))
            return {};
        return store::replace_mail_rules(c, rules);
    });
    if (!saved)
        co_return std::unexpected(database_read_error(saved.error()));
    if (orphan)
        co_return std::unexpected(ApiError(hygiene::missing_rule_category_sentence(*orphan)));
    // Reached only after the new list is stored; a refused or failed save announces nothing.
    notify_all_accounts_changed(state);
    co_return std::expected<void, ApiError>{};
}

BodyResult<views::RulePreviewView> rules_preview(AppState& state, args::RulePreviewArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    auto rule = hygiene::stored_rule(std::move(request.rule));
    // A rule under edit previews even while it is switched off.
    rule.isEnabled = true;
    auto matches = store::inbox_match_preview(*(*mail)->store, rule,
                                              request.limit.value_or(default_preview_limit));
    if (!matches)
        co_return std::unexpected(database_read_error(matches.error()));
    views::RulePreviewView preview;
    // The total is clamped to 32 bits instead of wrapping: 5,000,000,000 would become
    // 4,294,967,295, not 705,032,704.
    preview.total = hygiene::saturating_u32(matches->total);
    for (auto& row : matches->first) {
        preview.messages.push_back({
            .id = std::move(row.id),
            .from = std::move(row.from),
            .subject = std::move(row.subject),
            .dateMs = views::time_ms(row.date),
        });
    }
    co_return preview;
}

// Works on the rule as sent, without looking up whether it is stored. The answer is the count the
// store reports for the actions applied.
BodyResult<std::uint32_t> rules_apply_to_inbox(AppState& state, args::RuleView request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    const auto rule = hygiene::stored_rule(std::move(request));
    // Unlike the preview, this respects the switch: a rule that is off answers 0 and touches
    // nothing.
    if (!rule.isEnabled)
        co_return 0u;
    const auto& db = *(*mail)->store;
    const core::Timestamp now{std::chrono::milliseconds(state_now_ms(state))};
    // The store calls take a list of rules. This one only views the local rule, which must
    // therefore stay in place until the transaction is over.
    const std::span<const core::MailRule> one(&rule, 1);
    // Gathered before the write transaction starts. The actions run on exactly these ids, so mail
    // that arrives in between is left alone.
    auto ids = store::inbox_message_ids(db, one);
    if (!ids)
        co_return std::unexpected(database_read_error(ids.error()));
    bool orphan = false;
    auto changed = db.write_transaction([&](platform::Connection& c) -> StoreResult<std::int64_t> {
        auto missing = hygiene::rule_filing_into_missing_category(c, one);
        if (!missing)
            return std::unexpected(std::move(missing.error()));
        // Sets the flag and tests it at once. The 0 returned here is never reported as a count,
        // because the flag is checked before the count is used.
        if ((orphan = *missing != nullptr))
            return 0;
        return store::apply_rule_actions(c, one, *ids, now);
    });
    if (!changed)
        co_return std::unexpected(database_read_error(changed.error()));
    if (orphan)
        co_return std::unexpected(ApiError(hygiene::missing_rule_category_sentence(rule)));
    if (*changed > 0) {
        // Rule actions are queued as already due, so the moves go out at once, after the read
        // and flag changes of the messages they move.
        push_changes_in_background(state, **mail, account_ids(db));
    }
    co_return hygiene::saturating_u32(*changed);
}

BodyResult<args::RuleView> rules_from_sender(AppState& state, args::IdArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    const auto& db = *(*mail)->store;
    // Its sender is all a rule needs: the bodies of a long conversation are not read.
    auto conversation =
        store::load_conversation(db, request.id, store::ConversationDetail::messages);
    if (!conversation)
        co_return std::unexpected(database_read_error(conversation.error()));
    auto own = store::own_addresses(db);
    if (!own)
        co_return std::unexpected(database_read_error(own.error()));
    // Empty both when the conversation is gone and when it has no other party; the two cases share
    // one answer.
    const auto sender = *conversation ? hygiene::correspondent(**conversation, *own) : std::nullopt;
    if (!sender)
        co_return std::unexpected(ApiError(std::string(conversation_gone_sentence)));
    // A rule on an empty address would never match and could not be saved.
    if (core::trim_white_space(sender->address).empty())
        co_return std::unexpected(ApiError(std::string(no_sender_address_sentence)));
    // Mail whose sender gave no name is named by the address, not left as "Mail from ".
    const std::string& who =
        core::trim_white_space(sender->name).empty() ? sender->address : sender->name;
    // A sender named Billing gives "Mail from Billing", but the condition compares the address, so
    // a later change of display name does not matter. Archiving is the only action.
    auto rule = core::new_mail_rule(
        "Mail from " + who,
        {core::new_rule_condition(core::RuleField::from, core::RuleMatch::equals, sender->address)},
        {core::action::Archive{}});
    rule.id = hygiene::new_hygiene_id();
    // The conversation needs no test here: had it been missing, the sender would be empty and the
    // command would have returned above.
    rule.accountID = (*conversation)->accountId;
    co_return rule;
}

} // namespace wh::api

WH_COMMAND_BODY(rules_list);
WH_COMMAND_BODY(rules_save);
WH_COMMAND_BODY(rules_preview);
WH_COMMAND_BODY(rules_apply_to_inbox);
WH_COMMAND_BODY(rules_from_sender);
