// The PostgreSQL server module against Debian's PostgreSQL 15: initdb once, password
// logins, stale postmaster.pid, readiness, early exit and the bounded stop.
// PostgreSQL refuses to run as root: run this as an unprivileged user.

#include "stacks/postgres.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/net.hpp"
#include "core/process.hpp"
#include "core/testing.hpp"
#include "support/files.hpp"
#include "support/impostor.hpp"
#include "support/test_env.hpp"

namespace orvik::postgres {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::file_mode;
using testing::wait_process_gone;

constexpr const char* kPsql = "/usr/lib/postgresql/15/bin/psql";

// The processes whose parent is `pid` (the server's helper processes).
std::vector<int> children_of(int pid) {
    std::vector<int> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == pid) out.push_back(std::stoi(name));
    }
    return out;
}

class PostgresTest : public testing::AppTest {
protected:
    void SetUp() override {
        if (::geteuid() == 0) GTEST_SKIP() << "PostgreSQL refuses to run as root; use scripts/as-test-user.sh";
        data_ = tmp_.path() / "project" / "pgdata";
        auto port = net::pick_free_port();
        ASSERT_TRUE(port) << port.error();
        port_ = *port;
    }

    // The program never removes a socket directory; the tests clean up after themselves.
    void TearDown() override {
        std::error_code ec;
        if (!data_.empty()) fs::remove_all(socket_dir(data_), ec);
    }

    static Timings fast() {
        Timings t;
        t.ready_within = 120s;
        t.probe_pause = 50ms;
        t.stop_grace = 30s;
        return t;
    }
    Postgres make(std::string password = "s3cret-pw", Timings t = fast()) {
        auto pg = Postgres::create(app_, data_, port_, "orvik", std::move(password), t);
        EXPECT_TRUE(pg) << pg.error();
        return std::move(*pg);
    }
    Status initdb(Postgres& pg) { return async::block_on(rt_, pg.initdb_if_needed()); }
    Status start(Postgres& pg) { return async::block_on(rt_, pg.start()); }
    void stop(Postgres& pg) { async::block_on(rt_, pg.stop()); }

    // Runs a query with psql over TCP; nullopt password sends none.
    Result<process::Output> psql(std::optional<std::string> password, std::string query = "SELECT 1") {
        process::Command cmd(kPsql);
        cmd.args(std::vector<std::string>{"-X", "-w", "-h", "127.0.0.1", "-p", std::to_string(port_), "-U", "orvik",
                                          "-d", "postgres", "-tAc", query})
            .env_remove("PGPASSFILE")
            .set_stdout(process::Stdio::piped())
            .set_stderr(process::Stdio::piped());
        if (password)
            cmd.env("PGPASSWORD", *password);
        else
            cmd.env_remove("PGPASSWORD").env("PGPASSFILE", "/nonexistent");
        return async::block_on(rt_, process::run(std::move(cmd), 30s));
    }

