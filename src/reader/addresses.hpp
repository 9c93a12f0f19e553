#pragma once
// What becomes of each picture address in a message: proxied, blocked, inlined or refused.
#include "reader/types.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace wh::reader {

enum class PictureKind { remote, content_id, data, fragment, refused };

struct PictureAddress {
    PictureKind kind = PictureKind::refused;
    std::string address; // remote: the full address; content id: the decoded id
};

PictureAddress classify_picture_address(std::string_view address);

std::string normalize_content_id(std::string_view id);

// The address to write for one picture reference, or none; counts remote and blocked pictures
// and missing inline pictures in `state`. Remote addresses in font-face blocks never load.
std::optional<std::string> picture_source(RenderState& state, const PictureContext& context,
                                          std::string_view address, bool in_font_face);

void add_inline_image(InlinePictureMap& map, std::string_view content_id,
                      std::string_view mime_type, std::string_view bytes);

} // namespace wh::reader
