#pragma once
// The operator signing library: canonical JSON, the signed message forms and their
// domain tags, the P-256 operator signer with its key encodings, short-lived sessions
// with root-signed certificates, and command and attestation signing.
//
// Every byte produced here is verified again by a project's Host, so the canonical text,
// the tags and the encodings are a wire contract: a single byte of difference breaks
// every signature.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace orvik::crypto {

// ---------------------------------------------------------------------------------------
// Domain tags. Each begins the signed bytes of one kind of message and ends with a
// newline; the Hosts hold the same bytes. Their texts are build settings (see the
// library's CMakeLists.txt); the lengths are fixed.

inline constexpr std::string_view COMMAND_TAG = ORVIK_COMMAND_TAG "\n";
inline constexpr std::string_view SESSION_CERT_TAG = ORVIK_SESSION_CERT_TAG "\n";
inline constexpr std::string_view CLIENT_ATTEST_TAG = ORVIK_CLIENT_ATTEST_TAG "\n";
static_assert(COMMAND_TAG.size() == 16, "the command tag is 16 bytes with its newline");
static_assert(SESSION_CERT_TAG.size() == 25, "the session certificate tag is 25 bytes with its newline");
static_assert(CLIENT_ATTEST_TAG.size() == 27, "the client attestation tag is 27 bytes with its newline");

// Top-level members of a command body whose names start with this are transport
// annotations and stay out of the command hash.
inline constexpr std::string_view RESERVED_MEMBER_PREFIX = "__orvik_";

// ---------------------------------------------------------------------------------------
// Canonical JSON: no whitespace, members ordered by the bytes of their names at every
// depth, integers and doubles kept apart, shortest round-trip doubles.

std::string canonicalize(const nlohmann::ordered_json& value);
std::string canonicalize(const nlohmann::json& value);

// SHA-256 of the canonical text of a command body (without its reserved top-level
// members when it is an object), as 64 lowercase hex characters.
std::string compute_cmd_hash(const nlohmann::ordered_json& body);
std::string compute_cmd_hash(const nlohmann::json& body);

// COMMAND_TAG followed by the canonical command object built from exactly these values
// (v = 1; session_id null when absent).
std::string command_signed_bytes(std::string_view op_id, std::string_view cmd_type, std::string_view cmd_hash,
                                 std::string_view machine_id, std::string_view id, std::uint64_t ts,
                                 std::string_view nonce, const std::optional<std::string>& session_id);

// 32 lowercase hex characters from 16 fresh bytes of the operating system's random source.
std::string random_hex();

// The wall clock in whole seconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_secs();

// The wall clock that now_secs and the signing operations read. Tests install their own;
// nullptr restores the system clock.
using WallClock = std::chrono::system_clock::time_point (*)();
void set_wall_clock(WallClock clock);

// ---------------------------------------------------------------------------------------
// Key stores.

enum class BackendKind { software, secure_enclave, tpm_ncrypt, tpm2 };

// The texts in enumeration order: "software", "secure-enclave", "tpm-ncrypt", "tpm2".
inline constexpr std::array<std::string_view, 4> BACKEND_KIND_TEXTS = {"software", "secure-enclave", "tpm-ncrypt",
                                                                       "tpm2"};
std::string_view to_text(BackendKind kind);
// Exactly one of the four texts (case-sensitive), else none.
std::optional<BackendKind> backend_kind_from_text(std::string_view text);

template <class BasicJson>
void to_json(BasicJson& j, BackendKind kind) {
    j = std::string(to_text(kind));
}

// An operator key: names its public key, signs bytes, says where it lives.
class OperatorSigner {
public:
    virtual ~OperatorSigner() = default;

    // Standard base64 (with padding) of the public key's SubjectPublicKeyInfo DER.
    virtual Result<std::string> pubkey_b64() const = 0;
    // The signature over `message` as 128 lowercase hex characters (r then s, 32 bytes each).
    virtual Result<std::string> sign(std::string_view message) const = 0;
    virtual BackendKind backend_kind() const { return BackendKind::software; }
};

// A P-256 key held in process memory. The secret is overwritten when the signer is
// destroyed. Signatures use RFC 6979 deterministic nonces; s is not normalised.
class SoftwareSigner final : public OperatorSigner {
public:
    // A fresh key from the operating system's random source.
    static SoftwareSigner generate();
    // Any unencrypted PKCS#8 P-256 key under the PEM label PRIVATE KEY. Errors:
    // "decode operator pkcs8: <reason>".
    static Result<SoftwareSigner> from_pkcs8_pem(std::string_view pem);

    SoftwareSigner(SoftwareSigner&&) noexcept;
    SoftwareSigner& operator=(SoftwareSigner&&) noexcept;
    ~SoftwareSigner() override;

