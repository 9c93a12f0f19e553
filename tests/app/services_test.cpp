// The start-up services without a desktop: texts, the choice of new-mail notifications, the
// waiting-on file, the forwarding of events and the start-up order.

#include "api/accounts_fixture.hpp"
#include "api/microsoft/tokens.hpp"
#include "app/services/app_events.hpp"
#include "app/services/event_pump.hpp"
#include "app/services/new_mail.hpp"
#include "app/services/shell_texts.hpp"
#include "app/services/startup.hpp"
#include "store/accounts.hpp"
#include "support/peers.hpp"
#include "support/run_task.hpp"
#include "sync/sync_store.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <mutex>
#include <thread>

namespace wh::app::services {
namespace {

using namespace std::chrono_literals;

// The label is searched for marker text and the count is put in its place; nothing is handed to a
// printf-style formatter. That is why "%s" and "%n" survive, and why "%%lld" gives "%7": the first
// percent sign is ordinary text and the marker starts at the second.
TEST(ShellTexts, CountLabelsReplaceOnlyTheirMarkers)
{
    struct Case {
        std::string label;
        std::uint64_t count;
        std::string expected;
    };
    // Both "%d" and "%lld" are markers, and each occurrence is replaced, so "%d and %lld" with 3
    // gives "3 and 3". The last row is the largest unsigned 64-bit number; passing the count
    // through a signed type would print it as -1.
    const std::vector<Case> cases = {
        {"%lld unread in Inbox", 12, "12 unread in Inbox"},
        {"New messages: %lld", 5, "New messages: 5"},
        {"%d and %lld", 3, "3 and 3"},
        // A label from the page is text, never a format: other markers stay as they are.
        {"%s %n %x %%lld", 7, "%s %n %x %7"},
        {"no marker", 1, "no marker"},
        {"%lld", 18446744073709551615ull, "18446744073709551615"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_count_label(c.label, c.count), c.expected) << c.label;
}

TEST(ShellTexts, BriefCountsUseOneOrOtherAndSkipZeros)
{
    // The six counts are matched to the labels by position. Here the third and fifth are 0 and
    // give no text, while 1 takes the singular form and 2 and 4 the other one, so four texts come
    // out in the order of the fields.
    sync::BriefCounts counts{1, 2, 0, 4, 0, 1};
    EXPECT_EQ(brief_count_texts(counts, default_shell_labels().briefCounts),
              (std::vector<std::string>{"1 needs a reply", "2 meetings today", "waiting on 4",
                                        "1 trip coming up"}));
    // "%1$lld" is the positional form of the same marker.
    std::vector<PluralLabel> three = {{"%1$lld x", "%1$lld xs"}, {"a", "b"}, {"%lld c", "%lld cs"}};
    // The shorter of the two lists decides where the matching ends. 3 takes "xs", 0 skips the
    // "a"/"b" pair, 1 takes the singular "c", and the three 9s have no label at their positions
    // and leave no text.
    EXPECT_EQ(brief_count_texts(sync::BriefCounts{3, 0, 1, 9, 9, 9}, three),
              (std::vector<std::string>{"3 xs", "1 c"}));
}

NewMailNotice notice(std::string thread, std::string name, std::int64_t seconds,
                     std::string address = "someone@example.org")
{
    NewMailNotice n;
    // The id is made before thread is moved into the notice on the next line; after the move the
    // string could no longer be relied on. notice("t1", "Ann", 500) has the id "t1/500", which the
    // subject and snippet repeat, so a test can tell from the texts which message was picked.
    n.messageId = thread + "/" + std::to_string(seconds);
    n.threadId = std::move(thread);
    n.senderName = std::move(name);
    n.senderAddress = std::move(address);
    n.subject = "Subject " + n.messageId;
    n.snippet = "Snippet " + n.messageId;
    n.dateSeconds = seconds;
    return n;
}

TEST(NewMailPlan, OneNotificationPerConversationForItsNewestMessage)
{
    std::vector<NewMailNotice> notices;
    // The dates are 100, 101, 500, 103 and 104. The newest message sits in the middle, so a plan
    // that simply took the first or the last notice of the conversation would show another
    // subject.
    for (int i = 0; i < 5; ++i)
        notices.push_back(notice("t1", "Ann", i == 2 ? 500 : 100 + i));
    auto later_same_time = notice("t1", "Ann", 500);
    later_same_time.messageId = "t1/second";
    notices.push_back(later_same_time);
    const auto plan = plan_new_mail_notifications(notices, default_shell_labels());
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].subtitle, "Subject t1/500"); // at equal dates the first one stays
    EXPECT_EQ(plan[0].threadId, "t1");
}

TEST(NewMailPlan, FourConversationsNewestFirstFiveMakeADigest)
{
    // The input starts with the oldest conversation, so the expected order b (40), c (30), d (20),
    // a (10) comes from sorting by date. Four is the largest number that still gets separate
    // notifications; the five further down are folded into one.
    std::vector<NewMailNotice> four = {notice("a", "Ann", 10), notice("b", "  ", 40, "bo@x.org"),
                                       notice("c", "Cy", 30), notice("d", "Di", 20)};
    const auto plan = plan_new_mail_notifications(four, default_shell_labels());
    ASSERT_EQ(plan.size(), 4u);
    EXPECT_EQ(plan[0].title, "bo@x.org"); // a blank name falls back to the address
    EXPECT_EQ(plan[1].title, "Cy");
    EXPECT_EQ(plan[3].threadId, "a");
    EXPECT_EQ(plan[0].body, "Snippet b/40");

    // Five conversations, but four distinct senders, because Ann writes in two of them. The digest
    // lists the first three distinct names from newest to oldest, so the second Ann is passed
    // over, Cy moves up to third place, and the ellipsis stands for Di. The title still counts
    // conversations, which makes it 5.
    std::vector<NewMailNotice> five = {notice("a", "Ann", 50), notice("b", "Bob", 40),
                                       notice("c", "Ann", 30), notice("d", "Cy", 20),
                                       notice("e", "Di", 10)};
    const auto digest = plan_new_mail_notifications(five, default_shell_labels());
    ASSERT_EQ(digest.size(), 1u);
    EXPECT_EQ(digest[0].title, "New messages: 5");
    EXPECT_EQ(digest[0].subtitle, "");
    EXPECT_EQ(digest[0].body, "Ann, Bob, Cy\u2026");
    // A digest stands for several conversations, so it names no thread to open. It does not lead
    // to the Today view either, unlike the morning brief's notification.
    EXPECT_FALSE(digest[0].threadId);
    EXPECT_FALSE(digest[0].opensToday);
}

// A server may announce a whole mailbox as new at once: every conversation and every sender
// distinct, and each conversation also heard of twice. The plan still comes in one pass.
TEST(NewMailPlan, AHugeArrivalMakesOneDigest)
{
    // Each conversation gets two notices, 400,000 in all. Finding a conversation or a sender by
    // going through a list for every notice would take billions of steps here, so the grouping and
    // the distinct names need a lookup that does not slow down with size.
    constexpr int conversations = 200'000;
    std::vector<NewMailNotice> notices;
    notices.reserve(2 * conversations);
    for (int i = 0; i < conversations; ++i)
        notices.push_back(notice("t" + std::to_string(i), "Sender " + std::to_string(i), i));
    // The second notice of an odd conversation is dated 200000 + i and replaces the first; that of
    // an even one has the same date as the first. The newest are therefore 199999, 199997 and
    // 199995, with dates 399999, 399997 and 399995, all under their "Later" names. The title
    // counts 200000 conversations, not 400000 notices.
    for (int i = 0; i < conversations; ++i)
        notices.push_back(notice("t" + std::to_string(i), "Later " + std::to_string(i),
                                 i % 2 ? conversations + i : i));
    // The list is moved into the plan so that 400,000 notices with their strings are not copied.
    const auto digest = plan_new_mail_notifications(std::move(notices), default_shell_labels());
    ASSERT_EQ(digest.size(), 1u);
    EXPECT_EQ(digest[0].title, "New messages: 200000");
    EXPECT_EQ(digest[0].body, "Later 199999, Later 199997, Later 199995\u2026");
}

// Four of the five notices are dropped, each for one reason: already seen, sent by the user, or in
// the category "promotions" or "updates". Dropping happens before conversations are counted,
// otherwise these five would have become a digest instead of one notification for "e".
TEST(NewMailPlan, SeenOwnAndBulkCategoriesGiveNothing)
{
    auto seen = notice("a", "Ann", 1);
    seen.isSeen = true;
    auto own = notice("b", "Me", 2);
    own.fromOwnAddress = true;
    auto promo = notice("c", "Shop", 3);
    promo.categoryId = "promotions";
    auto updates = notice("d", "Bank", 4);
    updates.categoryId = "updates";
    auto other_case = notice("e", "News", 5);
    other_case.categoryId = "Updates"; // compared exactly
    const auto plan = plan_new_mail_notifications({seen, own, promo, updates, other_case},
                                                  default_shell_labels());
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].threadId, "e");
}

