// The argument decoder: every accepted shape and every error sentence, one row per case. A
// row that decodes shows the record as the result writer writes it back, so the decoded values
// (defaults, empties, choices) are checked too.

#include "api/commands/args.hpp"
#include "api/commands/decoder.hpp"
#include "api/views/writer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace {

using namespace wh::api;
using bridge::Unit;

// Runs one table row from text to text: parse the JSON, decode it into T, then return either the
// error sentence or the record written back as JSON. Because both outcomes are plain strings, a
// row needs just one expected text, and T itself needs no equality or printing support here.
template <class T> std::string decoded(const std::string& text)
{
    // Parsing happens before the decoder sees anything, so it settles some rows by itself. A
    // repeated key has already collapsed to its last value, object keys are already sorted by
    // bytes, and 18446744073709551616 (2^64) has already become a floating point number. Input
    // that isn't valid JSON throws here instead of giving an error sentence, so each row's input
    // must parse.
    auto value = nlohmann::json::parse(text);
    auto record = bridge::decode<T>(value);
    // The error text goes back bare, without a prefix, so a row's expected sentence has to match
    // in full, punctuation and backquotes included.
    if (!record)
        return record.error();
    // The "= " marks a decoded record, so a success can't be mistaken for a refusal. dump() writes
    // compact JSON with the keys in sorted order, which is why expected texts list "limit" before
    // "mailbox" whatever order the input used, and why absent optional fields show up as null.
    return "= " + bridge::write_value(*record).dump();
}

// One row of the table. It holds plain pointers to string literals and a function, so rows for
// different record types can sit in one array.
struct Case {
    // Used just in the failure message, to tell which row broke.
    const char* what;
    // An instantiation of decoded for the row's record type. They all share this signature, so the
    // type is chosen in the row and the loop needs no templates.
    std::string (*decode)(const std::string&);
    const char* input;
    // Either "= " followed by the record's JSON with sorted keys, or the exact error sentence.
    const char* expected;
};

// A draft in array form with 17 of the record's 19 elements, ending at "to", the initialField.
// Elements are matched by position, so adding, dropping or moving one shifts the meaning of those
// after it. It is a complete array in itself; the tests below wrap it as "[" + draft17 + ",true]"
// to make the outer arguments.
constexpr const char* draft17 =
    R"(["d1","a1",null,[{"name":"Ann","address":"ann@example.com"}],[],[],"Hi","Body",null,[],)"
    R"(null,"editing",null,null,null,false,"to"])";

