// The Host module against the Node.js stand-in: what the Host is given (secrets line,
// environment, command line, working directory), the readiness answers, early exits, the
// log file and the bounded stop. Behaviours are chosen with ORVIK_STANDIN_HOST_MODE.

#include "stacks/host_server.hpp"

#include <stdlib.h>

#include <chrono>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/net.hpp"
#include "core/testing.hpp"
#include "support/files.hpp"
#include "support/impostor.hpp"
#include "support/stack_env.hpp"
#include "support/test_env.hpp"

namespace orvik::host_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::count_of;
using testing::read_file;
using testing::wait_process_gone;

class HostServerTest : public testing::AppTest {
protected:
    void SetUp() override {
        auto port = net::pick_free_port();
        ASSERT_TRUE(port) << port.error();
        port_ = *port;
        config_.project_id = "p1";
        config_.zelk_secret_key = "zelk-key";
        config_.better_auth_secret = "auth-secret";
        config_.s3_port = 9123;
        config_.s3_access_key_id = "GKabc";
        config_.s3_secret_access_key = "s3-secret";
        config_.s3_bucket = "media";
        config_.s3_private_bucket = "form-uploads";
        log_ = tmp_.path() / "logs" / "host.log";
    }
    void TearDown() override {
        ::unsetenv("ORVIK_STANDIN_HOST_MODE");
        ::unsetenv("ORVIK_STANDIN_HOST_DUMP");
    }
    static void mode(const char* m) { ::setenv("ORVIK_STANDIN_HOST_MODE", m, 1); }

    // Short pauses; generous limits for every step that must succeed (the machine may be
    // loaded). A test shortens only the limit of the step it makes hang.
    static Timings fast() {
        Timings t;
        t.ready_within = 120s;
        t.probe_pause = 50ms;
        t.connect_limit = 30s;
        t.read_limit = 30s;
        t.stop_grace = 20s;
        return t;
    }
    HostServer make(Timings t = fast()) {
        auto h = HostServer::create(app_, port_, t);
        EXPECT_TRUE(h) << h.error();
        return std::move(*h);
    }
    Status start(HostServer& h, bool worker = false) {
        return async::block_on(rt_, h.start(log_, "postgres://orvik:pw@127.0.0.1:5432/orvik_host", config_, worker));
    }
    void stop(HostServer& h) { async::block_on(rt_, h.stop()); }

    std::uint16_t port_ = 0;
    ProjectConfig config_;
    fs::path log_;
    async::Runtime rt_;
};

