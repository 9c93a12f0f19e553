// Saving, opening and showing the attachments of stored messages.

#include "api/reading/attachments.hpp"

#include "api/commands/run.hpp"
#include "api/reading/attachment_files.hpp"
#include "api/state/command_helpers.hpp"
#include "mime/safety.hpp"
#include "platform/uuid.hpp"
#include "store/bodies.hpp"
#include "sync/jobs.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace wh::api {

namespace {

namespace fs = std::filesystem;
using saving::attachment_file_name;
using saving::replace_file;
using saving::write_new_file;

// A folder counts as old only past this age: tidy_opened_folder keeps one of exactly 86,400
// seconds and removes one of 86,401.
constexpr auto opened_folder_life = std::chrono::seconds(86'400);
constexpr std::string_view program_name_sentence =
    "That name would make it a program, which WrenHollow doesn't save.";

// One answer for two cases in fetch_attachment: no row under the id, and a row with neither stored
// bytes nor a section to download.
sync::ApiError unavailable()
{
    return sync::ApiError(std::string(sync::attachment_unavailable_sentence));
}

// Walks the raw bytes one UTF-8 sequence at a time, copies a sequence whole when its lead and
// following bytes fit together, and otherwise replaces a single byte.
std::string path_text(const fs::path& path)
{
    // Paths are kept as text in the store; bytes that are not UTF-8 become replacement marks.
    const auto& raw = path.native();
    std::string text;
    text.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        const auto c = static_cast<unsigned char>(raw[i]);
        // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14,
        // so three. A stray continuation byte or 0xFF matches no case and gets 0, which makes it
        // invalid below.
        std::size_t length = c < 0x80         ? 1
                             : (c >> 5) == 6  ? 2
                             : (c >> 4) == 14 ? 3
                             : (c >> 3) == 30 ? 4
                                              : 0;
        // The bounds test has to come first, because the loop reads raw[i + k] only while valid
        // holds. A path ending in E2 82 wants three bytes, has two, and stops here.
        bool valid = length > 0 && i + length <= raw.size();
        for (std::size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
        if (valid) {
            text.append(raw, i, length);
            i += length;
        } else {
            // Only one byte is skipped, so good text right after a broken sequence survives. The
            // cut-off E2 82 therefore gives two marks, one for each byte.
            text += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return text;
}

// Judges both the name the mail gave and the name the file would get, since mail_file_name may
// drop characters or add an extension and so change the verdict. Only Blocked stops the attachment
// here; Caution passes and is dealt with in attachment_open.
std::optional<std::string> blocked_by_name(const store::StoredAttachment& row,
                                           const std::string& file_name)
{
    for (const auto& name : {row.filename, file_name}) {
        auto verdict = mime::verdict_from_name(name, row.mimeType);
        if (verdict.kind == mime::AttachmentVerdict::Kind::Blocked)
            return verdict.sentence;
    }
    return std::nullopt;
}

// Tries the same two names as blocked_by_name, but together with the bytes, so it can run only
// once they have been fetched.
std::optional<std::string> blocked_by_content(const store::StoredAttachment& row,
                                              const std::string& file_name, std::string_view bytes)
{
    for (const auto& name : {row.filename, file_name})
        if (auto reason = mime::blocking_attachment_reason(bytes, name, row.mimeType))
            return reason;
    return std::nullopt;
}

// Hands out a copy made under the lock, so callers run the desktop actions after the mutex is
// released. A save dialog can stay open for minutes and must not hold it that long.
AttachmentActions attachment_actions(const AppState& state)
{
    std::lock_guard lock(state.attachment_actions_mutex);
    return state.attachment_actions;
}

// Stores the path as text under the attachment's id; attachment_show_in_folder later relies on the
// row's local path to find the file.
std::expected<void, sync::ApiError> record_saved_path(const store::MailStore& store,
                                                      const std::string& attachment_id,
                                                      const fs::path& path)
{
    auto recorded = store::set_attachment_local_path(store, attachment_id, path_text(path));
    if (!recorded)
        return std::unexpected(database_read_error(recorded.error()));
    return {};
}

// The path returned can differ from the suggested name: with "report.pdf" already in the folder,
// write_new_file answers "report (2).pdf". Callers must record and report the returned path, not
// fetched.file_name.
std::expected<fs::path, sync::ApiError> save_into_downloads(const AppState& state,
                                                            const FetchedAttachment& fetched)
{
    std::error_code error;
    // A folder that already exists is no error here; the code is set only when the path can't be
    // made into one.
    fs::create_directories(state.download_folder, error);
    if (error)
        return std::unexpected(sync::ApiError(error.message()));
    auto written = write_new_file(state.download_folder, fetched.file_name, fetched.bytes);
    if (!written)
        return std::unexpected(sync::ApiError(written.error()));
    return *written;
}

// The folder opened attachments are written to: private to this user, never a link.
std::expected<fs::path, sync::ApiError> opened_attachments_folder(const AppState& state)
{
    // Test copies stay inside their throwaway directory, whatever the environment variables say.
    if (state.test_mode.test_only)
        return state.test_mode.throwaway_directory / "Opened";
    // The first variable holding an absolute path decides. An unset, empty or relative value falls
    // through to the next, so the folder never depends on the current directory.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
        return fs::path(runtime) / "WrenHollow Attachments";
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/')
        return fs::path(cache) / "WrenHollow Attachments";
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return fs::path(home) / ".cache" / "WrenHollow Attachments";
    return std::unexpected(sync::ApiError("There's no private folder to open attachments from."));
}

// Creates the folder 0700 when it is missing; an existing one must be a real folder of ours.
std::expected<void, sync::ApiError> ensure_owned_folder(const fs::path& folder)
{
    // lstat looks at the entry itself. With stat, a link to a folder would pass for a folder in
    // the check below.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return std::unexpected(sync::ApiError(std::strerror(errno)));
        // Only the parents are made with default permissions. The last folder is left to mkdir, so
        // that it is 0700 from the moment it exists.
        std::error_code error;
        fs::create_directories(folder.parent_path(), error);
        if (error)
            return std::unexpected(sync::ApiError(error.message()));
        // EEXIST means something else created the entry after the first lstat. It is not accepted
        // on that ground: the second lstat reads what is there now, and the checks below judge it.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(sync::ApiError(std::strerror(errno)));
        if (::lstat(folder.c_str(), &st) != 0)
            return std::unexpected(sync::ApiError(std::strerror(errno)));
    }
    // Both checks must precede the chmod and any tidying: a link, a plain file or another user's
    // folder is refused and left unchanged.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return std::unexpected(
            sync::ApiError("The folder for opened attachments isn't a private folder of yours."));
    // The mask also covers the setuid, setgid and sticky bits, so 0755 and 02700 are both reset to
    // exactly 0700. A new folder that lost bits to the umask is repaired the same way.
    if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
        return std::unexpected(sync::ApiError(std::strerror(errno)));
    return {};
}

// Removes the per-attachment folders older than a day. Links and plain files stay, and a
// failure leaves things as they are.
void tidy_opened_folder(const fs::path& folder)
{
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error)
        return;
    const auto now = fs::file_time_type::clock::now();
    // Stepped with an error code: the folder read failing half-way ends the tidying instead of
    // throwing out of the command that opens an attachment.
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error)
            return;
        const auto& entry = *entries;
        std::error_code entry_error;
        // symlink_status doesn't follow links, so a link to a folder has the type of a link and is
        // skipped.
        const auto status = entry.symlink_status(entry_error);
        if (entry_error || status.type() != fs::file_type::directory)
            continue;
        const auto modified = entry.last_write_time(entry_error);
        // A time in the future, as after the clock was set back, also keeps the folder. Errors are
        // held per entry, so one unreadable folder doesn't end the loop.
        if (entry_error || modified > now || now - modified <= opened_folder_life)
            continue;
        fs::remove_all(entry.path(), entry_error);
    }
}

