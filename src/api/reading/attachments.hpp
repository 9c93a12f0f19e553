#pragma once
// The attachment commands: saving into the download folder or where the user chooses, opening
// with the desktop's application, and showing a saved copy in its folder.

#include "api/commands/table.hpp"
#include "api/state/app_state.hpp"
#include "api/views/views.hpp"
#include "store/folders.hpp"

#include <optional>
#include <string>

namespace wh::api {

// An attachment ready to be written: its row, the name to save it under and its bytes.
struct FetchedAttachment {
    store::StoredAttachment row;
    std::string file_name;
    std::string bytes;
};

// Finds the attachment, refuses blocked names, takes its bytes from the store or the server,
// and refuses blocked content.
asio::awaitable<std::expected<FetchedAttachment, sync::ApiError>>
fetch_attachment(const MailServices& services, std::string attachment_id);

BodyResult<std::string> attachment_save(AppState& state, args::IdArgs args);
BodyResult<std::optional<std::string>> attachment_save_as(AppState& state, args::IdArgs args);
BodyResult<void> attachment_show_in_folder(AppState& state, args::IdArgs args);
BodyResult<views::AttachmentOpenView> attachment_open(AppState& state,
                                                      args::AttachmentOpenArgs args);

} // namespace wh::api
