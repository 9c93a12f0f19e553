// The look over a message before it leaves, and the memory of recipients not to warn about
// again. The checks themselves are the send-check engine's; this gathers what they need.

#include "api/commands/run.hpp"
#include "api/compose/compose.hpp"
#include "api/state/command_helpers.hpp"
#include "api/state/services.hpp"
#include "core/text.hpp"
#include "intel/compose/own_text.hpp"
#include "intel/compose/send_checks.hpp"
#include "store/accounts.hpp"
#include "store/conversations.hpp"
#include "store/draft_factory.hpp"
#include "store/correspondents.hpp"
#include "store/drafts.hpp"
#include "sync/outbox.hpp"

#include <limits>

namespace wh::api {

namespace {

// 24 * 60 * 60 * 1000 milliseconds.
constexpr std::int64_t one_day_ms = 86'400'000;

// Turns the stored preferences into the engine's own types. The casts carry over the bare number,
// so both SendCheck enums must give each check the same value; reordering one alone would switch
// off or quiet the wrong check.
intel::SendCheckPrefs engine_prefs(const SendCheckPrefs& prefs)
{
    intel::SendCheckPrefs out;
    for (const auto check : prefs.off)
        out.off.insert(static_cast<intel::SendCheck>(check));
    // Clamped before the cast, because a stored -1 would otherwise become 18446744073709551615
    // instead of 0.
    out.replyAllLimit = static_cast<std::uint64_t>(std::max<std::int64_t>(prefs.replyAllLimit, 0));
    // Addresses are copied as they are; compose_quiet_checks has already lower-cased the ones it
    // stores.
    for (const auto& [address, checks] : prefs.quiet)
        for (const auto check : checks)
            out.quiet[address].insert(static_cast<intel::SendCheck>(check));
    return out;
}

// The message the draft answers: the one it names, else the newest not from the user, else the
// newest.
const store::ConversationMessage* answered_message(const store::Conversation& conversation,
                                                   const core::Draft& draft)
{
    // A named message that is not in this conversation is no error: the search falls through to
    // the general choice. The result points into the conversation, which must outlive it.
    if (draft.inReplyTo)
        for (const auto& m : conversation.messages)
            if (m.message.messageID == *draft.inReplyTo)
                return &m;
    return store::choose_source_message(conversation.messages, std::nullopt);
}

} // namespace

// Gathers everything the engine needs into one input, then runs it once. A failed read ends the
// call with an error, so the composer is not shown a result based on partial data.
BodyResult<std::vector<args::SendIssueView>> compose_checks(AppState& state,
                                                            args::CheckDraftArgs view)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    const auto& store = *(*mail)->store;
    // Merged as the send will merge it, so a file added in another window counts.
    auto draft = merge_compose_draft(store, view, view.removedAttachmentIds);
    if (!draft)
        co_return std::unexpected(database_read_error(draft.error()));
    // Copied once, so the whole call works from the same settings even if they change meanwhile.
    const auto prefs = state.compose.snapshot().sendChecks;
    const std::int64_t now = current_clock(state)->now_ms();

    intel::SendCheckInput input;
    input.prefs = engine_prefs(prefs);
    auto own = store::own_addresses(store);
    if (!own)
        co_return std::unexpected(database_read_error(own.error()));
    input.ownAddresses = std::move(*own);

    // Stays empty for a new message, and then the steps on answered people and earlier replies are
    // skipped.
    std::optional<store::Conversation> conversation;
    if (draft->replyThreadId) {
        auto loaded = store::load_conversation(store, *draft->replyThreadId);
        if (!loaded)
            co_return std::unexpected(database_read_error(loaded.error()));
        conversation = std::move(*loaded);
    }

