/*
 * Checks how database rows and stored JSON become records, and what happens when a column holds
 * something unexpected. Most tests put a row into the fixture database, bend single columns with
 * SQL and read it back through read_first with the row reader under test. How strict a reader is
 * differs by column: some damage fails the row with a particular error kind, some is replaced by
 * zero or by no value. The parsing and filter helpers that need no database are tested directly.
 */
#include "core/records_json.hpp"
#include "core/text.hpp"
#include "mail_fixture.hpp"
#include "store/account_rows.hpp"
#include "store/folders.hpp"
#include "store/messages.hpp"

#include <gtest/gtest.h>

using namespace wh;
using namespace wh::store;
using wh::test::MailDatabase;

namespace {

// Runs a query and reads its first row with `read`.
template <class Read> auto read_first(MailStore& db, std::string_view sql, Read&& read)
{
    // The result type is taken from the callback, so the early error returns and the record it
    // reads share one type. The statement ends with this lambda, so the callback must return a
    // record that owns its data.
    return db.read_transaction(
        [&](platform::Connection& c) -> decltype(read(std::declval<platform::Statement&>())) {
            auto st = c.prepare(sql);
            if (!st)
                return std::unexpected(StoreError(st.error()));
            auto more = st->step();
            if (!more)
                return std::unexpected(StoreError(more.error()));
            // A fatal check can't be used in a function that returns a value, so a missing row is
            // only recorded here.
            EXPECT_TRUE(*more) << sql;
            return read(*st);
        });
}

} // namespace

using MessageRows = MailDatabase;

TEST_F(MessageRows, ReadsEveryColumnAndBodilessListsHideBodies)
{
    auto s = summary("<m@x>", "Hello");
    s.authentication = mime::AuthenticationResult{true, false, true, "example.org", std::nullopt};
    s.replyTo = core::Contact{"Desk", "desk@example.org"};
    ingest("INBOX", 1, s);
    // A header summary carries none of these columns, so they are set by hand. The values sit at
    // the edges: an empty list, a decided "no" and a time before the epoch.
    sql("UPDATE message SET bodyText = 'text', bodyHTML = '<p>x</p>', phishingReasons = '[]', "
        "signInCode = '{\"code\":\"1234\",\"expiresAt\":null}', expectsReply = 0, pendingSince = "
        "-1");

    const std::string with = "SELECT " + cached_message_column_list(true) + " FROM message";
    auto full = read_first(*db, with, [](auto& st) { return read_message_row(st); });
    ASSERT_TRUE(full) << full.error().sentence();
    EXPECT_EQ(full->bodyText, "text");
    EXPECT_EQ(full->to, (std::vector<core::Contact>{{"Me", "me@example.com"}}));
    EXPECT_EQ(full->authentication->mailedBy, "example.org");
    EXPECT_EQ(full->replyTo->address, "desk@example.org");
    // An empty list means checked with nothing found. NULL would read as no value, which doesn't
    // equal an empty list.
    EXPECT_EQ(full->phishingReasons, std::vector<std::string>{});
    // An unset optional doesn't equal false, so this tells a stored 0 from a message not yet
    // decided.
    EXPECT_EQ(full->expectsReply, false);
    EXPECT_EQ(full->pendingSince, core::Timestamp(-std::chrono::milliseconds(1)));
    // A message without references starts its own thread, named after the account and its
    // Message-ID.
    EXPECT_EQ(full->threadID, "acct-1:<m@x>");

    // Folder and message both have id and accountID columns, so the list must qualify its names
    // for this join to run. The extra folderRole column must not disturb the reader.
    const std::string without = "SELECT " + cached_message_column_list(false) +
                                ", folder.role AS folderRole FROM message JOIN folder ON "
                                "folder.id = message.folderID";
    auto bare = read_first(*db, without, [](auto& st) { return read_message_row(st); });
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->bodyText);
    EXPECT_FALSE(bare->bodyHTML);
    // Comparing with the full record minus its bodies covers the remaining fields at once, so a
    // column that differs between the two lists would show.
    auto copy = *full;
    copy.bodyText.reset();
    copy.bodyHTML.reset();
    EXPECT_EQ(*bare, copy);

    // A query that lacks the needed columns must give a database error, not a half-filled record.
    auto missing =
        read_first(*db, "SELECT id FROM message", [](auto& st) { return read_message_row(st); });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, StoreErrorKind::Database);
}

