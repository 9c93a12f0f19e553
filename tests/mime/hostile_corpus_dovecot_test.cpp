// The hostile corpus as it arrives for real: put on Dovecot, synced by the engine from the
// server's summaries and body structures, shown, quoted in a reply and a forward (which fetches
// the attachments only the server holds), and its attachments saved from the server.

#include "api/compose/compose.hpp"
#include "api/dovecot_engine_fixture.hpp"
#include "api/reading/attachments.hpp"
#include "api/reading/reading.hpp"
#include "mime/hostile_corpus.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace wh;
using namespace wh::api;
namespace fs = std::filesystem;

namespace {

class HostileCorpusOnDovecot : public test::EngineOnDovecot {
protected:
    HostileCorpusOnDovecot() { state.download_folder = store.root / "Downloads"; }

    // The first column of every row of `query`, which names it x.
    std::vector<std::string> texts(const std::string& query, const std::string& arg = {})
    {
        const auto sql = "SELECT json_group_array(x) FROM (" + query + ")";
        auto v = store.mail->read_transaction(
            [&](platform::Connection& c) -> store::StoreResult<std::string> {
                return store::from_sql(arg.empty() ? c.query_value<std::string>(sql)
                                                   : c.query_value<std::string>(sql, arg));
            });
        return v ? nlohmann::json::parse(*v).get<std::vector<std::string>>()
                 : std::vector<std::string>{};
    }
};

args::BodyArgs body_of(const std::string& message)
{
    args::BodyArgs request;
    request.id = message;
    return request;
}

} // namespace

TEST_F(HostileCorpusOnDovecot, EveryMessageSyncsShowsQuotesAndSaves)
{
    std::int64_t on_server = 0;
    for (const auto& c : test::hostile::corpus()) {
        const auto raw = c.make();
        if (raw.empty())
            continue; // the server takes no empty message
        test::save_to(user, "INBOX", raw);
        ++on_server;
    }
    engine->start_account(account, imap::Credential::password(user.password));
    ASSERT_TRUE(test::eventually([&] { return count("SELECT count(*) FROM message") == on_server; },
                                 std::chrono::seconds(60)));

    const auto downloads = fs::weakly_canonical(state.download_folder);
    for (const auto& message : texts("SELECT id AS x FROM message ORDER BY uid")) {
        SCOPED_TRACE(message);
        const auto shown = call(message_body(state, body_of(message)));
        ASSERT_TRUE(shown) << shown.error().message;
        const auto attachments =
            texts("SELECT id AS x FROM attachment WHERE messageRowID = ? LIMIT 20", message);
        for (auto kind : {args::ComposeKind::reply, args::ComposeKind::forward}) {
            // A forward fetches every attachment the server holds, within its own time limit:
            // the message of a thousand parts would take the whole of it.
            if (kind == args::ComposeKind::forward && attachments.size() == 20)
                continue;
            args::ComposeStartArgs request;
            request.kind = kind;
            request.threadId = texts("SELECT threadID AS x FROM message WHERE id = ?", message)[0];
            request.messageId = message;
            const auto draft = call(compose_start(state, request));
            EXPECT_TRUE(draft) << draft.error().message;
        }
        // What the forward fetched and recorded leaves the message readable.
        const auto again = call(message_body(state, body_of(message)));
        EXPECT_TRUE(again) << again.error().message;
        for (const auto& attachment : attachments) {
            const auto saved = call(attachment_save(state, {attachment}));
            if (!saved)
                continue; // refused with a sentence
            EXPECT_EQ(fs::weakly_canonical(*saved).parent_path(), downloads) << *saved;
        }
    }
}
