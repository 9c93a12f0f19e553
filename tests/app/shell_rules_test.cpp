// The shell's decisions that need no window: where the web view may go, the trimmed context
// menu, bringing a window back on screen, the command-line switches, test-only mode, the
// graphics workaround and the files the layer writes.

#include "api/assistants/assistants.hpp"
#include "api/command_fixture.hpp"
#include "app/command_bridge.hpp"
#include "app/fonts.hpp"
#include "app/framework/application.hpp"
#include "app/framework/desktop.hpp"
#include "app/framework/window_state.hpp"
#include "app/main_window.hpp"
#include "app/setup.hpp"
#include "app/shell_context.hpp"
#include "app/start_up.hpp"
#include "mcp/wire.hpp"
#include "platform/runtime.hpp"
#include "platform/sqlite.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fontconfig/fontconfig.h>
#include <fstream>
#include <future>
#include <glib.h>
#include <gtest/gtest.h>
#include <cstdlib>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fw = wh::app::framework;
using namespace wh::app;

namespace {

// The reader answers null for a name missing from the map and "" for one set to an empty value.
// Tests below rely on that difference, because several rules treat "set, even empty" unlike
// "unset".
EnvironmentReader environment_of(std::map<std::string, std::string> values)
{
    // Copies of the reader share this one map, so the pointers from c_str() stay valid as long as
    // some copy of the reader lives. The map is not changed after this point.
    auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(values));
    return [shared](const char* name) -> const char* {
        auto it = shared->find(name);
        return it == shared->end() ? nullptr : it->second.c_str();
    };
}

} // namespace

TEST(Navigation, OnlyTheAppsOwnPagesAndAboutAreAllowed)
{
    struct Case {
        const char* uri;
        bool allowed;
    };
    for (auto [uri, allowed] : std::initializer_list<Case>{
             {"whapp://localhost/index.html", true},
             {"whapp://localhost/", true},
             {"about:blank", true},
             {"about:srcdoc", true},
             // A local web server on any port must never get the command channel.
             {"http://localhost/", false},
             {"http://localhost:8080/index.html", false},
             {"https://localhost/", false},
             {"http://127.0.0.1:5173/", false},
             {"whapp://localhost.evil/", false},
             {"whapp://localhost:8080/", false},
             {"whapp://other/", false},
             {"file:///etc/passwd", false},
             {"javascript:alert(1)", false},
             {"data:text/html,hi", false},
             {"", false},
             {"localhost", false},
         })
        EXPECT_EQ(allow_navigation(uri), allowed) << uri;
}

TEST(ContextMenu, KeepsEditingAndCopyingAndTidiesSeparators)
{
    // Marks a separator in the tables below. A real item may carry action 0 ("no action"), so 0
    // could not serve as the mark.
    constexpr int sep = -1;
    struct Case {
        bool editable, selection, link;
        std::vector<int> offered;
        bool hidden;
        std::vector<int> kept;
    };
    // Turns a row of numbers into a menu: a separator gets action 0 and its flag set, and each
    // item also carries its position in the offered list.
    auto build = [](const std::vector<int>& actions) {
        fw::ContextMenu menu;
        for (std::size_t i = 0; i < actions.size(); ++i)
            menu.items.push_back(
                fw::MenuItem{actions[i] == sep ? 0 : actions[i], actions[i] == sep, i});
        return menu;
    };
    for (const auto& c : std::vector<Case>{
             // Empty page space, text or a picture: no menu at all.
             {false, false, false, {10, 11, 13, sep, 31}, true, {}},
             // A text field: editing stays, reload and inspector go, separators tidied.
             {true, false, false, {sep, 17, 18, 19, sep, sep, 13, sep, 31}, false, {17, 18, 19}},
             // A link: copy-link stays, open and download go.
             {false, false, true, {1, 2, 3, sep, 4}, false, {4}},
             // Only separators left: nothing shown.
             {false, false, true, {1, sep, 2, sep, 3}, true, {}},
             // Custom items and "no action" entries stay.
             {false, true, false, {10000, sep, 0, 13}, false, {10000, sep, 0}},
         }) {
        auto menu = build(c.offered);
        menu.editable = c.editable;
        menu.selection = c.selection;
        menu.link = c.link;
        // The filter edits the menu in place and returns true when nothing is to be shown, so the
        // result and the remaining items are checked separately.
        EXPECT_EQ(filter_context_menu(menu), c.hidden);
        // For a click on nothing editable, selected or linked, the return value alone counts and
        // the leftover items are not compared. A link menu reduced to separators is still
        // compared, and its list must end up empty.
        if (c.hidden && !c.editable && !c.selection && !c.link)
            continue;
        std::vector<int> kept;
        for (const auto& item : menu.items)
            kept.push_back(item.separator ? sep : item.stock_action);
        // Traced for the text field: dropping 13 and 31 leaves {sep, 17, 18, 19, sep, sep, sep},
        // and the separators at both ends go too, giving {17, 18, 19}. In the last row the
        // separator stays, as it still stands between 10000 and 0.
        EXPECT_EQ(kept, c.kept);
    }
}

