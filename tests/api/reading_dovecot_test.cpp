// The reading commands against the real Dovecot with the engine running: older mail, folder
// checks, server search and attachments that only the server holds, saved or forwarded.

#include "api/compose/compose.hpp"
#include "api/compose/compose_support.hpp"
#include "api/reading/attachments.hpp"
#include "api/reading/reading.hpp"
#include "api/state/app_state.hpp"
#include "api/triage/triage.hpp"
#include "store/conversations.hpp"
#include "store/drafts.hpp"
#include "support/run_task.hpp"
#include "sync/fake_mail_server.hpp"
#include "sync/engine_support.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

using namespace wh;
using namespace wh::api;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// The first pass stores only the two newest Inbox messages and fetches nothing older itself.
sync::SyncSettings settings()
{
    auto s = test::quick_settings();
    s.first_fetch_inbox = 2;
    s.backfill_limit = 0;
    return s;
}

// The real server, except that it never finishes sending an attachment.
class StalledParts : public test::FakeMailServer {
public:
    using FakeMailServer::FakeMailServer;

    asio::awaitable<std::expected<std::string, imap::ImapError>>
    fetch_body_part(std::uint32_t, std::string, std::string) override
    {
        record("fetch_body_part");
        asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await never.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        co_return std::unexpected(imap::ImapError::sentence("Stopped waiting."));
    }
};

class ReadingDovecot : public ::testing::Test {
protected:
    explicit ReadingDovecot(const sync::SyncSettings& chosen = settings())
        : peer(test::peer("dovecot")), user(test::fresh_dovecot_user(peer)),
          account(test::dovecot_account(peer, user)),
          sync_store(std::make_shared<sync::SqliteSyncStore>(store.mail)),
          engine(std::make_shared<sync::SyncEngine>(runtime, chosen, sync_store,
                                                    std::make_shared<imap::MailServerConnector>(),
                                                    log.callback()))
    {
        if (auto saved = store::save_account(*store.mail, account); !saved)
            throw std::runtime_error(saved.error().sentence());
        auto mail = std::make_shared<MailServices>();
        mail->store = store.mail;
        mail->engine = engine;
        mail->sync_settings = chosen;
        state.mail = mail;
        state.download_folder = store.root / "Downloads";
    }

    ~ReadingDovecot() override { test::run_task(runtime, engine->stop_account(account.id)); }

    void start(std::int64_t expected_stored)
    {
        engine->start_account(account, imap::Credential::password(user.password));
        ASSERT_TRUE(eventually([&] {
            return count("SELECT count(*) FROM message") == expected_stored;
        })) << count("SELECT count(*) FROM message");
    }

    std::int64_t count(const std::string& sql, const std::string& arg = {})
    {
        auto v = store.mail->read_transaction(
            [&](platform::Connection& c) -> store::StoreResult<std::int64_t> {
                return store::from_sql(arg.empty() ? c.query_value<std::int64_t>(sql)
                                                   : c.query_value<std::int64_t>(sql, arg));
            });
        return v ? *v : -1;
    }

    std::string text(const std::string& sql, const std::string& arg)
    {
        auto v = store.mail->read_transaction(
            [&](platform::Connection& c) -> store::StoreResult<std::string> {
                return store::from_sql(c.query_value<std::string>(sql, arg));
            });
        return v ? *v : std::string();
    }

