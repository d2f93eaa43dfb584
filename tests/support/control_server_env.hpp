#pragma once
// A control server started for a test: its own runtime, an application handle in a fresh
// temporary directory, an empty machine supervisor, and the bound address and token.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "control_server/supervisor_server.hpp"
#include "core/async.hpp"
#include "support/raw_http.hpp"
#include "support/test_env.hpp"

namespace orvik::testing {

class ControlServerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Limits the server is started with; tests override before SetUp runs (in their
    // constructor).
    supervisor_server::Limits limits_;
    machine_supervisor::Timings timings_;

    // A request with the server's token, its answer.
    RawAnswer call(std::string_view method, std::string_view target, std::string_view body = {},
                   const std::vector<std::string>& extra_lines = {});

    // Whether the machine supervisor's lock was seen held (polled every 2 ms) before `ended`
    // became true: for a request sent while another one holds it.
    bool saw_supervisor_locked(const std::atomic<bool>& ended);

    template <class T>
    T run(async::Task<T> task) {
        return async::block_on(rt_, std::move(task));
    }

    TempDir tmp_;
    AppHandle app_ = make_app(tmp_.path());
    async::Runtime rt_{{.task_threads = 4, .blocking_threads = 2}};
    supervisor_server::SharedSupervisor sup_;
    supervisor_server::ServerAccess server_;
    std::uint16_t port_ = 0;
};

}  // namespace orvik::testing
