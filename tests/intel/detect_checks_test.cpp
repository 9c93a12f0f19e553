// The phishing score with its stored reasons, the cleaning of model-drafted rules and the
// acceptance of items a model proposes.

#include "detect_support.hpp"
#include "intel/compose/registrable.hpp"
#include "intel/detect/model_detections.hpp"
#include "intel/detect/phishing.hpp"
#include "intel/detect/rule_drafting.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace wh;
using namespace wh::intel;

namespace {

// Builds a message by hand with the fixed id "f#1", which the scoring table expects back in the
// verdict. Leaving out html means the message has no HTML body at all, so rows about links have to
// pass the fifth argument. Flags such as isBulk, decisionSource and phishingReasons keep their
// defaults here; a test that needs them sets them on the returned copy.
store::StoredMessage mail(std::string from_name, std::string from_address, std::string subject,
                          std::string text, std::optional<std::string> html = std::nullopt)
{
    store::StoredMessage m;
    m.id = "f#1";
    m.fromName = std::move(from_name);
    m.fromAddress = std::move(from_address);
    m.subject = std::move(subject);
    m.bodyText = std::move(text);
    m.bodyHTML = std::move(html);
    return m;
}

// Spells a reason in its stored form: a tilde, the code, then each value behind a unit separator
// (0x1F). The code "name" with values A and B gives "~name", 0x1F, "A", 0x1F, "B", while "auth"
// without values is plain "~auth". The expectations compare whole strings, so the order of the
// values matters as much as their text.
std::string reason(std::string code, std::vector<std::string> values = {})
{
    std::string out = "~" + code;
    // The separator goes in front of each value instead of between them, so a code without values
    // carries none. Its literal is closed right after the escape because a hex escape takes in
    // every hex digit that follows it.
    for (const auto& v : values)
        out += "\x1f" + v;
    return out;
}

} // namespace

// Pins the cut from a host name to the part an organisation registers: one label in front of the
// suffix, where the suffix may itself have two labels.
TEST(RegistrableDomain, KeepsTheLabelsAnOrganisationRegisters)
{
    // A bare suffix has nothing in front of it and comes back whole. Case is lowered, a final dot
    // and empty labels vanish ("a..b" becomes "a.b"), and a host of dots alone ends up empty. An
    // IPv4 address must stay whole: cut like a name, it would shrink to its last two numbers, and
    // unrelated machines would compare as equal.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"mail.shop.example.co.uk", "example.co.uk"},
        {"mail.shop.example.co.nz", "example.co.nz"},
        {"co.uk", "co.uk"},
        {"Mail.EXAMPLE.com.", "example.com"},
        {"a..b", "a.b"},
        {"localhost", "localhost"},
        {"...", ""},
        {"192.168.1.20", "192.168.1.20"},
    };
    for (const auto& [host, expected] : cases)
        EXPECT_EQ(registrable_domain(host), expected) << host;
}

