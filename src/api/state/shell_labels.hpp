#pragma once
// The tray, menu and notification texts (English until the interface sends its own language's)
// and the lines of the morning brief's notification.

#include "sync/events.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace wh::api {

// A counted text: `one` for exactly 1, `other` for every other count. The number goes in at
// "%1$lld" or "%lld".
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
    // `unread` for exactly one unread conversation, where the language words it apart; empty
    // takes `unread` for every count.
    std::string unreadOne;
    std::string noUnread;
    std::string stillRunning;
    std::string newMessages;
    std::string morningBrief;
    // What a notification shows for the stand-ins the mail database keeps where a message gave
    // no sender or subject, or its header could not be read.
    std::string unknownSender;
    std::string noSubject;
    std::string unreadableSubject;
    // One per count of `sync::BriefCounts`, in its order.
    std::vector<PluralLabel> briefCounts;

    bool operator==(const ShellLabels&) const = default;
};

ShellLabels default_shell_labels();

// The count lines of the morning brief: for each count that has a label and is not 0, the
// label's form for that count with the number filled in, in the order of `BriefCounts`.
class BriefCountTexts {
public:
    BriefCountTexts(sync::BriefCounts counts, std::vector<PluralLabel> labels);
    // The next line, or none at the end.
    std::optional<std::string> next();

private:
    std::vector<std::uint32_t> counts_;
    std::vector<PluralLabel> labels_;
    std::size_t position_ = 0;
};

// Every line of `BriefCountTexts` at once.
std::vector<std::string> brief_count_texts(const sync::BriefCounts& counts,
                                           const std::vector<PluralLabel>& labels);

} // namespace wh::api
