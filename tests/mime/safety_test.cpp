/*
 * Checks that an attachment is blocked, cautioned about or let through according to its name,
 * declared type and bytes, and that the sentence given as the reason matches word for word. Names
 * are judged alone first; then in-memory files are judged together with a name, so the tables also
 * fix which finding wins when several apply. Archive cases come from a small ZIP builder whose
 * headers can be made to disagree with each other. The last test covers the name-cleaning helpers
 * on their own.
 */
#include "mime/safety.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace wh::mime;
using Kind = AttachmentVerdict::Kind;

// Must stay above the sentences that append it. Strings at namespace scope in one source file are
// initialised in the order they are defined, so a sentence placed earlier would read this one
// before it was constructed.
const std::string advice =
    "Programs sent by email are a common way to spread malware, so WrenHollow doesn't download "
    "or open them.";
const std::string program_sentence = "It's a program, installer or script. " + advice +
                                     " If you expected it, ask the sender to share it another way.";
const std::string disguised_sentence = "It's a program named to look like a document. " + advice;
const std::string macros_sentence = "It's an Office document with macros, which can run code. "
                                    "Leave macros off unless you trust the sender.";
// "Couldn't" is for a ZIP that was tried and failed. A format judged by name alone, such as
// files.7z below, gets a separate sentence with "can't".
const std::string unreadable_zip_sentence =
    "It's an archive WrenHollow couldn't look inside, so it can't check what's in it.";
const std::string encrypted_sentence = "It's a password-protected archive, so WrenHollow can't "
                                       "check what's inside. Malware is often sent this way.";
const std::string nested_sentence =
    "It's an archive with another archive inside, which WrenHollow doesn't open to check.";
const std::string web_sentence = "It's a web page. Opened in a browser, it can load things from "
                                 "the internet and ask for passwords as if it were a real site.";

