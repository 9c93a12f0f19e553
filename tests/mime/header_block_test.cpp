// The header fields read from a block on their own against the same fields read by the MIME
// parser building the whole message, over every kind of header block the tests and benchmarks
// make: fixtures, the hostile corpus, the benchmarks' generated inbox, hand-made broken blocks
// and random mutations of all of them. The summary is a function of these fields alone.
#include "common/realistic_mail.hpp"
#include "mime/header_block.hpp"
#include "mime/hostile_corpus.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>

namespace {

using namespace wh::mime;
using namespace std::string_literals;

// Only failure messages use this text, so it is made to be read. Brackets around name and raw
// value make leading spaces and line ends visible. An absent reading becomes "none", which sets it
// apart from a reading that holds no fields.
std::string describe(const std::optional<HeaderFields>& read)
{
    if (!read)
        return "none\n";
    // A charset of "-" stands for no charset at all.
    std::string out = "report=" + std::to_string(read->type.isReport) +
                      " charset=" + read->type.charset.value_or("-") + "\n";
    for (const auto& field : read->fields)
        out += "[" + field.name + "] [" + field.raw_value + "]\n";
    return out;
}

// The block as far as its blank line, as a server sends it for BODY[HEADER].
std::string header_block_of(const std::string& message)
{
    // The CRLF form is looked for through the whole message first, so "\n\n" decides only where
    // "\r\n\r\n" occurs nowhere. The cut keeps the blank line: "A: b\r\n\r\nbody" gives "A:
    // b\r\n\r\n".
    for (std::string_view end : {"\r\n\r\n", "\n\n"})
        if (const auto at = message.find(end); at != std::string::npos)
            return message.substr(0, at + end.size());
    // Without a blank line the whole message counts as its header block.
    return message;
}

// Compares two optionals, so both readers must also agree on which blocks yield nothing. The check
// is not fatal: the caller goes on after a mismatch and has to ask HasFailure() if it wants to
// stop. The label is the only thing that tells which block failed.
void expect_same_reading(const std::string& bytes, const std::string& label)
{
    const auto read = read_header_fields(bytes);
    const auto parsed = parse_header_fields(bytes);
    EXPECT_EQ(read, parsed) << label << "\nread:\n"
                            << describe(read) << "parsed:\n"
                            << describe(parsed);
}

std::vector<std::pair<std::string, std::string>> fixture_messages()
{
    std::vector<std::pair<std::string, std::string>> out;
    // The order of directory entries is unspecified, so a fixture's position in the result may
    // differ between machines.
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(WH_FIXTURES_DIR) + "/mail")) {
        // Binary mode keeps the line ends as they are stored, and these tests depend on them.
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        out.emplace_back(entry.path().filename().string(), buffer.str());
    }
    return out;
}

