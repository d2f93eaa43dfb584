#pragma once
// Turns an operator identity into its root signer. Only software keys have a signer on
// this platform; the hardware key stores named in stored identities are refused.

#include <memory>

#include "core/error.hpp"
#include "operator_crypto/crypto.hpp"
#include "operator_crypto/identity.hpp"

namespace orvik::operator_backends {

// The identity's root signer. A software identity needs its private key, and when the
// identity records a public key the key read must match it.
Result<std::unique_ptr<crypto::OperatorSigner>> make_signer(const identity::IdentityFile& identity);

}  // namespace orvik::operator_backends
