// The updater against a loopback HTTPS feed signed with keys made by the minisign tool: a good
// update downloads, verifies and installs over a stand-in program file; bad signatures, another
// key, downgrades, oversize packages and unsafe addresses are refused with their sentences.

#include "api/desktop/updater.hpp"
#include "support/peers.hpp"
#include "support/run_task.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace wh::api {
namespace {

namespace fs = std::filesystem;

// Copies the whole file through the stream buffer as raw bytes. A file that can't be opened gives
// an empty string instead of an error, so it shows up as a failed comparison.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the file's contents. The temporary stream closes at the end of the statement, so the
// bytes are on file before the next step signs, serves or reads them.
void write_file(const fs::path& path, std::string_view text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Turns a non-zero exit into an exception carrying the tool's output, so suite setup stops at the
// failing command and no test runs with missing keys or signatures.
void run(const std::vector<std::string>& argv)
{
    auto result = test::run_command(argv);
    if (result.exit_code != 0)
        throw std::runtime_error(argv[0] + " failed: " + result.output);
}

// The keys, signatures, server and port are static and shared by the suite, while the runtime is
// new for each test. Tests add manifests to the one served folder, so each manifest needs a file
// name of its own.
class UpdateFeed : public ::testing::Test {
protected:
    static inline fs::path dir;
    // Stays -1 until the fork. Teardown signals only a positive pid, because kill with -1 would
    // reach every process the user may signal.
    static inline pid_t server = -1;
    static inline int port = 0;
    platform::Runtime runtime{platform::RuntimeOptions{2, 2}};

    static void SetUpTestSuite()
    {
        // The pid keeps test processes running side by side apart; the removal clears what an
        // earlier process with the same pid may have left.
        dir = fs::temp_directory_path() / ("wh-update-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "www");
        // "good" is the key the updater is told to trust, "other" a valid key it doesn't know. -W
        // makes keys without a password, so signing never stops at a prompt.
        for (const char* name : {"good", "other"})
            run({"minisign", "-G", "-W", "-p", (dir / (std::string(name) + ".pub")).string(), "-s",
                 (dir / (std::string(name) + ".sec")).string()});
        write_file(dir / "www/package", "the new program, version 1.0.1\n");
        write_file(dir / "www/tampered", "the new program, version 1.0.1, changed\n");
        // Signatures are written beside www, not inside it: they reach the updater within the
        // manifest. The -t text is minisign's trusted comment, which the signature also covers,
        // and it carries the version the updater compares.
        auto sign = [](const char* key, const char* file, const char* comment, const char* out) {
            run({"minisign", "-S", "-s", (dir / key).string(), "-m", (dir / "www" / file).string(),
                 "-x", (dir / out).string(), "-t", comment});
        };
        sign("good.sec", "package", "version:1.0.1", "good.sig");
        sign("other.sec", "package", "version:1.0.1", "other.sig");
        // Same bytes and same key as good.sig; the version in the comment alone differs, so a
        // refusal can come from nothing else.
        sign("good.sec", "package", "version:0.9.0", "old.sig");
        sign("good.sec", "package", "version:1.0.1", "tampered.sig"); // signs the other bytes
        auto ca = test::peer("ca");
        int out[2];
        if (::pipe(out) != 0)
            throw std::runtime_error("pipe");
        // The child's standard output becomes the pipe, then python3 replaces it. If that fails,
        // _exit ends the child without running the test program's own exit handlers.
        server = ::fork();
        if (server == 0) {
            ::dup2(out[1], 1);
            ::setpgid(0, 0);
            ::execlp("python3", "python3", WH_UPDATE_SERVER, (dir / "www").c_str(),
                     ca.get("SERVER_CERT").c_str(), ca.get("SERVER_KEY").c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        // The read blocks until the server prints its port. The parent has closed its write end by
        // now, so a server that dies early gives end of file and an exception, not an endless
        // wait.
        FILE* f = ::fdopen(out[0], "r");
        if (std::fscanf(f, "%d", &port) != 1)
            throw std::runtime_error("the feed server did not start");
        std::fclose(f);
    }
    static void TearDownTestSuite()
    {
        // The server is stopped and reaped before the folder it serves is removed.
        if (server > 0) {
            ::kill(server, SIGTERM);
            ::waitpid(server, nullptr, 0);
        }
        fs::remove_all(dir);
    }

    std::string url(std::string_view path) const
    {
        return "https://localhost:" + std::to_string(port) + "/" + std::string(path);
    }

    // A manifest offering `version` with the package at `package` and signature file `sig`.
    std::string feed(const std::string& name, const std::string& version,
                     const std::string& package, const std::string& sig)
    {
        nlohmann_like_write(name, version, package, read_file(dir / sig));
        return url(name);
    }
    // Builds the manifest by hand and escapes newlines alone, so a version, address or signature
    // comment holding a quote or backslash would break the JSON. The entry is filed under the
    // running platform's name, where the updater looks for it.
    void nlohmann_like_write(const std::string& name, const std::string& version,
                             const std::string& package, std::string signature)
    {
        std::string escaped;
        for (char c : signature)
            escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
        write_file(dir / "www" / name, "{\"version\":\"" + version +
                                           "\",\"notes\":\"Fixes\",\"platforms\":{\"" +
                                           current_update_platform() + "\":{\"url\":\"" + package +
                                           "\",\"signature\":\"" + escaped + "\"}}}");
    }

    // Installing is off unless a test clears test_only, and the target lies in the temporary
    // folder, so no real program is replaced. `key` picks the public key to trust.
    UpdaterOptions options(const std::string& feed_url, const std::string& key = "good.pub")
    {
        UpdaterOptions o;
        o.feed = api::UpdateFeed{feed_url, read_file(dir / key)};
        o.test_only = true;
        o.allow_loopback_http = true;
        o.installed_path = dir / "installed-program";
        return o;
    }

    // Check then download; the failure's step and text, or "" for success.
    std::string check_and_download(Updater& updater)
    {
        auto found = test::run_task(runtime, updater.check());
        if (!found)
            return "check: " + found.error();
        // The check succeeded but offers nothing newer. "none" keeps that apart from "", which
        // means a package was downloaded and verified.
        if (!*found)
            return "none";
        auto downloaded = test::run_task(runtime, updater.download());
        if (!downloaded)
            return std::string(downloaded.error().step == sync::UpdateStep::verify ? "verify: "
                                                                                   : "download: ") +
                   downloaded.error().detail;
        return "";
    }
};

TEST_F(UpdateFeed, AGoodUpdateIsCheckedDownloadedAndInstalled)
{
    auto o = options(feed("good.json", "1.0.1", url("package"), "good.sig"));
    Updater test_copy(runtime, o);
    EXPECT_EQ(check_and_download(test_copy), "");
    EXPECT_EQ(test_copy.install().error(),
              "Test-only mode: the update was downloaded and checked, not installed.");

    write_file(o.installed_path, "the old program\n");
    std::optional<fs::path> restarted;
    o.test_only = false;
    // Records the path instead of starting a program.
    o.restart = [&](const fs::path& p) -> std::expected<void, std::string> {
        restarted = p;
        return {};
    };
    Updater ordinary(runtime, o);
    EXPECT_EQ(check_and_download(ordinary), "");
    ASSERT_TRUE(ordinary.install());
    EXPECT_EQ(read_file(o.installed_path), "the new program, version 1.0.1\n");
    EXPECT_EQ(fs::status(o.installed_path).permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    EXPECT_EQ(restarted, o.installed_path);
    // A successful install uses up the download, so a second call has nothing to install.
    EXPECT_EQ(ordinary.install().error(), "No update has been downloaded.");

    // A new copy that cannot start is a failure the user hears of, not a silent success.
    write_file(o.installed_path, "the old program\n");
    o.restart = [](const fs::path&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("Permission denied"));
    };
    Updater stuck(runtime, o);
    EXPECT_EQ(check_and_download(stuck), "");
    EXPECT_EQ(stuck.install().error(), "WrenHollow couldn't restart into the new version "
                                       "(Permission denied). Quit it and open it again.");
    // The program is replaced before the restart is tried, so the new bytes stay although the
    // restart failed.
    EXPECT_EQ(read_file(o.installed_path), "the new program, version 1.0.1\n");
}

TEST_F(UpdateFeed, EveryBadUpdateIsRefusedWithItsSentence)
{
    // A limit of 0 keeps the default size limit; 8 is below the package's 31 bytes. `expected` is
    // the text check_and_download returns. The feed calls write their manifests while the table is
    // built, before the loop starts.
    struct Case {
        std::string name;
        std::string feed_url;
        std::string key;
        std::size_t limit;
        std::string expected;
    } cases[] = {
        {"another key", feed("other.json", "1.0.1", url("package"), "other.sig"), "good.pub", 0,
         "verify: The update was signed with a different key than this copy trusts."},
        {"changed bytes", feed("tampered.json", "1.0.1", url("tampered"), "tampered.sig"),
         "good.pub", 0, "verify: The update's signature doesn't match its contents."},
        {"signed as an older version", feed("old.json", "1.0.1", url("package"), "old.sig"),
         "good.pub", 0, "verify: The update's signature doesn't name version 1.0.1."},
        {"nothing newer", feed("same.json", "1.0.0", url("package"), "good.sig"), "good.pub", 0,
         "none"},
        {"unreadable version", feed("odd.json", "banana", url("package"), "good.sig"),
         "good.pub", 0, "check: The update feed's answer isn't an update manifest."},
        {"too large", feed("big.json", "1.0.1", url("package"), "good.sig"), "good.pub", 8,
         "download: The update server sent more than expected."},
        {"missing package", feed("gone.json", "1.0.1", url("missing"), "good.sig"), "good.pub", 0,
         "download: Download request failed with status: 404 Not Found"},
        {"cleartext download", feed("http.json", "1.0.1", "http://updates.example/p", "good.sig"),
         "good.pub", 0, "check: Updates must come over https."},
        {"missing feed", url("nothing.json"), "good.pub", 0,
         "check: Update feed request failed with status: 404 Not Found"},
    };
    for (const auto& c : cases) {
        auto o = options(c.feed_url, c.key);
        // With test-only mode off, the failed install below shows that no refused package was
        // kept, not that installing was switched off.
        o.test_only = false;
        if (c.limit)
            o.max_package_bytes = c.limit;
        Updater updater(runtime, o);
        EXPECT_EQ(check_and_download(updater), c.expected) << c.name;
        EXPECT_FALSE(updater.install()) << c.name;
    }
}

} // namespace
} // namespace wh::api
