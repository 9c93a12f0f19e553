/*
 * Pins down how a failed exchange with a mail server becomes a kind and a sentence for the user. A
 * ClientFailure passes through command_failure_from to a CommandFailure, and to_imap_error turns
 * that into an ImapError, which fmt_imap_error prints; refusal_text supplies the server's own
 * words on the way. Sign-in failures take a separate path through classify_sign_in_failure, which
 * also weighs the mail provider. The activity log is checked on its own, with times passed in by
 * hand. The tables compare whole sentences, so a change of wording in the library has to be
 * repeated here.
 */
#include "imap/activity_log.hpp"
#include "imap/errors.hpp"

#include <gtest/gtest.h>

using namespace wh::imap;
using Kind = ImapError::Kind;

TEST(RefusalText, RebuildsTheServersWords)
{
    // The code is upper-cased and put in brackets, and the words are trimmed at both ends. A
    // missing half leaves no stray space: "read-only" without words gives "[READ-ONLY]", and a
    // refusal with neither half gives an empty string.
    struct Case {
        Refusal refusal;
        std::string text;
    } cases[] = {
        {{"TRYCREATE", "No such mailbox"}, "[TRYCREATE] No such mailbox"},
        {{"read-only", std::nullopt}, "[READ-ONLY]"},
        {{std::nullopt, "  Invalid credentials \r\n"}, "Invalid credentials"},
        {{std::nullopt, std::nullopt}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal_text(c.refusal), c.text);
    }
}

TEST(RefusalText, ShowsAShortLineOfTheServersWordsWhateverItSends)
{
    // A hostile server's refusal reaches the account's status: a megabyte of it, or bytes that
    // are no text, must not.
    const std::string long_words = "Mailbox is locked " + std::string(1 << 20, 'x');
    // Takes the whole path to the user's sentence, because the limit has to hold after the prefix
    // is added. The prefix is 20 bytes and the ellipsis 3, so 300 kept ASCII characters come to
    // 323 bytes, within the 400 checked below.
    const auto shown =
        to_imap_error(CommandFailure::refused(refusal_text({std::nullopt, long_words})), false);
    EXPECT_LE(shown.text.size(), 400u);
    EXPECT_TRUE(shown.text.starts_with("The server refused: Mailbox is locked xxx"));
    EXPECT_TRUE(shown.text.ends_with("x\u2026"));

    // The cut never splits a character: 299 ASCII bytes, then two-byte letters.
    std::string accented(299, 'a');
    for (int i = 0; i < 10; ++i) {
        accented += "\u00e9";
    }
    EXPECT_EQ(refusal_text({std::nullopt, accented}), std::string(299, 'a') + "\u00e9\u2026");

    // Each control byte becomes one space and neighbouring spaces are not merged. "Bell", \x07 and
    // the space after it therefore give two spaces, while \x7f, \x01 and a space give three.
    // Without its escape byte, "[31m" is plain text.
    EXPECT_EQ(refusal_text({"ALERT", "Bell\x07 and\x1b[31m escape\x7f\x01 end"}),
              "[ALERT] Bell  and [31m escape   end");
}

TEST(ToImapError, ChoosesTheVariantAndSentence)
{
    // These exact words from the server have a meaning of their own when the failed command was no
    // change: the password was accepted but IMAP is switched off. The result is then SignInRefused
    // with a help link, not the RetryLater that other refusals of such commands get.
    const std::string off = "User is authenticated but not connected.";
    auto turned_off = to_imap_error(CommandFailure::refused(off), false);
    EXPECT_EQ(turned_off.kind, Kind::SignInRefused);
    EXPECT_EQ(turned_off.text, "Signed in, but your organisation has turned off IMAP for this "
                               "mailbox, and WrenHollow reads mail over IMAP. Its IT admin can "
                               "turn it on.");
    ASSERT_TRUE(turned_off.help);
    EXPECT_TRUE(turned_off.help->ends_with("/guides/outlook#imap-turned-off"));

    // For a refusal, is_change picks the kind: a refused change is ServerRefused, a refused read
    // is RetryLater. The first row repeats the words used above with is_change true, and they lose
    // their special meaning. An empty refusal keeps the bare prefix, with its trailing space. A
    // failure made by from_error already holds its ImapError and comes out with that kind and
    // sentence.
    struct Case {
        CommandFailure failure;
        bool is_change;
        Kind kind;
        std::string shown;
    } cases[] = {
        {CommandFailure::refused(off), true, Kind::ServerRefused, "The server refused: " + off},
        {CommandFailure::refused(""), false, Kind::RetryLater, "The server refused: "},
        {CommandFailure::refused("[TRYCREATE] No such mailbox"), true, Kind::ServerRefused,
         "The server refused: [TRYCREATE] No such mailbox"},
        {CommandFailure::timed_out(), false, Kind::Sentence,
         "The mail server didn't answer in time."},
        {CommandFailure::connection_lost(), true, Kind::Sentence,
         "Lost the connection to the mail server."},
        {CommandFailure::unreadable(), false, Kind::Sentence,
         "The mail server sent a reply WrenHollow couldn't read."},
        {CommandFailure::from_error(ImapError::move_refused()), true, Kind::MoveRefused,
         "This mail server can't move messages without risking others in the same folder, so "
         "they were left where they were."},
    };
    for (const auto& c : cases) {
        auto error = to_imap_error(c.failure, c.is_change);
        EXPECT_EQ(error.kind, c.kind) << c.shown;
        EXPECT_EQ(fmt_imap_error(error), c.shown);
    }
}

