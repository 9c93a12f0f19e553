#include "imap/response.hpp"

#include "imap/text_case.hpp"

#include <algorithm>
#include <charconv>

namespace wh::imap {

namespace {

char upper_char(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equals_upper(std::string_view text, std::string_view upper_name)
{
    if (text.size() != upper_name.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (upper_char(text[i]) != upper_name[i]) {
            return false;
        }
    }
    return true;
}

bool all_digits(std::string_view text)
{
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

std::optional<std::uint64_t> parse_count(std::string_view digits)
{
    if (!all_digits(digits) || digits.size() > 12) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
}

// Where a literal announcement "{N}" or "{N+}" ends a line segment, its size.
std::optional<std::uint64_t> literal_size_at_end(std::string_view segment)
{
    if (segment.empty() || segment.back() != '}') {
        return std::nullopt;
    }
    std::size_t close = segment.size() - 1;
    std::size_t end = close;
    if (end > 0 && segment[end - 1] == '+') {
        --end;
    }
    std::size_t open = end;
    while (open > 0 && segment[open - 1] >= '0' && segment[open - 1] <= '9') {
        --open;
    }
    if (open == 0 || segment[open - 1] != '{' || open == end) {
        return std::nullopt;
    }
    // A size too long to read is still a literal announcement, and far beyond any limit.
    return parse_count(segment.substr(open, end - open)).value_or(UINT64_MAX);
}

// True when a line piece of a response ends in the free text of a status response or of a
// continuation request ("A1 NO over quota {5}", "+ go ahead {3}"): that text runs to the end of
// the line and announces no literal. Only a response code, before its "]", may hold one.
// `head` is the response's first line, `first` tells whether the piece is that line.
bool ends_in_status_text(std::string_view head, std::string_view piece, bool first)
{
    if (head.starts_with('+')) {
        return true;
    }
    const auto tag_end = head.find(' ');
    if (tag_end == std::string_view::npos || tag_end == 0) {
        return false;
    }
    const auto status_start = tag_end + 1;
    const auto status_end = std::min(head.find(' ', status_start), head.size());
    const auto status = head.substr(status_start, status_end - status_start);
    const bool untagged = head.substr(0, tag_end) == "*";
    if (!equals_upper(status, "OK") && !equals_upper(status, "NO") &&
        !equals_upper(status, "BAD") &&
        !(untagged && (equals_upper(status, "BYE") || equals_upper(status, "PREAUTH")))) {
        return false;
    }
    if (!first) {
        // Reached only past a literal inside the response code, which ends at its "]".
        return piece.find(']') != std::string_view::npos;
    }
    if (status_end + 1 < piece.size() && piece[status_end + 1] == '[') {
        if (piece.find(']', status_end + 2) != std::string_view::npos) {
            return true;
        }
        // A code still open at the end of the line carries a literal only inside a list of its
        // values ("[BADCHARSET ({5}"); "[ALERT {5}" is text, and taking it for a literal would
        // swallow the next response (or wait for bytes that never come).
        const auto code = piece.substr(status_end + 2);
        return std::count(code.begin(), code.end(), '(') <=
               std::count(code.begin(), code.end(), ')');
    }
    return true;
}

std::unexpected<ParseError> fail(std::string text)
{
    return std::unexpected(ParseError{std::move(text)});
}

std::size_t text_cost(const std::string& text)
{
    // Short texts live inside the string itself.
    return text.capacity() > 15 ? text.capacity() + 1 : 0;
}

class Parser {
public:
    Parser(std::string_view input, const ResponseLimits& limits) : s_(input), limits_(limits) {}

    std::expected<Response, ParseError> response()
    {
        Response r;
        if (s_.starts_with('+')) {
            r.kind = Response::Kind::continuation;
            pos_ = 1;
            if (pos_ < s_.size() && s_[pos_] == ' ') {
                ++pos_;
            }
            r.text = std::string(s_.substr(pos_));
            return r;
        }
        if (s_.starts_with("* ")) {
            pos_ = 2;
            auto word = bare_word();
            if (word.empty()) {
                return fail("missing response name");
            }
            if (all_digits(word)) {
                auto n = parse_count(word);
                if (!n || *n > 0xFFFFFFFFu) {
                    return fail("number out of range");
                }
                r.kind = Response::Kind::data;
                r.number = static_cast<std::uint32_t>(*n);
                if (!eat(' ')) {
                    return fail("missing response name after number");
                }
                auto name = bare_word();
                if (name.empty()) {
                    return fail("missing response name after number");
                }
                r.name = ascii_upper(name);
                if (auto ok = data_values(r); !ok) {
                    return std::unexpected(ok.error());
                }
                if (r.name == "FETCH") {
                    if (auto ok = fetch_uid_readable(r); !ok) {
                        return std::unexpected(ok.error());
                    }
                }
                return r;
            }
            if (auto status = status_of(word, true)) {
                r.kind = Response::Kind::status;
                r.status = *status;
                if (auto ok = status_rest(r); !ok) {
                    return std::unexpected(ok.error());
                }
                return r;
            }
            r.kind = Response::Kind::data;
            r.name = ascii_upper(word);
            if (auto ok = data_values(r); !ok) {
                return std::unexpected(ok.error());
            }
            return r;
        }
        auto tag = bare_word();
        if (tag.empty() || tag == "*" || tag.find_first_of("+{\"") != std::string_view::npos) {
            return fail("response without a tag");
        }
        r.kind = Response::Kind::tagged;
        r.tag = std::string(tag);
        if (!eat(' ')) {
            return fail("tagged response without a status");
        }
        auto status = status_of(bare_word(), false);
        if (!status) {
            return fail("tagged response without OK, NO or BAD");
        }
        r.status = *status;
        if (auto ok = status_rest(r); !ok) {
            return std::unexpected(ok.error());
        }
        return r;
    }

private:
    std::string_view s_;
    const ResponseLimits& limits_;
    std::size_t pos_ = 0;
    // What the values read so far cost in memory. A value costs far more than the bytes it was
    // written in, so a response within the size limit could otherwise take gigabytes; one that
    // costs more than a command may keep would be refused after parsing anyway.
    std::size_t cost_ = 0;

    bool charge(std::size_t bytes)
    {
        cost_ += bytes;
        return cost_ <= limits_.max_kept;
    }

    bool at_end() const { return pos_ >= s_.size(); }

    bool eat(char c)
    {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // A run of characters up to the next space (the tag, the response name or number).
    std::string_view bare_word()
    {
        const auto start = pos_;
        while (pos_ < s_.size() && s_[pos_] != ' ') {
            ++pos_;
        }
        return s_.substr(start, pos_ - start);
    }

    static std::optional<Status> status_of(std::string_view word, bool untagged)
    {
        if (equals_upper(word, "OK")) {
            return Status::ok;
        }
        if (equals_upper(word, "NO")) {
            return Status::no;
        }
        if (equals_upper(word, "BAD")) {
            return Status::bad;
        }
        if (untagged && equals_upper(word, "BYE")) {
            return Status::bye;
        }
        if (untagged && equals_upper(word, "PREAUTH")) {
            return Status::preauth;
        }
        return std::nullopt;
    }

    // A FETCH names its message's UID at most once, as a number from 1 written without leading
    // zeros; anything else could file a message under the wrong UID.
    static std::expected<void, ParseError> fetch_uid_readable(const Response& r)
    {
        if (r.values.empty() || !r.values[0].is_list()) {
            return {};
        }
        const auto& items = r.values[0].items;
        bool seen = false;
        for (std::size_t i = 0; i < items.size(); i += 2) {
            if (!items[i].is_atom("UID")) {
                continue;
            }
            if (seen) {
                return fail("UID given twice in one FETCH");
            }
            seen = true;
            if (i + 1 >= items.size() || !items[i + 1].is_atom()) {
                return fail("FETCH without a UID value");
            }
            const auto& text = items[i + 1].text;
            const auto uid = parse_count(text);
            if (!uid || *uid == 0 || *uid > 0xFFFFFFFFu || text.front() == '0') {
                return fail("FETCH with an invalid UID");
            }
        }
        return {};
    }

    std::expected<void, ParseError> data_values(Response& r)
    {
        if (at_end()) {
            return {};
        }
        if (!eat(' ')) {
            return fail("unexpected character after the response name");
        }
        return values(r.values, '\0', 0);
    }

    std::expected<void, ParseError> status_rest(Response& r)
    {
        if (at_end()) {
            return {};
        }
        if (!eat(' ')) {
            return fail("unexpected character after the status");
        }
        if (eat('[')) {
            ResponseCode code;
            const auto name_start = pos_;
            while (pos_ < s_.size() && s_[pos_] != ' ' && s_[pos_] != ']') {
                ++pos_;
            }
            code.name = ascii_upper(s_.substr(name_start, pos_ - name_start));
            if (code.name.empty()) {
                return fail("empty response code");
            }
            if (eat(' ')) {
                const auto raw_start = pos_;
                auto parsed = values(code.args, ']', 0);
                if (!parsed || !eat(']')) {
                    // Codes we cannot tokenise keep their raw text; the code ends at the next "]".
                    code.args.clear();
                    const auto close = s_.find(']', raw_start);
                    if (close == std::string_view::npos) {
                        return fail("response code without \"]\"");
                    }
                    pos_ = close + 1;
                }
                if (code.args.empty()) {
                    code.raw = std::string(s_.substr(raw_start, pos_ - 1 - raw_start));
                }
            } else if (!eat(']')) {
                return fail("response code without \"]\"");
            }
            r.code = std::move(code);
            eat(' ');
        }
        r.text = std::string(s_.substr(pos_));
        pos_ = s_.size();
        return {};
    }

    // Values separated by spaces, up to the end of input or the closing character.
    std::expected<void, ParseError> values(std::vector<Value>& out, char close, std::size_t depth)
    {
        while (true) {
            while (pos_ < s_.size() && s_[pos_] == ' ') {
                ++pos_;
            }
            if (at_end()) {
                if (close != '\0') {
                    return fail("list not closed");
                }
                return {};
            }
            const char c = s_[pos_];
            if (c == close) {
                return {};
            }
            if (out.size() == out.capacity()) {
                // The room grows as push_back would grow it, but is paid for first.
                const auto room = std::max<std::size_t>(1, out.capacity() * 2);
                if (!charge((room - out.capacity()) * sizeof(Value))) {
                    return fail("response too large");
                }
                out.reserve(room);
            }
            auto value = one_value(depth, close == ']');
            if (!value) {
                return std::unexpected(value.error());
            }
            if (!charge(text_cost(value->text))) {
                return fail("response too large");
            }
            out.push_back(std::move(*value));
        }
    }

    std::expected<Value, ParseError> one_value(std::size_t depth, bool in_code)
    {
        const char c = s_[pos_];
        if (c == '(') {
            if (depth + 1 > limits_.max_depth) {
                return fail("lists nested too deeply");
            }
            ++pos_;
            Value list;
            list.kind = Value::Kind::list;
            if (auto ok = values(list.items, ')', depth + 1); !ok) {
                return std::unexpected(ok.error());
            }
            ++pos_; // the ")"
            return list;
        }
        if (c == '"') {
            return quoted();
        }
        if (c == '{' || (c == '~' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '{')) {
            return literal();
        }
        return atom(in_code);
    }

    std::expected<Value, ParseError> quoted()
    {
        ++pos_;
        Value v;
        v.kind = Value::Kind::string;
        while (pos_ < s_.size()) {
            char c = s_[pos_++];
            if (c == '"') {
                return v;
            }
            if (c == '\r' || c == '\n') {
                return fail("line break inside a quoted string");
            }
            if (c == '\\') {
                if (pos_ >= s_.size()) {
                    break;
                }
                c = s_[pos_++];
            }
            v.text += c;
        }
        return fail("quoted string not closed");
    }

    std::expected<Value, ParseError> literal()
    {
        if (s_[pos_] == '~') {
            ++pos_;
        }
        ++pos_; // "{"
        const auto start = pos_;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
            ++pos_;
        }
        auto size = parse_count(s_.substr(start, pos_ - start));
        eat('+');
        if (!size || !eat('}')) {
            return fail("malformed literal");
        }
        if (*size > limits_.max_literal) {
            return fail("literal too large");
        }
        eat('\r');
        if (!eat('\n')) {
            return fail("literal announcement not at the end of a line");
        }
        if (s_.size() - pos_ < *size) {
            return fail("literal shorter than announced");
        }
        Value v;
        v.kind = Value::Kind::string;
        v.text = std::string(s_.substr(pos_, *size));
        pos_ += *size;
        return v;
    }

    std::expected<Value, ParseError> atom(bool in_code)
    {
        const auto start = pos_;
        bool sections = !in_code;
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '\r' || c == '\n') {
                break;
            }
            if (c == ']' && in_code) {
                break;
            }
            if (c == '[' && sections) {
                // A section such as BODY[HEADER.FIELDS (FROM TO)] belongs to the atom, spaces and
                // parentheses included.
                const auto open = pos_;
                std::size_t nesting = 0;
                while (pos_ < s_.size()) {
                    const char d = s_[pos_++];
                    if (d == '\r' || d == '\n') {
                        break;
                    }
                    if (d == '[') {
                        ++nesting;
                    } else if (d == ']' && --nesting == 0) {
                        break;
                    }
                }
                if (nesting != 0) {
                    // A bracket that never closes is a plain character of the atom, as in a
                    // folder named "a[b". The rest of the atom is read without sections, so a
                    // run of such brackets is read once, not once per bracket.
                    pos_ = open + 1;
                    sections = false;
                }
                continue;
            }
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                return fail("control character in an atom");
            }
            ++pos_;
        }
        if (pos_ == start) {
            return fail(std::string("unexpected character '") + s_[pos_] + "'");
        }
        Value v;
        v.text = std::string(s_.substr(start, pos_ - start));
        v.kind = equals_upper(v.text, "NIL") ? Value::Kind::nil : Value::Kind::atom;
        return v;
    }
};

} // namespace

