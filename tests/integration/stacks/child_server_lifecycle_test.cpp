// The lifecycle every child server shares, one table with a small adapter per server: a
// second start is refused, a stop that the server does not act on ends in SIGKILL after the
// grace with one log line, a second stop does nothing, and dropping the record kills the
// server. A stopped process (SIGSTOP) cannot act on its stop signal, whatever the server.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/net.hpp"
#include "core/testing.hpp"
#include "stacks/garage_server.hpp"
#include "stacks/host_server.hpp"
#include "stacks/paths.hpp"
#include "stacks/postgres.hpp"
#include "stacks/project_config.hpp"
#include "stacks/qorlan_server.hpp"
#include "support/files.hpp"
#include "support/stack_env.hpp"
#include "support/test_env.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using async::Duration;

// One server record behind the operations the table uses.
class Server {
public:
    virtual ~Server() = default;
    virtual async::Task<Status> start() = 0;
    virtual async::Task<void> stop() = 0;
    virtual std::optional<pid_t> pid() const = 0;
    virtual bool has_child() const = 0;
};

template <class Record, class Start>
class Adapted final : public Server {
public:
    Adapted(Record r, Start s) : record_(std::move(r)), start_(std::move(s)) {}
    async::Task<Status> start() override { return start_(record_); }
    async::Task<void> stop() override { return record_.stop(); }
    std::optional<pid_t> pid() const override { return record_.pid(); }
    bool has_child() const override { return record_.pid().has_value(); }

private:
    Record record_;
    Start start_;
};

template <class Record, class Start>
std::unique_ptr<Server> adapt(Result<Record> record, Start start) {
    EXPECT_TRUE(record) << record.error();
    return std::make_unique<Adapted<Record, Start>>(std::move(*record), std::move(start));
}

class ChildServerLifecycleTest : public testing::AppTest {
protected:
    void SetUp() override {
        auto cfg = project_config::build_new("p1", "Project One", "project-one", "zk", std::nullopt, std::nullopt);
        ASSERT_TRUE(cfg) << cfg.error();
        config_ = *cfg;
        auto port = net::pick_free_port();
        ASSERT_TRUE(port) << port.error();
        config_.host_port = *port;
        port = net::pick_free_port();
        ASSERT_TRUE(port) << port.error();
        config_.pg_port = *port;
    }
    void TearDown() override {
        std::error_code ec;
        for (int n = 1; n <= pg_runs_; ++n) fs::remove_all(postgres::socket_dir(pgdata(n)), ec);
    }
    // A cluster of its own for each PostgreSQL record: a killed server's helpers may still
    // hold the last one's shared memory for a moment.
    fs::path pgdata(int n) const { return tmp_.path() / fmt::format("pgdata-{}", n); }

    // The adapters: each makes a record whose stop waits `grace` before the SIGKILL, with
    // generous limits for every step that must succeed.
    struct Adapter {
        const char* name;
        std::string already_started;
        std::string stopping_line;
        std::string kill_name;  // "<kill_name> did not exit within ..."
        std::function<std::unique_ptr<Server>(ChildServerLifecycleTest&, Duration)> make;
    };

