#include "platform/json.hpp"

#include "platform/memory.hpp"
#include "platform/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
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
struct TooLarge {};

// About what one value takes once read, beyond the text it holds: a value in its array with the
// array's spare room, an array or object with its own storage, a key with its tree node.
constexpr std::size_t kScalarCost = 32;
constexpr std::size_t kContainerCost = 80;
constexpr std::size_t kKeyCost = 96;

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

// Builds the value as the library's own reader does, refusing nesting beyond kMaxDepth and,
// when asked, a key met twice in one object. The library's reader with a callback is not used:
// after every object it closes it searches the enclosing array for a discarded element, so an
// array of a hundred thousand small objects took seconds and one of a few megabytes hours.
template <class Json> class CheckedReader : public nlohmann::detail::json_sax_dom_parser<Json> {
    using Base = nlohmann::detail::json_sax_dom_parser<Json>;

public:
    CheckedReader(Json& root, RepeatedKeys repeated, std::size_t max_memory)
        : Base(root), repeated_(repeated), memory_left_(max_memory)
    {
    }

    bool null()
    {
        take(kScalarCost);
        return Base::null();
    }
    bool boolean(bool value)
    {
        take(kScalarCost);
        return Base::boolean(value);
    }
    bool number_integer(typename Json::number_integer_t value)
    {
        take(kScalarCost);
        return Base::number_integer(value);
    }
    bool number_unsigned(typename Json::number_unsigned_t value)
    {
        take(kScalarCost);
        return Base::number_unsigned(value);
    }
    bool number_float(typename Json::number_float_t value, const typename Json::string_t& text)
    {
        take(kScalarCost);
        return Base::number_float(value, text);
    }
    bool string(typename Json::string_t& value)
    {
        take(kScalarCost + value.size());
        return Base::string(value);
    }
    bool binary(typename Json::binary_t& value)
    {
        take(kScalarCost + value.size());
        return Base::binary(value);
    }
    bool start_object(std::size_t length)
    {
        take(kContainerCost);
        enter();
        if (repeated_ == RepeatedKeys::refuse)
            open_objects_.emplace_back();
        return Base::start_object(length);
    }
    bool key(typename Json::string_t& key)
    {
        take(kKeyCost + key.size());
        // Every key is reported before its value, so a repeat is caught before anything is
        // merged.
        if (repeated_ == RepeatedKeys::refuse && !open_objects_.back().insert(key).second)
            throw DuplicateKey{key};
        return Base::key(key);
    }
    bool end_object()
    {
        --depth_;
        if (repeated_ == RepeatedKeys::refuse)
            open_objects_.pop_back();
        return Base::end_object();
    }
    bool start_array(std::size_t length)
    {
        take(kContainerCost);
        enter();
        return Base::start_array(length);
    }
    bool end_array()
    {
        --depth_;
        return Base::end_array();
    }

private:
    void take(std::size_t bytes)
    {
        if (bytes > memory_left_)
            throw TooLarge{};
        memory_left_ -= bytes;
    }
    void enter()
    {
        if (depth_ >= kMaxDepth)
            throw TooDeep{};
        ++depth_;
    }

    RepeatedKeys repeated_;
    std::size_t memory_left_;
    int depth_ = 0;
    std::vector<std::unordered_set<std::string>> open_objects_;
};

