#pragma once
// The MIME parser (GMime) behind a small handle, so that GMime's headers stay out of the
// rest of the program. Parsing never throws; a message GMime cannot read is none.
#include <memory>
#include <optional>
#include <string_view>

using GMimeMessage = struct _GMimeMessage;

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

// Initialises GMime once per process; safe from any thread.
void ensure_gmime();

// Whether the parser's tolerant reading of encoded words, which looks from every "=?" to the
// next "?=", stays cheap on these bytes. Mail has its encoded words closed within a line; a
// value of thousands of unclosed openers would take minutes and is read by the rules instead.
bool tolerant_word_reading_is_cheap(std::string_view bytes);

} // namespace wh::mime
