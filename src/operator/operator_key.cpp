/*
 * Keeps the operator's identity file and signs with the key it holds. Lookups read the file afresh
 * each time, while changes run as a read-modify-write cycle under one process-wide mutex. For
 * signing, RuntimeSlot builds an OperatorRuntime once, from the identity on disk or a newly
 * created one, and that runtime opens short-lived sessions as they are needed. Private key text is
 * overwritten as soon as a step is done with it.
 */
#include "operator/operator_key.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <vector>

#include "core/file.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "operator/operator_backends.hpp"

namespace orvik::operator_key {

namespace fs = std::filesystem;

namespace {

fs::path identity_path(const fs::path& data_dir) { return data_dir / IDENTITY_FILE_NAME; }

// Every rewrite of the identity file in this process, from its read to its rename, runs
// under this lock: the temporary file name is per process, and two interleaved
// read-modify-write cycles would lose one update.
std::mutex& file_mutex() {
    // A function-local static is constructed on first use, and the language makes that safe
    // between threads.
    static std::mutex m;
    return m;
}

// Overwrites a secret held in a string before it is released.
void wipe(std::optional<std::string>& secret) {
    // sodium_memzero is not optimised away as a plain memset before a release may be. The reset
    // leaves the optional empty, so wiping twice does no harm.
    if (secret) sodium_memzero(secret->data(), secret->size());
    secret.reset();
}

// One read-modify-write cycle; `change` edits the record.
template <class Change>
Status update(const fs::path& data_dir, Change change) {
    // The mutex is not recursive: `change` must not call anything that takes file_mutex() again,
    // such as set_operator_id() or pin_host().
    std::lock_guard lock(file_mutex());
    auto identity = read_identity_file(data_dir);
    if (!identity) return fail(std::move(identity.error()));
    change(*identity);
    auto written = write_identity_file(data_dir, *identity);
    // Runs before the write's result is returned, so the key text is cleared on failure as well.
    wipe(identity->priv_pkcs8_pem);
    return written;
}

// Reads without file_mutex(). A read or parse error becomes nullopt, so callers cannot tell an
// unusable file from a missing entry. The record they get no longer carries the private key.
std::optional<identity::IdentityFile> lookup(const fs::path& data_dir) {
    auto identity = read_identity_file(data_dir);
    if (!identity) return std::nullopt;
    wipe(identity->priv_pkcs8_pem);
    return std::move(*identity);
}

// Returns a copy of the entry, since the map belongs to a record that dies when the calling lookup
// returns.
template <class Map>
auto find_entry(const Map& map, std::string_view project_id) -> std::optional<typename Map::mapped_type> {
    auto it = map.find(std::string(project_id));
    if (it == map.end()) return std::nullopt;
    return it->second;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The identity file

Result<identity::IdentityFile> read_identity_file(const fs::path& data_dir) {
    auto text = file::read_secret_text(identity_path(data_dir));
    if (!text) return fail(std::move(text.error()).context("read operator identity"));
    auto identity = identity::parse_identity_file(*text);
    // The raw text contains the private key of a software identity; it is cleared whether or not
    // the parse succeeded.
    sodium_memzero(text->data(), text->size());
    return identity;
}

// Takes no lock itself: the callers here already hold file_mutex(), and locking it again would
// deadlock.
Status write_identity_file(const fs::path& data_dir, const identity::IdentityFile& identity) {
    if (auto st = file::create_dirs(data_dir, "create data_dir for operator identity"); !st) return st;
    auto bytes = identity.to_bytes();
    if (!bytes) return fail(std::move(bytes.error()));
    const fs::path path = identity_path(data_dir);
    auto written = identity::write_atomic(path, *bytes);
    // Cleared before the result is checked, so the early return below leaves no serialised key
    // behind.
    sodium_memzero(bytes->data(), bytes->size());
    if (!written) return fail(std::move(written.error()).context("write operator_identity.json"));
    // The file was created 0600; this also narrows a mode the creation mask left wider.
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) ::chmod(path.c_str(), 0600);
    return {};
}

std::optional<std::string> operator_id_for(const fs::path& data_dir, std::string_view project_id) {
    auto identity = lookup(data_dir);
    return identity ? find_entry(identity->op_ids, project_id) : std::nullopt;
}

std::optional<std::string> op_key_id_for(const fs::path& data_dir, std::string_view project_id) {
    auto identity = lookup(data_dir);
    return identity ? find_entry(identity->op_key_ids, project_id) : std::nullopt;
}

std::optional<identity::HostPin> pinned_host(const fs::path& data_dir, std::string_view project_id) {
    auto identity = lookup(data_dir);
    return identity ? find_entry(identity->host_pins, project_id) : std::nullopt;
}

std::optional<crypto::BackendKind> current_backend(const fs::path& data_dir) {
    auto identity = lookup(data_dir);
    if (!identity) return std::nullopt;
    return identity->key_backend;
}

Status set_operator_id(const fs::path& data_dir, std::string_view project_id, std::string_view operator_id) {
    return update(data_dir, [&](identity::IdentityFile& f) {
        // An id already stored for the project is replaced; other projects' entries stay.
        f.op_ids.insert_or_assign(std::string(project_id), std::string(operator_id));
    });
}

Status set_op_key_id(const fs::path& data_dir, std::string_view project_id, std::string_view key_id) {
    return update(data_dir, [&](identity::IdentityFile& f) {
        f.op_key_ids.insert_or_assign(std::string(project_id), std::string(key_id));
    });
}

Status upgrade_to_hardware(const fs::path& data_dir, crypto::BackendKind backend, std::string_view key_ref,
                           std::string_view hardware_pubkey, std::string_view project_id, std::string_view key_id) {
    return update(data_dir, [&](identity::IdentityFile& f) {
        // Overwritten first, so the record that to_hardware() consumes no longer holds the
        // software key.
        wipe(f.priv_pkcs8_pem);
        f = std::move(f).to_hardware(backend, std::string(key_ref), std::string(hardware_pubkey));
        // The new backend and its key id go out in the same write, so the file does not show one
        // without the other.
        f.op_key_ids.insert_or_assign(std::string(project_id), std::string(key_id));
    });
}

// Pins a project's host on first contact and compares on later ones. It does not use update(),
// because only a new pin needs a write. A mismatch is a successful Result whose kind the caller
// must check; an error means the file could not be read or written.
Result<PinOutcome> pin_host(const fs::path& data_dir, std::string_view project_id, std::string_view machine_id,
                            std::string_view machine_pubkey) {
    std::lock_guard lock(file_mutex());
    auto identity = read_identity_file(data_dir);
    if (!identity) return fail(std::move(identity.error()));
    PinOutcome outcome;
    if (auto it = identity->host_pins.find(std::string(project_id)); it != identity->host_pins.end()) {
        // Only the public key decides. With (m1, K1) pinned, (m2, K1) gives AlreadyPinned, while
        // (m1, K2) gives Mismatch with (m1, K1) in `stored`; the file stays untouched in both
        // cases.
        if (it->second.machine_pubkey == machine_pubkey) {
            outcome.kind = PinOutcome::AlreadyPinned;
        } else {
            outcome.kind = PinOutcome::Mismatch;
            outcome.stored = it->second;
        }
    } else {
        identity->host_pins.insert_or_assign(std::string(project_id),
                                             identity::HostPin{std::string(machine_id), std::string(machine_pubkey)});
        if (auto written = write_identity_file(data_dir, *identity); !written) {
            wipe(identity->priv_pkcs8_pem);
            return fail(std::move(written.error()));
        }
        // Reported only after the write succeeded, so Pinned means the pin is on disk.
        outcome.kind = PinOutcome::Pinned;
    }
    wipe(identity->priv_pkcs8_pem);
    return outcome;
}

// ---------------------------------------------------------------------------------------
// Receipts

std::optional<ReceiptBlob> parse_receipt_blob(std::string_view text) {
    const std::string_view b64 = text::trim_white_space(text);
    // Standard alphabet, canonical padding required, zero trailing bits, nothing else.
    std::vector<unsigned char> bytes(b64.size() / 4 * 3 + 3);
    // The buffer above is large enough for any length: 8 characters give 8 / 4 * 3 + 3 = 9 bytes
    // for at most 6 decoded ones, and the extra 3 cover a length that the division rounds down.
    std::size_t len = 0;
    if (sodium_base642bin(bytes.data(), bytes.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    const std::string_view decoded(reinterpret_cast<const char*>(bytes.data()), len);

    ReceiptBlob receipt;
    const std::array<json::Field, 3> fields = {
        json::bind_field("op_id", true, receipt.op_id),
        json::bind_field("machine_id", true, receipt.machine_id),
        json::bind_field("machine_pubkey", true, receipt.machine_pubkey),
    };
    if (!json::parse_object(decoded, "ReceiptBlob", fields)) return std::nullopt;
    // A field can be present and still be empty; one such field refuses the whole receipt.
    if (receipt.op_id.empty() || receipt.machine_id.empty() || receipt.machine_pubkey.empty()) return std::nullopt;
    return receipt;
}

// ---------------------------------------------------------------------------------------
// The signing runtime

OperatorRuntime::OperatorRuntime(std::unique_ptr<crypto::OperatorSigner> root, crypto::BackendKind backend_kind)
    : signer(std::move(root)), backend(backend_kind) {}

// The caller must hold the session lock, since `current` may be replaced here. A session ends at
// its expiry second: with exp 100 it is kept at 99 and renewed at 100. If the unlock fails,
// `current` stays as it was and the next call tries again.
Status OperatorRuntime::ensure_session(std::optional<crypto::OperatorSession>& current) {
    if (current && current->exp() > crypto::now_secs()) return {};
    auto fresh = crypto::unlock();
    if (!fresh) return fail(std::move(fresh.error()));
    current = std::move(*fresh);  // the old session's key is wiped as it goes
    return {};
}

async::Task<Result<crypto::OperatorEnvelope>> OperatorRuntime::sign(crypto::CommandToSign command) {
    // Held until the signature is made, so no concurrent call can replace the session while it is
    // in use. sign_attestation() shares the same lock and session.
    auto guard = co_await session.lock();
    if (auto ready = ensure_session(*guard); !ready) co_return fail(std::move(ready.error()));
    co_return crypto::sign_command(*signer, **guard, command);
}

async::Task<Result<crypto::ClientAttestation>> OperatorRuntime::sign_attestation(crypto::AttestationToSign request) {
    auto guard = co_await session.lock();
    if (auto ready = ensure_session(*guard); !ready) co_return fail(std::move(ready.error()));
    co_return crypto::sign_attestation(*signer, **guard, request);
}

namespace {

// Reads the identity, or creates a fresh software identity when the file does not exist.
Result<identity::IdentityFile> load_or_create_identity(const fs::path& data_dir) {
    // Covers the read and the write together; otherwise two callers could both find no file, and
    // the second would overwrite the first one's new key.
    std::lock_guard lock(file_mutex());
    auto existing = read_identity_file(data_dir);
    // An unreadable or invalid file is kept as it is: replacing it would lose the
    // operator's key, ids and pins.
    if (existing || existing.error().os_error() != ENOENT) return existing;

    const crypto::SoftwareSigner key = crypto::SoftwareSigner::generate();
    auto pem = key.to_pkcs8_pem();
    if (!pem) return fail(std::move(pem.error()));
    auto pubkey = key.pubkey_b64();
    if (!pubkey) {
        // The PEM is not yet part of a record here, so it is cleared by hand.
        sodium_memzero(pem->data(), pem->size());
        return fail(std::move(pubkey.error()));
    }
    identity::IdentityFile fresh = identity::IdentityFile::new_software(std::move(*pem), std::move(*pubkey));
    // The new identity is handed out only once it is stored; a key that existed in memory alone
    // would be lost with the process.
    if (auto written = write_identity_file(data_dir, fresh); !written) {
        wipe(fresh.priv_pkcs8_pem);
        return fail(std::move(written.error()));
    }
    return fresh;
}

Result<std::unique_ptr<OperatorRuntime>> build_runtime(const fs::path& data_dir) {
    auto identity = load_or_create_identity(data_dir);
    if (!identity) return fail(std::move(identity.error()));
    auto signer = operator_backends::make_signer(*identity);
    // The signer has read the key by now; wiping before the check below covers the failure path
    // too.
    wipe(identity->priv_pkcs8_pem);
    if (!signer) return fail(std::move(signer.error()));
    return std::make_unique<OperatorRuntime>(std::move(*signer), identity->key_backend);
}

}  // namespace

// Double-checked creation: once built, the runtime is returned without locking, and data_dir then
// has no effect. A failed build stores nothing, so the next call tries again. The slot keeps
// ownership of the returned pointer.
Result<OperatorRuntime*> RuntimeSlot::get_or_build(const fs::path& data_dir) {
    if (OperatorRuntime* built = value_.load(std::memory_order_acquire)) return built;
    std::lock_guard lock(build_mutex_);
    // Another thread may have finished the build while this one waited for the mutex.
    if (OperatorRuntime* built = value_.load(std::memory_order_acquire)) return built;
    auto fresh = build_runtime(data_dir);
    if (!fresh) return fail(std::move(fresh.error()));
    owned_ = std::move(*fresh);
    // Published last: the release store pairs with the acquire load above, so a thread that sees
    // the pointer also sees the finished runtime.
    value_.store(owned_.get(), std::memory_order_release);
    return owned_.get();
}

RuntimeSlot& RUNTIME() {
    // Never destroyed: signing may still run on worker threads while the process exits.
    static RuntimeSlot* const slot = new RuntimeSlot();
    return *slot;
}

Result<OperatorRuntime*> runtime(const fs::path& data_dir) { return RUNTIME().get_or_build(data_dir); }

}  // namespace orvik::operator_key
