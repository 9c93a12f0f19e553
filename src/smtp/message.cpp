/*
 * Turns a draft and a sender identity into the text of a mail message plus the list of envelope
 * recipients. Header values pass through formatters that strip, quote, fold or encode them,
 * because a line is appended to the shared text buffer as given. The body is first built as a tree
 * of MIME parts, nested by what the draft holds, and then written recursively into the same
 * buffer. The headers must all be in place before that, since writing the root part ends the
 * header block. Attachment bytes stay raw in the tree and become base64 while they are written. An
 * address too long for a header line does not stop the build; it is reported beside the finished
 * text.
 */
#include "smtp/message.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "platform/uuid.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <fmt/format.h>

namespace wh::smtp {

namespace {

constexpr std::string_view crlf = "\r\n";

// RFC 5322 caps a line at 998 octets, and outgoing servers refuse a message with a longer one
// ("500 Line too long"). The texts below that cannot be folded (a display name is encoded
// instead) are measured against it, assuming the widest start a header gives them: column 14.
constexpr std::size_t longest_line = 998;
constexpr std::size_t widest_start = 14;
// The octets of message ids a References header carries at most.
constexpr std::size_t references_room = 8000;

// Whether `value` fits on a line after `lead` octets, with `trail` more after it.
bool fits_on_a_line(std::size_t lead, std::string_view value, std::size_t trail = 0)
{
    return lead + value.size() + trail <= longest_line;
}

// A message id as threading headers carry it: "<", printable ASCII without blanks or
// brackets, ">". Ids copied from a received message can hold anything; others are left out.
bool is_plain_message_id(std::string_view id)
{
    // The size test comes first because front() and back() need a non-empty view. Three octets is
    // the least that leaves something between the brackets, so "<>" fails. An "@" is not asked
    // for.
    if (id.size() < 3 || id.front() != '<' || id.back() != '>') {
        return false;
    }
    const auto inner = id.substr(1, id.size() - 2);
    return std::ranges::all_of(inner, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte < 0x7F && c != '<' && c != '>';
    });
}

// The view points into the buffer that attachment.data refers to, so it must not outlive that
// buffer. An attachment without data counts as zero bytes.
std::string_view bytes_of(const core::DraftAttachment& attachment)
{
    if (!attachment.data) {
        return {};
    }
    return {reinterpret_cast<const char*>(attachment.data->data()), attachment.data->size()};
}

// CR, LF and DEL fail while TAB passes. Callers write failing text in an encoded form, which is
// what keeps a line break in a name or subject from starting a header line of its own. Empty text
// passes.
bool is_header_safe_ascii(std::string_view text)
{
    for (unsigned char c : text) {
        if ((c < 0x20 && c != '\t') || c > 0x7E) {
            return false;
        }
    }
    return true;
}

// Whether the text holds what a reader takes for the start of an encoded word: written plain,
// it would be decoded on the other end and show as other text.
bool looks_encoded(std::string_view text)
{
    return text.find("=?") != std::string_view::npos;
}

// Empty, or spaces and TABs only.
bool is_blank(std::string_view text)
{
    return text.find_first_not_of(" \t") == std::string_view::npos;
}

// Takes fewer characters than the mail standard allows in an atom. That costs nothing but quotes:
// "J. Berg" fails on the dot, and format_mailbox then writes it as a quoted string.
bool is_atom_word(std::string_view word)
{
    if (word.empty()) {
        return false;
    }
    for (unsigned char c : word) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '\'' || c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Joins already formatted entries, folding before an entry that would pass column 76. The
// column starts at 14 whatever the header's name.
std::string join_folded(const std::vector<std::string>& entries, std::string_view separator)
{
    std::string out;
    std::size_t column = 14;
    bool first = true;
    for (const auto& entry : entries) {
        if (!first) {
            // An entry can be folded already, as a long name in encoded words is, and then just
            // its first line has to fit here. At column 44 with a one-character separator, a width
            // of 30 gives 44 + 30 + 1 + 1 = 76 and stays on the line; a width of 31 folds.
            const auto line_end = entry.find(crlf);
            const auto width = line_end == std::string::npos ? entry.size() : line_end;
            // Never before an empty entry: the folded line would hold only white space.
            if (column + width + separator.size() + 1 > 76 && !is_blank(entry)) {
                out += separator;
                out += "\r\n ";
                column = 1;
            } else {
                out += separator;
                out += ' ';
                column += separator.size() + 1;
            }
        }
        first = false;
        out += entry;
        // After a folded entry the column is the length of its last line. "ab\r\n cd" has 7 octets
        // with the break at 2, so the column becomes 7 - 4 = 3.
        const auto last_break = entry.rfind(crlf);
        if (last_break == std::string::npos) {
            column += entry.size();
        } else {
            column = entry.size() - (last_break + 2);
        }
    }
    return out;
}

// Serves both quoted-printable ('=') and percent encoding ('%'). The high half goes first and the
// digits are upper case, as quoted-printable demands: 0xC3 gives "=C3". The parameter must stay
// unsigned, or the shift could give an index outside the table.
void append_hex_escape(std::string& out, char prefix, unsigned char byte)
{
    constexpr std::string_view digits = "0123456789ABCDEF";
    out += prefix;
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
}

// One piece of a percent-encoded parameter value: an unescaped character or one escape.
void append_parameter_pieces(std::vector<std::string>& pieces, std::string_view value)
{
    // The characters *, ' and % are left out on purpose: they are part of the syntax of the
    // extended parameter form, so inside a value they must be escaped.
    constexpr std::string_view kept = "!#$&+-.^_`{|}~";
    for (unsigned char c : value) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') ||
                           kept.find(static_cast<char>(c)) != std::string_view::npos;
        std::string piece;
        if (plain) {
            piece += static_cast<char>(c);
        } else {
            append_hex_escape(piece, '%', c);
        }
        // Pieces are kept apart rather than joined, so that format_header_parameter can split a
        // long value between them without cutting an escape such as "%C3" in two.
        pieces.push_back(std::move(piece));
    }
}

std::string ascii_lower(std::string_view text)
{
    return core::unicode::ascii_lower(text);
}

// Makes CRLF, a lone CR and a lone LF all one LF: "a\r\nb\rc" becomes "a\nb\nc". Callers then
// treat LF as the one line end and write CRLF for it, so no line end gets doubled.
std::string normalise_line_ends(std::string_view text)
{
    std::string lf;
    lf.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            lf += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            lf += text[i];
        }
    }
    return lf;
}

} // namespace

