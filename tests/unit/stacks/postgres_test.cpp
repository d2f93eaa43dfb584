// The pure parts of the PostgreSQL server module: socket directory, postmaster.pid rules
// and command lines.

#include "stacks/postgres.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/testing.hpp"
#include "shell/testing.hpp"
#include "support/files.hpp"
#include "support/test_env.hpp"

namespace orvik::postgres {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The directory name is derived from the path after it is reduced to its components: repeated
// slashes, "." parts and a trailing slash drop out, so each spelling below gives the same eight
// hex digits.
TEST(PostgresSocketDir, KnownValueAndEquivalentSpellings) {
    EXPECT_EQ(socket_dir("/srv/data/projects/demo/pgdata"), "/tmp/orvik-pg-5fc7fd84");
    for (const char* same : {"/srv//data/projects/demo/./pgdata/", "//srv/data/projects/demo/pgdata//",
                             "/srv/./data/projects/demo/pgdata/."}) {
        EXPECT_EQ(socket_dir(same), "/tmp/orvik-pg-5fc7fd84") << same;
    }
    // ".." is an ordinary component, and chunk boundaries count.
    EXPECT_NE(socket_dir("/srv/data/projects/demo/../demo/pgdata"), "/tmp/orvik-pg-5fc7fd84");
    // With the separators dropped, "dem" + "opgdata" and "demo" + "pgdata" would both read
    // "demopgdata". The two must differ, or two data directories could end up sharing one socket
    // directory.
    EXPECT_NE(socket_dir("/srv/data/projects/dem/opgdata"), "/tmp/orvik-pg-5fc7fd84");
}

// The fixed prefix "/tmp/orvik-pg-" is 14 characters long and eight hex digits follow, which makes
// 22. A short name matters because Unix socket paths have a small length limit.
TEST(PostgresSocketDir, AlwaysTwentyTwoCharactersWithLeadingZeros) {
    // Padding is exercised only if some value starts with a zero digit. This flag proves that at
    // least one of the 200 paths gave such a value, so the length check did not pass by luck.
    bool saw_leading_zero = false;
    for (int i = 0; i < 200; ++i) {
        const std::string dir = socket_dir("/home/u/projects/p" + std::to_string(i) + "/pgdata");
        ASSERT_EQ(dir.size(), 22u) << dir;
        // Position 14 is the first character after the prefix. From there on only lowercase hex
        // digits are accepted.
        ASSERT_EQ(dir.find_first_not_of("0123456789abcdef", 14), std::string::npos) << dir;
        saw_leading_zero = saw_leading_zero || dir[14] == '0';
    }
    EXPECT_TRUE(saw_leading_zero);
}

// Only the first line counts, with blanks and a carriage return around it trimmed. What remains
// must be a whole signed 32-bit number: 2147483647 parses, 2147483648 overflows to nullopt, and
// "12a" is refused rather than read as 12. An empty first line gives nullopt even when a number
// stands on the second.
TEST(PostgresPostmasterPid, ParsesFirstLine) {
    struct Case {
        std::string_view text;
        std::optional<std::int32_t> pid;
    } cases[] = {
        {"  4242\r\n/var/lib/pg\n", 4242},
        {"4242", 4242},
        {"+17\n", 17},
        {"-5\n", -5},
        {"0\n", 0},
        {"2147483647\n", 2147483647},
        {"-2147483648\n", -2147483648},
        {"2147483648\n", std::nullopt},
        {"12a\n", std::nullopt},
        {"not a number\n", std::nullopt},
        {"\n4242\n", std::nullopt},
        {"", std::nullopt},
        {"+\n", std::nullopt},
        {"1 2\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_postmaster_pid(c.text), c.pid) << c.text;
}

TEST(PostgresPostmasterPid, ReadyOnlyWhenItNamesTheServerAndSaysReady) {
    // These are the first seven lines of the file, with the pid on line one. The status is the
    // eighth line, so `head` on its own describes a server that has not written its status yet.
    const std::string head = "4242\n/data\n1700000000\n5432\n/tmp/s\n127.0.0.1\n  5432001  0\n";
    struct Case {
        std::string text;
        pid_t pid;
        bool ready;
    } cases[] = {
        {head + "ready   \n", 4242, true},
        {head + "ready   ", 4242, true},
        {head + "ready   \n", 4243, false},
        {head + "starting\n", 4242, false},
        {head + "stopping\n", 4242, false},
        {head, 4242, false},
        {"4242\n", 4242, false},
        {"", 4242, false},
    };
    // Both conditions must hold. A "ready" status under pid 4242 does not count for process 4243,
    // so a file left by another server is not taken for the one being waited on.
    for (const auto& c : cases) EXPECT_EQ(postmaster_reports_ready(c.text, c.pid), c.ready) << c.text;
}

TEST(PostgresPostmasterPid, StaleFileRules) {
    TempDir tmp;
    const fs::path file = tmp.path() / "postmaster.pid";

    // Left in place, nothing logged: unparsable, zero, negative.
    for (const char* text : {"garbage\n", "0\n", "-12\n"}) {
        // Zero and negative numbers do parse, as the table above shows, but they name no single
        // process, so they are no evidence that the file is stale.
        write_file(file, text);
        log::Capture cap;
        clear_stale_postmaster_pid(tmp.path());
        EXPECT_TRUE(fs::exists(file)) << text;
        EXPECT_TRUE(cap.lines().empty()) << text;
    }

    // A live process, even one that is not a server, keeps the file.
    write_file(file, std::to_string(::getpid()) + "\n");
    {
        // The pid written is that of the test process itself, which is certain to be alive during
        // the call.
        log::Capture cap;
        clear_stale_postmaster_pid(tmp.path());
        EXPECT_TRUE(fs::exists(file));
        EXPECT_TRUE(cap.contains("postmaster.pid names a live process — leaving alone"));
    }

    // A process that does not exist: removed.
    write_file(file, "  2147483647\r\n");
    {
        // 2147483647 lies far above the highest pid Linux hands out, so no process can have it.
        // The blanks and the carriage return around it show that trimming applies here too.
        log::Capture cap;
        clear_stale_postmaster_pid(tmp.path());
        EXPECT_FALSE(fs::exists(file));
        EXPECT_TRUE(cap.contains("removed stale postmaster.pid pid=2147483647"));
    }

    // No file at all: nothing happens.
    log::Capture cap;
    // This relies on the step before having removed the file.
    clear_stale_postmaster_pid(tmp.path());
    EXPECT_TRUE(cap.lines().empty());
}

TEST(PostgresCommandLines, InitdbAndServer) {
    // Order counts in this comparison, and the program name is not part of the list. The password
    // is passed by file, which keeps it off the command line, where other users could read it.
    EXPECT_EQ(initdb_args("/d/pgdata", "orvik", "/d/.pgdata.pwfile-x"),
              (std::vector<std::string>{"--pgdata", "/d/pgdata", "--username", "orvik", "--auth-host=scram-sha-256",
                                        "--auth-local=scram-sha-256", "--pwfile=/d/.pgdata.pwfile-x", "--encoding=UTF8",
                                        "--no-locale", "--no-sync"}));
    // TCP listens on the loopback address only, and -k places the Unix socket in the directory
    // given.
    EXPECT_EQ(server_args("/d/pgdata", 54321, "/tmp/orvik-pg-0000abcd"),
              (std::vector<std::string>{"-D", "/d/pgdata", "-h", "127.0.0.1", "-p", "54321", "-k",
                                        "/tmp/orvik-pg-0000abcd"}));
}

TEST(PostgresCreate, ReportsTheFirstMissingProgram) {
    TempDir tmp;
    AppHandle app = testing::make_app(tmp.path());
    // The dev resource directory has both programs: creation succeeds and starts nothing.
    auto ok = Postgres::create(app, tmp.path() / "pgdata", 5432, "orvik", "pw");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_FALSE(ok->has_child());

    // An empty resource directory: the server program is looked up first.
    auto service = std::make_shared<shell::PathService>("qel.orvik.desktop", "Orvik");
    // The test does not create this folder, so both programs are absent and the error shows which
    // one is looked up first.
    orvik::shell::PathServiceSeams::set_resource_dir(*service, tmp.path() / "empty-resources");
    AppHandle bare(service);
    auto missing = Postgres::create(bare, tmp.path() / "pgdata", 5432, "orvik", "pw");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().render(),
              "missing postgres binary: " +
                  (tmp.path() / "empty-resources/resources/runtime/postgres-linux-amd64/bin/postgres").string());
}

// initdb's own words reach the error of its step: run as root it refuses with a line on its
// standard error and exit status 1, and the page is to learn that line, not only the status.
TEST(PostgresInitdb, AFailureCarriesTheLastLineOfItsStandardError) {
    TempDir tmp;
    // The first "resources" is the resource directory set below; the second belongs to the path of
    // the programs inside it.
    const fs::path bin = tmp.path() / "resources/resources/runtime/postgres-linux-amd64/bin";
    fs::create_directories(bin);
    write_file(bin / "postgres", "#!/bin/sh\nexit 0\n");
    write_file(bin / "initdb",
               "#!/bin/sh\necho 'The files belonging to this database system' \n"
               "echo 'initdb: error: cannot be run as root' >&2\n"
               "printf 'initdb: hint: Please log in as the unprivileged user.\\n  \\n' >&2\n"
               "exit 1\n");
    // Starting a script directly needs its execute bit.
    fs::permissions(bin / "postgres", fs::perms(0755));
    fs::permissions(bin / "initdb", fs::perms(0755));
    auto service = std::make_shared<shell::PathService>("qel.orvik.desktop", "Orvik");
    orvik::shell::PathServiceSeams::set_resource_dir(*service, tmp.path() / "resources");
    AppHandle app(service);
    auto pg = Postgres::create(app, tmp.path() / "pgdata", 5432, "orvik", "pw");
    ASSERT_TRUE(pg) << pg.error();
    async::Runtime rt;
    // The call yields an asynchronous task, and block_on runs it to its end on this runtime.
    // Nothing has created pgdata, so initdb does have to run.
    auto r = async::block_on(rt, pg->initdb_if_needed());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(),
              "initdb exited with exit status: 1: initdb: hint: Please log in as the unprivileged user.");
}

// The line that names a failure's cause: PostgreSQL's first FATAL or PANIC line, from its
// severity on; else the last line.
TEST(PostgresCause, TheFirstFatalOrPanicLineElseTheLast) {
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        std::string cause;
    };
    // Whatever precedes the severity on its line is cut, be it a timestamp or initdb's progress
    // text. Position decides, not rank: the earlier PANIC beats the later FATAL. Without either,
    // the last line that is not blank is taken, and blank lines alone give an empty text.
    const std::vector<Case> cases = {
        {"a FATAL line before its HINT",
         {"2024-01-01 00:00:00.000 UTC [7] FATAL:  lock file \"postmaster.pid\" already exists",
          "2024-01-01 00:00:00.000 UTC [7] HINT:  Is another postmaster (PID 6) running in data directory \"/d\"?"},
         "FATAL:  lock file \"postmaster.pid\" already exists"},
        {"initdb's bootstrap run",
         {"running bootstrap script ... 2024-01-01 00:00:00.000 UTC [8] FATAL:  could not write to file "
          "\"pg_wal/xlogtemp.8\": No space left on device",
          "child process exited with exit code 1", "initdb: removing data directory \"/d\""},
         "FATAL:  could not write to file \"pg_wal/xlogtemp.8\": No space left on device"},
        {"the first of two",
         {"LOG:  starting", "PANIC:  could not write to log file", "FATAL:  later", "LOG:  shut down"},
         "PANIC:  could not write to log file"},
        {"a FATAL line with no prefix", {"FATAL:  role does not exist", "  "}, "FATAL:  role does not exist"},
        {"no FATAL line",
         {"initdb: error: cannot be run as root", "initdb: hint: log in as another user", "\t"},
         "initdb: hint: log in as another user"},
        {"FATAL inside a word is no severity", {"NOTFATAL: x", "last"}, "last"},
        {"nothing but blanks", {" ", ""}, ""},
    };
    for (const Case& c : cases) {
        // A new collector for each case keeps a FATAL line found in one from carrying over to the
        // next. Lines are added in the order they were printed, on which both "first" and "last"
        // depend.
        process::FailureLine said(cause_in_line);
        for (const std::string& line : c.lines) said.add(line);
        EXPECT_EQ(said.text(), c.cause) << c.name;
    }
}

}  // namespace
}  // namespace orvik::postgres
