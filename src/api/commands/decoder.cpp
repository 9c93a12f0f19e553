/*
 * Words the error sentences that the decoder templates return, so the templates only choose a
 * sentence and pass in its parts. A JSON value is first turned into a phrase by unexpected_text,
 * which uses float_text for fractional kinds and quote_for_error for strings, and invalid_type
 * then wraps that phrase. The functions keep no state and judge nothing: the caller has already
 * decided that the input is wrong.
 */
#include "api/commands/decoder.hpp"

#include <cmath>
#include <fmt/format.h>

namespace wh::api::bridge::detail {

namespace {

// A string as an error sentence quotes it: in double quotes, with quotes, backslashes and
// control characters escaped.
std::string quote_for_error(std::string_view text)
{
    std::string out = "\"";
    // Read as unsigned, since with a signed char the bytes of UTF-8 text above 0x7f would be
    // negative and be caught by the control character test below. As it stands they are copied
    // through unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7f)
                out += fmt::format("\\u{{{:x}}}", c);
            else
                out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

// The shortest digits that read back as the same number, written out in positional notation
// (1e20 as "100000000000000000000.0") and always with a decimal point, so that 5.0 does not
// look like the integer 5.
std::string float_text(double value)
{
    // Must come first: the code below would take "inf" for digits and add ".0" to it. NaN is the
    // one value that differs from itself.
    if (!std::isfinite(value))
        return value != value ? "NaN" : (value < 0 ? "-inf" : "inf");
    // fmt gives the shortest digits that round-trip but switches to an exponent for very large or
    // small numbers, as in "1e+20". The block below rewrites that form.
    std::string text = fmt::format("{}", value);
    auto e = text.find('e');
    if (e != std::string::npos) {
        int exponent = std::stoi(text.substr(e + 1));
        std::string mantissa = text.substr(0, e);
        bool negative = !mantissa.empty() && mantissa[0] == '-';
        // The sign is set aside so that only digits are counted, and is put back at the end.
        if (negative)
            mantissa.erase(0, 1);
        auto point = mantissa.find('.');
        int whole = static_cast<int>(point == std::string::npos ? mantissa.size() : point);
        std::string digits = mantissa;
        if (point != std::string::npos)
            digits.erase(point, 1);
        // For "1.5e-07" whole is 1, digits is "15" and position is -6, giving "0." with six zeros
        // and then "15". For "1e+20" position is 21 against one digit, so twenty zeros are
        // appended.
        int position = whole + exponent; // digits before the decimal point
        if (position <= 0)
            text = "0." + std::string(static_cast<std::size_t>(-position), '0') + digits;
        else if (position >= static_cast<int>(digits.size()))
            text = digits + std::string(static_cast<std::size_t>(position) - digits.size(), '0');
        else
            text = digits.substr(0, static_cast<std::size_t>(position)) + "." +
                   digits.substr(static_cast<std::size_t>(position));
        if (negative)
            text.insert(0, "-");
    }
    // Whole numbers arrive here without a point, from fmt directly ("5") or from the zero padding
    // above.
    if (text.find('.') == std::string::npos)
        text += ".0";
    return text;
}

} // namespace

std::string unexpected_text(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    // nlohmann's parser stores negative integers as signed and the others as unsigned. Each is
    // read in its own type, so values above the signed 64-bit maximum do not print as negative.
    case Json::value_t::number_integer:
        return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
        return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
        return "floating point `" + float_text(value.get<double>()) + "`";
    case Json::value_t::string:
        return "string " + quote_for_error(value.get_ref<const std::string&>());
    case Json::value_t::array:
        return "sequence";
    default:
        return "map";
    }
}

std::string invalid_type(const Json& value, std::string_view expected)
{
    return "invalid type: " + unexpected_text(value) + ", expected " + std::string(expected);
}

// Unlike invalid_type, this takes a finished phrase, such as "integer `70000`" or "map", because
// the kind was acceptable and only the value was not.
std::string invalid_value(std::string_view unexpected, std::string_view expected)
{
    return "invalid value: " + std::string(unexpected) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected)
{
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key)
{
    return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key)
{
    return "duplicate field `" + std::string(key) + "`";
}

// `names` must point to at least `count` entries, and they are listed in the order given. Three
// names give "one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view met, const std::string_view* names, std::size_t count)
{
    std::string list;
    if (count == 1) {
        list = "`" + std::string(names[0]) + "`";
    } else if (count == 2) {
        list = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    } else {
        list = "one of ";
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0)
                list += ", ";
            list += "`" + std::string(names[i]) + "`";
        }
    }
    return "unknown variant `" + std::string(met) + "`, expected " + list;
}

std::string length_text(std::string_view prefix, std::size_t fields)
{
    return std::string(prefix) + " with " + std::to_string(fields) +
           (fields == 1 ? " element" : " elements");
}

std::string sequence_length_text(std::size_t count)
{
    return count == 1 ? std::string("1 element in sequence")
                      : std::to_string(count) + " elements in sequence";
}

} // namespace wh::api::bridge::detail
