/*
 * Runs coroutines on thread pools and gives them ways to wait, lock, cancel and time out. Runtimes
 * enter themselves in a global list, which lets a bare executor be traced back to its runtime and
 * be given a loop or a strand. The lock, the cancel token and the task group are built on
 * WaitList: each keeps its own state under the list's mutex, and woken tasks are posted to their
 * executors instead of being resumed under that mutex. Timeouts go through race, which runs two
 * tasks on one strand and returns only when both have ended.
 */
#include "core/async.hpp"

#include <sched.h>

#include <algorithm>
#include <list>
#include <map>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "core/log.hpp"

namespace orvik::async {

using boost::system::error_code;

namespace {
constexpr std::string_view kLogTarget = "orvik_desktop_lib::async";
}  // namespace

// A zero duration divides evenly and gives "0s". 1500 ms leaves a remainder of 500 ms, so it
// prints as "1500ms". Anything below a millisecond is cut off, so 250 microseconds give "0ms".
std::string format_duration(Duration d) {
    using namespace std::chrono;
    if (d.count() % duration_cast<Duration>(seconds(1)).count() == 0) {
        return fmt::format("{}s", duration_cast<seconds>(d).count());
    }
    return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
}

Error error_from(const error_code& ec) {
    // Both categories carry errno values on Linux. Asio's operation_aborted is ECANCELED in the
    // system category, so it takes this branch too, while end of file has a category of its own
    // and falls through to the message.
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
        return Error::from_errno(ec.value());
    }
    return Error(ec.message());
}

// ---------------------------------------------------------------------------------------
// Runtime

namespace {
// The cores this process may run on: its affinity mask (taskset, a cgroup's cpuset), which
// may be fewer than the machine has.
std::size_t usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The call can fail, for instance when the kernel's mask is larger than cpu_set_t. The
    // fallback may itself report 0 for "unknown", hence the minimum of 1 there; callers can rely
    // on a result that is never 0.
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<std::size_t>(CPU_COUNT(&set));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t task_thread_count(std::size_t wanted) {
    if (wanted != 0) return wanted;
    return std::max<std::size_t>(2, usable_cores());
}
}  // namespace

namespace {
// The runtimes alive, so that an executor can be traced back to its runtime.
std::mutex runtimes_mutex;
// Raw pointers, guarded by runtimes_mutex: the constructor adds a runtime and the destructor takes
// it out, so an entry found under the mutex still points to a live object.
std::vector<Runtime*> runtimes;
}  // namespace

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : tasks_(task_thread_count(options.task_threads)), blocking_(std::max<std::size_t>(1, options.blocking_threads)) {
    // One loop per usable core: more would only take turns on the same cores.
    const std::size_t loops = options.loops != 0 ? options.loops : usable_cores();
    for (std::size_t i = 0; i < loops; ++i) {
        // One thread per pool means that handlers on a loop cannot overlap. serial_executor
        // depends on this when it returns a loop's executor without a strand.
        loops_.push_back(std::make_unique<asio::thread_pool>(1));
        // A loop's reactor (its epoll and wake-up descriptors) is made with its first timer
        // or socket: made now, so that a loop never fails for want of descriptors later.
        asio::steady_timer made_now(loops_.back()->get_executor());
    }
    // Registered last, when loops_ is complete: from here on other threads can find this runtime
    // and read loops_, which does not change again.
    std::lock_guard lock(runtimes_mutex);
    runtimes.push_back(this);
}

Runtime::~Runtime() {
    // The threads are joined before the mutex is taken. A task may be inside connection_executor
    // waiting for that same mutex, and joining its thread while holding it would deadlock.
    shutdown();
    std::lock_guard lock(runtimes_mutex);
    std::erase(runtimes, this);
}

Executor Runtime::executor() { return tasks_.get_executor(); }
Executor Runtime::blocking_executor() { return blocking_.get_executor(); }
// The atomic counter lets any thread ask. With 4 loops, successive calls get loops 0, 1, 2, 3 and
// then 0 again. The constructor makes at least one loop, so the modulo never divides by zero.
Executor Runtime::loop_executor() { return loops_[next_loop_++ % loops_.size()]->get_executor(); }

