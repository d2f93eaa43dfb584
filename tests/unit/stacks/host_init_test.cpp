// The database preparation module without a server: addresses, script names, and how a
// script's end is reported (run with small shell scripts standing in for node).

#include "stacks/host_init.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace orvik::host_init {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

TEST(HostDbAddress, DatabaseAndMaintenanceAddresses) {
    const HostDb db{.host = "127.0.0.1", .user = "orvik", .password = "p@ss", .database = "orvik_host", .port = 5433};
    EXPECT_EQ(db.database_url(), "postgres://orvik:p@ss@127.0.0.1:5433/orvik_host");  // nothing escaped
    EXPECT_EQ(db.admin_database_url(), "postgres://orvik:p@ss@127.0.0.1:5433/postgres");
}

TEST(HostInitScriptName, LastComponentOrPlaceholder) {
    EXPECT_EQ(script_display_name("/r/host/scripts/ensure-db.mjs"), "ensure-db.mjs");
    EXPECT_EQ(script_display_name(fs::path("/r/scripts/bad\xff.mjs")), "?");
}

// run_node with /bin/sh as the "node program": the script is its one argument.
class RunNode : public ::testing::Test {
protected:
    fs::path script(std::string_view name, std::string_view body) {
        const fs::path p = tmp_.path() / name;
        std::ofstream(p) << body;
        return p;
    }
    Status run(const fs::path& program, const fs::path& s, EnvList env = {}, async::Duration limit = 10min) {
        return async::block_on(rt_, run_node(program, s, std::move(env), limit));
    }
    TempDir tmp_;
    async::Runtime rt_;
};

TEST_F(RunNode, ExitStatusesAndEnvironment) {
    const fs::path out = tmp_.path() / "seen";
    const auto ok = script("ok.mjs", "printf '%s|%s' \"$A\" \"$B\" > \"$OUT\"\n");
    ASSERT_TRUE(run("/bin/sh", ok, {{"A", "1"}, {"B", "two words"}, {"OUT", out.string()}}));
    std::string seen;
    std::getline(std::ifstream(out), seen);
    EXPECT_EQ(seen, "1|two words");

    auto r = run("/bin/sh", script("ensure-db.mjs", "exit 3\n"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), "ensure-db.mjs exited with exit status: 3");

    r = run("/bin/sh", script("init.mjs", "kill -9 $$\n"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), "init.mjs exited with signal: 9 (SIGKILL)");
}

// A failed script's error carries the last line it wrote to standard error (blank lines and
// surrounding white space aside); everything it wrote still reaches ours.
TEST_F(RunNode, AFailureCarriesTheLastLineOfStandardError) {
    auto r = run("/bin/sh", script("ensure-db.mjs",
                                   "echo 'connecting' >&2\n"
                                   "echo '  psql: FATAL: password authentication failed  ' >&2\n"
                                   "echo '' >&2\necho 'done' \nexit 1\n"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(),
              "ensure-db.mjs exited with exit status: 1: psql: FATAL: password authentication failed");

    // A last line without its line end, and one far too long for an error text.
    r = run("/bin/sh", script("init.mjs", "printf 'first\\nno line end' >&2; exit 2\n"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), "init.mjs exited with exit status: 2: no line end");
    r = run("/bin/sh", script("init.mjs", "head -c 5000 /dev/zero | tr '\\0' x >&2; exit 2\n"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), "init.mjs exited with exit status: 2: " + std::string(300, 'x'));
}

TEST_F(RunNode, SpawnFailureAndTimeLimit) {
    auto r = run(tmp_.path() / "no-node", script("ensure-db.mjs", "exit 0\n"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), "spawn ensure-db.mjs: No such file or directory");

    r = run("/bin/sh", script("init.mjs", "exec sleep 30\n"), {}, 200ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), "init.mjs did not finish within 200ms");
}

}  // namespace
}  // namespace orvik::host_init