// Runs each row through phishing_reasons_for_message and compares the complete list of reasons, so
// an extra reason, a missing one or a changed order fails the row. The rows that expect nothing
// matter as much as the others, since they hold the line against false alarms on ordinary mail.
TEST(Phishing, ScoresSendersLinksAndWording)
{
    // One row of the table. The reasons and the flag are separate expectations because a reason
    // can be stored and shown without the message being called phishing.
    struct Case {
        const char* name;
        store::StoredMessage message;
        // Without a value the message has no authentication result to judge, and such rows expect
        // no "auth" reason. That is different from a result whose checks failed.
        std::optional<mime::AuthenticationResult> auth;
        std::vector<std::string> reasons;
        // In these rows one "imitates" or "idn" reason is enough to set this, while "not-brand",
        // "name", "auth", "link" or "pressure" standing alone is not. Two of the weaker ones can
        // add up: "name" together with "auth" sets it. A change to the weights shows up here even
        // when the reasons stay the same.
        bool phishing;
        // The brand in its display spelling, whatever spelling the mail used. It is filled in for
        // rows below the phishing threshold too, and stays empty where only odd letters, a link,
        // the wording or failed authentication was found.
        std::optional<std::string> impersonating;
    };
    // Takes the message by value and hands back the changed copy, so that it can wrap a call to
    // mail() inside the table. The row using it has a brand in the display name, which gives a
    // "name" reason on personal mail but none on bulk mail.
    auto bulk = [](store::StoredMessage m) {
        m.isBulk = true;
        return m;
    };
    // The initialisers are positional: the third flag is the DMARC outcome, and the two strings
    // are the domains SPF and DKIM passed for, in that order. One check passes here, but no domain
    // is named for it, so the pass cannot be tied to the sender and the "auth" reason remains.
    const mime::AuthenticationResult dmarc_failed{true, false, false, {}, {}};
    // The first domain is a subdomain of the sender's and the second is the sender's own. Both
    // reduce to the same registrable domain, so these passes count, and the failed DMARC flag
    // alone gives no reason.
    const mime::AuthenticationResult aligned{true, true, false, "mail.example.org", "example.org"};
    // Both checks passed, but the SPF domain shares no registrable domain with the sender. A pass
    // earned by some other domain says nothing about the address the reader sees.
    const mime::AuthenticationResult other_domain{true, true, false, "bulk.example", "example.org"};
    const std::vector<Case> cases = {
        {"digit for a letter imitates the brand",
         mail("PayPal", "service@paypa1.com", "Receipt", "Thanks"),
         std::nullopt,
         {reason("imitates", {"paypa1.com", "PayPal"})},
         true,
         "PayPal"},
        {"\"rn\" read as \"m\" imitates the brand",
         mail("Orders", "orders@arnazon.com", "Receipt", "Thanks"),
         std::nullopt,
         {reason("imitates", {"arnazon.com", "Amazon"})},
         true,
         "Amazon"},
        {"the brand's name under another domain is not enough alone",
         mail("Billing", "billing@paypal.example", "Receipt", "Thanks"),
         std::nullopt,
         {reason("not-brand", {"paypal.example", "PayPal"})},
         false,
         "PayPal"},
        {"a subdomain of the brand's own domain is fine",
         mail("PayPal", "news@mail.paypal.com", "Receipt", "Thanks"),
         std::nullopt,
         {},
         false,
         std::nullopt},
        {"short brand names are never matched by one letter",
         mail("Parcels", "info@dhk.com", "Parcel", "Thanks"),
         std::nullopt,
         {},
         false,
         std::nullopt},
        // Short brand names turn up inside ordinary words and names: only a whole word or
        // label counts for them.
        {"a short brand name inside a word of the domain or the name",
         mail("Purchasing at Groups", "team@groups.io", "Order", "Thanks"),
         std::nullopt,
         {},
         false,
         std::nullopt},
        {"a short brand name inside a subdomain before a hyphen",
         mail("Anna", "anna@startups-news.example.org", "Hi", "Hi"),
         std::nullopt,
         {},
         false,
         std::nullopt},
        // Cyrillic letters that print as Latin ones, in the name and in the domain.
        {"a brand's name in look-alike letters",
         mail("\u0420\u0430yP\u0430l", "service@pay-help.example", "Receipt", "Thanks"),
         std::nullopt,
         {reason("name", {"\u0420\u0430yP\u0430l", "pay-help.example"})},
         false,
         "PayPal"},
        {"a brand's domain in look-alike letters",
         mail("Service", "service@p\u0430yp\u0430l.example", "Receipt", "Thanks"),
         std::nullopt,
         {reason("idn", {"p\u0430yp\u0430l.example"}),
          reason("imitates", {"p\u0430yp\u0430l.example", "PayPal"})},
         true,
         "PayPal"},
        {"the brand's domain in front of another domain",
         mail("Service", "service@paypal.com.secure-login.example", "Receipt", "Thanks"),
         std::nullopt,
         {reason("not-brand", {"paypal.com.secure-login.example", "PayPal"})},
         false,
         "PayPal"},
        {"a short brand name as a label in front of another domain",
         mail("Parcels", "track@ups.delivery.example", "Parcel", "Thanks"),
         std::nullopt,
         {reason("not-brand", {"ups.delivery.example", "UPS"})},
         false,
         "UPS"},
        {"a short brand name as a word of the domain",
         mail("Parcels", "track@ups-delivery.example", "Parcel", "Thanks"),
         std::nullopt,
         {reason("not-brand", {"ups-delivery.example", "UPS"})},
         false,
         "UPS"},
        {"a short brand name as a word of the name",
         mail("Chase Bank", "alerts@bank-mail.example", "Alert", "Thanks"),
         std::nullopt,
         {reason("name", {"Chase Bank", "bank-mail.example"})},
         false,
         "Chase"},
        {"a long brand name inside a word of the domain",
         mail("Billing", "billing@securepaypal.example", "Receipt", "Thanks"),
         std::nullopt,
         {reason("not-brand", {"securepaypal.example", "PayPal"})},
         false,
         "PayPal"},
        {"a brand in the display name of personal mail",
         mail("Amazon Support", "help@shop-help.net", "Order", "Thanks"),
         std::nullopt,
         {reason("name", {"Amazon Support", "shop-help.net"})},
         false,
         "Amazon"},
        {"a brand in the display name with a character that shows nothing inside it",
         mail("Net\u200bflix Billing", "team@streams.example", "Hello", "Hi"),
         std::nullopt,
         {reason("name", {"Net\u200bflix Billing", "streams.example"})},
         false,
         "Netflix"},
        {"a brand in the display name written backwards behind an override",
         mail("Pay\u202Elap\u202C Support", "help@shop-help.net", "Order", "Thanks"),
         std::nullopt,
         {reason("name", {"Pay\u202Elap\u202C Support", "shop-help.net"})},
         false,
         "PayPal"},
        {"a brand in the display name written in full-width letters",
         mail("\uff30\uff41\uff59\uff30\uff41\uff4c Support", "help@shop-help.net", "Order",
              "Thanks"),
         std::nullopt,
         {reason("name", {"\uff30\uff41\uff59\uff30\uff41\uff4c Support", "shop-help.net"})},
         false,
         "PayPal"},
        {"the same name on bulk mail is a newsletter",
         bulk(mail("Amazon Deals", "deals@newsletter.example", "Offers", "This week's offers")),
         std::nullopt,
         {},
         false,
         std::nullopt},
        {"look-alike characters in the domain",
         mail("Bank", "alert@xn--bnk-6cd.com", "Hello", "Hi"),
         std::nullopt,
         {reason("idn", {"xn--bnk-6cd.com"})},
         true,
         std::nullopt},
        // A name in the accented letters of its own language is how its owner writes it.
        {"accented Latin letters in the domain",
         mail("B\u00f6nk", "alert@xn--bnk-sna.com", "Hello", "Hi"),
         std::nullopt,
         {},
         false,
         std::nullopt},
        {"a label wholly in Cyrillic letters that read as a brand",
         mail("Support", "id@xn--80ak6aa92e.com", "Hello", "Hi"),
         std::nullopt,
         {reason("idn", {"xn--80ak6aa92e.com"}),
          reason("imitates", {"xn--80ak6aa92e.com", "Apple"})},
         true,
         "Apple"},
        {"a word of the domain spelled with a digit for a letter",
         mail("Billing", "service@paypa1-secure.xyz", "Receipt", "Thanks"),
         std::nullopt,
         {reason("imitates", {"paypa1-secure.xyz", "PayPal"})},
         true,
         "PayPal"},
        {"look-alike characters written as they are, not spelled in ASCII",
         mail("Bank", "alert@b\u0430nk.com", "Hello", "Hi"),
         std::nullopt,
         {reason("idn", {"b\u0430nk.com"})},
         true,
         std::nullopt},
        {"DMARC and SPF failed",
         mail("Anna", "anna@example.org", "Hello", "Hi"),
         dmarc_failed,
         {reason("auth")},
         false,
         std::nullopt},
        {"DMARC failed but SPF and DKIM passed",
         mail("Anna", "anna@example.org", "Hello", "Hi"),
         aligned,
         {},
         false,
         std::nullopt},
        {"SPF and DKIM passed for another domain than the sender's",
         mail("Anna", "anna@example.org", "Hello", "Hi"),
         other_domain,
         {reason("auth")},
         false,
         std::nullopt},
        {"SPF and DKIM passed without saying for which domain",
         mail("Anna", "anna@example.org", "Hello", "Hi"),
         mime::AuthenticationResult{true, true, false, {}, {}},
         {reason("auth")},
         false,
         std::nullopt},
        {"a name and failed authentication together",
         mail("Netflix", "team@streams.example", "Hello", "Hi"),
         dmarc_failed,
         {reason("name", {"Netflix", "streams.example"}), reason("auth")},
         true,
         "Netflix"},
        {"a link that shows one host and goes to another",
         mail("Anna", "anna@example.org", "Files", "See the files",
              "<p><a href=\"https://evil.example/login?a=1&amp;b=2\">www.bank.com</a>"
              "<a href=\"https://x.example\">second.org</a></p>"),
         std::nullopt,
         {reason("link", {"bank.com", "evil.example"})},
         false,
         std::nullopt},
        {"a host shown under a top-level domain in other letters",
         mail("Anna", "anna@example.org", "Files", "See the files",
              "<a href=\"https://evil.example/\">\u0431\u0430\u043D\u043A.\u0440\u0444</a>"),
         std::nullopt,
         {reason("link", {"xn--80ab2al.xn--p1ai", "evil.example"})},
         false,
         std::nullopt},
        {"a host shown in brackets or quotes is the host inside them",
         mail("Anna", "anna@example.org", "Files", "See the files",
              "<a href=\"https://evil.example/\">(www.Bank.com)</a>"),
         std::nullopt,
         {reason("link", {"bank.com", "evil.example"})},
         false,
         std::nullopt},
        {"a web address shown in angle brackets is the address inside them",
         mail("Anna", "anna@example.org", "Files", "See the files",
              "<a href=\"https://evil.example/\">\"&lt;https://bank.com/&gt;\"</a>"),
         std::nullopt,
         {reason("link", {"bank.com", "evil.example"})},
         false,
         std::nullopt},
        {"an unclosed anchor does not hide the next link",
         mail("Anna", "anna@example.org", "Files", "See the files",
              "<a href=\"#\">x <a href=\"https://evil.example/\">https://bank.com/login</a>"),
         std::nullopt,
         {reason("link", {"bank.com", "evil.example"})},
         false,
         std::nullopt},
        {"a backslash ends the host a browser goes to",
         mail("Anna", "anna@example.org", "Files", "See the files",
              "<a href=\"https://evil.example\\@bank.com/\">bank.com</a>"),
         std::nullopt,
         {reason("link", {"bank.com", "evil.example"})},
         false,
         std::nullopt},
        {"characters that show nothing do not hide the host a link shows",
         mail("Anna", "anna@example.org", "Files", "See the files",
              "<a href=\"https://evil.example/\">www.ba&shy;nk.com</a>"
              "<a href=\"https://evil.example/\">bank\u200b.com</a>"),
         std::nullopt,
         {reason("link", {"bank.com", "evil.example"})},
         false,
         std::nullopt},
        {"a host shown in full-width letters is the host it reads as",
         mail("Anna", "anna@example.org", "Files", "See the files",
              "<a href=\"https://evil.example/\">\uff50\uff41\uff59\uff50\uff41\uff4c\u3002com</a>"
              "<a href=\"https://evil.example/\">\uff37\uff37\uff37.PayPal.com</a>"),
         std::nullopt,
         {reason("link", {"paypal.com", "evil.example"})},
         false,
         std::nullopt},
        {"a host shown in other letters is compared as the browser spells it",
         mail("Anna", "anna@example.org", "Files", "See the files",
              "<a href=\"https://B\u00dccher.example/\">b\u00fccher.example</a>"
              "<a href=\"https://evil.example/\">b\u00fccher.example</a>"),
         std::nullopt,
         {reason("link", {"xn--bcher-kva.example", "evil.example"})},
         false,
         std::nullopt},
        {"a host shown with its final dot is the same host",
         mail("Anna", "anna@example.org", "Files", "See the files",
              "<a href=\"https://bank.com./\">bank.com</a>"
              "<a href=\"https://evil.example/\">www.bank.com.</a>"),
         std::nullopt,
         {reason("link", {"bank.com", "evil.example"})},
         false,
         std::nullopt},
        {"a port, query or fragment after the host a link shows is not part of it",
         mail("Anna", "anna@example.org", "Files", "See the files",
              "<a href=\"https://bank.com/\">bank.com?x=1</a>"
              "<a href=\"https://evil.example/\">bank.com:443</a>"),
         std::nullopt,
         {reason("link", {"bank.com", "evil.example"})},
         false,
         std::nullopt},
        {"an e-mail address shown on a web link shows its domain",
         mail("Anna", "anna@example.org", "Files", "See the files",
              "<a href=\"https://bank.com/contact\">help@bank.com</a>"
              "<a href=\"https://evil.example/\">Write to help@bank.com</a>"
              "<a href=\"https://evil.example/\">mailto:Help@Bank.com</a>"),
         std::nullopt,
         {reason("link", {"bank.com", "evil.example"})},
         false,
         std::nullopt},
        // The host read first is the one the reader takes in; what follows "@" is the target.
        {"a host shown in front of an at sign is the host the reader sees",
         mail("Anna", "anna@example.org", "Files", "See the files",
              "<a href=\"https://evil.example/\">https://paypal.com@evil.example/login</a>"),
         std::nullopt,
         {reason("link", {"paypal.com", "evil.example"})},
         false,
         std::nullopt},
        {"a bare host shown in front of an at sign is the host the reader sees",
         mail("Anna", "anna@example.org", "Files", "See the files",
              "<a href=\"https://evil.example/\">www.PayPal.com@evil.example</a>"),
         std::nullopt,
         {reason("link", {"paypal.com", "evil.example"})},
         false,
         std::nullopt},
        {"a target that puts a host in front of an at sign shows that host",
         mail("Anna", "anna@example.org", "Files", "See the files",
              "<a href=\"https://PayPal.com@evil.example/login\">Sign in</a>"),
         std::nullopt,
         {reason("link", {"paypal.com", "evil.example"})},
         false,
         std::nullopt},
        // Mail filters wrap every link; the address inside is the one the click reaches.
        {"a link wrapped by a mail filter goes where the address inside it goes",
         mail("Anna", "anna@example.org", "Files", "See the files",
              "<a href=\"https://eur02.safelinks.protection.outlook.com/?url=https%3A%2F%2Fbank."
              "com%2F&amp;data=1\">bank.com</a>"
              "<a href=\"https://urldefense.com/v3/__https://bank.com/a__;!!x$\">bank.com</a>"
              "<a href=\"https://www.google.com/url?q=https://bank.com/&amp;sa=D\">bank.com</a>"
              "<a href=\"https://www.google.com/url?q=https://evil.example/\">bank.com</a>"),
         std::nullopt,
         {reason("link", {"bank.com", "evil.example"})},
         false,
         std::nullopt},
        {"a name with a dot in front of an at sign is an address",
         mail("Anna", "anna@example.org", "Files", "See the files",
              "<a href=\"https://bank.com/team\">anna.smith@bank.com</a>"
              "<a href=\"https://bank.com/team\">https://anna.smith@bank.com/</a>"),
         std::nullopt,
         {},
         false,
         std::nullopt},
        {"a host written with escapes is the host it spells",
         mail("Anna", "anna@example.org", "Files", "See the files",
              "<a href=\"https://%62ank.com/\">bank.com</a>"),
         std::nullopt,
         {},
         false,
         std::nullopt},
        {"phrases and relative targets are never compared",
         mail("Anna", "anna@example.org", "Files", "See",
              "<a href=\"/local\">bank.com</a><a href=\"https://a.example\">click here</a>"),
         std::nullopt,
         {},
         false,
         std::nullopt},
        {"pressure with urgency and a link",
         mail("Anna", "anna@example.org", "Final notice", "Please verify your account to keep it.",
              "<a href=\"https://anna.example.org/\">Open</a>"),
         std::nullopt,
         {reason("pressure")},
         false,
         std::nullopt},
        {"pressure with soft hyphens hidden in its words",
         mail("Anna", "anna@example.org", "Fi\u00adnal notice",
              "Please veri\u00adfy your ac\u200bcount to keep it.",
              "<a href=\"https://anna.example.org/\">Open</a>"),
         std::nullopt,
         {reason("pressure")},
         false,
         std::nullopt},
        {"pressure wrapped across lines of a plain-text body",
         mail("Anna", "anna@example.org", "Notice",
              "Please verify your\r\naccount within 24\nhours, or it\u00a0will  be closed.",
              "<a href=\"https://anna.example.org/\">Open</a>"),
         std::nullopt,
         {reason("pressure")},
         false,
         std::nullopt},
        {"pressure behind thousands of characters that show nothing",
         mail("Anna", "anna@example.org", "Notice",
              [] {
                  // The text is built by a lambda called on the spot, since the table's
                  // initialiser has no room for a loop.
                  std::string padding;
                  // Each round adds a zero-width space, three bytes in UTF-8, and a newline, so
                  // 3000 rounds put 12,000 bytes that show nothing before the sentence. A limit on
                  // the raw length of the scanned text would cut the sentence off; such characters
                  // have to go before any limit is applied.
                  for (int i = 0; i < 3000; ++i)
                      padding += "\u200B\n";
                  // The pressure and the deadline both stand behind the padding. The subject is
                  // only "Notice", so the reason cannot come from there.
                  return padding + "Verify your account within 24 hours.";
              }(),
              "<a href=\"https://anna.example.org/\">Open</a>"),
         std::nullopt,
         {reason("pressure")},
         false,
         std::nullopt},
        {"pressure without a link is nothing",
         mail("Anna", "anna@example.org", "Final notice", "Please verify your account."),
         std::nullopt,
         {},
         false,
         std::nullopt},
        {"a parameter never carries the separator",
         mail("Amazon\x1fShop", "x@shop.example", "Hi", "Hi"),
         std::nullopt,
         {reason("name", {"AmazonShop", "shop.example"})},
         false,
         "Amazon"},
    };
    // Each check prints the row's name, because a failure inside the loop would otherwise report
    // the same source line for every row.
    for (const auto& c : cases) {
        // The last argument lists the addresses the user writes to. It is empty here, so a "known"
        // reason cannot arise and no sender is excused as a correspondent; both are covered by a
        // test of their own further down.
        auto verdict = phishing_reasons_for_message(c.message, c.auth, {});
        // Stops the test when there is no verdict, because the checks below dereference it. The
        // checks after it only record a failure, so one wrong row does not hide the rest.
        ASSERT_TRUE(verdict) << c.name;
        EXPECT_EQ(verdict->reasons, c.reasons) << c.name;
        EXPECT_EQ(verdict->isPhishing, c.phishing) << c.name;
        EXPECT_EQ(verdict->impersonating, c.impersonating) << c.name;
        EXPECT_EQ(verdict->id, "f#1");
    }
}

