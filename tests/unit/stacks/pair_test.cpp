#include "stacks/pair.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "core/log.hpp"
#include "core/testing.hpp"
#include "core/text.hpp"
#include "support/files.hpp"
#include "support/test_env.hpp"

namespace orvik::pair {
namespace {

namespace fs = std::filesystem;
using testing::file_mode;
using testing::read_file;
using testing::write_file;

MachineConfig sample(bool with_keys) {
    MachineConfig c{"dk-1", "m-1", "Desk \"one\"", "https://lumdar.example", "2024-02-29T07:08:09Z", {}, {}};
    if (with_keys) {
        c.signing_key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
        c.signing_pubkey_b64 = "MCowBQYDK2VwAyEA";
    }
    return c;
}

// ---------------------------------------------------------------------------------------
// The machine file's form

TEST(MachineFile, RendersMembersInOrderWithTwoSpaceIndentAndNoFinalNewline) {
    EXPECT_EQ(render_machine_config(sample(true)),
              "{\n"
              "  \"device_key\": \"dk-1\",\n"
              "  \"machine_id\": \"m-1\",\n"
              "  \"machine_name\": \"Desk \\\"one\\\"\",\n"
              "  \"lumdar_url\": \"https://lumdar.example\",\n"
              "  \"paired_at\": \"2024-02-29T07:08:09Z\",\n"
              "  \"signing_key\": \"-----BEGIN PRIVATE KEY-----\\nAAAA\\n-----END PRIVATE KEY-----\\n\",\n"
              "  \"signing_pubkey_b64\": \"MCowBQYDK2VwAyEA\"\n"
              "}");
}

TEST(MachineFile, LeavesAbsentKeysOut) {
    EXPECT_EQ(render_machine_config(sample(false)),
              "{\n"
              "  \"device_key\": \"dk-1\",\n"
              "  \"machine_id\": \"m-1\",\n"
              "  \"machine_name\": \"Desk \\\"one\\\"\",\n"
              "  \"lumdar_url\": \"https://lumdar.example\",\n"
              "  \"paired_at\": \"2024-02-29T07:08:09Z\"\n"
              "}");
}

TEST(MachineFile, ReadsWhatItWrites) {
    for (bool keys : {false, true}) {
        auto c = parse_machine_config(render_machine_config(sample(keys)));
        ASSERT_TRUE(c) << c.error();
        EXPECT_EQ(*c, sample(keys));
    }
}

TEST(MachineFile, ReadsTheOlderOriginNameAndWritesTheCurrentOne) {
    auto c = parse_machine_config(
        R"({"device_key":"d","machine_id":"m","machine_name":"n","orvikqorlan_url":"https://old.example","paired_at":"t"})");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->lumdar_url, "https://old.example");
    const std::string out = render_machine_config(*c);
    EXPECT_NE(out.find("\"lumdar_url\": \"https://old.example\""), std::string::npos);
    EXPECT_EQ(out.find("orvikqorlan_url"), std::string::npos);
}

TEST(MachineFile, NullKeysAndUnknownMembersAreAccepted) {
    auto c = parse_machine_config(
        R"({"extra":{"x":[1,2]},"device_key":"d","machine_id":"m","machine_name":"n","lumdar_url":"u",)"
        R"("paired_at":"t","signing_key":null,"signing_pubkey_b64":null})");
    ASSERT_TRUE(c) << c.error();
    EXPECT_FALSE(c->signing_key);
    EXPECT_FALSE(c->signing_pubkey_b64);
}

TEST(MachineFile, InvalidFiles) {
    const std::string head = R"({"device_key":"d","machine_id":"m","machine_name":"n",)";
    struct Case {
        std::string text;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {head + R"("lumdar_url":"a","orvikqorlan_url":"b","paired_at":"t"})", "duplicate field `lumdar_url`"},
        {head + R"("orvikqorlan_url":"b","lumdar_url":"a","paired_at":"t"})", "duplicate field `lumdar_url`"},
        {head + R"("lumdar_url":"a"})", "missing field `paired_at`"},
        {head + R"("paired_at":"t"})", "missing field `lumdar_url`"},
        {R"({"device_key":"d","machine_id":"m","machine_name":"n"})", "missing field `lumdar_url`"},
        {head + R"("lumdar_url":"a","paired_at":"t","machine_id":"x"})", "duplicate field `machine_id`"},
        {head + R"("lumdar_url":"a","paired_at":7})", "invalid type: integer `7`, expected a string"},
        {head + R"("lumdar_url":"a","paired_at":"t","signing_key":1})", "invalid type: integer `1`, expected a string"},
        {head + R"("lumdar_url":null,"paired_at":"t"})", "invalid type: null, expected a string"},
        {head + R"("lumdar_url":"a","paired_at":"t"} x)", "trailing characters"},
        {head + R"("lumdar_url":"a","paired_at":"t")", "EOF while parsing an object"},
        {"[]", "invalid type: sequence, expected struct MachineConfig"},  // an object only
        {"\"text\"", "invalid type: string"},
        {"", "EOF while parsing a value"},
    };
    for (const auto& c : cases) {
        auto r = parse_machine_config(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().render().starts_with(c.error_start)) << c.text << " -> " << r.error();
    }
}

// ---------------------------------------------------------------------------------------
// Saving and loading

TEST(MachineFile, SaveWritesMode0600AlsoOverAWiderFile) {
    testing::TempDir dir;
    auto app = testing::make_app(dir.path());
    auto path = machine_config_path(app);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->filename(), "machine.json");

    write_file(*path, "old");
    ::chmod(path->c_str(), 0644);
    ASSERT_TRUE(save_machine_config(app, sample(true)));
    EXPECT_EQ(file_mode(*path), 0600u);
    EXPECT_EQ(read_file(*path), render_machine_config(sample(true)));
    // Nothing is left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(path->parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);

    auto loaded = load_machine_config(app);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, sample(true));
}

TEST(MachineFile, SaveCreatesTheDataDirectory) {
    testing::TempDir dir;
    auto app = testing::make_app(dir.path());
    ASSERT_TRUE(save_machine_config(app, sample(false)));
    auto path = machine_config_path(app);
    EXPECT_EQ(file_mode(*path), 0600u);
}

TEST(MachineFile, SaveFailsWhenTheDataDirectoryCannotBeMade) {
    testing::TempDir dir;
    auto app = testing::make_app(dir.path());
    // A file stands where the data directory's parent should be.
    write_file(dir.path() / "data", "not a directory");
    auto s = save_machine_config(app, sample(false));
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().render().starts_with("create data_dir for machine.json: ")) << s.error();
}

