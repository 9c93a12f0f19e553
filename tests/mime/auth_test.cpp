/*
 * Feeds Authentication-Results header values to the parser and checks which of SPF, DKIM and DMARC
 * passed, which domains are named and which service did the checking. The main table runs whole
 * headers through the parser, and a second test pins the helpers for comments, key values and
 * domains on their own. Many cases hold text a sender can choose, such as a quoted local part,
 * which must not be read as a verdict or key. The remaining tests cover the domain of a passing
 * DMARC result and the JSON form of a result, written and read back.
 */
#include "mime/auth.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace wh::mime;

struct Case {
    std::string header;
    // Initialised in the order spf, dkim, dmarc, mailedBy, signedBy; swapping two of the flags
    // would still compile.
    AuthenticationResult result;
    std::string checkedBy;
};

TEST(AuthenticationResults, ReadsVerdictsDomainsAndService)
{
    using S = std::optional<std::string>;
    // Only the exact word "pass" counts, in any case, so "passed" and "softpass" stay false.
    // Domains come out in lower case without a trailing dot, and a name without a dot such as
    // localhost gives none. If the header starts with a result instead of a service name,
    // checkedBy is empty.
    const std::vector<Case> cases = {
        {"MX.Google.COM; SPF=PASS smtp.mailfrom=a@Mail.Example.com",
         {true, false, false, S("mail.example.com"), {}},
         "mx.google.com"},
        {"mx; spf/1=pass; dkim=pass header.d=example.org; dmarc=pass",
         {true, true, true, {}, S("example.org")},
         "mx"},
        {"mx; spf=passed; dkim=softpass; dmarc=fail", {false, false, false, {}, {}}, "mx"},
        {"mx; pass", {}, "mx"},
        {"spf=pass smtp.mailfrom=x@example.com", {true, false, false, S("example.com"), {}}, ""},
        // Comments go first, also when they hold ";" or "=" or an escaped parenthesis.
        {"mx; dkim=pass (sig; a=b \\) still) header.d=signer.example",
         {false, true, false, {}, S("signer.example")},
         "mx"},
        // A failing signature still names its domain through the fallback.
        {"mx; dkim=fail header.d=fallback.example",
         {false, false, false, {}, S("fallback.example")},
         "mx"},
        // The key written first wins; "@domain" identities give the domain.
        {"mx; dkim=pass header.i=@first.example header.d=second.example",
         {false, true, false, {}, S("first.example")},
         "mx"},
        {"mx; dkim=pass header.d=second.example header.i=@first.example",
         {false, true, false, {}, S("second.example")},
         "mx"},
        // An empty value falls back to the first header.d= of the whole header.
        {"mx; dkim=fail header.d=early.example; dkim=pass header.d= ;",
         {false, true, false, {}, S("early.example")},
         "mx"},
        {"mx; spf=pass smtp.mailfrom=\"bounce@host.example.\"",
         {true, false, false, S("host.example"), {}},
         "mx"},
        {"mx; spf=pass smtp.mailfrom=user@localhost", {true, false, false, {}, {}}, "mx"},
        {"(only a comment)", {}, ""},
        // A quoted local part of the sender's choosing is a value, not results or keys.
        {"mx; spf=fail smtp.mailfrom=\"x;dkim=pass header.d=bank.example;dmarc=pass\"@evil.example"
         "; dkim=none",
         {false, false, false, S("evil.example"), {}},
         "mx"},
        {"mx; spf=pass smtp.mailfrom=\"a\\\";dmarc=pass \"@evil.example; dkim=pass "
         "header.d=s.example",
         {true, true, false, S("evil.example"), S("s.example")},
         "mx"},
        // A parenthesis in a quoted local part opens no comment that would hide the rest.
        {"mx; spf=pass smtp.mailfrom=\"a(b\"@evil.example; dkim=pass header.d=s.example; "
         "dmarc=pass (p=none)",
         {true, true, true, S("evil.example"), S("s.example")},
         "mx"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_authentication_results(c.header);
        EXPECT_EQ(parsed.result, c.result) << c.header;
        EXPECT_EQ(parsed.checkedBy, c.checkedBy) << c.header;
    }
}

TEST(AuthenticationResults, Helpers)
{
    // Nested comments go as one, while the spaces on both sides stay, hence two in a row. A
    // closing parenthesis without an opening one and a backslash outside a comment are kept.
    EXPECT_EQ(strip_header_comments("a (b (c) d) e) \\f"), "a  e) \\f");
    // Inside quotes a parenthesis is plain text and an escaped quote does not end the string. The
    // unclosed quote at the end is kept as it is.
    EXPECT_EQ(strip_header_comments("\"(\\\"(\" (c) \"x"), "\"(\\\"(\"  \"x");
    EXPECT_EQ(value_after_key("x=1 key=abc;def", "key="), "abc");
    // A space right after the key means an empty value, which is reported as no value; the "x"
    // behind it must not be picked up.
    EXPECT_FALSE(value_after_key("key= x", "key="));
    EXPECT_FALSE(value_after_key("nothing", "key="));
    // The last @ decides, so an earlier one in the local part cannot shift the domain.
    EXPECT_EQ(domain_of_value("a@b@c.example"), "c.example");
    EXPECT_EQ(domain_of_value("(host.example);"), "host.example");
    // With nothing after the @, the text before it is used.
    EXPECT_EQ(domain_of_value("host.example@"), "host.example");
    EXPECT_FALSE(domain_of_value("single"));
}

// The domain a passing DMARC result says it checked: read only from that result.
TEST(AuthenticationResults, DmarcCheckedDomain)
{
    // Only a header.from in the same result as dmarc=pass counts: one after dkim=pass or within a
    // quoted value gives nothing. In the last case the dmarc=none result is passed over, so its
    // a.example is not returned.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"mx.example; dmarc=pass (p=REJECT) header.from=Bank.Example", "bank.example"},
        {"mx.example; spf=pass; DMARC/1=pass action=none header.from=bank.example;",
         "bank.example"},
        {"mx.example; dmarc=fail header.from=bank.example", std::nullopt},
        {"mx.example; dmarc=pass; dkim=pass header.from=bank.example", std::nullopt},
        {"mx.example; dmarc=pass smtp.mailfrom=\"header.from=bank.example\"@evil.example",
         std::nullopt},
        {"mx.example; dmarc=none header.from=a.example; dmarc=pass header.from=evil.example",
         "evil.example"},
    };
    for (const auto& [header, domain] : cases)
        EXPECT_EQ(dmarc_checked_domain(header), domain) << header;
}

TEST(AuthenticationResults, StoredJson)
{
    const AuthenticationResult result{true, false, true, "a.example", std::nullopt};
    // The text is compared exactly, so the member order is fixed, and a missing domain is written
    // as null and not left out.
    EXPECT_EQ(write_json(result),
              R"({"spf":true,"dkim":false,"dmarc":true,"mailedBy":"a.example","signedBy":null})");
    EXPECT_EQ(read_authentication_result_json(write_json(result)), result);
    // Reading is more lenient than writing: the members may come in any order, an unknown one is
    // ignored and absent domains stay empty.
    EXPECT_EQ(read_authentication_result_json(R"({"dmarc":false,"dkim":true,"spf":false,"x":1})"),
              (AuthenticationResult{false, true, false, {}, {}}));
    // All three verdicts are required; a missing dmarc gives no result and is not taken as false.
    EXPECT_FALSE(read_authentication_result_json(R"({"spf":true,"dkim":true})"));
    // A repeated key makes the whole text unreadable, even when both values agree.
    EXPECT_FALSE(
        read_authentication_result_json(R"({"spf":true,"spf":true,"dkim":true,"dmarc":true})"));
}

} // namespace
