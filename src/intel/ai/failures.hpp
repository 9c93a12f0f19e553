#pragma once
// How a model request fails, and the one sentence the user reads for each failure.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace wh::intel::ai {

enum class CloudProvider : std::uint8_t { anthropic, openAI };

// "anthropic" / "openAI", as written in settings and on the wire.
const char* cloud_provider_name(CloudProvider provider);
// How sentences about the provider's account name it: "Anthropic" / "OpenAI".
const char* provider_failure_name(CloudProvider provider);
// How sentences about a model's reply name it: "Claude" / "OpenAI".
const char* provider_reply_name(CloudProvider provider);

// A refused or failed cloud request.
struct CloudFailure {
    enum class Kind : std::uint8_t {
        KeyRefused,
        RateLimited,
        ServerError,
        Unreachable,
        ModelNotFound,
        Refused,
        Other,
    };
    std::optional<double> retryAfter; // seconds; only for RateLimited and ServerError
    Kind kind = Kind::Other;
    std::string
        text; // ModelNotFound: the model id; Refused: the provider's words; Other: a sentence
    CloudProvider provider = CloudProvider::anthropic;

    bool operator==(const CloudFailure&) const = default;
};

std::string cloud_failure_text(const CloudFailure& failure);

// The failure of any model request.
struct AiError {
    enum class Kind : std::uint8_t { Message, Refused, CloudFailed, Answer };
    Kind kind = Kind::Message;
    std::string text;         // Message and Answer: the sentence; Refused: the server's words
    std::uint16_t status = 0; // Refused only
    CloudFailure cloud;       // CloudFailed only

    static AiError message(std::string sentence)
    {
        return {Kind::Message, std::move(sentence), 0, {}};
    }
    static AiError answer(std::string sentence)
    {
        return {Kind::Answer, std::move(sentence), 0, {}};
    }
    static AiError refused(std::string text, std::uint16_t status)
    {
        return {Kind::Refused, std::move(text), status, {}};
    }
    static AiError cloud_failed(CloudFailure failure)
    {
        return {Kind::CloudFailed, {}, 0, std::move(failure)};
    }

    bool operator==(const AiError&) const = default;
};

std::string ai_error_text(const AiError& error);

// "<Claude|OpenAI>'s reply couldn't be read. Try again, or choose another model."
AiError unreadable_reply(CloudProvider provider);
// "<Claude|OpenAI> declined to answer this one."
AiError declined_reply(CloudProvider provider);

// The first `count` characters of a text read as UTF-8 (invalid sequences replaced).
std::string first_chars(std::string_view bytes, std::size_t count);

inline constexpr const char* local_reply_unexpected =
    "The model's reply wasn't in the expected form. Try again, or another model.";
inline constexpr const char* local_reply_unreadable = "The model server's reply couldn't be read.";

} // namespace wh::intel::ai
