/*
 * Starts real child processes and checks how they are launched, fed, watched, stopped and reaped.
 * A typical test builds a Command, spawns it into a Child and drives the Child's async calls
 * through the fixture's run(), which blocks on a Runtime created for that test. SIGPIPE is ignored
 * for the whole suite, so writing to a dead child returns an error instead of ending the program.
 * Some tests change the environment, the signal mask or the descriptor limit of this process, so
 * running them in parallel inside one process would mix their results.
 */
#include "core/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/file.hpp"
#include "support/files.hpp"
#include "support/stack_env.hpp"
#include "support/test_env.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace async = orvik::async;
namespace process = orvik::process;
using async::Task;
using orvik::testing::read_file;
using process::Child;
using process::Command;
using process::Stdio;

namespace {

// An absolute path, so PATH has no say in which node is started.
constexpr const char* kNode = "/usr/bin/node";

// Reads one line from a non-blocking pipe, waiting up to `limit`.
std::string read_line(const process::UniqueFd& fd, std::chrono::milliseconds limit) {
    // Takes one byte at a time so that nothing after the newline is removed from the pipe. At end
    // of input, on a read error or at the deadline, it returns what has arrived so far, which may
    // be empty.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd.get(), POLLIN, 0};
        // Waits in slices of 50ms so that the deadline is looked at again. A timeout (0) and an
        // interrupted poll (-1) both just go round once more.
        if (::poll(&p, 1, 50) <= 0) continue;
        char c;
        const auto n = ::read(fd.get(), &c, 1);
        if (n <= 0) break;
        if (c == '\n') return line;
        line.push_back(c);
    }
    return line;
}

// Whether the pid is gone (reaped) within `limit`.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Signal 0 delivers nothing and merely asks whether the pid exists. A zombie still exists,
        // so ESRCH proves that the child was reaped and not just that it ended.
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

class ProcessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { process::ignore_sigpipe(); }

    template <class T>
    T run(Task<T> t) {
        return async::block_on(rt_, std::move(t));
    }

    async::Runtime rt_{{.task_threads = 2, .blocking_threads = 1}};
    orvik::testing::TempDir tmp_;
};

}  // namespace

TEST_F(ProcessTest, ExitCodesAndSignalDeathsAreDistinct) {
    struct Case {
        std::string script;
        std::optional<int> code;
        std::optional<int> signal;
        std::string rendered;
    };
    const std::vector<Case> cases = {
        {"exit 0", 0, std::nullopt, "exit status: 0"},
        {"exit 3", 3, std::nullopt, "exit status: 3"},
        {"kill -9 $$", std::nullopt, 9, "signal: 9 (SIGKILL)"},
        {"kill -TERM $$", std::nullopt, 15, "signal: 15 (SIGTERM)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto child = Command("sh").arg("-c").arg(c.script).spawn();
        ASSERT_TRUE(child) << child.error();
        auto status = run(child->wait());
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(status->code(), c.code);
        EXPECT_EQ(status->signal(), c.signal);
        // An empty optional compares unequal to 0, so a death by signal is expected to be no
        // success, the same as exit code 3.
        EXPECT_EQ(status->success(), c.code == 0);
        EXPECT_EQ(status->render(), c.rendered);
        // The fmt formatter has to give the same text as render().
        EXPECT_EQ(fmt::format("{}", *status), c.rendered);
        EXPECT_FALSE(child->id().has_value());  // reaped
    }
}

TEST_F(ProcessTest, SpawnFailuresAreErrorsNotExits) {
    const fs::path not_exec = tmp_.path() / "plain.txt";
    std::ofstream(not_exec) << "not a program\n";
    struct Case {
        std::string name;
        Command cmd;
        std::string error;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"missing program", Command((tmp_.path() / "no-such-program").string()), "No such file or directory"});
    cases.push_back({"missing program on PATH", Command("orvik-no-such-program-xyz"), "No such file or directory"});
    cases.push_back({"not executable", Command(not_exec.string()), "Permission denied"});
    // Here the program exists and the directory does not, yet the error text is the same as for a
    // missing program.
    cases.push_back({"missing working directory", std::move(Command("sh").current_dir(tmp_.path() / "nope")),
                     "No such file or directory"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = c.cmd.spawn();
        // The failure has to come from spawn() itself, not as a child that starts and then exits
        // with a code such as the shell's 127.
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().render(), c.error);
    }
}

