#pragma once
// A stored message body turned into the inert, self-contained document the reader shows:
// nothing active survives, nothing is fetched except through the picture proxy, quoted history
// folds behind a button, and designed mail is recognised.
#include "mime/parts.hpp"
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

// The pictures of a stored body that its HTML can reference by content id.
InlinePictureMap inline_pictures_of(const mime::MessageBody& body);

// A stored body straight to its document: its own inline pictures, then the HTML or plain
// rendering as above.
RenderedBody render_stored_body(const mime::MessageBody& body, const ReaderOptions& options);

} // namespace wh::reader
