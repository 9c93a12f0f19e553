// Screening of one message before an assistant may see it: phishing score, scam wording and
// one-time sign-in secrets.
#include "core/records.hpp"
#include "intel/assistants/screening.hpp"
#include "intel/compose/look_alike.hpp"
#include "platform/regex.hpp"

#include <gtest/gtest.h>
#include <random>

namespace wh::intel {
namespace {

ScreenInput mail(std::string from, std::string subject, std::string text)
{
    ScreenInput input;
    input.from_name = "Someone";
    input.from_address = std::move(from);
    input.subject = std::move(subject);
    input.text = std::move(text);
    return input;
}

TEST(AssistantScreening, OneTimeCodes)
{
    struct Case {
        const char* subject;
        const char* text;
        bool secret;
    };
    const Case cases[] = {
        {"Your verification", "Your code is 482913", true},
        {"Hello", "482913 is your code for the shop", true},
        {"Please sign in", "Here you go:\n482 913\n", true},
        {"Hello", "Here you go:\n482 913\n", false},
        {"Sign in to your account", "Enter 4821 on the page.", true},
        {"Sign in to your account", "Enter 1999 on the page.", false},
        {"Sign in to your account", "Open https://shop.example/login/482913 now", false},
        {"Minutes", "We met in 2024 and spoke about 3 items.", false},
        // Codes in other scripts' digits: Arabic-Indic, Extended Arabic-Indic, full width.
        {"Your verification", "Your code is \u0664\u0668\u0662\u0669\u0661\u0663", true},
        {"Hello", "\u06f4\u06f8\u06f2\u06f9\u06f1\u06f3 is your code", true},
        {"Sign in to your account", "\uff14\uff18\uff12\uff19\uff11\uff13", true},
        {"Sign in to your account", "Enter \u0661\u0669\u0669\u0669 on the page.", false},
        {"Hello", "\u0664\u0668\u0662\u0669\u0661\u0663 sheep", false},
        // Invisible characters a reader (and an assistant) passes over: a zero-width space, a
        // zero-width non-joiner (mail uses it to stop phones linking numbers), a soft hyphen,
        // a word joiner, a byte order mark and an invisible tag character.
        {"Your verification", "Your code is 48\u200b29\u200b13", true},
        {"Hello", "4\u200c8\u200c2\u200c9\u200c1\u200c3 is your code", true},
        {"Sign\u00ad in to your account", "Enter 48\u206021 on the page.", true},
        {"Your verification", "Your co\ufeffde is 482\U000e0020913", true},
        {"Sign in to your account", "Enter 19\u200b99 on the page.", false},
    };
    for (const auto& c : cases) {
        const auto verdict = screen_message(mail("a@shop.example", c.subject, c.text));
        EXPECT_EQ(verdict.sign_in_secret, c.secret) << c.subject << " / " << c.text;
    }

    // The words in front of a code are found at the end of a long line, as far from the code
    // as the expressions allow and no farther. The subject is screened whole, as one line.
    std::string numbers;
    for (int i = 0; i < 2000; ++i)
        numbers += "ab 12345 \u00e9 ";
    const std::string spaces(3000, ' ');
    auto dots = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += "\u00b7";
        return out;
    };
    struct Long {
        std::string subject;
        const char* text;
        bool secret;
    };
    const Long long_cases[] = {
        {numbers + "code" + dots(35) + "48291", "Hello", true},
        {numbers + "code" + dots(36) + "48291", "Hello", false},
        {numbers + "xcode 48291", "Hello", false},
        {numbers + "Your code is" + spaces.substr(0, 20) + "48291", "Hello", true},
        {numbers + "Enter" + spaces + "the" + spaces + "48291", "Sign in.", true},
        {numbers + "Enter" + spaces + "48291", "Sign in.", true},
        {numbers + "Reenter" + spaces + "48291", "Sign in.", false},
        {numbers + "Enter the code" + spaces + "48291", "Sign in.", false},
        {spaces + "48291" + spaces, "Sign in.", true},
        {numbers + "Sign in " + numbers, "Hello", false},
    };
    for (const auto& c : long_cases) {
        const auto verdict = screen_message(mail("a@shop.example", c.subject, c.text));
        EXPECT_EQ(verdict.sign_in_secret, c.secret)
            << "…" << c.subject.substr(c.subject.size() - 30) << " / " << c.text;
    }
}

TEST(AssistantScreening, SignInLinksNeedALinkOrAddress)
{
    auto with_link = mail("a@shop.example", "Welcome", "Use your magic link to get in.");
    with_link.html = "<p>Use your <a href=\"https://shop.example/m/xyz\">magic link</a></p>";
    EXPECT_TRUE(screen_message(with_link).sign_in_secret);
    EXPECT_FALSE(screen_message(mail("a@shop.example", "Welcome", "Use your magic link to get in."))
                     .sign_in_secret);
}

TEST(AssistantScreening, BrandsLookAlikesAndAuthentication)
{
    struct Case {
        const char* from;
        bool failed_auth;
        int score;
    };
    const Case cases[] = {
        {"service@paypa1.com", false, 3},        // skeleton is the brand, label differs
        {"service@paypal.com", false, 0},        // official domain
        {"service@mail.paypal.com", false, 0},   // below an official domain
        {"service@paypal-help.com", false, 2},   // brand in the label
        {"service@paypal-help.com", true, 4},    // and failed authentication
        {"service@easy-apply.io", false, 0},     // a word one letter from a brand
        {"service@secure-paypai.xyz", false, 3}, // a word in letters read as the brand's
        // An international domain counts only when its letters pass for others.
        {"service@xn--mnchen-3ya.de", false, 0},
        {"service@xn--pypal-4ve.com", false, 3},  // a Cyrillic letter among Latin ones
        {"service@xn--80ak6aa92e.com", false, 3}, // Cyrillic letters that read as "apple"
        {"service@friend.example", true, 2},
        {"service@friend.example", false, 0},
    };
    for (const auto& c : cases) {
        auto input = mail(c.from, "Hello", "Just a note.");
        input.from_name = "Support";
        input.authentication = ScreenAuthentication{false, !c.failed_auth, !c.failed_auth};
        EXPECT_EQ(phishing_score(input), c.score) << c.from;
        EXPECT_EQ(screen_message(input).phishing, c.score >= 3) << c.from;
    }

    // A known correspondent's domain with a letter l written as a digit 1.
    auto lookalike = mail("ann@example-travel.com", "Hi", "See you.");
    lookalike.from_address = "ann@examp1e-travel.com";
    lookalike.known_domains = {"example-travel.com"};
    EXPECT_EQ(phishing_score(lookalike), 3);
    auto edited = mail("ann@northwind.com", "Hi", "See you.");
    edited.from_address = "ann@northwinds.com";
    edited.known_domains = {"northwind.com"};
    EXPECT_EQ(phishing_score(edited), 3);
    edited.from_address = "ann@northwind.com";
    EXPECT_EQ(phishing_score(edited), 0);
}

std::string repeated(std::string_view piece, std::size_t times)
{
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

TEST(AssistantScreening, LinksAndPressureWording)
{
    auto input = mail("news@shop.example", "Your order", "Thanks.");
    input.html = "<a href=\"https://evil.example/x\">www.shop.example</a>"
                 "<a href=\"https://evil.example/y\">shop.example/account</a>";
    EXPECT_EQ(phishing_score(input), 2); // once, however many links
    input.html = "<a href=\"https://www.shop.example/x\">www.shop.example</a>";
    EXPECT_EQ(phishing_score(input), 0);
    // A brand's own domains, its regional ones among them, are one site.
    input.html = "<a href=\"https://www.paypal.com/de/\">paypal.de</a>";
    EXPECT_EQ(phishing_score(input), 0);
    input.html = "<a href=\"https://paypal.fr/signin\">paypal.com</a>";
    EXPECT_EQ(phishing_score(input), 2);

    // The shown host is read as the reader sees it: a final dot, a port, a query or full-width
    // letters do not hide it, and a target's final dot does not make it another host.
    const struct {
        std::string text;
        std::string target;
        int points;
    } shown[] = {
        {"www.bank.com.", "https://evil.example/x", 2},
        {"bank.com:443", "https://evil.example/x", 2},
        {"bank.com?login=1", "https://evil.example/x", 2},
        {"\uff42\uff41\uff4e\uff4b.com", "https://evil.example/x", 2},
        {"bank\u3002com/login", "https://evil.example/x", 2},
        {"https://ｂａｎｋ.com./login", "https://evil.example/x", 2},
        {"www.shop.example.", "https://shop.example./x", 0},
        {"shop.example:443", "https://www.shop.example:443/x", 0},
        {"bank&#46;com", "https://evil.example/x", 2},
        {"&#x62;ank&#X2E;com", "https://evil.example/x", 2},
        {"&#98ank.com", "https://evil.example/x", 2},
        {"bank&#1114112;com", "https://evil.example/x", 0},
        {"Sign in", "https://evil.example/x", 0},
        // References in a target are read as the browser reads them before its host is taken.
        {"bank.com", "https://evil.example&sol;@bank.com/", 2},
        {"bank.com", "https://evil.example&#47;@bank.com/", 2},
        {"bank.com", "https://evil.example&#x2f;@bank.com/", 2},
        {"bank.com", "https&colon;//evil&period;example/x", 2},
        {"bank.com", "https://evil.example&quest;@bank.com", 2},
        {"bank.com", "https://evil.example&num;@bank.com", 2},
        {"bank.com", "https://evil.example&bsol;@bank.com", 2},
        {"bank.com", "https://bank&period;com&sol;login", 0},
        {"bank.com", "https://bank.com/?a=1&amp;b=2", 0},
        {"bank&period;com", "https://evil.example/x", 2},
        {"bank&amp;#46;com", "https://evil.example/x", 0},
        {"bank&lt;b&gt;.com", "https://evil.example/x", 0},
    };
    for (const auto& c : shown) {
        input.html = "<a href=\"" + c.target + "\">" + c.text + "</a>";
        EXPECT_EQ(phishing_score(input), c.points) << c.text << " -> " << c.target;
    }

    // A deceptive link is read as the browser reads it also beside a link too large to read
    // that way, far down a long body.
    {
        std::string html = "<p>" + repeated("word ", 250'000) + "</p>";
        html += "<a href=\"https://evil.example&sol;@bank.com/\">bank.com</a>";
        html += "<a href=\"https://x.example/\">" + std::string(std::size_t(40) << 20, 'a') +
                "&amp;</a>";
        input.html = std::move(html);
        EXPECT_EQ(phishing_score(input), 2);
    }

    // A long text is read no further than a host can reach, however slow it is to fold.
    input.html = "<a href=\"https://evil.example/\">bank.com/" +
                 repeated("\u00e9", std::size_t(4) << 20) + "</a>";
    EXPECT_EQ(phishing_score(input), 2);

    // Anchors the browser follows however their tags are written.
    const struct {
        std::string html;
        int points;
    } written[] = {
        {"<a href=https://evil.example/x>bank.com</a>", 2},
        {"<a href=https://bank.com/x>bank.com</a>", 0},
        {"<a title=\"a>b\" href=\"https://evil.example/x\">bank.com</a>", 2},
        {"<a href='https://evil.example/x'>bank.com</a>", 2},
        {"<a href=\"https://bank.com/\">bank.com</a><a href=https://bank.com/>bank.com</a>", 0},
    };
    for (const auto& c : written) {
        input.html = c.html;
        EXPECT_EQ(phishing_score(input), c.points) << c.html;
    }

    input.subject = "Please verify your account";
    EXPECT_EQ(phishing_score(input), 1);
    input.text = "Do it immediately.";
    EXPECT_EQ(phishing_score(input), 2);
    input.html.reset();
    EXPECT_EQ(phishing_score(input), 0);
}


// The links are those of the expression the walk stands for, on bodies made of the pieces that
// decide it; and bodies that would make the expression backtrack over the whole text for every
// anchor are read in one pass.
TEST(AssistantScreening, LinksAreThoseOfTheLinkExpression)
{
    const platform::Regex expression(
        "(?is)<a\\b[^>]*?\\bhref\\s*=\\s*[\"']([^\"']+)[\"'][^>]*>(.*?)</a\\s*>");
    const platform::Regex tag("(?s)<[^>]*>");
    const char* pieces[] = {
        "<a href=\"", "<a href='",  "\">",        "'>",     "<a x=\"y\" href = \"",
        "<A HREF=",   " href=\"\"", "\" href=\"", "<a",     "<A",
        " ",          "href",       "=",          "\"",     "'",
        ">",          "</a>",       "</a >",      "</A\n>", "x",
        "<b>",        "é",          "\u00a0",     "a",      "_",
        "<ahref",     "hrefhref",   "\n",         "/"};
    std::mt19937 random(7);
    std::size_t links = 0;
    for (int round = 0; round < 20'000; ++round) {
        std::string html;
        for (auto count = random() % 24; count > 0; --count)
            html += pieces[random() % std::size(pieces)];
        std::vector<std::pair<std::string, std::string>> expected;
        for (const auto& match : expression.find_all(html))
            expected.emplace_back(core::trim_white_space(*match.group(1)),
                                  core::trim_white_space(tag.replace_all(*match.group(2), "")));
        std::vector<std::pair<std::string, std::string>> found;
        for (const auto& link : links_in_html(html))
            found.emplace_back(link.target, link.text);
        ASSERT_EQ(found, expected) << html;
        links += found.size();
    }
    EXPECT_GT(links, 1000u);

    struct Case {
        std::string html;
        std::size_t links;
    };
    const Case hostile[] = {
        {repeated("<a href=\"x\">", 100'000), 0},
        {repeated("<a href=\"x\">", 100'000) + "</a>", 1},
        {repeated("<a href=\"x\" ", 100'000) + "</a>", 0},
        {"<a " + repeated("href=\"\" ", 100'000) + "><a href=\"y\">z</a>", 1},
        {repeated("<a href=\"https://shop.example/\">shop</a>", 100'000), 100'000},
    };
    for (const auto& c : hostile)
        EXPECT_EQ(links_in_html(c.html).size(), c.links) << c.html.substr(0, 40);
}

// Only "exactly one edit" is ever asked, so it is answered without the whole distance table:
// a sender's domain of any length is compared with every domain the user writes to.
// A body screened with several texts has its links read once; the links given stand for the
// body's.
TEST(AssistantScreening, LinksReadOnceServeEveryScreening)
{
    const std::string html = R"(<a href="https://evil.example/login">www.mybank.com</a>)";
    auto input = mail("alerts@shop.example", "Your order", "Please verify your account.");
    input.html = html;
    const auto from_body = screen_message(input);
    EXPECT_TRUE(from_body.phishing);
    input.html_links = screen_links(html);
    EXPECT_EQ(screen_message(input), from_body);
    input.html_links = std::vector<ScreenLink>{};
    EXPECT_FALSE(screen_message(input).phishing);
}

TEST(AssistantScreening, OneEditApart)
{
    struct Case {
        const char* a;
        const char* b;
        bool one;
    };
    const Case cases[] = {
        {"paypal", "paypa1", true},
        {"paypal", "paypal", false},
        {"paypal", "paypall", true},
        {"paypal", "aypal", true},
        {"paypal", "pyapal", false},
        {"", "a", true},
        {"", "", false},
        {"é", "e", true},
        {"ßa", "a", true},
        {"abc", "a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(one_edit_apart(c.a, c.b), c.one) << c.a << " / " << c.b;
        EXPECT_EQ(one_edit_apart(c.b, c.a), c.one) << c.b << " / " << c.a;
        EXPECT_EQ(edit_distance(c.a, c.b) == 1, c.one) << c.a << " / " << c.b;
    }

    const std::string label(200'000, 'a');
    auto input = mail("billing@" + label + "b.com", "Invoice", "Attached.");
    input.known_domains = {label + "c.com", "shop.example"};
    EXPECT_GE(phishing_score(input), 3);
}

TEST(AssistantScreening, ScamWording)
{
    const auto two = screen_message(mail("a@b.example", "Winner!", "Claim your prize now."));
    EXPECT_TRUE(two.suspicious);
    EXPECT_FALSE(two.phishing);
    EXPECT_FALSE(screen_message(mail("a@b.example", "Winner!", "Well done.")).suspicious);
}

TEST(AssistantScreening, TextHelpers)
{
    EXPECT_EQ(skeleton("RNvv10"), "mwlo");
}

} // namespace
} // namespace wh::intel
