#include "stacks/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "core/file.hpp"

namespace orvik::paths {

namespace fs = std::filesystem;

bool valid_project_id(std::string_view id) {
    if (id.empty() || id == ".") return false;
    // The projects root's own files are never a project.
    if (id == kIndexFileName || id == kIndexTempName) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (id[i] == '/' || id[i] == '\0') return false;
        if (id[i] == '.' && i + 1 < id.size() && id[i + 1] == '.') return false;
    }
    return true;
}

Result<fs::path> data_dir(const AppHandle& app) {
    return with_context(app.path().app_data_dir(), "resolve app_data_dir");
}

Status make_data_dir_private(const AppHandle& app) {
    auto d = data_dir(app);
    if (!d) return fail(std::move(d.error()));
    return file::create_private_dir(*d);
}

Status check_data_dir_owner(const AppHandle& app) {
    auto d = data_dir(app);
    if (!d) return fail(std::move(d.error()));
    struct stat st{};
    if (::stat(d->c_str(), &st) != 0) return {};
    if (st.st_uid != ::geteuid())
        return fail("the data directory {} belongs to another user (uid {})", d->string(), st.st_uid);
    return {};
}

Result<fs::path> projects_root_dir(const AppHandle& app) {
    auto d = data_dir(app);
    if (!d) return fail(std::move(d.error()));
    return *d / "projects";
}

Result<fs::path> project_dir(const AppHandle& app, std::string_view project_id) {
    if (!valid_project_id(project_id)) return fail("invalid project_id");
    auto root = projects_root_dir(app);
    if (!root) return fail(std::move(root.error()));
    return *root / fs::path(std::string(project_id));
}

namespace {
Result<fs::path> project_sub(const AppHandle& app, std::string_view project_id, const char* sub) {
    auto d = project_dir(app, project_id);
    if (!d) return fail(std::move(d.error()));
    return *d / sub;
}
}  // namespace

Result<fs::path> project_logs_dir(const AppHandle& app, std::string_view id) { return project_sub(app, id, "logs"); }
Result<fs::path> project_pgdata_dir(const AppHandle& app, std::string_view id) {
    return project_sub(app, id, "pgdata");
}
Result<fs::path> project_garage_data_dir(const AppHandle& app, std::string_view id) {
    return project_sub(app, id, "garage-data");
}
Result<fs::path> project_garage_meta_dir(const AppHandle& app, std::string_view id) {
    return project_sub(app, id, "garage-meta");
}

}  // namespace orvik::paths
