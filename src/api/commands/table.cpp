/*
 * Builds the channel's command table at compile time and looks rows up by name. The list macro
 * first yields rows without a run pointer; a constant expression then copies the pointer of each
 * wired body into the row of the same name, and a mismatch ends the build there. The finished
 * table is immutable, so lookups need no setup call and no lock. Callers get either a span over
 * the whole table or a pointer to one row, and both stay valid for the life of the program.
 */
#include "api/commands/table.hpp"

#include "api/accounts/accounts.hpp"
#include "api/ai/ai_commands.hpp"
#include "api/ai/summaries.hpp"
#include "api/ai/today_commands.hpp"
#include "api/assistants/commands.hpp"
#include "api/commands/app_info.hpp"
#include "api/commands/command_list.hpp"
#include "api/compose/compose.hpp"
#include "api/desktop/desktop_commands.hpp"
#include "api/detect/detect.hpp"
#include "api/hygiene/hygiene.hpp"
#include "api/intelligence/intelligence.hpp"
#include "api/microsoft/commands.hpp"
#include "api/privacy/privacy.hpp"
#include "api/reading/attachments.hpp"
#include "api/reading/print.hpp"
#include "api/reading/reading.hpp"
#include "api/triage/marking.hpp"
#include "api/triage/triage.hpp"
#include "api/triage/waiting.hpp"

#include <algorithm>
#include <array>

