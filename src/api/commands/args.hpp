/*
 * Declares the records that commands take as arguments, or hand out and take back, and describes
 * them for the bridge. The first half holds the data types in wh::api::args; the second, in
 * wh::api::bridge, ties JSON keys to members through member pointers, enum values to texts, and
 * variant alternatives to a `kind` text. A change to a record therefore has two places: a member
 * added to the struct alone compiles, yet has no key. Keys and texts form the contract with
 * callers and do not depend on the C++ member names.
 */
#pragma once
// The argument records of the commands, each described once for the bridge. Records the
// engine already has (a correspondent, a server, an identity, a template, a mail rule, a draft
// attachment) are described in place rather than copied.

#include "api/commands/describe.hpp"
#include "api/state/settings_files.hpp"
#include "api/state/shell_labels.hpp"
#include "core/drafts.hpp"
#include "core/invite.hpp"
#include "core/records.hpp"
#include "core/rules.hpp"
#include "intel/ai/engine.hpp"
#include "intel/ai/failures.hpp"
#include "store/account_rows.hpp"
#include "store/category_queries.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace wh::api::args {

// Shared records.

struct IdArgs {
    std::string id;
    // The defaulted comparison goes member by member and also provides !=, so a member added to a
    // record is compared without further edits. Vectors compare by content and order: thread ids
    // {"a", "b"} differ from {"b", "a"}.
    bool operator==(const IdArgs&) const = default;
};
// Emptying Trash or Junk: at most `count` messages, the oldest first, when the interface passes
// the number it asked the user about, and none with a UID above `throughUid`, the newest one it
// counted; mail stored after that question stays. Both hold only under the folder's UIDVALIDITY
// at the question, `uidValidity`.
struct EmptyArgs {
    std::string id;
    // Absent and 0 are different requests: without a value there is no cap, while a present 0
    // allows no message at all.
    std::optional<std::uint32_t> count = std::nullopt;
    // IMAP UIDs are unsigned 32-bit numbers, so this type holds the whole range. The bound is
    // inclusive: with throughUid 20, a message with UID 20 may go and one with UID 21 stays, even
    // if `count` is not used up.
    std::optional<std::uint32_t> throughUid = std::nullopt;
    // A server that changes UIDVALIDITY may give old UIDs to other messages, so a UID bound taken
    // under one value says nothing under another.
    std::optional<std::uint32_t> uidValidity = std::nullopt;
    bool operator==(const EmptyArgs&) const = default;
};
struct ThreadsArgs {
    std::vector<std::string> threadIds;
    bool operator==(const ThreadsArgs&) const = default;
};
struct AccountArgs {
    // An optional holding an empty string is not the same as no value, and the two compare
    // unequal. Test for presence, not for emptiness, when the difference matters.
    std::optional<std::string> accountId;
    bool operator==(const AccountArgs&) const = default;
};
using Person = core::Contact;
using Endpoint = core::ServerEndpoint;

// Accounts.

struct NewAccount {
    std::string name;
    std::string address;
    // Named explicitly because a zeroed enum would stand for the first text in the MailProvider
    // list below, whereas "custom" is its last.
    store::MailProvider provider = store::MailProvider::custom;
    std::optional<std::string> username;
    std::string password;
    Endpoint imap;
    Endpoint smtp;
    bool operator==(const NewAccount&) const = default;
};
// The reverse of NewAccount in what may be missing: here the username is required and the password
// may be left out, there the password is required and the username may be left out.
struct AccountServers {
    std::string username;
    Endpoint imap;
    Endpoint smtp;
    std::optional<std::string> password;
    bool operator==(const AccountServers&) const = default;
};
struct AccountUpdate {
    std::string id;
    std::string name;
    std::optional<std::string> color;
    // The server settings travel as one unit. When present, they must carry the username and both
    // endpoints, so changing only the SMTP port still means sending the IMAP endpoint along; when
    // absent, the update has no server data at all.
    std::optional<AccountServers> servers;
    bool operator==(const AccountUpdate&) const = default;
};
struct SignInArgs {
    std::string id;
    std::string password;
    bool operator==(const SignInArgs&) const = default;
};
// Carries neither a password nor an account id, unlike SignInArgs, so the two records cannot stand
// in for one another.
struct MicrosoftSignInArgs {
    std::string name;
    std::optional<std::string> address;
    bool operator==(const MicrosoftSignInArgs&) const = default;
};

// Reading and triage.

namespace mailbox {
// clang-format off
struct Inbox { bool operator==(const Inbox&) const = default; };
// Types without members still need their own comparison: std::variant compares its held values
// with ==, so one alternative without it would make the defaulted comparison of ListArgs and the
// other records holding a Mailbox unusable. Two values of such a type are equal by definition.
struct Flagged { bool operator==(const Flagged&) const = default; };
struct Snoozed { bool operator==(const Snoozed&) const = default; };
struct Sent { bool operator==(const Sent&) const = default; };
struct Drafts { bool operator==(const Drafts&) const = default; };
struct Archive { bool operator==(const Archive&) const = default; };
struct Junk { bool operator==(const Junk&) const = default; };
struct Trash { bool operator==(const Trash&) const = default; };
// One of the two mailboxes that carry data. Two Folder values are equal only if their ids match,
// and a Folder never equals a Category with the same id, because the variant compares the
// alternative first.
struct Folder { std::string id; bool operator==(const Folder&) const = default; };
struct WaitingOn { bool operator==(const WaitingOn&) const = default; };
struct Category { std::string id; bool operator==(const Category&) const = default; };
// clang-format on
} // namespace mailbox
using Mailbox = std::variant<mailbox::Inbox, mailbox::Flagged, mailbox::Snoozed, mailbox::Sent,
                             mailbox::Drafts, mailbox::Archive, mailbox::Junk, mailbox::Trash,
                             mailbox::Folder, mailbox::WaitingOn, mailbox::Category>;

namespace destination {
// clang-format off
struct Archive { bool operator==(const Archive&) const = default; };
struct Trash { bool operator==(const Trash&) const = default; };
struct Inbox { bool operator==(const Inbox&) const = default; };
struct Junk { bool operator==(const Junk&) const = default; };
// These types repeat names from the mailbox namespace but are distinct, so a Destination cannot
// hold a view such as Flagged, Snoozed or WaitingOn. The compiler rejects a move to one of those
// instead of a command having to check for it.
struct Folder { std::string id; bool operator==(const Folder&) const = default; };
// clang-format on
} // namespace destination
using Destination = std::variant<destination::Archive, destination::Trash, destination::Inbox,
                                 destination::Junk, destination::Folder>;