TEST_F(ProcessTest, ChildGetsEnvironmentOverlayWorkingDirectoryAndOneStdinLine) {
    ::setenv("ORVIK_TEST_INHERITED", "kept", 1);
    ::setenv("ORVIK_TEST_REPLACED", "old", 1);
    ::setenv("ORVIK_TEST_REMOVED", "gone", 1);
    const fs::path out = tmp_.path() / "out";
    const fs::path work = tmp_.path() / "work dir";
    fs::create_directories(out);
    fs::create_directories(work);

    Command cmd("sh");
    // The shell writes what it sees into one file each: its environment, its directory, the first
    // line of stdin and whatever follows. Empty IFS and -r keep the line unchanged, and cat runs
    // until end of input.
    cmd.arg("-c")
        .arg(
            "env > \"$OUT/env\"; pwd > \"$OUT/cwd\"; IFS= read -r line; printf '%s' \"$line\" > \"$OUT/line\"; "
            "cat > \"$OUT/rest\"")
        .env("OUT", out.string())
        .env("ORVIK_TEST_ADDED", "a=b c")
        .env("ORVIK_TEST_REPLACED", "new")
        .env_remove("ORVIK_TEST_REMOVED")
        .current_dir(work)
        .set_stdin(Stdio::piped());
    auto child = cmd.spawn();
    ASSERT_TRUE(child) << child.error();
    // The child is passed as a parameter, so the coroutine keeps the reference in its own frame
    // and does not depend on the closure. Nothing here closes stdin explicitly; since cat ends at
    // end of input, getting a status at all shows that the pipe was closed.
    auto status = run([](Child& c) -> Task<orvik::Result<process::ExitStatus>> {
        auto wrote = co_await c.write_stdin("{\"token\":\"abc\"}\n");
        EXPECT_TRUE(wrote) << wrote.error();
        co_return co_await c.wait();
    }(*child));
    ASSERT_TRUE(status && status->success());

    const std::string env = read_file(out / "env");
    EXPECT_NE(env.find("ORVIK_TEST_INHERITED=kept\n"), std::string::npos);
    // The first equals sign ends the name, so the value "a=b c" arrives whole.
    EXPECT_NE(env.find("ORVIK_TEST_ADDED=a=b c\n"), std::string::npos);
    EXPECT_NE(env.find("ORVIK_TEST_REPLACED=new\n"), std::string::npos);
    EXPECT_EQ(env.find("ORVIK_TEST_REPLACED=old"), std::string::npos);
    EXPECT_EQ(env.find("ORVIK_TEST_REMOVED"), std::string::npos);
    EXPECT_EQ(read_file(out / "cwd"), work.string() + "\n");
    // The newline is missing because read consumes it and printf adds none.
    EXPECT_EQ(read_file(out / "line"), "{\"token\":\"abc\"}");
    EXPECT_EQ(read_file(out / "rest"), "");  // end of input right after the line
}

