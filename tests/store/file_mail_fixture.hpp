#pragma once
// The message-row helpers of the store fixtures over a database file in a fresh temporary
// folder, so reads go through the store's own reader connections as they do in the program.

#include "intel_fixture.hpp"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace wh::test {

// `Base` is MailDatabase or one of its descendants.
template <class Base> class OnDatabaseFile : public Base {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/wh-store-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        auto opened = store::MailStore::open(root);
        ASSERT_TRUE(opened) << opened.error().sentence();
        this->db = *opened;
        this->add_account("acct-1", "me@example.com");
    }
    void TearDown() override
    {
        this->db.reset();
        std::filesystem::remove_all(root);
    }

    std::filesystem::path root;
};

using FileMailDatabase = OnDatabaseFile<IntelDatabase>;

} // namespace wh::test
