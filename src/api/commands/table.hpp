#pragma once
// The command table: every command of the channel, its argument record, its body and its
// result, as one declarative list in table.cpp. A body has one of two shapes:
//
//   asio::awaitable<std::expected<Result, ApiError>> body(AppState& state);
//   asio::awaitable<std::expected<Result, ApiError>> body(AppState& state, Args args);
//
// and is wired into its row by naming it there: row<sidebar_get>("sidebar.get").

#include "api/commands/entry.hpp"

#include <asio/awaitable.hpp>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string_view>

namespace wh::api {

template <class Result> using BodyResult = asio::awaitable<std::expected<Result, ApiError>>;

// A body for a row whose part of the program has not landed yet.
template <class Args, class Result> BodyResult<Result> not_ready(AppState&, Args)
{
    co_return std::unexpected(ApiError(std::string(not_ready_sentence)));
}

struct CommandRow {
    std::string_view name;
    // Decodes the arguments, runs the body and writes the result.
    asio::awaitable<CommandOutcome> (*run)(AppState& state, std::string_view name,
                                           const nlohmann::json& args);
    // The shape of the result: its keys and value kinds at every level (for the interface's
    // imitation of the backend, which must answer with the same keys).
    nlohmann::json (*result_shape)();
};

std::span<const CommandRow> command_table();

// The row whose name is exactly `name` (bytes, case and length), or null.
const CommandRow* find_command(std::string_view name);

} // namespace wh::api