namespace {

void append_base64(std::string& out, std::string_view bytes)
{
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The step through unsigned char matters: a byte such as 0x80 in a signed char would widen
        // to a value with all its upper bits set and spoil the other two bytes of the group.
        const auto n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                       (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    const auto rest = bytes.size() - i;
    if (rest > 0) {
        // One byte left over gives two characters and "==", two give three characters and "=". For
        // "M" (77) the first index is 77 >> 2 = 19, "T", and the second holds the two low bits,
        // 16, "Q": "TQ==".
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) {
            n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        }
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
}

} // namespace

std::string base64_encode(std::string_view bytes)
{
    std::string out;
    out.reserve(4 * ((bytes.size() + 2) / 3));
    append_base64(out, bytes);
    return out;
}

// The exact number of octets append_base64_lines writes for `count` bytes, with a CRLF between
// lines but none after the last. 57 bytes give 76; 58 give 80 characters and one break, 82. The
// subtraction of 1 keeps a full last line from counting a break, and the test for 0 keeps it from
// wrapping.
std::size_t base64_lines_size(std::size_t count)
{
    const std::size_t flat = 4 * ((count + 2) / 3);
    return flat == 0 ? 0 : flat + (flat - 1) / 76 * 2;
}

void append_base64_lines(std::string& out, std::string_view bytes)
{
    out.reserve(out.size() + base64_lines_size(bytes.size()));
    // 57 bytes make one line of 76 characters.
    for (std::size_t at = 0; at < bytes.size(); at += 57) {
        if (at > 0) {
            out += crlf;
        }
        // Since 57 is a multiple of 3, padding can appear on the last line alone. A step that is
        // not a multiple of 3 would put "=" in the middle of the data.
        append_base64(out, bytes.substr(at, 57));
    }
}

std::string base64_lines(std::string_view bytes)
{
    std::string out;
    append_base64_lines(out, bytes);
    return out;
}

// Writes the value as it stands. It must arrive already cleaned, and a CRLF inside it must be
// followed by white space, or the rest would be read as another header or as the body.
void push_header_line(std::string& buffer, std::string_view name, std::string_view value)
{
    buffer += name;
    buffer += ": ";
    buffer += value;
    buffer += crlf;
}

// Joins what a dropped character separated: "a\r\nb" becomes "ab". TAB and bytes from 0x80 up
// stay, so the result can't be taken for ASCII.
std::string strip_control_characters(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
            continue;
        }
        out += c;
    }
    return out;
}

// Stricter than strip_control_characters: blanks, TABs and angle brackets go too, because callers
// set the result between brackets of their own. It also cleans the domain and the draft id in
// message ids. Bytes from 0x80 up stay, and the result can be empty.
std::string clean_content_id(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || c == '<' || c == '>' || byte == 0x7F) {
            continue;
        }
        out += c;
    }
    return out;
}

// Writes UTF-8 text as base64 encoded words, one to a line. An encoded word may have 75 characters
// at most: 45 bytes make 60 of base64, and the 12 around them give 72. Readers drop the white
// space between neighbouring encoded words, so the folds add no spaces to the text.
std::string encode_header_text(std::string_view text)
{
    std::vector<std::string_view> chunks;
    std::size_t start = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        // Chunks end between characters because each encoded word has to decode on its own. The
        // loop moves on by this length, so it ends only as long as decode_at reports at least 1.
        const auto length = core::unicode::decode_at(text, at).len;
        if (at + length - start > 45) {
            chunks.push_back(text.substr(start, at - start));
            start = at;
        }
        at += length;
    }
    chunks.push_back(text.substr(start));
    std::string out;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (i > 0) {
            out += "\r\n ";
        }
        out += "=?UTF-8?B?";
        out += base64_encode(chunks[i]);
        out += "?=";
    }
    return out;
}