TEST_F(MessageRows, BadColumnsFailTheRow)
{
    ingest("INBOX", 1, summary("<m@x>", "Hello"));
    // No failure kind means the row must be readable. An empty prefix matches whatever detail the
    // error has.
    struct Case {
        std::string update;
        std::optional<StoreErrorKind> failure;
        std::string detail_prefix;
    };
    // The two largest dates lie on either side of the upper limit: the first is accepted, one
    // millisecond more is refused. The signInCode case is a valid array followed by stray text,
    // which fails the row just as broken JSON does.
    const Case cases[] = {
        {"expectsReply = NULL", std::nullopt, ""},
        {"expectsReply = 1", std::nullopt, ""},
        {"phishingReasons = NULL", std::nullopt, ""},
        {"phishingReasons = 'not json'", StoreErrorKind::Json, ""},
        {"phishingReasons = '[1]'", StoreErrorKind::Json, ""},
        {"signInCode = '[1, 2] x'", StoreErrorKind::Json, ""},
        {"\"to\" = ''", StoreErrorKind::Json, ""},
        {"unsubscribe = '{\"https\":null}'", StoreErrorKind::Json, ""},
        {"date = 0", std::nullopt, ""},
        {"date = 253402207200000", std::nullopt, ""},
        {"date = 253402207200001", StoreErrorKind::Invalid, "date 253402207200001: "},
        {"date = -377705023201001", StoreErrorKind::Invalid, "date -377705023201001: "},
        {"uid = 'seven'", StoreErrorKind::Database, ""},
    };
    const std::string query = "SELECT " + cached_message_column_list(true) + " FROM message";
    for (const auto& c : cases) {
        // The case text is a column assignment, which can't be bound as a parameter, so it is
        // joined into the statement.
        sql("UPDATE message SET " + c.update);
        auto row = read_first(*db, query, [](auto& st) { return read_message_row(st); });
        if (!c.failure) {
            EXPECT_TRUE(row) << c.update << ": " << row.error().sentence();
        } else {
            ASSERT_FALSE(row) << c.update;
            EXPECT_EQ(row.error().kind, *c.failure) << c.update;
            EXPECT_TRUE(row.error().detail.starts_with(c.detail_prefix)) << row.error().detail;
        }
        // Undoes the case so that its damage can't fail the next one. A column added to the cases
        // with a bad value needs a reset here too; expectsReply has none because both values it is
        // given are valid.
        sql("UPDATE message SET \"to\" = '[]', date = 0, uid = 1, phishingReasons = NULL, "
            "signInCode = NULL, unsubscribe = NULL");
    }
    EXPECT_EQ(*millis_to_timestamp(0), core::Timestamp{});
    EXPECT_EQ(*millis_to_timestamp(-1), core::Timestamp(-std::chrono::milliseconds(1)));
}

// Contact lists are read without the general parser when they have the shape the store writes;
// every text must read exactly as the general parser reads it, refusals included.
TEST(ContactLists, ReadAsTheGeneralParserReadsThem)
{
    // The first entries have the plain shape: name, then address, no spaces or escapes. The others
    // each leave it in some way, through escapes, key order, spacing, extra or repeated keys,
    // wrong types, cut-off or trailing text, a raw control character or malformed UTF-8.
    const std::vector<std::string> texts = {
        "[]",
        R"([{"name":"Me","address":"me@example.com"}])",
        R"([{"name":"","address":"a@x"},{"name":"B","address":"b@x"}])",
        R"([{"name":"Zoë 日本","address":"z@x"}])",
        R"([{"name":"Say \"hi\"","address":"q@x"}])",
        R"([{"name":"A\u00e9","address":"a@x"}])",
        R"([{"address":"a@x","name":"A"}])",
        R"([ {"name":"A","address":"a@x"} ])",
        R"([{"name":"A","address":"a@x","extra":1}])",
        R"([{"name":"A","address":"a@x"},])",
        R"([{"name":"A","address":"a@x"}]x)",
        R"([{"name":"A","address":"a@x"})",
        R"([{"name":"A","address":"a@x"}][])",
        R"([{"name":"A","name":"B","address":"a@x"}])",
        R"([{"name":1,"address":"a@x"}])",
        R"([{"name":"A"}])",
        "[{\"name\":\"tab\there\",\"address\":\"a@x\"}]",
        "[{\"name\":\"bad \xff\",\"address\":\"a@x\"}]",
        "[{\"name\":\"surrogate \xed\xa0\x80\",\"address\":\"a@x\"}]",
        "[{\"name\":\"overlong \xc0\xaf\",\"address\":\"a@x\"}]",
        "",
        "[",
        "{}",
    };
    for (const auto& text : texts) {
        auto fast = parse_contact_list(text);
        auto general = core::read_contact_list_json(text);
        // No expected result is listed: the general parser's answer is the standard, so a new text
        // needs no verdict of its own. The check is fatal because the comparison below reads both
        // values.
        ASSERT_EQ(fast.has_value(), general.has_value()) << text;
        if (fast)
            EXPECT_EQ(*fast, *general) << text;
    }
}