    // Puts a message with the PDF `minutes_pdf` attached into the Inbox, syncs it, loads its
    // body and answers the message's id and the attachment's.
    std::pair<std::string, std::string> minutes_on_the_server()
    {
        test::save_to(
            user, "INBOX",
            test::test_message("Minutes", "<minutes@x>",
                               "--b\r\nContent-Type: text/plain\r\n\r\nAttached.\r\n"
                               "--b\r\nContent-Type: application/pdf; name=\"minutes.pdf\"\r\n"
                               "Content-Disposition: attachment; filename=\"minutes.pdf\"\r\n"
                               "Content-Transfer-Encoding: base64\r\n\r\n"
                               "JVBERi0xLjQgbWludXRlcyBvZiB0aGUgbWVldGluZw==\r\n--b--\r\n",
                               "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
                               "boundary=\"b\"\r\n"));
        start(1);
        const auto message = text("SELECT id FROM message WHERE messageID = ?", "<minutes@x>");
        EXPECT_TRUE(call(message_body(state, {message, false, false, std::nullopt})));
        return {message, text("SELECT id FROM attachment WHERE filename = ?", "minutes.pdf")};
    }
    // Puts a message with three small PDFs attached into the Inbox, syncs it, loads its body
    // (the attachments stay on the server) and answers the message's id.
    std::string three_parts_on_the_server()
    {
        std::string parts = "--b\r\nContent-Type: text/plain\r\n\r\nAttached.\r\n";
        for (int i = 1; i <= 3; ++i)
            parts += "--b\r\nContent-Type: application/pdf; name=\"part" + std::to_string(i) +
                     ".pdf\"\r\nContent-Disposition: attachment; filename=\"part" +
                     std::to_string(i) +
                     ".pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQ=\r\n";
        test::save_to(user, "INBOX",
                      test::test_message("Parts", "<parts@x>", parts + "--b--\r\n",
                                         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
                                         "boundary=\"b\"\r\n"));
        start(1);
        const auto message = text("SELECT id FROM message WHERE messageID = ?", "<parts@x>");
        EXPECT_TRUE(call(message_body(state, {message, false, false, std::nullopt})));
        return message;
    }

    // The bytes of the one attachment a forward of `message` carries.
    std::string forwarded_attachment(const std::string& message)
    {
        args::ComposeStartArgs request;
        request.kind = args::ComposeKind::forward;
        request.threadId = text("SELECT threadID FROM message WHERE id = ?", message);
        request.messageId = message;
        auto started = call(compose_start(state, request));
        EXPECT_TRUE(started) << started.error().message;
        if (!started)
            return {};
        auto draft = store::load_draft(*store.mail, started->id);
        EXPECT_TRUE(draft && *draft);
        if (!draft || !*draft || (*draft)->attachments.size() != 1 ||
            !(*draft)->attachments[0].data)
            return {};
        const auto& bytes = *(*draft)->attachments[0].data;
        return std::string(bytes.begin(), bytes.end());
    }

    static constexpr std::string_view minutes_pdf = "%PDF-1.4 minutes of the meeting";

    template <class T> std::expected<T, sync::ApiError> call(BodyResult<T> body)
    {
        return test::run_task(runtime, std::move(body));
    }

    test::EventLog log;
    test::TempStore store;
    test::PeerInfo peer;
    test::DovecotUser user;
    store::StoredAccount account;
    sync::SyncStorePtr sync_store;
    platform::Runtime runtime;
    std::shared_ptr<sync::SyncEngine> engine;
    AppState state;
};

} // namespace

TEST_F(ReadingDovecot, OlderMailArrivesOnRequestAndOpenedFoldersAreChecked)
{
    for (int i = 1; i <= 5; ++i)
        test::save_to(
            user, "INBOX",
            test::test_message("Note " + std::to_string(i), "<n" + std::to_string(i) + "@x>"));
    start(2);
    const auto inbox = account.id + "/INBOX";

    auto stored = call(sync_load_older(state, {{inbox, "no-such-folder"}}));
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(*stored, 3u);
    EXPECT_EQ(count("SELECT count(*) FROM message"), 5);
    // Nothing older is left: the folder says so and a second request stores nothing.
    EXPECT_EQ(count("SELECT olderOnServer FROM folder WHERE id = ?", inbox), 0);
    EXPECT_EQ(call(sync_load_older(state, {{inbox}})), 0u);

    // A message that arrives in another folder shows once that folder is opened.
    ASSERT_EQ(count("SELECT count(*) FROM folder WHERE id = ?", account.id + "/Archive"), 1);
    test::save_to(user, "Archive", test::test_message("Filed", "<filed@x>"));
    ASSERT_TRUE(call(sync_folder(state, {account.id + "/Archive"})));
    EXPECT_TRUE(eventually(
        [&] { return count("SELECT count(*) FROM message WHERE messageID = '<filed@x>'") == 1; }));
}

