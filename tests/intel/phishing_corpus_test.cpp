// Common shapes of real phishing and of real legitimate mail, as the phishing check sees them:
// the first must be flagged, the second must not, whatever else each of them carries.

#include "intel/detect/phishing.hpp"
#include "mime/safety.hpp"

#include <gtest/gtest.h>

using namespace wh;
using namespace wh::intel;

namespace {

// Runs the phishing check over tables of sample mails and compares each verdict with the one its
// row expects. stored() turns a row's Mail into a stored message, check() passes it on with the
// row's authentication result and known addresses, and a failure prints the row's label with the
// reasons found. Two further tests work without that table: one wants no reasons at all for a list
// of domains, the other sorts attachment names by how strongly they are held back. The rows share
// only constants, so they can be reordered or extended freely.
struct Mail {
    std::string name;
    std::string address;
    std::string subject;
    std::string text;
    std::optional<std::string> html = std::nullopt;
    // Rows fill Mail by position, so one that sets this must also give the HTML before it.
    bool bulk = false;
};

// The fields set here are the ones a row can control; the rest stay as a default-constructed
// StoredMessage leaves them. If the check comes to read another field, add it to Mail and copy it
// here, or no row can exercise it.
store::StoredMessage stored(const Mail& m)
{
    store::StoredMessage out;
    out.id = "c#1";
    out.fromName = m.name;
    out.fromAddress = m.address;
    out.subject = m.subject;
    out.bodyText = m.text;
    out.bodyHTML = m.html;
    out.isBulk = m.bulk;
    return out;
}

// Neither argument is escaped, so callers write them as they must stand in HTML: an ampersand in
// an address as &amp;, as the filter-wrapped links below do. A double quote in the address would
// end the attribute early.
std::string anchor(std::string_view href, std::string_view text)
{
    return "<a href=\"" + std::string(href) + "\">" + std::string(text) + "</a>";
}

std::string reasons_of(const store::PhishingVerdict& verdict)
{
    std::string out;
    // Taken by value because the loop edits the text, while the verdict is const.
    for (auto reason : verdict.reasons) {
        // A reason can hold the control character 0x1F, which would not show in test output.
        std::replace(reason.begin(), reason.end(), '\x1f', '|');
        out += reason + " ";
    }
    return out;
}

// A result that is there but in which nothing passed. It is not the same as std::nullopt in a row,
// which hands the check no result at all.
const mime::AuthenticationResult no_auth{false, false, false, {}, {}};

mime::AuthenticationResult dmarc_pass(std::string domain)
{
    // Both uses copy the string. Moving it in the first would leave nothing dependable for the
    // second.
    return {true, true, true, domain, domain};
}

// Rows are filled by position, and the defaults describe legitimate mail: one that stops after the
// known addresses expects no phishing.
struct Case {
    const char* label;
    Mail mail;
    std::optional<mime::AuthenticationResult> auth;
    // Addresses the user writes to. With ops@acme-logistics.com here, a sender at
    // acme-logistlcs.com, an l in place of the second i, has to count as a look-alike.
    std::set<std::string> known = {};
    bool phishing = false;
    // Left unset, the brand is not compared at all; it does not mean that none may be named.
    std::optional<std::string> impersonating = std::nullopt;
};

void check(const std::vector<Case>& cases)
{
    for (const auto& c : cases) {
        const auto verdict = phishing_reasons_for_message(stored(c.mail), c.auth, c.known);
        // Must come before the verdict is dereferenced below. A failed ASSERT returns from this
        // function, so the remaining rows are skipped, whereas a failed EXPECT lets the loop go
        // on.
        ASSERT_TRUE(verdict) << c.label;
        EXPECT_EQ(verdict->isPhishing, c.phishing) << c.label << ": " << reasons_of(*verdict);
        if (c.impersonating) {
            EXPECT_EQ(verdict->impersonating, c.impersonating) << c.label;
        }
    }
}

// Urgent wording with a deadline, shared by the rows that need a pressing text; login_html repeats
// it so that both bodies say the same.
const std::string login_text = "We noticed unusual activity. Please verify your account within "
                               "24 hours or it will be closed.";

} // namespace

