#include "core/mailto.hpp"

#include <gtest/gtest.h>

namespace {

using namespace wh::core;
using Kind = UnsubscribeMethod::Kind;

TEST(PercentDecode, DecodesOnlyValidEscapesToUtf8)
{
    EXPECT_EQ(percent_decode("a%20b"), "a b");
    EXPECT_EQ(percent_decode("%C3%A9"), "\u00E9");
    EXPECT_EQ(percent_decode("a+b"), "a+b");
    EXPECT_FALSE(percent_decode("100%"));
    EXPECT_FALSE(percent_decode("%zz"));
    EXPECT_FALSE(percent_decode("%FF"));
    EXPECT_EQ(percent_decode_or_keep("100%"), "100%");
    EXPECT_EQ(percent_decode_or_keep("%zz"), "%zz");
}

TEST(MailtoLink, ReadsRecipientsAndFields)
{
    const auto link = parse_mailto_link("  MAILTO:anna%40example.com?subject=Hi%20there&"
                                        "CC=b@x.org,%20c@y.org&bcc=nobody&body=a%0Ab&x=1&"
                                        "subject=Again&in-reply-to=%3Cid@h%3E");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->to, (std::vector<Contact>{{"anna@example.com", "anna@example.com"}}));
    EXPECT_EQ(link->cc, (std::vector<Contact>{{"b@x.org", "b@x.org"}, {"c@y.org", "c@y.org"}}));
    EXPECT_TRUE(link->bcc.empty());
    EXPECT_EQ(link->subject, "Again");
    EXPECT_EQ(link->body, "a\nb");
    EXPECT_EQ(link->inReplyTo, "<id@h>");
    EXPECT_FALSE(parse_mailto_link("https://example.com"));
}

TEST(MailtoRecipients, SkipsPiecesWithoutAtSign)
{
    EXPECT_EQ(parse_mailto_recipients("  a@x.org , word ,b@y.org "),
              (std::vector<Contact>{{"a@x.org", "a@x.org"}, {"b@y.org", "b@y.org"}}));
}

TEST(MailtoQueryValue, FirstMatchIgnoringCase)
{
    EXPECT_EQ(mailto_query_value("SUBJECT=x&subject=y", "subject"), "x");
    EXPECT_EQ(mailto_query_value("subjects=x&subject", "subject"), "");
    EXPECT_FALSE(mailto_query_value("body=x", "subject"));
}

TEST(ListUnsubscribe, SplitsTargets)
{
    EXPECT_EQ(split_list_unsubscribe("<mailto:u@x.org?subject=u>, <https://x.org/u>"),
              (std::vector<std::string>{"mailto:u@x.org?subject=u", "https://x.org/u"}));
    EXPECT_TRUE(split_list_unsubscribe(", ,").empty());
}

TEST(ListUnsubscribe, ReadsEachBracketedAddressWhole)
{
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        // A remark after the brackets is not part of the address.
        {"<mailto:u@x.org?subject=unsubscribe> (Use this to leave the list)",
         {"mailto:u@x.org?subject=unsubscribe"}},
        {"<https://x.org/u?t=1> (one click), <mailto:u@x.org>",
         {"https://x.org/u?t=1", "mailto:u@x.org"}},
        // White space a relay folded into an address is not part of it.
        {"<https://x.org/unsubscribe?list=7& user=42>, <mailto:u@x.org>",
         {"https://x.org/unsubscribe?list=7&user=42", "mailto:u@x.org"}},
        // A comma inside the brackets belongs to the address.
        {"<https://x.org/u?lists=1,2,3>, <mailto:u@x.org>",
         {"https://x.org/u?lists=1,2,3", "mailto:u@x.org"}},
        // A bracket left open does not swallow the next address.
        {"<https://x.org/u, <mailto:u@x.org>", {"https://x.org/u", "mailto:u@x.org"}},
        {"<< https://x.org/u >>", {"https://x.org/u"}},
        // Targets written without brackets are split at every comma as before.
        {"https://x.org/u, mailto:u@x.org", {"https://x.org/u", "mailto:u@x.org"}},
    };
    for (const auto& [header, targets] : cases)
        EXPECT_EQ(split_list_unsubscribe(header), targets) << header;
}