// Hands the path to a desktop action on the blocking pool: the action may wait on the session
// bus or on starting a program.
asio::awaitable<std::expected<void, std::string>>
run_file_action(const MailServices& services,
                std::function<std::expected<void, std::string>(const fs::path&)> action,
                fs::path path)
{
    // Without an engine there is no runtime to lend a blocking pool, so the action runs right here
    // and the caller waits for it.
    if (!services.engine)
        co_return action(path);
    // The job owns the action and the path, because it runs on another thread and must not reach
    // into this coroutine's parameters.
    auto job = [action = std::move(action), path = std::move(path)] { return action(path); };
    auto done = co_await services.engine->runtime().run_blocking(std::move(job));
    // The result has two layers: the outer error says the pool couldn't run the job, the inner one
    // is the action's own answer and is passed on unchanged.
    if (!done)
        co_return std::unexpected(done.error().message);
    co_return std::move(*done);
}

} // namespace

// Takes the services by reference, so the caller has to keep them alive until the coroutine ends;
// ready_attachment does so with its shared pointer.
asio::awaitable<std::expected<FetchedAttachment, sync::ApiError>>
fetch_attachment(const MailServices& services, std::string attachment_id)
{
    auto row = store::attachment_by_id(*services.store, attachment_id);
    if (!row)
        co_return std::unexpected(database_read_error(row.error()));
    if (!*row)
        co_return std::unexpected(unavailable());
    FetchedAttachment fetched;
    fetched.row = std::move(**row);
    fetched.file_name = saving::mail_file_name(fetched.row.filename, fetched.row.mimeType);
    // The name is judged before the bytes are fetched, so a blocked name costs no download.
    if (auto sentence = blocked_by_name(fetched.row, fetched.file_name))
        co_return std::unexpected(sync::ApiError(std::move(*sentence)));

    // Stored bytes come first, so such an attachment can be used without an engine. Only a row
    // without them needs the server and its section number.
    if (fetched.row.data) {
        fetched.bytes.assign(fetched.row.data->begin(), fetched.row.data->end());
    } else if (fetched.row.section) {
        if (!services.engine)
            co_return std::unexpected(
                sync::ApiError(std::string(sync::account_not_connected_sentence)));
        auto downloaded = co_await sync::download_attachment(
            *services.engine, fetched.row.messageRowID, *fetched.row.section);
        if (!downloaded)
            co_return std::unexpected(std::move(downloaded.error()));
        fetched.bytes = std::move(*downloaded);
    } else {
        co_return std::unexpected(unavailable());
    }
    if (auto sentence = blocked_by_content(fetched.row, fetched.file_name, fetched.bytes))
        co_return std::unexpected(sync::ApiError(std::move(*sentence)));
    co_return fetched;
}

