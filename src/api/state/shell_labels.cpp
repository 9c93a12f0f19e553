/*
 * Supplies the built-in English shell texts and turns the morning brief's counts into finished
 * lines. Counts and labels are matched purely by position, so the constructor's list, the default
 * labels and `BriefCounts` must keep one order. `brief_count_texts` drains a `BriefCountTexts`,
 * which moves forward only and so serves a single pass.
 */
#include "api/state/shell_labels.hpp"

#include <utility>

namespace wh::api {

namespace {

// Resumes the search after the inserted text, so a replacement containing `from` is not replaced
// again. `from` must not be empty: it would match at every position and the loop would never end.
void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

} // namespace

ShellLabels default_shell_labels()
{
    return ShellLabels{
        .open = "Open WrenHollow",
        .newMessage = "New Message",
        .getNewMail = "Get New Mail",
        .settings = "Settings\u2026",
        .quit = "Quit WrenHollow",
        .unread = "%lld unread in Inbox",
        .unreadOne = {},
        .noUnread = "No unread mail",
        .stillRunning = "WrenHollow is still running in the notification area. Quit from its "
                        "menu, or with Ctrl+Q.",
        .newMessages = "New messages: %lld",
        .morningBrief = "Your Morning brief",
        .unknownSender = "Unknown sender",
        .noSubject = "(No subject)",
        .unreadableSubject = "(This message's details couldn't be read)",
        .briefCounts =
            {
                {"%lld needs a reply", "%lld need a reply"},
                {"%lld meeting today", "%lld meetings today"},
                {"%lld deadline this week", "%lld deadlines this week"},
                {"waiting on %lld", "waiting on %lld"},
                {"%lld parcel arriving", "%lld parcels arriving"},
                {"%lld trip coming up", "%lld trips coming up"},
            },
    };
}

BriefCountTexts::BriefCountTexts(sync::BriefCounts counts, std::vector<PluralLabel> labels)
    : counts_{counts.needsReply, counts.meetings, counts.deadlines,
              counts.waitingOn,  counts.parcels,  counts.trips},
      labels_(std::move(labels))
{
}

std::optional<std::string> BriefCountTexts::next()
{
    // Stops at the shorter list, so counts without a label are dropped.
    while (position_ < counts_.size() && position_ < labels_.size()) {
        const std::uint32_t count = counts_[position_];
        const PluralLabel& label = labels_[position_];
        // Advances before the zero test, so that `continue` cannot loop on the same count. Counts
        // 2, 0, 1 with the default labels give "2 need a reply", then "1 deadline this week".
        ++position_;
        if (count == 0)
            continue;
        std::string line = count == 1 ? label.one : label.other;
        const std::string number = std::to_string(count);
        replace_all(line, "%1$lld", number);
        replace_all(line, "%lld", number);
        return line;
    }
    return std::nullopt;
}

std::vector<std::string> brief_count_texts(const sync::BriefCounts& counts,
                                           const std::vector<PluralLabel>& labels)
{
    BriefCountTexts texts(counts, labels);
    std::vector<std::string> lines;
    while (auto line = texts.next())
        lines.push_back(std::move(*line));
    return lines;
}

} // namespace wh::api
