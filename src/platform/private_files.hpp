#pragma once
// Files that belong to the user alone: folders with permission bits 0700, files with 0600.
//
// An existing path is trusted only when lstat shows the expected kind of object owned by the
// user running the program; a symbolic link, another user's folder or a file where a folder
// should be is refused with a sentence saying so, and nothing is changed.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace wh::platform {

struct FileError {
    std::error_code code; // the operating system's error, when there is one
    std::filesystem::path path;
    std::string message; // a complete sentence: "Couldn't create the folder /x: ..."
};

template <class T> using FileResult = std::expected<T, FileError>;

// Creates the folder (and missing parents, with ordinary permissions) with 0700, or makes an
// existing folder of ours 0700. The folder itself may be a symbolic link to a folder of ours
// that is already 0700 (the mail kept on another disk); a link to anything else is refused.
FileResult<void> ensure_private_folder(const std::filesystem::path& folder);
// Sets an existing file of ours to 0600. A missing file is not an error and is not created.
FileResult<void> ensure_private_file(const std::filesystem::path& file);
// Replaces the file's contents whole: writes a temporary file (0600) in the same folder, flushes
// it to disk, renames it over the target and flushes the folder, so a crash leaves either the
// old contents or the new ones.
FileResult<void> write_private_file(const std::filesystem::path& file, std::string_view contents);

} // namespace wh::platform