TEST(PhishingCorpus, FlagsCommonPhishingShapes)
{
    // The visible text "Verify now" names no host, so rows using this link cannot rely on a
    // mismatch between the host shown and the one opened.
    const std::string login_html =
        "<p>" + login_text + "</p>" + anchor("https://login.evil.example/", "Verify now");
    check({
        {"brand in the name, a digit for a letter in a hyphenated domain",
         {"PayPal", "service@paypa1-secure.xyz", "Receipt", "Your receipt is attached."},
         std::nullopt,
         {},
         true,
         "PayPal"},
        {"brand in the name and as a word of another domain, pressing through a link",
         {"PayPal", "service@paypal-secure.xyz", "Your account",
          "Please confirm your identity to keep using your account.",
          anchor("https://paypal-secure.xyz/confirm", "Confirm")},
         std::nullopt,
         {},
         true,
         "PayPal"},
        {"brand in the name, unrelated domain, pressing to pay through a link",
         {"Netflix", "billing@account-update.info", "Payment failed", login_text, login_html},
         std::nullopt,
         {},
         true,
         "Netflix"},
        {"brand in the name, unrelated domain, failing authentication",
         {"Microsoft 365", "no-reply@office-docs.app", "Shared file", "A file was shared."},
         no_auth,
         {},
         true,
         "Microsoft"},
        {"a Cyrillic letter in the brand's domain, spelled in ASCII",
         {"Service", "service@xn--pypal-4ve.com", "Receipt", "Thanks"},
         std::nullopt,
         {},
         true,
         "PayPal"},
        {"a Cyrillic letter in the brand's domain, written as it is",
         {"Service", "service@p\u0430ypal.com", "Receipt", "Thanks"},
         std::nullopt,
         {},
         true,
         "PayPal"},
        {"a brand spelled wholly in Cyrillic letters that read as Latin ones",
         {"Apple", "id@xn--80ak6aa92e.com", "Your Apple ID", "Thanks"},
         std::nullopt,
         {},
         true,
         "Apple"},
        {"a look-alike of a domain the user writes to",
         {"Anna", "anna@acme-logistlcs.com", "Invoice", "New bank details attached."},
         std::nullopt,
         {"ops@acme-logistics.com"},
         true},
        {"zero-width characters in the name, link shows the bank, goes elsewhere",
         {"Pay\u200bPal", "help@service-mail.example", "Notice", "See below.",
          anchor("https://evil.example/login", "www.paypal.com")},
         std::nullopt,
         {},
         true,
         "PayPal"},
        {"link through a user name that reads as the brand's host, failing authentication",
         {"Support", "help@service-mail.example", "Notice", "See below.",
          anchor("https://paypal.com@evil.example/login", "https://paypal.com/login")},
         no_auth,
         {},
         true},
        {"link to a bare IP address behind the brand's host, failing authentication",
         {"Support", "help@service-mail.example", "Notice", "See below.",
          anchor("http://198.51.100.7/paypal/", "www.paypal.com")},
         no_auth,
         {},
         true},
        {"a forged sender showing its claimed domain on a link that goes elsewhere",
         {"Billing", "billing@saas.example", "Your payment failed",
          "Your payment failed. Update your payment method immediately.",
          anchor("https://login.evil.example/", "app.saas.example/billing")},
         no_auth,
         {},
         true},
        {"long subdomain chain, pressing with a link",
         {"Security", "no-reply@paypal.com.secure-login.example", "Account locked", login_text,
          login_html},
         std::nullopt,
         {},
         true,
         "PayPal"},
    });
}

