#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wh::imap {

// The extensions the session acts on, learned anew at every connect.
struct ImapCapabilities {
    bool move = false;
    bool uidplus = false;
    bool gmail_extensions = false;
    bool idle = false;
    bool special_use = false;
    bool namespace_ = false;
    bool unselect = false;

    bool operator==(const ImapCapabilities&) const = default;
};

// Each announced name is compared whole, without regard to ASCII case; AUTH=... sets nothing.
ImapCapabilities capabilities_from(const std::vector<std::string>& announced);

bool announces(const std::vector<std::string>& announced, std::string_view name);

} // namespace wh::imap