TEST(MachineFile, LoadTurnsEveryProblemIntoNone) {
    testing::TempDir dir;
    auto app = testing::make_app(dir.path());
    EXPECT_FALSE(load_machine_config(app));  // missing
    auto path = *machine_config_path(app);
    for (std::string_view bad : {"", "{", "{\"device_key\":\"d\"}", "\xff\xfe", "null"}) {
        write_file(path, bad);
        EXPECT_FALSE(load_machine_config(app)) << bad;
    }
    fs::remove(path);
    fs::create_directories(path);  // a directory cannot be read as a file
    EXPECT_FALSE(load_machine_config(app));
}

// A machine file that is there but cannot be used counts as no pairing, is kept as it is,
// and is reported at error level with its path and the error: once for each damage, again
// when it changes or comes back after the file was whole.
TEST(MachineFile, ADamagedFileIsReportedOnceForEachDamageAndKept) {
    testing::TempDir dir;
    auto app = testing::make_app(dir.path());
    const auto path = *machine_config_path(app);
    const std::string kLine =
        "ERROR orvik_desktop_lib::pair: machine.json is damaged or unreadable; the machine "
        "counts as not paired until it is fixed or removed path=" +
        path.string() + " err=";
    struct Step {
        std::string name;
        std::function<void()> change;
        bool paired;
        std::optional<std::string> reported;  // the error the line names, when a line is due
    };
    const auto parse_error = [](std::string_view text) { return parse_machine_config(text).error().render(); };
    // clang-format off: one case per row
    const std::vector<Step> steps = {
        {"missing", [] {}, false, std::nullopt},
        {"not JSON", [&] { write_file(path, "{ damaged"); }, false, parse_error("{ damaged")},
        {"read again", [] {}, false, std::nullopt},
        {"damaged otherwise", [&] { write_file(path, "{\"device_key\":\"d\"}"); }, false,
         parse_error("{\"device_key\":\"d\"}")},
        {"whole", [&] { ASSERT_TRUE(save_machine_config(app, sample(false))); }, true, std::nullopt},
        {"not JSON again", [&] { write_file(path, "{ damaged"); }, false, parse_error("{ damaged")},
        {"not UTF-8", [&] { write_file(path, "\xff\xfe"); }, false, "stream did not contain valid UTF-8"},
        {"a folder", [&] { fs::remove(path); fs::create_directories(path); }, false, "Is a directory"},
        {"gone", [&] { fs::remove(path); }, false, std::nullopt},
    };
    // clang-format on
    for (const Step& step : steps) {
        step.change();
        const std::string before = fs::is_regular_file(path) ? read_file(path) : std::string();
        log::Capture capture;
        EXPECT_EQ(load_machine_config(app).has_value(), step.paired) << step.name;
        EXPECT_EQ(machine_config_without_key(app).has_value(), step.paired) << step.name;
        std::size_t lines = 0;
        for (const std::string& line : capture.lines()) {
            if (!line.contains(kLine)) continue;
            ++lines;
            if (step.reported) EXPECT_TRUE(line.contains(*step.reported)) << step.name << "\n" << line;
        }
        EXPECT_EQ(lines, step.reported ? 1u : 0u) << step.name << "\n" << ::testing::PrintToString(capture.lines());
        if (fs::is_regular_file(path)) EXPECT_EQ(read_file(path), before) << step.name;
    }
}

