#pragma once
// A sender that hands every message to the SMTP peer, logging in as the peer's own user, and
// what the peer received.

#include "smtp/sender.hpp"
#include "support/peers.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace wh::test {

class PeerSender final : public smtp::MailSender {
public:
    // Without a password the peer's own one is used, whatever the account's password is.
    explicit PeerSender(std::optional<std::string> password = std::nullopt)
        : password_(std::move(password))
    {
    }

    std::unique_ptr<smtp::MessageTransport>
    smtp_client_for_account(const store::StoredAccount&, const imap::Credential&,
                            const core::Identity&) const override
    {
        smtp::SmtpClient client;
        client.endpoint = {peer_.get("HOST"), peer_.port("SMTP_PORT"),
                           core::ConnectionSecurity::startTls};
        client.user_name = peer_.get("USER");
        client.credential = imap::Credential::password(password_.value_or(peer_.get("PASSWORD")));
        client.test_only = true;
        return std::make_unique<smtp::SmtpTransport>(std::move(client));
    }

private:
    PeerInfo peer_ = peer("smtp");
    std::optional<std::string> password_;
};

// How many of the messages the SMTP peer received name `recipient` among their recipients.
inline std::size_t captured_for(const std::string& recipient)
{
    std::size_t count = 0;
    for (const auto& mail : captured_mail())
        for (const auto& to : mail.rcpt_tos)
            count += to == recipient;
    return count;
}

} // namespace wh::test
