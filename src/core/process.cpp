#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>

#include "core/file.hpp"
#include "core/text.hpp"

extern char** environ;

namespace orvik::process {

namespace asio = boost::asio;

void ignore_sigpipe() {
    struct sigaction sa{};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

namespace {
// Written once by raise_descriptor_limit, read by every spawn.
std::atomic<bool> limit_recorded{false};
DescriptorLimit recorded_limit;
}  // namespace

Result<std::uint64_t> raise_descriptor_limit() {
    rlimit given{};
    if (::getrlimit(RLIMIT_NOFILE, &given) < 0) return fail_errno(errno);
    if (!limit_recorded.load(std::memory_order_acquire)) {
        recorded_limit = {.soft = given.rlim_cur, .hard = given.rlim_max};
        limit_recorded.store(true, std::memory_order_release);
    }
    if (given.rlim_cur == given.rlim_max) return given.rlim_cur;
    rlimit raised = given;
    raised.rlim_cur = given.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) < 0) return fail_errno(errno);
    return raised.rlim_cur;
}

std::optional<DescriptorLimit> inherited_descriptor_limit() {
    if (!limit_recorded.load(std::memory_order_acquire)) return std::nullopt;
    return recorded_limit;
}

std::string signal_name(int sig) {
    if (const char* abbrev = sigabbrev_np(sig)) return fmt::format("SIG{}", abbrev);
    return fmt::format("SIG{}", sig);
}

// ---------------------------------------------------------------------------------------
// Descriptors

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Result<UniqueFd> UniqueFd::duplicate() const {
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail_errno(errno);
    return UniqueFd(fd);
}

namespace {

// A descriptor numbered 3 or above (close-on-exec), so that the spawn's dup2 onto 0, 1 and
// 2 never overwrites a source it still needs and always clears close-on-exec.
Result<UniqueFd> above_stdio(UniqueFd fd) {
    if (fd.get() > 2) return fd;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail_errno(errno);
    return UniqueFd(moved);
}

Status set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail_errno(errno);
    return {};
}

// ---------------------------------------------------------------------------------------
// The background reaper: waits for dropped children by pid, on one thread for the process.

class Reaper {
public:
    static Reaper& instance() {
        static Reaper* reaper = new Reaper();  // lives as long as the process; never joined
        return *reaper;
    }

    void adopt(pid_t pid, UniqueFd pidfd) {
        {
            std::lock_guard lock(m_);
            incoming_.emplace_back(pid, std::move(pidfd));
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(event_fd_, &one, sizeof one);
    }

private:
    Reaper() : event_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        std::vector<std::pair<pid_t, UniqueFd>> watching;
        std::vector<pollfd> fds;
        for (;;) {
            {
                std::lock_guard lock(m_);
                for (auto& w : incoming_) watching.push_back(std::move(w));
                incoming_.clear();
            }
            std::erase_if(watching, [](const auto& w) {
                int status = 0;
                pid_t r;
                do {
                    r = ::waitpid(w.first, &status, WNOHANG);
                } while (r < 0 && errno == EINTR);
                return r != 0;  // reaped, or not ours to reap any more
            });
            fds.assign(1, pollfd{event_fd_, POLLIN, 0});
            for (const auto& w : watching) fds.push_back(pollfd{w.second.get(), POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));  // should not happen
            }
            std::uint64_t drained;
            [[maybe_unused]] auto n = ::read(event_fd_, &drained, sizeof drained);
        }
    }

    std::mutex m_;
    std::vector<std::pair<pid_t, UniqueFd>> incoming_;
    int event_fd_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// ExitStatus

std::optional<int> ExitStatus::code() const {
    if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
    return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
    if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
    return std::nullopt;
}

bool ExitStatus::core_dumped() const { return WIFSIGNALED(raw_) && WCOREDUMP(raw_); }

std::string ExitStatus::render() const {
    if (auto c = code()) return fmt::format("exit status: {}", *c);
    if (auto s = signal()) {
        return fmt::format("signal: {} ({}){}", *s, signal_name(*s), core_dumped() ? " (core dumped)" : "");
    }
    return fmt::format("unrecognised wait status: {:#x}", raw_);
}