// Many rows carry signs that count against a mail in the test above, so loosening or tightening a
// rule there should be weighed against these. The saas.example billing mail has the same sender,
// text and link label in both tests: it is flagged when authentication fails and the link opens
// login.evil.example, and left alone when DMARC passes and the link runs through a mailing
// service.
TEST(PhishingCorpus, LeavesCommonLegitimateMailAlone)
{
    // The Jonas row gives the sender's domain in its ASCII form and the known address in its
    // written form, so the two spellings must be taken as one domain and not as a look-alike.
    // Chase Lee's failed checks are paired with a known colleague at the same domain.
    check({
        {"a mailing-list post whose sender's checks the list broke",
         {"Chase Miller", "chase@corp.example", "[dev] Release notes",
          "See https://docs.python.org/3/ for details.",
          anchor("https://docs.python.org/3/", "https://docs.python.org/3/"), true},
         no_auth,
         {}},
        {"a newsletter with click-tracking redirectors",
         {"Shop Weekly", "news@mail.shop.example", "This week's offers",
          "Our summer sale starts today.",
          anchor("https://u123.ct.sendgrid.net/ls/click?upn=abc", "Shop now") +
              anchor("https://shop.us1.list-manage.com/track/click?u=1", "View in browser") +
              anchor("https://mailchi.mp/shop/weekly", "www.shop.example"),
          true},
         dmarc_pass("mail.shop.example"),
         {}},
        {"a German company under its IDN domain",
         {"M\u00fcller Bau GmbH", "info@xn--mller-bau-q9a.de", "Angebot", "Anbei unser Angebot."},
         dmarc_pass("xn--mller-bau-q9a.de"),
         {}},
        {"a German company under its IDN domain written as it is",
         {"M\u00fcller Bau GmbH", "info@m\u00fcller-bau.de", "Angebot", "Anbei unser Angebot."},
         std::nullopt,
         {}},
        {"a French company under its IDN domain",
         {"Soci\u00e9t\u00e9 G\u00e9n\u00e9rale", "info@xn--socit-gnrale-eebbcb.fr",
          "Votre relev\u00e9", "Votre relev\u00e9 est disponible."},
         std::nullopt,
         {}},
        {"a Russian shop under a wholly Cyrillic domain",
         {"\u042f\u043d\u0434\u0435\u043a\u0441", "info@xn--d1acpjx3f.xn--p1ai",
          "\u0417\u0430\u043a\u0430\u0437", "\u0421\u043f\u0430\u0441\u0438\u0431\u043e"},
         std::nullopt,
         {}},
        {"a bank's alert from its own subdomain about suspicious activity",
         {"Chase", "no.reply.alerts@alerts.chase.com", "Suspicious activity",
          "We saw suspicious activity. Review it immediately.",
          anchor("https://secure.chase.com/web/auth", "chase.com")},
         dmarc_pass("alerts.chase.com"),
         {}},
        {"a brand's shop under a country domain not among its main ones",
         {"Amazon.fr", "confirmation-commande@amazon.fr", "Votre commande",
          "Merci pour votre commande.", anchor("https://www.amazon.fr/orders", "amazon.fr")},
         dmarc_pass("amazon.fr"),
         {}},
        {"a brand's own mail service domain asking to update a failed payment",
         {"Dropbox", "no-reply@dropboxmail.com", "Your payment failed",
          "Your payment failed. Update your payment details immediately to keep your files.",
          anchor("https://www.dropbox.com/account/billing", "Update payment")},
         dmarc_pass("dropboxmail.com"),
         {}},
        {"a brand's regional shop telling of a failed payment",
         {"Amazon.ca", "payments-messages@amazon.ca", "Payment failed",
          "Your payment failed. Please update your payment method immediately.",
          anchor("https://www.amazon.ca/cpe/yourpayments", "Update payment method")},
         dmarc_pass("amazon.ca"),
         {}},
        {"a shop that proved its domain, showing it on links through its mailing service",
         {"Billing", "billing@saas.example", "Your payment failed",
          "Your payment failed. Update your payment method immediately.",
          anchor("https://u123.ct.sendgrid.net/ls/click?upn=abc", "app.saas.example/billing")},
         dmarc_pass("saas.example"),
         {}},
        {"a bank's regional domain under a two-level suffix",
         {"HSBC UK", "alerts@notification.hsbc.co.uk", "Statement", "Your statement is ready.",
          anchor("https://www.hsbc.co.uk/login", "hsbc.co.uk")},
         dmarc_pass("notification.hsbc.co.uk"),
         {}},
        {"a correspondent named like a brand whose mail failed its checks",
         {"Chase Lee", "chase.lee@corp.example", "Minutes", "Minutes attached."},
         no_auth,
         {"anna@corp.example"}},
        {"a correspondent the user writes to, at an IDN domain",
         {"Jonas", "jonas@xn--mller-bau-q9a.de", "Re: Termin", "Passt."},
         std::nullopt,
         {"jonas@m\u00fcller-bau.de"}},
        {"a colleague whose links the company's mail filter wrapped",
         {"Chase Lee", "chase.lee@corp.example", "Slides",
          "Slides are on https://corp.sharepoint.com/slides",
          anchor("https://eur02.safelinks.protection.outlook.com/?url=https%3A%2F%2Fcorp."
                 "sharepoint.com%2Fslides&amp;data=05%7C01&amp;reserved=0",
                 "https://corp.sharepoint.com/slides") +
              anchor("https://urldefense.com/v3/__https://corp.example/wiki__;!!abc$",
                     "corp.example/wiki") +
              anchor("https://www.google.com/url?q=https://corp.example/a&amp;sa=D",
                     "corp.example/a")},
         dmarc_pass("corp.example"),
         {}},
        {"a shop passing DMARC whose footer names its domain through a tracker",
         {"Stripe", "receipts@stripe.com", "Your receipt", "Thanks for your payment.",
          anchor("https://click.stripe.com/ls/click?x=1", "stripe.com")},
         dmarc_pass("stripe.com"),
         {}},
    });
}

