#include <botan/auto_rng.h>
#include <botan/base64.h>
#include <botan/der_enc.h>
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/ed25519.h>
#include <botan/hex.h>
#include <botan/pem.h>
#include <botan/pkcs8.h>
#include <gtest/gtest.h>

#include "operator_crypto/crypto.hpp"
#include "test_util.hpp"

namespace orvik::crypto {
namespace {

using testing::botan_verify;
using testing::node_verify;
using testing::read_file;
using testing::run_command;
using testing::TempDir;
using testing::write_file;

// RFC 6979, appendix A.2.5 (P-256).
constexpr const char* kRfcSecret = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
constexpr const char* kRfcUx = "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6";
constexpr const char* kRfcUy = "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299";
constexpr const char* kP256Order = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";

// The fixed DER before the point in every P-256 SubjectPublicKeyInfo, as base64.
constexpr const char* kSpkiPrefix = "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE";

std::vector<std::uint8_t> hex(const std::string& h) { return Botan::hex_decode(h); }

// A PKCS#8 PEM built by hand around an RFC 5915 key with the given secret bytes, an
// optional stored public key, on the named curve.
std::string pkcs8_pem(const std::vector<std::uint8_t>& secret, const std::vector<std::uint8_t>& point = {},
                      const std::string& curve = "secp256r1", const std::string& label = "PRIVATE KEY") {
    std::vector<std::uint8_t> ec_der;
    Botan::DER_Encoder ec(ec_der);
    ec.start_cons(Botan::SEQUENCE).encode(static_cast<std::size_t>(1)).encode(secret, Botan::OCTET_STRING);
    if (!point.empty()) ec.start_explicit(1).encode(point, Botan::BIT_STRING).end_explicit();
    ec.end_cons();
    std::vector<std::uint8_t> params;
    Botan::DER_Encoder(params).encode(Botan::OID::from_string(curve));
    const Botan::AlgorithmIdentifier alg(Botan::OID::from_string("ECDSA"), params);
    std::vector<std::uint8_t> der;
    Botan::DER_Encoder(der)
        .start_cons(Botan::SEQUENCE)
        .encode(static_cast<std::size_t>(0))
        .encode(alg)
        .encode(ec_der, Botan::OCTET_STRING)
        .end_cons();
    return Botan::PEM_Code::encode(der, label);
}

SoftwareSigner signer_from_secret(const std::string& secret_hex) {
    auto s = SoftwareSigner::from_pkcs8_pem(pkcs8_pem(hex(secret_hex)));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().render());
    return std::move(*s);
}

std::vector<std::uint8_t> pem_der(const std::string& pem) {
    const auto der = Botan::PEM_Code::decode_check_label(pem, "PRIVATE KEY");
    return {der.begin(), der.end()};
}

TEST(SoftwareSigner, Rfc6979KnownAnswers) {
    const SoftwareSigner signer = signer_from_secret(kRfcSecret);
    const auto pub = Botan::base64_decode(*signer.pubkey_b64());
    ASSERT_EQ(pub.size(), 91u);
    EXPECT_EQ(Botan::hex_encode(pub.data() + 26, 65), std::string("04") + kRfcUx + kRfcUy);

    EXPECT_EQ(*signer.sign("sample"),
              "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
              "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
    EXPECT_EQ(*signer.sign("test"),
              "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367"
              "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083");
}

// A command body with the spaces, punctuation and non-ASCII text of real values: canonical
// JSON writes every printable character as itself, the space included. The digest and the
// signature were worked out apart from this code (Python's json and hashlib, and its
// cryptography package's deterministic ECDSA, which gives the RFC's answers above too).
TEST(SoftwareSigner, KnownAnswersOverTextWithSpaces) {
    const nlohmann::ordered_json body = {{"project", "Acme shop"},
                                         {"title", "Spring sale \u2014 landing page"},
                                         {"note", "Ship it after the 3 pm review, not before."},
                                         {"tags", {"draft copy", "q2 launch"}},
                                         {"pages", 12}};
    const std::string text = canonicalize(body);
    EXPECT_EQ(text,
              "{\"note\":\"Ship it after the 3 pm review, not before.\",\"pages\":12,\"project\":\"Acme shop\","
              "\"tags\":[\"draft copy\",\"q2 launch\"],\"title\":\"Spring sale \xe2\x80\x94 landing page\"}");
    const std::string digest = "c88d8c5bba41d1219f9a4334d5339be0f49f1074811e333ef5d650199d0987af";
    EXPECT_EQ(compute_cmd_hash(body), digest);
    EXPECT_EQ(*signer_from_secret(kRfcSecret).sign(text),
              "b5a4a9efe6ee6f72d7d61b784c9c84d1430bda8ccd20a5f97e69460725e93121"
              "220f37ecfcb8050cd91c0d0f6289551c64b3bc7f05b4d0bc31b0e236002c2d56");

    const std::string bytes = command_signed_bytes("op 7", "rename project", digest, "Mira's laptop", "0f3c",
                                                   1700000000, "9a1b", std::string("session one"));
    EXPECT_EQ(bytes, std::string(COMMAND_TAG) + "{\"cmd_hash\":\"" + digest +
                         "\",\"cmd_type\":\"rename project\",\"id\":\"0f3c\",\"machine_id\":\"Mira's laptop\","
                         "\"nonce\":\"9a1b\",\"op_id\":\"op 7\",\"session_id\":\"session one\",\"ts\":1700000000,"
                         "\"v\":1}");
}

TEST(SoftwareSigner, GeneratedKeyTextsAndSignatures) {
    const SoftwareSigner a = SoftwareSigner::generate();
    const SoftwareSigner b = SoftwareSigner::generate();
    const std::string pa = *a.pubkey_b64();
    ASSERT_EQ(pa.size(), 124u);
    EXPECT_TRUE(pa.ends_with("=="));
    EXPECT_TRUE(pa.starts_with(kSpkiPrefix));
    EXPECT_TRUE(b.pubkey_b64()->starts_with(kSpkiPrefix));
    EXPECT_NE(pa, *b.pubkey_b64());
    EXPECT_EQ(a.backend_kind(), BackendKind::software);

    const std::string s1 = *a.sign("message");
    EXPECT_EQ(s1.size(), 128u);
    EXPECT_EQ(s1.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(*a.sign("message"), s1);
    EXPECT_NE(*a.sign("message2"), s1);
    const std::string empty_sig = *a.sign("");
    EXPECT_TRUE(botan_verify(pa, s1, "message"));
    EXPECT_TRUE(botan_verify(pa, empty_sig, ""));
    EXPECT_FALSE(botan_verify(pa, s1, "message2"));
}

TEST(SoftwareSigner, PemFormAndRoundTrip) {
    const SoftwareSigner a = SoftwareSigner::generate();
    const std::string pem = *a.to_pkcs8_pem();
    EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_TRUE(pem.ends_with("\n-----END PRIVATE KEY-----\n"));
    EXPECT_EQ(pem.find('\r'), std::string::npos);
    // 138 bytes of DER: 184 base64 characters in lines of 64, 64 and 56.
    const auto body = pem.substr(28, pem.size() - 28 - 26);
    EXPECT_EQ(body.size(), 64u + 1 + 64 + 1 + 56 + 1);
    EXPECT_TRUE(body.starts_with("MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg"));

    const auto b = SoftwareSigner::from_pkcs8_pem(pem);
    ASSERT_TRUE(b) << b.error().render();
    EXPECT_EQ(*b->pubkey_b64(), *a.pubkey_b64());
    EXPECT_EQ(*b->sign("x"), *a.sign("x"));
    EXPECT_EQ(*b->to_pkcs8_pem(), pem);
}

TEST(SoftwareSigner, SecretWithLeadingZeroByteIsWrittenAs32Bytes) {
    const std::string secret = "00" + std::string(kRfcSecret).substr(2);
    const SoftwareSigner a = signer_from_secret(secret);
    const std::string pem = *a.to_pkcs8_pem();
    const auto der = pem_der(pem);
    ASSERT_EQ(der.size(), 138u);
    EXPECT_EQ(der[34], 0x04);
    EXPECT_EQ(der[35], 0x20);
    EXPECT_EQ(Botan::hex_encode(der.data() + 36, 32), secret);

    const auto b = SoftwareSigner::from_pkcs8_pem(pem);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b->pubkey_b64(), *a.pubkey_b64());

    // The shortened form other encoders write reads back to the same key.
    Botan::AutoSeeded_RNG rng;
    const Botan::ECDSA_PrivateKey botan_key(rng, Botan::EC_Group("secp256r1"), Botan::BigInt("0x" + secret));
    const auto c = SoftwareSigner::from_pkcs8_pem(Botan::PKCS8::PEM_encode(botan_key));
    ASSERT_TRUE(c) << c.error().render();
    EXPECT_EQ(*c->pubkey_b64(), *a.pubkey_b64());
    EXPECT_EQ(*c->to_pkcs8_pem(), pem);
}

TEST(SoftwareSigner, InteroperatesWithOpenssl) {
    TempDir dir;
    // Our key read by openssl: the same public key.
    const SoftwareSigner ours = signer_from_secret("00" + std::string(kRfcSecret).substr(2));
    write_file(dir.path() / "ours.pem", *ours.to_pkcs8_pem());
    const auto pub =
        run_command("openssl pkey -in " + (dir.path() / "ours.pem").string() + " -pubout -outform DER | base64 -w0");
    EXPECT_EQ(pub.out, *ours.pubkey_b64());
    const auto check = run_command("openssl pkey -in " + (dir.path() / "ours.pem").string() + " -check -noout 2>&1");
    EXPECT_EQ(check.status, 0) << check.out;

    // A key made by openssl read by us; its signatures verify with Node.
    const auto gen = run_command("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null");
    ASSERT_EQ(gen.status, 0);
    const auto theirs = SoftwareSigner::from_pkcs8_pem(gen.out);
    ASSERT_TRUE(theirs) << theirs.error().render();
    write_file(dir.path() / "theirs.pem", gen.out);
    const auto their_pub =
        run_command("openssl pkey -in " + (dir.path() / "theirs.pem").string() + " -pubout -outform DER | base64 -w0");
    EXPECT_EQ(their_pub.out, *theirs->pubkey_b64());
    const auto results = node_verify({{*theirs->pubkey_b64(), *theirs->sign("hello"), "hello"},
                                      {*ours.pubkey_b64(), *ours.sign(""), ""},
                                      {*ours.pubkey_b64(), *ours.sign("hello"), "hellO"}});
    EXPECT_EQ(results, (std::vector<bool>{true, true, false}));
}

std::string add_one(const std::string& hex_number) {
    return Botan::hex_encode(Botan::BigInt::encode_1363(Botan::BigInt("0x" + hex_number) + 1, 32));
}

TEST(SoftwareSigner, RefusedKeys) {
    Botan::AutoSeeded_RNG rng;
    const SoftwareSigner good = signer_from_secret(kRfcSecret);
    const auto other_spki = Botan::base64_decode(*SoftwareSigner::generate().pubkey_b64());
    const std::vector<std::uint8_t> other_point(other_spki.begin() + 26, other_spki.end());

    const std::string ed25519 = Botan::PKCS8::PEM_encode(Botan::Ed25519_PrivateKey(rng));
    const std::string p384 = Botan::PKCS8::PEM_encode(Botan::ECDSA_PrivateKey(rng, Botan::EC_Group("secp384r1")));
    const std::string encrypted = Botan::PKCS8::PEM_encode(Botan::ECDSA_PrivateKey(rng, Botan::EC_Group("secp256r1")),
                                                           rng, "password", std::chrono::milliseconds(10));
    const struct {
        const char* name;
        std::string pem;
    } cases[] = {
        {"ed25519", ed25519},
        {"p384", p384},
        {"secret zero", pkcs8_pem(std::vector<std::uint8_t>(32, 0))},
        {"secret n", pkcs8_pem(hex(kP256Order))},
        {"secret n+1", pkcs8_pem(hex(add_one(kP256Order)))},
        {"secret all ones", pkcs8_pem(std::vector<std::uint8_t>(32, 0xff))},
        {"stored public key of another key", pkcs8_pem(hex(kRfcSecret), other_point)},
        {"p256 secret labelled for p384", pkcs8_pem(hex(kRfcSecret), {}, "secp384r1")},
        {"wrong label", pkcs8_pem(hex(kRfcSecret), {}, "secp256r1", "EC PRIVATE KEY")},
        {"encrypted", encrypted},
        {"broken base64", "-----BEGIN PRIVATE KEY-----\nMIGH!!!!\n-----END PRIVATE KEY-----\n"},
        {"garbage der", Botan::PEM_Code::encode(std::vector<std::uint8_t>{1, 2, 3, 4}, "PRIVATE KEY")},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        const auto r = SoftwareSigner::from_pkcs8_pem(c.pem);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_TRUE(r.error().render().starts_with("decode operator pkcs8: ")) << c.name << ": " << r.error().render();
        EXPECT_GT(r.error().render().size(), std::string("decode operator pkcs8: ").size()) << c.name;
    }
    // The same secret with its own public key stored beside it is fine.
    const auto own = Botan::base64_decode(*good.pubkey_b64());
    EXPECT_TRUE(SoftwareSigner::from_pkcs8_pem(pkcs8_pem(hex(kRfcSecret), {own.begin() + 26, own.end()})));
}

TEST(EnsurePubkeyMatches, Rules) {
    const std::string key = *SoftwareSigner::generate().pubkey_b64();
    EXPECT_TRUE(ensure_pubkey_matches(key, std::nullopt));
    EXPECT_TRUE(ensure_pubkey_matches(key, key));

    std::string other = key;
    other[other.size() - 3] = other[other.size() - 3] == 'A' ? 'B' : 'A';
    const auto r = ensure_pubkey_matches(other, key);
    ASSERT_FALSE(r);
    const std::string twelve = key.substr(0, 12);
    EXPECT_EQ(r.error().render(),
              "hardware key mismatch: the keystore returned a different key than the enrolled one (expected " + twelve +
                  "\u2026, got " + twelve + "\u2026) \u2014 likely an orphan from an interrupted upgrade");

    const auto short_texts = ensure_pubkey_matches("abc", std::string("abd"));
    ASSERT_FALSE(short_texts);
    EXPECT_NE(short_texts.error().render().find("(expected abd\u2026, got abc\u2026)"), std::string::npos);
}

TEST(BackendKind, Texts) {
    const std::pair<BackendKind, const char*> table[] = {{BackendKind::software, "software"},
                                                         {BackendKind::secure_enclave, "secure-enclave"},
                                                         {BackendKind::tpm_ncrypt, "tpm-ncrypt"},
                                                         {BackendKind::tpm2, "tpm2"}};
    for (const auto& [kind, text] : table) {
        EXPECT_EQ(to_text(kind), text);
        EXPECT_EQ(backend_kind_from_text(text), kind);
        EXPECT_EQ(nlohmann::ordered_json(kind).dump(), std::string("\"") + text + "\"");
    }
    for (const char* bad : {"TPM2", "Software", "", "tpm2 ", "secure_enclave"})
        EXPECT_FALSE(backend_kind_from_text(bad));
}

}  // namespace
}  // namespace orvik::crypto
