#pragma once
// A project's private PostgreSQL server: the cluster created once with initdb (password
// authentication for every connection), the stale postmaster.pid clean-up, the Unix-domain
// socket directory, the server process with its readiness wait, and the bounded stop.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/child_server.hpp"
#include "core/error.hpp"
#include "core/process.hpp"
#include "shell/app_handle.hpp"

namespace orvik::postgres {

using namespace std::chrono_literals;
using async::Duration;

// Every wait of the server (the vocabulary of core/child_server.hpp); tests shorten them.
struct Timings {
    Duration ready_within = 20s;     // the server must be ready within this
    Duration probe_pause = 200ms;    // between two readiness probes
    Duration connect_limit = 500ms;  // one connection attempt
    Duration stop_grace = 10s;       // stop signal to SIGKILL
    Duration initdb_limit = 10min;   // initdb is killed after this
    // A server that exited before it was ready: how long its standard error may stay open (held
    // by a child of its) before the line that says why is taken from what came so far.
    Duration output_within = 5s;
};

// Where a line of PostgreSQL's standard error names the cause of a failure: from its
// "FATAL:" or "PANIC:" on (the time stamp and process id before it dropped); none for any
// other line.
std::optional<std::string_view> cause_in_line(std::string_view line);

// "/tmp/orvik-pg-" and eight hex digits of a stable hash of the data directory path.
// Empty components, "." components after a separator and a trailing separator do not
// change the result; nothing else is normalised.
std::string socket_dir(const std::filesystem::path& data_dir);

// The process id on the first line of a postmaster.pid text: the line without a trailing
// "\r", trimmed, as a signed 32-bit decimal number. nullopt when there is none.
std::optional<std::int32_t> parse_postmaster_pid(std::string_view text);

// Whether a postmaster.pid text names `pid` on its first line and reports "ready" on its
// eighth (the server's status line, padded with spaces).
bool postmaster_reports_ready(std::string_view text, pid_t pid);

// Removes postmaster.pid from the data directory when it names a positive process id that
// no longer exists. Never fails; logs what it did.
void clear_stale_postmaster_pid(const std::filesystem::path& data_dir);

// initdb's arguments: password (SCRAM-SHA-256) authentication for TCP and socket
// connections, the superuser's password read from `password_file`.
std::vector<std::string> initdb_args(const std::filesystem::path& data_dir, std::string_view user,
                                     const std::filesystem::path& password_file);
// The server's arguments: data directory, 127.0.0.1, the port and the socket directory.
std::vector<std::string> server_args(const std::filesystem::path& data_dir, std::uint16_t port,
                                     std::string_view socket_directory);

class Postgres {
public:
    // Resolves the server program, the initdb program and the runtime root, in this
    // order; the first failure is returned unchanged. Starts nothing.
    static Result<Postgres> create(const AppHandle& app, std::filesystem::path data_dir, std::uint16_t port,
                                   std::string user, std::string password, Timings timings = {});

    Postgres(Postgres&&) noexcept = default;
    Postgres& operator=(Postgres&&) noexcept = default;
    // Dropping a record whose server runs kills the server (SIGKILL).
    ~Postgres() = default;

    // Creates the cluster unless the data directory already holds PG_VERSION. initdb fills
    // a directory of its own beside the data directory (".<name>.initdb", emptied first),
    // renamed onto the data directory (absent or empty) once initdb has succeeded. Errors:
    // "initdb exited with <status>: <why>" (why: the first FATAL or PANIC line of its
    // standard error from the severity on, else its last line; left out when it printed
    // none), "initdb did not finish within <limit>" (it is killed), "rename <staging> to
    // <data dir>" over the OS error.
    async::Task<Status> initdb_if_needed();
    // Starts the server and returns once it accepts TCP connections on 127.0.0.1 at the
    // port and its postmaster.pid names it and reports it ready (a port answered by another
    // process is no ready server). The wait ends early when the server exits meanwhile:
    // "postgres exited with <status> before accepting connections: <why>", why chosen as for
    // initdb. The server's standard error reaches ours through a task of its own (see
    // process::StderrRelay). After a failure the process (if spawned) stays in the record.
    async::Task<Status> start();
    // SIGINT (fast shutdown: open sessions do not hold it up, unlike SIGTERM's smart
    // shutdown), up to the grace period, then SIGKILL. Never fails; does nothing when no
    // server is held.
    async::Task<void> stop();

    // The server's process id while it runs.
    std::optional<pid_t> pid() const { return server_.pid(); }
    bool has_child() const { return server_.has_child(); }
    std::uint16_t port() const { return port_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }
    // The folder of the server's Unix-domain socket, set by start(): socket_dir of the data
    // directory, or a fresh private folder beside it when that path holds something that is
    // not ours (another user's folder, a link, a file).
    const std::string& socket_directory() const { return socket_directory_; }

private:
    Postgres() = default;
    // The directory of PostgreSQL's shared libraries, for LD_LIBRARY_PATH.
    std::string lib_dir() const;

    child_server::ChildServer server_;
    std::filesystem::path data_dir_;
    std::filesystem::path server_program_;
    std::filesystem::path initdb_program_;
    std::filesystem::path pg_root_;
    std::string user_;
    std::string password_;
    std::uint16_t port_ = 0;
    Timings timings_;
    std::string socket_directory_;
};

}  // namespace orvik::postgres
