#include "api/commands/table.hpp"

#include "api/commands/app_info.hpp"
#include "api/commands/decoder.hpp"
#include "api/triage/marking.hpp"
#include "api/triage/triage.hpp"
#include "api/triage/waiting.hpp"
#include "api/views/shape.hpp"
#include "api/views/views.hpp"
#include "api/views/writer.hpp"
#include "platform/json.hpp"

#include <algorithm>
#include <exception>
#include <string>

namespace wh::api {

namespace {

using bridge::Unit;
namespace a = args;
namespace v = views;

template <class F> struct BodyTraits;
template <class R> struct BodyTraits<BodyResult<R> (*)(AppState&)> {
    using Args = Unit;
    using Result = R;
};
template <class A, class R> struct BodyTraits<BodyResult<R> (*)(AppState&, A)> {
    using Args = A;
    using Result = R;
};

template <auto Body>
asio::awaitable<CommandOutcome> run(AppState& state, std::string_view name,
                                    const nlohmann::json& args)
{
    using Traits = BodyTraits<decltype(Body)>;
    using Args = typename Traits::Args;
    using Result = typename Traits::Result;

    auto decoded = bridge::decode<Args>(args);
    if (!decoded)
        co_return std::unexpected(ApiError(std::string(name) + ": " + decoded.error()));

    std::expected<Result, ApiError> outcome;
    if constexpr (std::is_invocable_v<decltype(Body), AppState&>)
        outcome = co_await Body(state);
    else
        outcome = co_await Body(state, std::move(*decoded));
    if (!outcome)
        co_return std::unexpected(std::move(outcome.error()));

    if constexpr (std::is_void_v<Result>) {
        co_return std::string("null");
    } else {
        try {
            co_return platform::write_json_compact(bridge::write_value(*outcome));
        } catch (const std::exception& e) {
            co_return std::unexpected(ApiError(e.what()));
        }
    }
}

template <auto Body> nlohmann::json result_shape()
{
    return bridge::shape_of<typename BodyTraits<decltype(Body)>::Result>();
}

template <auto Body> constexpr CommandRow row(std::string_view name)
{
    return {name, &run<Body>, &result_shape<Body>};
}

// A row whose body has not landed yet: its argument record and its result.
template <class Args, class Result> constexpr CommandRow pending(std::string_view name)
{
    return row<&not_ready<Args, Result>>(name);
}

template <class T> using List = std::vector<T>;
using Count = std::uint32_t;
using Text = std::string;

// clang-format off
constexpr CommandRow commands[] = {
    // Reading and the mailbox.
    pending<Unit, v::SidebarView>("sidebar.get"),
    pending<a::ListArgs, List<v::ThreadRowView>>("threads.list"),
    pending<a::IdArgs, v::ThreadView>("thread.open"),
    pending<a::BodyArgs, v::MessageBodyView>("message.body"),
    row<&messages_set_seen>("messages.setSeen"),
    row<&messages_set_flagged>("messages.setFlagged"),
    row<&messages_set_pinned>("messages.setPinned"),
    row<&triage_move>("triage.move"),
    row<&triage_undo>("triage.undo"),
    row<&triage_delete_forever>("triage.deleteForever"),
    row<&triage_snooze>("triage.snooze"),
    pending<a::IdArgs, Count>("folder.count"),
    row<&folder_empty>("folder.empty"),
    pending<a::SearchArgs, List<v::ThreadRowView>>("search.local"),
    pending<a::SearchArgs, std::optional<Count>>("search.server"),
    pending<a::AccountArgs, void>("sync.refresh"),
    pending<a::IdArgs, void>("sync.folder"),
    pending<a::FoldersArgs, Count>("sync.loadOlder"),
    pending<a::LinkArgs, void>("link.open"),
    pending<a::IdArgs, void>("images.loadMessage"),
    pending<a::IdArgs, void>("images.alwaysForSender"),
    pending<Unit, a::RemoteImagesSettings>("settings.remoteImages"),
    pending<a::RemoteImagesSettings, void>("settings.setRemoteImages"),
    pending<Unit, v::PrivacyWeekView>("privacy.week"),
    pending<a::AttachmentOpenArgs, v::AttachmentOpenView>("attachment.open"),
    pending<a::IdArgs, Text>("attachment.save"),
    pending<a::IdArgs, std::optional<Text>>("attachment.saveAs"),
    pending<a::IdArgs, void>("attachment.showInFolder"),
    pending<a::PrintArgs, v::PrintView>("thread.print"),

    // Accounts.
    pending<Unit, List<v::AccountView>>("accounts.list"),
    pending<Unit, List<v::ProviderPresetView>>("accounts.presets"),
    pending<a::NewAccount, v::AccountView>("accounts.add"),
    pending<a::MicrosoftSignInArgs, v::AccountView>("accounts.addMicrosoft"),
    pending<a::SignInArgs, v::AccountView>("accounts.signIn"),
    pending<a::IdArgs, v::AccountView>("accounts.signInMicrosoft"),
    pending<Unit, void>("accounts.cancelMicrosoft"),
    pending<a::IdArgs, v::AccountSettingsView>("accounts.settings"),
    pending<a::AccountUpdate, v::AccountView>("accounts.update"),
    pending<a::IdArgs, void>("accounts.remove"),

    // Composing and sending.
    pending<a::ComposeStartArgs, a::ComposeDraft>("compose.start"),
    pending<a::IdArgs, a::ComposeDraft>("compose.open"),
    pending<a::SaveDraftArgs, void>("compose.save"),
    pending<a::AttachArgs, a::DraftAttachmentView>("compose.attach"),
    pending<a::ComposeDraft, List<a::SendIssueView>>("compose.checks"),
    pending<a::QuietChecksArgs, void>("compose.quietChecks"),
    pending<a::SendArgs, v::SendResultView>("compose.send"),
    pending<a::IdArgs, std::optional<a::ComposeDraft>>("compose.undoSend"),
    pending<a::IdArgs, void>("compose.discard"),
    pending<Unit, List<v::OutboxItemView>>("outbox.list"),
    pending<a::IdArgs, void>("outbox.retry"),
    pending<Unit, List<a::IdentityView>>("identities.list"),
    pending<a::IdentityView, void>("identities.save"),
    pending<a::IdArgs, void>("identities.delete"),
    pending<a::RelayPasswordArgs, void>("identities.setRelayPassword"),
    pending<Unit, List<a::TemplateView>>("templates.list"),
    pending<a::TemplateView, void>("templates.save"),
    pending<a::IdArgs, void>("templates.delete"),
    pending<a::ContactSearchArgs, List<a::Person>>("contacts.search"),
    pending<Unit, a::ComposeSettings>("settings.compose"),
    pending<a::ComposeSettings, void>("settings.setCompose"),
    pending<a::RemindAgainArgs, void>("reminders.remindAgain"),

    // Organising the mailbox.
    pending<a::SilenceArgs, a::SilenceToken>("triage.mute"),
    pending<a::SilenceArgs, a::SilenceToken>("triage.block"),
    pending<a::SilenceToken, void>("triage.undoSilence"),
    pending<Unit, List<v::CategoryView>>("categories.list"),
    pending<a::CategoryEditorArgs, v::CategoryEditorView>("categories.editor"),
    pending<a::CategorySaveArgs, v::CategoryView>("categories.save"),
    pending<a::IdArgs, void>("categories.delete"),
    pending<a::CategoryThreadsArgs, void>("categories.set"),
    pending<a::CategoryThreadsArgs, a::CategoryRemovalToken>("categories.remove"),
    pending<a::CategoryRemovalToken, void>("categories.undoRemove"),
    pending<a::IdArgs, Count>("categories.applyRules"),
    pending<a::IdArgs, void>("categories.skipSorting"),
    pending<Unit, List<a::RuleView>>("rules.list"),
    pending<a::RulesArgs, void>("rules.save"),
    pending<a::RulePreviewArgs, v::RulePreviewView>("rules.preview"),
    pending<a::RuleView, Count>("rules.applyToInbox"),
    pending<a::IdArgs, a::RuleView>("rules.fromSender"),
    pending<a::BlockArgs, void>("senders.setBlocked"),
    pending<Unit, List<Text>>("senders.notifications"),
    pending<a::NotificationSenderArgs, a::NotificationSenderToken>("senders.setNotifications"),
    pending<a::NotificationSenderToken, void>("senders.undoNotifications"),
    pending<Unit, List<v::SubscriptionView>>("subscriptions.list"),
    pending<a::IdArgs, std::optional<v::SubscriptionView>>("subscriptions.forThread"),
    pending<a::UnsubscribeArgs, v::UnsubscribeOutcomeView>("subscriptions.unsubscribe"),
    pending<a::IdArgs, std::optional<a::UndoToken>>("subscriptions.archiveAll"),
    row<&waiting_stop>("waiting.stop"),
    row<&waiting_restore>("waiting.restore"),
    row<&settings_hygiene>("settings.hygiene"),
    row<&settings_set_hygiene>("settings.setHygiene"),

    // Detection, intelligence and assistants.
    pending<a::IdArgs, v::ThreadDetectionsView>("thread.detections"),
    pending<a::ThreadsArgs, void>("phishing.markSafe"),
    pending<a::RespondArgs, v::InviteReplyView>("invite.respond"),
    pending<a::CalendarAddArgs, v::CalendarFileView>("calendar.add"),
    pending<a::IdArgs, void>("detected.dismiss"),
    pending<a::IdArgs, void>("detected.restore"),
    pending<Unit, v::IntelligenceView>("intelligence.status"),
    pending<a::IntelligenceSettings, v::IntelligenceView>("intelligence.setSettings"),
    pending<a::IntelligenceSettings, v::ServerTestView>("intelligence.testServer"),
    pending<a::ServerArgs, List<Text>>("intelligence.serverModels"),
    pending<a::IntelligenceLocale, void>("intelligence.setLocale"),
    pending<Unit, v::IntelligenceReceiptView>("intelligence.receipt"),
    pending<a::CloudKeyArgs, v::IntelligenceView>("cloud.connect"),
    pending<Unit, v::IntelligenceView>("cloud.remove"),
    pending<a::CloudAccessArgs, v::IntelligenceView>("cloud.setAccess"),
    pending<Unit, v::IntelligenceView>("cloud.reloadModels"),
    pending<Unit, v::ServerTestView>("cloud.test"),
    pending<a::IdArgs, std::optional<v::InsightsView>>("ai.insights"),
    pending<a::SummarizeArgs, std::optional<v::InsightsView>>("ai.summarize"),
    pending<a::AskArgs, v::AskAnswerView>("ai.ask"),
    pending<a::AiDraftArgs, void>("ai.draft"),
    pending<a::RewriteArgs, Text>("ai.rewrite"),
    pending<a::RequestArgs, void>("ai.cancelDraft"),
    pending<a::TodayArgs, v::TodayView>("today.get"),
    pending<a::BriefArgs, v::MorningBriefView>("today.writeBrief"),
    pending<Unit, a::MorningBriefSettings>("settings.morningBrief"),
    pending<a::MorningBriefSettings, void>("settings.setMorningBrief"),
    pending<a::RuleSuggestArgs, v::RuleSuggestionView>("rules.suggest"),
    pending<Unit, v::AssistantsView>("assistants.get"),
    pending<a::AssistantsSettingsArgs, v::AssistantsView>("assistants.set"),
    pending<a::AssistantMarkArgs, std::optional<v::AssistantMarkView>>("assistants.mark"),

    // Application and desktop.
    row<&app_info>("app.info"),
    pending<Unit, v::AboutView>("app.about"),
    pending<Unit, v::DesktopView>("desktop.get"),
    pending<a::DesktopSettings, v::DesktopView>("desktop.set"),
    pending<a::ShellLabels, void>("desktop.setLabels"),
    pending<Unit, v::DesktopView>("desktop.makeDefaultMailApp"),
    pending<Unit, void>("desktop.quit"),
    pending<Unit, v::UpdateStatus>("updates.check"),
    pending<Unit, void>("updates.restart"),
};
// clang-format on

constexpr std::size_t shortest_name =
    std::ranges::min(commands, {}, [](const CommandRow& r) { return r.name.size(); }).name.size();
constexpr std::size_t longest_name =
    std::ranges::max(commands, {}, [](const CommandRow& r) { return r.name.size(); }).name.size();

constexpr bool names_unique()
{
    for (std::size_t i = 0; i < std::size(commands); ++i)
        for (std::size_t j = i + 1; j < std::size(commands); ++j)
            if (commands[i].name == commands[j].name)
                return false;
    return true;
}
static_assert(names_unique(), "a command name appears twice in the table");
static_assert(std::size(commands) == 130, "the channel has 130 commands");

} // namespace

std::span<const CommandRow> command_table()
{
    return commands;
}

const CommandRow* find_command(std::string_view name)
{
    // The bounds come from the table itself, so a new name can never be refused by them.
    if (name.size() < shortest_name || name.size() > longest_name)
        return nullptr;
    for (const auto& command : commands) {
        if (command.name.size() == name.size() && command.name == name)
            return &command;
    }
    return nullptr;
}

} // namespace wh::api
