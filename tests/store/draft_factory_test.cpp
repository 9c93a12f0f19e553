/*
 * Checks how a draft's subject, signature, quote and attachments are put together, first through
 * text functions on plain values, then through new_reply_or_forward_draft on a mail database. The
 * database tests file messages, set bodies and attachments by SQL, build a draft with make and
 * compare its fields. Factory holds the identity those drafts are written as, and its signature
 * has to agree with the expected constant below it. One later test parses the finished draft with
 * Gumbo, so it judges what a recipient would see rather than the exact markup.
 */
#include "core/mailto.hpp"
#include "mail_fixture.hpp"
#include "platform/regex.hpp"
#include "store/accounts.hpp"
#include "store/bodies.hpp"
#include "store/draft_factory.hpp"
#include "store/quoted_html.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <gumbo.h>
#include <map>
#include <random>
#include <set>

using namespace wh;
using store::prefixed_subject;

// The prefix is compared without regard to case, so "RE: Budget" stays as written. "Fw:" does not
// count as "Fwd:" and gains a second prefix, and an empty subject gives the prefix and a space.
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
    // A no-break space counts as blank here, so this signature leaves just the empty paragraph and
    // no signature div.
    identity.signatureHtml = " \u00A0\n";
    EXPECT_EQ(store::signature_block(identity), "<p><br></p>");
    identity.signatureHtml = "\n<b>Ann</b> ";
    EXPECT_EQ(store::signature_block(identity),
              "<p><br></p><div class=\"wrenhollow-signature\"><b>Ann</b></div>");

    store::StoredMessage source;
    source.fromName = "Bob \"B\" <Boss>";
    source.fromAddress = "bob@x.com";
    // Berlin is one hour ahead of UTC on 5 March, before summer time starts, so 13:07Z has to
    // appear as 14:07 below.
    source.date = *core::parse_timestamp("2024-03-05T13:07:00Z");
    source.to = {{"Ann", "ann@x.com"}, {"", "c@x.com"}};
    // A single newline becomes <br> inside a paragraph, and the blank line starts a new paragraph.
    source.bodyText = "First line\nsecond <line>\n\nNext";
    const auto berlin = platform::TimeZone::named("Europe/Berlin");
    ASSERT_TRUE(berlin);

    // The sender and time appear twice, in the data attributes and in the visible line. The quotes
    // in the name must be escaped, or they would end the attribute early.
    EXPECT_EQ(store::reply_quote_block(source, *berlin),
              "<p data-wrenhollow-own=\"reply\" data-wrenhollow-from=\"Bob &quot;B&quot; "
              "&lt;Boss&gt;\" data-wrenhollow-when=\"Tue, 5 Mar 2024 at 14:07\">On Tue, 5 Mar 2024 "
              "at 14:07, Bob &quot;B&quot; &lt;Boss&gt; &lt;bob@x.com&gt; wrote:</p><blockquote "
              "type=\"cite\"><p>First line<br>second &lt;line&gt;</p><p>Next</p></blockquote>");

    // With an HTML body present the forward carries that body, and the plain text set above no
    // longer shows.
    source.bodyHTML = "<div>html</div>";
    EXPECT_EQ(store::forward_block(source, "Q&A", *berlin),
              "<p data-wrenhollow-own=\"forward\">---------- Forwarded message ----------<br>From: "
              "Bob &quot;B&quot; &lt;Boss&gt; &lt;bob@x.com&gt;<br>Date: 5 March 2024 at "
              "14:07<br>Subject: Q&amp;A<br>To: Ann &lt;ann@x.com&gt;,  "
              "&lt;c@x.com&gt;</p><div>html</div>");
}