namespace wh::api {

namespace {

using namespace command_types;

// A body that has landed, for the row of the same name.
struct WiredBody {
    // Has to equal the row's name byte for byte, since it is the only key that joins a body to its
    // row.
    std::string_view name;
    // The three pointer types are taken from CommandRow, so a changed signature there carries over
    // to this record without a second edit.
    decltype(CommandRow::run) run;
    // Besides being callable, this pointer stands for the argument type: two instances for the
    // same record have the same address, which lets the build compare a body with its row.
    decltype(CommandRow::argument_error) argument_error;
    // Plays the same part for the result type as the pointer above does for the arguments.
    decltype(CommandRow::result_shape) result_shape;
};

// Takes the argument record and result from the body's own signature through BodyTraits, so they
// are not repeated here and cannot drift from it. A body with neither of the two supported
// signatures has no matching specialisation and does not compile.
template <auto Body> constexpr WiredBody body(std::string_view name)
{
    using Traits = BodyTraits<decltype(Body)>;
    // run_command is only declared in the table's header. Its code comes from the WH_COMMAND_BODY
    // line beside the body; without that line the program fails at link time, not here.
    return {name, &run_command<Body>, &bridge::argument_error<typename Traits::Args>,
            &bridge::shape_of<typename Traits::Result>};
}

// The bodies that have landed. Wiring one is one line here.
constexpr WiredBody bodies[] = {
    body<&app_info>("app.info"),
    body<&app_listening>("app.listening"),
    body<&thread_detections>("thread.detections"),
    body<&phishing_mark_safe>("phishing.markSafe"),
    body<&invite_respond>("invite.respond"),
    body<&calendar_add>("calendar.add"),
    body<&detected_dismiss>("detected.dismiss"),
    body<&detected_restore>("detected.restore"),
    body<&sidebar_get>("sidebar.get"),
    body<&threads_list>("threads.list"),
    body<&folder_count>("folder.count"),
    body<&thread_open>("thread.open"),
    body<&message_body>("message.body"),
    body<&search_local>("search.local"),
    body<&sync_refresh>("sync.refresh"),
    body<&sync_folder>("sync.folder"),
    body<&sync_load_older>("sync.loadOlder"),
    body<&search_server>("search.server"),
    body<&link_open>("link.open"),
    body<&attachment_save>("attachment.save"),
    body<&attachment_save_as>("attachment.saveAs"),
    body<&attachment_show_in_folder>("attachment.showInFolder"),
    body<&attachment_open>("attachment.open"),
    body<&thread_print>("thread.print"),
    body<&accounts_list>("accounts.list"),
    body<&accounts_presets>("accounts.presets"),
    body<&accounts_add>("accounts.add"),
    body<&accounts_sign_in>("accounts.signIn"),
    body<&accounts_settings>("accounts.settings"),
    body<&accounts_update>("accounts.update"),
    body<&accounts_remove>("accounts.remove"),
    body<&accounts_add_microsoft>("accounts.addMicrosoft"),
    body<&accounts_sign_in_microsoft>("accounts.signInMicrosoft"),
    body<&accounts_cancel_microsoft>("accounts.cancelMicrosoft"),
    body<&messages_set_seen>("messages.setSeen"),
    body<&messages_set_flagged>("messages.setFlagged"),
    body<&messages_set_pinned>("messages.setPinned"),
    body<&triage_move>("triage.move"),
    body<&triage_undo>("triage.undo"),
    body<&triage_delete_forever>("triage.deleteForever"),
    body<&triage_snooze>("triage.snooze"),
    body<&folder_empty>("folder.empty"),
    body<&intelligence_status>("intelligence.status"),
    body<&intelligence_set_settings>("intelligence.setSettings"),
    body<&intelligence_test_server>("intelligence.testServer"),
    body<&intelligence_server_models>("intelligence.serverModels"),
    body<&intelligence_set_locale>("intelligence.setLocale"),
    body<&cloud_connect>("cloud.connect"),
    body<&cloud_test>("cloud.test"),
    body<&cloud_reload_models>("cloud.reloadModels"),
    body<&cloud_set_access>("cloud.setAccess"),
    body<&cloud_remove>("cloud.remove"),
    body<&ai_insights>("ai.insights"),
    body<&ai_summarize>("ai.summarize"),
    body<&today_get>("today.get"),
    body<&today_write_brief>("today.writeBrief"),
    body<&settings_morning_brief>("settings.morningBrief"),
    body<&settings_set_morning_brief>("settings.setMorningBrief"),
    body<&intelligence_receipt>("intelligence.receipt"),
    body<&ai_ask>("ai.ask"),
    body<&ai_draft>("ai.draft"),
    body<&ai_cancel_draft>("ai.cancelDraft"),
    body<&ai_rewrite>("ai.rewrite"),
    body<&rules_suggest>("rules.suggest"),
    body<&waiting_stop>("waiting.stop"),
    body<&waiting_restore>("waiting.restore"),
    body<&settings_hygiene>("settings.hygiene"),
    body<&settings_set_hygiene>("settings.setHygiene"),
    body<&app_about>("app.about"),
    body<&desktop_get>("desktop.get"),
    body<&desktop_set>("desktop.set"),
    body<&desktop_set_labels>("desktop.setLabels"),
    body<&desktop_make_default_mail_app>("desktop.makeDefaultMailApp"),
    body<&desktop_quit>("desktop.quit"),
    body<&updates_check>("updates.check"),
    body<&updates_restart>("updates.restart"),
    body<&compose_start>("compose.start"),
    body<&compose_open>("compose.open"),
    body<&compose_save>("compose.save"),
    body<&compose_attach>("compose.attach"),
    body<&compose_checks>("compose.checks"),
    body<&compose_quiet_checks>("compose.quietChecks"),
    body<&compose_send>("compose.send"),
    body<&compose_undo_send>("compose.undoSend"),
    body<&compose_discard>("compose.discard"),
    body<&outbox_list>("outbox.list"),
    body<&outbox_retry>("outbox.retry"),
    body<&identities_list>("identities.list"),
    body<&identities_save>("identities.save"),
    body<&identities_delete>("identities.delete"),
    body<&identities_set_relay_password>("identities.setRelayPassword"),
    body<&templates_list>("templates.list"),
    body<&templates_save>("templates.save"),
    body<&templates_delete>("templates.delete"),
    body<&contacts_search>("contacts.search"),
    body<&settings_compose>("settings.compose"),
    body<&settings_set_compose>("settings.setCompose"),
    body<&reminders_remind_again>("reminders.remindAgain"),
    body<&images_load_message>("images.loadMessage"),
    body<&images_always_for_sender>("images.alwaysForSender"),
    body<&settings_remote_images>("settings.remoteImages"),
    body<&settings_set_remote_images>("settings.setRemoteImages"),
    body<&privacy_week>("privacy.week"),
    body<&rules_list>("rules.list"),
    body<&rules_save>("rules.save"),
    body<&rules_preview>("rules.preview"),
    body<&rules_apply_to_inbox>("rules.applyToInbox"),
    body<&rules_from_sender>("rules.fromSender"),
    body<&categories_list>("categories.list"),
    body<&categories_editor>("categories.editor"),
    body<&categories_save>("categories.save"),
    body<&categories_delete>("categories.delete"),
    body<&categories_set>("categories.set"),
    body<&categories_remove>("categories.remove"),
    body<&categories_undo_remove>("categories.undoRemove"),
    body<&categories_apply_rules>("categories.applyRules"),
    body<&categories_skip_sorting>("categories.skipSorting"),
    body<&triage_mute>("triage.mute"),
    body<&triage_block>("triage.block"),
    body<&triage_undo_silence>("triage.undoSilence"),
    body<&senders_set_blocked>("senders.setBlocked"),
    body<&senders_notifications>("senders.notifications"),
    body<&senders_set_notifications>("senders.setNotifications"),
    body<&senders_undo_notifications>("senders.undoNotifications"),
    body<&subscriptions_list>("subscriptions.list"),
    body<&subscriptions_for_thread>("subscriptions.forThread"),
    body<&subscriptions_unsubscribe>("subscriptions.unsubscribe"),
    body<&subscriptions_archive_all>("subscriptions.archiveAll"),
    body<&assistants_get>("assistants.get"),
    body<&assistants_set>("assistants.set"),
    body<&assistants_mark>("assistants.mark"),
};

// Types here come from the list and not from the bodies, which gives the wiring below something
// independent to compare against. Each row starts with a null run, and a listed command that has
// no body keeps it.
constexpr CommandRow listed[] = {
#define WH_ROW(name, Args, Result)                                                                 \
    CommandRow{name, nullptr, &bridge::argument_error<Args>, &bridge::shape_of<Result>},
    WH_COMMAND_LIST(WH_ROW)
#undef WH_ROW
};

// The list with each landed body in its row. A body whose name is not in the list, or whose
// argument record or result is not the row's, stops the build.
constexpr auto commands = [] {
    // A mutable copy, because the listed rows are constant and their run pointers still have to be
    // filled in.
    auto rows = std::to_array(listed);
    for (const auto& wired : bodies) {
        // The search stops at the first row of that name, so a repeated name in the list would
        // leave its second row unwired; names_unique rules that out.
        auto row = std::ranges::find(rows, wired.name, &CommandRow::name);
        // The end test has to come first, as the others dereference the row. A run that is already
        // set means two bodies claim one name: wiring "sidebar.get" twice would stop at the second
        // entry. Because this runs during constant evaluation, reaching the throw is a compile
        // error and not an exception at run time.
        if (row == rows.end() || row->run != nullptr ||
            row->argument_error != wired.argument_error || row->result_shape != wired.result_shape)
            throw "a wired body does not match its row";
        // Only run needs copying; the other two pointers were just found equal.
        row->run = wired.run;
    }
    return rows;
}();

// Compares each pair once by starting j after i: 131 rows give 131 * 130 / 2 = 8515 comparisons,
// all paid by the build.
constexpr bool names_unique()
{
    for (std::size_t i = 0; i < commands.size(); ++i)
        for (std::size_t j = i + 1; j < commands.size(); ++j)
            if (commands[i].name == commands[j].name)
                return false;
    return true;
}
// Lookup returns the first match, so a second row with the same name could not be reached.
static_assert(names_unique(), "a command name appears twice in the list");
// Adding or removing a list entry means changing this number too, which makes a row lost by
// accident visible in the build.
static_assert(commands.size() == 131, "the channel has 131 commands");

// Shortest and longest names are worked out from the rows, currently 6 bytes ("ai.ask") and 27
// bytes ("identities.setRelayPassword"). Both need a table that is not empty, which the size check
// above ensures.
constexpr std::size_t shortest_name =
    std::ranges::min(commands, {}, [](const CommandRow& r) { return r.name.size(); }).name.size();
constexpr std::size_t longest_name =
    std::ranges::max(commands, {}, [](const CommandRow& r) { return r.name.size(); }).name.size();

} // namespace

// The span refers to static storage, so it may be kept, and its rows are in the order of the list.
std::span<const CommandRow> command_table()
{
    return commands;
}

// Rejects a name of impossible length first, then scans the rows in order. The returned pointer
// may be kept, but a found row can still have a null run if no body is wired to it, so test run
// before calling it.
const CommandRow* find_command(std::string_view name)
{
    // The bounds come from the table itself, so a new name can never be refused by them.
    if (name.size() < shortest_name || name.size() > longest_name)
        return nullptr;
    // A linear scan is enough for a table of this size and leaves the list free to keep any order.
    for (const auto& command : commands) {
        // Nothing is folded or trimmed: "Sidebar.get" has the right length for "sidebar.get" but
        // does not match.
        if (command.name.size() == name.size() && command.name == name)
            return &command;
    }
    // Reached by a name of plausible length that no row has, including one that differs only in
    // case.
    return nullptr;
}

} // namespace wh::api