// Blocks that break the rules the way mail and attackers do, one per line of the table.
const std::vector<std::string> broken_blocks = {
    "Subject: plain\r\n\r\n",
    "Subject: bare line feeds\nFrom: a@b.example\n\n",
    "Subject: folded\r\n across\r\n\tlines\r\nFrom: a@b.example\r\n\r\n",
    "Subject: first\r\nSubject: second\r\nFrom: a@b.example\r\nFrom: c@d.example\r\n\r\n",
    "Subject: =?ISO-2022-JP?B?GyRCJEckNRsoQg==?= =?koi8-r?B?8NLJ18XU?=\r\n"
    "From: =?windows-1251?Q?=C8=E2=E0=ED?= <i@b.example>\r\n"
    "To: =?utf-8?q?J=C3=BCrgen?= <j@b.example>, =?big5?B?pKSk5Q==?= <c@b.example>\r\n\r\n",
    "Subject: caf\xE9 8-bit\r\nFrom: J\xFCrgen <j@b.example>\r\nX-\xE9t\xE9: value\r\n\r\n",
    "Subject: no blank line at the end\r\nFrom: a@b.example",
    "Subject: no line end at all",
    "Subject: carriage return at the very end\r",
    "Subject: only a carriage return after\r\n\r",
    "From a@b.example Mon Jan  1 00:00:00 2024\r\nSubject: mbox line\r\n\r\n",
    ">From a@b.example Mon Jan  1 00:00:00 2024\r\nFrom x\r\nSubject: escaped mbox line\r\n\r\n",
    "From\r\nSubject: no mbox line\r\n\r\n",
    "From " + std::string(5000, 'f') + "\r\nSubject: long mbox line\r\n\r\n",
    "This is not a header\r\n\r\nbody\r\n",
    "Subject: x\r\nends inside a name",
    " Subject: folded first line\r\n\r\n",
    ": empty name\r\nSubject: x\r\n\r\n",
    "X-A: b\r\n: empty name after a field\r\nSubject: x\r\n\r\n",
    "X-A: b\r\nno colon here\r\n folded under it\r\nSubject: kept\r\n\r\n",
    "Subject: a\r\nno colon here\r\nFrom: lost@b.example\r\n\r\n",
    "Subject : space before the colon\r\nFrom: a@b.example\r\n\r\n",
    "X-A: b\r\nSubject : space before the colon\r\nFrom: a@b.example\r\n\r\n",
    "Subject: nul\0inside\r\nFrom: a@b\0.example\r\nX-\0: y\r\n\r\n"s,
    "Subject: mixed\rTo: me@b.example\nFrom: a@b.example\r\n\r\n",
    "Subject: bare return line\r\n\rX: y\r\nFrom: a@b.example\r\n\r\n",
    "Subject: x\r\n\r\n\r\nFrom: after the blank line@b.example\r\n",
    "\r\nSubject: blank first line\r\n",
    "\nSubject: blank first line\n",
    "Content-Type: multipart/report; report-type=delivery-status; boundary=b\r\n\r\n",
    "Content-Type: text/plain; charset=koi8-r\r\nContent-Type: multipart/report\r\n\r\n",
    "Content-Type: multipart/report\r\nContent-Type: text/plain; charset=\"EUC-KR\"\r\n\r\n",
    "Content-Type: text/plain; charset*=utf-8''big5\r\n\r\n",
    "Content-Type: text/plain;\r\n charset=\"=?utf-8?q?gb2312?=\"\r\n\r\n",
    "Content-Type: garbage\r\nSubject: x\r\n\r\n",
    "Content-type: ;;;\r\n\r\n",
    "Authentication-Results: mx.example.net; spf=pass\r\nFrom: a@b.example\r\n"
    "Authentication-Results: forged.example; dmarc=pass\r\n\r\n",
    "Received: from a by b\r\n\tid 1\r\nAuthentication-Results: mx.example; dkim=pass\r\n"
    "DKIM-Signature: v=1;\r\n b=abc\r\nFrom: a@b.example\r\n\r\n",
    "Received: from a by b\r\nnot a field\r\nSubject: x\r\n\r\n",
    "X-Empty:\r\nX-Spaces:   \r\nX-Tab:\t\r\n\r\n",
    "To: g: g: g: " + std::string(1500, ':') + " a@b.example\r\n\r\n",
    std::string(5000, 'n') + ": long name\r\nSubject: x\r\n\r\n",
    "Subject: x\r\n" + std::string(5000, 'n') + "\r\nFrom: a@b.example\r\n\r\n",
    "Subject: " + std::string(20000, 'v') + "\r\n\r\n",
    "X-A: b\r\n" + std::string(4090, 'x') + "\r\nSubject: y\r\n\r\n",
};

// Bytes that change how a block reads, for the mutations below.
const std::vector<std::string> mutation_pieces = {":",
                                                  " ",
                                                  "\t",
                                                  "\r",
                                                  "\n",
                                                  "\r\n",
                                                  std::string(1, '\0'),
                                                  "\xE9",
                                                  "\x7F",
                                                  "From ",
                                                  "\r\n ",
                                                  "\n\n",
                                                  "\r\n\r\n",
                                                  "Subject:",
                                                  "From:",
                                                  "To: x",
                                                  "Cc:",
                                                  "Date:",
                                                  "X-Y:",
                                                  "Content-Type: multipart/report; charset=",
                                                  "=?",
                                                  "?=",
                                                  "=?utf-8?B?w6k=?=",
                                                  ";",
                                                  "\""};

// Works on its own copy and applies one to four edits, each to the result of the one before, so a
// later edit can break up a piece that an earlier one inserted.
std::string mutated(std::string bytes, std::mt19937_64& random)
{
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < changes; ++i) {
        // The position may equal the size: three bytes give 0 to 3. At 3 an insertion appends,
        // while the other two edits do nothing, hence their bounds checks.
        const std::size_t at = bytes.empty() ? 0 : random() % (bytes.size() + 1);
        switch (random() % 3) {
        case 0:
            bytes.insert(at, mutation_pieces[random() % mutation_pieces.size()]);
            break;
        case 1:
            // Removes one to eight bytes; erase() stops at the end of the string when fewer are
            // left.
            if (at < bytes.size())
                bytes.erase(at, 1 + random() % 8);
            break;
        default:
            // Overwrites one byte with the first byte of a piece, so "Subject:" gives "S" and
            // "\r\n" gives a lone "\r". front() needs every entry of mutation_pieces to be
            // non-empty.
            if (at < bytes.size())
                bytes[at] = mutation_pieces[random() % mutation_pieces.size()].front();
            break;
        }
    }
    return bytes;
}

