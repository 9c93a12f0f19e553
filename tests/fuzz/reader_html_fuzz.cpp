// fuzz-libs: wh_reader
// The HTML of received mail made into the reader's document: it never fails, and whatever the
// markup, nothing in the result can run script, navigate by itself or load anything except
// through the picture proxy. The first byte picks the settings; the rest is the mail's HTML,
// also rendered as plain text.
#include "../reader/readback.hpp"
#include "reader/sanitize.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

void check(const wh::reader::RenderedBody& rendered, const char* what)
{
    const wh::test::Readback readback(wh::test::rendered_body(rendered.html));
    if (readback.problems().empty())
        return;
    std::fprintf(stderr, "%s: %s\n", what, readback.problems().front().c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    wh::reader::ReaderOptions options;
    options.load_remote_images = (data[0] & 1) != 0;
    options.dark = (data[0] & 2) != 0;
    const wh::reader::InlinePictureMap pictures = {{"logo", "data:image/png;base64,AAAA"}};
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    check(wh::reader::render_html_body(input, pictures, options), "html");
    check(wh::reader::render_message_body(std::nullopt, input, pictures, options), "plain");
    return 0;
}
