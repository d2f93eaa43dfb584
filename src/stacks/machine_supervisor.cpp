/*
 * Keeps the table of running projects and carries out the operations on them: create, list,
 * rename, start, stop, delete and look up for the proxy, besides two helper servers that serve the
 * whole machine. Facts on disk (config.json per project, the projects index) describe which
 * projects exist; running_ says which of them have processes. Methods copy a project's shared
 * pointer out of the table and then lock that project, so a project can leave the table while
 * someone still uses it. stop_all sets exiting_ first, and later starts are refused from then on.
 */
#include "stacks/machine_supervisor.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/file.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "stacks/pair.hpp"
#include "stacks/paths.hpp"
#include "stacks/projects_index.hpp"
#include "stacks/thumbnail_cache.hpp"

namespace orvik::machine_supervisor {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "orvik_desktop_lib::machine_supervisor";
// What a start is answered with once stop_all has run.
constexpr std::string_view kExiting = "the program is exiting";

// The value of a "Name:   123 kB" line of /proc/meminfo, in bytes.
std::optional<std::uint64_t> meminfo_bytes(std::string_view rest) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // Only the leading digits are parsed, so "16384 kB" gives 16384 and then 16777216 bytes. The
    // bound below keeps the multiplication from wrapping around.
    const auto kib = text::parse_unsigned<std::uint64_t>(rest.substr(0, rest.find_first_not_of("0123456789")));
    if (!kib || *kib > UINT64_MAX / 1024) return std::nullopt;
    return *kib * 1024;
}

// The data, metadata and logs directories of a new project. One that cannot be created is
// passed over (its server reports it at the first start); a path that cannot be resolved
// is an error.
Status make_project_dirs(const AppHandle& app, std::string_view project_id) {
    // The four resolvers share one signature, which lets a single loop call them in turn. The
    // first path that cannot be resolved ends the loop, and directories made before it stay.
    for (auto resolve : {paths::project_pgdata_dir, paths::project_garage_meta_dir, paths::project_garage_data_dir,
                         paths::project_logs_dir}) {
        auto sub = resolve(app, project_id);
        if (!sub) return fail(std::move(sub.error()));
        (void)file::create_dirs(*sub);
    }
    return {};
}

}  // namespace

json::Value to_json(const ProjectStatus& s) {
    json::Value v = json::Value::object();
    v["id"] = s.id;
    v["name"] = s.name;
    v["slug"] = s.slug;
    // The optional members go through one helper; for a stopped project the port, address and
    // start time hold no value.
    v["fork_role"] = json::optional_value(s.fork_role);
    v["status"] = s.status;
    v["host_port"] = json::optional_value(s.host_port);
    v["host_url"] = json::optional_value(s.host_url);
    v["started_at"] = json::optional_value(s.started_at);
    v["has_thumbnail"] = s.has_thumbnail;
    return v;
}

json::Value to_json(const MachineStats& s) {
    json::Value v = json::Value::object();
    v["ram_total_bytes"] = s.ram_total_bytes;
    v["ram_free_bytes"] = s.ram_free_bytes;
    v["project_running_count"] = s.project_running_count;
    return v;
}

// Takes the first readable value of each of the two names and ignores other lines. For "MemTotal:
// 2048 kB" followed by "MemAvailable: 1024 kB" the result is 2097152 and 1048576 bytes; a name
// that does not occur stays empty.
MemInfo parse_meminfo(std::string_view text) {
    MemInfo out;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a newline is still handled: `line` has taken all the remaining text,
        // and the empty view set here ends the loop.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        if (name == "MemTotal" && !out.total_bytes) out.total_bytes = meminfo_bytes(line.substr(colon + 1));
        if (name == "MemAvailable" && !out.available_bytes) out.available_bytes = meminfo_bytes(line.substr(colon + 1));
    }
    return out;
}

std::string format_systime(std::chrono::system_clock::time_point t) { return text::format_systime(t); }

std::string now_iso() { return text::now_iso(); }

// ---------------------------------------------------------------------------------------