TEST(HeaderBlock, ReadsEveryBlockAsTheParserDoes)
{
    std::vector<std::pair<std::string, std::string>> blocks;
    // The whole message is read as well as its header block, which shows that neither reader takes
    // fields from the body.
    for (const auto& [name, message] : fixture_messages()) {
        blocks.emplace_back(name, message);
        blocks.emplace_back(name + " (header block)", header_block_of(message));
    }
    for (const auto& c : wh::test::hostile::corpus()) {
        const std::string message = c.make();
        // Messages above 1 MiB (1,048,576 bytes) are left out whole; the next loop adds the header
        // block of every case whatever its size.
        if (message.size() > (1u << 20))
            continue; // their header blocks are below
        blocks.emplace_back(c.name, message);
    }
    for (const auto& c : wh::test::hostile::corpus())
        blocks.emplace_back(c.name + " (header block)", header_block_of(c.make()));
    for (std::size_t i = 0; i < broken_blocks.size(); ++i)
        blocks.emplace_back("broken block " + std::to_string(i), broken_blocks[i]);
    for (int i = 0; i < 3000; ++i)
        blocks.emplace_back("generated " + std::to_string(i),
                            header_block_of(wh::bench::realistic_message(i)));

    // The originals are compared before the mutations, so a plain disagreement is reported under
    // the name of its own block.
    for (const auto& [label, bytes] : blocks)
        expect_same_reading(bytes, label);

    // The fixed seed gives the same draws in each run, and taking remainders avoids the library
    // distributions, whose results differ between implementations. Which block a draw picks still
    // depends on the order of the fixtures.
    std::mt19937_64 random(42);
    // Mutations are not added to blocks, so each one starts from an original and the references
    // taken in the loop stay valid.
    const std::size_t originals = blocks.size();
    for (int i = 0; i < 50000; ++i) {
        const auto& [label, bytes] = blocks[random() % originals];
        // A block above 64 KiB uses up its turn, so fewer than 50000 mutations may be compared.
        if (bytes.size() > (64u << 10))
            continue;
        const std::string changed = mutated(bytes, random);
        expect_same_reading(changed, label + " mutated #" + std::to_string(i));
        // One failure is enough, as thousands of similar reports would bury it. A failure among
        // the originals counts too: the loop then ends after its first compared mutation.
        if (HasFailure())
            break;
    }
}

// A NUL cannot end a value early (the rest, an address, say, would be lost), nor show as a
// stray character: it is dropped. A carriage return that no line feed follows ends its line as
// a bare line feed does, so it cannot join two fields; returns before a line feed stay part of
// the line's end.
TEST(HeaderBlock, NulBytesAndBareCarriageReturns)
{
    using Fields = std::vector<std::pair<std::string, std::string>>;
    // Values are raw: they keep the space after the colon and the line end. A lone "\r" shows up
    // as "\n", and in "a\r\rFrom:" the second one makes an empty line that ends the block, so From
    // is not a field. Blocks with a NUL need the s suffix, since a plain literal would be cut at
    // the NUL.
    const struct {
        std::string block;
        Fields fields;
    } cases[] = {
        {"From: Ann\0B <a@b.example>\r\nSubject: x\0\0y\r\n\r\n"s,
         {{"From", " AnnB <a@b.example>\r\n"}, {"Subject", " xy\r\n"}}},
        {"Subject: a\rFrom: b@c.example\r\n\r\n",
         {{"Subject", " a\n"}, {"From", " b@c.example\r\n"}}},
        {"Subject: a\r\tfolded\rTo: t@c.example\r",
         {{"Subject", " a\n\tfolded\n"}, {"To", " t@c.example\n"}}},
        {"Subject: a\r\rFrom: in the body@c.example\r\n", {{"Subject", " a\n"}}},
        {"Subject: twice converted\r\r\nFrom: b@c.example\r\r\n",
         {{"Subject", " twice converted\r\r\n"}, {"From", " b@c.example\r\r\n"}}},
        {"X-\0: y\r\nSubject: caf\xE9\0s\r\n\r\n"s,
         {{"X-", " y\r\n"}, {"Subject", " caf\xE9s\r\n"}}},
    };
    for (const auto& c : cases) {
        const auto read = read_header_fields(c.block);
        // Fatal, because read is dereferenced below.
        ASSERT_TRUE(read) << c.block;
        Fields fields;
        for (const auto& field : read->fields)
            fields.emplace_back(field.name, field.raw_value);
        EXPECT_EQ(fields, c.fields) << c.block;
        // The table fixes what the reading must be; this also holds the parser to it.
        expect_same_reading(c.block, c.block);
    }
}

// The reading above must be the one that runs for mail: the parser reads only the blocks
// whose reading depends on how it buffers its input.
TEST(HeaderBlock, MailIsReadWithoutTheParser)
{
    for (int i = 0; i < 3000; ++i) {
        const std::string block = header_block_of(wh::bench::realistic_message(i));
        // Fatal, so one cause does not report thousands of blocks; the few fixtures below are each
        // reported.
        ASSERT_TRUE(reads_without_parser(block)) << i;
    }
    for (const auto& [name, message] : fixture_messages())
        EXPECT_TRUE(reads_without_parser(header_block_of(message))) << name;
    EXPECT_TRUE(reads_without_parser("Subject: x\r\n\r\nbody\r\n"));
    // A name of 5000 bytes is left to the parser, as is a long value followed by a name with a
    // space before its colon.
    EXPECT_FALSE(reads_without_parser(std::string(5000, 'n') + ": long name\r\n\r\n"));
    EXPECT_FALSE(reads_without_parser("X-A: " + std::string(5000, 'x') + "\r\nSubject : y\r\n"));
}

} // namespace
