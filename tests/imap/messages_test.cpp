// Reading FETCH answers: the body structure walk, file names, received times, flags, the
// search keys and the UID codes of COPY and APPEND.

#include "imap/messages.hpp"
#include "platform/time.hpp"

#include <gtest/gtest.h>

using namespace wh;
using namespace wh::imap;

namespace {

// Items in a FETCH list alternate between name and value, so items.at(1) is the value behind the
// first name. The text passed in must therefore name BODYSTRUCTURE first.
Value fetch_value(std::string_view text)
{
    auto parsed = parse_response(text);
    EXPECT_TRUE(parsed) << text;
    return parsed->values.at(0).items.at(1);
}

// Counts from 1970-01-01 00:00 UTC, so expected times can be written as plain Unix seconds.
core::Timestamp at_seconds(std::int64_t s)
{
    return core::Timestamp(std::chrono::seconds(s));
}

} // namespace

TEST(BodyStructure, NumbersLeavesAndReadsTheirFields)
{
    // multipart/mixed of (multipart/alternative of plain + html) and a PDF attachment.
    auto structure = fetch_value(
        "* 1 FETCH (BODYSTRUCTURE (((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" "
        "12 1 "
        "NIL NIL NIL)(\"text\" \"html\" (\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" 40 2 "
        "NIL NIL NIL) \"alternative\" (\"boundary\" \"b2\") NIL NIL)(\"application\" \"pdf\" "
        "(\"name\" \"ignored.pdf\") \"<c1>\" NIL \"BASE64\" 1000 NIL (\"ATTACHMENT\" "
        "(\"filename*\" \"utf-8''%E2%82%AC%20rates.pdf\")) NIL) \"mixed\" (\"boundary\" \"b1\") "
        "NIL "
        "NIL))");
    auto parts = walk_body_structure(structure);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 3u);
    // Section numbers follow the position in each container: the alternative is child 1, so its
    // leaves are 1.1 and 1.2, and the PDF is child 2. Containers get no entry of their own.
    EXPECT_EQ((*parts)[0].section, "1.1");
    EXPECT_EQ((*parts)[0].mimeType, "text/plain");
    EXPECT_EQ((*parts)[0].charset, "utf-8");
    // Type, encoding and disposition are compared in lower case although the server sent "TEXT",
    // "7BIT" and "ATTACHMENT".
    EXPECT_EQ((*parts)[0].encoding, "7bit");
    EXPECT_EQ((*parts)[1].section, "1.2");
    EXPECT_EQ((*parts)[1].encoding, "quoted-printable");
    const auto& pdf = (*parts)[2];
    EXPECT_EQ(pdf.section, "2");
    EXPECT_EQ(pdf.disposition, "attachment");
    EXPECT_EQ(pdf.filename, "\xE2\x82\xAC rates.pdf"); // the disposition's name wins
    EXPECT_EQ(pdf.contentId, "<c1>");
    EXPECT_EQ(pdf.size, 1000u);

    // A message that is not multipart still has one section, "1". This structure also stops after
    // the line count, so the optional trailing fields may be absent.
    auto single = walk_body_structure(
        fetch_value("* 1 FETCH (BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"8bit\" 3 1))"));
    ASSERT_TRUE(single);
    ASSERT_EQ(single->size(), 1u);
    EXPECT_EQ((*single)[0].section, "1");

    // A part with a type but no subtype fails the whole walk, which differs from a successful walk
    // with an empty list.
    EXPECT_FALSE(walk_body_structure(fetch_value("* 1 FETCH (BODYSTRUCTURE (\"text\"))")));
}

