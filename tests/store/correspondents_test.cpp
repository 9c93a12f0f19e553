/*
 * Runs the queries about correspondents against a test mail database: whom the user has written
 * to, which contacts to suggest for typed text, and which stored mail answers a sent message. The
 * tests file mail through ingest, some of them then flag or damage rows with plain SQL, and
 * compare what the store functions return. Dates are milliseconds, and ranking, the name shown and
 * the choice of a reply all hang on them, so the small numbers in a test matter only relative to
 * each other.
 */
#include "mail_fixture.hpp"
#include "store/accounts.hpp"
#include "store/correspondents.hpp"
#include "store/sent_replies.hpp"
#include "store/statements.hpp"

#include <gtest/gtest.h>

using namespace wh;
using namespace std::chrono;

namespace {

class Correspondents : public test::MailDatabase {
protected:
    std::int64_t uid = 1;

    void mail(const std::string& folder, core::Contact from, std::vector<core::Contact> to,
              std::int64_t date, std::vector<core::Contact> cc = {}, bool bulk = false)
    {
        auto s = summary("<m" + std::to_string(uid) + "@example.com>", "Hello", date);
        s.from = std::move(from);
        s.to = std::move(to);
        s.cc = std::move(cc);
        s.isBulk = bulk;
        ingest(folder, uid++, s);
    }
    // The pattern reaches the query as it is, wildcards included, so callers write it in lower
    // case or build it with contains_pattern. A failed read is recorded as a test failure first;
    // the empty list returned after it therefore cannot pass for "nothing found".
    std::vector<store::ContactSuggestion> suggest(const std::string& pattern)
    {
        auto found = db->read_transaction(
            [&](platform::Connection& c) { return store::suggest_contacts(c, pattern, 8); });
        EXPECT_TRUE(found) << found.error().sentence();
        return found ? *found : std::vector<store::ContactSuggestion>{};
    }
};

const core::Contact me{"Me", "me@example.com"};

} // namespace