TEST(KeepOnScreen, MovesOnlyWindowsOutOfReach)
{
    // The second rectangle is the work area: it starts 40 pixels down and ends at 1080, like the
    // monitor itself. The limits below are measured against it, not against the full screen.
    fw::Monitor screen{{0, 0, 1920, 1080}, {0, 40, 1920, 1040}, 1, true};
    std::vector<fw::Monitor> one{screen};
    struct Case {
        const char* what;
        fw::Position outer;
        fw::Size outer_size;
        bool moved;
    };
    // The rows sit on either side of the limits. With 119 pixels of the width visible a window is
    // moved, with 120 it stays, while one just 100 wide stays because it shows completely. A top
    // edge at 1041 leaves 39 of the 40 pixels needed above the lower end.
    for (const auto& c : std::vector<Case>{
             {"on screen", {100, 100}, {800, 600}, false},
             {"on a monitor that is gone", {3000, 100}, {800, 600}, true},
             {"20 pixels above the work area", {100, 40 - 20}, {800, 600}, true},
             {"16 pixels above the work area", {100, 40 - 16}, {800, 600}, false},
             {"119 pixels visible", {1920 - 119, 100}, {800, 600}, true},
             {"120 pixels visible", {1920 - 120, 100}, {800, 600}, false},
             {"narrow window wholly visible", {1920 - 100, 100}, {100, 600}, false},
             {"top edge below the work area's last 40 pixels", {100, 1080 - 39}, {800, 600}, true},
         }) {
        // The inner size is the outer size less 10 by 40 pixels of frame. Every window in the
        // table fits the work area, so whether a placement is returned depends on position alone.
        auto placement = placement_for(c.outer, c.outer_size,
                                       {c.outer_size.width - 10, c.outer_size.height - 40}, one);
        EXPECT_EQ(placement.has_value(), c.moved) << c.what;
    }

    // Off screen and bigger than the work area: shrunk by the excess, then centred.
    auto big = placement_for({5000, 5000}, {2000, 1400}, {1990, 1360}, one);
    ASSERT_TRUE(big);
    ASSERT_TRUE(big->inner_size);
    // The outer window exceeds the 1920 by 1040 work area by 80 and 360. The excess comes off the
    // inner size because the frame keeps its own, so the outer window then fills the work area
    // exactly and lands on its corner at (0, 40).
    EXPECT_EQ(big->inner_size->width, 1990 - 80);
    EXPECT_EQ(big->inner_size->height, 1360 - 360);
    EXPECT_EQ(big->position.x, 0);
    EXPECT_EQ(big->position.y, 40);

    // Centred on the primary monitor, halves rounded down.
    fw::Monitor left{{-1280, 0, 1280, 1024}, {-1280, 0, 1280, 1024}, 1, false};
    // The other monitor comes first in the list, so the test fails if the first entry is taken in
    // place of the one flagged as primary.
    std::vector<fw::Monitor> two{left, screen};
    auto centred = placement_for({9000, 9000}, {801, 601}, {800, 560}, two);
    ASSERT_TRUE(centred);
    // 801 by 601 fits the work area, so the size is left alone and just the position is given:
    // 1119 / 2 = 559 across and 40 + 439 / 2 = 259 down.
    EXPECT_FALSE(centred->inner_size);
    EXPECT_EQ(centred->position.x, (1920 - 801) / 2);
    EXPECT_EQ(centred->position.y, 40 + (1040 - 601) / 2);

    // Without monitors there is nothing to centre on, so the window is left where it is, however
    // far out.
    EXPECT_FALSE(placement_for({9000, 9000}, {800, 600}, {800, 560}, {}));
}

TEST(Switches, ValuesPortsAccountsAndLinks)
{
    std::vector<std::string> args{"/usr/bin/wrenhollow",
                                  "--dev-imap-port",
                                  "+1143",
                                  "--dev-imap-port",
                                  "99",
                                  "--dev-imap-account",
                                  " a@wrenhollow.test ,, b@wrenhollow.test ",
                                  "--dev-smtp-port"};
    // The switch is given twice and the first value wins. The value is returned as typed, plus
    // sign included; turning it into a number is left to read_port.
    EXPECT_EQ(find_switch_value(args, "--dev-imap-port"), "+1143");
    // The switch is the last argument, so no value follows it. That reads the same as a switch
    // that was not given.
    EXPECT_EQ(find_switch_value(args, "--dev-smtp-port"), std::nullopt);
    EXPECT_EQ(find_switch_value(args, "--dev-ai-model"), std::nullopt);
    // Splitting happens at commas, blanks around each piece are trimmed and the empty piece
    // between the two commas is dropped.
    EXPECT_EQ(split_account_list(find_switch_value(args, "--dev-imap-account")),
              (std::vector<std::string>{"a@wrenhollow.test", "b@wrenhollow.test"}));
    EXPECT_TRUE(split_account_list(std::nullopt).empty());

    struct Port {
        std::optional<std::string> value;
        std::uint16_t expected;
    };
    // The whole text has to be a number that fits 16 bits, with an optional plus sign; otherwise
    // the fallback 3143 is used. So 65535 passes, 70000 is too large, and "12a" is not cut down to
    // 12.
    for (const auto& [value, expected] : std::vector<Port>{{"+1143", 1143},
                                                           {"1143", 1143},
                                                           {"-1143", 3143},
                                                           {"70000", 3143},
                                                           {"65535", 65535},
                                                           {"", 3143},
                                                           {"+", 3143},
                                                           {"12a", 3143},
                                                           {std::nullopt, 3143}})
        EXPECT_EQ(read_port(value, 3143), expected) << value.value_or("(none)");

    // The switch stands at index 0 here, so the search must not skip the first argument as the
    // program's name. The next line shows that the match is exact.
    EXPECT_TRUE(has_hidden_switch(std::vector<std::string>{"--hidden"}));
    EXPECT_FALSE(has_hidden_switch(std::vector<std::string>{"prog", "--hidden=1", "-hidden"}));
    // Blanks around the argument are trimmed and the scheme matches in either case, but the text
    // comes back with its capitals as typed.
    EXPECT_EQ(find_mailto_argument(std::vector<std::string>{"prog", "--hidden", " MAILTO:a@b.c "}),
              "MAILTO:a@b.c");
    EXPECT_EQ(find_mailto_argument(std::vector<std::string>{"prog", "xmailto:a@b", "mailto"}),
              std::nullopt);
    // The scheme with its colon is enough; a link without an address is still returned as a mail
    // link.
    EXPECT_EQ(find_mailto_argument(std::vector<std::string>{"prog", "mailto:"}), "mailto:");
}

