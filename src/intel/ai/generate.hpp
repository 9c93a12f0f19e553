#pragma once
// Generation over an engine: one plain or JSON answer from the local server or a cloud
// provider, with the cloud use counted once and its outcome reported once.

#include "intel/ai/engine.hpp"

#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace wh::intel::ai {

asio::awaitable<std::expected<std::string, AiError>>
generate_text(const AiEngine& engine, std::string system, std::string user);

// The reader turns the JSON object of an answer into the caller's record, or none when the
// object is of the wrong shape (the next answer form is then tried).
template <class T> using JsonReader = std::function<std::optional<T>(const nlohmann::json&)>;

// The untyped core of generate_json.
asio::awaitable<std::expected<std::string, AiError>>
generate_json_erased(const AiEngine& engine, std::string system, std::string user,
                     std::string schema_name, nlohmann::json schema,
                     std::function<bool(const nlohmann::json&)> accept);

template <class T>
asio::awaitable<std::expected<T, AiError>>
generate_json(const AiEngine& engine, std::string system, std::string user, std::string schema_name,
              nlohmann::json schema, JsonReader<T> reader)
{
    auto result = std::make_shared<std::optional<T>>();
    std::function<bool(const nlohmann::json&)> accept = [reader, result](const nlohmann::json& v) {
        *result = reader(v);
        return result->has_value();
    };
    auto outcome =
        co_await generate_json_erased(engine, std::move(system), std::move(user),
                                      std::move(schema_name), std::move(schema), std::move(accept));
    if (!outcome)
        co_return std::unexpected(std::move(outcome.error()));
    co_return std::move(**result);
}

struct EngineTest {
    std::string model;
    double seconds = 0;
};

asio::awaitable<std::expected<EngineTest, AiError>> test_engine(const AiEngine& engine);

// The answer forms a cloud generation tries, in order.
std::vector<OutputFormat> json_schema_output_format(bool is_openai, const std::string& name,
                                                    const nlohmann::json& schema);

CloudRequestMark count_cloud_use(const AiEngine& engine);
void note_cloud_outcome_of(const AiEngine& engine, const AiError* failure,
                           const CloudRequestMark& request);

template <class T>
const std::expected<T, AiError>& note_cloud_outcome(const AiEngine& engine,
                                                    const std::expected<T, AiError>& outcome,
                                                    const CloudRequestMark& request)
{
    note_cloud_outcome_of(engine, outcome ? nullptr : &outcome.error(), request);
    return outcome;
}

} // namespace wh::intel::ai
