/*
 * Checks through dispatched commands how choices about remote pictures are stored and applied, and
 * how the weekly privacy tally is summed. Tests put mail into the store with ingest, give it HTML
 * with set_body and make a choice with call. They then compare the preferences in memory, the JSON
 * file behind them and the rendered HTML, where a wh-img address means the pictures may load. Some
 * states, such as a full list or past days, are written straight into the preferences or tally
 * with update.
 */
#include "accounts_fixture.hpp"
#include "api/commands/entry.hpp"
#include "api/privacy/remote_images.hpp"
#include "api/state/services.hpp"
#include "platform/time.hpp"
#include "store/ingest.hpp"
#include "store/mail_fixture.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace wh;
using namespace wh::api;
using nlohmann::json;

namespace {

// Compared whole with the command's error, so the wording here and there must change together.
const std::string junk_sentence =
    "Images in Junk and in suspected spam or phishing load one message at a time, when you ask.";

class PrivacyCommands : public test::AccountsState {
protected:
    void SetUp() override
    {
        // Named explicitly because this override replaces the inherited set-up; it runs before
        // start.
        TempFolder::SetUp();
        start(true);
        store::StoredAccount account;
        account.id = "a";
        account.name = "Home";
        account.address = "me@example.com";
        ASSERT_TRUE(store::save_account(store(), account));
        auto folders =
            store().write_transaction([](platform::Connection& c) -> store::StoreResult<void> {
                // The first pair fixes the element type, so the second can be a bare brace list.
                // The ids come out as a/INBOX and a/Junk, the form ingest builds from its folder
                // argument.
                for (auto [name, role] : {std::pair{"INBOX", "inbox"}, {"Junk", "junk"}})
                    if (auto r = c.execute(
                            "INSERT INTO folder (id, accountID, name, role) VALUES (?, 'a', ?, ?)",
                            std::string("a/") + name, std::string(name), std::string(role));
                        !r)
                        return std::unexpected(store::StoreError(r.error()));
                return {};
            });
        ASSERT_TRUE(folders);
    }

    // Stores a message in account "a" and returns its id. Subject and date follow from the uid:
    // uid 2 gives "Pictures 2" and 2000 ms. The result has two layers, an error outside and an
    // empty optional inside, and both are checked before the id is read. On either, the test is
    // marked failed and the id is empty.
    std::string ingest(const std::string& folder, std::int64_t uid, std::string message_id,
                       std::string from)
    {
        mime::MessageSummary s;
        s.messageID = std::move(message_id);
        s.subject = "Pictures " + std::to_string(uid);
        s.from = {"Anna", std::move(from)};
        s.to = {{"Me", "me@example.com"}};
        s.date = test::at_ms(uid * 1000);
        auto r = store().write_transaction(
            [&](platform::Connection& c)
                -> store::StoreResult<std::optional<store::IngestedMessage>> {
                return store::ingest_message(c, "a", "a/" + folder, uid, s);
            });
        EXPECT_TRUE(r && *r);
        return r && *r ? (*r)->id : std::string();
    }

    // Writes the HTML straight into the row and marks the body as loaded, so the text to render is
    // already in the store.
    void set_body(const std::string& id, const std::string& html)
    {
        auto written =
            store().write_transaction([&](platform::Connection& c) -> store::StoreResult<void> {
                if (auto r =
                        c.execute("UPDATE message SET bodyHTML = ?, isBodyLoaded = 1 WHERE id = ?",
                                  html, id);
                    !r)
                    return std::unexpected(store::StoreError(r.error()));
                return {};
            });
        ASSERT_TRUE(written);
    }

    // Asks with loadImages off, so a picture address in the result comes from the stored
    // preferences and not from this request.
    bool pictures_load(const std::string& id)
    {
        const json args = {{"id", id}, {"loadImages", false}, {"dark", false}};
        // An error reply has no "html"; converting the missing value to a string throws, so a
        // failed command can't pass for blocked pictures.
        const std::string html = call("message.body", args)["html"];
        return html.find("wh-img://localhost/?m=") != std::string::npos;
    }

    json call(std::string_view name, json args = nullptr)
    {
        auto outcome = run(dispatch_command(*state, name, std::move(args)));
        if (!outcome)
            return json{{"error", outcome.error().message}};
        return json::parse(*outcome);
    }

