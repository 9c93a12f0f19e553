/*
 * Talks to an OpenAI-compatible model server through the transport it is given, and turns failures
 * into sentences for the user. check_local_server_address accepts loopback hosts and builds the
 * LocalServer that the requests read. For a chat, the caller names the model or
 * resolve_local_model picks one from the server's list; local_request and local_chat_body then
 * build the request, send_local_request runs it, and the JSON reply is checked level by level
 * before its text is taken. The address helpers share user_info_span, so hiding, splitting and
 * rejoining a password agree on where it stands.
 */
#include "intel/ai/local_server.hpp"

#include "core/records.hpp"
#include "intel/ai/json_access.hpp"
#include "platform/json.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>

namespace wh::intel::ai {
namespace {

using Json = nlohmann::json;

// The hosts a model server may be named by: "localhost", an IPv4 address in 127.0.0.0/8 or ::1,
// written as such (an IPv4-mapped IPv6 spelling is refused).
bool is_model_server_host(std::string_view host)
{
    if (host == "localhost")
        return true;
    // inet_pton reads up to a terminating zero, which a string_view doesn't promise.
    const std::string text(host);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string model_list_unreadable(const LocalServer& server)
{
    return "The server at " + address_without_user_info(server.address) +
           " didn't list its models. Is it OpenAI-compatible, with an address ending in /v1?";
}

// Precondition: the kind isn't Text. Whatever isn't JsonObject takes the schema form, so
// local_chat_body tests for Text before calling.
Json response_format(const OutputFormat& format)
{
    if (format.kind == OutputFormat::Kind::JsonObject)
        return Json{{"type", "json_object"}};
    // nlohmann-json turns a braced list of pairs that each start with a string into an object,
    // which is why these nested lists don't become arrays.
    return Json{{"json_schema",
                 {{"name", format.schema_name}, {"schema", format.schema}, {"strict", true}}},
                {"type", "json_schema"}};
}

// One request to the server: the reply body of a 2xx reply, or the failure's sentence.
asio::awaitable<std::expected<std::string, AiError>> send_local_request(const LocalServer& server,
                                                                        HttpRequest request)
{
    // `server` is held by reference across this wait, so the caller must keep it alive until the
    // awaitable finishes. Its transport must be set, as it is used without a test.
    auto reply = co_await server.transport->send_request(std::move(request));
    if (!reply)
        co_return std::unexpected(local_failure_text(server, reply.error()));
    if (auto failure = local_reply_status(reply->status, reply->body))
        co_return std::unexpected(std::move(*failure));
    co_return std::move(reply->body);
}

} // namespace

std::expected<LocalServer, std::string>
check_local_server_address(std::string_view address, std::string_view model, TransportPtr transport)
{
    const auto trimmed = core::trim_white_space(address);
    // The host is read by the parser that sends, so the check and the connection agree.
    const auto host = url_host(trimmed);
    // An address whose host can't be read gets the same refusal as a foreign host. The model isn't
    // checked: a name of only white space trims to empty, which later makes resolve_local_model
    // ask the server.
    if (!host || !is_model_server_host(*host))
        return std::unexpected("WrenHollow only uses a model server on this computer. Use an "
                               "address like " +
                               std::string(ollama_address) + ".");
    return LocalServer{std::string(trimmed), std::string(core::trim_white_space(model)),
                       std::move(transport)};
}

namespace {

// Where the "user:password" of an address starts and how long it is (without the "@").
struct UserInfoSpan {
    std::size_t start = 0;
    std::size_t size = 0;
};

std::optional<UserInfoSpan> user_info_span(std::string_view address)
{
    const auto scheme_end = address.find("://");
    if (scheme_end == std::string_view::npos)
        return std::nullopt;
    const auto start = scheme_end + 3;
    // The search stops at the first path, query or fragment mark, so an "@" in the path isn't
    // taken for user info. If no mark is found, the length is still huge after the subtraction and
    // substr cuts it to the end of the text.
    const auto authority = address.substr(start, address.find_first_of("/\\?#", start) - start);
    // The host follows the last "@": a password may hold more of them.
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos)
        return std::nullopt;
    return UserInfoSpan{start, at};
}

} // namespace

std::string address_without_user_info(std::string_view address)
{
    const auto span = user_info_span(address);
    if (!span)
        return std::string(address);
    return std::string(address.substr(0, span->start)) +
           std::string(address.substr(span->start + span->size + 1));
}

ServerAddressParts split_server_password(std::string_view address)
{
    const auto span = user_info_span(address);
    if (!span)
        return {std::string(address), std::nullopt};
    const auto user_info = address.substr(span->start, span->size);
    // The first colon ends the user name, so a password may hold colons itself. An empty password,
    // as in "ann:@", counts as none and the address is returned whole.
    const auto colon = user_info.find(':');
    if (colon == std::string_view::npos || colon + 1 == user_info.size())
        return {std::string(address), std::nullopt};
    return {std::string(address.substr(0, span->start + colon)) +
                std::string(address.substr(span->start + span->size)),
            std::string(user_info.substr(colon + 1))};
}

std::string address_with_password(std::string_view address, std::string_view password)
{
    const auto span = user_info_span(address);
    if (!span || address.substr(span->start, span->size).find(':') != std::string_view::npos)
        return std::string(address);
    const auto at = span->start + span->size;
    return std::string(address.substr(0, at)) + ":" + std::string(password) +
           std::string(address.substr(at));
}

HttpRequest local_request(const LocalServer& server, std::string_view method, std::string_view path,
                          std::chrono::milliseconds timeout, std::optional<std::string> body)
{
    HttpRequest request;
    request.url = join_url(server.address, path);
    request.body = std::move(body);
    request.timeout = timeout;
    request.method = std::string(method);
    request.direct = true;
    return request;
}

std::string local_chat_body(std::string_view system, std::string_view user,
                            const OutputFormat& format, std::string_view model)
{
    Json body = {
        {"messages", detail::system_and_user(system, user)},
        {"model", model},
        {"stream", false},
        {"temperature", 0.3},
    };
    // Plain text is asked for by leaving the member out.
    if (format.kind != OutputFormat::Kind::Text)
        body["response_format"] = response_format(format);
    return platform::write_json_compact(body);
}

AiError local_failure_text(const LocalServer& server, const TransportFailure& failure)
{
    switch (failure.kind) {
    case TransportFailure::Kind::NotAnswering:
        return AiError::message("No model server is answering at " +
                                address_without_user_info(server.address) +
                                ". Start Ollama or LM Studio, or check the address in Settings "
                                "› Intelligence.");
    case TransportFailure::Kind::TimedOut:
        return AiError::message(
            "The model server took too long to answer. A smaller model may help.");
    case TransportFailure::Kind::Other:
        break;
    }
    return AiError::message("The model server couldn't be reached: " + failure.text);
}

std::optional<AiError> local_reply_status(std::uint16_t status, std::string_view body)
{
    if (status >= 200 && status <= 299)
        return std::nullopt;
    // Only the configured address has passed the loopback check, so a redirect ends the exchange
    // with an error instead of naming a new place to send mail text.
    if (status >= 300 && status <= 399)
        return AiError::message(
            "The model server tried to send WrenHollow to another address, so it stopped.");
    // The server's own words explain the refusal; an empty body with status 404 gives "status
    // 404".
    std::string text = first_chars(body, 300);
    if (text.empty())
        text = "status " + std::to_string(status);
    return AiError::refused(std::move(text), status);
}

asio::awaitable<std::expected<std::vector<std::string>, AiError>>
list_local_models(const LocalServer& server)
{
    auto body = co_await send_local_request(
        server, local_request(server, "GET", "models", server.models_timeout, std::nullopt));
    if (!body)
        co_return std::unexpected(std::move(body.error()));
    auto parsed = detail::read_reply_json(*body);
    const auto unreadable = AiError::message(model_list_unreadable(server));
    if (!parsed || !parsed->is_object())
        co_return std::unexpected(unreadable);
    const auto data = parsed->find("data");
    if (data == parsed->end() || !data->is_array())
        co_return std::unexpected(unreadable);
    std::vector<std::string> ids;
    // One malformed entry fails the whole list, even after the limit on kept ids is reached,
    // because the shape is tested before the limits. An overlong id is only skipped. An empty
    // array is a success with no ids, which resolve_local_model turns into its own error.
    for (const auto& entry : *data) {
        if (!entry.is_object())
            co_return std::unexpected(unreadable);
        const auto id = entry.find("id");
        if (id == entry.end() || !id->is_string())
            co_return std::unexpected(unreadable);
        const auto& text = id->get_ref<const std::string&>();
        if (ids.size() < max_local_models && text.size() <= max_local_model_id_bytes)
            ids.push_back(text);
    }
    co_return ids;
}

asio::awaitable<std::expected<std::string, AiError>> resolve_local_model(const LocalServer& server)
{
    if (!server.model.empty())
        co_return server.model;
    auto ids = co_await list_local_models(server);
    if (!ids)
        co_return std::unexpected(std::move(ids.error()));
    if (ids->empty())
        co_return std::unexpected(
            AiError::message("The model server has no models yet. Download one (in Ollama: "
                             "ollama pull llama3.2), then try again."));
    // The server's order decides: the first id that list_local_models kept is used.
    co_return std::move(ids->front());
}

asio::awaitable<std::expected<std::string, AiError>>
local_chat_completion(const LocalServer& server, std::string system, std::string user,
                      OutputFormat format, std::optional<std::string> model)
{
    // Only a missing model is looked up, at the cost of one more request; an empty string passed
    // as the model is sent as it is.
    if (!model) {
        auto resolved = co_await resolve_local_model(server);
        if (!resolved)
            co_return std::unexpected(std::move(resolved.error()));
        model = std::move(*resolved);
    }
    auto request = local_request(server, "POST", "chat/completions", server.chat_timeout,
                                 local_chat_body(system, user, format, *model));
    auto body = co_await send_local_request(server, std::move(request));
    if (!body)
        co_return std::unexpected(std::move(body.error()));
    const auto unreadable = AiError::message(local_reply_unreadable);
    auto parsed = detail::read_reply_json(*body);
    if (!parsed || !parsed->is_object())
        co_return std::unexpected(unreadable);
    const auto choices = parsed->find("choices");
    // The emptiness test must come before front(), which is undefined on an empty array. Further
    // choices are ignored.
    if (choices == parsed->end() || !choices->is_array() || choices->empty() ||
        !choices->front().is_object())
        co_return std::unexpected(unreadable);
    const auto& first = choices->front();
    const auto message = first.find("message");
    if (message == first.end() || !message->is_object())
        co_return std::unexpected(unreadable);
    const auto content = message->find("content");
    if (content == message->end() || !content->is_string())
        co_return std::unexpected(unreadable);
    // An empty string is still a valid answer here; callers that need words must test for it.
    co_return content->get<std::string>();
}

} // namespace wh::intel::ai
