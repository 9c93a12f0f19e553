#pragma once
// Small services on the application state that command bodies, the shell and background tasks
// share: the launch values, the command line's mailto: link, the records behind new-mail
// notifications, stored phishing reasons, assistants' draft marks and the state's accessors.

#include "api/state/app_state.hpp"
#include "core/stored_json.hpp"
#include "store/database.hpp"
#include "store/secrets.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wh::api {

// The values the interface asks for once at launch; none for an empty slot.
struct LaunchValues {
    std::optional<std::string> mailto;
    std::optional<std::string> share;
    std::optional<std::string> thread;

    bool operator==(const LaunchValues&) const = default;
};

// Takes the three launch values out, leaving the slots empty, so only the first caller of a run
// receives them. Holds the mailto mutex while it takes the share and thread values.
LaunchValues take_launch_values(AppState& state);

// The first argument that, trimmed, begins with "mailto:" (ASCII letters in any case), trimmed
// and otherwise as given.
std::optional<std::string> find_mailto_argument(std::span<const std::string> arguments);

// What a new-mail notification needs of one message.
struct NewMailNotice {
    std::string id;
    std::string threadID;
    std::string fromName;
    std::string fromAddress;
    std::string subject;
    std::string snippet;
    std::string categoryID;
    core::Timestamp date{};
    bool isSeen = false;
    bool fromOwnAddress = false;

    bool operator==(const NewMailNotice&) const = default;
};

// Walks message ids and yields the notice of each message still stored; each message is read
// in its own read transaction, and one that is gone or cannot be read is skipped.
class NewMailNotices {
public:
    NewMailNotices(std::vector<std::string> message_ids, store::MailStorePtr store,
                   std::set<std::string> own_addresses_lower);
    std::optional<NewMailNotice> next();

private:
    std::vector<std::string> ids_;
    std::size_t position_ = 0;
    store::MailStorePtr store_;
    std::set<std::string> own_;
};

// A stored phishing reason: "~", a code and its parameters, each after U+001F.
struct DecodedPhishingReason {
    std::string code;
    std::vector<std::string> parameters;

    bool operator==(const DecodedPhishingReason&) const = default;
};

// A text without "~" is a plain sentence: the empty code with the text as its one parameter.
// An unknown code gives none (the reason is left out).
std::optional<DecodedPhishingReason> parse_phishing_reason(std::string_view stored);

// Copies the draft mark of the draft whose Message-ID `message_id` is (by its prefix) to
// `draft_id`, then rewrites assistants.json whether or not a mark was copied; a failed write
// is dropped, the copy stays in memory.
void copy_draft_mark(SettingsSlot<AssistantsState>& assistants, std::string_view message_id,
                     std::string_view draft_id);

// A fresh handle on the state's clock; ask it for the time after this returns.
std::shared_ptr<const platform::Clock> current_clock(const AppState& state);
// Replaces the clock (tests, and the shell when it pins time).
void set_clock(AppState& state, std::shared_ptr<const platform::Clock> clock);

RemoteImagesPrefs remote_images_prefs_snapshot(const AppState& state);

// The tray, menu and notification texts now in use, and their replacement by the interface's.
ShellLabels shell_labels(const AppState& state);
void set_shell_labels(AppState& state, ShellLabels labels);

// hygiene.json beside the mail database; none for an in-memory store or without mail
// services.
std::optional<std::filesystem::path> hygiene_file_path(const AppState& state);

// The key store's answer for `key`; a failed lookup counts as no value.
std::function<std::optional<std::string>(std::string_view)>
smtp_password_lookup(std::shared_ptr<store::SecretStore> secrets);

} // namespace wh::api
