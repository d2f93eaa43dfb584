/*
 * Keeps the list of projects in an index file under the projects root and makes a read agree with
 * the directories found there. Reading joins the recorded entries with the project directories:
 * matches are kept, entries without a directory are dropped, and directories without an entry get
 * one from their `config.json`. The file is rewritten when that changed the set. Public functions
 * that touch the file take the lock once and then use the `_locked` helpers, since locking this
 * mutex twice in one thread is not allowed. Changes to a single entry read, edit and write under
 * one hold of the lock, so threads of this process do not overwrite each other's edits.
 */
#include "stacks/projects_index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/file.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "stacks/paths.hpp"
#include "stacks/project_config.hpp"

namespace orvik::projects_index {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "orvik_desktop_lib::projects_index";

// Writers share the temporary name `index.json.tmp` and every read may write, so all
// access to the index in this process is serialised here.
std::mutex& index_mutex() {
    static std::mutex m;
    return m;
}

// The names of the project directories (directories themselves, not links to one, that
// hold a `config.json`), in the order the directory lists them.
Result<std::vector<std::string>> project_dir_names(const fs::path& root) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(root.c_str());
    if (!dir) {
        // Before the first project there is no root directory, which means an empty list and not a
        // failure.
        if (errno == ENOENT) return names;
        return fail_errno(errno);
    }
    // Belongs to `dir` and is closed by closedir; it must not be closed separately.
    const int dfd = ::dirfd(dir);
    while (true) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so a value left by an earlier call has to be cleared.
        errno = 0;
        const dirent* ent = ::readdir(dir);
        if (!ent) {
            // Read before closedir, which may overwrite it.
            const int err = errno;
            ::closedir(dir);
            if (err != 0) return fail_errno(err);
            return names;
        }
        const std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = ent->d_type == DT_DIR;
        // Some file systems do not report the type. Without following links, fstatat shows a link
        // as a link, so it is skipped just as one reported by readdir is.
        if (ent->d_type == DT_UNKNOWN) {
            struct stat st{};
            if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                const int err = errno;
                ::closedir(dir);
                return fail_errno(err);
            }
            is_dir = S_ISDIR(st.st_mode);
        }
        if (!is_dir) continue;
        struct stat cfg{};
        const fs::path config = root / ent->d_name / "config.json";
        // Follows links and asks only whether the file can be reached; its content is not looked
        // at here.
        if (::stat(config.c_str(), &cfg) != 0) {
            // Only a config.json that is not there makes the directory no project; a
            // directory that cannot be looked into now must not lose its index entry.
            const int err = errno;
            if (file::is_missing_errno(err)) continue;
            ::closedir(dir);
            return fail(Error::from_errno(err).context(fmt::format("stat {}", config.string())));
        }
        // The index is JSON text, so bytes that are not UTF-8 are replaced in the returned name.
        // The stat above used the name's raw bytes.
        names.push_back(text::utf8_lossy(name));
    }
}

// The recorded entries: none when index.json is not there or is damaged (not UTF-8, not
// an index); a read that fails for another reason (too many open files, permission, I/O)
// is an error, since rebuilding from the directories would lose every entry's times.
Result<std::vector<ProjectIndexEntry>> read_recorded(const fs::path& root) {
    const fs::path path = root / paths::kIndexFileName;
    auto text = file::read_text(path);
    if (!text) {
        // An OS code of 0 means the file was read but its text was refused, which counts as
        // damage.
        if (file::is_missing(text.error()) || text.error().os_error() == 0) return std::vector<ProjectIndexEntry>{};
        return fail(std::move(text.error()).context(fmt::format("read {}", path.string())));
    }
    auto entries = parse(*text);
    // With nothing recorded, read_locked builds an entry for each project directory and writes a
    // new index over the damaged one. The old creation and last start times are gone then.
    if (!entries) return std::vector<ProjectIndexEntry>{};
    return std::move(*entries);
}

