#include "api/commands/answer.hpp"

#include "platform/memory.hpp"

#include <nlohmann/json.hpp>

namespace wh::api {

namespace {

// About the length of `value` written compactly: strings count once more an eighth for the
// escapes the writer adds, so a larger answer still fits what is set aside for it.
std::size_t estimated_length(const nlohmann::json& value)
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
        return text(value.get_ref<const std::string&>().size());
    case Type::binary:
        return value.get_binary().size() * 4 + 32;
    default:
        return 24;
    }
}

} // namespace

std::string write_answer(const nlohmann::json& value)
{
    std::string out;
    platform::reserve_prefaulted(out, estimated_length(value));
    nlohmann::detail::serializer<nlohmann::json> writer(
        nlohmann::detail::output_adapter<char, std::string>(out), ' ',
        nlohmann::json::error_handler_t::replace);
    writer.dump(value, false, false, 0);
    return out;
}

} // namespace wh::api
