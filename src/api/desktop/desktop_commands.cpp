/*
 * Answers the desktop commands: the settings view, changes to settings and shell labels, the
 * default mail app, quitting, updates and the about page with its third-party notices. Most of
 * them work through the host from desktop_host_of, which can be null, so each use checks it first.
 * The commands that change settings or the default mail app finish by building the view afresh, so
 * the caller sees the state after the change. Test-only mode is checked before the desktop is
 * asked to change sign-in opening or the default mail app. Installing an update goes from a ready
 * status through begin_update_install to the host, and a failure is written back into the shared
 * status.
 */
#include "api/desktop/desktop_commands.hpp"

#include "api/commands/run.hpp"
#include "api/desktop/updates.hpp"
#include "api/state/desktop_host.hpp"
#include "core/text.hpp"

#include <algorithm>

namespace wh::api {

namespace {

using sync::BlockedReason;
using Kind = sync::UpdateStatus::Kind;

constexpr std::string_view program_version = "1.0.0";

// Starts from the stored settings and lays over them what the desktop reports now. Without a host
// every desktop feature is marked blocked, while the stored settings, the update status and the
// version are still filled in.
views::DesktopView desktop_view(AppState& state)
{
    views::DesktopView view;
    view.settings = state.desktop->snapshot().settings;
    const bool test_only = state.test_mode.test_only;
    if (auto host = desktop_host_of(state)) {
        view.keepRunningBlocked =
            host->has_tray() ? std::nullopt : std::optional(BlockedReason::noTray);
        const bool available = host->open_at_sign_in_available();
        // Test-only mode wins over a desktop that lacks the feature, so desktop_set can give the
        // matching sentence.
        if (test_only)
            view.openAtSignInBlocked = BlockedReason::testOnly;
        else if (!available)
            view.openAtSignInBlocked = BlockedReason::notHere;
        // The desktop's own state replaces the stored flag only where it can be changed from here;
        // when blocked, the stored value stays in the view.
        if (!test_only && available)
            view.settings.openAtSignIn = host->open_at_sign_in_enabled();
        if (!host->notifications_available())
            view.notificationsBlocked = BlockedReason::notHere;
        const DesktopAppearance look = host->read_appearance();
        view.systemAccent = look.accent;
        view.systemTextScale = look.text_scale;
        if (test_only)
            view.defaultMailApp = views::default_app::Blocked{BlockedReason::testOnly};
        else
            view.defaultMailApp = host->is_default_mail_app();
    } else {
        view.keepRunningBlocked = BlockedReason::notHere;
        view.openAtSignInBlocked = test_only ? BlockedReason::testOnly : BlockedReason::notHere;
        view.notificationsBlocked = BlockedReason::notHere;
        view.defaultMailApp = views::default_app::Blocked{test_only ? BlockedReason::testOnly
                                                                    : BlockedReason::notHere};
    }
    view.update = update_status_snapshot(state);
    view.version = std::string(program_version);
    return view;
}

// The row must start with a bar, which read_notices checks first; removing a prefix from an empty
// view would be undefined. The cells are views into the document, so they last only as long as its
// text.
std::vector<std::string_view> table_cells(std::string_view row)
{
    row.remove_prefix(1);
    // A closing bar would otherwise add an empty last cell: "| fmt | MIT |" gives "fmt" and "MIT",
    // not three cells.
    if (row.ends_with('|'))
        row.remove_suffix(1);
    std::vector<std::string_view> cells;
    for (;;) {
        auto bar = row.find('|');
        cells.push_back(core::trim_white_space(row.substr(0, bar)));
        if (bar == std::string_view::npos)
            break;
        row.remove_prefix(bar + 1);
    }
    return cells;
}

// Changes only the ASCII letters A to Z, whatever the locale, so the bytes of UTF-8 names pass
// through untouched.
std::string lower(std::string_view s)
{
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    return out;
}

} // namespace

// Walks the document line by line and keeps one piece of state, the two column positions of the
// table it is in. Rows are ignored until a header naming both columns has been seen.
std::vector<views::NoticeView> read_notices(std::string_view document)
{
    std::vector<views::NoticeView> notices;
    std::optional<std::pair<std::size_t, std::size_t>> columns; // package, licence
    while (!document.empty()) {
        auto end = document.find('\n');
        std::string_view line = core::trim_white_space(document.substr(0, end));
        // The last line may have no newline; then the whole rest is consumed, which ends the loop.
        document.remove_prefix(end == std::string_view::npos ? document.size() : end + 1);
        if (line.empty() || !line.starts_with('|')) {
            // Any line outside a table forgets the columns, so the next table needs its own header
            // and can order its columns differently.
            columns.reset();
            continue;
        }
        auto cells = table_cells(line);
        if (!columns) {
            std::optional<std::size_t> package;
            std::optional<std::size_t> licence;
            for (std::size_t i = 0; i < cells.size(); ++i) {
                const std::string name = lower(cells[i]);
                if (!package && (name == "package" || name == "crates"))
                    package = i;
                else if (!licence && (name == "licence" || name == "license"))
                    licence = i;
            }
            if (package && licence)
                columns = std::pair{*package, *licence};
            continue;
        }
        // Skips the separator row under the header, such as "---" or ":--:". A row whose cells are
        // all empty passes this test too and is dropped.
        if (std::ranges::all_of(cells, [](std::string_view c) {
                return c.find_first_not_of("-:") == std::string_view::npos;
            }))
            continue;
        std::string joined;
        for (auto cell : cells) {
            if (!joined.empty())
                joined += ' ';
            joined += cell;
        }
        joined = lower(joined);
        // The mark may stand in any cell, so the whole row is searched, in lower case.
        if (joined.find("development only") != std::string::npos ||
            joined.find("test-only") != std::string::npos)
            continue;
        // Must come before the cells are indexed: with the licence in column 2, a row of two cells
        // is skipped.
        if (cells.size() <= std::max(columns->first, columns->second))
            continue;
        views::NoticeView notice;
        for (char c : cells[columns->first])
            if (c != '`')
                notice.package += c;
        std::string_view licence = cells[columns->second];
        // Drops a remark in brackets: "MIT (bundled)" becomes "MIT". With no bracket, find returns
        // npos and substr keeps the whole cell.
        notice.licence = std::string(licence.substr(0, licence.find(" (")));
        notices.push_back(std::move(notice));
    }
    return notices;
}

BodyResult<views::DesktopView> desktop_get(AppState& state)
{
    co_return desktop_view(state);
}

BodyResult<views::DesktopView> desktop_set(AppState& state, args::DesktopSettingsChange change)
{
    const views::DesktopView current = desktop_view(state);
    DesktopSettings wanted = current.settings;
    // What the user did not mention stays as it is (the stored value, and for opening at
    // sign-in the desktop's own state).
    wanted.keepRunning = change.keepRunning.value_or(wanted.keepRunning);
    wanted.openAtSignIn = change.openAtSignIn.value_or(wanted.openAtSignIn);
    wanted.notifyNewMail = change.notifyNewMail.value_or(wanted.notifyNewMail);
    wanted.checkForUpdates = change.checkForUpdates.value_or(wanted.checkForUpdates);
    // The desktop is asked only when the value really changes, so the other settings can still be
    // saved where opening at sign-in is blocked.
    if (wanted.openAtSignIn != current.settings.openAtSignIn) {
        if (current.openAtSignInBlocked == BlockedReason::testOnly)
            co_return std::unexpected(
                ApiError("Test-only mode: WrenHollow doesn't open at sign-in."));
        if (current.openAtSignInBlocked)
            co_return std::unexpected(ApiError("WrenHollow can't open at sign-in here."));
        auto host = desktop_host_of(state);
        if (!host)
            co_return std::unexpected(ApiError("WrenHollow can't open at sign-in here."));
        // Done before the record is written, so a refusal by the desktop leaves all stored
        // settings as they were.
        if (auto set = host->set_open_at_sign_in(wanted.openAtSignIn); !set)
            co_return std::unexpected(
                ApiError("Open at sign-in couldn't be changed: " + set.error()));
    }
    // Only what this change names is laid over the record as it is now: another change saved
    // while this one asked the desktop keeps its settings.
    auto written = state.desktop->update([&](DesktopState& d) {
        d.settings.keepRunning = change.keepRunning.value_or(d.settings.keepRunning);
        // Taken from the view rather than the record: if the desktop has it on while the record
        // says off, a change to notifications alone also stores it as on.
        d.settings.openAtSignIn = wanted.openAtSignIn;
        d.settings.notifyNewMail = change.notifyNewMail.value_or(d.settings.notifyNewMail);
        d.settings.checkForUpdates = change.checkForUpdates.value_or(d.settings.checkForUpdates);
    });
    if (!written)
        co_return std::unexpected(ApiError(written.error().message));
    co_return desktop_view(state);
}

BodyResult<void> desktop_set_labels(AppState& state, args::ShellLabels labels)
{
    // The tray takes the texts in the order they are kept: two languages sent close together
    // end with the later one both here and in the tray. Handing them over only posts to the
    // main thread, so the lock waits for nothing.
    std::lock_guard lock(state.labels_mutex);
    // Kept even when there is no host to hand them to.
    state.labels = labels;
    if (auto host = desktop_host_of(state))
        host->apply_shell_labels(labels);
    co_return std::expected<void, ApiError>{};
}

BodyResult<views::DesktopView> desktop_make_default_mail_app(AppState& state)
{
    if (state.test_mode.test_only)
        co_return std::unexpected(ApiError(
            "Test-only mode: WrenHollow doesn't register itself as the default mail app."));
    auto host = desktop_host_of(state);
    if (!host)
        co_return std::unexpected(ApiError("This copy can't set the default mail app."));
    if (auto made = host->make_default_mail_app(); !made)
        co_return std::unexpected(
            ApiError("WrenHollow couldn't make itself the default mail app: " + made.error()));
    co_return desktop_view(state);
}

BodyResult<void> desktop_quit(AppState& state)
{
    auto host = desktop_host_of(state);
    if (!host)
        co_return std::unexpected(ApiError("Quit WrenHollow from its window."));
    host->quit_app();
    co_return std::expected<void, ApiError>{};
}

BodyResult<views::UpdateStatus> updates_check(AppState& state)
{
    co_return co_await run_update_check(state);
}

BodyResult<void> updates_restart(AppState& state)
{
    // Only an early answer from a snapshot; begin_update_install below decides which request may
    // go on.
    const sync::UpdateStatus current = update_status_snapshot(state);
    if (current.kind != Kind::ready)
        co_return std::unexpected(ApiError("There's no update ready to install."));
    auto host = desktop_host_of(state);
    if (!host)
        co_return std::unexpected(ApiError("This copy can't update itself."));
    // A second request that passed the check above while the first was starting finds the
    // update taken and leaves the status alone.
    if (!begin_update_install(state))
        co_return std::unexpected(ApiError("There's no update ready to install."));
    std::expected<void, std::string> installed;
    try {
        installed = host->install_update();
    } catch (const std::exception&) {
        // "installing" left behind would hold off every later check for this run.
        installed = std::unexpected(std::string("The update couldn't be installed."));
    }
    if (!installed) {
        // Built from an empty status, so nothing of the ready update is carried into the failed
        // one.
        sync::UpdateStatus failed;
        failed.kind = Kind::failed;
        failed.step = sync::UpdateStep::install;
        failed.detail = installed.error();
        set_update_status(state, failed);
        co_return std::unexpected(ApiError("Couldn't install the update: " + installed.error()));
    }
    co_return std::expected<void, ApiError>{};
}

// Needs neither state nor host, and parses the notices again on each call.
BodyResult<views::AboutView> app_about(AppState&)
{
    co_return views::AboutView{std::string(program_version), read_notices(notices_document())};
}

} // namespace wh::api

WH_COMMAND_BODY(desktop_get);
WH_COMMAND_BODY(desktop_set);
WH_COMMAND_BODY(desktop_set_labels);
WH_COMMAND_BODY(desktop_make_default_mail_app);
WH_COMMAND_BODY(desktop_quit);
WH_COMMAND_BODY(updates_check);
WH_COMMAND_BODY(updates_restart);
WH_COMMAND_BODY(app_about);
