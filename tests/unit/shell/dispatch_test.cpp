// The window shell's engine without a window: the order an invocation is dispatched in
// (permission check, then the module table, then the program's handler), the built-in
// event.*, process.* and app.* commands with the pages' listener sets, and the application
// handle's requests from other threads. The end-to-end tests drive the same through WebKit.

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "shell/script_interface.hpp"
#include "support/windowless_shell.hpp"

namespace orvik::shell {
namespace {

using json::Value;
using testing::WindowlessShell;

constexpr const char* kLocalPage = "orvik://localhost/index.html";
constexpr const char* kTrustedPage = "http://localhost:4321/projects";

// Answers as text, for readable failures.
std::string shown(const Answer& a) { return a ? "ok " + a->dump() : "error " + a.error(); }
std::string ok(const Value& v) { return "ok " + v.dump(); }
std::string error(std::string_view text) { return fmt::format("error {}", text); }
std::string refused(std::string_view command) { return error(fmt::format("Command {} not allowed by ACL", command)); }
std::string not_found(std::string_view name) { return error(fmt::format("Command {} not found", name)); }

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        ShellOptions options;
        // The program's handler knows a few names, the refused ones among them; one throws and
        // one declines.
        options.invoke_handler = [this](const AppHandle&, Invocation& inv) {
            reached.push_back(inv.command);
            if (inv.command == "open_external") return false;
            if (inv.command == "stop_project") throw std::runtime_error("boom");
            inv.reply.resolve({{"program", inv.command}, {"args", inv.args}});
            return true;
        };
        // A facility that pages are granted and one they are not.
        for (const char* name : {"updater.check", "opener.open"}) {
            options.module_commands.emplace_back(name, [this](const AppHandle&, Invocation& inv) {
                reached.push_back(inv.command);
                inv.reply.resolve({{"module", inv.command}});
            });
        }
        shell = WindowlessShell::make(std::move(options));
    }
    void TearDown() override { shell->drop_handlers(); }

    std::string call(const std::string& window, std::string command, Value args = Value::object()) {
        return shown(shell->invoke(window, std::move(command), std::move(args)));
    }

    std::shared_ptr<WindowlessShell> shell;
    std::vector<std::string> reached;  // the handlers that ran, by the name they were given
};

