#include "desktop/project_commands.hpp"

#include <utility>

#include "core/log.hpp"

namespace orvik::project_commands {

namespace {
constexpr std::string_view kLogTarget = "orvik_desktop_lib::commands";
}  // namespace

async::Task<Answer> start_project(std::string project_id, AppHandle app, state::SharedSupervisor sup,
                                  state::SharedStartupError rt) {
    std::string host_url;
    {
        auto guard = co_await sup->lock();
        auto started = co_await guard->start_project(app, project_id);
        if (!started) {
            log::error(kLogTarget, "start_project failed",
                       {{"project_id", project_id}, {"err", started.error().render()}});
            co_return for_page(started.error());
        }
        machine_supervisor::SharedProject project = std::move(*started);
        auto project_guard = co_await project->lock();
        host_url = project_guard->host_url();
    }
    co_await state::emit(app, std::move(rt), std::move(sup));
    co_return host_url;
}

async::Task<Answer> stop_project(std::string project_id, AppHandle app, state::SharedSupervisor sup,
                                 state::SharedStartupError rt) {
    {
        auto guard = co_await sup->lock();
        co_await guard->stop_project(std::move(project_id));
    }
    co_await state::emit(std::move(app), std::move(rt), std::move(sup));
    co_return nullptr;
}

async::Task<Answer> delete_project_local(std::string project_id, bool confirm, AppHandle app,
                                         state::SharedSupervisor sup, state::SharedStartupError rt) {
    if (!confirm) co_return std::unexpected(std::string("delete requires confirm=true"));
    {
        auto guard = co_await sup->lock();
        auto deleted = co_await guard->delete_project_local(app, std::move(project_id));
        if (!deleted) co_return for_page(deleted.error());
    }
    co_await state::emit(std::move(app), std::move(rt), std::move(sup));
    co_return nullptr;
}

}  // namespace orvik::project_commands