    // TCP readiness comes before the server takes logins (and, after a kill, before its
    // recovery ends): retry while it says so.
    void wait_accepting_logins() {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto r = psql("s3cret-pw");
            if (r && r->status.success()) return;
            const bool starting = r && (r->stderr_text.find("starting up") != std::string::npos ||
                                        r->stderr_text.find("not yet accepting connections") != std::string::npos);
            if (!starting) {
                ADD_FAILURE() << (r ? r->stderr_text : r.error().render());
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "server did not take logins";
    }

    fs::path data_;
    std::uint16_t port_ = 0;
    async::Runtime rt_;
};

TEST_F(PostgresTest, FirstStartInitialisesAndPasswordIsRequired) {
    {
        log::Capture cap;
        Postgres pg = make();
        ASSERT_TRUE(initdb(pg));
        EXPECT_TRUE(cap.contains("running initdb"));
        EXPECT_TRUE(fs::exists(data_ / "PG_VERSION"));
        // The one-run password file is gone and nothing else was left beside the cluster.
        for (const auto& e : fs::directory_iterator(data_.parent_path())) EXPECT_EQ(e.path(), data_);

        ASSERT_TRUE(start(pg));
        EXPECT_TRUE(cap.contains(fmt::format("postgres ready on 127.0.0.1:{}", port_)));
        const auto sockets = socket_dir(data_);
        EXPECT_EQ(file_mode(sockets), 0700u);

        wait_accepting_logins();
        EXPECT_TRUE(fs::exists(fmt::format("{}/.s.PGSQL.{}", sockets, port_)));
        auto good = psql("s3cret-pw");
        ASSERT_TRUE(good) << good.error();
        EXPECT_TRUE(good->status.success()) << good->stderr_text;
        EXPECT_EQ(good->stdout_text, "1\n");
        for (std::optional<std::string> bad : {std::optional<std::string>("wrong"), std::optional<std::string>()}) {
            auto refused = psql(bad);
            ASSERT_TRUE(refused) << refused.error();
            EXPECT_FALSE(refused->status.success()) << "password " << bad.value_or("<none>");
        }
        // Over the Unix-domain socket, too.
        process::Command local(kPsql);
        local
            .args(std::vector<std::string>{"-X", "-w", "-h", sockets, "-p", std::to_string(port_), "-U", "orvik", "-d",
                                           "postgres", "-tAc", "SELECT 1"})
            .env("PGPASSWORD", "wrong")
            .set_stdout(process::Stdio::null())
            .set_stderr(process::Stdio::null());
        auto out = async::block_on(rt_, process::run(std::move(local), 30s));
        ASSERT_TRUE(out) << out.error();
        EXPECT_FALSE(out->status.success());

        const int pid = *pg.pid();
        log::Capture stop_cap;
        stop(pg);
        EXPECT_TRUE(stop_cap.contains("stopping postgres"));
        EXPECT_FALSE(stop_cap.contains("SIGKILL"));
        EXPECT_FALSE(testing::process_alive(pid));
        EXPECT_FALSE(pg.has_child());
    }
    // Second start: the cluster is kept, initdb does not run, the password still works.
    log::Capture cap;
    Postgres pg = make();
    ASSERT_TRUE(initdb(pg));
    EXPECT_TRUE(cap.contains("pgdata already initialised"));
    EXPECT_FALSE(cap.contains("running initdb"));
    ASSERT_TRUE(start(pg));
    wait_accepting_logins();

    auto twice = start(pg);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().render(), "postgres already started");
    stop(pg);
    stop(pg);  // nothing held: nothing happens
}

// Whatever is at the socket folder's shared path and is not a private folder of ours is left
// alone: the server gets a fresh private folder instead.
TEST_F(PostgresTest, ASocketFolderThatIsNotOursIsReplacedByAFreshOne) {
    const fs::path elsewhere = tmp_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, socket_dir(data_));
    log::Capture cap;
    Postgres pg = make();
    ASSERT_TRUE(initdb(pg));
    ASSERT_TRUE(start(pg));
    const std::string sockets = pg.socket_directory();
    EXPECT_TRUE(sockets.starts_with(socket_dir(data_) + "-")) << sockets;
    EXPECT_EQ(file_mode(sockets), 0700u);
    EXPECT_TRUE(fs::exists(fmt::format("{}/.s.PGSQL.{}", sockets, port_)));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_TRUE(cap.contains("postgres socket folder is not ours, using a fresh one"));
    stop(pg);
    std::error_code ec;
    fs::remove_all(sockets, ec);
}

