#include "mime/parser.hpp"

#include "core/unicode.hpp"

#include <array>
#include <gmime/gmime.h>
#include <iconv.h>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

namespace wh::mime {

namespace {

// GMime opens a converter for every header it decodes and closes it again; closing the last
// converter of a charset unloads the charset's module, so each header of a back-fill loaded and
// unloaded the same modules (and every unload stalls all threads of the process). One converter
// of each common charset held open until the process ends keeps their modules loaded.
class LoadedCharsets {
public:
    LoadedCharsets()
    {
        static constexpr const char* charsets[] = {
            "ISO-8859-1",   "ISO-8859-2",   "ISO-8859-5",   "ISO-8859-7",   "ISO-8859-9",
            "ISO-8859-15",  "WINDOWS-1250", "WINDOWS-1251", "WINDOWS-1252", "WINDOWS-1253",
            "WINDOWS-1254", "WINDOWS-1256", "KOI8-R",       "KOI8-U",       "GB2312",
            "GBK",          "GB18030",      "BIG5",         "SHIFT_JIS",    "EUC-JP",
            "ISO-2022-JP",  "EUC-KR",       "UTF-16",       "UTF-7",        "TIS-620",
            "CP932",        "CP949",        "CP874",        "BIG5-HKSCS"};
        for (const char* charset : charsets) {
            iconv_t cd = iconv_open("UTF-8", charset);
            if (cd != reinterpret_cast<iconv_t>(-1))
                held_.push_back(cd);
        }
    }
    ~LoadedCharsets()
    {
        for (iconv_t cd : held_)
            iconv_close(cd);
    }
    LoadedCharsets(const LoadedCharsets&) = delete;
    LoadedCharsets& operator=(const LoadedCharsets&) = delete;

private:
    std::vector<iconv_t> held_;
};

// Converters of every charset a message has named, held open until the process ends. The
// parser converts encoded words and parameters as it reads them, through a cache of its own
// that closes the converters of charsets it has not used lately; closing the last converter of
// a charset unloads its module. A subject of encoded words in a few dozen charsets in turn
// loaded and unloaded a module for every word: fifteen seconds for one header. With the
// module held, opening and closing a converter is cheap. The names are those of the charsets
// the system knows, so the set stays small.
class HeldCharsets {
public:
    HeldCharsets() = default;
    HeldCharsets(const HeldCharsets&) = delete;
    HeldCharsets& operator=(const HeldCharsets&) = delete;
    ~HeldCharsets()
    {
        for (iconv_t cd : held_)
            iconv_close(cd);
    }

    void hold(const std::unordered_set<std::string>& names)
    {
        const std::lock_guard lock(mutex_);
        for (const std::string& name : names) {
            if (tried_.contains(name))
                continue;
            // The name as given, as our own conversion opens it, and the name the parser
            // itself hands to the converter. The parser remembers every name it is asked to
            // map, so only names the system knows are asked.
            const bool known = open(name.c_str());
            if (known) {
                const char* iconv_name = g_mime_charset_iconv_name(name.c_str());
                if (iconv_name != nullptr && !core::unicode::iequals_ascii(iconv_name, name))
                    open(iconv_name);
            }
            // Unknown names are remembered only up to a bound: there is no end to them.
            if (known || tried_.size() < max_unknown_names)
                tried_.insert(name);
        }
    }

private:
    static constexpr std::size_t max_unknown_names = 4096;
    bool open(const char* name)
    {
        iconv_t cd = iconv_open("UTF-8", name);
        if (cd == reinterpret_cast<iconv_t>(-1))
            return false;
        held_.push_back(cd);
        return true;
    }

    std::mutex mutex_;
    std::unordered_set<std::string> tried_;
    std::vector<iconv_t> held_;
};

HeldCharsets& held_charsets()
{
    static HeldCharsets held;
    return held;
}

bool is_charset_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == ':' || c == '+' || c == '(' || c == ')';
}

// The headers the parser reads as address lists while it builds a message.
constexpr std::array<std::string_view, 6> address_headers = {"from", "sender", "reply-to",
                                                             "to",   "cc",     "bcc"};

// The address header a line opens, as the offset of its value in the line; none for any other
// line. Spaces may stand between the name and its colon, as in the old syntax.
std::optional<std::size_t> address_value_start(std::string_view line)
{
    std::size_t i = 0;
    while (i < line.size() && line[i] > ' ' && line[i] <= '~' && line[i] != ':')
        ++i;
    const std::string_view name = line.substr(0, i);
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    if (name.empty() || i >= line.size() || line[i] != ':')
        return std::nullopt;
    for (std::string_view header : address_headers)
        if (core::unicode::iequals_ascii(name, header))
            return i + 1;
    return std::nullopt;
}

} // namespace

