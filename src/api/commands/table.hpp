#pragma once
// The command table: every command of the channel, its argument record, its body and its
// result. A body has one of two shapes:
//
//   asio::awaitable<std::expected<Result, ApiError>> body(AppState& state);
//   asio::awaitable<std::expected<Result, ApiError>> body(AppState& state, Args args);
//
// The rows (name, argument record, result) are the list of api/commands/command_list.hpp. A
// body is wired to its row with one line in table.cpp, body<&sidebar_get>("sidebar.get"), and
// WH_COMMAND_BODY(sidebar_get) beside the body's definition (api/commands/run.hpp).

#include "api/commands/entry.hpp"
#include "api/state/command_helpers.hpp"

#include <asio/awaitable.hpp>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wh::api {

template <class Result> using BodyResult = asio::awaitable<std::expected<Result, ApiError>>;

namespace bridge {
struct Unit;
}

// The argument record and result of a body, from its signature.
template <class F> struct BodyTraits;
template <class R> struct BodyTraits<BodyResult<R> (*)(AppState&)> {
    using Args = bridge::Unit;
    using Result = R;
};
template <class A, class R> struct BodyTraits<BodyResult<R> (*)(AppState&, A)> {
    using Args = A;
    using Result = R;
};

// Decodes the arguments, runs the body and writes the result (api/commands/run.hpp).
template <auto Body>
asio::awaitable<CommandOutcome> run_command(AppState& state, std::string_view name,
                                            nlohmann::json& args);

namespace bridge {
// The decoder's sentence when `value` is no T (api/commands/decoder.hpp).
template <class T> std::optional<std::string> argument_error(const nlohmann::json& value);
// The shape of T's JSON (api/views/shape.hpp).
template <class T> nlohmann::json shape_of();
} // namespace bridge

struct CommandRow {
    std::string_view name;
    // Decodes the arguments, runs the body and writes the result; null for a row whose part of
    // the program has not landed yet, which decodes its arguments and then answers
    // `not_ready_sentence`. The texts of `args` are moved out as they are decoded.
    asio::awaitable<CommandOutcome> (*run)(AppState& state, std::string_view name,
                                           nlohmann::json& args);
    std::optional<std::string> (*argument_error)(const nlohmann::json& args);
    // The shape of the result: its keys and value kinds at every level (for the interface's
    // imitation of the backend, which must answer with the same keys).
    nlohmann::json (*result_shape)();
};

std::span<const CommandRow> command_table();

// The row whose name is exactly `name` (bytes, case and length), or null.
const CommandRow* find_command(std::string_view name);

} // namespace wh::api
