#pragma once
// Release signing for tests: minisign public key and signature texts made with libsodium,
// by the development release key (whose public key is the build's default) or any other
// key made from a seed, in the base64 form the updater reads.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvik::testing {

struct SigningKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
    std::array<std::uint8_t, 64> secret_key{};
};

// The development release key (tests/support/dev_release_key.hpp).
SigningKey dev_release_key();
// A key from a 32-byte seed text and an 8-byte key id text.
SigningKey signing_key(std::string_view seed32, std::string_view key_id8);

// Standard padded base64.
std::string base64(std::string_view bytes);

// The text of the key's public key file.
std::string public_key_file(const SigningKey& key);
// base64 of it (the configuration's form).
std::string public_key_b64(const SigningKey& key);

struct SignOptions {
    bool prehashed = true;
    std::string trusted_comment = "timestamp:1700000000\tfile:Orvik.tar.gz";
};
// The text of a signature file over `data`.
std::string signature_file(const SigningKey& key, std::span<const std::uint8_t> data, const SignOptions& o = {});
std::string signature_file(const SigningKey& key, std::string_view data, const SignOptions& o = {});
// base64 of it (the release's form).
std::string signature_b64(const SigningKey& key, std::string_view data, const SignOptions& o = {});

}  // namespace orvik::testing
