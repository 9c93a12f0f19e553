/*
 * Changes the case of text in two ways: by Unicode rules through GLib, where the byte length may
 * change, or by shifting only ASCII letters, where the length and the other bytes stay as they
 * are.
 */
#include "imap/text_case.hpp"

#include <glib.h>
#include <memory>

namespace wh::imap {

namespace {

std::string mapped(std::string_view text, bool to_upper)
{
    // The view need not end in a zero byte, so its length is passed; the repaired copy does, hence
    // the -1 below.
    std::unique_ptr<gchar, decltype(&g_free)> valid(
        g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())), g_free);
    std::unique_ptr<gchar, decltype(&g_free)> out(
        to_upper ? g_utf8_strup(valid.get(), -1) : g_utf8_strdown(valid.get(), -1), g_free);
    return out.get();
}

} // namespace

std::string utf8_lower(std::string_view text)
{
    return mapped(text, false);
}
std::string utf8_upper(std::string_view text)
{
    return mapped(text, true);
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string ascii_upper(std::string_view text)
{
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

} // namespace wh::imap