TEST_F(ReadingDovecot, ServerSearchStoresWhatOnlyTheServerHolds)
{
    test::save_to(user, "INBOX", test::test_message("Zeppelin timetable", "<old@x>"));
    for (int i = 1; i <= 2; ++i)
        test::save_to(
            user, "INBOX",
            test::test_message("Recent " + std::to_string(i), "<r" + std::to_string(i) + "@x>"));
    start(2);
    EXPECT_TRUE(call(search_local(state, {"zeppelin", std::nullopt}))->empty());

    auto hits = call(search_server(state, {"  zeppelin   ", 1}));
    ASSERT_TRUE(hits) << hits.error().message;
    ASSERT_TRUE(*hits);
    EXPECT_EQ(**hits, 1u);
    const auto found = call(search_local(state, {"zeppelin", std::nullopt}));
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].subject, "Zeppelin timetable");

    // A NUL typed into the search (the server is sent a space for it) still records the hits,
    // under the text the local search looks them up by.
    const std::string with_nul("zeppelin\0timetable", 18);
    hits = call(search_server(state, {with_nul, 1}));
    ASSERT_TRUE(hits) << hits.error().message;
    EXPECT_EQ(*hits, std::optional<std::uint32_t>(1));
    EXPECT_EQ(count("SELECT count(*) FROM serverSearchHit WHERE \"query\" = 'zeppelintimetable'"),
              1);
    EXPECT_EQ(call(search_local(state, {with_nul, std::nullopt}))->size(), 1u);

    // A page pasted into the search asks the servers for its start only and keeps the hits
    // under that start, where the local search of the same page finds them.
    std::string pasted = "zeppelin";
    while (pasted.size() < 1'000'000)
        pasted += " timetable";
    hits = call(search_server(state, {pasted, 1}));
    ASSERT_TRUE(hits) << hits.error().message;
    EXPECT_EQ(*hits, std::optional<std::uint32_t>(1));
    EXPECT_EQ(count("SELECT count(*) FROM serverSearchHit WHERE length(\"query\") > 1000"), 0);
    EXPECT_EQ(call(search_local(state, {pasted, std::nullopt}))->size(), 1u);

    // A query of folder terms alone asks no server.
    const auto folders_only = call(search_server(state, {"in:trash", std::nullopt}));
    ASSERT_TRUE(folders_only);
    EXPECT_EQ(*folders_only, std::optional<std::uint32_t>(0));
}

TEST_F(ReadingDovecot, AnAttachmentOnlyTheServerHoldsIsSaved)
{
    const auto [message, attachment] = minutes_on_the_server();
    ASSERT_FALSE(attachment.empty());

    auto saved = call(attachment_save(state, {attachment}));
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(fs::path(*saved), state.download_folder / "minutes.pdf");
    std::ifstream in(*saved, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), minutes_pdf);
}

// Forwarding fetches an attachment only the server holds into a file beside the database. The
// file is replaced whole, never rewritten in place, so a draft being made from an earlier copy at
// the same time (a second forward of the message) never reads it half written.
TEST_F(ReadingDovecot, AForwardedAttachmentIsFetchedIntoAFileReplacedWhole)
{
    const auto [message, attachment] = minutes_on_the_server();
    ASSERT_FALSE(attachment.empty());

    const auto directory = store.mail->attachments_directory();
    ASSERT_TRUE(directory);
    std::string folder = attachment; // its id with anything but letters, digits and "-" as "_"
    for (char& c : folder)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
            c = '_';
    const fs::path earlier = *directory / folder / "minutes.pdf";
    fs::create_directories(earlier.parent_path());
    std::ofstream(earlier, std::ios::binary) << "an earlier copy";
    std::ifstream reading(earlier, std::ios::binary);

    EXPECT_EQ(forwarded_attachment(message), minutes_pdf);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reading), {}), "an earlier copy");
    EXPECT_EQ(text("SELECT localPath FROM attachment WHERE id = ?", attachment), earlier.string());
}

// A copy the user saved and then edited is not what a forward sends: the original comes from
// the server, and the saved copy stays the one shown in its folder.
TEST_F(ReadingDovecot, AForwardSendsTheOriginalNotTheUsersEditedCopy)
{
    const auto [message, attachment] = minutes_on_the_server();
    ASSERT_FALSE(attachment.empty());
    auto saved = call(attachment_save(state, {attachment}));
    ASSERT_TRUE(saved) << saved.error().message;
    std::ofstream(*saved, std::ios::binary | std::ios::trunc) << "edited";

    EXPECT_EQ(forwarded_attachment(message), minutes_pdf);
    EXPECT_EQ(text("SELECT localPath FROM attachment WHERE id = ?", attachment), *saved);
}