std::vector<Executor> Runtime::loop_executors() {
    std::vector<Executor> out;
    out.reserve(loops_.size());
    for (auto& loop : loops_) out.push_back(loop->get_executor());
    return out;
}

// Contexts are compared by address, so an executor belongs to this runtime only if it runs on one
// of these very pools.
bool Runtime::owns(const asio::execution_context& ctx) const {
    if (&ctx == &tasks_ || &ctx == &blocking_) return true;
    return std::ranges::any_of(loops_, [&ctx](const auto& loop) { return &ctx == loop.get(); });
}

void Runtime::shutdown() {
    // A second caller arriving during the shutdown blocks in call_once until the first has
    // finished. Everything is stopped before anything is joined, so that no pool starts new
    // handlers while another is being waited for.
    std::call_once(shut_, [this] {
        tasks_.stop();
        blocking_.stop();
        for (auto& loop : loops_) loop->stop();
        tasks_.join();
        blocking_.join();
        for (auto& loop : loops_) loop->join();
    });
}

Executor connection_executor(const Executor& ex) {
    // A strand reports the context of the executor it wraps, so a strand made on a runtime's pool
    // is still traced to that runtime.
    const asio::execution_context& ctx = asio::query(ex, asio::execution::context);
    {
        std::lock_guard lock(runtimes_mutex);
        for (Runtime* r : runtimes) {
            if (r->owns(ctx)) return r->loop_executor();
        }
    }
    return asio::make_strand(ex);
}

Executor serial_executor(const Executor& ex) {
    const asio::execution_context& ctx = asio::query(ex, asio::execution::context);
    {
        std::lock_guard lock(runtimes_mutex);
        for (Runtime* r : runtimes) {
            // Only the loops count here, not owns(): the task and blocking pools can have several
            // threads, so their executors need the strand below.
            if (std::ranges::any_of(r->loops_, [&ctx](const auto& loop) { return &ctx == loop.get(); })) return ex;
        }
    }
    return asio::make_strand(ex);
}

std::vector<Executor> connection_loops(const Executor& ex) {
    const asio::execution_context& ctx = asio::query(ex, asio::execution::context);
    {
        std::lock_guard lock(runtimes_mutex);
        for (Runtime* r : runtimes) {
            if (r->owns(ctx)) return r->loop_executors();
        }
    }
    return {asio::make_strand(ex)};
}

Runtime& Runtime::global() {
    // Built by the first caller, with the language guarding against two threads doing so at once.
    // Its destructor runs at process exit and joins the threads.
    static Runtime runtime;
    return runtime;
}

namespace {
// The end of a detached task: an exception other than cancellation is logged.
void log_task_end(std::string_view name, const std::exception_ptr& e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        // Cancellation is a normal way for a task to end, so it leaves no log entry.
        if (err.code() == asio::error::operation_aborted) return;  // cancelled
        log::error(kLogTarget, "task failed", {{"task", name}, {"err", err.what()}});
    } catch (const std::exception& err) {
        log::error(kLogTarget, "task failed", {{"task", name}, {"err", err.what()}});
    } catch (...) {
        log::error(kLogTarget, "task failed", {{"task", name}, {"err", "unknown exception"}});
    }
}
}  // namespace

Task<Executor> this_executor() { co_return co_await asio::this_coro::executor; }

void spawn(const Executor& ex, Task<void> task, std::string_view name) {
    // The name is copied into the handler because the caller's string_view may be gone by the time
    // the task ends.
    asio::co_spawn(ex, std::move(task), [name = std::string(name)](std::exception_ptr e) { log_task_end(name, e); });
}

// ---------------------------------------------------------------------------------------
// Blocking work

