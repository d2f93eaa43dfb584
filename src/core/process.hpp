#pragma once
// Child processes, started with vfork and exec and awaited through a pidfd.
//
//   Command cmd("/usr/bin/node");
//   cmd.arg(script).env("PORT", "3000").current_dir(app_dir)
//      .set_stdin(Stdio::piped()).set_stdout(Stdio::fd(std::move(log)))
//      .kill_on_drop();
//   auto child = cmd.spawn();                      // exec failure: an error here
//   co_await child->write_stdin(secrets + "\n");   // one line, then end of input
//   auto stopped = co_await child->stop(5s);       // SIGTERM, grace, SIGKILL, reap
//
// What every child gets: our environment with the command's overlay applied in order;
// signal mask empty and every signal disposition at its default (SIGPIPE included); our
// process group (unless started in a session of its own); only descriptors 0, 1 and 2
// (everything we open is close-on-exec); the descriptor limit the program was started with
// (raise_descriptor_limit).
//
// Reaping is by pid only (never waitpid(-1): other libraries in the program own children
// too). A Child dropped while its process may still run hands it to a background reaper
// thread; with kill_on_drop it sends SIGKILL first. Dropping never blocks.
//
// A Child is used by one task at a time (one wait() at a time).

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"

namespace orvik::process {

using async::Duration;
using async::Task;

// Ignores SIGPIPE in this process (writes to closed pipes and sockets then fail with
// EPIPE). The program calls it first thing in desktop::run(). Children get SIGPIPE back at default.
void ignore_sigpipe();

// The limits of open descriptors (soft and hard) this process was started with, as
// raise_descriptor_limit found them; none before it ran.
struct DescriptorLimit {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
};
// Raises the soft limit of open descriptors to the hard limit, so that a flood of connections
// cannot use the few the program was given, and records the limit given: every child started
// afterwards gets that one back, as a service manager gives it (some programs misbehave with
// more than 1,024). Call once, early. Gives the new soft limit; errors: the OS error (the
// limit stays as it was).
Result<std::uint64_t> raise_descriptor_limit();
std::optional<DescriptorLimit> inherited_descriptor_limit();

// "SIGKILL" for 9; "SIG<n>" for unknown numbers.
std::string signal_name(int sig);

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);
    // A second descriptor for the same open file (close-on-exec); the OS error on failure.
    Result<UniqueFd> duplicate() const;

private:
    int fd_ = -1;
};

// Where a child's standard stream goes.
class Stdio {
public:
    enum class Kind { inherit, null, piped, fd };

    // Ours, shared with the child (the default).
    static Stdio inherit() { return Stdio(Kind::inherit); }
    // /dev/null.
    static Stdio null() { return Stdio(Kind::null); }
    // A pipe to us: stdin is written with Child::write_stdin; stdout/stderr are read
    // with run() or taken with Child::take_stdout / take_stderr.
    static Stdio piped() { return Stdio(Kind::piped); }
    // An open descriptor (for instance from file::AppendFile); the child gets a copy and ours is
    // closed after the spawn. For stdout and stderr into one log file, pass the descriptor
    // and its duplicate().
    static Stdio fd(UniqueFd fd) {
        Stdio s(Kind::fd);
        s.fd_ = std::move(fd);
        return s;
    }

    Kind kind() const { return kind_; }

private:
    friend class Command;
    explicit Stdio(Kind k) : kind_(k) {}
    Kind kind_;
    UniqueFd fd_;
};

// How a process ended: an exit code or a signal.
class ExitStatus {
public:
    ExitStatus() = default;  // "exit status: 0"
    // From a waitpid() status word.
    static ExitStatus from_wait_status(int status) { return ExitStatus(status); }

    // The exit code when the process exited; nullopt when a signal killed it.
    std::optional<int> code() const;
    // The signal that killed the process; nullopt when it exited.
    std::optional<int> signal() const;
    bool success() const { return code() == 0; }
    bool core_dumped() const;
    // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
    std::string render() const;

    int raw() const { return raw_; }
    bool operator==(const ExitStatus&) const = default;

private:
    explicit ExitStatus(int raw) : raw_(raw) {}
    int raw_ = 0;
};

class Child;

// Tells when a process ends without reaping it: a duplicate of its Child's pidfd, for a task
// that watches beside the one that owns the Child (whose wait() and stop() are unchanged).
class ExitWatch {
public:
    ExitWatch() = default;
    explicit ExitWatch(UniqueFd pidfd) : pidfd_(std::move(pidfd)) {}
    // Waits until the process has ended; at once when it already has (reaped or not).
    // Cancellable (throws operation_aborted).
    Task<void> ended();

private:
    UniqueFd pidfd_;
};

