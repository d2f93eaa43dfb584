// The real program whose data directory is not its user's alone: it does not start there.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/display.hpp"
#include "support/test_env.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

[[maybe_unused]] auto* const xvfb = ::testing::AddGlobalTestEnvironment(new orvik::testing::XvfbEnvironment);

TEST(DataDirOwner, AnotherUsersDirectoryOrLinkStopsTheProgramWithAClearError) {
    const bool root = ::geteuid() == 0;
    struct Case {
        std::string name;
        // Puts something in the data directory's place, given the user data directory.
        std::function<void(const fs::path& data_dir)> make;
        std::string said;  // what the error line says, besides "XDG_DATA_HOME"
    };
    std::vector<Case> cases;
    if (root) {
        cases.push_back({"a directory of another user's (nobody's)",
                         [](const fs::path& data_dir) {
                             fs::create_directory(data_dir);
                             ASSERT_EQ(::chown(data_dir.c_str(), 65534, 65534), 0);
                         },
                         "belongs to another user"});
        // Another user's link to a folder of the user's own: its owner could point it elsewhere.
        cases.push_back({"a link of another user's (nobody's)",
                         [](const fs::path& data_dir) {
                             fs::create_directory(data_dir.parent_path() / "mine");
                             fs::create_directory_symlink(data_dir.parent_path() / "mine", data_dir);
                             ASSERT_EQ(::lchown(data_dir.c_str(), 65534, 65534), 0);
                         },
                         "is a link that belongs to another user"});
    } else {
        // The unprivileged user the tests run as cannot give a directory or a link away: a
        // link to the root directory, root's, stands in the data directory's place.
        cases.push_back({"a link to a directory of another user's (root's)",
                         [](const fs::path& data_dir) { fs::create_directory_symlink("/", data_dir); },
                         "belongs to another user"});
    }
    // A file in its place cannot be made a private directory.
    cases.push_back({"a file in its place", [](const fs::path& data_dir) { std::ofstream(data_dir) << "x"; },
                     "cannot make the data directory private"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orvik::testing::TempDir home;
        const fs::path data_dir = home.path() / "data" / "qel.orvik.desktop";
        fs::create_directories(home.path() / "data");
        c.make(data_dir);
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
            said = said || (line.find(c.said) != std::string::npos && line.find("XDG_DATA_HOME") != std::string::npos);
        EXPECT_TRUE(said) << ::testing::PrintToString(child->lines());
        EXPECT_FALSE(fs::exists(pid_file));
        if (fs::exists(data_dir.parent_path() / "mine")) {
            EXPECT_EQ(fs::directory_iterator(data_dir.parent_path() / "mine"), fs::directory_iterator());
        }
    }
}

}  // namespace
