/*
 * Blocking is reserved for programs; anything merely doubtful gets a Caution with a sentence for
 * the reader. The name and declared type are judged first, after invisible characters, control
 * characters and trailing dots are cleaned away, and a Blocked verdict there ends the matter.
 * Otherwise the bytes are tried against executable signatures, a "#!" start, the names listed in a
 * ZIP archive and, for names without an extension, the look of a desktop entry or web page. A
 * content finding replaces the name's verdict; when the content shows nothing, the name's verdict
 * stands. The functions share no mutable state, only constant tables whose entries must be lower
 * case, because lookups compare exactly.
 */
#include "mime/safety.hpp"

#include "core/records.hpp"
#include "core/unicode.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace wh::mime {

namespace {

using Kind = AttachmentVerdict::Kind;
namespace unicode = core::unicode;

constexpr std::string_view advice = "Programs sent by email are a common way to spread malware, "
                                    "so WrenHollow doesn't download or open them.";

// Entries are lower case and carry no dot. The stated size has to equal the number of entries: a
// larger one leaves empty strings at the end, and those would match a name whose extension is
// empty.
constexpr std::array<std::string_view, 77> program_extensions = {"app",
                                                                 "command",
                                                                 "tool",
                                                                 "terminal",
                                                                 "pkg",
                                                                 "mpkg",
                                                                 "prefpane",
                                                                 "saver",
                                                                 "wdgt",
                                                                 "workflow",
                                                                 "action",
                                                                 "fileloc",
                                                                 "scpt",
                                                                 "scptd",
                                                                 "applescript",
                                                                 "osax",
                                                                 "kext",
                                                                 "dylib",
                                                                 "plugin",
                                                                 "bundle",
                                                                 "jar",
                                                                 "jnlp",
                                                                 "exe",
                                                                 "msi",
                                                                 "msp",
                                                                 "msix",
                                                                 "appx",
                                                                 "bat",
                                                                 "cmd",
                                                                 "com",
                                                                 "scr",
                                                                 "pif",
                                                                 "cpl",
                                                                 "dll",
                                                                 "vbs",
                                                                 "vbe",
                                                                 "jse",
                                                                 "wsf",
                                                                 "wsh",
                                                                 "ws",
                                                                 "hta",
                                                                 "lnk",
                                                                 "ps1",
                                                                 "psm1",
                                                                 "reg",
                                                                 "msc",
                                                                 "gadget",
                                                                 "application",
                                                                 "appref-ms",
                                                                 "inf",
                                                                 "sct",
                                                                 "xll",
                                                                 "js",
                                                                 "vb",
                                                                 "wsc",
                                                                 "chm",
                                                                 "msh",
                                                                 "msh1",
                                                                 "msh2",
                                                                 "mshxml",
                                                                 "scf",
                                                                 "ps1xml",
                                                                 "psc1",
                                                                 "settingcontent-ms",
                                                                 "library-ms",
                                                                 "search-ms",
                                                                 "searchconnector-ms",
                                                                 "diagcab",
                                                                 "xbap",
                                                                 "one",
                                                                 "py",
                                                                 "pyw",
                                                                 "deb",
                                                                 "rpm",
                                                                 "appimage",
                                                                 "run",
                                                                 "desktop"};

// Compared with the result of bare_type, so entries are written in lower case and without
// parameters.
constexpr std::array<std::string_view, 15> program_types = {"application/x-msdownload",
                                                            "application/x-msdos-program",
                                                            "application/x-ms-installer",
                                                            "application/x-msi",
                                                            "application/x-executable",
                                                            "application/x-mach-binary",
                                                            "application/x-mach-o-executable",
                                                            "application/x-sharedlib",
                                                            "application/vnd.apple.installer+xml",
                                                            "application/java-archive",
                                                            "application/x-java-archive",
                                                            "application/x-java-jnlp-file",
                                                            "application/hta",
                                                            "application/x-ms-shortcut",
                                                            "application/x-bat"};

// Shell scripts and desktop entries run as programs do on this system: a file manager or an
// opener may run one rather than show it, so they are judged as programs.
constexpr std::array<std::string_view, 7> script_extensions = {"sh",  "bash", "zsh", "ksh",
                                                               "csh", "tcsh", "fish"};
// The last entry is the type that goes with the "desktop" extension in program_extensions, so a
// desktop entry is recognised by either its name or its type.
constexpr std::array<std::string_view, 6> script_types = {
    "application/x-sh", "application/x-shellscript", "text/x-sh", "text/x-shellscript",
    "application/x-csh", "application/x-desktop"};
// The desktop reads a file under this older name as a desktop entry, which starts the program
// its Exec line names; and it hands pages under this name to the browser.
constexpr std::string_view old_desktop_entry_extension = "kdelnk";
constexpr std::string_view other_page_extension = "xht";

// Used only to choose the wording for a program that is blocked anyway, as with "invoice.pdf.exe".
// Adding an extension here neither allows nor blocks a file.
constexpr std::array<std::string_view, 22> document_extensions = {
    "pdf",  "doc", "docx", "xls",  "xlsx", "ppt", "pptx", "txt", "rtf",   "csv",     "jpg",
    "jpeg", "png", "gif",  "heic", "mp3",  "mp4", "mov",  "zip", "pages", "numbers", "key"};

// Compared through is_web_page_extension, which lower-cases its argument first and adds
// other_page_extension to these.
constexpr std::array<std::string_view, 8> web_extensions = {"html", "htm",   "xhtml", "shtml",
                                                            "mht",  "mhtml", "svg",   "svgz"};
constexpr std::array<std::string_view, 3> web_types = {"text/html", "application/xhtml+xml",
                                                       "image/svg+xml"};
// Office formats recognised by name alone. A macro project inside a file with another extension is
// found by inspect_zip instead.
constexpr std::array<std::string_view, 11> macro_extensions = {
    "docm", "dotm", "xlsm", "xltm", "xlam", "xlsb", "pptm", "potm", "ppsm", "ppam", "sldm"};
constexpr std::array<std::string_view, 7> disk_image_extensions = {
    "dmg", "iso", "img", "sparseimage", "toast", "vhd", "vhdx"};
// Archives that are not opened, so the name alone earns a caution. "zip" is left out because
// inspect_zip reads those: listed here, it would put a caution on every ZIP archive, since a clear
// inspection falls back to the name's verdict.
constexpr std::array<std::string_view, 17> archive_extensions = {
    "rar", "7z",  "tar", "gz",  "tgz", "bz2",  "tbz", "xz",  "txz",
    "zst", "cab", "arj", "lzh", "ace", "cpio", "sit", "sitx"};
constexpr std::array<std::string_view, 3> shortcut_extensions = {"webloc", "inetloc", "url"};

// Characters that start an embedding, an override or an isolate and so can reorder the text after
// them. One of these in a name is enough for a caution in verdict_from_name.
constexpr std::array<char32_t, 7> bidi_openers = {0x202A, 0x202B, 0x202D, 0x202E,
                                                  0x2066, 0x2067, 0x2068};
// Closing marks, direction marks and zero-width characters. They are stripped like the openers but
// earn no caution by themselves, since ordinary text in some scripts and joined emoji use several
// of them.
constexpr std::array<char32_t, 9> bidi_others = {0x202C, 0x2069, 0x200E, 0x200F, 0x061C,
                                                 0x200B, 0x200C, 0x200D, 0xFEFF};

// T is deduced from both arguments and has to come out the same, so a std::string must be wrapped
// in std::string_view before it is looked up in one of the tables.
template <typename T, std::size_t N> bool in(const std::array<T, N>& list, const T& value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Expects a lower-case extension: "EXE" would not match. Callers lower-case the whole name or the
// extension beforehand.
bool is_program_extension(std::string_view ext)
{
    return in(program_extensions, ext) || in(script_extensions, ext) ||
           ext == old_desktop_entry_extension;
}

// Expects the output of bare_type; a type still carrying parameters or capitals would not match.
bool is_program_type(std::string_view type)
{
    return in(program_types, type) || in(script_types, type);
}

// Lower-cases for itself, unlike is_program_extension, so inspect_zip can pass an extension as it
// stands in the entry's name.
bool is_web_page_extension(std::string_view ext)
{
    const std::string lower = unicode::ascii_lower(ext);
    return in(web_extensions, std::string_view(lower)) || lower == other_page_extension;
}

// "zip" and the three disk image extensions are named here because archive_extensions holds none
// of them. The extension must already be in lower case.
bool is_nested_archive(std::string_view ext)
{
    return ext == "zip" || ext == "dmg" || ext == "iso" || ext == "img" ||
           in(archive_extensions, ext);
}

AttachmentVerdict caution(std::string sentence)
{
    return {Kind::Caution, std::move(sentence)};
}

AttachmentVerdict blocked(std::string sentence)
{
    return {Kind::Blocked, std::move(sentence)};
}

// The caller must make sure that at + 1 lies inside the data, as nothing is checked here. Going
// through unsigned char keeps bytes from 0x80 up from being sign-extended over the other half: the
// bytes 50 4B give 0x4B50.
std::uint16_t le16(std::string_view d, std::size_t at)
{
    return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) |
                                      (static_cast<unsigned char>(d[at + 1]) << 8));
}