// Picks the plainest form that reads back correctly. Anna Berg stays as it is, "Berg, Anna" gets
// quotes for its comma, and a name outside ASCII goes as encoded words. With no name, or one that
// repeats the address, the bare address is written.
std::string format_mailbox(const core::Contact& contact)
{
    const auto address = strip_control_characters(core::trim_white_space(contact.address));
    const auto name = core::trim_white_space(contact.name);
    if (name.empty() || name == address) {
        return address;
    }
    std::string display;
    // Names holding a quote or a backslash are encoded as well, so the quoted form below needs no
    // escaping.
    if (!is_header_safe_ascii(name) || name.find_first_of("\"\\") != std::string_view::npos ||
        looks_encoded(name)) {
        display = encode_header_text(name);
    } else {
        bool atoms = true;
        for (auto word : core::unicode::split_view(name, ' ')) {
            atoms = atoms && is_atom_word(word);
        }
        display = atoms ? std::string(name) : "\"" + std::string(name) + "\"";
        // A name too long for one line (a hostile sender's, carried into a reply) goes as
        // encoded words, which fold.
        if (!fits_on_a_line(widest_start, display, address.size() + 4)) {
            display = encode_header_text(name);
        }
    }
    // A long address after the name: the name's last line and the address would pass the
    // line's end together, so the address goes on a line of its own.
    const auto last_break = display.rfind(crlf);
    // Where the name is folded, only its last line shares space with the address, and its length
    // already includes the leading blank. An unfolded name is assumed to start at the widest
    // column.
    const auto last_line = last_break == std::string::npos ? display.size() + widest_start
                                                           : display.size() - last_break - 2;
    // The 2 before the address is for " <", the 2 after it for ">" and the comma that may follow
    // in a list.
    if (!fits_on_a_line(last_line + 2, address, 2)) {
        return display + "\r\n <" + address + ">";
    }
    return display + " <" + address + ">";
}

// Up to 981 octets pass after trimming and cleaning: 14 + 981 + 3 = 998, which is still allowed.
bool address_fits_a_line(std::string_view address)
{
    // Within brackets and before a comma, at the widest start a header gives it.
    return fits_on_a_line(widest_start, strip_control_characters(core::trim_white_space(address)),
                          3);
}

std::string address_too_long_sentence(std::string_view address)
{
    auto shown = strip_control_characters(core::trim_white_space(address));
    std::size_t cut = 0;
    // Steps by whole characters so that the shown part doesn't end inside one. It can therefore
    // pass 40: with 39 bytes taken and a three-byte character next, the cut falls at 42. The min
    // below keeps resize from lengthening the string if the last step passes its end.
    while (cut < shown.size() && cut < 40) {
        cut += core::unicode::decode_at(shown, cut).len;
    }
    shown.resize(std::min(cut, shown.size()));
    return fmt::format("The address {}\u2026 is too long for a mail server to take.", shown);
}

// Works in two passes: split the text at commas, semicolons and line breaks outside quotes and
// brackets, then read each piece as a name with a bracketed address or as a bare address. "Berg,
// Anna" in quotes thus stays one piece. Empty pieces are dropped, but the syntax of an address
// isn't checked: a piece without brackets becomes an address whatever it holds.
std::vector<core::Contact> parse_typed_addresses(std::string_view text)
{
    std::vector<std::string> pieces(1);
    bool in_quotes = false;
    bool in_brackets = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // An escaped quote must not end the quoted name, or a comma after it would split the
        // entry. The backslash is kept for now and removed when the name is read in the second
        // pass.
        if (in_quotes && c == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
            pieces.back() += "\\\"";
            ++i;
            continue;
        }
        if (c == '"' && !in_brackets) {
            in_quotes = !in_quotes;
        } else if (c == '<' && !in_quotes) {
            in_brackets = true;
        } else if (c == '>' && !in_quotes) {
            in_brackets = false;
        } else if (!in_quotes && !in_brackets && (c == ',' || c == ';' || c == '\n' || c == '\r')) {
            pieces.emplace_back();
            continue;
        }
        pieces.back() += c;
    }
    std::vector<core::Contact> contacts;
    for (const auto& piece : pieces) {
        const auto trimmed = core::trim_white_space(piece);
        if (trimmed.empty()) {
            continue;
        }
        // The last "<" opens the address, so an earlier one belongs to the name. The length taken
        // leaves out the closing bracket: in "A <x@y>" the bracket is at 2 and the size is 7, so 7
        // - 2 - 2 = 3 octets remain, "x@y". If another ">" lies between, the piece is taken whole
        // as a bare address.
        const auto open = trimmed.ends_with('>') ? trimmed.rfind('<') : std::string_view::npos;
        if (open != std::string_view::npos &&
            trimmed.substr(open + 1, trimmed.size() - open - 2).find('>') ==
                std::string_view::npos) {
            const std::string address(
                core::trim_white_space(trimmed.substr(open + 1, trimmed.size() - open - 2)));
            auto name = core::trim_white_space(trimmed.substr(0, open));
            if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
                name = name.substr(1, name.size() - 2);
            }
            std::string unescaped;
            for (std::size_t i = 0; i < name.size(); ++i) {
                // Skips just the backslash; the next round adds the quote itself. A backslash
                // before anything else stays in the name.
                if (name[i] == '\\' && i + 1 < name.size() && name[i + 1] == '"') {
                    continue;
                }
                unescaped += name[i];
            }
            std::string clean_name(core::trim_white_space(unescaped));
            if (clean_name == address) {
                clean_name.clear();
            }
            contacts.push_back({std::move(clean_name), address});
            continue;
        }
        auto address = trimmed;
        if (address.size() >= 7 && ascii_lower(address.substr(0, 7)) == "mailto:") {
            address.remove_prefix(7);
        }
        contacts.push_back({"", std::string(address)});
    }
    return contacts;
}

