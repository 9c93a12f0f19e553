// The settings files: exact JSON forms, defaults, the reading rules, and the private, whole
// writes of a setting together with its file.

#include "api/state/settings_files.hpp"
#include "api/state/settings_slot.hpp"
#include "store/store_fixture.hpp"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace wh;
using namespace wh::api;

namespace {

// Pins the settings files from both sides: the exact text that is written for a record, and what
// the readers accept, ignore or refuse. A reader works on text alone and gives no value when the
// file as a whole is invalid, which lets its caller fall back to the defaults. A settings slot
// joins the two: it loads a record from an optional path, and each update changes the record in
// memory and then rewrites the file. The slot tests work in the fixture's folder, where modes,
// failures and leftovers can be seen.
class Settings : public test::TempFolder {};

} // namespace

TEST(SettingsFormat, EachFileIsWrittenInItsExactForm)
{
    ComposePrefs compose;
    compose.undoSendSeconds = 5;
    // The checks and addresses are given out of order on purpose. They are kept in sets and a map,
    // so equal settings give the same text whatever order they were added in.
    compose.sendChecks.off = {SendCheck::duplicate, SendCheck::attachment};
    compose.sendChecks.quiet = {{"zed@x.org", {SendCheck::replyAll}},
                                {"ann@x.org", {SendCheck::sensitive, SendCheck::attachment}}};
    // replyAllLimit was not set above: defaults are written out and not left away.
    EXPECT_EQ(settings_file_text(compose), R"({
  "undoSendSeconds": 5,
  "sendChecks": {
    "off": [
      "attachment",
      "duplicate"
    ],
    "replyAllLimit": 10,
    "quiet": {
      "ann@x.org": [
        "attachment",
        "sensitive"
      ],
      "zed@x.org": [
        "replyAll"
      ]
    }
  }
})");
    EXPECT_EQ(settings_file_text(ComposePrefs{}), R"({
  "undoSendSeconds": 10,
  "sendChecks": {
    "off": [],
    "replyAllLimit": 10,
    "quiet": {}
  }
})");

    // A time that was never set is written as null, so its key is still present.
    EXPECT_EQ(settings_file_text(DesktopState{}), R"({
  "settings": {
    "keepRunning": true,
    "openAtSignIn": false,
    "notifyNewMail": true,
    "checkForUpdates": true
  },
  "lastUpdateCheckMs": null,
  "toldStillRunning": false
})");

    RemoteImagesPrefs reader;
    reader.policy = RemoteImagesPolicy::ask;
    // The messages keep the order they were added in, m2 before m1; they are not sorted.
    reader.messages = {"m2", "m1"};
    reader.senders = {"bob@x.org"};
    EXPECT_EQ(settings_file_text(reader), R"({
  "remoteImages": "ask",
  "reader.remoteContentMessages": [
    "m2",
    "m1"
  ],
  "reader.remoteContentSenders": [
    "bob@x.org"
  ]
})");

    PrivacyTally tally;
    // The four numbers are trackers, links, imageMessages and failedSenders, in that order. The
    // later day is added first, yet the text lists the days in date order.
    tally.days["2025-03-14"] = {1, 2, 3, 4};
    tally.days["2025-03-09"] = {0, 0, 1, 0};
    tally.seen = {{"b1", "2025-03-14"}, {"a2", "2025-03-09"}};
    // This file is written without line breaks or spaces, unlike the indented ones above.
    EXPECT_EQ(
        settings_file_text(tally),
        R"({"days":{"2025-03-09":{"trackers":0,"links":0,"imageMessages":1,"failedSenders":0},)"
        R"("2025-03-14":{"trackers":1,"links":2,"imageMessages":3,"failedSenders":4}},)"
        R"("seen":{"a2":"2025-03-09","b1":"2025-03-14"}})");
    EXPECT_EQ(settings_file_text(PrivacyTally{}), R"({"days":{},"seen":{}})");

    EXPECT_EQ(settings_file_text(HygienePrefs{7}), "{\n  \"waitingOnDays\": 7\n}");

    AssistantsState assistants;
    assistants.settings.isOn = true;
    assistants.settings.excludedAccounts = {"b", "a"};
    assistants.tally.days["2025-03-14"]["Claude"] = {1, 2, 3};
    // The fraction is written back as ".5", without padding, and the whole second used for the
    // mark below gets no fraction at all.
    assistants.tally.lastConnected = core::parse_timestamp("2025-03-14T09:30:00.5Z");
    assistants.marks.marks["d1"] = {
        "Claude", {"x@y.org"}, *core::parse_timestamp("2025-03-14T09:30:00Z")};
    EXPECT_EQ(settings_file_text(assistants), R"({
  "settings": {
    "isOn": true,
    "excludedAccounts": [
      "a",
      "b"
    ]
  },
  "tally": {
    "days": {
      "2025-03-14": {
        "Claude": {
          "conversations": 1,
          "lookups": 2,
          "drafts": 3
        }
      }
    },
    "lastConnected": "2025-03-14T09:30:00.5Z"
  },
  "marks": {
    "marks": {
      "d1": {
        "client": "Claude",
        "neverWrittenTo": [
          "x@y.org"
        ],
        "savedAt": "2025-03-14T09:30:00Z"
      }
    }
  }
})");
}

