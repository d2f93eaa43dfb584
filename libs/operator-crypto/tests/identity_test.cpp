#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "operator_crypto/identity.hpp"
#include "test_util.hpp"

namespace orvik::identity {
namespace {

using crypto::BackendKind;
using crypto::testing::read_file;
using crypto::testing::TempDir;
using crypto::testing::write_file;

constexpr const char* kPem = "-----BEGIN PRIVATE KEY-----\nMIGH\n-----END PRIVATE KEY-----\n";
constexpr const char* kPub = "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE==";

TEST(IdentityFile, NewSoftwareFileFormIsTenLines) {
    const auto bytes = IdentityFile::new_software(kPem, kPub).to_bytes();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes,
              "{\n"
              "  \"version\": 2,\n"
              "  \"key_backend\": \"software\",\n"
              "  \"key_ref\": \"\",\n"
              "  \"priv_pkcs8_pem\": \"-----BEGIN PRIVATE KEY-----\\nMIGH\\n-----END PRIVATE KEY-----\\n\",\n"
              "  \"pubkey_b64\": \"MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE==\",\n"
              "  \"op_ids\": {},\n"
              "  \"op_key_ids\": {},\n"
              "  \"host_pins\": {}\n"
              "}");
}

TEST(IdentityFile, HardwareFormsAndUpgrade) {
    const auto hw = IdentityFile::new_hardware(BackendKind::tpm2, "handle-1", kPub);
    EXPECT_EQ(hw.version, 2u);
    const std::string text = *hw.to_bytes();
    EXPECT_EQ(text.find("priv_pkcs8_pem"), std::string::npos);
    EXPECT_NE(text.find("\"key_backend\": \"tpm2\""), std::string::npos);
    EXPECT_NE(text.find("\"key_ref\": \"handle-1\""), std::string::npos);

    IdentityFile sw = IdentityFile::new_software(kPem, "old");
    sw.version = 1;
    sw.op_ids = {{"p1", "op-1"}, {"p2", "op-2"}};
    sw.op_key_ids = {{"p1", "key-1"}};
    sw.host_pins = {{"p1", {"m1", "mk1"}}};
    const IdentityFile before = sw;
    const IdentityFile up = std::move(sw).to_hardware(BackendKind::secure_enclave, "ref", "new");
    EXPECT_EQ(up.version, 2u);
    EXPECT_EQ(up.key_backend, BackendKind::secure_enclave);
    EXPECT_EQ(up.key_ref, "ref");
    EXPECT_EQ(up.pubkey_b64, "new");
    EXPECT_FALSE(up.priv_pkcs8_pem);
    EXPECT_EQ(up.op_ids, before.op_ids);
    EXPECT_EQ(up.op_key_ids, before.op_key_ids);
    EXPECT_EQ(up.host_pins, before.host_pins);
}

TEST(IdentityFile, RoundTripWithEntries) {
    IdentityFile f = IdentityFile::new_software(kPem, kPub);
    f.op_ids = {{"p\"1", "op-\xc3\xa9"}, {"p2", "op-2"}};
    f.op_key_ids = {{"p1", "k"}};
    f.host_pins = {{"p1", {"m", "pk"}}, {"p2", {"m2", "pk2"}}};
    const auto bytes = f.to_bytes();
    ASSERT_TRUE(bytes);
    EXPECT_NE(bytes->find("\"machine_id\": \"m\",\n      \"machine_pubkey\": \"pk\""), std::string::npos) << *bytes;
    const auto back = parse_identity_file(*bytes);
    ASSERT_TRUE(back) << back.error().render();
    EXPECT_EQ(*back, f);
}

TEST(ParseIdentityFile, DefaultsAndVersion) {
    const auto empty = parse_identity_file(" \n{}\t\r\n");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->version, 2u);
    EXPECT_EQ(empty->key_backend, BackendKind::software);
    EXPECT_EQ(empty->key_ref, "");
    EXPECT_FALSE(empty->priv_pkcs8_pem);
    EXPECT_FALSE(empty->pubkey_b64);
    EXPECT_TRUE(empty->op_ids.empty() && empty->op_key_ids.empty() && empty->host_pins.empty());