TEST(MessageFilters, SubjectCandidatesAndRules)
{
    const std::vector<std::pair<std::string, std::string>> candidates = {
        {"t1", "Re: Plans"}, {"t2", "Plans for May"}, {"t3", "Plans"}};
    // Reply prefixes are ignored, so "Re: Plans" and "Plans" are the same subject. "Plans for May"
    // only begins alike and is dropped.
    EXPECT_EQ(keep_same_subject_candidates(candidates, core::strip_reply_prefixes("Re: Plans")),
              (std::vector<std::string>{"t1", "t3"}));

    StoredMessage message;
    message.id = "m1";
    message.fromAddress = "anna@example.org";
    auto rule = core::new_mail_rule(
        "Anna",
        {core::new_rule_condition(core::RuleField::from, core::RuleMatch::contains, "anna")}, {});
    // The condition would match the sender, so being disabled is the sole reason for the first
    // result.
    rule.isEnabled = false;
    std::vector<core::MailRule> rules = {rule};
    EXPECT_FALSE(message_matches_any_rule(rules, message));
    rules.front().isEnabled = true;
    EXPECT_TRUE(message_matches_any_rule({}, message) == false);
    // The first and third copies match. The second gets another sender and must be passed over,
    // though it still has the id m1.
    std::vector<StoredMessage> messages = {message, message, message};
    messages[1].fromAddress = "bob@example.org";
    messages[2].id = "m3";
    // The position is kept by the caller and moved on by each call, so the search resumes behind
    // the last match: m1, then m3, then nothing.
    std::size_t position = 0;
    EXPECT_EQ(next_message_matching_rules(rules, messages, position), "m1");
    EXPECT_EQ(next_message_matching_rules(rules, messages, position), "m3");
    EXPECT_FALSE(next_message_matching_rules(rules, messages, position));
}

using OtherRows = MailDatabase;

TEST_F(OtherRows, FolderRows)
{
    auto read_inbox = [&] {
        return read_first(*db, "SELECT * FROM folder WHERE id = 'acct-1/INBOX'",
                          [](auto& st) { return read_folder_row(st); });
    };
    // One value lies below the unsigned 32-bit range, one is its maximum and one is just above it.
    // Those outside read as 0 and the maximum is kept.
    sql("UPDATE folder SET uidValidity = -1, highestUID = 4294967295, backfillBelowUID = "
        "4294967296 WHERE id = 'acct-1/INBOX'");
    auto folder = read_inbox();
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->role, FolderRole::inbox);
    EXPECT_EQ(folder->uidValidity, 0u);
    EXPECT_EQ(folder->highestUID, 4'294'967'295u);
    EXPECT_EQ(folder->backfillBelowUID, 0u);
    EXPECT_TRUE(folder->olderOnServer);

    // Role names are case-sensitive, and the error repeats the stored text so that the bad row can
    // be traced.
    sql("UPDATE folder SET role = 'Inbox' WHERE id = 'acct-1/INBOX'");
    auto bad = read_inbox();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, StoreErrorKind::Invalid);
    EXPECT_EQ(bad.error().detail, "folder role Inbox");
}

