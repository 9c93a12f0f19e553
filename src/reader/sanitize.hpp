#pragma once
// A stored message body turned into the inert, self-contained document the reader shows:
// nothing active survives, nothing is fetched except through the picture proxy, quoted history
// folds behind a button, and designed mail is recognised.
#include "reader/types.hpp"

#include <optional>
#include <string_view>

namespace wh::reader {

// Never fails; every internal failure falls back to a stricter cleaning.
RenderedBody render_html_body(std::string_view html, const InlinePictureMap& inline_pictures,
                              const ReaderOptions& options);

// The one call for a stored message: its HTML body when it has one with any non-blank text,
// else its plain text.
RenderedBody render_message_body(const std::optional<std::string>& html_text,
                                 std::string_view plain_text,
                                 const InlinePictureMap& inline_pictures,
                                 const ReaderOptions& options);

} // namespace wh::reader
