// The Garage store against the stand-in program: real processes, real ports.

#include "stacks/garage_server.hpp"

#include <signal.h>
#include <stdlib.h>

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/testing.hpp"
#include "stacks/paths.hpp"
#include "support/files.hpp"
#include "support/impostor.hpp"
#include "support/test_env.hpp"

namespace orvik::garage_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::count_of;
using testing::file_mode;
using testing::read_file;
using testing::wait_process_gone;

class GarageServerTest : public testing::AppTest {
protected:
    void SetUp() override {
        auto cfg = project_config::build_new("p1", "Project One", "project-one", "zk", std::nullopt, std::nullopt);
        ASSERT_TRUE(cfg) << cfg.error();
        config_ = *cfg;
        meta_ = *paths::project_garage_meta_dir(app_, "p1");
        data_ = *paths::project_garage_data_dir(app_, "p1");
    }
    void TearDown() override { ::unsetenv("ORVIK_STANDIN_GARAGE_MODE"); }

    // Selects the stand-in's behaviour; inherited by the server and every CLI call.
    static void mode(const char* m) { ::setenv("ORVIK_STANDIN_GARAGE_MODE", m, 1); }

    GarageServer make(Timings t = fast()) {
        auto g = GarageServer::create(app_, config_, meta_, data_, t);
        EXPECT_TRUE(g) << g.error();
        return std::move(*g);
    }
    // Short pauses; generous limits for every step that must succeed (the machine may be
    // loaded). A test shortens only the limit of the step it makes hang.
    static Timings fast() {
        Timings t;
        t.rpc_ready_within = 120s;
        t.s3_ready_within = 120s;
        t.probe_pause = 50ms;
        t.layout_settle = 10ms;
        t.cli_limit = 60s;
        t.status_limit = 60s;
        t.stop_grace = 20s;
        return t;
    }
    Status start(GarageServer& g) { return async::block_on(rt_, g.start()); }
    void stop(GarageServer& g) { async::block_on(rt_, g.stop()); }
    std::string cli_log() const { return read_file(meta_ / "standin-cli.log"); }

    ProjectConfig config_;
    fs::path meta_, data_;
    async::Runtime rt_;
};

TEST_F(GarageServerTest, CreateNeedsTheRpcPortAndSecret) {
    ProjectConfig c = config_;
    c.garage_rpc_port.reset();
    c.garage_rpc_secret.reset();
    auto r = GarageServer::create(app_, c, meta_, data_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), "project is on Garage but has no garage_rpc_port \u2014 config was not migrated");
    c.garage_rpc_port = config_.garage_rpc_port;
    r = GarageServer::create(app_, c, meta_, data_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), "project is on Garage but has no garage_rpc_secret \u2014 config was not migrated");
}

TEST_F(GarageServerTest, FirstStartLaysOutLaterStartsOnlyGrantAgain) {
    {
        log::Capture cap;
        GarageServer g = make();
        auto ok = start(g);
        ASSERT_TRUE(ok) << ok.error();

        EXPECT_EQ(read_file(g.config_path()),
                  config_text(meta_, data_, *config_.garage_rpc_port, *config_.garage_rpc_secret, config_.s3_port));
        EXPECT_EQ(file_mode(g.config_path()), 0600u);

        std::string calls = cli_log();
        EXPECT_EQ(count_of(calls, "layout assign -z desktop -c 1G "), 1u) << calls;
        EXPECT_EQ(count_of(calls, "layout apply --version 1\n"), 1u) << calls;
        EXPECT_EQ(count_of(calls, "bucket create media\n"), 1u);
        EXPECT_EQ(count_of(calls, "bucket create form-uploads\n"), 1u);
        EXPECT_EQ(count_of(calls, "key import --yes " + config_.s3_access_key_id + " <secret> -n orvik-desktop\n"), 1u);
        EXPECT_EQ(count_of(calls, "bucket allow --read --write --key " + config_.s3_access_key_id + " media\n"), 1u);
        EXPECT_EQ(count_of(calls, "bucket allow --read --write --key " + config_.s3_access_key_id + " form-uploads\n"),
                  1u);

        EXPECT_TRUE(cap.contains("starting garage"));
        EXPECT_TRUE(cap.contains("garage: assigning layout"));
        EXPECT_TRUE(cap.contains(fmt::format("garage ready on 127.0.0.1:{}", config_.s3_port)));
        EXPECT_FALSE(cap.contains("bucket create said"));

        auto again = start(g);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().render(), "garage already started");

        int pid = *g.pid();
        stop(g);
        EXPECT_TRUE(wait_process_gone(pid));
        EXPECT_FALSE(g.pid());
        for (const auto& line : cap.lines()) {
            EXPECT_EQ(line.find(config_.s3_secret_access_key), std::string::npos) << line;
            EXPECT_EQ(line.find(*config_.garage_rpc_secret), std::string::npos) << line;
        }
    }

    // Someone loosened the file's mode in between: the rewrite sets it back.
    ASSERT_EQ(::chmod((meta_ / "garage.toml").c_str(), 0644), 0);
    fs::remove(meta_ / "standin-cli.log");

    log::Capture cap;
    GarageServer g = make();
    auto ok = start(g);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(file_mode(g.config_path()), 0600u);

    std::string calls = cli_log();
    EXPECT_EQ(count_of(calls, "layout"), 0u) << calls;
    EXPECT_EQ(count_of(calls, "bucket allow"), 2u) << calls;
    EXPECT_FALSE(cap.contains("garage: assigning layout"));
    EXPECT_TRUE(cap.contains(
        "garage: bucket create said: garage bucket create media failed: Error: Bucket media already exists"));
    // The store knows the key: its secret is not put on a command line again.
    EXPECT_EQ(count_of(calls, "key list\n"), 1u) << calls;
    EXPECT_EQ(count_of(calls, "key import"), 0u) << calls;
    stop(g);
}