// ---------------------------------------------------------------------------------------
// Command

Command::Command(std::string program) : program_(std::move(program)) {}

Command& Command::arg(std::string a) {
    args_.push_back(std::move(a));
    return *this;
}

Command& Command::env(std::string name, std::string value) {
    env_.emplace_back(std::move(name), std::move(value));
    return *this;
}

Command& Command::env_remove(std::string name) {
    env_.emplace_back(std::move(name), std::nullopt);
    return *this;
}

Command& Command::current_dir(std::filesystem::path dir) {
    cwd_ = std::move(dir);
    return *this;
}

Command& Command::set_stdin(Stdio s) {
    stdin_ = std::move(s);
    return *this;
}

Command& Command::set_stdout(Stdio s) {
    stdout_ = std::move(s);
    return *this;
}

Command& Command::set_stderr(Stdio s) {
    stderr_ = std::move(s);
    return *this;
}

Command& Command::kill_on_drop(bool on) {
    kill_on_drop_ = on;
    return *this;
}

Command& Command::new_session(bool on) {
    new_session_ = on;
    return *this;
}

namespace {

// The standard streams of a child about to start: what the child does with each between its
// start and its exec, and the ends that stay ours.
struct StdioPlan {
    struct Step {
        int target;
        int source;  // a descriptor of ours, or -1: /dev/null opened with `open_flags`
        int open_flags;
    };
    std::vector<Step> steps;
    std::vector<UniqueFd> child_ends;  // closed in the parent once the child has its copies
    UniqueFd parent_ends[3];
};

// One standard stream as the command was given it.
struct GivenStream {
    Stdio::Kind kind;
    UniqueFd fd;  // with Stdio::fd
};

// Pipes and descriptors for the three streams; consumes the descriptors given.
Result<StdioPlan> plan_stdio(std::array<GivenStream, 3> streams) {
    StdioPlan plan;
    for (int target = 0; target < 3; ++target) {
        const bool input = target == 0;
        UniqueFd given = std::move(streams[target].fd);
        switch (streams[target].kind) {
            case Stdio::Kind::inherit: break;
            case Stdio::Kind::null: plan.steps.push_back({target, -1, input ? O_RDONLY : O_WRONLY}); break;
            case Stdio::Kind::piped: {
                int p[2];
                if (::pipe2(p, O_CLOEXEC) < 0) return fail_errno(errno);
                UniqueFd read_end(p[0]), write_end(p[1]);
                UniqueFd& ours = input ? write_end : read_end;
                if (auto st = set_nonblocking(ours.get()); !st) return fail(std::move(st.error()));
                plan.parent_ends[target] = std::move(ours);
                given = std::move(input ? read_end : write_end);
                [[fallthrough]];
            }
            case Stdio::Kind::fd: {
                if (!given) return fail("invalid descriptor for standard stream {}", target);
                auto fd = above_stdio(std::move(given));
                if (!fd) return fail(std::move(fd.error()));
                plan.steps.push_back({target, fd->get(), 0});
                plan.child_ends.push_back(std::move(*fd));
                break;
            }
        }
    }
    return plan;
}

// Our environment with the overlay applied in order (a later setting of a name wins).
std::vector<std::string>
child_environment(const std::vector<std::pair<std::string, std::optional<std::string>>>& overlay) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    for (const auto& [name, value] : overlay) {
        const std::string prefix = name + "=";
        auto named = [&prefix](const std::string& entry) { return entry.starts_with(prefix); };
        if (value) {
            auto it = std::find_if(env.begin(), env.end(), named);
            if (it != env.end()) {
                *it = prefix + *value;
                env.erase(std::remove_if(std::next(it), env.end(), named), env.end());
            } else {
                env.push_back(prefix + *value);
            }
        } else {
            std::erase_if(env, named);
        }
    }
    return env;
}

