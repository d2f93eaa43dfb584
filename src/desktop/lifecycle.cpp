#include "desktop/lifecycle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "desktop/testing.hpp"
#include "stacks/machine_supervisor.hpp"

namespace orvik::lifecycle {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
constexpr std::string_view kLogTarget = "orvik_desktop_lib::lifecycle";

std::atomic<bool> exit_started{false};
std::atomic<bool> final_exit{false};
std::atomic<bool> holds_entry{false};  // this run's entry is in its pid file

// The recorded process is still there but about to go: our own parent (a relaunch starts
// its successor before it ends) or a zombie.
bool is_zombie(pid_t pid) {
    const auto st = process::stat_of(pid);
    return st && st->state == 'Z';
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 && !is_zombie(pid); }

// Waits, bounded, for a predecessor that started this process to end. True when it ended.
bool wait_for_predecessor(pid_t pid, async::Duration limit) {
    if (::getppid() != pid && !is_zombie(pid)) return false;
    const auto deadline = async::Clock::now() + limit;
    while (alive(pid) && ::getppid() == pid) {
        if (async::Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !alive(pid) || ::getppid() != pid;
}

std::uint64_t now_unix_secs() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

std::string render_entry(const PidEntry& e) {
    return fmt::format(R"({{"pid":{},"pgid":{},"started_at_unix_secs":{}}})", e.pid, e.pgid, e.started_at_unix_secs);
}

Result<PidEntry> parse_entry(std::string_view text) {
    PidEntry e;
    const json::Field fields[] = {
        json::bind_field("pid", true, e.pid),
        json::bind_field("pgid", true, e.pgid),
        json::bind_field("started_at_unix_secs", true, e.started_at_unix_secs),
    };
    if (auto st = json::parse_record(text, "PidEntry", fields); !st) return fail(std::move(st.error()));
    return e;
}

namespace {

// Set by install() before any other thread exists, read only afterwards.
fs::path& pidfile_path_of_run() {
    static fs::path path(kPidFilePath);
    return path;
}

}  // namespace

const fs::path& pidfile_path() { return pidfile_path_of_run(); }

bool recover_previous(const fs::path& path, async::Duration predecessor_wait) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return true;  // nothing there (or not reachable)
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;

    std::string text;
    {
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return true;
        struct stat opened{};
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid()) {
            ::close(fd);
            return true;
        }
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        if (n < 0) return true;
    }

    auto entry = parse_entry(text);
    if (!entry) {
        (void)::unlink(path.c_str());
        return true;
    }

    if (::kill(entry->pid, 0) == 0 && !wait_for_predecessor(entry->pid, predecessor_wait)) {
        log::warn(kLogTarget, "previous Orvik.app appears alive, leaving its sidecars alone",
                  {{"prev_pid", entry->pid}});
        return true;
    }
    if (entry->pgid > 0) {
        const bool killed_ok = ::killpg(entry->pgid, SIGKILL) == 0;
        log::info(kLogTarget, "swept stale sidecar process group from previous Orvik.app crash",
                  {{"pgid", entry->pgid}, {"killed_ok", killed_ok}});
    }
    (void)::unlink(path.c_str());
    return true;
}

bool write_pidfile(const fs::path& path) {
    PidEntry e{static_cast<std::int32_t>(::getpid()), static_cast<std::int32_t>(::getpgrp()), now_unix_secs()};
    // Private: the entry decides which process group the next start kills.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    (void)::fchmod(fd, 0600);
    const std::string text = render_entry(e);
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return done == text.size();
}

void install(const fs::path& path) {
    (void)::setpgid(0, 0);
    pidfile_path_of_run() = path;
    if (!recover_previous(path)) {
        log::warn(kLogTarget,
                  "the pid file is not ours (a link, or another user's file): running without one, and a "
                  "relaunch stops every child first",
                  {{"path", path.string()}});
        return;
    }
    holds_entry.store(write_pidfile(path));
}

bool holds_pidfile() { return holds_entry.load(); }

void cleanup_pidfile() {
    if (holds_entry.exchange(false)) (void)::unlink(pidfile_path().c_str());
}

namespace {

// The program outlives its own group's SIGTERM. A caught signal (not an ignored one) goes
// back to the default in a program started later.
void survive_sigterm(int) {}

}  // namespace

async::Task<void> exit_task(AppHandle app) {
    mark_exit_begun();
    if (auto sup = app.try_state<machine_supervisor::LockedMachineSupervisor>()) {
        auto guard = co_await sup->lock();
        co_await guard->stop_all();
    }
    const pid_t group = ::getpgrp();
    if (group > 0) {
        struct sigaction sa{};
        sa.sa_handler = survive_sigterm;
        sigemptyset(&sa.sa_mask);
        (void)::sigaction(SIGTERM, &sa, nullptr);
        (void)::killpg(group, SIGTERM);
    }
    cleanup_pidfile();
    mark_exit_done();
    app.request_exit(0);
}

void request_exit(const AppHandle& app) { async::spawn(async::Runtime::global(), exit_task(app), "exit task"); }

void exit_without_display(const AppHandle& app) {
    log::info(kLogTarget, "no display left, exiting in order");
    auto exit_and_end = [](AppHandle app) -> async::Task<void> {
        co_await exit_task(app);
        // The exit task's request to the event loop is queued to a thread that stays away
        // from the dead display for good: this task ends the process in its place.
        std::fflush(nullptr);
        std::_Exit(0);
    };
    async::spawn(async::Runtime::global(), exit_and_end(app), "exit task");
}

bool exit_begun() { return exit_started.load(); }

void mark_exit_begun() { exit_started.store(true); }

void reset_exit_for_tests() {
    exit_started.store(false);
    final_exit.store(false);
}

bool final_exit_requested() { return final_exit.load(); }

void mark_exit_done() { final_exit.store(true); }

void exit_on_signals(const AppHandle& app) {
    auto& rt = async::Runtime::global();
    // Lives until the process ends (which runs no destructor).
    auto* signals = new asio::signal_set(rt.executor(), SIGTERM, SIGINT, SIGHUP);
    auto watch = [](AppHandle app, asio::signal_set& signals) -> async::Task<void> {
        bool exiting = false;
        while (true) {
            auto [ec, sig] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            // The exit's own SIGTERM to the group, and any later signal, are taken and dropped.
            if (exiting) continue;
            exiting = true;
            log::info(kLogTarget, "stop signal received, exiting in order", {{"signal", process::signal_name(sig)}});
            request_exit(app);
        }
    };
    async::spawn(rt, watch(app, *signals), "signal watch");
}

}  // namespace orvik::lifecycle
