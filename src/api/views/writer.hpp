#pragma once
// The one result writer: turns any described value into JSON. Every key of a record is
// written (absent values as null), objects keep their keys sorted by byte order at every level
// (nlohmann::json is a sorted map), choices become one object tagged by their tag key, and a
// number that is not finite becomes null. Include only from .cpp files: it pulls in
// nlohmann-json.

#include "api/commands/describe.hpp"

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <utility>

namespace wh::api::bridge {

template <class T> nlohmann::json write_value(const T& value);
template <class T>
requires(!std::is_lvalue_reference_v<T>) nlohmann::json write_value(T&& value);

namespace detail {

template <class T> void write_fields(nlohmann::json& object, const T& value)
{
    static_assert(fields_distinct<T>(), "two fields of this record share a key or a member");
    for_each_field<T>([&](const auto& field, std::size_t) {
        object[std::string(field.key)] = write_value(value.*(field.member));
    });
}

template <class T> nlohmann::json write_flat_choice(const T& value)
{
    using D = FlatChoice<T>;
    auto object = nlohmann::json::object();
    std::apply(
        [&](const auto&... alternatives) {
            (
                [&] {
                    if (value.*(D::kind) != alternatives.kind)
                        return;
                    object[std::string(D::tag)] = std::string(alternatives.tag);
                    std::apply(
                        [&](const auto&... fields) {
                            ((object[std::string(fields.key)] =
                                  write_value(value.*(fields.member))),
                             ...);
                        },
                        alternatives.fields);
                }(),
                ...);
        },
        D::alternatives);
    return object;
}

} // namespace detail

// The same for a value the caller gives up: its texts are moved into the result instead of
// copied, which for a rendered message is megabytes.
template <class T>
requires(!std::is_lvalue_reference_v<T>) nlohmann::json write_value(T&& value)
{
    if constexpr (std::is_same_v<T, std::string>) {
        return nlohmann::json(std::move(value));
    } else if constexpr (IsOptional<T>::value) {
        if (!value)
            return nullptr;
        return write_value(std::move(*value));
    } else if constexpr (DescribedRecord<T> && !DescribedChoice<T> && !DescribedFlatChoice<T>) {
        static_assert(fields_distinct<T>(), "two fields of this record share a key or a member");
        auto object = nlohmann::json::object();
        for_each_field<T>([&](const auto& field, std::size_t) {
            object[std::string(field.key)] = write_value(std::move(value.*(field.member)));
        });
        return object;
    } else {
        return write_value(static_cast<const T&>(value));
    }
}

template <class T> nlohmann::json write_value(const T& value)
{
    if constexpr (std::is_same_v<T, Unit>) {
        return nullptr;
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
        return value;
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(value))
            return nullptr;
        return static_cast<double>(value);
    } else if constexpr (std::is_integral_v<T>) {
        if constexpr (std::is_signed_v<T>)
            return static_cast<std::int64_t>(value);
        else
            return static_cast<std::uint64_t>(value);
    } else if constexpr (IsOptional<T>::value) {
        if (!value)
            return nullptr;
        return write_value(*value);
    } else if constexpr (IsVector<T>::value) {
        auto array = nlohmann::json::array();
        for (const auto& item : value)
            array.push_back(write_value(item));
        return array;
    } else if constexpr (DescribedEnum<T>) {
        auto index = static_cast<std::size_t>(value);
        const auto& names = Names<T>::names;
        return std::string(index < names.size() ? names[index] : std::string_view());
    } else if constexpr (DescribedChoice<T>) {
        return std::visit(
            [](const auto& alternative) {
                using Alt = std::remove_cvref_t<decltype(alternative)>;
                auto object = nlohmann::json::object();
                object[std::string(Choice<T>::tag)] = std::string(Record<Alt>::tag);
                detail::write_fields(object, alternative);
                return object;
            },
            value);
    } else if constexpr (DescribedFlatChoice<T>) {
        return detail::write_flat_choice(value);
    } else if constexpr (DescribedRecord<T>) {
        auto object = nlohmann::json::object();
        detail::write_fields(object, value);
        return object;
    } else {
        static_assert(sizeof(T) == 0, "this type has no description for the bridge");
    }
}

} // namespace wh::api::bridge
