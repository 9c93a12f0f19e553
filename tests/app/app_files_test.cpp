#include "app/framework/app_files.hpp"
#include "app/framework/application.hpp"

#include <gtest/gtest.h>

namespace fw = wh::app::framework;

TEST(AppFiles, RequestPathsMapOntoTheResourceFolder)
{
    struct Case {
        const char* path;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"/", "/ui/index.html"},
        {"", "/ui/index.html"},
        {"/index.html", "/ui/index.html"},
        {"/assets/index-abc.js", "/ui/assets/index-abc.js"},
        {"//assets/a.css", "/ui/assets/a.css"},
        {"/../secret", std::nullopt},
        {"/assets/../../x", std::nullopt},
        {"/assets/./a.js", std::nullopt},
        {"/assets//a.js", std::nullopt},
        {"/assets/", std::nullopt},
        {"/a\\b.js", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fw::resource_path_for("/ui/", c.path), c.expected) << c.path;
    EXPECT_EQ(fw::resource_path_for("/ui", "/a.js"), "/ui/a.js");
}

TEST(AppFiles, ContentTypesFollowTheExtension)
{
    struct Case {
        const char* name;
        const char* type;
    };
    const Case cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"/assets/index-1a2b.js", "text/javascript; charset=utf-8"},
        {"/assets/INDEX.CSS", "text/css; charset=utf-8"},
        {"font.woff2", "font/woff2"},
        {"logo.svg", "image/svg+xml"},
        {"archive.tar.gz", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {"/dir.v2/README", "application/octet-stream"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fw::content_type_for(c.name), c.type) << c.name;
}

TEST(AppFiles, AppUrlsNeverDoubleTheSlash)
{
    EXPECT_EQ(fw::app_url("index.html"), "whapp://localhost/index.html");
    EXPECT_EQ(fw::app_url("/index.html"), "whapp://localhost/index.html");
    EXPECT_EQ(fw::app_url(""), "whapp://localhost/");
}