// A null-terminated array of pointers into `texts`, as exec takes it.
std::vector<char*> exec_array(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Everything the child does between its start and its exec, prepared in the parent: the
// child may only make system calls (it shares our memory until the exec).
struct ExecSteps {
    const StdioPlan* stdio;
    const char* program;
    bool search_path;  // a bare name, looked up in PATH
    char* const* argv;
    char* const* envp;
    const char* cwd;  // nullptr: ours
    bool new_session;
    std::optional<rlimit> nofile;
};

// Starts the child and runs its steps up to the exec. Returns its pid once it has exec'd;
// the OS error of the step that failed otherwise (the child is then reaped here).
Result<pid_t> start_child(const ExecSteps& x) {
    // No handler of ours may run in the child before its dispositions are reset: every
    // signal stays blocked across the start, in the child until just before the exec.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    volatile int child_errno = 0;  // written by the child before it gives up; read after it ends
    const pid_t pid = ::vfork();
    if (pid == 0) {
        auto give_up = [&child_errno] {
            child_errno = errno;
            ::_exit(127);
        };
        for (const StdioPlan::Step& step : x.stdio->steps) {
            int source = step.source;
            if (source < 0) {
                source = ::open("/dev/null", step.open_flags);
                if (source < 0) give_up();
            }
            if (source != step.target) {
                if (::dup2(source, step.target) < 0) give_up();
                if (step.source < 0) ::close(source);
            }
        }
        // Nothing else crosses over, even a descriptor some library opened without close-on-exec.
        if (::close_range(3, ~0U, 0) < 0) give_up();
        if (x.cwd && ::chdir(x.cwd) < 0) give_up();
        if (x.new_session && ::setsid() < 0) give_up();
        // The descriptor limit the program was given, not the one it raised for itself.
        if (x.nofile && ::setrlimit(RLIMIT_NOFILE, &*x.nofile) < 0) give_up();
        // Every signal back to its default (the C library refuses its internal ones, which
        // are handled, not ignored, so the exec resets them), then none blocked.
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (x.search_path) {
            ::execvpe(x.program, x.argv, x.envp);
        } else {
            ::execve(x.program, x.argv, x.envp);
        }
        give_up();
    }
    const int spawn_errno = errno;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (pid < 0) return fail_errno(spawn_errno);
    if (child_errno != 0) {
        // The exec failed: the child has ended; it is reaped here.
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail_errno(child_errno);
    }
    return pid;
}

// A pidfd for the child just started; without one the child is killed and reaped.
Result<UniqueFd> open_pidfd(pid_t pid) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) return UniqueFd(pidfd);
    const int err = errno;
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(Error::from_errno(err).context("pidfd_open"));
}

}  // namespace

Result<Child> Command::spawn() {
    auto stdio = plan_stdio({GivenStream{stdin_.kind_, std::move(stdin_.fd_)},
                             GivenStream{stdout_.kind_, std::move(stdout_.fd_)},
                             GivenStream{stderr_.kind_, std::move(stderr_.fd_)}});
    if (!stdio) return fail(std::move(stdio.error()));

    std::vector<std::string> env = child_environment(env_);
    std::vector<std::string> argv_text;
    argv_text.push_back(program_);
    argv_text.insert(argv_text.end(), args_.begin(), args_.end());
    const std::vector<char*> envp = exec_array(env);
    const std::vector<char*> argv = exec_array(argv_text);

    ExecSteps steps{
        .stdio = &*stdio,
        .program = program_.c_str(),
        .search_path = program_.find('/') == std::string::npos,
        .argv = argv.data(),
        .envp = envp.data(),
        .cwd = cwd_ ? cwd_->c_str() : nullptr,
        .new_session = new_session_,
        .nofile = std::nullopt,
    };
    if (const auto given = inherited_descriptor_limit())
        steps.nofile = rlimit{.rlim_cur = given->soft, .rlim_max = given->hard};

    auto pid = start_child(steps);
    if (!pid) return fail(std::move(pid.error()));
    stdio->child_ends.clear();
    auto pidfd = open_pidfd(*pid);
    if (!pidfd) return fail(std::move(pidfd.error()));

    Child child;
    child.pid_ = *pid;
    child.pidfd_ = std::move(*pidfd);
    child.stdin_ = std::move(stdio->parent_ends[0]);
    child.stdout_ = std::move(stdio->parent_ends[1]);
    child.stderr_ = std::move(stdio->parent_ends[2]);
    child.kill_on_drop_ = kill_on_drop_;
    return child;
}

