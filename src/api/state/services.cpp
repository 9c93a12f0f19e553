/*
 * Gives command bodies, the shell and background tasks narrow access to the shared application
 * state. The launch slots, the clock and the shell labels are each guarded by a mutex of their
 * own, and the accessors copy or take the value under that lock, so callers work on their own copy
 * afterwards. The remaining functions turn stored or outside data into small records: message rows
 * into notices, coded phishing texts into a code with parameters, and a key store into a lookup
 * function.
 */
#include "api/state/services.hpp"

#include "core/drafts.hpp"
#include "core/records.hpp"
#include "store/bodies.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace wh::api {

namespace {

constexpr char unit_separator = '\x1f';
// parse_phishing_reason drops a reason whose code is not in this list, so a new code must be added
// here before it can be shown.
constexpr std::array<std::string_view, 9> phishing_codes = {
    "known", "idn", "imitates", "not-brand", "name", "auth", "link", "pressure", "model",
};

template <class T> std::optional<T> take(std::mutex& mutex, std::optional<T>& slot)
{
    // The slot is read and emptied under one lock, so of two callers racing for it only one gets
    // the value. Moving the optional out alone would leave it engaged with a moved-from value.
    std::lock_guard lock(mutex);
    return std::exchange(slot, std::nullopt);
}

} // namespace

LaunchValues take_launch_values(AppState& state)
{
    // Held until the function returns, so the share and thread mutexes are locked inside it. Code
    // holding either of those must not then wait for this one, or the two could deadlock.
    std::lock_guard mailto_lock(state.launch_mailto_mutex);
    LaunchValues values;
    values.mailto = std::exchange(state.launch_mailto, std::nullopt);
    values.share = take(state.launch_share_mutex, state.launch_share);
    values.thread = take(state.launch_thread_mutex, state.launch_thread);
    return values;
}

std::optional<std::string> find_mailto_argument(std::span<const std::string> arguments)
{
    constexpr std::string_view scheme = "mailto:";
    for (const std::string& argument : arguments) {
        const std::string_view text = core::trim_white_space(argument);
        // std::equal reads seven characters from the argument, so a shorter one has to be skipped
        // first.
        if (text.size() < scheme.size())
            continue;
        const bool matches =
            std::equal(scheme.begin(), scheme.end(), text.begin(), [](char want, char got) {
                return want == std::tolower(static_cast<unsigned char>(got));
            });
        if (matches)
            return std::string(text);
    }
    return std::nullopt;
}

// The own addresses must arrive lower-cased, because next() folds only the message's address
// before looking it up.
NewMailNotices::NewMailNotices(std::vector<std::string> message_ids, store::MailStorePtr store,
                               std::set<std::string> own_addresses_lower)
    : ids_(std::move(message_ids)), store_(std::move(store)), own_(std::move(own_addresses_lower))
{
}

std::optional<NewMailNotice> NewMailNotices::next()
{
    while (position_ < ids_.size()) {
        // The position moves on before the read, so a skipped id is not tried again and the loop
        // ends.
        const std::string& id = ids_[position_++];
        auto row = store::message_by_id(*store_, id);
        // The outer test is a failed read, the inner one a message that is no longer stored.
        if (!row || !*row)
            continue;
        const store::StoredMessage& message = **row;
        return NewMailNotice{
            .id = message.id,
            .threadID = message.threadID,
            .fromName = message.fromName,
            .fromAddress = message.fromAddress,
            .subject = message.subject,
            .snippet = message.snippet,
            .categoryID = message.categoryID,
            .date = message.date,
            .isSeen = message.isSeen,
            .fromOwnAddress = own_.contains(core::to_lower_unicode(message.fromAddress)),
        };
    }
    return std::nullopt;
}

std::optional<DecodedPhishingReason> parse_phishing_reason(std::string_view stored)
{
    // An empty text lands here too and becomes the empty code with one empty parameter.
    if (stored.empty() || stored.front() != '~')
        return DecodedPhishingReason{"", {std::string(stored)}};
    stored.remove_prefix(1);
    const auto separator = stored.find(unit_separator);
    const std::string_view code = stored.substr(0, separator);
    if (std::find(phishing_codes.begin(), phishing_codes.end(), code) == phishing_codes.end())
        return std::nullopt;
    DecodedPhishingReason reason{std::string(code), {}};
    if (separator == std::string_view::npos)
        return reason;
    std::string_view rest = stored.substr(separator + 1);
    // With "|" standing for U+001F, "~link|a|b" gives the code "link" and the parameters "a" and
    // "b". A separator at the end adds a last, empty parameter.
    while (true) {
        const auto next = rest.find(unit_separator);
        reason.parameters.emplace_back(rest.substr(0, next));
        if (next == std::string_view::npos)
            break;
        rest.remove_prefix(next + 1);
    }
    return reason;
}

void copy_draft_mark(SettingsSlot<AssistantsState>& assistants, std::string_view message_id,
                     std::string_view draft_id)
{
    // Only the message id is lower-cased; the comparison with the prefix is case-sensitive.
    const std::string wanted = core::to_lower_unicode(message_id);
    // The file is rewritten even when no mark matched; its failure is not the caller's.
    (void)assistants.update([&](AssistantsState& state) {
        auto& marks = state.marks.marks;
        for (const auto& [id, mark] : marks) { // ascending draft ids
            if (wanted.starts_with(core::draft_message_id_prefix(id))) {
                DraftMark copy = mark;
                // A mark already kept under the new draft id is overwritten. Leaving the loop at
                // once keeps the walk from reaching the entry just added.
                marks[std::string(draft_id)] = std::move(copy);
                break;
            }
        }
    });
}

std::shared_ptr<const platform::Clock> current_clock(const AppState& state)
{
    std::lock_guard lock(state.clock_mutex);
    // The caller shares ownership, so its clock stays alive even if set_clock replaces the state's
    // one meanwhile.
    return state.clock;
}

void set_clock(AppState& state, std::shared_ptr<const platform::Clock> clock)
{
    std::lock_guard lock(state.clock_mutex);
    state.clock = std::move(clock);
}

RemoteImagesPrefs remote_images_prefs_snapshot(const AppState& state)
{
    return state.reader.snapshot();
}

ShellLabels shell_labels(const AppState& state)
{
    std::lock_guard lock(state.labels_mutex);
    return state.labels;
}

void set_shell_labels(AppState& state, ShellLabels labels)
{
    std::lock_guard lock(state.labels_mutex);
    state.labels = std::move(labels);
}

std::optional<std::filesystem::path> hygiene_file_path(const AppState& state)
{
    if (!state.mail || !state.mail->store)
        return std::nullopt;
    const auto& path = state.mail->store->path();
    if (!path || !path->has_parent_path())
        return std::nullopt;
    return path->parent_path() / hygiene_file_name;
}

std::function<std::optional<std::string>(std::string_view)>
smtp_password_lookup(std::shared_ptr<store::SecretStore> secrets)
{
    // The function holds its own share of the key store, so it may outlive the caller that made
    // it.
    return [secrets = std::move(secrets)](std::string_view key) -> std::optional<std::string> {
        if (!secrets)
            return std::nullopt;
        auto value = secrets->get_secret(key);
        return value ? *value : std::nullopt;
    };
}

} // namespace wh::api
