/*
 * Holds at most one running child in child_ and ties its life to this record. start() fills
 * child_, the waits, probes and port check read it, and stop() moves it out. A caller opens the
 * log, starts the child, then awaits wait_ready(), whose probe can end in owns_listener() so that
 * a foreign process answering on the port does not count as ready.
 */
#include "core/child_server.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/file.hpp"
#include "core/net.hpp"

namespace orvik::child_server {

namespace fs = std::filesystem;

Status create_log_dir(const fs::path& log_file) {
    // A bare name such as "host.log" has no parent, so there is nothing to create.
    if (!log_file.has_parent_path()) return {};
    return file::create_dirs(log_file.parent_path(),
                             fmt::format("create logs dir {}", log_file.parent_path().string()));
}

Result<LogFile> open_log(const fs::path& path, std::string_view open_context, std::string_view clone_context) {
    if (auto dir = create_log_dir(path); !dir) return fail(std::move(dir.error()));
    auto opened = file::AppendFile::open(path);
    // The format string is known only at run time, so a malformed one throws here instead of
    // failing the build.
    if (!opened) return fail(std::move(opened.error()).context(fmt::format(fmt::runtime(open_context), path.string())));
    process::UniqueFd out(opened->release());
    auto err = out.duplicate();
    if (!err) return fail(std::move(err.error()).context(std::string(clone_context)));
    return LogFile{std::move(out), std::move(*err)};
}

Task<Status> ChildServer::start(process::Command cmd, std::string_view spawn_context,
                                std::optional<std::string> stdin_text, std::string_view stdin_context) {
    // Nothing is held from here until the emplace below, so a failed spawn or write leaves
    // has_child() false.
    child_.reset();
    cmd.kill_on_drop();
    auto child = cmd.spawn();
    if (!child) co_return fail(std::move(child.error()).context(std::string(spawn_context)));
    if (stdin_text) {
        // On failure `child` is dropped here, which kills it.
        if (auto wrote = co_await child->write_stdin(std::move(*stdin_text)); !wrote)
            co_return fail(std::move(wrote.error()).context(std::string(stdin_context)));
    }
    child_.emplace(std::move(*child));
    co_return Status{};
}

Result<std::optional<process::ExitStatus>> ChildServer::try_wait() {
    if (!child_) return fail("no child process");
    return child_->try_wait();
}

std::optional<process::ExitStatus> ChildServer::exited() {
    auto status = try_wait();
    // nullopt therefore covers a running child, no child and a failed query alike.
    if (!status) return std::nullopt;
    return *status;
}

Task<Result<process::ExitStatus>> ChildServer::wait() {
    if (!child_) co_return fail("no child process");
    co_return co_await child_->wait();
}

Result<process::ExitWatch> ChildServer::watch_exit() const {
    if (!child_) return fail("no child process");
    return child_->watch_exit();
}

Task<Expected<void, NotReady>> ChildServer::wait_ready(Probe probe, Duration within, Duration pause) {
    if (!child_) co_return std::unexpected(NotReady{});
    const auto began = async::Clock::now();
    std::string last;
    for (;;) {
        auto ready = co_await probe();
        if (ready) co_return Expected<void, NotReady>{};
        last = ready.error().outer();
        // A server that has gone will never become ready: report its exit instead of waiting on.
        if (auto status = exited()) co_return std::unexpected(NotReady{status, std::move(last)});
        // Checked only after a failed probe, so one probe runs even when `within` is zero. With
        // instant probes, a 10 s limit and a 1 s pause, a failure at 9.5 s still leads to a probe
        // at 10.5 s, and its success counts.
        if (async::Clock::now() - began >= within) co_return std::unexpected(NotReady{std::nullopt, std::move(last)});
        // The coroutine reads `this` through the closure, so the closure must outlive the task;
        // the named local does.
        auto ended = [this]() -> Task<void> { (void)co_await child_->wait(); };
        if (!co_await async::until(async::sleep(pause), ended())) {
            co_return std::unexpected(NotReady{exited(), std::move(last)});
        }
    }
}

Status ChildServer::owns_listener(std::uint16_t port) const {
    const auto listening = net::listening_socket_inodes(port);
    const auto pid = child_ ? child_->id() : std::nullopt;
    // all_of is true for an empty range, so without this test a port nobody listens on would pass.
    if (pid && !listening.empty()) {
        std::vector<std::uint64_t> ours;
        for (const pid_t p : process::process_tree(*pid)) {
            auto held = process::open_socket_inodes(p);
            ours.insert(ours.end(), held.begin(), held.end());
        }
        // With sockets 7 and 9 listening and only 7 held by our process tree, this is false.
        const bool all_ours = std::ranges::all_of(
            listening, [&ours](std::uint64_t inode) { return std::ranges::find(ours, inode) != ours.end(); });
        if (all_ours) return {};
    }
    return fail("port {} is answered by another process", port);
}

Task<void> ChildServer::stop(std::string_view stopping_line, Duration grace, int signal) {
    if (!child_) co_return;
    process::Child child = std::move(*child_);
    // A moved-from optional still has a value; the reset makes has_child() false before the wait
    // below suspends.
    child_.reset();
    if (!stopping_line.empty()) log::info(identity_.log_target, stopping_line);
    const Identity who = identity_;
    (void)co_await child.stop(grace, signal, [who, grace] {
        if (who.name.empty()) return;
        log::write(who.kill_level, who.log_target,
                   fmt::format("{} did not exit within {}, sending SIGKILL", who.name, async::format_duration(grace)));
    });
}

}  // namespace orvik::child_server