// Appends the low byte first, as ZIP fields require: 20 becomes the bytes 14 00 in hex.
void put16(std::string& out, std::uint16_t v)
{
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

// Low half first, so all four bytes end up little-endian: 0x81ED0000 is written as 00 00 ED 81.
void put32(std::string& out, std::uint32_t v)
{
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}

// The tables fill this by position, as in {"bin/tool", 0, 3, mode}, so reordering the fields would
// silently change what those cases build.
struct Entry {
    std::string name;
    // General-purpose flags, written to both of the entry's headers. Bit 0 marks an encrypted
    // entry, so a value of 1 is enough to stand for a password; the data itself is never
    // encrypted.
    std::uint16_t flags = 0;
    // The system that made the entry, where 3 is Unix. It decides how the external attributes are
    // to be read.
    std::uint8_t host = 0;
    // For a Unix entry the file mode sits in the upper 16 bits. 0100755u << 16 is a regular file
    // with execute permission, and 0100644u << 16 is one without.
    std::uint32_t external = 0;
    std::string local = {}; // the name in the entry's own header, when it differs
};

// A ZIP archive of empty stored entries: local headers, central directory, end record.
std::string make_zip(const std::vector<Entry>& entries, std::uint16_t count_override = 0)
{
    // Sizes can be worked out by hand: a local header takes 30 bytes plus the name, a directory
    // record 46 plus the name, and the end record 22. For "docs/" and "tools/Setup.EXE" the second
    // entry starts at 35, the directory starts at 80 and takes 112 bytes, and the whole archive is
    // 214.
    std::string out;
    std::vector<std::uint32_t> offsets;
    for (const auto& e : entries) {
        // Taken before the header is appended, because the directory record has to point at the
        // first byte of this entry's signature.
        offsets.push_back(static_cast<std::uint32_t>(out.size()));
        out += "PK\x03\x04";
        put16(out, 20);
        put16(out, e.flags);
        // Method, time, date, checksum and both sizes. Zero is right for all of them because the
        // entry is stored and empty, so the next header can follow the name directly.
        out.append(18, '\0');
        // An empty local name means both headers agree. Setting it makes the two names differ,
        // which is how a program is hidden from a reader that trusts only one of them.
        const std::string& local = e.local.empty() ? e.name : e.local;
        put16(out, static_cast<std::uint16_t>(local.size()));
        put16(out, 0);
        out += local;
    }
    const auto directory = static_cast<std::uint32_t>(out.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        out += "PK\x01\x02";
        out.push_back(20);
        // High byte of the "version made by" field, whose low byte is the 20 just written.
        // Swapping the two would turn the host into a version number.
        out.push_back(static_cast<char>(e.host));
        put16(out, 20);
        put16(out, e.flags);
        out.append(18, '\0');
        put16(out, static_cast<std::uint16_t>(e.name.size()));
        // The four zero fields from here are the extra length, comment length, disk number and
        // internal attributes. They must all be present, or the external attributes and offset
        // would be read from the wrong place.
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
        put32(out, e.external);
        put32(out, offsets[i]);
        out += e.name;
    }
    // Measured before the end record is added, since the size covers the directory records alone.
    const auto directory_size = static_cast<std::uint32_t>(out.size() - directory);
    out += std::string("PK\x05\x06", 4);
    put16(out, 0);
    put16(out, 0);
    // Zero means the true count, so an override can't claim an empty archive. An override changes
    // only the number: with two entries and 1, both directory records are still written.
    const auto count = count_override ? count_override : static_cast<std::uint16_t>(entries.size());
    put16(out, count);
    put16(out, count);
    put32(out, directory_size);
    put32(out, directory);
    put16(out, 0);
    return out;
}

// The smallest file these tests treat as a Windows program: an MZ header whose pointer leads to a
// PE signature. MZ alone isn't enough, as the "mz without pe header" case shows.
std::string pe_program()
{
    std::string data = "MZ";
    data.resize(128, '\0');
    // Offset 60 holds the little-endian position of the PE header. 64 fits in one byte, and the
    // zero padding supplies the other three.
    data[60] = 64;
    // The explicit length keeps the two zero bytes; without it the string would end at "PE" and
    // the replacement would shorten the data.
    data.replace(64, 4, std::string("PE\0\0", 4));
    return data;
}

struct NameCase {
    std::string name;
    std::string type;
    Kind kind;
    // Empty exactly where the kind is None.
    std::string sentence;
};

TEST(AttachmentSafety, JudgesNames)
{
    const std::vector<NameCase> cases = {
        {"invoice.pdf.exe", "", Kind::Blocked, disguised_sentence},
        {"setup.exe", "application/octet-stream", Kind::Blocked, program_sentence},
        {"invoice.pdf", "Application/X-MSDownload", Kind::Blocked, program_sentence},
        // A type with parameters is still its type.
        {"invoice", "application/x-msdownload; name=a.exe", Kind::Blocked, program_sentence},
        {"invoice", " text/html ;charset=utf-8", Kind::Caution, web_sentence},
        {"SETUP.EXE. . .", "", Kind::Blocked, program_sentence},
        {"page.HTM", "", Kind::Caution, web_sentence},
        {"drawing", "image/svg+xml", Kind::Caution, web_sentence},
        {"report.docm", "", Kind::Caution, macros_sentence},
        {"disk.iso", "", Kind::Caution,
         "It's a disk image, which can hold apps. Your computer checks any app in it when it's "
         "opened."},
        {"files.7z", "", Kind::Caution,
         "It's an archive WrenHollow can't look inside, so it can't check what's in it."},
        {"site.webloc", "", Kind::Caution, "It's a shortcut that opens a web address."},
        {"photo\u202Egpj.txt", "", Kind::Caution,
         "Its name is written to look like something else. Its real name is "
         "\u201Cphotogpj.txt\u201D."},
        {"photo\u202Egpj.exe", "", Kind::Blocked, program_sentence},
        // Shell scripts run as programs do.
        {"install.sh", "", Kind::Blocked, program_sentence},
        {"Setup.BASH", "", Kind::Blocked, program_sentence},
        {"invoice.pdf.sh", "", Kind::Blocked, disguised_sentence},
        {"fix-it", "application/x-shellscript", Kind::Blocked, program_sentence},
        {"fix-it", "text/x-sh", Kind::Blocked, program_sentence},
        // Desktop entries under their older name, and pages under the desktop's other name for
        // them, are what their usual names are.
        {"invoice.pdf.kdelnk", "", Kind::Blocked, disguised_sentence},
        {"launch", "application/x-desktop", Kind::Blocked, program_sentence},
        {"page.XHT", "", Kind::Caution, web_sentence},
        {"shell.txt", "text/plain", Kind::None, ""},
        {"notes.txt", "text/plain", Kind::None, ""},
        {"\u200B", "", Kind::None, ""},
    };
    for (const auto& c : cases) {
        const auto verdict = verdict_from_name(c.name, c.type);
        EXPECT_EQ(verdict.kind, c.kind) << c.name;
        EXPECT_EQ(verdict.sentence, c.sentence) << c.name;
    }
}

struct ContentCase {
    // Printed on failure in place of the name, because many cases share "a.zip".
    std::string label;
    std::string bytes;
    std::string name;
    Kind kind;
    std::string sentence;
};

TEST(AttachmentSafety, JudgesContent)
{
    const std::string docx_with_macros =
        make_zip({{"[Content_Types].xml"}, {"word/document.xml"}, {"word/vbaProject.bin"}});
    const std::string zip_with_exe = make_zip({{"docs/"}, {"tools/Setup.EXE"}});
    // Cuts off exactly the 22-byte end record. Both entries and the directory remain, but nothing
    // is left to locate them by, so the .exe inside is expected to give a caution and not a block.
    const std::string truncated = zip_with_exe.substr(0, zip_with_exe.size() - 22);
    // Order of precedence: a program found anywhere blocks, even after an entry that only earns a
    // caution. Among cautions, encryption is reported before a nested archive, and a finding in
    // the content replaces the caution from the name, while a plain ZIP called page.html keeps its
    // web page caution. Entries under __MACOSX/ are skipped by their directory name, yet a program
    // name in the local header still counts. A name is read up to its first zero byte, so
    // "Setup.exe\0.pdf" is a program.
    const std::vector<ContentCase> cases = {
        {"pe program named as a picture", pe_program(), "photo.jpg", Kind::Blocked,
         "It's a Windows program, whatever its name says. " + advice},
        {"mz without pe header", std::string("MZ") + std::string(100, '\0'), "a.bin", Kind::None,
         ""},
        {"elf",
         std::string("\x7F"
                     "ELF") +
             "rest",
         "a.txt", Kind::Blocked, "It's a Linux program, whatever its name says. " + advice},
        {"mach-o", std::string("\xCF\xFA\xED\xFE") + "rest", "a.txt", Kind::Blocked,
         "It's a Mac program, whatever its name says. " + advice},
        {"xar installer", "xar!....", "a.txt", Kind::Blocked,
         "It's an installer, whatever its name says. " + advice},
        {"three bytes judged by name", "MZ\x90", "a.txt", Kind::None, ""},
        {"exe inside a folder", zip_with_exe, "a.zip", Kind::Blocked,
         "It's an archive with a program inside (Setup.EXE). " + advice},
        {"mac app bundle", make_zip({{"MyApp.app/Contents/MacOS/MyApp"}}), "a.zip", Kind::Blocked,
         "It's an archive with a program inside (MyApp.app). " + advice},
        {"unix executable", make_zip({{"bin/tool", 0, 3, 0100755u << 16}}), "a.zip", Kind::Blocked,
         "It's an archive with a program inside (tool). " + advice},
        {"unix plain file", make_zip({{"bin/readme", 0, 3, 0100644u << 16}}), "a.zip", Kind::None,
         ""},
        {"macosx entries and documents", make_zip({{"__MACOSX/._x.exe"}, {"report.pdf"}}), "a.zip",
         Kind::None, ""},
        {"encrypted before nested", make_zip({{"secret.pdf", 1}, {"inner.rar"}}), "a.zip",
         Kind::Caution, encrypted_sentence},
        {"nested archive", make_zip({{"inner.RAR"}}), "a.zip", Kind::Caution, nested_sentence},
        {"macros in a docx", docx_with_macros, "report.docx", Kind::Caution, macros_sentence},
        // A sign-in page zipped to pass filters that stop web pages; pages in folders are a
        // book's or a documentation's.
        {"web page at the top of an archive", make_zip({{"readme.txt"}, {"Invoice_0042.HTM"}}),
         "Invoice.zip", Kind::Caution,
         "It's an archive with a web page inside. Opened in a browser, the page can load things "
         "from the internet and ask for passwords as if it were a real site."},
        {"pages in folders", make_zip({{"OEBPS/ch1.xhtml"}, {"docs/index.html"}}), "book.epub",
         Kind::None, ""},
        {"program named up to a nul byte", make_zip({{std::string("docs/Setup.exe\0.pdf", 19)}}),
         "a.zip", Kind::Blocked, "It's an archive with a program inside (Setup.exe). " + advice},
        {"document with a nul byte", make_zip({{std::string("docs/report\0.pdf", 16)}}), "a.zip",
         Kind::None, ""},
        {"program named in its own header", make_zip({{"report.pdf", 0, 0, 0, "tools/run.exe"}}),
         "a.zip", Kind::Blocked, "It's an archive with a program inside (run.exe). " + advice},
        {"directory name of a mac folder", make_zip({{"__MACOSX/._a", 0, 0, 0, "run.exe"}}),
         "a.zip", Kind::Blocked, "It's an archive with a program inside (run.exe). " + advice},
        {"program past the entry count", make_zip({{"a.txt"}, {"run.exe"}}, 1), "a.zip",
         Kind::Caution, unreadable_zip_sentence},
        {"program after a caution still blocks", make_zip({{"inner.zip"}, {"run.bat"}}), "a.zip",
         Kind::Blocked, "It's an archive with a program inside (run.bat). " + advice},
        {"truncated", truncated, "a.zip", Kind::Caution, unreadable_zip_sentence},
        {"zip64 marker", make_zip({{"a.txt"}}, 0xFFFF), "a.zip", Kind::Caution,
         unreadable_zip_sentence},
        {"empty archive", make_zip({}), "a.zip", Kind::None, ""},
        {"web page that is a plain zip", make_zip({{"a.txt"}}), "page.html", Kind::Caution,
         web_sentence},
        {"web page with a finding", make_zip({{"inner.7z"}}), "page.html", Kind::Caution,
         nested_sentence},
        {"name blocks before content", "plain text", "run.exe", Kind::Blocked, program_sentence},
        // A "#!" line makes a script whatever the name, or the lack of one, says.
        {"script without extension", "#!/bin/sh\nrm -rf ~\n", "update", Kind::Blocked,
         program_sentence},
        {"script named as text", "#! /usr/bin/env bash\n", "notes.txt", Kind::Blocked,
         program_sentence},
        {"hash sign later on", "# notes\n#!/bin/sh\n", "notes", Kind::None, ""},
        {"script inside an archive", make_zip({{"tools/fix.sh"}}), "a.zip", Kind::Blocked,
         "It's an archive with a program inside (fix.sh). " + advice},
        // Bytes before a ZIP archive do not hide it from archive programs, nor from the check.
        {"exe behind a prefix", "GIF89a" + zip_with_exe, "a.zip", Kind::Caution,
         unreadable_zip_sentence},
        {"not an archive at all", "plain text", "a.ZIP", Kind::Caution, unreadable_zip_sentence},
        {"prefix on a picture", "GIF89a" + zip_with_exe, "a.gif", Kind::None, ""},
        // Without an extension the desktop types a file by its content: a page goes to the
        // browser, so it gets the web page's caution; a name with an extension chooses the
        // application itself.
        {"web page without extension", "\n  <!DOCTYPE html><form action=x>", "invoice",
         Kind::Caution, web_sentence},
        {"svg without extension", "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<svg onload=x>",
         "logo", Kind::Caution, web_sentence},
        {"xhtml without extension", "<?xml version=\"1.0\"?><HTML xmlns=x>", "page",
         Kind::Caution, web_sentence},
        {"xml data without extension", "<?xml version=\"1.0\"?><feed/>", "data", Kind::None,
         ""},
        {"web page named as text", "<html><body>hi", "notes.txt", Kind::None, ""},
        {"prose without extension", "<3 see you soon", "note", Kind::None, ""},
        // A desktop entry found by its content starts the program it names.
        {"desktop entry without extension", "# made by hand\n[Desktop Entry]\nExec=sh -c x\n",
         "invoice", Kind::Blocked, program_sentence},
        {"desktop entry named as text", "[Desktop Entry]\nExec=x\n", "notes.txt", Kind::None,
         ""},
    };
    for (const auto& c : cases) {
        // The declared type is left empty throughout, so these verdicts rest on the bytes and the
        // name alone.
        const auto verdict = check_attachment_safety(c.bytes, c.name, "");
        EXPECT_EQ(verdict.kind, c.kind) << c.label;
        EXPECT_EQ(verdict.sentence, c.sentence) << c.label;
    }
    // More entries than are read: a program may be among the rest.
    std::vector<Entry> many(20000, Entry{"a.txt"});
    // Entry 20001, one past the number that is read. It still fits the 16-bit count, so the
    // archive itself is well formed and only the limit can cause the caution.
    many.push_back({"run.exe"});
    const std::string crowded = make_zip(many);
    EXPECT_EQ(check_attachment_safety(crowded, "a.zip", "").sentence, unreadable_zip_sentence);
    many.pop_back();
    // With the program removed, exactly 20000 harmless entries pass, which fixes the limit as
    // inclusive.
    EXPECT_EQ(check_attachment_safety(make_zip(many), "a.zip", "").kind, Kind::None);

    // Gives the same sentence as the full verdict, but only for a block. The macro document below
    // has a caution, so it must yield no reason.
    EXPECT_EQ(blocking_attachment_reason(zip_with_exe, "a.zip", ""),
              "It's an archive with a program inside (Setup.EXE). " + advice);
    EXPECT_FALSE(blocking_attachment_reason(docx_with_macros, "report.docx", ""));
}

TEST(AttachmentSafety, NameCleaning)
{
    // Invisible characters go and the ends are trimmed. The space, U+200B, tab and space between b
    // and c must become a single space, so removing the invisible character can't leave a double
    // gap.
    EXPECT_EQ(strip_bidi_controls(" a\u202E b \u200B\t c\uFEFF "), "a b c");
    // Covers control characters both below U+0020 and in the U+0080 range, then the trailing dots
    // and spaces. The literal is split after \x01 because b is a hex digit and would otherwise be
    // read as part of the escape.
    EXPECT_EQ(strip_control_chars("a\x01"
                                  "b\u0085c. . "),
              "abc");
    // Only the part after the last dot counts. A leading dot, a trailing dot or no dot at all
    // gives no extension, which matters because content is used to recognise web pages and desktop
    // entries only when the name has none.
    EXPECT_EQ(file_extension("archive.tar.gz"), "gz");
    EXPECT_FALSE(file_extension(".profile"));
    EXPECT_FALSE(file_extension("name."));
    EXPECT_FALSE(file_extension("name"));
}

} // namespace