TEST_F(HostServerTest, HostReceivesSecretsLineEnvironmentAndCommandLine) {
    const fs::path dump = tmp_.path() / "dump.json";
    for (const bool worker : {false, true}) {
        fs::remove(dump);
        ::setenv("ORVIK_STANDIN_HOST_DUMP", dump.c_str(), 1);
        HostServer h = make();
        log::Capture cap;
        auto r = start(h, worker);
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(cap.contains(fmt::format("starting host server port={} log={}", port_, log_.string())));
        EXPECT_TRUE(cap.contains(fmt::format("host server ready url=http://127.0.0.1:{}", port_)));
        for (const auto& line : cap.lines()) EXPECT_EQ(line.find("auth-secret"), std::string::npos) << line;

        auto seen = json::parse(read_file(dump));
        ASSERT_TRUE(seen) << seen.error();
        const std::string stdin_text = (*seen)["stdin"];
        EXPECT_EQ(stdin_text,
                  *secrets_line(host_secrets(config_, "postgres://orvik:pw@127.0.0.1:5432/orvik_host", false)));
        EXPECT_TRUE(stdin_text.starts_with(R"({"AWS_ACCESS_KEY_ID":)"));
        EXPECT_TRUE(stdin_text.ends_with("}\n"));
        EXPECT_NE(stdin_text.find(R"("ORVIK_SECRETS_KEY":"")"), std::string::npos);

        const auto& env = (*seen)["env"];
        const std::pair<const char*, std::string> expected[] = {
            {"NODE_ENV", "production"},
            {"NEXT_TELEMETRY_DISABLED", "1"},
            {"HOSTNAME", "localhost"},
            {"PORT", std::to_string(port_)},
            {"ORVIK_ENV", "desktop"},
            {"BETTER_AUTH_URL", fmt::format("http://127.0.0.1:{}", port_)},
            {"WORKER_ENABLED", worker ? "true" : "false"},
            {"S3_ENDPOINT", "http://127.0.0.1:9123"},
            {"S3_BUCKET", "media"},
            {"S3_PRIVATE_BUCKET", "form-uploads"},
            {"S3_REGION", "us-east-1"},
            {"S3_PUBLIC_URL", "/media"},
            {"S3_BACKEND", "direct"},
            {"ORVIK_STANDIN_HOST_DUMP", dump.string()},  // our own environment is inherited
        };
        for (const auto& [name, value] : expected) EXPECT_EQ(env.value(name, "<unset>"), value) << name;
        // No secret travels in the environment.
        for (const char* secret : {"DATABASE_URL", "BETTER_AUTH_SECRET", "ZELK_SECRET_KEY", "S3_SECRET_KEY"})
            EXPECT_FALSE(env.contains(secret)) << secret;
        const fs::path app_dir = h.app_dir();
        EXPECT_EQ((*seen)["cwd"], fs::canonical(app_dir).string());  // the bundle is linked in
        EXPECT_EQ((*seen)["argv"], json::Value::array({(app_dir / "server.js").string()}));
        EXPECT_EQ((*seen)["execArgv"], json::Value::array({"--dns-result-order=ipv4first", "--require",
                                                           (app_dir / "orvik-preload.cjs").string()}));
        EXPECT_EQ((*seen)["preloaded"], true);
        EXPECT_EQ((*seen)["pid"], *h.pid());

        const int pid = *h.pid();
        log::Capture stop_cap;
        stop(h);
        EXPECT_TRUE(stop_cap.contains("stopping host server"));
        EXPECT_FALSE(stop_cap.contains("SIGKILL"));
        EXPECT_FALSE(testing::process_alive(pid));
    }
    // The log file is appended to across starts, never truncated.
    EXPECT_EQ(count_of(read_file(log_), "host stand-in listening"), 2u);
}

TEST_F(HostServerTest, ReadinessAnswers) {
    for (const char* m : {"ready", "status=204", "ready-after=3"}) {
        SCOPED_TRACE(m);
        mode(m);
        HostServer h = make();
        auto r = start(h);
        EXPECT_TRUE(r) << r.error();
        stop(h);
    }

    // Answers that never make the Host ready. The start gives up after its first probe; the
    // one-second wait that must fail is timed only once the stand-in has reached the state
    // under test (listening, or with no-listen: holding its secrets), so that the reason
    // shown is its answer however slowly a loaded machine started it. A 2xx from a listener
    // that is not the Host's (the test's own, taken after the start's port check) is no
    // readiness.
    struct Case {
        const char* mode;
        const char* reached;  // in the Host's log
        Duration read_limit;  // short only where the Host is made to stay silent
        std::string error;
        bool impostor = false;  // the test's own listener answers 2xx on the port
    } cases[] = {
        {"status=301", "listening", 30s, "host server not ready within 1s: non-2xx from /api/zelk/status"},
        {"never-ready", "listening", 30s, "host server not ready within 1s: non-2xx from /api/zelk/status"},
        {"short=11", "listening", 30s, "host server not ready within 1s: short http response (11 bytes)"},
        {"split=8", "listening", 30s, "host server not ready within 1s: short http response (8 bytes)"},
        {"silent", "listening", 300ms, "host server not ready within 1s: probe read timeout"},
        {"no-listen", "secrets", 30s, "host server not ready within 1s: probe connect"},
        {"no-listen", "secrets", 30s,
         fmt::format("host server not ready within 1s: port {} is answered by another process", port_), true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        mode(c.mode);
        log_ = tmp_.path() / "logs" / fmt::format("host-{}.log", ++n);
        Timings t = fast();
        t.ready_within = 0s;
        t.read_limit = c.read_limit;
        HostServer h = make(t);
        ASSERT_FALSE(start(h));
        EXPECT_TRUE(h.has_child());  // left for the caller to discard
        ASSERT_TRUE(testing::wait_until([&] { return read_file(log_).find(c.reached) != std::string::npos; }))
            << read_file(log_);
        std::unique_ptr<testing::Impostor> impostor;
        if (c.impostor) {
            auto listening = testing::Impostor::listen(port_, std::string(testing::kImpostorOk));
            ASSERT_TRUE(listening) << listening.error();
            impostor = std::move(*listening);
        }
        auto r = async::block_on(rt_, h.wait_ready(1s));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().render(), c.error);
        stop(h);
    }
}

