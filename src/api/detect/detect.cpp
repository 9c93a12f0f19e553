/*
 * Carries out the interface's commands on what was found in mail: events and tasks, phishing
 * warnings, sign-in codes and invitations. Apart from phishing_mark_safe, the coroutine bodies
 * hand over to plain functions that fetch the mail services, work on the store and return a view
 * or an error. Showing a conversation first brings its detections up to date, then joins stored
 * items, parsed invitations and recorded calendar additions through shared keys. Calendar files
 * and invitation replies are left to calendar_files. Changes are announced per account, after the
 * write has gone through.
 */
#include "api/detect/detect.hpp"

#include "api/commands/run.hpp"
#include "api/detect/calendar_files.hpp"
#include "api/detect/today.hpp"
#include "api/reading/thread_rows.hpp"
#include "api/state/command_helpers.hpp"
#include "api/state/services.hpp"
#include "core/signin.hpp"
#include "core/unicode.hpp"
#include "intel/detect/dates.hpp"
#include "intel/detect/pass.hpp"
#include "store/accounts.hpp"
#include "store/bodies.hpp"
#include "store/conversations.hpp"
#include "store/detection_queries.hpp"
#include "store/detections.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace wh::api {

namespace {

using store::StoreError;
using store::StoreResult;

core::Timestamp now_of(const AppState& state)
{
    return core::Timestamp(std::chrono::milliseconds(current_clock(state)->now_ms()));
}

void announce(const AppState& state, const std::string& account)
{
    sync::broadcast_app_event(state.events, sync::app_event::MailboxChanged{account});
}

// Sets or clears an item's dismissal, then tells the item's account.
std::expected<void, sync::ApiError> set_dismissal(const AppState& state, const std::string& id,
                                                  std::optional<std::int64_t> dismissed_ms)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        return std::unexpected(mail.error());
    const auto& store = *(*mail)->store;
    auto written = store.write_transaction([&](platform::Connection& db) -> StoreResult<void> {
        // Restoring has a statement of its own that writes NULL, so only the dismissing one binds
        // a time. An id that matches no row is no error in either.
        auto changed =
            dismissed_ms
                ? db.execute("UPDATE detectedItem SET dismissedAt = ? WHERE id = ?", *dismissed_ms,
                             id)
                : db.execute("UPDATE detectedItem SET dismissedAt = NULL WHERE id = ?", id);
        if (!changed)
            return std::unexpected(StoreError(changed.error()));
        return {};
    });
    if (!written)
        return std::unexpected(database_read_error(written.error()));
    // The item is read back only to learn its account. If it is gone or can't be read, nothing is
    // announced, but the call still succeeds because the write is already done.
    if (auto item = store::detected_item(store, id); item && *item)
        announce(state, (*item)->source.accountId);
    return {};
}

// Detection rows and items are looked up by this key, so bring_up_to_date and detections_of must
// both use it or they would miss what is stored. The reference points into the message, which has
// to outlive it.
const std::string& message_key(const store::StoredMessage& message)
{
    return message.messageID ? *message.messageID : message.id;
}

// None both for a message without a calendar part and for one whose calendar part the parser can't
// read as an invitation.
std::optional<core::CalendarInvite> invitation_of(const store::StoredMessage& message,
                                                  const platform::TimeZone& zone)
{
    if (!message.calendarICS)
        return std::nullopt;
    return core::parse_invitation_in_zone(*message.calendarICS, zone);
}

// Both parts are filled in whenever this exists: invitation_message returns an error rather than
// half a pair.
struct InvitationMessage {
    store::StoredMessage message;
    core::CalendarInvite invite;
};

// The message and the invitation its calendar part holds.
std::expected<InvitationMessage, sync::ApiError> invitation_message(const store::MailStore& store,
                                                                    const std::string& id,
                                                                    const platform::TimeZone& zone)
{
    auto message = store::message_by_id(store, id);
    if (!message)
        return std::unexpected(database_read_error(message.error()));
    if (!*message)
        return std::unexpected(sync::ApiError("This message isn't here any more."));
    auto invite = invitation_of(**message, zone);
    if (!invite)
        return std::unexpected(sync::ApiError("This message has no invitation."));
    // The message may be moved out here because the invitation has already been parsed from it.
    return InvitationMessage{std::move(**message), std::move(*invite)};
}

