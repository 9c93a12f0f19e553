#pragma once
// The checks run on a message before it leaves: a forgotten attachment, a reply to too many
// people or to outsiders, sensitive numbers and keys, new or look-alike recipients, text left
// to fill in, and a reply sent twice. They only advise; a pure function of what the caller
// gathers (no database, settings file or clock).

#include "core/records.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wh::intel {

enum class SendCheck : std::uint8_t {
    attachment,
    replyAll,
    sensitive,
    recipients,
    unfinished,
    duplicate,
};

struct SendCheckPrefs {
    std::set<SendCheck> off;
    std::uint64_t replyAllLimit = 10;
    // Lower-cased recipient address -> the checks silenced for it.
    std::map<std::string, std::set<SendCheck>> quiet;
};

// The people the user writes to, from their newest sent mail.
struct KnownRecipients {
    // Lower-cased address -> how many sent messages name it in To or Cc.
    std::map<std::string, std::uint32_t> counts;
    // Domain -> the counted addresses there, ascending.
    std::map<std::string, std::vector<std::string>> byDomain;
};

// Address counts in any letter case, added together per lower-cased address.
KnownRecipients make_known_recipients(const std::map<std::string, std::int64_t>& counts);

// A text the user already wrote in the conversation recently.
struct EarlierText {
    std::string text;
    bool inOutbox = false;
};

struct SendCheckInput {
    std::string subject;
    std::string ownText;
    std::vector<core::Contact> to;
    std::vector<core::Contact> cc;
    std::vector<core::Contact> bcc;
    // The sender, To and Cc of the message being answered.
    std::vector<core::Contact> answered;
    std::vector<EarlierText> earlier;
    std::set<std::string> ownAddresses;
    KnownRecipients known;
    std::uint64_t attachmentCount = 0;
    SendCheckPrefs prefs;
    bool isReply = false;
};

struct SendIssue {
    SendCheck check = SendCheck::attachment;
    std::string title;
    std::string detail;
    std::vector<std::string> recipients;

    bool operator==(const SendIssue&) const = default;
};

// The findings that survive the quiet map, in check order.
std::vector<SendIssue> run_send_checks(const SendCheckInput& input);

// To, Cc, Bcc lower-cased, without own addresses and repeats.
std::vector<std::string> all_recipients(const SendCheckInput& input);
// To lower-cased without own addresses; all recipients when that is empty.
std::vector<std::string> primary_recipients(const SendCheckInput& input);

// The sensitive-data findings of the text (at most one per kind of data).
std::vector<SendIssue> sensitive_findings(std::string_view own_text,
                                          const std::vector<std::string>& recipients);

// The text's domain (after the last "@", lower-cased), empty when it has none.
std::string address_domain(std::string_view address);

} // namespace wh::intel