namespace detail {

// Suspends the task, posts the job to the pool, then posts the task's continuation back to its own
// executor. The job's exception is caught on the pool thread, carried over in failure and rethrown
// in the task.
Task<void> run_blocking_erased(Executor pool, std::move_only_function<void()> job) {
    std::exception_ptr failure;
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [&pool, &job, &failure](auto handler) {
            // Keeps the caller's executor counted as busy while the job runs.
            auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            // The job and failure can be captured by reference because they live in the
            // coroutine's frame, which stays suspended until h runs. Nothing may touch them after
            // h has been posted, as the task may already be running on.
            asio::post(pool, [h = std::move(handler), work, &job, &failure]() mutable {
                try {
                    job();
                } catch (...) {
                    failure = std::current_exception();
                }
                // Read before h is moved from in the next statement.
                auto ex = asio::get_associated_executor(h);
                asio::post(ex, std::move(h));
            });
        },
        asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------------------
// WaitList

struct WaitList::State {
    // One suspended task. The queue owns the node, and the cancellation handler holds only a weak
    // reference, so a node goes away once it has been woken.
    struct Node {
        Executor ex;
        std::move_only_function<void(error_code)> fire;
        int kind = 0;
    };
    std::mutex m;
    std::list<std::shared_ptr<Node>> queue;
    std::move_only_function<void()> on_cancel;  // under m

    // With m held: resumes the waiter on its own executor, never inline.
    static void complete(const std::shared_ptr<Node>& n, error_code ec) {
        // Posting matters because the caller holds m: a waiter resumed inline would run under it
        // and deadlock on its next use of the list. Only a node just taken off the queue gets
        // here, so fire is used once.
        asio::post(n->ex, [f = std::move(n->fire), ec]() mutable { f(ec); });
    }
};

WaitList::WaitList() : state_(std::make_shared<State>()) {}
WaitList::~WaitList() = default;

// The mutex is unlocked in the destructor's body, before keep_ is released, so a state dropped by
// its last owner is never destroyed while locked.
WaitList::Lock::Lock(const WaitList& list) : keep_(list.state_) { keep_->m.lock(); }
WaitList::Lock::~Lock() { keep_->m.unlock(); }

// Asks ready first without suspending, then suspends and asks again before queueing. The predicate
// can therefore run twice and must change the owner's state only when it returns true. The local
// copy of state_ keeps the queue alive if the owner goes away during the wait.
Task<void> WaitList::wait(std::move_only_function<bool(bool)> ready, int kind) {
    auto st = state_;
    {
        std::lock_guard lock(st->m);
        if (ready(st->queue.empty())) co_return;
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(error_code)>(
        [&st, &ready, kind](auto handler) {
            std::unique_lock lock(st->m);
            auto ex = asio::get_associated_executor(handler);
            // The state may have changed since the first check released the mutex. Checking and
            // queueing under one lock ensures that a wake-up in between is not lost.
            if (ready(st->queue.empty())) {
                lock.unlock();
                // An asynchronous operation must not complete from inside its own initiation, so
                // even an immediate success goes through the executor.
                asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(error_code{}); });
                return;
            }
            // Taken before the handler is moved into fire.
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto node = std::make_shared<State::Node>();
            node->ex = ex;
            node->kind = kind;
            node->fire = [h = std::move(handler)](error_code ec) mutable {
                // The slot is cleared before the task resumes, so that a later cancellation does
                // not reach the handler of a wait that is over.
                auto s = asio::get_associated_cancellation_slot(h);
                if (s.is_connected()) s.clear();
                std::move(h)(ec);
            };
            st->queue.push_back(node);
            if (slot.is_connected()) {
                slot.assign([st, weak = std::weak_ptr<State::Node>(node)](asio::cancellation_type) {
                    // Waking and cancelling both remove the node under m, and whichever comes
                    // first decides how the wait ends. A waiter that was already woken, perhaps
                    // with a lock granted to it, is left alone here.
                    std::lock_guard l(st->m);
                    auto n = weak.lock();
                    if (!n) return;
                    auto it = std::find(st->queue.begin(), st->queue.end(), n);
                    if (it == st->queue.end()) return;  // already woken
                    st->queue.erase(it);
                    State::complete(n, asio::error::operation_aborted);
                    // Called after the node has left the queue, so the hook sees the new head. It
                    // runs with m held and may use only the _locked methods.
                    if (st->on_cancel) st->on_cancel();
                });
            }
        },
        asio::use_awaitable);
}

bool WaitList::wake_one_locked() {
    auto& q = state_->queue;
    if (q.empty()) return false;
    auto n = std::move(q.front());
    q.pop_front();
    State::complete(n, {});
    return true;
}

// The loop ends because the mutex is held throughout: woken tasks are only posted, and no new
// waiter can join meanwhile.
void WaitList::wake_all_locked() {
    auto& q = state_->queue;
    while (!q.empty()) wake_one_locked();
}

bool WaitList::empty_locked() const { return state_->queue.empty(); }

std::optional<int> WaitList::front_kind_locked() const {
    if (state_->queue.empty()) return std::nullopt;
    return state_->queue.front()->kind;
}

// Takes the mutex itself, so it must not be called with a Lock held.
void WaitList::set_on_cancel(std::move_only_function<void()> hook) {
    std::lock_guard lock(state_->m);
    state_->on_cancel = std::move(hook);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// AsyncMutex

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        // The lock held so far is released only now, after the right-hand side was evaluated.
        // Assigning a guard from a new lock() of the mutex it already holds would therefore wait
        // for itself.
        unlock();
        m_ = std::exchange(other.m_, nullptr);
    }
    return *this;
}