MachineStats memory_stats() {
    // An unreadable file is treated as empty text, so both figures become 0 instead of an error; a
    // reader of the statistics has to take 0 as unknown.
    const MemInfo mem = parse_meminfo(file::read("/proc/meminfo").value_or(""));
    MachineStats s;
    s.ram_total_bytes = mem.total_bytes.value_or(0);
    s.ram_free_bytes = mem.available_bytes.value_or(0);
    return s;
}

MachineStats MachineSupervisor::machine_stats() const {
    MachineStats s = memory_stats();
    s.project_running_count = running_count();
    return s;
}

// Returns a copy of the shared pointer, or null when the project is not running. The copy keeps
// the project alive after its table entry is gone, so callers may hold it across a wait.
SharedProject MachineSupervisor::running(std::string_view project_id) const {
    auto it = running_.find(std::string(project_id));
    return it == running_.end() ? nullptr : it->second;
}

async::Task<std::vector<ProjectStatus>> MachineSupervisor::list_projects(AppHandle app) {
    std::vector<ProjectStatus> out;
    auto entries = projects_index::read_with_self_heal(app);
    if (!entries) {
        // Listed as no project; the index is left as it is, and the log says why.
        auto root = paths::projects_root_dir(app);
        log::warn(kLogTarget, "cannot read the projects index, listing no project",
                  {{"path", root ? (*root / paths::kIndexFileName).string() : std::string()},
                   {"err", entries.error().render()}});
        co_return out;
    }
    out.reserve(entries->size());
    for (ProjectIndexEntry& e : *entries) {
        ProjectStatus s;
        s.id = std::move(e.id);
        s.name = std::move(e.name);
        s.slug = std::move(e.slug);
        s.fork_role = std::move(e.fork_role);
        // Every entry starts out as stopped and is changed only if the table knows the project, so
        // the index itself never has to record a running state.
        s.status = "stopped";
        // The table is asked again for each entry and no iterator into it is held, since the wait
        // for the project's lock may let other work change the table.
        if (SharedProject project = running(s.id)) {
            auto guard = co_await project->lock();
            s.host_port = guard->host_port();
            s.host_url = guard->host_url();
            s.started_at = format_systime(guard->started_at());
            s.status = "running";
        }
        s.has_thumbnail = thumbnail_cache::exists(app, s.id);
        out.push_back(std::move(s));
    }
    co_return out;
}

namespace {

// The body of create_project: short file operations only.
Result<ProjectConfig> create_project_files(const AppHandle& app, const std::string& project_id, const std::string& name,
                                           const std::string& slug, const std::string& zelk_secret_key,
                                           std::optional<std::string> fork_role,
                                           std::optional<std::string> fork_parent_id) {
    // Creating an existing project again is harmless: the stored record is returned, and the name,
    // slug and secret passed in are ignored.
    auto loaded = project_config::load(app, project_id);
    if (loaded) {
        log::info(kLogTarget, "create_project: already exists", {{"project_id", project_id}});
        return std::move(*loaded);
    }
    // Only a project without config.json is new: a config.json that is there but unreadable
    // keeps its load error, since the project's data belongs to the stored secrets and ports.
    // (An id that names no directory fails below, when the new record is saved.)
    if (auto dir = paths::project_dir(app, project_id)) {
        std::error_code ec;
        // The link itself is examined, not its target, so a config.json that is a dangling link
        // counts as present and is not replaced by a new record. "No such file" is the one lookup
        // error that lets creation go on.
        const fs::file_status st = fs::symlink_status(*dir / "config.json", ec);
        if (fs::exists(st) || (ec && ec != std::errc::no_such_file_or_directory))
            return fail(std::move(loaded.error()));
    }

    auto created = project_config::build_new(project_id, name, slug, zelk_secret_key, std::move(fork_role),
                                             std::move(fork_parent_id));
    if (!created) return fail(std::move(created.error()));
    // The record is saved before the directories are made and before the index names the project,
    // so an id enters the index here only once its config.json has been written.
    if (auto saved = project_config::save(app, *created); !saved)
        return fail(std::move(saved.error()).context("save new project config"));

    if (auto made = make_project_dirs(app, created->project_id); !made) return fail(std::move(made.error()));

    ProjectIndexEntry entry;
    // The entry is filled from the created record, not from the arguments, so the index agrees
    // with what was saved.
    entry.id = created->project_id;
    entry.name = created->name;
    entry.slug = created->slug;
    entry.fork_role = created->fork_role;
    entry.created_at = now_iso();
    if (auto ok = projects_index::upsert(app, entry); !ok) return fail(std::move(ok.error()));

    log::info(kLogTarget, "project created", {{"project_id", created->project_id}});
    return std::move(*created);
}

}  // namespace

