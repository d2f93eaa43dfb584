#pragma once
// The asynchronous runtime: coroutines on Boost.Asio.
//
//   Runtime          two thread pools: one runs tasks (coroutines), one runs blocking work.
//   spawn            starts a detached task; this_executor is the calling task's executor.
//   block_on         waits for a task's result from a thread outside the runtime (main, tests).
//   run_blocking     runs a plain function on the blocking pool; the task resumes on its own
//                    executor when the function returns.
//   AsyncMutex       FIFO, non-reentrant; `co_await m.lock()` gives a guard, `lock_shared()` a
//                    guard shared with other shared holders.
//   Locked<T>        a value behind an AsyncMutex, reached only through the guard.
//   Watch<T>         one value, many readers; readers await changes.
//   CancelToken      a cancellation signal for jobs.
//   TaskGroup        background tasks cancelled and awaited together, with a bound.
//   sleep, with_timeout, with_cancel, until, Interval
//
// Every duration is a parameter passed in by the caller (no hidden waits), so tests shorten
// them. Time is measured on the monotonic clock.
//
// Cancellation follows Asio: with_timeout / with_cancel / until cancel the operation they wrap
// (terminal cancellation) and wait until it has ended. Socket and timer operations, Child
// waits and everything in this header respond at once; a cancelled wait surfaces inside the
// wrapped coroutine as a boost::system::system_error (operation_aborted), which unwinds it
// (running destructors) up to the with_timeout / with_cancel that caught it. run_blocking
// is not cancellable: the wrapper waits for the function to end.
//
// Tasks run on a multi-threaded pool: a task may resume on any pool thread after a wait.
// A task never runs on two threads at once, but two tasks may; share state only behind an
// AsyncMutex (or std::mutex for short, non-suspending sections).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "core/error.hpp"

namespace orvik::async {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// "250ms", "5s", "1500ms": whole seconds as seconds, anything else in milliseconds.
std::string format_duration(Duration d);

// An Error from an Asio / system error code: the OS error for errno values (with
// Error::os_error() set), the code's own message otherwise ("End of file").
Error error_from(const boost::system::error_code& ec);

// ---------------------------------------------------------------------------------------
// Runtime

class Runtime {
public:
    struct Options {
        // The cores counted are those the process may run on (its affinity mask).
        std::size_t task_threads = 0;      // 0: one per core, at least 2
        std::size_t blocking_threads = 8;  // at least 1
        std::size_t loops = 0;             // connection loops; 0: one per core
    };

    Runtime();
    explicit Runtime(Options options);
    // Stops the pools and the loops and joins their threads (see shutdown).
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Where tasks run.
    Executor executor();
    // Where blocking functions run (run_blocking).
    Executor blocking_executor();
    // One of the connection loops, in turn (see connection_executor).
    Executor loop_executor();
    // Every connection loop.
    std::vector<Executor> loop_executors();

    // Stops the pools and the loops and joins their threads. Tasks still waiting are destroyed
    // without resuming (their destructors run). Idempotent. Must not be called from a pool or
    // loop thread.
    void shutdown();

    // The process-wide runtime, created on first use.
    static Runtime& global();

private:
    friend Executor connection_executor(const Executor& ex);
    friend std::vector<Executor> connection_loops(const Executor& ex);
    friend Executor serial_executor(const Executor& ex);
    bool owns(const asio::execution_context& ctx) const;

