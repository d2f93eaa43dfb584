// Projects created, started, forwarded to and deleted in several loops at once through the
// control server: other projects' stops and deletes (their children ending, their
// connections closing, new children starting) never make a live Host count as ended.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "stacks/project_config.hpp"
#include "support/control_server_env.hpp"
#include "support/stack_env.hpp"

namespace orvik::supervisor_server {
namespace {

class ForwardLoopsTest : public testing::ControlServerTest {
protected:
    ForwardLoopsTest() { timings_.project = testing::stack_timings(); }
};

TEST_F(ForwardLoopsTest, ALiveHostIsReachedWhileOtherProjectsComeAndGo) {
    constexpr int kLoops = 4;
    constexpr int kRounds = 2;
    constexpr int kForwards = 6;  // per round, spread over the other loops' starts and deletes
    std::atomic<int> failures{0};

    auto loop = [&](int n) {
        for (int round = 0; round < kRounds && failures == 0; ++round) {
            const std::string id = "loop" + std::to_string(n) + "r" + std::to_string(round);
            const nlohmann::json body = {
                {"project_id", id}, {"name", "Loop " + id}, {"slug", id}, {"zelk_secret_key", "zelk-" + id}};
            auto created = call("POST", "/create_project", body.dump());
            if (created.status != 200) {
                ADD_FAILURE() << id << " create: " << created.raw;
                ++failures;
                return;
            }
            auto config = project_config::load(app_, id);
            if (!config) {
                ADD_FAILURE() << id << " load: " << config.error();
                ++failures;
                return;
            }
            testing::seed_project(rt_, app_, *config);
            auto started = call("POST", "/start_project/" + id);
            if (started.status != 200) {
                ADD_FAILURE() << id << " start: " << started.raw;
                ++failures;
                return;
            }
            for (int i = 0; i < kForwards; ++i) {
                auto page = call("GET", "/forward_http/" + id + "/fwd/small");
                if (page.status != 200) {
                    ADD_FAILURE() << id << " forward " << i << ": " << page.raw;
                    ++failures;
                }
                std::this_thread::yield();
            }
            auto deleted = call("POST", "/delete_project/" + id);
            if (deleted.status != 200) {
                ADD_FAILURE() << id << " delete: " << deleted.raw;
                ++failures;
            }
        }
    };
    std::vector<std::thread> loops;
    for (int n = 0; n < kLoops; ++n) loops.emplace_back(loop, n);
    for (auto& t : loops) t.join();
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace orvik::supervisor_server
