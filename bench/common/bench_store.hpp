/*
 * Opens a mail store in a folder and seeds it in one write transaction, so a benchmark can file
 * messages under known ids.
 */
#pragma once
// A new mail database for a benchmark, with one account and its Inbox and Sent folders.

#include "store/database.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <memory>

namespace wh::bench {

// Returns null after printing the reason to stderr, so callers must check the pointer before use.
// The inserts run on every call with the same fixed ids, and nothing here clears `folder` first.
inline std::shared_ptr<store::MailStore> open_bench_store(const std::filesystem::path& folder)
{
    auto opened = store::MailStore::open(folder);
    if (!opened) {
        fmt::print(stderr, "cannot open the database: {}\n", opened.error().sentence());
        return nullptr;
    }
    auto setup = (*opened)->write_transaction([](platform::Connection& c)
                                                  -> store::StoreResult<void> {
        // The account goes in first because both folder rows name it in accountID.
        for (const char* sql :
             {"INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) "
              "VALUES ('acct-1', 'Me', 'me@example.com', 0, '{}', 0)",
              "INSERT INTO folder (id, accountID, name, role) VALUES ('acct-1/INBOX', 'acct-1', "
              "'INBOX', 'inbox'), ('acct-1/Sent', 'acct-1', 'Sent', 'sent')"}) {
            // The first failing statement skips the rest, and its error reaches the `setup` check
            // below.
            if (auto r = c.execute_batch(sql); !r)
                return std::unexpected(store::StoreError(r.error()));
        }
        return {};
    });
    if (!setup) {
        fmt::print(stderr, "setup failed: {}\n", setup.error().sentence());
        return nullptr;
    }
    return *opened;
}

} // namespace wh::bench
