#include "app/services/new_mail.hpp"

#include "store/bodies.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_map>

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
    return notices;
}

std::vector<PlannedNotification> plan_new_mail_notifications(std::vector<NewMailNotice> notices,
                                                             const ShellLabels& labels)
{
    std::erase_if(notices, [](const NewMailNotice& n) {
        return n.isSeen || n.fromOwnAddress || n.categoryId == "promotions" ||
               n.categoryId == "updates";
    });
    // One per conversation: a later notice wins only when strictly newer.
    // A server may announce a whole mailbox at once: conversations are found by index.
    std::vector<NewMailNotice> kept;
    std::unordered_map<std::string, std::size_t> kept_at;
    for (auto& notice : notices) {
        auto [at, added] = kept_at.try_emplace(notice.threadId, kept.size());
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
    // Three names show; a fourth different one only adds the ellipsis.
    std::vector<std::string> names;
    for (const auto& notice : kept) {
        const auto& name = display_name(notice);
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
        if (names.size() > 3)
            break;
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
