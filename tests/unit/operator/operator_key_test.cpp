#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "core/async.hpp"
#include "operator/operator_key.hpp"
#include "support/files.hpp"
#include "support/test_env.hpp"

using namespace orvik;
namespace fs = std::filesystem;
using crypto::BackendKind;
using operator_key::PinOutcome;

namespace {

using orvik::testing::file_mode;
using orvik::testing::read_file;
using orvik::testing::write_file;

std::size_t entries_in(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        (void)e;
        ++n;
    }
    return n;
}

class OperatorKeyTest : public ::testing::Test {
protected:
    fs::path data_dir() const { return tmp_.path() / "data"; }
    fs::path file() const { return data_dir() / "operator_identity.json"; }

    // A software identity with a real key, stored in the data directory.
    identity::IdentityFile store_software_identity() {
        const auto key = crypto::SoftwareSigner::generate();
        auto id = identity::IdentityFile::new_software(*key.to_pkcs8_pem(), *key.pubkey_b64());
        EXPECT_TRUE(operator_key::write_identity_file(data_dir(), id));
        return id;
    }

    orvik::testing::TempDir tmp_;
};

TEST_F(OperatorKeyTest, WriteCreatesDirectoriesAndLeaves0600) {
    const auto id = identity::IdentityFile::new_software("pem", "pub");
    const mode_t old_mask = ::umask(0);
    const auto written = operator_key::write_identity_file(data_dir() / "nested", id);
    ::umask(old_mask);
    ASSERT_TRUE(written) << written.error().render();
    const fs::path path = data_dir() / "nested" / "operator_identity.json";
    EXPECT_EQ(read_file(path), *id.to_bytes());
    EXPECT_EQ(file_mode(path), 0600u);
    EXPECT_EQ(entries_in(data_dir() / "nested"), 1u);  // no temporary file left
    const auto back = operator_key::read_identity_file(data_dir() / "nested");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, id);
}

TEST_F(OperatorKeyTest, WriteErrorsCarryTheirStep) {
    fs::create_directories(tmp_.path());
    write_file(tmp_.path() / "plain-file", "x");
    const auto id = identity::IdentityFile::new_software("pem", "pub");
    const auto no_dir = operator_key::write_identity_file(tmp_.path() / "plain-file" / "data", id);
    ASSERT_FALSE(no_dir);
    EXPECT_TRUE(no_dir.error().render().starts_with("create data_dir for operator identity: ")) << no_dir.error();

    fs::create_directories(file());  // the target is a directory: the rename fails
    const auto no_rename = operator_key::write_identity_file(data_dir(), id);
    ASSERT_FALSE(no_rename);
    EXPECT_TRUE(no_rename.error().render().starts_with("write operator_identity.json: ")) << no_rename.error();
    EXPECT_TRUE(fs::is_directory(file()));
    EXPECT_EQ(entries_in(data_dir()), 1u);
}

TEST_F(OperatorKeyTest, LookupsNeverCreateOrFail) {
    EXPECT_FALSE(operator_key::operator_id_for(data_dir(), "p"));
    EXPECT_FALSE(operator_key::op_key_id_for(data_dir(), "p"));
    EXPECT_FALSE(operator_key::pinned_host(data_dir(), "p"));
    EXPECT_FALSE(operator_key::current_backend(data_dir()));
    EXPECT_FALSE(fs::exists(data_dir()));

    fs::create_directories(data_dir());
    write_file(file(), "{\"op_ids\":{\"p\":\"op\"}} trailing");
    EXPECT_FALSE(operator_key::operator_id_for(data_dir(), "p"));
    EXPECT_FALSE(operator_key::current_backend(data_dir()));

    write_file(
        file(),
        R"({"op_ids":{"p":"op"},"op_key_ids":{"p":"k"},"host_pins":{"p":{"machine_id":"m","machine_pubkey":"mk"}}})");
    EXPECT_EQ(operator_key::operator_id_for(data_dir(), "p"), "op");
    EXPECT_EQ(operator_key::op_key_id_for(data_dir(), "p"), "k");
    EXPECT_EQ(operator_key::pinned_host(data_dir(), "p"), (identity::HostPin{"m", "mk"}));
    EXPECT_EQ(operator_key::current_backend(data_dir()), BackendKind::software);  // no key_backend member
    EXPECT_FALSE(operator_key::operator_id_for(data_dir(), "P"));
    EXPECT_FALSE(operator_key::operator_id_for(data_dir(), "p "));

    write_file(file(), R"({"key_backend":"tpm2"})");
    EXPECT_EQ(operator_key::current_backend(data_dir()), BackendKind::tpm2);
}