TEST(SettingsFormat, WrittenFilesReadBackUnchanged)
{
    ComposePrefs compose;
    compose.sendChecks.off = {SendCheck::unfinished};
    // A negative limit survives the round trip: neither the writer nor the reader brings it into a
    // range.
    compose.sendChecks.replyAllLimit = -3;
    compose.sendChecks.quiet["a@x.org"] = {SendCheck::recipients};
    EXPECT_EQ(read_compose_prefs(settings_file_text(compose)), compose);

    DesktopState desktop;
    desktop.lastUpdateCheckMs = -5;
    desktop.toldStillRunning = true;
    EXPECT_EQ(read_desktop_state(settings_file_text(desktop)), desktop);

    AssistantsState assistants;
    assistants.tally.days["2025-01-01"]["A"] = {4, 0, 1};
    // All nine digits of the fraction must survive, as must the empty list of addresses; a reader
    // that cut the time to milliseconds would fail here.
    assistants.marks.marks["D"] = {
        "A", {}, *core::parse_timestamp("2025-01-01T00:00:00.123456789Z")};
    EXPECT_EQ(read_assistants_state(settings_file_text(assistants)), assistants);
}

TEST(SettingsFormat, ComposeReading)
{
    auto only_seconds = read_compose_prefs(R"({"undoSendSeconds": 5})");
    ASSERT_TRUE(only_seconds);
    EXPECT_EQ(only_seconds->undoSendSeconds, 5u);
    // A missing part takes its own defaults and does not disturb the value that was given.
    EXPECT_EQ(only_seconds->sendChecks, SendCheckPrefs{});

    // A value repeated in a list is harmless because the list becomes a set, while a repeated key
    // of a record makes the file invalid.
    auto repeats =
        read_compose_prefs(R"({"sendChecks": {"off": ["duplicate", "attachment", "duplicate"]}})");
    ASSERT_TRUE(repeats);
    EXPECT_EQ(repeats->sendChecks.off, (std::set{SendCheck::attachment, SendCheck::duplicate}));

    // Unknown names are dropped; an address left with none is dropped; the later address wins.
    auto unknown = read_compose_prefs(R"({"undoSendSeconds": 20, "sendChecks": {
        "off": ["Attachment", "attachment"], "replyAllLimit": 4,
        "quiet": {"a@x.org": ["nope"], "b@x.org": ["sensitive"], "b@x.org": ["replyAll"]}}})");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->undoSendSeconds, 20u);
    // Names of checks are matched with their case: "Attachment" is unknown and dropped, and the
    // lower-case entry is what stays.
    EXPECT_EQ(unknown->sendChecks.off, std::set{SendCheck::attachment});
    EXPECT_EQ(unknown->sendChecks.replyAllLimit, 4);
    EXPECT_EQ(unknown->sendChecks.quiet,
              (std::map<std::string, std::set<SendCheck>>{{"b@x.org", {SendCheck::replyAll}}}));
}

