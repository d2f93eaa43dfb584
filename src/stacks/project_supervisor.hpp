#pragma once
// One project's private stack on 127.0.0.1: PostgreSQL, the Host's database scripts, the
// Garage object store, the Host and its queue worker, started in that order with their
// readiness waits, and stopped in the reverse order with bounded waits.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/error.hpp"
#include "shell/app_handle.hpp"
#include "stacks/garage_server.hpp"
#include "stacks/host_init.hpp"
#include "stacks/host_server.hpp"
#include "stacks/postgres.hpp"
#include "stacks/project_config.hpp"
#include "stacks/worker_server.hpp"

namespace orvik::project_supervisor {

// Every wait of a stack, passed on to its components; tests shorten them.
struct Timings {
    postgres::Timings pg;
    host_init::Timings init;
    garage_server::Timings garage;
    host_server::Timings host;
    worker_server::Timings worker;
};

// The database user and database every project's Host uses.
inline constexpr std::string_view kDbUser = "orvik";
inline constexpr std::string_view kDbName = "orvik_host";

// The ports one rotation tests: all of them before anything starts, or only the ones of the
// server about to start (a port picked from the ephemeral range may be taken by an outgoing
// connection while PostgreSQL and the database scripts run).
enum class PortGroup { all, garage, host };

// Tests the project's ports of `group` on 127.0.0.1 (pg_port, host_port, s3_port and, for a
// Garage project, garage_rpc_port) and moves every taken one to a fresh free port that
// differs from the project's other ports, saving the configuration after each move.
Status rotate_taken_ports(const AppHandle& app, ProjectConfig& config, PortGroup group = PortGroup::all);

// "http://127.0.0.1:<port>".
std::string host_url_for(std::uint16_t port);

class ProjectSupervisor {
public:
    // Brings the stack up; see the .cpp for the order. Moved ports and a minted secrets key
    // are saved as they happen and stay saved whatever the outcome. A failed (or abandoned)
    // start kills every server it had spawned, newest first, and registers nothing.
    static async::Task<Result<ProjectSupervisor>> start(AppHandle app, ProjectConfig config, Timings timings = {});

    ProjectSupervisor(ProjectSupervisor&&) noexcept = default;
    ProjectSupervisor& operator=(ProjectSupervisor&&) noexcept = default;
    // Dropping a record whose servers still run kills them (SIGKILL).
    ~ProjectSupervisor() = default;

    // Takes the stack down: the worker (its task awaited for a bounded time), then the Host,
    // Garage and PostgreSQL, each SIGTERM then SIGKILL after its grace period. Never fails;
    // a second call only logs its first line.
    async::Task<void> stop();

    const std::string& project_id() const { return project_id_; }
    const ProjectConfig& config() const { return config_; }
    ProjectConfig& config() { return config_; }
    const std::string& host_url() const { return host_url_; }
    std::uint16_t host_port() const { return config_.host_port; }
    std::chrono::system_clock::time_point started_at() const { return started_at_; }

    // Whether the Host process is held and has not exited (asks the system).
    bool host_alive() const;
    // The same as last seen, at no cost: false once a task watching the Host has seen it end.
    // Right after the Host's end it may still say true until that task has run.
    bool host_seen_alive() const;

    const postgres::Postgres* postgres() const { return pg_ ? &*pg_ : nullptr; }
    const garage_server::GarageServer* garage() const { return garage_ ? &*garage_ : nullptr; }
    const host_server::HostServer* host() const { return host_ ? &*host_ : nullptr; }
    const worker_server::WorkerServer* worker() const { return worker_ ? &*worker_ : nullptr; }

private:
    ProjectSupervisor() = default;

    std::string project_id_;
    ProjectConfig config_;
    std::string host_url_;
    std::chrono::system_clock::time_point started_at_{};
    std::optional<postgres::Postgres> pg_;
    std::optional<garage_server::GarageServer> garage_;
    std::optional<host_server::HostServer> host_;
    std::optional<worker_server::WorkerServer> worker_;
    // Set by the task watching the Host when it has ended; null when its end cannot be
    // watched (host_seen_alive() then asks the system).
    std::shared_ptr<std::atomic<bool>> host_ended_;
};

}  // namespace orvik::project_supervisor
