// Pairing against the coordinator stand-in: a real Node.js HTTP server on 127.0.0.1 whose
// answer is chosen by the pairing code.

#include "stacks/pair.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/http.hpp"
#include "core/log.hpp"
#include "core/net.hpp"
#include "core/process.hpp"
#include "core/testing.hpp"
#include "support/coordinator.hpp"
#include "support/files.hpp"
#include "support/hostile_urls.hpp"
#include "support/test_env.hpp"

namespace orvik::pair {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Coordinator;
using testing::file_mode;
using testing::read_file;
using testing::write_file;

class PairRedeemTest : public testing::AppTest {
protected:
    static void SetUpTestSuite() {
        rt_ = new async::Runtime();
        coordinator_ = new Coordinator(*rt_);
    }
    static void TearDownTestSuite() {
        delete coordinator_;
        delete rt_;
    }
    void SetUp() override { path_ = *machine_config_path(app_); }

    Result<PairCompleted> redeem(std::string code, std::string origin, RedeemOptions options = {}) {
        return async::block_on(*rt_, redeem_flow(app_, std::move(code), "Desk one", std::move(origin), options));
    }

    // An existing pairing that every failure must leave exactly as it was.
    std::string write_existing() {
        MachineConfig old{"dk-old", "m-old", "Old", "https://old.example", "2023-01-01T00:00:00Z", "pem", "pub"};
        EXPECT_TRUE(save_machine_config(app_, old));
        return read_file(path_);
    }

    static inline async::Runtime* rt_ = nullptr;
    static inline Coordinator* coordinator_ = nullptr;
    fs::path path_;
};

TEST_F(PairRedeemTest, PairsAndWritesTheMachineFile) {
    log::Capture capture;
    auto before = coordinator_->requests().size();
    auto r = redeem("ok", coordinator_->origin() + "///");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->outcome, PairCompleted::Outcome::paired);
    EXPECT_TRUE(r->machine_id.starts_with("m-"));
    EXPECT_EQ(r->machine_name, "Desk one");

    ASSERT_TRUE(fs::exists(path_));
    EXPECT_EQ(file_mode(path_), 0600u);
    auto c = load_machine_config(app_);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->machine_id, r->machine_id);
    EXPECT_EQ(c->device_key, "dk-" + r->machine_id.substr(2));
    EXPECT_EQ(c->machine_name, "Desk one");
    EXPECT_EQ(c->lumdar_url, coordinator_->origin());
    EXPECT_TRUE(std::regex_match(c->paired_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    ASSERT_TRUE(c->signing_key && c->signing_pubkey_b64);

    // Exactly the code and the public key went out, to the base without its slashes.
    auto requests = coordinator_->requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& sent = requests.back();
    EXPECT_EQ(sent["method"], "POST");
    EXPECT_EQ(sent["path"], "/api/pair/redeem");
    EXPECT_EQ(sent["headers"]["content-type"], "application/json");
    EXPECT_EQ(sent["body"], R"({"code":"ok","machine_pubkey":")" + *c->signing_pubkey_b64 + "\"}");

    EXPECT_TRUE(capture.contains("machine paired via device-flow; machine.json written"));
    EXPECT_TRUE(capture.contains("machine_id=" + r->machine_id));
    EXPECT_TRUE(capture.contains("emit pair_completed failed"));  // no window in this test

    // OpenSSL (through Node.js) derives the same public key from the stored seed. It does not
    // read the version 2 form itself, so the seed is rewrapped in the version 1 form.
    const std::string script = R"(
        const c = require('crypto'); const fs = require('fs');
        const m = JSON.parse(fs.readFileSync(process.argv[1], 'utf8'));
        const der = Buffer.from(m.signing_key.replace(/-----[A-Z ]+-----/g, '').replace(/\n/g, ''), 'base64');
        if (der.length !== 83) throw new Error('length ' + der.length);
        const v1 = Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), der.subarray(16, 48)]);
        const key = c.createPrivateKey({ key: v1, format: 'der', type: 'pkcs8' });
        const spki = c.createPublicKey(key).export({ type: 'spki', format: 'der' });
        const inner = Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'), der.subarray(51)]);
        process.stdout.write(spki.toString('base64') + ' ' + inner.toString('base64'));
    )";
    process::Command node("/usr/bin/node");
    node.arg("-e").arg(script).arg(path_.string()).set_stdout(process::Stdio::piped());
    auto out = async::block_on(*rt_, process::run(std::move(node), 20s));
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE(out->status.success());
    // Derived from the seed, and as carried inside the private key document: both the same.
    EXPECT_EQ(out->stdout_text, *c->signing_pubkey_b64 + " " + *c->signing_pubkey_b64);
}