async::Task<Result<ProjectConfig>> MachineSupervisor::create_project(AppHandle app, std::string project_id,
                                                                     std::string name, std::string slug,
                                                                     std::string zelk_secret_key,
                                                                     std::optional<std::string> fork_role,
                                                                     std::optional<std::string> fork_parent_id) {
    // Nothing is awaited here: the file operations run straight through, and the arguments live in
    // this coroutine's frame while the helper uses them by reference.
    co_return create_project_files(app, project_id, name, slug, zelk_secret_key, std::move(fork_role),
                                   std::move(fork_parent_id));
}

// Gives false when there is no such project and an error when something failed. The name is kept
// in three places, which are updated in order: config.json, the index and, for a running project,
// its copy in memory.
async::Task<Result<bool>> MachineSupervisor::rename_project(AppHandle app, std::string project_id,
                                                            std::string new_name) {
    auto dir = paths::project_dir(app, project_id);
    if (!dir) co_return fail(std::move(dir.error()));
    std::error_code ec;
    const fs::path config_path = *dir / "config.json";
    const bool exists = fs::exists(config_path, ec);
    // Not there, or a link that leads nowhere (a loop): no project. Any other failure to
    // look (permission, I/O) is passed up.
    if (ec && !file::is_missing_errno(ec.value()))
        co_return fail(Error::from_errno(ec.value()).context(fmt::format("stat {}", config_path.string())));
    // A plainly missing file leaves `ec` clear and `exists` false, while a link loop leaves `ec`
    // set; both arrive here and mean there is no project.
    if (ec || !exists) co_return false;

    auto config = project_config::load(app, project_id);
    if (!config) co_return fail(std::move(config.error()));
    config->name = new_name;
    if (auto saved = project_config::save(app, *config); !saved)
        co_return fail(std::move(saved.error()).context("save renamed project config"));
    if (auto renamed = projects_index::rename(app, project_id, new_name); !renamed)
        co_return fail(std::move(renamed.error()));

    // A running project works with the configuration it was started with, so without this step it
    // would go on under the old name until its next start.
    if (SharedProject project = running(project_id)) {
        auto guard = co_await project->lock();
        guard->config().name = new_name;
    }
    log::info(kLogTarget, "project renamed", {{"project_id", project_id}});
    co_return true;
}

// A project that already runs is returned before either refusal is looked at, so asking for it
// again succeeds even while new starts are refused.
async::Task<Result<SharedProject>> MachineSupervisor::start_project(AppHandle app, std::string project_id) {
    if (SharedProject project = running(project_id)) co_return project;
    if (exiting_) co_return fail(std::string(kExiting));
    if (start_refusal_) co_return fail(*start_refusal_);

    // Missing, unreadable or damaged alike: the load's own error beneath says which.
    auto config = project_config::load(app, project_id);
    if (!config)
        co_return fail(std::move(config.error()).context(fmt::format("project {} has no config.json", project_id)));

    auto started = co_await ProjectSupervisor::start(app, std::move(*config), timings_.project);
    if (!started) co_return fail(std::move(started.error()));

    // The project enters the table only after its start has succeeded, so a failed start leaves no
    // entry. Recording the start time in the index comes last, and its failure does not undo a
    // good start.
    auto project = std::make_shared<RunningProject>(std::move(*started));
    running_.insert_or_assign(project_id, project);
    (void)projects_index::touch_last_started(app, project_id);
    co_return project;
}

