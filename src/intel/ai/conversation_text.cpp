/*
 * Builds prompt text out of stored mail and picks the emails that go into it. Bodies pass through
 * quoted_lines, which puts "> " before lines that imitate the prompt's own labels, while subjects
 * and names pass through prompt_line, which flattens them. The prompt builders then write the real
 * labels around that text, so a label added to a builder also belongs in the label tests. Messages
 * arrive oldest first; conversation_text walks them backwards to spend its budget on the newest,
 * then turns them round again for the output.
 */
#include "intel/ai/conversation_text.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "intel/ai/failures.hpp"
#include "intel/compose/own_text.hpp"
#include "intel/detect/dates.hpp"
#include "intel/intel.hpp"
#include "store/accounts.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace wh::intel::ai {
namespace {

// Both limits count characters, not bytes. About three messages at the full 2500 fit into 9000; a
// fourth goes over.
constexpr std::size_t message_text_limit = 2500;
constexpr std::size_t conversation_limit = 9000;
constexpr std::string_view narrow_no_break_space = "\u202F";

// Quoted history goes before the cut, so the limit is spent on what the sender newly wrote. The
// cut in turn comes before the quoting, so added "> " marks can carry the result a little past the
// limit.
std::string message_text(const PromptMessage& message)
{
    std::string joined;
    for (const auto& paragraph : strip_quoted_history(message.paragraphs)) {
        if (!joined.empty())
            joined += '\n';
        joined += paragraph;
    }
    // Reached not only without a stored body but also when nothing is left after the quoted
    // history is removed. The snippet isn't cut here.
    if (joined.empty())
        return prompt_body(message.snippet);
    return prompt_body(first_chars(joined, message_text_limit));
}

// Whether the line, white space before it aside, reads as a label or separator line of the
// conversation text, of the numbered emails or of a single email's head.
bool poses_as_prompt_line(std::string_view line)
{
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
        line.remove_prefix(1);
    static constexpr std::string_view labels[] = {"NEWEST", "From:",   "Date:",    "Subject:",
                                                  "To:",    "Emails:", "Question:"};
    // Prefixes match without regard to ASCII case, so "to: Ann" and an innocent "Newest offers"
    // are both quoted; a false match costs no more than a "> ".
    for (auto label : labels)
        if (core::unicode::istarts_with_ascii(line, label))
            return true;
    // "Sent Fri, 23 Oct 2026 at 15:00 by Ann", the head of a single email.
    if (core::unicode::istarts_with_ascii(line, "Sent ") &&
        line.find(" by ") != std::string_view::npos)
        return true;
    // "---", the line between two messages.
    const auto trimmed = core::trim_white_space(line);
    // A longer run such as "-----" counts too, while "--", the usual mark above a signature, stays
    // as it is.
    if (trimmed.size() >= 3 && trimmed.find_first_not_of('-') == std::string_view::npos)
        return true;
    // "[2] ...", the head of a numbered email.
    if (line.size() < 3 || line.front() != '[')
        return false;
    // The search skips the bracket and stops at the first character that isn't a digit. "[12] x"
    // gives 3, where the "]" stands; "[] x" gives 1, which fails `close > 1`; "[12" gives npos.
    const auto close = line.find_first_not_of("0123456789", 1);
    return close != std::string_view::npos && close > 1 && line[close] == ']';
}

// An asked email's own "Attachment:" line follows its text: a line of the mail that reads
// as one would pose as the email's attachments.
bool poses_as_email_line(std::string_view line)
{
    if (poses_as_prompt_line(line))
        return true;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
        line.remove_prefix(1);
    return core::unicode::istarts_with_ascii(line, "Attachment:");
}

// The first line break at or after `at` and its length in bytes: a line feed, and every other
// character a reader may take for one (a lone carriage return, VT, FF, NEL and the line and
// paragraph separators); the end of the text, of length 0, when there is none.
std::pair<std::size_t, std::size_t> next_line_break(std::string_view text, std::size_t at)
{
    for (; at < text.size(); ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        // Looking at single bytes is enough here: in UTF-8 no byte of a longer character is below
        // 0x80. A CR LF pair counts as two breaks with an empty line between them.
        if (c >= 0x0A && c <= 0x0D)
            return {at, 1};
        const auto rest = text.substr(at);
        if (rest.starts_with("\u0085"))
            return {at, 2};
        if (rest.starts_with("\u2028") || rest.starts_with("\u2029"))
            return {at, 3};
    }
    return {text.size(), 0};
}

// Copies the text with its line breaks unchanged and marks the lines the given test accepts:
// "a\nTo: b" becomes "a\n> To: b".
std::string quoted_lines(std::string_view text, bool (*poses)(std::string_view))
{
    std::string out;
    out.reserve(text.size());
    // With `<=`, the empty line after a final break is still visited. The loop ends because a
    // break found before the end of the text has a length of at least 1, so `at` moves on each
    // time.
    for (std::size_t at = 0; at <= text.size();) {
        const auto [end, length] = next_line_break(text, at);
        const auto line = text.substr(at, end - at);
        if (poses(line))
            out += "> ";
        out += line;
        if (end == text.size())
            break;
        out += text.substr(end, length);
        at = end + length;
    }
    return out;
}

} // namespace