template <class Json>
JsonResult<Json> parse_checked(std::string_view text, RepeatedKeys repeated,
                               std::size_t max_memory = SIZE_MAX)
{
    // The library's reader takes a NUL byte for the end of the text, so "{...}\0{...}" would read
    // as its first value alone. A raw NUL is never valid JSON (inside a string it is written
    // \u0000), so such text is refused whole.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return std::unexpected(
            JsonError{"the text holds a NUL byte at offset " + std::to_string(nul)});
    try {
        Json value;
        CheckedReader<Json> reader(value, repeated, max_memory);
        Json::sax_parse(text.begin(), text.end(), &reader);
        return value;
    } catch (const DuplicateKey& duplicate) {
        return std::unexpected(
            JsonError{"the key \"" + duplicate.key + "\" occurs twice in one object"});
    } catch (const TooLarge&) {
        return std::unexpected(JsonError{"the value would take more than " +
                                             std::to_string(max_memory) + " bytes once read",
                                         false, true});
    } catch (const TooDeep&) {
        return std::unexpected(JsonError{
            "the value nests more than " + std::to_string(kMaxDepth) + " levels deep", true});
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

// Appends `text` escaped as the library's writer escapes valid UTF-8 (the quote, the backslash
// and the controls below 0x20; everything else as it is), a run at a time instead of a code
// point at a time. False, with `out` as it was, when `text` is not valid UTF-8.
bool append_escaped(std::string& out, std::string_view text)
{
    const std::size_t start = out.size();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    const auto* run = p;
    while (p < end) {
        // Eight plain bytes at a time: none below 0x20, none a quote or a backslash, none
        // above 0x7F.
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
            const std::uint64_t quotes = word ^ (ones * '"'), slashes = word ^ (ones * '\\');
            // A byte below 0x20, a zero byte of either comparison, or a high bit.
            const std::uint64_t special = ((word - ones * 0x20) & ~word) |
                                          ((quotes - ones) & ~quotes) |
                                          ((slashes - ones) & ~slashes) | word;
            if ((special & highs) != 0)
                break;
            p += 8;
        }
        if (p == end)
            break;
        const unsigned char c = *p;
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++p;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t length = utf8_sequence_length(p, end);
            if (length == 0) {
                out.resize(start);
                return false;
            }
            p += length;
            continue;
        }
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default: {
            constexpr char digits[] = "0123456789abcdef";
            out += "\\u00";
            out += digits[c >> 4];
            out += digits[c & 0xF];
        }
        }
        run = ++p;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    return true;
}

// `text` quoted and escaped onto `out` as the library writes it; the library itself writes
// texts that are not valid UTF-8, replacing what is broken.
void append_json_text(std::string& out, std::string_view text)
{
    out += '"';
    if (append_escaped(out, text)) {
        out += '"';
        return;
    }
    out.pop_back();
    out += nlohmann::json(std::string(text))
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The compact form, exactly as the library writes it, with texts escaped a run at a time: the
// library's own writer decodes every code point, which for a message body's answer of
// megabytes took longer than reading the body. Texts that are not valid UTF-8, and every
// value that is not a text, an object or an array, are left to the library.
template <class Json> class CompactWriter {
public:
    explicit CompactWriter(std::string& out)
        : out_(out), library_(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                              nlohmann::json::error_handler_t::replace)
    {
    }

    void write(const Json& value)
    {
        using Type = nlohmann::json::value_t;
        switch (value.type()) {
        case Type::object: {
            out_ += '{';
            bool first = true;
            for (auto item = value.cbegin(); item != value.cend(); ++item) {
                if (!first)
                    out_ += ',';
                first = false;
                append_json_text(out_, item.key());
                out_ += ':';
                write(item.value());
            }
            out_ += '}';
            return;
        }
        case Type::array: {
            out_ += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first)
                    out_ += ',';
                first = false;
                write(item);
            }
            out_ += ']';
            return;
        }
        case Type::string:
            append_json_text(out_, value.template get_ref<const std::string&>());
            return;
        default:
            library_.dump(value, false, false, 0);
            return;
        }
    }

private:
    std::string& out_;
    nlohmann::detail::serializer<Json> library_;
};

// Written into a buffer sized for the text up front: a message body's answer runs to
// megabytes, and growing the text by doubling touched about twice its size in fresh memory,
// which on a first call costs a page fault per page.
template <class Json> std::string write(const Json& value, int indent)
{
    std::string out;
    reserve_prefaulted(out, estimated_length(value));
    if (indent < 0) {
        CompactWriter<Json>(out).write(value);
        return out;
    }
    nlohmann::detail::serializer<Json> writer(
        nlohmann::detail::output_adapter<char, std::string>(out), ' ',
        nlohmann::json::error_handler_t::replace);
    writer.dump(value, true, false, static_cast<unsigned int>(indent));
    return out;
}

} // namespace

JsonResult<nlohmann::json> parse_json(std::string_view text, RepeatedKeys repeated)
{
    return parse_checked<nlohmann::json>(text, repeated);
}

JsonResult<nlohmann::json> parse_json(std::string_view text, RepeatedKeys repeated,
                                      std::size_t max_memory)
{
    return parse_checked<nlohmann::json>(text, repeated, max_memory);
}

JsonResult<nlohmann::ordered_json> parse_ordered_json(std::string_view text)
{
    return parse_checked<nlohmann::ordered_json>(text, RepeatedKeys::refuse);
}

std::string write_json_text(std::string_view text)
{
    std::string out;
    append_json_text(out, text);
    return out;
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
