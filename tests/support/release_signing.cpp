/*
 * Makes minisign key and signature texts with libsodium, so that tests can act as the release
 * signer. signing_key turns a seed into a key pair, public_key_file and signature_file lay the
 * pair out as minisign text, and the _b64 forms encode that whole text once more. signing_key and
 * signature_file call sodium_init themselves, so a test needs no setup call first. No state is
 * kept here between calls.
 */
#include "support/release_signing.hpp"

#include <sodium.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "support/dev_release_key.hpp"

namespace orvik::testing {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string base64_bytes(std::span<const std::uint8_t> b) {
    // The encoded length counts a closing NUL, which sodium_bin2base64 writes and the resize below
    // drops. 42 bytes need 57 here and end as 56 characters.
    std::string out(sodium_base64_encoded_len(b.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), b.data(), b.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::string hex_id(const std::array<std::uint8_t, 8>& id) {
    // minisign shows the key id as a little-endian number
    std::string out;
    static constexpr char digits[] = "0123456789ABCDEF";
    // Bytes 01 to 08 in memory come out as 0807060504030201.
    for (std::size_t i = 8; i-- > 0;) {
        out += digits[id[i] >> 4];
        out += digits[id[i] & 0xf];
    }
    return out;
}

}  // namespace

SigningKey signing_key(std::string_view seed32, std::string_view key_id8) {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    // Both sizes are checked before the calls below, which read exactly 8 and 32 bytes whatever
    // the views hold.
    if (seed32.size() != 32 || key_id8.size() != 8) throw std::invalid_argument("seed 32 bytes, key id 8 bytes");
    SigningKey k;
    std::memcpy(k.key_id.data(), key_id8.data(), 8);
    crypto_sign_seed_keypair(k.public_key.data(), k.secret_key.data(),
                             reinterpret_cast<const unsigned char*>(seed32.data()));
    return k;
}

SigningKey dev_release_key() {
    return signing_key(std::string_view(kDevReleaseKeySeed, 32),
                       std::string_view(reinterpret_cast<const char*>(kDevReleaseKeyId), 8));
}

std::string base64(std::string_view bytes) { return base64_bytes(bytes_of(bytes)); }

std::string public_key_file(const SigningKey& key) {
    std::vector<std::uint8_t> bin{'E', 'd'};
    bin.insert(bin.end(), key.key_id.begin(), key.key_id.end());
    bin.insert(bin.end(), key.public_key.begin(), key.public_key.end());
    return "untrusted comment: minisign public key " + hex_id(key.key_id) + "\n" + base64_bytes(bin) + "\n";
}

std::string public_key_b64(const SigningKey& key) { return base64(public_key_file(key)); }

std::string signature_file(const SigningKey& key, std::span<const std::uint8_t> data, const SignOptions& o) {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    std::array<std::uint8_t, 64> sig{};
    if (o.prehashed) {
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
        crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), key.secret_key.data());
    } else {
        crypto_sign_detached(sig.data(), nullptr, data.data(), data.size(), key.secret_key.data());
    }
    // The second letter must match the branch taken above: 'D' for a signature over the BLAKE2b
    // hash, 'd' for one over the data itself. With key id and signature the line is 2 + 8 + 64 =
    // 74 bytes before base64.
    std::vector<std::uint8_t> line{'E', static_cast<std::uint8_t>(o.prehashed ? 'D' : 'd')};
    line.insert(line.end(), key.key_id.begin(), key.key_id.end());
    line.insert(line.end(), sig.begin(), sig.end());

    // The second signature covers the 64 raw signature bytes followed by the trusted comment,
    // without its label or newline, so a change to either breaks it. The default comment has 38
    // characters, which makes 102 signed bytes.
    std::vector<std::uint8_t> global_msg(sig.begin(), sig.end());
    global_msg.insert(global_msg.end(), o.trusted_comment.begin(), o.trusted_comment.end());
    std::array<std::uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr, global_msg.data(), global_msg.size(), key.secret_key.data());

    return "untrusted comment: signature from minisign secret key\n" + base64_bytes(line) +
           "\ntrusted comment: " + o.trusted_comment + "\n" + base64_bytes(global) + "\n";
}

std::string signature_file(const SigningKey& key, std::string_view data, const SignOptions& o) {
    return signature_file(key, bytes_of(data), o);
}

std::string signature_b64(const SigningKey& key, std::string_view data, const SignOptions& o) {
    return base64(signature_file(key, data, o));
}

}  // namespace orvik::testing
