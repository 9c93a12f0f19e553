#pragma once
// A conversation, or one message of it, prepared for paper: each message rendered as the
// reader shows it, cut out of its reader document, with its own styles confined to itself.

#include "api/commands/table.hpp"
#include "api/views/views.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace wh::api {

BodyResult<views::PrintView> thread_print(AppState& state, args::PrintArgs args);

// The reader stylesheet with its dark-theme rules disabled and its plain-text rules aimed at a
// printed plain message.
std::string print_stylesheet();

struct ReaderBodyParts {
    std::string body_class;
    std::string content;
};
// The body's class and inner HTML of a reader document; none when the document has no body.
std::optional<ReaderBodyParts> reader_body_parts(std::string_view document);

// The content with each well-formed style block moved to the front inside an @scope rule, and
// malformed ones dropped.
std::string scope_message_styles(std::string_view content);

} // namespace wh::api