TEST(DraftFactoryText, UnmatchedCidPicturesAreRemoved)
{
    // The three cid pictures are written with double quotes, single quotes and no quotes, with odd
    // spacing and case mixed in. The fourth picture has a web address and must not be counted.
    const std::string html = "<p>a<IMG alt=x SRC = \"cid:Logo%40Mail\">b<img src='cid:gone'>"
                             "<img src=cid:bare class=y>c<img src=\"https://x/p.png\"></p>";
    const auto pictures = store::find_cid_pictures(html);
    ASSERT_EQ(pictures.size(), 3u);
    // The id is percent-decoded and lower-cased, so Logo%40Mail becomes logo@mail. The set of ids
    // to keep is given in the same form.
    EXPECT_EQ(pictures[0].contentId, "logo@mail");
    EXPECT_EQ(pictures[1].contentId, "gone");
    EXPECT_EQ(pictures[2].contentId, "bare");

    // A kept tag stays exactly as it was written, odd spacing included; the removed tags leave the
    // text around them joined.
    EXPECT_EQ(store::remove_unmatched_cid_images(html, {"logo@mail"}),
              "<p>a<IMG alt=x SRC = \"cid:Logo%40Mail\">bc<img src=\"https://x/p.png\"></p>");
    EXPECT_EQ(store::remove_unmatched_cid_images(html, {"logo@mail", "gone", "bare"}), html);
    EXPECT_EQ(store::remove_unmatched_cid_images(html, {}),
              "<p>abc<img src=\"https://x/p.png\"></p>");
    // The two tags touch, so cutting the first must not disturb where the second begins.
    EXPECT_EQ(store::remove_unmatched_cid_images("<img src=cid:a><img src=cid:b>", {"b"}),
              "<img src=cid:b>");
    EXPECT_EQ(store::remove_unmatched_cid_images("<p>no pictures</p>", {}), "<p>no pictures</p>");
}

// The pictures are found one tag at a time; checked here against the pattern searched over the
// whole text, on texts of tags that overlap, nest, lack their ">" and mix letter cases.
TEST(DraftFactoryText, CidPicturesAreThePatternsMatches)
{
    // There is one group for each way of quoting, so a match fills one of the three. The word
    // boundary after img keeps "<imgx" out, and [^>] keeps the search for src inside a single tag.
    const platform::Regex whole(
        "(?i)<img\\b[^>]*?\\bsrc\\s*=\\s*(?:\"\\s*cid:([^\"'\\s>]+)\"|'\\s*cid:([^\"'\\s>]+)'|"
        "\\s*cid:([^\"'\\s>]+))[^>]*>");
    // The pieces are cut so that random joins form whole tags, broken tags and near misses. ">" is
    // listed twice so that tags get closed more often.
    const std::vector<std::string_view> pieces = {
        "<img ",       "<IMG\t", "<imgx ",        " src=",         " SRC = ",
        "\xC5\xBFrc=", "cid:",   "\"cid:",        "'Cid:",         "\" ",
        "'",           " ",      "a%41",          "\xC3\xA9",      "x",
        ">",           ">",      "<img src=cid:", "<IMG SRC='cid:"};
    // The seed is fixed and the standard defines the output of mt19937, so a failing text turns up
    // again on the next run. Taking the remainder avoids the standard distributions, whose results
    // differ between libraries.
    std::mt19937 random(11);
    for (int round = 0; round < 5000; ++round) {
        std::string html = "cid:";
        for (int n = 0; n < 16; ++n)
            html += pieces[random() % pieces.size()];
        std::vector<std::tuple<std::size_t, std::size_t, std::string>> expected;
        for (const auto& match : whole.find_all(html))
            for (std::size_t group = 1; group <= 3; ++group)
                if (match.matched(group)) {
                    // Decoding has to come before lower-casing: "a%41" decodes to "aA" and then
                    // becomes "aa". The other order would leave the capital in place.
                    expected.emplace_back(
                        match.start(), match.end(),
                        core::to_lower_unicode(core::percent_decode_or_keep(*match.group(group))));
                    break;
                }
        std::vector<std::tuple<std::size_t, std::size_t, std::string>> found;
        for (const auto& picture : store::find_cid_pictures(html))
            found.emplace_back(picture.start, picture.end, picture.contentId);
        // ASSERT ends the test at the first text that differs, so the output shows that one text
        // and not thousands.
        ASSERT_EQ(found, expected) << html;
    }
}

