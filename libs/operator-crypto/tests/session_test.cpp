#include <atomic>
#include <barrier>
#include <thread>

#include <botan/ecdsa.h>
#include <botan/hash.h>
#include <botan/system_rng.h>
#include <gtest/gtest.h>

#include "operator_crypto/crypto.hpp"
#include "test_util.hpp"

namespace orvik::crypto {
namespace {

using OJ = nlohmann::ordered_json;
using testing::botan_verify;
using testing::node_verify;
using testing::VerifyCase;

// A root key that counts its signatures and can be told to fail. Told to, it draws a fresh
// random ECDSA nonce for every signature (the program's signers derive it from the key and the
// message), so two signings of the same certificate give two different, equally valid
// signatures: a cache that lets racing callers keep their own certificates shows.
class CountingSigner : public OperatorSigner {
public:
    Result<std::string> pubkey_b64() const override { return Botan::base64_encode(Botan::X509::BER_encode(key_)); }
    Result<std::string> sign(std::string_view message) const override {
        ++calls;
        if (failing) return fail("root key unavailable");
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
        if (!fresh_nonces) {
            Botan::PK_Signer signer(key_, Botan::system_rng(), "EMSA1(SHA-256)", Botan::IEEE_1363);
            const auto sig = signer.sign_message(bytes, message.size(), Botan::system_rng());
            return Botan::hex_encode(sig.data(), sig.size(), false);
        }
        const Botan::EC_Group& g = key_.domain();
        std::vector<Botan::BigInt> ws;
        const Botan::BigInt k = g.random_scalar(Botan::system_rng());
        const Botan::BigInt r = g.mod_order(g.blinded_base_point_multiply_x(k, Botan::system_rng(), ws));
        const auto digest = Botan::HashFunction::create_or_throw("SHA-256")->process(bytes, message.size());
        const Botan::BigInt e(digest.data(), digest.size());
        const Botan::BigInt s = g.multiply_mod_order(g.inverse_mod_order(k),
                                                     g.mod_order(e + g.multiply_mod_order(r, key_.private_value())));
        const auto sig = Botan::BigInt::encode_fixed_length_int_pair(r, s, 32);
        return Botan::hex_encode(sig.data(), sig.size(), false);
    }

    mutable std::atomic<int> calls{0};
    std::atomic<bool> failing{false};
    std::atomic<bool> fresh_nonces{false};
    std::chrono::milliseconds delay{0};

private:
    Botan::ECDSA_PrivateKey key_{Botan::system_rng(), Botan::EC_Group("secp256r1")};
};

// The test clock: seconds since the epoch, settable.
std::atomic<std::int64_t> g_now{1'700'000'000};
std::chrono::system_clock::time_point test_clock() {
    return std::chrono::system_clock::time_point{} + std::chrono::seconds(g_now.load());
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 1'700'000'000;
        set_wall_clock(&test_clock);
    }
    void TearDown() override { set_wall_clock(nullptr); }

    CountingSigner root;
};

std::string cert_signed_bytes(const SessionCert& c) {
    const OJ obj = {{"v", 1},           {"op_id", c.op_id}, {"session_pubkey", c.session_pubkey},
                    {"scope", c.scope}, {"iat", c.iat},     {"exp", c.exp}};
    return std::string(SESSION_CERT_TAG) + canonicalize(obj);
}

std::string envelope_signed_bytes(const OperatorEnvelope& e, const CommandToSign& c) {
    return command_signed_bytes(c.op_id, c.cmd_type, compute_cmd_hash(c.command), c.machine_id, e.id, e.ts, e.nonce,
                                e.session_id);
}

TEST_F(SessionTest, UnlockOpensAFiveHourSession) {
    const auto a = unlock();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->iat(), 1'700'000'000u);
    EXPECT_EQ(a->exp() - a->iat(), 18000u);
    EXPECT_EQ(a->session_pubkey().size(), 124u);
    EXPECT_EQ(*a->key().pubkey_b64(), a->session_pubkey());
    const auto b = unlock();
    EXPECT_NE(b->session_pubkey(), a->session_pubkey());

    g_now = -100;
    const auto early = unlock();
    EXPECT_EQ(early->iat(), 0u);
    EXPECT_EQ(early->exp(), 18000u);
}

TEST_F(SessionTest, CertificatesAreIssuedOncePerOperatorAndKeepTheSessionTimes) {
    const auto session = unlock();
    g_now += 4 * 3600;  // four hours into the session
    const auto c1 = session->cert_for("op-1", root);
    const auto c2 = session->cert_for("op-1", root);
    const auto other = session->cert_for("op-2", root);
    ASSERT_TRUE(c1 && c2 && other);
    EXPECT_EQ(root.calls, 2);
    EXPECT_EQ(*c1, *c2);
    EXPECT_EQ(c1->iat, session->iat());
    EXPECT_EQ(c1->exp, session->exp());
    EXPECT_EQ(c1->v, 1);
    EXPECT_EQ(c1->scope, "operational");
    EXPECT_EQ(other->session_pubkey, c1->session_pubkey);
    EXPECT_EQ(other->iat, c1->iat);
    EXPECT_NE(other->op_id, c1->op_id);
    EXPECT_NE(other->sig, c1->sig);
    EXPECT_TRUE(botan_verify(*root.pubkey_b64(), c1->sig, cert_signed_bytes(*c1)));

    const OJ j = *c1;
    EXPECT_EQ(j.dump(), R"({"exp":)" + std::to_string(c1->exp) + R"(,"iat":)" + std::to_string(c1->iat) +
                            R"(,"op_id":"op-1","scope":"operational","session_pubkey":")" + c1->session_pubkey +
                            R"(","sig":")" + c1->sig + R"(","v":1})");
}

