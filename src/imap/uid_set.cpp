/*
 * Converts between lists of UIDs and the set text of IMAP commands. For sending, uid_set_pieces
 * builds the compact text and cuts it at commas. For receiving, parse_uid_set appends the items of
 * a text to a list, which expand_uid_set turns into single numbers; both stop early on huge sets.
 */
#include "imap/uid_set.hpp"

#include <algorithm>
#include <charconv>

namespace wh::imap {

std::string compact_uid_set(std::span<const std::uint32_t> uids)
{
    std::vector<std::uint32_t> sorted(uids.begin(), uids.end());
    std::ranges::sort(sorted);
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

    std::string out;
    for (std::size_t i = 0; i < sorted.size();) {
        std::size_t j = i;
        // The UIDs 5, 3, 4, 9, 4 are now 3, 4, 5, 9 and give "3:5,9". After the largest 32-bit
        // value the sum wraps to 0, but that value can only be last, so it is never compared.
        while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) {
            ++j;
        }
        if (!out.empty()) {
            out += ',';
        }
        out += std::to_string(sorted[i]);
        if (j > i) {
            out += ':';
            out += std::to_string(sorted[j]);
        }
        i = j + 1;
    }
    return out;
}

std::vector<std::string> uid_set_pieces(std::span<const std::uint32_t> uids, std::size_t max_length)
{
    const auto whole = compact_uid_set(uids);
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (whole.size() - start > max_length) {
        // The last comma that keeps the piece within the limit; an item is at most 21
        // characters, so there is one.
        const auto cut = whole.rfind(',', start + max_length);
        pieces.push_back(whole.substr(start, cut - start));
        start = cut + 1;
    }
    if (start < whole.size()) {
        pieces.push_back(whole.substr(start));
    }
    return pieces;
}

std::vector<std::uint32_t> expand_uid_set(std::span<const UidSetItem> items)
{
    std::vector<std::uint32_t> out;
    for (const auto& item : items) {
        // 64 bits, because the range 0 to 4294967295 has 4294967296 members, one more than 32 bits
        // hold.
        const std::uint64_t low = std::min(item.first, item.last);
        const std::uint64_t high = std::max(item.first, item.last);
        const std::uint64_t count = std::min<std::uint64_t>(high - low + 1, max_expanded_uids);
        for (std::uint64_t i = 0; i < count; ++i) {
            out.push_back(static_cast<std::uint32_t>(low + i));
        }
        // Tested after a whole item, so a result of exactly 100,000 can still grow to 200,000.
        if (out.size() > max_expanded_uids) {
            break;
        }
    }
    return out;
}

namespace {

bool parse_uid(std::string_view text, std::uint32_t& out)
{
    // UIDs start at 1 and are written without leading zeros.
    if (text.empty() || text.front() == '0') {
        return false;
    }
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    // Refuses both "12x", where reading stops early, and 4294967296, which does not fit.
    return ec == std::errc{} && ptr == end;
}

} // namespace

// Adds to `items` without clearing it; after false it still holds the items read before the fault.
bool parse_uid_set(std::string_view text, std::vector<UidSetItem>& items)
{
    if (text.empty()) {
        return false;
    }
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto piece = text.substr(0, comma);
        UidSetItem item;
        const auto colon = piece.find(':');
        if (colon == std::string_view::npos) {
            if (!parse_uid(piece, item.first)) {
                return false;
            }
            item.last = item.first;
        } else if (!parse_uid(piece.substr(0, colon), item.first) ||
                   !parse_uid(piece.substr(colon + 1), item.last)) {
            return false;
        }
        items.push_back(item);
        // Beyond what any expansion uses: the rest of a hostile set is not read.
        if (comma == std::string_view::npos || items.size() > max_expanded_uids) {
            break;
        }
        text.remove_prefix(comma + 1);
        // A comma must be followed by another item, so "3," is refused.
        if (text.empty()) {
            return false;
        }
    }
    return true;
}

} // namespace wh::imap