TEST_F(ProcessTest, ChildStartsWithCleanSignalsOnlyStdioAndOurProcessGroup) {
    // Ignore SIGPIPE (done for the suite) and block SIGUSR1 in the spawning thread.
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // A blocked or ignored signal is inherited through fork and exec. Without a reset in the
    // spawn, both settings would show up in the children started below.
    pthread_sigmask(SIG_BLOCK, &usr1, &old);
    int spare[2];
    ASSERT_EQ(::pipe2(spare, O_CLOEXEC), 0);  // a descriptor of ours that must not cross
    // The owners close both pipe ends when the test returns, also when an assertion ends it early.
    process::UniqueFd a(spare[0]), b(spare[1]);

    auto status_out = run(process::run(std::move(Command("cat").arg("/proc/self/status").set_stdout(Stdio::piped()))));
    auto sleeper =
        Command("sleep").arg("30").set_stdout(Stdio::piped()).set_stderr(Stdio::null()).kill_on_drop().spawn();
    // Restored before the assertions below, since a failing one returns and would leave SIGUSR1
    // blocked for the tests that follow.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    ASSERT_TRUE(status_out) << status_out.error();
    // cat prints its own status. Both fields are hexadecimal masks with one bit per signal, so all
    // zeros mean that nothing is blocked or ignored.
    EXPECT_NE(status_out->stdout_text.find("SigBlk:\t0000000000000000"), std::string::npos) << status_out->stdout_text;
    EXPECT_NE(status_out->stdout_text.find("SigIgn:\t0000000000000000"), std::string::npos) << status_out->stdout_text;

    ASSERT_TRUE(sleeper) << sleeper.error();
    const pid_t pid = *sleeper->id();
    // Sharing our group means that a signal for the whole group, such as Ctrl+C in a terminal,
    // reaches the child as well.
    EXPECT_EQ(::getpgid(pid), ::getpgrp());
    // The program may open a file of its own for a moment while it starts; ours never show.
    std::set<std::string> fds;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Lists the directory again until exactly three entries are left. After the deadline the last
    // listing stays in fds, so a failure prints the extra descriptors.
    do {
        fds.clear();
        for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
            fds.insert(e.path().filename().string());
        }
    } while (fds.size() != 3 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
}

