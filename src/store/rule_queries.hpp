#pragma once
// The user's mail rules as stored rows, the inbox mail one rule would catch, and rule actions
// carried out on stored messages. Actions never reach a server from here: they set flags with
// `hasPendingFlags`, rewrite `userCategoryIDs` or queue a move in `pendingAction`, and the
// synchronisation engine carries them out later.

#include "core/rules.hpp"
#include "platform/sqlite.hpp"
#include "store/database.hpp"
#include "store/errors.hpp"
#include "store/messages.hpp"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace wh::store {

// One inbox message a rule catches.
struct RuleMatchRow {
    std::string id;
    std::string from; // the sender's name, or the address when the name is empty
    std::string subject;
    core::Timestamp date{};

    bool operator==(const RuleMatchRow&) const = default;
};

// Whether a category with this id is stored and readable: the one test of whether a rule
// may file mail into it. `known` keeps the answers for the rest of one call.
StoreResult<bool> category_is_stored(platform::Connection& db, const std::string& id,
                                     std::map<std::string, bool>& known);

// Replaces the whole list, renumbering `sortOrder` from 0 in the order given.
StoreResult<void> save_mail_rules(const MailStore& store, std::span<const core::MailRule> rules);
// The same on the caller's write transaction.
StoreResult<void> replace_mail_rules(platform::Connection& db,
                                     std::span<const core::MailRule> rules);
StoreResult<std::vector<core::MailRule>> mail_rules(const MailStore& store);
// A stored rule that no longer reads as a rule is skipped, so it cannot hide the others.
StoreResult<std::vector<core::MailRule>> select_mail_rules(platform::Connection& db);

// Newest first; only mail in an inbox with no pending action.
StoreResult<std::vector<RuleMatchRow>> inbox_messages(const MailStore& store,
                                                      const core::MailRule& rule);
StoreResult<std::vector<RuleMatchRow>> select_inbox_messages(platform::Connection& db,
                                                             const core::MailRule& rule);
// The same for several rules in one pass over the inbox: each message once, when at least
// one of the rules catches it.
StoreResult<std::vector<RuleMatchRow>> inbox_messages(const MailStore& store,
                                                      std::span<const core::MailRule> rules);
StoreResult<std::vector<RuleMatchRow>> select_inbox_messages(platform::Connection& db,
                                                             std::span<const core::MailRule> rules);

// How many inbox messages one rule catches, and the first `keep` of them, newest first; the
// others are counted without being kept.
struct InboxMatchPreview {
    std::int64_t total = 0;
    std::vector<RuleMatchRow> first;
};
StoreResult<InboxMatchPreview> inbox_match_preview(const MailStore& store,
                                                   const core::MailRule& rule, std::size_t keep);
// The ids of the inbox messages the rules catch, newest first, each once.
StoreResult<std::vector<std::string>> inbox_message_ids(const MailStore& store,
                                                        std::span<const core::MailRule> rules);

// Rows (with their bodies when asked), in chunks of at most 500 ids; unknown ids are simply
// absent.
StoreResult<std::vector<StoredMessage>> messages_by_ids(platform::Connection& db,
                                                        std::span<const std::string> ids,
                                                        bool with_bodies = false);

// Runs on the caller's write transaction and never commits. Returns how many messages at
// least one action applied to. Messages that already carry a pending action are left alone.
StoreResult<std::int64_t> apply_rule_actions(platform::Connection& db,
                                             std::span<const core::MailRule> rules,
                                             std::span<const std::string> ids, core::Timestamp now);

} // namespace wh::store