// Matches the exact upper-case words. An absent value or any other text gives none, so the
// invitation shows as not answered.
std::optional<core::InviteAnswer> stored_answer(const std::optional<std::string>& text)
{
    if (text == "ACCEPTED")
        return core::InviteAnswer::accepted;
    if (text == "TENTATIVE")
        return core::InviteAnswer::tentative;
    if (text == "DECLINED")
        return core::InviteAnswer::declined;
    return std::nullopt;
}

// Compares with the text that invite_reply_status_text gives for each status instead of repeating
// the words here. A status missing from this list would read back as none.
std::optional<store::InviteReplyStatus> stored_reply_status(const std::optional<std::string>& text)
{
    for (auto status : {store::InviteReplyStatus::sending, store::InviteReplyStatus::sent,
                        store::InviteReplyStatus::failed, store::InviteReplyStatus::notRequested})
        if (text && *text == store::invite_reply_status_text(status))
            return status;
    return std::nullopt;
}

// Decides both which messages can make a conversation stale and which ones the pass is given. A
// message whose body isn't loaded, or that lies in a folder of another role, does neither.
bool is_qualifying(const store::ConversationMessage& m)
{
    return m.message.isBodyLoaded &&
           (m.folderRole == store::FolderRole::inbox ||
            m.folderRole == store::FolderRole::archive || m.folderRole == store::FolderRole::other);
}

// Runs a detection pass over the conversation when one of its messages has no current row.
std::expected<bool, sync::ApiError> bring_up_to_date(const AppState& state,
                                                     const store::MailStore& store,
                                                     const store::Conversation& conversation,
                                                     const platform::TimeZone& zone)
{
    std::vector<store::DetectionCandidate> qualifying;
    for (const auto& m : conversation.messages)
        if (is_qualifying(m))
            qualifying.push_back({m.message, m.folderRole});
    bool stale = false;
    for (const auto& candidate : qualifying) {
        auto row = store.read_transaction([&](platform::Connection& db) {
            return store::detection_state(db, candidate.message.accountID,
                                          message_key(candidate.message));
        });
        // A failed read is treated like a missing row, so the pass is tried instead of refusing
        // the request. Raising store::detection_version makes older rows stale, which refreshes
        // conversations as they are opened. One stale message is enough, since the pass gets all
        // the qualifying ones.
        if (!row || !*row || (*row)->version < store::detection_version) {
            stale = true;
            break;
        }
    }
    if (!stale)
        return false;
    auto changed = intel::run_detection_pass(store, qualifying, now_of(state), zone);
    if (!changed)
        return std::unexpected(database_read_error(changed.error()));
    for (const auto& account : *changed)
        announce(state, account);
    // True says that a pass ran, not that it changed anything; detections_of loads the
    // conversation again on it.
    return true;
}