// The upper half is widened before the shift, because a 16-bit value promotes to int and one from
// 0x8000 up would be shifted into the sign bit. The bytes 01 02 03 04 give 0x04030201. All four
// bytes must lie inside the data.
std::uint32_t le32(std::string_view d, std::size_t at)
{
    return static_cast<std::uint32_t>(le16(d, at)) |
           (static_cast<std::uint32_t>(le16(d, at + 2)) << 16);
}

// substr shortens the piece when the data is smaller than the signature, so short input compares
// unequal instead of being read past its end.
bool begins_with_bytes(std::string_view data, std::string_view magic)
{
    return data.substr(0, magic.size()) == magic;
}

// Recognises a program by its leading bytes alone and returns the words that
// check_attachment_safety puts after "It's ". Nothing is returned when no signature fits.
std::optional<std::string_view> executable_kind(std::string_view data)
{
    using namespace std::string_view_literals;
    // Two letters are too weak a sign, since a text may begin with "MZ" too. The four bytes at 60
    // give the place of a second signature, and the size test of 64 is what lets them be read.
    if (begins_with_bytes(data, "MZ") && data.size() >= 64) {
        const std::uint32_t pe = le32(data, 60);
        // The sum is made in 64 bits so that an offset near 0xFFFFFFFF can't wrap round and pass
        // the bounds test. The sv suffix keeps the two NUL bytes in the literal, which a plain C
        // string would lose.
        if (pe != 0 && static_cast<std::uint64_t>(pe) + 4 <= data.size() &&
            data.substr(pe, 4) == "PE\0\0"sv)
            return "a Windows program";
    }
    if (begins_with_bytes(data, "xar!"))
        return "an installer";
    // The literal is in two parts because a hex escape takes every hex digit that follows it:
    // written together, the "E" would be read as part of the number.
    if (begins_with_bytes(data, "\x7F"
                                "ELF"))
        return "a Linux program";
    // The last four are two signatures in both byte orders: CE FA ED FE is FE ED FA CE reversed,
    // and CF FA ED FE is FE ED FA CF reversed.
    for (std::string_view magic :
         {"\xCA\xFE\xBA\xBE"sv, "\xCA\xFE\xBA\xBF"sv, "\xCE\xFA\xED\xFE"sv, "\xCF\xFA\xED\xFE"sv,
          "\xFE\xED\xFA\xCE"sv, "\xFE\xED\xFA\xCF"sv})
        if (begins_with_bytes(data, magic))
            return "a Mac program";
    return std::nullopt;
}