TEST_F(ProcessTest, OutputAppendsToALogFileCreatedWithTheGivenMode) {
    const fs::path log = tmp_.path() / "logs" / "host.log";
    fs::create_directories(log.parent_path());
    // The second round opens the file that the first one created and must add to it, not truncate
    // it.
    for (int round = 0; round < 2; ++round) {
        auto opened = orvik::file::AppendFile::open(log, {.mode = fs::perms(0600)});
        ASSERT_TRUE(opened) << opened.error();
        // release() hands the descriptor over, so from here on UniqueFd is the one to close it.
        process::UniqueFd fd(opened->release());
        // Each Stdio takes over a descriptor of its own, so stderr needs a duplicate. Both refer
        // to the same open file, which keeps err0 behind out0.
        auto dup = fd.duplicate();
        ASSERT_TRUE(dup) << dup.error();
        auto child = Command("sh")
                         .arg("-c")
                         .arg(fmt::format("echo out{0}; echo err{0} >&2", round))
                         .set_stdout(Stdio::fd(std::move(fd)))
                         .set_stderr(Stdio::fd(std::move(*dup)))
                         .spawn();
        ASSERT_TRUE(child) << child.error();
        ASSERT_TRUE(run(child->wait()));
    }
    EXPECT_EQ(read_file(log), "out0\nerr0\nout1\nerr1\n");
    EXPECT_EQ(fs::status(log).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    const fs::path shared = tmp_.path() / "shared.log";
    ASSERT_TRUE(orvik::file::AppendFile::open(shared, {.mode = fs::perms(0644)}));
    // These two bits tell 0644 from its neighbours: 0664 would let the group write, and 0600 would
    // not let others read.
    EXPECT_EQ(fs::status(shared).permissions() & fs::perms::group_write, fs::perms::none);
    EXPECT_NE(fs::status(shared).permissions() & fs::perms::others_read, fs::perms::none);

    // Opening creates a missing file but not a missing parent directory, which is why the test
    // made "logs" itself.
    auto missing_dir = orvik::file::AppendFile::open(tmp_.path() / "nope" / "x.log", {.mode = fs::perms(0600)});
    ASSERT_FALSE(missing_dir);
    EXPECT_EQ(missing_dir.error().render(), "No such file or directory");
}

TEST_F(ProcessTest, DroppingAChildKillsOnlyWhenAsked) {
    // The pids are copied out because the Child objects no longer exist when they are checked.
    pid_t killed_pid = 0;
    pid_t kept_pid = 0;
    {
        auto doomed = Command("sleep").arg("30").kill_on_drop().spawn();
        auto kept = Command("sleep").arg("30").spawn();
        ASSERT_TRUE(doomed && kept);
        killed_pid = *doomed->id();
        kept_pid = *kept->id();
        EXPECT_TRUE(doomed->running());
    }  // both dropped without waiting
    EXPECT_TRUE(gone_within(killed_pid, 60s));  // killed and reaped in the background
    // By now the other child has been killed and reaped, so this one had at least as much time to
    // be hit by mistake.
    EXPECT_TRUE(orvik::testing::process_alive(kept_pid));
    ::kill(kept_pid, SIGKILL);
    EXPECT_TRUE(gone_within(kept_pid, 60s));  // reaped in the background too: no zombie
}

TEST_F(ProcessTest, RunningSeesTheEndWithoutReapingTheChild) {
    // cat runs for as long as its stdin pipe stays open, so the test decides when the child ends.
    auto child = Command("cat").set_stdin(Stdio::piped()).set_stdout(Stdio::null()).spawn();
    ASSERT_TRUE(child) << child.error();
    EXPECT_TRUE(child->running());
    child->close_stdin();
    // running() turns false once the process has ended, while its exit status still waits to be
    // collected by try_wait below.
    EXPECT_TRUE(orvik::testing::wait_until([&child] { return !child->running(); }));
    // Still ours to reap.
    auto status = child->try_wait();
    // Two layers: the outer one says whether the query worked, the inner one whether there is an
    // exit status yet.
    ASSERT_TRUE(status && *status);
    EXPECT_TRUE((*status)->success());
    EXPECT_FALSE(child->running());
}

// A socket closed while a copy of it lives on (a child between its fork and its exec holds
// one) stays in the reactor's epoll set, and its registration goes to the next descriptor
// registered there. That socket's event must not end a watch on a process that still runs.
TEST_F(ProcessTest, AnExitWatchOutlivesAnotherDescriptorsStrayEvent) {
    // Sleeps far longer than the test takes, so an end reported before the kill below is a false
    // one.
    auto child = Command("sleep").arg("600").kill_on_drop().spawn();
    ASSERT_TRUE(child) << child.error();
    auto watch = child->watch_exit();
    ASSERT_TRUE(watch) << watch.error();
    // Shared ownership, because the detached watch coroutine may still be around when a failing
    // assertion leaves the test.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    const async::Executor loop = rt_.loop_executor();  // one thread: one reactor, events in order

    // A coroutine lambda reads its captures from the closure, so the closure has to outlive it. It
    // does: body is a local, and run() below blocks until the coroutine is done.
    auto body = [&]() -> Task<void> {
        namespace asio = boost::asio;
        using tcp = asio::ip::tcp;
        // Sockets the reactor opened itself (connect), so that closing one leaves its
        // registration to the close, as for Asio's own and our accepted connections.
        tcp::acceptor acceptor(loop, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket stray(loop), later(loop);
        stray.connect(acceptor.local_endpoint());
        tcp::socket stray_peer = acceptor.accept();
        later.connect(acceptor.local_endpoint());
        tcp::socket later_peer = acceptor.accept();
        // Has to be made before stray is closed. epoll drops a registration when the last
        // descriptor for the open file goes away, and this copy prevents that.
        const process::UniqueFd copy(::fcntl(stray.native_handle(), F_DUPFD_CLOEXEC, 0));
        EXPECT_TRUE(copy);
        stray.close();  // the copy keeps the socket, and its registration, alive
        // Started after the close, so that the watch is the next to register and can be given the
        // registration stray left behind.
        async::spawn(
            loop,
            [](process::ExitWatch w, std::shared_ptr<std::atomic<bool>> flag) -> Task<void> {
                co_await w.ended();
                flag->store(true);
            }(std::move(*watch), ended),
            "watch");
        for (int i = 0; i < 4; ++i) co_await asio::post(loop, asio::use_awaitable);  // the watch registers
        // Makes the closed socket readable through its living copy. epoll then reports an event
        // under the old registration, which may by now belong to the watch.
        EXPECT_EQ(::write(stray_peer.native_handle(), "x", 1), 1);
        // An event made after the stray one: once it has been handled, so has the stray one.
        EXPECT_EQ(::write(later_peer.native_handle(), "y", 1), 1);
        char c = 0;
        co_await later.async_read_some(asio::buffer(&c, 1), asio::use_awaitable);
        // A watch that was woken by mistake gets a few turns of the loop to set the flag before it
        // is checked.
        for (int i = 0; i < 4; ++i) co_await asio::post(loop, asio::use_awaitable);
    };
    // The body runs on the loop's single thread, so its posts queue up behind the watch it spawned
    // there.
    run(boost::asio::co_spawn(loop, body(), boost::asio::use_awaitable));
    EXPECT_FALSE(ended->load()) << "a live process was reported ended";
    // The other half of the check: a watch that ignores every event would pass the test above, so
    // a real end must still get through.
    ASSERT_TRUE(child->signal(SIGKILL));
    EXPECT_TRUE(orvik::testing::wait_until([&] { return ended->load(); }, 60s)) << "the real end was not seen";
}

TEST_F(ProcessTest, TryWaitReportsRunningThenTheExit) {
    // The shell blocks in read until its stdin ends, which keeps it running for the first
    // try_wait.
    auto child = Command("sh").arg("-c").arg("read x; exit 4").set_stdin(Stdio::piped()).spawn();
    ASSERT_TRUE(child);
    auto now = child->try_wait();
    ASSERT_TRUE(now);
    // A successful query with an empty value means that the child is still running.
    EXPECT_FALSE(now->has_value());
    EXPECT_TRUE(child->running());
    child->close_stdin();  // end of input: read returns, the shell exits
    auto status = run(child->wait());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 4);
    EXPECT_FALSE(child->running());
    // The exit status is remembered. The kernel hands it out once, so asking again after wait()
    // has to be answered from the Child.
    auto again = child->try_wait();
    ASSERT_TRUE(again && again->has_value());
    EXPECT_EQ((*again)->code(), 4);
    EXPECT_TRUE(child->signal(SIGTERM));  // a no-op once reaped
}

TEST_F(ProcessTest, BoundedStopEscalatesOnlyWhenTheGraceRunsOut) {
    struct Case {
        std::string name;
        Command cmd;
        bool killed;
        std::optional<int> code;
        std::optional<int> signal;
    };
    // The grace is short only for the children made to ignore SIGTERM; those that end on it
    // get a generous one, however long a loaded machine takes to deliver it.
    std::vector<Case> cases;
    // An ignored signal stays ignored across exec, so sleep inherits the shell's trap and only
    // SIGKILL ends it early.
    cases.push_back({"shell ignoring SIGTERM",
                     std::move(Command("sh").arg("-c").arg("trap '' TERM; echo ready; exec sleep 30")), true,
                     std::nullopt, SIGKILL});
    // An empty handler replaces the default action of SIGTERM, and the interval keeps node's event
    // loop alive.
    cases.push_back({"node ignoring SIGTERM",
                     std::move(Command(kNode).arg("-e").arg(
                         "process.on('SIGTERM', () => {}); console.log('ready'); setInterval(() => {}, 1000)")),
                     true, std::nullopt, SIGKILL});
    cases.push_back({"node dying of SIGTERM",
                     std::move(Command(kNode).arg("-e").arg("console.log('ready'); setInterval(() => {}, 1000)")),
                     false, std::nullopt, SIGTERM});
    // Ends within the grace through its own handler, so the result is exit code 0 and no signal,
    // unlike the case before it.
    cases.push_back(
        {"node exiting cleanly on SIGTERM",
         std::move(Command(kNode).arg("-e").arg(
             "process.on('SIGTERM', () => process.exit(0)); console.log('ready'); setInterval(() => {}, 1000)")),
         false, 0, std::nullopt});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps a failed assertion from leaving a child behind, since returning drops it.
        c.cmd.set_stdout(Stdio::piped()).kill_on_drop();
        auto child = c.cmd.spawn();
        ASSERT_TRUE(child) << child.error();
        // Held until the end of the round, so the child's stdout keeps a reader while it is being
        // stopped.
        auto out = child->take_stdout();
        // "ready" is printed after the trap or handler is set. A SIGTERM sent sooner could end a
        // child that is meant to ignore it.
        ASSERT_EQ(read_line(out, 60s), "ready");
        bool warned = false;
        const auto grace = c.killed ? std::chrono::milliseconds(300ms) : std::chrono::milliseconds(60s);
        const auto start = std::chrono::steady_clock::now();
        // The callback fires when the grace has run out, so warned has to agree with killed.
        // Capturing it by reference works because run() blocks until stop() is done.
        auto stopped = run(child->stop(grace, [&warned] { warned = true; }));
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(stopped) << stopped.error();
        EXPECT_EQ(stopped->killed, c.killed);
        EXPECT_EQ(warned, c.killed);
        EXPECT_EQ(stopped->status.code(), c.code);
        EXPECT_EQ(stopped->status.signal(), c.signal);
        if (c.killed) {
            // SIGKILL must not come before the 300ms of grace are over.
            EXPECT_GE(took, 300ms);
        }
        EXPECT_FALSE(child->id().has_value());
    }
}

