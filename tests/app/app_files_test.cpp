/*
 * Checks how request paths, file names and app addresses are turned into strings, then how the web
 * view's default data folders are locked down on disk. The first three tests compare pure
 * functions with tables of expected values. The last one works on real folders and its steps build
 * on each other: folders are created, loosened, tightened again, and then a link is planted for
 * the refusal cases.
 */
#include "app/framework/app_files.hpp"
#include "app/framework/application.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fw = wh::app::framework;

TEST(AppFiles, RequestPathsMapOntoTheResourceFolder)
{
    struct Case {
        const char* path;
        std::optional<std::string> expected;
    };
    // Only an empty path or a bare slash means the index page. Extra slashes at the front are
    // dropped, while an empty segment further in, as in "/assets//a.js" or the trailing slash of
    // "/assets/", is refused.
    const Case cases[] = {
        {"/", "/ui/index.html"},
        {"", "/ui/index.html"},
        {"/index.html", "/ui/index.html"},
        {"/assets/index-abc.js", "/ui/assets/index-abc.js"},
        {"//assets/a.css", "/ui/assets/a.css"},
        {"/../secret", std::nullopt},
        {"/assets/../../x", std::nullopt},
        {"/assets/./a.js", std::nullopt},
        {"/assets//a.js", std::nullopt},
        {"/assets/", std::nullopt},
        {"/a\\b.js", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fw::resource_path_for("/ui/", c.path), c.expected) << c.path;
    EXPECT_EQ(fw::resource_path_for("/ui", "/a.js"), "/ui/a.js");
}

TEST(AppFiles, ContentTypesFollowTheExtension)
{
    struct Case {
        const char* name;
        const char* type;
    };
    // Only the last extension counts, in either case, and a dot in a folder name is none:
    // "/dir.v2/README" falls back to the general binary type.
    const Case cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"/assets/index-1a2b.js", "text/javascript; charset=utf-8"},
        {"/assets/INDEX.CSS", "text/css; charset=utf-8"},
        {"font.woff2", "font/woff2"},
        {"logo.svg", "image/svg+xml"},
        {"archive.tar.gz", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {"/dir.v2/README", "application/octet-stream"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fw::content_type_for(c.name), c.type) << c.name;
}

TEST(AppFiles, AppUrlsNeverDoubleTheSlash)
{
    EXPECT_EQ(fw::app_url("index.html"), "whapp://localhost/index.html");
    EXPECT_EQ(fw::app_url("/index.html"), "whapp://localhost/index.html");
    EXPECT_EQ(fw::app_url(""), "whapp://localhost/");
}

TEST(AppFiles, DefaultWebDataFoldersAreOwnerOnly)
{
    namespace fs = std::filesystem;
    const fs::path root =
        fs::path(::testing::TempDir()) / ("web-data-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path data = root / "share", cache = root / "cache";
    // A failed stat gives 0, so a missing folder can't pass for an owner-only one.
    auto mode_of = [](const fs::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
    };

    // Missing: made owner-only, parents included.
    ASSERT_TRUE(fw::private_default_web_data(data, cache, "wrenhollow"));
    EXPECT_EQ(mode_of(data / "wrenhollow"), 0700u);
    EXPECT_EQ(mode_of(cache / "wrenhollow"), 0700u);

    // Left readable by an earlier run: tightened, and what is kept there stays.
    fs::permissions(data / "wrenhollow", fs::perms(0755));
    fs::permissions(cache / "wrenhollow", fs::perms(0755));
    fs::create_directories(data / "wrenhollow" / "localstorage");
    std::ofstream(data / "wrenhollow" / "localstorage" / "kept") << "prefs";
    ASSERT_TRUE(fw::private_default_web_data(data, cache, "wrenhollow"));
    EXPECT_EQ(mode_of(data / "wrenhollow"), 0700u);
    EXPECT_EQ(mode_of(cache / "wrenhollow"), 0700u);
    EXPECT_TRUE(fs::exists(data / "wrenhollow" / "localstorage" / "kept"));

    // A link to a folder others can read, or a name that leaves the folder, is refused.
    fs::create_directories(root / "open");
    fs::permissions(root / "open", fs::perms(0755));
    fs::create_directory_symlink(root / "open", cache / "linked");
    // The link exists under the cache folder only, so checking the data folder alone would let
    // "linked" through.
    for (const char* program : {"linked", "", "..", "a/b"})
        EXPECT_FALSE(fw::private_default_web_data(data, cache, program)) << program;
    // The refused call must not have tightened the folder behind the link either.
    EXPECT_EQ(mode_of(root / "open"), 0755u);
    fs::remove_all(root);
}
