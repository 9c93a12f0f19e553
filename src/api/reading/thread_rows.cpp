/*
 * Turns stored conversations into the flat rows the interface lists. thread_row_view does the main
 * work: it copies the summary field by field, drops repeated participants, and uses the small
 * converters here for instants and sign-in codes. thread_row_view_by_id finds a conversation in a
 * table the caller supplies and passes it through the same conversion. No state is kept between
 * calls.
 */
#include "api/reading/thread_rows.hpp"

#include "core/unicode.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_set>

namespace wh::api {

std::int64_t instant_ms(core::Timestamp instant)
{
    // floor also rounds down before 1970: -1.5 ms becomes -2, where a plain duration_cast would
    // give -1.
    return std::chrono::floor<std::chrono::milliseconds>(instant).time_since_epoch().count();
}

namespace {

std::optional<std::int64_t> optional_ms(const std::optional<core::Timestamp>& instant)
{
    // A missing instant stays missing; a 0 would read as the start of 1970.
    if (!instant)
        return std::nullopt;
    return instant_ms(*instant);
}

} // namespace

views::SignInCodeView sign_in_code_view(const core::SignInCode& code)
{
    views::SignInCodeView view;
    view.code = code.code;
    // Only six ASCII digits are split for display, "123456" becoming "123 456"; other codes are
    // shown unchanged, and view.code keeps the unspaced form.
    const bool six_digits = code.code.size() == 6 && std::ranges::all_of(code.code, [](char c) {
                                return c >= '0' && c <= '9';
                            });
    view.display = six_digits ? code.code.substr(0, 3) + " " + code.code.substr(3) : code.code;
    view.expiresAtMs = code.expiresAt;
    return view;
}

views::ThreadRowView thread_row_view(const store::Conversation& summary)
{
    views::ThreadRowView row;
    row.id = summary.threadId;
    row.subject = summary.subject;
    // The leading participant first, then the others; an address already taken (ASCII letters
    // compared without case) is left out. Bulk mail can be addressed to tens of thousands.
    std::unordered_set<std::string> taken;
    auto take = [&row, &taken](const core::Contact& contact) {
        // Wholly empty contacts are dropped before they can claim the empty address as taken.
        if (contact.address.empty() && contact.name.empty())
            return;
        if (!taken.insert(core::unicode::ascii_lower(contact.address)).second)
            return;
        row.participants.push_back(contact);
    };
    // Taken first, so the sender's entry is the one kept when the same address comes again among
    // the participants.
    take(summary.from);
    for (const auto& contact : summary.participants)
        take(contact);
    row.snippet = summary.snippet;
    row.dateMs = instant_ms(summary.date);
    row.messageCount = views::saturated_count(static_cast<std::int64_t>(summary.messageCount));
    row.unreadCount = views::saturated_count(static_cast<std::int64_t>(summary.unreadCount));
    row.isFlagged = summary.isFlagged;
    row.hasAttachments = summary.hasAttachments;
    row.isPinned = summary.pinnedAt.has_value();
    row.snoozedUntilMs = optional_ms(summary.snoozedUntil);
    row.accountIds = summary.accountIds;
    row.latestMessageId = summary.latestMessageId;
    if (summary.signInCode)
        row.signInCode = sign_in_code_view(*summary.signInCode);
    row.isPhishing = summary.isPhishing;
    row.hygiene = views::ThreadHygieneView{summary.categoryId, summary.userCategoryIds,
                                           summary.isMuted, optional_ms(summary.waitingSince)};
    row.summary = summary.summary;
    return row;
}

std::optional<views::ThreadRowView> thread_row_view_by_id(const ThreadRowTable& table,
                                                          std::string_view thread_id)
{
    // The table is keyed by std::string, and its find needs a real string, not a view.
    const auto found = table.find(std::string(thread_id));
    if (found == table.end())
        return std::nullopt;
    return thread_row_view(found->second);
}

} // namespace wh::api