TEST_F(PostgresTest, StalePostmasterPidAndEarlyExit) {
    {
        Postgres pg = make();
        ASSERT_TRUE(initdb(pg));
    }
    // A postmaster.pid naming a process that is gone is removed and the server starts.
    std::ofstream(data_ / "postmaster.pid") << "2147483647\n" << data_.string() << "\n";
    {
        log::Capture cap;
        Postgres pg = make();
        ASSERT_TRUE(start(pg));
        EXPECT_TRUE(cap.contains("removed stale postmaster.pid pid=2147483647"));
        stop(pg);
    }
    // One naming a live process stays; the server then refuses to start and exits, which
    // ends the wait at once with its exit status instead of after the deadline. (Not our
    // own pid: the server tolerates its parent's.)
    process::Command sleeper("sleep");
    sleeper.arg("60").kill_on_drop();
    auto other = sleeper.spawn();
    ASSERT_TRUE(other) << other.error();
    std::ofstream(data_ / "postmaster.pid") << *other->id() << "\n" << data_.string() << "\n";
    Postgres pg = make("s3cret-pw");
    auto r = start(pg);
    ASSERT_FALSE(r);
    // Not "did not accept connections within ...": the wait ended with the exit, and the
    // server's own words say why.
    EXPECT_EQ(r.error().render(),
              "postgres exited with exit status: 1 before accepting connections: FATAL:  lock "
              "file \"postmaster.pid\" already exists");
    EXPECT_TRUE(fs::exists(data_ / "postmaster.pid"));
    EXPECT_TRUE(pg.has_child());  // kept for the caller to discard
}

// Another process on the port (taken after the port check): the server cannot bind and
// exits, and the answer on the port never counted as our server being ready.
TEST_F(PostgresTest, APortAnsweredByAnotherProcessFailsTheStart) {
    Postgres pg = make();
    ASSERT_TRUE(initdb(pg));
    auto impostor = testing::Impostor::listen(port_, "");
    ASSERT_TRUE(impostor) << impostor.error();
    auto r = start(pg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(),
              "postgres exited with exit status: 1 before accepting connections: FATAL:  could not create any TCP/IP "
              "sockets");
}

// A second server on a data folder whose server runs: it exits at once, and the start's error
// ends with the line that names the cause (its first FATAL line, not the HINT after it).
TEST_F(PostgresTest, ASecondServerOnTheFolderSaysWhyItStopped) {
    Postgres first = make();
    ASSERT_TRUE(initdb(first));
    ASSERT_TRUE(start(first));
    auto other_port = net::pick_free_port();
    ASSERT_TRUE(other_port) << other_port.error();
    auto second = Postgres::create(app_, data_, *other_port, "orvik", "s3cret-pw", fast());
    ASSERT_TRUE(second) << second.error();
    auto r = start(*second);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(),
              "postgres exited with exit status: 1 before accepting connections: FATAL:  lock "
              "file \"postmaster.pid\" already exists");
    stop(first);
}

// An initdb that runs out of room (here the size limit of a file, as a full disk would stop
// it) ends with its own words on what it was doing, not "removing data directory", the last
// thing it prints.
TEST_F(PostgresTest, AnInitdbThatRunsOutOfRoomSaysWhy) {
    Postgres pg = make();
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit small = before;
    small.rlim_cur = 1 << 20;  // a WAL segment is 16 MiB
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = initdb(pg);
    ::setrlimit(RLIMIT_FSIZE, &before);
    ASSERT_FALSE(r);
    const std::string text = r.error().render();
    EXPECT_TRUE(text.starts_with("initdb exited with exit status: 1: FATAL:  could not write to file \"pg_wal/"))
        << text;
    EXPECT_TRUE(text.ends_with("\": File too large")) << text;
    EXPECT_FALSE(fs::exists(data_ / "PG_VERSION"));
}

TEST_F(PostgresTest, InitdbRefusesALeftoverDirectory) {
    fs::create_directories(data_);
    std::ofstream(data_ / "leftover") << "x";
    Postgres pg = make();
    auto r = initdb(pg);
    ASSERT_FALSE(r);
    // The finished cluster is not moved over what is there; nothing of it stays behind.
    EXPECT_EQ(r.error().render(), fmt::format("rename {} to {}: Directory not empty",
                                              (data_.parent_path() / ".pgdata.initdb").string(), data_.string()));
    EXPECT_TRUE(fs::exists(data_ / "leftover"));
    EXPECT_FALSE(fs::exists(data_ / "PG_VERSION"));
    for (const auto& e : fs::directory_iterator(data_.parent_path())) EXPECT_EQ(e.path(), data_);
}