TEST(TestOnly, EnvironmentDecidesAndFoldersFollowTheProcess)
{
    struct Case {
        std::map<std::string, std::string> env;
        bool expected;
    };
    // An empty variable does not switch the mode on, so the fourth row is true because of
    // WRENHOLLOW_TEST_ONLY and not the empty CLAUDECODE. The last value is not valid UTF-8 and
    // counts as no request.
    for (const auto& [env, expected] : std::vector<Case>{
             {{}, false},
             {{{"AI_AGENT", ""}}, false},
             {{{"AI_AGENT", "1"}}, true},
             {{{"CLAUDECODE", ""}, {"WRENHOLLOW_TEST_ONLY", "yes"}}, true},
             {{{"WRENHOLLOW_TEST_ONLY", "\xff\xfe"}}, false},
         })
        EXPECT_EQ(test_only_requested(environment_of(env), "app.wrenhollow.WrenHollow"), expected);
    // The application id can decide alone, with no variable set.
    EXPECT_TRUE(test_only_requested(environment_of({}), "app.agent.Mail"));

    // The last number ends the folder's name, so two processes running at once get separate
    // throwaway folders.
    auto a = make_test_only_mode(environment_of({{"TMPDIR", "/scratch"}}), true, false, 41);
    auto b = make_test_only_mode(environment_of({}), true, true, 42);
    EXPECT_EQ(a.throwaway_directory, "/scratch/WrenHollowTestOnly-41");
    EXPECT_EQ(b.throwaway_directory, "/tmp/WrenHollowTestOnly-42");
    // TMPDIR counts just when it is an absolute path. An empty or relative value falls back to
    // /tmp, so the folder does not depend on the directory the program was started from.
    for (const char* unusable : {"", "scratch", "./x"})
        EXPECT_EQ(make_test_only_mode(environment_of({{"TMPDIR", unusable}}), true, false, 7)
                      .throwaway_directory,
                  "/tmp/WrenHollowTestOnly-7")
            << '"' << unusable << '"';
    EXPECT_FALSE(a.dev_switches); // an ordinary build never honours them
    EXPECT_TRUE(b.dev_switches);
    // Developer switches need both flags: a test build that is not in test-only mode refuses them
    // as well.
    EXPECT_FALSE(make_test_only_mode(environment_of({}), false, true, 1).dev_switches);
}

TEST(GraphicsWorkaround, DecisionAndRenderNodes)
{
    EXPECT_FALSE(needs_gpu_buffer_workaround(true, true, false)); // set, even empty: left alone
    // Among the three rows whose first flag is false, the workaround is left out just where the
    // second flag is false and the third true. When the first flag is true, the others no longer
    // matter.
    EXPECT_TRUE(needs_gpu_buffer_workaround(false, false, false));
    EXPECT_TRUE(needs_gpu_buffer_workaround(false, true, true));
    EXPECT_FALSE(needs_gpu_buffer_workaround(false, false, true));
    EXPECT_TRUE(skips_gtk_gl_probe(false, false)); // no GPU: software GL only
    EXPECT_FALSE(skips_gtk_gl_probe(false, true)); // a GPU: GTK keeps its GL
    EXPECT_FALSE(skips_gtk_gl_probe(true, false)); // GDK_GL set, even empty: left alone
    // The answer is true for this one combination; each of the next three lines flips a single
    // flag, and each flip alone is enough to make it false.
    EXPECT_TRUE(keeps_egl_out_of_window_process(false, false, true));
    EXPECT_FALSE(keeps_egl_out_of_window_process(true, false, true));   // the user's vendors
    EXPECT_FALSE(keeps_egl_out_of_window_process(false, true, true));   // a GPU
    EXPECT_FALSE(keeps_egl_out_of_window_process(false, false, false)); // GPU buffers asked for
    EXPECT_TRUE(gpu_buffer_workaround_line().starts_with(
        "[linux] WEBKIT_DISABLE_DMABUF_RENDERER=1: WebKitGTK draws without GPU buffers here ("));

    // A folder with ordinary files stands in for the device directory, so the result does not
    // depend on the graphics hardware of the machine running the test. The process id keeps
    // parallel runs apart.
    auto dri = std::filesystem::temp_directory_path() / ("wh-dri-" + std::to_string(getpid()));
    std::filesystem::create_directories(dri);
    EXPECT_FALSE(render_node_usable(dri / "missing"));
    std::ofstream(dri / "card0") << "";
    std::ofstream(dri / "renderD128") << "";
    if (geteuid() != 0) { // root opens any file for writing
        ::chmod((dri / "renderD128").c_str(), 0400);
        // Read permission on the render node is not enough. The writable card0 beside it does not
        // help either, so the check has to pick out render nodes by name.
        EXPECT_FALSE(render_node_usable(dri));
    }
    ::chmod((dri / "renderD128").c_str(), 0600);
    EXPECT_TRUE(render_node_usable(dri));
    // The check asks whether the given path exists, so an ordinary file serves here, and the
    // missing "version" gives false.
    EXPECT_TRUE(nvidia_driver_present(dri / "card0"));
    EXPECT_FALSE(nvidia_driver_present(dri / "version"));
    std::filesystem::remove_all(dri);
}

