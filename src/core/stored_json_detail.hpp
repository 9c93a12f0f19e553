#pragma once
// Reading and writing stored JSON records with nlohmann-json. Include it only in the .cpp
// files that convert records; it is heavy.
//
// Writing builds an `OutJson` (keys stay in insertion order) and `dump_compact`s it.
// Reading goes through `read_payload`, which parses strictly (see platform/json.hpp) and hands an
// `ObjectReader` to the record's reader. The readers signal a bad value by throwing
// `JsonReadFailure`; `read_payload` turns that into a `JsonError`, so nothing thrown ever leaves
// it.

#include "core/stored_json.hpp"

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace wh::core::json {

using OutJson = nlohmann::ordered_json;
using InJson = nlohmann::json;

struct JsonReadFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(std::string message);

std::string dump_compact(const OutJson& value);

OutJson timestamp_value(const std::optional<Timestamp>& instant);
template <typename T> OutJson optional_value(const std::optional<T>& value)
{
    return value ? OutJson(*value) : OutJson(nullptr);
}

// Typed access to the keys of one object, with the defaults and refusals of stored JSON.
class ObjectReader {
public:
    // `what` names the record in failure texts ("template", "rule condition").
    ObjectReader(const InJson& value, std::string_view what);

    bool has(std::string_view key) const; // present and not null
    const InJson* find(std::string_view key) const;
    const InJson& required(std::string_view key) const;

    std::string text(std::string_view key) const; // required
    std::string text_or_empty(std::string_view key) const;
    std::optional<std::string> optional_text(std::string_view key) const;
    bool boolean(std::string_view key) const; // required
    bool boolean_or(std::string_view key, bool fallback) const;
    std::optional<Timestamp> optional_timestamp(std::string_view key) const;

    std::string_view what() const { return what_; }
    const InJson& value() const { return value_; }

private:
    const InJson& value_;
    std::string what_;
};

// Value checks that throw JsonReadFailure.
std::string as_text(const InJson& value, std::string_view what);
bool as_bool(const InJson& value, std::string_view what);
std::uint16_t as_port(const InJson& value, std::string_view what);
std::int64_t as_int64(const InJson& value, std::string_view what);
Timestamp as_timestamp(const InJson& value, std::string_view what);
const InJson::array_t& as_array(const InJson& value, std::string_view what);

template <typename Read>
auto read_payload(std::string_view text, Read&& read)
    -> std::expected<std::invoke_result_t<Read&, const InJson&>, JsonError>
{
    auto parsed = platform::parse_json(text);
    if (!parsed)
        return std::unexpected(parsed.error());
    try {
        return read(static_cast<const InJson&>(*parsed));
    } catch (const JsonReadFailure& failure) {
        return std::unexpected(JsonError{failure.what()});
    } catch (const nlohmann::json::exception& failure) {
        return std::unexpected(JsonError{failure.what()});
    }
}

} // namespace wh::core::json
