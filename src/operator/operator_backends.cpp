/*
 * Builds the signer for an operator identity by switching on its key backend. A software key is
 * read from its PEM and checked against the recorded public key; the hardware backends each return
 * an error that names the key store.
 */
#include "operator/operator_backends.hpp"

namespace orvik::operator_backends {

Result<std::unique_ptr<crypto::OperatorSigner>> make_signer(const identity::IdentityFile& identity) {
    switch (identity.key_backend) {
        case crypto::BackendKind::software: {
            // The PEM is optional in the record, so it must be tested before it is dereferenced
            // below.
            if (!identity.priv_pkcs8_pem) return fail("software operator identity has no private key at rest");
            auto signer = crypto::SoftwareSigner::from_pkcs8_pem(*identity.priv_pkcs8_pem);
            if (!signer) return fail(std::move(signer.error()));
            auto pubkey = signer->pubkey_b64();
            if (!pubkey) return fail(std::move(pubkey.error()));
            // Stops a private key that does not belong to the recorded public key from ever
            // signing.
            if (auto same = crypto::ensure_pubkey_matches(*pubkey, identity.pubkey_b64); !same)
                return fail(std::move(same.error()));
            return std::make_unique<crypto::SoftwareSigner>(std::move(*signer));
        }
        case crypto::BackendKind::secure_enclave:
            return fail("this identity uses a macOS Secure Enclave key, unavailable on this platform");
        case crypto::BackendKind::tpm_ncrypt:
            return fail("this identity uses a Windows TPM key, unavailable on this platform");
        case crypto::BackendKind::tpm2:
            return fail("this identity uses a Linux TPM2 key \u2014 rebuild with the `tpm2` feature on a TPM2 host");
    }
    // Reached only when the stored value equals none of the cases above.
    return fail("unknown operator key backend");
}

}  // namespace orvik::operator_backends
