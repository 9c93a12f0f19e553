// fuzz-libs: wh_mime
// fuzz-seeds: mail
// Attachment safety: the first line of the input is the file name, the rest its bytes.
#include "mime/safety.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string_view name = input.substr(0, newline);
    const std::string_view bytes =
        newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
    (void)wh::mime::check_attachment_safety(bytes, name, "application/octet-stream");
    (void)wh::mime::verdict_from_name(bytes.substr(0, 256), name);
    return 0;
}