// The database's English stand-ins for a missing sender or subject reach the notification in
// the interface's language; a real sender called so, with an address, keeps the name.
TEST(NewMailPlan, StandInsAreShownInTheInterfacesLanguage)
{
    auto labels = default_shell_labels();
    labels.unknownSender = "Unbekannter Absender";
    labels.noSubject = "(Kein Betreff)";
    labels.unreadableSubject = "(Unlesbar)";
    auto stand_in = notice("a", "Unknown sender", 40, "");
    stand_in.subject = "(no subject)";
    // With neither a name nor an address there is nothing left to fall back on, so the translated
    // unknown sender is shown. A blank name with an address would show the address instead.
    auto blank = notice("b", "  ", 30, "");
    blank.subject = "(This message's details couldn't be read)";
    auto named = notice("c", "Unknown sender", 20, "who@example.org");
    named.subject = "";
    const auto plan = plan_new_mail_notifications({stand_in, blank, named}, labels);
    ASSERT_EQ(plan.size(), 3u);
    EXPECT_EQ(plan[0].title, "Unbekannter Absender");
    EXPECT_EQ(plan[0].subtitle, "(Kein Betreff)");
    EXPECT_EQ(plan[1].title, "Unbekannter Absender");
    EXPECT_EQ(plan[1].subtitle, "(Unlesbar)");
    EXPECT_EQ(plan[2].title, "Unknown sender");
    EXPECT_EQ(plan[2].subtitle, "");

    // The digest's names are compared after translation. The two senderless messages, dated 40 and
    // 30, both become "Unbekannter Absender" and are listed once, which leaves room for Bo and Cy;
    // Di is behind the ellipsis.
    std::vector<NewMailNotice> five = {stand_in, notice("d", "Bo", 10), blank,
                                       notice("e", "Cy", 5), notice("f", "Di", 1)};
    const auto digest = plan_new_mail_notifications(five, labels);
    ASSERT_EQ(digest.size(), 1u);
    EXPECT_EQ(digest[0].body, "Unbekannter Absender, Bo, Cy\u2026");
}

// One message waiting in an account's Inbox: its id, sender and pending move.
struct InboxRow {
    std::string id;
    std::string from;
    // Written to the message's pendingAction column. No value means that no move is waiting, so
    // the message is simply in the Inbox.
    std::optional<std::string> pending;
};

// A store with one account of address `own` and `rows` in its Inbox, each in a conversation
// "t-" and its id; `more_sql` runs first.
store::MailStorePtr inbox_store(const std::string& own, const std::string& more_sql,
                                const std::vector<InboxRow>& rows)
{
    auto opened = store::MailStore::open_in_memory();
    if (!opened)
        return nullptr;
    // Everything is written in one transaction: the account, then its folder, then the messages
    // that name both. Each failing statement returns its error at once, so no later insert runs on
    // a half-made mailbox.
    auto added = (*opened)->write_transaction([&](platform::Connection& db)
                                                  -> store::StoreResult<void> {
        if (auto done = db.execute("INSERT INTO account (id, name, address, colorIndex, "
                                   "configuration, createdAt) VALUES ('a', 'A', ?, 0, '{}', 0)",
                                   own);
            !done)
            return std::unexpected(store::StoreError(done.error()));
        // more_sql is joined to the folder insert as plain text and run as one batch. It takes no
        // parameters and must consist of whole statements; an empty string adds nothing.
        if (auto done = db.execute_batch(
                "INSERT INTO folder (id, accountID, name, role) VALUES ('a/INBOX', 'a', "
                "'INBOX', 'inbox');" +
                more_sql);
            !done)
            return std::unexpected(store::StoreError(done.error()));
        std::int64_t uid = 0;
        // The rows differ only in id, sender and pending move. All are unseen, in the category
        // "primary" and dated 0, so none of those fields can be what sets two results apart. Uids
        // count up from 1 in the order of the rows.
        for (const auto& row : rows)
            if (auto done = db.execute(
                    "INSERT INTO message (id, accountID, folderID, uid, threadID, subject, "
                    "fromName, fromAddress, \"to\", cc, date, isSeen, isFlagged, isAnswered, "
                    "hasAttachments, categoryID, senderText, recipientsText, pendingAction) "
                    "VALUES (?, 'a', 'a/INBOX', ?, ?, 'Hi', 'N', ?, '[]', '[]', 0, 0, "
                    "0, 0, 0, 'primary', '', '', ?)",
                    row.id, ++uid, "t-" + row.id, row.from, row.pending);
                !done)
                return std::unexpected(store::StoreError(done.error()));
        return {};
    });
    // An ASSERT macro returns without a value and cannot be used in a function that returns a
    // store. The failure is noted here and a null pointer handed back, which is why callers check
    // the store before using it.
    EXPECT_TRUE(added) << added.error().sentence();
    return added ? std::move(*opened) : nullptr;
}

