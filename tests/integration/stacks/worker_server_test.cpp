// The queue worker's supervisor against the worker stand-in: real Node.js processes; the
// pauses run on a substituted clock, so no test waits for them.

#include "stacks/worker_server.hpp"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/testing.hpp"
#include "support/files.hpp"
#include "support/stack_env.hpp"
#include "support/test_env.hpp"

namespace orvik::worker_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;

std::vector<int> read_pids(const fs::path& p) {
    std::ifstream in(p);
    std::vector<int> out;
    for (int pid; in >> pid;) out.push_back(pid);
    return out;
}

// A clock whose pauses end at once and move its time forward; the test moves it too.
class FakeClock final : public Clock {
public:
    async::Clock::time_point now() override {
        std::lock_guard lock(m_);
        return now_;
    }
    async::Task<void> sleep(Duration d) override {
        {
            std::lock_guard lock(m_);
            sleeps_.push_back(d);
            now_ += d;
        }
        co_return;
    }
    void advance(Duration d) {
        std::lock_guard lock(m_);
        now_ += d;
    }
    std::vector<Duration> sleeps() const {
        std::lock_guard lock(m_);
        return sleeps_;
    }

private:
    mutable std::mutex m_;
    async::Clock::time_point now_{};
    std::vector<Duration> sleeps_;
};

// The real clock, as a copy of the test's own.
class RealClock final : public Clock {
public:
    async::Clock::time_point now() override { return async::Clock::now(); }
    async::Task<void> sleep(Duration d) override { co_await async::steady_time()->sleep(d); }
};

// pause_secs of every "queue worker exited" line, in order.
std::vector<std::string> restart_pauses(const log::Capture& cap) {
    std::vector<std::string> out;
    for (const auto& line : cap.lines()) {
        if (line.find("queue worker exited \u2014 restarting") == std::string::npos) continue;
        auto at = line.find("pause_secs=");
        if (at == std::string::npos) continue;
        auto end = line.find(' ', at);
        out.push_back(line.substr(at + 11, end == std::string::npos ? std::string::npos : end - at - 11));
    }
    return out;
}

class WorkerServerTest : public testing::AppTest {
protected:
    void SetUp() override {
        auto cfg = project_config::build_new("p1", "Project One", "project-one", "zk", std::nullopt, std::nullopt);
        ASSERT_TRUE(cfg) << cfg.error();
        config_ = *cfg;
        logs_ = tmp_.path() / "data" / "logs";
        ::setenv("ORVIK_STANDIN_WORKER_RUNS", runs_file().c_str(), 1);
        ::setenv("ORVIK_STANDIN_WORKER_DUMP", dump_file().c_str(), 1);
    }
    void TearDown() override {
        for (const char* v : {"ORVIK_STANDIN_WORKER_MODE", "ORVIK_STANDIN_WORKER_RUNS", "ORVIK_STANDIN_WORKER_DUMP"}) {
            ::unsetenv(v);
        }
    }
    static void mode(const char* m) { ::setenv("ORVIK_STANDIN_WORKER_MODE", m, 1); }

    fs::path runs_file() const { return tmp_.path() / "runs"; }
    fs::path dump_file() const { return tmp_.path() / "dump.json"; }
    fs::path log_file() const { return logs_ / "worker.log"; }
    fs::path heartbeat_file() const { return logs_ / "worker-heartbeat"; }
    std::size_t runs() const { return read_pids(runs_file()).size(); }

    WorkerServer make(Timings t = {}, std::shared_ptr<Clock> clock = steady_clock()) {
        auto w = WorkerServer::create(app_, t, std::move(clock));
        EXPECT_TRUE(w) << w.error();
        EXPECT_TRUE(*w);
        return std::move(**w);
    }
    Status start(WorkerServer& w) {
        return w.start(rt_.executor(), config_, "postgres://orvik:pw@127.0.0.1:5432/orvik_host", log_file(),
                       heartbeat_file());
    }
    // How long stop() took.
    std::chrono::steady_clock::duration stop(WorkerServer& w) {
        auto t0 = std::chrono::steady_clock::now();
        async::block_on(rt_, w.stop());
        return std::chrono::steady_clock::now() - t0;
    }

    ProjectConfig config_;
    fs::path logs_;
    async::Runtime rt_;
};

TEST_F(WorkerServerTest, BundleWithoutRunnerGivesNone) {
    // A resource directory whose Host bundle has no dist/worker/runner.cjs.
    TempDir res;
    const AppHandle app = testing::make_app_with_only_node(res.path());
    fs::create_directories(res.path() / "resources/host/app/apps/host");

    log::Capture cap;
    auto w = WorkerServer::create(app);
    ASSERT_TRUE(w) << w.error();
    EXPECT_FALSE(*w);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("the bundled Host has no queue worker \u2014 it runs its jobs itself"), std::string::npos);
    EXPECT_NE(lines[0].find((res.path() / "resources/host/app/apps/host/dist/worker/runner.cjs").string()),
              std::string::npos);
}

