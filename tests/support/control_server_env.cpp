#include "support/control_server_env.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/process.hpp"

namespace orvik::testing {

void ControlServerTest::SetUp() {
    process::ignore_sigpipe();
    sup_ = std::make_shared<machine_supervisor::LockedMachineSupervisor>(timings_);
    auto started = run(supervisor_server::start(app_, sup_, limits_));
    ASSERT_TRUE(started) << started.error();
    server_ = *started;
    port_ = static_cast<std::uint16_t>(std::atoi(server_.url.substr(server_.url.rfind(':') + 1).c_str()));
}

void ControlServerTest::TearDown() {
    if (sup_) run(sup_->unguarded().stop_all());
}

bool ControlServerTest::saw_supervisor_locked(const std::atomic<bool>& ended) {
    while (!ended) {
        if (!sup_->try_lock()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

RawAnswer ControlServerTest::call(std::string_view method, std::string_view target, std::string_view body,
                                  const std::vector<std::string>& extra_lines) {
    return http_exchange(port_, request_text(method, target, server_.token, body, extra_lines));
}

}  // namespace orvik::testing
