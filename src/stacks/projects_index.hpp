#pragma once
// The projects index `index.json` in the projects root: a cache of the projects on this
// machine that every read brings into line with the project directories that hold a
// `config.json`.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "shell/app_handle.hpp"

namespace orvik {

// Members in file order.
struct ProjectIndexEntry {
    std::string id;
    std::string name;
    std::string slug;
    std::optional<std::string> fork_role;
    std::string created_at;
    std::optional<std::string> last_started_at;

    bool operator==(const ProjectIndexEntry&) const = default;
};

namespace projects_index {

json::Value to_json(const ProjectIndexEntry& e);
// The text of `index.json`: a pretty array, "[]" when empty.
std::string render(const std::vector<ProjectIndexEntry>& entries);
// Parses the text of `index.json`.
Result<std::vector<ProjectIndexEntry>> parse(std::string_view text);

// Every operation below that touches `index.json` runs under one process-wide lock, so
// a read-modify-write (upsert, rename, remove, touch) is never interleaved with another.

// One entry per project directory holding a `config.json`, in directory order; entries
// missing from the index are backfilled and the file is rewritten when it disagrees. A
// missing or damaged `index.json` counts as empty; one that cannot be read for another
// reason ("read <path>: Too many open files"), a `config.json` that cannot be looked at or
// read for a reason other than its absence, is an error, and nothing is written.
Result<std::vector<ProjectIndexEntry>> read_with_self_heal(const AppHandle& app);
// Stores the list atomically (temporary `index.json.tmp`, 0600, rename).
Status write(const AppHandle& app, const std::vector<ProjectIndexEntry>& entries);
// Replaces the entry with the same id in place, or appends it. A failed read fails
// without writing, so the other projects' entries are never dropped.
Status upsert(const AppHandle& app, const ProjectIndexEntry& entry);
// Renames the entry; false (and nothing written) when there is none or the read fails.
Result<bool> rename(const AppHandle& app, std::string_view project_id, std::string_view new_name);
// Removes every entry with the id and writes the list. A failed read fails without writing.
Status remove(const AppHandle& app, std::string_view project_id);
// Stamps `last_started_at`; does nothing (successfully) when there is no entry or the read fails.
Status touch_last_started(const AppHandle& app, std::string_view project_id);
// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string now_iso();

}  // namespace projects_index
}  // namespace orvik
