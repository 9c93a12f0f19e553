#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace wh::bench {

// A line of /proc/self/status in MB ("VmHWM" the peak, "VmRSS" the present).
inline long status_mb(std::string_view key)
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
            return std::atol(line.c_str() + key.size() + 1) / 1024;
    return 0;
}

// Starts the peak afresh from what the process holds now.
inline void reset_peak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

} // namespace wh::bench