namespace {

// Carries the services along with the attachment, so the store and engine behind them outlive
// every suspension of the command that uses them.
struct ReadyAttachment {
    std::shared_ptr<const MailServices> services;
    FetchedAttachment fetched;
};

// The readiness check and the fetch every attachment command starts with.
asio::awaitable<std::expected<ReadyAttachment, sync::ApiError>>
ready_attachment(const AppState& state, std::string attachment_id)
{
    auto services = ready_mail_services(state);
    if (!services)
        co_return std::unexpected(services.error());
    auto fetched = co_await fetch_attachment(**services, std::move(attachment_id));
    if (!fetched)
        co_return std::unexpected(std::move(fetched.error()));
    co_return ReadyAttachment{std::move(*services), std::move(*fetched)};
}

} // namespace

BodyResult<std::string> attachment_save(AppState& state, args::IdArgs args)
{
    // The id is copied, not moved, because it is needed again to record the path.
    auto ready = co_await ready_attachment(state, args.id);
    if (!ready)
        co_return std::unexpected(std::move(ready.error()));
    const auto& services = ready->services;
    const auto* fetched = &ready->fetched;
    auto path = save_into_downloads(state, *fetched);
    if (!path)
        co_return std::unexpected(std::move(path.error()));
    // Recorded only after the write succeeded, so a failed save leaves the earlier path in the
    // store.
    if (auto recorded = record_saved_path(*services->store, args.id, *path); !recorded)
        co_return std::unexpected(std::move(recorded.error()));
    co_return path_text(*path);
}

