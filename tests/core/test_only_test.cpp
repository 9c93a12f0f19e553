/*
 * Pins the rules that keep a test-only run to local servers, test accounts and its own data
 * folder, and the file modes that keep stored data to its owner. The host and address checks take
 * the mode as their first argument and let everything pass when it is off. The folder choice reads
 * the mode from a settings object that its test changes step by step. The file tests work on real
 * files in a temporary folder made for each test.
 */
#include "core/test_only.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace wh::core;
namespace fs = std::filesystem;

TEST(TestServerHost, Table)
{
    const struct {
        const char* host;
        bool emulator;
        bool allowed;
    } cases[] = {
        {"localhost", false, true},
        {"LocalHost", false, true},
        {" 127.0.0.1 ", false, true},
        {"127.45.3.2", false, true},
        {"::1", false, true},
        {"[::1]", false, true},
        {"::ffff:127.0.0.1", false, true},
        {"[::ffff:127.9.9.9]", false, true},
        {"localhost.", false, false},
        {"0.0.0.0", false, false},
        {"::", false, false},
        {"::ffff:10.0.0.1", false, false},
        {"192.168.1.1", false, false},
        {"imap.example.com", false, false},
        {"10.0.2.2", false, false},
        {" 10.0.2.2 ", true, true},
        {"127.0.0.1.nip.io", false, false},
        {"", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_test_server_host(true, c.emulator, c.host).has_value(), c.allowed)
            << "'" << c.host << "'";

    // The message repeats the host as it was given, outer spaces included, which is why two spaces
    // precede it.
    const auto refused = check_test_server_host(true, false, " 8.8.8.8 ");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Test-only mode (an AI agent is running WrenHollow): only "
                                       "local test servers are allowed, not  8.8.8.8 .");
    // With the mode off even an empty host passes.
    EXPECT_TRUE(check_test_server_host(false, false, ""));
    EXPECT_TRUE(check_test_server_host(false, false, "imap.example.com"));
}

TEST(TestAccountAddress, Table)
{
    const struct {
        const char* address;
        bool allowed;
    } cases[] = {
        {"ann@wrenhollow.test", true}, {" ann@WrenHollow.TEST ", true},
        {"a@b@wrenhollow.test", true}, {"ann@wrenhollow.test.", false},
        {"@wrenhollow.test", false},   {"wrenhollow.test", false},
        {"ann@example.com", false},    {"ann@xwrenhollow.test", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_test_account_address(true, c.address).has_value(), c.allowed) << c.address;
    EXPECT_EQ(check_test_account_address(true, "ann@example.com").error().message,
              "Test-only mode (an AI agent is running WrenHollow): only test accounts at "
              "@wrenhollow.test are allowed, not ann@example.com.");
    EXPECT_TRUE(check_test_account_address(false, ""));
}

TEST(AgentSegment, Table)
{
    // The segment must be exactly "agent" in lower case and may stand anywhere but first.
    EXPECT_TRUE(has_agent_segment("app.wrenhollow.agent"));
    EXPECT_TRUE(has_agent_segment("app.agent.WrenHollow"));
    EXPECT_FALSE(has_agent_segment("agent"));
    EXPECT_FALSE(has_agent_segment("agent.wrenhollow.app"));
    EXPECT_FALSE(has_agent_segment("app.wrenhollow.Agent"));
    EXPECT_FALSE(has_agent_segment("app.wrenhollow.agents"));
}

TEST(DataDirectory, KeptNameRules)
{
    TestOnlySettings settings{"/tmp/base", "/tmp/base/WrenHollowTestOnly-42", true, true, false};
    const fs::path normal = "/home/u/.local/share/app";
    // Captures the settings by reference, so the changes made further down apply to later calls.
    auto choose = [&](std::vector<std::string> args) {
        return choose_data_directory(settings, normal, args);
    };
    EXPECT_EQ(choose({"--dev-keep-database", "run-1"}), "/tmp/base/WrenHollowTestOnlyKept-run-1");
    // When the switch is repeated, the first name counts.
    EXPECT_EQ(choose({"--dev-keep-database", "a", "--dev-keep-database", "b"}),
              "/tmp/base/WrenHollowTestOnlyKept-a");
    EXPECT_EQ(choose({"--dev-keep-database", std::string(64, 'x')}),
              fs::path("/tmp/base") / ("WrenHollowTestOnlyKept-" + std::string(64, 'x')));
    // A name that is too long (65 characters, where 64 still pass), has a forbidden character, is
    // empty or is missing raises no error: the run falls back to the throwaway folder.
    for (auto args :
         std::vector<std::vector<std::string>>{{"--dev-keep-database", std::string(65, 'x')},
                                               {"--dev-keep-database", "bad_name"},
                                               {"--dev-keep-database", "bad name"},
                                               {"--dev-keep-database", ""},
                                               {"--dev-keep-database"},
                                               {}})
        EXPECT_EQ(choose(args), settings.throwaway_directory);
    settings.dev_switches = false;
    EXPECT_EQ(choose({"--dev-keep-database", "run-1"}), settings.throwaway_directory);
    // Outside test-only mode the normal folder is used, whatever the arguments say.
    settings.test_only = false;
    EXPECT_EQ(choose({"--dev-keep-database", "run-1"}), normal);
}

class PrivateFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so the pattern must be a writable
        // array.
        char pattern[] = "/tmp/wh-private-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }
    // lstat describes a link itself and not its target. The mask drops the file type and keeps the
    // permission bits, and a path that cannot be read gives 0.
    static unsigned mode_of(const fs::path& path)
    {
        struct stat info {};
        ::lstat(path.c_str(), &info);
        return info.st_mode & 07777;
    }
    fs::path root;
};

TEST_F(PrivateFiles, FolderCreatedOrTightenedAndLinksRefused)
{
    const fs::path nested = root / "a" / "b" / "data";
    ASSERT_TRUE(ensure_private_dir(nested));
    EXPECT_EQ(mode_of(nested), 0700u);
    ASSERT_TRUE(ensure_private_dir(nested)); // already there

    const fs::path loose = root / "loose";
    // The mode of a new folder depends on the umask, so it is set explicitly before the tightening
    // is tested.
    fs::create_directory(loose);
    std::ofstream(loose / "keep") << "x";
    ::chmod(loose.c_str(), 0755);
    ASSERT_TRUE(ensure_private_dir(loose));
    EXPECT_EQ(mode_of(loose), 0700u);
    EXPECT_TRUE(fs::exists(loose / "keep"));

    const fs::path link = root / "link";
    fs::create_directory_symlink(loose, link);
    ::chmod(loose.c_str(), 0755);
    // The target was opened up to 0755 again beforehand. That it still has this mode afterwards
    // shows that the link was refused and not followed.
    const auto refused = ensure_private_dir(link);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find(link.string()), std::string::npos);
    EXPECT_EQ(mode_of(loose), 0755u);

    std::ofstream(root / "file") << "x";
    EXPECT_FALSE(ensure_private_dir(root / "file"));
}

TEST_F(PrivateFiles, OwnerOnlyFile)
{
    const fs::path file = root / "mail.sqlite";
    // A missing file counts as success and is not created.
    ASSERT_TRUE(ensure_owner_only_file(file));
    EXPECT_FALSE(fs::exists(file));
    std::ofstream(file) << "x";
    ::chmod(file.c_str(), 0644);
    ASSERT_TRUE(ensure_owner_only_file(file));
    EXPECT_EQ(mode_of(file), 0600u);
}
