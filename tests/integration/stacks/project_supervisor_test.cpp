// Whole project stacks: real PostgreSQL 15, the Node.js stand-ins of the Host, its queue
// worker and Garage, real ports.

#include "stacks/project_supervisor.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/testing.hpp"
#include "shell/path_service.hpp"
#include "shell/testing.hpp"
#include "stacks/paths.hpp"
#include "support/files.hpp"
#include "support/stack_env.hpp"
#include "support/test_env.hpp"

namespace orvik::project_supervisor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::pid_of;
using testing::PortHolder;
using testing::ScopedEnv;

// The position of the first captured line containing `needle`, or -1.
long line_index(const std::vector<std::string>& lines, std::string_view needle) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(needle) != std::string::npos) return static_cast<long>(i);
    }
    // A line that was not logged sorts before every real position. In a chain such as a < b < c
    // only a needs its own check against -1: with a at 0 or later, an absent b gives -1 and a < b
    // fails.
    return -1;
}

// Counts lines, not occurrences: each comparison adds 0 or 1, so a line holding the needle twice
// still counts once.
std::size_t line_count(const std::vector<std::string>& lines, std::string_view needle) {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
}

// The order is fixed: PostgreSQL, Host, S3, Garage RPC. Tests compare two of these lists index by
// index, and one pairs them with a list of names in the same order. An absent RPC port becomes 0.
std::vector<std::uint16_t> ports_of(const ProjectConfig& c) {
    return {c.pg_port, c.host_port, c.s3_port, c.garage_rpc_port.value_or(0)};
}

class ProjectSupervisorTest : public ::testing::Test {
protected:
    void SetUp() override { app_.emplace(testing::make_app(tmp_.path())); }

    ProjectConfig seeded(const std::string& id) { return testing::make_seeded_project(rt_, *app_, id); }

    // The config is taken by value, so the caller's copy keeps its old ports and key. What the
    // start changed is read from the supervisor's config() or loaded from disk.
    Result<ProjectSupervisor> start(ProjectConfig c, Timings t = testing::stack_timings()) {
        return async::block_on(rt_, ProjectSupervisor::start(*app_, std::move(c), t));
    }
    void stop(ProjectSupervisor& s) { async::block_on(rt_, s.stop()); }
    Status probe(std::uint16_t port) { return async::block_on(rt_, host_server::probe_status(port, 30s, 30s)); }

    // After a failed start or a stop: no child of ours runs and every port of the project
    // can be bound again.
    void expect_nothing_left(const ProjectConfig& c) {
        EXPECT_TRUE(testing::wait_no_children()) << "children still alive: " << testing::live_children().size();
        for (std::uint16_t port : ports_of(c)) {
            // 0 stands for an absent RPC port, so there is nothing to bind.
            if (port != 0) {
                EXPECT_TRUE(testing::wait_until([port] { return testing::port_free(port); })) << port;
            }
        }
    }

    // Members are destroyed in reverse order: the runtime goes first and the directory last, so
    // the files outlive the app handle and the runtime.
    testing::TempDir tmp_;
    std::optional<AppHandle> app_;
    async::Runtime rt_;
};

