// The start-up task and the agent watchdog in a real window shell in this process, with the
// real control server, stand-in children and the program's splash page: what the splash page
// shows when start-up fails, what the watchdog does each tick (on a clock the test moves),
// and that neither starts anything once the orderly exit has stopped the children.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/net.hpp"
#include "core/testing.hpp"
#include "desktop/project_commands.hpp"
#include "desktop/startup.hpp"
#include "desktop/watchdog.hpp"
#include "stacks/pair.hpp"
#include "support/display.hpp"
#include "support/impostor.hpp"
#include "support/manual_time.hpp"
#include "support/raw_http.hpp"
#include "support/shell_harness.hpp"
#include "support/stack_env.hpp"

namespace orvik::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ManualTime;
constexpr auto kTimeout = testing::kUiTimeout;

[[maybe_unused]] auto* const xvfb = ::testing::AddGlobalTestEnvironment(new testing::XvfbEnvironment);

template <class T>
T run(async::Task<T> task) {
    return async::block_on(async::Runtime::global(), std::move(task));
}

// A task that ends a flag when the wrapped one ends.
async::Task<void> flagged(async::Task<void> task, std::shared_ptr<std::atomic<bool>> ended) {
    co_await std::move(task);
    ended->store(true);
}

std::size_t count_lines(const log::Capture& cap, std::string_view needle) {
    std::size_t n = 0;
    for (const auto& line : cap.lines()) n += line.find(needle) != std::string::npos;
    return n;
}