// A default-built record lists the Inbox, since a std::variant starts out with its first
// alternative. Reordering the Mailbox alternatives would change that without a compile error.
struct ListArgs {
    Mailbox mailbox;
    std::optional<std::uint32_t> limit;
    bool operator==(const ListArgs&) const = default;
};
struct BodyArgs {
    std::string id;
    bool loadImages = false;
    bool dark = false;
    std::optional<std::string> themeCss;
    // The fold button's label in the interface's language; absent keeps the English one.
    std::optional<std::string> foldLabel;
    bool operator==(const BodyArgs&) const = default;
};
struct SeenArgs {
    std::vector<std::string> threadIds;
    // The initialiser matters for a plain `SeenArgs args;`: without it the bool would be
    // indeterminate, and comparing two records would read it. The same holds for the other
    // numbers, flags and enums in these records.
    bool seen = false;
    bool operator==(const SeenArgs&) const = default;
};
struct FlagArgs {
    std::vector<std::string> threadIds;
    bool flagged = false;
    bool operator==(const FlagArgs&) const = default;
};
struct PinArgs {
    std::vector<std::string> threadIds;
    bool pinned = false;
    bool operator==(const PinArgs&) const = default;
};
struct SnoozeArgs {
    std::vector<std::string> threadIds;
    // Needs 64 bits: a signed 32-bit count of milliseconds runs out after about 24.8 days. Absent
    // is a separate case from 0, which is an ordinary value of the type.
    std::optional<std::int64_t> untilMs;
    bool operator==(const SnoozeArgs&) const = default;
};
struct MoveArgs {
    std::vector<std::string> threadIds;
    // Takes any of the eleven mailbox kinds, including views such as Flagged that `to` cannot
    // name. It may be absent, so code using it has to cope without knowing where the threads were
    // listed.
    std::optional<Mailbox> from;
    // Starts as Archive, the variant's first alternative, in a record built in C++. The
    // description marks the key as required, so a caller has to name the destination.
    Destination to;
    bool operator==(const MoveArgs&) const = default;
};
// Handed out by the commands that move mail and taken back unchanged by the undo command.
struct UndoToken {
    std::vector<std::string> rowIds;
    std::string description;
    // Free text rather than an enum, so decoding accepts any string here and it is up to the
    // reader of the token to handle one it does not know.
    std::string kind;
    std::uint32_t count = 0;
    std::optional<std::string> folderName;
    bool operator==(const UndoToken&) const = default;
};
struct FoldersArgs {
    std::vector<std::string> folderIds;
    bool operator==(const FoldersArgs&) const = default;
};
struct SearchArgs {
    std::string query;
    // Unsigned, so there is no negative limit to handle, but 0 can be sent and is not the same as
    // leaving the limit out.
    std::optional<std::uint32_t> limit;
    bool operator==(const SearchArgs&) const = default;
};
struct LinkArgs {
    std::string url;
    bool operator==(const LinkArgs&) const = default;
};

// Categories and rules.

struct CategoryThreadsArgs {
    std::vector<std::string> threadIds;
    std::string categoryId;
    bool operator==(const CategoryThreadsArgs&) const = default;
};
struct CategoryEditorArgs {
    std::optional<std::string> id;
    bool operator==(const CategoryEditorArgs&) const = default;
};
// Holds a single field and value where a RuleView has a list of conditions. There is no RuleMatch
// member, so the caller has no say here in how the value is compared.
struct CategorySaveArgs {
    std::optional<std::string> id;
    std::string name;
    std::string symbol;
    std::string definition;
    core::RuleField field = core::RuleField::from;
    std::string value;
    bool operator==(const CategorySaveArgs&) const = default;
};
// Keeps its ids in separate lists because they name different things: swapping two of the string
// lists would still compile, so the members have to be filled by name and not by position. The
// corrections are the one list with numeric ids.
struct CategoryRemovalToken {
    std::string categoryId;
    std::vector<std::string> threadIds;
    std::vector<std::string> messageIds;
    std::vector<std::string> excludedThreadIds;
    // These ids are 64-bit integers. A reader that stores JSON numbers as doubles keeps them exact
    // only up to 2^53, or 9007199254740992; a larger id could come back changed.
    std::vector<std::int64_t> correctionIds;
    bool operator==(const CategoryRemovalToken&) const = default;
};
using RuleView = core::MailRule;
using RuleCondition = core::RuleCondition;
using RuleAction = core::StoredAction;
struct RulesArgs {
    // The position of a rule is part of the data: JSON arrays and vectors both keep their order,
    // and two lists with the same rules in another order compare unequal.
    std::vector<RuleView> rules;
    bool operator==(const RulesArgs&) const = default;
};
struct RulePreviewArgs {
    // The whole rule is passed, not the id of one, so a preview can describe conditions and
    // actions that differ from what is stored under that id.
    RuleView rule;
    std::optional<std::uint32_t> limit;
    bool operator==(const RulePreviewArgs&) const = default;
};

// Muting, blocking, senders, subscriptions and waiting.

struct SilenceArgs {
    std::vector<std::string> threadIds;
    std::optional<Mailbox> from;
    bool operator==(const SilenceArgs&) const = default;
};
struct SilenceToken {
    std::string kind;
    std::vector<std::string> threadIds;
    std::vector<std::string> addresses;
    // Held by value, so there is no "nothing moved" state apart from the token itself: a
    // default-built one has no row ids and a count of 0. It is also a required key, so it has to
    // be written out even then.
    UndoToken moved;
    bool operator==(const SilenceToken&) const = default;
};
struct BlockArgs {
    std::vector<std::string> addresses;
    bool blocked = false;
    bool operator==(const BlockArgs&) const = default;
};
struct NotificationSenderArgs {
    std::string threadId;
    bool on = false;
    bool operator==(const NotificationSenderArgs&) const = default;
};
using SenderCategoryRowView = store::SenderMessageRow;
// A snapshot as well as a request: beside the name, address and flag it holds complete rules and
// message rows, not just their ids. Values copied this way stay as they were when the token was
// made, whatever changes in the store afterwards.
struct NotificationSenderToken {
    std::string name;
    bool on = false;
    std::vector<RuleView> rules;
    bool madeCategory = false;
    std::string address;
    // Absent means there is no earlier value to name, which is different from an earlier value
    // that was empty. Code that turns one into the other loses that difference.
    std::optional<std::string> previousOverride;
    std::vector<SenderCategoryRowView> rows;
    bool operator==(const NotificationSenderToken&) const = default;
};
struct UnsubscribeArgs {
    std::string key;
    std::string accountId;
    bool archiveAll = false;
    // The way out the user was shown and agreed to (method and target of the subscription's
    // view); the unsubscribe goes no other way.
    std::optional<std::string> method;
    // Optional separately from `method`, so the type allows one without the other. Code that
    // compares them with a subscription's way out has to consider both members.
    std::optional<std::string> target;
    bool operator==(const UnsubscribeArgs&) const = default;
};
struct WaitingToken {
    std::vector<std::string> rowIds;
    bool operator==(const WaitingToken&) const = default;
};
struct HygieneSettings {
    std::uint32_t waitingOnDays = 0;
    bool operator==(const HygieneSettings&) const = default;
};

