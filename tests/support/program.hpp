#pragma once
// The whole program under test, driven only through what a user and the program's peers
// have: its window's page (through the Qorlan stand-in's drive channel), its tray (a tray
// host of our own on a private session bus), the control server with the address and token
// the program hands its children, and signals.
//
// Each ProgramHarness gives the program its own home and XDG directories, pid file, session
// bus and output file, and a marker variable in its environment that every process of the
// run inherits: that is how the harness finds the run's processes (the Qorlan server, the
// agent, PostgreSQL...) and checks that none is left once a journey is over. The test
// process becomes a child subreaper, so the orphans of a killed or relaunched instance are
// its children and can be reaped.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "support/test_env.hpp"

namespace orvik::testing {

// Limits for steps that are expected to succeed: generous, they only bound a failure on a
// loaded machine.
inline constexpr std::chrono::seconds kStepLimit{180};

// One process as /proc shows it.
struct ProcInfo {
    pid_t pid = -1;
    pid_t ppid = -1;
    pid_t pgid = -1;
    char state = '?';
    unsigned long long start_time = 0;  // clock ticks after boot: with the pid, names the process
    std::string comm;
    std::string cmdline;  // arguments joined by blanks

    bool same_process(const ProcInfo& other) const { return pid == other.pid && start_time == other.start_time; }
};

// The process now, or nothing when it is gone (zombies count as gone).
std::optional<ProcInfo> proc_info(pid_t pid);
// The environment of a process of this user.
std::map<std::string, std::string> proc_environ(pid_t pid);

// A private D-Bus session bus (dbus-daemon) without service activation.
class SessionBus {
public:
    static Result<std::unique_ptr<SessionBus>> start(const std::filesystem::path& dir);
    ~SessionBus();
    const std::string& address() const { return address_; }

private:
    SessionBus() = default;
    pid_t pid_ = -1;
    std::string address_;
};

// A tray host on a session bus: it serves the status-notifier watcher, so a program's tray
// icon registers here, and clicks items of the icon's menu as a desktop's tray would.
class TrayHost {
public:
    static Result<std::unique_ptr<TrayHost>> start(const std::string& bus_address);
    ~TrayHost();
    // The labels of the menu of the icon that process `owner` registered (mnemonic marks
    // removed), in menu order, once it has registered one; waits up to `limit`.
    Result<std::vector<std::string>> menu_labels(pid_t owner, std::chrono::milliseconds limit);
    // Clicks the item labelled `label` in the menu of `owner`'s icon.
    Status click(pid_t owner, std::string_view label, std::chrono::milliseconds limit);

    struct Impl;

private:
    TrayHost() = default;
    std::unique_ptr<Impl> impl_;
};

class ProgramHarness {
public:
    // `env` is added to the program's environment (it overrides the harness's own entries).
    static Result<std::unique_ptr<ProgramHarness>> create(std::map<std::string, std::string> env = {});
    // Kills every process of the run that is still there and reaps it.
    ~ProgramHarness();

    // Starts the program (test_program(), or `executable`) with its output appended to
    // log_path().
    Status launch(const std::filesystem::path& executable = {});
    // The current instance: the one launched last, or the one found by adopt_successor().
    pid_t pid() const { return program_.pid; }
    const ProcInfo& program() const { return program_; }
    // Finds the instance that replaced `previous` (a relaunch) and makes it the current one.
    Status adopt_successor(const ProcInfo& previous, std::chrono::milliseconds limit = kStepLimit);
    // Waits for the current instance to end; its wait status.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = kStepLimit);
    // SIGKILL to the current instance, and reaps it.
    void kill_program();

    // Output of the program (every instance of the run).
    const std::filesystem::path& log_path() const { return log_path_; }
    std::string log_text() const;
    // Waits until a line of the output after byte `from` holds every needle; that line.
    std::optional<std::string> wait_log(const std::vector<std::string>& needles, std::size_t from = 0,
                                        std::chrono::milliseconds limit = kStepLimit) const;
    std::size_t log_size() const;

    // The live processes of the run (every instance), zombies reaped or skipped.
    std::vector<ProcInfo> processes();
    // The live child of the current instance whose command line contains `needle`, waiting
    // up to `limit`; processes in `not_these` are passed over.
    Result<ProcInfo> wait_child(std::string_view needle, std::chrono::milliseconds limit = kStepLimit,
                                const std::vector<ProcInfo>& not_these = {});
    // Waits until none of `procs` is alive; those still alive after `limit`.
    std::vector<ProcInfo> wait_gone(const std::vector<ProcInfo>& procs, std::chrono::milliseconds limit = kStepLimit);
    // The survivors check: waits until no process of the run is left and returns those that
    // are still there after `limit` (then kills them).
    std::vector<ProcInfo> survivors(std::chrono::milliseconds limit = std::chrono::seconds(60));

    // The Qorlan server of the current instance, and what the program handed it.
    struct Qorlan {
        ProcInfo proc;
        std::string url;  // http://127.0.0.1:<port>
        std::string supervisor_url;
        std::string supervisor_token;
    };
    Result<Qorlan> qorlan(std::chrono::milliseconds limit = kStepLimit);

    // Runs `script` (the body of an async function) in the page of the current instance's
    // window and gives its value. The page must be the Qorlan page.
    Result<json::Value> page(const std::string& script, std::chrono::milliseconds limit = kStepLimit);
    // A request to the control server with the current instance's address and token.
    struct Answer {
        int status = 0;
        std::string body;
    };
    Result<Answer> control(std::string method, const std::string& path, std::string body = {},
                           std::chrono::milliseconds limit = kStepLimit);

    TrayHost& tray() { return *tray_; }
    // Takes the tray host off the bus (as a desktop whose tray ended), and puts a new one on
    // (as a tray that started or restarted): the program's icon must register with it.
    void stop_tray() { tray_.reset(); }
    Status start_tray();
    const std::filesystem::path& root() const { return tmp_.path(); }
    // The program's app data directory.
    std::filesystem::path data_dir() const;
    const std::filesystem::path& pid_file() const { return pid_file_; }
    async::Runtime& runtime() { return rt_; }

private:
    ProgramHarness() = default;
    std::optional<int> reap(pid_t pid, bool block);
    void kill_all();

    TempDir tmp_;
    async::Runtime rt_;
    std::string marker_;
    std::string drive_secret_;
    std::filesystem::path log_path_;
    std::filesystem::path pid_file_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<SessionBus> bus_;
    std::unique_ptr<TrayHost> tray_;
    ProcInfo program_;
    std::map<pid_t, int> reaped_;  // wait statuses of our children that were reaped early
    std::set<pid_t> seen_;         // live processes of the run seen so far
};

// The processes as lines for a failure message.
std::string describe(const std::vector<ProcInfo>& procs);

}  // namespace orvik::testing