TEST_F(ProcessTest, RunCapturesBothStreamsAndEnforcesItsLimit) {
    // More than a pipe buffer on each stream, so both must be drained while the child runs.
    auto out = run(process::run(std::move(Command("sh")
                                              .arg("-c")
                                              .arg("head -c 300000 /dev/zero | tr '\\0' o; "
                                                   "head -c 200000 /dev/zero | tr '\\0' e >&2; exit 2")
                                              .set_stdout(Stdio::piped())
                                              .set_stderr(Stdio::piped()))));
    ASSERT_TRUE(out) << out.error();
    // A nonzero exit is still a successful run: the code is part of the result, not an error.
    EXPECT_EQ(out->status.code(), 2);
    EXPECT_EQ(out->stdout_text, std::string(300000, 'o'));
    EXPECT_EQ(out->stderr_text, std::string(200000, 'e'));

    // Unlike the exit code 2 above, running past the limit is an error: 100ms are allowed, and the
    // sleep would take 30s.
    auto slow = run(process::run(std::move(Command("sleep").arg("30").set_stdout(Stdio::piped())), 100ms));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().render(), "timed out after 100ms");

    // A failure to spawn comes back through run() with its text unchanged.
    auto missing = run(process::run(Command("orvik-no-such-program-xyz")));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().render(), "No such file or directory");
}

