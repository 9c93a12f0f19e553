// The checks run before a message leaves: each fires on a small message that shows its fault,
// stays quiet on the near miss, and is silenced by the quiet map or by being switched off.

#include "intel/compose/send_checks.hpp"

#include <gtest/gtest.h>

using namespace wh;
using namespace wh::intel;

namespace {

core::Contact person(const std::string& address)
{
    return {address, address};
}

// A new message from me@mine.example to one address, with a subject and some text.
SendCheckInput message(std::string text, std::vector<std::string> to = {"ann@client.example"})
{
    SendCheckInput input;
    input.subject = "Plans";
    input.ownText = std::move(text);
    for (const auto& address : to)
        input.to.push_back(person(address));
    input.ownAddresses = {"me@mine.example"};
    return input;
}

std::vector<SendIssue> of(const std::vector<SendIssue>& issues, SendCheck check)
{
    std::vector<SendIssue> out;
    for (const auto& issue : issues)
        if (issue.check == check)
            out.push_back(issue);
    return out;
}

std::vector<std::string> titles(const SendCheckInput& input, SendCheck check)
{
    std::vector<std::string> out;
    for (const auto& issue : of(run_send_checks(input), check))
        out.push_back(issue.title);
    return out;
}

} // namespace

TEST(SendChecks, Recipients)
{
    auto input = message("Hello", {"bob@examp1e.com"});
    input.known = make_known_recipients({{"bob@example.com", 3},
                                         {"Carol@Example.com", 1},
                                         {"dave@corp.example", 1},
                                         {"erin@corp.example", 2},
                                         {"hal@eu.corp.example", 1},
                                         {"fay@tiny.example", 1},
                                         {"gail@acme.example", 1}});

    // A digit 1 written for a letter l in the organisation's name, with a known mailbox there.
    auto found = of(run_send_checks(input), SendCheck::recipients);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].title, "bob@examp1e.com looks like bob@example.com");
    EXPECT_EQ(found[0].detail, "examp1e.com looks like example.com, where you've written before. "
                               "Check it's the right address.");
    EXPECT_EQ(found[0].recipients, std::vector<std::string>{"bob@examp1e.com"});

    struct Case {
        const char* to;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"zed@examp1e.com", {"zed@examp1e.com looks like an address you write to"}},
        // One letter changed in a short company name is not flagged by edit distance.
        {"x@acne.example", {}},
        // A letter from another alphabet, with the domain spelled in ASCII as headers carry it.
        {"bob@xn--exmple-4nf.com", {"bob@xn--exmple-4nf.com looks like bob@example.com"}},
        // Several Cyrillic letters that print as Latin ones, in a long name and in a short one.
        {"bob@\u0435\u0445\u0430mple.com",
         {"bob@\u0435\u0445\u0430mple.com looks like bob@example.com"}},
        {"gail@\u0430\u0441me.example",
         {"gail@\u0430\u0441me.example looks like gail@acme.example"}},
        // "rn" written for "m" is.
        {"gail@acrne.example", {"gail@acrne.example looks like gail@acme.example"}},
        // A mailbox one letter off at a known domain; two swapped letters are not.
        {"carl@example.com", {"carl@example.com looks like carol@example.com"}},
        {"carlo@example.com", {"First message to carlo@example.com"}},
        // Someone new where the user writes to others: only when they wrote there twice or more.
        {"new@corp.example", {"First message to new@corp.example"}},
        // Addresses at a subdomain belong to the organisation.
        {"hal@corp.exarnple", {"hal@corp.exarnple looks like hal@eu.corp.example"}},
        {"new@us.corp.example", {"First message to new@us.corp.example"}},
        {"new@tiny.example", {}},
        {"new@gmail.com", {}},
        {"colleague@mine.example", {}},
        {"BOB@example.com", {}},
    };
    for (const auto& c : cases) {
        auto one = input;
        one.to = {person(c.to)};
        EXPECT_EQ(titles(one, SendCheck::recipients), c.expected) << c.to;
    }
    auto spelled = input;
    spelled.to = {person("bob@xn--exmple-4nf.com")};
    EXPECT_EQ(of(run_send_checks(spelled), SendCheck::recipients)[0].detail,
              "xn--exmple-4nf.com looks like example.com, where you've written before. "
              "Check it's the right address.");
    auto corp = input;
    corp.to = {person("new@corp.example")};
    EXPECT_EQ(of(run_send_checks(corp), SendCheck::recipients)[0].detail,
              "At corp.example you usually write to erin@corp.example and dave@corp.example.");

    // Someone who never sent mail gets no recipient findings at all.
    input.known = {};
    EXPECT_TRUE(titles(input, SendCheck::recipients).empty());
}

