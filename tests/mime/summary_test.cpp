#include "mime/summary.hpp"

#include <cctype>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <sstream>

namespace {

using namespace wh::mime;
using wh::core::Contact;
using wh::core::Timestamp;
using namespace std::chrono_literals;

std::string fixture(const std::string& name)
{
    std::ifstream in(std::string(WH_FIXTURES_DIR) + "/mail/" + name, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    EXPECT_FALSE(buffer.str().empty()) << name;
    return buffer.str();
}

Timestamp at(std::chrono::sys_seconds seconds)
{
    return Timestamp(seconds.time_since_epoch());
}

const Timestamp internal_date = at(std::chrono::sys_days{std::chrono::year{2024} / 5 / 6} + 7h);
const Timestamp now = at(std::chrono::sys_days{std::chrono::year{2025} / 1 / 1});

FetchDetails details()
{
    FetchDetails d;
    d.uid = 42;
    d.internalDate = internal_date;
    d.size = 1234;
    d.isSeen = true;
    d.attachmentNames = {"a.pdf"};
    return d;
}

TEST(MessageSummary, UnreadableHeaderBlockGivesThePlaceholder)
{
    const auto summary =
        summarize_message_headers(fixture("unparseable-headers.eml"), details(), now);
    EXPECT_EQ(summary.subject, "(no subject)");
    EXPECT_EQ(summary.from, (Contact{"Unknown sender", ""}));
    EXPECT_EQ(summary.date, internal_date);
    EXPECT_FALSE(summary.messageID);
    EXPECT_TRUE(summary.to.empty());
    EXPECT_FALSE(summary.checkedBy);
    EXPECT_EQ(summary.uid, 42u);
    EXPECT_EQ(summary.size, 1234u);
    EXPECT_TRUE(summary.isSeen);
    EXPECT_TRUE(summary.hasAttachments);

    FetchDetails without_date = details();
    without_date.internalDate.reset();
    EXPECT_EQ(summarize_message_headers("", without_date, now).date, now);
}

TEST(MessageSummary, InvalidLastDateFallsBackToTheServerDate)
{
    const auto summary = summarize_message_headers(fixture("two-dates.eml"), details(), now);
    EXPECT_EQ(summary.date, internal_date);
    EXPECT_EQ(summary.checkedBy, "-");
    EXPECT_FALSE(summary.authentication);
}

TEST(MessageSummary, ReadsANewsletterHeaderBlock)
{
    const auto s = summarize_message_headers(fixture("newsletter-headers.eml"), details(), now);
    EXPECT_EQ(s.subject, "Caf\u00E9 news");
    EXPECT_EQ(s.date, at(std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + 7h + 30min));
    EXPECT_EQ(s.messageID, "<20240301.ABC@News.Example.com>");
    EXPECT_EQ(s.inReplyTo, "<first@example.com>");
    EXPECT_EQ(s.references, (std::vector<std::string>{"<one@example.com>", "<two@example.com>"}));
    EXPECT_EQ(s.from, (Contact{"Example News", "news@example.com"}));
    EXPECT_EQ(s.replyTo, (Contact{"Replies@Example.com", "replies@example.com"}));
    EXPECT_EQ(s.to, (std::vector<Contact>{{"anna@example.com", "anna@example.com"},
                                          {"Bob", "bob@example.org"},
                                          {"carol@example.net", "carol@example.net"}}));
    EXPECT_TRUE(s.cc.empty());
    // Only the topmost Authentication-Results header counts.
    ASSERT_TRUE(s.authentication);
    EXPECT_FALSE(s.authentication->spf);
    EXPECT_TRUE(s.authentication->dkim);
    EXPECT_EQ(s.authentication->mailedBy, "news.example.com");
    EXPECT_EQ(s.authentication->signedBy, "news.example.com");
    EXPECT_EQ(s.checkedBy, "mx.example.net");
    EXPECT_TRUE(s.isBulk);
    EXPECT_EQ(s.listID, "Example News <news.example.com>");
    ASSERT_TRUE(s.unsubscribe);
    EXPECT_EQ(s.unsubscribe->mailto, "mailto:leave@example.com?subject=Leave%20now");
    EXPECT_EQ(s.unsubscribe->https, "https://example.com/unsub?id=1");
    EXPECT_TRUE(s.unsubscribe->oneClick);
    EXPECT_FALSE(s.isAutoReply);
}

MessageSummary summarize(const std::string& headers)
{
    return summarize_message_headers(headers + "\r\n", details(), now);
}

// The receiving server's header stays the one read when it quotes a sender's 8-bit address:
// the header the sender wrote below it, in the server's name, never takes its place.
TEST(MessageSummary, ServerVerdictWithEightBitBytesIsNotReplacedByAForgedOne)
{
    const auto s = summarize("Authentication-Results: mx.example.net; spf=fail "
                             "smtp.mailfrom=caf\xE9@evil.example; dkim=none; dmarc=fail\r\n"
                             "Authentication-Results: mx.example.net; spf=pass "
                             "smtp.mailfrom=bank.example; dkim=pass header.d=bank.example; "
                             "dmarc=pass\r\n"
                             "From: Bank <alerts@bank.example>\r\n");
    ASSERT_TRUE(s.authentication);
    EXPECT_FALSE(s.authentication->spf);
    EXPECT_FALSE(s.authentication->dkim);
    EXPECT_FALSE(s.authentication->dmarc);
    EXPECT_EQ(s.authentication->mailedBy, "evil.example");
    EXPECT_EQ(s.checkedBy, "mx.example.net");
}

// The server checks DMARC for one From domain, and which one it takes when there are several is
// its own: a pass vouches for the sender shown only when it is the one domain, or the domain
// the result names.
TEST(MessageSummary, DmarcPassVouchesOnlyForTheDomainItChecked)
{
    const std::string verdict = "Authentication-Results: mx.example.net; spf=pass "
                                "smtp.mailfrom=evil.example; dkim=pass header.d=evil.example; "
                                "dmarc=pass";
    const struct {
        const char* checked;
        const char* from;
        bool dmarc;
    } cases[] = {
        {"", "From: Evil <x@evil.example>\r\n", true},
        {"", "From: x@evil.example\r\nFrom: Bank <alerts@bank.example>\r\n", false},
        {"", "From: Bank <alerts@bank.example>, x@evil.example\r\n", false},
        {"", "From: x@Evil.example\r\nfrom: Ann <ann@evil.example>\r\n", true},
        {"", "From: x@evil.example\r\nFrom: undisclosed-recipients:;\r\n", true},
        {" header.from=evil.example", "From: x@EVIL.example\r\n", true},
        {" header.from=evil.example", "From: \"x@evil.example\" <alerts@bank.example>\r\n",
         false},
        {" header.from=evil.example", "From: undisclosed-recipients:;\r\n", false},
    };
    for (const auto& c : cases) {
        const auto s = summarize(verdict + c.checked + "\r\n" + c.from);
        ASSERT_TRUE(s.authentication) << c.from;
        EXPECT_EQ(s.authentication->dmarc, c.dmarc) << c.from;
        EXPECT_TRUE(s.authentication->spf && s.authentication->dkim) << c.from;
        EXPECT_EQ(s.authentication->signedBy, "evil.example") << c.from;
    }
}

TEST(MessageSummary, UnsubscribeAndBulkRules)
{
    auto s = summarize("From: a@b.example\r\nList-Unsubscribe: <https://x.example/u>\r\n");
    ASSERT_TRUE(s.unsubscribe);
    EXPECT_FALSE(s.unsubscribe->oneClick);

    s = summarize("From: a@b.example\r\nList-Unsubscribe: <mailto:u@x.example>\r\n"
                  "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n");
    ASSERT_TRUE(s.unsubscribe);
    EXPECT_FALSE(s.unsubscribe->oneClick);

    s = summarize("From: a@b.example\r\nList-Unsubscribe: <http://x.example/u>\r\n");
    EXPECT_FALSE(s.unsubscribe);
    EXPECT_TRUE(s.isBulk);

    EXPECT_TRUE(summarize("From: a@b.example\r\nPrecedence: JUNK\r\n").isBulk);
    EXPECT_FALSE(summarize("From: a@b.example\r\nPrecedence: first-class\r\n").isBulk);
}

TEST(MessageSummary, AutoReplies)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Auto-Submitted: no", false},
        {"Auto-Submitted: auto-replied", true},
        {"X-Autoreply: ", true},
        {"X-Autorespond: yes", true},
        {"Precedence: auto_reply", true},
        {"Subject: Automatic reply: away", true},
        {"Subject: Re: out of office", false},
        // Read receipts and delivery reports answer nothing, whoever sends them.
        {"Content-Type: multipart/report; report-type=disposition-notification;\r\n"
         " boundary=\"b\"",
         true},
        {"Content-Type: Multipart/Report; report-type=delivery-status; boundary=b", true},
        {"Content-Type: multipart/mixed; boundary=\"report\"", false},
    };
    for (const auto& [header, expected] : cases)
        EXPECT_EQ(summarize("From: a@b.example\r\n" + header + "\r\n").isAutoReply, expected)
            << header;
}

