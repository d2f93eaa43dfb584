// The control server with one running project, for bench/forward_bench.sh: starts the
// process-wide runtime, the control server and a project stack with the Host stand-in,
// prints "serving <control port> <token> <Host port>" on one line and serves until standard input
// ends; then stops the stack. The line begins with "serving " (the stack's children write
// to the same output). Run as an unprivileged user (PostgreSQL refuses root), with
// ORVIK_TEST_RESOURCE_DIR naming the build directory (the Host stand-in's files).
// Usage: forward_serve <root>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "control_server/supervisor_server.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/testing.hpp"
#include "shell/app_handle.hpp"
#include "shell/path_service.hpp"
#include "shell/testing.hpp"
#include "stacks/machine_supervisor.hpp"

namespace {

// Stops every child under the machine supervisor's lock.
void stop_all(orvik::async::Runtime& rt, const orvik::supervisor_server::SharedSupervisor& sup) {
    orvik::async::block_on(rt, [](orvik::supervisor_server::SharedSupervisor s) -> orvik::async::Task<void> {
        auto guard = co_await s->lock();
        co_await guard->stop_all();
    }(sup));
}

}  // namespace

int main(int argc, char** argv) {
    using namespace orvik;
    namespace fs = std::filesystem;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <root>\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    process::ignore_sigpipe();
    log::set_filter(*log::Filter::parse("warn"));
    const char* res = std::getenv("ORVIK_TEST_RESOURCE_DIR");
    auto service = std::make_shared<shell::PathService>("qel.orvik.desktop", "Orvik");
    orvik::shell::PathServiceSeams::set_resource_dir(*service, res ? fs::path(res) : fs::current_path());
    AppHandle app(std::move(service));

    machine_supervisor::Timings timings;
    timings.project.host.ready_within = std::chrono::seconds(120);
    auto sup = std::make_shared<machine_supervisor::LockedMachineSupervisor>(timings);
    auto& rt = async::Runtime::global();
    auto server = async::block_on(rt, supervisor_server::start(app, sup));
    if (!server) {
        std::fprintf(stderr, "start: %s\n", server.error().render().c_str());
        return 1;
    }
    auto host_port = async::block_on(
        rt, [](AppHandle a, supervisor_server::SharedSupervisor s) -> async::Task<Result<std::uint16_t>> {
            auto guard = co_await s->lock();
            auto cfg = co_await guard->create_project(a, "bench", "Bench", "bench", "bench-zelk-key", std::nullopt,
                                                      std::nullopt);
            if (!cfg) co_return fail(std::move(cfg.error()));
            auto p = co_await guard->start_project(a, "bench");
            if (!p) co_return fail(std::move(p.error()));
            auto project = co_await (*p)->lock();
            co_return project->host_port();
        }(app, sup));
    if (!host_port) {
        std::fprintf(stderr, "project start: %s\n", host_port.error().render().c_str());
        stop_all(rt, sup);
        return 1;
    }
    const std::string port = server->url.substr(server->url.rfind(':') + 1);
    std::printf("serving %s %s %u\n", port.c_str(), server->token.c_str(), static_cast<unsigned>(*host_port));
    std::fflush(stdout);
    char buf[256];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    stop_all(rt, sup);
    return 0;
}