std::string format_address_list(const std::vector<core::Contact>& contacts)
{
    std::vector<std::string> entries;
    entries.reserve(contacts.size());
    for (const auto& contact : contacts) {
        entries.push_back(format_mailbox(contact));
    }
    return join_folded(entries, ",");
}

std::string format_references(const std::vector<std::string>& references)
{
    std::vector<std::string> entries;
    for (const auto& reference : references) {
        const auto entry = core::trim_white_space(reference);
        // A message id cannot be folded: one too long for a line is left out.
        if (is_plain_message_id(entry) && fits_on_a_line(widest_start, entry)) {
            entries.emplace_back(entry);
        }
    }
    // A thread's history comes from the message answered, and a hostile one can name
    // thousands of ids; outgoing servers refuse or cut a header block that large. The first
    // id (the thread's start) stays, with as many of the newest as the room allows.
    std::size_t room = references_room;
    std::size_t newest = entries.size();
    if (!entries.empty()) {
        // The 1 added to each id is for the blank that separates it from the next. The min keeps
        // the unsigned room from wrapping below zero.
        room -= std::min(room, entries.front().size() + 1);
        // Walks back from the newest id and stops at the first that doesn't fit, so the kept tail
        // has no gaps. With 200 ids of 99 octets, the first leaves 7900, 79 more fit, and `newest`
        // stops at 121; entries 1 to 120 are then erased and 80 remain. With a single id the
        // erased range is empty.
        while (newest > 1 && entries[newest - 1].size() + 1 <= room) {
            room -= entries[newest - 1].size() + 1;
            --newest;
        }
        entries.erase(entries.begin() + 1, entries.begin() + static_cast<std::ptrdiff_t>(newest));
    }
    return join_folded(entries, "");
}

