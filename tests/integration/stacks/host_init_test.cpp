// Database preparation against a real PostgreSQL 15 server and the Host bundle's script
// stand-ins. PostgreSQL refuses to run as root: run this as an unprivileged user.

#include "stacks/host_init.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/net.hpp"
#include "core/process.hpp"
#include "core/testing.hpp"
#include "stacks/postgres.hpp"
#include "support/test_env.hpp"

namespace orvik::host_init {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Serves three ends: the cluster is created with it, db() and query() log in with it, and the
// first test searches every captured log line for it.
constexpr const char* kPassword = "0123456789abcdef0123456789abcdef";

// One server for the whole suite: starting a cluster costs about a second.
class HostInitTest : public ::testing::Test {
protected:
    // Under root this returns at once and leaves all the pointers null, which is harmless because
    // SetUp then skips each test. Otherwise the order matters: the app needs the directory's path,
    // and the cluster needs the app and the port. A failed ASSERT ends the setup early, so pg_ may
    // still be null at teardown.
    static void SetUpTestSuite() {
        if (::geteuid() == 0) return;
        tmp_ = new TempDir();
        app_ = new AppHandle(testing::make_app(tmp_->path()));
        rt_ = new async::Runtime();
        port_ = *net::pick_free_port();
        auto pg = postgres::Postgres::create(*app_, tmp_->path() / "p1" / "pgdata", port_, "orvik", kPassword);
        ASSERT_TRUE(pg) << pg.error();
        pg_ = new postgres::Postgres(std::move(*pg));
        ASSERT_TRUE(async::block_on(*rt_, pg_->initdb_if_needed()));
        ASSERT_TRUE(async::block_on(*rt_, pg_->start()));
    }
    // The server is stopped first, while the runtime that drives the stop still exists; the
    // objects then go in the reverse order of their creation. After a root run every pointer is
    // null, and deleting null does nothing.
    static void TearDownTestSuite() {
        if (pg_) {
            async::block_on(*rt_, pg_->stop());
            std::error_code ec;
            // The path is asked of pg_, so this must come before it is deleted. The error_code
            // overload keeps a failed removal from throwing out of the teardown.
            fs::remove_all(postgres::socket_dir(pg_->data_dir()), ec);
        }
        delete pg_;
        delete rt_;
        delete app_;
        delete tmp_;
    }
    void SetUp() override {
        if (::geteuid() == 0) GTEST_SKIP() << "PostgreSQL refuses to run as root; use scripts/as-test-user.sh";
    }
    // The environment belongs to the whole process, so a mode left set would make the scripts of
    // the next test fail too.
    void TearDown() override {
        ::unsetenv("ORVIK_STANDIN_ENSURE_DB_MODE");
        ::unsetenv("ORVIK_STANDIN_INIT_MODE");
    }

    // The password is a parameter so that one test can log in with a wrong one; the rest always
    // points at the suite's cluster.
    static HostDb db(std::string password = kPassword) {
        return HostDb{.host = "127.0.0.1",
                      .user = "orvik",
                      .password = std::move(password),
                      .database = "orvik_host",
                      .port = port_};
    }
    // The key given here is the one whose SHA-256 digest the first test looks up in the database,
    // so the two literals must stay equal.
    static Status run_init(const HostDb& d, Timings t = {}) {
        return async::block_on(*rt_, run(*app_, d, "zelk-secret", t));
    }
    // The first column of a one-row query, over TCP with the cluster's password.
    static std::string query(std::string_view database, std::string_view sql) {
        process::Command cmd("/usr/lib/postgresql/15/bin/psql");
        // -X ignores any psqlrc of the user, -w fails instead of prompting for a password, and -tA
        // prints the bare value without header or padding, so the result can be compared with "1"
        // or "t".
        cmd.args(std::vector<std::string>{"-X", "-w", "-h", "127.0.0.1", "-p", std::to_string(port_), "-U", "orvik",
                                          "-d", std::string(database), "-tAc", std::string(sql)})
            .env("PGPASSWORD", kPassword)
            .set_stdout(process::Stdio::piped())
            .set_stderr(process::Stdio::piped());
        auto out = async::block_on(*rt_, process::run(std::move(cmd), 30s));
        // Failures come back as text, so a failing comparison shows psql's own message beside the
        // expected value.
        if (!out) return "error: " + out.error().render();
        if (!out->status.success()) return "error: " + out->stderr_text;
        std::string s = out->stdout_text;
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }

    static inline TempDir* tmp_ = nullptr;
    static inline AppHandle* app_ = nullptr;
    static inline async::Runtime* rt_ = nullptr;
    static inline postgres::Postgres* pg_ = nullptr;
    static inline std::uint16_t port_ = 0;
};

TEST_F(HostInitTest, CreatesDatabaseAndSchemaAndRepeatsHarmlessly) {
    // The second round finds the database and its schema already there and must succeed all the
    // same.
    for (int round = 0; round < 2; ++round) {
        log::Capture cap;
        auto r = run_init(db());
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(cap.contains("ensuring database orvik_host"));
        EXPECT_TRUE(cap.contains("initializing schema for orvik_host"));
        for (const auto& line : cap.lines()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    }
    EXPECT_EQ(query("postgres", "SELECT count(*) FROM pg_database WHERE datname = 'orvik_host'"), "1");
    EXPECT_EQ(query("orvik_host", "SELECT value FROM orvik_host_meta WHERE key = 'schema_version'"), "1");
    // The schema script received the key (it keeps only its digest).
    EXPECT_EQ(query("orvik_host",
                    "SELECT value = encode(sha256('zelk-secret'), 'hex') FROM orvik_host_meta "
                    "WHERE key = 'zelk_key_sha256'"),
              "t");
}

TEST_F(HostInitTest, ScriptFailuresCarryTheContext) {
    // Only the script made to hang (the first one, so no script that must succeed runs under
    // it) gets a short limit.
    struct Case {
        const char* variable;
        const char* mode;
        Duration limit;
        const char* error;
    } cases[] = {
        {"ORVIK_STANDIN_ENSURE_DB_MODE", "exit=3", 10min,
         "host_init::run: ensure-db.mjs exited with exit status: 3: ORVIK_STANDIN_ENSURE_DB_MODE: exiting with 3"},
        {"ORVIK_STANDIN_INIT_MODE", "exit=4", 10min,
         "host_init::run: init.mjs exited with exit status: 4: ORVIK_STANDIN_INIT_MODE: exiting with 4"},
        {"ORVIK_STANDIN_ENSURE_DB_MODE", "hang", 500ms, "host_init::run: ensure-db.mjs did not finish within 500ms"},
    };
    // Each row sets one variable only. For exit=4, ensure-db.mjs therefore does its real work
    // before init.mjs fails; for hang, the 500ms limit ends the wait and is the figure shown in
    // the error.
    for (const auto& c : cases) {
        Timings t;
        t.script_limit = c.limit;
        ::setenv(c.variable, c.mode, 1);
        auto r = run_init(db(), t);
        ::unsetenv(c.variable);
        ASSERT_FALSE(r) << c.mode;
        EXPECT_EQ(r.error().render(), c.error);
    }
    // A wrong password: the cluster refuses the script.
    auto r = run_init(db("wrong-password"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), "host_init::run: ensure-db.mjs exited with exit status: 1: psql failed (2)");
}

}  // namespace
}  // namespace orvik::host_init
