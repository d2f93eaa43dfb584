#include "core/async.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/post.hpp>

#include "core/log.hpp"
#include "core/testing.hpp"

using namespace std::chrono_literals;
using orvik::async::AsyncMutex;
using orvik::async::CancelToken;
using orvik::async::Clock;
using orvik::async::Executor;
using orvik::async::Runtime;
using orvik::async::Task;
using orvik::async::Watch;
namespace async = orvik::async;
namespace asio = boost::asio;

namespace {

// Lets other tasks run: resumes through the executor's queue.
Task<void> yield_now() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

bool on_pool(Executor ex) {
    auto* pool = ex.target<asio::thread_pool::executor_type>();
    return pool && pool->running_in_this_thread();
}

}  // namespace

TEST(AsyncRuntime, BlockOnReturnsValuesAndRethrows) {
    Runtime rt({.task_threads = 2, .blocking_threads = 1});
    EXPECT_EQ(async::block_on(rt, []() -> Task<int> { co_return 42; }()), 42);
    EXPECT_THROW(async::block_on(rt,
                                 []() -> Task<void> {
                                     throw std::runtime_error("boom");
                                     co_return;
                                 }()),
                 std::runtime_error);
}

TEST(AsyncRuntime, RunBlockingUsesTheBlockingPoolAndResumesOnTheTaskPool) {
    Runtime rt({.task_threads = 2, .blocking_threads = 2});
    struct Seen {
        bool job_on_blocking = false;
        bool job_on_tasks = true;
        bool resumed_on_tasks = false;
        int value = 0;
    };
    auto seen = async::block_on(rt, [](Runtime& r) -> Task<Seen> {
        Seen s;
        s.value = co_await async::run_blocking(r.blocking_executor(), [&r, &s] {
            s.job_on_blocking = on_pool(r.blocking_executor());
            s.job_on_tasks = on_pool(r.executor());
            return 7;
        });
        s.resumed_on_tasks = on_pool(r.executor());
        co_return s;
    }(rt));
    EXPECT_EQ(seen.value, 7);
    EXPECT_TRUE(seen.job_on_blocking);
    EXPECT_FALSE(seen.job_on_tasks);
    EXPECT_TRUE(seen.resumed_on_tasks);

    // An exception thrown by the function reaches the awaiting task.
    EXPECT_THROW(async::block_on(rt,
                                 [](Runtime& r) -> Task<void> {
                                     co_await async::run_blocking(r.blocking_executor(),
                                                                  [] { throw std::logic_error("bad"); });
                                 }(rt)),
                 std::logic_error);
}

TEST(AsyncRuntime, ConnectionsGetTheLoopsInTurnEachOnOneThread) {
    // Three loops: connection executors from any of the runtime's executors go round them,
    // and everything posted to one loop runs on that loop's one thread.
    Runtime rt({.task_threads = 2, .blocking_threads = 1, .loops = 3});
    std::vector<Executor> handed;
    for (int i = 0; i < 6; ++i)
        handed.push_back(async::connection_executor(i % 2 ? rt.executor() : rt.blocking_executor()));
    auto thread_of = [](const Executor& ex) {
        std::promise<std::thread::id> id;
        auto got = id.get_future();
        asio::post(ex, [&id] { id.set_value(std::this_thread::get_id()); });
        return got.get();
    };
    std::vector<std::thread::id> threads;
    for (const auto& ex : handed) threads.push_back(thread_of(ex));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(threads[i], threads[i + 3]) << i;
        EXPECT_NE(threads[i], threads[(i + 1) % 3]) << i;
    }
    for (int round = 0; round < 20; ++round) EXPECT_EQ(thread_of(handed[0]), threads[0]);

    // An executor of no runtime gets a strand of itself: one step at a time, in order.
    asio::thread_pool foreign(4);
    const Executor strand = async::connection_executor(foreign.get_executor());
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<int> order;
    for (int i = 0; i < 200; ++i) {
        asio::post(strand, [&, i] {
            if (inside.fetch_add(1) != 0) overlapped = true;
            order.push_back(i);
            inside.fetch_sub(1);
        });
    }
    foreign.join();
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 200u);
    EXPECT_TRUE(std::ranges::is_sorted(order));
}