// Plain ASCII is folded at its spaces. Text outside ASCII, text that looks encoded and text that
// can't be folded well go as encoded words, always for the whole subject and not word by word.
std::string format_subject(std::string_view subject)
{
    const auto pieces = core::unicode::split_view(subject, ' ');
    bool encode = !is_header_safe_ascii(subject) || looks_encoded(subject);
    for (auto piece : pieces) {
        // A run this long has no space to fold at and could pass the line limit, while encoded
        // words can break anywhere between characters.
        encode = encode || piece.size() > 900;
    }
    if (encode) {
        return encode_header_text(subject);
    }
    std::string out;
    // The length of "Subject: ", which push_header_line puts in front.
    std::size_t column = 9;
    bool first = true;
    for (auto piece : pieces) {
        if (!first) {
            // From column 70, a piece of 5 ends at 76 and stays; one of 6 would end at 77 and
            // folds. The second test covers a line that holds nothing yet but its leading blank:
            // folding again there would leave that line blank.
            if (column + 1 + piece.size() < 77 || column <= 1) {
                out += ' ';
                column += 1;
            } else {
                // The break goes in front of the space that stood there rather than adding one, so
                // a reader that removes the CRLF gets the subject back unchanged.
                out += "\r\n ";
                column = 1;
            }
        }
        first = false;
        out += piece;
        column += piece.size();
    }
    // A fold before spaces or TABs alone (two spaces, or one at the end, where the line is
    // full) leaves a line of only white space, which some servers take for the end of the
    // header block: the rest of the message would become its body. Encoded words keep
    // every space without such a line.
    for (auto at = out.find(crlf); at != std::string::npos; at = out.find(crlf, at + 2)) {
        const auto end = out.find(crlf, at + 2);
        const auto line = std::string_view(out).substr(
            at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
        if (is_blank(line)) {
            return encode_header_text(subject);
        }
    }
    return out;
}

std::string format_message_date(std::int64_t seconds_since_epoch)
{
    // The names are fixed English ones because the mail date format is not localised. Both tables
    // are indexed straight from std::tm, where Sunday and January are 0.
    static constexpr std::array<std::string_view, 7> weekdays = {"Sun", "Mon", "Tue", "Wed",
                                                                 "Thu", "Fri", "Sat"};
    static constexpr std::array<std::string_view, 12> months = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto when = static_cast<std::time_t>(seconds_since_epoch);
    std::tm parts{};
    long offset = 0;
    // Local time with its own offset is preferred; if that fails, UTC goes with the offset left at
    // 0. When neither conversion works, the result is an empty string.
    if (::localtime_r(&when, &parts) != nullptr) {
        offset = parts.tm_gmtoff;
    } else if (::gmtime_r(&when, &parts) == nullptr) {
        return {};
    }
    if (parts.tm_wday < 0 || parts.tm_wday > 6 || parts.tm_mon < 0 || parts.tm_mon > 11) {
        return {};
    }
    const char sign = offset < 0 ? '-' : '+';
    // The absolute value is taken before dividing, so the sign is printed once and the remainder
    // isn't negative. An offset of -12600 seconds is 210 minutes and prints as "-0330".
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    return fmt::format("{}, {} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}", weekdays[parts.tm_wday],
                       parts.tm_mday, months[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                       parts.tm_min, parts.tm_sec, sign, minutes / 60, minutes % 60);
}

std::string encode_quoted_printable(std::string_view text)
{
    const auto lf = normalise_line_ends(text);
    std::string out;
    out.reserve(lf.size() + lf.size() / 8);
    std::size_t line_start = 0;
    while (true) {
        const auto line_end = lf.find('\n', line_start);
        const auto line = std::string_view(lf).substr(
            line_start, line_end == std::string::npos ? std::string::npos : line_end - line_start);
        std::size_t count = 0;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const auto byte = static_cast<unsigned char>(line[i]);
            const bool last = i + 1 == line.size();
            // A blank or TAB at the end of a line is escaped, because mail servers may strip
            // trailing white space: "a b " becomes "a b=20". The "=" is escaped since it
            // introduces the escapes.
            const bool literal = (byte >= 33 && byte <= 126 && byte != '=') ||
                                 ((byte == ' ' || byte == '\t') && !last);
            const std::size_t cost = literal ? 1 : 3;
            // Encoded lines may have 76 characters, and one is held back for the "=" of a soft
            // break. An escape counts as 3 and is not split: at 73 it would reach 76, so the break
            // comes first.
            if (count + cost > 75) {
                out += "=\r\n";
                count = 0;
            }
            if (literal) {
                out += static_cast<char>(byte);
            } else {
                append_hex_escape(out, '=', byte);
            }
            count += cost;
        }
        // Text after the last line end gets no CRLF of its own. Inside a multipart the delimiter
        // brings one.
        if (line_end == std::string::npos) {
            break;
        }
        out += crlf;
        line_start = line_end + 1;
    }
    return out;
}

MimePart quoted_printable_text_part(std::string_view subtype, std::string_view text)
{
    return MimeLeaf{{fmt::format("Content-Type: text/{}; charset=UTF-8", subtype),
                     "Content-Transfer-Encoding: quoted-printable"},
                    encode_quoted_printable(text)};
}

// Checks only the part before the first ";" for a "type/subtype" shape, so "image" and "/png" fall
// back to the default. A type that passes is returned with its parameters, which the calendar
// parts depend on: their method parameter travels this way.
std::string mime_type_or_default(std::string_view mime_type)
{
    auto cleaned = strip_control_characters(core::trim_white_space(mime_type));
    // No real type comes near a line; one that long (a forwarded part's) is no type at all.
    if (cleaned.empty() || !fits_on_a_line(widest_start, cleaned, 1)) {
        return "application/octet-stream";
    }
    // A forwarded part's type can hold raw 8-bit bytes, which servers refuse in a header, or
    // be no "type/subtype" at all: either way the part goes as plain bytes.
    const auto media =
        core::trim_white_space(std::string_view(cleaned).substr(0, cleaned.find(';')));
    const auto slash = media.find('/');
    const bool shaped = slash != std::string_view::npos && slash > 0 && slash + 1 < media.size();
    const bool ascii =
        std::ranges::all_of(cleaned, [](char c) { return static_cast<unsigned char>(c) < 0x7F; });
    if (!shaped || !ascii) {
        return "application/octet-stream";
    }
    return cleaned;
}

// Appends one parameter on a folded line of its own, in the simplest form that holds the value.
// Plain ASCII goes in quotes. Anything else is percent-encoded, so résumé.pdf as a filename gives
// filename*=UTF-8''r%C3%A9sum%C3%A9.pdf. A parameter too long for a line is split into numbered
// segments. The last argument is the length of the header's name, such as 12 for "Content-Type".
std::string format_header_parameter(std::string_view prefix, std::string_view name,
                                    std::string_view value, std::size_t header_name_length)
{
    const bool plain = is_header_safe_ascii(value) && value.find('\t') == std::string_view::npos &&
                       value.find_first_of("\"\\") == std::string_view::npos &&
                       !looks_encoded(value);
    std::vector<std::string> pieces;
    std::string parameter;
    if (plain) {
        parameter = fmt::format("{}=\"{}\"", name, value);
    } else {
        append_parameter_pieces(pieces, value);
        parameter = fmt::format("{}*=UTF-8''", name);
        for (const auto& piece : pieces) {
            parameter += piece;
        }
    }
    if (prefix.size() + header_name_length + parameter.size() + 5 > 998) {
        // A plain value has no pieces yet. Segments use the percent-encoded form in every case, so
        // they are made here.
        if (pieces.empty()) {
            append_parameter_pieces(pieces, value);
        }
        std::vector<std::string> segments(1);
        for (const auto& piece : pieces) {
            if (segments.back().size() + piece.size() > 900) {
                segments.emplace_back();
            }
            segments.back() += piece;
        }
        parameter.clear();
        for (std::size_t i = 0; i < segments.size(); ++i) {
            if (i > 0) {
                parameter += ";\r\n ";
            }
            // Only segment 0 names the charset; it holds for the segments after it. A long
            // filename thus reads filename*0*=UTF-8''..., then filename*1*=... on the next line.
            parameter += fmt::format("{}*{}*={}{}", name, i, i == 0 ? "UTF-8''" : "", segments[i]);
        }
    }
    return fmt::format("{};\r\n {}", prefix, parameter);
}

// Returns the calendar text with CRLF line ends if it can travel unencoded, as the 7bit label of
// both callers promises: the type is text/calendar with a non-empty method, the content is ASCII
// without control characters other than TAB and line ends, and no line passes 998 octets.
// Otherwise it returns nothing, and the attachment is written as an ordinary one.
std::optional<std::string> calendar_part_text(const core::DraftAttachment& attachment)
{
    const auto type = ascii_lower(attachment.mimeType);
    const auto pieces = core::unicode::split_view(type, ';');
    if (core::trim_white_space(pieces.front()) != "text/calendar") {
        return std::nullopt;
    }
    bool has_method = false;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const auto piece = core::trim_white_space(pieces[i]);
        if (piece.starts_with("method=")) {
            auto method = piece.substr(7);
            while (!method.empty() && method.front() == '"') {
                method.remove_prefix(1);
            }
            while (!method.empty() && method.back() == '"') {
                method.remove_suffix(1);
            }
            // The first method parameter decides, even if a later one differs. Quotes are peeled
            // off first, so method="" counts as having none.
            has_method = !method.empty();
            break;
        }
    }
    const auto content = bytes_of(attachment);
    if (!has_method || !core::unicode::is_valid_utf8(content)) {
        return std::nullopt;
    }
    const auto lf = normalise_line_ends(content);
    std::string text;
    text.reserve(lf.size() + lf.size() / 32);
    std::size_t line_length = 0;
    for (char c : lf) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            text += crlf;
            line_length = 0;
            continue;
        }
        if (byte > 0x7E || (byte < 0x20 && c != '\t')) {
            return std::nullopt;
        }
        if (++line_length > 998) {
            return std::nullopt;
        }
        text += c;
    }
    return text;
}

