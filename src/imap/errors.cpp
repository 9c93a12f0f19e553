/*
 * Turns failures into errors that callers can act on and sentences that a user can read. A failed
 * command travels from ClientFailure through command_failure_from to CommandFailure, then through
 * to_imap_error to an ImapError, which fmt_imap_error words; a failed sign-in takes its own way
 * through classify_sign_in_failure. The functions share no changing state. They are tied together
 * by text instead: the predicates recognise some errors by refused_prefix or by an exact sentence,
 * so code that makes such errors must use those constants unchanged.
 */
#include "imap/errors.hpp"

#include "imap/text_case.hpp"
#include "platform/utf8.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace wh::imap {

namespace {

constexpr std::string_view app_password_sentence =
    "The server rejected the sign-in. This service needs an app password, not your normal "
    "password.";

struct ProviderWords {
    std::string_view display_name;
    std::string_view rejection;
};

// Looked up by position, with the MailProvider's value as the index, so the rows must keep the
// enum's order and the value must be below 10. A row left out would still compile and leave empty
// words. The display names open sentences, hence "The server" in the last row.
constexpr std::array<ProviderWords, 10> provider_words = {{
    {"Gmail", app_password_sentence},
    {"iCloud", "iCloud rejected the sign-in. Use an app-specific password, not your Apple Account "
               "password."},
    {"Yahoo", app_password_sentence},
    {"Microsoft", "Microsoft rejected the sign-in. Sign in again."},
    {"Fastmail", app_password_sentence},
    {"AOL", app_password_sentence},
    {"Zoho", "Zoho rejected the sign-in. Check that IMAP Access is on in Zoho Mail, and use an "
             "app-specific password if you sign in with two factors."},
    {"GMX", "GMX rejected the sign-in. Check the password, and that POP3 & IMAP access is on in "
            "GMX settings."},
    {"Proton Mail Bridge", "Bridge rejected the sign-in. Use the user name and password Proton "
                           "Mail Bridge shows, not your Proton password."},
    {"The server", "The server rejected the user name or password."},
}};

const ProviderWords& words_of(MailProvider provider)
{
    return provider_words[static_cast<std::size_t>(provider)];
}

std::string trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(first, last - first + 1));
}

constexpr std::string_view imap_turned_off_sentence =
    "Signed in, but your organisation has turned off IMAP for this mailbox, and WrenHollow reads "
    "mail over IMAP. Its IT admin can turn it on.";

} // namespace

// The most of the server's own words a sentence carries: room for any honest explanation, while
// a server cannot fill the account's status with megabytes of text.
constexpr std::size_t max_server_words = 300;

// The server's words as a sentence may show them: control bytes become spaces, and a text
// longer than the limit is cut at a character boundary and ends in an ellipsis.
std::string shown_server_words(std::string_view text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = bytes + text.size();
    std::string shown;
    std::size_t at = 0;
    while (at < text.size()) {
        // Tested in bytes before each character: a text of exactly 300 passes whole, and one of
        // 301 plain letters is cut to 300 plus the ellipsis. A three-byte character that starts
        // when 299 bytes are in place is still taken in full, so the result may run a few bytes
        // over.
        if (shown.size() >= max_server_words) {
            shown = trim(shown) + "\u2026";
            break;
        }
        const unsigned char c = bytes[at];
        // The bytes of a multi-byte character are 0x80 or above, so they never match here.
        if (c < 0x20 || c == 0x7f) {
            shown += ' ';
            ++at;
            continue;
        }
        // Whole characters are copied, so a cut can't split one. The floor of 1 keeps the loop
        // moving if the length comes back as 0; that byte is then copied as it is.
        const std::size_t length =
            std::max<std::size_t>(platform::utf8_sequence_length(bytes + at, end), 1);
        shown.append(text.substr(at, length));
        at += length;
    }
    return trim(shown);
}

ImapError ImapError::sign_in_refused(std::string message, std::optional<std::string> help)
{
    return {Kind::SignInRefused, std::move(message), std::move(help)};
}

ImapError ImapError::retry_later(std::string message, std::optional<std::string> help)
{
    return {Kind::RetryLater, std::move(message), std::move(help)};
}

ImapError ImapError::move_refused()
{
    return {Kind::MoveRefused, {}, {}};
}

// The text is the server's words without refused_prefix, which fmt_imap_error puts in front when
// it shows them. A refusal kept as RetryLater already carries the prefix in its text.
ImapError ImapError::server_refused(std::string text)
{
    return {Kind::ServerRefused, std::move(text), {}};
}

ImapError ImapError::sentence(std::string text)
{
    return {Kind::Sentence, std::move(text), {}};
}