// ---------------------------------------------------------------------------------------
// Child

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)),
      status_(std::exchange(other.status_, std::nullopt)), stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)), stderr_(std::move(other.stderr_)), kill_on_drop_(other.kill_on_drop_) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        abandon();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        status_ = std::exchange(other.status_, std::nullopt);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        kill_on_drop_ = other.kill_on_drop_;
    }
    return *this;
}

Child::~Child() { abandon(); }

void Child::abandon() {
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    if (pid_ > 0 && !status_) {
        auto ended = try_wait();
        if (ended && !*ended) {
            if (kill_on_drop_) ::kill(pid_, SIGKILL);
            Reaper::instance().adopt(pid_, std::move(pidfd_));
        }
    }
    pidfd_.reset();
    pid_ = -1;
    status_.reset();
}

std::optional<pid_t> Child::id() const {
    if (pid_ <= 0 || status_) return std::nullopt;
    return pid_;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    if (status_) return status_;
    if (pid_ <= 0) return fail("no child process");
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail_errno(errno);
    if (r == 0) return std::nullopt;
    status_ = ExitStatus::from_wait_status(status);
    pidfd_.reset();
    return status_;
}

bool Child::running() const {
    if (pid_ <= 0 || status_) return false;
    siginfo_t info{};
    // WNOWAIT leaves an exited child waitable, so that its status is still ours to collect.
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r != 0) return false;
    return info.si_pid == 0;
}

namespace {
// Whether a pidfd reads as ready now: its process has ended (it stays so after the reap).
bool pidfd_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

// Waits until a pidfd reads as ready: its process has ended. The descriptor stays the
// caller's.
//
// The reactor's word that the descriptor is ready is asked again of the descriptor itself.
// The reactor may wake this wait for another descriptor's event: a socket closed while a
// copy of it lives on (a child between its fork and its exec holds one of each descriptor)
// stays in the epoll set with its registration, which the reactor hands to the next
// descriptor it registers. A wake-up like that is only a reason to look.
Task<void> pidfd_ended(int fd) {
    if (pidfd_readable(fd)) co_return;
    asio::posix::stream_descriptor pidfd(co_await asio::this_coro::executor, fd);
    struct Release {
        asio::posix::stream_descriptor& d;
        ~Release() { d.release(); }
    } release{pidfd};
    do {
        co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    } while (!pidfd_readable(fd));
}
}  // namespace

Task<Result<ExitStatus>> Child::wait() {
    for (;;) {
        auto r = try_wait();
        if (!r) co_return fail(std::move(r.error()));
        if (*r) co_return **r;
        co_await pidfd_ended(pidfd_.get());
    }
}

Result<ExitWatch> Child::watch_exit() const {
    const int fd = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail_errno(errno);
    return ExitWatch(UniqueFd(fd));
}

Task<void> ExitWatch::ended() { co_await pidfd_ended(pidfd_.get()); }

Status Child::signal(int sig) {
    if (pid_ <= 0 || status_) return {};
    if (::kill(pid_, sig) < 0) return fail_errno(errno);
    return {};
}

Task<Result<Child::Stopped>> Child::stop(Duration grace, int sig, std::move_only_function<void()> before_kill) {
    auto now = try_wait();
    if (!now) co_return fail(std::move(now.error()));
    if (*now) co_return Stopped{**now, false};
    (void)signal(sig);
    auto ended = co_await async::with_timeout(wait(), grace);
    if (ended) {
        if (!*ended) co_return fail(ended->error());
        co_return Stopped{**ended, false};
    }
    if (before_kill) before_kill();
    (void)signal(SIGKILL);
    auto status = co_await wait();
    if (!status) co_return fail(std::move(status.error()));
    co_return Stopped{*status, true};
}

Task<Status> Child::write_stdin(std::string data) {
    if (!stdin_) co_return fail("stdin is not piped");
    asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, stdin_.release());  // closed at the end
    if (data.empty()) co_return Status{};
    auto [ec, n] = co_await asio::async_write(pipe, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(async::error_from(ec));
    co_return Status{};
}