TEST_F(PairRedeemTest, ExtraMembersAreIgnoredAndAnEarlierPairingIsReplaced) {
    write_existing();
    auto r = redeem("ok-extra", coordinator_->origin());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, PairCompleted::paired("m-extra", "Desk one"));
    auto c = load_machine_config(app_);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->machine_id, "m-extra");
    EXPECT_EQ(c->device_key, "dk-extra");
    EXPECT_EQ(file_mode(path_), 0600u);
}

// Every failure, with and without an earlier pairing: the result, and the machine file
// unchanged to the byte (or still absent).
TEST_F(PairRedeemTest, FailuresLeaveTheMachineFileAlone) {
    struct Case {
        std::string code;
        std::string failed_message;  // a "failed" outcome with this message, or:
        std::string error_start;     // an error starting with this
    };
    const std::vector<Case> cases = {
        {"refused", "code expired", ""},
        {"refused-empty", "", ""},
        {"refused-null", "redeem failed with HTTP 400 Bad Request", ""},
        {"refused-number", "redeem failed with HTTP 409 Conflict", ""},
        {"refused-other", "redeem failed with HTTP 422 Unprocessable Entity", ""},
        {"server-error", "redeem failed with HTTP 500 Internal Server Error", ""},
        {"html-404", "redeem failed with HTTP 404 Not Found", ""},
        {"odd-status", "redeem failed with HTTP 599 <unknown status code>", ""},
        // Redirects are not followed: the redirect answer itself is the refusal.
        {"redirect", "redeem failed with HTTP 307 Temporary Redirect", ""},
        {"no-device-key", "", "parse redeem response: missing field `device_key` at line 1 column 20"},
        {"empty-2xx", "", "parse redeem response: EOF while parsing a value at line 1 column 0"},
        {"null-2xx", "", "parse redeem response: invalid type: null, expected struct RedeemOk"},
        {"number-2xx", "", "parse redeem response: invalid type: integer `7`, expected struct RedeemOk"},
        // A body that stalls after a 2xx head, or one beyond the size bound, reads as empty.
        {"stall", "", "parse redeem response: EOF while parsing a value"},
        {"huge", "", "parse redeem response: EOF while parsing a value"},
        // No head within the time limit.
        {"stall-head", "", "POST /api/pair/redeem: "},
    };
    RedeemOptions options;
    options.max_body_bytes = 64 * 1024;
    for (bool existing : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.code + (existing ? " with a machine file" : " without one"));
            // The time limit ends only the answers made to stall; every other answer must come
            // in full, however loaded the machine. (The stalled body's head must still arrive
            // within the limit: it is not made short.)
            options.timeout =
                c.code.starts_with("stall") ? std::chrono::milliseconds(5s) : std::chrono::milliseconds(120s);
            fs::remove(path_);
            const std::string before = existing ? write_existing() : std::string();
            log::Capture capture;
            auto r = redeem(c.code, coordinator_->origin(), options);
            if (c.error_start.empty()) {
                ASSERT_TRUE(r) << r.error();
                EXPECT_EQ(*r, PairCompleted::failed(c.failed_message));
                EXPECT_TRUE(capture.contains("pair redeem rejected"));
                EXPECT_TRUE(capture.contains("emit pair_completed failed"));
            } else {
                ASSERT_FALSE(r);
                EXPECT_TRUE(r.error().render().starts_with(c.error_start)) << r.error();
                EXPECT_FALSE(capture.contains("pair_completed")) << "no event on an error";
            }
            if (existing) {
                EXPECT_EQ(read_file(path_), before);
                EXPECT_EQ(file_mode(path_), 0600u);
            } else {
                EXPECT_FALSE(fs::exists(path_));
            }
            EXPECT_EQ(std::distance(fs::directory_iterator(path_.parent_path()), fs::directory_iterator()),
                      existing ? 1 : 0)
                << "a temporary file was left behind";
        }
    }
    // The redirect's target was never asked.
    for (const auto& req : coordinator_->requests()) EXPECT_NE(req["path"], "/api/pair/redeem-elsewhere");
}

