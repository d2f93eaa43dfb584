#include "stacks/ferrowick_server.hpp"

#include <sys/stat.h>

#include "core/log.hpp"
#include "stacks/runtime.hpp"

namespace orvik::ferrowick_server {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLog = "orvik_desktop_lib::ferrowick_server";
}  // namespace

std::string stdin_line(std::string_view supervisor_token) {
    return fmt::format("{{\"supervisor_token\":\"{}\"}}\n", supervisor_token);
}

Result<FerrowickServer> FerrowickServer::create(const AppHandle& app) {
    auto node = runtime::node_bin(app);
    if (!node) return std::unexpected(node.error());
    auto root = runtime::host_resources_root(app);
    if (!root) return std::unexpected(root.error());
    fs::path dir = *root / "ferrowick";
    fs::path script = dir / "index.js";
    struct stat st {};
    if (::stat(script.c_str(), &st) != 0) return fail("ferrowick index.js missing at {}", script.string());
    return FerrowickServer(std::move(*node), std::move(dir), std::move(script));
}

async::Task<Status> FerrowickServer::start(std::string lumdar_url, fs::path machine_config_path,
                                           std::string supervisor_url, std::string supervisor_token) {
    if (child_) co_return fail("ferrowick already started");
    log::info(kLog, "starting ferrowick", {{"lumdar", lumdar_url}, {"supervisor", supervisor_url}});

    process::Command cmd(node_.string());
    cmd.arg(script_.string())
        .current_dir(dir_)
        .env("LUMDAR_URL", lumdar_url)
        .env("MACHINE_CONFIG_PATH", machine_config_path.string())
        .env("SUPERVISOR_URL", supervisor_url)
        .env("HOST_VERSION", "orvik-desktop")
        .env("ORVIK_E2E_ENABLED", "1")
        .set_stdin(process::Stdio::piped())
        .kill_on_drop();
    auto child = cmd.spawn();
    if (!child) co_return fail(std::move(child.error()).context("spawn ferrowick index.js"));

    // write_stdin writes the whole line and then closes the pipe (end of input).
    if (auto s = co_await child->write_stdin(stdin_line(supervisor_token)); !s) {
        // Dropping `child` kills the process.
        co_return fail(std::move(s.error()).context("write supervisor token to ferrowick stdin"));
    }
    child_ = std::move(*child);
    co_return Status{};
}

bool FerrowickServer::is_alive() {
    if (!child_) return false;
    auto status = child_->try_wait();
    if (!status) {
        log::warn(kLog, "ferrowick child try_wait failed", {{"err", status.error().render()}});
        return false;
    }
    if (!*status) return true;
    log::warn(kLog, "ferrowick child exited, will respawn", {{"status", (*status)->render()}});
    child_.reset();
    return false;
}

async::Task<void> FerrowickServer::stop() {
    if (!child_) co_return;
    process::Child child = std::move(*child_);
    child_.reset();
    log::info(kLog, "stopping ferrowick");
    const std::string grace = async::format_duration(stop_grace_);
    (void)co_await child.stop(stop_grace_, [&grace] {
        log::debug(kLog, fmt::format("ferrowick did not exit within {}, sending SIGKILL", grace));
    });
}

}  // namespace orvik::ferrowick_server
