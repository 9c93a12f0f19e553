/*
 * Sends chat and model-list requests to the two cloud providers and reads their replies.
 * cloud_chat_completion has the body built in the provider's own format, cloud_request checks the
 * host and the key and fills in the headers, send_cloud_request sends it and sorts failures, and
 * one reader per provider takes the text out of a good reply. list_cloud_models shares the request
 * and sending steps. Nothing is kept between calls; everything comes from the CloudApi, which is
 * passed by reference and has to outlive the awaited call. Failures made from a reply have the key
 * masked before they leave send_cloud_request.
 */
#include "intel/ai/cloud_client.hpp"

#include "core/records.hpp"
#include "core/unicode.hpp"
#include "intel/ai/json_access.hpp"
#include "platform/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace wh::intel::ai {
namespace {

using Json = nlohmann::json;
using FailureKind = CloudFailure::Kind;
using detail::is_string;
using detail::member;
using detail::system_and_user;

const char* chat_path(CloudProvider provider)
{
    return provider == CloudProvider::openAI ? "v1/chat/completions" : "v1/messages";
}

// A decimal number of seconds ("30", "2.5"); a date or anything else counts as absent.
std::optional<double> read_retry_after(const HeaderList& headers)
{
    // The first header of this name decides, whatever follows it, because every path past the name
    // test returns.
    for (const auto& [name, value] : headers) {
        if (!core::unicode::iequals_ascii(name, "retry-after"))
            continue;
        const auto text = core::trim_white_space(value);
        // from_chars would also accept "-5", "inf" and "nan"; asking for a digit or a dot in front
        // keeps them out.
        if (text.empty() ||
            !(std::isdigit(static_cast<unsigned char>(text.front())) || text.front() == '.'))
            return std::nullopt;
        double seconds = 0;
        // The fixed format knows no exponent, so "1e3" stops at the "e" and, like "30 seconds",
        // fails the test that the whole text was used.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds,
                                                  std::chars_format::fixed);
        if (end != text.data() + text.size())
            return std::nullopt;
        // A number too long for a double is still a number: one that overflows asks for the
        // longest wait (the pause clamps it), one that underflows for none.
        if (error == std::errc::result_out_of_range) {
            // The error does not tell overflow from underflow, so the digits before the dot do: a
            // 1 with 400 zeros gives the largest double, while "0." with 400 zeros and a 1 has
            // only zeros there and gives 0. An empty whole part, as in ".0001", counts as zeros
            // too.
            const auto whole = text.substr(0, text.find('.'));
            return whole.find_first_not_of('0') == std::string_view::npos
                       ? 0.0
                       : std::numeric_limits<double>::max();
        }
        if (error != std::errc() || !std::isfinite(seconds))
            return std::nullopt;
        return seconds;
    }
    return std::nullopt;
}

std::string provider_message(std::string_view body, std::uint16_t status)
{
    // Looks for the words at error.message and cuts them to 300 characters; a body of any other
    // shape gives the bare status, such as "status 400".
    if (auto parsed = detail::read_reply_json(body); parsed && parsed->is_object()) {
        const auto error = parsed->find("error");
        if (error != parsed->end() && error->is_object()) {
            const auto message = error->find("message");
            if (message != error->end() && message->is_string())
                return first_chars(message->get_ref<const std::string&>(), 300);
        }
    }
    return "status " + std::to_string(status);
}

asio::awaitable<std::expected<std::string, CloudFailure>>
send_chat(const CloudApi& api, std::string_view system, std::string_view user,
          const OutputFormat& format, const std::string& model, bool fallback_on)
{
    // The request is built afresh on each call, so a second attempt without the fallback differs
    // from the first in both header and body.
    const bool openai = api.provider == CloudProvider::openAI;
    std::string body =
        openai ? openai_chat_body(system, user, format, model, false)
               : anthropic_messages_body(system, user, format, model, false, fallback_on);
    auto request = cloud_request(api, chat_path(api.provider), "POST", "",
                                 cloud_headers(openai, fallback_on), std::move(body));
    if (!request)
        co_return std::unexpected(std::move(request.error()));
    co_return co_await send_cloud_request(api, std::move(*request), model);
}

} // namespace

