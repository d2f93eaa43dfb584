#pragma once
// The operator identity file: which key store holds the operator's root key (the key
// itself when it lives in software), its public key, and the per-project operator ids,
// operator key ids and pinned Host machine keys. This module knows no path and no
// policy; the program's identity store decides where the file lives and when it changes.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "operator_crypto/crypto.hpp"

namespace orvik::identity {

// The Host machine a project is pinned to.
struct HostPin {
    std::string machine_id;
    std::string machine_pubkey;  // exactly as the enrolment receipt carried it

    bool operator==(const HostPin&) const = default;
};

inline constexpr std::uint32_t IDENTITY_FORMAT_VERSION = 2;

struct IdentityFile {
    std::optional<std::uint32_t> version;
    crypto::BackendKind key_backend = crypto::BackendKind::software;
    std::string key_ref;                        // hardware key reference; empty for software
    std::optional<std::string> priv_pkcs8_pem;  // software root key only
    std::optional<std::string> pubkey_b64;
    std::map<std::string, std::string> op_ids;      // project id -> operator id
    std::map<std::string, std::string> op_key_ids;  // project id -> operator key id
    std::map<std::string, HostPin> host_pins;       // project id -> pinned Host

    bool operator==(const IdentityFile&) const = default;

    static IdentityFile new_software(std::string priv_pkcs8_pem, std::string pubkey_b64);
    static IdentityFile new_hardware(crypto::BackendKind backend, std::string key_ref, std::string pubkey_b64);
    // The same identity moved to a hardware key: the software key is dropped, the
    // per-project maps are kept.
    IdentityFile to_hardware(crypto::BackendKind backend, std::string key_ref, std::string pubkey_b64) &&;

    // The file form: pretty JSON with a 2-space indent, no final newline; absent optional
    // members left out. Errors carry the context "serialize operator identity". The software
    // key is in no other buffer than the result's: wipe it (text::wipe) once written.
    Result<std::string> to_bytes() const;
};

// Reads the file form; the record returned always carries version 2. Errors carry the
// context "parse operator identity" over the JSON reader's message. The key read is in the
// record only (a failed read wipes it); the caller wipes it when done.
Result<IdentityFile> parse_identity_file(std::string_view bytes);

// Stores `bytes` at `path` so that readers see the old file or the whole new one: a
// temporary file "<path>.tmp.<pid>" created 0600, flushed, renamed over the target, the
// directory flushed. On failure the temporary file is removed and the operating system's
// error returned without context.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace orvik::identity
