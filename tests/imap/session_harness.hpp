/*
 * Gives a test one runtime on which its coroutines run to completion, builds the account a session
 * signs in with, and reduces an activity log to its bare names so that a test can compare it with
 * a fixed string.
 */
#pragma once

#include "imap/session.hpp"
#include "platform/runtime.hpp"
#include "support/run_task.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace wh::test {

// A runtime and sessions for one test.
struct SessionHarness {
    platform::Runtime runtime;

    static imap::ImapAccount account(std::string host, std::uint16_t port,
                                     core::ConnectionSecurity security, std::string user,
                                     imap::MailProvider provider = imap::MailProvider::custom)
    {
        imap::ImapAccount a;
        a.id = "account-1";
        // The address copies the user before the next line moves it away; in the other order the
        // address would be taken from a moved-from string.
        a.address = user;
        a.user_name = std::move(user);
        a.endpoint = {std::move(host), port, security};
        a.provider = provider;
        return a;
    }

    template <class T> T run(asio::awaitable<T> task)
    {
        return run_task(runtime, std::move(task), std::chrono::seconds(30));
    }
};

// The names of an activity log without their times: "LOGIN, CAPABILITY, ...".
inline std::string log_names(const std::string& text)
{
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find(", ", at);
        auto item = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // The last " +" starts the time, so "LOGIN +12, NOOP +3" gives "LOGIN, NOOP". Without one,
        // rfind gives npos and substr keeps the whole item.
        auto plus = item.rfind(" +");
        if (!out.empty()) {
            out += ", ";
        }
        out += item.substr(0, plus);
        if (end == std::string::npos) {
            break;
        }
        at = end + 2;
    }
    return out;
}

} // namespace wh::test
