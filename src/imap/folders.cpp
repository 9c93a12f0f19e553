/*
 * Turns the server's LIST responses into folder records, and those into the sorted list of folders
 * that can be opened, each with a role. Parsing lower-cases the attributes once, and the later
 * attribute tests count on that. Results of a special-use listing can be merged over the plain one
 * before the final list is built. That last step drops what cannot be selected, works out roles,
 * sorts and removes repeated names. Nothing is kept between calls.
 */
#include "imap/folders.hpp"

#include "imap/text_case.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace wh::imap {

namespace {

// Only the list's side is lower-cased here, so the name passed in must already be lower case,
// backslash included.
bool has_attribute(const std::vector<std::string>& attributes, std::string_view lower_name)
{
    return std::ranges::any_of(attributes,
                               [&](const std::string& a) { return ascii_lower(a) == lower_name; });
}

} // namespace

std::optional<RemoteFolder> remote_folder_from(const Response& response)
{
    // The count is tested first because the later tests index values 0 to 2: attributes,
    // delimiter, name.
    if (response.kind != Response::Kind::data || response.name != "LIST" ||
        response.values.size() < 3 || !response.values[0].is_list() ||
        !response.values[2].is_text()) {
        return std::nullopt;
    }
    // A name with a NUL (only a literal can carry one) is no folder any command could name,
    // and the store refuses it: kept, it would fail the storing of all the others.
    if (response.values[2].text.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    RemoteFolder folder;
    for (const auto& attribute : response.values[0].items) {
        if (attribute.is_text() || attribute.is_nil()) {
            folder.attributes.push_back(ascii_lower(attribute.text));
        }
    }
    // A NIL delimiter leaves the field unset, and folder_role_of then takes the whole name as one
    // segment.
    if (response.values[1].is_text()) {
        folder.delimiter = response.values[1].text;
    }
    folder.name = response.values[2].text;
    return folder;
}

// Compares exactly, without lower-casing, so it needs attributes in the form remote_folder_from
// stores.
bool is_selectable(const std::vector<std::string>& attributes)
{
    return std::ranges::none_of(
        attributes, [](const std::string& a) { return a == "\\noselect" || a == "\\nonexistent"; });
}

// The first rule that matches decides: the full name "inbox", then an attribute, then the last
// segment of the name. So INBOX stays the inbox whatever its attributes say, and a server's mark
// outweighs a guess from the name.
FolderRole folder_role_of(std::string_view name, const std::optional<std::string>& delimiter,
                          const std::vector<std::string>& attributes)
{
    if (ascii_lower(name) == "inbox") {
        return FolderRole::inbox;
    }
    static constexpr std::array<std::pair<std::string_view, FolderRole>, 7> by_attribute = {{
        {"\\inbox", FolderRole::inbox},
        {"\\sent", FolderRole::sent},
        {"\\drafts", FolderRole::drafts},
        {"\\archive", FolderRole::archive},
        {"\\all", FolderRole::archive},
        {"\\trash", FolderRole::trash},
        {"\\junk", FolderRole::junk},
    }};
    // The table's order is the precedence, not the order the server sent: a folder with both
    // \trash and \archive becomes archive.
    for (const auto& [attribute, role] : by_attribute) {
        if (has_attribute(attributes, attribute)) {
            return role;
        }
    }
    std::string_view segment = name;
    if (delimiter && !delimiter->empty()) {
        // "INBOX.Trash" with delimiter "." is found at 5, so the segment starts at 6 and is
        // "Trash". A name ending in the delimiter gives an empty segment, which matches no word.
        const auto at = name.rfind(*delimiter);
        if (at != std::string_view::npos) {
            segment = name.substr(at + delimiter->size());
        }
    }
    static constexpr std::array<std::pair<std::string_view, FolderRole>, 18> by_name = {{
        {"bin", FolderRole::trash},
        {"sent", FolderRole::sent},
        {"junk", FolderRole::junk},
        {"spam", FolderRole::junk},
        {"draft", FolderRole::drafts},
        {"drafts", FolderRole::drafts},
        {"trash", FolderRole::trash},
        {"archive", FolderRole::archive},
        {"archives", FolderRole::archive},
        {"all mail", FolderRole::archive},
        {"sent mail", FolderRole::sent},
        {"sent items", FolderRole::sent},
        {"sent messages", FolderRole::sent},
        {"bulk mail", FolderRole::junk},
        {"junk email", FolderRole::junk},
        {"junk e-mail", FolderRole::junk},
        {"deleted items", FolderRole::trash},
        {"deleted messages", FolderRole::trash},
    }};
    const auto lower = utf8_lower(segment);
    // The whole segment must equal a word: "Sent Items" is sent, while "Sent 2020" falls through
    // to other.
    for (const auto& [word, role] : by_name) {
        if (lower == word) {
            return role;
        }
    }
    return FolderRole::other;
}

void merge_special_use(std::vector<RemoteFolder>& plain, std::vector<RemoteFolder> special)
{
    // By name, the position of each marked folder's last listing: a name listed twice counts
    // where it was listed last. One pass over each list, however many folders there are.
    std::unordered_map<std::string_view, std::size_t> last;
    last.reserve(special.size());
    for (std::size_t i = 0; i < special.size(); ++i) {
        last[special[i].name] = i;
    }
    // This must run before the appending below, since the appended folders have names in `last`
    // too and would be erased again. With plain A, B, C and special B, D, B, what remains here is
    // A, C, and the end result is A, C, D and the second B.
    std::erase_if(plain, [&](const RemoteFolder& f) { return last.contains(f.name); });
    // The map has no useful order, so the positions are marked here and walked by index to append
    // in the order received.
    std::vector<bool> kept(special.size(), false);
    for (const auto& [name, position] : last) {
        kept[position] = true;
    }
    // The names in `last` view `special`: nothing moves out of it before this point.
    last.clear();
    for (std::size_t i = 0; i < special.size(); ++i) {
        if (kept[i]) {
            plain.push_back(std::move(special[i]));
        }
    }
}

FolderList folder_list_from(const std::vector<RemoteFolder>& folders)
{
    FolderList out;
    for (const auto& folder : folders) {
        // Filtering comes before duplicates are removed, so an unselectable listing cannot
        // displace a selectable one of the same name.
        if (is_selectable(folder.attributes)) {
            out.emplace_back(folder.name,
                             folder_role_of(folder.name, folder.delimiter, folder.attributes));
        }
    }
    // std::string compares as unsigned bytes through char_traits<char>::compare (memcmp).
    std::ranges::stable_sort(out, [](const auto& a, const auto& b) { return a.first < b.first; });
    // Only neighbours are compared, which the sort by name makes sufficient. The sort is stable,
    // so of equal names the one listed first keeps its role.
    out.erase(std::unique(out.begin(), out.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              out.end());
    return out;
}

} // namespace wh::imap
