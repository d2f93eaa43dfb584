#pragma once
// A clock that moves only when the test moves it. Sleepers wake once the time they wait for
// has been reached; the test can see how many tasks sleep on it.

#include <atomic>
#include <cstddef>
#include <mutex>

#include "core/async.hpp"

namespace orvik::testing {

class ManualTime final : public async::TimeSource {
public:
    async::Clock::time_point now() override;
    async::Task<void> sleep(async::Duration d) override;

    // Moves the time forward and wakes the sleepers whose time has come.
    void advance(async::Duration d);

    // Tasks sleeping now, and sleeps begun so far.
    std::size_t sleepers() const { return sleepers_.load(); }
    std::size_t sleeps_begun() const { return begun_.load(); }

private:
    mutable std::mutex m_;
    async::Clock::time_point now_{};
    async::Watch<async::Clock::time_point> moved_;
    std::atomic<std::size_t> sleepers_{0};
    std::atomic<std::size_t> begun_{0};
};

}  // namespace orvik::testing
