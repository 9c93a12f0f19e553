/*
 * Reads the columns of a result row by name and converts between database values and the store's
 * types, returning failures as a StoreError. The named readers find their column through index,
 * read it strictly, and then add a step of their own, such as a nonzero test, a range check or a
 * repair of broken UTF-8. Times cross as milliseconds in both directions, with the range checked
 * on the way in from the database. Two helpers build the placeholder lists of IN clauses.
 */
#include "store/rows.hpp"

#include "core/unicode.hpp"
#include "store/chunks.hpp"

#include <fmt/format.h>

namespace wh::store {

namespace {
// Both ends count as inside the range; millis_to_timestamp refuses what lies beyond them.
constexpr std::int64_t earliest_millis = -377'705'023'201'000;
constexpr std::int64_t latest_millis = 253'402'207'200'000;
} // namespace

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    // Folds A to Z alone: "accountID" equals "ACCOUNTID", while bytes outside ASCII have to be
    // identical.
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] - 'A' + 'a') : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? char(b[i] - 'A' + 'a') : b[i];
        if (x != y)
            return false;
    }
    return true;
}

StoreResult<int> RowReader::index(std::string_view name) const
{
    int count = row_.column_count();
    for (int i = 0; i < count; ++i) {
        if (equals_ignoring_ascii_case(row_.column_name(i), name))
            return i;
    }
    platform::SqliteError error;
    error.condition = platform::SqliteCondition::NoSuchColumn;
    error.message = fmt::format("no column named {}", name);
    return std::unexpected(StoreError(std::move(error)));
}

StoreResult<std::string> RowReader::repaired_text(std::string_view name) const
{
    auto column = index(name);
    if (!column)
        return std::unexpected(column.error());
    return read_repaired_text(row_, *column);
}

StoreResult<std::string> read_repaired_text(const platform::Statement& row, int column)
{
    // Fetched with its storage class kept, so that text is told apart from NULL, numbers and blobs
    // before anything is converted.
    auto value = row.get<platform::SqlValue>(column);
    if (!value)
        return std::unexpected(StoreError(std::move(value.error())));
    if (auto* text = std::get_if<std::string>(&*value))
        return core::unicode::is_valid_utf8(*text) ? std::move(*text)
                                                   : core::unicode::make_valid_utf8(*text);
    // Not text at all: refused as any read of text refuses it.
    return from_sql(row.get<std::string>(column));
}

StoreResult<bool> RowReader::flag(std::string_view name) const
{
    auto value = get<std::int64_t>(name);
    if (!value)
        return std::unexpected(value.error());
    return *value != 0;
}

StoreResult<std::optional<bool>> RowReader::optional_flag(std::string_view name) const
{
    auto value = get<std::optional<std::int64_t>>(name);
    if (!value)
        return std::unexpected(value.error());
    // NULL is no failure here: it gives an empty optional, distinct from a stored 0, which gives
    // false.
    if (!*value)
        return std::optional<bool>{};
    return std::optional<bool>{**value != 0};
}

StoreResult<core::Timestamp> RowReader::time(std::string_view name) const
{
    auto value = get<std::int64_t>(name);
    if (!value)
        return std::unexpected(value.error());
    return millis_to_timestamp(*value);
}

StoreResult<std::optional<core::Timestamp>> RowReader::optional_time(std::string_view name) const
{
    auto value = get<std::optional<std::int64_t>>(name);
    if (!value)
        return std::unexpected(value.error());
    return optional_millis_to_timestamp(*value);
}

StoreResult<core::Timestamp> millis_to_timestamp(std::int64_t milliseconds)
{
    // Checked before the number becomes an instant: 253402207200000 passes, 253402207200001 is
    // refused.
    if (milliseconds < earliest_millis || milliseconds > latest_millis) {
        return std::unexpected(StoreError::invalid(
            fmt::format("date {}: the time lies outside the supported range ({} to {} ms)",
                        milliseconds, earliest_millis, latest_millis)));
    }
    return core::Timestamp(std::chrono::milliseconds(milliseconds));
}

StoreResult<std::optional<core::Timestamp>>
optional_millis_to_timestamp(std::optional<std::int64_t> milliseconds)
{
    if (!milliseconds)
        return std::optional<core::Timestamp>{};
    auto instant = millis_to_timestamp(*milliseconds);
    if (!instant)
        return std::unexpected(instant.error());
    return std::optional<core::Timestamp>{*instant};
}

// An instant 1.5 ms before 1970 gives -1, not -2. The range is not checked in this direction.
std::int64_t timestamp_to_millis(core::Timestamp instant)
{
    // Truncated toward zero, as the database has always kept it.
    return std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch())
        .count();
}

std::string placeholders(std::size_t count)
{
    std::string text;
    // Three characters per value are enough: 3 values give "?, ?, ?", 7 characters of the 9
    // reserved, and 0 values give an empty text.
    text.reserve(count * 3);
    for (std::size_t i = 0; i < count; ++i)
        text += i == 0 ? "?" : ", ?";
    return text;
}

std::string chunk_sql(std::string_view sql_template, std::size_t count)
{
    // The template is not a compile-time constant, so fmt checks it here and throws when it is
    // malformed; a literal brace in it has to be doubled.
    return fmt::format(fmt::runtime(sql_template), placeholders(count));
}

} // namespace wh::store
