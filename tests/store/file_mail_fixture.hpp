#pragma once
// The message-row helpers of IntelDatabase over a database file in a fresh temporary folder,
// so reads go through the store's own reader connections as they do in the program.

#include "intel_fixture.hpp"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace wh::test {

class FileMailDatabase : public IntelDatabase {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/wh-store-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        auto opened = store::MailStore::open(root);
        ASSERT_TRUE(opened) << opened.error().sentence();
        db = *opened;
        add_account("acct-1", "me@example.com");
    }
    void TearDown() override
    {
        db.reset();
        std::filesystem::remove_all(root);
    }

    std::filesystem::path root;
};

} // namespace wh::test
