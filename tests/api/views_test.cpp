// The result writer: every view's exact JSON (all keys present, sorted by byte order at every
// level, absent values null, choices tagged) and the round trip of every record the interface
// hands back unchanged.

#include "api/commands/decoder.hpp"
#include "api/detect/today.hpp"
#include "api/views/views.hpp"
#include "api/views/writer.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using namespace wh;
using namespace wh::api;
namespace v = views;
namespace a = args;

// Returns the compact JSON of a value, or of a default-made T when called without an argument,
// which is how the empty views are written. Along the way it checks that writing from a const
// reference and writing from a moved value give the same text.
template <class T> std::string written(const T& value = T{})
{
    auto text = bridge::write_value(value).dump();
    // Commands write their results given up, texts moved rather than copied: the same JSON.
    T given_up = value;
    // The move empties a copy, so the caller's value stays whole and can be written again in a
    // later case. A non-fatal check is needed here, since gtest's ASSERT macros can't be used in a
    // function that returns a value.
    EXPECT_EQ(bridge::write_value(std::move(given_up)).dump(), text);
    return text;
}

// One row of a table: `json` is the text already written when the table is built, `expected` the
// exact text it must equal, and `what` the label printed on a mismatch.
struct Case {
    const char* what;
    std::string json;
    const char* expected;
};

