#pragma once
// The one error type of every operation on the mail database.

#include "core/stored_json.hpp"
#include "platform/sqlite.hpp"

#include <expected>
#include <string>
#include <system_error>
#include <type_traits>

namespace wh::store {

enum class StoreErrorKind {
    NewerVersion, // the file was written by a newer version of the program
    Database,     // the SQL layer failed (SQLite's code and message, or the layer's own condition)
    File,         // a file or folder beside the database failed
    Json,         // a stored JSON value could not be read or written
    Invalid,      // a value in the database makes no sense to us
};

struct StoreError {
    StoreErrorKind kind = StoreErrorKind::Database;
    platform::SqliteError database; // for Database
    std::error_code file_code;      // for File
    std::string detail;             // the text after the sentence for File, Json and Invalid

    StoreError() = default;
    // Every SQL-layer failure becomes a Database error, so store code can return them as is.
    StoreError(platform::SqliteError error); // NOLINT(google-explicit-constructor)

    static StoreError newer_version();
    static StoreError file(std::error_code code, std::string description);
    static StoreError json(const core::JsonError& error);
    static StoreError invalid(std::string text);

    bool is_no_row() const { return kind == StoreErrorKind::Database && database.is_no_row(); }
    // SQLite's primary result code for Database errors from SQLite itself, else 0.
    int sqlite_primary_code() const;

    // The sentence for the user.
    std::string sentence() const;
};

std::string format_store_error(const StoreError& error);

template <class T> using StoreResult = std::expected<T, StoreError>;

// A result of the SQL layer as a store result (g++ 12 has no expected::transform_error).
template <class T> StoreResult<T> from_sql(platform::SqlResult<T> result)
{
    if (!result)
        return std::unexpected(StoreError(std::move(result.error())));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

} // namespace wh::store
