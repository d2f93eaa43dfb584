// The budget of connections without the token and the quiet log line.

#include "control_framing/admission.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "core/log.hpp"

namespace orvik::supervisor_server {

namespace {

constexpr std::string_view kLogTarget = "orvik_desktop_lib::supervisor_server";

}  // namespace

// ---------------------------------------------------------------------------------------
// The quiet log line

void QuietLine::occurred(const async::Executor& ex, std::string detail, std::size_t n) {
    // Either says the line at once or adds to the count. With a 10 s interval, an occurrence at 0
    // s is said; those at 3 s and 5 s are counted, the first of them starting a 7 s wait, and at
    // 10 s one line reports 2.
    std::unique_lock lock(m_);
    const auto now = async::Clock::now();
    if (!pending_ && (!last_said_ || now - *last_said_ >= interval_)) {
        last_said_ = now;
        // The callback runs without the mutex, so slow logging does not hold up other threads that
        // report an occurrence.
        lock.unlock();
        say_(detail, n, false);
        return;
    }
    counted_ += n;
    last_detail_ = std::move(detail);
    // One waiting task serves the whole interval; later occurrences only raise the count it will
    // read.
    if (pending_) return;
    pending_ = true;
    const Duration wait = *last_said_ + interval_ - now;
    lock.unlock();
    // The task holds a shared pointer to this object so that it outlives the wait, which is why a
    // QuietLine must be owned by a shared_ptr.
    async::spawn(ex, say_count(shared_from_this(), wait), "quiet log line");
}

async::Task<void> QuietLine::say_count(std::shared_ptr<QuietLine> self, Duration wait) {
    co_await async::sleep(wait);
    std::unique_lock lock(self->m_);
    // Count, detail and pending flag are reset under one lock, so a concurrent occurrence is
    // either in this line or starts the next count.
    const std::size_t n = std::exchange(self->counted_, 0);
    const std::string detail = std::exchange(self->last_detail_, {});
    self->pending_ = false;
    // The summed line opens a new interval of its own: after one at 10 s, an occurrence at 12 s is
    // counted and waits 8 s.
    self->last_said_ = async::Clock::now();
    lock.unlock();
    self->say_(detail, n, true);
}

// ---------------------------------------------------------------------------------------
// Unauthenticated connections

std::size_t unauthenticated_cap(std::uint64_t soft_limit) {
    // The comparison keeps the unsigned subtraction from wrapping. A limit of 512 gives (512 -
    // 256) / 2 = 128, 1024 gives 384 and is cut to 256, and 256 or less gives 0 and is raised to
    // 16.
    const std::uint64_t spare = soft_limit > kDescriptorReserve ? (soft_limit - kDescriptorReserve) / 2 : 0;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(spare, 16, 256));
}

// Touched only on the connection's own loop: the ticket's owner and a close posted there.
struct Admission::Ticket::Slot {
    // Null once the ticket is released, so a close that was posted earlier but runs later leaves
    // the stream alone.
    net::Stream* stream = nullptr;
    bool evicted = false;
};

// Shared by the Admission and its tickets, so a ticket can still give its place back after the
// Admission is gone. The mutex guards next_id, entries and bytes, and bytes equals the sum over
// the entries.
struct Admission::State {
    struct Entry {
        std::size_t bytes = 0;
        async::Executor executor;
        std::shared_ptr<Ticket::Slot> slot;
    };
    const std::size_t max_connections;
    const std::size_t max_bytes;
    mutable std::mutex m;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, Entry> entries;  // by id: oldest first
    std::size_t bytes = 0;
    std::shared_ptr<QuietLine> closes_said;

    State(std::size_t connections, std::size_t head_bytes, Duration quiet_log)
        : max_connections(connections), max_bytes(head_bytes),
          closes_said(std::make_shared<QuietLine>(quiet_log, [quiet_log](const std::string&, std::size_t count,
                                                                         bool summed) {
              if (summed) {
                  log::debug(kLogTarget, "unauthenticated connections closed to admit newer ones",
                             {{"count", count}, {"within", async::format_duration(quiet_log)}});
              } else {
                  log::debug(kLogTarget, "unauthenticated connections closed to admit newer ones", {{"count", count}});
              }
          })) {}