std::string prompt_body(std::string_view text)
{
    return quoted_lines(text, poses_as_prompt_line);
}

std::string email_prompt_body(std::string_view text)
{
    return quoted_lines(text, poses_as_email_line);
}

std::string prompt_line(std::string_view text, std::size_t limit)
{
    // The cut also makes the text valid UTF-8, so the loop below steps over whole characters. Each
    // break gives one space, which keeps the character count within `limit`; CR LF becomes two
    // spaces.
    const std::string cut = first_chars(text, limit);
    std::string line;
    line.reserve(cut.size());
    for (std::size_t at = 0; at < cut.size();) {
        const auto decoded = core::unicode::decode_at(cut, at);
        const char32_t c = decoded.cp;
        // Every character a reader may take for a line break: CR, LF, VT, FF, NEL and the
        // line and paragraph separators.
        if ((c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029)
            line += ' ';
        else
            line.append(cut, at, decoded.len);
        at += decoded.len;
    }
    return line;
}

platform::TimeZone zone_named(std::string_view name)
{
    return platform::TimeZone::named(name).value_or(platform::TimeZone::utc());
}

std::string clock_time_text(core::Timestamp at, const platform::TimeZone& zone, DateStyle style)
{
    const auto local = zone.to_local(timestamp_ms(at));
    if (style == 1)
        return fmt::format("{}:{:02}", local.hour, local.minute);
    // Hours 0 and 12 both read as 12 on this clock: 00:05 is 12:05 AM, 12:05 is 12:05 PM and 15:00
    // is 3:00 PM.
    const int hour = local.hour % 12 == 0 ? 12 : local.hour % 12;
    const bool afternoon = local.hour >= 12;
    const char* mark = style >= 3 ? (afternoon ? "pm" : "am") : (afternoon ? "PM" : "AM");
    return fmt::format("{}:{:02}{}{}", hour, local.minute, narrow_no_break_space, mark);
}

std::string date_and_time_text(core::Timestamp at, const platform::TimeZone& zone, DateStyle style)
{
    return format_long_date(at, zone, style != 0) + " at " + clock_time_text(at, zone, style);
}

std::string conversation_text(const PromptConversation& conversation,
                              const platform::TimeZone& zone, DateStyle style)
{
    std::vector<std::string> blocks; // newest first
    std::size_t total = 0;
    for (auto it = conversation.messages.rbegin(); it != conversation.messages.rend(); ++it) {
        // True on the first turn alone, since every turn that doesn't end the loop adds a block.
        const bool newest = blocks.empty();
        std::string block = fmt::format(
            "{}From: {}\nDate: {}\n{}", newest ? "NEWEST — " : "",
            it->fromMe ? std::string("Me") : prompt_line(it->senderName, prompt_name_limit),
            date_and_time_text(it->date, zone, style), message_text(*it));
        // The heading lines count as well as the text, but the separators and the subject line
        // don't, so the finished text can run somewhat over the limit. The first block that
        // doesn't fit ends the walk, which leaves an unbroken run up to the newest: with blocks of
        // 2600 characters, three make 7800 and the fourth, at 10400, is left out.
        total += core::unicode::char_count(block);
        if (total > conversation_limit && !newest)
            break;
        blocks.push_back(std::move(block));
    }
    std::string joined;
    // Back to oldest first, so the block marked NEWEST closes the text. A conversation without
    // messages gives the subject line and nothing after it.
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        if (!joined.empty())
            joined += "\n\n---\n\n";
        joined += *it;
    }
    return fmt::format("Subject: {}\n\n{}", prompt_line(conversation.subject, prompt_subject_limit),
                       joined);
}

