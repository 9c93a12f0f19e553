/*
 * Converts JSON into C++ values by choosing the code for each target type at compile time. decode
 * and decode_taking enter through decode_whole, and decode_value then picks a branch by type and
 * is called again for members and elements until it reaches scalars. The first error ends the work
 * and is passed up unchanged, so a sentence does not say where in the value it arose. A target may
 * be partly filled after a failure, so a result counts only when the returned Decoded holds no
 * error.
 */
#pragma once
// The one argument decoder: reads any described record, enumeration or choice from a JSON
// value, with the accepted shapes and error sentences the interface relies on
// ("missing field `id`", "invalid type: floating point `993.0`, expected u16", ...).
// Include only from .cpp files: it pulls in nlohmann-json.

#include "api/commands/describe.hpp"

#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace wh::api::bridge {

using Json = nlohmann::json;
// An error sentence of the decoder.
using Decoded = std::expected<void, std::string>;

namespace detail {

// How an error sentence describes the value that was met.
std::string unexpected_text(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view met, const std::string_view* names, std::size_t count);
// "struct R with N elements" / "with 1 element".
std::string length_text(std::string_view prefix, std::size_t fields);
// "N elements in sequence" / "1 element in sequence".
std::string sequence_length_text(std::size_t count);

// A JSON integer within [low, high]; `text` names the kind in errors.
template <class I> Decoded decode_integer(const Json& value, I& out, std::string_view text)
{
    // Tested first because nlohmann's is_number_integer() is also true for unsigned numbers, and
    // reading a large one as int64 would wrap. For a u16, 70000 exceeds 65535 and gives "invalid
    // value: integer `70000`, expected u16".
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
            return std::unexpected(invalid_value("integer `" + std::to_string(n) + "`", text));
        out = static_cast<I>(n);
        return {};
    }
    if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        // The lower bound of an unsigned target is 0, so -1 is refused here. The upper bound is
        // compared as unsigned, and only for positive n, because the maximum of uint64 cast to
        // int64 would become -1.
        if (n < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
            (n > 0 && static_cast<std::uint64_t>(n) >
                          static_cast<std::uint64_t>(std::numeric_limits<I>::max())))
            return std::unexpected(invalid_value("integer `" + std::to_string(n) + "`", text));
        out = static_cast<I>(n);
        return {};
    }
    // Floating-point numbers end here even when they are whole; nothing is rounded to fit.
    return std::unexpected(invalid_type(value, text));
}

// decode_value asks for this text for every integral type except bool, so a field of another
// integer type stops the build until it has a branch here. The assertion depends on T so that it
// fires only when that branch is chosen.
template <class T> constexpr std::string_view expected_text()
{
    if constexpr (std::is_same_v<T, std::string>)
        return "a string";
    else if constexpr (std::is_same_v<T, bool>)
        return "a boolean";
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return "u64";
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return "i64";
    else
        static_assert(sizeof(T) == 0, "not a scalar kind of the bridge");
}

} // namespace detail

// `J` is `const Json` or `Json`: from a JSON value of its own the decoder moves the texts out
// instead of copying them (a file's text in base64 is tens of megabytes).
template <class T, class J> Decoded decode_value(J& value, T& out);

