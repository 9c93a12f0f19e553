#include "sync/replay.hpp"

namespace wh::sync {

std::optional<RoleDestination> role_destination(PendingAction::Kind kind)
{
    using Kind = PendingAction::Kind;
    switch (kind) {
    case Kind::archive:
        return RoleDestination{FolderRole::archive, "Archive"};
    case Kind::trash:
        return RoleDestination{FolderRole::trash, "Trash"};
    case Kind::inbox:
        return RoleDestination{FolderRole::inbox, "INBOX"};
    case Kind::junk:
        return RoleDestination{FolderRole::junk, "Junk"};
    case Kind::folder:
    case Kind::purge:
    case Kind::restore:
        break;
    }
    return std::nullopt;
}

} // namespace wh::sync
