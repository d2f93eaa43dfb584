// The desktop program's handlers in a real window shell in this process: closing hides the
// main window while the desktop shows the tray icon and the tray's "show" brings it back,
// closing quits when no tray shows it, the quit question reaches the page, and the state
// snapshot is pushed to it.

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "desktop/frame.hpp"
#include "desktop/lifecycle.hpp"
#include "desktop/quit.hpp"
#include "desktop/state.hpp"
#include "desktop/testing.hpp"
#include "support/display.hpp"
#include "support/program.hpp"
#include "support/shell_harness.hpp"
#include "support/x11_windows.hpp"

namespace orvik::desktop {
namespace {

using namespace std::chrono_literals;
constexpr auto kTimeout = testing::kUiTimeout;

[[maybe_unused]] auto* const xvfb = ::testing::AddGlobalTestEnvironment(new testing::XvfbEnvironment);

std::atomic<int> exits{0};

class DesktopShell : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A session bus of the test's own with a desktop's tray on it, which shows the
        // program's tray icon.
        bus_dir_ = new testing::TempDir;
        auto bus = testing::SessionBus::start(bus_dir_->path());
        ASSERT_TRUE(bus) << bus.error().render();
        bus_ = bus->release();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
        auto tray = testing::TrayHost::start(bus_->address());
        ASSERT_TRUE(tray) << tray.error().render();
        tray_ = tray->release();
        shell::ShellOptions options;
        options.on_window_event = on_window_event;
        auto h = testing::ShellHarness::start(std::move(options));
        ASSERT_TRUE(h) << h.error().render();
        harness_ = h->release();
        ASSERT_TRUE(build_tray(harness_->app()));
        ASSERT_TRUE(testing::pump_until([] { return harness_->app().tray_shown(); }, kTimeout));
    }
    static void TearDownTestSuite() {
        quit::reset();
        delete harness_;
        harness_ = nullptr;
        delete tray_;
        tray_ = nullptr;
        delete bus_;
        bus_ = nullptr;
        delete bus_dir_;
        bus_dir_ = nullptr;
    }
    void SetUp() override { record_exits(); }
    // The orderly exit would signal this test's own process group: record it instead.
    static void record_exits() {
        quit::reset();
        quit::Hooks hooks;
        hooks.request_exit = [](const AppHandle&) { ++exits; };
        quit::set_hooks(hooks);
        exits = 0;
    }
    const AppHandle& app() { return harness_->app(); }
    nlohmann::json eval_json(const std::string& body) { return harness_->eval_json(body); }
    bool visible() { return harness_->main_window().is_visible().value_or(false); }

    static inline testing::ShellHarness* harness_ = nullptr;
    static inline testing::TempDir* bus_dir_ = nullptr;
    static inline testing::SessionBus* bus_ = nullptr;
    static inline testing::TrayHost* tray_ = nullptr;
};

TEST_F(DesktopShell, CloseHidesAndTheTraysShowBringsItBack) {
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(harness_->main_window().close());
        ASSERT_TRUE(testing::pump_until([&] { return !visible(); }, kTimeout)) << round;
        EXPECT_TRUE(app().get_window("main"));
        on_tray_menu_event(app(), "Show");  // not an item id: nothing happens
        testing::pump_until([] { return false; }, 200ms);
        EXPECT_FALSE(visible());
        on_tray_menu_event(app(), "show");
        ASSERT_TRUE(testing::pump_until([&] { return visible(); }, kTimeout)) << round;
    }
    // show_main_window on a visible window changes nothing; from another thread it is queued.
    show_main_window(app());
    std::thread([a = app()] { show_main_window(a); }).join();
    ASSERT_TRUE(testing::pump_until([&] { return visible(); }, kTimeout));
}