TEST_F(WorkerServerTest, WorkerGetsItsCommandLineEnvironmentAndOneSecretsLine) {
    log::Capture cap;
    WorkerServer w = make();
    ASSERT_TRUE(start(w));
    EXPECT_TRUE(cap.contains("queue worker started"));
    ASSERT_TRUE(testing::wait_until([&] { return runs() == 1 && fs::exists(heartbeat_file()); }));

    auto dump = json::Value::parse(read_file(dump_file()));
    const fs::path app_dir = testing::resource_dir() / "resources/host/app/apps/host";

    // Exactly one line: the secrets without the Host's auth secret, members in byte order.
    const std::string stdin_text = dump["stdin"];
    ASSERT_FALSE(stdin_text.empty());
    EXPECT_EQ(stdin_text.find('\n'), stdin_text.size() - 1);
    EXPECT_EQ(stdin_text.rfind("{\"AWS_ACCESS_KEY_ID\":", 0), 0u) << stdin_text;
    auto secrets = json::Value::parse(stdin_text);
    EXPECT_EQ(secrets.size(), 9u);
    EXPECT_FALSE(secrets.contains("BETTER_AUTH_SECRET"));
    EXPECT_EQ(secrets["DATABASE_URL"], "postgres://orvik:pw@127.0.0.1:5432/orvik_host");
    EXPECT_EQ(secrets["S3_SECRET_ACCESS_KEY"], config_.s3_secret_access_key);

    EXPECT_EQ(dump["execArgv"],
              (json::Value{"--dns-result-order=ipv4first", "--require", (app_dir / "orvik-preload.cjs").string()}));
    EXPECT_EQ(dump["argv"][0], (app_dir / "dist/worker/runner.cjs").string());
    EXPECT_EQ(fs::path(std::string(dump["cwd"])), fs::canonical(app_dir));
    EXPECT_TRUE(dump["preloaded"]);
    const auto& env = dump["env"];
    EXPECT_EQ(env["NODE_ENV"], "production");
    EXPECT_EQ(env["ORVIK_ENV"], "desktop");
    EXPECT_EQ(env["WORKER_ENABLED"], "true");
    EXPECT_EQ(env["ORVIK_WEB_INTERNAL_URL"], fmt::format("http://127.0.0.1:{}", config_.host_port));
    EXPECT_EQ(env["ORVIK_WORKER_HEARTBEAT_FILE"], heartbeat_file().string());
    EXPECT_EQ(env["S3_ENDPOINT"], fmt::format("http://127.0.0.1:{}", config_.s3_port));
    EXPECT_EQ(env["S3_BUCKET"], "media");
    EXPECT_EQ(env["S3_BACKEND"], "direct");
    // No secret travels in the environment.
    for (const auto& [name, value] : env.items()) {
        EXPECT_NE(value, config_.s3_secret_access_key) << name;
        EXPECT_NE(value, config_.zelk_secret_key) << name;
    }

    // A second start is refused and leaves the running worker alone.
    auto again = start(w);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().render(), "queue worker already started");
    int pid = read_pids(runs_file()).at(0);
    EXPECT_TRUE(testing::process_alive(pid));

    stop(w);
    EXPECT_FALSE(testing::process_alive(pid));
    EXPECT_EQ(runs(), 1u);
    // The log is appended to, never truncated.
    EXPECT_NE(read_file(log_file()).find(fmt::format("worker stand-in pid {} started", pid)), std::string::npos);
}

