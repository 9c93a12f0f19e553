#include "app/services/new_mail.hpp"

#include "core/records.hpp"
#include "imap/messages.hpp"
#include "mime/summary.hpp"
#include "store/bodies.hpp"
#include "store/chunks.hpp"
#include "store/flags.hpp"

#include <algorithm>
#include <chrono>
#include <span>
#include <unordered_map>
#include <unordered_set>

namespace wh::app::services {

namespace {

bool is_blank(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    });
}

std::string trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\n\r\f\v");
    return std::string(text.substr(first, last - first + 1));
}

// The mail database keeps English stand-ins where a message gave no sender or subject, or its
// header could not be read; a notification shows them in the interface's language.
const std::string& display_name(const NewMailNotice& notice, const ShellLabels& labels)
{
    if (notice.senderAddress.empty() &&
        (is_blank(notice.senderName) || trimmed(notice.senderName) == mime::unknown_sender))
        return labels.unknownSender;
    return is_blank(notice.senderName) ? notice.senderAddress : notice.senderName;
}

const std::string& subject_text(const NewMailNotice& notice, const ShellLabels& labels)
{
    if (notice.subject == mime::no_subject)
        return labels.noSubject;
    if (notice.subject == imap::unreadable_subject)
        return labels.unreadableSubject;
    return notice.subject;
}

// The conversations among `threads` that are snoozed; a failed read gives none.
std::unordered_set<std::string> snoozed_threads(const store::MailStore& store,
                                                const std::vector<std::string>& threads)
{
    std::unordered_set<std::string> snoozed;
    if (threads.empty())
        return snoozed;
    auto read = store.read_transaction([&](platform::Connection& db) -> store::StoreResult<void> {
        return store::query_in_chunks<std::string>(
            db, true,
            [](std::size_t n) {
                return store::chunk_sql("SELECT threadID FROM threadState WHERE snoozedUntil IS "
                                        "NOT NULL AND threadID IN ({})",
                                        n);
            },
            {}, std::span<const std::string>(threads), {},
            [&](const platform::Statement& row) -> store::StoreResult<void> {
                auto id = row.get<std::string>(0);
                if (!id)
                    return std::unexpected(store::StoreError(id.error()));
                snoozed.insert(std::move(*id));
                return {};
            });
    });
    if (!read)
        snoozed.clear();
    return snoozed;
}

bool newer(const NewMailNotice& a, const NewMailNotice& b)
{
    return a.dateSeconds != b.dateSeconds ? a.dateSeconds > b.dateSeconds
                                          : a.dateNanos > b.dateNanos;
}

} // namespace

