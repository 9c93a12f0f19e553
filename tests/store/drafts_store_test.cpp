/*
 * Checks what the draft store keeps, refuses and finds again, going through its public functions
 * and counting rows by SQL where those would not show the effect. The fixture builds small drafts
 * and saves and loads them, with any failure reported on the spot. Several tests change rows by
 * SQL between two calls, to set up merged conversations or payloads that cannot be read.
 */
#include "mail_fixture.hpp"
#include "store/drafts.hpp"

#include <gtest/gtest.h>

using namespace wh;
using core::Draft;
using core::DraftState;

namespace {

class DraftStore : public test::MailDatabase {
protected:
    Draft draft(const std::string& id, DraftState state = DraftState::editing)
    {
        Draft d;
        d.id = id;
        d.accountId = "acct-1";
        d.subject = "Hello";
        d.state = state;
        return d;
    }
    void save(const Draft& d)
    {
        auto saved = store::upsert_draft(*db, d);
        // ASSERT leaves just this helper; the test that called it runs on after a failed save.
        ASSERT_TRUE(saved) << saved.error().sentence();
    }
    // A missing draft counts as a failure here just as an error does, so tests that expect no
    // draft call the store directly.
    Draft load(const std::string& id)
    {
        auto loaded = store::load_draft(*db, id);
        EXPECT_TRUE(loaded && *loaded);
        return loaded && *loaded ? **loaded : Draft{};
    }
    std::int64_t attachment_rows(const std::string& id)
    {
        return value<std::int64_t>("SELECT count(*) FROM draftAttachment WHERE draftID = ?", id);
    }
};

} // namespace

TEST_F(DraftStore, StoredServerCopyOutlivesASaveThatForgetsIt)
{
    Draft d = draft("D1");
    save(d); // no copy stored yet: the new values are taken
    d.serverDraftUid = 42;
    d.serverDraftAccountId = "acct-2";
    save(d);
    EXPECT_EQ(load("D1").serverDraftUid, 42);

    // Empty server fields in a later save do not clear the stored ones, while the changed subject
    // in the same save is taken.
    d.serverDraftUid.reset();
    d.serverDraftAccountId.reset();
    d.subject = "Changed";
    save(d);
    const Draft back = load("D1");
    EXPECT_EQ(back.subject, "Changed");
    EXPECT_EQ(back.serverDraftUid, 42);
    EXPECT_EQ(back.serverDraftAccountId, "acct-2");

    auto location = db->read_transaction(
        [](platform::Connection& c) { return store::server_draft_location(c, "D1"); });
    ASSERT_TRUE(location && *location);
    // The draft's own account comes first, then the uid and the account of the server copy, which
    // may be a different one.
    EXPECT_EQ(**location, (store::ServerDraftLocation{"acct-1", 42, "acct-2"}));
}

// A reply draft saved with the id of a conversation since merged into another names the one
// it became part of, whichever way it is saved.
TEST_F(DraftStore, ReplyDraftFollowsItsConversationIntoAMerge)
{
    // This row stands for the merge: T-old now belongs to T-new.
    sql("INSERT INTO threadAlias (threadID, canonicalID) VALUES ('T-old', 'T-new')");
    Draft d = draft("R1");
    d.replyThreadId = "T-old";
    save(d);
    EXPECT_EQ(load("R1").replyThreadId, "T-new");

    // The compare-and-save below expects a stored state of sending. The draft in memory still says
    // T-old, because save does not change it, so the second way of saving has to resolve the id as
    // well.
    d.state = DraftState::sending;
    save(d);
    d.state = DraftState::sent;
    auto saved = store::save_draft_if_state(*db, d, DraftState::sending);
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ(load("R1").replyThreadId, "T-new");

    // An id without an alias row is stored as it is given.
    d.replyThreadId = "T-other";
    save(d);
    EXPECT_EQ(load("R1").replyThreadId, "T-other");
}

TEST_F(DraftStore, AttachmentBytesLiveApartFromThePayload)
{
    Draft d = draft("D2");
    d.attachments = {{"A", "a.txt", "text/plain", core::Bytes{1, 2, 3}, std::nullopt, 0},
                     {"B", "b.txt", "text/plain", core::Bytes{4}, std::nullopt, 0},
                     {"E", "empty.txt", "text/plain", core::Bytes{}, std::nullopt, 7}};
    save(d);
    // The empty file gets no row, so three attachments make two rows. The size of A is taken from
    // its bytes, 3, and not from the 0 it was given.
    EXPECT_EQ(attachment_rows("D2"), 2);
    Draft back = load("D2");
    ASSERT_EQ(back.attachments.size(), 3u);
    EXPECT_EQ(back.attachments[0].size, 3u);
    EXPECT_EQ(back.attachments[0].data, (core::Bytes{1, 2, 3}));
    EXPECT_EQ(back.attachments[2].size, 7u) << "an empty file keeps the size it was given";
    EXPECT_FALSE(back.attachments[2].data);

    // Saved again without bytes (as the outbox holds it) and without "B".
    back.attachments.erase(back.attachments.begin() + 1);
    // An attachment that is still listed but has no bytes keeps its stored ones; one that is gone
    // from the list, like B, loses its row. The count drops from two to one.
    for (auto& attachment : back.attachments)
        attachment.data.reset();
    save(back);
    EXPECT_EQ(attachment_rows("D2"), 1);
    EXPECT_EQ(load("D2").attachments[0].data, (core::Bytes{1, 2, 3}));
}