// New messages a rule, a block, a mute or the user already moved out of the Inbox (their move
// waits for the server or is done there), and those of a snoozed conversation, which the Inbox
// does not show until it wakes, are no news to announce.
TEST(NewMailNotices, MessagesTheInboxDoesNotShowGiveNoNotice)
{
    std::vector<InboxRow> rows;
    const std::vector<std::pair<std::string, std::optional<std::string>>> pending = {
        {"snoozed", std::nullopt}, {"woken", std::nullopt},    {"kept", std::nullopt},
        {"trashed", "trash"},      {"muted", "archive"},       {"ruled", "moved"},
        {"moving", "folder:Work"}, {"coming-back", "restore"}, {"purged", "purge"},
    };
    for (const auto& [id, move] : pending)
        rows.push_back({id, "ann@y.org", move});
    // Conversation ids must carry the "t-" prefix that inbox_store puts before each message id, or
    // these rows would match no message. The woken conversation has no snoozedUntil any more, only
    // a resurfacedAt, so its message counts as shown again.
    const auto store = inbox_store("me@x.org", R"SQL(
            INSERT INTO threadState (threadID, snoozedUntil) VALUES ('t-snoozed', 4102444800000);
            INSERT INTO threadState (threadID, snoozedUntil, resurfacedAt, muted)
                VALUES ('t-woken', NULL, 1000, 0);
        )SQL",
                                   rows);
    ASSERT_TRUE(store);

    // The ids are asked for in another order than the rows were inserted, and the notices follow
    // the request: "woken" comes last although its row is the second. "gone" has no row and is
    // skipped without spoiling the others. "coming-back" stays because its pending move is
    // "restore", which brings it into the Inbox.
    const auto notices =
        load_new_mail_notices(*store,
                              {"kept", "trashed", "muted", "ruled", "moving", "coming-back",
                               "purged", "gone", "snoozed", "woken"},
                              {});
    std::vector<std::string> ids;
    for (const auto& n : notices)
        ids.push_back(n.messageId);
    EXPECT_EQ(ids, (std::vector<std::string>{"kept", "coming-back", "woken"}));
}

// The user's own mail is never announced, whatever the letter case of an address that goes
// beyond ASCII.
TEST(NewMailNotices, OwnMailIsKnownInAnyLetterCase)
{
    // The address has capital letters and umlauts, and the mail arrives once in all capitals and
    // once in all small letters. Folding only A to Z would leave "Ö" and "ö" different and miss a
    // match.
    const auto store = inbox_store("Jörg@Bücher.example", "",
                                   {{"upper", "JÖRG@BÜCHER.EXAMPLE", std::nullopt},
                                    {"lower", "jörg@bücher.example", std::nullopt},
                                    {"other", "ann@y.org", std::nullopt}});
    ASSERT_TRUE(store);
    auto own = store::own_addresses(*store);
    ASSERT_TRUE(own);

    // Own messages are still returned here, only marked with fromOwnAddress. Leaving them out is
    // the work of plan_new_mail_notifications, so the two steps must agree on that flag.
    const auto notices = load_new_mail_notices(*store, {"upper", "lower", "other"}, *own);
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_TRUE(notices[0].fromOwnAddress);
    EXPECT_TRUE(notices[1].fromOwnAddress);
    EXPECT_FALSE(notices[2].fromOwnAddress);
}

TEST(MorningBrief, BodySubtitleAndSilence)
{
    const auto labels = default_shell_labels();
    // Text made only of spaces and line breaks counts as no text. With all counts at zero too,
    // there is nothing to show, and no notification is planned.
    sync::app_event::MorningBrief blank{"2026-12-14", "  \n ", {}};
    EXPECT_FALSE(plan_morning_brief_notification(blank, labels));

    // The written text is trimmed and becomes the body, and the counts go to the subtitle. 2 takes
    // the plural "need a reply" and 1 the singular "meeting today"; the zeros leave no gap between
    // the separators.
    sync::app_event::MorningBrief written{"2026-12-14", "  A calm day.\n", {2, 1, 0, 0, 0, 0}};
    auto plan = plan_morning_brief_notification(written, labels);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->title, "Your Morning brief");
    EXPECT_EQ(plan->body, "A calm day.");
    EXPECT_EQ(plan->subtitle, "2 need a reply \u00B7 1 meeting today");
    EXPECT_TRUE(plan->opensToday);

    // Without a written text the counts move up into the body, and the subtitle stays empty so
    // that they are not shown twice.
    sync::app_event::MorningBrief counts_only{"2026-12-14", std::nullopt, {0, 0, 0, 0, 3, 1}};
    plan = plan_morning_brief_notification(counts_only, labels);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->body, "3 parcels arriving \u00B7 1 trip coming up");
    EXPECT_EQ(plan->subtitle, "");

    // Only the fifth and sixth counts are above zero, and with three labels neither has a text. A
    // brief whose counts all go unlabelled is as silent as one without counts.
    auto three = labels;
    three.briefCounts.resize(3);
    EXPECT_FALSE(plan_morning_brief_notification(counts_only, three));
}

TEST(AppEvents, EmitSendsTheJsonUnderAValidNameOnly)
{
    std::vector<std::pair<std::string, std::string>> sent;
    const EventDelivery record = [&](std::string name, std::string payload) {
        sent.emplace_back(std::move(name), std::move(payload));
    };
    emit_app_event(record, app_event_name, sync::app_event::QuitRequested{});
    // The quote and the line break in the thread id must come out as JSON escapes, or the
    // interface would receive a payload it cannot parse.
    emit_app_event(record, "wh://event", sync::app_event::OpenThread{"t\"1\n"});
    // An empty name, a space, a letter outside ASCII and a semicolon each make the name invalid.
    // Such an event is dropped without an exception, which the count of two sent events below
    // shows.
    for (const auto* bad : {"", "wh event", "wh://ev\u00e9nt", "a;b"})
        emit_app_event(record, bad, sync::app_event::OpenToday{});
    // A delivery may fail, for instance when its receiver has gone. The exception must stay inside
    // emit_app_event; if it came through, it would end this test here, and would likewise reach
    // whichever caller emits an event.
    emit_app_event([](std::string, std::string) { throw std::runtime_error("gone"); },
                   app_event_name, sync::app_event::OpenToday{});
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], std::make_pair(std::string("wh://event"),
                                      std::string(R"({"kind":"quitRequested"})")));
    EXPECT_EQ(sent[1].second, R"({"kind":"openThread","threadId":"t\"1\n"})");
}

class HygieneFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal. Each test gets a directory of its own, so tests running
        // side by side do not overwrite each other's file.
        char pattern[] = "/tmp/wh-hygiene-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::optional<std::int64_t> read(const std::string& text)
    {
        // The stream is a temporary and is closed at the end of this statement, so the text is on
        // its way out of the buffer before the next line reads the file. Opening it also empties
        // what an earlier case wrote.
        std::ofstream(dir / "hygiene.json") << text;
        return read_waiting_on_days(dir / "hygiene.json");
    }
    std::filesystem::path dir;
};

TEST_F(HygieneFile, WaitingOnDaysAreClampedAndBadFilesChangeNothing)
{
    struct Case {
        std::string text;
        std::optional<std::int64_t> days;
    };
    // Whole numbers are brought into the range 1 to 14: 0 and -3 become 1, and 30 becomes 14.
    // Everything else gives no value: a missing key, null, a string, a fraction, a repeated key, a
    // truncated object or an array at the top. No value differs from a default, as it tells the
    // caller to leave its setting alone.
    const std::vector<Case> cases = {
        {R"({"waitingOnDays": 5, "other": [1]})", 5},
        {R"({"waitingOnDays": 0})", 1},
        {R"({"waitingOnDays": -3})", 1},
        {R"({"waitingOnDays": 30})", 14},
        // Beyond a signed 64-bit number the file is not a valid one.
        {R"({"waitingOnDays": 9223372036854775807})", 14},
        {R"({"waitingOnDays": 18446744073709551615})", std::nullopt},
        {R"({"waitingOnDays": 99999999999999999999})", std::nullopt},
        {R"({"waitingOnDays": null})", std::nullopt},
        {R"({"other": 3})", std::nullopt},
        {R"({"waitingOnDays": "7"})", std::nullopt},
        {R"({"waitingOnDays": 2.5})", std::nullopt},
        {R"({"waitingOnDays": 3, "waitingOnDays": 4})", std::nullopt},
        {R"({"waitingOnDays": 3)", std::nullopt},
        {R"([3])", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read(c.text), c.days) << c.text;
    EXPECT_EQ(read_waiting_on_days(dir / "missing.json"), std::nullopt);

    // A pipe in its place is not waited on; a file far beyond any settings is not read.
    const auto file = dir / "hygiene.json";
    // mkfifo fails if the path already exists, so the last case's file goes first. Opening a pipe
    // for reading normally blocks until someone writes to it, and since nobody does, a reader
    // without a check would hang this test.
    std::filesystem::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(read_waiting_on_days(file), std::nullopt);
    // The pipe must be gone before read() writes the settings again, because opening it for
    // writing would block for want of a reader.
    std::filesystem::remove(file);
    read(R"({"waitingOnDays": 5})");
    // The file is stretched to 4 GiB (4,294,967,296 bytes) behind a valid beginning, which a size
    // check turns away before the content matters. The cast makes the shift 64 bits wide; shifting
    // a plain int by 32 would be undefined.
    std::filesystem::resize_file(file, std::uintmax_t{1} << 32);
    EXPECT_EQ(read_waiting_on_days(file), std::nullopt);
}

// Records what the pump did, in order.
struct PumpLog {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string line)
    {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    std::vector<std::string> copy()
    {
        std::lock_guard lock(mutex);
        return lines;
    }
};

// The hooks keep a reference to log, so it must outlive every pump that uses them. All three kinds
// of output go into the same list, which is what lets a test check that a reaction came before the
// event was forwarded.
PumpHooks recording_hooks(PumpLog& log, std::shared_ptr<platform::WakeSignal> wake)
{
    PumpHooks hooks;
    hooks.deliver = [&log](std::string name, std::string payload) {
        log.add(name + " " + payload);
    };
    hooks.unread_wake = std::move(wake);
    hooks.post_notification = [&log](PlannedNotification plan, std::string label) {
        log.add("notify " + plan.title + " / " + label);
    };
    hooks.print_line = [&log](std::string_view line) { log.add(std::string(line)); };
    return hooks;
}

// Four events give six lines. The update is traced and then forwarded, the brief with text is
// notified and then forwarded, and the empty brief and the settings event are only forwarded. The
// reaction's line comes first each time.
TEST(EventPump, ForwardsEveryEventAfterItsReaction)
{
    PumpLog log;
    auto wake = std::make_shared<platform::WakeSignal>();
    auto hooks = recording_hooks(log, wake);
    hooks.dev_update_trace = true;
    sync::UpdateStatus failed;
    failed.kind = sync::UpdateStatus::Kind::failed;
    failed.detail = "no network";
    pump_event(hooks, sync::app_event::UpdateChanged{failed});
    pump_event(hooks, sync::app_event::MorningBrief{"d", "Hello", {}});
    pump_event(hooks, sync::app_event::MorningBrief{"d", std::nullopt, {}});
    pump_event(hooks, sync::app_event::OpenSettings{});
    const auto lines = log.copy();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_TRUE(lines[0].starts_with(R"([dev] update: {"kind":"failed")")) << lines[0];
    EXPECT_NE(lines[0].find("no network"), std::string::npos);
    EXPECT_TRUE(lines[1].starts_with("wh://event {\"kind\":\"updateChanged\""));
    EXPECT_EQ(lines[2], "notify Your Morning brief / Open WrenHollow");
    EXPECT_TRUE(lines[3].starts_with("wh://event {\"kind\":\"morningBrief\""));
    EXPECT_TRUE(lines[4].starts_with("wh://event {\"kind\":\"morningBrief\"")); // nothing to say
    EXPECT_EQ(lines[5], R"(wh://event {"kind":"openSettings"})");

    // The trace is off by default; nothing woke the unread count.
    PumpLog quiet;
    pump_event(recording_hooks(quiet, wake), sync::app_event::UpdateChanged{failed});
    EXPECT_EQ(quiet.copy().size(), 1u);
    platform::Runtime runtime;
    EXPECT_FALSE(test::run_task(runtime, wake->wait_for(10ms)));
}

TEST(EventPump, NewMailWakesTheCountEvenWithNotificationsOff)
{
    auto store = store::MailStore::open_in_memory();
    ASSERT_TRUE(store);
    PumpLog log;
    auto wake = std::make_shared<platform::WakeSignal>();
    auto hooks = recording_hooks(log, wake);
    hooks.store = *store;
    // The setting is a function and not a fixed value. Answering false keeps the notification
    // away, but the unread count must still be woken and the event still forwarded.
    hooks.notify_new_mail = [] { return false; };
    sync::AppEventSender events(sync::app_event_capacity);
    platform::Runtime runtime;
    // The subscription is made before the pump's task starts, so events sent right after this line
    // are held for it even if the pump has not run yet.
    auto pump = runtime.spawn(run_event_pump(events.subscribe(), hooks));
    events.send(sync::app_event::NewMail{"acct", {"gone#1"}});
    events.send(sync::app_event::MailboxChanged{"acct"});
    ASSERT_TRUE(test::run_task(runtime, wake->wait_for(5s)));
    // The wake comes before the forwarding, so having seen it does not mean that the lines are
    // there. The log is polled for up to 500 times 5 ms, about 2.5 seconds, until both events have
    // arrived.
    ASSERT_TRUE(test::run_task(runtime, [&]() -> asio::awaitable<bool> {
        for (int i = 0; i < 500; ++i) {
            if (log.copy().size() == 2)
                co_return true;
            co_await platform::sleep_for(5ms);
        }
        co_return false;
    }()));
    const auto lines = log.copy();
    EXPECT_EQ(lines[0],
              R"(wh://event {"kind":"newMail","accountId":"acct","messageIds":["gone#1"]})");
    EXPECT_EQ(lines[1], R"(wh://event {"kind":"mailboxChanged","accountId":"acct"})");
    // The sender is still alive, so the pump would go on waiting for events; it ends by itself
    // only when the channel closes, as the next test shows.
    pump.abort();
}

TEST(EventPump, LagIsSkippedAndClosingEndsThePump)
{
    PumpLog log;
    auto hooks = recording_hooks(log, nullptr);
    auto events = std::make_unique<sync::AppEventSender>(sync::app_event_capacity);
    auto receiver = events->subscribe();
    // 300 events go to a receiver that reads none of them yet, and the channel keeps the newest
    // 256. The first 44, numbered 0 to 43, are lost, so the pump must carry on after the gap and
    // start with "44".
    for (int i = 0; i < 300; ++i)
        events->send(sync::app_event::Sent{std::to_string(i)});
    events.reset(); // every sender gone: the channel closes after what it holds
    platform::Runtime runtime;
    // This returns only because the pump ends once the closed channel is empty. A pump that took
    // the gap for the end would leave no lines, and one that missed the closing would run into the
    // ten-second limit.
    test::run_task(runtime, run_event_pump(std::move(receiver), hooks), 10s);
    const auto lines = log.copy();
    ASSERT_EQ(lines.size(), 256u);
    EXPECT_EQ(lines.front(), R"(wh://event {"kind":"sent","draftId":"44"})");
    EXPECT_EQ(lines.back(), R"(wh://event {"kind":"sent","draftId":"299"})");
}

// A secret store whose reads fail for one account.
class PickySecrets final : public store::SecretStore {
public:
    std::expected<void, store::SecretStoreError> set_secret(std::string_view key,
                                                            std::string_view value) override
    {
        return memory.set_secret(key, value);
    }
    std::expected<std::optional<std::string>, store::SecretStoreError>
    get_secret(std::string_view key) override
    {
        if (key == "broken")
            return std::unexpected(store::SecretStoreError{"locked"});
        if (key == "throws")
            throw std::runtime_error("the key store went away");
        // entered is set before the wait so that the test knows the read is really blocked and not
        // merely on its way. It is atomic because the test polls it from another thread.
        if (key == "waits") {
            // A locked keyring: the answer comes once the user unlocks it.
            entered = true;
            unlocked.wait();
        }
        return memory.get_secret(key);
    }
    std::expected<void, store::SecretStoreError> delete_secret(std::string_view key) override
    {
        return memory.delete_secret(key);
    }
    std::string debug_text() const override { return "PickySecrets"; }
    store::MemorySecrets memory;
    std::atomic<bool> entered{false};
    // Must be given a real future before an account "waits" is read, since waiting on an empty one
    // is undefined. It is shared so that more than one read can wait for the same unlocking.
    std::shared_future<void> unlocked;
};

store::StoredAccount account(std::string id, store::AuthMethod auth = store::AuthMethod::password)
{
    store::StoredAccount a;
    a.id = id;
    a.name = id;
    a.address = id + "@wrenhollow.test";
    a.configuration.provider = store::MailProvider::custom;
    a.configuration.username = a.address;
    // A closed local port: a started worker fails to connect, which is all this test needs.
    a.configuration.imap = {"127.0.0.1", 1, core::ConnectionSecurity::none};
    a.configuration.smtp = {"127.0.0.1", 1, core::ConnectionSecurity::none};
    a.configuration.auth = auth;
    // The length of the id is the creation time, which gives tests an order they can choose: "a"
    // is 1 second, "throws" 6 and "zzzzzzzzz" 9, so they start in that order.
    a.createdAt = core::Timestamp(std::chrono::seconds(id.size()));
    return a;
}

struct Startup {
    explicit Startup(platform::RuntimeOptions options = {}) : runtime(options)
    {
        auto opened = store::MailStore::open_in_memory();
        if (!opened)
            throw std::runtime_error("no store");
        store = *opened;
        engine = std::make_shared<sync::SyncEngine>(
            runtime, sync::SyncSettings{}, std::make_shared<sync::SqliteSyncStore>(store),
            std::make_shared<imap::MailServerConnector>(), [](sync::SyncEvent) {});
        secrets = std::make_shared<PickySecrets>();
        inputs.store = store;
        inputs.flags = std::make_shared<LoopFlags>(); // not the process's: tests share it
        inputs.engine = engine;
        inputs.secrets = secrets;
        inputs.print_error = [this](std::string_view line) {
            std::lock_guard lock(mutex);
            printed.emplace_back(line);
        };
        inputs.pump.deliver = [](std::string, std::string) {};
        // The counters exist at zero from the beginning. Otherwise a loop that never ran would be
        // missing from the map, and a check that goes through the map would pass without looking
        // at it.
        for (auto* name : {"outbox", "detection", "reminders", "classifier"})
            starters.emplace(name, 0);
        const auto count = [this](const char* name) {
            return [this, name] {
                std::lock_guard lock(mutex);
                ++starters[name];
            };
        };
        inputs.loops.outbox = count("outbox");
        inputs.loops.detection = count("detection");
        inputs.loops.reply_reminders = count("reminders");
        inputs.loops.reply_classifier = count("classifier");
    }

    // What the start's steps write outlives the runtime: a test may end while a step still
    // runs on one of its threads, which the runtime's end waits for.
    std::mutex mutex;
    std::vector<std::string> printed;
    std::map<std::string, int> starters;
    platform::Runtime runtime;
    store::MailStorePtr store;
    std::shared_ptr<sync::SyncEngine> engine;
    std::shared_ptr<PickySecrets> secrets;
    StartupInputs inputs;
};

TEST(StartupServices, EachAccountGetsItsCredentialOrASentence)
{
    Startup s;
    // One account for each outcome: "plain" has a password saved below, "broken" has a store that
    // returns an error, "nopassword" has nothing saved, and the Microsoft one finds no token
    // source because these inputs set none.
    for (auto id : {"plain", "broken", "nopassword"})
        ASSERT_TRUE(store::save_account(*s.store, account(id)));
    ASSERT_TRUE(
        store::save_account(*s.store, account("microsoft", store::AuthMethod::microsoftOAuth)));
    ASSERT_TRUE(s.secrets->set_secret("plain", "pw"));
    // True means that the list of accounts was gone through, not that each one runs: three of the
    // four get no worker here. What went wrong is told in the account's state, so nothing is
    // printed either.
    EXPECT_TRUE(start_stored_accounts(s.inputs));
    const auto states = s.engine->account_sync_states();
    ASSERT_TRUE(states.contains("microsoft"));
    EXPECT_EQ(states.at("microsoft"),
              sync::AccountSyncState::needs_sign_in(std::string(microsoft_unavailable_sentence)));
    EXPECT_EQ(states.at("nopassword"),
              sync::AccountSyncState::needs_sign_in(std::string(sync::no_saved_password_sentence)));
    // A key store that could not be read is no reason to ask for the password again.
    EXPECT_EQ(states.at("broken"),
              sync::AccountSyncState::failed(std::string(key_store_unread_prefix) + "locked"));
    EXPECT_TRUE(s.engine->account_handle("plain"));
    EXPECT_FALSE(s.engine->account_handle("broken"));
    EXPECT_TRUE(s.printed.empty());
}

// The system's own password store, locked after the password was saved: the account says the
// store couldn't be read instead of asking for its password again.
TEST(StartupServices, ALockedPasswordStoreIsNoWrongPassword)
{
    const auto keyring = test::peer("keyring_start");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring.get("DBUS_SESSION_BUS_ADDRESS").c_str(), 1);
    Startup s;
    s.inputs.secrets = store::new_secret_store(false);
    ASSERT_TRUE(store::save_account(*s.store, account("locked")));
    // The password has to be saved while the collection is still open. Locking comes afterwards,
    // so the read in the start meets a password that exists but cannot be had.
    ASSERT_TRUE(s.inputs.secrets->set_secret("locked", "pw"));

    GError* error = nullptr;
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_NE(service, nullptr) << (error ? error->message : "");
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr) << (error ? error->message : "");
    // The list holds the bare pointer and takes no reference of its own. Freeing the list
    // therefore leaves the collection alive, and the collection and the service are each released
    // once afterwards.
    GList* objects = g_list_append(nullptr, collection);
    ASSERT_GE(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 0)
        << (error ? error->message : "");
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);

    EXPECT_TRUE(start_stored_accounts(s.inputs));
    const auto states = s.engine->account_sync_states();
    ASSERT_TRUE(states.contains("locked"));
    EXPECT_EQ(states.at("locked").kind, sync::AccountSyncState::Kind::failed);
    // Only the beginning of the sentence is compared, because the rest is the reason given by the
    // system's key store and not a text of ours.
    EXPECT_TRUE(states.at("locked").text.starts_with(key_store_unread_prefix))
        << states.at("locked").text;
    EXPECT_FALSE(s.engine->account_handle("locked"));
}

