// An invitation answered from a real mailbox leaves through the outbox: aiosmtpd receives the
// REPLY with its calendar attachment.

#include "api/command_fixture.hpp"
#include "api/commands/entry.hpp"
#include "store/accounts.hpp"
#include "store/store_fixture.hpp"
#include "support/peer_sender.hpp"
#include "support/peers.hpp"
#include "support/run_task.hpp"
#include "sync/engine_support.hpp"
#include "sync/outbox_loop.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

using namespace wh;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Undoes line folding: a CRLF followed by a space or tab becomes one space, so "text/calendar;\r\n
// method=REPLY" turns into "text/calendar; method=REPLY". The search goes on from the space just
// put in, and the text shrinks with each replacement, so the loop ends. The body is unfolded along
// with the headers.
std::string unfolded(std::string text)
{
    for (auto fold : {std::string("\r\n "), std::string("\r\n\t")})
        for (auto at = text.find(fold); at != std::string::npos; at = text.find(fold, at))
            text.replace(at, fold.size(), " ");
    return text;
}

class InviteReplyPeers : public test::TempFolder {};

} // namespace

// Runs the whole way of an answer: the engine fetches the invitation, the command queues a reply,
// and the outbox loop sends it. The stages share nothing but the store and the engine, so each one
// has to finish before the next can find its work.
TEST_F(InviteReplyPeers, TheReplyIsSentWithItsCalendarAttachment)
{
    // Declared first and so destroyed last, after the state and the outbox that run their work on
    // it.
    platform::Runtime runtime;
    auto state = test::build_test_app_state(root, runtime);
    ASSERT_TRUE(state);
    auto store = state->mail->store;

    const auto dovecot = test::peer("dovecot");
    const auto user = test::fresh_dovecot_user(dovecot);
    const auto account = test::dovecot_account(dovecot, user);
    ASSERT_TRUE(store::save_account(*store, account));
    // The reply is later found by its recipient among all captured mail. A new address for each
    // run keeps a reply left by an earlier run from matching.
    const std::string organiser = "organiser-" + test::unique_suffix() + "@example.org";
    const std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\n"
                            "BEGIN:VEVENT\r\nUID:plan-peers@example.org\r\nSUMMARY:Planning\r\n"
                            "DTSTART:20270601T090000Z\r\nDTEND:20270601T100000Z\r\n"
                            "ORGANIZER;CN=Olga:mailto:" +
                            organiser + "\r\nATTENDEE;RSVP=TRUE:mailto:" + account.address +
                            "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    // The calendar travels as a part of its own, so a body the engine fetches carries it too.
    test::save_to(user, "INBOX",
                  test::test_message(
                      "Invitation: Planning", "<invite-peers@example.org>",
                      "--b1\r\nContent-Type: text/plain\r\n\r\nYou are invited.\r\n--b1\r\n"
                      "Content-Type: text/calendar; method=REQUEST; charset=utf-8\r\n\r\n" +
                          ics + "--b1--\r\n",
                      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n"));
    // Started after the mailbox is filled, so the invitation is already there when the account
    // first syncs.
    state->mail->engine->start_account(account, imap::Credential::password(user.password));

    std::optional<std::string> message_id;
    // Up to 400 tries with 50 ms between them, about 20 seconds. A query that finds no row counts
    // as not yet arrived, and so does one that fails.
    for (int i = 0; i < 400 && !message_id; ++i) {
        auto found = store->read_transaction([&](platform::Connection& c) {
            return store::from_sql(c.query_value<std::string>(
                "SELECT id FROM message WHERE messageID = '<invite-peers@example.org>'"));
        });
        if (found)
            message_id = *found;
        else
            std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(message_id) << "the invitation arrived";
    // The calendar text is written to the row here, so the answer works on exactly this text
    // however much of the body the engine has loaded by now.
    ASSERT_TRUE(store->write_transaction([&](platform::Connection& c) {
        return store::from_sql(
            c.execute("UPDATE message SET calendarICS = ? WHERE id = ?", ics, *message_id));
    }));

    auto answered = test::run_task(
        runtime, api::dispatch_command(*state, "invite.respond",
                                       json{{"messageId", *message_id}, {"answer", "tentative"}}));
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_EQ(json::parse(*answered)["told"], true);

    // The loop starts once the reply is already queued in the store. It uses the engine of the
    // running state, with a sender that talks to the test SMTP server.
    auto outbox = std::make_shared<sync::Outbox>();
    outbox->engine = state->mail->engine;
    outbox->sender = std::make_shared<test::PeerSender>();
    outbox->claim_token = sync::new_claim_token();
    outbox->timings = {200ms, 20ms};
    auto task = sync::start_outbox_loop(runtime, outbox);

    std::optional<test::CapturedMail> reply;
    for (int i = 0; i < 400 && !reply; ++i) {
        // Looks at the recipients of the SMTP envelope, not at the To header. The inner loop
        // doesn't stop at a match, so the last matching mail is taken.
        for (const auto& mail : test::captured_mail())
            if (std::find(mail.rcpt_tos.begin(), mail.rcpt_tos.end(), organiser) !=
                mail.rcpt_tos.end())
                reply = mail;
        if (!reply)
            std::this_thread::sleep_for(50ms);
    }
    // Stopped before the assertions below, since a failed ASSERT leaves the test at once and would
    // skip it.
    task.abort();
    ASSERT_TRUE(reply) << "the reply reached the SMTP server";
    // A long Content-Type header may be folded on the way out, and the searches below need it on
    // one line.
    const auto data = unfolded(reply->data);
    EXPECT_NE(data.find("Subject: Tentatively accepted: Planning"), std::string::npos) << data;
    EXPECT_NE(data.find("Content-Type: text/calendar; method=REPLY; charset=utf-8"),
              std::string::npos)
        << data;
    // These two search the raw message, so they also need the calendar part to travel as readable
    // text; in base64 neither would be found.
    EXPECT_NE(data.find("METHOD:REPLY"), std::string::npos) << data;
    EXPECT_NE(data.find("PARTSTAT=TENTATIVE"), std::string::npos) << data;
}
