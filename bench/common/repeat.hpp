#pragma once

#include <string>
#include <string_view>

namespace wh::bench {

// `unit` written again and again, cut to exactly `size` bytes.
inline std::string repeat_to(std::string_view unit, std::size_t size)
{
    std::string out;
    out.reserve(size + unit.size());
    while (out.size() < size)
        out += unit;
    out.resize(size);
    return out;
}

} // namespace wh::bench