TEST(Flatpak, TrayIconFolder)
{
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::filesystem::path> folder;
    };
    // The id becomes one component of the path. "a/b" would add a level and ".hidden" a hidden
    // folder, so such ids give no folder, as do an empty id and a missing runtime directory.
    for (const auto& [env, folder] : std::vector<Case>{
             {{{"FLATPAK_ID", "app.wrenhollow.WrenHollow"}, {"XDG_RUNTIME_DIR", "/run/user/1"}},
              "/run/user/1/app/app.wrenhollow.WrenHollow/tray-icon"},
             {{{"FLATPAK_ID", ""}, {"XDG_RUNTIME_DIR", "/run/user/1"}}, std::nullopt},
             {{{"FLATPAK_ID", "a/b"}, {"XDG_RUNTIME_DIR", "/run/user/1"}}, std::nullopt},
             {{{"FLATPAK_ID", ".hidden"}, {"XDG_RUNTIME_DIR", "/run/user/1"}}, std::nullopt},
             {{{"FLATPAK_ID", "app.x"}}, std::nullopt},
         })
        EXPECT_EQ(tray_icon_temp_dir(environment_of(env)), folder);
    // The presence of the variable alone tells that the program runs in Flatpak, even if its value
    // is of no use as a folder name to tray_icon_temp_dir.
    EXPECT_TRUE(is_flatpak(environment_of({{"FLATPAK_ID", ""}})));
}

TEST(DevMicrosoftAuthority, RefusedOutsideTestBuildsAndForNonLoopbackHosts)
{
    using Outcome = std::variant<std::monostate, std::string, AuthorityRefusal>;
    // An outcome is one of three things: empty when the switch was not given, the address to use,
    // or a refusal with its sentence. This helper returns "" for the first two, so an unexpected
    // success shows up as a plain mismatch.
    auto sentence = [](const Outcome& o) {
        auto* r = std::get_if<AuthorityRefusal>(&o);
        return r ? r->sentence : std::string();
    };
    auto text = [](const Outcome& o) {
        auto* s = std::get_if<std::string>(&o);
        return s ? *s : std::string("(none)");
    };
    EXPECT_TRUE(
        std::holds_alternative<std::monostate>(dev_microsoft_authority(std::nullopt, false)));
    // The address itself would be accepted; the false flag alone causes the refusal.
    EXPECT_EQ(sentence(dev_microsoft_authority("http://127.0.0.1:9000", false)),
              "--dev-microsoft-authority works only in a test build in test-only mode.");
    // Blanks and the closing slash go, and an address without a path gets /common/oauth2/v2.0. The
    // IPv6 case further down has a path of its own, which is kept apart from its closing slash.
    EXPECT_EQ(text(dev_microsoft_authority(" http://127.0.0.1:9000/ ", true)),
              "http://127.0.0.1:9000/common/oauth2/v2.0");
    EXPECT_EQ(text(dev_microsoft_authority("http://localhost:9000", true)),
              "http://localhost:9000/common/oauth2/v2.0");
    EXPECT_EQ(text(dev_microsoft_authority("https://[::1]:9000/tenant/v2/", true)),
              "https://[::1]:9000/tenant/v2");
    // The four are refused for a query, a host that is not this computer, a scheme other than http
    // or https, and text that is no address. The sentence quotes the value as typed, closing slash
    // included.
    for (const char* refused : {"http://127.0.0.1:9000/?x=1", "http://login.example.com/",
                                "ftp://127.0.0.1/", "not an address"})
        EXPECT_EQ(sentence(dev_microsoft_authority(refused, true)),
                  std::string("--dev-microsoft-authority takes a stand-in on this computer, like "
                              "http://127.0.0.1:<port>, not ") +
                      refused + ".");
}

TEST(Bridge, PictureQueryAndAppPages)
{
    // The query is returned still escaped. Decoding it here would let a "&" inside the picture's
    // address look like the start of another parameter.
    EXPECT_EQ(picture_query("wh-img://localhost/?u=https%3A%2F%2Fa.example%2Fx.png"),
              "u=https%3A%2F%2Fa.example%2Fx.png");
    EXPECT_EQ(picture_query("wh-img://localhost/"), "");
    // The first question mark ends the address and later ones belong to the query.
    EXPECT_EQ(picture_query("wh-img://localhost/?u=a?b"), "u=a?b");
    EXPECT_TRUE(fw::is_app_page("whapp://localhost"));
    EXPECT_TRUE(fw::is_app_page("whapp://localhost/assets/x.js"));
    EXPECT_FALSE(fw::is_app_page("whapp://localhostx/"));
    // Here "localhost" is the user name and "evil" the host, so the character after "localhost"
    // has to be checked.
    EXPECT_FALSE(fw::is_app_page("whapp://localhost@evil/"));
}

// Work handed to the main thread from a worker runs only there, in the order it was posted,
// also while no event loop runs (as at the end of the program, when the workers still report).
TEST(Bridge, WorkPostedFromOtherThreadsRunsOnTheMainThreadInOrder)
{
    const auto main_thread = std::this_thread::get_id();
    std::vector<std::pair<int, std::thread::id>> ran;
    // Nothing runs the main context while the worker posts, so after the join the 1000 calls
    // should still be queued. An empty list then shows that post() did not run them directly on
    // the worker.
    std::thread worker([&ran] {
        for (int i = 0; i < 1000; ++i)
            fw::AppHandle().post([&ran, i] { ran.emplace_back(i, std::this_thread::get_id()); });
    });
    worker.join();
    EXPECT_TRUE(ran.empty());
    // FALSE makes each step return at once when nothing is ready, so the loop ends as soon as the
    // queue is drained and no event loop is needed.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    ASSERT_EQ(ran.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(ran[i].first, i);
        EXPECT_EQ(ran[i].second, main_thread);
    }
}

