#pragma once
// How one wired row runs: decode the arguments into the body's argument record, await the
// body, write its result. Include this in the .cpp file that defines a body and name the body
// once with WH_COMMAND_BODY there; the table then only refers to it, so the decoder and writer
// code of each body is compiled next to the body, not all in one file.

#include "api/commands/decoder.hpp"
#include "api/commands/table.hpp"
#include "api/views/writer.hpp"
#include "platform/json.hpp"

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

namespace wh::api {

template <auto Body>
asio::awaitable<CommandOutcome> run_command(AppState& state, std::string_view name,
                                            nlohmann::json& args)
{
    using Traits = BodyTraits<decltype(Body)>;
    using Args = typename Traits::Args;
    using Result = typename Traits::Result;

    // The texts move out of `args`: a file's base64 in "compose.attach" is held once.
    auto decoded = bridge::decode_taking<Args>(args);
    if (!decoded)
        co_return std::unexpected(ApiError(std::string(name) + ": " + decoded.error()));

    std::expected<Result, ApiError> outcome;
    if constexpr (std::is_invocable_v<decltype(Body), AppState&>)
        outcome = co_await Body(state);
    else
        outcome = co_await Body(state, std::move(*decoded));
    if (!outcome)
        co_return std::unexpected(std::move(outcome.error()));

    if constexpr (std::is_void_v<Result>) {
        co_return std::string("null");
    } else {
        try {
            co_return platform::write_json_compact(bridge::write_value(std::move(*outcome)));
        } catch (const std::exception& e) {
            co_return std::unexpected(ApiError(e.what()));
        }
    }
}

} // namespace wh::api

// Compiles the run of `body` (a function of namespace wh::api) here.
#define WH_COMMAND_BODY(body)                                                                      \
    template asio::awaitable<wh::api::CommandOutcome> wh::api::run_command<&wh::api::body>(        \
        wh::api::AppState&, std::string_view, nlohmann::json&)
