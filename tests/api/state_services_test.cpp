// The small services on the application state, the shell labels and the command helpers.

#include "api/state/command_helpers.hpp"
#include "api/state/services.hpp"
#include "api/state/shell_labels.hpp"
#include "store/store_fixture.hpp"

#include <gtest/gtest.h>

using namespace wh;
using namespace wh::api;

namespace {

// Checks small functions that work on plain values or on a state made by hand, without a full
// start-up. A default-made state has no mail services, files or launch values yet, so it shows
// what the accessors answer before those are supplied. The draft mark test is the one that needs
// the fixture's real folder, because it follows a change from a settings slot into its file.
class Services : public test::TempFolder {};

} // namespace

TEST(ShellLabelsText, BriefCountLines)
{
    const auto labels = default_shell_labels();
    ASSERT_EQ(labels.briefCounts.size(), 6u);
    EXPECT_EQ(labels.settings, "Settings\u2026");

    // Counts and labels are paired by position. Zeros give no line, a count of 1 takes the first
    // form of its label, and 3 and 2 take the second.
    EXPECT_EQ(brief_count_texts({1, 0, 3, 0, 0, 2}, labels.briefCounts),
              (std::vector<std::string>{"1 needs a reply", "3 deadlines this week",
                                        "2 trips coming up"}));
    EXPECT_TRUE(brief_count_texts({}, labels.briefCounts).empty());

    // Both placeholders are filled; counts without a label give no line.
    const std::vector<PluralLabel> two = {{"%1$lld: one (%lld)", "%1$lld: many (%lld)"},
                                          {"x %lld", "y %lld"}};
    EXPECT_EQ(brief_count_texts({1, 7, 9, 9, 9, 9}, two),
              (std::vector<std::string>{"1: one (1)", "y 7"}));
}

TEST(StateServices, MailtoArgument)
{
    using Args = std::vector<std::string>;
    // The prefix is matched without regard to case and must open the argument, so "--mailto:x"
    // fails, as does "mailto" without its colon. Outer white space is trimmed while the letters
    // stay as given, the first match wins, and a bare "mailto:" counts.
    const std::pair<Args, std::optional<std::string>> cases[] = {
        {{"--hidden", "  MAILTO:Ann@X.org?subject=Hi \n"}, "MAILTO:Ann@X.org?subject=Hi"},
        {{"mailto:a@x.org", "mailto:b@x.org"}, "mailto:a@x.org"},
        {{"mailto", "mailt:", "--mailto:x", "https://x.org"}, std::nullopt},
        {{"mailto:"}, "mailto:"},
        {{}, std::nullopt},
    };
    for (const auto& [args, expected] : cases)
        EXPECT_EQ(find_mailto_argument(args), expected) << (args.empty() ? "" : args[0]);
}

TEST(StateServices, LaunchValuesAreHandedOutOnce)
{
    AppState state;
    state.launch_mailto = "mailto:a@x.org";
    state.launch_thread = "t1";
    // The middle value was never set and comes back empty. Taking the values also clears them, as
    // the second call shows.
    EXPECT_EQ(take_launch_values(state), (LaunchValues{"mailto:a@x.org", std::nullopt, "t1"}));
    EXPECT_EQ(take_launch_values(state), LaunchValues{});
}

TEST(StateServices, PhishingReasons)
{
    using Reason = std::optional<DecodedPhishingReason>;
    // A leading "~" marks a coded reason, with \x1f between the code and its values; empty values
    // are kept, so two separators give two. An unknown code gives nothing, and text without "~"
    // becomes the single value of an empty code. The literals are split after \x1f because a
    // following letter such as the "a" of "a.example" would be read as part of the hex escape.
    const std::pair<std::string, Reason> cases[] = {
        {"~link\x1f"
         "a.example\x1f"
         "b.example",
         DecodedPhishingReason{"link", {"a.example", "b.example"}}},
        {"~idn", DecodedPhishingReason{"idn", {}}},
        {"~name\x1f\x1f", DecodedPhishingReason{"name", {"", ""}}},
        {"~phishy\x1f"
         "x",
         std::nullopt},
        {"~", std::nullopt},
        {"The sender pretends to be your bank.",
         DecodedPhishingReason{"", {"The sender pretends to be your bank."}}},
        {"", DecodedPhishingReason{"", {""}}},
    };
    for (const auto& [stored, expected] : cases)
        EXPECT_EQ(parse_phishing_reason(stored), expected) << stored;
}

