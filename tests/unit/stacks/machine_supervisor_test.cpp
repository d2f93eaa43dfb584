// The machine supervisor's parts that start no process: timestamps, memory figures, the
// status records, and the project file operations.

#include "stacks/machine_supervisor.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/testing.hpp"
#include "shell/testing.hpp"
#include "stacks/paths.hpp"
#include "stacks/projects_index.hpp"
#include "stacks/thumbnail_cache.hpp"
#include "support/files.hpp"
#include "support/test_env.hpp"

namespace orvik::machine_supervisor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

TEST(Timestamp, FormatsUtcWholeSecondsAcrossTheEpochAndLeapDays) {
    struct Case {
        system_clock::time_point t;
        const char* want;
    } cases[] = {
        {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
        {system_clock::time_point{} - 1s, "1970-01-01T00:00:00Z"},
        {system_clock::time_point{} - days(400), "1970-01-01T00:00:00Z"},
        {system_clock::time_point{} + 1s, "1970-01-01T00:00:01Z"},
        {sys_days{2024y / February / 29} + 7h + 8min + 9s + 999ms, "2024-02-29T07:08:09Z"},
        {sys_days{2000y / February / 29} + 23h + 59min + 59s, "2000-02-29T23:59:59Z"},
        {sys_days{2100y / February / 28} + 24h, "2100-03-01T00:00:00Z"},
        {sys_days{1999y / December / 31} + 23h + 59min + 59s + 1s, "2000-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_systime(c.t), c.want);

    const std::string now = now_iso();
    ASSERT_EQ(now.size(), 20u) << now;
    EXPECT_EQ(now[4], '-');
    EXPECT_EQ(now[10], 'T');
    EXPECT_EQ(now.back(), 'Z');
}

TEST(MemInfo, ReadsTotalAndAvailableInBytes) {
    const MemInfo m = parse_meminfo(
        "MemTotal:       16303612 kB\nMemFree:          512000 kB\nMemAvailable:    8151806 kB\nBuffers: 1 kB\n");
    EXPECT_EQ(m.total_bytes, 16303612ull * 1024);
    EXPECT_EQ(m.available_bytes, 8151806ull * 1024);

    const MemInfo partial = parse_meminfo("MemTotal: 1024 kB\nMemAvailable: lots\n");
    EXPECT_EQ(partial.total_bytes, 1024ull * 1024);
    EXPECT_FALSE(partial.available_bytes);
    EXPECT_FALSE(parse_meminfo("").total_bytes);

    MachineSupervisor sup;
    const MachineStats s = sup.machine_stats();
    EXPECT_GT(s.ram_total_bytes, 0u);
    EXPECT_GT(s.ram_free_bytes, 0u);
    EXPECT_LE(s.ram_free_bytes, s.ram_total_bytes);
    EXPECT_EQ(s.project_running_count, 0u);
}

TEST(StatusRecords, WriteEveryMemberInOrderWithNulls) {
    ProjectStatus stopped{"p1", "One", "one", std::nullopt, "stopped", std::nullopt, std::nullopt, std::nullopt, false};
    EXPECT_EQ(json::compact(to_json(stopped)),
              R"({"id":"p1","name":"One","slug":"one","fork_role":null,"status":"stopped","host_port":null,)"
              R"("host_url":null,"started_at":null,"has_thumbnail":false})");
    ProjectStatus running{"p2", "Two", "two", "fork", "running", 3000, "http://127.0.0.1:3000", "2024-02-29T07:08:09Z",
                          true};
    EXPECT_EQ(json::compact(to_json(running)),
              R"({"id":"p2","name":"Two","slug":"two","fork_role":"fork","status":"running","host_port":3000,)"
              R"("host_url":"http://127.0.0.1:3000","started_at":"2024-02-29T07:08:09Z","has_thumbnail":true})");
    EXPECT_EQ(json::compact(to_json(MachineStats{10, 4, 2})),
              R"({"ram_total_bytes":10,"ram_free_bytes":4,"project_running_count":2})");
}

class MachineFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        app_.emplace(testing::make_app(tmp_.path()));
        root_ = *paths::projects_root_dir(*app_);
    }

    template <class T>
    T run(async::Task<T> task) {
        return async::block_on(rt_, std::move(task));
    }
    Result<ProjectConfig> create(const std::string& id, const std::string& name = "Name") {
        return run(sup_.create_project(*app_, id, name, "slug", "zk", std::nullopt, std::nullopt));
    }
    static const std::vector<std::uint8_t>& jpeg() {
        static const std::vector<std::uint8_t> bytes{0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3};
        return bytes;
    }

    testing::TempDir tmp_;
    std::optional<AppHandle> app_;
    fs::path root_;
    async::Runtime rt_;
    MachineSupervisor sup_;
};

TEST_F(MachineFilesTest, RenameAnswersTheErrorOfTheExistenceCheck) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads whatever the permissions say";
    ASSERT_TRUE(create("p1", "Old"));
    fs::permissions(root_ / "p1", fs::perms::none);
    auto r = run(sup_.rename_project(*app_, "p1", "New"));
    fs::permissions(root_ / "p1", fs::perms::owner_all);
    ASSERT_FALSE(r) << "answered as a project without config.json";
    EXPECT_EQ(r.error().render(), "stat " + (root_ / "p1" / "config.json").string() + ": Permission denied");
    EXPECT_EQ(project_config::load(*app_, "p1")->name, "Old");
}

// A copied project folder: projects/b/config.json still names a. Every operation on b is
// refused (or acts on b alone) and a is left exactly as it was.
TEST_F(MachineFilesTest, ACopiedFolderNeverActsOnTheOriginal) {
    ASSERT_TRUE(create("a", "Original"));
    fs::create_directories(root_ / "b");
    fs::copy_file(root_ / "a" / "config.json", root_ / "b" / "config.json");
    const std::string a_config = testing::read_file(root_ / "a" / "config.json");
    const std::string expected = "project_id `a` does not match the project folder `b`";

    auto loaded = project_config::load(*app_, "b");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().render(), (root_ / "b" / "config.json").string() + ": " + expected);

    auto started = run(sup_.start_project(*app_, "b"));
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().render().find(expected), std::string::npos) << started.error();
    EXPECT_EQ(sup_.running_count(), 0u);

    auto renamed = run(sup_.rename_project(*app_, "b", "Renamed"));
    ASSERT_FALSE(renamed);
    EXPECT_NE(renamed.error().render().find(expected), std::string::npos) << renamed.error();

    auto created = create("b", "Again");
    ASSERT_FALSE(created);
    EXPECT_NE(created.error().render().find(expected), std::string::npos) << created.error();

    EXPECT_EQ(testing::read_file(root_ / "a" / "config.json"), a_config);
    EXPECT_EQ(testing::read_file(root_ / "b" / "config.json"), a_config);

    ASSERT_TRUE(run(sup_.delete_project_local(*app_, "b")));
    EXPECT_FALSE(fs::exists(root_ / "b"));
    EXPECT_EQ(testing::read_file(root_ / "a" / "config.json"), a_config);
    for (const char* sub : {"pgdata", "garage-meta", "garage-data", "logs"})
        EXPECT_TRUE(fs::is_directory(root_ / "a" / sub)) << sub;
    auto index = projects_index::read_with_self_heal(*app_);
    ASSERT_TRUE(index);
    ASSERT_EQ(index->size(), 1u);
    EXPECT_EQ((*index)[0].id, "a");
    EXPECT_EQ((*index)[0].name, "Original");
}

