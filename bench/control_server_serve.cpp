// The control server on its own, for bench/control_server_bench.sh: binds as the program
// does (on the process-wide runtime), with a data directory under the given root holding
// a machine file, prints "<url> <token>" on one line and serves until standard input ends.
// Usage: control_server_serve <root>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "control_server/supervisor_server.hpp"
#include "core/async.hpp"
#include "core/process.hpp"
#include "shell/path_service.hpp"
#include "stacks/pair.hpp"

int main(int argc, char** argv) {
    using namespace orvik;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <root>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root = argv[1];
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    process::ignore_sigpipe();
    // As the program does at start, so that the server's budget is sized the same way.
    if (auto raised = process::raise_descriptor_limit(); !raised) {
        std::fprintf(stderr, "descriptor limit: %s\n", raised.error().render().c_str());
    }
    AppHandle app(std::make_shared<shell::PathService>("qel.orvik.desktop", "Orvik"));
    pair::MachineConfig machine{
        "bench-device-key",     "bench-machine-0001", "Bench machine", "https://lumdar.orvik.invalid",
        "2024-02-29T07:08:09Z", std::nullopt,         std::nullopt};
    if (auto st = pair::save_machine_config(app, machine); !st) {
        std::fprintf(stderr, "machine file: %s\n", st.error().render().c_str());
        return 1;
    }
    auto sup = std::make_shared<machine_supervisor::LockedMachineSupervisor>();
    auto server = async::block_on(async::Runtime::global(), supervisor_server::start(app, sup));
    if (!server) {
        std::fprintf(stderr, "start: %s\n", server.error().render().c_str());
        return 1;
    }
    std::printf("%s %s\n", server->url.c_str(), server->token.c_str());
    std::fflush(stdout);
    char buf[256];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    return 0;
}
