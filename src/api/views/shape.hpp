#pragma once
// The shape of a described type as JSON: which keys each object carries and what kind of value
// stands under each, derived from the same descriptions as the writer. The interface's
// imitation of the backend is checked against these shapes. Include only from .cpp files.
//
//   {"type": "string" | "boolean" | "number" | "null"}
//   {"type": "array", "items": shape}
//   {"type": "object", "keys": {key: shape, ...}}
//   {"type": "choice", "tag": "kind", "alternatives": {name: {key: shape, ...}, ...}}
// with "nullable": true added for an optional value.

#include "api/commands/describe.hpp"

#include <nlohmann/json.hpp>
#include <string>

namespace wh::api::bridge {

template <class T> nlohmann::json shape_of();

namespace detail {

inline nlohmann::json kind_shape(const char* type)
{
    return {{"type", type}};
}

template <class T> nlohmann::json field_shapes()
{
    auto keys = nlohmann::json::object();
    for_each_field<T>([&](const auto& field, std::size_t) {
        using Member = std::remove_cvref_t<decltype(std::declval<T&>().*(field.member))>;
        keys[std::string(field.key)] = shape_of<Member>();
    });
    return keys;
}

} // namespace detail

template <class T> nlohmann::json shape_of()
{
    if constexpr (std::is_void_v<T> || std::is_same_v<T, Unit>) {
        return detail::kind_shape("null");
    } else if constexpr (std::is_same_v<T, std::string> || DescribedEnum<T>) {
        return detail::kind_shape("string");
    } else if constexpr (std::is_same_v<T, bool>) {
        return detail::kind_shape("boolean");
    } else if constexpr (std::is_arithmetic_v<T>) {
        return detail::kind_shape("number");
    } else if constexpr (IsOptional<T>::value) {
        auto inner = shape_of<typename T::value_type>();
        inner["nullable"] = true;
        return inner;
    } else if constexpr (IsVector<T>::value) {
        return {{"type", "array"}, {"items", shape_of<typename T::value_type>()}};
    } else if constexpr (DescribedChoice<T>) {
        auto alternatives = nlohmann::json::object();
        [&]<std::size_t... I>(std::index_sequence<I...>)
        {
            ((alternatives[std::string(Record<std::variant_alternative_t<I, T>>::tag)] =
                  detail::field_shapes<std::variant_alternative_t<I, T>>()),
             ...);
        }
        (std::make_index_sequence<std::variant_size_v<T>>{});
        return {{"type", "choice"}, {"tag", Choice<T>::tag}, {"alternatives", alternatives}};
    } else if constexpr (DescribedFlatChoice<T>) {
        auto alternatives = nlohmann::json::object();
        std::apply(
            [&](const auto&... alternative) {
                (
                    [&] {
                        auto keys = nlohmann::json::object();
                        std::apply(
                            [&](const auto&... field) {
                                ((keys[std::string(field.key)] = shape_of<std::remove_cvref_t<
                                      decltype(std::declval<T&>().*(field.member))>>()),
                                 ...);
                            },
                            alternative.fields);
                        alternatives[std::string(alternative.tag)] = keys;
                    }(),
                    ...);
            },
            FlatChoice<T>::alternatives);
        return {{"type", "choice"}, {"tag", FlatChoice<T>::tag}, {"alternatives", alternatives}};
    } else if constexpr (DescribedRecord<T>) {
        return {{"type", "object"}, {"keys", detail::field_shapes<T>()}};
    } else {
        static_assert(sizeof(T) == 0, "this type has no description for the bridge");
    }
}

} // namespace wh::api::bridge
