#pragma once
// The project's Host: a Node.js web server started with its environment, its secrets on
// standard input (one compact JSON line, then end of input) and its output appended to a
// log file; probed on its status route until it is ready; stopped with a bounded wait.
// Also the secrets object and S3 variables the queue worker shares, and the port test.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/child_server.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "shell/app_handle.hpp"
#include "stacks/project_config.hpp"

namespace orvik::host_server {

using namespace std::chrono_literals;
using async::Duration;

// Every wait of the Host (the vocabulary of core/child_server.hpp); tests shorten them.
struct Timings {
    Duration ready_within = 45s;     // the status route must answer 2xx within this
    Duration probe_pause = 300ms;    // between two probes
    Duration connect_limit = 800ms;  // one probe's connect
    Duration read_limit = 800ms;     // one probe's read
    Duration stop_grace = 5s;        // SIGTERM to SIGKILL
};

// The status probe request, exactly as sent.
inline constexpr std::string_view kStatusRequest = "GET /api/zelk/status HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The secrets object, members in ascending byte order of their names. With
// `leave_out_auth_secret` the member BETTER_AUTH_SECRET is left out (the queue worker).
json::Value host_secrets(const ProjectConfig& config, std::string_view database_url, bool leave_out_auth_secret);
// The object as compact JSON followed by "\n": what goes to standard input.
Result<std::string> secrets_line(const json::Value& secrets);

// The S3 variables, in the order they are set.
EnvList s3_env(const ProjectConfig& config);
// Sets the S3 variables on a command being prepared.
void apply_s3_env(process::Command& cmd, const ProjectConfig& config);

// The Host's own variables (before the S3 ones), in the order they are set.
EnvList host_env(std::uint16_t port, bool worker_enabled);
// The node arguments: IPv4-first resolution, the preload module, the entry script.
std::vector<std::string> node_args(const std::filesystem::path& preload, const std::filesystem::path& entry);

// Judges the first bytes of a status answer: fewer than 12 bytes is "short http response
// (N bytes)"; a status code not starting with 2 is "non-2xx from /api/zelk/status".
Status judge_status_answer(std::string_view answer);

// One status probe of 127.0.0.1:port: connect, send the request, one read of at most 32
// bytes, judge it.
async::Task<Status> probe_status(std::uint16_t port, Duration connect_limit = 800ms, Duration read_limit = 800ms);

class HostServer {
public:
    // Resolves the node program and the Host bundle; fails when the entry script is missing.
    static Result<HostServer> create(const AppHandle& app, std::uint16_t port, Timings timings = {});

    HostServer(HostServer&&) noexcept = default;
    HostServer& operator=(HostServer&&) noexcept = default;
    // Dropping a record whose Host runs kills the Host (SIGKILL).
    ~HostServer() = default;

    // Spawns the Host, hands it its secrets and waits until its status route answers 2xx
    // from a socket the Host itself listens on (or the Host exits, which ends the wait at
    // once). After a failed wait the process stays in the record.
    async::Task<Status> start(const std::filesystem::path& log_file, std::string_view database_url,
                              const ProjectConfig& config, bool worker_enabled);
    // Probes until success or until `deadline` has passed. A 2xx from a listener that is
    // not the Host's counts as a failed probe ("port {} is answered by another process").
    async::Task<Status> wait_ready(Duration deadline);
    // SIGTERM, up to the grace period, then SIGKILL. Never fails; does nothing when no
    // Host is held.
    async::Task<void> stop();

    // "http://127.0.0.1:<port>".
    std::string url() const;
    std::uint16_t port() const { return port_; }
    // The Host's process id while it runs.
    std::optional<pid_t> pid() const { return server_.pid(); }
    bool has_child() const { return server_.has_child(); }
    // Whether the Host process is held and has not exited.
    bool running() const { return server_.running(); }
    // A watch on the held Host's end (ChildServer::watch_exit).
    Result<process::ExitWatch> watch_exit() const { return server_.watch_exit(); }
    const std::filesystem::path& app_dir() const { return app_dir_; }

private:
    HostServer() = default;

    child_server::ChildServer server_;
    std::filesystem::path node_program_;
    std::filesystem::path app_dir_;
    std::filesystem::path entry_script_;
    std::uint16_t port_ = 0;
    Timings timings_;
};

}  // namespace orvik::host_server