// A server that stalls on attachments holds a forward only so long: the downloads together get
// a limit of their own, and the attachments not fetched by then are left behind.
TEST_F(ReadingDovecot, AForwardWaitsForStalledAttachmentsOnlySoLong)
{
    const auto message = three_parts_on_the_server();
    ASSERT_EQ(count("SELECT count(*) FROM attachment WHERE localPath IS NULL"), 3);

    auto& shared = *engine->account_handle(account.id)->shared;
    auto inner = shared.connector->open_mail_server(sync::imap_account_of(shared.account),
                                                    shared.credential);
    ASSERT_TRUE(test::run_task(runtime, inner->ensure_connected()));
    auto stalled = std::make_shared<StalledParts>(inner);
    {
        auto slot = shared.fetch_session.try_lock();
        ASSERT_TRUE(slot);
        **slot = stalled;
    }
    const auto conversation =
        store::load_conversation(*store.mail, text("SELECT threadID FROM message WHERE id = ?",
                                                   message));
    ASSERT_TRUE(conversation && *conversation);
    ASSERT_EQ((*conversation)->messages.size(), 1u);

    ForwardDownloadLimits limits;
    limits.total = 300ms;
    test::run_task(runtime, fetch_forwarded_attachments(*state.mail, (*conversation)->messages[0],
                                                        limits));
    EXPECT_EQ(stalled->count("fetch_body_part"), 1u) << "the others are not waited for";
    EXPECT_EQ(count("SELECT count(*) FROM attachment WHERE localPath IS NULL"), 3);
}

// The attachments a forward carries together hold no more than a whole message may: the ones
// that would take them past that are not downloaded at all.
TEST_F(ReadingDovecot, AForwardDownloadsAttachmentsOnlyUpToTheSizeOfAMessage)
{
    const auto message = three_parts_on_the_server();
    ASSERT_EQ(count("SELECT count(*) FROM attachment WHERE localPath IS NULL"), 3);
    const auto conversation =
        store::load_conversation(*store.mail, text("SELECT threadID FROM message WHERE id = ?",
                                                   message));
    ASSERT_TRUE(conversation && *conversation);

    ForwardDownloadLimits limits;
    limits.bytes = 24; // each part is 8 bytes, 12 or so as the server sends it
    test::run_task(runtime, fetch_forwarded_attachments(*state.mail, (*conversation)->messages[0],
                                                        limits));
    EXPECT_EQ(count("SELECT count(*) FROM attachment WHERE localPath IS NULL"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM attachment WHERE localPath IS NULL AND filename = ?",
                    "part3.pdf"),
              1);
}

namespace {

// Every message's header is stored and no body is downloaded ahead by the worker itself.
sync::SyncSettings headers_only()
{
    auto s = test::quick_settings();
    s.backfill_limit = 0;
    s.prefetch_limit = 0;
    return s;
}

class ReadingDovecotHeaders : public ReadingDovecot {
protected:
    ReadingDovecotHeaders() : ReadingDovecot(headers_only()) {}
};

} // namespace

// Opening a long conversation downloads only its newest bodies; an older one still comes when
// the reader asks for it.
TEST_F(ReadingDovecotHeaders, OpeningALongConversationFetchesOnlyItsNewestBodies)
{
    const std::size_t total = bodies_fetched_on_open + 3;
    for (std::size_t i = 0; i < total; ++i)
        test::save_to(user, "INBOX",
                      test::test_message("Long", "<long" + std::to_string(i) + "@x>",
                                         "Part " + std::to_string(i) + ".\r\n",
                                         i == 0 ? "" : "References: <long0@x>\r\n"));
    start(static_cast<std::int64_t>(total));
    ASSERT_EQ(count("SELECT count(*) FROM message WHERE isBodyLoaded = 1"), 0);
    ASSERT_EQ(count("SELECT count(DISTINCT threadID) FROM message"), 1);
    const auto thread = text("SELECT threadID FROM message WHERE messageID = ?", "<long0@x>");

    auto opened = call(thread_open(state, {thread}));
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_EQ(opened->messages.size(), total);
    auto loaded = [&](std::size_t i) {
        return count("SELECT isBodyLoaded FROM message WHERE id = ?", opened->messages[i].id);
    };
    // The download goes through its list in conversation order: once it has stored as many
    // bodies as it may, it has ended.
    ASSERT_TRUE(eventually([&] {
        return count("SELECT count(*) FROM message WHERE isBodyLoaded = 1") >=
               static_cast<std::int64_t>(bodies_fetched_on_open);
    }));
    for (std::size_t i = 0; i < total; ++i)
        EXPECT_EQ(loaded(i), i < 3 ? 0 : 1) << i;

    auto body = call(message_body(state, {opened->messages[0].id, false, false, std::nullopt}));
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_FALSE(body->incomplete);
    EXPECT_EQ(loaded(0), 1);
}