TEST(MessageSummary, MissingSenderAndIds)
{
    const auto s = summarize("Subject: hi\r\nMessage-ID: <no-at-sign>\r\nIn-Reply-To: <x@>\r\n");
    EXPECT_EQ(s.from, (Contact{"Unknown sender", ""}));
    EXPECT_FALSE(s.messageID);
    EXPECT_FALSE(s.inReplyTo);
    EXPECT_EQ(s.date, internal_date);
}

// A carriage return without a line feed ends a line, also one of a server's trace headers that
// the summary sets aside: the field after it is read, not dropped with the trace.
TEST(MessageSummary, BareCarriageReturnAfterATraceHeaderKeepsTheNextField)
{
    const auto s = summarize("Received: from relay.example\rSubject: Hello\r\n"
                             "DKIM-Signature: v=1\r\tb=abc\rFrom: Ann <ann@example.org>\r\n");
    EXPECT_EQ(s.subject, "Hello");
    EXPECT_EQ(s.from, (Contact{"Ann", "ann@example.org"}));
}

// Groups do not nest in mail; a sender that nests a few hundred thousand of them must not take
// the program down, on any of the address headers the parser reads itself.
TEST(MessageSummary, DeeplyNestedGroupsAreReadWithoutRecursion)
{
    std::string groups;
    for (int i = 0; i < 300000; ++i)
        groups += "g:";
    for (const char* name : {"From", "To", "Cc", "Bcc", "Sender", "Reply-To"}) {
        const auto s = summarize(std::string("Subject: hi\r\nTo: Ann <ann@x.example>\r\n") + name +
                                 ": " + groups + "evil@x.example\r\n");
        EXPECT_EQ(s.subject, "hi") << name;
    }
    // Folded over many lines, with spaces before the colon.
    std::string folded = "Subject: hi\r\nCC  :";
    for (int i = 0; i < 100000; ++i)
        folded += " g:g:g:\r\n";
    EXPECT_EQ(summarize(folded + "\r\n").subject, "hi");

    // A real group and colons in display names stay as written.
    const auto group = summarize("To: Team: Ann <ann@x.example>, \"Bo: B\" <bo@x.example>;\r\n");
    EXPECT_EQ(group.to,
              (std::vector<Contact>{{"Ann", "ann@x.example"}, {"Bo: B", "bo@x.example"}}));
}

