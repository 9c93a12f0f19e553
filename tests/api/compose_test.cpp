// The composing commands through the command table, on a real database: drafts made, edited,
// saved and reopened unchanged; sending with its undo window and the Outbox; the checks before
// sending and their quiet map; identities, templates and the compose settings.

#include "api/command_fixture.hpp"
#include "api/commands/entry.hpp"
#include "api/state/services.hpp"
#include "store/accounts.hpp"
#include "store/drafts.hpp"
#include "store/mail_fixture.hpp"
#include "support/run_task.hpp"
#include "sync/engine.hpp"
#include "sync/outbox.hpp"
#include "sync/sync_store.hpp"

#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

using namespace wh;
using namespace wh::api;
using nlohmann::json;

namespace {

// A fixed time in milliseconds, given to the state as its clock. As it doesn't move, tests can
// compare exact times, such as now + 10'000 for a send with the usual undo delay.
constexpr std::int64_t now = 1'700'000'000'000;

// Tests call commands by name and then check both the JSON answer and the stored row. A command
// that succeeds without a result answers null and one that fails answers an object with "error",
// which is why calls are compared with json(nullptr) or read through ["error"].
class Compose : public test::CommandDatabase {
protected:
    void SetUp() override
    {
        test::MailDatabase::SetUp();
        configure_accounts();

        // The process id and the test's name keep tests that run side by side out of each other's
        // files. Whatever an earlier process with the same id left behind is removed first.
        folder = std::filesystem::temp_directory_path() /
                 ("wh-compose-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder / "Shared");
        state.data_folder = folder;
        // No settings file exists yet in the fresh folder, so each test begins with the default
        // compose settings, among them an undo delay of ten seconds.
        state.compose.load(folder / "compose.json");
        connect_state(now);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // The arguments default to null for commands that take none, such as outbox.list.
    json call(std::string_view name, json args = nullptr)
    {
        return test::call_command(runtime, state, name, std::move(args));
    }

    // compose.start stores the draft as well as returning it: its id can be used for
    // compose.attach or compose.discard without a save in between.
    json start_new()
    {
        auto draft = call("compose.start", {{"kind", "new"}});
        EXPECT_FALSE(draft.contains("error")) << draft.dump();
        return draft;
    }

    // Empties the event queue, counting the Outbox changes and dropping everything else. Tests
    // also call it just to throw away earlier events, so that the next count covers a single
    // command.
    int outbox_announcements()
    {
        int seen = 0;
        while (auto next = events->try_recv())
            if (*next && std::holds_alternative<sync::app_event::OutboxChanged>(**next))
                ++seen;
        return seen;
    }

    // Reads the column itself and not a command's answer, so it shows what was really written.
    std::string draft_state(const std::string& id)
    {
        return value<std::string>("SELECT state FROM draft WHERE id = ?", id);
    }

    std::filesystem::path folder;
};

json person(const std::string& address)
{
    return {{"name", ""}, {"address", address}};
}

} // namespace

TEST_F(Compose, DraftRoundTripsThroughSaveAndOpen)
{
    auto draft = start_new();
    EXPECT_EQ(draft["accountId"], "acct-1");
    EXPECT_EQ(draft["state"], "editing");
    // A draft without recipients opens with the cursor in the recipient field. The test later sets
    // another value, so that this starting value can't pass for a restored one.
    EXPECT_EQ(draft["initialField"], "to");

    draft["to"] = json::array({person("ann@example.org")});
    draft["cc"] = json::array({{{"name", "Bo"}, {"address", "bo@example.org"}}});
    draft["subject"] = "Lunch on Friday";
    draft["body"] = "<div>Shall we?</div>" + draft["body"].get<std::string>();
    draft["remindIfNoReplyByMs"] = now + 86'400'000;
    draft["initialField"] = "body";
    EXPECT_EQ(call("compose.save", {{"draft", draft}, {"mirror", false}}), json(nullptr));
    // The whole object is compared, so a field the store loses or alters fails here without
    // needing a check of its own.
    EXPECT_EQ(call("compose.open", {{"id", draft["id"]}}), draft);

    // Markdown drafts keep their source and carry its rendering as the body.
    draft["format"] = "markdown";
    // The body sent along is still the old one. The reopened body must be made from the source,
    // with **Bold** turned into <strong>Bold</strong>.
    draft["markdownSource"] = "**Bold** plan";
    ASSERT_EQ(call("compose.save", {{"draft", draft}, {"mirror", false}}), json(nullptr));
    const auto reopened = call("compose.open", {{"id", draft["id"]}});
    EXPECT_EQ(reopened["markdownSource"], "**Bold** plan");
    EXPECT_NE(reopened["body"].get<std::string>().find("<strong>Bold</strong>"), std::string::npos);

    EXPECT_EQ(call("compose.open", {{"id", "gone"}})["error"],
              "This draft isn't here any more. It may have been sent or discarded on another "
              "device.");

    // A draft discarded elsewhere is not taken for saved, and nothing is made up in its place.
    sql("DELETE FROM draft WHERE id = ?", draft["id"].get<std::string>());
    draft["subject"] = "Written after it went";
    EXPECT_EQ(call("compose.save", {{"draft", draft}, {"mirror", true}})["error"],
              "This draft isn't here any more.");
    // A save may only change a draft that exists. If it inserted a missing one, a window left open
    // would bring back a draft that was discarded elsewhere.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM draft"), 0);
}

TEST_F(Compose, StartAppliesMailtoLinks)
{
    // One link covers several rules: the scheme and the field names count in any letter case,
    // %C3%A9 is the UTF-8 form of é, and a "to" field adds to the address before the question
    // mark, giving ann first and cy second.
    auto draft =
        call("compose.start",
             {{"kind", "new"},
              {"mailto", "MAILTO:ann@example.org?CC=bo@example.org&subject=Caf%C3%A9%20plans"
                         "&body=Line%20one%0A%0ALine%20%3Cthree%3E&to=cy@example.org"}});
    ASSERT_FALSE(draft.contains("error")) << draft.dump();
    ASSERT_EQ(draft["to"].size(), 2u);
    EXPECT_EQ(draft["to"][0]["address"], "ann@example.org");
    EXPECT_EQ(draft["to"][1]["address"], "cy@example.org");
    ASSERT_EQ(draft["cc"].size(), 1u);
    EXPECT_EQ(draft["subject"], "Café plans");
    // The two %0A make an empty line, which becomes a div holding only a break, and the decoded
    // angle brackets are escaped so they stay text. Only the start is compared, as the body a new
    // draft begins with may follow.
    EXPECT_TRUE(draft["body"].get<std::string>().starts_with(
        "<div>Line one</div><div><br></div><div>Line &lt;three&gt;</div>"));

    // Without the scheme the link is ignored.
    auto plain = call("compose.start", {{"kind", "new"}, {"mailto", "ann@example.org"}});
    EXPECT_TRUE(plain["to"].empty());

    // A thread that is gone gives a new message from the given account.
    auto orphan =
        call("compose.start", {{"kind", "reply"}, {"threadId", "nope"}, {"accountId", "acct-1"}});
    EXPECT_EQ(orphan["accountId"], "acct-1");
    EXPECT_TRUE(orphan["to"].empty());
}

TEST_F(Compose, SharedContentServesOnceAndDeletesOnlyStagedFiles)
{
    // The two files differ in where they lie: one in the Shared folder inside the data folder, the
    // other beside it. Only the first may be deleted once the draft has its contents.
    const auto staged = folder / "Shared" / "notes.txt";
    const auto outside = folder / "keep.txt";
    // These are 12 bytes, 6 + 1 + 5, which is the attachment size expected below.
    std::ofstream(staged) << "staged words";
    std::ofstream(outside) << "the user's own file";
    {
        // The map is read by compose.start as well, so the lock is held in a block of its own and
        // released before the command runs. Keeping it across the call could leave the command
        // waiting for its own caller.
        std::lock_guard lock(state.shared_content_mutex);
        state.shared_content["s1"] = {
            "Shared title",
            "Look at this",
            {{staged.string(), " ", ""}, {outside.string(), "keep.txt", "text/plain"}}};
    }
    auto draft = call("compose.start", {{"kind", "new"}, {"share", "s1"}});
    ASSERT_FALSE(draft.contains("error")) << draft.dump();
    EXPECT_EQ(draft["subject"], "Shared title");
    EXPECT_TRUE(draft["body"].get<std::string>().starts_with("<div>Look at this</div>"));
    ASSERT_EQ(draft["attachments"].size(), 2u);
    EXPECT_EQ(draft["attachments"][0]["filename"], "Attachment");
    EXPECT_EQ(draft["attachments"][0]["mimeType"], "application/octet-stream");
    EXPECT_EQ(draft["attachments"][0]["size"], 12);
    EXPECT_FALSE(std::filesystem::exists(staged));
    EXPECT_TRUE(std::filesystem::exists(outside));

    // Content is handed out once. Asking again with the same id is no error but gives an ordinary
    // empty draft, so a repeated request can't attach files that have since been deleted.
    auto again = call("compose.start", {{"kind", "new"}, {"share", "s1"}});
    EXPECT_TRUE(again["attachments"].empty());
    EXPECT_EQ(again["subject"], "");
}

TEST_F(Compose, AttachingAndDroppingFiles)
{
    auto draft = start_new();
    const json id = draft["id"];
    // The text goes on after its padding sign, which base64 doesn't allow, so the file is refused
    // as a whole instead of being stored in part.
    EXPECT_EQ(call("compose.attach", {{"draftId", id},
                                      {"filename", "a.txt"},
                                      {"mimeType", ""},
                                      {"dataBase64", "aGVsbG8=x"},
                                      {"inline", false}})["error"],
              "This file couldn't be read.");
    EXPECT_EQ(call("compose.attach", {{"draftId", "gone"},
                                      {"filename", "a.txt"},
                                      {"mimeType", "text/plain"},
                                      {"dataBase64", "aGk="}})["error"],
              "This draft isn't here any more.");
    // Base64 writes 3 bytes as 4 characters. 25'000'000 / 3 is 8'333'333, and 2 more make
    // 8'333'335 groups, or 25'000'005 decoded bytes. The text itself is valid base64, so only its
    // size can be the reason for the refusal.
    const std::string too_big((25'000'000 / 3 + 2) * 4, 'A');
    EXPECT_TRUE(
        call("compose.attach",
             {{"draftId", id}, {"filename", "big.bin"}, {"mimeType", ""}, {"dataBase64", too_big}})
            .contains("error"));

    auto first = call("compose.attach", {{"draftId", id},
                                         {"filename", "a.txt"},
                                         {"mimeType", "text/plain"},
                                         {"dataBase64", "aGVsbG8="}});
    EXPECT_EQ(first["size"], 5);
    EXPECT_EQ(first["filename"], "a.txt");
    // A file that isn't inline has no content id; a missing key and a null both count as none.
    EXPECT_FALSE(first.contains("contentId") && !first["contentId"].is_null());
    // These four characters decode to the bytes 0, 1 and 2, which are looked for in the stored
    // draft below. Being inline, the picture gets a content id that the body can refer to.
    auto picture = call("compose.attach", {{"draftId", id},
                                           {"filename", " "},
                                           {"mimeType", ""},
                                           {"dataBase64", "AAEC"},
                                           {"inline", true}});
    EXPECT_EQ(picture["filename"], "Attachment");
    EXPECT_TRUE(picture["contentId"].get<std::string>().ends_with("@wrenhollow"));

    // The composer lists only the picture, no longer inline, and an id it made up.
    draft = call("compose.open", {{"id", id}});
    ASSERT_EQ(draft["attachments"].size(), 2u);
    // Attachments are listed in the order they were added, so index 1 is the picture.
    auto kept = draft["attachments"][1];
    kept["contentId"] = nullptr;
    // This save sends no removedAttachmentIds, so the view's list is taken as the whole list:
    // a.txt is missing from it and goes. The made-up id matches no stored file, so no attachment
    // comes of it.
    draft["attachments"] =
        json::array({kept, {{"id", "made-up"}, {"filename", "x"}, {"mimeType", "x"}, {"size", 1}}});
    ASSERT_EQ(call("compose.save", {{"draft", draft}, {"mirror", false}}), json(nullptr));
    const auto stored = store::load_draft(*db, id.get<std::string>());
    ASSERT_TRUE(stored && *stored);
    ASSERT_EQ((*stored)->attachments.size(), 1u);
    // The contents come through the save unchanged, while clearing the content id has turned the
    // picture into an ordinary attachment.
    EXPECT_EQ((*stored)->attachments[0].data, (core::Bytes{0, 1, 2}));
    EXPECT_FALSE((*stored)->attachments[0].contentId);

    // Once queued, a late attachment is refused and a late save changes nothing.
    draft = call("compose.open", {{"id", id}});
    draft["to"] = json::array({person("ann@example.org")});
    ASSERT_FALSE(
        call("compose.send", {{"draft", draft}, {"archiveThread", false}}).contains("error"));
    EXPECT_EQ(call("compose.attach", {{"draftId", id},
                                      {"filename", "late"},
                                      {"mimeType", ""},
                                      {"dataBase64", "aGk="}})["error"],
              "This message is already on its way, so the file wasn't added.");
    draft["subject"] = "changed late";
    // A late save isn't an error, so it answers null as a good one would. That the stored subject
    // is still empty is the proof that nothing was written.
    EXPECT_EQ(call("compose.save", {{"draft", draft}, {"mirror", false}}), json(nullptr));
    EXPECT_EQ(call("compose.open", {{"id", id}})["subject"], "");
}

// One draft open in two windows: a file added in one survives a save from the other, which
// only takes away the files it removed itself.
TEST_F(Compose, ASaveKeepsAFileAnotherWindowAdded)
{
    const auto started = start_new();
    const json id = started["id"];
    const auto attach = [&](const char* name, const char* base64) {
        return call("compose.attach", {{"draftId", id},
                                       {"filename", name},
                                       {"mimeType", "text/plain"},
                                       {"dataBase64", base64}});
    };
    const auto first = attach("a.txt", "aGVsbG8=");
    // Opened between the two uploads, so this window knows a.txt but has never heard of b.txt.
    auto window = call("compose.open", {{"id", id}});
    const auto second = attach("b.txt", "AAEC"); // in the other window

    window["subject"] = "Plans";
    // Once removedAttachmentIds is sent, that list decides what goes and the view's own list no
    // longer does. An empty array takes nothing away, so b.txt stays although the window doesn't
    // show it.
    ASSERT_EQ(call("compose.save",
                   {{"draft", window}, {"mirror", false}, {"removedAttachmentIds", json::array()}}),
              json(nullptr));
    auto stored = store::load_draft(*db, id.get<std::string>());
    ASSERT_TRUE(stored && *stored);
    ASSERT_EQ((*stored)->attachments.size(), 2u);
    EXPECT_EQ((*stored)->subject, "Plans");
    EXPECT_EQ((*stored)->attachments[1].data, (core::Bytes{0, 1, 2}));

    // The view now lists no files at all, yet only a.txt is named as removed. Of the two stored
    // files just that one goes, and b.txt keeps its id, contents and size.
    window["attachments"] = json::array();
    ASSERT_EQ(call("compose.save", {{"draft", window},
                                    {"mirror", false},
                                    {"removedAttachmentIds", json::array({first["id"]})}}),
              json(nullptr));
    stored = store::load_draft(*db, id.get<std::string>());
    ASSERT_TRUE(stored && *stored);
    ASSERT_EQ((*stored)->attachments.size(), 1u);
    EXPECT_EQ((*stored)->attachments[0].id, second["id"]);
    EXPECT_EQ((*stored)->attachments[0].data, (core::Bytes{0, 1, 2}));
    EXPECT_EQ((*stored)->attachments[0].size, 3u);
}

// The same for a send: the message goes out with a file another window added, and without the
// ones this window took away.
TEST_F(Compose, ASendKeepsAFileAnotherWindowAdded)
{
    const auto started = start_new();
    const json id = started["id"];
    const auto attach = [&](const char* name, const char* base64) {
        return call("compose.attach", {{"draftId", id},
                                       {"filename", name},
                                       {"mimeType", "text/plain"},
                                       {"dataBase64", base64}});
    };
    const auto first = attach("a.txt", "aGVsbG8=");
    auto window = call("compose.open", {{"id", id}});
    const auto second = attach("b.txt", "AAEC"); // in the other window
    const auto third = attach("c.txt", "aGk=");  // in the other window

    window["to"] = json::array({person("ann@example.org")});
    // The view lists nothing, so what goes out follows from the stored files alone: a, b and c
    // without the named a leaves b and c, in the order they were added.
    window["attachments"] = json::array();
    ASSERT_FALSE(call("compose.send",
                      {{"draft", window}, {"removedAttachmentIds", json::array({first["id"]})}})
                     .contains("error"));
    EXPECT_EQ(draft_state(id), "queued");
    const auto stored = store::load_draft(*db, id.get<std::string>());
    ASSERT_TRUE(stored && *stored);
    ASSERT_EQ((*stored)->attachments.size(), 2u);
    EXPECT_EQ((*stored)->attachments[0].id, second["id"]);
    EXPECT_EQ((*stored)->attachments[0].data, (core::Bytes{0, 1, 2}));
    EXPECT_EQ((*stored)->attachments[1].id, third["id"]);
    EXPECT_EQ((*stored)->attachments[1].data, (core::Bytes{'h', 'i'}));
}

// A draft discarded in another window is not sent, and the sender is told it is gone rather
// than that it is already on its way.
TEST_F(Compose, SendingADraftDiscardedElsewhereSaysItIsGone)
{
    auto draft = start_new();
    draft["to"] = json::array({person("ann@example.org")});
    sql("DELETE FROM draft WHERE id = ?",
        draft["id"].get<std::string>()); // the other window's discard
    // The command is given a complete view of the message, but it must not make a new row from it:
    // the stored draft decides whether there is still something to send.
    EXPECT_EQ(call("compose.send", {{"draft", draft}})["error"], "This draft isn't here any more.");
    EXPECT_TRUE(call("outbox.list").empty());
}

// Files added at the same moment (two windows, or a quick drop of several) all stay, also
// while another window keeps saving the text.
TEST_F(Compose, FilesAddedAtOnceAllStay)
{
    const json view = start_new();
    const json id = view["id"];
    // Each round starts one thread that attaches and one that saves, 48 in all, on a single draft.
    // If any of them wrote back a copy it had read before another's write, that other file would
    // be lost and the count would fall below 24.
    constexpr int files = 24;
    std::vector<std::thread> adding;
    for (int i = 0; i < files; ++i) {
        // The counter is copied because the loop changes it while the threads run; everything else
        // is captured by reference and must outlive them.
        adding.emplace_back([&, i] {
            call("compose.attach", {{"draftId", id},
                                    {"filename", "f" + std::to_string(i)},
                                    {"mimeType", "text/plain"},
                                    {"dataBase64", "aGVsbG8="}});
        });
        // Each save sends the view from before any file was added. Its empty removal list is what
        // keeps it from wiping out the files that have arrived since.
        adding.emplace_back([&] {
            call("compose.save",
                 {{"draft", view}, {"mirror", false}, {"removedAttachmentIds", json::array()}});
        });
    }
    // All threads must be done before the draft is read, and before the locals they refer to go
    // out of scope.
    for (auto& thread : adding)
        thread.join();
    const auto stored = store::load_draft(*db, id.get<std::string>());
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->attachments.size(), std::size_t{files});
    for (const auto& attachment : (*stored)->attachments)
        EXPECT_EQ(attachment.data, (core::Bytes{'h', 'e', 'l', 'l', 'o'})) << attachment.filename;
}

TEST_F(Compose, SendUndoAndTheOutbox)
{
    auto draft = start_new();
    const json id = draft["id"];
    EXPECT_EQ(call("compose.send", {{"draft", draft}})["error"], "Add at least one recipient.");
    // Wrong addresses are gathered from all the recipient lists into one sentence, and the good
    // one isn't named.
    draft["to"] = json::array({person("ann@example.org"), person("not an address")});
    draft["bcc"] = json::array({person("@x")});
    EXPECT_EQ(call("compose.send", {{"draft", draft}})["error"],
              "Check these addresses: not an address, @x");
    {
        // However long and many the wrong addresses, the sentence stays short.
        json many = draft;
        many["cc"] = json::array();
        // There are 22 wrong addresses: one in "to", twenty in "cc" and one in "bcc". The first
        // five are named and 22 - 5 = 17 are only counted. Each long one is cut to 59 characters
        // and an ellipsis, 60 in all.
        for (int n = 0; n < 20; ++n)
            many["cc"].push_back(person(std::string(10'000, 'z')));
        EXPECT_EQ(call("compose.send", {{"draft", many}})["error"],
                  "Check these addresses: not an address, " + std::string(59, 'z') + "\u2026, " +
                      std::string(59, 'z') + "\u2026, " + std::string(59, 'z') + "\u2026, " +
                      std::string(59, 'z') + "\u2026 and 17 more");
    }

    draft["to"] = json::array({person("ann@example.org")});
    draft["bcc"] = json::array();
    draft["subject"] = "Hello";
    // Drops the events so far, so that the count after the send belongs to the send alone.
    outbox_announcements();
    auto sent = call("compose.send", {{"draft", draft}, {"archiveThread", true}});
    // The send time is now plus the default delay of ten seconds. Nothing is archived although it
    // was asked for, because a new message belongs to no conversation yet.
    EXPECT_EQ(sent, (json{{"draftId", id},
                          {"sendAtMs", now + 10'000},
                          {"scheduled", false},
                          {"archive", nullptr}}));
    EXPECT_EQ(outbox_announcements(), 1);
    EXPECT_EQ(draft_state(id), "queued");
    // The view passed in still says "editing"; the refusal comes from the stored state, so a
    // second click or a second window can't queue the message twice.
    EXPECT_EQ(call("compose.send", {{"draft", draft}})["error"],
              "This message is already in the Outbox.");

    auto listed = call("outbox.list");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["subject"], "Hello");
    EXPECT_EQ(listed[0]["sendAtMs"], now + 10'000);
    EXPECT_EQ(listed[0]["state"], "queued");

    // Taken back: editable again, out of the Outbox; a second undo is too late.
    auto back = call("compose.undoSend", {{"id", id}});
    EXPECT_EQ(back["state"], "editing");
    EXPECT_TRUE(back["sendAtMs"].is_null());
    EXPECT_EQ(back["subject"], "Hello");
    EXPECT_EQ(draft_state(id), "editing");
    EXPECT_TRUE(call("outbox.list").empty());
    // Too late is answered with null and not with an error, and the draft is left as it is.
    EXPECT_EQ(call("compose.undoSend", {{"id", id}}), json(nullptr));

    // A send time in the past still counts as scheduled, with the clamped undo delay.
    ASSERT_EQ(call("settings.setCompose", {{"undoSendSeconds", 0},
                                           {"checksOff", json::array()},
                                           {"replyAllLimit", 10},
                                           {"quietCount", 0}}),
              json(nullptr));
    // The delay of 0 set above is raised to 5 seconds, and the wanted time of now - 1 gives way to
    // now + 5'000. So even a time that has passed leaves room for an undo.
    sent = call("compose.send", {{"draft", back}, {"sendAtMs", now - 1}});
    EXPECT_EQ(sent["sendAtMs"], now + 5'000);
    EXPECT_EQ(sent["scheduled"], true);

    // A draft being sent can't be taken back; a failed one can, and retry keeps its attempts.
    sql("UPDATE draft SET state = 'sending' WHERE id = ?", id.get<std::string>());
    EXPECT_EQ(call("compose.undoSend", {{"id", id}}), json(nullptr));
    // Takes the whole record, sets the failed state, the attempts and the error, and writes it
    // back, to stand for a send that the server turned down three times.
    auto failed = *store::load_draft(*db, id.get<std::string>());
    failed->state = core::DraftState::failed;
    failed->sendAttempts = 3;
    failed->lastError = "The server refused.";
    ASSERT_TRUE(store::upsert_draft(*db, *failed));
    // A retry is due at once, without the undo delay: the send time becomes now. The last error is
    // cleared, but the three attempts stay on the count.
    EXPECT_EQ(call("outbox.retry", {{"id", id}}), json(nullptr));
    listed = call("outbox.list");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["state"], "queued");
    EXPECT_EQ(listed[0]["sendAttempts"], 3);
    EXPECT_EQ(listed[0]["sendAtMs"], now);
    EXPECT_TRUE(listed[0]["lastError"].is_null());
    EXPECT_EQ(call("outbox.retry", {{"id", "gone"}})["error"],
              "This message isn't in the Outbox any more.");

    // Discarding: refused while sending, fine when gone (and still announced).
    sql("UPDATE draft SET state = 'sending' WHERE id = ?", id.get<std::string>());
    EXPECT_EQ(call("compose.discard", {{"id", id}})["error"],
              "This message is being sent. If it doesn't go, you can delete it then.");
    outbox_announcements();
    EXPECT_EQ(call("compose.discard", {{"id", "gone"}}), json(nullptr));
    // The discard of a draft that is already gone is announced too, so that a window still showing
    // it gets to refresh its list.
    EXPECT_EQ(outbox_announcements(), 1);
}

// The reminder is chosen as a time from now; sending later keeps that gap for the outbox.
TEST_F(Compose, SendKeepsTheChosenReminderGap)
{
    auto draft = start_new();
    draft["to"] = json::array({person("ann@example.org")});
    // The reminder is three days from now and the send seven days from now, so as a fixed time the
    // reminder would come before the message. What is stored is the gap of 3 * 86'400'000 ms.
    draft["remindIfNoReplyByMs"] = now + 3 * 86'400'000;
    auto sent = call("compose.send", {{"draft", draft}, {"sendAtMs", now + 7 * 86'400'000}});
    ASSERT_FALSE(sent.contains("error")) << sent.dump();
    auto queued = *store::load_draft(*db, draft["id"].get<std::string>());
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->remindAfterMs, 3 * 86'400'000);

    auto back = call("compose.undoSend", {{"id", draft["id"]}});
    // Sending again without a reminder must clear the gap that the first send stored, or the old
    // reminder would still apply.
    back["remindIfNoReplyByMs"] = nullptr;
    ASSERT_FALSE(call("compose.send", {{"draft", back}}).contains("error"));
    EXPECT_EQ((*store::load_draft(*db, draft["id"].get<std::string>()))->remindAfterMs,
              std::nullopt);
}

// A clock whose next reading first lets the test act, as another window would at that moment.
class ClockWithInterlude final : public platform::Clock {
public:
    ClockWithInterlude(std::int64_t ms, std::function<void()> interlude)
        : wall_(ms), interlude_(std::move(interlude))
    {
    }
    std::int64_t now_ms() const override
    {
        // The exchange empties the member before the interlude runs, so it happens only once, and
        // a look at the clock from inside it would get the time instead of starting it again.
        if (auto run = std::exchange(interlude_, nullptr))
            run();
        return wall_;
    }
    // Steady time stands still at its zero point; the test depends on wall time alone.
    std::chrono::steady_clock::time_point steady_now() const override { return {}; }

private:
    std::int64_t wall_;
    // Mutable because reading the clock is a const call, yet the first reading has to use up the
    // interlude.
    mutable std::function<void()> interlude_;
};

// Another window takes the message back, changes it and sends it again while a retry is asked
// for: the retry makes the newer words due now instead of writing the older ones back.
TEST_F(Compose, RetryKeepsWhatAnotherWindowChangedMeanwhile)
{
    auto draft = start_new();
    draft["to"] = json::array({person("ann@example.org")});
    draft["subject"] = "First words";
    ASSERT_FALSE(call("compose.send", {{"draft", draft}}).contains("error"));
    const auto id = draft["id"].get<std::string>();

    // The draft is rewritten at the very moment the retry asks for the time, so anything the
    // command read before then is out of date. The clock stands at now + 1'000, which tells a send
    // time set by the retry from the now + 10'000 of the first send.
    api::set_clock(state, std::make_shared<ClockWithInterlude>(now + 1'000, [&] {
                       auto stored = *store::load_draft(*db, id);
                       stored->subject = "Second thoughts";
                       // Inside the lambda a failed ASSERT only leaves the lambda; the checks
                       // after the retry would still run.
                       ASSERT_TRUE(store::upsert_draft(*db, *stored));
                   }));
    EXPECT_EQ(call("outbox.retry", {{"id", id}}), json(nullptr));
    const auto stored = *store::load_draft(*db, id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->subject, "Second thoughts");
    EXPECT_EQ(stored->state, core::DraftState::queued);
    EXPECT_EQ(sync::timestamp_ms(*stored->sendAt), now + 1'000);
}

// A queued draft whose stored record can't be read is not taken back, and stays where it was.
TEST_F(Compose, UndoOfAnUnreadableDraftChangesNothing)
{
    auto draft = start_new();
    draft["to"] = json::array({person("ann@example.org")});
    ASSERT_FALSE(call("compose.send", {{"draft", draft}}).contains("error"));
    const auto id = draft["id"].get<std::string>();
    // Only the record is broken. The state column still says queued, so the draft can be found,
    // but its contents can't be read.
    sql("UPDATE draft SET payload = '{\"broken' WHERE id = ?", id);

    EXPECT_EQ(call("compose.undoSend", {{"id", id}}), json(nullptr));
    EXPECT_EQ(draft_state(id), "queued");
    // The raw text is compared to show that the failed undo neither repaired, emptied nor replaced
    // the record.
    EXPECT_EQ(value<std::string>("SELECT payload FROM draft WHERE id = ?", id), "{\"broken");
}

TEST_F(Compose, ADiscardTheDatabaseRefusesIsNotTakenForASendUnderWay)
{
    // The services are copied, the copy gets an engine, and the copy then takes the place of the
    // old ones. The engine's stores work on the same database as the commands, so both see the
    // same draft.
    auto mail = std::make_shared<MailServices>(*state.mail);
    mail->engine = std::make_shared<sync::SyncEngine>(
        runtime, sync::SyncSettings{}, std::make_shared<sync::SqliteSyncStore>(db),
        std::make_shared<imap::MailServerConnector>(), sync::SyncEventCallback{},
        sync::make_outbox_store(db));
    state.mail = mail;
    auto draft = start_new();
    const std::string id = draft["id"];
    draft["to"] = json::array({person("ann@example.org")});
    ASSERT_FALSE(call("compose.send", {{"draft", draft}}).contains("error"));

    // The trigger makes the database refuse the deletion while the draft itself stays queued. A
    // draft that is still there after a discard could be mistaken for one being sent, and the
    // answer has to tell the two apart.
    sql("CREATE TRIGGER keep_drafts BEFORE DELETE ON draft BEGIN SELECT RAISE(ABORT, 'no'); END");
    const std::string refused = call("compose.discard", {{"id", id}})["error"];
    // Only the start is compared because the rest is the database's own wording.
    EXPECT_TRUE(refused.starts_with("The mail database couldn't be read: ")) << refused;
    sql("DROP TRIGGER keep_drafts");
    // The same discard works once the trigger is gone, so the failed one left the draft in a state
    // that can still be discarded.
    EXPECT_EQ(call("compose.discard", {{"id", id}}), json(nullptr));
    EXPECT_TRUE(call("outbox.list").empty());
}

TEST_F(Compose, SendRefusesAnAddressTooLongForAHeaderLine)
{
    auto draft = start_new();
    const std::string id = draft["id"];
    // With the 12 characters of "@example.org" this makes 1012, more than the 998 characters a
    // mail header line may have, and an address can't be folded onto a second line.
    const std::string local(1000, 'a');
    // The sentence quotes the first 40 characters and an ellipsis, so the message stays readable
    // however long the address is.
    const std::string sentence =
        "The address " + std::string(40, 'a') + "\u2026 is too long for a mail server to take.";
    for (const char* list : {"to", "cc"}) {
        // Each round changes a copy, so the long address in "to" doesn't carry over into the round
        // for "cc". A good recipient is always present, which leaves the length as the only reason
        // to refuse.
        json bad = draft;
        bad["to"] = json::array({person("ann@example.org")});
        bad[list].push_back(person(local + "@example.org"));
        outbox_announcements();
        EXPECT_EQ(call("compose.send", {{"draft", bad}})["error"], sentence) << list;
        // The refusal comes before anything is queued, so there is no change to announce.
        EXPECT_EQ(outbox_announcements(), 0) << list;
        EXPECT_TRUE(call("outbox.list").empty()) << list;
    }
    // One that just fits is sent.
    draft["to"] = json::array({person(std::string(960, 'a') + "@example.org")});
    EXPECT_FALSE(call("compose.send", {{"draft", draft}}).contains("error"));
    EXPECT_EQ(draft_state(id), "queued");
}

TEST_F(Compose, ChecksAndTheirQuietMap)
{
    auto draft = start_new();
    // Never saved: the checks work on the view alone.
    draft["id"] = "never-saved";
    draft["to"] = json::array({person("Ann@Example.org")});
    draft["subject"] = "Report";
    draft["body"] = "<div>I have attached the report.</div>" + draft["body"].get<std::string>();
    auto issues = call("compose.checks", draft);
    ASSERT_EQ(issues.size(), 1u) << issues.dump();
    EXPECT_EQ(issues[0]["check"], "attachment");
    // The recipient is reported in lower case though the draft has capitals. This form is also the
    // key under which checks are silenced.
    EXPECT_EQ(issues[0]["recipients"], json::array({"ann@example.org"}));
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM draft WHERE id = 'never-saved'"), 0);

    // Capitals again, to show that silencing ignores letter case too. The same issue is silenced
    // twice, and the count of 1 below shows that the repeat adds no second entry.
    issues[0]["recipients"] = json::array({"ANN@example.org"});
    ASSERT_EQ(call("compose.quietChecks", {{"issues", issues}}), json(nullptr));
    ASSERT_EQ(call("compose.quietChecks", {{"issues", issues}}), json(nullptr));
    EXPECT_TRUE(call("compose.checks", draft).empty());
    EXPECT_EQ(call("settings.compose")["quietCount"], 1);

    // Reads the file itself: the choice has to be on disk by the time the command answers, stored
    // as an address with the list of checks silenced for it.
    std::ifstream file(folder / "compose.json");
    const auto saved = json::parse(file);
    EXPECT_EQ(saved["sendChecks"]["quiet"], (json{{"ann@example.org", {"attachment"}}}));
}

// In plain text the signature is written into the text: what it says is no part of the
// user's words, however the editor wrapped it.
TEST_F(Compose, ChecksLeaveOutTheSignatureOfAPlainTextDraft)
{
    auto draft = start_new();
    auto identities = call("identities.list");
    ASSERT_FALSE(identities.empty()) << identities.dump();
    json identity = identities[0];
    // The signature speaks of attachments, a word that would raise the attachment check if it were
    // the user's own.
    identity["signatureHtml"] = "<p>Jo Bloggs<br>This mail and any attachments are "
                                "confidential. IBAN DE89 3704 0044 0532 0130 00</p>";
    ASSERT_FALSE(call("identities.save", identity).contains("error"));
    draft["identityId"] = identity["id"];
    draft["isPlainText"] = true;
    draft["to"] = json::array({person("ann@example.org")});
    draft["subject"] = "Lunch";
    // The lines break elsewhere than in the stored signature: there the sentence and the IBAN
    // share a line, here each has a div of its own. The signature therefore has to be recognised
    // by its words and not by its markup.
    draft["body"] = "<div>See you at noon.</div><div><br></div><div>Jo Bloggs</div><div>This "
                    "mail and any attachments are confidential.</div><div>IBAN DE89 3704 0044 "
                    "0532 0130 00</div>";
    EXPECT_TRUE(call("compose.checks", draft).empty()) << call("compose.checks", draft).dump();
    // Words of the user's own that happen to follow are still looked at.
    draft["body"] = "<div>The plan is attached.</div>";
    // This body holds no signature, so nothing is left out, and "attached" without a file raises
    // the one issue.
    EXPECT_EQ(call("compose.checks", draft).size(), 1u);
}

// "Forgot the attachment?" looks at the files the send will take: a file added in another
// window counts, one this window took away does not.
TEST_F(Compose, ChecksCountTheFilesTheSendWillTake)
{
    auto window = start_new();
    const json id = window["id"];
    // Added after the window's view was taken, so the view's own list is empty while the stored
    // draft has one file.
    const auto added = call("compose.attach", {{"draftId", id},
                                               {"filename", "report.pdf"},
                                               {"mimeType", "application/pdf"},
                                               {"dataBase64", "JVBERg=="}}); // in the other window
    window["to"] = json::array({person("ann@example.org")});
    window["subject"] = "Report";
    window["body"] = "<div>I have attached the report.</div>" + window["body"].get<std::string>();

    struct Case {
        // Without a value the key isn't sent at all, which differs from sending an empty list.
        std::optional<json> removed;
        bool warned;
    };
    // One file is stored. Taking nothing away leaves one, so there is no warning; taking that one
    // away leaves none. With no removal list the view's empty list counts, which also leaves none.
    const Case cases[] = {
        {json::array(), false},
        {json::array({added["id"]}), true},
        {std::nullopt, true}, // the view's list is the whole list
    };
    for (const auto& c : cases) {
        json asked = window;
        if (c.removed)
            asked["removedAttachmentIds"] = *c.removed;
        const auto issues = call("compose.checks", asked);
        // Looks for the attachment check alone, so an issue of another kind wouldn't disturb the
        // result.
        bool warned = false;
        for (const auto& issue : issues)
            warned = warned || issue["check"] == "attachment";
        EXPECT_EQ(warned, c.warned)
            << asked.value("removedAttachmentIds", json()).dump() << issues.dump();
    }
}

TEST_F(Compose, ComposeSettingsAreClampedAndKept)
{
    struct Case {
        json given;
        json kept;
    };
    // The delay is held between 5 and 30 seconds, so 2 becomes 5 and 90 becomes 30, and a limit of
    // 0 becomes 1. A check named twice is kept once, and the answer lists attachment first
    // whatever order was given.
    const Case cases[] = {
        {{{"undoSendSeconds", 2},
          {"checksOff", {"duplicate", "attachment", "duplicate"}},
          {"replyAllLimit", 0},
          {"quietCount", 3}},
         {{"undoSendSeconds", 5},
          {"checksOff", {"attachment", "duplicate"}},
          {"replyAllLimit", 1},
          {"quietCount", 1}}},
        {{{"undoSendSeconds", 90},
          {"checksOff", json::array()},
          {"replyAllLimit", 25},
          {"quietCount", 0}},
         {{"undoSendSeconds", 30},
          {"checksOff", json::array()},
          {"replyAllLimit", 25},
          {"quietCount", 0}}},
    };
    // One silenced check, put in before the loop. quietCount can't be set to a number: the given 3
    // leaves the one entry and reads back as 1, while 0 in the second case clears it. The cases
    // must run in this order.
    state.compose.update([](ComposePrefs& prefs) {
        prefs.sendChecks.quiet["a@x.example"] = {SendCheck::attachment};
    });
    for (const auto& c : cases) {
        ASSERT_EQ(call("settings.setCompose", c.given), json(nullptr));
        EXPECT_EQ(call("settings.compose"), c.kept) << c.given.dump();
    }
    std::ifstream file(folder / "compose.json");
    EXPECT_EQ(json::parse(file)["undoSendSeconds"], 30);
}

TEST_F(Compose, RelayPasswordNeverOutlivesItsAddressUnseen)
{
    // The address's deletion lands while the password is being written: the row and the entry
    // go, then the write puts the entry back.
    class DeletedOnWrite final : public store::SecretStore {
    public:
        explicit DeletedOnWrite(store::MailStorePtr store) : store_(std::move(store)) {}
        std::expected<void, store::SecretStoreError> set_secret(std::string_view key,
                                                                std::string_view value) override
        {
            // Runs when the command has already decided to write the password, so a check made
            // before the write can't notice that the address has gone. Only another look after the
            // write can.
            if (delete_first) {
                EXPECT_TRUE(store::delete_identity(*store_, "id-relay"));
                // Goes to the inner store directly, so this deletion works even while the wrapper
                // is locked.
                EXPECT_TRUE(inner.delete_secret(key));
            }
            return inner.set_secret(key, value);
        }
        std::expected<std::optional<std::string>, store::SecretStoreError>
        get_secret(std::string_view key) override
        {
            return inner.get_secret(key);
        }
        std::expected<void, store::SecretStoreError> delete_secret(std::string_view key) override
        {
            // The lock refuses deletions only. Reading and writing go on working, so a password
            // can be stored that then can't be removed.
            if (locked)
                return std::unexpected(store::SecretStoreError{"the collection is locked"});
            return inner.delete_secret(key);
        }
        std::string debug_text() const override { return "DeletedOnWrite"; }
        // Public so that the test can look at what is really stored without going through the
        // wrapper.
        store::MemorySecrets inner;
        bool delete_first = false;
        bool locked = false;

    private:
        store::MailStorePtr store_;
    };
    auto secrets = std::make_shared<DeletedOnWrite>(db);
    auto services = std::make_shared<MailServices>(*state.mail);
    services->secrets = secrets;
    state.mail = services;

    json relay = call("identities.list")[0];
    relay["id"] = "id-relay";
    relay["address"] = "relay@example.com";
    relay["isDefault"] = false;
    relay["smtp"] = {{"host", "smtp.example.com"}, {"port", 587}, {"security", "startTls"}};
    const json password = {{"identityId", "id-relay"}, {"password", "relay secret"}};
    // Without the deletion the password stays. With it the command has to take back the entry it
    // has just written, or a password would be left that no address shows. The address is saved
    // again in each round because the second one deletes it.
    for (const bool deleted_meanwhile : {false, true}) {
        ASSERT_EQ(call("identities.save", relay), json(nullptr));
        secrets->delete_first = deleted_meanwhile;
        const auto answer = call("identities.setRelayPassword", password);
        // Success answers null, so "error" is only looked up when the answer is an object.
        EXPECT_EQ(answer.is_object() ? answer.value("error", "") : std::string(),
                  deleted_meanwhile ? "Save the address before its password." : "")
            << answer.dump();
        EXPECT_EQ(secrets->inner.get_secret("identity:id-relay").value(),
                  deleted_meanwhile ? std::nullopt : std::optional<std::string>("relay secret"));
    }

    // Deleting the address while the key store won't let go of its password says so, whether
    // the deletion comes before the password is written or while it is.
    const std::string kept =
        "The address is deleted, but the system's password store wouldn't delete the password "
        "of its outgoing server, so it's still stored there. Delete the WrenHollow entry in the "
        "password store yourself. It said: the collection is locked";
    ASSERT_EQ(call("identities.save", relay), json(nullptr));
    secrets->delete_first = false;
    ASSERT_EQ(call("identities.setRelayPassword", password), json(nullptr));
    secrets->locked = true;
    EXPECT_EQ(call("identities.delete", {{"id", "id-relay"}})["error"], kept);
    // The refused password doesn't bring the address back: the row is gone for good, which is why
    // the sentence begins by saying so.
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM identity WHERE id = 'id-relay'"), 0);

    secrets->locked = false;
    ASSERT_EQ(call("identities.save", relay), json(nullptr));
    // Now the address goes during the write. Its old entry is deleted, the write puts a new one
    // in, and the command's own attempt to remove that one meets the lock, which leads to the same
    // sentence by the other route.
    secrets->delete_first = true;
    secrets->locked = true;
    EXPECT_EQ(call("identities.setRelayPassword", password)["error"], kept);
    // The entry is still there, just as the sentence tells the user.
    EXPECT_EQ(secrets->inner.get_secret("identity:id-relay").value(), "relay secret");
}

// A save or a deletion judges the identity as it is stored when it is written: another address
// made the default while the command waited for the database stays the default.
TEST_F(Compose, AddressesKeepADefaultChosenWhileACommandWaits)
{
    // On a database file, so that reads don't wait for the writer as they do in memory.
    auto opened = store::MailStore::open(folder / "database");
    ASSERT_TRUE(opened) << opened.error().sentence();
    // Replaces the database from SetUp, so the account has to be added and the state connected
    // again for the commands to use the file.
    db = *opened;
    add_account("acct-1", "me@example.com");
    configure_accounts();
    connect_state(now);
    json own = call("identities.list")[0];
    const std::string own_id = own["id"];
    json other = own;
    other["id"] = "id-other";
    other["address"] = "other@example.com";
    // Only one identity starts as the default, the account's own, so a default on the other one
    // can only come from the thread below.
    other["isDefault"] = false;
    ASSERT_EQ(call("identities.save", other), json(nullptr));

    // Holds the writer until the command under test has started, then moves the default.
    const auto move_default_meanwhile = [this](std::string to, std::string from) {
        // Shared because the thread goes on using the promise after this helper has returned. The
        // other captures are copies for the same reason.
        auto holding = std::make_shared<std::promise<void>>();
        auto started = holding->get_future();
        std::thread chooser([store = db, holding, to, from] {
            auto moved = store->write_transaction([&](platform::Connection& c) {
                // Signalled from inside the transaction, so once the wait below returns, the
                // writer is known to be taken and the command has to queue behind it.
                holding->set_value();
                // Time enough for the command to start and reach the point where it waits for the
                // writer.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                // One statement sets both rows: the flag becomes true for the new default and
                // false for the old one. The json() call stores a real JSON boolean; the bare
                // words would be stored as strings.
                auto r = c.execute("UPDATE identity SET payload = json_set(payload, '$.isDefault', "
                                   "json(iif(id = ?, 'true', 'false'))) WHERE id IN (?, ?)",
                                   to, to, from);
                return r ? store::StoreResult<void>{}
                         : std::unexpected(store::StoreError(r.error()));
            });
            EXPECT_TRUE(moved);
        });
        started.wait();
        return chooser;
    };

    auto chooser = move_default_meanwhile("id-other", own_id);
    own["name"] = "Renamed";
    // When this save starts, its address is still the default in the database. If the command
    // judged by that older state it would keep the flag on, and there would be two defaults once
    // the other change is in.
    own["isDefault"] = false;
    EXPECT_EQ(call("identities.save", own), json(nullptr));
    // The thread must have finished before the result is read, and before the variable is given a
    // second thread: assigning to one that is still joinable ends the program.
    chooser.join();
    std::map<std::string, json> saved;
    for (const auto& identity : call("identities.list"))
        saved[identity["id"]] = identity;
    EXPECT_EQ(saved["id-other"]["isDefault"], true);
    EXPECT_EQ(saved[own_id]["isDefault"], false);
    EXPECT_EQ(saved[own_id]["name"], "Renamed");

    // Moves the default back first, so that the other address may be deleted when the next command
    // starts and must be refused by the time it is carried out.
    own["isDefault"] = true;
    ASSERT_EQ(call("identities.save", own), json(nullptr));
    chooser = move_default_meanwhile("id-other", own_id);
    EXPECT_EQ(call("identities.delete", {{"id", "id-other"}})["error"],
              "The account's own address and the default address stay.");
    chooser.join();
    // Both addresses are still there, so the refusal came before anything was deleted.
    EXPECT_EQ(call("identities.list").size(), 2u);
}

TEST_F(Compose, IdentitiesTemplatesContactsAndReminders)
{
    auto identities = call("identities.list");
    ASSERT_EQ(identities.size(), 1u);
    const json own = identities[0];
    EXPECT_EQ(own["isDefault"], true);

    json second = own;
    second["id"] = "id-2";
    // The spaces around the address, the server's name and the user name are to be trimmed, and
    // port 0 stands for "not given". The saved values are checked further down.
    second["address"] = "  alias@example.com ";
    second["isDefault"] = false;
    second["smtp"] = {{"host", " smtp.example.com "}, {"port", 0}, {"security", "startTls"}};
    second["smtpUsername"] = " alias ";
    ASSERT_EQ(call("identities.save", second), json(nullptr)) << call("identities.save", second);
    second["address"] = "alias";
    EXPECT_EQ(call("identities.save", second)["error"],
              "Enter the whole email address, like name@example.com.");
    second["address"] = "alias@example.com";
    // Blank, or no single name: "[]" loses its brackets and reaches this machine.
    for (const char* host : {" ", "[]", " [] ", "smtp example.com", "smtp.example.com\r\nX: y",
                             "smtp.\texample.com", "\u3000", "smtp\u00a0example.com"}) {
        // Blanks beyond ASCII count as well, such as the ideographic space and the no-break space,
        // and so does a line break or a tab inside the name.
        second["smtp"]["host"] = host;
        EXPECT_EQ(call("identities.save", second)["error"], "Enter the outgoing server's name.")
            << host;
    }

    // Refused without a change: a blank id (two such saves would overwrite each other), and a
    // Reply-To or an address that no message could carry.
    struct Refusal {
        // Each entry names the one field to spoil, the value to give it and the sentence expected
        // in return.
        const char* key;
        json value;
        const char* sentence;
    } refusals[] = {
        {"id", "", "This address can't be saved without an id."},
        {"id", " \t", "This address can't be saved without an id."},
        {"replyTo", "desk", "Enter whole email addresses for Reply-To, like name@example.com."},
        {"replyTo", "Desk <desk@example.com>, nobody",
         "Enter whole email addresses for Reply-To, like name@example.com."},
        {"replyTo", "Desk <desk@example.com",
         "Enter whole email addresses for Reply-To, like name@example.com."},
        {"replyTo", std::string(1000, 'r') + "@example.com",
         "Enter whole email addresses for Reply-To, like name@example.com."},
        {"address", std::string(1000, 'a') + "@example.com",
         "This address is too long for a mail server to take."},
        {"accountId", "no-such-account", "The account for this address isn't set up any more."},
        {"accountId", "", "The account for this address isn't set up any more."},
    };
    for (const auto& refusal : refusals) {
        json bad = second;
        bad["id"] = "id-bad";
        // The loop above left an unusable server name in this identity. Without clearing the
        // server, that name could be refused instead of the field under test.
        bad["smtp"] = nullptr;
        // Set last, so that the entries for a blank id overwrite "id-bad".
        bad[refusal.key] = refusal.value;
        EXPECT_EQ(call("identities.save", bad)["error"], refusal.sentence) << bad.dump();
        EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM identity WHERE id = 'id-bad'"), 0);
    }
    json replies = second;
    replies["id"] = "id-replies";
    replies["smtp"] = nullptr;
    // The comma inside the quotes is part of the name and doesn't split the list, a semicolon
    // separates addresses as a comma does, and a name may hold letters beyond ASCII.
    replies["replyTo"] = "\"Desk, Help\" <desk@example.com>; J\u00f6rg <j@example.com>";
    ASSERT_EQ(call("identities.save", replies), json(nullptr));
    // Deleted at once, so that the count below covers only the two identities meant to be there.
    ASSERT_EQ(call("identities.delete", {{"id", "id-replies"}}), json(nullptr));

    identities = call("identities.list");
    // Also shows that the refused saves with a blank id left no row, which the count for "id-bad"
    // can't tell.
    ASSERT_EQ(identities.size(), 2u);
    const auto saved = std::find_if(identities.begin(), identities.end(),
                                    [](const json& i) { return i["id"] == "id-2"; });
    ASSERT_NE(saved, identities.end());
    EXPECT_EQ((*saved)["address"], "alias@example.com");
    // The port of 0 has become 587, the usual one for submission with STARTTLS.
    EXPECT_EQ((*saved)["smtp"]["port"], 587);
    EXPECT_EQ((*saved)["smtpUsername"], "alias");

    // The default keeps being the default when saved with isDefault false; neither it nor the
    // account's own address (in any letter case) can be deleted.
    json keep = own;
    keep["isDefault"] = false;
    // Sending false doesn't take the default away, since that would leave the account without one.
    // The default moves only when another address is given it.
    ASSERT_EQ(call("identities.save", keep), json(nullptr));
    EXPECT_EQ(call("identities.delete", {{"id", own["id"]}})["error"],
              "The account's own address and the default address stay.");
    json upper = own;
    upper["id"] = "id-3";
    // This one isn't the default, so the refusal below can come only from its address being the
    // account's own, compared without regard to letter case.
    upper["address"] = "ME@EXAMPLE.COM";
    upper["isDefault"] = false;
    ASSERT_EQ(call("identities.save", upper), json(nullptr));
    EXPECT_EQ(call("identities.delete", {{"id", "id-3"}})["error"],
              "The account's own address and the default address stay.");
    EXPECT_EQ(call("identities.delete", {{"id", "id-2"}}), json(nullptr));
    // Deleting what is already gone counts as done.
    EXPECT_EQ(call("identities.delete", {{"id", "id-2"}}), json(nullptr));

    // Templates: a blank id makes a new one each time; sorted by name in any case.
    const json blank = {
        {"id", " "}, {"name", " zebra "}, {"subject", "S"}, {"bodyHtml", "<p>B</p>"}};
    // Counts are compared with this number, so the test doesn't depend on how many templates a new
    // database comes with.
    const auto before = call("templates.list").size();
    ASSERT_EQ(call("templates.save", blank), json(nullptr));
    ASSERT_EQ(call("templates.save", blank), json(nullptr));
    ASSERT_EQ(call("templates.save",
                   {{"id", "t-a"}, {"name", "Apple"}, {"subject", ""}, {"bodyHtml", ""}}),
              json(nullptr));
    auto templates = call("templates.list");
    // The two saves with a blank id made two templates and "t-a" made a third. Had the blank been
    // taken for an id, the second save would have replaced the first.
    ASSERT_EQ(templates.size(), before + 3);
    EXPECT_EQ(templates.back()["name"], "zebra");
    ASSERT_EQ(call("templates.delete", {{"id", "t-a"}}), json(nullptr));
    ASSERT_EQ(call("templates.delete", {{"id", "t-a"}}), json(nullptr));
    EXPECT_EQ(call("templates.list").size(), before + 2);

    // Contacts: blanks touch nothing; the limit is capped.
    EXPECT_TRUE(call("contacts.search", {{"text", "   "}}).empty());
    for (int i = 0; i < 60; ++i) {
        auto s = summary("<m" + std::to_string(i) + "@x>", "Hi", 1'000 + i);
        s.from = {"Person", "person" + std::to_string(i) + "@example.org"};
        ingest("INBOX", i + 1, s);
    }
    // Sixty people match in any letter case, and the limit of 500 is cut to 50.
    EXPECT_EQ(call("contacts.search", {{"text", "PERSON"}, {"limit", 500}}).size(), 50u);
    // Eleven match, person1 and person10 to person19, but eight are returned when no limit is
    // given.
    EXPECT_EQ(call("contacts.search", {{"text", "person1"}}).size(), 8u);

    // Reminders of the conversation come due again a day later.
    const auto thread = thread_of("acct-1/INBOX#1");
    // The reminder goes in as one that has already fired, so the command has to reset the mark as
    // well as the time.
    sql("INSERT INTO replyReminder (messageID, accountID, subject, sentAt, dueAt, fired) VALUES "
        "('<m0@x>', 'acct-1', 'Hi', 0, 0, 1)");
    // The wanted time has already passed, so it isn't used: the reminder comes due 86'400'000 ms
    // from now, not at once.
    ASSERT_EQ(call("reminders.remindAgain", {{"threadId", thread}, {"atMs", now - 5}}),
              json(nullptr));
    EXPECT_EQ(value<std::int64_t>("SELECT dueAt FROM replyReminder"), now + 86'400'000);
    EXPECT_EQ(value<std::int64_t>("SELECT fired FROM replyReminder"), 0);
}
