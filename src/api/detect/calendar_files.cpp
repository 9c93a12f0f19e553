/*
 * Turns calendar entries into .ics files for the desktop's opener, and answers to invitations into
 * reply messages queued in the outbox. An entry passes from the choice of folder through its
 * creation and the file write to the opener, and is recorded in the store last; test-only mode
 * leaves the opener out. An answer passes through checks that may refuse it, then the choice of a
 * sending identity, then a draft that is saved before the message points at it. Failures come back
 * as values, and the events that tell the interface are sent only after the store has accepted the
 * change.
 */
#include "api/detect/calendar_files.hpp"

#include "api/state/command_helpers.hpp"
#include "api/state/services.hpp"
#include "core/records.hpp"
#include "core/unicode.hpp"
#include "platform/uuid.hpp"
#include "store/accounts.hpp"
#include "store/detections.hpp"
#include "store/drafts.hpp"
#include "sync/outbox_loop.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace wh::api {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view app_identifier = "app.wrenhollow.WrenHollow";
// Counts characters, not bytes, and leaves out the suffix. At four UTF-8 bytes each, 60 characters
// take 240 bytes, and the longest suffix, " (1000).ics", adds 11; the 251 bytes stay under the
// usual Linux limit of 255 for one name.
constexpr std::size_t max_name_chars = 60;
constexpr int max_name_attempts = 1000;
// The method parameter marks the attachment as an answer, so calendar software at the organiser's
// end can tell it from a new invitation.
constexpr std::string_view reply_type = "text/calendar; method=REPLY; charset=utf-8";

// An unset, empty or relative value all count as missing, so calendar_folder moves on to its next
// choice instead of building a path that depends on the working directory.
std::optional<std::string> absolute_env(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !*value || value[0] != '/')
        return std::nullopt;
    return std::string(value);
}

// A name safe for the local disk: the last path component without control characters and the
// characters Windows file systems refuse, trimmed of spaces and dots.
std::string safe_file_name(std::string_view name)
{
    if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos)
        name = name.substr(cut + 1);
    std::string out;
    for (char c : name) {
        // Plain char may be signed, which would make the bytes of non-ASCII letters negative and
        // drop them as control characters. The test for low bytes also comes before strchr, which
        // would match a NUL byte against its own terminator.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || std::strchr("\"*:<>?|", c))
            continue;
        out += c;
    }
    // Inner spaces and dots stay: " .plan v1.2. " becomes "plan v1.2". When nothing but spaces and
    // dots is left, the name is emptied and the fallback below takes over.
    auto first = out.find_first_not_of(" .");
    auto last = out.find_last_not_of(" .");
    out = first == std::string::npos ? std::string() : out.substr(first, last - first + 1);
    if (out.empty() || out == "." || out == "..")
        return "attachment";
    // Windows reserves device names whatever extension follows, so only the part before the first
    // dot is compared: "Con.txt" gives "con" and becomes "_Con.txt", and "com1" becomes "_com1",
    // while "com10" is five characters long and passes.
    auto stem = core::unicode::ascii_lower(out.substr(0, out.find('.')));
    static constexpr std::array<std::string_view, 4> devices = {"con", "prn", "aux", "nul"};
    bool numbered = stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
                    stem[3] >= '0' && stem[3] <= '9';
    if (numbered || std::find(devices.begin(), devices.end(), stem) != devices.end())
        out.insert(out.begin(), '_');
    return out;
}

// Steps over whole decoded characters, so the cut never falls inside a multi-byte one. Text
// shorter than the count comes back whole.
std::string first_chars(std::string_view text, std::size_t count)
{
    std::size_t end = 0;
    for (std::size_t n = 0; n < count && end < text.size(); ++n)
        end += core::unicode::decode_at(text, end).len;
    return std::string(text.substr(0, end));
}

std::string errno_text(int error)
{
    return std::generic_category().message(error);
}

// One write may take only part of the text, so the loop drops what was taken and goes on with the
// rest. A call interrupted by a signal is repeated; any other error, or a write of nothing, ends
// in false.
bool write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        auto written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

