#include "mime/parts.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using namespace wh::mime;

std::string fixture(const std::string& name)
{
    std::ifstream in(std::string(WH_FIXTURES_DIR) + "/mail/" + name, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::vector<std::string> sections(const MessageParts& parts)
{
    std::vector<std::string> out;
    for (const auto& part : parts.parts)
        out.push_back(part.section);
    return out;
}

TEST(MessageParts, ListsLeavesWithSectionNumbers)
{
    const auto parts = list_message_parts(fixture("mixed-message.eml"));
    EXPECT_EQ(sections(parts), (std::vector<std::string>{"1.1", "1.2", "2", "3", "4", "5"}));
    ASSERT_EQ(parts.parts.size(), 6u);
    EXPECT_EQ(parts.parts[0].mimeType, "text/plain");
    EXPECT_EQ(parts.parts[0].charset, "utf-8");
    EXPECT_EQ(parts.parts[2].contentId, "<logo@example.com>");
    EXPECT_EQ(parts.parts[3].disposition, "attachment");
    EXPECT_EQ(parts.parts[3].filename, "report?.pdf");
    EXPECT_EQ(parts.bytes.at("3"), "%PDF-1.4\n");

    const auto single = list_message_parts(std::string_view("Subject: x\r\n\r\nhello\r\n"));
    EXPECT_EQ(sections(single), (std::vector<std::string>{"1"}));
    EXPECT_TRUE(list_message_parts(std::string_view("")).parts.empty());
}

// An attached message is read with its headers: nested groups there must not take the program
// down either, and text that merely looks like such a header is left alone.
TEST(MessageParts, AttachedMessageWithDeeplyNestedGroups)
{
    std::string groups;
    for (int i = 0; i < 300000; ++i)
        groups += "g:";
    const std::string message = "From: a@x.example\r\nContent-Type: multipart/mixed; "
                                "boundary=X\r\n\r\n--X\r\nContent-Type: text/plain\r\n\r\n"
                                "To: a:b:c;\r\n--X\r\nContent-Type: message/rfc822\r\n\r\n"
                                "To: " +
                                groups + "\r\nSubject: inner\r\n\r\nhi\r\n--X--\r\n";
    const auto parts = list_message_parts(message);
    EXPECT_EQ(sections(parts), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(parts.bytes.at("1"), "To: a:b:c;");
    EXPECT_EQ(parts.parts[1].mimeType, "message/rfc822");
}

TEST(MessageParts, ListsAtMostAThousandLeaves)
{
    std::string message = "Subject: x\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                          "--b\r\nContent-Type: multipart/mixed; boundary=c\r\n\r\n";
    for (int i = 0; i < 1500; ++i)
        message += "--c\r\nContent-Type: application/pdf; name=a.pdf\r\n\r\nx\r\n";
    message += "--c--\r\n--b\r\nContent-Type: text/plain\r\n\r\nlate\r\n--b--\r\n";
    const auto parts = list_message_parts(message);
    ASSERT_EQ(parts.parts.size(), max_listed_parts);
    EXPECT_EQ(parts.bytes.size(), max_listed_parts);
    EXPECT_EQ(parts.parts.back().section, "1.1000");
    EXPECT_EQ(assemble_message_body(parts.parts, parts.bytes).attachments.size(), max_listed_parts);
}

TEST(MessageParts, AssemblesTheBody)
{
    const auto parts = list_message_parts(fixture("mixed-message.eml"));
    const auto body = assemble_message_body(parts.parts, parts.bytes);
    EXPECT_EQ(body.plainText, "Caf\u00E9 at noon!");
    EXPECT_EQ(body.htmlText, "<p>Caf\u00E9 at noon!</p>");
    EXPECT_EQ(body.calendarText, "BEGIN:VCALENDAR\r\nEND:VCALENDAR");
    EXPECT_TRUE(body.textPartHasSize);
    ASSERT_EQ(body.attachments.size(), 3u);
    EXPECT_EQ(body.attachments[0].filename, "part_2.png");
    EXPECT_EQ(body.attachments[0].contentId, "logo@example.com");
    EXPECT_TRUE(body.attachments[0].isInline);
    EXPECT_EQ(body.attachments[0].data, std::string("\x89PNG\r\n\x1A\n", 8));
    EXPECT_EQ(body.attachments[1].filename, "report.pdf");
    EXPECT_FALSE(body.attachments[1].data);
    EXPECT_EQ(body.attachments[2].filename, "part_5.dat");
}

// A container that names no boundary cannot be split: its content is the text the user is
// shown, where it stands among the parts; a preamble before the first boundary stays unread.
TEST(MessageParts, ContainerWithoutBoundaryReadsAsText)
{
    const struct {
        std::string message;
        std::vector<std::string> sections;
        std::optional<std::string> plain;
    } cases[] = {
        {"Content-Type: multipart/mixed\r\n\r\nhello there\r\n", {"1"}, "hello there\n"},
        {"Content-Type: multipart/alternative; charset=iso-8859-1\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n\r\nCaf=E9 here\r\n",
         {"1"},
         "Caf\u00E9 here\n"},
        {"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
         "Content-Type: multipart/related\r\n\r\ninner text\r\n--b\r\n"
         "Content-Type: image/png\r\n\r\nPNG\r\n--b--\r\n",
         {"1", "2"},
         "inner text"},
        {"Content-Type: multipart/mixed; boundary=b\r\n\r\npreamble only\r\n", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto parts = list_message_parts(c.message);
        EXPECT_EQ(sections(parts), c.sections);
        const auto body = assemble_message_body(parts.parts, parts.bytes);
        EXPECT_EQ(body.plainText, c.plain);
    }
}

std::string message_with_part(const std::string& headers, std::size_t size)
{
    return "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: "
           "text/plain\r\n\r\n"
           "hi\r\n--b\r\n" +
           headers + "\r\n\r\n" + std::string(size, 'A') + "\r\n--b--\r\n";
}

// A part that names itself twice is known by its last Content-ID, the one its HTML uses.
TEST(MessageParts, LastContentIdCounts)
{
    const std::string message =
        "Content-Type: multipart/related; boundary=b\r\n\r\n--b\r\n"
        "Content-Type: text/html\r\n\r\n<img src=\"cid:second@x\">\r\n--b\r\n"
        "Content-Type: image/png\r\nContent-ID: <first@x>\r\nContent-ID: <second@x>\r\n\r\n"
        "PNG\r\n--b--\r\n";
    const auto parts = list_message_parts(message);
    ASSERT_EQ(parts.parts.size(), 2u);
    EXPECT_EQ(parts.parts[1].contentId, "<second@x>");
    const auto body = assemble_message_body(parts.parts, parts.bytes);
    ASSERT_EQ(body.attachments.size(), 1u);
    EXPECT_EQ(body.attachments[0].contentId, "second@x");
    EXPECT_TRUE(body.attachments[0].isInline);
}

// NUL and other control bytes in a decoded text become U+FFFD, the same whether the text
// comes from a whole message or from a part fetched on its own; tab, CR and LF stay.
TEST(MessageParts, ControlBytesInTextBecomeReplacementCharacters)
{
    const std::string expected = "a\uFFFDb\uFFFDc\td\r\ne \uFFFD";
    const std::string whole = "Content-Type: text/plain; charset=utf-8\r\n"
                              "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
                              "a=00b=01c=09d\r\ne =1F";
    const auto parts = list_message_parts(whole);
    EXPECT_EQ(assemble_message_body(parts.parts, parts.bytes).plainText, expected);

    MessagePartInfo fetched;
    fetched.section = "1";
    fetched.mimeType = "text/plain";
    fetched.charset = "utf-8";
    fetched.encoding = "quoted-printable";
    const SectionBytes bytes = {{"1", "a=00b=01c=09d\r\ne =1F"}};
    EXPECT_EQ(decode_part_text({fetched}, bytes, 0), expected);

    const std::string latin = "Content-Type: text/html; charset=iso-8859-1\r\n"
                              "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
                              "<p>caf=E9=00!</p>";
    const auto latin_parts = list_message_parts(latin);
    EXPECT_EQ(assemble_message_body(latin_parts.parts, latin_parts.bytes).htmlText,
              "<p>caf\u00E9\uFFFD!</p>");
}

TEST(MessageParts, SizeLimitsOfCalendarAndInlinePictures)
{
    for (const auto& [size, is_calendar] :
         std::vector<std::pair<std::size_t, bool>>{{511999, true}, {512000, false}}) {
        const auto parts =
            list_message_parts(message_with_part("Content-Type: text/calendar", size));
        const auto body = assemble_message_body(parts.parts, parts.bytes);
        EXPECT_EQ(body.calendarText.has_value(), is_calendar) << size;
        EXPECT_EQ(body.attachments.size(), is_calendar ? 0u : 1u) << size;
    }
    for (const auto& [size, embedded] :
         std::vector<std::pair<std::size_t, bool>>{{2000000, true}, {2000001, false}}) {
        const auto parts = list_message_parts(
            message_with_part("Content-Type: image/png\r\nContent-ID: <p@x>", size));
        const auto body = assemble_message_body(parts.parts, parts.bytes);
        ASSERT_EQ(body.attachments.size(), 1u);
        EXPECT_TRUE(body.attachments[0].isInline);
        EXPECT_EQ(body.attachments[0].data.has_value(), embedded) << size;
    }
}

MessagePartInfo part(std::string section, std::string type, std::uint64_t size = 10)
{
    MessagePartInfo info;
    info.section = std::move(section);
    info.mimeType = std::move(type);
    info.size = size;
    return info;
}

TEST(BodyPartIndex, ChoosesTextHtmlCalendarAndOthers)
{
    auto attached_text = part("3", "text/plain");
    attached_text.disposition = "attachment";
    auto attached_calendar = part("4", "text/calendar");
    attached_calendar.disposition = "attachment; x";
    auto picture = part("5", "image/png");
    picture.contentId = "<p>";
    picture.disposition = "attachment";
    const std::vector<MessagePartInfo> parts = {
        part("1", "text/plain", 0), part("2", "text/plain"),    attached_text,
        attached_calendar,          part("6", "text/calendar"), picture,
        part("7", "text/html")};
    const auto index = index_body_parts(parts);
    EXPECT_EQ(index.plain, 0u);
    EXPECT_EQ(index.html, 6u);
    EXPECT_EQ(index.calendar, 3u);
    EXPECT_TRUE(index.textPartHasSize);
    std::vector<std::size_t> others;
    for (const auto& other : index.others) {
        others.push_back(other.position);
        EXPECT_FALSE(other.inlinePart);
        EXPECT_FALSE(other.embeddable);
    }
    EXPECT_EQ(others, (std::vector<std::size_t>{1, 2, 3, 4, 5}));
}

// File names as mailers write them: encoded-words inside quoted and bare parameter values.
TEST(MessageParts, FileNamesInEncodedWords)
{
    const auto parts = list_message_parts(
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: application/pdf; name=\"=?utf-8?B?w6kucGRm?=\"\r\n\r\nx\r\n"
        "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment;\r\n"
        " filename=\"=?utf-8?Q?caf=C3=A9_x?= =?utf-8?B?LnBkZg==?=\"\r\n\r\nx\r\n"
        "--b\r\nContent-Type: application/pdf; name==?utf-8?B?w6kucGRm?=\r\n\r\nx\r\n"
        "--b\r\nContent-Type: application/pdf;\r\n"
        " name=\"Rechnung_=?UTF-8?Q?M=C3=A4rz?=.pdf\"\r\n\r\nx\r\n"
        "--b--\r\n");
    ASSERT_EQ(parts.parts.size(), 4u);
    EXPECT_EQ(parts.parts[3].filename, "Rechnung_M\u00E4rz.pdf");
    EXPECT_EQ(parts.parts[0].filename, "\u00E9.pdf");
    EXPECT_EQ(parts.parts[1].filename, "caf\u00E9 x.pdf");
    EXPECT_EQ(parts.parts[2].filename, "\u00E9.pdf");
}

// Names split into numbered pieces, in any order, in the disposition or the type: the pieces
// join in number order, only the starred ones percent-decoded, in piece 0's charset.
TEST(MessageParts, FileNamesInNumberedPieces)
{
    const struct {
        const char* headers;
        std::optional<std::string> name;
    } cases[] = {
        {"Content-Type: application/pdf\r\nContent-Disposition: attachment;\r\n"
         " filename*1*=%AC%20rates.pdf; filename*0*=UTF-8''%E2%82",
         "\u20AC rates.pdf"},
        {"Content-Type: application/pdf; name*1=\"b.pdf\"; name*0=\"a\"", "ab.pdf"},
        {"Content-Type: application/pdf;\r\n name*0*=iso-8859-1'fr'%E9t%E9; name*2=\"%41.txt\";"
         " name*1*=-%41",
         "\u00E9t\u00E9-A%41.txt"},
        // A plain name beside the pieces is the one written for every reader.
        {"Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=plain.pdf;"
         " filename*0=other; filename*1=.pdf",
         "plain.pdf"},
        // The pieces of the disposition win over the type's name.
        {"Content-Type: application/pdf; name=type.pdf\r\nContent-Disposition: attachment;"
         " filename*0=\"disp\"; filename*1=\"osition.pdf\"",
         "disposition.pdf"},
        // A missing piece leaves a gap, not the rest of the name out.
        {"Content-Type: application/pdf; name*2=c; name*0=a", "ac"},
        {"Content-Type: application/pdf; name*2*=%63; name*1=b", "bc"},
        {"Content-Type: application/pdf; name*0=\"=?utf-8?B?w6k=?=\"; name*1=\".pdf\"",
         "\u00E9.pdf"},
    };
    for (const auto& c : cases) {
        const auto parts =
            list_message_parts(std::string("Subject: x\r\n") + c.headers + "\r\n\r\nx\r\n");
        ASSERT_EQ(parts.parts.size(), 1u) << c.headers;
        EXPECT_EQ(parts.parts[0].filename, c.name) << c.headers;
    }
}

// A value whose closing quote never comes runs to the end of the header, as lenient readers
// take it; the name is not lost with the quote.
TEST(MessageParts, FileNamesWithoutTheirClosingQuote)
{
    const struct {
        const char* headers;
        std::optional<std::string> name;
    } cases[] = {
        {"Content-Type: application/pdf; name=\"report.pdf", "report.pdf"},
        {"Content-Type: application/pdf;\r\n name=\"Q3 report.pdf  ", "Q3 report.pdf"},
        {"Content-Type: application/pdf\r\nContent-Disposition: attachment; "
         "filename=\"invoice.pdf",
         "invoice.pdf"},
        {"Content-Type: application/pdf; charset=\"utf-8; name=\"report.pdf", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parts =
            list_message_parts(std::string("Subject: x\r\n") + c.headers + "\r\n\r\nx\r\n");
        ASSERT_EQ(parts.parts.size(), 1u) << c.headers;
        EXPECT_EQ(parts.parts[0].filename, c.name) << c.headers;
    }
}

// Hostile piece lists stay bounded: thousands of pieces, huge numbers, a long joined name.
TEST(MessageParts, NumberedPiecesAreBounded)
{
    std::string many = "Subject: x\r\nContent-Type: application/pdf";
    for (int i = 0; i < 5000; ++i)
        many += ";\r\n name*" + std::to_string(i) + "*=%41%42%43";
    many += "; name*99999999999999999999=x\r\n\r\nx\r\n";
    const auto parts = list_message_parts(many);
    ASSERT_EQ(parts.parts.size(), 1u);
    ASSERT_TRUE(parts.parts[0].filename);
    EXPECT_EQ(parts.parts[0].filename->size(), max_parameter_pieces * 3);

    ParameterList list;
    const std::string long_piece(5000, 'x');
    for (const char* n : {"name*0", "name*1", "name*2"})
        list.emplace_back(n, long_piece);
    EXPECT_EQ(named_parameter(list, "name")->size(), max_joined_parameter_bytes);
    // A piece cut inside a character leaves a replacement, never a broken sequence.
    const std::string split_character =
        "utf-8''" + std::string(max_joined_parameter_bytes - 1, 'a') + "%E2%82%AC";
    const ParameterList cut = {{"name*0*", split_character}};
    const auto joined = named_parameter(cut, "name");
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->substr(joined->size() - 3), "\uFFFD");
}

TEST(PartFileName, CleansOrMakesNames)
{
    auto named = part("1", "application/pdf");
    named.filename = "re:port?<1>.pdf";
    EXPECT_EQ(part_file_name(named), "report1.pdf");
    named.filename = "invoice.pdf\nsetup\t.exe\x7F\u0085\r";
    EXPECT_EQ(part_file_name(named), "invoice.pdfsetup.exe");
    EXPECT_EQ(part_file_name(part("2.1", "image/png")), "part_2_1.png");
    EXPECT_EQ(part_file_name(part("3", "application/x-unknown")), "part_3.dat");
    EXPECT_EQ(extension_for_mime_type(" Image/JPG; q=1"), "jpeg");
    EXPECT_FALSE(extension_for_mime_type("application/x-unknown"));
    auto unnamed_with_id = part("4", "image/png");
    unnamed_with_id.filename = "";
    EXPECT_TRUE(is_attachment_part(unnamed_with_id));
    unnamed_with_id.contentId = "<x>";
    EXPECT_FALSE(is_attachment_part(unnamed_with_id));
}

TEST(TransferEncoding, QuotedPrintableAndBase64)
{
    const std::optional<std::string> qp = "quoted-printable";
    const std::optional<std::string> b64 = " BASE64 ";
    EXPECT_EQ(decode_transfer_encoding("=C3=A9=\n!", qp), "\u00E9!");
    EXPECT_EQ(decode_transfer_encoding("a =  \r\nb  \r\nc=3d", qp), "a b\r\nc=");
    EXPECT_EQ(decode_transfer_encoding("x\ny\r\nz\nw", qp), "x\ny\r\nz\r\nw");
    EXPECT_EQ(decode_transfer_encoding("bad =zz escape", qp), "bad =zz escape");
    EXPECT_EQ(decode_transfer_encoding("aGVsbG8gd29y\r\nbGQ=\r\n", b64), "hello world");
    EXPECT_EQ(decode_transfer_encoding("aGk=", b64), "hi");
    EXPECT_EQ(decode_transfer_encoding("a", b64), "a");
    EXPECT_EQ(decode_transfer_encoding("=C3=A9", std::nullopt), "=C3=A9");
    EXPECT_EQ(decode_transfer_encoding("=C3=A9", std::string("7bit")), "=C3=A9");
}

// Broken encoders as found in real mail: the content still decodes instead of showing as
// encoded text, and a message reads the same whether fetched whole or part by part.
TEST(TransferEncoding, ToleratesWhatBrokenEncodersWrite)
{
    const std::optional<std::string> qp = "quoted-printable";
    const std::optional<std::string> b64 = "base64";
    struct Case {
        const std::optional<std::string>& encoding;
        std::string in;
        std::string out;
    } cases[] = {
        // An "=" left unescaped keeps its place; the escapes around it still decode.
        {qp, "a = b, x=y and caf=C3=A9 long=\r\nline", "a = b, x=y and caf\u00E9 longline"},
        {qp, "50% =\r\noff =E2=82=AC=", "50% off \u20AC"},
        // Padded stretches one after another, each on its own line.
        {b64, "QQ==\r\nQg==\r\n", "AB"},
        // A list footer after the padding is not content.
        {b64, "aGVsbG8=\r\n\r\n_______\r\nlist mailing list\r\nhttps://x.example/l\r\n", "hello"},
        // A last group cut to one character: the whole bytes before it.
        {b64, "aGVsbG8gd29y\r\nZ", "hello wor"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_transfer_encoding(c.in, c.encoding), c.out) << c.in;

    for (const std::string encoded : {"Y2Fmw6k\r\n", "Y2Fm\r\nw6k=\r\nIQ==\r\n"}) {
        const auto whole = list_message_parts("Content-Type: text/plain; charset=utf-8\r\n"
                                              "Content-Transfer-Encoding: base64\r\n\r\n" +
                                              encoded);
        ASSERT_EQ(whole.parts.size(), 1u);
        EXPECT_EQ(whole.bytes.at("1"), decode_transfer_encoding(encoded, b64)) << encoded;
        EXPECT_TRUE(whole.bytes.at("1").starts_with("caf\u00E9")) << encoded;
    }
}

// What mailers write under the common labels: Windows characters in ISO-8859-1 text, the
// Windows code pages' extras under Shift_JIS, EUC-KR and GB2312, and labels iconv does not
// spell that way.
TEST(PartText, ReadsCommonLabelsAsTheSetsMailersWrite)
{
    struct Case {
        const char* charset;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"iso-8859-1", "\x93hi\x94 caf\xE9 \x80 \x81", "\u201Chi\u201D caf\u00E9 \u20AC \u0081"},
        {"Latin1", "\x96", "\u2013"},
        {"shift_jis", "\x87\x40\x93\xFA", "\u2460\u65E5"},
        {"euc-kr", "\xBE\xC8\x81\x41", "\uC548\uAC02"},
        {"ks_c_5601-1987", "\xBE\xC8\xB3\xE7", "\uC548\uB155"},
        {"gb2312", "\xC4\xE3\x95\x4E\x81\x30\x89\x38", "\u4F60\u6607\u00DF"},
        {"iso-8859-8-i", "\xF9\xEC\xE5\xED", "\u05E9\u05DC\u05D5\u05DD"},
        {"x-mac-roman", "\x8E", "\u00E9"},
        // A stray byte in Japanese text or a lone surrogate in UTF-16 costs one character,
        // not the rest of the text.
        {"iso-2022-jp", "\x1B$B$3\xFF$s$K$A$O\x1B(B ok",
         "\u3053\uFFFD\u3093\u306B\u3061\u306F ok"},
        {"utf-16", std::string("\xFF\xFEh\0\x3D\xD8i\0!\0", 10), "h\uFFFDi!"},
        {"UTF-16BE", std::string("\0h\xDC\0\0i", 6), "h\uFFFDi"},
        {"utf-32le", std::string("h\0\0\0\0\xD8\0\0i\0\0\0", 12), "h\uFFFDi"},
        // Text with 8-bit bytes under no label or an ASCII one: Western text from an old
        // mailer, unless it holds UTF-8; a text labelled UTF-8 stays UTF-8.
        {"", "caf\xE9 \x93ok\x94", "caf\u00E9 \u201Cok\u201D"},
        {"us-ascii", "na\xEFve \x81", "na\u00EFve \u0081"},
        {"", "caf\xC3\xA9 \xE9", "caf\u00E9 \uFFFD"},
        {"ascii", "plain", "plain"},
        {"utf-8", "caf\xE9", "caf\uFFFD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_to_utf8(c.bytes, c.charset), c.text) << c.charset;
}

TEST(PartText, DecodesCharsets)
{
    auto latin = part("1", "text/plain");
    latin.charset = " \"ISO-8859-1\" ";
    auto unknown = part("2", "text/plain");
    unknown.charset = "x-no-such-charset";
    auto qp = part("3", "text/plain");
    qp.encoding = "quoted-printable";
    qp.charset = "windows-1252";
    const std::vector<MessagePartInfo> parts = {latin, unknown, qp, part("4", "text/plain")};
    const SectionBytes bytes = {{"1", "caf\xE9"}, {"2", "caf\xE9"}, {"3", "=80 5"}};
    EXPECT_EQ(decode_part_text(parts, bytes, 0), "caf\u00E9");
    EXPECT_EQ(decode_part_text(parts, bytes, 1), "caf\uFFFD");
    EXPECT_EQ(decode_part_text(parts, bytes, 2), "\u20AC 5");
    EXPECT_FALSE(decode_part_text(parts, bytes, 3));
    EXPECT_FALSE(decode_part_text(parts, bytes, 9));
}

} // namespace
