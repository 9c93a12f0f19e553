#pragma once

// Sessions against a test Dovecot instance, with mailboxes of the test's own that are removed
// at the end.

#include "session_harness.hpp"
#include "support/peers.hpp"

#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace wh::test {

struct Dovecot : SessionHarness {
    explicit Dovecot(std::string instance_name = "dovecot") : instance(std::move(instance_name)) {}

    std::string instance;
    PeerInfo peer = test::peer(instance);
    std::string user = peer.get("USER");

    std::shared_ptr<imap::MailServer> open(imap::ConnectorSettings settings = {})
    {
        imap::MailServerConnector connector(settings);
        return connector.open_mail_server(
            account(peer.get("HOST"), peer.port("IMAPS_PORT"), core::ConnectionSecurity::tls, user),
            imap::Credential::password(peer.get("PASSWORD")));
    }

    // A mailbox of this test alone, removed at the end.
    std::string mailbox(const std::string& name)
    {
        auto full = name + " " + unique_suffix();
        create_mailbox(user, full, instance);
        created.push_back(full);
        return full;
    }

    void save(const std::string& folder, const std::string& message)
    {
        doveadm({"save", "-u", user, "-m", folder}, message);
    }

    std::string doveadm(const std::vector<std::string>& args, std::string_view input = {})
    {
        return test::doveadm(args, input, instance);
    }

    ~Dovecot()
    {
        for (const auto& name : created) {
            try {
                doveadm({"mailbox", "delete", "-u", user, "-r", name});
            } catch (...) {
            }
        }
    }

    std::vector<std::string> created;
};

// A small plain message numbered `i`, with a Message-ID unique to this test process.
inline std::string simple_message(int i)
{
    return "From: Sender " + std::to_string(i) + " <s" + std::to_string(i) +
           "@wrenhollow.test>\r\nTo: alice@wrenhollow.test\r\nSubject: message " +
           std::to_string(i) + "\r\nMessage-ID: <m" + std::to_string(i) + "." +
           std::to_string(::getpid()) +
           "@wrenhollow.test>\r\nDate: Mon, 3 Mar 2025 10:00:00 +0000\r\n\r\nbody " +
           std::to_string(i) + "\r\n";
}

// How often `name` occurs in `text` (an activity log, say).
inline std::size_t count_of(const std::string& text, std::string_view name)
{
    std::size_t n = 0;
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        ++n;
    }
    return n;
}

} // namespace wh::test