core::Timestamp now_of(const AppState& state)
{
    return core::Timestamp(std::chrono::milliseconds(current_clock(state)->now_ms()));
}

// Withdraws a reply the outbox has not begun sending, due or waiting to be tried again; one
// that is being sent cannot be taken back.
store::StoreResult<void> withdraw_unsent_reply(const store::MailStore& store,
                                               const std::optional<std::string>& draft_id)
{
    if (!draft_id)
        return {};
    return store.write_transaction([&](platform::Connection& db) -> store::StoreResult<void> {
        // The state is tested within the DELETE itself, so a reply that starts being sent just
        // before this runs is left alone. Deleting no row still counts as success.
        if (auto gone = db.execute("DELETE FROM draft WHERE id = ? AND state IN ('queued', "
                                   "'failed')",
                                   *draft_id);
            !gone)
            return std::unexpected(store::StoreError(gone.error()));
        return {};
    });
}

// Why the message holds nothing to answer, if so: a cancellation calls the event off, and an
// attendee's answer, counter-proposal or request for the latest version (or the organiser's
// refusal of a counter-proposal) is itself the answer to an invitation.
std::optional<std::string_view> unanswerable(const core::CalendarInvite& invite)
{
    if (core::is_cancel_method(invite.method) || invite.statusCancelled)
        return "This invitation was called off, so there's nothing to answer.";
    // Compared without regard to ASCII case, so "reply" is caught as well. Any other method, such
    // as REQUEST, passes as answerable.
    for (std::string_view method : {"REPLY", "COUNTER", "REFRESH", "DECLINECOUNTER"})
        if (core::unicode::iequals_ascii(invite.method, method))
            return "This message answers an invitation; there's nothing in it to answer.";
    return std::nullopt;
}

} // namespace

std::optional<fs::path> calendar_folder(const AppState& state)
{
    // Test-only mode uses its own data folder or none at all; it never falls through to the user's
    // real folders below.
    if (state.test_mode.test_only) {
        if (!state.data_folder)
            return std::nullopt;
        return *state.data_folder / "Calendar";
    }
    if (auto runtime = absolute_env("XDG_RUNTIME_DIR")) {
        const char* flatpak = std::getenv("FLATPAK_ID");
        std::string_view id = flatpak ? flatpak : "";
        // Flatpak shares the runtime folder app/<its id> with the host under the same path, so a
        // calendar application outside the sandbox can open the file. An id with a slash or
        // backslash in it could point somewhere else, so it is treated as absent.
        if (!id.empty() && id.find_first_of("/\\") == std::string_view::npos)
            return fs::path(*runtime) / "app" / std::string(id) / "Calendar";
        return fs::path(*runtime) / std::string(app_identifier) / "Calendar";
    }
    if (auto cache = absolute_env("XDG_CACHE_HOME"))
        return fs::path(*cache) / std::string(app_identifier) / "Calendar";
    if (auto home = absolute_env("HOME"))
        return fs::path(*home) / ".cache" / std::string(app_identifier) / "Calendar";
    return std::nullopt;
}

std::expected<void, std::string> ensure_calendar_folder(const fs::path& folder)
{
    fs::path built;
    // Builds the path one part at a time: "/a/b" is checked as "/", "/a" and "/a/b". Parents that
    // already exist keep their mode; only missing ones are made with 0700.
    for (const auto& part : folder) {
        built /= part;
        struct stat info {};
        if (::stat(built.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode))
                return std::unexpected(fmt::format("{} isn't a folder", built.string()));
            continue;
        }
        if (errno != ENOENT)
            return std::unexpected(errno_text(errno));
        // Another process may create the folder between the stat and this call, so finding it
        // there already is no failure.
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(errno_text(errno));
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0)
        return std::unexpected(errno_text(errno));
    // The mask covers the set-id and sticky bits too, so a folder with mode 02700 is also brought
    // back to 0700. This serves folders that existed with a wider mode as well as ones the umask
    // altered on creation.
    if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
        return std::unexpected(errno_text(errno));
    return {};
}