// The general refusal, for a program known by its name, type, "#!" start or desktop entry, where
// there is no more exact sentence to give.
AttachmentVerdict program_blocked()
{
    return blocked("It's a program, installer or script. " + std::string(advice) +
                   " If you expected it, ask the sender to share it another way.");
}

// The answer whenever inspect_zip can't follow the archive's structure. It is a caution and not a
// block, because damage or an unusual layout doesn't show that a program is inside.
AttachmentVerdict unreadable_zip()
{
    return caution("It's an archive WrenHollow couldn't look inside, so it can't check what's in "
                   "it.");
}

// The name goes into the sentence the user reads, so callers pass a cleaned component where there
// is one.
AttachmentVerdict program_in_zip(std::string_view name)
{
    return blocked("It's an archive with a program inside (" + std::string(name) + "). " +
                   std::string(advice));
}

// Shared by the check of the name and the check for a macro project inside a ZIP archive, so both
// give the same words.
constexpr std::string_view macros_sentence =
    "It's an Office document with macros, which can run code. Leave macros off unless you trust "
    "the sender.";

// The pieces of an entry's name between its "/" characters, cleaned, empty ones dropped.
std::vector<std::string> zip_name_components(std::string_view name)
{
    std::vector<std::string> components;
    for (std::string_view piece : unicode::split_view(name, '/')) {
        // The order matters. With "a.exe." followed by U+200B, the invisible character goes first
        // and the trailing dot is then trimmed, leaving "a.exe". The other way round, the dot
        // would be shielded while trimming and the name would end up as "a.exe.", which has no
        // extension.
        std::string clean = strip_control_chars(strip_bidi_controls(piece));
        if (!clean.empty())
            components.push_back(std::move(clean));
    }
    return components;
}