class StartupShell : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A resource directory of links into the build's, so a test can take the Qorlan
        // bundle or the agent away.
        resources_ = new testing::TempDir;
        fs::create_directories(resources_->path() / "resources");
        for (const char* part : {"runtime", "host", "qorlan"}) link_part(part);
        auto h = testing::ShellHarness::start({}, resources_->path());
        ASSERT_TRUE(h) << h.error().render();
        harness_ = h->release();
        ASSERT_EQ(harness_->eval_json(R"JS(
            window.__events = 0;
            await __ORVIK__.listen("state_changed", () => { window.__events += 1; });
            return true;
        )JS"),
                  true);
    }
    static void TearDownTestSuite() {
        delete harness_;
        harness_ = nullptr;
        delete resources_;
        resources_ = nullptr;
    }
    void SetUp() override {
        for (const char* part : {"runtime", "host", "qorlan"}) link_part(part);
        fs::remove(data_dir() / "machine.json");
        harness_->eval_json("window.__splash.render({}); window.__events = 0; return true;");
        sup_ = std::make_shared<machine_supervisor::LockedMachineSupervisor>(timings());
        rt_ = std::make_shared<state::LockedStartupError>();
        time_ = std::make_shared<ManualTime>();
        watchdog_ended_.reset();
    }
    void TearDown() override {
        // The orderly exit's stop of every child; a watchdog still running ends at its next tick.
        stop_all();
        if (time_->sleepers() > 0) {
            time_->advance(watchdog::kInterval);
            EXPECT_TRUE(testing::pump_until([&] { return time_->sleepers() == 0; }, kTimeout));
        }
        if (watchdog_ended_) {
            EXPECT_TRUE(testing::pump_until([&] { return watchdog_ended_->load(); }, kTimeout));
        }
    }
    void stop_all() {
        run([](state::SharedSupervisor sup) -> async::Task<void> {
            auto guard = co_await sup->lock();
            co_await guard->stop_all();
        }(sup_));
    }

    static machine_supervisor::Timings timings() {
        machine_supervisor::Timings t;
        t.ferrowick.stop_grace = 20s;
        return t;
    }

    static void link_part(const char* part) {
        const fs::path at = resources_->path() / "resources" / part;
        if (!fs::is_symlink(at)) fs::create_directory_symlink(testing::resource_dir() / "resources" / part, at);
    }
    static void unlink_part(const char* part) { fs::remove(resources_->path() / "resources" / part); }
    static fs::path data_dir() { return *harness_->app().path().app_data_dir(); }
    const AppHandle& app() { return harness_->app(); }

    void pair_machine() {
        pair::MachineConfig m{"device-key",           "machine-1",  "Test machine", "http://127.0.0.1:9",
                              "2024-02-29T07:08:09Z", std::nullopt, std::nullopt};
        ASSERT_TRUE(pair::save_machine_config(app(), m));
    }

    // Spawns the start-up task with a watchdog on the test's clock; true once it has ended.
    std::shared_ptr<std::atomic<bool>> start_up(bool as_root = false) {
        auto ended = std::make_shared<std::atomic<bool>>(false);
        startup::Options options;
        options.watchdog.time = time_;
        options.as_root = as_root;
        async::spawn(async::Runtime::global(), flagged(startup::startup_task(app(), sup_, rt_, options), ended));
        return ended;
    }
    // Spawns the watchdog alone on the test's clock.
    void start_watchdog(const AppHandle& app) {
        watchdog_ended_ = std::make_shared<std::atomic<bool>>(false);
        async::spawn(async::Runtime::global(),
                     flagged(watchdog::ferrowick_watchdog(app, "http://127.0.0.1:9", std::string(64, 'b'), sup_, rt_,
                                                          {watchdog::kInterval, time_}),
                             watchdog_ended_));
    }
    // Waits until the watchdog sleeps again after `begun` sleeps: its pass is over.
    bool wait_watchdog_asleep(std::size_t begun) {
        return testing::pump_until([&] { return time_->sleeps_begun() > begun && time_->sleepers() == 1; }, kTimeout);
    }
    // Moves the clock by `d` and waits for the watchdog's pass to end.
    bool tick(async::Duration d) {
        const std::size_t begun = time_->sleeps_begun();
        time_->advance(d);
        return wait_watchdog_asleep(begun);
    }

    std::string runtime_error() {
        return run([](state::SharedStartupError rt) -> async::Task<std::string> {
            auto guard = co_await rt->lock();
            co_return guard->message.value_or("");
        }(rt_));
    }
    // Sends the window back to the splash page and counts its events from 0 again.
    static void back_to_splash() {
        ASSERT_TRUE(harness_->navigate("orvik://localhost/index.html"));
        harness_->eval_json(R"JS(
            window.__events = 0;
            await __ORVIK__.listen("state_changed", () => { window.__events += 1; });
            return true;
        )JS");
    }

    std::string splash_error() {
        return harness_->eval_json("return document.getElementById('error').textContent;").get<std::string>();
    }
    int events() { return harness_->eval_json("return window.__events;").get<int>(); }
    int agent_pid() {
        return run([](state::SharedSupervisor sup) -> async::Task<int> {
            auto guard = co_await sup->lock();
            co_return testing::pid_of(guard->ferrowick() ? &*guard->ferrowick() : nullptr);
        }(sup_));
    }

    static inline testing::ShellHarness* harness_ = nullptr;
    static inline testing::TempDir* resources_ = nullptr;
    state::SharedSupervisor sup_;
    state::SharedStartupError rt_;
    std::shared_ptr<ManualTime> time_ = std::make_shared<ManualTime>();
    std::shared_ptr<std::atomic<bool>> watchdog_ended_;
};

// ---------------------------------------------------------------------------------------
// The start-up task

