#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "shell/testing.hpp"
#include "stacks/paths.hpp"
#include "stacks/resources.hpp"
#include "support/files.hpp"
#include "support/test_env.hpp"

using namespace orvik;
namespace fs = std::filesystem;

namespace {

class PathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
        ::setenv("HOME", (tmp_.path() / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (tmp_.path() / "xdg").c_str(), 1);
        service_ = std::make_shared<shell::PathService>("qel.orvik.desktop", "Orvik");
        orvik::shell::PathServiceSeams::set_resource_dir(*service_, tmp_.path() / "res");
    }
    void TearDown() override { ::setenv("HOME", saved_home_.c_str(), 1); }

    AppHandle app() const { return AppHandle(service_); }

    orvik::testing::TempDir tmp_;
    std::string saved_home_;
    std::shared_ptr<shell::PathService> service_;
};

}  // namespace

TEST_F(PathsTest, ProjectIdRule) {
    const std::string nul_id("a\0b", 3);
    for (std::string bad : {std::string(""), std::string("a/b"), std::string(".."), std::string("a..b"),
                            std::string("..."), std::string("."), nul_id, std::string("/")}) {
        auto r = paths::project_dir(app(), bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().render(), "invalid project_id");
        EXPECT_EQ(paths::project_logs_dir(app(), bad).error().render(), "invalid project_id");
    }
    const std::string hex64(64, 'a');
    for (std::string good : {std::string("a.b"), hex64, std::string("\xc3\xa9t\xc3\xa9"), std::string(".hidden")}) {
        auto r = paths::project_dir(app(), good);
        ASSERT_TRUE(r) << good;
        EXPECT_EQ(*r, tmp_.path() / "xdg" / "qel.orvik.desktop" / "projects" / good);
    }
    EXPECT_EQ(*paths::project_pgdata_dir(app(), "p1"), tmp_.path() / "xdg/qel.orvik.desktop/projects/p1/pgdata");
    EXPECT_EQ(*paths::project_garage_meta_dir(app(), "p1"),
              tmp_.path() / "xdg/qel.orvik.desktop/projects/p1/garage-meta");
    EXPECT_EQ(*paths::project_garage_data_dir(app(), "p1"),
              tmp_.path() / "xdg/qel.orvik.desktop/projects/p1/garage-data");
}

TEST_F(PathsTest, DataDirRules) {
    ::setenv("XDG_DATA_HOME", "relative/dir", 1);
    EXPECT_EQ(*paths::data_dir(app()), tmp_.path() / "home/.local/share/qel.orvik.desktop");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    auto r = paths::data_dir(app());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outer(), "resolve app_data_dir");
    // The id is checked before anything is resolved.
    EXPECT_EQ(paths::project_dir(app(), "a/b").error().render(), "invalid project_id");
}

TEST_F(PathsTest, DataDirIsMadePrivate) {
    const fs::path dir = *paths::data_dir(app());
    // Created 0700 whatever the creation mask allows.
    ASSERT_TRUE(paths::make_data_dir_private(app()));
    EXPECT_EQ(orvik::testing::file_mode(dir), 0700u);
    // An existing one of ours, readable by others, is tightened; what it holds stays.
    fs::permissions(dir, fs::perms(0755));
    std::ofstream(dir / "kept") << "x";
    ASSERT_TRUE(paths::make_data_dir_private(app()));
    EXPECT_EQ(orvik::testing::file_mode(dir), 0700u);
    EXPECT_TRUE(fs::exists(dir / "kept"));
    // A link of the user's own in its place is followed: the folder it leads to is tightened,
    // the link itself is left as it is.
    fs::remove_all(dir);
    fs::create_directories(tmp_.path() / "elsewhere");
    fs::permissions(tmp_.path() / "elsewhere", fs::perms(0755));
    fs::create_directory_symlink(tmp_.path() / "elsewhere", dir);
    ASSERT_TRUE(paths::make_data_dir_private(app()));
    EXPECT_TRUE(fs::is_symlink(dir));
    EXPECT_EQ(orvik::testing::file_mode(tmp_.path() / "elsewhere"), 0700u);
    // One that leads nowhere, or a file in its place, cannot be made private.
    fs::remove_all(tmp_.path() / "elsewhere");
    auto dangling = paths::make_data_dir_private(app());
    ASSERT_FALSE(dangling);
    EXPECT_EQ(dangling.error().render(), "follow " + dir.string() + ": No such file or directory");
    fs::remove(dir);
    std::ofstream(dir) << "x";
    auto file = paths::make_data_dir_private(app());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().render(), dir.string() + " is not a directory");
}