// The first component whose extension is a program's.
std::optional<std::string> program_component(const std::vector<std::string>& components)
{
    // Folders are looked at as well as the file, because some programs are folders: for
    // "Tool.app/Contents/Info.plist" the answer is "Tool.app". The component comes back in its own
    // letter case, ready to be shown.
    for (const auto& component : components) {
        const auto ext = file_extension(component);
        if (ext && is_program_extension(unicode::ascii_lower(*ext)))
            return component;
    }
    return std::nullopt;
}

// The component of an entry's name that makes it a program, if one does. Archive programs
// that read names as C strings end a name at its first NUL byte, so "Setup.exe", a NUL and
// ".pdf" comes out as a program.
std::optional<std::string> program_named(std::string_view name)
{
    // Cleaning removes a NUL and joins what surrounds it, so "Setup.exe", a NUL and ".pdf" reads
    // here as "Setup.exe.pdf", which is no program. The second look, at the part before the NUL,
    // finds "Setup.exe".
    if (auto program = program_component(zip_name_components(name)))
        return program;
    if (const std::size_t nul = name.find('\0'); nul != std::string_view::npos)
        return program_component(zip_name_components(name.substr(0, nul)));
    return std::nullopt;
}

// The name in the local header at `offset`, when one lies there whole.
std::optional<std::string> local_header_name(std::string_view data, std::uint32_t offset)
{
    constexpr std::size_t local_header_size = 30;
    // The offset comes from the archive and may be any 32-bit value, so the sum is made in 64
    // bits. The test also covers the read of the name's length at 26, which lies within the 30
    // fixed bytes.
    if (static_cast<std::uint64_t>(offset) + local_header_size > data.size() ||
        data.substr(offset, 4) != "PK\x03\x04")
        return std::nullopt;
    const std::size_t name_len = le16(data, offset + 26);
    if (offset + local_header_size + name_len > data.size())
        return std::nullopt;
    // Repaired in the same way as the directory's name, so that inspect_zip compares like with
    // like and invalid bytes alone don't make two equal names differ.
    return unicode::make_valid_utf8(data.substr(offset + local_header_size, name_len));
}