namespace detail {

template <class T> std::string struct_text()
{
    return "struct " + std::string(Record<T>::name);
}

// Uses the alternative's record name, not its wire tag.
template <class V, class Alt> std::string variant_text()
{
    return "struct variant " + std::string(Choice<V>::type) + "::" + std::string(Record<Alt>::name);
}

// Reads the members of `object` into the fields of `out` (keys in byte order; nlohmann keeps
// an object's keys sorted and, for a repeated key, the last one). Keys of no field are skipped.
template <class T, class J> Decoded decode_fields_from_object(J& object, T& out)
{
    static_assert(fields_distinct<T>(), "two fields of this record share a key or a member");
    constexpr std::size_t n = field_count<T>();
    std::array<bool, n == 0 ? 1 : n> seen{};
    // Walks the keys that are present rather than the fields, so errors in values come out in key
    // order: with both "a" and "b" wrong, "a" is reported. A missing field is reported only once
    // every member present has decoded.
    for (const auto& [key, member] : object.items()) {
        Decoded result;
        bool handled = false;
        for_each_field<T>([&](const auto& field, std::size_t index) {
            // for_each_field cannot be left early, so after a match or an error the remaining
            // fields simply return.
            if (handled || !result || field.key != key)
                return;
            handled = true;
            if (seen[index]) {
                result = std::unexpected(duplicate_field(field.key));
                return;
            }
            seen[index] = true;
            result = decode_value(member, out.*(field.member));
        });
        if (!result)
            return result;
    }
    // Second pass, in declaration order, over the fields no key matched; the first required one
    // decides the error. An optional field is emptied even if the record's default filled it,
    // while a defaulted one is left alone, which relies on the caller having started `out` from
    // default_record.
    Decoded result;
    for_each_field<T>([&](const auto& field, std::size_t index) {
        if (!result || seen[index])
            return;
        if (field.presence == Presence::required)
            result = std::unexpected(missing_field(field.key));
        else if (field.presence == Presence::optional)
            out.*(field.member) = {};
    });
    return result;
}

// Reads `elements[first...]` into the fields of `out` in declaration order. Returns how many
// elements the fields took.
template <class T, class J>
std::expected<std::size_t, std::string> decode_fields_from_array(J& array, std::size_t first,
                                                                 T& out, const std::string& length)
{
    std::size_t next = first;
    Decoded result;
    for_each_field<T>([&](const auto& field, std::size_t index) {
        if (!result)
            return;
        // Only defaulted fields may run past the end; an optional one is an error here, unlike in
        // the object form. The length reported is the field's index, which leaves out elements
        // before `first`: [1] for a record of three required fields gives "invalid length 1".
        if (next >= array.size()) {
            if (field.presence == Presence::defaulted)
                return;
            result = std::unexpected(invalid_length(index, length));
            return;
        }
        result = decode_value(array[next++], out.*(field.member));
    });
    if (!result)
        return std::unexpected(result.error());
    return next - first;
}

template <class T, class J> Decoded decode_record(J& value, T& out)
{
    // Sets the values that defaulted fields keep, and discards whatever `out` held, even if
    // decoding then fails.
    out = default_record<T>();
    if (value.is_object())
        return decode_fields_from_object(value, out);
    if (value.is_array()) {
        // When every field is defaulted a short array is no error, so this text would never be
        // used and is not built.
        std::string length =
            all_defaulted<T>() ? std::string() : length_text(struct_text<T>(), field_count<T>());
        auto used = decode_fields_from_array(value, 0, out, length);
        if (!used)
            return std::unexpected(used.error());
        // Surplus elements are refused rather than ignored: three elements for two fields give
        // "invalid length 3, expected fewer elements in array".
        if (*used < value.size())
            return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
        return {};
    }
    return std::unexpected(invalid_type(value, struct_text<T>()));
}

// The position in `names` becomes the enumerator, so the second name yields the value 1;
// reordering the names changes what is decoded. The match is exact, including case, and `out` is
// untouched when nothing matches.
template <class E> Decoded enum_from_name(std::string_view name, E& out)
{
    const auto& names = Names<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            out = static_cast<E>(i);
            return {};
        }
    }
    return std::unexpected(unknown_variant(name, names.data(), names.size()));
}

template <class E> Decoded decode_enum(const Json& value, E& out)
{
    if (value.is_string())
        return enum_from_name(value.get_ref<const std::string&>(), out);
    // The second accepted form is an object whose single key is the name and whose value is null.
    // An empty object and one with several keys get the same error.
    if (value.is_object()) {
        if (value.size() != 1)
            return std::unexpected(invalid_value("map", "map with a single key"));
        auto member = value.begin();
        if (auto named = enum_from_name(member.key(), out); !named)
            return named;
        // `out` is already set at this point, so it can hold a new value although an error is
        // returned.
        if (!member.value().is_null())
            return std::unexpected(invalid_type(member.value(), "unit"));
        return {};
    }
    return std::unexpected(invalid_type(value, "string or map"));
}

// The tags follow the order of the variant's alternatives, so a position found in this array is
// also the variant index that decode_alternative expects.
template <class V> constexpr auto choice_tags()
{
    return []<std::size_t... I>(std::index_sequence<I...>)
    {
        return std::array<std::string_view, sizeof...(I)>{
            Record<std::variant_alternative_t<I, V>>::tag...};
    }
    (std::make_index_sequence<std::variant_size_v<V>>{});
}

template <class V>
Decoded decode_alternative(const Json& value, bool from_array, std::size_t index, V& out)
{
    Decoded result;
    [&]<std::size_t... I>(std::index_sequence<I...>)
    {
        (
            [&] {
                if (I != index)
                    return;
                using Alt = std::variant_alternative_t<I, V>;
                Alt alt = default_record<Alt>();
                if (!from_array) {
                    // The tag key is still in the object; it is passed over like any other key
                    // that belongs to no field.
                    result = decode_fields_from_object(value, alt);
                } else {
                    std::size_t fields = field_count<Alt>();
                    // Starts at 1 because element 0 is the tag, which the lengths in errors leave
                    // out too. A tag and two elements for an alternative of one field give
                    // "invalid length 2, expected 1 element in sequence".
                    auto used = decode_fields_from_array(
                        value, 1, alt, length_text(variant_text<V, Alt>(), fields));
                    if (!used)
                        result = std::unexpected(used.error());
                    else if (value.size() - 1 > *used)
                        result = std::unexpected(
                            invalid_length(value.size() - 1, sequence_length_text(*used)));
                }
                // Assigned only on success, so after an error `out` still holds its earlier
                // alternative.
                if (result)
                    out = std::move(alt);
            }(),
            ...);
    }
    (std::make_index_sequence<std::variant_size_v<V>>{});
    return result;
}