TEST(CommandFailureFrom, ClassifiesClientFailures)
{
    using CK = ClientFailure::Kind;
    using FK = CommandFailure::Kind;
    // An io failure is judged by its text: a parsing error means the reply was unreadable, while
    // "Connection reset by peer" means the connection is gone. The kind `other` also counts as a
    // lost connection.
    struct Case {
        ClientFailure failure;
        FK kind;
    } cases[] = {
        {{CK::unreadable, "bad atom", {}, false}, FK::Unreadable},
        {{CK::timed_out, "", {}, false}, FK::TimedOut},
        {{CK::io, "error during parsing of reply", {}, false}, FK::Unreadable},
        {{CK::io, "Connection reset by peer", {}, false}, FK::ConnectionLost},
        {{CK::connection_lost, "", {}, false}, FK::ConnectionLost},
        {{CK::refused, "", {"ALERT", "x"}, true}, FK::Refused},
        {{CK::cannot_send, "", {}, false}, FK::Error},
        {{CK::other, "append", {}, false}, FK::ConnectionLost},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(command_failure_from(c.failure).kind, c.kind) << client_failure_text(c.failure);
    }
    // A command that could not be sent carries a finished ImapError, so its sentence is checked in
    // `error`; a refusal carries its words in `text`, already joined in the form refusal_text
    // gives.
    auto unsendable = command_failure_from({CK::cannot_send, "", {}, false});
    EXPECT_EQ(unsendable.error,
              ImapError::retry_later("That name can't be sent to the mail server."));
    EXPECT_EQ(command_failure_from({CK::refused, "", {"ALERT", "x"}, true}).text, "[ALERT] x");
}