// What a process is started with. Builder-style setters return *this.
class Command {
public:
    // `program` is a path, or a bare name looked up in our PATH.
    explicit Command(std::string program);

    Command& arg(std::string a);
    template <class Range>
    Command& args(const Range& r) {
        for (const auto& a : r) arg(std::string(a));
        return *this;
    }
    // Sets a variable on top of our environment (later settings of one name win).
    Command& env(std::string name, std::string value);
    // Removes a variable from the child's environment.
    Command& env_remove(std::string name);
    Command& current_dir(std::filesystem::path dir);
    Command& set_stdin(Stdio s);
    Command& set_stdout(Stdio s);
    Command& set_stderr(Stdio s);
    // SIGKILL the process when its Child is dropped while it may still run.
    Command& kill_on_drop(bool on = true);
    // Starts the process in a session (and process group) of its own instead of ours: for a
    // program that is the user's, not ours (a browser), which our group's signals must not end.
    Command& new_session(bool on = true);

    const std::string& program() const { return program_; }
    const std::vector<std::string>& arguments() const { return args_; }

    // Starts the process. Errors (spawn, exec, working directory) come back as the OS
    // error without context ("No such file or directory"); no process is left behind.
    // Descriptors given with Stdio::fd are consumed (closed here) whatever the outcome.
    Result<Child> spawn();

private:
    std::string program_;
    std::vector<std::string> args_;
    std::vector<std::pair<std::string, std::optional<std::string>>> env_;  // nullopt: remove
    std::optional<std::filesystem::path> cwd_;
    Stdio stdin_ = Stdio::inherit();
    Stdio stdout_ = Stdio::inherit();
    Stdio stderr_ = Stdio::inherit();
    bool kill_on_drop_ = false;
    bool new_session_ = false;
};

// A running (or ended, not yet dropped) child process.
class Child {
public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // See the header comment: SIGKILL (kill_on_drop) and a background reap; never blocks.
    ~Child();

    // The process id while it has not been reaped; nullopt after.
    std::optional<pid_t> id() const;

    // The exit status when the process has ended (reaping it), nullopt while it runs.
    Result<std::optional<ExitStatus>> try_wait();
    // Whether the process has not ended yet. Never reaps it: a later try_wait() or wait()
    // still sees its exit status.
    bool running() const;
    // A watch on this process's end. Error: the OS error of duplicating the pidfd.
    Result<ExitWatch> watch_exit() const;
    // Waits for the process to end and reaps it. Cancellable (throws operation_aborted).
    Task<Result<ExitStatus>> wait();

    // Sends `sig` to this process only (not its group). Does nothing once reaped.
    Status signal(int sig);
    Status kill() { return signal(SIGKILL); }

    // The result of a bounded stop.
    struct Stopped {
        ExitStatus status;
        bool killed;  // true: it outlived the grace period and got SIGKILL
    };
    // `sig` (SIGTERM unless given) to the single pid, waits up to `grace`, then SIGKILL and
    // waits for the end. `before_kill` runs just before the SIGKILL (for a log line). A
    // process that has already ended is reaped and reported with killed == false.
    Task<Result<Stopped>> stop(Duration grace, int sig, std::move_only_function<void()> before_kill = {});
    Task<Result<Stopped>> stop(Duration grace, std::move_only_function<void()> before_kill = {}) {
        return stop(grace, SIGTERM, std::move(before_kill));
    }

    // Writes all of `data` to the child's stdin pipe, then closes it (the child reads end of
    // input). The OS error on failure ("Broken pipe" when the child has gone); fails with
    // "stdin is not piped" without a pipe.
    Task<Status> write_stdin(std::string data);
    // Closes our end of the stdin pipe.
    void close_stdin() { stdin_.reset(); }
    // Our read ends of piped stdout / stderr (empty when not piped or already taken).
    UniqueFd take_stdout() { return std::move(stdout_); }
    UniqueFd take_stderr() { return std::move(stderr_); }

private:
    friend class Command;
    Child() = default;
    void abandon();

    pid_t pid_ = -1;
    UniqueFd pidfd_;
    std::optional<ExitStatus> status_;
    UniqueFd stdin_, stdout_, stderr_;
    bool kill_on_drop_ = false;
};

// Starts a new instance of this program (a relaunch): the image $APPIMAGE names when it is an
// absolute path of a file, else /proc/self/exe (the path the file had when it has since been
// replaced, as by an update), the arguments this process was given,
// our environment, through Command::spawn (so only descriptors 0, 1 and 2 pass, signals at
// their defaults). The child is not killed on drop. Errors as Command::spawn.
Result<Child> spawn_self();

