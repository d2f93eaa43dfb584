#pragma once
// The page's operator enrolment commands: the operator public key, the bootstrap of an
// operator with a running project's Host, the record of an owner-enrolment receipt with its
// Host pin; and the hardware key upgrade, which this platform refuses after its checks.
// What they record lives in operator_identity.json in the app data directory.

#include <chrono>
#include <string>

#include "desktop/commands.hpp"
#include "desktop/state.hpp"

namespace orvik::operator_commands {

using shell::Answer;

// The Host route that registers an operator key, and the header that marks the request as
// coming from this program (its value is a build setting).
inline constexpr std::string_view kBootstrapPath = "/api/zelk/operator/bootstrap";
inline constexpr std::string_view kDecryptedByHeader = "x-orvik-decrypted-by";
inline constexpr std::string_view kDecryptedBy = ORVIK_DECRYPTED_BY;

// The bootstrap request carries the project's key: it goes straight to the project's Host
// (no proxy, no redirects) and waits this long at most for the whole exchange.
inline constexpr std::chrono::seconds kBootstrapTimeout{30};
// A longer answer body counts as unreadable.
inline constexpr std::size_t kMaxBootstrapAnswer = 1024 * 1024;

// The operator public key: standard base64 of its SPKI DER. The first use on a machine
// without an identity creates one with a new software key.
async::Task<Answer> operator_pubkey(AppHandle app);

// Registers the operator key with the running project's Host using its one-time token and
// records the operator id (and key id) it assigns: {"operator_id": ...}.
async::Task<Answer> operator_bootstrap(std::string project_id, std::string token, AppHandle app,
                                       state::SharedSupervisor sup);
// The same with the request's time limit given (tests).
async::Task<Answer> bootstrap_with_timeout(std::string project_id, std::string token, AppHandle app,
                                           state::SharedSupervisor sup, async::Duration timeout);

// Pins the receipt's Host key to the project (refusing another key than the pinned one) and
// records its operator id: {"operator_id": ..., "machine_id": ...}.
async::Task<Answer> record_owner_enrollment(std::string project_id, std::string receipt, AppHandle app);

// Checks that the machine holds a software identity, that the project has an operator and
// that the machine is paired; then refuses: this build has no hardware key store.
async::Task<Answer> operator_upgrade_to_hardware(std::string project_id, AppHandle app, state::SharedSupervisor sup);

}  // namespace orvik::operator_commands