// The reading without the private key follows each change of the file at once, and never
// holds the key.
TEST(MachineFile, ReadingWithoutTheKeyFollowsEveryChangeOfTheFile) {
    testing::TempDir dir;
    auto app = testing::make_app(dir.path());
    const auto path = *machine_config_path(app);
    const auto with_id = [](std::string id) {
        MachineConfig c = sample(true);
        c.machine_id = std::move(id);
        return c;
    };
    struct Step {
        std::string name;
        std::function<void()> change;
        std::optional<std::string> machine_id;  // none: no machine file to answer
    };
    // clang-format off: one case per row
    const std::vector<Step> steps = {
        {"none yet", [] {}, std::nullopt},
        {"saved", [&] { ASSERT_TRUE(save_machine_config(app, with_id("m-1"))); }, "m-1"},
        {"asked again", [] {}, "m-1"},
        {"saved over", [&] { ASSERT_TRUE(save_machine_config(app, with_id("m-2"))); }, "m-2"},
        {"written in place", [&] { write_file(path, render_machine_config(with_id("m-333"))); }, "m-333"},
        {"not JSON", [&] { write_file(path, "{"); }, std::nullopt},
        {"whole again", [&] { write_file(path, render_machine_config(with_id("m-4"))); }, "m-4"},
        {"removed", [&] { fs::remove(path); }, std::nullopt},
        {"saved after the removal", [&] { ASSERT_TRUE(save_machine_config(app, with_id("m-5"))); }, "m-5"},
    };
    // clang-format on
    for (const Step& step : steps) {
        step.change();
        const auto kept = machine_config_without_key(app);
        const auto loaded = load_machine_config(app);
        ASSERT_EQ(kept.has_value(), step.machine_id.has_value()) << step.name;
        ASSERT_EQ(loaded.has_value(), step.machine_id.has_value()) << step.name;
        if (!kept) continue;
        EXPECT_EQ(kept->machine_id, *step.machine_id) << step.name;
        EXPECT_EQ(kept->signing_key, std::nullopt) << step.name;
        EXPECT_EQ(kept->signing_pubkey_b64, loaded->signing_pubkey_b64) << step.name;
        EXPECT_EQ(loaded->signing_key, sample(true).signing_key) << step.name;
    }
}

// ---------------------------------------------------------------------------------------
// Keys

std::vector<std::uint8_t> unhex(std::string_view h) { return *text::parse_hex(h); }

// RFC 8410's example key (section 10.3); its public key is that of section 10.1.
constexpr std::string_view kRfcSeed = "d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842";
constexpr std::string_view kRfcPub = "19bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1";

