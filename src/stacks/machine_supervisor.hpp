#pragma once
// The machine-wide owner of the program's long-lived children: the Ferrowick agent, the
// Qorlan server and the table of running project stacks. One instance per run, shared
// behind an asynchronous mutex (LockedMachineSupervisor): every caller takes that mutex
// and holds it for the whole operation, awaited steps included. Each running project sits
// behind its own asynchronous mutex, always taken after the machine supervisor's and never
// two at once. Also the timestamp text used for start and creation times.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "shell/app_handle.hpp"
#include "stacks/ferrowick_server.hpp"
#include "stacks/project_config.hpp"
#include "stacks/project_supervisor.hpp"
#include "stacks/qorlan_server.hpp"

namespace orvik::machine_supervisor {

using namespace std::chrono_literals;
using project_supervisor::ProjectSupervisor;

// Every wait of the children this supervisor owns; tests shorten them.
struct Timings {
    project_supervisor::Timings project;
    qorlan_server::Timings qorlan;
    ferrowick_server::Timings ferrowick;
};

// A project as the page and the control server see it; members in this order.
struct ProjectStatus {
    std::string id;
    std::string name;
    std::string slug;
    std::optional<std::string> fork_role;
    std::string status;  // "running" or "stopped"
    std::optional<std::uint16_t> host_port;
    std::optional<std::string> host_url;
    std::optional<std::string> started_at;
    bool has_thumbnail = false;

    bool operator==(const ProjectStatus&) const = default;
};

struct MachineStats {
    std::uint64_t ram_total_bytes = 0;
    std::uint64_t ram_free_bytes = 0;
    std::uint64_t project_running_count = 0;

    bool operator==(const MachineStats&) const = default;
};

// The memory figures, read afresh (project_running_count left 0). Never fails. Needs no lock.
MachineStats memory_stats();

// Every member, absent values as null.
json::Value to_json(const ProjectStatus& s);
json::Value to_json(const MachineStats& s);

// MemTotal and MemAvailable of a /proc/meminfo text, in bytes; nullopt for either when it
// is missing or unreadable.
struct MemInfo {
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::uint64_t> available_bytes;
};
MemInfo parse_meminfo(std::string_view text);

// A running project: its stack behind its own mutex.
using RunningProject = async::Locked<ProjectSupervisor>;
using SharedProject = std::shared_ptr<RunningProject>;

// Where requests for a running project's Host go.
struct ProxyTarget {
    std::string host_url;
    std::string zelk_secret_key;
};

// "2024-02-29T07:08:09Z"; a time before 1970 gives "1970-01-01T00:00:00Z".
std::string format_systime(std::chrono::system_clock::time_point t);
// format_systime of the current time.
std::string now_iso();

class MachineSupervisor {
public:
    explicit MachineSupervisor(Timings timings = {}) : timings_(std::move(timings)) {}
    MachineSupervisor(const MachineSupervisor&) = delete;
    MachineSupervisor& operator=(const MachineSupervisor&) = delete;
    // Dropping the supervisor kills whatever still runs (SIGKILL); stop_all is the orderly way.
    ~MachineSupervisor() = default;

    // Memory figures read afresh, and the number of running projects. Never fails.
    MachineStats machine_stats() const;

    // One status per projects-index entry, in index order; empty when the index cannot be read
    // (logged at warn level with the index's path and the error; the file is left as it is).
    async::Task<std::vector<ProjectStatus>> list_projects(AppHandle app);

    // The stored configuration when the project exists (nothing written), else a new one with
    // its directories and index entry. A `config.json` that exists but cannot be read is
    // refused with the load error: a fresh record would cut the project off from its data.
    async::Task<Result<ProjectConfig>> create_project(AppHandle app, std::string project_id, std::string name,
                                                      std::string slug, std::string zelk_secret_key,
                                                      std::optional<std::string> fork_role,
                                                      std::optional<std::string> fork_parent_id);

    // True when the new name was stored; false when the project has no `config.json`.
    async::Task<Result<bool>> rename_project(AppHandle app, std::string project_id, std::string new_name);

    // The running project; starts its stack when it is not running yet. A configuration that
    // cannot be loaded (missing, unreadable, damaged, or a bad id) fails with "project <id> has
    // no config.json" over the load's error.
    async::Task<Result<SharedProject>> start_project(AppHandle app, std::string project_id);
    // From now on every project start fails with `reason`, before anything is started: the
    // program runs where no project can (as root, which PostgreSQL refuses).
    void refuse_project_starts(std::string reason) { start_refusal_ = std::move(reason); }

    // Takes the project out of the table, then stops its stack. Never fails.
    async::Task<void> stop_project(std::string project_id);

    // Stops the project, removes its directory (only that directory, never the projects root
    // or anything outside it), its index entry and its cached thumbnail. A link in the
    // directory's place is removed itself, never what it points to. Anything else under the
    // root that is not a directory (a file) is refused ("<path> is not a project directory")
    // and left alone with the index and the thumbnail.
    async::Task<Status> delete_project_local(AppHandle app, std::string project_id);

    // How the Host's life is checked: by asking the system, or as last seen by the task that
    // watches it (ProjectSupervisor::host_seen_alive), which costs nothing per request.
    enum class HostCheck { now, last_seen };
    // The Host address and key of a running project whose Host process is still alive.
    async::Task<std::optional<ProxyTarget>> project_proxy_target(std::string project_id,
                                                                 HostCheck check = HostCheck::now);

    // Makes the agent follow the machine file: started when the machine is paired, stopped
    // when it is not. Returns whether an agent is held afterwards.
    async::Task<Result<bool>> ensure_ferrowick(AppHandle app, std::string supervisor_url, std::string supervisor_token);
    // Whether the held agent still runs; a dead agent is released.
    bool ferrowick_alive();

    // The Qorlan server's URL, starting it the first time; none when its bundle is absent.
    async::Task<Result<std::optional<std::string>>> ensure_qorlan(AppHandle app, std::string supervisor_url,
                                                                  std::string supervisor_token);

    // Stops every running project one after the other, then the agent, then Qorlan. From then
    // on the supervisor refuses to start a project, the agent or Qorlan: the program is ending.
    async::Task<void> stop_all();
    bool exiting() const { return exiting_; }

    // Whether the agent slot is filled (what the desktop shell reports as the agent running).
    bool ferrowick_running() const { return ferrowick_.has_value(); }
    const std::optional<ferrowick_server::FerrowickServer>& ferrowick() const { return ferrowick_; }
    const std::optional<qorlan_server::QorlanServer>& qorlan() const { return qorlan_; }
    // The running project with this id, if any.
    SharedProject running(std::string_view project_id) const;
    std::size_t running_count() const { return running_.size(); }

    const Timings& timings() const { return timings_; }

    // Called with a project's Host address each time its stack has been stopped, on the
    // stopping task with the machine supervisor's lock held: it must not block or suspend.
    void on_host_stopped(std::function<void(const std::string& host_url)> fn) { host_stopped_ = std::move(fn); }

private:
    std::optional<ferrowick_server::FerrowickServer> ferrowick_;
    std::optional<qorlan_server::QorlanServer> qorlan_;
    std::unordered_map<std::string, SharedProject> running_;
    Timings timings_;
    bool exiting_ = false;
    std::optional<std::string> start_refusal_;
    std::function<void(const std::string&)> host_stopped_;
};

// The program's one machine supervisor behind its asynchronous mutex.
using LockedMachineSupervisor = async::Locked<MachineSupervisor>;

}  // namespace orvik::machine_supervisor
