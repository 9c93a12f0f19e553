#pragma once
// Reading a receiving server's Authentication-Results header (RFC 8601): the SPF, DKIM and
// DMARC verdicts, the mail-from and signing domains, and the id of the checking service.
#include "core/stored_json.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace wh::mime {

struct AuthenticationResult {
    bool spf = false;
    bool dkim = false;
    bool dmarc = false;
    std::optional<std::string> mailedBy; // domain of smtp.mailfrom
    std::optional<std::string> signedBy; // domain of a passing DKIM signature

    bool operator==(const AuthenticationResult&) const = default;
};

struct ParsedAuthentication {
    AuthenticationResult result;
    // The service id (lower case), or empty when the header names none.
    std::string checkedBy;
    // The domain a passing DMARC result names as the one it checked (its header.from).
    std::optional<std::string> dmarcDomain;
};

// {"spf":..,"dkim":..,"dmarc":..,"mailedBy":..,"signedBy":..}; the flags are required when
// reading.
std::string write_json(const AuthenticationResult& result);
std::expected<AuthenticationResult, core::JsonError>
read_authentication_result_json(std::string_view text);

// Takes the unfolded value of the topmost Authentication-Results header.
ParsedAuthentication parse_authentication_results(std::string_view value);

// The `dmarcDomain` of the header's reading: none when the header has no passing DMARC result
// or the result names no domain.
std::optional<std::string> dmarc_checked_domain(std::string_view value);

std::string strip_header_comments(std::string_view value);
// The run after the first occurrence of `key` up to white space or ";"; none when empty.
std::optional<std::string> value_after_key(std::string_view text, std::string_view key);
// The domain of an address or "@domain" value; none without a dot.
std::optional<std::string> domain_of_value(std::string_view value);

} // namespace wh::mime
