/*
 * Asks a language model for plain text or for a JSON object, over either a local server or a cloud
 * provider, whichever the engine holds. JSON requests go through a ladder of output formats, from
 * a strict schema down to plain text, until the caller's accept function takes the object found in
 * a reply. Cloud calls are bracketed: the use is counted first, and the mark that returns is
 * handed back with the final outcome, so one generation is one count however many formats it
 * tried.
 */
#include "intel/ai/generate.hpp"

#include "core/records.hpp"
#include "intel/ai/answers.hpp"
#include "intel/ai/cloud_client.hpp"
#include "intel/ai/local_server.hpp"
#include "intel/ai/prompts_writing.hpp"
#include "platform/json.hpp"

namespace wh::intel::ai {
namespace {

using Accept = std::function<bool(const nlohmann::json&)>;

// Accept can do more than test: the one generate_json passes also stores the record it read, so
// the last object accepted is the one the caller receives.
bool accepted(const std::string& answer, const Accept& accept)
{
    auto object = json_object_in_reply(answer);
    return object && accept(*object);
}

asio::awaitable<std::expected<std::string, AiError>>
local_json(const LocalServer& server, const std::string& system, const std::string& user,
           const std::string& name, const nlohmann::json& schema, const Accept& accept)
{
    // Resolved once, before the loop, so that every format is tried on the same model.
    auto model = co_await resolve_local_model(server);
    if (!model)
        co_return std::unexpected(std::move(model.error()));
    // The schema is written into the system text for all three formats, since the later two don't
    // carry it themselves.
    const std::string with_schema = schema_system_text(system, schema);
    AiError last = AiError::message(local_reply_unexpected);
    const std::vector<OutputFormat> formats = {OutputFormat::json_schema(name, schema),
                                               OutputFormat::json_object(), OutputFormat::text()};
    for (const auto& format : formats) {
        auto answer = co_await local_chat_completion(server, with_schema, user, format, *model);
        if (answer) {
            if (accepted(*answer, accept))
                co_return std::move(*answer);
            continue;
        }
        // A 4xx may mean the server doesn't support this format, so the next one is tried: a 400
        // on the schema form leads to the JSON object form. A 500 or a failure of another kind
        // ends the loop at once.
        if (answer.error().kind == AiError::Kind::Refused && answer.error().status >= 400 &&
            answer.error().status <= 499) {
            last = std::move(answer.error());
            continue;
        }
        co_return std::unexpected(std::move(answer.error()));
    }
    // A refusal outlives later replies that were not accepted: with a 400 on the first format and
    // unusable answers to the other two, the refusal is what gets reported. The status is dropped
    // here and the server's words go into the sentence.
    if (last.kind == AiError::Kind::Refused)
        last = AiError::message("The model server refused the request: " + last.text);
    co_return std::unexpected(std::move(last));
}

asio::awaitable<std::expected<std::string, AiError>>
cloud_json(const CloudEngine& cloud, const std::string& system, const std::string& user,
           const std::string& name, const nlohmann::json& schema, const Accept& accept)
{
    const std::string with_schema = schema_system_text(system, schema);
    AiError last = unreadable_reply(cloud.api.provider);
    const auto formats =
        json_schema_output_format(cloud.api.provider == CloudProvider::openAI, name, schema);
    for (const auto& format : formats) {
        // The schema form carries the schema in the request, so only the other forms need it
        // spelled out in the system text.
        const std::string& system_text =
            format.kind == OutputFormat::Kind::JsonSchema ? system : with_schema;
        auto answer =
            co_await cloud_chat_completion(cloud.api, system_text, user, format, cloud.model);
        if (answer) {
            if (accepted(*answer, accept))
                co_return std::move(*answer);
            continue;
        }
        // Only a refusal moves on to the next format. A rate limit, a refused key or an
        // unreachable provider returns immediately, without spending another request.
        if (answer.error().kind == AiError::Kind::CloudFailed &&
            answer.error().cloud.kind == CloudFailure::Kind::Refused) {
            last = std::move(answer.error());
            continue;
        }
        co_return std::unexpected(std::move(answer.error()));
    }
    co_return std::unexpected(std::move(last));
}

} // namespace

// A local engine, or a cloud one without hooks, yields an empty mark, which note_cloud_outcome_of
// then ignores by the same test.
CloudRequestMark count_cloud_use(const AiEngine& engine)
{
    const auto* cloud = std::get_if<CloudEngine>(&engine.engine);
    if (cloud == nullptr || !cloud->hooks)
        return {};
    return cloud->hooks->record_cloud_use(cloud->keyGeneration, cloud->use, cloud->api.provider);
}

// A null failure means the request succeeded.
void note_cloud_outcome_of(const AiEngine& engine, const AiError* failure,
                           const CloudRequestMark& request)
{
    const auto* cloud = std::get_if<CloudEngine>(&engine.engine);
    if (cloud == nullptr || !cloud->hooks)
        return;
    if (failure != nullptr)
        cloud->hooks->record_cloud_failure(*failure, request);
    else
        cloud->hooks->record_cloud_success(request);
}

std::vector<OutputFormat> json_schema_output_format(bool is_openai, const std::string& name,
                                                    const nlohmann::json& schema)
{
    if (is_openai)
        return {OutputFormat::json_schema(name, schema), OutputFormat::json_object(),
                OutputFormat::text()};
    return {OutputFormat::json_schema(name, schema), OutputFormat::text()};
}

asio::awaitable<std::expected<std::string, AiError>>
generate_text(const AiEngine& engine, std::string system, std::string user)
{
    if (const auto* local = std::get_if<LocalServer>(&engine.engine)) {
        auto answer = co_await local_chat_completion(*local, std::move(system), std::move(user),
                                                     OutputFormat::text(), std::nullopt);
        // A blank answer is no text at all: taken as one, a rewrite would empty the draft.
        if (answer && core::trim_white_space(*answer).empty())
            co_return std::unexpected(AiError::message(local_reply_unreadable));
        co_return answer;
    }
    const auto& cloud = std::get<CloudEngine>(engine.engine);
    const auto request = count_cloud_use(engine);
    auto result = co_await cloud_chat_completion(cloud.api, std::move(system), std::move(user),
                                                 OutputFormat::text(), cloud.model);
    // Turned into an error before the outcome is noted, so a blank reply is recorded as a failure
    // and not as a success.
    if (result && core::trim_white_space(*result).empty())
        result = std::unexpected(unreadable_reply(cloud.api.provider));
    note_cloud_outcome(engine, result, request);
    co_return result;
}

asio::awaitable<std::expected<std::string, AiError>>
generate_json_erased(const AiEngine& engine, std::string system, std::string user,
                     std::string schema_name, nlohmann::json schema,
                     std::function<bool(const nlohmann::json&)> accept)
{
    // The strings, schema and accept function are passed on by reference; they live in this
    // coroutine's frame until the awaited call ends.
    if (const auto* local = std::get_if<LocalServer>(&engine.engine))
        co_return co_await local_json(*local, system, user, schema_name, schema, accept);
    const auto request = count_cloud_use(engine);
    auto result = co_await cloud_json(std::get<CloudEngine>(engine.engine), system, user,
                                      schema_name, schema, accept);
    note_cloud_outcome(engine, result, request);
    co_return result;
}

asio::awaitable<std::expected<EngineTest, AiError>> test_engine(const AiEngine& engine)
{
    const auto started = std::chrono::steady_clock::now();
    std::string model;
    std::expected<std::string, AiError> answer;
    if (const auto* local = std::get_if<LocalServer>(&engine.engine)) {
        // Resolved here and not left to the completion call, because the result reports the
        // model's name. The time measured therefore includes this lookup.
        auto resolved = co_await resolve_local_model(*local);
        if (!resolved)
            co_return std::unexpected(std::move(resolved.error()));
        model = *resolved;
        answer = co_await local_chat_completion(*local, "Reply with the word OK.", "Are you there?",
                                                OutputFormat::text(), model);
    } else {
        model = std::get<CloudEngine>(engine.engine).model;
        // Going through generate_text means a test of a cloud engine is counted and its outcome
        // noted like any other use.
        answer = co_await generate_text(engine, "Reply with the word OK.", "Are you there?");
    }
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    co_return EngineTest{std::move(model), elapsed.count()};
}

} // namespace wh::intel::ai
