#include "reader/text_runs.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_map>

namespace wh::reader {

namespace {

// Stand-ins are U+F0000 + number, four bytes that start with 0xF3; a document that holds any
// byte of the planes around them keeps its text as it is.
constexpr char32_t first_stand_in = 0xF0000;
constexpr std::size_t max_runs = 0xFFFE;        // U+FFFFE and U+FFFFF are noncharacters
constexpr std::size_t min_run_bytes = 4;        // shorter runs save nothing
constexpr char32_t first_unsafe_code = 0xC0000; // the first code point encoded with 0xF3

bool is_white(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_alnum(char c)
{
    return is_alpha(c) || (c >= '0' && c <= '9');
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool starts_with_nocase(std::string_view s, std::size_t at, std::string_view word)
{
    if (s.size() - at < word.size())
        return false;
    for (std::size_t k = 0; k < word.size(); ++k)
        if (lower(s[at + k]) != word[k])
            return false;
    return true;
}

// ASCII characters the parser reads as themselves in text: printable, not white space, not
// the start of markup or of a character reference.
constexpr auto plain_ascii = [] {
    std::array<bool, 128> table{};
    for (int c = 0x21; c < 0x7F; ++c)
        table[c] = c != '<' && c != '&';
    return table;
}();

std::size_t plain_multibyte(std::string_view s, std::size_t at);

// The length of the character at `at` when the parser reads it as itself, with no error and
// no replacement, and it is not white space; 0 otherwise. Only such characters go into runs.
inline std::size_t plain_character(std::string_view s, std::size_t at)
{
    unsigned char c = static_cast<unsigned char>(s[at]);
    if (c < 0x80)
        return plain_ascii[c] ? 1 : 0;
    return plain_multibyte(s, at);
}

std::size_t plain_multibyte(std::string_view s, std::size_t at)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[at + k]); };
    unsigned char c = byte(0);
    std::size_t length = c >= 0xC2 && c <= 0xDF   ? 2
                         : c >= 0xE0 && c <= 0xEF ? 3
                         : c >= 0xF0 && c <= 0xF2 ? 4
                                                  : 0;
    if (length == 0 || s.size() - at < length)
        return 0;
    char32_t code = c & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(k) & 0x3F);
    }
    bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    bool control = code <= 0x9F;
    bool noncharacter = (code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE;
    if (overlong || surrogate || control || noncharacter || code == 0xFEFF)
        return 0;
    return length;
}

// Anything in the document that could decode to a stand-in, or that the scan cannot follow
// without knowing the tree, hands the whole document over untouched.
bool scan_can_follow(std::string_view s)
{
    if (s.find('\xF3') != std::string_view::npos || s.find('\xF4') != std::string_view::npos)
        return false;
    if (s.find("<![CDATA[") != std::string_view::npos)
        return false;
    for (std::size_t at = s.find("&#"); at != std::string_view::npos; at = s.find("&#", at + 2)) {
        std::size_t k = at + 2;
        bool hex = k < s.size() && (s[k] == 'x' || s[k] == 'X');
        if (hex)
            ++k;
        std::uint64_t value = 0;
        for (; k < s.size(); ++k) {
            char c = s[k];
            int digit = c >= '0' && c <= '9'                        ? c - '0'
                        : hex && lower(c) >= 'a' && lower(c) <= 'f' ? lower(c) - 'a' + 10
                                                                    : -1;
            if (digit < 0)
                break;
            value = value * (hex ? 16 : 10) + digit;
            if (value >= first_unsafe_code)
                return false;
        }
    }
    return true;
}

// Attributes whose values the tree builder never reads (it does read an input's type, a
// font's colour, face and size in foreign content, and others); only these are stood in.
bool value_is_inert(std::string_view name)
{
    static constexpr std::string_view inert[] = {
        "href",  "src",    "style",   "class",   "id",          "alt",        "title",
        "width", "height", "bgcolor", "align",   "valign",      "background", "border",
        "dir",   "lang",   "colspan", "rowspan", "cellpadding", "cellspacing"};
    if (name.size() > 11)
        return false;
    char lowered[11];
    for (std::size_t k = 0; k < name.size(); ++k)
        lowered[k] = lower(name[k]);
    for (auto n : inert)
        if (n == std::string_view(lowered, name.size()))
            return true;
    return false;
}

