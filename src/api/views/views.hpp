/*
 * Defines the plain structs that command results are filled into and then, in the bridge
 * namespace, ties their members to JSON keys. A command body sets the members; code that walks the
 * descriptions finds the values through the member pointers, and the derived JSON shapes come from
 * the same lists. Enums are given strings, variants are described as choices told apart by a tag,
 * and two sync types that keep their cases in one struct get a hand-written flat choice. The
 * descriptions follow the structs because a member pointer needs a complete type. A new member
 * reaches the interface only once it is also named in its struct's description.
 */
#pragma once
// The records that command results are written from, each described once for the bridge.
// Command bodies only fill these; the writer turns them into JSON with every key present.
// Records that travel both ways (tokens, drafts, rules, identities, templates, settings) are
// the argument records themselves.

#include "api/commands/args.hpp"
#include "core/detected.hpp"
#include "core/folder_role.hpp"
#include "mime/auth.hpp"
#include "store/detection_queries.hpp"
#include "sync/events.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace wh::api::views {

using args::ComposeDraft;
using args::ComposeSettings;
using args::DesktopSettings;
using args::DraftAttachmentView;
using args::Endpoint;
using args::HygieneSettings;
using args::IdentityView;
using args::MorningBriefSettings;
using args::Person;
using args::RemoteImagesSettings;
using args::RuleView;
using args::SendIssueView;
using args::TemplateView;
using args::UndoToken;

// A count for a view: saturates at the largest unsigned 32-bit value.
template <class N> constexpr std::uint32_t saturated_count(N n)
{
    // This test has to come before the cast below: -1 turned into an unsigned 64-bit number is
    // 18446744073709551615, which would be reported as the largest count instead of 0. For an
    // unsigned N it is simply never true.
    if (n < 0)
        return 0;
    // The comparison is made in 64 bits so that it works for narrow and wide types alike.
    // 4294967296 becomes 4294967295 here; cast directly, it would wrap to 0.
    if (static_cast<std::uint64_t>(n) > std::numeric_limits<std::uint32_t>::max())
        return std::numeric_limits<std::uint32_t>::max();
    // By now the value lies between 0 and the 32-bit maximum, so the cast loses nothing.
    return static_cast<std::uint32_t>(n);
}

// An instant for a view: whole milliseconds since 1970, rounded towards the past (the stored
// nanosecond range lies well inside the range of 64-bit milliseconds).
inline std::int64_t time_ms(core::Timestamp instant)
{
    // Floor and a plain duration cast differ before 1970: one nanosecond before the epoch gives -1
    // here, where a cast would cut towards zero and give 0. After it they agree, so 1,500,000
    // nanoseconds give 1.
    return std::chrono::floor<std::chrono::milliseconds>(instant).time_since_epoch().count();
}

// Accounts, sidebar, thread lists and conversations.

struct AppInfoView {
    std::string version;
    std::string platform;
    // Numbers, booleans and enums in these structs carry initialisers because a
    // default-initialised struct would otherwise hold indeterminate values, and a body may leave a
    // member unset.
    bool testOnly = false;
    // An optional member is described as nullable, so the interface can tell an absent value from
    // an empty string. The same holds for the optional members of the other records.
    std::optional<std::string> launchMailto;
    std::optional<std::string> launchShare;
    std::optional<std::string> launchThread;
    // The name the damaged mail database was put aside under at this start, for the first
    // answer of a run only.
    std::optional<std::string> setAsideDatabase;
    // The defaulted comparison goes member by member, so a new member joins it by itself but must
    // be comparable too.
    bool operator==(const AppInfoView&) const = default;
};
// The two endpoints use the argument record, so a server has the same JSON form here as it has in
// arguments that carry an endpoint.
struct ProviderPresetView {
    store::MailProvider provider = store::MailProvider::custom;
    std::string name;
    std::string summary;
    Endpoint imap;
    Endpoint smtp;
    std::vector<std::string> domains;
    std::string passwordLabel;
    std::string passwordHelp;
    std::optional<std::string> passwordHelpUrl;
    std::optional<std::string> helpTitle;
    std::vector<std::string> steps;
    bool asksUsername = false;
};
// The short form of an account, as the sidebar carries it. It has the sync state but no servers or
// username; those are in the settings record below.
struct AccountView {
    std::string id;
    std::string name;
    std::string address;
    store::MailProvider provider = store::MailProvider::custom;
    std::optional<std::string> color;
    // One struct that covers all cases of syncing; the flat choice in the second half of the file
    // decides which of its members belong to which case.
    sync::AccountSyncState state;
};
// Carries what an account's settings show in place of its sync state. There is no member for a
// password, so a stored one can't travel in this record.
struct AccountSettingsView {
    std::string id;
    std::string name;
    std::string address;
    store::MailProvider provider = store::MailProvider::custom;
    std::optional<std::string> color;
    bool signsInWithMicrosoft = false;
    std::string username;
    Endpoint imap;
    Endpoint smtp;
};
// Folders travel as one flat list beside the accounts, and the account id is what assigns a folder
// to its account.
struct FolderView {
    std::string id;
    std::string accountId;
    std::string name;
    core::FolderRole role = core::FolderRole::other;
    std::uint32_t unread = 0;
    bool olderOnServer = false;
};
// What emptying a folder would remove, asked before the user confirms: how many messages, and
// the highest UID among them, so that emptying leaves mail that arrives afterwards, and the
// folder's UIDVALIDITY, under which that UID names the same message.
struct FolderCountView {
    // A separate number, not derivable from the UID below: UIDs have gaps, so three messages may
    // well end at UID 900.
    std::uint32_t count = 0;
    // IMAP UIDs are unsigned 32-bit numbers starting at 1, so the initial 0 reaches no message.
    std::uint32_t throughUid = 0;
    // Has to be handed on together with the UID above, since a UID means something only under the
    // UIDVALIDITY it was read with.
    std::uint32_t uidValidity = 0;
};
struct SidebarView {
    std::vector<AccountView> accounts;
    std::vector<FolderView> folders;
    std::uint32_t inboxUnread = 0;
    std::uint32_t flagged = 0;
    std::uint32_t snoozed = 0;
    std::uint32_t drafts = 0;
    // The only count here that may be null, so "no number to show" stays distinct from zero
    // conversations waiting.
    std::optional<std::uint32_t> waitingOn;
};
// Shared by the rows of a thread list and the detections of an opened thread, so a change to it
// alters both results.
struct SignInCodeView {
    std::string code;
    std::string display;
    // Null when no expiry is known; a 0 would instead read as an instant in 1970.
    std::optional<std::int64_t> expiresAtMs;
};
// Kept apart from the row that holds it, so that a row can leave out the whole group with a single
// null.
struct ThreadHygieneView {
    std::string categoryId;
    std::vector<std::string> userCategoryIds;
    bool isMuted = false;
    // Serves as flag and value at once: null means that the conversation isn't waiting, and there
    // is no separate boolean that could disagree with it.
    std::optional<std::int64_t> waitingSinceMs;
};
// One line of a thread list. The sections of Today reuse it, so a member added here shows up in
// those results as well.
struct ThreadRowView {
    std::string id;
    std::string subject;
    std::vector<Person> participants;
    std::string snippet;
    std::int64_t dateMs = 0;
    std::uint32_t messageCount = 0;
    std::uint32_t unreadCount = 0;
    bool isFlagged = false;
    bool hasAttachments = false;
    bool isPinned = false;
    // Null when the conversation isn't snoozed; like the waiting time, it has no boolean beside
    // it.
    std::optional<std::int64_t> snoozedUntilMs;
    // A list, because the messages of one conversation may belong to different accounts.
    std::vector<std::string> accountIds;
    std::string latestMessageId;
    std::optional<SignInCodeView> signInCode;
    bool isPhishing = false;
    // Null is not the same as an empty group: an empty one would claim that the conversation is
    // not muted.
    std::optional<ThreadHygieneView> hygiene;
    std::optional<std::string> summary;
};
// Describes an attachment without its content. The size is 64 bits wide, so unlike the counts it
// doesn't have to be saturated.
struct AttachmentView {
    std::string id;
    std::string filename;
    std::string mimeType;
    std::uint64_t size = 0;
    bool isInline = false;
};
using AuthenticationView = mime::AuthenticationResult;
// Holds what a conversation shows about a message before its body is asked for. The HTML travels
// separately in the body record, matched by message id.
struct MessageView {
    std::string id;
    std::string accountId;
    std::string folderId;
    // Repeats the role of the folder, so that the interface can treat sent, junk or deleted mail
    // differently without looking the folder up.
    core::FolderRole folderRole = core::FolderRole::other;
    std::string subject;
    Person from;
    std::vector<Person> to;
    std::vector<Person> cc;
    // Null when there is no separate reply address, in which case a reply has only the sender to
    // go by.
    std::optional<Person> replyTo;
    std::int64_t dateMs = 0;
    bool isSeen = false;
    bool isFlagged = false;
    std::string snippet;
    bool bodyLoaded = false;
    std::vector<AttachmentView> attachments;
    // Null means that there is no result at all, which differs from a result whose checks failed.
    std::optional<AuthenticationView> authentication;
    bool isBulk = false;
    std::optional<std::string> unsubscribeUrl;
    bool isFromMe = false;
    bool isDraft = false;
};
// Carries its messages whole rather than as ids, but without their HTML.
struct ThreadView {
    std::string id;
    std::string subject;
    std::vector<MessageView> messages;
};
// The answer for a single message. The id is repeated in it so that an answer arriving late can
// still be matched to its message.
struct MessageBodyView {
    std::string messageId;
    std::string html;
    // Only a number; the HTML is the one member here that carries content of the message.
    std::uint32_t blockedImages = 0;
    std::vector<std::string> trackers;
    bool hasRemoteContent = false;
    bool incomplete = false;
    bool senderCanBeTrusted = false;
};