TEST_F(OperatorKeyTest, UpdatesNeedAnExistingValidFile) {
    const auto missing = operator_key::set_operator_id(data_dir(), "p", "op");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().render().starts_with("read operator identity: ")) << missing.error();
    EXPECT_EQ(missing.error().os_error(), ENOENT);
    EXPECT_FALSE(fs::exists(file()));

    fs::create_directories(data_dir());
    const std::string broken = "{\"op_ids\":{\"p\":1}}";
    write_file(file(), broken);
    const auto invalid = operator_key::set_op_key_id(data_dir(), "p", "k");
    ASSERT_FALSE(invalid);
    EXPECT_TRUE(invalid.error().render().starts_with("parse operator identity: ")) << invalid.error();
    EXPECT_EQ(read_file(file()), broken);
}

TEST_F(OperatorKeyTest, UpdatesReplaceEntries) {
    store_software_identity();
    ASSERT_TRUE(operator_key::set_operator_id(data_dir(), "p", "op-1"));
    ASSERT_TRUE(operator_key::set_operator_id(data_dir(), "p", "op-2"));
    ASSERT_TRUE(operator_key::set_op_key_id(data_dir(), "p", "key-1"));
    EXPECT_EQ(operator_key::operator_id_for(data_dir(), "p"), "op-2");
    EXPECT_EQ(operator_key::op_key_id_for(data_dir(), "p"), "key-1");
    EXPECT_EQ(file_mode(file()), 0600u);
}

TEST_F(OperatorKeyTest, UpgradeToHardwareKeepsIdsAndPins) {
    store_software_identity();
    ASSERT_TRUE(operator_key::set_operator_id(data_dir(), "p", "op"));
    ASSERT_TRUE(operator_key::set_op_key_id(data_dir(), "p", "old-key"));
    ASSERT_TRUE(operator_key::pin_host(data_dir(), "p", "m", "mk"));
    ASSERT_TRUE(operator_key::upgrade_to_hardware(data_dir(), BackendKind::tpm2, "handle", "hwpub", "p", "new-key"));
    const auto id = operator_key::read_identity_file(data_dir());
    ASSERT_TRUE(id);
    EXPECT_EQ(id->key_backend, BackendKind::tpm2);
    EXPECT_EQ(id->key_ref, "handle");
    EXPECT_EQ(id->pubkey_b64, "hwpub");
    EXPECT_FALSE(id->priv_pkcs8_pem);
    EXPECT_EQ(id->op_ids.at("p"), "op");
    EXPECT_EQ(id->op_key_ids.at("p"), "new-key");
    EXPECT_EQ(id->host_pins.at("p"), (identity::HostPin{"m", "mk"}));
    EXPECT_EQ(read_file(file()).find("priv_pkcs8_pem"), std::string::npos);
}

TEST_F(OperatorKeyTest, PinOutcomes) {
    EXPECT_FALSE(operator_key::pin_host(data_dir(), "p", "m", "mk"));  // no file: read error

    store_software_identity();
    const auto first = operator_key::pin_host(data_dir(), "p", "m1", "key-a");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, PinOutcome::Pinned);
    EXPECT_EQ(operator_key::pinned_host(data_dir(), "p"), (identity::HostPin{"m1", "key-a"}));
    const std::string pinned_bytes = read_file(file());

    const auto again = operator_key::pin_host(data_dir(), "p", "m2", "key-a");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kind, PinOutcome::AlreadyPinned);
    EXPECT_EQ(operator_key::pinned_host(data_dir(), "p")->machine_id, "m1");

    const auto other = operator_key::pin_host(data_dir(), "p", "m1", "key-b");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->kind, PinOutcome::Mismatch);
    EXPECT_EQ(other->stored, (identity::HostPin{"m1", "key-a"}));
    EXPECT_EQ(read_file(file()), pinned_bytes);
}

