/*
 * Sleepers recheck the clock after each move, which advance publishes once it has changed the time
 * under the lock.
 */
#include "support/manual_time.hpp"

namespace orvik::testing {

async::Clock::time_point ManualTime::now() {
    std::lock_guard lock(m_);
    return now_;
}

async::Task<void> ManualTime::sleep(async::Duration d) {
    // Subscribed before the clock is read, so a move in between is not missed.
    auto moved = moved_.subscribe();
    const auto until = now() + d;
    ++sleepers_;
    ++begun_;
    struct Leave {
        std::atomic<std::size_t>& n;
        ~Leave() { --n; }
    } leave{sleepers_};
    while (now() < until) {
        if (!co_await moved.changed()) co_return;
    }
}

void ManualTime::advance(async::Duration d) {
    async::Clock::time_point t;
    {
        std::lock_guard lock(m_);
        now_ += d;
        t = now_;
    }
    moved_.send(t);
}

}  // namespace orvik::testing