// Mailbox hygiene.

namespace sorting {
// clang-format off
struct None {};
// Needs a flag beside its tag. The other two states are empty structs, since their tag already
// says everything.
struct Waiting { bool byDescription = false; };
struct Sorting {};
// clang-format on
} // namespace sorting
using CategorySortingView = std::variant<sorting::None, sorting::Waiting, sorting::Sorting>;

struct CategoryView {
    std::string id;
    std::string name;
    std::string shortName;
    std::optional<std::string> definition;
    bool isBuiltIn = false;
    std::string symbol;
    std::uint32_t unread = 0;
    // A variant starts with its first alternative, so a category that a body doesn't touch here
    // reports no sorting.
    CategorySortingView sorting;
};
// What an editor for a category starts from: the category itself, one rule as a field and a value,
// and just the number of further rules.
struct CategoryEditorView {
    // Null when there is no existing category to show.
    std::optional<CategoryView> category;
    core::RuleField field = core::RuleField::from;
    std::string value;
    std::uint32_t otherRules = 0;
    bool canSortByDescription = false;
};
using args::CategoryRemovalToken;
struct RulePreviewMessageView {
    std::string id;
    std::string from;
    std::string subject;
    std::int64_t dateMs = 0;
};
// The total is kept apart from the list, so the list may be a selection: a rule can match 240
// messages and show only the first few.
struct RulePreviewView {
    std::uint32_t total = 0;
    std::vector<RulePreviewMessageView> messages;
};
using args::SilenceToken;
// The order is tied to the list of strings in the bridge namespace below. A new enumerator needs
// its string at the same position there.
enum class SubscriptionMethod : std::uint8_t { oneClick, email, page, none };
struct SubscriptionView {
    std::string key;
    std::string accountId;
    std::optional<std::string> accountAddress;
    std::string name;
    std::string address;
    std::uint32_t messageCount = 0;
    std::int64_t lastReceivedMs = 0;
    // Set explicitly because the enumerator with the value 0 is oneClick; a zeroed member would
    // promise a way to unsubscribe that doesn't exist.
    SubscriptionMethod method = SubscriptionMethod::none;
    // The unsubscribe address, or the site of the one-click request or page; none with no way.
    std::optional<std::string> target;
    // Null until the user has unsubscribed, so it also answers whether that has happened.
    std::optional<std::int64_t> unsubscribedAtMs;
};
enum class UnsubscribeOutcome : std::uint8_t { done, emailSent, pageOpened };
// Tells how the request went and, if the mail was archived along with it, carries the token that
// undoes that move.
struct UnsubscribeOutcomeView {
    UnsubscribeOutcome outcome = UnsubscribeOutcome::done;
    std::optional<UndoToken> archive;
};
using args::NotificationSenderToken;
using args::WaitingToken;

// Composing and sending.

struct SendResultView {
    // Identifies the message by its draft, the same key that the outbox rows use.
    std::string draftId;
    std::int64_t sendAtMs = 0;
    // Said outright, so the interface needn't guess from the send time whether a message was
    // scheduled or is merely held for a moment.
    bool scheduled = false;
    std::optional<UndoToken> archive;
};
// A row for a message that hasn't left yet. The state, the last error and the number of attempts
// together explain why it is still there.
struct OutboxItemView {
    std::string draftId;
    std::string accountId;
    std::string subject;
    std::vector<Person> to;
    core::DraftState state = core::DraftState::queued;
    // Optional here, unlike in the result of sending, so a row without a planned time can be told
    // apart.
    std::optional<std::int64_t> sendAtMs;
    std::optional<std::string> lastError;
    std::uint32_t sendAttempts = 0;
};

// Message display and the desktop.

struct PrivacyWeekView {
    // Four independent counts; a message may add to more than one, so they aren't meant to be
    // summed.
    std::uint32_t trackers = 0;
    std::uint32_t links = 0;
    std::uint32_t imageMessages = 0;
    std::uint32_t failedSenders = 0;
};
struct PrintMessageView {
    std::string messageId;
    bool designed = false;
    std::string content;
};
// The policy and the stylesheet are given once for the whole print, while the messages bring only
// their own content.
struct PrintView {
    std::string subject;
    std::string csp;
    std::string stylesheet;
    std::vector<PrintMessageView> messages;
};
// The two members are read together: false with a caution gives the user something to decide on,
// false alone gives only the outcome.
struct AttachmentOpenView {
    bool opened = false;
    std::optional<std::string> caution;
};
namespace default_app {
// clang-format off
struct IsDefault {};
struct NotDefault {};
struct ChooseInSystemSettings {};
// The only one of the four states with a member: being blocked needs a reason that the interface
// can put into words.
struct Blocked { sync::BlockedReason reason = sync::BlockedReason::notHere; };
// clang-format on
} // namespace default_app
using DefaultMailAppStatus =
    std::variant<default_app::IsDefault, default_app::NotDefault,
                 default_app::ChooseInSystemSettings, default_app::Blocked>;