TEST_F(DraftStore, CompareAndSaveOnlyFromTheExpectedState)
{
    const struct {
        const char* name;
        std::optional<DraftState> stored;
        DraftState expected;
        bool saved;
    } cases[] = {
        {"sending while queued expected", DraftState::sending, DraftState::queued, false},
        {"missing row", std::nullopt, DraftState::queued, false},
        {"queued as expected", DraftState::queued, DraftState::queued, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "C" + std::to_string(n++);
        if (c.stored)
            save(draft(id, *c.stored));
        Draft next = draft(id, DraftState::sent);
        next.subject = "new";
        auto saved = store::save_draft_if_state(*db, next, c.expected);
        // A state that does not match is a successful call that returns false, not an error.
        ASSERT_TRUE(saved) << c.name;
        EXPECT_EQ(*saved, c.saved) << c.name;
        // State and payload are tested together, so a refused save must have changed neither.
        const auto state =
            value<std::int64_t>("SELECT count(*) FROM draft WHERE id = ? AND state = 'sent' AND "
                                "json_extract(payload, '$.subject') = 'new'",
                                id);
        EXPECT_EQ(state, c.saved ? 1 : 0) << c.name;
        // A compare-and-save on a missing row must not insert one.
        EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM draft WHERE id = ?", id),
                  c.stored ? 1 : 0)
            << c.name;
    }
}

TEST_F(DraftStore, OutboxListsByTimeAndSkipsBrokenPayloads)
{
    Draft queued = draft("Q", DraftState::queued);
    queued.sendAt = test::at_ms(5'000);
    save(queued);
    save(draft("F", DraftState::failed));
    save(draft("E", DraftState::editing));
    save(draft("S", DraftState::sending));
    sql("UPDATE draft SET payload = '{broken' WHERE id = 'S'");

    auto outbox = store::outbox_drafts(*db);
    ASSERT_TRUE(outbox);
    ASSERT_EQ(outbox->size(), 2u);
    // F has no send time and comes before Q, which has one. The draft being edited is left out,
    // and the broken payload of S does not make the whole list fail.
    EXPECT_EQ((*outbox)[0].id, "F");
    EXPECT_EQ((*outbox)[1].id, "Q");

    auto broken = store::load_draft(*db, "S");
    ASSERT_TRUE(broken);
    EXPECT_FALSE(*broken);
}

// Bytes that are not UTF-8 text, or not text at all, are as unreadable as broken JSON: the
// draft reads as missing, by itself and inside a caller's transaction, instead of failing it.
TEST_F(DraftStore, PayloadThatIsNotTextReadsAsMissing)
{
    // One value is a blob and the other is typed as text, so a check of the column type alone
    // would not catch both.
    for (const char* bytes : {"x'7b7d'", "CAST(x'7b226964223a22ff227d' AS TEXT)"}) {
        SCOPED_TRACE(bytes);
        // The previous round left the row in the editing state. Saving it again restores the
        // queued state that the compare-and-save below expects.
        save(draft("B", DraftState::queued));
        sql(std::string("UPDATE draft SET payload = ") + bytes + " WHERE id = 'B'");
        for (auto loaded : {store::load_draft(*db, "B"), store::load_draft_without_bytes(*db, "B"),
                            db->read_transaction([](platform::Connection& c) {
                                return store::select_draft(c, "B");
                            })}) {
            ASSERT_TRUE(loaded) << loaded.error().sentence();
            EXPECT_FALSE(*loaded);
        }
        // The broken payload does not block a save: the stored state still says queued, and that
        // is what gets compared.
        auto saved = store::save_draft_if_state(*db, draft("B"), DraftState::queued);
        ASSERT_TRUE(saved) << saved.error().sentence();
        EXPECT_TRUE(*saved);
    }
}

TEST_F(DraftStore, ServerCopiesFoundByMessageIdPrefix)
{
    const std::string prefix = core::draft_message_id_prefix("AB-1");
    ingest("Drafts", 7, summary("<ab-1.1111@example.com>", "Hello"));
    ingest("Drafts", 3, summary("<ab-1.2222@example.com>", "Hello"));
    ingest("Sent", 9, summary("<ab-1.3333@example.com>", "Hello"));
    // This id begins with the same characters as AB-1 but belongs to another draft, so the match
    // must not stop at what the two have in common.
    ingest("Drafts", 8, summary("<ab-12.4444@example.com>", "Hello"));

    auto copies = db->read_transaction([&](platform::Connection& c) {
        return store::server_copies_of_draft(c, static_cast<std::int64_t>(prefix.size()), prefix);
    });
    ASSERT_TRUE(copies) << copies.error().sentence();
    // The copy in Sent is left out, and uid 3 comes before 7 although it was filed later.
    EXPECT_EQ(*copies,
              (std::vector<std::pair<std::string, std::int64_t>>{{"acct-1", 3}, {"acct-1", 7}}));
}
