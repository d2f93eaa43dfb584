#pragma once
// The Host's queue worker: a Node.js child beside the Host, kept running by a supervising
// task that restarts it after every exit with a pause that doubles while it keeps failing
// and falls back once it has run for a while.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/child_server.hpp"
#include "core/error.hpp"
#include "core/process.hpp"
#include "shell/app_handle.hpp"
#include "stacks/project_config.hpp"

namespace orvik::worker_server {

using namespace std::chrono_literals;
using async::Duration;

// Every wait of the supervisor (stop_grace in the vocabulary of core/child_server.hpp);
// tests shorten them.
struct Timings {
    Duration first_pause = 1s;   // the pause before the first restart
    Duration max_pause = 30s;    // the pause never grows past this
    Duration reset_after = 60s;  // a run at least this long sets the pause back
    Duration stop_grace = 10s;   // SIGTERM to SIGKILL when stopping the worker
    Duration stop_wait = 15s;    // how long stop() waits for the supervising task
};

// The supervisor's view of time. Tests substitute a clock whose pauses return at once.
using Clock = async::TimeSource;
// The real clock (async::Clock and async::sleep).
inline std::shared_ptr<Clock> steady_clock() { return async::steady_time(); }

// The pause after `pause` has been used: doubled, at most `max`.
Duration next_pause(Duration pause, Duration max);

// Everything needed to start one worker process; the supervising task owns its copy.
struct Spawn {
    std::filesystem::path node_program;
    std::filesystem::path app_dir;
    std::filesystem::path runner;
    std::string secrets_line;  // compact JSON and "\n"
    ProjectConfig config;      // for the S3 variables
    std::string web_internal_url;
    std::filesystem::path log_file;
    std::filesystem::path heartbeat_file;

    // Starts one worker and hands it its secrets on standard input (then end of input).
    async::Task<Result<child_server::ChildServer>> spawn() const;
};

using StopReceiver = async::Watch<bool>::Receiver;

// Waits for the pause or a change of the stop channel, whichever comes first: true when
// the worker must stop.
async::Task<bool> wait_or_stop(Duration pause, StopReceiver& stop, Clock& clock);

// The supervising task: runs the worker until the stop channel changes, restarting it after
// every exit.
async::Task<void> supervise(Spawn spawn, StopReceiver stop, Timings timings, std::shared_ptr<Clock> clock);

class WorkerServer {
public:
    // None (after a warning) when the Host bundle carries no worker runner.
    static Result<std::optional<WorkerServer>> create(const AppHandle& app, Timings timings = {},
                                                      std::shared_ptr<Clock> clock = steady_clock());

    WorkerServer(WorkerServer&&) noexcept = default;
    WorkerServer& operator=(WorkerServer&&) noexcept = default;
    // Dropping the record closes the stop channel: the task stops its worker and ends, unawaited.
    ~WorkerServer() = default;

    // Starts the supervising task on `executor` and returns at once.
    Status start(const async::Executor& executor, const ProjectConfig& config, std::string_view database_url,
                 const std::filesystem::path& log_file, const std::filesystem::path& heartbeat_file);
    // Raises the stop signal and waits for the task, at most Timings::stop_wait. Never fails.
    async::Task<void> stop();

    const std::filesystem::path& runner() const { return runner_; }

private:
    WorkerServer() = default;

    std::filesystem::path node_program_;
    std::filesystem::path app_dir_;
    std::filesystem::path runner_;
    Timings timings_;
    std::shared_ptr<Clock> clock_;
    std::optional<async::Watch<bool>> stop_;
    // The supervising task; stop() waits for it.
    async::TaskGroup tasks_;
};

}  // namespace orvik::worker_server