TEST(ClassifySignInFailure, PicksTheProvidersSentence)
{
    using SK = SignInFailure::Kind;
    // Expected for Gmail and Yahoo alike when a rejection shows no sign of being temporary.
    const std::string app_password = "The server rejected the sign-in. This service needs an app "
                                     "password, not your normal password.";
    const std::string later = "The server can't sign you in just now. WrenHollow will try again.";
    // Signs of a temporary refusal are weighed before the provider's own sentence. Gmail's "Too
    // many simultaneous connections" is thus retried, although another Gmail [ALERT] asks for an
    // app password. A bracketed code is not required: "quota unlimited" counts as temporary by its
    // words alone. In the rows for the other three kinds the text is empty, and the sentence
    // follows from the kind and, in some, the provider's name.
    struct Case {
        SignInFailure failure;
        MailProvider provider;
        Kind kind;
        std::string message;
    } cases[] = {
        {{SK::Rejected, "[UNAVAILABLE] Temporary failure"},
         MailProvider::outlook,
         Kind::RetryLater,
         later},
        {{SK::Rejected, "Invalid credentials"},
         MailProvider::custom,
         Kind::SignInRefused,
         "The server rejected the user name or password."},
        {{SK::Rejected, "quota unlimited"}, MailProvider::custom, Kind::RetryLater, later},
        {{SK::Rejected, "[INUSE] busy"}, MailProvider::gmx, Kind::RetryLater, later},
        {{SK::Rejected, "[SERVERBUG] Internal error occurred"},
         MailProvider::custom,
         Kind::RetryLater,
         later},
        // Gmail's answer when the account has too many connections open: a wait cures it.
        {{SK::Rejected, "[ALERT] Too many simultaneous connections. (Failure)"},
         MailProvider::gmail,
         Kind::RetryLater,
         later},
        {{SK::Rejected, "Maximum number of connections from user+IP exceeded"},
         MailProvider::custom,
         Kind::RetryLater,
         later},
        {{SK::Rejected, "[ALERT] Please log in via your web browser"},
         MailProvider::gmail,
         Kind::SignInRefused,
         app_password},
        // Dotless i upper-cases to I, so this is a temporary refusal too.
        {{SK::Rejected, "unava\xC4\xB1lable"}, MailProvider::custom, Kind::RetryLater, later},
        {{SK::Rejected, "[AUTHENTICATIONFAILED] no"},
         MailProvider::gmail,
         Kind::SignInRefused,
         app_password},
        {{SK::Rejected, "[AUTHENTICATIONFAILED] no"},
         MailProvider::yahoo,
         Kind::SignInRefused,
         app_password},
        {{SK::Rejected, "no"},
         MailProvider::proton,
         Kind::SignInRefused,
         "Bridge rejected the sign-in. Use the user name and password Proton Mail Bridge shows, "
         "not your Proton password."},
        {{SK::AcceptedThenSilent, ""},
         MailProvider::fastmail,
         Kind::RetryLater,
         "Fastmail accepted the password, then stopped answering. WrenHollow will try again."},
        {{SK::NoAnswer, ""},
         MailProvider::gmail,
         Kind::RetryLater,
         "Gmail didn't answer the sign-in in time. WrenHollow will try again."},
        {{SK::NoAnswer, ""},
         MailProvider::yahoo,
         Kind::RetryLater,
         "Yahoo didn't answer the sign-in in time. WrenHollow will try again."},
        {{SK::Lost, ""},
         MailProvider::icloud,
         Kind::RetryLater,
         "Lost the connection while signing in. WrenHollow will try again."},
    };
    for (const auto& c : cases) {
        auto error = classify_sign_in_failure(c.failure, c.provider);
        EXPECT_EQ(error.kind, c.kind) << c.failure.text;
        EXPECT_EQ(error.text, c.message);
        // None of these failures brings a help link, unlike the turned-off mailbox in the
        // ToImapError test.
        EXPECT_FALSE(error.help);
    }
}

TEST(ActivityLog, KeepsFortyEntriesWithOffsetsFromTheOldest)
{
    using namespace std::chrono_literals;
    // A fixed start time, with every later time derived from it, keeps the expected offsets exact
    // without any sleeping.
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    ActivityLog log;
    EXPECT_EQ(log.text(), "");
    log.add("SELECT", std::nullopt, t0);
    log.add("UID FETCH", std::nullopt, t0 + 200ms);
    // The optional second argument is printed between the entry's name and its offset, giving "no
    // answer in 30 s +30.2s".
    log.add("no answer in", format_timeout(30s), t0 + 30'200ms);
    EXPECT_EQ(log.text(), "SELECT +0.0s, UID FETCH +0.2s, no answer in 30 s +30.2s");

    ActivityLog full;
    // One entry more than the log holds: E0 falls out and E1 becomes the oldest. Offsets are
    // counted anew from it, so E40, added 40 s after the start, reads +39.0s.
    for (int i = 0; i < 41; ++i) {
        full.add("E" + std::to_string(i), std::nullopt, t0 + std::chrono::seconds(i));
    }
    const auto text = full.text();
    EXPECT_TRUE(text.starts_with("E1 +0.0s, E2 +1.0s")) << text;
    EXPECT_TRUE(text.ends_with("E40 +39.0s")) << text;

    // Rounding to the nearest tenth: 149 ms reads 0.1 s, 150 ms reads 0.2 s.
    ActivityLog rounding;
    rounding.add("A", std::nullopt, t0);
    rounding.add("B", std::nullopt, t0 + 149ms);
    rounding.add("C", std::nullopt, t0 + 150ms);
    EXPECT_EQ(rounding.text(), "A +0.0s, B +0.1s, C +0.2s");

    // A timeout shows its tenth when there is one and drops it for whole seconds, whereas the
    // offsets above keep theirs even at +0.0s.
    EXPECT_EQ(format_timeout(2500ms), "2.5 s");
    EXPECT_EQ(format_timeout(30s), "30 s");
}
