#pragma once
// The control server's budget of connections that have not shown the token, and the quiet
// log line those connections write through. Needs nothing but core.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/async.hpp"
#include "core/net.hpp"

namespace orvik::supervisor_server {

using namespace std::chrono_literals;
using async::Duration;

// Descriptors kept out of reach of unauthenticated connections, for the authorised requests,
// the stacks' children and their pipes.
inline constexpr std::uint64_t kDescriptorReserve = 256;
// How many unauthenticated connections a process with this soft descriptor limit admits:
// half of what the reserve leaves, at least 16 and at most 256.
std::size_t unauthenticated_cap(std::uint64_t soft_limit);

// A line that connections without the token can cause by the thousand (any local user can
// open them): said at once when nothing was said in the last interval, otherwise counted, and
// the count said in one line once the interval is over. Thread-safe.
class QuietLine : public std::enable_shared_from_this<QuietLine> {
public:
    // Says `count` occurrences at once (summed false), or the `count` occurrences of an
    // interval that were not said as they came (summed true), the last of them with `detail`.
    using Say = std::function<void(const std::string& detail, std::size_t count, bool summed)>;

    QuietLine(Duration interval, Say say) : interval_(interval), say_(std::move(say)) {}

    // `n` occurrences; a count left to say is said on `ex` when the interval ends.
    void occurred(const async::Executor& ex, std::string detail, std::size_t n = 1);

private:
    static async::Task<void> say_count(std::shared_ptr<QuietLine> self, Duration wait);

    const Duration interval_;
    const Say say_;
    std::mutex m_;
    std::optional<async::Clock::time_point> last_said_;  // under m_
    std::size_t counted_ = 0;                            // under m_
    std::string last_detail_;                            // under m_
    bool pending_ = false;                               // under m_: a count will be said
};

// The connections of one server that have not shown the token, in the order they came;
// shared by every accept loop (thread-safe).
class Admission {
    struct State;

public:
    Admission(std::size_t max_connections, std::size_t max_head_bytes, Duration quiet_log = 10s);

    // One connection's place, held on the connection's own loop. Dropping it gives the
    // place back.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&&) noexcept = default;
        Ticket& operator=(Ticket&&) noexcept = default;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket();
        // The head bytes the connection holds now; when the total passes the bound, the
        // oldest connections are closed (this one too, when it is the oldest).
        void hold(std::size_t bytes);
        // The token was seen: the connection no longer counts.
        void release();
        // Whether the connection was closed to admit another.
        bool evicted() const;

    private:
        friend class Admission;
        struct Slot;
        std::shared_ptr<State> state_;
        std::uint64_t id_ = 0;
        std::shared_ptr<Slot> slot_;
    };

    // Admits a connection just accepted, closing the oldest when the count is full. Called
    // on the stream's own loop, which must outlive the ticket with the stream.
    Ticket admit(net::Stream& stream);
    std::size_t connections() const;
    std::size_t head_bytes() const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace orvik::supervisor_server
