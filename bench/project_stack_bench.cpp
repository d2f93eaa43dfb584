// A whole project stack (PostgreSQL 15, the Host's database scripts, Garage, the Host and
// its queue worker, as stand-ins where the real ones are not installable) started and
// stopped through the project supervisor, beside the same components started directly in
// the same run. The difference is what the supervisor adds.
//
// Run as an unprivileged user (PostgreSQL refuses root), from the build directory:
//   scripts/as-test-user.sh env ORVIK_TEST_RESOURCE_DIR=<build> <build>/bench/project_stack_bench
// Reported times are per iteration (manual time): the span the name says, nothing else.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "core/async.hpp"
#include "core/log.hpp"
#include "core/testing.hpp"
#include "shell/app_handle.hpp"
#include "shell/path_service.hpp"
#include "shell/testing.hpp"
#include "stacks/garage_server.hpp"
#include "stacks/host_init.hpp"
#include "stacks/host_server.hpp"
#include "stacks/paths.hpp"
#include "stacks/postgres.hpp"
#include "stacks/project_config.hpp"
#include "stacks/project_supervisor.hpp"
#include "stacks/worker_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvik;
using project_supervisor::ProjectSupervisor;
using Clock = std::chrono::steady_clock;

// Everything a benchmark needs: a scratch data directory, the resource directory of the
// build, and a runtime.
struct Env {
    fs::path root;
    std::optional<AppHandle> app;
    async::Runtime rt;
    std::atomic<int> next_id{0};

