// Operator signing: signatures and verifications per second (P-256, SHA-256), whole
// command signing, and canonicalization of a 10 KB command body.
// Run through bench/crypto_bench.sh to see the rates beside `openssl speed ecdsap256`.

#include <benchmark/benchmark.h>
#include <botan/base64.h>
#include <botan/hex.h>
#include <botan/pubkey.h>
#include <botan/x509_key.h>

#include "operator_crypto/crypto.hpp"

namespace {

using namespace orvik::crypto;
using OJ = nlohmann::ordered_json;

// A command body of about 10 KB: nested objects, arrays, text with escapes, numbers.
OJ command_body_10kb() {
    OJ body = OJ::object();
    // nlohmann's ordered_json keeps keys in insertion order, so the keys of this body reach
    // canonicalize() in the order written here, not sorted.
    body["__orvik_envelope"] = OJ{{"sig", std::string(128, 'a')}};
    OJ rows = OJ::array();
    // The size test serializes all rows so far on every pass, which is slow but runs before any
    // timed loop. It stops at the first row that brings the array to 10,000 bytes or more, so the
    // finished body is a little larger once the envelope and name are counted.
    for (int i = 0; rows.dump().size() < 10'000; ++i) {
        // Quotes, a tab and a two-byte UTF-8 letter put both escaped and non-ASCII text in every
        // row. The weights are exact binary fractions, such as 0.375 for row 3.
        rows.push_back(OJ{{"title", "Row \"" + std::to_string(i) + "\"\twith caf\xc3\xa9"},
                          {"id", i},
                          {"weight", i * 0.125},
                          {"tags", OJ::array({"alpha", "beta", "gamma"})},
                          {"meta", OJ{{"z", nullptr}, {"a", true}, {"m", -i}}}});
    }
    body["rows"] = std::move(rows);
    body["name"] = "project";
    return body;
}

// Two fields are random, so each call gives a different message. Callers build it once, before
// their loop, to keep that cost out of the rate.
std::string typical_signed_bytes() {
    return command_signed_bytes("op-" + std::string(32, '1'), "project.rename", std::string(64, 'c'),
                                std::string(32, 'm'), random_hex(), 1'700'000'000, random_hex(), std::nullopt);
}

void BM_Sign(benchmark::State& state) {
    // Static, so the four-thread run signs with one shared key; the language makes the first
    // thread generate it while the others wait. Each thread still has its own message.
    static const SoftwareSigner signer = SoftwareSigner::generate();
    const std::string msg = typical_signed_bytes();
    for (auto _ : state) benchmark::DoNotOptimize(signer.sign(msg));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Sign);
// With several threads the rate is taken from wall-clock time, so it shows what the threads
// achieve together.
BENCHMARK(BM_Sign)->Threads(4)->UseRealTime();

void BM_Verify(benchmark::State& state) {
    const SoftwareSigner signer = SoftwareSigner::generate();
    const std::string msg = typical_signed_bytes();
    const auto sig = Botan::hex_decode(*signer.sign(msg));
    const auto der = Botan::base64_decode(*signer.pubkey_b64());
    std::unique_ptr<Botan::Public_Key> key(Botan::X509::load_key(std::vector<std::uint8_t>(der.begin(), der.end())));
    // The signature is raw r and s side by side, not DER, hence IEEE_1363. The verifier hashes the
    // message itself, so it gets the plain bytes. Key parsing stays outside the loop.
    Botan::PK_Verifier verifier(*key, "EMSA1(SHA-256)", Botan::IEEE_1363);
    for (auto _ : state) {
        const bool ok = verifier.verify_message(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size(),
                                                sig.data(), sig.size());
        if (!ok) state.SkipWithError("signature did not verify");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Verify);

void BM_SignCommand(benchmark::State& state) {
    const SoftwareSigner root = SoftwareSigner::generate();
    const auto session = unlock();
    CommandToSign cmd;
    cmd.op_id = "op-1";
    cmd.cmd_type = "project.rename";
    cmd.command = OJ{{"name", "new name"}};
    cmd.machine_id = "machine";
    for (auto _ : state) benchmark::DoNotOptimize(sign_command(root, *session, cmd));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignCommand);

void BM_Canonicalize10KB(benchmark::State& state) {
    const OJ body = command_body_10kb();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = canonicalize(body);
        // Counts canonical output bytes, so the reported throughput is text produced.
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Canonicalize10KB);

void BM_CommandHash10KB(benchmark::State& state) {
    const OJ body = command_body_10kb();
    for (auto _ : state) benchmark::DoNotOptimize(compute_cmd_hash(body));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommandHash10KB);

}  // namespace

BENCHMARK_MAIN();