TEST(DraftFactoryText, QuotableHtmlKeepsOrdinaryMarkup)
{
    // The markup is parsed and written out again, so names become lower case, attributes get
    // double quotes, comments vanish and missing table parts and end tags are filled in. An HTML
    // parser drops one newline right after <pre>, so the writer must put it back for the "\n\n"
    // case to survive. <xmp> turns into <pre> with its content escaped.
    const struct {
        const char* html;
        const char* quoted;
    } cases[] = {
        {"<div>html</div>", "<div>html</div>"},
        {"<p CLASS=x title='a \"b\" <c>'>A &amp; B&nbsp;C &lt;d&gt;</p>",
         "<p class=\"x\" title=\"a &quot;b&quot; &lt;c&gt;\">A &amp; B&nbsp;C &lt;d&gt;</p>"},
        {"<img src=cid:x alt><br/><hr>", "<img src=\"cid:x\" alt=\"\"><br><hr>"},
        {"<pre>\n\nx</pre>", "<pre>\n\nx</pre>"},
        {"<o:p>Word</o:p>", "<o:p>Word</o:p>"},
        {"<table><td>1", "<table><tbody><tr><td>1</td></tr></tbody></table>"},
        {"<p>a<xmp><b></xmp>", "<p>a</p><pre>&lt;b&gt;</pre>"},
        {"<b>x<!-- note -->y</b>", "<b>xy</b>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(store::quotable_html(c.html), c.quoted) << c.html;
}

class DraftFactory : public test::MailDatabase {};

TEST_F(DraftFactory, NewestServerCopyInDraftsFolder)
{
    // All three share one Message-ID. Of the two in Drafts the higher uid, 9, wins, and uid 12
    // does not count because it lies in Sent.
    ingest("Drafts", 5, summary("<d@x.com>", "Draft"));
    ingest("Drafts", 9, summary("<d@x.com>", "Draft"));
    ingest("Sent", 12, summary("<d@x.com>", "Draft"));
    auto copy = store::server_draft_copy_in_drafts_folder(*db, "<d@x.com>", "acct-1");
    ASSERT_TRUE(copy) << copy.error().sentence();
    ASSERT_TRUE(*copy);
    EXPECT_EQ((*copy)->uid, 9u);
    EXPECT_EQ((*copy)->accountId, "acct-1");
    // Finding no copy for the account is a successful result that holds nothing, not an error.
    copy = store::server_draft_copy_in_drafts_folder(*db, "<d@x.com>", "acct-2");
    ASSERT_TRUE(copy);
    EXPECT_FALSE(*copy);
}

namespace {

class Factory : public test::MailDatabase {
protected:
    void SetUp() override
    {
        test::MailDatabase::SetUp();
        me.id = "ID-1";
        me.accountId = "acct-1";
        me.name = "Me";
        me.address = "me@example.com";
        // The expected signature constant below is built from this text, so the two have to change
        // together.
        me.signatureHtml = "Me";
    }
    // Files a message and returns its row id.
    std::string file(const std::string& folder, std::int64_t uid, mime::MessageSummary s)
    {
        auto filed = ingest(folder, uid, s);
        // A function that returns a value cannot use ASSERT, so a failure is recorded here and the
        // caller goes on with an empty id.
        EXPECT_TRUE(filed);
        return filed ? filed->id : std::string();
    }
    // Builds a draft from a thread, or from one named message in it; without a name the choice of
    // message is left to the factory. On an error it records the failure and returns an empty
    // Draft, so the error value is never dereferenced.
    core::Draft make(store::ComposeKind kind, const std::string& thread,
                     std::optional<std::string> message = std::nullopt)
    {
        auto draft = store::new_reply_or_forward_draft(*db, kind, thread, message, me);
        EXPECT_TRUE(draft) << draft.error().sentence();
        return draft ? *draft : core::Draft{};
    }
    core::Identity me;
};

const std::string signature = "<p><br></p><div class=\"wrenhollow-signature\">Me</div>";

} // namespace

TEST_F(Factory, ReplyToIncomingMail)
{
    auto first = summary("<a@x.com>", "Budget", 1'000);
    const std::string thread = thread_of(file("INBOX", 1, first));
    auto second = summary("<b@x.com>", "Re: Other subject", 2'000, {"<a@x.com>", "<b@x.com>"});
    second.inReplyTo = "<a@x.com>";
    second.replyTo = core::Contact{"Desk", "desk@x.com"};
    second.to = {{"Me", "me@example.com"}, {"Carl", "carl@x.com"}};
    // The addresses already used in To, Reply-To and the identity come back here in other letter
    // case, so the filter has to compare them without regard to case.
    second.cc = {{"", "CARL@x.com"}, {"Me too", "ME@example.com"}, {"Desk", "desk@X.com"}};
    const std::string answered = file("INBOX", 2, second);
    ASSERT_EQ(thread_of(answered), thread);

    const core::Draft reply = make(store::ComposeKind::replyAll, thread);
    EXPECT_EQ(reply.to, (std::vector<core::Contact>{{"Desk", "desk@x.com"}}));
    EXPECT_EQ(reply.cc, (std::vector<core::Contact>{{"Carl", "carl@x.com"}}))
        << "own addresses are not copied, nor anybody twice";
    EXPECT_EQ(reply.subject, "Re: Budget") << "the subject comes from the oldest message";
    EXPECT_EQ(reply.inReplyTo, "<b@x.com>");
    EXPECT_EQ(reply.references, (std::vector<std::string>{"<a@x.com>", "<b@x.com>"}));
    EXPECT_EQ(reply.replyThreadId, thread);
    EXPECT_EQ(reply.body, signature);
    ASSERT_TRUE(reply.quotedHtml);
    // The quote still names Anna, who wrote the message, although the reply itself goes to the
    // Desk address.
    EXPECT_TRUE(reply.quotedHtml->starts_with("<p data-wrenhollow-own=\"reply\" "
                                              "data-wrenhollow-from=\"Anna\""));
    EXPECT_EQ(reply.identityId, "ID-1");
    EXPECT_EQ(reply.state, core::DraftState::editing);
}

TEST_F(Factory, ReplyToOwnMessageAndFollowUp)
{
    auto incoming = summary("<a@x.com>", "Plans", 1'000);
    const std::string thread = thread_of(file("INBOX", 1, incoming));
    auto mine = summary("<m@example.com>", "Re: Plans", 2'000, {"<a@x.com>"});
    mine.from = {"Me", "me@example.com"};
    mine.to = {{"Anna", "anna@example.org"}, {"Bo", "bo@x.com"}};
    mine.cc = {{"", "ANNA@example.org"}, {"Alias", "alias@example.com"}, {"Cy", "cy@x.com"}};
    const std::string sent = file("Sent", 1, mine);
    ASSERT_TRUE(store::save_identity(*db, core::Identity{"ID-2", "acct-1", "Me",
                                                         "alias@example.com", std::nullopt, "",
                                                         std::nullopt, std::nullopt, false}));

    // A reply to one's own message goes to the person it was sent to, not back to oneself. The
    // plain reply takes just the first of the To recipients.
    const core::Draft reply = make(store::ComposeKind::reply, thread, sent);
    EXPECT_EQ(reply.to, (std::vector<core::Contact>{{"Anna", "anna@example.org"}}));
    EXPECT_TRUE(reply.cc.empty());

    // The remaining To recipient, Bo, moves to Cc ahead of Cy. ANNA is dropped because she is the
    // main recipient already, and Alias because it is the user's own address.
    const core::Draft all = make(store::ComposeKind::replyAll, thread, sent);
    EXPECT_EQ(all.cc, (std::vector<core::Contact>{{"Bo", "bo@x.com"}, {"Cy", "cy@x.com"}}));

    const core::Draft follow = make(store::ComposeKind::followUp, thread);
    EXPECT_EQ(follow.inReplyTo, "<m@example.com>") << "the newest own message is followed up";
    EXPECT_EQ(follow.to, mine.to);
    // A follow-up keeps the recipients as they were sent, so ANNA stays in Cc although she is also
    // in To, unlike in the reply to all. The user's own alias is still left out.
    EXPECT_EQ(follow.cc,
              (std::vector<core::Contact>{{"", "ANNA@example.org"}, {"Cy", "cy@x.com"}}));
    EXPECT_EQ(follow.references, (std::vector<std::string>{"<a@x.com>", "<m@example.com>"}));
}

TEST_F(Factory, ForwardCarriesShownPicturesOnly)
{
    auto s = summary("<f@x.com>", "Fw: Budget", 1'000);
    s.to = {{"Me", "me@example.com"}, {"", "b&c@x.com"}};
    const std::string id = file("INBOX", 1, s);
    sql("UPDATE message SET bodyHTML = ?, isBodyLoaded = 1 WHERE id = ?",
        std::string("<p>x<img src=\"cid:logo@x\">y<img src='cid:chart@x'></p>"), id);
    const platform::Blob bytes{1, 2, 3, 4};
    // The stored id Logo@X differs in case from the body's cid:logo@x and has to match it all the
    // same.
    sql("INSERT INTO attachment (id, messageRowID, filename, mimeType, size, contentID, isInline, "
        "data) VALUES ('at1', ?, 'logo.png', 'image/png', 4, 'Logo@X', 1, ?)",
        id, bytes);
    // This row has no data, so the attachment cannot go along and the picture that points to it
    // has to leave the body.
    sql("INSERT INTO attachment (id, messageRowID, filename, mimeType, size, contentID, isInline) "
        "VALUES ('at2', ?, 'chart.png', 'image/png', 9, 'chart@x', 1)",
        id);

    const core::Draft forward = make(store::ComposeKind::forward, thread_of(id));
    EXPECT_EQ(forward.subject, "Fwd: Fw: Budget");
    // A forward starts a conversation of its own, so it has neither recipients nor reply headers.
    EXPECT_TRUE(forward.to.empty() && !forward.inReplyTo && forward.references.empty());
    EXPECT_EQ(forward.body, signature);
    ASSERT_EQ(forward.attachments.size(), 1u) << "an attachment without bytes is not carried";
    EXPECT_EQ(forward.attachments[0].contentId, "Logo@X");
    EXPECT_EQ(forward.attachments[0].data, bytes);
    ASSERT_TRUE(forward.quotedHtml);
    // The chart picture is cut right after "y", since the recipient would have no attachment to
    // show for it.
    EXPECT_TRUE(forward.quotedHtml->ends_with("<p>x<img src=\"cid:logo@x\">y</p>"))
        << *forward.quotedHtml;
    EXPECT_NE(
        forward.quotedHtml->find("<br>To: Me &lt;me@example.com&gt;,  &lt;b&amp;c@x.com&gt;</p>"),
        std::string::npos);
}

// A forwarded attachment whose bytes are not in the database comes from its saved copy, and only
// from a file that can be that copy: no larger than the attachment as the server sent it.
// A forward carries the program's own copies of attachments, kept beside the database, when
// they fit the size the server gave. A copy the user saved elsewhere is never read: it may
// have been edited since, and the edited file would go out as the original.
TEST_F(Factory, ForwardReadsOnlyItsOwnCopiesThatFit)
{
    // The copies are files kept beside the database, so this test opens a store in a real folder.
    // A folder left by an earlier run is removed first, or its files could pass for copies.
    const auto root = std::filesystem::path(::testing::TempDir()) / "factory-copies";
    std::filesystem::remove_all(root);
    auto opened = store::MailStore::open(root);
    ASSERT_TRUE(opened) << opened.error().sentence();
    // The helpers file, sql and make work on db, so replacing it points them at the new store,
    // which needs its own account row.
    db = *opened;
    add_account("acct-1", "me@example.com");
    const auto directory = db->attachments_directory();
    ASSERT_TRUE(directory);

    const std::string id = file("INBOX", 1, summary("<files@x.com>", "Files"));
    const auto write = [](const std::filesystem::path& path, const std::string& bytes) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    };
    const auto own = [&](const char* name) {
        // The name is passed twice because the rows below use the same text for the attachment's
        // id and its filename.
        return store::attachment_copy_path(*directory, name, name);
    };
    const auto downloads = root / "Downloads";
    // A copy of 6 bytes fits a stated size of 8, and a size of 0 sets no limit. The 5000 bytes
    // against a size of 4 cannot be the same file and are left behind. Where both copies exist,
    // the program's own "xxxx" is carried and not the user's "yy".
    const struct {
        const char* name;
        std::int64_t size; // as the server gave it
        std::optional<std::string> own_copy;
        std::optional<std::string> saved_by_user;
        std::optional<std::string> carried;
    } cases[] = {
        {"encoded.pdf", 8, "xxxxxx", std::nullopt, "xxxxxx"},
        {"unsized.pdf", 0, "xxx", std::nullopt, "xxx"},
        {"grown.pdf", 4, std::string(5000, 'x'), std::nullopt, std::nullopt},
        {"missing.pdf", 4, std::nullopt, std::nullopt, std::nullopt},
        {"edited.pdf", 4, std::nullopt, "yyy", std::nullopt},
        {"both.pdf", 4, "xxxx", "yy", "xxxx"},
    };
    for (const auto& c : cases) {
        std::optional<std::string> local_path;
        if (c.own_copy)
            local_path = write(own(c.name), *c.own_copy);
        // For both.pdf this replaces the path set just before, so the row points at the user's
        // file while the program's own copy still lies in its usual place.
        if (c.saved_by_user)
            local_path = write(downloads / c.name, *c.saved_by_user);
        sql("INSERT INTO attachment (id, messageRowID, filename, mimeType, size, isInline, "
            "localPath) VALUES (?, ?, ?, 'application/pdf', ?, 0, ?)",
            std::string(c.name), id, std::string(c.name), c.size, local_path);
    }
    // A folder where the copy should be is no copy.
    sql("INSERT INTO attachment (id, messageRowID, filename, mimeType, size, isInline) VALUES "
        "('folder.pdf', ?, 'folder.pdf', 'application/pdf', 4, 0)",
        id);
    std::filesystem::create_directories(own("folder.pdf"));

    const core::Draft forward = make(store::ComposeKind::forward, thread_of(id), id);
    std::map<std::string, std::string> carried;
    for (const auto& attachment : forward.attachments)
        if (attachment.data)
            carried[attachment.filename] = std::string(attachment.data->begin(),
                                                       attachment.data->end());
    EXPECT_FALSE(carried.contains("folder.pdf"));
    for (const auto& c : cases) {
        const auto found = carried.find(c.name);
        EXPECT_EQ(found == carried.end() ? std::nullopt : std::optional(found->second), c.carried)
            << c.name;
    }
    db.reset();
    std::filesystem::remove_all(root);
}

TEST_F(Factory, SendAgainFindsTheServerCopy)
{
    auto draft = summary("<d1@example.com>", "Draft one", 1'000);
    draft.from = {"Me", "me@example.com"};
    draft.to = {{"Bo", "bo@x.com"}};
    const std::string in_drafts = file("Drafts", 7, draft);
    // The draft's origin records this value next to the uid, because in IMAP a uid identifies a
    // message just as long as the folder's UIDVALIDITY stays the same.
    sql("UPDATE folder SET uidValidity = 41 WHERE id = 'acct-1/Drafts'");
    const core::Draft again = make(store::ComposeKind::sendAgain, thread_of(in_drafts));
    EXPECT_EQ(again.serverDraftUid, 7);
    EXPECT_EQ(again.serverDraftAccountId, "acct-1");
    // The message opened is remembered exactly, so that it can be replaced later.
    ASSERT_TRUE(again.origin);
    EXPECT_EQ(again.origin->uid, 7u);
    EXPECT_EQ(again.origin->folderId, "acct-1/Drafts");
    EXPECT_EQ(again.origin->uidValidity, 41u);
    EXPECT_EQ(again.to, draft.to);
    EXPECT_EQ(again.subject, "Draft one");
    EXPECT_FALSE(again.quotedHtml);

    auto sent = summary("<s1@example.com>", "Sent one", 2'000);
    sent.from = {"Me", "me@example.com"};
    const std::string sent_id = file("Sent", 3, sent);
    // The sent message, uid 3, is the one opened, but two copies of it lie in Drafts. The newest
    // of those, uid 9, becomes both the server draft and the origin.
    file("Drafts", 5, sent);
    file("Drafts", 9, sent);
    const core::Draft copy = make(store::ComposeKind::sendAgain, thread_of(sent_id));
    EXPECT_EQ(copy.serverDraftUid, 9);
    ASSERT_TRUE(copy.origin);
    EXPECT_EQ(copy.origin->uid, 9u);
}

TEST_F(Factory, WithoutMessagesOnlyTheSignature)
{
    // An unknown thread and an empty one give the same result for both kinds: no error, just the
    // signature, with the account taken from the identity.
    for (auto kind : {store::ComposeKind::newMessage, store::ComposeKind::reply})
        for (const char* thread : {"acct-1:<gone@x.com>", ""}) {
            const core::Draft draft = make(kind, thread);
            EXPECT_EQ(draft.body, signature);
            EXPECT_TRUE(draft.to.empty() && draft.subject.empty() && !draft.quotedHtml);
            EXPECT_EQ(draft.accountId, "acct-1");
        }
}

namespace {

// How a recipient's mail program reads a sent body: the text it shows as the writer's own (outside
// every cited quote), the elements that act on the whole document, and whether a paragraph put
// after the body still reads as a paragraph of its own.
struct Reading {
    std::string ownText;
    std::set<std::string> documentWide;
    // It starts false, so a body whose closing paragraph cannot be found counts as a failure.
    bool tailStandsAlone = false;
};

// Walks the tree in document order. The quoted flag is passed by value, so it holds for everything
// below a cited quote and is back to its old value for the elements after it.
void read_node(const GumboNode* node, bool quoted, Reading& reading)
{
    // Gumbo gives text made up of white space a node type of its own, so gaps between elements do
    // not reach ownText.
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_CDATA) {
        if (!quoted)
            reading.ownText += node->v.text.text;
        return;
    }
    // Comments end here. A template has its own node type but stores its content as an element
    // does, so it is walked like one.
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE)
        return;
    const GumboElement& element = node->v.element;
    const std::string name = gumbo_normalized_tagname(element.tag);
    // These names are collected inside quotes as well, since a style sheet or base address there
    // would still act on the whole document.
    for (const char* wide :
         {"style", "base", "meta", "link", "title", "script", "template", "plaintext", "xmp"})
        if (name == wide)
            reading.documentWide.insert(name);
    const GumboAttribute* type = gumbo_get_attribute(&element.attributes, "type");
    quoted = quoted || (element.tag == GUMBO_TAG_BLOCKQUOTE && type &&
                        std::string_view(type->value) == "cite");
    for (unsigned i = 0; i < element.children.length; ++i)
        read_node(static_cast<const GumboNode*>(element.children.data[i]), quoted, reading);
}

Reading read_as_recipient(const std::string& body)
{
    // The joined string is gone after this statement. Gumbo's original_text pointers refer to it,
    // so the code after this must stay with the text that the tree owns.
    GumboOutput* output = gumbo_parse((body + "<p>TAIL</p>").c_str());
    Reading reading;
    read_node(output->root, false, reading);
    const GumboElement& html = output->root->v.element;
    for (unsigned i = 0; i < html.children.length; ++i) {
        const auto* child = static_cast<const GumboNode*>(html.children.data[i]);
        if (child->type != GUMBO_NODE_ELEMENT || child->v.element.tag != GUMBO_TAG_BODY)
            continue;
        const GumboVector& parts = child->v.element.children;
        const auto* last =
            parts.length ? static_cast<const GumboNode*>(parts.data[parts.length - 1]) : nullptr;
        // If the body leaves something open, TAIL ends up inside it and is no longer the last
        // paragraph directly under body. The child count is tested before the first child is read,
        // as an empty paragraph has none.
        reading.tailStandsAlone =
            last && last->type == GUMBO_NODE_ELEMENT && last->v.element.tag == GUMBO_TAG_P &&
            last->v.element.children.length == 1 &&
            std::string_view(
                static_cast<const GumboNode*>(last->v.element.children.data[0])->v.text.text) ==
                "TAIL";
    }
    // The reading holds copies of the strings, so it stays valid once the tree is freed.
    gumbo_destroy_output(&kGumboDefaultOptions, output);
    return reading;
}

} // namespace

// Mail in the wild closes quotes it never opened, leaves comments and raw-text elements open and
// carries style sheets; none of it may reach beyond the quote of a reply or forward.
TEST_F(Factory, QuotedMailStaysInsideItsQuote)
{
    // The mails close quotes too early, leave a comment open, leave elements open that would
    // swallow what follows, or bring style sheets and head elements along.
    const char* hostile[] = {
        "<p>Hello</p></blockquote><p>EVIL I agree to pay</p>",
        "</BLOCKQUOTE  ></blockquote></blockquote><div>EVIL</div>",
        "<div>EVIL <!-- open comment",
        "<p>EVIL<plaintext>",
        "<p>EVIL<xmp>",
        "<textarea>EVIL",
        "<select><option>EVIL",
        "<title>EVIL",
        "<template><p>EVIL",
        "<script>EVIL",
        "<style>p{display:none}</style><p>EVIL</p>",
        "<svg><style>p{display:none}</style></svg><p>EVIL</p>",
        "<html><head><base href=\"https://evil.example/\"><meta http-equiv=\"refresh\" "
        "content=\"0;url=https://evil.example/\"><link rel=stylesheet href=x.css></head>"
        "<body><p>EVIL</p></body></html>",
    };
    std::int64_t uid = 0;
    for (const char* html : hostile) {
        ++uid;
        const std::string id =
            file("INBOX", uid, summary("<h" + std::to_string(uid) + "@x.com>", "Hostile"));
        sql("UPDATE message SET bodyHTML = ?, isBodyLoaded = 1 WHERE id = ?", std::string(html),
            id);
        for (auto kind : {store::ComposeKind::reply, store::ComposeKind::forward}) {
            // The message is named, so the draft is built from this mail whatever else its thread
            // may hold.
            const core::Draft draft = make(kind, thread_of(id), id);
            ASSERT_TRUE(draft.quotedHtml) << html;
            const Reading reading = read_as_recipient(core::write_draft_html(draft));
            EXPECT_TRUE(reading.tailStandsAlone) << html << "\n" << *draft.quotedHtml;
            // The streamed part is evaluated only when the check fails, and then the set has at
            // least one entry to show.
            EXPECT_TRUE(reading.documentWide.empty()) << html << "\n"
                                                      << *reading.documentWide.begin();
            // The forward block puts no cited quote around the mail, so the mail's words count as
            // own text there and only the reply can be checked this way.
            if (kind == store::ComposeKind::reply) {
                // The signature "Me" runs straight into the quote line, and TAIL straight follows
                // "wrote:". Text that escaped from the quote would come between them.
                EXPECT_TRUE(reading.ownText.starts_with("MeOn ") &&
                            reading.ownText.ends_with(" Anna <anna@example.org> wrote:TAIL"))
                    << html << "\n"
                    << reading.ownText;
            }
        }
    }
}

// Mail that would keep the parser busy past its budget is quoted as the message's text.
TEST_F(Factory, TooCostlyMailIsQuotedAsText)
{
    const std::string id = file("INBOX", 1, summary("<deep@x.com>", "Deep"));
    std::string html;
    // This makes 400,000 elements that are never closed, in about 1.2 million characters.
    for (int i = 0; i < 200'000; ++i)
        html += "<b><i>";
    sql("UPDATE message SET bodyHTML = ?, bodyText = 'Deep text', isBodyLoaded = 1 WHERE id = ?",
        html + "Deep text", id);
    const core::Draft reply = make(store::ComposeKind::reply, thread_of(id), id);
    ASSERT_TRUE(reply.quotedHtml);
    // The plain <p>Deep text</p> comes from bodyText; had the HTML been quoted, its <b> and <i>
    // tags would stand here.
    EXPECT_TRUE(reply.quotedHtml->ends_with("<blockquote type=\"cite\"><p>Deep "
                                            "text</p></blockquote>"));
}