TEST_F(GarageServerTest, AppliesTheVersionThatLayoutShowNames) {
    struct Case {
        const char* mode;
        const char* applied;
        bool ok;
    } cases[] = {
        {"layout-base=6", "layout apply --version 7\n", true},
        {"no-version", "layout apply --version 1\n", true},
        // Nothing named and the store expects another version: the apply error ends the start.
        {"no-version,layout-base=6", "layout apply --version 1\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        fs::remove_all(meta_);
        mode(c.mode);
        GarageServer g = make();
        auto r = start(g);
        EXPECT_EQ(bool(r), c.ok);
        if (!r) {
            EXPECT_EQ(r.error().render(),
                      "garage layout apply --version 1 failed: Error: invalid new layout version: expected 7, got 1");
        }
        EXPECT_EQ(count_of(cli_log(), c.applied), 1u) << cli_log();
        stop(g);
    }
}

TEST_F(GarageServerTest, FailedImportFailsTheGrantAndNoSecretIsShown) {
    mode("fail-import");
    log::Capture cap;
    GarageServer g = make();
    auto r = start(g);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), "garage: authorize key on media: garage bucket allow --read --write --key " +
                                      config_.s3_access_key_id + " media failed: Error: 0 matching keys");

    // The command line and the store's own error text both held the secrets.
    EXPECT_TRUE(cap.contains("garage: key import said: garage key import --yes " + config_.s3_access_key_id +
                             " <redacted> -n orvik-desktop failed: Error: could not import key " +
                             config_.s3_access_key_id + " with secret <redacted>: rpc secret <redacted> rejected"));
    for (const auto& line : cap.lines()) {
        EXPECT_EQ(line.find(config_.s3_secret_access_key), std::string::npos) << line;
        EXPECT_EQ(line.find(*config_.garage_rpc_secret), std::string::npos) << line;
    }

    // The same through a direct call: the error itself is redacted.
    auto direct = async::block_on(
        rt_, g.cli({"key", "import", "--yes", config_.s3_access_key_id, config_.s3_secret_access_key, "-n", "x"}));
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().render().find(config_.s3_secret_access_key), std::string::npos);
    EXPECT_EQ(direct.error().render().find(*config_.garage_rpc_secret), std::string::npos);
    EXPECT_NE(direct.error().render().find("<redacted>"), std::string::npos);
    stop(g);
}

TEST_F(GarageServerTest, TakenPortFailsBeforeAnythingIsWritten) {
    for (const char* which : {"s3", "rpc"}) {
        SCOPED_TRACE(which);
        std::uint16_t port = std::string_view(which) == "s3" ? config_.s3_port : *config_.garage_rpc_port;
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor squatter(
            io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
        GarageServer g = make();
        auto r = start(g);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().render(),
                  fmt::format("garage {} port {} is already in use \u2014 close the other process", which, port));
        EXPECT_FALSE(fs::exists(meta_));
        EXPECT_FALSE(fs::exists(data_));
        EXPECT_FALSE(g.pid());
    }
}