TEST_F(SessionTest, FailedRootSignatureIsNotCached) {
    const auto session = unlock();
    root.failing = true;
    const auto failed = session->cert_for("op", root);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().render(), "root key unavailable");
    root.failing = false;
    const auto ok = session->cert_for("op", root);
    ASSERT_TRUE(ok);
    EXPECT_EQ(root.calls, 2);
    EXPECT_EQ(*session->cert_for("op", root), *ok);
    EXPECT_EQ(root.calls, 2);
}

TEST_F(SessionTest, ConcurrentRequestsForOneOperatorGetOneCertificate) {
    const auto session = unlock();
    root.fresh_nonces = true;
    const auto first = root.sign("same bytes");
    const auto second = root.sign("same bytes");
    ASSERT_TRUE(first && second);
    ASSERT_NE(*first, *second);  // a caller that signed for itself would be told apart
    EXPECT_TRUE(botan_verify(*root.pubkey_b64(), *second, "same bytes"));
    root.calls = 0;
    root.delay = std::chrono::milliseconds(20);  // widen the race window
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::vector<SessionCert> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            auto c = session->cert_for("op", root);
            if (c) got[i] = std::move(*c);
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& c : got) EXPECT_EQ(c, got[0]);
    EXPECT_FALSE(got[0].sig.empty());
    EXPECT_TRUE(botan_verify(*root.pubkey_b64(), got[0].sig, cert_signed_bytes(got[0])));
    // Later callers are answered from the cache.
    const int calls = root.calls;
    EXPECT_EQ(*session->cert_for("op", root), got[0]);
    EXPECT_EQ(root.calls, calls);
}

CommandToSign make_command(bool step_up, std::optional<std::string> session_id = std::nullopt) {
    CommandToSign c;
    c.op_id = "op-7";
    c.cmd_type = "project.rename";
    c.command = OJ{{"name", "Caf\xc3\xa9 \"one\""}, {"n", 1.5}, {"list", OJ::array({1, 2})}};
    c.machine_id = "machine-1";
    c.session_id = std::move(session_id);
    c.step_up = step_up;
    return c;
}

TEST_F(SessionTest, StepUpCommandIsRootSignedWithoutCertificate) {
    const auto session = unlock();
    const CommandToSign cmd = make_command(true);
    const auto env = sign_command(root, *session, cmd);
    ASSERT_TRUE(env);
    EXPECT_FALSE(env->session_cert);
    EXPECT_EQ(env->ts, 1'700'000'000u);
    EXPECT_TRUE(botan_verify(*root.pubkey_b64(), env->sig, envelope_signed_bytes(*env, cmd)));
    // No certificate was issued: the next session-signed call asks the root key once.
    EXPECT_EQ(root.calls, 1);
    ASSERT_TRUE(sign_command(root, *session, make_command(false)));
    EXPECT_EQ(root.calls, 2);

    const OJ j = *env;
    EXPECT_FALSE(j.contains("session_cert"));
    EXPECT_TRUE(j.at("session_id").is_null());
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "nonce", "op_id", "session_id", "sig", "ts", "v"}));
}

TEST_F(SessionTest, SessionSignedCommandChainVerifies) {
    const auto session = unlock();
    const CommandToSign cmd = make_command(false, "sess-1");
    const auto env = sign_command(root, *session, cmd);
    ASSERT_TRUE(env);
    ASSERT_TRUE(env->session_cert);
    const SessionCert& cert = *env->session_cert;
    EXPECT_EQ(cert.session_pubkey, session->session_pubkey());
    EXPECT_EQ(env->id.size(), 32u);
    EXPECT_EQ(env->nonce.size(), 32u);
    EXPECT_NE(env->id, env->nonce);
    EXPECT_EQ(env->session_id, "sess-1");

    const std::string root_pub = *root.pubkey_b64();
    const std::string bytes = envelope_signed_bytes(*env, cmd);
    EXPECT_NE(bytes.find(R"("session_id":"sess-1")"), std::string::npos);
    // Root vouches for the certificate, the certificate's key for the message.
    EXPECT_TRUE(botan_verify(root_pub, cert.sig, cert_signed_bytes(cert)));
    EXPECT_TRUE(botan_verify(cert.session_pubkey, env->sig, bytes));
    EXPECT_FALSE(botan_verify(root_pub, env->sig, bytes));

    const OJ j = *env;
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "nonce", "op_id", "session_cert", "session_id", "sig", "ts", "v"}));
    EXPECT_EQ(j.at("session_cert").size(), 7u);
}

