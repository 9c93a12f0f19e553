// Reply-reading benchmark: a long multi-line reply, and a line that never ends, arriving in
// pieces of 1, 7 and 16,384 bytes, looked at after every piece the way the connection's reader
// does (smtp_reply_complete with its scan carried over, then one parse at the end). The
// baseline parses the whole pending text after every piece, as the reader once did; it runs
// on a sixteenth of the bytes, since it grows with their square. Prints the time per MB.
//
// usage: smtp_reply_bench [megabytes]

#include "smtp/reply.hpp"

#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <string>
#include <string_view>

using namespace wh::smtp;
using Clock = std::chrono::steady_clock;

namespace {

std::string continuation_reply(std::size_t size)
{
    std::string reply;
    while (reply.size() < size) {
        reply += "250-PIPELINING\r\n";
    }
    reply += "250 OK\r\n";
    return reply;
}

// Seconds to take in `bytes` `piece` bytes at a time; `whole` parses everything every time.
double read_in_pieces(std::string_view bytes, std::size_t piece, bool whole)
{
    const auto start = Clock::now();
    std::string pending;
    SmtpReplyScan scan;
    std::size_t replies = 0;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        pending.append(bytes.substr(at, piece));
        const bool complete =
            whole ? parse_smtp_reply(pending).has_value() : smtp_reply_complete(pending, scan);
        if (complete) {
            replies += parse_smtp_reply(pending)->reply.lines.size() > 0 ? 1 : 0;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (replies > 1) {
        std::abort();
    }
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1;
    const std::size_t size = megabytes * 1'000'000;
    struct Input {
        std::string_view name;
        std::string bytes;
    } inputs[] = {{"multi-line reply", continuation_reply(size)},
                  {"line without end", std::string(size, 'x')}};
    fmt::print("{:<18} {:>7} {:>14} {:>16}\n", "input", "piece", "reader s/MB", "baseline s/MB");
    for (const auto& input : inputs) {
        for (std::size_t piece : {1, 7, 16384}) {
            const double mb = static_cast<double>(input.bytes.size()) / 1e6;
            const double reader = read_in_pieces(input.bytes, piece, false) / mb;
            const std::string_view part =
                std::string_view(input.bytes).substr(0, input.bytes.size() / 16);
            const double baseline =
                read_in_pieces(part, piece, true) / (static_cast<double>(part.size()) / 1e6);
            fmt::print("{:<18} {:>7} {:>14.4f} {:>16.4f}\n", input.name, piece, reader, baseline);
        }
    }
    return 0;
}
