/*
 * Decides what a picture address in a message becomes in the rendered document: a proxied remote
 * address, an embedded data address, the address itself, or nothing. add_inline_image fills the
 * map of embedded pictures, which must happen before picture_source looks them up; both sides
 * normalize the content id so that the keys meet. RenderState carries the counts, the missing ids
 * and the bytes spent on repeats from one call to the next.
 */
#include "reader/addresses.hpp"

#include "core/mailto.hpp"
#include "core/records.hpp"
#include "core/unicode.hpp"
#include "reader/urls.hpp"

#include <openssl/evp.h>

namespace wh::reader {

namespace {

// What repeated uses of inline pictures may add to one document.
constexpr std::size_t repeated_inline_budget = 16u << 20;

std::string_view strip_angle_brackets(std::string_view id)
{
    while (!id.empty() && id.front() == '<')
        id.remove_prefix(1);
    while (!id.empty() && id.back() == '>')
        id.remove_suffix(1);
    return id;
}

bool is_type_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Expects lower-case input, as capitals are refused. A second slash fails the character test, and
// so do ";" and ",", which would alter the data address the type is put into.
bool is_plain_mime_type(std::string_view type)
{
    auto slash = type.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size())
        return false;
    for (std::size_t i = 0; i < type.size(); ++i)
        if (i != slash && !is_type_char(type[i]))
            return false;
    return true;
}

std::string base64(std::string_view bytes)
{
    // Every started group of three bytes takes four characters: 3 bytes give 4, 4 bytes give 8.
    // EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

} // namespace

PictureAddress classify_picture_address(std::string_view address)
{
    address = core::trim_white_space(address);
    if (address.starts_with("//"))
        return {PictureKind::remote, "https:" + std::string(address)};
    if (address.starts_with("#"))
        return {PictureKind::fragment, std::string(address)};
    auto scheme = url_scheme(address);
    if (!scheme)
        return {};
    if (*scheme == "http" || *scheme == "https")
        return {PictureKind::remote, std::string(address)};
    if (*scheme == "data")
        return {PictureKind::data, std::string(address)};
    if (*scheme == "cid") {
        auto id = strip_angle_brackets(core::trim_white_space(address.substr(4)));
        return {PictureKind::content_id, core::percent_decode_or_keep(id)};
    }
    return {};
}

// Trims outside and inside the brackets, so " < Logo@X > " becomes "logo@x".
std::string normalize_content_id(std::string_view id)
{
    return core::unicode::ascii_lower(
        core::trim_white_space(strip_angle_brackets(core::trim_white_space(id))));
}

std::optional<std::string> picture_source(RenderState& state, const PictureContext& context,
                                          std::string_view address, bool in_font_face)
{
    auto picture = classify_picture_address(address);
    switch (picture.kind) {
    case PictureKind::remote:
        // A remote font-face source is dropped before the counters, so it appears in neither the
        // remote nor the blocked count.
        if (in_font_face)
            return std::nullopt;
        ++state.remote_picture_count;
        if (context.load_remote_images)
            return proxy_address(context.image_proxy_prefix, picture.address);
        ++state.blocked_picture_count;
        return std::nullopt;
    case PictureKind::content_id: {
        auto found = context.inline_pictures.find(normalize_content_id(picture.address));
        if (found != context.inline_pictures.end()) {
            // Each use writes the whole picture again: a few kilobytes of HTML naming one large
            // picture thousands of times would make a document of gigabytes. Every picture
            // shows at least once; repeats show while their bytes stay within the budget.
            if (state.inlined_content_ids.insert(found->first).second)
                return found->second;
            // Comparing with what is left avoids a sum that could overflow, and keeps the total
            // within the budget. With a 10 MiB address text the first use is free, the second
            // brings the total to 10 MiB, and the third is refused because only 6 MiB remain.
            if (found->second.size() > repeated_inline_budget - state.repeated_inline_bytes)
                return std::nullopt;
            state.repeated_inline_bytes += found->second.size();
            return found->second;
        }
        // Records the id as the address gave it, with its case kept, not the normalized key.
        state.missing_content_ids.insert(picture.address);
        return std::nullopt;
    }
    case PictureKind::data:
    case PictureKind::fragment:
        return picture.address;
    case PictureKind::refused:
        break;
    }
    return std::nullopt;
}

void add_inline_image(InlinePictureMap& map, std::string_view content_id,
                      std::string_view mime_type, std::string_view bytes)
{
    auto id = normalize_content_id(content_id);
    if (id.empty())
        return;
    auto type = core::unicode::ascii_lower(core::trim_white_space(mime_type));
    if (!is_plain_mime_type(type))
        type = "application/octet-stream";
    // A later picture with the same normalized id replaces the earlier one.
    map[id] = "data:" + type + ";base64," + base64(bytes);
}

} // namespace wh::reader
