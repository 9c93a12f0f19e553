/*
 * Lists the family names fontconfig reports and turns a list of names into the JSON text a page
 * starts from. Neither function keeps state between calls.
 */
#include "app/fonts.hpp"

#include "platform/json.hpp"

#include <algorithm>
#include <fontconfig/fontconfig.h>
#include <glib.h>
#include <nlohmann/json.hpp>

namespace wh::app {

std::vector<std::string> installed_font_families()
{
    std::vector<std::string> families;
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    // When either allocation failed the listing is skipped, and the result is an empty list rather
    // than an error.
    FcFontSet* fonts = pattern && objects ? FcFontList(nullptr, pattern, objects) : nullptr;
    if (fonts) {
        for (int i = 0; i < fonts->nfont; ++i) {
            FcChar8* name = nullptr;
            // One font can carry several family names; the index climbs until fontconfig has no
            // further match.
            for (int n = 0;
                 FcPatternGetString(fonts->fonts[i], FC_FAMILY, n, &name) == FcResultMatch; ++n)
                // A name that is not UTF-8 could not be set in CSS anyway.
                if (name && *name &&
                    g_utf8_validate(reinterpret_cast<const char*>(name), -1, nullptr))
                    families.emplace_back(reinterpret_cast<const char*>(name));
        }
        FcFontSetDestroy(fonts);
    }
    if (objects)
        FcObjectSetDestroy(objects);
    if (pattern)
        FcPatternDestroy(pattern);
    // unique drops only neighbouring repeats, so the sort has to come first.
    std::ranges::sort(families);
    families.erase(std::unique(families.begin(), families.end()), families.end());
    return families;
}

std::string page_values_json(const std::vector<std::string>& font_families)
{
    nlohmann::json values = nlohmann::json::object();
    values["fontFamilies"] = font_families;
    return platform::write_json_compact(values);
}

} // namespace wh::app
