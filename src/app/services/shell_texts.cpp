/*
 * Fills a count into a label's markers by plain text search, copying into a new string.
 */
#include "app/services/shell_texts.hpp"

namespace wh::app::services {

namespace {

std::string replace_all(std::string text, std::string_view marker, std::string_view value)
{
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, from)) {
        out.append(text, from, at - from);
        out.append(value);
        // Continues after the marker, so inserted text is never searched; an empty marker would
        // loop forever.
        from = at + marker.size();
    }
    out.append(text, from);
    return out;
}

} // namespace

std::string format_count_label(std::string_view label, std::uint64_t count)
{
    const auto number = std::to_string(count);
    // With count 3, "%lld of %d" becomes "3 of %d", then "3 of 3".
    return replace_all(replace_all(std::string(label), "%lld", number), "%d", number);
}

} // namespace wh::app::services