// What the screening for assistants is handed as well.
TEST(Phishing, PassesCountOnlyForTheSendersOwnOrganisation)
{
    // All three checks passed. The SPF domain lies below the sender's own, while the DKIM domain
    // merely begins with it: its registrable part is the last two labels, which belong to someone
    // else. A comparison by prefix would accept it.
    const mime::AuthenticationResult given{true, true, true, "bounce.mail.example.org",
                                           "example.org.evil.example"};
    // The address has a capital letter in its domain, so the comparison has to ignore case for the
    // SPF pass to hold.
    const auto aligned = aligned_with_sender(given, "Anna@Example.org");
    EXPECT_TRUE(aligned.spf);
    EXPECT_FALSE(aligned.dkim);
    // The DMARC outcome is handed through as it was given; only the SPF and DKIM passes are
    // reduced to those that match the sender.
    EXPECT_TRUE(aligned.dmarc);
    // Text without an at sign has no domain to align with, so even a genuine pass is dropped.
    EXPECT_FALSE(aligned_with_sender(given, "no-address").spf);
    // A pass that names no domain is treated as not aligned. The sender's address is a good one
    // here, so the empty domain alone decides.
    EXPECT_FALSE(aligned_with_sender({true, true, false, {}, {}}, "anna@example.org").spf);
}

// A look-alike is the whole label one letter off, or letters that read as the brand's; a word
// of a longer name one ordinary letter from a brand is a word of its own.
TEST(Phishing, TellsBrandLookAlikesFromOrdinaryWords)
{
    // The first three hold a word one ordinary letter away from a brand and expect nothing. The
    // next four change the whole label: a digit for a letter, "rn" for "m", one wrong letter, and
    // a hyphen put inside the name. The following rows show what still counts for a single word of
    // a longer label: characters that read alike (1 or i for l, 0 for o) and an "o" added or
    // dropped beside its twin. In the last row the brand is spelled correctly, which makes it
    // "not-brand" instead of "imitates".
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"easy-apply.io", {}},
        {"apply-now.example", {}},
        {"chose-us.example", {}},
        {"paypa1.com", {reason("imitates", {"paypa1.com", "PayPal"})}},
        {"arnazon.com", {reason("imitates", {"arnazon.com", "Amazon"})}},
        {"amazom.com", {reason("imitates", {"amazom.com", "Amazon"})}},
        {"pay-pal.com", {reason("imitates", {"pay-pal.com", "PayPal"})}},
        {"paypa1-secure.xyz", {reason("imitates", {"paypa1-secure.xyz", "PayPal"})}},
        {"secure-paypai.xyz", {reason("imitates", {"secure-paypai.xyz", "PayPal"})}},
        {"micros0ft-team.example", {reason("imitates", {"micros0ft-team.example", "Microsoft"})}},
        {"gooogle-docs.example", {reason("imitates", {"gooogle-docs.example", "Google"})}},
        {"docs-gogle.example", {reason("imitates", {"docs-gogle.example", "Google"})}},
        {"paypal-help.com", {reason("not-brand", {"paypal-help.com", "PayPal"})}},
    };
    for (const auto& [domain, reasons] : cases) {
        // Display name, subject and text are neutral and there is no HTML, so whatever reason
        // appears comes from the domain alone.
        const auto verdict = phishing_reasons_for_message(
            mail("Team", "team@" + domain, "Hello", "Hello"), std::nullopt, {});
        ASSERT_TRUE(verdict) << domain;
        EXPECT_EQ(verdict->reasons, reasons) << domain;
    }
}

