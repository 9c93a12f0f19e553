#pragma once
// Small pieces the composing commands share.

#include "api/state/app_state.hpp"
#include "core/drafts.hpp"
#include "mime/parser.hpp"
#include "store/conversations.hpp"
#include "sync/engine.hpp"

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wh::api {

inline constexpr std::string_view too_large_sentence =
    "This file is larger than 25 MB, which most servers refuse, so it wasn't added.";

// Where shared files wait for a composer: the "Shared" folder in the data folder.
std::optional<std::filesystem::path> share_staging_directory(const AppState& state);
// Whether the path, with every link resolved, lies inside the share staging folder.
bool is_inside_share_staging(const AppState& state, const std::filesystem::path& path);

// Milliseconds since 1970 as an instant when it lies within the years -9999 to 9999.
std::optional<core::Timestamp> representable_ms(std::optional<std::int64_t> ms);

// Standard Base64 with "=" padding (RFC 4648); none for anything else.
std::optional<core::Bytes> decode_base64(std::string_view text);

// Starts keeping the draft's copy in the server's drafts folder, without waiting for it.
void start_server_copy(const std::shared_ptr<sync::SyncEngine>& engine, std::string draft_id);

// Tells the interface the Outbox changed and wakes the outbox loop.
void outbox_changed(const AppState& state, const MailServices& mail, bool wake);

// How long the downloads of a forwarded message's attachments may take: each one, and all of
// them together, so that a slow server cannot hold the composer for minutes. The attachments a
// forward carries together hold no more than a whole message may, whatever sizes the server
// gives its parts: the draft holds them all in memory.
struct ForwardDownloadLimits {
    std::chrono::steady_clock::duration each = std::chrono::seconds(30);
    std::chrono::steady_clock::duration total = std::chrono::seconds(60);
    std::uint64_t bytes = mime::max_message_bytes;
};

// Puts the source message's attachments on disk so that the draft factory can carry them.
// Only the program's own copy beside the database counts: a copy the user saved elsewhere may
// have been changed since, so the original is fetched from the server. Nothing here fails the
// command: an attachment that can't be fetched in time is left behind.
asio::awaitable<void> fetch_forwarded_attachments(const MailServices& mail,
                                                  const store::ConversationMessage& source,
                                                  ForwardDownloadLimits limits = {});

} // namespace wh::api
