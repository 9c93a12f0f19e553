/*
 * Reads a model's streamed reply line by line and turns it into a growing draft. A transport feeds
 * lines to a reader, the reader extracts text pieces for its provider, and StreamShared collects
 * them, applies the size limits and decides when to call the update callback. A reader returns
 * false to stop the stream; the reason is left in StreamShared and examined once the request has
 * finished. Failures are examined before the text, so a partial draft is never returned as a
 * complete one. The cloud path adds key masking, usage counting and one possible retry.
 */
#include "intel/ai/stream.hpp"

#include "core/records.hpp"
#include "intel/ai/cloud_client.hpp"
#include "intel/ai/generate.hpp"
#include "intel/ai/json_access.hpp"
#include "intel/ai/local_server.hpp"
#include "platform/json.hpp"

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

namespace wh::intel::ai {
namespace {

using Json = nlohmann::json;
using detail::member;
using detail::string_member;
using detail::system_and_user;

// The JSON after "data:", or none for any other line.
std::optional<std::string_view> event_data(std::string_view line)
{
    // Other server-sent event lines, such as "event:" names and the blank lines between events,
    // give none and are skipped by the readers. The result is a view into the line and lives no
    // longer than it.
    if (!line.starts_with("data:"))
        return std::nullopt;
    return core::trim_white_space(line.substr(5));
}

// The result points into the event, which must outlive it. A chunk with an empty "choices" array
// gives null and is skipped.
const Json* first_choice(const Json& event)
{
    const Json* choices = member(event, "choices");
    if (choices == nullptr || !choices->is_array() || choices->empty() ||
        !choices->front().is_object())
        return nullptr;
    return &choices->front();
}

bool openai_line(std::string_view line, const PieceSink& sink,
                 std::optional<AiError>& stream_failure)
{
    const auto data = event_data(line);
    if (!data)
        return true;
    // The marker is not JSON, so it has to be recognized before parsing.
    if (*data == "[DONE]")
        return false;
    auto event = detail::read_reply_json(*data);
    const Json* choice = event ? first_choice(*event) : nullptr;
    // Lines that don't parse, or parse without a usable choice, are passed over and don't end the
    // stream.
    if (choice == nullptr)
        return true;
    const Json* delta = member(*choice, "delta");
    const std::string* refusal = delta != nullptr ? string_member(*delta, "refusal") : nullptr;
    // Read from the choice and not from the delta, so a finish reason counts even when the chunk
    // has no delta.
    const std::string* finish = string_member(*choice, "finish_reason");
    // An empty refusal string is not a refusal. Text already passed to the sink stays there, but
    // the recorded failure makes stream_cloud_once discard it.
    if ((refusal != nullptr && !refusal->empty()) ||
        (finish != nullptr && *finish == "content_filter")) {
        stream_failure = declined_reply(CloudProvider::openAI);
        return false;
    }
    const std::string* content = delta != nullptr ? string_member(*delta, "content") : nullptr;
    if (content != nullptr && !content->empty())
        sink(*content);
    return true;
}

CloudFailure::Kind anthropic_error_kind(std::string_view type)
{
    using Kind = CloudFailure::Kind;
    if (type == "authentication_error" || type == "permission_error")
        return Kind::KeyRefused;
    if (type == "rate_limit_error")
        return Kind::RateLimited;
    if (type == "not_found_error")
        return Kind::ModelNotFound;
    if (type == "invalid_request_error")
        return Kind::Refused;
    // Unlisted types, and the empty string passed when the event names none, count as a server
    // error.
    return Kind::ServerError;
}

bool anthropic_line(std::string_view line, const PieceSink& sink,
                    std::optional<AiError>& stream_failure)
{
    const auto data = event_data(line);
    if (!data)
        return true;
    auto event = detail::read_reply_json(*data);
    const std::string* type = event ? string_member(*event, "type") : nullptr;
    if (type == nullptr)
        return true;
    if (*type == "content_block_delta") {
        const Json* delta = member(*event, "delta");
        const std::string* delta_type = delta != nullptr ? string_member(*delta, "type") : nullptr;
        const std::string* text = delta != nullptr ? string_member(*delta, "text") : nullptr;
        // Other delta types share this event, so the type is checked as well as the text. An empty
        // text may reach the sink, where StreamShared::add ignores it.
        if (delta_type != nullptr && *delta_type == "text_delta" && text != nullptr)
            sink(*text);
        return true;
    }
    if (*type == "message_delta") {
        const Json* delta = member(*event, "delta");
        const std::string* stop = delta != nullptr ? string_member(*delta, "stop_reason") : nullptr;
        // A refusal arrives as a stop reason, possibly after some text, so it is recorded as a
        // failure and not treated as a normal end.
        if (stop != nullptr && *stop == "refusal") {
            stream_failure = declined_reply(CloudProvider::anthropic);
            return false;
        }
        return true;
    }
    if (*type == "error") {
        const Json* error = member(*event, "error");
        const std::string* error_type = error != nullptr ? string_member(*error, "type") : nullptr;
        const std::string* message = error != nullptr ? string_member(*error, "message") : nullptr;
        // An error can arrive in the middle of a reply that began with a success status, so it is
        // classified from the event's type and not from an HTTP status.
        CloudFailure failure{std::nullopt,
                             anthropic_error_kind(error_type ? *error_type : ""),
                             {},
                             CloudProvider::anthropic};
        // Two kinds carry text; the others leave it empty. The server's message is cut by
        // first_chars with a limit of 300, and a missing message counts as empty.
        if (failure.kind == CloudFailure::Kind::ModelNotFound)
            failure.text = "?";
        else if (failure.kind == CloudFailure::Kind::Refused)
            failure.text = first_chars(message ? *message : "", 300);
        stream_failure = AiError::cloud_failed(std::move(failure));
        return false;
    }
    // Events without text, such as "ping" or "message_stop", need no action. This reader has no
    // end marker, so a normal stream ends with its body.
    return true;
}

// Showing the draft splits and tidies the whole text so far, and the interface renders it
// whole. Done after every piece, a reply of many small pieces would cost time growing with the
// square of its length; so the text is shown again once it has grown by an eighth since it was
// last shown, or a frame's time after that, and whatever is left unshown is shown when the
// stream ends. A short draft still shows every piece as it comes.
constexpr std::size_t update_growth = 8;
constexpr auto update_interval = std::chrono::milliseconds(40);

// What one streamed exchange shares with its line reader on the blocking pool.
struct StreamShared {
    std::string text;
    std::optional<AiError> failure;
    std::function<void(const DraftParts&)> on_update;
    bool too_long = false;
    std::size_t lines = 0;
    std::size_t bytes = 0;
    // Length of the text when it was last shown. As text is only appended to, an equal length
    // means identical content.
    std::size_t shown = 0;
    std::chrono::steady_clock::time_point shown_at{};

