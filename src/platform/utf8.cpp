/*
 * Checks UTF-8 by stepping from sequence to sequence: runs of ASCII are skipped in blocks, and
 * every other lead byte goes to utf8_sequence_length, whose 0 ends the check.
 */
#include "platform/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace wh::platform {

// Needs `p` before `end`, since the lead byte is read before any length check.
std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end)
{
    const unsigned char lead = *p;
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    // Limits for the second byte, narrowed after four leads: E0 and F0 would otherwise admit
    // overlong forms, ED surrogates (ED A0 80 is U+D800) and F4 values above U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // The length test comes first so that a cut-short sequence is never read past `end`.
    if (static_cast<std::size_t>(end - p) < length || p[1] < low || p[1] > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
    return length;
}

bool is_well_formed_utf8(std::string_view text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        // Mail is mostly ASCII: sixteen bytes at a time while no high bit is set.
        while (end - p >= 16) {
            std::uint64_t first, second;
            std::memcpy(&first, p, 8);
            std::memcpy(&second, p + 8, 8);
            if (((first | second) & 0x8080808080808080) != 0)
                break;
            p += 16;
        }
        if (p == end)
            break;
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const std::size_t length = utf8_sequence_length(p, end);
        if (length == 0)
            return false;
        p += length;
    }
    return true;
}

} // namespace wh::platform
