// Once the exit has stopped everything, the machine supervisor starts nothing again: a start
// queued behind the exit's hold of the lock is refused.

#include <future>

#include <gtest/gtest.h>

#include "stacks/machine_supervisor.hpp"
#include "support/test_env.hpp"

namespace orvik::machine_supervisor {
namespace {

class ExitTest : public testing::AppTest {};

TEST_F(ExitTest, StartsQueuedBehindStopAllAreRefused) {
    auto sup = std::make_shared<LockedMachineSupervisor>();
    std::promise<std::vector<std::string>> results;
    auto queued_start = [](AppHandle app, std::shared_ptr<LockedMachineSupervisor> s,
                           std::promise<std::vector<std::string>>& out) -> async::Task<void> {
        auto guard = co_await s->lock();
        std::vector<std::string> r;
        auto p = co_await guard->start_project(app, "queued");
        r.push_back(p ? "started" : p.error().render());
        auto f = co_await guard->ensure_ferrowick(app, "http://127.0.0.1:1", "token");
        r.push_back(f ? "agent" : f.error().render());
        auto q = co_await guard->ensure_qorlan(app, "http://127.0.0.1:1", "token");
        r.push_back(q ? "qorlan" : q.error().render());
        out.set_value(std::move(r));
    };
    // The exit holds the lock while it stops everything; a start is queued behind it meanwhile.
    async::block_on(async::Runtime::global(), [&]() -> async::Task<void> {
        auto guard = co_await sup->lock();
        async::spawn(async::Runtime::global(), queued_start(app_, sup, results));
        co_await guard->stop_all();
    }());
    EXPECT_EQ(results.get_future().get(),
              (std::vector<std::string>{"the program is exiting", "the program is exiting", "the program is exiting"}));
    EXPECT_TRUE(sup->unguarded().exiting());
    EXPECT_EQ(sup->unguarded().running_count(), 0u);
    EXPECT_FALSE(sup->unguarded().ferrowick_running());
    EXPECT_FALSE(sup->unguarded().qorlan());
}

TEST_F(ExitTest, BeforeTheExitAStartIsNotRefusedForIt) {
    auto sup = std::make_shared<LockedMachineSupervisor>();
    auto r = async::block_on(async::Runtime::global(), sup->unguarded().start_project(app_, "missing"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().render(), "the program is exiting");
    EXPECT_FALSE(sup->unguarded().exiting());
}

}  // namespace
}  // namespace orvik::machine_supervisor