TEST_F(OtherRows, AccountConfigurations)
{
    const std::string endpoint = R"({"host":"imap.example.org","port":993,"security":"tls"})";
    // The unknown key "extra" must be ignored.
    const std::string object = R"({"provider":"custom","username":"me","imap":)" + endpoint +
                               R"(,"smtp":)" + endpoint + R"(,"auth":"password","extra":[1]})";
    // The array form has no keys, so position decides: provider, username, imap, smtp, auth.
    const std::string array = R"(["custom","me",)" + endpoint + "," + endpoint + R"(,"password"])";
    auto from_object = read_account_configuration_json(object);
    auto from_array = read_account_configuration_json(array);
    ASSERT_TRUE(from_object);
    ASSERT_TRUE(from_array);
    EXPECT_EQ(*from_object, *from_array);
    EXPECT_EQ(from_object->provider, MailProvider::custom);
    EXPECT_EQ(*read_account_configuration_json(write_json(*from_object)), *from_object);

    // The same object without "auth" is refused, so that key has no default.
    EXPECT_FALSE(read_account_configuration_json(R"({"provider":"custom","username":"me","imap":)" +
                                                 endpoint + R"(,"smtp":)" + endpoint + "}"));
    auto gmail = read_account_configuration_json(R"({"provider":"Gmail","username":"me","imap":)" +
                                                 endpoint + R"(,"smtp":)" + endpoint +
                                                 R"(,"auth":"password"})");
    ASSERT_FALSE(gmail);
    // The input doesn't contain this name, so the message must be listing providers that would be
    // accepted.
    EXPECT_NE(gmail.error().message.find("fastmail"), std::string::npos);

    sql("UPDATE account SET configuration = ?, createdAt = 1000, color = '#fff'", object);
    auto account =
        read_first(*db, "SELECT * FROM account", [](auto& st) { return read_account_row(st); });
    ASSERT_TRUE(account);
    EXPECT_EQ(account->createdAt, test::at_ms(1000));
    EXPECT_EQ(account->color, "#fff");
    // A configuration that can't be read fails the whole account row instead of giving an account
    // with empty settings.
    sql("UPDATE account SET configuration = '{}'");
    auto broken =
        read_first(*db, "SELECT * FROM account", [](auto& st) { return read_account_row(st); });
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, StoreErrorKind::Json);
}

TEST_F(OtherRows, AttachmentsPlaceholdersAndSubscriptions)
{
    std::size_t position = 0, ordinal = 0;
    std::vector<StoredAttachment> pending;
    // Position and ordinal carry the state between calls. The blank line is skipped without using
    // up an ordinal, so b.txt becomes pending1 and not pending2.
    while (auto a = next_pending_attachment("m1", "a.pdf\n\nb.txt\n", position, ordinal))
        pending.push_back(*a);
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].id, "m1@pending0");
    EXPECT_EQ(pending[1].id, "m1@pending1");
    EXPECT_EQ(pending[1].filename, "b.txt");
    EXPECT_EQ(pending[1].mimeType, "application/octet-stream");
    // Both must go back to zero before another text is read, since they still point to the end of
    // the last one.
    position = ordinal = 0;
    EXPECT_FALSE(next_pending_attachment("m1", "", position, ordinal));

    ingest("INBOX", 1, summary("<m@x>", "Hello"));
    sql("INSERT INTO attachment (id, messageRowID, filename, mimeType, size, isInline, data) "
        "VALUES ('a', 'acct-1/INBOX#1', 'x.png', 'image/png', 3, 1, x'010203')");
    auto attachment = read_first(*db, "SELECT * FROM attachment",
                                 [](auto& st) { return read_attachment_row(st); });
    ASSERT_TRUE(attachment);
    EXPECT_EQ(attachment->data, (platform::Blob{1, 2, 3}));
    // Text in the data column is refused rather than taken as bytes.
    sql("UPDATE attachment SET data = 'text'");
    EXPECT_FALSE(read_first(*db, "SELECT * FROM attachment",
                            [](auto& st) { return read_attachment_row(st); }));

    // The row is made of constants, so no table has to be filled. The reader finds its columns by
    // these aliases.
    auto subscription =
        read_first(*db,
                   "SELECT 'list' AS subscriptionKey, 'acct-1' AS accountID, 'News' AS fromName, "
                   "'n@x' AS fromAddress, 3 AS total, 5000 AS last, 'not json' AS unsubscribe, "
                   "NULL AS unsubscribedAt",
                   [](auto& st) { return read_subscription_row(st); });
    ASSERT_TRUE(subscription);
    // Unreadable unsubscribe data just gives no value here, whereas in a message row it fails the
    // read.
    EXPECT_FALSE(subscription->unsubscribe);
    EXPECT_EQ(subscription->total, 3);
}
