#include "sync/folder_sync.hpp"

namespace wh::sync {

std::uint32_t first_fetch_count(const SyncSettings& settings, FolderRole role)
{
    switch (role) {
    case FolderRole::inbox:
        return settings.first_fetch_inbox;
    case FolderRole::sent:
        return settings.first_fetch_sent;
    case FolderRole::drafts:
        return settings.first_fetch_drafts;
    default:
        return settings.first_fetch_other;
    }
}

} // namespace wh::sync