    asio::thread_pool tasks_;
    asio::thread_pool blocking_;
    std::vector<std::unique_ptr<asio::thread_pool>> loops_;  // one thread each
    std::atomic<std::size_t> next_loop_{0};
    std::once_flag shut_;
};

// An executor for one network connection: its task, its socket and its timers. In the
// runtime that runs `ex`, one of its connection loops (single-threaded, handed out in turn),
// so that the connection's steps never pass work from one thread to another and many
// connections spread over the loops; a strand of `ex` when `ex` belongs to no runtime.
// Either way one step at a time. Work a connection awaits elsewhere (a lock, a blocking job,
// an HTTP transfer) resumes it on its loop.
Executor connection_executor(const Executor& ex);

// Every connection loop of the runtime that runs `ex` (a server accepts on each, so that a
// connection is served where it was accepted); a strand of `ex` alone when `ex` belongs to
// no runtime.
std::vector<Executor> connection_loops(const Executor& ex);

// `ex` itself when it is a connection loop (one thread), otherwise a strand of it: for
// objects whose handlers must never run at the same time (a socket with its timer).
Executor serial_executor(const Executor& ex);

// The executor the calling task runs on.
Task<Executor> this_executor();

// Starts `task` detached on `ex`. An exception escaping the task is logged with `name`.
void spawn(const Executor& ex, Task<void> task, std::string_view name = "task");
inline void spawn(Runtime& rt, Task<void> task, std::string_view name = "task") {
    spawn(rt.executor(), std::move(task), name);
}

// Runs `task` on the runtime and blocks the calling thread until it ends; returns its value
// or rethrows its exception. Never call it from a thread of the runtime's pools.
namespace detail {
template <class T>
Task<std::optional<T>> as_optional(Task<T> task) {
    co_return co_await std::move(task);
}
}  // namespace detail

template <class T>
T block_on(Runtime& rt, Task<T> task) {
    // co_spawn hands its handler a default-constructed result when the task throws, so the
    // result travels as an optional; a plain promise instead of asio::use_future, whose
    // executor trait does not instantiate for every result type.
    using Carried = std::conditional_t<std::is_void_v<T>, std::monostate, std::optional<T>>;
    auto done = std::make_shared<std::promise<Carried>>();  // the handler keeps it
    auto result = done->get_future();
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(rt.executor(), std::move(task), [done](std::exception_ptr e) {
            if (e)
                done->set_exception(e);
            else
                done->set_value(std::monostate{});
        });
        result.get();
    } else {
        asio::co_spawn(rt.executor(), detail::as_optional(std::move(task)),
                       [done](std::exception_ptr e, std::optional<T> v) {
                           if (e)
                               done->set_exception(e);
                           else
                               done->set_value(std::move(v));
                       });
        return std::move(*result.get());
    }
}

// ---------------------------------------------------------------------------------------
// Blocking work

namespace detail {
Task<void> run_blocking_erased(Executor pool, std::move_only_function<void()> job);
}  // namespace detail

// Runs f() on `pool` (a blocking executor) and resumes the calling task on its own executor
// with f's result (or rethrows f's exception). Not cancellable.
template <class F>
auto run_blocking(Executor pool, F f) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        co_await detail::run_blocking_erased(std::move(pool), [&f] { f(); });
    } else {
        std::optional<R> out;
        co_await detail::run_blocking_erased(std::move(pool), [&f, &out] { out.emplace(f()); });
        co_return std::move(*out);
    }
}

// The same on the process-wide runtime's blocking pool.
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F&>> {
    return run_blocking(Runtime::global().blocking_executor(), std::move(f));
}

// ---------------------------------------------------------------------------------------
// Waiting primitives

namespace detail {

// A FIFO queue of suspended tasks under one std::mutex; the building block of the
// primitives below, which keep their own state under the same mutex.
class WaitList {
    struct State;

public:
    WaitList();
    ~WaitList();
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;

    // Holds the list's mutex, and keeps the list's state alive while it does: a task woken
    // under the lock may destroy the primitive before the lock is released.
    class Lock {
    public:
        explicit Lock(const WaitList& list);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        std::shared_ptr<State> keep_;
    };

    // Suspends the calling task until woken. `ready` runs under the lock, told whether the
    // queue is empty; when it returns true the wait ends at once without queueing. `kind` is
    // the owner's label for the waiter (front_kind_locked).
    // Cancellation removes a queued waiter and throws operation_aborted.
    Task<void> wait(std::move_only_function<bool(bool queue_empty)> ready, int kind = 0);

    // With a Lock held: wakes the oldest waiter; false when none waits.
    bool wake_one_locked();
    // With a Lock held: wakes every waiter.
    void wake_all_locked();
    // With a Lock held: whether nobody waits.
    bool empty_locked() const;
    // With a Lock held: the oldest waiter's kind; nullopt when none waits.
    std::optional<int> front_kind_locked() const;
    // Runs `hook` under the lock each time a cancelled waiter has left the queue, so that the
    // owner can wake those the removed waiter held back. An empty function removes the hook.
    void set_on_cancel(std::move_only_function<void()> hook);

private:
    std::shared_ptr<State> state_;
};

}  // namespace detail