// Pins the default of each field as well as its key, and some defaults aren't zero or empty: a
// server's security is "tls", a provider is "custom", a rule is enabled and matches all its
// conditions, and the text scale is 100. Adding, renaming or removing a field, or changing a
// default, means changing the string here too.
TEST(ResultWriting, EveryViewEmptyCarriesEveryKey)
{
    const Case cases[] = {
        {"AppInfoView", written<v::AppInfoView>(),
         R"({"launchMailto":null,"launchShare":null,"launchThread":null,"platform":"","setAsideDatabase":null,"testOnly":false,"version":""})"},
        {"ProviderPresetView", written<v::ProviderPresetView>(),
         R"({"asksUsername":false,"domains":[],"helpTitle":null,"imap":{"host":"","port":0,"security":"tls"},"name":"","passwordHelp":"","passwordHelpUrl":null,"passwordLabel":"","provider":"custom","smtp":{"host":"","port":0,"security":"tls"},"steps":[],"summary":""})"},
        {"AccountView", written<v::AccountView>(),
         R"({"address":"","color":null,"id":"","name":"","provider":"custom","state":{"kind":"idle"}})"},
        {"AccountSettingsView", written<v::AccountSettingsView>(),
         R"({"address":"","color":null,"id":"","imap":{"host":"","port":0,"security":"tls"},"name":"","provider":"custom","signsInWithMicrosoft":false,"smtp":{"host":"","port":0,"security":"tls"},"username":""})"},
        {"SidebarView", written<v::SidebarView>(),
         R"({"accounts":[],"drafts":0,"flagged":0,"folders":[],"inboxUnread":0,"snoozed":0,"waitingOn":null})"},
        {"FolderView", written<v::FolderView>(),
         R"({"accountId":"","id":"","name":"","olderOnServer":false,"role":"other","unread":0})"},
        {"ThreadRowView", written<v::ThreadRowView>(),
         R"({"accountIds":[],"dateMs":0,"hasAttachments":false,"hygiene":null,"id":"","isFlagged":false,"isPhishing":false,"isPinned":false,"latestMessageId":"","messageCount":0,"participants":[],"signInCode":null,"snippet":"","snoozedUntilMs":null,"subject":"","summary":null,"unreadCount":0})"},
        {"ThreadView", written<v::ThreadView>(), R"({"id":"","messages":[],"subject":""})"},
        {"MessageView", written<v::MessageView>(),
         R"({"accountId":"","attachments":[],"authentication":null,"bodyLoaded":false,"cc":[],"dateMs":0,"folderId":"","folderRole":"other","from":{"address":"","name":""},"id":"","isBulk":false,"isDraft":false,"isFlagged":false,"isFromMe":false,"isSeen":false,"replyTo":null,"snippet":"","subject":"","to":[],"unsubscribeUrl":null})"},
        {"MessageBodyView", written<v::MessageBodyView>(),
         R"({"blockedImages":0,"hasRemoteContent":false,"html":"","incomplete":false,"messageId":"","senderCanBeTrusted":false,"trackers":[]})"},
        {"CategoryView", written<v::CategoryView>(),
         R"({"definition":null,"id":"","isBuiltIn":false,"name":"","shortName":"","sorting":{"kind":"none"},"symbol":"","unread":0})"},
        {"CategoryEditorView", written<v::CategoryEditorView>(),
         R"({"canSortByDescription":false,"category":null,"field":"from","otherRules":0,"value":""})"},
        {"CategoryRemovalToken", written<v::CategoryRemovalToken>(),
         R"({"categoryId":"","correctionIds":[],"excludedThreadIds":[],"messageIds":[],"threadIds":[]})"},
        {"RuleView", written<v::RuleView>(),
         R"({"accountId":null,"actions":[],"conditions":[],"id":"","isEnabled":true,"matchAll":true,"name":""})"},
        {"RulePreviewView", written<v::RulePreviewView>(), R"({"messages":[],"total":0})"},
        {"SilenceToken", written<v::SilenceToken>(),
         R"({"addresses":[],"kind":"","moved":{"count":0,"description":"","folderName":null,"kind":"","rowIds":[]},"threadIds":[]})"},
        {"SubscriptionView", written<v::SubscriptionView>(),
         R"({"accountAddress":null,"accountId":"","address":"","key":"","lastReceivedMs":0,"messageCount":0,"method":"none","name":"","target":null,"unsubscribedAtMs":null})"},
        {"UnsubscribeOutcomeView", written<v::UnsubscribeOutcomeView>(),
         R"({"archive":null,"outcome":"done"})"},
        {"WaitingToken", written<v::WaitingToken>(), R"({"rowIds":[]})"},
        {"HygieneSettings", written<v::HygieneSettings>(), R"({"waitingOnDays":0})"},
        {"NotificationSenderToken", written<v::NotificationSenderToken>(),
         R"({"address":"","madeCategory":false,"name":"","on":false,"previousOverride":null,"rows":[],"rules":[]})"},
        {"ComposeDraft", written<v::ComposeDraft>(),
         R"({"accountId":"","attachments":[],"bcc":[],"body":"","cc":[],"format":null,"id":"","identityId":null,"initialField":"","isPlainText":false,"lastError":null,"markdownSource":null,"quotedHtml":null,"remindIfNoReplyByMs":null,"replyThreadId":null,"sendAtMs":null,"state":"editing","subject":"","to":[]})"},
        {"DraftAttachmentView", written<v::DraftAttachmentView>(),
         R"({"contentId":null,"filename":"","id":"","mimeType":"","size":0})"},
        {"SendIssueView", written<v::SendIssueView>(),
         R"({"check":"attachment","detail":"","recipients":[],"title":""})"},
        {"SendResultView", written<v::SendResultView>(),
         R"({"archive":null,"draftId":"","scheduled":false,"sendAtMs":0})"},
        {"OutboxItemView", written<v::OutboxItemView>(),
         R"({"accountId":"","draftId":"","lastError":null,"sendAtMs":null,"sendAttempts":0,"state":"queued","subject":"","to":[]})"},
        {"IdentityView", written<v::IdentityView>(),
         R"({"accountId":"","address":"","id":"","isDefault":false,"name":"","replyTo":null,"signatureHtml":"","smtp":null,"smtpUsername":null})"},
        {"TemplateView", written<v::TemplateView>(),
         R"({"bodyHtml":"","id":"","name":"","subject":""})"},
        {"ComposeSettings", written<v::ComposeSettings>(),
         R"({"checksOff":[],"quietCount":0,"replyAllLimit":0,"undoSendSeconds":0})"},
        {"PrivacyWeekView", written<v::PrivacyWeekView>(),
         R"({"failedSenders":0,"imageMessages":0,"links":0,"trackers":0})"},
        {"PrintView", written<v::PrintView>(),
         R"({"csp":"","messages":[],"stylesheet":"","subject":""})"},
        {"AttachmentOpenView", written<v::AttachmentOpenView>(),
         R"({"caution":null,"opened":false})"},
        {"RemoteImagesSettings", written<v::RemoteImagesSettings>(), R"({"load":"ask"})"},
        {"DesktopView", written<v::DesktopView>(),
         R"({"defaultMailApp":{"kind":"isDefault"},"keepRunningBlocked":null,"notificationsBlocked":null,"openAtSignInBlocked":null,"settings":{"checkForUpdates":true,"keepRunning":true,"notifyNewMail":true,"openAtSignIn":false},"systemAccent":null,"systemTextScale":100,"update":{"kind":"idle"},"version":""})"},
        {"AboutView", written<v::AboutView>(), R"({"notices":[],"version":""})"},
        {"ThreadDetectionsView", written<v::ThreadDetectionsView>(),
         R"({"invitations":[],"items":[],"magicLink":null,"phishing":null,"signInCode":null,"threadId":""})"},
        {"DetectedItemView", written<v::DetectedItemView>(),
         R"({"addedAtMs":null,"deliveryStatus":null,"detailLines":[],"details":[],"endMs":null,"id":"","isAllDay":false,"kind":"meeting","location":null,"messageId":"","repeats":false,"startMs":null,"timeZone":null,"title":"","titleWords":null,"videoLink":null})"},
        {"InvitationView", written<v::InvitationView>(),
         R"({"addedAtMs":null,"endMs":null,"expectsReply":false,"isAllDay":false,"isCancellation":false,"location":null,"messageId":"","organizer":null,"replyStatus":null,"response":null,"startMs":0,"summary":"","uid":""})"},
        {"InviteReplyView", written<v::InviteReplyView>(),
         R"({"draftId":null,"organizer":null,"told":false})"},
        {"CalendarFileView", written<v::CalendarFileView>(),
         R"({"addedAtMs":0,"opened":false,"path":"","previouslyAddedMs":null})"},
        {"IntelligenceView", written<v::IntelligenceView>(),
         R"({"cloud":{"agreed":[],"allowed":[],"dailyLimit":0,"defaultModel":"","defaultModelOnItsOwn":"","excludedAccounts":[],"hasKey":false,"model":"","modelOnItsOwn":"","models":[],"onItsOwn":[],"problem":null,"provider":null},"engineAvailable":false,"presets":[],"settings":{"engine":"off","model":"","serverAddress":"","suggestsReplies":false,"writesSummaries":false,"writingInstructions":""},"uses":[]})"},
        {"ServerTestView", written<v::ServerTestView>(), R"({"model":"","seconds":0.0})"},
        {"InsightsView", written<v::InsightsView>(),
         R"({"bullets":[],"isCurrent":false,"oneLine":null,"suggestedReplies":[],"threadId":"","writer":null})"},
        {"AskAnswerView", written<v::AskAnswerView>(),
         R"({"answer":{"citations":[],"isAnswered":false,"state":"written","text":"","writer":"modelServer"},"sources":[]})"},
        {"RuleSuggestionView", written<v::RuleSuggestionView>(), R"({"problems":[],"rule":null})"},
        {"IntelligenceReceiptView", written<v::IntelligenceReceiptView>(),
         R"({"isOnItsOwnOn":false,"rows":[]})"},
        {"TodayView", written<v::TodayView>(),
         R"({"builtAtMs":0,"sections":[],"summary":{"state":"unavailable"},"trips":[]})"},
        {"MorningBriefSettings", written<v::MorningBriefSettings>(),
         R"({"enabled":false,"minute":0})"},
        {"AssistantsView", written<v::AssistantsView>(),
         R"({"excludedAccounts":[],"isOn":false,"lastConnectedMs":null,"snippet":"","startProblem":null,"supported":false,"totalReads":0,"week":[]})"},
        {"AssistantMarkView", written<v::AssistantMarkView>(),
         R"({"client":"","neverWrittenTo":[]})"},
        {"UndoToken", written<v::UndoToken>(),
         R"({"count":0,"description":"","folderName":null,"kind":"","rowIds":[]})"},
        {"Person", written<v::Person>(), R"({"address":"","name":""})"},
    };
    // The check doesn't stop the loop, so one run lists each view whose text has changed.
    for (const auto& c : cases)
        EXPECT_EQ(c.json, c.expected) << c.what;
}

