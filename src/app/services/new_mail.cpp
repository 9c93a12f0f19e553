#include "app/services/new_mail.hpp"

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

std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

const std::string& display_name(const NewMailNotice& notice)
{
    return is_blank(notice.senderName) ? notice.senderAddress : notice.senderName;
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
    std::vector<NewMailNotice> notices;
    for (const auto& id : message_ids) {
        auto loaded = store::message_by_id(store, id);
        if (!loaded || !*loaded)
            continue;
        const auto& message = **loaded;
        // A move out of the Inbox (a rule, a blocked sender, a muted conversation or the user
        // in the meantime), waiting for the server or done there: no news to announce.
        if (message.pendingAction && *message.pendingAction != store::pending_action::restore)
            continue;
        const auto since_epoch = message.date.time_since_epoch();
        const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
        NewMailNotice notice;
        notice.messageId = message.id;
        notice.threadId = message.threadID;
        notice.senderName = message.fromName;
        notice.senderAddress = message.fromAddress;
        notice.subject = message.subject;
        notice.snippet = message.snippet;
        notice.categoryId = message.categoryID;
        notice.dateSeconds = seconds.count();
        notice.dateNanos = std::chrono::nanoseconds(since_epoch - seconds).count();
        notice.isSeen = message.isSeen;
        notice.fromOwnAddress = own_addresses.contains(lower_ascii(message.fromAddress));
        notices.push_back(std::move(notice));
    }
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
                {display_name(notice), notice.subject, notice.snippet, notice.threadId, false});
        return planned;
    }
    // Three names are shown, and a fourth only tells that there are more.
    std::vector<std::string> names;
    for (const auto& notice : kept) {
        if (names.size() > 3)
            break;
        const auto& name = display_name(notice);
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