TEST_F(ProjectSupervisorTest, FirstAndWarmStartServeTheHostAndStopLeavesNothing) {
    // A project as created, minus its secrets key, and with no cluster yet: the first start
    // runs initdb and mints the key.
    auto cfg = project_config::build_new("p1", "Project One", "project-one", "zk-1", std::nullopt, std::nullopt);
    ASSERT_TRUE(cfg) << cfg.error();
    cfg->secrets_key.reset();
    // The start is expected to write the minted key back, and the checks below load the project
    // from disk by its id.
    ASSERT_TRUE(project_config::save(*app_, *cfg));
    const fs::path runs = tmp_.path() / "worker-runs";
    ScopedEnv worker_runs("ORVIK_STANDIN_WORKER_RUNS", runs.string());

    std::vector<int> pids;
    {
        // Held in an optional so that the capture can be ended and begun again: the start, the
        // stop and the second stop are each checked against their own lines.
        std::optional<log::Capture> cap(std::in_place);
        auto s = start(*cfg);
        ASSERT_TRUE(s) << s.error();
        auto lines = cap->lines();
        cap.reset();
        EXPECT_EQ(line_count(lines, "running initdb"), 1u);
        EXPECT_EQ(line_count(lines, "minted the project's secrets key project_id=p1"), 1u);
        EXPECT_NE(line_index(lines, "starting project supervisor project_id=p1"), -1);
        // The URL carries the port from the original config, so this also checks that a start with
        // free ports leaves the Host's port where it was.
        EXPECT_NE(line_index(lines, "project supervisor ready project_id=p1 host_url=http://127.0.0.1:" +
                                        std::to_string(cfg->host_port)),
                  -1);

        EXPECT_EQ(s->project_id(), "p1");
        EXPECT_EQ(s->host_url(), "http://127.0.0.1:" + std::to_string(cfg->host_port));
        ASSERT_TRUE(s->config().secrets_key);
        EXPECT_EQ(s->config().secrets_key->size(), 64u);
        auto stored = project_config::load(*app_, "p1");
        ASSERT_TRUE(stored);
        // The key in use must be the key on disk; if they differed, the next start would run with
        // another key than this one did.
        EXPECT_EQ(stored->secrets_key, s->config().secrets_key);
        EXPECT_LE(s->started_at(), std::chrono::system_clock::now());

        EXPECT_TRUE(probe(cfg->host_port)) << "the Host answers its status route";
        EXPECT_TRUE(s->host_alive());
        ASSERT_NE(s->worker(), nullptr);
        ASSERT_TRUE(testing::wait_until([&] { return !testing::read_file(runs).empty(); })) << "the worker ran";
        // Taken while the servers run, since the accessors return null after the stop, and kept
        // outside the block so that the pids can be checked once the supervisor is destroyed.
        pids = {pid_of(s->postgres()), pid_of(s->garage()), pid_of(s->host()), std::stoi(testing::read_file(runs))};
        for (int pid : pids) EXPECT_TRUE(testing::process_alive(pid)) << pid;

        cap.emplace();
        stop(*s);
        lines = cap->lines();
        cap.reset();
        const long sup = line_index(lines, "stopping project supervisor project_id=p1");
        const long host = line_index(lines, "stopping host server");
        const long garage = line_index(lines, "stopping garage");
        const long pg = line_index(lines, "stopping postgres");
        // Only the first position is compared with -1; the strict order below then fails for any
        // of the other three lines that was not logged.
        EXPECT_NE(sup, -1);
        EXPECT_LT(sup, host);
        EXPECT_LT(host, garage);
        EXPECT_LT(garage, pg);
        EXPECT_EQ(line_index(lines, "SIGKILL"), -1) << "every server left on SIGTERM";
        EXPECT_FALSE(s->host_alive());
        EXPECT_EQ(s->postgres(), nullptr);
        EXPECT_EQ(s->host(), nullptr);

        // A second stop only says so.
        cap.emplace();
        stop(*s);
        // Exactly one line: the second stop finds no server left to signal, so no "stopping ..."
        // line of a single server may follow.
        EXPECT_EQ(cap->lines().size(), 1u);
        EXPECT_TRUE(cap->contains("stopping project supervisor"));
    }
    for (int pid : pids) EXPECT_FALSE(testing::process_alive(pid)) << pid;
    expect_nothing_left(*cfg);

    // The warm start: the cluster exists and the key is kept.
    auto stored = project_config::load(*app_, "p1");
    ASSERT_TRUE(stored);
    log::Capture cap;
    // Started from the stored config, not from cfg, which still has no secrets key and so could
    // not show that an existing key is kept.
    auto s = start(*stored);
    ASSERT_TRUE(s) << s.error();
    EXPECT_FALSE(cap.contains("running initdb"));
    EXPECT_FALSE(cap.contains("minted"));
    EXPECT_EQ(s->config().secrets_key, stored->secrets_key);
    EXPECT_TRUE(probe(stored->host_port));
    stop(*s);
    expect_nothing_left(*stored);
}

