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

// None when the user's own correction stands; otherwise the verdict to store.
std::optional<store::PhishingVerdict>
phishing_reasons_for_message(const store::StoredMessage& message,
                             const std::optional<mime::AuthenticationResult>& authentication,
                             const std::set<std::string>& known_recipients);

} // namespace wh::intel