    input.subject = draft->subject;
    input.ownText = intel::extract_own_text(draft->body, std::nullopt);
    // In plain text and Markdown the signature is part of the text, after the user's words.
    if (draft->identityId) {
        auto identity = store::get_identity(store, *draft->identityId);
        if (!identity)
            co_return std::unexpected(database_read_error(identity.error()));
        // An identity that no longer exists is not a failure; the text is then checked with any
        // signature still in it.
        if (*identity)
            input.ownText = intel::without_signature_text(
                input.ownText, core::html_to_text((*identity)->signatureHtml));
    }
    input.to = draft->to;
    input.cc = draft->cc;
    input.bcc = draft->bcc;
    input.attachmentCount = draft->attachments.size();
    // Follows the draft alone, whether or not a conversation was found for it.
    input.isReply = draft->replyThreadId.has_value();

    auto known = store::known_recipients(store);
    if (!known)
        co_return std::unexpected(database_read_error(known.error()));
    input.known = intel::make_known_recipients(*known);
    auto outbox = store::outbox_drafts(store);
    if (!outbox)
        co_return std::unexpected(database_read_error(outbox.error()));

    if (conversation) {
        if (const auto* answered = answered_message(*conversation, *draft)) {
            // The sender goes in first, then the To and Cc people. The user's own addresses are
            // not filtered out here.
            input.answered.push_back(
                core::new_contact(answered->message.fromName, answered->message.fromAddress));
            for (const auto* list : {&answered->message.to, &answered->message.cc})
                input.answered.insert(input.answered.end(), list->begin(), list->end());
        }
        // With this check off, the texts of earlier replies are not extracted at all and the list
        // stays empty.
        if (!input.prefs.off.contains(intel::SendCheck::duplicate)) {
            // The draft itself is skipped by id, or it could count as its own duplicate when it is
            // already in the Outbox.
            for (const auto& waiting : *outbox)
                if (waiting.replyThreadId == conversation->threadId && waiting.id != draft->id)
                    input.earlier.push_back(
                        {intel::extract_own_text(waiting.body, std::nullopt), true});
            // Subtracting a day from a clock value near the minimum would overflow, which is
            // undefined for signed integers, so the test adds to the minimum instead. A now of
            // 100'000'000 gives a cutoff of 13'600'000.
            const std::int64_t cutoff = now >= std::numeric_limits<std::int64_t>::min() + one_day_ms
                                            ? now - one_day_ms
                                            : std::numeric_limits<std::int64_t>::min();
            for (const auto& m : conversation->messages) {
                const bool mine =
                    input.ownAddresses.contains(core::to_lower_unicode(m.message.fromAddress));
                // Leaves the user's own finished messages of the last day; one dated exactly at
                // the cutoff still counts.
                if (!mine || m.isDraft || sync::timestamp_ms(m.message.date) < cutoff)
                    continue;
                // The flag is false for a message already in the conversation and true above for
                // one still waiting in the Outbox.
                input.earlier.push_back(
                    {intel::extract_own_text(m.message.bodyHTML, m.message.bodyText), false});
            }
        }
    }

    // Casts back the other way from engine_prefs, under the same rule of equal enum values, and
    // keeps the engine's order.
    std::vector<args::SendIssueView> issues;
    for (auto& issue : intel::run_send_checks(input))
        issues.push_back({static_cast<SendCheck>(issue.check), std::move(issue.title),
                          std::move(issue.detail), std::move(issue.recipients)});
    co_return issues;
}

// Adds each issue's check to the set of each of its recipients. Repeating a request changes
// nothing, and existing entries are kept.
BodyResult<void> compose_quiet_checks(AppState& state, args::QuietChecksArgs request)
{
    auto written = state.compose.update([&](ComposePrefs& prefs) {
        // Lower-casing gives spellings that differ only in case one shared entry.
        for (const auto& issue : request.issues)
            for (const auto& address : issue.recipients)
                prefs.sendChecks.quiet[core::to_lower_unicode(address)].insert(issue.check);
    });
    if (!written)
        co_return std::unexpected(ApiError(std::move(written.error().message)));
    co_return std::expected<void, ApiError>{};
}

// These compile the run_command instances that table.cpp refers to, so each needs its body
// declared above and run.hpp included.
WH_COMMAND_BODY(compose_checks);
WH_COMMAND_BODY(compose_quiet_checks);

} // namespace wh::api
