/*
 * Expands a caller's three-parameter macro once per row, in row order, so each place that needs
 * something per command derives it from the same rows. The rows carry no separators: the caller's
 * macro supplies them, as WH_ROW in codec_arguments.cpp does with its trailing comma, and that
 * macro drops the name and result to keep just a decoder pointer per argument record. Type names
 * in the rows are looked up where the list is expanded, so the short names from command_types must
 * be visible there. Section notes inside the macro must stay block comments, because a line
 * comment would swallow the rows spliced on after it.
 */
#pragma once
// Every command of the channel with its argument record and its result, in one list:
// X(name, argument record, result). Commands without arguments take `Unit`; a result of
// `void` answers null. The bodies are wired to these rows in table.cpp.

#include "api/commands/args.hpp"
#include "api/views/views.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wh::api::command_types {
using bridge::Unit;
namespace a = args;
namespace v = views;
// These aliases are plain synonyms, so List<v::ThreadRowView> is exactly
// std::vector<views::ThreadRowView>, and an overload for Count would clash with one for
// std::uint32_t. Keep the types written in rows free of bare commas: the preprocessor does not
// treat angle brackets as grouping, so a result such as std::map<Text, Count> would split in two
// and hand X four arguments instead of three. A type that needs a comma can get an alias here
// first. Count cannot hold a negative number, so a row that must tell "no count" from zero wraps
// it, as search.server does with std::optional<Count>.
template <class T> using List = std::vector<T>;
using Count = std::uint32_t;
using Text = std::string;
} // namespace wh::api::command_types