std::string numbered_emails_message(std::string_view question,
                                    const std::vector<NumberedEmail>& emails,
                                    const platform::TimeZone& zone, DateStyle style)
{
    std::string blocks;
    for (const auto& email : emails) {
        if (!blocks.empty())
            blocks += "\n\n";
        blocks += fmt::format("[{}] {} — from {}, {}\n{}", email.number,
                              prompt_line(email.subject, prompt_subject_limit),
                              prompt_line(email.from, prompt_name_limit),
                              format_long_date(email.date, zone, style != 0),
                              prompt_body(email.text));
    }
    return fmt::format("Emails:\n{}\n\nQuestion: {}", blocks, question);
}

std::vector<NumberedEmail> brief_sources(const std::vector<BriefThread>& threads,
                                         core::Timestamp now, const platform::TimeZone& zone)
{
    const core::Timestamp since = add_days_in_zone(now, -1, zone);
    std::vector<const BriefThread*> kept;
    std::vector<std::string_view> seen;
    for (const auto& thread : threads) {
        if (std::ranges::find(seen, std::string_view(thread.threadId)) != seen.end())
            continue;
        // Noted before the filters below, so the first entry of a thread decides for all of them:
        // if it is muted or too old, a later entry with the same id isn't considered either. The
        // views point into `threads`, which doesn't change here.
        seen.push_back(thread.threadId);
        if (thread.latestDate < since || thread.muted || thread.phishing)
            continue;
        if (!thread.unread || thread.category != "primary")
            continue;
        kept.push_back(&thread);
    }
    // Sorting before the count limit makes the chosen emails the newest ones. Threads with the
    // same date keep the order they came in.
    std::ranges::stable_sort(kept, [](const BriefThread* a, const BriefThread* b) {
        return a->latestDate > b->latestDate;
    });
    std::vector<NumberedEmail> emails;
    for (const BriefThread* thread : kept) {
        if (emails.size() == brief_source_limit)
            break;
        // The number is taken before the email is added, so numbers run from 1 without gaps. A
        // `oneLine` that is present wins even when it is empty.
        emails.push_back({emails.size() + 1, thread->threadId, thread->subject, thread->sender,
                          thread->oneLine.value_or(thread->snippet), thread->latestDate});
    }
    return emails;
}

std::vector<PromptMessage> prompt_messages(const std::vector<store::ConversationMessage>& loaded)
{
    std::vector<PromptMessage> messages;
    for (const auto& entry : loaded) {
        if (entry.isDraft)
            continue;
        const auto& m = entry.message;
        PromptMessage message;
        message.messageId = m.id;
        message.senderName = m.fromName;
        message.fromMe = entry.isFromMe;
        // Without body text the paragraphs stay empty, and message_text falls back on the snippet.
        if (m.bodyText)
            message.paragraphs = core::split_into_paragraphs(*m.bodyText);
        message.snippet = m.snippet;
        message.date = m.date;
        messages.push_back(std::move(message));
    }
    return messages;
}

void drop_messages_before(std::vector<PromptMessage>& messages, core::Timestamp since)
{
    std::erase_if(messages, [&](const PromptMessage& m) { return m.date < since; });
}

std::string writer_name(Intel& intel, const std::string& account_id)
{
    if (auto name = computer_user_full_name())
        return *name;
    // A failed query, an account without identities and a first identity with an empty name all
    // end in the empty result; later identities aren't tried.
    if (intel.store) {
        auto identities = store::sending_identities(*intel.store, account_id);
        if (identities && !identities->empty() && !identities->front().name.empty())
            return identities->front().name;
    }
    return {};
}

} // namespace wh::intel::ai
