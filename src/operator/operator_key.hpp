#pragma once
// The operator identity of this machine and the signing runtime built from it.
//
// The identity file `operator_identity.json` lives in the app data directory (every
// operation takes that directory from its caller). Lookups read it afresh and never
// create it; updates are read-modify-write cycles, serialised within the process so that
// concurrent updates never lose an entry. The runtime is built once per process from the
// file (creating a fresh software identity only when the file does not exist) and signs
// under one session lock.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/error.hpp"
#include "operator_crypto/crypto.hpp"
#include "operator_crypto/identity.hpp"

namespace orvik::operator_key {

inline constexpr std::string_view IDENTITY_FILE_NAME = "operator_identity.json";

// ---------------------------------------------------------------------------------------
// The identity file

// Errors: "read operator identity" over the OS error; "parse operator identity: ...".
Result<identity::IdentityFile> read_identity_file(const std::filesystem::path& data_dir);
// Creates data_dir when needed, writes the file atomically, leaves it 0600. Errors:
// "create data_dir for operator identity", "serialize operator identity",
// "write operator_identity.json", each over its cause.
Status write_identity_file(const std::filesystem::path& data_dir, const identity::IdentityFile& identity);

// Lookups: none when the file is missing, unreadable or invalid, or has no entry.
std::optional<std::string> operator_id_for(const std::filesystem::path& data_dir, std::string_view project_id);
std::optional<std::string> op_key_id_for(const std::filesystem::path& data_dir, std::string_view project_id);
std::optional<identity::HostPin> pinned_host(const std::filesystem::path& data_dir, std::string_view project_id);
std::optional<crypto::BackendKind> current_backend(const std::filesystem::path& data_dir);

// Updates of an existing file (a missing file is an error).
Status set_operator_id(const std::filesystem::path& data_dir, std::string_view project_id,
                       std::string_view operator_id);
Status set_op_key_id(const std::filesystem::path& data_dir, std::string_view project_id, std::string_view key_id);
// Moves the stored identity to a hardware key and records the project's new key id. The
// running OperatorRuntime keeps its key until the program restarts.
Status upgrade_to_hardware(const std::filesystem::path& data_dir, crypto::BackendKind backend, std::string_view key_ref,
                           std::string_view hardware_pubkey, std::string_view project_id, std::string_view key_id);

struct PinOutcome {
    enum Kind { Pinned, AlreadyPinned, Mismatch };
    Kind kind = Pinned;
    std::optional<identity::HostPin> stored;  // the pin kept, for Mismatch
};

// Pins the project's Host machine key unless a pin exists: an equal key gives
// AlreadyPinned, another key Mismatch with the stored pin; neither writes the file.
Result<PinOutcome> pin_host(const std::filesystem::path& data_dir, std::string_view project_id,
                            std::string_view machine_id, std::string_view machine_pubkey);

// ---------------------------------------------------------------------------------------
// Owner-enrolment receipts

struct ReceiptBlob {
    std::string op_id;
    std::string machine_id;
    std::string machine_pubkey;
};

// Strict standard base64 of a JSON object with three non-empty texts, surrounding white
// space allowed. Any fault gives none.
std::optional<ReceiptBlob> parse_receipt_blob(std::string_view text);

// ---------------------------------------------------------------------------------------
// The signing runtime

// The current operator session, behind the signing lock.
using SessionSlot = async::Locked<std::optional<crypto::OperatorSession>>;

class OperatorRuntime {
public:
    OperatorRuntime(std::unique_ptr<crypto::OperatorSigner> root, crypto::BackendKind backend_kind);

    // The operator's root key.
    const std::unique_ptr<crypto::OperatorSigner> signer;
    // The current session; all signing holds its lock.
    SessionSlot session;
    // The identity's key store when the runtime was built.
    const crypto::BackendKind backend;

    // Sign under the session lock, opening a new session first when there is none or the
    // current one has reached its end (also for step-up requests).
    async::Task<Result<crypto::OperatorEnvelope>> sign(crypto::CommandToSign command);
    async::Task<Result<crypto::ClientAttestation>> sign_attestation(crypto::AttestationToSign request);

private:
    // With the session lock held.
    Status ensure_session(std::optional<crypto::OperatorSession>& current);
};

// A once-set slot for a runtime: the first successful build is kept; callers that arrive
// while a build runs wait for it; a failed build leaves the slot empty.
class RuntimeSlot {
public:
    RuntimeSlot() = default;
    RuntimeSlot(const RuntimeSlot&) = delete;
    RuntimeSlot& operator=(const RuntimeSlot&) = delete;

    Result<OperatorRuntime*> get_or_build(const std::filesystem::path& data_dir);

private:
    std::mutex build_mutex_;
    std::unique_ptr<OperatorRuntime> owned_;  // under build_mutex_
    std::atomic<OperatorRuntime*> value_{nullptr};
};

// The process-wide slot; never emptied or freed.
RuntimeSlot& RUNTIME();

// The process-wide runtime, built from data_dir on the first successful call; later calls
// ignore data_dir.
Result<OperatorRuntime*> runtime(const std::filesystem::path& data_dir);

}  // namespace orvik::operator_key