// Looks at a ZIP archive's central directory and the names in the entries' own headers;
// nothing is decompressed.
AttachmentVerdict inspect_zip(std::string_view data)
{
    // The record at the end is 22 bytes long without its comment, so the search starts 22 bytes
    // before the end. A comment's length is a 16-bit number, at most 65535, which makes 65536
    // positions to try. The directory's fixed part is 46 bytes an entry, and max_entries bounds
    // the work for one attachment.
    constexpr std::size_t end_record_size = 22;
    constexpr std::size_t max_positions = 65536;
    constexpr std::size_t max_entries = 20000;
    constexpr std::size_t header_size = 46;
    if (data.size() < end_record_size)
        return unreadable_zip();
    // Searched from the back, so the record nearest the end wins. Every position tried has at
    // least 22 bytes after it, which is what lets the count at 10 and the offset at 16 be read
    // without another test.
    std::optional<std::size_t> end_record;
    std::size_t pos = data.size() - end_record_size;
    for (std::size_t tried = 0; tried < max_positions; ++tried) {
        if (data.substr(pos, 4) == "PK\x05\x06") {
            end_record = pos;
            break;
        }
        if (pos == 0)
            break;
        --pos;
    }
    if (!end_record)
        return unreadable_zip();
    const std::uint16_t count = le16(data, *end_record + 10);
    const std::uint32_t offset = le32(data, *end_record + 16);
    // Fields filled with ones mean that the real values stand in a ZIP64 record, which isn't read
    // here, so the archive counts as unreadable.
    if (count == 0xFFFF || offset == 0xFFFFFFFF || offset > data.size())
        return unreadable_zip();
    // Holds the first caution while the loop goes on: a program in a later entry must still block
    // the archive, so only a Blocked or unreadable verdict returns at once.
    std::optional<AttachmentVerdict> finding;
    std::size_t at = offset;
    std::size_t local_names_left = data.size();
    const std::size_t entries = std::min<std::size_t>(count, max_entries);
    for (std::size_t n = 0; n < entries; ++n) {
        // This test has to come before the reads below, which reach up to 46 bytes from `at`. A
        // directory that ends sooner than its count promises makes the archive unreadable.
        if (at + header_size > data.size() || data.substr(at, 4) != "PK\x01\x02")
            return unreadable_zip();
        // The high byte of the "version made by" field, which tells the system whose file
        // attributes the entry carries.
        const unsigned host = static_cast<unsigned char>(data[at + 5]);
        const std::uint16_t flags = le16(data, at + 8);
        const std::size_t name_len = le16(data, at + 28);
        const std::size_t extra_len = le16(data, at + 30);
        const std::size_t comment_len = le16(data, at + 32);
        const std::uint32_t external = le32(data, at + 38);
        const std::uint32_t local = le32(data, at + 42);
        if (at + header_size + name_len > data.size())
            return unreadable_zip();
        const std::string name = unicode::make_valid_utf8(data.substr(at + header_size, name_len));
        // Moves to the next entry before any `continue` below can skip it. The extra field and
        // comment may carry `at` past the end of the data; it is then only compared with the size,
        // in the next round or after the loop, before anything is read there.
        at += header_size + name_len + extra_len + comment_len;
        // Archive programs that unpack as they read take the name from the entry's own header,
        // which need not be the directory's. Those names are read up to the archive's size in
        // all: headers made to overlap would otherwise have the same bytes read again and again.
        if (auto own = local_header_name(data, local); own && *own != name) {
            // Only names that differ from the directory's count against the allowance. In an
            // archive of 1000 bytes, a differing name of 600 bytes leaves 400, so a second one of
            // that length ends the inspection as unreadable.
            if (own->size() > local_names_left)
                return unreadable_zip();
            local_names_left -= own->size();
            if (!own->starts_with("__MACOSX/"))
                if (auto program = program_named(*own))
                    return program_in_zip(*program);
        }
        // macOS keeps file metadata under this folder, with names that echo the real files' names.
        // The skip comes after the look at the entry's own header, so an entry listed here under a
        // different own name is still judged by that name.
        if (name.starts_with("__MACOSX/"))
            continue;
        const std::vector<std::string> components = zip_name_components(name);
        if (auto program = program_named(name))
            return program_in_zip(*program);
        // For host 3, Unix, the upper 16 bits are the file mode. 0x81ED is a regular file with
        // permissions 0755: masked with 0xF000 it gives 0x8000, and an execute bit is set, so it
        // blocks. 0x81A4, permissions 0644, passes, and so does the folder mode 0x41ED. This
        // catches programs whose names have no extension.
        const std::uint32_t mode = external >> 16;
        if (host == 3 && (mode & 0xF000) == 0x8000 && (mode & 0111) != 0)
            return program_in_zip(components.empty() ? name : components.back());
        // Past this point only cautions are chosen, and the first one found is kept.
        if (finding)
            continue;
        // Bit 0 marks an encrypted entry. It is asked before the name's kind, so an encrypted
        // nested archive gets the sentence about the password.
        if (flags & 1) {
            finding = caution("It's a password-protected archive, so WrenHollow can't check "
                              "what's inside. Malware is often sent this way.");
        } else if (!components.empty()) {
            // Only the file's own name counts here, not its folders: "old.zip/readme.txt" is no
            // nested archive.
            const auto ext = file_extension(components.back());
            if (ext && is_nested_archive(unicode::ascii_lower(*ext)))
                finding = caution("It's an archive with another archive inside, which "
                                  "WrenHollow doesn't open to check.");
            else if (unicode::iequals_ascii(components.back(), "vbaproject.bin"))
                finding = caution(std::string(macros_sentence));
            // A page at the top of an archive is sent to be opened in a browser: a sign-in
            // page zipped so that it passes filters that stop web pages. Pages in folders
            // belong to books, documentation and office files.
            else if (components.size() == 1 && ext && is_web_page_extension(*ext))
                finding = caution("It's an archive with a web page inside. Opened in a browser, "
                                  "the page can load things from the internet and ask for "
                                  "passwords as if it were a real site.");
        }
    }
    // Entries left unread, past the bound or past the count the end record gives, may be the
    // programs: archive programs list what the directory holds, whatever the count says.
    if (count > max_entries ||
        (at + header_size <= data.size() && data.substr(at, 4) == "PK\x01\x02"))
        return finding.value_or(unreadable_zip());
    // With no finding, the default verdict is None, which lets check_attachment_safety go on to
    // its later checks. An empty archive ends here as well, since its count of 0 skips the loop.
    return finding.value_or(AttachmentVerdict{});
}