TEST_F(MachineFilesTest, CreateWritesConfigDirectoriesAndIndexOnce) {
    log::Capture cap;
    auto made = create("p1", "First");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->name, "First");
    EXPECT_EQ(made->storage, StorageEngine::garage);
    EXPECT_EQ(project_config::load(*app_, "p1"), *made);
    for (const char* sub : {"pgdata", "garage-meta", "garage-data", "logs"})
        EXPECT_TRUE(fs::is_directory(root_ / "p1" / sub)) << sub;
    auto index = projects_index::read_with_self_heal(*app_);
    ASSERT_TRUE(index);
    ASSERT_EQ(index->size(), 1u);
    EXPECT_EQ((*index)[0].name, "First");
    EXPECT_EQ((*index)[0].created_at.size(), 20u);
    EXPECT_FALSE((*index)[0].last_started_at);
    EXPECT_TRUE(cap.contains("project created project_id=p1"));

    // A second create returns the stored record whatever it is given.
    auto again = run(sup_.create_project(*app_, "p1", "Other", "other", "zk2", "fork", "p0"));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *made);
    EXPECT_TRUE(cap.contains("create_project: already exists project_id=p1"));
}

TEST_F(MachineFilesTest, CreateRefusesAnUnreadableConfigAndBadIds) {
    testing::write_file(root_ / "p1" / "config.json", "{ not json");
    auto made = create("p1");
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().render().find("parse "), std::string::npos) << made.error();
    EXPECT_EQ(testing::read_file(root_ / "p1" / "config.json"), "{ not json") << "the stored file is kept";

    for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "../x", std::string("x\0y", 3),
                                                          "index.json", "index.json.tmp"}) {
        auto r = create(id);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().render(), "save new project config: invalid project_id") << id;
    }
    EXPECT_FALSE(fs::exists(root_ / "config.json"));
    EXPECT_FALSE(fs::exists(root_.parent_path() / "x"));
}