// Shared by the writing and round-trip tests. The initializer follows the struct's order (row ids,
// description, kind, count, folder name), while the JSON sorts its keys and starts with "count",
// so the two orders can't be mistaken for one another.
a::UndoToken undo_token()
{
    return {{"r1", "r2"}, "2 conversations moved to Archive.", "archive", 2, "Archive"};
}

// A rule with nothing left at its default, used for writing and for the round trip. The two flags
// are false because they default to true: a writer or decoder that skipped them would go unnoticed
// if they were left alone.
core::MailRule rule()
{
    core::MailRule r;
    r.id = "R1";
    r.name = "Newsletters";
    r.isEnabled = false;
    r.accountID = "acc1";
    r.matchAll = false;
    // The field name listID is written as "listId", just as accountID above becomes "accountId".
    // The keys and choice names the interface sees are therefore not always the C++ spelling.
    r.conditions = {{core::RuleField::listID, core::RuleMatch::endsWith, "news.example"},
                    {core::RuleField::from, core::RuleMatch::equals, "ann@example.com"}};
    // Mixes actions that carry a value with actions that don't. Move{"F9"} becomes
    // {"folderId":"F9","kind":"move"}, and Archive becomes {"kind":"archive"} with no other key.
    // The list keeps its order, since conditions and actions are arrays and only the keys inside
    // an object are sorted.
    r.actions = {core::action::Archive{}, core::action::Move{"F9"}, core::action::Category{"C2"},
                 core::action::MarkRead{}};
    return r;
}

