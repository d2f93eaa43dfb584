// PostgreSQL start-up through the program's server module, beside the same steps done
// directly with PostgreSQL's own pg_ctl and initdb in the same run:
//   - start of an existing cluster until it accepts connections;
//   - first start: initdb, then start until it accepts connections.
// Only the start is timed; the stops between iterations are not.
// PostgreSQL refuses to run as root: run through bench/postgres_bench.sh, which drops
// privileges and prints the ratios. The resource directory is the build directory
// (ORVIK_TEST_RESOURCE_DIR, or the parent of this program's directory).

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/async.hpp"
#include "core/file.hpp"
#include "core/log.hpp"
#include "core/net.hpp"
#include "core/process.hpp"
#include "core/testing.hpp"
#include "shell/app_handle.hpp"
#include "shell/testing.hpp"
#include "stacks/postgres.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvik;
using Clock = std::chrono::steady_clock;

// Used only by the direct runs, for both initdb and pg_ctl.
const fs::path kPgBin = "/usr/lib/postgresql/15/bin";

// The variable wins when set. Otherwise two levels are removed from the program's real path, so
// build/default/bench/postgres_bench gives build/default.
fs::path resource_dir() {
    if (const char* v = std::getenv("ORVIK_TEST_RESOURCE_DIR")) return v;
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path();
}

struct Env {
    Env() {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/orvik-bench-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        root = tmpl;
        auto service = std::make_shared<shell::PathService>("qel.orvik.desktop", "Orvik");
        orvik::shell::PathServiceSeams::set_resource_dir(*service, resource_dir());
        app = std::make_unique<AppHandle>(std::move(service));
        log::set_filter(*log::Filter::parse("warn"));
    }
    ~Env() {
        std::error_code ec;
        // Socket directories are derived from the data directories' paths, so they are removed
        // while root can still be listed. The "pgdata" part must match what fresh_dir() builds.
        // Errors go to ec, as cleanup is best effort.
        for (const auto& e : fs::directory_iterator(root, ec))
            fs::remove_all(postgres::socket_dir(e.path() / "pgdata"), ec);
        fs::remove_all(root, ec);
    }
    fs::path root;
    std::unique_ptr<AppHandle> app;
    async::Runtime rt;
    int serial = 0;
};

Env& env() {
    // Built on first use, which is inside a benchmark and so after main's check for root. All
    // benchmarks share its runtime and scratch root, and it is destroyed at normal exit.
    static Env e;
    return e;
}

// Runs a program to completion, its output discarded; throws on failure.
void run(const fs::path& program, std::vector<std::string> args) {
    process::Command cmd(program.string());
    cmd.args(args).set_stdout(process::Stdio::null()).set_stderr(process::Stdio::null());
    // Blocks the calling thread until the program ends, with a limit of two minutes.
    auto out = async::block_on(env().rt, process::run(std::move(cmd), std::chrono::minutes(2)));
    if (!out || !out->status.success()) throw std::runtime_error(fmt::format("{} failed", program.filename().string()));
}

std::uint16_t free_port() { return *net::pick_free_port(); }

// Only sets up the object for a data directory and port; the callers run initdb and start
// themselves.
postgres::Postgres make(const fs::path& data, std::uint16_t port) {
    auto pg = postgres::Postgres::create(*env().app, data, port, "orvik", "bench-password");
    if (!pg) throw std::runtime_error(pg.error().render());
    return std::move(*pg);
}

// Returns a path such as ours-first-3/pgdata under the root without creating it. The counter is
// shared by all kinds, so no path repeats, and the parent directory gives each cluster its own
// place for the password file and log.
fs::path fresh_dir(std::string_view kind) { return env().root / fmt::format("{}-{}", kind, ++env().serial) / "pgdata"; }