    // Reads the file afresh on each call, so it shows what reached the disk and not what is held
    // in memory.
    json reader_file() const
    {
        std::ifstream in(*state->reader.path());
        return json::parse(in);
    }
};

TEST_F(PrivacyCommands, TrustingASenderStoresItOnceTrimmedAndLowerCased)
{
    const auto id = ingest("INBOX", 1, "<1@x>", "  Anna.ÄRGER@Example.ORG ");
    EXPECT_EQ(call("images.alwaysForSender", {{"id", id}}), json(nullptr));
    // A std::set can't show a repeat, so the array in the file is compared below as well.
    EXPECT_EQ(call("images.alwaysForSender", {{"id", id}}), json(nullptr));
    EXPECT_EQ(remote_images_prefs_snapshot(*state).senders,
              std::set<std::string>{"anna.ärger@example.org"});
    EXPECT_EQ(reader_file()["reader.remoteContentSenders"], json({"anna.ärger@example.org"}));

    // Hostile mail may name a sender of any length; one no mail server takes is no sender.
    const auto nobody = ingest("INBOX", 2, "<2@x>", "   ");
    // The domain part adds 12 characters to a name that already fills the limit, so the address is
    // 12 too long.
    const auto endless =
        ingest("INBOX", 3, "<3@x>", std::string(longest_sender_key, 'a') + "@example.org");
    for (const auto& id : {nobody, endless})
        EXPECT_EQ(call("images.alwaysForSender", {{"id", id}}),
                  json({{"error", "This message has no sender to trust."}}));
    // The refusals left the one trusted sender in place and added none.
    EXPECT_EQ(remote_images_prefs_snapshot(*state).senders.size(), 1u);
    EXPECT_EQ(call("images.alwaysForSender", {{"id", "missing"}}),
              json({{"error", "This message isn't here any more."}}));
}

// A trusted sender's pictures load without asking, so the rendering carries a picture session.
// The sender is known again however its letters are written, beyond ASCII too.
TEST_F(PrivacyCommands, TrustedSendersGetAPictureSession)
{
    const auto id = ingest("INBOX", 1, "<1@x>", "News.ÄRGER@Example.org");
    set_body(id, "<p>Hi</p><img src=\"https://cdn.example/p.png\">");
    const json args = {{"id", id}, {"loadImages", false}, {"dark", false}};
    const std::string blocked = call("message.body", args)["html"];
    EXPECT_EQ(blocked.find("wh-img://"), std::string::npos) << blocked;

    EXPECT_EQ(call("images.alwaysForSender", {{"id", id}}), json(nullptr));
    const std::string allowed = call("message.body", args)["html"];
    EXPECT_NE(allowed.find("wh-img://localhost/?m="), std::string::npos) << allowed;
    // The sessions are read under their mutex, taken after the last command has returned.
    std::lock_guard lock(state->picture_sessions_mutex);
    // Two renderings, one session: the blocked one opened none.
    EXPECT_EQ(state->picture_sessions.size(), 1u);
}

TEST_F(PrivacyCommands, JunkLoadsOneMessageAtATime)
{
    // The spaces around the Message-ID are deliberate: the key expected below has none.
    const auto id = ingest("Junk", 1, " <junk@x> ", "spam@example.net");
    const auto before = remote_images_prefs_snapshot(*state);
    EXPECT_EQ(call("images.alwaysForSender", {{"id", id}}), json({{"error", junk_sentence}}));
    // The whole preferences are compared, so a refusal that changed anything else would show too.
    EXPECT_EQ(remote_images_prefs_snapshot(*state), before);
    EXPECT_EQ(call("images.loadMessage", {{"id", id}}), json(nullptr));
    // A key is the text of a JSON array of account id, Message-ID and sender address, compared
    // byte for byte, so it has no spaces after the commas.
    const std::string key = R"(["a","<junk@x>","spam@example.net"])";
    EXPECT_EQ(remote_images_prefs_snapshot(*state).messages, std::vector<std::string>{key});
    EXPECT_EQ(reader_file()["reader.remoteContentMessages"], json({key}));
}

TEST_F(PrivacyCommands, RemembersTheNewestTwoThousandMessages)
{
    const auto id = ingest("INBOX", 1, "<new@x>", "anna@example.org");
    std::vector<std::string> keys;
    // Fills the list to its limit with k0 to k1999, oldest first.
    for (int i = 0; i < 2000; ++i)
        keys.push_back("<k" + std::to_string(i) + "@x>");
    (void)state->reader.update([&](RemoteImagesPrefs& prefs) { prefs.messages = keys; });

    EXPECT_EQ(call("images.loadMessage", {{"id", id}}), json(nullptr));
    auto messages = remote_images_prefs_snapshot(*state).messages;
    ASSERT_EQ(messages.size(), 2000u);
    // The new key would make 2001, so the oldest, k0, is dropped and k1 moves to the front.
    EXPECT_EQ(messages.front(), "<k1@x>");
    const std::string key = R"(["a","<new@x>","anna@example.org"])";
    EXPECT_EQ(messages.back(), key);

    // Asking again does not move the key.
    (void)state->reader.update([&](RemoteImagesPrefs& prefs) {
        // Moves the newest key from the back to the front. Had the second request added it again
        // or moved it, the front would no longer hold it.
        std::rotate(prefs.messages.begin(), prefs.messages.end() - 1, prefs.messages.end());
    });
    EXPECT_EQ(call("images.loadMessage", {{"id", id}}), json(nullptr));
    messages = remote_images_prefs_snapshot(*state).messages;
    EXPECT_EQ(messages.size(), 2000u);
    EXPECT_EQ(messages.front(), key);
}

// A Message-ID is the sender's to choose: an overlong one is remembered under the message's id,
// and the message's pictures still load by it.
TEST_F(PrivacyCommands, OverlongMessageIdsAreRememberedByTheMessagesId)
{
    // The bracket, the letters and "@x>" make 1 + (limit - 4) + 3 characters, exactly the limit.
    // The three spaces added around it below don't count, as the key is still made from the
    // Message-ID.
    const std::string longest = "<" + std::string(longest_message_key - 4, 'a') + "@x>";
    const auto kept = ingest("INBOX", 1, "  " + longest + " ", "anna@example.org");
    const auto id =
        ingest("INBOX", 2, "<" + std::string(1'000'000, 'b') + "@x>", "anna@example.org");
    EXPECT_EQ(call("images.loadMessage", {{"id", kept}}), json(nullptr));
    EXPECT_EQ(call("images.loadMessage", {{"id", id}}), json(nullptr));
    // The first key is longer than the limit once the account and sender are added, yet it is
    // kept: the limit applies to the Message-ID alone.
    EXPECT_EQ(remote_images_prefs_snapshot(*state).messages,
              (std::vector<std::string>{
                  json::array({"a", longest, "anna@example.org"}).dump(), id}));

    // With "ask", the pictures can load through the remembered id but not through a policy that
    // loads everything.
    ASSERT_EQ(call("settings.setRemoteImages", {{"load", "ask"}}), json(nullptr));
    set_body(id, "<img src=\"https://cdn.example/p.png\">");
    EXPECT_TRUE(pictures_load(id));
}

// Anyone can write a Message-ID: mail repeating that of a message whose pictures the user asked
// for, from another sender or to another account, does not load its own. Nor does a choice
// remembered by the bare Message-ID, which cannot tell the asked-for mail from a forgery.
TEST_F(PrivacyCommands, PicturesAskedForDoNotLoadInMailReusingTheMessageId)
{
    // ingest writes to account "a", so the second account gets its own folder and its message is
    // stored by hand.
    store::StoredAccount work;
    work.id = "b";
    work.name = "Work";
    work.address = "me@work.example";
    ASSERT_TRUE(store::save_account(store(), work));
    ASSERT_TRUE(store().write_transaction([](platform::Connection& c) -> store::StoreResult<void> {
        if (auto r = c.execute("INSERT INTO folder (id, accountID, name, role) "
                               "VALUES ('b/INBOX', 'b', 'INBOX', 'inbox')");
            !r)
            return std::unexpected(store::StoreError(r.error()));
        return {};
    }));
    ASSERT_EQ(call("settings.setRemoteImages", {{"load", "ask"}}), json(nullptr));
    const std::string picture = "<img src=\"https://cdn.example/p.png\">";
    const auto asked = ingest("INBOX", 1, "<shared@x>", "anna@example.org");
    // Differs from the asked-for message in its sender; the copy below keeps that sender and
    // differs in its account.
    const auto forged = ingest("INBOX", 2, "<shared@x>", "mallory@example.net");
    mime::MessageSummary copy;
    copy.messageID = "<shared@x>";
    copy.from = {"Anna", "anna@example.org"};
    auto other = store().write_transaction(
        [&](platform::Connection& c) -> store::StoreResult<std::optional<store::IngestedMessage>> {
            return store::ingest_message(c, "b", "b/INBOX", 1, copy);
        });
    ASSERT_TRUE(other && *other);
    const auto elsewhere = (*other)->id;
    const auto remembered = ingest("INBOX", 3, "<old@x>", "news@example.org");
    // The same HTML goes into all four, so a different outcome comes from the preferences and not
    // from the body.
    for (const auto& id : {asked, forged, elsewhere, remembered})
        set_body(id, picture);

    EXPECT_EQ(call("images.loadMessage", {{"id", asked}}), json(nullptr));
    (void)state->reader.update(
        [](RemoteImagesPrefs& prefs) { prefs.messages.push_back("<old@x>"); });
    EXPECT_TRUE(pictures_load(asked));
    EXPECT_FALSE(pictures_load(forged));
    EXPECT_FALSE(pictures_load(elsewhere));
    EXPECT_FALSE(pictures_load(remembered));
    (void)state->reader.update(
        [](RemoteImagesPrefs& prefs) { prefs.messages.push_back("<shared@x>"); });
    // Even with the bare Message-ID in the list, the two lookalikes stay blocked, since neither
    // matches on account, Message-ID and sender together.
    EXPECT_FALSE(pictures_load(forged));
    EXPECT_FALSE(pictures_load(elsewhere));
}

TEST_F(PrivacyCommands, PolicyChangesTakeEffectEvenWhenTheFileCannotBeWritten)
{
    EXPECT_EQ(call("settings.setRemoteImages", {{"load", "always"}}), json(nullptr));
    EXPECT_EQ(call("settings.remoteImages"), json({{"load", "always"}}));
    EXPECT_EQ(reader_file()["remoteImages"], "always");

    // A directory in the file's place makes the write fail whatever rights the user running the
    // tests has. The file has to go first, as a directory can't be made over it.
    std::filesystem::remove(*state->reader.path());
    std::filesystem::create_directory(*state->reader.path());
    auto failed = call("settings.setRemoteImages", {{"load", "ask"}});
    ASSERT_TRUE(failed.contains("error")) << failed;
    EXPECT_TRUE(failed["error"].get<std::string>().starts_with("Settings couldn't be saved: "))
        << failed;
    // The error concerns the file; the new policy already holds in memory.
    EXPECT_EQ(call("settings.remoteImages"), json({{"load", "ask"}}));
    // A second failed write is reported again, not just the first.
    EXPECT_TRUE(call("settings.setRemoteImages", {{"load", "never"}}).contains("error"));
}

TEST_F(PrivacyCommands, WeekSumsTheLastSevenDaysAndWraps)
{
    const json zeros = {{"trackers", 0}, {"links", 0}, {"imageMessages", 0}, {"failedSenders", 0}};
    EXPECT_EQ(call("privacy.week"), zeros);

    // Days are keyed by local date, such as 2001-02-03, so the offsets below are calendar days and
    // not spans of 24 hours.
    const auto zone = platform::TimeZone::local();
    const auto now = current_clock(*state)->now_ms();
    auto day = [&](int offset) { return zone.format(zone.add_days(now, offset), "%F"); };
    (void)state->privacy.update([&](PrivacyTally& tally) {
        // Seven days back is one too many: today and the six before it make the week, and a stray
        // 1000 would show in every sum.
        tally.days[day(-7)] = TallyCounts{1000, 1000, 1000, 1000};
        tally.days[day(-6)] = TallyCounts{0xFFFFFFFFu, 1, 2, 3};
        tally.days[day(0)] = TallyCounts{2, 10, 20, 30};
        // A day dated tomorrow is counted too, so the sum has no upper bound at today.
        tally.days[day(1)] = TallyCounts{0, 100, 0, 0};
    });
    // Trackers wrap at 32 bits: 4294967295 + 2 gives 1. Links are 1 + 10 + 100 = 111, image
    // messages 2 + 20 = 22 and failed senders 3 + 30 = 33.
    EXPECT_EQ(
        call("privacy.week"),
        json({{"trackers", 1}, {"links", 111}, {"imageMessages", 22}, {"failedSenders", 33}}));
}

} // namespace
