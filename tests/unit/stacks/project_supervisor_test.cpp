#include "stacks/project_supervisor.hpp"


#include <gtest/gtest.h>

#include "core/process.hpp"
#include "support/stack_env.hpp"

namespace orvik::project_supervisor {
namespace {

using namespace std::chrono_literals;

TEST(HostUrl, IsTheLoopbackAddressWithThePort) {
    EXPECT_EQ(host_url_for(3000), "http://127.0.0.1:3000");
    EXPECT_EQ(host_url_for(65535), "http://127.0.0.1:65535");
}

TEST(ChildRunning, SeesTheEndWithoutReapingTheChild) {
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
