#pragma once
// Reading result rows by column name, as every row reader of the store does: a field's column
// is the first result column whose name equals it ignoring ASCII case, and values are read
// strictly (no conversion between storage classes).

#include "core/stored_json.hpp"
#include "platform/sqlite.hpp"
#include "store/errors.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wh::store {

class RowReader {
public:
    explicit RowReader(const platform::Statement& row) : row_(row) {}

    // The column's index, or a Database error naming it when the row has no such column.
    StoreResult<int> index(std::string_view name) const;

    template <class T> StoreResult<T> get(std::string_view name) const
    {
        auto column = index(name);
        if (!column)
            return std::unexpected(column.error());
        return from_sql(row_.get<T>(*column));
    }
    // INTEGER read as 0 (false) or anything else (true).
    StoreResult<bool> flag(std::string_view name) const;
    StoreResult<std::optional<bool>> optional_flag(std::string_view name) const;
    StoreResult<core::Timestamp> time(std::string_view name) const;
    StoreResult<std::optional<core::Timestamp>> optional_time(std::string_view name) const;
    // Text that earlier versions wrote as it came (names in any charset), as UTF-8 with what is
    // broken replaced instead of refused.
    StoreResult<std::string> repaired_text(std::string_view name) const;

    const platform::Statement& statement() const { return row_; }

private:
    const platform::Statement& row_;
};

// Reads fields one after the other; the first failure sticks and later reads are skipped.
class RowFields {
public:
    explicit RowFields(const platform::Statement& row) : reader_(row) {}

    template <class T> void take(T& out, std::string_view column)
    {
        if (error_)
            return;
        if (auto value = reader_.get<T>(column))
            out = std::move(*value);
        else
            error_ = value.error();
    }
    void flag(bool& out, std::string_view column) { keep(out, reader_.flag(column)); }
    void repaired_text(std::string& out, std::string_view column)
    {
        keep(out, reader_.repaired_text(column));
    }
    void time(core::Timestamp& out, std::string_view column) { keep(out, reader_.time(column)); }
    void optional_time(std::optional<core::Timestamp>& out, std::string_view column)
    {
        keep(out, reader_.optional_time(column));
    }
    const std::optional<StoreError>& error() const { return error_; }
    void fail(StoreError error)
    {
        if (!error_)
            error_ = std::move(error);
    }

private:
    template <class T> void keep(T& out, StoreResult<T> value)
    {
        if (error_)
            return;
        if (value)
            out = std::move(*value);
        else
            error_ = value.error();
    }
    RowReader reader_;
    std::optional<StoreError> error_;
};

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// The text in `column`, as `RowReader::repaired_text` reads it.
StoreResult<std::string> read_repaired_text(const platform::Statement& row, int column);

// Milliseconds since 1970 as an instant; outside the supported range an Invalid error
// "date {ms}: {why}".
StoreResult<core::Timestamp> millis_to_timestamp(std::int64_t milliseconds);
StoreResult<std::optional<core::Timestamp>>
optional_millis_to_timestamp(std::optional<std::int64_t> milliseconds);
// Seconds × 1000 plus whole milliseconds of the fraction, truncating.
std::int64_t timestamp_to_millis(core::Timestamp instant);

// "?, ?, ?" with `count` placeholders.
std::string placeholders(std::size_t count);

// Lists bound into "IN (...)" never carry more than this many values per statement.
inline constexpr std::size_t max_in_list = 500;

} // namespace wh::store
