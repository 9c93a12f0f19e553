#pragma once
// How a record that crosses the bridge describes its fields, once. The argument decoder, the
// result writer, the round-trip tests and the key sets the interface's imitation is checked
// against are all generated from these descriptions; no record has a hand-written reader or
// writer.
//
//   struct IdArgs { std::string id; };
//   template <> struct Record<IdArgs> {
//       static constexpr std::string_view name = "IdArgs";
//       static constexpr auto fields = std::make_tuple(required("id", &IdArgs::id));
//   };
//
// Value kinds follow from the member types: std::string, bool, the fixed-width integers,
// double (written only), std::optional<K>, std::vector<K>, a described record, an enumeration
// described by `Names`, a std::variant described by `Choice` (one object tagged by a key, each
// alternative a described record with `tag`), or a struct with a kind member described by
// `FlatChoice` (written only). The field order of `fields` is the declaration order: it fixes
// the array form and which missing field is reported first.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace wh::api::bridge {

// What the decoder does when a field's key is absent (or its array element missing).
enum class Presence : unsigned char {
    required,  // a missing-field or invalid-length error
    optional,  // the field is empty
    defaulted, // the field keeps the value of the record's default
};

template <class Owner, class Member> struct Field {
    std::string_view key;
    Member Owner::*member;
    Presence presence;
};

template <class Owner, class Member>
constexpr Field<Owner, Member> required(std::string_view key, Member Owner::*member)
{
    return {key, member, Presence::required};
}
template <class Owner, class Member>
constexpr Field<Owner, Member> optional(std::string_view key, Member Owner::*member)
{
    return {key, member, Presence::optional};
}
template <class Owner, class Member>
constexpr Field<Owner, Member> defaulted(std::string_view key, Member Owner::*member)
{
    return {key, member, Presence::defaulted};
}

// Specialised per record: `name` (the type name of error sentences) and `fields`. An
// alternative of a `Choice` also has `tag` (its wire name). A record whose defaults are not
// its member initialisers provides `static T make_default()`.
template <class T> struct Record;

// Specialised per enumeration: `type` and `names`, the wire names in declaration order; the
// enumerators must be 0, 1, 2 ... in that order.
template <class E> struct Names;

// Specialised per std::variant: `type` (its name in error sentences) and `tag` (the key
// holding the alternative's name: "kind" or "state").
template <class V> struct Choice;

// A record with a kind member written like a choice: `type`, `tag`, `kind` (the member
// pointer) and `alternatives`, a tuple of `alternative(...)` entries.
template <class T> struct FlatChoice;

template <class Owner, class KindEnum, class... Fields> struct FlatAlternative {
    KindEnum kind;
    std::string_view tag;
    std::tuple<Fields...> fields;
};
template <class Owner, class KindEnum, class... Members>
constexpr auto alternative(KindEnum kind, std::string_view tag, Field<Owner, Members>... fields)
{
    return FlatAlternative<Owner, KindEnum, Field<Owner, Members>...>{kind, tag,
                                                                      std::tuple{fields...}};
}
template <class Owner, class KindEnum>
constexpr auto alternative(KindEnum kind, std::string_view tag)
{
    return FlatAlternative<Owner, KindEnum>{kind, tag, std::tuple<>{}};
}

// The argument of a command that takes none: only JSON null.
struct Unit {
    bool operator==(const Unit&) const = default;
};

template <class T>
concept DescribedRecord = requires
{
    Record<T>::fields;
};
template <class T>
concept DescribedEnum = std::is_enum_v<T> && requires
{
    Names<T>::names;
};
template <class T>
concept DescribedFlatChoice = requires
{
    FlatChoice<T>::alternatives;
};

template <class T> struct IsOptional : std::false_type {
};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {
};
template <class T> struct IsVector : std::false_type {
};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {
};
template <class T> struct IsVariant : std::false_type {
};
template <class... Ts> struct IsVariant<std::variant<Ts...>> : std::true_type {
};

template <class T>
concept DescribedChoice = IsVariant<T>::value && requires
{
    Choice<T>::tag;
};

template <class T> constexpr std::size_t field_count()
{
    return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

// Calls f(field, index) for every field of T in declaration order.
template <class T, class F> constexpr void for_each_field(F&& f)
{
    [&]<std::size_t... I>(std::index_sequence<I...>)
    {
        (f(std::get<I>(Record<T>::fields), I), ...);
    }
    (std::make_index_sequence<field_count<T>()>{});
}

template <class T> T default_record()
{
    if constexpr (requires { Record<T>::make_default(); })
        return Record<T>::make_default();
    else
        return T{};
}

template <class T> constexpr bool all_defaulted()
{
    bool all = true;
    for_each_field<T>([&](const auto& field, std::size_t) {
        all = all && field.presence == Presence::defaulted;
    });
    return all;
}

// Shorthands for the descriptions.
#define WH_NAMES(E, TYPE, ...)                                                                     \
    template <> struct Names<E> {                                                                  \
        static constexpr std::string_view type = TYPE;                                             \
        static constexpr std::array names = {__VA_ARGS__};                                         \
    }

// A record: its type name and its fields in declaration order.
#define WH_RECORD(T, NAME, ...)                                                                    \
    template <> struct Record<T> {                                                                 \
        static constexpr std::string_view name = NAME;                                             \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__);                               \
    }
// An alternative of a choice: its record name, its wire name and its fields.
#define WH_ALTERNATIVE(T, NAME, TAG, ...)                                                          \
    template <> struct Record<T> {                                                                 \
        static constexpr std::string_view name = NAME;                                             \
        static constexpr std::string_view tag = TAG;                                               \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__);                               \
    }
#define WH_CHOICE(V, TYPE, TAG)                                                                    \
    template <> struct Choice<V> {                                                                 \
        static constexpr std::string_view type = TYPE;                                             \
        static constexpr std::string_view tag = TAG;                                               \
    }

} // namespace wh::api::bridge