// Composing.

enum class ComposeKind : std::uint8_t { newMessage, reply, replyAll, forward, sendAgain, followUp };
using api::RemoteImagesPolicy;
using api::SendCheck;

// Nothing in the type ties `kind` to the other members: a reply without a threadId or messageId
// can be built and decoded. Code that starts the draft has to check that what its kind needs is
// there.
struct ComposeStartArgs {
    ComposeKind kind = ComposeKind::newMessage;
    std::optional<std::string> threadId;
    std::optional<std::string> messageId;
    std::optional<std::string> accountId;
    std::optional<std::string> mailto;
    std::optional<std::string> share;
    bool operator==(const ComposeStartArgs&) const = default;
};
using DraftAttachmentView = core::DraftAttachment;
// The draft as the composer edits it: handed out and taken back with the same keys.
struct ComposeDraft {
    std::string id;
    std::string accountId;
    std::optional<std::string> identityId;
    std::vector<Person> to;
    std::vector<Person> cc;
    std::vector<Person> bcc;
    std::string subject;
    std::string body;
    std::optional<std::string> quotedHtml;
    std::vector<DraftAttachmentView> attachments;
    std::optional<std::string> replyThreadId;
    // Part of what the composer sends back, so the value decoded here is the one the interface
    // last held and can be older than the stored draft's state.
    core::DraftState state = core::DraftState::editing;
    std::optional<std::int64_t> sendAtMs;
    std::optional<std::int64_t> remindIfNoReplyByMs;
    std::optional<std::string> lastError;
    bool isPlainText = false;
    // A plain string, unlike `state`, so no list of accepted texts exists for it in the
    // descriptions below.
    std::string initialField;
    std::optional<core::DraftFormat> format;
    std::optional<std::string> markdownSource;
    bool operator==(const ComposeDraft&) const = default;
};
// The draft to check before sending, with the attachments its composer took away: the checks
// count the files the send will really take, as a send merges them.
struct CheckDraftArgs : ComposeDraft {
    // Has three states: no value, an empty list, and a list with ids. An empty list is still
    // "given": it says that the composer took nothing away.
    std::optional<std::vector<std::string>> removedAttachmentIds;
    bool operator==(const CheckDraftArgs&) const = default;
};
// An example of the merge that the ids below allow: with a, b and c stored, a view listing a, and
// b named as removed, a and c stay and b goes. Sending an empty list instead would keep all three.
struct SaveDraftArgs {
    ComposeDraft draft;
    bool mirror = false;
    // Attachments the composer took away. When given, a stored attachment the view does not
    // list stays unless it is named here: another window may have added it.
    std::optional<std::vector<std::string>> removedAttachmentIds;
    bool operator==(const SaveDraftArgs&) const = default;
};
struct SendArgs {
    ComposeDraft draft;
    // A member of its own beside `draft.sendAtMs`. The record does not keep the two equal, so code
    // handling a send has to be clear about which one it reads.
    std::optional<std::int64_t> sendAtMs;
    bool archiveThread = false;
    // As for a save: a stored attachment the view does not list goes only when named here.
    std::optional<std::vector<std::string>> removedAttachmentIds;
    bool operator==(const SendArgs&) const = default;
};
struct AttachArgs {
    std::string draftId;
    std::string filename;
    std::string mimeType;
    // JSON has no type for raw bytes, so the file comes as Base64 text, four characters for three
    // bytes: a file of 3,000,000 bytes arrives as 4,000,000 characters. Size limits have to say
    // which of the two they measure.
    std::string dataBase64;
    // The underscore is there because `inline` is a C++ keyword; the JSON key does not have it.
    bool inline_ = false;
    bool operator==(const AttachArgs&) const = default;
};
struct SendIssueView {
    SendCheck check = SendCheck::attachment;
    std::string title;
    std::string detail;
    std::vector<std::string> recipients;
    bool operator==(const SendIssueView&) const = default;
};
struct QuietChecksArgs {
    // Takes complete issues, not just their SendCheck values, so the recipients and texts of each
    // issue are at hand too.
    std::vector<SendIssueView> issues;
    bool operator==(const QuietChecksArgs&) const = default;
};
struct ComposeSettings {
    std::uint32_t undoSendSeconds = 0;
    // Lists the checks that are off, not those that are on. A SendCheck added later is missing
    // from lists saved before it existed, and so does not count as switched off by them.
    std::vector<SendCheck> checksOff;
    std::uint32_t replyAllLimit = 0;
    std::uint32_t quietCount = 0;
    bool operator==(const ComposeSettings&) const = default;
};
using IdentityView = core::Identity;
struct RelayPasswordArgs {
    std::string identityId;
    std::string password;
    bool operator==(const RelayPasswordArgs&) const = default;
};
using TemplateView = core::MailTemplate;
struct ContactSearchArgs {
    std::string text;
    std::optional<std::uint32_t> limit;
    bool operator==(const ContactSearchArgs&) const = default;
};
struct AttachmentOpenArgs {
    std::string id;
    bool confirmed = false;
    bool operator==(const AttachmentOpenArgs&) const = default;
};
struct PrintArgs {
    std::string threadId;
    std::optional<std::string> messageId;
    bool operator==(const PrintArgs&) const = default;
};
struct RemoteImagesSettings {
    // The policy has three values, so this cannot be read as a yes or no; a default-built record
    // holds the middle one of the described names.
    RemoteImagesPolicy load = RemoteImagesPolicy::ask;
    bool operator==(const RemoteImagesSettings&) const = default;
};

// Desktop.

using api::DesktopSettings;
// "desktop.set": the settings to change; a key left out keeps its current value.
struct DesktopSettingsChange {
    // Three states are needed here: true, false and "leave as it is". A plain bool would turn a
    // key left out into false and so switch a setting off that the caller did not mention.
    std::optional<bool> keepRunning;
    std::optional<bool> openAtSignIn;
    std::optional<bool> notifyNewMail;
    std::optional<bool> checkForUpdates;
    bool operator==(const DesktopSettingsChange&) const = default;
};
using api::PluralLabel;
// The texts of the notification-area menu, its tooltip and the notifications, in the
// interface's language; an absent text keeps the English one.
using api::ShellLabels;

// Detection and reminders.

struct RespondArgs {
    std::string messageId;
    // The initialiser merely gives a record built in C++ a definite value. The key is required, so
    // a caller that forgets it does not accept an invitation by default.
    core::InviteAnswer answer = core::InviteAnswer::accepted;
    std::optional<std::string> subject;
    std::optional<std::string> text;
    bool operator==(const RespondArgs&) const = default;
};
// Both ids may be absent or present as far as the type goes. A std::variant would rule that out,
// but this record leaves it to the command to decide what to do with none or both.
struct CalendarAddArgs {
    std::optional<std::string> messageId;
    std::optional<std::string> itemId;
    bool operator==(const CalendarAddArgs&) const = default;
};
struct RemindAgainArgs {
    std::string threadId;
    std::optional<std::int64_t> atMs;
    bool operator==(const RemindAgainArgs&) const = default;
};

