/*
 * Runs mails through prepare_message_body and checks what comes out: the plain text, the snippet,
 * a sign-in code stored as JSON and a magic link. Most code tests go through code_of, which reads
 * that JSON back, so the writer and the reader are exercised together. Tables pin single mails,
 * often in pairs that differ in one detail, to show which detail decides. Two further tests build
 * random input from a fixed seed and hold the one-pass scanners to a simpler reference: a regular
 * expression for anchors, and a search of the line's beginning for lead-in words.
 */
#include "core/signin.hpp"
#include "platform/regex.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace wh::core;

// Lifetimes found in a mail are added to this date, so a fixed value lets the expiry tests expect
// exact sums.
constexpr std::int64_t date_ms = 1'700'000'000'000;

// Prepares a mail that has plain text and no HTML. The check is an EXPECT because ASSERT cannot be
// used in a function that returns a value; after a failure the caller goes on with an empty body
// instead of reading a missing one.
PreparedBody prepare(const std::string& subject, const std::string& text)
{
    auto prepared = prepare_message_body(subject, date_ms, {text, std::nullopt});
    EXPECT_TRUE(prepared);
    return prepared.value_or(PreparedBody{});
}

// Gives the code as a reader of the stored JSON would see it. The result is empty both when no
// code was stored and when the stored JSON does not read back as a code.
std::optional<SignInCode> code_of(const std::string& subject, const std::string& text)
{
    const auto prepared = prepare(subject, text);
    if (!prepared.signInCode)
        return std::nullopt;
    return read_sign_in_code_json(*prepared.signInCode);
}

// Repeats a whole string. The std::string(n, c) constructor repeats one char, which is not enough
// for characters such as U+3000 that take three bytes in UTF-8.
std::string repeat(const std::string& piece, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += piece;
    return out;
}

// One mail and the code expected from it; an empty code means that none may be found.
struct CodeCase {
    std::string subject;
    std::string body;
    std::optional<std::string> code;
};

TEST(SignInCodes, FindsCodesAndRejectsLookalikes)
{
    const std::string none;
    // Neighbouring rows often share a number and differ in the words around it. "Order total:"
    // above 483920 gives nothing under "Your code" but gives the code under "Verify your account",
    // so the subject has a say. A code keeps its separator, as in "123 456". The long gaps show
    // that distance alone does not decide: 300 spaces before "with no. 4821" still lead to a
    // refusal, while the same gap before "wit 4821" yields 4821. Wide spaces count in bytes too:
    // 60 times U+3000 is 180 bytes, 200 times U+00A0 is 400.
    const std::vector<CodeCase> cases = {
        {"Your sign-in code", "Your verification code is 483920. It expires in 10 minutes.",
         "483920"},
        {"Please verify", "Enter 123 456 to continue", "123 456"},
        {"Please verify", "Enter 123-456 to continue", "123-456"},
        {"Your code", "Your code:\n\n483920\n", "483920"},
        {"Your code", "Order total:\n483920\n", std::nullopt},
        {"Verify your account", "Order total:\n483920\n", "483920"},
        {"Login alert", "Your card ending in 4821 was used", std::nullopt},
        {"Login help", "Call 555-1234 for help", std::nullopt},
        {"Login help", "Invoice #20931 attached", std::nullopt},
        {"Login", "\u00A9 2024 Example", std::nullopt},
        {"Login", "Meeting at 10:45", std::nullopt},
        {"Login", "Suite 1200", std::nullopt},
        {"Login", "Springfield, IL 62704", std::nullopt},
        {"Login", "Visit 1234 Main Street", std::nullopt},
        {"Login", "In 2024 we changed", std::nullopt},
        {"Alert", "INR 4,500 debited from your account. OTP 839201 to confirm", "839201"},
        {"Alert", "INR 4,500 debited. Ref 839201", std::nullopt},
        {"Alert", "Amount debited. Enter 839201", std::nullopt},
        {"Sale", "Use code SAVE20 for 20% off", std::nullopt},
        {"Your code", "Code: AB12CD", "AB12CD"},
        {"Your code", "Code: Ab12CD", std::nullopt},
        {"Your code", "Code: AB12CD or code 4839", "4839"},
        {"483920 is your login code", "", "483920"},
        {"Sign in", "Use 2468 today. Later 97531 is your code", "97531"},
        {"Sign in", "Codes were sent. Unrelated 4444", std::nullopt},
        {"Hello", "483920", std::nullopt},
        // The words that tell a number is something else may stand far before it.
        {"Sign in", "Card ending" + std::string(300, ' ') + "with no. 4821 is your code",
         std::nullopt},
        {"Sign in", "Ref" + repeat("\u3000", 60) + "number: 4821 is your code", std::nullopt},
        {"Sign in", "Paid " + std::string(300, 'x') + " 4821 is your code", std::nullopt},
        {"Login", "Springfield, IL" + std::string(300, ' ') + "62704", std::nullopt},
        {"Sign in", "Enter the" + repeat("\u00A0", 200) + "483920", "483920"},
        {"Sign in", "Card ending" + std::string(300, ' ') + "wit 4821 is your code", "4821"},
    };
    for (const auto& c : cases) {
        const auto code = code_of(c.subject, c.body);
        // Reduces the result to its code text, so that a missing code compares equal to an empty
        // expectation. The expiry is left out here, although the first row's mail states one.
        EXPECT_EQ(code ? std::optional(code->code) : std::nullopt, c.code)
            << c.subject << " / " << c.body;
    }
}

