// fuzz-libs: wh_mime
// fuzz-seeds: mail
// The header summary of a fetched message's raw header block.
#include "mime/summary.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    wh::mime::FetchDetails details;
    details.uid = 7;
    const auto summary = wh::mime::summarize_message_headers(
        std::string_view(reinterpret_cast<const char*>(data), size), details,
        wh::core::Timestamp{});
    if (summary.authentication)
        (void)wh::mime::write_json(*summary.authentication);
    if (summary.unsubscribe)
        (void)wh::core::parse_unsubscribe_mailto(*summary.unsubscribe);
    return 0;
}
