/*
 * Turns plain strings into the byte and attachment values that test drafts hold, copying the
 * content so the caller's text may go afterwards. An attachment made without a content id keeps an
 * empty optional there.
 */
#pragma once
// Draft pieces the sending tests build their messages from.

#include "core/drafts.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace wh::test {

inline core::Bytes bytes(std::string_view text)
{
    return core::Bytes(text.begin(), text.end());
}

inline core::DraftAttachment attachment(std::string name, std::string type,
                                        std::string_view content,
                                        std::optional<std::string> content_id = std::nullopt)
{
    core::DraftAttachment a;
    a.filename = std::move(name);
    a.mimeType = std::move(type);
    a.data = bytes(content);
    a.contentId = std::move(content_id);
    return a;
}

} // namespace wh::test
