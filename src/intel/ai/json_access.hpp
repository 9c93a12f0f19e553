#pragma once
// Small readers and builders of the JSON the model protocols exchange; include only from .cpp
// files (nlohmann-json is heavy).

#include "intel/ai/transport.hpp"
#include "platform/json.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace wh::intel::ai::detail {

// What a model's reply may take once read: a few times the largest reply, which is room for
// any real answer; a reply of tiny values ("[[],[],...]") would take tens of times its size.
inline constexpr std::size_t max_reply_json_memory = 4 * max_reply_bytes;

// A model's or a model server's JSON, read within `max_reply_json_memory`.
inline platform::JsonResult<nlohmann::json> read_reply_json(std::string_view text)
{
    return platform::parse_json(text, platform::RepeatedKeys::refuse, max_reply_json_memory);
}

// The member `key` of an object, or null for a missing member or a value that is no object.
inline const nlohmann::json* member(const nlohmann::json& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

inline const std::string* string_member(const nlohmann::json& object, const char* key)
{
    const nlohmann::json* value = member(object, key);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

inline bool is_string(const nlohmann::json* value, std::string_view text)
{
    return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// The system and the user message of an OpenAI-compatible chat request.
inline nlohmann::json system_and_user(std::string_view system, std::string_view user)
{
    return nlohmann::json::array(
        {{{"content", system}, {"role", "system"}}, {{"content", user}, {"role", "user"}}});
}

} // namespace wh::intel::ai::detail
