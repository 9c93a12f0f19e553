/*
 * Opens a new store for each test and gives it the account acct-1 with its folders before the test
 * body runs. The helpers go through the shared db handle, each call in a transaction of its own,
 * and record failures with the test framework. Messages are best filed with summary() and
 * ingest(), then adjusted with sql() for columns a header summary doesn't carry.
 */
#pragma once
// A fresh in-memory mail database with the real schema, and helpers that file messages into it
// the way synchronisation does.

#include "mime/summary.hpp"
#include "store/database.hpp"
#include "store/ingest.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace wh::test {

inline core::Timestamp at_ms(std::int64_t ms)
{
    return core::Timestamp(std::chrono::milliseconds(ms));
}

class MailDatabase : public ::testing::Test {
protected:
    // The account is added last because add_account already works through db. If opening fails,
    // the fatal failure keeps the test body from running with an empty handle.
    void SetUp() override
    {
        auto opened = store::MailStore::open_in_memory();
        ASSERT_TRUE(opened) << opened.error().sentence();
        db = *opened;
        add_account("acct-1", "me@example.com");
    }

    // Runs SQL on the writer inside one write transaction.
    template <class... Args> void sql(std::string_view text, const Args&... args)
    {
        auto done = db->write_transaction([&](platform::Connection& c) -> store::StoreResult<void> {
            auto r = c.execute(text, args...);
            if (!r)
                return std::unexpected(store::StoreError(r.error()));
            return {};
        });
        // A fatal check leaves just this helper, so the calling test records the failure and
        // carries on.
        ASSERT_TRUE(done) << text << ": " << done.error().sentence();
    }
    // Reads a single value. On failure it records the error and returns T{}, so a zero or empty
    // text in a later comparison may stem from a failed query.
    template <class T, class... Args> T value(std::string_view text, const Args&... args)
    {
        auto v = db->read_transaction([&](platform::Connection& c) -> store::StoreResult<T> {
            return store::from_sql(c.query_value<T>(text, args...));
        });
        EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().sentence());
        return v ? *v : T{};
    }

    // Folder ids are built as account/name, the same form ingest() uses. The configuration {} is
    // enough to insert the row, but read_account_row refuses it, so a test that reads accounts
    // must store a full one first.
    void add_account(const std::string& id, const std::string& address)
    {
        sql("INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) "
            "VALUES (?, ?, ?, 0, '{}', 0)",
            id, id, address);
        for (auto [name, role] : {std::pair{"INBOX", "inbox"},
                                  {"Sent", "sent"},
                                  {"Archive", "archive"},
                                  {"Drafts", "drafts"},
                                  {"Trash", "trash"},
                                  {"Junk", "junk"}}) {
            sql("INSERT INTO folder (id, accountID, name, role) VALUES (?, ?, ?, ?)",
                id + "/" + name, id, name, role);
        }
    }

    // An empty message_id leaves the field unset. The last reference becomes inReplyTo, read from
    // the summary because the argument has been moved away by then.
    static mime::MessageSummary summary(std::string message_id, std::string subject,
                                        std::int64_t date_ms = 1'000,
                                        std::vector<std::string> references = {})
    {
        mime::MessageSummary s;
        if (!message_id.empty())
            s.messageID = std::move(message_id);
        s.subject = std::move(subject);
        s.from = {"Anna", "anna@example.org"};
        s.to = {{"Me", "me@example.com"}};
        s.date = at_ms(date_ms);
        s.references = std::move(references);
        if (!s.references.empty())
            s.inReplyTo = s.references.back();
        return s;
    }

    // Returns nothing both when the transaction fails and when filing yields no message, but only
    // the first is recorded as a failure.
    std::optional<store::IngestedMessage> ingest(const std::string& folder, std::int64_t uid,
                                                 const mime::MessageSummary& s,
                                                 const std::string& account = "acct-1")
    {
        auto r =
            db->write_transaction([&](platform::Connection& c)
                                      -> store::StoreResult<std::optional<store::IngestedMessage>> {
                return store::ingest_message(c, account, account + "/" + folder, uid, s);
            });
        EXPECT_TRUE(r) << (r ? "" : r.error().sentence());
        return r ? *r : std::nullopt;
    }

    // Takes the row id, such as acct-1/INBOX#1, not the Message-ID header.
    std::string thread_of(const std::string& message_id)
    {
        return value<std::string>("SELECT threadID FROM message WHERE id = ?", message_id);
    }

    store::MailStorePtr db;
};

} // namespace wh::test