HeaderList cloud_headers(bool is_openai, bool fallback_on)
{
    if (is_openai)
        return {{"Authorization", "Bearer $KEY"}};
    HeaderList headers{{"x-api-key", "$KEY"},
                       {"anthropic-version", std::string(anthropic_version)}};
    // This header and the body's "fallbacks" field go together; send_chat passes the same flag to
    // both builders.
    if (fallback_on)
        headers.emplace_back("anthropic-beta", std::string(anthropic_fallback_beta));
    return headers;
}

bool fallback_wanted(CloudProvider provider, std::string_view model)
{
    // Matched by prefix, so a name that goes on after the 5 counts as well.
    return provider == CloudProvider::anthropic && model.size() >= 13 &&
           model.starts_with("claude-opus-5");
}

std::expected<HttpRequest, CloudFailure>
cloud_request(const CloudApi& api, std::string_view path, std::string_view method,
              std::string_view query, const HeaderList& templates, std::optional<std::string> body)
{
    HttpRequest request;
    request.url = join_url(api.base, path);
    if (!query.empty()) {
        request.url += '?';
        request.url += query;
    }
    // A URL whose host cannot be read goes on as an empty host, and the check below decides about
    // it.
    const std::string host = url_host(request.url).value_or("");
    // The host is checked before the key is put into any header, so a request to a host that is
    // turned down is never built.
    if (auto guard = core::check_test_server_host(api.testOnly.test_only,
                                                  api.testOnly.allow_emulator_host, host);
        !guard)
        return std::unexpected(
            CloudFailure{std::nullopt, FailureKind::Other, guard.error().message, api.provider});
    // A missing key is reported as a refused one without sending anything, the same kind a 401
    // gives.
    if (api.key.empty())
        return std::unexpected(
            CloudFailure{std::nullopt, FailureKind::KeyRefused, {}, api.provider});
    for (const auto& [name, value] : templates) {
        std::string filled;
        std::size_t at = 0;
        // The search runs over the template and goes on behind each mark, so a key that itself
        // contained "$KEY" would not be filled in again. For "Bearer $KEY" the hit is at 7:
        // "Bearer " is copied, the key added, and `at` becomes 11, the end of the template.
        for (auto hit = value.find("$KEY"); hit != std::string::npos;
             hit = value.find("$KEY", at)) {
            filled.append(value, at, hit - at);
            filled += api.key;
            at = hit + 4;
        }
        filled.append(value, at);
        request.headers.emplace_back(name, std::move(filled));
    }
    request.body = std::move(body);
    request.timeout = api.timeout;
    request.method = std::string(method);
    request.direct = is_loopback_host(host);
    return request;
}

std::string openai_chat_body(std::string_view system, std::string_view user,
                             const OutputFormat& format, std::string_view model, bool streaming)
{
    // The library reads a braced list as an object when each entry is a pair that starts with a
    // string. Its objects are sorted by key, so fields added further down do not end up last.
    Json body = {
        {"max_completion_tokens", 16000},
        {"messages", system_and_user(system, user)},
        {"model", model},
        {"store", false},
    };
    // A format of neither kind leaves the field out and the model answers in free text.
    if (format.kind == OutputFormat::Kind::JsonObject)
        body["response_format"] = {{"type", "json_object"}};
    else if (format.kind == OutputFormat::Kind::JsonSchema)
        body["response_format"] = {
            {"json_schema",
             {{"name", format.schema_name}, {"schema", format.schema}, {"strict", true}}},
            {"type", "json_schema"}};
    if (streaming)
        body["stream"] = true;
    return platform::write_json_compact(body);
}

