#pragma once
// The development release-signing key: the default ORVIK_UPDATER_PUBKEY of the build is its
// public key, so tests can sign release archives that the program accepts.
//   public key file: "untrusted comment: minisign public key 5645444B4956524F\n"
//                    "RWRPUlZJS0RFVp9I+IaYp5kQtW4a2lNsQ98xkmIiGboVFByppjZ9+TC5\n"
// The Ed25519 key pair comes from crypto_sign_seed_keypair(kSeed); the key id bytes are kKeyId.

namespace orvik::testing {

inline constexpr char kDevReleaseKeySeed[] = "orvik-dev-release-key-seed-00001";  // 32 bytes
inline constexpr unsigned char kDevReleaseKeyId[8] = {'O', 'R', 'V', 'I', 'K', 'D', 'E', 'V'};
inline constexpr char kDevReleasePubkeyB64[] =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTY0NTQ0NEI0OTU2NTI0RgpSV1JQVWxaSlMwUkZWcDlJK0lh"
    "WXA1a1F0VzRhMmxOc1E5OHhrbUlpR2JvVkZCeXBwalo5K1RDNQo=";

}  // namespace orvik::testing
