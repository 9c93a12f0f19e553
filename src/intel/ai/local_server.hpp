#pragma once
// The client of a model server on this computer (Ollama, LM Studio or any server speaking
// the OpenAI-compatible chat protocol). Only loopback addresses are accepted.

#include "intel/ai/engine.hpp"

#include <asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wh::intel::ai {

inline constexpr std::string_view ollama_address = "http://127.0.0.1:11434/v1";
inline constexpr std::string_view lm_studio_address = "http://127.0.0.1:1234/v1";

// The sentence of a refused address is the error.
std::expected<LocalServer, std::string> check_local_server_address(std::string_view address,
                                                                   std::string_view model,
                                                                   TransportPtr transport);

// The address with any "user:password@" taken out, for sentences, views and logs: the stored
// address keeps it so the server still gets it.
std::string address_without_user_info(std::string_view address);

// An address split into what the settings file keeps (the address with "user@" but without
// ":password") and the password, which belongs in the key store. No password when the address
// carries none.
struct ServerAddressParts {
    std::string address;
    std::optional<std::string> password;
};
ServerAddressParts split_server_password(std::string_view address);
// The address with the password put back after its user name; unchanged when it names no user
// or already carries a password.
std::string address_with_password(std::string_view address, std::string_view password);

HttpRequest local_request(const LocalServer& server, std::string_view method, std::string_view path,
                          std::chrono::milliseconds timeout, std::optional<std::string> body);
// The JSON text of a chat request: sorted keys, "stream" false, temperature 0.3.
std::string local_chat_body(std::string_view system, std::string_view user,
                            const OutputFormat& format, std::string_view model);

// The sentence for an exchange that did not complete.
AiError local_failure_text(const LocalServer& server, const TransportFailure& failure);
// None for 200-299; else the failure the status means (the body gives a refusal's words).
std::optional<AiError> local_reply_status(std::uint16_t status, std::string_view body);

// What is kept of a server's model list: the first `max_local_models` ids no longer than
// `max_local_model_id_bytes` (no model is named at such length, and a cut id names none), so a
// hostile list of millions cannot reach the settings view whole.
inline constexpr std::size_t max_local_models = 1000;
inline constexpr std::size_t max_local_model_id_bytes = 256;

asio::awaitable<std::expected<std::vector<std::string>, AiError>>
list_local_models(const LocalServer& server);
asio::awaitable<std::expected<std::string, AiError>> resolve_local_model(const LocalServer& server);
asio::awaitable<std::expected<std::string, AiError>>
local_chat_completion(const LocalServer& server, std::string system, std::string user,
                      OutputFormat format, std::optional<std::string> model);

} // namespace wh::intel::ai
