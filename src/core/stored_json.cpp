/*
 * Splits comma-joined ids, then sorts them before std::unique, which drops only equal neighbours:
 * "b,,a,b" is cut into b, a, b, sorted to a, b, b and returned as a, b.
 */
#include "core/stored_json.hpp"

#include <algorithm>

namespace wh::core {

std::vector<std::string> split_sorted_unique(std::string_view text)
{
    std::vector<std::string> ids;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
        if (end > start)
            ids.emplace_back(text.substr(start, end - start));
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

} // namespace wh::core
