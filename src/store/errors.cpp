/*
 * Builds the store's errors, one way for each kind of failure, and words them for the user. `kind`
 * decides which of the other fields has a meaning; the rest keep their defaults.
 */
#include "store/errors.hpp"

namespace wh::store {

StoreError::StoreError(platform::SqliteError error)
    : kind(StoreErrorKind::Database), database(std::move(error))
{
}

StoreError StoreError::newer_version()
{
    StoreError error;
    error.kind = StoreErrorKind::NewerVersion;
    return error;
}

StoreError StoreError::file(std::error_code code, std::string description)
{
    StoreError error;
    error.kind = StoreErrorKind::File;
    error.file_code = code;
    error.detail = std::move(description);
    return error;
}

StoreError StoreError::json(const core::JsonError& failure)
{
    StoreError error;
    error.kind = StoreErrorKind::Json;
    error.detail = failure.message;
    return error;
}

StoreError StoreError::invalid(std::string text)
{
    StoreError error;
    error.kind = StoreErrorKind::Invalid;
    error.detail = std::move(text);
    return error;
}

// Errors of other kinds carry only a default `database`, and a Database error can also come from
// the SQL layer's own conditions, so both are ruled out before a code is read.
int StoreError::sqlite_primary_code() const
{
    if (kind != StoreErrorKind::Database || database.condition != platform::SqliteCondition::Sqlite)
        return 0;
    return database.primary_code();
}

std::string StoreError::sentence() const
{
    switch (kind) {
    case StoreErrorKind::NewerVersion:
        return "A newer version of WrenHollow has used this mail database.";
    case StoreErrorKind::Database:
        return "The mail database failed: " + database.what();
    case StoreErrorKind::File:
        return "A file beside the mail database failed: " + detail;
    case StoreErrorKind::Json:
    case StoreErrorKind::Invalid:
        return "A value in the mail database couldn't be read: " + detail;
    }
    // Reached only when `kind` holds none of the listed values. Without a default case, compilers
    // can warn when a new kind is not handled above.
    return "The mail database failed: " + database.what();
}

std::string format_store_error(const StoreError& error)
{
    return error.sentence();
}

} // namespace wh::store