TEST(MachineKey, EncodingsOfTheRfcExampleKey) {
    auto seed = unhex(kRfcSeed);
    auto pub = unhex(kRfcPub);
    auto der = ed25519_pkcs8_v2_der(std::span<const std::uint8_t, 32>(seed.data(), 32),
                                    std::span<const std::uint8_t, 32>(pub.data(), 32));
    EXPECT_EQ(text::hex_lower(der),
              "3051020101300506032b657004220420"
              "d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842"
              "812100"
              "19bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1");
    auto spki = ed25519_spki_der(std::span<const std::uint8_t, 32>(pub.data(), 32));
    EXPECT_EQ(text::hex_lower(spki), "302a300506032b6570032100" + std::string(kRfcPub));

    auto keys = signing_keypair_from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_EQ(keys->signing_key,
              "-----BEGIN PRIVATE KEY-----\n"
              "MFECAQEwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC\n"
              "gSEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
              "-----END PRIVATE KEY-----\n");
    // The SubjectPublicKeyInfo of RFC 8410 section 10.1, character for character.
    EXPECT_EQ(keys->signing_pubkey_b64, "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=");
}

// Decodes the PEM armour and base64 with libsodium, independently of the code under test.
std::vector<std::uint8_t> b64decode(std::string_view b64) {
    std::vector<std::uint8_t> out(b64.size());
    std::size_t len = 0;
    EXPECT_EQ(sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), "\n", &len, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    out.resize(len);
    return out;
}

TEST(MachineKey, GeneratedKeysReadBackWithAnIndependentImplementation) {
    ASSERT_GE(sodium_init(), 0);
    constexpr std::string_view begin = "-----BEGIN PRIVATE KEY-----\n";
    constexpr std::string_view end = "-----END PRIVATE KEY-----\n";
    std::vector<std::string> seeds;
    for (int round = 0; round < 8; ++round) {
        auto keys = generate_signing_keypair();
        ASSERT_TRUE(keys) << keys.error();
        const std::string& pem = keys->signing_key;
        ASSERT_TRUE(pem.starts_with(begin));
        ASSERT_TRUE(pem.ends_with(end));
        const std::string body = pem.substr(begin.size(), pem.size() - begin.size() - end.size());
        // Lines of 64 characters, the last one shorter, each ending in a line feed.
        EXPECT_EQ(body.find('\n'), 64u);
        EXPECT_EQ(body.size(), 64u + 1 + 48 + 1);
        auto der = b64decode(body);
        ASSERT_EQ(der.size(), 83u);
        EXPECT_EQ(text::hex_lower(std::span(der).first(16)), "3051020101300506032b657004220420");
        EXPECT_EQ(text::hex_lower(std::span(der).subspan(48, 3)), "812100");

        // The seed alone determines the public key; both halves must agree with it.
        unsigned char pk[crypto_sign_PUBLICKEYBYTES];
        unsigned char sk[crypto_sign_SECRETKEYBYTES];
        ASSERT_EQ(crypto_sign_seed_keypair(pk, sk, der.data() + 16), 0);
        EXPECT_EQ(text::hex_lower(std::span(der).subspan(51, 32)), text::hex_lower(std::span(pk)));

        ASSERT_EQ(keys->signing_pubkey_b64.size(), 60u);
        auto spki = b64decode(keys->signing_pubkey_b64);
        ASSERT_EQ(spki.size(), 44u);
        EXPECT_EQ(text::hex_lower(std::span(spki).first(12)), "302a300506032b6570032100");
        EXPECT_EQ(text::hex_lower(std::span(spki).subspan(12)), text::hex_lower(std::span(pk)));

        // A signature made with libsodium from the seed verifies against the SPKI key.
        const unsigned char msg[] = "machine";
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, msg, sizeof msg, sk);
        EXPECT_EQ(crypto_sign_verify_detached(sig, msg, sizeof msg, spki.data() + 12), 0);
        seeds.push_back(text::hex_lower(std::span(der).subspan(16, 32)));
    }
    std::sort(seeds.begin(), seeds.end());
    EXPECT_EQ(std::unique(seeds.begin(), seeds.end()), seeds.end()) << "seeds repeat";
}

// ---------------------------------------------------------------------------------------
// The coordinator's answer

