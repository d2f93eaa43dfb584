/*
 * Runs a Node.js script as a child process and tracks whether it still lives. create() resolves
 * the paths, start() spawns the process and hands over its settings, and is_alive() and stop()
 * work on the same child record in server_. Once is_alive() has found an exit and cleared that
 * record, start() can spawn again.
 */
#include "stacks/ferrowick_server.hpp"

#include <sys/stat.h>

#include "core/log.hpp"
#include "stacks/resources.hpp"

namespace orvik::ferrowick_server {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLogTarget = "orvik_desktop_lib::ferrowick_server";
}  // namespace

// Doubled braces are fmt's escape for literal ones: the token ab12 gives
// {"supervisor_token":"ab12"} and a line feed.
std::string stdin_line(std::string_view supervisor_token) {
    return fmt::format("{{\"supervisor_token\":\"{}\"}}\n", supervisor_token);
}

FerrowickServer::FerrowickServer(fs::path node, fs::path dir, fs::path script, Timings timings)
    : server_({.log_target = kLogTarget, .name = "ferrowick"}), node_(std::move(node)), dir_(std::move(dir)),
      script_(std::move(script)), timings_(timings) {}

Result<FerrowickServer> FerrowickServer::create(const AppHandle& app, Timings timings) {
    auto node = resources::node_bin(app);
    if (!node) return fail(std::move(node.error()));
    auto root = resources::host_root(app);
    if (!root) return fail(std::move(root.error()));
    fs::path dir = *root / "ferrowick";
    fs::path script = dir / "index.js";
    struct stat st{};
    // Checking here reports a missing script before any process is spawned; stat proves that the
    // path exists, not that it is a regular file.
    if (::stat(script.c_str(), &st) != 0) return fail("ferrowick index.js missing at {}", script.string());
    return FerrowickServer(std::move(*node), std::move(dir), std::move(script), timings);
}

async::Task<Status> FerrowickServer::start(std::string lumdar_url, fs::path machine_config_path,
                                           std::string supervisor_url, std::string supervisor_token) {
    if (server_.has_child()) co_return fail("ferrowick already started");
    // The token is left out of this entry, and below it travels by standard input rather than in
    // the arguments or the environment.
    log::info(kLogTarget, "starting ferrowick", {{"lumdar", lumdar_url}, {"supervisor", supervisor_url}});

    process::Command cmd(node_.string());
    cmd.arg(script_.string())
        .current_dir(dir_)
        .env("LUMDAR_URL", lumdar_url)
        .env("MACHINE_CONFIG_PATH", machine_config_path.string())
        .env("SUPERVISOR_URL", supervisor_url)
        .env("HOST_VERSION", "orvik-desktop")
        .env("ORVIK_E2E_ENABLED", "1")
        .set_stdin(process::Stdio::piped());
    // The whole line, then end of input; a failed write kills the new process.
    co_return co_await server_.start(std::move(cmd), "spawn ferrowick index.js", stdin_line(supervisor_token),
                                     "write supervisor token to ferrowick stdin");
}

bool FerrowickServer::is_alive() {
    if (!server_.has_child()) return false;
    // The result has two layers: an error means the wait itself failed, while an empty optional
    // inside a good result means the child still runs.
    auto status = server_.try_wait();
    if (!status) {
        log::warn(kLogTarget, "ferrowick child try_wait failed", {{"err", status.error().render()}});
        return false;
    }
    if (!*status) return true;
    log::warn(kLogTarget, "ferrowick child exited, will respawn", {{"status", (*status)->render()}});
    // With the record cleared, the next call returns at the has_child() check.
    server_.release();
    return false;
}

async::Task<void> FerrowickServer::stop() { co_await server_.stop("stopping ferrowick", timings_.stop_grace); }

}  // namespace orvik::ferrowick_server