// This program's executable as /proc/self/exe names it: a file replaced since the start (as
// by an update) reads "<path> (deleted)". Error: the OS error under "read /proc/self/exe".
Result<std::filesystem::path> own_executable();

// What /proc/<pid>/stat says of a running (or zombie) process.
struct ProcStat {
    char state = 0;  // 'R', 'S', 'D', 'Z', ...
    pid_t parent = 0;
};
// None when it cannot be read or read as expected (the process is gone).
std::optional<ProcStat> stat_of(pid_t pid);

// `root` and every process descended from it that runs now (read from /proc), root first.
// Empty when `root` does not exist.
std::vector<pid_t> process_tree(pid_t root);

// The inodes of the sockets that process `pid` holds open (its /proc/<pid>/fd entries that
// read "socket:[N]"). Empty when its descriptors cannot be read (gone, another user's).
std::vector<std::uint64_t> open_socket_inodes(pid_t pid);

// The outcome of run().
struct Output {
    ExitStatus status;
    std::string stdout_text;  // empty unless stdout was Stdio::piped()
    std::string stderr_text;  // empty unless stderr was Stdio::piped()
};

// Spawns `cmd`, reads its piped stdout/stderr to the end and waits for its exit. With a
// `limit`, a process still running after it is killed (SIGKILL), reaped, and the run fails
// with "timed out after {limit}". Spawn errors as Command::spawn.
Task<Result<Output>> run(Command cmd, std::optional<Duration> limit = std::nullopt);

// The line of a child's standard error that says why it failed: the last line that holds
// more than white space, unless a line that `decisive` picks came before it; then the first
// such line, from where `decisive` says its cause begins (PostgreSQL's "FATAL:", after its
// time stamp, wins over the lines initdb or the server print after it). Lines are trimmed,
// cut to 300 bytes, ill-formed UTF-8 replaced by U+FFFD. Safe to use from two threads.
class FailureLine {
public:
    // The part of `line` from where its cause begins, when the line names the cause.
    using Decisive = std::function<std::optional<std::string_view>(std::string_view line)>;

    FailureLine() = default;
    explicit FailureLine(Decisive decisive) : decisive_(std::move(decisive)) {}
    FailureLine(const FailureLine&) = delete;
    FailureLine& operator=(const FailureLine&) = delete;

    void add(std::string_view line);
    // Empty when no line held more than white space.
    std::string text() const;

private:
    mutable std::mutex mutex_;
    Decisive decisive_;
    std::string decisive_line_;
    std::string last_line_;
};

// A step's child (a tool run to its end, not a server): its standard error is piped to us,
// passed on to our own as it comes, and its failure line kept for the step's error, so that a
// failure says why in the child's own words ("initdb: error: cannot be run as root").
//
//   cmd.set_stderr(Stdio::piped());
//   auto child = cmd.spawn();
//   FailureLine said;
//   auto status = co_await wait_relaying_stderr(*child, said);
//   if (!status->success()) return fail("{}", exit_failure("initdb", *status, said.text()));
//
// Reads the piped standard error to its end (writing every byte on to ours), then waits for
// the process's end. Without a piped standard error, this is wait(). Cancellable as wait().
Task<Result<ExitStatus>> wait_relaying_stderr(Child& child, FailureLine& said);

// A server's standard error, passed on to ours as it comes by a task of its own until the
// pipe ends (when the server and every child of its that shares it have closed it), keeping
// its failure line: for a server that may die at its start and must say why.
//
//   cmd.set_stderr(Stdio::piped());   ... spawn ...
//   auto said = StderrRelay::start(co_await async::this_executor(), child.take_stderr(), decisive);
//   ... the server exited early:
//   const std::string why = co_await said.failure_line(2s);
class StderrRelay {
public:
    StderrRelay() = default;
    // Starts the task on `ex`; an empty `fd` (not piped) relays nothing.
    static StderrRelay start(const async::Executor& ex, UniqueFd fd, FailureLine::Decisive decisive = {});
    // Waits until the pipe has ended, or `limit` has passed, then gives the failure line so far.
    Task<std::string> failure_line(Duration limit) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// "<name> exited with <status>", followed by ": <last line>" when the child left one.
std::string exit_failure(std::string_view name, const ExitStatus& status, std::string_view last_stderr_line);

}  // namespace orvik::process

template <>
struct fmt::formatter<orvik::process::ExitStatus> : fmt::formatter<std::string> {
    auto format(const orvik::process::ExitStatus& s, format_context& ctx) const {
        return fmt::formatter<std::string>::format(s.render(), ctx);
    }
};