    std::vector<Adapter> adapters() {
        return {
            {"postgres", "postgres already started", "stopping postgres", "postgres",
             [](ChildServerLifecycleTest& t, Duration grace) {
                 postgres::Timings timings;
                 timings.ready_within = 120s;
                 timings.probe_pause = 50ms;
                 timings.stop_grace = grace;
                 auto pg = postgres::Postgres::create(t.app_, t.pgdata(++t.pg_runs_), t.config_.pg_port, "orvik", "pw",
                                                      timings);
                 return adapt(std::move(pg), [](postgres::Postgres& p) -> async::Task<Status> {
                     if (auto ok = co_await p.initdb_if_needed(); !ok) co_return ok;
                     co_return co_await p.start();
                 });
             }},
            {"host", "host server already started", "stopping host server", "host",
             [](ChildServerLifecycleTest& t, Duration grace) {
                 host_server::Timings timings;
                 timings.ready_within = 120s;
                 timings.probe_pause = 50ms;
                 timings.connect_limit = 30s;
                 timings.read_limit = 30s;
                 timings.stop_grace = grace;
                 auto h = host_server::HostServer::create(t.app_, t.config_.host_port, timings);
                 const fs::path log = t.tmp_.path() / "logs" / "host.log";
                 return adapt(std::move(h), [log, config = t.config_](host_server::HostServer& s) {
                     return s.start(log, "postgres://orvik:pw@127.0.0.1:5432/orvik_host", config, false);
                 });
             }},
            {"garage", "garage already started", "stopping garage", "garage",
             [](ChildServerLifecycleTest& t, Duration grace) {
                 garage_server::Timings timings;
                 timings.rpc_ready_within = 120s;
                 timings.s3_ready_within = 120s;
                 timings.probe_pause = 50ms;
                 timings.layout_settle = 10ms;
                 timings.cli_limit = 60s;
                 timings.status_limit = 60s;
                 timings.stop_grace = grace;
                 auto g = garage_server::GarageServer::create(t.app_, t.config_,
                                                              *paths::project_garage_meta_dir(t.app_, "p1"),
                                                              *paths::project_garage_data_dir(t.app_, "p1"), timings);
                 return adapt(std::move(g), [](garage_server::GarageServer& s) { return s.start(); });
             }},
            {"qorlan", "Qorlan server already started", "stopping Qorlan server", "Qorlan",
             [](ChildServerLifecycleTest& t, Duration grace) {
                 qorlan_server::Timings timings;
                 timings.ready_within = 120s;
                 timings.connect_limit = 30s;
                 timings.read_limit = 30s;
                 timings.probe_pause = 50ms;
                 timings.stop_grace = grace;
                 auto q = qorlan_server::QorlanServer::create(t.app_, "http://127.0.0.1:4567", "ab12", timings);
                 const fs::path log = t.tmp_.path() / "logs" / "qorlan.log";
                 return adapt(std::move(q), [log](qorlan_server::QorlanServer& s) { return s.start(log); });
             }},
        };
    }

    ProjectConfig config_;
    int pg_runs_ = 0;
    async::Runtime rt_;
};

TEST_F(ChildServerLifecycleTest, StartStopAndDropAlike) {
    if (::geteuid() == 0) GTEST_SKIP() << "PostgreSQL refuses to run as root; use scripts/as-test-user.sh";
    for (const auto& a : adapters()) {
        SCOPED_TRACE(a.name);
        // A second start is refused while the first server runs.
        auto server = a.make(*this, 300ms);
        auto started = async::block_on(rt_, server->start());
        ASSERT_TRUE(started) << started.error();
        ASSERT_TRUE(server->pid());
        const int pid = *server->pid();
        auto again = async::block_on(rt_, server->start());
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().render(), a.already_started);
        EXPECT_EQ(server->pid(), pid);

        // A server that does not act on its stop signal is killed after the grace.
        ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        {
            log::Capture capture;
            const auto began = std::chrono::steady_clock::now();
            async::block_on(rt_, server->stop());
            EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
            EXPECT_FALSE(testing::process_alive(pid));
            EXPECT_FALSE(server->has_child());
            EXPECT_TRUE(capture.contains(a.stopping_line));
            EXPECT_TRUE(capture.contains(fmt::format("{} did not exit within 300ms, sending SIGKILL", a.kill_name)));
        }
        // A second stop has nothing to do.
        {
            log::Capture quiet;
            async::block_on(rt_, server->stop());
            EXPECT_TRUE(quiet.lines().empty());
        }

        // Dropping a record whose server runs kills the server.
        auto dropped = a.make(*this, 20s);
        started = async::block_on(rt_, dropped->start());
        ASSERT_TRUE(started) << started.error();
        const int dropped_pid = *dropped->pid();
        dropped.reset();
        EXPECT_TRUE(testing::wait_process_gone(dropped_pid));
    }
}

}  // namespace
}  // namespace orvik