TEST_F(Dispatch, PermissionThenModuleThenProgram) {
    struct Case {
        const char* window;
        const char* page;
        const char* trusted;  // the trusted origin, or none
        const char* command;
        std::string answer;
        std::vector<std::string> reached;
    };
    const Value args = {{"a", 1}};
    const Case cases[] = {
        // Granted: the program's handler, or the module of a "<module>.<command>" name.
        {"main",
         kLocalPage,
         nullptr,
         "get_app_state",
         ok({{"program", "get_app_state"}, {"args", args}}),
         {"get_app_state"}},
        {"main", kLocalPage, nullptr, "updater.check", ok({{"module", "updater.check"}}), {"updater.check"}},
        // Refused before any lookup, whether or not a handler knows the name.
        {"main", kLocalPage, nullptr, "get_update_settings", refused("get_update_settings"), {}},
        {"main", kLocalPage, nullptr, "opener.open", refused("opener.open"), {}},
        {"main", kLocalPage, nullptr, "Get_app_state", refused("Get_app_state"), {}},
        {"main", kLocalPage, nullptr, "", refused(""), {}},
        // Granted but unknown: a module command never reaches the program's handler.
        {"main", kLocalPage, nullptr, "app.identifier", not_found("identifier"), {}},
        {"main", kLocalPage, nullptr, "open_external", not_found("open_external"), {"open_external"}},
        // A handler that throws answers with the failure.
        {"main", kLocalPage, nullptr, "stop_project", error("command stop_project failed: boom"), {"stop_project"}},
        // Remote pages: only the trusted local server's, and only once it is known.
        {"main", kTrustedPage, nullptr, "get_app_state", refused("get_app_state"), {}},
        {"main", kTrustedPage, nullptr, "updater.check", refused("updater.check"), {}},
        {"main",
         kTrustedPage,
         "http://localhost:4321",
         "get_app_state",
         ok({{"program", "get_app_state"}, {"args", args}}),
         {"get_app_state"}},
        {"main",
         kTrustedPage,
         "http://localhost:4321",
         "updater.check",
         ok({{"module", "updater.check"}}),
         {"updater.check"}},
        {"main", kTrustedPage, "http://localhost:4321", "app.identifier", not_found("identifier"), {}},
        {"main", kTrustedPage, "http://localhost:4322", "get_app_state", refused("get_app_state"), {}},
        {"main", "http://127.0.0.1:4321/", "http://localhost:4321", "get_app_state", refused("get_app_state"), {}},
        // A page not committed yet, and a window the grants do not name.
        {"main", "", nullptr, "get_app_state", refused("get_app_state"), {}},
        {"side", kLocalPage, nullptr, "get_app_state", refused("get_app_state"), {}},
        {"side", kLocalPage, nullptr, "app.name", refused("app.name"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(
            fmt::format("{} from {} in {}, trusted {}", c.command, c.page, c.window, c.trusted ? c.trusted : "none"));
        shell->windows.clear();
        shell->open(c.window, c.page);
        shell->trusted_origin = c.trusted ? origin_of(c.trusted) : std::nullopt;
        reached.clear();
        EXPECT_EQ(call(c.window, c.command, args), c.answer);
        EXPECT_EQ(reached, c.reached);
    }
}

TEST_F(Dispatch, WithoutTheProgramsManifestOnlyModuleCommandsAreChecked) {
    shell->ctx.acl.app_manifest_present = false;
    shell->open("main", kLocalPage);
    EXPECT_EQ(call("main", "get_update_settings"), ok({{"program", "get_update_settings"}, {"args", Value::object()}}));
    EXPECT_EQ(call("main", "opener.open"), refused("opener.open"));
    EXPECT_EQ(reached, std::vector<std::string>{"get_update_settings"});
}

TEST_F(Dispatch, StartCreatesTheConfiguredWindowAndRunsTheSetUpOnce) {
    int setups = 0;
    shell->opts.setup = [&](const AppHandle& app) -> Status {
        ++setups;
        EXPECT_TRUE(app.on_main_thread());
        EXPECT_TRUE(app.get_window("main"));
        return {};
    };
    ASSERT_TRUE(shell->start());
    ASSERT_TRUE(shell->start());
    EXPECT_EQ(setups, 1);
    ASSERT_EQ(shell->windows.size(), 1u);
    EXPECT_EQ(shell->windows[0]->committed_url, kLocalPage);
    EXPECT_EQ(call("main", "app.name"), ok("Orvik"));
    EXPECT_EQ(call("main", "app.version"), ok(shell->ctx.package.version.to_string()));
    EXPECT_FALSE(shell->handle().get_window("other"));
}

TEST_F(Dispatch, BuiltInCommandsCheckTheirArguments) {
    shell->open("main", kLocalPage);
    // The command, its arguments, and the argument the answer names with what it expects.
    const std::tuple<const char*, Value, const char*> cases[] = {
        {"event.listen", Value::object(), "`event` for command `listen`: expected a non-empty string"},
        {"event.listen", {{"event", ""}, {"handler", 1}}, "`event` for command `listen`: expected a non-empty string"},
        {"event.listen", {{"event", 7}, {"handler", 1}}, "`event` for command `listen`: expected a non-empty string"},
        {"event.listen", {{"event", "x"}}, "`handler` for command `listen`: expected an integer"},
        {"event.listen", {{"event", "x"}, {"handler", 1.5}}, "`handler` for command `listen`: expected an integer"},
        {"event.unlisten", {{"handler", 1}}, "`event` for command `unlisten`: expected a non-empty string"},
        {"event.unlisten", {{"event", "x"}, {"handler", "1"}}, "`handler` for command `unlisten`: expected an integer"},
        {"event.emit", {{"payload", 1}}, "`event` for command `emit`: expected a non-empty string"},
        {"process.exit", Value::object(), "`code` for command `exit`: expected an integer"},
        {"process.exit", {{"code", "3"}}, "`code` for command `exit`: expected an integer"},
    };
    int run_events = 0;
    shell->opts.on_run_event = [&](const AppHandle&, RunEvent&) { ++run_events; };
    for (const auto& [command, args, text] : cases)
        EXPECT_EQ(call("main", command, args), error(fmt::format("invalid args {}", text))) << command << " " << args;
    EXPECT_EQ(run_events, 0);
    EXPECT_TRUE(shell->windows[0]->listeners.empty());
    EXPECT_TRUE(shell->scripts.empty());
}

TEST_F(Dispatch, EventsReachTheWindowsThatListen) {
    // A second window that the grants name too.
    for (auto& [name, grants] : shell->ctx.acl.allowed)
        for (CommandGrant& g : grants) g.windows.push_back("side");
    shell->open("main", kLocalPage);
    shell->open("side", kLocalPage);
    const AppHandle app = shell->handle();
    auto delivered = [&](std::string_view event, const Value& payload, std::vector<std::string> windows) {
        std::vector<WindowlessShell::Script> expected;
        for (auto& w : windows) expected.push_back({w, event_dispatch_script(event, payload)});
        return expected;
    };

    EXPECT_EQ(call("main", "event.listen", {{"event", "ping"}, {"handler", 1}}), ok(1));
    EXPECT_EQ(call("main", "event.listen", {{"event", "ping"}, {"handler", 2}}), ok(2));
    EXPECT_EQ(call("side", "event.listen", {{"event", "other"}, {"handler", 1}}), ok(1));
    // The event is handed once to each window with a listener for it, in window order.
    ASSERT_TRUE(app.emit("ping", {{"n", 1}}));
    EXPECT_EQ(shell->scripts, delivered("ping", {{"n", 1}}, {"main"}));
    shell->scripts.clear();
    EXPECT_EQ(call("side", "event.listen", {{"event", "ping"}, {"handler", 9}}), ok(9));
    EXPECT_EQ(call("side", "event.emit", {{"event", "ping"}, {"payload", "from side"}}), ok(nullptr));
    EXPECT_EQ(shell->scripts, delivered("ping", "from side", {"main", "side"}));
    shell->scripts.clear();
    ASSERT_TRUE(app.emit("nobody", nullptr));
    EXPECT_TRUE(shell->scripts.empty());

    // Unlistening one handler keeps the window's others; an unknown one is answered all the same.
    EXPECT_EQ(call("main", "event.unlisten", {{"event", "ping"}, {"handler", 1}}), ok(nullptr));
    EXPECT_EQ(call("main", "event.unlisten", {{"event", "never"}, {"handler", 1}}), ok(nullptr));
    ASSERT_TRUE(app.emit("ping", 1));
    EXPECT_EQ(shell->scripts, delivered("ping", 1, {"main", "side"}));
    shell->scripts.clear();
    EXPECT_EQ(call("main", "event.unlisten", {{"event", "ping"}, {"handler", 2}}), ok(nullptr));
    // A new document in a window starts without listeners.
    shell->page_committed(*shell->find_window("side"), kLocalPage);
    ASSERT_TRUE(app.emit("ping", 2));
    ASSERT_TRUE(app.emit("other", 2));
    EXPECT_TRUE(shell->scripts.empty());
}

TEST_F(Dispatch, ExitRequestsGoThroughTheRunEventHandler) {
    shell->open("main", kLocalPage);
    std::vector<int> codes;
    bool refuse = true;
    shell->opts.on_run_event = [&](const AppHandle&, RunEvent& ev) {
        codes.push_back(ev.code);
        if (refuse)
            ev.prevent_exit();
        else
            ev.code += 100;  // the handler may change the code the loop ends with
    };
    EXPECT_EQ(call("main", "process.exit", {{"code", 3}}), ok(nullptr));
    EXPECT_EQ(codes, std::vector<int>{3});
    EXPECT_FALSE(shell->exit_code);
    EXPECT_EQ(shell->loop_ends, 0);

    refuse = false;
    EXPECT_EQ(call("main", "process.exit", {{"code", 4}}), ok(nullptr));
    EXPECT_EQ(codes, (std::vector<int>{3, 4}));
    EXPECT_EQ(shell->exit_code, 104);
    EXPECT_EQ(shell->loop_ends, 1);
    EXPECT_EQ(shell->finish_run(), 104);

    // The last window gone is an exit request with 0.
    shell->open("side", kLocalPage);
    shell->window_destroyed(*shell->find_window("main"));
    EXPECT_EQ(codes.size(), 2u);
    shell->window_destroyed(*shell->find_window("side"));
    EXPECT_EQ(codes, (std::vector<int>{3, 4, 0}));
    EXPECT_TRUE(shell->windows.empty());
}

TEST_F(Dispatch, HandleRequestsFromOtherThreadsRunOnTheMainThreadInOrder) {
    ASSERT_TRUE(shell->start());
    EXPECT_EQ(call("main", "event.listen", {{"event", "ping"}, {"handler", 1}}), ok(1));
    std::vector<int> codes;
    shell->opts.on_run_event = [&](const AppHandle&, RunEvent& ev) {
        codes.push_back(ev.code);
        ev.prevent_exit();
    };
    std::vector<std::string> order;
    std::thread([app = shell->handle(), &order] {
        EXPECT_FALSE(app.on_main_thread());
        // The window list is the main thread's: the configured labels stand in for it here.
        EXPECT_TRUE(app.get_window("main"));
        EXPECT_FALSE(app.get_window("side"));
        EXPECT_EQ(app.build_tray({}).error().render(), "the tray is built on the main thread");
        app.withdraw_trusted_origin();
        ASSERT_TRUE(app.set_trusted_origin("http://localhost:4321/"));
        ASSERT_TRUE(app.emit("ping", 1));
        app.run_on_main_thread([&order] { order.push_back("work"); });
        app.request_exit(5);
    }).join();
    EXPECT_FALSE(shell->trusted_origin);
    EXPECT_TRUE(shell->scripts.empty());
    EXPECT_TRUE(codes.empty());
    EXPECT_EQ(shell->run_queued(), 5u);
    EXPECT_EQ(shell->trusted_origin, origin_of("http://localhost:4321"));  // withdrawn, then set, as asked
    EXPECT_EQ(shell->scripts.size(), 1u);
    EXPECT_EQ(order, std::vector<std::string>{"work"});
    EXPECT_EQ(codes, std::vector<int>{5});

    // Once the shell has ended, what was queued is dropped and nothing more is taken.
    std::thread([app = shell->handle()] {
        ASSERT_TRUE(app.emit("ping", 2));
        app.run_on_main_thread([] { ADD_FAILURE() << "ran after the shell ended"; });
    }).join();
    shell->alive = false;
    EXPECT_EQ(shell->run_queued(), 2u);
    EXPECT_EQ(shell->scripts.size(), 1u);
    EXPECT_EQ(shell->handle().emit("ping", 3).error().render(), "the window shell is not running");
    EXPECT_FALSE(shell->handle().get_window("main"));
}

}  // namespace
}  // namespace orvik::shell
