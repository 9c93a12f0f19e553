#pragma once
// Checks minisign signatures (Ed25519 over the data, or over its BLAKE2b-512 hash in the
// prehashed form) with OpenSSL. Keys and signatures are taken in the tool's own text forms,
// or as base64 of those texts, which is how update manifests usually carry them.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace wh::platform {

struct MinisignKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
};

// What a good signature vouches for besides the data.
struct MinisignVerified {
    std::string trusted_comment; // without its "trusted comment: " label
};

// The public key from the tool's key file text, its one base64 key line, or base64 of the key
// file; a sentence when it is none of these.
std::expected<MinisignKey, std::string> read_minisign_key(std::string_view text);

// Verifies `data` against the signature file text (or base64 of it) with `key`: the key ids
// must match, the signature must hold over the data, and the global signature must hold over
// the signature and the trusted comment.
std::expected<MinisignVerified, std::string>
verify_minisign(std::string_view data, std::string_view signature_text, const MinisignKey& key);

} // namespace wh::platform