    Env() {
        std::string tmpl = (fs::temp_directory_path() / "orvik-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        root = tmpl;
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        const char* res = std::getenv("ORVIK_TEST_RESOURCE_DIR");
        auto service = std::make_shared<shell::PathService>("qel.orvik.desktop", "Orvik");
        orvik::shell::PathServiceSeams::set_resource_dir(*service, res ? fs::path(res) : fs::current_path());
        app.emplace(std::move(service));
    }
    ~Env() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    ProjectConfig new_project() {
        const std::string id = "bench" + std::to_string(next_id++);
        auto cfg = project_config::build_new(id, "Bench " + id, id, "zk-" + id, std::nullopt, std::nullopt);
        if (!cfg) throw std::runtime_error(cfg.error().render());
        if (auto saved = project_config::save(*app, *cfg); !saved) throw std::runtime_error(saved.error().render());
        return *cfg;
    }
    void remove_project(const std::string& id) {
        std::error_code ec;
        fs::remove_all(*paths::project_dir(*app, id), ec);
    }

    template <class T>
    T run(async::Task<T> task) {
        return async::block_on(rt, std::move(task));
    }
    ProjectSupervisor start_stack(const ProjectConfig& cfg) {
        auto s = run(ProjectSupervisor::start(*app, cfg));
        if (!s) throw std::runtime_error("stack start: " + s.error().render());
        return std::move(*s);
    }
    // A project started and stopped once: its cluster and Garage's layout exist.
    ProjectConfig warmed_project() {
        ProjectConfig cfg = new_project();
        ProjectSupervisor s = start_stack(cfg);
        run(s.stop());
        return cfg;
    }
};

Env& env() {
    static Env e;
    return e;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void check(const Status& s, const char* what) {
    if (!s) throw std::runtime_error(std::string(what) + ": " + s.error().render());
}

// --- Through the project supervisor ------------------------------------------------------

void BM_StackFirstStart(benchmark::State& state) {
    Env& e = env();
    for (auto _ : state) {
        const ProjectConfig cfg = e.new_project();
        const auto t0 = Clock::now();
        ProjectSupervisor s = e.start_stack(cfg);
        state.SetIterationTime(seconds_since(t0));
        e.run(s.stop());
        e.remove_project(cfg.project_id);
    }
}

void BM_StackWarmStart(benchmark::State& state) {
    Env& e = env();
    const ProjectConfig cfg = e.warmed_project();
    for (auto _ : state) {
        const auto t0 = Clock::now();
        ProjectSupervisor s = e.start_stack(cfg);
        state.SetIterationTime(seconds_since(t0));
        e.run(s.stop());
    }
    e.remove_project(cfg.project_id);
}

// From the start call until the Host answers its status route (what the page waits for).
void BM_StackTimeToHostReady(benchmark::State& state) {
    Env& e = env();
    const ProjectConfig cfg = e.warmed_project();
    for (auto _ : state) {
        const auto t0 = Clock::now();
        ProjectSupervisor s = e.start_stack(cfg);
        check(e.run(host_server::probe_status(cfg.host_port)), "probe");
        state.SetIterationTime(seconds_since(t0));
        e.run(s.stop());
    }
    e.remove_project(cfg.project_id);
}

void BM_StackStop(benchmark::State& state) {
    Env& e = env();
    // Warmed like the direct one: the first stop after initdb writes a large checkpoint.
    const ProjectConfig cfg = e.warmed_project();
    for (auto _ : state) {
        ProjectSupervisor s = e.start_stack(cfg);
        const auto t0 = Clock::now();
        e.run(s.stop());
        state.SetIterationTime(seconds_since(t0));
    }
    e.remove_project(cfg.project_id);
}

// --- The same components started directly ------------------------------------------------

// The components of one stack, held while they run.
struct Direct {
    std::optional<postgres::Postgres> pg;
    std::optional<garage_server::GarageServer> garage;
    std::optional<host_server::HostServer> host;
    std::optional<worker_server::WorkerServer> worker;
};

// Starts PostgreSQL (with initdb when `first`), runs the scripts, starts Garage, the Host
// and the worker, timing each part into the counters.
Direct start_direct(Env& e, const ProjectConfig& cfg, benchmark::State& state, bool first) {
    Direct d;
    const fs::path dir = *paths::project_dir(*e.app, cfg.project_id);
    auto pg = postgres::Postgres::create(*e.app, dir / "pgdata", cfg.pg_port, "orvik", cfg.db_password);
    if (!pg) throw std::runtime_error(pg.error().render());
    d.pg.emplace(std::move(*pg));
    auto t0 = Clock::now();
    if (first) {
        check(e.run(d.pg->initdb_if_needed()), "initdb");
        state.counters["initdb_s"] += seconds_since(t0);
        t0 = Clock::now();
    }
    check(e.run(d.pg->start()), "postgres");
    state.counters["postgres_s"] += seconds_since(t0);

    host_init::HostDb db;
    db.user = "orvik";
    db.password = cfg.db_password;
    db.database = "orvik_host";
    db.port = cfg.pg_port;
    t0 = Clock::now();
    check(e.run(host_init::run(*e.app, db, cfg.zelk_secret_key)), "scripts");
    state.counters["scripts_s"] += seconds_since(t0);

    auto garage = garage_server::GarageServer::create(*e.app, cfg, dir / "garage-meta",
                                                      *paths::project_garage_data_dir(*e.app, cfg.project_id));
    if (!garage) throw std::runtime_error(garage.error().render());
    d.garage.emplace(std::move(*garage));
    t0 = Clock::now();
    check(e.run(d.garage->start()), "garage");
    state.counters["garage_s"] += seconds_since(t0);

    auto worker = worker_server::WorkerServer::create(*e.app);
    if (!worker || !*worker) throw std::runtime_error("the Host bundle has no worker");
    d.worker.emplace(std::move(**worker));
    auto host = host_server::HostServer::create(*e.app, cfg.host_port);
    if (!host) throw std::runtime_error(host.error().render());
    d.host.emplace(std::move(*host));
    const std::string database_url = cfg.database_url("orvik", "orvik_host");
    t0 = Clock::now();
    check(e.run(d.host->start(dir / "logs" / "host.log", database_url, cfg, true)), "host");
    state.counters["host_s"] += seconds_since(t0);
    check(d.worker->start(e.rt.executor(), cfg, database_url, dir / "logs" / "worker.log",
                          dir / "logs" / "worker-heartbeat"),
          "worker");
    return d;
}

void stop_direct(Env& e, Direct& d) {
    e.run(d.worker->stop());
    e.run(d.host->stop());
    e.run(d.garage->stop());
    e.run(d.pg->stop());
}

void average_counters(benchmark::State& state) {
    for (auto& [name, counter] : state.counters)
        counter = benchmark::Counter(counter.value, benchmark::Counter::kAvgIterations);
}

void BM_DirectFirstStart(benchmark::State& state) {
    Env& e = env();
    for (auto _ : state) {
        const ProjectConfig cfg = e.new_project();
        const auto t0 = Clock::now();
        Direct d = start_direct(e, cfg, state, true);
        state.SetIterationTime(seconds_since(t0));
        stop_direct(e, d);
        e.remove_project(cfg.project_id);
    }
    average_counters(state);
}

void BM_DirectWarmStart(benchmark::State& state) {
    Env& e = env();
    const ProjectConfig cfg = e.warmed_project();
    for (auto _ : state) {
        const auto t0 = Clock::now();
        Direct d = start_direct(e, cfg, state, false);
        state.SetIterationTime(seconds_since(t0));
        stop_direct(e, d);
    }
    average_counters(state);
    e.remove_project(cfg.project_id);
}

void BM_DirectStop(benchmark::State& state) {
    Env& e = env();
    const ProjectConfig cfg = e.warmed_project();
    for (auto _ : state) {
        Direct d = start_direct(e, cfg, state, false);
        const auto t0 = Clock::now();
        stop_direct(e, d);
        state.SetIterationTime(seconds_since(t0));
    }
    state.counters.clear();
    e.remove_project(cfg.project_id);
}

constexpr int kIterations = 5;

BENCHMARK(BM_DirectFirstStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kIterations);
BENCHMARK(BM_StackFirstStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kIterations);
BENCHMARK(BM_DirectWarmStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kIterations);
BENCHMARK(BM_StackWarmStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kIterations);
BENCHMARK(BM_StackTimeToHostReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kIterations);
BENCHMARK(BM_DirectStop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kIterations);
BENCHMARK(BM_StackStop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kIterations);

}  // namespace

int main(int argc, char** argv) {
    // Only problems: the components' info lines would drown the table.
    if (auto quiet = log::Filter::parse("warn")) log::set_filter(std::move(*quiet));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    try {
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& ex) {
        fprintf(stderr, "benchmark failed: %s\n", ex.what());
        benchmark::Shutdown();
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}
