#pragma once
// A real application state over a temporary folder with one account and its folders, a way to
// file messages, and the dispatcher's answers as JSON.

#include "api/commands/entry.hpp"
#include "api/state/build_app_state.hpp"
#include "store/accounts.hpp"
#include "store/ingest.hpp"
#include "store/mail_fixture.hpp"
#include "store/store_fixture.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace wh::test {

class ReadingState : public TempFolder {
protected:
    // `test_only` false gives the desktop's paths: dialogs, openers and links.
    void build(bool test_only)
    {
        api::AppStateInputs in;
        in.test_mode.test_only = test_only;
        in.test_mode.throwaway_directory = root / "throwaway";
        in.data_folder = root / "data";
        in.download_folder = root / "Downloads";
        in.runtime = &runtime;
        auto built = api::build_app_state(std::move(in));
        ASSERT_TRUE(built) << built.error().message;
        state = *built;
        store = state->mail->store;
        store::StoredAccount account;
        account.id = "a";
        account.name = "Home";
        account.address = "me@example.com";
        ASSERT_TRUE(store::save_account(*store, account));
        for (auto [name, role] : {std::pair{"INBOX", "inbox"},
                                  {"Sent", "sent"},
                                  {"Drafts", "drafts"},
                                  {"Trash", "trash"},
                                  {"Projects", "other"}})
            sql("INSERT INTO folder (id, accountID, name, role) VALUES (?, 'a', ?, ?)",
                std::string("a/") + name, std::string(name), std::string(role));
    }

    template <class... Args> void sql(std::string_view text, const Args&... args)
    {
        auto done =
            store->write_transaction([&](platform::Connection& c) -> store::StoreResult<void> {
                auto r = c.execute(text, args...);
                if (!r)
                    return std::unexpected(store::StoreError(r.error()));
                return {};
            });
        ASSERT_TRUE(done) << text;
    }

    std::string ingest(const std::string& folder, std::int64_t uid, mime::MessageSummary s)
    {
        auto r = store->write_transaction(
            [&](platform::Connection& c)
                -> store::StoreResult<std::optional<store::IngestedMessage>> {
                return store::ingest_message(c, "a", "a/" + folder, uid, s);
            });
        EXPECT_TRUE(r && *r);
        return r && *r ? (*r)->id : std::string();
    }

    static mime::MessageSummary summary(std::string id, std::string subject, std::int64_t date_ms,
                                        std::vector<std::string> references = {},
                                        core::Contact from = {"Anna", "anna@example.org"})
    {
        mime::MessageSummary s;
        s.messageID = std::move(id);
        s.subject = std::move(subject);
        s.from = std::move(from);
        s.to = {{"Me", "me@example.com"}};
        s.date = at_ms(date_ms);
        s.references = std::move(references);
        if (!s.references.empty())
            s.inReplyTo = s.references.back();
        return s;
    }

    // The command's result as JSON, or its error object.
    nlohmann::json call(std::string_view name, nlohmann::json args = nullptr)
    {
        auto outcome = run_task(runtime, api::dispatch_command(*state, name, std::move(args)));
        if (!outcome)
            return nlohmann::json{{"error", outcome.error().message}};
        return nlohmann::json::parse(*outcome);
    }

    platform::Runtime runtime;
    std::shared_ptr<api::AppState> state;
    store::MailStorePtr store;
};

} // namespace wh::test
