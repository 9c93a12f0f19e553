#pragma once
// A built application state holding one newsletter whose unsubscribe target the test chooses,
// and a loopback HTTPS server with a certificate of the test authority that records what it
// was sent.

#include "api/command_fixture.hpp"
#include "mime/summary.hpp"
#include "store/ingest.hpp"
#include "support/loopback_http.hpp"
#include "support/peers.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

namespace wh::test {

class UnsubscribeServer : public AppStateFolder {
protected:
    static void SetUpTestSuite()
    {
        auto ca = peer("ca");
        tls = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(tls, ca.get("SERVER_CERT").c_str());
        SSL_CTX_use_PrivateKey_file(tls, ca.get("SERVER_KEY").c_str(), SSL_FILETYPE_PEM);
    }
    static void TearDownTestSuite() { SSL_CTX_free(tls); }

    // A newsletter from `sender` offering `target` for one-click unsubscribing.
    void newsletter(const std::string& sender, const std::string& target, bool one_click = true)
    {
        mime::MessageSummary s;
        s.messageID = "<" + std::to_string(++uid) + "@list.example>";
        s.subject = "Weekly news";
        s.from = {"News", sender};
        s.to = {{"Me", "me@example.com"}};
        s.date = core::Timestamp{std::chrono::milliseconds(1'700'000'000'000 + uid)};
        s.unsubscribe = core::UnsubscribeInfo{target, std::nullopt, one_click};
        auto stored = store->write_transaction([&](platform::Connection& c) {
            return store::ingest_message(c, "a", "a/INBOX", uid, s);
        });
        ASSERT_TRUE(stored) << stored.error().sentence();
    }

    nlohmann::json unsubscribe(const std::string& key)
    {
        return call("subscriptions.unsubscribe",
                    {{"key", key}, {"accountId", "a"}, {"archiveAll", false}});
    }

    static inline SSL_CTX* tls = nullptr;
    std::int64_t uid = 0;
    LoopbackServer server{
        [](Connection& c, const Received& r) { c.respond(r.target == "/missing" ? 404 : 202, ""); },
        tls};
};

} // namespace wh::test
