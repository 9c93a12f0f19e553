#pragma once
// Streamed replies: the readers of server-sent event lines of the local server, OpenAI and
// Anthropic, and the streamed writing of a draft over an engine.

#include "intel/ai/answers.hpp"
#include "intel/ai/engine.hpp"

#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wh::intel::ai {

using PieceSink = std::function<void(std::string_view)>;

// A streamed draft longer than this is a model that will not stop (a local server may write
// without end): the stream is cut off there and the draft fails with `draft_too_long`. The
// longest answer a cloud model is asked for stays well below it.
inline constexpr std::size_t max_draft_bytes = 128 * 1024;
// A streamed reply never needs more lines than a few per piece of the longest draft; a server
// that keeps sending lines without text (keep-alives, empty deltas) is cut off there too.
inline constexpr std::size_t max_stream_lines = 4 * max_draft_bytes;
// Nor more bytes than the events of the longest draft take, a piece of a character or two
// each: lines that carry no text can be long too, and each one is read as JSON.
inline constexpr std::size_t max_stream_bytes = 256 * max_draft_bytes;
inline constexpr std::string_view draft_too_long =
    "The model kept on writing far past the length of an email, so WrenHollow stopped it. Try "
    "again, or another model.";

// The answer text in one OpenAI-compatible stream line ("" for the "[DONE]" marker), or none.
std::optional<std::string> openai_stream_delta(std::string_view line);

// Line readers: true to go on reading. Empty pieces are never handed to the sink by the
// local reader; only "[DONE]" (or the end of the body) ends a local stream.
bool local_stream_line(std::string_view line, const PieceSink& sink);
bool cloud_stream_line(CloudProvider provider, std::string_view line, const PieceSink& sink,
                       std::optional<AiError>& stream_failure);

std::string local_stream_body(std::string_view system, std::string_view user,
                              std::string_view model);

// Writes a draft as the model streams it. `on_update` gets the split draft so far as pieces
// come (every piece of a short draft; of a long one, once it grew by an eighth or 40 ms later,
// and what is left when the stream ends), in order, on the blocking pool while this task
// waits, so it must own what it uses;
// the result is the whole text. An answer that ends without any text is a failure, never an
// empty draft, and so is one that grows beyond `max_draft_bytes`. A cloud use is counted once and
// its outcome reported once, after the one retry without the server-side fallback when that was
// refused.
asio::awaitable<std::expected<std::string, AiError>>
stream_draft(const AiEngine& engine, std::string system, std::string user,
             std::function<void(const DraftParts&)> on_update);

} // namespace wh::intel::ai