    const auto v7 = parse_identity_file(R"({"version":7,"extra":{"deep":[1,2]},"op_ids":{"a":"1","a":"2"}})");
    ASSERT_TRUE(v7) << v7.error().render();
    EXPECT_EQ(v7->version, 2u);
    EXPECT_EQ(v7->op_ids.at("a"), "2");
    const std::string rewritten = *v7->to_bytes();
    EXPECT_NE(rewritten.find("\"version\": 2"), std::string::npos);
    EXPECT_EQ(rewritten.find("extra"), std::string::npos);

    const auto nulls = parse_identity_file(R"({"version":null,"priv_pkcs8_pem":null,"pubkey_b64":null})");
    ASSERT_TRUE(nulls) << nulls.error().render();
    EXPECT_FALSE(nulls->priv_pkcs8_pem);
    EXPECT_FALSE(nulls->pubkey_b64);

    const auto backend = parse_identity_file(R"({"key_backend":"tpm-ncrypt","key_ref":"r"})");
    ASSERT_TRUE(backend);
    EXPECT_EQ(backend->key_backend, BackendKind::tpm_ncrypt);
}

TEST(ParseIdentityFile, RefusedFiles) {
    const struct {
        const char* text;
        const char* message_part;
    } cases[] = {
        {R"({"version":"2"})", "invalid type"},
        {R"({"version":-1})", "u32"},
        {R"({"version":4294967296})", "u32"},
        {R"({"version":1.5})", "u32"},
        {R"({"key_backend":"TPM2"})", "unknown variant `TPM2`"},
        {R"({"key_backend":"Software"})", "unknown variant"},
        {R"({"key_backend":null})", "invalid type"},
        {R"({"key_ref":null})", "invalid type"},
        {R"({"op_ids":{},"op_ids":{}})", "duplicate field `op_ids`"},
        {R"({"op_ids":{"p":1}})", "invalid type"},
        {R"({"op_ids":[]})", "invalid type"},
        {R"({"host_pins":{"p":{"machine_id":"m"}}})", "missing field `machine_pubkey`"},
        {R"({"host_pins":{"p":{"machine_id":"m","machine_pubkey":"k","machine_id":"n"}}})",
         "duplicate field `machine_id`"},
        {R"({"host_pins":{"p":"m"}})", "struct HostPin"},
        {R"("text")", "struct IdentityFile"},
        {R"({} x)", "trailing characters"},
        {R"({"version":2)", "EOF"},
        {"", "EOF"},
    };
    for (const auto& c : cases) {
        const auto r = parse_identity_file(c.text);
        ASSERT_FALSE(r) << c.text;
        const std::string msg = r.error().render();
        EXPECT_TRUE(msg.starts_with("parse operator identity: ")) << msg;
        EXPECT_NE(msg.find(c.message_part), std::string::npos) << c.text << " -> " << msg;
        EXPECT_NE(msg.find(" at line "), std::string::npos) << msg;
    }
    // Unknown members of a pin are skipped.
    const auto pin = parse_identity_file(R"({"host_pins":{"p":{"machine_pubkey":"k","x":1,"machine_id":"m"}}})");
    ASSERT_TRUE(pin) << pin.error().render();
    EXPECT_EQ(pin->host_pins.at("p"), (HostPin{"m", "k"}));
}

TEST(WriteAtomic, WritesTheWholeFileWithPrivateMode) {
    TempDir dir;
    const auto target = dir.path() / "operator_identity.json";
    write_file(target, "old contents that are longer");
    ASSERT_TRUE(write_atomic(target, "new"));
    EXPECT_EQ(read_file(target), "new");
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(write_atomic(target, ""));
    EXPECT_EQ(read_file(target), "");
    // Only the target is left.
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST(WriteAtomic, FailedRenameLeavesTargetAndNoTemporaryFile) {
    TempDir dir;
    const auto target = dir.path() / "operator_identity.json";
    std::filesystem::create_directory(target);
    write_file(target / "inside", "kept");
    const auto r = write_atomic(target, "bytes");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain().size(), 1u);  // the operating system's error, no context
    EXPECT_NE(r.error().os_error(), 0);
    EXPECT_TRUE(std::filesystem::is_directory(target));
    EXPECT_EQ(read_file(target / "inside"), "kept");
    const auto temp = target.string() + ".tmp." + std::to_string(::getpid());
    EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST(WriteAtomic, MissingDirectoryFails) {
    TempDir dir;
    const auto r = write_atomic(dir.path() / "missing" / "operator_identity.json", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_error(), ENOENT);
}

}  // namespace
}  // namespace orvik::identity