TEST_F(ProjectSupervisorTest, TakenPortsAreMovedSavedAndUsed) {
    const ProjectConfig before = seeded("p2");
    // The holders live to the end of the test, so all four ports stay taken through the start, the
    // probe and the stop.
    PortHolder pg(before.pg_port), host(before.host_port), s3(before.s3_port), rpc(*before.garage_rpc_port);
    // Without this check a holder that failed to bind would leave its port free, and the rotation
    // expected below would have no cause.
    ASSERT_TRUE(pg.holding() && host.holding() && s3.holding() && rpc.holding());

    log::Capture cap;
    auto s = start(before);
    ASSERT_TRUE(s) << s.error();

    const auto lines = cap.lines();
    const long w_pg = line_index(lines, "pg_port squatted, rotating old=" + std::to_string(before.pg_port));
    const long w_host = line_index(lines, "host_port squatted, rotating old=" + std::to_string(before.host_port));
    const long w_s3 = line_index(lines, "s3_port squatted, rotating old=" + std::to_string(before.s3_port));
    const long w_rpc =
        line_index(lines, "garage_rpc_port squatted, rotating old=" + std::to_string(*before.garage_rpc_port));
    EXPECT_NE(w_pg, -1);
    EXPECT_LT(w_pg, w_host);
    EXPECT_LT(w_host, w_s3);
    EXPECT_LT(w_s3, w_rpc);
    // One warning for each port and no more: a port that has just been moved must not be moved
    // again later in the same start.
    EXPECT_EQ(line_count(lines, "squatted"), 4u);

    auto stored = project_config::load(*app_, "p2");
    ASSERT_TRUE(stored);
    // Compares the whole config, so a new port that is used but not saved, or saved but not used,
    // fails here.
    EXPECT_EQ(*stored, s->config());
    const std::vector<std::uint16_t> moved = ports_of(*stored);
    const std::vector<std::uint16_t> old = ports_of(before);
    for (std::size_t i = 0; i < moved.size(); ++i) EXPECT_NE(moved[i], old[i]);
    // A set drops duplicates: if two servers had been given the same new port, it would hold 3
    // entries against 4.
    EXPECT_EQ(std::set<std::uint16_t>(moved.begin(), moved.end()).size(), moved.size()) << "the ports differ";
    EXPECT_EQ(s->host_url(), "http://127.0.0.1:" + std::to_string(stored->host_port));
    EXPECT_TRUE(probe(stored->host_port));

    stop(*s);
    // Checks the new ports. The old ones are still bound by the holders above, so testing `before`
    // here would fail.
    expect_nothing_left(*stored);
}

// Right before Garage and the Host start, only their own ports are tested again and moved.
TEST_F(ProjectSupervisorTest, ARotationOfOneServerMovesOnlyThatServersTakenPorts) {
    struct Case {
        PortGroup group;
        // The names of the ports the group must move; a port not listed must keep its number and
        // log no warning.
        std::vector<std::string_view> moved;
    };
    const std::vector<Case> cases{
        {PortGroup::garage, {"s3_port", "garage_rpc_port"}},
        {PortGroup::host, {"host_port"}},
        {PortGroup::all, {"pg_port", "host_port", "s3_port", "garage_rpc_port"}},
    };
    // Same order as ports_of, so that index i means the same port in names, old and now.
    const std::vector<std::string_view> names{"pg_port", "host_port", "s3_port", "garage_rpc_port"};
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets a project of its own (r0, r1, r2), so a rotation saved by one case does
        // not reach the next.
        const std::string id = "r" + std::to_string(n++);
        const ProjectConfig before = seeded(id);
        // All four ports are taken in every case. A port outside the group therefore stays because
        // of the group, not because it happened to be free.
        PortHolder pg(before.pg_port), host(before.host_port), s3(before.s3_port), rpc(*before.garage_rpc_port);
        ASSERT_TRUE(pg.holding() && host.holding() && s3.holding() && rpc.holding());

        // The rotation changes its argument in place, so it works on a copy and `before` keeps the
        // old numbers for the comparison.
        ProjectConfig config = before;
        log::Capture cap;
        ASSERT_TRUE(rotate_taken_ports(*app_, config, c.group));
        auto stored = project_config::load(*app_, id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(*stored, config);

        const std::vector<std::uint16_t> old = ports_of(before), now = ports_of(config);
        for (std::size_t i = 0; i < names.size(); ++i) {
            // For the garage group this is false for pg_port and host_port and true for s3_port
            // and garage_rpc_port. The number and the warning must both agree with it.
            const bool moves = std::ranges::find(c.moved, names[i]) != c.moved.end();
            EXPECT_EQ(now[i] != old[i], moves) << names[i];
            EXPECT_EQ(cap.contains(std::string(names[i]) + " squatted, rotating old=" + std::to_string(old[i])), moves)
                << names[i];
        }
        // In the smaller groups this also catches a new port that equals one of the ports left in
        // place.
        EXPECT_EQ(std::set<std::uint16_t>(now.begin(), now.end()).size(), now.size()) << "the ports differ";
    }
}

