#include <gtest/gtest.h>

#include "operator/operator_backends.hpp"

using namespace orvik;
using crypto::BackendKind;

namespace {

TEST(MakeSigner, SoftwareIdentities) {
    const auto key = crypto::SoftwareSigner::generate();
    const std::string pem = *key.to_pkcs8_pem();
    const std::string pub = *key.pubkey_b64();

    const auto matching = operator_backends::make_signer(identity::IdentityFile::new_software(pem, pub));
    ASSERT_TRUE(matching) << matching.error().render();
    EXPECT_EQ(*(*matching)->pubkey_b64(), pub);
    EXPECT_EQ((*matching)->backend_kind(), BackendKind::software);
    EXPECT_EQ(*(*matching)->sign("m"), *key.sign("m"));

    // Without a recorded public key there is nothing to compare.
    auto no_pub = identity::IdentityFile::new_software(pem, pub);
    no_pub.pubkey_b64.reset();
    EXPECT_TRUE(operator_backends::make_signer(no_pub));

    const std::string other = *crypto::SoftwareSigner::generate().pubkey_b64();
    const auto mismatch = operator_backends::make_signer(identity::IdentityFile::new_software(pem, other));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().render(),
              "hardware key mismatch: the keystore returned a different key than the enrolled one (expected " +
                  other.substr(0, 12) + "\u2026, got " + pub.substr(0, 12) +
                  "\u2026) \u2014 likely an orphan from an interrupted upgrade");

    const auto bad_pem = operator_backends::make_signer(identity::IdentityFile::new_software("not a key", pub));
    ASSERT_FALSE(bad_pem);
    EXPECT_TRUE(bad_pem.error().render().starts_with("decode operator pkcs8: ")) << bad_pem.error().render();
}

TEST(MakeSigner, RefusedIdentities) {
    identity::IdentityFile no_key;  // software, no private key
    const struct {
        identity::IdentityFile identity;
        const char* message;
    } cases[] = {
        {no_key, "software operator identity has no private key at rest"},
        {identity::IdentityFile::new_hardware(BackendKind::secure_enclave, "r", "p"),
         "this identity uses a macOS Secure Enclave key, unavailable on this platform"},
        {identity::IdentityFile::new_hardware(BackendKind::tpm_ncrypt, "r", "p"),
         "this identity uses a Windows TPM key, unavailable on this platform"},
        {identity::IdentityFile::new_hardware(BackendKind::tpm2, "r", "p"),
         "this identity uses a Linux TPM2 key \u2014 rebuild with the `tpm2` feature on a TPM2 host"},
    };
    for (const auto& c : cases) {
        const auto r = operator_backends::make_signer(c.identity);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().render(), c.message);
    }
}

}  // namespace
