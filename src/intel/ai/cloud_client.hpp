#pragma once
// The clients of the two cloud providers: Anthropic's messages protocol and OpenAI's chat
// completions. Each request is built from a CloudApi; the API key goes only into its header.

#include "intel/ai/engine.hpp"

#include <asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace wh::intel::ai {

struct CloudModel {
    std::string id;
    std::string name;
    bool operator==(const CloudModel&) const = default;
};

inline constexpr std::string_view anthropic_version = "2026-10-21";
inline constexpr std::string_view anthropic_fallback_beta = "server-side-fallback-2026-07-01";

// Header templates in the order sent; "$KEY" stands for the key.
HeaderList cloud_headers(bool is_openai, bool fallback_on);
// Whether a request for this model asks for the server-side fallback.
bool fallback_wanted(CloudProvider provider, std::string_view model);

std::expected<HttpRequest, CloudFailure>
cloud_request(const CloudApi& api, std::string_view path, std::string_view method,
              std::string_view query, const HeaderList& templates, std::optional<std::string> body);

std::string openai_chat_body(std::string_view system, std::string_view user,
                             const OutputFormat& format, std::string_view model, bool streaming);
std::string anthropic_messages_body(std::string_view system, std::string_view user,
                                    const OutputFormat& format, std::string_view model,
                                    bool streaming, bool fallback_on);

// None for a 2xx reply. `model` is empty when the request named none.
std::optional<CloudFailure> classify_cloud_failure(CloudProvider provider, std::uint16_t status,
                                                   const HeaderList& headers, std::string_view body,
                                                   std::string_view model);
bool is_fallback_refusal(const CloudFailure& failure);

// The text with every copy of the API key masked: a provider's or a gateway's words may
// echo the key it was sent, and those words are shown and kept as the cloud's problem.
std::string without_key(std::string_view text, std::string_view key);
// The failure with the key masked in its text as well: the words are read out of JSON, where
// an escaped character ("\u002d") hides the key from a look at the raw reply.
CloudFailure failure_without_key(CloudFailure failure, std::string_view key);

std::expected<std::string, AiError> read_openai_reply(std::string_view body);
std::expected<std::string, AiError> read_anthropic_reply(std::string_view body);

// The chat models among an OpenAI model list, sorted.
std::vector<std::string> openai_chat_model_ids(const std::vector<std::string>& ids);

asio::awaitable<std::expected<std::string, CloudFailure>>
send_cloud_request(const CloudApi& api, HttpRequest request, std::string model);

asio::awaitable<std::expected<std::string, AiError>>
cloud_chat_completion(const CloudApi& api, std::string system, std::string user,
                      OutputFormat format, std::string model);

// A provider's model list goes into the settings file and every status view: the first
// `max_cloud_models` fitting models are kept, so a list of millions cannot swell the file past
// what is read back at start.
inline constexpr std::size_t max_cloud_models = 1000;
inline constexpr std::size_t max_cloud_model_id_bytes = 256;
inline constexpr std::size_t max_cloud_model_name_chars = 200;

asio::awaitable<std::expected<std::vector<CloudModel>, AiError>>
list_cloud_models(const CloudApi& api);

} // namespace wh::intel::ai
