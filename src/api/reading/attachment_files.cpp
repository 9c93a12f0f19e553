#include "api/reading/attachment_files.hpp"

#include "core/records.hpp"
#include "core/unicode.hpp"
#include "mime/parts.hpp"
#include "mime/safety.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wh::api::saving {

namespace {

// Tries up to this number before giving up: an existing file is never overwritten.
constexpr unsigned last_number = 9999;
// The longest name one folder entry takes on the usual Linux file systems, in bytes.
constexpr std::size_t longest_name = 255;
// A longer "extension" is no extension worth keeping when a name has to be cut.
constexpr std::size_t longest_kept_extension = 32;

std::string_view last_component(std::string_view name)
{
    const auto cut = name.find_last_of("/\\");
    return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

std::string trim_trailing_dots_and_spaces(std::string text)
{
    while (!text.empty() && (text.back() == '.' || text.back() == ' '))
        text.pop_back();
    return text;
}

bool is_reserved_device_name(std::string_view name)
{
    auto stem = core::trim_white_space(name.substr(0, name.find('.')));
    std::string upper(stem);
    for (auto& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    for (const auto* reserved : {"CON", "PRN", "AUX", "NUL"})
        if (upper == reserved)
            return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
           upper[3] >= '0' && upper[3] <= '9';
}

// The name's stem and its extension with the dot; a leading dot starts no extension.
std::pair<std::string_view, std::string_view> split_extension(std::string_view name)
{
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

// `stem` followed by `tail`, the stem cut at a character boundary where both would not fit
// into one name.
std::string fit_name(std::string_view stem, std::string_view tail)
{
    std::size_t end = stem.size();
    if (stem.size() + tail.size() > longest_name) {
        const auto room = longest_name - std::min(tail.size(), longest_name);
        end = 0;
        while (end < stem.size()) {
            const auto length = core::unicode::decode_at(stem, end).len;
            if (end + length > room)
                break;
            end += length;
        }
    }
    std::string out(stem.substr(0, end));
    out += tail;
    return out;
}

// A name too long for the disk keeps its start and a short extension.
std::string fit_file_name(std::string name)
{
    if (name.size() <= longest_name)
        return name;
    const auto [stem, extension] = split_extension(name);
    const bool keep_extension = !extension.empty() && extension.size() <= longest_kept_extension;
    auto fitted = trim_trailing_dots_and_spaces(keep_extension ? fit_name(stem, extension)
                                                               : fit_name(name, {}));
    // A start made only of dots and spaces leaves nothing once cut.
    return fitted.empty() ? std::string("attachment") : fitted;
}

std::string system_error_text(int error)
{
    return std::strerror(error);
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(system_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::fsync(fd) != 0)
        return std::unexpected(system_error_text(errno));
    return {};
}

} // namespace

std::string safe_file_name(std::string_view name)
{
    const auto last = last_component(name);
    std::string kept;
    kept.reserve(last.size());
    for (std::size_t i = 0; i < last.size(); ++i) {
        const auto c = static_cast<unsigned char>(last[i]);
        if (c < 0x20 || c == 0x7F)
            continue;
        // U+0080 to U+009F are the two bytes C2 80 to C2 9F.
        if (c == 0xC2 && i + 1 < last.size()) {
            const auto next = static_cast<unsigned char>(last[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                ++i;
                continue;
            }
        }
        if (std::string_view("\"*:<>?|").find(static_cast<char>(c)) != std::string_view::npos)
            continue;
        kept.push_back(static_cast<char>(c));
    }
    auto result = trim_trailing_dots_and_spaces(std::string(core::trim_white_space(kept)));
    if (result.empty() || result == "." || result == "..")
        result = "attachment";
    if (is_reserved_device_name(result))
        return "_" + result;
    return result;
}

std::string attachment_file_name(std::string_view name, std::string_view mime_type)
{
    const auto visible = mime::strip_bidi_controls(name);
    auto result = mime::strip_control_chars(last_component(visible));
    if (result.empty() || result == "." || result == "..")
        result = "attachment";
    if (!mime::file_extension(result))
        if (auto extension = mime::extension_for_mime_type(mime_type))
            result += "." + *extension;
    return fit_file_name(safe_file_name(result));
}

std::string mail_file_name(std::string_view name, std::string_view mime_type)
{
    auto result = attachment_file_name(name, mime_type);
    // Each round is shorter by at least the dot it removes.
    while (result.starts_with('.')) {
        const auto kept = result.find_first_not_of(". ");
        result = attachment_file_name(
            kept == std::string::npos ? std::string_view() : std::string_view(result).substr(kept),
            mime_type);
    }
    return result;
}

std::string numbered_file_name(std::string_view name, unsigned number)
{
    const auto [stem, extension] = split_extension(name);
    const auto counter = fmt::format(" ({})", number);
    if (stem.size() + counter.size() + extension.size() <= longest_name)
        return fmt::format("{}{}{}", stem, counter, extension);
    if (extension.size() <= longest_kept_extension)
        return fit_name(stem, counter + std::string(extension));
    return fit_name(name, counter);
}

std::expected<std::filesystem::path, std::string>
write_new_file(const std::filesystem::path& folder, std::string_view name, std::string_view bytes)
{
    for (unsigned number = 1; number <= last_number; ++number) {
        const auto path =
            folder / (number == 1 ? std::string(name) : numbered_file_name(name, number));
        // O_EXCL refuses every existing name, a dangling link included; O_NOFOLLOW makes sure
        // no link is ever followed.
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return std::unexpected(system_error_text(errno));
        }
        auto written = write_all(fd, bytes);
        ::close(fd);
        if (!written) {
            ::unlink(path.c_str());
            return std::unexpected(written.error());
        }
        return path;
    }
    return std::unexpected(
        fmt::format("Every name for {} in {} is taken already.", name, folder.string()));
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes)
{
    auto folder = path.parent_path();
    if (folder.empty())
        folder = ".";
    std::string temporary =
        (folder / fit_name("." + path.filename().string(), ".part-XXXXXX")).string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return std::unexpected(system_error_text(errno));
    auto written = write_all(fd, bytes);
    ::close(fd);
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0)
        written = std::unexpected(system_error_text(errno));
    if (!written)
        ::unlink(temporary.c_str());
    return written;
}

} // namespace wh::api::saving