// An ordinary attachment that qualifies as calendar text goes as readable 7bit text marked inline.
// Everything else goes as base64. The inline disposition needs both `is_inline` and a content id
// on the attachment, and it stays even where the id turns out too long to write.
MimePart write_attachment_part(const core::DraftAttachment& attachment, bool is_inline)
{
    const auto content_type = format_header_parameter(mime_type_or_default(attachment.mimeType),
                                                      "name", attachment.filename, 12);
    if (!is_inline) {
        if (auto calendar = calendar_part_text(attachment)) {
            return MimeLeaf{
                {"Content-Type: " + content_type, "Content-Transfer-Encoding: 7bit",
                 "Content-Disposition: " +
                     format_header_parameter("inline", "filename", attachment.filename, 19)},
                std::move(*calendar)};
        }
    }
    MimeLeaf leaf;
    leaf.headers.push_back("Content-Type: " + content_type);
    leaf.headers.emplace_back("Content-Transfer-Encoding: base64");
    const bool with_id = is_inline && attachment.contentId.has_value();
    if (with_id) {
        // An id too long for its line (a forwarded picture's) is left out: the picture still
        // goes along, and the message is not refused for it.
        if (auto content_id = clean_content_id(*attachment.contentId);
            fits_on_a_line(widest_start, content_id, 2)) {
            leaf.headers.push_back("Content-ID: <" + content_id + ">");
        }
    }
    leaf.headers.push_back("Content-Disposition: " +
                           format_header_parameter(with_id ? "inline" : "attachment", "filename",
                                                   attachment.filename, 19));
    leaf.base64_content = bytes_of(attachment);
    return leaf;
}

