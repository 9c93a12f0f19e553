#pragma once
// A mail database on a temporary file with one account and its role folders, and the sync
// store over it.

#include "platform/clock.hpp"
#include "store/database.hpp"
#include "store/ingest.hpp"
#include "store/mail_fixture.hpp"
#include "sync/sync_store.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace wh::test {

// The store tests' mail database, opened on a file instead of in memory.
class SyncDatabase : public MailDatabase {
protected:
    static constexpr const char* account = "acct-1";

    void SetUp() override
    {
        char pattern[] = "/tmp/wh-sync-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        auto opened = store::MailStore::open(root);
        ASSERT_TRUE(opened) << opened.error().sentence();
        db = *opened;
        sync_store = std::make_shared<sync::SqliteSyncStore>(db, clock);
        add_account(account, "me@example.com");
    }
    void TearDown() override
    {
        sync_store.reset();
        db.reset();
        std::filesystem::remove_all(root);
    }

    static std::string folder_id(const std::string& name)
    {
        return std::string(account) + "/" + name;
    }

    static mime::MessageSummary summary(std::uint32_t uid, std::int64_t date_ms = 1'000,
                                        bool seen = false)
    {
        mime::MessageSummary s;
        s.uid = uid;
        s.messageID = "<m" + std::to_string(uid) + "." + std::to_string(date_ms) + "@example.org>";
        s.subject = "message " + std::to_string(uid);
        s.from = {"Anna", "anna@example.org"};
        s.to = {{"Me", "me@example.com"}};
        s.date = at_ms(date_ms);
        s.isSeen = seen;
        return s;
    }

    // Files summaries into a folder the way synchronisation does; gives the new ids.
    std::vector<std::string> ingest(const std::string& folder_name,
                                    const std::vector<mime::MessageSummary>& summaries)
    {
        auto folder = sync_store->folder_by_id(folder_id(folder_name));
        EXPECT_TRUE(folder && *folder);
        if (!folder || !*folder)
            return {};
        auto ids = sync_store->ingest_headers(**folder, summaries);
        EXPECT_TRUE(ids) << (ids ? "" : ids.error().text);
        return ids ? *ids : std::vector<std::string>{};
    }

    // A local placeholder (negative uid), as a draft or an append in flight leaves.
    void placeholder(const std::string& folder_name, std::int64_t uid)
    {
        auto s = summary(0, 5'000);
        s.messageID = "<placeholder" + std::to_string(-uid) + "@example.org>";
        auto r = db->write_transaction([&](platform::Connection& c) {
            return store::ingest_message(c, account, folder_id(folder_name), uid, s);
        });
        ASSERT_TRUE(r) << r.error().sentence();
    }

    // Queues a mailbox action on a stored message, by default a minute ago.
    void queue(const std::string& id, std::string_view action,
               std::optional<std::int64_t> since_ms = std::nullopt)
    {
        sql("UPDATE message SET pendingAction = ?, pendingSince = ? WHERE id = ?", action,
            since_ms.value_or(clock->now_ms() - 60'000), id);
    }
    std::optional<std::string> action_of(const std::string& id)
    {
        return value<std::optional<std::string>>("SELECT pendingAction FROM message WHERE id = ?",
                                                 id);
    }

    static std::string message_id(const std::string& folder_name, std::int64_t uid)
    {
        return folder_id(folder_name) + "#" + std::to_string(uid);
    }

    std::filesystem::path root;
    std::shared_ptr<platform::TestClock> clock =
        std::make_shared<platform::TestClock>(1'700'000'000'000);
    std::shared_ptr<sync::SqliteSyncStore> sync_store;
};

} // namespace wh::test
