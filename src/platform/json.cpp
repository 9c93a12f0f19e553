#include "platform/json.hpp"

#include "platform/memory.hpp"

#include <algorithm>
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

// About the length of `value` written compactly: strings count once more an eighth for the
// escapes the writer adds, so a larger text still fits what is set aside for it.
template <class Json> std::size_t estimated_length(const Json& value)
{
    using Type = nlohmann::json::value_t;
    auto text = [](std::size_t size) { return size + size / 8 + 2; };
    switch (value.type()) {
    case Type::object: {
        std::size_t length = 2;
        for (const auto& [key, item] : value.items())
            length += text(key.size()) + 2 + estimated_length(item);
        return length;
    }
    case Type::array: {
        std::size_t length = 2;
        for (const auto& item : value)
            length += estimated_length(item) + 1;
        return length;
    }
    case Type::string:
        return text(value.template get_ref<const std::string&>().size());
    case Type::binary:
        return value.get_binary().size() * 4 + 32;
    default:
        return 24;
    }
}

// Written into a buffer sized for the text up front: a message body's answer runs to
// megabytes, and growing the text by doubling touched about twice its size in fresh memory,
// which on a first call costs a page fault per page.
template <class Json> std::string write(const Json& value, int indent)
{
    std::string out;
    reserve_prefaulted(out, estimated_length(value));
    nlohmann::detail::serializer<Json> writer(
        nlohmann::detail::output_adapter<char, std::string>(out), ' ',
        nlohmann::json::error_handler_t::replace);
    writer.dump(value, indent >= 0, false, static_cast<unsigned int>(std::max(indent, 0)));
    return out;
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