TEST(LinkTargets, OnlyWebAddressesLeaveTheProgram)
{
    // Surrounding blanks are removed, while path and query stay untouched.
    EXPECT_EQ(safe_link_target(" https://example.com/a?b=c "), "https://example.com/a?b=c");
    // Apart from foreign schemes this covers web addresses that are refused too: one with a user
    // name and password, and one without a host. Both functions must agree on each entry.
    for (const char* refused : {"javascript:alert(1)", "file:///etc/passwd", "mailto:a@b.c",
                                "https://user:pw@example.com/", "https://", "whapp://localhost/",
                                "tel:+4930123"}) {
        EXPECT_EQ(safe_link_target(refused), std::nullopt) << refused;
        EXPECT_EQ(outside_link(refused), std::nullopt) << refused;
    }
}

TEST(LinkTargets, TheBrowserGetsTheAddressAsWritten)
{
    // Escaped characters mean something else unescaped: "%26" is data, "&" starts the next
    // parameter, "%2B" is a plus where "+" is a blank.
    for (const char* link :
         {"https://example.com/search?q=a%26b%2Bc%3Dd", "https://example.com/a%2Fb/c#x%20y",
          "https://example.com/reset?token=ab%2Bcd%2F%3D&next=https%3A%2F%2Fexample.com%2F"}) {
        // None of these links has a tracking parameter to lose, so the text must return byte for
        // byte. Decoding and re-encoding would fail here: "a%2Fb" would become the two path
        // segments "a/b".
        EXPECT_EQ(safe_link_target(link), link);
        EXPECT_EQ(outside_link(link), link);
    }
    // A link followed in a message loses its tracking parameters, as everywhere in the program.
    EXPECT_EQ(safe_link_target("https://example.com/p?utm_source=news&id=7"),
              "https://example.com/p?id=7");
}

TEST(WindowStateFile, RoundTripsAndSurvivesDamage)
{
    std::map<std::string, fw::WindowGeometry, std::less<>> windows;
    // The numbers differ from one another, so two fields swapped on writing or reading would show.
    // The negative x stands for a window that reaches past the left edge of the coordinate origin.
    windows["main"] = fw::WindowGeometry{1200, 800, -20, 30, 5, 6, true, true, true, false};
    auto text = fw::window_state_text(windows);
    EXPECT_TRUE(text.starts_with("{\n  \"main\": {\n    \"width\": 1200,\n")) << text;
    auto back = fw::read_window_state(text);
    ASSERT_EQ(back.count("main"), 1u);
    EXPECT_EQ(back["main"].x, -20);
    EXPECT_EQ(back["main"].prev_y, 6);
    EXPECT_TRUE(back["main"].maximized);

    // Text that does not parse yields an empty map and no exception, so a damaged file costs the
    // saved geometry but not the start of the program.
    EXPECT_TRUE(fw::read_window_state("{not json").empty());
    // Damage is handled field by field: the negative width reads as 0 while x keeps its 7. "other"
    // is not an object and is dropped, which leaves one window.
    auto partial = fw::read_window_state(R"({"main":{"width":-5,"height":"x","x":7},"other":3})");
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_EQ(partial["main"].width, 0u);
    EXPECT_EQ(partial["main"].x, 7);
}