// Lengths in array errors count from different places. CategorySaveArgs from [] reports length 1,
// not 0, because position 0 falls back to its default and position 1 is the first that can't. For
// a tagged choice the tag isn't counted: ["folder"] has length 0 and ["folder","a","b"] has length
// 2. Integer errors depend on how the number was parsed: 9223372036854775808 (2^63) is still an
// integer, so it is an invalid value for i64, while 993.0 is an invalid type for u16 although it
// is whole.
const Case cases[] = {
    // Records from objects and arrays.
    {"object", decoded<args::IdArgs>, R"({"id":"t1"})", R"(= {"id":"t1"})"},
    {"array", decoded<args::IdArgs>, R"(["t1"])", R"(= {"id":"t1"})"},
    {"missing field", decoded<args::IdArgs>, "{}", "missing field `id`"},
    {"array too short", decoded<args::IdArgs>, "[]",
     "invalid length 0, expected struct IdArgs with 1 element"},
    {"array too long", decoded<args::IdArgs>, R"(["a","b"])",
     "invalid length 2, expected fewer elements in array"},
    {"not a record", decoded<args::IdArgs>, R"("t1")",
     R"(invalid type: string "t1", expected struct IdArgs)"},
    {"unknown keys skipped", decoded<args::IdArgs>, R"({"id":"t1","zzz":[1,{"a":null}],"a":5})",
     R"(= {"id":"t1"})"},
    {"repeated key: last wins", decoded<args::IdArgs>, R"({"id":"a","id":"b"})", R"(= {"id":"b"})"},
    {"null for a string", decoded<args::IdArgs>, R"({"id":null})",
     "invalid type: null, expected a string"},
    {"string escaped in errors", decoded<args::ThreadsArgs>, R"({"threadIds":"a\"b\\c\n"})",
     R"(invalid type: string "a\"b\\c\n", expected a sequence)"},
    {"boolean met", decoded<args::IdArgs>, R"({"id":true})",
     "invalid type: boolean `true`, expected a string"},
    {"map met", decoded<args::IdArgs>, R"({"id":{}})", "invalid type: map, expected a string"},
    {"sequence met", decoded<args::IdArgs>, R"({"id":[]})",
     "invalid type: sequence, expected a string"},

    // No arguments.
    {"unit from null", decoded<Unit>, "null", "= null"},
    {"unit from object", decoded<Unit>, "{}", "invalid type: map, expected unit"},
    {"unit from array", decoded<Unit>, "[]", "invalid type: sequence, expected unit"},

    // Optional fields.
    {"optional absent", decoded<args::AccountArgs>, "{}", R"(= {"accountId":null})"},
    {"optional null", decoded<args::AccountArgs>, R"({"accountId":null})",
     R"(= {"accountId":null})"},
    {"optional missing element", decoded<args::AccountArgs>, "[]",
     "invalid length 0, expected struct AccountArgs with 1 element"},

    // Numbers.
    {"u16 in range", decoded<args::Endpoint>, R"({"host":"h","port":993,"security":"tls"})",
     R"(= {"host":"h","port":993,"security":"tls"})"},
    {"u16 too large", decoded<args::Endpoint>, R"({"host":"h","port":70000,"security":"tls"})",
     "invalid value: integer `70000`, expected u16"},
    {"whole float refused", decoded<args::Endpoint>,
     R"({"host":"h","port":993.0,"security":"tls"})",
     "invalid type: floating point `993.0`, expected u16"},
    {"u32 negative", decoded<args::HygieneSettings>, R"({"waitingOnDays":-1})",
     "invalid value: integer `-1`, expected u32"},
    {"u32 range is the command's business", decoded<args::HygieneSettings>,
     R"({"waitingOnDays":30})", R"(= {"waitingOnDays":30})"},
    {"u32 fraction", decoded<args::MorningBriefSettings>, R"({"enabled":true,"minute":7.5})",
     "invalid type: floating point `7.5`, expected u32"},
    {"u64 fraction", decoded<args::DraftAttachmentView>,
     R"({"id":"a","filename":"f","mimeType":"m","size":1.5})",
     "invalid type: floating point `1.5`, expected u64"},
    {"i64 in string", decoded<args::CategoryRemovalToken>,
     R"({"categoryId":"c","threadIds":[],"messageIds":[],"excludedThreadIds":[],"correctionIds":["x"]})",
     R"(invalid type: string "x", expected i64)"},
    {"i64 too large", decoded<args::SnoozeArgs>,
     R"({"threadIds":[],"untilMs":9223372036854775808})",
     "invalid value: integer `9223372036854775808`, expected i64"},
    {"i64 negative", decoded<args::SnoozeArgs>, R"({"threadIds":[],"untilMs":-5})",
     R"(= {"threadIds":[],"untilMs":-5})"},
    {"beyond 64 bits is a float", decoded<args::SnoozeArgs>,
     R"({"threadIds":[],"untilMs":18446744073709551616})",
     "invalid type: floating point `18446744073709552000.0`, expected i64"},

    // Name lists.
    {"name with wrong case", decoded<args::Endpoint>, R"({"host":"h","port":1,"security":"TLS"})",
     "unknown variant `TLS`, expected one of `tls`, `startTls`, `none`"},
    {"name as a one-key map", decoded<args::Endpoint>,
     R"({"host":"h","port":587,"security":{"startTls":null}})",
     R"(= {"host":"h","port":587,"security":"startTls"})"},
    {"one-key map with a value", decoded<args::Endpoint>,
     R"({"host":"h","port":587,"security":{"startTls":1}})",
     "invalid type: integer `1`, expected unit"},
    {"empty map for a name", decoded<args::Endpoint>, R"({"host":"h","port":587,"security":{}})",
     "invalid value: map, expected map with a single key"},
    {"number for a name", decoded<args::Endpoint>, R"({"host":"h","port":587,"security":5})",
     "invalid type: integer `5`, expected string or map"},
    {"two names listed with or", decoded<args::IntelligenceSettings>,
     R"({"engine":"cloud","serverAddress":"","model":"","writesSummaries":true,"suggestsReplies":true,"writingInstructions":""})",
     "unknown variant `cloud`, expected `localServer` or `off`"},
    {"name in a list", decoded<args::CloudAccessArgs>,
     R"({"model":"m","modelOnItsOwn":"m","allowed":["summary"],"onItsOwn":[],"excludedAccounts":[],"dailyLimit":1})",
     "unknown variant `summary`, expected one of `summarize`, `draft`, `rewrite`, `ask`, "
     "`writeRule`, `summaries`, `detection`, `waitingOn`, `morningBrief`"},
    {"rule field written listID", decoded<args::RuleCondition>,
     R"({"field":"listID","match":"contains","value":"x"})",
     "unknown variant `listID`, expected one of `from`, `to`, `subject`, `listId`"},

    // Order of checks.
    {"first wrong key in byte order", decoded<args::Endpoint>, R"({"port":"x","host":5})",
     "invalid type: integer `5`, expected a string"},
    {"wrong member before missing field", decoded<args::Endpoint>, R"({"port":"x"})",
     R"(invalid type: string "x", expected u16)"},
    {"element of a list", decoded<args::ThreadsArgs>, R"({"threadIds":["a",5]})",
     "invalid type: integer `5`, expected a string"},
    {"bare string for a list", decoded<args::BlockArgs>, R"({"addresses":"a","blocked":true})",
     R"(invalid type: string "a", expected a sequence)"},

    // Tagged choices.
    {"choice object", decoded<args::ListArgs>, R"({"mailbox":{"kind":"inbox"}})",
     R"(= {"limit":null,"mailbox":{"kind":"inbox"}})"},
    {"choice skips unused keys", decoded<args::ListArgs>,
     R"({"mailbox":{"kind":"inbox","id":"x"},"limit":5})",
     R"(= {"limit":5,"mailbox":{"kind":"inbox"}})"},
    {"choice with a field", decoded<args::ListArgs>, R"({"mailbox":{"id":"f1","kind":"folder"}})",
     R"(= {"limit":null,"mailbox":{"id":"f1","kind":"folder"}})"},
    {"choice field missing", decoded<args::ListArgs>, R"({"mailbox":{"kind":"folder"}})",
     "missing field `id`"},
    {"choice as bare string", decoded<args::ListArgs>, R"({"mailbox":"inbox"})",
     R"(invalid type: string "inbox", expected internally tagged enum Mailbox)"},
    {"choice name with wrong case", decoded<args::ListArgs>, R"({"mailbox":{"kind":"Inbox"}})",
     "unknown variant `Inbox`, expected one of `inbox`, `flagged`, `snoozed`, `sent`, `drafts`, "
     "`archive`, `junk`, `trash`, `folder`, `waitingOn`, `category`"},
    {"choice without tag", decoded<args::ListArgs>, R"({"mailbox":{}})", "missing field `kind`"},
    {"choice tag not text", decoded<args::ListArgs>, R"({"mailbox":{"kind":5}})",
     "invalid type: integer `5`, expected variant identifier"},
    {"choice from array", decoded<args::ListArgs>, R"({"mailbox":["category","c1"]})",
     R"(= {"limit":null,"mailbox":{"id":"c1","kind":"category"}})"},
    {"choice array empty", decoded<args::ListArgs>, R"({"mailbox":[]})", "missing field `kind`"},
    {"choice array short", decoded<args::ListArgs>, R"({"mailbox":["folder"]})",
     "invalid length 0, expected struct variant Mailbox::Folder with 1 element"},
    {"choice array long, no fields", decoded<args::ListArgs>, R"({"mailbox":["inbox",1]})",
     "invalid length 1, expected 0 elements in sequence"},
    {"choice array long, one field", decoded<args::ListArgs>, R"({"mailbox":["folder","a","b"]})",
     "invalid length 2, expected 1 element in sequence"},
    {"rule action field missing", decoded<args::RuleView>,
     R"({"id":"","name":"n","isEnabled":true,"conditions":[],"matchAll":true,"actions":[{"kind":"move"}]})",
     "missing field `folderId`"},
    {"optional choice absent", decoded<args::MoveArgs>,
     R"({"threadIds":["t"],"to":{"kind":"archive"}})",
     R"(= {"from":null,"threadIds":["t"],"to":{"kind":"archive"}})"},
    {"required choice absent", decoded<args::MoveArgs>, R"({"threadIds":["t"]})",
     "missing field `to`"},

    // Defaults.
    {"token defaults", decoded<args::UndoToken>, R"({"rowIds":["r"],"description":"Moved"})",
     R"(= {"count":0,"description":"Moved","folderName":null,"kind":"","rowIds":["r"]})"},
    {"token field missing", decoded<args::UndoToken>, R"({"rowIds":["r"]})",
     "missing field `description`"},
    {"nested record refuses null", decoded<args::SilenceToken>,
     R"({"kind":"mute","threadIds":[],"addresses":[],"moved":null})",
     "invalid type: null, expected struct UndoToken"},
    {"defaulted record absent", decoded<args::AccountUpdate>, R"({"id":"a","name":"n"})",
     R"(= {"color":null,"id":"a","name":"n","servers":null})"},
    {"defaulted boolean refuses null", decoded<args::SendArgs>,
     R"({"draft":{},"archiveThread":null})", "invalid type: null, expected a boolean"},
    {"all-defaulted record from an empty object", decoded<args::DesktopSettings>, "{}",
     R"(= {"checkForUpdates":true,"keepRunning":true,"notifyNewMail":true,"openAtSignIn":false})"},
    {"all-defaulted record from an empty array", decoded<args::CalendarAddArgs>, "[]",
     R"(= {"itemId":null,"messageId":null})"},
    {"all-defaulted record from a short array", decoded<args::DesktopSettings>, "[false]",
     R"(= {"checkForUpdates":true,"keepRunning":false,"notifyNewMail":true,"openAtSignIn":false})"},
    {"defaulted boolean null", decoded<args::DesktopSettings>, R"({"keepRunning":null})",
     "invalid type: null, expected a boolean"},
    {"defaulted field counts in the array position", decoded<args::CategorySaveArgs>, "[]",
     "invalid length 1, expected struct CategorySaveArgs with 6 elements"},
    {"defaulted optional name null", decoded<args::ComposeDraft>,
     R"({"id":"d","accountId":"a","to":[],"cc":[],"bcc":[],"subject":"","body":"","attachments":[],"state":"editing","isPlainText":false,"initialField":"to","format":null})",
     R"(= {"accountId":"a","attachments":[],"bcc":[],"body":"","cc":[],"format":null,"id":"d","identityId":null,"initialField":"to","isPlainText":false,"lastError":null,"markdownSource":null,"quotedHtml":null,"remindIfNoReplyByMs":null,"replyThreadId":null,"sendAtMs":null,"state":"editing","subject":"","to":[]})"},
    {"draft needs initialField", decoded<args::ComposeDraft>,
     R"({"id":"d","accountId":"a","to":[],"cc":[],"bcc":[],"subject":"","body":"","attachments":[],"state":"editing","isPlainText":false})",
     "missing field `initialField`"},
    {"draft format unknown", decoded<args::ComposeDraft>,
     R"({"id":"d","accountId":"a","to":[],"cc":[],"bcc":[],"subject":"","body":"","attachments":[],"state":"editing","isPlainText":false,"initialField":"to","format":"html"})",
     "unknown variant `html`, expected `rich` or `markdown`"},
    {"draft state unknown", decoded<args::ComposeDraft>,
     R"({"id":"d","accountId":"a","to":[],"cc":[],"bcc":[],"subject":"","body":"","attachments":[],"state":"draft","isPlainText":false,"initialField":"to"})",
     "unknown variant `draft`, expected one of `editing`, `queued`, `sending`, `sent`, `failed`"},
    {"draft array one short", decoded<args::ComposeDraft>,
     R"(["d1","a1",null,[],[],[],"Hi","Body",null,[],null,"editing",null,null,null,false])",
     "invalid length 16, expected struct ComposeDraft with 19 elements"},
    {"identity without own server", decoded<args::IdentityView>,
     R"({"id":"i","accountId":"a","name":"n","address":"a@b","signatureHtml":"","isDefault":true,"smtp":null})",
     R"(= {"accountId":"a","address":"a@b","id":"i","isDefault":true,"name":"n","replyTo":null,"signatureHtml":"","smtp":null,"smtpUsername":null})"},
    {"check name with wrong case", decoded<args::ComposeSettings>,
     R"({"undoSendSeconds":5,"checksOff":["replyAll","Sensitive"],"replyAllLimit":1,"quietCount":0})",
     "unknown variant `Sensitive`, expected one of `attachment`, `replyAll`, `sensitive`, "
     "`recipients`, `unfinished`, `duplicate`"},
    {"the draft alone for checks", decoded<args::ComposeDraft>, R"({"draft":{}})",
     "missing field `id`"},
    {"plural label needs other", decoded<args::PluralLabel>, R"({"one":"x"})",
     "missing field `other`"},
};