TEST_F(SessionTest, SignaturesVerifyWithAnIndependentVerifier) {
    const auto session = unlock();
    const CommandToSign cmd = make_command(false);
    const auto env = sign_command(root, *session, cmd);
    const auto root_env = sign_command_root(root, cmd);  // step_up clear, root-signed all the same
    AttestationToSign req{"op-7", "browser-key", "browser-nonce", "machine-1", false};
    const auto att = sign_attestation(root, *session, req);
    ASSERT_TRUE(env && root_env && att);
    ASSERT_TRUE(env->session_cert && att->session_cert);
    EXPECT_FALSE(root_env->session_cert);

    const OJ att_obj = {{"v", 1},
                        {"op_id", "op-7"},
                        {"browser_pubkey", "browser-key"},
                        {"browser_session_nonce", "browser-nonce"},
                        {"machine_id", "machine-1"},
                        {"ts", att->ts}};
    const std::string root_pub = *root.pubkey_b64();
    const std::vector<VerifyCase> cases = {
        {root_pub, env->session_cert->sig, cert_signed_bytes(*env->session_cert)},
        {env->session_cert->session_pubkey, env->sig, envelope_signed_bytes(*env, cmd)},
        {root_pub, root_env->sig, envelope_signed_bytes(*root_env, cmd)},
        {att->session_cert->session_pubkey, att->sig, std::string(CLIENT_ATTEST_TAG) + canonicalize(att_obj)},
        // A signature over other bytes is refused.
        {root_pub, root_env->sig, envelope_signed_bytes(*env, cmd)},
    };
    EXPECT_EQ(node_verify(cases), (std::vector<bool>{true, true, true, true, false}));
}

TEST_F(SessionTest, ReservedMembersDoNotChangeTheSignedBytes) {
    const CommandToSign plain = make_command(true);
    CommandToSign annotated = plain;
    annotated.command["__orvik_envelope"] = OJ{{"sig", "abc"}};
    const auto a = sign_root_at(root, plain, 5, "i", "n");
    const auto b = sign_root_at(root, annotated, 5, "i", "n");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->sig, b->sig);  // deterministic signatures over equal bytes
    EXPECT_EQ(envelope_signed_bytes(*a, plain), envelope_signed_bytes(*b, annotated));
}

TEST_F(SessionTest, TwoEnvelopesForOneCommandDiffer) {
    const auto session = unlock();
    const CommandToSign cmd = make_command(false);
    const auto a = sign_command(root, *session, cmd);
    const auto b = sign_command(root, *session, cmd);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->id, b->id);
    EXPECT_NE(a->nonce, b->nonce);
    EXPECT_NE(a->sig, b->sig);
    EXPECT_EQ(a->session_cert, b->session_cert);
}

TEST_F(SessionTest, AttestationModesAndCertificateReuse) {
    const auto session = unlock();
    ASSERT_TRUE(sign_command(root, *session, make_command(false)));
    EXPECT_EQ(root.calls, 1);
    // The certificate for op-7 is cached: the attestation does not ask the root key.
    AttestationToSign req{"op-7", "bk", "bn", "m", false};
    const auto att = sign_attestation(root, *session, req);
    ASSERT_TRUE(att);
    EXPECT_EQ(root.calls, 1);
    ASSERT_TRUE(att->session_cert);
    const OJ j = *att;
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"browser_pubkey", "browser_session_nonce", "machine_id", "op_id",
                                              "session_cert", "sig", "ts", "v"}));

    req.step_up = true;
    const auto root_att = sign_attestation(root, *session, req);
    ASSERT_TRUE(root_att);
    EXPECT_FALSE(root_att->session_cert);
    EXPECT_FALSE(OJ(*root_att).contains("session_cert"));
    EXPECT_EQ(root.calls, 2);
    const OJ obj = {{"v", 1},
                    {"op_id", "op-7"},
                    {"browser_pubkey", "bk"},
                    {"browser_session_nonce", "bn"},
                    {"machine_id", "m"},
                    {"ts", root_att->ts}};
    EXPECT_TRUE(botan_verify(*root.pubkey_b64(), root_att->sig, std::string(CLIENT_ATTEST_TAG) + canonicalize(obj)));
}

TEST_F(SessionTest, CertificateFailureStopsSessionSigning) {
    const auto session = unlock();
    root.failing = true;
    const auto env = sign_command(root, *session, make_command(false));
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().render(), "root key unavailable");
    const auto att = sign_attestation(root, *session, {"op", "bk", "bn", "m", false});
    ASSERT_FALSE(att);
    EXPECT_EQ(att.error().render(), "root key unavailable");
    const auto step_up = sign_command(root, *session, make_command(true));
    ASSERT_FALSE(step_up);
    EXPECT_EQ(step_up.error().render(), "root key unavailable");
}

}  // namespace
}  // namespace orvik::crypto
