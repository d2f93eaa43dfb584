/*
 * Checks how a supervisor picks a port that none of a project's services already use, builds the
 * host URL for a port and polls whether a child process still runs. The port tests pass in a
 * scripted source of draws and count its calls, so both the chosen port and the number of tries
 * are pinned. The process test starts a real child and needs its steps in order: running, input
 * closed, ended, then reaped by its owner.
 */
#include "project_supervisor.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "support/stack_env.hpp"

namespace orvik::project_supervisor {
namespace {

using namespace std::chrono_literals;

// A picker that hands out the given ports in order.
std::function<Result<std::uint16_t>()> picker(std::deque<std::uint16_t> ports, int* calls) {
    // The lambda owns the queue and shrinks it on each call, hence mutable; the count sits behind
    // a pointer because std::function may copy the lambda.
    return [ports = std::move(ports), calls]() mutable -> Result<std::uint16_t> {
        ++*calls;
        if (ports.empty()) return fail("bind ephemeral port: Address already in use");
        std::uint16_t p = ports.front();
        ports.pop_front();
        return p;
    };
}

TEST(PickDistinctPort, SkipsThePortsOfTheProject) {
    const std::uint16_t avoid[] = {5432, 3000, 9000};
    struct Case {
        std::deque<std::uint16_t> draws;
        std::uint16_t want;
        int calls;
    } cases[] = {
        {{41000}, 41000, 1},
        {{3000, 41001}, 41001, 2},
        {{5432, 9000, 3000, 41002}, 41002, 4},
    };
    for (auto& c : cases) {
        int calls = 0;
        auto p = pick_distinct_port(avoid, picker(c.draws, &calls));
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(*p, c.want);
        EXPECT_EQ(calls, c.calls);
    }
}

TEST(PickDistinctPort, GivesUpAfterItsDrawsAndPassesPickErrorsOn) {
    const std::uint16_t avoid[] = {5432};
    int calls = 0;
    // Each draw collides with the avoided 5432, so only the draw limit ends the search.
    auto p = pick_distinct_port(avoid, [&calls]() -> Result<std::uint16_t> {
        ++calls;
        return 5432;
    });
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().render(), "no free port apart from the project's other ports");
    EXPECT_EQ(calls, kPortDraws);

    calls = 0;
    // An empty queue fails on the first draw, and that error comes back without a retry.
    p = pick_distinct_port(avoid, picker({}, &calls));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().render(), "bind ephemeral port: Address already in use");
    EXPECT_EQ(calls, 1);
}

TEST(HostUrl, IsTheLoopbackAddressWithThePort) {
    EXPECT_EQ(host_url_for(3000), "http://127.0.0.1:3000");
    EXPECT_EQ(host_url_for(65535), "http://127.0.0.1:65535");
}

TEST(ChildRunning, SeesTheEndWithoutReapingTheChild) {
    // With its input piped, cat lives until close_stdin() gives it end of file, so the test
    // decides when it ends.
    process::Command cmd("cat");
    cmd.set_stdin(process::Stdio::piped()).set_stdout(process::Stdio::null());
    auto child = cmd.spawn();
    ASSERT_TRUE(child) << child.error();
    const pid_t pid = *child->id();
    EXPECT_TRUE(child_running(pid));
    child->close_stdin();
    EXPECT_TRUE(testing::wait_until([pid] { return !child_running(pid); }));
    // Still the owner's to reap.
    auto status = child->try_wait();
    ASSERT_TRUE(status && *status);
    EXPECT_TRUE((*status)->success());
    EXPECT_FALSE(child_running(pid));
}

}  // namespace
}  // namespace orvik::project_supervisor
