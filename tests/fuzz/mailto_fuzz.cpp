// fuzz-libs: wh_core
// "mailto:" links handed to the program and List-Unsubscribe headers of received mail. The
// first line is a link, the rest a header value. An address taken from either never carries a
// line break, so it cannot add a header to the mail written from it.
#include "core/mailto.hpp"
#include "core/unicode.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace wh::core;

namespace {

void check(const std::vector<Contact>& contacts)
{
    for (const auto& contact : contacts)
        if (contact.address.find_first_of("\r\n") != std::string::npos)
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    const auto link = input.substr(0, newline);
    const auto header =
        newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
    if (auto parsed = parse_mailto_link(link)) {
        check(parsed->to);
        check(parsed->cc);
        check(parsed->bcc);
    }
    (void)percent_decode(link);
    (void)mailto_query_value(link, "subject");

    UnsubscribeInfo info;
    for (auto& target : split_list_unsubscribe(header)) {
        if (target.starts_with("https:") && !info.https)
            info.https = target;
        else if (!info.mailto)
            info.mailto = target;
    }
    info.oneClick = size % 2 == 0;
    const auto method = parse_unsubscribe_mailto(info);
    if (method.mail.address.find_first_of("\r\n") != std::string::npos)
        std::abort();
    // Header values reach the database as UTF-8.
    if (unicode::is_valid_utf8(header) && header.find('\0') == std::string_view::npos &&
        read_unsubscribe_info_json(write_json(info)) != info)
        std::abort();
    (void)read_unsubscribe_info_json(header);
    return 0;
}
