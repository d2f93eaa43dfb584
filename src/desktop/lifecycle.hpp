#pragma once
// The program's process group and its pid file, and the orderly exit.
//
// At start the program leads a new process group (every child it starts stays in it) and
// records pid, group and start time in the pid file. The next start reads that file: when
// the recorded process is gone it kills the whole recorded group, which ends the children a
// crashed run left behind. The orderly exit stops every child, signals the rest of the group,
// removes the pid file and lets the shell's event loop end with code 0.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/error.hpp"
#include "shell/app_handle.hpp"

namespace orvik::lifecycle {

// The program's pid file: fixed, whatever the environment or the settings say.
inline constexpr std::string_view kPidFilePath = "/tmp/orvik-desktop.pid";
// How long a start waits for a predecessor that started it (a relaunch) to end.
inline constexpr async::Duration kPredecessorWait = std::chrono::seconds(10);

struct PidEntry {
    std::int32_t pid = 0;
    std::int32_t pgid = 0;
    std::uint64_t started_at_unix_secs = 0;

    bool operator==(const PidEntry&) const = default;
};

// {"pid":1,"pgid":1,"started_at_unix_secs":2}: no whitespace, no newline.
std::string render_entry(const PidEntry& e);
// The three members in any order, each exactly once, unknown members skipped.
Result<PidEntry> parse_entry(std::string_view text);

// The pid file of this run: kPidFilePath, or the path install() was given.
const std::filesystem::path& pidfile_path();

// Leads a new process group, sweeps a crashed predecessor's group recorded in `path` and
// writes the entry of this run there; from then on `path` is this run's pid file. Never
// fails; a path that holds a link or another user's file is left alone, with a warning, and
// the run goes on without a pid file. Called once, before any thread or child of the program
// exists. Only the tests' build of the program names another path than kPidFilePath.
void install(const std::filesystem::path& path = std::filesystem::path(kPidFilePath));

// The sweep of `path`. Returns false when the path holds something that is not a regular
// file of this user (a link, another user's file): then nothing was signalled or removed and
// no entry may be written. A recorded process that is this process's parent (a relaunch) or
// a zombie is waited for, up to `predecessor_wait`, before it counts as alive.
bool recover_previous(const std::filesystem::path& path, async::Duration predecessor_wait = kPredecessorWait);

// Writes this process's entry to `path` (mode 0600, never through a link). Whether the whole
// entry was written; errors are not reported otherwise.
bool write_pidfile(const std::filesystem::path& path);

// Whether this run wrote its own entry to its pid file and has not removed it: without it, a
// crash or a relaunch leaves the run's children where no later start looks for them.
bool holds_pidfile();

// Removes this run's pid file, when the run wrote one (never a file that another user or a
// link put at the path); errors ignored.
void cleanup_pidfile();

// Starts the exit task and returns at once: stop every child under the machine supervisor's
// lock, SIGTERM to the rest of the process group, remove the pid file, end the event loop
// with code 0. Each call starts its own task.
void request_exit(const AppHandle& app);

// The exit task itself.
async::Task<void> exit_task(AppHandle app);

// The window shell's handler for a lost display: the exit task as request_exit starts it,
// after which the process ends with code 0 by itself, since the event loop's thread, which
// would end it, never runs again. Returns at once.
void exit_without_display(const AppHandle& app);

// True once an exit task has begun: from then on nothing new is shown in the window (a page
// load may start web processes of the engine's, which the exit's SIGTERM to the group would
// end as they start).
bool exit_begun();

// True once an exit task has stopped everything and is about to ask the shell to end: from
// then on the run-event handler lets the first exit request through, whatever its source,
// and the program ends with code 0.
bool final_exit_requested();
// Sets that flag: the exit task's last step before its request to the shell.
void mark_exit_done();

// From now on SIGTERM, SIGINT and SIGHUP start the orderly exit, as the tray's quit does
// without asking the page; a signal after the first changes nothing. Called once, by the
// set-up step.
void exit_on_signals(const AppHandle& app);

}  // namespace orvik::lifecycle
