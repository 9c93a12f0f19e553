#pragma once
// The fixed tables both phishing checks read: the brands that are imitated most, with the
// registrable domains they send their own mail from, and the wording that presses a reader.

#include <array>
#include <string_view>

namespace wh::intel {

struct PhishingBrand {
    std::string_view name;
    std::string_view display;
    std::array<std::string_view, 10> domains;
};

// The brands' own main and regional registrable domains, and those of the services they send
// their own mail from ("dropboxmail.com"): mail from any of them is the brand's.
inline constexpr std::array<PhishingBrand, 20> phishing_brands = {{
    {"apple", "Apple", {"apple.com", "icloud.com", "me.com"}},
    {"paypal", "PayPal", {"paypal.com", "paypal.me", "paypal.de", "paypal.co.uk"}},
    {"microsoft",
     "Microsoft",
     {"microsoft.com", "live.com", "outlook.com", "office.com", "microsoftonline.com"}},
    {"google", "Google", {"google.com", "google.co.uk", "gmail.com"}},
    {"amazon",
     "Amazon",
     {"amazon.com", "amazon.co.uk", "amazon.in", "amazon.de", "amazon.fr", "amazon.it", "amazon.es",
      "amazon.ca", "amazon.co.jp", "amazon.com.au"}},
    {"netflix", "Netflix", {"netflix.com"}},
    {"facebook", "Facebook", {"facebook.com", "fb.com", "facebookmail.com"}},
    {"instagram", "Instagram", {"instagram.com"}},
    {"linkedin", "LinkedIn", {"linkedin.com"}},
    {"dropbox", "Dropbox", {"dropbox.com", "dropboxmail.com"}},
    {"docusign", "DocuSign", {"docusign.com", "docusign.net"}},
    {"fedex", "FedEx", {"fedex.com"}},
    {"dhl", "DHL", {"dhl.com", "dhl.de"}},
    {"ups", "UPS", {"ups.com"}},
    {"chase", "Chase", {"chase.com"}},
    {"hsbc", "HSBC", {"hsbc.com", "hsbc.co.uk"}},
    {"hdfc", "HDFC", {"hdfcbank.com", "hdfc.com"}},
    {"icici", "ICICI", {"icicibank.com"}},
    {"sbi", "SBI", {"sbi.co.in", "onlinesbi.com"}},
    {"whatsapp", "WhatsApp", {"whatsapp.com"}},
}};

inline constexpr std::array<std::string_view, 21> pressure_phrases = {
    "verify your account",
    "confirm your identity",
    "account has been locked",
    "account will be suspended",
    "unusual activity",
    "suspicious activity",
    "update your payment",
    "confirm your password",
    "reset your password immediately",
    "your account has been compromised",
    "verify your identity",
    "unlock your account",
    "billing information",
    "payment failed",
    "click below to restore",
    "update your kyc",
    "kyc update",
    "customs fee",
    "release your parcel",
    "account will be closed",
    "confirm your details",
};

inline constexpr std::array<std::string_view, 8> urgency_phrases = {
    "within 24 hours", "within 48 hours", "immediately",  "urgent",
    "will be deleted", "will be closed",  "final notice", "act now",
};

} // namespace wh::intel
