// Runs the tokenizer's fuzz entry point on many mutations of a recorded Dovecot session, so
// every build checks that odd input ends as "unreadable" rather than as a crash or a hang.

#include "support/mutations.hpp"

#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

TEST(ResponseFuzzReplay, MutatedSessionsNeverBreakTheTokenizer)
{
    std::ifstream file(std::string(WH_FIXTURES_DIR) + "/imap/dovecot_session.txt",
                       std::ios::binary);
    ASSERT_TRUE(file);
    const std::string session((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
    wh::test::MutationShape shape;
    shape.specials = "(){}[]\"\\ \r\n+*0123456789~%";
    shape.own_edit = [](std::string& input, std::size_t at, std::mt19937& random) {
        input.insert(at, "{" + std::to_string(random() % 100) + "}\r\n");
    };
    wh::test::replay_mutations(session, shape, 20251214, 3000, LLVMFuzzerTestOneInput);
}
