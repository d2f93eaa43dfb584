/*
 * Runs a Node.js child under a supervising coroutine that starts it again after an exit or a
 * failed start. WorkerServer::create finds the programs, start() packs what a launch needs into a
 * Spawn and hands it to supervise(), and stop() signals that task and waits for it. The two sides
 * share a watch channel: the wait for the worker's exit and the pauses between launches both race
 * against it, so a stop cuts either short.
 */
#include "stacks/worker_server.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "stacks/host_server.hpp"
#include "stacks/resources.hpp"

namespace orvik::worker_server {

namespace {

constexpr std::string_view kLogTarget = "orvik_desktop_lib::worker_server";

// Completes when the stop channel changes: a value is sent or the sending side is dropped.
async::Task<void> stop_changed(StopReceiver& stop) { (void)co_await stop.changed(); }

}  // namespace

// With the default timings the pauses run 1, 2, 4, 8, 16, 30, 30 seconds.
Duration next_pause(Duration pause, Duration max) { return std::min(pause * 2, max); }

// Runs once per launch, so each worker gets freshly opened log handles. A log that cannot be
// opened fails the launch before any process exists.
async::Task<Result<child_server::ChildServer>> Spawn::spawn() const {
    auto log = child_server::open_log(log_file, "open worker log {}", "clone worker log handle");
    if (!log) co_return fail(std::move(log.error()));

    process::Command cmd(node_program.string());
    // Node.js takes the arguments before the runner as its own options, so their order matters:
    // the preload script must be named before the runner to be loaded ahead of it.
    cmd.arg("--dns-result-order=ipv4first")
        .arg("--require")
        .arg((app_dir / "orvik-preload.cjs").string())
        .arg(runner.string())
        .current_dir(app_dir)
        .env("NODE_ENV", "production")
        .env("ORVIK_ENV", "desktop")
        .env("WORKER_ENABLED", "true")
        .env("ORVIK_WEB_INTERNAL_URL", web_internal_url)
        .env("ORVIK_WORKER_HEARTBEAT_FILE", heartbeat_file.string());
    host_server::apply_s3_env(cmd, config);
    // Standard input is a pipe because start() below writes the secrets line to it.
    cmd.set_stdin(process::Stdio::piped())
        .set_stdout(process::Stdio::fd(std::move(log->out)))
        .set_stderr(process::Stdio::fd(std::move(log->err)));
    // Stopped without log lines; a failed write kills the new process.
    child_server::ChildServer worker({.log_target = kLogTarget, .name = {}});
    if (auto ok =
            co_await worker.start(std::move(cmd), "spawn host worker", secrets_line, "write worker secrets to stdin");
        !ok)
        co_return fail(std::move(ok.error()));
    co_return std::move(worker);
}

async::Task<bool> wait_or_stop(Duration pause, StopReceiver& stop, Clock& clock) {
    // The result is false when the stop channel changed before the pause ended.
    bool paused = co_await async::until(clock.sleep(pause), stop_changed(stop));
    if (!paused) co_return true;
    // The pause ran out, but a stop may have been sent at the same moment, so the value is read
    // once more.
    co_return stop.borrow();
}

// The arguments are taken by value because the coroutine outlives the call to WorkerServer::start
// that creates it.
async::Task<void> supervise(Spawn spawn, StopReceiver stop, Timings timings, std::shared_ptr<Clock> clock) {
    Duration pause = timings.first_pause;
    for (;;) {
        // Catches a stop sent before the task first ran or during a launch that failed, so no
        // further worker is started.
        if (stop.borrow()) co_return;
        const auto started = clock->now();

        auto child = co_await spawn.spawn();
        if (!child) {
            log::warn(kLogTarget, "queue worker failed to start", {{"err", child.error().render()}});
            // A failed launch never resets the pause, however long it took.
            if (co_await wait_or_stop(pause, stop, *clock)) co_return;
            pause = next_pause(pause, timings.max_pause);
            continue;
        }

        auto exited = co_await async::until(child->wait(), stop_changed(stop));
        if (!exited) {
            // Told to stop while the worker runs: SIGTERM, the grace period, then SIGKILL.
            co_await child->stop({}, timings.stop_grace);
            co_return;
        }
        // The worker's exit and the stop can coincide; the exit then causes neither a warning nor
        // a restart.
        if (stop.borrow()) co_return;
        // The reset comes before the pause is used. If the pause had grown to 16 s and the worker
        // then ran for 61 s, the next restart waits 1 s and the one after it 2 s.
        if (clock->now() - started >= timings.reset_after) pause = timings.first_pause;
        // A wait that itself failed is logged in place of the exit status and is followed by a
        // restart like any exit.
        std::string status = *exited ? exited->value().render() : exited->error().render();
        log::warn(
            kLogTarget, "queue worker exited \u2014 restarting",
            {{"status", status}, {"pause_secs", std::chrono::duration_cast<std::chrono::seconds>(pause).count()}});
        if (co_await wait_or_stop(pause, stop, *clock)) co_return;
        pause = next_pause(pause, timings.max_pause);
    }
}

Result<std::optional<WorkerServer>> WorkerServer::create(const AppHandle& app, Timings timings,
                                                         std::shared_ptr<Clock> clock) {
    // Failing to find Node.js or to resolve the Host directory is an error; an absent runner is a
    // normal result.
    auto node = resources::node_bin(app);
    if (!node) return fail(std::move(node.error()));
    auto root = resources::host_root(app);
    if (!root) return fail(std::move(root.error()));

    std::filesystem::path app_dir = *root / "app" / "apps" / "host";
    std::filesystem::path runner = app_dir / "dist" / "worker" / "runner.cjs";
    // Follows links, so a link to a missing runner counts as absent too.
    std::error_code ec;
    (void)std::filesystem::status(runner, ec);
    if (ec) {
        log::warn(kLogTarget, "the bundled Host has no queue worker \u2014 it runs its jobs itself",
                  {{"entry", runner}});
        return std::optional<WorkerServer>();
    }

    WorkerServer w;
    w.node_program_ = std::move(*node);
    w.app_dir_ = std::move(app_dir);
    w.runner_ = std::move(runner);
    w.timings_ = timings;
    // A null clock is replaced here because supervise() dereferences it without a check.
    w.clock_ = clock ? std::move(clock) : steady_clock();
    return std::optional<WorkerServer>(std::move(w));
}

Status WorkerServer::start(const async::Executor& executor, const ProjectConfig& config, std::string_view database_url,
                           const std::filesystem::path& log_file, const std::filesystem::path& heartbeat_file) {
    // stop_ is filled only once the task has been spawned, so a start that failed earlier can be
    // repeated.
    if (stop_) return fail("queue worker already started");

    if (auto dir = child_server::create_log_dir(log_file); !dir) return fail(std::move(dir.error()));

    // Built once, before the task exists, so a failure reaches the caller instead of recurring at
    // each restart.
    auto line = host_server::secrets_line(host_server::host_secrets(config, database_url, true));
    if (!line) return fail(std::move(line.error()));

    Spawn recipe{
        .node_program = node_program_,
        .app_dir = app_dir_,
        .runner = runner_,
        .secrets_line = std::move(*line),
        .config = config,
        .web_internal_url = fmt::format("http://127.0.0.1:{}", config.host_port),
        .log_file = log_file,
        .heartbeat_file = heartbeat_file,
    };

    async::Watch<bool> stop(false);
    // The receiver is taken before the channel moves into stop_. Success means only that the task
    // was spawned: a worker that cannot be launched shows up in the log, not in this result.
    tasks_.spawn(executor, supervise(std::move(recipe), stop.subscribe(), timings_, clock_), "queue worker");
    stop_.emplace(std::move(stop));
    log::info(kLogTarget, "queue worker started");
    return {};
}

async::Task<void> WorkerServer::stop() {
    if (stop_) {
        // The value is sent before the channel is dropped because supervise() also reads it with
        // borrow(), where a bare close would not show as true.
        stop_->send(true);
        stop_.reset();  // closing the channel: no further change will come
    }
    // The task stops its worker its own way (SIGTERM, the grace, SIGKILL); past the wait it
    // goes on by itself.
    if (!co_await tasks_.wait(timings_.stop_wait)) {
        // By default the wait is 15 s against a grace of 10 s, which leaves about 5 s for the task
        // to finish after SIGKILL.
        log::warn(kLogTarget, "queue worker did not stop in time");
    }
}

}  // namespace orvik::worker_server