// The direct way: initdb with the same options, pg_ctl waiting until the server answers.
void direct_initdb(const fs::path& data) {
    // The password file sits beside the data directory, since initdb refuses a directory that
    // already has files in it.
    const fs::path pwfile = data.parent_path() / "pw";
    fs::create_directories(data.parent_path());
    {
        // The file is closed, and so flushed, before initdb reads it.
        std::FILE* f = std::fopen(pwfile.c_str(), "w");
        std::fputs("bench-password\n", f);
        std::fclose(f);
    }
    run(kPgBin / "initdb", postgres::initdb_args(data, "orvik", pwfile));
    fs::remove(pwfile);
}
void direct_start(const fs::path& data, std::uint16_t port) {
    // The server puts its Unix socket here and does not create the directory itself, so it has to
    // exist before the start.
    const std::string sockets = postgres::socket_dir(data);
    (void)file::create_private_dir(sockets);
    // With -w, pg_ctl returns only once the server accepts connections, which is the end point
    // being timed. The -o text is handed to the server: loopback only, the given port and the
    // socket directory.
    run(kPgBin / "pg_ctl", {"-D", data.string(), "-w", "-s", "-l", (data.parent_path() / "log").string(), "-o",
                            fmt::format("-h 127.0.0.1 -p {} -k {}", port, sockets), "start"});
}
void direct_stop(const fs::path& data) {
    // Fast mode disconnects clients instead of waiting for them, and -w waits for the shutdown to
    // finish, so the next start finds the port free and the cluster cleanly stopped.
    run(kPgBin / "pg_ctl", {"-D", data.string(), "-w", "-s", "-m", "fast", "stop"});
}

void BM_ExistingCluster_Ours(benchmark::State& state) {
    const fs::path data = fresh_dir("ours-existing");
    const std::uint16_t port = free_port();
    {
        // The cluster is created once, before the loop, by an object that is gone when the loop
        // begins. Each iteration then makes a new object over the same directory and port.
        auto pg = make(data, port);
        if (!async::block_on(env().rt, pg.initdb_if_needed())) state.SkipWithError("initdb failed");
    }
    for (auto _ : state) {
        auto pg = make(data, port);
        // The clock starts after make(), so building the object is not counted.
        const auto t0 = Clock::now();
        auto ok = async::block_on(env().rt, pg.start());
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        if (!ok) state.SkipWithError(ok.error().render().c_str());
        async::block_on(env().rt, pg.stop());
    }
}
// Manual time reports only the spans given to SetIterationTime. The fixed count keeps the library
// from choosing its own, which would ignore the cost of the untimed stops.
BENCHMARK(BM_ExistingCluster_Ours)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_ExistingCluster_PgCtl(benchmark::State& state) {
    const fs::path data = fresh_dir("direct-existing");
    const std::uint16_t port = free_port();
    direct_initdb(data);
    for (auto _ : state) {
        // This span includes launching pg_ctl itself.
        const auto t0 = Clock::now();
        direct_start(data, port);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        direct_stop(data);
    }
}
BENCHMARK(BM_ExistingCluster_PgCtl)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_FirstStart_Ours(benchmark::State& state) {
    for (auto _ : state) {
        const fs::path data = fresh_dir("ours-first");
        // A new directory and port each time mean that initdb has real work to do in every
        // iteration.
        auto pg = make(data, free_port());
        const auto t0 = Clock::now();
        auto ok = async::block_on(env().rt, pg.initdb_if_needed());
        // The start runs only if initdb succeeded, so ok holds the error of whichever step failed
        // first.
        if (ok) ok = async::block_on(env().rt, pg.start());
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        if (!ok) state.SkipWithError(ok.error().render().c_str());
        async::block_on(env().rt, pg.stop());
    }
}
BENCHMARK(BM_FirstStart_Ours)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_FirstStart_Direct(benchmark::State& state) {
    for (auto _ : state) {
        const fs::path data = fresh_dir("direct-first");
        const std::uint16_t port = free_port();
        // The span includes writing and removing the password file, as direct_initdb() does both.
        const auto t0 = Clock::now();
        direct_initdb(data);
        direct_start(data, port);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        direct_stop(data);
    }
}
BENCHMARK(BM_FirstStart_Direct)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Checked before the library is initialized, so a run as root ends with status 2 and no
    // benchmark output.
    if (::geteuid() == 0) {
        std::fputs("PostgreSQL refuses to run as root: use bench/postgres_bench.sh\n", stderr);
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