// Walks the whole table in a single test. Changing the wording of an error sentence, or adding a
// field to a record, means updating each row that shows it.
TEST(ArgumentDecoding, EveryRuleAndErrorSentence)
{
    for (const auto& c : cases) {
        // EXPECT rather than ASSERT, so a failing row is reported and the rest still run. The left
        // side is a std::string, so the comparison is by content and not by pointer. The row's
        // label and input are added because the line number is the same for each row.
        EXPECT_EQ(c.decode(c.input), c.expected) << c.what << ": " << c.input;
    }
}

// A command's own arguments give their texts up instead of copying them (a file's base64 runs to
// tens of megabytes); what is decoded, and every refusal, stays the same.
TEST(ArgumentDecoding, TakingTheTextsDecodesTheSame)
{
    // 1 << 20 is 1,048,576 characters, large enough to stand for a real file's text. The
    // parentheses matter: with braces the two values would be read as a list of characters.
    const std::string base64(1 << 20, 'Q');
    // A list of pairs that each start with a string becomes a JSON object. It isn't const because
    // the taking decoder changes it, and it holds its own copy of the long text, which leaves
    // base64 intact for the comparison below.
    nlohmann::json attach = {{"draftId", "d1"},
                             {"filename", "a.pdf"},
                             {"mimeType", "application/pdf"},
                             {"dataBase64", base64}};
    // The copying decode has to come first, since the taking one empties texts in attach. as_const
    // makes it a read-only use of the same value.
    const auto copied = bridge::decode<args::AttachArgs>(std::as_const(attach));
    const auto taken = bridge::decode_taking<args::AttachArgs>(attach);
    // Both results are dereferenced next, so the test must stop here if either was refused.
    ASSERT_TRUE(copied && taken);
    EXPECT_TRUE(*copied == *taken);
    // Compared with the source text as well, so two decoders that went wrong in the same way would
    // still be caught.
    EXPECT_EQ(taken->dataBase64, base64);
    // This is what tells taking from copying; the checks above would pass either way. The key is
    // still there and still holds a string, since get_ref throws for another type, but its text
    // has moved into the record.
    EXPECT_TRUE(attach["dataBase64"].get_ref<const std::string&>().empty());

    // Each text goes through both record types, so it is a good input for one at most and the
    // refusals get compared too. The first is a draft plus a flag, the second has three strings
    // where the object above has four members, and the third has a number for filename.
    for (const std::string text :
         {std::string("[") + draft17 + ",true]", std::string(R"(["d1","a","b"])"),
          std::string(R"({"draftId":"d1","filename":2,"mimeType":"x","dataBase64":""})")}) {
        // Kept const as the untouched source; own is the copy that may be emptied.
        const auto value = nlohmann::json::parse(text);
        auto own = value;
        const auto save_copied = bridge::decode<args::SaveDraftArgs>(value);
        const auto save_taken = bridge::decode_taking<args::SaveDraftArgs>(own);
        // EXPECT lets the loop go on after a mismatch, so the branches below test both results
        // before reading a value or an error. If just one decoded, neither branch runs and this
        // line alone reports it.
        EXPECT_EQ(save_copied.has_value(), save_taken.has_value()) << text;
        if (save_copied && save_taken)
            EXPECT_TRUE(*save_copied == *save_taken) << text;
        else if (!save_copied && !save_taken)
            EXPECT_EQ(save_copied.error(), save_taken.error()) << text;
        // Fills own again, because the taking decode above may have moved texts out of it. Without
        // this the second pair would compare a whole input with a partly emptied one.
        own = value;
        const auto attach_copied = bridge::decode<args::AttachArgs>(value);
        const auto attach_taken = bridge::decode_taking<args::AttachArgs>(own);
        // Stops on a mismatch, so the next check can look at one result and still read the error
        // of both.
        ASSERT_EQ(attach_copied.has_value(), attach_taken.has_value()) << text;
        if (!attach_copied)
            EXPECT_EQ(attach_copied.error(), attach_taken.error()) << text;
    }
}