TEST_F(MachineFilesTest, RenameStoresTheNameOrSaysThereIsNoProject) {
    auto r = run(sup_.rename_project(*app_, "ghost", "New"));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_FALSE(fs::exists(root_ / "ghost"));

    ASSERT_TRUE(create("p1", "Old"));
    r = run(sup_.rename_project(*app_, "p1", "New"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r);
    EXPECT_EQ(project_config::load(*app_, "p1")->name, "New");
    EXPECT_EQ((*projects_index::read_with_self_heal(*app_))[0].name, "New");

    auto bad = run(sup_.rename_project(*app_, "..", "New"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().render(), "invalid project_id");
}

TEST_F(MachineFilesTest, ListShowsIndexEntriesAsStoppedWithThumbnails) {
    ASSERT_TRUE(create("p1", "One"));
    ASSERT_TRUE(create("p2", "Two"));
    ASSERT_TRUE(thumbnail_cache::write(*app_, "p2", jpeg(), std::nullopt));
    auto list = run(sup_.list_projects(*app_));
    ASSERT_EQ(list.size(), 2u);
    for (const auto& s : list) {
        EXPECT_EQ(s.status, "stopped");
        EXPECT_FALSE(s.host_port);
        EXPECT_FALSE(s.host_url);
        EXPECT_FALSE(s.started_at);
        EXPECT_EQ(s.has_thumbnail, s.id == "p2") << s.id;
    }
}

// An index that cannot be read lists no project, says so in the log with the file and the
// error, and is left as it is.
TEST_F(MachineFilesTest, AnUnreadableIndexListsNothingAndSaysWhy) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads whatever the permissions say";
    ASSERT_TRUE(create("p1", "One"));
    const fs::path index = root_ / "index.json";
    const std::string before = testing::read_file(index);
    fs::permissions(index, fs::perms::none);
    log::Capture cap;
    auto list = run(sup_.list_projects(*app_));
    const auto mode = fs::status(index).permissions();
    fs::permissions(index, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(
        cap.contains("WARN orvik_desktop_lib::machine_supervisor: cannot read the projects index, listing no "
                     "project path=" +
                     index.string() + " err=\"read " + index.string() + ": Permission denied\""))
        << ::testing::PrintToString(cap.lines());
    EXPECT_EQ(mode, fs::perms::none);
    EXPECT_EQ(testing::read_file(index), before);
}

TEST_F(MachineFilesTest, DeleteRemovesExactlyOneProject) {
    ASSERT_TRUE(create("p1"));
    ASSERT_TRUE(create("p2"));
    ASSERT_TRUE(thumbnail_cache::write(*app_, "p1", jpeg(), "2024-01-01T00:00:00Z"));
    ASSERT_TRUE(thumbnail_cache::write(*app_, "p2", jpeg(), std::nullopt));

    log::Capture cap;
    auto ok = run(sup_.delete_project_local(*app_, "p1"));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_FALSE(fs::exists(root_ / "p1"));
    EXPECT_FALSE(thumbnail_cache::exists(*app_, "p1"));
    EXPECT_TRUE(cap.contains("project deleted locally project_id=p1"));
    auto index = projects_index::read_with_self_heal(*app_);
    ASSERT_TRUE(index);
    ASSERT_EQ(index->size(), 1u);
    EXPECT_EQ((*index)[0].id, "p2");
    EXPECT_TRUE(fs::exists(root_ / "p2" / "config.json"));
    EXPECT_TRUE(thumbnail_cache::exists(*app_, "p2"));

    // A project whose directory is already gone still loses its entry and thumbnail.
    fs::remove_all(root_ / "p2");
    ASSERT_TRUE(projects_index::upsert(*app_, ProjectIndexEntry{"p2", "n", "s", std::nullopt, "x", std::nullopt}));
    ASSERT_TRUE(run(sup_.delete_project_local(*app_, "p2")));
    EXPECT_FALSE(thumbnail_cache::exists(*app_, "p2"));
}

TEST_F(MachineFilesTest, DeleteNeverReachesTheRootOrOutsideIt) {
    ASSERT_TRUE(create("keep"));
    const fs::path outside = tmp_.path() / "outside";
    testing::write_file(outside / "precious", "x");
    fs::create_directory_symlink(outside, root_ / "link");

    for (const std::string& id :
         std::vector<std::string>{"", ".", "..", "../outside", "keep/..", "keep/", std::string("keep\0", 5)}) {
        auto r = run(sup_.delete_project_local(*app_, id));
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().render(), "invalid project_id") << id;
    }
    // A link in a project's place is removed with the id's thumbnail, and what it points to
    // stays whole: a folder outside the root, another project, nothing at all.
    testing::write_file(outside / "config.json", "{}");
    fs::create_directory_symlink(root_ / "keep", root_ / "alias");
    fs::create_directory_symlink(tmp_.path() / "nowhere", root_ / "dangling");
    for (const std::string id : {"link", "alias", "dangling"}) {
        ASSERT_TRUE(thumbnail_cache::write(*app_, id, jpeg(), std::nullopt));
        auto r = run(sup_.delete_project_local(*app_, id));
        ASSERT_TRUE(r) << id << ": " << r.error();
        EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / id))) << id;
        EXPECT_FALSE(thumbnail_cache::exists(*app_, id)) << id;
    }
    EXPECT_EQ(testing::read_file(outside / "precious"), "x");
    EXPECT_EQ(testing::read_file(outside / "config.json"), "{}");
    // A stray file under the root is refused and left as it is, with its thumbnail.
    ASSERT_TRUE(thumbnail_cache::write(*app_, "stray", jpeg(), std::nullopt));
    testing::write_file(root_ / "stray", "y");
    auto stray = run(sup_.delete_project_local(*app_, "stray"));
    ASSERT_FALSE(stray);
    EXPECT_EQ(stray.error().render(), (root_ / "stray").string() + " is not a project directory");
    EXPECT_EQ(testing::read_file(root_ / "stray"), "y");
    EXPECT_TRUE(thumbnail_cache::exists(*app_, "stray"));
    auto index_before = projects_index::read_with_self_heal(*app_);
    ASSERT_TRUE(index_before);
    const std::string index_text = testing::read_file(root_ / "index.json");
    for (const std::string id : {"index.json", "index.json.tmp"}) {
        auto r = run(sup_.delete_project_local(*app_, id));
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().render(), "invalid project_id");
    }
    EXPECT_EQ(testing::read_file(root_ / "index.json"), index_text);
    EXPECT_TRUE(fs::exists(root_ / "keep" / "config.json"));
}

