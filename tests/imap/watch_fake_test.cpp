// Watching a folder in IDLE against a scripted server: the exact exchanges, the renewal of a
// quiet IDLE and the ways a watch ends.

#include "fake_session.hpp"

#include <gtest/gtest.h>
#include <thread>

using namespace wh;
using namespace wh::imap;
using namespace std::chrono_literals;
using test::Fake;
using test::inbox_open;
using test::Script;
using test::then;

namespace {

// A session of `fake` with these settings (the patient time-out unless given).
void use_settings(Fake& fake, ConnectorSettings settings)
{
    if (!settings.command_timeout) {
        settings.command_timeout = test::patient_timeout;
    }
    fake.session =
        std::make_shared<ImapSession>(fake.endpoint_account(core::ConnectionSecurity::none),
                                      Credential::password("secret"), settings);
}

std::size_t count_received(const Fake& fake, std::string_view line)
{
    std::size_t n = 0;
    for (const auto& sent : fake.server.received()) {
        n += sent == line ? 1 : 0;
    }
    return n;
}

// Waits (up to a few seconds) until the client has sent `line` `times` times.
bool wait_for_line(const Fake& fake, std::string_view line, std::size_t times = 1)
{
    for (int i = 0; i < 500; ++i) {
        if (count_received(fake, line) >= times) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The next item of the watch, failing the test when none comes within `limit`.
std::optional<WatchItem> next_item(Fake& fake, WatchReceiver& receiver,
                                   std::chrono::milliseconds limit = 10s)
{
    return test::run_task(fake.runtime, receiver.receive(), limit);
}

WatchReceiver start_watch(Fake& fake, const std::string& folder = "INBOX")
{
    auto watching = fake.run(fake.session->watch_folder(folder));
    if (!watching) {
        ADD_FAILURE() << fmt_imap_error(watching.error());
        return {};
    }
    return std::move(*watching);
}

} // namespace

TEST(FakeWatch, ReportsInOrderRenewsAQuietIdleAndLeavesWhenTheReceiverGoes)
{
    Fake fake({then(inbox_open(), {"C:A5 IDLE",
                                   "S:* 3 EXISTS",
                                   "S:+ idling",
                                   "S:* 1 RECENT",
                                   "S:* OK still here",
                                   "S:* 3 EXPUNGE",
                                   "S:* VANISHED 7",
                                   "S:* 2 FETCH (FLAGS (\\Seen))",
                                   "S:* 4 EXISTS",
                                   "C:DONE",
                                   "S:A5 OK IDLE terminated",
                                   "C:A6 IDLE",
                                   "S:+ idling",
                                   "C:DONE",
                                   "S:* 9 EXISTS",
                                   "S:A6 OK",
                                   "C:A7 LOGOUT",
                                   "S:* BYE",
                                   "S:A7 OK",
                                   "HOLD"})});
    ConnectorSettings settings;
    settings.idle_renewal = 300ms;
    settings.runtime = &fake.runtime;
    use_settings(fake, settings);

    auto receiver = start_watch(fake);
    const std::vector<ChangeReport> expected = {
        ChangeReport::NewMessages,  ChangeReport::MessagesRemoved, ChangeReport::MessagesRemoved,
        ChangeReport::FlagsChanged, ChangeReport::NewMessages,
    };
    for (auto want : expected) {
        auto item = next_item(fake, receiver);
        ASSERT_TRUE(item);
        ASSERT_TRUE(std::holds_alternative<ChangeReport>(*item))
            << fmt_imap_error(std::get<ImapError>(*item));
        EXPECT_EQ(std::get<ChangeReport>(*item), want);
    }
    // Quiet for the renewal time: DONE and a new IDLE on the same connection.
    ASSERT_TRUE(wait_for_line(fake, "A6 IDLE"));
    EXPECT_FALSE(receiver.try_receive()) << "the renewal reports nothing";

    receiver.close();
    ASSERT_TRUE(wait_for_line(fake, "A7 LOGOUT"));
    EXPECT_TRUE(fake.server.mismatches().empty());
    EXPECT_EQ(count_received(fake, "DONE"), 2u);
    EXPECT_EQ(fake.server.accepted(), 1);
    for (int i = 0; i < 100 && fake.log().find("LOGOUT") == std::string::npos; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(fake.log(), "LOGIN, CAPABILITY, NOOP, SELECT, IDLE, DONE, IDLE, DONE, LOGOUT");
}

TEST(FakeWatch, FailuresEndTheWatchWithOneSentence)
{
    const std::string stopped = "The mail server stopped watching for new mail.";
    const std::string lost = "Lost the connection to the mail server.";
    struct Case {
        std::string name;
        Script after_select;
        std::chrono::milliseconds command_timeout;
        std::string sentence;
    };
    // A refusal of IDLE ends the watch at once, whatever the time-out: waiting for a go-ahead
    // the server already declined would only delay the same outcome.
    const std::vector<Case> cases = {
        {"IDLE refused", {"C:A5 IDLE", "S:A5 NO [CANNOT] not now", "HOLD"}, 60s, stopped},
        {"IDLE unknown", {"C:A5 IDLE", "S:A5 BAD unknown command", "HOLD"}, 60s, stopped},
        {"no go-ahead", {"C:A5 IDLE", "HOLD"}, test::timeout, stopped},
        {"server ends IDLE with NO",
         {"C:A5 IDLE", "S:+ idling", "S:A5 NO too long", "HOLD"},
         60s,
         stopped},
        {"connection ends", {"C:A5 IDLE", "S:+ idling", "CLOSE"}, 60s, lost},
        {"server says BYE", {"C:A5 IDLE", "S:+ idling", "S:* BYE going down", "CLOSE"}, 60s, lost},
        {"DONE refused", {"C:A5 IDLE", "S:+ idling", "C:DONE", "S:A5 BAD what", "HOLD"}, 60s, lost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = inbox_open();
        script.insert(script.end(), c.after_select.begin(), c.after_select.end());
        Fake fake({script});
        ConnectorSettings settings;
        settings.command_timeout = c.command_timeout;
        settings.idle_renewal = 200ms;
        settings.runtime = &fake.runtime;
        use_settings(fake, settings);
        auto receiver = start_watch(fake);
        auto item = next_item(fake, receiver, 5s);
        ASSERT_TRUE(item);
        ASSERT_TRUE(std::holds_alternative<ImapError>(*item));
        EXPECT_EQ(std::get<ImapError>(*item), ImapError::sentence(c.sentence));
        EXPECT_FALSE(next_item(fake, receiver)) << "closed after the error";
        EXPECT_TRUE(fake.server.mismatches().empty());
    }
}

TEST(FakeWatch, ASecondWatchAndLogoutStopTheRunningWatchWithoutAnError)
{
    // Stopped watches close their connection as it stands: no DONE, no LOGOUT.
    const Script idling = then(inbox_open(), {"C:A5 IDLE", "S:+ idling", "C:DONE"});
    Fake fake({idling, idling});

    auto first = start_watch(fake);
    ASSERT_TRUE(wait_for_line(fake, "A5 IDLE"));
    auto second = start_watch(fake);
    EXPECT_FALSE(next_item(fake, first)) << "closed without an error item";
    ASSERT_TRUE(wait_for_line(fake, "A5 IDLE", 2));

    fake.run(fake.session->logout());
    EXPECT_FALSE(next_item(fake, second));
    EXPECT_EQ(fake.server.accepted(), 2);
    EXPECT_EQ(count_received(fake, "DONE"), 0u);
    EXPECT_EQ(count_received(fake, "A6 LOGOUT"), 0u);
}

TEST(FakeWatch, WithoutIdleTheSessionKeepsItsConnectionAndFolder)
{
    Fake fake({then(inbox_open("IMAP4rev1 SPECIAL-USE"),
                    {"C:A5 UID STORE 3 +FLAGS.SILENT (\\Seen)", "S:A5 OK", "HOLD"})});
    auto watching = fake.run(fake.session->watch_folder("INBOX"));
    ASSERT_FALSE(watching);
    EXPECT_EQ(watching.error(),
              ImapError::retry_later("This mail server can't announce new mail as it arrives."));

    auto stored = fake.run(fake.session->store_flag(true, std::nullopt, {3}, "INBOX"));
    EXPECT_TRUE(stored) << fmt_imap_error(stored.error());
    EXPECT_EQ(fake.server.accepted(), 1);
    EXPECT_TRUE(fake.server.mismatches().empty());
    EXPECT_EQ(fake.log(), "LOGIN, CAPABILITY, NOOP, SELECT, UID STORE");
}

TEST(FakeWatch, ABurstOfResponsesIsReportedWholeAndInOrder)
{
    // One write holds thousands of responses and the IDLE's own completion: every change is
    // reported in order, and the IDLE is renewed after the last.
    std::string burst;
    for (int i = 1; i <= 3'000; ++i) {
        burst += "* " + std::to_string(i) + " EXISTS\r\n";
    }
    burst += "* 1 EXPUNGE\r\nA5 OK done\r\n";
    Fake fake({then(inbox_open(),
                    {"C:A5 IDLE", "S:+ idling", "R:" + burst, "C:A6 IDLE", "S:+ idling", "HOLD"})});
    ConnectorSettings settings;
    settings.runtime = &fake.runtime;
    use_settings(fake, settings);

    auto receiver = start_watch(fake);
    std::size_t new_mail = 0;
    for (; new_mail < 3'000; ++new_mail) {
        auto item = next_item(fake, receiver);
        ASSERT_TRUE(item && std::holds_alternative<ChangeReport>(*item)) << new_mail;
        ASSERT_EQ(std::get<ChangeReport>(*item), ChangeReport::NewMessages) << new_mail;
    }
    auto removed = next_item(fake, receiver);
    ASSERT_TRUE(removed && std::holds_alternative<ChangeReport>(*removed));
    EXPECT_EQ(std::get<ChangeReport>(*removed), ChangeReport::MessagesRemoved);
    EXPECT_TRUE(wait_for_line(fake, "A6 IDLE"));
    EXPECT_TRUE(fake.server.mismatches().empty());
    receiver.close();
}

TEST(FakeWatch, ATricklingServerEndsTheWatchAtTheCommandDeadline)
{
    // A keep-alive every 300 ms keeps each silence limit (1 s) from running out, while the
    // go-ahead or the completion of DONE never comes before the deadline (1.5 s). Without the
    // deadline the watch would go on to report the news that follows.
    Script trickle;
    for (int i = 0; i < 10; ++i) {
        trickle.push_back("S:* OK wait");
        trickle.push_back("P:300");
    }
    struct Case {
        std::string name;
        Script before;
        Script after;
        std::string sentence;
    } cases[] = {
        {"before the go-ahead",
         {"C:A5 IDLE"},
         {"S:+ idling", "S:* 5 EXISTS", "HOLD"},
         "The mail server stopped watching for new mail."},
        {"after DONE",
         {"C:A5 IDLE", "S:+ idling", "C:DONE"},
         {"S:A5 OK", "C:A6 IDLE", "S:+ idling", "S:* 5 EXISTS", "HOLD"},
         "Lost the connection to the mail server."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = inbox_open();
        script.insert(script.end(), c.before.begin(), c.before.end());
        script.insert(script.end(), trickle.begin(), trickle.end());
        script.insert(script.end(), c.after.begin(), c.after.end());
        Fake fake({script});
        ConnectorSettings settings;
        settings.command_timeout = test::timeout;
        settings.command_deadline = 1500ms;
        settings.idle_renewal = 100ms;
        settings.runtime = &fake.runtime;
        use_settings(fake, settings);
        auto receiver = start_watch(fake);
        auto item = next_item(fake, receiver);
        ASSERT_TRUE(item);
        ASSERT_TRUE(std::holds_alternative<ImapError>(*item))
            << "reported " << static_cast<int>(std::get<ChangeReport>(*item));
        EXPECT_EQ(std::get<ImapError>(*item), ImapError::sentence(c.sentence));
    }
}

TEST(FakeWatch, AServerThatEndsEveryIdleAtOnceGetsTheNextOneAfterAGrowingPause)
{
    // Without a pause the watch would send thousands of IDLEs a second to such a server. The
    // receiver going away during a pause is noticed at once: LOGOUT, no further IDLE.
    Fake fake({then(inbox_open(), {"C:A5 IDLE", "R:+ idling\r\nA5 OK done\r\n", "C:A6 IDLE",
                                   "R:+ idling\r\nA6 OK done\r\n", "C:A7 LOGOUT", "S:* BYE",
                                   "S:A7 OK", "HOLD"})});
    ConnectorSettings settings;
    settings.runtime = &fake.runtime;
    use_settings(fake, settings);

    auto receiver = start_watch(fake);
    ASSERT_TRUE(wait_for_line(fake, "A5 IDLE"));
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for_line(fake, "A6 IDLE"));
    EXPECT_GE(std::chrono::steady_clock::now() - first, 900ms);
    // The second pause is longer; the receiver goes away during it.
    std::this_thread::sleep_for(300ms);
    receiver.close();
    ASSERT_TRUE(wait_for_line(fake, "A7 LOGOUT"));
    EXPECT_TRUE(fake.server.mismatches().empty());
    EXPECT_EQ(count_received(fake, "DONE"), 0u);
}

TEST(FakeWatch, AServerThatLetsAnIdleRunAWhileGetsTheNextOneAtOnce)
{
    // Servers that end an IDLE on a clock of their own (here after half a second, a quarter of
    // the renewal time) are not made to wait: the next IDLE follows at once.
    Fake fake({then(inbox_open(), {"C:A5 IDLE", "S:+ idling", "P:500", "S:A5 OK done", "C:A6 IDLE",
                                   "S:+ idling", "HOLD"})});
    ConnectorSettings settings;
    settings.idle_renewal = 2000ms;
    settings.runtime = &fake.runtime;
    use_settings(fake, settings);

    auto receiver = start_watch(fake);
    ASSERT_TRUE(wait_for_line(fake, "A5 IDLE"));
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for_line(fake, "A6 IDLE"));
    EXPECT_LT(std::chrono::steady_clock::now() - first, 1400ms);
    EXPECT_TRUE(fake.server.mismatches().empty());
}