using UpdateStatus = sync::UpdateStatus;
struct DesktopView {
    DesktopSettings settings;
    // For this and the two members below, null means that nothing stands in the way; a value gives
    // the reason why the setting can't be offered.
    std::optional<sync::BlockedReason> keepRunningBlocked;
    std::optional<sync::BlockedReason> openAtSignInBlocked;
    std::optional<sync::BlockedReason> notificationsBlocked;
    // A default-constructed status holds the first alternative, IsDefault. A body has to set this
    // member, or the view claims that the app already is the default one.
    DefaultMailAppStatus defaultMailApp;
    UpdateStatus update;
    std::string version;
    std::uint32_t systemTextScale = 100;
    std::optional<std::string> systemAccent;
};
struct NoticeView {
    std::string package;
    std::string licence;
};
struct AboutView {
    std::string version;
    std::vector<NoticeView> notices;
};

// Detection.

struct PhishingReasonView {
    // A code with its values instead of a finished sentence, which leaves the wording and its
    // language to the interface.
    std::string code;
    std::vector<std::string> values;
};
// Whether it is present is itself the verdict: the detections of a thread hold it as an optional,
// null when there is no warning.
struct PhishingView {
    std::vector<PhishingReasonView> reasons;
    std::optional<std::string> impersonating;
};
// One line under a detected item: what it tells ("route", "seat", "reference", "location",
// "carrier", "tracking", "notes", "videoCall") and its value, for the interface to word.
struct DetailLineView {
    std::string kind;
    std::string value;
};
// A title the travel rules wrote in English, as its wording ("flightTo", "flight",
// "trainTo", "trainToNumber", "stayAt", "stayAtYourBooking") and the values that go into it,
// for the interface to word; the title itself stays as stored and as calendars get it.
struct TitleWordsView {
    std::string kind;
    std::vector<std::string> values;
};
// One struct serves meetings, travel, tasks and deliveries alike, so whatever only some kinds have
// is optional. The interface has to look at the kind before it expects a member to be filled.
struct DetectedItemView {
    std::string id;
    core::DetectedKind kind = core::DetectedKind::meeting;
    std::string title;
    // Either end of the time span may be missing on its own: a task may have no time at all, and a
    // meeting may have only a start.
    std::optional<std::int64_t> startMs;
    std::optional<std::int64_t> endMs;
    bool isAllDay = false;
    std::optional<std::string> timeZone;
    std::optional<std::string> location;
    std::optional<std::string> videoLink;
    std::optional<core::DeliveryStatus> deliveryStatus;
    std::vector<std::string> details;
    std::vector<DetailLineView> detailLines;
    // Null when the title didn't come from the travel rules; the title above is then shown as it
    // stands.
    std::optional<TitleWordsView> titleWords;
    // A repeating meeting: the start is its first occurrence only.
    bool repeats = false;
    std::string messageId;
    // Null as long as the item hasn't been added to a calendar.
    std::optional<std::int64_t> addedAtMs;
};
struct InvitationView {
    std::string messageId;
    // The identifier of the calendar event, a string. It has nothing to do with the numeric IMAP
    // UIDs used when emptying a folder.
    std::string uid;
    std::string summary;
    // Always a number here, unlike the start of a detected item, so a body must fill it: the
    // initial 0 would show as 1970.
    std::int64_t startMs = 0;
    std::optional<std::int64_t> endMs;
    bool isAllDay = false;
    std::optional<std::string> location;
    std::optional<Person> organizer;
    bool expectsReply = false;
    bool isCancellation = false;
    // The user's answer, kept apart from whether it got through: someone may have accepted while
    // the reply is still sending or has failed.
    std::optional<core::InviteAnswer> response;
    std::optional<store::InviteReplyStatus> replyStatus;
    std::optional<std::int64_t> addedAtMs;
};
// Gathers what was found in one conversation. A finding that can occur once is null when absent;
// those that can occur several times are lists, empty when there are none.
struct ThreadDetectionsView {
    std::string threadId;
    std::optional<PhishingView> phishing;
    std::optional<SignInCodeView> signInCode;
    std::optional<std::string> magicLink;
    std::vector<InvitationView> invitations;
    std::vector<DetectedItemView> items;
};
// The outcome of answering an invitation. The draft id is null when no draft was made for the
// reply.
struct InviteReplyView {
    bool told = false;
    std::optional<std::string> organizer;
    std::optional<std::string> draftId;
};
struct CalendarFileView {
    std::string path;
    bool opened = false;
    std::int64_t addedAtMs = 0;
    // An earlier time of adding the same event, or null. It lets the interface mention a repeat,
    // while the time above belongs to this call.
    std::optional<std::int64_t> previouslyAddedMs;
};

// The AI engine, Today and assistants.

enum class ModelWriter : std::uint8_t { modelServer, anthropic, openAI };
using args::AiUse;
using args::CloudProvider;
using args::IntelligenceSettings;

struct CloudModelView {
    std::string id;
    std::string name;
};
// The settings together with what is needed to show them, such as the models on offer. Only the
// presence of a key is reported; the key itself has no member here.
struct CloudSettingsView {
    std::optional<CloudProvider> provider;
    bool hasKey = false;
    std::string model;
    std::string defaultModel;
    std::string modelOnItsOwn;
    std::string defaultModelOnItsOwn;
    std::vector<CloudModelView> models;
    // This list and the two after it are separate sets of uses. A use may stand in one and not in
    // another, so none of them can be derived from the rest.
    std::vector<AiUse> allowed;
    std::vector<AiUse> onItsOwn;
    std::vector<AiUse> agreed;
    std::vector<std::string> excludedAccounts;
    std::uint32_t dailyLimit = 0;
    std::optional<std::string> problem;
};
// Pairs a use with its writer. A null writer means that nothing can handle this use at the moment.
struct AiUseWriterView {
    AiUse use = AiUse::summarize;
    std::optional<ModelWriter> writer;
};
struct ModelServerPresetView {
    std::string name;
    std::string address;
};
// Combines the settings that can be sent back, which are the argument record, with facts that can
// only be read, such as which writer each use has.
struct IntelligenceView {
    IntelligenceSettings settings;
    CloudSettingsView cloud;
    bool engineAvailable = false;
    std::vector<AiUseWriterView> uses;
    std::vector<ModelServerPresetView> presets;
};
struct ServerTestView {
    std::string model;
    // A fraction of a second matters here, hence a double instead of whole milliseconds.
    double seconds = 0;
};
// A default-constructed value stands for a conversation with nothing written about it: no line,
// empty lists, no writer and not current.
struct InsightsView {
    std::string threadId;
    std::optional<std::string> oneLine;
    std::vector<std::string> bullets;
    std::vector<std::string> suggestedReplies;
    std::optional<ModelWriter> writer;
    // False marks text that no longer matches the conversation, so it may still be shown but not
    // passed off as up to date.
    bool isCurrent = false;
};
namespace answer {
struct Written {
    std::string text;
    // These numbers refer to the index that a source carries, not to its place in the vector: the
    // source with index 1 normally sits at position 0.
    std::vector<std::uint32_t> citations;
    // Being written isn't the same as being answered: text may exist that only says the mail
    // doesn't hold the answer.
    bool isAnswered = false;
    ModelWriter writer = ModelWriter::modelServer;
};
// A state of its own, so that finding no mail isn't mistaken for a failure.
struct NothingFound {
    std::optional<CloudProvider> cloud;
};
struct Unavailable {};
struct Failed {
    // Null when there is nothing more precise to say than that it failed.
    std::optional<std::string> reason;
};
} // namespace answer
using AskAnswer =
    std::variant<answer::Written, answer::NothingFound, answer::Unavailable, answer::Failed>;
