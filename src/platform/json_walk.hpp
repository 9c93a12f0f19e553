#pragma once
// A base for walking a JSON text without building its value, for readers that only check its
// shape (keys, nesting) before reading it: every event goes on unless the walker overrides it,
// and a syntax error ends the walk.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

namespace wh::platform {

struct JsonShapeWalker {
    using Json = nlohmann::json;

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Json::number_integer_t) { return true; }
    bool number_unsigned(Json::number_unsigned_t) { return true; }
    bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
    bool string(Json::string_t&) { return true; }
    bool binary(Json::binary_t&) { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&)
    {
        return false;
    }
};

} // namespace wh::platform
