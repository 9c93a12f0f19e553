#include "mime/parser.hpp"

#include <gmime/gmime.h>
#include <mutex>

namespace wh::mime {

void ensure_gmime()
{
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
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
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
    if (message == nullptr)
        return std::nullopt;
    return ParsedMessage(message);
}

} // namespace wh::mime
