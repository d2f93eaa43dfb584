#include "stacks/project_supervisor.hpp"

#include <gtest/gtest.h>

namespace orvik::project_supervisor {
namespace {

TEST(HostUrl, IsTheLoopbackAddressWithThePort) {
    EXPECT_EQ(host_url_for(3000), "http://127.0.0.1:3000");
    EXPECT_EQ(host_url_for(65535), "http://127.0.0.1:65535");
}

}  // namespace
}  // namespace orvik::project_supervisor
