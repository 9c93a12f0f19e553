/*
 * Exercises the helpers that keep folders at mode 0700 and files at 0600, on real files in a
 * temporary folder that each test makes for itself. The tests judge by the result on disk as well
 * as by the returned value. Where a link is refused, they also check that its target kept its
 * mode.
 */
#include "platform/private_files.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace wh::platform;
namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir()
    {
        // mkdtemp writes the chosen name over the six X's, so it needs a buffer it may change.
        std::string tmpl = (fs::temp_directory_path() / "wh-private-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

unsigned mode_of(const fs::path& p)
{
    struct stat st {};
    // lstat looks at a link itself and doesn't follow it.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison
    // with 0700 would notice those too.
    return st.st_mode & 07777;
}

std::string read_all(const fs::path& p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST(PlatformPrivateFiles, FoldersAreCreatedOrTightened)
{
    TempDir tmp;
    // Neither "a" nor "b" exists yet, so the parents have to be created as well.
    auto nested = tmp.path / "a" / "b" / "data";
    ASSERT_TRUE(ensure_private_folder(nested));
    EXPECT_EQ(mode_of(nested), 0700u);

    // An existing folder keeps its contents and only loses the extra permissions.
    auto existing = tmp.path / "existing";
    fs::create_directory(existing);
    ::chmod(existing.c_str(), 0755);
    std::ofstream(existing / "keep") << "x";
    ASSERT_TRUE(ensure_private_folder(existing));
    EXPECT_EQ(mode_of(existing), 0700u);
    EXPECT_TRUE(fs::exists(existing / "keep"));
}

TEST(PlatformPrivateFiles, FilesAreTightenedButNeverCreated)
{
    TempDir tmp;
    auto file = tmp.path / "mail.sqlite";
    // A file that doesn't exist counts as success.
    ASSERT_TRUE(ensure_private_file(file));
    EXPECT_FALSE(fs::exists(file));

    std::ofstream(file) << "x";
    ::chmod(file.c_str(), 0644);
    ASSERT_TRUE(ensure_private_file(file));
    EXPECT_EQ(mode_of(file), 0600u);
}

TEST(PlatformPrivateFiles, LinksAndStrangersAreRefused)
{
    TempDir tmp;
    auto target = tmp.path / "target";
    fs::create_directory(target);
    ::chmod(target.c_str(), 0755);
    auto link = tmp.path / "link";
    fs::create_directory_symlink(target, link);

    // The target is open to others at 0755, which is why this link is refused; at 0700 the same
    // link is accepted below.
    auto folder = ensure_private_folder(link);
    ASSERT_FALSE(folder);
    EXPECT_NE(folder.error().message.find("symbolic link"), std::string::npos)
        << folder.error().message;
    EXPECT_EQ(mode_of(target), 0755u); // the link's target is left alone

    // A link to a private folder of ours is the data folder kept elsewhere: taken as it is,
    // also through a second link. A dangling link or a link to a file is refused.
    ::chmod(target.c_str(), 0700);
    EXPECT_TRUE(ensure_private_folder(link));
    auto second = tmp.path / "second-link";
    fs::create_directory_symlink(link, second);
    EXPECT_TRUE(ensure_private_folder(second));
    EXPECT_EQ(mode_of(target), 0700u);
    auto dangling = tmp.path / "dangling";
    fs::create_directory_symlink(tmp.path / "missing", dangling);
    EXPECT_FALSE(ensure_private_folder(dangling));

    auto file_target = tmp.path / "file";
    std::ofstream(file_target) << "x";
    ::chmod(file_target.c_str(), 0644);
    auto file_link = tmp.path / "file-link";
    fs::create_symlink(file_target, file_link);
    EXPECT_FALSE(ensure_private_file(file_link));
    // Changing the mode through the link would have altered the target, so 0644 shows it was not
    // followed.
    EXPECT_EQ(mode_of(file_target), 0644u);

    auto to_file = ensure_private_folder(file_link);
    ASSERT_FALSE(to_file);
    EXPECT_NE(to_file.error().message.find("other than a folder"), std::string::npos);

    auto not_folder = ensure_private_folder(file_target);
    ASSERT_FALSE(not_folder);
    EXPECT_NE(not_folder.error().message.find("not a folder"), std::string::npos);
    EXPECT_FALSE(ensure_private_file(target)); // a folder where a file should be

    // Only root can give a folder away, so this part is skipped for other users.
    if (::geteuid() == 0) {
        auto foreign = tmp.path / "foreign";
        fs::create_directory(foreign);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        auto refused = ensure_private_folder(foreign);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().message.find("another user"), std::string::npos);
        ::chmod(foreign.c_str(), 0700);
        // The folder now has mode 0700, so its owner is the one reason left to refuse the link.
        auto foreign_link = tmp.path / "foreign-link";
        fs::create_directory_symlink(foreign, foreign_link);
        auto linked = ensure_private_folder(foreign_link);
        ASSERT_FALSE(linked);
        EXPECT_NE(linked.error().message.find("another user"), std::string::npos);
    }
}

TEST(PlatformPrivateFiles, WritesReplaceWholeFiles)
{
    TempDir tmp;
    auto file = tmp.path / "compose.json";
    ASSERT_TRUE(write_private_file(file, "{\n  \"a\": 1\n}"));
    EXPECT_EQ(read_all(file), "{\n  \"a\": 1\n}");
    EXPECT_EQ(mode_of(file), 0600u);

    ::chmod(file.c_str(), 0644);
    // The new text is shorter than the old, so any remains of the first write would show up after
    // it. The mode, loosened just before, has to be back at 0600.
    ASSERT_TRUE(write_private_file(file, "short"));
    EXPECT_EQ(read_all(file), "short");
    EXPECT_EQ(mode_of(file), 0600u);

    // No temporary file stays behind.
    int entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(tmp.path))
        ++entries;
    // The one entry is compose.json itself.
    EXPECT_EQ(entries, 1);

    // Writing a file doesn't create the folder it should go in.
    auto missing = write_private_file(tmp.path / "no-such-folder" / "x.json", "x");
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().message.empty());
    EXPECT_EQ(missing.error().message.back(), '.');
}