TEST_F(PairRedeemTest, OriginsThatAreNotUsed) {
    const std::string before = write_existing();
    const std::uint16_t closed = *net::pick_free_port();
    struct Case {
        std::string origin;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"///", "POST /api/pair/redeem: invalid URL"},
        {"not a url", "POST /api/pair/redeem: invalid URL"},
        // Plain http only on this machine; no request is made.
        {"http://coordinator.example", "POST /api/pair/redeem: the coordinator must be reached over https"},
        {"http://10.0.0.1:" + std::to_string(coordinator_->port()), "POST /api/pair/redeem: the coordinator must"},
        {"ftp://127.0.0.1", "POST /api/pair/redeem: unsupported URL scheme"},
        {"http://127.0.0.1:" + std::to_string(closed), "POST /api/pair/redeem: "},
        // The stand-in speaks plain http: the TLS handshake fails.
        {"https://127.0.0.1:" + std::to_string(coordinator_->port()), "POST /api/pair/redeem: "},
    };
    for (const auto& c : cases) {
        auto r = redeem("ok", c.origin);
        ASSERT_FALSE(r) << c.origin;
        EXPECT_TRUE(r.error().render().starts_with(c.error_start)) << c.origin << " -> " << r.error();
        EXPECT_EQ(read_file(path_), before);
    }
}

// Plain http only to this machine, by the program's one loopback rule: the code and the
// machine key never go unencrypted to an address that only looks local.
TEST_F(PairRedeemTest, HostileOriginsOverPlainHttp) {
    const std::string before = write_existing();
    for (const auto& h : testing::kHostileUrls) {
        const std::string origin = testing::with_port(h.url, coordinator_->port());
        const auto asked = coordinator_->requests().size();
        // "refused": the stand-in answers without pairing, so nothing is written either way.
        auto r = redeem("refused", origin);
        const std::string error = r ? std::string() : r.error().render();
        const bool turned_away =
            error.starts_with("POST /api/pair/redeem: the coordinator must be reached over https") ||
            error.starts_with("POST /api/pair/redeem: invalid URL");
        EXPECT_EQ(turned_away, !h.loopback) << origin << " -> " << error;
        if (!h.loopback) {
            EXPECT_EQ(coordinator_->requests().size(), asked) << origin;
        }
        EXPECT_EQ(read_file(path_), before) << origin;
    }
}

TEST_F(PairRedeemTest, LocalhostOverPlainHttpIsAllowed) {
    auto r = redeem("ok", "http://localhost:" + std::to_string(coordinator_->port()) + "/");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(load_machine_config(app_)->lumdar_url, "http://localhost:" + std::to_string(coordinator_->port()));
}

TEST_F(PairRedeemTest, AFileThatCannotBeWrittenIsAnErrorWithoutEvent) {
    // A file stands where the data directory should be.
    fs::create_directories(path_.parent_path().parent_path());
    std::ofstream(path_.parent_path()) << "x";
    log::Capture capture;
    auto r = redeem("ok", coordinator_->origin());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().render().starts_with("create data_dir for machine.json: ")) << r.error();
    EXPECT_FALSE(capture.contains("pair_completed"));
}

}  // namespace
}  // namespace orvik::pair
