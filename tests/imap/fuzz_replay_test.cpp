// Runs the tokenizer's fuzz entry point on many mutations of a recorded Dovecot session, so
// every build checks that odd input ends as "unreadable" rather than as a crash or a hang.

#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

TEST(ResponseFuzzReplay, MutatedSessionsNeverBreakTheTokenizer)
{
    std::ifstream file(std::string(WH_FIXTURES_DIR) + "/imap/dovecot_session.txt",
                       std::ios::binary);
    ASSERT_TRUE(file);
    const std::string session((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
    const std::string specials = "(){}[]\"\\ \r\n+*0123456789~%";

    std::mt19937 random(20251214);
    for (int round = 0; round < 3000; ++round) {
        std::string input(1, static_cast<char>(random() % 256));
        // A window of the session, then a few flips, insertions and cuts.
        const auto start = random() % session.size();
        input += session.substr(start, 200 + random() % 2000);
        const int edits = 1 + static_cast<int>(random() % 8);
        for (int e = 0; e < edits && input.size() > 1; ++e) {
            const auto at = 1 + random() % (input.size() - 1);
            switch (random() % 4) {
            case 0:
                input[at] = specials[random() % specials.size()];
                break;
            case 1:
                input.insert(at, 1, specials[random() % specials.size()]);
                break;
            case 2:
                input.erase(at, 1 + random() % 16);
                break;
            default:
                input.insert(at, "{" + std::to_string(random() % 100) + "}\r\n");
                break;
            }
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    }
}