// An initdb cut off (here by its time limit) leaves nothing that looks like a cluster: the
// next start initialises afresh and the server starts.
TEST_F(PostgresTest, InterruptedInitdbLeavesNoClusterBehind) {
    fs::create_directories(data_);  // as the project's creation leaves it
    {
        Timings t = fast();
        t.initdb_limit = 1ms;
        Postgres pg = make("s3cret-pw", t);
        auto r = initdb(pg);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().render(), "initdb did not finish within 1ms");
        EXPECT_FALSE(fs::exists(data_ / "PG_VERSION"));
        EXPECT_TRUE(fs::is_empty(data_));
        for (const auto& e : fs::directory_iterator(data_.parent_path())) EXPECT_EQ(e.path(), data_);
    }
    // What an interrupted run left beside the data directory is ours and unfinished.
    fs::create_directories(data_.parent_path() / ".pgdata.initdb");
    std::ofstream(data_.parent_path() / ".pgdata.initdb" / "PG_VERSION") << "15\n";
    log::Capture cap;
    Postgres pg = make();
    ASSERT_TRUE(initdb(pg));
    EXPECT_TRUE(cap.contains("running initdb"));
    EXPECT_TRUE(fs::exists(data_ / "PG_VERSION"));
    ASSERT_TRUE(start(pg));
    wait_accepting_logins();
    stop(pg);
}

// A client session does not hold up the stop: fast shutdown ends it, no SIGKILL needed.
TEST_F(PostgresTest, AnOpenSessionDoesNotHoldUpTheStop) {
    Timings t = fast();
    t.stop_grace = 120s;
    Postgres pg = make("s3cret-pw", t);
    ASSERT_TRUE(initdb(pg));
    ASSERT_TRUE(start(pg));
    wait_accepting_logins();
    process::Command session(kPsql);
    session
        .args(std::vector<std::string>{"-X", "-w", "-h", "127.0.0.1", "-p", std::to_string(port_), "-U", "orvik", "-d",
                                       "postgres", "-tAc", "SELECT pg_sleep(600)"})
        .env("PGPASSWORD", "s3cret-pw")
        .set_stdout(process::Stdio::null())
        .set_stderr(process::Stdio::null())
        .kill_on_drop();
    auto user = session.spawn();
    ASSERT_TRUE(user) << user.error();
    bool seen = false;
    for (int i = 0; i < 1200 && !seen; ++i) {
        auto r = psql("s3cret-pw", "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(600)'");
        seen = r && r->stdout_text == "1\n";
        if (!seen) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(seen) << "the session never began";
    const int pid = *pg.pid();
    log::Capture cap;
    stop(pg);
    EXPECT_FALSE(cap.contains("SIGKILL")) << "the open session held up the stop";
    EXPECT_FALSE(testing::process_alive(pid));
}

TEST_F(PostgresTest, DroppedRecordKillsAndStuckServerIsKilledAfterGrace) {
    Postgres first = make();
    ASSERT_TRUE(initdb(first));
    ASSERT_TRUE(start(first));
    wait_accepting_logins();
    int pid = *first.pid();
    const auto helpers = children_of(pid);
    EXPECT_FALSE(helpers.empty());
    {
        Postgres dropped = std::move(first);
    }
    EXPECT_TRUE(wait_process_gone(pid));
    // The killed server's helpers notice and leave; the next start needs them gone.
    for (const int h : helpers) EXPECT_TRUE(wait_process_gone(h));

    Timings t = fast();
    t.stop_grace = 300ms;
    Postgres pg = make("s3cret-pw", t);
    auto started = start(pg);
    ASSERT_TRUE(started) << started.error();
    wait_accepting_logins();
    pid = *pg.pid();
    const auto stuck_helpers = children_of(pid);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);  // a stopped process cannot act on SIGTERM
    log::Capture cap;
    const auto began = std::chrono::steady_clock::now();
    stop(pg);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
    EXPECT_TRUE(cap.contains("postgres did not exit within 300ms, sending SIGKILL"));
    EXPECT_FALSE(testing::process_alive(pid));
    for (const int h : stuck_helpers) EXPECT_TRUE(wait_process_gone(h));
}

}  // namespace
}  // namespace orvik::postgres