ImapError ImapError::test_only_refused(std::string message, std::optional<std::string> help)
{
    return {Kind::TestOnlyRefused, std::move(message), std::move(help)};
}

std::string fmt_imap_error(const ImapError& error)
{
    switch (error.kind) {
    case ImapError::Kind::MoveRefused:
        return "This mail server can't move messages without risking others in the same folder, "
               "so they were left where they were.";
    case ImapError::Kind::ServerRefused:
        return std::string(refused_prefix) + error.text;
    default:
        return error.text;
    }
}

// The kind and the whole text must match, so an error with anything added to the sentence isn't
// recognised.
bool gone_from_server(const ImapError& error)
{
    return error.kind == ImapError::Kind::RetryLater &&
           (error.text == message_gone_sentence || error.text == attachment_gone_sentence);
}

bool refused_by_server(const ImapError& error)
{
    switch (error.kind) {
    case ImapError::Kind::MoveRefused:
    case ImapError::Kind::ServerRefused:
        return true;
    // to_imap_error keeps a refused read as RetryLater, and command_failure_from does the same
    // with a name that can't be sent; only the text sets them apart from an ordinary retryable
    // failure.
    case ImapError::Kind::RetryLater:
        return error.text.starts_with(refused_prefix) || error.text == unsendable_name_sentence;
    default:
        return false;
    }
}

bool refused_for_now(const ImapError& error)
{
    if (!refused_by_server(error)) {
        return false;
    }
    std::string_view words = error.text;
    if (words.starts_with(refused_prefix)) {
        words.remove_prefix(refused_prefix.size());
    }
    // Takes the text up to and including the first "]": "The server refused: [inuse] Try later"
    // comes down to "[INUSE]". Without a bracket, find returns npos, adding 1 wraps to 0, and the
    // empty string matches no code.
    const auto code = ascii_upper(words.substr(0, words.find(']') + 1));
    // Gmail says [THROTTLED] while an account asks too much of it for a while.
    return code == "[UNAVAILABLE]" || code == "[INUSE]" || code == "[THROTTLED]";
}

bool refused_as_read_only(const ImapError& error)
{
    // The server's words begin with its response code, upper-cased (see refusal_text).
    return error.kind == ImapError::Kind::ServerRefused &&
           (error.folder_read_only || error.text.starts_with("[READ-ONLY]"));
}

ImapError imap_error_from_text(std::string_view sentence)
{
    return ImapError::sentence(std::string(sentence));
}

SignInMessage sign_in_failure_text(std::string_view sentence)
{
    return {std::string(sentence), std::nullopt};
}

std::string refusal_text(const Refusal& refusal)
{
    // The code goes first and in upper case because the predicates look for it there, and a cut
    // then falls on the end of the text. Code "inuse" with text "Busy" gives "[INUSE] Busy";
    // without a text, trimming leaves "[INUSE]".
    if (refusal.code) {
        return shown_server_words(
            fmt::format("[{}] {}", ascii_upper(*refusal.code), refusal.text.value_or("")));
    }
    return shown_server_words(refusal.text.value_or(""));
}

std::string client_failure_text(const ClientFailure& failure)
{
    switch (failure.kind) {
    case ClientFailure::Kind::unreadable:
        return "parse: " + failure.text;
    case ClientFailure::Kind::io:
        return "io: " + failure.text;
    case ClientFailure::Kind::timed_out:
        return "io: no answer in time";
    case ClientFailure::Kind::refused:
        return (failure.bad ? "bad response: " : "no response: ") + refusal_text(failure.refusal);
    case ClientFailure::Kind::connection_lost:
        return "connection lost";
    case ClientFailure::Kind::overran:
        return "io: " + failure.text;
    case ClientFailure::Kind::cannot_send:
        return "validate: " + failure.text;
    case ClientFailure::Kind::other:
        return failure.text;
    }
    return failure.text;
}

CommandFailure CommandFailure::from_error(ImapError error)
{
    return {Kind::Error, std::move(error), {}};
}

CommandFailure CommandFailure::refused(std::string text)
{
    return {Kind::Refused, {}, std::move(text)};
}

