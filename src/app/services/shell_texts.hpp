#pragma once
// The texts of the tray, its menu and the desktop notifications, in the interface's language:
// English until the interface sends its own. Readers always work on a copy.

#include "sync/events.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wh::app::services {

// A text for one count: `one` when the count is 1, `other` for any other number; "%lld" (or
// "%1$lld") stands for the number.
struct PluralLabel {
    std::string one;
    std::string other;
    bool operator==(const PluralLabel&) const = default;
};

struct ShellLabels {
    std::string open;
    std::string newMessage;
    std::string getNewMail;
    std::string settings;
    std::string quit;
    std::string unread;
    std::string noUnread;
    std::string stillRunning;
    std::string newMessages;
    std::string morningBrief;
    // In the order needsReply, meetings, deadlines, waitingOn, parcels, trips.
    std::vector<PluralLabel> briefCounts;
    bool operator==(const ShellLabels&) const = default;
};

ShellLabels default_shell_labels();

// `label` with every "%lld" replaced by `count` in decimal, then every "%d" likewise. The
// label is only ever searched for these two markers, never used as a format.
std::string format_count_label(std::string_view label, std::uint64_t count);

// The morning brief's counts as texts: for each of the first min(6, labels) counts that is not
// zero, its label's `one` or `other` text with "%1$lld" and then "%lld" replaced.
std::vector<std::string> brief_count_texts(const sync::BriefCounts& counts,
                                           const std::vector<PluralLabel>& labels);

} // namespace wh::app::services
