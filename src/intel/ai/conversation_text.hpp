#pragma once
// The material texts prompts carry: a conversation written out for a model (labels, dates for
// people, quoted history removed, hard character limits with the newest message always in
// view), the numbered emails of a question or the morning brief, and the choice of the
// brief's emails.

#include "core/stored_json.hpp"
#include "intel/ai/answers.hpp"
#include "platform/time.hpp"
#include "store/conversations.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wh::intel {
class Intel;
}

namespace wh::intel::ai {

// How prompts write dates and clock times: 0 month first with AM/PM, 1 day first with a
// 24-hour clock, 2 day first with AM/PM, 3 and above day first with am/pm.
using DateStyle = std::uint8_t;

struct PromptMessage {
    std::string messageId;
    std::string senderName; // may be empty
    bool fromMe = false;
    std::vector<std::string> paragraphs; // none when no body text is stored
    std::string snippet;
    core::Timestamp date{};
};

// A thread as prompts see it, messages oldest first.
struct PromptConversation {
    std::string subject;
    std::vector<PromptMessage> messages;
};

// One conversation the morning brief may offer.
struct BriefThread {
    std::string threadId;
    std::string subject;
    std::string category;
    std::string snippet;
    std::string sender;
    std::optional<std::string> oneLine;
    core::Timestamp latestDate{};
    bool unread = false;
    bool muted = false;
    bool phishing = false;
};

inline constexpr std::size_t brief_source_limit = 8;

// A subject or a name as one line of a prompt: line breaks become spaces and the text is cut to
// `limit` characters, so that a mail's header can neither fill the model's context nor pose as
// a label line of its own.
inline constexpr std::size_t prompt_subject_limit = 300;
inline constexpr std::size_t prompt_name_limit = 200;
std::string prompt_line(std::string_view text, std::size_t limit);
// A mail's text as the body of one message in a prompt: a line that reads as one of the
// prompt's own label or separator lines (an email's number, "From:", "To:", "NEWEST", "---",
// "Question:", a single email's "Sent ... by ..." line and the like) is shown as quoted with "> ", so that a message cannot end itself
// and pose as another message, a newer one or the user's question.
std::string prompt_body(std::string_view text);
// The same, with lines that read as an asked email's "Attachment:" line quoted as well.
std::string email_prompt_body(std::string_view text);

// "9:05 AM" (narrow no-break space before the mark), "15:30" or "12:00 pm", by style.
std::string clock_time_text(core::Timestamp at, const platform::TimeZone& zone, DateStyle style);
// The long date of the style, " at " and the clock time.
std::string date_and_time_text(core::Timestamp at, const platform::TimeZone& zone, DateStyle style);

std::string conversation_text(const PromptConversation& conversation,
                              const platform::TimeZone& zone, DateStyle style);
std::string numbered_emails_message(std::string_view question,
                                    const std::vector<NumberedEmail>& emails,
                                    const platform::TimeZone& zone, DateStyle style);
// The brief's emails: unread primary conversations since yesterday's local midnight, not muted
// and not suspected phishing, each thread once, newest first, at most eight, numbered from 1.
std::vector<NumberedEmail> brief_sources(const std::vector<BriefThread>& threads,
                                         core::Timestamp now, const platform::TimeZone& zone);

// The messages of a loaded conversation without its drafts, in order.
std::vector<PromptMessage> prompt_messages(const std::vector<store::ConversationMessage>& loaded);
// Keeps the messages dated at or after `since`, in order.
void drop_messages_before(std::vector<PromptMessage>& messages, core::Timestamp since);

// The name prompts use for the user: the computer user's full name, else the first sending
// identity's name of the account, else "".
std::string writer_name(Intel& intel, const std::string& account_id);

// The zone named by a writing context; UTC for a name this computer doesn't know.
platform::TimeZone zone_named(std::string_view name);

} // namespace wh::intel::ai