// The modules of the system's character-set converters that are loaded now.
std::set<std::string> loaded_charset_modules()
{
    std::ifstream maps("/proc/self/maps");
    std::set<std::string> modules;
    for (std::string line; std::getline(maps, line);)
        if (const auto at = line.find("/gconv/"); at != std::string::npos)
            modules.insert(line.substr(at + 7));
    return modules;
}

// A subject of encoded words in many charsets in turn loaded and unloaded a converter module
// for every word: once named, a charset's module stays loaded.
TEST(MessageSummary, CharsetsOfEncodedWordsStayLoaded)
{
    const std::pair<const char*, const char*> charsets[] = {
        {"iso-8859-3", "ISO8859-3.so"},
        {"iso-8859-4", "ISO8859-4.so"},
        {"iso-8859-6", "ISO8859-6.so"},
        {"iso-8859-8", "ISO8859-8.so"},
        {"iso-8859-10", "ISO8859-10.so"},
        {"iso-8859-13", "ISO8859-13.so"},
        {"iso-8859-14", "ISO8859-14.so"},
        {"iso-8859-16", "ISO8859-16.so"},
        {"cp1255", "CP1255.so"},
        {"cp1257", "CP1257.so"},
        {"cp1258", "CP1258.so"},
        {"koi8-t", "KOI8-T.so"},
        {"armscii-8", "ARMSCII-8.so"},
        {"georgian-ps", "GEORGIAN-PS.so"},
        {"cp850", "IBM850.so"},
        {"cp852", "IBM852.so"},
        {"cp866", "IBM866.so"},
        {"cp437", "IBM437.so"},
        {"cp737", "CP737.so"},
        {"cp775", "CP775.so"},
        {"cp855", "IBM855.so"},
        {"cp857", "IBM857.so"},
        {"cp860", "IBM860.so"},
        {"cp861", "IBM861.so"},
        {"cp862", "IBM862.so"},
        {"cp863", "IBM863.so"},
        {"cp864", "IBM864.so"},
        {"cp865", "IBM865.so"},
        {"cp869", "IBM869.so"},
        {"tcvn", "TCVN5712-1.so"},
        {"viscii", "VISCII.so"},
        {"koi8-ru", "KOI8-RU.so"},
        {"hp-roman8", "HP-ROMAN8.so"},
        {"mik", "MIK.so"},
        {"pt154", "PT154.so"},
        {"rk1048", "RK1048.so"},
    };
    std::string subject;
    for (int round = 0; round < 3; ++round)
        for (const auto& [charset, module] : charsets)
            subject += std::string("=?") + charset + "?q?a?= ";
    const auto s = summarize("Subject: " + subject + "\r\n");
    EXPECT_EQ(s.subject, std::string(3 * std::size(charsets), 'a'));
    const auto loaded = loaded_charset_modules();
    for (const auto& [charset, module] : charsets)
        EXPECT_TRUE(loaded.contains(module)) << charset;

    // The same for the words of a single value, as attachment names are read.
    const char* const more[] = {
        "ibm037",  "ibm273",  "ibm277",  "ibm278",  "ibm280",  "ibm284",  "ibm285",  "ibm297",
        "ibm420",  "ibm424",  "ibm500",  "ibm870",  "ibm871",  "ibm875",  "ibm880",  "ibm905",
        "ibm918",  "ibm1026", "ibm1047", "ibm1140", "ibm1141", "ibm1142", "ibm1143", "ibm1144",
        "ibm1145", "ibm1146", "ibm1147", "ibm1148", "ibm1149", "cp1125",  "cp1256"};
    std::string value;
    for (int round = 0; round < 3; ++round)
        for (const char* charset : more)
            value += std::string("=?") + charset + "?q?a?= ";
    EXPECT_FALSE(join_encoded_words(value).empty());
    const auto now_loaded = loaded_charset_modules();
    for (std::string charset : more) {
        for (char& c : charset)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_TRUE(now_loaded.contains(charset + ".so")) << charset;
    }
}