std::vector<NewMailNotice> load_new_mail_notices(const store::MailStore& store,
                                                 const std::vector<std::string>& message_ids,
                                                 const std::set<std::string>& own_addresses)
{
    // A flood of new mail brings hundreds of thousands of ids: only the columns a notification
    // shows are read, in a few statements over chunks of ids, never the whole messages.
    std::unordered_map<std::string, NewMailNotice> loaded;
    loaded.reserve(message_ids.size());
    auto read = store.read_transaction([&](platform::Connection& db) -> store::StoreResult<void> {
        return store::query_in_chunks<std::string>(
            db, true,
            [](std::size_t n) {
                return store::chunk_sql(
                    "SELECT id, threadID, fromName, fromAddress, subject, snippet, categoryID, "
                    "date, isSeen, pendingAction FROM message WHERE id IN ({})",
                    n);
            },
            {}, std::span<const std::string>(message_ids), {},
            [&](const platform::Statement& row) -> store::StoreResult<void> {
                auto id = row.get<std::string>(0);
                auto thread = row.get<std::string>(1);
                auto from_name = row.get<std::string>(2);
                auto from_address = row.get<std::string>(3);
                auto subject = row.get<std::string>(4);
                auto snippet = row.get<std::string>(5);
                auto category = row.get<std::string>(6);
                auto date = row.get<std::int64_t>(7);
                auto seen = row.get<std::int64_t>(8);
                auto pending = row.get<std::optional<std::string>>(9);
                // A row that cannot be read is skipped, like a message that is gone.
                if (!id || !thread || !from_name || !from_address || !subject || !snippet ||
                    !category || !date || !seen || !pending)
                    return {};
                // A move out of the Inbox (a rule, a blocked sender, a muted conversation or
                // the user in the meantime), waiting for the server or done there: no news to
                // announce.
                if (*pending && **pending != store::pending_action::restore)
                    return {};
                const auto instant = store::millis_to_timestamp(*date);
                if (!instant)
                    return {};
                const auto since_epoch = instant->time_since_epoch();
                const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
                NewMailNotice notice;
                notice.messageId = *id;
                notice.threadId = std::move(*thread);
                notice.senderName = std::move(*from_name);
                notice.senderAddress = std::move(*from_address);
                notice.subject = std::move(*subject);
                notice.snippet = std::move(*snippet);
                notice.categoryId = std::move(*category);
                notice.dateSeconds = seconds.count();
                notice.dateNanos = std::chrono::nanoseconds(since_epoch - seconds).count();
                notice.isSeen = *seen != 0;
                // The own addresses are lowered as the store lowers them, letters beyond ASCII
                // included.
                notice.fromOwnAddress =
                    own_addresses.contains(core::to_lower_unicode(notice.senderAddress));
                loaded.insert_or_assign(std::move(*id), std::move(notice));
                return {};
            });
    });
    std::vector<NewMailNotice> notices;
    if (!read)
        return notices;
    notices.reserve(loaded.size());
    for (const auto& id : message_ids)
        if (const auto found = loaded.find(id); found != loaded.end())
            notices.push_back(found->second);
    // A snoozed conversation's new mail waits with it: the Inbox shows it only once it wakes.
    std::vector<std::string> threads;
    std::unordered_set<std::string> seen_threads;
    for (const auto& notice : notices)
        if (seen_threads.insert(notice.threadId).second)
            threads.push_back(notice.threadId);
    const auto snoozed = snoozed_threads(store, threads);
    std::erase_if(notices,
                  [&](const NewMailNotice& notice) { return snoozed.contains(notice.threadId); });
    return notices;
}

std::vector<PlannedNotification> plan_new_mail_notifications(std::vector<NewMailNotice> notices,
                                                             const ShellLabels& labels)
{
    std::erase_if(notices, [](const NewMailNotice& n) {
        return n.isSeen || n.fromOwnAddress || n.categoryId == "promotions" ||
               n.categoryId == "updates";
    });
    // One per conversation: a later notice wins only when strictly newer. A flood of new mail
    // can bring many thousands of conversations, so each is found by its id, not by a search.
    std::vector<NewMailNotice> kept;
    std::unordered_map<std::string, std::size_t> kept_at;
    kept_at.reserve(notices.size());
    for (auto& notice : notices) {
        const auto [at, added] = kept_at.try_emplace(notice.threadId, kept.size());
        if (added)
            kept.push_back(std::move(notice));
        else if (newer(notice, kept[at->second]))
            kept[at->second] = std::move(notice);
    }
    std::stable_sort(kept.begin(), kept.end(), newer);

    std::vector<PlannedNotification> planned;
    if (kept.size() <= 4) {
        for (const auto& notice : kept)
            planned.push_back(
                {display_name(notice, labels), subject_text(notice, labels), notice.snippet,
                 notice.threadId, false});
        return planned;
    }
    // Three names are shown, and a fourth only tells that there are more.
    std::vector<std::string> names;
    for (const auto& notice : kept) {
        if (names.size() > 3)
            break;
        const auto& name = display_name(notice, labels);
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    std::string body;
    for (std::size_t i = 0; i < names.size() && i < 3; ++i) {
        if (i > 0)
            body += ", ";
        body += names[i];
    }
    if (names.size() > 3)
        body += "\u2026";
    planned.push_back(
        {format_count_label(labels.newMessages, kept.size()), "", body, std::nullopt, false});
    return planned;
}

std::optional<PlannedNotification>
plan_morning_brief_notification(const sync::app_event::MorningBrief& brief,
                                const ShellLabels& labels)
{
    std::string counts_line;
    for (const auto& text : brief_count_texts(brief.counts, labels.briefCounts)) {
        if (!counts_line.empty())
            counts_line += " \u00B7 ";
        counts_line += text;
    }
    PlannedNotification planned;
    planned.title = labels.morningBrief;
    planned.opensToday = true;
    if (brief.written && !is_blank(*brief.written)) {
        planned.body = trimmed(*brief.written);
        planned.subtitle = counts_line;
    } else {
        if (counts_line.empty())
            return std::nullopt;
        planned.body = counts_line;
    }
    return planned;
}

} // namespace wh::app::services