    // Counts one line of the reply; false once the reply has run past any draft's length.
    bool counted(std::string_view line)
    {
        // The extra one stands for the line break, so a flood of empty lines still adds to the
        // byte count.
        bytes += line.size() + 1;
        // The limits come to 524,288 lines and 33,554,432 bytes. Once set, too_long stays set, so
        // later calls return false as well.
        if (++lines > max_stream_lines || bytes > max_stream_bytes)
            too_long = true;
        return !too_long;
    }

    void add(std::string_view piece)
    {
        // An empty piece changes nothing the interface would show.
        if (too_long || piece.empty())
            return;
        // Every piece splits and shows the whole text again, so an endless stream would cost
        // ever more time and memory per piece.
        if (text.size() + piece.size() > max_draft_bytes) {
            // The piece that would cross the limit is dropped whole, so text holds at most 131,072
            // bytes; reaching exactly that is allowed.
            too_long = true;
            return;
        }
        text.append(piece);
        const auto now = std::chrono::steady_clock::now();
        // With 800 bytes shown, an eighth is 100: growth to 899 waits unless 40 ms have passed,
        // growth to 900 shows at once. Below 8 shown bytes the division gives 0, so the first
        // pieces always pass. No timer runs, so the time is checked when a piece arrives.
        if (text.size() - shown < shown / update_growth && now - shown_at < update_interval)
            return;
        shown_at = now;
        show();
    }