// Threading ids: comments never join an id, and the old phrased In-Reply-To form names the
// sender's address before the parent's id.
TEST(MessageSummary, ThreadingIdsFromCommentsAndPhrasedHeaders)
{
    struct Case {
        const char* header;
        std::optional<std::string> messageID;
        std::optional<std::string> inReplyTo;
    } cases[] = {
        {"Message-ID: <abc@example.org> (added by relay)\r\n", "<abc@example.org>", {}},
        {"Message-ID: (relay) abc@example.org\r\n", "<abc@example.org>", {}},
        {"Message-ID: <abc@example.org>\r\n", "<abc@example.org>", {}},
        {"In-Reply-To: <p@x.example> <q@x.example>\r\n", {}, "<p@x.example>"},
        {"In-Reply-To: <p@x.example> (Ann <ann@x.example>)\r\n", {}, "<p@x.example>"},
        {"In-Reply-To: Message from Ann Smith <ann@x.example>\r\n"
         " of \"Mon, 01 Jan 2024 10:00:00 +0100\" <p@x.example>\r\n",
         {},
         "<p@x.example>"},
        {"In-Reply-To: Your message of \"Mon, 01 Jan 2024\"\r\n <p@x.example>\r\n",
         {},
         "<p@x.example>"},
    };
    for (const auto& c : cases) {
        const auto s = summarize(c.header);
        EXPECT_EQ(s.messageID, c.messageID) << c.header;
        EXPECT_EQ(s.inReplyTo, c.inReplyTo) << c.header;
    }
}

