/*
 * Checks and converts the values of a parsed JSON record, ending the read at the first value of
 * the wrong kind. ObjectReader looks up a key and passes its value to one of the as_ functions,
 * with a text naming the record and the key. A failed check goes through fail, whose exception
 * read_payload turns into an error result. The reader refers to the parsed object without copying
 * it, so that object must outlive the reader.
 */
#include "core/stored_json_detail.hpp"

#include <limits>

namespace wh::core::json {

namespace {

std::string describe(std::string_view what, std::string_view problem)
{
    std::string out(what);
    out += ": ";
    out += problem;
    return out;
}

} // namespace

void fail(std::string message)
{
    throw JsonReadFailure(message);
}

std::string dump_compact(const OutJson& value)
{
    return platform::write_json_compact(value);
}

OutJson timestamp_value(const std::optional<Timestamp>& instant)
{
    return instant ? OutJson(platform::format_utc_timestamp(*instant)) : OutJson(nullptr);
}

ObjectReader::ObjectReader(const InJson& value, std::string_view what) : value_(value), what_(what)
{
    if (!value.is_object())
        fail(describe(what, "expected an object"));
}

// Null means the key is absent. A key that holds JSON null still gives a pointer, which is why has
// tests for both.
const InJson* ObjectReader::find(std::string_view key) const
{
    const auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
}

bool ObjectReader::has(std::string_view key) const
{
    const InJson* found = find(key);
    return found != nullptr && !found->is_null();
}

const InJson& ObjectReader::required(std::string_view key) const
{
    const InJson* found = find(key);
    if (found == nullptr)
        fail(describe(what_, "missing \"" + std::string(key) + "\""));
    return *found;
}

std::string ObjectReader::text(std::string_view key) const
{
    return as_text(required(key), describe(what_, key));
}

// Only a missing key gives the empty text. A key holding null reaches as_text and fails, unlike in
// optional_text.
std::string ObjectReader::text_or_empty(std::string_view key) const
{
    const InJson* found = find(key);
    return found ? as_text(*found, describe(what_, key)) : std::string();
}

std::optional<std::string> ObjectReader::optional_text(std::string_view key) const
{
    if (!has(key))
        return std::nullopt;
    return as_text(*find(key), describe(what_, key));
}

bool ObjectReader::boolean(std::string_view key) const
{
    return as_bool(required(key), describe(what_, key));
}

// The fallback covers a missing key only; null or a text such as "true" fails in as_bool.
bool ObjectReader::boolean_or(std::string_view key, bool fallback) const
{
    const InJson* found = find(key);
    return found ? as_bool(*found, describe(what_, key)) : fallback;
}

std::optional<Timestamp> ObjectReader::optional_timestamp(std::string_view key) const
{
    if (!has(key))
        return std::nullopt;
    return as_timestamp(*find(key), describe(what_, key));
}

std::string as_text(const InJson& value, std::string_view what)
{
    if (!value.is_string())
        fail(describe(what, "expected a text"));
    return value.get<std::string>();
}

bool as_bool(const InJson& value, std::string_view what)
{
    if (!value.is_boolean())
        fail(describe(what, "expected true or false"));
    return value.get<bool>();
}

std::int64_t as_int64(const InJson& value, std::string_view what)
{
    // Parsed whole numbers that are not negative are kept as unsigned, so they are compared with
    // the largest int64 before the cast: 9223372036854775808 is refused instead of turning
    // negative.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            fail(describe(what, "number out of range"));
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    // A number written as 1.0 is parsed as floating point, so it ends here too.
    fail(describe(what, "expected a whole number"));
}

std::uint16_t as_port(const InJson& value, std::string_view what)
{
    const std::int64_t number = as_int64(value, what);
    if (number < 0 || number > 65535)
        fail(describe(what, "port " + std::to_string(number) + " is out of range"));
    return static_cast<std::uint16_t>(number);
}

Timestamp as_timestamp(const InJson& value, std::string_view what)
{
    if (!value.is_string())
        fail(describe(what, "expected a date-time text"));
    const auto instant = platform::parse_utc_timestamp(value.get_ref<const std::string&>());
    if (!instant)
        fail(describe(what, "\"" + value.get<std::string>() + "\" is not a date-time"));
    return *instant;
}

// The list is returned by reference into value, so it is valid only as long as value is.
const InJson::array_t& as_array(const InJson& value, std::string_view what)
{
    if (!value.is_array())
        fail(describe(what, "expected a list"));
    return value.get_ref<const InJson::array_t&>();
}

} // namespace wh::core::json