// Servers that pass parameters on as written hand over names split into numbered pieces.
TEST(BodyStructure, JoinsNamesSplitIntoPieces)
{
    // Pieces are ordered by number, not arrival, and bytes are joined before the charset is
    // applied: the euro sign is split as %E2%82 in piece 0 and %AC in piece 1. Percent codes count
    // only in pieces whose name ends in "*", so "%41" stays as written in the third case. A name
    // without piece 0 is built from the pieces there are.
    const struct {
        const char* type_parameters;
        const char* disposition_parameters;
        std::optional<std::string> name;
    } cases[] = {
        {"NIL", "(\"filename*1*\" \"%AC%20rates.pdf\" \"FILENAME*0*\" \"utf-8''%E2%82\")",
         "\u20AC rates.pdf"},
        {"(\"name*1\" \"b.pdf\" \"name*0\" \"a\")", "NIL", "ab.pdf"},
        {"(\"name*0*\" \"iso-8859-1''%E9\" \"name*1\" \"%41\")", "NIL", "\u00E9%41"},
        {"(\"name\" \"type.pdf\")", "(\"filename*0\" \"a\" \"filename*1\" \".pdf\")", "a.pdf"},
        {"(\"name*0\" \"=?utf-8?B?w6k=?=\" \"name*1\" \".pdf\")", "NIL", "\u00E9.pdf"},
        {"(\"name*2\" \"c\" \"name*1\" \"b\")", "NIL", "bc"},
    };
    for (const auto& c : cases) {
        // NIL has to stand bare in place of the whole disposition; real parameters need the
        // surrounding list with the type "attachment".
        const std::string disposition =
            std::string(c.disposition_parameters) == "NIL"
                ? std::string("NIL")
                : std::string("(\"attachment\" ") + c.disposition_parameters + ")";
        auto parts = walk_body_structure(fetch_value(
            std::string("* 1 FETCH (BODYSTRUCTURE (\"application\" \"pdf\" ") + c.type_parameters +
            " NIL NIL \"base64\" 10 NIL " + disposition + " NIL))"));
        ASSERT_TRUE(parts) << c.type_parameters;
        ASSERT_EQ(parts->size(), 1u);
        EXPECT_EQ((*parts)[0].filename, c.name) << c.type_parameters << c.disposition_parameters;
    }
}