struct AskSourceView {
    // Starts at 1, unlike the zero-initialised counts, because the numbering of sources begins
    // there.
    std::uint32_t index = 1;
    std::string threadId;
    std::string subject;
    std::string from;
    std::int64_t dateMs = 0;
};
struct AskAnswerView {
    // Default-constructed, this is a written answer with empty text, since Written is the first
    // alternative; a body has to choose the state itself.
    AskAnswer answer;
    std::vector<AskSourceView> sources;
};
namespace problem {
// clang-format off
struct NoCondition {};
struct NoFolder {};
// Differs from NoFolder by knowing the name that was asked for, so the interface can repeat it.
// The two category problems differ in the same way.
struct NoFolderNamed { std::string name; };
struct NoCategory {};
struct NoCategoryNamed { std::string name; };
struct NoAction {};
struct Unsupported { std::string what; };
// clang-format on
} // namespace problem
using RuleProblemView =
    std::variant<problem::NoCondition, problem::NoFolder, problem::NoFolderNamed,
                 problem::NoCategory, problem::NoCategoryNamed, problem::NoAction,
                 problem::Unsupported>;
// The rule and the problems aren't exclusive: a rule may be suggested while some part of the
// request couldn't be turned into it.
struct RuleSuggestionView {
    std::optional<RuleView> rule;
    std::vector<RuleProblemView> problems;
};
struct ReceiptRowView {
    // Null for a row that belongs to no cloud provider.
    std::optional<CloudProvider> provider;
    std::uint32_t count = 0;
    std::uint32_t summaries = 0;
    std::uint32_t drafts = 0;
    std::uint32_t questions = 0;
    std::uint32_t rules = 0;
    std::uint32_t read = 0;
    std::uint32_t sent = 0;
    std::uint32_t briefs = 0;
};
struct IntelligenceReceiptView {
    std::vector<ReceiptRowView> rows;
    bool isOnItsOwnOn = false;
};
// The strings in the bridge namespace follow this order; the two lists have to be changed
// together.
enum class TodaySectionKind : std::uint8_t { needsReply, waitingOn, meetings, deadlines, parcels };
// One shape for all kinds of section: some are made of conversations, others of detected items,
// and the list that doesn't apply stays empty.
struct TodaySectionView {
    TodaySectionKind kind = TodaySectionKind::needsReply;
    std::vector<ThreadRowView> threads;
    std::vector<DetectedItemView> items;
    // A detected item names its message but not its conversation, so the conversations are given
    // beside the items.
    std::vector<std::string> itemThreadIds;
    // Separate from the lengths of the lists, so a section can show a few entries and still say
    // how many there are.
    std::uint32_t total = 0;
};
// Groups detected items under one title. Both ends of its span are plain numbers, although those
// of a single item may be missing.
struct TripView {
    std::string id;
    std::string title;
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
    std::vector<DetectedItemView> items;
    std::vector<std::string> threadIds;
};
// Stands outside the brief namespace; its thread ids let a line lead to the conversations it
// speaks of.
struct BriefLine {
    std::string text;
    std::vector<std::string> threadIds;
};
namespace brief {
// clang-format off
struct Unavailable {};
struct NotWritten {};
// The only state that carries the text. The lines live inside it, so a brief that failed or wasn't
// written can't bring stale lines along.
struct Ready {
    std::vector<BriefLine> lines;
    std::optional<ModelWriter> writer;
    std::int64_t writtenAtMs = 0;
};
struct Failed {};
// clang-format on
} // namespace brief
using MorningBriefView =
    std::variant<brief::Unavailable, brief::NotWritten, brief::Ready, brief::Failed>;
struct TodayView {
    std::vector<TodaySectionView> sections;
    std::vector<TripView> trips;
    // Starts as Unavailable, the first alternative, so a body that leaves it alone promises no
    // brief.
    MorningBriefView summary;
    // Lets the interface tell how old the page is; the brief has its own time, as it may have been
    // written earlier.
    std::int64_t builtAtMs = 0;
};
struct AssistantWeekRowView {
    std::string client;
    std::uint32_t conversations = 0;
    std::uint32_t lookups = 0;
    std::uint32_t drafts = 0;
};
// Support, the switch and the start problem are separate: assistants may be supported and switched
// on and still have failed to start.
struct AssistantsView {
    bool supported = false;
    bool isOn = false;
    std::vector<std::string> excludedAccounts;
    std::optional<std::string> startProblem;
    std::string snippet;
    std::vector<AssistantWeekRowView> week;
    // Null until an assistant has connected for the first time.
    std::optional<std::int64_t> lastConnectedMs;
    std::uint32_t totalReads = 0;
};
struct AssistantMarkView {
    std::string client;
    std::vector<std::string> neverWrittenTo;
};

} // namespace wh::api::views