// A brand links from one of its domains to another, and its regional sites are its own.
TEST(Phishing, TakesABrandsOwnDomainsForOneOnLinks)
{
    const struct {
        // What the reader sees between the tags; the field after it is where the link goes. The
        // rule is not symmetric: a country domain that is not on the brand's list may be shown
        // when the link leads to a listed one, but a link that leads to an unlisted one is
        // flagged.
        const char* text;
        const char* target;
        // Whether a "link" reason is expected. A brand's name as a label of somebody else's
        // domain, or under a suffix that is no country's, does not make that domain the brand's.
        bool flagged;
    } cases[] = {
        {"paypal.de", "https://www.paypal.com/de/signin", false},
        {"www.amazon.co.uk", "https://www.amazon.com/gp/css", false},
        {"icloud.com", "https://www.apple.com/icloud/", false},
        {"paypal.fr", "https://www.paypal.com/fr/", false},  // the brand's, not listed
        {"amazon.com.br", "https://www.amazon.com/", false}, // two-level country suffix
        {"paypal.com", "https://paypal.fr/signin", true},    // goes to an unlisted domain
        {"paypal.secure.example", "https://www.paypal.com/", true},
        {"paypal.info", "https://www.paypal.com/", true}, // no country's domain
        {"amazon.de", "https://www.paypal.com/", true},   // another brand's
        {"paypal.de", "https://evil.example/", true},
    };
    for (const auto& c : cases) {
        // The sender's domain and the wording are neutral, and the only anchor is built from the
        // row, so the pair of shown text and target decides the outcome.
        const auto verdict = phishing_reasons_for_message(
            mail("Team", "team@shop.example", "Hello", "Hello",
                 std::string("<a href=\"") + c.target + "\">" + c.text + "</a>"),
            std::nullopt, {});
        ASSERT_TRUE(verdict) << c.text;
        // Looks for the code by its prefix and leaves out the values, since the hosts differ from
        // row to row and only the presence of the reason is in question.
        const bool flagged = std::ranges::any_of(
            verdict->reasons, [](const std::string& r) { return r.starts_with("~link"); });
        EXPECT_EQ(flagged, c.flagged) << c.text << " -> " << c.target;
    }
}

// Covers what the user's own correspondence changes. Addresses written to are both a source of
// names that can be imitated and an excuse for senders who share their domain.
TEST(Phishing, ComparesWithDomainsTheUserWritesToAndKeepsCorrections)
{
    auto message = mail("Finance", "cfo@acmecorp.co.uk", "Invoice", "Please pay");
    // The list holds whole addresses, not bare domains. Here the known domain has "rn" where the
    // sender's has "m", so the two read alike although they differ in length; the likeness counts
    // in either direction.
    auto verdict = phishing_reasons_for_message(message, std::nullopt, {"bob@acrnecorp.co.uk"});
    ASSERT_TRUE(verdict);
    // The sender's domain comes first and the known domain it resembles second. Swapped, the
    // explanation would accuse the user's real correspondent.
    EXPECT_EQ(verdict->reasons,
              std::vector{reason("known", {"acmecorp.co.uk", "acrnecorp.co.uk"})});
    EXPECT_TRUE(verdict->isPhishing);
    // No brand is involved, so the name is made from the known domain: the label in front of the
    // suffix, with a capital first letter.
    EXPECT_EQ(verdict->impersonating, "Acrnecorp");
    // The same message from a domain that matches exactly gives no reason at all, which shows that
    // the reason above came from the difference and not from the wording about payment.
    EXPECT_TRUE(phishing_reasons_for_message(message, std::nullopt, {"cfo@acmecorp.co.uk"})
                    ->reasons.empty());

    // Someone at a domain the user writes to signs with a name, not as a brand; that domain
    // spelled in ASCII is the same domain.
    const auto chase = mail("Chase Lee", "chase@xn--mller-bau-q9a.de", "Hi", "Hi");
    // The starting point: with nobody known, the first word of the name reads as a brand and gives
    // a reason. Only against this does the empty result that follows prove the exemption.
    EXPECT_EQ(phishing_reasons_for_message(chase, std::nullopt, {})->reasons,
              std::vector{reason("name", {"Chase Lee", "xn--mller-bau-q9a.de"})});
    EXPECT_TRUE(phishing_reasons_for_message(chase, std::nullopt, {"jo@m\u00fcller-bau.de"})
                    ->reasons.empty());
    // A domain the user writes to, spelled in ASCII with a Cyrillic letter in it, is compared
    // in the letters it shows.
    const auto lookalike = mail("Ops", "ap@xn--cme-logistics-v1k.com", "Invoice", "Pay");
    // Two reasons are expected, "known" before "idn". The parentheses around the vector are
    // needed: the preprocessor does not treat braces as grouping, so the comma between the two
    // elements would split the macro's arguments.
    EXPECT_EQ(
        phishing_reasons_for_message(lookalike, std::nullopt, {"ops@acme-logistics.com"})->reasons,
        (std::vector{reason("known", {"xn--cme-logistics-v1k.com", "acme-logistics.com"}),
                     reason("idn", {"xn--cme-logistics-v1k.com"})}));

    // The user's "not phishing" stands; a correction without stored reasons is scanned.
    message.decisionSource = "correction";
    // The stored reasons are still unset at this point, so the user's correction does not stop the
    // scan.
    EXPECT_TRUE(phishing_reasons_for_message(message, std::nullopt, {}).has_value());
    // An empty list is not the same as an unset one: it counts as stored reasons. With it the call
    // gives no verdict at all, so there is nothing to put in place of the user's decision.
    message.phishingReasons = std::vector<std::string>{};
    EXPECT_FALSE(phishing_reasons_for_message(message, std::nullopt, {}).has_value());
}