TEST_F(OperatorKeyTest, ConcurrentUpdatesLoseNothing) {
    store_software_identity();
    constexpr int kThreads = 8;
    constexpr int kEach = 4;
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kEach; ++i) {
                const std::string project = "p" + std::to_string(t) + "-" + std::to_string(i);
                if (!operator_key::set_operator_id(data_dir(), project, "op") ||
                    !operator_key::pin_host(data_dir(), project, "m", "k"))
                    ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    const auto id = operator_key::read_identity_file(data_dir());
    ASSERT_TRUE(id);
    EXPECT_EQ(id->op_ids.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(id->host_pins.size(), static_cast<std::size_t>(kThreads * kEach));
}

std::string b64(const std::string& s) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(s[i]) << 16 | static_cast<unsigned char>(s[i + 1]) << 8 |
                           static_cast<unsigned char>(s[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out.push_back(alphabet[(v >> k) & 63]);
    }
    if (i + 1 == s.size()) {
        const unsigned v = static_cast<unsigned char>(s[i]) << 16;
        out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == s.size()) {
        const unsigned v = static_cast<unsigned char>(s[i]) << 16 | static_cast<unsigned char>(s[i + 1]) << 8;
        out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
    }
    return out;
}

TEST(ParseReceiptBlob, Table) {
    // The base64 text ends in one "=" and carries a "/" from the "?>" bytes.
    const std::string json = R"({"op_id":"o?>","machine_id":"m","machine_pubkey":"pk","x":[1]})";
    const std::string good = b64(json);
    ASSERT_TRUE(good.ends_with("=") && !good.ends_with("=="));
    ASSERT_NE(good.find_first_of("+/"), std::string::npos);
    std::string url = good;
    for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    // The character before the padding has two unused low bits, which must be zero.
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string trailing_bits = good;
    char& last = trailing_bits[trailing_bits.size() - 2];
    last = alphabet[alphabet.find(last) | 1];
    ASSERT_NE(trailing_bits, good);

    const struct {
        const char* name;
        std::string text;
        bool ok;
    } cases[] = {
        {"plain", good, true},
        {"surrounding white space", " \t\r\n" + good + "\n\u3000", true},
        {"broken over two lines", good.substr(0, 20) + "\n" + good.substr(20), false},
        {"padding missing", good.substr(0, good.size() - 1), false},
        {"padding doubled", good + "=", false},
        {"url alphabet", url, false},
        {"non-zero trailing bits", trailing_bits, false},
        {"empty op_id", b64(R"({"op_id":"","machine_id":"m","machine_pubkey":"pk"})"), false},
        {"empty machine_pubkey", b64(R"({"op_id":"o","machine_id":"m","machine_pubkey":""})"), false},
        {"missing member", b64(R"({"op_id":"o","machine_id":"m"})"), false},
        {"member given twice", b64(R"({"op_id":"o","op_id":"p","machine_id":"m","machine_pubkey":"k"})"), false},
        {"trailing characters", b64(R"({"op_id":"o","machine_id":"m","machine_pubkey":"k"} x)"), false},
        {"not json", b64("op_id=o"), false},
        {"number member", b64(R"({"op_id":1,"machine_id":"m","machine_pubkey":"k"})"), false},
        {"empty text", "", false},
        {"white space only", "  \n", false},
    };
    for (const auto& c : cases) {
        const auto r = operator_key::parse_receipt_blob(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
    }
    const auto r = operator_key::parse_receipt_blob(good);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->op_id, "o?>");
    EXPECT_EQ(r->machine_id, "m");
    EXPECT_EQ(r->machine_pubkey, "pk");
}

// ---------------------------------------------------------------------------------------
// The runtime

std::atomic<std::int64_t> g_now{1'700'000'000};
std::chrono::system_clock::time_point test_clock() {
    return std::chrono::system_clock::time_point{} + std::chrono::seconds(g_now.load());
}

class OperatorRuntimeTest : public OperatorKeyTest {
protected:
    void SetUp() override {
        g_now = 1'700'000'000;
        crypto::set_wall_clock(&test_clock);
    }
    void TearDown() override { crypto::set_wall_clock(nullptr); }

    crypto::CommandToSign command(bool step_up) {
        crypto::CommandToSign c;
        c.op_id = "op";
        c.cmd_type = "t";
        c.command = nlohmann::ordered_json{{"a", 1}};
        c.machine_id = "m";
        c.step_up = step_up;
        return c;
    }

    async::Runtime rt_{async::Runtime::Options{.task_threads = 2, .blocking_threads = 1}};
};

TEST_F(OperatorRuntimeTest, FirstBuildCreatesOneSoftwareIdentityUnderConcurrentCalls) {
    operator_key::RuntimeSlot slot;
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::vector<operator_key::OperatorRuntime*> got(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            auto r = slot.get_or_build(data_dir());
            if (r) got[i] = *r;
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_NE(got[0], nullptr);
    for (auto* p : got) EXPECT_EQ(p, got[0]);
    EXPECT_EQ(got[0]->backend, BackendKind::software);

    EXPECT_EQ(file_mode(file()), 0600u);
    EXPECT_EQ(entries_in(data_dir()), 1u);
    const auto id = operator_key::read_identity_file(data_dir());
    ASSERT_TRUE(id);
    EXPECT_EQ(id->key_backend, BackendKind::software);
    EXPECT_EQ(id->key_ref, "");
    ASSERT_TRUE(id->priv_pkcs8_pem && id->pubkey_b64);
    EXPECT_EQ(*got[0]->signer->pubkey_b64(), *id->pubkey_b64);
    EXPECT_EQ(read_file(file()).find("\"version\": 2"), 4u);

    // Later calls return the same runtime and look at no directory.
    const fs::path other = tmp_.path() / "other";
    const auto again = slot.get_or_build(other);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, got[0]);
    EXPECT_FALSE(fs::exists(other));
}

TEST_F(OperatorRuntimeTest, ExistingIdentityIsUsed) {
    const auto stored = store_software_identity();
    const std::string before = read_file(file());
    operator_key::RuntimeSlot slot;
    const auto rt = slot.get_or_build(data_dir());
    ASSERT_TRUE(rt) << rt.error().render();
    EXPECT_EQ(*(*rt)->signer->pubkey_b64(), *stored.pubkey_b64);
    EXPECT_EQ(read_file(file()), before);
}

TEST_F(OperatorRuntimeTest, BadFilesFailEveryCallAndAreKept) {
    const auto key = crypto::SoftwareSigner::generate();
    const auto other = crypto::SoftwareSigner::generate();
    const struct {
        const char* name;
        std::string content;
        const char* error_start;
    } cases[] = {
        {"invalid json", "{\"key_backend\":", "parse operator identity: "},
        {"public key of another key",
         *identity::IdentityFile::new_software(*key.to_pkcs8_pem(), *other.pubkey_b64()).to_bytes(),
         "hardware key mismatch: "},
        {"tpm2", R"({"key_backend":"tpm2","key_ref":"h","pubkey_b64":"p"})",
         "this identity uses a Linux TPM2 key \u2014 rebuild with the `tpm2` feature on a TPM2 host"},
        {"software without key", R"({"pubkey_b64":"p"})", "software operator identity has no private key at rest"},
    };
    fs::create_directories(data_dir());
    for (const auto& c : cases) {
        write_file(file(), c.content);
        operator_key::RuntimeSlot slot;
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto r = slot.get_or_build(data_dir());
            ASSERT_FALSE(r) << c.name;
            EXPECT_TRUE(r.error().render().starts_with(c.error_start)) << c.name << ": " << r.error().render();
        }
        EXPECT_EQ(read_file(file()), c.content) << c.name;
        EXPECT_EQ(entries_in(data_dir()), 1u) << c.name;
    }

    // A file that cannot be read at all (here: a directory in its place).
    fs::remove(file());
    fs::create_directories(file());
    operator_key::RuntimeSlot slot;
    const auto r = slot.get_or_build(data_dir());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().render().starts_with("read operator identity: ")) << r.error().render();
    EXPECT_TRUE(fs::is_directory(file()));

    // Once the file is mended, the next call builds.
    fs::remove(file());
    write_file(file(), *identity::IdentityFile::new_software(*key.to_pkcs8_pem(), *key.pubkey_b64()).to_bytes());
    EXPECT_TRUE(slot.get_or_build(data_dir()));
}

