// The pid file: its form, the cases of a previous entry that the start must handle, and the
// entry the start writes.

#include "desktop/lifecycle.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/testing.hpp"
#include "support/test_env.hpp"

namespace orvik::lifecycle {
namespace {

namespace fs = std::filesystem;

// Returns the whole file, or empty text when it cannot be opened.
std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next call reads it.
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; }

// The pid of a process that has ended and been reaped.
pid_t gone_pid() {
    // The child leaves through _exit, which skips the exit handlers and buffers it inherited from
    // the test program. Waiting for it matters: an ended child that is not reaped still has its
    // pid and would look alive to a signal probe.
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

TEST(PidEntry, RendersCompactInMemberOrder) {
    EXPECT_EQ(render_entry({12, 12, 1700000000}), R"({"pid":12,"pgid":12,"started_at_unix_secs":1700000000})");
    // Rendering does not judge the values; negative and zero numbers are written as they are.
    EXPECT_EQ(render_entry({-1, 0, 0}), R"({"pid":-1,"pgid":0,"started_at_unix_secs":0})");
}

TEST(PidEntry, ParsesAnyOrderAndRefusesEverythingElse) {
    // Members may come in any order and unknown ones are skipped, even nested. A repeated member
    // is refused although both values agree, and so is text after the object. The limits are tried
    // on both sides: 2147483647 is the largest pid and 2147483648 fails, -2147483648 is the
    // smallest group and -2147483649 fails, and the start time ends at 2^64 - 1.
    struct Case {
        const char* text;
        std::optional<PidEntry> want;
    } cases[] = {
        {R"({"pid":5,"pgid":6,"started_at_unix_secs":7})", PidEntry{5, 6, 7}},
        {R"({"started_at_unix_secs":7,"pgid":6,"pid":5})", PidEntry{5, 6, 7}},
        {R"({ "pid" : 5 , "pgid":-6, "started_at_unix_secs":18446744073709551615, "extra":{"x":[1]} })",
         PidEntry{5, -6, 18446744073709551615ull}},
        {R"({"pid":2147483647,"pgid":-2147483648,"started_at_unix_secs":0})", PidEntry{2147483647, INT32_MIN, 0}},
        {"", std::nullopt},
        {"{}", std::nullopt},
        {R"({"pid":5,"started_at_unix_secs":7})", std::nullopt},
        {R"({"pid":2147483648,"pgid":6,"started_at_unix_secs":7})", std::nullopt},
        {R"({"pid":5,"pgid":-2147483649,"started_at_unix_secs":7})", std::nullopt},
        {R"({"pid":5,"pgid":6,"started_at_unix_secs":-1})", std::nullopt},
        {R"({"pid":5,"pgid":6,"started_at_unix_secs":18446744073709551616})", std::nullopt},
        {R"({"pid":5,"pid":5,"pgid":6,"started_at_unix_secs":7})", std::nullopt},
        {R"({"pid":"5","pgid":6,"started_at_unix_secs":7})", std::nullopt},
        {R"({"pid":5.5,"pgid":6,"started_at_unix_secs":7})", std::nullopt},
        {R"({"pid":5,"pgid":6,"started_at_unix_secs":7} x)", std::nullopt},
        {"null", std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = parse_entry(c.text);
        if (c.want) {
            ASSERT_TRUE(got) << c.text << ": " << got.error().render();
            EXPECT_EQ(*got, *c.want) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            // The message names the type as "struct PidEntry"; a doubled word would mean the
            // prefix was added twice.
            EXPECT_EQ(got.error().render().find("struct struct"), std::string::npos) << got.error();
        }
    }
    // Column 4 is the last character of "null".
    EXPECT_EQ(parse_entry("null").error().render(), "invalid type: null, expected struct PidEntry at line 1 column 4");
}

TEST(PidFilePath, FixedWhateverTheEnvironmentSays) {
    // The variable the tests' build of the program reads; the program itself does not.
    ::setenv("ORVIK_PID_FILE", "/x/y.pid", 1);
    EXPECT_EQ(pidfile_path(), fs::path("/tmp/orvik-desktop.pid"));
    ::unsetenv("ORVIK_PID_FILE");
    EXPECT_EQ(pidfile_path(), fs::path("/tmp/orvik-desktop.pid"));
}

class PidFileTest : public ::testing::Test {
protected:
    // Must stay above path_: members are initialised in the order of their declaration, and path_
    // is built from this directory.
    testing::TempDir tmp_;
    fs::path path_ = tmp_.path() / "orvik-desktop.pid";
};

TEST_F(PidFileTest, NoFileSignalsNothingAndTheNewEntryIsWritten) {
    log::Capture capture;
    // True means that the start may write its entry at this path, not that a previous one was
    // found. False is the answer for a path that is not ours, such as a link or a directory.
    EXPECT_TRUE(recover_previous(path_));
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_FALSE(fs::exists(path_));
    write_pidfile(path_);
    auto entry = parse_entry(read(path_));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->pid, ::getpid());
    EXPECT_EQ(entry->pgid, ::getpgrp());
    // This bound lies in 2020, so a zero or a time counted from boot would fail.
    EXPECT_GT(entry->started_at_unix_secs, 1'600'000'000u);
    EXPECT_EQ(read(path_), render_entry(*entry));
}

TEST_F(PidFileTest, WrittenPrivateWhateverTheUmask) {
    // With a umask of 0 nothing is masked out, so the 0600 must come from write_pidfile itself.
    // The old mask is restored before the first assertion, so that a failure cannot leave it
    // changed for other tests.
    const mode_t old = ::umask(0);
    write_pidfile(path_);
    ::umask(old);
    struct stat st{};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // An older file with wider permissions is narrowed when it is rewritten.
    ::chmod(path_.c_str(), 0666);
    write_pidfile(path_);
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(PidFileTest, UnparsableFilesAreDeletedWithoutSignals) {
    // The last text holds 2^32 as its pid, which cut down to 32 bits would become 0. It must be
    // refused as out of range, not shortened.
    for (std::string text : {std::string(), std::string("{}"), std::string(R"({"pid":1,"started_at_unix_secs":0})"),
                             std::string(R"({"pid":4294967296,"pgid":1,"started_at_unix_secs":0})")}) {
        put(path_, text);
        log::Capture capture;
        EXPECT_TRUE(recover_previous(path_)) << text;
        EXPECT_FALSE(fs::exists(path_)) << text;
        EXPECT_TRUE(capture.lines().empty()) << text;
    }
}

TEST_F(PidFileTest, GoneProcessWithAnEmptyGroupLogsKilledOkFalse) {
    // The child did not make a group of its own, so no group has its pid as number and the signal
    // finds nobody. The sweep is still logged, with killed_ok=false, and the file is removed.
    const pid_t pid = gone_pid();
    put(path_, render_entry({pid, pid, 1}));
    log::Capture capture;
    EXPECT_TRUE(recover_previous(path_));
    EXPECT_FALSE(fs::exists(path_));
    ASSERT_EQ(capture.lines().size(), 1u);
    const std::string line = capture.lines()[0];
    EXPECT_NE(line.find("INFO"), std::string::npos) << line;
    EXPECT_NE(line.find("orvik_desktop_lib::lifecycle"), std::string::npos) << line;
    EXPECT_NE(line.find("swept stale sidecar process group from previous Orvik.app crash"), std::string::npos) << line;
    EXPECT_NE(line.find("pgid=" + std::to_string(pid)), std::string::npos) << line;
    EXPECT_NE(line.find("killed_ok=false"), std::string::npos) << line;
}

TEST_F(PidFileTest, GoneProcessWithoutAPositiveGroupSignalsNothing) {
    // Signalling a group through kill means negating its number: 0 would reach the caller's own
    // group, -1 would turn into process 1, and INT32_MIN has no positive counterpart in 32 bits.
    for (int pgid : {0, -1, INT32_MIN}) {
        put(path_, render_entry({gone_pid(), pgid, 1}));
        log::Capture capture;
        EXPECT_TRUE(recover_previous(path_));
        EXPECT_FALSE(fs::exists(path_)) << pgid;
        EXPECT_TRUE(capture.lines().empty()) << pgid;
    }
}

TEST_F(PidFileTest, LivePreviousInstanceIsLeftAlone) {
    // This test process stands in for a previous instance that still runs.
    put(path_, render_entry({::getpid(), ::getpgrp(), 1}));
    log::Capture capture;
    // A live previous instance does not stop the new start, so the answer is still true.
    EXPECT_TRUE(recover_previous(path_));
    EXPECT_TRUE(fs::exists(path_));  // overwritten by the new entry afterwards
    ASSERT_EQ(capture.lines().size(), 1u);
    const std::string line = capture.lines()[0];
    EXPECT_NE(line.find("WARN"), std::string::npos) << line;
    EXPECT_NE(line.find("previous Orvik.app appears alive, leaving its sidecars alone"), std::string::npos) << line;
    EXPECT_NE(line.find("prev_pid=" + std::to_string(::getpid())), std::string::npos) << line;
}

TEST_F(PidFileTest, ALinkOrAForeignFileIsNeitherSignalledRemovedNorWritten) {
    const fs::path target = tmp_.path() / "target";
    const pid_t gone = gone_pid();
    // The entry is well formed and names a gone process. If the link were followed, a sweep would
    // be logged, so the empty log below shows that it was not.
    put(target, render_entry({gone, gone, 1}));
    fs::create_symlink(target, path_);
    log::Capture capture;
    EXPECT_FALSE(recover_previous(path_));
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_TRUE(capture.lines().empty());
    // The start writes nothing through it either.
    const std::string before = read(target);
    write_pidfile(path_);
    EXPECT_EQ(read(target), before);

    fs::remove(path_);
    fs::create_directory(path_);
    EXPECT_FALSE(recover_previous(path_));
    EXPECT_TRUE(fs::is_directory(path_));

    // For root, /etc/passwd would be a file of its own, and recover_previous deletes its own files
    // when they do not parse. This part therefore runs only for other users.
    if (::geteuid() != 0) {
        // A file of another user (root's).
        struct stat st{};
        ASSERT_EQ(::stat("/etc/passwd", &st), 0);
        // Ends the test before the call below if the file turns out to belong to this user.
        ASSERT_NE(st.st_uid, ::geteuid());
        EXPECT_FALSE(recover_previous("/etc/passwd"));
    }
}

TEST_F(PidFileTest, InstallWritesTheFileItIsGivenAndCleanupRemovesItIgnoringAMissingOne) {
    // In a child process: install makes its caller lead a process group of its own.
    const pid_t pid = ::fork();
    // A failed expectation in the child would not reach the parent, so the child reports by exit
    // code. _exit also skips the destructors, which leaves the temporary directory to the parent.
    if (pid == 0) {
        install(path_);
        // install also changes what pidfile_path returns. The change stays in the child, so the
        // parent keeps the fixed path.
        if (pidfile_path() != path_) ::_exit(1);
        auto entry = parse_entry(read(path_));
        // A group equal to the pid shows that install made the child a group leader, since a
        // forked child starts in its parent's group.
        if (!entry || entry->pid != ::getpid() || entry->pgid != ::getpid() || !holds_pidfile()) ::_exit(2);
        cleanup_pidfile();
        if (holds_pidfile()) ::_exit(3);
        if (fs::exists(path_)) ::_exit(3);
        // The file is already gone; this call must return quietly for the child to reach exit code
        // 0.
        cleanup_pidfile();
        ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // False if a signal ended the child, in which case there is no exit code to read.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another path, 2: no entry of the child's, 3: not removed";
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(PidFileTest, InstallOnAPathThatIsNotOursWarnsAndHoldsNothingForCleanupToRemove) {
    const fs::path target = tmp_.path() / "target";
    // The target does not exist, so the link dangles and any write through it would create the
    // target.
    fs::create_symlink(target, path_);
    const pid_t pid = ::fork();
    if (pid == 0) {
        log::Capture capture;
        install(path_);
        if (holds_pidfile()) ::_exit(1);
        if (!capture.contains("the pid file is not ours") || !capture.contains("path=" + path_.string()) ||
            !capture.contains("WARN"))
            ::_exit(2);
        cleanup_pidfile();
        // is_symlink looks at the link itself; exists would follow it and report false even while
        // the link is still there.
        if (!fs::is_symlink(path_) || fs::exists(target)) ::_exit(3);
        ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: holds a pid file, 2: no warning naming the path, 3: the link was touched";
}

}  // namespace
}  // namespace orvik::lifecycle