// A rename of a project whose config.json is a looping link finds no project.
TEST_F(MachineFilesTest, ALoopingConfigLinkIsNoProjectToRename) {
    fs::create_directories(root_ / "loop");
    fs::create_symlink("config.json", root_ / "loop" / "config.json");
    auto renamed = run(sup_.rename_project(*app_, "loop", "New"));
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_FALSE(*renamed);
}

TEST_F(MachineFilesTest, DeleteThatCannotRemoveKeepsIndexAndThumbnail) {
    if (::geteuid() == 0) GTEST_SKIP() << "root removes whatever the permissions say";
    ASSERT_TRUE(create("p1"));
    ASSERT_TRUE(thumbnail_cache::write(*app_, "p1", jpeg(), std::nullopt));
    fs::permissions(root_ / "p1", fs::perms::owner_read | fs::perms::owner_exec);
    auto r = run(sup_.delete_project_local(*app_, "p1"));
    fs::permissions(root_ / "p1", fs::perms::owner_all);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render().rfind("rm -rf " + (root_ / "p1").string() + ": ", 0), 0u) << r.error();
    EXPECT_TRUE(thumbnail_cache::exists(*app_, "p1"));
    EXPECT_EQ(projects_index::read_with_self_heal(*app_)->size(), 1u);
}

