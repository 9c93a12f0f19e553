#pragma once
// The records one rendering of a message body works with: its settings, its result, and the
// counters and sets its rewrite handlers fill.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace wh::reader {

struct ReaderOptions {
    std::string image_proxy_prefix = "wh-img://localhost/?u=";
    // Style text placed before the reader stylesheet (the interface's theme variables).
    std::string extra_style;
    std::string fold_label = "Show the rest of the message";
    bool load_remote_images = false;
    bool dark = false;
};

ReaderOptions default_reader_options();

struct RenderedBody {
    std::string html;
    std::vector<std::string> tracker_hosts;
    std::vector<std::string> removed_link_parameters;
    std::vector<std::string> missing_content_ids;
    std::uint32_t remote_picture_count = 0;
    std::uint32_t blocked_picture_count = 0;
    std::uint32_t tracker_count = 0;
    std::uint32_t cleaned_link_count = 0;
    bool has_remote_content = false;
    bool designed = false;
    bool dark = false;
    bool folded = false;
};

// Filled by the handlers of one rendering, one at a time on one thread.
struct RenderState {
    std::set<std::string> tracker_hosts;
    std::set<std::string> removed_link_parameters;
    std::set<std::string> missing_content_ids;
    std::uint32_t remote_picture_count = 0;
    std::uint32_t blocked_picture_count = 0;
    std::uint32_t tracker_count = 0;
    std::uint32_t cleaned_link_count = 0;
    // Inline pictures written into the document so far, and the bytes their repeats took.
    std::set<std::string> inlined_content_ids;
    std::size_t repeated_inline_bytes = 0;
    // Bare addresses in text turned into links so far.
    std::size_t linked_addresses = 0;
};

// Normalised content id -> ready "data:" address.
using InlinePictureMap = std::map<std::string, std::string>;

// What a picture decision needs of the rendering's settings.
struct PictureContext {
    const std::string& image_proxy_prefix;
    bool load_remote_images;
    const InlinePictureMap& inline_pictures;
};

} // namespace wh::reader