// A FIFO, non-reentrant asynchronous mutex with an exclusive and a shared mode. Waiters get
// the lock in the order they asked for it; unlocking hands it straight to the oldest waiter.
// Shared holders run together. A shared request is granted at once only while no exclusive
// holder holds and nobody waits; otherwise it queues behind the waiters already there, so a
// waiting exclusive request is never overtaken. When an exclusive holder leaves and shared
// waiters are at the queue's head, every one of them up to the next exclusive waiter is let
// in together. Locking twice from one task (in any mode) deadlocks. Any pool thread may
// unlock.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : m_(std::exchange(other.m_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept;
        ~Guard() { unlock(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        // Releases the lock early; idempotent.
        void unlock();
        bool owns_lock() const { return m_ != nullptr; }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        AsyncMutex* m_ = nullptr;
    };

    // Holds the lock in shared mode until dropped or unlocked.
    class SharedGuard {
    public:
        SharedGuard() = default;
        SharedGuard(SharedGuard&& other) noexcept : m_(std::exchange(other.m_, nullptr)) {}
        SharedGuard& operator=(SharedGuard&& other) noexcept;
        ~SharedGuard() { unlock(); }
        SharedGuard(const SharedGuard&) = delete;
        SharedGuard& operator=(const SharedGuard&) = delete;

        // Releases the lock early; idempotent.
        void unlock();
        bool owns_lock() const { return m_ != nullptr; }

    private:
        friend class AsyncMutex;
        explicit SharedGuard(AsyncMutex* m) : m_(m) {}
        AsyncMutex* m_ = nullptr;
    };

    AsyncMutex();
    ~AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits for the lock. Cancellable while queued (throws operation_aborted).
    Task<Guard> lock();
    // The lock when it is free and nobody waits for it.
    std::optional<Guard> try_lock();
    // Waits for the lock in shared mode. Cancellable while queued (throws operation_aborted).
    // Free of any hand-off to another thread when no exclusive holder holds and nobody waits.
    Task<SharedGuard> lock_shared();

private:
    enum Kind : int { kExclusive = 0, kShared = 1 };
    void release();
    void release_shared();
    void admit_locked();
    detail::WaitList waiters_;
    // Under a lock of waiters_:
    bool locked_ = false;      // an exclusive holder holds
    std::size_t readers_ = 0;  // shared holders
};

// A value reachable only through its asynchronous lock: `co_await x.lock()` gives a guard
// that reaches the value (`->`, `*`) and releases the lock when dropped or unlocked. The
// type says which lock guards what, so the lock order reads from the types.
template <class T>
class Locked {
public:
    class Guard {
    public:
        Guard() = default;
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }
        // Releases the lock early; idempotent. The value must not be reached after it.
        void unlock() { lock_.unlock(); }
        bool owns_lock() const { return lock_.owns_lock(); }

    private:
        friend class Locked;
        Guard(AsyncMutex::Guard lock, T* value) : lock_(std::move(lock)), value_(value) {}
        AsyncMutex::Guard lock_;
        T* value_ = nullptr;
    };

    // The value read-only, under the lock's shared mode.
    class SharedGuard {
    public:
        SharedGuard() = default;
        const T& operator*() const { return *value_; }
        const T* operator->() const { return value_; }
        // Releases the lock early; idempotent. The value must not be reached after it.
        void unlock() { lock_.unlock(); }
        bool owns_lock() const { return lock_.owns_lock(); }

    private:
        friend class Locked;
        SharedGuard(AsyncMutex::SharedGuard lock, const T* value) : lock_(std::move(lock)), value_(value) {}
        AsyncMutex::SharedGuard lock_;
        const T* value_ = nullptr;
    };

    template <class... Args>
    explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    // Waits for the lock. Cancellable while queued (throws operation_aborted).
    Task<Guard> lock() { co_return Guard(co_await mutex_.lock(), &value_); }
    // The lock when it is free and nobody waits for it.
    std::optional<Guard> try_lock() {
        auto g = mutex_.try_lock();
        if (!g) return std::nullopt;
        return Guard(std::move(*g), &value_);
    }

    // Waits for the lock in shared mode: the value read-only, alongside other shared holders.
    // Cancellable while queued (throws operation_aborted).
    Task<SharedGuard> lock_shared() { co_return SharedGuard(co_await mutex_.lock_shared(), &value_); }

    // The value without its lock: only for a test looking while no task can touch it.
    T& unguarded() { return value_; }

