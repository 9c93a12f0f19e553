// Runs the reply reader's fuzz entry point on many mutations of an SMTP session, so every
// build checks that odd replies are read or waited on, never crashed on.

#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

TEST(SmtpReplyFuzzReplay, MutatedSessionsNeverBreakTheReader)
{
    const std::string session = "220 mail.example ESMTP ready\r\n"
                                "250-mail.example greets you\r\n"
                                "250-SIZE 10485760\r\n"
                                "250-8BITMIME\r\n"
                                "250-AUTH PLAIN LOGIN XOAUTH2\r\n"
                                "250-AUTH=PLAIN\r\n"
                                "250-SMTPUTF8\r\n"
                                "250 STARTTLS\r\n"
                                "334 VXNlcm5hbWU6\r\n"
                                "235 2.7.0 Authentication successful\r\n"
                                "250 2.1.0 Ok\r\n"
                                "550 5.1.1 <nobody@example>: Recipient address rejected\r\n"
                                "354 End data with <CR><LF>.<CR><LF>\r\n"
                                "250 2.0.0 Ok: queued as 12345\r\n"
                                "221 2.0.0 Bye\r\n";
    const std::string specials = "-+ \r\n.0123456789\xff\xc3\x80";

    std::mt19937 random(20261214);
    for (int round = 0; round < 3000; ++round) {
        std::string input(1, static_cast<char>(random() % 256));
        const auto start = random() % session.size();
        input += session.substr(start, 50 + random() % 400);
        const int edits = 1 + static_cast<int>(random() % 8);
        for (int e = 0; e < edits && input.size() > 1; ++e) {
            const auto at = 1 + random() % (input.size() - 1);
            switch (random() % 3) {
            case 0:
                input[at] = specials[random() % specials.size()];
                break;
            case 1:
                input.insert(at, 1, specials[random() % specials.size()]);
                break;
            default:
                input.erase(at, 1 + random() % 8);
                break;
            }
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    }
}