// AI engine.

enum class EngineChoice : std::uint8_t { localServer, off };
using CloudProvider = intel::ai::CloudProvider;
using AiUse = intel::ai::AiUse;
// The texts for these values are matched by position in the descriptions below, so a new style
// belongs in the same place in both lists.
enum class RewriteStyle : std::uint8_t { shorter, friendlier, moreFormal, fixGrammar };

struct IntelligenceSettings {
    // Set to `off` by hand because `localServer` is the first enumerator: a zeroed value would
    // select the local server instead of no engine.
    EngineChoice engine = EngineChoice::off;
    std::string serverAddress;
    std::string model;
    bool writesSummaries = false;
    bool suggestsReplies = false;
    std::string writingInstructions;
    bool operator==(const IntelligenceSettings&) const = default;
};
struct IntelligenceLocale {
    std::string language;
    std::string locale;
    bool operator==(const IntelligenceLocale&) const = default;
};
struct ServerArgs {
    std::string address;
    bool operator==(const ServerArgs&) const = default;
};
struct CloudKeyArgs {
    CloudProvider provider = CloudProvider::anthropic;
    std::string key;
    bool operator==(const CloudKeyArgs&) const = default;
};
// The members come in pairs, one for general use and one ending in `OnItsOwn`. They are
// independent: a use can stand in `onItsOwn` without standing in `allowed`, so code that needs
// both has to look in both lists.
struct CloudAccessArgs {
    std::string model;
    std::string modelOnItsOwn;
    std::vector<AiUse> allowed;
    std::vector<AiUse> onItsOwn;
    std::vector<std::string> excludedAccounts;
    std::uint32_t dailyLimit = 0;
    bool operator==(const CloudAccessArgs&) const = default;
};
struct SummarizeArgs {
    std::string threadId;
    bool force = false;
    bool operator==(const SummarizeArgs&) const = default;
};
struct AiDraftArgs {
    // Chosen by the caller, which therefore knows the id before any answer arrives and can name
    // the request in a RequestArgs while it is still running.
    std::string requestId;
    std::string instruction;
    std::optional<std::string> threadId;
    std::optional<std::string> accountId;
    std::string writer;
    bool signsOff = false;
    bool operator==(const AiDraftArgs&) const = default;
};
struct RequestArgs {
    std::string requestId;
    bool operator==(const RequestArgs&) const = default;
};
struct RewriteArgs {
    std::string text;
    RewriteStyle style = RewriteStyle::shorter;
    std::optional<std::string> accountId;
    bool operator==(const RewriteArgs&) const = default;
};
struct AskArgs {
    std::string question;
    bool operator==(const AskArgs&) const = default;
};
struct RuleSuggestArgs {
    std::string text;
    bool operator==(const RuleSuggestArgs&) const = default;
};
struct TodayArgs {
    std::optional<std::string> focusItemId;
    bool operator==(const TodayArgs&) const = default;
};
struct BriefArgs {
    bool force = false;
    bool operator==(const BriefArgs&) const = default;
};
struct MorningBriefSettings {
    bool enabled = false;
    std::uint32_t minute = 0;
    bool operator==(const MorningBriefSettings&) const = default;
};

// Assistants.

struct AssistantsSettingsArgs {
    bool isOn = false;
    std::vector<std::string> excludedAccounts;
    bool operator==(const AssistantsSettingsArgs&) const = default;
};
struct AssistantMarkArgs {
    std::string draftId;
    // May be left out, so a draft can be marked without a message to point to.
    std::optional<std::string> fromMessageId;
    bool operator==(const AssistantMarkArgs&) const = default;
};

} // namespace wh::api::args