TEST_F(ProjectSupervisorTest, ABundleWithoutAWorkerRunnerRunsTheHostAlone) {
    const ProjectConfig cfg = seeded("p4");
    // The build's resources, with a Host bundle that has no queue worker.
    const fs::path res = tmp_.path() / "bare";
    const fs::path built = testing::resource_dir() / "resources";
    const fs::path bundle = built / "host" / "app" / "apps" / "host";
    // These are real directories down to the bundle, so that single files can be linked into it.
    // Linking a whole parent directory would bring the queue worker along.
    fs::create_directories(res / "resources" / "host" / "app" / "apps" / "host");
    fs::create_directory_symlink(fs::canonical(built / "runtime"), res / "resources" / "runtime");
    fs::create_directory_symlink(fs::canonical(built / "host" / "scripts"), res / "resources" / "host" / "scripts");
    for (const char* f : {"server.js", "orvik-preload.cjs"})
        fs::create_symlink(fs::canonical(bundle / f), res / "resources" / "host" / "app" / "apps" / "host" / f);
    auto service = std::make_shared<shell::PathService>("qel.orvik.desktop", "Orvik");
    orvik::shell::PathServiceSeams::set_resource_dir(*service, res);
    const AppHandle bare(service);
    const fs::path dump = tmp_.path() / "host-dump.json";
    ScopedEnv dump_env("ORVIK_STANDIN_HOST_DUMP", dump.string());

    // Calls the supervisor directly because the fixture's start() passes app_, whose resources are
    // not the reduced ones built here.
    auto s = async::block_on(rt_, ProjectSupervisor::start(bare, cfg, testing::stack_timings()));
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->worker(), nullptr);
    const auto given = json::Value::parse(testing::read_file(dump));
    // The Host is told through its environment that no worker runs; the value is the text "false",
    // not a JSON boolean.
    EXPECT_EQ(given["env"]["WORKER_ENABLED"], "false");
    stop(*s);
    expect_nothing_left(cfg);
}

struct FailureCase {
    const char* name;
    const char* env_name;  // a stand-in mode, or nullptr
    const char* env_value;
    bool minio;
    const char* error_prefix;
    // Shortens only the limit of the step that is meant to hang. The other steps keep their normal
    // limits, so a slow machine does not fail the start at an earlier step.
    void (*shorten)(Timings&);
};