// Hidden with no tray to show it, the window could never come back, nor the program be quit:
// the close quits instead. An older kind of system tray shows the icon as well.
TEST_F(DesktopShell, WithNoTrayShowingTheProgramClosingTheWindowQuits) {
    // The desktop's tray goes away.
    delete tray_;
    tray_ = nullptr;
    ASSERT_TRUE(testing::pump_until([&] { return !app().tray_shown(); }, kTimeout));
    ASSERT_TRUE(harness_->main_window().close());
    ASSERT_TRUE(testing::pump_until([] { return exits.load() == 1; }, kTimeout));
    EXPECT_EQ(quit::PHASE.load(), quit::exiting);
    EXPECT_TRUE(visible());

    // A system tray that docks icons as windows: the close hides the window again.
    record_exits();
    auto docking = testing::SystemTray::start();
    ASSERT_TRUE(docking) << docking.error().render();
    EXPECT_TRUE(app().tray_shown());
    ASSERT_TRUE(harness_->main_window().close());
    ASSERT_TRUE(testing::pump_until([&] { return !visible(); }, kTimeout));
    EXPECT_EQ(exits.load(), 0);
    EXPECT_EQ(quit::PHASE.load(), quit::idle);
    show_main_window(app());
    ASSERT_TRUE(testing::pump_until([&] { return visible(); }, kTimeout));
}

TEST_F(DesktopShell, TrayQuitWithUnsavedWorkAsksThePage) {
    ASSERT_EQ(eval_json(R"JS(
        window.__quit = [];
        await __ORVIK__.listen("quit_requested", (e) => window.__quit.push(e.payload));
        return true;
    )JS"),
              true);
    ASSERT_TRUE(harness_->main_window().hide());
    ASSERT_TRUE(testing::pump_until([&] { return !visible(); }, kTimeout));

    quit::set_unsaved_work(true);
    on_tray_menu_event(app(), "quit");
    EXPECT_EQ(quit::PHASE.load(), quit::asking);
    ASSERT_TRUE(testing::pump_until([&] { return eval_json("return window.__quit.length;") == 1; }, kTimeout));
    EXPECT_EQ(eval_json("return window.__quit[0];"), nullptr);
    EXPECT_TRUE(visible());

    // The page holds, so the answer timer passes without quitting; then it proceeds.
    quit::quit_hold(app(), false);
    testing::pump_until([] { return false; },
                        std::chrono::duration_cast<std::chrono::milliseconds>(quit::kAnswerTime) + 500ms);
    EXPECT_EQ(quit::PHASE.load(), quit::held);
    EXPECT_EQ(exits.load(), 0);
    quit::quit_proceed(app());
    EXPECT_EQ(exits.load(), 1);
    EXPECT_EQ(quit::PHASE.load(), quit::exiting);
}

TEST_F(DesktopShell, TrayQuitWithoutAnAnswerQuitsAfterTheTimer) {
    quit::set_unsaved_work(true);
    on_tray_menu_event(app(), "quit");
    EXPECT_EQ(quit::PHASE.load(), quit::asking);
    ASSERT_TRUE(testing::pump_until([] { return exits.load() == 1; }, kTimeout));
    EXPECT_EQ(quit::PHASE.load(), quit::exiting);
}

TEST_F(DesktopShell, StateChangedCarriesTheWholeSnapshot) {
    ASSERT_EQ(eval_json(R"JS(
        window.__state = [];
        await __ORVIK__.listen("state_changed", (e) => window.__state.push(Object.keys(e.payload)));
        return true;
    )JS"),
              true);
    auto rt = std::make_shared<state::LockedStartupError>();
    auto sup = std::make_shared<machine_supervisor::LockedMachineSupervisor>();
    std::thread([a = app(), rt, sup] {
        async::block_on(async::Runtime::global(), state::set_error(a, rt, sup, "Qorlan did not start"));
    }).join();
    ASSERT_TRUE(testing::pump_until([&] { return eval_json("return window.__state.length;") == 1; }, kTimeout));
    EXPECT_EQ(eval_json("return window.__state[0];"),
              (nlohmann::json{"paired", "machine_id", "machine_name", "lumdar_url", "ferrowick_running", "stats",
                              "projects", "error", "version"}));
}

