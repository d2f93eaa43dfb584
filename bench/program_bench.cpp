// The whole program as a user starts it, beside its components started directly in the same
// run: the time from the program's start to the Qorlan page shown in its window (against the
// Qorlan server alone, the only child on that path), the time from the page's start command
// to the Host ready (against bench/project_stack_bench's direct starts, run by the script in
// the same run), and the program process's own resident memory when idle with the page shown
// (WebKit's web and network processes are separate processes and not counted), beside the
// same figure for a bare GTK window holding one WebKit view (bench/webkit_window.cpp): what
// the window toolkit and the web view's own side cost before anything of the program runs;
// and the same bare window loading the Qorlan page from the Qorlan server started directly,
// so that the start time too shows what the program itself adds.
//
// Run under an X server as an unprivileged user (PostgreSQL refuses root), from the build
// directory; bench/program_bench.sh does both and prints the table.
// Reported times are per iteration (manual time): the span the name says, nothing else.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/async.hpp"
#include "core/json.hpp"
#include "shell/app_handle.hpp"
#include "shell/path_service.hpp"
#include "shell/testing.hpp"
#include "stacks/qorlan_server.hpp"
#include "support/program.hpp"
#include "support/test_env.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace orvik;
using namespace std::chrono_literals;
using orvik::testing::ProgramHarness;
using Clock = std::chrono::steady_clock;

template <class T>
T must(Result<T> r, const char* what) {
    if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().render());
    return std::move(*r);
}

void must(Status s, const char* what) {
    if (!s) throw std::runtime_error(std::string(what) + ": " + s.error().render());
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// VmRSS of a process, in MiB.
double rss_mib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            double kib = 0;
            in >> kib;
            return kib / 1024.0;
        }
        std::string rest;
        std::getline(in, rest);
    }
    throw std::runtime_error("no VmRSS for " + std::to_string(pid));
}

// The epoch milliseconds at which the window's current page finished loading, as the page
// itself measured it.
double page_loaded_at(ProgramHarness& p) {
    if (!p.wait_log({"Qorlan ready \u2014 navigating main window to Qorlan"}))
        throw std::runtime_error("the program did not move to the Qorlan page");
    auto v = must(p.page("const n = performance.getEntriesByType('navigation')[0];\n"
                         "return performance.timeOrigin + n.loadEventEnd;"),
                  "ask the page when it loaded");
    return v.get<double>();
}