// Parameters may come as NIL (RFC 3501 allows it for every parameter list): a container
// without them still has its parts. Only a container whose sole content is one empty part, as
// a server shows one it could not split, says nothing of use.
TEST(BodyStructure, ContainersWithoutParameters)
{
    const std::string text = "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 12 1 NIL NIL NIL NIL)";
    const std::string pdf = "(\"application\" \"pdf\" NIL NIL NIL \"base64\" 100 NIL "
                            "(\"attachment\" (\"filename\" \"a.pdf\")) NIL NIL)";
    // Zero octets and zero lines are what mark this part as empty; the charset and type alone
    // would make it an ordinary text part.
    const std::string empty = "(\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL "
                              "\"7bit\" 0 0 NIL NIL NIL NIL)";
    // The single PDF in a container without parameters is kept as section 1, while a single empty
    // part makes the walk give up. That also holds when the empty part sits one level deeper and
    // the outer container does have a boundary.
    const struct {
        std::string structure;
        std::optional<std::vector<std::string>> sections; // none: the walk gives up
    } cases[] = {
        {"(" + text + pdf + " \"mixed\" NIL NIL NIL NIL)", std::vector<std::string>{"1", "2"}},
        {"(" + text + pdf + " \"mixed\" () NIL NIL NIL)", std::vector<std::string>{"1", "2"}},
        {"((" + text + text + " \"alternative\" NIL NIL NIL)" + pdf +
             " \"mixed\" (\"boundary\" \"b\") NIL NIL)",
         std::vector<std::string>{"1.1", "1.2", "2"}},
        {"(" + pdf + " \"mixed\" NIL NIL NIL NIL)", std::vector<std::string>{"1"}},
        {"(" + text + pdf + " \"mixed\")", std::vector<std::string>{"1", "2"}},
        // No boundary, and the server put one empty part where the content is.
        {"(" + empty + " \"mixed\" NIL NIL NIL NIL)", std::nullopt},
        {"((" + empty +
             " \"related\" NIL NIL NIL NIL) \"mixed\" (\"boundary\" \"b\") NIL "
             "NIL NIL)",
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto parts =
            walk_body_structure(fetch_value("* 1 FETCH (BODYSTRUCTURE " + c.structure + ")"));
        // Once both sides agree on having a value, a present walk result guarantees that
        // c.sections can be dereferenced below.
        ASSERT_EQ(parts.has_value(), c.sections.has_value()) << c.structure;
        if (!parts) {
            continue;
        }
        std::vector<std::string> sections;
        for (const auto& part : *parts) {
            sections.push_back(part.section);
        }
        EXPECT_EQ(sections, *c.sections) << c.structure;
        for (const auto& part : *parts) {
            // Missing container parameters must not cost the leaf its own disposition parameters,
            // so the name is checked too.
            if (part.mimeType == "application/pdf") {
                EXPECT_EQ(part.filename, "a.pdf") << c.structure;
            }
        }
    }
}

TEST(BodyStructure, DeepNestingIsCut)
{
    // 52 nested multiparts around one leaf: the multipart at depth 51 contributes nothing,
    // while a leaf at depth 51 is still listed.
    auto nest = [](int levels) {
        std::string text = "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1)";
        for (int i = 0; i < levels; ++i) {
            // Each pass adds one multipart with a single child and no parameters. The outermost
            // one has depth 0, so with 52 levels the innermost multipart is at depth 51.
            text = "(" + text + " \"mixed\")";
        }
        return "* 1 FETCH (BODYSTRUCTURE " + text + ")";
    };
    auto too_deep = walk_body_structure(fetch_value(nest(52)));
    // Cutting is not an error: the walk succeeds and the list is merely empty.
    ASSERT_TRUE(too_deep);
    EXPECT_TRUE(too_deep->empty());
    // With 51 levels the innermost multipart is at depth 50 and the leaf at 51, the last depth
    // that is still listed.
    auto deepest = walk_body_structure(fetch_value(nest(51)));
    ASSERT_TRUE(deepest);
    EXPECT_EQ(deepest->size(), 1u);
}

TEST(BodyStructure, FileNameForms)
{
    // An empty disposition name still beats the Content-Type name and differs from having no name
    // at all. An invalid percent code such as %zz is kept as it is, and the space between two
    // adjacent encoded words disappears. Of the bytes FF C3 "(", the two bad ones become one
    // U+FFFD each and the bracket survives.
    struct Case {
        std::string params;      // Content-Type parameters
        std::string disposition; // NIL or a disposition list
        std::optional<std::string> name;
    } cases[] = {
        {"(\"name\" \"a.txt\")", "(\"attachment\" (\"filename\" \"\"))", ""},
        {"(\"NAME*\" \"no-apostrophes%41%zz\")", "NIL", "no-apostrophesA%zz"},
        {"(\"name\" \"=?UTF-8?B?w6TDtsO8?= =?UTF-8?Q?=2Etxt?=\")", "NIL",
         "\xC3\xA4\xC3\xB6\xC3\xBC.txt"},
        {"(\"name\" \"=?ISO-8859-1?Q?r=E9sum=E9.pdf?=\")", "NIL", "r\xC3\xA9sum\xC3\xA9.pdf"},
        // A word after one whose base64 ends in "==" is kept.
        {"(\"name\" \"=?UTF-8?B?QQ==?= =?UTF-8?B?Qi5wZGY=?=\")", "NIL", "AB.pdf"},
        {"NIL", "(\"inline\" NIL)", std::nullopt},
        // Bytes that are not UTF-8 become U+FFFD; an extended value is read in its charset.
        {"(\"name\" \"r\xE9sum\xE9.pdf\")", "NIL", "r\uFFFDsum\uFFFD.pdf"},
        {"NIL", "(\"attachment\" (\"filename\" \"\xFF\xC3(.txt\"))", "\uFFFD\uFFFD(.txt"},
        {"(\"name*\" \"iso-8859-1''r%E9sum%E9.pdf\")", "NIL", "r\u00E9sum\u00E9.pdf"},
    };
    for (const auto& c : cases) {
        auto parts = walk_body_structure(
            fetch_value("* 1 FETCH (BODYSTRUCTURE (\"application\" \"octet-stream\" " + c.params +
                        " NIL NIL \"base64\" 10 NIL " + c.disposition + " NIL))"));
        ASSERT_TRUE(parts) << c.params;
        EXPECT_EQ(parts->at(0).filename, c.name) << c.params;
    }
}

TEST(FetchResponse, ReadsItemsAndDates)
{
    // The literal is 14 bytes long: ten for "Subject: x" and four for the two line breaks. The
    // closing bracket after it belongs to the FETCH list again. The day is padded with a space, as
    // servers send one-digit days.
    auto response = parse_response(
        "* 4 FETCH (UID 9 FLAGS (\\Seen \\Answered $Junk) INTERNALDATE \" 7-Mar-2025 23:30:00 "
        "-0200\" RFC822.SIZE 321 BODY[HEADER] {14}\r\nSubject: x\r\n\r\n)");
    ASSERT_TRUE(response);
    auto message = fetched_message_from(*response);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->uid, 9u);
    // The sequence number comes from before the word FETCH, the UID from inside the list.
    EXPECT_EQ(message->sequence, 4u);
    EXPECT_EQ(message->flags, (ServerFlags{true, false, true}));
    EXPECT_EQ(message->size, 321u);
    EXPECT_EQ(message->header, "Subject: x\r\n\r\n");
    // A zone of -0200 is behind UTC, so two hours are added: 23:30 on the 7th becomes 01:30 on the
    // 8th.
    EXPECT_EQ(message->internal_date, at_seconds(1741397400)); // 2025-03-08 01:30 UTC
    // Without a BODYSTRUCTURE item the parts stay unset.
    EXPECT_FALSE(message->parts);

    // An answer without a UID yields no message, even though it parses as a response.
    EXPECT_FALSE(fetched_message_from(*parse_response("* 4 FETCH (FLAGS (\\Seen))")));
    EXPECT_FALSE(parse_internal_date("31-Feb-2025 00:00:00 +0000"));
    EXPECT_FALSE(parse_internal_date("garbage"));
    // 257 is 1 modulo 256, so a day squeezed into one byte too early would pass as valid.
    EXPECT_FALSE(parse_internal_date("257-Jan-2025 00:00:00 +0000")); // not 1 January
    // The minutes of a zone are range-checked as well; 99 is refused.
    EXPECT_FALSE(parse_internal_date("1-Jan-2025 00:00:00 +0099"));
    EXPECT_EQ(parse_internal_date("01-Jan-1970 00:00:00 +0000"), at_seconds(0));
}