// An entry for a project directory the index lacks, from its config.json; named after the
// directory when that file does not parse or names another project. A config.json that
// cannot be read now is an error: the entry would keep the directory's name for good.
Result<ProjectIndexEntry> backfill_entry(const AppHandle& app, const std::string& id) {
    ProjectIndexEntry e;
    auto config = project_config::load(app, id);
    // A config.json that does not parse or names another project has OS code 0, and one that
    // vanished after the listing counts as missing; both go on to the fallback below.
    if (!config && config.error().os_error() != 0 && !file::is_missing(config.error()))
        return fail(std::move(config.error()));
    log::warn(kLogTarget, "project dir exists but missing from index, backfilling", {{"project_id", id}});
    if (config) {
        // Equal to `id`, because load refuses a record whose project_id differs from its folder.
        e.id = config->project_id;
        e.name = config->name;
        e.slug = config->slug;
        e.fork_role = config->fork_role;
    } else {
        // The id has to be the directory's name: with any other, the next read would drop the
        // entry as stale and backfill it again.
        e.id = e.name = e.slug = id;
    }
    // The configuration holds no creation time, so the entry gets the time of the backfill.
    e.created_at = now_iso();
    return e;
}

// The caller holds index_mutex.
Status write_locked(const AppHandle& app, const std::vector<ProjectIndexEntry>& entries) {
    auto root = paths::projects_root_dir(app);
    if (!root) return fail(std::move(root.error()));
    if (auto st = file::create_dirs(*root); !st) return st;
    return file::write_atomic({*root / paths::kIndexFileName, *root / paths::kIndexTempName}, render(entries));
}

// The caller holds index_mutex. The result follows the directory listing, not the recorded order.
// With `a` and `b` recorded and directories `c` and `a`, it is `c` backfilled and `a` as recorded;
// `b` is dropped and the file is rewritten.
Result<std::vector<ProjectIndexEntry>> read_locked(const AppHandle& app) {
    auto root = paths::projects_root_dir(app);
    if (!root) return fail(std::move(root.error()));
    auto recorded_list = read_recorded(*root);
    if (!recorded_list) return fail(std::move(recorded_list.error()));
    const std::vector<ProjectIndexEntry>& recorded = *recorded_list;
    auto names = project_dir_names(*root);
    if (!names) return fail(std::move(names.error()));

    std::vector<ProjectIndexEntry> result;
    result.reserve(names->size());
    bool backfilled = false;
    for (const std::string& id : *names) {
        // Takes the first match, so of two recorded entries with the same id the later one is left
        // out.
        auto known = std::ranges::find(recorded, id, &ProjectIndexEntry::id);
        if (known != recorded.end()) {
            result.push_back(*known);
        } else {
            auto entry = backfill_entry(app, id);
            // One directory that cannot be read fails the whole read before anything is written,
            // which leaves the recorded entries on disk.
            if (!entry) return fail(std::move(entry.error()));
            result.push_back(std::move(*entry));
            backfilled = true;
        }
    }
    const bool stale = std::ranges::any_of(
        recorded, [&](const ProjectIndexEntry& e) { return std::ranges::find(*names, e.id) == names->end(); });
    // A different order alone does not cause a write. When a write is needed and fails, the read
    // fails too, although the list is complete.
    if (backfilled || stale) {
        if (auto st = write_locked(app, result); !st) return fail(std::move(st.error()));
    }
    return result;
}

}  // namespace

json::Value to_json(const ProjectIndexEntry& e) {
    json::Value v = json::Value::object();
    v["id"] = e.id;
    v["name"] = e.name;
    v["slug"] = e.slug;
    v["fork_role"] = json::optional_value(e.fork_role);
    v["created_at"] = e.created_at;
    v["last_started_at"] = json::optional_value(e.last_started_at);
    return v;
}

std::string render(const std::vector<ProjectIndexEntry>& entries) {
    json::Value list = json::Value::array();
    for (const auto& e : entries) list.push_back(to_json(e));
    return json::pretty(list);
}