// The type alone, lower-cased: parameters ("; name=a.exe") and white space around it do not
// make a program's type another one.
std::string bare_type(std::string_view mime_type)
{
    // Without a ";", find gives npos and substr keeps the whole text. " Application/HTA ;
    // name=a.pdf" becomes "application/hta".
    return core::to_lower_unicode(core::trim_white_space(mime_type.substr(0, mime_type.find(';'))));
}

// Either sign is enough, the extension or the type, so a ZIP archive sent under another name but
// with its true type is still looked inside.
bool named_as_zip(std::string_view name, std::string_view mime_type)
{
    const std::string type = bare_type(mime_type);
    const auto ext = file_extension(strip_control_chars(strip_bidi_controls(name)));
    return (ext && unicode::ascii_lower(*ext) == "zip") || type == "application/zip" ||
           type == "application/x-zip-compressed";
}

AttachmentVerdict web_page_caution()
{
    return caution("It's a web page. Opened in a browser, it can load things from the internet "
                   "and ask for passwords as if it were a real site.");
}

// Whether the bytes start the way a web page does. A file whose name gives no extension is
// typed by its content when the desktop opens it, and such a start sends it to the browser.
bool starts_like_web_page(std::string_view data)
{
    // A UTF-8 byte order mark and leading white space don't stop a browser from seeing a page, so
    // both are passed over before the comparison.
    if (data.starts_with("\xEF\xBB\xBF"))
        data.remove_prefix(3);
    const auto start = data.find_first_not_of(" \t\r\n\f");
    if (start == std::string_view::npos)
        return false;
    // Only 256 bytes are lower-cased, which keeps the cost the same for an attachment of any size.
    // For a file that starts with "<?xml", the svg or html tag has to appear within those bytes.
    const std::string head = unicode::ascii_lower(data.substr(start, 256));
    for (std::string_view opening : {"<!doctype html", "<html", "<head", "<body", "<script",
                                     "<iframe", "<title", "<!--", "<svg", "<!doctype svg"})
        if (head.starts_with(opening))
            return true;
    // An XML declaration may come first.
    return head.starts_with("<?xml") &&
           (head.find("<svg") != std::string::npos || head.find("<html") != std::string::npos ||
            head.find("<!doctype html") != std::string::npos);
}