Result<Child> spawn_self() {
    std::error_code ec;
    std::string exe;
    // Run from an AppImage, the program is the image file (which an update may have replaced),
    // not the executable inside it, which goes away with the running image.
    if (const char* image = std::getenv("APPIMAGE");
        image && *image && std::filesystem::path(image).is_absolute() && std::filesystem::is_regular_file(image, ec)) {
        exe = image;
    } else {
        auto own = own_executable();
        if (!own) return fail(std::move(own.error()));
        exe = own->string();
        constexpr std::string_view deleted = " (deleted)";  // the file was replaced (an update)
        if (exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
    }
    const std::string cmdline = file::read("/proc/self/cmdline").value_or("");
    Command cmd(exe);
    // The first word is our own name; the rest are the arguments, each ended by a NUL.
    std::size_t start = cmdline.find('\0');
    if (start != std::string::npos) ++start;
    while (start != std::string::npos && start < cmdline.size()) {
        std::size_t end = cmdline.find('\0', start);
        if (end == std::string::npos) end = cmdline.size();
        cmd.arg(cmdline.substr(start, end - start));
        start = end + 1;
    }
    return cmd.spawn();
}

// ---------------------------------------------------------------------------------------
// /proc views

Result<std::filesystem::path> own_executable() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(Error::from_errno(ec.value()).context("read /proc/self/exe"));
    return exe;
}

std::optional<ProcStat> stat_of(pid_t pid) {
    const auto content = file::read(fmt::format("/proc/{}/stat", pid));
    if (!content) return std::nullopt;
    // "<pid> (<name>) <state> <parent> ...": the name may hold any byte, so the fields are
    // read from its last ')'.
    const auto close = content->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*content).substr(close + 1);
    const auto first = rest.find_first_not_of(' ');
    if (first == std::string_view::npos) return std::nullopt;
    rest = rest.substr(first);
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const char state = rest.front();
    rest = rest.substr(space + 1);
    const auto parent = text::parse_unsigned<pid_t>(rest.substr(0, rest.find(' ')));
    if (!parent) return std::nullopt;
    return ProcStat{state, *parent};
}

namespace {

template <class Int>
std::optional<Int> number_name(const std::filesystem::directory_entry& e) {
    return text::parse_unsigned<Int>(e.path().filename().string());
}

}  // namespace

std::vector<pid_t> process_tree(pid_t root) {
    if (root <= 0 || !stat_of(root)) return {};
    std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, parent)
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto pid = number_name<pid_t>(*it);
        if (!pid) continue;
        if (auto st = stat_of(*pid)) parents.emplace_back(*pid, st->parent);
    }
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [pid, ppid] : parents) {
            if (ppid == tree[i] && std::find(tree.begin(), tree.end(), pid) == tree.end()) tree.push_back(pid);
        }
    }
    return tree;
}

std::vector<std::uint64_t> open_socket_inodes(pid_t pid) {
    std::vector<std::uint64_t> out;
    std::error_code ec;
    const std::filesystem::path dir = fmt::format("/proc/{}/fd", pid);
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
        constexpr std::string_view prefix = "socket:[";
        if (link_ec || !target.starts_with(prefix) || !target.ends_with(']')) continue;
        const std::string_view digits =
            std::string_view(target).substr(prefix.size(), target.size() - prefix.size() - 1);
        if (const auto inode = text::parse_unsigned<std::uint64_t>(digits)) out.push_back(*inode);
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// run

namespace {

Task<void> read_all(UniqueFd fd, std::string& out) {
    asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd.release());
    char buf[16384];
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        out.append(buf, n);
        if (ec) break;  // end of file (or cancelled)
    }
}

Task<Result<ExitStatus>> collect(Child& child, std::string& out, std::string& err) {
    child.close_stdin();
    auto ex = co_await asio::this_coro::executor;
    UniqueFd o = child.take_stdout();
    UniqueFd e = child.take_stderr();
    if (o && e) {
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, read_all(std::move(o), out), asio::deferred),
            asio::co_spawn(ex, read_all(std::move(e), err), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    } else if (o) {
        co_await read_all(std::move(o), out);
    } else if (e) {
        co_await read_all(std::move(e), err);
    }
    co_return co_await child.wait();
}

