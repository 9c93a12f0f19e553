/*
 * Words model failures for the user and cuts text to a number of characters. ai_error_text takes
 * any error and hands cloud failures to cloud_failure_text, which builds most of its sentences on
 * the provider's name. The provider's name differs by purpose, and each of the name functions
 * treats a provider other than anthropic as OpenAI.
 */
#include "intel/ai/failures.hpp"

#include "core/unicode.hpp"

namespace wh::intel::ai {

const char* cloud_provider_name(CloudProvider provider)
{
    return provider == CloudProvider::anthropic ? "anthropic" : "openAI";
}

const char* provider_failure_name(CloudProvider provider)
{
    return provider == CloudProvider::anthropic ? "Anthropic" : "OpenAI";
}

const char* provider_reply_name(CloudProvider provider)
{
    return provider == CloudProvider::anthropic ? "Claude" : "OpenAI";
}

// The role of `failure.text` depends on the kind: a model's name for ModelNotFound, the reason for
// Refused, and the whole message for Other, which is returned without the provider's name.
std::string cloud_failure_text(const CloudFailure& failure)
{
    const std::string name = provider_failure_name(failure.provider);
    using Kind = CloudFailure::Kind;
    switch (failure.kind) {
    case Kind::KeyRefused:
        return name + " didn't accept your key. Check it in Settings › Intelligence.";
    case Kind::RateLimited:
        return name + " is limiting requests on your key. Try again in a minute.";
    case Kind::ServerError:
        return name + " isn't answering right now. Try again soon.";
    case Kind::Unreachable:
        return "WrenHollow couldn't reach " + name + ". Check your connection, then try again.";
    case Kind::ModelNotFound:
        return name + " has no model " + failure.text +
               " for your key. Choose another in Settings › Intelligence.";
    case Kind::Refused:
        return name + " refused the request: " + failure.text;
    case Kind::Other:
        break;
    }
    return failure.text;
}

std::string ai_error_text(const AiError& error)
{
    switch (error.kind) {
    case AiError::Kind::Refused:
        return "The model server refused the request: " + error.text;
    case AiError::Kind::CloudFailed:
        return cloud_failure_text(error.cloud);
    case AiError::Kind::Message:
    case AiError::Kind::Answer:
        break;
    }
    return error.text;
}

AiError unreadable_reply(CloudProvider provider)
{
    return AiError::answer(std::string(provider_reply_name(provider)) +
                           "'s reply couldn't be read. Try again, or choose another model.");
}

AiError declined_reply(CloudProvider provider)
{
    return AiError::answer(std::string(provider_reply_name(provider)) +
                           " declined to answer this one.");
}

// Invalid bytes are repaired first, so the cut falls between whole characters: 2 of "aéb" gives
// "aé", which is three bytes. A count beyond the end returns the whole text. Characters are code
// points, so a combining accent counts as one of its own.
std::string first_chars(std::string_view bytes, std::size_t count)
{
    const std::string text = core::unicode::make_valid_utf8(bytes);
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n)
        at += core::unicode::decode_at(text, at).len;
    return text.substr(0, at);
}

} // namespace wh::intel::ai
