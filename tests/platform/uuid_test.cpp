/*
 * Generates 200 ids and checks their length, hyphens, upper-case digits and version marks, and
 * that none repeats; a single id covers the lower-case form.
 */
#include "platform/uuid.hpp"

#include <cctype>
#include <gtest/gtest.h>
#include <set>
#include <string>

using namespace wh::platform;

TEST(PlatformUuid, VersionFourHyphenatedForm)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = new_uuid_v4();
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t p = 0; p < id.size(); ++p) {
            if (p == 8 || p == 13 || p == 18 || p == 23)
                ASSERT_EQ(id[p], '-') << id;
            else
                ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(id[p])) &&
                            !std::islower(static_cast<unsigned char>(id[p])))
                    << id;
        }
        EXPECT_EQ(id[14], '4') << id;
        // The top two bits of this digit are fixed at 10, which leaves 8, 9, A and B.
        EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);

    std::string lower = new_uuid_v4(UuidLetters::Lower);
    for (char c : lower)
        EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << lower;
}
