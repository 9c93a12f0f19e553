#pragma once
// The small JSON settings files beside mail.sqlite: their records, defaults, readers and
// writers. A file that is missing, unreadable or not valid gives the defaults of its whole
// record, silently; a change rewrites the whole file as a private file (0600, written whole
// through a temporary file, so a crash never leaves half a record behind).

#include "core/stored_json.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wh::api {

inline constexpr std::string_view compose_file_name = "compose.json";
inline constexpr std::string_view desktop_file_name = "desktop.json";
inline constexpr std::string_view reader_file_name = "reader.json";
inline constexpr std::string_view privacy_file_name = "privacy.json";
inline constexpr std::string_view hygiene_file_name = "hygiene.json";
inline constexpr std::string_view assistants_file_name = "assistants.json";

// ---- compose.json

// The pre-send checks, in their fixed order.
enum class SendCheck : std::uint8_t {
    attachment,
    replyAll,
    sensitive,
    recipients,
    unfinished,
    duplicate,
};

std::string_view send_check_name(SendCheck check);
std::optional<SendCheck> send_check_from_name(std::string_view name);

struct SendCheckPrefs {
    std::set<SendCheck> off;
    std::int64_t replyAllLimit = 10;
    // Recipient address in lower case -> checks silenced for it; never an empty set.
    std::map<std::string, std::set<SendCheck>> quiet;

    bool operator==(const SendCheckPrefs&) const = default;
};

struct ComposePrefs {
    std::uint32_t undoSendSeconds = 10;
    SendCheckPrefs sendChecks;

    bool operator==(const ComposePrefs&) const = default;
};

// ---- desktop.json

struct DesktopSettings {
    bool keepRunning = true;
    bool openAtSignIn = false;
    bool notifyNewMail = true;
    bool checkForUpdates = true;

    bool operator==(const DesktopSettings&) const = default;
};

struct DesktopState {
    DesktopSettings settings;
    std::optional<std::int64_t> lastUpdateCheckMs;
    bool toldStillRunning = false;

    bool operator==(const DesktopState&) const = default;
};

// ---- reader.json

enum class RemoteImagesPolicy : std::uint8_t { trusted, ask, always };

std::string_view remote_images_policy_name(RemoteImagesPolicy policy);
// "trusted", "ask" or "always"; anything else is the decoder's sentence
// "unknown variant `x`, expected one of `trusted`, `ask`, `always`".
std::expected<RemoteImagesPolicy, std::string>
remote_images_policy_from_name(std::string_view name);

struct RemoteImagesPrefs {
    RemoteImagesPolicy policy = RemoteImagesPolicy::trusted;
    // Message keys whose pictures the user allowed, in the order they were allowed.
    std::vector<std::string> messages;
    // Sender addresses whose pictures always load.
    std::set<std::string> senders;

    bool operator==(const RemoteImagesPrefs&) const = default;
};

// ---- privacy.json

struct TallyCounts {
    std::uint32_t trackers = 0;
    std::uint32_t links = 0;
    std::uint32_t imageMessages = 0;
    std::uint32_t failedSenders = 0;

    bool operator==(const TallyCounts&) const = default;
};

// Dates are ISO calendar dates ("2025-03-14"); as texts of fixed width they sort by time.
struct PrivacyTally {
    std::map<std::string, TallyCounts> days;
    // Tally key of a message -> the day it was first counted.
    std::map<std::string, std::string> seen;

    bool operator==(const PrivacyTally&) const = default;
};

// True for a real calendar date written "YYYY-MM-DD".
bool is_calendar_date(std::string_view text);

// ---- hygiene.json

struct HygienePrefs {
    std::optional<std::int64_t> waitingOnDays;

    bool operator==(const HygienePrefs&) const = default;
};

inline constexpr std::int64_t min_waiting_on_days = 1;
inline constexpr std::int64_t max_waiting_on_days = 14;
std::int64_t clamp_waiting_on_days(std::int64_t days);

// ---- assistants.json

struct AssistantSettings {
    bool isOn = false;
    std::set<std::string> excludedAccounts;

    bool operator==(const AssistantSettings&) const = default;
};

struct AssistantCounts {
    std::uint32_t conversations = 0;
    std::uint32_t lookups = 0;
    std::uint32_t drafts = 0;

    bool operator==(const AssistantCounts&) const = default;
};

