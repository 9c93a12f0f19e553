/*
 * Brings key and signature texts down to fixed-size binary fields (unwrapped, split into lines
 * where labelled, decoded from base64) and lets OpenSSL do the cryptography. Verification takes a
 * key that was read beforehand and goes through layout, sizes, algorithm and key id before it
 * touches the data. Two signature checks follow, one over the data and one over that signature
 * plus its comment, and both must pass. Failures return as sentences, and nothing is kept between
 * calls.
 */
#include "platform/minisign.hpp"

#include <algorithm>
#include <memory>
#include <openssl/evp.h>
#include <optional>
#include <vector>

namespace wh::platform {

namespace {

constexpr std::string_view untrusted_label = "untrusted comment:";
// The trailing space counts: verify_minisign cuts off this many characters, and what remains must
// match the signed bytes exactly.
constexpr std::string_view trusted_label = "trusted comment: ";

std::string_view trim(std::string_view s)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Strict standard base64 with padding; nothing else is accepted.
std::optional<std::string> decode_base64(std::string_view text)
{
    text = trim(text);
    // The size limit also keeps the later cast to int in range.
    if (text.empty() || text.size() % 4 != 0 || text.size() > (1u << 20))
        return std::nullopt;
    auto valid = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '/';
    };
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '=') {
            // Padding may only take the last two places: in 8 characters, index 6 or 7. The test
            // on `padding` below then refuses "AB=C", where a letter follows it.
            if (i + 2 < text.size())
                return std::nullopt;
            ++padding;
        } else if (!valid(c) || padding > 0) {
            return std::nullopt;
        }
    }
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    // EVP_DecodeBlock counts padding as decoded zero bytes, so "QQ==" gives n = 3 and the two
    // padding bytes must come off to leave 1.
    if (n < 0 || static_cast<std::size_t>(n) < padding)
        return std::nullopt;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

// The views point into `text`, so the caller keeps that string alive while it uses them.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        // Only the line ending goes; other blanks stay, because the trusted comment is signed byte
        // for byte.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    while (!lines.empty() && trim(lines.back()).empty())
        lines.pop_back();
    return lines;
}

// A text that is not already in the tool's form may be base64 of it.
std::string unwrap(std::string_view text)
{
    text = trim(text);
    if (text.starts_with(untrusted_label))
        return std::string(text);
    if (auto decoded = decode_base64(text); decoded && trim(*decoded).starts_with(untrusted_label))
        return *decoded;
    // A bare key line ends up here: it is valid base64, but decodes to key bytes rather than a
    // labelled text.
    return std::string(text);
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::string_view message,
                    std::string_view signature)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
        &EVP_PKEY_free);
    if (!pkey)
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing and takes the message in one call.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data)
{
    std::string digest(64, '\0');
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
                   EVP_blake2b512(), nullptr) != 1 ||
        size != 64)
        return std::nullopt;
    return digest;
}

} // namespace

std::expected<MinisignKey, std::string> read_minisign_key(std::string_view text_in)
{
    const std::string text = unwrap(text_in);
    std::string_view line = trim(text);
    if (line.starts_with(untrusted_label)) {
        auto lines = lines_of(line);
        if (lines.size() != 2)
            return std::unexpected(std::string("The update key isn't a minisign public key."));
        line = trim(lines[1]);
    }
    auto raw = decode_base64(line);
    // 2 bytes of algorithm, 8 of key id and 32 of key make 42, which is 56 base64 characters
    // without padding.
    if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
        return std::unexpected(std::string("The update key isn't a minisign public key."));
    MinisignKey key;
    std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, key.public_key.begin());
    return key;
}

std::expected<MinisignVerified, std::string>
verify_minisign(std::string_view data, std::string_view signature_text, const MinisignKey& key)
{
    const std::string text = unwrap(signature_text);
    const auto lines = lines_of(text);
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_label) ||
        !lines[2].starts_with(trusted_label))
        return std::unexpected(std::string("The update's signature can't be read."));
    auto signature = decode_base64(lines[1]);
    auto global = decode_base64(lines[3]);
    // 2 + 8 + 64 bytes make 74; the global signature is the bare 64.
    if (!signature || signature->size() != 74 || !global || global->size() != 64)
        return std::unexpected(std::string("The update's signature can't be read."));
    const std::string_view algorithm = std::string_view(*signature).substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED")
        return std::unexpected(std::string("The update's signature uses an unknown algorithm."));
    // The cast matters where char is signed: byte 0x80 would compare as -128 against 128.
    if (!std::equal(key.key_id.begin(), key.key_id.end(), signature->begin() + 2,
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
        return std::unexpected(
            std::string("The update was signed with a different key than this copy trusts."));
    const std::string_view sig = std::string_view(*signature).substr(10, 64);
    std::optional<std::string> digest;
    // "ED" signs the 64-byte hash, "Ed" the data itself. `digest` is declared outside this block
    // because the check below still views it.
    if (algorithm == "ED") {
        digest = blake2b512(data);
        if (!digest)
            return std::unexpected(std::string("The update's signature can't be checked."));
    }
    if (!ed25519_verify(key.public_key, digest ? std::string_view(*digest) : data, sig))
        return std::unexpected(std::string("The update's signature doesn't match its contents."));
    const std::string_view comment = lines[2].substr(trusted_label.size());
    // The global signature covers the 64 raw signature bytes followed by the comment without its
    // label; another order or an included label would fail.
    std::string signed_comment(sig);
    signed_comment += comment;
    if (!ed25519_verify(key.public_key, signed_comment, *global))
        return std::unexpected(std::string("The update's trusted comment isn't signed."));
    // The comment is copied since `lines` views the local `text`.
    return MinisignVerified{std::string(comment)};
}

} // namespace wh::platform
