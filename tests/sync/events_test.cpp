/*
 * Checks the JSON text of application events and what a subscriber receives when it falls behind.
 * The first test feeds a table of events through app_event_json, compares the exact text, and
 * marks each event's variant index so that a kind without a case is reported. The second fills a
 * channel past its capacity and then drains it. Key order and the choice between null and an
 * omitted key are part of what is compared, so a change to the writer that keeps the meaning but
 * alters the text fails here.
 */
#include "sync/events.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace wh::sync {
namespace {

namespace ev = app_event;

// Pairs an event with its full expected text. The comparison is by string, so spacing and key
// order count.
struct WireCase {
    AppEvent event;
    std::string json;
};

TEST(AppEvents, EveryKindHasItsWireForm)
{
    // Notes are left unset on purpose: the expected text then has "notes":null, whereas the other
    // two statuses have no such key.
    UpdateStatus ready;
    ready.kind = UpdateStatus::Kind::ready;
    ready.version = "1.4.0";
    // Each status fills only the fields that belong to its kind, and only those appear in its
    // JSON: step and detail here, the reason for the blocked one.
    UpdateStatus failed;
    failed.kind = UpdateStatus::Kind::failed;
    failed.step = UpdateStep::verify;
    failed.detail = "bad signature";
    UpdateStatus blocked;
    blocked.kind = UpdateStatus::Kind::unavailable;
    blocked.reason = BlockedReason::store;

    // Absent optional values are written as null, as with threadId and recipient in the second
    // ReplyReminder. The edge values are deliberate: an empty account list, a negative time, and
    // 4294967295, the largest unsigned 32-bit number, which must not come out negative.
    const std::vector<WireCase> cases = {
        {ev::Accounts{{{"a1", AccountSyncState::syncing("Fetching Inbox")},
                       {"a2", AccountSyncState::idle()},
                       {"a3", AccountSyncState::failed("No network.")},
                       {"a4", AccountSyncState::needs_sign_in("Sign in again.")}}},
         R"({"kind":"accounts","states":[)"
         R"({"accountId":"a1","state":{"kind":"syncing","step":"Fetching Inbox"}},)"
         R"({"accountId":"a2","state":{"kind":"idle"}},)"
         R"({"accountId":"a3","state":{"kind":"failed","message":"No network."}},)"
         R"({"accountId":"a4","state":{"kind":"needsSignIn","message":"Sign in again."}}]})"},
        {ev::Accounts{}, R"({"kind":"accounts","states":[]})"},
        {ev::MailboxChanged{"a1"}, R"({"kind":"mailboxChanged","accountId":"a1"})"},
        {ev::NewMail{"a1", {"m1", "m2"}},
         R"({"kind":"newMail","accountId":"a1","messageIds":["m1","m2"]})"},
        {ev::OutboxChanged{}, R"({"kind":"outboxChanged"})"},
        {ev::Sent{"d1"}, R"({"kind":"sent","draftId":"d1"})"},
        // Only quotes, backslashes and control characters are escaped; other text stays as is.
        {ev::SendFailed{"d2", "Tab\there \\ Café ✓"},
         "{\"kind\":\"sendFailed\",\"draftId\":\"d2\",\"message\":\"Tab\\there \\\\ Café ✓\"}"},
        {ev::SendWaiting{"d1", "Will retry.", true},
         R"({"kind":"sendWaiting","draftId":"d1","message":"Will retry.","announce":true})"},
        {ev::SendFailed{"d1", "Refused."},
         R"({"kind":"sendFailed","draftId":"d1","message":"Refused."})"},
        {ev::ComposeMailto{"mailto:a@b.example"},
         R"({"kind":"composeMailto","url":"mailto:a@b.example"})"},
        {ev::ReplyReminder{"t1", "m1", "a1", "Lunch?", core::Contact{"Ann", "ann@x.example"},
                           1700000000000, true},
         R"({"kind":"replyReminder","threadId":"t1","messageId":"m1","accountId":"a1",)"
         R"("subject":"Lunch?","recipient":{"name":"Ann","address":"ann@x.example"},)"
         R"("sentAtMs":1700000000000,"automatic":true})"},
        {ev::ReplyReminder{std::nullopt, "m1", "a1", "", std::nullopt, -5, false},
         R"({"kind":"replyReminder","threadId":null,"messageId":"m1","accountId":"a1",)"
         R"("subject":"","recipient":null,"sentAtMs":-5,"automatic":false})"},
        {ev::OpenThread{"t9"}, R"({"kind":"openThread","threadId":"t9"})"},
        {ev::NewMessage{}, R"({"kind":"newMessage"})"},
        {ev::OpenSettings{}, R"({"kind":"openSettings"})"},
        {ev::UpdateChanged{ready},
         R"({"kind":"updateChanged","state":{"kind":"ready","version":"1.4.0","notes":null}})"},
        {ev::UpdateChanged{failed},
         R"({"kind":"updateChanged","state":{"kind":"failed","step":"verify",)"
         R"("detail":"bad signature"}})"},
        {ev::UpdateChanged{blocked},
         R"({"kind":"updateChanged","state":{"kind":"unavailable","reason":"store"}})"},
        {ev::AiDraft{"r1", "Re: plan", "Line \"one\"\nline two", false, std::nullopt},
         R"({"kind":"aiDraft","requestId":"r1","subject":"Re: plan",)"
         R"("body":"Line \"one\"\nline two","finished":false,"error":null})"},
        {ev::AiDraft{"r1", "", "", true, "Model unavailable."},
         R"({"kind":"aiDraft","requestId":"r1","subject":"","body":"","finished":true,)"
         R"("error":"Model unavailable."})"},
        {ev::InsightsChanged{{"t1"}}, R"({"kind":"insightsChanged","threadIds":["t1"]})"},
        {ev::IntelligenceChanged{}, R"({"kind":"intelligenceChanged"})"},
        {ev::MorningBrief{"2026-12-14", "Quiet day.", {1, 2, 3, 4, 5, 4294967295u}},
         R"({"kind":"morningBrief","day":"2026-12-14","written":"Quiet day.",)"
         R"("counts":{"needsReply":1,"meetings":2,"deadlines":3,"waitingOn":4,"parcels":5,)"
         R"("trips":4294967295}})"},
        {ev::MorningBrief{"2026-12-14", std::nullopt, {}},
         R"({"kind":"morningBrief","day":"2026-12-14","written":null,)"
         R"("counts":{"needsReply":0,"meetings":0,"deadlines":0,"waitingOn":0,"parcels":0,)"
         R"("trips":0}})"},
        {ev::OpenToday{}, R"({"kind":"openToday"})"},
        {ev::ComposeShared{"s1"}, R"({"kind":"composeShared","shareId":"s1"})"},
        {ev::QuitRequested{}, R"({"kind":"quitRequested"})"},
    };

