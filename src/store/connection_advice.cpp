/*
 * Turns the raw error text of a failed mail connection into short advice for the user. The text is
 * lower-cased and tested against groups of substrings in a fixed order; the first group that
 * matches decides the message, so the order of the tests is part of the logic. Where the network
 * or the port may be the cause, a hint about blocked ports is appended, which can itself end with
 * a suggestion of the other outgoing port. No state is kept between calls.
 */
#include "store/connection_advice.hpp"

#include <fmt/format.h>
#include <initializer_list>

namespace wh::store {

namespace {

// Matches substrings, not whole words, and is case-sensitive: "tls" is also found inside
// "starttls". Callers pass text already in lower case and list the words in lower case.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words)
{
    for (const auto word : words)
        if (text.find(word) != std::string_view::npos)
            return true;
    return false;
}

bool is_commonly_blocked_port(std::uint16_t port)
{
    return port == 993 || port == 143 || port == 465 || port == 587 || port == 25;
}

// Empty for a provider without a case here. A provider that gets past the first test of
// `suggest_other_security_setting` and is not `custom` needs a name, or the sentence would start
// without one.
std::string_view provider_display_name(MailProvider provider)
{
    switch (provider) {
    case MailProvider::gmail:
        return "Gmail";
    case MailProvider::yahoo:
        return "Yahoo Mail";
    case MailProvider::fastmail:
        return "Fastmail";
    case MailProvider::aol:
        return "AOL Mail";
    case MailProvider::zoho:
        return "Zoho Mail";
    case MailProvider::gmx:
        return "GMX";
    default:
        return {};
    }
}

} // namespace

std::string suggest_other_security_setting(const core::ServerEndpoint& server,
                                           MailProvider provider, bool security_hint)
{
    // The empty result lets callers append the suggestion unconditionally; port 993, for example,
    // adds nothing.
    if (!security_hint || provider == MailProvider::icloud || provider == MailProvider::outlook ||
        provider == MailProvider::proton || (server.port != 465 && server.port != 587))
        return {};
    // The port alone decides, not `server.security`. Gmail on 465 yields " Gmail also accepts port
    // 587 with STARTTLS."; a custom provider on 587 yields " Many providers also accept port 465
    // with SSL/TLS."
    const bool implicit = server.port == 465;
    const int other_port = implicit ? 587 : 465;
    const std::string_view other_setting = implicit ? "STARTTLS" : "SSL/TLS";
    const std::string lead = provider == MailProvider::custom
                                 ? std::string("Many providers also accept")
                                 : fmt::format("{} also accepts", provider_display_name(provider));
    return fmt::format(" {} port {} with {}.", lead, other_port, other_setting);
}

std::string explain_unreachable_port(const core::ServerEndpoint& server, MailProvider provider,
                                     bool security_hint)
{
    // Proton is left out because its Bridge runs on the user's own computer, where an outside
    // network does not block the port.
    if (is_commonly_blocked_port(server.port) && provider != MailProvider::proton)
        return fmt::format(
            " A VPN, a firewall, or an office, school or hotel network may be blocking port {}.{}",
            server.port, suggest_other_security_setting(server, provider, security_hint));
    return " Check the server name, the port and your connection.";
}

std::string explain_connection_error(std::string_view error_text,
                                     const core::ServerEndpoint& server, MailProvider provider,
                                     bool security_hint)
{
    const std::string text = core::to_lower_unicode(error_text);
    const std::string where = fmt::format("{}:{}", server.host, server.port);
    const bool proton = provider == MailProvider::proton;

    // At the ports of implicit TLS the server waits for the TLS handshake while a client that
    // starts in plain text waits for the greeting: each waits on the other until the time-out.
    if (contains_any(text, {"greeting timeout"}) &&
        server.security != core::ConnectionSecurity::tls &&
        (server.port == 465 || server.port == 993))
        return fmt::format("{} expects a secure connection from the start. Choose SSL/TLS as the "
                           "Security setting.",
                           where);
    // Must precede the "tls" and "timeout" groups, since "starttls timeout" contains both. A
    // greeting timeout gets here when the test above did not apply, as on port 587.
    if (contains_any(text,
                     {"response timeout", "greeting timeout", "ehlo timeout", "starttls timeout"}))
        return fmt::format("{} took too long to answer. A slow or busy network can cause this.",
                           where);
    // Tested before the handshake group, because a certificate failure often mentions TLS or the
    // handshake as well.
    if (contains_any(text, {"certificate", "cert_", "unknown_ca", "unknownissuer"})) {
        if (proton)
            return "Bridge's certificate isn't trusted on this computer. In Proton Mail Bridge, "
                   "install or export its certificate, then try again.";
        return fmt::format(
            "{} didn't present a certificate this computer trusts, so WrenHollow didn't connect.",
            where);
    }
    // A refusal is an answer, so the blocked-port hint is not used, only the other port where one
    // applies.
    if (contains_any(text, {"refused", "econnrefused"})) {
        if (proton)
            return fmt::format("Nothing is answering at {}. Make sure Proton Mail Bridge is "
                               "running, and check the port it shows.",
                               where);
        return fmt::format("Nothing is answering at {}. Check the port.{}", where,
                           suggest_other_security_setting(server, provider, security_hint));
    }
    // These short words match widely: "tls handshake timed out" ends here, not in the time-out
    // group below.
    if (contains_any(text, {"handshake", "wrong_version", "ssl", "tls"}))
        return fmt::format("{} didn't accept a secure connection of this kind. Try the other "
                           "Security setting (SSL/TLS or STARTTLS) or the port your provider "
                           "lists.",
                           where);
    // The connection's own resolver says "Host not found (authoritative)" for a name that does
    // not exist and that "the query ... does not have associated data" for one with no address.
    if (contains_any(text, {"nodename", "servname", "unknown host", "dns", "resolve",
                            "lookup address", "no such host", "host not found (authoritative)",
                            "does not have associated data"}))
        return fmt::format("Couldn't find {}. Check the server name.", server.host);
    if (contains_any(text, {"timed out", "timeout"}))
        return fmt::format("{} didn't answer in time.{}", where,
                           explain_unreachable_port(server, provider, security_hint));
    // The hint about the port, when there is one, follows; otherwise one hint says it all.
    if (is_commonly_blocked_port(server.port) && !proton)
        return fmt::format("Couldn't reach {}. Check the server name and your connection.{}",
                           where, explain_unreachable_port(server, provider, security_hint));
    return fmt::format("Couldn't reach {}. Check the server name, the port and your connection.",
                       where);
}

} // namespace wh::store
