// Fuzzes the SMTP reply reader and the EHLO readers: any bytes, cut into reads anywhere, must
// give replies or wait for more, never crash, hang or use more than the bytes they get.
// fuzz-libs: wh_smtp

#include "smtp/reply.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    // The first byte chooses how the rest is cut into reads.
    const std::size_t chunk = 1 + data[0] % 64;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string pending;
    wh::smtp::SmtpReplyScan scan;
    for (std::size_t at = 0; at < input.size(); at += chunk) {
        pending.append(input.substr(at, chunk));
        while (true) {
            // The look for a reply's end that the reader makes after each read agrees with
            // the parse.
            const bool complete = wh::smtp::smtp_reply_complete(pending, scan);
            auto parsed = wh::smtp::parse_smtp_reply(pending);
            if (complete != parsed.has_value()) {
                std::abort();
            }
            if (!parsed) {
                break;
            }
            if (parsed->used == 0 || parsed->used > pending.size() || parsed->reply.lines.empty()) {
                std::abort();
            }
            pending.erase(0, parsed->used);
            scan = {};
            (void)wh::smtp::describe_smtp_reply(parsed->reply);
            (void)wh::smtp::ehlo_auth_mechanisms(parsed->reply.lines);
            (void)wh::smtp::ehlo_size_limit(parsed->reply.lines);
            (void)wh::smtp::ehlo_has_keyword(parsed->reply.lines, "STARTTLS");
        }
    }
    // The data the same bytes would become must end the data exactly once.
    const auto prepared = wh::smtp::prepare_smtp_data(input);
    if (prepared.find("\r\n.\r\n") != prepared.size() - 5 && prepared != ".\r\n") {
        std::abort();
    }
    return 0;
}
