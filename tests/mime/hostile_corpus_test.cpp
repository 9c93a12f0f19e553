// Broken and hostile mail through the whole path a user meets: the summary and body that sync
// files, the reader's view of it, its attachments listed and saved, the search index, and the
// quoting of a reply and a forward. Every message must come out readable, with file names that
// stay inside the chosen folder.

#include "api/reading_fixture.hpp"
#include "mime/hostile_corpus.hpp"
#include "mime/parts.hpp"
#include "mime/summary.hpp"
#include "store/bodies.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace wh;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using namespace test::hostile;

class HostileCorpus : public test::ReadingState {
protected:
    void SetUp() override
    {
        TempFolder::SetUp();
        build(true);
    }

    // Files the message as sync does: summary from the header block with the attachment
    // names of its parts, then the assembled body. Returns the stored message.
    store::IngestedMessage file(std::uint32_t uid, const std::string& raw)
    {
        const auto parsed = mime::ParsedMessage::parse(raw);
        const auto listed = parsed ? mime::list_message_parts(*parsed) : mime::MessageParts{};
        mime::FetchDetails details;
        details.uid = uid;
        details.internalDate = test::at_ms(1'000);
        for (const auto& part : listed.parts)
            if (mime::is_attachment_part(part))
                details.attachmentNames.push_back(mime::part_file_name(part));
        details.hasAttachments = !details.attachmentNames.empty();
        const auto summary = mime::summarize_message_headers(header_block(raw), details);
        auto r = store->write_transaction(
            [&](platform::Connection& c)
                -> store::StoreResult<std::optional<store::IngestedMessage>> {
                return store::ingest_message(c, "a", "a/INBOX", uid, summary);
            });
        EXPECT_TRUE(r && *r);
        if (!r || !*r)
            return {};
        const auto body = mime::assemble_message_body(listed.parts, listed.bytes);
        const auto stored = store::store_message_body(*store, (*r)->id, body);
        EXPECT_TRUE(stored) << stored.error().sentence();
        return **r;
    }
};

TEST_F(HostileCorpus, EveryMessageShowsSavesSearchesAndQuotes)
{
    const auto downloads = fs::weakly_canonical(root / "throwaway" / "Downloads");
    std::uint32_t uid = 0;
    for (const auto& c : corpus()) {
        SCOPED_TRACE(c.name);
        const auto filed = file(++uid, c.make());
        ASSERT_FALSE(filed.id.empty());

        const auto shown =
            call("message.body", {{"id", filed.id}, {"loadImages", false}, {"dark", false}});
        ASSERT_TRUE(shown.contains("html")) << shown.dump().substr(0, 300);
        if (!c.shows.empty()) {
            EXPECT_NE(shown["html"].get<std::string>().find(c.shows), std::string::npos);
            EXPECT_EQ(call("search.local", {{"query", c.shows}}).size(), 1u);
        }

        const auto thread = call("thread.open", {{"id", filed.threadID}});
        ASSERT_TRUE(thread.contains("messages")) << thread.dump().substr(0, 300);
        for (const auto& attachment : thread["messages"][0]["attachments"]) {
            const auto id = attachment["id"].get<std::string>();
            sql("UPDATE attachment SET data = ? WHERE id = ?", platform::Blob{'o', 'k'}, id);
            const auto saved = call("attachment.save", {{"id", id}});
            if (!saved.is_string())
                continue; // refused with a sentence
            const fs::path path(saved.get<std::string>());
            EXPECT_EQ(fs::weakly_canonical(path).parent_path(), downloads) << path;
            EXPECT_TRUE(fs::is_regular_file(path)) << path;
        }

        for (const char* kind : {"reply", "forward"}) {
            const auto draft =
                call("compose.start", {{"kind", kind}, {"threadId", filed.threadID}});
            ASSERT_TRUE(draft.contains("quotedHtml")) << kind << " " << draft.dump().substr(0, 300);
            if (!c.shows.empty()) {
                EXPECT_NE(draft["quotedHtml"].get<std::string>().find(c.shows), std::string::npos)
                    << kind;
            }
        }
    }
}

} // namespace