TEST(SendChecks, ReplyAll)
{
    auto input = message("Agreed, see you then");
    input.isReply = true;
    input.prefs.replyAllLimit = 10;
    input.to.clear();
    for (int i = 0; i < 10; ++i)
        input.to.push_back(person("p" + std::to_string(i) + "@client.example"));
    input.cc = {person("P0@client.example"), person("me@mine.example")};
    input.answered = {person("p0@client.example")};
    EXPECT_TRUE(titles(input, SendCheck::replyAll).empty());

    input.cc.push_back(person("p10@client.example"));
    EXPECT_EQ(titles(input, SendCheck::replyAll),
              std::vector<std::string>{"Replying to 11 people"});

    input.prefs.replyAllLimit = 20;
    input.bcc = {person("a@out.example"), person("b@out.example"), person("c@out.example"),
                 person("d@out.example")};
    auto found = of(run_send_checks(input), SendCheck::replyAll);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].detail, "a@out.example, b@out.example, c@out.example and 1 more weren't on "
                               "the message you're answering.");
    EXPECT_EQ(found[0].recipients.size(), 4u);

    input.bcc = {person("a@out.example")};
    EXPECT_EQ(of(run_send_checks(input), SendCheck::replyAll)[0].detail,
              "a@out.example wasn't on the message you're answering.");

    // Not a reply: nothing.
    input.isReply = false;
    EXPECT_TRUE(titles(input, SendCheck::replyAll).empty());
}

TEST(SendChecks, AttachmentWords)
{
    struct Case {
        const char* text;
        bool reply;
        const char* quoted; // empty: no finding
    };
    const Case cases[] = {
        {"I have attached the report", false, "attached"},
        {"I have not attached anything yet.", false, ""},
        {"I haven’t attached it, I didn’t have it", false, ""},
        {"No attachment needed, but see the attached notes", false, "attached"},
        {"Die Datei ist im Anhang", false, "im Anhang"},
        {"Thanks", true, ""},
        // A word inside a web address is part of the address, not of what the text says.
        {"The form is at https://x.example/attached-file and www.x.example/pfa?q=enclosed",
         true, ""},
        {"See HTTPS://x.example/a/attachments.\nThe attached one is the old one", true,
         "attached"},
    };
    for (const auto& c : cases) {
        auto input = message(c.text);
        input.isReply = c.reply;
        auto found = of(run_send_checks(input), SendCheck::attachment);
        if (std::string(c.quoted).empty()) {
            EXPECT_TRUE(found.empty()) << c.text;
            continue;
        }
        ASSERT_EQ(found.size(), 1u) << c.text;
        EXPECT_EQ(found[0].detail,
                  std::string("The message says “") + c.quoted + "”, but there's no attachment.");
        EXPECT_EQ(found[0].recipients, std::vector<std::string>{"ann@client.example"});
    }

    // The subject counts for a new message only.
    auto input = message("Here you go");
    input.subject = "Attachments for Monday";
    EXPECT_EQ(titles(input, SendCheck::attachment).size(), 1u);
    input.isReply = true;
    EXPECT_TRUE(titles(input, SendCheck::attachment).empty());
    input.isReply = false;
    input.attachmentCount = 1;
    EXPECT_TRUE(titles(input, SendCheck::attachment).empty());
}

TEST(SendChecks, Unfinished)
{
    auto input = message("Dear [Name], see [the guide](https://x.example). XX and XXX. "
                         "{{ first_name }} on {date} [Two Words]");
    input.subject = "Re: ";
    auto found = of(run_send_checks(input), SendCheck::unfinished);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].title, "No subject");
    EXPECT_EQ(found[1].detail, "“{{ first_name }}”, “{date}”, “[Name]” are still in the message.");

    // The same placeholder twice is one placeholder.
    auto one = message("Hello [Name], and goodbye [Name]");
    EXPECT_EQ(of(run_send_checks(one), SendCheck::unfinished)[0].detail,
              "“[Name]” is still in the message.");
    EXPECT_TRUE(titles(message("All done here"), SendCheck::unfinished).empty());
}

TEST(SendChecks, Duplicate)
{
    auto input = message("Yes, Tuesday at ten works for me");
    input.isReply = true;
    input.earlier = {{"yes tuesday at ten works for me!", false}};
    EXPECT_EQ(titles(input, SendCheck::duplicate),
              std::vector<std::string>{"You've sent this already"});
    input.earlier.push_back({"Yes, Tuesday at ten works for me", true});
    EXPECT_EQ(titles(input, SendCheck::duplicate),
              std::vector<std::string>{"This reply is already in the Outbox"});

    input.earlier = {{"Tuesday is fine but not at ten, sorry", false}};
    EXPECT_TRUE(titles(input, SendCheck::duplicate).empty());
    // A short thank-you is never a duplicate.
    auto thanks = message("Thanks!");
    thanks.isReply = true;
    thanks.earlier = {{"Thanks!", false}};
    EXPECT_TRUE(titles(thanks, SendCheck::duplicate).empty());
}

