#include "mime/parser.hpp"

#include <gmime/gmime.h>
#include <iconv.h>
#include <mutex>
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

} // namespace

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
    static GMimeParserOptions* const strict = [] {
        GMimeParserOptions* options = g_mime_parser_options_new();
        g_mime_parser_options_set_rfc2047_compliance_mode(options, GMIME_RFC_COMPLIANCE_STRICT);
        return options;
    }();
    GMimeParserOptions* const options = tolerant_word_reading_is_cheap(bytes) ? nullptr : strict;
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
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
