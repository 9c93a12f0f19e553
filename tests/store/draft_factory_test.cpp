#include "mail_fixture.hpp"
#include "store/draft_factory.hpp"

#include <gtest/gtest.h>

using namespace wh;
using store::prefixed_subject;

TEST(DraftFactoryText, SubjectPrefix)
{
    const struct {
        const char* prefix;
        const char* subject;
        const char* result;
    } cases[] = {
        {"Re:", "RE: Budget", "RE: Budget"},
        {"Re:", "Budget", "Re: Budget"},
        {"Fwd:", "Fwd: Budget", "Fwd: Budget"},
        {"Fwd:", "Fw: Budget", "Fwd: Fw: Budget"},
        {"Re:", "", "Re: "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(prefixed_subject(c.prefix, c.subject), c.result) << c.subject;
}

TEST(DraftFactoryText, SignatureAndQuoteBlocks)
{
    core::Identity identity;
    identity.signatureHtml = " \u00A0\n";
    EXPECT_EQ(store::signature_block(identity), "<p><br></p>");
    identity.signatureHtml = "\n<b>Ann</b> ";
    EXPECT_EQ(store::signature_block(identity),
              "<p><br></p><div class=\"wrenhollow-signature\"><b>Ann</b></div>");

    store::StoredMessage source;
    source.fromName = "Bob \"B\" <Boss>";
    source.fromAddress = "bob@x.com";
    source.date = *core::parse_timestamp("2024-03-05T13:07:00Z");
    source.to = {{"Ann", "ann@x.com"}, {"", "c@x.com"}};
    source.bodyText = "First line\nsecond <line>\n\nNext";
    const auto berlin = platform::TimeZone::named("Europe/Berlin");
    ASSERT_TRUE(berlin);

    EXPECT_EQ(store::reply_quote_block(source, *berlin),
              "<p data-wrenhollow-own=\"reply\" data-wrenhollow-from=\"Bob &quot;B&quot; "
              "&lt;Boss&gt;\" data-wrenhollow-when=\"Tue, 5 Mar 2024 at 14:07\">On Tue, 5 Mar 2024 "
              "at 14:07, Bob &quot;B&quot; &lt;Boss&gt; &lt;bob@x.com&gt; wrote:</p><blockquote "
              "type=\"cite\"><p>First line<br>second &lt;line&gt;</p><p>Next</p></blockquote>");

    source.bodyHTML = "<div>html</div>";
    EXPECT_EQ(store::forward_block(source, "Q&A", *berlin),
              "<p data-wrenhollow-own=\"forward\">---------- Forwarded message ----------<br>From: "
              "Bob &quot;B&quot; &lt;Boss&gt; &lt;bob@x.com&gt;<br>Date: 5 March 2024 at "
              "14:07<br>Subject: Q&amp;A<br>To: Ann &lt;ann@x.com&gt;,  "
              "&lt;c@x.com&gt;</p><div>html</div>");
}

TEST(DraftFactoryText, UnmatchedCidPicturesAreRemoved)
{
    const std::string html = "<p>a<IMG alt=x SRC = \"cid:Logo%40Mail\">b<img src='cid:gone'>"
                             "<img src=cid:bare class=y>c<img src=\"https://x/p.png\"></p>";
    const auto pictures = store::find_cid_pictures(html);
    ASSERT_EQ(pictures.size(), 3u);
    EXPECT_EQ(pictures[0].contentId, "logo@mail");
    EXPECT_EQ(pictures[1].contentId, "gone");
    EXPECT_EQ(pictures[2].contentId, "bare");

    EXPECT_EQ(store::remove_unmatched_cid_images(html, {"logo@mail"}),
              "<p>a<IMG alt=x SRC = \"cid:Logo%40Mail\">bc<img src=\"https://x/p.png\"></p>");
    EXPECT_EQ(store::remove_unmatched_cid_images(html, {"logo@mail", "gone", "bare"}), html);
    EXPECT_EQ(store::remove_unmatched_cid_images("<p>no pictures</p>", {}), "<p>no pictures</p>");
}

class DraftFactory : public test::MailDatabase {};

TEST_F(DraftFactory, NewestServerCopyInDraftsFolder)
{
    ingest("Drafts", 5, summary("<d@x.com>", "Draft"));
    ingest("Drafts", 9, summary("<d@x.com>", "Draft"));
    ingest("Sent", 12, summary("<d@x.com>", "Draft"));
    auto copy = store::server_draft_copy_in_drafts_folder(*db, "<d@x.com>", "acct-1");
    ASSERT_TRUE(copy) << copy.error().sentence();
    ASSERT_TRUE(*copy);
    EXPECT_EQ(**copy, (std::pair<std::int64_t, std::string>{9, "acct-1"}));
    copy = store::server_draft_copy_in_drafts_folder(*db, "<d@x.com>", "acct-2");
    ASSERT_TRUE(copy);
    EXPECT_FALSE(*copy);
}