TEST(SendChecks, Sensitive)
{
    struct Case {
        const char* text;
        std::vector<std::pair<std::string, std::string>> expected; // title, detail start
    };
    const Case cases[] = {
        {"Card 4111 1111 1111 1111, again 4111-1111-1111-1111 and 5555555555554444",
         {{"A card number", "•••• 1111 and 2 more is in the message."}}},
        // Luhn fails, one digit repeated, or glued to a longer number: not cards.
        {"Order 4111 1111 1111 1112, 4444444444444444, 14111111111111111111", {}},
        // The expiry or security code written straight after the number is not part of it.
        {"Card 4111 1111 1111 1111 09/27, then 5555555555554444 123",
         {{"A card number", "•••• 1111 and 1 more is in the message."}}},
        {"Order 4111 1111 1111 1112 08/27", {}},
        {"IBAN GB82 WEST 1234 5698 7654 32 please",
         {{"A bank account number (IBAN)", "GB82 •••• 32 is in the message."}}},
        {"IBAN GB82 WEST 1234 5698 7654 33", {}},
        // A reference just before an IBAN, or a second IBAN just after it, takes none of it.
        {"Invoice RE2024 DE89 3704 0044 0532 0130 00",
         {{"A bank account number (IBAN)", "DE89 •••• 00 is in the message."}}},
        {"DE89 3704 0044 0532 0130 00 GB82 WEST 1234 5698 7654 32",
         {{"A bank account number (IBAN)", "DE89 •••• 00 and 1 more is in the message."}}},
        // The first twelve digits of a card written in groups are part of the card.
        {"Card 4012 8888 8888 1881", {{"A card number", "•••• 1881 is in the message."}}},
        {"Aadhaar 2345 6789 0124 and uid: 234567890124",
         {{"An Aadhaar number", "•••• •••• 0124 and 1 more is in the message."}}},
        {"My PAN is ABCPE1234F", {{"A PAN", "•••••1234F is in the message."}}},
        {"key AKIAIOSFODNN7EXAMPLE", {{"A password or key", "AKIA…MPLE is in the message."}}},
        {"The password is: Tr0ub4dor&3.", {{"A password or key", "A password (••••••) is"}}},
        {"password: [password] and password is hello", {}},
        // Lower-case words in typographic quotes are judged without them.
        {"The password is “incorrect”. Das Passwort ist „sonnenschein“, le mot de passe est "
         "«soleilrouge»",
         {}},
        {"The password is “Tr0ub4dor”", {{"A password or key", "A password (••••••) is"}}},
        // A page where the password is set is no password.
        {"Reset your password: https://accounts.example.com/reset?t=42. Password is "
         "www.example.org/new",
         {}},
        {"-----BEGIN RSA PRIVATE KEY-----", {{"A password or key", "A private key is"}}},
        {"token Zq8xW3vN7yB2mK5pL9tR4sD6fG1hJ0aC and https://x.example/"
         "Zq8xW3vN7yB2mK5pL9tR4sD6fG1hJ0aCzz and 0123456789abcdef0123456789abcdef",
         {{"A password or key", "Zq8x…J0aC is in the message."}}},
        // A key is not counted again as a long token, nor a token written twice.
        {"sk-proj-Zq8xW3vN7yB2mK5pL9tR4sD6fG1hJ0aC then Yt5uI8oP2aS4dF6gH8jK0lZ3xC5vB7nM and "
         "Yt5uI8oP2aS4dF6gH8jK0lZ3xC5vB7nM",
         {{"A password or key", "sk-p…J0aC and 1 more is in the message."}}},
    };
    for (const auto& c : cases) {
        const auto found = sensitive_findings(c.text, {"ann@client.example"});
        ASSERT_EQ(found.size(), c.expected.size()) << c.text;
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].title, c.expected[i].first) << c.text;
            EXPECT_TRUE(found[i].detail.starts_with(c.expected[i].second))
                << c.text << " -> " << found[i].detail;
        }
    }
    // The warning never repeats the secret itself.
    const auto found = sensitive_findings("4111 1111 1111 1111", {});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].detail.find("4111 1111"), std::string::npos);
}

TEST(SendChecks, QuietMapAndSwitchedOffChecks)
{
    auto input = message("I have attached the plan", {"ann@client.example", "bo@client.example"});
    ASSERT_EQ(titles(input, SendCheck::attachment).size(), 1u);

    // One of two recipients silenced: the finding stays, with both.
    input.prefs.quiet["ann@client.example"] = {SendCheck::attachment};
    auto found = of(run_send_checks(input), SendCheck::attachment);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].recipients.size(), 2u);

    input.prefs.quiet["bo@client.example"] = {SendCheck::attachment, SendCheck::unfinished};
    EXPECT_TRUE(titles(input, SendCheck::attachment).empty());

    // A finding about nobody can't be silenced; a check switched off finds nothing.
    auto nobody = message("I have attached the plan", {});
    nobody.prefs.quiet["ann@client.example"] = {SendCheck::attachment};
    EXPECT_EQ(titles(nobody, SendCheck::attachment).size(), 1u);
    nobody.prefs.off = {SendCheck::attachment};
    EXPECT_TRUE(run_send_checks(nobody).empty());
}