// The character references a run may hold, written exactly so: the parser decodes each to
// one character that is neither white space nor markup, as it would any plain character.
struct Reference {
    std::string_view written;
    std::string_view decoded;
};
constexpr Reference simple_references[] = {{"&amp;", "&"}, {"&lt;", "<"},
                                           {"&gt;", ">"},  {"&quot;", "\""},
                                           {"&#39;", "'"}, {"&nbsp;", "\xC2\xA0"}};

const Reference* simple_reference(std::string_view s, std::size_t at)
{
    for (const auto& reference : simple_references)
        if (s.substr(at, reference.written.size()) == reference.written)
            return &reference;
    return nullptr;
}

// The length of a character or simple reference that can sit in a run; 0 for anything else.
inline std::size_t run_character(std::string_view s, std::size_t at, bool& referenced)
{
    unsigned char c = static_cast<unsigned char>(s[at]);
    if (c < 0x80 && plain_ascii[c])
        return 1;
    if (c == '&') {
        const Reference* reference = simple_reference(s, at);
        if (!reference)
            return 0;
        referenced = true;
        return reference->written.size();
    }
    return plain_character(s, at);
}

std::string decode_simple_references(std::string_view run)
{
    std::string decoded;
    decoded.reserve(run.size());
    for (std::size_t k = 0; k < run.size();) {
        const Reference* reference = run[k] == '&' ? simple_reference(run, k) : nullptr;
        if (reference) {
            decoded += reference->decoded;
            k += reference->written.size();
        } else {
            decoded += run[k++];
        }
    }
    return decoded;
}

void append_stand_in(std::string& out, std::size_t number)
{
    char32_t code = first_stand_in + static_cast<char32_t>(number);
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
}

// Writes the document with its runs stood in as the scan finds them, in order, so that no
// list of them is held for a second pass.
class StandIns {
public:
    // Prose stood in shrinks a message to a fraction of its size (a quarter is common), so
    // the room asked for up front is that fraction: all of the input's size, taken and touched,
    // cost more fresh memory than the whole output.
    explicit StandIns(std::string_view html) : html_(html)
    {
        result_.html.reserve(html.size() / 3 + 64);
    }

    // `shared`: an attribute value; equal values share a stand-in, so that attributes the
    // tree builder compares (when it rebuilds formatting elements) compare as they did.
    void add(std::size_t begin, std::size_t end, bool referenced, bool shared)
    {
        if (full_)
            return;
        std::string_view run = html_.substr(begin, end - begin);
        if (referenced)
            run = result_.decoded.emplace_back(decode_simple_references(run));
        std::size_t number = result_.runs.size();
        if (shared) {
            auto [found, added] = numbers_.try_emplace(run, number);
            number = found->second;
        }
        if (number == result_.runs.size()) {
            if (number == max_runs) {
                full_ = true;
                return;
            }
            result_.runs.push_back(run);
        }
        result_.html.append(html_, copied_, begin - copied_);
        append_stand_in(result_.html, number);
        copied_ = end;
    }

    bool empty() const { return result_.runs.empty(); }

    StoodInText finish()
    {
        result_.html.append(html_, copied_);
        return std::move(result_);
    }

private:
    std::string_view html_;
    StoodInText result_;
    std::unordered_map<std::string_view, std::size_t> numbers_;
    std::size_t copied_ = 0;
    bool full_ = false;
};

struct Scan {
    std::string_view s;
    StandIns& stand_ins;
    std::size_t at = 0;
    bool failed = false; // markup the scan cannot follow

    // A quoted attribute value that is read as it stands: no character reference, no
    // carriage return, nothing the decoder replaces.
    void maybe_stand_in_value(std::string_view name, std::size_t begin, std::size_t end)
    {
        if (end - begin < min_run_bytes || !value_is_inert(name))
            return;
        bool referenced = false;
        if (scan_run(begin, end, referenced).stop != end)
            return;
        stand_ins.add(begin, end, referenced, true);
    }

    bool done() const { return at >= s.size(); }