TEST_F(Correspondents, KnownRecipientsCountMessagesNotMentions)
{
    mail("Sent", me, {{"Bob", "bob@x.com"}, {"Me", "ME@example.com"}}, 1'000,
         {{"BOB", "Bob@X.com"}, {"list", "no-at-sign"}});
    mail("Sent", me, {{"Bob", "bob@x.com"}}, 1'500);
    // Outside Sent, the user's address in the From line proves nothing: anyone can write it.
    mail("INBOX", me, {{"Eve", "eve@x.com"}}, 2'000);
    mail("Archive", me, {{"Eve", "eve@x.com"}}, 2'500);
    mail("INBOX", {"Carl", "carl@x.com"}, {{"Dora", "dora@x.com"}}, 3'000);
    auto counts = store::known_recipients(*db);
    ASSERT_TRUE(counts) << counts.error().sentence();
    EXPECT_EQ(*counts, (std::map<std::string, std::int64_t>{{"bob@x.com", 2}}));

    // With no account left the answer is a success holding an empty map, which a caller can tell
    // apart from a failed read.
    sql("DELETE FROM account");
    counts = store::known_recipients(*db);
    ASSERT_TRUE(counts);
    EXPECT_TRUE(counts->empty());
}

// Lists longer than SQLite takes variables in one statement: own addresses, and sent mail
// with that many recipients and threads.
TEST_F(Correspondents, LongListsOfAddressesAndSentMail)
{
    // This is the address of the identity made for i = 39,999 below, near the end of the list. A
    // query that took in just the first part of the own addresses would miss this mail and count
    // Bob once instead of twice.
    mail("Sent", {"Alias", "me39999@example.com"}, {{"Bob", "bob@x.com"}}, 1'000);
    mail("Sent", me, {{"Bob", "bob@x.com"}}, 2'000);
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
        "INSERT INTO identity (id, accountID, payload) SELECT 'bulk' || i, 'acct-1', "
        "json_object('address', 'me' || i || '@example.com') FROM n");
    auto counts = store::known_recipients(*db);
    ASSERT_TRUE(counts) << counts.error().sentence();
    EXPECT_EQ(*counts, (std::map<std::string, std::int64_t>{{"bob@x.com", 2}}));

    auto reply = summary("<reply@x.com>", "Re: Plan", 9'000);
    reply.from = {"", "person39999@x.com"};
    reply.inReplyTo = "<sent39999@me>";
    ingest("INBOX", uid++, reply);
    std::vector<store::SentMessageRef> sent;
    // Only the last entry, i = 39,999, has the Message-ID and recipient of the stored reply. The
    // answer holds one optional for each sent message in the order given, so back() must carry the
    // reply and front(), sent to person0, must be empty. Work done in portions has to keep these
    // positions.
    for (int i = 0; i < 40000; ++i)
        sent.push_back({"Plan",
                        {"person" + std::to_string(i) + "@x.com"},
                        "<sent" + std::to_string(i) + "@me>",
                        "acct-1:<thread" + std::to_string(i) + "@me>",
                        test::at_ms(5'000)});
    auto found = db->read_transaction([&](platform::Connection& conn) {
        return store::find_replies_to_sent(conn, sent, {"me@example.com"});
    });
    ASSERT_TRUE(found) << found.error().sentence();
    ASSERT_EQ(found->size(), sent.size());
    ASSERT_TRUE(found->back());
    EXPECT_EQ(found->back()->messageID, "<reply@x.com>");
    EXPECT_FALSE(found->front());
}

TEST_F(Correspondents, WritingToSomeoneOutranksHearingFromThem)
{
    mail("INBOX", {"Heard Twice", "heard@x.com"}, {me}, 5'000);
    // The newer mail has no name, so "Heard Twice" from 5,000 has to outlast it.
    mail("INBOX", {"", "heard@x.com"}, {me}, 6'000);
    mail("Sent", me, {{"heard@x.com", "written@x.com"}}, 1'000);
    mail("INBOX", {"Newer Tie", "newer@x.com"}, {me}, 7'000);
    mail("INBOX", {"Older Tie", "older@x.com"}, {me}, 4'000);
    mail("INBOX", {"Promo", "deals@x.com"}, {me}, 8'000, {}, true);

    const auto found = suggest("%x.com%");
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0].address, "written@x.com");
    EXPECT_EQ(found[0].name, "heard@x.com") << "a name differing from this address still counts";
    EXPECT_EQ(found[1], (store::ContactSuggestion{"Heard Twice", "heard@x.com"}));
    EXPECT_EQ(found[2].address, "newer@x.com");
    EXPECT_EQ(found[3].address, "older@x.com");
    EXPECT_TRUE(suggest("%me@%").empty()) << "own addresses are never suggested";
    EXPECT_EQ(suggest("%twice%").size(), 1u) << "names match too";
}

// Mail that was judged junk says nothing about whom the user knows: its senders and the names
// it claims are not offered, while the same address heard from in ordinary mail still is.
TEST_F(Correspondents, JunkSpamPhishingAndBlockedSendersAreNotSuggested)
{
    mail("Junk", {"Parcel Service", "parcel@spam.test"}, {me}, 1'000);
    mail("INBOX", {"Your Bank", "bank@phish.test"}, {me}, 2'000);
    sql("UPDATE message SET isPhishing = 1 WHERE fromAddress = 'bank@phish.test'");
    mail("INBOX", {"Lottery", "win@spam.test"}, {me}, 3'000);
    sql("UPDATE message SET isSpam = 1 WHERE fromAddress = 'win@spam.test'");
    mail("INBOX", {"Bob", "bob@x.com"}, {me}, 4'000);
    // This mail and the next use Bob's address with other names and later dates, 5,000 and 6,000.
    // As the newest name is the one shown, getting "Bob" from 4,000 proves that names from junk
    // and phishing mail are dropped before the newest is picked.
    mail("Junk", {"Bob Your Boss", "bob@x.com"}, {me}, 5'000);
    mail("INBOX", {"Zed Spoofed", "bob@x.com"}, {me}, 6'000);
    // Chosen by name, since the address would also flag Bob's ordinary mail and take him out of
    // the answer.
    sql("UPDATE message SET isPhishing = 1 WHERE fromName = 'Zed Spoofed'");

    EXPECT_TRUE(suggest("%parcel%").empty());
    EXPECT_TRUE(suggest("%bank%").empty());
    EXPECT_TRUE(suggest("%win@%").empty());
    EXPECT_EQ(suggest("%bob%"), (std::vector<store::ContactSuggestion>{{"Bob", "bob@x.com"}}));

    // A blocked sender's mail is no acquaintance either, in whatever letter case it came.
    mail("INBOX", {"Pushy Seller", "Pushy@Sales.test"}, {me}, 7'000);
    mail("Trash", {"Pushy Seller", "pushy@sales.test"}, {me}, 8'000);
    ASSERT_EQ(suggest("%pushy%").size(), 1u);
    // The block is written in a third letter case, unlike either stored mail. The single hit
    // checked just before shows that it is the block that removes the seller.
    ASSERT_TRUE(store::set_senders_blocked(*db, {"PUSHY@sales.test"}, true, test::at_ms(9'000)));
    EXPECT_TRUE(suggest("%pushy%").empty());
}

// Typed text is lowered as Unicode text, so names and addresses are matched the same way:
// letters outside ASCII in capitals are found by what the user types in either case.
TEST_F(Correspondents, NamesOutsideAsciiAreFoundInAnyLetterCase)
{
    mail("INBOX", {"Élodie Martin", "elodie@x.fr"}, {me}, 1'000);
    mail("Sent", me, {{"Иван Петров", "ivan@x.ru"}}, 2'000);
    mail("INBOX", {"", "ÖDÖN@X.HU"}, {me}, 3'000);
    const struct {
        const char* pattern;
        const char* address;
    } cases[] = {
        {"%élodie%", "elodie@x.fr"}, {"%martin%", "elodie@x.fr"}, {"%иван%", "ivan@x.ru"},
        {"%петров%", "ivan@x.ru"},   {"%ödön@%", "ÖDÖN@X.HU"},
    };
    for (const auto& c : cases) {
        const auto found = suggest(c.pattern);
        ASSERT_EQ(found.size(), 1u) << c.pattern;
        EXPECT_EQ(found[0].address, c.address) << c.pattern;
    }
}

// An own address with capitals outside ASCII is still the user's own, wherever it is written
// in other letters; a correspondent written in two letter cases is one correspondent.
TEST_F(Correspondents, OwnAndCorrespondentAddressesFoldCapitalsOutsideAscii)
{
    sql("INSERT INTO identity (id, accountID, payload) VALUES ('ö', 'acct-1', "
        "json_object('address', 'JÖRG@Example.com'))");
    auto own = db->read_transaction(
        [](platform::Connection& c) { return store::select_own_addresses(c); });
    ASSERT_TRUE(own);
    // The set holds folded addresses and contains() looks for exact text, so whoever asks must
    // fold the address the same way first.
    EXPECT_TRUE(own->contains("jörg@example.com"));

    mail("Sent", {"Jörg", "Jörg@example.com"}, {{"Åsa", "ÅSA@x.se"}, {"", "jÖrg@EXAMPLE.com"}},
         1'000);
    mail("INBOX", {"Åsa", "åsa@x.se"}, {{"Jörg", "jörg@example.com"}}, 2'000);
    // From the user's address but filed in INBOX, so Åsa's count stays at 1.
    mail("INBOX", {"Jörg", "JÖRG@EXAMPLE.COM"}, {{"Åsa", "åsa@x.se"}}, 3'000);

    auto counts = store::known_recipients(*db);
    ASSERT_TRUE(counts) << counts.error().sentence();
    EXPECT_EQ(*counts, (std::map<std::string, std::int64_t>{{"åsa@x.se", 1}}));
    EXPECT_TRUE(suggest("%jörg%").empty()) << "own addresses are never suggested";
    const auto found = suggest("%åsa%");
    ASSERT_EQ(found.size(), 1u) << "one correspondent, not one per letter case";
    EXPECT_EQ(found[0].name, "Åsa");
}

// A damaged recipient list leaves that message's recipients out; the search still answers.
TEST_F(Correspondents, DamagedRecipientListsAreSkipped)
{
    mail("Sent", me, {{"Bob", "bob@x.com"}}, 1'000);
    mail("Sent", me, {{"Bea", "bea@x.com"}}, 2'000, {{"Ben", "ben@x.com"}});
    // The date picks out the second mail alone. Its "to" breaks off inside an object and its cc is
    // no JSON at all; SQLite's JSON functions raise an error on such text, which would end the
    // whole search and lose Bob as well.
    sql("UPDATE message SET \"to\" = '[{\"address\":', cc = 'not json' WHERE date = 2000");
    EXPECT_EQ(suggest("%b%"), (std::vector<store::ContactSuggestion>{{"Bob", "bob@x.com"}}));
}

// Someone who changed their name is shown by the name of their newest mail, however the old
// ones sort.
TEST_F(Correspondents, TheNewestNameIsShown)
{
    mail("INBOX", {"Zoe Maiden", "zoe@x.com"}, {me}, 2'000);
    // "Zz" sorts after "Zoe", so this name would win if names were compared by alphabet. Its date
    // lies before 1970 and is negative, which must still order below 2,000.
    mail("INBOX", {"Zz Forged Past", "zoe@x.com"}, {me}, -5'000);
    mail("Sent", me, {{"Zoe Married", "zoe@x.com"}}, 9'000);
    // The newest mail of all gives no name and must not blank out the one from 9,000, which is
    // taken from a recipient entry and not from a sender.
    mail("INBOX", {"", "zoe@x.com"}, {me}, 12'000);
    EXPECT_EQ(suggest("%zoe%"),
              (std::vector<store::ContactSuggestion>{{"Zoe Married", "zoe@x.com"}}));
}

// What the user types is looked for as it is: "%" and "_" are no wildcards.
TEST_F(Correspondents, TypedWildcardsMatchOnlyThemselves)
{
    mail("INBOX", {"", "a_b@x.com"}, {me}, 1'000);
    mail("INBOX", {"", "axb@x.com"}, {me}, 2'000);
    mail("INBOX", {"100% Sure", "sure@x.com"}, {me}, 3'000);
    mail("INBOX", {"Back\\Slash", "slash@x.com"}, {me}, 4'000);
    const struct {
        const char* typed;
        std::vector<std::string> addresses;
    } cases[] = {
        {"a_b", {"a_b@x.com"}},  {"%", {"sure@x.com"}},     {"_", {"a_b@x.com"}},
        {"\\", {"slash@x.com"}}, {"k\\s", {"slash@x.com"}}, {"%@", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& found : suggest(store::contains_pattern(c.typed)))
            got.push_back(found.address);
        EXPECT_EQ(got, c.addresses) << c.typed;
    }
}

// Mail from someone who gives no name carries their address, as written, where the name goes,
// while the address itself is kept in lower case: that copy in other letters is no name either.
TEST_F(Correspondents, AddressWrittenAsNameInOtherLettersIsNoName)
{
    mail("INBOX", {"John.Smith@Company.com", "john.smith@company.com"}, {me}, 1'000);
    mail("INBOX", {"John Smith", "john.smith@company.com"}, {me}, 2'000);
    mail("INBOX", {"ANN@X.COM", "ann@x.com"}, {me}, 3'000);
    EXPECT_EQ(suggest("%company%"),
              (std::vector<store::ContactSuggestion>{{"John Smith", "john.smith@company.com"}}));
    // With no other mail from Ann there is no name left, and the answer is nullopt instead of the
    // address repeated or an empty text.
    EXPECT_EQ(suggest("%ann@%"),
              (std::vector<store::ContactSuggestion>{{std::nullopt, "ann@x.com"}}));
}

namespace {

struct ReplyCase {
    const char* name;
    std::string from;
    // Added to the time of sending; a negative value dates the reply before the message it
    // answers.
    std::int64_t offset_ms;
    std::string subject;
    std::optional<std::string> inReplyTo;
    // Left empty, the test makes up a new ID from uid. It is set only to give the stored mail the
    // sent message's own ID.
    std::optional<std::string> messageID;
    bool autoReply;
    bool isReply;
};

} // namespace

TEST_F(Correspondents, RepliesToSentMail)
{
    const std::int64_t sent_at = 1'000'000'000;
    const std::int64_t day = 86'400'000;
    // Mail whose In-Reply-To names "<sent@me>" counts even from a stranger, with another subject
    // or an earlier date. Without that link it must come from a recipient, carry the subject
    // behind "Re:" and be dated after the sending, within a limit that lies between 29 and 31
    // days. The user's own mail, automatic replies, bounces and a copy with the same ID are
    // refused even when linked.
    const ReplyCase cases[] = {
        {"recipient, same instant", "bob@x.com", 0, "Re: Budget", std::nullopt, std::nullopt,
         false, false},
        {"one second later", "stranger@y.com", 1'000, "Other", "<sent@me>", std::nullopt, false,
         true},
        // The replier's clock runs behind: the header still names our message.
        {"linked, dated before", "bob@x.com", -120'000, "Re: Budget", "<sent@me>", std::nullopt,
         false, true},
        {"recipient, dated before", "bob@x.com", -120'000, "Re: Budget", std::nullopt,
         std::nullopt, false, false},
        {"from myself", "Me@Example.com", 1'000, "Re: Budget", "<sent@me>", std::nullopt, false,
         false},
        {"automatic reply", "bob@x.com", 1'000, "Re: Budget", "<sent@me>", std::nullopt, true,
         false},
        {"bounce", "MAILER-DAEMON@relay.org", 1'000, "Re: Budget", "<sent@me>", std::nullopt, false,
         false},
        {"copy of itself", "bob@x.com", 1'000, "Budget", "<sent@me>", "<sent@me>", false, false},
        {"recipient, 29 days", "bob@x.com", 29 * day, "RE: Budget", std::nullopt, std::nullopt,
         false, true},
        {"recipient, 31 days", "bob@x.com", 31 * day, "RE: Budget", std::nullopt, std::nullopt,
         false, false},
        {"not a recipient", "eve@x.com", day, "Re: Budget", std::nullopt, std::nullopt, false,
         false},
    };
    for (const auto& c : cases) {
        // A reply left from the case before would answer for this one too.
        sql("DELETE FROM message");
        auto s = summary(c.messageID.value_or("<c" + std::to_string(uid) + "@x.com>"), c.subject,
                         sent_at + c.offset_ms);
        s.from = {"", c.from};
        s.inReplyTo = c.inReplyTo;
        s.isAutoReply = c.autoReply;
        ingest("INBOX", uid++, s);
        // The recipient is written in other letters than the stored sender, so the comparison has
        // to ignore case. The thread is one that no case relies on, which leaves header, sender,
        // subject and date to decide. The sent message exists only as this reference and is not
        // filed.
        const store::SentMessageRef sent{
            "Budget", {"Bob@X.com"}, "<sent@me>", "other-thread", test::at_ms(sent_at)};
        auto found = db->read_transaction([&](platform::Connection& conn) {
            return store::find_replies_to_sent(conn, {sent}, {"me@example.com"});
        });
        ASSERT_TRUE(found) << c.name << ": " << found.error().sentence();
        ASSERT_EQ(found->size(), 1u);
        EXPECT_EQ(found->front().has_value(), c.isReply) << c.name;
    }
}

TEST_F(Correspondents, EarliestReplyForEverySentMessage)
{
    const std::int64_t sent_at = 1'000'000;
    // The later reply is filed first and linked through References, the earlier one second, in
    // another folder and through In-Reply-To. So the date has to pick the earliest, not the order
    // of filing.
    auto later = summary("<later@x.com>", "Re: Plan", sent_at + 9'000);
    later.from = {"", "bob@x.com"};
    later.references = {"<plan@me>"};
    ingest("INBOX", 1, later);
    auto earlier = summary("<earlier@x.com>", "Re: Plan", sent_at + 5'000);
    earlier.from = {"", "bob@x.com"};
    earlier.inReplyTo = "<plan@me>";
    ingest("Archive", 2, earlier);

    // The first entry is linked to both replies and takes the one at +5,000. The fourth has no ID
    // and finds its reply by recipient and subject; being sent at +6,000 it must pass over +5,000
    // and take +9,000.
    const std::vector<store::SentMessageRef> sent{
        {"Plan", {"bob@x.com"}, "<plan@me>", std::nullopt, test::at_ms(sent_at)},
        {"Plan", {"carl@x.com"}, std::nullopt, std::nullopt, test::at_ms(sent_at)},
        {"", {"bob@x.com"}, std::nullopt, std::nullopt, test::at_ms(sent_at)},
        {"Plan", {"bob@x.com"}, std::nullopt, std::nullopt, test::at_ms(sent_at + 6'000)},
        // Only the thread links it: the reply came from someone it was not sent to.
        {"Other", {"carl@x.com"}, std::nullopt, thread_of("acct-1/INBOX#1"),
         test::at_ms(sent_at + 6'000)},
    };
    auto found = db->read_transaction([&](platform::Connection& conn) {
        return store::find_replies_to_sent(conn, sent, {"me@example.com"});
    });
    ASSERT_TRUE(found) << found.error().sentence();
    ASSERT_EQ(found->size(), 5u);
    ASSERT_TRUE((*found)[0]);
    EXPECT_EQ((*found)[0]->messageID, "<earlier@x.com>");
    EXPECT_FALSE((*found)[1]) << "no link and not from a recipient";
    EXPECT_FALSE((*found)[2]) << "an empty subject cannot be matched";
    ASSERT_TRUE((*found)[3]);
    EXPECT_EQ((*found)[3]->messageID, "<later@x.com>");
    ASSERT_TRUE((*found)[4]);
    EXPECT_EQ((*found)[4]->messageID, "<later@x.com>");
}

TEST_F(Correspondents, TheMailASentMessageAnswersIsNoReplyToIt)
{
    // Bob's clock runs an hour ahead: his question is dated after the user's answer to it.
    const std::int64_t sent_at = 1'000'000;
    auto question = summary("<ask@x.com>", "Plan", sent_at + 3'600'000);
    question.from = {"", "bob@x.com"};
    ingest("INBOX", 1, question);
    auto answer = summary("<plan-re@me>", "Re: Plan", sent_at);
    answer.from = {"", "me@example.com"};
    answer.inReplyTo = "<ask@x.com>";
    answer.references = {"<ask@x.com>"};
    ingest("Sent", 2, answer);
    const auto thread = thread_of("acct-1/INBOX#1");
    // Without a shared thread the check at the end would pass for the wrong reason. Here thread,
    // sender, subject and date all speak for the question being a reply, and only the stored
    // answer's reference to it speaks against.
    ASSERT_EQ(thread_of("acct-1/Sent#2"), thread);

    const std::vector<store::SentMessageRef> sent{
        {"Re: Plan", {"bob@x.com"}, "<plan-re@me>", thread, test::at_ms(sent_at)}};
    auto found = db->read_transaction([&](platform::Connection& conn) {
        return store::find_replies_to_sent(conn, sent, {"me@example.com"});
    });
    ASSERT_TRUE(found) << found.error().sentence();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_FALSE(found->front()) << "Bob's question was taken for his answer";
}

TEST_F(Correspondents, AwaitingReplyRowsReadRecipientsInOrder)
{
    mail("Sent", me, {{"Bob", "bob@x.com"}, {"", "dan@x.com"}}, 7'000, {{"Cy", "cy@x.com"}});
    // Runs before the second mail is filed, so only the first loses its cc: Cy is missing from its
    // recipients, while Bob and Dan from "to" are still read.
    sql("UPDATE message SET cc = 'not json'");
    mail("Sent", me, {{"Eve", "eve@x.com"}}, 8'000, {{"Flo", "flo@x.com"}});
    auto rows = db->read_transaction([](platform::Connection& c) {
        // The reader takes its values from the row by position, so the columns must stay in this
        // order. It gives back the row id paired with the message, recipients from "to" before
        // those from cc.
        return store::query_rows(c,
                                 "SELECT id, messageID, threadID, subject, date, \"to\", cc FROM "
                                 "message ORDER BY date",
                                 store::read_awaiting_reply_row);
    });
    ASSERT_TRUE(rows) << rows.error().sentence();
    ASSERT_EQ(rows->size(), 2u);
    const auto& [id, first] = (*rows)[0];
    EXPECT_EQ(id, "acct-1/Sent#1");
    EXPECT_EQ(first.recipients, (std::vector<std::string>{"bob@x.com", "dan@x.com"}));
    EXPECT_EQ(first.messageID, "<m1@example.com>");
    EXPECT_EQ(first.date, test::at_ms(7'000));
    EXPECT_EQ((*rows)[1].second.recipients, (std::vector<std::string>{"eve@x.com", "flo@x.com"}));
}
