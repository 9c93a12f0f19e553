/*
 * Keeps folders and files to the user running the program, and replaces file contents through a
 * temporary file and a rename. The two ensure functions share one path: lstat fills a stat
 * structure, check_ours judges it, and set_mode corrects the permission bits it shows. A folder
 * that turns out to be a symbolic link leaves that path and is only inspected. Failures travel
 * back as FileError values, not exceptions of this code's own. write_private_file creates no
 * folder, so the parent must exist before it is called.
 */
#include "platform/private_files.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wh::platform {

namespace fs = std::filesystem;

namespace {

// The error number is a parameter, so a caller can save errno before cleanup calls overwrite it.
FileError os_error(std::string_view doing, const fs::path& path, int error)
{
    std::error_code code(error, std::system_category());
    return FileError{code, path,
                     std::string(doing) + " " + path.string() + ": " + code.message() + "."};
}

// No system call has failed here, so the code is a made-up "operation not permitted" that callers
// can compare with std::errc.
FileError refusal(std::string_view doing, const fs::path& path, std::string_view why)
{
    return FileError{std::make_error_code(std::errc::operation_not_permitted), path,
                     std::string(doing) + " " + path.string() + ": " + std::string(why) + "."};
}

// What lstat shows must be ours and of the kind we expect before any permission is changed.
FileResult<void> check_ours(const struct stat& st, bool folder, std::string_view doing,
                            const fs::path& path)
{
    // lstat describes the link itself, so without this test a link to a good file would be
    // reported as "not an ordinary file".
    if (S_ISLNK(st.st_mode))
        return std::unexpected(refusal(doing, path, "it is a symbolic link"));
    if (folder && !S_ISDIR(st.st_mode))
        return std::unexpected(refusal(doing, path, "it is not a folder"));
    if (!folder && !S_ISREG(st.st_mode))
        return std::unexpected(refusal(doing, path, "it is not an ordinary file"));
    // The effective user counts, so a process running as root refuses files that belong to an
    // ordinary user.
    if (st.st_uid != geteuid())
        return std::unexpected(refusal(doing, path, "it belongs to another user"));
    return {};
}

FileResult<void> set_mode(const struct stat& st, mode_t mode, const fs::path& path)
{
    // The mask 07777 includes the set-ID and sticky bits, so a folder with 02700 is changed to
    // 0700. When the bits already agree, no chmod is made. chmod follows symbolic links, so
    // callers must have ruled out a link first.
    if ((st.st_mode & 07777) != mode && ::chmod(path.c_str(), mode) != 0)
        return std::unexpected(os_error("Couldn't change the permissions of", path, errno));
    return {};
}

// A folder given as a symbolic link (mail kept on another disk) is taken when the link leads
// to a folder that is already private: ours, with permission bits 0700. The link is resolved
// once; the target is checked, never changed.
FileResult<void> check_linked_folder(const fs::path& folder)
{
    constexpr std::string_view doing = "Couldn't use the folder";
    // With a null buffer realpath allocates the result itself, and it must be released with free
    // once it has been copied into `target`.
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (resolved == nullptr)
        return std::unexpected(os_error("Couldn't follow the symbolic link", folder, errno));
    const fs::path target(resolved);
    std::free(resolved);
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0)
        return std::unexpected(os_error("Couldn't read the folder", target, errno));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(
            refusal(doing, folder, "it is a symbolic link to something other than a folder"));
    if (st.st_uid != geteuid())
        return std::unexpected(
            refusal(doing, folder, "it is a symbolic link to a folder of another user"));
    // The comparison is exact: 0750 is refused, and so is 02700.
    if ((st.st_mode & 07777) != 0700)
        return std::unexpected(refusal(
            doing, folder,
            "it is a symbolic link to a folder that others may open (its permissions must be "
            "0700)"));
    return {};
}

} // namespace

FileResult<void> ensure_private_folder(const fs::path& folder)
{
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        // Only ENOENT means that the folder is missing. After another error, such as a denied
        // search, nothing is known about it, so nothing is created.
        if (errno != ENOENT)
            return std::unexpected(os_error("Couldn't read the folder", folder, errno));
        // A bare name such as "mail" has an empty parent, and there is then nothing to create
        // above it.
        if (fs::path parent = folder.parent_path(); !parent.empty()) {
            std::error_code ec;
            fs::create_directories(parent, ec);
            if (ec)
                return std::unexpected(os_error("Couldn't create the folder", parent, ec.value()));
        }
        // EEXIST is accepted because another process may have made the path since the lstat; the
        // second lstat and the checks below judge whatever is there now. The umask can remove bits
        // from 0700, which set_mode puts back at the end.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(os_error("Couldn't create the folder", folder, errno));
        if (::lstat(folder.c_str(), &st) != 0)
            return std::unexpected(os_error("Couldn't read the folder", folder, errno));
    }
    // This must come before check_ours, which refuses every symbolic link.
    if (S_ISLNK(st.st_mode))
        return check_linked_folder(folder);
    if (auto ours = check_ours(st, true, "Couldn't use the folder", folder); !ours)
        return ours;
    return set_mode(st, 0700, folder);
}

FileResult<void> ensure_private_file(const fs::path& file)
{
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return {};
        return std::unexpected(os_error("Couldn't read the file", file, errno));
    }
    if (auto ours = check_ours(st, false, "Couldn't use the file", file); !ours)
        return ours;
    return set_mode(st, 0600, file);
}

FileResult<void> write_private_file(const fs::path& file, std::string_view contents)
{
    fs::path folder = file.parent_path();
    // A bare file name means the current folder; "." also gives the open call at the end a folder
    // it can flush.
    if (folder.empty())
        folder = ".";
    // The temporary file sits beside the target because rename can't cross file systems. For
    // /a/notes the template is /a/.notes.tmp-XXXXXX, and mkstemp overwrites the X's in this string
    // with the name it chose.
    std::string temporary = (folder / ("." + file.filename().string() + ".tmp-XXXXXX")).string();
    int fd = ::mkstemp(temporary.data()); // created 0600
    if (fd < 0)
        return std::unexpected(os_error("Couldn't write a file in", folder, errno));

    auto fail = [&](std::string_view doing, const fs::path& path) {
        // Saved first, because close and unlink may change errno.
        int error = errno;
        if (fd >= 0)
            ::close(fd);
        ::unlink(temporary.c_str());
        return std::unexpected(os_error(doing, path, error));
    };

    const char* data = contents.data();
    std::size_t left = contents.size();
    // write may take fewer bytes than asked: if 4 of 10 are taken, the next round starts 4 bytes
    // further with 6 left. Empty contents skip the loop and give an empty file.
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail("Couldn't write", file);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // a file with incomplete contents.
    if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0)
        return fail("Couldn't write", file);
    int closing = fd;
    // Cleared before close so that `fail` doesn't close the number again; another thread may
    // already have been given it.
    fd = -1;
    if (::close(closing) != 0)
        return fail("Couldn't write", file);
    // If the target is a symbolic link, rename replaces the link itself and leaves the file it led
    // to alone.
    if (::rename(temporary.c_str(), file.c_str()) != 0)
        return fail("Couldn't replace", file);

    // The rename itself is durable only once the folder is flushed.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // From here on an error no longer means the old contents are in place: the new ones are, but
    // they may not survive a crash.
    if (dir < 0)
        return std::unexpected(os_error("Couldn't flush the folder", folder, errno));
    int synced = ::fsync(dir);
    int error = errno;
    ::close(dir);
    if (synced != 0)
        return std::unexpected(os_error("Couldn't flush the folder", folder, error));
    return {};
}

} // namespace wh::platform