namespace wh::api::bridge {

namespace v = views;

// Nothing on the line names an enumerator, so the strings have to stand in the order of the enum
// itself. Reordering either side alone would give a value the wrong name.
WH_NAMES(core::FolderRole, "FolderRole", "inbox"sv, "sent"sv, "drafts"sv, "archive"sv, "trash"sv,
         "junk"sv, "other"sv);
// Used both as an optional, where null means not blocked, and inside the Blocked state, where a
// reason is always given.
WH_NAMES(sync::BlockedReason, "BlockedReason", "testOnly"sv, "noTray"sv, "notHere"sv,
         "notConfigured"sv, "store"sv);
WH_NAMES(sync::UpdateStep, "UpdateStep", "check"sv, "download"sv, "verify"sv, "install"sv);
WH_NAMES(core::DetectedKind, "DetectedKind", "meeting"sv, "task"sv, "flight"sv, "stay"sv, "train"sv,
         "carRental"sv, "reservation"sv, "delivery"sv);
WH_NAMES(core::DeliveryStatus, "DeliveryStatus", "shipped"sv, "outForDelivery"sv, "delivered"sv);
WH_NAMES(store::InviteReplyStatus, "InviteReplyStatus", "sending"sv, "sent"sv, "failed"sv,
         "notRequested"sv);
// The strings match the enum above one by one: oneClick is first and "none" is fourth.
WH_NAMES(v::SubscriptionMethod, "SubscriptionMethod", "oneClick"sv, "email"sv, "page"sv, "none"sv);
WH_NAMES(v::UnsubscribeOutcome, "UnsubscribeOutcome", "done"sv, "emailSent"sv, "pageOpened"sv);
WH_NAMES(v::ModelWriter, "ModelWriter", "modelServer"sv, "anthropic"sv, "openAI"sv);
WH_NAMES(v::TodaySectionKind, "TodaySectionKind", "needsReply"sv, "waitingOn"sv, "meetings"sv,
         "deadlines"sv, "parcels"sv);

// Each entry ties a JSON key to a member pointer. Two keys whose pointers of the same type are
// swapped still compile and exchange their values unnoticed, so key and member should be compared
// when a line is changed.
WH_RECORD(v::AppInfoView, "AppInfoView", required("version", &v::AppInfoView::version),
          required("platform", &v::AppInfoView::platform),
          required("testOnly", &v::AppInfoView::testOnly),
          optional("launchMailto", &v::AppInfoView::launchMailto),
          optional("launchShare", &v::AppInfoView::launchShare),
          optional("launchThread", &v::AppInfoView::launchThread),
          optional("setAsideDatabase", &v::AppInfoView::setAsideDatabase));
WH_RECORD(v::ProviderPresetView, "ProviderPresetView",
          required("provider", &v::ProviderPresetView::provider),
          required("name", &v::ProviderPresetView::name),
          required("summary", &v::ProviderPresetView::summary),
          required("imap", &v::ProviderPresetView::imap),
          required("smtp", &v::ProviderPresetView::smtp),
          required("domains", &v::ProviderPresetView::domains),
          required("passwordLabel", &v::ProviderPresetView::passwordLabel),
          required("passwordHelp", &v::ProviderPresetView::passwordHelp),
          optional("passwordHelpUrl", &v::ProviderPresetView::passwordHelpUrl),
          optional("helpTitle", &v::ProviderPresetView::helpTitle),
          required("steps", &v::ProviderPresetView::steps),
          required("asksUsername", &v::ProviderPresetView::asksUsername));
// Only takes a pointer to the state, so the description of that type may follow below; it has to
// be visible only where a template first uses it.
WH_RECORD(v::AccountView, "AccountView", required("id", &v::AccountView::id),
          required("name", &v::AccountView::name), required("address", &v::AccountView::address),
          required("provider", &v::AccountView::provider),
          optional("color", &v::AccountView::color), required("state", &v::AccountView::state));

// Describes a struct whose kind member says which case applies and whose text member is shared
// between cases. The same text goes out under "step" while syncing and under "message" after a
// failure: a failed state with the text "timeout" has the keys kind and message, and no step.
template <> struct FlatChoice<sync::AccountSyncState> {
    using S = sync::AccountSyncState;
    static constexpr std::string_view type = "AccountSyncState";
    // The key that holds the tag. No alternative may use it for a field of its own, or the two
    // would collide.
    static constexpr std::string_view tag = "kind";
    // Points to the member that selects the alternative, the counterpart of a variant's index.
    static constexpr auto kind = &S::kind;
    // A tuple rather than an array, because alternatives with different fields have different
    // types. Idle needs S spelled out, as it has no member pointer from which S could be deduced.
    static constexpr auto alternatives = std::make_tuple(
        alternative<S>(S::Kind::idle, "idle"),
        alternative(S::Kind::syncing, "syncing", required("step", &S::text)),
        alternative(S::Kind::failed, "failed", required("message", &S::text)),
        alternative(S::Kind::needsSignIn, "needsSignIn", required("message", &S::text)));
};

WH_RECORD(v::AccountSettingsView, "AccountSettingsView",
          required("id", &v::AccountSettingsView::id),
          required("name", &v::AccountSettingsView::name),
          required("address", &v::AccountSettingsView::address),
          required("provider", &v::AccountSettingsView::provider),
          optional("color", &v::AccountSettingsView::color),
          required("signsInWithMicrosoft", &v::AccountSettingsView::signsInWithMicrosoft),
          required("username", &v::AccountSettingsView::username),
          required("imap", &v::AccountSettingsView::imap),
          required("smtp", &v::AccountSettingsView::smtp));
// Refers to folders before they are described on the lines below, which works because the nested
// types are looked up only when a template is instantiated.
WH_RECORD(v::SidebarView, "SidebarView", required("accounts", &v::SidebarView::accounts),
          required("folders", &v::SidebarView::folders),
          required("inboxUnread", &v::SidebarView::inboxUnread),
          required("flagged", &v::SidebarView::flagged),
          required("snoozed", &v::SidebarView::snoozed),
          required("drafts", &v::SidebarView::drafts),
          optional("waitingOn", &v::SidebarView::waitingOn));
WH_RECORD(v::FolderView, "FolderView", required("id", &v::FolderView::id),
          required("accountId", &v::FolderView::accountId), required("name", &v::FolderView::name),
          required("role", &v::FolderView::role), required("unread", &v::FolderView::unread),
          required("olderOnServer", &v::FolderView::olderOnServer));
// All three keys are required: the UID is useless without the UIDVALIDITY, so neither may be null.
WH_RECORD(v::FolderCountView, "FolderCountView", required("count", &v::FolderCountView::count),
          required("throughUid", &v::FolderCountView::throughUid),
          required("uidValidity", &v::FolderCountView::uidValidity));
WH_RECORD(v::SignInCodeView, "SignInCodeView", required("code", &v::SignInCodeView::code),
          required("display", &v::SignInCodeView::display),
          optional("expiresAtMs", &v::SignInCodeView::expiresAtMs));
WH_RECORD(v::ThreadHygieneView, "ThreadHygieneView",
          required("categoryId", &v::ThreadHygieneView::categoryId),
          required("userCategoryIds", &v::ThreadHygieneView::userCategoryIds),
          required("isMuted", &v::ThreadHygieneView::isMuted),
          optional("waitingSinceMs", &v::ThreadHygieneView::waitingSinceMs));
// The nullable keys match the std::optional members of the struct. Changing one of those members
// to a plain type means changing its entry here as well.
WH_RECORD(v::ThreadRowView, "ThreadRowView", required("id", &v::ThreadRowView::id),
          required("subject", &v::ThreadRowView::subject),
          required("participants", &v::ThreadRowView::participants),
          required("snippet", &v::ThreadRowView::snippet),
          required("dateMs", &v::ThreadRowView::dateMs),
          required("messageCount", &v::ThreadRowView::messageCount),
          required("unreadCount", &v::ThreadRowView::unreadCount),
          required("isFlagged", &v::ThreadRowView::isFlagged),
          required("hasAttachments", &v::ThreadRowView::hasAttachments),
          required("isPinned", &v::ThreadRowView::isPinned),
          optional("snoozedUntilMs", &v::ThreadRowView::snoozedUntilMs),
          required("accountIds", &v::ThreadRowView::accountIds),
          required("latestMessageId", &v::ThreadRowView::latestMessageId),
          optional("signInCode", &v::ThreadRowView::signInCode),
          required("isPhishing", &v::ThreadRowView::isPhishing),
          optional("hygiene", &v::ThreadRowView::hygiene),
          optional("summary", &v::ThreadRowView::summary));
WH_RECORD(v::AttachmentView, "AttachmentView", required("id", &v::AttachmentView::id),
          required("filename", &v::AttachmentView::filename),
          required("mimeType", &v::AttachmentView::mimeType),
          required("size", &v::AttachmentView::size),
          required("isInline", &v::AttachmentView::isInline));
// The type belongs to the mime library and is only given a view's name here. Renaming a member
// there breaks this description at compile time, while the JSON keys stay as they are.
WH_RECORD(mime::AuthenticationResult, "AuthenticationView",
          required("spf", &mime::AuthenticationResult::spf),
          required("dkim", &mime::AuthenticationResult::dkim),
          required("dmarc", &mime::AuthenticationResult::dmarc),
          optional("mailedBy", &mime::AuthenticationResult::mailedBy),
          optional("signedBy", &mime::AuthenticationResult::signedBy));
WH_RECORD(v::MessageView, "MessageView", required("id", &v::MessageView::id),
          required("accountId", &v::MessageView::accountId),
          required("folderId", &v::MessageView::folderId),
          required("folderRole", &v::MessageView::folderRole),
          required("subject", &v::MessageView::subject), required("from", &v::MessageView::from),
          required("to", &v::MessageView::to), required("cc", &v::MessageView::cc),
          optional("replyTo", &v::MessageView::replyTo),
          required("dateMs", &v::MessageView::dateMs), required("isSeen", &v::MessageView::isSeen),
          required("isFlagged", &v::MessageView::isFlagged),
          required("snippet", &v::MessageView::snippet),
          required("bodyLoaded", &v::MessageView::bodyLoaded),
          required("attachments", &v::MessageView::attachments),
          optional("authentication", &v::MessageView::authentication),
          required("isBulk", &v::MessageView::isBulk),
          optional("unsubscribeUrl", &v::MessageView::unsubscribeUrl),
          required("isFromMe", &v::MessageView::isFromMe),
          required("isDraft", &v::MessageView::isDraft));
WH_RECORD(v::ThreadView, "ThreadView", required("id", &v::ThreadView::id),
          required("subject", &v::ThreadView::subject),
          required("messages", &v::ThreadView::messages));
WH_RECORD(v::MessageBodyView, "MessageBodyView",
          required("messageId", &v::MessageBodyView::messageId),
          required("html", &v::MessageBodyView::html),
          required("blockedImages", &v::MessageBodyView::blockedImages),
          required("trackers", &v::MessageBodyView::trackers),
          required("hasRemoteContent", &v::MessageBodyView::hasRemoteContent),
          required("incomplete", &v::MessageBodyView::incomplete),
          required("senderCanBeTrusted", &v::MessageBodyView::senderCanBeTrusted));

// Names the variant and its tag key; the alternatives are described one by one below. The shape
// collects them by tag, so two alternatives with the same tag would merge into one.
WH_CHOICE(v::CategorySortingView, "CategorySortingView", "kind");
WH_ALTERNATIVE(v::sorting::None, "None", "none");
// A category waiting with byDescription set has the keys kind, with the value "waiting", and
// byDescription. The empty alternatives have only the tag.
WH_ALTERNATIVE(v::sorting::Waiting, "Waiting", "waiting",
               required("byDescription", &v::sorting::Waiting::byDescription));
WH_ALTERNATIVE(v::sorting::Sorting, "Sorting", "sorting");
WH_RECORD(v::CategoryView, "CategoryView", required("id", &v::CategoryView::id),
          required("name", &v::CategoryView::name),
          required("shortName", &v::CategoryView::shortName),
          optional("definition", &v::CategoryView::definition),
          required("isBuiltIn", &v::CategoryView::isBuiltIn),
          required("symbol", &v::CategoryView::symbol),
          required("unread", &v::CategoryView::unread),
          required("sorting", &v::CategoryView::sorting));
WH_RECORD(v::CategoryEditorView, "CategoryEditorView",
          optional("category", &v::CategoryEditorView::category),
          required("field", &v::CategoryEditorView::field),
          required("value", &v::CategoryEditorView::value),
          required("otherRules", &v::CategoryEditorView::otherRules),
          required("canSortByDescription", &v::CategoryEditorView::canSortByDescription));
WH_RECORD(v::RulePreviewMessageView, "RulePreviewMessageView",
          required("id", &v::RulePreviewMessageView::id),
          required("from", &v::RulePreviewMessageView::from),
          required("subject", &v::RulePreviewMessageView::subject),
          required("dateMs", &v::RulePreviewMessageView::dateMs));
WH_RECORD(v::RulePreviewView, "RulePreviewView", required("total", &v::RulePreviewView::total),
          required("messages", &v::RulePreviewView::messages));
WH_RECORD(v::SubscriptionView, "SubscriptionView", required("key", &v::SubscriptionView::key),
          required("accountId", &v::SubscriptionView::accountId),
          optional("accountAddress", &v::SubscriptionView::accountAddress),
          required("name", &v::SubscriptionView::name),
          required("address", &v::SubscriptionView::address),
          required("messageCount", &v::SubscriptionView::messageCount),
          required("lastReceivedMs", &v::SubscriptionView::lastReceivedMs),
          required("method", &v::SubscriptionView::method),
          optional("target", &v::SubscriptionView::target),
          optional("unsubscribedAtMs", &v::SubscriptionView::unsubscribedAtMs));
// The archive key reuses the undo token of the arguments, so what arrives here can be sent back
// unchanged.
WH_RECORD(v::UnsubscribeOutcomeView, "UnsubscribeOutcomeView",
          required("outcome", &v::UnsubscribeOutcomeView::outcome),
          optional("archive", &v::UnsubscribeOutcomeView::archive));

WH_RECORD(v::SendResultView, "SendResultView", required("draftId", &v::SendResultView::draftId),
          required("sendAtMs", &v::SendResultView::sendAtMs),
          required("scheduled", &v::SendResultView::scheduled),
          optional("archive", &v::SendResultView::archive));
WH_RECORD(v::OutboxItemView, "OutboxItemView", required("draftId", &v::OutboxItemView::draftId),
          required("accountId", &v::OutboxItemView::accountId),
          required("subject", &v::OutboxItemView::subject), required("to", &v::OutboxItemView::to),
          required("state", &v::OutboxItemView::state),
          optional("sendAtMs", &v::OutboxItemView::sendAtMs),
          optional("lastError", &v::OutboxItemView::lastError),
          required("sendAttempts", &v::OutboxItemView::sendAttempts));

WH_RECORD(v::PrivacyWeekView, "PrivacyWeekView",
          required("trackers", &v::PrivacyWeekView::trackers),
          required("links", &v::PrivacyWeekView::links),
          required("imageMessages", &v::PrivacyWeekView::imageMessages),
          required("failedSenders", &v::PrivacyWeekView::failedSenders));
WH_RECORD(v::PrintMessageView, "PrintMessageView",
          required("messageId", &v::PrintMessageView::messageId),
          required("designed", &v::PrintMessageView::designed),
          required("content", &v::PrintMessageView::content));
WH_RECORD(v::PrintView, "PrintView", required("subject", &v::PrintView::subject),
          required("csp", &v::PrintView::csp), required("stylesheet", &v::PrintView::stylesheet),
          required("messages", &v::PrintView::messages));
WH_RECORD(v::AttachmentOpenView, "AttachmentOpenView",
          required("opened", &v::AttachmentOpenView::opened),
          optional("caution", &v::AttachmentOpenView::caution));
// Keyed by "kind", like the category sorting. Each tag is the struct's name with a small first
// letter, but both are spelled out, so renaming a struct doesn't change the JSON.
WH_CHOICE(v::DefaultMailAppStatus, "DefaultMailAppStatus", "kind");
WH_ALTERNATIVE(v::default_app::IsDefault, "IsDefault", "isDefault");
WH_ALTERNATIVE(v::default_app::NotDefault, "NotDefault", "notDefault");
WH_ALTERNATIVE(v::default_app::ChooseInSystemSettings, "ChooseInSystemSettings",
               "chooseInSystemSettings");
WH_ALTERNATIVE(v::default_app::Blocked, "Blocked", "blocked",
               required("reason", &v::default_app::Blocked::reason));

// The second flat choice. The version is shared by downloading, ready and installing, while the
// idle, checking and upToDate cases send only their tag. A version left in the struct after a
// failure isn't sent, because the failed case lists just step and detail.
template <> struct FlatChoice<sync::UpdateStatus> {
    using S = sync::UpdateStatus;
    static constexpr std::string_view type = "UpdateStatus";
    static constexpr std::string_view tag = "kind";
    static constexpr auto kind = &S::kind;
    // Members not listed for a case stay out of the JSON for it, so a new member has to be added
    // to each case that should show it.
    static constexpr auto alternatives = std::make_tuple(
        alternative<S>(S::Kind::idle, "idle"), alternative<S>(S::Kind::checking, "checking"),
        alternative<S>(S::Kind::upToDate, "upToDate"),
        alternative(S::Kind::downloading, "downloading", required("version", &S::version)),
        alternative(S::Kind::ready, "ready", required("version", &S::version),
                    optional("notes", &S::notes)),
        alternative(S::Kind::installing, "installing", required("version", &S::version)),
        alternative(S::Kind::failed, "failed", required("step", &S::step),
                    required("detail", &S::detail)),
        alternative(S::Kind::unavailable, "unavailable", required("reason", &S::reason)));
};

// The settings are nested under a key of their own instead of being mixed in, so they can be taken
// out and sent back as one record.
WH_RECORD(v::DesktopView, "DesktopView", required("settings", &v::DesktopView::settings),
          optional("keepRunningBlocked", &v::DesktopView::keepRunningBlocked),
          optional("openAtSignInBlocked", &v::DesktopView::openAtSignInBlocked),
          optional("notificationsBlocked", &v::DesktopView::notificationsBlocked),
          required("defaultMailApp", &v::DesktopView::defaultMailApp),
          required("update", &v::DesktopView::update),
          required("version", &v::DesktopView::version),
          required("systemTextScale", &v::DesktopView::systemTextScale),
          optional("systemAccent", &v::DesktopView::systemAccent));
WH_RECORD(v::NoticeView, "NoticeView", required("package", &v::NoticeView::package),
          required("licence", &v::NoticeView::licence));
WH_RECORD(v::AboutView, "AboutView", required("version", &v::AboutView::version),
          required("notices", &v::AboutView::notices));

WH_RECORD(v::PhishingReasonView, "PhishingReasonView",
          required("code", &v::PhishingReasonView::code),
          required("values", &v::PhishingReasonView::values));
WH_RECORD(v::PhishingView, "PhishingView", required("reasons", &v::PhishingView::reasons),
          optional("impersonating", &v::PhishingView::impersonating));
WH_RECORD(v::DetailLineView, "DetailLineView", required("kind", &v::DetailLineView::kind),
          required("value", &v::DetailLineView::value));
WH_RECORD(v::TitleWordsView, "TitleWordsView", required("kind", &v::TitleWordsView::kind),
          required("values", &v::TitleWordsView::values));
// Describes the item once for both places that nest it directly beside conversations, the sections
// of Today and the trips, as well as for the detections of a thread.
WH_RECORD(v::DetectedItemView, "DetectedItemView", required("id", &v::DetectedItemView::id),
          required("kind", &v::DetectedItemView::kind),
          required("title", &v::DetectedItemView::title),
          optional("startMs", &v::DetectedItemView::startMs),
          optional("endMs", &v::DetectedItemView::endMs),
          required("isAllDay", &v::DetectedItemView::isAllDay),
          optional("timeZone", &v::DetectedItemView::timeZone),
          optional("location", &v::DetectedItemView::location),
          optional("videoLink", &v::DetectedItemView::videoLink),
          optional("deliveryStatus", &v::DetectedItemView::deliveryStatus),
          required("details", &v::DetectedItemView::details),
          required("detailLines", &v::DetectedItemView::detailLines),
          optional("titleWords", &v::DetectedItemView::titleWords),
          required("repeats", &v::DetectedItemView::repeats),
          required("messageId", &v::DetectedItemView::messageId),
          optional("addedAtMs", &v::DetectedItemView::addedAtMs));
WH_RECORD(v::InvitationView, "InvitationView", required("messageId", &v::InvitationView::messageId),
          required("uid", &v::InvitationView::uid),
          required("summary", &v::InvitationView::summary),
          required("startMs", &v::InvitationView::startMs),
          optional("endMs", &v::InvitationView::endMs),
          required("isAllDay", &v::InvitationView::isAllDay),
          optional("location", &v::InvitationView::location),
          optional("organizer", &v::InvitationView::organizer),
          required("expectsReply", &v::InvitationView::expectsReply),
          required("isCancellation", &v::InvitationView::isCancellation),
          optional("response", &v::InvitationView::response),
          optional("replyStatus", &v::InvitationView::replyStatus),
          optional("addedAtMs", &v::InvitationView::addedAtMs));
WH_RECORD(v::ThreadDetectionsView, "ThreadDetectionsView",
          required("threadId", &v::ThreadDetectionsView::threadId),
          optional("phishing", &v::ThreadDetectionsView::phishing),
          optional("signInCode", &v::ThreadDetectionsView::signInCode),
          optional("magicLink", &v::ThreadDetectionsView::magicLink),
          required("invitations", &v::ThreadDetectionsView::invitations),
          required("items", &v::ThreadDetectionsView::items));
WH_RECORD(v::InviteReplyView, "InviteReplyView", required("told", &v::InviteReplyView::told),
          optional("organizer", &v::InviteReplyView::organizer),
          optional("draftId", &v::InviteReplyView::draftId));
WH_RECORD(v::CalendarFileView, "CalendarFileView", required("path", &v::CalendarFileView::path),
          required("opened", &v::CalendarFileView::opened),
          required("addedAtMs", &v::CalendarFileView::addedAtMs),
          optional("previouslyAddedMs", &v::CalendarFileView::previouslyAddedMs));

WH_RECORD(v::CloudModelView, "CloudModelView", required("id", &v::CloudModelView::id),
          required("name", &v::CloudModelView::name));
// Only hasKey says anything about the key. Adding the key itself to the struct still wouldn't send
// it unless it were listed here.
WH_RECORD(v::CloudSettingsView, "CloudSettingsView",
          optional("provider", &v::CloudSettingsView::provider),
          required("hasKey", &v::CloudSettingsView::hasKey),
          required("model", &v::CloudSettingsView::model),
          required("defaultModel", &v::CloudSettingsView::defaultModel),
          required("modelOnItsOwn", &v::CloudSettingsView::modelOnItsOwn),
          required("defaultModelOnItsOwn", &v::CloudSettingsView::defaultModelOnItsOwn),
          required("models", &v::CloudSettingsView::models),
          required("allowed", &v::CloudSettingsView::allowed),
          required("onItsOwn", &v::CloudSettingsView::onItsOwn),
          required("agreed", &v::CloudSettingsView::agreed),
          required("excludedAccounts", &v::CloudSettingsView::excludedAccounts),
          required("dailyLimit", &v::CloudSettingsView::dailyLimit),
          optional("problem", &v::CloudSettingsView::problem));
WH_RECORD(v::AiUseWriterView, "AiUseWriterView", required("use", &v::AiUseWriterView::use),
          optional("writer", &v::AiUseWriterView::writer));
WH_RECORD(v::ModelServerPresetView, "ModelServerPresetView",
          required("name", &v::ModelServerPresetView::name),
          required("address", &v::ModelServerPresetView::address));
WH_RECORD(v::IntelligenceView, "IntelligenceView",
          required("settings", &v::IntelligenceView::settings),
          required("cloud", &v::IntelligenceView::cloud),
          required("engineAvailable", &v::IntelligenceView::engineAvailable),
          required("uses", &v::IntelligenceView::uses),
          required("presets", &v::IntelligenceView::presets));
WH_RECORD(v::ServerTestView, "ServerTestView", required("model", &v::ServerTestView::model),
          required("seconds", &v::ServerTestView::seconds));
WH_RECORD(v::InsightsView, "InsightsView", required("threadId", &v::InsightsView::threadId),
          optional("oneLine", &v::InsightsView::oneLine),
          required("bullets", &v::InsightsView::bullets),
          required("suggestedReplies", &v::InsightsView::suggestedReplies),
          optional("writer", &v::InsightsView::writer),
          required("isCurrent", &v::InsightsView::isCurrent));
// This choice puts its tag under "state", not "kind", so code that reads it can't share a fixed
// tag key with the other choices.
WH_CHOICE(v::AskAnswer, "AskAnswer", "state");
WH_ALTERNATIVE(v::answer::Written, "Written", "written",
               required("text", &v::answer::Written::text),
               required("citations", &v::answer::Written::citations),
               required("isAnswered", &v::answer::Written::isAnswered),
               required("writer", &v::answer::Written::writer));
WH_ALTERNATIVE(v::answer::NothingFound, "NothingFound", "nothingFound",
               optional("cloud", &v::answer::NothingFound::cloud));
WH_ALTERNATIVE(v::answer::Unavailable, "Unavailable", "unavailable");
WH_ALTERNATIVE(v::answer::Failed, "Failed", "failed",
               optional("reason", &v::answer::Failed::reason));
WH_RECORD(v::AskSourceView, "AskSourceView", required("index", &v::AskSourceView::index),
          required("threadId", &v::AskSourceView::threadId),
          required("subject", &v::AskSourceView::subject),
          required("from", &v::AskSourceView::from), required("dateMs", &v::AskSourceView::dateMs));
WH_RECORD(v::AskAnswerView, "AskAnswerView", required("answer", &v::AskAnswerView::answer),
          required("sources", &v::AskAnswerView::sources));
// Back to "kind" as the tag key. The problems travel as an array of such objects, so several can
// be reported at once.
WH_CHOICE(v::RuleProblemView, "RuleProblemView", "kind");
WH_ALTERNATIVE(v::problem::NoCondition, "NoCondition", "noCondition");
WH_ALTERNATIVE(v::problem::NoFolder, "NoFolder", "noFolder");
// The name is a required key: without a name, the plain noFolder problem is the one to use.
WH_ALTERNATIVE(v::problem::NoFolderNamed, "NoFolderNamed", "noFolderNamed",
               required("name", &v::problem::NoFolderNamed::name));
WH_ALTERNATIVE(v::problem::NoCategory, "NoCategory", "noCategory");
WH_ALTERNATIVE(v::problem::NoCategoryNamed, "NoCategoryNamed", "noCategoryNamed",
               required("name", &v::problem::NoCategoryNamed::name));
WH_ALTERNATIVE(v::problem::NoAction, "NoAction", "noAction");
WH_ALTERNATIVE(v::problem::Unsupported, "Unsupported", "unsupported",
               required("what", &v::problem::Unsupported::what));
WH_RECORD(v::RuleSuggestionView, "RuleSuggestionView",
          optional("rule", &v::RuleSuggestionView::rule),
          required("problems", &v::RuleSuggestionView::problems));
WH_RECORD(v::ReceiptRowView, "ReceiptRowView", optional("provider", &v::ReceiptRowView::provider),
          required("count", &v::ReceiptRowView::count),
          required("summaries", &v::ReceiptRowView::summaries),
          required("drafts", &v::ReceiptRowView::drafts),
          required("questions", &v::ReceiptRowView::questions),
          required("rules", &v::ReceiptRowView::rules), required("read", &v::ReceiptRowView::read),
          required("sent", &v::ReceiptRowView::sent),
          required("briefs", &v::ReceiptRowView::briefs));
WH_RECORD(v::IntelligenceReceiptView, "IntelligenceReceiptView",
          required("rows", &v::IntelligenceReceiptView::rows),
          required("isOnItsOwnOn", &v::IntelligenceReceiptView::isOnItsOwnOn));
// Both lists are required keys, so the one a section doesn't use arrives as an empty array and
// never as null.
WH_RECORD(v::TodaySectionView, "TodaySectionView", required("kind", &v::TodaySectionView::kind),
          required("threads", &v::TodaySectionView::threads),
          required("items", &v::TodaySectionView::items),
          required("itemThreadIds", &v::TodaySectionView::itemThreadIds),
          required("total", &v::TodaySectionView::total));
WH_RECORD(v::TripView, "TripView", required("id", &v::TripView::id),
          required("title", &v::TripView::title), required("startMs", &v::TripView::startMs),
          required("endMs", &v::TripView::endMs), required("items", &v::TripView::items),
          required("threadIds", &v::TripView::threadIds));
WH_RECORD(v::BriefLine, "BriefLine", required("text", &v::BriefLine::text),
          required("threadIds", &v::BriefLine::threadIds));
// Also tagged by "state". Its "unavailable" and "failed" repeat tags of the answers above without
// harm, since a tag has to be unique only within its own choice.
WH_CHOICE(v::MorningBriefView, "MorningBriefView", "state");
WH_ALTERNATIVE(v::brief::Unavailable, "Unavailable", "unavailable");
WH_ALTERNATIVE(v::brief::NotWritten, "NotWritten", "notWritten");
// The writer may be null even for a finished brief, whereas the lines and the time of writing are
// required.
WH_ALTERNATIVE(v::brief::Ready, "Ready", "ready", required("lines", &v::brief::Ready::lines),
               optional("writer", &v::brief::Ready::writer),
               required("writtenAtMs", &v::brief::Ready::writtenAtMs));
WH_ALTERNATIVE(v::brief::Failed, "Failed", "failed");
// The key "summary" holds the tagged brief here, not a string as it does in a thread row or an
// invitation.
WH_RECORD(v::TodayView, "TodayView", required("sections", &v::TodayView::sections),
          required("trips", &v::TodayView::trips), required("summary", &v::TodayView::summary),
          required("builtAtMs", &v::TodayView::builtAtMs));
WH_RECORD(v::AssistantWeekRowView, "AssistantWeekRowView",
          required("client", &v::AssistantWeekRowView::client),
          required("conversations", &v::AssistantWeekRowView::conversations),
          required("lookups", &v::AssistantWeekRowView::lookups),
          required("drafts", &v::AssistantWeekRowView::drafts));
// The problem and the last connection are the nullable keys; the lists are required and may be
// empty.
WH_RECORD(v::AssistantsView, "AssistantsView", required("supported", &v::AssistantsView::supported),
          required("isOn", &v::AssistantsView::isOn),
          required("excludedAccounts", &v::AssistantsView::excludedAccounts),
          optional("startProblem", &v::AssistantsView::startProblem),
          required("snippet", &v::AssistantsView::snippet),
          required("week", &v::AssistantsView::week),
          optional("lastConnectedMs", &v::AssistantsView::lastConnectedMs),
          required("totalReads", &v::AssistantsView::totalReads));
WH_RECORD(v::AssistantMarkView, "AssistantMarkView",
          required("client", &v::AssistantMarkView::client),
          required("neverWrittenTo", &v::AssistantMarkView::neverWrittenTo));

} // namespace wh::api::bridge