// The descriptions.
namespace wh::api::bridge {

using namespace std::string_view_literals;

// WH_NAMES is given texts but no enumerators, so their order is the only link between the two.
// Adding, removing or reordering enumerators calls for the same change here, or texts end up on
// the wrong values. These enums are declared in other headers, where this list is easy to miss.
WH_NAMES(core::ConnectionSecurity, "ConnectionSecurity", "tls"sv, "startTls"sv, "none"sv);
WH_NAMES(store::MailProvider, "MailProvider", "gmail"sv, "icloud"sv, "yahoo"sv, "outlook"sv,
         "fastmail"sv, "aol"sv, "zoho"sv, "gmx"sv, "proton"sv, "custom"sv);
WH_NAMES(core::RuleField, "RuleField", "from"sv, "to"sv, "subject"sv, "listId"sv);
WH_NAMES(core::RuleMatch, "RuleMatch", "contains"sv, "equals"sv, "endsWith"sv);
WH_NAMES(core::DraftState, "DraftState", "editing"sv, "queued"sv, "sending"sv, "sent"sv,
         "failed"sv);
WH_NAMES(core::DraftFormat, "DraftFormat", "rich"sv, "markdown"sv);
WH_NAMES(core::InviteAnswer, "InviteAnswer", "accepted"sv, "tentative"sv, "declined"sv);
// "new" differs from its enumerator because `new` is a C++ keyword and could not be used there. By
// position, ComposeKind::sendAgain has the value 4 and takes the fifth text, "sendAgain".
WH_NAMES(args::ComposeKind, "ComposeKind", "new"sv, "reply"sv, "replyAll"sv, "forward"sv,
         "sendAgain"sv, "followUp"sv);
WH_NAMES(api::SendCheck, "SendCheck", "attachment"sv, "replyAll"sv, "sensitive"sv, "recipients"sv,
         "unfinished"sv, "duplicate"sv);
WH_NAMES(api::RemoteImagesPolicy, "RemoteImagesPolicy", "trusted"sv, "ask"sv, "always"sv);
// Two texts for two enumerators, in declared order: 0 is "localServer" and 1 is "off".
WH_NAMES(args::EngineChoice, "EngineChoice", "localServer"sv, "off"sv);
WH_NAMES(args::CloudProvider, "CloudProvider", "anthropic"sv, "openAI"sv);
// "summarize" and "summaries" are two separate uses, the first and the sixth. They differ by a few
// letters, so a mix-up is easy to overlook in the lists of allowed uses.
WH_NAMES(args::AiUse, "AiUse", "summarize"sv, "draft"sv, "rewrite"sv, "ask"sv, "writeRule"sv,
         "summaries"sv, "detection"sv, "waitingOn"sv, "morningBrief"sv);
WH_NAMES(args::RewriteStyle, "RewriteStyle", "shorter"sv, "friendlier"sv, "moreFormal"sv,
         "fixGrammar"sv);

namespace a = args;

// A field pairs the JSON key with a member pointer, and the pointer brings the member's type with
// it. Changing the type in the struct therefore changes what the key accepts, with no edit here.
WH_RECORD(a::IdArgs, "IdArgs", required("id", &a::IdArgs::id));
// `optional` here is a field marker of the bridge, not std::optional, which the records spell out
// in full. In the records above it goes with std::optional members, while `defaulted` also goes
// with plain ones, such as the count of an UndoToken, where a missing key leaves the default
// value.
WH_RECORD(a::EmptyArgs, "EmptyArgs", required("id", &a::EmptyArgs::id),
          optional("count", &a::EmptyArgs::count),
          optional("throughUid", &a::EmptyArgs::throughUid),
          optional("uidValidity", &a::EmptyArgs::uidValidity));
WH_RECORD(a::ThreadsArgs, "ThreadsArgs", required("threadIds", &a::ThreadsArgs::threadIds));
WH_RECORD(a::AccountArgs, "AccountArgs", optional("accountId", &a::AccountArgs::accountId));
// Described under its core type because args::Endpoint is an alias for it. An alias is not a new
// type, so describing both names would define the same description twice.
WH_RECORD(core::ServerEndpoint, "Endpoint", required("host", &core::ServerEndpoint::host),
          required("port", &core::ServerEndpoint::port),
          required("security", &core::ServerEndpoint::security));
WH_RECORD(core::Contact, "Person", required("name", &core::Contact::name),
          required("address", &core::Contact::address));

WH_RECORD(a::NewAccount, "NewAccount", required("name", &a::NewAccount::name),
          required("address", &a::NewAccount::address),
          required("provider", &a::NewAccount::provider),
          optional("username", &a::NewAccount::username),
          required("password", &a::NewAccount::password), required("imap", &a::NewAccount::imap),
          required("smtp", &a::NewAccount::smtp));
// An update with just `id` and `name` is complete: `color` and `servers` then have no value.
WH_RECORD(a::AccountUpdate, "AccountUpdate", required("id", &a::AccountUpdate::id),
          required("name", &a::AccountUpdate::name), optional("color", &a::AccountUpdate::color),
          defaulted("servers", &a::AccountUpdate::servers));
WH_RECORD(a::AccountServers, "AccountServers", required("username", &a::AccountServers::username),
          required("imap", &a::AccountServers::imap), required("smtp", &a::AccountServers::smtp),
          optional("password", &a::AccountServers::password));
WH_RECORD(a::SignInArgs, "SignInArgs", required("id", &a::SignInArgs::id),
          required("password", &a::SignInArgs::password));
WH_RECORD(a::MicrosoftSignInArgs, "MicrosoftSignInArgs",
          required("name", &a::MicrosoftSignInArgs::name),
          defaulted("address", &a::MicrosoftSignInArgs::address));

// The `kind` key tells which alternative an object stands for, and its other keys belong to that
// alternative: {"kind": "folder", "id": "f1"} becomes mailbox::Folder with the id "f1". A new
// alternative needs a line below as well as its place in the variant.
WH_CHOICE(a::Mailbox, "Mailbox", "kind");
WH_ALTERNATIVE(a::mailbox::Inbox, "Inbox", "inbox");
WH_ALTERNATIVE(a::mailbox::Flagged, "Flagged", "flagged");
WH_ALTERNATIVE(a::mailbox::Snoozed, "Snoozed", "snoozed");
WH_ALTERNATIVE(a::mailbox::Sent, "Sent", "sent");
WH_ALTERNATIVE(a::mailbox::Drafts, "Drafts", "drafts");
WH_ALTERNATIVE(a::mailbox::Archive, "Archive", "archive");
WH_ALTERNATIVE(a::mailbox::Junk, "Junk", "junk");
WH_ALTERNATIVE(a::mailbox::Trash, "Trash", "trash");
WH_ALTERNATIVE(a::mailbox::Folder, "Folder", "folder", required("id", &a::mailbox::Folder::id));
WH_ALTERNATIVE(a::mailbox::WaitingOn, "WaitingOn", "waitingOn");
WH_ALTERNATIVE(a::mailbox::Category, "Category", "category",
               required("id", &a::mailbox::Category::id));

// Uses the same key and partly the same texts as Mailbox. There is no clash, because the type of
// the member being read decides the choice: in a MoveArgs, "archive" under `from` is a mailbox and
// under `to` a destination.
WH_CHOICE(a::Destination, "Destination", "kind");
WH_ALTERNATIVE(a::destination::Archive, "Archive", "archive");
WH_ALTERNATIVE(a::destination::Trash, "Trash", "trash");
WH_ALTERNATIVE(a::destination::Inbox, "Inbox", "inbox");
WH_ALTERNATIVE(a::destination::Junk, "Junk", "junk");
WH_ALTERNATIVE(a::destination::Folder, "Folder", "folder",
               required("id", &a::destination::Folder::id));

WH_RECORD(a::ListArgs, "ListArgs", required("mailbox", &a::ListArgs::mailbox),
          optional("limit", &a::ListArgs::limit));
WH_RECORD(a::BodyArgs, "BodyArgs", required("id", &a::BodyArgs::id),
          required("loadImages", &a::BodyArgs::loadImages), required("dark", &a::BodyArgs::dark),
          defaulted("themeCss", &a::BodyArgs::themeCss),
          defaulted("foldLabel", &a::BodyArgs::foldLabel));
WH_RECORD(a::SeenArgs, "SeenArgs", required("threadIds", &a::SeenArgs::threadIds),
          required("seen", &a::SeenArgs::seen));
WH_RECORD(a::FlagArgs, "FlagArgs", required("threadIds", &a::FlagArgs::threadIds),
          required("flagged", &a::FlagArgs::flagged));
WH_RECORD(a::PinArgs, "PinArgs", required("threadIds", &a::PinArgs::threadIds),
          required("pinned", &a::PinArgs::pinned));
WH_RECORD(a::SnoozeArgs, "SnoozeArgs", required("threadIds", &a::SnoozeArgs::threadIds),
          optional("untilMs", &a::SnoozeArgs::untilMs));
// `from` can be missing although `to` cannot, so {"threadIds": ["t1"], "to": {"kind": "trash"}} is
// a full request.
WH_RECORD(a::MoveArgs, "MoveArgs", required("threadIds", &a::MoveArgs::threadIds),
          defaulted("from", &a::MoveArgs::from), required("to", &a::MoveArgs::to));
// A token with just `rowIds` and `description` is still accepted: `kind` is then empty, `count` is
// 0 and `folderName` has no value. Code that reads a token has to treat those as "not stated", not
// as facts about the move.
WH_RECORD(a::UndoToken, "UndoToken", required("rowIds", &a::UndoToken::rowIds),
          required("description", &a::UndoToken::description),
          defaulted("kind", &a::UndoToken::kind), defaulted("count", &a::UndoToken::count),
          defaulted("folderName", &a::UndoToken::folderName));
WH_RECORD(a::FoldersArgs, "FoldersArgs", required("folderIds", &a::FoldersArgs::folderIds));
WH_RECORD(a::SearchArgs, "SearchArgs", required("query", &a::SearchArgs::query),
          optional("limit", &a::SearchArgs::limit));
WH_RECORD(a::LinkArgs, "LinkArgs", required("url", &a::LinkArgs::url));

WH_RECORD(a::CategoryThreadsArgs, "CategoryThreadsArgs",
          required("threadIds", &a::CategoryThreadsArgs::threadIds),
          required("categoryId", &a::CategoryThreadsArgs::categoryId));
WH_RECORD(a::CategoryEditorArgs, "CategoryEditorArgs", defaulted("id", &a::CategoryEditorArgs::id));
WH_RECORD(a::CategorySaveArgs, "CategorySaveArgs", defaulted("id", &a::CategorySaveArgs::id),
          required("name", &a::CategorySaveArgs::name),
          required("symbol", &a::CategorySaveArgs::symbol),
          required("definition", &a::CategorySaveArgs::definition),
          required("field", &a::CategorySaveArgs::field),
          required("value", &a::CategorySaveArgs::value));
// Every key is required, so an empty list has to be sent as [] and not left out.
WH_RECORD(a::CategoryRemovalToken, "CategoryRemovalToken",
          required("categoryId", &a::CategoryRemovalToken::categoryId),
          required("threadIds", &a::CategoryRemovalToken::threadIds),
          required("messageIds", &a::CategoryRemovalToken::messageIds),
          required("excludedThreadIds", &a::CategoryRemovalToken::excludedThreadIds),
          required("correctionIds", &a::CategoryRemovalToken::correctionIds));
WH_RECORD(a::RulesArgs, "RulesArgs", required("rules", &a::RulesArgs::rules));
WH_RECORD(a::RulePreviewArgs, "RulePreviewArgs", required("rule", &a::RulePreviewArgs::rule),
          defaulted("limit", &a::RulePreviewArgs::limit));
// Keys end in "Id" where the core members end in "ID", here and in the actions below. The strings
// decide what callers send, so the spelling must not be adjusted to the member's.
WH_RECORD(core::MailRule, "RuleView", required("id", &core::MailRule::id),
          required("name", &core::MailRule::name),
          required("isEnabled", &core::MailRule::isEnabled),
          optional("accountId", &core::MailRule::accountID),
          required("conditions", &core::MailRule::conditions),
          required("matchAll", &core::MailRule::matchAll),
          required("actions", &core::MailRule::actions));
WH_RECORD(core::RuleCondition, "RuleCondition", required("field", &core::RuleCondition::field),
          required("match", &core::RuleCondition::match),
          required("value", &core::RuleCondition::value));
// A third choice with "archive", "trash" and others among its texts. These are core::action types,
// apart from the mailboxes and destinations above, and a move carries `folderId` where those carry
// `id`.
WH_CHOICE(core::StoredAction, "RuleAction", "kind");
WH_ALTERNATIVE(core::action::Archive, "Archive", "archive");
WH_ALTERNATIVE(core::action::Trash, "Trash", "trash");
WH_ALTERNATIVE(core::action::MarkRead, "MarkRead", "markRead");
WH_ALTERNATIVE(core::action::Flag, "Flag", "flag");
WH_ALTERNATIVE(core::action::Move, "Move", "move",
               required("folderId", &core::action::Move::folderID));
WH_ALTERNATIVE(core::action::Category, "Category", "category",
               required("categoryId", &core::action::Category::categoryID));

WH_RECORD(a::SilenceArgs, "SilenceArgs", required("threadIds", &a::SilenceArgs::threadIds),
          defaulted("from", &a::SilenceArgs::from));
WH_RECORD(a::SilenceToken, "SilenceToken", required("kind", &a::SilenceToken::kind),
          required("threadIds", &a::SilenceToken::threadIds),
          required("addresses", &a::SilenceToken::addresses),
          required("moved", &a::SilenceToken::moved));
WH_RECORD(a::BlockArgs, "BlockArgs", required("addresses", &a::BlockArgs::addresses),
          required("blocked", &a::BlockArgs::blocked));
WH_RECORD(a::NotificationSenderArgs, "NotificationSenderArgs",
          required("threadId", &a::NotificationSenderArgs::threadId),
          required("on", &a::NotificationSenderArgs::on));
WH_RECORD(store::SenderMessageRow, "SenderCategoryRowView",
          required("id", &store::SenderMessageRow::id),
          required("categoryId", &store::SenderMessageRow::categoryID),
          required("userCategoryIds", &store::SenderMessageRow::userCategoryIDs),
          optional("decisionSource", &store::SenderMessageRow::decisionSource));
WH_RECORD(a::NotificationSenderToken, "NotificationSenderToken",
          required("name", &a::NotificationSenderToken::name),
          required("on", &a::NotificationSenderToken::on),
          required("rules", &a::NotificationSenderToken::rules),
          required("madeCategory", &a::NotificationSenderToken::madeCategory),
          required("address", &a::NotificationSenderToken::address),
          optional("previousOverride", &a::NotificationSenderToken::previousOverride),
          required("rows", &a::NotificationSenderToken::rows));
// A missing `archiveAll` leaves the member's initial value, false, so archiving has to be asked
// for.
WH_RECORD(a::UnsubscribeArgs, "UnsubscribeArgs", required("key", &a::UnsubscribeArgs::key),
          required("accountId", &a::UnsubscribeArgs::accountId),
          defaulted("archiveAll", &a::UnsubscribeArgs::archiveAll),
          optional("method", &a::UnsubscribeArgs::method),
          optional("target", &a::UnsubscribeArgs::target));
WH_RECORD(a::WaitingToken, "WaitingToken", required("rowIds", &a::WaitingToken::rowIds));
WH_RECORD(a::HygieneSettings, "HygieneSettings",
          required("waitingOnDays", &a::HygieneSettings::waitingOnDays));

// Just `kind` is required: {"kind": "new"} decodes to ComposeKind::newMessage with the five other
// members empty.
WH_RECORD(a::ComposeStartArgs, "ComposeStartArgs", required("kind", &a::ComposeStartArgs::kind),
          defaulted("threadId", &a::ComposeStartArgs::threadId),
          defaulted("messageId", &a::ComposeStartArgs::messageId),
          defaulted("accountId", &a::ComposeStartArgs::accountId),
          defaulted("mailto", &a::ComposeStartArgs::mailto),
          defaulted("share", &a::ComposeStartArgs::share));
// Empty recipient lists have to be sent as [], since `to`, `cc` and `bcc` are required. The same
// description serves both directions, so a member without a key here would be lost when the
// composer hands the draft back.
WH_RECORD(a::ComposeDraft, "ComposeDraft", required("id", &a::ComposeDraft::id),
          required("accountId", &a::ComposeDraft::accountId),
          optional("identityId", &a::ComposeDraft::identityId),
          required("to", &a::ComposeDraft::to), required("cc", &a::ComposeDraft::cc),
          required("bcc", &a::ComposeDraft::bcc), required("subject", &a::ComposeDraft::subject),
          required("body", &a::ComposeDraft::body),
          optional("quotedHtml", &a::ComposeDraft::quotedHtml),
          required("attachments", &a::ComposeDraft::attachments),
          optional("replyThreadId", &a::ComposeDraft::replyThreadId),
          required("state", &a::ComposeDraft::state),
          optional("sendAtMs", &a::ComposeDraft::sendAtMs),
          optional("remindIfNoReplyByMs", &a::ComposeDraft::remindIfNoReplyByMs),
          optional("lastError", &a::ComposeDraft::lastError),
          required("isPlainText", &a::ComposeDraft::isPlainText),
          required("initialField", &a::ComposeDraft::initialField),
          defaulted("format", &a::ComposeDraft::format),
          defaulted("markdownSource", &a::ComposeDraft::markdownSource));
// Written out instead of using WH_RECORD so that it can take over the fields of ComposeDraft. It
// has to come after that description, whose `fields` it reads at compile time. A key added to
// ComposeDraft appears here too, without a second list to maintain.
template <> struct Record<a::CheckDraftArgs> {
    // Deliberately equal to the name of the base record: the object is a draft with one more key.
    static constexpr std::string_view name = "ComposeDraft";
    // Pointers to members of ComposeDraft also work on a CheckDraftArgs, because it derives from
    // it publicly. Joining the 19 fields of the draft with one more gives 20 at the same level,
    // not a nested `draft` as in SaveDraftArgs.
    static constexpr auto fields = std::tuple_cat(
        Record<a::ComposeDraft>::fields,
        std::make_tuple(
            defaulted("removedAttachmentIds", &a::CheckDraftArgs::removedAttachmentIds)));
};
// Covers what is known about an attachment and has no key for its bytes, so saving or checking a
// draft does not send the files again; AttachArgs carries the content.
WH_RECORD(core::DraftAttachment, "DraftAttachmentView", required("id", &core::DraftAttachment::id),
          required("filename", &core::DraftAttachment::filename),
          required("mimeType", &core::DraftAttachment::mimeType),
          required("size", &core::DraftAttachment::size),
          optional("contentId", &core::DraftAttachment::contentId));
WH_RECORD(a::SaveDraftArgs, "SaveDraftArgs", required("draft", &a::SaveDraftArgs::draft),
          required("mirror", &a::SaveDraftArgs::mirror),
          defaulted("removedAttachmentIds", &a::SaveDraftArgs::removedAttachmentIds));
// `archiveThread` falls back to false when missing, while SaveDraftArgs requires its own flag,
// `mirror`.
WH_RECORD(a::SendArgs, "SendArgs", required("draft", &a::SendArgs::draft),
          defaulted("sendAtMs", &a::SendArgs::sendAtMs),
          defaulted("archiveThread", &a::SendArgs::archiveThread),
          defaulted("removedAttachmentIds", &a::SendArgs::removedAttachmentIds));
WH_RECORD(a::AttachArgs, "AttachArgs", required("draftId", &a::AttachArgs::draftId),
          required("filename", &a::AttachArgs::filename),
          required("mimeType", &a::AttachArgs::mimeType),
          required("dataBase64", &a::AttachArgs::dataBase64),
          defaulted("inline", &a::AttachArgs::inline_));
WH_RECORD(a::SendIssueView, "SendIssueView", required("check", &a::SendIssueView::check),
          required("title", &a::SendIssueView::title),
          required("detail", &a::SendIssueView::detail),
          required("recipients", &a::SendIssueView::recipients));
WH_RECORD(a::QuietChecksArgs, "QuietChecksArgs", required("issues", &a::QuietChecksArgs::issues));
WH_RECORD(a::ComposeSettings, "ComposeSettings",
          required("undoSendSeconds", &a::ComposeSettings::undoSendSeconds),
          required("checksOff", &a::ComposeSettings::checksOff),
          required("replyAllLimit", &a::ComposeSettings::replyAllLimit),
          required("quietCount", &a::ComposeSettings::quietCount));
// Two keys are shorter or differ from their members: `smtp` stands for smtpOverride, and it may be
// left out together with `smtpUsername`.
WH_RECORD(core::Identity, "IdentityView", required("id", &core::Identity::id),
          required("accountId", &core::Identity::accountId),
          required("name", &core::Identity::name), required("address", &core::Identity::address),
          optional("replyTo", &core::Identity::replyTo),
          required("signatureHtml", &core::Identity::signatureHtml),
          required("isDefault", &core::Identity::isDefault),
          defaulted("smtp", &core::Identity::smtpOverride),
          defaulted("smtpUsername", &core::Identity::smtpUsername));
WH_RECORD(a::RelayPasswordArgs, "RelayPasswordArgs",
          required("identityId", &a::RelayPasswordArgs::identityId),
          required("password", &a::RelayPasswordArgs::password));
WH_RECORD(core::MailTemplate, "TemplateView", required("id", &core::MailTemplate::id),
          required("name", &core::MailTemplate::name),
          required("subject", &core::MailTemplate::subject),
          required("bodyHtml", &core::MailTemplate::bodyHtml));
WH_RECORD(a::ContactSearchArgs, "ContactSearchArgs", required("text", &a::ContactSearchArgs::text),
          defaulted("limit", &a::ContactSearchArgs::limit));
// A missing `confirmed` counts as false, so a caller cannot confirm by omission.
WH_RECORD(a::AttachmentOpenArgs, "AttachmentOpenArgs", required("id", &a::AttachmentOpenArgs::id),
          defaulted("confirmed", &a::AttachmentOpenArgs::confirmed));
WH_RECORD(a::PrintArgs, "PrintArgs", required("threadId", &a::PrintArgs::threadId),
          defaulted("messageId", &a::PrintArgs::messageId));
WH_RECORD(a::RemoteImagesSettings, "RemoteImagesSettings",
          required("load", &a::RemoteImagesSettings::load));

WH_RECORD(a::DesktopSettings, "DesktopSettings",
          defaulted("keepRunning", &a::DesktopSettings::keepRunning),
          defaulted("openAtSignIn", &a::DesktopSettings::openAtSignIn),
          defaulted("notifyNewMail", &a::DesktopSettings::notifyNewMail),
          defaulted("checkForUpdates", &a::DesktopSettings::checkForUpdates));
// Has the same four keys as DesktopSettings but marks them `optional`, which keeps "not sent"
// apart from false. A setting added to one of the two records needs its counterpart in the other
// to be changeable.
WH_RECORD(a::DesktopSettingsChange, "DesktopSettingsChange",
          optional("keepRunning", &a::DesktopSettingsChange::keepRunning),
          optional("openAtSignIn", &a::DesktopSettingsChange::openAtSignIn),
          optional("notifyNewMail", &a::DesktopSettingsChange::notifyNewMail),
          optional("checkForUpdates", &a::DesktopSettingsChange::checkForUpdates));
WH_RECORD(a::PluralLabel, "PluralLabel", required("one", &a::PluralLabel::one),
          required("other", &a::PluralLabel::other));
// Written out because it needs make_default beside its fields, so that a label left out takes its
// text from there. With just "quit" sent, the other 14 labels keep their default texts.
template <> struct Record<api::ShellLabels> {
    static constexpr std::string_view name = "ShellLabels";
    static constexpr auto fields = std::make_tuple(
        defaulted("open", &a::ShellLabels::open),
        defaulted("newMessage", &a::ShellLabels::newMessage),
        defaulted("getNewMail", &a::ShellLabels::getNewMail),
        defaulted("settings", &a::ShellLabels::settings), defaulted("quit", &a::ShellLabels::quit),
        defaulted("unread", &a::ShellLabels::unread),
        defaulted("unreadOne", &a::ShellLabels::unreadOne),
        defaulted("noUnread", &a::ShellLabels::noUnread),
        defaulted("stillRunning", &a::ShellLabels::stillRunning),
        defaulted("newMessages", &a::ShellLabels::newMessages),
        defaulted("morningBrief", &a::ShellLabels::morningBrief),
        defaulted("unknownSender", &a::ShellLabels::unknownSender),
        defaulted("noSubject", &a::ShellLabels::noSubject),
        defaulted("unreadableSubject", &a::ShellLabels::unreadableSubject),
        defaulted("briefCounts", &a::ShellLabels::briefCounts));
    // Builds the starting value from default_shell_labels(), which keeps the default texts in one
    // place; a label added to the struct needs a text there and a field above.
    static api::ShellLabels make_default() { return default_shell_labels(); }
};
WH_RECORD(a::RespondArgs, "RespondArgs", required("messageId", &a::RespondArgs::messageId),
          required("answer", &a::RespondArgs::answer),
          defaulted("subject", &a::RespondArgs::subject), defaulted("text", &a::RespondArgs::text));
WH_RECORD(a::CalendarAddArgs, "CalendarAddArgs",
          defaulted("messageId", &a::CalendarAddArgs::messageId),
          defaulted("itemId", &a::CalendarAddArgs::itemId));
WH_RECORD(a::RemindAgainArgs, "RemindAgainArgs",
          required("threadId", &a::RemindAgainArgs::threadId),
          defaulted("atMs", &a::RemindAgainArgs::atMs));

// The six keys are all required, so this record replaces the settings as a whole. A caller that
// changes one value has to send the other five as they are, unlike with DesktopSettingsChange.
WH_RECORD(a::IntelligenceSettings, "IntelligenceSettings",
          required("engine", &a::IntelligenceSettings::engine),
          required("serverAddress", &a::IntelligenceSettings::serverAddress),
          required("model", &a::IntelligenceSettings::model),
          required("writesSummaries", &a::IntelligenceSettings::writesSummaries),
          required("suggestsReplies", &a::IntelligenceSettings::suggestsReplies),
          required("writingInstructions", &a::IntelligenceSettings::writingInstructions));
WH_RECORD(a::IntelligenceLocale, "IntelligenceLocale",
          required("language", &a::IntelligenceLocale::language),
          required("locale", &a::IntelligenceLocale::locale));
WH_RECORD(a::ServerArgs, "ServerArgs", required("address", &a::ServerArgs::address));
WH_RECORD(a::CloudKeyArgs, "CloudKeyArgs", required("provider", &a::CloudKeyArgs::provider),
          required("key", &a::CloudKeyArgs::key));
WH_RECORD(a::CloudAccessArgs, "CloudAccessArgs", required("model", &a::CloudAccessArgs::model),
          required("modelOnItsOwn", &a::CloudAccessArgs::modelOnItsOwn),
          required("allowed", &a::CloudAccessArgs::allowed),
          required("onItsOwn", &a::CloudAccessArgs::onItsOwn),
          required("excludedAccounts", &a::CloudAccessArgs::excludedAccounts),
          required("dailyLimit", &a::CloudAccessArgs::dailyLimit));
WH_RECORD(a::SummarizeArgs, "SummarizeArgs", required("threadId", &a::SummarizeArgs::threadId),
          required("force", &a::SummarizeArgs::force));
// `threadId` and `accountId` may be missing, so a draft can be asked for without a conversation or
// a chosen account; `signsOff` must be stated either way.
WH_RECORD(a::AiDraftArgs, "AiDraftArgs", required("requestId", &a::AiDraftArgs::requestId),
          required("instruction", &a::AiDraftArgs::instruction),
          optional("threadId", &a::AiDraftArgs::threadId),
          optional("accountId", &a::AiDraftArgs::accountId),
          required("writer", &a::AiDraftArgs::writer),
          required("signsOff", &a::AiDraftArgs::signsOff));
WH_RECORD(a::RequestArgs, "RequestArgs", required("requestId", &a::RequestArgs::requestId));
WH_RECORD(a::RewriteArgs, "RewriteArgs", required("text", &a::RewriteArgs::text),
          required("style", &a::RewriteArgs::style),
          defaulted("accountId", &a::RewriteArgs::accountId));
WH_RECORD(a::AskArgs, "AskArgs", required("question", &a::AskArgs::question));
WH_RECORD(a::RuleSuggestArgs, "RuleSuggestArgs", required("text", &a::RuleSuggestArgs::text));
WH_RECORD(a::TodayArgs, "TodayArgs", optional("focusItemId", &a::TodayArgs::focusItemId));
WH_RECORD(a::BriefArgs, "BriefArgs", required("force", &a::BriefArgs::force));
// Both keys are required, so a caller that switches the brief off still has to send a `minute`.
WH_RECORD(a::MorningBriefSettings, "MorningBriefSettings",
          required("enabled", &a::MorningBriefSettings::enabled),
          required("minute", &a::MorningBriefSettings::minute));
WH_RECORD(a::AssistantsSettingsArgs, "AssistantsSettingsArgs",
          required("isOn", &a::AssistantsSettingsArgs::isOn),
          required("excludedAccounts", &a::AssistantsSettingsArgs::excludedAccounts));
WH_RECORD(a::AssistantMarkArgs, "AssistantMarkArgs",
          required("draftId", &a::AssistantMarkArgs::draftId),
          defaulted("fromMessageId", &a::AssistantMarkArgs::fromMessageId));

} // namespace wh::api::bridge
