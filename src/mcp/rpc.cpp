/*
 * Turns one line of JSON-RPC into a LineOutcome that holds messages to send, a tool call to relay
 * or an id to cancel; an empty one means there is nothing to do. handle_line checks the message,
 * then follows one of two ways: after a handshake, the client's name comes from ProtocolState,
 * while a request that names a protocol version in its own _meta is judged by that _meta alone.
 * Both ways meet in dispatch, which answers listings directly and passes tools/call on as a
 * checked ToolCall.
 */
#include "mcp/rpc.hpp"

#include "mcp/tools.hpp"
#include "platform/json.hpp"

#include <algorithm>

namespace wh::mcp {

namespace {

using nlohmann::json;

constexpr std::string_view kVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kClientInfoKey = "io.modelcontextprotocol/clientInfo";
constexpr std::int64_t kCacheMs = 3'600'000;
// The most bytes of a client's own text that an error repeats.
constexpr std::size_t kQuotedBytes = 200;

json supported_versions()
{
    json versions = json::array();
    for (auto version : kProtocolVersions)
        versions.push_back(std::string(version));
    return versions;
}

// The type test must come first, because get_ref throws when the value isn't a string.
bool is_supported_version(const json& value)
{
    if (!value.is_string())
        return false;
    const auto& text = value.get_ref<const std::string&>();
    return std::find(std::begin(kProtocolVersions), std::end(kProtocolVersions), text) !=
           std::end(kProtocolVersions);
}

// The "name" string of a client-information object, else the empty text.
std::string client_name_of(const json& holder, std::string_view key)
{
    if (!holder.is_object())
        return {};
    auto info = holder.find(key);
    if (info == holder.end() || !info->is_object())
        return {};
    auto name = info->find("name");
    if (name == info->end() || !name->is_string())
        return {};
    return name->get<std::string>();
}

// A client's name for a method or tool, cut to a short length for repeating it in an error:
// at most 200 bytes, ending on a whole UTF-8 character, with "…" when anything was cut.
std::string quoted_name(std::string_view name)
{
    if (name.size() <= kQuotedBytes)
        return std::string(name);
    // The text is longer than 200 bytes here, so name[200] exists. If a two-byte character fills
    // bytes 199 and 200, name[200] is a continuation byte and end steps back to 199, dropping the
    // whole character instead of half of it. The ellipsis comes on top of the limit.
    std::size_t end = kQuotedBytes;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
        --end;
    return std::string(name.substr(0, end)) + "\u2026";
}

// A client's value repeated in an error: short values as sent (a number stays a number), a long
// text cut like a name, and a long array or object replaced by the cut text of its JSON.
json quoted_value(const json& value)
{
    if (value.is_string())
        return quoted_name(value.get_ref<const std::string&>());
    if (!value.is_structured())
        return value;
    auto text = platform::write_json_compact(value);
    if (text.size() <= kQuotedBytes)
        return value;
    return quoted_name(text);
}

json method_not_found(const json& id, std::string_view method)
{
    return rpc_error(id, kMethodNotFound, "Method not found: " + quoted_name(method));
}

LineOutcome reply(json message)
{
    LineOutcome outcome;
    outcome.messages.push_back(std::move(message));
    return outcome;
}

LineOutcome initialize(const json& id, const json& params, ProtocolState& state,
                       const ServerContext& context)
{
    std::string requested;
    if (params.is_object()) {
        auto version = params.find("protocolVersion");
        if (version != params.end() && version->is_string())
            requested = version->get<std::string>();
    }
    // The newest version is negotiated per request only, never by the handshake.
    std::string answer(kDefaultHandshakeVersion);
    // Starting at 1 leaves out the first entry. A client that asks for that one, for an unknown
    // version or for none gets the default version as its answer, not an error.
    for (std::size_t i = 1; i < std::size(kProtocolVersions); ++i) {
        if (requested == kProtocolVersions[i])
            answer = requested;
    }
    // A repeated initialize replaces the stored name, and later calls in initialized mode carry
    // the new one.
    state.client_name = client_name_of(params, "clientInfo");
    state.initialized = true;
    json result = {{"protocolVersion", answer},
                   {"capabilities", {{"tools", json::object()}}},
                   {"serverInfo", server_info(context)},
                   {"instructions", std::string(kInstructions)}};
    return reply(rpc_response(id, std::move(result)));
}

LineOutcome call_tool(const json& id, const json& params, RequestMode mode,
                      const std::string& client)
{
    // The order of these tests matters: name is set only once params is known to be an object, and
    // is dereferenced only after the comparison with end().
    json::const_iterator name;
    if (!params.is_object() || (name = params.find("name")) == params.end() || !name->is_string())
        return reply(rpc_error(id, kInvalidParams, "tools/call needs a name."));
    const auto& tool = name->get_ref<const std::string&>();
    if (!is_known_tool(tool))
        return reply(rpc_error(id, kInvalidParams, "Unknown tool: " + quoted_name(tool)));
    // Leaving arguments out means an empty object, but an explicit null is present without being
    // an object, so it is refused.
    json arguments = json::object();
    if (auto given = params.find("arguments"); given != params.end()) {
        if (!given->is_object())
            return reply(rpc_error(id, kInvalidParams, "arguments must be an object."));
        arguments = *given;
    }
    // No message is queued here. The id and mode travel with the call so that its response can be
    // built once the tool's output is known.
    LineOutcome outcome;
    outcome.call = ToolCall{tool, std::move(arguments), id, mode, client};
    return outcome;
}

LineOutcome dispatch(const std::string& method, const json& id, const json& params,
                     RequestMode mode, const std::string& client, const ServerContext& context)
{
    const bool per_request = mode == RequestMode::per_request;
    if (method == "tools/list") {
        json result = {{"tools", tool_catalogue()}};
        if (per_request)
            result = decorate_result(std::move(result), context, true);
        return reply(rpc_response(id, std::move(result)));
    }
    if (method == "tools/call")
        return call_tool(id, params, mode, client);
    // The two per-request methods from here on fall through to "Method not found" for a client
    // that came in by the handshake.
    if (per_request && method == "subscriptions/listen") {
        const json subscription = {{"io.modelcontextprotocol/subscriptionId", id}};
        LineOutcome outcome;
        outcome.messages.push_back(
            {{"jsonrpc", "2.0"},
             {"method", "notifications/subscriptions/acknowledged"},
             {"params", {{"_meta", subscription}, {"notifications", json::object()}}}});
        // The response completes the request, so it follows the acknowledgement. Both carry the
        // request's id as the subscription id, since decorate_result keeps the _meta it is given.
        outcome.messages.push_back(
            rpc_response(id, decorate_result({{"_meta", subscription}}, context, false)));
        return outcome;
    }
    // The cache members are set right here, which is why decorate_result gets false for cacheable.
    if (per_request && method == "server/discover") {
        json result = {{"supportedVersions", supported_versions()},
                       {"capabilities", {{"tools", json::object()}}},
                       {"instructions", std::string(kInstructions)},
                       {"ttlMs", kCacheMs},
                       {"cacheScope", "public"}};
        return reply(rpc_response(id, decorate_result(std::move(result), context, false)));
    }
    return reply(method_not_found(id, method));
}

} // namespace

// 7 and "7" pass; 7.5, 7.0 and null don't, as the JSON library stores a number written with a
// fraction as floating point.
bool is_request_id(const json& id)
{
    return id.is_string() || id.is_number_integer();
}

json server_info(const ServerContext& context)
{
    return {{"name", "WrenHollow"}, {"version", context.version}};
}

// Adds the members that per-request results carry. A result that isn't an object is replaced by an
// empty one. Members already in an object _meta survive, except that serverInfo is overwritten; a
// _meta of another type is dropped.
json decorate_result(json result, const ServerContext& context, bool cacheable)
{
    if (!result.is_object())
        result = json::object();
    result["resultType"] = "complete";
    json meta = json::object();
    // Moving out of own leaves the result's _meta hollow until the assignment below puts the
    // merged object back.
    if (auto own = result.find("_meta"); own != result.end() && own->is_object())
        meta = std::move(*own);
    meta["io.modelcontextprotocol/serverInfo"] = server_info(context);
    result["_meta"] = std::move(meta);
    if (cacheable) {
        result["ttlMs"] = kCacheMs;
        result["cacheScope"] = "public";
    }
    return result;
}

json rpc_error(const std::optional<json>& id, int code, std::string message,
               std::optional<json> data)
{
    json error = {{"code", code}, {"message", std::move(message)}};
    if (data)
        error["data"] = std::move(*data);
    json out = {{"jsonrpc", "2.0"}, {"error", std::move(error)}};
    // An absent or unusable id leaves the member out altogether, so callers may pass on whatever
    // the client sent.
    if (id && is_request_id(*id))
        out["id"] = *id;
    return out;
}

json rpc_response(const json& id, json result)
{
    return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json parse_error()
{
    return rpc_error(std::nullopt, kParseError, "That isn't JSON.");
}

json line_too_long_error()
{
    json out = rpc_error(std::nullopt, kInvalidRequest,
                         "That request is longer than 1,000,000 bytes, more than WrenHollow reads "
                         "at once, so it wasn't read. Send less in one request.");
    // Set by hand because rpc_error leaves out an id it wasn't given, and this reply carries an
    // explicit null.
    out["id"] = nullptr;
    return out;
}

// The iterators and references taken below point into parsed or params, so neither may be changed
// while they are in use. The checks run from the outside in: JSON, object, method, id, then
// protocol version.
LineOutcome handle_line(std::string_view line, ProtocolState& state, const ServerContext& context)
{
    auto parsed = platform::parse_json(line);
    if (!parsed)
        return reply(parse_error());
    const json& message = *parsed;
    if (!message.is_object())
        return reply(
            rpc_error(std::nullopt, kInvalidRequest, "Send one JSON-RPC object per line."));

    auto id = message.find("id");
    const bool has_id = id != message.end();
    auto method_member = message.find("method");
    if (method_member == message.end() || !method_member->is_string()) {
        // {"id":3,"result":{}} ends here without a reply, while {"id":3} is answered with an error
        // that carries id 3.
        if (has_id && (message.contains("result") || message.contains("error")))
            return {}; // a response from the client
        return reply(rpc_error(has_id ? std::optional<json>(*id) : std::nullopt, kInvalidRequest,
                               "A request needs a method."));
    }
    const auto& method = method_member->get_ref<const std::string&>();

    // params may still be an array or a plain value after this, which is why later code tests
    // is_object before looking inside.
    json params = json::object();
    if (auto given = message.find("params"); given != message.end())
        params = *given;

    // A message without an id is a notification and gets no reply, even if its method is unknown.
    // An id of null counts as present, so it goes on to the id check below and is refused there.
    if (!has_id) {
        if (method == "notifications/cancelled" && params.is_object() &&
            params.contains("requestId")) {
            LineOutcome outcome;
            outcome.cancelled_id = params["requestId"];
            return outcome;
        }
        return {};
    }
    if (!is_request_id(*id))
        return reply(rpc_error(std::nullopt, kInvalidRequest,
                               "A request's id must be a string or an integer."));

    // meta is set for a _meta of any type, but requested only when _meta is an object holding the
    // version key. A non-null requested therefore guarantees that meta can be searched further
    // down.
    const json* meta = nullptr;
    const json* requested = nullptr;
    if (params.is_object()) {
        if (auto m = params.find("_meta"); m != params.end()) {
            meta = &*m;
            if (meta->is_object()) {
                if (auto v = meta->find(kVersionKey); v != meta->end())
                    requested = &*v;
            }
        }
    }

    // Answered ahead of the version and handshake checks, so a ping works before initialize and
    // even with an unsupported version in _meta.
    if (method == "ping") {
        json result = json::object();
        if (meta)
            result = decorate_result(std::move(result), context, false);
        return reply(rpc_response(*id, std::move(result)));
    }
    // Without a version in _meta the request depends on the handshake. An initialize that does
    // name a supported version there skips this branch and ends in dispatch as an unknown method.
    if (!requested) {
        if (method == "initialize")
            return initialize(*id, params, state, context);
        if (!state.initialized)
            return reply(rpc_error(
                *id, kInvalidParams,
                "_meta needs io.modelcontextprotocol/protocolVersion, or send initialize first."));
        return dispatch(method, *id, params, RequestMode::initialized, state.client_name, context);
    }
    // The error data lists the supported versions, so the client can pick one and retry. The
    // requested value can be any JSON, hence quoted_value to bound its size.
    if (!is_supported_version(*requested)) {
        json data = {{"requested", quoted_value(*requested)}, {"supported", supported_versions()}};
        return reply(rpc_error(*id, kUnsupportedVersion, "Unsupported protocol version",
                               std::move(data)));
    }
    if (!meta->contains(kCapabilitiesKey))
        return reply(rpc_error(*id, kInvalidParams,
                               "_meta needs io.modelcontextprotocol/clientCapabilities."));
    // The client's name comes from this request and isn't stored, so per-request calls leave the
    // handshake state as it was.
    return dispatch(method, *id, params, RequestMode::per_request,
                    client_name_of(*meta, kClientInfoKey), context);
}

} // namespace wh::mcp