std::string anthropic_messages_body(std::string_view system, std::string_view user,
                                    const OutputFormat& format, std::string_view model,
                                    bool streaming, bool fallback_on)
{
    // The system text is a field of its own here, not a message as in the OpenAI body. Json::array
    // says outright that the messages are a list, so the brace rules have nothing to decide for a
    // list of one.
    Json body = {
        {"max_tokens", 16000},
        {"messages", Json::array({{{"content", user}, {"role", "user"}}})},
        {"model", model},
        {"system", system},
    };
    if (fallback_on)
        body["fallbacks"] = "default";
    // Only a schema has a counterpart in this body. JsonObject adds nothing, so the prompt alone
    // has to ask for JSON.
    if (format.kind == OutputFormat::Kind::JsonSchema)
        body["output_config"] = {{"format", {{"schema", format.schema}, {"type", "json_schema"}}}};
    if (streaming)
        body["stream"] = true;
    return platform::write_json_compact(body);
}

std::optional<CloudFailure> classify_cloud_failure(CloudProvider provider, std::uint16_t status,
                                                   const HeaderList& headers, std::string_view body,
                                                   std::string_view model)
{
    if (status >= 200 && status <= 299)
        return std::nullopt;
    // ServerError is the starting kind and stays for everything the branches below do not name:
    // the 5xx codes, but also a 3xx reply.
    CloudFailure failure{std::nullopt, FailureKind::ServerError, {}, provider};
    // The single codes have to come before the 400 to 499 range, which would otherwise take them
    // all as Refused. Only Refused carries the provider's words; ModelNotFound carries the model's
    // name, or "?" when the request named none.
    if (status == 401 || status == 403) {
        failure.kind = FailureKind::KeyRefused;
    } else if (status == 404) {
        failure.kind = FailureKind::ModelNotFound;
        failure.text = model.empty() ? "?" : std::string(model);
    } else if (status == 429) {
        failure.kind = FailureKind::RateLimited;
        failure.retryAfter = read_retry_after(headers);
    } else if (status >= 400 && status <= 499) {
        failure.kind = FailureKind::Refused;
        failure.text = provider_message(body, status);
    } else {
        failure.retryAfter = read_retry_after(headers);
    }
    return failure;
}

bool is_fallback_refusal(const CloudFailure& failure)
{
    // Only a Refused failure holds the provider's message, so the words below are looked for there
    // alone. They are matched without regard to case; a refusal worded otherwise is not retried
    // and goes to the caller.
    if (failure.kind != FailureKind::Refused)
        return false;
    const std::string lower = core::unicode::ascii_lower(failure.text);
    return lower.find("fallback") != std::string::npos ||
           lower.find("anthropic-beta") != std::string::npos;
}

std::string without_key(std::string_view text, std::string_view key)
{
    std::string out;
    std::size_t at = 0;
    // An empty key would be found at every position without moving `at` forward, and the loop
    // would not end. With the key "abc", the text "key abc!" becomes "key ****!".
    if (!key.empty())
        for (auto hit = text.find(key); hit != std::string_view::npos; hit = text.find(key, at)) {
            out.append(text, at, hit - at);
            out += "****";
            at = hit + key.size();
        }
    out.append(text, at);
    return out;
}

CloudFailure failure_without_key(CloudFailure failure, std::string_view key)
{
    failure.text = without_key(failure.text, key);
    return failure;
}