std::expected<fs::path, std::string>
write_calendar_file(const fs::path& folder, std::string_view title, std::string_view text)
{
    std::string name(title);
    // Done before safe_file_name, which keeps only what follows the last slash: "Review 1/2"
    // becomes "Review 1-2" instead of just "2".
    for (char& c : name)
        if (c == '/' || c == '\\')
            c = '-';
    name = first_chars(safe_file_name(name), max_name_chars);
    // "attachment" is what safe_file_name returns when nothing usable is left, so a title of "..."
    // ends up as "event.ics". A title that really is "attachment" gets the same name.
    if (core::trim_white_space(name).empty() || name == "attachment")
        name = "event";

    // The temporary file sits in the target folder because a hard link cannot cross file systems.
    // mkstemp overwrites the X characters in place, so it needs a writable, NUL-terminated buffer.
    auto temporary = (folder / ".event-XXXXXX").string();
    std::vector<char> pattern(temporary.begin(), temporary.end());
    pattern.push_back('\0');
    int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        return std::unexpected(errno_text(errno));
    fs::path temp_path(pattern.data());
    // Takes the error as an argument because the unlink may change errno before the text is made.
    auto fail = [&](int error) {
        ::unlink(temp_path.c_str());
        return std::unexpected(errno_text(error));
    };
    // The content is flushed to disk before the file gets its final name. On failure errno is
    // saved first, since close may overwrite it.
    if (::fchmod(fd, 0600) != 0 || !write_all(fd, text) || ::fsync(fd) != 0) {
        int error = errno;
        ::close(fd);
        return fail(error);
    }
    // close can still report a write that failed late, so its result decides too. The descriptor
    // must not be closed a second time after this.
    if (::close(fd) != 0)
        return fail(errno);

    // link refuses a name that exists, where rename would replace the file. A title "Dinner" tries
    // "Dinner.ics", then "Dinner (2).ics" and so on up to "Dinner (1000).ics"; an error other than
    // a taken name ends the search at once.
    for (int attempt = 1; attempt <= max_name_attempts; ++attempt) {
        auto file =
            attempt == 1 ? fmt::format("{}.ics", name) : fmt::format("{} ({}).ics", name, attempt);
        auto path = folder / file;
        if (::link(temp_path.c_str(), path.c_str()) == 0) {
            ::unlink(temp_path.c_str());
            return path;
        }
        if (errno != EEXIST)
            return fail(errno);
    }
    ::unlink(temp_path.c_str());
    return std::unexpected(std::string("every name for this event is taken"));
}

std::string calendar_file_url(const fs::path& path)
{
    std::string text = path.string();
    std::replace(text.begin(), text.end(), '\\', '/');
    std::string out;
    for (unsigned char c : text) {
        // strchr also matches the terminator of its list, so a zero byte counts as plain here and
        // is ruled out by the next test.
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::strchr("/-_.~:", c) != nullptr;
        if (plain && c != 0)
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return (out.starts_with('/') ? "file://" : "file:///") + out;
}

// Replaces one marker and returns, so a marker inside the value is not filled in again. "Accepted:
// %@" with "Lunch" gives "Accepted: Lunch"; text without a marker comes back unchanged, without
// the value.
std::string fill_text_placeholder(std::string_view template_text, std::string_view value)
{
    std::string out(template_text);
    for (std::string_view marker : {std::string_view("%1$@"), std::string_view("%@")}) {
        if (auto at = out.find(marker); at != std::string::npos) {
            out.replace(at, marker.size(), value);
            return out;
        }
    }
    return out;
}

std::expected<CalendarFileWritten, sync::ApiError>
add_calendar_entry(const AppState& state, const core::CalendarEntry& entry)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        return std::unexpected(mail.error());
    auto folder = calendar_folder(state);
    if (!folder)
        return std::unexpected(
            sync::ApiError("The calendar file couldn't be written: there's no folder for it."));
    if (auto made = ensure_calendar_folder(*folder); !made)
        return std::unexpected(sync::ApiError(std::string(calendar_write_prefix) + made.error()));
    auto now = now_of(state);
    auto text = core::detected_item_to_ics(entry, now);
    auto path = write_calendar_file(*folder, entry.title, text);
    if (!path)
        return std::unexpected(sync::ApiError(std::string(calendar_write_prefix) + path.error()));

    // The same moment goes into the calendar text, this result and the stored record.
    CalendarFileWritten written{*path, false, now};
    if (!state.test_mode.test_only) {
        std::function<bool(std::vector<std::string>)> opener;
        {
            // The opener is copied under the lock and called after it is released, so a slow
            // opener doesn't hold up other users of the mutex.
            std::lock_guard lock(state.file_opener_mutex);
            opener = state.file_opener;
        }
        if (!opener)
            return std::unexpected(sync::ApiError("Files can't be opened from here."));
        // A desktop without its opener must not be told the event went into the calendar.
        if (!opener({"xdg-open", calendar_file_url(*path)}))
            return std::unexpected(sync::ApiError("Files can't be opened from here."));
        written.opened = true;
    }
    // Recorded last, so an entry the opener refused doesn't count as added. Trying again writes
    // another file under the next free name.
    if (auto recorded = store::record_calendar_addition(*(*mail)->store, entry, now); !recorded)
        return std::unexpected(database_read_error(recorded.error()));
    return written;
}

