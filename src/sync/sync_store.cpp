#include "sync/sync_store.hpp"

namespace wh::sync {

std::string store_error_text(const store::StoreError& error)
{
    return store::format_store_error(error);
}

StoreFailure store_failure(StoreAccess access, const store::StoreError& error)
{
    return StoreFailure{access, store_error_text(error)};
}

} // namespace wh::sync