std::expected<std::string, AiError> read_openai_reply(std::string_view body)
{
    constexpr auto provider = CloudProvider::openAI;
    auto parsed = detail::read_reply_json(body);
    if (!parsed)
        return std::unexpected(unreadable_reply(provider));
    const Json* choices = member(*parsed, "choices");
    // The empty test is needed because front() on an empty array is undefined. Only the first
    // choice is read.
    if (choices == nullptr || !choices->is_array() || choices->empty())
        return std::unexpected(unreadable_reply(provider));
    const Json& first = choices->front();
    const Json* message = member(first, "message");
    if (message == nullptr)
        return std::unexpected(unreadable_reply(provider));
    // A refusal is looked for before the content, because a declined reply may carry no content
    // and would then be reported as unreadable.
    const Json* refusal = member(*message, "refusal");
    if ((refusal != nullptr && refusal->is_string() &&
         !refusal->get_ref<const std::string&>().empty()) ||
        is_string(member(first, "finish_reason"), "content_filter"))
        return std::unexpected(declined_reply(provider));
    // The model ran into its token limit. Half an answer, or half a JSON object, is not passed on
    // as a whole one.
    if (is_string(member(first, "finish_reason"), "length"))
        return std::unexpected(unreadable_reply(provider));
    const Json* content = member(*message, "content");
    if (content == nullptr || !content->is_string() ||
        content->get_ref<const std::string&>().empty())
        return std::unexpected(unreadable_reply(provider));
    return content->get<std::string>();
}

std::expected<std::string, AiError> read_anthropic_reply(std::string_view body)
{
    constexpr auto provider = CloudProvider::anthropic;
    auto parsed = detail::read_reply_json(body);
    if (!parsed)
        return std::unexpected(unreadable_reply(provider));
    const Json* stop = member(*parsed, "stop_reason");
    // The stop reason is read before the content, so text that was cut off or declined is not
    // returned even when some blocks arrived.
    if (is_string(stop, "max_tokens"))
        return std::unexpected(unreadable_reply(provider));
    if (is_string(stop, "refusal"))
        return std::unexpected(declined_reply(provider));
    std::string text;
    // An answer may come in several text blocks; they are joined with nothing between them, and
    // blocks of other types are skipped. A reply without any text ends up unreadable below.
    if (const Json* content = member(*parsed, "content"); content != nullptr && content->is_array())
        for (const auto& block : *content)
            if (is_string(member(block, "type"), "text"))
                if (const Json* piece = member(block, "text");
                    piece != nullptr && piece->is_string())
                    text += piece->get_ref<const std::string&>();
    if (text.empty())
        return std::unexpected(unreadable_reply(provider));
    return text;
}

std::vector<std::string> openai_chat_model_ids(const std::vector<std::string>& ids)
{
    static constexpr std::array<std::string_view, 13> not_chat = {
        "audio",    "realtime", "image",  "transcribe", "tts",  "embedding", "moderation",
        "instruct", "search",   "dall-e", "whisper",    "sora", "codex"};
    std::vector<std::string> kept;
    for (const auto& id : ids) {
        // "gpt-4o" and "o3" pass, while a name such as "omni-x" fails because no digit follows the
        // "o". The word list then removes names like "gpt-4o-audio-preview", wherever the word
        // stands in them.
        const bool chat = id.starts_with("gpt-") ||
                          (id.size() >= 2 && id[0] == 'o' && id[1] >= '0' && id[1] <= '9');
        if (chat && std::none_of(not_chat.begin(), not_chat.end(), [&](std::string_view word) {
                return id.find(word) != std::string::npos;
            }))
            kept.push_back(id);
    }
    // Sorted as plain text, not by number, so "gpt-10" would come before "gpt-4".
    std::sort(kept.begin(), kept.end());
    return kept;
}

asio::awaitable<std::expected<std::string, CloudFailure>>
send_cloud_request(const CloudApi& api, HttpRequest request, std::string model)
{
    // The request and the model name are taken by value so that they live in the coroutine across
    // this wait.
    auto reply = co_await api.transport->send_request(std::move(request));
    // The transport's own words never reach the user for cloud requests.
    if (!reply)
        co_return std::unexpected(
            CloudFailure{std::nullopt, FailureKind::Unreachable, {}, api.provider});
    // The words of a refusal are shown; an answer goes on as it came.
    if (reply->status < 200 || reply->status > 299)
        reply->body = without_key(reply->body, api.key);
    // The status is judged after the masking above, and the failure is masked once more because
    // its text was read out of JSON, where escapes are undone.
    if (auto failure =
            classify_cloud_failure(api.provider, reply->status, reply->headers, reply->body, model))
        co_return std::unexpected(failure_without_key(std::move(*failure), api.key));
    // The body is a member, which co_return would copy without the explicit move.
    co_return std::move(reply->body);
}