// Holds the charsets of the encoded words ("=?name?B?" or "=?name?Q?") and of the RFC 2231
// parameters ("*=name'") in the bytes, the names lower-cased and without a language or a
// suffix. They are handed over a bounded batch at a time: a message of millions of made-up
// names costs no more memory than a message of a few.
void hold_charsets_named_in(std::string_view bytes)
{
    constexpr std::size_t longest_name = 64;
    constexpr std::size_t batch = 1024;
    std::unordered_set<std::string> names;
    const auto name_end = [&](std::size_t start) {
        std::size_t i = start;
        while (i < bytes.size() && i - start <= longest_name && is_charset_char(bytes[i]))
            ++i;
        return i > start && i - start <= longest_name ? i : std::string_view::npos;
    };
    const auto add = [&](std::size_t start, std::size_t end) {
        names.insert(core::unicode::ascii_lower(bytes.substr(start, end - start)));
        if (names.size() == batch) {
            held_charsets().hold(names);
            names.clear();
        }
    };
    for (std::size_t at = bytes.find("=?"); at != std::string_view::npos;
         at = bytes.find("=?", at + 2)) {
        const std::size_t end = name_end(at + 2);
        if (end == std::string_view::npos || end >= bytes.size())
            continue;
        // "=?name*language?" or "=?name?" followed by the encoding and its "?".
        const std::size_t near = bytes.substr(end, longest_name + 1).find('?');
        const std::size_t mark = near == std::string_view::npos ? near : end + near;
        if (std::string_view("*?/").find(bytes[end]) != std::string_view::npos &&
            mark != std::string_view::npos && mark + 2 < bytes.size() && bytes[mark + 2] == '?' &&
            std::string_view("BbQq").find(bytes[mark + 1]) != std::string_view::npos)
            add(at + 2, end);
    }
    for (std::size_t at = bytes.find("*="); at != std::string_view::npos;
         at = bytes.find("*=", at + 2)) {
        const std::size_t start = at + 2 < bytes.size() && bytes[at + 2] == '"' ? at + 3 : at + 2;
        const std::size_t end = name_end(start);
        if (end != std::string_view::npos && end < bytes.size() && bytes[end] == '\'')
            add(start, end);
    }
    if (!names.empty())
        held_charsets().hold(names);
}

std::optional<std::string> without_deep_groups(std::string_view bytes)
{
    // Stretches of address values, folded lines included, that hold too many colons.
    std::vector<std::pair<std::size_t, std::size_t>> defused;
    bool in_value = false;
    std::size_t value_start = 0;
    std::size_t colons = 0;
    const auto close_value = [&](std::size_t end) {
        if (in_value && colons > max_address_colons)
            defused.emplace_back(value_start, end);
        in_value = false;
    };
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::size_t eol = bytes.find('\n', pos);
        const std::size_t next = eol == std::string_view::npos ? bytes.size() : eol + 1;
        const std::string_view line = bytes.substr(pos, next - pos);
        std::size_t counted_from = 0;
        if (!(in_value && (line.front() == ' ' || line.front() == '\t'))) {
            close_value(pos);
            if (const auto start = address_value_start(line)) {
                in_value = true;
                value_start = pos + *start;
                colons = 0;
                counted_from = *start;
            }
        }
        if (in_value)
            for (std::size_t i = counted_from; i < line.size(); ++i)
                colons += line[i] == ':';
        pos = next;
    }
    close_value(bytes.size());
    if (defused.empty())
        return std::nullopt;
    std::string out(bytes);
    for (const auto& [begin, end] : defused)
        for (std::size_t i = begin; i < end; ++i)
            if (out[i] == ':')
                out[i] = ' ';
    return out;
}

void hold_charset(std::string_view name)
{
    ensure_gmime();
    held_charsets().hold({core::unicode::ascii_lower(name)});
}

void ensure_gmime()
{
    static std::once_flag once;
    std::call_once(once, [] {
        g_mime_init();
        static const LoadedCharsets loaded;
    });
}

bool tolerant_word_reading_is_cheap(std::string_view bytes)
{
    // Bytes the tolerant reading would look through, counted from the end so that the next
    // "?=" of every position is known when its "=?" is met.
    constexpr std::size_t budget = 4u << 20;
    std::size_t searched = 0;
    std::size_t next_close = bytes.size();
    for (std::size_t i = bytes.size(); i-- > 1;) {
        if (bytes[i - 1] == '?' && bytes[i] == '=')
            next_close = i - 1;
        if (bytes[i - 1] == '=' && bytes[i] == '?') {
            searched += next_close - (i - 1);
            if (searched > budget)
                return false;
        }
    }
    return true;
}

GMimeParserOptions* parser_options_for(std::string_view bytes)
{
    static GMimeParserOptions* const strict = [] {
        GMimeParserOptions* options = g_mime_parser_options_new();
        g_mime_parser_options_set_rfc2047_compliance_mode(options, GMIME_RFC_COMPLIANCE_STRICT);
        return options;
    }();
    return tolerant_word_reading_is_cheap(bytes) ? nullptr : strict;
}

void ParsedMessage::Unref::operator()(GMimeMessage* message) const
{
    g_object_unref(message);
}

std::optional<ParsedMessage> ParsedMessage::parse(std::string_view bytes)
{
    if (bytes.empty() || bytes.size() > max_message_bytes)
        return std::nullopt;
    ensure_gmime();
    // The parser decodes some headers as it reads them (the Subject, the parameters of a
    // Content-Type): a long Subject of unclosed openers took minutes.
    const std::optional<std::string> defused = without_deep_groups(bytes);
    const std::string_view input = defused ? std::string_view(*defused) : bytes;
    hold_charsets_named_in(input);
    GMimeParserOptions* const options = parser_options_for(input);
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(input.data(), input.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
    GMimeMessage* message = g_mime_parser_construct_message(parser, options);
    g_object_unref(parser);
    g_object_unref(stream);
    if (message == nullptr)
        return std::nullopt;
    return ParsedMessage(message);
}

} // namespace wh::mime