// An account or a loop whose start throws leaves the other accounts and loops to start.
asio::awaitable<void> answer(std::promise<void>* ran)
{
    // Setting the promise shows that a task thread was free to run this coroutine. The promise
    // belongs to the caller and must live until then.
    ran->set_value();
    co_return;
}

// While the start waits for the password store to be unlocked, the window's commands still
// run: the wait holds no task thread, even when there is only one.
TEST(StartupServices, APasswordStoreWaitingToBeUnlockedHoldsNoTaskThread)
{
    // With a single task thread the check is strict: if the blocked read sat on that thread, the
    // command spawned below could not run until the unlocking, and its wait would time out.
    Startup s(platform::RuntimeOptions{.task_threads = 1});
    s.inputs.runtime = &s.runtime;
    ASSERT_TRUE(store::save_account(*s.store, account("waits")));
    ASSERT_TRUE(s.secrets->set_secret("waits", "pw"));
    // Declared after s and so destroyed before it. If an assertion leaves the test early, the
    // abandoned promise makes its future ready, which releases the blocked read before the
    // runtime's end waits for that thread.
    std::promise<void> unlock;
    s.secrets->unlocked = unlock.get_future().share();
    auto started = s.runtime.spawn(run_startup_services(s.inputs));
    for (int i = 0; i < 1000 && !s.secrets->entered; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(s.secrets->entered);

    std::promise<void> ran;
    auto command = s.runtime.spawn(answer(&ran));
    // The result is kept and checked only after the unlocking. Asserting here would leave the test
    // with the start still blocked.
    const bool answered = ran.get_future().wait_for(5s) == std::future_status::ready;
    unlock.set_value();
    EXPECT_TRUE(answered);
    for (int i = 0; i < 1000 && !s.engine->account_handle("waits"); ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(s.engine->account_handle("waits")) << "started once unlocked";
    started.abort();
}

// Starting the AI worker makes the AI settings, which ask the password store whether a cloud
// key is there: while that waits for the store to be unlocked, the window's commands still run.
TEST(StartupServices, AnAiStartWaitingForThePasswordStoreHoldsNoTaskThread)
{
    Startup s(platform::RuntimeOptions{.task_threads = 1});
    s.inputs.runtime = &s.runtime;
    std::promise<void> unlock;
    std::atomic<bool> entered = false;
    // The future is captured by value, so the step owns its share of it. Returning true reports
    // that a worker is running; false would mean that a later start should try again.
    s.inputs.loops.ai_worker = [&entered, waiting = unlock.get_future().share()] {
        entered = true;
        waiting.wait();
        return true;
    };
    auto started = s.runtime.spawn(run_startup_services(s.inputs));
    for (int i = 0; i < 1000 && !entered; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(entered);

    std::promise<void> ran;
    auto command = s.runtime.spawn(answer(&ran));
    const bool answered = ran.get_future().wait_for(5s) == std::future_status::ready;
    unlock.set_value();
    EXPECT_TRUE(answered);
    started.abort();
}

TEST(StartupServices, AStepThatThrowsLeavesTheOthersToStart)
{
    Startup s;
    // Started in the order they were added: the one that throws comes between the others.
    for (auto id : {"a", "throws", "zzzzzzzzz"}) {
        ASSERT_TRUE(store::save_account(*s.store, account(id)));
        ASSERT_TRUE(s.secrets->set_secret(id, "pw"));
    }
    // This replaces the counting starter, so "outbox" is left out of the counts checked below. The
    // three other loops must still have started exactly once.
    s.inputs.loops.outbox = [] { throw std::runtime_error("no thread for the outbox"); };
    bool assistants = false;
    // Starting the assistants is the last step, so reaching it tells the test that all accounts
    // and loops have been dealt with, whether they started or threw.
    s.inputs.start_assistants = [&](bool) {
        std::lock_guard lock(s.mutex);
        assistants = true;
    };
    auto started = s.runtime.spawn(run_startup_services(s.inputs));
    auto reached = [&] {
        std::lock_guard lock(s.mutex);
        return assistants;
    };
    for (int i = 0; i < 1000 && !reached(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(reached());
    EXPECT_TRUE(s.engine->account_handle("a"));
    EXPECT_TRUE(s.engine->account_handle("zzzzzzzzz"));
    std::lock_guard lock(s.mutex);
    for (auto name : {"detection", "reminders", "classifier"})
        EXPECT_EQ(s.starters[name], 1) << name;
    // Two failures, two lines, in the order of the steps: accounts are started before the loops.
    // The account is named by its address and the loop by the exception's text, so both can be
    // found from the output.
    ASSERT_EQ(s.printed.size(), 2u);
    EXPECT_NE(s.printed[0].find("throws@wrenhollow.test"), std::string::npos) << s.printed[0];
    EXPECT_NE(s.printed[1].find("no thread for the outbox"), std::string::npos) << s.printed[1];
    started.abort();
}

TEST(StartupServices, LoopsStartOnceAndTheWaitingDaysAreRead)
{
    Startup s;
    char pattern[] = "/tmp/wh-startup-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    const std::filesystem::path dir = pattern;
    // The store has to be on disk because the waiting days are read from hygiene.json in the
    // store's directory. An in-memory store has no such place.
    auto on_disk = store::MailStore::open(dir);
    ASSERT_TRUE(on_disk);
    s.inputs.store = *on_disk;
    std::ofstream(dir / "hygiene.json") << R"({"waitingOnDays": 30})";
    int ai_tries = 0;
    // The first call returns false and the second true. A failed try must not mark the worker as
    // started, or the second start would never ask again.
    s.inputs.loops.ai_worker = [&] { return ++ai_tries > 1; }; // no engine the first time
    std::vector<bool> assistants;
    s.inputs.start_assistants = [&](bool on) {
        std::lock_guard lock(s.mutex);
        assistants.push_back(on);
    };
    s.inputs.arguments = {"wrenhollow", "--dev-assistants"};

    // The copy shares the channel with the inputs, so its receiver count is the number of pumps
    // listening.
    sync::AppEventSender events = s.inputs.events;
    // The assistants come last: once a start reached them, its pump is listening.
    auto started = [&](std::size_t starts) {
        return test::run_task(s.runtime, [&]() -> asio::awaitable<bool> {
            for (int i = 0; i < 500; ++i) {
                {
                    // The lock has a block of its own so that it is released before the co_await.
                    // Held across it, the mutex would block the step that adds to the list, and
                    // the coroutine might go on in a thread that does not own it.
                    std::lock_guard lock(s.mutex);
                    if (assistants.size() == starts)
                        break;
                }
                co_await platform::sleep_for(5ms);
            }
            co_return events.receiver_count() == starts;
        }());
    };
    auto first = s.runtime.spawn(run_startup_services(s.inputs));
    ASSERT_TRUE(started(1));
    // The second start uses the same inputs, and with them the same LoopFlags. That is what keeps
    // each loop at one start, while the pump and the assistants are started again: two receivers
    // and two entries.
    auto second = s.runtime.spawn(run_startup_services(s.inputs));
    ASSERT_TRUE(started(2));
    std::lock_guard lock(s.mutex);
    for (const auto& [name, count] : s.starters)
        EXPECT_EQ(count, 1) << name;
    EXPECT_EQ(ai_tries, 2); // tried again while no worker ran, then started once
    EXPECT_EQ((*on_disk)->waiting_on_days(), 14);
    // Development switches are honoured only in a test build in test-only mode.
    EXPECT_EQ(assistants, (std::vector<bool>{false, false}));
    first.abort();
    second.abort();
    std::filesystem::remove_all(dir);
}

TEST(StartupServices, WithoutAStoreOnlyTheAssistantsAndThePumpStart)
{
    Startup s;
    s.inputs.store = nullptr;
    // Test mode is not switched on, so the development account is refused. Its sentence is printed
    // before the one about the missing store, which shows the order of the two steps.
    s.inputs.dev_accounts = {"dev@wrenhollow.test"};
    std::atomic<bool> assistants = false;
    s.inputs.start_assistants = [&](bool) { assistants = true; };
    auto task = s.runtime.spawn(run_startup_services(s.inputs));
    ASSERT_TRUE(test::run_task(s.runtime, [&]() -> asio::awaitable<bool> {
        for (int i = 0; i < 500 && !assistants; ++i)
            co_await platform::sleep_for(5ms);
        // One receiver means that the pump listens even though there is no store, so events still
        // reach the interface and it can show what happened.
        co_return s.inputs.events.receiver_count() == 1;
    }()));
    task.abort();
    EXPECT_TRUE(assistants);
    for (const auto& [name, count] : s.starters)
        EXPECT_EQ(count, 0) << name;
    std::lock_guard lock(s.mutex);
    EXPECT_EQ(s.printed, (std::vector<std::string>{std::string(dev_account_refused_sentence),
                                                   std::string(not_ready_sentence)}));
}

// A step of the start may wait a long time (the key store asks the user to unlock it): the
// window runs meanwhile, and what happens there (a quit, a second launch's address) reaches
// the interface at once instead of being dropped for want of a listener.
TEST(StartupServices, EventsReachTheInterfaceWhileAStepOfTheStartWaits)
{
    Startup s;
    s.inputs.runtime = &s.runtime;
    // The pump outlives this test's body, so what it writes to lives as long as it does.
    struct Delivered {
        std::mutex mutex;
        std::vector<std::string> payloads;
    };
    auto delivered = std::make_shared<Delivered>();
    // The lambda holds its own share of the record. Capturing a reference to the local variable
    // would leave a pump that is still running with a dangling one.
    s.inputs.pump.deliver = [delivered](std::string, std::string payload) {
        std::lock_guard lock(delivered->mutex);
        delivered->payloads.push_back(std::move(payload));
    };
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> waiting{false};
    // Blocks the start in the middle of its steps until the test lets go. waiting is captured by
    // reference, so the step has to be over before this test returns; the join further down sees
    // to that.
    s.inputs.loops.outbox = [&waiting, released] {
        waiting = true;
        released.wait();
    };
    auto task = s.runtime.spawn(run_startup_services(s.inputs));
    ASSERT_TRUE(test::run_task(s.runtime, [&]() -> asio::awaitable<bool> {
        for (int i = 0; i < 1000 && !waiting; ++i)
            co_await platform::sleep_for(5ms);
        co_return waiting.load();
    }()));
    // Sent only once the step is known to be blocked. If the pump were started after the loops,
    // nobody would be subscribed now and both events would be lost.
    sync::broadcast_app_event(s.inputs.events, sync::app_event::QuitRequested{});
    sync::broadcast_app_event(s.inputs.events,
                              sync::app_event::ComposeMailto{"mailto:ann@example.org"});
    // The answer is taken before the step is released. Checked afterwards, events that were
    // delivered late would look the same as events delivered during the wait.
    const bool during_the_wait = test::run_task(s.runtime, [&]() -> asio::awaitable<bool> {
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard lock(delivered->mutex);
                if (delivered->payloads.size() >= 2)
                    co_return true;
            }
            co_await platform::sleep_for(5ms);
        }
        co_return false;
    }());
    release.set_value();
    // The start itself comes to an end once its steps are done, so it can be joined without being
    // aborted. After this the blocked step no longer uses this test's variables.
    ASSERT_TRUE(test::run_task(s.runtime, [&]() -> asio::awaitable<bool> {
        co_return (co_await task.join()).has_value();
    }()));
    EXPECT_TRUE(during_the_wait);
    std::lock_guard lock(delivered->mutex);
    EXPECT_EQ(
        delivered->payloads,
        (std::vector<std::string>{R"({"kind":"quitRequested"})",
                                  R"({"kind":"composeMailto","url":"mailto:ann@example.org"})"}));
}

TEST(StartupServices, DevTestAccountsAreReusedOrMadeAndRefusedOutsideTheTestDomain)
{
    Startup s;
    s.inputs.test_mode.test_only = true;
    s.inputs.test_mode.dev_switches = true;
    s.inputs.dev_imap_port = 3999;
    // The stored address has capital letters while the list asks for it in small ones. It must be
    // found all the same, or a second account would be made for one mailbox.
    auto existing = account("kept");
    existing.address = "Kept@WrenHollow.test";
    ASSERT_TRUE(store::save_account(*s.store, existing));
    // The addresses are taken in order. The first is reused, the second made, and the third lies
    // outside the test domain and stops the step, so the fourth is never made although its address
    // would be allowed. That leaves two accounts and one printed line.
    s.inputs.dev_accounts = {"kept@wrenhollow.test", "new@wrenhollow.test", "x@example.org",
                             "never@wrenhollow.test"};
    start_dev_test_accounts(s.inputs);
    auto accounts = store::all_accounts(*s.store);
    ASSERT_TRUE(accounts);
    ASSERT_EQ(accounts->size(), 2u);
    const auto& made = accounts->at(1);
    EXPECT_EQ(made.address, "new@wrenhollow.test");
    EXPECT_EQ(made.name, "new");
    EXPECT_EQ(made.colorIndex, 2);
    EXPECT_EQ(made.configuration.imap,
              (core::ServerEndpoint{"127.0.0.1", 3999, core::ConnectionSecurity::none}));
    EXPECT_EQ(made.configuration.smtp.port, 3025);
    // The reused account gets the development password too, saved under its own id and not under
    // its address. Without it the account would have no credential to start with.
    EXPECT_EQ(s.secrets->get_secret("kept").value(), std::string(dev_test_password));
    EXPECT_TRUE(s.engine->account_handle("kept"));
    EXPECT_TRUE(s.engine->account_handle(made.id));
    std::lock_guard lock(s.mutex);
    ASSERT_EQ(s.printed.size(), 1u); // the refusal ends the step
    EXPECT_NE(s.printed[0].find("x@example.org"), std::string::npos);
}


// Hands out the stored password, then lets the account be removed before start-up goes on.
class RemovedAfterReading final : public store::SecretStore {
public:
    RemovedAfterReading(std::shared_ptr<store::SecretStore> kept,
                        std::function<void(std::string)> remove)
        : kept_(std::move(kept)), remove_(std::move(remove))
    {
    }
    std::expected<void, store::SecretStoreError> set_secret(std::string_view key,
                                                            std::string_view value) override
    {
        return kept_->set_secret(key, value);
    }
    std::expected<std::optional<std::string>, store::SecretStoreError>
    get_secret(std::string_view key) override
    {
        auto read = kept_->get_secret(key);
        // The password is read first and the account removed next, so the caller ends up with a
        // valid password for an account that no longer exists. Removing first could leave nothing
        // to read, and the moment this class is for would not come about.
        remove_(std::string(key));
        return read;
    }
    std::expected<void, store::SecretStoreError> delete_secret(std::string_view key) override
    {
        return kept_->delete_secret(key);
    }
    std::string debug_text() const override { return "RemovedAfterReading"; }

private:
    std::shared_ptr<store::SecretStore> kept_;
    std::function<void(std::string)> remove_;
};

class StartupWhileRemoving : public test::AccountsState {};

// The user removes an account while start-up goes through the list it read earlier: the
// account gets no worker, no state and no token source back, whichever way it signs in.
TEST_F(StartupWhileRemoving, ARemovedAccountIsNotStartedAgain)
{
    start(true);
    const auto password = saved_account("pw@wrenhollow.test");
    const auto microsoft =
        saved_account("ms@wrenhollow.test", store::AuthMethod::microsoftOAuth, 1);
    ASSERT_TRUE(secrets().set_secret(password.id, "pw"));
    // Removes through the same command the interface uses, so the store, the engine and the saved
    // secrets are treated as they are in the running program.
    auto remove = [this](const std::string& id) {
        EXPECT_TRUE(run(api::accounts_remove(*state, api::args::IdArgs{id})));
    };

    StartupInputs inputs;
    inputs.store = state->mail->store;
    inputs.engine = state->mail->engine;
    inputs.secrets = std::make_shared<RemovedAfterReading>(state->mail->secrets, remove);
    // The counterpart of the secret store above for accounts that sign in with tokens: the removal
    // comes first, then the source is asked for by id. Asking must not put an entry for the
    // removed account back into the map of token sources.
    inputs.microsoft_tokens =
        [&](const store::StoredAccount& account) -> std::shared_ptr<imap::TokenSource> {
        remove(account.id);
        return api::microsoft_token_source_for(*state, account.id);
    };
    std::vector<std::string> printed;
    inputs.print_error = [&](std::string_view line) { printed.emplace_back(line); };
    EXPECT_TRUE(start_stored_accounts(inputs));

    // An empty list shows that both removals really happened during the start. Without this, the
    // checks below could not tell a start that held back from one that was never put to the test.
    EXPECT_TRUE(accounts().empty());
    const auto states = inputs.engine->account_sync_states();
    for (const auto& id : {password.id, microsoft.id}) {
        EXPECT_FALSE(inputs.engine->account_handle(id)) << id;
        EXPECT_FALSE(states.contains(id)) << id;
    }
    {
        std::lock_guard lock(state->microsoft_tokens_mutex);
        EXPECT_FALSE(state->microsoft_tokens.contains(microsoft.id));
    }
    // An account removed meanwhile is an ordinary event and not an error, so it is passed over
    // without a message.
    EXPECT_TRUE(printed.empty());
}

} // namespace
} // namespace wh::app::services
