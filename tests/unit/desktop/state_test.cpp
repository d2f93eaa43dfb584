// The application state snapshot: its JSON form, what it reads from the machine file, the
// machine supervisor and the runtime state, and the last start-up error.

#include "desktop/state.hpp"

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "stacks/pair.hpp"
#include "stacks/projects_index.hpp"
#include "support/test_env.hpp"
#include "support/versions.hpp"

namespace orvik::state {
namespace {

namespace fs = std::filesystem;
using machine_supervisor::LockedMachineSupervisor;

// Takes snapshots of the application state over a temporary app and compares them as fields and as
// JSON. A snapshot joins the machine file, the supervisor's projects, memory figures and the last
// start-up error. The tests change one source at a time, through the machine file, create_project
// or set_error, and then take a new snapshot. The supervisor's lock is shared with whoever is
// working on projects, so a snapshot has to wait for it.
class StateTest : public testing::AppTest {
protected:
    // The same two objects are passed to every call within a test, which is how an error set
    // earlier reaches a later snapshot.
    SharedStartupError rt_ = std::make_shared<LockedStartupError>();
    SharedSupervisor sup_ = std::make_shared<LockedMachineSupervisor>();

    // Blocks the calling thread until the snapshot is complete, so a test that holds the
    // supervisor's lock must call it from another thread.
    Snapshot take() { return async::block_on(async::Runtime::global(), snapshot(app_, rt_, sup_)); }
};

// Compares the whole text, so a renamed, moved or omitted member fails. Unset values appear as
// null instead of being left out, as fork_role does in the second half.
TEST(SnapshotJson, MembersInOrderWithNulls) {
    Snapshot unpaired;
    unpaired.stats = {100, 40, 0};
    unpaired.version = testing::versions::running();
    EXPECT_EQ(json::compact(to_json(unpaired)),
              R"({"paired":false,"machine_id":null,"machine_name":null,"lumdar_url":null,"ferrowick_running":false,)"
              R"("stats":{"ram_total_bytes":100,"ram_free_bytes":40,"project_running_count":0},"projects":[],)"
              R"("error":null,"version":")" +
                  testing::versions::running() + R"("})");

    Snapshot paired;
    paired.paired = true;
    paired.machine_id = "m-1";
    paired.machine_name = "desk";
    paired.lumdar_url = "https://lumdar.example";
    paired.ferrowick_running = true;
    // The running count is given by hand here; the JSON form prints it as it is and does not count
    // the projects.
    paired.stats = {8, 4, 1};
    machine_supervisor::ProjectStatus p;
    p.id = "p1";
    p.name = "One";
    p.slug = "one";
    p.status = "running";
    p.host_port = 4100;
    p.host_url = "http://127.0.0.1:4100";
    p.started_at = "2026-01-02T03:04:05Z";
    paired.projects.push_back(p);
    paired.error = "Qorlan did not start";
    paired.version = testing::versions::running();
    EXPECT_EQ(json::compact(to_json(paired)),
              R"({"paired":true,"machine_id":"m-1","machine_name":"desk","lumdar_url":"https://lumdar.example",)"
              R"("ferrowick_running":true,"stats":{"ram_total_bytes":8,"ram_free_bytes":4,"project_running_count":1},)"
              R"("projects":[{"id":"p1","name":"One","slug":"one","fork_role":null,"status":"running",)"
              R"("host_port":4100,"host_url":"http://127.0.0.1:4100","started_at":"2026-01-02T03:04:05Z",)"
              R"("has_thumbnail":false}],"error":"Qorlan did not start","version":")" +
                  testing::versions::running() + R"("})");
}

TEST_F(StateTest, NoMachineFileNoProjectsNoError) {
    Snapshot s = take();
    EXPECT_FALSE(s.paired);
    EXPECT_FALSE(s.machine_id);
    EXPECT_FALSE(s.machine_name);
    EXPECT_FALSE(s.lumdar_url);
    EXPECT_FALSE(s.ferrowick_running);
    EXPECT_TRUE(s.projects.empty());
    EXPECT_EQ(s.stats.project_running_count, 0u);
    // The real amount depends on the machine running the test, so only a non-zero value can be
    // expected.
    EXPECT_GT(s.stats.ram_total_bytes, 0u);
    EXPECT_FALSE(s.error);
    EXPECT_EQ(s.version, testing::versions::running());

    json::Value v = async::block_on(async::Runtime::global(), get_app_state(app_, rt_, sup_));
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"paired", "machine_id", "machine_name", "lumdar_url", "ferrowick_running",
                                              "stats", "projects", "error", "version"}));
    EXPECT_TRUE(v["machine_id"].is_null());
    EXPECT_TRUE(v["error"].is_null());
}