    // Takes the oldest entry out (the mutex held); its close is posted by the caller.
    Entry pop_oldest() {
        // The map must not be empty. Ids only grow, so the first node is the connection admitted
        // longest ago.
        auto node = entries.extract(entries.begin());
        bytes -= node.mapped().bytes;
        return std::move(node.mapped());
    }

    // Called after the mutex is released. Each close is posted to its connection's own executor
    // because the slot has no lock, and the whole batch counts as one report to the quiet line.
    void close_all(std::vector<Entry> closed) const {
        if (closed.empty()) return;
        closes_said->occurred(closed.front().executor, {}, closed.size());
        for (Entry& e : closed) {
            boost::asio::post(e.executor, [slot = std::move(e.slot)] {
                slot->evicted = true;
                if (slot->stream) slot->stream->close();
            });
        }
    }
};

// At least one place is needed: with a maximum of 0, the loop in admit would go on popping from an
// empty map.
Admission::Admission(std::size_t max_connections, std::size_t max_head_bytes, Duration quiet_log)
    : state_(std::make_shared<State>(std::max<std::size_t>(max_connections, 1), max_head_bytes, quiet_log)) {}

Admission::Ticket Admission::admit(net::Stream& stream) {
    Ticket ticket;
    ticket.state_ = state_;
    ticket.slot_ = std::make_shared<Ticket::Slot>();
    ticket.slot_->stream = &stream;
    std::vector<State::Entry> closed;
    {
        // Room is made before the new entry goes in, so the newcomer is never the one closed here.
        // With a maximum of 2 and ids 1 and 2 present, admitting id 3 takes out id 1.
        std::lock_guard lock(state_->m);
        while (state_->entries.size() >= state_->max_connections) closed.push_back(state_->pop_oldest());
        ticket.id_ = ++state_->next_id;
        state_->entries.emplace(ticket.id_,
                                State::Entry{.bytes = 0, .executor = stream.executor(), .slot = ticket.slot_});
    }
    state_->close_all(std::move(closed));
    return ticket;
}

std::size_t Admission::connections() const {
    std::lock_guard lock(state_->m);
    return state_->entries.size();
}

std::size_t Admission::head_bytes() const {
    std::lock_guard lock(state_->m);
    return state_->bytes;
}

// Takes the connection's new total, not an increase, so repeating the same value changes nothing.
void Admission::Ticket::hold(std::size_t bytes) {
    if (!state_) return;
    std::vector<State::Entry> closed;
    {
        std::lock_guard lock(state_->m);
        const auto it = state_->entries.find(id_);
        if (it == state_->entries.end()) return;  // released, or already closed
        // The old share is taken out before the new one goes in: a total of 10000 with this entry
        // going from 4096 to 8192 becomes 14096.
        state_->bytes = state_->bytes - it->second.bytes + bytes;
        // Must come before the loop, which may take out this very entry and end the iterator's
        // use.
        it->second.bytes = bytes;
        while (state_->bytes > state_->max_bytes && !state_->entries.empty()) closed.push_back(state_->pop_oldest());
    }
    state_->close_all(std::move(closed));
}

// Can be called again, or on an empty or moved-from ticket, without effect; the destructor relies
// on this after an explicit release.
void Admission::Ticket::release() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->m);
        if (const auto it = state_->entries.find(id_); it != state_->entries.end()) {
            state_->bytes -= it->second.bytes;
            state_->entries.erase(it);
        }
    }
    // The slot itself is kept, so evicted() still answers after the release.
    slot_->stream = nullptr;
    state_.reset();
}

// Turns true when the posted close runs on the connection's loop, which is later than the moment
// its entry leaves the map.
bool Admission::Ticket::evicted() const { return slot_ && slot_->evicted; }

Admission::Ticket::~Ticket() { release(); }

}  // namespace orvik::supervisor_server
