#pragma once

// A session talking to a scripted server, for the failure paths of the session tests.

#include "fake_server.hpp"
#include "session_harness.hpp"

#include <memory>
#include <string>
#include <vector>

namespace wh::test {

using Script = std::vector<std::string>;

// The item lists of a summary fetch, as the client sends them.
inline const std::string full_items =
    "(UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])";
inline const std::string reduced_items = "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])";

// The silence limit of tests in which the limit must end a wait. Every other fake session
// gets a patient limit, so that a slow, loaded machine is never mistaken for a silent server.
constexpr auto timeout = std::chrono::seconds(1);
constexpr auto patient_timeout = std::chrono::seconds(10);

inline imap::ConnectorSettings short_limit()
{
    imap::ConnectorSettings settings;
    settings.command_timeout = timeout;
    return settings;
}

// Greeting and a successful sign-in; the next command's tag is A4.
inline Script signed_in(std::string capabilities = "IMAP4rev1 SPECIAL-USE IDLE")
{
    return {"S:* OK ready",
            "C:A1 LOGIN \"joe\" \"secret\"",
            "S:A1 OK Logged in",
            "C:A2 CAPABILITY",
            "S:* CAPABILITY " + capabilities,
            "S:A2 OK",
            "C:A3 NOOP",
            "S:A3 OK"};
}

inline Script then(Script script, std::initializer_list<std::string> more)
{
    script.insert(script.end(), more);
    return script;
}

// Signed in and INBOX selected; the next command's tag is A5.
inline Script inbox_open(std::string capabilities = "IMAP4rev1 SPECIAL-USE IDLE")
{
    return then(signed_in(std::move(capabilities)),
                {"C:A4 SELECT \"INBOX\"", "S:* 2 EXISTS", "S:A4 OK [READ-WRITE] done"});
}

struct Fake : SessionHarness {
    FakeImapServer server;
    std::shared_ptr<imap::ImapSession> session;

    Fake(std::vector<Script> connections,
         core::ConnectionSecurity security = core::ConnectionSecurity::none,
         imap::Credential credential = imap::Credential::password("secret"),
         imap::ConnectorSettings settings = {})
        : server(std::move(connections))
    {
        if (!settings.command_timeout) {
            settings.command_timeout = patient_timeout;
        }
        session = std::make_shared<imap::ImapSession>(endpoint_account(security),
                                                      std::move(credential), settings);
    }

    imap::ImapAccount endpoint_account(core::ConnectionSecurity security) const
    {
        return account("127.0.0.1", server.port(), security, "joe");
    }

    std::string log() const { return log_names(session->activity_log_text()); }
};

} // namespace wh::test