// The longest line kept of a child's standard error.
constexpr std::size_t kLastLineMax = 300;

std::string clean_line(std::string_view line) {
    if (line.size() > kLastLineMax) line = line.substr(0, kLastLineMax);
    return text::utf8_lossy(line);
}

void write_all_to_stderr(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(STDERR_FILENO, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // our standard error is gone: the line is still kept
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

Task<void> relay_stderr(UniqueFd fd, FailureLine& said) {
    asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd.release());
    char buf[16384];
    std::string line;  // the line being read, its first kLastLineMax * 4 bytes
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        write_all_to_stderr(buf, n);
        for (std::size_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                said.add(line);
                line.clear();
            } else if (line.size() < kLastLineMax * 4) {
                line.push_back(buf[i]);
            }
        }
        if (ec) break;  // end of file (or cancelled)
    }
    said.add(line);
}

}  // namespace

void FailureLine::add(std::string_view line) {
    line = text::trim_white_space(line);
    if (line.empty()) return;
    std::optional<std::string_view> cause;
    if (decisive_) cause = decisive_(line);
    std::lock_guard lock(mutex_);
    if (cause && decisive_line_.empty()) decisive_line_ = clean_line(text::trim_white_space(*cause));
    last_line_ = clean_line(line);
}

std::string FailureLine::text() const {
    std::lock_guard lock(mutex_);
    return decisive_line_.empty() ? last_line_ : decisive_line_;
}

Task<Result<ExitStatus>> wait_relaying_stderr(Child& child, FailureLine& said) {
    if (UniqueFd e = child.take_stderr()) co_await relay_stderr(std::move(e), said);
    co_return co_await child.wait();
}

struct StderrRelay::State {
    explicit State(FailureLine::Decisive decisive) : said(std::move(decisive)) {}
    FailureLine said;
    async::Watch<bool> ended{false};
};

StderrRelay StderrRelay::start(const async::Executor& ex, UniqueFd fd, FailureLine::Decisive decisive) {
    StderrRelay relay;
    relay.state_ = std::make_shared<State>(std::move(decisive));
    if (!fd) {
        relay.state_->ended.send(true);
        return relay;
    }
    auto run = [](UniqueFd pipe, std::shared_ptr<State> state) -> Task<void> {
        co_await relay_stderr(std::move(pipe), state->said);
        state->ended.send(true);
    };
    async::spawn(ex, run(std::move(fd), relay.state_), "stderr relay");
    return relay;
}

Task<std::string> StderrRelay::failure_line(Duration limit) const {
    if (!state_) co_return std::string();
    auto ended = [](async::Watch<bool>::Receiver rx) -> Task<void> {
        while (!rx.borrow_and_mark()) {
            if (!co_await rx.changed()) co_return;
        }
    };
    (void)co_await async::with_timeout(ended(state_->ended.subscribe()), limit);
    co_return state_->said.text();
}

std::string exit_failure(std::string_view name, const ExitStatus& status, std::string_view last_stderr_line) {
    if (last_stderr_line.empty()) return fmt::format("{} exited with {}", name, status);
    return fmt::format("{} exited with {}: {}", name, status, last_stderr_line);
}

Task<Result<Output>> run(Command cmd, std::optional<Duration> limit) {
    auto spawned = cmd.spawn();
    if (!spawned) co_return fail(std::move(spawned.error()));
    Child child = std::move(*spawned);
    std::string out, err;
    Result<ExitStatus> status = fail("not run");
    if (limit) {
        auto ended = co_await async::with_timeout(collect(child, out, err), *limit);
        if (!ended) {
            (void)child.kill();
            (void)co_await child.wait();
            co_return fail("timed out after {}", async::format_duration(*limit));
        }
        status = std::move(*ended);
    } else {
        status = co_await collect(child, out, err);
    }
    if (!status) co_return fail(std::move(status.error()));
    co_return Output{*status, std::move(out), std::move(err)};
}

}  // namespace orvik::process