template <class V> Decoded decode_choice(const Json& value, V& out)
{
    static constexpr auto tags = choice_tags<V>();
    // Points into `value`, which is not changed while the pointer is in use.
    const Json* tag = nullptr;
    bool from_array = false;
    if (value.is_object()) {
        auto found = value.find(Choice<V>::tag);
        if (found == value.end())
            return std::unexpected(missing_field(Choice<V>::tag));
        tag = &*found;
    } else if (value.is_array()) {
        // An empty array has no tag element, so it gets the same error as an object without the
        // tag key.
        if (value.empty())
            return std::unexpected(missing_field(Choice<V>::tag));
        tag = &value[0];
        from_array = true;
    } else {
        return std::unexpected(
            invalid_type(value, "internally tagged enum " + std::string(Choice<V>::type)));
    }
    if (!tag->is_string())
        return std::unexpected(invalid_type(*tag, "variant identifier"));
    const auto& name = tag->get_ref<const std::string&>();
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (tags[i] == name)
            return decode_alternative(value, from_array, i, out);
    }
    return std::unexpected(unknown_variant(name, tags.data(), tags.size()));
}

} // namespace detail

// The order of the branches matters where types overlap: bool is also integral and must be caught
// before the integer branch, which has no text for it. A type that fits no branch fails to
// compile.
template <class T, class J> Decoded decode_value(J& value, T& out)
{
    static_assert(std::is_same_v<std::remove_const_t<J>, Json>);
    if constexpr (std::is_same_v<T, Unit>) {
        if (!value.is_null())
            return std::unexpected(detail::invalid_type(value, "unit"));
        return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string())
            return std::unexpected(detail::invalid_type(value, "a string"));
        // The constness of J decides between copying and moving. A move happens as soon as the
        // string is reached, so if a later member fails, the texts already read are gone from the
        // source.
        if constexpr (std::is_const_v<J>)
            out = value.template get_ref<const std::string&>();
        else
            out = std::move(value.template get_ref<std::string&>());
        return {};
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean())
            return std::unexpected(detail::invalid_type(value, "a boolean"));
        out = value.template get<bool>();
        return {};
    } else if constexpr (std::is_integral_v<T>) {
        return detail::decode_integer(value, out, detail::expected_text<T>());
    } else if constexpr (IsOptional<T>::value) {
        // Null means empty; anything else must fit the inner type, and errors name that type, so a
        // string given for an optional u16 says "expected u16".
        if (value.is_null()) {
            out.reset();
            return {};
        }
        typename T::value_type inner{};
        if constexpr (DescribedRecord<typename T::value_type>)
            inner = default_record<typename T::value_type>();
        auto result = decode_value(value, inner);
        if (result)
            out = std::move(inner);
        return result;
    } else if constexpr (IsVector<T>::value) {
        if (!value.is_array())
            return std::unexpected(detail::invalid_type(value, "a sequence"));
        // Collected apart from `out`, which is replaced only once every element has decoded. The
        // first bad element ends the loop with its own error.
        T items;
        items.reserve(value.size());
        for (auto& element : value) {
            typename T::value_type item{};
            if (auto result = decode_value(element, item); !result)
                return result;
            items.push_back(std::move(item));
        }
        out = std::move(items);
        return {};
    } else if constexpr (DescribedEnum<T>) {
        return detail::decode_enum(value, out);
    } else if constexpr (DescribedChoice<T>) {
        // decode_choice takes a const value, so texts inside an alternative are copied even when
        // the source may be moved from. decode_record below passes J on and keeps the moves.
        return detail::decode_choice(value, out);
    } else if constexpr (DescribedRecord<T>) {
        return detail::decode_record(value, out);
    } else {
        static_assert(sizeof(T) == 0, "this type has no description for the bridge");
    }
}

namespace detail {

// Owns the value being filled, so a half-decoded one is dropped on failure and callers see either
// a complete T or a sentence. T must be default constructible.
template <class T, class J> std::expected<T, std::string> decode_whole(J& value)
{
    T out{};
    if constexpr (DescribedRecord<T>)
        out = default_record<T>();
    if (auto result = decode_value(value, out); !result)
        return std::unexpected(std::move(result.error()));
    return out;
}

} // namespace detail

// Decodes a whole argument value; the error is the sentence that follows "{command}: ".
template <class T> std::expected<T, std::string> decode(const Json& value)
{
    return detail::decode_whole<T>(value);
}
// The same from a value of the caller's own, which is left with its texts moved out.
template <class T> std::expected<T, std::string> decode_taking(Json& value)
{
    // `value` is not const here, so J is deduced as Json and the string branch moves; in decode it
    // is deduced as const Json and copies.
    return detail::decode_whole<T>(value);
}

// Checks arguments by decoding them in full and dropping the result, so it accepts exactly what
// decode accepts and leaves `value` unchanged. An empty optional means the arguments are valid.
template <class T> std::optional<std::string> argument_error(const Json& value)
{
    auto result = decode<T>(value);
    if (result)
        return std::nullopt;
    return std::move(result.error());
}

} // namespace wh::api::bridge
