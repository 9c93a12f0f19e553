#pragma once
// Judging whether an attachment is dangerous: first by its name and type alone, then by its
// content (executable headers and the directory of ZIP archives, never decompressed).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wh::mime {

struct AttachmentVerdict {
    enum class Kind : std::uint8_t { None = 0, Caution = 1, Blocked = 2 };
    Kind kind = Kind::None;
    std::string sentence; // shown to the user as it stands; empty for None

    bool operator==(const AttachmentVerdict&) const = default;
};

AttachmentVerdict verdict_from_name(std::string_view name, std::string_view mime_type);
AttachmentVerdict check_attachment_safety(std::string_view bytes, std::string_view name,
                                          std::string_view mime_type);
// The sentence when the content check blocks the file.
std::optional<std::string> blocking_attachment_reason(std::string_view bytes, std::string_view name,
                                                      std::string_view mime_type);

// Without bidirectional and invisible characters, its words joined by single spaces.
std::string strip_bidi_controls(std::string_view text);
// Without C0 and C1 control characters and without trailing dots and spaces.
std::string strip_control_chars(std::string_view text);
// The text after the last "." when that dot is neither the first nor the last character.
std::optional<std::string> file_extension(std::string_view name);

} // namespace wh::mime