void AsyncMutex::Guard::unlock() {
    // m_ is cleared before the release, which makes a second unlock, or the destructor after an
    // early unlock, do nothing.
    if (auto* m = std::exchange(m_, nullptr)) m->release();
}

AsyncMutex::SharedGuard& AsyncMutex::SharedGuard::operator=(SharedGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        m_ = std::exchange(other.m_, nullptr);
    }
    return *this;
}

void AsyncMutex::SharedGuard::unlock() {
    if (auto* m = std::exchange(m_, nullptr)) m->release_shared();
}

// A cancelled waiter may have been the exclusive request that held shared ones back (shared
// holders active, the exclusive one first in the queue): those are let in at once.
AsyncMutex::AsyncMutex() {
    waiters_.set_on_cancel([this] { admit_locked(); });
}

// The hook captures this, while the list's state can outlive the mutex through a wait in progress,
// so the hook has to go first.
AsyncMutex::~AsyncMutex() { waiters_.set_on_cancel({}); }

// The predicate tests and takes the lock in one step under the list's mutex. If the task has to
// queue, admit_locked sets locked_ on its behalf before waking it, so on both paths the lock is
// already held when the guard is made.
Task<AsyncMutex::Guard> AsyncMutex::lock() {
    co_await waiters_.wait(
        [this](bool queue_empty) {
            if (locked_ || readers_ > 0 || !queue_empty) return false;
            locked_ = true;
            return true;
        },
        kExclusive);
    co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    detail::WaitList::Lock lock(waiters_);
    if (locked_ || readers_ > 0 || !waiters_.empty_locked()) return std::nullopt;
    locked_ = true;
    // Moving the temporary into the optional empties it, so its destructor does not call
    // release(), which would try to take the mutex held here.
    return Guard(this);
}

Task<AsyncMutex::SharedGuard> AsyncMutex::lock_shared() {
    co_await waiters_.wait(
        [this](bool queue_empty) {
            // Other readers do not matter here, but a non-empty queue does: joining them past a
            // waiting exclusive request could keep that one out for ever.
            if (locked_ || !queue_empty) return false;
            ++readers_;
            return true;
        },
        kShared);
    co_return SharedGuard(this);
}

// With a lock of waiters_: grants the lock to the waiters at the head of the queue that may
// have it now, in order. A woken waiter already holds the lock when it resumes.
void AsyncMutex::admit_locked() {
    // For a free lock and the queue shared, shared, exclusive, shared: the first two are let in
    // and readers_ becomes 2, then the exclusive one stops the loop. It gets the lock when both
    // have left, and its own release admits the last.
    while (auto kind = waiters_.front_kind_locked()) {
        if (*kind == kExclusive) {
            if (locked_ || readers_ > 0) return;
            locked_ = true;
            waiters_.wake_one_locked();
            return;
        }
        if (locked_) return;
        ++readers_;
        waiters_.wake_one_locked();
    }
}