// A References header of thousands of ids keeps the first and the latest ones.
TEST(MessageSummary, VeryLongReferencesKeepTheirEnds)
{
    std::string references = "References:";
    for (int i = 0; i < 5000; ++i)
        references += " <" + std::to_string(i) + "@x.example>";
    const auto s = summarize(references + "\r\n");
    ASSERT_EQ(s.references.size(), max_references);
    EXPECT_EQ(s.references.front(), "<0@x.example>");
    EXPECT_EQ(s.references[1], "<" + std::to_string(5000 - max_references + 1) + "@x.example>");
    EXPECT_EQ(s.references.back(), "<4999@x.example>");

    references = "References:";
    for (std::size_t i = 0; i < max_references; ++i)
        references += " <" + std::to_string(i) + "@x.example>";
    EXPECT_EQ(summarize(references + "\r\n").references.size(), max_references);
}

// Subjects in stateful character sets split into several encoded-words, and unencoded 8-bit
// subjects in the charset the body declares.
TEST(MessageSummary, SubjectsInJapaneseKoreanAndTurkish)
{
    struct Case {
        std::string headers;
        std::string subject;
    } cases[] = {
        {"Subject: =?ISO-2022-JP?B?GyRCRnxLXDhsJE4bKEI=?=\r\n "
         "=?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?=\r\n",
         "\u65E5\u672C\u8A9E\u306E\u30C6\u30B9\u30C8"},
        {"Subject: Re: =?iso-2022-jp?B?GyRCRnxLXDhsJE4bKEI=?= and\r\n"
         " =?ISO-2022-JP*ja?B?GyRCJUYlOSVIGyhC?= =?UTF-8?Q?=C3=9C_x?=\r\n",
         "Re: \u65E5\u672C\u8A9E\u306E and \u30C6\u30B9\u30C8\u00DC x"},
        {"Subject: =?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?= =?broken\r\n", "\u30C6\u30B9\u30C8 =?broken"},
        {"Content-Type: text/plain; charset=\"EUC-KR\"\r\nSubject: \xbe\xc8\xb3\xe7\xc7\xcf"
         "\xbc\xbc\xbf\xe4\r\n",
         "\uC548\uB155\uD558\uC138\uC694"},
        {"Content-Type: text/plain; charset=iso-8859-9\r\nSubject: G\xfcle \xde\xfckr\xfc\r\n",
         "G\u00FCle \u015E\u00FCkr\u00FC"},
        {"Content-Type: text/plain; charset=shift_jis\r\nSubject: \x93\xfa\x96\x7b\x8c\xea\r\n",
         "\u65E5\u672C\u8A9E"},
        // UTF-8 stays UTF-8 whatever the body says; without a declared set Latin-1 serves.
        {"Content-Type: text/plain; charset=euc-kr\r\nSubject: caf\xc3\xa9\r\n", "caf\u00E9"},
        {"Subject: caf\xe9\r\n", "caf\u00E9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(summarize(c.headers).subject, c.subject) << c.headers;
}

// Neighbouring encoded-words as mailers split long headers: every word counts even after one
// whose base64 ends in padding, a character split between two words comes out whole, and the
// Windows characters that ISO-8859-1 words carry are read as such.
TEST(MessageSummary, EncodedWordsNextToEachOther)
{
    struct Case {
        std::string header;
        std::string subject;
    } cases[] = {
        {"=?UTF-8?B?QQ==?= =?UTF-8?B?Qg==?= =?UTF-8?B?Qw==?=", "ABC"},
        {"=?UTF-8?B?w6nDqQ==?=\r\n =?utf-8?B?YWJj?=", "\u00E9\u00E9abc"},
        {"=?UTF-8?B?5pel5g==?= =?UTF-8?B?nKw=?=", "\u65E5\u672C"},
        {"=?UTF-8?Q?=E6=97?=\r\n\t=?UTF-8?Q?=A5_x?=", "\u65E5 x"},
        {"Re: =?ISO-8859-1?B?6Q==?= =?UTF-8?B?w6k=?= end", "Re: \u00E9\u00E9 end"},
        {"=?iso-8859-1?Q?=93quoted=94_caf=E9?=", "\u201Cquoted\u201D caf\u00E9"},
        // A space that ends a word is kept.
        {"=?UTF-8?Q?Hello_?= =?UTF-8?Q?World_?=\r\n =?UTF-8?Q?=C3=A9?=", "Hello World \u00E9"},
        {"=?ks_c_5601-1987?B?vsiz58fPvLy/5A==?= =?x-unknown?Q?abc?=",
         "\uC548\uB155\uD558\uC138\uC694abc"},
        {"a=?UTF-8?Q?b?=c =?broken", "abc =?broken"},
        // A word with a blank inside is still read; an opener that nothing closes is text.
        {"=?UTF-8?Q?a b?= =?UTF-8?Q?c?= =?a?B?x", "a bc =?a?B?x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(summarize("Subject: " + c.header + "\r\n").subject, c.subject) << c.header;

    // A Subject of thousands of unclosed openers, read by the rules alone, still has its
    // words joined.
    std::string openers;
    for (int i = 0; i < 5000; ++i)
        openers += "=?a?B?x ";
    EXPECT_EQ(summarize("Subject: =?UTF-8?B?w6k=?= =?UTF-8?B?w6k=?= " + openers + "\r\n").subject,
              "\u00E9\u00E9 " + openers.substr(0, openers.size() - 1));

    const auto s = summarize("From: =?UTF-8?B?QW4=?= =?UTF-8?B?bg==?= =?UTF-8?B?IFM=?=\r\n"
                             " <ann@x.example>\r\n"
                             "To: \"=?UTF-8?B?TGVl?= =?UTF-8?B?LA==?= =?UTF-8?B?IEJv?=\" "
                             "<bo@x.example>, c@x.example\r\n");
    EXPECT_EQ(s.from, (Contact{"Ann S", "ann@x.example"}));
    EXPECT_EQ(s.to,
              (std::vector<Contact>{{"Lee, Bo", "bo@x.example"}, {"c@x.example", "c@x.example"}}));
}

// Encoded words can carry any byte: the line breaks, escapes and C1 controls they decode to
// become spaces in the subject and the names, a tab stays.
TEST(MessageSummary, ControlCharactersInDecodedTextBecomeSpaces)
{
    const auto s = summarize("Subject: =?UTF-8?Q?Pay=0D=0ABcc:_x=1B[2J=7F=C2=85end=09tab?=\r\n"
                             "From: =?UTF-8?Q?Ann=0ASmith=07?= <ann@x.example>\r\n"
                             "To: =?UTF-8?B?wps=?= <bo@x.example>\r\n");
    EXPECT_EQ(s.subject, "Pay  Bcc: x [2J  end\ttab");
    EXPECT_EQ(s.from, (Contact{"Ann Smith", "ann@x.example"}));
    EXPECT_EQ(s.to, (std::vector<Contact>{{"bo@x.example", "bo@x.example"}}));
}

// A header naming thousands of recipients keeps the first ones, in order, however they are
// written: one by one or as members of a group.
TEST(MessageSummary, RecipientsOfOneHeaderAreBounded)
{
    std::string plain;
    std::string group = "list:";
    for (int i = 0; i < 30'000; ++i) {
        const std::string address = "r" + std::to_string(i) + "@x.example";
        plain += (i == 0 ? "" : ", ") + address;
        group += (i == 0 ? " " : ", ") + address;
    }
    group += ";";
    const auto s = summarize("To: " + plain + "\r\nCc: " + group + "\r\n");
    for (const auto* list : {&s.to, &s.cc}) {
        ASSERT_EQ(list->size(), max_header_contacts);
        EXPECT_EQ(list->front().address, "r0@x.example");
        EXPECT_EQ(list->back().address, "r999@x.example");
    }
}

// A Date header beyond 2262 keeps its year rather than wrapping round.
TEST(MessageSummary, FarDateHeaderKeepsItsYear)
{
    FetchDetails arrived = details();
    arrived.internalDate = at(std::chrono::sys_days{std::chrono::year{2300} / 1 / 1});
    const auto s =
        summarize_message_headers("Date: Sat, 1 Jan 2300 00:00:00 +0100\r\n\r\n", arrived, now);
    EXPECT_EQ(s.date, at(std::chrono::sys_days{std::chrono::year{2299} / 12 / 31} + 23h));
}

// A Date up to a day ahead is a clock running ahead and stands; a later one would keep the
// message on top of every list, and the arrival time takes its place. A Date long after the
// server's internal date but before the time of reading stands as well: that internal date
// may be the one that is wrong.
TEST(MessageSummary, DateFarAheadGivesTheArrivalTime)
{
    FetchDetails unknown_arrival = details();
    unknown_arrival.internalDate.reset();
    struct Case {
        const char* date;
        FetchDetails fetched;
        Timestamp expected;
    } cases[] = {
        {"Wed, 1 Jan 2025 23:59:00 +0000", details(), now + 23h + 59min},
        {"Thu, 2 Jan 2025 02:00:00 +0200", details(), now + 24h},
        {"Thu, 2 Jan 2025 00:01:00 +0000", details(), internal_date},
        {"Fri, 1 Jan 2999 00:00:00 +0000", details(), internal_date},
        {"Sun, 1 Dec 2024 00:00:00 +0000", details(),
         at(std::chrono::sys_days{std::chrono::year{2024} / 12 / 1})},
        {"Wed, 1 Jan 2025 23:00:00 +0000", unknown_arrival, now + 23h},
        {"Sun, 1 Jun 2025 00:00:00 +0000", unknown_arrival, now},
    };
    for (const auto& c : cases)
        EXPECT_EQ(summarize_message_headers(std::string("Date: ") + c.date + "\r\n\r\n",
                                            c.fetched, now)
                      .date,
                  c.expected)
            << c.date;
}

// Date headers as mailers in the wild write them. Each readable one names 10:00 UTC on
// 1 March 2024 (or that day's start); the unreadable ones give the server's date.
TEST(MessageSummary, DateHeadersFromTheWild)
{
    const Timestamp ten = at(std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + 10h);
    const Timestamp midnight = at(std::chrono::sys_days{std::chrono::year{2024} / 3 / 1});
    struct Case {
        const char* date;
        Timestamp expected;
    } cases[] = {
        {"Fri, 1 Mar 2024 12:00:00 +0200", ten},
        {"Fri, 01 Mar 2024 10:00:00 GMT", ten},
        {"Fri, 1 Mar 2024 12:00:00 GMT+0200", ten},
        {"Fri, 1 Mar 2024 12:00:00 GMT+02:00", ten},
        {"Fri, 1 Mar 2024 05:00:00 UTC-5", ten},
        {"Fri, 1 Mar 2024 12:00:00 +02:00", ten},
        {"Fri, 1 Mar 2024 12:00:00 CEST", ten},
        {"Fri, 1 Mar 2024 11:00:00 CET", ten},
        {"Fri, 1 Mar 2024 11:00:00 MEZ", ten},
        {"Fri, 1 Mar 2024 05:00:00 EST", ten},
        {"Fri, 1 Mar 2024 05:00:00 EST5EDT", ten},
        {"Fri, 1 Mar 2024 02:00:00 PST", ten},
        {"Fri, 1 Mar 2024 15:30:00 +0530", ten},
        {"Fri, 1 Mar 2024 12:00 +0200", ten},
        {"Fri, 1 Mar 24 12:00:00 +0200", ten},
        {"Fri, 1 Mar 2024 12:00:00.123 +0200", ten},
        {"Fri, 1 Mar 2024 12:00:00 +0200 (CEST)", ten},
        {"Mon, 1 Mar 2024 12:00:00 +0200", ten}, // the weekday is wrong; the date counts
        {"1 Mar 2024 10:00:00 Z", ten},
        {"Fri Mar  1 11:00:00 CET 2024", ten},
        {"Fri Mar 01 2024 12:00:00 GMT+0200 (Central European Summer Time)", ten},
        {"2024-03-01 10:00:00", ten},
        {"2024-03-01T12:00:00+02:00", ten},
        {"Fri, 1 Mar 2024 10:00:00 IST", ten}, // names several zones: read as UTC
        {"1 Mar 2024", midnight},
        {"Fri, 32 Mar 2024 10:00:00 +0000", internal_date},
        {"Thu, 30 Feb 2024 10:00:00 +0000", internal_date},
        {"Fri, 1 Mar 2024 10:00:00 +2400", internal_date},
        {"Fri, 1 Mar 2024 10:00:00 +0260", internal_date},
        {"Fri, 1 Mar 2024 10:00:00 +020", internal_date},
        {"Fri, 1 Mar 2024 10.00.00 +0000", internal_date},
        {"Fri, 1 Mar 2024 24:00:00 +0000", internal_date},
        {"Fri, 1 Mar 1899 10:00:00 +0000", internal_date},
        {"Fri, 1 Mar 3001 10:00:00 +0000", internal_date},
        {"garbage", internal_date},
        {"", internal_date},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            summarize(std::string("Date: ") + c.date + "\r\n").date.time_since_epoch().count(),
            c.expected.time_since_epoch().count())
            << c.date;
}

TEST(AutoReplySubject, Prefixes)
{
    for (const char* yes :
         {"Automatic reply: x", "AUTO: away", "Out of the Office", "Auto-Reply", "autoresponse",
          "Auto response", "  Abwesenheitsnotiz", "R\u00C9PONSE AUTOMATIQUE", "Fr\u00E5nvaro"})
        EXPECT_TRUE(is_auto_reply_subject(yes)) << yes;
    for (const char* no : {"Autonomous reply", "Re: out of office", "Auto--reply", "automation"})
        EXPECT_FALSE(is_auto_reply_subject(no)) << no;
}

TEST(NormalizeMessageId, KeepsTheInsideAsWritten)
{
    EXPECT_EQ(normalize_message_id("  <A.b@Host>  "), "<A.b@Host>");
    EXPECT_EQ(normalize_message_id("x@y@z"), "<x@y@z>");
    EXPECT_FALSE(normalize_message_id("<x@>"));
    EXPECT_FALSE(normalize_message_id("<@y>"));
    EXPECT_FALSE(normalize_message_id("none"));
}

} // namespace