TEST(SearchKeys, FollowTheQueryInOrder)
{
    // The keys come out in a fixed order, and each word or address gets its own key. A recipient
    // may be in either header, hence the OR of TO and CC. Setting seen to false asks for UNSEEN,
    // which is not the same as leaving it unset.
    core::SearchQuery query;
    query.words = {"invoice", "say \"hi\""};
    query.excludedWords = {"spam"};
    query.from = {"anna"};
    query.recipients = {"bob"};
    query.subject = {"plan"};
    query.seen = false;
    query.flagged = true;
    query.after = at_seconds(1741214700); // 2025-03-05 22:45 UTC
    const auto berlin = platform::TimeZone::fixed(3600);
    ASSERT_TRUE(berlin);
    const std::vector<std::string> expected = {"TEXT \"invoice\"",
                                               "TEXT \"say \\\"hi\\\"\"",
                                               "NOT TEXT \"spam\"",
                                               "FROM \"anna\"",
                                               "OR TO \"bob\" CC \"bob\"",
                                               "SUBJECT \"plan\"",
                                               "UNSEEN",
                                               "FLAGGED",
                                               "SINCE 5-Mar-2025"};
    auto utc = search_criteria(query, platform::TimeZone::utc());
    EXPECT_EQ(utc, expected);
    // Late in the evening UTC is already the next day an hour east.
    EXPECT_EQ(imap_search_date(*query.after, *berlin), "5-Mar-2025");
    // This is 23:30 UTC on the 5th, so 00:30 on the 6th an hour east. The line before has 22:45
    // UTC, which is still 23:45 on the 5th there.
    EXPECT_EQ(imap_search_date(at_seconds(1741217400), *berlin), "6-Mar-2025");

    // File names and the attachment condition produce no server key, so a query with nothing else
    // gives an empty list.
    core::SearchQuery only_files;
    only_files.files = {"report.pdf"};
    only_files.hasAttachment = true;
    EXPECT_TRUE(search_criteria(only_files, platform::TimeZone::utc()).empty());
}

TEST(UidCodes, CopyuidPairsAndAppenduid)
{
    std::map<std::uint32_t, std::uint32_t> map;
    // Both sets are expanded and paired by position: 304 goes to 3956, then 319 to 3957 and 320 to
    // 3958.
    collect_copyuid(*parse_response("A3 OK [COPYUID 38505 304,319:320 3956:3958] done"), map);
    EXPECT_EQ(map, (std::map<std::uint32_t, std::uint32_t>{{304, 3956}, {319, 3957}, {320, 3958}}));
    // Emptied first, so that an empty map afterwards shows that nothing was added.
    map.clear();
    // Sets of different lengths name no pair for certain.
    for (const auto* mismatched : {"* OK [COPYUID 38505 304,319:320 3956:3957] partial",
                                   "* OK [COPYUID 38505 304 3956:3957] partial"}) {
        collect_copyuid(*parse_response(mismatched), map);
        EXPECT_TRUE(map.empty()) << mismatched;
    }
    // The sets match in length here, so it is the NO status that keeps the pair out.
    collect_copyuid(*parse_response("A3 NO [COPYUID 38505 1 2] no"), map);
    EXPECT_TRUE(map.empty());

    EXPECT_EQ(appended_uid(*parse_response("A4 OK [APPENDUID 38505 3955] done")), 3955u);
    // When the code names a range, its first UID is the answer.
    EXPECT_EQ(appended_uid(*parse_response("A4 OK [APPENDUID 38505 3955:3957] done")), 3955u);
    EXPECT_FALSE(appended_uid(*parse_response("A4 OK done")));
}
