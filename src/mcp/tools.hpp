#pragma once
// The seven tools an outside assistant is offered, as "tools/list" shows them.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace wh::mcp {

// The longest search text and draft subject, written into the tools' descriptions.
inline constexpr int kMaxQueryAndSubjectChars = 500;

nlohmann::json integer_property(std::string_view description, std::int64_t maximum);

nlohmann::json tool_definition(std::string_view name, std::string_view title,
                               std::string_view description, bool read_only,
                               nlohmann::json properties, std::vector<std::string> required);

// The seven definitions in their fixed order, built once.
const std::vector<nlohmann::json>& tool_catalogue();

// True when `name` is one of the seven tools.
bool is_known_tool(std::string_view name);

} // namespace wh::mcp