std::expected<views::ThreadDetectionsView, sync::ApiError>
detections_of(const AppState& state, const std::string& thread_id)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        return std::unexpected(mail.error());
    const auto& store = *(*mail)->store;
    // One zone serves the invitations, the detection pass and the start of today, so they can't
    // disagree about which day an event falls on.
    const auto zone = platform::TimeZone::local();
    auto loaded = store::load_conversation(store, thread_id);
    if (!loaded)
        return std::unexpected(database_read_error(loaded.error()));
    if (!*loaded)
        return std::unexpected(sync::ApiError("This conversation isn't here any more."));
    auto conversation = std::move(**loaded);
    auto refreshed = bring_up_to_date(state, store, conversation, zone);
    if (!refreshed)
        return std::unexpected(refreshed.error());
    // The pass may have changed the stored messages, so they are read again. If the conversation
    // has vanished in the meantime, the copy loaded before is shown.
    if (*refreshed) {
        auto again = store::load_conversation(store, thread_id);
        if (!again)
            return std::unexpected(database_read_error(again.error()));
        if (*again)
            conversation = std::move(**again);
    }
    // The pointers collected below, in invitations and for the newest messages, lead into this
    // vector, so conversation must not be assigned again after this point.
    const auto& messages = conversation.messages;

    std::vector<std::string> keys;
    std::set<std::string> accounts;
    for (const auto& m : messages) {
        keys.push_back(message_key(m.message));
        accounts.insert(m.message.accountID);
    }
    // Several copies of one message share a key; each key is asked for once.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    auto items = store.read_transaction([&](platform::Connection& db) {
        return store::detected_items_for_messages(db, keys, accounts);
    });
    if (!items)
        return std::unexpected(database_read_error(items.error()));

    std::vector<std::pair<const store::ConversationMessage*, core::CalendarInvite>> invitations;
    // Runs parallel to messages, with an empty entry where there is no invitation, so the item
    // loop can look it up by index. The other list holds only the invitations found.
    std::vector<std::optional<core::CalendarInvite>> invite_of_message;
    for (const auto& m : messages) {
        invite_of_message.push_back(invitation_of(m.message, zone));
        if (invite_of_message.back())
            invitations.emplace_back(&m, *invite_of_message.back());
    }
    std::vector<std::string> addition_keys;
    // No thread is passed here, while add_to_calendar passes one when it writes the entry. The
    // lookup therefore relies on the id not depending on the thread.
    for (const auto& [m, invite] : invitations)
        addition_keys.push_back(core::calendar_entry_from_invite(invite, std::nullopt).id);
    for (const auto& [key, list] : *items)
        for (const auto& item : list)
            addition_keys.push_back(item.id);
    auto additions = store.read_transaction([&](platform::Connection& db) {
        return store::calendar_additions_for_keys(db, addition_keys);
    });
    if (!additions)
        return std::unexpected(database_read_error(additions.error()));
    auto added_at = [&](const std::string& key) -> std::optional<core::Timestamp> {
        auto found = additions->find(key);
        if (found == additions->end())
            return std::nullopt;
        return found->second;
    };

    views::ThreadDetectionsView view;
    view.threadId = conversation.threadId;
    const store::ConversationMessage* newest = messages.empty() ? nullptr : &messages.back();
    // Starts at the newest message of all, so a conversation that holds only the user's own
    // messages still has one to look at.
    const store::ConversationMessage* newest_incoming = newest;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        if (!it->isFromMe) {
            newest_incoming = &*it;
            break;
        }
    // Only the newest incoming message decides on the warning; a flag on an earlier one isn't
    // shown. Stored reasons that can't be parsed are skipped, and the warning appears even if none
    // remain.
    if (newest_incoming && newest_incoming->message.isPhishing) {
        views::PhishingView phishing;
        for (const auto& stored :
             newest_incoming->message.phishingReasons.value_or(std::vector<std::string>{}))
            if (auto decoded = parse_phishing_reason(stored))
                phishing.reasons.push_back({decoded->code, decoded->parameters});
        phishing.impersonating = newest_incoming->message.phishingImpersonating;
        view.phishing = std::move(phishing);
    }

    const auto now = now_of(state);
    auto midnight = intel::local_day_start(now, zone);
    // Falls back on the present moment if the start of the day can't be worked out. Normally an
    // item that ended at 09:00 is still listed at 15:00, because it is compared with midnight;
    // under the fallback it would be left out.
    core::Timestamp start_of_today = now;
    if (midnight)
        if (auto at = intel::timestamp_from_ms(midnight->instant_ms))
            start_of_today = *at;
    std::set<std::string> listed;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto& m = messages[i].message;
        auto found = items->find({m.accountID, message_key(m)});
        if (found == items->end())
            continue;
        for (const auto& stored : found->second) {
            // An item taken from an invitation is shown as that invitation further down. If the
            // calendar part no longer parses, the item is the only trace of the event and stays in
            // the list.
            if (stored.source.origin == core::DetectionOrigin::invitation && invite_of_message[i])
                continue;
            const auto listed_item = item_as_listed(store, stored, now, zone);
            if (!listed_item)
                continue;
            const auto& item = *listed_item;
            // An item without an end is judged by its start, and one with neither has no day to be
            // past, so it stays.
            auto last = item.end ? item.end : item.start;
            if (last && *last < start_of_today)
                continue;
            // Two conversations that merged may each have yielded the same task.
            const auto task = store::task_key_without_thread(item.id);
            // insert reports whether the key is new, so the first message that carries an item
            // keeps it. Items without a task key go by their own id, which also stops a second
            // copy of the same message from listing them again.
            if (!listed.insert(task.empty() ? item.id : std::string(task)).second)
                continue;
            view.items.push_back(detected_item_view(item, m.id, added_at(item.id)));
        }
    }

    // A link is offered only from the newest message, so any later message retires it, and not at
    // all while the phishing warning is shown.
    if (newest && !view.phishing)
        view.magicLink = newest->message.magicLink;
    // Searches from the newest message back and stops at the first code that can be read; an
    // unreadable one doesn't hide an older code.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        if (it->message.signInCode)
            if (auto code = core::read_sign_in_code_json(*it->message.signInCode)) {
                view.signInCode = sign_in_code_view(*code);
                break;
            }

    // The user's own events are shown but hold nothing for them to answer.
    std::map<std::string, std::vector<core::Identity>> identities_of;
    for (const auto& [m, invite] : invitations) {
        // The identities are read once per account, however many invitations it has. Filling the
        // map for every invitation first means the lookup below always finds its account.
        if (identities_of.contains(m->message.accountID))
            continue;
        auto identities = store::sending_identities(store, m->message.accountID);
        if (!identities)
            return std::unexpected(database_read_error(identities.error()));
        identities_of.emplace(m->message.accountID, std::move(*identities));
    }
    for (const auto& [m, invite] : invitations) {
        views::InvitationView iv;
        iv.messageId = m->message.id;
        iv.uid = invite.uid;
        iv.summary = invite.summary;
        iv.startMs = instant_ms(invite.start);
        if (invite.end)
            iv.endMs = instant_ms(*invite.end);
        iv.isAllDay = invite.isAllDay;
        iv.location = invite.location;
        if (invite.organizer)
            iv.organizer = core::Contact{invite.organizer->name, invite.organizer->address};
        // An event marked STATUS:CANCELLED is called off whatever the method: nothing to answer.
        iv.isCancellation =
            core::unicode::iequals_ascii(invite.method, "CANCEL") || invite.statusCancelled;
        // Only a REQUEST from someone else asks for an answer. An event sent with PUBLISH, for
        // example, is shown without expecting one.
        iv.expectsReply = !iv.isCancellation &&
                          core::unicode::iequals_ascii(invite.method, "REQUEST") &&
                          !organised_by_one_of(identities_of[m->message.accountID], invite);
        if (auto at = added_at(core::calendar_entry_from_invite(invite, std::nullopt).id))
            iv.addedAtMs = instant_ms(*at);
        iv.response = stored_answer(m->message.inviteResponse);
        iv.replyStatus = stored_reply_status(m->message.inviteReplyStatus);
        view.invitations.push_back(std::move(iv));
    }
    return view;
}

