// fuzz-libs: wh_mime
// fuzz-seeds: mail
// A whole fetched message: its parts, the assembled body and the body preparation (text,
// snippet, sign-in code and magic link).
#include "core/signin.hpp"
#include "mime/parts.hpp"
#include "mime/safety.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto parts = wh::mime::list_message_parts(bytes);
    const auto body = wh::mime::assemble_message_body(parts.parts, parts.bytes);
    for (const auto& attachment : body.attachments)
        (void)wh::mime::check_attachment_safety(attachment.data.value_or(""), attachment.filename,
                                                attachment.mimeType);
    (void)wh::core::prepare_message_body("Your sign-in code", 0, {body.plainText, body.htmlText});
    return 0;
}