bool organised_by_one_of(const std::vector<core::Identity>& identities,
                         const core::CalendarInvite& invite)
{
    if (!invite.organizer)
        return false;
    const auto organizer = core::to_lower_unicode(invite.organizer->address);
    return std::ranges::any_of(identities, [&](const core::Identity& candidate) {
        return core::to_lower_unicode(candidate.address) == organizer;
    });
}

std::expected<InviteReplyOutcome, sync::ApiError>
answer_invitation(const AppState& state, const store::StoredMessage& message,
                  const core::CalendarInvite& invite, core::InviteAnswer answer,
                  const std::optional<std::string>& subject_template,
                  const std::optional<std::string>& text_template)
{
    // The refusals come before any write, so an answer turned down here leaves the message and the
    // outbox as they were.
    if (auto why = unanswerable(invite))
        return std::unexpected(sync::ApiError(std::string(*why)));
    auto mail = ready_mail_services(state);
    if (!mail)
        return std::unexpected(mail.error());
    const auto& store = *(*mail)->store;
    auto identities = store::sending_identities(store, message.accountID);
    if (!identities)
        return std::unexpected(database_read_error(identities.error()));
    if (identities->empty())
        return std::unexpected(sync::ApiError("No sending address is set up for this account."));
    // The user's own event, seen in their mail: the answer would go back to themselves.
    if (organised_by_one_of(*identities, invite))
        return std::unexpected(
            sync::ApiError("You organised this event, so there's nobody to answer."));
    // Addresses are lower-cased with all their letters, as the invitation's own are: compared
    // by ASCII letters alone, ÉVA@ and éva@ would differ and another identity would answer.
    const core::Identity* identity = nullptr;
    // The order of the identities decides, not that of the attendees: the first identity that was
    // invited answers. If none was, as when the invitation came through a list, the default one
    // answers, and failing that the first; the list is known not to be empty by then.
    for (const auto& candidate : *identities) {
        const auto address = core::to_lower_unicode(candidate.address);
        for (const auto& attendee : invite.attendees)
            if (!identity && address == core::to_lower_unicode(attendee.address))
                identity = &candidate;
    }
    for (const auto& candidate : *identities)
        if (!identity && candidate.isDefault)
            identity = &candidate;
    if (!identity)
        identity = &identities->front();

    // Only this side is lower-cased, so the comparison relies on noReplyAddresses holding
    // lower-case addresses already.
    auto lower = core::to_lower_unicode(identity->address);
    bool wants_reply = std::find(invite.noReplyAddresses.begin(), invite.noReplyAddresses.end(),
                                 lower) == invite.noReplyAddresses.end();
    if (!wants_reply) {
        // A reply to an earlier answer still waiting in the outbox would tell the organiser
        // that answer after this one, so it goes with the answer it carries.
        auto stored = store::replace_invite_response(
            store, message.id, answer, store::InviteReplyStatus::notRequested, std::nullopt);
        if (!stored)
            return std::unexpected(database_read_error(stored.error()));
        if (*stored)
            sync::broadcast_app_event(state.events, sync::app_event::OutboxChanged{});
        sync::broadcast_app_event(state.events, sync::app_event::MailboxChanged{message.accountID});
        // told stays false and no draft is named: the answer is kept on the message, but nobody is
        // sent one.
        return InviteReplyOutcome{};
    }
    // An organiser given as a phone or conference address, or as several addresses at once,
    // is no one a reply can go to: queued, it would only fail later, or reach others.
    if (!invite.organizer || !core::is_plausible_address(invite.organizer->address))
        return std::unexpected(sync::ApiError("This invitation has no organiser to reply to."));
    auto now = now_of(state);
    auto calendar = core::build_invitation_reply(invite.eventText, answer, identity->name,
                                                 identity->address, now);
    // A missing template and one of nothing but white space are treated alike: both fall back on
    // the built-in wording.
    auto blank = [](const std::optional<std::string>& text) {
        return !text || core::trim_white_space(*text).empty();
    };
    auto subject = blank(subject_template)
                       ? core::invitation_reply_subject(answer, invite.summary)
                       : fill_text_placeholder(*subject_template, invite.summary);
    auto sentence = blank(text_template) ? core::invitation_answer_sentence(answer, identity->name)
                                         : fill_text_placeholder(*text_template, identity->name);

    core::Draft draft;
    draft.id = platform::new_uuid_v4();
    draft.accountId = message.accountID;
    draft.identityId = identity->id;
    draft.to = {core::Contact{invite.organizer->name, invite.organizer->address}};
    draft.subject = subject;
    draft.format = core::DraftFormat::rich;
    std::array<std::string, 1> paragraphs = {sentence};
    draft.body = core::text_paragraphs_to_html(paragraphs);
    draft.isPlainText = true;
    core::DraftAttachment attachment;
    attachment.id = platform::new_uuid_v4();
    attachment.filename = "reply.ics";
    attachment.mimeType = std::string(reply_type);
    attachment.data = core::Bytes(calendar.begin(), calendar.end());
    attachment.size = calendar.size();
    draft.attachments.push_back(std::move(attachment));
    // Queued with a send time of now, the draft is due as soon as it is saved.
    draft.state = core::DraftState::queued;
    draft.sendAt = now;
    draft.updatedAt = now;

    // The reply is saved before the message says it is on its way, and the message points at it
    // in the same step that withdraws the reply it named before, read afresh: whichever step
    // fails, the message never names a reply that does not exist, and an answer given meanwhile
    // leaves no reply behind that nothing names.
    if (auto saved = store::upsert_draft(store, draft); !saved)
        return std::unexpected(database_read_error(saved.error()));
    auto stored = store::replace_invite_response(store, message.id, answer,
                                                 store::InviteReplyStatus::sending, draft.id);
    if (!stored) {
        (void)withdraw_unsent_reply(store, draft.id);
        return std::unexpected(database_read_error(stored.error()));
    }

    // Sent only once both writes have succeeded, so a listener that reads the store finds the
    // draft and the answer together.
    sync::broadcast_app_event(state.events, sync::app_event::OutboxChanged{});
    sync::broadcast_app_event(state.events, sync::app_event::MailboxChanged{message.accountID});
    // Wakes the outbox loop so the reply need not wait for its next round. Without a loop to wake,
    // the draft simply stays queued in the store.
    if ((*mail)->outbox && (*mail)->outbox->wake)
        (*mail)->outbox->wake->wake();

    InviteReplyOutcome outcome;
    outcome.told = true;
    // The organiser is left unset when the invitation gives only an address, so the caller can
    // tell a missing name from an empty one.
    if (!invite.organizer->name.empty())
        outcome.organizer = invite.organizer->name;
    outcome.draftId = draft.id;
    return outcome;
}

} // namespace wh::api
