/*
 * Declares the calls behind these commands together with the fixed sentences that go with them.
 * Each call works on the shared AppState, takes its request by value where it has one, and wraps
 * its answer in a BodyResult. Several actions hand back a token of their own type, which the
 * caller keeps and passes to the matching undo call, so the undo call receives its input from the
 * caller rather than from a lookup by id.
 */
#pragma once
// Mailbox hygiene: categories and the rules that feed them, muting and blocking with undo,
// routing one sender's mail to Notifications, and the mailing lists found in the user's mail
// with their ways out.

#include "api/commands/args.hpp"
#include "api/commands/table.hpp"
#include "api/views/views.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wh::api {

// As inline constexpr views of string literals, these sentences exist once for the whole program
// and stay valid for its whole run, so a caller may keep the view without copying the text.
inline constexpr std::string_view category_gone_sentence = "This category isn't here any more.";
inline constexpr std::string_view category_name_sentence = "Name, e.g. Invoices to pay";
inline constexpr std::string_view conversation_gone_sentence =
    "This conversation isn't here any more.";
inline constexpr std::string_view no_sender_address_sentence =
    "This sender gave no email address, so a rule can't pick out their mail.";
inline constexpr std::string_view not_notifying_sentence =
    "Mail from this sender isn't going to Notifications.";
inline constexpr std::string_view no_unsubscribe_link_sentence =
    "This sender doesn't offer an unsubscribe link.";
inline constexpr std::string_view no_way_out_sentence =
    "This sender doesn't offer a way to unsubscribe.";
inline constexpr std::string_view only_secure_unsubscribe_sentence =
    "Only secure unsubscribe links are used.";
inline constexpr std::string_view unsubscribe_failed_sentence = "Couldn't unsubscribe";
inline constexpr std::string_view unsubscribe_unconfirmed_sentence =
    "The list didn't confirm the unsubscribe. Try again later, or block the sender.";
inline constexpr std::string_view no_sending_address_sentence =
    "No sending address for this account.";
inline constexpr std::string_view unsafe_unsubscribe_mail_sentence =
    "This sender's unsubscribe address can't be used.";
inline constexpr std::string_view unsubscribe_changed_sentence =
    "This list now asks to be left another way. Look at it again before you unsubscribe.";

// Mail rules.
BodyResult<std::vector<args::RuleView>> rules_list(AppState& state);
BodyResult<void> rules_save(AppState& state, args::RulesArgs request);
BodyResult<views::RulePreviewView> rules_preview(AppState& state, args::RulePreviewArgs request);
BodyResult<std::uint32_t> rules_apply_to_inbox(AppState& state, args::RuleView rule);
// The answer has the type that rules_apply_to_inbox takes, so a caller can pass it straight on to
// that call.
BodyResult<args::RuleView> rules_from_sender(AppState& state, args::IdArgs request);

// Categories.
BodyResult<std::vector<views::CategoryView>> categories_list(AppState& state);
BodyResult<views::CategoryEditorView> categories_editor(AppState& state,
                                                        args::CategoryEditorArgs request);
BodyResult<views::CategoryView> categories_save(AppState& state, args::CategorySaveArgs request);
BodyResult<void> categories_delete(AppState& state, args::IdArgs request);
BodyResult<void> categories_set(AppState& state, args::CategoryThreadsArgs request);
// Takes the same request type as categories_set, but only this call returns a token, and
// categories_undo_remove needs that token to put the categories back.
BodyResult<args::CategoryRemovalToken> categories_remove(AppState& state,
                                                         args::CategoryThreadsArgs request);
BodyResult<void> categories_undo_remove(AppState& state, args::CategoryRemovalToken token);
BodyResult<std::uint32_t> categories_apply_rules(AppState& state, args::IdArgs request);
BodyResult<void> categories_skip_sorting(AppState& state, args::IdArgs request);

// Muting, blocking and senders.
BodyResult<args::SilenceToken> triage_mute(AppState& state, args::SilenceArgs request);
// Shares its token type with triage_mute, so triage_undo_silence serves both and is handed nothing
// but the token to work from.
BodyResult<args::SilenceToken> triage_block(AppState& state, args::SilenceArgs request);
BodyResult<void> triage_undo_silence(AppState& state, args::SilenceToken token);
// Returns no token, unlike triage_block, so triage_undo_silence can't be used on a change made
// here.
BodyResult<void> senders_set_blocked(AppState& state, args::BlockArgs request);
BodyResult<args::NotificationSenderToken>
senders_set_notifications(AppState& state, args::NotificationSenderArgs request);
BodyResult<void> senders_undo_notifications(AppState& state, args::NotificationSenderToken token);
BodyResult<std::vector<std::string>> senders_notifications(AppState& state);

// Subscriptions.
BodyResult<std::vector<views::SubscriptionView>> subscriptions_list(AppState& state);
// A successful result can still hold no subscription, so callers have two things to check: the
// result first, then the optional inside it.
BodyResult<std::optional<views::SubscriptionView>> subscriptions_for_thread(AppState& state,
                                                                            args::IdArgs request);
// Success without a token is possible, so test the optional before offering an undo. The token
// type differs from those that the undo calls in this header accept.
BodyResult<std::optional<args::UndoToken>> subscriptions_archive_all(AppState& state,
                                                                     args::IdArgs request);
BodyResult<views::UnsubscribeOutcomeView> subscriptions_unsubscribe(AppState& state,
                                                                    args::UnsubscribeArgs request);

} // namespace wh::api