TEST_F(ProjectSupervisorTest, AFailingStepFailsTheStartAndLeavesNoProcess) {
    const FailureCase cases[] = {
        {"postgres never ready", nullptr, nullptr, false, "postgres did not accept connections within 0s",
         [](Timings& t) { t.pg.ready_within = 0s; }},
        {"ensure-db exits 1", "ORVIK_STANDIN_ENSURE_DB_MODE", "exit=1", false,
         "host_init::run: ensure-db.mjs exited with exit status: 1", [](Timings&) {}},
        {"init exits 1", "ORVIK_STANDIN_INIT_MODE", "exit=1", false,
         "host_init::run: init.mjs exited with exit status: 1", [](Timings&) {}},
        {"garage never ready", "ORVIK_STANDIN_GARAGE_MODE", "never-ready", false,
         "garage node did not answer RPC within 2s", [](Timings& t) { t.garage.rpc_ready_within = 2s; }},
        {"garage S3 never ready", "ORVIK_STANDIN_GARAGE_MODE", "no-s3", false,
         "garage S3 API did not accept connections within 2s", [](Timings& t) { t.garage.s3_ready_within = 2s; }},
        // A Host that never listens: the reason is the same however slowly it started.
        {"host never ready", "ORVIK_STANDIN_HOST_MODE", "no-listen", false,
         "host server not ready within 2s: probe connect", [](Timings& t) { t.host.ready_within = 2s; }},
        {"minio project", nullptr, nullptr, true,
         "«Project p-minio» stores its media in MinIO, which this build neither bundles nor reads. Its files are safe "
         "in the project's minio-data folder — nothing deleted them. No release moves them across to the new "
         "storage, so this project opens only in Orvik 0.0.63 or older.",
         [](Timings&) {}},
    };
    int n = 0;
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter moves only for the other cases, which become pf0 to pf5. The MinIO project
        // has a fixed id because its expected message contains the project's name.
        const std::string id = c.minio ? "p-minio" : "pf" + std::to_string(n++);
        ProjectConfig cfg = seeded(id);
        if (c.minio) {
            cfg.storage = StorageEngine::minio;
            ASSERT_TRUE(project_config::save(*app_, cfg));
        }
        std::optional<ScopedEnv> mode;
        if (c.env_name) mode.emplace(c.env_name, c.env_value);
        Timings t = testing::stack_timings();
        c.shorten(t);

        log::Capture cap;
        auto s = start(cfg, t);
        ASSERT_FALSE(s) << "the start succeeded";
        // Only the beginning is compared, as the text after it, such as the cause of a failed
        // connect, may vary. substr stops at the end of a shorter error, which then simply
        // compares unequal.
        EXPECT_EQ(s.error().render().substr(0, std::string_view(c.error_prefix).size()), c.error_prefix)
            << s.error().render();
        if (c.minio) {
            // Refused only after PostgreSQL started and the scripts ran; nothing of Garage.
            EXPECT_TRUE(cap.contains("postgres ready"));
            EXPECT_TRUE(cap.contains("initializing schema"));
            EXPECT_FALSE(cap.contains("starting garage"));
        }
        // PostgreSQL writes its pid on the first line of this file and removes the file on a clean
        // shutdown. Empty text therefore means there is no pid to wait for; otherwise std::stoi
        // stops at the first line break.
        const std::string pid_text = testing::read_file(*paths::project_pgdata_dir(*app_, id) / "postmaster.pid");
        if (!pid_text.empty()) {
            const int pid = std::stoi(pid_text);
            EXPECT_TRUE(testing::wait_process_gone(pid, 30s)) << "postgres " << pid;
        }
        expect_nothing_left(cfg);
    }
}

TEST_F(ProjectSupervisorTest, AHostIgnoringSigtermIsKilledAfterItsGraceAndTheStopGoesOn) {
    const ProjectConfig cfg = seeded("p3");
    ScopedEnv mode("ORVIK_STANDIN_HOST_MODE", "ignore-sigterm");
    Timings t = testing::stack_timings();
    // Only the Host's grace is cut, since it is certain to run out; the 1s appears again in the
    // expected log line.
    t.host.stop_grace = 1s;
    auto s = start(cfg, t);
    ASSERT_TRUE(s) << s.error();
    // Both pids are read before the stop, after which the accessors no longer give a process.
    const int host_pid = pid_of(s->host());
    const int pg_pid = pid_of(s->postgres());
    ASSERT_TRUE(testing::process_alive(host_pid) && testing::process_alive(pg_pid));

    log::Capture cap;
    const auto began = std::chrono::steady_clock::now();
    stop(*s);
    // Only a lower bound is checked: a kill sent too early fails, while a slow machine may take
    // longer. The steady clock is not affected by changes to the system time.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1s) << "the Host had its grace period";
    const auto lines = cap.lines();
    const long host = line_index(lines, "stopping host server");
    const long kill = line_index(lines, "host did not exit within 1s, sending SIGKILL");
    const long garage = line_index(lines, "stopping garage");
    const long pg = line_index(lines, "stopping postgres");
    EXPECT_NE(host, -1);
    EXPECT_LT(host, kill);
    EXPECT_LT(kill, garage) << "Garage is signalled only after the Host was killed";
    EXPECT_LT(garage, pg);
    // Checked at once, without waiting: stop() must not return before the processes are gone,
    // including the one that had to be killed.
    EXPECT_FALSE(testing::process_alive(host_pid));
    EXPECT_FALSE(testing::process_alive(pg_pid));
    expect_nothing_left(cfg);
}

}  // namespace
}  // namespace orvik::project_supervisor
