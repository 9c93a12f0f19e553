#include "platform/json.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <vector>

namespace wh::platform {

namespace {

struct DuplicateKey {
    std::string key;
};
struct TooDeep {};

// A hostile text of a few hundred kilobytes of "[" would overflow the stack; no JSON we read
// nests anywhere near this deep.
constexpr int kMaxDepth = max_json_depth;

// nlohmann's messages start with an internal tag ("[json.exception.parse_error.101] "),
// which means nothing to a reader of the sentence.
std::string without_tag(std::string message)
{
    if (!message.empty() && message.front() == '[') {
        auto close = message.find("] ");
        if (close != std::string::npos)
            message.erase(0, close + 2);
    }
    return message;
}

template <class Json> JsonResult<Json> parse_refusing_duplicates(std::string_view text)
{
    // One set of seen keys per object being read; the parser reports every key before its
    // value, so a repeat is caught before anything is merged.
    std::vector<std::unordered_set<std::string>> open_objects;
    auto watch = [&](int depth, typename Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
            if (depth >= kMaxDepth)
                throw TooDeep{};
            open_objects.emplace_back();
            break;
        case Json::parse_event_t::array_start:
            if (depth >= kMaxDepth)
                throw TooDeep{};
            break;
        case Json::parse_event_t::key:
            if (!open_objects.back().insert(parsed.template get<std::string>()).second)
                throw DuplicateKey{parsed.template get<std::string>()};
            break;
        case Json::parse_event_t::object_end:
            open_objects.pop_back();
            break;
        default:
            break;
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), watch);
    } catch (const DuplicateKey& duplicate) {
        return std::unexpected(
            JsonError{"the key \"" + duplicate.key + "\" occurs twice in one object"});
    } catch (const TooDeep&) {
        return std::unexpected(
            JsonError{"the value nests more than " + std::to_string(kMaxDepth) + " levels deep"});
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(JsonError{without_tag(e.what())});
    }
}

template <class Json> std::string write(const Json& value, int indent)
{
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

JsonResult<nlohmann::json> parse_json(std::string_view text)
{
    return parse_refusing_duplicates<nlohmann::json>(text);
}

JsonResult<nlohmann::ordered_json> parse_ordered_json(std::string_view text)
{
    return parse_refusing_duplicates<nlohmann::ordered_json>(text);
}

std::string write_json_compact(const nlohmann::ordered_json& value)
{
    return write(value, -1);
}
std::string write_json_compact(const nlohmann::json& value)
{
    return write(value, -1);
}
std::string write_json_pretty(const nlohmann::ordered_json& value)
{
    return write(value, 2);
}
std::string write_json_pretty(const nlohmann::json& value)
{
    return write(value, 2);
}

} // namespace wh::platform
