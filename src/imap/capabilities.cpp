/*
 * Turns the capability names a server announced into the flags of ImapCapabilities. Each flag
 * comes from a linear search of the list, so order and duplicates don't matter, and an empty list
 * leaves every flag false.
 */
#include "imap/capabilities.hpp"

namespace wh::imap {

namespace {

bool same_ascii_case_insensitive(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    // Only a to z are folded, by hand, so the result doesn't depend on the locale and bytes
    // outside ASCII must match exactly.
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'a' && x <= 'z') {
            x = static_cast<char>(x - 'a' + 'A');
        }
        if (y >= 'a' && y <= 'z') {
            y = static_cast<char>(y - 'a' + 'A');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

} // namespace

// Also used directly by ImapClient::run to look for LITERAL+, which has no flag here.
bool announces(const std::vector<std::string>& announced, std::string_view name)
{
    for (const auto& item : announced) {
        if (same_ascii_case_insensitive(item, name)) {
            return true;
        }
    }
    return false;
}

ImapCapabilities capabilities_from(const std::vector<std::string>& announced)
{
    ImapCapabilities caps;
    caps.move = announces(announced, "MOVE");
    caps.uidplus = announces(announced, "UIDPLUS");
    caps.gmail_extensions = announces(announced, "X-GM-EXT-1");
    caps.idle = announces(announced, "IDLE");
    caps.special_use = announces(announced, "SPECIAL-USE");
    caps.namespace_ = announces(announced, "NAMESPACE");
    caps.unselect = announces(announced, "UNSELECT");
    return caps;
}

} // namespace wh::imap