// clang-format off
#define WH_COMMAND_LIST(X) \
    /* Reading and the mailbox. */ \
    X("sidebar.get", Unit, v::SidebarView) \
    X("threads.list", a::ListArgs, List<v::ThreadRowView>) \
    X("thread.open", a::IdArgs, v::ThreadView) \
    X("message.body", a::BodyArgs, v::MessageBodyView) \
    X("messages.setSeen", a::SeenArgs, void) \
    X("messages.setFlagged", a::FlagArgs, void) \
    X("messages.setPinned", a::PinArgs, void) \
    X("triage.move", a::MoveArgs, a::UndoToken) \
    X("triage.undo", a::UndoToken, void) \
    X("triage.deleteForever", a::ThreadsArgs, a::UndoToken) \
    X("triage.snooze", a::SnoozeArgs, void) \
    X("folder.count", a::IdArgs, v::FolderCountView) \
    X("folder.empty", a::EmptyArgs, Count) \
    X("search.local", a::SearchArgs, List<v::ThreadRowView>) \
    X("search.server", a::SearchArgs, std::optional<Count>) \
    X("sync.refresh", a::AccountArgs, void) \
    X("sync.folder", a::IdArgs, void) \
    X("sync.loadOlder", a::FoldersArgs, Count) \
    X("link.open", a::LinkArgs, void) \
    X("images.loadMessage", a::IdArgs, void) \
    X("images.alwaysForSender", a::IdArgs, void) \
    X("settings.remoteImages", Unit, a::RemoteImagesSettings) \
    X("settings.setRemoteImages", a::RemoteImagesSettings, void) \
    X("privacy.week", Unit, v::PrivacyWeekView) \
    X("attachment.open", a::AttachmentOpenArgs, v::AttachmentOpenView) \
    X("attachment.save", a::IdArgs, Text) \
    X("attachment.saveAs", a::IdArgs, std::optional<Text>) \
    X("attachment.showInFolder", a::IdArgs, void) \
    X("thread.print", a::PrintArgs, v::PrintView) \
    /* Accounts. */ \
    X("accounts.list", Unit, List<v::AccountView>) \
    X("accounts.presets", Unit, List<v::ProviderPresetView>) \
    X("accounts.add", a::NewAccount, v::AccountView) \
    X("accounts.addMicrosoft", a::MicrosoftSignInArgs, v::AccountView) \
    X("accounts.signIn", a::SignInArgs, v::AccountView) \
    X("accounts.signInMicrosoft", a::IdArgs, v::AccountView) \
    X("accounts.cancelMicrosoft", Unit, void) \
    X("accounts.settings", a::IdArgs, v::AccountSettingsView) \
    X("accounts.update", a::AccountUpdate, v::AccountView) \
    X("accounts.remove", a::IdArgs, void) \
    /* Composing and sending. */ \
    X("compose.start", a::ComposeStartArgs, a::ComposeDraft) \
    X("compose.open", a::IdArgs, a::ComposeDraft) \
    X("compose.save", a::SaveDraftArgs, void) \
    X("compose.attach", a::AttachArgs, a::DraftAttachmentView) \
    X("compose.checks", a::CheckDraftArgs, List<a::SendIssueView>) \
    X("compose.quietChecks", a::QuietChecksArgs, void) \
    X("compose.send", a::SendArgs, v::SendResultView) \
    X("compose.undoSend", a::IdArgs, std::optional<a::ComposeDraft>) \
    X("compose.discard", a::IdArgs, void) \
    X("outbox.list", Unit, List<v::OutboxItemView>) \
    X("outbox.retry", a::IdArgs, void) \
    X("identities.list", Unit, List<a::IdentityView>) \
    X("identities.save", a::IdentityView, void) \
    X("identities.delete", a::IdArgs, void) \
    X("identities.setRelayPassword", a::RelayPasswordArgs, void) \
    X("templates.list", Unit, List<a::TemplateView>) \
    X("templates.save", a::TemplateView, void) \
    X("templates.delete", a::IdArgs, void) \
    X("contacts.search", a::ContactSearchArgs, List<a::Person>) \
    X("settings.compose", Unit, a::ComposeSettings) \
    X("settings.setCompose", a::ComposeSettings, void) \
    X("reminders.remindAgain", a::RemindAgainArgs, void) \
    /* Organising the mailbox. */ \
    X("triage.mute", a::SilenceArgs, a::SilenceToken) \
    X("triage.block", a::SilenceArgs, a::SilenceToken) \
    X("triage.undoSilence", a::SilenceToken, void) \
    X("categories.list", Unit, List<v::CategoryView>) \
    X("categories.editor", a::CategoryEditorArgs, v::CategoryEditorView) \
    X("categories.save", a::CategorySaveArgs, v::CategoryView) \
    X("categories.delete", a::IdArgs, void) \
    X("categories.set", a::CategoryThreadsArgs, void) \
    X("categories.remove", a::CategoryThreadsArgs, a::CategoryRemovalToken) \
    X("categories.undoRemove", a::CategoryRemovalToken, void) \
    X("categories.applyRules", a::IdArgs, Count) \
    X("categories.skipSorting", a::IdArgs, void) \
    X("rules.list", Unit, List<a::RuleView>) \
    X("rules.save", a::RulesArgs, void) \
    X("rules.preview", a::RulePreviewArgs, v::RulePreviewView) \
    X("rules.applyToInbox", a::RuleView, Count) \
    X("rules.fromSender", a::IdArgs, a::RuleView) \
    X("senders.setBlocked", a::BlockArgs, void) \
    X("senders.notifications", Unit, List<Text>) \
    X("senders.setNotifications", a::NotificationSenderArgs, a::NotificationSenderToken) \
    X("senders.undoNotifications", a::NotificationSenderToken, void) \
    X("subscriptions.list", Unit, List<v::SubscriptionView>) \
    X("subscriptions.forThread", a::IdArgs, std::optional<v::SubscriptionView>) \
    X("subscriptions.unsubscribe", a::UnsubscribeArgs, v::UnsubscribeOutcomeView) \
    X("subscriptions.archiveAll", a::IdArgs, std::optional<a::UndoToken>) \
    X("waiting.stop", a::ThreadsArgs, a::WaitingToken) \
    X("waiting.restore", a::WaitingToken, void) \
    X("settings.hygiene", Unit, a::HygieneSettings) \
    X("settings.setHygiene", a::HygieneSettings, void) \
    /* Detection, intelligence and assistants. */ \
    X("thread.detections", a::IdArgs, v::ThreadDetectionsView) \
    X("phishing.markSafe", a::ThreadsArgs, void) \
    X("invite.respond", a::RespondArgs, v::InviteReplyView) \
    X("calendar.add", a::CalendarAddArgs, v::CalendarFileView) \
    X("detected.dismiss", a::IdArgs, void) \
    X("detected.restore", a::IdArgs, void) \
    X("intelligence.status", Unit, v::IntelligenceView) \
    X("intelligence.setSettings", a::IntelligenceSettings, v::IntelligenceView) \
    X("intelligence.testServer", a::IntelligenceSettings, v::ServerTestView) \
    X("intelligence.serverModels", a::ServerArgs, List<Text>) \
    X("intelligence.setLocale", a::IntelligenceLocale, void) \
    X("intelligence.receipt", Unit, v::IntelligenceReceiptView) \
    X("cloud.connect", a::CloudKeyArgs, v::IntelligenceView) \
    X("cloud.remove", Unit, v::IntelligenceView) \
    X("cloud.setAccess", a::CloudAccessArgs, v::IntelligenceView) \
    X("cloud.reloadModels", Unit, v::IntelligenceView) \
    X("cloud.test", Unit, v::ServerTestView) \
    X("ai.insights", a::IdArgs, std::optional<v::InsightsView>) \
    X("ai.summarize", a::SummarizeArgs, std::optional<v::InsightsView>) \
    X("ai.ask", a::AskArgs, v::AskAnswerView) \
    X("ai.draft", a::AiDraftArgs, void) \
    X("ai.rewrite", a::RewriteArgs, Text) \
    X("ai.cancelDraft", a::RequestArgs, void) \
    X("today.get", a::TodayArgs, v::TodayView) \
    X("today.writeBrief", a::BriefArgs, v::MorningBriefView) \
    X("settings.morningBrief", Unit, a::MorningBriefSettings) \
    X("settings.setMorningBrief", a::MorningBriefSettings, void) \
    X("rules.suggest", a::RuleSuggestArgs, v::RuleSuggestionView) \
    X("assistants.get", Unit, v::AssistantsView) \
    X("assistants.set", a::AssistantsSettingsArgs, v::AssistantsView) \
    X("assistants.mark", a::AssistantMarkArgs, std::optional<v::AssistantMarkView>) \
    /* Application and desktop. */ \
    X("app.info", Unit, v::AppInfoView) \
    X("app.about", Unit, v::AboutView) \
    X("app.listening", Unit, void) \
    X("desktop.get", Unit, v::DesktopView) \
    X("desktop.set", a::DesktopSettingsChange, v::DesktopView) \
    X("desktop.setLabels", a::ShellLabels, void) \
    X("desktop.makeDefaultMailApp", Unit, v::DesktopView) \
    X("desktop.quit", Unit, void) \
    X("updates.check", Unit, v::UpdateStatus) \
    X("updates.restart", Unit, void) \
    /* end */
// clang-format on