MimePart new_multipart(std::string subtype, std::vector<MimePart> children)
{
    auto id = platform::new_uuid_v4(platform::UuidLetters::Lower);
    std::erase(id, '-');
    // Must come before the return, which moves `subtype` away. The fresh id gives nested
    // containers different boundaries, without which a reader would end the outer one too early.
    // With "alternative" the boundary has 55 characters, within the 70 that MIME allows.
    auto boundary = fmt::format("WrenHollow-{}-{}", subtype, id);
    return MimeMultipart{std::move(subtype), std::move(boundary), std::move(children)};
}

// Writes the part's own headers, the blank line that ends them and then the content, calling
// itself for the children of a multipart. For the root part those headers continue the message's
// header block, so no message header can be added afterwards.
void write_mime_part(const MimePart& part, std::string& buffer)
{
    if (const auto* leaf = std::get_if<MimeLeaf>(&part)) {
        for (const auto& header : leaf->headers) {
            buffer += header;
            buffer += crlf;
        }
        buffer += crlf;
        buffer += leaf->body;
        // A leaf fills either its body or its base64 content; the empty one adds nothing to the
        // buffer.
        append_base64_lines(buffer, leaf->base64_content);
        return;
    }
    const auto& multipart = std::get<MimeMultipart>(part);
    buffer += "Content-Type: multipart/";
    buffer += multipart.subtype;
    buffer += ';';
    // A related container has to name the type of its root part. The value can be fixed because
    // body_tree puts the alternative part first in the one related container it makes.
    if (multipart.subtype == "related") {
        buffer += " type=\"multipart/alternative\";";
    }
    buffer += "\r\n boundary=\"";
    buffer += multipart.boundary;
    buffer += "\"\r\n\r\n";
    buffer += "This is a multi-part message in MIME format.";
    for (const auto& child : multipart.children) {
        // The CRLF before the dashes belongs to the delimiter, not to the content before it, so
        // parts need not end with a line break.
        buffer += "\r\n--";
        buffer += multipart.boundary;
        buffer += crlf;
        write_mime_part(child, buffer);
    }
    buffer += "\r\n--";
    buffer += multipart.boundary;
    buffer += "--\r\n";
}

namespace {

std::string message_id_for(const core::Draft& draft, const core::Identity& identity,
                           bool server_copy)
{
    std::string domain;
    if (const auto at = identity.address.find('@'); at != std::string::npos) {
        domain = clean_content_id(std::string_view(identity.address).substr(at + 1));
    }
    if (domain.empty()) {
        domain = "localhost";
    }
    auto local = platform::new_uuid_v4(platform::UuidLetters::Lower);
    if (server_copy) {
        local = clean_content_id(core::to_lower_unicode(draft.id)) + "." + local;
    }
    return "<" + local + "@" + domain + ">";
}

// Nests from the inside out: plain and HTML text in an alternative part, that with its inline
// pictures in a related part, and that with the other attachments in a mixed part. The outer two
// are added only when they have something to hold. A plain-text draft without attachments is a
// single leaf.
MimePart body_tree(const core::Draft& draft, const std::string& plain_text)
{
    if (draft.isPlainText) {
        // A lone invitation is offered as another form of the text rather than as a file beside
        // it. With more attachments, a calendar is written like the others into the mixed part.
        if (draft.attachments.size() == 1) {
            if (auto calendar = calendar_part_text(draft.attachments.front())) {
                std::vector<MimePart> children;
                children.push_back(quoted_printable_text_part("plain", plain_text));
                children.push_back(MimeLeaf{
                    {"Content-Type: " + mime_type_or_default(draft.attachments.front().mimeType),
                     "Content-Transfer-Encoding: 7bit"},
                    std::move(*calendar)});
                return new_multipart("alternative", std::move(children));
            }
        }
        auto root = quoted_printable_text_part("plain", plain_text);
        if (draft.attachments.empty()) {
            return root;
        }
        std::vector<MimePart> children;
        children.push_back(std::move(root));
        for (const auto& attachment : draft.attachments) {
            children.push_back(write_attachment_part(attachment, false));
        }
        return new_multipart("mixed", std::move(children));
    }

    std::vector<MimePart> alternatives;
    // The order counts: readers show the last alternative they can handle, so plain text has to
    // come before HTML.
    alternatives.push_back(quoted_printable_text_part("plain", plain_text));
    alternatives.push_back(quoted_printable_text_part("html", core::write_draft_html(draft)));
    auto root = new_multipart("alternative", std::move(alternatives));

    std::vector<MimePart> inline_parts;
    std::vector<MimePart> regular_parts;
    for (const auto& attachment : draft.attachments) {
        // The content id decides. The HTML can refer to such a picture by its id, so it belongs in
        // the related part together with that HTML.
        if (attachment.contentId) {
            inline_parts.push_back(write_attachment_part(attachment, true));
        } else {
            regular_parts.push_back(write_attachment_part(attachment, false));
        }
    }
    if (!inline_parts.empty()) {
        std::vector<MimePart> children;
        children.push_back(std::move(root));
        std::move(inline_parts.begin(), inline_parts.end(), std::back_inserter(children));
        root = new_multipart("related", std::move(children));
    }
    if (!regular_parts.empty()) {
        std::vector<MimePart> children;
        children.push_back(std::move(root));
        std::move(regular_parts.begin(), regular_parts.end(), std::back_inserter(children));
        root = new_multipart("mixed", std::move(children));
    }
    return root;
}

} // namespace

