// The Qorlan server against its stand-in: real Node.js processes, real ports.

#include "stacks/qorlan_server.hpp"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/http.hpp"
#include "core/log.hpp"
#include "core/net.hpp"
#include "core/testing.hpp"
#include "stacks/paths.hpp"
#include "support/files.hpp"
#include "support/impostor.hpp"
#include "support/stack_env.hpp"
#include "support/test_env.hpp"

namespace orvik::qorlan_server {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::file_mode;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A listener held by the test, standing in for another program on a port.
struct Squatter {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
    Squatter(const asio::ip::address& address, std::uint16_t port) {
        asio::ip::tcp::endpoint ep(address, port);
        acceptor.open(ep.protocol());
        if (address.is_v6()) acceptor.set_option(asio::ip::v6_only(true));
        // Address reuse as every server sets it (ports picked in tests stay bound meanwhile).
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen();
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

class QorlanServerTest : public testing::AppTest {
protected:
    void SetUp() override {
        port_file_ = *paths::data_dir(app_) / "qorlan.json";
        log_file_ = *paths::data_dir(app_) / "logs" / "qorlan.log";
        dump_ = tmp_.path() / "qorlan-dump.json";
        ::setenv("ORVIK_STANDIN_QORLAN_DUMP", dump_.c_str(), 1);
        ::unsetenv("ORVIK_CLOUD_QZ_URL");
    }
    void TearDown() override {
        ::unsetenv("ORVIK_STANDIN_QORLAN_DUMP");
        ::unsetenv("ORVIK_STANDIN_QORLAN_MODE");
        ::unsetenv("ORVIK_CLOUD_QZ_URL");
    }
    static void mode(const char* m) { ::setenv("ORVIK_STANDIN_QORLAN_MODE", m, 1); }

    // Short pauses; generous limits for every step that must succeed (the machine may be
    // loaded). A test shortens only the limit of the step it makes hang.
    static Timings fast() {
        Timings t;
        t.ready_within = 120s;
        t.connect_limit = 30s;
        t.read_limit = 30s;
        t.probe_pause = 50ms;
        t.stop_grace = 20s;
        t.hold_within = 120s;
        return t;
    }

    QorlanServer make(Timings t = fast()) {
        auto q = QorlanServer::create(app_, "http://127.0.0.1:4567", "ab12", t);
        EXPECT_TRUE(q) << q.error();
        return std::move(*q);
    }
    Status start(QorlanServer& q) { return async::block_on(rt_, q.start(log_file_)); }

    async::Runtime rt_;
    fs::path port_file_;
    fs::path log_file_;
    fs::path dump_;
};

TEST_F(QorlanServerTest, ThePortIsChosenOnceAndRemembered) {
    log::Capture capture;
    auto first = make();
    ASSERT_NE(first.port(), 0);
    EXPECT_EQ(first.url(), "http://localhost:" + std::to_string(first.port()));
    EXPECT_EQ(read_file(port_file_), "{\"port\":" + std::to_string(first.port()) + "}");
    EXPECT_FALSE(capture.contains("remembered Qorlan port"));

    // Later runs use it again without writing the file.
    write_file(port_file_, "{\"port\":" + std::to_string(first.port()) + ",\"other\":[1]}");
    auto second = make();
    EXPECT_EQ(second.port(), first.port());
    EXPECT_EQ(read_file(port_file_), "{\"port\":" + std::to_string(first.port()) + ",\"other\":[1]}");
    write_file(port_file_, "[" + std::to_string(first.port()) + "]");
    EXPECT_EQ(make().port(), first.port());
}

// A socket bound to a port and not listening, as another user could leave one (no address
// reuse unless asked).
struct BoundOnly {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
    BoundOnly(const asio::ip::address& address, std::uint16_t port, bool reuse) {
        asio::ip::tcp::endpoint ep(address, port);
        acceptor.open(ep.protocol());
        if (address.is_v6()) acceptor.set_option(asio::ip::v6_only(true));
        acceptor.set_option(asio::socket_base::reuse_address(reuse));
        acceptor.bind(ep);
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// A remembered port that another socket has, on either loopback address, listening or only
// bound (where the server's hold of the other address would fail), is moved from.
TEST_F(QorlanServerTest, ATakenPortMovesWithAWarning) {
    const auto v4 = asio::ip::address(asio::ip::address_v4::loopback());
    const auto v6 = asio::ip::address(asio::ip::address_v6::loopback());
    auto first = net::resolve("localhost", 0);
    ASSERT_TRUE(first && !first->empty());
    const asio::ip::address listen_at = first->front().address();
    const asio::ip::address other = listen_at.is_v6() ? v4 : v6;
    struct Case {
        std::string name;
        std::function<std::uint16_t(std::optional<Squatter>&, std::optional<BoundOnly>&)> take;
    };
    const std::vector<Case> cases = {
        {"a listener on 127.0.0.1", [&](auto& l, auto&) { return l.emplace(v4, 0).port(); }},
        {"a listener on ::1", [&](auto& l, auto&) { return l.emplace(v6, 0).port(); }},
        {"a bound socket on the other address", [&](auto&, auto& b) { return b.emplace(other, 0, false).port(); }},
        {"a bound socket with address reuse on the other address",
         [&](auto&, auto& b) { return b.emplace(other, 0, true).port(); }},
        {"a bound socket where the server listens",
         [&](auto&, auto& b) { return b.emplace(listen_at, 0, false).port(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Squatter> listener;
        std::optional<BoundOnly> bound;
        const std::uint16_t taken = c.take(listener, bound);
        write_file(port_file_, "{\"port\":" + std::to_string(taken) + "}");
        EXPECT_FALSE(port_is_free(taken));
        log::Capture capture;
        auto q = make();
        EXPECT_NE(q.port(), taken);
        EXPECT_TRUE(capture.contains("remembered Qorlan port is taken \u2014 moving to a fresh one port=" +
                                     std::to_string(taken)));
        EXPECT_EQ(read_file(port_file_), "{\"port\":" + std::to_string(q.port()) + "}");
    }
}

TEST_F(QorlanServerTest, AnInvalidPortFileCountsAsNone) {
    for (std::string_view text : {"{\"port\":70000}", "{\"port\":\"8080\"}", "{\"port\":0}", "{\"port\":-1}", "{}",
                                  "{\"port\":1,\"port\":2}", "[1,2]", "not json", "\xff"}) {
        SCOPED_TRACE(text);
        write_file(port_file_, text);
        log::Capture capture;
        auto q = make();
        EXPECT_NE(q.port(), 0);
        EXPECT_FALSE(capture.contains("remembered Qorlan port"));
        EXPECT_EQ(read_file(port_file_), "{\"port\":" + std::to_string(q.port()) + "}");
    }
}

TEST_F(QorlanServerTest, AnUnwritablePortFileIsOnlyAWarning) {
    fs::create_directories(port_file_);  // a directory stands where the file should be
    log::Capture capture;
    auto q = QorlanServer::create(app_, "u", "t");
    ASSERT_TRUE(q) << q.error();
    EXPECT_NE(q->port(), 0);
    EXPECT_TRUE(capture.contains("could not remember the Qorlan port"));
}

TEST_F(QorlanServerTest, StartsWithItsEnvironmentAndLogFile) {
    ::setenv("ORVIK_CLOUD_QZ_URL", "  https://cloud.example  ", 1);
    write_file(log_file_, "earlier run\n");
    auto q = make();
    log::Capture capture;
    ASSERT_TRUE(start(q));
    ASSERT_TRUE(q.pid());
    EXPECT_TRUE(capture.contains("starting Qorlan server port=" + std::to_string(q.port())));
    EXPECT_TRUE(capture.contains("Qorlan server ready url=" + q.url()));

    auto dump = nlohmann::json::parse(read_file(dump_));
    const auto& env = dump["env"];
    const std::pair<const char*, std::string> expected[] = {
        {"NODE_ENV", "production"},
        {"NEXT_TELEMETRY_DISABLED", "1"},
        {"HOSTNAME", "localhost"},
        {"PORT", std::to_string(q.port())},
        {"ORVIK_LOCAL_QORLAN", "1"},
        {"ORVIK_SUPERVISOR_URL", "http://127.0.0.1:4567"},
        {"ORVIK_SUPERVISOR_TOKEN", "ab12"},
        {"ORVIK_CLOUD_QZ_URL", "  https://cloud.example  "},
        {"ORVIK_OPERATOR_HANDSHAKE", "1"},
        {"ORVIK_OPERATOR_SIGN", "1"},
        {"BETTER_AUTH_URL", q.url()},
        {"BETTER_AUTH_SECRET", read_file(*paths::data_dir(app_) / kAuthSecretFile)},
        {"DATABASE_URL", "postgres://localhost:5432/unused"},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(env[name], value) << name;
    EXPECT_EQ(dump["cwd"], fs::canonical(q.ui_dir()).string());
    EXPECT_EQ(dump["argv"], nlohmann::json::array({(q.ui_dir() / "qorlan-entry.cjs").string()}));

    // The page is served.
    http::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(q.port()) + "/";
    auto res = async::block_on(rt_, http::Client::shared().send(std::move(req)));
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("<title>Orvik</title>"), std::string::npos);

    auto again = start(q);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().render(), "Qorlan server already started");

    const int pid = *q.pid();
    log::Capture stopping;
    async::block_on(rt_, q.stop());
    EXPECT_FALSE(testing::process_alive(pid));
    EXPECT_TRUE(stopping.contains("stopping Qorlan server"));
    EXPECT_FALSE(stopping.contains("SIGKILL"));
    // Output is appended to what was there.
    const std::string log = read_file(log_file_);
    EXPECT_TRUE(log.starts_with("earlier run\n"));
    EXPECT_NE(log.find("qorlan stand-in listening"), std::string::npos);
    EXPECT_NE(log.find("qorlan stand-in stopping on SIGTERM"), std::string::npos);
}

TEST_F(QorlanServerTest, TheCloudOriginFallsBackToTheDefault) {
    ::unsetenv("ORVIK_CLOUD_QZ_URL");
    EXPECT_EQ(cloud_origin_from_env(), ORVIK_DEFAULT_CLOUD_ORIGIN);
    for (const char* blank : {"", "   ", "\t\n", "\u3000"}) {
        ::setenv("ORVIK_CLOUD_QZ_URL", blank, 1);
        EXPECT_EQ(cloud_origin_from_env(), ORVIK_DEFAULT_CLOUD_ORIGIN) << '"' << blank << '"';
    }
    ::setenv("ORVIK_CLOUD_QZ_URL", "https://x.example\xff", 1);
    EXPECT_EQ(cloud_origin_from_env(), ORVIK_DEFAULT_CLOUD_ORIGIN);
    ::setenv("ORVIK_CLOUD_QZ_URL", " https://x.example", 1);
    EXPECT_EQ(cloud_origin_from_env(), " https://x.example");
}

TEST_F(QorlanServerTest, TheAuthSecretHasItsForm) {
    const std::string s = make_auth_secret();
    EXPECT_EQ(s.size(), 44u);
    EXPECT_TRUE(valid_auth_secret(s)) << s;
    for (char c : s) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '-') << s;
    EXPECT_NE(make_auth_secret(), s);
    for (std::string_view bad :
         {"", "orvik-local-interface-session-secret-defaul", "-rvik-local-interface-session-secret-default",
          "orvik--ocal-interface-session-secret-default", "Orvik-local-interface-session-secret-default",
          "orvik-local-interface-session-secret-default\n"})
        EXPECT_FALSE(valid_auth_secret(bad)) << bad;
}

TEST_F(QorlanServerTest, TheAuthSecretIsMadeOncePerInstallationAndKeptPrivate) {
    const fs::path file = *paths::data_dir(app_) / kAuthSecretFile;
    fs::remove(file);
    auto secret_given = [&] {
        auto q = make();
        EXPECT_TRUE(start(q));
        const std::string given = nlohmann::json::parse(read_file(dump_))["env"]["BETTER_AUTH_SECRET"];
        async::block_on(rt_, q.stop());
        return given;
    };
    const std::string first = secret_given();
    EXPECT_TRUE(valid_auth_secret(first)) << first;
    EXPECT_EQ(read_file(file), first);
    EXPECT_EQ(file_mode(file), 0600u);
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
    // Every later start hands on the same one.
    EXPECT_EQ(secret_given(), first);

    // A file that does not hold a secret of that form is a clear error; it is kept, and no
    // server is started.
    write_file(file, "not a secret");
    auto q = make();
    auto started = start(q);
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().render().find("remove the file to have a new one made"), std::string::npos)
        << started.error().render();
    EXPECT_FALSE(q.pid());
    EXPECT_EQ(read_file(file), "not a secret");
}

TEST_F(QorlanServerTest, ReadinessModes) {
    for (const char* m : {"http-500", "listen-after=700"}) {
        SCOPED_TRACE(m);
        mode(m);
        auto q = make();
        auto s = start(q);
        EXPECT_TRUE(s) << s.error();
        ASSERT_TRUE(q.pid());
        const int pid = *q.pid();
        async::block_on(rt_, q.stop());
        EXPECT_TRUE(testing::wait_process_gone(pid));
    }

    // Servers that never become ready. The start gives up after its first probe; the wait
    // that must fail is timed only once the stand-in has reached the state under test, so
    // that the reason shown is its answer however slowly a loaded machine started it.
    struct Case {
        const char* mode;
        bool listens;
        std::string error;
    };
    const Case cases[] = {
        {"non-http", true, "Qorlan server not ready within 1500ms: no HTTP response yet"},
        {"never-listen", false, "Qorlan server not ready within 1500ms: probe connect"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        mode(c.mode);
        log_file_ = tmp_.path() / fmt::format("qorlan-{}.log", ++n);
        Timings t = fast();
        t.ready_within = 0s;
        auto q = make(t);
        ASSERT_FALSE(start(q));
        ASSERT_TRUE(q.pid());
        const int pid = *q.pid();

        auto probed = net::resolve(q.host(), q.port());
        ASSERT_TRUE(probed && !probed->empty());
        const std::string reached =
            c.listens ? fmt::format("listening on {}:{}", probed->front().address().to_string(), q.port())
                      : "never listening";
        ASSERT_TRUE(testing::wait_until([&] { return read_file(log_file_).find(reached) != std::string::npos; }))
            << read_file(log_file_);
        const auto began = std::chrono::steady_clock::now();
        auto s = async::block_on(rt_, q.wait_ready(1500ms));
        const auto took = std::chrono::steady_clock::now() - began;
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().render(), c.error);
        EXPECT_GE(took, 1500ms);
        // The process is still held; discarding the record kills it.
        EXPECT_TRUE(testing::process_alive(pid));
        {
            QorlanServer gone = std::move(q);
        }
        EXPECT_TRUE(testing::wait_process_gone(pid));
    }
}

// A server that dies while the wait runs ends it at once with its exit status; an HTTP
// answer from a listener that is not the server's (the test's own, on the address the probe
// uses) is no readiness.
TEST_F(QorlanServerTest, TheWaitEndsWhenTheServerDiesAndTrustsOnlyItsOwnListener) {
    mode("never-listen");
    for (const bool impostor_answers : {false, true}) {
        SCOPED_TRACE(impostor_answers ? "another process answers" : "the server is killed");
        Timings t = fast();
        t.ready_within = 0s;
        auto q = make(t);
        ASSERT_FALSE(start(q));
        ASSERT_TRUE(q.pid());
        const int pid = *q.pid();
        std::unique_ptr<testing::Impostor> impostor;
        async::Duration limit = 600s;  // bounds nothing that must succeed: the wait ends at the death
        std::string error = "Qorlan server exited with signal: 9 (SIGKILL) before it was ready";
        if (impostor_answers) {
            auto probed = net::resolve(q.host(), q.port());
            ASSERT_TRUE(probed && !probed->empty());
            auto listening = testing::Impostor::listen(q.port(), std::string(testing::kImpostorOk),
                                                       probed->front().address().is_v6());
            ASSERT_TRUE(listening) << listening.error();
            impostor = std::move(*listening);
            limit = 1500ms;
            error =
                fmt::format("Qorlan server not ready within 1500ms: port {} is answered by another process", q.port());
        } else {
            ::kill(pid, SIGKILL);
        }
        auto s = async::block_on(rt_, q.wait_ready(limit));
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().render(), error);
        {
            QorlanServer gone = std::move(q);
        }
        EXPECT_TRUE(testing::wait_process_gone(pid));
    }
}

TEST_F(QorlanServerTest, TheOtherLoopbackAddressIsHeldOrTheServerMoves) {
    mode("one-address");  // the stand-in listens on the first address of "localhost" only
    Timings squatted = fast();
    squatted.hold_within = 500ms;  // the first case waits this long for a squatter that stays
    auto q = make(squatted);
    auto first = net::resolve(q.host(), q.port());
    ASSERT_TRUE(first && !first->empty());
    const asio::ip::address other = first->front().address().is_v6()
                                        ? asio::ip::address(asio::ip::address_v4::loopback())
                                        : asio::ip::address(asio::ip::address_v6::loopback());
    // Binds the other address at a server's port as another user could, address reuse on.
    asio::io_context io;
    auto bind_other = [&](asio::ip::tcp::acceptor& a, const QorlanServer& server) {
        boost::system::error_code ec;
        a.open(other.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4());
        if (other.is_v6()) a.set_option(asio::ip::v6_only(true));
        a.set_option(asio::socket_base::reuse_address(true));
        (void)a.bind({other, server.port()}, ec);
        return ec;
    };

    // Someone else has the port there, bound but not listening, and keeps it: the server moves
    // to a fresh port, which is remembered and held there.
    {
        asio::ip::tcp::acceptor squatter(io);
        ASSERT_FALSE(bind_other(squatter, q));
        const std::uint16_t held_elsewhere = q.port();
        log::Capture capture;
        ASSERT_TRUE(start(q));
        EXPECT_TRUE(
            capture.contains(fmt::format("Qorlan port {} on {} is held by another process \u2014 moving to a "
                                         "fresh one",
                                         held_elsewhere, other.to_string())))
            << ::testing::PrintToString(capture.lines());
        EXPECT_NE(q.port(), held_elsewhere);
        EXPECT_EQ(q.url(), "http://localhost:" + std::to_string(q.port()));
        EXPECT_EQ(read_file(port_file_), "{\"port\":" + std::to_string(q.port()) + "}");
        EXPECT_TRUE(net::connects_within(asio::ip::tcp::endpoint(first->front().address(), q.port()), 30s));
        asio::ip::tcp::acceptor late(io);
        EXPECT_EQ(bind_other(late, q), asio::error::address_in_use);  // at the new port
        async::block_on(rt_, q.stop());
    }

    // Free: the start holds it, and no other socket can bind there until the stop.
    auto again = make();
    ASSERT_TRUE(start(again));
    {
        asio::ip::tcp::acceptor late(io);
        EXPECT_EQ(bind_other(late, again), asio::error::address_in_use);
    }
    async::block_on(rt_, again.stop());
    {
        asio::ip::tcp::acceptor after(io);
        EXPECT_FALSE(bind_other(after, again));
    }

    // Bound by a socket that goes away a while after the server is ready (the hold of an
    // instance being replaced, released late): the start waits for it and holds the address.
    auto later = make();
    asio::ip::tcp::acceptor leaving(io);
    ASSERT_FALSE(bind_other(leaving, later));
    const asio::ip::tcp::endpoint serves(first->front().address(), later.port());
    std::jthread release([&] {
        while (!net::connects_within(serves, 30s)) std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(300ms);
        leaving.close();
    });
    ASSERT_TRUE(start(later));
    release.join();
    EXPECT_EQ(later.port(), serves.port());
    {
        asio::ip::tcp::acceptor late(io);
        EXPECT_EQ(bind_other(late, later), asio::error::address_in_use);
    }
    async::block_on(rt_, later.stop());
}

TEST_F(QorlanServerTest, StartFailuresBeforeTheSpawn) {
    auto q = make();
    // A file stands where the log directory should be.
    write_file(tmp_.path() / "blocked", "x");
    auto s = async::block_on(rt_, q.start(tmp_.path() / "blocked" / "qorlan.log"));
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().render().starts_with("create logs dir " + (tmp_.path() / "blocked").string() + ": "))
        << s.error();
    fs::create_directories(tmp_.path() / "dir-log");
    s = async::block_on(rt_, q.start(tmp_.path() / "dir-log"));
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().render().starts_with("open Qorlan log file " + (tmp_.path() / "dir-log").string() + ": "))
        << s.error();
    EXPECT_FALSE(q.has_child());
}

TEST_F(QorlanServerTest, AMissingBundleIsRefused) {
    TempDir resources;
    const AppHandle app = testing::make_app_with_only_node(resources.path());
    const fs::path ui = resources.path() / "resources/qorlan/app/apps/qorlan/ui";
    fs::create_directories(ui);
    const std::string expected = "Qorlan entry missing at " + (ui / "qorlan-entry.cjs").string() +
                                 " (or its server.js) \u2014 run bundle-host.mjs (bundle-qorlan)";
    auto q = QorlanServer::create(app, "u", "t");
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().render(), expected);
    write_file(ui / "qorlan-entry.cjs", "");  // server.js still missing
    q = QorlanServer::create(app, "u", "t");
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().render(), expected);
    EXPECT_FALSE(fs::exists(port_file_));
}

}  // namespace
}  // namespace orvik::qorlan_server
