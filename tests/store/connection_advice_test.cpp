/*
 * Pins the exact sentences that explain_connection_error makes from an error text, a server
 * endpoint, a mail provider and a flag. The first test varies the text, port, provider and flag
 * with the security held at TLS, the second feeds in the resolver's own messages, and the third
 * holds the error at a greeting timeout and varies port and security. The tests share no state,
 * and whole strings are compared, so a change of wording has to be made here too.
 */
#include "store/connection_advice.hpp"

#include <asio/error.hpp>
#include <gtest/gtest.h>

using namespace wh::store;
using wh::core::ConnectionSecurity;
using wh::core::ServerEndpoint;

// Different wordings of one failure have to end in the same advice: "connection refused" and
// "ECONNREFUSED" both open with "Nothing is answering", while "broken pipe" and "network
// unreachable" share the general "Couldn't reach".
TEST(ConnectionAdvice, Table)
{
    // The security stays at TLS even for ports 587, 143 and 25, so a difference between rows comes
    // from the other inputs alone.
    const auto at = [](std::uint16_t port) {
        return ServerEndpoint{"mail.example.com", port, ConnectionSecurity::tls};
    };
    // Several neighbouring rows differ in one input. With the flag off, Gmail's refusal at 465
    // loses the tip about port 587; with it on, a timeout at 587 suggests 465 for a custom
    // provider but not for Outlook. The warning about blocking networks follows the port, not the
    // flag: 587 gets it with the flag off, 2525 lacks it with the flag on.
    const struct {
        const char* error;
        std::uint16_t port;
        MailProvider provider;
        bool hint;
        const char* sentence;
    } cases[] = {
        {"connection refused", 465, MailProvider::gmail, true,
         "Nothing is answering at mail.example.com:465. Check the port. Gmail also accepts port "
         "587 with STARTTLS."},
        {"connection refused", 465, MailProvider::gmail, false,
         "Nothing is answering at mail.example.com:465. Check the port."},
        {"ECONNREFUSED", 993, MailProvider::proton, true,
         "Nothing is answering at mail.example.com:993. Make sure Proton Mail Bridge is running, "
         "and check the port it shows."},
        {"Connection timed out", 587, MailProvider::custom, true,
         "mail.example.com:587 didn't answer in time. A VPN, a firewall, or an office, school or "
         "hotel network may be blocking port 587. Many providers also accept port 465 with "
         "SSL/TLS."},
        {"Connection timed out", 587, MailProvider::outlook, true,
         "mail.example.com:587 didn't answer in time. A VPN, a firewall, or an office, school or "
         "hotel network may be blocking port 587."},
        {"greeting timeout", 993, MailProvider::gmail, false,
         "mail.example.com:993 took too long to answer. A slow or busy network can cause this."},
        {"invalid peer certificate: UnknownIssuer", 993, MailProvider::proton, false,
         "Bridge's certificate isn't trusted on this computer. In Proton Mail Bridge, install or "
         "export its certificate, then try again."},
        {"invalid peer certificate: UnknownIssuer", 993, MailProvider::gmail, false,
         "mail.example.com:993 didn't present a certificate this computer trusts, so WrenHollow "
         "didn't connect."},
        {"SSL routines::wrong version number", 143, MailProvider::zoho, true,
         "mail.example.com:143 didn't accept a secure connection of this kind. Try the other "
         "Security setting (SSL/TLS or STARTTLS) or the port your provider lists."},
        {"dns: not a host name", 993, MailProvider::custom, false,
         "Couldn't find mail.example.com. Check the server name."},
        {"broken pipe", 2525, MailProvider::custom, true,
         "Couldn't reach mail.example.com:2525. Check the server name, the port and your "
         "connection."},
        {"network unreachable", 25, MailProvider::proton, true,
         "Couldn't reach mail.example.com:25. Check the server name, the port and your "
         "connection."},
        {"network unreachable", 587, MailProvider::custom, false,
         "Couldn't reach mail.example.com:587. Check the server name and your connection. A VPN, "
         "a firewall, or an office, school or hotel network may be blocking port 587."},
        {"Connection timed out", 2525, MailProvider::custom, true,
         "mail.example.com:2525 didn't answer in time. Check the server name, the port and your "
         "connection."},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row.
    for (const auto& c : cases)
        EXPECT_EQ(explain_connection_error(c.error, at(c.port), c.provider, c.hint), c.sentence)
            << c.error << " / " << c.port;
}

TEST(ConnectionAdvice, AServerNameTheResolverDoesNotKnowIsCalledUnknown)
{
    // The words of the resolver that opens every connection, for a misspelt server name and
    // for one without an address; a resolver that cannot be asked now is not the name's fault.
    const ServerEndpoint server{"imap.exmaple.com", 993, ConnectionSecurity::tls};
    // The text is taken from asio because its wording can differ between platforms, and a literal
    // would cover just one of them.
    for (const auto error : {asio::error::host_not_found, asio::error::no_data})
        EXPECT_EQ(explain_connection_error(asio::error::make_error_code(error).message(), server,
                                           MailProvider::custom, true),
                  "Couldn't find imap.exmaple.com. Check the server name.")
            << asio::error::make_error_code(error).message();
    // This message can also contain "Host not found", so matching those words alone would wrongly
    // blame the name.
    EXPECT_EQ(explain_connection_error(
                  asio::error::make_error_code(asio::error::host_not_found_try_again).message(),
                  server, MailProvider::custom, true),
              "Couldn't reach imap.exmaple.com:993. Check the server name and your connection. A "
              "VPN, a firewall, or an office, school or hotel network may be blocking port 993.");
}

TEST(ConnectionAdvice, SilenceAtAnImplicitTlsPortPointsToTheSecuritySetting)
{
    // Both tails start with a space because they are joined straight onto the port number.
    const std::string slow =
        " took too long to answer. A slow or busy network can cause this.";
    const std::string choose =
        " expects a secure connection from the start. Choose SSL/TLS as the Security setting.";
    // A server on an implicit TLS port waits for the client's handshake, so a client expecting a
    // plain greeting hears nothing. That is why 465 and 993 without TLS blame the setting, while
    // 465 with TLS, or 587 and 143, keep the slow network sentence.
    const struct {
        std::uint16_t port;
        ConnectionSecurity security;
        std::string tail;
    } cases[] = {
        {465, ConnectionSecurity::startTls, choose}, {993, ConnectionSecurity::startTls, choose},
        {993, ConnectionSecurity::none, choose},     {465, ConnectionSecurity::tls, slow},
        {587, ConnectionSecurity::startTls, slow},   {143, ConnectionSecurity::none, slow},
    };
    for (const auto& c : cases)
        EXPECT_EQ(explain_connection_error("greeting timeout",
                                           ServerEndpoint{"mail.example.com", c.port, c.security},
                                           MailProvider::custom, true),
                  "mail.example.com:" + std::to_string(c.port) + c.tail)
            << c.port << " / " << static_cast<int>(c.security);
}