TEST_F(StartupShell, TheSplashPageShowsWhyQorlanDidNotStart) {
    struct Case {
        const char* name;
        const char* mode;  // of the Qorlan stand-in
        std::chrono::milliseconds ready_within;
        bool without_bundle;
        std::string expected;  // the splash page's error text, or its start
        bool prefix;
    };
    const Case cases[] = {
        {"never answers", "never-listen", 1500ms, false,
         "Qorlan failed to start: Qorlan server not ready within 1500ms: probe connect", false},
        // Node must be listening before the limit for the reason to be the answer's: on a
        // loaded machine its start alone can take seconds.
        {"answers what is not HTTP", "non-http", 15000ms, false,
         "Qorlan failed to start: Qorlan server not ready within 15s: no HTTP response yet", false},
        {"bundle missing", "", 1500ms, true, "Qorlan UI is missing from this build. Reinstall Orvik Desktop.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        machine_supervisor::Timings t = timings();
        t.qorlan.ready_within = c.ready_within;  // runs out only for the Qorlan servers made never to answer
        sup_ = std::make_shared<machine_supervisor::LockedMachineSupervisor>(t);
        testing::ScopedEnv mode("ORVIK_STANDIN_QORLAN_MODE", c.mode);
        if (c.without_bundle) unlink_part("qorlan");
        log::Capture cap;
        auto ended = start_up();
        ASSERT_TRUE(testing::pump_until([&] { return ended->load(); }, kTimeout));
        ASSERT_TRUE(testing::pump_until([&] { return splash_error() == c.expected; }, kTimeout))
            << splash_error() << "\n"
            << ::testing::PrintToString(cap.lines());
        EXPECT_FALSE(sup_->unguarded().qorlan()) << "no Qorlan server is kept";
        EXPECT_TRUE(cap.contains(c.without_bundle ? "Qorlan not started (bundle absent)" : "Qorlan start failed"));
        EXPECT_TRUE(cap.contains("ferrowick initial gate evaluated running=false"));
        // The control server is up and its address is shared state.
        auto info = app().try_state<supervisor_server::ServerAccess>();
        ASSERT_TRUE(info);
        EXPECT_TRUE(cap.contains("supervisor server bound url=" + info->url));
        // Events: after the bind, after the agent step, with the error.
        EXPECT_TRUE(testing::pump_until([&] { return events() >= 3; }, kTimeout)) << events();
        // The watchdog runs: its first pass has ended (unpaired: it did nothing).
        EXPECT_TRUE(wait_watchdog_asleep(0));
        TearDown();
    }
}

TEST_F(StartupShell, AnAgentThatCannotStartIsReportedAndQorlanStillStarts) {
    pair_machine();
    unlink_part("host");  // the agent's script is gone
    log::Capture cap;
    auto ended = start_up();
    ASSERT_TRUE(testing::pump_until([&] { return ended->load(); }, kTimeout));
    EXPECT_TRUE(cap.contains("ferrowick initial start failed"));
    // Qorlan started, so no Qorlan text replaces the agent's error.
    ASSERT_TRUE(sup_->unguarded().qorlan());
    EXPECT_TRUE(
        cap.contains("Qorlan ready \u2014 navigating main window to Qorlan curl=" + sup_->unguarded().qorlan()->url()));
    const std::string error = runtime_error();
    EXPECT_TRUE(error.starts_with("ferrowick index.js missing at ")) << error;
    // The window went to Qorlan; back to the splash page for the next test.
    ASSERT_TRUE(harness_->wait_for_page(sup_->unguarded().qorlan()->url() + "/"));
    back_to_splash();
}

// Run as root, every project would fail at initdb: the page is told so at once and each
// project start fails with that reason, through the page's command and the control server
// alike; everything else starts as usual (the control server, the agent of a paired machine,
// the Qorlan server, the watchdog).
TEST_F(StartupShell, AsRootEverythingStartsButProjectsAndThePageSaysWhy) {
    pair_machine();
    log::Capture cap;
    auto ended = start_up(/*as_root=*/true);
    ASSERT_TRUE(testing::pump_until([&] { return ended->load(); }, kTimeout));
    EXPECT_EQ(runtime_error(), startup::kRunningAsRoot);
    EXPECT_TRUE(cap.contains("running as root: projects can't run as root"));
    auto info = app().try_state<supervisor_server::ServerAccess>();
    ASSERT_TRUE(info);
    EXPECT_TRUE(cap.contains("supervisor server bound"));
    EXPECT_GT(agent_pid(), 0);
    ASSERT_TRUE(sup_->unguarded().qorlan());
    EXPECT_TRUE(wait_watchdog_asleep(0));

    auto answer = run(project_commands::start_project("p-root", app(), sup_, rt_));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), startup::kProjectsRefusedAsRoot);
    const auto port = static_cast<std::uint16_t>(std::stoi(info->url.substr(info->url.rfind(':') + 1)));
    const auto routed =
        testing::http_exchange(port, testing::request_text("POST", "/start_project/p-root", info->token));
    EXPECT_EQ(routed.status, 500) << routed.raw;
    EXPECT_NE(routed.body.find(startup::kProjectsRefusedAsRoot), std::string::npos) << routed.raw;
    EXPECT_EQ(sup_->unguarded().running_count(), 0u);

    // The window went to Qorlan; back to the splash page for the next test.
    ASSERT_TRUE(harness_->wait_for_page(sup_->unguarded().qorlan()->url() + "/"));
    back_to_splash();
}