TEST(UnsubscribeMethodChoice, PrefersOneClickThenMailThenWebPage)
{
    const auto mail_to = std::optional<std::string>("mailto:list%2Bu@x.org?subject=Stop&body=");
    const auto https = std::optional<std::string>("https://x.org/u");

    auto method = parse_unsubscribe_mailto({https, mail_to, true});
    EXPECT_EQ(method.kind, Kind::OneClick);
    EXPECT_EQ(method.url, *https);

    method = parse_unsubscribe_mailto({std::nullopt, mail_to, true});
    EXPECT_EQ(method.kind, Kind::Mail);
    EXPECT_EQ(method.mail, (UnsubscribeMail{"list+u@x.org", "Stop", ""}));

    method = parse_unsubscribe_mailto({https, mail_to, false});
    EXPECT_EQ(method.kind, Kind::Mail);

    method = parse_unsubscribe_mailto({std::nullopt, "mailto:u@x.org", false});
    EXPECT_EQ(method.mail, (UnsubscribeMail{"u@x.org", "unsubscribe", "unsubscribe"}));

    method = parse_unsubscribe_mailto({https, std::nullopt, false});
    EXPECT_EQ(method.kind, Kind::WebPage);
    EXPECT_EQ(method.url, *https);

    EXPECT_EQ(parse_unsubscribe_mailto({}).kind, Kind::None);
}

// A line break decoded into an address would let the sender add headers to our mail.
TEST(MailtoAddresses, ControlCharactersNeverReachAnAddress)
{
    EXPECT_EQ(parse_mailto_link("mailto:a@x.org%0D%0ABcc:%20evil@y.org,b@x.org?cc=c@x.org%00")->to,
              (std::vector<Contact>{{"b@x.org", "b@x.org"}}));
    EXPECT_TRUE(parse_mailto_link("mailto:?cc=c@x.org%00")->cc.empty());
    const std::optional<std::string> https = "https://x.org/u";
    const auto method = parse_unsubscribe_mailto({https, "mailto:u@x.org%0ABcc:e@y.org", false});
    EXPECT_EQ(method.kind, Kind::WebPage);
    EXPECT_EQ(parse_unsubscribe_mailto({std::nullopt, "mailto:u@x.org%0D", false}).kind,
              Kind::None);
}

// A list's mail form that could not be sent (several addresses, a ">" or a space that would
// reach the server's RCPT command, a line break in the subject, an address no server takes, a
// long text in the user's name) is not offered: the page is, when there is one. A line break
// in the body is only text.
TEST(UnsubscribeMethodChoice, AMailThatCannotBeSentGivesWayToThePage)
{
    const std::pair<std::string, bool> cases[] = {
        {"mailto:a@x.org,b@y.org", false},
        {"mailto:a@x.org%2C%20b@y.org", false},
        {"mailto:%3Cu@x.org%3E%20NOTIFY=NEVER", false},
        {"mailto:u@x.org?subject=Stop%0D%0ABcc:%20e@y.org", false},
        {"mailto:u@x.org?subject=Stop%00", false},
        {"mailto:nobody", false},
        {"mailto:u@x.org?subject=Stop&body=Line%0D%0Aline", true},
        // What the user would send in their own name, unseen, or no server would take.
        {"mailto:" + std::string(248, 'u') + "@x.org", true},
        {"mailto:" + std::string(249, 'u') + "@x.org", false},
        {"mailto:u@x.org?body=" + std::string(2'000, 'b'), true},
        {"mailto:u@x.org?body=" + std::string(2'001, 'b'), false},
        {"mailto:u@x.org?subject=" + std::string(2'001, 's'), false},
    };
    const std::optional<std::string> https = "https://x.org/u";
    for (const auto& [target, mail] : cases) {
        EXPECT_EQ(parse_unsubscribe_mailto({https, target, false}).kind,
                  mail ? Kind::Mail : Kind::WebPage)
            << target;
        EXPECT_EQ(parse_unsubscribe_mailto({std::nullopt, target, false}).kind,
                  mail ? Kind::Mail : Kind::None)
            << target;
    }
}

TEST(UnsubscribeInfoJson, WritesAllKeysAndNeedsOneClick)
{
    const UnsubscribeInfo info{std::nullopt, "mailto:u@x.org", false};
    EXPECT_EQ(write_json(info), R"({"https":null,"mailto":"mailto:u@x.org","oneClick":false})");
    EXPECT_EQ(read_unsubscribe_info_json(write_json(info)), info);
    EXPECT_EQ(read_unsubscribe_info_json(R"({"oneClick":true,"https":"https://x.org"})"),
              (UnsubscribeInfo{"https://x.org", std::nullopt, true}));
    EXPECT_FALSE(read_unsubscribe_info_json(R"({"https":"https://x.org"})"));
    EXPECT_FALSE(read_unsubscribe_info_json(R"({"oneClick":true,"oneClick":false})"));
}

} // namespace
