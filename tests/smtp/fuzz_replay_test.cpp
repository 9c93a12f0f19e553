// Runs the reply reader's fuzz entry point on many mutations of an SMTP session, so every
// build checks that odd replies are read or waited on, never crashed on.

#include "support/mutations.hpp"

#include <cstdint>
#include <gtest/gtest.h>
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
    wh::test::MutationShape shape;
    shape.specials = "-+ \r\n.0123456789\xff\xc3\x80";
    shape.window_min = 50;
    shape.window_spread = 400;
    shape.max_cut = 8;
    wh::test::replay_mutations(session, shape, 20261214, 3000, LLVMFuzzerTestOneInput);
}