TEST_F(StartupShell, AFailedBindLeavesTheSplashPageAReason) {
    // The runtime and its reactor are up before the descriptors run out.
    ASSERT_TRUE(run([]() -> async::Task<bool> {
        co_return net::Listener::bind(co_await boost::asio::this_coro::executor, "127.0.0.1:0").has_value();
    }()));
    log::Capture cap;
    std::shared_ptr<std::atomic<bool>> ended;
    {
        // No descriptor left for the listener's socket: the limit just above those in use,
        // every free one below it taken.
        struct rlimit before{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
        int highest = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        struct rlimit tight = before;
        tight.rlim_cur = static_cast<rlim_t>(highest) + 64;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        std::vector<int> taken;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
        ended = start_up();
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        while (!cap.contains("supervisor server failed to start") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        for (int fd : taken) ::close(fd);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    }
    ASSERT_TRUE(cap.contains("supervisor server failed to start err=\"bind supervisor loopback"))
        << ::testing::PrintToString(cap.lines());
    ASSERT_TRUE(testing::pump_until([&] { return ended->load(); }, kTimeout));
    ASSERT_TRUE(testing::pump_until(
        [&] { return splash_error().starts_with("Control server failed to start: bind supervisor loopback"); },
        kTimeout))
        << splash_error();
    // Nothing else happened: no agent step, no Qorlan, no watchdog.
    EXPECT_FALSE(cap.contains("ferrowick initial"));
    EXPECT_FALSE(cap.contains("Qorlan"));
    EXPECT_FALSE(sup_->unguarded().qorlan());
    EXPECT_EQ(time_->sleeps_begun(), 0u);
}

TEST_F(StartupShell, AfterTheOrderlyExitNothingIsStarted) {
    pair_machine();
    stop_all();
    log::Capture cap;
    auto ended = start_up();
    ASSERT_TRUE(testing::pump_until([&] { return ended->load(); }, kTimeout));
    EXPECT_TRUE(cap.contains("supervisor server bound"));
    EXPECT_FALSE(cap.contains("ferrowick"));
    EXPECT_FALSE(cap.contains("Qorlan"));
    EXPECT_FALSE(sup_->unguarded().ferrowick_running());
    EXPECT_FALSE(sup_->unguarded().qorlan());
    EXPECT_EQ(time_->sleeps_begun(), 0u) << "no watchdog";
}

// ---------------------------------------------------------------------------------------
// The trusted Qorlan address

// What another user's server at the Qorlan server's address answers: a page of its own.
constexpr std::string_view kImpostorPage =
    "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<!doctype html><title>impostor</title>impostor";

class TrustedQorlan : public StartupShell {
protected:
    void TearDown() override {
        StartupShell::TearDown();
        back_to_splash();  // where the next test begins
    }
    // Starts up with a Qorlan server that listens on one loopback address only (as a server
    // given a host name to listen on does) and waits for the window to show it.
    void start_on_qorlan(log::Capture& cap) {
        testing::ScopedEnv mode("ORVIK_STANDIN_QORLAN_MODE", "one-address");
        auto ended = start_up();
        ASSERT_TRUE(testing::pump_until([&] { return ended->load(); }, kTimeout))
            << ::testing::PrintToString(cap.lines());
        ASSERT_TRUE(sup_->unguarded().qorlan()) << ::testing::PrintToString(cap.lines());
        ASSERT_TRUE(harness_->wait_for_page(sup_->unguarded().qorlan()->url() + "/"));
    }
    // The page's call of get_app_state: {ok: ...} or {err: reason}, with the page's title.
    nlohmann::json page_state() {
        return harness_->eval_json(
            "let r;\ntry { r = { ok: await __ORVIK__.invoke('get_app_state') }; } catch (e) { r = { err: String(e) }; "
            "}\n"
            "r.title = document.title;\nreturn r;");
    }
    // The window's committed address, read without a script: a script evaluated while the
    // window moves to another page may never answer.
    std::string page_address() { return harness_->main_window().url().value_or(""); }
};

TEST_F(TrustedQorlan, NoOtherListenerCanTakeTheAddressOnEitherLoopbackAddress) {
    log::Capture cap;
    start_on_qorlan(cap);
    const std::uint16_t port = sup_->unguarded().qorlan()->port();
    const std::string url = sup_->unguarded().qorlan()->url();
    // Another user's server on 127.0.0.1 or on ::1 at the port: neither can listen.
    std::vector<std::unique_ptr<testing::Impostor>> impostors;
    for (const bool v6 : {false, true}) {
        auto impostor = testing::Impostor::listen(port, std::string(kImpostorPage), v6);
        EXPECT_FALSE(impostor) << (v6 ? "[::1]" : "127.0.0.1") << " was left free for another listener";
        if (impostor) impostors.push_back(std::move(*impostor));
    }
    // The page loads again from the Qorlan server itself, and its calls pass the permission
    // check (this shell has no command dispatcher: a call that passes finds no command).
    ASSERT_TRUE(harness_->navigate(url + "/"));
    const auto state = page_state();
    if (state["title"] == "impostor")
        EXPECT_EQ(state["err"], "Command get_app_state not allowed by ACL") << "an impostor's page was trusted";
    EXPECT_EQ(state["title"], "Orvik") << state;
    EXPECT_EQ(state["err"], "Command get_app_state not found") << state;
}

TEST_F(TrustedQorlan, AQorlanServerThatEndsIsTrustedNoMore) {
    log::Capture cap;
    start_on_qorlan(cap);
    const std::uint16_t port = sup_->unguarded().qorlan()->port();
    const std::string url = sup_->unguarded().qorlan()->url();
    ASSERT_TRUE(sup_->unguarded().qorlan()->pid());
    ASSERT_EQ(::kill(*sup_->unguarded().qorlan()->pid(), SIGKILL), 0);

    // The window goes back to the splash page, and the state it shows says why.
    ASSERT_TRUE(testing::pump_until(
        [&] { return page_address() == "orvik://localhost/index.html" && runtime_error() == startup::kQorlanExited; },
        kTimeout))
        << page_address() << "\n"
        << runtime_error() << "\n"
        << ::testing::PrintToString(cap.lines());
    EXPECT_TRUE(cap.contains("Qorlan server exited"));

    // Another process now answers at the address (on whichever loopback address is free):
    // a page from it may invoke nothing.
    std::vector<std::unique_ptr<testing::Impostor>> impostors;
    for (const bool v6 : {false, true})
        if (auto impostor = testing::Impostor::listen(port, std::string(kImpostorPage), v6))
            impostors.push_back(std::move(*impostor));
    ASSERT_FALSE(impostors.empty());
    ASSERT_TRUE(harness_->navigate(url + "/"));
    const auto state = page_state();
    EXPECT_EQ(state["title"], "impostor") << state;
    EXPECT_EQ(state["err"], "Command get_app_state not allowed by ACL") << state;
}

// ---------------------------------------------------------------------------------------
// The agent watchdog

TEST_F(StartupShell, TheWatchdogRestartsAKilledAgentWithinOneTickAndTellsThePage) {
    pair_machine();
    log::Capture cap;
    start_watchdog(app());
    // The first tick comes at once: the empty slot of a paired machine gets an agent.
    ASSERT_TRUE(wait_watchdog_asleep(0));
    EXPECT_EQ(count_lines(cap, "ferrowick watchdog: child gone, respawning"), 1u);
    const int first = agent_pid();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(testing::pump_until([&] { return events() == 1; }, kTimeout)) << events();

    // A quiet tick while the agent runs: no line, no event.
    ASSERT_TRUE(tick(watchdog::kInterval));
    EXPECT_EQ(count_lines(cap, "ferrowick watchdog"), 1u);
    EXPECT_EQ(agent_pid(), first);

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(testing::pump_until([&] { return !testing::process_alive(first); }, kTimeout));
    ASSERT_TRUE(tick(watchdog::kInterval));
    EXPECT_EQ(count_lines(cap, "ferrowick watchdog: child gone, respawning"), 2u);
    const int second = agent_pid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_TRUE(testing::process_alive(second));
    EXPECT_TRUE(testing::pump_until([&] { return events() == 2; }, kTimeout)) << events();
    EXPECT_FALSE(cap.contains("respawn failed"));
}

TEST_F(StartupShell, TheWatchdogLeavesAnUnpairedMachineAlone) {
    log::Capture cap;
    start_watchdog(app());
    ASSERT_TRUE(wait_watchdog_asleep(0));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(tick(watchdog::kInterval)) << i;
    testing::pump_until([] { return false; }, 200ms);
    EXPECT_EQ(count_lines(cap, "ferrowick"), 0u) << ::testing::PrintToString(cap.lines());
    EXPECT_FALSE(sup_->unguarded().ferrowick_running());
    EXPECT_EQ(events(), 0);
}

TEST_F(StartupShell, AStalledPassIsNotMadeUpInABurst) {
    pair_machine();
    unlink_part("host");  // every respawn fails: each pass leaves its two lines
    const auto passes = [](const log::Capture& cap) {
        return count_lines(cap, "ferrowick watchdog: child gone, respawning");
    };
    log::Capture cap;
    start_watchdog(app());
    ASSERT_TRUE(wait_watchdog_asleep(0));
    EXPECT_EQ(passes(cap), 1u);
    EXPECT_EQ(count_lines(cap, "ferrowick watchdog respawn failed err=\"ferrowick index.js missing at"), 1u);

    // Someone holds the machine supervisor for three and a half periods (a project start, say).
    async::CancelToken release;
    auto held = std::make_shared<std::atomic<bool>>(false);
    async::spawn(async::Runtime::global(),
                 [](state::SharedSupervisor sup, async::CancelToken until,
                    std::shared_ptr<std::atomic<bool>> locked) -> async::Task<void> {
                     auto guard = co_await sup->lock();
                     locked->store(true);
                     co_await until.cancelled();
                 }(sup_, release, held));
    ASSERT_TRUE(testing::pump_until([&] { return held->load(); }, kTimeout));
    const std::size_t begun = time_->sleeps_begun();
    time_->advance(watchdog::kInterval);  // the tick at 10 s: its pass waits for the lock
    ASSERT_TRUE(testing::pump_until([&] { return time_->sleepers() == 0; }, kTimeout));
    time_->advance(25s);  // now 35 s: the ticks at 20 s and 30 s were missed
    release.cancel();
    ASSERT_TRUE(wait_watchdog_asleep(begun));
    // The stalled pass, then one for the late tick; the tick at 30 s is dropped.
    EXPECT_EQ(passes(cap), 3u);
    // Back on the grid: the next pass comes at 40 s.
    time_->advance(4s);
    testing::pump_until([] { return false; }, 200ms);
    EXPECT_EQ(passes(cap), 3u);
    ASSERT_TRUE(tick(1s));
    EXPECT_EQ(passes(cap), 4u);
    EXPECT_EQ(count_lines(cap, "ferrowick watchdog respawn failed"), 4u);
    EXPECT_TRUE(testing::pump_until([&] { return events() == 4; }, kTimeout)) << events();
}

TEST_F(StartupShell, TheWatchdogEndsWithTheOrderlyExit) {
    pair_machine();
    log::Capture cap;
    start_watchdog(app());
    ASSERT_TRUE(wait_watchdog_asleep(0));
    ASSERT_GT(agent_pid(), 0);
    stop_all();
    time_->advance(watchdog::kInterval);
    ASSERT_TRUE(testing::pump_until([&] { return watchdog_ended_->load(); }, kTimeout));
    EXPECT_EQ(count_lines(cap, "ferrowick watchdog: child gone, respawning"), 1u) << "only the first start";
    EXPECT_FALSE(sup_->unguarded().ferrowick_running());
}

}  // namespace
}  // namespace orvik::desktop
