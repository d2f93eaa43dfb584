// The control server's routes over projects and the machine.

#include <array>

#include "control_server/routes.hpp"
#include "control_server/supervisor_server.hpp"
#include "core/log.hpp"
#include "stacks/pair.hpp"
#include "stacks/project_config.hpp"
#include "stacks/thumbnail_cache.hpp"

namespace orvik::supervisor_server {

namespace {

// Answers requests about projects and the machine: each handler gathers its figures or calls the
// machine supervisor, then builds a JSON answer. Where the supervisor is needed, its lock is taken
// in the handler. Most handlers close the guard's scope before they build the answer;
// start_project keeps it to the end. Supervisor failures that are reported become 500 answers.
// rename_project also announces the changed list, once its guard is gone.
json::Value object() { return json::Value::object(); }

// The one place the control server tells that the project list changed (the desktop pushes
// the page a state snapshot).
Task<void> push_state_snapshot(const AppHandle& app, const SharedSupervisor& sup) {
    // With no ProjectsChanged in the app's state, nobody is told and the request goes on.
    if (auto hook = app.try_state<ProjectsChanged>()) co_await hook->notify(app, sup);
}

}  // namespace

Result<CreateBody> parse_create_body(std::string_view body) {
    CreateBody b;
    // The table is bound to b's own members and parse_record fills them through it, so b has to
    // exist before the table and stay in place until the parse is over.
    const std::array fields{
        json::bind_field("project_id", true, b.project_id),
        json::bind_field("name", true, b.name),
        json::bind_field("slug", true, b.slug),
        json::bind_field("zelk_secret_key", true, b.zelk_secret_key),
        json::bind_field("fork_role", false, b.fork_role),
        json::bind_field("fork_parent_id", false, b.fork_parent_id),
    };
    if (auto st = json::parse_record(body, "CreateBody", fields); !st) return fail(std::move(st.error()));
    return b;
}

// Gives the name just as it was sent; rename_project cleans it afterwards.
Result<std::string> parse_rename_body(std::string_view body) {
    std::string name;
    const std::array fields{json::bind_field("name", true, name)};
    if (auto st = json::parse_record(body, "RenameBody", fields); !st) return fail(std::move(st.error()));
    return name;
}

Task<Response> list_projects(const AppHandle& app, const SharedSupervisor& sup) {
    json::Value list = json::Value::array();
    {
        auto guard = co_await sup->lock();
        // Each project is turned into JSON while the lock is still held; only the finished list
        // leaves the scope.
        for (const auto& p : co_await guard->list_projects(app)) list.push_back(machine_supervisor::to_json(p));
    }
    json::Value v = object();
    v["projects"] = std::move(list);
    co_return ok(v);
}

Task<Response> stats(const SharedSupervisor& sup) {
    // Memory is read afresh at every request, outside the supervisor's lock, which is held
    // only for the count, and shared: requests for the figures run side by side and wait only
    // for a change.
    machine_supervisor::MachineStats s = machine_supervisor::memory_stats();
    {
        auto guard = co_await sup->lock_shared();
        // Counted after the memory was read, so the two figures may be from slightly different
        // moments.
        s.project_running_count = guard->running_count();
    }
    co_return ok(machine_supervisor::to_json(s));
}

Response machine(const AppHandle& app) {
    json::Value v = object();
    if (auto m = pair::machine_config_without_key(app)) {
        v["machineId"] = m->machine_id;
    } else {
        // Without a machine config the request still succeeds, with a null machineId.
        v["machineId"] = nullptr;
    }
    return ok(v);
}

// Fails in two ways: a body that does not parse goes back as an error for the caller to deal with,
// while a failed creation is already a 500 answer.
Task<Result<Response>> create_project(const AppHandle& app, const SharedSupervisor& sup, std::string_view body) {
    auto b = parse_create_body(body);
    if (!b) co_return fail(std::move(b.error()));
    // Declared outside the locked scope so that the result outlives the guard.
    Result<ProjectConfig> created;
    {
        auto guard = co_await sup->lock();
        created = co_await guard->create_project(app, b->project_id, b->name, b->slug, b->zelk_secret_key, b->fork_role,
                                                 b->fork_parent_id);
    }
    if (!created) co_return err_response(500, created.error());
    json::Value v = object();
    v["project_id"] = created->project_id;
    v["host_port"] = created->host_port;
    co_return ok(v);
}

Task<Response> start_project(const AppHandle& app, const SharedSupervisor& sup, const std::string& id) {
    auto guard = co_await sup->lock();
    auto started = co_await guard->start_project(app, id);
    if (!started) co_return err_response(500, started.error());
    json::Value v = object();
    {
        // The project's own lock is taken while the supervisor's is still held. Code that takes
        // both in the opposite order could deadlock with this.
        auto project_guard = co_await (*started)->lock();
        v["host_port"] = project_guard->config().host_port;
        v["host_url"] = project_guard->host_url();
    }
    co_return ok(v);
}

Task<Response> stop_project(const SharedSupervisor& sup, const std::string& id) {
    {
        auto guard = co_await sup->lock();
        // No outcome is read from the stop, so the answer is the same for every id.
        co_await guard->stop_project(id);
    }
    json::Value v = object();
    v["ok"] = true;
    co_return ok(v);
}

Task<Response> delete_project(const AppHandle& app, const SharedSupervisor& sup, const std::string& id) {
    Status deleted;
    {
        auto guard = co_await sup->lock();
        deleted = co_await guard->delete_project_local(app, id);
    }
    if (!deleted) co_return err_response(500, deleted.error());
    json::Value v = object();
    v["ok"] = true;
    co_return ok(v);
}

Task<Response> rename_project(const AppHandle& app, const SharedSupervisor& sup, const std::string& id,
                              std::string_view body) {
    // The id, the body and the name are checked before the lock is taken, so a request refused
    // with 400 never waits for the supervisor.
    if (!thumbnail_cache::is_safe_id(id)) co_return err_response(400, "invalid project id");
    auto name = parse_rename_body(body);
    if (!name) co_return err_response(400, "the body must be {\"name\": string}");
    auto cleaned = project_config::clean_project_name(*name);
    if (!cleaned) co_return err_response(400, cleaned.error());

    Result<bool> renamed;
    {
        auto guard = co_await sup->lock();
        renamed = co_await guard->rename_project(app, id, *cleaned);
    }
    // Three outcomes: an error gives 500, false gives 404, and only true goes on to the
    // announcement.
    if (!renamed) co_return err_response(500, renamed.error());
    if (!*renamed) co_return err_response(404, "project not found");

    // The snapshot locks the machine supervisor again: only after it was released above.
    co_await push_state_snapshot(app, sup);

    json::Value v = object();
    v["ok"] = true;
    // The cleaned name goes back, as it may differ from the one sent.
    v["name"] = *cleaned;
    co_return ok(v);
}

}  // namespace orvik::supervisor_server
