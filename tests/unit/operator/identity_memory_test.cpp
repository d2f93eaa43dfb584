// The operator's software key leaves no copy in memory that is released while the identity
// file is read, changed and written. This program replaces the global allocation functions:
// while a check is armed, every heap block is searched for a marker inside the key just before
// it is freed.

#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "core/text.hpp"
#include "operator/operator_key.hpp"
#include "support/test_env.hpp"

namespace {

constexpr std::string_view kMarker = "Qx7ZmarkerOfTheKeyZ7xQ";

std::atomic<bool> g_armed{false};
std::atomic<int> g_copies{0};

void inspect(void* p) noexcept {
    if (p == nullptr || !g_armed.load(std::memory_order_relaxed)) return;
    if (::memmem(p, ::malloc_usable_size(p), kMarker.data(), kMarker.size()) != nullptr)
        g_copies.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Blocks start zeroed, so a marker found in one was written there during its own life, not
// left by an earlier owner of the memory.
void* operator new(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    std::memset(p, 0, ::malloc_usable_size(p));
    return p;
}
// Kept out of line: inlined, the compiler takes the free() below for a mismatch with new.
[[gnu::noinline]] void operator delete(void* p) noexcept {
    inspect(p);
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    inspect(p);
    std::free(p);
}

namespace {

using namespace orvik;
namespace fs = std::filesystem;

// The number of freed heap blocks that held the marker while `step` ran.
int copies_released_by(const std::function<void()>& step) {
    g_copies = 0;
    g_armed = true;
    step();
    g_armed = false;
    return g_copies.load();
}

// A stand-in software key: what the store does with the text does not depend on it being a
// real PKCS#8 key. The marker sits near the start, so every prefix an outgrown buffer held
// contains it.
// Made once, before any check is armed.
const std::string& fake_key() {
    static const std::string key = "-----BEGIN PRIVATE KEY-----\n" + std::string(kMarker) + std::string(300, 'A') +
                                   "\n-----END PRIVATE KEY-----\n";
    return key;
}

// An identity with the fake key and `pins` pinned Hosts (many pins make a file larger than
// one read).
identity::IdentityFile make_identity(int pins) {
    auto id = identity::IdentityFile::new_software(fake_key(), "pub");
    for (int i = 0; i < pins; ++i)
        id.host_pins["project-" + std::to_string(i)] = {"machine-" + std::to_string(i), std::string(80, 'k')};
    return id;
}

void wipe(std::optional<std::string>& secret) {
    if (secret) text::wipe(*secret);
}

class IdentityMemoryTest : public ::testing::Test {
protected:
    fs::path data_dir() const { return tmp_.path() / "data"; }
    orvik::testing::TempDir tmp_;
};

TEST_F(IdentityMemoryTest, StoreOperationsReleaseNoCopyOfTheKey) {
    struct Case {
        const char* name;
        int pins;
        std::function<void(const fs::path&)> step;
    };
    const std::vector<Case> cases = {
        {"read", 0,
         [](const fs::path& dir) {
             auto id = operator_key::read_identity_file(dir);
             ASSERT_TRUE(id) << id.error().render();
             EXPECT_EQ(id->priv_pkcs8_pem, fake_key());
             wipe(id->priv_pkcs8_pem);
         }},
        {"read a file larger than one read", 2000,
         [](const fs::path& dir) {
             auto id = operator_key::read_identity_file(dir);
             ASSERT_TRUE(id) << id.error().render();
             EXPECT_EQ(id->host_pins.size(), 2000U);
             wipe(id->priv_pkcs8_pem);
         }},
        {"look up", 0, [](const fs::path& dir) { EXPECT_FALSE(operator_key::operator_id_for(dir, "p")); }},
        {"read, change, write", 0,
         [](const fs::path& dir) { ASSERT_TRUE(operator_key::set_operator_id(dir, "p", "op-1")); }},
        {"pin a Host", 0,
         [](const fs::path& dir) {
             auto pinned = operator_key::pin_host(dir, "p", "m", "key");
             ASSERT_TRUE(pinned) << pinned.error().render();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = data_dir() / c.name;
        auto stored = make_identity(c.pins);
        ASSERT_TRUE(operator_key::write_identity_file(dir, stored));
        EXPECT_EQ(copies_released_by([&] { c.step(dir); }), 0);
    }
}

TEST_F(IdentityMemoryTest, SerialisingReleasesNoCopyOfTheKey) {
    const auto id = make_identity(3);
    std::string kept;
    EXPECT_EQ(copies_released_by([&] {
                  auto bytes = id.to_bytes();
                  ASSERT_TRUE(bytes) << bytes.error().render();
                  kept = *bytes;  // a copy kept for the check below, released after it
                  text::wipe(*bytes);
              }),
              0);
    // The key is written in place, as the JSON writer would have written it.
    auto parsed = identity::parse_identity_file(kept);
    ASSERT_TRUE(parsed) << parsed.error().render();
    EXPECT_EQ(*parsed, id);
    text::wipe(kept);
}

TEST_F(IdentityMemoryTest, AFileThatFailsToParseReleasesNoCopyOfTheKey) {
    // The key is read before the member that fails.
    std::string bytes = R"({"key_backend": "software", "priv_pkcs8_pem": ")" + std::string(kMarker) +
                        std::string(200, 'B') + R"(", "pubkey_b64": 5})";
    EXPECT_EQ(copies_released_by([&] { EXPECT_FALSE(identity::parse_identity_file(bytes)); }), 0);
    // The same key cut off inside its string.
    std::string cut = R"({"priv_pkcs8_pem": ")" + std::string(kMarker) + std::string(200, 'B');
    EXPECT_EQ(copies_released_by([&] { EXPECT_FALSE(identity::parse_identity_file(cut)); }), 0);
    text::wipe(bytes);
    text::wipe(cut);
}

}  // namespace
