#include "core/url.hpp"

#include <gtest/gtest.h>

namespace {

using wh::core::parse_url;
using wh::core::UrlHostKind;

struct Case {
    const char* input;
    const char* href; // nullptr: the input is refused
    const char* host;
};

// Inputs whose readings browsers agree on; the host column is what a fetch would connect to.
const Case cases[] = {
    {"http://example.com", "http://example.com/", "example.com"},
    {"HTTP://EXAMPLE.com:80/a", "http://example.com/a", "example.com"},
    {"https://example.com:8443/", "https://example.com:8443/", "example.com"},
    {"  https://example.com/ \x01", "https://example.com/", "example.com"},
    {"ht\ttp://exa\nmple.com/p\rath", "http://example.com/path", "example.com"},
    {"http:\\\\example.com\\a\\b", "http://example.com/a/b", "example.com"},
    {"http:/example.com/", "http://example.com/", "example.com"},
    {"http:example.com/", "http://example.com/", "example.com"},
    {"https://user:pa ss@example.com/", "https://user:pa%20ss@example.com/", "example.com"},
    {"https://a@b@evil.example/", "https://a%40b@evil.example/", "evil.example"},
    {"http://127.1/", "http://127.0.0.1/", "127.0.0.1"},
    {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1"},
    {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1"},
    {"http://0177.0.0.1/", "http://127.0.0.1/", "127.0.0.1"},
    {"http://127.0.0.1./", "http://127.0.0.1/", "127.0.0.1"},
    {"http://%31%32%37.0.0.1/", "http://127.0.0.1/", "127.0.0.1"},
    {"http://[::1]/", "http://[::1]/", "[::1]"},
    {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/", "[::1]"},
    {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/", "[::ffff:7f00:1]"},
    {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", "[2001:db8::1:0:0:1]"},
    {"http://EXAMPLE.%63om/", "http://example.com/", "example.com"},
    {"http://b\xC3\xBC"
     "cher.example/",
     "http://xn--bcher-kva.example/", "xn--bcher-kva.example"},
    {"http://example.com/a/./b/../c/%2e%2E/d", "http://example.com/a/d", "example.com"},
    {"http://example.com/a b?q=a b#f g", "http://example.com/a%20b?q=a%20b#f%20g", "example.com"},
    {"http://example.com/?q='x'", "http://example.com/?q=%27x%27", "example.com"},
    {"mailto:Anna@Example.com", "mailto:Anna@Example.com", ""},
    {"tel:+1 555", "tel:+1 555", ""},
    {"javascript:alert(1)", "javascript:alert(1)", ""},
    {"file:///etc/passwd", "file:///etc/passwd", ""},
    {"foo://Host/x", "foo://Host/x", "Host"},
    {"http://", nullptr, nullptr},
    {"http://user@/", nullptr, nullptr},
    {"http://exa mple.com/", nullptr, nullptr},
    {"http://exa<mple.com/", nullptr, nullptr},
    {"http://example.com:65536/", nullptr, nullptr},
    {"http://example.com:8a/", nullptr, nullptr},
    {"http://1.2.3.4.5/", nullptr, nullptr},
    {"http://256.0.0.1/", nullptr, nullptr},
    {"http://0x100000000/", nullptr, nullptr},
    {"http://1.2.3.09/", nullptr, nullptr},
    {"http://[::1/", nullptr, nullptr},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, nullptr},
    {"http://ex%00ample.com/", nullptr, nullptr},
    {"//example.com/", nullptr, nullptr},
    {"example.com", nullptr, nullptr},
    {"", nullptr, nullptr},
};

TEST(UrlParser, ReadsAddressesTheWayBrowsersDo)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = parse_url(c.input);
        if (!c.href) {
            EXPECT_FALSE(url) << url->href();
            continue;
        }
        ASSERT_TRUE(url);
        EXPECT_EQ(url->href(), c.href);
        EXPECT_EQ(url->host, c.host);
    }
}

TEST(UrlParser, ExposesHostKindAndAddressForChecks)
{
    auto v4 = parse_url("http://0x7f.1:81/");
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->host_kind, UrlHostKind::ipv4);
    EXPECT_EQ(v4->ipv4, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
    EXPECT_EQ(v4->port_or_default(), 81);

    auto v6 = parse_url("https://[::1]/");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host_kind, UrlHostKind::ipv6);
    EXPECT_EQ(v6->ipv6[7], 1);
    EXPECT_EQ(v6->port_or_default(), 443);

    auto name = parse_url("https://Example.com/");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->host_kind, UrlHostKind::domain);
    EXPECT_EQ(parse_url("mailto:a@b")->host_kind, UrlHostKind::none);
    EXPECT_TRUE(parse_url("mailto:a@b")->opaque_path);
}

} // namespace