// The limit counts anchor elements, not usable links, so anchors without a target use it up as
// well.
TEST(Phishing, ReadsOnlyTheFirstFortyAnchors)
{
    std::string html;
    // Forty anchors with a name but no href fill the limit exactly, which makes the mismatching
    // link added next the forty-first. Were the limit raised by one, that link would be read and
    // the expectation below would fail.
    for (int i = 0; i < 40; ++i)
        html += "<a name=\"x\">plain</a>";
    html += "<a href=\"https://evil.example/\">bank.com</a>";
    auto message = mail("Anna", "anna@example.org", "Hi", "Hi", html);
    EXPECT_TRUE(phishing_reasons_for_message(message, std::nullopt, {})->reasons.empty());
    // Deeply nested markup is given up on instead of exhausting memory.
    std::string nested(200'000, ' ');
    // The string starts as 200,000 spaces and is overwritten five bytes at a time. The replacement
    // has the same length as what it replaces, so nothing is shifted. The last start that
    // satisfies the condition is 199,990, which gives 39,999 elements opened inside one another
    // and leaves five spaces at the end.
    for (std::size_t i = 0; i + 5 < nested.size(); i += 5)
        nested.replace(i, 5, "<div>");
    EXPECT_TRUE(phishing_links_of_html(nested).empty());
}

// Markup that is slow to build into a tree (unclosed formatting elements, nested anchors) after
// a link does not hide the link: the parse stops at a fixed amount of markup, on any machine.
TEST(Phishing, FindsTheFirstLinkHoweverMuchMarkupFollows)
{
    // By the HTML parsing rules, formatting elements left open are opened again in later blocks,
    // so repeating them makes the tree grow faster than the text. The second blob also opens
    // anchors inside each other, but they show no host and so must add no reason.
    for (std::string_view blob : {"<font>", "<b><i><a href=\"https://x.example/\">",
                                  "<b><i><u><s><em><strong><nobr><tt><big>"}) {
        // The link stands before all of the slow markup, inside the part that is parsed before the
        // fixed amount is reached.
        std::string html = "<a href=\"https://evil.example/\">bank.com</a>";
        // Fills up to one mebibyte, 1,048,576 bytes. The last round may go past that by less than
        // the length of one blob, which does no harm because the size is only a lower bound.
        while (html.size() < (std::size_t(1) << 20))
            html += blob;
        auto message = mail("Anna", "anna@example.org", "Hi", "Hi", html);
        // The full list is compared, so the link has to be found and nothing may be added by the
        // markup behind it.
        EXPECT_EQ(phishing_reasons_for_message(message, std::nullopt, {})->reasons,
                  std::vector{reason("link", {"bank.com", "evil.example"})})
            << blob;
    }
}

// The host sits 300 elements below its anchor. Looking only at the anchor's direct text, or
// stopping after a few levels, would leave the link with no shown host and nothing to compare with
// its target.
TEST(Phishing, ReadsTheTextOfALinkHoweverDeepItIsWrapped)
{
    std::string html = "<a href=\"https://evil.example/\">";
    for (int i = 0; i < 300; ++i)
        html += "<span>";
    html += "bank.com";
    // The spans are closed properly, so the depth alone is tested here and not the repair of
    // broken markup.
    for (int i = 0; i < 300; ++i)
        html += "</span>";
    html += "</a>";
    auto message = mail("Anna", "anna@example.org", "Hi", "Hi", html);
    EXPECT_EQ(phishing_reasons_for_message(message, std::nullopt, {})->reasons,
              std::vector{reason("link", {"bank.com", "evil.example"})});
}

// Anchors nested through table cells each hold the rest of the message; only the start of each
// text that can name a host is kept, and it reads as the whole text would.
TEST(Phishing, KeepsOnlyTheStartOfALinkText)
{
    std::string html;
    // Normally a new anchor closes the one still open. A table cell shields the outer anchor from
    // that rule, so the forty anchors really do nest. Each text begins with a character that shows
    // nothing and a space, followed by the host and a slash.
    for (int i = 0; i < 40; ++i)
        html += "<a href=\"https://evil.example/\">&#x200B; bank.com/ <table><tr><td>";
    // The filler lands in the innermost cell and therefore belongs to the text of each of the
    // forty anchors. Kept whole, one mebibyte of mail would become about forty mebibytes of link
    // text.
    while (html.size() < (std::size_t(1) << 20))
        html += "filler text of the message ";
    const auto links = phishing_links_of_html(html);
    // Forty is also the number of anchors that are read, so none is lost here. Stopping on failure
    // matters because the first element is used below.
    ASSERT_EQ(links.size(), 40u);
    // The ceiling is on bytes, as size() counts them, and holds for the outermost anchor as well
    // as for the innermost.
    for (const auto& link : links)
        EXPECT_LE(link.text.size(), 3000u);
    // The cut text must still give the host: what shows nothing in front of it is skipped, and the
    // slash ends it.
    EXPECT_EQ(link_text_host(links.front().text), "bank.com");

    // As long as the ceiling itself. Behind a host and slash it is a path that may be cut off; in
    // front of ".com" it pushes the end of the name out of reach, and then no host may be read.
    const std::string far(3000, 'x');
    const std::string hidden = [] {
        std::string zero_width;
        // 5000 rounds of a zero-width space and a plain space make 20,000 bytes, far over the 3000
        // that are kept. The host behind them is still expected, so characters that show nothing
        // must not use up the allowance.
        for (int i = 0; i < 5000; ++i)
            zero_width += "\u200B ";
        return zero_width;
    }();
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"<b>(www.bank.com.)</b>", "bank.com"},
        {hidden + "bank&shy;.com", "bank.com"},
        {"bank.com &#x200B; x", std::nullopt},
        {"bank.com/" + far, "bank.com"},
        {far + ".com", std::nullopt},
    };
    for (const auto& [text, host] : cases) {
        // The anchor is left open on purpose; the parser closes it at the end of the input, so the
        // text still belongs to it.
        const auto found = phishing_links_of_html("<a href=\"https://e.example/\">" + text);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_LE(found[0].text.size(), 3000u);
        // Only the first 40 bytes are printed on failure, since some of these texts run to
        // thousands of bytes.
        EXPECT_EQ(link_text_host(found[0].text), host) << text.substr(0, 40);
    }
}

