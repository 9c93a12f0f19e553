#pragma once
// Phishing heuristics: one stored message scored without model or network. The sender's
// domain is compared with the domains the user writes to and with the real domains of
// well-known brands; the display name, the sender authentication, the links of the HTML body
// and the wording add to the score. Three points make a message phishing.

#include "mime/auth.hpp"
#include "store/detections.hpp"
#include "store/messages.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wh::intel {

enum class PhishingReason : std::uint8_t {
    known,
    idn,
    imitates,
    notBrand,
    name,
    auth,
    link,
    pressure,
    model,
};

// "known", "idn", "imitates", "not-brand", "name", "auth", "link", "pressure", "model".
std::string_view phishing_reason_code(PhishingReason reason);
// "~", the code, and each parameter after U+001F with every U+001F taken out of it.
std::string encode_phishing_reason(PhishingReason reason,
                                   std::span<const std::string> parameters = {});

// The host of an absolute address, lower-cased; none without "://" or with an empty host.
std::optional<std::string> host_of_url(std::string_view address);

// The text as it reads on screen: the characters that show nothing (format characters such as
// a soft hyphen, a zero-width space or joiner, a byte order mark, invisible tags) dropped.
std::string without_invisible_characters(std::string_view text);

// The host a link's visible text names ("www.bank.com", "https://bank.com/x", "bank.com:443"),
// read as it shows on screen: invisible characters dropped, full-width letters and dots folded,
// a final dot and a leading "www." taken off, other letters in their ASCII spelling. None when
// the text does not read as an address.
std::optional<std::string> link_text_host(std::string_view link_text);
// The host a link's target takes the reader to, read as the browser reads it, without a final
// dot.
std::optional<std::string> link_target_host(std::string_view target);

struct PhishingLink {
    std::string text;
    std::string target;
};
// The links among the first 40 anchors of an HTML body (anchors without a target count but
// give no link), in document order, with the start of their text as it shows (white space
// collapsed, invisible characters dropped), as far as link_text_host reads it. Markup too
// costly to parse gives none.
std::vector<PhishingLink> phishing_links_of_html(std::string_view html);

// The results with an SPF or DKIM pass kept only where it is for the sender's own domain
// (the same registrable domain as the From address): anyone can send with passes for a domain
// they hold. DMARC is aligned by its nature and stays as it is.
mime::AuthenticationResult aligned_with_sender(const mime::AuthenticationResult& authentication,
                                               std::string_view from_address);

// Whether a domain, in the letters it shows (unicode_spelling), is written to pass for another:
// letters of several alphabets mixed, a name wholly in Cyrillic or Greek letters that all read
// as Latin ones, phonetic letters or punctuation passing for a dot or hyphen, or a label left in
// an ASCII spelling that does not decode. A name in the letters of one language is its own.
bool domain_passes_for_another(std::string_view shown);

// The first label of a sender's registrable domain, in the letters it shows, with the forms
// the brand comparison reads, worked out once for all brands.
struct BrandLabel {
    explicit BrandLabel(std::string_view label);

    struct Part {
        std::string_view text;
        std::string form;       // look-alike letters read as the letters they stand for
        std::string look_alike; // and an "i" as an "l" as well
    };
    std::string text;
    std::string form;
    std::vector<Part> parts; // split at "-", empty parts left out
};

// Whether the label is written to pass for the brand `name` (lower-case): spelled with letters
// that read as the brand's ("paypa1", "arnazon", "paypai-login", "micros0ft-team"), or, as a
// whole label, one letter from it ("amazom"). A word of a hyphenated label one ordinary letter
// from the brand is a word of its own ("easy-apply" is no Apple); only a doubled or dropped
// repeated letter ("gooogle-docs") still counts there. The brand's own name does not count.
bool imitates_brand(const BrandLabel& label, std::string_view name);

// Whether a link showing a host on `shown_domain` and going to `real_domain` (registrable
// domains) stays with the one party: the same domain, or two of one brand's own domains. A
// shown domain that is the brand's name under a country's top-level domain ("paypal.fr") counts
// as the brand's own when the link goes to one of the brand's listed domains; a link that goes
// to such an unlisted domain does not, as anyone may hold one.
bool same_link_party(std::string_view shown_domain, std::string_view real_domain);

// None when the user's own correction stands; otherwise the verdict to store.
std::optional<store::PhishingVerdict>
phishing_reasons_for_message(const store::StoredMessage& message,
                             const std::optional<mime::AuthenticationResult>& authentication,
                             const std::set<std::string>& known_recipients);

} // namespace wh::intel