TEST(SettingsFormat, DesktopAndReaderReading)
{
    auto desktop = read_desktop_state(R"({"settings": {"openAtSignIn": true}})");
    ASSERT_TRUE(desktop);
    // Defaults are filled in field by field, also inside the nested record: keepRunning stays true
    // although the settings object is present without it.
    DesktopState expected;
    expected.settings.openAtSignIn = true;
    EXPECT_EQ(*desktop, expected);

    auto reader = read_remote_images_prefs(
        R"({"reader.remoteContentSenders": ["a@x.org", "a@x.org"], "other": {"x": 1}})");
    ASSERT_TRUE(reader);
    // No policy was given, so the default applies, and the unknown key "other" is passed over.
    EXPECT_EQ(reader->policy, RemoteImagesPolicy::trusted);
    EXPECT_EQ(reader->senders, std::set<std::string>{"a@x.org"});

    EXPECT_EQ(remote_images_policy_from_name("always"), RemoteImagesPolicy::always);
    // An unknown policy name is an error, where an unknown check name is just dropped.
    EXPECT_EQ(remote_images_policy_from_name("Always").error(),
              "unknown variant `Always`, expected one of `trusted`, `ask`, `always`");
}

TEST(SettingsFormat, HygieneClamps)
{
    // The range is 1 to 14: 30 becomes 14, 0 and -9 become 1, and 5 stays. A null, a missing key
    // and a string give no number at all, so there is nothing to clamp.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {R"({"waitingOnDays": 30})", 14},
        {R"({"waitingOnDays": 0})", 1},
        {R"({"waitingOnDays": -9})", 1},
        {R"({"waitingOnDays": 5})", 5},
        {R"({"waitingOnDays": null})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"waitingOnDays": "5"})", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        // A refused file and one without the key both end as an empty record here, which is why
        // the string case expects no value.
        auto prefs = read_hygiene_prefs(text).value_or(HygienePrefs{});
        std::optional<std::int64_t> days;
        if (prefs.waitingOnDays)
            days = clamp_waiting_on_days(*prefs.waitingOnDays);
        EXPECT_EQ(days, expected) << text;
    }
}