    // From the first character of a tag's name to just past its '>' (or the end, where the
    // tokenizer drops the tag); returns the name, lowered.
    std::string_view tag()
    {
        const std::size_t name_begin = at;
        while (!done() && !is_white(s[at]) && s[at] != '/' && s[at] != '>')
            ++at;
        const std::string_view name = s.substr(name_begin, at - name_begin);
        enum {
            before_name,
            in_name,
            after_name,
            before_value,
            quoted,
            unquoted,
            after_quoted,
            self_closing
        } state = before_name;
        char quote = 0;
        std::size_t attribute_begin = 0;
        std::size_t attribute_end = 0;
        std::size_t value_begin = 0;
        while (!done()) {
            char c = s[at++];
            switch (state) {
            case before_name:
                if (c == '>')
                    return name;
                if (c == '/') {
                    state = self_closing;
                } else if (!is_white(c)) {
                    state = in_name;
                    attribute_begin = at - 1;
                }
                break;
            case in_name:
                if (c == '>' || is_white(c) || c == '/' || c == '=')
                    attribute_end = at - 1;
                if (c == '>')
                    return name;
                if (is_white(c))
                    state = after_name;
                else if (c == '/')
                    state = self_closing;
                else if (c == '=')
                    state = before_value;
                break;
            case after_name:
                if (c == '>')
                    return name;
                if (c == '/') {
                    state = self_closing;
                } else if (c == '=') {
                    state = before_value;
                } else if (!is_white(c)) {
                    state = in_name;
                    attribute_begin = at - 1;
                }
                break;
            case before_value:
                if (c == '>')
                    return name;
                if (c == '"' || c == '\'') {
                    quote = c;
                    state = quoted;
                    value_begin = at;
                } else if (!is_white(c)) {
                    state = unquoted;
                }
                break;
            case quoted: {
                // Nothing but the closing quote ends a quoted value.
                std::size_t close = c == quote ? at - 1 : s.find(quote, at);
                if (close == std::string_view::npos) {
                    at = s.size();
                    return name;
                }
                at = close + 1;
                state = after_quoted;
                maybe_stand_in_value(s.substr(attribute_begin, attribute_end - attribute_begin),
                                     value_begin, close);
                break;
            }
            case unquoted:
                if (c == '>')
                    return name;
                if (is_white(c))
                    state = before_name;
                break;
            case after_quoted:
            case self_closing:
                if (c == '>')
                    return name;
                if (c == '/' && state == after_quoted) {
                    state = self_closing;
                } else {
                    --at; // read again before an attribute name
                    state = before_name;
                    if (is_white(c))
                        ++at;
                }
                break;
            }
        }
        return name;
    }

    void skip_past(std::string_view end)
    {
        auto found = s.find(end, at);
        at = found == std::string_view::npos ? s.size() : found + end.size();
    }

    // From just past "<!--".
    void comment()
    {
        if (s.substr(at).starts_with(">")) {
            at += 1;
            return;
        }
        if (s.substr(at).starts_with("->")) {
            at += 2;
            return;
        }
        auto plain = s.find("-->", at);
        auto bang = s.find("--!>", at);
        if (bang < plain)
            at = bang + 4;
        else
            at = plain == std::string_view::npos ? s.size() : plain + 3;
    }

    // Past the text of a raw-text element, up to the '<' of the end tag that closes it.
    void raw_text(std::string_view name)
    {
        for (std::size_t from = at;;) {
            auto open = s.find("</", from);
            if (open == std::string_view::npos) {
                at = s.size();
                return;
            }
            std::size_t after = open + 2 + name.size();
            if (starts_with_nocase(s, open + 2, name) &&
                (after == s.size() || is_white(s[after]) || s[after] == '/' || s[after] == '>')) {
                at = open;
                return;
            }
            from = open + 2;
        }
    }

    // At '<' in the data state: past the markup it opens.
    void markup()
    {
        std::size_t rest = s.size() - at;
        if (rest >= 2 && s[at + 1] == '!') {
            if (s.substr(at + 2).starts_with("--")) {
                at += 4;
                comment();
            } else {
                // A doctype, or a bogus comment: both end at the first '>'.
                at += 2;
                skip_past(">");
            }
            return;
        }
        if (rest >= 2 && s[at + 1] == '?') {
            at += 2;
            skip_past(">");
            return;
        }
        if (rest >= 3 && s[at + 1] == '/') {
            if (is_alpha(s[at + 2])) {
                at += 2;
                tag();
            } else if (s[at + 2] == '>') {
                at += 3;
            } else {
                at += 2;
                skip_past(">");
            }
            return;
        }
        if (rest >= 2 && is_alpha(s[at + 1])) {
            ++at;
            start_tag(tag());
            return;
        }
        ++at; // a '<' that is text
    }