// A reply that quotes a code mail is no code mail of its own: the quoted code was the old one.
TEST(SignInCodes, RepliesAreReadWithoutTheMailTheyQuote)
{
    // This sentence yields 483920 when it is the writer's own text, as the "From: the security
    // team" row shows. An empty result for a reply therefore means that the quote was left out,
    // not that the sentence was unreadable.
    const std::string old_mail = "Your verification code is 483920.";
    // Covers several ways in which a plain text reply marks its quote: ">" at the start of the
    // line, an "On ... wrote:" line, that same line wrapped over two, an "Original Message" rule
    // and a block of mail headers. In the rows that expect no code, the writer's own words stand
    // above the quote. The "Fwd:" row has nothing above it, so there the quote is the content and
    // its code counts.
    const std::vector<CodeCase> text_cases = {
        {"Re: Your sign-in code", "Thanks, that worked.\n\n> " + old_mail + "\n", std::nullopt},
        {"Re: Your sign-in code",
         "Thanks, that worked.\n\nOn Mon, 3 Mar 2025 at 10:00, Example <no-reply@example.com> "
         "wrote:\n" + old_mail + "\n",
         std::nullopt},
        {"Re: Your sign-in code",
         "Thanks.\n\nOn Mon, 3 Mar 2025 at 10:00, Example\n<no-reply@example.com> wrote:\n" +
             old_mail + "\n",
         std::nullopt},
        {"RE: Your sign-in code",
         "Thanks.\n\n-----Original Message-----\nFrom: Example\n" + old_mail + "\n",
         std::nullopt},
        // The block of headers Outlook writes above the mail it quotes.
        {"RE: Your sign-in code",
         "Thanks.\n\n________________________________\nFrom: Example <no-reply@example.com>\n"
         "Sent: Monday, March 3, 2025 10:00 AM\nTo: Ann <ann@example.org>\n"
         "Subject: Your sign-in code\n\n" + old_mail + "\n",
         std::nullopt},
        {"RE: Your sign-in code",
         "Thanks.\n\nFrom: Example <no-reply@example.com>\nDate: 3 March 2025 at 10:00\n"
         "To: Ann\nCc: Bob\nSubject: Your sign-in code\n" + old_mail + "\n",
         std::nullopt},
        // A line that merely begins with "From:" is the writer's own.
        {"Your sign-in code", "From: the security team\n" + old_mail + "\n", "483920"},
        // The writer's own code still counts, and so does a quote with nothing above it.
        {"Re: Your sign-in code", "Use this one: 771203 is your code.\n\n> " + old_mail + "\n",
         "771203"},
        {"Fwd: Your sign-in code", "> " + old_mail + "\n", "483920"},
        {"Your sign-in code", "On your next visit, enter it.\n" + old_mail + "\n", "483920"},
    };
    for (const auto& c : text_cases) {
        const auto code = code_of(c.subject, c.body);
        EXPECT_EQ(code ? std::optional(code->code) : std::nullopt, c.code) << c.body;
    }

    // Passes no plain text, so a code found here must come from the HTML. The subject is that of a
    // reply and speaks of a sign-in code, which leaves the quoting as the thing under test.
    const auto html_code = [](const std::string& html) {
        auto prepared =
            prepare_message_body("Re: Your sign-in code", date_ms, {std::nullopt, html});
        EXPECT_TRUE(prepared);
        return prepared && prepared->signInCode ? read_sign_in_code_json(*prepared->signInCode)
                                                : std::nullopt;
    };
    // The cited block contains a second blockquote with its own closing tag, so opening and
    // closing tags have to be paired by depth to find where the outer quote ends.
    EXPECT_FALSE(html_code("<p>Thanks, that worked.</p><blockquote type=\"cite\"><div>" +
                           old_mail + "<blockquote>x</blockquote></div></blockquote>"));
    // Here the quote has no type attribute: its class marks it, and the tag name is in capitals.
    EXPECT_FALSE(html_code("<div>Thanks!</div><div class=\"gmail_quote\"><BLOCKQUOTE "
                           "class=\"gmail_quote\">" + old_mail + "</BLOCKQUOTE></div>"));
    // Text below the quote belongs to the writer again. Cutting everything from the quote to the
    // end of the mail would lose 771203.
    const auto after = html_code("<p>Thanks.</p><blockquote type=cite>" + old_mail +
                                 "</blockquote><p>Your new code is 771203.</p>");
    // Stops the test before an empty optional is dereferenced on the next line.
    ASSERT_TRUE(after);
    EXPECT_EQ(after->code, "771203");
    // A blockquote that only sets the code apart is part of the mail.
    const auto styled = html_code("<p>Your verification code:</p><blockquote>483920</blockquote>");
    ASSERT_TRUE(styled);
    EXPECT_EQ(styled->code, "483920");
    // Quotes nested without end, or never closed, cost one pass.
    EXPECT_FALSE(html_code("<p>Thanks.</p><blockquote type=cite>" +
                           repeat("<blockquote>", 200'000) + old_mail));
}

// Offsets are bytes, with the end one past the last digit. "Login" and its line break fill 0 to 5
// and "Use " fills 6 to 9, so 111111 is 10 to 16. In the same way 222222 is 26 to 32 and 333333 is
// 38 to 44. Changing the text means counting these again.
TEST(SignInCodes, RanksCandidates)
{
    const std::string text = "Login\nUse 111111 or enter 222222\nCode 333333";
    CodeSearchContext context{text, index_code_lines(text), true, false};
    const CodeCandidate use{10, 16};
    const CodeCandidate enter{26, 32};
    const CodeCandidate lead{38, 44};
    // A lower rank is better: a number after "Use" or "enter" gets 1, a number after the word
    // "Code" gets 0.
    EXPECT_EQ(score_sign_in_code(use, context), 1);
    EXPECT_EQ(score_sign_in_code(enter, context), 1);
    EXPECT_EQ(score_sign_in_code(lead, context), 0);
    const std::vector<CodeCandidate> all = {use, enter, lead};
    // The first acceptable candidate in text order is returned, even though a better ranked one
    // follows.
    const auto first = first_sign_in_code(all, context);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->candidate.start, use.start);
    // The first candidate is handed in as the one to beat, so the search covers the rest of the
    // list. 222222 has the same rank 1 as 111111, while 333333 with rank 0 replaces it.
    const auto best = best_sign_in_code(std::span(all).subspan(1), context, first);
    EXPECT_EQ(best->candidate.start, lead.start);
    EXPECT_EQ(best->rank, 0);
}

TEST(SignInCodes, Expiry)
{
    // Lifetimes become milliseconds: 10 minutes are 10 * 60 * 1000 = 600'000, 2 hours are
    // 7'200'000, and 999 minutes are 59'940'000. Wording without a number, such as "expires soon",
    // gives a code without an expiry.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"Your code is 483920. It expires in 10 minutes.", date_ms + 600'000},
        {"Your code is 483920, expires in 2 hours", date_ms + 7'200'000},
        {"Your code is 483920, valid for 999 mins", date_ms + 59'940'000},
        {"Your code is 483920, expires soon", std::nullopt},
        // Digits of other scripts are not read as a lifetime (and never throw).
        {"Your code is 483920, expires in \u0661\u0660 minutes", std::nullopt},
        {"Your code is 483920, expires in \uFF11\uFF10 minutes", std::nullopt},
    };
    for (const auto& [body, expiry] : cases) {
        const auto code = code_of("Sign in", body);
        // The code has to be found in every row, including those without an expiry: a lifetime
        // that cannot be read must not cost the user the code.
        ASSERT_TRUE(code) << body;
        EXPECT_EQ(code->expiresAt, expiry) << body;
    }
    // Pins the stored text itself: an unknown expiry is written as null and its key is not left
    // out.
    EXPECT_EQ(prepare("Your code", "code 483920").signInCode,
              "{\"code\":\"483920\",\"expiresAt\":null}");
}

TEST(SignInCodes, StoredJson)
{
    EXPECT_EQ(read_sign_in_code_json("{\"code\":\"1234\",\"expiresAt\":5}"),
              (SignInCode{"1234", 5}));
    // An array of code and expiry is accepted as well as the object form.
    EXPECT_EQ(read_sign_in_code_json("[\"1234\", null]"), (SignInCode{"1234", std::nullopt}));
    // This number would still fit in 64 bits, yet it is dropped as an expiry while the code is
    // kept. An expiry of the wrong type, as in the next check, rejects the whole value.
    EXPECT_EQ(read_sign_in_code_json("{\"code\":\"1\",\"expiresAt\":99999999999999999}"),
              (SignInCode{"1", std::nullopt}));
    EXPECT_FALSE(read_sign_in_code_json("{\"code\":\"1\",\"expiresAt\":\"5\"}"));
    // A bare string is neither of the accepted forms. The two checks after it show that the code
    // is required and that a repeated key is refused, rather than one of the two values being
    // picked.
    EXPECT_FALSE(read_sign_in_code_json("\"1234\""));
    EXPECT_FALSE(read_sign_in_code_json("{\"expiresAt\":5}"));
    EXPECT_FALSE(read_sign_in_code_json("{\"code\":\"1\",\"code\":\"2\"}"));

    // A message without a code and one whose JSON is not a code are both passed over, so neither
    // of them hides the code of the other message.
    const std::vector<std::optional<std::string>> conversation = {
        "{\"code\":\"1111\",\"expiresAt\":null}", std::nullopt, "\"not an object\""};
    EXPECT_EQ(latest_sign_in_code(conversation), (SignInCode{"1111", std::nullopt}));
    EXPECT_FALSE(latest_sign_in_code({}));
}

TEST(MagicLinks, NeedSubjectPhraseAndHttpsAnchor)
{
    // Passes no plain text. The result is dereferenced directly, so the mails used here must be
    // ones whose preparation succeeds.
    const auto link = [](const std::string& subject, const std::string& html) {
        return prepare_message_body(subject, date_ms, {std::nullopt, html})->magicLink;
    };
    // Two anchors with https addresses. The first says "click here" and must be passed over. The
    // second is written awkwardly on purpose: capital letters, an unquoted class, spaces around
    // "=", and a <b> element that splits the words of its text. Its address contains "&amp;",
    // which has to come out as "&".
    const std::string anchor = "<p>Hi</p><a href=\"https://x.example/a\">click here</a>"
                               "<A class=b HREF = \"https://x.example/login?t=1&amp;u=2\"><b>Sign "
                               "in</b> to your account</A>";
    EXPECT_EQ(link("Your login link", anchor), "https://x.example/login?t=1&u=2");
    // The same HTML gives no link once the subject lacks a sign-in phrase. The next three checks
    // keep such a subject and spoil the anchor instead: plain http, single quotes around the
    // address, and a text without sign-in words.
    EXPECT_FALSE(link("Welcome", anchor));
    EXPECT_FALSE(link("Sign in", "<a href=\"http://x.example\">Sign in</a>"));
    EXPECT_FALSE(link("Sign in", "<a href='https://x.example'>Sign in</a>"));
    EXPECT_FALSE(link("Magic link", "<a href=\"https://x.example/a\">open the link</a>"));
    // Anchors that are never closed, before or after the link, end nothing and find nothing.
    std::string unclosed;
    // Repeats the opening tag 2'000 times, which would be slow if each one searched to the end of
    // the mail for a closing tag.
    for (int i = 0; i < 2'000; ++i)
        unclosed += "<a href=\"https://x.example/\">sign in ";
    EXPECT_FALSE(link("Sign in", unclosed));
    EXPECT_EQ(link("Sign in", anchor + unclosed), "https://x.example/login?t=1&u=2");
    // One closing tag at the very end completes an anchor that starts at the first opening tag;
    // the other opening tags become part of its content.
    EXPECT_EQ(link("Sign in", unclosed + "</A>"), "https://x.example/");
    // With both bodies present the link is still taken from the HTML.
    EXPECT_EQ(prepare_message_body("Sign in", date_ms,
                                   {"text", "<a href=\"https://a.example\">log in</a>"})
                  ->magicLink,
              "https://a.example");
    // A reply quoting a sign-in mail offers no link of the old mail; one it adds itself counts,
    // and so does a cited link with nothing else around it.
    const std::string cited = "<blockquote type=\"cite\">" + anchor + "</blockquote>";
    EXPECT_FALSE(link("Re: Your login link", "<p>It worked, thanks.</p>" + cited));
    EXPECT_EQ(link("Re: Your login link",
                   "<p>Try <a href=\"https://y.example/in\">sign in</a> here.</p>" + cited),
              "https://y.example/in");
    EXPECT_EQ(link("Fwd: Your login link", cited), "https://x.example/login?t=1&u=2");
}

// The anchors are read in one pass; they are what the anchor expression finds, on HTML made of
// the pieces that matter to it.
TEST(MagicLinks, AnchorsAreThoseTheExpressionFinds)
{
    const wh::platform::Regex expression(
        R"re((?i)<a\b[^>]*href\s*=\s*"(https://[^"]+)"[^>]*>([\s\S]*?)</a>)re");
    // A pattern that did not compile could not serve as a reference.
    ASSERT_TRUE(expression.ok());
    // Fragments that join into valid, broken and overlapping anchors. Some probe one part of the
    // expression: "<ab " and the accented variant test where the tag name ends, the no-break space
    // tests what counts as white space, and "</ a>" is not a closing tag.
    const std::vector<std::string> pieces = {"<a ",
                                             "<A class=y ",
                                             "<ab ",
                                             "<a\u00e9 ",
                                             " href=\"https://x\"",
                                             "HREF =\u00a0\"HTTPS://y",
                                             "href",
                                             "=",
                                             "\"https://",
                                             "\"",
                                             "x",
                                             ">",
                                             "Sign in",
                                             "</a>",
                                             "</A>",
                                             "</ a>",
                                             "\n"};
    // A fixed seed repeats the same inputs on each run, because the C++ standard defines the
    // output of mt19937. Taking the remainder keeps that true, whereas the results of the standard
    // distributions may differ between libraries.
    std::mt19937 random(7);
    for (int round = 0; round < 50'000; ++round) {
        std::string html;
        const int count = 1 + static_cast<int>(random() % 24);
        for (int i = 0; i < count; ++i)
            html += pieces[random() % pieces.size()];
        std::vector<HttpsAnchor> expected;
        // Both groups lie outside any optional part of the pattern, so they are set in every match
        // and can be dereferenced.
        for (const auto& match : expression.find_all(html))
            expected.push_back({*match.group(1), *match.group(2)});
        // Compares addresses, contents and order, and stops at the first difference, printing the
        // HTML that caused it.
        ASSERT_EQ(https_anchors(html), expected) << html;
    }
}

TEST(PreparedBody, TextAndSnippet)
{
    // The no-break space becomes an ordinary space. The snippet is just 11 characters long: short
    // text is used when the mail offers nothing longer.
    auto prepared = prepare_message_body("s", date_ms, {std::nullopt, "<p>Hello&nbsp;there</p>"});
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->bodyText, "Hello there");
    EXPECT_EQ(prepared->snippet, "Hello there");

    // Greetings and other short paragraphs are passed over in favour of the first one long enough
    // to say something.
    EXPECT_EQ(prepare("s", "Hi\n\nAll,\n\nThanks\n\nThis sentence has thirty chars.").snippet,
              "This sentence has thirty chars.");
    // Lines of one paragraph are joined by a space, so "Hi there," counts together with the line
    // below it.
    EXPECT_EQ(prepare("s", "Hi there,\nthis line is long enough,\n\n!!!").snippet,
              "Hi there, this line is long enough,");
    // The web address is removed along with the line break after it, leaving one space between the
    // words.
    EXPECT_EQ(prepare("s", "See https://example.com/very/long/path\nfor the details of it").snippet,
              "See for the details of it");
    const std::string long_paragraph(300, 'x');
    // Cut after 200 characters, with the ellipsis added on top, so the result has 201.
    EXPECT_EQ(prepare("s", long_paragraph).snippet, std::string(200, 'x') + "\u2026");
    EXPECT_EQ(prepare("s", "...\n\n---").snippet, "");

    // A mail with neither text nor HTML is prepared successfully as an empty body; it is not an
    // error.
    EXPECT_EQ(prepare_message_body("s", date_ms, {}).value(), (PreparedBody{"", "", {}, {}}));
}

TEST(PreparedBody, DateOutsideTheSupportedRangeFails)
{
    // This date lies about 12'700 years after 1970. The body "x" holds no code and no lifetime,
    // yet preparation fails, so the date is checked even when no expiry has to be worked out.
    const auto prepared = prepare_message_body("s", 400'000'000'000'000, {"x", std::nullopt});
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().kind, BodyPreparationError::Kind::Date);
}

TEST(DigitHelpers, GroupsAndCounts)
{
    // Counts 1234 from offset 2 and stops at the "c". An offset beyond the end, as in the next
    // check, gives 0.
    EXPECT_EQ(count_digits_at("ab1234c", 2), 4u);
    EXPECT_EQ(count_digits_at("ab", 5), 0u);
    // The offset is that of the separator. The group goes on when a digit follows directly; a
    // space or the end of the text after the separator ends it.
    EXPECT_TRUE(digit_group_continues("1,5", 1));
    EXPECT_TRUE(digit_group_continues("1:5", 1));
    EXPECT_FALSE(digit_group_continues("1, 5", 1));
    EXPECT_FALSE(digit_group_continues("1.", 1));
    EXPECT_TRUE(has_code_lead_in("Your code is"));
    // A full stop followed by a space ends the reach of the word "code", and so does a line break.
    // The dot inside "v1.2" does not.
    EXPECT_FALSE(has_code_lead_in("Your code arrived. Then"));
    EXPECT_FALSE(has_code_lead_in("code\nnext"));
    EXPECT_TRUE(has_code_lead_in("code v1.2 here"));
}

// The lead-in words are looked up once for the whole text; every position gets the answer a
// search of its line up to there gives.
TEST(SignInCodes, LeadInsOfTheWholeTextAnswerAsTheLineBefore)
{
    // The offsets are in bytes and point to where a number would start. For "Your code is 123456"
    // that is 13; in the row with the two-byte letter it is 4 + 2 = 6. The last row puts 300
    // digits in front, so the lead-in is found far from the start of the line.
    const struct {
        std::string text;
        std::size_t at;
        bool lead_in;
    } pinned[] = {
        {"Your code is 123456", 13, true},
        {"Your code arrived. Then 123456", 24, false},
        {"code\n123456", 5, false},
        {"PIN: 1234", 5, true},
        {"one-time password 99 x 123456", 23, true},
        {"codes " + std::string(40, 'x') + " 123456", 47, false},
        {"code\xC5\xBF123456", 6, true},
        {std::string(300, '9') + " code 1234", 306, true},
    };
    for (const auto& c : pinned) {
        const CodeSearchContext context{c.text, index_code_lines(c.text), false, false};
        // Lines are in text order, so the first one that does not end before the offset is the
        // line that holds it. Its start limits how far back a lead-in may be looked for.
        const auto line = std::find_if(context.lines.begin(), context.lines.end(),
                                       [&](const CodeLine& l) { return l.end >= c.at; });
        EXPECT_EQ(has_code_lead_in_before(context, line->start, c.at), c.lead_in) << c.text;
    }

    // Mixes lead-in words, near misses such as "codes", sentence marks, line breaks, characters of
    // two to four bytes and the byte 0xFF, which is not valid UTF-8. The 30 spaces push a word
    // away from the positions after it.
    const std::vector<std::string> pieces = {"code",
                                             "Code ",
                                             "PIN",
                                             " pin",
                                             "one-time password",
                                             "passcode",
                                             "password",
                                             "otp",
                                             "codes",
                                             "\xC5\xBF",
                                             "\xC3\xA9",
                                             "\xFF",
                                             ". ",
                                             "!",
                                             "?",
                                             ".",
                                             " ",
                                             "  ",
                                             "x",
                                             "1234",
                                             "12",
                                             "\n",
                                             "\r",
                                             "-",
                                             "\xE2\x82\xAC",
                                             "\xF0\x9F\x98\x80",
                                             std::string(30, ' ')};
    std::mt19937 random(11);
    for (int round = 0; round < 400; ++round) {
        std::string text;
        // Gives 0 to 119 pieces, so the empty text can occur as well.
        const std::size_t count = random() % 120;
        for (std::size_t i = 0; i < count; ++i)
            text += pieces[random() % pieces.size()];
        const CodeSearchContext context{text, index_code_lines(text), false, false};
        // Asks at every offset of each line, its end included, and compares with a search of the
        // line up to there. Offsets inside a UTF-8 character are skipped: continuation bytes have
        // the form 10xxxxxx, so 0xA9 & 0xC0 is 0x80 and is left out, while the leading 0xC3 gives
        // 0xC0 and is tested.
        for (const auto& line : context.lines)
            for (std::size_t at = line.start; at <= line.end; ++at)
                if (at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80)
                    ASSERT_EQ(has_code_lead_in_before(context, line.start, at),
                              has_code_lead_in(
                                  std::string_view(text).substr(line.start, at - line.start)))
                        << testing::PrintToString(text) << " at " << at;
    }
}

} // namespace