// A message read once is found by its words wherever the user files it: archived, its copy in
// Archive holds the body and attachment it had, and so does the copy an undo brings back to the
// Inbox, though no body is downloaded for either folder.
TEST_F(ReadingDovecotHeaders, ArchivedAndUndoneMailIsStillFoundByItsWords)
{
    test::save_to(user, "INBOX",
                  test::test_message("Timetable", "<zeppelin@x>",
                                     "--b\r\nContent-Type: text/plain\r\n\r\n"
                                     "The zeppelin leaves at nine.\r\n"
                                     "--b\r\nContent-Type: application/pdf; name=\"route.pdf\"\r\n"
                                     "Content-Disposition: attachment; filename=\"route.pdf\"\r\n"
                                     "Content-Transfer-Encoding: base64\r\n\r\n"
                                     "JVBERi0xLjQ=\r\n--b--\r\n",
                                     "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
                                     "boundary=\"b\"\r\n"));
    start(1);
    const auto inbox = account.id + "/INBOX";
    const auto archive = account.id + "/Archive";
    const auto message = text("SELECT id FROM message WHERE messageID = ?", "<zeppelin@x>");
    ASSERT_TRUE(call(message_body(state, {message, false, false, std::nullopt, std::nullopt})));
    auto found = [&] {
        auto rows = call(search_local(state, {"zeppelin", std::nullopt}));
        EXPECT_TRUE(rows) << rows.error().message;
        return rows ? rows->size() : 0u;
    };
    ASSERT_EQ(found(), 1u);
    // The row standing where the user sees the message, in `folder`, once the server's copy
    // there is stored.
    const auto shown_in = [&](const std::string& folder) {
        return count("SELECT count(*) FROM message WHERE folderID = ? AND pendingAction IS NULL",
                     folder) == 1;
    };
    const auto shown_with_body = [&](const std::string& folder) {
        return count("SELECT count(*) FROM message JOIN attachment ON attachment.messageRowID = "
                     "message.id WHERE folderID = ? AND pendingAction IS NULL AND isBodyLoaded "
                     "= 1 AND filename = 'route.pdf'",
                     folder);
    };

    const auto thread = text("SELECT threadID FROM message WHERE id = ?", message);
    auto token = call(triage_move(state, {{thread}, {}, args::destination::Archive{}}));
    ASSERT_TRUE(token) << token.error().message;
    ASSERT_TRUE(eventually([&] { return shown_in(archive); }));
    EXPECT_EQ(shown_with_body(archive), 1);
    EXPECT_EQ(found(), 1u);

    ASSERT_TRUE(call(triage_undo(state, *token)));
    ASSERT_TRUE(eventually([&] { return shown_in(inbox) && !shown_in(archive); }));
    EXPECT_EQ(shown_with_body(inbox), 1);
    EXPECT_EQ(found(), 1u);
}

// Another program moves a message the user has read: when its new folder is checked before the
// old one is, the copy there takes the body the old row holds, so it stays found by its words.
TEST_F(ReadingDovecotHeaders, MailAnotherProgramMovedKeepsItsWordsWhenItsNewFolderIsSeenFirst)
{
    test::save_to(user, "INBOX",
                  test::test_message("Timetable", "<airship@x>", "The airship leaves at ten.\r\n"));
    start(1);
    const auto message = text("SELECT id FROM message WHERE messageID = ?", "<airship@x>");
    ASSERT_TRUE(call(message_body(state, {message, false, false, std::nullopt, std::nullopt})));
    test::doveadm({"move", "-u", user.name, "Archive", "mailbox", "INBOX", "header", "Message-ID",
                   "<airship@x>"});

    const auto archive = account.id + "/Archive";
    ASSERT_TRUE(call(sync_folder(state, {archive})));
    ASSERT_TRUE(eventually(
        [&] { return count("SELECT count(*) FROM message WHERE folderID = ?", archive) == 1; }));
    EXPECT_EQ(count("SELECT isBodyLoaded FROM message WHERE folderID = ?", archive), 1);
    ASSERT_TRUE(call(sync_folder(state, {account.id + "/INBOX"})));
    ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM message") == 1; }));
    auto rows = call(search_local(state, {"airship", std::nullopt}));
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(rows->size(), 1u);
}