// Stopping a project that is not in the table does nothing, which lets delete_project_local call
// this without checking first.
async::Task<void> MachineSupervisor::stop_project(std::string project_id) {
    auto it = running_.find(project_id);
    if (it == running_.end()) co_return;
    // The project leaves the table before its processes are stopped.
    SharedProject project = std::move(it->second);
    running_.erase(it);
    // Waits until whoever holds the project's lock is done with it, so the processes are not
    // stopped in the middle of that use.
    auto guard = co_await project->lock();
    co_await guard->stop();
    // The callback is optional and runs after the stop, with the address the Host had, while the
    // lock is still held.
    if (host_stopped_) host_stopped_(guard->host_url());
}

async::Task<Status> MachineSupervisor::delete_project_local(AppHandle app, std::string project_id) {
    // The processes go first, since they would otherwise keep using the files while these are
    // being removed.
    co_await stop_project(project_id);

    auto dir = paths::project_dir(app, project_id);
    if (!dir) co_return fail(std::move(dir.error()));
    // Only ever one directory directly inside the projects root, named by the id.
    auto root = paths::projects_root_dir(app);
    if (!root) co_return fail(std::move(root.error()));
    // Compares the resolved path with the root before anything is removed: a path like root/a/b
    // has the parent root/a, not root, and is refused.
    if (dir->parent_path() != *root || dir->filename() != fs::path(project_id) || *dir == *root)
        co_return fail("invalid project_id");

    std::error_code ec;
    // The status is that of the entry itself, with no link followed; the order of the branches
    // below depends on it. When nothing is there at all, none of them applies and the cleanup
    // after them still runs, so a leftover index entry can be removed by deleting again.
    const fs::file_status st = fs::symlink_status(*dir, ec);
    if (fs::is_directory(st)) {
        fs::remove_all(*dir, ec);
        if (ec) co_return fail(Error::from_errno(ec.value()).context(fmt::format("rm -rf {}", dir->string())));
    } else if (fs::is_symlink(st)) {
        // A link in the project's place goes, never what it points to (another project's
        // folder, or anything outside the projects root).
        fs::remove(*dir, ec);
        if (ec) co_return fail(Error::from_errno(ec.value()).context(fmt::format("rm -rf {}", dir->string())));
    } else if (fs::exists(st)) {
        // Besides a project directory or a link, nothing is ever removed: a file or anything
        // else under the projects root is left alone, and so are the index and the thumbnail.
        co_return fail("{} is not a project directory", dir->string());
    } else if (ec && ec != std::errc::no_such_file_or_directory) {
        // Reached when the lookup failed for another reason, such as a denied permission. The
        // index is then kept, because the directory may still exist.
        co_return fail(Error::from_errno(ec.value()).context(fmt::format("rm -rf {}", dir->string())));
    }

    (void)projects_index::remove(app, project_id);
    thumbnail_cache::remove(app, project_id);
    log::info(kLogTarget, "project deleted locally", {{"project_id", project_id}});
    co_return Status{};
}

// Gives no target both for a project that is not running and for one whose Host has died, so the
// caller handles the two alike. HostCheck::now asks host_alive; any other value uses
// host_seen_alive.
async::Task<std::optional<ProxyTarget>> MachineSupervisor::project_proxy_target(std::string project_id,
                                                                                HostCheck check) {
    SharedProject project = running(project_id);
    if (!project) co_return std::nullopt;
    auto guard = co_await project->lock();
    // A Host that has died would only give connection errors: treat the project as not there.
    const bool alive = check == HostCheck::now ? guard->host_alive() : guard->host_seen_alive();
    if (!alive) co_return std::nullopt;
    co_return ProxyTarget{guard->host_url(), guard->config().zelk_secret_key};
}