TEST_F(WorkerServerTest, FailingWorkerBacksOffUpToThirtySeconds) {
    mode("exit=3");
    auto clock = std::make_shared<FakeClock>();
    log::Capture cap;
    WorkerServer w = make({}, clock);
    ASSERT_TRUE(start(w));
    ASSERT_TRUE(testing::wait_until([&] { return clock->sleeps().size() >= 7; }, 30s));
    stop(w);

    auto sleeps = clock->sleeps();
    sleeps.resize(7);
    EXPECT_EQ(sleeps, (std::vector<Duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
    auto pauses = restart_pauses(cap);
    ASSERT_GE(pauses.size(), 7u);
    pauses.resize(7);
    EXPECT_EQ(pauses, (std::vector<std::string>{"1", "2", "4", "8", "16", "30", "30"}));
    EXPECT_TRUE(cap.contains("status=\"exit status: 3\""));
    // Every run appended to the one log file.
    auto log_text = read_file(log_file());
    for (int pid : read_pids(runs_file())) {
        EXPECT_NE(log_text.find(fmt::format("worker stand-in pid {} started", pid)), std::string::npos);
    }
}

TEST_F(WorkerServerTest, WorkerThatCannotBeSpawnedIsRetriedWithTheBackOff) {
    // The log file's path is a directory: every spawn fails before a process is made.
    fs::create_directories(log_file());
    auto clock = std::make_shared<FakeClock>();
    log::Capture cap;
    WorkerServer w = make({}, clock);
    ASSERT_TRUE(start(w));
    ASSERT_TRUE(testing::wait_until([&] { return clock->sleeps().size() >= 7; }, 30s));
    auto sleeps = clock->sleeps();
    sleeps.resize(7);
    EXPECT_EQ(sleeps, (std::vector<Duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
    EXPECT_TRUE(cap.contains("queue worker failed to start err=\"open worker log " + log_file().string()));
    // No worker ran, and none is said to have run.
    EXPECT_EQ(runs(), 0u);
    EXPECT_FALSE(cap.contains("queue worker exited"));

    // Once the spawn can succeed, the next attempt starts the worker.
    fs::remove(log_file());
    ASSERT_TRUE(testing::wait_until([&] { return runs() == 1; }));
    const int pid = read_pids(runs_file()).at(0);
    stop(w);
    EXPECT_FALSE(testing::process_alive(pid));
}

TEST_F(WorkerServerTest, LongRunResetsThePause) {
    auto clock = std::make_shared<FakeClock>();
    log::Capture cap;
    WorkerServer w = make({}, clock);
    ASSERT_TRUE(start(w));
    // Runs 1, 2 and 4 end at once; run 3 lasts 90 seconds on the clock.
    for (std::size_t run = 1; run <= 4; ++run) {
        ASSERT_TRUE(testing::wait_until([&] { return runs() == run; })) << run;
        if (run == 3) clock->advance(90s);
        ::kill(read_pids(runs_file()).back(), SIGTERM);
        ASSERT_TRUE(testing::wait_until([&] { return restart_pauses(cap).size() == run; })) << run;
    }
    EXPECT_EQ(restart_pauses(cap), (std::vector<std::string>{"1", "2", "1", "2"}));
    ASSERT_TRUE(testing::wait_until([&] { return runs() == 5; }));
    int last = read_pids(runs_file()).back();
    stop(w);
    EXPECT_FALSE(testing::process_alive(last));
}

TEST_F(WorkerServerTest, StopDuringAPauseReturnsAtOnce) {
    mode("exit=3");
    Timings t;
    t.first_pause = 1h;
    log::Capture cap;
    // The real clock, in a copy of our own: the supervising task holds it while it lives.
    auto clock = std::make_shared<RealClock>();
    WorkerServer w = make(t, clock);
    ASSERT_TRUE(start(w));
    ASSERT_TRUE(testing::wait_until([&] { return restart_pauses(cap).size() == 1; }));
    // A stop that waited for the hour's pause would give up after stop_wait and say so,
    // and leave the supervising task (and its pause) behind.
    stop(w);
    EXPECT_FALSE(cap.contains("queue worker did not stop in time"));
    EXPECT_EQ(clock.use_count(), 2) << "the supervising task outlived the stop";  // ours and the record's
    EXPECT_EQ(runs(), 1u);
}

TEST_F(WorkerServerTest, WorkerIgnoringSigtermIsKilled) {
    mode("ignore-sigterm");
    Timings t;
    t.stop_grace = 300ms;
    WorkerServer w = make(t);
    ASSERT_TRUE(start(w));
    ASSERT_TRUE(testing::wait_until([&] { return runs() == 1; }));
    int pid = read_pids(runs_file()).at(0);
    auto took = stop(w);
    EXPECT_GE(took, 300ms);
    EXPECT_FALSE(testing::process_alive(pid));
    EXPECT_EQ(runs(), 1u);
}

TEST_F(WorkerServerTest, StopGivesUpOnASlowTaskWhichFinishesByItself) {
    // The short wait is stop()'s; the worker's grace is long, so that however slowly a loaded
    // machine runs the stop, its wait ends first.
    mode("ignore-sigterm");
    Timings t;
    t.stop_grace = 20s;
    t.stop_wait = 100ms;
    log::Capture cap;
    WorkerServer w = make(t);
    ASSERT_TRUE(start(w));
    ASSERT_TRUE(testing::wait_until([&] { return runs() == 1; }));
    int pid = read_pids(runs_file()).at(0);
    stop(w);
    EXPECT_TRUE(cap.contains("queue worker did not stop in time"));
    EXPECT_TRUE(testing::process_alive(pid));
    // The task goes on by itself: the worker is killed at the end of its grace.
    EXPECT_TRUE(testing::wait_process_gone(pid, 120s));
}

TEST_F(WorkerServerTest, DroppingTheRecordStopsTheWorker) {
    int pid = 0;
    // Pauses that end at once: a supervising task that outlived the record would restart the
    // worker straight away.
    auto clock = std::make_shared<FakeClock>();
    {
        WorkerServer w = make({}, clock);
        ASSERT_TRUE(start(w));
        ASSERT_TRUE(testing::wait_until([&] { return runs() == 1; }));
        pid = read_pids(runs_file()).at(0);
    }
    EXPECT_TRUE(testing::wait_process_gone(pid));
    // The supervising task has ended once it no longer holds the clock.
    EXPECT_TRUE(testing::wait_until([&] { return clock.use_count() == 1; }, 60s))
        << "the supervising task outlived its record";
    EXPECT_EQ(runs(), 1u);
}

}  // namespace
}  // namespace orvik::worker_server
