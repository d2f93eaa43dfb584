#pragma once
// Helpers shared by the operator signing library's tests: signature checks with Botan and
// with independent verifiers (Node's crypto, the openssl command line), temporary
// directories, and running a command.

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <botan/base64.h>
#include <botan/hex.h>
#include <botan/pubkey.h>
#include <botan/x509_key.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvik::crypto::testing {

// Verifies a 128-hex-character r||s signature over `message` with a base64 SPKI key.
inline bool botan_verify(const std::string& pubkey_b64, const std::string& sig_hex, const std::string& message) {
    const auto der = Botan::base64_decode(pubkey_b64);
    std::unique_ptr<Botan::Public_Key> key(Botan::X509::load_key(std::vector<std::uint8_t>(der.begin(), der.end())));
    Botan::PK_Verifier verifier(*key, "EMSA1(SHA-256)", Botan::IEEE_1363);
    const auto sig = Botan::hex_decode(sig_hex);
    return verifier.verify_message(reinterpret_cast<const std::uint8_t*>(message.data()), message.size(), sig.data(),
                                   sig.size());
}

// A directory removed again at the end of the test.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("orvik-crypto-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary);
    out << content;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct CommandOutput {
    int status = -1;
    std::string out;
};

// Runs a shell command and collects its standard output.
inline CommandOutput run_command(const std::string& command) {
    CommandOutput result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) result.out.append(buf.data(), n);
    result.status = ::pclose(pipe);
    return result;
}

struct VerifyCase {
    std::string pubkey_b64;
    std::string sig_hex;
    std::string message;
};

// Verifies each case with Node's crypto (SPKI DER key, IEEE P1363 signature, SHA-256)
// and returns one result per case.
inline std::vector<bool> node_verify(const std::vector<VerifyCase>& cases) {
    TempDir dir;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& c : cases) {
        list.push_back({{"pub", c.pubkey_b64},
                        {"sig", c.sig_hex},
                        {"msg", Botan::hex_encode(reinterpret_cast<const std::uint8_t*>(c.message.data()),
                                                  c.message.size(), false)}});
    }
    write_file(dir.path() / "cases.json", list.dump());
    write_file(dir.path() / "verify.js", R"JS(
const crypto = require('crypto');
const fs = require('fs');
const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
for (const c of cases) {
  const key = crypto.createPublicKey({ key: Buffer.from(c.pub, 'base64'), format: 'der', type: 'spki' });
  const ok = crypto.verify('sha256', Buffer.from(c.msg, 'hex'),
                           { key, dsaEncoding: 'ieee-p1363' }, Buffer.from(c.sig, 'hex'));
  console.log(ok ? 'true' : 'false');
}
)JS");
    const auto res =
        run_command("node " + (dir.path() / "verify.js").string() + " " + (dir.path() / "cases.json").string());
    std::vector<bool> out;
    std::istringstream lines(res.out);
    for (std::string line; std::getline(lines, line);) out.push_back(line == "true");
    EXPECT_EQ(res.status, 0);
    return out;
}

}  // namespace orvik::crypto::testing