// Domains written in the letters of their own language, as mail brings them in ASCII.
TEST(PhishingCorpus, LeavesNamesInTheirOwnLettersAlone)
{
    // The list holds plain character pointers, so "info@" is made a std::string first; two
    // pointers cannot be joined with +.
    for (const char* domain :
         {"xn--strae-oqa.de", "xn--bcher-l-f1a2c.at", "xn--r8jz45g.jp", "xn--eckwd4c7cu47r2wf.jp",
          "xn--ogbx1ce.com", "xn--3e0b707e.kr", "xn--jxalpdlp.gr"}) {
        // No authentication result and no known address is given, so nothing vouches for the
        // sender and the domain has to pass on its own.
        const auto verdict = phishing_reasons_for_message(
            stored({"Info", std::string("info@") + domain, "Hello", "Hello"}), std::nullopt, {});
        ASSERT_TRUE(verdict);
        // Stricter than check(): even a reason too weak to flag the mail by itself fails here.
        EXPECT_TRUE(verdict->reasons.empty()) << domain << ": " << reasons_of(*verdict);
    }
}

// Names of attachments sent to get a program or a fake sign-in page opened.
TEST(PhishingCorpus, AttachmentLures)
{
    using Kind = mime::AttachmentVerdict::Kind;
    const std::vector<std::pair<std::string, Kind>> cases = {
        {"invoice.pdf\u202Eexe", Kind::Caution},
        {"Rechnung\u202Efdp.exe", Kind::Blocked},
        {"scan.pdf.exe", Kind::Blocked},
        {"scan.pdf\u200b.exe", Kind::Blocked},
        {"Scan.PDF   .EXE", Kind::Blocked},
        {"statement.html", Kind::Caution},
        {"Remittance.htm", Kind::Caution},
        {"order.iso", Kind::Caution},
        {"order.img", Kind::Caution},
        {"notes.one", Kind::Blocked},
        {"invoice.pdf", Kind::None},
    };
    // Every name comes with the same generic content type, so differences in the verdict can only
    // stem from the name.
    for (const auto& [name, kind] : cases)
        EXPECT_EQ(mime::verdict_from_name(name, "application/octet-stream").kind, kind) << name;
}