    // PKCS#8 v0 holding an RFC 5915 ECPrivateKey (32-byte secret, uncompressed public
    // key, no parameters) as PEM with 64-character lines. Errors: "encode operator pkcs8: <reason>".
    Result<std::string> to_pkcs8_pem() const;

    // Errors: "encode operator spki: <reason>".
    Result<std::string> pubkey_b64() const override;
    Result<std::string> sign(std::string_view message) const override;

private:
    struct Impl;
    explicit SoftwareSigner(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Succeeds when `expected` is absent or equal to `actual` byte for byte; otherwise the
// hardware key mismatch error showing the first 12 characters of each.
Status ensure_pubkey_matches(std::string_view actual, const std::optional<std::string>& expected);

// ---------------------------------------------------------------------------------------
// Sessions.

inline constexpr std::uint64_t SESSION_LIFETIME_SECS = 18000;

// The root key's certificate for a session key.
struct SessionCert {
    std::uint8_t v = 1;
    std::string op_id;
    std::string session_pubkey;
    std::string scope;
    std::uint64_t iat = 0;
    std::uint64_t exp = 0;
    std::string sig;

    bool operator==(const SessionCert&) const = default;
};

// A short-lived session key with its certificates, one per operator id. Never persisted.
class OperatorSession {
public:
    OperatorSession(OperatorSession&&) noexcept;
    OperatorSession& operator=(OperatorSession&&) noexcept;
    ~OperatorSession();

    const std::string& session_pubkey() const { return session_pubkey_; }
    const SoftwareSigner& key() const { return key_; }
    std::uint64_t iat() const { return iat_; }
    std::uint64_t exp() const { return exp_; }

    // The session's certificate for `op_id`, issued by `root` on first request and cached
    // for the session's life. The root signer's error is returned unchanged; nothing is
    // cached then. Safe to call from several threads: all get the same certificate.
    Result<SessionCert> cert_for(std::string_view op_id, const OperatorSigner& root) const;

private:
    friend Result<OperatorSession> unlock();
    struct CertCache;
    OperatorSession(std::string session_pubkey, SoftwareSigner key, std::uint64_t iat);

    std::string session_pubkey_;
    SoftwareSigner key_;
    std::uint64_t iat_;
    std::uint64_t exp_;
    std::unique_ptr<CertCache> cache_;
};

// Opens a new session: a fresh key, iat = now, exp = iat + 18000.
Result<OperatorSession> unlock();

// ---------------------------------------------------------------------------------------
// Signing commands and attestations.

struct CommandToSign {
    std::string op_id;
    std::string cmd_type;
    nlohmann::ordered_json command;
    std::string machine_id;
    std::optional<std::string> session_id;
    bool step_up = false;
};

struct AttestationToSign {
    std::string op_id;
    std::string browser_pubkey;
    std::string browser_session_nonce;
    std::string machine_id;
    bool step_up = false;
};

struct OperatorEnvelope {
    std::uint8_t v = 1;
    std::string op_id;
    std::string id;
    std::uint64_t ts = 0;
    std::optional<std::string> session_id;
    std::string nonce;
    std::string sig;
    std::optional<SessionCert> session_cert;
};

struct ClientAttestation {
    std::uint8_t v = 1;
    std::string op_id;
    std::string browser_pubkey;
    std::string browser_session_nonce;
    std::string machine_id;
    std::uint64_t ts = 0;
    std::string sig;
    std::optional<SessionCert> session_cert;
};

// Session-signed with the session's certificate, or root-signed without one when step_up is set.
Result<OperatorEnvelope> sign_command(const OperatorSigner& root, const OperatorSession& session,
                                      const CommandToSign& command);
// Root-signed with the given time, id and nonce; no certificate.
Result<OperatorEnvelope> sign_root_at(const OperatorSigner& root, const CommandToSign& command, std::uint64_t ts,
                                      std::string id, std::string nonce);
// Always root-signed, whatever the step_up flag says.
Result<OperatorEnvelope> sign_command_root(const OperatorSigner& root, const CommandToSign& command);
Result<ClientAttestation> sign_attestation(const OperatorSigner& root, const OperatorSession& session,
                                           const AttestationToSign& attestation);

// JSON forms, members in the byte order of their names.
nlohmann::ordered_json to_json_value(const SessionCert& cert);
nlohmann::ordered_json to_json_value(const OperatorEnvelope& envelope);
nlohmann::ordered_json to_json_value(const ClientAttestation& attestation);

inline void to_json(nlohmann::ordered_json& j, const SessionCert& c) { j = to_json_value(c); }
inline void to_json(nlohmann::ordered_json& j, const OperatorEnvelope& e) { j = to_json_value(e); }
inline void to_json(nlohmann::ordered_json& j, const ClientAttestation& a) { j = to_json_value(a); }

}  // namespace orvik::crypto
