/*
 * Checks how drafts are written to and read from JSON, and the small helpers that work on a draft.
 * The JSON tests go from the least accepted payload, through a draft with its fields filled in, to
 * payloads the reader must refuse. The rest covers the server copy, message id prefix and HTML of
 * a draft, then the rules for carrying an attachment over with or without its content id.
 */
#include "core/drafts.hpp"

#include <gtest/gtest.h>

using namespace wh::core;

namespace {

// Listed in the order the writer must emit them, because the first test walks this array and
// compares positions. A listed key that is moved or renamed in the output fails there.
const char* const all_keys[] = {
    "id",
    "accountId",
    "identityId",
    "to",
    "cc",
    "bcc",
    "subject",
    "format",
    "body",
    "markdownSource",
    "quotedHtml",
    "attachments",
    "inReplyTo",
    "references",
    "replyThreadId",
    "state",
    "sendAt",
    "remindIfNoReplyBy",
    "serverDraftUid",
    "serverDraftAccountId",
    "lastError",
    "updatedAt",
    "isPlainText",
    "sendAttempts",
    "claimedBy",
    "claimedAt",
};

} // namespace

TEST(DraftJson, MinimalPayloadReadsWithDefaultsAndWritesEveryKeyInOrder)
{
    const auto draft = read_draft_json(
        R"({"id":"D1","accountId":"A","updatedAt":"2024-03-05T14:07:00Z","unknown":[1]})");
    ASSERT_TRUE(draft) << draft.error().message;
    EXPECT_EQ(draft->state, DraftState::editing);
    EXPECT_EQ(draft->format, DraftFormat::rich);
    EXPECT_TRUE(draft->to.empty() && draft->attachments.empty() && draft->references.empty());
    EXPECT_FALSE(draft->identityId || draft->serverDraftUid || draft->claimedBy);

    const std::string written = write_json(*draft);
    std::size_t last = 0;
    for (const char* key : all_keys) {
        // The opening quote and the colon are part of the search, so looking for id cannot match
        // inside accountId. The lists in this draft are empty, so no nested object can supply an
        // earlier match.
        const std::size_t at = written.find("\"" + std::string(key) + "\":");
        ASSERT_NE(at, std::string::npos) << key;
        // Since last holds the previous position plus one, zero can mean that no key has been seen
        // yet. The first key sits at position 1, after the brace, and passes as 1 > 0; a second
        // key at 10 is then compared with 1.
        EXPECT_GT(at, last == 0 ? 0 : last - 1) << key;
        last = at + 1;
    }
    // Unset optionals are written as null, empty lists as [] and empty strings as "", so no key is
    // dropped for lack of a value.
    EXPECT_NE(written.find(R"("identityId":null,"to":[],"cc":[],"bcc":[],"subject":"")"),
              std::string::npos);
    EXPECT_NE(written.find(R"("sendAttempts":0,"claimedBy":null,"claimedAt":null})"),
              std::string::npos);
    EXPECT_EQ(written.find(' '), std::string::npos);
}

TEST(DraftJson, FullDraftRoundTripsWithoutAttachmentBytes)
{
    Draft draft;
    draft.id = "D2";
    draft.accountId = "A";
    draft.identityId = "I";
    draft.to = {{"Ann", "ann@x.com"}};
    draft.bcc = {{"", "b@x.com"}};
    draft.subject = "Hi";
    draft.format = DraftFormat::markdown;
    draft.body = "<p>x</p>";
    draft.markdownSource = "x";
    draft.quotedHtml = "<blockquote>q</blockquote>";
    draft.attachments = {{"AT", "a.png", "image/png", Bytes{1, 2, 3}, "pic1", 3}};
    draft.inReplyTo = "<m@x>";
    draft.references = {"<r@x>", "<m@x>"};
    draft.replyThreadId = "A:<r@x>";
    draft.state = DraftState::failed;
    draft.sendAt = *parse_timestamp("2300-01-01T00:00:00.5Z"); // past 2262: must not wrap
    draft.remindIfNoReplyBy = *parse_timestamp("2024-03-09T00:00:00Z");
    draft.serverDraftUid = 42;
    draft.serverDraftAccountId = "B";
    draft.lastError = "It failed.";
    draft.updatedAt = *parse_timestamp("2024-03-05T14:00:00Z");
    draft.isPlainText = true;
    draft.sendAttempts = 3;
    // Above 2147483647, so a reader that went through a signed 32-bit integer would not give this
    // value back.
    draft.claimedBy = 4000000000u;
    draft.claimedAt = draft.updatedAt;
    draft.origin = DraftOrigin{"B", "B/Drafts", 4000000001u, 4000000002u};
    draft.sentMessage = SentMessage{"<m2@x>", 1709647620, true, 2, 1709650000};

    const std::string written = write_json(draft);
    EXPECT_NE(written.find(R"("sendAt":"2300-01-01T00:00:00.5Z")"), std::string::npos);
    EXPECT_NE(
        written.find(
            R"("attachments":[{"id":"AT","filename":"a.png","mimeType":"image/png","size":3,"contentId":"pic1"}])"),
        std::string::npos);
    auto back = read_draft_json(written);
    ASSERT_TRUE(back) << back.error().message;
    // The bytes are not part of the JSON, while size is written as its own field and survives. The
    // original's bytes must be cleared before the whole drafts can be compared.
    EXPECT_FALSE(back->attachments.at(0).data);
    draft.attachments[0].data.reset();
    EXPECT_EQ(*back, draft);
}