// The program's window shell carries the updater facility over the program's own update
// commands, and the link-opening facility, which no page is granted.
TEST(DesktopFacilities, TheUpdaterFacilityAnswersAsTheProgramsUpdateCommands) {
    shell::ShellOptions options = shell_options();
    options.setup = nullptr;  // no supervisor, tray or start-up task here
    auto h = testing::ShellHarness::start(std::move(options));
    ASSERT_TRUE(h) << h.error().render();
    testing::ShellHarness& harness = **h;
    // The update service of a development build is on a host that does not resolve: both
    // checks fail the same way, through the same pipeline.
    const auto own = harness.eval_json(testing::settle("__ORVIK__.invoke('check_for_update')"));
    ASSERT_TRUE(own.contains("err")) << own;
    EXPECT_EQ(harness.eval_json(testing::settle("__ORVIK__.updater.check()")), own);
    EXPECT_EQ(harness.eval_json(testing::settle("__ORVIK__.updater.install()")),
              harness.eval_json(testing::settle("__ORVIK__.invoke('install_update')")));
    EXPECT_EQ(harness.eval_json(testing::settle("__ORVIK__.opener.open('https://example.com/')")),
              (nlohmann::json{{"err", "Command opener.open not allowed by ACL"}}));
}

TEST(DesktopSetup, NoDefaultWindowIconFailsAfterRegisteringTheHandles) {
    testing::TempDir tmp;
    AppHandle app = testing::make_app(tmp.path());  // no shell: no configuration, no icon
    auto st = setup(app);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().render(), "missing default window icon");
    EXPECT_TRUE(app.try_state<machine_supervisor::LockedMachineSupervisor>());
    EXPECT_TRUE(app.try_state<state::LockedStartupError>());
}

// Once the orderly exit is done, whatever exit request reaches the loop first (here a page's
// process.exit(3) that landed before the exit task's own request) ends it with code 0.
TEST(DesktopExitCode, AfterTheOrderlyExitEveryRequestEndsWithZero) {
    shell::ShellOptions options;
    options.on_run_event = on_run_event;
    auto h = testing::ShellHarness::start(std::move(options));
    ASSERT_TRUE(h) << h.error().render();
    testing::ShellHarness& harness = **h;
    lifecycle::mark_exit_done();
    EXPECT_EQ(harness.eval_json("await __ORVIK__.process.exit(3); return true;"), true);
    ASSERT_TRUE(testing::pump_until([&] { return harness.shell().exit_code().has_value(); }, kTimeout));
    EXPECT_EQ(harness.shell().exit_code(), 0);
}

constexpr const char* kRelaunchRole = "ORVIK_TEST_RELAUNCH_ROLE";
constexpr const char* kExitHandlersMark = "ORVIK_TEST_EXIT_HANDLERS_MARK";

// Run by the test below: the program that relaunches, then its successor.
TEST(RelaunchRole, RelaunchesFromTheMainThread) {
    const char* role = std::getenv(kRelaunchRole);
    if (!role) GTEST_SKIP() << "runs only as the program of RelaunchEnd tests";
    if (std::string_view(role) == "successor") {
        std::fprintf(stderr, "successor started\n");
        return;
    }
    // Marks any exit handler (and so any static destructor) run at the end of this process.
    std::atexit([] { std::ofstream(std::getenv(kExitHandlersMark)) << "ran\n"; });
    auto h = testing::ShellHarness::start({});
    ASSERT_TRUE(h) << h.error().render();
    ::setenv(kRelaunchRole, "successor", 1);
    (*h)->app().restart();
    ADD_FAILURE() << "the restart returned";
}

// A relaunch ends the process as the program ends everywhere: without running exit handlers
// or static destructors while other threads may still use what they destroy.
TEST(RelaunchEnd, TheOldInstanceEndsWithoutExitHandlers) {
    testing::TempDir tmp;
    const std::filesystem::path mark = tmp.path() / "exit-handlers-ran";
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    ASSERT_FALSE(ec);
    auto first = testing::Child::spawn({self.string(), "--gtest_filter=RelaunchRole.RelaunchesFromTheMainThread"},
                                       {{kRelaunchRole, "first"}, {kExitHandlersMark, mark.string()}});
    ASSERT_TRUE(first) << first.error().render();
    EXPECT_TRUE(first->wait_for_line({"successor started"}, kTimeout));
    const int status = first->wait(kTimeout);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(std::filesystem::exists(mark)) << "exit handlers ran in the relaunching process";
}

}  // namespace
}  // namespace orvik::desktop