TEST(RedeemAnswer, StatusAndBodyTable) {
    struct Case {
        int status;
        std::string body;
        // Exactly one of these is set.
        std::string accepted_id;
        std::string failed_message;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {200, R"({"machine_id":"m","device_key":"d"})", "m", "", ""},
        {201, R"({"x":1,"device_key":"d","machine_id":"m","y":[null]})", "m", "", ""},
        {299, R"(["m","d"])", "", "", "parse redeem response: invalid type: sequence, expected struct RedeemOk"},
        {403, R"(["code expired"])", "", "redeem failed with HTTP 403 Forbidden", ""},  // an object only
        {200, R"({"machine_id":"m"})", "", "", "parse redeem response: missing field `device_key` at line 1 column 18"},
        {200, "", "", "", "parse redeem response: EOF while parsing a value at line 1 column 0"},
        {200, "null", "", "", "parse redeem response: invalid type: null, expected struct RedeemOk"},
        {200, "7", "", "", "parse redeem response: invalid type: integer `7`, expected struct RedeemOk"},
        {200, R"({"machine_id":"m","device_key":"d","machine_id":"n"})", "", "",
         "parse redeem response: duplicate field `machine_id`"},
        {200, R"({"machine_id":"m","device_key":5})", "", "", "parse redeem response: invalid type: integer `5`"},
        {403, R"({"error":"code expired"})", "", "code expired", ""},
        {400, R"({"error":""})", "", "", ""},
        {400, R"({"error":null})", "", "redeem failed with HTTP 400 Bad Request", ""},
        {409, "42", "", "redeem failed with HTTP 409 Conflict", ""},
        {422, R"({"message":"x"})", "", "redeem failed with HTTP 422 Unprocessable Entity", ""},
        {500, "", "", "redeem failed with HTTP 500 Internal Server Error", ""},
        {502, "<html>", "", "redeem failed with HTTP 502 Bad Gateway", ""},
        {404, "<!doctype html><h1>Not Found</h1>", "", "redeem failed with HTTP 404 Not Found", ""},
        {307, "", "", "redeem failed with HTTP 307 Temporary Redirect", ""},
        {599, "", "", "redeem failed with HTTP 599 <unknown status code>", ""},
        {199, R"({"machine_id":"m","device_key":"d"})", "", "redeem failed with HTTP 199 <unknown status code>", ""},
        {300, R"({"machine_id":"m","device_key":"d"})", "", "redeem failed with HTTP 300 Multiple Choices", ""},
        {401, R"({"error":7})", "", "redeem failed with HTTP 401 Unauthorized", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.status << " " << c.body);
        auto r = interpret_redeem_answer(c.status, c.body);
        if (!c.error_start.empty()) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().render().starts_with(c.error_start)) << r.error();
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        if (!c.accepted_id.empty()) {
            auto* ok = std::get_if<RedeemAccepted>(&*r);
            ASSERT_NE(ok, nullptr);
            EXPECT_EQ(ok->machine_id, c.accepted_id);
            EXPECT_EQ(ok->device_key, "d");
        } else {
            auto* failed = std::get_if<PairCompleted>(&*r);
            ASSERT_NE(failed, nullptr);
            EXPECT_EQ(failed->outcome, PairCompleted::Outcome::failed);
            EXPECT_EQ(failed->message, c.failed_message);
        }
    }
}

TEST(PairCompleted, JsonForms) {
    EXPECT_EQ(PairCompleted::paired("m-1", "Desk").to_json(),
              R"({"outcome":"paired","machine_id":"m-1","machine_name":"Desk"})");
    EXPECT_EQ(PairCompleted::failed("code expired").to_json(), R"({"outcome":"failed","message":"code expired"})");
}

TEST(PairCompleted, EmittingWithoutWindowsOnlyLogs) {
    testing::TempDir dir;
    auto app = testing::make_app(dir.path());
    log::Capture capture;
    emit_completed(app, PairCompleted::failed("x"));  // no shell runs in this test
    EXPECT_TRUE(capture.contains("emit pair_completed failed"));
}

TEST(Pair, NowIsTimestampText) {
    const std::string t = now_iso();
    ASSERT_EQ(t.size(), 20u);
    EXPECT_EQ(t[4], '-');
    EXPECT_EQ(t[10], 'T');
    EXPECT_EQ(t[19], 'Z');
}

}  // namespace
}  // namespace orvik::pair