    // One flag for each alternative of the AppEvent variant. The size follows the type, so a newly
    // added event kind lengthens the list by itself.
    std::vector<bool> seen(std::variant_size_v<AppEvent>, false);
    for (const auto& c : cases) {
        EXPECT_EQ(app_event_json(c.event), c.json);
        // A position of 0 means the text opens with the kind, so this ties app_event_kind to the
        // name that app_event_json writes.
        EXPECT_EQ(c.json.find(std::string(R"({"kind":")") + std::string(app_event_kind(c.event))),
                  0u)
            << c.json;
        seen[c.event.index()] = true;
    }
    // Fails for an alternative that no case used, so adding an event kind calls for adding its
    // wire form to the table.
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_TRUE(seen[i]) << "kind " << i << " has no case";
    }
}

TEST(AppEvents, LaggingReceiverGetsOneLagReportThenTheNewest256)
{
    auto sender = make_app_event_channel();
    // Sent before anyone listens: dropped, and never seen by a later receiver.
    broadcast_app_event(sender, ev::OutboxChanged{});
    // Counting starts here: the OutboxChanged sent before does not show up among the missed events
    // below.
    auto receiver = sender.subscribe();
    // 300 events go out with nothing read in between. The channel keeps the newest 256, so the
    // oldest 44, numbered 0 to 43, are lost to this receiver.
    for (int i = 0; i < 300; ++i) {
        broadcast_app_event(sender, ev::Sent{std::to_string(i)});
    }

    // The loss is reported first, as an error inside a received result, and only once. It takes
    // the place of none of the kept events.
    auto first = receiver.try_recv();
    ASSERT_TRUE(first && !first->has_value());
    EXPECT_EQ(first->error().kind, platform::RecvError::Kind::lagged);
    EXPECT_EQ(first->error().missed, 44u);
    // Reading resumes at the oldest kept event, and 44 to 299 makes exactly 256 in the order sent.
    for (int expected = 44; expected < 300; ++expected) {
        auto next = receiver.try_recv();
        ASSERT_TRUE(next && next->has_value()) << "at " << expected;
        EXPECT_EQ(std::get<ev::Sent>(**next).draftId, std::to_string(expected));
    }
    // A drained channel gives an empty result at once, which differs from the lag report, where a
    // result is there but holds an error.
    EXPECT_FALSE(receiver.try_recv().has_value());
}

} // namespace
} // namespace wh::sync
