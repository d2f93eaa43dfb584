/*
 * Brings one project's servers up and takes them down as a unit. The start moves taken ports, then
 * runs PostgreSQL, the database scripts, Garage, the Host and, when there is one, the worker, each
 * step waiting for the one before. Servers stay in local optionals until the whole stack is up and
 * then move into the returned object, so an early return cleans up by itself. Port rotation edits
 * the same configuration that later steps read, so a server or URL has to be built after the
 * rotation that covers its port. A watching task shares one atomic flag with the object to report
 * the Host's end.
 */
#include "stacks/project_supervisor.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/file.hpp"
#include "core/log.hpp"
#include "core/net.hpp"
#include "core/process.hpp"
#include "stacks/paths.hpp"

namespace orvik::project_supervisor {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "orvik_desktop_lib::project_supervisor";

// One port of the project that the start tests before anything binds it.
struct PortSlot {
    std::string_view name;
    // Points into the ProjectConfig given to tested_ports: writing here changes that record, which
    // has to outlive the slot. Resetting garage_rpc_port would leave its slot dangling.
    std::uint16_t* port;
};

// For a Garage project, `all` gives four slots, `garage` gives s3_port and garage_rpc_port, and
// `host` gives host_port. The order decides which of two equal ports moves: the later one.
std::vector<PortSlot> tested_ports(ProjectConfig& c, PortGroup group) {
    std::vector<PortSlot> slots;
    // Left out of the narrower groups because PostgreSQL is already listening by then; the test
    // would find its port taken and move it away from the running server.
    if (group == PortGroup::all) slots.push_back({"pg_port", &c.pg_port});
    if (group != PortGroup::garage) slots.push_back({"host_port", &c.host_port});
    if (group != PortGroup::host) {
        slots.push_back({"s3_port", &c.s3_port});
        // Garage binds its RPC port too: a program sitting on it would fail every start.
        if (c.storage == StorageEngine::garage && c.garage_rpc_port)
            slots.push_back({"garage_rpc_port", &*c.garage_rpc_port});
    }
    return slots;
}

// Every port of the project except the one at `skip`.
std::vector<std::uint16_t> other_ports(const ProjectConfig& c, const std::uint16_t* skip) {
    std::vector<std::uint16_t> out;
    for (const std::uint16_t* p : {&c.pg_port, &c.host_port, &c.s3_port}) {
        // Compares addresses, not numbers. If pg_port and host_port are both 5000 and host_port is
        // skipped, 5000 stays in the list through pg_port and cannot be picked again.
        if (p != skip) out.push_back(*p);
    }
    // Included whatever the storage engine, so a fresh port also stays clear of an RPC port that
    // is recorded but not tested.
    if (c.garage_rpc_port && &*c.garage_rpc_port != skip) out.push_back(*c.garage_rpc_port);
    return out;
}

}  // namespace

Status rotate_taken_ports(const AppHandle& app, ProjectConfig& config, PortGroup group) {
    const std::vector<PortSlot> slots = tested_ports(config, group);
    // The slots are pointers, so later rounds compare against ports already moved. With pg_port
    // and host_port both 5000 and 5000 free, pg_port keeps it and host_port gets a fresh one.
    for (auto it = slots.begin(); it != slots.end(); ++it) {
        const PortSlot& slot = *it;
        // A port equal to an earlier one is as taken: that server would find it bound.
        const bool repeated =
            std::any_of(slots.begin(), it, [&](const PortSlot& earlier) { return *earlier.port == *slot.port; });
        // A repeated port is moved without asking the system, which would call it free as long as
        // neither server runs.
        if (!repeated && net::loopback_can_listen(*slot.port)) continue;
        log::warn(kLogTarget, fmt::format("{} squatted, rotating", slot.name), {{"old", *slot.port}});
        // Two equal ports would make one server find its port taken at every later start.
        const std::vector<std::uint16_t> avoid = other_ports(config, slot.port);
        auto fresh = project_config::pick_distinct_port(avoid, [] { return project_config::pick_free_port(); });
        if (!fresh) return fail(std::move(fresh.error()));
        *slot.port = *fresh;
        // Saved after each move, so if a later slot fails, the moves before it are already in the
        // file. If this save itself fails, the caller's record holds the new port while the file
        // keeps the old one.
        if (auto saved = project_config::save(app, config); !saved) return fail(std::move(saved.error()));
    }
    return {};
}

