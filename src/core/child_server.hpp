#pragma once
// A server that runs as our child process: PostgreSQL, the Host and its queue worker,
// Garage, the Qorlan server, the Ferrowick agent. One shape for all of them:
//
//   ChildServer server({.log_target = kLogTarget, .name = "host"});
//   auto log = child_server::open_log(path, "open host log file {}", "clone host log file handle");
//   cmd.set_stdout(Stdio::fd(std::move(log->out))).set_stderr(Stdio::fd(std::move(log->err)));
//   co_await server.start(std::move(cmd), "spawn host server.js", secrets, "write host secrets to stdin");
//   auto ready = co_await server.wait_ready(probe, t.ready_within, t.probe_pause);
//   if (!ready && ready.error().exited) ...   // the child died: its exit status, at once
//   co_await server.stop("stopping host server", t.stop_grace);
//
// The timings of every server use one vocabulary; each server's own `Timings` holds the ones
// it uses, with its own defaults, and is passed to its `create` (tests pass shorter ones):
//   ready_within   readiness must come within this (from the first probe)
//   probe_pause    the pause between two readiness probes
//   connect_limit  one probe's connect
//   read_limit     one probe's read
//   stop_grace     from the stop signal (SIGTERM unless the server says otherwise) to SIGKILL
//
// The record owns the child: dropping it while the child runs kills the child (SIGKILL).
// A ChildServer is used by one task at a time.
//
// Adding a child server (src/stacks/host_server.* is the one to copy):
//   1. src/stacks/<name>_server.hpp and .cpp: a record holding a ChildServer, its `Timings`
//      in the vocabulary above, `create` (checks that the program is present: its path
//      comes from src/stacks/resources.hpp), `start` (spawn, then `wait_ready` with a probe
//      that, for a server that listens, ends in `owns_listener`; a second start fails
//      "<name> already started"), `stop` (never fails) and `pid`.
//   2. A program that is not packaged for the development machine gets a stand-in under
//      standins/<name>/, linked into the development resource directory by
//      standins/assemble.cmake.
//   3. Its owner starts and stops it: a project's stack in src/stacks/project_supervisor.cpp
//      (in the start order, stopped in the reverse order, its Timings a member of
//      project_supervisor::Timings), or the machine's servers in
//      src/stacks/machine_supervisor.cpp.
//   4. Tests: an adapter in `ChildServerLifecycleTest::adapters`
//      (tests/integration/stacks/child_server_lifecycle_test.cpp) for the lifecycle every
//      server shares; its start, readiness and failures against the real program in
//      tests/integration/stacks/<name>_server_test.cpp; its pure parts (configuration text,
//      command line) in tests/unit/stacks/<name>_server_test.cpp.
//   5. docs/threads.md, when it adds a task that outlives its caller or a blocking call.

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/process.hpp"

namespace orvik::child_server {

using async::Duration;
using async::Task;

// Creates the parent directory of a log file with its missing ancestors (mode 0777 before
// the umask). Error: context "create logs dir {}" (the parent) over the OS error.
Status create_log_dir(const std::filesystem::path& log_file);

// A log file opened for a child's standard output and, through a duplicate, its standard error.
struct LogFile {
    process::UniqueFd out;
    process::UniqueFd err;
};
// create_log_dir, then opens `path` for appending (created 0666 before the umask, never
// truncated) and duplicates the handle. Errors: "create logs dir {}", then `open_context`
// (a format string given the path) and `clone_context`, each over the OS error.
Result<LogFile> open_log(const std::filesystem::path& path, std::string_view open_context,
                         std::string_view clone_context);

// Why a readiness wait failed.
struct NotReady {
    // Set when the child ended during the wait; the wait then ended at once.
    std::optional<process::ExitStatus> exited;
    // The top message of the last probe's failure (empty when no probe ran).
    std::string last;
};

// One readiness probe: success means ready.
using Probe = std::move_only_function<Task<Status>()>;

// Who a server is in its log lines.
struct Identity {
    std::string_view log_target;
    // "{name} did not exit within {grace}, sending SIGKILL" is logged before a SIGKILL at
    // `kill_level`. An empty name stops without log lines.
    std::string_view name;
    log::Level kill_level = log::Level::debug;
};

class ChildServer {
public:
    ChildServer() = default;
    explicit ChildServer(Identity identity) : identity_(identity) {}
    ChildServer(ChildServer&&) noexcept = default;
    ChildServer& operator=(ChildServer&&) noexcept = default;
    // Kills a child that still runs (SIGKILL); never blocks.
    ~ChildServer() = default;

    // Spawns `cmd` (marked to be killed on drop) and, when `stdin_text` is given, writes it to
    // the child's piped standard input and closes it. Errors: the spawn error under
    // `spawn_context`, the write error under `stdin_context` (the new child is then killed and
    // not held). A child already held is dropped (killed) first: check has_child() before.
    Task<Status> start(process::Command cmd, std::string_view spawn_context,
                       std::optional<std::string> stdin_text = std::nullopt, std::string_view stdin_context = {});

    // Probes until a probe succeeds, the child ends (at once, with its exit status) or
    // `within` has passed since the first probe; pauses `pause` between probes. Without a
    // child it fails as a child that ended would, with no status.
    Task<Expected<void, NotReady>> wait_ready(Probe probe, Duration within, Duration pause);

    // Success when every TCP socket listening on `port` is held by the child or a process
    // descended from it (the child may be a wrapper whose descendant listens), and there is
    // at least one. Error: "port {} is answered by another process".
    Status owns_listener(std::uint16_t port) const;

    // Takes the child out of the record; logs `stopping_line` (info, when not empty); sends
    // `signal`, waits up to `grace`, then logs the kill line and sends SIGKILL and waits for
    // the end. Never fails; does nothing without a child.
    Task<void> stop(std::string_view stopping_line, Duration grace, int signal = SIGTERM);

    // Waits for the child to end and reaps it (cancellable). Error without a child.
    Task<Result<process::ExitStatus>> wait();
    // A watch on the held child's end that never reaps it, for a task beside the one that
    // uses this record. Errors: "no child process"; the OS error of process::Child::watch_exit.
    Result<process::ExitWatch> watch_exit() const;

    // Whether a child is held and has not ended (never reaps it).
    bool running() const { return child_ && child_->running(); }
    // The exit status when the held child has ended (reaping it), nullopt while it runs; an
    // error without a child. The child stays held.
    Result<std::optional<process::ExitStatus>> try_wait();
    // try_wait() with errors as nullopt.
    std::optional<process::ExitStatus> exited();
    bool has_child() const { return child_.has_value(); }
    // Our read end of the held child's piped standard error (empty when not piped, already
    // taken, or without a child).
    process::UniqueFd take_stderr() { return child_ ? child_->take_stderr() : process::UniqueFd(); }
    // Lets go of the child without signalling it (killed on drop as ever).
    void release() { child_.reset(); }
    std::optional<pid_t> pid() const { return child_ ? child_->id() : std::nullopt; }

private:
    Identity identity_{};
    std::optional<process::Child> child_;
};

}  // namespace orvik::child_server