// Accepts the whole list or nothing: one bad entry fails the parse, and read_recorded then treats
// the index as damaged.
Result<std::vector<ProjectIndexEntry>> parse(std::string_view text) {
    std::vector<ProjectIndexEntry> entries;
    json::Reader reader(text);
    auto st = reader.sequence([&entries](json::Reader& r) -> Status {
        ProjectIndexEntry e;
        // Bound to this round's `e`, so the fields are built anew for each element and `e` is
        // moved away only after the record has been read.
        const json::Field fields[] = {
            json::bind_field("id", true, e.id),
            json::bind_field("name", true, e.name),
            json::bind_field("slug", true, e.slug),
            json::bind_field("fork_role", false, e.fork_role),
            json::bind_field("created_at", true, e.created_at),
            json::bind_field("last_started_at", false, e.last_started_at),
        };
        if (auto rec = r.record("ProjectIndexEntry", fields); !rec) return fail(std::move(rec.error()));
        entries.push_back(std::move(e));
        return {};
    });
    if (!st) return fail(std::move(st.error()));
    // The list is returned only if the reader also accepts what follows the array.
    if (auto fin = reader.finish(); !fin) return fail(std::move(fin.error()));
    return entries;
}

Result<std::vector<ProjectIndexEntry>> read_with_self_heal(const AppHandle& app) {
    std::lock_guard lock(index_mutex());
    return read_locked(app);
}

// Replaces the whole index with the caller's list, without merging. A project left out returns at
// the next read through the backfill if its directory is still there, but without its old times.
Status write(const AppHandle& app, const std::vector<ProjectIndexEntry>& entries) {
    std::lock_guard lock(index_mutex());
    return write_locked(app, entries);
}

// If the project's directory is already there, the read has backfilled an entry and this one
// replaces it. An entry whose directory holds no `config.json` is written too, but the next read
// drops it.
Status upsert(const AppHandle& app, const ProjectIndexEntry& entry) {
    std::lock_guard lock(index_mutex());
    auto list = read_locked(app);
    if (!list) return fail(std::move(list.error()));
    auto it = std::ranges::find(*list, entry.id, &ProjectIndexEntry::id);
    if (it != list->end()) {
        *it = entry;
    } else {
        list->push_back(entry);
    }
    return write_locked(app, *list);
}

// False covers both an unknown project and an index that could not be read; an error means the
// write failed. The name in the project's `config.json` is not touched here.
Result<bool> rename(const AppHandle& app, std::string_view project_id, std::string_view new_name) {
    std::lock_guard lock(index_mutex());
    auto list = read_locked(app);
    if (!list) return false;
    auto it = std::ranges::find(*list, project_id, &ProjectIndexEntry::id);
    if (it == list->end()) return false;
    it->name = new_name;
    if (auto st = write_locked(app, *list); !st) return fail(std::move(st.error()));
    return true;
}

// Works whether or not the entry exists. While the directory still holds a `config.json`, the next
// read adds the project back, so the entry stays away only once that is gone.
Status remove(const AppHandle& app, std::string_view project_id) {
    std::lock_guard lock(index_mutex());
    auto list = read_locked(app);
    if (!list) return fail(std::move(list.error()));
    std::erase_if(*list, [&](const ProjectIndexEntry& e) { return e.id == project_id; });
    return write_locked(app, *list);
}

Status touch_last_started(const AppHandle& app, std::string_view project_id) {
    std::lock_guard lock(index_mutex());
    auto list = read_locked(app);
    // An unreadable index or an unknown project counts as success with no time recorded; a failed
    // write below is still reported.
    if (!list) return {};
    auto it = std::ranges::find(*list, project_id, &ProjectIndexEntry::id);
    if (it == list->end()) return {};
    it->last_started_at = now_iso();
    return write_locked(app, *list);
}

std::string now_iso() { return text::now_iso(); }

}  // namespace orvik::projects_index