// Brings the agent in line with the machine configuration and returns whether one is held
// afterwards. With a configuration and no agent it starts one; with both it changes nothing and
// leaves the address and token unused; with an agent but no configuration it stops the agent; with
// neither it just logs.
async::Task<Result<bool>> MachineSupervisor::ensure_ferrowick(AppHandle app, std::string supervisor_url,
                                                              std::string supervisor_token) {
    if (exiting_) co_return fail(std::string(kExiting));
    std::optional<pair::MachineConfig> machine = pair::load_machine_config(app);
    auto machine_path = pair::machine_config_path(app);
    if (!machine_path) co_return fail(std::move(machine_path.error()));

    if (machine && !ferrowick_) {
        auto created = ferrowick_server::FerrowickServer::create(app, timings_.ferrowick);
        if (!created) co_return fail(std::move(created.error()));
        // A failed start drops the record, which kills a process it had spawned.
        if (auto ok = co_await created->start(machine->lumdar_url, *machine_path, std::move(supervisor_url),
                                              std::move(supervisor_token));
            !ok)
            co_return fail(std::move(ok.error()));
        // Stored only after a successful start, so ferrowick_ does not hold an agent that failed
        // to come up.
        ferrowick_.emplace(std::move(*created));
        co_return true;
    }
    if (machine) co_return true;
    if (ferrowick_) {
        // The agent is moved out and the member cleared before the wait, so that other calls made
        // during the stop find no agent instead of one that is shutting down. stop_all does the
        // same for both helper servers.
        ferrowick_server::FerrowickServer agent = std::move(*ferrowick_);
        ferrowick_.reset();
        co_await agent.stop();
        co_return false;
    }
    log::info(kLogTarget, "machine.json absent, ferrowick disabled (offline mode)");
    co_return false;
}

// Not a pure query: a dead agent's record is dropped here, and that is what allows the next
// ensure_ferrowick call to start a new one.
bool MachineSupervisor::ferrowick_alive() {
    if (!ferrowick_) return false;
    if (ferrowick_->is_alive()) return true;
    ferrowick_.reset();
    return false;
}

async::Task<Result<std::optional<std::string>>>
MachineSupervisor::ensure_qorlan(AppHandle app, std::string supervisor_url, std::string supervisor_token) {
    // A server that is already held answers at once with its address, even during exit, and the
    // new address and token are not used.
    if (qorlan_) co_return std::optional<std::string>(qorlan_->url());
    if (exiting_) co_return fail(std::string(kExiting));

    auto created = qorlan_server::QorlanServer::create(app, std::move(supervisor_url), std::move(supervisor_token),
                                                       timings_.qorlan);
    // A failed create counts as a bundle that is not installed: the caller gets an empty value,
    // not an error. Failures after this point are passed up as errors.
    if (!created) {
        log::info(kLogTarget, "Qorlan bundle absent — skipping (dev without bundle-qorlan?)",
                  {{"err", created.error()}});
        co_return std::optional<std::string>();
    }

    auto machine_path = pair::machine_config_path(app);
    if (!machine_path) co_return fail(std::move(machine_path.error()));
    // The log goes beside the machine configuration: /x/machine.json leads to /x/logs/qorlan.log,
    // and a bare file name falls back to the current directory.
    const fs::path base = machine_path->has_parent_path() ? machine_path->parent_path() : fs::path(".");
    if (auto ok = co_await created->start(base / "logs" / "qorlan.log"); !ok) co_return fail(std::move(ok.error()));

    // The address is read before the server is moved into the member, as `created` must not be
    // asked for it afterwards.
    std::string url = created->url();
    qorlan_.emplace(std::move(*created));
    co_return std::optional<std::string>(std::move(url));
}

async::Task<void> MachineSupervisor::stop_all() {
    // Set before the first wait, so that a start requested while the projects are stopping is
    // refused.
    exiting_ = true;
    log::info(kLogTarget, "stopping all projects", {{"count", running_.size()}});
    // The whole table is emptied in one step and the loop works on a local copy, so changes to
    // running_ during the waits cannot invalidate it. The projects are stopped one after another,
    // and the helper servers follow.
    auto projects = std::exchange(running_, {});
    for (auto& [id, project] : projects) {
        auto guard = co_await project->lock();
        co_await guard->stop();
        if (host_stopped_) host_stopped_(guard->host_url());
    }
    // Gives up this function's references; a project that someone else still points to lives until
    // that pointer is released too.
    projects.clear();
    if (ferrowick_) {
        ferrowick_server::FerrowickServer agent = std::move(*ferrowick_);
        ferrowick_.reset();
        co_await agent.stop();
    }
    if (qorlan_) {
        qorlan_server::QorlanServer server = std::move(*qorlan_);
        qorlan_.reset();
        co_await server.stop();
    }
    log::info(kLogTarget, "machine supervisor stopped");
}

}  // namespace orvik::machine_supervisor
