// The sidebar, thread lists, an opened conversation and message bodies through the dispatcher,
// on a real application state with its database in a temporary folder.

#include "reading_fixture.hpp"
#include "store/bodies.hpp"

using namespace wh;
using namespace wh::api;
using nlohmann::json;

namespace {

// Drives the dispatcher by command name and JSON arguments, then checks the answers and the state
// the calls leave behind. Tests file messages through the store and set columns by SQL where a
// loaded body, a sender check or folder numbers are needed, before calling commands on that same
// state. Picture sessions and the privacy tally are read from the state directly. Both carry over
// from one call to the next within a test, so the order of calls matters there.
class ReadingCommands : public test::ReadingState {
protected:
    void SetUp() override
    {
        // The base class goes first, because build places the application state under the
        // temporary folder.
        TempFolder::SetUp();
        build(true);
    }
};

} // namespace

TEST_F(ReadingCommands, SidebarCountsUnreadConversationsAndListsFoldersByAccount)
{
    ingest("INBOX", 1, summary("<1@x>", "Lunch", 1'000));
    // The reference to <1@x> also becomes the In-Reply-To, which ties this message to the first
    // one's conversation.
    ingest("INBOX", 2, summary("<2@x>", "Re: Lunch", 2'000, {"<1@x>"}));
    ingest("Trash", 3, summary("<3@x>", "Old", 3'000));
    const auto sidebar = call("sidebar.get");
    ASSERT_FALSE(sidebar.contains("error")) << sidebar;
    EXPECT_EQ(sidebar["inboxUnread"], 1); // one conversation, two unread messages
    EXPECT_EQ(sidebar["waitingOn"], 0);
    ASSERT_EQ(sidebar["accounts"].size(), 1u);
    EXPECT_EQ(sidebar["accounts"][0]["state"], json({{"kind", "idle"}}));
    std::vector<std::string> names;
    for (const auto& folder : sidebar["folders"]) {
        names.push_back(folder["name"]);
        if (folder["role"] == "trash")
            EXPECT_EQ(folder["unread"], 0) << "Trash never counts unread mail";
    }
    // Folders come back sorted by name, not in the order the fixture adds them, and the Inbox gets
    // no special place.
    EXPECT_EQ(names, (std::vector<std::string>{"Drafts", "INBOX", "Projects", "Sent", "Trash"}));
}

TEST_F(ReadingCommands, ListsOpensAndSearchesConversations)
{
    ingest("INBOX", 1, summary("<1@x>", "Quarterly report", 1'000));
    const auto second = ingest("INBOX", 2, summary("<2@x>", "Lunch on Friday", 5'000));

    const auto list = call("threads.list", {{"mailbox", {{"kind", "inbox"}}}});
    ASSERT_TRUE(list.is_array()) << list;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["subject"], "Lunch on Friday"); // newest first
    EXPECT_EQ(list[0]["dateMs"], 5'000);
    EXPECT_EQ(list[0]["participants"][0]["address"], "anna@example.org");
    // A limit of 0 means no rows; it is not read as "no limit".
    EXPECT_EQ(call("threads.list", {{"mailbox", {{"kind", "inbox"}}}, {"limit", 0}}).size(), 0u);
    // An unknown folder gives an empty list, not an error object, which would have size 1.
    EXPECT_EQ(call("threads.list", {{"mailbox", {{"kind", "folder"}, {"id", "a/Nope"}}}}).size(),
              0u);

    const auto thread = call("thread.open", {{"id", list[0]["id"]}});
    ASSERT_FALSE(thread.contains("error")) << thread;
    ASSERT_EQ(thread["messages"].size(), 1u);
    EXPECT_EQ(thread["messages"][0]["id"], second);
    EXPECT_EQ(thread["messages"][0]["isSeen"], false);
    EXPECT_EQ(thread["messages"][0]["replyTo"], nullptr);
    EXPECT_EQ(thread["messages"][0]["attachments"], json::array());
    // Opening marks nothing read.
    EXPECT_EQ(call("sidebar.get")["inboxUnread"], 2);

    EXPECT_EQ(call("thread.open", {{"id", "no-such-thread"}}),
              json({{"error", "This conversation isn't here any more."}}));
    // The lower-case query has to find "Quarterly report", so the search ignores case.
    const auto found = call("search.local", {{"query", "quarterly"}});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["subject"], "Quarterly report");
    sql("UPDATE folder SET highestUID = 2, uidValidity = 77 WHERE id = 'a/INBOX'");
    // The last two values mirror the folder row set just above, while the count agrees with the
    // two messages filed at the start.
    EXPECT_EQ(call("folder.count", {{"id", "a/INBOX"}}),
              json({{"count", 2}, {"throughUid", 2}, {"uidValidity", 77}}));
    // For an unknown folder the answer is all zeros and no error, unlike an unknown conversation.
    EXPECT_EQ(call("folder.count", {{"id", "a/Nope"}}),
              json({{"count", 0}, {"throughUid", 0}, {"uidValidity", 0}}));
}

TEST_F(ReadingCommands, BodiesAreRenderedInertAndPicturesFollowTheSettings)
{
    const auto id = ingest("INBOX", 1, summary("<1@x>", "News", 1'000));
    sql("UPDATE message SET bodyHTML = ?, isBodyLoaded = 1 WHERE id = ?",
        std::string("<p onclick=\"x()\">Hi</p><img "
                    "src=\"https://tracker.example/p.gif\"><script>bad()</script>"),
        id);
    auto body =
        call("message.body",
             {{"id", id}, {"loadImages", false}, {"dark", false}, {"themeCss", "</style><b>"}});
    ASSERT_FALSE(body.contains("error")) << body;
    const std::string html = body["html"];
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find("onclick"), std::string::npos);
    EXPECT_EQ(html.find("https://tracker.example"), std::string::npos)
        << "blocked pictures never load";
    // The theme text passed in would end a style element early and open a tag, so it must not
    // reach the page as written.
    EXPECT_EQ(html.find("</style><b>"), std::string::npos);
    EXPECT_EQ(body["blockedImages"], 1);
    EXPECT_EQ(body["senderCanBeTrusted"], true);
    EXPECT_EQ(body["incomplete"], false);

    // Asking for pictures issues a picture session carried in the picture addresses.
    body = call("message.body", {{"id", id}, {"loadImages", true}, {"dark", false}});
    const std::string loaded = body["html"];
    EXPECT_NE(loaded.find("wh-img://localhost/?m="), std::string::npos) << loaded;
    {
        // The mutex guards the session map. The block releases it before the next command runs, so
        // no command is called while this thread holds it.
        std::lock_guard lock(state->picture_sessions_mutex);
        EXPECT_EQ(state->picture_sessions.size(), 1u);
    }
    // The blocked picture was counted once for the privacy week, however often it is opened.
    const auto tally = state->privacy.snapshot();
    ASSERT_EQ(tally.days.size(), 1u);
    EXPECT_EQ(tally.days.begin()->second.imageMessages, 1u);
    EXPECT_EQ(call("message.body", {{"id", "a/INBOX#99"}, {"loadImages", false}, {"dark", false}}),
              json({{"error", "This message isn't here any more."}}));
}

// Sender checks count only when the server the account's mail is checked by wrote them: results
// another server or the sender put into the message are neither shown nor counted.
TEST_F(ReadingCommands, OnlyTrustedSenderChecksAreShownAndCounted)
{
    // Filed before the loop, because trust rests on who wrote the account's other checks. With
    // these ten, mx.example ends at twelve messages against two for relay.example, so the cases
    // don't shift the trust. Their uids start at 900, clear of the loop's 1 to 5.
    mail_checked_by("mx.example");
    const mime::AuthenticationResult passed{true, true, true, "d.example", "d.example"};
    const mime::AuthenticationResult failed{false, false, false, {}, {}};
    // failed_senders is the rise expected from one opening, not a running total. Only a failed
    // result from mx.example adds 1; its passed result is shown but adds 0, and the other
    // checkers' results do neither.
    const struct {
        const char* checker;
        mime::AuthenticationResult result;
        bool shown;
        int failed_senders; // counted for the privacy week
    } cases[] = {
        {"mx.example", passed, true, 0},
        {"mx.example", failed, true, 1},
        {"relay.example", passed, false, 0},
        {"relay.example", failed, false, 0},
        {"-", failed, false, 0},
    };
    int uid = 0;
    for (const auto& c : cases) {
        ++uid;
        // Uid, message id, subject and date all differ from case to case, so each message forms
        // its own conversation, as the one-message assertion below requires.
        const auto id = ingest("INBOX", uid,
                               summary("<m" + std::to_string(uid) + "@x>",
                                       "Note " + std::to_string(uid), 5'000 + uid));
        set_sender_checks(id, c.checker, c.result);
        sql("UPDATE message SET bodyText = 'Hello', isBodyLoaded = 1 WHERE id = ?", id);
        const auto thread =
            call("thread.open", {{"id", store::message_by_id(*store, id).value()->threadID}});
        ASSERT_EQ(thread["messages"].size(), 1u) << thread;
        // A result that isn't trusted arrives as null, which keeps it distinct from a check that
        // failed.
        const auto& shown = thread["messages"][0]["authentication"];
        EXPECT_EQ(!shown.is_null(), c.shown) << c.checker << ": " << shown;
        if (c.shown)
            EXPECT_EQ(shown["dmarc"], c.result.dmarc) << c.checker;

        // The tally lives on through the loop, so only the difference belongs to this case: the
        // second goes from 0 to 1, and later ones start at 1 and stay there. Taken after
        // thread.open, the snapshot makes the difference measure message.body alone. No day entry
        // yet counts as 0.
        const auto before = state->privacy.snapshot();
        const int counted_before =
            before.days.empty() ? 0 : int(before.days.begin()->second.failedSenders);
        ASSERT_FALSE(call("message.body", {{"id", id}, {"loadImages", false}, {"dark", false}})
                         .contains("error"));
        const auto after = state->privacy.snapshot();
        const int counted = after.days.empty() ? 0 : int(after.days.begin()->second.failedSenders);
        EXPECT_EQ(counted - counted_before, c.failed_senders) << c.checker;
    }
}

// A reply the server filed as junk keeps its pictures back, also in a conversation whose newest
// mail lies in the Inbox and with pictures allowed always, shown or printed, and its sender is
// not offered trust nor taken as trusted.
TEST_F(ReadingCommands, AMessageInJunkHoldsItsPicturesBackInAnyConversation)
{
    // The fixture's account has no junk folder. The id must be "a/Junk", since ingest builds
    // folder ids as "a/" plus the name.
    sql("INSERT INTO folder (id, accountID, name, role) VALUES ('a/Junk', 'a', 'Junk', 'junk')");
    // With pictures always allowed, the Inbox reply below shows them without being asked, so
    // anything held back is due to the junk folder.
    ASSERT_EQ(call("settings.setRemoteImages", {{"load", "always"}}), json(nullptr));
    ingest("INBOX", 1, summary("<p1@x>", "Plans", 1'000));
    // Uid 1 is used in the Inbox too; the folder is part of what identifies a message, so the two
    // don't clash.
    const auto junk = ingest("Junk", 1,
                             summary("<p2@x>", "Re: Plans", 2'000, {"<p1@x>"},
                                     {"Prize desk", "prizes@example.net"}));
    const auto later = ingest("INBOX", 2, summary("<p3@x>", "Re: Plans", 3'000, {"<p1@x>"}));
    // Without a WHERE clause all three messages get the same body, so the body can't explain a
    // difference in their pictures.
    sql("UPDATE message SET bodyHTML = '<img src=\"https://pictures.example/a.png\">', "
        "isBodyLoaded = 1");
    auto body = [&](const std::string& id, bool load) {
        return call("message.body", {{"id", id}, {"loadImages", load}, {"dark", false}});
    };

    const auto held = body(junk, false);
    ASSERT_FALSE(held.contains("error")) << held;
    EXPECT_EQ(held["html"].get<std::string>().find("wh-img:"), std::string::npos);
    EXPECT_EQ(held["blockedImages"], 1);
    EXPECT_EQ(held["senderCanBeTrusted"], false);

    const auto inbox = body(later, false);
    EXPECT_NE(inbox["html"].get<std::string>().find("wh-img:"), std::string::npos);
    EXPECT_EQ(inbox["senderCanBeTrusted"], true);
    // Asked for, they load.
    EXPECT_NE(body(junk, true)["html"].get<std::string>().find("wh-img:"), std::string::npos);

    // Printed, the conversation holds back the junk reply's pictures alone.
    const auto thread = call("threads.list", {{"mailbox", {{"kind", "inbox"}}}})[0]["id"];
    const auto printed = call("thread.print", {{"threadId", thread}});
    ASSERT_EQ(printed["messages"].size(), 3u) << printed;
    // The two sides must agree for each message, so this fails both when the junk reply shows
    // pictures and when an Inbox message lacks them.
    for (const auto& message : printed["messages"])
        EXPECT_EQ(message["content"].get<std::string>().find("wh-img:") == std::string::npos,
                  message["messageId"] == junk)
            << message;
    // Its sender can't be trusted for good; the Inbox reply's can.
    EXPECT_TRUE(call("images.alwaysForSender", {{"id", junk}}).contains("error"));
    EXPECT_EQ(call("images.alwaysForSender", {{"id", later}}), json(nullptr));
}

TEST_F(ReadingCommands, PictureTokensLastThirtyMinutesWhateverTheWallClockDoes)
{
    auto clock = std::make_shared<platform::TestClock>(1'700'000'000'000);
    {
        // The clock is shared state, so it is swapped under its mutex, and before the first
        // rendering so that the token's age is measured by the test clock from the start.
        std::lock_guard lock(state->clock_mutex);
        state->clock = clock;
    }
    const auto id = ingest("INBOX", 1, summary("<9@x>", "Pictures", 1'000));
    sql("UPDATE message SET bodyHTML = ?, isBodyLoaded = 1 WHERE id = ?",
        std::string("<img src=\"https://pictures.example/a.png\">"), id);
    // Renders the message and returns the text between "?m=" and the next "&". The rendering
    // matters beyond its token: it issues a new session and is also when expired ones are dropped.
    const auto token_of_a_rendering = [&] {
        const std::string html =
            call("message.body", {{"id", id}, {"loadImages", true}, {"dark", false}})["html"];
        const auto at = html.find("?m=");
        EXPECT_NE(at, std::string::npos) << html;
        return html.substr(at + 3, html.find('&', at) - at - 3);
    };
    // Only looks into the map, so asking whether a token is live neither issues nor retires one.
    const auto live = [&](const std::string& token) {
        std::lock_guard lock(state->picture_sessions_mutex);
        return state->picture_sessions.contains(token);
    };
    const auto first = token_of_a_rendering();
    // The user sets the system time a day ahead, then a year back: the token stays.
    clock->set_ms(1'700'000'000'000 + 86'400'000);
    // The new token is ignored; the call is made to give the first one a chance to be dropped
    // after the clock was moved.
    token_of_a_rendering();
    clock->set_ms(1'700'000'000'000 - 31'536'000'000);
    token_of_a_rendering();
    EXPECT_TRUE(live(first));
    // One second short of the 1,800 that make thirty minutes. Unlike set_ms, advance counts as
    // time passing for the token's age.
    clock->advance(std::chrono::seconds(1799));
    const auto second = token_of_a_rendering();
    EXPECT_TRUE(live(first));
    clock->advance(std::chrono::seconds(1));
    // The first token is now 1,800 seconds old and goes with this rendering; the second, issued at
    // 1,799, is one second old and stays.
    token_of_a_rendering();
    EXPECT_FALSE(live(first)) << "thirty minutes on, a later rendering retires the token";
    EXPECT_TRUE(live(second));
}

TEST_F(ReadingCommands, TheFoldButtonSpeaksTheInterfacesLanguage)
{
    const auto id = ingest("INBOX", 1, summary("<2@x>", "Re: Lunch", 1'000));
    // With no HTML body the plain text is rendered, and its quoted tail, from "On Mon" down, is
    // the part the fold button hides.
    sql("UPDATE message SET bodyText = ?, bodyHTML = NULL, isBodyLoaded = 1 WHERE id = ?",
        std::string("Sounds good.\n\nOn Mon, 1 Jan 2024, Anna <anna@example.com> wrote:\n> "
                    "Lunch on Friday?\n> At noon."),
        id);
    const std::string english = "title=\"Show the rest of the message\"";
    // A usable label replaces the English title. It lands inside an attribute, so quotes and angle
    // brackets must come out escaped. A missing label, one of blanks alone and one of 400
    // characters all fall back to English.
    const struct {
        std::optional<std::string> label;
        std::string expected;
    } cases[] = {
        {std::nullopt, english},
        {"Den Rest der Nachricht anzeigen", "title=\"Den Rest der Nachricht anzeigen\""},
        {"Voir \"tout\" <b>", "title=\"Voir &quot;tout&quot; &lt;b&gt;\""},
        {"  ", english},
        {std::string(400, 'x'), english},
    };
    for (const auto& c : cases) {
        json args = {{"id", id}, {"loadImages", false}, {"dark", false}};
        // Without a label the key is left out entirely, not sent as null or as an empty text.
        if (c.label)
            args["foldLabel"] = *c.label;
        const auto body = call("message.body", args);
        ASSERT_FALSE(body.contains("error")) << body;
        const std::string html = body["html"];
        EXPECT_NE(html.find(c.expected), std::string::npos) << html;
        EXPECT_EQ(html.find("<b>"), std::string::npos);
    }
}
