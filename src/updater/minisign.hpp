#pragma once
// Minisign signatures over libsodium: public key and signature files, a one-shot check and a
// streamed check, and the strict standard base64 decoder the updater reads both texts with.
//
// Public key file: a comment line, then base64 of "Ed" + key id (8) + Ed25519 key (32).
// Signature file: a comment line; base64 of the algorithm ("Ed": signed over the data, the
// legacy kind; "ED": signed over its BLAKE2b-512 hash) + key id (8) + signature (64); the line
// "trusted comment: <text>"; base64 of the global signature, made over the signature
// followed by the trusted comment's text.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace orvik::updater::minisign {

// The messages the checks fail with.
inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kKeyIdMismatch =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";

// Standard base64 in its canonical padded form only. Messages: "Invalid symbol {byte},
// offset {n}.", "Invalid last symbol {byte}, offset {n}.", "Invalid input length: {n}",
// "Invalid padding".
PageResult<std::string> base64_decode(std::string_view text);

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};

    // The UTF-8 text of a public key file.
    static PageResult<PublicKey> decode(std::string_view text);
};

struct Signature {
    bool prehashed = false;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // without its "trusted comment: " prefix
    std::array<std::uint8_t, 64> global_signature{};

    // The UTF-8 text of a signature file.
    static PageResult<Signature> decode(std::string_view text);
};

// The whole data at once; legacy signatures accepted when `allow_legacy`.
PageResult<void> verify(const PublicKey& key, std::span<const std::uint8_t> data, const Signature& sig,
                        bool allow_legacy);

// A prehashed signature checked over data handed in pieces.
class StreamVerifier {
public:
    // Refuses differing key ids (kKeyIdMismatch) and the legacy kind (start returns
    // kLegacyRefused then).
    static PageResult<StreamVerifier> start(const PublicKey& key, const Signature& sig);
    StreamVerifier(StreamVerifier&&) noexcept;
    StreamVerifier& operator=(StreamVerifier&&) noexcept;
    ~StreamVerifier();

    void update(std::span<const std::uint8_t> bytes);
    // The same verdict as verify() over the whole data.
    PageResult<void> finish();

    static constexpr std::string_view kLegacyRefused = "Legacy signatures can't be checked in pieces";

private:
    struct State;
    explicit StreamVerifier(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace orvik::updater::minisign