double epoch_ms(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

// The page calls `command` with `args` and gives the time it waited for the answer, in
// milliseconds, measured by the page.
double page_command_ms(ProgramHarness& p, const std::string& command, const std::string& args) {
    auto v = must(p.page("const t0 = performance.now();\n"
                         "await __ORVIK__.invoke(" +
                         json::Value(command).dump() + ", " + args +
                         ");\n"
                         "return performance.now() - t0;"),
                  "page command");
    return v.get<double>();
}

std::string create_project(ProgramHarness& p, const std::string& name) {
    auto r = must(p.page("const r = await fetch('/api/create', { method: 'POST', headers: { 'Content-Type': "
                         "'application/json' }, body: JSON.stringify({ name: " +
                         json::Value(name).dump() + " }) });\nreturn await r.json();"),
                  "create a project");
    if (!r.contains("project_id")) throw std::runtime_error("create: " + r.dump());
    return r["project_id"].get<std::string>();
}

// Ends the program from its tray and waits for it.
void quit(ProgramHarness& p) {
    must(p.tray().click(p.pid(), "Quit Orvik", orvik::testing::kStepLimit), "quit from the tray");
    if (!p.wait_exit()) throw std::runtime_error("the program did not end");
    (void)p.survivors();
}

// Runs a benchmark's body; a failed step ends the benchmark with its error after the stack
// has unwound, so the harness's destructors end the program and every process it started.
template <class Body>
void guarded(benchmark::State& state, Body body) {
    try {
        body();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

// From the program's start to the Qorlan page loaded in its window; the program's resident
// memory a few seconds later, idle with the page shown.
void BM_ProgramStartToQorlanPage(benchmark::State& state) {
    guarded(state, [&] {
        double rss = 0;
        for (auto _ : state) {
            auto p = must(ProgramHarness::create(), "harness");
            const auto launched = std::chrono::system_clock::now();
            must(p->launch(), "launch");
            const double loaded = page_loaded_at(*p);
            state.SetIterationTime((loaded - epoch_ms(launched)) / 1000.0);
            std::this_thread::sleep_for(5s);
            rss = std::max(rss, rss_mib(p->pid()));
            quit(*p);
        }
        state.counters["idle_rss_mib"] = rss;
    });
}
BENCHMARK(BM_ProgramStartToQorlanPage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The bare GTK + WebKit window, started under the same X server, until it ended.
class WebKitWindow {
public:
    // Without an address, the window's own small page.
    explicit WebKitWindow(const std::string& address = {}) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const std::string exe = (orvik::testing::resource_dir() / "bench" / "webkit_window").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::vector<std::string> env_strings;
        for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
        // As the harness starts the program.
        env_strings.emplace_back("GDK_BACKEND=x11");
        env_strings.emplace_back("NO_AT_BRIDGE=1");
        std::vector<char*> envp;
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string arg0 = exe;
        std::string arg1 = address;
        char* argv[] = {arg0.data(), address.empty() ? nullptr : arg1.data(), nullptr};
        const int rc = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("start " + exe + ": " + std::strerror(rc));
        }
    }
    ~WebKitWindow() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    WebKitWindow(const WebKitWindow&) = delete;
    WebKitWindow& operator=(const WebKitWindow&) = delete;

    pid_t pid() const { return pid_; }

    // Waits until the window's page has loaded.
    void wait_loaded() {
        std::string text;
        const auto deadline = Clock::now() + orvik::testing::kStepLimit;
        while (text.find("loaded\n") == std::string::npos) {
            if (Clock::now() >= deadline) throw std::runtime_error("the bare WebKit window did not load its page");
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 500) <= 0) continue;
            char buf[256];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) throw std::runtime_error("the bare WebKit window ended");
            text.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// The bare GTK + WebKit window's resident memory, idle with its page shown as long as the
// program is before its figure is read.
void BM_WebKitWindowIdle(benchmark::State& state) {
    guarded(state, [&] {
        double rss = 0;
        for (auto _ : state) {
            WebKitWindow window;
            const auto t0 = Clock::now();
            window.wait_loaded();
            state.SetIterationTime(ms(Clock::now() - t0) / 1000.0);
            std::this_thread::sleep_for(5s);
            rss = std::max(rss, rss_mib(window.pid()));
        }
        state.counters["idle_rss_mib"] = rss;
    });
}
BENCHMARK(BM_WebKitWindowIdle)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The Qorlan server as the program starts it, with a scratch data folder of its own.
struct DirectQorlan {
    orvik::testing::TempDir tmp;
    std::optional<AppHandle> app;
    async::Runtime rt;

    DirectQorlan() {
        ::setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1);
        auto service = std::make_shared<shell::PathService>("qel.orvik.desktop", "Orvik");
        orvik::shell::PathServiceSeams::set_resource_dir(*service, orvik::testing::resource_dir());
        app.emplace(std::move(service));
    }
    // Started and answering HTTP.
    qorlan_server::QorlanServer start() {
        auto server = must(qorlan_server::QorlanServer::create(*app, "http://127.0.0.1:9", "bench-token"), "create");
        must(async::block_on(rt, server.start(tmp.path() / "qorlan.log")), "start the Qorlan server");
        return server;
    }
};

// The Qorlan server started directly until it answers HTTP.
void BM_DirectQorlanServer(benchmark::State& state) {
    guarded(state, [&] {
        DirectQorlan q;
        for (auto _ : state) {
            const auto t0 = Clock::now();
            auto server = q.start();
            state.SetIterationTime(ms(Clock::now() - t0) / 1000.0);
            async::block_on(q.rt, server.stop());
        }
    });
}
BENCHMARK(BM_DirectQorlanServer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The Qorlan server started directly, then the bare GTK + WebKit window loading its page:
// what the same page costs without the program, from the server's start to the page loaded.
void BM_WebKitWindowToQorlanPage(benchmark::State& state) {
    guarded(state, [&] {
        DirectQorlan q;
        for (auto _ : state) {
            const auto t0 = Clock::now();
            auto server = q.start();
            {
                WebKitWindow window(server.url());
                window.wait_loaded();
                state.SetIterationTime(ms(Clock::now() - t0) / 1000.0);
            }
            async::block_on(q.rt, server.stop());
        }
    });
}
BENCHMARK(BM_WebKitWindowToQorlanPage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The page's start_project until its answer, which comes once the Host is ready: a new
// project's first start (with initdb) and, after a stop, its warm start.
void BM_PageStartToHostReady(benchmark::State& state) {
    guarded(state, [&] {
        auto p = must(ProgramHarness::create(), "harness");
        must(p->launch(), "launch");
        (void)page_loaded_at(*p);
        double warm = 0;
        int n = 0;
        for (auto _ : state) {
            const std::string id = create_project(*p, "Bench " + std::to_string(n++));
            const std::string args = "{ projectId: " + json::Value(id).dump() + " }";
            state.SetIterationTime(page_command_ms(*p, "start_project", args) / 1000.0);
            (void)page_command_ms(*p, "stop_project", args);
            warm += page_command_ms(*p, "start_project", args);
            (void)page_command_ms(*p, "stop_project", args);
        }
        state.counters["warm_start_ms"] = warm / static_cast<double>(n);
        quit(*p);
    });
}
BENCHMARK(BM_PageStartToHostReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