TEST_F(ProcessTest, WritingToAGoneChildFailsWithBrokenPipe) {
    auto child = Command("sh").arg("-c").arg("exit 0").set_stdin(Stdio::piped()).spawn();
    ASSERT_TRUE(child);
    // Waiting first makes the outcome certain: with the child gone nobody holds the read end, so
    // the write fails. Started earlier, it could race with the shell's exit.
    auto wrote = run([](Child& c) -> Task<orvik::Status> {
        (void)co_await c.wait();
        co_return co_await c.write_stdin(std::string(1 << 20, 'x'));
    }(*child));
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error().render(), "Broken pipe");

    // Without a piped stdin there is nothing to write to, and that has an error of its own, apart
    // from a broken pipe.
    auto unpiped = Command("true").spawn();
    ASSERT_TRUE(unpiped);
    auto no_pipe = run(unpiped->write_stdin("x\n"));
    ASSERT_FALSE(no_pipe);
    EXPECT_EQ(no_pipe.error().render(), "stdin is not piped");
}

// A relaunch starts this program again with our arguments, through the one spawn: no
// descriptor above 2 passes, even one opened without close-on-exec. Run as the new instance
// (the variables name the report file and the descriptor), the same test reports what it found.
TEST_F(ProcessTest, SpawnSelfStartsThisProgramWithOnlyTheStandardDescriptors) {
    constexpr const char* kReportEnv = "ORVIK_TEST_SPAWN_SELF_REPORT";
    constexpr const char* kFdEnv = "ORVIK_TEST_SPAWN_SELF_FD";
    // The report variable is set just for the relaunched copy. The copy reports and returns here;
    // going on, it would relaunch itself again without end.
    if (const char* report = std::getenv(kReportEnv)) {
        const int leaked = std::atoi(std::getenv(kFdEnv));
        // F_GETFD fails when the number names no open descriptor, so a negative result means that
        // it did not get across.
        std::ofstream(report) << (::fcntl(leaked, F_GETFD) < 0 ? "closed" : "open");
        return;
    }
    const int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
    // Numbers 0 to 2 are passed on by design, so the check needs a higher one.
    ASSERT_GE(leaked, 3);
    const fs::path report = tmp_.path() / "report";
    ::setenv(kReportEnv, report.c_str(), 1);
    ::setenv(kFdEnv, std::to_string(leaked).c_str(), 1);
    // The variables are set just before this and removed right after it, so that children of later
    // tests do not take themselves for the relaunched copy.
    auto child = process::spawn_self();
    ::unsetenv(kReportEnv);
    ::unsetenv(kFdEnv);
    ASSERT_TRUE(child) << child.error();
    auto status = run(child->wait());
    ::close(leaked);
    ASSERT_TRUE(status) << status.error();
    // The copy's exit status also covers its own test run, so a failed check in there shows up
    // here.
    EXPECT_TRUE(status->success()) << status->render();
    EXPECT_EQ(orvik::testing::read_file(report), "closed");
}