std::string host_url_for(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

bool ProjectSupervisor::host_alive() const { return host_ && host_->running(); }

bool ProjectSupervisor::host_seen_alive() const {
    // Tested before the flag because stop() empties `host_` and leaves `host_ended_` in place.
    if (!host_) return false;
    if (!host_ended_) return host_->running();
    // Pairs with the release store in note_end.
    return !host_ended_->load(std::memory_order_acquire);
}

namespace {

// Marks `ended` once the watched process has ended.
async::Task<void> note_end(process::ExitWatch watch, std::shared_ptr<std::atomic<bool>> ended) {
    // The task holds its own share of the flag, so it can finish after the supervisor has been
    // moved or dropped.
    co_await watch.ended();
    ended->store(true, std::memory_order_release);
}

}  // namespace

// The arguments are taken by value so that they live in the coroutine's frame; references could
// dangle once the start is suspended.
async::Task<Result<ProjectSupervisor>> ProjectSupervisor::start(AppHandle app, ProjectConfig config, Timings timings) {
    log::info(kLogTarget, "starting project supervisor", {{"project_id", config.project_id}});

    // The project directory (the data directory's parent).
    auto project_dir = paths::project_dir(app, config.project_id);
    if (!project_dir) co_return fail(std::move(project_dir.error()));
    const fs::path pgdata = *project_dir / "pgdata";
    if (pgdata.has_parent_path()) {
        // Creates the project directory, not `pgdata` itself.
        if (auto st = file::create_dirs(pgdata.parent_path()); !st) co_return fail(std::move(st.error()));
    }

    // The one rotation that covers pg_port, so it has to come before PostgreSQL is created with
    // that port.
    if (auto moved = rotate_taken_ports(app, config); !moved) co_return fail(std::move(moved.error()));

    if (project_config::ensure_secrets_key(config)) {
        log::info(kLogTarget, "minted the project's secrets key", {{"project_id", config.project_id}});
        // Saved before any server sees the key. Otherwise a failed start would lose it and the
        // next one would run with a different key.
        if (auto saved = project_config::save(app, config); !saved) co_return fail(std::move(saved.error()));
    }

    // Declared in the order the servers start: on any failure (or when the caller abandons
    // the start) they are dropped newest first, and each running one is killed on drop.
    std::optional<postgres::Postgres> pg;
    std::optional<garage_server::GarageServer> garage;
    std::optional<worker_server::WorkerServer> worker;
    std::optional<host_server::HostServer> host;

    {
        auto created = postgres::Postgres::create(app, pgdata, config.pg_port, std::string(kDbUser), config.db_password,
                                                  timings.pg);
        if (!created) co_return fail(std::move(created.error()));
        pg.emplace(std::move(*created));
    }
    if (auto ok = co_await pg->initdb_if_needed(); !ok) co_return fail(std::move(ok.error()));
    if (auto ok = co_await pg->start(); !ok) co_return fail(std::move(ok.error()));

    host_init::HostDb db;
    db.host = "127.0.0.1";
    db.user = kDbUser;
    db.password = config.db_password;
    db.database = kDbName;
    db.port = config.pg_port;
    // Needs the running PostgreSQL from the step above, and has to finish before the Host opens
    // the same database.
    if (auto ok = co_await host_init::run(app, db, config.zelk_secret_key, timings.init); !ok)
        co_return fail(std::move(ok.error()));

    // PostgreSQL is running at this point; leaving drops `pg`, which kills it. Everything below
    // can count on a Garage project.
    if (config.storage == StorageEngine::minio) {
        co_return fail(
            "«{}» stores its media in MinIO, which this build neither bundles nor reads. Its files are safe in the "
            "project's minio-data folder — nothing deleted them. No release moves them across to the new storage, so "
            "this project opens only in Orvik 0.0.63 or older.",
            config.name);
    }
    // PostgreSQL and the scripts made connections from ephemeral ports: Garage's may be taken now.
    if (auto moved = rotate_taken_ports(app, config, PortGroup::garage); !moved)
        co_return fail(std::move(moved.error()));
    {
        auto meta = *project_dir / "garage-meta";
        auto data = paths::project_garage_data_dir(app, config.project_id);
        if (!data) co_return fail(std::move(data.error()));
        auto created =
            garage_server::GarageServer::create(app, config, std::move(meta), std::move(*data), timings.garage);
        if (!created) co_return fail(std::move(created.error()));
        garage.emplace(std::move(*created));
    }
    if (auto ok = co_await garage->start(); !ok) co_return fail(std::move(ok.error()));

    {
        // Created before the Host, which is told whether a worker exists, but started after it.
        auto created = worker_server::WorkerServer::create(app, timings.worker);
        if (!created) co_return fail(std::move(created.error()));
        // Success can still mean no worker; the stack then comes up without one.
        if (*created) worker.emplace(std::move(**created));
    }

    auto logs = paths::project_logs_dir(app, config.project_id);
    if (!logs) co_return fail(std::move(logs.error()));
    // Stays valid after the rotation below, which can change host_port but not pg_port.
    const std::string database_url = config.database_url(kDbUser, kDbName);
    if (auto moved = rotate_taken_ports(app, config, PortGroup::host); !moved) co_return fail(std::move(moved.error()));
    {
        auto created = host_server::HostServer::create(app, config.host_port, timings.host);
        if (!created) co_return fail(std::move(created.error()));
        host.emplace(std::move(*created));
    }
    if (auto ok = co_await host->start(*logs / "host.log", database_url, config, worker.has_value()); !ok)
        co_return fail(std::move(ok.error()));

    if (worker) {
        const auto executor = co_await async::this_executor();
        // Not awaited, unlike the other starts: the worker is given the executor to run its task
        // on.
        if (auto ok = worker->start(executor, config, database_url, *logs / "worker.log", *logs / "worker-heartbeat");
            !ok)
            co_return fail(std::move(ok.error()));
    }

    ProjectSupervisor s;
    s.project_id_ = config.project_id;
    s.host_url_ = host_url_for(config.host_port);
    log::info(kLogTarget, "project supervisor ready", {{"project_id", s.project_id_}, {"host_url", s.host_url_}});
    s.started_at_ = std::chrono::system_clock::now();
    // Moved last, after the id and the Host's port have been read from it.
    s.config_ = std::move(config);
    // Moving from an optional leaves it engaged with a moved-from server. The exchange empties the
    // local, so nothing is left for the end of this function to destroy.
    s.pg_ = std::exchange(pg, std::nullopt);
    s.garage_ = std::exchange(garage, std::nullopt);
    s.worker_ = std::exchange(worker, std::nullopt);
    s.host_ = std::exchange(host, std::nullopt);
    // Requests to the Host ask host_seen_alive(), which costs nothing, instead of the system.
    if (auto watch = s.host_->watch_exit()) {
        // Created before the task starts, because the task copies the pointer. Moving the
        // supervisor later keeps both sides on the same flag.
        s.host_ended_ = std::make_shared<std::atomic<bool>>(false);
        async::spawn(co_await async::this_executor(), note_end(std::move(*watch), s.host_ended_), "host end watch");
    }
    co_return s;
}

// Servers go down before the ones they use: the worker and the Host hold a URL to PostgreSQL,
// which therefore stops last.
async::Task<void> ProjectSupervisor::stop() {
    log::info(kLogTarget, "stopping project supervisor", {{"project_id", project_id_}});
    // Each component leaves the record before it is stopped, so a stop that is abandoned
    // half-way still kills what remains when the record is dropped.
    if (worker_) {
        worker_server::WorkerServer w = std::move(*worker_);
        worker_.reset();
        co_await w.stop();
    }
    if (host_) {
        host_server::HostServer h = std::move(*host_);
        // From here host_alive() and host_seen_alive() say false, even while the Host is still
        // shutting down.
        host_.reset();
        co_await h.stop();
    }
    if (garage_) {
        garage_server::GarageServer g = std::move(*garage_);
        garage_.reset();
        co_await g.stop();
    }
    if (pg_) {
        postgres::Postgres p = std::move(*pg_);
        pg_.reset();
        co_await p.stop();
    }
}

}  // namespace orvik::project_supervisor
