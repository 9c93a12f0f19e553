/*
 * Makes UUID texts from sixteen bytes, either random or the start of a SHA-1 digest. Both ways end
 * in hyphenated, which stamps the version and variant bits before writing the digits. A failure of
 * OpenSSL ends the process, so callers have no error to handle.
 */
#include "platform/uuid.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace wh::platform {

namespace {

[[noreturn]] void give_up(const char* what)
{
    // Without it every id the program makes could collide; nothing can go on.
    std::fputs(what, stderr);
    std::abort();
}

std::string hyphenated(std::array<std::uint8_t, 16> bytes, int version, UuidLetters letters)
{
    // The version replaces the high half of byte 6: 0xAB with version 4 becomes 0x4B, so the third
    // group starts with "4".
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | (version << 4));
    // The top two bits become 10, so the fourth group starts with 8, 9, A or B.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    const char* hex = letters == UuidLetters::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(hex[bytes[i] >> 4]);
        out.push_back(hex[bytes[i] & 0x0F]);
    }
    return out;
}

} // namespace

std::string new_uuid_v4(UuidLetters letters)
{
    std::array<std::uint8_t, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        give_up("The system's random number generator failed.\n");
    return hyphenated(bytes, 4, letters);
}

// The name is hashed byte for byte, so a difference in case or spacing gives another identifier;
// `letters` changes only the case of the digits.
std::string name_based_uuid(std::string_view name, UuidLetters letters)
{
    // The URL namespace of RFC 4122 (6ba7b811-9dad-11d1-80b4-00c04fd430c8).
    static constexpr std::array<std::uint8_t, 16> space = {
        0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
        0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool hashed = context && EVP_DigestInit_ex(context, EVP_sha1(), nullptr) == 1 &&
                        EVP_DigestUpdate(context, space.data(), space.size()) == 1 &&
                        EVP_DigestUpdate(context, name.data(), name.size()) == 1 &&
                        EVP_DigestFinal_ex(context, digest.data(), &length) == 1 && length >= 16;
    // Reached on failure too, and a null context is accepted here.
    EVP_MD_CTX_free(context);
    if (!hashed)
        give_up("The system's SHA-1 digest failed.\n");
    std::array<std::uint8_t, 16> bytes{};
    // SHA-1 yields 20 bytes, of which the last four are dropped.
    std::copy_n(digest.begin(), bytes.size(), bytes.begin());
    return hyphenated(bytes, 5, letters);
}

} // namespace wh::platform
