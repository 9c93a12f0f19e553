// The built-in table of mail providers the new-account form starts from.

#include "api/accounts/accounts.hpp"
#include "api/commands/run.hpp"

namespace wh::api {

namespace {

using core::ConnectionSecurity;
using store::MailProvider;

// The session is encrypted from the first byte, so there is no plain-text stage. In this table it
// goes with port 993 for IMAP and port 465 for SMTP. Host, port and mode belong together: a TLS
// handshake sent to a port that expects plain text first fails before any sign-in.
core::ServerEndpoint tls(std::string_view host, std::uint16_t port)
{
    return core::new_server_endpoint(host, port, ConnectionSecurity::tls);
}

// The connection opens in plain text and is raised to TLS by a command before the password is
// sent. The table uses it for submission on port 587 and for Bridge's two local ports.
core::ServerEndpoint start_tls(std::string_view host, std::uint16_t port)
{
    return core::new_server_endpoint(host, port, ConnectionSecurity::startTls);
}

// Builds the table row by row; the order of the push_back calls is the order of the list, so
// moving a block moves the provider. Designated initializers may skip fields but have to follow
// the order in which the struct declares them, or the row doesn't compile. A skipped field keeps
// its default, which is how uses_microsoft stays false wherever it isn't written.
std::vector<ProviderPreset> make_presets()
{
    std::vector<ProviderPreset> rows;
    // Both domains lead to the same servers, so they share one row. Domains are written in lower
    // case without the "@"; keep new ones in that form. The last step promises that spaces don't
    // matter, so this text and the handling of a pasted password have to change together.
    rows.push_back(
        {.view = {
             .provider = MailProvider::gmail,
             .name = "Gmail",
             .summary = "App password",
             .imap = tls("imap.gmail.com", 993),
             .smtp = tls("smtp.gmail.com", 465),
             .domains = {"gmail.com", "googlemail.com"},
             .passwordLabel = "App password",
             .passwordHelp = "Use an app password: turn on 2-Step Verification, then create one "
                             "under Google Account \u203a Security \u203a App passwords.",
             .passwordHelpUrl = "https://myaccount.google.com/apppasswords",
             .helpTitle = "Open Google App Passwords",
             .steps =
                 {"2-Step Verification has to be on for your Google Account.",
                  "On Google's App passwords page, create a password named WrenHollow.",
                  "Paste it below. Google shows it in groups of four; the spaces don't matter."},
         }});
    // The two directions differ here: IMAP is encrypted from the start on 993, while SMTP on 587
    // has to begin with STARTTLS. Using one helper for both would break one of them.
    rows.push_back(
        {.view = {
             .provider = MailProvider::icloud,
             .name = "iCloud Mail",
             .summary = "App-specific password",
             .imap = tls("imap.mail.me.com", 993),
             .smtp = start_tls("smtp.mail.me.com", 587),
             .domains = {"icloud.com", "me.com", "mac.com"},
             .passwordLabel = "App-specific password",
             .passwordHelp =
                 "Use an app-specific password from account.apple.com \u203a Sign-In and "
                 "Security \u203a App-Specific Passwords.",
             .passwordHelpUrl = "https://account.apple.com/account/manage",
             .helpTitle = "Open Apple Account",
             .steps = {"Sign in to your Apple Account and open Sign-In and Security.",
                       "Under App-Specific Passwords, create one named WrenHollow.",
                       "Paste it below. It looks like abcd-efgh-ijkl-mnop."},
         }});
    // The one row that sets uses_microsoft. The flag sits beside the view, not in it, so code
    // choosing which rows to offer reads it from ProviderPreset. There are no steps and no help
    // link because the user has no password to create; the servers are still given.
    rows.push_back({.view =
                        {
                            .provider = MailProvider::outlook,
                            .name = "Outlook and Microsoft 365",
                            .summary = "Microsoft sign-in",
                            .imap = tls("outlook.office365.com", 993),
                            .smtp = start_tls("smtp.office365.com", 587),
                            .domains = {"outlook.com", "hotmail.com", "live.com", "msn.com",
                                        "hotmail.co.uk", "outlook.de"},
                            .passwordLabel = "App password",
                            .passwordHelp = "Microsoft accounts sign in through Microsoft's own "
                                            "page in the browser, not with a "
                                            "password.",
                        },
                    .uses_microsoft = true});
    // The regional domains use the same two hosts as the main one, so an address at yahoo.de needs
    // no row of its own.
    rows.push_back(
        {.view = {
             .provider = MailProvider::yahoo,
             .name = "Yahoo Mail",
             .summary = "App password",
             .imap = tls("imap.mail.yahoo.com", 993),
             .smtp = tls("smtp.mail.yahoo.com", 465),
             .domains = {"yahoo.com", "ymail.com", "rocketmail.com", "yahoo.co.uk", "yahoo.de"},
             .passwordLabel = "App password",
             .passwordHelp =
                 "Use an app password from Yahoo Account Security \u203a Generate app password.",
             .passwordHelpUrl = "https://login.yahoo.com/account/security",
             .helpTitle = "Open Yahoo Account Security",
             .steps = {"Open Account Security in your Yahoo account.",
                       "Choose Generate app password and name it WrenHollow.", "Paste it below."},
         }});
    // The steps match the Yahoo row's except for the provider's name, but the hosts, domains and
    // help page are separate, so a change to one row doesn't reach the other.
    rows.push_back(
        {.view = {
             .provider = MailProvider::aol,
             .name = "AOL Mail",
             .summary = "App password",
             .imap = tls("imap.aol.com", 993),
             .smtp = tls("smtp.aol.com", 465),
             .domains = {"aol.com", "aim.com", "aol.co.uk", "aol.de", "aol.fr"},
             .passwordLabel = "App password",
             .passwordHelp =
                 "Use an app password from AOL Account Security \u203a Generate app password.",
             .passwordHelpUrl = "https://login.aol.com/account/security",
             .helpTitle = "Open AOL Account Security",
             .steps = {"Open Account Security in your AOL account.",
                       "Choose Generate app password and name it WrenHollow.", "Paste it below."},
         }});
    // The app password needs access to both IMAP and SMTP because the row has a server for each;
    // with access to one alone, either reading or sending would be refused.
    rows.push_back(
        {.view = {
             .provider = MailProvider::fastmail,
             .name = "Fastmail",
             .summary = "App password",
             .imap = tls("imap.fastmail.com", 993),
             .smtp = tls("smtp.fastmail.com", 465),
             .domains = {"fastmail.com", "fastmail.fm"},
             .passwordLabel = "App password",
             .passwordHelp =
                 "Use an app password from Settings \u203a Privacy & Security \u203a Integrations.",
             .passwordHelpUrl = "https://app.fastmail.com/settings/security/integrations",
             .helpTitle = "Open Fastmail Settings",
             .steps = {"In Fastmail, open Settings \u203a Privacy & Security.",
                       "Create an app password with access to IMAP and SMTP.", "Paste it below."},
         }});
    // These servers fit addresses on Zoho's own domains; for mail on the user's own domain the
    // last step names the other pair, to be typed in by hand. Neighbouring string literals without
    // a comma join into one: the five literals in steps make three steps, and a stray comma would
    // split a sentence into two.
    rows.push_back(
        {.view = {
             .provider = MailProvider::zoho,
             .name = "Zoho Mail",
             .summary = "Password",
             .imap = tls("imap.zoho.com", 993),
             .smtp = tls("smtp.zoho.com", 465),
             .domains = {"zoho.com", "zohomail.com", "zoho.eu", "zohomail.eu", "zoho.in",
                         "zohomail.in", "zoho.com.au", "zohomail.com.au"},
             .passwordLabel = "Password",
             .passwordHelp =
                 "Turn on IMAP Access in Zoho Mail settings. With two-factor sign-in, use "
                 "an app-specific password.",
             .passwordHelpUrl = "https://accounts.zoho.com/home#security/app_password",
             .helpTitle = "Open Zoho Accounts",
             .steps =
                 {"In Zoho Mail, turn on IMAP Access (Settings \u203a Mail Accounts).",
                  "With two-factor sign-in on, create an app-specific password in Zoho Accounts "
                  "\u203a Security.",
                  "Paste it below. For mail on your own domain, Zoho's servers are "
                  "imappro.zoho.com and smtppro.zoho.com: change them under Server settings."},
         }});
    // The outgoing host starts with "mail", not "smtp", and uses STARTTLS on 587, unlike the
    // incoming one. There is no help link, so helpTitle is left out too; the rows set these two
    // together or not at all.
    rows.push_back(
        {.view = {
             .provider = MailProvider::gmx,
             .name = "GMX",
             .summary = "Password",
             .imap = tls("imap.gmx.net", 993),
             .smtp = start_tls("mail.gmx.net", 587),
             .domains = {"gmx.com", "gmx.net", "gmx.de", "gmx.at", "gmx.ch", "gmx.us", "gmx.co.uk"},
             .passwordLabel = "Password",
             .passwordHelp =
                 "Turn on POP3 & IMAP access in GMX settings, then use your GMX password.",
             .steps =
                 {"In GMX, turn on POP3 & IMAP access (Settings \u203a POP3 & IMAP).",
                  "Use your GMX password below, or an app-specific password if you sign in with "
                  "two factors."},
         }});
    // Bridge runs on the user's own computer, so both endpoints are the loopback address and
    // nothing answers while Bridge is stopped. Its ports, 1143 and 1025, lie above 1023, so a
    // program can listen on them without special rights. Bridge issues its own user name and
    // password, which is why this row sets asksUsername.
    rows.push_back(
        {.view = {
             .provider = MailProvider::proton,
             .name = "Proton Mail",
             .summary = "Through Bridge",
             .imap = start_tls("127.0.0.1", 1143),
             .smtp = start_tls("127.0.0.1", 1025),
             .domains = {"proton.me", "protonmail.com", "protonmail.ch", "pm.me"},
             .passwordLabel = "Bridge password",
             .passwordHelp = "Use the user name and password Proton Mail Bridge shows for this "
                             "account, not your Proton password.",
             .passwordHelpUrl = "https://proton.me/mail/bridge",
             .helpTitle = "Get Proton Mail Bridge",
             .steps = {"Install Proton Mail Bridge and sign in to your Proton account in it.",
                       "In Bridge, open this account's mailbox details for IMAP and SMTP.",
                       "Copy the user name and password Bridge shows (not your Proton password) "
                       "below. Keep Bridge running while you use WrenHollow."},
             .asksUsername = true,
         }});
    // Stands for any server, so it lists no domains and comes after the named providers. Ports 993
    // and 465 with TLS are starting values that the user can replace.
    rows.push_back(
        {.view = {
             .provider = MailProvider::custom,
             .name = "Other IMAP account",
             .summary = "Any server",
             .imap = tls("", 993),
             .smtp = tls("", 465),
             .passwordLabel = "Password",
             .passwordHelp =
                 "Your mailbox password, or an app password if your provider requires one.",
         }});
    return rows;
}

} // namespace

// The span owns nothing: it points into the table below, which lives until the program ends, so
// callers may keep it. The rows are const and shared by all callers; one that needs a changed row
// has to copy it first.
std::span<const ProviderPreset> provider_presets()
{
    // Built on the first call and reused afterwards. The language makes this initialization happen
    // once even when several threads call together, and building on demand avoids depending on the
    // order in which other files' globals are set up. Without static, the returned span would
    // point at freed rows.
    static const std::vector<ProviderPreset> rows = make_presets();
    return rows;
}

} // namespace wh::api
