#pragma once
// A mail database in a temporary folder (readers from the pool, as the program reads it) with
// short helpers for filing conversations and reading thread-list pages.

#include "file_mail_fixture.hpp"
#include "store/thread_lists.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace wh::test {

constexpr std::int64_t day_ms = 86'400'000;

class ThreadListDatabase : public OnDatabaseFile<MailDatabase> {
protected:
    // Files message "<tag@x>" (a reply to "<parent@x>" when given) and returns its thread id.
    std::string mail(const std::string& folder, std::int64_t uid, const std::string& tag,
                     std::int64_t date, const std::string& parent = "",
                     const std::string& account = "acct-1")
    {
        std::vector<std::string> refs;
        if (!parent.empty())
            refs.push_back("<" + parent + "@x>");
        auto s = summary("<" + tag + "@x>", "About " + tag, date, refs);
        ingest(folder, uid, s, account);
        return thread_of(account + "/" + folder + "#" + std::to_string(uid));
    }

    static std::vector<std::string> ids(const std::vector<store::Conversation>& page)
    {
        std::vector<std::string> out;
        for (const auto& c : page)
            out.push_back(c.threadId);
        return out;
    }

    std::vector<std::string> page(const store::ThreadFilter& filter, std::size_t limit = 100,
                                  store::AccountScope accounts = std::nullopt)
    {
        auto r = store::list_threads(*db, filter, accounts, limit);
        EXPECT_TRUE(r) << (r ? "" : r.error().sentence());
        return r ? ids(*r) : std::vector<std::string>{};
    }
    std::vector<std::string> page(store::ThreadFilterKind kind, std::size_t limit = 100)
    {
        return page(store::ThreadFilter::fixed(kind), limit);
    }
    std::vector<std::string> found(const std::string& text, std::size_t limit = 100)
    {
        auto r = store::search_threads(*db, text, std::nullopt, limit);
        EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().sentence());
        return r ? ids(*r) : std::vector<std::string>{};
    }

    static std::int64_t now_ms() { return store::timestamp_to_millis(store::current_time()); }

    std::filesystem::path root;
};

} // namespace wh::test
