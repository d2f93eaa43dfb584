// The real program whose data directory belongs to another user: it does not start there.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/display.hpp"
#include "support/test_env.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

[[maybe_unused]] auto* const xvfb = ::testing::AddGlobalTestEnvironment(new orvik::testing::XvfbEnvironment);

TEST(DataDirOwner, AnotherUsersDirectoryStopsTheProgramWithAClearError) {
    orvik::testing::TempDir home;
    const fs::path data_dir = home.path() / "data" / "qel.orvik.desktop";
    fs::create_directories(home.path() / "data");
    if (::geteuid() == 0) {
        // A directory of another user's (nobody's) where the data directory belongs.
        fs::create_directory(data_dir);
        ASSERT_EQ(::chown(data_dir.c_str(), 65534, 65534), 0);
    } else {
        // The unprivileged user the tests run as cannot give a directory away: a link to the
        // root directory, root's, stands in the data directory's place.
        fs::create_directory_symlink("/", data_dir);
    }
    const fs::path pid_file = home.path() / "orvik-desktop.pid";

    auto child = orvik::testing::Child::spawn({orvik::testing::test_program().string()},
                                              {{"HOME", home.path().string()},
                                               {"XDG_DATA_HOME", (home.path() / "data").string()},
                                               {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                                               {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                               {"ORVIK_PID_FILE", pid_file.string()}});
    ASSERT_TRUE(child) << child.error().render();
    const pid_t group = child->pid();
    const int status = child->wait(120s);
    ::killpg(group, SIGKILL);  // anything a program that carried on would have started
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n"
                                                               << ::testing::PrintToString(child->lines());
    bool said = false;
    for (const auto& line : child->lines())
        said = said || (line.find("belongs to another user") != std::string::npos &&
                        line.find("XDG_DATA_HOME") != std::string::npos);
    EXPECT_TRUE(said) << ::testing::PrintToString(child->lines());
    EXPECT_FALSE(fs::exists(pid_file));
}

}  // namespace