TEST_F(StateTest, PairedCopiesOnlyTheThreeTexts) {
    pair::MachineConfig m{"device-secret",        "m-42",       "studio",    "https://lumdar.example",
                          "2026-01-01T00:00:00Z", std::nullopt, std::nullopt};
    ASSERT_TRUE(pair::save_machine_config(app_, m));
    Snapshot s = take();
    EXPECT_TRUE(s.paired);
    EXPECT_EQ(s.machine_id, "m-42");
    EXPECT_EQ(s.machine_name, "studio");
    EXPECT_EQ(s.lumdar_url, "https://lumdar.example");
    // Searches the whole text, so the secret would be found under any member name.
    EXPECT_EQ(json::compact(to_json(s)).find("device-secret"), std::string::npos);
}

TEST_F(StateTest, MachineFileThatDoesNotParseReadsAsUnpaired) {
    auto path = pair::machine_config_path(app_);
    ASSERT_TRUE(path);
    // A file stream does not create directories; without this the writes below would fail
    // unnoticed and the test would see only a missing file.
    fs::create_directories(path->parent_path());
    // Covers an empty file, cut JSON, objects with no or too few members, and JSON of another
    // type.
    for (const char* text : {"", "{", "{}", R"({"machine_id":"m"})", "[1,2]"}) {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the snapshot reads it.
        std::ofstream(*path, std::ios::trunc) << text;
        Snapshot s = take();
        EXPECT_FALSE(s.paired) << text;
        EXPECT_FALSE(s.machine_id) << text;
        EXPECT_FALSE(s.machine_name) << text;
        EXPECT_FALSE(s.lumdar_url) << text;
    }
}

TEST_F(StateTest, ProjectsFromTheIndexAsStopped) {
    for (const char* id : {"alpha", "beta"}) {
        // The coroutine uses the lambda's reference captures while it runs. That works because the
        // lambda lives until the end of this full expression, and block_on returns only when the
        // coroutine is done.
        auto created = async::block_on(async::Runtime::global(), [&]() -> async::Task<Result<ProjectConfig>> {
            auto guard = co_await sup_->lock();
            co_return co_await guard->create_project(app_, id, std::string(id) + " name", id, "zelk", std::nullopt,
                                                     std::nullopt);
        }());
        ASSERT_TRUE(created) << created.error().render();
    }
    Snapshot s = take();
    auto index = projects_index::read_with_self_heal(app_);
    ASSERT_TRUE(index);
    // The sizes are fatal checks because the lines below index both lists.
    ASSERT_EQ(index->size(), 2u);
    ASSERT_EQ(s.projects.size(), 2u);
    EXPECT_EQ(s.projects[0].id, (*index)[0].id);  // index order
    EXPECT_EQ(s.projects[1].id, (*index)[1].id);
    for (const auto& p : s.projects) {
        EXPECT_EQ(p.status, "stopped");
        EXPECT_FALSE(p.host_port);
    }
    EXPECT_EQ(s.stats.project_running_count, 0u);
}

TEST_F(StateTest, TheLastErrorWinsAndStays) {
    async::block_on(async::Runtime::global(), set_error(app_, rt_, sup_, "first"));
    EXPECT_EQ(take().error, "first");
    async::block_on(async::Runtime::global(), set_error(app_, rt_, sup_, "second"));
    EXPECT_EQ(take().error, "second");
    // Reading the error does not clear it: a second snapshot still carries it.
    EXPECT_EQ(take().error, "second");
    json::Value v = async::block_on(async::Runtime::global(), get_app_state(app_, rt_, sup_));
    EXPECT_EQ(v["error"], "second");
}

TEST_F(StateTest, SnapshotWaitsForTheSupervisorsHolder) {
    // A holder of the supervisor's lock (a project start) delays the snapshot until it lets go.
    std::promise<void> locked, release;
    std::future<void> holder = std::async(std::launch::async, [&] {
        async::block_on(async::Runtime::global(), [&]() -> async::Task<void> {
            auto guard = co_await sup_->lock();
            locked.set_value();
            // The guard stays in the coroutine while it waits here, so the lock is held until the
            // release. The wait runs through run_blocking to keep it off the runtime's own tasks.
            co_await async::run_blocking([&] { release.get_future().wait(); });
        }());
    });
    // Makes sure the lock is taken before the snapshot starts; otherwise the snapshot could get it
    // first.
    locked.get_future().wait();
    std::future<Snapshot> pending = std::async(std::launch::async, [&] { return take(); });
    // Must not be a fatal check: leaving the test here would skip the release, and the holder's
    // future would then block forever in its destructor.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    release.set_value();
    holder.get();
    EXPECT_EQ(pending.get().version, testing::versions::running());
}

}  // namespace
}  // namespace orvik::state