// Seventeen elements are enough because the two left off, format and markdownSource, have
// defaults. One fewer is refused: the table's 16-element draft lacks initialField and fails with
// "invalid length 16".
TEST(ArgumentDecoding, DraftArrayFormLeavesTheLastTwoFieldsOff)
{
    auto value = nlohmann::json::parse(std::string("[") + draft17 + ",true]");
    auto save = bridge::decode<args::SaveDraftArgs>(value);
    // The error is read just when the check fails, so streaming it is fine for a decoded result.
    ASSERT_TRUE(save) << save.error();
    // The true after the nested array, which shows that the shorter draft didn't shift the outer
    // positions.
    EXPECT_TRUE(save->mirror);
    // at(0) throws on an empty list instead of reading past its end. The address comes from an
    // object inside the array form, so the two shapes can be mixed.
    EXPECT_EQ(save->draft.to.at(0).address, "ann@example.com");
    EXPECT_EQ(save->draft.initialField, "to");
    EXPECT_FALSE(save->draft.format);
    EXPECT_FALSE(save->draft.markdownSource);
}

// Decodes labels from an object with a single key and checks that the given text is kept while the
// others come from the defaults.
TEST(ArgumentDecoding, ShellLabelsTakeTheEnglishTextForEveryAbsentField)
{
    // The parsed JSON is a temporary that is gone after this statement, so the labels read below
    // have to own their texts.
    auto labels = bridge::decode<args::ShellLabels>(nlohmann::json::parse(R"({"open":"Öffnen"})"));
    ASSERT_TRUE(labels) << labels.error();
    auto english = default_shell_labels();
    EXPECT_EQ(labels->open, "Öffnen");
    EXPECT_EQ(labels->quit, "Quit WrenHollow");
    EXPECT_EQ(labels->settings, "Settings\u2026");
    // An absent list takes the whole default list, compared here with the one default_shell_labels
    // returns.
    EXPECT_EQ(labels->briefCounts, english.briefCounts);
    // Guards the index on the next line, which isn't range checked.
    ASSERT_EQ(labels->briefCounts.size(), 6u);
    EXPECT_EQ(labels->briefCounts[0].other, "%lld need a reply");
    // With no unreadOne in the input the field is empty, so code that shows it has to allow for
    // that.
    EXPECT_EQ(labels->unreadOne, "");

    // With both forms given, each text arrives unchanged, its %lld placeholder included; decoding
    // doesn't fill it in.
    auto french = bridge::decode<args::ShellLabels>(nlohmann::json::parse(
        R"({"unread":"%lld non lus","unreadOne":"%lld non lu"})"));
    ASSERT_TRUE(french) << french.error();
    EXPECT_EQ(french->unread, "%lld non lus");
    EXPECT_EQ(french->unreadOne, "%lld non lu");
}

} // namespace