private:
    AsyncMutex mutex_;
    T value_;
};

// A watch channel: the sender holds one current value; receivers read it and wait until
// it changes. Values sent while a receiver was not looking are skipped (it sees the
// latest). Destroying the Watch closes the channel: changed() then returns false.
template <class T>
class Watch {
    struct Shared {
        explicit Shared(T v) : value(std::move(v)) {}
        detail::WaitList waiters;
        T value;
        std::uint64_t version = 0;
        bool closed = false;
    };

public:
    class Receiver {
    public:
        // A copy of the current value; marks it seen.
        T borrow_and_mark() {
            detail::WaitList::Lock lock(s_->waiters);
            seen_ = s_->version;
            return s_->value;
        }
        // A copy of the current value.
        T borrow() const {
            detail::WaitList::Lock lock(s_->waiters);
            return s_->value;
        }
        // Whether a value was sent since this receiver last looked.
        bool has_changed() const {
            detail::WaitList::Lock lock(s_->waiters);
            return s_->version != seen_;
        }
        // Waits until a value is sent that this receiver has not seen (true), or until the
        // channel closes (false). Returns at once when such a value was already sent.
        Task<bool> changed() {
            Shared& s = *s_;
            std::uint64_t& seen = seen_;
            co_await s.waiters.wait([&s, &seen](bool) { return s.version != seen || s.closed; });
            detail::WaitList::Lock lock(s.waiters);
            if (s.version != seen) {
                seen = s.version;
                co_return true;
            }
            co_return false;
        }

    private:
        friend class Watch;
        Receiver(std::shared_ptr<Shared> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) {}
        std::shared_ptr<Shared> s_;
        std::uint64_t seen_;
    };

    explicit Watch(T initial = T{}) : s_(std::make_shared<Shared>(std::move(initial))) {}
    Watch(Watch&&) noexcept = default;
    Watch& operator=(Watch&& other) noexcept {
        if (this != &other) {
            close();
            s_ = std::move(other.s_);
        }
        return *this;
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { close(); }

    // Replaces the value and wakes every receiver.
    void send(T v) {
        detail::WaitList::Lock lock(s_->waiters);
        s_->value = std::move(v);
        ++s_->version;
        s_->waiters.wake_all_locked();
    }
    // A copy of the current value.
    T borrow() const {
        detail::WaitList::Lock lock(s_->waiters);
        return s_->value;
    }
    // A receiver that has seen the current value.
    Receiver subscribe() const {
        detail::WaitList::Lock lock(s_->waiters);
        return Receiver(s_, s_->version);
    }

private:
    void close() {
        if (!s_) return;
        detail::WaitList::Lock lock(s_->waiters);
        s_->closed = true;
        s_->waiters.wake_all_locked();
    }
    std::shared_ptr<Shared> s_;
};

// A cancellation signal for a job. Copies share one signal. cancel() is sticky.
class CancelToken {
    struct State;

public:
    // Keeps a callback registered while it lives.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&&) noexcept = default;
        Registration& operator=(Registration&& other) noexcept;
        ~Registration();
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

    private:
        friend class CancelToken;
        Registration(std::shared_ptr<State> s, std::uint64_t id) : s_(std::move(s)), id_(id) {}
        std::shared_ptr<State> s_;
        std::uint64_t id_ = 0;
    };

    CancelToken();

    // Requests cancellation: runs the registered callbacks (on this thread), then wakes every
    // task awaiting cancelled(). Later calls do nothing.
    void cancel() const;
    bool is_cancelled() const;
    // Completes once cancel() was called.
    Task<void> cancelled() const;
    // Runs f when cancel() is called (at once, here, when it already was). f must keep
    // alive what it touches by capture: it may run on another thread just as the
    // registration ends.
    [[nodiscard]] Registration on_cancel(std::move_only_function<void()> f) const;

private:
    std::shared_ptr<State> s_;
};

// Suspends the calling task for `d`.
Task<void> sleep(Duration d);

