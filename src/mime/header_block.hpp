#pragma once
// The fields of a received message's header block, read the way the MIME parser reads the
// headers of a message, without building the message: a summary needs a dozen header values,
// and building (and freeing) a whole parsed message for each cost more than the rest of its
// filing together.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wh::mime {

struct HeaderField {
    std::string name;
    std::string raw_value; // everything after the colon, line ends and folding included

    bool operator==(const HeaderField&) const = default;
};

// What the message's own Content-Type declares.
struct DeclaredType {
    bool isReport = false;              // multipart/report: a read receipt or delivery report
    std::optional<std::string> charset; // the charset parameter as given

    bool operator==(const DeclaredType&) const = default;
};

struct HeaderFields {
    std::vector<HeaderField> fields; // in order
    DeclaredType type;

    bool operator==(const HeaderFields&) const = default;
};

// None when the bytes are not a message's headers: empty, beyond max_message_bytes, or a first
// line that is neither a field nor an mbox "From " line.
std::optional<HeaderFields> read_header_fields(std::string_view bytes);

// The same reading by the MIME parser building the whole message: the reference for the
// reading above, and what reads the few blocks whose reading depends on how the parser
// buffers its input.
std::optional<HeaderFields> parse_header_fields(std::string_view bytes);

// Whether read_header_fields reads these bytes on its own, without the parser.
bool reads_without_parser(std::string_view bytes);

} // namespace wh::mime
