#pragma once
// The Ferrowick agent: a Node.js script from the Host resources that links this machine
// to the cloud coordinator once it is paired. It learns the control server's address from
// its environment and the control server's token from one line on its standard input.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "core/child_server.hpp"
#include "core/error.hpp"
#include "core/process.hpp"
#include "shell/app_handle.hpp"

namespace orvik::ferrowick_server {

// The agent's one wait (the vocabulary of core/child_server.hpp); tests shorten it.
struct Timings {
    async::Duration stop_grace = std::chrono::seconds(3);  // SIGTERM to SIGKILL
};

class FerrowickServer {
public:
    // Finds node and <host resources>/ferrowick/index.js; the record holds no process yet.
    // Errors: those of the runtime locations; "ferrowick index.js missing at {}".
    static Result<FerrowickServer> create(const AppHandle& app, Timings timings = {});

    FerrowickServer(FerrowickServer&&) noexcept = default;
    FerrowickServer& operator=(FerrowickServer&&) noexcept = default;
    // Dropping the record kills a running agent.
    ~FerrowickServer() = default;

    // Spawns the agent and writes {"supervisor_token":"<token>"} and a line feed to its
    // standard input, then closes it. A failed write kills the new process.
    async::Task<Status> start(std::string lumdar_url, std::filesystem::path machine_config_path,
                              std::string supervisor_url, std::string supervisor_token);

    // Whether the agent still runs, without waiting. An agent found to have exited is
    // logged once and released.
    bool is_alive();

    // SIGTERM, up to the grace period (3 s), then SIGKILL. Never fails.
    async::Task<void> stop();

    bool has_child() const { return server_.has_child(); }
    std::optional<pid_t> pid() const { return server_.pid(); }

    const std::filesystem::path& script() const { return script_; }
    const std::filesystem::path& directory() const { return dir_; }

private:
    FerrowickServer(std::filesystem::path node, std::filesystem::path dir, std::filesystem::path script,
                    Timings timings);

    child_server::ChildServer server_;
    std::filesystem::path node_;
    std::filesystem::path dir_;
    std::filesystem::path script_;
    Timings timings_;
};

// The line the agent reads on its standard input. The token is 64 hex characters, which
// need no escaping.
std::string stdin_line(std::string_view supervisor_token);

}  // namespace orvik::ferrowick_server
