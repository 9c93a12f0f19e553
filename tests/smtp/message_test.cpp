// Building outgoing messages: headers, folding, encoded words, quoted-printable, parameters,
// the body tree, and that nothing a draft holds can add a header line.

#include "drafts.hpp"
#include "mime/parts.hpp"
#include "mime/summary.hpp"
#include "smtp/message.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

using namespace wh;
using namespace wh::smtp;
using test::attachment;
using test::bytes;

namespace {

// The sender shared by the tests below. It comes back by value, so a test can change its address,
// name or replyTo without touching the others. The part after the "@" matters too: generated
// Message-IDs end in it.
core::Identity identity()
{
    core::Identity id;
    id.name = "Anna Berg";
    id.address = "anna@example.org";
    return id;
}

// Cuts at the first blank line but keeps the CRLF of the last header (the + 2), so a search for
// "\r\nName: value\r\n" also matches when that header comes last. The message must contain a blank
// line.
std::string header_block(const std::string& message)
{
    return message.substr(0, message.find("\r\n\r\n") + 2);
}

// Every physical line of the text, without its CRLF.
std::vector<std::string> lines_of(std::string_view text)
{
    // Only CRLF ends a line; a lone CR or LF stays inside its line. Text ending in CRLF gives no
    // extra empty line, while a blank line in the middle gives an empty string: "a\r\n\r\nb\r\n"
    // becomes "a", "", "b".
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find("\r\n", start);
        if (end == std::string_view::npos) {
            // The last line may lack its CRLF. Setting end to the size takes the rest, and start
            // then lands two past the end, which stops the loop.
            end = text.size();
        }
        lines.emplace_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// Returns the first attachment of that name, or null when there is none. The pointer leads into
// body.attachments, so the body has to outlive it and stay unchanged; callers assert on it before
// reading through it.
const mime::AttachmentRecord* find_attachment(const mime::MessageBody& body, std::string_view name)
{
    for (const auto& a : body.attachments) {
        if (a.filename == name) {
            return &a;
        }
    }
    return nullptr;
}

} // namespace

// Checks the order of the headers, then the parts that differ between a message to send and a
// draft's server copy. Blind recipients belong to the envelope alone.
TEST(OutgoingHeaders, HeaderBlockAndEnvelope)
{
    core::Draft draft;
    draft.id = "D1A2";
    draft.to = {{"Bo", "bo@example.org"}};
    // The spaces around the address are deliberate input: the envelope below is expected to hold
    // the address exactly as the draft gives it.
    draft.bcc = {{"", " hidden@example.org "}};
    draft.subject = "Plans";
    draft.body = "<p>Hi</p>";
    draft.inReplyTo = "<a@b>";
    // The middle entry is a control character, not a message id, so it has to drop out without
    // taking its neighbours along.
    draft.references = {"<r1@b>", "\x01", "<r2@b>"};
    auto id = identity();
    id.replyTo = "replies@example.org";

    auto message = build_outgoing_message(draft, id, false);
    const auto headers = lines_of(header_block(message.text));
    std::vector<std::string> names;
    for (const auto& line : headers) {
        // A folded continuation line may have no colon; find then gives npos and the whole line is
        // taken as the name.
        names.push_back(line.substr(0, line.find(':')));
    }
    // Leaves the first ten entries, dropping continuation lines and whatever follows Content-Type.
    // With fewer than ten lines, resize would pad with empty strings and the comparison would
    // fail.
    names.resize(10);
    EXPECT_EQ(names, (std::vector<std::string>{"From", "To", "Subject", "Date", "Message-ID",
                                               "MIME-Version", "In-Reply-To", "References",
                                               "Reply-To", "Content-Type"}))
        << header_block(message.text);
    EXPECT_EQ(headers[0], "From: Anna Berg <anna@example.org>");
    EXPECT_EQ(headers[7], "References: <r1@b> <r2@b>");
    EXPECT_EQ(message.recipients,
              (std::vector<std::string>{"bo@example.org", " hidden@example.org "}));
    // Searches the whole message, not just its headers, so a blind recipient showing up in the
    // body would fail as well.
    EXPECT_EQ(message.text.find("hidden"), std::string::npos);
    EXPECT_TRUE(message.message_id.ends_with("@example.org>"));
    // One character for "<", 36 for the part before the "@", and 13 for "@example.org>".
    EXPECT_EQ(message.message_id.size(), 1 + 36 + 13);
    EXPECT_EQ(message.text.find("X-WrenHollow-Draft-ID"), std::string::npos);

    // An address without "@" has no domain to offer, so the Message-ID falls back to localhost.
    // The same draft is now built as a server copy, whose id starts with the draft's own prefix
    // and which carries the draft id header that the sent form above must lack.
    id.address = "no-at-sign";
    auto copy = build_outgoing_message(draft, id, true);
    EXPECT_TRUE(copy.message_id.starts_with(core::draft_message_id_prefix(draft.id)));
    EXPECT_TRUE(copy.message_id.ends_with("@localhost>"));
    EXPECT_NE(copy.text.find("\r\nX-WrenHollow-Draft-ID: D1A2\r\n"), std::string::npos);
}

// A message that went out is built again, for its copy in Sent, with its own Message-ID and
// Date; nothing else takes them over.
TEST(OutgoingHeaders, SentDraftKeepsItsMessageIdAndDate)
{
    core::Draft draft;
    draft.id = "D9";
    draft.to = {{"Bo", "bo@example.org"}};
    draft.body = "<p>Hi</p>";
    draft.sentMessage = core::SentMessage{"<kept@example.org>", 1057049557};
    struct Case {
        core::DraftState state;
        bool server_copy;
        bool kept;
    };
    // The stored id and date are reused only when the state is sent and the build isn't a server
    // copy. Each of the other two cases breaks one of these conditions.
    for (const auto& [state, server_copy, kept] :
         {Case{core::DraftState::sent, false, true}, Case{core::DraftState::sent, true, false},
          Case{core::DraftState::sending, false, false}}) {
        draft.state = state;
        const auto message = build_outgoing_message(draft, identity(), server_copy);
        const auto headers = header_block(message.text);
        // Compares two truth values, so the cases that don't keep the id also prove that a
        // different one was made.
        EXPECT_EQ(message.message_id == "<kept@example.org>", kept) << message.message_id;
        EXPECT_EQ(message.date == 1057049557, kept);
        // The leading CRLF ties the match to the start of a line. The values come from the
        // returned record, which shows that the record and the written text agree in all three
        // cases.
        EXPECT_NE(headers.find("\r\nMessage-ID: " + message.message_id + "\r\n"),
                  std::string::npos);
        EXPECT_NE(headers.find("\r\nDate: " + format_message_date(message.date) + "\r\n"),
                  std::string::npos);
    }
}

// A name takes the plainest form that reads back unchanged: bare, then quoted, then an encoded
// word.
TEST(OutgoingHeaders, MailboxesAndAddressLists)
{
    // A name that equals the address once trimmed is left out. A comma would split the list and a
    // double space could be collapsed, so such names are quoted; a name holding quote marks is
    // encoded instead of escaped. In the last case the name keeps its line break inside base64,
    // while the address simply loses CR and LF.
    struct Case {
        core::Contact contact;
        std::string text;
    } cases[] = {
        {{"", "a@b"}, "a@b"},
        {{" a@b ", "a@b"}, "a@b"},
        {{"Anna O'Neil-Berg", "a@b"}, "Anna O'Neil-Berg <a@b>"},
        {{"Berg, Anna", "a@b"}, "\"Berg, Anna\" <a@b>"},
        {{"Anna  Berg", "a@b"}, "\"Anna  Berg\" <a@b>"},
        {{"Say \"hi\"", "a@b"}, "=?UTF-8?B?U2F5ICJoaSI=?= <a@b>"},
        {{"J\xC3\xB6rg", "a@b"}, "=?UTF-8?B?SsO2cmc=?= <a@b>"},
        // Line breaks can neither end the header nor survive in the address.
        {{"Eve\r\nBcc: x@y", "e@v\r\nBcc: x@y"}, "=?UTF-8?B?RXZlDQpCY2M6IHhAeQ==?= <e@vBcc: x@y>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_mailbox(c.contact), c.text) << c.text;
    }

    std::vector<core::Contact> many;
    for (int i = 0; i < 8; ++i) {
        many.push_back({"", "person" + std::to_string(i) + "@example.org"});
    }
    // The list is formatted without its header name, yet the widths below count "To: " as part of
    // the first line. That line holds 4 + 20 + 21 + 21 = 66 characters for three addresses with
    // their commas; a fourth would make 87, so the fold comes before person3.
    const auto list = format_address_list(many);
    EXPECT_EQ(list.substr(0, 46), "person0@example.org, person1@example.org, pers");
    for (const auto& line : lines_of("To: " + list)) {
        EXPECT_LE(line.size(), 76u) << list;
    }
    EXPECT_NE(list.find("person2@example.org,\r\n person3@example.org"), std::string::npos) << list;
}

// A subject stays plain and folds at its own white space where it can; otherwise the whole of it
// becomes encoded words. Both forms have to give back exactly the text that was written.
TEST(OutgoingHeaders, SubjectsFoldOrEncode)
{
    std::string words;
    for (int i = 0; i < 30; ++i) {
        words += "word" + std::to_string(i) + " ";
    }
    words += "end";
    const auto folded = format_subject(words);
    EXPECT_NE(folded.find("\r\n "), std::string::npos);
    for (const auto& line : lines_of("Subject: " + folded)) {
        EXPECT_LE(line.size(), 76u);
    }
    // Unfolding removes only the CRLFs. The space after each break is the one that stood between
    // the words, so nothing has to be put back.
    std::string unfolded = folded;
    for (auto at = unfolded.find("\r\n"); at != std::string::npos; at = unfolded.find("\r\n")) {
        unfolded.erase(at, 2);
    }
    EXPECT_EQ(unfolded, words);
    EXPECT_EQ(format_subject(""), "");
    // Runs of spaces and tabs are kept as they are when the text fits on one line.
    EXPECT_EQ(format_subject("two  spaces\tand tab"), "two  spaces\tand tab");

    // One non-ASCII character, or one word too long to fold, makes the whole subject encoded
    // words, each of at most 45 source bytes and never cutting a character in two.
    const std::string accented = std::string(44, 'a') + "\xC3\xA9" + " more";
    // The 44 letters and the two-byte character make 46 bytes, one over the limit of 45. The
    // character therefore moves whole into the second word and the first one stops at 44 bytes.
    const auto encoded = format_subject(accented);
    EXPECT_EQ(encoded, encode_header_text(accented));
    const auto words_out = lines_of(encoded);
    ASSERT_EQ(words_out.size(), 2u);
    EXPECT_EQ(words_out[0], "=?UTF-8?B?" + base64_encode(std::string(44, 'a')) + "?=");
    EXPECT_EQ(words_out[1], " =?UTF-8?B?" + base64_encode("\xC3\xA9 more") + "?=");
    const auto long_word = format_subject(std::string(901, 'x'));
    // 901 bytes at 45 to a word fill 20 words and leave one byte for a 21st.
    EXPECT_EQ(lines_of(long_word).size(), 21u);
    for (const auto& line : lines_of(long_word)) {
        // 45 bytes become 60 base64 characters; with 10 for "=?UTF-8?B?", 2 for "?=" and 1 for the
        // leading space, that is 73.
        EXPECT_LE(line.size(), 73u);
    }
    EXPECT_EQ(encode_header_text(""), "=?UTF-8?B?"
                                      "?=");
    EXPECT_EQ(format_subject("a\r\nBcc: x"), encode_header_text("a\r\nBcc: x"));

    // Where a fold would come before white space alone, no line of only white space is
    // written (some servers end the header block there) and every space survives.
    const std::string full = std::string(66, 'a');
    // "Subject: " takes 9 columns, so the 66 letters and one more end at column 76, just where a
    // line is full. The white space after them is then where a fold would fall: before a word, at
    // the very end, as a mixed run, and as a run longer than several lines.
    for (const std::string& subject :
         {full + "a  next", full + "a ", full + " \t " + std::string(70, 'b'),
          full + std::string(300, ' ') + "end"}) {
        core::Draft draft;
        draft.id = "d";
        draft.subject = subject;
        // The recipients test the same rule in an address list. The second address has 62 + 12 =
        // 74 characters, so with its leading space and comma it fills a line of 76, and the empty
        // contact after it must not leave a blank line behind.
        draft.to = {{"", "x@example.org"}, {"", std::string(62, 't') + "@example.org"}, {"", ""}};
        const auto message = build_outgoing_message(draft, identity(), false);
        const auto block = header_block(message.text);
        for (const auto& line : lines_of(block)) {
            // An empty line fails here too, since find_first_not_of finds nothing in it.
            EXPECT_NE(line.find_first_not_of(" \t"), std::string::npos) << block;
        }
        auto value = format_subject(subject);
        // Only a subject left plain can be compared by removing the line breaks; an encoded one
        // holds base64, not the text.
        if (value != encode_header_text(subject)) {
            std::erase(value, '\r');
            std::erase(value, '\n');
            EXPECT_EQ(value, subject);
        }
    }
    EXPECT_EQ(format_subject(full + "a "), encode_header_text(full + "a "));
}

// Text that reads as an encoded word ("=?UTF-8?B?...?=") is itself encoded: written plain, the
// recipient's program would decode it and show other text than the one written.
TEST(OutgoingHeaders, TextLikeAnEncodedWordIsEncoded)
{
    const std::string lookalike = "Re: why =?UTF-8?B?SGk=?= shows as Hi";
    EXPECT_EQ(format_subject(lookalike), encode_header_text(lookalike));
    // The marks of an encoded word scattered through ordinary text are no reason to encode it; the
    // subject stays readable.
    EXPECT_EQ(format_subject("a = b? c ?= d"), "a = b? c ?= d");
    EXPECT_EQ(format_mailbox({"=?UTF-8?Q?Boss?=", "a@b"}),
              encode_header_text("=?UTF-8?Q?Boss?=") + " <a@b>");

    core::Draft draft;
    draft.id = "d";
    draft.subject = lookalike;
    draft.to = {{"=?UTF-8?Q?Boss?=", "boss@example.org"}};
    const auto message = build_outgoing_message(draft, identity(), false);
    // Reading the headers back decodes them once. Getting the lookalike itself, and not "Hi",
    // shows that it was wrapped in an encoding of its own.
    const auto summary = mime::summarize_message_headers(header_block(message.text), {});
    EXPECT_EQ(summary.subject, lookalike);
    ASSERT_EQ(summary.to.size(), 1u);
    EXPECT_EQ(summary.to[0].name, "=?UTF-8?Q?Boss?=");
}

// Changes the time zone of the whole process, so the old value is put back at the end; other tests
// format dates as well.
TEST(OutgoingHeaders, DateInTheLocalZone)
{
    const char* old = std::getenv("TZ");
    // Copied before the first setenv, which may overwrite or free the text that getenv points to.
    // Afterwards the pointer serves only to tell whether TZ was set at all.
    const std::string saved = old ? old : "";
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    // The moment is 08:52:37 UTC, and summer time in Berlin adds two hours. The day is written
    // without a leading zero.
    EXPECT_EQ(format_message_date(1057049557), "Tue, 1 Jul 2003 10:52:37 +0200");
    ::setenv("TZ", "America/St_Johns", 1);
    ::tzset();
    // Midnight UTC less three and a half hours falls on the evening before, so weekday, date and
    // year all change. A zone off the full hour also checks that the minutes of a negative offset
    // come out as 30.
    EXPECT_EQ(format_message_date(0), "Wed, 31 Dec 1969 20:30:00 -0330");
    // An unset TZ and an empty one mean different things, so a variable that wasn't there is
    // removed instead of set to "".
    if (old) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST(OutgoingBody, QuotedPrintable)
{
    // White space at the end of a line or of the text is escaped, because mail servers may strip
    // it. CR, LF and CRLF all become CRLF. In the last case 74 letters leave no room for a
    // three-character escape within 76, so a soft break comes first and both bytes of the
    // character go to the next line.
    struct Case {
        std::string text;
        std::string encoded;
    } cases[] = {
        {"plain", "plain"},
        {"ends in space \nx\t", "ends in space=20\r\nx=09"},
        {"a=b\r\nc\rd\n", "a=3Db\r\nc\r\nd\r\n"},
        {"caf\xC3\xA9", "caf=C3=A9"},
        {std::string(74, 'a') + "\xC3\xA9", std::string(74, 'a') + "=\r\n=C3=A9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_quoted_printable(c.text), c.encoded) << c.text;
    }
    const auto letters = encode_quoted_printable(std::string(200, 'q'));
    const auto lines = lines_of(letters);
    // Each full line is 75 letters and the "=" of the soft break, 76 in all: 200 letters split
    // into 75, 75 and 50.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::string(75, 'q') + "=");
    EXPECT_EQ(lines[2], std::string(50, 'q'));
}

TEST(OutgoingBody, HeaderParameters)
{
    // The parameter goes on a line of its own even when everything would fit on one. A plain ASCII
    // name is simply quoted.
    EXPECT_EQ(format_header_parameter("text/plain", "name", "notes.txt", 12),
              "text/plain;\r\n name=\"notes.txt\"");
    // A quote mark or a character outside ASCII switches to the extended form: "*=" after the
    // parameter's name, then the charset, an empty language between the two apostrophes, and
    // percent-escaped bytes.
    EXPECT_EQ(format_header_parameter("attachment", "filename", "Bj\xC3\xB6rk \"x\".pdf", 19),
              "attachment;\r\n filename*=UTF-8''Bj%C3%B6rk%20%22x%22.pdf");
    // A name that reads as an encoded word is given in the form no reader decodes again.
    EXPECT_EQ(format_header_parameter("attachment", "filename", "=?UTF-8?B?SGk=?=.txt", 19),
              "attachment;\r\n filename*=UTF-8''%3D%3FUTF-8%3FB%3FSGk%3D%3F%3D.txt");
    // Too long for one line even in the extended form, so the name is split into numbered pieces.
    // The first takes 900 characters and the second the other 50 with the accented character and
    // the ending. Only the first piece names the charset.
    const std::string long_name = std::string(950, 'n') + "\xC3\xA9.txt";
    const auto folded = format_header_parameter("attachment", "filename", long_name, 19);
    const auto lines = lines_of(folded);
    ASSERT_EQ(lines.size(), 3u) << folded;
    EXPECT_EQ(lines[1], " filename*0*=UTF-8''" + std::string(900, 'n') + ";");
    EXPECT_EQ(lines[2], " filename*1*=" + std::string(50, 'n') + "%C3%A9.txt");
    // A type is trimmed and keeps its parameters, but it needs text on both sides of the slash and
    // may hold only ASCII, in the parameters too. Anything else becomes the general binary type.
    const std::pair<const char*, const char*> types[] = {
        {" \r\n", "application/octet-stream"},
        {" image/png ", "image/png"},
        {"text/calendar; method=REQUEST", "text/calendar; method=REQUEST"},
        {"image/p\xC3\xA9ng", "application/octet-stream"},
        {"text/plain; name=\"\xE9vil.exe\"", "application/octet-stream"},
        {"image", "application/octet-stream"},
        {"/png", "application/octet-stream"},
        {"image/; x=y", "application/octet-stream"},
    };
    for (const auto& [given, written] : types)
        EXPECT_EQ(mime_type_or_default(given), written) << given;
}

// Attachments are encoded line by line straight into the message: the lines are those of the
// whole encoding cut every 76 characters, and the room kept for them is exact.
TEST(OutgoingBody, Base64LinesAtEveryBoundary)
{
    // 57 bytes make exactly one line of 76 characters, so the sizes lie just below, on and above
    // one line (57) and two lines (114), with 171 for three full ones. 0 to 3 cover the empty
    // input and the padding.
    for (const std::size_t n : {0, 1, 2, 3, 56, 57, 58, 113, 114, 115, 171, 1000}) {
        std::string bytes(n, '\0');
        // The step of 37 is odd, so the pattern runs through all 256 byte values before it
        // repeats, zero and high bytes included.
        for (std::size_t i = 0; i < n; ++i)
            bytes[i] = static_cast<char>(i * 37 + 11);
        const auto flat = base64_encode(bytes);
        std::string expected;
        // The CRLF goes between lines and not after the last one: 57 bytes give 76 characters, 58
        // give 76 + 2 + 4 = 82.
        for (std::size_t at = 0; at < flat.size(); at += 76)
            expected += (at > 0 ? "\r\n" : "") + flat.substr(at, 76);
        // Text already in the buffer has to stay, and its five characters must not count towards
        // the width of the first line.
        std::string out = "lead:";
        append_base64_lines(out, bytes);
        EXPECT_EQ(out, "lead:" + expected) << n;
        EXPECT_EQ(base64_lines_size(n), expected.size()) << n;
    }
}

// Builds a message and reads it back with the mail parser, so the nesting of the parts is judged
// by what a recipient would get.
TEST(OutgoingBody, TreesParseBackToTheDraft)
{
    core::Draft draft;
    draft.id = "d";
    draft.subject = "Pictures";
    draft.body = "<p>Look: <img src=\"cid:pic1\"></p>";
    draft.quotedHtml = "<blockquote>earlier</blockquote>";
    // The three differ on purpose: a content id in angle brackets that the body refers to, a file
    // without a type and with accents in its name, and a bare content id that the body doesn't
    // mention.
    draft.attachments = {attachment("pic.png", "image/png", "PNGDATA", "<pic1>"),
                         attachment("r\xC3\xA9sum\xC3\xA9.pdf", "", std::string(300, '\x01')),
                         attachment("pic2.png", "image/png", "MORE", "pic2")};

    const auto message = build_outgoing_message(draft, identity(), false);
    const auto parts = mime::list_message_parts(message.text);
    std::vector<std::string> types;
    for (const auto& p : parts.parts) {
        types.push_back(p.mimeType);
    }
    // The document stands second in the draft but comes last here: pictures with a content id
    // travel next to the HTML, ahead of the ordinary attachments.
    EXPECT_EQ(types, (std::vector<std::string>{"text/plain", "text/html", "image/png", "image/png",
                                               "application/octet-stream"}));
    const auto body = mime::assemble_message_body(parts.parts, parts.bytes);
    EXPECT_EQ(body.htmlText, core::write_draft_html(draft));
    ASSERT_TRUE(body.plainText);
    // The quoted message must reach the plain text as well, or readers without HTML would lose it.
    EXPECT_NE(body.plainText->find("earlier"), std::string::npos);
    const auto* pic = find_attachment(body, "pic.png");
    ASSERT_TRUE(pic);
    // Read back without the angle brackets, in the form the body's cid: link uses.
    EXPECT_EQ(pic->contentId, "pic1");
    EXPECT_TRUE(pic->isInline);
    const auto* pdf = find_attachment(body, "r\xC3\xA9sum\xC3\xA9.pdf");
    ASSERT_TRUE(pdf);
    EXPECT_FALSE(pdf->isInline);
    EXPECT_NE(message.text.find("Content-Type: multipart/mixed;"), std::string::npos);
    EXPECT_NE(message.text.find("Content-Type: multipart/related; type=\"multipart/alternative\";"
                                "\r\n boundary=\"WrenHollow-related-"),
              std::string::npos);

    // In a plain-text draft a picture is an ordinary attachment without a content id.
    draft.isPlainText = true;
    const auto plain = build_outgoing_message(draft, identity(), false);
    EXPECT_EQ(plain.text.find("Content-ID"), std::string::npos);
    EXPECT_EQ(plain.text.find("text/html"), std::string::npos);
    EXPECT_EQ(plain.text.find("multipart/related"), std::string::npos);
}

// A calendar reply is offered as another form of the text, so that calendar programs can act on
// it; it must not end up as a mere attached file.
TEST(OutgoingBody, InvitationAnswersTravelAsCalendarAlternatives)
{
    core::Draft draft;
    draft.id = "d";
    draft.isPlainText = true;
    draft.body = "Accepted";
    // Written with bare LF, while the part expected below has CRLF throughout.
    const std::string ics = "BEGIN:VCALENDAR\nMETHOD:REPLY\nEND:VCALENDAR\n";
    draft.attachments = {
        attachment("invite.ics", "text/calendar; charset=utf-8; method=\"REPLY\"", ics)};

    const auto answer = build_outgoing_message(draft, identity(), false).text;
    EXPECT_NE(answer.find("Content-Type: multipart/alternative;"), std::string::npos);
    EXPECT_EQ(answer.find("multipart/mixed"), std::string::npos);
    EXPECT_NE(answer.find("Content-Type: text/calendar; charset=utf-8; method=\"REPLY\"\r\n"
                          "Content-Transfer-Encoding: 7bit\r\n\r\n"
                          "BEGIN:VCALENDAR\r\nMETHOD:REPLY\r\nEND:VCALENDAR\r\n"),
              std::string::npos)
        << answer;

    // Each of these breaks one condition for sending the calendar as 7bit text: a line of 999
    // characters where 998 is the limit, a control character, and bytes outside ASCII. The file
    // then goes as an ordinary base64 attachment.
    for (const auto& bad : {"BEGIN:VCALENDAR\n" + std::string(999, 'x') + "\n",
                            std::string("BEGIN:VCALENDAR\x7f\n"), std::string("\xC3\xA9")}) {
        draft.attachments.front().data = bytes(bad);
        const auto fallback = build_outgoing_message(draft, identity(), false).text;
        EXPECT_NE(fallback.find("multipart/mixed"), std::string::npos);
        EXPECT_NE(fallback.find("Content-Transfer-Encoding: base64"), std::string::npos);
    }
    // The good data is put back so that the empty method alone is what makes the part unfit.
    draft.attachments.front().data = bytes(ics);
    draft.attachments.front().mimeType = "text/calendar; method=";
    EXPECT_FALSE(calendar_part_text(draft.attachments.front()));
}

TEST(OutgoingHeaders, NothingInADraftAddsAHeaderLine)
{
    // Holds a line break followed by a header and then a blank line, so written raw it would both
    // add a recipient and end the header block early.
    const std::string evil = "x\r\nBcc: spy@evil.example\r\n\r\nbody";
    core::Draft draft;
    draft.id = "id\r\nBcc: spy@evil.example";
    draft.to = {{evil, "to@example.org\r\nBcc: spy@evil.example"}};
    draft.cc = {{"", evil}};
    draft.subject = evil;
    draft.body = "hi";
    draft.inReplyTo = evil;
    draft.references = {evil};
    draft.attachments = {attachment(evil, "text/plain\r\nBcc: spy@evil.example", "a", evil)};
    auto id = identity();
    id.name = evil;
    id.replyTo = evil;

    // Both forms are needed: the draft id, which also carries a line break here, is written in a
    // header of its own only in the server copy.
    for (bool server_copy : {false, true}) {
        const auto text = build_outgoing_message(draft, id, server_copy).text;
        for (const auto& line : lines_of(text)) {
            // Looks at the start of each line only. The injected words may survive inside a value,
            // where they do no more than read oddly.
            EXPECT_FALSE(line.starts_with("Bcc")) << text;
            EXPECT_LE(line.size(), 998u);
        }
        EXPECT_EQ(text.find('\0'), std::string::npos);
    }
}

// Threading ids come from the message answered: only plain message ids are written, so no
// raw 8-bit byte or control character of a hostile one reaches the outgoing header.
TEST(OutgoingHeaders, ThreadingHeadersCarryOnlyPlainMessageIds)
{
    // The id with a NUL is built with its length, 19, because a plain literal would end at the NUL
    // and test a shorter text.
    const struct {
        std::string id;
        bool written;
    } cases[] = {
        {"<a.b-c+d@example.org>", true},
        {" <padded@example.org> ", true},
        {"<caf\xC3\xA9@example.org>", false},
        {"<raw\xE9@example.org>", false},
        {std::string("<nul\0x@example.org>", 19), false},
        {"<esc\x1B@example.org>", false},
        {"<del\x7F@example.org>", false},
        {"<tab\there@example.org>", false},
        {"<two@example.org> <ids@example.org>", false},
        {"<a<b@example.org>", false},
        {"bare@example.org", false},
        {"<>", false},
    };
    for (const auto& c : cases) {
        core::Draft draft;
        draft.id = "d";
        draft.to = {{"", "bo@example.org"}};
        draft.inReplyTo = c.id;
        // The good id in front shows that a bad one is dropped alone, without the rest of the
        // References header.
        draft.references = {"<first@example.org>", c.id};
        const auto headers =
            lines_of(header_block(build_outgoing_message(draft, identity(), false).text));
        // The padded id is expected without its spaces, so the lines searched for are built from
        // the trimmed text.
        const std::string kept(core::trim_white_space(c.id));
        const bool in_reply_to =
            std::ranges::find(headers, "In-Reply-To: " + kept) != headers.end();
        const bool references =
            std::ranges::find(headers, "References: <first@example.org> " + kept) != headers.end();
        EXPECT_EQ(in_reply_to, c.written) << c.id;
        EXPECT_EQ(references, c.written) << c.id;
        for (const auto& line : headers) {
            EXPECT_TRUE(std::ranges::all_of(line, [](char ch) {
                // Plain char may be signed, which would make bytes from 0x80 up negative; the cast
                // keeps both comparisons meaningful.
                const auto byte = static_cast<unsigned char>(ch);
                return (byte >= 0x20 && byte < 0x7F) || ch == '\t';
            })) << c.id;
            if (!c.written && line.starts_with("References"))
                EXPECT_EQ(line, "References: <first@example.org>") << c.id;
        }
    }
}

// What a hostile message hands a reply or a forward (a sender's name, its Message-ID, a
// picture's Content-ID, a part's type) can be longer than a line may be. Outgoing servers
// refuse such a message outright, so every line stays within 998 octets and what can't be
// folded is left out.
TEST(OutgoingHeaders, HostileLengthsStayWithinWhatServersTake)
{
    std::string words;
    for (int i = 0; i < 300; ++i) {
        words += "word ";
    }
    words.pop_back();
    // Four names, each a different problem: 1500 letters with no place to fold, 1499 characters
    // with many, a comma that calls for quoting at a length no line can hold, and a short one that
    // must stay untouched by the others.
    const std::vector<core::Contact> to = {{std::string(1500, 'a'), "a@example.org"},
                                           {words, "w@example.org"},
                                           {"Smith, " + std::string(1200, 'x'), "s@example.org"},
                                           {"Short Name", "n@example.org"}};
    const std::string long_id = "<" + std::string(1200, 'm') + "@example.org>";

    core::Draft draft;
    draft.id = "d";
    draft.to = to;
    draft.subject = "Re: hello";
    draft.body = "<p>Look: <img src=\"cid:" + std::string(1200, 'c') + "\"></p>";
    draft.inReplyTo = long_id;
    draft.references = {"<first@example.org>", long_id, "<last@example.org>"};
    draft.attachments = {attachment("pic.png", "image/png", "PNG", std::string(1200, 'c')),
                         attachment("notes.txt", "text/" + std::string(1200, 'z'), "notes")};

    const auto message = build_outgoing_message(draft, identity(), false);
    // Covers the body as well, where the picture's link alone is longer than a line may be.
    for (const auto& line : lines_of(message.text)) {
        EXPECT_LE(line.size(), 998u) << line.substr(0, 40);
    }

    const auto summary = mime::summarize_message_headers(header_block(message.text), {});
    // The long names come back complete: they are written in another form, not shortened. A
    // message id can't be split that way, so the long one is missing from both threading headers
    // while its neighbours remain.
    EXPECT_EQ(summary.to, to);
    EXPECT_EQ(summary.inReplyTo, std::nullopt);
    EXPECT_EQ(summary.references,
              (std::vector<std::string>{"<first@example.org>", "<last@example.org>"}));
    EXPECT_EQ(format_mailbox({"Short Name", "n@example.org"}), "Short Name <n@example.org>");

    const auto parts = mime::list_message_parts(message.text);
    std::vector<std::string> types;
    for (const auto& p : parts.parts) {
        types.push_back(p.mimeType);
    }
    // The overlong text type is replaced by the general binary one. Both files are still found by
    // name below, so neither the long type nor the long content id costs the attachment itself.
    EXPECT_EQ(types, (std::vector<std::string>{"text/plain", "text/html", "image/png",
                                               "application/octet-stream"}));
    const auto body = mime::assemble_message_body(parts.parts, parts.bytes);
    EXPECT_TRUE(find_attachment(body, "pic.png"));
    EXPECT_TRUE(find_attachment(body, "notes.txt"));

    // A history of thousands of ids keeps the thread's first and its newest ones, within a
    // header block that outgoing servers take.
    draft = {};
    draft.id = "d";
    draft.inReplyTo = "<id-4999@example.org>";
    for (int i = 0; i < 5000; ++i) {
        draft.references.push_back("<id-" + std::to_string(i) + "@example.org>");
    }
    const auto reply = build_outgoing_message(draft, identity(), false);
    EXPECT_LT(header_block(reply.text).size(), 10'000u);
    const auto threaded = mime::summarize_message_headers(header_block(reply.text), {});
    ASSERT_GT(threaded.references.size(), 100u);
    EXPECT_EQ(threaded.references.front(), "<id-0@example.org>");
    // One entry is the first id and the other size - 1 are the newest, so the second entry is
    // number 5000 - (size - 1). If 300 were kept, that would be number 4701, and 4701 to 4999 are
    // the other 299.
    EXPECT_EQ(threaded.references[1], draft.references[5001 - threaded.references.size()]);
    EXPECT_EQ(threaded.references.back(), "<id-4999@example.org>");
    EXPECT_EQ(threaded.inReplyTo, "<id-4999@example.org>");
}

// The Reply-To of an identity is typed text: it goes out as an address list that reads back
// to the same people, with names outside ASCII encoded and long lists folded.
TEST(OutgoingHeaders, ReplyToIsWrittenAsAnAddressList)
{
    // Commas and semicolons both separate people, one at the end adds nobody, and a comma inside
    // quotes doesn't split. A bare address reads back with the address as its name too.
    struct Case {
        std::string typed;
        std::vector<core::Contact> read_back;
    } cases[] = {
        {"desk@example.org", {{"desk@example.org", "desk@example.org"}}},
        {"  J\xC3\xB6rg M\xC3\xBCller <jm@example.org> ", {{"J\xC3\xB6rg M\xC3\xBCller", "jm@example.org"}}},
        {"\"Berg, Anna\" <a@example.org>; Desk <d@example.org>,",
         {{"Berg, Anna", "a@example.org"}, {"Desk", "d@example.org"}}},
        {"\"M\xC3\xBCller, J\xC3\xB6rg\" <jm@example.org>", {{"M\xC3\xBCller, J\xC3\xB6rg", "jm@example.org"}}},
    };
    core::Draft draft;
    draft.id = "d";
    draft.to = {{"", "to@example.org"}};
    for (const auto& c : cases) {
        auto id = identity();
        id.replyTo = c.typed;
        const auto message = build_outgoing_message(draft, id, false);
        const auto headers = header_block(message.text);
        for (const auto& line : lines_of(headers)) {
            EXPECT_FALSE(line.starts_with("Bcc")) << headers;
            // Unsigned, so that a raw byte of an accented letter compares as 0x80 or more and not
            // as a negative number.
            for (unsigned char byte : line) {
                EXPECT_LT(byte, 0x80) << line;
            }
        }
        const auto summary = mime::summarize_message_headers(headers, {});
        ASSERT_TRUE(summary.replyTo) << headers;
        EXPECT_EQ(summary.replyTo->name, c.read_back.front().name) << headers;
        EXPECT_EQ(summary.replyTo->address, c.read_back.front().address) << headers;
        // The summary holds only the first person of Reply-To; the others are looked up in the
        // header text in the form format_mailbox gives them.
        for (std::size_t i = 1; i < c.read_back.size(); ++i) {
            EXPECT_NE(headers.find(format_mailbox(c.read_back[i])), std::string::npos) << headers;
        }
    }

    // Forty people: the list folds between them, every line within 78 characters.
    std::string many;
    for (int i = 0; i < 40; ++i) {
        many += "Person " + std::to_string(i) + " <person" + std::to_string(i) + "@example.org>, ";
    }
    auto id = identity();
    id.replyTo = many;
    const auto message = build_outgoing_message(draft, id, false);
    const auto at = message.text.find("\r\nReply-To: ");
    ASSERT_NE(at, std::string::npos);
    const auto lines = lines_of(header_block(message.text));
    std::size_t reply_to_lines = 0;
    for (const auto& line : lines) {
        EXPECT_LE(line.size(), 78u) << line;
        // Adds one for each line holding at least one address in angle brackets. The From and
        // Message-ID lines match as well, so the bound of ten leaves room for them: two people fit
        // on a line, which makes about twenty lines for Reply-To alone.
        reply_to_lines += line.find("@example.org>") != std::string::npos;
    }
    EXPECT_GT(reply_to_lines, 10u);
}

// An address can't be cut: a long one goes on a line of its own after its name, and one too
// long even for that makes the message refused with a sentence instead of sent broken.
TEST(OutgoingHeaders, LongAddressesFitOrAreRefused)
{
    // 958 + 12 makes an address of 970 characters, which fits within 998 only without the name:
    // "Reply-To: ", the name and the bracketed address would take 10 + 20 + 1 + 972 = 1003. The
    // other address has 1012 and fits on no line.
    const std::string long_local = std::string(958, 'l') + "@example.org";
    const std::string too_long = std::string(1000, 'x') + "@example.org";
    struct Case {
        const char* where;
        std::string address;
        bool refused;
    } cases[] = {
        {"to", long_local, false},   {"cc", long_local, false}, {"from", long_local, false},
        {"replyTo", long_local, false}, {"to", too_long, true}, {"cc", too_long, true},
        {"from", too_long, true},    {"replyTo", too_long, true},
    };
    for (const auto& c : cases) {
        core::Draft draft;
        draft.id = "d";
        draft.to = {{"Bo", "bo@example.org"}};
        auto id = identity();
        const std::string where = c.where;
        const core::Contact named{"Somebody With A Name", c.address};
        // Puts the address where the case says. For "to" it follows a short recipient, so the fold
        // after an earlier entry is tested too; for "from" the name stays that of the shared
        // identity.
        if (where == "to") {
            draft.to.push_back(named);
        } else if (where == "cc") {
            draft.cc = {named};
        } else if (where == "from") {
            id.address = c.address;
        } else {
            id.replyTo = "Somebody With A Name <" + c.address + ">";
        }
        const auto message = build_outgoing_message(draft, id, false);
        EXPECT_EQ(message.refusal.has_value(), c.refused) << where;
        if (c.refused) {
            // The sentence has to name the address at fault, so that the user can find it. A
            // refused message has no text to check, hence the continue.
            EXPECT_TRUE(message.refusal->starts_with("The address xxxx")) << *message.refusal;
            continue;
        }
        for (const auto& line : lines_of(message.text)) {
            EXPECT_LE(line.size(), 998u) << where;
        }
        // Found in one piece between its brackets, so no fold has cut through it. Only To and
        // Reply-To are also read back through the parser below.
        EXPECT_NE(message.text.find("<" + c.address + ">"), std::string::npos) << where;
        const auto summary = mime::summarize_message_headers(header_block(message.text), {});
        if (where == "to") {
            EXPECT_EQ(summary.to.back(), named);
        } else if (where == "replyTo") {
            EXPECT_EQ(summary.replyTo, named);
        }
    }
}