// A start whose configuration cannot be loaded, for whatever reason, says the project has no
// config.json over the load's own error, and registers nothing.
TEST_F(MachineFilesTest, StartWithoutAConfigToLoadFailsAndRegistersNothing) {
    ASSERT_TRUE(create("unreadable"));
    ASSERT_TRUE(create("damaged"));
    const fs::path unreadable = root_ / "unreadable" / "config.json";
    const fs::path damaged = root_ / "damaged" / "config.json";
    testing::write_file(damaged, "{ damaged");
    struct Case {
        std::string id;
        std::string error;  // the whole text, or its beginning when it ends in ": "
    };
    std::vector<Case> cases = {
        {"ghost", "project ghost has no config.json: read " + (root_ / "ghost" / "config.json").string() +
                      ": No such file or directory"},
        {"damaged", "project damaged has no config.json: parse " + damaged.string() + ": "},
        {".", "project . has no config.json: invalid project_id"},
    };
    if (::geteuid() != 0) {  // root reads whatever the permissions say
        fs::permissions(unreadable, fs::perms::none);
        cases.push_back({"unreadable",
                         "project unreadable has no config.json: read " + unreadable.string() + ": Permission denied"});
    }
    for (const Case& c : cases) {
        auto r = run(sup_.start_project(*app_, c.id));
        ASSERT_FALSE(r) << c.id;
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(r.error().render().starts_with(c.error)) << c.id << ": " << r.error();
        } else {
            EXPECT_EQ(r.error().render(), c.error) << c.id;
        }
        EXPECT_EQ(sup_.running_count(), 0u) << c.id;
    }
    fs::permissions(unreadable, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(MachineFilesTest, NothingRunningMeansNothingToStopOrReach) {
    log::Capture cap;
    run(sup_.stop_project("p1"));
    EXPECT_FALSE(run(sup_.project_proxy_target("p1")));
    EXPECT_FALSE(sup_.ferrowick_alive());
    run(sup_.stop_all());
    EXPECT_TRUE(cap.contains("stopping all projects count=0"));
    EXPECT_TRUE(cap.contains("machine supervisor stopped"));
}

TEST_F(MachineFilesTest, WithoutMachineFileTheGateSaysOfflineEveryTime) {
    log::Capture cap;
    for (int i = 0; i < 2; ++i) {
        auto r = run(sup_.ensure_ferrowick(*app_, "http://127.0.0.1:1", std::string(64, 'a')));
        ASSERT_TRUE(r) << r.error();
        EXPECT_FALSE(*r);
    }
    EXPECT_FALSE(sup_.ferrowick_running());
    std::size_t n = 0;
    for (const auto& l : cap.lines())
        n += l.find("machine.json absent, ferrowick disabled (offline mode)") != std::string::npos;
    EXPECT_EQ(n, 2u);
}

TEST_F(MachineFilesTest, AbsentQorlanBundleIsSkipped) {
    auto paths = std::make_shared<shell::PathService>("qel.orvik.desktop", "Orvik");
    orvik::shell::PathServiceSeams::set_resource_dir(*paths, tmp_.path() / "empty-resources");
    const AppHandle bare(paths);
    log::Capture cap;
    auto r = run(sup_.ensure_qorlan(bare, "http://127.0.0.1:1", std::string(64, 'a')));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
    EXPECT_FALSE(sup_.qorlan());
    EXPECT_TRUE(cap.contains("Qorlan bundle absent — skipping (dev without bundle-qorlan?)"));
}

}  // namespace
}  // namespace orvik::machine_supervisor
