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
    // A link of the user's own (to a folder on another disk, say) is followed: the folder it
    // leads to is made private. Another user's link, or one that leads to another user's
    // folder, never gets here (check_data_dir_owner).
    struct stat st{};
    if (::lstat(d->c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid == ::geteuid()) {
        std::error_code ec;
        const fs::path target = fs::canonical(*d, ec);
        if (ec) return fail(Error::from_errno(ec.value()).context(fmt::format("follow {}", d->string())));
        return file::create_private_dir(target);
    }
    return file::create_private_dir(*d);
}

Status check_data_dir_owner(const AppHandle& app) { return check_data_dir_owner(app, ::geteuid()); }

Status check_data_dir_owner(const AppHandle& app, uid_t user) {
    auto d = data_dir(app);
    if (!d) return fail(std::move(d.error()));
    // What stands at the path itself: a link is judged by its own owner, who alone can point it
    // elsewhere (at a folder of theirs, later, for the next project to be written there).
    struct stat st{};
    if (::lstat(d->c_str(), &st) != 0) return {};
    if (st.st_uid != user) {
        if (S_ISLNK(st.st_mode))
            return fail("the data directory {} is a link that belongs to another user (uid {})", d->string(),
                        st.st_uid);
        return fail("the data directory {} belongs to another user (uid {})", d->string(), st.st_uid);
    }
    // A link of the user's own to another user's directory.
    if (S_ISLNK(st.st_mode) && ::stat(d->c_str(), &st) == 0 && st.st_uid != user)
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