// Checks the filters between a drafted rule and the rule that is kept: actions have to be asked
// for in the request, conditions have to be usable, and what remains is turned into the rule's own
// fields and matches.
TEST(RuleDrafting, KeepsOnlyWhatTheRequestSays)
{
    // Collects the actions that pass. The tested function gives one name per call and continues
    // from where it stopped, so it is called until it finds no more.
    auto actions = [](std::vector<std::string> names, std::string request, std::string target) {
        std::vector<std::string> kept;
        // Declared outside the loop because it carries the position from call to call. Reset in
        // each round, it would find the first name again and the loop would never end.
        std::size_t at = 0;
        while (auto name = first_action_named_in_request(names, at, request, target))
            kept.push_back(*name);
        return kept;
    };
    // "archive" does not occur in the request and is dropped, while "move" stands there literally.
    EXPECT_EQ(actions({"move", "archive"}, "move the newsletters to reading", "Reading"),
              std::vector<std::string>{"move"});
    // The request never says "category"; the target folder, which it does name, is what supports
    // the action. The comparison with the folder ignores case.
    EXPECT_EQ(actions({"category"}, "everything from the airline into travel", "Travel"),
              std::vector<std::string>{"category"});
    // Names are matched without regard to case but returned as they were proposed. The third name
    // means the same action as the first and is dropped as a repeat, although it is spelled
    // differently.
    EXPECT_EQ(actions({"MarkRead", "FLAG", "mark read"}, "flag and read them", ""),
              (std::vector<std::string>{"MarkRead", "FLAG"}));
    // Naming the folder does not bring back a move the request refuses.
    EXPECT_EQ(actions({"move"}, "don't move the newsletters to reading", "Reading"),
              std::vector<std::string>{});

    // Requests in the interface's other languages name their actions in their own words; an
    // action the request does not ask for still goes.
    const struct {
        const char* request;
        // The actions the request supports. A word about the state of the mail is no action, so
        // asking for unread mail marks nothing as read. Some verbs for marking support "flag" as
        // well as "markread", which is why both are expected there. A "no" that belongs to another
        // word, as in mail with no subject, does not cancel the deletion.
        std::vector<std::string> kept;
    } worded[] = {
        {"lösche alle mails von uber.com", {"trash"}},
        {"markiere mails von anna als wichtig und als gelesen", {"flag", "markread"}},
        {"verschiebe rechnungen in den ordner steuern", {"move"}},
        {"zeige ungelesene mails von anna", {}},
        {"archiva y etiqueta los correos de uber", {"archive", "category"}},
        {"marca como leídos y elimina los correos de uber", {"flag", "trash", "markread"}},
        {"supprimer les mails de uber et les marquer comme lus", {"flag", "trash", "markread"}},
        {"ranger les factures dans le dossier impôts, étiquette compta", {"move", "category"}},
        {"arquive e-mails da uber", {"archive"}},
        {"mova para a pasta viagens e marque como lido", {"flag", "move", "markread"}},
        {"apague os e-mails da uber", {"trash"}},
        // A negated action asks for nothing; another one in the same request still counts.
        {"don't delete mail from my boss", {}},
        {"don’t ever delete mail from my boss, flag it", {"flag"}},
        {"never archive mail from anna but do star it", {"flag"}},
        {"lösche die mails vom chef nicht", {}},
        {"ne supprime pas les mails de uber", {}},
        {"no borres los correos de uber", {}},
        {"não apague os e-mails da uber", {}},
        {"delete mail with no subject", {"trash"}},
    };
    // Each request is offered every action, so a row checks what is refused as well as what is
    // kept.
    const std::vector<std::string> every = {"flag", "move", "trash", "archive", "markread", "category"};
    for (const auto& c : worded) {
        // The target is empty, so a folder name cannot support an action here and the wording has
        // to.
        auto kept = actions(every, c.request, "");
        std::vector<std::string> expected;
        // The kept names come back in the order they were offered. Rebuilding the expectation in
        // that same order means a row may list its actions in any order.
        for (const auto& name : every)
            if (std::ranges::find(c.kept, name) != c.kept.end())
                expected.push_back(name);
        EXPECT_EQ(kept, expected) << c.request;
    }

    // Two of the seven are expected to survive. The second only extends the value already taken
    // from the first, and the third is blank. The last one does occur in the request, but also in
    // the excluded part passed as the final argument; kept, it would make the rule act on exactly
    // the mail the user wanted left alone.
    const std::vector<ProposedCondition> proposed = {
        {"subject", "contains", "newsletter"},
        {"subject", "contains", "Weekly newsletter"},
        {"from", "is", " "},
        {"subject", "contains", "older than 3 days"},
        {"subject", "contains", "invoice pdf"},
        {"from", "is", "shop.example"},
        {"subject", "contains", "urgent"},
    };
    // Remembers the accepted values from one call to the next, so that a later condition can be
    // recognised as a repeat. It has to live as long as the position does: emptied in between, the
    // longer newsletter value would no longer count as a repeat.
    std::vector<std::string> taken;
    std::vector<std::string> kept;
    std::size_t at = 0;
    while (auto c = next_usable_condition(proposed, at, taken,
                                          "newsletters from shop.example, not urgent ones",
                                          "urgent ones"))
        kept.push_back(c->value);
    EXPECT_EQ(kept, (std::vector<std::string>{"newsletter", "shop.example"}));

    // A value every message holds ("@" is in every address) would make the rule act on all mail,
    // and, kept, it would push out the real sender as a repeat of itself.
    const struct {
        std::vector<ProposedCondition> proposed;
        // The values expected to survive, trimmed and in lower case because the loop below brings
        // them into that form. Symbols can be worth searching for in a subject, so dollar signs
        // and an emoji stay, while an at sign or a dot in an address field goes. Two letters are
        // enough where one is not, and 320 characters pass where 321 do not.
        std::vector<std::string> kept;
    } broad[] = {
        {{{"from", "contains", "@"}, {"from", "contains", "ana@airline.example"}},
         {"ana@airline.example"}},
        {{{"from", "ends with", " . "}, {"to", "contains", "@."}, {"subject", "contains", "$$$"}},
         {"$$$"}},
        {{{"subject", "contains", "🎉"}, {"subject", "contains", "«Rechnung»"}},
         {"🎉", "«rechnung»"}},
        // One letter or digit stands in nearly every message.
        {{{"from", "contains", " a "}, {"subject", "contains", "É"}, {"to", "contains", "7"},
          {"from", "is", "ab"}},
         {"ab"}},
        // A value that runs on is no text of the request.
        {{{"subject", "contains", std::string(321, 'x')},
          {"from", "contains", "ana@airline.example"},
          {"subject", "contains", std::string(320, 'y')}},
         {"ana@airline.example", std::string(320, 'y')}},
    };
    for (const auto& c : broad) {
        // A fresh list for every row; carried over, the sender kept in the first row would count
        // as a repeat in the last.
        std::vector<std::string> values;
        std::vector<std::string> kept;
        // The loop has no increment because the call itself moves the position forward. The
        // excluded part is empty, so these rows are decided by the values themselves.
        for (std::size_t at = 0; auto condition = next_usable_condition(
                                     c.proposed, at, values, "delete mail from the airline", "");)
            kept.push_back(core::to_lower_unicode(core::trim_white_space(condition->value)));
        EXPECT_EQ(kept, c.kept) << c.proposed.front().value;
    }

    // The model's words are read with some tolerance: another word for the field, any case, a
    // match spelled as two words, and spaces around the value, which are trimmed off.
    auto condition = rule_condition_from_model({"Sender", "Ends With", " shop.example "});
    ASSERT_TRUE(condition);
    EXPECT_EQ(condition->field, core::RuleField::from);
    EXPECT_EQ(condition->match, core::RuleMatch::endsWith);
    EXPECT_EQ(condition->value, "shop.example");
    // The tolerance ends at the field, where a leading space is enough for a refusal although the
    // same word without it would be understood.
    EXPECT_FALSE(rule_condition_from_model({" from", "is", "x"}));
    // A value of spaces alone is empty once trimmed, and a condition without a value is refused.
    EXPECT_FALSE(rule_condition_from_model({"to", "is", "  "}));
    // An empty match falls back to "contains" instead of spoiling the condition.
    EXPECT_EQ(rule_condition_from_model({"List", "", "l"})->match, core::RuleMatch::contains);

    // The name shown is the last part of the path, and the inbox gets its capital letter. A path
    // of slashes alone has no last part and is returned unchanged, so the user never sees an empty
    // name.
    EXPECT_EQ(folder_display_name("Projects/Travel"), "Travel");
    EXPECT_EQ(folder_display_name("inbox"), "Inbox");
    EXPECT_EQ(folder_display_name("//"), "//");
    // An unclosed group is not a valid pattern. It has to count as no match instead of throwing,
    // even though the text is the very same character.
    EXPECT_FALSE(regex_matches_text("(", "("));
}

// Separates what is merely absent from what is malformed. Absent items mean that the model found
// nothing; a wrong shape makes the whole answer unusable.
TEST(ModelDetections, ReadsAnswersStrictly)
{
    using nlohmann::json;
    EXPECT_EQ(read_detection_answer_items(json::object())->size(), 0u);
    EXPECT_EQ(read_detection_answer_items(json{{"items", nullptr}})->size(), 0u);
    // One element that is not an object is enough to refuse the answer, and so is a container of
    // the wrong type in the next two checks.
    EXPECT_FALSE(read_detection_answer_items(json{{"items", {1}}}));
    EXPECT_FALSE(read_detection_answer_items(json{{"items", json::object()}}));
    EXPECT_FALSE(read_detection_answer_items(json::array()));
    // The nested braces make an array holding one object. A title of the wrong type reads as empty
    // and leaves the rest of the item usable. The start stays the text the model wrote; it is
    // resolved only when the item is checked against a mail.
    auto items = read_detection_answer_items(
        json{{"items", {{{"kind", "meeting"}, {"title", 5}, {"start", "3 May"}}}}});
    ASSERT_TRUE(items && items->size() == 1);
    EXPECT_EQ((*items)[0].kind, "meeting");
    EXPECT_EQ((*items)[0].title, "");
    EXPECT_EQ((*items)[0].start, "3 May");

    // Only the first few items are kept, but a malformed one anywhere still spoils the answer.
    json many = json::array();
    for (int i = 0; i < 1000; ++i)
        many.push_back({{"kind", "task"}, {"title", "Item " + std::to_string(i)}});
    auto kept = read_detection_answer_items(json{{"items", many}});
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), most_model_items);
    // Items are numbered from zero, so "Item 4" as the last one puts the limit at five, and it is
    // the first five that are kept.
    EXPECT_EQ(kept->back().title, "Item 4");
    // The bad element is number 1001, far behind the last one kept. Reading must therefore check
    // the whole array and may not stop once it has enough.
    many.push_back(1);
    EXPECT_FALSE(read_detection_answer_items(json{{"items", many}}));
}

