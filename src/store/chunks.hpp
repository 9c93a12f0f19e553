#pragma once
// Statements over long lists of values: the list goes into "IN (...)" in chunks, so that no
// statement carries more than `max_in_list` placeholders however long the list is.

#include "platform/sqlite.hpp"
#include "store/errors.hpp"
#include "store/rows.hpp"

#include <algorithm>
#include <span>
#include <string>

namespace wh::store {

// `sql_template` with its one "{}" replaced by `count` placeholders.
std::string chunk_sql(std::string_view sql_template, std::size_t count);

// For each chunk of `values`: prepares `sql_for(chunk size)` (through the statement cache when
// `cached`), binds `before`, the chunk and `after` in that order, and hands every result row
// to `on_row`, which returns StoreResult<void>. The first failure ends the walk.
template <class T, class SqlFor, class OnRow>
StoreResult<void> query_in_chunks(platform::Connection& db, bool cached, SqlFor&& sql_for,
                                  std::span<const platform::SqlValue> before,
                                  std::span<const T> values,
                                  std::span<const platform::SqlValue> after, OnRow&& on_row,
                                  std::size_t chunk_size = max_in_list)
{
    for (std::size_t start = 0; start < values.size(); start += chunk_size) {
        auto chunk = values.subspan(start, std::min(chunk_size, values.size() - start));
        const std::string sql = sql_for(chunk.size());
        auto st = cached ? db.prepare_cached(sql) : db.prepare(sql);
        if (!st)
            return std::unexpected(StoreError(std::move(st.error())));
        int index = 0;
        auto bind = [&](const auto& value) -> StoreResult<void> {
            return from_sql(st->bind(++index, value));
        };
        for (const auto& value : before) {
            if (auto b = bind(value); !b)
                return b;
        }
        for (const auto& value : chunk) {
            if (auto b = bind(value); !b)
                return b;
        }
        for (const auto& value : after) {
            if (auto b = bind(value); !b)
                return b;
        }
        for (;;) {
            auto more = st->step();
            if (!more)
                return std::unexpected(StoreError(std::move(more.error())));
            if (!*more)
                break;
            if (auto r = on_row(static_cast<const platform::Statement&>(*st)); !r)
                return r;
        }
    }
    return {};
}

// A statement run for its effect over every chunk; `sql_template` holds one "{}" for the
// placeholders. Returns the number of rows changed in all.
template <class T>
StoreResult<std::int64_t> execute_in_chunks(platform::Connection& db, std::string_view sql_template,
                                            std::span<const platform::SqlValue> before,
                                            std::span<const T> values,
                                            std::size_t chunk_size = max_in_list)
{
    std::int64_t changed = 0;
    for (std::size_t start = 0; start < values.size(); start += chunk_size) {
        auto chunk = values.subspan(start, std::min(chunk_size, values.size() - start));
        auto st = db.prepare(chunk_sql(sql_template, chunk.size()));
        if (!st)
            return std::unexpected(StoreError(std::move(st.error())));
        int index = 0;
        for (const auto& value : before) {
            if (auto b = st->bind(++index, value); !b)
                return std::unexpected(StoreError(std::move(b.error())));
        }
        for (const auto& value : chunk) {
            if (auto b = st->bind(++index, value); !b)
                return std::unexpected(StoreError(std::move(b.error())));
        }
        if (auto r = st->run(); !r)
            return std::unexpected(StoreError(std::move(r.error())));
        changed += db.changes();
    }
    return changed;
}

} // namespace wh::store
