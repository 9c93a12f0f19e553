// The desktop host's own rules: the program's desktop entry and the default mail application
// through the real xdg-mime in temporary XDG folders (and a failing or missing one), the Exec
// quoting, and the accent colour and text scale read from a settings-portal stand-in.

#include "app/desktop_host.hpp"
#include "services_session_bus.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

namespace wh::app {
namespace {

namespace fs = std::filesystem;
using api::views::DefaultMailAppStatus;
namespace default_app = api::views::default_app;

// Reduces the status variant to a word, so a test can compare it and a failure prints something
// readable. The last branch takes every alternative not named above it.
std::string kind(const DefaultMailAppStatus& s)
{
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, default_app::IsDefault>)
                return "isDefault";
            else if constexpr (std::is_same_v<T, default_app::NotDefault>)
                return "notDefault";
            else if constexpr (std::is_same_v<T, default_app::Blocked>)
                return "blocked";
            else
                return "choose";
        },
        s);
}

class TempFolder {
public:
    TempFolder()
    {
        // mkdtemp overwrites the X characters in place, so it needs a writable buffer of its own;
        // the path then keeps a copy of the finished name.
        std::string pattern = (fs::temp_directory_path() / "wh-desktop-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempFolder() { fs::remove_all(path); }
    fs::path path;
};

// The temporary stream closes at the end of its statement, so the text is in the file before the
// caller goes on to read or run it.
void write(const fs::path& file, std::string_view text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

TEST(DesktopEntry, DataFoldersAndTheEntryThatHandlesMail)
{
    // The lookup holds this map by reference: each assignment to it below changes what the next
    // call sees. A name that is absent and a name set to "" are different answers.
    std::map<std::string, std::string> env{{"HOME", "/home/u"}};
    auto lookup = [&](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(desktop_data_folders(lookup),
              (std::vector<fs::path>{"/home/u/.local/share", "/usr/local/share", "/usr/share"}));
    // Set but empty, XDG_DATA_DIRS adds no folder, whereas the unset variable above brought in the
    // two standard ones. With no HOME either, the list is empty.
    env = {{"XDG_DATA_DIRS", ""}};
    EXPECT_TRUE(desktop_data_folders(lookup).empty());
    env = {{"XDG_DATA_HOME", "/d"}, {"XDG_DATA_DIRS", "/a::/b"}};
    EXPECT_EQ(desktop_data_folders(lookup), (std::vector<fs::path>{"/d", "/a", "/b"}));
    // Empty or relative folders would be read against the working folder: they are left out.
    for (const char* data_home : {"", "share"}) {
        env = {{"XDG_DATA_HOME", data_home}, {"HOME", "/home/u"}, {"XDG_DATA_DIRS", "share:/b"}};
        EXPECT_EQ(desktop_data_folders(lookup),
                  (std::vector<fs::path>{"/home/u/.local/share", "/b"}))
            << data_home;
    }
    env = {{"HOME", ""}, {"XDG_DATA_DIRS", "/b"}};
    EXPECT_EQ(desktop_data_folders(lookup), (std::vector<fs::path>{"/b"}));

    TempFolder t;
    const fs::path user = t.path / "user", system = t.path / "system";
    // This entry has spaces around the equals sign and gives no match. It stays in place for the
    // next lookup, where it must not hide the entry in the later folder.
    write(user / "applications/WrenHollow.desktop", "[Desktop Entry]\nMimeType = "
                                                    "x-scheme-handler/mailto;\n");
    EXPECT_EQ(find_desktop_entry({user, system}), std::nullopt);
    // Carriage returns at the line ends and spaces around a list item are tolerated. The answer is
    // the bare file name, without its folder.
    write(system / "applications/wrenhollow.desktop",
          "[Desktop Entry]\r\nMimeType=text/calendar; x-scheme-handler/mailto ;text/x-vcard;\r\n");
    EXPECT_EQ(find_desktop_entry({user, system}), "wrenhollow.desktop");
}

TEST(DesktopEntry, AProgramFileReplacedWhileItRunsKeepsItsPath)
{
    TempFolder folder;
    const fs::path program = folder.path / "wrenhollow";
    fs::copy_file("/bin/sleep", program);
    const pid_t child = ::fork();
    // If exec fails, the child must leave through _exit: returning would run the rest of the
    // tests, and the folder's destructor, a second time.
    if (child == 0) {
        ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    const fs::path link = "/proc/" + std::to_string(child) + "/exe";
    // Until exec has happened the link still names the test program, so this polls for up to 200 ×
    // 10 ms, about two seconds.
    for (int i = 0; i < 200 && framework::running_program_file(link) != program; ++i)
        ::usleep(10'000);
    EXPECT_EQ(framework::running_program_file(link), program);

    // An update writes the new file beside the old one and renames it over it.
    fs::copy_file("/bin/sleep", folder.path / ".wrenhollow.new");
    // From here on Linux reports the running file's link with " (deleted)" after the path. The
    // lookup must still give the plain path, or the desktop entry would start a file that doesn't
    // exist.
    fs::rename(folder.path / ".wrenhollow.new", program);
    EXPECT_EQ(framework::running_program_file(link), program);
    const auto entry =
        desktop_entry_text(framework::running_program_file(link).value_or(fs::path()).string());
    EXPECT_NE(entry.value_or("").find("\nExec=" + program.string() + " %u\n"), std::string::npos)
        << entry.value_or("(none)");

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(framework::running_program_file(folder.path / "missing"));
}

TEST(DesktopEntry, ExecPathsAreQuotedAsDesktopEntriesDemand)
{
    struct Case {
        const char* path;
        // In "/a$b" the dollar sign gets two backslashes in the file: one for the quoting of Exec
        // arguments, and one because backslashes are themselves escaped in desktop entry strings.
        // A percent sign is doubled since a single one starts a field code such as %u. A line
        // break and the lone byte E9, which isn't valid UTF-8, give no path at all.
        std::optional<std::string> exec;
    } cases[] = {
        {"/opt/mail/wrenhollow", "/opt/mail/wrenhollow"},
        {"/opt/My Mail/wrenhollow", "\"/opt/My Mail/wrenhollow\""},
        {"/a$b", "\"/a\\\\$b\""},
        {"/x/100%/w", "/x/100%%/w"},
        {"/line\nbreak", std::nullopt},
        {"/opt/caf\xe9/wrenhollow", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(desktop_exec_path(c.path), c.exec) << c.path;
    EXPECT_EQ(*desktop_entry_text("/opt/wh"),
              "[Desktop Entry]\nType=Application\nName=WrenHollow\nComment=Private, local-first "
              "email\nExec=/opt/wh %u\nIcon=wrenhollow\nTerminal=false\nCategories=Network;Email;"
              "\nMimeType=x-scheme-handler/mailto;\nStartupWMClass=wrenhollow\n");
}

// The real xdg-mime, told to keep its choices in temporary folders.
class DefaultMailApp : public ::testing::Test {
protected:
    TempFolder t;
    // Holds only the variables that were set before the test, so TearDown can tell restoring a
    // value from removing one.
    std::map<std::string, std::string> saved;

    void SetUp() override
    {
        // TearDown walks the same six names. A variable that a test changes has to be in both
        // lists, or its value leaks into the tests that follow.
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS",
                                 "XDG_CURRENT_DESKTOP", "DE", "PATH"})
            if (const char* v = std::getenv(name))
                saved[name] = v;
        ::setenv("XDG_CONFIG_HOME", (t.path / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (t.path / "data").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (t.path / "system").c_str(), 1);
        ::unsetenv("XDG_CURRENT_DESKTOP");
        ::unsetenv("DE");
        fs::create_directories(t.path / "config");
    }
    void TearDown() override
    {
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS",
                                 "XDG_CURRENT_DESKTOP", "DE", "PATH"}) {
            if (saved.contains(name))
                ::setenv(name, saved[name].c_str(), 1);
            else
                ::unsetenv(name);
        }
    }
    // The folders match the XDG variables from SetUp, so the code under test and xdg-mime look in
    // the same places. The space in the program path forces a quoted Exec line.
    DefaultMailAppInputs inputs()
    {
        DefaultMailAppInputs in;
        in.data_folders = {t.path / "data", t.path / "system"};
        in.program_path = "/opt/Wren Hollow/wrenhollow";
        return in;
    }
};

TEST_F(DefaultMailApp, BecomingTheDefaultWritesTheEntryAndAsksXdgMime)
{
    EXPECT_EQ(kind(query_default_mail_app(inputs())), "notDefault");
    auto made = make_default_mail_app(inputs());
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(kind(*made), "isDefault");
    std::ifstream entry(t.path / "data/applications/WrenHollow.desktop");
    std::string text((std::istreambuf_iterator<char>(entry)), {});
    EXPECT_NE(text.find("Exec=\"/opt/Wren Hollow/wrenhollow\" %u\n"), std::string::npos);

    auto in = inputs();
    // The entry and the choice made above are still there, yet inside Flatpak the status is
    // "blocked" and the request ends in advice instead of a change.
    in.flatpak = true;
    EXPECT_EQ(kind(query_default_mail_app(in)), "blocked");
    EXPECT_EQ(make_default_mail_app(in).error(),
              "Choose WrenHollow for email in your desktop's settings.");
}

TEST_F(DefaultMailApp, AnEntryFoundInASystemFolderIsUsedAsItIs)
{
    write(t.path / "system/applications/wrenhollow.desktop",
          "[Desktop Entry]\nType=Application\nName=W\nExec=w "
          "%u\nMimeType=x-scheme-handler/mailto;\n");
    std::vector<std::vector<std::string>> calls;
    auto in = inputs();
    // Records each command and still runs it, so the real xdg-mime decides the outcome.
    in.run = [&](const std::vector<std::string>& argv) {
        calls.push_back(argv);
        return run_process(argv);
    };
    ASSERT_TRUE(make_default_mail_app(in));
    EXPECT_FALSE(fs::exists(t.path / "data/applications/WrenHollow.desktop"));
    // Being first in the list also shows that no other command ran before the choice was made.
    EXPECT_EQ(calls.front(), (std::vector<std::string>{"xdg-mime", "default", "wrenhollow.desktop",
                                                       "x-scheme-handler/mailto"}));
}

TEST_F(DefaultMailApp, AFailingOrMissingXdgMimeGivesItsSentence)
{
    write(t.path / "bin/xdg-mime", "#!/bin/sh\nexit 4\n");
    fs::permissions(t.path / "bin/xdg-mime", fs::perms::owner_all);
    write(t.path / "bin/update-desktop-database", "#!/bin/sh\nexit 0\n");
    fs::permissions(t.path / "bin/update-desktop-database", fs::perms::owner_all);
    ::setenv("PATH", (t.path / "bin").c_str(), 1);
    EXPECT_EQ(make_default_mail_app(inputs()).error(), "xdg-mime ended with exit status: 4");
    // A query has no error to give: when the tool fails, the answer is simply "notDefault".
    EXPECT_EQ(kind(query_default_mail_app(inputs())), "notDefault");
    fs::remove(t.path / "bin/xdg-mime");
    auto missing = make_default_mail_app(inputs());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("xdg-mime couldn't run: ")) << missing.error();
}

// An xdg-mime that hangs (a desktop's configuration tool waiting on a bus that never answers)
// or floods its output costs a bounded time and memory: the settings page gets its answer.
TEST_F(DefaultMailApp, AHangingOrFloodingXdgMimeIsStoppedAndBounded)
{
    const auto helper = t.path / "helper.pid";
    // Leaves two processes hanging: a background sleep, whose id goes to the file, and the script
    // itself, which exec turns into another sleep. Stopping only the direct child would leave the
    // first one running.
    write(t.path / "bin/xdg-mime",
          "#!/bin/sh\nsleep 60 &\necho $! > '" + helper.string() + "'\nexec sleep 60\n");
    fs::permissions(t.path / "bin/xdg-mime", fs::perms::owner_all);
    write(t.path / "bin/update-desktop-database", "#!/bin/sh\nexit 0\n");
    fs::permissions(t.path / "bin/update-desktop-database", fs::perms::owner_all);
    ::setenv("PATH", (t.path / "bin:/usr/bin:/bin").c_str(), 1);
    auto in = inputs();
    in.run = [](const std::vector<std::string>& argv) {
        return run_process(argv, std::chrono::milliseconds(300));
    };
    EXPECT_EQ(make_default_mail_app(in).error(), "xdg-mime didn't finish in time.");
    EXPECT_EQ(kind(query_default_mail_app(in)), "notDefault");
    // What it started was stopped with it.
    std::ifstream pid_file(helper);
    std::string pid;
    ASSERT_TRUE(std::getline(pid_file, pid));
    // A killed process keeps its /proc folder until its parent collects it, so the check is
    // repeated instead of made once.
    EXPECT_TRUE(test::eventually([&] { return !fs::exists("/proc/" + pid); }));

    // Twenty million bytes are written and 64 KiB are kept. The rest must still be read and
    // dropped: otherwise the pipe would fill up and the command would hang until its time limit
    // instead of ending with 0.
    const auto flood = run_process({"sh", "-c", "yes WrenHollow.desktop | head -c 20000000"});
    EXPECT_TRUE(flood.started);
    EXPECT_FALSE(flood.timed_out);
    EXPECT_EQ(flood.exit_code, 0);
    EXPECT_EQ(flood.output.size(), 64u * 1024);
}

TEST(Appearance, AccentAndTextScaleValues)
{
    // Components are scaled to 255 and rounded: 0.5176 × 255 is 131.99, which gives 132 or 84 in
    // hex, where cutting off would give 83. Likewise 0.5 below becomes 127.5 and then 80 in hex.
    EXPECT_EQ(accent_from_components(0.2, 0.5176, 0.8941), "#3384E4");
    EXPECT_EQ(accent_from_components(-1, -1, -1), std::nullopt);
    EXPECT_EQ(accent_from_components(1, 0, 0.5), "#FF0080");
    // Small values are factors and large ones are already percentages: 1.25 and 150 give 125 and
    // 150. Results stay between 100 and 225, so 0.8 is raised and both 3 and 300 are lowered, but
    // infinity gives 100, not the upper limit.
    struct Case {
        double value;
        std::uint32_t percent;
    } cases[] = {{1.25, 125}, {0.8, 100}, {3, 225}, {150, 150}, {300, 225}, {1.0 / 0.0, 100}};
    for (const auto& c : cases)
        EXPECT_EQ(text_scale_from_value(c.value), c.percent) << c.value;
}

// Runs under its own session bus (dbus-run-session) with the portal stand-in on it.
TEST(Appearance, ReadFromTheSettingsPortal)
{
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs a session bus";
    auto with_standin = [](std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/python3", WH_PORTAL_STANDIN});
        pid_t pid = test::spawn_process(args);
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        for (int i = 0; i < 200; ++i) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "NameHasOwner", g_variant_new("(s)", "org.freedesktop.portal.Desktop"),
                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            // g_variant_get writes a gboolean, which is as wide as an int; a C++ bool would be too
            // small for it.
            gboolean owned = FALSE;
            if (reply) {
                g_variant_get(reply, "(b)", &owned);
                g_variant_unref(reply);
            }
            if (owned)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        g_object_unref(bus);
        auto look = read_portal_appearance();
        test::stop_process(pid);
        return look;
    };
    auto look = with_standin({"--accent", "0.2", "0.5176", "0.8941", "--scale", "1.25"});
    EXPECT_EQ(look.accent, "#3384E4");
    EXPECT_EQ(look.text_scale, 125u);
    look = with_standin({"--accent", "-1", "-1", "-1", "--scale", "150", "--old-only"});
    EXPECT_EQ(look.accent, std::nullopt);
    EXPECT_EQ(look.text_scale, 150u);
    // Without options neither an accent nor a scale is set, which reads as no accent and 100
    // percent.
    look = with_standin({});
    EXPECT_EQ(look.accent, std::nullopt);
    EXPECT_EQ(look.text_scale, 100u);
    // The two settings are asked for at once: a portal that answers only when both questions
    // are in gives both values.
    look = with_standin({"--accent", "1", "0", "0.5", "--scale", "1.5", "--answer-together"});
    EXPECT_EQ(look.accent, "#FF0080");
    EXPECT_EQ(look.text_scale, 150u);
}

} // namespace
} // namespace wh::app