// Holds a model's proposals against one mail. An item is refused when its kind, title or day has
// no support, whereas an unsupported detail is dropped and the item kept.
TEST(ModelDetections, AcceptsOnlyWhatTheMailSupports)
{
    const auto zone = *platform::TimeZone::named("Europe/Berlin");
    // The mail names days without a year, and the year 2026 in the expectations follows from this
    // sending date.
    const auto sent = fixtures::local(zone, 2026, 4, 28, 9);
    // The text supplies what the proposals below may use: a meeting with its time, a flight with
    // number and confirmation, and a parcel with carrier, tracking number and day.
    auto message = fixtures::message(
        "Budget review on 3 May",
        "Hi, the budget review is on 3 May at 14:30 in room 4. Flight LH 123 is booked, "
        "confirmation ABC123. Your parcel with DHL, tracking 00340434161234567890, arrives "
        "on 4 May.",
        "Anna", sent);
    // Built once from the mail and the reader's zone, then used for every proposal in this test.
    auto context = model_detection_context(message, zone);
    // Sets only the three fields each proposal here needs. The others stay empty, and a test adds
    // them one at a time to see what each one changes.
    auto item = [](std::string kind, std::string title, std::string start) {
        ModelDetectionItem i;
        i.kind = std::move(kind);
        i.title = std::move(title);
        i.start = std::move(start);
        return i;
    };

    // The kind has a capital letter and a trailing space, both of which are forgiven.
    auto meeting =
        accept_model_detection(context, item("Meeting ", "Budget review", "3 May at 14:30"));
    ASSERT_TRUE(meeting);
    EXPECT_EQ(meeting->kind, core::DetectedKind::meeting);
    EXPECT_EQ(meeting->start, fixtures::local(zone, 2026, 5, 3, 14, 30));
    // No end was proposed, so a meeting with a time gets the usual hour: 14:30 becomes 15:30.
    EXPECT_EQ(meeting->end, fixtures::local(zone, 2026, 5, 3, 15, 30));
    EXPECT_FALSE(meeting->isAllDay);
    EXPECT_EQ(meeting->source.origin, core::DetectionOrigin::model);
    ASSERT_TRUE(meeting->organizer);
    EXPECT_EQ(meeting->organizer->name, "Anna");

    // The proposal leaves out the time, and the result is an all-day meeting even though the mail
    // itself mentions 14:30.
    auto all_day = accept_model_detection(context, item("meeting", "Budget review", "3 May"));
    ASSERT_TRUE(all_day);
    EXPECT_TRUE(all_day->isAllDay);

    // The title and day are good, but the link occurs nowhere in the mail. The meeting is accepted
    // and its location left empty, so the invented address is not passed on as a place either.
    auto with_link = item("meeting", "Budget review", "3 May");
    with_link.location = "https://meet.google.com/abc-defg-hij";
    auto linked = accept_model_detection(context, with_link);
    ASSERT_TRUE(linked);
    EXPECT_FALSE(linked->location);

    // Refused: unknown or unshown kinds, invented titles and days, a flight without its number.
    EXPECT_FALSE(accept_model_detection(context, item("carRental", "Budget review", "3 May")));
    EXPECT_FALSE(accept_model_detection(context, item("party", "Budget review", "3 May")));
    EXPECT_FALSE(accept_model_detection(context, item("meeting", "Quarterly planning", "3 May")));
    EXPECT_FALSE(accept_model_detection(context, item("meeting", "Meeting today", "3 May")));
    EXPECT_FALSE(accept_model_detection(context, item("meeting", "Budget review", "9 May")));
    // At 101 characters this is too long, and no such word stands in the mail either.
    EXPECT_FALSE(accept_model_detection(context, item("meeting", std::string(101, 'b'), "3 May")));
    auto flight = item("flight", "Budget review flight", "3 May");
    EXPECT_FALSE(accept_model_detection(context, flight));
    // Adding the number the mail states is what turns the refusal above into an acceptance. The
    // confirmation set next is not in the mail, and it is dropped without costing the flight.
    flight.number = "LH 123";
    flight.confirmation = "XYZ999";
    auto accepted_flight = accept_model_detection(context, flight);
    ASSERT_TRUE(accepted_flight && accepted_flight->travel);
    EXPECT_EQ(accepted_flight->travel->number, "LH 123");
    EXPECT_FALSE(accepted_flight->travel->confirmation) << "not in the mail";

    auto parcel = item("delivery", "parcel arrives", "4 May");
    // The mail does not name this day. The delivery is accepted all the same, without an end.
    parcel.end = "5 May";
    parcel.carrier = "DHL";
    parcel.tracking = "00340434161234567890";
    auto delivery = accept_model_detection(context, parcel);
    ASSERT_TRUE(delivery && delivery->delivery);
    EXPECT_FALSE(delivery->end);
    EXPECT_TRUE(delivery->isAllDay);
    EXPECT_EQ(delivery->delivery->trackingNumber, "00340434161234567890");
}

// Checks the length limit from both sides: details just over it are dropped one by one while the
// flight is kept, and details within it come through.
TEST(ModelDetections, KeepsNoDetailLongerThanALine)
{
    const auto zone = *platform::TimeZone::named("Europe/Berlin");
    // The code is written into the mail itself, so when it is refused as a confirmation the cause
    // is its length and not a lack of support.
    const std::string code(300, 'Q');
    auto message = fixtures::message(
        "Flight LH 123 on 3 May",
        "Your flight LH 123 leaves on 3 May at 9:10, booking " + code + ", reference ABC123.",
        "Anna", fixtures::local(zone, 2026, 4, 28, 9));
    auto context = model_detection_context(message, zone);
    ModelDetectionItem proposed;
    proposed.kind = "flight";
    proposed.title = "Flight LH 123";
    proposed.start = "3 May at 9:10";
    proposed.number = "LH 123";

    // What the model writes beside an item is shown in one line: a model that runs on must not
    // have megabytes, or a whole mail, stored and shown there.
    const std::string long_text(201, 'x');
    auto flooded = proposed;
    flooded.location = long_text;
    flooded.carrier = long_text;
    flooded.origin = long_text;
    flooded.destination = long_text;
    flooded.confirmation = code;
    auto flight = accept_model_detection(context, flooded);
    ASSERT_TRUE(flight && flight->travel);
    EXPECT_FALSE(flight->location);
    EXPECT_FALSE(flight->travel->carrier);
    EXPECT_FALSE(flight->travel->from);
    EXPECT_FALSE(flight->travel->to);
    EXPECT_FALSE(flight->travel->confirmation);

    // The carrier and both cities are not mentioned in the mail and are still expected back, so
    // these details are limited in length but not checked against the text. The confirmation is
    // checked, and this one does stand in the mail.
    auto fitting = proposed;
    fitting.location = std::string(200, 'x');
    fitting.carrier = "Lufthansa";
    fitting.origin = "Berlin";
    fitting.destination = "Munich";
    fitting.confirmation = "ABC123";
    flight = accept_model_detection(context, fitting);
    ASSERT_TRUE(flight && flight->travel);
    EXPECT_EQ(flight->location, fitting.location);
    EXPECT_EQ(flight->travel->carrier, "Lufthansa");
    ASSERT_TRUE(flight->travel->from && flight->travel->to);
    EXPECT_EQ(flight->travel->from->name, "Berlin");
    EXPECT_EQ(flight->travel->to->name, "Munich");
    EXPECT_EQ(flight->travel->confirmation, "ABC123");
}

namespace {

// A mail from Anna about the budget review on 3 May, sent on 28 April.
ModelDetectionContext budget_review_context(const platform::TimeZone& zone, const std::string& text)
{
    // The subject already carries the title and the day, so a proposal for this meeting finds its
    // support whatever text a test passes in. The text is then free to vary only what that test is
    // about.
    return model_detection_context(fixtures::message("Budget review on 3 May", text, "Anna",
                                                     fixtures::local(zone, 2026, 4, 28, 9)),
                                   zone);
}

} // namespace

// An end on a day the mail never names is the model's own: an all-day meeting has no length
// limit, so one "ending" decades later would be kept and exported as such.
TEST(ModelDetections, TakesOnlyAnEndOnADayTheMailNames)
{
    const auto zone = *platform::TimeZone::named("Europe/Berlin");
    auto context = budget_review_context(
        zone, "Hi, the budget review runs from 3 May to 4 May in room 4, starting 3 May at 14:30.");
    const struct {
        const char* start;
        const char* end;
        // The end expected on the accepted item; no value means a meeting without an end. A bad
        // end never costs the meeting itself. In the second row day and month do occur in the mail
        // but the year does not, and that alone is enough to drop it.
        std::optional<Timestamp> kept;
    } cases[] = {
        {"3 May", "4 May", fixtures::local(zone, 2026, 5, 4)},
        {"3 May", "4 May 2099", std::nullopt},
        {"3 May", "9 May", std::nullopt},
        // A time with no end that holds lasts the usual hour.
        {"3 May at 14:30", "9 May at 15:00", fixtures::local(zone, 2026, 5, 3, 15, 30)},
    };
    for (const auto& c : cases) {
        ModelDetectionItem proposed;
        proposed.kind = "meeting";
        proposed.title = "Budget review";
        proposed.start = c.start;
        proposed.end = c.end;
        auto meeting = accept_model_detection(context, proposed);
        ASSERT_TRUE(meeting) << c.end;
        EXPECT_EQ(meeting->end, c.kept) << c.end;
    }
}

// Only a link that stands in the mail is taken as the meeting's link. The meeting is accepted in
// every row, since its title and day are supported.
TEST(ModelDetections, TakesOnlyAMeetingLinkTheMailHolds)
{
    const auto zone = *platform::TimeZone::named("Europe/Berlin");
    // The full stop right after the link ends the sentence and must not become part of the link,
    // or the first row would find no match.
    auto context = budget_review_context(
        zone, "Hi, the budget review is on 3 May at 14:30. Join at https://zoom.us/j/5551234567.");
    struct Case {
        std::string location;
        // The link expected on the meeting. The third row adds a parameter to the mail's own link
        // and gets nothing, so the whole link is compared and not just its beginning.
        std::optional<std::string> link;
    };
    const Case cases[] = {
        {"https://zoom.us/j/5551234567", "https://zoom.us/j/5551234567"},
        // A link the model wrote itself would send the user into someone else's call.
        {"https://zoom.us/j/9990001111", std::nullopt},
        {"https://zoom.us/j/5551234567?pwd=x", std::nullopt},
        {"https://meet.google.com/abc-defg-hij", std::nullopt},
    };
    for (const auto& c : cases) {
        ModelDetectionItem proposed;
        proposed.kind = "meeting";
        proposed.title = "Budget review";
        proposed.start = "3 May at 14:30";
        proposed.location = c.location;
        auto meeting = accept_model_detection(context, proposed);
        ASSERT_TRUE(meeting) << c.location;
        EXPECT_EQ(meeting->videoLink, c.link) << c.location;
        // A proposed link never stays behind as a place: when accepted it moves to videoLink, and
        // when refused it is gone.
        EXPECT_FALSE(meeting->location) << c.location;
    }
}

