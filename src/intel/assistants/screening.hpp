#pragma once
// Judging one message before an outside assistant may see it: does it look like phishing or a
// scam, and does it carry a one-time sign-in code or a sign-in link? Reads only what it is
// given; fixed tables and patterns compiled once per process.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wh::intel {

struct ScreenAuthentication {
    bool spf = false;
    bool dkim = false;
    bool dmarc = false;
};

// One link of an HTML body: its target and its text with the tags taken out, both trimmed.
struct ScreenLink {
    std::string target;
    std::string text;
};

struct ScreenInput {
    std::string from_name;
    std::string from_address;
    std::string subject;
    std::string text; // the plain text the caller derived from the message
    std::optional<std::string> html;
    // The links of `html` as `screen_links` reads them, for a caller that screens one body with
    // several texts: reading them is the costly part of a long body. Read from `html` when unset.
    std::optional<std::vector<ScreenLink>> html_links;
    std::set<std::string> known_domains; // lower-cased domains the user has written to
    bool is_bulk = false;
    std::optional<ScreenAuthentication> authentication;
};

struct ScreenVerdict {
    bool phishing = false;
    bool suspicious = false;
    bool sign_in_secret = false;

    bool withheld() const { return phishing || suspicious || sign_in_secret; }
    bool operator==(const ScreenVerdict&) const = default;
};

ScreenVerdict screen_message(const ScreenInput& input);

// The links of an HTML body as the screening reads them: those of the link expression below,
// their character references read as a browser reads them, and the anchors as a browser builds
// them.
std::vector<ScreenLink> screen_links(std::string_view html);

// The links the screening reads: every match, left to right, of
// (?is)<a\b[^>]*?\bhref\s*=\s*["']([^"']+)["'][^>]*>(.*?)</a\s*>
// in time that grows with the length of the body.
std::vector<ScreenLink> links_in_html(std::string_view html);

// The phishing score alone (3 or more is phishing).
int phishing_score(const ScreenInput& input);

// Lower-cased, with the letter shapes that fool a reader folded: "rn" → "m", "vv" → "w",
// "1" → "l", "0" → "o".
std::string skeleton(std::string_view text);

} // namespace wh::intel
