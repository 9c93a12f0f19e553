// Watching a folder of the real Dovecot test server in IDLE.

#include "dovecot_harness.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

using namespace wh;
using namespace wh::imap;
using namespace std::chrono_literals;
using test::count_of;
using test::Dovecot;

namespace {

// Dovecot announces changes at once, or after its one-second poll of the mailbox when it
// cannot be told; the limit only leaves room for a loaded machine.
constexpr auto report_limit = 15s;

// Reads the watch until `want` arrives; an error item or silence fails the test.
void expect_report(Dovecot& dovecot, WatchReceiver& receiver, ChangeReport want)
{
    for (;;) {
        auto item = test::run_task(dovecot.runtime, receiver.receive(), report_limit);
        ASSERT_TRUE(item) << "the watch ended";
        ASSERT_TRUE(std::holds_alternative<ChangeReport>(*item))
            << fmt_imap_error(std::get<ImapError>(*item));
        if (std::get<ChangeReport>(*item) == want) {
            return;
        }
    }
}

} // namespace

TEST(DovecotWatch, ReportsChangesMadeElsewhereAcrossRenewalsAndLogsOutWhenDropped)
{
    Dovecot dovecot;
    auto folder = dovecot.mailbox("Watch");
    dovecot.save(folder, test::simple_message(1));
    ConnectorSettings settings;
    settings.runtime = &dovecot.runtime;
    settings.idle_renewal = 300ms;
    auto session = dovecot.open(settings);

    auto watching = dovecot.run(session->watch_folder(folder));
    ASSERT_TRUE(watching) << fmt_imap_error(watching.error());
    auto receiver = std::move(*watching);

    dovecot.save(folder, test::simple_message(2));
    expect_report(dovecot, receiver, ChangeReport::NewMessages);

    // Several quiet spells: each IDLE is ended and a new one started, and news still comes.
    const auto renewals = [&] {
        return count_of(test::log_names(session->activity_log_text()), "IDLE, DONE");
    };
    for (int i = 0; i < 1000 && renewals() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(renewals(), 2u);
    dovecot.doveadm(
        {"flags", "add", "-u", dovecot.user, "\\Flagged", "mailbox", folder, "uid", "1"});
    expect_report(dovecot, receiver, ChangeReport::FlagsChanged);
    dovecot.doveadm({"expunge", "-u", dovecot.user, "mailbox", folder, "uid", "1"});
    expect_report(dovecot, receiver, ChangeReport::MessagesRemoved);

    receiver.close();
    std::string log;
    for (int i = 0; i < 1500; ++i) {
        log = test::log_names(session->activity_log_text());
        if (log.ends_with("LOGOUT")) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(log.ends_with("DONE, LOGOUT")) << log;
    dovecot.run(session->logout());
}

TEST(DovecotWatch, TheSessionConnectsAnewAndItsLogoutStopsTheWatchWithoutAnError)
{
    Dovecot dovecot;
    auto folder = dovecot.mailbox("Stop");
    ConnectorSettings settings;
    settings.runtime = &dovecot.runtime;
    auto session = dovecot.open(settings);
    auto watching = dovecot.run(session->watch_folder(folder));
    ASSERT_TRUE(watching) << fmt_imap_error(watching.error());

    // The session handed its connection to the watch; its own next operation connects anew.
    auto listed = dovecot.run(session->list_server_folders());
    ASSERT_TRUE(listed) << fmt_imap_error(listed.error());
    EXPECT_TRUE(
        std::ranges::any_of(*listed, [&](const auto& entry) { return entry.first == folder; }));
    EXPECT_EQ(count_of(test::log_names(session->activity_log_text()), "reconnecting"), 1u)
        << "only the session's listing connected anew";

    dovecot.run(session->logout());
    auto item = test::run_task(dovecot.runtime, watching->receive(), report_limit);
    EXPECT_FALSE(item) << "closed without an error item";
}