namespace {

// The number is left out for meetings and given for flights, which are refused without one.
ModelDetectionItem proposed_item(std::string kind, std::string title, std::string start,
                                 std::string number = {})
{
    ModelDetectionItem item;
    item.kind = std::move(kind);
    item.title = std::move(title);
    item.start = std::move(start);
    item.number = std::move(number);
    return item;
}

} // namespace

// A model reads a notice that a flight or meeting is off as the flight or meeting itself; the
// item must leave Today and trips as the rules' items do, and a flight that is merely
// promised a rebooking stays.
TEST(ModelDetections, GivesWhatTheMailCallsOffAsCancelled)
{
    const auto zone = *platform::TimeZone::named("Europe/Berlin");
    // Sent on 4 March 2026, before all the days the mails mention, so a date without a year falls
    // in the same month.
    const auto sent = fixtures::local(zone, 2026, 3, 4, 9);
    const struct {
        const char* name;
        const char* subject;
        const char* body;
        ModelDetectionItem proposed;
        // Set only when the mail calls off this very item. The number is compared without its
        // space, so a joined one still matches. A cancellation of one flight does not touch the
        // replacement named beside it, and a sentence beginning with "if" cancels nothing.
        bool cancelled;
    } cases[] = {
        {"a cancelled flight", "Flight LH 400",
         "We regret to inform you that your flight LH 400 to New York on 12 March has been "
         "cancelled.",
         proposed_item("flight", "Flight LH 400 to New York", "Thu 12 Mar 2026 10:05", "LH 400"),
         true},
        {"a cancelled flight, the model joining its number", "Flight LH 400",
         "Your flight LH 400 on 12 March has been cancelled.",
         proposed_item("flight", "Flight LH400", "Thu 12 Mar 2026", "LH400"), true},
        {"a cancelled meeting", "Budget review",
         "The budget review on Friday 6 March at 10:00 is cancelled.",
         proposed_item("meeting", "Budget review", "Fri 6 Mar 2026 10:00"), true},
        {"another flight cancelled than the one proposed", "Your new flight",
         "Your flight LH 400 has been cancelled. You are rebooked on LH 402 on 13 March at "
         "10:05.",
         proposed_item("flight", "Flight LH 402", "Fri 13 Mar 2026 10:05", "LH 402"), false},
        {"a flight with a promise for cancelled flights", "Flight LH 400",
         "Your flight LH 400 leaves on 12 March at 10:05. If your flight is cancelled, we "
         "rebook you.",
         proposed_item("flight", "Flight LH 400", "Thu 12 Mar 2026 10:05", "LH 400"), false},
    };
    for (const auto& c : cases) {
        auto context =
            model_detection_context(fixtures::message(c.subject, c.body, "Anna", sent), zone);
        // Uses the call for a whole list of items. Exactly one has to come back in every row: what
        // is called off is kept and marked, not dropped, so that it can take the place of an entry
        // already shown.
        auto items = accept_model_detections(context, {c.proposed});
        ASSERT_EQ(items.size(), 1u) << c.name;
        EXPECT_EQ(items[0].isCancelled, c.cancelled) << c.name;
        EXPECT_EQ(items[0].source.origin, core::DetectionOrigin::model) << c.name;
    }
}

// A time the mail places in a zone is that zone's time, whether the model copies the zone or
// not; a zone only the model names is not taken. The day is checked as the mail writes it, even
// where the time falls on another day for the user.
TEST(ModelDetections, ReadsATimeInTheZoneTheMailStates)
{
    const struct {
        const char* name;
        // The user's own zone. It applies when the mail states none, and also when only the model
        // names one.
        const char* reader;
        const char* body;
        const char* start;
        // In the second-to-last row 20:00 on 6 March in Los Angeles is already 13:00 on 7 March in
        // Tokyo, yet the day must be found in the mail as the 6th. In the row about a word's
        // letters, "ET" occurs inside "meet", so a zone counts only as a word of its own.
        const char* zone; // where the expected start is local
        int day, hour;
    } cases[] = {
        {"a zone beside the time", "Europe/Berlin",
         "The budget review is on Friday 6 March at 15:00 ET.", "Fri 6 Mar 2026 15:00",
         "America/New_York", 6, 15},
        {"a zone beside the time, copied", "Europe/Berlin",
         "The budget review is on Friday 6 March at 15:00 ET.", "Fri 6 Mar 2026 15:00 ET",
         "America/New_York", 6, 15},
        {"a zone the mail names elsewhere", "America/New_York",
         "All times are CET. The budget review is on Friday 6 March at 15:00.",
         "Fri 6 Mar 2026 15:00 CET", "Europe/Berlin", 6, 15},
        {"a zone only the model names", "Europe/Berlin",
         "The budget review is on Friday 6 March at 15:00.", "Fri 6 Mar 2026 15:00 EST",
         "Europe/Berlin", 6, 15},
        {"a zone's letters inside a word of the mail", "Europe/Berlin",
         "Let's meet for the budget review on Friday 6 March at 15:00.", "Fri 6 Mar 2026 15:00 ET",
         "Europe/Berlin", 6, 15},
        {"a time that is the next day for the user", "Asia/Tokyo",
         "The budget review is on Friday 6 March at 20:00 PT.", "Fri 6 Mar 2026 20:00",
         "America/Los_Angeles", 6, 20},
        {"no zone at all", "Asia/Tokyo", "The budget review is on Friday 6 March at 20:00.",
         "Fri 6 Mar 2026 20:00", "Asia/Tokyo", 6, 20},
    };
    for (const auto& c : cases) {
        const auto zone = *platform::TimeZone::named(c.reader);
        // The sending time stays the same in Berlin time for every row, so only the reader's zone
        // and the text can change a result.
        auto context = model_detection_context(
            fixtures::message(
                "Budget review", c.body, "Anna",
                fixtures::local(*platform::TimeZone::named("Europe/Berlin"), 2026, 3, 4, 9)),
            zone);
        ModelDetectionItem proposed;
        proposed.kind = "meeting";
        proposed.title = "Budget review";
        proposed.start = c.start;
        auto meeting = accept_model_detection(context, proposed);
        ASSERT_TRUE(meeting) << c.name;
        // The expected moment is built in the zone the row names and compared as an absolute time,
        // so it does not matter in which zone the item is shown.
        const auto want =
            fixtures::local(*platform::TimeZone::named(c.zone), 2026, 3, c.day, c.hour);
        EXPECT_EQ(meeting->start, want) << c.name;
        EXPECT_EQ(meeting->end, want + std::chrono::hours(1)) << c.name;
    }

    // A flight in its zone is keyed by its day where it leaves, as its booking is.
    const auto berlin = *platform::TimeZone::named("Europe/Berlin");
    auto context = model_detection_context(
        fixtures::message("Your trip",
                          "Your flight UA 0901 leaves San Francisco on 12 March at 20:30 PDT.",
                          "United", fixtures::local(berlin, 2026, 3, 4, 9)),
        berlin);
    ModelDetectionItem flight;
    flight.kind = "flight";
    flight.title = "Flight UA 0901 from San Francisco";
    flight.start = "Thu 12 Mar 2026 20:30";
    flight.number = "UA 0901";
    auto item = accept_model_detection(context, flight);
    ASSERT_TRUE(item);
    // 20:30 in Los Angeles on that day is summer time, seven hours behind UTC, and therefore 04:30
    // on 13 March for the reader in Berlin.
    EXPECT_EQ(item->start, fixtures::local(*platform::TimeZone::named("America/Los_Angeles"), 2026,
                                           3, 12, 20, 30));
    // The key has the day of departure where the flight leaves, the 12th, although it is already
    // the 13th for the reader. The number loses its space and leading zero, 0901 becoming 901, so
    // that different spellings of one flight share a key.
    EXPECT_EQ(item->id, "flight|UA901|2026-03-12");
}