    void start_tag(std::string_view raw_name)
    {
        char lowered[16];
        if (raw_name.size() > sizeof lowered)
            return; // longer than any name below
        for (std::size_t k = 0; k < raw_name.size(); ++k)
            lowered[k] = lower(raw_name[k]);
        const std::string_view name(lowered, raw_name.size());
        // Elements whose content the tree builder reads differently in places the scan does
        // not track (foreign content, select lists, script escapes, no-script handling).
        if (name == "svg" || name == "math" || name == "select" || name == "noscript" ||
            name == "plaintext") {
            failed = true;
            return;
        }
        if (name == "title" || name == "textarea" || name == "style" || name == "xmp" ||
            name == "iframe" || name == "noembed" || name == "noframes" || name == "script") {
            std::size_t begin = at;
            raw_text(name);
            if (name == "script" &&
                s.substr(begin, at - begin).find("<!") != std::string_view::npos)
                failed = true;
        }
    }

    // At '&' in the data state: past the character reference it may start.
    void reference()
    {
        ++at;
        if (!done() && s[at] == '#')
            ++at;
        while (!done() && is_alnum(s[at]))
            ++at;
        if (!done() && s[at] == ';')
            ++at;
    }

    struct RunScan {
        std::size_t stop; // the first character that cannot sit in a run, or `limit`
        std::size_t end;  // the end of the last one there that is not white space
    };

    RunScan scan_run(std::size_t from, std::size_t limit, bool& referenced) const
    {
        RunScan run{from, from};
        while (run.stop < limit) {
            char c = s[run.stop];
            if (c == ' ' || c == '\t' || c == '\n') {
                ++run.stop;
                continue;
            }
            unsigned char u = static_cast<unsigned char>(c);
            std::size_t length =
                u < 0x80 && plain_ascii[u] ? 1 : run_character(s, run.stop, referenced);
            if (length == 0 || run.stop + length > limit)
                break;
            run.stop += length;
            run.end = run.stop;
        }
        return run;
    }

    // At a plain character in the data state: the end of the run it starts, white space
    // inside but not at its ends.
    std::size_t run_end(bool& referenced) const { return scan_run(at, s.size(), referenced).end; }
};

} // namespace

StoodInText stand_in_text_runs(std::string_view html)
{
    if (!scan_can_follow(html))
        return {};
    StandIns stand_ins(html);
    Scan scan{html, stand_ins};
    while (!scan.done() && !scan.failed) {
        char c = html[scan.at];
        if (c == '<') {
            scan.markup();
            continue;
        }
        bool referenced = false;
        if (run_character(html, scan.at, referenced) == 0) {
            if (c == '&')
                scan.reference();
            else
                ++scan.at;
            continue;
        }
        std::size_t end = scan.run_end(referenced);
        if (end - scan.at >= min_run_bytes)
            stand_ins.add(scan.at, end, referenced, false);
        scan.at = end;
    }
    if (scan.failed || stand_ins.empty())
        return {};
    return stand_ins.finish();
}

bool has_stand_ins(std::string_view text)
{
    return text.find('\xF3') != std::string_view::npos;
}

void restore_text_runs(std::string_view text, const std::vector<std::string_view>& runs,
                       std::string& out)
{
    std::size_t from = 0;
    for (auto at = text.find('\xF3'); at != std::string_view::npos; at = text.find('\xF3', from)) {
        out.append(text, from, at - from);
        from = at + 1;
        if (text.size() - at < 4) {
            out += text[at];
            continue;
        }
        auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
        char32_t code = (char32_t(byte(0) & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) |
                        (char32_t(byte(2) & 0x3F) << 6) | char32_t(byte(3) & 0x3F);
        if (code >= first_stand_in && code - first_stand_in < runs.size()) {
            out += runs[code - first_stand_in];
            from = at + 4;
        } else {
            out += text[at];
        }
    }
    out.append(text, from);
}

} // namespace wh::reader
