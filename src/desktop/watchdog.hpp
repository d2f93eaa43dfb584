#pragma once
// The agent watchdog: every 10 seconds it looks whether the Ferrowick agent still runs and,
// when it does not while the machine is paired, starts it again and pushes a fresh state to
// the page. It watches the agent only. Started once by the start-up task.
//
// The ticks stay on the grid that began when the watchdog started (the first one at once);
// ticks missed while a pass waited long (for the machine supervisor's lock, say) are
// dropped, not made up in a burst. The machine supervisor's lock is taken up to twice per
// pass and released before the event is sent.

#include <memory>
#include <string>

#include "core/async.hpp"
#include "desktop/state.hpp"
#include "shell/app_handle.hpp"

namespace orvik::watchdog {

using namespace std::chrono_literals;

inline constexpr async::Duration kInterval = 10s;

// Test seams: the period and the clock it is measured on.
struct Options {
    async::Duration interval = kInterval;
    std::shared_ptr<async::TimeSource> time = async::steady_time();
};

// One pass: a dead agent of a paired machine is started again, then the state is pushed.
// False once the program has begun its orderly exit (nothing is started then).
async::Task<bool> check_once(AppHandle app, const std::string& supervisor_url, const std::string& supervisor_token,
                             const state::SharedSupervisor& supervisor, const state::SharedStartupError& last_error);

// The watchdog task: runs until the program's orderly exit has stopped its children.
async::Task<void> ferrowick_watchdog(AppHandle app, std::string supervisor_url, std::string supervisor_token,
                                     state::SharedSupervisor supervisor, state::SharedStartupError last_error,
                                     Options options = {});

}  // namespace orvik::watchdog