// Has three outcomes: the path written, an empty value when the user cancels, or an error.
BodyResult<std::optional<std::string>> attachment_save_as(AppState& state, args::IdArgs args)
{
    auto ready = co_await ready_attachment(state, args.id);
    if (!ready)
        co_return std::unexpected(std::move(ready.error()));
    const auto& services = ready->services;
    const auto* fetched = &ready->fetched;

    const auto dialog = attachment_actions(state).save_dialog;
    fs::path path;
    // Without a dialog, in test copies, or without the engine whose pool the dialog needs, this
    // saves into the download folder just as attachment_save does.
    if (!dialog || state.test_mode.test_only || !services->engine) {
        auto saved = save_into_downloads(state, *fetched);
        if (!saved)
            co_return std::unexpected(std::move(saved.error()));
        path = std::move(*saved);
    } else {
        // The dialog waits for the user: it runs on the blocking pool, never on a task thread.
        auto ask = [dialog, suggestion = fetched->file_name] { return dialog(suggestion); };
        auto answer = co_await services->engine->runtime().run_blocking(std::move(ask));
        // Three layers are opened in turn: the pool's failure, the dialog's own error, and an
        // empty answer for a cancelled dialog. Only after all three does ***answer hold a path.
        if (!answer)
            co_return std::unexpected(sync::ApiError(answer.error().message));
        if (!*answer)
            co_return std::unexpected(sync::ApiError(answer->error()));
        if (!**answer)
            co_return std::optional<std::string>{};
        const fs::path chosen = ***answer;
        const auto chosen_name = path_text(chosen.filename());
        // Uses attachment_file_name, not mail_file_name: a leading dot the user typed, as in
        // ".notes.txt", is their choice and stays. Other repairs still apply, so "notes:1.txt"
        // becomes "notes1.txt".
        const auto name = attachment_file_name(chosen_name, fetched->row.mimeType);
        // The checks in fetch_attachment covered only the mail's names. The user may have typed a
        // different extension, so the final name is judged again, both alone and with the bytes.
        const bool blocked =
            mime::verdict_from_name(name, fetched->row.mimeType).kind ==
                mime::AttachmentVerdict::Kind::Blocked ||
            mime::blocking_attachment_reason(fetched->bytes, name, fetched->row.mimeType);
        if (blocked)
            co_return std::unexpected(sync::ApiError(std::string(program_name_sentence)));
        if (name == chosen_name) {
            // The user chose this very name and agreed to replace what is there.
            path = chosen;
            if (auto replaced = replace_file(path, fetched->bytes); !replaced)
                co_return std::unexpected(sync::ApiError(replaced.error()));
        } else {
            // The name was changed for them: nothing they did not see is replaced.
            auto written = write_new_file(chosen.parent_path(), name, fetched->bytes);
            if (!written)
                co_return std::unexpected(sync::ApiError(written.error()));
            path = std::move(*written);
        }
    }
    if (auto recorded = record_saved_path(*services->store, args.id, path); !recorded)
        co_return std::unexpected(std::move(recorded.error()));
    co_return std::optional<std::string>(path_text(path));
}