asio::awaitable<std::expected<std::string, AiError>>
cloud_chat_completion(const CloudApi& api, std::string system, std::string user,
                      OutputFormat format, std::string model)
{
    bool fallback_on = fallback_wanted(api.provider, model);
    auto body = co_await send_chat(api, system, user, format, model, fallback_on);
    // At most one more attempt, and only when the provider turned down the fallback itself; any
    // other failure is returned at once. A failure of the second attempt replaces the first.
    if (!body && fallback_on && is_fallback_refusal(body.error())) {
        fallback_on = false;
        body = co_await send_chat(api, system, user, format, model, fallback_on);
    }
    if (!body)
        co_return std::unexpected(AiError::cloud_failed(std::move(body.error())));
    if (api.provider == CloudProvider::openAI)
        co_return read_openai_reply(*body);
    co_return read_anthropic_reply(*body);
}

asio::awaitable<std::expected<std::vector<CloudModel>, AiError>>
list_cloud_models(const CloudApi& api)
{
    const bool openai = api.provider == CloudProvider::openAI;
    // The Anthropic list is asked for 100 entries, and only this one page is read. The fallback
    // header has no use here and stays off.
    auto request = cloud_request(api, "v1/models", "GET", openai ? "" : "limit=100",
                                 cloud_headers(openai, false), std::nullopt);
    if (!request)
        co_return std::unexpected(AiError::cloud_failed(std::move(request.error())));
    // The empty model name makes a 404 report "?" as the missing model.
    auto body = co_await send_cloud_request(api, std::move(*request), "");
    if (!body)
        co_return std::unexpected(AiError::cloud_failed(std::move(body.error())));
    auto parsed = detail::read_reply_json(*body);
    // A body that does not parse and one without "data" both leave a null pointer, so one test
    // covers them.
    const Json* data = parsed ? member(*parsed, "data") : nullptr;
    if (data == nullptr || !data->is_array())
        co_return std::unexpected(unreadable_reply(api.provider));
    std::vector<std::string> ids;
    std::vector<CloudModel> models;
    for (const auto& entry : *data) {
        const Json* id = member(entry, "id");
        // One entry without a string ID fails the whole list instead of being skipped.
        if (id == nullptr || !id->is_string())
            co_return std::unexpected(unreadable_reply(api.provider));
        const Json* display = member(entry, "display_name");
        const std::string& text = id->get_ref<const std::string&>();
        ids.push_back(text);
        models.push_back({text, display != nullptr && display->is_string()
                                    ? display->get<std::string>()
                                    : text});
    }
    if (openai) {
        // For OpenAI the collected models are thrown away and rebuilt from the filtered, sorted
        // IDs, with each ID doubling as the name. Anthropic models keep the provider's order.
        models.clear();
        for (auto& id : openai_chat_model_ids(ids))
            models.push_back({id, id});
    }
    std::vector<CloudModel> kept;
    for (auto& model : models) {
        // The limit counts models kept, not models seen, so entries skipped for an overlong ID do
        // not use up a place.
        if (kept.size() == max_cloud_models)
            break;
        // No model is named at such length; sent back, a cut id would name no model at all.
        if (model.id.size() > max_cloud_model_id_bytes)
            continue;
        // Only the name is cut, since it is just shown; the ID is kept whole or the model is left
        // out.
        model.name = first_chars(model.name, max_cloud_model_name_chars);
        kept.push_back(std::move(model));
    }
    co_return kept;
}

} // namespace wh::intel::ai