// Whether the bytes hold a desktop entry where the desktop looks for one: such a file, typed by
// its content, starts the program its Exec line names.
bool holds_desktop_entry(std::string_view data)
{
    // The 20 bytes past 256 leave room for a whole group header that begins near the limit: "[KDE
    // Desktop Entry]" has 19 characters, so one starting at 256 ends at 275 and is still found.
    const std::string_view head = data.substr(0, 256 + 20);
    return head.find("[Desktop Entry]") != std::string_view::npos ||
           head.find("[KDE Desktop Entry]") != std::string_view::npos;
}

} // namespace

std::string strip_bidi_controls(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // A space is owed once white space follows some text, and is written only when more text
    // comes. Leading and trailing white space therefore vanish, and a run becomes one space.
    bool pending_space = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto d = unicode::decode_at(text, pos);
        const std::string_view bytes = text.substr(pos, d.len);
        pos += d.len;
        // Skipped without touching pending_space, so white space on both sides of an invisible
        // character still counts as one run: "a", a space, U+202E, a space and "b" give "a b".
        if (in(bidi_openers, d.cp) || in(bidi_others, d.cp))
            continue;
        if (core::is_white_space(d.cp)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space)
            out.push_back(' ');
        pending_space = false;
        out.append(bytes);
    }
    return out;
}

std::string strip_control_chars(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto d = unicode::decode_at(text, pos);
        if (!(d.cp <= 0x1F || (d.cp >= 0x7F && d.cp <= 0x9F)))
            out.append(text.substr(pos, d.len));
        pos += d.len;
    }
    // Trimmed after the loop, once the control characters are gone, so that one at the very end
    // can't shield a dot or space: "a.exe. " followed by U+0007 gives "a.exe".
    while (!out.empty() && (out.back() == '.' || out.back() == ' '))
        out.pop_back();
    return out;
}

// "a.tar.gz" gives "gz", while ".profile" and "a." give nothing. Letter case is kept, so callers
// lower-case the result before looking it up in a table.
std::optional<std::string> file_extension(std::string_view name)
{
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
        return std::nullopt;
    return std::string(name.substr(dot + 1));
}