CommandFailure command_failure_from(const ClientFailure& failure)
{
    switch (failure.kind) {
    case ClientFailure::Kind::unreadable:
        return CommandFailure::unreadable();
    case ClientFailure::Kind::timed_out:
        return CommandFailure::timed_out();
    case ClientFailure::Kind::io:
        // Some parse errors arrive as io failures and show only in their wording; they count as an
        // unreadable reply, not as a lost connection.
        if (failure.text.find("during parsing") != std::string::npos) {
            return CommandFailure::unreadable();
        }
        return CommandFailure::connection_lost();
    case ClientFailure::Kind::refused:
        return CommandFailure::refused(refusal_text(failure.refusal));
    case ClientFailure::Kind::connection_lost:
        return CommandFailure::connection_lost();
    case ClientFailure::Kind::overran:
        // Not tried again: a server that kept the command going this long would do it again.
        return CommandFailure::from_error(
            ImapError::sentence(std::string(lost_connection_sentence)));
    // RetryLater with this exact sentence is what refused_by_server takes for a refusal, so the
    // wording must stay the shared constant.
    case ClientFailure::Kind::cannot_send:
        return CommandFailure::from_error(
            ImapError::retry_later(std::string(unsendable_name_sentence)));
    case ClientFailure::Kind::other:
        return CommandFailure::connection_lost();
    }
    // Reached only by a value outside the enum.
    return CommandFailure::connection_lost();
}

ImapError to_imap_error(const CommandFailure& failure, bool is_change)
{
    switch (failure.kind) {
    case CommandFailure::Kind::Error:
        return failure.error;
    case CommandFailure::Kind::Refused:
        // A refused change keeps a kind of its own and the server's bare words, which
        // refused_as_read_only relies on. It returns before the test for turned-off IMAP, so that
        // test applies only to requests that change nothing.
        if (is_change) {
            return ImapError::server_refused(failure.text);
        }
        if (utf8_lower(failure.text).find("authenticated but not connected") != std::string::npos) {
            return ImapError::sign_in_refused(
                std::string(imap_turned_off_sentence),
                fmt::format("{}/guides/outlook#imap-turned-off", guide_base_address));
        }
        return ImapError::retry_later(std::string(refused_prefix) + failure.text);
    // This kind and the two below become Sentence, for which refused_by_server is false: the
    // server gave no verdict on the request.
    case CommandFailure::Kind::TimedOut:
        return ImapError::sentence("The mail server didn't answer in time.");
    case CommandFailure::Kind::ConnectionLost:
        return ImapError::sentence(std::string(lost_connection_sentence));
    case CommandFailure::Kind::Unreadable:
        return ImapError::sentence("The mail server sent a reply WrenHollow couldn't read.");
    }
    return ImapError::sentence(std::string(lost_connection_sentence));
}

std::string_view provider_display_name(MailProvider provider)
{
    return words_of(provider).display_name;
}

// Decides whether the user must act or WrenHollow tries again. Only a rejection without signs of a
// passing cause gives SignInRefused; a timeout, a lost connection or silence after sign-in gives
// RetryLater, so the user isn't sent to change a password that may be right.
ImapError classify_sign_in_failure(const SignInFailure& failure, MailProvider provider)
{
    switch (failure.kind) {
    case SignInFailure::Kind::Rejected: {
        const auto upper = utf8_upper(failure.text);
        // Besides the response codes of a temporary refusal (SERVERBUG: the server failed
        // inside), the words servers use when the account has too many connections open (Gmail
        // sends them with only an ALERT code); telling the user the password is wrong would send
        // them to change a good one.
        for (std::string_view word :
             {"UNAVAILABLE", "LIMIT", "INUSE", "SERVERBUG", "SIMULTANEOUS CONNECTIONS",
              "TOO MANY CONNECTIONS", "NUMBER OF CONNECTIONS"}) {
            // A match anywhere in the text counts, response code included. "[ALERT] Too many
            // simultaneous connections" contains SIMULTANEOUS CONNECTIONS and is retryable;
            // "[AUTHENTICATIONFAILED] Invalid credentials" matches no word and falls through to
            // the provider's sentence.
            if (upper.find(word) != std::string::npos) {
                return ImapError::retry_later(
                    "The server can't sign you in just now. WrenHollow will try again.");
            }
        }
        // The server's own words are dropped here in favour of the provider's advice.
        return ImapError::sign_in_refused(std::string(words_of(provider).rejection));
    }
    case SignInFailure::Kind::AcceptedThenSilent:
        return ImapError::retry_later(
            fmt::format("{} accepted the password, then stopped answering. WrenHollow will try "
                        "again.",
                        provider_display_name(provider)));
    case SignInFailure::Kind::NoAnswer:
        return ImapError::retry_later(
            fmt::format("{} didn't answer the sign-in in time. WrenHollow will try again.",
                        provider_display_name(provider)));
    case SignInFailure::Kind::Lost:
        return ImapError::retry_later(
            "Lost the connection while signing in. WrenHollow will try again.");
    }
    return ImapError::retry_later(
        "Lost the connection while signing in. WrenHollow will try again.");
}

} // namespace wh::imap
