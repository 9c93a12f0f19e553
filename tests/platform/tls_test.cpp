/*
 * Checks which host texts become a TLS server name, and what building a client context reports
 * when root certificates cannot be loaded. The TlsRoots fixture supplies a scratch directory, and
 * its tests point SSL_CERT_FILE and SSL_CERT_DIR into it. Both variables belong to the process, so
 * each test sets the two itself before asking for a context.
 */
#include "platform/tls.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>

namespace wh::platform {
namespace {

TEST(TlsServerName, AcceptsHostNamesAndAddressesOnly)
{
    struct Case {
        const char* host;
        const char* name; // nullptr: refused
        bool is_ip;
    };
    // Brackets are taken off whatever they enclose, so is_ip depends on the text inside them. A
    // trailing dot stays in the name.
    const Case cases[] = {
        {"imap.example.com", "imap.example.com", false},
        {"localhost", "localhost", false},
        {"mail.example.com.", "mail.example.com.", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"[::1]", "::1", true},
        {"::1", "::1", true},
        {"[fe80::1]", "fe80::1", true},
        {"", nullptr, false},
        {"[]", nullptr, false},
        {"bad host", nullptr, false},
        {"-lead.example.com", nullptr, false},
        {"trail-.example.com", nullptr, false},
        {"a..b", nullptr, false},
        {"[imap.example.com]", "imap.example.com", false},
        {"host:993", nullptr, false},
        {"xn--bcher-kva.example", "xn--bcher-kva.example", false},
    };
    for (const auto& c : cases) {
        auto got = tls_server_name(c.host);
        if (c.name == nullptr) {
            ASSERT_FALSE(got) << c.host;
            EXPECT_EQ(got.error(), "dns: not a host name");
        } else {
            ASSERT_TRUE(got) << c.host;
            EXPECT_EQ(got->name, c.name);
            EXPECT_EQ(got->is_ip, c.is_ip) << c.host;
        }
    }
    // A DNS label holds at most 63 characters, so these two lines test both sides of the limit.
    EXPECT_FALSE(tls_server_name(std::string(64, 'a') + ".com"));
    EXPECT_TRUE(tls_server_name(std::string(63, 'a') + ".com"));
}

class TlsRoots : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes running at the same time out of each other's
        // directory.
        dir_ =
            std::filesystem::temp_directory_path() / ("wh-tls-roots-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(TlsRoots, ReportsARootFileThatCannotBeRead)
{
    auto bad = dir_ / "roots.pem";
    // The unnamed stream closes at the end of this statement, so the whole file is written before
    // the context reads it.
    std::ofstream(bad)
        << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
    ::setenv("SSL_CERT_FILE", bad.c_str(), 1);
    ::setenv("SSL_CERT_DIR", (dir_ / "none").c_str(), 1);
    auto ctx = make_tls_client_context();
    ASSERT_FALSE(ctx);
    EXPECT_NE(ctx.error().find("cannot load root certificates from " + bad.string()),
              std::string::npos)
        << ctx.error();
}

TEST_F(TlsRoots, ReportsThatNoRootsExist)
{
    ::setenv("SSL_CERT_FILE", (dir_ / "missing.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", (dir_ / "missing").c_str(), 1);
    auto ctx = make_tls_client_context();
    ASSERT_FALSE(ctx);
    EXPECT_NE(ctx.error().find("no root certificates found"), std::string::npos) << ctx.error();
    // The shared context keeps its first outcome.
    auto first = shared_tls_client_context();
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    // The variables are gone by now, so a fresh attempt could find the system's roots; an equal
    // error shows the stored outcome was returned. This needs the first shared call of the process
    // to be the one above.
    auto second = shared_tls_client_context();
    ASSERT_FALSE(first);
    ASSERT_FALSE(second);
    EXPECT_EQ(first.error(), second.error());
}

} // namespace
} // namespace wh::platform