void AsyncMutex::release() {
    detail::WaitList::Lock lock(waiters_);
    // The oldest waiter gets the lock straight away (when exclusive, it stays locked).
    locked_ = false;
    admit_locked();
}

void AsyncMutex::release_shared() {
    detail::WaitList::Lock lock(waiters_);
    // While readers remain, the head of the queue can only be an exclusive request, since shared
    // ones there would have been admitted. So only the last reader to leave has anyone to let in.
    if (--readers_ == 0) admit_locked();
}

// ---------------------------------------------------------------------------------------
// CancelToken

struct CancelToken::State {
    detail::WaitList waiters;
    bool cancelled = false;  // under a lock of waiters
    // Ids start at 1; 0 is the id of an empty Registration.
    std::uint64_t next_id = 1;
    std::vector<std::pair<std::uint64_t, std::move_only_function<void()>>> callbacks;
};

CancelToken::CancelToken() : s_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
    std::vector<std::pair<std::uint64_t, std::move_only_function<void()>>> callbacks;
    {
        detail::WaitList::Lock lock(s_->waiters);
        if (s_->cancelled) return;
        s_->cancelled = true;
        // The callbacks are moved out and run without the mutex, so they may use the token or drop
        // a Registration without deadlock. A second cancel() returns at once, possibly while the
        // first is still running them.
        callbacks.swap(s_->callbacks);
    }
    // The callbacks have run before any task waiting in cancelled() resumes.
    for (auto& [id, f] : callbacks) f();
    detail::WaitList::Lock lock(s_->waiters);
    s_->waiters.wake_all_locked();
}

bool CancelToken::is_cancelled() const {
    detail::WaitList::Lock lock(s_->waiters);
    return s_->cancelled;
}

Task<void> CancelToken::cancelled() const {
    auto s = s_;
    co_await s->waiters.wait([&s](bool) { return s->cancelled; });
}

