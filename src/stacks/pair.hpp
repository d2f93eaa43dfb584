#pragma once
// Pairing this machine with the cloud coordinator, and the machine file `machine.json`
// that records the pairing. The file's presence means the machine is paired.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "shell/app_handle.hpp"

namespace orvik::pair {

// The machine file's record, members in file order.
struct MachineConfig {
    std::string device_key;
    std::string machine_id;
    std::string machine_name;
    std::string lumdar_url;  // also read from the older name `orvikqorlan_url`
    std::string paired_at;
    std::optional<std::string> signing_key;         // PKCS#8 PEM of the machine's Ed25519 key
    std::optional<std::string> signing_pubkey_b64;  // base64 of the public key's SPKI DER

    bool operator==(const MachineConfig&) const = default;
};

// Reads a machine file's text. Errors are the JSON reader's texts.
Result<MachineConfig> parse_machine_config(std::string_view text);
// The file's text: 2-space indent, absent optional members left out, no final newline.
std::string render_machine_config(const MachineConfig& c);

// <app data dir>/machine.json. Error: "resolve app_data_dir".
Result<std::filesystem::path> machine_config_path(const AppHandle& app);
// The machine file, or nullopt when it cannot be resolved, read or parsed. A file that is
// there but cannot be read or parsed is left as it is and logged at error level with its
// path and the error, once for each damage (again when the error changes, or after the file
// was read whole or was missing in between).
std::optional<MachineConfig> load_machine_config(const AppHandle& app);
// load_machine_config without `signing_key` (always none here; the file's text and the key
// are wiped once parsed). The file is read anew at every call.
std::optional<MachineConfig> machine_config_without_key(const AppHandle& app);
// Writes the machine file with permissions 0600, through a temporary file renamed over it,
// so the previous file stays whole when writing fails.
Status save_machine_config(const AppHandle& app, const MachineConfig& c);

// ---------------------------------------------------------------------------------------
// The machine's Ed25519 key

struct SigningKeypair {
    std::string signing_key;         // PEM "PRIVATE KEY" of the PKCS#8 v2 DER
    std::string signing_pubkey_b64;  // base64 of the 44-byte SubjectPublicKeyInfo DER
};

// A fresh key pair from 32 bytes of the system's random source.
Result<SigningKeypair> generate_signing_keypair();
// The key pair for a given 32-byte seed.
Result<SigningKeypair> signing_keypair_from_seed(std::span<const std::uint8_t, 32> seed);

// The DER forms: OneAsymmetricKey version 2 with the seed and the public key (83 bytes),
// and SubjectPublicKeyInfo with id-Ed25519 (44 bytes).
std::vector<std::uint8_t> ed25519_pkcs8_v2_der(std::span<const std::uint8_t, 32> seed,
                                               std::span<const std::uint8_t, 32> public_key);
std::array<std::uint8_t, 44> ed25519_spki_der(std::span<const std::uint8_t, 32> public_key);

// The current time as timestamp text ("2024-02-29T07:08:09Z").
std::string now_iso();

// ---------------------------------------------------------------------------------------
// Redemption

// The outcome of a redemption that reached the coordinator.
struct PairCompleted {
    enum class Outcome { paired, failed };
    Outcome outcome = Outcome::failed;
    std::string machine_id;    // paired
    std::string machine_name;  // paired
    std::string message;       // failed

    static PairCompleted paired(std::string machine_id, std::string machine_name);
    static PairCompleted failed(std::string message);

    // {"outcome":"paired","machine_id":..,"machine_name":..} or {"outcome":"failed","message":..}
    std::string to_json() const;
    json::Value to_value() const;

    bool operator==(const PairCompleted&) const = default;
};

// Sends "pair_completed" with the record to every window. A failure is only logged.
void emit_completed(const AppHandle& app, const PairCompleted& event);

// The coordinator's answer turned into what the flow does with it.
struct RedeemAccepted {
    std::string machine_id;
    std::string device_key;
};
using RedeemAnswer = std::variant<RedeemAccepted, PairCompleted>;

// Reads an answer: 2xx gives the accepted ids or the error "parse redeem response: {}";
// any other status gives a failed PairCompleted with the `error` member of the body, or
// "redeem failed with HTTP <code> <reason>".
Result<RedeemAnswer> interpret_redeem_answer(int status, std::string_view body);

// The coordinator origin used when the page gives none (a build setting).
std::string default_coordinator_origin();

struct RedeemOptions {
    // Total time limit of the request, answer body included.
    std::chrono::milliseconds timeout = std::chrono::seconds(20);
    // Answer bodies beyond this size are not read (taken as empty).
    std::size_t max_body_bytes = 1024 * 1024;
};

// Creates a key pair, redeems `code` at <origin>/api/pair/redeem and, when the coordinator
// accepts, writes the machine file. Returns the outcome (also sent as "pair_completed"),
// or an error for a failure on this side; on every failure the machine file is untouched.
// The origin must be https, or http to a loopback address; redirects are not followed.
async::Task<Result<PairCompleted>> redeem_flow(AppHandle app, std::string code, std::string machine_name,
                                               std::string origin, RedeemOptions options = {});

}  // namespace orvik::pair