// Background tasks that their owner ends together: it cancels them, or asks them to end
// its own way, then waits for them for at most a bound. Each task runs on a strand of its
// own, where its cancellation is delivered. A task that ignores cancellation keeps running
// past the bound, detached; the group's state lives until its last task ends. Destroying
// the group neither cancels nor waits: owners end their tasks with stop() or wait() first.
class TaskGroup {
    struct State;

public:
    TaskGroup();
    ~TaskGroup();
    TaskGroup(TaskGroup&&) noexcept = default;
    TaskGroup& operator=(TaskGroup&&) noexcept = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts `task` in the group on `ex`. An exception escaping it is logged with `name`, as
    // with spawn. A task started after cancel() is cancelled at once.
    void spawn(const Executor& ex, Task<void> task, std::string_view name = "task");
    // Requests terminal cancellation of every task of the group; returns at once.
    void cancel();
    // How many tasks of the group are still running.
    std::size_t size() const;
    // Waits until no task of the group runs, for at most `limit`: true when none does.
    Task<bool> wait(Duration limit);
    // cancel(), then wait(limit).
    Task<bool> stop(Duration limit);

private:
    static void cancel_one(const std::shared_ptr<State>& s, std::uint64_t id);
    std::shared_ptr<State> s_;
};

namespace detail {

// Runs `op` and `trigger` concurrently on one strand. When `op` ends first: cancels
// `trigger`, waits for it, rethrows op's exception if any, returns true. When `trigger`
// ends first: cancels `op`, waits for it and returns false (op's exception is dropped).
// When the caller is cancelled, both are cancelled and awaited; op's outcome decides.
Task<bool> race(Task<void> op, Task<void> trigger);

template <class T>
Task<void> store_into(Task<T> op, std::optional<T>& out) {
    out.emplace(co_await std::move(op));
}

template <class T>
Task<std::optional<T>> until(Task<T> op, Task<void> trigger) {
    std::optional<T> out;
    if (!co_await race(store_into(std::move(op), out), std::move(trigger))) co_return std::nullopt;
    co_return out;
}
inline Task<bool> until(Task<void> op, Task<void> trigger) { return race(std::move(op), std::move(trigger)); }

}  // namespace detail

// Awaits `op` until `trigger` ends: op's value, or nullopt when the trigger ended first (op
// was then cancelled and has ended). For a Task<void> op: true when op ended first.
template <class T>
Task<std::optional<T>> until(Task<T> op, Task<void> trigger) {
    return detail::until(std::move(op), std::move(trigger));
}
inline Task<bool> until(Task<void> op, Task<void> trigger) { return detail::until(std::move(op), std::move(trigger)); }

// Awaits `op` for at most `limit`: its value, or nullopt when the time ran out first (op was
// then cancelled and has ended; whatever it still produced is dropped). Exceptions of op
// propagate when op ended first.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> op, Duration limit) {
    return detail::until(std::move(op), sleep(limit));
}
// For a Task<void>: true when op ended within the limit.
inline Task<bool> with_timeout(Task<void> op, Duration limit) { return detail::until(std::move(op), sleep(limit)); }

// Awaits `op` until `token` is cancelled: its value, or nullopt when cancelled first.
template <class T>
Task<std::optional<T>> with_cancel(Task<T> op, CancelToken token) {
    return detail::until(std::move(op), token.cancelled());
}
inline Task<bool> with_cancel(Task<void> op, CancelToken token) {
    return detail::until(std::move(op), token.cancelled());
}

// A task's view of time: the monotonic clock and its timers. Tests substitute a clock of
// their own, which they move by hand.
class TimeSource {
public:
    virtual ~TimeSource() = default;
    virtual Clock::time_point now() = 0;
    // Suspends for `d`; cancellable like sleep.
    virtual Task<void> sleep(Duration d) = 0;
};
// The real one: Clock::now and sleep.
std::shared_ptr<TimeSource> steady_time();

// A periodic tick. The first tick() completes at once; later ones at start + k * period.
// Ticks missed because the task was busy are skipped: the next tick is the next one on the
// grid after now. Used by one task at a time.
class Interval {
public:
    explicit Interval(Duration period, std::shared_ptr<TimeSource> time = steady_time());
    Task<void> tick();
    Duration period() const { return period_; }

private:
    Duration period_;
    std::shared_ptr<TimeSource> time_;
    std::optional<Clock::time_point> next_;
};

}  // namespace orvik::async
