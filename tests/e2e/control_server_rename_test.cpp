// The control server's rename route in a real window shell: a successful rename pushes one
// state snapshot to the page, a refused one none.

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "control_server/supervisor_server.hpp"
#include "desktop/state.hpp"
#include "support/display.hpp"
#include "support/raw_http.hpp"
#include "support/shell_harness.hpp"

namespace orvik::supervisor_server {
namespace {

using namespace std::chrono_literals;
constexpr auto kTimeout = testing::kUiTimeout;

// Runs during static initialization, before the tests start; GoogleTest takes ownership of the
// environment, so nothing here deletes it.
[[maybe_unused]] auto* const xvfb = ::testing::AddGlobalTestEnvironment(new testing::XvfbEnvironment);

TEST(ControlServerInShell, RenamePushesExactlyOneStateSnapshot) {
    auto h = testing::ShellHarness::start({});
    ASSERT_TRUE(h) << h.error().render();
    testing::ShellHarness& harness = **h;
    const AppHandle& app = harness.app();
    app.manage(std::make_shared<state::LockedStartupError>());
    auto sup = std::make_shared<machine_supervisor::LockedMachineSupervisor>();
    // The same supervisor goes to the app and to the server, so a snapshot built from the app's
    // state sees what the routes changed.
    app.manage(sup);

    // Declared before the server, so it is destroyed after it.
    async::Runtime rt{{.task_threads = 2, .blocking_threads = 1}};
    auto server = async::block_on(rt, start(app, sup, {}, ProjectsChanged{state::emit_current}));
    ASSERT_TRUE(server) << server.error();
    const auto port = static_cast<std::uint16_t>(std::stoi(server->url.substr(server->url.rfind(':') + 1)));
    const auto call = [&](std::string_view target, std::string_view body) {
        return testing::http_exchange(port, testing::request_text("POST", target, server->token, body));
    };

    // Listening starts before the first request, and each event appends one list of names, so the
    // array's length counts the pushes.
    ASSERT_EQ(harness.eval_json(R"JS(
        window.__names = [];
        await __ORVIK__.listen("state_changed", (e) => window.__names.push(e.payload.projects.map((p) => p.name)));
        return true;
    )JS"),
              true);
    // A push from this creation would show up below as an extra ["Before"].
    ASSERT_EQ(
        call("/create_project", R"({"project_id":"p1","name":"Before","slug":"p1","zelk_secret_key":"k"})").status,
        200);

    // Refusals push nothing.
    EXPECT_EQ(call("/rename_project/missing", R"({"name":"x"})").status, 404);
    EXPECT_EQ(call("/rename_project/p1", R"({"name":"  "})").status, 400);
    // The dot makes the id itself invalid: 400, where the unknown id above gets 404.
    EXPECT_EQ(call("/rename_project/a.b", R"({"name":"x"})").status, 400);

    const testing::RawAnswer renamed = call("/rename_project/p1", R"({"name":"After"})");
    EXPECT_EQ(renamed.body, R"({"name":"After","ok":true})");
    // An earlier stray push would take the length past 1 and fail this wait.
    ASSERT_TRUE(testing::pump_until([&] { return harness.eval_json("return window.__names.length;") == 1; }, kTimeout));
    // Nothing more arrives.
    testing::pump_until([] { return false; }, 500ms);
    EXPECT_EQ(harness.eval_json("return window.__names;"), (nlohmann::json{{"After"}}));
}

}  // namespace
}  // namespace orvik::supervisor_server
