#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace wh::imap {

// One item of a UID set as a server sends it: a single UID (first == last) or a range whose
// ends may come in either order.
struct UidSetItem {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
};

// The most UIDs one range of a received set yields, and the size past which further items are
// ignored, so a hostile "1:4294967295" cannot exhaust memory.
inline constexpr std::size_t max_expanded_uids = 100'000;

// Sorted, de-duplicated, consecutive runs written "first:last", items joined by ",".
std::string compact_uid_set(std::span<const std::uint32_t> uids);

// The set of `compact_uid_set` cut between items into pieces of at most `max_length`
// characters (no fewer than 22, room for the longest item), for commands that carry one set of
// any size: servers refuse longer arguments. None for an empty list.
inline constexpr std::size_t max_uid_set_length = 8'000;
std::vector<std::string> uid_set_pieces(std::span<const std::uint32_t> uids,
                                        std::size_t max_length = max_uid_set_length);

std::vector<std::uint32_t> expand_uid_set(std::span<const UidSetItem> items);

// Reads a set text ("304,319:320") into items; false when the text is not a UID set.
bool parse_uid_set(std::string_view text, std::vector<UidSetItem>& items);

} // namespace wh::imap