// Run from an AppImage, a relaunch starts the image file, whatever it holds now, with our
// arguments: the executable inside the old image goes away with it.
TEST_F(ProcessTest, SpawnSelfStartsTheAppImageWhenOneIsRunning) {
    const fs::path image = tmp_.path() / "Orvik.AppImage";
    orvik::testing::write_file(image, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.report\"\n");
    // Without the execute bits the spawn would fail with "Permission denied".
    fs::permissions(image, fs::perms(0755));
    std::string expected;
    const std::string cmdline = read_file("/proc/self/cmdline");
    // Arguments in cmdline each end in a NUL, and starting after the first NUL skips the program
    // name. For "test\0--a\0" start is 5 and end is 8; "--a" and a newline are added, start
    // becomes 9, the size, and the loop ends.
    for (std::size_t start = cmdline.find('\0') + 1; start < cmdline.size();) {
        const std::size_t end = cmdline.find('\0', start);
        expected += cmdline.substr(start, end - start) + "\n";
        start = end + 1;
    }
    ::setenv("APPIMAGE", image.c_str(), 1);
    auto child = process::spawn_self();
    ::unsetenv("APPIMAGE");
    ASSERT_TRUE(child) << child.error();
    auto status = run(child->wait());
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->success()) << status->render();
    // The file name comes from the script's own path, so finding it here shows that the image was
    // started and not the test executable.
    EXPECT_EQ(read_file(fs::path(image.string() + ".report")), expected);
}

// The program raises its own soft descriptor limit to the hard one; a child started after
// that gets the limit the program was given, soft and hard.
TEST_F(ProcessTest, ChildrenGetTheDescriptorLimitTheProgramWasGiven) {
    rlimit given{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &given), 0);
    // The hard limit has to lie above 512, otherwise raising the soft limit would change nothing.
    ASSERT_GT(given.rlim_max, 512u) << "the hard limit leaves no room to raise";
    // Started as under a session that gives 512.
    given.rlim_cur = 512;
    // Only the soft value is lowered. An unprivileged process could not raise the hard limit
    // again.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &given), 0);

    auto raised = process::raise_descriptor_limit();
    ASSERT_TRUE(raised) << raised.error();
    EXPECT_EQ(*raised, given.rlim_max);
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, given.rlim_max);
    // The limit from before the raise is kept, since getrlimit now returns the raised one and a
    // child could not learn the old value from it.
    const auto recorded = process::inherited_descriptor_limit();
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->soft, 512u);

    auto out =
        run(process::run(std::move(Command("sh").arg("-c").arg("ulimit -Sn; ulimit -Hn").set_stdout(Stdio::piped()))));
    ASSERT_TRUE(out) << out.error();
    // With a hard limit of 4096, this program now runs at 4096, while the child prints 512 for
    // soft and 4096 for hard.
    EXPECT_EQ(out->stdout_text, fmt::format("512\n{}\n", given.rlim_max));
}