// Runs `work` in a child process with at most 1 GiB of address space and 20 s of time; true
// when it ended normally with status 0.
template <class Work> bool runs_bounded(Work work)
{
    // The work runs in a child because the limits hold for a whole process; set here, they would
    // also bind the tests that follow.
    pid_t child = ::fork();
    if (child == 0) {
        rlimit memory{1ull << 30, 1ull << 30};
        ::setrlimit(RLIMIT_AS, &memory);
        ::alarm(20);
        // The child leaves through _exit right after the work, so it neither returns into the test
        // runner nor runs the exit handlers it inherited.
        work();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by the alarm's signal did not exit normally and gives false, as does one that
    // left with a status other than 0.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An empty folder of this process under the test's temporary folder.
std::filesystem::path fresh_folder(const std::string& prefix)
{
    auto folder =
        std::filesystem::path(::testing::TempDir()) / (prefix + std::to_string(::getpid()));
    // Process ids are reused, so an earlier run may have left a folder of this name behind.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

TEST(WindowStateFile, HostileFilesAreNotReadWhole)
{
    auto folder = fresh_folder("window-state-");
    auto small = folder / "small.json";
    std::ofstream(small) << R"({"main":{"width":900,"height":600}})";
    EXPECT_EQ(fw::read_window_state_file(small).at("main").width, 900u);

    // A huge (sparse) file, a pipe nobody writes to and a device that never ends.
    auto huge = folder / "huge.json";
    std::ofstream(huge).close();
    // The file claims 8 GiB but takes up almost no disk space. Loading it whole would go beyond
    // the 1 GiB of address space the child gets.
    std::filesystem::resize_file(huge, 8ull << 30);
    auto pipe = folder / "pipe.json";
    // Opening a pipe for reading normally blocks until a writer appears, so without a check of the
    // file's type the child would hang until its alarm.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    auto device = folder / "device.json";
    std::filesystem::create_symlink("/dev/zero", device);
    for (const auto& file : {huge, pipe, device}) {
        // Both ways to the file are tried, building a keeper on it and reading it directly. The
        // child reports a non-empty result through its exit status, because a failed expectation
        // inside it would not reach the parent.
        EXPECT_TRUE(runs_bounded([&] {
            fw::WindowStateKeeper keeper(file);
            if (!fw::read_window_state_file(file).empty())
                ::_exit(2);
        })) << file;
    }
    std::filesystem::remove_all(folder);
}

// A restart after an update replaces the process, so no exit handling runs: the window's
// geometry is written down first, on the main thread, whichever thread asks for the restart.
TEST(WindowStateFile, ARestartWritesTheWindowStateFirst)
{
    auto folder = fresh_folder("window-restart-");
    auto file = folder / "window-state.json";
    std::ofstream(file) << R"({"main":{"width":1111,"height":777}})";
    wh::platform::Runtime runtime{wh::platform::RuntimeOptions{1, 1}};
    ShellContext context(runtime, {}, {"wrenhollow", "--hidden"});
    context.window_state = std::make_unique<fw::WindowStateKeeper>(file);
    // The keeper has read the saved size when it was built. With the file gone, a size found at
    // the end can only have been written by the restart.
    std::filesystem::remove(file);

    // The outer optional tells "not answered yet" from an answer, and the inner value holds
    // success or the error text.
    std::optional<std::expected<void, std::string>> answer;
    std::atomic<bool> ended{false};
    std::thread worker([&] {
        answer = restart_program(context, folder / "missing-program");
        ended = true;
    });
    // The main thread has to keep running its context, since the geometry is written there while
    // the worker waits. The steps do not block: setting the flag does not wake the context, so a
    // blocking step could sleep on after the worker is done.
    while (!ended)
        g_main_context_iteration(nullptr, FALSE);
    worker.join();
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->has_value()); // no such program: the restart reports it
    // The program could not be started, yet the size is in the file, so writing comes before the
    // attempt.
    EXPECT_EQ(fw::read_window_state_file(file).at("main").width, 1111u);
    std::filesystem::remove_all(folder);
}

// A descriptor opened without close-on-exec (as socket libraries do) must not live on in the
// program that the restart starts.
TEST(WindowStateFile, ARestartLeavesNoDescriptorOpenInTheNewProgram)
{
    // A restart that works replaces the calling process, so it has to happen in a child for the
    // test to survive and read the result.
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(20);
        const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const int file = ::open("/dev/null", O_RDONLY);
        if (socket < 0 || file < 0)
            ::_exit(3);
        // The new program inspects itself: the shell looks under /proc/self/fd for the numbers
        // opened above. With 5 and 6 it runs "test ! -e /proc/self/fd/5 && test ! -e
        // /proc/self/fd/6".
        const std::string check = "test ! -e /proc/self/fd/" + std::to_string(socket) +
                                  " && test ! -e /proc/self/fd/" + std::to_string(file);
        wh::platform::Runtime runtime{wh::platform::RuntimeOptions{1, 1}};
        // The arguments after the program's name are handed on to the new program, so /bin/sh
        // receives "-c" and the check as its script.
        ShellContext context(runtime, {}, {"wrenhollow", "-c", check});
        (void)restart_program(context, "/bin/sh");
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0); // 1: a descriptor was still open after the exec
}

// What the exit does for the data also happens before a restart: the assistants' socket file
// goes, and a write that has begun in the store is committed before the process is replaced.
TEST(WindowStateFile, ARestartRemovesTheSocketAndFinishesTheWriteUnderWay)
{
    auto folder = fresh_folder("restart-state-");
    std::filesystem::create_directories(folder / "run");
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(20);
        // Set in the child, so the environment of the test runner stays as it was, and before the
        // server starts.
        setenv("XDG_RUNTIME_DIR", (folder / "run").c_str(), 1);
        wh::platform::Runtime runtime{wh::platform::RuntimeOptions{2, 1}};
        auto state = wh::test::build_test_app_state(folder, runtime);
        if (!state)
            ::_exit(3);
        (void)state->assistants.update(
            [](wh::api::AssistantsState& assistants) { assistants.settings.isOn = true; });
        wh::api::start_assistants_server(*state);
        const auto socket = wh::mcp::test_socket_path(static_cast<std::uint32_t>(::getpid()));
        // The script run after the restart passes when the socket is absent, so the test would
        // prove nothing if the socket had never been there.
        if (!std::filesystem::is_socket(socket))
            ::_exit(5);
        auto shell = std::make_shared<wh::api::Shell>();
        shell->state = state;
        ShellContext context(runtime, {}, {"wrenhollow", "-c", "test ! -e " + socket.string()});
        // restart_program is given the context alone, so the server and the store have to be
        // reachable through it.
        context.manage(shell);
        std::promise<void> begun;
        std::thread writer([&] {
            (void)state->mail->store->write_transaction(
                [&](wh::platform::Connection& db) -> std::expected<void, wh::store::StoreError> {
                    (void)db.execute_batch("CREATE TABLE kept(x); INSERT INTO kept VALUES (1)");
                    // Signalled after the insert but inside the transaction, so the restart starts
                    // while the row is still uncommitted. The sleep that follows holds the
                    // transaction open for another 300 ms.
                    begun.set_value();
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    return {};
                });
        });
        begun.get_future().wait();
        // A program that can't be started leaves this copy as it was.
        if (restart_program(context, folder / "missing-program") ||
            !std::filesystem::is_socket(socket))
            ::_exit(6);
        (void)restart_program(context, "/bin/sh");
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The other codes name the step that failed: 3 building the state, 5 no socket, 6 the attempt
    // with the missing program, 4 a restart that returned.
    EXPECT_EQ(WEXITSTATUS(status), 0); // 1: the socket file was left behind
    // The database is opened after the child has ended, so it shows what was committed. Had the
    // write been rolled back, the table itself would be missing and the query would fail.
    auto db = wh::platform::Connection::open((folder / "data" / "mail.sqlite").string(),
                                             wh::platform::OpenFlags::ReadOnly);
    ASSERT_TRUE(db);
    auto kept = db->query_value<std::int64_t>("SELECT COUNT(*) FROM kept");
    EXPECT_TRUE(kept && *kept == 1) << "the write under way was cut off";
    std::filesystem::remove_all(folder);
}

// The restart is asked for from the open window: the new copy neither starts hidden nor opens
// again the mail link the first launch came with; the other switches stay.
TEST(WindowStateFile, ARestartStartsShownWithoutTheLaunchLink)
{
    auto folder = fresh_folder("restart-arguments-");
    const auto program = folder / "program";
    const auto seen = folder / "seen";
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << seen.string() << "'\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(20);
        wh::platform::Runtime runtime{wh::platform::RuntimeOptions{1, 1}};
        ShellContext context(runtime, {},
                             {"wrenhollow", "--hidden", "--dev-keep-database", "kept",
                              " MAILTO:someone@example.com"});
        (void)restart_program(context, program);
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::ifstream in(seen);
    std::stringstream text;
    text << in.rdbuf();
    // The mail link is recognised despite its leading blank and capitals. "kept" must survive as
    // the value of the switch before it.
    EXPECT_EQ(text.str(), "--dev-keep-database\nkept\n");
    std::filesystem::remove_all(folder);
}

TEST(WindowStateFile, SavedSizeFitsTheMonitors)
{
    // Two screens side by side, the second one lower: together 3840 wide and 1280 high.
    const std::vector<fw::Monitor> monitors = {{{0, 0, 1920, 1080}, {0, 32, 1920, 1048}, 1, true},
                                               {{1920, 200, 1920, 1080}, {}, 1, false}};
    struct Case {
        std::uint32_t width, height;
        std::optional<std::pair<int, int>> expected;
    };
    // A size is limited to the area spanning both screens, so 3000 by 1200 stays although neither
    // screen could hold it. 4294967295 does not fit an int and has to be limited before the
    // conversion. A width of 0 means no saved size.
    for (const auto& [width, height, expected] :
         {Case{1200, 800, std::pair{1200, 800}}, Case{3000, 1200, std::pair{3000, 1200}},
          Case{65536, 65536, std::pair{3840, 1280}}, Case{4294967295u, 700, std::pair{3840, 700}},
          Case{0, 800, std::nullopt}}) {
        fw::WindowGeometry saved;
        saved.width = width;
        saved.height = height;
        auto size = fw::restored_size(saved, monitors);
        ASSERT_EQ(size.has_value(), expected.has_value()) << width << "x" << height;
        if (size) {
            EXPECT_EQ(std::pair(size->width, size->height), *expected) << width << "x" << height;
        }
    }
    fw::WindowGeometry saved;
    saved.width = 900;
    saved.height = 600;
    // With no monitor known there is nothing to measure against, so even a sensible size is not
    // restored.
    EXPECT_EQ(fw::restored_size(saved, {}), std::nullopt);
}

TEST(Autostart, ExecLineQuotesEveryArgument)
{
    fw::AutostartEntry entry{
        "/tmp", "x.desktop", "WrenHollow", "/opt/My Apps/wren$hollow%\"", {"--hidden"}};
    auto text = fw::autostart_file_text(entry);
    // Two layers of escaping meet here. Inside quotes, $ and " need a backslash, and the desktop
    // file's own string rules double that backslash, so the line holds \\$ and \\". The percent
    // sign is doubled because a single one would start a field code.
    EXPECT_NE(text.find("\nExec=\"/opt/My Apps/wren\\\\$hollow%%\\\\\"\" \"--hidden\"\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("X-GNOME-Autostart-enabled=true"), std::string::npos);
}

// An entry the desktop's settings switched off in place starts nothing, so it reads as off;
// turning it on writes it afresh, turning it off removes it.
TEST(Autostart, AnEntrySwitchedOffInPlaceReadsAsOffUntilTurnedOnAgain)
{
    const auto folder = std::filesystem::path(::testing::TempDir()) / "autostart-state";
    std::filesystem::remove_all(folder);
    fw::AutostartEntry entry{folder, "x.desktop", "WrenHollow", "/opt/wrenhollow", {"--hidden"}};
    EXPECT_FALSE(fw::autostart_enabled(entry));
    ASSERT_TRUE(fw::enable_autostart(entry));
    EXPECT_TRUE(fw::autostart_enabled(entry));
    const auto written = fw::autostart_file_text(entry);
    // Four ways to be off: a Hidden key added at the end, the GNOME key set to false, text that is
    // no desktop entry, and an empty file. The second cuts the original at that key first, so the
    // key appears once.
    for (const std::string& changed :
         {written + "Hidden=true\n",
          written.substr(0, written.find("X-GNOME")) + "X-GNOME-Autostart-enabled=false\n",
          std::string("not a desktop entry\n"), std::string()}) {
        {
            // The inner block closes the stream, so the text is on disk before the entry is read
            // back.
            std::ofstream out(folder / entry.file_name, std::ios::trunc);
            out << changed;
        }
        EXPECT_FALSE(fw::autostart_enabled(entry)) << changed;
        ASSERT_TRUE(fw::enable_autostart(entry));
        EXPECT_TRUE(fw::autostart_enabled(entry)) << changed;
    }
    ASSERT_TRUE(fw::disable_autostart(entry));
    EXPECT_FALSE(std::filesystem::exists(folder / entry.file_name));
    EXPECT_FALSE(fw::autostart_enabled(entry));
    // Turning off an entry that is already gone counts as success.
    EXPECT_TRUE(fw::disable_autostart(entry));

    // A program path that is not UTF-8 cannot be written in an entry the desktop reads.
    entry.program = "/opt/caf\xe9/wrenhollow";
    // The byte \xe9 stands alone and is not valid UTF-8. Turning on must report failure, and the
    // next line checks that it leaves no working entry behind.
    EXPECT_FALSE(fw::enable_autostart(entry));
    EXPECT_FALSE(fw::autostart_enabled(entry));
}

// A system-wide entry of the same name starts the program unless the user's folder switches
// it off: turning off then leaves a hiding entry, and the state read back is what the next
// sign-in does.
TEST(Autostart, ASystemWideEntryIsHiddenWhenTurnedOff)
{
    const auto root = std::filesystem::path(::testing::TempDir()) / "autostart-system";
    std::filesystem::remove_all(root);
    const auto user = root / "home" / "autostart";
    const auto first = root / "etc1" / "autostart";
    const auto second = root / "etc2" / "autostart";
    // The first system folder does not exist yet, so the lookup has to pass over it and go on to
    // the second.
    std::filesystem::create_directories(second);
    fw::AutostartEntry entry{user, "x.desktop", "WrenHollow", "/opt/wrenhollow", {"--hidden"},
                             {first, second}};
    EXPECT_FALSE(fw::autostart_enabled(entry));
    {
        std::ofstream out(second / entry.file_name);
        out << "[Desktop Entry]\nType=Application\nName=WrenHollow\nExec=/usr/bin/wrenhollow\n";
    }
    // The user's folder holds no entry here; the one in the system folder is enough to read as on.
    EXPECT_TRUE(fw::autostart_enabled(entry));

    ASSERT_TRUE(fw::disable_autostart(entry));
    EXPECT_FALSE(fw::autostart_enabled(entry));
    // GLib's own parser reads the file, so the result does not rest on the code under test. A
    // missing key would read as false, so true shows that Hidden was really written.
    GKeyFile* file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(file, (user / entry.file_name).c_str(),
                                          G_KEY_FILE_NONE, nullptr));
    EXPECT_TRUE(g_key_file_get_boolean(file, G_KEY_FILE_DESKTOP_GROUP,
                                       G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr));
    g_key_file_free(file);

    // Turning on has to replace the hiding entry in the user's folder, and turning off must then
    // hide the system entry once more.
    ASSERT_TRUE(fw::enable_autostart(entry));
    EXPECT_TRUE(fw::autostart_enabled(entry));
    ASSERT_TRUE(fw::disable_autostart(entry));
    EXPECT_FALSE(fw::autostart_enabled(entry));

    // The more important system folder decides over a later one.
    std::filesystem::remove(user / entry.file_name);
    // With the user's entry removed, the system folders decide. The second still holds an entry
    // that starts the program, so reading as off shows that the search stops at the first folder
    // with an entry.
    std::filesystem::create_directories(first);
    {
        std::ofstream out(first / entry.file_name);
        out << "[Desktop Entry]\nType=Application\nName=WrenHollow\nHidden=true\n";
    }
    EXPECT_FALSE(fw::autostart_enabled(entry));
}

TEST(Autostart, SystemFoldersComeFromTheConfigDirs)
{
    const char* saved = std::getenv("XDG_CONFIG_DIRS");
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("XDG_CONFIG_DIRS", "/a:relative::/b/", 1);
    // The relative and the empty entry are dropped, and the closing slash of "/b/" does not lead
    // to a doubled one.
    EXPECT_EQ(fw::system_autostart_folders(),
              (std::vector<std::filesystem::path>{"/a/autostart", "/b/autostart"}));
    ::setenv("XDG_CONFIG_DIRS", "", 1);
    // An empty variable counts as unset and gives the standard folder.
    EXPECT_EQ(fw::system_autostart_folders(),
              (std::vector<std::filesystem::path>{"/etc/xdg/autostart"}));
    // Later tests share this process, so the variable is put back, and removed again if it was not
    // set before.
    if (before)
        ::setenv("XDG_CONFIG_DIRS", before->c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_DIRS");
}

TEST(PageValues, FontFamiliesAreListedOnceAndTravelAsJson)
{
    auto families = wh::app::installed_font_families();
    // The binary search below needs this order, and the next line does too: in a sorted list equal
    // names are neighbours, so finding no equal pair proves that each name is listed once.
    EXPECT_TRUE(std::ranges::is_sorted(families));
    EXPECT_EQ(std::ranges::adjacent_find(families), families.end());

    // The family the page falls back to for sans-serif text is among them.
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
    // Fontconfig expects both substitutions before a match; they add the configured aliases and
    // defaults that turn "sans-serif" into a real family.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcChar8* family = nullptr;
    if (match && FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch)
        EXPECT_TRUE(
            std::ranges::binary_search(families, std::string(reinterpret_cast<char*>(family))))
            << family;
    // The family name points into the match, so the match is released after the name has been
    // looked up.
    if (match)
        FcPatternDestroy(match);
    FcPatternDestroy(pattern);

    auto text = wh::app::page_values_json({"Noto Sans", "Quote \" & </script>", "Grüße"});
    // The parsed values are compared and not the text, so page_values_json may escape "</script>"
    // in whichever way it likes as long as the name survives.
    auto parsed = nlohmann::json::parse(text);
    EXPECT_EQ(parsed,
              (nlohmann::json{{"fontFamilies", {"Noto Sans", "Quote \" & </script>", "Grüße"}}}));
}