TEST_F(GarageServerTest, WaitsEndWithTheirMessagesAndDroppingKills) {
    // Only the wait made to fail is short; the RPC wait before the S3 one must succeed.
    struct Case {
        const char* mode;
        void (*shorten)(Timings&);
        std::string error;
    } cases[] = {
        {"never-ready", [](Timings& t) { t.rpc_ready_within = 1s; }, "garage node did not answer RPC within 1s"},
        {"no-s3", [](Timings& t) { t.s3_ready_within = 1s; }, "garage S3 API did not accept connections within 1s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        fs::remove_all(meta_);
        mode(c.mode);
        Timings t = fast();
        c.shorten(t);
        int pid = 0;
        {
            GarageServer g = make(t);
            auto r = start(g);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().render(), c.error);
            ASSERT_TRUE(g.pid());
            pid = *g.pid();
            EXPECT_TRUE(testing::process_alive(pid));
        }
        EXPECT_TRUE(wait_process_gone(pid));
    }
}

// A store that dies while a wait runs ends that wait at once with its exit status; the S3
// wait counts only a listener of the store's own. Each start is made to fail first by the
// short wait of its mode (leaving the process in the record), then the wait runs again.
TEST_F(GarageServerTest, WaitsEndWhenTheStoreDiesAndTrustOnlyItsOwnListener) {
    using Wait = async::Task<Status> (GarageServer::*)(Duration);
    struct Case {
        const char* name;
        const char* mode;
        void (*shorten)(Timings&);
        Wait wait;
        bool impostor;  // the test's own listener takes the S3 port; the store stays up
        std::string error;
    } cases[] = {
        {"RPC wait, store killed", "never-ready", [](Timings& t) { t.rpc_ready_within = 1s; }, &GarageServer::wait_rpc,
         false, "garage exited with signal: 9 (SIGKILL) before it answered RPC"},
        {"S3 wait, store killed", "no-s3", [](Timings& t) { t.s3_ready_within = 1s; }, &GarageServer::wait_s3, false,
         "garage exited with signal: 9 (SIGKILL) before its S3 API accepted connections"},
        {"S3 wait, port answered by another process", "no-s3", [](Timings& t) { t.s3_ready_within = 1s; },
         &GarageServer::wait_s3, true, "garage S3 API did not accept connections within 1s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(meta_);
        mode(c.mode);
        Timings t = fast();
        c.shorten(t);
        GarageServer g = make(t);
        ASSERT_FALSE(start(g));
        ASSERT_TRUE(g.pid());
        const int pid = *g.pid();
        std::unique_ptr<testing::Impostor> impostor;
        Duration limit = 600s;  // bounds nothing that must succeed: the wait ends at the death
        if (c.impostor) {
            auto listening = testing::Impostor::listen(config_.s3_port, "");
            ASSERT_TRUE(listening) << listening.error();
            impostor = std::move(*listening);
            limit = 1s;
        } else {
            ::kill(pid, SIGKILL);
        }
        auto r = async::block_on(rt_, (g.*c.wait)(limit));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().render(), c.error);
        {
            GarageServer gone = std::move(g);
        }
        EXPECT_TRUE(wait_process_gone(pid));
    }
}

TEST_F(GarageServerTest, HungCommandIsCutOff) {
    // A first start lays the store out, so that the second one runs no layout command: under
    // the short limit run only the bucket commands made to hang and the key import, whose
    // failure is only logged. Status calls keep their own generous limit.
    {
        GarageServer first = make();
        auto ok = start(first);
        ASSERT_TRUE(ok) << ok.error();
        stop(first);
    }
    mode("hang=bucket");
    Timings t = fast();
    t.cli_limit = 500ms;
    log::Capture cap;
    GarageServer g = make(t);
    auto r = start(g);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), "garage: authorize key on media: garage bucket allow --read --write --key " +
                                      config_.s3_access_key_id + " media: timed out after 500ms");
    // The debug line carries the outermost message only.
    EXPECT_TRUE(cap.contains("garage: bucket create said: garage bucket create media bucket=media"));
    stop(g);
}

}  // namespace
}  // namespace orvik::garage_server
