#pragma once
// The MIME parser (GMime) behind a small handle, so that GMime's headers stay out of the
// rest of the program. Parsing never throws; a message GMime cannot read is none.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

using GMimeMessage = struct _GMimeMessage;
using GMimeParserOptions = struct _GMimeParserOptions;

namespace wh::mime {

// Hard bound on what we hand to the parser: anything larger is not mail we can show.
inline constexpr std::size_t max_message_bytes = 256u * 1024u * 1024u;

class ParsedMessage {
public:
    // A whole message, or a header block (with or without the blank line that ends it).
    static std::optional<ParsedMessage> parse(std::string_view bytes);

    GMimeMessage* get() const { return message_.get(); }

private:
    struct Unref {
        void operator()(GMimeMessage* message) const;
    };
    explicit ParsedMessage(GMimeMessage* message) : message_(message) {}
    std::unique_ptr<GMimeMessage, Unref> message_;
};

// Keeps the converter module of this charset loaded until the process ends, so that opening and
// closing its converters stays cheap however many other charsets are used in between.
void hold_charset(std::string_view name);

// Initialises GMime once per process; safe from any thread.
void ensure_gmime();

// Whether the parser's tolerant reading of encoded words, which looks from every "=?" to the
// next "?=", stays cheap on these bytes. Mail has its encoded words closed within a line; a
// value of thousands of unclosed openers would take minutes and is read by the rules instead.
bool tolerant_word_reading_is_cheap(std::string_view bytes);

// The parser's options for these bytes: its defaults (none), or the rules where the tolerant
// reading would not stay cheap. Call ensure_gmime first.
GMimeParserOptions* parser_options_for(std::string_view bytes);

// Holds the charsets of the encoded words ("=?name?B?" or "=?name?Q?") and of the RFC 2231
// parameters ("*=name'") in the bytes, so that their converters stay cheap to open (see
// hold_charset). The parser does it for the bytes it is given.
void hold_charsets_named_in(std::string_view bytes);

// The parser reads the address headers (From, Sender, Reply-To, To, Cc, Bcc) of every message
// it builds, the attached ones too, and a group inside a group by recursion: a value of a few
// hundred thousand unclosed groups ("g:g:g:...") ran the thread out of stack. Groups do not
// nest in mail, and no list of recipients comes near this many colons.
inline constexpr std::size_t max_address_colons = 1000;

// The bytes with the colons of every address header that holds more than max_address_colons
// of them made spaces, so that its addresses read as plain ones; none when no header does.
std::optional<std::string> without_deep_groups(std::string_view bytes);

} // namespace wh::mime