std::expected<views::CalendarFileView, sync::ApiError>
add_to_calendar(const AppState& state, const args::CalendarAddArgs& request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        return std::unexpected(mail.error());
    const auto& store = *(*mail)->store;
    const auto zone = platform::TimeZone::local();
    core::CalendarEntry entry;
    // A message id takes precedence when the request carries both ids.
    if (request.messageId) {
        auto found = invitation_message(store, *request.messageId, zone);
        if (!found)
            return std::unexpected(found.error());
        entry = core::calendar_entry_from_invite(found->invite, found->message.threadID);
    } else if (request.itemId) {
        auto item = store::detected_item(store, *request.itemId);
        if (!item)
            return std::unexpected(database_read_error(item.error()));
        if (!*item)
            return std::unexpected(sync::ApiError("This isn't here any more."));
        entry = core::calendar_event_details(**item, now_of(state));
    } else {
        return std::unexpected(sync::ApiError("Nothing to add."));
    }
    // Read before the new entry is written, since add_calendar_entry records an addition that this
    // query would otherwise find and report as an earlier one.
    auto earlier = store.read_transaction([&](platform::Connection& db) {
        return store::calendar_additions_matching(db, entry, zone);
    });
    if (!earlier)
        return std::unexpected(database_read_error(earlier.error()));
    auto written = add_calendar_entry(state, entry);
    if (!written)
        return std::unexpected(written.error());
    views::CalendarFileView view;
    view.path = written->path.string();
    view.opened = written->opened;
    view.addedAtMs = instant_ms(written->addedAt);
    // Only a match by key is reported as added before; an earlier addition that matched in another
    // way is passed over.
    if (*earlier && (*earlier)->byKey)
        view.previouslyAddedMs = instant_ms((*earlier)->addedAt);
    return view;
}

