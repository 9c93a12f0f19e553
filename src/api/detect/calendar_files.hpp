#pragma once
// Calendar files and invitation answers: a detected item or an invitation goes into the user's
// calendar as a one-event iCalendar file in a private folder that the desktop's opener hands
// to the calendar application; an answer to an invitation is stored on its message and, when
// the organiser wants one, sent as a reply message through the outbox.

#include "api/state/app_state.hpp"
#include "core/detected.hpp"
#include "core/invite.hpp"
#include "core/records.hpp"
#include "store/detection_queries.hpp"
#include "sync/api_error.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wh::api {

inline constexpr std::string_view calendar_write_prefix = "The calendar file couldn't be written: ";

// Where calendar files go; none when no folder can be chosen.
std::optional<std::filesystem::path> calendar_folder(const AppState& state);
// Creates the folder and its missing parents, each 0700, and sets an existing folder to 0700.
std::expected<void, std::string> ensure_calendar_folder(const std::filesystem::path& folder);
// A new file named after the title; an existing file is never replaced. The text is written
// to a temporary file first, so no partial file ever carries the name.
std::expected<std::filesystem::path, std::string>
write_calendar_file(const std::filesystem::path& folder, std::string_view title,
                    std::string_view text);
// The "file://" link the desktop's opener takes.
std::string calendar_file_url(const std::filesystem::path& path);
// The value in place of the first "%1$@", else of the first "%@".
std::string fill_text_placeholder(std::string_view template_text, std::string_view value);

struct CalendarFileWritten {
    std::filesystem::path path;
    bool opened = false;
    core::Timestamp addedAt{};
};

// Writes, opens (not in test-only mode) and records one calendar entry.
std::expected<CalendarFileWritten, sync::ApiError>
add_calendar_entry(const AppState& state, const core::CalendarEntry& entry);

struct InviteReplyOutcome {
    bool told = false;
    std::optional<std::string> organizer;
    std::optional<std::string> draftId;
};

// Whether the event is the user's own: its organiser is one of these sending addresses.
bool organised_by_one_of(const std::vector<core::Identity>& identities,
                         const core::CalendarInvite& invite);

// Stores the answer and queues the reply the organiser asked for.
std::expected<InviteReplyOutcome, sync::ApiError>
answer_invitation(const AppState& state, const store::StoredMessage& message,
                  const core::CalendarInvite& invite, core::InviteAnswer answer,
                  const std::optional<std::string>& subject_template,
                  const std::optional<std::string>& text_template);

} // namespace wh::api