struct AssistantTally {
    // Local day -> assistant name -> counts.
    std::map<std::string, std::map<std::string, AssistantCounts>> days;
    std::optional<core::Timestamp> lastConnected;

    bool operator==(const AssistantTally&) const = default;
};

struct DraftMark {
    std::string client;
    std::vector<std::string> neverWrittenTo;
    core::Timestamp savedAt{};

    bool operator==(const DraftMark&) const = default;
};

struct DraftMarks {
    std::map<std::string, DraftMark> marks; // by draft id

    bool operator==(const DraftMarks&) const = default;
};

// The whole of assistants.json.
struct AssistantsState {
    AssistantSettings settings;
    AssistantTally tally;
    DraftMarks marks;

    bool operator==(const AssistantsState&) const = default;
};

// ---- intelligence.json, the morning-brief section

struct BriefPrefs {
    bool enabled = false;
    std::int64_t minute = 0;

    bool operator==(const BriefPrefs&) const = default;
};

// ---- Readers: the record, or none when the text is not a valid file of that kind.

std::optional<ComposePrefs> read_compose_prefs(std::string_view text);
std::optional<DesktopState> read_desktop_state(std::string_view text);
std::optional<RemoteImagesPrefs> read_remote_images_prefs(std::string_view text);
std::optional<PrivacyTally> read_privacy_tally(std::string_view text);
std::optional<HygienePrefs> read_hygiene_prefs(std::string_view text);
std::optional<AssistantsState> read_assistants_state(std::string_view text);
// The section's JSON text: null gives an empty optional inside; invalid gives none.
std::optional<std::optional<BriefPrefs>> read_brief_prefs(std::string_view section);

// ---- Writers: the whole record as the file's text. privacy.json is compact, the others
// indented by two spaces.

std::string settings_file_text(const ComposePrefs& prefs);
std::string settings_file_text(const DesktopState& state);
std::string settings_file_text(const RemoteImagesPrefs& prefs);
std::string settings_file_text(const PrivacyTally& tally);
std::string settings_file_text(const HygienePrefs& prefs);
std::string settings_file_text(const AssistantsState& state);

// The parsing of each record by its type, for the generic file readers.
template <class Record> std::optional<Record> read_settings_record(std::string_view text);
template <> inline std::optional<ComposePrefs> read_settings_record(std::string_view text)
{
    return read_compose_prefs(text);
}
template <> inline std::optional<DesktopState> read_settings_record(std::string_view text)
{
    return read_desktop_state(text);
}
template <> inline std::optional<RemoteImagesPrefs> read_settings_record(std::string_view text)
{
    return read_remote_images_prefs(text);
}
template <> inline std::optional<PrivacyTally> read_settings_record(std::string_view text)
{
    return read_privacy_tally(text);
}
template <> inline std::optional<HygienePrefs> read_settings_record(std::string_view text)
{
    return read_hygiene_prefs(text);
}
template <> inline std::optional<AssistantsState> read_settings_record(std::string_view text)
{
    return read_assistants_state(text);
}

// The file's path in the data folder; none without a data folder (nothing is then read or
// written).
inline std::optional<std::filesystem::path>
settings_file_path(const std::optional<std::filesystem::path>& data_folder, std::string_view name)
{
    if (!data_folder)
        return std::nullopt;
    return *data_folder / name;
}

// The file's whole contents; none when it is missing or cannot be read (a folder, no
// permission).
std::optional<std::string> read_small_file(const std::filesystem::path& path);

// The record in the file at `path`, or its defaults (no path, missing, unreadable, invalid).
template <class Record> Record read_settings_file(const std::optional<std::filesystem::path>& path)
{
    if (!path)
        return Record{};
    auto text = read_small_file(*path);
    if (!text)
        return Record{};
    return read_settings_record<Record>(*text).value_or(Record{});
}

// The sentence of a settings file that could not be written: "Settings couldn't be saved: "
// and the system's words.
struct SettingsWriteError {
    std::string message;
};

// Writes the text whole as a private file.
std::expected<void, SettingsWriteError> write_settings_text(const std::filesystem::path& path,
                                                            std::string_view text);

// Reads hygiene.json (none: no file) and, when it names a waiting-on period, returns it
// clamped to 1..14.
std::optional<std::int64_t>
waiting_on_days_from_file(const std::optional<std::filesystem::path>& path);

} // namespace wh::api