TEST_F(OperatorRuntimeTest, UnreadableFileFailsEveryCall) {
    if (::geteuid() == 0) GTEST_SKIP() << "file permissions do not bind root";
    store_software_identity();
    const std::string before = read_file(file());
    ::chmod(file().c_str(), 0);
    operator_key::RuntimeSlot slot;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto r = slot.get_or_build(data_dir());
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().render().starts_with("read operator identity: ")) << r.error().render();
    }
    ::chmod(file().c_str(), 0600);
    EXPECT_EQ(read_file(file()), before);
}

TEST_F(OperatorRuntimeTest, SessionsAreReusedUntilTheirEnd) {
    operator_key::RuntimeSlot slot;
    auto* op = *slot.get_or_build(data_dir());

    // The first call of a process opens a session, even when it is root-signed.
    const auto root_signed = async::block_on(rt_, op->sign(command(true)));
    ASSERT_TRUE(root_signed) << root_signed.error().render();
    EXPECT_FALSE(root_signed->session_cert);
    std::string first_session;
    {
        auto guard = op->session.try_lock();
        ASSERT_TRUE(guard);
        ASSERT_TRUE(**guard);
        EXPECT_EQ((**guard)->iat(), 1'700'000'000u);
        first_session = (**guard)->session_pubkey();
    }

    g_now += 17999;
    const auto a = async::block_on(rt_, op->sign(command(false)));
    const auto b = async::block_on(rt_, op->sign_attestation({"op", "bk", "bn", "m", false}));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->session_cert->session_pubkey, first_session);
    EXPECT_EQ(b->session_cert->session_pubkey, first_session);
    EXPECT_EQ(a->session_cert->sig, b->session_cert->sig);

    g_now += 1;  // the session's exp: a new session
    const auto c = async::block_on(rt_, op->sign(command(false)));
    ASSERT_TRUE(c);
    EXPECT_NE(c->session_cert->session_pubkey, first_session);
    EXPECT_EQ(c->session_cert->iat, 1'700'018'000u);
    EXPECT_EQ(c->session_cert->exp, 1'700'036'000u);
    const auto d = async::block_on(rt_, op->sign_attestation({"op", "bk", "bn", "m", true}));
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->session_cert);
}

TEST_F(OperatorRuntimeTest, ConcurrentSigningSharesOneSession) {
    operator_key::RuntimeSlot slot;
    auto* op = *slot.get_or_build(data_dir());
    constexpr int kCalls = 16;
    std::vector<std::future<Result<crypto::OperatorEnvelope>>> futures;
    for (int i = 0; i < kCalls; ++i)
        futures.push_back(boost::asio::co_spawn(rt_.executor(), op->sign(command(false)), boost::asio::use_future));
    std::set<std::string> sessions;
    std::set<std::string> certs;
    for (auto& f : futures) {
        auto env = f.get();
        ASSERT_TRUE(env);
        sessions.insert(env->session_cert->session_pubkey);
        certs.insert(env->session_cert->sig);
    }
    EXPECT_EQ(sessions.size(), 1u);
    EXPECT_EQ(certs.size(), 1u);
}

TEST_F(OperatorRuntimeTest, UpgradeDoesNotTouchTheRunningRuntime) {
    store_software_identity();
    operator_key::RuntimeSlot slot;
    auto* op = *slot.get_or_build(data_dir());
    const std::string pub = *op->signer->pubkey_b64();
    ASSERT_TRUE(operator_key::upgrade_to_hardware(data_dir(), BackendKind::tpm2, "h", "hw", "p", "k"));
    EXPECT_EQ(operator_key::current_backend(data_dir()), BackendKind::tpm2);
    EXPECT_EQ(op->backend, BackendKind::software);
    EXPECT_EQ(*(*slot.get_or_build(data_dir()))->signer->pubkey_b64(), pub);
}

TEST(OperatorRuntimeGlobal, OneRuntimePerProcess) {
    orvik::testing::TempDir tmp;
    const auto first = operator_key::runtime(tmp.path() / "a");
    ASSERT_TRUE(first) << first.error().render();
    const auto second = operator_key::runtime(tmp.path() / "b");
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(&operator_key::RUNTIME(), &operator_key::RUNTIME());
    EXPECT_FALSE(fs::exists(tmp.path() / "b"));
}

}  // namespace
