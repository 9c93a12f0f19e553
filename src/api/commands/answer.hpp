#pragma once
// The text of a command's answer.

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace wh::api {

// The same text as `platform::write_json_compact(value)`, written into a buffer sized for it
// up front: a message body's answer runs to megabytes, and growing the text by doubling
// touched about twice its size in fresh memory, which on a first call costs a page fault per
// page.
std::string write_answer(const nlohmann::json& value);

} // namespace wh::api