bool Value::is_atom(std::string_view name) const
{
    if (kind != Kind::atom || text.size() != name.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (upper_char(text[i]) != upper_char(name[i])) {
            return false;
        }
    }
    return true;
}

std::optional<std::uint32_t> Value::number() const
{
    if (kind != Kind::atom) {
        return std::nullopt;
    }
    auto n = parse_count(text);
    if (!n || *n > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*n);
}

void ResponseFramer::feed(std::string_view bytes)
{
    // Everything handed out: a buffer grown for a large literal is given back at once rather
    // than kept for the life of the connection.
    if (start_ == buffer_.size() && buffer_.capacity() > (1u << 20)) {
        std::string().swap(buffer_);
        start_ = scan_ = segment_ = 0;
    }
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(0, start_);
        scan_ -= start_;
        segment_ -= start_;
        start_ = 0;
    }
    buffer_.append(bytes);
}

std::expected<std::optional<std::string_view>, ParseError> ResponseFramer::next()
{
    if (failed_) {
        return fail("the reply stream is unreadable");
    }
    auto too_big = [this]() -> std::unexpected<ParseError> {
        failed_ = true;
        return fail("response too large");
    };
    while (true) {
        if (literal_ > 0) {
            const auto take = std::min(literal_, buffer_.size() - scan_);
            scan_ += take;
            literal_ -= take;
            if (scan_ - start_ > limits_.max_response) {
                return too_big();
            }
            if (literal_ > 0) {
                return std::optional<std::string_view>{};
            }
            segment_ = scan_;
        }
        const auto lf = buffer_.find('\n', scan_);
        if (lf == std::string::npos) {
            scan_ = buffer_.size();
            if (scan_ - start_ > limits_.max_response) {
                return too_big();
            }
            return std::optional<std::string_view>{};
        }
        auto end = lf;
        if (end > segment_ && buffer_[end - 1] == '\r') {
            --end;
        }
        const std::string_view segment(buffer_.data() + segment_, end - segment_);
        auto size = literal_size_at_end(segment);
        if (size) {
            const std::string_view rest(buffer_.data() + start_, end - start_);
            const auto head = rest.substr(0, std::min(rest.find('\n'), rest.size()));
            if (ends_in_status_text(head, segment, segment_ == start_)) {
                size.reset();
            }
        }
        if (size) {
            if (*size > limits_.max_literal) {
                failed_ = true;
                return fail("literal too large");
            }
            scan_ = lf + 1;
            segment_ = scan_;
            literal_ = static_cast<std::size_t>(*size);
            // Room for the whole literal at once: growing step by step would copy it over and
            // over and leave a buffer up to twice its size.
            if (literal_ > buffer_.capacity() - buffer_.size()) {
                const auto kept = buffer_.size() - start_;
                std::string room;
                room.reserve(kept + literal_ + 4096);
                room.append(buffer_, start_, kept);
                buffer_.swap(room);
                scan_ -= start_;
                segment_ -= start_;
                start_ = 0;
            }
            continue;
        }
        if (lf + 1 - start_ > limits_.max_response) {
            return too_big();
        }
        const std::string_view response(buffer_.data() + start_, end - start_);
        start_ = lf + 1;
        scan_ = start_;
        segment_ = start_;
        if (response.empty()) {
            continue; // a stray blank line carries nothing
        }
        return std::optional<std::string_view>(response);
    }
}

std::expected<Response, ParseError> parse_response(std::string_view bytes,
                                                   const ResponseLimits& limits)
{
    if (bytes.size() > limits.max_response) {
        return fail("response too large");
    }
    return Parser(bytes, limits).response();
}

namespace {

std::size_t values_cost(const std::vector<Value>& values)
{
    std::size_t cost = values.capacity() * sizeof(Value);
    for (const auto& value : values) {
        cost += text_cost(value.text) + values_cost(value.items);
    }
    return cost;
}

} // namespace

std::size_t footprint(const Response& response)
{
    std::size_t cost = sizeof(Response) + text_cost(response.tag) + text_cost(response.text) +
                       text_cost(response.name) + values_cost(response.values);
    if (response.code) {
        cost += text_cost(response.code->name) + text_cost(response.code->raw) +
                values_cost(response.code->args);
    }
    return cost;
}

const char* status_name(Status status)
{
    switch (status) {
    case Status::ok:
        return "OK";
    case Status::no:
        return "NO";
    case Status::bad:
        return "BAD";
    case Status::bye:
        return "BYE";
    case Status::preauth:
        return "PREAUTH";
    }
    return "OK";
}

} // namespace wh::imap