CancelToken::Registration CancelToken::on_cancel(std::move_only_function<void()> f) const {
    {
        detail::WaitList::Lock lock(s_->waiters);
        if (!s_->cancelled) {
            const auto id = s_->next_id++;
            s_->callbacks.emplace_back(id, std::move(f));
            return Registration(s_, id);
        }
    }
    // Run outside the lock, as in cancel(). The empty registration returned has nothing to remove.
    f();
    return {};
}

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        // The old registration moves into a local that is destroyed at the end of this block,
        // which removes its callback after the new one has been taken over.
        Registration old(std::move(*this));
        s_ = std::move(other.s_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

CancelToken::Registration::~Registration() {
    if (!s_) return;
    std::move_only_function<void()> doomed;  // destroyed outside the lock
    detail::WaitList::Lock lock(s_->waiters);
    auto& cbs = s_->callbacks;
    // Nothing is found once cancel() has taken the callbacks. The destructor does not wait for a
    // callback that is running at that moment.
    auto it = std::find_if(cbs.begin(), cbs.end(), [this](const auto& p) { return p.first == id_; });
    if (it != cbs.end()) {
        // doomed is declared before the lock and so destroyed after it: destructors of the
        // callback's captures may use the token again.
        doomed = std::move(it->second);
        cbs.erase(it);
    }
}

// ---------------------------------------------------------------------------------------
// Timers

Task<void> sleep(Duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

namespace {

class SteadyTime final : public TimeSource {
public:
    Clock::time_point now() override { return Clock::now(); }
    // The qualification is needed: a plain sleep(d) would call this method again without end.
    Task<void> sleep(Duration d) override { return async::sleep(d); }
};

}  // namespace

std::shared_ptr<TimeSource> steady_time() {
    static const std::shared_ptr<TimeSource> steady = std::make_shared<SteadyTime>();
    return steady;
}

// The period is at least one clock tick because tick() divides by it. A null time source means the
// real clock.
Interval::Interval(Duration period, std::shared_ptr<TimeSource> time)
    : period_(std::max(period, Duration(1))), time_(time ? std::move(time) : steady_time()) {}

Task<void> Interval::tick() {
    if (!next_) {
        next_ = time_->now() + period_;
        co_return;
    }
    const auto deadline = *next_;
    // If the sleep is cancelled, the exception leaves next_ as it was, and the next call waits for
    // the same deadline.
    if (const auto now = time_->now(); now < deadline) co_await time_->sleep(deadline - now);
    const auto now = time_->now();
    auto next = deadline + period_;
    // With a period of 10 and a deadline of 10, a call at 37 does not sleep. The next deadline
    // would be 20, already past, so it becomes 37 + (10 - 27 % 10) = 40, back on the grid.
    if (next <= now) next = now + (period_ - (now - deadline) % period_);  // skip missed ticks
    next_ = next;
}

// ---------------------------------------------------------------------------------------
// race

namespace detail {
namespace {

// Shared by the racing coroutine and both completion handlers. The timer never expires in practice
// and serves as an event: cancelling it wakes the coroutine, which then reads the flags.
struct RaceState {
    explicit RaceState(const Executor& ex) : wake(ex, Clock::time_point::max()) {}
    asio::steady_timer wake;  // cancelled to wake the racing task
    bool op_done = false;
    bool trigger_done = false;
    std::exception_ptr op_error;
    asio::cancellation_signal op_signal;
    asio::cancellation_signal trigger_signal;
};

// Sleeps until a completion handler wakes the task (or the task is cancelled).
Task<void> nap(RaceState& st) {
    st.wake.expires_at(Clock::time_point::max());
    // as_tuple returns the timer's operation_aborted as a value, since being cancelled is the
    // normal way for this wait to end.
    co_await st.wake.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Everything here runs on one strand: the two tasks, their completion handlers and the
// cancellation signals, so no two of them touch the state at once.
Task<bool> race_on_strand(Task<void> op, Task<void> trigger) {
    // Without this, a cancelled caller would make the next co_await throw and leave both tasks
    // running. The loop below looks for cancellation itself.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto ex = co_await asio::this_coro::executor;
    auto st = std::make_shared<RaceState>(ex);
    asio::co_spawn(ex, std::move(op), asio::bind_cancellation_slot(st->op_signal.slot(), [st](std::exception_ptr e) {
                       st->op_done = true;
                       st->op_error = e;
                       st->wake.cancel();
                   }));
    asio::co_spawn(ex, std::move(trigger),
                   asio::bind_cancellation_slot(st->trigger_signal.slot(), [st](std::exception_ptr) {
                       st->trigger_done = true;
                       st->wake.cancel();
                   }));

    bool outer_cancelled = false;
    while (!st->op_done && !st->trigger_done) {
        co_await nap(*st);
        // The nap ends both when a task finishes and when the caller is cancelled; the
        // cancellation state tells the two apart.
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) {
            outer_cancelled = true;
            break;
        }
    }
    // Decided before the signals go out, because op_done will be true later in every case. If both
    // tasks have ended by now, op counts as the winner.
    const bool trigger_first = !outer_cancelled && !st->op_done;
    if (!st->op_done) st->op_signal.emit(asio::cancellation_type::terminal);
    // The loser is cancelled and then awaited as well, because op may hold references into the
    // caller's frame, such as the result slot that until passes to store_into.
    if (!st->trigger_done) st->trigger_signal.emit(asio::cancellation_type::terminal);
    while (!st->op_done || !st->trigger_done) co_await nap(*st);

    if (trigger_first) co_return false;
    if (st->op_error) std::rethrow_exception(st->op_error);
    co_return true;
}

}  // namespace

Task<bool> race(Task<void> op, Task<void> trigger) {
    auto ex = co_await asio::this_coro::executor;
    // Both tasks run on a new strand over the caller's executor, so op sees that strand as its own
    // executor.
    co_return co_await asio::co_spawn(asio::make_strand(ex), race_on_strand(std::move(op), std::move(trigger)),
                                      asio::use_awaitable);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// TaskGroup

struct TaskGroup::State {
    struct Member {
        asio::strand<Executor> strand;
        std::shared_ptr<asio::cancellation_signal> signal;
    };
    detail::WaitList idle;  // tasks waiting for the group to empty; its lock guards the rest
    std::map<std::uint64_t, Member> running;
    std::uint64_t next_id = 0;
    bool cancelled = false;
};

// Cancellation signals are not thread-safe: each is emitted on its task's strand, where the
// task's end is recorded too, and only while the task runs.
void TaskGroup::cancel_one(const std::shared_ptr<State>& s, std::uint64_t id) {
    std::optional<State::Member> member;
    {
        detail::WaitList::Lock lock(s->idle);
        if (auto it = s->running.find(id); it != s->running.end()) member = it->second;
    }
    if (!member) return;
    asio::dispatch(member->strand, [s, id, signal = member->signal] {
        {
            detail::WaitList::Lock lock(s->idle);
            if (!s->running.contains(id)) return;
        }
        // Emitted without the lock: the signal runs the task's cancellation handler inline, and
        // that may need the same mutex, for example when the task waits on this group.
        signal->emit(asio::cancellation_type::terminal);
    });
}

TaskGroup::TaskGroup() : s_(std::make_shared<State>()) {}
TaskGroup::~TaskGroup() = default;

void TaskGroup::spawn(const Executor& ex, Task<void> task, std::string_view name) {
    // A group that was moved from has no state and gets a new one here.
    if (!s_) s_ = std::make_shared<State>();
    auto strand = asio::make_strand(ex);
    auto signal = std::make_shared<asio::cancellation_signal>();
    std::uint64_t id = 0;
    bool cancelled = false;
    {
        detail::WaitList::Lock lock(s_->idle);
        id = s_->next_id++;
        // Entered before the task starts, since it may end on another thread before this method
        // returns, and its handler must find the entry to erase. An entry added afterwards would
        // keep the group from ever becoming empty.
        s_->running.emplace(id, State::Member{strand, signal});
        cancelled = s_->cancelled;
    }
    // The completion handler runs on the strand; it keeps the signal alive as long as the
    // task can see it.
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(signal->slot(),
                                                [s = s_, id, signal, name = std::string(name)](std::exception_ptr e) {
                                                    log_task_end(name, e);
                                                    detail::WaitList::Lock lock(s->idle);
                                                    s->running.erase(id);
                                                    if (s->running.empty()) s->idle.wake_all_locked();
                                                }));
    // Comes after co_spawn because a signal emitted before the task has attached to the slot has
    // no effect.
    if (cancelled) cancel_one(s_, id);
}

void TaskGroup::cancel() {
    if (!s_) return;
    std::vector<std::uint64_t> ids;
    {
        detail::WaitList::Lock lock(s_->idle);
        s_->cancelled = true;
        // Ids are only collected here, as cancel_one takes this same mutex.
        for (const auto& entry : s_->running) ids.push_back(entry.first);
    }
    for (std::uint64_t id : ids) cancel_one(s_, id);
}

std::size_t TaskGroup::size() const {
    if (!s_) return 0;
    detail::WaitList::Lock lock(s_->idle);
    return s_->running.size();
}

Task<bool> TaskGroup::wait(Duration limit) {
    if (!s_) co_return true;
    auto s = s_;
    // The state is passed as a parameter so that the coroutine's own frame keeps it alive. A task
    // that waits for its own group counts itself as running and gets false once the limit has
    // passed.
    auto empty = [](std::shared_ptr<State> st) -> Task<void> {
        State& state = *st;
        co_await state.idle.wait([&state](bool) { return state.running.empty(); });
    };
    co_return co_await with_timeout(empty(std::move(s)), limit);
}

// False means that some task was still running at the limit. It stays in the group, and wait() can
// be called again.
Task<bool> TaskGroup::stop(Duration limit) {
    cancel();
    co_return co_await wait(limit);
}

}  // namespace orvik::async
