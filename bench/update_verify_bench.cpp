// Release signature check of a 1 GiB archive file: updater::verify_file beside
// libsodium's own BLAKE2b-512 over the same file, read the same way (1 MiB pieces).
// Run through bench/update_verify_bench.sh to see the throughput ratio.

#include <sodium.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/file.hpp"
#include "updater/update_verify.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvik;

constexpr std::size_t kFileSize = std::size_t{1} << 30;

std::string b64(std::span<const std::uint8_t> b) {
    std::string out(sodium_base64_encoded_len(b.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), b.data(), b.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}
std::string b64(std::string_view s) { return b64({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}); }

// A 1 GiB file of pseudo-random bytes with a prehashed minisign signature by a fresh key.
struct Fixture {
    fs::path path;
    std::string pubkey_b64;
    std::string signature_b64;

    Fixture() {
        if (sodium_init() < 0) std::abort();
        const char* dir = std::getenv("ORVIK_BENCH_DIR");
        path = fs::path(dir ? dir : fs::temp_directory_path().string()) /
               ("orvik-verify-bench-" + std::to_string(::getpid()));
        std::vector<std::uint8_t> piece(std::size_t{1} << 20);
        crypto_generichash_state h;
        crypto_generichash_init(&h, nullptr, 0, crypto_generichash_BYTES_MAX);
        std::string all;
        {
            std::FILE* f = std::fopen(path.c_str(), "wb");
            if (!f) std::abort();
            std::array<std::uint8_t, randombytes_SEEDBYTES> seed{};
            for (std::size_t done = 0; done < kFileSize; done += piece.size()) {
                seed[0] = static_cast<std::uint8_t>(done >> 20);
                seed[1] = static_cast<std::uint8_t>(done >> 28);
                randombytes_buf_deterministic(piece.data(), piece.size(), seed.data());
                crypto_generichash_update(&h, piece.data(), piece.size());
                if (std::fwrite(piece.data(), 1, piece.size(), f) != piece.size()) std::abort();
            }
            std::fclose(f);
        }
        std::array<std::uint8_t, 64> hash{};
        crypto_generichash_final(&h, hash.data(), hash.size());

        std::array<std::uint8_t, 32> pk{};
        std::array<std::uint8_t, 64> sk{};
        crypto_sign_keypair(pk.data(), sk.data());
        const std::array<std::uint8_t, 8> id{1, 2, 3, 4, 5, 6, 7, 8};
        std::array<std::uint8_t, 64> sig{};
        crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), sk.data());
        const std::string comment = "timestamp:0\tfile:bench";
        std::vector<std::uint8_t> global_msg(sig.begin(), sig.end());
        global_msg.insert(global_msg.end(), comment.begin(), comment.end());
        std::array<std::uint8_t, 64> global{};
        crypto_sign_detached(global.data(), nullptr, global_msg.data(), global_msg.size(), sk.data());

        std::vector<std::uint8_t> key_line{'E', 'd'}, sig_line{'E', 'D'};
        key_line.insert(key_line.end(), id.begin(), id.end());
        key_line.insert(key_line.end(), pk.begin(), pk.end());
        sig_line.insert(sig_line.end(), id.begin(), id.end());
        sig_line.insert(sig_line.end(), sig.begin(), sig.end());
        pubkey_b64 = b64("untrusted comment: bench key\n" + b64(key_line) + "\n");
        signature_b64 = b64("untrusted comment: bench\n" + b64(sig_line) + "\ntrusted comment: " + comment + "\n" +
                            b64(global) + "\n");
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove(path, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_VerifyFile(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        auto r = updater::verify_file(f.path, f.signature_b64, f.pubkey_b64);
        if (!r) state.SkipWithError(r.error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_Blake2bFile(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<std::uint8_t> buffer(updater::kVerifyPiece);
    for (auto _ : state) {
        crypto_generichash_state h;
        crypto_generichash_init(&h, nullptr, 0, crypto_generichash_BYTES_MAX);
        auto st = file::read_pieces(f.path, buffer, [&](std::span<const std::uint8_t> p) {
            crypto_generichash_update(&h, p.data(), p.size());
        });
        std::array<std::uint8_t, 64> out{};
        crypto_generichash_final(&h, out.data(), out.size());
        benchmark::DoNotOptimize(out);
        if (!st) state.SkipWithError("read failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// Alternating, so both see the same page cache state; the file stays cached after the first run.
BENCHMARK(BM_Blake2bFile)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);
BENCHMARK(BM_VerifyFile)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