TEST(AsyncRuntime, FormatDuration) {
    EXPECT_EQ(async::format_duration(45s), "45s");
    EXPECT_EQ(async::format_duration(250ms), "250ms");
    EXPECT_EQ(async::format_duration(1500ms), "1500ms");
}

TEST(AsyncMutex, GrantsTheLockInRequestOrder) {
    Runtime rt({.task_threads = 1, .blocking_threads = 1});
    auto order = async::block_on(rt, [](Executor ex) -> Task<std::vector<int>> {
        AsyncMutex m;
        std::vector<int> got;
        std::atomic<int> done{0};
        auto holder = co_await m.lock();
        for (int i = 0; i < 5; ++i) {
            async::spawn(ex, [](AsyncMutex& mu, std::vector<int>& out, std::atomic<int>& d, int id) -> Task<void> {
                auto g = co_await mu.lock();
                out.push_back(id);
                co_await yield_now();  // the next one must still wait
                ++d;
            }(m, got, done, i));
        }
        co_await yield_now();  // let them all queue up
        EXPECT_FALSE(m.try_lock().has_value());
        holder.unlock();
        while (done < 5) co_await async::sleep(1ms);
        EXPECT_TRUE(m.try_lock().has_value());
        co_return got;
    }(rt.executor()));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, ExcludesAcrossPoolThreads) {
    Runtime rt({.task_threads = 8, .blocking_threads = 1});
    struct Shared {
        AsyncMutex m;
        int counter = 0;  // deliberately not atomic
        std::atomic<int> inside{0};
        std::atomic<int> max_inside{0};
        std::atomic<int> finished{0};
    } sh;
    constexpr int tasks = 64, rounds = 20;
    for (int i = 0; i < tasks; ++i) {
        async::spawn(rt, [](Shared& s) -> Task<void> {
            for (int r = 0; r < rounds; ++r) {
                auto g = co_await s.m.lock();
                const int now = ++s.inside;
                int seen = s.max_inside.load();
                while (now > seen && !s.max_inside.compare_exchange_weak(seen, now)) {
                }
                const int before = s.counter;
                co_await yield_now();  // may resume on another thread, still holding the lock
                s.counter = before + 1;
                --s.inside;
            }
            ++s.finished;
        }(sh));
    }
    const auto deadline = Clock::now() + 20s;
    while (sh.finished < tasks && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(sh.finished, tasks);
    EXPECT_EQ(sh.counter, tasks * rounds);
    EXPECT_EQ(sh.max_inside, 1);
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
    Runtime rt({.task_threads = 4, .blocking_threads = 1});
    async::block_on(rt, []() -> Task<void> {
        AsyncMutex m;
        auto held = co_await m.lock();
        auto got = co_await async::with_timeout(m.lock(), 20ms);
        EXPECT_FALSE(got.has_value());
        held.unlock();
        // The lock is free again: the cancelled waiter did not take it.
        auto again = co_await async::with_timeout(m.lock(), 60s);
        EXPECT_TRUE(again.has_value());
        EXPECT_TRUE(again && again->owns_lock());
    }());
}

namespace {

// One holder of an AsyncMutex in a scripted scenario: asks for the lock (shared or not), notes
// itself among the holders while it has it, and lets go when told to.
struct Holder {
    bool shared = false;
    CancelToken stop_waiting;  // cancels the wait for the lock
    CancelToken let_go;        // ends the hold
};

Task<void> hold(AsyncMutex& m, Holder& h, char name, std::string& holders) {
    auto note = [&holders, name] {
        holders.push_back(name);
        std::ranges::sort(holders);
    };
    auto leave = [&holders, name] { std::erase(holders, name); };
    if (h.shared) {
        auto g = co_await async::with_cancel(m.lock_shared(), h.stop_waiting);
        if (!g) co_return;
        note();
        co_await h.let_go.cancelled();
        leave();
    } else {
        auto g = co_await async::with_cancel(m.lock(), h.stop_waiting);
        if (!g) co_return;
        note();
        co_await h.let_go.cancelled();
        leave();
    }
}

// A step of a scenario: `R x` / `W x` asks for the lock shared / exclusive as x, `- x` lets
// x go, `c x` cancels x's wait; `holders` is who holds the lock once everything has settled.
struct Step {
    char op;
    char name;
    std::string holders;
};

struct LockScenario {
    std::string_view what;
    std::vector<Step> steps;
};

}  // namespace

TEST(AsyncMutex, SharedAndExclusiveHoldersTakeTurnsInRequestOrder) {
    // clang-format off: one case per row
    const std::vector<LockScenario> cases = {
        {"shared holders run together; an exclusive one waits for all of them",
         {{'R', 'a', "a"}, {'R', 'b', "ab"}, {'W', 'c', "ab"}, {'-', 'a', "b"}, {'-', 'b', "c"}, {'-', 'c', ""}}},
        {"a shared request waits for a held exclusive lock",
         {{'W', 'a', "a"}, {'R', 'b', "a"}, {'-', 'a', "b"}, {'-', 'b', ""}}},
        {"a shared request behind a waiting exclusive one waits for it",
         {{'R', 'a', "a"}, {'W', 'b', "a"}, {'R', 'c', "a"}, {'-', 'a', "b"}, {'-', 'b', "c"}, {'-', 'c', ""}}},
        {"shared waiters up to the next exclusive one are let in together",
         {{'W', 'a', "a"}, {'R', 'b', "a"}, {'R', 'c', "a"}, {'W', 'd', "a"}, {'R', 'e', "a"},
          {'-', 'a', "bc"}, {'-', 'c', "b"}, {'-', 'b', "d"}, {'-', 'd', "e"}, {'-', 'e', ""}}},
        {"exclusive holders in turn",
         {{'W', 'a', "a"}, {'W', 'b', "a"}, {'-', 'a', "b"}, {'-', 'b', ""}}},
        {"a cancelled exclusive waiter lets the shared ones behind it in",
         {{'R', 'a', "a"}, {'W', 'b', "a"}, {'R', 'c', "a"}, {'c', 'b', "ac"}, {'-', 'a', "c"}, {'-', 'c', ""}}},
        {"a cancelled shared waiter takes nothing",
         {{'W', 'a', "a"}, {'R', 'b', "a"}, {'W', 'c', "a"}, {'c', 'b', "a"}, {'-', 'a', "c"}, {'-', 'c', ""}}},
        {"a cancelled exclusive waiter between exclusive ones",
         {{'W', 'a', "a"}, {'W', 'b', "a"}, {'R', 'c', "a"}, {'c', 'b', "a"}, {'-', 'a', "c"}, {'-', 'c', ""}}},
    };
    // clang-format on
    // One task thread: every step settles before the next is taken.
    Runtime rt({.task_threads = 1, .blocking_threads = 1});
    for (const auto& c : cases) {
        async::block_on(rt, [](Executor ex, const LockScenario& sc) -> Task<void> {
            AsyncMutex m;
            std::map<char, Holder> by_name;
            std::string holders;
            for (const Step& st : sc.steps) {
                Holder& h = by_name[st.name];
                switch (st.op) {
                    case 'R':
                    case 'W':
                        h.shared = st.op == 'R';
                        async::spawn(ex, hold(m, h, st.name, holders));
                        break;
                    case '-': h.let_go.cancel(); break;
                    case 'c': h.stop_waiting.cancel(); break;
                    default: ADD_FAILURE() << st.op;
                }
                for (int i = 0; i < 20; ++i) co_await yield_now();
                EXPECT_EQ(holders, st.holders) << sc.what << ", after " << st.op << ' ' << st.name;
            }
            // Free again, and nobody left waiting.
            EXPECT_TRUE(m.try_lock().has_value()) << sc.what;
        }(rt.executor(), c));
    }
}

TEST(AsyncMutex, SharedHoldersOverlapAndNeverMeetAnExclusiveOneAcrossThreads) {
    Runtime rt({.task_threads = 8, .blocking_threads = 1});
    struct Shared {
        async::Locked<int> value{0};  // the exclusive holders count it up
        std::atomic<int> readers{0};
        std::atomic<int> writers{0};
        std::atomic<int> max_readers{0};
        std::atomic<bool> met{false};   // a reader and a writer inside at once
        std::atomic<bool> torn{false};  // a reader saw the value change under it
        std::atomic<int> finished{0};
    } sh;
    constexpr int tasks = 64, rounds = 20;
    for (int i = 0; i < tasks; ++i) {
        async::spawn(rt, [](Shared& s, bool writer) -> Task<void> {
            for (int r = 0; r < rounds; ++r) {
                if (writer) {
                    auto g = co_await s.value.lock();
                    if (++s.writers != 1 || s.readers != 0) s.met = true;
                    const int before = *g;
                    co_await yield_now();  // may resume on another thread, still holding the lock
                    *g = before + 1;
                    --s.writers;
                } else {
                    auto g = co_await s.value.lock_shared();
                    static_assert(std::is_same_v<decltype(*g), const int&>);
                    const int now = ++s.readers;
                    if (s.writers != 0) s.met = true;
                    int seen = s.max_readers.load();
                    while (now > seen && !s.max_readers.compare_exchange_weak(seen, now)) {
                    }
                    const int before = *g;
                    co_await async::sleep(1ms);  // long enough for other readers to come in
                    if (*g != before) s.torn = true;
                    --s.readers;
                }
            }
            ++s.finished;
        }(sh, i % 4 == 0));
    }
    const auto deadline = Clock::now() + 120s;
    while (sh.finished < tasks && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(sh.finished, tasks);
    EXPECT_EQ(sh.value.unguarded(), tasks / 4 * rounds);
    EXPECT_FALSE(sh.met);
    EXPECT_FALSE(sh.torn);
    EXPECT_GT(sh.max_readers, 1);
}

TEST(AsyncMutex, SharedRequestWithNobodyExclusiveTakesNoHop) {
    // Granted on the asking task's own thread without going through any queue: a shared
    // request with shared holders only returns before a handler posted earlier gets to run.
    Runtime rt({.task_threads = 1, .blocking_threads = 1});
    async::block_on(rt, [](Executor ex) -> Task<void> {
        AsyncMutex m;
        bool other_ran = false;
        auto first = co_await m.lock_shared();
        asio::post(ex, [&other_ran] { other_ran = true; });
        auto second = co_await m.lock_shared();
        EXPECT_FALSE(other_ran);
        EXPECT_TRUE(first.owns_lock() && second.owns_lock());
        EXPECT_FALSE(m.try_lock().has_value());
        first.unlock();
        EXPECT_FALSE(m.try_lock().has_value());
        second.unlock();
        EXPECT_TRUE(m.try_lock().has_value());
        co_await yield_now();  // after the handler posted above
        EXPECT_TRUE(other_ran);
    }(rt.executor()));
}

TEST(AsyncWatch, ReceiversSeeTheLatestValueAndClosure) {
    Runtime rt({.task_threads = 4, .blocking_threads = 1});
    async::block_on(rt, [](Executor ex) -> Task<void> {
        std::optional<Watch<int>> w;
        w.emplace(1);
        auto rx = w->subscribe();
        EXPECT_EQ(rx.borrow(), 1);
        EXPECT_FALSE(rx.has_changed());

        // A value sent before changed() is awaited counts; intermediate values are skipped.
        w->send(2);
        w->send(3);
        EXPECT_TRUE(rx.has_changed());
        EXPECT_TRUE(co_await rx.changed());
        EXPECT_EQ(rx.borrow(), 3);

        // A waiting receiver wakes on send from another task.
        async::spawn(ex, [](Watch<int>& tx) -> Task<void> {
            co_await async::sleep(10ms);
            tx.send(4);
        }(*w));
        EXPECT_TRUE(co_await rx.changed());
        EXPECT_EQ(rx.borrow_and_mark(), 4);

        // Nothing new: changed() waits (and can be timed out).
        EXPECT_FALSE(co_await async::with_timeout(rx.changed(), 20ms));

        w.reset();  // closes
        EXPECT_FALSE(co_await rx.changed());
        EXPECT_EQ(rx.borrow(), 4);
    }(rt.executor()));
}

TEST(AsyncCancelToken, WakesWaitersRunsCallbacksAndCancelsWork) {
    Runtime rt({.task_threads = 4, .blocking_threads = 1});
    CancelToken token;
    std::atomic<int> calls{0};
    auto reg = token.on_cancel([&calls] { ++calls; });
    {
        auto dropped = token.on_cancel([&calls] { calls += 100; });
    }  // unregistered
    async::block_on(rt, [](Executor ex, CancelToken tok) -> Task<void> {
        async::spawn(ex, [](CancelToken t) -> Task<void> {
            co_await async::sleep(20ms);
            t.cancel();
        }(tok));
        bool slept = false;
        auto finished = co_await async::with_cancel(
            [](bool& s) -> Task<void> {
                co_await async::sleep(10s);
                s = true;
            }(slept),
            tok);
        EXPECT_FALSE(finished);
        EXPECT_FALSE(slept);
        EXPECT_TRUE(tok.is_cancelled());
        co_await tok.cancelled();  // completes at once once cancelled
    }(rt.executor(), token));
    EXPECT_EQ(calls, 1);
    token.cancel();  // sticky; callbacks run once
    EXPECT_EQ(calls, 1);
    bool late = false;
    auto late_reg = token.on_cancel([&late] { late = true; });
    EXPECT_TRUE(late);
}

TEST(AsyncTimeout, ValueInTimeTimeoutCancelsAndErrorsPropagate) {
    Runtime rt({.task_threads = 4, .blocking_threads = 1});
    async::block_on(rt, []() -> Task<void> {
        auto quick = co_await async::with_timeout([]() -> Task<int> { co_return 5; }(), 60s);
        EXPECT_EQ(quick, 5);

        struct Probe {
            bool destroyed = false;
        } probe;
        auto slow = co_await async::with_timeout(
            [](Probe& p) -> Task<int> {
                struct OnExit {
                    Probe& p;
                    ~OnExit() { p.destroyed = true; }
                } on_exit{p};
                co_await async::sleep(10s);
                co_return 1;
            }(probe),
            30ms);
        EXPECT_FALSE(slow.has_value());
        EXPECT_TRUE(probe.destroyed);  // the wrapped task has ended before with_timeout returns

        bool threw = false;
        try {
            co_await async::with_timeout(
                []() -> Task<int> {
                    throw std::runtime_error("inner");
                    co_return 0;
                }(),
                60s);
        } catch (const std::runtime_error&) {
            threw = true;
        }
        EXPECT_TRUE(threw);

        // Nested limits: the inner, shorter one fires.
        auto outer = co_await async::with_timeout(
            []() -> Task<bool> { co_return co_await async::with_timeout(async::sleep(10s), 20ms); }(), 60s);
        EXPECT_TRUE(outer.has_value());
        EXPECT_FALSE(outer.value_or(true));
    }());
}

TEST(AsyncInterval, SkipsMissedTicks) {
    Runtime rt({.task_threads = 2, .blocking_threads = 1});
    auto times = async::block_on(rt, []() -> Task<std::vector<Clock::duration>> {
        async::Interval iv(50ms);
        std::vector<Clock::duration> at;
        const auto t0 = Clock::now();
        co_await iv.tick();  // at once
        at.push_back(Clock::now() - t0);
        co_await async::sleep(130ms);  // misses the ticks at 50 and 100
        co_await iv.tick();            // late: at once
        at.push_back(Clock::now() - t0);
        co_await iv.tick();  // back on the grid: 150, not a burst
        at.push_back(Clock::now() - t0);
        co_return at;
    }());
    // Lower bounds only: a loaded machine may run any step late. Without the skip, the third
    // tick would come in a burst right after the second (the tick at 100 was due).
    ASSERT_EQ(times.size(), 3u);
    EXPECT_GE(times[1], 130ms);
    EXPECT_GE(times[2], 148ms);
    EXPECT_GE(times[2], times[1]);
}

namespace {

// Counts the tasks of a test that have ended, however they ended.
struct EndCounter {
    std::atomic<int> ended{0};
    struct OnExit {
        EndCounter& c;
        ~OnExit() { ++c.ended; }
    };
};

Task<void> sleep_long(EndCounter& c) {
    EndCounter::OnExit on_exit{c};
    co_await async::sleep(1h);
}

}  // namespace

TEST(AsyncTaskGroup, StopCancelsEveryTaskAndAwaitsItsEnd) {
    Runtime rt({.task_threads = 4, .blocking_threads = 1});
    EndCounter counter;
    async::TaskGroup group;
    for (int i = 0; i < 3; ++i) group.spawn(rt.executor(), sleep_long(counter), "sleeper");
    group.spawn(rt.executor(), []() -> Task<void> { co_return; }(), "quick");
    EXPECT_FALSE(async::block_on(rt, group.wait(20ms)));  // the sleepers still run

    EXPECT_TRUE(async::block_on(rt, group.stop(60s)));
    EXPECT_EQ(counter.ended, 3);
    EXPECT_EQ(group.size(), 0u);

    // A task joining a cancelled group is cancelled at once.
    group.spawn(rt.executor(), sleep_long(counter), "late sleeper");
    EXPECT_TRUE(async::block_on(rt, group.wait(60s)));
    EXPECT_EQ(counter.ended, 4);
}

TEST(AsyncTaskGroup, WaitSeesTasksEndByThemselvesAndLogsFailures) {
    Runtime rt({.task_threads = 4, .blocking_threads = 1});
    orvik::log::Capture cap;
    async::TaskGroup group;
    EXPECT_TRUE(async::block_on(rt, group.wait(60s)));  // empty
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i) {
        group.spawn(rt.executor(), [](std::atomic<int>& d) -> Task<void> {
            co_await async::sleep(10ms);
            ++d;
        }(done));
    }
    group.spawn(
        rt.executor(),
        []() -> Task<void> {
            co_await async::sleep(5ms);
            throw std::runtime_error("worn out");
        }(),
        "failing");
    EXPECT_TRUE(async::block_on(rt, group.wait(60s)));
    EXPECT_EQ(done, 4);
    EXPECT_EQ(group.size(), 0u);
    EXPECT_TRUE(cap.contains("task=failing")) << ::testing::PrintToString(cap.lines());
    EXPECT_TRUE(cap.contains("worn out"));
}

TEST(AsyncTaskGroup, ATaskIgnoringCancellationIsWaitedForOnlyUpToTheBound) {
    Runtime rt({.task_threads = 2, .blocking_threads = 1});
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> finished{false};
    async::TaskGroup group;
    // run_blocking is not cancellable: the task goes on until the job returns.
    group.spawn(
        rt.executor(),
        [](Executor pool, std::shared_future<void> f, std::atomic<bool>& fin) -> Task<void> {
            auto job = [f] { f.wait(); };
            co_await async::run_blocking(pool, std::move(job));
            fin = true;
        }(rt.blocking_executor(), released, finished),
        "stubborn");

    // The bound is the step made to hang: stop gives up and the task is still running.
    EXPECT_FALSE(async::block_on(rt, group.stop(50ms)));
    EXPECT_EQ(group.size(), 1u);
    EXPECT_FALSE(finished);

    release.set_value();
    EXPECT_TRUE(async::block_on(rt, group.wait(60s)));
    EXPECT_TRUE(finished);
    EXPECT_EQ(group.size(), 0u);
}