    // Hands the text so far to the update callback, unless it was shown as it is.
    void show()
    {
        // An empty callback is allowed; the text is then collected without being shown.
        if (!on_update || shown == text.size())
            return;
        shown = text.size();
        on_update(split_draft_subject(text));
    }
};

asio::awaitable<std::expected<std::string, AiError>>
stream_local(const LocalServer& server, const std::string& system, const std::string& user,
             std::function<void(const DraftParts&)> on_update)
{
    auto model = co_await resolve_local_model(server);
    if (!model)
        co_return std::unexpected(std::move(model.error()));
    // The reader holds its own reference to this state, so the state lasts as long as either the
    // reader or this coroutine needs it.
    auto shared = std::make_shared<StreamShared>();
    shared->on_update = std::move(on_update);
    // The order matters: a line past the limits is not parsed, and too_long is tested last because
    // add may set it while handling this very line.
    LineCallback reader = [shared](std::string_view line) {
        return shared->counted(line) &&
               local_stream_line(line, [&](std::string_view piece) { shared->add(piece); }) &&
               !shared->too_long;
    };
    // The body sets no length limit, so what ends an endless reply is the count in StreamShared.
    auto request = local_request(server, "POST", "chat/completions", server.chat_timeout,
                                 local_stream_body(system, user, *model));
    auto reply = co_await server.transport->send_streaming_request(std::move(request), reader);
    // Shows what the growth and time checks held back. It runs before the error checks, so the
    // last pieces appear even when the request then fails.
    shared->show();
    if (!reply)
        co_return std::unexpected(local_failure_text(server, reply.error()));
    // The kept body of a refusal is not shown: the status says enough.
    if (auto failure = local_reply_status(reply->status, ""))
        co_return std::unexpected(std::move(*failure));
    if (shared->too_long)
        co_return std::unexpected(AiError::message(std::string(draft_too_long)));
    // Blank text counts as no answer. The trimmed view is used for the test alone, and the draft
    // is returned with its white space intact.
    if (core::trim_white_space(shared->text).empty())
        co_return std::unexpected(AiError::message(local_reply_unreadable));
    co_return std::move(shared->text);
}

asio::awaitable<std::expected<std::string, AiError>>
stream_cloud_once(const CloudEngine& cloud, const std::string& system, const std::string& user,
                  bool fallback_on, std::shared_ptr<StreamShared> shared)
{
    const auto& api = cloud.api;
    const bool openai = api.provider == CloudProvider::openAI;
    // The fallback choice affects the Anthropic body and is also passed to the headers below, so
    // both must be given the same value.
    std::string body = openai
                           ? openai_chat_body(system, user, OutputFormat::text(), cloud.model, true)
                           : anthropic_messages_body(system, user, OutputFormat::text(),
                                                     cloud.model, true, fallback_on);
    auto request = cloud_request(api, openai ? "v1/chat/completions" : "v1/messages", "POST", "",
                                 cloud_headers(openai, fallback_on), std::move(body));
    // A request that could not be built ends here, before anything is sent.
    if (!request)
        co_return std::unexpected(AiError::cloud_failed(std::move(request.error())));
    const CloudProvider provider = api.provider;
    // An error event may echo the key; the model's own text never holds it.
    LineCallback reader = [shared, provider, key = api.key](std::string_view line) {
        // Counts the line as received, before masking can change its length.
        if (!shared->counted(line))
            return false;
        // A copy is made just for lines that contain the key; the rest are read in place. The copy
        // has to live until the reader below returns, because that works on a view of it.
        const std::string masked = line.find(key) == std::string_view::npos
                                       ? std::string()
                                       : without_key(line, key);
        return cloud_stream_line(
                   provider, masked.empty() ? line : std::string_view(masked),
                   [&](std::string_view piece) { shared->add(piece); }, shared->failure) &&
               !shared->too_long;
    };
    auto reply = co_await api.transport->send_streaming_request(std::move(*request), reader);
    shared->show();
    // Whatever the transport error was, it is reported as unreachable with no further detail.
    if (!reply)
        co_return std::unexpected(AiError::cloud_failed(
            CloudFailure{std::nullopt, CloudFailure::Kind::Unreachable, {}, provider}));
    // The status comes before the stream's own findings, as an error reply would otherwise look
    // like an empty draft. The key is removed from the body before classifying and from the
    // resulting failure afterwards.
    if (auto failure = classify_cloud_failure(provider, reply->status, reply->headers,
                                              without_key(reply->body, api.key), cloud.model))
        co_return std::unexpected(
            AiError::cloud_failed(failure_without_key(std::move(*failure), api.key)));
    // Set by the line reader when it stopped on a refusal or error event. It takes precedence over
    // collected text. The cloud member is masked only for the kind that uses it.
    if (shared->failure) {
        if (shared->failure->kind == AiError::Kind::CloudFailed)
            shared->failure->cloud =
                failure_without_key(std::move(shared->failure->cloud), api.key);
        co_return std::unexpected(std::move(*shared->failure));
    }
    if (shared->too_long)
        co_return std::unexpected(AiError::answer(std::string(draft_too_long)));
    if (core::trim_white_space(shared->text).empty())
        co_return std::unexpected(unreadable_reply(provider));
    co_return std::move(shared->text);
}

} // namespace

std::optional<std::string> openai_stream_delta(std::string_view line)
{
    const auto data = event_data(line);
    if (!data)
        return std::nullopt;
    // An empty string can mean the marker or a chunk with empty content, which is why
    // local_stream_line tests for the marker itself.
    if (*data == "[DONE]")
        return std::string();
    auto event = detail::read_reply_json(*data);
    const Json* choice = event ? first_choice(*event) : nullptr;
    const Json* delta = choice != nullptr ? member(*choice, "delta") : nullptr;
    const std::string* content = delta != nullptr ? string_member(*delta, "content") : nullptr;
    if (content == nullptr)
        return std::nullopt;
    return *content;
}

bool local_stream_line(std::string_view line, const PieceSink& sink)
{
    const auto data = event_data(line);
    // Stops without calling the sink; the pieces before it have already been delivered.
    if (data && *data == "[DONE]")
        return false;
    // Servers often open with a role-only chunk whose content is empty: skip it.
    if (auto piece = openai_stream_delta(line); piece && !piece->empty())
        sink(*piece);
    return true;
}

bool cloud_stream_line(CloudProvider provider, std::string_view line, const PieceSink& sink,
                       std::optional<AiError>& stream_failure)
{
    return provider == CloudProvider::openAI ? openai_line(line, sink, stream_failure)
                                             : anthropic_line(line, sink, stream_failure);
}

std::string local_stream_body(std::string_view system, std::string_view user,
                              std::string_view model)
{
    const Json body = {
        {"messages", system_and_user(system, user)},
        {"model", model},
        {"stream", true},
        {"temperature", 0.5},
    };
    return platform::write_json_compact(body);
}

// system and user are taken by value and live in this coroutine's frame, so the nested coroutines
// can hold references to them across their waits. The engine is a reference and must outlive the
// call.
asio::awaitable<std::expected<std::string, AiError>>
stream_draft(const AiEngine& engine, std::string system, std::string user,
             std::function<void(const DraftParts&)> on_update)
{
    // Returns before the counting below, so drafts from a local server are not recorded as cloud
    // use.
    if (const auto* local = std::get_if<LocalServer>(&engine.engine))
        co_return co_await stream_local(*local, system, user, std::move(on_update));
    const auto& cloud = std::get<CloudEngine>(engine.engine);
    // The returned value ties the later outcome report to this use, so it is taken before the
    // first attempt and kept across the retry.
    const auto request = count_cloud_use(engine);
    bool fallback_on = fallback_wanted(cloud.api.provider, cloud.model);
    auto shared = std::make_shared<StreamShared>();
    // Copied and not moved, because a retry needs the callback again.
    shared->on_update = on_update;
    auto result = co_await stream_cloud_once(cloud, system, user, fallback_on, shared);
    // Retries only when the fallback was requested and the failure is a refusal of it. Other cloud
    // failures would not be helped by dropping it.
    if (!result && fallback_on && result.error().kind == AiError::Kind::CloudFailed &&
        is_fallback_refusal(result.error().cloud)) {
        // Fresh state keeps the first attempt's failure, text and line counts out of the second; a
        // leftover failure would make a good reply fail.
        shared = std::make_shared<StreamShared>();
        shared->on_update = on_update;
        result = co_await stream_cloud_once(cloud, system, user, false, shared);
    }
    // Reported after the possible retry, so a refused fallback followed by a good reply is noted
    // as a success.
    note_cloud_outcome(engine, result, request);
    co_return result;
}

} // namespace wh::intel::ai