TEST(ResultWriting, FilledViewsWriteTheirValuesAndTaggedChoices)
{
    // Filled by position: id, name, address, provider, color, then state. The state is a tagged
    // choice, so syncing("Fetching Inbox") adds a "step" key that the idle state doesn't have.
    v::AccountView account{"acc1",           "Work",
                           "me@example.com", store::MailProvider::fastmail,
                           "#336699",        sync::AccountSyncState::syncing("Fetching Inbox")};
    v::ThreadRowView row;
    row.id = "t1";
    row.participants = {{"Ann", "ann@example.com"}};
    // Larger than 32 bits can hold, so the time must pass through the writer as a 64-bit number.
    row.dateMs = 1700000000123;
    // Counts are clamped to the unsigned 32-bit range, not wrapped. 2^40 is 1099511627776 and
    // comes out as 4294967295; wrapping would have given 0. The -3 on the next line comes out as
    // 0.
    row.messageCount = v::saturated_count(std::uint64_t{1} << 40);
    row.unreadCount = v::saturated_count(-3);
    // The missing third value is the expiry time, which is written as "expiresAtMs":null and not
    // left out.
    row.signInCode = v::SignInCodeView{"123456", "123 456", std::nullopt};
    row.hygiene = v::ThreadHygieneView{"cat", {"u1", "u2"}, true, 1700000000000};
    row.summary = "Lunch moved to Friday.";
    // The kind decides which members are written. A ready status gives version and notes, with
    // null for the notes not set here; the failed one below gives step and detail. Members that
    // belong to another kind don't appear.
    sync::UpdateStatus ready;
    ready.kind = sync::UpdateStatus::Kind::ready;
    ready.version = "1.2.0";
    sync::UpdateStatus failed;
    failed.kind = sync::UpdateStatus::Kind::failed;
    failed.step = sync::UpdateStep::verify;
    failed.detail = "Bad signature.";
    v::DesktopView desktop;
    // A blocked feature is written as a bare reason or null, here "noTray". The default mail app
    // on the next line is a tagged choice instead, so its reason sits in an object beside
    // "kind":"blocked".
    desktop.keepRunningBlocked = sync::BlockedReason::noTray;
    desktop.defaultMailApp = v::default_app::Blocked{sync::BlockedReason::testOnly};
    desktop.update = ready;
    v::CategoryView category;
    category.sorting = v::sorting::Waiting{true};
    // The morning brief is tagged with "state" where most choices here use "kind". Its lines are
    // nested records, each holding a text and the ids of the threads it speaks of.
    v::brief::Ready brief{{{"Two replies wait.", {"t1", "t2"}}}, v::ModelWriter::anthropic, 42};
    v::DetectedItemView parcel;
    parcel.kind = core::DetectedKind::delivery;
    parcel.deliveryStatus = core::DeliveryStatus::outForDelivery;
    // An answer's alternatives carry different keys. NothingFound writes the cloud provider and
    // its state, with none of the text or citation keys that the default answer has.
    v::AskAnswerView asked{v::answer::NothingFound{a::CloudProvider::openAI}, {}};
    // No rule, but two reasons why. NoFolderNamed carries the name that wasn't found, while
    // NoAction carries nothing and is written as its kind alone.
    v::RuleSuggestionView suggestion{
        std::nullopt, {v::problem::NoFolderNamed{"Receipts"}, v::problem::NoAction{}}};

    // A vector puts several values into one case. Seconds that are NaN or infinite become null,
    // since JSON has no number for them. Times in microseconds are rounded down to milliseconds:
    // 1999 gives 1, and -1 gives -1, where cutting off the fraction would give 0. An empty
    // optional is written as null, and a filled one as its bare value.
    const Case cases[] = {
        {"syncing account", written(account),
         R"({"address":"me@example.com","color":"#336699","id":"acc1","name":"Work","provider":"fastmail","state":{"kind":"syncing","step":"Fetching Inbox"}})"},
        {"failed and needs-sign-in states",
         written(std::vector{sync::AccountSyncState::failed("No route."),
                             sync::AccountSyncState::needs_sign_in("Sign in again.")}),
         R"([{"kind":"failed","message":"No route."},{"kind":"needsSignIn","message":"Sign in again."}])"},
        {"thread row with counts saturated", written(row),
         R"({"accountIds":[],"dateMs":1700000000123,"hasAttachments":false,"hygiene":{"categoryId":"cat","isMuted":true,"userCategoryIds":["u1","u2"],"waitingSinceMs":1700000000000},"id":"t1","isFlagged":false,"isPhishing":false,"isPinned":false,"latestMessageId":"","messageCount":4294967295,"participants":[{"address":"ann@example.com","name":"Ann"}],"signInCode":{"code":"123456","display":"123 456","expiresAtMs":null},"snippet":"","snoozedUntilMs":null,"subject":"","summary":"Lunch moved to Friday.","unreadCount":0})"},
        {"undo token key order", written(undo_token()),
         R"({"count":2,"description":"2 conversations moved to Archive.","folderName":"Archive","kind":"archive","rowIds":["r1","r2"]})"},
        {"server on STARTTLS",
         written(core::ServerEndpoint{"smtp.example.com", 587, core::ConnectionSecurity::startTls}),
         R"({"host":"smtp.example.com","port":587,"security":"startTls"})"},
        {"rule with actions", written(rule()),
         R"({"accountId":"acc1","actions":[{"kind":"archive"},{"folderId":"F9","kind":"move"},{"categoryId":"C2","kind":"category"},{"kind":"markRead"}],"conditions":[{"field":"listId","match":"endsWith","value":"news.example"},{"field":"from","match":"equals","value":"ann@example.com"}],"id":"R1","isEnabled":false,"matchAll":false,"name":"Newsletters"})"},
        {"update ready without notes", written(ready),
         R"({"kind":"ready","notes":null,"version":"1.2.0"})"},
        {"update failed", written(failed),
         R"({"detail":"Bad signature.","kind":"failed","step":"verify"})"},
        {"desktop with blocked features", written(desktop),
         R"({"defaultMailApp":{"kind":"blocked","reason":"testOnly"},"keepRunningBlocked":"noTray","notificationsBlocked":null,"openAtSignInBlocked":null,"settings":{"checkForUpdates":true,"keepRunning":true,"notifyNewMail":true,"openAtSignIn":false},"systemAccent":null,"systemTextScale":100,"update":{"kind":"ready","notes":null,"version":"1.2.0"},"version":""})"},
        {"category waiting by description", written(category.sorting),
         R"({"byDescription":true,"kind":"waiting"})"},
        {"brief ready", written(v::MorningBriefView{brief}),
         R"({"lines":[{"text":"Two replies wait.","threadIds":["t1","t2"]}],"state":"ready","writer":"anthropic","writtenAtMs":42})"},
        {"brief not written", written(v::MorningBriefView{v::brief::NotWritten{}}),
         R"({"state":"notWritten"})"},
        {"parcel", written(parcel),
         R"({"addedAtMs":null,"deliveryStatus":"outForDelivery","detailLines":[],"details":[],"endMs":null,"id":"","isAllDay":false,"kind":"delivery","location":null,"messageId":"","repeats":false,"startMs":null,"timeZone":null,"title":"","titleWords":null,"videoLink":null})"},
        {"answer that found nothing", written(asked),
         R"({"answer":{"cloud":"openAI","state":"nothingFound"},"sources":[]})"},
        {"rule problems", written(suggestion),
         R"({"problems":[{"kind":"noFolderNamed","name":"Receipts"},{"kind":"noAction"}],"rule":null})"},
        {"seconds not finite",
         written(std::vector{v::ServerTestView{"m", std::numeric_limits<double>::quiet_NaN()},
                             v::ServerTestView{"m", std::numeric_limits<double>::infinity()},
                             v::ServerTestView{"m", 1.25}}),
         R"([{"model":"m","seconds":null},{"model":"m","seconds":null},{"model":"m","seconds":1.25}])"},
        {"nothing to return", written(std::optional<v::InsightsView>{}), "null"},
        {"count or nothing", written(std::optional<std::uint32_t>{7}), "7"},
        {"instants in whole milliseconds, towards the past",
         written(std::vector{v::time_ms(core::Timestamp(std::chrono::microseconds(1999))),
                             v::time_ms(core::Timestamp(std::chrono::microseconds(-1)))}),
         "[1,-1]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.json, c.expected) << c.what;
}

// Guards against two members of the same type being written under each other's keys, which the
// compiler can't notice and which empty views can't show. The neighbouring values are made
// different, so a swap changes the text. Keep that up when adding a field.
TEST(ResultWriting, FieldsOfTheSameKindLandUnderTheirOwnKeys)
{
    v::CloudSettingsView cloud;
    cloud.provider = a::CloudProvider::anthropic;
    cloud.hasKey = true;
    // The four model names differ by one digit, so each can be followed to its key: model is m1,
    // defaultModel m2, modelOnItsOwn m3 and defaultModelOnItsOwn m4.
    cloud.model = "m1";
    cloud.defaultModel = "m2";
    cloud.modelOnItsOwn = "m3";
    cloud.defaultModelOnItsOwn = "m4";
    cloud.models = {{"id1", "Name 1"}};
    // Three lists of the same type, each given a different use, so that a use that is allowed
    // can't be written as one that runs on its own or has been agreed to.
    cloud.allowed = {a::AiUse::ask};
    cloud.onItsOwn = {a::AiUse::summaries};
    cloud.agreed = {a::AiUse::writeRule};
    cloud.excludedAccounts = {"acc9"};
    cloud.dailyLimit = 50;
    cloud.problem = "Key refused.";
    // Numbered in the struct's order after the provider: count 1, summaries 2, drafts 3, questions
    // 4, rules 5, read 6, sent 7, briefs 8. The JSON lists them by key, so the numbers there look
    // shuffled. A new counter put in the middle of the struct would shift the ones after it.
    v::ReceiptRowView receipt{std::nullopt, 1, 2, 3, 4, 5, 6, 7, 8};
    // The five texts at the start are key, account id, account address, name and sender address.
    // Of the numbers, 3 is the message count, 1000 the time last received and 2000 the time
    // unsubscribed.
    v::SubscriptionView subscription{"k",
                                     "acc1",
                                     "me@example.com",
                                     "News",
                                     "news@example.com",
                                     3,
                                     1000,
                                     v::SubscriptionMethod::oneClick,
                                     "list.example",
                                     2000};
    v::MessageView message;
    // Sender, recipient and copied person are three different people, so the from, to and cc keys
    // can't trade places unseen. The sender is a single object and the other two are arrays.
    message.from = {"Ann", "ann@example.com"};
    message.to = {{"Bob", "bob@example.com"}};
    message.cc = {{"Cy", "cy@example.com"}};
    message.isSeen = true;
    message.folderRole = core::FolderRole::inbox;
    message.attachments = {{"at1", "a.pdf", "application/pdf", 12, true}};
    // The flags are given as SPF, DKIM, DMARC, and only DKIM is false. The domain lands under
    // "mailedBy", and the missing one after it is written as "signedBy":null.
    message.authentication =
        mime::AuthenticationResult{true, false, true, "mail.example", std::nullopt};
    v::InvitationView invite;
    // Start, end and added times are 10, 20 and 30, so each can be told from the others in the
    // text.
    invite.startMs = 10;
    invite.endMs = 20;
    invite.addedAtMs = 30;
    invite.organizer = a::Person{"Org", "org@example.com"};
    invite.expectsReply = true;
    // The user's answer and the state of the reply to the organizer are separate choices with
    // their own names, written here as "tentative" and "notRequested".
    invite.response = core::InviteAnswer::tentative;
    invite.replyStatus = store::InviteReplyStatus::notRequested;
    // By position: supported, on, excluded accounts, start problem, snippet, the week's rows, last
    // connection and total reads. Within a row, 1, 2 and 3 are conversations, lookups and drafts.
    // The two leading flags differ so that a swap would show.
    v::AssistantsView assistants{true, false, {"acc2"}, "Port taken.", "{}", {{"Claude", 1, 2, 3}},
                                 99,   7};

    const Case cases[] = {
        {"cloud settings", written(cloud),
         R"({"agreed":["writeRule"],"allowed":["ask"],"dailyLimit":50,"defaultModel":"m2","defaultModelOnItsOwn":"m4","excludedAccounts":["acc9"],"hasKey":true,"model":"m1","modelOnItsOwn":"m3","models":[{"id":"id1","name":"Name 1"}],"onItsOwn":["summaries"],"problem":"Key refused.","provider":"anthropic"})"},
        {"receipt row", written(receipt),
         R"({"briefs":8,"count":1,"drafts":3,"provider":null,"questions":4,"read":6,"rules":5,"sent":7,"summaries":2})"},
        {"subscription", written(subscription),
         R"({"accountAddress":"me@example.com","accountId":"acc1","address":"news@example.com","key":"k","lastReceivedMs":1000,"messageCount":3,"method":"oneClick","name":"News","target":"list.example","unsubscribedAtMs":2000})"},
        {"message", written(message),
         R"({"accountId":"","attachments":[{"filename":"a.pdf","id":"at1","isInline":true,"mimeType":"application/pdf","size":12}],"authentication":{"dkim":false,"dmarc":true,"mailedBy":"mail.example","signedBy":null,"spf":true},"bodyLoaded":false,"cc":[{"address":"cy@example.com","name":"Cy"}],"dateMs":0,"folderId":"","folderRole":"inbox","from":{"address":"ann@example.com","name":"Ann"},"id":"","isBulk":false,"isDraft":false,"isFlagged":false,"isFromMe":false,"isSeen":true,"replyTo":null,"snippet":"","subject":"","to":[{"address":"bob@example.com","name":"Bob"}],"unsubscribeUrl":null})"},
        {"invitation", written(invite),
         R"({"addedAtMs":30,"endMs":20,"expectsReply":true,"isAllDay":false,"isCancellation":false,"location":null,"messageId":"","organizer":{"address":"org@example.com","name":"Org"},"replyStatus":"notRequested","response":"tentative","startMs":10,"summary":"","uid":""})"},
        {"assistants", written(assistants),
         R"({"excludedAccounts":["acc2"],"isOn":false,"lastConnectedMs":99,"snippet":"{}","startProblem":"Port taken.","supported":true,"totalReads":7,"week":[{"client":"Claude","conversations":1,"drafts":3,"lookups":2}]})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.json, c.expected) << c.what;
}

// Writes a record, decodes the JSON value and compares the result using the type's own equality. A
// field that writer and decoder both forget comes back at its default, so it is noticed only when
// the sample holds another value and the equality compares it. That is why the samples below are
// filled in.
template <class T> void expect_round_trip(const T& value, const char* what)
{
    auto json = bridge::write_value(value);
    auto back = bridge::decode<T>(json);
    // Has to be fatal, because the next line reads the decoded value. It leaves this helper only,
    // so the calling test goes on with its remaining records.
    ASSERT_TRUE(back) << what << ": " << back.error();
    EXPECT_TRUE(*back == value) << what << " came back different from " << json.dump();
}

// These are the records the interface receives, keeps and sends back unchanged, such as the tokens
// that undo an action. If one changed on the way, a later undo or save would act on different data
// from what was written.
TEST(ResultWriting, RecordsHandedBackDecodeToWhatWasWritten)
{
    expect_round_trip(undo_token(), "undo token");
    // The sparse form: no rows, an empty kind, a zero count and no folder. The empty texts and the
    // missing folder must stay apart, so "" may not come back as null or the other way round.
    expect_round_trip(a::UndoToken{{}, "Deleted.", "", 0, std::nullopt},
                      "undo token without folder");
    // Holds a whole undo token inside it, so nested records are decoded too.
    expect_round_trip(a::SilenceToken{"block", {"t1"}, {"spam@example.com"}, undo_token()},
                      "silence token");
    // The last list holds signed 64-bit ids, with a negative one, zero and 9223372036854775807.
    // The largest can't be held exactly by a double, so the numbers must stay integers in both
    // directions.
    expect_round_trip(
        a::CategoryRemovalToken{
            "c1", {"t1"}, {"m1", "m2"}, {"t9"}, {-5, 0, std::numeric_limits<std::int64_t>::max()}},
        "category removal token");
    expect_round_trip(a::WaitingToken{{"w1", "w2"}}, "waiting token");
    // The most deeply nested token: it carries a complete rule with its tagged actions, and rows
    // of which one has empty texts and a missing last value. Text holding a comma, as in "u1,u2",
    // must come back as one string and not be split.
    expect_round_trip(
        a::NotificationSenderToken{"Ann",
                                   true,
                                   {rule()},
                                   true,
                                   "ann@example.com",
                                   std::nullopt,
                                   {{"m1", "c1", "u1,u2", "model"}, {"m2", "", "", std::nullopt}}},
        "notification sender token");
    expect_round_trip(rule(), "rule");

    // Fills nearly the whole draft with values that differ from its defaults. A field added to the
    // draft should be set here as well; otherwise a decoder that ignores it could still pass.
    a::ComposeDraft draft;
    draft.id = "D1";
    draft.accountId = "acc1";
    draft.identityId = "I1";
    draft.to = {{"Ann", "ann@example.com"}};
    // An address without a name keeps its empty name and isn't dropped or filled in from the
    // address.
    draft.bcc = {{"", "b@example.com"}};
    draft.subject = "Plans";
    draft.body = "<p>Hi</p>";
    draft.quotedHtml = "<blockquote>x</blockquote>";
    core::DraftAttachment file;
    file.id = "A1";
    file.filename = "a.png";
    file.mimeType = "image/png";
    // 5 shifted left by 33 is 42949672960, past the 32-bit range, so a size cut to 32 bits would
    // come back wrong.
    file.size = std::uint64_t{5} << 33;
    file.contentId = "cid1";
    draft.attachments = {file};
    draft.replyThreadId = "T1";
    // A draft starts in the editing state, so a decoder that ignored the state would return
    // "editing" and fail the comparison.
    draft.state = core::DraftState::failed;
    // Negative but present: it must come back as -1, neither as an unsigned number nor as null,
    // which stands for no send time.
    draft.sendAtMs = -1;
    draft.remindIfNoReplyByMs = 1700000000000;
    draft.lastError = "Refused.";
    draft.isPlainText = true;
    draft.initialField = "subject";
    draft.format = core::DraftFormat::markdown;
    draft.markdownSource = "# Hi";
    expect_round_trip(draft, "draft");
    // The other end of the range: the optional members are null in the JSON and must decode to
    // empty ones, with the remaining fields back at their defaults.
    expect_round_trip(a::ComposeDraft{}, "empty draft");

    // The identity has its own outgoing server and user name, both of which are null by default,
    // so the optional nested endpoint is decoded with its port and security choice.
    core::Identity identity{
        "I1",
        "acc1",
        "Me",
        "me@example.com",
        "r@example.com",
        "<b>Me</b>",
        core::ServerEndpoint{"relay.example", 465, core::ConnectionSecurity::tls},
        "relayuser",
        true};
    expect_round_trip(identity, "identity");
    expect_round_trip(
        core::MailTemplate{"T1", "Thanks", "Thank you", "<p>Thanks</p>", std::nullopt}, "template");
    expect_round_trip(a::SendIssueView{a::SendCheck::replyAll, "Reply all?", "Many.", {"x@y"}},
                      "send issue");
    // Three different numbers and a list of choices, so a number decoded into another's place
    // fails the comparison.
    expect_round_trip(
        a::ComposeSettings{10, {a::SendCheck::sensitive, a::SendCheck::duplicate}, 5, 2},
        "compose settings");
    expect_round_trip(a::HygieneSettings{7}, "hygiene settings");
    expect_round_trip(a::MorningBriefSettings{true, 450}, "morning brief settings");
    // Neighbouring flags alternate, so swapping two that stand side by side is caught.
    expect_round_trip(a::DesktopSettings{false, true, false, true}, "desktop settings");
    // The default policy is "ask", so a policy the decoder overlooked would show up here.
    expect_round_trip(a::RemoteImagesSettings{a::RemoteImagesPolicy::always}, "remote images");
    // The two flags differ from each other, and so do the texts, so values of the same type can't
    // change places unnoticed.
    expect_round_trip(a::IntelligenceSettings{a::EngineChoice::localServer,
                                              "http://127.0.0.1:11434", "llama", true, false,
                                              "Be brief."},
                      "intelligence settings");
}

// Covers how an item's title is split into a wording kind and its values, which are written as
// titleWords. The split is made only when the title is exactly the wording for that kind of item;
// otherwise titleWords is null and the interface has the plain title to show.
TEST(DetectedItemViews, TravelTitlesCarryTheirWordingForTheInterface)
{
    using core::DetectedKind;
    // Builds the travel details a title is checked against. Either part may be missing. The
    // place's second text, "XYZ", appears in none of the expected words, which shows that the
    // values use the place's name.
    const auto travel = [](std::optional<std::string> number, std::optional<std::string> to) {
        core::Travel t;
        t.number = std::move(number);
        if (to)
            t.to = core::Place{*to, "XYZ"};
        return t;
    };
    const struct {
        DetectedKind kind;
        std::string title;
        std::optional<core::Travel> travel;
        // The row for Hotel (Lumière) uses the longer raw-string delimiter because its text
        // contains a closing bracket followed by a quote, which would end the usual form early. It
        // also shows that accented letters are written as they are, not as escapes.
        std::string words; // the written titleWords
    } cases[] = {
        {DetectedKind::flight, "Flight to Oslo (LH400)", travel("LH400", "Oslo"),
         R"({"kind":"flightTo","values":["Oslo","LH400"]})"},
        {DetectedKind::flight, "Flight LH400", travel("LH400", std::nullopt),
         R"({"kind":"flight","values":["LH400"]})"},
        {DetectedKind::train, "Train to Paris (9014)", travel("9014", "Paris"),
         R"({"kind":"trainToNumber","values":["Paris","9014"]})"},
        {DetectedKind::train, "Train to Lyon", travel(std::nullopt, "Lyon"),
         R"({"kind":"trainTo","values":["Lyon"]})"},
        {DetectedKind::stay, "Stay at Hotel (Lumi\u00e8re)", std::nullopt,
         R"x({"kind":"stayAt","values":["Hotel (Lumière)"]})x"},
        {DetectedKind::stay, "Stay at your booking", std::nullopt,
         R"({"kind":"stayAtYourBooking","values":[]})"},
        // A title that is not the wording of its values stays the title alone.
        {DetectedKind::flight, "Flight to Oslo (LH401)", travel("LH400", "Oslo"), "null"},
        {DetectedKind::train, "Train to Lyon", std::nullopt, "null"},
        {DetectedKind::meeting, "Stay at home", std::nullopt, "null"},
        {DetectedKind::stay, "Stay at ", std::nullopt, "null"},
        // Parcels, hired cars, meetings and bills: the rules' wording, and only that.
        {DetectedKind::delivery, "Parcel from Ana Shop", std::nullopt,
         R"({"kind":"parcelFrom","values":["Ana Shop"]})"},
        {DetectedKind::delivery, "Parcel from a sender", std::nullopt,
         R"({"kind":"parcelFromSomeone","values":[]})"},
        {DetectedKind::task, "Pay invoice INV-2041", std::nullopt,
         R"({"kind":"payInvoice","values":["INV-2041"]})"},
        {DetectedKind::task, "Pay Ana Shop invoice", std::nullopt,
         R"({"kind":"payInvoiceFrom","values":["Ana Shop"]})"},
        {DetectedKind::task, "Pay the invoice", std::nullopt,
         R"({"kind":"payTheInvoice","values":[]})"},
        {DetectedKind::task, "Pay invoice soon: March rent", std::nullopt, "null"},
        {DetectedKind::task, "Pay attention to the invoice", std::nullopt, "null"},
        {DetectedKind::meeting, "Parcel from Ana Shop", std::nullopt, "null"},
        {DetectedKind::carRental, "Car hire: Sixt", std::nullopt,
         R"({"kind":"carHire","values":["Sixt"]})"},
        {DetectedKind::carRental, "Car hire: ", std::nullopt, "null"},
        {DetectedKind::meeting, "Catch up with Ana", std::nullopt,
         R"({"kind":"meetingWith","values":["catch up","Ana"]})"},
        {DetectedKind::meeting, "1:1", std::nullopt, R"({"kind":"meeting","values":["1:1"]})"},
        {DetectedKind::meeting, "Call with Bo", std::nullopt, "null"},
        {DetectedKind::meeting, "Lunch with Ana", std::nullopt, "null"},
    };
    for (const auto& c : cases) {
        // Adds the title to the message of whichever check below fails, since the table rows have
        // no label of their own.
        SCOPED_TRACE(c.title);
        core::DetectedItem item;
        item.kind = c.kind;
        item.title = c.title;
        item.travel = c.travel;
        // Set for each row, whatever its kind. The parcel and invoice titles that name a sender
        // use this same name, so change them together.
        item.source.sender = "Ana Shop";
        // Gives parcels an empty delivery record; the other kinds go without one.
        if (c.kind == DetectedKind::delivery)
            item.delivery = core::Delivery{};
        const auto view = detected_item_view(item, "m1", std::nullopt);
        // The title is passed on unchanged whether or not it could be split, so the interface can
        // always fall back on it.
        EXPECT_EQ(view.title, c.title);
        // Missing words are compared as the text "null", which lets one string column in the table
        // cover both outcomes. Present words are compared in their written form, so the kind's
        // spelling and the order of the values are checked as well.
        EXPECT_EQ(view.titleWords ? bridge::write_value(*view.titleWords).dump() : "null", c.words);
    }
}

} // namespace
