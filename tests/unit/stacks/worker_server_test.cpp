/*
 * Checks `next_pause`, which doubles the last pause and clamps it to the cap, so 16s becomes 30s,
 * not 32s, and stays there.
 */
#include "stacks/worker_server.hpp"

#include <gtest/gtest.h>

namespace orvik::worker_server {
namespace {

TEST(WorkerBackOff, DoublesUpToTheCap) {
    std::vector<Duration> seen;
    Duration pause = Timings{}.first_pause;
    for (int i = 0; i < 8; ++i) {
        seen.push_back(pause);
        pause = next_pause(pause, Timings{}.max_pause);
    }
    EXPECT_EQ(seen, (std::vector<Duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
}

TEST(WorkerBackOff, CapThatIsNotAPowerOfTwoStep) {
    // Doubling gives 6s, so the cap applies.
    EXPECT_EQ(next_pause(3s, 5s), 5s);
    EXPECT_EQ(next_pause(2s, 5s), 4s);
    EXPECT_EQ(next_pause(5s, 5s), 5s);
    EXPECT_EQ(next_pause(250ms, 30s), 500ms);
}

}  // namespace
}  // namespace orvik::worker_server