TEST_F(Services, DraftMarkIsCopiedByMessageIdPrefix)
{
    const auto path = root / "assistants.json";
    SettingsSlot<AssistantsState> slot;
    slot.load(path);
    const DraftMark mark{"Claude", {"new@x.org"}, *core::parse_timestamp("2025-03-14T09:00:00Z")};
    ASSERT_TRUE(slot.update([&](AssistantsState& state) { state.marks.marks["Draft-7"] = mark; }));

    // No stored mark matches: nothing changes, the file is still rewritten.
    std::filesystem::remove(path);
    copy_draft_mark(slot, "<other.123@x.org>", "new");
    EXPECT_EQ(slot.snapshot().marks.marks.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(path));

    // The part before the dot, "DRAFT-7", finds the mark stored as "Draft-7" although the case
    // differs, and the mark is then stored under "new" as well.
    copy_draft_mark(slot, "<DRAFT-7.1741944605@wrenhollow>", "new");
    EXPECT_EQ(slot.snapshot().marks.marks.at("new"), mark);
    // The copy must reach the file too, or it would be lost at the next start.
    EXPECT_EQ(read_assistants_state(bytes_of(path))->marks.marks.at("new"), mark);
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST(StateServices, ClockAndReadinessAccessors)
{
    AppState state;
    EXPECT_EQ(ready_mail_services(state).error().message,
              "This part of WrenHollow isn't ready yet.");
    EXPECT_EQ(hygiene_file_path(state), std::nullopt);

    auto pinned = std::make_shared<platform::TestClock>(1'000);
    // With a fixed clock in place, code that asks the state for the time gets the same answer at
    // every call.
    set_clock(state, pinned);
    EXPECT_EQ(current_clock(state)->now_ms(), 1'000);

    auto secrets = std::make_shared<store::MemorySecrets>();
    ASSERT_TRUE(secrets->set_secret("identity:i1", "pw"));
    auto lookup = smtp_password_lookup(secrets);
    EXPECT_EQ(lookup("identity:i1"), "pw");
    // An unknown key gives no password, not an error.
    EXPECT_EQ(lookup("identity:none"), std::nullopt);
}

TEST(CommandHelpers, SentencesAndShapes)
{
    // The store's own sentence, with nothing after it.
    auto error = database_read_error(store::StoreError::newer_version());
    EXPECT_EQ(error.message, "The mail database couldn't be read: A newer version of WrenHollow "
                             "has used this mail database.");
    EXPECT_EQ(error.help, std::nullopt);

    // Every "&" is escaped, even in text that already looks like an entity, so the reader sees
    // exactly what was typed. Quotes need no escape between tags. An empty line gets a <br>,
    // without which the div would collapse to no height.
    const std::pair<std::string, std::string> lines[] = {
        {"a < b & c > d", "<div>a &lt; b &amp; c &gt; d</div>"},
        {"", "<div><br></div>"},
        {"&amp; \"q\"", "<div>&amp;amp; \"q\"</div>"},
    };
    for (const auto& [line, html] : lines)
        EXPECT_EQ(text_line_html(line), html);

    store::StoredAccount account;
    account.id = "a1";
    account.name = "Work";
    account.address = "me@x.org";
    account.color = "#ff0000";
    account.configuration.provider = store::MailProvider::fastmail;
    // Without a known sync state the account is shown as idle; a given state, as below, is passed
    // through unchanged.
    const auto idle = account_view(account, std::nullopt);
    EXPECT_EQ(idle, (AccountSummary{"a1", "Work", "me@x.org", store::MailProvider::fastmail,
                                    "#ff0000", sync::AccountSyncState::idle()}));
    EXPECT_EQ(account_view(account, sync::AccountSyncState::failed("No.")).state,
              sync::AccountSyncState::failed("No."));
}
