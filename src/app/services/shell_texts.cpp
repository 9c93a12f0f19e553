#include "app/services/shell_texts.hpp"

#include <array>

namespace wh::app::services {

namespace {

std::string replace_all(std::string text, std::string_view marker, std::string_view value)
{
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, from)) {
        out.append(text, from, at - from);
        out.append(value);
        from = at + marker.size();
    }
    out.append(text, from);
    return out;
}

} // namespace

ShellLabels default_shell_labels()
{
    ShellLabels labels;
    labels.open = "Open WrenHollow";
    labels.newMessage = "New Message";
    labels.getNewMail = "Get New Mail";
    labels.settings = "Settings\u2026";
    labels.quit = "Quit WrenHollow";
    labels.unread = "%lld unread in Inbox";
    labels.noUnread = "No unread mail";
    labels.stillRunning = "WrenHollow is still running in the notification area. Quit from its "
                          "menu, or with Ctrl+Q.";
    labels.newMessages = "New messages: %lld";
    labels.morningBrief = "Your Morning brief";
    labels.briefCounts = {
        {"%lld needs a reply", "%lld need a reply"},
        {"%lld meeting today", "%lld meetings today"},
        {"%lld deadline this week", "%lld deadlines this week"},
        {"waiting on %lld", "waiting on %lld"},
        {"%lld parcel arriving", "%lld parcels arriving"},
        {"%lld trip coming up", "%lld trips coming up"},
    };
    return labels;
}

std::string format_count_label(std::string_view label, std::uint64_t count)
{
    const auto number = std::to_string(count);
    return replace_all(replace_all(std::string(label), "%lld", number), "%d", number);
}

std::vector<std::string> brief_count_texts(const sync::BriefCounts& counts,
                                           const std::vector<PluralLabel>& labels)
{
    const std::array<std::uint32_t, 6> values = {counts.needsReply, counts.meetings,
                                                 counts.deadlines,  counts.waitingOn,
                                                 counts.parcels,    counts.trips};
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < values.size() && i < labels.size(); ++i) {
        if (values[i] == 0)
            continue;
        const auto number = std::to_string(values[i]);
        const auto& label = values[i] == 1 ? labels[i].one : labels[i].other;
        texts.push_back(replace_all(replace_all(label, "%1$lld", number), "%lld", number));
    }
    return texts;
}

} // namespace wh::app::services