TEST_F(HostServerTest, EarlyExitFailsFastAndDropKills) {
    mode("exit=3");
    Timings t = fast();
    t.ready_within = 60s;
    HostServer h = make(t);
    auto r = start(h);
    ASSERT_FALSE(r);
    // Not "not ready within 60s": the wait ended with the exit.
    EXPECT_EQ(r.error().render(), "host server exited with exit status: 3 before it was ready");

    mode("ready");
    HostServer running = make();
    ASSERT_TRUE(start(running));
    const int pid = *running.pid();
    {
        HostServer dropped = std::move(running);
    }
    EXPECT_TRUE(wait_process_gone(pid));
}

TEST_F(HostServerTest, RefusedStarts) {
    {
        boost::asio::io_context io;
        net::tcp::acceptor squatter(io, net::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port_));
        HostServer h = make();
        auto r = start(h);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().render(), fmt::format("host port {} is already in use — close the other process", port_));
        EXPECT_FALSE(h.has_child());
    }
    HostServer h = make();
    ASSERT_TRUE(start(h));
    auto twice = start(h);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().render(), "host server already started");
    stop(h);
    stop(h);  // nothing held: nothing happens

    // A log file that cannot be opened.
    log_ = tmp_.path() / "logs-as-file" / "host.log";
    std::ofstream(tmp_.path() / "logs-as-file") << "x";
    HostServer blocked = make();
    auto r = start(blocked);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().render().starts_with("create logs dir " + (tmp_.path() / "logs-as-file").string() + ": "))
        << r.error();
}

TEST_F(HostServerTest, ProbeConnectFailures) {
    const net::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port_);
    auto refused = async::block_on(rt_, probe_status(port_, 300ms, 300ms));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(), "probe connect: Connection refused");

    // A listener that never accepts and whose queue is full leaves new connects hanging.
    boost::asio::io_context io;
    net::tcp::acceptor full(io);
    full.open(net::tcp::v4());
    full.set_option(net::tcp::acceptor::reuse_address(true));
    full.bind(endpoint);
    full.listen(0);
    // The first connect fits in the queue: no short limit for it. Then short ones until one
    // hangs, which shows the queue is full.
    std::vector<net::tcp::socket> queued;
    auto first = async::block_on(rt_, net::connect(endpoint, 60s));
    ASSERT_TRUE(first) << first.error();
    queued.push_back(std::move(*first));
    for (int i = 0; i < 8; ++i) {
        auto s = async::block_on(rt_, net::connect(endpoint, 300ms));
        if (!s) break;
        queued.push_back(std::move(*s));
    }
    auto probe = async::block_on(rt_, probe_status(port_, 300ms, 300ms));
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().render(), "probe connect timeout");
}

}  // namespace
}  // namespace orvik::host_server
