/*
 * Gives each store test a directory of its own: SetUp creates it and keeps its path in root, and
 * TearDown deletes the whole tree. Two static helpers let tests inspect permission bits and raw
 * contents of what was written there.
 */
#pragma once
// A fresh temporary data folder per test, removed afterwards.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace wh::test {

class TempFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        char pattern[] = "/tmp/wh-store-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    static unsigned mode_of(const std::filesystem::path& path)
    {
        struct stat info {};
        // A failed lstat also reads as mode 0.
        if (::lstat(path.c_str(), &info) != 0)
            return 0;
        return info.st_mode & 07777;
    }
    static std::string bytes_of(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::filesystem::path root;
};

} // namespace wh::test
