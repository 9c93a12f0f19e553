#pragma once
// A real application state over a temporary folder with one account and its folders, a way to
// file messages, and the dispatcher's answers as JSON.

#include "api/command_fixture.hpp"
#include "api/commands/entry.hpp"
#include "api/state/build_app_state.hpp"
#include "mime/auth.hpp"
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
        state = build_test_app_state(root, runtime, test_only);
        ASSERT_TRUE(state);
        store = state->mail->store;
        add_home_account(*store, {{"INBOX", "inbox"},
                                  {"Sent", "sent"},
                                  {"Drafts", "drafts"},
                                  {"Trash", "trash"},
                                  {"Projects", "other"}});
    }

    template <class... Args> void sql(std::string_view text, const Args&... args)
    {
        execute_sql(*store, text, args...);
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

    // Ten messages at ten domains whose sender checks `checker` wrote: the server the account's
    // mail is usually checked by, whose checks are then the ones trusted.
    void mail_checked_by(const std::string& checker)
    {
        for (int i = 0; i < 10; ++i) {
            const auto n = std::to_string(i);
            const auto id = ingest("INBOX", 900 + i,
                                   summary("<checked" + n + "@x>", "Checked " + n, 100 + i, {},
                                           {"S", "s@d" + n + ".example"}));
            sql("UPDATE message SET checkedBy = ? WHERE id = ?", checker, id);
        }
    }

    // Stores the message's sender checks as written by `checker`.
    void set_sender_checks(const std::string& id, const std::string& checker,
                           const mime::AuthenticationResult& result)
    {
        sql("UPDATE message SET checkedBy = ?, authentication = ? WHERE id = ?", checker,
            mime::write_json(result), id);
    }

    // The command's result as JSON, or its error object.
    nlohmann::json call(std::string_view name, nlohmann::json args = nullptr)
    {
        return call_command(runtime, *state, name, std::move(args));
    }

    platform::Runtime runtime;
    std::shared_ptr<api::AppState> state;
    store::MailStorePtr store;
};

} // namespace wh::test