AttachmentVerdict verdict_from_name(std::string_view name, std::string_view mime_type)
{
    // The pieces below are views into this string, so it has to outlive them. Cleaning and
    // lower-casing the whole name once serves every table lookup that follows.
    const std::string clean =
        core::to_lower_unicode(strip_control_chars(strip_bidi_controls(name)));
    const std::vector<std::string_view> pieces = unicode::split_view(clean, '.');
    const std::string_view ext = pieces.back();
    const std::string type = bare_type(mime_type);
    // Asked first because it is the only test here that blocks; the cautions below must not answer
    // before it.
    if (is_program_extension(ext) || is_program_type(type)) {
        // "invoice.pdf.exe" splits into "invoice", "pdf" and "exe", and the piece before the last
        // is a document's. "invoice.pdf" sent with a program's type has "invoice" in that place,
        // so it gets the general sentence.
        if (pieces.size() >= 2 && in(document_extensions, pieces[pieces.size() - 2]))
            return blocked("It's a program named to look like a document. " + std::string(advice));
        return program_blocked();
    }
    if (is_web_page_extension(ext) || in(web_types, std::string_view(type)))
        return web_page_caution();
    if (in(macro_extensions, ext))
        return caution(std::string(macros_sentence));
    if (in(disk_image_extensions, ext) || type == "application/x-apple-diskimage")
        return caution("It's a disk image, which can hold apps. Your computer checks any app in it "
                       "when it's opened.");
    // A name ending in "zip" passes here without a caution and is judged by its content in
    // check_attachment_safety.
    if (in(archive_extensions, ext))
        return caution("It's an archive WrenHollow can't look inside, so it can't check what's in "
                       "it.");
    if (in(shortcut_extensions, ext))
        return caution("It's a shortcut that opens a web address.");
    // Reads the name as it came, because the cleaned copy has lost these characters. It comes last
    // so that a sentence about the kind of file, when there is one, is preferred. The name shown
    // is the stripped one, so the sentence itself isn't reordered.
    for (std::size_t pos = 0; pos < name.size();) {
        const auto d = unicode::decode_at(name, pos);
        if (in(bidi_openers, d.cp))
            return caution("Its name is written to look like something else. Its real name is "
                           "\u201C" +
                           strip_bidi_controls(name) + "\u201D.");
        pos += d.len;
    }
    return {};
}

AttachmentVerdict check_attachment_safety(std::string_view bytes, std::string_view name,
                                          std::string_view mime_type)
{
    AttachmentVerdict verdict = verdict_from_name(name, mime_type);
    // A caution goes on to the content checks, since the bytes may still turn it into a block.
    // Content under four bytes is not examined.
    if (verdict.kind == Kind::Blocked || bytes.size() < 4)
        return verdict;
    if (auto kind = executable_kind(bytes))
        return blocked("It's " + std::string(*kind) + ", whatever its name says. " +
                       std::string(advice));
    // A "#!" line makes a script of any file: marked executable, or handed to a desktop that
    // runs scripts, it runs whatever its name says.
    if (begins_with_bytes(bytes, "#!"))
        return program_blocked();
    // Archive programs find a ZIP archive by the record at its end, so one named as a ZIP
    // archive is looked inside even when other bytes come first (a self-extractor's stub, or
    // bytes put there to pass for something else).
    if (begins_with_bytes(bytes, "PK\x03\x04") || begins_with_bytes(bytes, "PK\x05\x06") ||
        named_as_zip(name, mime_type)) {
        // This reaches Office files too, as the newer formats are ZIP archives: a ".docx" holding
        // "word/vbaProject.bin" gets the macro caution. A finding here replaces the name's
        // verdict, while None leaves it in place for the checks below.
        AttachmentVerdict zip = inspect_zip(bytes);
        if (zip.kind != Kind::None)
            return zip;
    }
    // Asked of the cleaned name, so a name whose only dot is trailing counts as having no
    // extension. A desktop entry blocks even over an earlier caution; the web page test is itself
    // only a caution, so it speaks only when there is none yet.
    if (!file_extension(strip_control_chars(strip_bidi_controls(name)))) {
        if (holds_desktop_entry(bytes))
            return program_blocked();
        if (verdict.kind == Kind::None && starts_like_web_page(bytes))
            return web_page_caution();
    }
    return verdict;
}

std::optional<std::string> blocking_attachment_reason(std::string_view bytes, std::string_view name,
                                                      std::string_view mime_type)
{
    // A caution gives no reason here, so a caller that needs the caution's sentence has to use
    // check_attachment_safety.
    AttachmentVerdict verdict = check_attachment_safety(bytes, name, mime_type);
    if (verdict.kind == Kind::Blocked)
        return std::move(verdict.sentence);
    return std::nullopt;
}

} // namespace wh::mime
