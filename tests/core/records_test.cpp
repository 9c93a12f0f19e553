/*
 * Checks the small text helpers that work on mail records, and the JSON form of those records. The
 * helpers split lists, judge addresses, trim, escape and lower text, and are compared with literal
 * results. The JSON tests go both ways: written text must match key by key in a fixed order, an
 * identity must survive writing and reading, and malformed input must give a failed result instead
 * of a half-filled record. No state passes from one test to another.
 */
#include "core/records.hpp"
#include "core/records_json.hpp"

#include <gtest/gtest.h>

using namespace wh::core;
using namespace std::chrono;

TEST(CategoryLists, SplitSortedUnique)
{
    // The text splits into b, a, an empty piece, b, c and a last empty piece. Empty pieces are
    // dropped and the second b merges with the first.
    EXPECT_EQ(split_sorted_unique("b,a,,b,c,"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(split_sorted_unique("").empty());
    EXPECT_TRUE(split_sorted_unique(",,").empty());
}

TEST(PlausibleAddress, Table)
{
    const struct {
        const char* text;
        bool plausible;
    } cases[] = {
        {"ann@example.com", true},
        {"ann.b+tag@mail.example.org", true},
        {"ann@example", false},
        {"@example.com", false},
        {"ann@b@example.com", false},
        {"ann@.example.com", false},
        {"ann@example.com.", false},
        {" ann@example.com", false},
        {"ann@example.com ", false},
        {"ann\u00A0x@example.com", false},
        {"Ann <ann@example.com>", false},
        {"ann,bob@example.com", false},
        {"", false},
        {"jos\u00E9@example.com", true},
        {"ann\x01@example.com", false},
        {"ann@exam\x7Fple.com", false},
        {"ann@example.com\x1B", false},
        {"ann\u0085x@example.com", false},
        {"ann\u0090@example.com", false},
        {"ann\u009F@example.com", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_plausible_address(c.text), c.plausible) << c.text;
    // A NUL inside the text: the whole view is judged, not a C string.
    using namespace std::string_view_literals;
    EXPECT_FALSE(is_plausible_address("ann\0@example.com"sv));
    EXPECT_FALSE(is_plausible_address("ann@example.com\0"sv));
}

TEST(Trimming, Table)
{
    EXPECT_EQ(trim_blanks_keep_line_breaks("  value\n "), "value\n");
    EXPECT_EQ(trim_blanks_keep_line_breaks("\u2003value\r\n"), "value\r\n");
    EXPECT_EQ(trim_blanks("\tname\u00A0"), "name");
    EXPECT_EQ(trim_blanks("name\n"), "name\n");
    EXPECT_EQ(trim_blanks("\u2028name"), "\u2028name");
    // Quotes and blanks alternate at the front, so they must be stripped together: one pass for
    // blanks and then one for quotes would leave the blank before Ann.
    EXPECT_EQ(trim_quotes_and_blanks(" \" Ann Smith\"  "), "Ann Smith");
    EXPECT_EQ(trim_blanks("  inner  space "), "inner  space");
    EXPECT_EQ(trim_blanks("   "), "");
    EXPECT_EQ(trim_white_space("\u0085 x \u3000\n"), "x");
}

TEST(Html, EscapeAndParagraphs)
{
    // Double quotes are escaped but single quotes are not, so an attribute filled with this text
    // needs double quotes around it.
    EXPECT_EQ(escape_html("a & <b> \"c\" 'd'"), "a &amp; &lt;b&gt; &quot;c&quot; 'd'");
    EXPECT_EQ(unescape_html("&amp;lt; &quot;x&quot;"), "&lt; \"x\"");
    // Entities are read once, left to right: what one gives never forms another.
    const std::pair<const char*, const char*> unescaped[] = {
        {"&amp;amp;", "&amp;"},
        {"&&lt;;", "&<;"},
        {"&lt", "&lt"},
        {"&quot;&gt;&lt;", "\"><"},
        {"&amp;quot;", "&quot;"},
        {"&#60; &apos;", "&#60; &apos;"},
        {"", ""},
    };
    // The rows also show what is left alone: "&lt" without its semicolon, the numeric form "&#60;"
    // and "&apos;".
    for (const auto& [in, out] : unescaped)
        EXPECT_EQ(unescape_html(in), out) << in;
    // Large texts (a reply quoting a big log) come back whole.
    const std::string many(400 * 1024, '<');
    // One "<" becomes the four bytes "&lt;", so 409,600 bytes grow to 1,638,400.
    const std::string escaped = escape_html(many);
    EXPECT_EQ(escaped.size(), many.size() * 4);
    EXPECT_EQ(unescape_html(escaped), many);
    const std::vector<std::string> paragraphs{"1 < 2", "line one\nline two"};
    // The line feed inside the second paragraph turns into a br tag that is not itself escaped.
    EXPECT_EQ(text_paragraphs_to_html(paragraphs), "<p>1 &lt; 2</p><p>line one<br>line two</p>");
    EXPECT_EQ(text_paragraphs_to_html({}), "");
}

TEST(Lowering, NulBytesDoNotTurnUnicodeCaseOff)
{
    using namespace std::string_literals;
    EXPECT_EQ(to_lower_unicode("\u00C9T\u00C9"), "\u00E9t\u00E9");
    EXPECT_EQ(to_lower_unicode("\u00C9\0T\0\0\u00C9"s), "\u00E9\0t\0\0\u00E9"s);
    EXPECT_EQ(to_lower_unicode("\0"s), "\0"s);
}

TEST(RecordJson, WritesKeysInOrderWithNulls)
{
    MailTemplate starter = new_mail_template("t1", "Name", "", "<div>\"hi\"\n</div>");
    // In these raw strings \" and \n are JSON escapes of two characters each. The slash of the
    // closing div is written bare.
    EXPECT_EQ(write_json(starter), R"({"id":"t1","name":"Name","subject":"","bodyHtml":)"
                                   R"("<div>\"hi\"\n</div>","updatedAt":null})");
    // Trailing zeros of the fraction are dropped, so 250 milliseconds appear as .25.
    starter.updatedAt = Timestamp{sys_days{year{2024} / 1 / 2}} + milliseconds{250};
    EXPECT_NE(write_json(starter).find(R"("updatedAt":"2024-01-02T00:00:00.25Z")"),
              std::string::npos);

    // The values are given by position, so they must follow the field order of Identity. Unset
    // optional fields are written as null, while the empty signature stays an empty string.
    Identity identity{"i1",         "a1",         "Ann", "ann@example.com", std::nullopt, "",
                      std::nullopt, std::nullopt, false};
    const std::string written = write_json(identity);
    EXPECT_EQ(written, R"({"id":"i1","accountId":"a1","name":"Ann","address":"ann@example.com",)"
                       R"("replyTo":null,"signatureHtml":"","smtpOverride":null,)"
                       R"("smtpUsername":null,"isDefault":false})");
    identity.smtpOverride =
        new_server_endpoint("smtp.example.com", 587, ConnectionSecurity::startTls);
    identity.replyTo = "r@example.com";
    EXPECT_EQ(read_identity_json(write_json(identity)), identity);
    EXPECT_EQ(write_json(std::vector<Contact>{new_contact("Ann", "a@x.org")}),
              R"([{"name":"Ann","address":"a@x.org"}])");
}

TEST(RecordJson, ReadsDefaultsAndRefusesBadValues)
{
    // The keys come in another order than the writer uses, an unknown key holds nested values, and
    // the optional fields are absent. None of this may fail the read.
    const auto identity =
        read_identity_json(R"({ "address":"a@x.org", "name":"A", "accountId":"acc", "id":"i",)"
                           R"( "unknown": {"deep":[1,2]} })");
    ASSERT_TRUE(identity) << identity.error().message;
    EXPECT_EQ(identity->signatureHtml, "");
    EXPECT_FALSE(identity->replyTo || identity->smtpOverride || identity->smtpUsername);
    EXPECT_FALSE(identity->isDefault);

    const auto mail_template = read_mail_template_json(R"({"id":"t","name":"n","bodyHtml":"b"})");
    ASSERT_TRUE(mail_template);
    EXPECT_EQ(mail_template->subject, "");
    EXPECT_FALSE(mail_template->updatedAt);
    const auto offset = read_mail_template_json(
        R"({"id":"t","name":"n","bodyHtml":"b","updatedAt":"2024-05-01T10:00:00+02:00"})");
    ASSERT_TRUE(offset);
    // 10:00 at an offset of +02:00 is 08:00 UTC.
    EXPECT_EQ(offset->updatedAt, Timestamp{sys_days{year{2024} / 5 / 1} + hours{8}});

    // In order: a missing bodyHtml, a number as date, a date without a time, a repeated key, text
    // after the closing brace, and null for a required string.
    const char* bad_templates[] = {
        R"({"id":"t","name":"n"})",
        R"({"id":"t","name":"n","bodyHtml":"b","updatedAt":1714550400000})",
        R"({"id":"t","name":"n","bodyHtml":"b","updatedAt":"2024-05-01"})",
        R"({"id":"t","name":"n","bodyHtml":"b","name":"again"})",
        R"({"id":"t","name":"n","bodyHtml":"b"} x)",
        R"({"id":"t","name":null,"bodyHtml":"b"})",
    };
    for (const char* text : bad_templates)
        EXPECT_FALSE(read_mail_template_json(text)) << text;

    // The port must be a whole number no larger than 65535, which the endpoint below still
    // accepts, and the security text must match in case too.
    const char* bad_endpoints[] = {
        R"({"host":"h","port":70000,"security":"tls"})",
        R"({"host":"h","port":-1,"security":"tls"})",
        R"({"host":"h","port":993.5,"security":"tls"})",
        R"({"host":"h","port":993,"security":"TLS"})",
        R"({"host":"h","port":993,"security":"ssl"})",
        R"({"host":"h","port":993})",
    };
    for (const char* text : bad_endpoints)
        EXPECT_FALSE(read_server_endpoint_json(text)) << text;
    const auto endpoint =
        read_server_endpoint_json(R"({"host":"h","port":65535,"security":"none"})");
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(*endpoint, new_server_endpoint("h", 65535, ConnectionSecurity::none));

    EXPECT_FALSE(read_contact_json(R"({"name":"A"})"));
    EXPECT_FALSE(read_contact_list_json(R"([{"name":"A","address":"a","name":"B"}])"));
    // An empty array is a successful read of no contacts, which differs from a failed read.
    EXPECT_EQ(read_contact_list_json("[]"), std::vector<Contact>{});
}