// Needs only the row, so it skips ready_attachment and downloads nothing.
BodyResult<void> attachment_show_in_folder(AppState& state, args::IdArgs args)
{
    auto services = ready_mail_services(state);
    if (!services)
        co_return std::unexpected(services.error());
    auto row = store::attachment_by_id(*(*services)->store, args.id);
    if (!row)
        co_return std::unexpected(database_read_error(row.error()));
    if (!*row)
        co_return std::unexpected(sync::ApiError("This attachment isn't here any more."));
    std::error_code error;
    // Asks about the entry itself without following a link, and the error code keeps a failed
    // lookup from throwing. A file deleted or moved since the save ends here.
    if (!(*row)->localPath || !fs::exists(fs::symlink_status(*(*row)->localPath, error)))
        co_return std::unexpected(
            sync::ApiError("It isn't saved any more. Save it again to show it in its folder."));
    // Placed after the lookups, so test copies still give the real answers for a missing row or
    // file.
    if (state.test_mode.test_only) {
        std::fputs("[test-only] a saved attachment wasn't shown in its folder (test copies don't "
                   "hand files to the system)\n",
                   stderr);
        co_return std::expected<void, sync::ApiError>{};
    }
    const auto reveal = attachment_actions(state).reveal_file;
    if (!reveal)
        co_return std::unexpected(sync::ApiError("Folders can't be shown from here."));
    auto shown = co_await run_file_action(**services, reveal, fs::path(*(*row)->localPath));
    if (!shown)
        co_return std::unexpected(sync::ApiError("Its folder couldn't be shown: " + shown.error()));
    co_return std::expected<void, sync::ApiError>{};
}

// May take two calls. The first, unconfirmed, can return false with a warning before anything is
// written; the caller then repeats it with confirmed set. The second call goes through
// ready_attachment again, so confirming skips the warning but not the refusal of blocked files.
BodyResult<views::AttachmentOpenView> attachment_open(AppState& state,
                                                      args::AttachmentOpenArgs args)
{
    auto ready = co_await ready_attachment(state, args.id);
    if (!ready)
        co_return std::unexpected(std::move(ready.error()));
    const auto& services = ready->services;
    const auto* fetched = &ready->fetched;
    if (!args.confirmed) {
        for (const auto& name : {fetched->row.filename, fetched->file_name}) {
            auto verdict =
                mime::check_attachment_safety(fetched->bytes, name, fetched->row.mimeType);
            if (verdict.kind == mime::AttachmentVerdict::Kind::Caution && !verdict.sentence.empty())
                co_return views::AttachmentOpenView{false, std::move(verdict.sentence)};
        }
    }

    auto folder = opened_attachments_folder(state);
    if (!folder)
        co_return std::unexpected(std::move(folder.error()));
    // Must come before the tidying, which deletes folders and may do so only inside one known to
    // be ours.
    if (auto ready = ensure_owned_folder(*folder); !ready)
        co_return std::unexpected(std::move(ready.error()));
    tidy_opened_folder(*folder);
    // Each opening gets its own folder, so the file keeps its plain name: opening "report.pdf"
    // twice gives no "report (2).pdf".
    const auto own = *folder / platform::new_uuid_v4(platform::UuidLetters::Lower);
    if (::mkdir(own.c_str(), 0700) != 0)
        co_return std::unexpected(sync::ApiError(std::strerror(errno)));
    auto written = write_new_file(own, fetched->file_name, fetched->bytes);
    if (!written)
        co_return std::unexpected(sync::ApiError(written.error()));

    // The file has really been written by now; only handing it to the desktop is left out.
    if (state.test_mode.test_only) {
        std::fputs("[test-only] an attachment wasn't opened (test copies don't hand files to the "
                   "system)\n",
                   stderr);
        co_return views::AttachmentOpenView{true, std::nullopt};
    }
    const auto open = attachment_actions(state).open_file;
    if (!open)
        co_return std::unexpected(sync::ApiError("Attachments can't be opened from here."));
    // The file stays after the action returns, since the program may read it later. A later
    // opening tidies it away once its folder is over a day old.
    auto opened = co_await run_file_action(*services, open, *written);
    if (!opened)
        co_return std::unexpected(sync::ApiError("It couldn't be opened: " + opened.error()));
    co_return views::AttachmentOpenView{true, std::nullopt};
}

} // namespace wh::api

WH_COMMAND_BODY(attachment_save);
WH_COMMAND_BODY(attachment_save_as);
WH_COMMAND_BODY(attachment_show_in_folder);
WH_COMMAND_BODY(attachment_open);
