#pragma once
// The engines a model request can run on, and what each request asks of the model. The engine
// choice (settings, consent, the key store) fills these; generation only reads them.

#include "core/test_only.hpp"
#include "intel/ai/failures.hpp"
#include "intel/ai/transport.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

namespace wh::intel::ai {

// What a model request is for; values 0-4 are started by the user, 5-8 run on their own.
enum class AiUse : std::uint8_t {
    summarize,
    draft,
    rewrite,
    ask,
    writeRule,
    summaries,
    detection,
    waitingOn,
    morningBrief,
};

const char* ai_use_name(AiUse use);

// One cloud generation as its hooks know it: the key it was made with (the count of key
// changes when it was read) and its place among the generations sent.
struct CloudRequestMark {
    std::uint64_t key = 0;
    std::uint64_t serial = 0;
};

// How a cloud engine reports each generation: once before it is sent, once with its outcome.
class CloudUsageHooks {
public:
    virtual ~CloudUsageHooks() = default;
    // Counts the generation under its use (none: not counted); the mark comes back with the
    // outcome, so that a late outcome or one of a replaced key is weighed as such.
    virtual CloudRequestMark record_cloud_use(std::uint64_t key, std::optional<AiUse> use,
                                              CloudProvider provider) = 0;
    virtual void record_cloud_success(const CloudRequestMark& request) = 0;
    // Receives every failure; only a CloudFailed one is a failure of the cloud.
    virtual void record_cloud_failure(const AiError& error, const CloudRequestMark& request) = 0;
};

// The answer form one attempt asks for.
struct OutputFormat {
    enum class Kind : std::uint8_t { Text, JsonObject, JsonSchema };
    Kind kind = Kind::Text;
    std::string schema_name;
    nlohmann::json schema;

    static OutputFormat text() { return {}; }
    static OutputFormat json_object() { return {Kind::JsonObject, {}, {}}; }
    static OutputFormat json_schema(std::string name, nlohmann::json schema)
    {
        return {Kind::JsonSchema, std::move(name), std::move(schema)};
    }
};

// A model server on this computer speaking the OpenAI-compatible protocol.
struct LocalServer {
    std::string address; // as the user wrote it, trimmed
    std::string model;   // trimmed; empty: the server's first model
    TransportPtr transport;
    std::chrono::milliseconds models_timeout{std::chrono::seconds(5)};
    std::chrono::milliseconds chat_timeout{std::chrono::seconds(180)};
};

// One cloud provider account. The key comes from the caller (the key store) and is never
// written to a log or an error.
struct CloudApi {
    std::string base;
    std::string key;
    core::TestOnlySettings testOnly;
    TransportPtr transport;
    CloudProvider provider = CloudProvider::anthropic;
    std::chrono::milliseconds timeout{std::chrono::seconds(300)};
};

struct CloudEngine {
    CloudApi api;
    std::string model;
    std::shared_ptr<CloudUsageHooks> hooks;
    std::optional<AiUse> use;
    // The count of key changes when the key was read (`CloudRequestMark::key`).
    std::uint64_t keyGeneration = 0;
};

// How prompts are written for the user: filled when the engine is chosen.
struct WritingContext {
    std::string language = "en";
    std::chrono::system_clock::time_point now;
    std::string zone = "UTC";
    std::uint8_t dateStyle = 0;
};

struct AiEngine {
    std::string writingInstructions;
    WritingContext context;
    std::variant<LocalServer, CloudEngine> engine;
};

} // namespace wh::intel::ai