// Every one of these makes its file invalid, so the whole record falls back to its defaults.
TEST(SettingsFormat, InvalidFilesAreRefusedWhole)
{
    // The number 4294967296 is 2^32, one more than 32 unsigned bits can hold. 5.0 is refused
    // although its value is whole. The byte \xff can't occur in UTF-8 and spoils the file even
    // under a key that no reader knows. An empty file is invalid as well, not a record of
    // defaults.
    const char* compose[] = {
        R"({"undoSendSeconds": 5, "undoSendSeconds": 6})", // a record's key twice
        R"({"undoSendSeconds": -1})",
        R"({"undoSendSeconds": 4294967296})",
        R"({"undoSendSeconds": 5.0})",
        R"({"sendChecks": {"off": "attachment"}})",
        R"({"sendChecks": {"off": [1]}})",
        R"({"sendChecks": {"quiet": {"a@x.org": "replyAll"}}})",
        R"({"undoSendSeconds": 5} x)",
        R"([5])",
        "{\"undoSendSeconds\": 5, \"x\": \"\xff\"}",
        "",
    };
    for (const char* text : compose)
        EXPECT_FALSE(read_compose_prefs(text)) << text;
    // The brackets are balanced and stand under an unknown key, yet 100,000 levels are refused. A
    // reader that went one call deeper for each level could run out of stack.
    EXPECT_FALSE(read_compose_prefs("{\"x\": " + std::string(100'000, '[') +
                                    std::string(100'000, ']') + "}"));

    // The rule against repeated keys holds for nested records too.
    EXPECT_FALSE(
        read_desktop_state(R"({"settings": {"keepRunning": true, "keepRunning": false}})"));
    // The number 1 is not taken for true.
    EXPECT_FALSE(read_desktop_state(R"({"toldStillRunning": 1})"));
    // The sender list is valid by itself, but the unknown policy takes the whole file down with
    // it.
    EXPECT_FALSE(read_remote_images_prefs(
        R"({"remoteImages": "never", "reader.remoteContentSenders": ["a@x.org"]})"));

    // In order: a day without failedSenders, a file without "seen", a 30 February, and a month
    // written without its leading zero. Unlike the compose file, this one has no defaults for
    // missing keys.
    const char* privacy[] = {
        R"({"days": {"2025-03-14": {"trackers": 1, "links": 0, "imageMessages": 0}}, "seen": {}})",
        R"({"days": {}})",
        R"({"days": {"2025-02-30": {"trackers": 0, "links": 0, "imageMessages": 0, "failedSenders": 0}}, "seen": {}})",
        R"({"days": {}, "seen": {"k": "2025-3-14"}})",
    };
    for (const char* text : privacy)
        EXPECT_FALSE(read_privacy_tally(text)) << text;
    // In the maps a repeated key keeps its last value.
    auto repeated =
        read_privacy_tally(R"({"days": {}, "seen": {"k": "2024-02-29", "k": "2025-03-14"}})");
    ASSERT_TRUE(repeated);
    // Both dates are real, 2024 being a leap year, so the later one wins by its place and not
    // because the first was dropped.
    EXPECT_EQ(repeated->seen.at("k"), "2025-03-14");

    // A mark without neverWrittenTo is refused, whereas missing top-level parts, as in the empty
    // record below, take their defaults.
    EXPECT_FALSE(read_assistants_state(
        R"({"marks": {"marks": {"d": {"client": "A", "savedAt": "2025-01-01T00:00:00Z"}}}})"));
    EXPECT_FALSE(read_assistants_state(R"({"tally": {"lastConnected": "yesterday"}})"));
    auto empty = read_assistants_state("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, AssistantsState{});

    // The outer optional tells whether the text was valid, the inner one whether any preferences
    // are set. So "null" is a valid file that holds none, while a record without its minute leaves
    // the outer one empty.
    EXPECT_EQ(read_brief_prefs("null"),
              std::optional<std::optional<BriefPrefs>>(std::optional<BriefPrefs>()));
    EXPECT_EQ(read_brief_prefs(R"({"enabled": true, "minute": 450})"),
              std::optional<std::optional<BriefPrefs>>(BriefPrefs{true, 450}));
    EXPECT_FALSE(read_brief_prefs(R"({"enabled": true})"));
}

// A hand-edited or foreign file of a few megabytes is read in one pass: a key no reader knows,
// holding a long list of small records, is skipped and the known keys keep their values.
TEST(SettingsFormat, LongListsUnderUnknownKeysAreSkipped)
{
    std::string many_records;
    // The first record has no comma before it, so the list is valid JSON of 2 + 599,999 × 3 =
    // 1,799,999 bytes. A reader that went over the rest again for each record would take far too
    // long.
    for (int i = 0; i < 600'000; ++i)
        many_records += i == 0 ? "{}" : ",{}";
    auto compose = read_compose_prefs(R"({"undoSendSeconds": 5, "x": [)" + many_records + "]}");
    ASSERT_TRUE(compose);
    EXPECT_EQ(compose->undoSendSeconds, 5u);
    // Here the list lies two arrays deep inside a known record, so skipping has to work below the
    // top level too.
    auto assistants = read_assistants_state(R"({"settings": {"isOn": true, "x": [[)" +
                                            many_records + "]]}}");
    ASSERT_TRUE(assistants);
    EXPECT_TRUE(assistants->settings.isOn);

    // A repeated record key is still refused next to them, and the maps still keep the last.
    EXPECT_FALSE(read_compose_prefs(R"({"x": [)" + many_records +
                                    R"(], "undoSendSeconds": 5, "undoSendSeconds": 6})"));
    auto tally = read_privacy_tally(R"({"days": {}, "x": [)" + many_records +
                                    R"(], "seen": {"k": "2024-02-29", "k": "2025-03-14"}})");
    ASSERT_TRUE(tally);
    EXPECT_EQ(tally->seen.at("k"), "2025-03-14");
}

TEST_F(Settings, SlotWritesPrivateFilesAndKeepsTheChangeWhenTheWriteFails)
{
    const auto path = root / "compose.json";
    SettingsSlot<ComposePrefs> slot;
    slot.load(path);
    EXPECT_EQ(slot.snapshot(), ComposePrefs{});
    EXPECT_FALSE(std::filesystem::exists(path)); // nothing is created by reading

    ASSERT_TRUE(slot.update([](ComposePrefs& prefs) { prefs.undoSendSeconds = 30; }));
    EXPECT_EQ(mode_of(path), 0600u);
    // Reads the file itself and not the slot, to show that the update reached the disk.
    EXPECT_EQ(read_compose_prefs(bytes_of(path))->undoSendSeconds, 30u);

    // reader.json lists trusted senders: it is private too, and an existing file's loose bits
    // are tightened.
    const auto reader_path = root / "reader.json";
    std::ofstream(reader_path) << "{}";
    ::chmod(reader_path.c_str(), 0644);
    SettingsSlot<RemoteImagesPrefs> reader;
    reader.load(reader_path);
    // The file had mode 0644 when it was loaded; the rewrite by this update is what brings it to
    // 0600.
    ASSERT_TRUE(reader.update([](RemoteImagesPrefs& prefs) { prefs.senders.insert("a@x.org"); }));
    EXPECT_EQ(mode_of(reader_path), 0600u);

    // The folder gone: the sentence, and memory keeps the change.
    SettingsSlot<DesktopState> orphan;
    // Loading from a folder that doesn't exist is no error and gives the defaults; the later write
    // fails because it does not create the folder.
    orphan.load(root / "gone" / "desktop.json");
    auto failed = orphan.update([](DesktopState& state) { state.toldStillRunning = true; });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Settings couldn't be saved: No such file or directory");
    // The caller learns of the failure, but the running program goes on with the new value.
    EXPECT_TRUE(orphan.snapshot().toldStillRunning);

    // No path: nothing is ever written.
    SettingsSlot<PrivacyTally> memory_only;
    memory_only.load(std::nullopt);
    ASSERT_TRUE(memory_only.update([](PrivacyTally& tally) { tally.seen["k"] = "2025-01-01"; }));
    // The two entries are compose.json and reader.json. The count would also show a temporary file
    // left behind, a newly made "gone" folder or a file from the slot without a path.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root), {}), 2);
}

TEST_F(Settings, AnInterruptedWriteLeavesTheOldSettings)
{
    const auto path = root / "desktop.json";
    SettingsSlot<DesktopState> slot;
    slot.load(path);
    // The value false differs from the default true, so the check after the reload can tell the
    // old settings from a fallback to defaults.
    ASSERT_TRUE(slot.update([](DesktopState& state) { state.settings.keepRunning = false; }));
    const std::string whole = bytes_of(path);

    // A write stopped before its rename leaves only a partial temporary file beside the old one.
    std::ofstream(root / ".desktop.json.tmp-a1b2c3") << whole.substr(0, whole.size() / 2);
    // A second slot on the same path acts as the next start. It reads desktop.json alone, so the
    // half-written file beside it has no effect.
    SettingsSlot<DesktopState> next_run;
    next_run.load(path);
    EXPECT_FALSE(next_run.snapshot().settings.keepRunning);

    // A record is replaced whole, also while several writers change it at once.
    std::vector<std::thread> writers;
    // Eight threads make 20 updates each, 160 in all. The values i * 100 + j do not repeat, so the
    // final one shows which update came last.
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([&, i] {
            for (int j = 0; j < 20; ++j)
                (void)next_run.update(
                    [&](DesktopState& state) { state.lastUpdateCheckMs = i * 100 + j; });
        });
    // All writers must have ended before file and memory are compared, or an update could fall
    // between the two reads.
    for (auto& writer : writers)
        writer.join();
    auto on_disk = read_desktop_state(bytes_of(path));
    ASSERT_TRUE(on_disk);
    // The last record written must also be the last one set in memory. If updates could reach the
    // disk in another order than they changed the record, an older value might stay in the file.
    EXPECT_EQ(*on_disk, next_run.snapshot());
}
