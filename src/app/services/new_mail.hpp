#pragma once
// Which desktop notifications new mail and the morning brief give: pure choices over the
// new messages' notices and the current texts, so they can be checked without a desktop.

#include "app/services/shell_texts.hpp"
#include "store/database.hpp"
#include "sync/events.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wh::app::services {

// One new message as a notification sees it.
struct NewMailNotice {
    std::string messageId;
    std::string threadId;
    std::string senderName;
    std::string senderAddress;
    std::string subject;
    std::string snippet;
    std::string categoryId;
    std::int64_t dateSeconds = 0;
    std::int64_t dateNanos = 0;
    bool isSeen = false;
    bool fromOwnAddress = false;
};

// A notification to post; `threadId` set opens that conversation on a click, `opensThread`
// false with no thread only shows the window (the digest); `opensToday` shows the Today view.
struct PlannedNotification {
    std::string title;
    std::string subtitle;
    std::string body;
    std::optional<std::string> threadId;
    bool opensToday = false;
};

// The notices of the given messages, in the given order; messages that cannot be read, no
// longer exist, are being moved out of the Inbox or belong to a snoozed conversation are
// skipped. `own_addresses` are lower-cased.
std::vector<NewMailNotice> load_new_mail_notices(const store::MailStore& store,
                                                 const std::vector<std::string>& message_ids,
                                                 const std::set<std::string>& own_addresses);

// The new-mail notifications: one per conversation (its newest message, newest first) for up
// to four conversations, else one digest.
std::vector<PlannedNotification> plan_new_mail_notifications(std::vector<NewMailNotice> notices,
                                                             const ShellLabels& labels);

// The morning brief's notification, or none when it has nothing to say.
std::optional<PlannedNotification>
plan_morning_brief_notification(const sync::app_event::MorningBrief& brief,
                                const ShellLabels& labels);

} // namespace wh::app::services