// Whose the data directory is, for the user the program runs as (`user`, standing in for
// another user where the tests' one user cannot make what that user would see). What stands
// at the path is judged by its own owner: a link of someone else's is refused even where it
// leads to a folder of the user's, since its owner can point it elsewhere at any time.
TEST_F(PathsTest, DataDirOwnerIsWhoeverOwnsWhatStandsThere) {
    const fs::path dir = *paths::data_dir(app());
    const uid_t me = ::geteuid();
    const uid_t someone_else = me + 1;
    struct Case {
        std::string name;
        std::function<void()> make;
        uid_t user;
        std::string error;  // empty: allowed
    };
    std::vector<Case> cases = {
        {"nothing yet", [] {}, me, ""},
        {"a folder of the user's", [&] { fs::create_directories(dir); }, me, ""},
        {"a folder of another user's", [&] { fs::create_directories(dir); }, someone_else,
         "the data directory " + dir.string() + " belongs to another user (uid " + std::to_string(me) + ")"},
        {"a link of the user's to a folder of the user's",
         [&] {
             fs::create_directories(tmp_.path() / "mine");
             fs::create_directory_symlink(tmp_.path() / "mine", dir);
         },
         me, ""},
    };
    if (me != 0) {
        cases.push_back({"a link of the user's to another user's folder",
                         [&] { fs::create_directory_symlink("/", dir); }, me,
                         "the data directory " + dir.string() + " belongs to another user (uid 0)"});
        // The tests' user plays the other user here: its link leads to root's folder, and the
        // program runs as root.
        cases.push_back({"another user's link to a folder of the user's",
                         [&] { fs::create_directory_symlink("/", dir); }, 0,
                         "the data directory " + dir.string() + " is a link that belongs to another user (uid " +
                             std::to_string(me) + ")"});
    }
    for (const Case& c : cases) {
        fs::remove_all(tmp_.path() / "xdg");
        fs::create_directories(tmp_.path() / "xdg");
        c.make();
        const Status st = paths::check_data_dir_owner(app(), c.user);
        if (c.error.empty()) {
            EXPECT_TRUE(st) << c.name << ": " << st.error();
        } else {
            ASSERT_FALSE(st) << c.name;
            EXPECT_EQ(st.error().render(), c.error) << c.name;
        }
    }
}

TEST_F(PathsTest, RuntimeProgramsArePresenceChecked) {
    const fs::path bin = tmp_.path() / "res/resources/runtime/node-linux-x64/bin";
    fs::create_directories(bin);
    auto missing = resources::node_bin(app());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().render(), "missing node binary: " + (bin / "node").string());

    fs::create_symlink(tmp_.path() / "nowhere", bin / "node");
    EXPECT_FALSE(resources::node_bin(app()));
    fs::remove(bin / "node");
    fs::create_directory(bin / "node");  // anything present passes
    EXPECT_EQ(*resources::node_bin(app()), bin / "node");

    const fs::path pg = tmp_.path() / "res/resources/runtime/postgres-linux-amd64/bin";
    fs::create_directories(pg);
    std::ofstream(pg / "initdb") << "";
    EXPECT_EQ(*resources::postgres_bin(app(), "initdb"), pg / "initdb");
    EXPECT_EQ(resources::garage_bin(app()).error().render(),
              "missing garage binary: " + (tmp_.path() / "res/resources/runtime/garage-linux-x64/garage").string());
    EXPECT_EQ(*resources::host_root(app()), tmp_.path() / "res/resources/host");
}

TEST(PathService, DevelopmentBuildFindsResourcesBesideItsExecutable) {
    orvik::testing::TempDir tmp;
    shell::PathService svc("qel.orvik.desktop", "Orvik");
    fs::create_directories(tmp.path() / "build");
    orvik::shell::PathServiceSeams::set_executable(svc, tmp.path() / "build" / "orvik-desktop");
    ::unsetenv("APPDIR");
    EXPECT_EQ(*svc.resource_dir(), "/usr/lib/Orvik");
    fs::create_directories(tmp.path() / "lib" / "Orvik");
    EXPECT_EQ(*svc.resource_dir(), fs::canonical(tmp.path() / "lib" / "Orvik"));
    std::ofstream(tmp.path() / "build" / shell::kDevBuildMarker) << "";
    EXPECT_EQ(*svc.resource_dir(), tmp.path() / "build");
}