OutgoingMessage build_outgoing_message(const core::Draft& draft, const core::Identity& identity,
                                       bool server_copy)
{
    const auto plain_text = core::html_to_text(core::write_draft_html(draft));
    OutgoingMessage message;
    auto& text = message.text;
    // Room for the attachments as encoded: the message is built without growing its buffer
    // (and holding it twice) for their sake.
    std::size_t encoded_attachments = 0;
    for (const auto& attachment : draft.attachments) {
        encoded_attachments += base64_lines_size(bytes_of(attachment).size()) + 1024;
    }
    // An escape turns one byte into three, hence the factor for the text. This is an estimate; the
    // buffer can still grow.
    text.reserve(3 * plain_text.size() + 4096 + encoded_attachments);

    // Building a sent draft again reuses the id and date it went out with, so the result counts as
    // the same message. Server copies and unsent drafts get a new id and the current time.
    if (draft.state == core::DraftState::sent && draft.sentMessage && !server_copy) {
        message.message_id = strip_control_characters(draft.sentMessage->messageId);
        message.date = draft.sentMessage->date;
    } else {
        message.message_id = message_id_for(draft, identity, server_copy);
        message.date = std::time(nullptr);
    }
    push_header_line(text, "From", format_mailbox({identity.name, identity.address}));
    if (!draft.to.empty()) {
        push_header_line(text, "To", format_address_list(draft.to));
    }
    if (!draft.cc.empty()) {
        push_header_line(text, "Cc", format_address_list(draft.cc));
    }
    push_header_line(text, "Subject", format_subject(draft.subject));
    push_header_line(text, "Date", format_message_date(message.date));
    push_header_line(text, "Message-ID", message.message_id);
    push_header_line(text, "MIME-Version", "1.0");
    if (draft.inReplyTo) {
        // An id that can't be written as it stands is left out along with its header; the message
        // itself still goes ahead.
        if (const auto in_reply_to = core::trim_white_space(*draft.inReplyTo);
            is_plain_message_id(in_reply_to) && fits_on_a_line(widest_start, in_reply_to)) {
            push_header_line(text, "In-Reply-To", in_reply_to);
        }
    }
    if (!draft.references.empty()) {
        push_header_line(text, "References", format_references(draft.references));
    }
    // Typed text, such as "Desk <desk@example.org>, Anna Berg <anna@example.org>": written as
    // an address list, so a name outside ASCII goes as encoded words and a long list folds.
    const auto reply_to =
        identity.replyTo ? parse_typed_addresses(*identity.replyTo) : std::vector<core::Contact>{};
    if (!reply_to.empty()) {
        push_header_line(text, "Reply-To", format_address_list(reply_to));
    }
    if (server_copy) {
        push_header_line(text, "X-WrenHollow-Draft-ID", strip_control_characters(draft.id));
    }
    write_mime_part(body_tree(draft, plain_text), text);

    // Bcc addresses go into the recipients here but into no header above, which is what hides them
    // from the other readers. An address in several lists is entered once for each.
    for (const auto* list : {&draft.to, &draft.cc, &draft.bcc}) {
        for (const auto& contact : *list) {
            message.recipients.push_back(contact.address);
        }
    }
    // An address is never cut, so one too long for a line of its own makes the message one
    // that no server takes.
    std::vector<std::string_view> written = {identity.address};
    // Bcc is left out because its addresses stand on no header line, so their length doesn't
    // matter here.
    for (const auto* list : {&draft.to, &draft.cc}) {
        for (const auto& contact : *list) {
            written.push_back(contact.address);
        }
    }
    for (const auto& contact : reply_to) {
        written.push_back(contact.address);
    }
    for (auto address : written) {
        if (!address_fits_a_line(address)) {
            // The text is complete even now, so a caller has to look at `refusal` before sending.
            // The first address that is too long is the one reported.
            message.refusal = address_too_long_sentence(address);
            break;
        }
    }
    return message;
}

std::expected<std::string, std::string> build_outgoing_message_text(const core::Draft& draft,
                                                                    const core::Identity& identity,
                                                                    bool server_copy)
{
    return build_outgoing_message(draft, identity, server_copy).text;
}

} // namespace wh::smtp
