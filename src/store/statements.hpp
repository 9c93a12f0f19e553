#pragma once
// Short forms for the common shape of a store query: prepare (cached), bind, read the rows.

#include "platform/sqlite.hpp"
#include "store/errors.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace wh::store {

// Every remaining row of a bound statement through `map` (const Statement& -> SqlResult<T> or
// StoreResult<T>); the first failure ends the walk.
template <class Map>
auto read_rows(platform::Statement& st, Map&& map) -> StoreResult<
    std::vector<typename std::invoke_result_t<Map&, const platform::Statement&>::value_type>>
{
    using T = typename std::invoke_result_t<Map&, const platform::Statement&>::value_type;
    std::vector<T> rows;
    for (;;) {
        auto more = st.step();
        if (!more)
            return std::unexpected(StoreError(more.error()));
        if (!*more)
            return rows;
        auto value = map(static_cast<const platform::Statement&>(st));
        if (!value)
            return std::unexpected(StoreError(value.error()));
        rows.push_back(std::move(*value));
    }
}

// A cached statement with its parameters bound.
template <class... Args>
StoreResult<platform::Statement> bound_statement(platform::Connection& db, std::string_view sql,
                                                 const Args&... args)
{
    auto st = db.prepare_cached(sql);
    if (!st)
        return std::unexpected(StoreError(st.error()));
    if (auto bound = st->bind_all(args...); !bound)
        return std::unexpected(StoreError(bound.error()));
    return std::move(*st);
}

// A cached statement, bound and read to the end.
template <class Map, class... Args>
auto query_rows(platform::Connection& db, std::string_view sql, Map&& map, const Args&... args)
    -> decltype(read_rows(std::declval<platform::Statement&>(), map))
{
    auto st = bound_statement(db, sql, args...);
    if (!st)
        return std::unexpected(st.error());
    return read_rows(*st, map);
}

// The first row of a cached statement through `map`, or none when it returns no row.
template <class Map, class... Args>
auto query_first_row(platform::Connection& db, std::string_view sql, Map&& map, const Args&... args)
    -> StoreResult<
        std::optional<typename std::invoke_result_t<Map&, const platform::Statement&>::value_type>>
{
    using T = typename std::invoke_result_t<Map&, const platform::Statement&>::value_type;
    auto st = bound_statement(db, sql, args...);
    if (!st)
        return std::unexpected(st.error());
    auto more = st->step();
    if (!more)
        return std::unexpected(StoreError(more.error()));
    if (!*more)
        return std::optional<T>{};
    auto value = map(static_cast<const platform::Statement&>(*st));
    if (!value)
        return std::unexpected(StoreError(value.error()));
    return std::optional<T>{std::move(*value)};
}

// The first column of every row.
template <class T, class... Args>
StoreResult<std::vector<T>> query_column(platform::Connection& db, std::string_view sql,
                                         const Args&... args)
{
    return query_rows(
        db, sql, [](const platform::Statement& row) { return row.get<T>(0); }, args...);
}

// The first column as stored JSON text for a payload reader to judge. A value that is not text
// (a BLOB, a number), like text that is not UTF-8, comes out as something no reader accepts, so
// the row counts as unreadable instead of failing the query.
inline platform::SqlResult<std::string> payload_text(const platform::Statement& row)
{
    auto value = row.get<platform::SqlValue>(0);
    if (!value)
        return std::unexpected(value.error());
    auto* text = std::get_if<std::string>(&*value);
    return text ? std::move(*text) : std::string();
}

// The first column of every row through `payload_text`: a list leaves an unreadable row out.
template <class... Args>
StoreResult<std::vector<std::string>> query_payloads(platform::Connection& db, std::string_view sql,
                                                     const Args&... args)
{
    return query_rows(db, sql, payload_text, args...);
}

// One cached statement run for its effect.
template <class... Args>
StoreResult<void> execute_statement(platform::Connection& db, std::string_view sql,
                                    const Args&... args)
{
    if (auto done = db.execute(sql, args...); !done)
        return std::unexpected(StoreError(done.error()));
    return {};
}

} // namespace wh::store