TEST(DraftJson, RefusedPayloads)
{
    // Apart from the first row, which lacks updatedAt, each payload has the three fields the
    // minimal test supplies and breaks one further rule. A list may be absent but not null, and
    // enum names are matched by case, so "Rich" is refused.
    const char* const cases[] = {
        R"({"id":"D","accountId":"A"})",
        R"({"id":"D","accountId":"A","updatedAt":"2024-01-01T00:00:00Z","state":"draft"})",
        R"({"id":"D","accountId":"A","updatedAt":"2024-01-01T00:00:00Z","format":"Rich"})",
        R"({"id":"D","accountId":"A","updatedAt":"2024-01-01T00:00:00Z","sendAttempts":-1})",
        R"({"id":"D","accountId":"A","updatedAt":1704067200000})",
        R"({"id":"D","accountId":"A","updatedAt":"2024-01-01T00:00:00Z","to":null})",
        R"({"id":"D","accountId":"A","updatedAt":"2024-01-01T00:00:00Z","attachments":[{"id":"x","filename":"f"}]})",
    };
    for (const char* text : cases)
        EXPECT_FALSE(read_draft_json(text)) << text;
}

TEST(DraftHelpers, ServerCopyPrefixAndHtml)
{
    Draft draft;
    draft.id = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
    draft.accountId = "A";
    draft.serverDraftAccountId = "B";
    // An account alone does not make a server copy; the uid must be set too. Once it is, a missing
    // server account falls back to the draft's own, giving A instead of B.
    EXPECT_FALSE(draft_server_copy(draft));
    draft.serverDraftUid = 42;
    EXPECT_EQ(draft_server_copy(draft), (std::pair<std::string, std::int64_t>{"B", 42}));
    draft.serverDraftAccountId.reset();
    EXPECT_EQ(draft_server_copy(draft), (std::pair<std::string, std::int64_t>{"A", 42}));

    // The draft id is lowercased, and the closing dot leaves room for more text after the prefix.
    EXPECT_EQ(draft_message_id_prefix(draft.id), "<3f2504e0-4f89-41d3-9a0c-0305e82c3301.");

    draft.quotedHtml = "<blockquote>old</blockquote>";
    EXPECT_EQ(write_draft_html(draft), "<blockquote>old</blockquote>");
    draft.body = "<p>new</p>";
    draft.quotedHtml.reset();
    EXPECT_EQ(write_draft_html(draft), "<p>new</p>");
}

TEST(CarriedAttachment, ContentIdRules)
{
    const std::optional<Bytes> bytes = Bytes{9, 9};
    const std::optional<Bytes> none;
    // Held in lower case: "Shown@X" still matches "shown@x", yet the attachment keeps the spelling
    // of its source.
    const std::set<std::string> referenced{"shown@x"};
    const struct {
        const char* name;
        // The source points at the optional bytes, so both optionals above must outlive the table.
        // A pointer to an empty optional means the bytes were never fetched, and nothing is
        // carried.
        CarriedSource source;
        bool carried;
        std::optional<std::string> contentId;
    } cases[] = {
        {"picture not shown",
         {"A.PNG", "application/octet-stream", "other@x", false, &bytes},
         true,
         std::nullopt},
        {"picture shown", {"A.PNG", "image/png", "Shown@X", false, &bytes}, true, "Shown@X"},
        {"no extension, image type",
         {"scan", "Image/JPEG", "shown@x", false, &bytes},
         true,
         "shown@x"},
        {"pdf named by extension",
         {"doc.pdf", "image/png", "shown@x", false, &bytes},
         true,
         std::nullopt},
        {"inline kept unchecked",
         {"doc.pdf", "text/plain", "other@x", true, &bytes},
         true,
         "other@x"},
        {"bytes never fetched",
         {"a.png", "image/png", "shown@x", true, &none},
         false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto out = carried_attachment(c.source, referenced);
        ASSERT_EQ(out.has_value(), c.carried) << c.name;
        if (!out)
            continue;
        EXPECT_EQ(out->contentId, c.contentId) << c.name;
        EXPECT_EQ(out->size, 2u) << c.name;
        EXPECT_EQ(out->data, bytes) << c.name;
        // This is the length of a UUID written with hyphens. No source value here is that long, so
        // the id is made by the function.
        EXPECT_EQ(out->id.size(), 36u) << c.name;
        EXPECT_EQ(out->filename, c.source.filename) << c.name;
    }
}