std::expected<views::InviteReplyView, sync::ApiError> respond(const AppState& state,
                                                              const args::RespondArgs& request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        return std::unexpected(mail.error());
    // The invitation is parsed afresh from the stored message. The request brings only the message
    // id, the answer and the optional wording.
    auto found =
        invitation_message(*(*mail)->store, request.messageId, platform::TimeZone::local());
    if (!found)
        return std::unexpected(found.error());
    auto answered = answer_invitation(state, found->message, found->invite, request.answer,
                                      request.subject, request.text);
    if (!answered)
        return std::unexpected(answered.error());
    return views::InviteReplyView{answered->told, answered->organizer, answered->draftId};
}

} // namespace

// The arguments are taken by value because a coroutine can outlive the caller's objects; state is
// held by reference and must last until it finishes.
BodyResult<void> detected_dismiss(AppState& state, args::IdArgs args)
{
    co_return set_dismissal(state, args.id, current_clock(state)->now_ms());
}

BodyResult<void> detected_restore(AppState& state, args::IdArgs args)
{
    co_return set_dismissal(state, args.id, std::nullopt);
}

BodyResult<void> phishing_mark_safe(AppState& state, args::ThreadsArgs args)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    const auto& store = *(*mail)->store;
    auto written = store.write_transaction([&](platform::Connection& db) -> StoreResult<void> {
        for (const auto& thread : args.threadIds) {
            // Applies to all messages of the thread and clears the spam mark along with the
            // phishing one. The reasons become an empty JSON list rather than NULL, and the source
            // records that this was a correction.
            auto changed = db.execute("UPDATE message SET isPhishing = 0, phishingReasons = '[]', "
                                      "phishingImpersonating = NULL, isSpam = 0,\n"
                                      "decisionSource = 'correction' WHERE threadID = ?",
                                      thread);
            if (!changed)
                return std::unexpected(StoreError(changed.error()));
        }
        return {};
    });
    if (!written)
        co_return std::unexpected(database_read_error(written.error()));
    // With no threads given nothing was changed, so there is no account to look up or tell.
    if (args.threadIds.empty())
        co_return std::expected<void, sync::ApiError>{};
    auto accounts = store::accounts_of_threads(store, args.threadIds);
    if (!accounts)
        co_return std::unexpected(database_read_error(accounts.error()));
    for (const auto& account : *accounts)
        announce(state, account);
    co_return std::expected<void, sync::ApiError>{};
}

BodyResult<views::CalendarFileView> calendar_add(AppState& state, args::CalendarAddArgs args)
{
    co_return add_to_calendar(state, args);
}

BodyResult<views::InviteReplyView> invite_respond(AppState& state, args::RespondArgs args)
{
    co_return respond(state, args);
}

// Though it answers a question, this can write as well: a stale conversation goes through a
// detection pass, and the accounts it changed are announced before the view is returned.
BodyResult<views::ThreadDetectionsView> thread_detections(AppState& state, args::IdArgs args)
{
    co_return detections_of(state, args.id);
}

} // namespace wh::api

WH_COMMAND_BODY(detected_dismiss);
WH_COMMAND_BODY(detected_restore);
WH_COMMAND_BODY(phishing_mark_safe);
WH_COMMAND_BODY(calendar_add);
WH_COMMAND_BODY(invite_respond);
WH_COMMAND_BODY(thread_detections);
